#include "mail/SystemVariables.h"

namespace corvane {

void ExpandSystemVariables(TSMTPConnection& /*Conn*/, std::string_view Text, std::string& Result) {
    Result.assign(Text);
}

void ExpandMailboxVariables(TSMTPConnection& /*Conn*/, const TUserSetting& /*Account*/, std::string_view Text,
                            std::string& Result) {
    Result.assign(Text);
}

} // namespace corvane
