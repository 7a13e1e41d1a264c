#include "versit/VersitTypes.h"

#include <algorithm>
#include <cstring>

#include "lib/Base64.h"
#include "lib/CharsetUnit.h"
#include "lib/MimeEncodings.h"
#include "lib/ObjectCollection.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "net/DigestUnit.h"
#include "platform/CodePage.h"

namespace corvane {

const char* const VersitClassNames[3] = {"PUBLIC", "PRIVATE", "CONFIDENTIAL"};
const char* const VersitKindNames[3] = {"individual", "group", "org"};
const char* const VersitCalendarTypeNames[4] = {"VEVENT", "VTODO", "VJOURNAL", "VFREEBUSY"};
const char* const VersitStatusNames[12] = {"",          "TENTATIVE",   "CONFIRMED", "CANCELLED",
                                           "NEEDS-ACTION", "COMPLETED", "IN-PROCESS", "DRAFT",
                                           "FINAL",     "ACCEPTED",    "DECLINED",  "DELEGATED"};
const char* const VersitTranspNames[2] = {"OPAQUE", "TRANSPARENT"};
const char* const VersitAlarmActionNames[5] = {"AUDIO", "DISPLAY", "EMAIL", "PROCEDURE", ""};
const char* const VersitFBTypeNames[4] = {"BUSY", "FREE", "BUSY-UNAVAILABLE", "BUSY-TENTATIVE"};
const char* const VersitAddressTypes[8] = {"", "DOM", "INTL", "POSTAL", "PARCEL", "HOME", "WORK", "PREF"};
const char* const VersitURLTypes[3] = {"", "HOME", "WORK"};
const char* const VersitPhoneTypes[20] = {"",      "PREF",    "WORK",     "HOME",      "VOICE",
                                          "FAX",   "MSG",     "CELL",     "PAGER",     "BBS",
                                          "MODEM", "CAR",     "ISDN",     "VIDEO",     "PCS",
                                          "X-RADIO", "X-HEARING", "X-TELEX", "X-CALLBACK", "X-ASSISTANT"};
const char* const VersitEmailTypes[13] = {"INTERNET", "AOL",     "AppleLink",  "ATTMail", "CIS", "World", "IBMMail",
                                          "MCIMail",  "POWERSHARE", "PRODIGY", "TLX",     "X400", "PREF"};
const char* const VersitIMTypes[6] = {"PERSONAL", "BUSINESS", "HOME", "WORK", "MOBILE", "PREF"};
std::string VersitProdID;

namespace {

bool SameAsciiText(std::string_view A, std::string_view B);

constexpr size_t kFoldLength = 160;
constexpr size_t kBase64LineLength = 72;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool HasHighByteOrLF(std::string_view S) {
    for (char c : S)
        if (static_cast<unsigned char>(c) >= 128 || c == '\n') return true;
    return false;
}

bool HasHighByte(std::string_view S) {
    for (char c : S)
        if (static_cast<unsigned char>(c) >= 128) return true;
    return false;
}

// The 7-bit rules: quoted-printable when asked, then "\" and ";" escaped
// and control bytes other than line ends blanked.
std::string EscapeSevenBit(const std::string& S, bool Quoted) {
    std::string Out;
    {
        const std::string Q = Quoted ? EncodeQuotedPrintable(S, false, /*KeepLineBreaks=*/false, /*LowerHex=*/false) : S;
        Out.reserve(Q.size() + Q.size() / 8);
        for (char c : Q) {
            if (c == '\\' || c == ';') {
                Out += '\\';
                Out += c;
            } else if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') {
                Out += ' ';
            } else {
                Out += c;
            }
        }
    }
    return Out;
}

// The 8-bit escaping of S appended to Out; runs of bytes that stay as
// they are go in one append.
void AppendEscaped8bit(std::string_view S, std::string& Out) {
    if (Out.empty()) Out.reserve(S.size() + S.size() / 8);
    size_t Run = 0;
    for (size_t i = 0; i < S.size(); ++i) {
        const char c = S[i];
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 32 || c == '\t') && c != ',' && c != ';' && c != '\\') continue;
        Out.append(S, Run, i - Run);
        if (c == '\r') {
            if (i + 1 < S.size() && S[i + 1] == '\n') {
                Out += "\\n";
                ++i;
            }
        } else if (c == '\n') {
            Out += "\\n";
        } else if (c == ',' || c == ';' || c == '\\') {
            Out += '\\';
            Out += c;
        } else {
            Out += ' ';
        }
        Run = i + 1;
    }
    Out.append(S, Run, S.size() - Run);
}

// True when the quoted-printable text ends in a soft break, after which the
// library decoder adds no line end of its own.
bool EndsWithSoftBreak(std::string_view S) {
    size_t k = S.size();
    if (k && S[k - 1] == '\n') {
        --k;
        if (k && S[k - 1] == '\r') --k;
    } else if (k && S[k - 1] == '\r') {
        --k;
    }
    while (k && (S[k - 1] == ' ' || S[k - 1] == '\t')) --k;
    return k && S[k - 1] == '=';
}

// Quoted-printable decoding of a value: the library decoder ends its result
// with the line end of a mail line, which a value does not have.
std::string DecodeQuotedValue(const std::string& S) {
    std::string Result = DecodeQuotedPrintable(S, false);
    if (!EndsWithSoftBreak(S) && Result.size() >= 2) Result.resize(Result.size() - 2);
    return Result;
}

