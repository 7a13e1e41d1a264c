#include "versit/VersitCard.h"

#include <algorithm>
#include <string_view>

#include "lib/Base64.h"
#include "lib/NumberUnit.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

constexpr const char* kRelated = "RELATED;SOURCE;NAME;DDAY;BIRTH;DEATH;LANG;CALURI;TZ";

bool IsVersion4(const std::string& Version) { return IsVersionNewerOrEqual(Version, "4.0", false); }

// A text without its lone CRs, which the 8-bit writer drops.
std::string WithoutLoneCRs(std::string V) {
    for (size_t i = V.find('\r'); i != std::string::npos; i = V.find('\r', i)) {
        if (i + 1 < V.size() && V[i + 1] == '\n')
            i += 2;
        else
            V.erase(i, 1);
    }
    return V;
}

// An address as read from an EMAIL or member line, without its "mailto:".
// The prefix is taken from the text as it will be written (the 8-bit writer
// drops a lone CR, so "<CR>mailto:" comes back as "mailto:"), and every
// one of it ("mailto:mailto:a@b" would lose its second only when read
// again).
std::string ReadEmailValue(const std::string& Value, bool DropsLoneCRs) {
    std::string E = LowerCase(Value);
    if (DropsLoneCRs && E.find('\r') != std::string::npos) {
        std::string Plain = WithoutLoneCRs(E);
        if (!Plain.starts_with("mailto:")) return E;
        E = std::move(Plain);
    }
    size_t From = 0;
    while (std::string_view(E).substr(From).starts_with("mailto:")) From += 7;
    return From ? E.substr(From) : E;
}

// Type parameters: one TYPE list in the 8-bit format, a bare parameter per
// type in the 7-bit one.
void AddTypes(TVersitParser& P, TVersitItem& Item, const bool* Flags, size_t N, const char* const* Table) {
    if (P.Data.Format == vf8bit) {
        std::string List;
        for (size_t i = 0; i < N; ++i) {
            if (!Flags[i] || !*Table[i]) continue;
            if (!List.empty()) List += ',';
            List += Table[i];
        }
        if (!List.empty()) P.AddAttribute(Item, "TYPE", List, vePlain);
        return;
    }
    for (size_t i = 0; i < N; ++i)
        if (Flags[i] && *Table[i]) P.AddAttribute(Item, Table[i], "");
}

bool ReadTypes(const TVersitItem& Item, bool* Flags, size_t N, const char* const* Table) {
    bool Any = false;
    for (const auto& A : Item.Attributes) {
        // The token's parts between commas, trimmed, empty ones skipped; read
        // in place, since every typed line of every card passes here.
        const std::string_view Token = A.Value.empty() ? std::string_view(A.Name) : std::string_view(A.Value);
        for (size_t From = 0; From <= Token.size();) {
            size_t To = Token.find(',', From);
            if (To == std::string_view::npos) To = Token.size();
            const std::string_view Part = TrimView(Token.substr(From, To - From));
            From = To + 1;
            if (Part.empty()) continue;
            bool Found = false;
            const int32_t i = LookupVersitName(Table, static_cast<int32_t>(N) - 1, Part, Found);
            if (Found) Flags[i] = Any = true;
        }
    }
    return Any;
}

// A structured value; Plain receives the parts joined unescaped.
std::string JoinEscaped(std::initializer_list<const std::string*> Parts, TVersitFormat Format, std::string& Plain) {
    for (const std::string* P : Parts) {
        if (!Plain.empty() || P != *Parts.begin()) Plain += ';';
        Plain += *P;
    }
    // One ENCODING parameter covers every part; only the 7-bit rules use it.
    const bool Quoted = Format != vf8bit && NeedsQuotedPrintable(Plain);
    std::string Result;
    Result.reserve(Plain.size() + Plain.size() / 8);
    for (const std::string* P : Parts) {
        if (P != *Parts.begin()) Result += ';';
        AppendEscapedVersitPart(*P, Format, Quoted, Result);
    }
    return Result;
}

