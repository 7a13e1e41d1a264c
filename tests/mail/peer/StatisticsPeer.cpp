// The second process of the statistics tests: adds one received message of
// 10 bytes to the statistics of the user whose mailbox folder is given,
// Count times, then says "done".
//   statistics_peer <mailbox folder> <count>
#include <cstdlib>
#include <iostream>

#include "accounts/AccountRecord.h"
#include "mail/MailUnits.h"
#include "mail/UserStatistics.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    InitMailUnits();
    TUserSetting account{};
    account.Attribute = aaUser;
    account.MailBoxPath = argv[1];
    TUserStatisticsDelta delta;
    delta.Counters[0] = 1;
    delta.Counters[3] = 10;
    for (int n = std::atoi(argv[2]); n > 0; --n) AddUserStatistics({}, account, delta);
    std::cout << "done" << std::endl;
    FiniMailUnits();
    return 0;
}