void DecodeByEncoding(std::string& S, TVersitEncoding Encoding) {
    switch (Encoding) {
        case veNone:
            UnescapeVersitText(S);
            break;
        case veQuoted:
            UnescapeVersitText(S);
            S = DecodeQuotedValue(S);
            break;
        case veBase64:
            S = Base64Decode(S, false);
            break;
        case vePlain:
            break;
    }
}

TVersitAttribute* FindAttribute(TVersitAttributeList& List, std::string_view Name) {
    for (auto& A : List)
        if (A.Name == Name) return &A;
    return nullptr;
}

void SetAttribute(TVersitAttributeList& List, const std::string& Name, const std::string& Value,
                  TVersitEncoding Encoding, bool CheckIfExists, const std::string& AppendIfExists) {
    if (Name.empty()) return;
    TVersitAttribute* A = CheckIfExists ? FindAttribute(List, Name) : nullptr;
    if (A) {
        A->Value = AppendIfExists.empty() ? Value : A->Value + AppendIfExists + Value;
    } else {
        List.emplace_back();
        A = &List.back();
        A->Value = Value;
    }
    A->Name = Name;
    A->Encoding = Encoding;
}

void CheckFormatAttrs(TVersitAttributeList& List, std::string_view Text, TVersitFormat Format) {
    if (Format != vf7bit) return;
    const bool High = HasHighByte(Text);
    if (High) SetAttribute(List, "CHARSET", "UTF-8", veNone, true, {});
    if (High || Text.find('\n') != std::string_view::npos)
        SetAttribute(List, "ENCODING", "QUOTED-PRINTABLE", veNone, true, {});
}

// A content-line name: letters, digits and "-", with "." between group
// names. Any case.
bool IsPropertyName(std::string_view S) {
    if (S.empty() || S.front() == '.' || S.back() == '.') return false;
    char Prev = 0;
    for (char c : S) {
        const bool Word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!Word && !(c == '.' && Prev != '.')) return false;
        Prev = c;
    }
    return true;
}

// Whether a line without a leading blank continues a DESCRIPTION value.
// Clients write such descriptions unfolded; a line that starts with a
// property name (any case, with or without group) is a property of its own.
// A line without ":" or ";" cannot be a content line, so it is text unless
// it looks like a bare upper-case name.
bool ContinuesDescription(std::string_view Line) {
    const size_t D = Line.find_first_of(":;");
    const std::string Prefix = Trim(Line.substr(0, D));
    if (Prefix.empty()) return false;
    if (D == std::string_view::npos) {
        for (char c : Prefix)
            if (!((c >= 'A' && c <= 'Z') || c == '-')) return true;
        return false;
    }
    // A property name starts with a letter: "14:00 lunch" is text.
    const size_t Dot = Prefix.rfind('.');
    const char First = Prefix[Dot == std::string::npos ? 0 : Dot + 1];
    const bool Letter = (First >= 'A' && First <= 'Z') || (First >= 'a' && First <= 'z');
    return !Letter || !IsPropertyName(Prefix);
}

// The physical lines of one text, with the one line read ahead by the
// unfolding kept aside until it is taken.
struct LineReader {
    std::string_view Text;
    size_t Pos = 0;
    bool HasPending = false;
    std::string_view Pending;
    size_t PendingStart = 0;

    // A line up to the next line feed, without it and one CR before it.
    // False at the end and when no line feed follows (such a tail is not a
    // line, and reading it again would never end).
    bool Physical(std::string_view& Line, size_t& Start) {
        if (Pos >= Text.size()) return false;
        const void* LF = std::memchr(Text.data() + Pos, '\n', Text.size() - Pos);
        if (!LF) return false;
        const size_t End = static_cast<size_t>(static_cast<const char*>(LF) - Text.data());
        Start = Pos;
        size_t E = End;
        if (E > Pos && Text[E - 1] == '\r') --E;
        Line = Text.substr(Pos, E - Pos);
        Pos = End + 1;
        return true;
    }

    bool Next(std::string_view& Line, size_t& Start) {
        if (HasPending) {
            HasPending = false;
            Line = Pending;
            Start = PendingStart;
            return true;
        }
        return Physical(Line, Start);
    }

    void PutBack(std::string_view Line, size_t Start) {
        HasPending = true;
        Pending = Line;
        PendingStart = Start;
    }

    // Where the text consumed so far ends: before the line read ahead.
    size_t ConsumedEnd() const { return HasPending ? PendingStart : Pos; }
};

struct LogicalLine {
    std::string Key;
    std::string Remainder;
    bool HasParams = false;
    size_t Start = 0;  // where its first physical line starts
};

