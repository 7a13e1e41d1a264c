/*
 * Brings a contact folder of a group, list or resource account, and the folders below it, in line
 * with the account's members. SyncGAL logs in, acts as the address, opens its group and hands over
 * to TGALSync::Run. Run collects the wanted members into one set per folder, matches the stored
 * contacts of a folder against its set, then writes what the matching left open. The matching
 * leaves its verdict in the members' flags (Marked, Update, ID, UID), so collecting, matching and
 * writing must keep that order. A contact of a person is changed or removed only if it carries
 * GALNameProperty, the sync's own mark.
 */
#include "groupware/GWGlobalAddressList.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/GroupMembership.h"
#include "accounts/MailStoreHelpers.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWGroupUserSync.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperFolders.h"
#include "groupware/GWHelperMyCard.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWMailHooks.h"
#include "groupware/GWQueue.h"
#include "lib/AnsiStrings.h"
#include "lib/ApiResultTable.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "platform/Collation.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"
#include "versit/VersitCard.h"

namespace corvane {

namespace {

// Stands between the pieces of a remote answer. A piece is a folder path followed by the cards of
// that folder; SplitRemoteGAL cuts at this text and uses the path in HAB mode only.
constexpr std::string_view HABDelimiter = "@@__VCARD_DELIM_HAB__@@";
// Copy of the last remote answer, kept in the account's mailbox directory and read back when a
// later fetch fails.
constexpr const char* RemoteGALFile = "remote-gal.vcf";
constexpr const char* GALSyncMutexName = "CorvaneGALSync";
// Every folder group; the accounts among their owners that ask for it are synced.
constexpr const char* FolderGroupsSQL = "SELECT DISTINCT FDRGRP_ID FROM Folders";
// Every owner's address: members without an owner record have no own card.
constexpr const char* OwnerAddressesSQL = "SELECT OWN_Email FROM Owners";

// The property does two jobs: its presence marks a contact as made by the sync (MadeBySync), and
// its value is the name the sync last gave, which ApplyGALName compares to see whether the account
// was renamed since.
TVersitAttribute GALNameItem(std::string Value) {
    TVersitAttribute a;
    a.Name = GALNameProperty;
    a.Value = std::move(Value);
    return a;
}

// Asked before a log text is put together, because the member dumps, contact lists and whole cards
// that go into the log are costly to build for a large group.
bool DetailedLog() { return MailSettings().CalendarLogMode == 4; }
void GALLog(const std::string& Text) { LogLine(ltCalendar, "SYSTEM", Text); }

// Whether a line of the card starts with "EMAIL", letter case ignored.
bool HasEmailLine(std::string_view Card) {
    // The first line is not tested; in a card that is the begin line. A line feed at the very end
    // yields an empty piece, since substr at size() is legal, and matches nothing. Only the first
    // five characters count, so "email;type=internet:" is accepted too.
    for (size_t p = Card.find('\n'); p != std::string_view::npos; p = Card.find('\n', p + 1))
        if (SameText(Card.substr(p + 1, 5), "EMAIL")) return true;
    return false;
}

// Account names can hold two parts: "sales;Sales team" gives "sales" here, while WriteGroupEntry
// prefers the second part. A name without a semicolon comes back whole.
std::string CutAtSemicolon(std::string_view Name) {
    const size_t p = Name.find(';');
    return std::string(p == std::string_view::npos ? Name : Name.substr(0, p));
}

// The text becomes the contact's category. It is empty for other types, and an empty text makes
// ApplyGALName leave the categories alone and BuildGALPersonVCard write an impp line instead.
std::string ResourceTypeText(uint8_t Type) {
    switch (Type) {
        case rtRoom: return "Room";
        case rtEquipment: return "Equipment";
        case rtCar: return "Car";
        default: return {};
    }
}

std::string KindName(TAliasAttribute A) {
    // Indexed by the enumeration value, so the order here must follow that of TAliasAttribute. A
    // value past the end is logged as its number.
    static const char* const names[] = {"aaUser",    "aaMailingList", "aaExecutable", "aaNotification", "aaStaticRoute",
                                        "aaCatalog", "aaListServer",  "aaGroup",      "aaResource"};
    return A < std::size(names) ? names[A] : std::to_string(static_cast<int>(A));
}

// The records of a result text, each read through the header.
struct TResultTable {
    THeaderIndexList Header;
    std::vector<std::string> Lines;
    // Works on its own copy of the text. The rows are read from position 0 after
    // ParseResultHeader, so this relies on that call having taken the header off the front. On
    // false there are no rows, since Lines was emptied first.
    bool Read(std::string Result) {
        Lines.clear();
        if (!ParseResultHeader(Result, Header)) return false;
        size_t pos = 0;
        while (pos < Result.size()) {
            size_t end = Result.find('\n', pos);
            if (end == std::string::npos) end = Result.size();
            std::string line = Result.substr(pos, end - pos);
            pos = end + 1;
            // Rows may end in a line feed alone or in CR LF; an unremoved CR would become part of
            // the last column. Empty lines are dropped, so a trailing line break gives no extra
            // row.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) Lines.push_back(std::move(line));
        }
        return true;
    }
    // Searches the header on each call and does not check Row; in loops over a large contact list
    // take Column once and use the overload below.
    std::string Field(size_t Row, const char* Name) const { return GetResultField(Lines[Row], Name, Header); }
    // For many rows: the column looked up once, -1 when the result has none.
    int32_t Column(std::string_view Name) const {
        // The comparison with FieldName is exact, so the name asked for is lower-cased first and
        // callers may write it in any case.
        const std::string key = LowerCase(Name);
        for (const THeaderIndex& h : Header)
            if (h.FieldName == key) return h.Column;
        return -1;
    }
    std::string Field(size_t Row, int32_t Column) const {
        // The row is split before it is decoded: an "&" inside a value is still URL-coded at this
        // point and must not count as a column border. A column of -1 reads as empty.
        return Column < 0 ? std::string() : URLDecode(GetToken(Lines[Row], Column, '&'), false);
    }
};

// What the sync reads of an account.
struct TGALAccount {
    // False is an answer of its own: it records that the address was looked up and has no account,
    // so the lookup is not repeated.
    bool Found = false;
    std::string Name;
    TAliasAttribute Attr = aaUser;
    std::string LastName, FirstName, DisplayName;
};

// The accounts of the members' domains, each domain read once per sync: a
// lookup per member would read the account store once per member, which for
// a large group costs more than all the sync's writes. Addresses that no
// alias names exactly (alias domains, postmaster aliases ...) take the full
// lookup, also kept.
class TGALAccounts {
public:
    // Tries the addresses already known, then reads the address's domain if that was not done yet,
    // then asks for the single address. The reference stays valid while later calls add entries,
    // because std::map does not move its nodes.
    const TGALAccount& Find(const std::string& Address) {
        const std::string lower = AnsiLowerCase(Address);
        if (const auto it = FByAddress.find(lower); it != FByAddress.end()) return it->second;
        std::string mailbox, domain;
        SplitEmailAddress(lower, mailbox, domain, true);
        // insert reports true only the first time, so a domain is read once even when an address
        // in it stays unknown afterwards. The second find is needed because LoadDomain may just
        // have added the address.
        if (!domain.empty() && FDomains.insert(domain).second) {
            LoadDomain(domain);
            if (const auto it = FByAddress.find(lower); it != FByAddress.end()) return it->second;
        }
        // The entry is made before the lookup, with Found still false. A failed lookup therefore
        // leaves a remembered "no account".
        TGALAccount& a = FByAddress[lower];
        auto setting = std::make_unique<TUserSetting>();
        if (LookupAccount(lower, *setting, true, nullptr, false)) Fill(*setting, a);
        return a;
    }

private:
    static void Fill(const TUserSetting& S, TGALAccount& A) {
        A.Found = true;
        A.Name = S.Name.Str();
        A.Attr = static_cast<TAliasAttribute>(S.Attribute);
        GetAccountNameParts(S, A.LastName, A.FirstName);
        A.DisplayName = GetAccountDisplayName(S);
    }
    void LoadDomain(const std::string& Domain) {
        // Addresses of other domains go on to the full lookup in Find. Their domain is in FDomains
        // already, so this test is not repeated for them.
        if (!IsLocalDomain(Domain, true)) return;
        auto search = std::make_unique<TAccountSearch>();
        if (!AccountFindInit(Domain, *search, "", 0, false, 0, true)) return;
        // The search goes on while AccountFindNext answers false; true means that there are no
        // more accounts.
        while (!AccountFindNext(*search)) {
            TGALAccount a;
            Fill(search->Setting, a);
            // One account is entered under each of its aliases: "info;sales" in a domain gives two
            // keys that hold the same data.
            const std::string aliases = AnsiLowerCase(search->Setting.Alias.View());
            size_t start = 0;
            while (start <= aliases.size()) {
                size_t end = aliases.find(';', start);
                if (end == std::string::npos) end = aliases.size();
                // emplace keeps what is already there, so if two accounts of a domain share an
                // alias, the one found first answers for that address.
                const std::string alias = Trim(std::string_view(aliases).substr(start, end - start));
                // Patterns and the like are left to the full lookup.
                if (!alias.empty() && alias.find_first_of("*?[]@ ") == std::string::npos)
                    FByAddress.emplace(alias + "@" + Domain, a);
                start = end + 1;
            }
        }
        AccountFindDone(*search);
    }

