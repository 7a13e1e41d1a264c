#include "apilib/ApiServer.h"

#include <stdexcept>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainUnit.h"
#include "accounts/IMAPUpdateQueue.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWContactImport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEventDeletion.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "host/HostServer.h"
#include "lib/LogHooks.h"
#include "platform/SysUtils.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

TApiServer::TAccountState::TAccountState()
    : Search(std::make_unique<TAccountSearch>()), Opened(std::make_unique<TUserSetting>()) {}
TApiServer::TAccountState::~TAccountState() {
    if (Search) AccountFindDone(*Search);
}
TApiServer::TAccountState::TAccountState(TAccountState&&) noexcept = default;

TApiServer::TApiServer(std::string configFolder) : FConfigFolder(std::move(configFolder)) {
    if (FConfigFolder.empty()) return;
    StartHostServer(FConfigFolder);
    FHostStarted = true;
    // Brings the database up to the schema and into WAL mode once, before the
    // groupware's own connections use it; a failure is met again, and
    // logged, by the first object creation.
    try {
        PrepareStore();
    } catch (const Exception& e) {
        WriteErrorLog("API library start: groupware database not opened: " + e.Message());
    }
    // The tables the contacts road builds on first use are made now, before
    // the library registers its end (exports/ApiExports.cpp): made later,
    // they would be destroyed at process end before the end has waited for
    // the calls still using them.
    GroupwareDBType();
    GetSchemaColumnType("ITM_ID");
    GetLastDBError();
    TSystemProcessMutex importMutex(ContactImportMutexName(std::string_view(), std::string_view()));
    importMutex.Lock();
    importMutex.Unlock();
}

TApiServer::~TApiServer() {
    FAccounts.clear();  // open walks end before the caches go
    // Folder sizes still queued are written before the library goes.
    if (TDirectoryCache* cache = DirectoryCache()) {
        // The scan thread runs code of this library: it ends first.
        cache->StopScanThread();
    }
    // So does the IMAP update queue, whose last writes the cache counts.
    StopIMAPUpdateQueue();
    if (TDirectoryCache* cache = DirectoryCache()) cache->FlushQueues();
    if (FHostStarted) StopHostServer();
}

void TApiServer::PrepareStore() {
    if (FStorePrepared) return;
    FStore = PrepareGroupwareStore(FConfigFolder);
    FStorePrepared = true;
}

std::string TApiServer::Call(const std::string& handle, const std::string& method, const std::string& name,
                             const std::string& p1, const std::string& p2, const std::string& p3,
                             const std::string& p4) noexcept {
    try {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        return Dispatch(handle, method, name, p1, p2, p3, p4);
    } catch (const std::exception& e) {
        LogCallFailure(method, name, e);
    } catch (...) {
        LogCallFailure(method, name, std::runtime_error("unknown exception"));
    }
    return std::string();
}

void TApiServer::LogCallFailure(const std::string& method, const std::string& name, const std::exception& e) noexcept {
    // The call's name only: its parameters may be credentials or tokens.
    try {
        const auto* own = dynamic_cast<const Exception*>(&e);
        const std::string call = !method.empty() ? method + " " + name
                                 : name.empty()   ? std::string("release")
                                                  : "create " + name;
        WriteErrorLog("API call " + call + " failed: " + (own ? own->ClassName() : "exception") + ": " + e.what());
    } catch (...) {
        // Nothing is left to report with.
    }
}

std::string TApiServer::Dispatch(const std::string& handle, const std::string& method, const std::string& name,
                                 const std::string& p1, const std::string& p2, const std::string& p3,
                                 const std::string& p4) {
    if (handle == "0") return method.empty() ? CreateObject(name) : std::string();
    int32_t id = 0;
    for (char ch : handle) {
        if (ch < '0' || ch > '9' || id > 100000000) return std::string();
        id = id * 10 + (ch - '0');
    }
    auto it = FObjects.find(id);
    if (handle.empty() || it == FObjects.end()) return std::string();
    if (method.empty() && name.empty()) {
        FObjects.erase(it);
        FAccounts.erase(id);
        return "1";
    }
    switch (it->second) {
    case TObjectKind::Api:
        return ApiCall(method, name);
    case TObjectKind::Account:
        return AccountCall(FAccounts[id], method, name);
    case TObjectKind::Groupware:
        if (SameText(method, "FunctionCall")) return GroupwareFunction(name, p1, p2, p3, p4);
        return std::string();
    }
    return std::string();
}