// One unfolded line; false at the end of the text.
bool ReadLogicalLine(LineReader& R, LogicalLine& L) {
    std::string_view First;
    do {
        if (!R.Next(First, L.Start)) return false;
    } while (First.empty());
    const size_t C = First.find(':');
    const size_t S = First.find(';');
    L.HasParams = S != std::string_view::npos && (C == std::string_view::npos || C > S);
    const size_t D = L.HasParams ? S : C;
    // Trimmed and in upper case, in the line's own buffer.
    std::string_view Key = First.substr(0, D == std::string_view::npos ? First.size() : D);
    while (!Key.empty() && static_cast<unsigned char>(Key.front()) <= ' ') Key.remove_prefix(1);
    while (!Key.empty() && static_cast<unsigned char>(Key.back()) <= ' ') Key.remove_suffix(1);
    L.Key.assign(Key);
    for (char& c : L.Key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (D == std::string_view::npos)
        L.Remainder.clear();
    else
        L.Remainder.assign(First.substr(D + 1));
    const bool Description = L.Key == "DESCRIPTION";
    std::string_view Next;
    size_t NextStart = 0;
    while (R.Physical(Next, NextStart)) {
        if (!Next.empty() && (Next[0] == ' ' || Next[0] == '\t')) {
            L.Remainder.append(Next.substr(1));
        } else if (!Next.empty() && Description && ContinuesDescription(Next)) {
            L.Remainder.append(Next);
        } else {
            R.PutBack(Next, NextStart);
            break;
        }
    }
    return true;
}

// Scans the parameters of a line; ends with Value holding the text after
// the first unquoted colon, or the whole remainder when there is none.
// Attributes may be null when the parameters only matter for the encoding.
void ScanParameters(const std::string& Remainder, TVersitAttributeList* Attributes, TVersitEncoding& Encoding,
                    std::string& Charset, std::string& Value) {
    if (Attributes) {
        // The list is sized once for the usual few parameters: one ends at
        // each ";" before the value's ":" (quotes are not told apart and
        // empty ones count; a longer list grows as it is read).
        const size_t Colon = Remainder.find(':');
        const std::string_view Params = std::string_view(Remainder).substr(0, Colon);
        const size_t Count = 1 + static_cast<size_t>(std::count(Params.begin(), Params.end(), ';'));
        Attributes->reserve(Attributes->size() + std::min<size_t>(Count, 16));
    }
    bool InQuotes = false;
    size_t From = 0;
    // Backslashes right before the current byte: only an odd run escapes
    // it, so a value ending in an escaped backslash still ends.
    size_t Backslashes = 0;
    for (size_t i = 0; i < Remainder.size(); ++i) {
        const char c = Remainder[i];
        const bool Escaped = Backslashes % 2 == 1;
        Backslashes = c == '\\' ? Backslashes + 1 : 0;
        if (c == '"' && !Escaped) {
            InQuotes = !InQuotes;
            continue;
        }
        if ((c != ':' && c != ';') || InQuotes || Escaped) continue;
        std::string_view Part(Remainder.data() + From, i - From);
        From = i + 1;
        if (!Part.empty()) {
            const size_t Eq = Part.find('=');
            // Looked at trimmed in place; only what is kept is copied.
            const std::string_view RawName = TrimView(Part.substr(0, Eq));
            if (!RawName.empty()) {
                // All after the first "=": URLs in values hold more of them.
                std::string PValue(Eq == std::string_view::npos ? std::string_view() : TrimView(Part.substr(Eq + 1)));
                std::erase(PValue, '"');
                if (SameAsciiText(RawName, "ENCODING")) {
                    if (SameText(PValue, "B") || SameText(PValue, "BASE64"))
                        Encoding = veBase64;
                    else if (SameText(PValue, "QUOTED-PRINTABLE"))
                        Encoding = veQuoted;
                    else
                        Encoding = veNone;
                } else {
                    UnescapeVersitText(PValue);
                    if (SameAsciiText(RawName, "CHARSET")) Charset = PValue;
                    if (Attributes) {
                        TVersitAttribute& A = Attributes->emplace_back();
                        A.Name.assign(RawName);
                        for (char& c : A.Name)
                            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                        A.Value = std::move(PValue);
                    }
                }
            }
        }
        if (c == ':') {
            Value.assign(Remainder, i + 1, std::string::npos);
            return;
        }
    }
    Value = Remainder;
}

// Joins quoted-printable soft line breaks: the line read ahead first, then
// the following physical lines; an empty line ends the joining.
void JoinSoftBreaks(LineReader& R, std::string& Value) {
    std::string_view Line;
    size_t Start = 0;
    while (!Value.empty() && Value.back() == '=') {
        if (!R.Next(Line, Start)) return;
        if (Line.empty()) {
            R.PutBack(Line, Start);
            return;
        }
        Value.pop_back();
        Value.append(Line);
    }
}

// The value of a property line, its encoding found and soft breaks joined.
void ReadPropertyValue(LineReader& R, LogicalLine& L, TVersitAttributeList* Attributes, TVersitEncoding& Encoding,
                       std::string& Charset, std::string& Value) {
    Encoding = veNone;
    if (L.HasParams)
        ScanParameters(L.Remainder, Attributes, Encoding, Charset, Value);
    else
        Value = std::move(L.Remainder);
    if (Encoding == veQuoted) JoinSoftBreaks(R, Value);
}

// Whether the line can name an encoding: only a quoted-printable value
// joins the lines after it. Without an ENCODING parameter it cannot.
bool MayBeQuoted(const LogicalLine& L) {
    if (!L.HasParams) return false;
    const std::string_view R = L.Remainder;
    for (size_t i = R.find_first_of("Ee"); i != std::string_view::npos; i = R.find_first_of("Ee", i + 1))
        if (SameText(R.substr(i, 8), "ENCODING")) return true;
    return false;
}

// Consumes a nested component whose BEGIN line was just read, through its
// END line. Deeper components are only counted, so any depth costs no stack
// and every line is looked at once.
void SkipComponent(LineReader& R, LogicalLine& L) {
    size_t Depth = 1;
    TVersitEncoding Encoding;
    std::string Charset, Value;
    while (Depth > 0 && ReadLogicalLine(R, L)) {
        if (L.Key == "BEGIN")
            ++Depth;
        else if (L.Key == "END")
            --Depth;
        else if (L.Key != "METHOD" && L.Key != "VERSION" && L.Key != "PRODID" && MayBeQuoted(L))
            ReadPropertyValue(R, L, nullptr, Encoding, Charset, Value);
    }
}

}  // namespace