// The last line of each bare name in any case, as FindItem answers a name
// (the group before a "." dropped): the reader asks for some thirty names,
// each of which would otherwise scan every line.
class TLastLines {
public:
    explicit TLastLines(std::deque<TVersitItem>& Items) {
        // The reader has put the names in upper case already: only a name
        // that is not (an item added in code) is folded into a copy, kept
        // here in storage sized once so that the views into it stay put.
        size_t Lower = 0;
        for (const TVersitItem& Item : Items) Lower += HasLower(BarePropertyNameView(Item.Name));
        FFolded.reserve(Lower);
        FLines.reserve(Items.size());
        for (TVersitItem& Item : Items) {
            std::string_view Bare = BarePropertyNameView(Item.Name);
            if (HasLower(Bare)) Bare = FFolded.emplace_back(UpperCase(Bare));
            FLines.push_back({Bare, &Item});
        }
        // Stable: of equal names the later line stays last.
        std::stable_sort(FLines.begin(), FLines.end(),
                         [](const TLine& A, const TLine& B) { return Less(A.Name, B.Name); });
    }
    // Name in upper case, without a ".".
    PVersitItem Find(std::string_view Name) const {
        auto It = std::upper_bound(FLines.begin(), FLines.end(), Name,
                                   [](std::string_view N, const TLine& L) { return Less(N, L.Name); });
        if (It == FLines.begin() || (--It)->Name != Name) return nullptr;
        return It->Item;
    }
    std::string Value(std::string_view Name, PVersitItem* pItem = nullptr) const {
        const PVersitItem Item = Find(Name);
        if (pItem) *pItem = Item;
        return Item ? Item->Value : std::string();
    }
    // Every line whose bare name is Name in exactly that case, in card
    // order, as FindItem walks them from a start position (Name in upper
    // case, without a "."): the lines of that name in any case are together
    // here, so no other line is looked at.
    std::vector<PVersitItem> All(std::string_view Name) const {
        const auto Range = std::equal_range(FLines.begin(), FLines.end(), Name, TByName{});
        std::vector<PVersitItem> Items;
        for (auto It = Range.first; It != Range.second; ++It)
            if (BarePropertyNameView(It->Item->Name) == Name) Items.push_back(It->Item);
        return Items;
    }

private:
    // By length first: most names differ in it, and no bytes are compared.
    static bool Less(std::string_view A, std::string_view B) {
        return A.size() != B.size() ? A.size() < B.size() : A < B;
    }
    static bool HasLower(std::string_view Name) {
        for (char c : Name)
            if (c >= 'a' && c <= 'z') return true;
        return false;
    }
    struct TLine {
        std::string_view Name;  // into the item's name or FFolded
        PVersitItem Item;
    };
    std::vector<std::string> FFolded;
    struct TByName {
        bool operator()(const TLine& L, std::string_view N) const { return Less(L.Name, N); }
        bool operator()(std::string_view N, const TLine& L) const { return Less(N, L.Name); }
    };
    std::vector<TLine> FLines;
};

void AddPicture(TvCard& Card, const char* Property, const TvCardPicture& Picture) {
    PVersitItem Item = Card.AddItem(Property, Picture.Data, veBase64);
    if (Item && !Picture.Type_.empty()) Card.AddAttribute(*Item, "TYPE", Picture.Type_);
}

}  // namespace

TvCard::TvCard() {
    // Split once, and viewed, not copied: a card is made for every contact
    // of an import. Never destroyed: threads of a host may still make cards
    // while the process exits.
    static const std::vector<std::string>* const Related = [] {
        auto* R = new std::vector<std::string>;
        SplitToArray(kRelated, ';', *R, /*TrimAndSkipEmpty=*/true);
        return R;
    }();
    X_Related = *Related;
    Data.DefaultFormatVersion = "3.0";
    // Cards of later versions are read as the 7-bit ones are: their writers
    // were not always UTF-8 either, and a field holding such bytes would be
    // refused by a UTF-8 store. UTF-8 text and Base64 values stay as they
    // came.
    FUnnamedBytesAreAnsi = true;
    TvCard::ClearVersit(false);
}

bool TvCard::IsModelledName(const std::string& Name) const {
    if (Name == "X-ALT-NOTE" || Name == "X-MS-ASSISTANT" || Name == "X-MS-MANAGER" || Name == "X-MS-SPOUSE" ||
        Name == "X-WAB-GENDER")
        return true;
    // Kind and members are X- properties below 4.0 only.
    return !IsVersion4(Data.Version) && (Name == "X-KIND" || Name == "X-MEMBER");
}

void TvCard::SetVersionKeys() {
    const bool V4 = IsVersion4(Data.Version);
    _VKind = V4 ? "KIND" : "X-KIND";
    _VMember = V4 ? "MEMBER" : "X-MEMBER";
}

