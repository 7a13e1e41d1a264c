#pragma once
// Groupware sessions: the session object every API operation starts from,
// the process-wide session table, the group sessions (open groups and
// folders) inside a session, the actions other sessions leave for a session,
// the session's owner-address cache, and the making of owner rows.
//
// Ownership. A session is reference-counted: the session table holds one
// reference, and every TGWSessionRef handed out by CreateGWSession,
// FindGWSession or GetGroupSession holds one more. LogoutUser takes the
// session out of the table and drops the table's reference; the object goes
// when the last TGWSessionRef does, so a thread still serving a call for a
// session that another thread logs out keeps a live object until its call
// ends. Code that walks the table itself (the hosting service's expiry)
// must hold named lock 0 while it reads an entry and take a reference
// (TGWSessionRef) before it lets go of the lock.
//
// Thread-safety. One call per session at a time: FindGWSession (and so
// GetGroupSession) enters the session's call lock and the reference it
// hands out holds it until the call lets the reference go. The lock is
// re-entrant, so a nested lookup of the same session on the calling thread
// goes on; another thread waits. Only the outermost lookup runs the
// actions other sessions left, so a nested lookup never changes the group
// sessions under the call that holds it. A session logged out while a
// thread waited for its lock is not handed out. Named lock 0 guards the
// table, the running session number and every session's DeferredActions,
// and is never held while waiting for a call lock. A session's Transaction
// is guarded by its CS (see GWTransactions.h). The other fields belong to
// the thread that holds the call lock; no other session's code reads them
// (NotifyGroupSessions leaves a group notice that the session's own thread
// weighs, see GWGroups.h).
//
// Calls into units that are built later go through the hooks at the end of
// this header; each does nothing (or answers "nothing found") until the unit
// that owns the work installs its own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountRecord.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWLookups.h"
#include "lib/AnsiStrings.h"
#include "lib/ObjectCollection.h"
#include "platform/DateTime.h"
#include "platform/SyncObjs.h"
#include "versit/VersitValues.h"