    // Keys are lower-case addresses; entries include those without an account.
    std::map<std::string, TGALAccount> FByAddress;
    // Domains that were tried, including those LoadDomain turned away as not local.
    std::set<std::string> FDomains;
};

// The member set of one folder, in the order members were added.
struct TFolderSet {
    // Owns the members, while ByKey holds plain pointers to them. When a member moves to another
    // set it has to be entered in that set's ByKey as well, as BuildHABFolderTree does.
    std::vector<std::unique_ptr<TGroupUserSync>> Members;
    std::map<std::string, TGroupUserSync*> ByKey;  // lower-case address, a group bracketed
    std::map<std::string, std::string> ListNames;  // item id of a sync's list -> its FN as stored
    // Set once Run has synced the folder, so that its second loop passes over sets the first loop
    // has dealt with.
    bool Marked = false;
    // The key is compared exactly, so callers lower-case it first and put a group's address in
    // brackets.
    TGroupUserSync* Find(const std::string& Key) const {
        const auto it = ByKey.find(Key);
        return it == ByKey.end() ? nullptr : it->second;
    }
};
using TFolderSets = std::map<std::string, TFolderSet>;


// State of a single run for one address. The account cache, the owner list and the folder sets are
// filled once and not refreshed, so an object must not be used for a second run.
class TGALSync {
public:
    TGALSync(std::string SessionID, std::string GroupSessionID, std::string Address)
        : FSessionID(std::move(SessionID)), FGroupSessionID(std::move(GroupSessionID)),
          FAddress(AnsiLowerCase(Address)) {}

    bool Run(std::string_view GALFolder);

private:
    void CollectMembers();
    TGroupUserSync* AddMember(const std::string& Address, const std::string& Key, bool IsGroup, bool IsRemote);
    void AddRemoteMembers(bool HABMode, std::set<std::string>& KnownGroups);
    void BuildHABFolderTree();
    std::string MapHABComponent(const std::string& Component);
    std::string FindGALFolder(std::string_view Given, std::vector<std::string>& HABFolders);
    void SyncFolder(const std::string& GALFolder, const std::string& Key, TFolderSet& Set);
    bool HABFolderEmptied(const std::string& GALFolder, const std::string& Name, const std::set<std::string>& Kept);
    void MatchContacts(const std::string& Entry, TFolderSet& Set);
    void MatchGroupEntries(const std::string& Entry, TFolderSet& Set);
    void WriteEntries(const std::string& Entry, TFolderSet& Set);
    void WriteGroupEntry(const std::string& Entry, TFolderSet& Set, TGroupUserSync& M);
    void WritePerson(const std::string& Entry, TGroupUserSync& M);
    bool MadeBySync(const std::string& Entry, const std::string& ItemID);
    bool ReadListAddresses(const std::string& ItemID, std::vector<std::string>& Addresses);
    std::string DumpMembers() const;
    bool ReadOwnCard(const std::string& Email, std::unique_ptr<TvCard>& Card);

