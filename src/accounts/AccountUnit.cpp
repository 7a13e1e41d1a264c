#include "accounts/AccountUnit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "accounts/AccountsLog.h"
#include "accounts/PatternUnit.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "net/Cipher.h"
#include "platform/Exceptions.h"
#include "platform/FileModes.h"
#include "platform/Files.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerHelpers.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

constexpr std::string_view EncipheredPrefix = "~#1";
constexpr std::string_view PasswordKey = "Vn4)Qe_pKz+Wu8]Rm=Jt2[Yc0-Hb6{Lx9}Gd3|Fa7~Os5;Pi1<Tw>Ek%Zuq";
// Records read per block by a scan.
constexpr int32_t ScanBlockRecords = 64;

// Deleted by the unit's shut-down only: it may run after static destructors.
TCipher_Blowfish* PasswordCipher = nullptr;

// Callers hold named lock 0.
TCipher_Blowfish& EnsurePasswordCipher() {
    if (!PasswordCipher) {
        auto cipher = std::make_unique<TCipher_Blowfish>();
        cipher->InitKey(PasswordKey, nullptr);
        PasswordCipher = cipher.release();
    }
    return *PasswordCipher;
}

bool IsBase64Char(char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' || C == '/';
}

// Records of an open file, raising the pending in/out error.
int32_t RecordCount(TFile& F) {
    const int64_t n = FileSizeRecords(F);
    InOutCheck();
    if (n < 0) RaiseInOutError(ioFileNotOpen);
    return n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(n);
}

// Records of a file just opened for reading: the size its open saw, which
// a query now would only repeat.
int32_t RecordCountAtOpen(TFile& F) {
    if (F.SizeAtOpen < 0) return RecordCount(F);
    const int64_t n = F.SizeAtOpen / F.RecSize;
    return n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(n);
}

// Domain names that leave the configuration folder open nothing.
bool OpenRecordFile(TFile& F, std::string_view Domain, int32_t Mode) {
    if (!IsSafeDomainFolder(Domain)) return false;
    AssignFileUTF8(F, GetUsersFilePath(Domain), false);
    ResetFileUTF8(F, Mode, UserSettingSize, false);
    return IOResult() == 0;
}

void UnscrambleAndDecode(TUserSetting& Setting) {
    ScrambleConfigRecord(&Setting, UserSettingSize, 0);
    if (Setting.Attribute == aaUser) ConvertStoredPassword(Setting.Password, false);
}

// The index of the first record of users.cfg whose alias list shares an
// entry with Aliases, and that record (unscrambled, password decoded) in
// Record when given: index and record come from one open, so a save in
// between cannot pair one record's index with another's content.
int32_t ScanRecordFile(std::string_view Domain, std::string_view Aliases, TUserSetting* Record) {
    const TAliasListMatcher matcher(Aliases);
    if (matcher.Empty()) return -1;
    TFile F;
    int32_t found = -1;
    try {
        if (!OpenRecordFile(F, Domain, fmOpenRead)) return -1;
        const int32_t count = RecordCountAtOpen(F);
        std::vector<TUserSetting> block(std::min(count, ScanBlockRecords));
        for (int32_t first = 0; first < count && found < 0; first += ScanBlockRecords) {
            const int32_t n = std::min(ScanBlockRecords, count - first);
            int32_t done = 0;
            BlockRead(F, block.data(), n, &done);
            InOutCheck();
            for (int32_t i = 0; i < done; ++i) {
                // Only the alias field is unscrambled; the scramble runs by
                // position, so the field can be restored on its own.
                ShortString255 alias;
                std::memcpy(&alias, &block[i].Alias, sizeof alias);
                ScrambleConfigRecord(&alias, sizeof alias, UserSettingAliasOffset);
                if (matcher.Intersects(alias.View(), true, false)) {
                    found = first + i;
                    if (Record) {
                        UnscrambleAndDecode(block[i]);
                        *Record = block[i];
                    }
                    break;
                }
            }
            if (done < n) break;
        }
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        found = -1;
    }
    CloseFile(F);
    IOResult();
    return found;
}

// ---- The provider road (storage mode 2) ----

using TDBGetUsers = int32_t (*)(const corvane_shortstring* Domain, void* Record, int32_t Index);
using TDBGetUsersIndex = int32_t (*)(const corvane_shortstring* Domain, const corvane_shortstring* Aliases);
using TDBSaveUsers = int32_t (*)(const corvane_shortstring* Domain, void* Record, int32_t* Index);



} // namespace

bool AccountsKeptByProvider() { return MailSettings().AccountStorageMode == 2; }