void TvCard::ClearVersit(bool DataOnly) {
    TXVersitParser::ClearVersit(DataOnly);
    if (DataOnly) return;
    UID.clear();
    Class_ = vcPublic;
    Kind = vkIndividual;
    Sex = 0;
    Categories.clear();
    FN.clear();
    Mailer.clear();
    Geo.clear();
    Note.clear();
    AltNote.clear();
    FBURL.clear();
    Key.clear();
    URL.clear();
    AssistantName.clear();
    ManagerName.clear();
    SpouseName.clear();
    NickName.clear();
    OfficeLocation.clear();
    SortString.clear();
    Created = Modified = DTStamp = 0;
    Name = {};
    BDay = Anniversary = 0;
    Org = {};
    Photo = {};
    Address.clear();
    Phone.clear();
    Email.clear();
    IM.clear();
    Attachments.clear();
}

std::string TvCard::GetVersit(bool Recreate) { return GetVersitOfFields(Recreate); }

void TvCard::GetItems() {
    BeginItems("VCARD", "4.0", "2.1");
    const TVersitFormat Format = Data.Format;
    // Escaping drops lone carriage returns, so a part of only those is empty;
    // an empty part (most of them) escapes to nothing without being copied.
    auto Empty = [Format](const std::string& S) { return EscapesToNothing(S, Format); };
    // Most fields are empty, and AddItem adds nothing for them: their
    // names are not made into strings either.
    auto Add = [this](const char* Name, const std::string& Value, TVersitEncoding Encoding = veNone) {
        return Value.empty() ? nullptr : AddItem(Name, Value, Encoding);
    };
    SetVersionKeys();
    const bool V4 = IsVersion4(Data.Version);

    if (Kind != vkIndividual && Kind <= vkOrg) AddItem(_VKind, VersitKindNames[Kind]);
    AddVersitCategories(Categories, *this);
    Add("FN", FN);
    {
        // Five components in every version, as RFC 6350 has them too.
        std::string Plain;
        const std::string Value = JoinEscaped({&Name.FamilyName, &Name.GivenName, &Name.AddName, &Name.PrefixName,
                                               &Name.SuffixName},
                                              Format, Plain);
        if (PVersitItem Item = Add("N", Value, vePlain)) CheckFormatAttributes(*Item, Plain);
    }
    Add("MAILER", Mailer);
    Add("GEO", Geo);
    Add("SORT-STRING", SortString);
    Add("KEY", Key, veBase64);
    Add("NOTE", Note);
    if (PVersitItem Item = Add("X-ALT-NOTE", AltNote)) AddAttribute(*Item, "FMTTYPE", "text/html");
    Add("FBURL", FBURL);
    Add("UID", UID);
    if (Class_ != vcPublic && Class_ <= vcConfidential) Add("CLASS", VersitClassNames[Class_]);
    Add("X-MS-ASSISTANT", AssistantName);
    Add("X-MS-MANAGER", ManagerName);
    Add("X-MS-SPOUSE", SpouseName);
    Add("NICKNAME", NickName);
    Add("OFFICE", OfficeLocation);
    if (Sex != 0) {
        // Signed, so that any number read comes back as the same text.
        if (V4) Add("SEX", std::to_string(static_cast<int32_t>(Sex)));
        Add("X-WAB-GENDER", Sex == 1 ? "2" : "1");
    }
    if (!Photo.Data.empty()) AddPicture(*this, "PHOTO", Photo);
    FormatVersitDateTime(0, tfUTC, nullptr, BDay, "BDAY", this);
    FormatVersitDateTime(0, tfUTC, nullptr, Anniversary, "ANNIVERSARY", this);
    FormatVersitDateTime(1, tfUTC, nullptr, Created, "CREATED", this);
    FormatVersitDateTime(1, tfUTC, nullptr, Modified, "REV", this);
    if (DTStamp == 0) DTStamp = Created;
    FormatVersitDateTime(1, tfUTC, nullptr, DTStamp, "DTSTAMP", this);
    Add("TITLE", Org.Title);
    Add("ROLE", Org.Role);
    if (!Org.Logo.Data.empty()) AddPicture(*this, "LOGO", Org.Logo);
    if (!Empty(Org.OrgName) || !Empty(Org.OrgUnit)) {
        std::string Plain;
        const std::string Value = JoinEscaped({&Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit}, Format, Plain);
        if (PVersitItem Item = Add("ORG", Value, vePlain)) CheckFormatAttributes(*Item, Plain);
    }
    auto Written = [&](const TvCardAddress& A) {
        return !(Empty(A.Street) && Empty(A.Locality) && Empty(A.Region) && Empty(A.PostalCode) && Empty(A.Country));
    };
    // Labels pair with addresses by position when read: an address without
    // a label before one with a label gets an empty LABEL line, or the later
    // label would come back on the earlier address. A label that escapes to
    // nothing (lone CRs) is no label.
    auto Labelled = [&](const TvCardAddress& A) { return !Empty(A.Label_); };
    size_t LabelsUpTo = 0;
    for (size_t i = 0; i < Address.size(); ++i)
        if (Written(Address[i]) && Labelled(Address[i])) LabelsUpTo = i + 1;
    for (size_t i = 0; i < Address.size(); ++i) {
        const TvCardAddress& A = Address[i];
        if (!Written(A)) continue;
        std::string Plain;
        const std::string Value = JoinEscaped(
            {&A.PostOffice, &A.Extended, &A.Street, &A.Locality, &A.Region, &A.PostalCode, &A.Country}, Format, Plain);
        PVersitItem Item = Add("ADR", Value, vePlain);
        CheckFormatAttributes(*Item, Plain);
        AddTypes(*this, *Item, A.Types.data(), A.Types.size(), VersitAddressTypes);
        PVersitItem Label = Labelled(A) ? Add("LABEL", A.Label_) : nullptr;
        if (!Label && i < LabelsUpTo) {
            Data.Items.emplace_back();
            Data.Items.back().Name = "LABEL";
            InvalidatePropertyHash();
            Label = &Data.Items.back();
        }
        if (Label) AddTypes(*this, *Label, A.Types.data(), A.Types.size(), VersitAddressTypes);
    }
    for (const auto& U : URL) {
        PVersitItem Item = Add("URL", U.URL);
        if (!Item) continue;
        AddTypes(*this, *Item, U.Types.data(), U.Types.size(), VersitURLTypes);
        // Below 4.0 a URL without parameters takes its type from its
        // position; a parameter keeps an untyped one untyped.
        if (!V4 && Item->Attributes.empty()) AddAttribute(*Item, "VALUE", Format == vf8bit ? "uri" : "URL");
    }
    for (const auto& P : Phone)
        if (PVersitItem Item = Add("TEL", P.Phone))
            AddTypes(*this, *Item, P.Types.data(), P.Types.size(), VersitPhoneTypes);
    for (const auto& E : Email) {
        if (Kind == vkGroup) {
            if (PVersitItem Item = AddItem(_VMember, "mailto:" + E.Email))
                if (!E.Name.empty()) AddAttribute(*Item, "CN", E.Name);
            continue;
        }
        PVersitItem Item = Add("EMAIL", E.Email);
        if (!Item) continue;
        // A line without types reads as INTERNET; say so, so the card reads
        // back as written.
        std::array<bool, 13> Types = E.Types;
        bool Any = false;
        for (bool T : Types) Any = Any || T;
        if (!Any) Types[0] = true;
        AddTypes(*this, *Item, Types.data(), Types.size(), VersitEmailTypes);
    }
    for (const auto& I : IM)
        if (PVersitItem Item = Add("IMPP", I.IM))
            AddTypes(*this, *Item, I.Types.data(), I.Types.size(), VersitIMTypes);
    for (const auto& A : Attachments) AddVersitAttachment(*this, A);
}

