/*
 * Holds the conversions that the versit converters share: sensitivity, categories, dates,
 * attachments, bodies, the final XML text and time zones. Body text may pass through Base64, RTF
 * decompression and RTF-to-text in turn. Trees are brought to valid UTF-8 just before they are
 * serialised, and SIF text is then unescaped in its finished form. Time zones travel as a Base64
 * blob of fixed layout, and the machine's own zone takes the same road, so one reader interprets
 * both. Nothing is kept between calls; results go back by value or into the caller's objects.
 */
#include "versit/VersitConvertUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/Base64.h"
#include "lib/MailDates.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/TextFormats.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"

namespace corvane {

// Anything but 2 and 3 counts as public, including 1 and text that is no such number.
TVersitClass EASSensitivityToClass(std::string_view Text) {
    switch (StrToNum(Text)) {
        case 2: return vcPrivate;
        case 3: return vcConfidential;
        default: return vcPublic;
    }
}

// The ranks are the numbers EASSensitivityText writes, so they must stay in step with the cases of
// EASSensitivityToClass.
int32_t VersitClassRank(TVersitClass Class_) {
    switch (Class_) {
        case vcPrivate: return 2;
        case vcConfidential: return 3;
        default: return 0;
    }
}

// The class changes only when the text crosses the line between public and restricted. A client
// that knows just 0 and 2 sends "2" for a confidential item: N is 2 and Rank 3, so the item stays
// confidential instead of dropping to private.
void UpdateEASSensitivity(std::string_view Text, TVersitClass& Class_) {
    const int32_t N = StrToNum(Text);
    const int32_t Rank = VersitClassRank(Class_);
    if ((N < 2 && Rank > 1) || (N >= 2 && Rank < 2)) Class_ = EASSensitivityToClass(Text);
}

std::string EASSensitivityText(TVersitClass Class_, bool TwoValue) {
    const int32_t Rank = VersitClassRank(Class_);
    if (TwoValue) return Rank < 2 ? "0" : "2";
    return std::to_string(Rank);
}

// Nodes without a tag name and the XML declaration are passed over. The pointer refers into Doc
// and is valid only as long as that tree is.
const TXMLObject* FirstElement(const TXMLObject& Doc) {
    for (const auto& C : Doc.Children)
        if (!C->XMLTagName.empty() && C->XMLType != xtXMLDeclaration) return C.get();
    return nullptr;
}

// ActiveSync lists one child per category, joined here with commas; SIF already holds the joined
// text. The loop leaves one comma too many, which the pop_back removes.
std::string ReadXMLCategories(const TXMLObject& Node, std::string_view Name, bool IsEAS) {
    const TXMLObject* Element = Node.Child(Name);
    if (!Element) return {};
    if (!IsEAS) return Element->Value();
    std::string Result;
    for (const auto& Item : Element->Children) {
        Result += Item->Value();
        Result += ',';
    }
    if (!Result.empty()) Result.pop_back();
    return Result;
}

// An ActiveSync item gets the element even when there are no categories. Blank entries are
// dropped: "Work, ,Home" gives two Category children.
void WriteXMLCategories(TXMLObject& Parent, std::string_view Name, std::string_view Categories,
                        bool IsEAS) {
    if (!IsEAS) {
        Parent.AddChild(Name, Categories);
        return;
    }
    TXMLObject* Element = Parent.AddChild(Name);
    TStringArray Items;
    SplitToArray(Categories, ',', Items, /*TrimAndSkipEmpty=*/true);
    for (const auto& Item : Items) Element->AddChild("Category", Item);
}

TDateTime ReadEASContactDate(std::string_view Text, bool IsEAS) {
    if (Text.empty()) return 0;
    if (!IsEAS) return ParseVersitDateTime(Text, 0);
    // Clients send a date as midnight of their own zone, which lies within
    // half a day of that day's UTC midnight: the day nearest to the UTC
    // moment is the date meant, whatever this machine's zone.
    TDateTime Value = std::fabs(ParseVersitDateTime(Text, 1));
    if (Value == 0) return 0;
    // For text ending in Z the parsed value is turned back to UTC before rounding. Midnight of 10
    // May in a zone two hours ahead arrives as 9 May 22:00Z; adding half a day gives 10 May 10:00,
    // and floor leaves 10 May.
    if (Text.back() == 'Z' || Text.back() == 'z') LocalToUTCTime(Value);
    return std::floor(Value + 0.5);
}

// The Z is written without any conversion, so callers must pass a value already in UTC.
// Milliseconds are written as zero.
std::string FormatEASDateTime(TDateTime Value) {
    uint16_t Year, Month, Day, Hour, Minute, Second, MSec;
    DecodeDate(Value, Year, Month, Day);
    DecodeTime(Value, Hour, Minute, Second, MSec);
    char Buffer[48];
    std::snprintf(Buffer, sizeof(Buffer), "%04u-%02u-%02uT%02u:%02u:%02u.000Z", Year, Month, Day, Hour, Minute,
                  Second);
    return Buffer;
}

std::string WriteEASContactDate(bool IsEAS, TDateTime Value) {
    if (!IsEAS) return FormatVersitDateTime(0, tfUTC, nullptr, Value);
    if (Value == 0) return {};
    LocalToUTCTime(Value);
    return FormatEASDateTime(Value);
}

// Outside ActiveSync the sign picks the form: a negative value is written with form 0 from its
// absolute value, others with form 1. ActiveSync ignores the sign. TimeFormat and Zone matter only
// outside ActiveSync, ToUTC only together with EASForm, and there a zero date gives empty text.
std::string WriteEASCalendarDate(bool IsEAS, TvTimeFormat TimeFormat, const TvTimeZone* Zone, bool ToUTC,
                                 bool EASForm, TDateTime Value) {
    if (!IsEAS) {
        if (Value < 0) return FormatVersitDateTime(0, TimeFormat, Zone, -Value);
        return FormatVersitDateTime(1, TimeFormat, Zone, Value);
    }
    Value = std::fabs(Value);
    if (!EASForm) return FormatVersitDateTime(1, tfUTC, nullptr, Value);
    if (Value == 0) return {};
    if (ToUTC) LocalToUTCTime(Value);
    return FormatEASDateTime(Value);
}

// The first path returns the parser's value with its sign and uses Zone. The absolute path drops
// the sign, parses without the zone, and shifts to UTC unless KeepLocal is set; zero means no date
// and is not shifted.
TDateTime ReadEASCalendarDate(std::string_view Text, bool IsEAS, TvTimeFormat* TimeFormat, bool KeepLocal,
                              bool EASAbsolute, const TvTimeZone* Zone) {
    if (!(IsEAS && EASAbsolute)) return ParseVersitDateTime(Text, 1, TimeFormat, Zone);
    TDateTime Value = std::fabs(ParseVersitDateTime(Text, 1, TimeFormat, nullptr));
    if (Value != 0 && !KeepLocal) LocalToUTCTime(Value);
    return Value;
}

// Items are appended, so what Out already holds stays. Children with another tag are skipped.
void ReadXMLAttachments(const TXMLObject& List, TvAttachments& Out) {
    for (const auto& A : List.Children) {
        if (A->XMLTagName != "Attachment") continue;
        TvAttachment Att;
        Att.Name = A->ChildValue("Name");
        // "1" marks inline data, as the writer writes it; anything else is a
        // reference and is kept as written.
        if (A->ChildValue("Type") == "1") {
            Att.ValueType = vtBinary;
            Att.Value = Base64Decode(A->ChildValue("Value"));
        } else {
            Att.ValueType = vtURL;
            Att.Value = A->ChildValue("Value");
        }
        Out.push_back(std::move(Att));
    }
}

void WriteXMLAttachments(TXMLObject& Parent, const TvAttachments& Attachments) {
    TXMLObject* List = Parent.AddChild("Attachments");
    for (const auto& A : Attachments) {
        TXMLObject* Item = List->AddChild("Attachment");
        if (A.ValueType == vtBinary) {
            Item->AddChild("Type", "1");
            Item->AddChild("Value", Base64Encode(A.Value));
        } else {
            Item->AddChild("Type", "0");
            Item->AddChild("Value", A.Value);
        }
        Item->AddChild("Name", A.Name);
    }
}

// A Type child marks the container form: type 3 holds compressed RTF in Data, and for other types
// Data is taken as it stands. Without Type the node is the item itself, and CompressedRTF is used
// only when Body is missing or empty.
std::string ReadEASBody(const TXMLObject& Node) {
    if (const TXMLObject* Type = Node.Child("Type")) {
        if (Type->Value() != "3") return Node.ChildValue("Data");
        return DecodeCompressedRTF(Node.ChildValue("Data"));
    }
    std::string Body = Node.ChildValue("Body");
    if (Body.empty()) Body = DecodeCompressedRTF(Node.ChildValue("CompressedRTF"));
    return Body;
}

std::string DecodeCompressedRTF(std::string_view Text) {
    if (Text.empty()) return {};
    return RTFToText(DecompressRTF(Base64Decode(Text)));
}

namespace {

// The text every LZFu stream starts from: references into the first 207
// positions of the window copy from it.
constexpr std::string_view RTFDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}"
    "{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier"
    "{\\colortbl\\red0\\green0\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// The length is part of the format: output starts at position 207, and references count from the
// start of this text, so one character more or less would shift them all.
static_assert(RTFDictionary.size() == 207);

constexpr uint32_t TypeMELA = 0x414C454D;
constexpr uint32_t TypeLZFu = 0x75465A4C;
// References have 12 bits of offset, hence 4096 positions. The masking in DecompressLZFu needs a
// power of two.
constexpr size_t WindowSize = 4096;

// The casts through uint8_t keep bytes from 0x80 up from being sign-extended into the higher bits.
// The caller must make sure that four bytes exist at Pos.
uint32_t ReadLE32(std::string_view Data, size_t Pos) {
    return static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos])) |
           static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos + 3])) << 24;
}

