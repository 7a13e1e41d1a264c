#pragma once
// The client of the outside URL-shortening web service: a long link (a
// download link of a message's attachment) becomes a short one.
//
// The request is a form POST of "url=" + the percent-encoded link +
// "&security_token" to "http://" + the shared setting URLShortenerHost +
// "/api/shorten"; the answer is a JSON object whose string member
// "short_url" is the short link. Without a host nothing is sent. The HTTP
// client's limits bound the call; no error is reported.
//
// Safe on any thread: nothing is kept between calls.
#include <string>
#include <string_view>

namespace corvane {

// The short form of URL. When the service gives none (no host, no answer,
// not JSON, no string "short_url", or one that is not a single http or
// https link), URL itself, or the empty text with KeepEmpty.
std::string ShortenURL(std::string_view URL, bool KeepEmpty);

// The form body ShortenURL sends for URL.
std::string ShortenerRequestBody(std::string_view URL);

// The string member "short_url" of the top-level object of a JSON text
// (the last one when it occurs twice), escapes decoded to UTF-8; empty when
// the text is not one JSON value with only white space around it, or the
// member is missing or not a string. Nesting is read without recursion.
std::string ReadShortURL(std::string_view Reply);

}  // namespace corvane
