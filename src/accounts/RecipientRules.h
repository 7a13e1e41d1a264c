#pragma once
// Recipient rules: what mail processing asks of a recipient that only the
// account and domain records answer: whether an address can receive mail
// once its forwards are followed, whether challenge-response applies to it,
// under which account address its challenge data is kept, and the rename of
// a user in the challenge data (through the database plug-in).
//
// The anti-spam settings read here are not part of the settings record;
// they live in the shared settings block (runtime/SharedSettings.h), which
// SetRecipientRuleSettings writes and GetRecipientRuleSettings reads as one
// copy under a lock. No other state; any thread. Nothing raises: exceptions are
// swallowed and read as the results stated below.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

class THashObjectCollection;

struct TRecipientRuleSettings {
    uint8_t AntiSpamMode = 0;  // only whether it is 0 matters here
    bool CRNoUnknownRecipients = false;  // challenge-response off for recipients without an account
    bool CRNoNonUserAccounts = false;  // off for every account that is not a user
    std::string CRAlwaysOnMembers;  // ";"-list, groups allowed: challenge-response always on
    bool AntiSpamEnabled = false;  // the server-wide anti-spam switch
    std::string AntiSpamConnection;  // connection string of the anti-spam database
};

void SetRecipientRuleSettings(const TRecipientRuleSettings& Settings);
TRecipientRuleSettings GetRecipientRuleSettings();
// The anti-spam switch of GetRecipientRuleSettings alone, without copying
// the lists beside it.
bool GetRecipientRuleAntiSpamEnabled();

// Whether mail to Address can be received. A non-local domain can; remote
// addresses and forwards are followed, each forward text at most once per
// check (Visited, case-insensitive; one is made when none is passed), so
// forwards that lead back answer false instead of looping.
bool CanAddressReceive(std::string_view Address, THashObjectCollection* Visited = nullptr);
// Whether challenge-response applies to Recipient. Setting, when given, is
// its account; else the account is looked up when DoLookup is set.
bool IsRecipientCRActive(std::string_view Recipient, const TUserSetting* Setting, bool DoLookup);
// The address whose challenge-response data serves Recipient, or empty.
std::string GetEffectiveRecipientAddress(std::string_view Recipient, const TUserSetting* Setting, bool DoLookup);
// Passes a user's rename to the plug-in's challenge data; its answer, false
// when anti-spam is off, the plug-in is not ready or the call fails.
bool UpdateChallengeUser(std::string_view OldAddress, std::string_view NewAddress, bool Flag);

// Recognises a source-routed address ("@a,@b:mailbox", optionally in angle
// brackets; its first "@" is its first character, or its second after a
// "<", and it holds a ":"). Only then is it true, Host the first host
// (trimmed, "#" read as ":" so it can carry a port, an address literal
// without its square brackets) and Address the rest of the route after the
// first host's separator, in angle brackets, cut to 255 characters. The
// separator is ",", or ":" when there is no "," or a blank comes before it.
// A route of hosts only leaves "<>".
bool ParseSourceRoute(std::string& Address, std::string& Host);

} // namespace corvane