namespace corvane {

class TTransactionStore;  // groupware/GWTransactions.h
class TTags;              // the session's tag cache, made by the tags unit

// ---- Group sessions --------------------------------------------------------------

enum TGroupType : uint8_t { gtGroup, gtPrimary, gtFolder, gtResource };

struct TVirtualFolder {
    std::string GroupFolder;
    std::string GroupID;
    std::string GroupSessionID;
};
using TVirtualFolders = std::vector<TVirtualFolder>;

// One open group or folder of a session.
struct TGroupSession {
    std::string GroupSessionID;  // at most 127 characters
    std::string GroupID;         // at most 127 characters
    std::string ReminderEmail;
    TGroupRights Rights;
    TGroupType GroupType = gtGroup;
    std::string GroupTitle;
    std::string GroupFolder;
    std::string GroupOriginalID;
    std::string GroupLinkFolder;
    bool GroupGlobal = false;
    bool GroupRealGlobal = false;
    bool GroupSubscribed = false;
    bool GroupRemindersDisabled = false;
    int32_t GroupFolderMaster = 0;
    std::string GroupOwner;
    std::string GroupAttachmentPath;
    std::string GroupInitFolder;
    uint32_t GroupFolderRefresh = 0;
    std::string FolderType;  // at most 31 characters
    std::string FolderParam;
    int32_t FolderCreated = 0;
    bool FolderDefault = false;
    std::string TicketID;
    std::string TicketIssuer;
    bool TicketZip = false;
    bool VirtualFolder = false;
    bool VirtualGALFolder = false;
    TVirtualFolders Folders;
    std::string ItemCacheID;
    std::string ItemCacheGroupSessionID;
    bool FolderFilesPath = false;
    std::string FolderFilesFullPath;
    int32_t FolderFilesTimeStamp = 0;
    int32_t FolderFilesSync = 0;
    std::string OwnerItemCacheID;
    bool OwnerItem = false;
    bool IsGAL = false;
    bool IsHAB = false;
};

// ---- Owner parameters and the owner-address cache ------------------------------------

// TOwnerParams, an owner row's personal settings: groupware/GWLookups.h.

// The addresses of owner ids a session has looked up: lines "OWN_ID=address".
// Used by the thread serving the session only.
class TOwnerEmailCache {
public:
    // The address of OwnerID; empty when the cache has none.
    std::string GetEmail(std::string_view OwnerID) const;
    // Adds "OwnerID=Email" unless OwnerID has a line already.
    void AddEmail(std::string_view OwnerID, std::string_view Email);
    // Reads the addresses of the ids that have no line yet from the owners
    // table in one query and adds a line for each row found. False when the
    // query failed; ids without a row stay unknown.
    bool AddOwnerID(std::string_view OwnerID);
    bool AddOwnerIDs(const TAnsiStrings& OwnerIDs);
    int32_t Count() const { return FList.Count(); }

private:
    TAnsiStringList FList;
};

// ---- Deferred actions ----------------------------------------------------------------

// datGroupNotice: a change of the group Param1 made by another session
// (NotifyGroupSessions), weighed by the session's own thread at its next
// lookup against its own address and group sessions.
enum TDeferredActionType : uint8_t { datSubscribe, datUnsubscribe, datLogout, datHolidays, datTags, datGroupNotice };

struct TDeferredAction {
    TDeferredActionType Type_ = datSubscribe;
    std::string Param1;
    // datGroupNotice only: the notice's kind, flag, address and link folder,
    // and the address of the session that sent it.
    int32_t NoticeKind = 0;
    bool NoticeFlag = false;
    std::string NoticeAddress;
    std::string NoticeLinkFolder;
    std::string SenderEmail;
};
using TDeferredActions = std::vector<TDeferredAction>;

// ---- The session -------------------------------------------------------------------------

// Access modes of AuthenticateMeeting, a bit set.
enum TMeetingAccessMode : uint8_t { mamAllowEmptyID = 1, mamAllowRemote = 2, mamOnlySuper = 4 };

// Bits of TGWSessionObject::Flags, set by the hosting service only.
constexpr int32_t SessionFlagNoReminders = 1;
constexpr int32_t SessionFlagNoNotices = 2;
constexpr int32_t SessionFlagNoLDAP = 4;
constexpr int32_t SessionFlagNoFilesSync = 8;

// A session's length of life without access: 4 hours.
constexpr double SessionExpires = 1.0 / 6.0;

class TGWSessionObject : public TExpireObject {
public:
    // Makes the transaction store, the critical section, Params and the
    // owner cache; one reference, the creator's.
    TGWSessionObject();
    // A transaction still open is abandoned (AbandonSessionTransaction),
    // and attachment edits still locked are ended as their UNLOCK would
    // (EndPendingAttachmentEdits).
    ~TGWSessionObject() override;
    TGWSessionObject(const TGWSessionObject&) = delete;
    TGWSessionObject& operator=(const TGWSessionObject&) = delete;

    // True and the index when the session has that group session open.
    bool FindGroup(std::string_view GroupSessionID, int32_t& Index) const;
    // Whether the session may work on MeetingID; Error is set on false
    // (111 meetings off, 104 empty id, 118 a remote meeting, 126 not the
    // super user, 110 meetings not allowed).
    bool AuthenticateMeeting(std::string_view MeetingID, int32_t& Error, uint8_t AccessMode);

    // Reference counting; Release frees the object at the last reference.
    void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    // The call lock (re-entrant). EnterCall answers the calling thread's
    // depth of calls on the session, 1 for the outermost.
    int32_t EnterCall();
    void LeaveCall();

