#pragma once
// Charset conversion of byte strings through the C library's iconv, bound at
// run time on first use. A failed conversion never raises: the caller gets
// the input back unchanged. Charset names are lower-cased and a few aliases
// applied ("gb2312", "gb18030", "x-gbk" -> "gbk"; "unicode" -> "ucs-2le";
// "ks_c_5601-1987" -> "euc-kr"; "8859-1" -> "iso-8859-1"; "big5" ->
// "big5-hkscs"); suffixes such as "//ignore" stay part of the name.
// Thread-safe: each call opens and closes its own converter.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Result := Text converted from FromCharset to ToCharset. On any failure
// (library missing, unsupported pair, an invalid or incomplete sequence)
// Result := Text. With "//ignore" in the target name, invalid input is
// skipped and what was converted is kept. Output may be any length; a
// stateful target is closed with its reset sequence.
void IconvConvert(std::string_view FromCharset, std::string_view ToCharset, const std::string& Text,
                  std::string& Result);
std::string IconvConvert(std::string_view FromCharset, std::string_view ToCharset, const std::string& Text);

// True when the library can convert text from Charset to ToCharset (names
// lower-cased and aliased as in IconvConvert): a converter for the pair opens.
// False when the library is missing (which LoadIconvLibrary logs). Logs
// nothing else; converts nothing.
bool IsCharsetKnown(std::string_view Charset, std::string_view ToCharset = "utf-8");

// Loads and binds the library once; True when it is usable. After a failure
// the next call tries again.
bool LoadIconvLibrary();

// The name that reaches the library for a charset name: lower case, aliased.
std::string IconvCharsetName(std::string_view Charset);

// Test hooks: the library files tried in order (an empty list restores the
// default "libiconv.dll", "libiconv2.dll", "iconv.dll", which the platform's
// loader maps to the C library); forgetting the binding and the logged
// failures so that the next conversion binds again.
void SetIconvLibraryNames(std::vector<std::string> Names);
void ResetIconvLibraryForTesting();

} // namespace corvane
