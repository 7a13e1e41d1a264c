#include "accounts/UserAccess.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/LogHooks.h"
#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "platform/Files.h"
#include "platform/FileModes.h"
#include "platform/Ticks.h"
#include "runtime/DBPlugin.h"
#include "runtime/HostLists.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

constexpr uint32_t UserAccessPassMs = 5000;
constexpr size_t UserAccessIPChars = 63;
constexpr std::string_view UserAccessFileName = "useraccess.dat";
constexpr std::string_view UserAccessFilesMutex = "UserAccessFiles";

std::atomic<TDateTime (*)()> UserAccessClock{nullptr};
std::atomic<void (*)()> UserAccessMergeHook{nullptr};

TDateTime UserAccessNow() {
    TDateTime (*clock)() = UserAccessClock.load();
    return clock ? clock() : Now();
}

// The one instance. Events hold its lock shared while they use the
// instance; making and ending it hold it alone.
std::shared_mutex& UserAccessInstanceLock() {
    static std::shared_mutex* m = new std::shared_mutex;
    return *m;
}
TUserAccess* UserAccessInstance = nullptr;

void EndUserAccessInstance() {
    if (!UserAccessInstance) return;
    UserAccessInstance->Stop();
    UserAccessInstance->WaitFor();
    UserAccessInstance->Destroy();
    UserAccessInstance = nullptr;
}

std::string UserAccessKey(const TUserSetting& Account) {
    std::string address;
    GetAccountPrimaryAddress(Account, {}, address);
    // ASCII folding in place, as the keys of the pending lines compare.
    for (char& c : address)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return address;
}

std::string UserAccessText(const corvane_shortstring& S) { return std::string(S.chars, S.len); }

void UserAccessLineToABI(const std::string& Key, const TUserAccess::TCacheLine& Line, corvane_useraccess_line& Out) {
    std::memset(&Out, 0, sizeof Out);
    Out.key = MakeShortString(Key);
    Out.user_id = Line.FU_ID;
    Out.last_sent = Line.FLastSent;
    Out.last_received = Line.FLastReceived;
    Out.last_login = Line.FLastLogin;
    Out.last_popimap_login = Line.FLastPOPIMAPLogin;
    Out.last_ip = MakeShortString(Line.FLastIP);
    Out.last_popimap_ip = MakeShortString(Line.FLastPOPIMAPIP);
}

} // namespace

std::string UserAccessFieldText(const uint8_t (&Field)[64]) {
    return std::string(reinterpret_cast<const char*>(Field + 1), std::min<size_t>(Field[0], UserAccessIPChars));
}

void SetUserAccessField(uint8_t (&Field)[64], std::string_view Text) {
    const size_t n = std::min(Text.size(), UserAccessIPChars);
    Field[0] = static_cast<uint8_t>(n);
    std::memcpy(Field + 1, Text.data(), n);
}

std::string UserAccessFilePath(const TUserSetting& Account) {
    if (Account.MailBoxPath.Length() == 0) return {};
    std::string folder;
    GetMailboxFolderPath(Account.MailBoxPath.View(), false, {}, folder);
    return folder.empty() ? std::string() : folder + std::string(UserAccessFileName);
}

void SetUserAccessClockForTesting(TDateTime (*Clock)()) { UserAccessClock.store(Clock); }
void SetUserAccessMergeHookForTesting(void (*Hook)()) { UserAccessMergeHook.store(Hook); }

// ---- Cache lines ----

TUserAccess::TCacheLine::TCacheLine(const TUserSetting& Account) : FU_ID(static_cast<int32_t>(GetUserID(Account))) {}

bool TUserAccess::TCacheLine::IsEverythingSet() const {
    return FLastSent != 0 && FLastReceived != 0 && FLastLogin != 0 && FLastPOPIMAPLogin != 0 && !FLastIP.empty() &&
           !FLastPOPIMAPIP.empty();
}

