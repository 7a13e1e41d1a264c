#include "lib/TextFormats.h"

#include <vector>

#include "lib/CharsetUnit.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/XMLText.h"
#include "platform/CodePage.h"

namespace corvane {

void HTMLToText(std::string_view Text, std::string_view Charset, std::string& Result) {
    Result.clear();
    if (Text.empty()) return;
    std::string t = ReplaceString(Text, "\r\n", "", ReplaceAllFlag);
    for (const char* lineBreak : {"<br>", "<br/>", "<br />", "</tr>"})
        t = ReplaceString(t, lineBreak, "\r\n", ReplaceAllFlag | ReplaceIgnoreCase);
    t = ReplaceString(t, "&nbsp;", " ", ReplaceAllFlag);
    t = StripHTMLTags(t, /*AppendLinks=*/false, /*BrAsBlank=*/true, /*DecodeEntities=*/false);
    if (!Charset.empty()) t = IconvConvert(Charset, "utf-8//ignore", t);
    if (t.find('&') != std::string::npos) t = DecodeXMLEntities(t);
    Result.reserve(t.size());
    for (const char c : t)
        if (c != ' ' || Result.empty() || Result.back() != ' ') Result += c;
}

std::string HTMLToText(std::string_view Text, std::string_view Charset) {
    std::string r;
    HTMLToText(Text, Charset, r);
    return r;
}

namespace {

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Groups that hold no text of the document.
bool IsDestination(std::string_view Word) {
    static const char* const names[] = {"fonttbl", "colortbl", "stylesheet", "info",     "pict",
                                        "header",  "headerl",  "headerr",    "headerf",  "footer",
                                        "footerl", "footerr",  "footerf",    "listtable", "listoverridetable",
                                        "filetbl", "revtbl",   "object",     "themedata", "datastore"};
    for (const char* n : names)
        if (Word == n) return true;
    return false;
}

// A reader that follows the groups, not a word-by-word scan: destinations
// that hold no text (tables, document information, pictures, "\*" groups)
// are left out whole, a control word's own text ends at its delimiter, and
// "\'hh" is a byte of the document's Windows-1252 text, so "\'80" is the
// euro sign and "\'93" a curly quote as the writer meant, not the C1
// control of the same number. "\uN" skips its "\ucN" fallback characters.
class TRTFReader {
public:
    explicit TRTFReader(std::string_view Text) : T(Text) {}

    std::string Run() {
        while (I < T.size()) {
            const char c = T[I];
            if (c == '\r' || c == '\n') {
                ++I;
            } else if (c == '{') {
                Groups.push_back({Skip, UnicodeSkip});
                GroupStart = true;
                ++I;
            } else if (c == '}') {
                if (!Groups.empty()) {
                    Skip = Groups.back().Skip;
                    UnicodeSkip = Groups.back().UnicodeSkip;
                    Groups.pop_back();
                }
                GroupStart = false;
                Pending = 0;
                ++I;
            } else if (c == '\\') {
                Control();
            } else {
                GroupStart = false;
                Text(static_cast<unsigned char>(c));
                ++I;
            }
        }
        return WideToUtf8(Out);
    }

private:
    struct TGroup {
        bool Skip;
        int32_t UnicodeSkip;
    };

    // A character of the document (a Windows-1252 byte), unless it is the
    // fallback of a "\u" character or inside a skipped group.
    void Text(unsigned char c) {
        if (Skip) return;
        if (Pending > 0) {
            --Pending;
            return;
        }
        const char b = static_cast<char>(c);
        Out += c < 128 ? std::u16string(1, static_cast<char16_t>(c)) : AnsiToWide(std::string_view(&b, 1));
    }

    void Emit(std::u16string_view s) {
        if (!Skip) Out += s;
    }

    void Control() {
        ++I;  // the backslash
        if (I >= T.size()) return;
        const char d = T[I];
        if (IsLetter(d)) {
            const size_t start = I;
            while (I < T.size() && IsLetter(T[I])) ++I;
            const std::string_view word = T.substr(start, I - start);
            bool negative = false, hasParam = false;
            int32_t param = 0;
            if (I < T.size() && T[I] == '-') {
                negative = true;
                ++I;
            }
            while (I < T.size() && T[I] >= '0' && T[I] <= '9') {
                hasParam = true;
                if (param < 100000000) param = param * 10 + (T[I] - '0');
                ++I;
            }
            if (negative) param = -param;
            if (I < T.size() && T[I] == ' ') ++I;
            if (GroupStart && IsDestination(word)) Skip = true;
            GroupStart = false;
            Word(word, hasParam, param);
            return;
        }
        GroupStart = GroupStart && d == '*';
        if (d == '*') {
            // An optional destination: a reader that does not know it skips it.
            if (!Groups.empty()) Skip = true;
            ++I;
            return;
        }
        GroupStart = false;
        ++I;
        switch (d) {
        case '\'': {
            if (I + 2 > T.size()) {
                I = T.size();
                return;
            }
            const int32_t hi = HexNibble(T[I]), lo = HexNibble(T[I + 1]);
            I += 2;
            if (hi >= 0 && lo >= 0) Text(static_cast<unsigned char>(hi * 16 + lo));
            return;
        }
        case '\\':
        case '{':
        case '}': Text(static_cast<unsigned char>(d)); return;
        case '~': Text(' '); return;
        case '_': Text('-'); return;
        default: return;  // "\-" and other symbols carry no text
        }
    }

    void Word(std::string_view word, bool hasParam, int32_t param) {
        if (word == "par" || word == "line") {
            Emit(u"\r\n");
        } else if (word == "tab") {
            Emit(u"\t");
        } else if (word == "uc" && hasParam && param >= 0) {
            UnicodeSkip = param;
        } else if (word == "u" && hasParam) {
            if (!Skip) Out += static_cast<char16_t>(param < 0 ? param + 65536 : param);
            Pending = UnicodeSkip;
        }
    }

    std::string_view T;
    size_t I = 0;
    std::u16string Out;
    std::vector<TGroup> Groups;
    bool Skip = false;
    bool GroupStart = false;
    int32_t UnicodeSkip = 1;
    int32_t Pending = 0;
};

} // namespace

void RTFToText(std::string_view Text, std::string& Result) {
    if (Text.substr(0, 6) != "{\\rtf1") {
        Result.assign(Text);
        return;
    }
    Result = TRTFReader(Text).Run();
}

std::string RTFToText(std::string_view Text) {
    std::string r;
    RTFToText(Text, r);
    return r;
}

} // namespace corvane