// Buffer holds the dictionary followed by the whole output and never wraps; the 4096-byte window
// exists only in the index arithmetic. Input that ends early gives the text decoded so far.
std::string DecompressLZFu(std::string_view Input, uint64_t RawSize) {
    const size_t DictSize = RTFDictionary.size();
    const uint64_t Limit = DictSize + RawSize;
    // A reference of two bytes yields at most 17: the input bounds the output
    // whatever the header claims.
    const uint64_t Possible = DictSize + static_cast<uint64_t>(Input.size()) * 9;
    // Both bounds include the dictionary, so the copy below fits even for a raw size of 0. With
    // 100 input bytes and a claimed size of 4 GB, Cap is 207 + 900 = 1107.
    const size_t Cap = static_cast<size_t>(Limit < Possible ? Limit : Possible);
    std::string Buffer(Cap, '\0');
    char* Out = Buffer.data();
    RTFDictionary.copy(Out, DictSize);
    size_t Pos = DictSize;
    const uint8_t* In = reinterpret_cast<const uint8_t*>(Input.data());
    const uint8_t* const End = In + Input.size();
    while (Pos < Cap && In < End) {
        // One control byte governs the next eight items, lowest bit first: a clear bit means one
        // literal byte, a set bit a reference of two bytes.
        const uint32_t Control = *In++;
        for (int Bit = 0; Bit < 8 && Pos < Cap; ++Bit) {
            if ((Control & (1u << Bit)) == 0) {
                if (In >= End) goto Done;
                Out[Pos++] = static_cast<char>(*In++);
                continue;
            }
            if (End - In < 2) goto Done;
            // Twelve bits of offset, then four bits of length stored less 2, so lengths run from 2
            // to 17. Bytes 00 13 give offset 1 and length 5, which copies "\rtf1" from the
            // dictionary.
            const size_t Offset = (static_cast<size_t>(In[0]) << 4) | (In[1] >> 4);
            size_t Length = (In[1] & 0x0F) + 2;
            In += 2;
            // The offset is placed in the block that holds Pos, and moved one block back if that
            // is not yet written. At Pos 5000, offset 100 means 4196, while offset 3000 gives 7096
            // and so becomes 3000.
            size_t From = (Pos & ~(WindowSize - 1)) + Offset;
            if (From >= Pos) {
                // The window position lies in the block before; before the
                // first block there is nothing (the end-of-stream marker).
                if (From < WindowSize) goto Done;
                From -= WindowSize;
            }
            // The last reference may reach past the end; trimming it keeps the copy inside Buffer.
            if (Length > Cap - Pos) Length = Cap - Pos;
            // memcpy needs ranges that do not overlap, so the distance must be at least the
            // length. A distance of 1 with length 5 repeats the last character five times.
            if (Pos - From >= Length) {
                std::memcpy(Out + Pos, Out + From, Length);
            } else {
                // Byte by byte: the copy reads what it has just written.
                for (size_t I = 0; I < Length; ++I) Out[Pos + I] = Out[From + I];
            }
            Pos += Length;
        }
    }
Done:
    return std::string(Out + DictSize, Pos - DictSize);
}

}  // namespace

