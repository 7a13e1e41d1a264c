#pragma once
// Rules files of accounts and domains run for one recipient.
//
// A stand-in: until it is built no rules file is found and the result is 0
// (no verdict).
#include <cstdint>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Runs the recipient's rules file; 2 means reject.
int32_t ProcessRecipientRuleFile(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Domain,
                                 std::string_view BypassName, bool DataAvailable, int32_t RecipientIndex, bool Flag,
                                 std::string_view BypassFile);

} // namespace corvane
