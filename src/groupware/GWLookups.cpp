#include "groupware/GWLookups.h"

#include <charconv>
#include <exception>
#include <limits>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/GroupMembership.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWHelperUnit.h"
#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"
#include "lib/URLCoding.h"
#include "platform/Format.h"
#include "runtime/DBInterface.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerHelpers.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Statement templates; every "%s" receives an escaped literal, in this order.
// Owner by lower-cased address.
constexpr const char* OwnerByEmailSQL =
    "SELECT OWN_ID, OWN_Email, OwnTZID, OwnDateFormat, OwnWeekStart, OwnDayStart, OwnDayEnd, OwnAutoRevisionMode "
    "FROM Owners WHERE lower(OWN_Email) = '%s'";
// Owner by id.
constexpr const char* OwnerByIDSQL = "SELECT OWN_ID, OWN_Email FROM Owners WHERE OWN_ID = '%s'";
// The own group of an owner: neither titled nor a link (one per owner).
constexpr const char* OwnGroupSQL =
    "SELECT GRP_ID FROM EventGroup WHERE GRPOWN_ID = '%s' AND GrpLink = '' AND GrpTitle = ''";
// Owner id of a group.
constexpr const char* GroupOwnerIDSQL = "SELECT GRPOWN_ID FROM EventGroup WHERE GRP_ID = '%s'";
// Owner row of a group.
constexpr const char* GroupOwnerSQL =
    "SELECT Owners.OWN_ID AS OWN_ID, Owners.OWN_Email AS OWN_Email FROM EventGroup "
    "INNER JOIN Owners ON Owners.OWN_ID = EventGroup.GRPOWN_ID WHERE EventGroup.GRP_ID = '%s'";
// Access entries of a group, at any folder: the gate of HasGroupAccess.
constexpr const char* GroupAccessSQL = "SELECT FrtEmail FROM FolderRights WHERE FRTGRP_ID = '%s'";
// Group-level access entries with their rights. Folder entries apply to
// their folders only, so they must not rank here.
constexpr const char* GroupRightsSQL =
    "SELECT FrtEmail, FrtRight FROM FolderRights WHERE FRTGRP_ID = '%s' AND (FRTFDR_ID = '' OR FRTFDR_ID IS NULL)";
// Access entries of a folder and its ancestors (the condition of
// BuildFolderRightsFilter), deepest folder first: the candidates are
// prefixes of one another, so descending order puts each deeper path first.
constexpr const char* FolderRightsSQL =
    "SELECT FRTFDR_ID, FrtEmail, FrtRight FROM FolderRights WHERE FRTGRP_ID = '%s' AND (%s) "
    "ORDER BY FRTFDR_ID DESC";
// Event of a group by its stored UID.
constexpr const char* EventByUIDSQL = "SELECT EVN_ID FROM Event WHERE EVNGRP_ID = '%s' AND EvnUID = '%s'";
// Recurrence of an event.
constexpr const char* EventRecurrenceSQL = "SELECT EVNRCR_ID FROM Event WHERE EVN_ID = '%s'";

// Runs the SELECT and hands each row to Row until it answers false. False
// when no row came back or the query failed (logged); the query is released
// and the database thread session left on every path.
template <class TRow>
bool ForEachRow(const std::string& SQL, TRow&& Row) {
    TDBThreadSessionGuard session;
    TDBQuery* query = OpenDBQuery(SQL);
    if (!query) return false;
    bool ok = false;
    try {
        while (!query->Eof() && Row(*query)) query->Next();
        ok = true;
    } catch (const std::exception& e) {
        LogDBError(e.what(), SQL);
    }
    ReleaseDBQuery(query);
    return ok;
}

std::string Text(TDBQuery& Query, std::string_view Field) { return Trim(Query.FieldUTF8ByName(Field)); }

// The first column's value of the first row; empty when none.
std::string FirstValue(const std::string& SQL, std::string_view Field) {
    std::string value;
    ForEachRow(SQL, [&](TDBQuery& q) {
        value = Text(q, Field);
        return false;
    });
    return value;
}

// A decimal integer with an optional sign; false for anything else.
bool ParseInt64(std::string_view S, int64_t& Value) {
    if (!S.empty() && S.front() == '+') S.remove_prefix(1);
    if (S.empty()) return false;
    const auto [end, ec] = std::from_chars(S.data(), S.data() + S.size(), Value);
    return ec == std::errc() && end == S.data() + S.size();
}

// A 32-bit setting: missing, not decimal or out of range reads as 0, never
// as the wrapped pattern of a larger number.
int32_t ReadInt32(TDBQuery& Query, std::string_view Field) {
    int64_t v = 0;
    if (!ParseInt64(Text(Query, Field), v)) return 0;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
    return static_cast<int32_t>(v);
}

