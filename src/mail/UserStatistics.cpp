#include "mail/UserStatistics.h"

namespace corvane {

void AddUserStatistics(std::string_view /*Address*/, const TUserSetting& /*Account*/, const TUserStatisticsDelta& /*Delta*/) {
}

} // namespace corvane