void TUserAccess::TCacheLine::UpdateCacheLine(const TUserAccessFileData& Data) {
    if (FLastSent == 0) FLastSent = Data.LastSent;
    if (FLastReceived == 0) FLastReceived = Data.LastReceived;
    if (FLastLogin == 0) FLastLogin = Data.LastLogin;
    if (FLastPOPIMAPLogin == 0) FLastPOPIMAPLogin = Data.LastPOPIMAPLogin;
    if (FLastIP.empty()) FLastIP = UserAccessFieldText(Data.LastIP);
    if (FLastPOPIMAPIP.empty()) FLastPOPIMAPIP = UserAccessFieldText(Data.LastPOPIMAPIP);
}

void TUserAccess::TCacheLine::UpdateFileData(TUserAccessFileData& Data) const {
    if (FLastSent != 0) Data.LastSent = FLastSent;
    if (FLastReceived != 0) Data.LastReceived = FLastReceived;
    if (FLastLogin != 0) Data.LastLogin = FLastLogin;
    if (FLastPOPIMAPLogin != 0) Data.LastPOPIMAPLogin = FLastPOPIMAPLogin;
    if (!FLastIP.empty()) SetUserAccessField(Data.LastIP, FLastIP);
    if (!FLastPOPIMAPIP.empty()) SetUserAccessField(Data.LastPOPIMAPIP, FLastPOPIMAPIP);
}

// ---- File storage ----

class TUserAccess::TFileSystemStorage : public TStorage {
public:
    TFileSystemStorage() : FFilesMutex(UserAccessFilesMutex, /*KeepLockFile=*/true) {}

    bool GetUserInfo(const TUserSetting& Account, TUserAccessInfo& Info) override {
        TUserAccessFileData data;
        if (!LoadUserAccessData(Account, data)) return false;
        Info.LastSent = data.LastSent;
        Info.LastReceived = data.LastReceived;
        Info.LastLogin = data.LastLogin;
        Info.LastIP = UserAccessFieldText(data.LastIP);
        return true;
    }
    bool GetIMAPPOPLogin(const TUserSetting& Account, TDateTime& Login, std::string& IP) override {
        TUserAccessFileData data;
        if (!LoadUserAccessData(Account, data)) return false;
        Login = data.LastPOPIMAPLogin;
        IP = UserAccessFieldText(data.LastPOPIMAPIP);
        return true;
    }
    std::string CreateStorageData(const TUserSetting& Account) override { return Account.MailBoxPath.Str(); }

    void StoreCache(TWriteCache& Cache) override {
        bool any = false;
        for (const auto& [key, line] : Cache) any = any || !line->StorageData().empty();
        if (!any) return;
        // Another process may store lines of the same accounts: its read,
        // merge and write must not interleave with ours, or one of the two
        // sets of values is lost.
        FFilesMutex.Lock();
        try {
            for (const auto& [key, line] : Cache)
                if (!line->StorageData().empty()) StoreLine(*line);
        } catch (...) {
            FFilesMutex.Unlock();
            throw;
        }
        FFilesMutex.Unlock();
    }

    bool LoadUserAccessData(const TUserSetting& Account, TUserAccessFileData& Data) override {
        return LoadFile(UserAccessFilePath(Account), Data);
    }

    bool SaveUserAccessData(const TUserSetting& Account, const TUserAccessFileData& Data) override {
        const std::string path = UserAccessFilePath(Account);
        if (path.empty()) return false;
        TFile f;
        AssignFile(f, path, false);
        Rewrite(f, 1);
        if (IOResult() != 0) return false;
        int32_t done = 0;
        BlockWrite(f, &Data, sizeof Data, &done);
        CloseFile(f);
        return IOResult() == 0 && done == static_cast<int32_t>(sizeof Data);
    }

