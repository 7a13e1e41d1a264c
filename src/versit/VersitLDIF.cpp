#include "versit/VersitLDIF.h"

#include <unordered_set>
#include <vector>

#include "lib/Base64.h"
#include "lib/LDAPNames.h"
#include "lib/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Hashes of a directory's passwords: never copied onto a shared contact.
bool IsPasswordAttribute(std::string_view Name) {
    // Never destroyed: a host's threads may still convert while the process exits.
    static const auto* const Names = new std::unordered_set<std::string_view>{
        "userpassword", "unicodepwd", "dbcspwd", "ntpwdhistory", "lmpwdhistory", "supplementalcredentials"};
    return Names->count(Name.substr(0, Name.find(';'))) != 0;
}

// Names the card's reader takes as the frame of the object, not as a
// property: a line "end:..." stored on the card would end it there and lose
// everything after it, "begin:..." would open a nested object.
bool IsVersitFrameName(std::string_view Name) {
    const std::string Bare = Trim(Name.substr(0, Name.find(';')));
    for (const char* Frame : {"begin", "end", "version", "prodid", "method"})
        if (SameText(Bare, Frame)) return true;
    return false;
}

// The logical lines of one entry: physical lines split at LF (a CR before
// it dropped), a line starting with one blank joined to the one before,
// comment lines (and their continuations) dropped.
std::vector<std::string> UnfoldLDIFLines(std::string_view Text) {
    std::vector<std::string> Lines;
    bool InComment = false;
    size_t P = 0;
    std::string_view Line;
    while (NextLine(Text, P, Line)) {
        if (!Line.empty() && Line[0] == ' ') {
            if (!InComment && !Lines.empty()) Lines.back().append(Line.substr(1));
            continue;
        }
        InComment = !Line.empty() && Line[0] == '#';
        if (InComment || Line.empty()) continue;
        Lines.emplace_back(Line);
    }
    return Lines;
}

// Start and length of each entry: any blank line (with CR LF or LF ends,
// blanks and tabs ignored) ends one.
std::vector<std::string_view> SplitLDIFEntries(std::string_view Text) {
    std::vector<std::string_view> Entries;
    size_t Start = 0, P = 0;
    auto Flush = [&](size_t End) {
        std::string_view Part = Text.substr(Start, End - Start);
        for (char C : Part)
            if (static_cast<unsigned char>(C) > ' ') {
                Entries.push_back(Part);
                break;
            }
    };
    while (P < Text.size()) {
        size_t E = Text.find('\n', P);
        if (E == std::string_view::npos) E = Text.size();
        bool Blank = true;
        for (size_t i = P; i < E && Blank; ++i) Blank = Text[i] == '\r' || Text[i] == ' ' || Text[i] == '\t';
        if (Blank) {
            Flush(P);
            Start = E + 1;
        }
        P = E + 1;
    }
    if (Start < Text.size()) Flush(Text.size());
    return Entries;
}

void AppendLDIFLine(std::string& Out, std::string_view Name, std::string_view Value) {
    Out.append(Name);
    Out += ':';
    if (IsLDIFSafeString(Value)) {
        Out += ' ';
        Out.append(Value);
    } else {
        Out += ": ";
        Out += Base64Encode(Value);
    }
}

}  // namespace

bool IsLDIFSafeString(std::string_view Value) {
    if (Value.empty()) return true;
    const char First = Value.front();
    if (First == ':' || First == '<') return false;
    // Readers trim blanks and control bytes at either end of a plain value:
    // such a value goes out in Base64 so that it reads back whole.
    if (static_cast<unsigned char>(First) <= ' ' || static_cast<unsigned char>(Value.back()) <= ' ') return false;
    for (char C : Value) {
        const auto B = static_cast<unsigned char>(C);
        if (B == 0 || B == '\r' || B == '\n' || B > 127) return false;
    }
    return true;
}

// ---- Reading ----

TLDIFTovCardDefault::TLDIFTovCardDefault(bool RememberKnownADFields)
    : FRememberKnownADFields(RememberKnownADFields) {}

void TLDIFTovCardDefault::Reset() {
    vCard.reset();
    FParsing = false;
    SplitAddrIdx = -1;
}