std::string TApiServer::CreateObject(const std::string& className) {
    TObjectKind kind;
    if (SameText(className, ApiObjectClass))
        kind = TObjectKind::Api;
    else if (SameText(className, GroupwareClass))
        kind = TObjectKind::Groupware;
    else if (SameText(className, AccountObjectClass))
        kind = TObjectKind::Account;
    else
        return "0";
    try {
        PrepareStore();
    } catch (const Exception& e) {
        LogCallFailure(std::string(), className, e);
        return "0";
    }
    int32_t id = ++FNextObject;
    FObjects[id] = kind;
    if (kind == TObjectKind::Account) FAccounts.try_emplace(id);
    return std::to_string(id);
}

std::string TApiServer::ApiCall(const std::string& method, const std::string& name) {
    if (SameText(method, "GetProperty")) {
        if (SameText(name, "C_GW_SuperUser")) return MailSettings().GroupwareSuperUser.Str();
        if (SameText(name, "C_GW_SuperPass")) return MailSettings().GroupwareSuperUserPassword.Str();
        return std::string();
    }
    if (SameText(method, "GetDomainList")) {
        std::string list;
        for (int32_t i = 0; i < GetDomainTableCount(); ++i) {
            if (i) list += ';';
            list += GetDomainName(i);
        }
        return list;
    }
    return std::string();
}

std::string TApiServer::AccountCall(TAccountState& account, const std::string& method, const std::string& name) {
    if (SameText(method, "FindInit")) {
        AccountFindDone(*account.Search);
        account.Current = false;
        const std::string domain = Trim(name);
        // A domain not served here has no accounts to walk.
        if (GetDomainIndex(domain, /*NoFallback=*/true) < 0) return "0";
        return AccountFindInit(domain, *account.Search, std::string_view(), 0, /*ProviderOption=*/false, 0,
                               /*UseCache=*/true)
                   ? "1"
                   : "0";
    }
    if (SameText(method, "FindNext")) {
        account.Current = account.Search->Active && !AccountFindNext(*account.Search);
        return account.Current ? "1" : "0";
    }
    if (SameText(method, "FindDone")) {
        AccountFindDone(*account.Search);
        account.Current = false;
        return "1";
    }
    if (SameText(method, "Open")) {
        account.Open = LookupAccount(name, *account.Opened, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false);
        return account.Open ? "true" : "false";
    }
    if (SameText(method, "GetProperty")) {
        const TUserSetting* a = account.Current ? &account.Search->Setting
                                : account.Open  ? account.Opened.get()
                                                : nullptr;
        if (!a) return std::string();
        if (SameText(name, "U_Type")) return std::to_string(a->Attribute);
        if (SameText(name, "U_EmailAlias")) return a->Alias.Str();
        return std::string();
    }
    return std::string();
}