// A rights level or mask: read at 64 bits, then its low 32 bits, so a mask
// with bit 31 set is the same whether stored negative or positive.
uint32_t ReadRights(TDBQuery& Query) {
    int64_t v = 0;
    if (!ParseInt64(Text(Query, "FrtRight"), v)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

// How an access entry matches a person (see the header): 3 the address, 2
// a group the person is in, 1 "anyone", 0 no match. Address2 is a second
// address of the same person; GroupAddress is the one tested for groups.
int32_t RankEntry(std::string_view Entry, std::string_view Address, std::string_view Address2,
                  std::string_view GroupAddress) {
    const std::string bare = ExtractEmailAddress(Trim(Entry));
    if (bare.empty()) return 0;
    if (bare == "anyone") return 1;
    if (IsBracketedName(bare))
        return IsGroupMember(GroupAddress, bare, /*UseVisited=*/true, nullptr) ? 2 : 0;
    if (bare == Address || (!Address2.empty() && bare == Address2)) return 3;
    return 0;
}

bool LookupOwner(std::string_view Address, TOwnerParams& Params, bool Follow, std::string& OwnerID) {
    Params = TOwnerParams();
    OwnerID.clear();
    if (Address.empty()) return false;
    const std::string lower = LowerCase(Address);
    bool found = false;
    ForEachRow(Format(OwnerByEmailSQL, {EscapeSQLString(lower)}), [&](TDBQuery& q) {
        OwnerID = Text(q, "OWN_ID");
        Params.TZID = Text(q, "OwnTZID");
        Params.DateFormat = Text(q, "OwnDateFormat");
        Params.WeekStart = ReadInt32(q, "OwnWeekStart");
        Params.DayStart = ReadInt32(q, "OwnDayStart");
        Params.DayEnd = ReadInt32(q, "OwnDayEnd");
        Params.AutoRevisionMode = ReadInt32(q, "OwnAutoRevisionMode");
        found = true;
        return false;
    });
    if (found || !Follow) return found;
    // The owner row may be kept under the account's primary address. One
    // step only: the primary address of a primary address is itself, and a
    // store where it is not must not make the lookup endless.
    const std::string primary = GetPrimaryAccountAddress(Address);
    if (primary.empty() || primary == lower) return false;
    return LookupOwner(primary, Params, /*Follow=*/false, OwnerID);
}

} // namespace

// ---- Owners ----------------------------------------------------------------------

bool GetOwnerParams(std::string_view Address, TOwnerParams& Params, bool Follow, std::string& OwnerID) {
    return LookupOwner(Address, Params, Follow, OwnerID);
}

std::string GetOwnerIDByEmail(std::string_view Address, bool Follow) {
    TOwnerParams params;
    std::string id;
    GetOwnerParams(Address, params, Follow, id);
    return id;
}

std::string GetPrimaryAccountAddress(std::string_view Address) {
    TUserSetting setting;
    std::string domain;
    if (!LookupAccount(Address, setting, /*Follow=*/true, &domain, /*ForwardUnknown=*/false)) return {};
    const std::string alias = GetPrimaryAlias(setting.Alias.Str());
    if (alias.empty()) return {};
    return LowerCase(alias) + "@" + domain;
}

std::string GetOwnerEmail(TGWSessionObject* Session, std::string_view OwnerID) {
    if (OwnerID.empty()) return {};
    if (Session) {
        if (OwnerID == Session->OwnerID && Session->Email != MailSettings().GroupwareSuperUser.Str())
            return Session->Email;
        std::string cached = Session->OwnerEmailCache.GetEmail(OwnerID);
        if (!cached.empty()) return cached;
    }
    std::string email = FirstValue(Format(OwnerByIDSQL, {EscapeSQLString(OwnerID)}), "OWN_Email");
    if (Session && !email.empty()) Session->OwnerEmailCache.AddEmail(OwnerID, email);
    return email;
}

std::string GetOwnGroupID(std::string_view OwnerID, std::string_view Address) {
    const std::string owner = OwnerID.empty() ? GetOwnerIDByEmail(Address, /*Follow=*/true) : std::string(OwnerID);
    if (owner.empty()) return {};
    std::string result;
    if (!QueryToResult(Format(OwnGroupSQL, {EscapeSQLString(owner)}), nullptr, false, result)) return {};
    // The first record line's first value.
    TAnsiStringList lines;
    lines.SetText(result);
    if (lines.Count() < 2) return {};
    const std::string& line = lines[1];
    return Trim(URLDecode(line.substr(0, line.find('&'))));
}

// ---- Groups ----------------------------------------------------------------------

std::string GetGroupOwnerID(std::string_view GroupID) {
    if (GroupID.empty()) return {};
    return FirstValue(Format(GroupOwnerIDSQL, {EscapeSQLString(GroupID)}), "GRPOWN_ID");
}

std::string GetGroupOwner(std::string_view GroupID, bool WantAddress) {
    if (GroupID.empty()) return {};
    return FirstValue(Format(GroupOwnerSQL, {EscapeSQLString(GroupID)}), WantAddress ? "OWN_Email" : "OWN_ID");
}

bool IsGroupOwnerSession(std::string_view SessionID, std::string_view GroupID) {
    if (GroupID.empty()) return true;
    const TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/true);
    if (!session) return false;
    if (session->Super) return true;
    // An unknown group reads as owner "", which must not make an owner-less
    // (anonymous) session its owner.
    return !session->OwnerID.empty() && GetGroupOwnerID(GroupID) == session->OwnerID;
}

