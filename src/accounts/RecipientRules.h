#pragma once
// Recipient rules: what mail processing asks of a recipient that only the
// account and domain records answer: whether an address can receive mail
// once its forwards are followed, whether challenge-response applies to it,
// under which account address its challenge data is kept, and the rename of
// a user in the challenge data (through the database plug-in).
//
// The anti-spam settings read here are not part of the settings record; the
// host sets them with SetRecipientRuleSettings (copied under a lock, read
// as a copy). No other state; any thread. Nothing raises: exceptions are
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

// Removes a leading source route ("@a,@b:" before the mailbox) from Address
// in place; the route's first host, empty without a route.
std::string ParseSourceRoute(std::string& Address);

} // namespace corvane
