/*
 * Decides whether a login name and password, or challenge response, belong to an account, and
 * hands back that account's record and domain. AuthenticateUser builds one TAuthentication for a
 * single call; its Run normalises the name and picks the domains, Search walks the caches and then
 * the stored records, and CheckCredentials judges the candidates found. Accounts whose password is
 * verified elsewhere pass on to RemoteAuthenticate, which can also be called on its own. The
 * counts and sets the search leaves in the object decide afterwards whether a failure is charged
 * to an account and how long the caller waits.
 */
#include "accounts/Authentication.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLimits.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DirectoryLogin.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/LoginPolicy.h"
#include "accounts/OneTimePassword.h"
#include "accounts/SimpleAccountCache.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "net/DigestUnit.h"
#include "net/HTTPAuthUnit.h"
#include "net/WinsockExtras.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/GeneralSyncUnit.h"
#include "runtime/HostLists.h"
#include "runtime/ServerPaths.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Wait after a failed interactive login. Run uses LoginBlockDelayMs instead when the login policy
// reports a block and LoginPolicyRefuse is off.
constexpr uint32_t FailureDelayMs = 3000;
constexpr size_t MaxLoginName = 255;
constexpr size_t MaxPassword = 127;
constexpr uint8_t AccountListLock = 12;
constexpr uint16_t LDAPPort = 389;
constexpr uint16_t LDAPSPort = 636;

// Null until SetDirectoryLoginFactory is called, and until then directory checks fail. Atomic, so
// that installing a factory does not race with logins on other threads.
std::atomic<TDirectoryLoginFactory> DirectoryFactory{nullptr};

std::string_view Cut(std::string_view Text, size_t Max) { return Text.substr(0, Max); }

bool EqualsIgnoringCase(std::string_view A, std::string_view B) { return LowerCase(A) == LowerCase(B); }

// Host, port and TLS of an "ldap://host:port" or "ldaps://host" URL, or of a
// bare host with an optional port.
void ParseDirectoryTarget(std::string_view Text, std::string& Host, uint16_t& Port, bool& Secure) {
    std::string rest = Trim(Text);
    const std::string lower = LowerCase(rest);
    if (lower.rfind("ldaps://", 0) == 0) {
        Secure = true;
        Port = LDAPSPort;
        rest.erase(0, 8);
    } else if (lower.rfind("ldap://", 0) == 0) {
        rest.erase(0, 7);
    }
    // Has to come after the scheme is removed, because the scheme itself contains slashes and the
    // cut would otherwise fall inside it.
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.erase(slash);
    std::string address, hostName;
    uint16_t port = Port;
    ParseHostAddressPort(rest, Port, address, hostName, port);
    Host = hostName.empty() ? address : hostName;
    Port = port;
}

bool DirectoryCheck(const TUserSetting& Setting, std::string_view Item, std::string_view Password,
                    std::string_view Domain) {
    std::unique_ptr<TDirectoryLoginDriver> driver = CreateLDAPDriver();
    if (!driver) return false;
    std::string host = "localhost";
    uint16_t port = LDAPPort;
    bool secure = false;
    std::string bindName = GetToken(Setting.Alias.View(), 0, ';') + "@" + std::string(Domain);
    const std::string target = GetToken(Item, 0, ';');
    if (!target.empty()) ParseDirectoryTarget(target, host, port, secure);
    const std::string name = GetToken(Item, 1, ';');
    if (!name.empty()) bindName = name;
    if (!driver->Connect(host, port, secure)) return false;
    const TmailStructure& settings = MailSettings();
    bool passed = false;
    // NTLM needs both settings on. It yields a plain yes or no, whereas the simple bind returns a
    // code, 0 for success, which the log line can spell out.
    if (settings.ADBindNTLM && settings.ADNTLMForLogin) {
        passed = driver->BindNTLM(bindName, Password, Domain);
    } else {
        const int32_t code = driver->SimpleBind(bindName, Password);
        passed = code == 0;
        // Never the password, nor a digest of it: an unsalted digest of a
        // password in a log is as good as the password to a dictionary.
        std::string line = "AD auth on remote server performed (user=" + bindName +
                           ", pass=*) result=" + (passed ? "1" : "0");
        if (!passed) line += " [" + std::to_string(code) + ", " + driver->ErrorText(code) + "]";
        LogDirectoryLine("SYSTEM", line);
    }
    // Reached whether the bind passed or was refused, so a connection that was opened is also
    // closed after a wrong password.
    driver->Unbind();
    return passed;
}

