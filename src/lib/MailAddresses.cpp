#include "lib/MailAddresses.h"

#include <algorithm>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/MimeEncodings.h"
#include "lib/StringUnit.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

constexpr size_t MaxFilteredAddress = 255;

bool IsAddressChar(char c) {
    static const TCharSet allowed = [] {
        TCharSet s;
        for (char ch = 'a'; ch <= 'z'; ++ch) s.Include(ch);
        for (char ch = 'A'; ch <= 'Z'; ++ch) s.Include(ch);
        for (char ch = '0'; ch <= '9'; ++ch) s.Include(ch);
        for (char ch : std::string_view("!#$%&'*+-./=?@^_`{|}~")) s.Include(ch);
        return s;
    }();
    return allowed.Contains(c);
}

// One entry of an address list: display name (trimmed, as written) and
// address part.
struct TAddressEntry {
    std::string Name;
    std::string Address;
};

// Entries of a list split at "," and ";" outside double quotes; a quote
// after a backslash does not open or close a quoted run.
std::vector<TAddressEntry> SplitEntries(std::string_view Text, bool DecodeWords = false) {
    std::vector<TAddressEntry> entries;
    std::string decoded;
    auto add = [&](std::string_view e) {
        if (Trim(e).empty()) return;
        if (DecodeWords) {
            DecodeHeaderText(e, hdUTF8, /*ConvertPlain=*/false, {}, decoded);
            e = decoded;
        }
        TAddressEntry entry;
        const size_t lt = e.rfind('<');
        if (lt != std::string_view::npos) {
            entry.Name = Trim(e.substr(0, lt));
            entry.Address = Trim(e.substr(lt));
        } else {
            entry.Address = Trim(e);
        }
        entries.push_back(std::move(entry));
    };
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '"' && (i == 0 || Text[i - 1] != '\\')) {
            quoted = !quoted;
        } else if (!quoted && (c == ',' || c == ';')) {
            add(Text.substr(start, i - start));
            start = i + 1;
        }
    }
    add(Text.substr(start));
    return entries;
}

// A display name without its enclosing quotes and with its backslash
// escapes resolved.
std::string UnquoteName(std::string_view Name) {
    if (!Name.empty() && Name.front() == '"') {
        Name.remove_prefix(1);
        if (!Name.empty() && Name.back() == '"') Name.remove_suffix(1);
    }
    std::string r;
    r.reserve(Name.size());
    for (size_t i = 0; i < Name.size(); ++i) {
        if (Name[i] == '\\' && i + 1 < Name.size()) ++i;
        else if (Name[i] == '\\') continue;
        r += Name[i];
    }
    return r;
}

bool IsControlByte(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

// A display name safe to write before an address: control bytes (a line
// break would start a header field of its own) become blanks, and a name
// that comes quoted, holds specials or Always asks for it is written as one
// quoted string with "\" and the double quote escaped. A name that comes
// quoted already is quoted once, not twice.
std::string QuoteDisplayName(std::string_view Name, bool Always) {
    const bool quoted = Name.size() >= 2 && Name.front() == '"' && Name.back() == '"';
    std::string name = quoted ? UnquoteName(Name) : std::string(Name);
    for (char& c : name)
        if (IsControlByte(c)) c = ' ';
    if (!quoted && !Always && name.find_first_of("()<>[]:;@\\,\"") == std::string::npos) return name;
    std::string r = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    r += '"';
    return r;
}

} // namespace