    // Zero-fills Data and reads the file's record; false when the file
    // cannot be opened or read whole.
    static bool LoadFile(const std::string& Path, TUserAccessFileData& Data) {
        std::memset(&Data, 0, sizeof Data);
        if (Path.empty()) return false;
        TFile f;
        AssignFile(f, Path, false);
        Reset(f, 1, fmOpenRead);
        if (IOResult() != 0) return false;
        int32_t done = 0;
        BlockRead(f, &Data, sizeof Data, &done);
        CloseFile(f);
        return IOResult() == 0 && done == static_cast<int32_t>(sizeof Data);
    }

private:
    void StoreLine(const TCacheLine& Line) {
        std::string folder;
        GetMailboxFolderPath(Line.StorageData(), false, {}, folder);
        if (folder.empty()) return;
        const std::string path = folder + std::string(UserAccessFileName);
        TFile f;
        AssignFile(f, path, false);
        Reset(f, 1, fmOpenReadWrite);
        bool created = false;
        int64_t oldSize = 0;
        if (IOResult() != 0) {
            Rewrite(f, 1);
            created = true;
            if (IOResult() != 0) {
                LogUserAccessError(path);
                return;
            }
        } else {
            oldSize = std::max<int64_t>(0, FileSize(f));
        }
        TUserAccessFileData data;
        std::memset(&data, 0, sizeof data);
        if (!created) {
            // A short or unreadable file gives what it holds; the rest stays
            // zero.
            int32_t done = 0;
            BlockRead(f, &data, sizeof data, &done);
            IOResult();
            Seek(f, 0);
        }
        if (void (*hook)() = UserAccessMergeHook.load()) hook();
        Line.UpdateFileData(data);
        int32_t written = 0;
        BlockWrite(f, &data, sizeof data, &written);
        const bool failed = IOResult() != 0 || written != static_cast<int32_t>(sizeof data);
        const int64_t newSize = failed ? oldSize : std::max<int64_t>(0, FileSize(f));
        CloseFile(f);
        IOResult();
        if (failed) {
            LogUserAccessError(path);
            return;
        }
        if (TDirectoryCache* cache = DirectoryCache()) {
            if (created) cache->AddFile(CachePathOf(path, false), newSize, false);
            else cache->AddFile(CachePathOf(path, false), newSize - oldSize, true);
        }
    }

    static void LogUserAccessError(const std::string& Path) {
        LogAccountsErrorLine("SYSTEM", "UserAccess - error storing data to " + Path);
    }

    TSystemProcessMutex FFilesMutex;
};

// ---- Database storage ----

class TUserAccess::TDBStorage : public TStorage {
public:
    bool GetUserInfo(const TUserSetting& Account, TUserAccessInfo& Info) override {
        const auto get = Export<corvane_DBUserAccessGetUserInfo>("DBUserAccessGetUserInfo");
        if (!get) return false;
        corvane_useraccess_info info;
        std::memset(&info, 0, sizeof info);
        TDBThreadSessionGuard session;
        if (!get(static_cast<int32_t>(GetUserID(Account)), &info)) return false;
        Info.LastSent = info.last_sent;
        Info.LastReceived = info.last_received;
        Info.LastLogin = info.last_login;
        Info.LastIP = UserAccessText(info.last_ip);
        return true;
    }
    bool GetIMAPPOPLogin(const TUserSetting& Account, TDateTime& Login, std::string& IP) override {
        const auto get = Export<corvane_DBUserAccessGetIMAPPOPLogin>("DBUserAccessGetIMAPPOPLogin");
        if (!get) return false;
        double login = 0;
        corvane_shortstring ip{};
        TDBThreadSessionGuard session;
        if (!get(static_cast<int32_t>(GetUserID(Account)), &login, &ip)) return false;
        Login = login;
        IP = UserAccessText(ip);
        return true;
    }
    bool LoadUserAccessData(const TUserSetting& Account, TUserAccessFileData& Data) override {
        std::memset(&Data, 0, sizeof Data);
        const auto get = Export<corvane_DBUserAccessGetAllData>("DBUserAccessGetAllData");
        if (!get) return false;
        TDBThreadSessionGuard session;
        return get(static_cast<int32_t>(GetUserID(Account)), &Data);
    }

    void StoreCache(TWriteCache& Cache) override {
        if (Cache.empty()) return;
        std::vector<corvane_useraccess_line> lines(Cache.size());
        size_t i = 0;
        for (const auto& [key, line] : Cache) UserAccessLineToABI(key, *line, lines[i++]);
        if (!Store(lines, FillLine, LineStored))
            LogMaintenanceLine("SYSTEM", "UserAccess - the database provider did not store " +
                                             std::to_string(lines.size()) + " line(s)");
    }

