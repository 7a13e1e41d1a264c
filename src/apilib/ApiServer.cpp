#include "apilib/ApiServer.h"

#include <stdexcept>


#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/DomainUnit.h"
#include "apilib/EasContact.h"
#include "host/HostServer.h"
#include "runtime/ServerHelpers.h"
#include "runtime/StructureUnit.h"
#include "lib/LogHooks.h"
#include "lib/URLCoding.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Default folders of a new owner, in creation order.
struct TDefaultFolder {
    const char* Name;
    const char* Type;
};
const TDefaultFolder DefaultFolders[] = {
    {"Calendar", "E"}, {"Tasks", "T"}, {"Journal", "J"}, {"Notes", "N"}, {"Contacts", "C"}, {"Files", "F"},
};

// The ContactItem and ContactLocation columns the contacts road writes, in
// a fixed order so that one prepared statement serves every contact.
const char* const ItemColumns[] = {
    "ItmClassifyAs", "ItmFirstName", "ItmMiddleName", "ItmSurname", "ItmCompany",
    "ItmJobTitle",   "ItmDescription", "ItmDescFormat",
};
const char* const LocationColumns[] = {
    "LctType",     "LctStreet",   "LctCity",       "LctState",      "LctZIP",
    "LctCountry",  "LctWebPage",  "LctEmail1",     "LctEmail2",     "LctEmail3",
    "LctPhnHome1", "LctPhnHome2", "LctPhnMobile",  "LctPhnFaxHome", "LctPhnPager",
    "LctPhnWork1", "LctPhnWork2", "LctPhnFaxWork",
};

std::string ValueOf(const TColumnValues& row, const char* column) {
    for (const auto& cv : row)
        if (cv.first == column) return cv.second;
    if (std::string_view(column) == "ItmDescFormat") return "text/plain";
    return std::string();
}

std::string ColumnList(const char* const* columns, size_t count, const char* prefix = "") {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += prefix;
        out += columns[i];
    }
    return out;
}

std::string Placeholders(size_t first, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '?';
        out += std::to_string(first + i);
    }
    return out;
}

int64_t UnixNow() {
    return FileTimeToUnixNs(GetSystemTimeAsFileTime()) / 1000000000;
}

// The owner address of an account: its primary alias, "@" and its domain,
// lower-cased, in UTF-8 as the groupware database keeps it.
std::string OwnerAddress(const TUserSetting& account, const std::string& domain) {
    return AnsiToUtf8(LowerCase(Trim(GetPrimaryAlias(account.Alias.View())) + "@" + domain));
}

// Session part of a group or folder handle: the text before the first "-".
std::string SessionOf(const std::string& handle) {
    return handle.substr(0, handle.find('-'));
}

} // namespace

