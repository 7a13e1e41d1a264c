// Delivery of 10 KB and 1 MB messages into an IMAP inbox, each stored file
// flushed with its folder, beside the floor of the same work done by hand:
// the same bytes written to a new file in the same folder, flushed, renamed
// to their name and the folder flushed. A second delivery case stores the
// account as the last of 1 or 1,000 records of users.cfg, as a server
// holds it, since a delivery looks its stored record up.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "AccountsBench.h"
#include "accounts/AccountRecord.h"
#include "accounts/AccountUnit.h"
#include "mail/MailUnits.h"
#include "mail/MailboxDelivery.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

struct TBenchBox {
    std::string Folder;  // OS path of the configuration folder
    std::string Inside;
    std::string Inbox;  // OS path of the user's inbox
    corvane::TUserSetting Account{};
};

const TBenchBox& Box() {
    static const TBenchBox box = [] {
        TBenchBox b;
        corvane::InitMailUnits();
        b.Folder = corvane::bench::MakeBenchConfigFolder();
        b.Inside = corvane::bench::InsidePath(b.Folder);
        corvane::MailSettings().AccountStorageMode = 0;
        corvane::MailSettings().TempPath = b.Inside + "\\temp\\";
        corvane::MailSettings().LogPath = b.Inside + "\\logs\\";
        corvane::bench::UseBenchMailRoot(b.Folder);
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::bench::InstallBenchDomain("bench.example");
        corvane::bench::MakeBenchDomainFolder(b.Folder, "bench.example");
        std::memset(&b.Account, 0, sizeof b.Account);
        b.Account.Attribute = corvane::aaUser;
        b.Account.AccountType = corvane::atIMAP;
        b.Account.Alias = "ivy";
        b.Account.MailBoxPath = "bench.example\\ivy\\";
        b.Inbox = b.Folder + "/mail/bench.example/ivy/inbox";
        std::filesystem::create_directories(b.Inbox);
        return b;
    }();
    return box;
}

// A message of Size bytes in the configuration folder; its inside name.
std::string MessageFile(size_t Size) {
    const TBenchBox& b = Box();
    std::string message = "From: <sender@far.example>\r\nTo: <ivy@bench.example>\r\nSubject: bench\r\n\r\n";
    while (message.size() < Size) message += std::string(76, 'x') + "\r\n";
    message.resize(Size);
    const std::string name = "message" + std::to_string(Size) + ".tmp";
    std::ofstream(b.Folder + "/" + name, std::ios::binary) << message;
    return b.Inside + "\\" + name;
}

void ClearInbox() {
    for (const auto& f : std::filesystem::directory_iterator(Box().Inbox)) std::filesystem::remove_all(f.path());
}

void BM_DeliverToIMAPInbox(benchmark::State& state) {
    const TBenchBox& b = Box();
    const std::string file = MessageFile(size_t(state.range(0)));
    auto conn = std::make_unique<corvane::TSMTPConnection>();
    conn->FileName = file;
    conn->Public.From = "<sender@far.example>";
    corvane::SetConnectionRecipients(*conn, "<ivy@bench.example>", false, {}, false);
    for (auto _ : state) {
        if (!corvane::DeliverToMailbox(*conn, "ivy@bench.example", b.Account, false, {}, 0, false, false))
            state.SkipWithError("the delivery failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ClearInbox();
}
BENCHMARK(BM_DeliverToIMAPInbox)->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

// The account stored as the last of Records records of users.cfg (the others
// differ in their aliases alone).
void StoreAccountLast(int Records) {
    const TBenchBox& b = Box();
    std::ofstream out(b.Folder + "/bench.example/users.cfg", std::ios::binary | std::ios::trunc);
    for (int i = 0; i < Records; ++i) {
        corvane::TUserSetting r = b.Account;
        if (i + 1 < Records) {
            r.Alias = "user" + std::to_string(i) + ";u" + std::to_string(i) + ".alias";
            r.MailBoxPath = "bench.example\\user" + std::to_string(i) + "\\";
        }
        corvane::ScrambleConfigRecord(&r, sizeof r, 0);
        out.write(reinterpret_cast<const char*>(&r), sizeof r);
    }
    out.close();
    // Written a minute ago, as a server's file between account changes.
    corvane::SetFileLastWriteTime(b.Inside + "\\bench.example\\users.cfg", false,
                                  corvane::GetSystemTimeAsFileTime() - 60 * 10000000ULL);
}

void BM_DeliverToStoredIMAPInbox(benchmark::State& state) {
    const TBenchBox& b = Box();
    StoreAccountLast(int(state.range(0)));
    const std::string file = MessageFile(10 * 1024);
    auto conn = std::make_unique<corvane::TSMTPConnection>();
    conn->FileName = file;
    conn->Public.From = "<sender@far.example>";
    corvane::SetConnectionRecipients(*conn, "<ivy@bench.example>", false, {}, false);
    corvane::TUserSetting account = b.Account;
    account.TrueDomainIndex = 1;
    for (auto _ : state) {
        if (!corvane::DeliverToMailbox(*conn, "ivy@bench.example", account, false, {}, 0, false, false))
            state.SkipWithError("the delivery failed");
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove(b.Folder + "/bench.example/users.cfg");
    ClearInbox();
}
BENCHMARK(BM_DeliverToStoredIMAPInbox)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The floor: write, flush, rename, flush the folder.
void BM_WriteFsyncRename(benchmark::State& state) {
    const TBenchBox& b = Box();
    std::string message(size_t(state.range(0)), 'x');
    const int folder = ::open(b.Inbox.c_str(), O_RDONLY | O_DIRECTORY);
    long n = 0;
    for (auto _ : state) {
        const std::string name = b.Inbox + "/" + std::to_string(n++);
        const int fd = ::open((name + ".cpy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, message.data(), message.size()) != ssize_t(message.size()) || ::fsync(fd) != 0 ||
            ::close(fd) != 0 || ::rename((name + ".cpy").c_str(), (name + ".imap").c_str()) != 0 ||
            ::fsync(folder) != 0)
            state.SkipWithError("the plain write failed");
    }
    ::close(folder);
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ClearInbox();
}
BENCHMARK(BM_WriteFsyncRename)->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