// ---- Object life ----

// The lookup hashes are made on the first lookup: most parsers (a
// calendar's components, each alarm) are read and written without one.
TVersitParser::TVersitParser() {
    Data.Format = vf8bit;
    TVersitParser::ClearVersit(false);
}

TVersitParser::~TVersitParser() {
    if (PropertyMD5Hash) PropertyMD5Hash->ClearAndFree();
    if (PropertiesHash) PropertiesHash->ClearAndFree();
}

void TVersitParser::ClearVersit(bool /*DataOnly*/) {
    Data.ObjectType.clear();
    Data.ProdID.clear();
    // The texts are given back, not kept for reuse: a calendar of many
    // components would hold each one's text through its write.
    std::string().swap(Data.Other);
    Data.Items.clear();
    std::string().swap(Data.Content);
    InvalidatePropertyHash();
}

void TVersitParser::InvalidatePropertyHash() {
    PropertyHashed = false;
    if (PropertyHash && PropertyHash->GetCount()) PropertyHash->Clear();
    if (PropertyMD5Hash && PropertyMD5Hash->GetCount()) PropertyMD5Hash->ClearAndFree();
    PropertiesHashed = false;
    if (PropertiesHash && PropertiesHash->GetCount()) PropertiesHash->ClearAndFree();
}

// ---- Reading ----

bool TVersitParser::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
    // The trimmed text is built where the reader keeps it, in one copy.
    size_t B = 0, E = Obj.size();
    while (B < E && static_cast<unsigned char>(Obj[B]) <= ' ') ++B;
    while (E > B && static_cast<unsigned char>(Obj[E - 1]) <= ' ') --E;
    // A text handed over in Content already trimmed (a calendar's component)
    // is read where it is.
    const bool InPlace = &Obj == &Data.Content && B == 0 && E + 2 == Obj.size() && Obj.ends_with("\r\n");
    if (!InPlace) {
        std::string Text;
        Text.reserve(E - B + 2);
        Text.append(Obj, B, E - B);
        Text += "\r\n";
        Data.Content = std::move(Text);
    }
    int32_t Index = 0;
    bool FRead = true;
    std::string S;
    return ParseVersit(Data.Content, Index, FRead, S, Embedded, SetPlain);
}

bool TVersitParser::ParseVersit(const std::string& Obj, int32_t& Index, bool& FRead, std::string& S, bool Embedded,
                                bool SetPlain) {
    if (&Obj == &Data.Content) {
        std::string Keep = std::move(Data.Content);
        ClearVersit(true);
        Data.Content = std::move(Keep);
    } else {
        ClearVersit(true);
        Data.Content = Obj;
    }
    const std::string Carried = FRead ? std::string() : S;
    LineReader R;
    R.Text = Data.Content;
    R.Pos = Index > 0 ? static_cast<size_t>(Index - 1) : 0;
    if (!FRead) R.PutBack(Carried, R.Pos);

    bool BeginMet = false;
    LogicalLine L;
    // Items that may hold bytes that are not UTF-8 (after any named charset,
    // or a card's nested object text); the version that decides what they
    // are may come after them.
    std::vector<size_t> Unnamed;
    while (ReadLogicalLine(R, L)) {
        if (L.Key == "BEGIN") {
            if (!BeginMet) {
                Data.ObjectType = L.Remainder;
                BeginMet = true;
                continue;
            }
            const size_t CompStart = L.Start;
            const std::string CompName = L.Remainder;
            SkipComponent(R, L);
            const size_t CompEnd = R.ConsumedEnd();
            if (Embedded) {
                Data.Items.emplace_back();
                Data.Items.back().Name = CompName;
                Data.Items.back().Value = " ";
            }
            if (!Data.Items.empty() && (Embedded || Data.Items.back().Value.empty())) {
                Data.Items.back().Value.assign(Data.Content, CompStart, CompEnd - CompStart);
                if (FUnnamedBytesAreAnsi) Unnamed.push_back(Data.Items.size() - 1);
            }
            continue;
        }
        if (L.Key == "END") break;
        if (L.Key == "METHOD") {
            Data.Method = L.Remainder;
        } else if (L.Key == "VERSION") {
            Data.Version = L.Remainder;
            if (!Data.DefaultFormatVersion.empty() &&
                !IsVersionNewerOrEqual(Data.Version, Data.DefaultFormatVersion, false))
                Data.Format = vf7bit;
        } else if (L.Key == "PRODID") {
            Data.ProdID = L.Remainder;
        } else {
            Data.Items.emplace_back();
            TVersitItem& Item = Data.Items.back();
            Item.Name = L.Key;
            std::string Charset, Value;
            ReadPropertyValue(R, L, &Item.Attributes, Item.Encoding, Charset, Value);
            if (SetPlain) Item.Plain = Value;
            DecodeByEncoding(Value, Item.Encoding);
            if (!Charset.empty()) Value = IconvConvert(Charset, "utf-8", Value);
            // In a card, a charset that names nothing known (or not these
            // bytes) leaves them as they came: read as if none were named.
            // A card's pictures and keys are bytes in any encoding, unless
            // given as a reference (a colon, not a data: URI).
            const bool Bytes = FUnnamedBytesAreAnsi && IsCardBinaryProperty(BarePropertyNameView(Item.Name)) &&
                               (Value.find(':') == std::string::npos ||
                                (Value.size() >= 5 && SameText(std::string_view(Value).substr(0, 5), "data:")));
            if (Item.Encoding != veBase64 && (Charset.empty() || FUnnamedBytesAreAnsi) && HasHighByte(Value) &&
                !IsValidUtf8(Value) && !Bytes)
                Unnamed.push_back(Data.Items.size() - 1);
            Item.Value = std::move(Value);
        }
    }

    // Older clients write their code page without naming it; values must
    // come out as UTF-8.
    if (Data.Format == vf7bit || FUnnamedBytesAreAnsi)
        for (size_t i : Unnamed)
            if (!IsValidUtf8(Data.Items[i].Value)) Data.Items[i].Value = AnsiToUtf8(Data.Items[i].Value);

    Index = static_cast<int32_t>(R.Pos + 1);
    if (R.HasPending) {
        S.assign(R.Pending);
        FRead = false;
    } else {
        S.clear();
        FRead = true;
    }
    return BeginMet;
}