std::string DecompressRTF(std::string_view Data) {
    if (Data.size() < 16) return {};
    const uint32_t CompSize = ReadLE32(Data, 0);
    const uint32_t RawSize = ReadLE32(Data, 4);
    const uint32_t Type = ReadLE32(Data, 8);
    // The size field does not count its own four bytes: data of 120 bytes must say 116. The sum is
    // made in 64 bits so that a huge value cannot wrap round to a match.
    if (static_cast<uint64_t>(CompSize) + 4 != Data.size()) return {};
    const std::string_view Body = Data.substr(16);
    // Uncompressed text follows the header directly; substr stops at the end of the data if
    // RawSize claims more.
    if (Type == TypeMELA) return std::string(Body.substr(0, RawSize));
    if (Type == TypeLZFu) return DecompressLZFu(Body, RawSize);
    return {};
}

// Walks the markup once and replaces the four entities in element text only. Tags are copied
// unchanged, since a bare quote there could end an attribute value. "&amp;quot;" stays whole,
// because no entity in the table begins at its "&".
std::string SIFCleanup(std::string_view Text) {
    struct TEntity {
        std::string_view Name;
        char Char;
    };
    static constexpr TEntity Entities[] = {{"&apos;", '\''}, {"&quot;", '"'}, {"&#13;", '\r'}, {"&#10;", '\n'}};
    std::string Result;
    Result.reserve(Text.size());
    bool InTag = false;
    char Quote = 0;
    for (size_t I = 0; I < Text.size(); ++I) {
        const char C = Text[I];
        if (InTag) {
            // A ">" inside a quoted attribute value does not end the tag, so the open quote is
            // tracked.
            if (Quote) {
                if (C == Quote) Quote = 0;
            } else if (C == '"' || C == '\'') {
                Quote = C;
            } else if (C == '>') {
                InTag = false;
            }
            Result.push_back(C);
            continue;
        }
        if (C == '<') {
            constexpr std::string_view CDataStart = "<![CDATA[";
            if (Text.substr(I, CDataStart.size()) == CDataStart) {
                // Character data is written raw and stays so.
                size_t End = Text.find("]]>", I + CDataStart.size());
                End = End == std::string_view::npos ? Text.size() : End + 3;
                Result.append(Text.substr(I, End - I));
                // The loop's own increment then moves to the first character after the section.
                I = End - 1;
                continue;
            }
            InTag = true;
            Result.push_back(C);
            continue;
        }
        if (C == '&') {
            bool Replaced = false;
            for (const TEntity& E : Entities) {
                if (Text.substr(I, E.Name.size()) == E.Name) {
                    Result.push_back(E.Char);
                    I += E.Name.size() - 1;
                    Replaced = true;
                    break;
                }
            }
            if (Replaced) continue;
        }
        Result.push_back(C);
    }
    return Result;
}