    std::string SessionID;
    uint32_t SessionHandle = 0;
    std::string OwnerID;
    TUserSetting User{};
    std::string Email;
    uint32_t ThreadID = 0;
    std::deque<TGroupSession> GroupSessions;
    bool Sharing = false;
    bool Anonymous = false;
    bool MeetingAllowed = false;
    bool MeetingSession = false;
    TOwnerParams OwnerParams;
    TvTimeZone TZ;
    bool IsTZ = false;
    // Holiday references and the shared holiday set; opaque until the
    // holiday unit gives them their types.
    std::vector<std::string> Holidays;
    std::shared_ptr<void> HolidaysP;
    int32_t LastError = 0;
    bool Admin = false;
    bool Super = false;
    bool IgnoreDeferredActions = false;
    bool DefaultsChecked = false;
    TDateTime LastAccess = 0;
    TDateTime Expires = SessionExpires;
    TDateTime Start = 0;
    std::string IP;
    std::unique_ptr<TTransactionStore> Transaction;
    TCriticalSection CS;  // guards Transaction; recursive
    TAnsiStringList Params;
    bool Resources = false;
    TDateTime LastSyncFolders = 0;
    uint32_t FolderRefresh = 0;
    TDeferredActions DeferredActions;  // guarded by named lock 0
    int32_t Flags = 0;
    TOwnerEmailCache OwnerEmailCache;
    // Made on first use by the tags unit, which also frees it.
    std::shared_ptr<TTags> Tags;
    bool AV = false;

private:
    std::atomic<int32_t> FRefCount{1};
    TCriticalSection FCallLock;
    int32_t FCallDepth = 0;  // guarded by FCallLock
};

// A counted reference to a session (null when empty). Copies add a
// reference; the last one to go frees the session. A reference handed out
// by FindGWSession also holds the session's call lock until it is reset or
// destroyed, on the thread that looked it up; moving it moves the lock
// (within that thread), a copy never holds it.
class TGWSessionRef {
public:
    TGWSessionRef() = default;
    // Takes over one reference the caller already holds.
    static TGWSessionRef Adopt(TGWSessionObject* Session) {
        TGWSessionRef r;
        r.FSession = Session;
        return r;
    }
    TGWSessionRef(const TGWSessionRef& Other) : FSession(Other.FSession) {
        if (FSession) FSession->AddRef();
    }
    TGWSessionRef(TGWSessionRef&& Other) noexcept : FSession(Other.FSession), FCall(Other.FCall) {
        Other.FSession = nullptr;
        Other.FCall = false;
    }
    TGWSessionRef& operator=(TGWSessionRef Other) noexcept {
        std::swap(FSession, Other.FSession);
        std::swap(FCall, Other.FCall);
        return *this;
    }
    ~TGWSessionRef() { Reset(); }
    void Reset() {
        // The lock lives in the object, so it is left before the reference.
        if (FCall) FSession->LeaveCall();
        FCall = false;
        if (FSession) FSession->Release();
        FSession = nullptr;
    }
    // Enters the call lock (a non-empty reference that holds none); the
    // calling thread's depth of calls on the session.
    int32_t EnterCall() {
        const int32_t depth = FSession->EnterCall();
        FCall = true;
        return depth;
    }
    TGWSessionObject* Get() const { return FSession; }
    TGWSessionObject* operator->() const { return FSession; }
    TGWSessionObject& operator*() const { return *FSession; }
    explicit operator bool() const { return FSession != nullptr; }

private:
    TGWSessionObject* FSession = nullptr;
    bool FCall = false;
};

// ---- The session table --------------------------------------------------------------------

// The process-wide table from SessionID to session (keys compared without
// regard to case, as the ids are lower-case hex). Made by the groupware
// units' start-up, and at shut-down emptied with every session released.
// Walkers hold named lock 0.
THashObjectCollection* GWSessionTable();
void InitGWHelperUnit();
void FiniGWHelperUnit();

// A new session registered under a new unique hash, stamped now, with the
// next running number and the calling thread's id; empty on failure.
TGWSessionRef CreateGWSession();
// The session named by Id or by the text of Id before its first "-" (so a
// group-session id finds its session), with its call lock held (waiting
// while another thread's call runs on it; a session logged out meanwhile
// gives none). Found: its access time is set and, at the outermost lookup
// of the thread, the actions other sessions left for it are run (outside
// lock 0); a deferred logout among them ends the session and gives none. A
// meeting session is given only with AllowMeetingSession, else its
// LastError becomes 3 and none is given.
TGWSessionRef FindGWSession(std::string_view Id, bool AllowMeetingSession);
// The session of GroupSessionID (meeting sessions not allowed) and the
// index of that group session. A session without that group session open
// gets LastError 6 and the answer is false (Session still holds it).
bool GetGroupSession(std::string_view GroupSessionID, TGWSessionRef& Session, int32_t& Index);
// Appends a group session of GroupID with the id SessionID "-" a new unique
// hash (cut to 127 characters), the given rights and GroupOwner; its index.
int32_t AddGroupSession(TGWSessionObject& Session, std::string_view GroupID, std::string_view OwnerEmail,
                        const TGroupRights& Rights);
// The index of the first group session of GroupID; -1 when none.
int32_t FindGroupSessionByGroupID(std::string_view GroupID, const TGWSessionObject& Session);
// True when an open gtGroup group session of GroupID is global.
bool HasGlobalGroupSession(const TGWSessionObject& Session, std::string_view GroupID);

// Queues an action for the session's next lookup, unless it ignores them
// (super-user sessions). Takes named lock 0 itself (re-entrant, so callers
// holding it may call).
void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Type, std::string_view Param1);
// Queues a datGroupNotice for the session's next lookup, also for a session
// that ignores deferred actions (its FolderRefresh still counts the change;
// the action the notice leaves is then dropped). The same notice already
// waiting is moved to the end rather than kept twice. Takes named lock 0
// itself.
void AddGroupNotice(TGWSessionObject& Session, TDeferredAction Notice);
// Runs Actions for Session in order; false when a datLogout ended it.
bool RunDeferredActions(TGWSessionObject& Session, const TDeferredActions& Actions);

