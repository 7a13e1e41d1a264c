#include "versit/VersitUnit.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "net/DigestUnit.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Calendar components model their online-meeting id themselves.
constexpr const char* kMeetingProperty = "X-CORVANE-MEETING";

// A VALUE other than TEXT asks for the value to be written without text
// escaping. That reads back the same only without backslashes (the reader
// still undoes escapes) and line breaks (which would start a line of their
// own); other control bytes become blanks, as they would when escaped.
bool WriteRaw(TVersitItem& Item) {
    if (Item.Encoding == veBase64 || Item.Value.find_first_of("\\\n") != std::string::npos) return false;
    for (char& c : Item.Value)
        if (static_cast<unsigned char>(c) < 32 && c != '\t') c = ' ';
    Item.Encoding = vePlain;
    return true;
}

// A kept parameter value as it reads back after a write: escaping blanks
// control bytes, and the reader trims values and drops quotes.
std::string KeptParamValue(const std::string& Value) {
    std::string V = Value;
    std::erase(V, '"');
    for (char& c : V)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    return Trim(V);
}

}  // namespace

bool IsWritableParamName(std::string_view Name) {
    if (Name.empty()) return false;
    for (char c : Name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// ---- TXVersitParser ----

TXVersitParser::TXVersitParser() { TXVersitParser::ClearVersit(false); }

void TXVersitParser::ClearVersit(bool DataOnly) {
    TVersitParser::ClearVersit(DataOnly);
    if (DataOnly) return;
    X.clear();
    X_Attributes.clear();
    FXParams.clear();
}

bool TXVersitParser::IsModelledName(const std::string& /*Name*/) const { return false; }

bool TXVersitParser::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
    const bool Result = TVersitParser::SetVersit(Obj, Embedded, SetPlain);
    X.clear();
    X_Attributes.clear();
    FXParams.clear();
    auto IsKept = [this](const TVersitItem& Item, const std::string& Bare) {
        bool Extension = Bare.starts_with("X-");
        for (size_t i = 0; !Extension && i < X_Related.size(); ++i) Extension = Item.Name == X_Related[i];
        return Extension && Bare != kMeetingProperty && !IsModelledName(Bare);
    };
    auto KeyOf = [](std::string_view Bare, const std::string& Value) {
        return std::hash<std::string_view>()(Bare) * 31 + std::hash<std::string>()(Value);
    };
    // Modelled lines by name and value, to tell which of several equal lines
    // a kept parameter came from. Filled from the first line that carries
    // such a parameter on; most cards have none.
    std::unordered_map<size_t, std::vector<const TVersitItem*>> Seen;
    size_t Counted = 0;
    auto CountUpTo = [&](size_t End) {
        for (; Counted < End; ++Counted) {
            const TVersitItem& Earlier = Data.Items[Counted];
            const std::string Bare = GetBarePropertyName(Earlier);
            if (!IsKept(Earlier, Bare)) Seen[KeyOf(Bare, Earlier.Value)].push_back(&Earlier);
        }
    };
    for (size_t i = 0; i < Data.Items.size(); ++i) {
        const TVersitItem& Item = Data.Items[i];
        // By the name without its group: "X-A.N" is an N line of group X-A.
        const std::string Bare = GetBarePropertyName(Item);
        if (IsKept(Item, Bare)) {
            KeepLine(Item);
            continue;
        }
        std::string Digest;
        int32_t Index = 0;
        for (const auto& A : Item.Attributes) {
            if (!A.Name.starts_with("X-") || !IsWritableParamName(A.Name)) continue;
            if (Digest.empty()) {
                Digest = MD5String(Item.Value, true);
                CountUpTo(i);
                const auto It = Seen.find(KeyOf(Bare, Item.Value));
                if (It != Seen.end())
                    for (const TVersitItem* Earlier : It->second)
                        Index += Earlier->Value == Item.Value && GetBarePropertyName(*Earlier) == Bare;
            }
            AddVersitAttributeToList(X_Attributes, A.Name, KeptParamValue(A.Value), Item.Name, Digest, veNone);
            X_Attributes.back().PropIndex = Index;
        }
    }
    return Result;
}

void TXVersitParser::KeepLine(const TVersitItem& Item) {
    // Binary values stay binary when written back.
    AddVersitAttributeToList(X, Item.Name, Item.Value, {}, {}, Item.Encoding == veBase64 ? veBase64 : veNone);
    FXParams.resize(X.size());
    for (const auto& A : Item.Attributes) {
        // The value is written back in UTF-8, whatever charset it came in;
        // a name with quotes or separators would read back as other text.
        if (A.Name == "CHARSET" || !IsWritableParamName(A.Name)) continue;
        AddVersitAttributeToList(FXParams.back(), A.Name, KeptParamValue(A.Value), Item.Name, {}, veNone);
    }
}

std::string TXVersitParser::GetVersit(bool Recreate) {
    auto SetParam = [this](TVersitItem& Item, const TVersitAttribute& A) {
        AddAttribute(Item, A.Name, A.Value, veNone, /*CheckIfExists=*/true);
    };
    // A kept line takes its own parameters back; parameters of other lines
    // find their line by name and value (they are X- parameters, never VALUE).
    for (size_t i = 0; i < X.size(); ++i) {
        PVersitItem Item = AddItem(X[i].Name, X[i].Value, X[i].Encoding);
        if (!Item || i >= FXParams.size()) continue;
        for (const auto& A : FXParams[i]) SetParam(*Item, A);
        // By the VALUE the line ends with: a later VALUE replaces an earlier.
        const std::string Value = GetAttributeValue(*Item, "VALUE");
        if (!Value.empty() && !SameText(Value, "TEXT")) WriteRaw(*Item);
    }
    // The lines of each name that has kept parameters, with the digests of
    // their values.
    std::unordered_map<std::string, std::vector<std::pair<std::string, PVersitItem>>> Lines;
    for (const auto& A : X_Attributes) {
        const std::string Bare = GetBarePropertyName(A.PropName);
        auto [At, Fresh] = Lines.try_emplace(Bare);
        if (Fresh)
            for (auto& Item : Data.Items)
                if (GetBarePropertyName(Item) == Bare) At->second.emplace_back(MD5String(Item.Value, true), &Item);
        // The same one of the lines with its value as it was read from; the
        // first when there are fewer now.
        PVersitItem Target = nullptr;
        int32_t Index = 0;
        for (const auto& [Digest, Item] : At->second) {
            if (Digest != A.PropMD5) continue;
            if (!Target || Index == A.PropIndex) Target = Item;
            if (Index++ == A.PropIndex) break;
        }
        if (Target) SetParam(*Target, A);
    }
    return TVersitParser::GetVersit(Recreate);
}

int32_t TXVersitParser::FindX(const std::string& Name) const {
    for (size_t i = 0; i < X.size(); ++i)
        if (X[i].Name == Name) return static_cast<int32_t>(i);
    return -1;
}

bool TXVersitParser::DeleteX(const std::string& Name) {
    const int32_t i = FindX(Name);
    if (i < 0) return false;
    X.erase(X.begin() + i);
    if (static_cast<size_t>(i) < FXParams.size()) FXParams.erase(FXParams.begin() + i);
    return true;
}

void TXVersitParser::GetItems() {}

std::string TXVersitParser::GetVersitOfFields(bool Recreate) {
    if (Recreate) ClearVersit(true);
    GetItems();
    return TXVersitParser::GetVersit(Recreate);
}

void TXVersitParser::BeginItems(const char* ObjectType, const char* Version8, const char* Version7) {
    Data.ObjectType = ObjectType;
    if (Data.Version.empty()) Data.Version = Data.Format == vf8bit ? Version8 : Version7;
    // The version written decides how the text reads back: an object that
    // declares a current version is written in its rules (a text that named
    // an old version before a current one was read in the 7-bit rules).
    if (Data.Format == vf7bit && IsVersionNewerOrEqual(Data.Version, Data.DefaultFormatVersion, false))
        Data.Format = vf8bit;
    Data.ProdID = VersitProdID;
}

void TXVersitParser::ReadAttachments(TvAttachments& Attachments) {
    Attachments.clear();
    int32_t From = 0;
    while (PVersitItem Item = FindItem("ATTACH", &From)) {
        Attachments.emplace_back();
        ParseVersitAttachment(*Item, Attachments.back());
    }
}

// ---- TvNote ----

TvNote::TvNote() {
    Data.DefaultFormatVersion = "1.1";
    TvNote::ClearVersit(false);
}

bool TvNote::IsModelledName(const std::string& Name) const { return Name == "X-ALT-DESC"; }

void TvNote::ClearVersit(bool DataOnly) {
    TXVersitParser::ClearVersit(DataOnly);
    if (DataOnly) return;
    UID.clear();
    Class_ = vcPublic;
    Categories.clear();
    Summary.clear();
    Description.clear();
    AltDesc.clear();
    Body.clear();
    URL.clear();
    Temp.clear();
    Created = Modified = DTStamp = 0;
    Attachments.clear();
}

void TvNote::GetItems() {
    BeginItems("VNOTE", "1.1", "1.0");
    AddItem("SUMMARY", Summary);
    AddItem("DESCRIPTION", Description);
    if (PVersitItem Item = AddItem("X-ALT-DESC", AltDesc)) AddAttribute(*Item, "FMTTYPE", "text/html");
    AddItem("BODY", Body);
    AddVersitCategories(Categories, *this);
    AddItem("UID", UID);
    AddItem("CLASS", VersitClassNames[Class_ <= vcConfidential ? Class_ : vcPublic]);
    FormatVersitDateTime(1, tfUTC, nullptr, Created, "CREATED", this);
    FormatVersitDateTime(1, tfUTC, nullptr, Modified, "LAST-MODIFIED", this);
    if (DTStamp == 0) DTStamp = Created;
    FormatVersitDateTime(1, tfUTC, nullptr, DTStamp, "DTSTAMP", this);
    for (const auto& A : Attachments) AddVersitAttachment(*this, A);
}

std::string TvNote::GetVersit(bool Recreate) { return GetVersitOfFields(Recreate); }

bool TvNote::SetVersit(const std::string& Obj, bool Embedded, bool SetPlain) {
    const bool Result = TXVersitParser::SetVersit(Obj, Embedded, SetPlain);
    Summary = GetItemValue("SUMMARY");
    Description = GetItemValue("DESCRIPTION");
    PVersitItem Alt = nullptr;
    AltDesc = GetItemValue("X-ALT-DESC", false, &Alt);
    if (Alt && LowerCase(GetAttributeValue(*Alt, "FMTTYPE")) != "text/html") AltDesc.clear();
    Body = GetItemValue("BODY");
    Categories = GetItemValue("CATEGORIES");
    UID = GetItemValue("UID");
    bool Found = false;
    Class_ = static_cast<TVersitClass>(LookupVersitName(VersitClassNames, vcConfidential, GetItemValue("CLASS"), Found));
    DTStamp = ParseVersitDateTime(GetItemValue("DTSTAMP"), 1);
    Created = ParseVersitDateTime(GetItemValue("CREATED"), 1);
    Modified = ParseVersitDateTime(GetItemValue("LAST-MODIFIED"), 1);
    ReadAttachments(Attachments);
    return Result;
}

}  // namespace corvane