namespace {

// U+FFFE and U+FFFF are UTF-8 but no XML character: a strict reader refuses
// the whole document. They become U+FFFD.
void ReplaceNonCharacters(std::string& S) {
    // All these characters have three bytes in UTF-8, so changing the last byte is enough and the
    // length stays the same.
    for (size_t P = S.find("\xEF\xBF"); P != std::string::npos; P = S.find("\xEF\xBF", P + 1))
        if (P + 2 < S.size() && (S[P + 2] == '\xBE' || S[P + 2] == '\xBF')) S[P + 2] = '\xBD';
}

// Only invalid values are converted; running AnsiToUtf8 on text that is already UTF-8 would encode
// it twice. The replacement comes second so that it sees the final bytes.
void MakeUTF8(TXMLObject& Node) {
    if (!IsValidUtf8(Node.XMLValue)) Node.XMLValue = AnsiToUtf8(Node.XMLValue);
    ReplaceNonCharacters(Node.XMLValue);
    for (auto& A : Node.Attributes) {
        if (!IsValidUtf8(A.Value)) A.Value = AnsiToUtf8(A.Value);
        ReplaceNonCharacters(A.Value);
    }
    for (auto& Child : Node.Children) MakeUTF8(*Child);
}

}  // namespace

// The repair is made in Doc itself, so the caller's tree is changed too.
std::string UTF8DocumentXML(TXMLObject& Doc) {
    MakeUTF8(Doc);
    return Doc.XML(true);
}

