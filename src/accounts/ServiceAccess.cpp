/*
 * Decides whether an account may use a service, by a table-driven test and a login test built on
 * it. CheckServiceAccess takes the service's row, tests a bit of the account and a bit of the
 * domain record, and after a refusal asks the list of allowed users; the public functions around
 * it differ in how the domain is named. CheckLoginAllowed runs its tests in a fixed order and
 * stops at the first refusal, testing the SMTP, POP3, IMAP and WebMail bits itself and handing
 * nine other services to the table. Creating the folder and recording the access come last.
 */
#include "accounts/ServiceAccess.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "accounts/AccountLimits.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/GroupMembership.h"
#include "accounts/IMAPTools.h"
#include "accounts/UserAccess.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/HostLists.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// One row of the access table: the account passes when its bit (Mask of
// AccountField) is clear (or set, with AccountSet); the domain passes when
// its bit is set (or clear, with DomainClear).
enum TField : uint8_t { fNone, fServicesAccess, fOtherAccess, fUserFlags, fAdminIM, fAdminGW, fDomainOther, fDomainFlags };
struct TAccessRow {
    TField AccountField;
    uint16_t AccountMask;
    bool AccountSet;
    // Refuses an account of type atPOP3 whatever its bits say.
    bool NotPOP3;
    TField DomainField;
    uint16_t DomainMask;
    bool DomainClear;
    // Names a field of the settings record rather than holding a list, so the table can stay
    // static while each check reads the current list. Null means that a refusal is final.
    TShortString<127> TmailStructure::*UserList;
};

// The rows are packed, so a service code is not a row index: code 7 is rows[2]. A new row needs
// its own case here, and one put in the middle shifts the index of those after it.
const TAccessRow* AccessRow(uint8_t Service) {
    static const TAccessRow rows[] = {
        /*3*/ {fServicesAccess, 8, false, false, fAdminIM, 1, false, &TmailStructure::IMUserList},
        /*5*/ {fServicesAccess, 64, false, false, fAdminGW, 1, false, &TmailStructure::GroupWareUserList},
        /*7*/ {fOtherAccess, 32, false, false, fDomainOther, 32, false, &TmailStructure::FTPUserList},
        /*8*/ {fOtherAccess, 2, false, false, fDomainOther, 2, false, &TmailStructure::VoIPUserList},
        /*10*/ {fOtherAccess, 4, false, true, fDomainOther, 4, false, &TmailStructure::SyncMLUserList},
        /*11*/ {fOtherAccess, 1, true, false, fDomainOther, 1, false, &TmailStructure::AntiVirusUserList},
        /*12*/ {fOtherAccess, 8, false, true, fDomainOther, 8, false, &TmailStructure::ActiveSyncUserList},
        /*13*/ {fOtherAccess, 64, false, false, fDomainOther, 64, false, &TmailStructure::WebDAVUserList},
        /*14*/ {fOtherAccess, 16, false, false, fDomainOther, 16, false, &TmailStructure::SMSUserList},
        /*15*/ {fNone, 0, false, true, fDomainFlags, 1, true, nullptr},
        /*16*/ {fNone, 0, false, true, fDomainFlags, 2, true, nullptr},
        /*17*/ {fOtherAccess, 128, false, false, fDomainOther, 128, false, &TmailStructure::ArchiveUserList},
        /*18*/ {fUserFlags, 4, false, false, fDomainFlags, 4, true, &TmailStructure::ConferencingUserList},
    };
    switch (Service) {
    case 3: return &rows[0];
    case 5: return &rows[1];
    case 7: return &rows[2];
    case 8: return &rows[3];
    case 10: return &rows[4];
    case 11: return &rows[5];
    case 12: return &rows[6];
    case 13: return &rows[7];
    case 14: return &rows[8];
    case 15: return &rows[9];
    case 16: return &rows[10];
    case 17: return &rows[11];
    case 18: return &rows[12];
    default: return nullptr;
    }
}

// Returns the chosen field as 16 bits, so that one mask test serves every row. fNone and the
// domain's fields give 0.
uint16_t AccountBits(const TUserSetting& S, TField Field) {
    switch (Field) {
    case fServicesAccess: return S.Properties.ServicesAccess;
    case fOtherAccess: return S.OtherAccess;
    case fUserFlags: return S.UserFlags;
    default: return 0;
    }
}

// The domain's counterpart of AccountBits. The IM and GW switches become 0 or 1 to fit the mask 1
// in the rows of services 3 and 5.
uint16_t DomainBits(const TDomainConfig& D, TField Field) {
    switch (Field) {
    case fAdminIM: return D.Administrator.IM ? 1 : 0;
    case fAdminGW: return D.Administrator.GW ? 1 : 0;
    case fDomainOther: return D.OtherAccess;
    case fDomainFlags: return D.Flags;
    default: return 0;
    }
}

std::string PrimaryAddress(const TUserSetting& Setting) {
    std::string address;
    GetAccountPrimaryAddress(Setting, {}, address);
    return address;
}

} // namespace