// State of one AuthenticateUser call.
class TAuthentication {
public:
    // The texts are kept as views and DomainOut as a reference, so the caller's arguments must
    // outlive the object.
    TAuthentication(uint8_t Method, std::string_view Password, std::string_view Challenge, std::string& DomainOut,
                    std::string_view LocalIP, int32_t Service, std::string_view LogSource)
        : FMethod(Method), FPassword(Password), FChallenge(Challenge), FDomainOut(DomainOut), FLocalIP(LocalIP),
          FService(Service), FLogSource(LogSourceOrSystem(LogSource)) {}

    bool Run(std::string_view User, TUserSetting& Setting, bool NoDelay, bool ExactAddress, bool Interactive,
             bool* LockedOut);

private:
    bool Search(TUserSetting& Setting);
    bool SearchListCache(TUserSetting& Setting);
    bool SearchSimpleCache(TUserSetting& Setting);
    bool SearchRecordFiles(TUserSetting& Setting);
    // The database provider's search (storage mode 2).
    bool SearchProvider(TUserSetting& Setting);
    // Calls Visit for each domain index of each pass, each domain once.
    template <class F>
    bool ForEachDomain(F Visit);
    bool CheckCredentials(TUserSetting& Candidate, const std::string& Domain, int32_t DomainIndex, bool Exact);
    bool MatchLoginRecord(const TUserSetting& Candidate, const std::string& Domain, bool Exact) const;
    bool CheckSecret(const TUserSetting& Candidate, const std::string& Stored, const std::string& Domain);
    bool ResponseMatches(const std::string& Secret) const;
    void NoteFailedMatch(const TUserSetting& Candidate, const std::string& Domain);
    void AfterSuccess(TUserSetting& Setting);
    bool Retry(const std::string& Name, TUserSetting& Setting, bool NoDelay);
    void Log(bool Result, const TUserSetting& Setting) const;

    const uint8_t FMethod;
    const std::string_view FPassword;
    const std::string_view FChallenge;
    std::string& FDomainOut;
    const std::string_view FLocalIP;
    const int32_t FService;
    const std::string_view FLogSource;

    std::string FUser;  // the normalised login name
    // Filled when the name holds an "@" or the login is exact; FUser is then rebuilt from the two.
    // For a bare name they stay empty.
    std::string FLocal, FDomain;
    // The range covers the first pass. A bare name gets one pass over all domains, an address one
    // pass over its own domain when exact and a second over the rest when not. FPasses is 0 when
    // the domain of the address is not found.
    int32_t FFirst = 0, FLast = -1, FPasses = 1;  // 0-based domain indices
    bool FExact = false;
    // The password without LocalPasswordPrefix; empty when it does not start with the prefix. A
    // non-empty value makes CheckSecret compare with the stored copy instead of asking the
    // directory or external library.
    std::string FRemainder;
    bool FMaster = false;
    // Domains the account list cache has answered for. The later stages skip them, or the same
    // candidates would be checked and counted again.
    std::set<std::string> FCacheSearched;
    // Raised when the list cache is off or does not hold a visited domain; without it Search skips
    // the slower sources.
    bool FNotCached = false;
    std::unique_ptr<TUserSetting> FLastMatch = std::make_unique<TUserSetting>();
    std::set<std::string> FFailedMatches;  // domain and alias list of each distinct failed candidate
    // Candidates whose password was right while the login policy is on, even if the policy or the
    // address binding then turned them away. Above 0, it keeps Run from charging a failed attempt.
    int32_t FPassedCount = 0;
    bool FPolicyBlocked = false;
};

template <class F>
bool TAuthentication::ForEachDomain(F Visit) {
    // With five domains, FFirst and FLast both 2 and two passes, the order of visits is 2, 0, 1,
    // 3, 4. The walk stops as soon as Visit returns true.
    const int32_t count = GetDomainTableCount();
    std::set<int32_t> visited;
    for (int32_t pass = 1; pass <= FPasses; ++pass) {
        const int32_t first = pass == 1 ? FFirst : 0;
        const int32_t last = pass == 1 ? FLast : count - 1;
        if (pass == 2 && count <= 1) break;
        for (int32_t i = first; i <= last && i < count; ++i) {
            // The second pass covers the rest: a domain already searched
            // would count its candidates twice for the login policy.
            if (i < 0 || !visited.insert(i).second) continue;
            if (Visit(i)) return true;
        }
    }
    return false;
}

// An exact login compares the local part with the aliases in the record; any other compares the
// whole login name with the mailbox name. FUser is not lower-cased here, so the second comparison
// relies on the normalising done in Run. Records that are not users never match.
bool TAuthentication::MatchLoginRecord(const TUserSetting& Candidate, const std::string& Domain,
                                       bool Exact) const {
    if (Candidate.Attribute != aaUser) return false;
    if (Exact)
        return AddressListsIntersect(FLocal, Candidate.Alias.View(), /*Groups=*/true, /*Substring=*/false) &&
               EqualsIgnoringCase(Domain, FDomain);
    return LowerCase(Candidate.MailBox.View()) == FUser;
}

