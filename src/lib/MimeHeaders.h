#pragma once
// Header fields of mail text: parameters of a field value (name=value,
// quoted strings, RFC 2231 extended and continued values), the lookup of a
// field in a header text or in the header of a message file, and the
// header block of a MIME part read from an open text file.
//
// Field names are passed as written, with colon and blank ("Content-Type: ")
// and compared without regard to ASCII case. A header block read line by
// line ends at the first empty line, after more than 2048 lines, or once
// more than 65535 bytes were gathered, so any input costs bounded work per
// byte. Failures (a missing file) give empty results; nothing raises. No
// state is kept; all routines are safe on any thread (a text file is used
// by one thread at a time).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

namespace corvane {

// The raw header values of a MIME part.
struct TMIMEHeaderParams {
    std::string ContentType;         // the whole unfolded Content-Type line, its name included
    std::string ContentDisposition;  // the Content-Disposition value, trimmed
    std::string ContentID;           // the Content-ID value, trimmed
};

// Every backslash doubled and every double quote preceded by a backslash;
// with AddQuotes the result is put between double quotes.
void QuoteHeaderValue(std::string_view Value, bool AddQuotes, std::string& Result);
std::string QuoteHeaderValue(std::string_view Value, bool AddQuotes = false);

// A value charset "'" language "'" percent-encoded text becomes the Q
// encoded word of the decoded text in that charset ("utf-8" when empty);
// "+" is a plain plus there. Any other value is returned unchanged.
void RFC2231ValueToWord(std::string_view Value, std::string& Result);
std::string RFC2231ValueToWord(std::string_view Value);

// The value of parameter Name in a header value or a whole field line. A
// parameter counts only as a whole name (at the start or after a line end,
// blank, tab, ",", ":", ";" or Separator, never inside a quoted string or
// inside the value of the parameter before it),
// without regard to case, with optional blanks before its "="; the first one
// wins. Its value: a quoted string (up to the next Quote not escaped by a
// backslash, the backslashes kept; the rest of the text when unclosed), or
// the text up to the next Separator, trimmed, every Quote removed. Result
// is that value through QuoteHeaderValue(value, False); empty when Name is
// absent. With TryRFC2231, an absent Name is looked for as "Name*" (through
// RFC2231ValueToWord) and then as the continuation "Name*0", "Name*1", ...
// (each may be extended, "Name*0*"), joined in order up to the first
// missing number and turned into one encoded word in the first piece's
// charset. TokenBoundary is accepted for callers; names always match whole.
void GetHeaderParam(std::string_view Name, std::string_view HeaderText, char Separator, bool TokenBoundary,
                    bool TryRFC2231, char Quote, std::string& Result);
std::string GetHeaderParam(std::string_view Name, std::string_view HeaderText, char Separator = ';',
                           bool TokenBoundary = true, bool TryRFC2231 = true, char Quote = '"');

// Lookup modes of GetHeaderValueEx.
constexpr int32_t hvFirst = 0;  // the first value
constexpr int32_t hvLast = 1;   // the last value
constexpr int32_t hvRaw = 2;    // each occurrence as written: name, value, CR LF after each line, byte 0xFF
constexpr int32_t hvCount = 3;  // the number of occurrences, in decimal
constexpr int32_t hvJoin = 4;   // all values joined with nothing between

// Looks FieldName up in HeaderText, or in the header of the message file
// FileName (a name in the system code page) when FileName is not empty.
// Lines end at LF; trailing blanks, tabs and CR are ignored. A line that
// starts with FieldName (trimmed; case ignored) is an occurrence; its value
// is the rest of the line, trimmed, and each following line that begins
// with a blank or tab continues it (one blank, then the line without its
// first character). With StartAfter not empty, only fields after the first
// line that starts with StartAfter are examined.
void GetHeaderValueEx(std::string_view HeaderText, std::string_view FieldName, int32_t Mode,
                      std::string_view StartAfter, std::string_view FileName, std::string& Result);
std::string GetHeaderValueEx(std::string_view HeaderText, std::string_view FieldName, int32_t Mode,
                             std::string_view StartAfter = {}, std::string_view FileName = {});
// The worker of GetHeaderValueEx, with the same arguments.
void ScanHeaderLines(std::string_view HeaderText, std::string_view FieldName, int32_t Mode,
                     std::string_view StartAfter, std::string_view FileName, std::string& Result);
// ScanHeaderLines over FileText read as the file holding it would be read
// (lines end at CR, LF or CR LF; each counts two bytes of line end). With
// Complete FileText is the whole file, else its first bytes: false, with
// Result empty, when the answer needs more of the file than those.
bool ScanFileTextHeaderLines(std::string_view FileText, bool Complete, std::string_view FieldName, int32_t Mode,
                             std::string_view StartAfter, std::string& Result);
// hvFirst on a text / on a file.
void GetHeaderValue(std::string_view HeaderText, std::string_view FieldName, std::string& Result);
std::string GetHeaderValue(std::string_view HeaderText, std::string_view FieldName);
void GetFileHeaderValue(std::string_view FileName, std::string_view FieldName, std::string& Result);
std::string GetFileHeaderValue(std::string_view FileName, std::string_view FieldName);

// The rest of the first line that starts with Name (at the start of the
// text or after a LF; case ignored), up to the next LF or the end, trimmed.
// No unfolding. Empty when there is none.
void GetHeaderLine(std::string_view HeaderText, std::string_view Name, std::string& Result);
std::string GetHeaderLine(std::string_view HeaderText, std::string_view Name);

// What ReadPartHeader reports; each field is cleared first.
struct TPartHeader {
    std::string ContentType;       // lower case, without parameters
    std::string RawHeader;         // every line read, each followed by CR LF
    std::string TransferEncoding;  // lower case
    std::string Name;              // "name" of Content-Type, else "filename" of Content-Disposition
    std::string Boundary;
    std::string Charset;
    TMIMEHeaderParams Params;
    // The block went on past the caps (2048 lines or 64 KB): the fields
    // above tell only its first part, and the rest of it was not read.
    bool Cut = false;
};

// Reads one header block from the open text file T. FirstLine, when not
// empty, is a line the caller already read: it starts the block. With
// SkipFirstBlock the first empty line does not end the block: what was read
// before it is dropped and the block after it is returned. Folded lines are
// unfolded (one blank in place of the first character of each continuation)
// before "Content-Type:", "Content-Transfer-Encoding:", "Content-Disposition:"
// and "Content-ID:" are recognised (case ignored). With EndLines, a line
// read that starts with one of them (the boundary lines of the enclosing
// multiparts) ends the block too: it is not part of it, and is handed back
// in EndLine (empty when the block ended otherwise).
void ReadPartHeader(TTextFile& T, std::string_view FirstLine, bool SkipFirstBlock, TPartHeader& Header,
                    const std::vector<std::string>* EndLines = nullptr, std::string* EndLine = nullptr);

// RawHeader of ReadPartHeader on the file (a name in the system code page);
// empty when the file cannot be opened.
void GetFileHeaderText(std::string_view FileName, bool SkipFirstBlock, std::string& Result);
std::string GetFileHeaderText(std::string_view FileName, bool SkipFirstBlock = false);

// True when Line starts with "begin " (case ignored), is longer than 10
// characters, its second word is three octal digits and a file name
// follows; FileName is then the rest of the line, trimmed.
bool IsUUBeginLine(std::string_view Line, std::string& FileName);

// Without MultiPattern a case-sensitive wildcard match of ContentType
// against Pattern; with it, Pattern is split at ";" and any trimmed,
// non-empty piece may match.
bool MatchContentType(std::string_view ContentType, std::string_view Pattern, bool MultiPattern);

// True when the subtype of the Content-Type field (after "/" up to ";",
// lower-cased) is "signed" or contains "pkcs".
bool IsSMIMEContent(std::string_view HeaderText);

// The "charset" parameter of the Content-Type field; when it has none and
// the Subject holds "=?", the charset of the Subject's first encoded word.
void GetMessageCharset(std::string_view HeaderText, std::string& Result);
std::string GetMessageCharset(std::string_view HeaderText);

} // namespace corvane