// ---- Owners ---------------------------------------------------------------------------------

// Writes the owner row of Email (lower-cased) and its primary group, with
// the default folders of DefaultFolders, in one database transaction; true
// and OwnerID when both rows stand. When another process made the owner (or
// its group) at the same moment, the unique keys refuse the second copy and
// the winner's id is read back: OwnerID is then the existing owner's and the
// answer true.
bool CreateOwner(std::string_view Email, TGWSessionObject* Session, std::string& OwnerID, int32_t DefaultFolders);
// The group half of CreateOwner, for an owner whose row stands without its
// primary group: the group (reminder addresses the lower-cased Email) and
// its default folders in one database transaction. True and GroupID when
// the owner's own group stands afterwards, made here or by another process
// at the same moment (the unique keys refuse a second one).
bool CreateOwnerGroup(std::string_view OwnerID, std::string_view Email, int32_t DefaultFolders,
                      std::string& GroupID);
// Makes the session act for OwnerID: copies the parameters, id, account
// record and address, Admin from the record (never for anonymous
// sessions), no group sessions and holidays, LastError 0, AV, and the
// owner's time zone when OwnerParams names one.
void SetSessionOwner(TGWSessionObject& Session, std::string_view OwnerID, std::string_view Email,
                     const TUserSetting& User, const TOwnerParams& Params);

// ---- Hooks into units built later ---------------------------------------------------------

// Opening and closing groups. ReopenGroups reopens every group of the
// session as an open of "*" does (datSubscribe); default: nothing.
// CloseGroupSession closes one group session; default: the entry is taken
// out of GroupSessions.
struct TGroupwareGroupHooks {
    void (*ReopenGroups)(TGWSessionObject& Session) = nullptr;
    void (*CloseGroupSession)(TGWSessionObject& Session, int32_t Index) = nullptr;
};
void SetGroupwareGroupHooks(const TGroupwareGroupHooks& Hooks);
void CloseGroupSession(TGWSessionObject& Session, int32_t Index);

// Default folders of a new owner's primary group, run inside CreateOwner's
// transaction on its query; false fails the owner. Default: nothing, true.
using TCreateDefaultFoldersHook = bool (*)(std::string_view GroupID, std::string_view OwnerID,
                                           std::string_view Email, int32_t Flags, void* Query);
void SetCreateDefaultFoldersHook(TCreateDefaultFoldersHook Hook);

// The session's holiday set is given back so that it is loaded anew
// (datHolidays). Default: HolidaysP is dropped.
using TReleaseHolidaysHook = void (*)(TGWSessionObject& Session);
void SetReleaseHolidaysHook(TReleaseHolidaysHook Hook);

// Drops the session's cached tags of GroupID (empty: of every group), making
// the cache first when missing. Default: nothing.
using TForgetTagsHook = void (*)(TGWSessionObject& Session, std::string_view GroupID);
void SetForgetTagsHook(TForgetTagsHook Hook);
void ForgetSessionTags(TGWSessionObject& Session, std::string_view GroupID);

// The zone of a time-zone id; false when unknown. Default: always false.
using TLoadTimeZoneHook = bool (*)(std::string_view TZID, TvTimeZone& Zone);
void SetLoadTimeZoneHook(TLoadTimeZoneHook Hook);

// The settings switches that have no field of the settings record yet.
// Default: anti-virus off, meetings off; a meeting id's host part is empty.
struct TGroupwareSwitchHooks {
    bool (*AntiVirusOn)() = nullptr;
    bool (*MeetingsOn)() = nullptr;
    std::string (*MeetingHost)(std::string_view MeetingID) = nullptr;
};
void SetGroupwareSwitchHooks(const TGroupwareSwitchHooks& Hooks);
TGroupwareSwitchHooks GetGroupwareSwitchHooks();

} // namespace corvane