// ---- Rights ----------------------------------------------------------------------

bool HasGroupAccess(std::string_view GroupID, std::string_view Address) {
    bool access = false;
    ForEachRow(Format(GroupAccessSQL, {EscapeSQLString(GroupID)}), [&](TDBQuery& q) {
        access = RankEntry(Text(q, "FrtEmail"), Address, {}, Address) > 0;
        return !access;
    });
    return access;
}

bool GetGroupRights(std::string_view GroupID, std::string_view Address, TGroupRights& Rights) {
    ClearGroupRights(Rights);
    if (Address.empty()) return false;
    const std::string address = LowerCase(Address);
    if (!HasGroupAccess(GroupID, address)) return false;
    int32_t best = 0;
    ForEachRow(Format(GroupRightsSQL, {EscapeSQLString(GroupID)}), [&](TDBQuery& q) {
        const int32_t rank = RankEntry(Text(q, "FrtEmail"), address, {}, address);
        if (rank > best) {
            SetGroupRights(Rights, ReadRights(q), /*Owner=*/false);
            best = rank;
        }
        return best < 3;
    });
    return true;
}

std::string BuildFolderRightsFilter(std::string_view FolderPath) {
    std::string filter = "FRTFDR_ID = ''";
    std::string_view path = FolderPath;
    while (!path.empty()) {
        filter += " OR FRTFDR_ID = '";
        filter += EscapeSQLString(path);
        filter += "'";
        const size_t slash = path.rfind('\\');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
    return filter;
}

bool GetFolderRights(TGWSessionObject& Session, std::string_view GroupID, std::string_view FolderPath,
                     TGroupRights& Rights) {
    ClearGroupRights(Rights);
    // A record without an alias (the super user's, anyone's) has no address.
    std::string accountAddress;
    if (!Session.User.Alias.Str().empty()) GetAccountAddress(Session.User, accountAddress);
    const std::string& email = Session.Email;
    bool matched = false;
    int32_t best = 0;
    bool first = true;
    std::string folder;
    ForEachRow(Format(FolderRightsSQL, {EscapeSQLString(GroupID), BuildFolderRightsFilter(FolderPath)}),
               [&](TDBQuery& q) {
                   const std::string rowFolder = Text(q, "FRTFDR_ID");
                   if (first) {
                       folder = rowFolder;
                       first = false;
                   } else if (rowFolder != folder) {
                       return false;  // a shallower folder: its entries no longer apply
                   }
                   const int32_t rank = RankEntry(Text(q, "FrtEmail"), email, accountAddress, email);
                   if (rank > best) {
                       SetGroupRights(Rights, ReadRights(q), /*Owner=*/false);
                       best = rank;
                       matched = true;
                   }
                   return best < 3;
               });
    if (!matched) ClearGroupRights(Rights);
    return matched;
}

// ---- Other lookups ---------------------------------------------------------------

std::string FindEventByUID(std::string_view UID, std::string_view GroupSessionID) {
    TGWSessionRef session;
    int32_t index = -1;
    if (!GetGroupSession(GroupSessionID, session, index)) return {};
    const std::string uid = URLEncode(Trim(UID)).substr(0, 255);
    const std::string& group = session->GroupSessions[static_cast<size_t>(index)].GroupID;
    return FirstValue(Format(EventByUIDSQL, {EscapeSQLString(group), EscapeSQLString(uid)}), "EVN_ID");
}

std::string GetEventRecurrenceID(std::string_view EventID) {
    if (EventID.empty()) return {};
    return FirstValue(Format(EventRecurrenceSQL, {EscapeSQLString(EventID)}), "EVNRCR_ID");
}

std::string GetWebDAVAttachmentURL(std::string_view Address, std::string_view FolderPath, std::string_view ItemID,
                                   std::string_view AttachmentName, bool ForceAttachment) {
    std::string url = NormalizeURL(MailSettings().WebServerURL.Str(), /*AddSlash=*/false, /*DropScheme=*/false);
    std::string folder(FolderPath);
    for (char& c : folder)
        if (c == '\\') c = '/';
    if (!AttachmentName.empty() || ForceAttachment) {
        url += "/webdav/attachments/" + URLEncode(Address) + "/";
        if (!folder.empty())
            url += URLEncode(folder) + "/" + URLEncode(ItemID) + "/" + URLEncode(AttachmentName);
        return url;
    }
    return url + "/webdav/" + URLEncode(Address) + "/" + URLEncode(folder) + "/" + URLEncode(ItemID);
}

std::string GetFreeBusyURL(std::string_view Address) {
    const TmailStructure& s = MailSettings();
    const std::string base = s.FreeBusyURL.Str().empty() ? s.WebServerURL.Str() : s.FreeBusyURL.Str();
    return NormalizeURL(base, /*AddSlash=*/false, /*DropScheme=*/false) + "/freebusy/?" + URLEncode(Address);
}

} // namespace corvane
