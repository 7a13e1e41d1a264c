#include "mail/AccountForward.h"

namespace corvane {

void AccountForward(TSMTPConnection& /*Conn*/, std::string_view /*Targets*/, std::string_view /*Sender*/,
                    bool /*SkipDeliveryAgent*/, bool /*AgentFlag*/, bool /*ExpandGroups*/,
                    const TUserSetting* /*Account*/, bool /*LogLine*/) {}

} // namespace corvane