void ExtractEmailAddress(std::string_view Text, bool Bare, bool DropComments, bool Filter,
                         std::string_view AllowedExtra, std::string& Result) {
    // The address as a view of Text where it is one (no comments to
    // remove): a bare, unfiltered result is then copied once, straight into
    // Result, whose room a caller may reuse (assign copes with Text inside
    // Result).
    std::string stripped;
    std::string_view v;
    const size_t lt = Text.rfind('<');
    if (lt != std::string_view::npos) {
        const size_t gt = Text.rfind('>');
        v = TrimView(gt != std::string_view::npos && gt > lt ? Text.substr(lt + 1, gt - lt - 1) : Text.substr(lt + 1));
    } else if (DropComments && Text.find_first_of("( ") != std::string_view::npos) {
        StripAddressComments(Text, true, stripped);
        v = stripped;
    } else {
        v = Text;
    }
    if (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (Bare && !Filter) {
        Result.assign(v);
        return;
    }
    std::string r;
    if (Filter) {
        for (const char c : v)
            if ((IsAddressChar(c) || AllowedExtra.find(c) != std::string_view::npos) &&
                r.size() < MaxFilteredAddress)
                r += c;
    } else {
        r.assign(v);
    }
    if (Bare) Result = std::move(r);
    else Result = "<" + r + ">";
}

std::string ExtractEmailAddress(std::string_view Text, bool Bare, bool DropComments, bool Filter,
                                std::string_view AllowedExtra) {
    std::string r;
    ExtractEmailAddress(Text, Bare, DropComments, Filter, AllowedExtra, r);
    return r;
}

void GetAddressDomain(std::string_view Text, std::string& Result) {
    // Made in Result's own room: a caller that keeps it (a list run asks
    // for every member's domain) allocates nothing per address.
    ExtractEmailAddress(Text, /*Bare=*/true, /*DropComments=*/false, /*Filter=*/false, {}, Result);
    const size_t at = Result.find('@');
    if (at == std::string::npos) Result.clear();
    else AssignLowerCaseA(Result, std::string_view(Result).substr(at + 1));
}

std::string GetAddressDomain(std::string_view Text) {
    std::string r;
    GetAddressDomain(Text, r);
    return r;
}

void GetAddressLocalPart(std::string_view Text, std::string& Result) {
    std::string bare = ExtractEmailAddress(Text);
    const size_t at = bare.find('@');
    if (at != std::string::npos) bare.resize(at);
    Result = std::move(bare);
}

std::string GetAddressLocalPart(std::string_view Text) {
    std::string r;
    GetAddressLocalPart(Text, r);
    return r;
}

void StripAddressComments(std::string_view Text, bool RemoveBlanks, std::string& Result) {
    // One pass: what is kept before a "(" never holds a ")" (that would have
    // stopped the removal), so the first ")" is always at or after the scan.
    std::string r;
    size_t pos = 0;
    size_t close = Text.find(')');
    for (;;) {
        const size_t open = Text.find('(', pos);
        if (open == std::string_view::npos) break;
        if (close != std::string_view::npos && close < pos) close = Text.find(')', pos);
        if (close != std::string_view::npos && close < open) break;
        r.append(Text.substr(pos, open - pos));
        pos = close == std::string_view::npos ? std::min(open + 2, Text.size()) : close + 1;
    }
    r.append(Text.substr(pos));
    if (RemoveBlanks && r.find(' ') != std::string::npos) {
        std::string packed;
        for (const char c : r)
            if (c != ' ') packed += c;
        r = Trim(packed);
    }
    Result = std::move(r);
}

void SplitAddressList(std::string_view Text, TAnsiStrings* Addresses, TAnsiStrings* Names, bool Unquote,
                      bool Normalise, bool DecodeWords) {
    for (TAddressEntry& e : SplitEntries(Text, DecodeWords)) {
        if (Unquote && !e.Name.empty()) e.Name = UnquoteName(e.Name);
        if (Normalise) e.Address = ExtractEmailAddress(e.Address, false);
        if (Addresses) Addresses->Add(std::move(e.Address));
        if (Names) Names->Add(std::move(e.Name));
    }
}

void GetFirstAddressAndName(std::string_view Text, std::string& Address, std::string& Name, bool Unquote) {
    const std::vector<TAddressEntry> entries = SplitEntries(Text);
    Name.clear();
    if (!entries.empty()) Name = Unquote && !entries[0].Name.empty() ? UnquoteName(entries[0].Name) : entries[0].Name;
    // The first entry's address, as the name is the first entry's: the whole
    // text would give the last address of a list.
    ExtractEmailAddress(entries.empty() ? Text : std::string_view(entries[0].Address), true, false, false, {},
                        Address);
}

void FormatAddressWithName(std::string_view Name, std::string_view Address, bool Bare, std::string& Result) {
    Result.clear();
    // Control bytes end a header line or hide in it: none reaches the result.
    std::string address;
    for (const char c : Address)
        if (!IsControlByte(c)) address += c;
    // One address, in angle brackets or not; anything that could open a
    // second one (brackets, separators, quotes) is refused, not passed on.
    const std::string trimmed = Trim(address);
    std::string_view inner = trimmed;
    if (inner.size() >= 2 && inner.front() == '<' && inner.back() == '>') inner = inner.substr(1, inner.size() - 2);
    if (inner.find_first_of("<>,;\"") != std::string_view::npos) return;
    if (Name.empty()) {
        Result = Bare ? std::string(inner) : "<" + std::string(inner) + ">";
        return;
    }
    Result = QuoteDisplayName(Name, /*Always=*/true);
    Result += " <";
    Result.append(inner);
    Result += '>';
}

std::string FormatAddressWithName(std::string_view Name, std::string_view Address, bool Bare) {
    std::string r;
    FormatAddressWithName(Name, Address, Bare, r);
    return r;
}

namespace {

bool HasHighBytes(std::string_view Text) {
    for (const char c : Text)
        if (static_cast<unsigned char>(c) >= 128) return true;
    return false;
}

// Each entry as "name <address>", joined by Separator; Encode, when given,
// writes the display names.
template <typename TEncode>
void JoinEntries(std::string_view Text, std::string_view Separator, std::string_view AllowedExtra, TEncode Encode,
                 std::string& Result) {
    Result.clear();
    bool first = true;
    for (const TAddressEntry& e : SplitEntries(Text)) {
        if (!first) Result.append(Separator);
        first = false;
        if (!e.Name.empty()) {
            Result += Encode(e.Name);
            Result += ' ';
        }
        Result += ExtractEmailAddress(e.Address, false, true, true, AllowedExtra);
    }
}

} // namespace

void ReformatAddressList(std::string_view Text, std::string_view Separator, std::string& Result) {
    JoinEntries(Text, Separator, {}, [](const std::string& Name) { return QuoteDisplayName(Name, false); }, Result);
}

namespace {

// An entry a reader takes as this system does: its name needs no quoting
// and its address part is one address, bracketed or not.
bool EntryStandsAsWritten(const TAddressEntry& Entry) {
    if (!Entry.Name.empty() && QuoteDisplayName(Entry.Name, false) != Entry.Name) return false;
    std::string_view a = Entry.Address;
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>') a = a.substr(1, a.size() - 2);
    return a.find_first_of("<>\"") == std::string_view::npos;
}

} // namespace

void EncodeAddressList(std::string_view Text, int32_t Encoding, std::string_view Charset,
                       std::string_view AllowedExtra, std::string& Result) {
    // A control byte, or an entry whose name holds unquoted specials (a
    // reader could take "x\" <v@x> <a@b>" for two addresses), sends the
    // text through the rewrite too, which quotes every such name; a plain
    // list stays as written.
    if (!HasHighBytes(Text) && Text.find(';') == std::string_view::npos &&
        std::none_of(Text.begin(), Text.end(), IsControlByte)) {
        const std::vector<TAddressEntry> entries = SplitEntries(Text);
        if (std::all_of(entries.begin(), entries.end(), EntryStandsAsWritten)) {
            Result.assign(Text);
            return;
        }
    }
    JoinEntries(
        Text, ", ", AllowedExtra,
        [&](const std::string& Name) {
            // An encoded word stands outside quotes; a plain name is written
            // as ReformatAddressList writes it.
            if (!HasHighBytes(Name)) return QuoteDisplayName(Name, false);
            std::string name = UnquoteName(Name);
            for (char& c : name)
                if (IsControlByte(c)) c = ' ';
            std::string word;
            EncodeHeaderIfNeeded(name, Charset, Encoding, word);
            // Only Base64 is sure to keep specials out of the word's text (the
            // other forms leave "<", "," or a quote as they are, which a reader
            // takes for a second address); a word that would hold one is
            // written in Base64 instead.
            const size_t text = word.find('?', word.find('?', 2) + 1) + 1;
            if (text > 0 && word.find_first_of("()<>[]:;@\\,\"", text) != std::string::npos)
                EncodeHeaderWord(name, Charset, teBase64, word);
            return word;
        },
        Result);
}

} // namespace corvane
