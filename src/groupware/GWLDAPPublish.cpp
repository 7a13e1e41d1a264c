#include "groupware/GWLDAPPublish.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "accounts/LDAPSyncUnit.h"
#include "accounts/LDAPUnit.h"
#include "groupware/GWContacts.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperUnit.h"
#include "lib/ApiResultTable.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/LDAPNames.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "net/WinsockExtras.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"
#include "versit/VersitCard.h"
#include "versit/VersitLDIF.h"

namespace corvane {

namespace {

// The answer of a search the server cut short at its size limit.
constexpr int LDAP_SIZELIMIT_EXCEEDED_CODE = 4;
constexpr int LDAP_NOT_ALLOWED_ON_NONLEAF_CODE = 66;
constexpr int LDAP_ALREADY_EXISTS_CODE = 68;
constexpr int LDAP_MOD_DELETE_OP = 1;
// Rounds a move makes for entries put into the old container while it
// runs, before it gives up (a later call goes on).
constexpr int MoveRounds = 8;
// Held by a container while a rename fills it: a value naming the
// container it is moved from. A rename that stopped part-way finds it and
// goes on.
constexpr const char* RenameMarker = "seeAlso";

// Not the old DN itself: a user's own seeAlso may link to the old
// container, and must neither let a rename pour into another's container
// nor be dropped with the marker.
std::string RenameMarkerValue(const std::string& OldDN) { return "cn=corvane rename source," + OldDN; }

void LDAPLog(const std::string& Text, uint8_t Level) { LogLine(ltADsync, "SYSTEM", Text, Level); }

// "name: value" in the LDIF safe form, with its line end.
std::string SafeLine(std::string_view Name, std::string_view Value) {
    std::string line(Name);
    if (IsLDIFSafeString(Value))
        line += ": " + std::string(Value);
    else
        line += ":: " + Base64Encode(Value);
    return line + "\r\n";
}

std::string BaseDN() { return ExpandDomainTemplate(SharedSettings().ContactsLDAPBaseDN.View(), "", ""); }

// One connection, bound with the configured credentials; closed when dropped.
class TPublishConnection {
public:
    TPublishConnection() {
        const TSharedSettings& s = SharedSettings();
        if (!CreateLDAPDriver(nullptr)) {
            LDAPLog("ldap bind error: 'no LDAP library', user='" + s.ContactsLDAPBindDN.Str() + "'", 1);
            return;
        }
        uint16_t port = 389;
        bool secure = false;
        std::string rest;
        ParseLDAPURL(s.ContactsLDAPServer.View(), port, secure, rest);
        const size_t slash = rest.find('/');
        if (slash != std::string::npos) rest.erase(slash);
        std::string address, host;
        uint16_t actual = port;
        ParseHostAddressPort(rest, port, address, host, actual);
        FLD = LDAPConnect(address.empty() ? host : address, actual, secure);
        const int rc = FLD ? LDAPBind(FLD, s.ContactsLDAPBindDN.Str(), s.ContactsLDAPBindPassword.Str(),
                                      LDAP_AUTH_SIMPLE_METHOD)
                           : -1;
        if (rc != 0) {
            LDAPLog("ldap bind error: '" + (FLD ? LDAPErrorText(rc) : std::string("cannot connect")) + "', user='" +
                        s.ContactsLDAPBindDN.Str() + "'",
                    1);
            Close();
        }
    }
    ~TPublishConnection() { Close(); }
    TPublishConnection(const TPublishConnection&) = delete;
    TPublishConnection& operator=(const TPublishConnection&) = delete;