std::string NewUniqueHex() {
    unsigned char bytes[16];
    if (!GetSystemRandom(bytes, sizeof bytes))
        throw Exception("No random bytes from the system: " + SysErrorMessage(GetLastError()));
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (size_t i = 0; i < sizeof bytes; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return out;
}

TApiServer::TAccountState::TAccountState()
    : Search(std::make_unique<TAccountSearch>()), Opened(std::make_unique<TUserSetting>()) {}
TApiServer::TAccountState::~TAccountState() {
    if (Search) AccountFindDone(*Search);
}
TApiServer::TAccountState::TAccountState(TAccountState&&) noexcept = default;

TApiServer::TApiServer(std::string configFolder) : FConfigFolder(std::move(configFolder)) {
    if (!FConfigFolder.empty()) {
        StartHostServer(FConfigFolder);
        FHostStarted = true;
    }
}

TApiServer::~TApiServer() {
    FAccounts.clear();  // open walks end before the caches go
    if (FHostStarted) StopHostServer();
}

// Resets a cached statement when the caller is done with it, so that no read
// stays open between calls.
class TStatementUse {
public:
    explicit TStatementUse(THostStatement& s) : FStatement(s) {}
    ~TStatementUse() { FStatement.Reset(); }
    THostStatement* operator->() { return &FStatement; }

private:
    THostStatement& FStatement;
};

THostStatement& TApiServer::Prepared(std::unique_ptr<THostStatement>& slot, const std::string& sql) {
    if (!slot) slot = std::make_unique<THostStatement>(Store().Connection(), sql);
    return *slot;
}

THostStore& TApiServer::Store() {
    if (!FStore) FStore = std::make_unique<THostStore>(FConfigFolder);
    return *FStore;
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
        Store();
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

std::string TApiServer::GroupwareFunction(const std::string& name, const std::string& p1, const std::string& p2,
                                          const std::string& p3, const std::string& p4) {
    if (SameText(name, "loginuser")) return LoginUser(p1, p2);
    if (SameText(name, "substituteuser")) return SubstituteUser(p1, p2);
    if (SameText(name, "opengroup")) return OpenGroup(p1);
    if (SameText(name, "getfolderlist")) return GetFolderList(p1);
    if (SameText(name, "OpenFolder")) return OpenFolder(p1, p2);
    if (SameText(name, "AddFolder")) return AddFolder(p1, p2, p3);
    if (SameText(name, "addvcard")) return AddVCard(p1, p2, p3, p4);
    if (SameText(name, "LogoutUser")) return LogoutUser(p1);
    return std::string();
}

std::string TApiServer::LoginUser(const std::string& user, const std::string& password) {
    const std::string su = MailSettings().GroupwareSuperUser.Str();
    const std::string sp = MailSettings().GroupwareSuperUserPassword.Str();
    if (su.empty() || !SameText(user, su) || password != sp) return std::string();
    std::string id = NewUniqueHex();
    FSessions[id] = TSession();
    return id;
}

std::string TApiServer::FindOwner(const std::string& email) {
    THostStatement q(Store().Connection(), "SELECT OWN_ID FROM Owners WHERE OWN_Email = ?1");
    q.Bind(1, email);
    return q.Step() ? q.ColumnText(0) : std::string();
}

std::string TApiServer::FindOwnGroup(const std::string& ownerId) {
    THostStatement q(Store().Connection(), "SELECT GRP_ID FROM EventGroup WHERE GRPOWN_ID = ?1 AND GrpLink = '' "
                                             "AND GrpTitle = '' ORDER BY rowid LIMIT 1");
    q.Bind(1, ownerId);
    return q.Step() ? q.ColumnText(0) : std::string();
}

void TApiServer::EnsureOwner(const std::string& email, std::string& ownerId, std::string& groupId) {
    ownerId = FindOwner(email);
    groupId = ownerId.empty() ? std::string() : FindOwnGroup(ownerId);
    if (!groupId.empty()) return;
    // Looked up again inside the write transaction: another process may have
    // made them since, and only one writer at a time gets this far.
    auto& c = Store().Connection();
    THostTransaction t(c);
    ownerId = FindOwner(email);
    if (ownerId.empty()) {
        ownerId = NewUniqueHex();
        THostStatement q(c, "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES (?1, ?2)");
        q.Bind(1, ownerId);
        q.Bind(2, email);
        q.Step();
    }
    groupId = FindOwnGroup(ownerId);
    if (groupId.empty()) {
        groupId = NewUniqueHex();
        THostStatement q(c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID) VALUES (?1, ?2)");
        q.Bind(1, groupId);
        q.Bind(2, ownerId);
        q.Step();
        WriteDefaultFolders(groupId);
    }
    t.Commit();
}

std::string TApiServer::SubstituteUser(const std::string& session, const std::string& address) {
    auto s = FSessions.find(session);
    if (s == FSessions.end()) return "0";
    auto account = std::make_unique<TUserSetting>();
    std::string domain;
    if (!LookupAccount(address, *account, /*Follow=*/true, &domain, /*ForwardUnknown=*/false) ||
        account->Attribute != aaUser)
        return "0";
    std::string email = OwnerAddress(*account, domain);
    std::string owner, group;
    EnsureOwner(email, owner, group);
    s->second.OwnerID = owner;
    s->second.OwnerEmail = email;
    return "1";
}

std::string TApiServer::OpenGroup(const std::string& session) {
    auto s = FSessions.find(session);
    if (s == FSessions.end() || s->second.OwnerID.empty()) return std::string();
    std::string owner, group;
    EnsureOwner(s->second.OwnerEmail, owner, group);
    std::string handle = session + "-" + NewUniqueHex();
    FGroups[handle] = {session, group};
    return handle;
}

bool TApiServer::FolderExists(const std::string& groupId, const std::string& path) {
    THostStatement q(Store().Connection(), "SELECT 1 FROM Folders WHERE FDRGRP_ID = ?1 AND FDR_ID = ?2");
    q.Bind(1, groupId);
    q.Bind(2, path);
    return q.Step();
}

bool TApiServer::WriteFolder(const std::string& groupId, const std::string& path, const std::string& type,
                             bool makeDefault) {
    auto cut = path.rfind('\\');
    std::string parent = cut == std::string::npos ? std::string() : path.substr(0, cut);
    THostStatement q(Store().Connection(),
                       "INSERT INTO Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, Fdr_Created, FdrType, Fdr_Default) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING");
    q.Bind(1, path);
    q.Bind(2, groupId);
    q.Bind(3, parent);
    q.Bind(4, UnixNow());
    q.Bind(5, type);
    q.Bind(6, static_cast<int64_t>(makeDefault ? 1 : 0));
    q.Step();
    return Store().Connection().Changes() == 1;
}

void TApiServer::WriteDefaultFolders(const std::string& groupId) {
    for (const auto& f : DefaultFolders) WriteFolder(groupId, f.Name, f.Type, true);
}

bool TApiServer::HasFolders(const std::string& groupId) {
    THostStatement q(Store().Connection(), "SELECT 1 FROM Folders WHERE FDRGRP_ID = ?1 LIMIT 1");
    q.Bind(1, groupId);
    return q.Step();
}

std::string TApiServer::GetFolderList(const std::string& group) {
    auto g = FGroups.find(group);
    if (g == FGroups.end() || !FSessions.count(g->second.SessionID)) return std::string();
    auto& c = Store().Connection();
    const std::string& groupId = g->second.GroupID;
    if (!HasFolders(groupId)) {
        // A group without folders gets the standard set, once: the test is
        // repeated inside the write transaction.
        THostTransaction t(c);
        if (!HasFolders(groupId)) WriteDefaultFolders(groupId);
        t.Commit();
    }
    static const char* const Columns[] = {"FDR_ID", "FDRGRP_ID", "FDR_PARENT", "Fdr_Created", "FdrType",
                                          "Fdr_Default", "FdrParam", "FdrGAL", "FdrHAB"};
    std::string out;
    for (const char* col : Columns) out += std::string(col) + "&";
    out += "GrpLinkFolder&GrpShareType&\r\n";
    THostStatement q(c, "SELECT " + ColumnList(Columns, std::size(Columns)) +
                              " FROM Folders WHERE FDRGRP_ID = ?1 ORDER BY FDR_ID");
    q.Bind(1, groupId);
    std::string value;
    while (q.Step()) {
        for (int32_t i = 0; i < q.ColumnCount(); ++i) {
            URLEncode(q.ColumnText(i), false, value);
            out += value;
            out += '&';
        }
        out += "&U&\r\n";
    }
    return out;
}

std::string TApiServer::OpenFolder(const std::string& group, const std::string& folder) {
    auto g = FGroups.find(group);
    if (g == FGroups.end() || !FSessions.count(g->second.SessionID) || folder.empty()) return std::string();
    if (!FolderExists(g->second.GroupID, folder)) return std::string();
    std::string handle = g->second.SessionID + "-" + NewUniqueHex();
    FFolders[handle] = {g->second.SessionID, g->second.GroupID, folder};
    return handle;
}

std::string TApiServer::AddFolder(const std::string& group, const std::string& folder, const std::string& type) {
    auto g = FGroups.find(group);
    if (g == FGroups.end() || !FSessions.count(g->second.SessionID)) return "0";
    if (folder.empty() || type.empty()) return "0";
    THostTransaction t(Store().Connection());
    auto cut = folder.rfind('\\');
    if (cut != std::string::npos && !FolderExists(g->second.GroupID, folder.substr(0, cut))) return "0";
    // A folder that exists already, made by whomever, is not made again.
    if (!WriteFolder(g->second.GroupID, folder, type, false)) return "0";
    t.Commit();
    return "1";
}

// The id of a contact of the same folder whose stored columns and locations
// equal those of rows, or empty. A retried import offers contacts again; the
// folder keeps one copy of each.
std::string TApiServer::FindSameContact(const TFolderHandle& folder, const TContactRows& rows) {
    TStatementUse q(Prepared(FFindContacts, "SELECT ITM_ID, " + ColumnList(ItemColumns, std::size(ItemColumns)) +
                                                " FROM ContactItem WHERE ITMGRP_ID = ?1 AND ItmFolder = ?2 AND "
                                                "ItmClassifyAs = ?3"));
    q->Bind(1, folder.GroupID);
    q->Bind(2, folder.Folder);
    q->Bind(3, ValueOf(rows.Item, "ItmClassifyAs"));
    while (q->Step()) {
        bool same = true;
        for (size_t i = 0; same && i < std::size(ItemColumns); ++i)
            same = q->ColumnText(static_cast<int32_t>(i + 1)) == ValueOf(rows.Item, ItemColumns[i]);
        if (!same) continue;
        std::string id = q->ColumnText(0);
        TStatementUse l(Prepared(FFindLocations, "SELECT " + ColumnList(LocationColumns, std::size(LocationColumns)) +
                                                     " FROM ContactLocation WHERE LCTITM_ID = ?1 ORDER BY LctType "
                                                     "DESC, rowid"));
        l->Bind(1, id);
        size_t n = 0;
        while (same && l->Step()) {
            if (n >= rows.Locations.size()) {
                same = false;
                break;
            }
            for (size_t i = 0; same && i < std::size(LocationColumns); ++i)
                same = l->ColumnText(static_cast<int32_t>(i)) == ValueOf(rows.Locations[n], LocationColumns[i]);
            ++n;
        }
        if (same && n == rows.Locations.size()) return id;
    }
    return std::string();
}

std::string TApiServer::AddVCard(const std::string& folder, const std::string& text, const std::string& itemId,
                                 const std::string& format) {
    auto f = FFolders.find(folder);
    if (f == FFolders.end()) return std::string();
    auto s = FSessions.find(f->second.SessionID);
    if (s == FSessions.end()) return std::string();
    // Only new ActiveSync contacts take this road.
    std::string fmt = Trim(format);
    auto semi = fmt.find(';');
    if (!SameText(semi == std::string::npos ? fmt : fmt.substr(0, semi), "EAS") || !itemId.empty())
        return std::string();
    TContactRows rows;
    if (!EasContactToRows(text, rows)) return std::string();

    auto& c = Store().Connection();
    THostTransaction t(c);
    std::string existing = FindSameContact(f->second, rows);
    if (!existing.empty()) {
        t.Commit();
        return existing;
    }
    std::string id = NewUniqueHex();
    int64_t now = UnixNow();
    {
        constexpr size_t fixed = 9;
        TStatementUse q(Prepared(FInsertItem, "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, "
                                              "ItmClass, ItmShareType, ItmModifiedOWN_ID, Itm_Created, "
                                              "Itm_Modified, " +
                                                  ColumnList(ItemColumns, std::size(ItemColumns)) + ") VALUES (" +
                                                  Placeholders(1, fixed + std::size(ItemColumns)) + ")"));
        q->Bind(1, id);
        q->Bind(2, f->second.GroupID);
        q->Bind(3, s->second.OwnerID);
        q->Bind(4, f->second.Folder);
        q->Bind(5, std::string("C"));
        q->Bind(6, std::string("U"));
        q->Bind(7, s->second.OwnerID);
        q->Bind(8, now);
        q->Bind(9, now);
        for (size_t i = 0; i < std::size(ItemColumns); ++i)
            q->Bind(static_cast<int32_t>(fixed + 1 + i), ValueOf(rows.Item, ItemColumns[i]));
        q->Step();
    }
    for (const auto& loc : rows.Locations) {
        TStatementUse q(Prepared(FInsertLocation, "INSERT INTO ContactLocation (LCT_ID, LCTITM_ID, " +
                                                      ColumnList(LocationColumns, std::size(LocationColumns)) +
                                                      ") VALUES (" +
                                                      Placeholders(1, 2 + std::size(LocationColumns)) + ")"));
        q->Bind(1, NewUniqueHex());
        q->Bind(2, id);
        for (size_t i = 0; i < std::size(LocationColumns); ++i)
            q->Bind(static_cast<int32_t>(3 + i), ValueOf(loc, LocationColumns[i]));
        q->Step();
    }
    t.Commit();
    return id;
}

std::string TApiServer::LogoutUser(const std::string& session) {
    std::string sid = SessionOf(session);
    if (!FSessions.erase(sid)) return std::string();
    for (auto it = FGroups.begin(); it != FGroups.end();)
        it = it->second.SessionID == sid ? FGroups.erase(it) : std::next(it);
    for (auto it = FFolders.begin(); it != FFolders.end();)
        it = it->second.SessionID == sid ? FFolders.erase(it) : std::next(it);
    return "1";
}

} // namespace corvane
