// The second process of the list resume test: a host with a mail queue.
//   list_host_peer <config folder> <queue folder> <outgoing folder> send|resume [stall]
// It starts the host (which resumes the journals left in the queue), says
// "ready", with "send" distributes <config folder>post.eml to
// list@example.com, waits for every list thread and says "done". The test
// kills it at any moment; with stall it stops inside its stall-th flush of
// a file, says "stalled" and waits to be killed.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "host/HostServer.h"
#include "mail/MailUnits.h"
#include "mail/MailingListThread.h"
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
    const std::string config = argv[1];
    InitMailUnits();
    SetMailQueuePath(argv[2]);
    SetOutgoingQueuePath(argv[3]);
    StartHostServer(config);
    std::cout << "ready" << std::endl;
    if (std::string(argv[4]) == "send") {
        auto list = std::make_unique<TUserSetting>();
        if (!LookupAccount("list@example.com", *list, true, nullptr, false)) return 3;
        TSMTPConnection conn;
        conn.FileName = config + "\\post.eml";
        conn.State = stDataDone;
        conn.Public.From = "<s@far.net>";
        conn.Recipient = "<list@example.com>;";
        conn.Public.Recipients = 1;
        SendToMailingList(conn, *list, "example.com");
    }
    WaitForListThreads();
    std::cout << "done" << std::endl;
    StopHostServer();
    FiniMailUnits();
    return 0;
}