    // FAddress is kept in lower case because it is compared directly with member addresses, which
    // are lower-cased too.
    std::string FSessionID, FGroupSessionID, FAddress;
    // Filled at the start of Run. GroupwareFlags in it may be read only for lists and groups; for
    // a resource those bytes belong to another field, so the code asks for them after FResource is
    // ruled out or for group members, which a resource has none of.
    TUserSetting FAccount{};
    bool FResource = false;
    std::string FResourceType;
    // Keyed by the folder's path below the GAL folder; the empty key is the GAL folder itself.
    // Until BuildHABFolderTree has run the paths are made of group addresses, afterwards of
    // display names.
    TFolderSets FSets;
    // Path component as it came from the expansion, mapped to its cleaned folder name, so that a
    // group above many folders is looked up once.
    std::map<std::string, std::string> FHABNames;
    TGALAccounts FAccounts;
    std::set<std::string> FOwners;
    bool FOwnersRead = false;
    // The local addresses of the synced group's expansion, in its order.
    std::vector<std::string> FTopMembers;
};

// The member's stored own card. A member without an owner record has none,
// and asking through a substituted session would make one for every member
// on each run; the owners are read once per sync.
bool TGALSync::ReadOwnCard(const std::string& Email, std::unique_ptr<TvCard>& Card) {
    Card.reset();
    // Set before the query, so that a failed query is not repeated for each member. In that case
    // FOwners stays empty and the members count as having no own card for this run.
    if (!FOwnersRead) {
        FOwnersRead = true;
        TResultTable rows;
        std::string result;
        if (QueryToResult(OwnerAddressesSQL, nullptr, false, result) && rows.Read(result))
            for (size_t i = 0; i < rows.Lines.size(); ++i) FOwners.insert(AnsiLowerCase(rows.Field(i, "OWN_Email")));
    }
    if (!FOwners.count(AnsiLowerCase(Email))) return false;
    std::string text;
    return GetAccountMyCard(Email, true, text, &Card) && Card;
}

// Answers null when the address is in the folder's set already, and the first entry wins. As
// CollectMembers adds local members before remote ones, a remote card cannot replace a local
// member with the same address in the same folder.
TGroupUserSync* TGALSync::AddMember(const std::string& Address, const std::string& Key, bool IsGroup,
                                    bool IsRemote) {
    TFolderSet& set = FSets[Key];
    const std::string lower = AnsiLowerCase(Address);
    if (set.Find(lower)) return nullptr;
    auto m = std::make_unique<TGroupUserSync>();
    // Email loses the brackets but the key in ByKey keeps them, so a group and a person with one
    // and the same address can stand side by side in a set.
    m->Email = IsGroup ? StripGroupBrackets(lower) : lower;
    m->Group = IsGroup;
    m->Remote = IsRemote;
    m->Attr = IsGroup ? aaGroup : aaUser;
    // A remote member is not looked up here; AddRemoteMembers fills in its names from the card.
    if (!IsRemote) {
        const TGALAccount& a = FAccounts.Find(m->Email);
        if (a.Found) {
            m->Name = a.Name;
            m->Attr = a.Attr;
            m->sn = a.LastName;
            m->given = a.FirstName;
        }
    }
    // Taken before the unique_ptr is moved into Members. Moving the owner does not move the
    // object, so the pointer stays good there and in ByKey.
    TGroupUserSync* raw = m.get();
    set.ByKey[lower] = raw;
    set.Members.push_back(std::move(m));
    return raw;
}

void TGALSync::AddRemoteMembers(bool HABMode, std::set<std::string>& KnownGroups) {
    std::string mailbox;
    // From the record Run read, not from a second lookup of the address.
    GetAccountMailboxPath(FAccount, FAddress, mailbox);
    // The name is appended directly, so the mailbox path has to end with its delimiter. Without a
    // mailbox path there is no copy, and an answer is used for this run alone.
    const std::string cache = mailbox.empty() ? std::string() : mailbox + RemoteGALFile;
    std::string text;
    // A successful fetch replaces the copy, or removes it when the answer is empty; a failed fetch
    // reads the copy. This keeps a remote server that cannot be reached from looking like one that
    // has no members.
    if (FetchRemoteGroupMembers(FAddress, text)) {
        // The file lies in the mailbox: the folder-size cache is told of it.
        // An empty answer removes it as a deleted file, which the size
        // report of a save cannot express.
        if (!cache.empty() && !text.empty())
            SaveStringToFileTracked(text, cache, /*DeleteIfEmpty=*/false, false, false, /*SafeReplace=*/true);
        else if (!cache.empty() && FileExistsByName(cache, false))
            DeleteFileTracked(cache, /*UTF8Names=*/false, /*NotifyIMAP=*/false);
    } else if (!cache.empty()) {
        LoadFileToString(cache, false, false, false, nullptr, text);
    }
    for (const TRemoteGALCard& c : SplitRemoteGAL(text, HABMode)) {
        TvCard card;
        if (!card.SetVersit(c.Text)) continue;
        // A group card yields no contact. Its UID is noted, so that CollectMembers makes no list
        // of its own for a nested group with that address.
        if (card.Kind == vkGroup) {
            if (!card.UID.empty()) KnownGroups.insert(AnsiLowerCase(card.UID));
            continue;
        }
        // Members are keyed by address, and the card's first one is used; a card without it could
        // not be matched with its contact on the next run.
        if (card.Email.empty() || card.Email.front().Email.empty()) continue;
        TGroupUserSync* m = AddMember(card.Email.front().Email, c.Path, false, true);
        if (!m) continue;
        m->Name = card.FN;
        m->sn = card.Name.FamilyName;
        m->given = card.Name.GivenName;
        // Marked as made by the sync, so that it goes once the member has gone.
        if (card.FindX(GALNameProperty) < 0) card.X.push_back(GALNameItem(card.FN));
        // The card is written out anew rather than kept as received, because the mark may have
        // just been added to it.
        m->vCard = card.GetVersit();
    }
}

void TGALSync::CollectMembers() {
    // A resource is its own sole member, placed in the GAL folder. When it is unavailable no set
    // is made, and Run then syncs no folder for it.
    if (FResource) {
        if (!FAccount.ResourceUnavailable) AddMember(FAddress, "", false, false);
        return;
    }
    // With this bit the members are spread over sub-folders that follow the path of groups leading
    // to them. Without it they all go into the GAL folder, and the groups become lists in that
    // same folder.
    const bool hab = FAccount.GroupwareFlags & 0x20;
    const std::string group = "[" + FAddress + "]";
    if (!hab) AddMember(group, "", true, false);
    TAnsiStringList list;
    // AttachPath makes the expansion attach to a row an object with the groups between the synced
    // group and the member, joined by backslashes. That path serves as the folder key in HAB mode.
    ExpandGroupMembers(group, &list, "", false, true, nullptr, gmBareAddress, "", false, nullptr,
                       /*AttachPath=*/true, "", 0, false);
    std::set<std::string> nested;
    for (int32_t i = 0; i < list.Count(); ++i) {
        auto* path = static_cast<TAnsiStringObject*>(list.Objects(i));
        const std::string key = path ? path->Val : std::string();
        // Groups on the way to a member are nested groups.
        size_t start = 0;
        // For the path "[g1]\[g2]" both g1 and g2 are noted, without brackets and in lower case.
        // The set removes repeats, which are common since members of one group share their path.
        while (start < key.size()) {
            size_t end = key.find('\\', start);
            if (end == std::string::npos) end = key.size();
            nested.insert(AnsiLowerCase(StripGroupBrackets(key.substr(start, end - start))));
            start = end + 1;
        }
        const std::string address = AnsiLowerCase(ExtractEmailAddress(CutAtSemicolon(list[i])));
        // The path objects are owned by this loop. The delete stands before the checks below
        // because those may skip the row, and key holds a copy of the text by then.
        delete path;
        // What is left are single local addresses. Members on other servers come from
        // AddRemoteMembers.
        if (address.empty() || IsBracketedName(address) || !IsLocalDomain(address, false)) continue;
        // May hold an address twice when two groups lead to it; WriteGroupEntry drops the repeats.
        // AddMember ignores a repeat within one folder by itself.
        FTopMembers.push_back(address);
        AddMember(address, hab ? key : std::string(), false, false);
    }
    std::set<std::string> known;
    AddRemoteMembers(hab, known);
    if (!hab) {
        // The direct nested groups too, also those without members.
        TAnsiStringList direct;
        ExpandGroupMembers(group, &direct, "", false, true, nullptr, gmPlainBrackets | gmBareAddress, "", false,
                           nullptr, false, "", 0, false);
        for (int32_t i = 0; i < direct.Count(); ++i)
            if (IsBracketedName(CutAtSemicolon(direct[i])))
                nested.insert(AnsiLowerCase(StripGroupBrackets(CutAtSemicolon(direct[i]))));
        for (const std::string& g : nested) {
            // The synced group was added at the start and is passed over here. Names without "@"
            // and groups of other servers get no list, which agrees with the test by which
            // MatchGroupEntries removes lists.
            if (g.empty() || g == FAddress || g.find('@') == std::string::npos || !IsLocalDomain(g, false)) continue;
            if (known.count(g)) continue;
            AddMember("[" + g + "]", "", true, false);
        }
    }
    // Has to come last, because it changes the keys from group addresses to display names: a
    // member added afterwards under a raw path would land in a folder of its own.
    BuildHABFolderTree();
}

// A bracketed group address becomes the display name of its account; an address without an account
// stays as the folder name. The result can be empty, for instance for a display name of "..", and
// the caller then leaves that level out.
std::string TGALSync::MapHABComponent(const std::string& Component) {
    const auto it = FHABNames.find(Component);
    if (it != FHABNames.end()) return it->second;
    std::string name = IsBracketedName(Component) ? StripGroupBrackets(Component) : Component;
    if (name.find('@') != std::string::npos) {
        const TGALAccount& a = FAccounts.Find(name);
        if (a.Found) name = a.DisplayName;
    }
    // A display name must not leave the GAL folder either.
    name = CleanHABPath(name);
    // Stored under the component as it came in, since that is what the next key will ask with.
    FHABNames[Component] = name;
    return name;
}

// Rebuilds the sets under their display names: with g1 shown as Sales and g2 as North, the key
// "[g1]\[g2]" becomes "Sales\North". Sets whose paths become equal are merged, and folders on the
// way down that have no members get an empty set.
void TGALSync::BuildHABFolderTree() {
    TFolderSets mapped;
    for (auto& [key, set] : FSets) {
        std::string newKey;
        size_t start = 0;
        while (start < key.size()) {
            size_t end = key.find('\\', start);
            if (end == std::string::npos) end = key.size();
            const std::string part = MapHABComponent(key.substr(start, end - start));
            if (!part.empty()) newKey += (newKey.empty() ? "" : "\\") + part;
            start = end + 1;
        }
        TFolderSet& target = mapped[newKey];
        // Two keys mapped to one path share one set.
        for (auto& m : set.Members) {
            // Built in the same form AddMember used, so that lookups by address work in the new
            // set as they did in the old one.
            const std::string k = m->Group ? "[" + m->Email + "]" : m->Email;
            // A member that the target already has stays behind in the old set and is freed when
            // FSets is replaced at the end.
            if (target.Find(k)) continue;
            target.ByKey[k] = m.get();
            target.Members.push_back(std::move(m));
        }
    }
    // The keys are copied first because the loop below adds to the map it would otherwise be
    // walking through.
    std::vector<std::string> keys;
    for (const auto& [key, set] : mapped) keys.push_back(key);
    // For "A\B\C" this adds "A" and "A\B" where they are absent. Without them Run would take such
    // a folder for one that lost its group, or would ask for a folder whose parent does not exist
    // yet.
    for (const std::string& key : keys)
        for (size_t p = key.find('\\'); p != std::string::npos; p = key.find('\\', p + 1)) mapped[key.substr(0, p)];
    FSets = std::move(mapped);
}

std::string TGALSync::DumpMembers() const {
    std::string dump;
    for (const auto& [key, set] : FSets) {
        dump += "folder=" + key + "\r\n";
        for (const auto& m : set.Members) {
            dump += m->Email + ";" + m->Name + ";" + m->sn.Str() + ";" + m->given.Str() + ";" + m->ID + ";" + key;
            if (m->Remote) dump += " (remote)";
            if (m->Group) dump += " (group)";
            if (m->Marked) dump += " (marked)";
            dump += " (" + KindName(m->Attr) + ")\r\n";
        }
    }
    return dump;
}

// Settles the folder in this order: the one given, for a resource its default contacts folder, the
// first folder marked FdrGAL, and last "Contacts", which is made and marked if need be. It also
// gathers the existing HAB folders below it, as paths relative to it.
std::string TGALSync::FindGALFolder(std::string_view Given, std::vector<std::string>& HABFolders) {
    TResultTable folders;
    // The answer of Read is not needed: after a failure there are no rows, and the search ends at
    // "Contacts".
    folders.Read(GetFolderList(FGroupSessionID, "FdrGAL,FdrHAB"));
    std::string gal(Given);
    if (gal.empty() && FResource) {
        TAnsiStringList rows;
        for (const std::string& l : folders.Lines) rows.Add(l);
        gal = GetDefaultFolderID(rows, folders.Header, "C");
    }
    if (gal.empty())
        for (size_t i = 0; i < folders.Lines.size() && gal.empty(); ++i)
            if (folders.Field(i, "FdrGAL") == "1") gal = folders.Field(i, "FDR_ID");
    if (gal.empty()) {
        gal = "Contacts";
        // An existing folder of that name is marked as the GAL folder.
        if (!FResource) AddFolder(FGroupSessionID, gal, "C", "FdrGAL=1");
    }
    if (!FResource) {
        // The closing backslash keeps "Contacts2\Sales" from counting as a folder below
        // "Contacts". From "Contacts\Sales" it leaves "Sales", the form in which FSets is keyed.
        const std::string prefix = gal + "\\";
        for (size_t i = 0; i < folders.Lines.size(); ++i) {
            const std::string id = folders.Field(i, "FDR_ID");
            if (folders.Field(i, "FdrHAB") == "1" && id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0)
                HABFolders.push_back(id.substr(prefix.size()));
        }
    }
    return gal;
}

// Goes through the folders twice: first the HAB folders that exist, which are synced or cleared
// away, then the sets still open, whose folders are made first. True means that the run came to
// its end; entries that could not be written are reported in the log.
bool TGALSync::Run(std::string_view GALFolder) {
    if (!LookupAccount(FAddress, FAccount, true, nullptr, false)) return false;
    // Must be known before CollectMembers, which builds quite different sets for a resource and
    // for a group.
    FResource = FAccount.Attribute == aaResource;
    if (FResource) FResourceType = ResourceTypeText(FAccount.ResourceType);
    CollectMembers();
    if (DetailedLog()) GALLog("GAL sync of " + FAddress + ": member list=\r\n" + DumpMembers());
    std::vector<std::string> habFolders;
    const std::string gal = FindGALFolder(GALFolder, habFolders);
    // Deepest first, so that a parent's deletion never takes a child that has members.
    std::sort(habFolders.begin(), habFolders.end(), std::greater<>());
    // Folders without a set that stayed because something else is in them. As children are handled
    // before their parents, HABFolderEmptied can see from this list that a parent must stay too.
    std::set<std::string> kept;
    for (const std::string& name : habFolders) {
        const auto it = FSets.find(name);
        if (it != FSets.end()) {
            if (!it->second.Marked) SyncFolder(gal, name, it->second);
            it->second.Marked = true;
        } else if (HABFolderEmptied(gal, name, kept)) {
            DeleteGroupFolder(FGroupSessionID, gal + "\\" + name, FolderDeleteNoTrash);
        } else {
            kept.insert(name);
        }
    }
    for (auto& [key, set] : FSets) {
        // Still open are the new HAB folders and the GAL folder itself, whose empty key is not
        // among habFolders. The map's order puts "A" before "A\B", so a parent folder is made
        // before its child.
        if (set.Marked) continue;
        // The setting FdrHAB=1 is what lets FindGALFolder recognise the folder on the next run and
        // clear it away once its group has gone.
        if (!key.empty()) AddFolder(FGroupSessionID, gal + "\\" + key, "C", "FdrHAB=1");
        SyncFolder(gal, key, set);
        set.Marked = true;
    }
    return true;
}

// A HAB folder that lost its members loses the sync's entries; the folder
// itself (deleted without the trash) goes only when nothing else is left in
// it or below it, so that contacts added there by hand are not lost.
bool TGALSync::HABFolderEmptied(const std::string& GALFolder, const std::string& Name,
                                const std::set<std::string>& Kept) {
    bool empty = true;
    std::string entry;
    if (OpenFolder(FGroupSessionID, GALFolder + "\\" + Name, false, entry) && !entry.empty()) {
        // Matching against a set without members removes the entries the sync made, because none
        // of them finds its member.
        TFolderSet none;
        MatchContacts(entry, none);
        MatchGroupEntries(entry, none);
        TResultTable rows;
        // Counted after the removals and without a filter, so contacts and lists both keep the
        // folder. A list that cannot be read counts as not empty, which also keeps it.
        empty = rows.Read(GetContactList(entry, "", "", "")) && rows.Lines.empty();
        CloseFolder(entry);
    }
    // With "Sales\North" kept, "Sales" must stay as well. The backslash in the comparison keeps
    // "Sales2" from having that effect.
    for (const std::string& k : Kept)
        if (k.size() > Name.size() && k.compare(0, Name.size() + 1, Name + "\\") == 0) empty = false;
    return empty;
}

// Matching has to come before writing: a member counts as missing until a stored contact has
// marked it, so writing first would add each one again.
void TGALSync::SyncFolder(const std::string& GALFolder, const std::string& Key, TFolderSet& Set) {
    const std::string path = Key.empty() ? GALFolder : GALFolder + "\\" + Key;
    std::string entry;
    if (!OpenFolder(FGroupSessionID, path, false, entry) || entry.empty()) return;
    MatchContacts(entry, Set);
    if (!FResource) MatchGroupEntries(entry, Set);
    WriteEntries(entry, Set);
    CloseFolder(entry);
}

// The lower-cased addresses of a stored list, sorted, as its card would
// give them: each address column of each location row, equal ones once.
bool TGALSync::ReadListAddresses(const std::string& ItemID, std::vector<std::string>& Addresses) {
    TResultTable rows;
    std::string result;
    // False on failure leaves Addresses as it was; WriteGroupEntry then falls back to comparing
    // the whole card.
    if (!QueryToResult("SELECT LctEmail1, LctEmail2, LctEmail3 FROM ContactLocation WHERE LCTITM_ID = " +
                           QuoteSQLString(ItemID),
                       nullptr, false, result) ||
        !rows.Read(result))
        return false;
    // Only equal spellings fall together here. Two that differ in letter case remain two entries
    // after lowering, so such a list does not pass the quick comparison and the card decides.
    std::set<std::string> raw;
    const int32_t columns[] = {rows.Column("LctEmail1"), rows.Column("LctEmail2"), rows.Column("LctEmail3")};
    for (size_t i = 0; i < rows.Lines.size(); ++i)
        for (const int32_t column : columns)
            if (std::string e = rows.Field(i, column); !e.empty()) raw.insert(std::move(e));
    Addresses.clear();
    for (const std::string& e : raw) Addresses.push_back(AnsiLowerCase(e));
    // Sorted again because lower-casing can change the order; the caller compares the result
    // position by position with a sorted set.
    std::sort(Addresses.begin(), Addresses.end());
    return true;
}

// Builds the whole card to find the mark, which is costly, so callers ask this last, after the
// cheap conditions. A contact that gives no card counts as made by someone else and is left alone.
bool TGALSync::MadeBySync(const std::string& Entry, const std::string& ItemID) {
    std::string text;
    std::unique_ptr<TvCard> card;
    ContactToVCard(Entry, ItemID, "", text, &card);
    return card && card->FindX(GALNameProperty) >= 0;
}

// Decides for each contact with an address: a member's contact that is current marks the member,
// an outdated one gives the member its item id for rewriting, and a contact without a member is
// removed if the sync made it.
void TGALSync::MatchContacts(const std::string& Entry, TFolderSet& Set) {
    TGWSessionRef session = FindGWSession(FSessionID, false);
    const std::string ownOwner = session ? session->OwnerID : std::string();
    // Departure: the contact list with locations is read through its
    // narrow form (the same rows, only the columns read here), so the
    // detailed log's "Contacts list=" shows these columns alone.
    const std::string list = GetContactFieldsWithLocations(Entry, "ItmClass = 'C'",
                                                           "ItmClassifyAs,ItmCategory,LctEmail1,ITMOWN_ID,Itm_Modified");
    if (DetailedLog()) GALLog("GAL sync of " + FAddress + ": Contacts list=\r\n" + list);
    TResultTable rows;
    if (!rows.Read(list)) return;
    const int32_t emailColumn = rows.Column("LctEmail1"), idColumn = rows.Column("ITM_ID"),
                  ownerColumn = rows.Column("ITMOWN_ID"), nameColumn = rows.Column("ItmClassifyAs");
    for (size_t i = 0; i < rows.Lines.size(); ++i) {
        const std::string email = AnsiLowerCase(rows.Field(i, emailColumn));
        // Without an address a contact cannot be tied to a member, so it stays untouched.
        if (email.empty()) continue;
        const std::string itemID = rows.Field(i, idColumn);
        const std::string owner = rows.Field(i, ownerColumn);
        if (TGroupUserSync* m = Set.Find(email)) {
            m->Marked = true;
            if (FResource) m->CategoryUpdate = AnsiLowerCase(rows.Field(i, "ItmCategory")) != AnsiLowerCase(FResourceType);
            // The stored display name is compared with the first part of the account name, which
            // is also what WritePerson gives the contact.
            m->NameUpdate = rows.Field(i, nameColumn) != CutAtSemicolon(m->Name);
            if (!m->Remote) {
                // The own card wins when it was changed later than the contact: with the contact
                // changed at 10:00 and the card at 10:05, the contact is rewritten from the card.
                // Itm_Modified is in Unix seconds and is converted for the comparison.
                if (ReadOwnCard(m->Email, m->MyCard) &&
                    UnixTimeToDateTime(static_cast<uint32_t>(StrToNum(rows.Field(i, "Itm_Modified"), true))) <
                        m->MyCard->Modified) {
                    m->MyCardUpdate = true;
                    // The own card replaces the contact as a whole, and WritePerson puts the name
                    // on it as well, so the stored contact need not be read and changed first.
                    m->NameUpdate = m->CategoryUpdate = false;
                }
            }
            m->Update = m->NameUpdate || m->CategoryUpdate || m->MyCardUpdate;
            // A contact added by hand with a member's address is left as it
            // is: rewritten it would carry the sync's mark and go once the
            // member leaves.
            if (m->Update && !MadeBySync(Entry, itemID))
                m->Update = m->NameUpdate = m->CategoryUpdate = m->MyCardUpdate = false;
            // Taking the mark back makes WriteEntries write the member, and the item id makes it
            // write over this contact instead of adding a second one.
            if (m->Update) {
                m->Marked = false;
                m->ID = itemID;
            }
            continue;
        }
        std::string mailbox, domain;
        SplitEmailAddress(email, mailbox, domain, true);
        const bool exists = FAccounts.Find(email).Found;
        // The first two reasons to remove: the address is in a local domain but has no account any
        // more, or the contact belongs to the owner the sync itself works under.
        bool remove = (IsLocalDomain(domain, false) && !exists) || owner == ownOwner;
        // The third reason: WritePerson may have stored the contact under the member's own owner.
        // That is how the contact of somebody who left the group but still has an account is
        // found.
        if (!remove && exists) remove = owner == GetOwnerIDByEmail(email, false);
        // Only what the sync made goes: a contact the owner or a user added by
        // hand to the folder stays, whoever owns it.
        if (remove && MadeBySync(Entry, itemID)) DeleteContact(Entry, itemID, false, "");
    }
}

void TGALSync::MatchGroupEntries(const std::string& Entry, TFolderSet& Set) {
    TGWSessionRef session = FindGWSession(FSessionID, false);
    const std::string ownOwner = session ? session->OwnerID : std::string();
    TResultTable rows;
    if (!rows.Read(GetContactList(Entry, "ItmClass = 'L'", "ItmClassifyAs,ItmUID,ITMOWN_ID", ""))) return;
    for (size_t i = 0; i < rows.Lines.size(); ++i) {
        // WriteGroupEntry puts the group's address into the card as its uid, so the UID of a list
        // is what ties it to a group in the set.
        const std::string uid = AnsiLowerCase(rows.Field(i, "ItmUID"));
        if (uid.empty()) continue;
        if (TGroupUserSync* m = Set.Find("[" + uid + "]")) {
            // The sync writes its lists under its own owner. A list another
            // user made with the group's address as its UID is theirs: it
            // stands for the group as it is, like a contact added by hand
            // for a member, and is neither rewritten nor doubled.
            if (rows.Field(i, "ITMOWN_ID") == ownOwner) {
                // Despite the field's name this is the item id, with which WriteGroupEntry reads
                // the list and writes over it. The member is not marked here, because whether the
                // list changed is found out only there.
                m->UID = rows.Field(i, "ITM_ID");
                Set.ListNames[m->UID] = rows.Field(i, "ItmClassifyAs");
            } else {
                m->Marked = true;
            }
            continue;
        }
        // The sync's entries are named by a group address; a list made by
        // hand (any other UID) stays.
        // The sync only makes lists of local groups: a list imported by hand
        // that keeps another server's group address as its UID stays too.
        if (rows.Field(i, "ITMOWN_ID") == ownOwner && uid.find('@') != std::string::npos &&
            uid.find_first_of(" [];<>") == std::string::npos && IsLocalDomain(uid, false))
            DeleteContact(Entry, rows.Field(i, "ITM_ID"), false, "");
    }
}

// Writes the list of one group if its name or its addresses differ from what is stored, or if
// there is none yet.
void TGALSync::WriteGroupEntry(const std::string& Entry, TFolderSet& Set, TGroupUserSync& M) {
    std::string name;
    const size_t semi = M.Name.find(';');
    // The second part of the account name is preferred: "sales;Sales team" gives "Sales team".
    // With nothing behind the semicolon the part before it is used, and with no name at all the
    // address up to "@".
    if (semi != std::string::npos && semi + 1 < M.Name.size()) name = M.Name.substr(semi + 1);
    if (name.empty()) name = CutAtSemicolon(M.Name);
    if (name.empty()) name = M.Email.substr(0, M.Email.find('@'));
    // Touches the letters a to z only, so a first byte that belongs to a non-ASCII character is
    // not changed.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    if (DetailedLog()) GALLog("GAL sync of " + FAddress + ": Processing Group " + M.Name);

    std::vector<std::string> members;
    // Serves two ends: it drops repeated addresses while members keeps their order, and as a
    // sorted set it can be compared directly with the result of ReadListAddresses.
    std::set<std::string> seen;
    if (M.Email == FAddress) {
        // The synced group itself was expanded as its members were collected.
        for (const std::string& a : FTopMembers)
            if (seen.insert(a).second) members.push_back(a);
    } else {
        // The same choice as in CollectMembers, local single addresses only, so that a nested
        // group's list and the synced group's own list follow one rule.
        TAnsiStringList list;
        ExpandGroupMembers("[" + M.Email + "]", &list, "", false, true, nullptr, gmBareAddress, "", false, nullptr,
                           false, "", 0, false);
        for (int32_t i = 0; i < list.Count(); ++i) {
            const std::string a = AnsiLowerCase(ExtractEmailAddress(CutAtSemicolon(list[i])));
            if (a.empty() || IsBracketedName(a) || !IsLocalDomain(a, false)) continue;
            if (seen.insert(a).second) members.push_back(a);
        }
    }
    // An unchanged list is told from its stored name and addresses alone:
    // reading it whole as a card costs more than all the rest of a rerun.
    if (!M.UID.empty()) {
        // Name and addresses must both agree, and std::equal with two full ranges also compares
        // their lengths. When in doubt the code goes on to the card below.
        const auto stored = Set.ListNames.find(M.UID);
        std::vector<std::string> have;
        if (stored != Set.ListNames.end() && stored->second == name && ReadListAddresses(M.UID, have) &&
            std::equal(have.begin(), have.end(), seen.begin(), seen.end()))
            return;
    }
    std::unique_ptr<TvCard> existing;
    if (!M.UID.empty()) {
        std::string text;
        ContactToVCard(Entry, M.UID, "", text, &existing);
    }
    // A list that does not exist yet or gives no card is written in any case.
    bool write = !existing;
    if (existing) {
        std::vector<std::string> have, want = members;
        for (const TvCardEmail& e : existing->Email) have.push_back(AnsiLowerCase(e.Email));
        std::sort(have.begin(), have.end());
        std::sort(want.begin(), want.end());
        write = have != want || existing->FN != name;
    }
    if (!write) return;
    std::vector<std::pair<std::string, std::string>> named;
    for (const std::string& a : members) {
        std::string memberName;
        // The name shown for a member is taken from this folder's set, then from the stored list,
        // then from the account. The stored list comes second so that a name it already has is not
        // lost when the set knows none.
        if (TGroupUserSync* other = Set.Find(a)) memberName = CutAtSemicolon(other->Name);
        if (memberName.empty() && existing)
            for (const TvCardEmail& e : existing->Email)
                if (AnsiLowerCase(e.Email) == a && !e.Name.empty()) memberName = e.Name;
        if (memberName.empty()) memberName = CutAtSemicolon(FAccounts.Find(a).Name);
        if (DetailedLog())
            GALLog("GAL sync of " + FAddress + ": Analyzing member " + a + " because of group membership in " + M.Email);
        named.emplace_back(memberName, a);
    }
    // With an item id the existing list is written over; with an empty one a new list is added. A
    // failure is logged, and the remaining entries are still written.
    if (AddVCard(Entry, BuildGALGroupVCard(M.Email, name, named), M.UID, ";SETUID").empty())
        GALLog("GAL sync of " + FAddress + ", AddVCard Error: " + GetLastError(FSessionID));
}

// Chooses the card for one member and stores it. New contacts come from the remote card, the own
// card or a built one; outdated contacts from the stored card with the new name or from a newer
// own card.
void TGALSync::WritePerson(const std::string& Entry, TGroupUserSync& M) {
    std::string vcard;
    const std::string name = CutAtSemicolon(M.Name);
    if (M.Remote) {
        vcard = M.vCard;
    } else {
        if (DetailedLog()) GALLog("GAL sync of " + FAddress + ": Processing User " + name);
        // An empty ID means there is no contact yet, so a full card is made. Otherwise one of the
        // two update blocks below supplies the text.
        if (M.ID.empty()) {
            std::unique_ptr<TvCard> own;
            if (ReadOwnCard(M.Email, own)) {
                ApplyGALName(*own, name, FResourceType);
                // MatchContacts knows a contact by its first address column, so the member's
                // address is put in front as the primary internet address. Other addresses of the
                // card stay behind it but lose their primary flag.
                if (own->Email.empty() || AnsiLowerCase(own->Email.front().Email) != M.Email ||
                    !own->Email.front().Types[0] || !own->Email.front().Primary) {
                    for (TvCardEmail& e : own->Email) e.Primary = false;
                    TvCardEmail first;
                    first.Email = M.Email;
                    first.Name = name;
                    first.Types[0] = true;  // internet
                    first.Primary = true;
                    own->Email.insert(own->Email.begin(), first);
                }
                vcard = own->GetVersit();
            } else {
                // For a member without an own card, a minimal one is built from what the account
                // says.
                vcard = BuildGALPersonVCard(M.Email, name, M.sn.Str(), M.given.Str(), FResourceType);
            }
        }
    }
    // Changes the stored card rather than building a new one, so that its other details survive.
    // If ApplyGALName reports nothing to change, as when a user renamed the contact but the
    // account's name is the same, the mark ends the work below.
    if (M.NameUpdate || M.CategoryUpdate) {
        std::string text;
        std::unique_ptr<TvCard> card;
        ContactToVCard(Entry, M.ID, "", text, &card);
        if (card && ApplyGALName(*card, name, FResourceType))
            vcard = card->GetVersit();
        else
            M.Marked = true;
    }
    if (M.MyCardUpdate && M.MyCard) {
        // The result is of no interest here, since the card is newer than the contact and is
        // written either way. The call is still needed, because it puts the sync's mark on the
        // card.
        ApplyGALName(*M.MyCard, name, FResourceType);
        vcard = M.MyCard->GetVersit();
    }
    if (M.Marked) return;
    TGWSessionRef session = FindGWSession(FSessionID, false);
    if (!session) return;
    // The session's owner is swapped for the length of the write, so that the contact belongs to
    // the member. It has to be put back afterwards: lists written next, and the matching of later
    // folders, rely on the sync's own owner.
    const std::string saved = session->OwnerID;
    if (!SharedSettings().GALOwnerIsFolderOwner) {
        std::string owner = GetOwnerIDByEmail(M.Email, false);
        // A local account that has no owner record gets one now. An address without an account
        // stays with the session's owner, and MatchContacts later finds such a contact by that.
        if (owner.empty() && AccountExists(M.Email)) CreateOwner(M.Email, nullptr, owner, 0);
        if (!owner.empty()) session->OwnerID = owner;
    }
    // A card without an address could not be matched on the next run and would be added again
    // then. This also stops an empty card text.
    if (HasEmailLine(vcard)) {
        if (DetailedLog())
            GALLog("GAL sync of " + FAddress + " : " + M.Email + " Addvcard (" + Entry + "," + vcard + "," + M.ID + ")");
        if (AddVCard(Entry, vcard, M.ID, "").empty())
            GALLog("GAL sync of " + FAddress + ", AddVCard Error: " + GetLastError(FSessionID));
    }
    session->OwnerID = saved;
}

// Groups the writes of one folder into one transaction. Exceptions are caught here, so that the
// transaction is ended and the next folder can still be synced.
void TGALSync::WriteEntries(const std::string& Entry, TFolderSet& Set) {
    BeginAPITransaction(FSessionID);
    try {
        for (auto& m : Set.Members) {
            if (m->Group) {
                // A group is passed over if the flag bit is set, or if another user's list stands
                // for it and the sync has none of its own. If both exist, the sync's own list is
                // still kept current.
                if (!(FAccount.GroupwareFlags & 0x40) && (!m->Marked || !m->UID.empty()))
                    WriteGroupEntry(Entry, Set, *m);
                continue;
            }
            if (!m->Marked) WritePerson(Entry, *m);
        }
    } catch (const std::exception& e) {
        GALLog("GAL sync of " + FAddress + " Exception: )" + e.what());
    }
    EndAPITransaction(FSessionID);
}

// Ends a session when it goes out of scope.
class TLogoutOnExit {
public:
    explicit TLogoutOnExit(std::string ID) : FID(std::move(ID)) {}
    ~TLogoutOnExit() { LogoutUser(FID); }
    // A copy would log the same session out a second time, so copying is ruled out.
    TLogoutOnExit(const TLogoutOnExit&) = delete;
    TLogoutOnExit& operator=(const TLogoutOnExit&) = delete;

private:
    std::string FID;
};

// Adapters to the signature the job queue expects. The first argument is the account's address and
// the second the folder; the result is dropped.
void RunSyncGALJob(std::string_view Arg1, std::string_view Arg2) { SyncGAL(Arg1, Arg2); }
void RunSyncAllGALsJob(std::string_view, std::string_view) { SyncAllGALs(); }

} // namespace

std::string CleanHABPath(std::string_view Path) {
    std::string out;
    size_t start = 0;
    while (start <= Path.size()) {
        size_t end = Path.find('\\', start);
        if (end == std::string_view::npos) end = Path.size();
        std::string part = Trim(Path.substr(start, end - start));
        for (char& c : part)
            if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == 0x7F) c = ' ';
        // Trimmed a second time because a replaced character may stand at an edge: "../" has
        // become ".. ", and without this it would not be recognised as ".." below.
        part = Trim(part);
        if (!part.empty() && part != "." && part != "..") out += (out.empty() ? "" : "\\") + part;
        start = end + 1;
    }
    return out;
}

