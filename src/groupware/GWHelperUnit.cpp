#include "groupware/GWHelperUnit.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/ServiceAccess.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWGroups.h"
#include "groupware/GWTransactions.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/Threads.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBInterface.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerLog.h"

namespace corvane {

namespace {

// Guards the hook tables; hooks are set at start-up and read on every call.
std::mutex HookLock;
TGroupwareGroupHooks GroupHooks;
TCreateDefaultFoldersHook DefaultFoldersHook = nullptr;
TReleaseHolidaysHook HolidaysHook = nullptr;
TForgetTagsHook TagsHook = nullptr;
TLoadTimeZoneHook TimeZoneHook = nullptr;
TGroupwareSwitchHooks SwitchHooks;

// Both under named lock 0.
THashObjectCollection* SessionTable = nullptr;
uint32_t SessionCounter = 0;

template <typename T>
T ReadHook(const T& Hook) {
    std::lock_guard<std::mutex> lock(HookLock);
    return Hook;
}

std::string DomainOf(std::string_view Email) {
    const size_t at = Email.rfind('@');
    return at == std::string_view::npos ? std::string() : LowerCaseA(Email.substr(at + 1));
}

} // namespace

// ---- The session object ----------------------------------------------------------------

TGWSessionObject::TGWSessionObject() : Transaction(std::make_unique<TTransactionStore>(*this)) {}

TGWSessionObject::~TGWSessionObject() {
    // A client that began a transaction and went (logged out, expired)
    // never closes it: the files written at once for its rows, which never
    // were, go back as a rollback puts them back. A client that locked an
    // attachment for an edit and went never unlocks it: the edit is checked
    // and settled, or undone, and its kept copy removed; after the
    // rollback, which takes with it an edit made on the files it puts back.
    EndPendingAttachmentEdits(*this, [this] { AbandonSessionTransaction(*this); });
}

void TGWSessionObject::Release() {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int32_t TGWSessionObject::EnterCall() {
    FCallLock.Enter();
    return ++FCallDepth;
}

void TGWSessionObject::LeaveCall() {
    --FCallDepth;
    FCallLock.Leave();
}

bool TGWSessionObject::FindGroup(std::string_view GroupSessionID, int32_t& Index) const {
    for (size_t i = 0; i < GroupSessions.size(); ++i) {
        if (GroupSessions[i].GroupSessionID == GroupSessionID) {
            Index = static_cast<int32_t>(i);
            return true;
        }
    }
    Index = -1;
    return false;
}

bool TGWSessionObject::AuthenticateMeeting(std::string_view MeetingID, int32_t& Error, uint8_t AccessMode) {
    const TGroupwareSwitchHooks hooks = ReadHook(SwitchHooks);
    if (!hooks.MeetingsOn || !hooks.MeetingsOn()) {
        Error = 111;
        return false;
    }
    if (MeetingID.empty() && !(AccessMode & mamAllowEmptyID)) {
        Error = 104;
        return false;
    }
    if (!(AccessMode & mamAllowRemote) && hooks.MeetingHost && !hooks.MeetingHost(MeetingID).empty()) {
        Error = 118;
        return false;
    }
    if ((AccessMode & mamOnlySuper) && !Super) {
        Error = 126;
        return false;
    }
    if (!Super && !MeetingAllowed) {
        Error = 110;
        return false;
    }
    return true;
}

// ---- Owner-address cache ------------------------------------------------------------------

std::string TOwnerEmailCache::GetEmail(std::string_view OwnerID) const {
    const int32_t i = FList.IndexOfName(OwnerID);
    return i < 0 ? std::string() : FList.GetValueFromIndex(i);
}

void TOwnerEmailCache::AddEmail(std::string_view OwnerID, std::string_view Email) {
    if (OwnerID.empty() || FList.IndexOfName(OwnerID) >= 0) return;
    std::string line(OwnerID);
    line += '=';
    line += Email;
    FList.Add(std::move(line));
}

bool TOwnerEmailCache::AddOwnerID(std::string_view OwnerID) {
    TAnsiStringList ids;
    ids.Add(std::string(OwnerID));
    return AddOwnerIDs(ids);
}

bool TOwnerEmailCache::AddOwnerIDs(const TAnsiStrings& OwnerIDs) {
    TAnsiStringList wanted;
    wanted.SetSorted(true);
    wanted.SetDuplicates(dupIgnore);
    for (const std::string& id : OwnerIDs)
        if (!id.empty() && FList.IndexOfName(id) < 0) wanted.Add(id);
    if (wanted.Count() == 0) return true;
    std::string condition = " Where OWN_ID IN (";
    for (int32_t i = 0; i < wanted.Count(); ++i) {
        if (i > 0) condition += ", ";
        condition += QuoteSQLString(wanted[i]);
    }
    condition += ')';
    std::string result;
    if (!QueryToResult("SELECT OWN_ID, OWN_Email FROM Owners" + condition, nullptr, false, result)) return false;
    TAnsiStringList lines;
    lines.SetText(result);
    for (int32_t i = 1; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        AddEmail(URLDecode(GetToken(line, 0, '&', false, true, true)),
                 URLDecode(GetToken(line, 1, '&', false, true, true)));
    }
    return true;
}

// ---- The session table ---------------------------------------------------------------------

THashObjectCollection* GWSessionTable() { return SessionTable; }

void InitGWHelperUnit() {
    TNamedLockGuard lock(0, "GWHelperUnit_101");
    if (!SessionTable) SessionTable = new THashObjectCollection();
    SessionCounter = 0;
}

void FiniGWHelperUnit() {
    THashObjectCollection* table;
    {
        TNamedLockGuard lock(0, "GWHelperUnit_109");
        table = SessionTable;
        SessionTable = nullptr;
    }
    if (!table) return;
    std::vector<TGWSessionObject*> sessions;
    for (TObject* o = table->FindFirst(); o; o = table->FindNext())
        sessions.push_back(static_cast<TGWSessionObject*>(o));
    table->Clear();
    delete table;
    for (TGWSessionObject* s : sessions) s->Release();
}

TGWSessionRef CreateGWSession() {
    try {
        TGWSessionRef session = TGWSessionRef::Adopt(new TGWSessionObject());
        const TDateTime now = Now();
        session->SessionID = GenerateUniqueHash();
        session->TimeStamp = DateTimeToFileDate(now);
        session->Start = now;
        session->LastAccess = now;
        session->ThreadID = GetCurrentThreadId();
        session->Expires = SessionExpires;
        TNamedLockGuard lock(0, "GWHelperUnit_205");
        if (!SessionTable || session->SessionID.empty()) return {};
        session->SessionHandle = SessionCounter++;
        // The table's own reference.
        session->AddRef();
        SessionTable->Add(session->SessionID, session.Get());
        return session;
    } catch (const std::exception& e) {
        LogException("CreateGWSession", e);
        return {};
    }
}

TGWSessionRef FindGWSession(std::string_view Id, bool AllowMeetingSession) {
    const std::string key = TextBeforeChar(Id, '-');
    if (key.empty()) return {};
    TGWSessionRef session;
    {
        TNamedLockGuard lock(0, "GWHelperUnit_203");
        if (!SessionTable) return {};
        auto* found = static_cast<TGWSessionObject*>(SessionTable->Get(key));
        if (!found) return {};
        found->AddRef();
        session = TGWSessionRef::Adopt(found);
    }
    // Waits for another thread's call on the session, outside lock 0.
    const bool outermost = session.EnterCall() == 1;
    TDeferredActions actions;
    {
        TNamedLockGuard lock(0, "GWHelperUnit_203");
        // Logged out (or taken out by the hosting service) while waiting.
        if (!SessionTable || SessionTable->Get(key) != session.Get()) return {};
        session->LastAccess = Now();
        session->TimeStamp = DateTimeToFileDate(session->LastAccess);
        // Only the outermost lookup of the thread takes them: a nested one
        // would change the session under the call that holds it.
        if (outermost) actions.swap(session->DeferredActions);
    }
    if (!actions.empty() && !RunDeferredActions(*session, actions)) return {};
    if (session->MeetingSession && !AllowMeetingSession) {
        session->LastError = 3;
        return {};
    }
    return session;
}

bool GetGroupSession(std::string_view GroupSessionID, TGWSessionRef& Session, int32_t& Index) {
    Index = -1;
    Session = FindGWSession(GroupSessionID, /*AllowMeetingSession=*/false);
    if (!Session) return false;
    if (!Session->FindGroup(GroupSessionID, Index)) {
        Session->LastError = 6;
        return false;
    }
    return true;
}

int32_t AddGroupSession(TGWSessionObject& Session, std::string_view GroupID, std::string_view OwnerEmail,
                        const TGroupRights& Rights) {
    TGroupSession& group = Session.GroupSessions.emplace_back();
    ClearGroupRights(group.Rights);
    group.GroupSessionID = (Session.SessionID + "-" + GenerateUniqueHash()).substr(0, 127);
    group.GroupID = std::string(GroupID.substr(0, 127));
    group.Rights = Rights;
    group.GroupOwner = std::string(OwnerEmail);
    return static_cast<int32_t>(Session.GroupSessions.size()) - 1;
}

int32_t FindGroupSessionByGroupID(std::string_view GroupID, const TGWSessionObject& Session) {
    for (size_t i = 0; i < Session.GroupSessions.size(); ++i)
        if (Session.GroupSessions[i].GroupID == GroupID) return static_cast<int32_t>(i);
    return -1;
}

bool HasGlobalGroupSession(const TGWSessionObject& Session, std::string_view GroupID) {
    for (const TGroupSession& g : Session.GroupSessions)
        if (g.GroupType == gtGroup && g.GroupID == GroupID && g.GroupGlobal) return true;
    return false;
}

// ---- Deferred actions -----------------------------------------------------------------------

void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Type, std::string_view Param1) {
    TNamedLockGuard lock(0, "GWHelperUnit_286");
    if (Session.IgnoreDeferredActions) return;
    TDeferredAction& action = Session.DeferredActions.emplace_back();
    action.Type_ = Type;
    action.Param1 = std::string(Param1);
}

void AddGroupNotice(TGWSessionObject& Session, TDeferredAction Notice) {
    Notice.Type_ = datGroupNotice;
    TNamedLockGuard lock(0, "GWHelperUnit_286");
    // Every session gets every group change, so an idle one would collect
    // them without end. A change already waiting is moved to the end
    // instead: each notice brings the session in line with the group as it
    // then stands, so only its last place counts, and FolderRefresh is only
    // compared for a change.
    TDeferredActions& queue = Session.DeferredActions;
    const auto same = std::find_if(queue.begin(), queue.end(), [&](const TDeferredAction& a) {
        return a.Type_ == datGroupNotice && a.Param1 == Notice.Param1 && a.NoticeKind == Notice.NoticeKind &&
               a.NoticeFlag == Notice.NoticeFlag && a.NoticeAddress == Notice.NoticeAddress &&
               a.NoticeLinkFolder == Notice.NoticeLinkFolder && a.SenderEmail == Notice.SenderEmail;
    });
    if (same != queue.end()) queue.erase(same);
    queue.push_back(std::move(Notice));
}

bool RunDeferredActions(TGWSessionObject& Session, const TDeferredActions& Actions) {
    for (const TDeferredAction& action : Actions) {
        switch (action.Type_) {
        case datGroupNotice: {
            TDeferredAction left;
            if (TakeGroupNotice(Session, action, left) &&
                !Session.IgnoreDeferredActions && left.Type_ != datGroupNotice &&
                !RunDeferredActions(Session, {left}))
                return false;
            break;
        }
        case datSubscribe: {
            const TGroupwareGroupHooks hooks = ReadHook(GroupHooks);
            if (hooks.ReopenGroups) hooks.ReopenGroups(Session);
            break;
        }
        case datUnsubscribe: {
            const std::string groupID = GetToken(action.Param1, 0, ';', false, true, true);
            const std::string link = URLDecode(GetToken(action.Param1, 1, ';', false, true, true));
            // Closing one entry may close others at lower indexes (a virtual
            // folder's members, a group's folders), so the matches are taken
            // by id first, last to first, and each is looked up again.
            std::vector<std::string> matches;
            for (size_t i = Session.GroupSessions.size(); i-- > 0;) {
                const TGroupSession& g = Session.GroupSessions[i];
                if (g.GroupID == groupID && g.GroupSubscribed && (link.empty() || g.GroupLinkFolder == link))
                    matches.push_back(g.GroupSessionID);
            }
            for (const std::string& id : matches) {
                int32_t index = -1;
                if (Session.FindGroup(id, index)) CloseGroupSession(Session, index);
            }
            break;
        }
        case datLogout:
            LogoutUser(Session.SessionID);
            return false;
        case datHolidays: {
            const TReleaseHolidaysHook hook = ReadHook(HolidaysHook);
            if (hook)
                hook(Session);
            else
                Session.HolidaysP.reset();
            break;
        }
        case datTags:
            ForgetSessionTags(Session, action.Param1);
            break;
        }
    }
    return true;
}

// ---- Owners ---------------------------------------------------------------------------------

namespace {

// Runs Body's statements on one pooled query inside one database
// transaction: committed when Body answers true, else rolled back. False
// when no query could be had, Body failed or the commit failed.
template <typename F>
bool RunInOneTransaction(F&& Body) {
    TDBThreadSessionGuard session;
    TDBQuery* query = GetDefaultDBQuery();
    if (!query) return false;
    bool ok = false;
    try {
        if (query->BeginTransaction()) {
            ok = Body(query);
            if (ok) ok = query->Commit();
            if (!ok) query->Rollback();
        }
    } catch (const std::exception& e) {
        LogDBError(e.what());
        ok = false;
        try {
            query->Rollback();
        } catch (const std::exception&) {
            // The connection is gone; its transaction went with it.
        }
    }
    ReleaseDBQuery(query);
    return ok;
}

// The owner's own group (untitled, unlinked) with the owner's address for
// its reminders, and its default folders when the folder unit is there.
bool InsertOwnGroup(TDBQuery* Query, const std::string& GroupID, std::string_view OwnerID, const std::string& Email,
                    int32_t DefaultFolders) {
    const std::string quoted = QuoteSQLString(Email);
    const TCreateDefaultFoldersHook folders = ReadHook(DefaultFoldersHook);
    return ExecDBSQL("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle, GrpLink, GrpLinkFolder, "
                     "GrpReminderEmail, GrpDailyEventsEmail) VALUES (" +
                         QuoteSQLString(GroupID) + ", " + QuoteSQLString(OwnerID) + ", '', '', '', " + quoted + ", " +
                         quoted + ")",
                     Query) &&
           (!folders || folders(GroupID, OwnerID, Email, DefaultFolders, Query));
}

} // namespace

bool CreateOwner(std::string_view Email, TGWSessionObject* /*Session*/, std::string& OwnerID,
                 int32_t DefaultFolders) {
    OwnerID.clear();
    const std::string email = LowerCaseA(Email);
    if (email.empty()) return false;
    const std::string ownerID = GenerateItemID();
    const std::string groupID = GenerateItemID();
    const bool ok = RunInOneTransaction([&](TDBQuery* query) {
        return ExecDBSQL("INSERT INTO Owners (OWN_ID, OWN_Email, OwnDayStart, OwnDayEnd) VALUES (" +
                             QuoteSQLString(ownerID) + ", " + QuoteSQLString(email) + ", 8, 16)",
                         query) &&
               InsertOwnGroup(query, groupID, ownerID, email, DefaultFolders);
    });
    if (ok) {
        OwnerID = ownerID;
        return true;
    }
    // The unique keys refuse a second owner (or own group) of the address:
    // another process made it at the same moment, and its rows stand.
    OwnerID = GetOwnerIDByEmail(email, /*Follow=*/false);
    return !OwnerID.empty();
}

bool CreateOwnerGroup(std::string_view OwnerID, std::string_view Email, int32_t DefaultFolders,
                      std::string& GroupID) {
    GroupID.clear();
    if (OwnerID.empty()) return false;
    const std::string email = LowerCaseA(Email);
    const std::string groupID = GenerateItemID();
    const bool ok = RunInOneTransaction(
        [&](TDBQuery* query) { return InsertOwnGroup(query, groupID, OwnerID, email, DefaultFolders); });
    GroupID = ok ? groupID : GetOwnGroupID(OwnerID, {});
    return !GroupID.empty();
}

void SetSessionOwner(TGWSessionObject& Session, std::string_view OwnerID, std::string_view Email,
                     const TUserSetting& User, const TOwnerParams& Params) {
    Session.OwnerParams = Params;
    Session.OwnerID = std::string(OwnerID);
    Session.User = User;
    Session.Email = std::string(Email);
    Session.Admin = !Session.Anonymous && User.Properties.Admin != 0;
    Session.GroupSessions.clear();
    Session.Holidays.clear();
    Session.LastError = 0;
    const TGroupwareSwitchHooks hooks = ReadHook(SwitchHooks);
    Session.AV = hooks.AntiVirusOn && hooks.AntiVirusOn() &&
                 CheckAccountServiceAccess(User, DomainOf(Email), catAV);
    Session.IsTZ = false;
    Session.TZ = TvTimeZone();
    if (!Params.TZID.empty()) {
        // IsTZ says TZ was filled: a zone that could not be loaded (no time
        // zone unit yet, or an unknown id) leaves the session without one.
        const TLoadTimeZoneHook hook = ReadHook(TimeZoneHook);
        Session.IsTZ = hook && hook(Params.TZID, Session.TZ);
        if (!Session.IsTZ) Session.TZ = TvTimeZone();
    }
}

// ---- Hooks ----------------------------------------------------------------------------------

void SetGroupwareGroupHooks(const TGroupwareGroupHooks& Hooks) {
    std::lock_guard<std::mutex> lock(HookLock);
    GroupHooks = Hooks;
}

void CloseGroupSession(TGWSessionObject& Session, int32_t Index) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return;
    const TGroupwareGroupHooks hooks = ReadHook(GroupHooks);
    if (hooks.CloseGroupSession)
        hooks.CloseGroupSession(Session, Index);
    else
        Session.GroupSessions.erase(Session.GroupSessions.begin() + Index);
}

void SetCreateDefaultFoldersHook(TCreateDefaultFoldersHook Hook) {
    std::lock_guard<std::mutex> lock(HookLock);
    DefaultFoldersHook = Hook;
}

void SetReleaseHolidaysHook(TReleaseHolidaysHook Hook) {
    std::lock_guard<std::mutex> lock(HookLock);
    HolidaysHook = Hook;
}

void SetForgetTagsHook(TForgetTagsHook Hook) {
    std::lock_guard<std::mutex> lock(HookLock);
    TagsHook = Hook;
}

void ForgetSessionTags(TGWSessionObject& Session, std::string_view GroupID) {
    const TForgetTagsHook hook = ReadHook(TagsHook);
    if (hook) hook(Session, GroupID);
}

void SetLoadTimeZoneHook(TLoadTimeZoneHook Hook) {
    std::lock_guard<std::mutex> lock(HookLock);
    TimeZoneHook = Hook;
}

void SetGroupwareSwitchHooks(const TGroupwareSwitchHooks& Hooks) {
    std::lock_guard<std::mutex> lock(HookLock);
    SwitchHooks = Hooks;
}

TGroupwareSwitchHooks GetGroupwareSwitchHooks() { return ReadHook(SwitchHooks); }


} // namespace corvane
