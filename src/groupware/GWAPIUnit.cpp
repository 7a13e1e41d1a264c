#include "groupware/GWAPIUnit.h"

#include <exception>

#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/Authentication.h"
#include "accounts/ServiceAccess.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTransactions.h"
#include "lib/StringUnit.h"
#include "net/DigestUnit.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr std::string_view AnyoneUser = "anyone";

std::string DomainOf(std::string_view Email) {
    const size_t at = Email.rfind('@');
    return at == std::string_view::npos ? std::string() : LowerCaseA(Email.substr(at + 1));
}

// The super user's response under Method against the configured password.
bool SuperPasswordMatches(int32_t Method, std::string_view Response, std::string_view Challenge) {
    const std::string password = MailSettings().GroupwareSuperUserPassword.Str();
    // An unset password would let the name alone in.
    if (password.empty()) return false;
    std::string expected;
    switch (Method) {
    case 0:
        expected = password;
        break;
    case 1:
        expected = MD5String(std::string(Challenge) + password, /*Hex=*/true);
        break;
    case 2:
        expected = HMACMD5(password, Challenge);
        break;
    case 5:
        expected = SHA1String(std::string(Challenge) + password, /*Hex=*/true);
        break;
    default:
        return false;
    }
    if (Method != 0) expected = LowerCaseA(expected);
    return SecretsEqual(expected, Response);
}

// The address an owner is kept under: for an account its primary alias,
// "@" and its primary domain, lower case, whichever alias or domain alias
// names it; for an address without an account the address lower-cased.
std::string OwnerAddressOf(std::string_view Email) {
    std::string canonical;
    GetCanonicalAddress(Email, {}, canonical);
    return LowerCaseA(canonical);
}

// The owner row of Canonical, the account's owner address (OwnerAddressOf).
// Databases written before owners were kept under that address may hold
// the account's owner under another of its aliases (or the address as
// given): such a row keeps serving the account, so no second owner is made.
bool FindAccountOwner(std::string_view Email, const std::string& Canonical, TOwnerParams& Params,
                      std::string& OwnerID) {
    if (GetOwnerParams(Canonical, Params, /*Follow=*/false, OwnerID)) return true;
    const std::string given = LowerCaseA(Email);
    if (given != Canonical && GetOwnerParams(given, Params, /*Follow=*/false, OwnerID)) return true;
    TUserSetting account{};
    std::string domain;
    if (!LookupAccount(Email, account, /*Follow=*/true, &domain, /*ForwardUnknown=*/false)) return false;
    const std::string suffix = "@" + DomainOf(Canonical);
    TStringArray aliases;
    SplitToArray(account.Alias.Str(), ';', aliases, /*TrimAndSkipEmpty=*/true);
    for (const std::string& alias : aliases) {
        if (alias.find_first_of("*?@") != std::string::npos) continue;
        const std::string address = LowerCaseA(alias) + suffix;
        if (address != Canonical && address != given && GetOwnerParams(address, Params, /*Follow=*/false, OwnerID))
            return true;
    }
    return false;
}

} // namespace

int32_t GroupwareAuthMethod(std::string_view Name) {
    struct TMethod {
        std::string_view Name;
        int32_t Method;
    };
    static constexpr TMethod Methods[] = {{"PLAIN", 0}, {"MD5", 1},  {"DIGEST-MD5", 2},
                                          {"CRAM-MD5", 4}, {"SHA1", 5}, {"SYNCML-MD5", 7}};
    if (Name.empty()) return 0;
    for (const TMethod& m : Methods)
        if (SameText(m.Name, Name)) return m.Method;
    return -1;
}

