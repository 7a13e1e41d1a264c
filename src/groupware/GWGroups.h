#pragma once
// The groups API: opening EventGroup rows into a session's group sessions,
// listing groups and their shares, subscribing to another owner's group (or
// one folder of it) through a link row, writing group rows, and telling the
// other live sessions when a group they have open changed.
//
// Every operation takes a session id or a group-session id as text, answers
// with text or a Boolean, never raises, and sets the session's LastError in
// steps (5 bad argument or nothing found, 4 failure during the work, 2
// rights, 1 sharing off, 6 group session not open). It runs on the calling
// thread, on the group sessions of its own session. NotifyGroupSessions
// alone reaches other sessions: under named lock 0 it leaves each a group
// notice, which that session's own thread weighs at its next lookup.
//
// The unit installs the group hooks of GWHelperUnit.h (reopening the groups
// of a session for a deferred subscribe, closing one group session) from
// the groupware start-up (InitGWGroups).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TGWSessionObject;
struct TDeferredAction;

// Bits of OpenGroup's Flags.
constexpr int32_t OpenGroupKeepEntries = 1;  // keep the entries already open
constexpr int32_t OpenGroupNoOwnGroups = 2;  // do not open the owner's own groups

// Opens the group GroupID, every group of the session's owner ("*"), or the
// owner's own group (empty GroupID) into the session's group sessions, and
// answers the group-session id of the first entry opened (or of an entry
// already open for that group, which is reused). "*" without
// OpenGroupKeepEntries first drops every entry. An owner's own groups open
// with full rights (only the first of them, unless the session is the super
// user's); other owners' groups only with sharing on, with the rights their
// access entries give, and when the owner may use the groupware. A
// subscription row opens the group it links to; one whose group is gone is
// deleted. Entry 0 ends as the primary group. Title is used for a row
// without one. An owner without any group gets his own group made.
bool OpenGroup(std::string_view SessionID, std::string_view GroupID, std::string_view Title,
               std::string& GroupSessionID, int32_t Flags);
// The body of OpenGroup for a session already found; IdText is put in front
// of the new group-session ids.
std::string OpenGroupSessions(TGWSessionObject& Session, std::string_view IdText, std::string_view GroupID,
                              std::string_view Title, int32_t Flags);

// Closes the group session; false when it is not open. Closing the primary
// entry (index 0) closes every entry.
bool CloseGroupSession(std::string_view GroupSessionID);
// Closes the entry at Index: all of them for index 0, else that one with the
// order of the rest kept (folder entries name their group by index); the
// folder entries of a closed group and a virtual folder's member entries
// are closed after it.
void CloseGroupSessionEntry(TGWSessionObject& Session, int32_t Index);

// The groups the session's owner sees (his own rows and every global group)
// as result text. With Address, the shares of the groups of Address's owner
// (one row per access entry, its address in the column UsrEmail) that name
// the session: its address, a "[group]" it belongs to, or "anyone"; every
// share when the session's owner is that owner; nothing with sharing off
// (LastError 1). The super user's session lists, with "address", the
// groups of that address's owner, taking that owner id for the session;
// with "address:identity" it becomes identity for good (address, owner id,
// no longer the super user) and lists the shares of address that name it.
// Listing an owner without any group as the super user makes his own group.
// False for an unknown session or a failed query.
bool GetGroupList(std::string_view SessionID, std::string_view Address, std::string& Result);

// Subscribes the session's owner to the own group of the owner of Path (an
// address, optionally followed by "\" and a folder path inside that group),
// titled Title ("~" + address when empty); GroupID := the subscription
// row's id, new or already open. Nothing is written when sharing is off or
// that owner may not use the groupware.
bool SubscribeGroup(std::string_view ID, std::string_view Path, std::string_view Title, std::string& GroupID);
// Deletes the subscriptions that Path names among the session's open
// entries, tells the other sessions of the owner and closes the subscribed
// entries; the last write's result.
bool UnsubscribeGroup(std::string_view GroupSessionID, std::string_view Path);
// Inserts (empty GroupID, and ID no open group session) or updates an
// EventGroup row from RowText; only the group's owner (or the super user)
// may. A global group may not take the title of another global group.
// NewGroupID := the row's id; false when nothing was written.
bool SaveGroup(std::string_view ID, std::string_view RowText, std::string_view GroupID, std::string& NewGroupID);

// The entry of type gtGroup or gtResource whose title begins Path (at a
// "\" or at its end): the longest such title, or, when LinkFolder is given
// or ByLinkFolder is set, the first whose GroupLinkFolder equals
// LinkFolder. Path := the rest after the title and one "\"; with Exact a
// non-empty rest gives -1. -1 when none.
int32_t FindGroupByTitle(const TGWSessionObject& Session, std::string& Path, bool Exact, bool ByLinkFolder,
                         std::string_view LinkFolder);
struct TGroupPathMatch {
    std::string Rest;
    int32_t Index = -1;
};
// Every entry FindGroupByTitle's title test accepts whose rest of Path is
// empty or equals its GroupLinkFolder.
std::vector<TGroupPathMatch> ListGroupsForPath(const TGWSessionObject& Session, std::string_view Path);
// True when Path starts with "~"; Rest := the text after it.
bool SplitOwnerPath(std::string_view Path, std::string& Rest);

// Kinds of NotifyGroupSessions.
constexpr int32_t GroupNoticeRefresh = 0;
constexpr int32_t GroupNoticeSubscribe = 1;
constexpr int32_t GroupNoticeUnsubscribe = 2;
constexpr int32_t GroupNoticeLogout = 3;
constexpr int32_t GroupNoticeTags = 6;
// Reaches every live session that has GroupID open (kind 3: those Address
// selects, "anyone", the session's address or a "[group]" it belongs to)
// and bumps its FolderRefresh; other sessions get the kind's deferred
// action (subscribe and unsubscribe only those of Session's address).
// Session is weighed at once; every other session gets a datGroupNotice
// and is weighed by its own thread, against its address and group sessions
// as they stand at its next outermost lookup (a call running on it now
// ends first), so no thread reads another session's fields.
void NotifyGroupSessions(TGWSessionObject& Session, std::string_view GroupID, int32_t Kind, bool Flag,
                         std::string_view Address, std::string_view LinkFolder);
// Weighs a datGroupNotice for Session on the thread that holds its call
// lock: raises FolderRefresh when the notice reaches it, and answers true
// with the deferred action it leaves there (as a lookup then runs it).
bool TakeGroupNotice(TGWSessionObject& Session, const TDeferredAction& Notice, TDeferredAction& Action);

// The LDAP publishing of groups, built elsewhere: renames the published
// group of the entry at Index to NewTitle. Until installed nothing is
// published, so nothing is renamed.
using TRenameLDAPGroupHook = void (*)(TGWSessionObject& Session, int32_t Index, std::string_view NewTitle);
void SetRenameLDAPGroupHook(TRenameLDAPGroupHook Hook);

// Start-up and shut-down: install and remove the group hooks.
void InitGWGroups();
void FiniGWGroups();

} // namespace corvane
