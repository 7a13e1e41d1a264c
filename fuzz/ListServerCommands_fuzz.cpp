// List-server command mail and confirmation files of any bytes. The first
// byte picks the server's options (confirmation mode, password, subject
// commands, quiet flag, owner sender); the input up to its first NUL after
// that is the confirmation file, the rest the message: its first line the
// subject, the others the body's command lines. Replies are taken by the
// delivery handlers and dropped. After each input: every line of the
// member file and of the user's filter.dat is one line (no CR, NUL inside),
// the member line that no command names is still there whole, and no file appeared but those the list server keeps.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "FuzzAccountStore.h"
#include "mail/DeliveryHandlers.h"
#include "mail/ListServer.h"
#include "mail/MailingListThread.h"
#include "mail/SMTPConnection.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

bool Drop(TSMTPConnection&, const TUserSetting&, std::string_view, uint16_t) { return true; }
bool DropList(TSMTPConnection&, std::string_view, std::string_view, bool, bool, bool) { return true; }

const std::string Kept = "keep@x.y;5;f\r\n";

TUserSetting& Server() {
    static TUserSetting server = [] {
        using namespace corvane::fuzzing;
        SMTPConfigFolder();
        InstallFuzzDomains({"a.test"}, {});
        TUserSetting s = ZeroRecord(aaListServer, "lists");
        s.ListServer = 1;
        s.MailingListFile = "lists.txt";
        s.OwnerAddress = "o@a.test";
        s.JoinR = s.LeaveR = s.ListsR = s.WhichR = s.ReviewR = 1;
        s.ModeratedPassword = "pw";
        TUserSetting news = ZeroRecord(aaMailingList, "news");
        news.MailingListFile = "news.txt";
        news.MaxMembers = 50;
        TUserSetting club = ZeroRecord(aaMailingList, "club");
        club.MailingListFile = "club.txt;[news@a.test]";
        TUserSetting u = ZeroRecord(aaUser, "u");
        u.MailBoxPath = "a.test\\u\\";
        PutRecords("a.test", {s, news, club, u});
        PutFile("lists.txt", "news@a.test\r\nclub@a.test\r\n");
        static TDeliveryHandlers h = DefaultDeliveryHandlers();
        h.DeliverToUser = Drop;
        h.HandleForwards = DropList;
        SetDeliveryHandlersForTesting(&h);
        return s;
    }();
    return server;
}

void Fail(const char* What) {
    (void)What;
    std::abort();
}

// Each line (LF-separated, a CR before the LF allowed) holds no CR or NUL.
void CheckLines(const std::string& Text) {
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find('\n', start);
        if (end == std::string::npos) end = Text.size();
        std::string line = Text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) Fail("line break");
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace corvane::fuzzing;
    TUserSetting& server = Server();
    if (Size == 0) return 0;
    const uint8_t options = Data[0];
    const std::string input(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    const size_t nul = std::min(input.find('\0'), input.size());
    const std::string confirm = input.substr(0, nul);
    const std::string message = nul < input.size() ? input.substr(nul + 1) : std::string();

    server.DigestConfirmed = options & 3;
    server.Moderated = (options >> 2) & 1;
    server.ListSubject = (options >> 3) & 1;
    server.MaxList = (options >> 4) & 1;
    const std::string from = (options & 32) ? "o@a.test" : "Someone <u@a.test>";

    const std::string root = ConfigFolder();
    fs::remove_all(root + "/mail");
    fs::remove_all(root + "/temp");
    fs::remove(root + "/club.txt");
    PutFile("news.txt", Kept + "u@a.test\r\n");
    PutFile("lists.txt.confirm.dat", confirm);
    PutFile("mail/a.test/u/filter.dat", "0:x@y.z\r\n");
    const size_t eol = std::min(message.find('\n'), message.size());
    PutFile("msg.tmp", "From: " + from + "\r\nSubject: " + message.substr(0, eol) + "\r\n\r\n" +
                           (eol < message.size() ? message.substr(eol + 1) : std::string()));

    TSMTPConnection conn;
    conn.FileName = InsidePath(root + "/msg.tmp");
    conn.Public.From = "<u@a.test>";
    ProcessListServerMessage(conn, server, "<lists@a.test>");
    // A reply to a list starts its distribution; it must end before the
    // next input clears the folders it writes in.
    WaitForListThreads();

    const std::string members = ReadAll(root + "/news.txt");
    CheckLines(members);
    // Only a command naming "keep" (in any letter case or encoding) may
    // change or take away that member's line.
    std::string lower = input;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (members.find(Kept) == std::string::npos && lower.find("keep") == std::string::npos &&
        lower.find("=?") == std::string::npos && lower.find('%') == std::string::npos)
        Fail("member lost");
    if (fs::exists(root + "/club.txt")) CheckLines(ReadAll(root + "/club.txt"));
    CheckLines(ReadAll(root + "/mail/a.test/u/filter.dat"));
    static const std::set<std::string> known = {"news.txt",  "club.txt", "lists.txt", "lists.txt.confirm.dat",
                                                "msg.tmp",   "mail",     "temp",      "a.test", "logs"};
    for (const auto& e : fs::directory_iterator(root))
        if (!known.count(e.path().filename().string())) Fail("unexpected file");
    return 0;
}
