#pragma once
// Directory ties of the mail server: the Active Directory domains of
// syncad.dat (bind, password change) and the mirroring of user accounts
// into the account directory as inetOrgPerson entries.
//
// Three answers come from units above this one through hooks they install
// at start-up: the DN of an LDIF entry (the LDIF-to-vCard conversion), and
// whether an address is listed in a list file (the mail unit's matcher).
// Hook cells are atomic; hooks must allow concurrent calls.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/LDAPUnit.h"

namespace corvane {

struct TUserSetting;

struct TADDomain {
    std::string Domain;
    bool Active = false;
    std::string Host, User, Pass, SecHost;
    bool HostDomainActive = false;
    std::string HostDomain, DN;
    std::vector<std::string> Objects;
    bool UserNameFromCN = false, UserName_Prefere_SamAccountName = false, LDAPUserFromDN = false,
         ADUserNameToAlias = false, CreateGroupsForOUS = false;
    std::string GroupsForOUSRoot, GroupsForOUSRootName;
    bool UserNameFromADUserName = false;
    std::string UserNameFromSpecialField;
    bool DisplayNameFromADGivenName = false, AllDataDeletion = false, GroupSupportRemoteMembers = false;
    std::string vCardMap;
    bool SSOActive = false;
    std::string SSOServiceName;
    int32_t SSOAccountMatching = 0;
    bool ExternalSync = false;
    std::string ExternalSyncLibrary;
};
using TADDomains = std::vector<TADDomain>;

// The directory log (ltADsync, "SYSTEM", level 4); every caller hands it
// to CreateLDAPDriver.
void LogADSync(const std::string& Text);

// True when syncad.dat (Path, or the configuration folder's) was loaded
// anew; false when its time stamp is the one of the last load.
bool LoadADSyncSettings(const std::string& Path);
// Tests: called by a reload after the file is read, before the new list is
// published.
void SetADSyncLoadHookForTests(void (*Hook)());
// A copy of the list of the last load.
TADDomains ADDomainList();
// The entry's index and a copy of it, or -1 and an empty record.
int FindADDomain(std::string_view Domain, TADDomain& Result);
std::string GetADUsersBaseDN(const TADDomain& Entry, std::string_view Domain);
// A bound connection, or nullptr (logged).
TLDAPHandle ConnectADDomain(const TADDomain& Entry, const std::string& Server);
bool BindADAccountNTLM(TLDAPHandle LD, std::string User, const std::string& Password, std::string Domain,
                       bool Unbind);
// True when the directory took the new password of the one entry whose
// mail is Address.
bool ChangeADPassword(std::string_view Domain, std::string_view Address, std::string_view NewPassword);
// Value escaped for a search filter (RFC 4515).
std::string EscapeLDAPFilterValue(std::string_view Value);

// The DN of the first entry of an LDIF text; without the hook the "dn:"
// line of that entry is read.
using TLDIFDNHook = std::string (*)(const std::string& LDIF);
void SetLDIFDNHook(TLDIFDNHook Hook);
// The trimmed DN of the first entry of LDIF, by the hook when installed.
std::string FindLDIFEntryDN(const std::string& LDIF);
// True when Address is listed in the list file FileName.
using TListFileMatchHook = bool (*)(const std::string& FileName, const std::string& Address);
void SetListFileMatchHook(TListFileMatchHook Hook);

// Account entries in the directory.
struct TLDAPInfo {
    std::string Base, User, Pass, Server;
};
std::string ExpandDomainTemplate(std::string_view Template, std::string_view Alias, std::string_view Domain);
bool ReadSlapdConf(const std::string& Path, TLDAPInfo& Info);
void GetLocalLDAPInfo(TLDAPInfo& Info);
std::string GetAccountLDAPRDN(std::string_view Alias, std::string_view Domain, std::string_view Name);
// Mode 0 adds the new account's entry, 1 updates the old one's to the new,
// 2 deletes the old one's. True when the directory is up to date.
bool SyncAccountToLDAP(const TUserSetting& OldAccount, const TUserSetting& NewAccount, std::string_view Domain,
                       int Mode);
// The entry's LDIF lines (CR LF ended but the last).
std::string AccountLDAPEntry(const TUserSetting& Account, std::string_view Domain);

// Start-up installs the directory-login driver over this client.
void InitLDAPSyncUnit();
void FiniLDAPSyncUnit();

}  // namespace corvane