void TLDIFTovCardDefault::AddAddress(const std::string& Value, int32_t TypeIdx) {
    TvCardAddress A;
    std::string TvCardAddress::*const Parts[] = {&TvCardAddress::Street, &TvCardAddress::Locality,
                                                  &TvCardAddress::Region, &TvCardAddress::PostalCode,
                                                  &TvCardAddress::Country};
    size_t P = 0;
    for (auto Part : Parts) {
        if (P > Value.size()) break;
        size_t E = Value.find('$', P);
        if (E == std::string::npos) E = Value.size();
        A.*Part = Value.substr(P, E - P);
        P = E + 1;
    }
    A.Types[TypeIdx] = true;
    vCard->Address.push_back(std::move(A));
}

void TLDIFTovCardDefault::SetSplitAddressPart(std::string TvCardAddress::*Part, const std::string& Value) {
    if (SplitAddrIdx < 0) {
        TvCardAddress A;
        A.Types[6] = true;  // WORK
        vCard->Address.push_back(std::move(A));
        SplitAddrIdx = static_cast<int32_t>(vCard->Address.size()) - 1;
    }
    std::string& Target = vCard->Address[SplitAddrIdx].*Part;
    if (Target.empty()) Target = Value;
}

void TLDIFTovCardDefault::AddPhone(const std::string& Value, std::initializer_list<const char*> Types) {
    if (Value.empty()) return;
    TvCardPhone Phone;
    Phone.Phone = Value;
    for (const char* T : Types) {
        bool Found = false;
        const int32_t Idx = LookupVersitName(VersitPhoneTypes, 19, T, Found);
        if (Found) Phone.Types[Idx] = true;
    }
    vCard->Phone.push_back(std::move(Phone));
}

void TLDIFTovCardDefault::AddEmail(const std::string& Value, bool Primary) {
    if (Value.empty()) return;
    TvCardEmail Email;
    Email.Types[0] = true;  // INTERNET
    Email.Primary = Primary;
    Email.Email = Value;
    vCard->Email.push_back(std::move(Email));
}

void TLDIFTovCardDefault::ProcessLDIFItem(PVersitItem Item) {
    if (!Item) return;
    if (!FParsing) {
        Reset();
        vCard = std::make_unique<TvCard>();
        FParsing = true;
    }
    TvCard& C = *vCard;
    const std::string& N = Item->Name;
    // The card's fields are text: a value that is not UTF-8 (a directory
    // writing its code page) is read as Windows-1252, as older cards are,
    // rather than stored as bytes a database may refuse. The picture and the
    // lines kept for the caller keep the bytes as they came.
    std::string Converted;
    if (N != "thumbnailphoto" && !IsValidUtf8(Item->Value)) Converted = AnsiToUtf8(Item->Value);
    const std::string& V = Converted.empty() ? Item->Value : Converted;
    bool Mapped = true;
    if (N == "info") {
        C.Note = V;
    } else if (N == "personaltitle") {
        C.Name.PrefixName = V;
    } else if (N == "givenname") {
        C.Name.GivenName = V;
    } else if (N == "sn") {
        C.Name.FamilyName = V;
    } else if (N == "cn" || N == "displayname") {
        C.FN = V;
    } else if (N == "o" || N == "company") {
        C.Org.OrgName = V;
    } else if (N == "ou") {
        C.Org.OrgUnit = V;
    } else if (N == "department") {
        if (C.Org.OrgUnit.empty())
            C.Org.OrgUnit = V;
        else
            Mapped = false;
    } else if (N == "title") {
        C.Org.Title = V;
    } else if (N == "assistant") {
        C.AssistantName = GetDNAttributeValue(V, "cn");
    } else if (N == "manager") {
        C.ManagerName = GetDNAttributeValue(V, "cn");
    } else if (N == "physicaldeliveryofficename") {
        C.OfficeLocation = V;
    } else if (N == "labeleduri") {
        C.URL.clear();
        size_t P = 0;
        for (int32_t i = 0;; ++i) {
            size_t E = V.find(',', P);
            TvCardURL U;
            U.URL = V.substr(P, E == std::string::npos ? std::string::npos : E - P);
            U.Types[i < 2 ? i + 1 : 0] = true;
            C.URL.push_back(std::move(U));
            if (E == std::string::npos) break;
            P = E + 1;
        }
    } else if (N == "postaladdress") {
        AddAddress(V, 6);
    } else if (N == "homepostaladdress") {
        AddAddress(V, 5);
    } else if (N == "streetaddress" || N == "street") {
        SetSplitAddressPart(&TvCardAddress::Street, V);
    } else if (N == "location" || N == "l") {
        SetSplitAddressPart(&TvCardAddress::Locality, V);
    } else if (N == "st") {
        SetSplitAddressPart(&TvCardAddress::Region, V);
    } else if (N == "postalcode") {
        SetSplitAddressPart(&TvCardAddress::PostalCode, V);
    } else if (N == "co") {
        SetSplitAddressPart(&TvCardAddress::Country, V);
    } else if (N == "telephonenumber") {
        AddPhone(V, {"PREF", "WORK", "VOICE"});
    } else if (N == "othertelephone") {
        AddPhone(V, {"WORK", "VOICE"});
    } else if (N == "homephone") {
        AddPhone(V, {"PREF", "HOME", "VOICE"});
    } else if (N == "otherhomephone") {
        AddPhone(V, {"HOME", "VOICE"});
    } else if (N == "mobile" || N == "othermobile") {
        AddPhone(V, {"CELL"});
    } else if (N == "pager" || N == "otherpager") {
        AddPhone(V, {"PAGER"});
    } else if (N == "facsimilenumber" || N == "otherfacsimiletelephonenumber") {
        AddPhone(V, {"FAX"});
    } else if (N == "facsimiletelephonenumber") {
        AddPhone(V, {"WORK", "FAX"});
    } else if (N == "primarytelexnumber" || N == "telexnumber") {
        AddPhone(V, {"X-TELEX"});
    } else if (N == "mail") {
        AddEmail(V, true);
    } else if (N == "othermailbox" || N == "proxyaddresses") {
        AddEmail(V, false);
    } else if (N == "wwwhomepage") {
        TvCardURL U;
        U.URL = V;
        C.URL.push_back(std::move(U));
    } else if (N == "thumbnailphoto") {
        // The reader has decoded a "::" value already; decoding again would
        // turn the picture into garbage.
        C.Photo.Data = V;
        C.Photo.Type_ = "image/jpeg";
    } else {
        Mapped = false;
    }
    // Unlike the other unmapped attributes, passwords and names that would
    // break the card's text are not kept as lines of the card.
    if ((!Mapped || FRememberKnownADFields) && !IsPasswordAttribute(N) && !IsVersitFrameName(N))
        C.AddItem(N, Item->Value);
}