// ---- Writing ----

bool TVersitParser::WriteItem(const TVersitItem& Item, TVersitAttributeList* Edit, std::string& Out,
                              std::string& V) {
    V.clear();
    std::string_view Value;
    bool Fold = false;
    switch (Item.Encoding) {
        case veNone:
        case veQuoted: {
            if (Data.Format == vf8bit)
                AppendEscaped8bit(Item.Value, V);
            else
                V = EscapeSevenBit(Item.Value, HasHighByteOrLF(Item.Value));
            // A value of lone carriage returns escapes to nothing; an empty
            // value is not written.
            if (V.empty() && !Item.Value.empty()) return false;
            if (Edit) CheckFormatAttrs(*Edit, Item.Value, Data.Format);
            Value = V;
            Fold = V.size() > kFoldLength;
            break;
        }
        case veBase64: {
            // Replaced, not added again, so a card read and written back
            // does not gain a second ENCODING or VALUE each time; always last
            // and in this order, so the line reads back to the same line.
            std::erase_if(*Edit, [](const TVersitAttribute& A) { return A.Name == "ENCODING" || A.Name == "VALUE"; });
            SetAttribute(*Edit, "ENCODING", "B", veNone, false, {});
            SetAttribute(*Edit, "VALUE", "BINARY", veNone, false, {});
            const std::string B = Base64Encode(Item.Value);
            V.reserve(B.size() + B.size() / kBase64LineLength * 4);
            for (size_t P = 0; P < B.size(); P += kBase64LineLength) {
                if (P) V += "\r\n  ";
                V.append(B, P, kBase64LineLength);
            }
            Value = V;
            break;
        }
        case vePlain:
            Value = Item.Value;
            break;
    }
    Out += Item.Name;
    for (const auto& A : Edit ? *Edit : Item.Attributes) {
        Out += ';';
        Out += A.Name;
        if (A.Value.empty()) continue;
        Out += '=';
        if (A.Encoding == veBase64 || A.Encoding == vePlain)
            Out += A.Value;
        else
            Out += QuoteVersitParamValue(A.Value, Data.Format);
    }
    Out += ':';
    if (!Fold) {
        Out += Value;
        return true;
    }
    // Folding only inserts line breaks: the value's own bytes, blanks at
    // either end included, stay as they are.
    size_t P = 0;
    while (Value.size() - P > kFoldLength) {
        size_t Cut = P + kFoldLength;
        size_t C = Cut;
        for (int k = 0; k < 3 && IsContinuationByte(Value[C]); ++k) --C;
        if (C == P || IsContinuationByte(Value[C])) C = Cut;
        Out.append(Value, P, C - P);
        Out += "\r\n ";
        P = C;
    }
    Out.append(Value, P, std::string_view::npos);
    return true;
}

std::string TVersitParser::GetVersitItem(TVersitItem& Item) {
    std::string Out, Scratch;
    WriteItem(Item, &Item.Attributes, Out, Scratch);
    return Out;
}

void TVersitParser::AppendVersitItems(std::string& Out) {
    const bool Only = !Filter.empty() && Filter[0] == '+';
    const std::string_view List = Only ? std::string_view(Filter).substr(1) : std::string_view(Filter);
    // The writer may add parameters to its copy, only in the 7-bit rules and
    // for Base64 values; other lines are written from their own list. The
    // copy and the value's scratch serve every line.
    TVersitAttributeList Attributes;
    std::string Scratch;
    for (const auto& Item : Data.Items) {
        if (!Filter.empty() && ListsIntersect(Item.Name, List, ',') != Only) continue;
        TVersitAttributeList* Edit = nullptr;
        if (Data.Format == vf7bit || Item.Encoding == veBase64) {
            Attributes = Item.Attributes;
            Edit = &Attributes;
        }
        if (WriteItem(Item, Edit, Out, Scratch)) Out += "\r\n";
    }
}

std::string TVersitParser::GetVersitItems() {
    std::string Out;
    AppendVersitItems(Out);
    return Out;
}