// The position in the array is the service code, so the empty strings must stay to keep later
// names in place: 18 gives Conferencing, while 19 is past the end and gives an empty name.
void ServiceAccessName(uint8_t Service, std::string& Name) {
    static const char* const names[] = {"SMTP",   "POP3", "IMAP",      "IM",        "WebMail",    "GroupWare", "Control",
                                        "FTP",    "VoIP", "",          "SyncML",    "AntiVirus",  "ActiveSync",
                                        "WebDAV", "SMS",  "",          "",          "",           "Conferencing"};
    Name = Service < std::size(names) ? names[Service] : "";
}

namespace {

// CheckDomainServiceAccess; DomainIsTableName: Domain is the name the domain
// table holds at the account's TrueDomainIndex - 1.
bool CheckServiceAccess(const TUserSetting* Setting, std::string_view Domain, uint8_t Service,
                        const TDomainConfig* DomainRecord, bool DomainIsTableName) {
    const uint32_t start = GetTickCount();
    const TmailStructure& settings = MailSettings();
    const TAccessRow* row = AccessRow(Service);
    bool account = true;
    if (Setting && row) {
        // For service 3, a ServicesAccess of 8 has the masked bit set, and since AccountSet is
        // false the account is refused. Service 11 works the other way round: bit 1 of OtherAccess
        // must be set to pass.
        const bool set = (AccountBits(*Setting, row->AccountField) & row->AccountMask) != 0;
        if (row->AccountField != fNone) account = row->AccountSet ? set : !set;
        if (row->NotPOP3 && Setting->AccountType == atPOP3) account = false;
    }
    // Set before the try block, so that if reading the domain record throws, the account part's
    // answer is the one returned.
    bool answer = account;
    try {
        // Only read here: the kept record is shared, not copied.
        std::shared_ptr<const TDomainConfig> loaded;
        const TDomainConfig* domain = DomainRecord;
        if (!domain) {
            if (DomainIsTableName) {
                // The table's own name leads back to its entry (through the
                // cache, to the first one of the same letters: the same
                // record), so its index is not asked for. Two differences
                // from the road through the index: a table replaced between
                // the two readings lets a domain just removed read its own
                // record, not the primary domain's; without the cache, two
                // entries whose names differ only in a non-ASCII letter's
                // case each read their own file, not the first one's.
                loaded = LoadSharedDomainConfig(Domain, /*TableName=*/true);
            } else {
                // A given name comes before the account's own index. If neither yields an index of
                // 0 or more, no record is loaded and the domain part is skipped.
                int32_t index = -1;
                if (!Domain.empty())
                    index = GetDomainIndexOrDefault(Domain, false, false);
                else if (Setting)
                    index = Setting->TrueDomainIndex - 1;
                if (index >= 0) loaded = LoadSharedDomainConfig(GetDomainName(index));
            }
            domain = loaded.get();
        }
        // Without a domain record the account part's answer stands; a
        // refusal by the account is never turned into a yes.
        if (domain) {
            // Stays false for a service without a table row, which is therefore refused once a
            // domain record is found.
            bool domainPart = false;
            if (row) {
                // For service 15 the mask is 1 with DomainClear set: Flags of 1 refuses, Flags of
                // 2 leaves the bit clear and passes.
                const bool set = (DomainBits(*domain, row->DomainField) & row->DomainMask) != 0;
                domainPart = row->DomainClear ? !set : set;
            }
            answer = account && domainPart;
        }
        if (!answer && row && row->UserList && Setting) {
            const std::string list = (settings.*(row->UserList)).Str();
            if (!list.empty())
                answer = IsAddressInMemberList(GetToken(Setting->Alias.View(), 0, ';') + "@" + std::string(Domain),
                                               list);
        }
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
    }
    if (settings.PerformanceLogLevel > 0) {
        std::string what = Setting ? GetToken(Setting->Alias.View(), 0, ';') + "@" + std::string(Domain)
                                   : std::string(Domain);
        LogPerformance(GetTickCount() - start, "CheckDomainServiceAccess " + what, false);
    }
    return answer;
}

} // namespace

// Domain may be any spelling a caller has, so it is resolved through the domain index instead of
// being taken as a table name.
bool CheckDomainServiceAccess(const TUserSetting* Setting, std::string_view Domain, uint8_t Service,
                              const TDomainConfig* DomainRecord) {
    return CheckServiceAccess(Setting, Domain, Service, DomainRecord, /*DomainIsTableName=*/false);
}

bool CheckAccountServiceAccess(const TUserSetting& Setting, std::string_view Domain, uint8_t Service) {
    return CheckDomainServiceAccess(&Setting, Domain, Service, nullptr);
}

// TrueDomainIndex counts from one, the domain table from zero. If no name is found the flag is
// false, and CheckServiceAccess falls back on the same index by itself.
bool CheckOwnDomainServiceAccess(const TUserSetting& Setting, uint8_t Service) {
    const std::string domain = GetDomainName(Setting.TrueDomainIndex - 1);
    return CheckServiceAccess(&Setting, domain, Service, nullptr, /*DomainIsTableName=*/!domain.empty());
}

