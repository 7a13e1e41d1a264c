#include "mail/AccountForward.h"

namespace corvane {

bool AccountForward(TSMTPConnection& /*Conn*/, std::string_view /*Targets*/, std::string_view /*Sender*/,
                    bool /*SkipDeliveryAgent*/, bool /*AgentFlag*/, bool /*ExpandGroups*/,
                    const TUserSetting* /*Account*/, bool /*LogLine*/) {
    return true;
}

} // namespace corvane