bool IsSafeDomainFolder(std::string_view Domain) {
    if (Domain.empty() || Domain == "." || Domain == "..") return false;
    // One pass over the name, one table read a byte (a search for any of a
    // set looks the set up for every byte): every path built from a name
    // comes through here.
    static constexpr auto Refused = [] {
        std::array<bool, 256> t{};
        for (const unsigned char c : {'\\', '/', ':', '\0'}) t[c] = true;
        return t;
    }();
    for (const char c : Domain)
        if (Refused[static_cast<unsigned char>(c)]) return false;
    return true;
}

std::string GetUsersFilePath(std::string_view Domain) {
    std::string path = GetConfigPath();
    path.append(Domain);
    path.append("\\users.cfg");
    return path;
}

bool IsEncipheredPassword(std::string_view Text) {
    if (Text.substr(0, EncipheredPrefix.size()) != EncipheredPrefix) return false;
    const std::string_view data = Text.substr(EncipheredPrefix.size());
    if (data.size() % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && pad < data.size() && data[data.size() - 1 - pad] == '=') ++pad;
    for (size_t i = 0; i + pad < data.size(); ++i)
        if (!IsBase64Char(data[i])) return false;
    return true;
}

bool ConvertStoredPassword(VeryShortString& Password, bool Encode) {
    const std::string_view text = Password.View();
    if (Encode) {
        // A plain "~#..." is enciphered whatever the setting, so that a read
        // can never take it for the enciphered form.
        if (!MailSettings().EncryptPasswords && text.substr(0, 2) != "~#") return true;
        TNamedLockGuard lock(0, "AccountUnit_3465");
        try {
            TCipher_Blowfish& cipher = EnsurePasswordCipher();
            std::string stored(EncipheredPrefix);
            stored += Base64Encode(cipher.EncodeString(text));
            cipher.Done();
            if (stored.size() > 127) return false;
            Password.Assign(stored);
        } catch (const std::exception& E) {
            if (PasswordCipher) PasswordCipher->Done();
            LogMaintenanceException(SystemLogSource, E);
            return false;
        }
        return true;
    }
    if (!IsEncipheredPassword(text)) return true;
    TNamedLockGuard lock(0, "AccountUnit_3444");
    try {
        TCipher_Blowfish& cipher = EnsurePasswordCipher();
        const std::string plain = cipher.DecodeString(Base64Decode(text.substr(EncipheredPrefix.size())));
        cipher.Done();
        Password.Assign(plain);
    } catch (const std::exception& E) {
        if (PasswordCipher) PasswordCipher->Done();
        LogMaintenanceException(SystemLogSource, E);
    }
    return true;
}

bool ReadStoredAccount(std::string_view Domain, TUserSetting& Setting, int32_t Index, int32_t& Count) {
    Count = 0;
    if (AccountsKeptByProvider()) {
        const auto get = ReadyDBPluginExport<TDBGetUsers>("DBGetUsers");
        if (!get) return false;
        const corvane_shortstring domain = MakeShortString(Domain);
        TDBThreadSessionGuard session;
        Count = get(&domain, &Setting, Index);
        if (Count >= 0) return true;
        Count = 0;
        return false;
    }
    if (!IsSafeDomainFolder(Domain)) return false;
    TFile F;
    bool ok = false;
    try {
        if (!OpenRecordFile(F, Domain, fmOpenRead)) {
            IOResult();
            const std::string path = GetUsersFilePath(Domain);
            return !FileExistsByName(path, false) && !DirExistsByName(path, false);
        }
        Count = RecordCountAtOpen(F);
        if (Index >= 0 && Index < Count) {
            TUserSetting record;
            FileSeek64(F, Index);
            InOutCheck();
            BlockRead(F, &record, 1, nullptr);
            InOutCheck();
            UnscrambleAndDecode(record);
            Setting = record;
        }
        ok = true;
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
    }
    CloseFile(F);
    IOResult();
    return ok;
}

int32_t ReadAccountRecordAt(std::string_view Domain, TUserSetting& Setting, int32_t Index) {
    int32_t count = 0;
    ReadStoredAccount(Domain, Setting, Index, count);
    return count;
}

int32_t LoadAccountByIndex(std::string_view Domain, TUserSetting& Setting, int32_t Index) {
    try {
        if (!AccountsKeptByProvider()) return ReadAccountRecordAt(Domain, Setting, Index);
        const auto get = ReadyDBPluginExport<TDBGetUsers>("DBGetUsersReal");
        if (!get) return -1;
        const corvane_shortstring domain = MakeShortString(Domain);
        TDBThreadSessionGuard session;
        return get(&domain, &Setting, Index);
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return -1;
    }
}