// Cuts the text at the delimiter and takes the cards out of each piece, so one path can hold
// several cards. Outside HAB mode the paths are empty, which puts the cards into the GAL folder.
std::vector<TRemoteGALCard> SplitRemoteGAL(std::string_view Text, bool HABMode) {
    std::vector<TRemoteGALCard> cards;
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find(HABDelimiter, start);
        if (end == std::string_view::npos) end = Text.size();
        const std::string piece(Text.substr(start, end - start));
        start = end + HABDelimiter.size();
        // Serves to find the markers in any letter case. Positions found in it are used on piece,
        // so both texts must have the same length.
        const std::string upper = AnsiUpperCase(piece);
        const size_t begin = upper.find("BEGIN:VCARD");
        if (begin == std::string::npos) continue;
        const std::string path = HABMode ? CleanHABPath(piece.substr(0, begin)) : std::string();
        size_t pos = begin;
        while (pos != std::string::npos && pos < piece.size()) {
            size_t stop = upper.find("END:VCARD", pos);
            // The 9 is the length of "END:VCARD", which belongs to the card. A card that lacks its
            // end line runs to the end of the piece, and the loop stops there.
            stop = stop == std::string::npos ? piece.size() : stop + 9;
            const std::string card = Trim(piece.substr(pos, stop - pos));
            // The line break taken off by Trim is put back, so that the last line of the card is a
            // complete one.
            if (!card.empty()) cards.push_back({path, card + "\r\n"});
            // Text between one card's end and the next card is no card.
            pos = upper.find("BEGIN:VCARD", stop);
        }
    }
    return cards;
}

