#include "mail/TarpitUnit.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "mail/ListFiles.h"
#include "mail/SMTPConnection.h"
#include "net/WinsockExtras.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

constexpr size_t MaxStoredIP = 54;
constexpr double MinutesPerDay = 1440.0;
constexpr double CleanInterval = 10.0 / MinutesPerDay;

// Low 32 bits of trunc(X), as the buckets are stored.
int32_t Bucket(double X) {
    if (!std::isfinite(X)) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(X)));
}

std::string DefaultStorageFile() { return GetConfigPath() + "tarpit.dat"; }

} // namespace

// ---- tarpit.dat ----

std::vector<TTarpitFileEntry> ReadTarpitRecords(std::string_view Data) {
    std::vector<TTarpitFileEntry> entries;
    for (size_t at = 0; at + sizeof(TTarpitRecord) <= Data.size(); at += sizeof(TTarpitRecord)) {
        TTarpitRecord r;
        std::memcpy(&r, Data.data() + at, sizeof r);
        // A length above the field or an expiry that is no time cannot come
        // from a writer of this file: such a record is skipped rather than
        // read past its field or kept for ever.
        if (r.IPLength == 0 || r.IPLength > MaxStoredIP || !std::isfinite(r.Expire)) continue;
        entries.push_back({std::string(r.IP, r.IPLength), r.Reason, r.Expire});
    }
    return entries;
}

void AppendTarpitRecord(std::string& Data, std::string_view IP, char Reason, TDateTime Expire) {
    TTarpitRecord r;
    std::memset(&r, 0, sizeof r);
    const size_t n = std::min(IP.size(), MaxStoredIP);
    r.IPLength = static_cast<uint8_t>(n);
    std::memcpy(r.IP, IP.data(), n);
    r.Reason = Reason;
    r.Expire = Expire;
    Data.append(reinterpret_cast<const char*>(&r), sizeof r);
}

// ---- TTarpitClass ----

TTarpitClass::TTarpitClass(std::string_view StoragePath)
    : StorageFile(StoragePath.empty() ? DefaultStorageFile() : std::string(StoragePath)), FClock(&Now) {
    LastCleanTime = FClock();
}

TTarpitClass::~TTarpitClass() {
    TarpitList.ClearAndFree();
    Tarpitted.ClearAndFree();
}

// Departure: the tables were keyed by the address as written, so
// "::ffff:10.0.0.5" or an uncompressed IPv6 address escaped an entry made
// under another writing; every address is keyed by one text
// (CanonicalIPText).
bool TTarpitClass::AddTarpitList(std::string_view AIP, TTarpitType Type_, int32_t& Value) {
    const std::string IP = CanonicalIPText(AIP);
    const int32_t period = SharedSettings().TarpitPeriod;
    if (period == 0) return false;
    const TDateTime now = FClock();
    const int32_t minuteBucket = Bucket(now * MinutesPerDay);
    const int32_t periodBucket = Bucket(now * MinutesPerDay / period);
    const int32_t b = Type_ == ttMinute ? minuteBucket : periodBucket;
    Value = 0;
    try {
        TSectionGuard g(CS);
        auto* entry = static_cast<TTarpitListObject*>(TarpitList.Get(IP));
        if (!entry) {
            if (now - LastCleanTime > CleanInterval) {
                for (TObject* o = TarpitList.FindFirst(); o; o = TarpitList.FindNext()) {
                    auto* e = static_cast<TTarpitListObject*>(o);
                    bool current = false;
                    for (int32_t k = 0; k < TarpitTypeCount && !current; ++k)
                        current = e->Items[k].Bucket == (k == ttMinute ? minuteBucket : periodBucket);
                    if (!current) {
                        TarpitList.FindDelete();
                        delete e;
                    }
                }
                LastCleanTime = now;
            }
            auto fresh = std::make_unique<TTarpitListObject>();
            TarpitList.Add(IP, fresh.get());
            entry = fresh.release();
        }
        TTarpitListObject::TItem& item = entry->Items[Type_];
        if (item.Bucket == b) Value = item.Count;
        ++Value;
        item.Count = Value;
        item.Bucket = b;
        return true;
    } catch (const std::exception&) {
        Value = 0;
        return false;
    }
}