std::string TLDIFTovCardDefault::GetvCard(std::unique_ptr<TvCard>* Card) {
    std::string Result;
    if (FParsing && vCard) {
        vCard->Data.Version = "3.0";
        Result = vCard->GetVersit(/*Recreate=*/false);
        if (Card) *Card = std::move(vCard);
    }
    Reset();
    return Result;
}

namespace {

// The items of one entry's unfolded lines from From on, through Converter.
std::string ConvertLDIFLines(const std::vector<std::string>& Lines, size_t From, TLDIFTovCardDefault& Converter,
                             std::unique_ptr<TvCard>* Card) {
    // Lines are read here rather than by the content-line engine: that one
    // upper-cases names, stops at an "end" attribute and reads ";" options
    // as parameters, none of which LDIF has.
    for (size_t i = From; i < Lines.size(); ++i) {
        const std::string& Line = Lines[i];
        const size_t Colon = Line.find(':');
        if (Colon == std::string::npos || Colon == 0) continue;
        TVersitItem Item;
        Item.Name = LowerCase(Trim(std::string_view(Line).substr(0, Colon)));
        std::string_view Raw = std::string_view(Line).substr(Colon + 1);
        if (!Raw.empty() && Raw[0] == ':') {
            // Decoded once; the value is the bytes, untrimmed.
            Item.Value = Base64Decode(Trim(Raw.substr(1)));
            Item.Encoding = veBase64;
        } else if (!Raw.empty() && Raw[0] == '<') {
            // A URL value is kept as its text: never fetched, never opened.
            Item.Value = Trim(Raw.substr(1));
        } else {
            Item.Value = Trim(Raw);
        }
        if (Item.Name == "othermailbox" || Item.Name == "proxyaddresses") {
            const size_t C1 = Item.Value.find(':');
            if (C1 != std::string::npos) {
                if (!SameText(std::string_view(Item.Value).substr(0, C1), "smtp")) continue;
                const size_t C2 = Item.Value.find(':', C1 + 1);
                Item.Value = Item.Value.substr(C1 + 1, C2 == std::string::npos ? std::string::npos : C2 - C1 - 1);
            }
        }
        Converter.ProcessLDIFItem(&Item);
    }
    return Converter.GetvCard(Card);
}

}  // namespace

