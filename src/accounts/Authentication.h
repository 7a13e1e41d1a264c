#pragma once
// Authentication of every service's clients: a login name and a password or
// challenge response, checked against the account or accounts the name can
// mean, under each account's AuthMode, the login policy and the binding of
// domains to server addresses.
//
// Candidates come from the account list cache (by the login name, under
// named lock 12), the simple cache, then the record files; a full address is
// looked up directly. Accounts whose password lives outside the record are
// checked by RemoteAuthenticate: the platform's logon check (amNT), the
// directory through its login driver (amAD, amADTemporary), an external
// synchronisation library (amDLL), or a hashed form.
//
// Any thread; a failed interactive call blocks its thread for the failure
// delay (AccountLoginDelay). Nothing raises to the caller: failures are the
// false result, LockedOut, the authentication log and the delay. No
// password, nor a digest of one, reaches a log.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

// Method numbers: what Password carries.
enum TAuthMethod : uint8_t {
    amtPlain = 0,      // the password
    amtMD5 = 1,        // hex MD5 of challenge and password (APOP)
    amtCRAMMD5 = 2,    // hex HMAC-MD5 of the challenge under the password
    amtNTLM = 3,       // an NTLM response to the challenge
    amtDigestMD5 = 4,  // a Digest authorization value
    amtSHA1 = 5,       // hex SHA-1 of challenge and password
    amtOTP = 6,        // a one-time password; the challenge is "seed count"
    amtSyncMLMD5 = 7,  // the SyncML MD5 credential, Base64
    amtLookup = 8,     // nothing: the account is only looked up
};

// 1 "MD5", 5 "SHA1", 2 "CRAM-MD5", 4 "DIGEST-MD5", 7 "SYNCML-MD5" in any
// case; 0 for "PLAIN" and for every other name.
uint8_t GetAuthMethodFromName(std::string_view Name);

// True when User's credentials pass; Setting then holds the account
// (TrueDomainIndex set) and DomainOut its domain; on failure Setting is
// zero-filled. LocalIP: the server address the client reached (may be
// empty). NoDelay: never wait after a failure. ExactAddress: User is a full
// address. Interactive: a client login (logged, alias-domain retries, the
// failure delay). LockedOut, when given, is set when the login policy
// blocked the account. Service: a TServiceType, -1 for the running service.
// LogSource: the source of log lines, "SYSTEM" when empty.
bool AuthenticateUser(uint8_t Method, std::string_view User, std::string_view Password, std::string_view Challenge,
                      TUserSetting& Setting, std::string& DomainOut, std::string_view LocalIP, bool NoDelay,
                      bool ExactAddress, bool Interactive, bool* LockedOut, int32_t Service,
                      std::string_view LogSource);

// The password check of an account whose password lives outside the record,
// against each "|"-separated target of AuthModeValue (or of the file it
// names) until one passes. An empty password never passes: directories take
// an empty simple bind as an anonymous one.
bool RemoteAuthenticate(const TUserSetting& Setting, std::string_view Password, std::string_view Domain);

} // namespace corvane