// ---- The ActiveSync time-zone blob ----

namespace {

// The layout is bias, standard name, date and bias, then daylight name, date and bias: 4 + 64 + 16
// + 4 + 64 + 16 + 4 = 172 bytes. The offsets 0, 4, 68, 84, 88, 152 and 168 used below follow from
// it.
constexpr size_t kBlobSize = 172;
constexpr size_t kNameUnits = 32;

// With wYear 0 the date is a yearly rule: wDay is then the week within wMonth and wDayOfWeek the
// weekday, 0 being Sunday. Otherwise it is a plain calendar date.
struct TBlobDate {
    uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0, wHour = 0, wMinute = 0, wSecond = 0,
             wMilliseconds = 0;
};

struct TBlob {
    int32_t Bias = 0;
    std::u16string StandardName;
    TBlobDate StandardDate;
    int32_t StandardBias = 0;
    std::u16string DaylightName;
    TBlobDate DaylightDate;
    int32_t DaylightBias = 0;
};

uint16_t Get16(const std::string& B, size_t At) {
    return static_cast<uint16_t>(static_cast<unsigned char>(B[At]) | static_cast<unsigned char>(B[At + 1]) << 8);
}

// Put together unsigned and converted at the end, because zones ahead of UTC have a negative bias.
int32_t Get32(const std::string& B, size_t At) {
    return static_cast<int32_t>(static_cast<uint32_t>(Get16(B, At)) | static_cast<uint32_t>(Get16(B, At + 2)) << 16);
}

void Put16(std::string& B, size_t At, uint16_t V) {
    B[At] = static_cast<char>(V & 0xFF);
    B[At + 1] = static_cast<char>(V >> 8);
}

void Put32(std::string& B, size_t At, int32_t V) {
    Put16(B, At, static_cast<uint16_t>(static_cast<uint32_t>(V) & 0xFFFF));
    Put16(B, At + 2, static_cast<uint16_t>(static_cast<uint32_t>(V) >> 16));
}

// The order of the table is the order of the fields in the blob, with the weekday before the day;
// PutDate must list them alike.
TBlobDate GetDate(const std::string& B, size_t At) {
    TBlobDate D;
    uint16_t* Fields[] = {&D.wYear, &D.wMonth, &D.wDayOfWeek, &D.wDay, &D.wHour, &D.wMinute, &D.wSecond,
                          &D.wMilliseconds};
    for (size_t i = 0; i < 8; ++i) *Fields[i] = Get16(B, At + 2 * i);
    return D;
}

void PutDate(std::string& B, size_t At, const TBlobDate& D) {
    const uint16_t Fields[] = {D.wYear, D.wMonth, D.wDayOfWeek, D.wDay, D.wHour, D.wMinute, D.wSecond,
                               D.wMilliseconds};
    for (size_t i = 0; i < 8; ++i) Put16(B, At + 2 * i, Fields[i]);
}

// A name that fills all 32 units has no terminating zero, so the count ends the loop as well.
std::u16string GetName(const std::string& B, size_t At) {
    std::u16string Name;
    for (size_t i = 0; i < kNameUnits; ++i) {
        const char16_t U = static_cast<char16_t>(Get16(B, At + 2 * i));
        if (U == 0) break;
        Name += U;
    }
    return Name;
}

// No terminator is written: B must be zero-filled beforehand, and the rest of the field then ends
// the name.
void PutName(std::string& B, size_t At, const std::string& Utf8) {
    std::u16string Name = Utf8ToWideStrict(Utf8);
    if (Name.size() > kNameUnits) {
        Name.resize(kNameUnits);
        // Not half a surrogate pair.
        if (Name.back() >= 0xD800 && Name.back() <= 0xDBFF) Name.pop_back();
    }
    for (size_t i = 0; i < Name.size(); ++i) Put16(B, At + 2 * i, Name[i]);
}

std::string BlobBytes(const TBlob& T) {
    std::string B(kBlobSize, '\0');
    Put32(B, 0, T.Bias);
    PutName(B, 4, WideToUtf8(T.StandardName));
    PutDate(B, 68, T.StandardDate);
    Put32(B, 84, T.StandardBias);
    PutName(B, 88, WideToUtf8(T.DaylightName));
    PutDate(B, 152, T.DaylightDate);
    Put32(B, 168, T.DaylightBias);
    return B;
}

// The time of a transition; a time past the day (24:00) or one that is no
// time adds nothing beyond its day.
TDateTime TransitionTime(const TBlobDate& D) {
    // Hour 24 passes and yields a whole day, the midnight that ends the date.
    if (D.wHour > 24 || D.wMinute > 59 || D.wSecond > 59) return 0;
    return D.wHour / 24.0 + D.wMinute / 1440.0 + D.wSecond / 86400.0;
}

// A yearly rule is anchored in 1970. Month 3, weekday 0, week 2 gives Sunday 8 March 1970 as
// DTStart, with a recurrence of Day mask 1 and Week 2. A date that cannot be formed leaves DTStart
// 0, without a time.
void ReadTransition(const TBlobDate& D, TvTimeZoneData& Data) {
    TDateTime Date = 0;
    if (D.wYear != 0) {
        if (!TryEncodeDate(D.wYear, D.wMonth, D.wDay, Date)) Date = 0;
    } else {
        const int32_t Month = D.wMonth == 0 ? 1 : D.wMonth;
        const int32_t Day = NthWeekdayOfMonthDay(1970, Month, D.wDayOfWeek, D.wDay);
        if (Day < 1 || !TryEncodeDate(1970, static_cast<uint16_t>(Month), static_cast<uint16_t>(Day), Date)) Date = 0;
        if (D.wMonth != 0) {
            Data.Recurrence.Type_ = rtYearDaily;
            Data.Recurrence.YearRepeat = 1;
            Data.Recurrence.Month = D.wMonth;
            Data.Recurrence.Day = D.wDayOfWeek <= 6 ? 1 << D.wDayOfWeek : 0;
            Data.Recurrence.Week = D.wDay;
        }
    }
    Data.DTStart = Date == 0 ? 0 : Date + TransitionTime(D);
}

// The range is checked before the cast, since converting a double that does not fit into int32_t
// is undefined.
int32_t RoundMinutes(double Days) {
    const double M = std::round(Days * 1440);
    return M > 2147483647.0 ? 2147483647 : M < -2147483648.0 ? -2147483647 - 1 : static_cast<int32_t>(M);
}

// The fallbacks replace a month or week that is 0 in a recurring rule; the absolute form does not
// use them.
TBlobDate WriteTransition(const TvTimeZoneData& Data, int32_t FallbackMonth, int32_t FallbackWeek) {
    TBlobDate D;
    const TDateTime Start = std::fabs(Data.DTStart);
    uint16_t Y = 0, M = 0, Day = 0, H = 0, N = 0, S = 0, MS = 0;
    DecodeTime(Start, H, N, S, MS);
    D.wHour = H;
    D.wMinute = N;
    const TvRecurrence& R = Data.Recurrence;
    if (R.Type_ != rtNone) {
        D.wMonth = static_cast<uint16_t>(R.Month != 0 ? R.Month : FallbackMonth);
        D.wDay = static_cast<uint16_t>(R.Week != 0 ? R.Week : FallbackWeek);
        D.wDayOfWeek = static_cast<uint16_t>(WeekdayMaskToIndex(R.Day));
    } else {
        // The absolute form: with wYear 0 the month and day would read as
        // the wDay-th weekday of the month.
        DecodeDate(Start, Y, M, Day);
        D.wYear = Y;
        D.wMonth = M;
        D.wDay = Day;
    }
    return D;
}

}  // namespace