// Works out from Secret what a client knowing it would have answered to FChallenge and compares
// that with FPassword, which carries the response for these methods. An unlisted method is a
// mismatch.
bool TAuthentication::ResponseMatches(const std::string& Secret) const {
    switch (FMethod) {
    case amtMD5:
        return SecretsEqual(FPassword, MD5String(std::string(FChallenge) + Secret, /*Hex=*/true));
    case amtCRAMMD5:
        return SecretsEqual(FPassword, HMACMD5(Secret, FChallenge));
    case amtNTLM:
        return CheckNTLMResponse(FPassword, FChallenge, Secret);
    case amtDigestMD5:
        return CheckDigestResponse(FPassword, FChallenge, Secret);
    case amtSHA1:
        return SecretsEqual(FPassword, SHA1String(std::string(FChallenge) + Secret, /*Hex=*/true));
    case amtOTP: {
        const std::string seed = GetTokenCollapsed(FChallenge, 0, ' ');
        // The challenge reads "seed count": "ab12 97" gives the seed ab12 and the count 97. At
        // most nine digits keep the count under 1000000000, which fits an int, so stoi cannot
        // throw.
        const std::string count = GetTokenCollapsed(FChallenge, 1, ' ');
        // A challenge without a seed or a count has nothing to answer.
        if (seed.empty() || count.empty() || count.size() > 9) return false;
        for (char c : count)
            if (c < '0' || c > '9') return false;
        return VerifySKeyResponse(FPassword, Secret, seed, std::stoi(count));
    }
    case amtSyncMLMD5: {
        // The user name is part of the digest, and the primary domain of an alias group is used
        // for it, so a client has to hash that form of the address whichever domain it logged in
        // with.
        const std::string user = FLocal + "@" + GetPrimaryDomainName(FDomain);
        return SecretsEqual(FPassword, SyncMLMD5Digest(user, FChallenge, Secret, /*AsBase64=*/true));
    }
    default:
        return false;
    }
}

// Stored is the decoded password of the candidate, or the master password when FMaster is set. A
// plain password can be passed on to an outside check; a challenge response cannot, so it needs a
// stored secret to be computed from.
bool TAuthentication::CheckSecret(const TUserSetting& Candidate, const std::string& Stored,
                                  const std::string& Domain) {
    const uint8_t mode = Candidate.AuthMode;
    if (mode == amAny) return true;
    // The master password is the server's own secret: it is compared here
    // and never handed to a directory, Windows logon or external library
    // as if it were the account's password.
    if (FMaster) return FMethod == amtPlain ? SecretsEqual(FPassword, Stored)
                                            : FMethod <= amtSyncMLMD5 && ResponseMatches(Stored);
    const bool remote = mode == amAD || mode == amDLL;
    if (FMethod == amtPlain) {
        if (mode == amStandard) return SecretsEqual(FPassword, Stored);
        if (remote && !Stored.empty() && !FRemainder.empty()) return SecretsEqual(FRemainder, Stored);
        return RemoteAuthenticate(Candidate, FPassword, Domain);
    }
    if (FMethod > amtSyncMLMD5) return false;
    // Only a plain account may have an empty password. Any other with none
    // stored has no secret cached yet: a response computed from an empty
    // secret, or from the local prefix alone, proves nothing.
    if (Stored.empty() && mode != amStandard && mode != amStandardCaseInsensitive) return false;
    // A matching response proves knowledge of the stored copy, which may be out of date for a
    // directory or external account. The copy is therefore submitted outside as well, and a
    // password changed there stops working here.
    if (ResponseMatches(Stored)) return !remote || RemoteAuthenticate(Candidate, Stored, Domain);
    // The client may have computed its response from the prefixed password: with the prefix "loc:"
    // and "abc" stored, the secret is "loc:abc". As with a prefixed plain password, nothing
    // outside is asked.
    return remote && ResponseMatches(MailSettings().LocalPasswordPrefix.Str() + Stored);
}

// The key joins the lower-cased domain and the alias list, as in "example.com", a line break and
// "john;jsmith". Run passes FLastMatch to the login policy only when this set holds one entry, so
// the record kept is then the right one.
void TAuthentication::NoteFailedMatch(const TUserSetting& Candidate, const std::string& Domain) {
    // One account met twice (the simple cache, then its file) is one match.
    if (FFailedMatches.insert(LowerCase(Domain) + "\n" + Candidate.Alias.Str()).second)
        std::memcpy(FLastMatch.get(), &Candidate, sizeof Candidate);
}

