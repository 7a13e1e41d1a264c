#pragma once
// A domain's own record, TDomainConfig, kept in domain.cfg in the domain's
// folder under the configuration folder (one 2467-byte record scrambled from
// position 0; a short or empty file is valid and the rest reads as zero),
// the loader every component uses, the small per-domain questions answered
// from it (alias target, administrator, folder, enabled, expired, disk
// quota), keyed lists such as diskquot.dat, and the domain-alias relation
// cache.
//
// Nothing here writes domain.cfg, logs or raises: a record that cannot be
// read leaves the record zero and the answers at their defaults. The loaders
// keep no shared state and run on any thread; the relation cache serialises
// itself. A domain name holding a path separator, ":" or ".." names no
// folder of the configuration tree and reads as having no record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountRecord.h"
#include "lib/ShortString.h"

namespace corvane {

enum TDomainType : uint8_t { dtStandard, dtETRNQue, dtAlias, dtBackup, dtDistributed };
enum TUnknownUsersType : uint8_t { uutReject, uutForward, uutDelete };
enum TDomainVerifyType : uint8_t { dvtDefault, dvtRCPT, dvtVRFY, dvtZarovi };

#pragma pack(push, 1)
struct TDomainAdministrator {
    TShortString<255> PostMaster;
    TShortString<255> AdminEmail;
    uint8_t UnknownUsersForward;  // TUnknownUsersType
    TShortString<233> UnknownUsersForwardTo;
    uint8_t VerifyType;  // TDomainVerifyType
    uint8_t IM;
    uint8_t GW;
    uint8_t CR;
    uint8_t AS_;
    uint8_t DisableAllUsers;
    uint32_t UserMailbox;  // kilobytes, for accounts without a limit of their own
    uint32_t UserMB;
    uint32_t UserNumber;
    uint32_t UserMsg;
    uint8_t InfoToAdmin;
};
static_assert(sizeof(TDomainAdministrator) == 770);

struct TDomainConfig {
    TShortString<56> Description;
    uint32_t DiskQuota;  // kilobytes; 0: diskquot.dat decides
    uint8_t OtherAccess;
    uint16_t AccountNumber;
    uint8_t DomainType;  // TDomainType
    TShortString<62> DomainTo_old;
    TDomainAdministrator Administrator;
    uint8_t Expires;
    double ExpiresOn;  // 0: none
    uint8_t NotifyExpire;
    int32_t NotifyBeforeExpires;
    uint8_t DeleteExpires;
    TShortString<127> HostName;
    TShortString<127> FolderPath;
    uint32_t VolumeLimit;
    uint32_t NumberLimit;
    uint16_t Flags;
    TShortString<255> ZaroviPassword;
    int64_t EditCounter;
    char Domainto_Long[1024];  // zero-terminated unless it fills the field
};
#pragma pack(pop)

constexpr int32_t DomainConfigSize = 2467;
static_assert(sizeof(TDomainConfig) == DomainConfigSize, "TDomainConfig record structure error");
static_assert(offsetof(TDomainConfig, Administrator) == 128);
static_assert(offsetof(TDomainConfig, ExpiresOn) == 899);
static_assert(offsetof(TDomainConfig, Domainto_Long) == 1443);

// Fills Config with the record of Domain (lower-cased, IP literals and
// mapped subdomains resolved first) from domain.cfg. AliasTarget, when
// given, receives the real domain of a mapped subdomain, then the record's
// target when the domain is an alias. UseCache allows the account-list cache
// as the source; without one the database provider (storage mode 2) and then
// the file are asked. False, Config zero, when neither has a record.
bool LoadDomainConfig(std::string_view Domain, TDomainConfig& Config, std::string* AliasTarget = nullptr,
                      bool UseCache = true);
// LoadDomainConfig of the domain at Index of the domain table.
bool LoadDomainConfigByIndex(TDomainConfig& Config, int32_t Index);
// LoadDomainConfig (Domain, record, no alias target, cache allowed), the
// record nullptr where that gives false. From the account-list cache the
// record kept there comes back as it is, not copied. TableName: Domain was
// just read from the domain table, so a name the normalization leaves as it
// is counts as local without asking the table again.
std::shared_ptr<const TDomainConfig> LoadSharedDomainConfig(std::string_view Domain, bool TableName = false);
// Domainto_Long when its first byte is not zero (up to its terminator or the
// field's end), else DomainTo_old.
std::string GetDomainTo(const TDomainConfig& Config);
// The alias target LoadDomainConfig yields; empty for a domain that is no
// alias nor mapped subdomain, or without a record.
std::string ResolveDomainAlias(std::string_view Domain);
// The record at the end of a chain of alias domains; false for a loop of
// aliases or a first record that cannot be read.
bool LoadFinalDomainConfig(std::string_view Domain, TDomainConfig& Config);
// The administrator's address unless blank; empty without a record.
std::string GetDomainAdminEmail(std::string_view Domain);
std::string GetDomainFolderPath(std::string_view Domain);
// False only when the record (of the primary domain for an unknown one) has
// DisableAllUsers set.
bool IsDomainEnabled(std::string_view Domain);
// False only when the record expires and today is later than ExpiresOn.
bool IsDomainValid(std::string_view Domain);

// Size in bytes of a folder of the mail tree, as the folder-size cache knows
// it; false when it does not.
using TFolderSizeSource = bool (*)(std::string_view Folder, int64_t& Bytes);
// The folder-size cache installs its statistics here; nullptr: sizes unknown
// (read as 0 bytes).
void SetFolderSizeSource(TFolderSizeSource Source);
TFolderSizeSource GetFolderSizeSource();
// True while the domain's mail (MailRoot + Domain + "\") is below its disk
// quota in kilobytes: Config's DiskQuota, else the domain's record, else
// diskquot.dat; no quota means no limit. UsedBytes, when given, receives the
// bytes used, clamped to 32 bits.
bool CheckDomainDiskQuota(std::string_view Domain, const TDomainConfig* Config = nullptr,
                          uint32_t* UsedBytes = nullptr);

// Lists of "key=value" lines ("*=" for every key), comments stripped and
// lower-cased; the first line for Key or "*" decides. Empty text or 0 when
// the file cannot be read or no line decides.
std::string ReadKeyedValue(std::string_view FileName, std::string_view Key);
int32_t ReadKeyedNumber(std::string_view FileName, std::string_view Key);

// Which domains point to a domain: alias domains (their records, or the
// accounts database with the provider storage) and the plain rules of
// subdomains.dat. Loaded on first query, kept until Invalidate. All members
// serialise on the object's own lock.
class TDomainAliasRelationCache {
public:
    TDomainAliasRelationCache() = default;
    TDomainAliasRelationCache(const TDomainAliasRelationCache&) = delete;
    TDomainAliasRelationCache& operator=(const TDomainAliasRelationCache&) = delete;

