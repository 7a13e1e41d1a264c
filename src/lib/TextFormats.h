#pragma once
// HTML and RTF documents as plain text, for previews, filters and indexes.
// Neither routine keeps state; both are safe on any thread.
#include <string>
#include <string_view>

namespace corvane {

// Line breaks of the source (CR LF pairs) go; "<br>", "<br/>", "<br />" and
// "</tr>" (any case) become CR LF, "&nbsp;" a blank; tags are removed;
// with a Charset the text is converted from it to UTF-8 (invalid input
// skipped); entities are decoded; runs of blanks shrink to one blank.
void HTMLToText(std::string_view Text, std::string_view Charset, std::string& Result);
std::string HTMLToText(std::string_view Text, std::string_view Charset = {});

// The UTF-8 text of an RTF document: "\par" and "\line" give CR LF, "\tab"
// a tab; "\'hh" is a Windows-1252 byte; "\uN" a UTF-16 unit whose fallback
// (one character, or one "\'hh") is skipped; "\\", "\{", "\}" are the
// characters themselves; other control words are dropped with the blank
// that ends them. Groups that are no text (font, colour and style tables,
// document information, pictures, headers, footers and every "\*" group)
// are left out. Source line breaks do not count. A Text that does not start
// with "{\rtf1" comes back unchanged.
void RTFToText(std::string_view Text, std::string& Result);
std::string RTFToText(std::string_view Text);

} // namespace corvane
