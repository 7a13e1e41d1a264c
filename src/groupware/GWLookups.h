#pragma once
// Read-only lookups of the groupware: addresses to owner rows, owners to
// their own group, groups to their owner, an owner's personal settings, the
// rights an access entry gives to a person, and the URLs under which the web
// server shows an item, an attachment or a free/busy page.
//
// Each lookup runs one SELECT on a pooled query (CalendarDB) inside the
// calling thread's database thread session, and releases the query on every
// path. Every literal is escaped under the groupware's database details.
// Values read from a row are trimmed of bytes at or below the blank.
// Failures (no query, a database error, a missing row) give the empty
// answer: an empty text, false, or cleared rights. Nothing here sets a
// session's LastError.
//
// Access entries (FolderRights rows) are ranked against a person:
//   3  FrtEmail, reduced to its bare address, equals the person's address.
//      The comparison is case-sensitive as stored entries rely on it; the
//      person's address is lower-cased where the caller passes it so
//      (GetGroupRights). An empty entry never matches.
//   2  "[group]": the person is a member of that group (IsGroupMember).
//   1  "anyone": always.
//   0  any other address: never.
// A higher rank wins over a lower one whatever rights either grants.
//
// FrtRight is read as a 64-bit number and its low 32 bits taken, so a mask
// with bit 31 set comes back as that mask whether the database stored it
// as a negative 32-bit value or as a positive 64-bit one.
//
// No state besides a session's owner address cache, which belongs to the
// thread serving that session. Re-entrant; no lock of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "groupware/GWHelperRights.h"

namespace corvane {

class TGWSessionObject;

// An owner's personal settings, from the owner row.
struct TOwnerParams {
    std::string TZID;
    std::string DateFormat;
    int32_t WeekStart = 0;
    int32_t DayStart = 0;
    int32_t DayEnd = 0;
    int32_t AutoRevisionMode = 0;
};

// ---- Owners ----------------------------------------------------------------------

// Clears Params and OwnerID, then reads the owner row of Address (compared
// lower-cased; stored capitals match too). Numbers that are missing, not
// decimal or outside 32 bits read as 0. When no row exists and Follow is
// set, the account's primary address (GetPrimaryAccountAddress) is tried
// once when it differs from the lower-cased Address; that second lookup
// does not follow again. True when an owner row was found.
bool GetOwnerParams(std::string_view Address, TOwnerParams& Params, bool Follow, std::string& OwnerID);
// GetOwnerParams without the parameters: the owner id, empty when none.
std::string GetOwnerIDByEmail(std::string_view Address, bool Follow);
// The first alias of the account of Address (lower-cased), "@" and the
// domain the account lookup reports; empty when no account receives it.
std::string GetPrimaryAccountAddress(std::string_view Address);
// The address of OwnerID, empty for an empty id or an unknown owner. With a
// Session: its own OwnerID gives its Email without a query (unless the
// session is logged in under the super-user name), else its owner address
// cache answers when it knows the id, and an address read from the table is
// added to that cache. The thread serving Session may call it.
std::string GetOwnerEmail(TGWSessionObject* Session, std::string_view OwnerID);
// The own group of the owner (the one group of that owner that is neither
// titled nor a link). An empty OwnerID is taken from Address
// (GetOwnerIDByEmail with follow); empty when there is none.
std::string GetOwnGroupID(std::string_view OwnerID, std::string_view Address);

// ---- Groups ----------------------------------------------------------------------

// GRPOWN_ID of the group, empty when unknown.
std::string GetGroupOwnerID(std::string_view GroupID);
// The group owner's address (WantAddress) or owner id; empty for an empty
// or unknown group.
std::string GetGroupOwner(std::string_view GroupID, bool WantAddress);
// Whether the session of SessionID (or of a group-session id) owns the
// group: true for an empty GroupID whatever the session, false for an
// unknown session, true for the super user's, else whether the group's
// owner is the session's owner. A session without an owner (anyone) owns
// no group, not even one whose owner cannot be read.
bool IsGroupOwnerSession(std::string_view SessionID, std::string_view GroupID);

// ---- Rights ----------------------------------------------------------------------

// True when an access entry of the group (at any folder) matches Address
// with rank 1, 2 or 3.
bool HasGroupAccess(std::string_view GroupID, std::string_view Address);
// Rights of Address (lower-cased here) on the group as a whole: cleared,
// false for an empty address or without HasGroupAccess. Otherwise true,
// with the rights of the best-ranked group-level entry (FRTFDR_ID empty;
// the first of equal rank, and the first rank-3 entry ends the search),
// still cleared when the person reached the group through a folder entry
// only.
bool GetGroupRights(std::string_view GroupID, std::string_view Address, TGroupRights& Rights);
// The condition that selects the access entries of FolderPath and of each
// of its ancestors, the group level first:
//   FRTFDR_ID = '' OR FRTFDR_ID = 'a\b' OR FRTFDR_ID = 'a'
// Paths are escaped as SQL literals.
std::string BuildFolderRightsFilter(std::string_view FolderPath);
// Rights of the session on FolderPath of the group. Only the entries of the
// deepest folder (of the path and its ancestors, the group level last) that
// has any entry count, even when none of them matches the session. Among
// those the best-ranked entry gives the rights (the first of equal rank; a
// rank-3 entry ends the search). The session's Email and its account's
// address (GetAccountAddress) both count as its address; groups are tested
// with Email. False, rights cleared, when no entry matched.
bool GetFolderRights(TGWSessionObject& Session, std::string_view GroupID, std::string_view FolderPath,
                     TGroupRights& Rights);

// ---- Other lookups ---------------------------------------------------------------

// EVN_ID of the event whose EvnUID is UID (trimmed, URL-encoded and cut to
// 255 characters, as event rows store it) in the group of the open group
// session GroupSessionID (GetGroupSession); empty when the group session is
// not open or no event has it.
std::string FindEventByUID(std::string_view UID, std::string_view GroupSessionID);
// EVNRCR_ID of the event, empty when unknown.
std::string GetEventRecurrenceID(std::string_view EventID);
// The WebDAV URL of an item, or of one of its attachments when
// AttachmentName is given or ForceAttachment is set:
//   <base>/webdav/<address>/<folder>/<item>
//   <base>/webdav/attachments/<address>/<folder>/<item>/<attachment>
//   <base>/webdav/attachments/<address>/        (empty folder path)
// base: the configured web server URL cut to scheme and host; every value
// URL-encoded ("/" kept), "\" in the folder path turned into "/" first.
std::string GetWebDAVAttachmentURL(std::string_view Address, std::string_view FolderPath, std::string_view ItemID,
                                   std::string_view AttachmentName, bool ForceAttachment);
// <base>/freebusy/?<URL-encoded address>, base being the configured
// free/busy URL, or the web server URL when that is empty, cut to scheme
// and host.
std::string GetFreeBusyURL(std::string_view Address);

} // namespace corvane