bool ApplyGALName(TvCard& Card, std::string_view Name, std::string_view ResourceType) {
    // A group card is only compared; neither its name nor its categories are changed here.
    if (Card.Kind == vkGroup) return Card.FN != Name;
    if (!ResourceType.empty()) Card.Categories = std::string(ResourceType);
    const int32_t x = Card.FindX(GALNameProperty);
    // The test is against the name the sync gave last, not against FN. A display name changed by
    // hand on the contact thus stays until the account itself is renamed.
    if (x >= 0 && Card.X[static_cast<size_t>(x)].Value == Name) return false;
    Card.FN = std::string(Name);
    // Cleared first, so that no part of the old name is left beside those taken from the new one.
    Card.Name = {};
    std::string first, title, middle, last;
    SplitFullName(Name, {}, first, title, middle, last);
    Card.Name.GivenName = first;
    Card.Name.PrefixName = title;
    Card.Name.AddName = middle;
    Card.Name.FamilyName = last;
    if (x >= 0)
        Card.X[static_cast<size_t>(x)].Value = std::string(Name);
    else
        Card.X.push_back(GALNameItem(std::string(Name)));
    return true;
}

// Values are escaped as vCard text, so a line break or ";" in a name stays
// in its value instead of starting a property of its own.
std::string BuildGALPersonVCard(std::string_view Email, std::string_view Name, std::string_view LastName,
                                std::string_view FirstName, std::string_view ResourceType) {
    const auto text = [](std::string_view S) { return GetEscapedVersitText(std::string(S), vf8bit); };
    const auto part = [](std::string_view S) { return GetEscapedVersitPart(std::string(S), vf8bit, false); };
    // The n value lists the last name before the first; the semicolon between them is added after
    // the parts are escaped, so it remains a separator. The name also goes into the mark, which
    // makes the contact one of the sync's from the start.
    std::string r = "begin:vcard\r\nfn:" + text(Name) + "\r\nn:" + part(LastName) + ";" + part(FirstName) + "\r\n" +
                    AnsiLowerCase(GALNameProperty) + ":" + text(Name) + "\r\nemail:" + text(Email) + "\r\n";
    if (!ResourceType.empty())
        r += "categories:" + text(ResourceType) + "\r\n";
    else
        r += "impp:xmpp:" + text(Email) + "\r\n";
    return r + "end:vcard\r\n";
}