std::string TVersitParser::GetVersitFromDataItems() {
    // Sized for the text at once: a component's text would otherwise be
    // reallocated several times as it grows.
    size_t Size = Data.Other.size() + 2 * Data.ObjectType.size() + Data.Method.size() + Data.Version.size() +
                  Data.ProdID.size() + 64;
    for (const auto& Item : Data.Items) {
        Size += Item.Name.size() + Item.Value.size() + 3;
        for (const auto& A : Item.Attributes) Size += A.Name.size() + A.Value.size() + 4;
    }
    std::string Out;
    Out.reserve(Size + Size / 16);
    auto Line = [&Out](const char* Name, const std::string& Value) {
        Out += Name;
        Out += Value;
        Out += "\r\n";
    };
    Line("BEGIN:", Data.ObjectType);
    if (!Data.Method.empty()) Line("METHOD:", Data.Method);
    if (!Data.Version.empty()) Line("VERSION:", Data.Version);
    if (!Data.ProdID.empty()) Line("PRODID:", Data.ProdID);
    Out += Data.Other;
    AppendVersitItems(Out);
    Line("END:", Data.ObjectType);
    return Out;
}

std::string TVersitParser::GetVersit(bool /*Recreate*/) { return GetVersitFromDataItems(); }

// ---- Building ----

PVersitItem TVersitParser::AddItem(const std::string& Name, const std::string& Value, TVersitEncoding Encoding) {
    if (Value.empty()) return nullptr;
    Data.Items.emplace_back();
    TVersitItem& Item = Data.Items.back();
    Item.Name = Name;
    Item.Value = Value;
    Item.Encoding = Encoding;
    InvalidatePropertyHash();
    return &Item;
}

void TVersitParser::AddAttribute(TVersitItem& Item, const std::string& Name, const std::string& Value,
                                 TVersitEncoding Encoding, bool CheckIfExists, const std::string& AppendIfExists) {
    SetAttribute(Item.Attributes, Name, Value, Encoding, CheckIfExists, AppendIfExists);
}

void TVersitParser::CheckFormatAttributes(TVersitItem& Item, const std::string& Value) {
    CheckFormatAttrs(Item.Attributes, Value.empty() ? std::string_view(Item.Value) : std::string_view(Value),
                     Data.Format);
}

bool TVersitParser::RemoveItem(int32_t Idx) {
    if (Idx < 0 || static_cast<size_t>(Idx) >= Data.Items.size()) return false;
    Data.Items.erase(Data.Items.begin() + Idx);
    InvalidatePropertyHash();
    return true;
}

// ---- Looking up ----

namespace {
// The items of one name by the MD5 digest of their values; remembers the
// spelling it was built for, since the outer keys ignore case and the match
// does not.
class TMD5Index : public THashObjectCollection {
public:
    std::string Name;
};
}  // namespace