int32_t FindAccountIndex(std::string_view Domain, std::string_view Aliases) {
    if (AccountsKeptByProvider()) {
        const auto find = ReadyDBPluginExport<TDBGetUsersIndex>("DBGetUsersIndex");
        if (!find) return -1;
        const corvane_shortstring domain = MakeShortString(Domain), aliases = MakeShortString(Aliases);
        TDBThreadSessionGuard session;
        return find(&domain, &aliases);
    }
    return ScanRecordFile(Domain, Aliases, nullptr);
}

int32_t FindAccountRecord(std::string_view Domain, std::string_view Aliases, TUserSetting& Setting) {
    if (!AccountsKeptByProvider()) return ScanRecordFile(Domain, Aliases, &Setting);
    const int32_t index = FindAccountIndex(Domain, Aliases);
    if (index < 0) return -1;
    auto record = std::make_unique<TUserSetting>();
    std::memset(record.get(), 0, sizeof(TUserSetting));
    if (ReadAccountRecordAt(Domain, *record, index) <= index) return -1;
    Setting = *record;
    return index;
}

std::string AccountSaveLockName(std::string_view Domain) { return "CorvaneAccountSave-" + LowerCase(Domain); }

std::string AccountMailboxLockName(std::string_view MailboxFolder) {
    while (!MailboxFolder.empty() && (MailboxFolder.back() == '\\' || MailboxFolder.back() == '/'))
        MailboxFolder.remove_suffix(1);
    return "CorvaneMailbox-" + LowerCase(MailboxFolder);
}

bool WriteAccountRecord(std::string_view Domain, const TUserSetting& Setting, int32_t& Index) {
    // A write that is no full save takes the saves' lock too: without it an
    // append in another process could take the index a save appends at, or
    // land between a save's read and its write. Saves hold it already (it is
    // reentrant), and it is always taken before lock 0.
    const TSystemProcessMutexHold saving(AccountSaveLockName(Domain));
    // Lock 0 guards the record file only: the provider keeps its own
    // order, and a slow provider must not hold up password work elsewhere.
    if (AccountsKeptByProvider()) {
        const auto save = ReadyDBPluginExport<TDBSaveUsers>("DBSaveUsers");
        if (!save) {
            LogMaintenanceLine(SystemLogSource, "Account record of " + std::string(Domain) +
                                              " not written: the database provider is not available");
            return false;
        }
        const corvane_shortstring domain = MakeShortString(Domain);
        auto copy = std::make_unique<TUserSetting>(Setting);
        int32_t index = Index;
        TDBThreadSessionGuard session;
        if (!save(&domain, copy.get(), &index)) return false;
        Index = index;
        return true;
    }
    TNamedLockGuard lock(0, "AccountUnit_2709");
    const std::string path = GetUsersFilePath(Domain);
    TFile F;
    bool ok = false;
    try {
        if (!IsSafeDomainFolder(Domain)) {
            LogMaintenanceLine(SystemLogSource, "Account record not written: \"" + std::string(Domain) +
                                              "\" names no domain folder");
            return false;
        }
        if (!OpenRecordFile(F, Domain, fmOpenReadWrite)) {
            // Only a missing file is created: one that is there but will not
            // open is left whole rather than re-created empty.
            if (FileExistsByName(path, false) || DirExistsByName(path, false)) {
                LogMaintenanceLine(SystemLogSource, "Account record of " + std::string(Domain) + " not written: " + path +
                                                  " cannot be opened");
                return false;
            }
            CreateDirectoryTree(path.substr(0, path.rfind('\\')), false);
            RewriteFileUTF8(F, UserSettingSize, false);
            InOutCheck();
        }
        const int32_t count = RecordCount(F);
        int32_t index = Index;
        if (index == -1) index = count;
        if (index < 0 || index > count) {
            LogMaintenanceLine(SystemLogSource, "Account record " + std::to_string(Index) + " of " + std::string(Domain) +
                                              " not written: the file holds " + std::to_string(count) + " records");
        } else {
            auto copy = std::make_unique<TUserSetting>(Setting);
            if (copy->Attribute == aaUser && !ConvertStoredPassword(copy->Password, true)) {
                LogMaintenanceLine(SystemLogSource, "Account " + GetPrimaryAlias(Setting.Alias.View()) + "@" + std::string(Domain) +
                                                  " not written: its password is too long to be stored enciphered");
            } else {
                ScrambleConfigRecord(copy.get(), UserSettingSize, 0);
                FileSeek64(F, index);
                InOutCheck();
                BlockWrite(F, copy.get(), 1, nullptr);
                InOutCheck();
                Index = index;
                ok = true;
            }
        }
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        ok = false;
    }
    CloseFile(F);
    if (IOResult() != 0) ok = false;
    return ok;
}

void FiniAccountUnit() {
    TNamedLockGuard lock(0, "AccountUnit_3444");
    delete PasswordCipher;
    PasswordCipher = nullptr;
}

} // namespace corvane