    TLDAPHandle Handle() const { return FLD; }

private:
    void Close() {
        if (FLD) LDAPUnbind(FLD);
        FLD = nullptr;
    }
    TLDAPHandle FLD = nullptr;
};

struct TFoundEntry {
    std::string DN;
    std::string LDIF;
};

// Appends the entries of a search's answer Res to Entries and frees it.
void TakeEntries(TLDAPHandle LD, TLDAPMessage Res, std::vector<TFoundEntry>& Entries) {
    TLDAPDriver& d = *LDAPDriver();
    for (TLDAPMessage e = Res ? d.ldap_first_entry(LD, Res) : nullptr; e; e = d.ldap_next_entry(LD, e)) {
        TFoundEntry f;
        d.ldap_get_dn(LD, e, f.DN);
        LDAPEntryToLDIF(LD, Res, 1, e, f.LDIF);
        Entries.push_back(std::move(f));
    }
    if (Res) LDAPMsgFree(Res);
}

// The entries of a search below Base (scope 2, or Scope); false when it
// failed.
bool SearchEntries(TLDAPHandle LD, const std::string& Base, const std::string& Filter,
                   std::vector<TFoundEntry>& Entries, int* Code = nullptr, int Scope = 2) {
    TLDAPMessage res = nullptr;
    const int rc = LDAPSearchToLDIFSync(LD, Base, Scope, Filter, {}, 0, res);
    if (Code) *Code = rc;
    if (rc != 0) {
        if (res) LDAPMsgFree(res);
        return false;
    }
    TakeEntries(LD, res, Entries);
    return true;
}

// The uid values of an entry's LDIF as given by the server.
std::vector<std::string> UIDValues(const std::string& LDIF) {
    std::vector<std::string> values;
    size_t pos = 0;
    std::string_view line;
    while (NextLine(LDIF, pos, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || LowerCaseA(line.substr(0, colon)) != "uid") continue;
        if (line.substr(colon, 2) == "::")
            values.push_back(Base64Decode(TrimWhitespace(line.substr(colon + 2))));
        else
            values.emplace_back(line.substr(std::min(line.size(), colon + 2)));
    }
    return values;
}

// Whether ID is one of the entry's uid values exactly: the server matches
// uids without case, and another contact's id may differ in case only.
bool HoldsUID(const TFoundEntry& Entry, std::string_view ID) {
    const std::vector<std::string> uids = UIDValues(Entry.LDIF);
    return std::find(uids.begin(), uids.end(), ID) != uids.end();
}

// The DN of the contact's entry below Container; empty when none.
std::string FindContactDN(TLDAPHandle LD, const std::string& Container, std::string_view ItemID) {
    const std::string filter = "(uid=" + EscapeLDAPFilterValue(ItemID) + ")";
    std::vector<TFoundEntry> found;
    int rc = 0;
    if (!SearchEntries(LD, Container, filter, found, &rc)) {
        LDAPLog("ldap search error: '" + LDAPErrorText(rc) + "', dn='" + Container + "', scope='2', filter='" +
                    filter + "' ",
                1);
        return {};
    }
    // The DN as the server names it, not read back from LDIF text (which
    // gives a Base64 form for DNs that are no safe string).
    for (const TFoundEntry& e : found)
        if (HoldsUID(e, ItemID)) return e.DN;
    return {};
}

// The text after the first "," that no backslash escapes; empty when none.
std::string ParentDN(const std::string& DN) {
    for (size_t i = 0; i < DN.size(); ++i) {
        if (DN[i] == '\\') {
            ++i;
            continue;
        }
        if (DN[i] == ',') return DN.substr(i + 1);
    }
    return {};
}

std::string FirstRDN(const std::string& DN) {
    const std::string parent = ParentDN(DN);
    return parent.empty() ? DN : DN.substr(0, DN.size() - parent.size() - 1);
}

bool AddEntry(TLDAPHandle LD, const std::string& DN, const std::string& LDIF) {
    const int rc = LDIFToAttributeList(LD, DN, LDIF, false, true);
    if (rc != 0) LDAPLog("ldap ldif action error: '" + LDAPErrorText(rc) + "', dn='" + DN + "', ldif='" + LDIF + "'", 1);
    return rc == 0;
}

// Marker: the DN a rename moves the container from (empty: none).
bool AddContainer(TLDAPHandle LD, const std::string& DN, std::string_view Title, const std::string& Marker = {}) {
    const std::string ldif =
        LDAPGroupContainerLDIF(Title) + (Marker.empty() ? "" : SafeLine(RenameMarker, RenameMarkerValue(Marker)));
    const int rc = LDIFToAttributeList(LD, DN, ldif, false, true);
    if (rc != 0) {
        LDAPLog("ldap AddDN error: '" + LDAPErrorText(rc) + "', dn='" + DN + "', ldif='" + ldif + "'", 1);
        return false;
    }
    LDAPLog("ldap AddDN action: '" + LDAPErrorText(rc) + "', base='" + DN + "', ldif='" + ldif + "'", 4);
    return true;
}

// Deletes the contact's entry below each of Containers, old containers of
// moves into this one that have not ended: moved in later, an older entry
// would replace the one published now or land beside it, and a removed
// contact would come back. Removed tells whether one was deleted; false
// when one could not be looked for or deleted.
bool RemoveFromUnended(TLDAPHandle LD, const std::vector<std::string>& Containers, std::string_view ContactID,
                       bool& Removed) {
    const std::string filter = "(uid=" + EscapeLDAPFilterValue(ContactID) + ")";
    for (const std::string& old : Containers) {
        std::vector<TFoundEntry> found;
        int rc = 0;
        if (!SearchEntries(LD, old, filter, found, &rc)) {
            if (rc == LDAP_NO_SUCH_OBJECT_CODE) continue;  // the move ended meanwhile
            LDAPLog("ldap search error: '" + LDAPErrorText(rc) + "', dn='" + old + "', scope='2', filter='" + filter +
                        "' ",
                    1);
            return false;
        }
        for (const TFoundEntry& e : found) {
            if (!HoldsUID(e, ContactID)) continue;
            rc = LDAPDeleteEntry(LD, e.DN);
            if (rc != 0 && rc != LDAP_NO_SUCH_OBJECT_CODE) {
                LDAPLog("ldap delete error: '" + LDAPErrorText(rc) + "', dn='" + e.DN + "'", 1);
                return false;
            }
            Removed = Removed || rc == 0;
        }
    }
    return true;
}

// The LDIF with its note ("info", which the inetOrgPerson class of a stock
// schema does not allow: the server refuses the whole entry) under
// "description", which it allows.
std::string NoteAsDescription(const std::string& LDIF) {
    std::string out;
    size_t pos = 0;
    while (pos < LDIF.size()) {
        size_t end = LDIF.find('\n', pos);
        end = end == std::string::npos ? LDIF.size() : end + 1;
        const std::string_view line(LDIF.data() + pos, end - pos);
        if (LowerCaseA(line.substr(0, 5)) == "info:")
            out += "description:" + std::string(line.substr(5));
        else
            out += line;
        pos = end;
    }
    return out;
}

// Unended: see RemoveFromUnended.
bool PublishOne(TGWSessionObject& Session, int32_t GroupIndex, TLDAPHandle LD, const std::string& Container,
                std::string_view ContactID, TLDAPSyncType Action, const std::vector<std::string>& Unended = {}) {
    bool removed = false;
    if (Action == lstDelete) {
        if (!RemoveFromUnended(LD, Unended, ContactID, removed)) return false;
        const std::string dn = FindContactDN(LD, Container, ContactID);
        if (dn.empty()) return removed;
        const int rc = LDAPDeleteEntry(LD, dn);
        if (rc != 0) LDAPLog("ldap delete error: '" + LDAPErrorText(rc) + "', dn='" + dn + "'", 1);
        return rc == 0;
    }
    const std::string groupSession = Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID;
    TvCard card;
    if (!card.SetVersit(GetContactVCard(groupSession, ContactID, "")) || card.FN.empty()) return false;
    // A private or confidential contact is its owner's: the directory shows
    // it to everyone who reads it, so it is not published there, and an
    // entry published while it was public goes.
    if (card.Class_ != vcPublic) {
        if (!RemoveFromUnended(LD, Unended, ContactID, removed)) return false;
        const std::string dn = FindContactDN(LD, Container, ContactID);
        if (dn.empty()) return true;
        const int rc = LDAPDeleteEntry(LD, dn);
        if (rc != 0) LDAPLog("ldap delete error: '" + LDAPErrorText(rc) + "', dn='" + dn + "'", 1);
        return rc == 0;
    }
    // Only once there is a card to publish in its place: a contact not
    // published keeps its entry, wherever it is.
    if (!RemoveFromUnended(LD, Unended, ContactID, removed)) return false;
    const std::string old = FindContactDN(LD, Container, ContactID);
    if (!old.empty()) LDAPDeleteEntry(LD, old);
    if (card.Name.FamilyName.empty()) card.Name.FamilyName = card.FN;
    std::string ldif;
    VCardToLDIF(card, ldif);
    ldif = "objectClass: inetOrgPerson\r\n" + SafeLine("uid", ContactID) + NoteAsDescription(ldif);
    const std::string email = card.Email.empty() ? std::string() : card.Email.front().Email;
    return AddEntry(LD, LDAPContactDN(card.FN, email, Container), ldif);
}

// The entries one level below Parent matching Filter, as many as the server
// gives in one answer. Partial tells that it held back more (its size
// limit); false when the search failed otherwise.
bool ChildEntries(TLDAPHandle LD, const std::string& Parent, const std::string& Filter,
                  std::vector<TFoundEntry>& Entries, bool& Partial) {
    TLDAPMessage res = nullptr;
    const int rc = LDAPSearchToLDIFSync(LD, Parent, /*Scope=*/1, Filter, {}, 0, res);
    Partial = rc == LDAP_SIZELIMIT_EXCEEDED_CODE;
    if (rc != 0 && !Partial) {
        if (res) LDAPMsgFree(res);
        LDAPLog("ldap search error: '" + LDAPErrorText(rc) + "', dn='" + Parent + "', scope='1', filter='" + Filter +
                    "' ",
                1);
        return false;
    }
    TakeEntries(LD, res, Entries);
    return true;
}

// Runs Step on the children of Parent matching Filter until none is left.
// Step is true only when it removed the child it was given, so every
// round's answer holds new ones and a server size limit only makes more
// rounds; a failed step, or an answer cut short with no entry in it, ends
// the walk with false.
bool WalkChildren(TLDAPHandle LD, const std::string& Parent, const std::string& Filter,
                  const std::function<bool(const TFoundEntry&)>& Step) {
    for (;;) {
        std::vector<TFoundEntry> round;
        bool partial = false;
        if (!ChildEntries(LD, Parent, Filter, round, partial)) return false;
        if (round.empty()) {
            if (partial)
                LDAPLog("ldap search error: '" + LDAPErrorText(LDAP_SIZELIMIT_EXCEEDED_CODE) + "', dn='" + Parent +
                            "', scope='1', filter='" + Filter + "' ",
                        1);
            return !partial;
        }
        for (const TFoundEntry& e : round)
            if (!Step(e)) return false;
    }
}

// Deletes DN and everything below it, the deepest first.
bool DeleteTree(TLDAPHandle LD, const std::string& DN) {
    if (!WalkChildren(LD, DN, "(objectclass=*)", [&](const TFoundEntry& E) { return DeleteTree(LD, E.DN); }))
        return false;
    const int rc = LDAPDeleteEntry(LD, DN);
    if (rc != 0) LDAPLog("ldap delete error: '" + LDAPErrorText(rc) + "', dn='" + DN + "'", 1);
    return rc == 0;
}

bool SameDN(const std::string& A, const std::string& B) { return LowerCaseA(A) == LowerCaseA(B); }

// The attribute lines of an entry's LDIF, its dn line left out, sorted.
std::vector<std::string> AttributeLines(const std::string& LDIF) {
    std::vector<std::string> lines;
    size_t pos = 0;
    std::string_view line;
    while (NextLine(LDIF, pos, line))
        if (!line.empty() && LowerCaseA(line.substr(0, 3)) != "dn:") lines.emplace_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The uid lines of an entry's LDIF, sorted.
std::vector<std::string> UIDLines(const std::string& LDIF) {
    std::vector<std::string> lines = AttributeLines(LDIF);
    std::erase_if(lines,
                  [](const std::string& l) { return LowerCaseA(std::string_view(l).substr(0, l.find(':'))) != "uid"; });
    return lines;
}

// The attribute names of an entry's LDIF, lower case.
std::vector<std::string> AttributeNames(const std::string& LDIF) {
    std::vector<std::string> names;
    for (const std::string& l : AttributeLines(LDIF)) {
        std::string name = LowerCaseA(std::string_view(l).substr(0, l.find(':')));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// The copy at DN of Entry, found there already, made to hold Entry's values.
// It may be one a rename made before it stopped, after which a publish by a
// session still holding the old title replaced Entry; or an entry published
// there earlier under that name. Taken as it is, the moved entry would be
// lost and the stale one stay. The copy is modified, not deleted and added
// again, as entries moved below it earlier would go with it.
bool MatchCopy(TLDAPHandle LD, const std::string& DN, const TFoundEntry& Entry) {
    std::vector<TFoundEntry> found;
    int rc = 0;
    if (!SearchEntries(LD, DN, "(objectclass=*)", found, &rc, /*Scope=*/0) || found.empty()) {
        LDAPLog("ldap search error: '" + LDAPErrorText(rc) + "', dn='" + DN + "', scope='0', filter='" +
                    "(objectclass=*)' ",
                1);
        return false;
    }
    const std::string& copy = found.front().LDIF;
    // Another contact's entry under the same name (published there while
    // the move had not ended) is not overwritten: as with a publish, the
    // entry that holds the name first keeps it, and the moved one goes.
    if (UIDLines(copy) != UIDLines(Entry.LDIF)) {
        LDAPLog("ldap rename error: 'the name is taken by another contact', dn='" + DN + "', from='" + Entry.DN + "'",
                1);
        return true;
    }
    if (AttributeLines(copy) == AttributeLines(Entry.LDIF)) return true;
    rc = LDIFToAttributeList(LD, DN, Entry.LDIF, false, /*Add=*/false);
    if (rc != 0) {
        LDAPLog("ldap ldif action error: '" + LDAPErrorText(rc) + "', dn='" + DN + "', ldif='" + Entry.LDIF + "'", 1);
        return false;
    }
    // What only the copy holds goes.
    const std::vector<std::string> keep = AttributeNames(Entry.LDIF);
    std::vector<std::string> gone;
    for (const std::string& name : AttributeNames(copy))
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) gone.push_back(name);
    if (gone.empty()) return true;
    char* none[] = {nullptr};
    std::vector<TLDAPMod> mods;
    for (std::string& name : gone) mods.push_back(TLDAPMod{LDAP_MOD_DELETE_OP, name.data(), none});
    std::vector<PLDAPMod> list;
    for (TLDAPMod& m : mods) list.push_back(&m);
    list.push_back(nullptr);
    rc = LDAPModifyEntry(LD, DN, list.data());
    if (rc != 0) LDAPLog("ldap modify error: '" + LDAPErrorText(rc) + "', dn='" + DN + "'", 1);
    return rc == 0;
}

// Deletes the entries below Parent (one level) of Entry's contact other than
// its copy at DN: an older entry under another name, left there while a
// session still holding the old title published the contact anew, would
// stay beside it. A contact has one entry. One that cannot be deleted (it
// has entries below it) is logged and kept.
void DropOtherEntriesOfContact(TLDAPHandle LD, const TFoundEntry& Entry, const std::string& DN,
                               const std::string& Parent) {
    const std::vector<std::string> uid = UIDLines(Entry.LDIF), values = UIDValues(Entry.LDIF);
    if (values.size() != 1) return;
    const std::string& value = values.front();
    std::vector<TFoundEntry> found;
    // The server matches uids without case: the lines are compared as well.
    if (!SearchEntries(LD, Parent, "(uid=" + EscapeLDAPFilterValue(value) + ")", found, nullptr, /*Scope=*/1) ||
        found.size() < 2)
        return;
    std::vector<TFoundEntry> self;
    if (!SearchEntries(LD, DN, "(objectclass=*)", self, nullptr, /*Scope=*/0) || self.empty()) return;
    for (const TFoundEntry& e : found) {
        if (SameDN(e.DN, self.front().DN) || UIDLines(e.LDIF) != uid) continue;
        const int rc = LDAPDeleteEntry(LD, e.DN);
        if (rc != 0) LDAPLog("ldap delete error: '" + LDAPErrorText(rc) + "', dn='" + e.DN + "'", 1);
    }
}

// Copies Entry below NewParent, its own children below the copy, then
// deletes Entry with what is left below it. A copy there already is made to
// hold Entry's values (MatchCopy).
bool MoveTree(TLDAPHandle LD, const TFoundEntry& Entry, const std::string& NewParent) {
    const std::string dn = FirstRDN(Entry.DN) + "," + NewParent;
    const int rc = LDIFToAttributeList(LD, dn, Entry.LDIF, false, true);
    if (rc != 0 && rc != LDAP_ALREADY_EXISTS_CODE) {
        LDAPLog("ldap ldif action error: '" + LDAPErrorText(rc) + "', dn='" + dn + "', ldif='" + Entry.LDIF + "'", 1);
        return false;
    }
    if (rc == LDAP_ALREADY_EXISTS_CODE && !MatchCopy(LD, dn, Entry)) return false;
    DropOtherEntriesOfContact(LD, Entry, dn, NewParent);
    if (!WalkChildren(LD, Entry.DN, "(cn=*)", [&](const TFoundEntry& E) { return MoveTree(LD, E, dn); }))
        return false;
    return DeleteTree(LD, Entry.DN);
}

// True when the container DN is being filled by a rename from OldDN.
bool IsRenameTarget(TLDAPHandle LD, const std::string& DN, const std::string& OldDN) {
    std::vector<TFoundEntry> found;
    // The server compares the DNs, as it wrote the value its own way.
    return SearchEntries(LD, DN,
                         "(" + std::string(RenameMarker) + "=" + EscapeLDAPFilterValue(RenameMarkerValue(OldDN)) + ")",
                         found, nullptr, /*Scope=*/0) &&
           !found.empty();
}

// Deletes the marker value alone: other seeAlso values are the user's.
bool DropRenameMarker(TLDAPHandle LD, const std::string& DN, const std::string& OldDN) {
    std::string type = RenameMarker, value = RenameMarkerValue(OldDN);
    char* values[] = {value.data(), nullptr};
    TLDAPMod mod{LDAP_MOD_DELETE_OP, type.data(), values};
    PLDAPMod mods[] = {&mod, nullptr};
    const int rc = LDAPModifyEntry(LD, DN, mods);
    if (rc != 0) LDAPLog("ldap modify error: '" + LDAPErrorText(rc) + "', dn='" + DN + "'", 1);
    return rc == 0;
}

// A title that changes letter case only names the same entry, since DNs
// compare without case: a new container could not be made beside it. The
// entry is renamed in place, with what is below it, and its values take
// the new case.
bool RenameContainerCase(TLDAPHandle LD, const std::string& OldDN, const std::string& NewDN,
                         std::string_view NewTitle) {
    const std::string rdn = FirstRDN(NewDN);
    const int rc = LDAPDriver()->ldap_rename_s(LD, OldDN, rdn, nullptr, /*DeleteOldRDN=*/1);
    if (rc != 0) {
        LDAPLog("ldap rename error: '" + LDAPErrorText(rc) + "', dn='" + OldDN + "', newrdn='" + rdn + "'", 1);
        return false;
    }
    const std::string ldif = SafeLine("cn", NewTitle) + SafeLine("sn", NewTitle);
    const int mrc = LDIFToAttributeList(LD, NewDN, ldif, false, /*Add=*/false);
    if (mrc != 0)
        LDAPLog("ldap ldif action error: '" + LDAPErrorText(mrc) + "', dn='" + NewDN + "', ldif='" + ldif + "'", 1);
    return mrc == 0;
}

// The old containers whose renames into DN stopped part-way, named by the
// markers among Values (DN's seeAlso values).
// A rename only ever moves one group container below Base into another, so
// a marker naming anything else (the base, DN itself, an entry inside a
// container, a place outside the base) was not written by one: acting on it
// would pour foreign entries into DN and delete them where they were. It is
// logged and left alone.
std::vector<std::string> RenameSources(const std::vector<std::string>& Values, const std::string& DN,
                                       const std::string& Base) {
    const std::string prefix = RenameMarkerValue("");
    // The server may write the DN in its own case.
    const std::string base = LowerCaseA(Base), self = LowerCaseA(DN);
    std::vector<std::string> sources;
    for (const std::string& v : Values) {
        if (v.size() <= prefix.size() || LowerCaseA(std::string_view(v).substr(0, prefix.size())) != prefix) continue;
        std::string old = v.substr(prefix.size());
        const std::string low = LowerCaseA(old);
        if (LowerCaseA(ParentDN(DN)) != base || LowerCaseA(ParentDN(old)) != base || low == self) {
            LDAPLog("ldap rename error: 'the marker names no other group container', dn='" + DN + "', value='" +
                        v + "'",
                    1);
            continue;
        }
        sources.push_back(std::move(old));
    }
    return sources;
}

// Moves between containers run one at a time, in every process of the
// server: two of them on one container each delete what the other has just
// moved and fail half-way, and one may copy back an entry a publish has
// replaced meanwhile.
constexpr const char* MoveLockName = "CorvaneLDAPContainerMove";

// The moves begun and not ended, kept beside the configuration: one line
// per move, the old and the new container's DN in Base64. A move is noted
// before its first directory write, since one that stops there leaves
// nothing in the directory to go on from, while the group already has its
// new title: its old container would stay for ever. Written under the move
// lock only; a publish reads it once without, to take the lock only when a
// move is noted.
std::string MoveJournalPath() { return GetConfigPath() + "ldapmoves.dat"; }

struct TNotedMove {
    std::string From, To;
};

// The noted moves; Readable false when the list is there but cannot be
// read whole (then none are given).
std::vector<TNotedMove> ReadMoveJournal(bool* Readable = nullptr) {
    std::string text;
    bool incomplete = false;
    LoadFileToString(MoveJournalPath(), /*DeleteAfter=*/false, /*UTF8Name=*/true, /*StripBOM=*/false, &incomplete,
                     text);
    const bool readable = !incomplete || !FileExistsByName(MoveJournalPath(), true);
    if (Readable) *Readable = readable;
    std::vector<TNotedMove> moves;
    if (!readable) return moves;
    size_t pos = 0;
    std::string_view line;
    while (NextLine(text, pos, line)) {
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        TNotedMove m{Base64Decode(line.substr(0, blank)), Base64Decode(line.substr(blank + 1))};
        if (!m.From.empty() && !m.To.empty()) moves.push_back(std::move(m));
    }
    return moves;
}

bool WriteMoveJournal(const std::vector<TNotedMove>& Moves) {
    std::string text;
    for (const TNotedMove& m : Moves) text += Base64Encode(m.From) + " " + Base64Encode(m.To) + "\r\n";
    const bool ok = SaveStringToFile(text, MoveJournalPath(), /*DeleteIfEmpty=*/true, /*Append=*/false,
                                     /*UTF8Name=*/true, /*SafeReplace=*/true);
    if (!ok) LDAPLog("ldap rename error: 'the list of moves could not be saved', file='" + MoveJournalPath() + "'", 1);
    return ok;
}

// False when the move could not be noted: a list that cannot be read is
// not written anew, as that would drop the moves noted in it.
bool NoteMove(const std::string& From, const std::string& To) {
    bool readable = true;
    std::vector<TNotedMove> moves = ReadMoveJournal(&readable);
    if (!readable) {
        LDAPLog("ldap rename error: 'the list of moves could not be read', file='" + MoveJournalPath() + "'", 1);
        return false;
    }
    for (const TNotedMove& m : moves)
        if (SameDN(m.From, From) && SameDN(m.To, To)) return true;
    moves.push_back({From, To});
    return WriteMoveJournal(moves);
}

void ForgetMove(const std::string& From, const std::string& To) {
    std::vector<TNotedMove> moves = ReadMoveJournal();
    const size_t before = moves.size();
    std::erase_if(moves, [&](const TNotedMove& m) { return SameDN(m.From, From) && SameDN(m.To, To); });
    if (moves.size() != before) WriteMoveJournal(moves);
}

// The old containers of the noted moves into To.
std::vector<std::string> NotedSources(const std::string& To) {
    std::vector<std::string> sources;
    for (const TNotedMove& m : ReadMoveJournal())
        if (SameDN(m.To, To)) sources.push_back(m.From);
    return sources;
}

bool LogContainerSearchError(int Code, const std::string& DN) {
    LDAPLog("ldap search error: '" + LDAPErrorText(Code) + "', dn='" + DN + "', scope='0', filter='" +
                "(objectclass=*)' ",
            1);
    return false;
}

// Moves every entry below OldDN into DN, deletes OldDN and drops DN's
// marker. Entry by entry, one level at a time: reading the whole container
// in one search fails for a bind user under a server size limit once the
// group holds more entries than the limit. So each entry is deleted as soon
// as it is copied, and every round's search finds new ones.
// The old container is deleted alone, not with what is below it: a session
// still holding the old title may publish into it after the walk's last
// search, and that contact would go with it. The server refuses to delete
// a container with entries below it; those are moved in another round.
bool MoveContainer(TLDAPHandle LD, const std::string& OldDN, const std::string& DN) {
    for (int round = 0; round < MoveRounds; ++round) {
        if (!WalkChildren(LD, OldDN, "(cn=*)", [&](const TFoundEntry& E) { return MoveTree(LD, E, DN); }))
            return false;
        const int rc = LDAPDeleteEntry(LD, OldDN);
        if (rc == 0) return DropRenameMarker(LD, DN, OldDN);
        if (rc != LDAP_NOT_ALLOWED_ON_NONLEAF_CODE) {
            LDAPLog("ldap delete error: '" + LDAPErrorText(rc) + "', dn='" + OldDN + "'", 1);
            return false;
        }
        // Entries no rename moves (without a cn) go with the container.
        if (!WalkChildren(LD, OldDN, "(!(cn=*))", [&](const TFoundEntry& E) { return DeleteTree(LD, E.DN); }))
            return false;
    }
    LDAPLog("ldap rename error: 'entries keep arriving in the old container', dn='" + OldDN + "'", 1);
    return false;
}

// The end of a rename that stopped part-way: MoveContainer, or only the
// marker's removal when the old container is gone already.
bool FinishRename(TLDAPHandle LD, const std::string& OldDN, const std::string& DN) {
    std::vector<TFoundEntry> self;
    int rc = 0;
    if (SearchEntries(LD, OldDN, "(objectclass=*)", self, &rc, /*Scope=*/0)) return MoveContainer(LD, OldDN, DN);
    if (rc != LDAP_NO_SUCH_OBJECT_CODE) return LogContainerSearchError(rc, OldDN);
    return DropRenameMarker(LD, DN, OldDN);
}

// A noted move of OldDN into DN (titled Title) carried on from where it
// stopped, under the move lock: the new container made when missing, the
// entries moved. The note goes once nothing is left to do, or when DN is
// there without the move's marker (another's container took the name: it
// is left alone). True when the move has ended.
bool ContinueNotedMove(TLDAPHandle LD, const std::string& OldDN, const std::string& DN, std::string_view Title) {
    std::vector<TFoundEntry> self, target;
    int rc = 0, targetRC = 0;
    const bool oldFound = SearchEntries(LD, OldDN, "(objectclass=*)", self, &rc, /*Scope=*/0);
    if (!oldFound && rc != LDAP_NO_SUCH_OBJECT_CODE) return LogContainerSearchError(rc, OldDN);
    const bool targetFound = SearchEntries(LD, DN, "(objectclass=*)", target, &targetRC, /*Scope=*/0);
    if (!targetFound && targetRC != LDAP_NO_SUCH_OBJECT_CODE) return LogContainerSearchError(targetRC, DN);
    const bool marked = targetFound && IsRenameTarget(LD, DN, OldDN);
    if (oldFound && targetFound && !marked) {
        LDAPLog("ldap rename error: 'the new container is taken by another group', dn='" + DN + "', from='" + OldDN +
                    "'",
                1);
        ForgetMove(OldDN, DN);
        return false;
    }
    if (oldFound) {
        if (!targetFound && !AddContainer(LD, DN, Title, OldDN)) return false;
        if (!MoveContainer(LD, OldDN, DN)) return false;
    } else if (marked && !DropRenameMarker(LD, DN, OldDN)) {
        return false;
    }
    ForgetMove(OldDN, DN);
    return true;
}

// Every noted move into DN carried on, under the move lock; false when one
// of them did not end.
bool ContinueNotedMoves(TLDAPHandle LD, const std::string& DN, std::string_view Title) {
    const TSystemProcessMutexHold lock(MoveLockName);
    for (const std::string& old : NotedSources(DN))
        if (!ContinueNotedMove(LD, old, DN, Title)) return false;
    return true;
}

void LogUnended(const std::string& DN, const std::vector<std::string>& Unended) {
    for (const std::string& old : Unended)
        LDAPLog("ldap rename error: 'the move into the container has not ended; published all the same', dn='" + DN +
                    "', from='" + old + "'",
                1);
}

bool PublishesToLDAPHook(TGWSessionObject& Session, int32_t Index) {
    return ShouldPublishContactsToLDAP(Session, Index);
}

void RenameHook(TGWSessionObject& Session, int32_t Index, std::string_view NewTitle) {
    if (ShouldPublishContactsToLDAP(Session, Index)) RenameLDAPGroupEntry(Session, Index, NewTitle);
}

} // namespace

std::string LDAPGroupContainerDN(std::string_view Title, std::string_view BaseDN) {
    if (Title.empty()) return std::string(BaseDN);
    return "cn=" + EscapeDNValue(Title) + "," + std::string(BaseDN);
}

std::string LDAPContactDN(std::string_view FN, std::string_view Email, std::string_view ContainerDN) {
    std::string dn = "cn=" + EscapeDNValue(FN);
    if (!Email.empty()) dn += "+mail=" + EscapeDNValue(Email);
    return dn + "," + std::string(ContainerDN);
}

// Each value in the LDIF safe form: a title holding a line break would
// otherwise add attributes of its own.
std::string LDAPGroupContainerLDIF(std::string_view Title) {
    return "objectClass: inetOrgPerson\r\n" + SafeLine("cn", Title) + SafeLine("sn", Title);
}

bool ShouldPublishContactsToLDAP(TGWSessionObject& Session, int32_t GroupIndex) {
    if (!SharedSettings().PublishContactsToLDAP) return false;
    if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return false;
    const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
    if (!g.GroupRealGlobal) return false;
    return g.GroupFolder.empty() || g.GroupFolder == "Contacts" || g.IsGAL || g.IsHAB;
}

bool PublishContactToLDAP(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                          TLDAPSyncType Action) {
    if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return false;
    try {
        TPublishConnection c;
        if (!c.Handle()) return false;
        const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
        const std::string base = BaseDN();
        const std::string container = LDAPGroupContainerDN(g.GroupTitle, base);
        // A rename of the group that stopped part-way is finished first, as
        // nothing else would call it again (see below); one that stopped
        // before its first write is known from its note alone.
        // A move the directory refuses to finish does not stop publishing:
        // every publish into the group would fail while it lasts. Its note
        // stays, so the next publish tries it again.
        std::vector<std::string> unended;
        if (!NotedSources(container).empty() && !ContinueNotedMoves(c.Handle(), container, g.GroupTitle))
            unended = NotedSources(container);
        // Only the container itself (base scope): reading everything below
        // it would hit the server's size limit past its first few hundred
        // contacts and stop publishing the group.
        TLDAPMessage res = nullptr;
        const int rc = LDAPSearchToLDIFSync(c.Handle(), container, /*Scope=*/0, "(objectclass=*)", {}, 0, res);
        std::vector<std::string> markers;
        if (rc == 0 && res) {
            TLDAPDriver& d = *LDAPDriver();
            if (const TLDAPMessage e = d.ldap_first_entry(c.Handle(), res))
                d.ldap_get_values(c.Handle(), e, RenameMarker, markers);
        }
        if (res) LDAPMsgFree(res);
        if (rc == LDAP_NO_SUCH_OBJECT_CODE) {
            {
                // Made under the move lock: a rename into this container
                // noted meanwhile, here or in another process, is carried on
                // instead of being raced.
                const TSystemProcessMutexHold lock(MoveLockName);
                if (!NotedSources(container).empty()) {
                    if (!ContinueNotedMoves(c.Handle(), container, g.GroupTitle))
                        unended = NotedSources(container);
                    LogUnended(container, unended);
                    return PublishOne(Session, GroupIndex, c.Handle(), container, ContactID, Action, unended);
                }
                if (!AddContainer(c.Handle(), container, g.GroupTitle)) return false;
            }
            std::string list;
            if (!QueryContactList(Session, GroupIndex, "", "", "", false, list)) return false;
            THeaderIndexList header;
            if (!ParseResultHeader(list, header)) return false;
            bool all = true;
            size_t pos = 0;
            while (pos < list.size()) {
                size_t end = list.find('\n', pos);
                if (end == std::string::npos) end = list.size();
                std::string line = list.substr(pos, end - pos);
                pos = end + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                const std::string id = GetResultField(line, "ITM_ID", header);
                if (!PublishOne(Session, GroupIndex, c.Handle(), container, id, lstAdd)) all = false;
            }
            return all;
        }
        if (rc != 0) {
            LDAPLog("ldap search error: '" + LDAPErrorText(rc) + "', dn='" + container + "', scope='0', filter='" +
                        "(objectclass=*)' ",
                    1);
            return false;
        }
        // A rename of the group that stopped part-way is finished here, as
        // nothing else would call it again: the group already carries the new
        // title, so its entries would stay split between two containers and a
        // contact left in the old one would later be moved in beside its
        // newer entry. The marker names the old container. A rename that
        // cannot be finished does not stop publishing either: the contact's
        // entries in the old container go first (PublishOne).
        const std::vector<std::string> sources = RenameSources(markers, container, base);
        if (!sources.empty()) {
            const TSystemProcessMutexHold lock(MoveLockName);
            for (const std::string& old : sources) {
                if (std::any_of(unended.begin(), unended.end(), [&](const std::string& u) { return SameDN(u, old); }))
                    continue;  // tried above
                // Another call may have finished it while this one waited.
                if (IsRenameTarget(c.Handle(), container, old) && !FinishRename(c.Handle(), old, container))
                    unended.push_back(old);
            }
        }
        LogUnended(container, unended);
        if (unended.empty()) return PublishOne(Session, GroupIndex, c.Handle(), container, ContactID, Action);
        // An unended move may be carried on by another process meanwhile:
        // the contact's removal from the old containers and its publish run
        // under the move lock, so that such a move copies the contact's
        // older entry neither over the new one nor beside it.
        const TSystemProcessMutexHold lock(MoveLockName);
        return PublishOne(Session, GroupIndex, c.Handle(), container, ContactID, Action, unended);
    } catch (const std::exception& e) {
        LDAPLog(std::string("ldap publish error: '") + e.what() + "'", 1);
        return false;
    }
}

bool RenameLDAPGroupEntry(TGWSessionObject& Session, int32_t GroupIndex, std::string_view NewTitle) {
    if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return false;
    try {
        const std::string base = BaseDN();
        TPublishConnection c;
        if (!c.Handle()) return false;
        const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
        // A group without a title has the base itself as its container:
        // moving it would copy every other group's container into the new
        // one and delete the base.
        if (g.GroupTitle.empty()) {
            LDAPLog("ldap rename error: 'the group has no container of its own', dn='" + base + "'", 1);
            return false;
        }
        const std::string oldDN = LDAPGroupContainerDN(g.GroupTitle, base);
        const std::string newDN = LDAPGroupContainerDN(NewTitle, base);
        const TSystemProcessMutexHold lock(MoveLockName);
        std::vector<TFoundEntry> self, target;
        int rc = 0, targetRC = 0;
        const bool oldFound = SearchEntries(c.Handle(), oldDN, "(objectclass=*)", self, &rc, /*Scope=*/0);
        SearchEntries(c.Handle(), newDN, "(objectclass=*)", target, &targetRC, /*Scope=*/0);
        if (!oldFound) {
            // A rename that had moved everything but left its marker.
            if (rc == LDAP_NO_SUCH_OBJECT_CODE && !target.empty() && IsRenameTarget(c.Handle(), newDN, oldDN)) {
                if (!DropRenameMarker(c.Handle(), newDN, oldDN)) return false;
                ForgetMove(oldDN, newDN);
                return true;
            }
            if (rc == LDAP_NO_SUCH_OBJECT_CODE) ForgetMove(oldDN, newDN);  // nothing left to move
            return LogContainerSearchError(rc, oldDN);
        }
        if (targetRC != 0 && targetRC != LDAP_NO_SUCH_OBJECT_CODE) return LogContainerSearchError(targetRC, newDN);
        // The server names one entry by one DN, whatever case it was asked in.
        if (!target.empty() && !self.empty() && target.front().DN == self.front().DN)
            return RenameContainerCase(c.Handle(), oldDN, newDN, NewTitle);
        // The new container carries the old one's DN until the move is done,
        // so that a rename that stopped part-way goes on where it stopped. A
        // container there without it is another's: adding it fails.
        const bool resumed = !target.empty() && IsRenameTarget(c.Handle(), newDN, oldDN);
        // A move that could not be noted is not begun: stopped before its
        // end, nothing would ever finish it.
        if ((resumed || target.empty()) && !NoteMove(oldDN, newDN)) return false;
        if (!resumed && !AddContainer(c.Handle(), newDN, NewTitle, oldDN)) return false;
        if (!MoveContainer(c.Handle(), oldDN, newDN)) return false;
        ForgetMove(oldDN, newDN);
        return true;
    } catch (const std::exception& e) {
        LDAPLog(std::string("ldap rename error: '") + e.what() + "'", 1);
        return false;
    }
}

void InitGWLDAPPublish() {
    TGroupwareFollowUpHooks follow = GetGroupwareFollowUpHooks();
    follow.PublishContact = PublishContactToLDAP;
    SetGroupwareFollowUpHooks(follow);
    TContactItemHooks items = GetContactItemHooks();
    items.PublishesToLDAP = PublishesToLDAPHook;
    SetContactItemHooks(items);
    SetRenameLDAPGroupHook(RenameHook);
}

void FiniGWLDAPPublish() {
    TGroupwareFollowUpHooks follow = GetGroupwareFollowUpHooks();
    follow.PublishContact = nullptr;
    SetGroupwareFollowUpHooks(follow);
    TContactItemHooks items = GetContactItemHooks();
    items.PublishesToLDAP = nullptr;
    SetContactItemHooks(items);
    SetRenameLDAPGroupHook(nullptr);
}

} // namespace corvane