namespace {

// Up to this many lines a lookup scans them; the hash pays off above it.
constexpr size_t kScanItems = 48;

bool SameAsciiText(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        char a = A[i], b = B[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// Whether a line of name Own has the bare name Name (which holds no "."),
// exactly or in any case. Only a longer name can hold a group in front.
bool HasBarePropertyNameView(const std::string& Own, const std::string& Name, bool AnyCase) {
    if (Own.size() < Name.size()) return false;
    const std::string_view Bare = Own.size() == Name.size() ? std::string_view(Own) : BarePropertyNameView(Own);
    return AnyCase ? SameAsciiText(Bare, Name) : Bare == Name;
}

}  // namespace

PVersitItem TVersitParser::FindItem(const std::string& Name, int32_t* StartFrom, const std::string& MD5Match,
                                    bool LastItem) {
    // A bare name holds no ".": no line has such a name.
    if (Name.find('.') != std::string::npos) return nullptr;
    const bool Hashed = Data.Items.size() > kScanItems;
    if (!Hashed && !StartFrom && !LastItem && MD5Match.empty()) {
        // The last line of that name in any case, as the hash answers.
        for (size_t i = Data.Items.size(); i-- > 0;)
            if (HasBarePropertyNameView(Data.Items[i].Name, Name, true)) return &Data.Items[i];
        return nullptr;
    }
    if (Hashed) {
        if (!PropertyHashed) {
            if (!PropertyHash) PropertyHash = std::make_unique<THashObjectCollection>();
            PropertyHash->Clear();
            for (auto& Item : Data.Items) PropertyHash->Add(GetBarePropertyName(Item), &Item);
            PropertyHashed = true;
        }
        // No line of that name in any case: nothing to scan for.
        if (!PropertyHash->Get(Name)) return nullptr;
    }
    if (StartFrom || LastItem) {
        size_t From = StartFrom && *StartFrom > 0 ? static_cast<size_t>(*StartFrom) : 0;
        PVersitItem Result = nullptr;
        size_t Next = 0;
        for (size_t i = From; i < Data.Items.size(); ++i) {
            if (!HasBarePropertyNameView(Data.Items[i].Name, Name, false)) continue;
            Result = &Data.Items[i];
            Next = i + 1;
            if (!LastItem) break;
        }
        if (Result && StartFrom) *StartFrom = static_cast<int32_t>(Next);
        return Result;
    }
    if (!MD5Match.empty()) {
        if (!PropertyMD5Hash) PropertyMD5Hash = std::make_unique<THashObjectCollection>();
        auto* Index = static_cast<TMD5Index*>(PropertyMD5Hash->Get(Name));
        if (!Index || Index->Name != Name) {
            auto Fresh = std::make_unique<TMD5Index>();
            Fresh->Name = Name;
            for (auto& Item : Data.Items)
                if (GetBarePropertyName(Item) == Name) {
                    // Of lines with equal values the last answers: a later
                    // one replaces an earlier one under the same digest.
                    Fresh->Add(MD5String(Item.Value, true), &Item);
                }
            Index = Fresh.release();
            PropertyMD5Hash->Add(Name, Index, /*FreeIfAlready=*/true);
        }
        return static_cast<PVersitItem>(Index->Get(MD5Match));
    }
    return static_cast<PVersitItem>(PropertyHash->Get(Name));
}

void TVersitParser::FindItems(const std::string& Name, TObjectCollection& List) {
    if (!PropertiesHashed) {
        if (!PropertiesHash) PropertiesHash = std::make_unique<THashObjectCollection>();
        PropertiesHash->ClearAndFree();
        for (auto& Item : Data.Items) {
            const std::string Bare = GetBarePropertyName(Item);
            auto* Items = static_cast<TObjectCollection*>(PropertiesHash->Get(Bare));
            if (!Items) {
                Items = new TObjectCollection;
                PropertiesHash->Add(Bare, Items);
            }
            Items->Add(&Item);
        }
        PropertiesHashed = true;
    }
    if (auto* Items = static_cast<TObjectCollection*>(PropertiesHash->Get(Name)))
        for (int32_t i = 0; i < Items->Count(); ++i) List.Add(Items->Items(i));
}

std::string TVersitParser::GetItemValue(const std::string& Name, bool Plain, PVersitItem* pItem) {
    PVersitItem Item = FindItem(Name);
    if (pItem) *pItem = Item;
    if (!Item) return {};
    return Plain ? Item->Plain : Item->Value;
}

// ---- Shared routines ----

void UnescapeVersitText(std::string& S) {
    size_t W = S.find('\\');
    if (W == std::string::npos) return;
    // One forward pass in place, so each backslash pairs with the byte
    // after it; no escape writes more bytes than it reads ("\n" is two).
    for (size_t i = W; i < S.size(); ++i) {
        if (S[i] != '\\' || i + 1 == S.size()) {
            S[W++] = S[i];
            continue;
        }
        const char c = S[++i];
        if (c == 'n' || c == 'N') {
            S[W++] = '\r';
            S[W++] = '\n';
        } else {
            S[W++] = c;
        }
    }
    S.resize(W);
}

void EscapeVersitText(std::string& S, TVersitFormat Format) {
    std::string Out;
    if (Format == vf8bit)
        AppendEscaped8bit(S, Out);
    else
        Out = EscapeSevenBit(S, HasHighByteOrLF(S));
    S = std::move(Out);
}

std::string GetEscapedVersitPart(const std::string& S, TVersitFormat Format, bool Quoted) {
    if (Format == vf8bit) return GetEscapedVersitText(S, Format);
    return EscapeSevenBit(S, Quoted || HasHighByteOrLF(S));
}

void AppendEscapedVersitPart(const std::string& S, TVersitFormat Format, bool Quoted, std::string& Out) {
    if (Format == vf8bit)
        AppendEscaped8bit(S, Out);
    else
        Out += EscapeSevenBit(S, Quoted || HasHighByteOrLF(S));
}

bool EscapesToNothing(const std::string& S, TVersitFormat Format) {
    if (S.empty()) return true;
    // In the 8-bit rules every byte but a CR writes something, and so does
    // a CR before a line feed, which is a byte that is no CR.
    if (Format == vf8bit) return S.find_first_not_of('\r') == std::string::npos;
    return GetEscapedVersitText(S, Format).empty();
}

bool NeedsQuotedPrintable(std::string_view S) { return HasHighByteOrLF(S); }

std::string GetEscapedVersitText(const std::string& S, TVersitFormat Format) {
    std::string Result = S;
    EscapeVersitText(Result, Format);
    return Result;
}

std::string QuoteVersitParamValue(const std::string& S, TVersitFormat Format) {
    std::string Result = S;
    std::erase(Result, '"');
    bool Quoted = Result.find_first_of(":;,") != std::string::npos;
    EscapeVersitText(Result, Format);
    // The reader trims what stands outside quotes: blanks at either end (a
    // control byte is written as one) are kept only inside them.
    auto Blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    if (!Result.empty() && (Blank(Result.front()) || Blank(Result.back()))) Quoted = true;
    if (Quoted && Format == vf8bit) {
        // Inside quotes "," and ";" need no escape, and other readers would
        // keep the backslash as part of the value.
        std::string Plain;
        Plain.reserve(Result.size());
        for (size_t i = 0; i < Result.size(); ++i) {
            if (Result[i] == '\\' && i + 1 < Result.size()) {
                if (Result[i + 1] != ',' && Result[i + 1] != ';') Plain += '\\';
                Plain += Result[++i];
                continue;
            }
            Plain += Result[i];
        }
        Result = std::move(Plain);
    }
    if (Quoted) Result = '"' + Result + '"';
    return Result;
}

std::string GetAttributeValue(const TVersitItem& Item, std::string_view Name) {
    for (const auto& A : Item.Attributes)
        if (A.Name == Name) return A.Value;
    return {};
}

std::string GetAttributeToken(const TVersitAttribute& Attribute) {
    return Attribute.Value.empty() ? Attribute.Name : Attribute.Value;
}

std::string_view BarePropertyNameView(std::string_view Name) {
    const size_t Dot = Name.find('.');
    if (Dot == std::string_view::npos) return Name;
    const size_t Second = Name.find('.', Dot + 1);
    return TrimView(Name.substr(Dot + 1, Second == std::string_view::npos ? std::string_view::npos : Second - Dot - 1));
}

std::string GetBarePropertyName(std::string_view Name) { return std::string(BarePropertyNameView(Name)); }

std::string GetBarePropertyName(const TVersitItem& Item) { return GetBarePropertyName(Item.Name); }

bool IsCardBinaryProperty(std::string_view Bare) {
    return SameText(Bare, "PHOTO") || SameText(Bare, "LOGO") || SameText(Bare, "KEY");
}

int32_t LookupVersitName(const char* const* Table, int32_t High, std::string_view Text, bool& Found) {
    // SameText folds ASCII letters only, so an entry whose first byte folds
    // otherwise cannot match: most entries are passed over on that byte,
    // without measuring them. An empty Text is met by the ending NUL.
    auto Upper = [](unsigned char C) { return C >= 'a' && C <= 'z' ? static_cast<unsigned char>(C - 32) : C; };
    const unsigned char First = Text.empty() ? 0 : Upper(static_cast<unsigned char>(Text[0]));
    for (int32_t i = 0; i <= High; ++i) {
        if (Upper(static_cast<unsigned char>(Table[i][0])) != First) continue;
        if (SameText(Table[i], Text)) {
            Found = true;
            return i;
        }
    }
    Found = false;
    return 0;
}

std::vector<std::string_view> SplitVersitValue(std::string_view Raw, char Separator) {
    std::vector<std::string_view> Parts;
    // At most one part more than separators: one allocation, not one per
    // doubling (an address has seven parts).
    Parts.reserve(static_cast<size_t>(std::count(Raw.begin(), Raw.end(), Separator)) + 1);
    size_t From = 0, i = 0;
    while (i < Raw.size()) {
        if (Raw[i] == '\\') {
            size_t j = i;
            while (j < Raw.size() && Raw[j] == '\\') ++j;
            // An odd run of backslashes escapes the separator after it.
            i = (j < Raw.size() && Raw[j] == Separator && (j - i) % 2 == 1) ? j + 1 : j;
            continue;
        }
        if (Raw[i] == Separator) {
            Parts.push_back(Raw.substr(From, i - From));
            From = i + 1;
        }
        ++i;
    }
    Parts.push_back(Raw.substr(From));
    return Parts;
}

std::string GetStructuredComponent(std::string_view Raw, int32_t N, const TVersitItem& Item) {
    if (N < 0) return {};
    const std::vector<std::string_view> Parts = SplitVersitValue(Raw, ';');
    if (static_cast<size_t>(N) >= Parts.size()) return {};
    return DecodeStructuredPart(Parts[N], Item);
}

std::string DecodeStructuredPart(std::string_view Part, const TVersitItem& Item) {
    if (Part.empty()) return {};
    std::string Result(Part);
    DecodeByEncoding(Result, Item.Encoding);
    for (const auto& A : Item.Attributes)
        if (A.Name == "CHARSET") return IconvConvert(A.Value, "utf-8", Result);
    return Result;
}

PVersitItem AddVersitCategories(const std::string& Text, TVersitParser& Parser) {
    if (Text.empty()) return nullptr;
    TStringArray Parts;
    SplitToArray(Text, ',', Parts, /*TrimAndSkipEmpty=*/true);
    // The ENCODING parameter covers the whole line, so in the 7-bit format
    // either every part is quoted-printable or none is.
    const bool Quoted = NeedsQuotedPrintable(Text);
    std::string Joined;
    for (auto& Part : Parts) {
        if (!Joined.empty()) Joined += ',';
        Joined += GetEscapedVersitPart(Part, Parser.Data.Format, Quoted);
    }
    PVersitItem Item = Parser.AddItem("CATEGORIES", Joined, vePlain);
    if (Item) Parser.CheckFormatAttributes(*Item, Text);
    return Item;
}

void AddVersitAttachment(TVersitParser& Parser, const TvAttachment& Attachment) {
    PVersitItem Item =
        Parser.AddItem("ATTACH", Attachment.Value, Attachment.ValueType == vtBinary ? veBase64 : veNone);
    if (!Item) return;
    if (!Attachment.Name.empty()) Parser.AddAttribute(*Item, "X-ORACLE-FILENAME", Attachment.Name);
    if (!Attachment.Type_.empty()) Parser.AddAttribute(*Item, "FMTTYPE", Attachment.Type_);
}

void ParseVersitAttachment(const TVersitItem& Item, TvAttachment& Attachment) {
    Attachment.ValueType = Item.Encoding == veBase64 ? vtBinary : vtURL;
    Attachment.Type_ = GetAttributeValue(Item, "FMTTYPE");
    Attachment.Name = GetAttributeValue(Item, "X-ORACLE-FILENAME");
    Attachment.Value = Item.Value;
}

std::string StripMailto(std::string_view Text) {
    std::string Result = LowerCase(Text);
    if (Result.starts_with("mailto:")) Result.erase(0, 7);
    return Result;
}

TVersitAttribute* AddVersitAttributeToList(TVersitAttributeList& List, const std::string& Name,
                                           const std::string& Value, const std::string& PropName,
                                           const std::string& PropMD5, TVersitEncoding Encoding) {
    List.emplace_back();
    TVersitAttribute& A = List.back();
    A.Name = Name;
    A.Value = Value;
    A.PropName = PropName;
    A.PropMD5 = PropMD5;
    A.Encoding = Encoding;
    return &A;
}

}  // namespace corvane
