#pragma once
// The session operations of the groupware API: log-in (the groupware super
// user, an account, or the anonymous "anyone"), acting for another user,
// making a user's owner row, the last-error text, log-out, and the session
// transaction brackets for API callers (GWTransactions.h).
//
// Operations never raise; they report failure by an empty or false result
// and, once the session is known, by its LastError. Any thread may call
// them; each works on the session it finds (see GWHelperUnit.h).
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The authentication method of a method name (ASCII case ignored): PLAIN 0,
// MD5 1, DIGEST-MD5 2, CRAM-MD5 4, SHA1 5, SYNCML-MD5 7; an empty name is
// 0; any other name -1.
int32_t GroupwareAuthMethod(std::string_view Name);

// A new session for User, or empty. AuthText is the method name, "|" and
// the challenge. An empty User or "anyone" gives an anonymous session. The
// super-user name logs in with the configured super-user password: PLAIN,
// the password itself; MD5, the MD5 hex of challenge and password; DIGEST-
// MD5, the HMAC-MD5 hex of the challenge under the password; SHA1, the SHA-1
// hex of challenge and password (hex lower-case; other methods fail). A
// super-user name whose password does not match is tried as an account,
// and never becomes the super user. Accounts log in through the account
// gate (GWHelperUnit.h); without one they are refused. An account without
// an owner row gets one. Groupware mode 1 refuses every log-in; a mode other
// than 0 gives no session Sharing. NotRead is kept for the callers' form.
std::string LoginUser(std::string_view User, std::string_view Password, std::string_view IP, std::string& SessionID,
                      bool NotRead, std::string_view AuthText);
// Makes the super user's session act for Email; LastError 2 for a session
// that is not the super user's, 5 when Email has neither account nor owner
// row, 4 when the owner row could not be made.
bool SubstituteUser(std::string_view SessionID, std::string_view Email);
// The owner id of Email, its owner row made when missing (super user only:
// LastError 2 otherwise; 4 when it could not be made). Also in OwnerID.
std::string CreateUser(std::string_view SessionID, std::string_view Email, int32_t DefaultFolders,
                       std::string& OwnerID);
// Ends the session of a session or group-session id; true when one ended.
// A thread still serving a call for the session keeps its object until the
// call ends.
bool LogoutUser(std::string_view SessionID);
// The decimal LastError; for 4 followed by ":" and the last database error.
// Empty for an unknown session.
std::string GetLastError(std::string_view SessionID);
// Begin/EndSessionTransaction (GWTransactions.h) by session or group-session
// id; false for an unknown session, and when the outermost close failed.
bool BeginAPITransaction(std::string_view SessionID);
bool EndAPITransaction(std::string_view SessionID);

} // namespace corvane