std::string LoginUser(std::string_view User, std::string_view Password, std::string_view IP, std::string& SessionID,
                      bool /*NotRead*/, std::string_view AuthText) {
    SessionID.clear();
    try {
        const int32_t method = GroupwareAuthMethod(GetToken(AuthText, 0, '|', false, true, true));
        const std::string challenge = GetToken(AuthText, 1, '|', /*Rest=*/true, true, true);
        const uint8_t mode = MailSettings().GroupwareMode;
        if (mode == 1) return {};

        std::string email = User.empty() ? std::string(AnyoneUser) : std::string(User);
        const bool anonymous = email == AnyoneUser;
        bool super = false;
        bool sharing = true;
        bool meetings = false;
        TUserSetting account{};
        TOwnerParams params;
        std::string ownerID;
        if (!anonymous) {
            const std::string superName = MailSettings().GroupwareSuperUser.Str();
            if (!superName.empty() && email == superName && SuperPasswordMatches(method, Password, challenge)) {
                super = true;
                meetings = true;
                account.Properties.Admin = 1;
            } else {
                // The groupware's method numbers are the account store's.
                std::string accountDomain;
                if (method < 0 ||
                    !AuthenticateUser(static_cast<uint8_t>(method), email, Password, challenge, account,
                                      accountDomain, /*LocalIP=*/{}, /*NoDelay=*/false, /*ExactAddress=*/false,
                                      /*Interactive=*/true, nullptr, /*Service=*/-1, IP))
                    return {};
                std::string primary;
                GetAccountPrimaryAddress(account, {}, primary);
                email = LowerCaseA(primary);
                const std::string domain = DomainOf(email);
                if (!CheckLoginAllowed(account, catOther, domain, IP)) return {};
                if (!FindAccountOwner(email, email, params, ownerID) &&
                    !CreateOwner(email, nullptr, ownerID, /*DefaultFolders=*/0))
                    return {};
                sharing = CheckLoginAllowed(account, catGW, domain, IP);
                meetings = CheckLoginAllowed(account, catMeeting, domain, IP);
            }
        }

        TGWSessionRef session = CreateGWSession();
        if (!session) return {};
        session->IP = std::string(IP);
        session->Sharing = sharing && mode == 0;
        session->Anonymous = anonymous;
        session->Super = super;
        session->IgnoreDeferredActions = super;
        session->DefaultsChecked = false;
        session->FolderRefresh = 1;
        session->MeetingAllowed = meetings;
        session->MeetingSession = false;
        SetSessionOwner(*session, ownerID, email, account, params);
        SessionID = session->SessionID;
        return SessionID;
    } catch (const std::exception& e) {
        LogException("LoginUser", e);
        SessionID.clear();
        return {};
    }
}

bool SubstituteUser(std::string_view SessionID, std::string_view Email) {
    TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/false);
    if (!session) return false;
    session->LastError = 2;
    if (!session->Super) return false;
    session->LastError = 5;
    TUserSetting account{};
    const bool hasAccount = LookupAccount(Email, account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false);
    TOwnerParams params;
    std::string ownerID;
    // One owner per account, whichever alias names it.
    const std::string email = OwnerAddressOf(Email);
    const bool hasOwner = FindAccountOwner(Email, email, params, ownerID);
    if (!hasAccount && !hasOwner) return false;
    session->LastError = 4;
    session->Super = false;
    if (!hasAccount) account = TUserSetting{};
    if (!hasOwner && !CreateOwner(email, session.Get(), ownerID, /*DefaultFolders=*/0)) return false;
    SetSessionOwner(*session, ownerID, email, account, params);
    session->MeetingAllowed = CheckLoginAllowed(account, catMeeting, DomainOf(email), session->IP);
    return true;
}

std::string CreateUser(std::string_view SessionID, std::string_view Email, int32_t DefaultFolders,
                       std::string& OwnerID) {
    OwnerID.clear();
    TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/false);
    if (!session) return {};
    session->LastError = 2;
    if (!session->Super) return {};
    const std::string email = OwnerAddressOf(Email);
    TOwnerParams params;
    if (FindAccountOwner(Email, email, params, OwnerID)) return OwnerID;
    session->LastError = 4;
    if (!CreateOwner(email, session.Get(), OwnerID, DefaultFolders)) OwnerID.clear();
    return OwnerID;
}

bool LogoutUser(std::string_view SessionID) {
    TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/true);
    if (!session) return false;
    const std::string id(SessionID);
    LogFormat(ltCalendar, "SYSTEM", "Session %s finished (%s)", {id, session->Email}, 2);
    {
        TNamedLockGuard lock(0, "GWAPIUnit_1175");
        THashObjectCollection* table = GWSessionTable();
        // Another thread may have ended it meanwhile; only the one that takes
        // it out of the table drops the table's reference.
        if (!table || table->Get(session->SessionID) != session.Get()) return false;
        table->Delete(session->SessionID);
    }
    session->Release();
    // The group sessions go with the object when the last call holding it
    // ends, so a call still serving the session keeps them.
    return true;
}

std::string GetLastError(std::string_view SessionID) {
    TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/true);
    if (!session) return {};
    std::string result = std::to_string(session->LastError);
    if (session->LastError == 4) result += ":" + GetLastDBError();
    return result;
}

bool BeginAPITransaction(std::string_view SessionID) {
    TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/false);
    return session && BeginSessionTransaction(*session);
}

bool EndAPITransaction(std::string_view SessionID) {
    TGWSessionRef session = FindGWSession(SessionID, /*AllowMeetingSession=*/false);
    return session && EndSessionTransaction(*session, /*ForceCommit=*/false);
}

} // namespace corvane