namespace {

using TArg = const std::string&;

// The lines of a list, each followed by CR LF.
std::string ListText(const std::vector<std::string>& Lines) {
    std::string text;
    for (const std::string& line : Lines) text += line + "\r\n";
    return text;
}

std::string BoolText(bool Value) { return Value ? "1" : "0"; }

// The event calls by name. The call's four parameters are the operation's
// first four arguments, in their order; an argument past them takes its
// empty value (listing flags 0, no recurrence id, no options of an id
// list, no item list of a move, which is never one to the trash). A
// caller never skips the privacy rule of GetEventInfo, nor lists
// without the owner and share condition: those are for the server's own
// work, not for whoever holds a folder handle.
struct TEventCall {
    const char* Name;
    std::string (*Run)(TArg P1, TArg P2, TArg P3, TArg P4);
    // An empty answer (or "0") is a failure worth logging; false where an
    // empty answer is an ordinary one (no rule, no ids).
    bool FailsEmpty;
};

const TEventCall EventCalls[] = {
    {"GetEventList", [](TArg a, TArg b, TArg c, TArg d) { return GetEventList(a, b, c, d, 0); }, true},
    {"GetItemList", [](TArg a, TArg b, TArg c, TArg d) { return GetItemList(a, b, c, d); }, true},
    {"GetItemIDList", [](TArg a, TArg b, TArg c, TArg d) { return ListText(GetItemIDList(a, b, c, d, {})); },
     false},
    {"GetEventMeetingIDs", [](TArg a, TArg b, TArg, TArg) { return ListText(GetEventMeetingIDs(a, b)); }, false},
    {"GetEventInfo", [](TArg a, TArg b, TArg c, TArg) { return GetEventInfo(a, b, c, /*SkipPrivacy=*/false); },
     true},
    {"GetItemInfo", [](TArg a, TArg b, TArg c, TArg) { return GetItemInfo(a, b, c); }, true},
    {"AddEventInfo", [](TArg a, TArg b, TArg c, TArg d) { return AddEventInfo(a, b, c, d, {}); }, true},
    {"AddEventCalendar", [](TArg a, TArg b, TArg c, TArg d) { return AddEventCalendar(a, b, c, d); }, true},
    {"GetEventReminders", [](TArg a, TArg b, TArg, TArg) { return GetEventReminders(a, b); }, true},
    {"GetEventAttendees", [](TArg a, TArg b, TArg, TArg) { return GetEventAttendees(a, b); }, true},
    {"GetEventRecurrence", [](TArg a, TArg b, TArg, TArg) { return GetEventRecurrence(a, b); }, false},
    {"GetRecurrenceExceptions", [](TArg a, TArg b, TArg, TArg) { return GetRecurrenceExceptions(a, b); }, true},
    {"AddEventReminder", [](TArg a, TArg b, TArg c, TArg d) { return AddEventReminder(a, b, c, d); }, true},
    {"AddEventAttendee", [](TArg a, TArg b, TArg c, TArg d) { return AddEventAttendee(a, b, c, d); }, true},
    {"SetEventRecurrence", [](TArg a, TArg b, TArg c, TArg d) { return SetEventRecurrence(a, b, c, d); }, true},
    {"AddRecurrenceException", [](TArg a, TArg b, TArg c, TArg d) { return AddRecurrenceException(a, b, c, d); },
     true},
    {"DeleteEventReminders", [](TArg a, TArg b, TArg c, TArg) { return BoolText(DeleteEventReminders(a, b, c)); },
     true},
    {"DeleteEventAttendees", [](TArg a, TArg b, TArg c, TArg) { return BoolText(DeleteEventAttendees(a, b, c)); },
     true},
    {"DeleteEventRecurrence",
     [](TArg a, TArg b, TArg c, TArg) { return BoolText(DeleteEventRecurrence(a, b, /*KeepLink=*/c == "1")); },
     true},
    {"DeleteEvent",
     [](TArg a, TArg b, TArg c, TArg d) { return BoolText(DeleteEvent(a, b, /*KeepRelated=*/c == "1", d)); }, true},
    {"MoveFolderItems",
     [](TArg a, TArg b, TArg c, TArg d) { return BoolText(MoveFolderItems(a, b, c, d, {}, /*ToTrash=*/false)); },
     true},
};

} // namespace

std::string TApiServer::GroupwareFunction(const std::string& name, const std::string& p1, const std::string& p2,
                                          const std::string& p3, const std::string& p4) {
    std::string answer;
    bool failed = false;
    if (SameText(name, "loginuser")) {
        LoginUser(p1, p2, std::string_view(), answer, /*NotRead=*/false, std::string_view());
        return answer;
    } else if (SameText(name, "substituteuser")) {
        answer = SubstituteUser(p1, p2) ? "1" : "0";
        failed = answer != "1";
    } else if (SameText(name, "opengroup")) {
        OpenGroup(p1, p2, std::string_view(), answer, 0);
        failed = answer.empty();
    } else if (SameText(name, "getfolderlist")) {
        answer = GetFolderList(p1, std::string_view());
        failed = answer.empty();
    } else if (SameText(name, "OpenFolder")) {
        OpenFolder(p1, p2, /*OpenOwnerGroups=*/false, answer);
        failed = answer.empty();
    } else if (SameText(name, "AddFolder")) {
        answer = AddFolder(p1, p2, p3, std::string_view()) ? "1" : "0";
        failed = answer != "1";
    } else if (SameText(name, "addvcard")) {
        answer = AddVCard(p1, p2, p3, p4);
        failed = answer.empty();
    } else if (SameText(name, "LogoutUser")) {
        return LogoutUser(p1) ? "1" : std::string();
    } else {
        const TEventCall* call = nullptr;
        for (const TEventCall& c : EventCalls)
            if (SameText(name, c.Name)) call = &c;
        if (!call) return std::string();
        answer = call->Run(p1, p2, p3, p4);
        failed = call->FailsEmpty && (answer.empty() || answer == "0");
    }
    if (failed) LogGroupwareFailure(name, p1);
    return answer;
}

void TApiServer::LogGroupwareFailure(const std::string& name, const std::string& session) {
    // The groupware logs the database's own error; this line names the call.
    const std::string error = GetLastError(session);
    const std::string code = error.substr(0, error.find(':'));
    if (code == "4" || code == "10")
        WriteErrorLog("API call FunctionCall " + name + " failed: groupware error " + code);
}

} // namespace corvane