bool TAuthentication::CheckCredentials(TUserSetting& Candidate, const std::string& Domain, int32_t DomainIndex,
                                       bool Exact) {
    if (!MatchLoginRecord(Candidate, Domain, Exact)) return false;
    // Decoded in place, so a caller that goes on to copy the candidate gets the readable password.
    // AfterSuccess depends on that when it compares the stored password with the one typed.
    ConvertStoredPassword(Candidate.Password, /*Encode=*/false);
    // The master password stands in for the stored one during the check.
    const VeryShortString own = Candidate.Password;
    // Swapped in for the check alone and put back right after it, before the record can reach the
    // login policy or the caller.
    if (FMaster) Candidate.Password = std::string(Cut(MailSettings().MasterPassword.View(), MaxPassword));
    // An unset master password would let "|" and any address in with an
    // empty password: it stands in for no one.
    bool passed = !(FMaster && Candidate.Password.Length() == 0) &&
                  CheckSecret(Candidate, Candidate.Password.Str(), Domain);
    Candidate.Password = own;
    const TmailStructure& settings = MailSettings();
    if (settings.LoginPolicyEnabled) {
        if (!passed) {
            NoteFailedMatch(Candidate, Domain);
        } else {
            bool failed = false;
            // The policy has two answers: the return value marks a block, and failed turns the
            // right password into a refusal. A block without a refusal lets the login through, and
            // AfterSuccess then calls the policy again for the delay.
            if (LoginPolicy(Candidate, false, failed, FLogSource, FService, false)) FPolicyBlocked = true;
            if (failed) passed = false;
            ++FPassedCount;
            // A block that refuses the right password must stay: clearing it
            // here would let the very next attempt in.
            if (FPolicyBlocked && passed) {
                bool again = false;
                LoginPolicy(Candidate, false, again, FLogSource, FService, /*ForceClear=*/true);
            }
        }
    }
    if (!passed) return false;
    // A domain with a bind list accepts a login that is not exact only on a listed local address;
    // one without a list accepts it on any. A refusal here comes after FPassedCount was raised, so
    // it is not charged as a wrong password.
    if (!Exact && !settings.IgnoreIPDomainBinding && !FLocalIP.empty()) {
        const std::string binds = GetDomainBindList(DomainIndex);
        if (!binds.empty() && !AddressListsIntersect(FLocalIP, binds, false, false)) return false;
    }
    FDomainOut = Domain;
    return true;
}

// A domain that is held is settled here, found or not, and is entered in FCacheSearched. One that
// is not held raises FNotCached and is left to the later stages.
bool TAuthentication::SearchListCache(TUserSetting& Setting) {
    TAccountListCache* cache = AccountListCache();
    if (MailSettings().DisableAccountCache || !cache) {
        FNotCached = true;
        return false;
    }
    return ForEachDomain([&](int32_t Index) {
        const std::string name = GetDomainName(Index);
        TAccountListDomain* domain = GetAccountListDomain(cache, name, false);
        if (!domain || !domain->Held()) {
            FNotCached = true;
            return false;
        }
        FCacheSearched.insert(name);
        std::vector<TUserSetting> candidates;
        {
            // The candidates are copied out under the lock and checked after it is released,
            // because a check may wait for a directory server or a Windows logon and would hold up
            // other users of the cache.
            TNamedLockGuard lock(AccountListLock, "AccountUnit_980");
            if (TAccountListHandle* handle = domain->CurrentHandle()) handle->UserNameHash.GetList(FUser, candidates);
        }
        for (TUserSetting& candidate : candidates) {
            if (CheckCredentials(candidate, name, Index, false)) {
                // Records are copied and cleared as raw bytes throughout, so TUserSetting has to
                // stay trivially copyable.
                std::memcpy(&Setting, &candidate, sizeof Setting);
                return true;
            }
        }
        return false;
    });
}

// A miss, or a candidate with the wrong password, settles nothing: the stored records are still
// searched afterwards, and NoteFailedMatch counts an account met in both places once.
bool TAuthentication::SearchSimpleCache(TUserSetting& Setting) {
    TSimpleAccountCache* cache = SimpleAccountCache();
    if (MailSettings().DisableAccountCache || !cache) return false;
    return ForEachDomain([&](int32_t Index) {
        const std::string name = GetDomainName(Index);
        if (FCacheSearched.count(name)) return false;
        auto candidate = std::make_unique<TUserSetting>();
        if (SimpleCacheGetByUserName(cache, FUser, name, *candidate) &&
            CheckCredentials(*candidate, name, Index, false)) {
            std::memcpy(&Setting, candidate.get(), sizeof Setting);
            return true;
        }
        return false;
    });
}

