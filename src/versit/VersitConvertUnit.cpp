#include "versit/VersitConvertUnit.h"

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

namespace corvane {

TVersitClass EASSensitivityToClass(std::string_view Text) {
    switch (StrToNum(Text)) {
        case 2: return vcPrivate;
        case 3: return vcConfidential;
        default: return vcPublic;
    }
}

int32_t VersitClassRank(TVersitClass Class_) {
    switch (Class_) {
        case vcPrivate: return 2;
        case vcConfidential: return 3;
        default: return 0;
    }
}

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

const TXMLObject* FirstElement(const TXMLObject& Doc) {
    for (const auto& C : Doc.Children)
        if (!C->XMLTagName.empty() && C->XMLType != xtXMLDeclaration) return C.get();
    return nullptr;
}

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
    if (Text.back() == 'Z' || Text.back() == 'z') LocalToUTCTime(Value);
    return std::floor(Value + 0.5);
}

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

TDateTime ReadEASCalendarDate(std::string_view Text, bool IsEAS, TvTimeFormat* TimeFormat, bool KeepLocal,
                              bool EASAbsolute, const TvTimeZone* Zone) {
    if (!(IsEAS && EASAbsolute)) return ParseVersitDateTime(Text, 1, TimeFormat, Zone);
    TDateTime Value = std::fabs(ParseVersitDateTime(Text, 1, TimeFormat, nullptr));
    if (Value != 0 && !KeepLocal) LocalToUTCTime(Value);
    return Value;
}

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
static_assert(RTFDictionary.size() == 207);

constexpr uint32_t TypeMELA = 0x414C454D;
constexpr uint32_t TypeLZFu = 0x75465A4C;
constexpr size_t WindowSize = 4096;

uint32_t ReadLE32(std::string_view Data, size_t Pos) {
    return static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos])) |
           static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(Data[Pos + 3])) << 24;
}

std::string DecompressLZFu(std::string_view Input, uint64_t RawSize) {
    const size_t DictSize = RTFDictionary.size();
    const uint64_t Limit = DictSize + RawSize;
    // A reference of two bytes yields at most 17: the input bounds the output
    // whatever the header claims.
    const uint64_t Possible = DictSize + static_cast<uint64_t>(Input.size()) * 9;
    const size_t Cap = static_cast<size_t>(Limit < Possible ? Limit : Possible);
    std::string Buffer(Cap, '\0');
    char* Out = Buffer.data();
    RTFDictionary.copy(Out, DictSize);
    size_t Pos = DictSize;
    const uint8_t* In = reinterpret_cast<const uint8_t*>(Input.data());
    const uint8_t* const End = In + Input.size();
    while (Pos < Cap && In < End) {
        const uint32_t Control = *In++;
        for (int Bit = 0; Bit < 8 && Pos < Cap; ++Bit) {
            if ((Control & (1u << Bit)) == 0) {
                if (In >= End) goto Done;
                Out[Pos++] = static_cast<char>(*In++);
                continue;
            }
            if (End - In < 2) goto Done;
            const size_t Offset = (static_cast<size_t>(In[0]) << 4) | (In[1] >> 4);
            size_t Length = (In[1] & 0x0F) + 2;
            In += 2;
            size_t From = (Pos & ~(WindowSize - 1)) + Offset;
            if (From >= Pos) {
                // The window position lies in the block before; before the
                // first block there is nothing (the end-of-stream marker).
                if (From < WindowSize) goto Done;
                From -= WindowSize;
            }
            if (Length > Cap - Pos) Length = Cap - Pos;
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
    if (static_cast<uint64_t>(CompSize) + 4 != Data.size()) return {};
    const std::string_view Body = Data.substr(16);
    if (Type == TypeMELA) return std::string(Body.substr(0, RawSize));
    if (Type == TypeLZFu) return DecompressLZFu(Body, RawSize);
    return {};
}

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

void MakeUTF8(TXMLObject& Node) {
    if (!IsValidUtf8(Node.XMLValue)) Node.XMLValue = AnsiToUtf8(Node.XMLValue);
    for (auto& A : Node.Attributes)
        if (!IsValidUtf8(A.Value)) A.Value = AnsiToUtf8(A.Value);
    for (auto& Child : Node.Children) MakeUTF8(*Child);
}

}  // namespace

std::string UTF8DocumentXML(TXMLObject& Doc) {
    MakeUTF8(Doc);
    return Doc.XML(true);
}

}  // namespace corvane