std::string TvCard::Component(const TVersitItem& Item, int32_t N) {
    return ComponentText(GetStructuredComponent(Item.Plain, N, Item));
}

void TvCard::Components(const TVersitItem& Item, std::initializer_list<std::string*> Fields) {
    // The value is split once for all its parts, not once per part.
    const std::vector<std::string_view> Parts = SplitVersitValue(Item.Plain, ';');
    size_t N = 0;
    for (std::string* Field : Fields) {
        *Field = N < Parts.size() ? ComponentText(DecodeStructuredPart(Parts[N], Item)) : std::string();
        ++N;
    }
}

std::string TvCard::ComponentText(std::string Result) {
    // The component is converted from a named charset already; bytes still
    // not UTF-8 (no charset, or one that names nothing known) are the
    // writer's code page.
    if (!IsValidUtf8(Result)) Result = AnsiToUtf8(Result);
    return Result;
}

void TvCard::ReadPicture(const char* Property, TvCardPicture& Picture) {
    Picture = {};
    PVersitItem Item = nullptr;
    GetItemValue(Property, false, &Item);
    if (!Item || Item->Value.empty()) return;
    // Classified as it will be written: "d<CR>ata:" would read back as a
    // data URI.
    const std::string V = Item->Encoding == veBase64 ? Item->Value : WithoutLoneCRs(Item->Value);
    std::string Type = GetAttributeValue(*Item, "TYPE");
    if (Item->Encoding == veBase64) {
        Picture.Data = V;
    } else if (V.size() >= 5 && SameText(std::string_view(V).substr(0, 5), "data:")) {
        const size_t Comma = V.find(',');
        const std::string_view Header = std::string_view(V).substr(5, Comma == std::string::npos ? 0 : Comma - 5);
        const std::string_view Body = Comma == std::string::npos ? std::string_view() : std::string_view(V).substr(Comma + 1);
        // Trimmed as parameter values are when read, and without quotes,
        // which a parameter value cannot hold: a type of quotes alone would
        // be written empty and read back as the default.
        std::string Media = Trim(Header.substr(0, Header.find(';')));
        std::erase(Media, '"');
        if (!Media.empty()) Type = Media;
        const bool Base64 = LowerCase(Header).find(";base64") != std::string::npos;
        Picture.Data = Base64 ? Base64Decode(Body) : URLDecode(Body, /*KeepPlus=*/true);
    } else if (V.find(':') != std::string::npos) {
        // A reference (Base64 text holds no colon): the line is kept as it is.
        KeepLine(*Item);
        return;
    } else {
        // Older cards carry Base64 without saying so.
        Picture.Data = Base64Decode(V);
    }
    Picture.Type_ = Type.empty() ? "image/jpeg" : Type;
}