// Lets the provider list candidates one by one and checks them here like any others. All three
// exports must be present before a search is started, because a started one has to be ended with
// done.
bool TAuthentication::SearchProvider(TUserSetting& Setting) {
    if (!InitDBPlugin(false)) return false;
    const auto start = reinterpret_cast<corvane_DBAuthenticateUser>(DBPluginExport("DBAuthenticateUser"));
    const auto next = reinterpret_cast<corvane_DBAuthenticateNext>(DBPluginExport("DBAuthenticateNext"));
    const auto done = reinterpret_cast<corvane_DBAuthenticateDone>(DBPluginExport("DBAuthenticateDone"));
    if (!start || !next || !done) return false;
    const uint32_t tick = GetTickCount();
    bool found = false;
    TDBThreadSessionGuard session;
    void* handle = nullptr;
    try {
        const corvane_shortstring user = MakeShortString(Cut(FUser, MaxLoginName));
        handle = start(&user, FExact ? 1 : 0);
        if (!handle) return false;
        auto candidate = std::make_unique<TUserSetting>();
        corvane_shortstring domain{};
        int32_t index = -1;
        for (bool repeat = false; !found; repeat = true) {
            // Cleared before each call so that nothing of the previous candidate remains in fields
            // the provider does not fill. The repeat argument is 0 for the first call and 1 from
            // then on.
            std::memset(candidate.get(), 0, sizeof *candidate);
            domain.len = 0;
            if (!next(handle, repeat ? 1 : 0, candidate.get(), &domain, &index)) break;
            const std::string name(domain.chars, domain.len);
            // A domain the account list cache answered for has had its
            // candidates checked already.
            if (FCacheSearched.count(name)) continue;
            const int32_t domainIndex = GetDomainIndex(name, true);
            if (domainIndex < 0) continue;
            // The record counts domains from 1 and the domain table from 0; table index 4 becomes
            // 5.
            candidate->TrueDomainIndex = domainIndex + 1;
            if (CheckCredentials(*candidate, name, domainIndex, false)) {
                std::memcpy(&Setting, candidate.get(), sizeof Setting);
                found = true;
            }
        }
        const corvane_shortstring out = MakeShortString(found ? FDomainOut : std::string());
        void* ending = handle;
        // Forgotten before done is called: if done itself throws, the clean-up below the handler
        // must not end the same search a second time.
        handle = nullptr;
        done(ending, found ? 1 : 0, found ? index : -1, found ? &Setting : nullptr, &out);
    } catch (const std::exception& E) {
        LogMaintenanceException(FLogSource, E);
        found = false;
    }
    if (handle) {
        // The search ended by an exception: the provider's handle is still
        // released, with nothing found.
        const corvane_shortstring none{};
        done(handle, 0, -1, nullptr, &none);
    }
    if (MailSettings().PerformanceLogLevel > 0)
        LogPerformance(GetTickCount() - tick, "DB Authenticate User " + FUser, false);
    return found;
}

// Reads the stored accounts without the cache, since the caches have had their turn.
// AccountFindNext returns true at the end of the list, hence the negated loop test, and a search
// that was opened is closed whether or not an account was found.
bool TAuthentication::SearchRecordFiles(TUserSetting& Setting) {
    if (MailSettings().AccountStorageMode == 2) return SearchProvider(Setting);
    return ForEachDomain([&](int32_t Index) {
        const std::string name = GetDomainName(Index);
        if (FCacheSearched.count(name)) return false;
        auto search = std::make_unique<TAccountSearch>();
        if (!AccountFindInit(name, *search, {}, 0, false, 0, /*UseCache=*/false)) return false;
        bool found = false;
        while (!found && !AccountFindNext(*search)) {
            if (CheckCredentials(search->Setting, name, Index, false)) {
                std::memcpy(&Setting, &search->Setting, sizeof Setting);
                found = true;
            }
        }
        AccountFindDone(*search);
        return found;
    });
}

// Goes from the cheapest source to the dearest and stops at the first account that passes.
bool TAuthentication::Search(TUserSetting& Setting) {
    if (FExact) {
        // Fills Setting before anything is verified. After a refusal it still holds that account,
        // and Run has to clear it.
        if (!LookupAccount(Cut(FUser, MaxLoginName), Setting, true, nullptr, false)) return false;
        if (!CheckCredentials(Setting, FDomain, Setting.TrueDomainIndex - 1, true)) return false;
        // CheckCredentials has just stored the domain as typed. The domain the record belongs to
        // replaces it, because AfterSuccess looks the account up there and Run derives the final
        // index from it.
        FDomainOut = GetDomainName(Setting.TrueDomainIndex - 1);
        return true;
    }
    if (FPasses > 0) {
        if (SearchListCache(Setting)) return true;
        if (FNotCached && SearchSimpleCache(Setting)) return true;
        if (FNotCached && SearchRecordFiles(Setting)) return true;
    }
    // Covers an address whose account has a mailbox name different from the full address, so the
    // scans above did not match it. With FPasses at 0 this is the one lookup made.
    if (FUser.find('@') != std::string::npos && LookupAccount(FUser, Setting, true, nullptr, false) &&
        CheckCredentials(Setting, FDomain, Setting.TrueDomainIndex - 1, true)) {
        FDomainOut = GetDomainName(Setting.TrueDomainIndex - 1);
        return true;
    }
    return false;
}

