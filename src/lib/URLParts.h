#pragma once
// The pieces of URLs and query strings: one parameter of a "name=value" list
// read or rewritten, duplicate parameters dropped, "../" segments resolved
// and the host part cut out. Percent-encoding itself is in URLCoding.h.
// Pure functions of their arguments on 8-bit texts; safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Reads or rewrites the parameter Name of a list of "name=value" pairs
// separated by Separator. The pair is found after a Separator (names
// compared ignoring ASCII case with IgnoreCase) or, ignoring case, at the
// very start of List. Reading (SetMode clear): Result is the URL-decoded
// value ("+" as a blank), empty when absent. Writing: a present pair gets
// URLEncodeStrict(NewValue) as its value, or is removed with the separator
// in front of it when NewValue is empty (a pair at the start leaves the
// separator after it); an absent pair is appended ("name=value", after a
// Separator unless List is empty or ends with one, in which case a
// Separator follows it). Nothing is done (Result empty) when List and
// NewValue are both empty. *Found, when given, tells whether the pair was
// present.
void QueryParameter(std::string_view Name, std::string_view List, char Separator, bool SetMode,
                    std::string_view NewValue, bool IgnoreCase, bool* Found, std::string& Result);
std::string QueryParameter(std::string_view Name, std::string_view List, char Separator = '&');

// The last pair of each name (the text before "=") of a "&" list, listed
// from the last pair to the first; empty items are dropped.
void RemoveDuplicateParams(std::string_view List, std::string& Result);

// Each "../" or "..\" removed with the path segment in front of it:
// "/x/a/../b" gives "/x/b", "/a/../b" gives "/b"; a relative "a/../b" with
// one "/" before the dots loses only the dots ("a/b").
void ResolveURLDotSegments(std::string_view URL, std::string& Result);

// The text after "://" (from the start when there is none) up to the next "/".
void ExtractURLHost(std::string_view URL, std::string& Result);
std::string ExtractURLHost(std::string_view URL);

} // namespace corvane