// Both tests run even when the first fails, so Reason can hold two causes, joined by a comma.
bool AccountExpiryCheck(const TUserSetting& Setting, std::string& Reason) {
    Reason.clear();
    bool result = true;
    const TDateTime today = Date();
    // Date has no time part, so the last valid day still counts in full: with AccountValidTill at
    // 45000 the account passes on day 45000 and fails on 45001. A value of 0 sets no end.
    if (Setting.AccountValid && Setting.AccountValidTill > 0 && today > Setting.AccountValidTill) {
        Reason = "account expired on " + FormatDateTime("m/d/yyyy", Setting.AccountValidTill);
        result = false;
    }
    // The upper half holds the limit: 0x001E0007 gives 30 days, and the lower 7 plays no part
    // here. A limit of 0 turns the inactivity test off.
    const int32_t limit = static_cast<int32_t>(Setting.ValidityReportDays_InactiveFor >> 16);
    if (limit > 0) {
        std::string folder;
        GetMailboxFolderPath(Setting.MailBoxPath.View(), false, {}, folder);
        // Part days are dropped, so with a limit of 30 an age of 29.9 days becomes 29 and passes,
        // while 30.2 becomes 30 and is refused. Without a folder the age is 0, which never counts
        // as inactive.
        const int32_t age =
            folder.empty() ? 0 : static_cast<int32_t>(std::floor(FileAgeDays(folder + "active.dat", false, nullptr)));
        if (age > 0 && age >= limit) {
            if (!Reason.empty()) Reason += ", ";
            Reason += "account inactive for " + std::to_string(age) + " days, limit " + std::to_string(limit) + " days";
            result = false;
        }
    }
    return result;
}

bool CheckLoginAllowed(const TUserSetting& Setting, uint8_t Service, std::string_view Domain,
                       std::string_view ClientIP) {
    if (Setting.Attribute != aaUser) return true;
    const TmailStructure& settings = MailSettings();
    // Logs the reason and returns false, so that each test below can refuse in a single return
    // statement.
    auto refuse = [&](const std::string& Text) {
        LogMaintenanceLine(ClientIP, PrimaryAddress(Setting) + Text);
        return false;
    };
    try {
        if (settings.IPRestrictionEnabled &&
            !CheckIPRestriction(ClientIP, GetToken(Setting.Alias.View(), 0, ';') + "@" + std::string(Domain)))
            return refuse(" could not login because of IP Restriction");
        if (Setting.AccountDisabled != usNone) return refuse(" could not login because account is disabled");
        std::string reason;
        if (!AccountExpiryCheck(Setting, reason))
            return refuse(" could not login because account expired (" + reason + ")");
        // A set bit here forbids. A value of 20, which is 16 and 4, shuts out WebMail, POP3 and
        // IMAP but leaves SMTP open, as 20 & 2 is 0.
        const uint8_t access = Setting.Properties.ServicesAccess;
        int32_t kind = uakLogin;
        switch (Service) {
        case catSMTP:
            if (access & 2) return refuse(" could not login because of SMTP access mode");
            break;
        // POP3 and IMAP share one access bit; the account type then decides between them. An
        // account that is neither atPOP3 nor atIMAP may use both.
        case catPOP3:
        case catIMAP:
            if (access & 4) return refuse(" could not login because of POP/IMAP access mode");
            if (Service == catPOP3 && Setting.AccountType == atIMAP)
                return refuse(" could not login because account is IMAP only");
            if (Service == catIMAP && Setting.AccountType == atPOP3)
                return refuse(" could not login because account is POP3 only");
            kind = uakPOPIMAPLogin;
            break;
        case catWebMail:
            if (access & 16) return refuse(" could not login because account has not access rights to Webclient");
            break;
        case 3: case 5: case 7: case 8: case 10: case 12: case 13: case 14: case 18:
            if (!CheckAccountServiceAccess(Setting, Domain, Service)) {
                std::string name;
                ServiceAccessName(Service, name);
                return refuse(" could not login" + (name.empty() ? std::string() : " to " + name) +
                              " because of access mode");
            }
            break;
        // Codes without a case, such as 6 and 11, get no service test here and go straight on to
        // the domain tests.
        default:
            break;
        }
        // Each domain test has its own switch in the settings. An empty Domain skips this one but
        // not the expiry test below.
        if (settings.ApplyDomainLimits && !Domain.empty() && !IsDomainEnabled(Domain))
            return refuse(" could not login because login to this domain is disabled");
        if (settings.CheckDomainExpiry && !IsDomainValid(Domain))
            return refuse(" could not login because domain expired");
        // Done after the last test, so a refused login neither creates a folder nor is recorded.
        std::string folder;
        GetMailboxFolderPath(Setting.MailBoxPath.View(), false, {}, folder);
        if (!folder.empty() && !IMAPFolderExists(folder)) EnsureFolderExists(folder, false);
        if (settings.TrackUserAccess || settings.POPBeforeSMTP) SetUserAccess(Setting, kind, ClientIP);
        return true;
    } catch (const std::exception& E) {
        // An exception refuses the login, unlike in CheckServiceAccess, where the answer reached
        // so far stands.
        LogMaintenanceException(ClientIP, E);
        return false;
    }
}

} // namespace corvane