// Needs FDomainOut already set by Search. An account with an inactivity limit gets its marker
// handled; for one without, a password just proven by another check may be stored in the record.
void TAuthentication::AfterSuccess(TUserSetting& Setting) {
    const uint8_t mode = Setting.AuthMode;
    // The limit in days sits above the low 16 bits: 30 * 65536 + 7 gives 30.
    if (const int32_t limit = static_cast<int32_t>(Setting.ValidityReportDays_InactiveFor >> 16); limit > 0) {
        std::string folder;
        GetMailboxFolderPath(Setting.MailBoxPath.View(), false, {}, folder);
        // The services check inactivity (CheckLoginAllowed) after this log-in,
        // on the age of this very marker: renewed here first, an account idle
        // past its limit would always be found active. The marker is renewed
        // only while the account is within its limit, so an idle account stays
        // locked until the marker is renewed or removed by an administrator.
        if (!folder.empty()) {
            // Whole days count: with a limit of 30, an age of 29.9 becomes 29 and the marker is
            // renewed, while 30.0 leaves it alone.
            const double age = std::floor(FileAgeDays(folder + "active.dat", /*Touch=*/false, nullptr));
            if (!(age > 0 && age >= limit)) SaveStringToFile({}, folder + "active.dat", false, false, false, false);
        }
    } else if (FMethod == amtPlain && !FMaster && FRemainder.empty() &&
               (mode == amNT || mode == amAD || mode == amStandardWideStringMD5 ||
                mode == amStandardCaseInsensitive || mode == amADTemporary || mode == amDLL) &&
               Setting.Password.View() != FPassword) {
        // Never under the master password: an administrator's log-in would
        // otherwise replace the user's password by the master password.
        Setting.Password = std::string(Cut(FPassword, MaxPassword));
        // These three modes end with this login: the account becomes a standard one, compared
        // directly with the stored password from now on. The other modes stay as they are, and the
        // stored copy is what lets CheckSecret verify challenge responses for them.
        if (mode == amStandardWideStringMD5 || mode == amStandardCaseInsensitive || mode == amADTemporary) {
            Setting.AuthMode = amStandard;
            Setting.AuthModeValue = std::string();
        }
        // When the account is not found under FDomainOut, nothing is saved and the login still
        // succeeds.
        int32_t index = FindAccountIndex(FDomainOut, Setting.Alias.View());
        if (index >= 0) SaveAccount(FDomainOut, Setting, index, "System/ADCache", true, false);
    }
    if (FPolicyBlocked) {
        bool failed = false;
        LoginPolicy(Setting, /*DelayOnly=*/true, failed, FLogSource, FService, false);
    }
}

// Interactive is false, so the inner call neither logs nor delays nor retries in turn, which keeps
// the recursion one level deep.
bool TAuthentication::Retry(const std::string& Name, TUserSetting& Setting, bool NoDelay) {
    // A retry of a master-password log-in stays one.
    const std::string user = (FMaster ? "|" : "") + Name;
    return AuthenticateUser(FMethod, user, FPassword, FChallenge, Setting, FDomainOut, FLocalIP, NoDelay, true,
                            /*Interactive=*/false, nullptr, FService, FLogSource);
}

void TAuthentication::Log(bool Result, const TUserSetting& Setting) const {
    const uint8_t mode = MailSettings().AuthLogMode;
    // Modes 1, 3 and 4 log both outcomes, mode 2 failures alone, and other values nothing.
    if (!(mode == 1 || mode == 3 || mode == 4 || (mode == 2 && !Result))) return;
    std::string user = FUser;
    if (Result) GetAccountAddress(Setting, user);
    LogAuthLine(FLogSource, "Authentication [" + LoginServiceName(FService) + "] - Result=" + (Result ? "1" : "0") +
                                ", User=" + user + ", Method=" + std::to_string(FMethod));
}

