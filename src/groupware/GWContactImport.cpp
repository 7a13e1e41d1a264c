#include "groupware/GWContactImport.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"
#include "groupware/GWVersitAttachments.h"
#include "net/DigestUnit.h"
#include "runtime/DBTypes.h"
#include "runtime/SharedSettings.h"
#include "runtime/SystemSyncObjects.h"
#include "versit/VersitConvertContacts.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitLDIF.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GWVersitOptions.h"
#include "lib/StringEncodings.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "versit/VersitCard.h"

namespace corvane {

namespace {

// Positions of the card's type flags.
enum : size_t { AdrNone = 0, AdrPostal = 3, AdrHome = 5, AdrWork = 6 };
enum : size_t { UrlHome = 1, UrlWork = 2 };
enum : size_t {
    PhPref = 1, PhWork = 2, PhHome = 3, PhVoice = 4, PhFax = 5, PhCell = 7, PhPager = 8, PhCar = 11,
    PhISDN = 12, PhRadio = 15, PhHearing = 16, PhTelex = 17, PhCallback = 18, PhAssistant = 19
};
constexpr size_t EmailPref = 12;
// Room a row's column list keeps for the pairs the import's Params and the
// insert add to it (ids, owner, stamps, folder), so that they do not move
// the list to a larger one.
constexpr size_t InsertRoom = 16;
constexpr size_t IMPref = 5;

std::string JulianText(TDateTime Date) {
    if (Date == 0) return "0";
    return std::to_string(DateToJulianDay(Date < 0 ? -Date : Date));
}

// Up to three non-empty values, those flagged preferred first, each group
// in card order.
template <typename T, typename Get, typename Pref>
std::vector<std::string> PreferredFirst(const std::vector<T>& List, Get Value, Pref IsPref) {
    std::vector<std::string> out;
    for (int pass = 0; pass < 2; ++pass)
        for (const T& e : List) {
            const std::string& v = Value(e);
            if (v.empty() || IsPref(e) != (pass == 0)) continue;
            if (out.size() < 3) out.push_back(v);
        }
    return out;
}

void AddColumn(TDBParamList& Row, std::string_view Name, std::string_view Value) {
    // Built in place: assigning to an empty string costs more than making it.
    Row.push_back(TDBParam{std::string(Name), std::string(Value), ftString});
}

} // namespace

std::string TContactAttributeRow::ParamText() const { return "AtrType=" + Type + "&AtrParam=" + URLEncode(Param); }

void NormalizeContactNames(TvCard& Card) {
    TvCardName& n = Card.Name;
    if (Card.FN.empty()) {
        Card.FN = Trim(n.FamilyName + " " + n.GivenName);
    } else if (n.FamilyName.empty() && n.GivenName.empty()) {
        n.AddName.clear();
        n.PrefixName.clear();
        SplitFullName(Card.FN, {}, n.GivenName, n.PrefixName, n.AddName, n.FamilyName);
    }
}

std::string ContactItemClass(const TvCard& Card) { return Card.Kind == vkGroup ? "L" : "C"; }

TDBParamList BuildContactItemColumns(const TvCard& Card) {
    TDBParamList row;
    row.reserve(26);
    AddColumn(row, "ItmClass", ContactItemClass(Card));
    AddColumn(row, "ItmShareType", VersitClassToShareType(Card.Class_));
    AddColumn(row, "ItmCategory", Card.Categories);
    if (!Card.AltNote.empty()) {
        AddColumn(row, "ItmDescription", Card.AltNote);
        AddColumn(row, "ItmDescFormat", "text/html");
    } else {
        AddColumn(row, "ItmDescription", Card.Note);
        AddColumn(row, "ItmDescFormat", "text/plain");
    }
    AddColumn(row, "ItmClassifyAs", Card.FN);
    AddColumn(row, "ItmSortString", Card.SortString);
    AddColumn(row, "ItmInternetFreeBusy", Card.FBURL);
    AddColumn(row, "ItmGender", std::to_string(Card.Sex));
    AddColumn(row, "ItmNickName", Card.NickName);
    AddColumn(row, "ItmAssistantName", Card.AssistantName);
    AddColumn(row, "ItmManagerName", Card.ManagerName);
    AddColumn(row, "ItmSpouse", Card.SpouseName);
    AddColumn(row, "ItmOfficeLocation", Card.OfficeLocation);
    AddColumn(row, "ItmTitle", Card.Name.PrefixName);
    AddColumn(row, "ItmSuffix", Card.Name.SuffixName);
    AddColumn(row, "ItmSurname", Card.Name.FamilyName);
    AddColumn(row, "ItmFirstName", Card.Name.GivenName);
    AddColumn(row, "ItmMiddleName", Card.Name.AddName);
    AddColumn(row, "ItmBDate", JulianText(Card.BDay));
    AddColumn(row, "ItmAnniversary", JulianText(Card.Anniversary));
    AddColumn(row, "ItmJobTitle", Card.Org.Title);
    AddColumn(row, "ItmProfession", Card.Org.Role);
    AddColumn(row, "ItmCompany", Card.Org.OrgName);
    AddColumn(row, "ItmDepartment", Card.Org.OrgUnit);
    return row;
}

std::string BuildContactItemRow(const TvCard& Card, std::string_view Params) {
    std::string row = ParamText(BuildContactItemColumns(Card));
    row += Params;
    return row;
}

char ContactPhoneLetter(const TvCard& Card, size_t PhoneIndex) {
    const auto& t = Card.Phone[PhoneIndex].Types;
    if (t[PhFax]) return t[PhHome] ? 'F' : t[PhWork] ? 'G' : 'N';
    if (t[PhHome]) return t[PhPref] ? 'A' : 'B';
    if (t[PhWork]) return t[PhPref] ? 'D' : t[PhVoice] ? 'E' : 'I';
    if (t[PhCar]) return 'J';
    if (t[PhISDN]) return 'K';
    if (t[PhPager]) return 'O';
    if (t[PhCell]) return 'L';
    if (t[PhPref]) return 'P';
    if (t[PhRadio]) return 'Q';
    if (t[PhTelex]) return 'R';
    if (t[PhHearing]) return 'S';
    if (t[PhCallback]) return 'H';
    if (t[PhAssistant]) return 'C';
    return 'M';
}

std::vector<TDBParamList> BuildContactLocationColumns(const TvCard& Card) {
    std::vector<TDBParamList> rows;
    if (Card.Kind == vkGroup) {
        std::vector<TvCardEmail> members = Card.Email;
        if (members.empty()) members.emplace_back().Types[0] = true;
        for (size_t i = 0; i < members.size(); ++i) {
            TDBParamList row;
            AddColumn(row, "LctType", i == 0 ? "O" : "L");
            if (!members[i].Email.empty()) {
                AddColumn(row, "LctDescription", members[i].Name);
                AddColumn(row, "LctEmail1", members[i].Email);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
    TvCardAddresses addresses = Card.Address;
    int64_t home = -1, work = -1, other = -1;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const auto& t = addresses[i].Types;
        if (t[AdrHome])
            home = static_cast<int64_t>(i);
        else if (t[AdrWork])
            work = static_cast<int64_t>(i);
        else if (t[AdrNone])
            other = static_cast<int64_t>(i);
    }
    auto append = [&](size_t Type) {
        addresses.emplace_back().Types[Type] = true;
        return static_cast<int64_t>(addresses.size() - 1);
    };
    if (home < 0) home = append(AdrHome);
    std::string homePage, workPage, otherPage;
    for (const TvCardURL& u : Card.URL) {
        if (u.Types[UrlHome]) {
            homePage = u.URL;
        } else if (u.Types[UrlWork]) {
            if (work < 0) work = append(AdrWork);
            workPage = u.URL;
        } else {
            if (other < 0) other = append(AdrNone);
            otherPage = u.URL;
        }
    }
    bool firstHome = true;
    for (size_t i = 0; i < addresses.size(); ++i) {
        const TvCardAddress& a = addresses[i];
        const int64_t at = static_cast<int64_t>(i);
        TDBParamList row;
        // The address columns, and for the first home row up to three mails,
        // three IMs and some ten phones: room for all at once.
        row.reserve(a.Types[AdrHome] && firstHome ? 24 : 8);
        std::string page;
        if (a.Types[AdrHome]) {
            AddColumn(row, "LctType", "H");
            if (at == home) page = homePage;
        } else if (a.Types[AdrWork]) {
            AddColumn(row, "LctType", "B");
            if (at == work) page = workPage;
        } else if (a.Types[AdrPostal]) {
            AddColumn(row, "LctType", "M");
        } else {
            AddColumn(row, "LctType", "O");
            if (at == other) page = otherPage;
        }
        AddColumn(row, "LctWebPage", page);
        AddColumn(row, "LctStreet", a.Street);
        AddColumn(row, "LctCity", a.Locality);
        AddColumn(row, "LctCountry", a.Country);
        AddColumn(row, "LctState", a.Region);
        AddColumn(row, "LctZIP", a.PostalCode);
        AddColumn(row, "LctDescription", a.Label_);
        if (a.Types[AdrHome] && firstHome) {
            firstHome = false;
            const auto emails = PreferredFirst(
                Card.Email, [](const TvCardEmail& e) -> const std::string& { return e.Email; },
                [](const TvCardEmail& e) { return e.Types[EmailPref]; });
            for (size_t k = 0; k < emails.size(); ++k)
                AddColumn(row, "LctEmail" + std::to_string(k + 1), emails[k]);
            const auto ims = PreferredFirst(
                Card.IM, [](const TvCardIM& e) -> const std::string& { return e.IM; },
                [](const TvCardIM& e) { return e.Types[IMPref]; });
            for (size_t k = 0; k < ims.size(); ++k)
                AddColumn(row, k == 0 ? std::string("LctIM") : "LctIM" + std::to_string(k + 1), ims[k]);
            std::string seen;
            for (size_t p = 0; p < Card.Phone.size(); ++p) {
                if (Card.Phone[p].Phone.empty()) continue;
                const char letter = ContactPhoneLetter(Card, p);
                if (seen.find(letter) != std::string::npos) continue;
                seen += letter;
                AddColumn(row, PhoneTypeToColumn(std::string(1, letter)), Card.Phone[p].Phone);
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> BuildContactLocationRows(const TvCard& Card) {
    std::vector<std::string> rows;
    for (const TDBParamList& l : BuildContactLocationColumns(Card)) rows.push_back(ParamText(l));
    return rows;
}

std::vector<TContactAttributeRow> BuildContactAttributeRows(const TvCard& Card) {
    std::vector<TContactAttributeRow> rows;
    for (const TVersitAttribute& x : Card.X)
        if (!IsHandledXProperty(x.Name)) rows.push_back({"x", x.Name, x.Value});
    for (const TVersitAttribute& a : Card.X_Attributes)
        rows.push_back({"xattr", {}, a.PropName + ";" + a.PropMD5 + ";" + a.Name + ";" + URLEncode(a.Value)});
    if (!Card.Key.empty()) rows.push_back({"cert", {}, Card.Key});
    return rows;
}

namespace {

// The ContactLocation columns a location row may write.
const char* const LocationColumns[] = {
    "LctType",       "LctDescription",  "LctStreet",     "LctCity",       "LctState",      "LctZIP",
    "LctCountry",    "LctWebPage",      "LctEmail1",     "LctEmail2",     "LctEmail3",     "LctIM",
    "LctIM2",        "LctIM3",          "LctPhnHome1",   "LctPhnHome2",   "LctPhnAssistant", "LctPhnWork1",
    "LctPhnWork2",   "LctPhnFaxHome",   "LctPhnFaxWork", "LctPhnCallback", "LctPhnCompany", "LctPhnCar",
    "LctPhnISDN",    "LctPhnMobile",    "LctPhnOtherFax", "LctPhnPager",  "LctPhnPrimary", "LctPhnRadio",
    "LctPhnTelex",   "LctPhnHearing",   "LctPhnOther",
};

// One line per location, every column in a fixed order, for comparing a
// stored contact's locations with those a card would write.
std::string LocationKey(const TContactColumns& Row) {
    // The rows' keys are lower case: the names are made so once.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> lower;
        for (const char* c : LocationColumns) lower.push_back(LowerCase(c));
        return lower;
    }();
    std::string key;
    for (const std::string& name : names) {
        const auto it = Row.find(name);
        if (it != Row.end()) AppendURLEncoded(key, it->second);
        key += '&';
    }
    return key;
}

TContactColumns ColumnsByName(const TDBParamList& Columns) {
    TContactColumns columns;
    // Compared with stored rows: text values as the database keeps them.
    for (const TDBParam& p : Columns)
        columns[LowerCase(p.Field)] = p.FieldType == ftString ? std::string(StoredTextForm(p.Value)) : p.Value;
    return columns;
}

// What one ImportVCardData call shares among its cards.
struct TImportState {
    std::string GroupSessionID;
    TGWSessionObject* Session = nullptr;
    int32_t Index = 0;
    std::string ItemID;
    std::string Options;
    std::string Params;
    std::string Result;
    bool ItemModified = false;
    // An attachment of some card was refused by the quota: the call then
    // ends with LastError 8, though its cards are stored.
    bool QuotaRefused = false;
    // New contacts of this call whose attachment files are written: files
    // go to the disk at once, so a call whose rows are all taken back (an
    // exception, a failed commit) removes them itself.
    std::vector<std::string> NewWithFiles;
    // The new contacts of this call by what they wrote, since the
    // duplicate query cannot see rows that are only queued.
    std::map<std::string, std::string> Written;
    // Cards of this call after the current one.
    size_t LaterCards = 0;
};

// Each column's name and value, the value's length first, so that no two
// lists give one text.
void AppendColumnsKey(std::string& Key, const TDBParamList& Columns) {
    for (const TDBParam& p : Columns) {
        Key += p.Field;
        Key += '=';
        const std::string_view value = p.FieldType == ftString ? StoredTextForm(p.Value) : std::string_view(p.Value);
        Key += std::to_string(value.size());
        Key += ':';
        Key += value;
    }
    Key += '\n';
}

// The key of a card written in this call: its columns as they are stored,
// so a repeat matches exactly as a stored contact would; a pair the reading
// drops (undeclared, or a later namesake) tells no two cards apart.
std::string WrittenKey(const TDBParamList& Item, const std::vector<TDBParamList>& Locations,
                       const std::vector<TContactAttributeRow>& Attributes) {
    std::vector<std::string> locations;
    locations.reserve(Locations.size());
    for (const TDBParamList& l : Locations) AppendColumnsKey(locations.emplace_back(), l);
    std::sort(locations.begin(), locations.end());
    std::string key;
    AppendColumnsKey(key, Item);
    for (const std::string& l : locations) key += l;
    for (const TContactAttributeRow& a : Attributes) key += a.ParamText() + "&" + URLEncode(a.Value) + "\n";
    return key;
}

// A candidate's locations, its id bound.
const std::string LocationsOfItem = "SELECT * FROM ContactLocation WHERE LCTITM_ID = ?";

// The id of a stored contact of the folder whose item columns, locations
// and attributes equal those given, text values as the database keeps them
// (Key: their WrittenKey, for the cards of this call, which may leave it
// empty while it wrote none); empty when none.
// False when a query could not run, so that the card is not written on a
// guess.
bool FindDuplicateContact(TImportState& State, const std::string& FN, const std::string& Key,
                          const TDBParamList& Item, const std::vector<TDBParamList>& Locations,
                          const std::vector<TContactAttributeRow>& Attributes, std::string& Duplicate) {
    Duplicate.clear();
    // A card without any name has nothing that identifies a person; a name
    // of blanks alone is stored empty, so it is none either.
    const std::string_view name = StoredTextForm(FN);
    if (name.empty()) return true;
    const auto written = State.Written.find(Key);
    if (written != State.Written.end()) {
        Duplicate = written->second;
        return true;
    }
    TGWSessionObject& s = *State.Session;
    const std::string& group = s.GroupSessions[static_cast<size_t>(State.Index)].GroupID;
    // Looked up as stored: a name ending in a blank is kept trimmed.
    const auto whereFor = [&](std::string Group, std::string Name) {
        std::string condition = "ItmClassifyAs = " + Name;
        BuildFolderFilter(s, State.Index, ItemKindContacts, 0, condition);
        return " FROM ContactItem WHERE ITMGRP_ID = " + Group + " " + MakeAndClause(condition, false);
    };
    // The group and the name are bound, not quoted into a text the layer
    // would take apart again; the folder's own condition stays as written,
    // unless it holds a "?" of its own.
    const std::string boundWhere = whereFor("?", "?");
    const bool bindable = std::count(boundWhere.begin(), boundWhere.end(), '?') == 2;
    const TDBBoundValue values[] = {{true, 0, group}, {true, 0, name}};
    const auto query = [&](const char* Select, std::string& Result) {
        const std::function<std::string()> text = [&] {
            return Select + whereFor(QuoteSQLString(group), QuoteSQLString(std::string(name)));
        };
        if (!bindable) return QueryToResult(text(), nullptr, false, Result);
        return QueryBoundToResult(Select + boundWhere, values, 2, text, Result);
    };
    // Most cards have no namesake: the ids alone tell so, without the
    // result metadata of every column (which a client library may parse
    // column by column); the whole rows are read only when there is one.
    const auto noRows = [](const std::string& Result) {
        const size_t headerEnd = Result.find('\n');
        return headerEnd == std::string::npos ||
               Result.find_first_not_of("\r\n", headerEnd + 1) == std::string::npos;
    };
    std::string list;
    if (!query("SELECT ITM_ID", list)) return false;
    if (noRows(list)) return true;
    if (!query("SELECT *", list)) return false;
    if (noRows(list)) return true;
    const std::vector<TContactColumns> candidates = ReadContactRows(list);
    const TContactColumns wanted = ColumnsByName(Item);
    std::vector<std::string> wantedLocations;
    for (const TDBParamList& l : Locations) wantedLocations.push_back(LocationKey(ColumnsByName(l)));
    std::sort(wantedLocations.begin(), wantedLocations.end());
    std::vector<std::string> wantedAttributes;
    for (const TContactAttributeRow& a : Attributes)
        wantedAttributes.push_back(a.Type + "&" + URLEncode(a.Param) + "&" + URLEncode(a.Value));
    std::sort(wantedAttributes.begin(), wantedAttributes.end());
    for (const TContactColumns& candidate : candidates) {
        const bool sameItem = std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) {
            const auto it = candidate.find(w.first);
            return it != candidate.end() && it->second == w.second;
        });
        if (!sameItem) continue;
        const std::string id = candidate.at("itm_id");
        // The id is bound as the name is above; the text stays for a
        // connection that cannot bind and for a failure's log.
        std::string locations;
        const TDBBoundValue itemID[] = {{true, 0, id}};
        const std::function<std::string()> locationText = [&] {
            return "SELECT * FROM ContactLocation WHERE LCTITM_ID = " + QuoteSQLString(id);
        };
        if (!QueryBoundToResult(LocationsOfItem, itemID, 1, locationText, locations)) return false;
        std::vector<std::string> storedLocations;
        for (const TContactColumns& l : ReadContactRows(locations)) storedLocations.push_back(LocationKey(l));
        std::sort(storedLocations.begin(), storedLocations.end());
        if (storedLocations != wantedLocations) continue;
        std::string attributes;
        if (!ReadItemAttributes(id, {}, true, attributes, false)) return false;
        std::vector<std::string> storedAttributes;
        for (const TContactColumns& a : ReadContactRows(attributes))
            storedAttributes.push_back(a.at("atrtype") + "&" + URLEncode(a.at("atrparam")) + "&" +
                                       URLEncode(a.at("datavalue")));
        std::sort(storedAttributes.begin(), storedAttributes.end());
        if (storedAttributes != wantedAttributes) continue;
        Duplicate = id;
        return true;
    }
    return true;
}

bool StoreOneVCard(TImportState& State, TvCard& card);

// Stores one card; false when the import must stop (the card failed). What a
// failed card queued is taken out again, so no contact is committed without
// its locations or attributes. An exception is the caller's, which takes
// back the whole call.
bool ImportOneVCard(TImportState& State, TvCard& Card) {
    TGWSessionObject& s = *State.Session;
    TSectionGuard guard(s.CS);
    const size_t queued = s.Transaction->List.size();
    if (StoreOneVCard(State, Card)) return true;
    TakeBackQueued(s, queued);
    return false;
}

bool ImportOneVCard(TImportState& State, const std::string& Text) {
    TvCard card;
    card.SetVersit(Text);
    return ImportOneVCard(State, card);
}

bool StoreOneVCard(TImportState& State, TvCard& card) {
    TGWSessionObject& s = *State.Session;
    // The text after the last card holds none and keeps the last card's id.
    if (card.Data.ObjectType.empty()) return true;
    State.Result.clear();
    State.ItemModified = false;
    s.LastError = 4;
    NormalizeContactNames(card);
    std::string itemID = State.ItemID;
    std::string row;
    ApplyItemUID(false, "ITM", "Itm", row, itemID, State.Options, card.UID,
                 [&](bool, const std::string& Filter, std::string& Result) {
                     return QueryContactList(s, State.Index, Filter, {}, {}, false, Result);
                 });
    // The columns go to the inserts as they are, not through a row text that
    // would be encoded here only to be read back; an update takes the text.
    TDBParamList itemColumns = BuildContactItemColumns(card);
    TDBParamList item;
    if (itemID.empty()) {
        item.reserve(itemColumns.size() + InsertRoom);
        // The pairs of the row text UID, columns, Params, read in that order.
        ParseDBParams(row, item, /*ClearFirst=*/true, /*AllowKeyColumns=*/false, /*Untyped=*/false);
        AddDBParams(std::move(itemColumns), item, /*AllowKeyColumns=*/false);
        ParseDBParams(State.Params, item, /*ClearFirst=*/false, /*AllowKeyColumns=*/false, /*Untyped=*/false);
    } else {
        row += ParamText(itemColumns);
        row += State.Params;
    }
    std::vector<TDBParamList> locations;
    for (TDBParamList& l : BuildContactLocationColumns(card)) {
        TDBParamList& location = locations.emplace_back();
        location.reserve(l.size() + InsertRoom);
        AddDBParams(std::move(l), location, /*AllowKeyColumns=*/false);
    }
    const std::vector<TContactAttributeRow> attributes = BuildContactAttributeRows(card);
    // The key is looked up among earlier cards of the call and kept for later
    // ones: a call of one card needs none.
    const bool keyed = itemID.empty() && (!State.Written.empty() || State.LaterCards > 0);
    std::string writtenKey;
    if (keyed) writtenKey = WrittenKey(item, locations, attributes);
    if (itemID.empty() && HasVerifyOption(State.Options)) {
        std::string duplicate;
        if (!FindDuplicateContact(State, card.FN, writtenKey, item, locations, attributes, duplicate)) return false;
        if (!duplicate.empty()) {
            State.Result = duplicate;
            return true;
        }
    }
    // An update needs the contact in the folder, else its child rows would be
    // written for a contact this folder does not hold.
    if (!itemID.empty() && !IsContactOfEntry(s, State.Index, itemID)) return false;
    // The session and entry this call looked up serve its writes, with no
    // second look-up. Another thread's logout waits for this call to end, so
    // only a logout run inside this call (from a hook) or the session table
    // emptied at shut-down can come between: the card is then still written,
    // under the same owner and entry, where a second look-up would fail it.
    // The session's last access stays that of the call's look-up.
    const std::string id = itemID.empty() ? AddContactColumns(s, State.Index, std::move(item))
                                          : AddContactInfo(State.GroupSessionID, row, itemID, {});
    if (id.empty()) return false;
    s.LastError = 4;
    if (!itemID.empty()) {
        if (!ExecSessionSQL(s, "DELETE FROM ContactLocation WHERE LCTITM_ID = " + QuoteSQLString(id), false))
            return false;
        if (!DeleteItemAttributes(s, id, {}, {})) return false;
    }
    for (TDBParamList& l : locations)
        if (WriteContactLocation(s, id, std::move(l)).empty()) return false;
    s.LastError = 4;
    for (const TContactAttributeRow& a : attributes) {
        std::string attributeID;
        WriteItemAttribute(s, id, a.Type, attributeID, {}, a.Param, a.Value);
        if (attributeID.empty()) return false;
    }
    // The files are written at once, outside the transaction. A card whose
    // attachments cannot be stored fails rather than being kept without
    // them; a new contact then takes what was written for it along.
    s.LastError = 4;
    const int32_t attachmentIndex = State.Index;
    TItemAttachmentsBackup backup;
    if (itemID.empty()) {
        State.NewWithFiles.push_back(id);
    } else if (!KeepItemAttachmentsUntilCommit(s, attachmentIndex, id, backup)) {
        // An existing contact's files are replaced at once while its rows
        // wait for the commit: the old ones are kept aside until then, so a
        // card that fails, or a rollback, puts them back with the old rows.
        return false;
    }
    if (!ImportItemAttachments(s, attachmentIndex, id, itemID.empty(), State.Options, &card, State.ItemModified,
                               card.Attachments, itemID.empty() ? nullptr : &backup)) {
        if (itemID.empty()) DiscardNewItemAttachments(s, attachmentIndex, id);
        return false;
    }
    if (s.LastError == 8) State.QuotaRefused = true;
    s.LastError = 4;
    // The row carries the tag text and the rights were tested above; a link
    // that cannot be written fails the card rather than being lost (a new
    // contact's files go with it).
    if (!card.Categories.empty() || !itemID.empty()) {
        bool complete = false;
        WriteItemTagLinks(s, State.Index, /*IsEvent=*/false, id, card.Categories, complete);
        if (!complete) {
            if (itemID.empty()) DiscardNewItemAttachments(s, attachmentIndex, id);
            s.LastError = 4;
            return false;
        }
    }
    AddContactWritten(s, State.Index, id, State.Options);
    s.LastError = 4;
    if (keyed) State.Written[std::move(writtenKey)] = id;
    State.Result = id;
    return true;
}

// Whether the line [Begin, End) is Word alone, in any case, spaces around.
bool IsDelimiterLine(const std::string& Text, size_t Begin, size_t End, std::string_view Word) {
    while (Begin < End && (Text[Begin] == ' ' || Text[Begin] == '\t')) ++Begin;
    while (End > Begin && std::string_view(" \t\r\n").find(Text[End - 1]) != std::string_view::npos) --End;
    if (End - Begin != Word.size()) return false;
    for (size_t i = 0; i < Word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(Text[Begin + i])) != Word[i]) return false;
    return true;
}

// The cards of a text, each from its "BEGIN:VCARD" line to the matching
// "END:VCARD" line (nested cards of an AGENT stay inside). Only whole lines
// delimit: a value that holds either text, such as a card pasted into a
// note, is part of its card. A card whose end is missing runs to the end.
std::vector<std::string> SplitVCardTexts(const std::string& Text) {
    std::vector<std::string> cards;
    size_t cardStart = std::string::npos;
    int depth = 0;
    for (size_t line = 0; line < Text.size();) {
        size_t next = Text.find('\n', line);
        next = next == std::string::npos ? Text.size() : next + 1;
        if (IsDelimiterLine(Text, line, next, "BEGIN:VCARD")) {
            if (depth++ == 0) cardStart = line;
        } else if (depth > 0 && IsDelimiterLine(Text, line, next, "END:VCARD") && --depth == 0) {
            cards.push_back(Text.substr(cardStart, next - cardStart));
        }
        line = next;
    }
    if (depth > 0) cards.push_back(Text.substr(cardStart));
    return cards;
}

// The folder lock of the calling thread's last import, kept from call to
// call with its lock file open: a book's import takes it once per card, and
// its name is made only when the folder changes. A caller holds its own
// reference, so an import into another folder in between only drops the
// thread's.
std::shared_ptr<TSystemProcessMutex> FolderImportMutex(const std::string& GroupID, const std::string& Folder) {
    thread_local std::string group, folder;
    thread_local std::shared_ptr<TSystemProcessMutex> mutex;
    if (!mutex || group != GroupID || folder != Folder) {
        mutex.reset();
        mutex = std::make_shared<TSystemProcessMutex>(ContactImportMutexName(GroupID, Folder),
                                                      /*KeepLockFile=*/true);
        group = GroupID;
        folder = Folder;
    }
    return mutex;
}

} // namespace

std::string ContactImportMutexName(std::string_view GroupID, std::string_view Folder) {
    return "CorvaneContactImport_" + MD5String(std::string(GroupID) + "\\" + std::string(Folder), /*Hex=*/true);
}

void ImportVCardData(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Text,
                     std::string& Result, std::string_view Options) {
    Result.clear();
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return;
    TGWSessionObject& s = *session;
    std::string sanitized;
    if (SharedSettings().GWSanitizeImportSetting != 0) {
        sanitized = SanitizedUTF8(Text, ' ', /*ControlsToo=*/false);
        Text = sanitized;
    }
    TImportState state;
    state.GroupSessionID = std::string(GroupSessionID);
    state.Session = &s;
    state.Index = index;
    state.ItemID = std::string(ItemID);
    state.Options = std::string(Options);
    // The duplicate test and the commit of what it let through run under one
    // lock per folder, so another process cannot store the same card between.
    std::shared_ptr<TSystemProcessMutex> mutex;
    if (HasVerifyOption(Options)) {
        const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
        mutex = FolderImportMutex(g.GroupID, g.GroupFolder);
        mutex->Lock();
    }
    BeginSessionTransaction(s);
    size_t queuedBefore = 0;
    {
        TSectionGuard guard(s.CS);
        queuedBefore = s.Transaction->List.size();
    }
    bool ok = false;
    bool rowsLost = false;
    try {
        state.Params = GetOptionValue(Options, ";PARAMS=", false);
        const bool exResult = FindOptionWord(Options, ";EXRESULT") > 0;
        // The number after "eas=" or "sif=" is the converter's option mask.
        int32_t mask = 0;
        const TVersitExchangeFormat format = ClassifyVersitFormat(Options, mask, Text);
        std::string vcard;
        // A new contact converted from XML whose card would read back from
        // its vCard text as it stands is stored from the card: the text is
        // neither written nor parsed again.
        std::unique_ptr<TvCard> converted;
        ok = true;
        if (format == vefSIF || format == vefEAS) {
            std::unique_ptr<TvCard> stored;
            if (format == vefEAS && !ItemID.empty()) stored = ReadStoredContact(GroupSessionID, ItemID);
            if (!stored) {
                // As the converter makes its own card: written as 3.0.
                converted = std::make_unique<TvCard>();
                converted->Data.Version = "3.0";
            }
            TvCard& card = stored ? *stored : *converted;
            bool found = false;
            // A cut or unbalanced text would store the part before the fault
            // as if it were the whole contact.
            if (!ReadContactsXML(Text, format == vefEAS, mask, card, found)) {
                s.LastError = 4;
                ok = false;
            } else if (!converted || !found || !converted->ReadBackInPlace()) {
                if (found) vcard = card.GetVersit();
                converted.reset();
            }
        } else if (format == vefLDIF) {
            LDIFTextToVCard(Text, nullptr, vcard);
        } else {
            vcard = std::string(Text);
        }
        if (ok && converted) {
            // One card's text, which holds no second card.
            state.LaterCards = 0;
            ok = ImportOneVCard(state, *converted);
        } else if (ok) {
            std::vector<std::string> cards = SplitVCardTexts(vcard);
            // One card (or none) is read from the whole text, as it came.
            if (cards.size() <= 1) cards = {vcard};
            for (size_t i = 0; i < cards.size(); ++i) {
                state.LaterCards = cards.size() - i - 1;
                if (!(ok = ImportOneVCard(state, cards[i]))) break;
            }
        }
        if (ok) {
            Result = state.Result;
            if (state.QuotaRefused) s.LastError = 8;
            if (exResult)
                Result = "ITM_ID&ItemModified&\r\n" + URLEncode(state.Result) + "&" +
                         (state.ItemModified ? "1" : "0") + "&\r\n";
        }
    } catch (const std::exception&) {
        // Something unforeseen: none of the call's cards is kept.
        TakeBackQueued(s, queuedBefore);
        s.LastError = 4;
        ok = false;
        rowsLost = true;
    }
    // The files are on the disk already, while the new contacts' rows may
    // yet be rolled back by a caller's transaction around this one: they go
    // with the rows then, not left behind.
    if (!rowsLost && !state.NewWithFiles.empty())
        RunAfterRollback(s, PlanNewItemAttachmentsDiscard(s, index, state.NewWithFiles));
    if (!EndSessionTransaction(s, false)) {
        s.LastError = 10;
        ok = false;
        rowsLost = true;
    }
    // Rows taken back or not committed: the new contacts' files go too.
    if (rowsLost)
        for (const std::string& id : state.NewWithFiles) DiscardNewItemAttachments(s, index, id);
    if (mutex) mutex->Unlock();
    if (!ok) Result.clear();
}

} // namespace corvane