    bool SaveUserAccessData(const TUserSetting& Account, const TUserAccessFileData& Data) override {
        TCacheLine line(Account);
        line.UpdateCacheLine(Data);
        std::vector<corvane_useraccess_line> lines(1);
        UserAccessLineToABI(UserAccessKey(Account), line, lines[0]);
        return Store(lines, nullptr, nullptr);
    }

private:
    template <class T>
    static T Export(std::string_view Name) {
        if (!InitDBPlugin(false)) return nullptr;
        return reinterpret_cast<T>(DBPluginExport(Name));
    }

    static bool Store(std::vector<corvane_useraccess_line>& Lines, corvane_useraccess_fill Fill,
                      corvane_useraccess_stored Stored) {
        const auto store = Export<corvane_DBUserAccessStoreCache>("DBUserAccessStoreCache");
        if (!store) throw EAssertionFailed("TUserAccess.TDBStorage.StoreCache: DBUserAccessStoreCache=NIL!");
        TDBThreadSessionGuard session;
        // The provider calls back into the account lookup, which may ask
        // the provider again on this thread: it must not hold its own lock
        // while it calls.
        return store(Lines.data(), static_cast<int32_t>(Lines.size()), Fill, Stored) != 0;
    }

    // The values a line lacks, from the account's useraccess.dat, which the
    // provider takes over.
    static void FillLine(const corvane_shortstring* Key, corvane_useraccess_line* Line) noexcept {
        try {
            if (!Key || !Line) return;
            TCacheLine line;
            line.FLastSent = Line->last_sent;
            line.FLastReceived = Line->last_received;
            line.FLastLogin = Line->last_login;
            line.FLastPOPIMAPLogin = Line->last_popimap_login;
            line.FLastIP = UserAccessText(Line->last_ip);
            line.FLastPOPIMAPIP = UserAccessText(Line->last_popimap_ip);
            if (line.IsEverythingSet()) return;
            auto account = std::make_unique<TUserSetting>();
            if (!LookupAccount(UserAccessText(*Key), *account, true, nullptr, false)) return;
            TUserAccessFileData data;
            if (!TFileSystemStorage::LoadFile(UserAccessFilePath(*account), data)) return;
            line.UpdateCacheLine(data);
            Line->last_sent = line.FLastSent;
            Line->last_received = line.FLastReceived;
            Line->last_login = line.FLastLogin;
            Line->last_popimap_login = line.FLastPOPIMAPLogin;
            Line->last_ip = MakeShortString(line.FLastIP);
            Line->last_popimap_ip = MakeShortString(line.FLastPOPIMAPIP);
        } catch (const std::exception& E) {
            LogMaintenanceException("SYSTEM", E);
        } catch (...) {
        }
    }

    // The provider holds the account's values now: its file goes.
    static void LineStored(const corvane_shortstring* Key) noexcept {
        try {
            if (!Key) return;
            auto account = std::make_unique<TUserSetting>();
            if (!LookupAccount(UserAccessText(*Key), *account, true, nullptr, false)) return;
            const std::string path = UserAccessFilePath(*account);
            if (!path.empty() && FileExistsByName(path, false)) DeleteFileTracked(path, false, false);
        } catch (const std::exception& E) {
            LogMaintenanceException("SYSTEM", E);
        } catch (...) {
        }
    }
};

// ---- The object ----

namespace {
std::unique_ptr<TUserAccess::TStorage> MakeUserAccessStorage();
}

TUserAccess::TUserAccess(std::unique_ptr<TStorage> Storage) : TSafeThread(false), FStorage(std::move(Storage)) {}

TUserAccess::~TUserAccess() = default;

TUserAccess* TUserAccess::RecreateInstance() {
    std::unique_lock<std::shared_mutex> g(UserAccessInstanceLock());
    EndUserAccessInstance();
    UserAccessInstance = NewSafeThread<TUserAccess>(MakeUserAccessStorage());
    return UserAccessInstance;
}

void TUserAccess::Finalize() {
    std::unique_lock<std::shared_mutex> g(UserAccessInstanceLock());
    EndUserAccessInstance();
}