    // Called only while loading.
    void AddRelation(std::string_view Source, std::string_view Target);
    // Every domain that points to Target directly or through others, each
    // preceded by CR LF, the whole text trimmed.
    std::string GetSourceDomains(std::string_view Target);
    void Invalidate();

    // Every alias of the ";"-list Aliases (groups expanded) at DomainStr and
    // at each domain the control service relates to it, DomainStr first;
    // "alias@domain" joined by ";".
    static std::string GetAllAccountAliases(std::string_view Aliases, std::string_view DomainStr);
    // The same for an account's Alias field at its own domain.
    static std::string GetAllAccountAliases(const TUserSetting& User);

private:
    void Load();

    std::mutex CS;
    bool Initialized = false;
    // Lower-cased target to the domains that point to it, in order found.
    std::map<std::string, std::vector<std::string>> Relations;
};

// The process's relation cache, made by the unit's start-up.
TDomainAliasRelationCache* DomainAliasRelationCache();

// The entries of GetAllAccountAliases for a list of domains: the domains
// taken from the last to the first, the aliases in their order at each.
std::string JoinAccountAliases(const std::vector<std::string>& Aliases, const std::vector<std::string>& Domains);

// Rewrites the paths of Account that begin with OldDomain and "\" to begin
// with NewDomain (exact comparison: a change of case is a move) after the
// account moved between domains, by kind: a user's MailBoxPath; the member,
// sub-list, header, footer and help files of lists, list servers and groups
// (the two halves of SubListFile each, joined by ";" again); the SMS files of
// notifications; the filter files of static routes; a catalog's file. With
// MoveFiles each rebased path's file (before any ";") is moved from its old
// to its new place under the configuration folder; a failed move is ignored.
// When a path changed the record is saved under its primary alias at
// NewDomain ("System/DomainChange") and the result is true; equal domains,
// and a NewDomain that is no plain folder name, change nothing.
bool RebaseAccountPaths(TUserSetting& Account, std::string_view OldDomain, std::string_view NewDomain,
                        bool MoveFiles);

void InitDomainConfigUnit();
void FiniDomainConfigUnit();

} // namespace corvane
