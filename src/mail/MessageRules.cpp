#include "mail/MessageRules.h"

namespace corvane {

int32_t ProcessRecipientRuleFile(TSMTPConnection& /*Conn*/, const TUserSetting& /*Account*/,
                                 std::string_view /*Domain*/, std::string_view /*BypassName*/,
                                 bool /*DataAvailable*/, int32_t /*RecipientIndex*/, bool /*Flag*/,
                                 std::string_view /*BypassFile*/) {
    return 0;
}

} // namespace corvane