void TUserAccess::FlushIfInitialized() {
    std::shared_lock<std::shared_mutex> g(UserAccessInstanceLock());
    if (UserAccessInstance) UserAccessInstance->Flush();
}

template <class F>
void TUserAccess::UseInstance(F Use) {
    {
        std::shared_lock<std::shared_mutex> g(UserAccessInstanceLock());
        if (UserAccessInstance) {
            Use(*UserAccessInstance);
            return;
        }
    }
    std::unique_lock<std::shared_mutex> g(UserAccessInstanceLock());
    if (!UserAccessInstance) UserAccessInstance = NewSafeThread<TUserAccess>(MakeUserAccessStorage());
    Use(*UserAccessInstance);
}

TUserAccess* TUserAccess::GetInstance() {
    TUserAccess* instance = nullptr;
    UseInstance([&](TUserAccess& A) { instance = &A; });
    return instance;
}

void TUserAccess::RecreateStorage() {
    std::unique_lock<std::shared_mutex> g(UserAccessInstanceLock());
    if (!UserAccessInstance) return;
    std::unique_ptr<TStorage> storage = MakeUserAccessStorage();
    {
        TSectionGuard lock(UserAccessInstance->CS);
        try {
            UserAccessInstance->FStorage->StoreCache(UserAccessInstance->FWriteCache);
        } catch (const std::exception& E) {
            LogMaintenanceException("SYSTEM", E);
        }
        std::swap(UserAccessInstance->FStorage, storage);
        UserAccessInstance->FWriteCache.clear();
    }
}

void TUserAccess::Record(const TUserSetting& Account, TField Field, std::string_view IP) {
    const std::string key = UserAccessKey(Account);
    const TDateTime now = UserAccessNow();
    TSectionGuard lock(CS);
    std::unique_ptr<TCacheLine>& line = FWriteCache[key];
    if (!line) {
        line = std::make_unique<TCacheLine>(Account);
        line->AttachStorageData(FStorage->CreateStorageData(Account));
    }
    switch (Field) {
    case fSent:
        line->FLastSent = now;
        break;
    case fReceived:
        line->FLastReceived = now;
        break;
    case fPOPIMAPLogin:
        line->FLastPOPIMAPLogin = now;
        if (!IP.empty()) line->FLastPOPIMAPIP.assign(IP);
        [[fallthrough]];
    case fLogin:
        line->FLastLogin = now;
        if (!IP.empty()) line->FLastIP.assign(IP);
        break;
    }
}

void TUserAccess::UpdateLastSent(const TUserSetting& Account) { Record(Account, fSent, {}); }
void TUserAccess::UpdateLastReceived(const TUserSetting& Account) { Record(Account, fReceived, {}); }
void TUserAccess::UpdateLastLogin(const TUserSetting& Account, std::string_view IP) { Record(Account, fLogin, IP); }
void TUserAccess::UpdateLastIMAPPOPLogin(const TUserSetting& Account, std::string_view IP) {
    Record(Account, fPOPIMAPLogin, IP);
}

bool TUserAccess::GetUserInfo(const TUserSetting& Account, TUserAccessInfo& Info) {
    const std::string key = UserAccessKey(Account);
    try {
        TSectionGuard lock(CS);
        const auto it = FWriteCache.find(key);
        const TCacheLine* line = it == FWriteCache.end() ? nullptr : it->second.get();
        Info = TUserAccessInfo{};
        if (!line || line->FLastSent == 0 || line->FLastReceived == 0 || line->FLastLogin == 0 ||
            line->FLastIP.empty()) {
            if (!FStorage->GetUserInfo(Account, Info)) return false;
        }
        if (line) {
            if (line->FLastSent != 0) Info.LastSent = line->FLastSent;
            if (line->FLastReceived != 0) Info.LastReceived = line->FLastReceived;
            if (line->FLastLogin != 0) Info.LastLogin = line->FLastLogin;
            if (!line->FLastIP.empty()) Info.LastIP = line->FLastIP.substr(0, 255);
        }
        return true;
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
        return false;
    }
}