std::string BuildGALGroupVCard(std::string_view Address, std::string_view Name,
                               const std::vector<std::pair<std::string, std::string>>& Members) {
    const auto text = [](std::string_view S) { return GetEscapedVersitText(std::string(S), vf8bit); };
    // The uid is the group's address, by which MatchGroupEntries finds the list again.
    std::string r = "begin:vcard\r\nx-kind:group\r\nuid:" + text(Address) + "\r\nfn:" + text(Name) + "\r\n";
    // The name stands in a parameter, where a colon or semicolon would end it early, so it is
    // quoted rather than escaped as text.
    for (const auto& [name, address] : Members)
        r += "x-member;cn=" + QuoteVersitParamValue(name, vf8bit) + ":mailto:" + text(address) + "\r\n";
    return r + "end:vcard\r\n";
}

// False means the sync could not be started or broke off with an exception, which is logged and
// not passed on to the job queue.
bool SyncGAL(std::string_view Address, std::string_view GALFolder) {
    try {
        // One sync at a time, across threads and processes: two syncs of one
        // group would each find an entry missing and both write it.
        const TSystemProcessMutexHold held(GALSyncMutexName);
        const TmailStructure& settings = MailSettings();
        std::string sessionID;
        LoginUser(settings.GroupwareSuperUser.View(), settings.GroupwareSuperUserPassword.View(), {}, sessionID, false,
                  {});
        if (sessionID.empty()) return false;
        // Declared after the mutex hold and so destroyed before it: the session has ended by the
        // time another sync may start. It also covers the early returns below.
        TLogoutOnExit logout(sessionID);
        // The login is that of the groupware's super user; from here on the session acts for the
        // account being synced, whose group is opened next.
        if (!SubstituteUser(sessionID, Address)) return false;
        std::string group;
        if (!OpenGroup(sessionID, "", {}, group, 0) || group.empty()) return false;
        TGWSessionRef session;
        int32_t index = 0;
        if (!GetGroupSession(group, session, index) || session->Anonymous) return false;
        TGALSync sync(sessionID, group, std::string(Address));
        return sync.Run(GALFolder);
    } catch (const std::exception& e) {
        GALLog("GAL sync of " + std::string(Address) + " Exception: )" + e.what());
        return false;
    }
}

