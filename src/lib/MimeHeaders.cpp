/*
 * Reads fields and parameters out of mail header text held in memory, in a file, or in the first
 * bytes of a file. TLineSource turns these sources into trimmed lines; ScanLines unfolds the lines
 * into fields and returns the wanted ones in the form Mode asks for. Within one field's value
 * ListParams finds the names and ReadValue the values, and GetHeaderParam falls back on the RFC
 * 2231 forms, rewriting them as encoded words. ReadPartHeader has its own line loop over an open
 * text file, fills a TPartHeader and leaves the file where reading stopped. File errors are polled
 * through IOResult, so pending ones are cleared before a file is opened.
 */
#include "lib/MimeHeaders.h"

#include <algorithm>
#include <map>
#include <vector>

#include "lib/MimeEncodings.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "lib/Wildcards.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Both limits are tested before a line is read and with ">", so a block can reach 2049 lines, and
// the line that crosses the byte limit is still delivered whole.
constexpr size_t MaxHeaderLines = 2048;
constexpr size_t MaxHeaderBytes = 65535;

// Ignores case. An empty prefix matches any text, so ScanLines with an empty FieldName takes every
// field.
bool StartsWithText(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// Leading blanks must survive, since they mark a continuation line. A line of blanks alone becomes
// empty, which ScanLines takes as the end of the header.
std::string_view TrimLineEnd(std::string_view s) {
    size_t b = s.size();
    while (b > 0 && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return s.substr(0, b);
}

// ---- Parameters ----

struct TParamAt {
    // A view into the scanned text, valid only while that text lives unchanged.
    std::string_view Name;
    size_t ValueStart;  // just after the "="
};

// The colon counts, so a name can follow "Content-Type:" directly when a whole field line is
// scanned.
bool IsBoundary(char c, char separator) {
    return c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == ',' || c == ':' || c == ';' || c == separator;
}

// Every "name=" of the text that stands as a whole name outside quoted
// strings and outside the value of the parameter before it, in order. One
// pass.
std::vector<TParamAt> ListParams(std::string_view t, char separator, char quote) {
    std::vector<TParamAt> out;
    // The cast keeps bytes of 128 and more in names; as a signed char they would compare below 32
    // and split the name.
    auto isNameChar = [&](char c) {
        return static_cast<unsigned char>(c) > 32 && c != '=' && (quote == '\0' || c != quote) &&
               !IsBoundary(c, separator);
    };
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        const char c = t[i];
        // A quoted string that is not a parameter's value is skipped whole, so a "name=" inside it
        // is not found. A backslash skips the next byte too; j may pass n, which just ends the
        // loop, and an unclosed quote swallows the rest.
        if (quote != '\0' && c == quote) {
            size_t j = i + 1;
            while (j < n && t[j] != quote) j += (t[j] == '\\') ? 2 : 1;
            i = j + 1;
            continue;
        }
        // Demanding a boundary before the name keeps the tail of another token from matching:
        // after a closing quote, as in "x"name=, nothing is listed.
        if (isNameChar(c) && (i == 0 || IsBoundary(t[i - 1], separator))) {
            size_t j = i;
            while (j < n && isNameChar(t[j])) ++j;
            size_t k = j;
            while (k < n && (t[k] == ' ' || t[k] == '\t')) ++k;
            if (k < n && t[k] == '=') {
                // In "a; name=b; x=1" the word "a" has no "=" and is passed over; then "name" is
                // listed with ValueStart 8, the scan resumes at the ";" in position 9, and "x"
                // follows with ValueStart 13.
                out.push_back({t.substr(i, j - i), k + 1});
                // Resume after the value, so that values never overlap.
                size_t v = k + 1;
                while (v < n && static_cast<unsigned char>(t[v]) <= 32) ++v;
                // Skips the value by the same quote and escape rules as ReadValue; the two must
                // stay in step, or a separator inside a quoted value would start a false
                // parameter.
                if (quote != '\0' && v < n && t[v] == quote) {
                    ++v;
                    while (v < n && t[v] != quote) v += (t[v] == '\\') ? 2 : 1;
                    i = v + 1;
                } else {
                    while (v < n && t[v] != separator) ++v;
                    // Stops on the separator, not after it, as the next name needs a boundary in
                    // front.
                    i = v;
                }
            } else {
                i = j;
            }
            continue;
        }
        ++i;
    }
    return out;
}

// The raw value after "=": a quoted string with its escapes kept, or the
// text up to the separator, trimmed, without quotes.
std::string ReadValue(std::string_view t, size_t start, char separator, char quote) {
    // The clamp keeps substr from throwing when start lies past the end; a name with nothing after
    // its "=" gives an empty value.
    const std::string_view rest = TrimView(t.substr(std::min(start, t.size())));
    if (quote != '\0' && !rest.empty() && rest[0] == quote) {
        size_t j = 1;
        while (j < rest.size() && rest[j] != quote) j += (rest[j] == '\\') ? 2 : 1;
        // With the closing quote missing, j can end at or one past the size, so the minimum takes
        // all that is left. For "a\"b" in quotes j stops at 5 and the four bytes a\"b are
        // returned, backslash included.
        return std::string(rest.substr(1, std::min(j, rest.size()) - 1));
    }
    std::string v(TrimView(rest.substr(0, rest.find(separator))));
    // Stray quotes inside an unquoted value vanish: a"b"c reads as abc.
    if (quote != '\0') v.erase(std::remove(v.begin(), v.end(), quote), v.end());
    return v;
}

// Splits an RFC 2231 value "charset'language'text"; False without two "'".
bool SplitExtended(std::string_view v, std::string_view& charset, std::string_view& text) {
    // Both outputs are views into v and stay untouched on failure. From "utf-8'en'a%20b" come
    // "utf-8" and "a%20b"; the language is dropped, and any further "'" belongs to the text.
    const size_t a = v.find('\'');
    if (a == std::string_view::npos) return false;
    const size_t b = v.find('\'', a + 1);
    if (b == std::string_view::npos) return false;
    charset = v.substr(0, a);
    text = v.substr(b + 1);
    return true;
}

// "Name*<digits>" or "Name*<digits>*": the number, or -1.
int32_t ContinuationNumber(std::string_view param, std::string_view name, bool& extended) {
    // The size test asks for the "*" and at least one more character, which also keeps the index
    // below in range. "filename*1*" gives 1 with extended set; "filename*" gives -1.
    if (param.size() < name.size() + 2 || !SameText(param.substr(0, name.size()), name) ||
        param[name.size()] != '*')
        return -1;
    std::string_view digits = param.substr(name.size() + 1);
    extended = !digits.empty() && digits.back() == '*';
    if (extended) digits.remove_suffix(1);
    // Four digits at most keep v at 9999 or less, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 4) return -1;
    int32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// ---- Header lines ----

// Lines of a header text or of a file, with the block limits. A text read
// as a file's content (AsFile) is cut into lines as the file would be: at
// CR, LF or CR LF; without Complete it is only the file's first bytes, and
// a line that reaches its end sets Short.
class TLineSource {
public:
    // A file name takes precedence and text is then not read. If the file cannot be opened, Next
    // delivers no line. The text is not copied and must outlive the source.
    TLineSource(std::string_view text, std::string_view fileName) : FText(text) {
        if (!fileName.empty()) {
            // Clears an error left by earlier file work, which would otherwise be taken for a
            // failure to open this file.
            IOResult();
            AssignFile(FFile, fileName, false);
            Reset(FFile);
            FFromFile = true;
            FOpen = IOResult() == 0;
        }
    }
    TLineSource(std::string_view fileText, bool Complete) : FText(fileText), FAsFile(true), FComplete(Complete) {}
    // Closes only what was opened, then takes the result of closing so that no error is left for
    // the next file operation.
    ~TLineSource() {
        if (FFromFile && FOpen) CloseFile(FFile);
        IOResult();
    }
    // A copy would close the same file a second time.
    TLineSource(const TLineSource&) = delete;
    TLineSource& operator=(const TLineSource&) = delete;

    // The next line without its trailing blanks, tabs and CR; False at the
    // end of the source or past the limits.
    bool Next(std::string& line) {
        // Reaching a limit looks to the caller like the end of the source; it does not set FShort.
        if (FLines > MaxHeaderLines || FBytes > MaxHeaderBytes) return false;
        if (FFromFile) {
            if (!FOpen || Eof(FFile)) return false;
            Readln(FFile, line);
            if (IOResult() != 0) return false;
            // Counts two bytes for the line end whatever it was, and counts trailing blanks too,
            // since trimming comes later.
            FBytes += line.size() + 2;
        } else if (FAsFile) {
            if (FPos >= FText.size()) {
                // Text that ends exactly at a line end is still short when more of the file may
                // follow.
                FShort = !FComplete;
                return false;
            }
            size_t end = FText.find_first_of("\r\n", FPos);
            // Where the next line starts is not known before the byte after
            // a CR is.
            if (!FComplete && (end == std::string_view::npos || end + 1 >= FText.size())) {
                FShort = true;
                return false;
            }
            if (end == std::string_view::npos) end = FText.size();
            line.assign(FText.data() + FPos, end - FPos);
            FBytes += line.size() + 2;
            FPos = end;
            // Steps over one line end: in "a\r\nb" FPos goes from 1 to 2 for the CR and to 3 for
            // the LF. An LF followed by a CR counts as two ends, with an empty line between.
            if (FPos < FText.size() && FText[FPos++] == '\r' && FPos < FText.size() && FText[FPos] == '\n') ++FPos;
        } else {
            if (FPos >= FText.size()) return false;
            // Header text is cut at LF only; a CR before it falls to the trimming below, while a
            // lone CR inside a line stays in it.
            size_t lf = FText.find('\n', FPos);
            if (lf == std::string_view::npos) lf = FText.size();
            line.assign(FText.data() + FPos, lf - FPos);
            FBytes += lf - FPos + 1;
            FPos = lf + 1;
        }
        ++FLines;
        line.resize(TrimLineEnd(line).size());
        return true;
    }

    // Meaningful only after Next has returned False.
    bool Short() const { return FShort; }

private:
    std::string_view FText;
    size_t FPos = 0;
    bool FAsFile = false;
    bool FComplete = true;
    bool FShort = false;
    bool FFromFile = false;
    bool FOpen = false;
    TTextFile FFile;
    size_t FLines = 0;
    size_t FBytes = 0;
};

// TLineSource trims its lines, so there a line of blanks arrives empty and is no continuation;
// ReadPartHeader does not trim, and there it is one.
bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The value of a field line "Name: value" whose name (without its colon)
// is Field, or npos. The blank after the colon is optional: "Name:value" is
// a well-formed field, and a part whose fields are written that way keeps
// its type and name.
size_t FieldValueStart(std::string_view line, std::string_view field) {
    // The colon must follow the name at once, so "Content-Type" does not match a longer field
    // name. For "Content-Type:text/plain" the result is 13.
    if (!StartsWithText(line, field) || line.size() <= field.size() || line[field.size()] != ':')
        return std::string_view::npos;
    return field.size() + 1;
}

} // namespace

// The text is built aside and moved in last, so Value may be a view into Result.
void QuoteHeaderValue(std::string_view Value, bool AddQuotes, std::string& Result) {
    std::string out;
    out.reserve(Value.size() + 2);
    if (AddQuotes) out += '"';
    for (char c : Value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    if (AddQuotes) out += '"';
    Result = std::move(out);
}

std::string QuoteHeaderValue(std::string_view Value, bool AddQuotes) {
    std::string r;
    QuoteHeaderValue(Value, AddQuotes, r);
    return r;
}

// "utf-8''a%20b" becomes "=?utf-8?Q?a_b?=". A value without two "'" is handed back as it is, with
// its percent signs not decoded.
void RFC2231ValueToWord(std::string_view Value, std::string& Result) {
    std::string_view charset, text;
    if (!SplitExtended(Value, charset, text)) {
        Result.assign(Value.data(), Value.size());
        return;
    }
    // "+" is a plain character in RFC 2231, not an encoded blank.
    EncodeHeaderWord(URLDecode(text, true), charset, teQuotedPrintable, Result);
}

std::string RFC2231ValueToWord(std::string_view Value) {
    std::string r;
    RFC2231ValueToWord(Value, r);
    return r;
}

// Tries the plain name first, then "Name*", then the numbered pieces. The first plain match wins
// even when its value is empty. Result is cleared before the text is read, so neither Name nor
// HeaderText may view it.
void GetHeaderParam(std::string_view Name, std::string_view HeaderText, char Separator, bool /*TokenBoundary*/,
                    bool TryRFC2231, char Quote, std::string& Result) {
    Result.clear();
    if (Name.empty()) return;
    const std::vector<TParamAt> params = ListParams(HeaderText, Separator, Quote);
    for (const auto& p : params) {
        if (SameText(p.Name, Name)) {
            QuoteHeaderValue(ReadValue(HeaderText, p.ValueStart, Separator, Quote), false, Result);
            return;
        }
    }
    if (!TryRFC2231) return;

    const std::string starred = std::string(Name) + "*";
    for (const auto& p : params) {
        if (SameText(p.Name, starred)) {
            RFC2231ValueToWord(QuoteHeaderValue(ReadValue(HeaderText, p.ValueStart, Separator, Quote)), Result);
            return;
        }
    }
    // Continuations, first occurrence of each number.
    std::map<int32_t, std::pair<std::string, bool>> pieces;
    // Collects the pieces by number, so their order in the text does not matter: "name*1=b;
    // name*0=a" gives "ab".
    for (const auto& p : params) {
        bool extended = false;
        const int32_t n = ContinuationNumber(p.Name, Name, extended);
        if (n >= 0 && !pieces.count(n))
            pieces.emplace(n, std::make_pair(QuoteHeaderValue(ReadValue(HeaderText, p.ValueStart, Separator, Quote)),
                                             extended));
    }
    std::string bytes;
    std::string_view charset;
    bool word = false;
    for (int32_t i = 0;; ++i) {
        auto it = pieces.find(i);
        // Joining stops at the first number that is missing or empty. Without piece 0 the result
        // is empty, and with pieces 0 and 2 only piece 0 is used.
        if (it == pieces.end() || it->second.first.empty()) break;
        std::string_view v = it->second.first;
        // A piece without the trailing "*" is literal text; a "%" in it is not an escape.
        if (!it->second.second) {
            bytes += v;
            continue;
        }
        std::string_view text = v;
        // Only piece 0 can name the charset. That charset is a view into the map's string, so
        // pieces must not change before the word is encoded.
        if (i == 0 && SplitExtended(v, charset, text)) word = true;
        // Percent escapes are decoded per piece but the word is encoded once after joining, so a
        // character split as "%C3" and "%A9" over two pieces ends up whole in one word.
        bytes += URLDecode(text, true);
    }
    if (word)
        EncodeHeaderWord(bytes, charset, teQuotedPrintable, Result);
    else
        Result = std::move(bytes);
}

std::string GetHeaderParam(std::string_view Name, std::string_view HeaderText, char Separator, bool TokenBoundary,
                           bool TryRFC2231, char Quote) {
    std::string r;
    GetHeaderParam(Name, HeaderText, Separator, TokenBoundary, TryRFC2231, Quote, r);
    return r;
}

namespace {

void ScanLines(TLineSource& source, std::string_view FieldName, int32_t Mode, std::string_view StartAfter,
               std::string& Result) {
    // The colon belongs to FieldName here: "Content-Type: " is trimmed to "content-type:", which
    // also finds "Content-Type:text/plain". A name without its colon would match longer field
    // names as well.
    const std::string field = LowerCase(Trim(FieldName));
    const std::string startAfter = LowerCase(Trim(StartAfter));
    std::string out;
    int32_t count = 0;
    bool started = startAfter.empty();
    std::string line;
    bool have = source.Next(line);
    // The first empty line ends the scan, so body text is not searched, and text that begins with
    // an empty line yields no field.
    while (have && !line.empty()) {
        if (!started) {
            // The line that matches StartAfter is itself passed over; fields count from the line
            // after it.
            started = StartsWithText(line, startAfter);
            have = source.Next(line);
            continue;
        }
        if (!StartsWithText(line, field)) {
            have = source.Next(line);
            continue;
        }
        const std::string name = line.substr(0, field.size());
        std::string value;
        if (Mode == hvRaw)
            value = line.substr(field.size()) + "\r\n";
        else
            value = Trim(std::string_view(line).substr(field.size()));
        // A field is complete only once the line after it has been read. On leaving, line already
        // holds the next field's first line, so the outer loop tests it without reading again.
        while ((have = source.Next(line)) && IsContinuation(line)) {
            if (Mode == hvRaw) {
                value += line;
                value += "\r\n";
            } else {
                // The fold becomes one blank, and only the first white-space character of the
                // continuation is dropped: a line of two tabs and "b" adds a blank, a tab and "b".
                value += ' ';
                value.append(line, 1);
            }
        }
        ++count;
        switch (Mode) {
        case hvFirst: Result = std::move(value); return;
        case hvLast: out = std::move(value); break;
        case hvRaw:
            out += name;
            out += value;
            // Byte 255 ends each raw field; CR LF could not mark the end, as it also stands inside
            // folded fields.
            out += '\xFF';
            break;
        case hvJoin: out += value; break;
        default: break;
        }
    }
    // A count comes back as decimal text, "0" when nothing matched. In the other modes no match
    // gives an empty string.
    Result = Mode == hvCount ? std::to_string(count) : std::move(out);
}

} // namespace

void ScanHeaderLines(std::string_view HeaderText, std::string_view FieldName, int32_t Mode,
                     std::string_view StartAfter, std::string_view FileName, std::string& Result) {
    Result.clear();
    // With neither text nor file even hvCount gives an empty string, not "0".
    if (HeaderText.empty() && FileName.empty()) return;
    TLineSource source(HeaderText, FileName);
    ScanLines(source, FieldName, Mode, StartAfter, Result);
}

// False means that the bytes given end too early for a sure answer, and Result is then empty. Even
// hvFirst needs the line after its field, since that could be a continuation: "Subject: a\r\nTo"
// without Complete returns False.
bool ScanFileTextHeaderLines(std::string_view FileText, bool Complete, std::string_view FieldName, int32_t Mode,
                             std::string_view StartAfter, std::string& Result) {
    Result.clear();
    TLineSource source(FileText, Complete);
    ScanLines(source, FieldName, Mode, StartAfter, Result);
    if (!source.Short()) return true;
    Result.clear();
    return false;
}

void GetHeaderValueEx(std::string_view HeaderText, std::string_view FieldName, int32_t Mode,
                      std::string_view StartAfter, std::string_view FileName, std::string& Result) {
    ScanHeaderLines(HeaderText, FieldName, Mode, StartAfter, FileName, Result);
}

std::string GetHeaderValueEx(std::string_view HeaderText, std::string_view FieldName, int32_t Mode,
                             std::string_view StartAfter, std::string_view FileName) {
    std::string r;
    ScanHeaderLines(HeaderText, FieldName, Mode, StartAfter, FileName, r);
    return r;
}

void GetHeaderValue(std::string_view HeaderText, std::string_view FieldName, std::string& Result) {
    ScanHeaderLines(HeaderText, FieldName, hvFirst, {}, {}, Result);
}

std::string GetHeaderValue(std::string_view HeaderText, std::string_view FieldName) {
    std::string r;
    GetHeaderValue(HeaderText, FieldName, r);
    return r;
}

void GetFileHeaderValue(std::string_view FileName, std::string_view FieldName, std::string& Result) {
    ScanHeaderLines({}, FieldName, hvFirst, {}, FileName, Result);
}

std::string GetFileHeaderValue(std::string_view FileName, std::string_view FieldName) {
    std::string r;
    GetFileHeaderValue(FileName, FieldName, r);
    return r;
}

// Unlike GetHeaderValue this takes a single physical line: continuations are not joined, no empty
// line stops the search and no size limit applies. Name must include its colon, or the colon
// becomes part of the result.
void GetHeaderLine(std::string_view HeaderText, std::string_view Name, std::string& Result) {
    Result.clear();
    if (Name.empty()) return;
    size_t at = std::string_view::npos;
    if (HeaderText.size() > Name.size() && StartsWithText(HeaderText, Name)) {
        at = Name.size();
    } else {
        for (size_t lf = HeaderText.find('\n'); lf != std::string_view::npos; lf = HeaderText.find('\n', lf + 1)) {
            if (StartsWithText(HeaderText.substr(lf + 1), Name)) {
                at = lf + 1 + Name.size();
                break;
            }
        }
    }
    if (at == std::string_view::npos) return;
    const size_t end = HeaderText.find('\n', at);
    Result = Trim(HeaderText.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

std::string GetHeaderLine(std::string_view HeaderText, std::string_view Name) {
    std::string r;
    GetHeaderLine(HeaderText, Name, r);
    return r;
}

// T must be open and stand at a header line; it is not closed here. After a normal end it stands
// behind the empty line, after an end line behind that line. A FirstLine that the caller has
// already read counts as line one and is not compared with EndLines.
void ReadPartHeader(TTextFile& T, std::string_view FirstLine, bool SkipFirstBlock, TPartHeader& Header,
                    const std::vector<std::string>* EndLines, std::string* EndLine) {
    Header = TPartHeader{};
    if (EndLine) EndLine->clear();
    size_t lines = 0;
    bool ended = false;
    auto readLine = [&](std::string& s) -> bool {
        if (ended) return false;
        // Tested before reading, so the line that did not fit is still unread in T, and Cut tells
        // the caller that the header goes on.
        if (lines > MaxHeaderLines || Header.RawHeader.size() > MaxHeaderBytes) {
            Header.Cut = true;
            return false;
        }
        if (Eof(T)) {
            IOResult();
            return false;
        }
        Readln(T, s);
        if (IOResult() != 0) return false;
        // A part may be a header block alone: the boundary line right after
        // it starts the next part and must not be read as a field of this
        // one (the next part's fields would then name this part).
        if (EndLines) {
            for (const std::string& e : *EndLines) {
                // A case-sensitive prefix test: "--b" also stops at "--b--". An empty entry would
                // match every line, so EndLines must hold none.
                if (s.compare(0, e.size(), e) != 0) continue;
                ended = true;
                // The caller gets the whole line, since it has been taken from T and cannot be
                // read again. It is left out of RawHeader.
                if (EndLine) *EndLine = std::move(s);
                s.clear();
                return false;
            }
        }
        // Lines are kept untrimmed, and the empty line that ends the block is added too, before
        // the loop sees it.
        Header.RawHeader += s;
        Header.RawHeader += "\r\n";
        ++lines;
        return true;
    };

    std::string line;
    bool have;
    if (!FirstLine.empty()) {
        line.assign(FirstLine.data(), FirstLine.size());
        Header.RawHeader = line + "\r\n";
        lines = 1;
        have = true;
    } else {
        have = readLine(line);
    }
    // The Disposition's file name stands in only when no Content-Type has a
    // name, in whichever order the fields come. A repeated field never drops
    // or replaces a name found earlier: the first non-empty one is kept, so a
    // later nameless Content-Type cannot hide an attachment's name from
    // anything that filters by it.
    std::string fileName;
    while (have) {
        if (line.empty()) {
            if (!SkipFirstBlock) break;
            // Cleared so that the next empty line ends the header. The line count runs on, while
            // the byte limit starts afresh with the emptied RawHeader.
            SkipFirstBlock = false;
            Header.RawHeader.clear();
            have = readLine(line);
            continue;
        }
        std::string field = line;
        // Reads one line ahead as ScanLines does; when reading stops here, the field gathered so
        // far is still evaluated below.
        while ((have = readLine(line)) && IsContinuation(line)) {
            field += ' ';
            field.append(line, 1);
        }
        std::string_view f = field;
        if (size_t v = FieldValueStart(f, "Content-Transfer-Encoding"); v != std::string_view::npos) {
            Header.TransferEncoding = LowerCase(Trim(f.substr(v)));
        } else if (size_t v2 = FieldValueStart(f, "Content-Type"); v2 != std::string_view::npos) {
            const std::string_view value = f.substr(v2);
            // "Text/HTML; charset=x" gives "text/html"; without a ";" the whole value is taken.
            Header.ContentType = LowerCase(Trim(value.substr(0, value.find(';'))));
            if (Header.Name.empty()) Header.Name = GetHeaderParam("name", value, ';', true, true, '"');
            // Unlike the name, boundary and charset follow the last Content-Type field, even if
            // that one has none.
            Header.Boundary = GetHeaderParam("boundary", value, ';', true, true, '"');
            Header.Charset = GetHeaderParam("charset", value, ';', true, true, '"');
            // Keeps the whole unfolded field with its name, whereas ContentDisposition and
            // ContentID hold just the value.
            Header.Params.ContentType = field;
        } else if (size_t v3 = FieldValueStart(f, "Content-Disposition"); v3 != std::string_view::npos) {
            const std::string_view value = f.substr(v3);
            if (fileName.empty()) fileName = GetHeaderParam("filename", value, ';', true, true, '"');
            Header.Params.ContentDisposition = Trim(value);
        } else if (size_t v4 = FieldValueStart(f, "Content-ID"); v4 != std::string_view::npos) {
            Header.Params.ContentID = Trim(f.substr(v4));
        }
    }
    if (Header.Name.empty()) Header.Name = std::move(fileName);
}

// A file that cannot be opened gives an empty Result. A header cut at the limits is returned as
// far as it was read, without a sign of it.
void GetFileHeaderText(std::string_view FileName, bool SkipFirstBlock, std::string& Result) {
    Result.clear();
    IOResult();
    TTextFile t;
    AssignFile(t, FileName, false);
    Reset(t);
    if (IOResult() != 0) return;
    TPartHeader h;
    ReadPartHeader(t, {}, SkipFirstBlock, h);
    CloseFile(t);
    IOResult();
    Result = std::move(h.RawHeader);
}

std::string GetFileHeaderText(std::string_view FileName, bool SkipFirstBlock) {
    std::string r;
    GetFileHeaderText(FileName, SkipFirstBlock, r);
    return r;
}

// Accepts lines such as "begin 644 a.txt", in either case. "begin ", three digits and a blank make
// 10 characters, so a name needs more than that. FileName is set only on success.
bool IsUUBeginLine(std::string_view Line, std::string& FileName) {
    if (Line.size() <= 10 || !StartsWithText(Line, "begin ")) return false;
    std::string_view rest = Line.substr(6);
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    const size_t blank = rest.find(' ');
    // The mode must be exactly three octal digits: "begin 0644 a.txt" has its blank at 4 and is
    // refused.
    if (blank != 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if (rest[i] < '0' || rest[i] > '7') return false;
    const std::string name = Trim(rest.substr(3));
    if (name.empty()) return false;
    FileName = name;
    return true;
}

bool MatchContentType(std::string_view ContentType, std::string_view Pattern, bool MultiPattern) {
    if (!MultiPattern) return MatchWildcard(ContentType, Pattern, true);
    size_t pos = 0;
    while (pos <= Pattern.size()) {
        size_t end = Pattern.find(';', pos);
        if (end == std::string_view::npos) end = Pattern.size();
        const std::string_view piece = TrimView(Pattern.substr(pos, end - pos));
        if (!piece.empty() && MatchWildcard(ContentType, piece, true)) return true;
        pos = end + 1;
    }
    return false;
}

bool IsSMIMEContent(std::string_view HeaderText) {
    const std::string ct = GetHeaderValue(HeaderText, "Content-Type: ");
    const size_t slash = ct.find('/');
    if (slash == std::string::npos) return false;
    // Takes the subtype between "/" and ";". Without a ";" the length wraps to a huge number,
    // which substr cuts to the end of the text. "multipart/signed" and "application/pkcs7-mime"
    // both give True.
    const std::string sub = LowerCase(Trim(std::string_view(ct).substr(slash + 1, ct.find(';', slash) - slash - 1)));
    return sub == "signed" || sub.find("pkcs") != std::string::npos;
}

// The charset parameter of Content-Type comes first, in its plain form only; failing that, the
// charset of the first "=?" in the Subject is taken. HeaderText is read again after Result is
// written, so it must not view Result.
void GetMessageCharset(std::string_view HeaderText, std::string& Result) {
    const std::string ct = GetHeaderValue(HeaderText, "Content-Type: ");
    GetHeaderParam("charset", ct, ';', true, false, '"', Result);
    if (!Result.empty()) return;
    const std::string subject = GetHeaderValue(HeaderText, "Subject: ");
    const size_t word = subject.find("=?");
    if (word == std::string::npos) return;
    const size_t end = subject.find('?', word + 2);
    if (end == std::string::npos) return;
    Result = subject.substr(word + 2, end - word - 2);
    // Cuts an RFC 2231 language: "utf-8*en" becomes "utf-8". Without a "*" find gives npos and the
    // minimum keeps the full size.
    Result.resize(std::min(Result.size(), Result.find('*')));
}

std::string GetMessageCharset(std::string_view HeaderText) {
    std::string r;
    GetMessageCharset(HeaderText, r);
    return r;
}

} // namespace corvane