void EASTimeZoneToVersit(std::string_view Text, TvTimeZone& Zone) {
    if (Text.empty()) {
        // This comes back here with the text of a full blob, which is never empty, so the
        // recursion ends after one step.
        GetLocalVersitTimeZone(Zone);
        return;
    }
    std::string B = Base64Decode(Text);
    // Short data is padded with zeros and long data cut, so that every fixed offset can be read.
    // Missing parts then read as 0 or as empty names.
    B.resize(kBlobSize, '\0');
    Zone = TvTimeZone();
    Zone.TZID = "TZID";
    // The bias is in minutes and positive west of UTC, the opposite of a versit offset in days:
    // -60 becomes +60/1440. The 64-bit type keeps the sums with the second bias from overflowing.
    const int64_t Bias = Get32(B, 0);
    const double StandardOffset = -static_cast<double>(Bias + Get32(B, 84)) / 1440;
    Zone.Standard.Active = true;
    Zone.Standard.TZName = WideToUtf8(GetName(B, 4));
    Zone.Standard.TZOffsetTo = Zone.Standard.TZOffsetFrom = StandardOffset;
    ReadTransition(GetDate(B, 68), Zone.Standard);
    const TBlobDate DaylightDate = GetDate(B, 152);
    // Month 0 means no daylight time; the standard part then keeps equal From and To offsets.
    if (DaylightDate.wMonth == 0) return;
    const double DaylightOffset = -static_cast<double>(Bias + Get32(B, 168)) / 1440;
    Zone.Daylight.Active = true;
    Zone.Daylight.TZName = WideToUtf8(GetName(B, 88));
    Zone.Daylight.TZOffsetTo = DaylightOffset;
    Zone.Daylight.TZOffsetFrom = StandardOffset;
    // Standard time begins by leaving daylight time, so its From offset is the daylight one. With
    // Bias -60 and a daylight bias of -60, Standard goes from +120 to +60 minutes and Daylight
    // from +60 to +120.
    Zone.Standard.TZOffsetFrom = DaylightOffset;
    ReadTransition(DaylightDate, Zone.Daylight);
}