bool TAuthentication::Run(std::string_view User, TUserSetting& Setting, bool NoDelay, bool ExactAddress,
                          bool Interactive, bool* LockedOut) {
    bool found = false;
    const TmailStructure& settings = MailSettings();
    if (LockedOut) *LockedOut = false;
    // A lookup finds the account without checking a password and passes by the policy, the delay
    // and AfterSuccess.
    if (FMethod == amtLookup) {
        NormalizeLoginName(Cut(User, MaxLoginName), FUser);
        found = LookupAccount(Cut(User, MaxLoginName), Setting, true, &FDomainOut, false);
    } else {
        const std::string prefix = settings.LocalPasswordPrefix.Str();
        // With the prefix "loc:", the password "loc:abc" leaves "abc". A password equal to the
        // prefix leaves nothing and is treated as an ordinary one.
        if (!prefix.empty() && FPassword.size() > prefix.size() && FPassword.substr(0, prefix.size()) == prefix)
            FRemainder = std::string(FPassword.substr(prefix.size()));
        std::string name(User);
        if (settings.MasterPasswordEnabled && !name.empty() && name[0] == '|') {
            name.erase(0, 1);
            FMaster = true;
        }
        // A master password login has to name its account by address, since a bare mailbox name
        // could match in several domains.
        FExact = settings.FullAddressLogin || ExactAddress || FMaster;
        NormalizeLoginName(name, FUser);
        if (settings.AlternativeAtSigns) {
            std::string changed;
            AlternativeAtSign(FUser, changed);
            FUser = changed;
        }
        bool refused = false;
        FLast = GetDomainTableCount() - 1;
        if (FUser.find('@') != std::string::npos || FExact) {
            SplitEmailAddress(FUser, FLocal, FDomain, false);
            FUser = FLocal + "@" + FDomain;
            int32_t group = -1;
            bool primary = false;
            // An interactive login through a secondary domain of an alias group ends here, with no
            // search, policy charge or delay. Retry passes Interactive as false and so gets past
            // this test.
            if (Interactive && FindDomainAliasGroup(FDomain, group, primary) && !primary) refused = true;
            const int32_t index = GetDomainIndexOrDefault(FDomain, true, false);
            if (index < 0) {
                FPasses = 0;
            } else {
                FFirst = FLast = index;
                FPasses = FExact ? 1 : 2;
            }
        }
        int32_t bound = -1;
        // For a login that is not exact, the domain bound to the local address is searched first.
        // This overrides the range chosen from the name above, including an FPasses of 0.
        if (!FExact && !settings.IgnoreIPDomainBinding && DomainHasBindList(0) &&
            FindDomainByBindAddress(FLocalIP, bound)) {
            FFirst = FLast = bound;
            FPasses = 2;
        }
        if (!refused) found = Search(Setting);
        if (found) {
            AfterSuccess(Setting);
        } else if (!refused) {
            uint32_t delay = FailureDelayMs;
            // A failure is charged only when it points to one account. If "john" exists in two
            // domains and neither password fits, it is unclear who was meant, and neither account
            // is charged.
            if (FPassedCount == 0 && FFailedMatches.size() == 1) {
                bool failed = true;
                if (LoginPolicy(*FLastMatch, false, failed, FLogSource, FService, false)) {
                    if (LockedOut) *LockedOut = true;
                    if (!settings.LoginPolicyRefuse) delay = LoginBlockDelayMs;
                }
            } else if (FPolicyBlocked && LockedOut) {
                // The right password on a blocked account, refused.
                *LockedOut = true;
            }
            // The typed domain may stand for another: first the domain its alias resolves to is
            // tried, then the members of its alias group until one succeeds. Each try is a full
            // login with its own policy count.
            if (FExact && Interactive && !FDomain.empty()) {
                const std::string real = ResolveDomainAlias(FDomain);
                if (!real.empty() && !EqualsIgnoringCase(real, FDomain))
                    found = Retry(FLocal + "@" + real, Setting, NoDelay);
                std::vector<int32_t> members;
                if (!found && GetAliasGroupMembers(FDomain, members))
                    for (int32_t member : members)
                        if ((found = Retry(FLocal + "@" + GetDomainName(member), Setting, NoDelay))) break;
            }
            if (!found && Interactive && !NoDelay) AccountLoginDelay(delay);
        }
    }
    // On failure the record is wiped, because the search may have left an account in it that did
    // not pass. On success the index is counted from 1.
    if (found)
        Setting.TrueDomainIndex = GetDomainIndex(FDomainOut, true) + 1;
    else
        std::memset(&Setting, 0, sizeof Setting);
    if (Interactive) Log(found, Setting);
    return found;
}

} // namespace

void SetDirectoryLoginFactory(TDirectoryLoginFactory Factory) { DirectoryFactory.store(Factory); }