void ConvertLDIFEntryToVCard(std::string_view EntryText, TLDIFTovCardDefault* Converter,
                             std::unique_ptr<TvCard>* Card, std::string& Result, bool RememberKnownADFields) {
    std::unique_ptr<TLDIFTovCardDefault> Own;
    if (!Converter) {
        Own = std::make_unique<TLDIFTovCardDefault>(RememberKnownADFields);
        Converter = Own.get();
    }
    Result = ConvertLDIFLines(UnfoldLDIFLines(EntryText), 0, *Converter, Card);
}

void LDIFTextToVCard(std::string_view LDIFText, TLDIFTovCardDefault* Converter, std::string& Result) {
    Result.clear();
    std::unique_ptr<TLDIFTovCardDefault> Own;
    if (!Converter) {
        Own = std::make_unique<TLDIFTovCardDefault>(false);
        Converter = Own.get();
    }
    bool First = true;
    for (std::string_view Entry : SplitLDIFEntries(LDIFText)) {
        const std::vector<std::string> Lines = UnfoldLDIFLines(Entry);
        // A file's "version: 1" line names the format, not an attribute.
        const bool Version = First && !Lines.empty() && LowerCase(Lines[0].substr(0, 8)) == "version:";
        First = false;
        Result += ConvertLDIFLines(Lines, Version ? 1 : 0, *Converter, nullptr);
    }
}

// ---- Writing ----

std::string TLDIFObject::GetVersitItem(TVersitItem& Item) {
    std::string Line;
    AppendLDIFLine(Line, Item.Name, Item.Value);
    return Line;
}

void VCardToLDIF(TvCard& Card, std::string& Result) {
    TLDIFObject L;
    auto Add = [&L](const char* Name, const std::string& Value) {
        if (!Value.empty()) L.AddItem(Name, Value);
    };
    Add("info", Card.Note);
    Add("cn", Card.FN);
    Add("displayName", Card.FN);
    Add("givenName", Card.Name.GivenName);
    Add("sn", Card.Name.FamilyName);
    Add("o", Card.Org.OrgName);
    Add("ou", Card.Org.OrgUnit);
    Add("title", Card.Org.Title);

    bool AnyURL = false;
    for (const auto& U : Card.URL) AnyURL = AnyURL || !U.URL.empty();
    if (AnyURL) {
        std::string Slots[3];
        // An empty URL fills no slot: the value read back ends in an empty
        // one (after the last comma), which must not wipe the third URL
        // when the card is written again.
        for (const auto& U : Card.URL)
            if (!U.URL.empty()) Slots[U.Types[1] ? 0 : U.Types[2] ? 1 : 2] = U.URL;
        Add("labeledURI", Slots[0] + "," + Slots[1] + "," + Slots[2] + ",");
    }
    for (const auto& A : Card.Address) {
        if (A.Street.empty()) continue;
        Add(A.Types[5] ? "homePostalAddress" : "postalAddress",
            A.Street + "$" + A.Locality + "$" + A.Region + "$" + A.PostalCode + "$" + A.Country);
    }
    std::unordered_set<std::string> Seen;
    for (const auto& P : Card.Phone) {
        if (P.Phone.empty() || !Seen.insert(P.Phone).second) continue;
        const auto& T = P.Types;  // PREF 1, WORK 2, HOME 3, VOICE 4, FAX 5, CELL 7, PAGER 8, X-TELEX 17
        Add(T[3] && T[4] ? "homePhone"
            : T[7]       ? "mobile"
            : T[8]       ? "pager"
            : T[5]       ? "facsimileTelephoneNumber"
            : T[17]      ? "telexNumber"
                         : "telephoneNumber",
            P.Phone);
    }
    Seen.clear();
    for (const auto& E : Card.Email)
        if (!E.Email.empty() && Seen.insert(E.Email).second) Add("mail", E.Email);

    Result.clear();
    for (auto& Item : L.Data.Items) {
        Result += L.GetVersitItem(Item);
        Result += "\r\n";
    }
}

}  // namespace corvane