// Syncs one account after the other, and a failure does not stop the rest. The answer is that of
// the last account synced, and false when no account asked for it. The mutex is taken per account,
// so another sync may run in between.
bool SyncAllGALs() {
    std::string result;
    if (!QueryToResult(FolderGroupsSQL, nullptr, false, result)) return false;
    TResultTable rows;
    if (!rows.Read(result)) return false;
    bool last = false;
    for (size_t i = 0; i < rows.Lines.size(); ++i) {
        const std::string address = GetOwnerEmail(nullptr, GetGroupOwnerID(rows.Field(i, "FDRGRP_ID")));
        // Folder groups without an owner address, or whose address has no account, are passed
        // over.
        if (address.empty()) continue;
        auto setting = std::make_unique<TUserSetting>();
        if (!LookupAccount(address, *setting, true, nullptr, false)) continue;
        // GroupwareFlags is a field of the list and group part of the record
        // only: in the record of any other kind of account its byte belongs
        // to another field, so "bit 0x02" is asked of lists, list servers
        // and groups alone, not of every account.
        const bool listKind = setting->Attribute == aaMailingList || setting->Attribute == aaListServer ||
                              setting->Attribute == aaGroup;
        // The empty folder name leaves the choice of the folder to FindGALFolder.
        if (listKind && (setting->GroupwareFlags & 0x02)) last = SyncGAL(address, "");
    }
    return last;
}

// Makes the two job kinds known to the queue, which reaches this code through the registered
// functions.
void InitGWGlobalAddressList() {
    SetGroupwareJobRunner(gjtSyncGAL, RunSyncGALJob);
    SetGroupwareJobRunner(gjtSyncAllGALs, RunSyncAllGALsJob);
}

// Takes the functions out again, so that the queue holds no pointer into this unit after it has
// been shut down.
void FiniGWGlobalAddressList() {
    SetGroupwareJobRunner(gjtSyncGAL, nullptr);
    SetGroupwareJobRunner(gjtSyncAllGALs, nullptr);
}

} // namespace corvane