bool TTarpitClass::DecreaseTarpitList(std::string_view AIP, TTarpitType Type_) {
    const std::string IP = CanonicalIPText(AIP);
    const TSharedSettings& s = SharedSettings();
    if (Type_ == ttMinute && !(s.TarpitMinute && s.TarpitMinuteLimit != 0)) return false;
    TSectionGuard g(CS);
    if (auto* entry = static_cast<TTarpitListObject*>(TarpitList.Get(IP))) --entry->Items[Type_].Count;
    return true;
}

bool TTarpitClass::AddTarpit(std::string_view AIP, char Reason, int32_t Period) {
    const std::string IP = CanonicalIPText(AIP);
    if (IP.empty() || SharedSettings().TarpitAddDisabled) return false;
    const int32_t minutes = Period == 0 ? SharedSettings().TarpitPeriod : Period;
    const TDateTime expire = FClock() + minutes / MinutesPerDay;
    TSectionGuard g(CS);
    auto* entry = static_cast<TTarpitObject*>(Tarpitted.Get(IP));
    if (!entry) {
        auto fresh = std::make_unique<TTarpitObject>();
        Tarpitted.Add(IP, fresh.get());
        entry = fresh.release();
    }
    entry->Expire = expire;
    entry->Reason = Reason;
    entry->Changed = true;
    return true;
}

bool TTarpitClass::IsTarpit(std::string_view AIP, char& Reason) {
    const std::string IP = CanonicalIPText(AIP);
    const TDateTime now = FClock();
    TSectionGuard g(CS);
    auto* entry = static_cast<TTarpitObject*>(Tarpitted.Get(IP));
    if (!entry || entry->Expire < now) return false;
    Reason = entry->Reason;
    return true;
}

bool TTarpitClass::GeneralProcessTarpit(TTarpitType Type_, int32_t& CountValue, std::string_view RemoteAddress,
                                        bool SMTP) {
    const TSharedSettings& s = SharedSettings();
    if (!(SMTP ? s.TarpitSMTP : s.TarpitOtherServices)) return false;
    if (s.TarpitPerIP || Type_ == ttMinute) {
        if (TTarpitClass* t = Tarpit()) t->AddTarpitList(RemoteAddress, Type_, CountValue);
    } else {
        ++CountValue;
    }
    int64_t limit = 0;
    switch (Type_) {
    case ttRecipient:
        if (s.TarpitRecipientsMode == 1) return false;
        limit = s.TarpitRecipients;
        break;
    case ttMinute:
        if (!s.TarpitMinute) return false;
        limit = s.TarpitMinuteLimit;
        break;
    case ttRelaying:
        if (!s.TarpitRelay) return false;
        limit = int64_t{s.TarpitRelayLimit} - 1;
        break;
    case ttRSET:
        if (!s.TarpitRSET) return false;
        limit = s.TarpitRSETLimit;
        break;
    case ttLogin:
        if (!s.TarpitLogin) return false;
        limit = int64_t{s.TarpitLoginLimit} - 1;
        break;
    case ttAccount:
        limit = 0;
        break;
    }
    return limit != 0 && CountValue > limit;
}

bool TTarpitClass::GeneralCheckTarpitBypass(std::string_view RemoteIP, bool IsLocal) {
    if (IsLocal) return false;
    TSMTPConnection conn;
    conn.RemoteAddress = RemoteIP;
    return CheckListFile(conn, GetConfigPath() + "tarpitbypass.dat", /*Address=*/{}, /*Chain=*/{});
}

