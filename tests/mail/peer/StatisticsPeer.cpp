// The second process of the statistics tests: adds one received message of
// 10 bytes to the statistics of the user whose mailbox folder is given,
// Count times, then says "done". With "batch", each time is a batch of its
// own holding two such updates (so twice the counts, in Count writes).
//   statistics_peer <mailbox folder> <count> [batch]
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "accounts/AccountRecord.h"
#include "mail/MailUnits.h"
#include "mail/UserStatistics.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const bool batched = argc == 4 && std::string_view(argv[3]) == "batch";
    InitMailUnits();
    TUserSetting account{};
    account.Attribute = aaUser;
    account.MailBoxPath = argv[1];
    TUserStatisticsDelta delta;
    delta.Counters[0] = 1;
    delta.Counters[3] = 10;
    for (int n = std::atoi(argv[2]); n > 0; --n) {
        if (!batched) {
            AddUserStatistics({}, account, delta);
            continue;
        }
        TUserStatisticsBatch batch;
        AddUserStatistics({}, account, delta);
        AddUserStatistics({}, account, delta);
    }
    std::cout << "done" << std::endl;
    FiniMailUnits();
    return 0;
}
