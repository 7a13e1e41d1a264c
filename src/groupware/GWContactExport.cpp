/*
 * Reads a stored contact into one TvCard and writes that card in the format the options name.
 * ReadContactCard fetches the item, its locations and its attributes as result texts,
 * ReadContactRows cuts each text into column maps, and the fill routines copy those maps into the
 * card. ContactToVCard then picks the writer, while ReadStoredContact hands the bare card over for
 * merging. The order of the fill steps counts: ContactRowToVCard sets Kind, which the location and
 * local-user steps test, and the local-user step fills in only what the stored rows left empty.
 * The column and type mapping mirrors the one in GWContactImport.cpp, so a change to one needs the
 * same change in the other.
 */
#include "groupware/GWContactExport.h"

#include <algorithm>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContacts.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWVersitAttachments.h"
#include "groupware/GWVersitOptions.h"
#include "lib/ApiResultTable.h"
#include "lib/MailAddresses.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/TextFormats.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvertContacts.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitExport.h"
#include "versit/VersitLDIF.h"

namespace corvane {

namespace {

// The row's keys are lower case, so the name is lowered before the look-up. A missing column and
// an empty value both give an empty string; callers cannot tell them apart.
std::string Column(const TContactColumns& Row, const char* Name) {
    const auto it = Row.find(LowerCase(Name));
    return it == Row.end() ? std::string() : it->second;
}

// stoll reads the leading digits, so "12x" gives 12. Text that does not start with a number, or a
// number too large for the type, throws and ends as 0, the same as an empty column.
int64_t NumberColumn(const TContactColumns& Row, const char* Name) {
    const std::string v = Trim(Column(Row, Name));
    try {
        return v.empty() ? 0 : std::stoll(v);
    } catch (const std::exception&) {
        return 0;
    }
}

// 0 is the "no date" value on both sides. The range is tested before the cast, since a day above
// INT32_MAX would otherwise be narrowed to a wrong date.
TDateTime JulianDate(int64_t Day) {
    if (Day <= 0 || Day > INT32_MAX) return 0;
    return JulianDayToDate(static_cast<int32_t>(Day));
}

// Letter names a location column through PhoneTypeToColumn; Types are the flags set together on a
// phone read from that column.
struct TPhoneMap {
    char Letter;
    std::initializer_list<size_t> Types;
};
// The phone letters in the order phones are written, with their types
// (VersitPhoneTypes positions: 1 PREF, 2 WORK, 3 HOME, 4 VOICE, 5 FAX,
// 7 CELL, 8 PAGER, 11 CAR, 12 ISDN, 15 X-RADIO, 16 X-HEARING, 17 X-TELEX,
// 18 X-CALLBACK, 19 X-ASSISTANT); "M" stands for the other phone.
const TPhoneMap PhoneMaps[] = {
    {'A', {1, 3, 4}}, {'B', {3, 4}}, {'C', {19}}, {'D', {1, 2, 4}}, {'E', {2, 4}}, {'F', {3, 5}},
    {'G', {2, 5}},    {'H', {18}},   {'I', {2}},  {'J', {11}},       {'K', {12}},   {'L', {7}},
    {'M', {0}},       {'N', {5}},    {'O', {8}},  {'P', {1}},        {'Q', {15}},   {'R', {17}},
    {'S', {16}},
};

// Only case and blanks are levelled: "+1 555" and "+1555" give one key, while "1-555" and "1555"
// stay different.
std::string PhoneKey(const std::string& Number) {
    std::string k;
    for (char c : LowerCase(Number))
        if (c != ' ') k += c;
    return k;
}

// The location rows of a contact, in the order they were stored.
bool ReadLocations(std::string_view ItemID, std::string& Result) {
    // Ordered, so phones, addresses and pages come out the same on every
    // database and every run.
    return QueryToResult("SELECT * FROM ContactLocation WHERE LCTITM_ID = " + QuoteSQLString(ItemID) +
                             " ORDER BY LctType, LCT_ID",
                         nullptr, false, Result);
}

} // namespace

// Without a readable header there are no column names, so the answer is empty. The scan below
// starts at position 0 of the local copy and so relies on ParseResultHeader having cut the header
// line off. The copy must not change during the loop, because the tokens are views into it.
std::vector<TContactColumns> ReadContactRows(std::string_view ResultText) {
    std::vector<TContactColumns> rows;
    std::string text(ResultText);
    THeaderIndexList header;
    if (!ParseResultHeader(text, header)) return rows;
    // A line is split once, not scanned from its start for every column:
    // token k is what GetToken gives for k (the trimmed line's k-th piece
    // between "&", itself trimmed; none past the last).
    std::vector<std::string_view> tokens;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line break runs to the end of the text; start then lies past the
        // end and stops the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        if (line.empty()) continue;
        tokens.clear();
        const std::string_view trimmed = TrimView(line);
        // For "7&Ann&" the pieces are "7", "Ann" and an empty one: after the last "&" from equals
        // the length, find gives npos, and the empty rest is added before the break. A line of
        // blanks alone adds no piece.
        for (size_t from = 0; !trimmed.empty();) {
            const size_t amp = trimmed.find('&', from);
            tokens.push_back(TrimView(trimmed.substr(from, amp == std::string_view::npos ? amp : amp - from)));
            if (amp == std::string_view::npos) break;
            from = amp + 1;
        }
        // A name repeats only in a join's "*": its first column is kept, as
        // GetResultField looks it up (emplace leaves a present key alone).
        TContactColumns row;
        // A column past the last piece is stored as empty, so a row has a key for each header
        // column and at() is fine for a column the query selected. Decoding comes after the split,
        // so an encoded "%26" inside a value does not cut it.
        for (const THeaderIndex& h : header) {
            const size_t k = static_cast<size_t>(h.Column);
            row.emplace(h.FieldName, k < tokens.size() ? URLDecode(tokens[k], false) : std::string());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Fields are assigned, not added to, so a column missing from the row empties its field. ItmTitle
// is the name prefix; the job title is ItmJobTitle.
void ContactRowToVCard(const TContactColumns& Item, std::string_view Filter, TvCard& Card) {
    // Class "L" is a distribution list, as ContactItemClass writes it. For other classes Kind
    // keeps the value the card came with.
    if (Column(Item, "ItmClass") == "L") Card.Kind = vkGroup;
    Card.Filter = std::string(Filter);
    Card.UID = Column(Item, "ITM_ID");
    Card.Created = UnixTimeToDateTimeOrZero(Column(Item, "Itm_Created"));
    Card.Modified = UnixTimeToDateTimeOrZero(Column(Item, "Itm_Modified"));
    Card.Class_ = ShareTypeToVersitClass(Column(Item, "ItmShareType"));
    Card.Categories = Column(Item, "ItmCategory");
    const std::string description = Column(Item, "ItmDescription");
    // The HTML stays whole in AltNote and Note gets a plain rendering of it. The import prefers
    // AltNote when it is filled, so the formatted text survives a round trip.
    if (LowerCase(Column(Item, "ItmDescFormat")) == "text/html") {
        Card.AltNote = description;
        Card.Note = HTMLToText(description);
    } else {
        Card.Note = description;
    }
    Card.FN = Column(Item, "ItmClassifyAs");
    Card.SortString = Column(Item, "ItmSortString");
    Card.Name.PrefixName = Column(Item, "ItmTitle");
    Card.Name.SuffixName = Column(Item, "ItmSuffix");
    Card.Name.FamilyName = Column(Item, "ItmSurname");
    Card.Name.GivenName = Column(Item, "ItmFirstName");
    Card.Name.AddName = Column(Item, "ItmMiddleName");
    Card.NickName = Column(Item, "ItmNickName");
    Card.AssistantName = Column(Item, "ItmAssistantName");
    Card.ManagerName = Column(Item, "ItmManagerName");
    Card.SpouseName = Column(Item, "ItmSpouse");
    Card.OfficeLocation = Column(Item, "ItmOfficeLocation");
    Card.BDay = JulianDate(NumberColumn(Item, "ItmBDate"));
    Card.Anniversary = JulianDate(NumberColumn(Item, "ItmAnniversary"));
    Card.Sex = static_cast<uint32_t>(NumberColumn(Item, "ItmGender"));
    Card.Org.Title = Column(Item, "ItmJobTitle");
    Card.Org.Role = Column(Item, "ItmProfession");
    Card.Org.OrgName = Column(Item, "ItmCompany");
    Card.Org.OrgUnit = Column(Item, "ItmDepartment");
}

// Phones, mails and IM addresses are added row by row, together with one address per row even when
// its columns are all empty. Web pages are only collected in the loop and added after it.
void AddContactLocationsToVCard(const std::vector<TContactColumns>& Locations, TvCard& Card) {
    std::string homePage, workPage, otherPage;
    for (const TContactColumns& row : Locations) {
        for (const TPhoneMap& m : PhoneMaps) {
            const std::string number = Trim(Column(row, PhoneTypeToColumn(std::string(1, m.Letter)).c_str()));
            if (number.empty()) continue;
            TvCardPhone phone;
            phone.Phone = number;
            for (size_t t : m.Types) phone.Types[t] = true;
            const std::string key = PhoneKey(number);
            // Both the number and the exact set of types must match. The same number under 'A' and
            // 'B' stays as two phones, since only 'A' carries PREF.
            const bool repeated = std::any_of(Card.Phone.begin(), Card.Phone.end(), [&](const TvCardPhone& p) {
                return p.Types == phone.Types && PhoneKey(p.Phone) == key;
            });
            if (!repeated) Card.Phone.push_back(std::move(phone));
        }
        const char* const emailColumns[] = {"LctEmail1", "LctEmail2", "LctEmail3"};
        for (size_t i = 0; i < 3; ++i) {
            const std::string email = Column(row, emailColumns[i]);
            if (email.empty()) continue;
            // Mail addresses are compared exactly, so two spellings that differ in case are both
            // kept. A repeat is skipped whole: it does not pass its preferred flag on to the
            // earlier entry.
            if (std::any_of(Card.Email.begin(), Card.Email.end(),
                            [&](const TvCardEmail& e) { return e.Email == email; }))
                continue;
            TvCardEmail& e = Card.Email.emplace_back();
            e.Email = email;
            e.Types[0] = true;
            // Flag 12 marks the preferred mail, which the import puts first when it fills the
            // three columns again. It is set per row, so several rows can each bring a preferred
            // one.
            if (i == 0) e.Types[12] = true;
            // In a distribution list each row holds a member, and its description is the member's
            // name. For a person the same column is the address label.
            if (Card.Kind == vkGroup) e.Name = Column(row, "LctDescription");
        }
        const char* const imColumns[] = {"LctIM", "LctIM2", "LctIM3"};
        for (size_t i = 0; i < 3; ++i) {
            const std::string im = Column(row, imColumns[i]);
            if (im.empty()) continue;
            if (std::any_of(Card.IM.begin(), Card.IM.end(), [&](const TvCardIM& e) { return e.IM == im; }))
                continue;
            TvCardIM& e = Card.IM.emplace_back();
            e.IM = im;
            e.Types[0] = true;
            // Flag 5 is the preferred mark for IM addresses, the counterpart of flag 12 for mails.
            if (i == 0) e.Types[5] = true;
        }
        TvCardAddress& a = Card.Address.emplace_back();
        a.Street = Column(row, "LctStreet");
        a.Locality = Column(row, "LctCity");
        a.Country = Column(row, "LctCountry");
        a.Region = Column(row, "LctState");
        a.PostalCode = Column(row, "LctZIP");
        a.Label_ = Column(row, "LctDescription");
        const std::string type = Column(row, "LctType");
        const std::string page = Column(row, "LctWebPage");
        // The last row of a type decides its page, even when that page is empty. This fits the
        // import, which writes the page to the last address of a type and leaves the earlier ones
        // empty; for "M" it writes none, so none is read here.
        if (type == "H") {
            a.Types[5] = true;
            homePage = page;
        } else if (type == "B") {
            a.Types[6] = true;
            workPage = page;
        } else if (type == "M") {
            a.Types[3] = true;
        } else {
            a.Types[0] = true;
            otherPage = page;
        }
    }
    // At most one page of each kind is written, in the order home, work, other, whatever the order
    // of the rows.
    const std::pair<const std::string*, size_t> pages[] = {{&homePage, 1}, {&workPage, 2}, {&otherPage, 0}};
    for (const auto& [page, type] : pages) {
        if (page->empty()) continue;
        TvCardURL& u = Card.URL.emplace_back();
        u.URL = *page;
        u.Types[type] = true;
    }
}

void AddContactAttributesToVCard(const std::vector<TContactColumns>& Attributes, TvCard& Card) {
    for (const TContactColumns& row : Attributes) {
        const std::string type = Column(row, "AtrType");
        const std::string value = Column(row, "DataValue");
        if (type == "x") {
            TVersitAttribute& x = Card.X.emplace_back();
            x.Name = Column(row, "AtrParam");
            x.Value = value;
        } else if (type == "xattr") {
            // The value is "property;digest;parameter;encoded value", as BuildContactAttributeRows
            // joins it. The last part has an encoding of its own, apart from that of the result
            // field: from "TEL;d1;X-A;b%3Bc" it is read as "b%3Bc" and decoded to "b;c", so its
            // semicolon does not split the list.
            const std::string name = GetToken(value, 0, ';');
            const std::string digest = GetToken(value, 1, ';');
            const std::string param = GetToken(value, 2, ';');
            const std::string encoded = GetToken(value, 3, ';');
            AddVersitAttributeToList(Card.X_Attributes, param, URLDecode(encoded), name, digest, veNone);
        } else if (type == "cert") {
            // A card has one key, so with several "cert" rows the last one wins.
            Card.Key = value;
        }
    }
}

void AddLocalUserDefaults(TvCard& Card) {
    if (Card.Kind == vkGroup || Card.Email.empty()) return;
    // With both fields filled there is nothing to add, and the domain look-up is spared.
    if (!Card.FBURL.empty() && !Card.IM.empty()) return;
    const std::string& address = Card.Email.front().Email;
    if (!IsLocalDomain(address, false)) return;
    if (Card.FBURL.empty()) Card.FBURL = GetFreeBusyURL(address);
    if (Card.IM.empty()) {
        TvCardIM& im = Card.IM.emplace_back();
        im.IM = "xmpp:" + address;
        im.Types[0] = true;
    }
}

namespace {

// The stored contact as a card; nullptr when it is not found or hidden.
// LocalDefaults adds what an export gives a local user's card.
std::unique_ptr<TvCard> ReadContactCard(std::string_view GroupSessionID, std::string_view ItemID,
                                        std::string_view Options, bool LocalDefaults) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return nullptr;
    std::string id(ItemID);
    // An empty UID is refused before the query. When several contacts share the UID, the first one
    // listed is taken; from here on id is the contact's ITM_ID, which the reads below need.
    if (FindOptionWord(Options, ";MATCHUID") > 0) {
        if (id.empty()) return nullptr;
        std::string list;
        if (!QueryContactList(*session, index, ItemUIDFilter("Itm", id), {}, {}, false, list)) return nullptr;
        // No contact holds that UID: nothing is exported, rather than the
        // contact whose id happens to equal the UID.
        const std::vector<TContactColumns> found = ReadContactRows(list);
        if (found.empty()) return nullptr;
        id = found.front().at("itm_id");
    }
    const std::vector<TContactColumns> items = ReadContactRows(GetContactInfo(GroupSessionID, id, {}));
    if (items.empty()) return nullptr;
    const TContactColumns& item = items.front();
    auto card = std::make_unique<TvCard>();
    ContactRowToVCard(item, GetOptionValue(Options, ";FILTER=", false), *card);
    std::string locations;
    // A failed read gives up the card instead of returning a partial one. The import merges new
    // data into this card, deletes the stored locations and attributes and writes the card's, so a
    // part not read here would be lost for good.
    if (!ReadLocations(id, locations)) return nullptr;
    AddContactLocationsToVCard(ReadContactRows(locations), *card);
    // ContactRowToVCard put the ITM_ID into the card's UID; the UID stored with the contact is a
    // separate column and is passed on here when there is one.
    const std::string storedUID = Column(item, "ItmUID");
    if (!storedUID.empty()) AddServerUIDAttribute(card->UID, storedUID, card->X);
    card->FBURL = Column(item, "ItmInternetFreeBusy");
    // Must follow the locations and the FBURL line: the first mail address comes from the
    // locations, and stored IM addresses and a stored free/busy URL take precedence over the
    // defaults.
    if (LocalDefaults) AddLocalUserDefaults(*card);
    std::string attributes;
    if (!ReadItemAttributes(id, {}, true, attributes, false)) return nullptr;
    AddContactAttributesToVCard(ReadContactRows(attributes), *card);
    // A picture attachment becomes the photo; files are links unless the
    // options ask for their data.
    ExportItemAttachments(*session, index, id, FindOptionWord(Options, ";EMBEDATT") > 0, card.get(),
                          card->Attachments);
    return card;
}

} // namespace

// With empty options ItemID is read as an id, not as a UID, no filter is set, and attached files
// stay links.
std::unique_ptr<TvCard> ReadStoredContact(std::string_view GroupSessionID, std::string_view ItemID) {
    return ReadContactCard(GroupSessionID, ItemID, {}, false);
}

void ContactToVCard(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options,
                    std::string& Text, std::unique_ptr<TvCard>* CardOut) {
    // Both outputs are cleared first, so an early return leaves no result of an earlier call
    // behind.
    Text.clear();
    if (CardOut) CardOut->reset();
    std::unique_ptr<TvCard> card = ReadContactCard(GroupSessionID, ItemID, Options, true);
    if (!card) return;
    // The number after "eas=" or "sif=" is the converter's option mask.
    int32_t mask = 0;
    // No text is passed, unlike in the import, so the options alone decide the format.
    const TVersitExchangeFormat format = ClassifyVersitFormat(Options, mask, {});
    switch (format) {
    case vefSIF:
    case vefEAS:
        VCardToContactsXML(*card, format == vefEAS, mask, Text);
        break;
    case vefLDIF:
        VCardToLDIF(*card, Text);
        break;
    case vefXML:
        // The generic XML form of the card's text; the options carry any filter.
        ExportVersitAs(card->GetVersit(), Options, Text);
        break;
    default: {
        // The version and format must be set before GetVersit writes the text. With a default
        // version of "3.0", asking for "2.1" also switches to vf7bit, while "4.0" changes the
        // version only. The change stays in the card handed over through CardOut.
        const std::string wanted = GetOptionValue(Options, ";VERSION=", false);
        if (!wanted.empty()) {
            card->Data.Version = wanted;
            if (!card->Data.DefaultFormatVersion.empty() &&
                !IsVersionNewerOrEqual(wanted, card->Data.DefaultFormatVersion, false))
                card->Data.Format = vf7bit;
        }
        Text = card->GetVersit();
    }
    }
    if (CardOut) *CardOut = std::move(card);
}

// The addresses come from the exported text parsed back, so the card handed over also holds the
// defaults of a local user and is not the one to merge into; ReadStoredContact gives that. When
// the export is empty, Addresses stays unsorted and CardOut is left as it was.
bool SameContactEmails(std::vector<std::string>& Addresses, std::string_view GroupSessionID,
                       std::unique_ptr<TvCard>* CardOut, std::string_view ItemID) {
    std::string text;
    ContactToVCard(GroupSessionID, ItemID, {}, text);
    if (text.empty()) return false;
    auto card = std::make_unique<TvCard>();
    card->SetVersit(text);
    std::vector<std::string> own;
    for (const TvCardEmail& e : card->Email) own.push_back(ExtractEmailAddress(e.Email));
    std::sort(own.begin(), own.end());
    std::sort(Addresses.begin(), Addresses.end());
    if (CardOut) *CardOut = std::move(card);
    // Equal means the same addresses the same number of times: a list that names one address twice
    // does not match a contact that holds it once.
    return own == Addresses;
}

} // namespace corvane