void TTarpitClass::MergeRecords(std::string_view Data) {
    for (TTarpitFileEntry& r : ReadTarpitRecords(Data)) {
        r.IP = CanonicalIPText(r.IP);
        auto* entry = static_cast<TTarpitObject*>(Tarpitted.Get(r.IP));
        if (!entry) {
            auto fresh = std::make_unique<TTarpitObject>();
            Tarpitted.Add(r.IP, fresh.get());
            entry = fresh.release();
        } else if (entry->Changed) {
            // Tarpitted again here since the last save: the file's record is
            // older, and letting it win would undo the new expiry at the
            // very save that is to publish it.
            continue;
        }
        entry->Expire = r.Expire;
        entry->Reason = r.Reason;
    }
}

bool TTarpitClass::LoadTarpit(std::string_view Path, bool Clear, bool Lock) {
    // Both locks are given back on every way out, an exception included:
    // a lock kept would stop every session that asks the tarpit.
    std::unique_ptr<TDirectoryLock> dirLock;
    struct TRelease {
        TTarpitClass& T;
        bool Lock;
        std::unique_ptr<TDirectoryLock>& Dir;
        ~TRelease() {
            if (Dir) Dir->Leave();
            if (Lock) T.CS.Leave();
        }
    };
    if (Lock) CS.Enter();
    TRelease release{*this, Lock, dirLock};
    StorageFile = Path.empty() ? DefaultStorageFile() : std::string(Path);
    if (Lock) {
        dirLock = std::make_unique<TDirectoryLock>(StorageFile);
        // Refused only when no lock file can be made there (folder missing
        // or closed): the file is then read as it is, or found missing.
        if (!dirLock->Enter(/*Wait=*/true)) dirLock.reset();
    }
    if (Clear) {
        Tarpitted.ClearAndFree();
        TarpitList.ClearAndFree();
    }
    std::string data;
    LoadFileToString(StorageFile, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, data);
    MergeRecords(data);
    return true;
}

bool TTarpitClass::SaveTarpit() {
    TSectionGuard g(CS);
    TDirectoryLock dirLock(StorageFile);
    // No lock file can be made there (folder missing or closed): nor can
    // the table be written, and the entries stay in memory unchanged.
    if (!dirLock.Enter(/*Wait=*/true)) return false;
    struct TLeave {
        TDirectoryLock& L;
        ~TLeave() { L.Leave(); }
    } leave{dirLock};
    LoadTarpit(StorageFile, /*Clear=*/false, /*Lock=*/false);
    const TDateTime now = FClock();
    std::string data;
    for (TObject* o = Tarpitted.FindFirst(); o; o = Tarpitted.FindNext()) {
        auto* entry = static_cast<TTarpitObject*>(o);
        if (entry->Expire < now) {
            Tarpitted.FindDelete();
            delete entry;
        } else {
            AppendTarpitRecord(data, Tarpitted.FindKey(), entry->Reason, entry->Expire);
        }
    }
    bool ok;
    if (data.empty()) {
        ok = !FileExistsByName(StorageFile, /*UTF8=*/false) || DeleteFileByName(StorageFile, /*UTF8=*/false);
    } else {
        ok = SaveStringToFileSafely(data, StorageFile, /*UTF8Name=*/false) != TSafeWriteResult::Failed;
    }
    if (ok) {
        for (TObject* o = Tarpitted.FindFirst(); o; o = Tarpitted.FindNext())
            static_cast<TTarpitObject*>(o)->Changed = false;
    }
    return ok;
}

void TTarpitClass::ProcessTarpit(int32_t Param) {
    if (Param == 0) LoadTarpit({}, /*Clear=*/true, /*Lock=*/true);
    else if (Param == 1) SaveTarpit();
}

// ---- The process-wide object ----

namespace {
std::unique_ptr<TTarpitClass> Instance;
} // namespace

TTarpitClass* Tarpit() { return Instance.get(); }

void InitTarpitUnit() {
    if (!Instance) Instance = std::make_unique<TTarpitClass>();
}

void FiniTarpitUnit() { Instance.reset(); }

} // namespace corvane