namespace {

// A value the writer writes as it is and the reader gives back as it is:
// printable ASCII without the bytes escaping, structured values, parameter
// lists or the line's name and value are told apart by, and without blanks
// at either end.
bool IsPlainValue(std::string_view V) {
    if (!V.empty() && (V.front() == ' ' || V.back() == ' ')) return false;
    for (char c : V)
        if (c < 0x20 || c > 0x7E || c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') return false;
    return true;
}

template <size_t N>
bool AnyType(const std::array<bool, N>& Types) {
    for (bool T : Types)
        if (T) return true;
    return false;
}

}  // namespace

bool TvCard::ReadBackInPlace() {
    // As GetItems begins; the same again when the card is written after all.
    BeginItems("VCARD", "4.0", "2.1");
    SetVersionKeys();
    if (Data.Version != "3.0" || Data.Format != vf8bit) return false;
    if (Kind != vkIndividual || Class_ > vcConfidential || Sex != 0) return false;
    if (Created != 0 || Modified != 0 || DTStamp != 0 || BDay != 0 || Anniversary != 0) return false;
    if (!Key.empty() || !Categories.empty() || !Photo.Data.empty() || !Org.Logo.Data.empty() ||
        !Attachments.empty() || !X.empty() || !X_Attributes.empty())
        return false;
    for (const std::string* V :
         {&UID, &FN, &Mailer, &Geo, &Note, &AltNote, &FBURL, &AssistantName, &ManagerName, &SpouseName, &NickName,
          &OfficeLocation, &SortString, &Name.FamilyName, &Name.GivenName, &Name.AddName, &Name.PrefixName,
          &Name.SuffixName, &Org.Title, &Org.Role, &Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit})
        if (!IsPlainValue(*V)) return false;
    for (const TvCardAddress& A : Address)
        for (const std::string* V :
             {&A.PostOffice, &A.Extended, &A.Street, &A.Locality, &A.Region, &A.PostalCode, &A.Country})
            if (!IsPlainValue(*V) || !A.Label_.empty()) return false;
    for (const TvCardURL& U : URL)
        if (!IsPlainValue(U.URL)) return false;
    for (const TvCardPhone& P : Phone)
        if (!IsPlainValue(P.Phone)) return false;
    for (const TvCardEmail& E : Email)
        if (!IsPlainValue(E.Email)) return false;
    for (const TvCardIM& I : IM)
        if (!IsPlainValue(I.IM)) return false;

    // What the reader makes of what the writer left out or wrote its way:
    // no picture lines, so both pictures are reset; the third part of the
    // organisation only travels with a first or second.
    Photo = {};
    Org.Logo = {};
    if (Org.OrgName.empty() && Org.OrgUnit.empty()) Org.OrgOtherUnit.clear();
    // Lines with empty values are not written. The untyped flag has no name:
    // an address read without a type is the untyped one; other lists read
    // only the named types.
    std::erase_if(Address, [](const TvCardAddress& A) {
        return A.Street.empty() && A.Locality.empty() && A.Region.empty() && A.PostalCode.empty() &&
               A.Country.empty();
    });
    for (TvCardAddress& A : Address) {
        A.Types[0] = false;
        if (!AnyType(A.Types)) A.Types[0] = true;
    }
    std::erase_if(URL, [](const TvCardURL& U) { return U.URL.empty(); });
    for (TvCardURL& U : URL) U.Types[0] = false;
    std::erase_if(Phone, [](const TvCardPhone& P) { return P.Phone.empty(); });
    for (TvCardPhone& P : Phone) P.Types[0] = false;
    // Addresses are read in lower case; the name (CN) is written for group
    // members only, and a line without types is written as INTERNET.
    std::erase_if(Email, [](const TvCardEmail& E) { return E.Email.empty(); });
    for (TvCardEmail& E : Email) {
        E.Email = LowerCase(E.Email);
        E.Name.clear();
        E.Primary = false;
        if (!AnyType(E.Types)) E.Types[0] = true;
    }
    std::erase_if(IM, [](const TvCardIM& I) { return I.IM.empty(); });
    return true;
}

bool TvCard::SetVersit(const std::string& Obj, bool Embedded, bool /*SetPlain*/) {
    const bool Result = TXVersitParser::SetVersit(Obj, Embedded, true);
    // A text line in Base64 whose bytes are not UTF-8 is in its writer's
    // code page as well; the binary lines keep their bytes.
    for (auto& Item : Data.Items) {
        if (Item.Encoding != veBase64 || IsValidUtf8(Item.Value)) continue;
        const std::string Bare = GetBarePropertyName(Item);
        if (!IsCardBinaryProperty(Bare) && Bare != "ATTACH") Item.Value = AnsiToUtf8(Item.Value);
    }
    SetVersionKeys();
    const bool V4 = IsVersion4(Data.Version);
    const TLastLines Lines(Data.Items);
    auto All = [&Lines](std::string_view Property) { return Lines.All(Property); };
    Categories = Lines.Value("CATEGORIES");
    FN = Lines.Value("FN");

    Name = {};
    const PVersitItem NItem = Lines.Find("N");
    if (NItem) {
        const auto Parts = SplitVersitValue(NItem->Plain, ';');
        if (V4 && Parts.size() == 4) {
            // The four-part form this system wrote before: given names and
            // additional names share the second part.
            const auto Given = SplitVersitValue(Parts[1], ',');
            const size_t Cut = Given[0].size();
            Name.FamilyName = Component(*NItem, 0);
            TVersitItem Part = *NItem;
            Part.Plain.assign(Parts[1].substr(0, Cut));
            Name.GivenName = Component(Part, 0);
            Part.Plain.assign(Cut < Parts[1].size() ? Parts[1].substr(Cut + 1) : std::string_view());
            Name.AddName = Component(Part, 0);
            Name.PrefixName = Component(*NItem, 2);
            Name.SuffixName = Component(*NItem, 3);
        } else {
            Components(*NItem, {&Name.FamilyName, &Name.GivenName, &Name.AddName, &Name.PrefixName, &Name.SuffixName});
        }
    }

    Mailer = Lines.Value("MAILER");
    Geo = Lines.Value("GEO");
    SortString = Lines.Value("SORT-STRING");
    Note = Lines.Value("NOTE");
    PVersitItem Alt = nullptr;
    AltNote = Lines.Value("X-ALT-NOTE", &Alt);
    if (Alt && LowerCase(GetAttributeValue(*Alt, "FMTTYPE")) != "text/html") AltNote.clear();
    Key = Lines.Value("KEY");

    URL.clear();
    int32_t Position = 0;
    for (PVersitItem Item : All("URL")) {
        TvCardURL U;
        U.URL = Item->Value;
        if (!Item->Attributes.empty() || V4)
            ReadTypes(*Item, U.Types.data(), U.Types.size(), VersitURLTypes);
        else if (Position < 2)
            U.Types[Position + 1] = true;  // HOME, then WORK
        ++Position;
        URL.push_back(std::move(U));
    }

    FBURL = Lines.Value("FBURL");
    UID = Lines.Value("UID");
    AssistantName = Lines.Value("X-MS-ASSISTANT");
    ManagerName = Lines.Value("X-MS-MANAGER");
    SpouseName = Lines.Value("X-MS-SPOUSE");
    NickName = Lines.Value("NICKNAME");
    OfficeLocation = Lines.Value("OFFICE");

    PVersitItem SexItem = nullptr;
    const std::string SexText = Lines.Value("SEX", &SexItem);
    if (SexItem) {
        Sex = static_cast<uint32_t>(StrToNum(SexText));
    } else {
        const int32_t Gender = StrToNum(Lines.Value("X-WAB-GENDER"));
        Sex = Gender == 0 ? 0 : Gender == 1 ? 2 : 1;
    }

    bool Found = false;
    Class_ = static_cast<TVersitClass>(LookupVersitName(VersitClassNames, vcConfidential, Lines.Value("CLASS"), Found));
    Kind = static_cast<TVersitKind>(LookupVersitName(VersitKindNames, vkOrg, Lines.Value(_VKind), Found));

    ReadPicture("PHOTO", Photo);
    BDay = ParseVersitDateTime(Lines.Value("BDAY"), 0);
    Anniversary = ParseVersitDateTime(Lines.Value("ANNIVERSARY"), 0);
    DTStamp = ParseVersitDateTime(Lines.Value("DTSTAMP"), 1);
    Created = ParseVersitDateTime(Lines.Value("CREATED"), 1);
    Modified = ParseVersitDateTime(Lines.Value("REV"), 1);
    if (Modified == 0) Modified = ParseVersitDateTime(Lines.Value("LAST-MODIFIED"), 1);

    Org = {};
    Org.Title = Lines.Value("TITLE");
    Org.Role = Lines.Value("ROLE");
    ReadPicture("LOGO", Org.Logo);
    const PVersitItem OrgItem = Lines.Find("ORG");
    if (OrgItem) {
        Components(*OrgItem, {&Org.OrgName, &Org.OrgUnit, &Org.OrgOtherUnit});
    }

    Email.clear();
    // The format the card will be written in: a current version named
    // after an old one is written in the 8-bit rules.
    const bool Writes8bit = Data.Format == vf8bit ||
                            (!Data.Version.empty() && IsVersionNewerOrEqual(Data.Version, Data.DefaultFormatVersion, false));
    for (PVersitItem Item : All(Kind == vkGroup ? std::string_view(_VMember) : std::string_view("EMAIL"))) {
        TvCardEmail E;
        E.Email = ReadEmailValue(Item->Value, Writes8bit);
        E.Name = GetAttributeValue(*Item, "CN");
        if (Item->Attributes.empty())
            E.Types[0] = true;  // INTERNET
        else
            ReadTypes(*Item, E.Types.data(), E.Types.size(), VersitEmailTypes);
        Email.push_back(std::move(E));
    }
    IM.clear();
    for (PVersitItem Item : All("IMPP")) {
        TvCardIM I;
        I.IM = Item->Value;
        ReadTypes(*Item, I.Types.data(), I.Types.size(), VersitIMTypes);
        IM.push_back(std::move(I));
    }
    Phone.clear();
    for (PVersitItem Item : All("TEL")) {
        TvCardPhone P;
        P.Phone = Item->Value;
        ReadTypes(*Item, P.Types.data(), P.Types.size(), VersitPhoneTypes);
        Phone.push_back(std::move(P));
    }
    Address.clear();
    const std::vector<PVersitItem> Labels = All("LABEL");
    for (PVersitItem Item : All("ADR")) {
        TvCardAddress A;
        Components(*Item, {&A.PostOffice, &A.Extended, &A.Street, &A.Locality, &A.Region, &A.PostalCode, &A.Country});
        // An address without a type is the untyped one (flag 0), as it was
        // before it was written: a merge then finds and replaces it.
        if (!ReadTypes(*Item, A.Types.data(), A.Types.size(), VersitAddressTypes)) A.Types[0] = true;
        if (Address.size() < Labels.size()) A.Label_ = Labels[Address.size()]->Value;
        Address.push_back(std::move(A));
    }
    ReadAttachments(Attachments);
    return Result;
}

}  // namespace corvane
