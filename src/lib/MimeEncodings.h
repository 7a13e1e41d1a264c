#pragma once
// The transfer encodings of mail text: quoted-printable (RFC 2045) with its
// line wrapping, the B and Q encoded words of header texts (RFC 2047), and
// the decoding and encoding of body data line by line. Everything works on
// 8-bit byte strings; charsets are converted through IconvConvert.
//
// Every decoder takes any bytes and runs in time linear in its input: what
// is not a valid escape or encoded word stays as text. No routine raises or
// keeps state; all are safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Transfer-encoding codes of DecodeTransferData and EncodeTransferData.
constexpr int32_t teBase64 = 0;
constexpr int32_t teUUEncode = 1;
constexpr int32_t teAsIs = 2;
constexpr int32_t teQuotedPrintable = 3;

// Result := Text with every byte outside 32..126 and every "=" and "?"
// written as "=" and two hex digits (upper case, or lower case with
// LowerHex). CR and LF stay with KeepLineBreaks. In QMode (the Q encoding
// of header words) a blank becomes "_" and "_" is escaped. Blanks and tabs
// get no special treatment otherwise, and no line is broken here.
void EncodeQuotedPrintable(std::string_view Text, bool QMode, bool KeepLineBreaks, bool LowerHex,
                           std::string& Result);
std::string EncodeQuotedPrintable(std::string_view Text, bool QMode = false, bool KeepLineBreaks = false,
                                  bool LowerHex = false);

// Result := the bytes of Text + CR LF, decoded in one pass: "=" and two hex
// digits (either case) give that byte; "=" followed only by blanks or tabs
// up to a line end (CR LF, LF or CR) or the end is a soft line break and
// vanishes with that line end, so the result ends with CR LF unless Text
// ends with a soft break; any other "=" stays as it is, and the bytes after
// it are read as text. In QMode "_" becomes a blank, and so does every
// byte 0 of the result.
void DecodeQuotedPrintable(std::string_view Text, bool QMode, std::string& Result);
std::string DecodeQuotedPrintable(std::string_view Text, bool QMode = false);

// Cuts encoded text into lines of at most 76 characters, the soft break "="
// included: each line but the last of a piece of text ends with "=" CR LF,
// and a line never ends inside an "=XX" escape. Line breaks already in Text
// (LF or CR LF) end a line and are kept. With DotStuff a line that starts
// with "." gets one more "." in front (SMTP dot stuffing).
void WrapQuotedPrintable(std::string_view Text, bool DotStuff, std::string& Result);
std::string WrapQuotedPrintable(std::string_view Text, bool DotStuff = false);

// One body line or chunk: teBase64 the Base64 bytes; teUUEncode one
// uuencoded line (its first character gives the byte count, the rest the
// data, each character its code less 32 in six bits, so a blank and "`"
// are both 0; exactly that many bytes, characters missing at the end read
// as 0); teAsIs the line followed by CR LF; teQuotedPrintable
// DecodeQuotedPrintable without QMode. Other codes decode as teAsIs.
void DecodeTransferData(int32_t Encoding, std::string_view Data, std::string& Result);
std::string DecodeTransferData(int32_t Encoding, std::string_view Data);

// teBase64: Base64 without line breaks; teQuotedPrintable:
// EncodeQuotedPrintable (line breaks encoded, upper-case hex); any other
// code returns Data unchanged.
void EncodeTransferData(int32_t Encoding, std::string_view Data, std::string& Result);
std::string EncodeTransferData(int32_t Encoding, std::string_view Data);

// "=?" + Charset ("utf-8" when empty) + "?" + letter + "?" + encoded text +
// "?=": Encoding teBase64 gives "B" and Base64, teQuotedPrintable "Q" and
// the Q encoding; any other value an empty letter and Text as it is. One
// word, however long.
void EncodeHeaderWord(std::string_view Text, std::string_view Charset, int32_t Encoding, std::string& Result);
std::string EncodeHeaderWord(std::string_view Text, std::string_view Charset = {}, int32_t Encoding = teBase64);
// EncodeHeaderWord when Text holds a byte of 128 or more, else Text.
void EncodeHeaderIfNeeded(std::string_view Text, std::string_view Charset, int32_t Encoding, std::string& Result);
std::string EncodeHeaderIfNeeded(std::string_view Text, std::string_view Charset = {},
                                 int32_t Encoding = teBase64);

// Output forms of DecodeHeaderText.
constexpr int32_t hdUTF8 = 0;      // UTF-8, every byte that is not well-formed UTF-8 made a blank
constexpr int32_t hdCodePage = 1;  // the system code page
constexpr int32_t hdRaw = 2;       // decoded bytes, no charset conversion

// Decodes every encoded word of a header text (trailing blanks, tabs, CR and
// LF removed first). An encoded word is "=?" charset "?" letter "?" text
// "?=" (a charset may carry an RFC 2231 language, "utf-8*en"); letter Q or B
// in either case, any other letter leaves its text as it is. Decoded text is
// converted from its charset to UTF-8 (unless Mode is hdRaw or the charset
// is empty), then for hdCodePage to the system code page. White space
// between two encoded words is dropped; blanks encoded inside a word stay;
// control bytes at the end of a Q word are dropped. A "=?" that does not
// start a complete word stays as text and the search goes on after it.
// With ConvertPlain, text outside encoded words that holds a byte of 128 or
// more is taken as DefaultCharset and converted the same way.
void DecodeHeaderText(std::string_view Text, int32_t Mode, bool ConvertPlain, std::string_view DefaultCharset,
                      std::string& Result);
std::string DecodeHeaderText(std::string_view Text, int32_t Mode = hdUTF8, bool ConvertPlain = false,
                             std::string_view DefaultCharset = {});

} // namespace corvane
