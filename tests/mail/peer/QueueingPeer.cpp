// The second process of the queueing tests: queues messages for two remote
// recipients one after another, as the delivery run does (the message is
// deleted once HandleForwards answers true), saying "done <n>" after each.
//   queueing_peer <outgoing folder> <source folder> <first> <count> [stall]
// Messages are <source folder>\m<n>.eml. The test kills it at any moment;
// with stall, the peer stops inside its stall-th flush of a file (the
// queue file is written but not yet on the disk), says "stalled" and
// waits to be killed.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "mail/MailUnits.h"
#include "mail/RemoteForwarding.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "runtime/SharedSettings.h"

using namespace corvane;

namespace {
int StallAt = 0, FileFlushes = 0;
int StallInFlush(const char*, bool Folder) {
    if (!Folder && ++FileFlushes == StallAt) {
        std::cout << "stalled" << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    if (argc == 6) {
        StallAt = std::atoi(argv[5]);
        SetFlushHookForTesting(StallInFlush);
    }
    InitMailUnits();
    SetOutgoingQueuePath(argv[1]);
    const std::string source = argv[2];
    const int first = std::atoi(argv[3]), count = std::atoi(argv[4]);
    std::cout << "ready" << std::endl;
    for (int n = first; n < first + count; ++n) {
        TSMTPConnection conn;
        conn.FileName = source + "m" + std::to_string(n) + ".eml";
        conn.State = stDataDone;
        conn.Public.From = "<s@far.net>";
        if (HandleForwards(conn, "<a@one.net>;<b@two.net>;", {}, false, false, false))
            DeleteFile(conn.FileName.View(), false);
        std::cout << "done " << n << std::endl;
    }
    FiniMailUnits();
    return 0;
}