bool TUserAccess::WasIMAPPOPLogin(const TUserSetting& Account, std::string_view IP, double Interval) {
    const std::string key = UserAccessKey(Account);
    TDateTime login = 0;
    std::string ip;
    try {
        TSectionGuard lock(CS);
        const auto it = FWriteCache.find(key);
        const TCacheLine* line = it == FWriteCache.end() ? nullptr : it->second.get();
        if (!line || line->FLastPOPIMAPLogin == 0 || line->FLastPOPIMAPIP.empty()) {
            if (!FStorage->GetIMAPPOPLogin(Account, login, ip)) return false;
        }
        if (line) {
            if (line->FLastPOPIMAPLogin != 0) login = line->FLastPOPIMAPLogin;
            if (!line->FLastPOPIMAPIP.empty()) ip = line->FLastPOPIMAPIP;
        }
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
        return false;
    }
    return ip == IP && UserAccessNow() <= login + Interval;
}

void TUserAccess::Flush() { FTerminateEvent.SetEvent(); }

void TUserAccess::Stop() {
    // A flag of its own rather than a cleared flush request: a Flush that
    // arrives after the Stop must not keep the thread going.
    FStop = true;
    FTerminateEvent.SetEvent();
}

void TUserAccess::Halt() {
    FHalt = true;
    FTerminateEvent.SetEvent();
}

bool TUserAccess::WaitForStorePasses(uint32_t Count, uint32_t TimeoutMs) {
    const uint64_t end = GetTickCount64() + TimeoutMs;
    while (FStorePasses.load() < Count) {
        const uint64_t now = GetTickCount64();
        if (now >= end) return false;
        FPassDone.WaitFor(static_cast<uint32_t>(std::min<uint64_t>(end - now, 100)));
    }
    return true;
}

void TUserAccess::StorePass() {
    TSectionGuard lock(CS);
    if (FWriteCache.empty()) return;
    // A store that fails is logged and its lines go with the others: the
    // thread goes on storing the next events.
    try {
        FStorage->StoreCache(FWriteCache);
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
    } catch (...) {
        LogMaintenanceLine("SYSTEM", "UserAccess - store failed");
    }
    FWriteCache.clear();
    ++FStorePasses;
    FPassDone.SetEvent();
}

void TUserAccess::Execute() {
    for (;;) {
        FTerminateEvent.WaitFor(UserAccessPassMs);
        if (FHalt) return;
        StorePass();
        if (FStop) return;
    }
}

namespace {
std::unique_ptr<TUserAccess::TStorage> MakeUserAccessStorage() {
    if (MailSettings().AccountStorageMode == 2) return std::make_unique<TUserAccess::TDBStorage>();
    return std::make_unique<TUserAccess::TFileSystemStorage>();
}
} // namespace

// ---- The entry point ----

void SetUserAccess(const TUserSetting& Setting, int32_t Kind, std::string_view ClientIP) {
    if (Setting.MailBoxPath.Length() == 0) return;
    const TmailStructure& settings = MailSettings();
    const uint32_t start = settings.PerformanceLogLevel > 0 ? GetTickCount() : 0;
    switch (Kind) {
    case uakSent:
        TUserAccess::UseInstance([&](TUserAccess& A) { A.UpdateLastSent(Setting); });
        break;
    case uakReceived:
        TUserAccess::UseInstance([&](TUserAccess& A) { A.UpdateLastReceived(Setting); });
        break;
    case uakLogin:
        TUserAccess::UseInstance([&](TUserAccess& A) { A.UpdateLastLogin(Setting, ClientIP); });
        break;
    case uakPOPIMAPLogin:
        TUserAccess::UseInstance([&](TUserAccess& A) { A.UpdateLastIMAPPOPLogin(Setting, ClientIP); });
        if (settings.POPBeforeSMTP && settings.POPBeforeSMTPRegister) CheckPOPBeforeSMTP(ClientIP, true);
        break;
    default:
        break;
    }
    if (settings.PerformanceLogLevel > 0) {
        const std::string text = ("SetUserAccess " + Setting.MailBox.Str()).substr(0, 141);
        LogPerformance(GetTickCount() - start, text + " " + std::to_string(Kind), false);
    }
}

void FiniUserAccessUnit() { TUserAccess::Finalize(); }

} // namespace corvane