// The whole standard offset goes into the first bias, and the standard bias at 84 stays 0. Without
// daylight time both dates stay zero, which EASTimeZoneToVersit reads as a zone without changes.
void VersitTimeZoneToEAS(const TvTimeZone& Zone, std::string& Text) {
    std::string B(kBlobSize, '\0');
    PutName(B, 4, Zone.Standard.TZName);
    Put32(B, 0, RoundMinutes(-Zone.Standard.TZOffsetTo));
    if (Zone.Daylight.Active) {
        const TvRecurrence& SR = Zone.Standard.Recurrence;
        PutDate(B, 68, WriteTransition(Zone.Standard, 0, 0));
        PutName(B, 88, Zone.Daylight.TZName);
        Put32(B, 168, RoundMinutes(-(Zone.Daylight.TZOffsetTo - Zone.Standard.TZOffsetTo)));
        // If the daylight rule has no month, it is set six months from the standard one: October
        // gives (10 + 5) % 12 + 1 = 4, April.
        PutDate(B, 152, WriteTransition(Zone.Daylight, (SR.Month + 5) % 12 + 1, SR.Week));
    }
    Text = Base64Encode(B);
}

// The platform's data is packed into a blob and read back by EASTimeZoneToVersit, so signs,
// offsets and rules are worked out in one place.
void GetLocalVersitTimeZone(TvTimeZone& Zone) {
    TTimeZoneInformation TZI;
    GetTimeZoneInformation(TZI);
    auto Date = [](const TSystemTime& S) {
        TBlobDate D;
        D.wYear = S.wYear;
        D.wMonth = S.wMonth;
        D.wDayOfWeek = S.wDayOfWeek;
        D.wDay = S.wDay;
        // The platform lets a change fall before midnight or after the day;
        // the blob has no such hour.
        D.wHour = static_cast<uint16_t>(std::clamp<int16_t>(S.wHour, 0, 24));
        D.wMinute = S.wMinute;
        D.wSecond = S.wSecond;
        D.wMilliseconds = S.wMilliseconds;
        return D;
    };
    TBlob T;
    T.Bias = TZI.Bias;
    T.StandardName = Utf8ToWideStrict(TZI.StandardName);
    T.StandardDate = Date(TZI.StandardDate);
    T.StandardBias = TZI.StandardBias;
    T.DaylightName = Utf8ToWideStrict(TZI.DaylightName);
    T.DaylightDate = Date(TZI.DaylightDate);
    T.DaylightBias = TZI.DaylightBias;
    EASTimeZoneToVersit(Base64Encode(BlobBytes(T)), Zone);
}

}  // namespace corvane