// The pointer is loaded once, so the test and the call see the same factory even if another is
// installed in between. The caller owns the driver.
std::unique_ptr<TDirectoryLoginDriver> CreateLDAPDriver() {
    TDirectoryLoginFactory factory = DirectoryFactory.load();
    return factory ? factory() : nullptr;
}

// Case does not matter. An unknown or empty name falls back to amtPlain, so a caller cannot tell
// it from a real request for that method.
uint8_t GetAuthMethodFromName(std::string_view Name) {
    const std::string name = UpperCase(Name);
    if (name == "MD5") return amtMD5;
    if (name == "SHA1") return amtSHA1;
    if (name == "CRAM-MD5") return amtCRAMMD5;
    if (name == "DIGEST-MD5") return amtDigestMD5;
    if (name == "SYNCML-MD5") return amtSyncMLMD5;
    return amtPlain;
}

// Serves the modes that a plain comparison does not settle. One accepting target is enough; an
// exception is logged and counts as a refusal.
bool RemoteAuthenticate(const TUserSetting& Setting, std::string_view Password, std::string_view Domain) {
    try {
        const uint8_t mode = Setting.AuthMode;
        // The outside checks take an empty password as no credential at all
        // (a directory accepts an empty simple bind as an anonymous one). A
        // NUL would end the password early in a C client library: an empty
        // or shorter password than the one given would be checked.
        if ((Password.empty() || Password.find('\0') != std::string_view::npos) &&
            (mode == amNT || mode == amAD || mode == amADTemporary || mode == amDLL))
            return false;
        // The external library reads the whole value ("<plug-in>;<value>"):
        // it is asked once, not once per "|" item.
        if (mode == amDLL) return AuthenticateByExternalSync(Setting.AuthModeValue.View(), Password);
        if (mode == amMigration) return false;
        std::string value = Setting.AuthModeValue.Str();
        // A value that is the absolute path of an existing file is replaced by the file's content,
        // so a long list of targets can be kept outside the record.
        if (IsAbsolutePath(value) && FileExistsByName(value, false)) {
            std::string content;
            LoadFileToString(value, false, false, false, nullptr, content);
            value = content;
        }
        // "|"-separated targets, empty ones kept; an empty value is one.
        std::vector<std::string> items(1);
        // "a||b" gives three items and an empty value gives one. The loop below thus runs at least
        // once, and a directory account without a target is still checked against localhost.
        for (char c : value) {
            if (c == '|')
                items.emplace_back();
            else
                items.back() += c;
        }
        for (const std::string& item : items) {
            switch (mode) {
            case amNT: {
                // The item is "domain;user". Without a user part the mailbox name is used for the
                // logon.
                std::string user = GetToken(item, 1, ';');
                if (user.empty()) user = Setting.MailBox.Str();
                if (CheckWindowsLogon(user, GetToken(item, 0, ';'), std::string(Password))) return true;
                break;
            }
            case amAD:
            case amADTemporary:
                if (DirectoryCheck(Setting, item, Password, Domain)) return true;
                break;
            case amStandardWideStringMD5: {
                // The item is the salt, appended to the password before the
                // text is widened.
                const std::u16string wide = AnsiToWide(std::string(Password) + item);
                // The digest is taken over the raw two-byte units of the widened text, so "ab"
                // with the salt "c" makes 6 bytes.
                const std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
                if (MD5String(bytes, true) == LowerCase(Setting.Password.View())) return true;
                break;
            }
            case amStandardCaseInsensitive:
                if (LowerCase(Password) == LowerCase(Setting.Password.View())) return true;
                break;
            // A mode without an outside check, amStandard included, is refused; CheckSecret
            // compares standard passwords itself.
            default:
                return false;
            }
        }
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
    }
    return false;
}

bool AuthenticateUser(uint8_t Method, std::string_view User, std::string_view Password, std::string_view Challenge,
                      TUserSetting& Setting, std::string& DomainOut, std::string_view LocalIP, bool NoDelay,
                      bool ExactAddress, bool Interactive, bool* LockedOut, int32_t Service,
                      std::string_view LogSource) {
    try {
        // DomainOut is not reset after a failure, so it means something only when the result is
        // true.
        TAuthentication auth(Method, Password, Challenge, DomainOut, LocalIP, Service, LogSource);
        return auth.Run(User, Setting, NoDelay, ExactAddress, Interactive, LockedOut);
    } catch (const std::exception& E) {
        LogMaintenanceException(LogSourceOrSystem(LogSource), E);
        // An exception can strike after a candidate was copied in; the caller must not receive
        // that record along with a refusal.
        std::memset(&Setting, 0, sizeof Setting);
        return false;
    }
}

} // namespace corvane
