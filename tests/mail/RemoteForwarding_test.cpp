// Remote recipients into outgoing queue files: grouping by domain and by
// host with smtplimitsexceptions.dat, source routes, deferred delivery,
// the SRS decision, dropped spam, refused recipient texts, the flushed and
// checked rename, the sent-mail count, the wake-ups, archive copies and the
// removal of unfinished files. Every queue file is read back by Python.
#include "mail/RemoteForwarding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QueueFilesSupport.h"
#include "accounts/AccountLimits.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DeliveryPipeline.h"
#include "mail/MailQueueUnit.h"
#include "mail/SMTPConnection.h"
#include "mail/SRSAddresses.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/ProcessIds.h"
#include "platform/Ticks.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"
#include "support/RecordingService.h"
#include "support/TestZone.h"
#include "support/Waiting.h"

namespace corvane {
namespace {

using testing::RunQueuePeer;

const std::string Body = "Subject: hello\r\nMessage-Id: <q1@example.com>\r\n\r\nthe body\r\n";

class RemoteForwardingTest : public testing::QueueFilesTest {
protected:
    TSMTPConnection Message(const std::string& Text = Body) {
        Put("m.eml", Text);
        TSMTPConnection c;
        c.FileName = I("m.eml");
        c.State = stDataDone;
        c.Public.From = "<sender@far.net>";
        c.Public.Size = static_cast<int32_t>(Text.size());
        c.RemoteAddress = "192.0.2.7";
        return c;
    }
    // The finished queue files of Folder, each as the Python peer parsed it.
    std::vector<std::map<std::string, std::string>> Parsed(const std::string& Folder) {
        std::vector<std::map<std::string, std::string>> files;
        for (const std::string& f : Files(Folder)) {
            EXPECT_EQ(f.substr(f.size() - 4), ".tmp") << "an unfinished or foreign file: " << f;
            auto p = RunQueuePeer({"queue", P(Folder + "/" + f)});
            EXPECT_EQ(p.count("ERROR"), 0u) << p["ERROR"];
            EXPECT_EQ(p["SUBJECT"], "hello") << f;
            EXPECT_EQ(p["BODY"], "the body\r\n") << f;
            p["NAME"] = f;
            files.push_back(std::move(p));
        }
        return files;
    }
    // The delivery lines of a parsed file, in order.
    static std::vector<std::string> Lines(const std::map<std::string, std::string>& File) {
        std::vector<std::string> lines;
        for (int i = 0; i < std::stoi(File.at("LINE_COUNT")); ++i) lines.push_back(File.at("L" + std::to_string(i)));
        return lines;
    }
    static std::vector<std::string> ToLines(const std::map<std::string, std::string>& File) {
        std::vector<std::string> to;
        for (const std::string& l : Lines(File))
            if (l.rfind("To: ", 0) == 0) to.push_back(l.substr(4));
        return to;
    }
    // The "To: " sets of every file, sorted.
    std::vector<std::vector<std::string>> Groups(const std::string& Folder) {
        std::vector<std::vector<std::string>> groups;
        for (const auto& f : Parsed(Folder)) groups.push_back(ToLines(f));
        std::sort(groups.begin(), groups.end());
        return groups;
    }
    std::vector<std::string> Settled(testing::TRecordingService& Service) {
        const auto markers = [&] {
            const auto m = Service.Messages();
            return std::count(m.begin(), m.end(), "4242 0 0");
        };
        const auto before = markers();
        PostServiceMessage(stSMTP, 4242, 0, 0);
        testing::WaitUntil([&] { return markers() == before + 1; });
        auto m = Service.Messages();
        m.erase(std::remove(m.begin(), m.end(), "4242 0 0"), m.end());
        return m;
    }
};

using TGroups = std::vector<std::vector<std::string>>;

TEST_F(RemoteForwardingTest, RecipientsShareFilesByDomainOrHostUpToTheirLimit) {
    Put("smtplimitsexceptions.dat", "far.net:2\r\n  big.org : 0\r\nsmall.org:1\r\nfar.net:9\r\n");
    struct {
        const char* Name;
        bool ByDomain;
        int32_t Max;
        bool ForwardToHost;
        const char* Recipients;
        TGroups Expected;
    } cases[] = {
        {"three at a domain limited to two", true, 10, false, "<a@far.net>;<b@far.net>;<c@far.net>;",
         {{"<a@far.net>", "<b@far.net>"}, {"<c@far.net>"}}},
        {"a limit of 0 keeps the default", true, 3, false, "<a@big.org>;<b@big.org>;<c@big.org>;<d@big.org>;",
         {{"<a@big.org>", "<b@big.org>", "<c@big.org>"}, {"<d@big.org>"}}},
        {"domains apart; letter case and NOTIFY kept", true, 10, false,
         "<a@far.net>;<x@OTHER.net> NOTIFY=SUCCESS;<b@far.net>;<y@other.net>;<z@far.net.evil>;",
         {{"<a@far.net>", "<b@far.net>"}, {"<x@OTHER.net> NOTIFY=SUCCESS", "<y@other.net>"}, {"<z@far.net.evil>"}}},
        {"by host: domains share a file up to the limit", false, 3, false,
         "<a@one.net>;<b@two.net>;<c@three.net>;<d@four.net>;",
         {{"<a@one.net>", "<b@two.net>", "<c@three.net>"}, {"<d@four.net>"}}},
        {"by host, the first recipient's limit", false, 10, false, "<a@small.org>;<b@one.net>;<c@two.net>;",
         {{"<a@small.org>"}, {"<b@one.net>", "<c@two.net>"}}},
        {"a forwarding host groups everything", true, 10, true, "<a@one.net>;<b@two.net>;",
         {{"<a@one.net>", "<b@two.net>"}}},
        {"empty items are skipped", true, 10, false, ";;<a@one.net>;;", {{"<a@one.net>"}}},
    };
    for (const auto& k : cases) {
        std::filesystem::remove_all(P("out"));
        SharedSettings().GroupRecipientsByDomain = k.ByDomain;
        SharedSettings().MaxRecipientsPerMessage = k.Max;
        TSMTPConnection c = Message();
        c.Public.ForwardToHost = k.ForwardToHost;
        c.DynamicHost = k.ForwardToHost ? "smart.relay.net" : "";
        EXPECT_TRUE(HandleForwards(c, k.Recipients, {}, false, false, false)) << k.Name;
        EXPECT_EQ(Groups("out"), k.Expected) << k.Name;
        if (k.ForwardToHost) {
            for (const auto& f : Parsed("out")) EXPECT_EQ(f.at("L0"), "Host: smart.relay.net") << k.Name;
        }
    }
    SharedSettings().MaxRecipientsPerMessage = 3;
    EXPECT_EQ(RecipientsPerMessage("far.net"), 2) << "the first line decides";
    EXPECT_EQ(RecipientsPerMessage("FAR.NET"), 3) << "exact comparison";
}

TEST_F(RemoteForwardingTest, HeaderLinesComeInTheirOrderWhenSet) {
    TSMTPConnection c = Message();
    TSMTPPublicBlock& p = c.Public;
    p.IsRemoveList = 1;
    p.RemoveAddressFile = "lists\\news";
    c.ENVID = "env-1";
    c.RET = "HDRS";
    p.MsgID = "m-1";
    p.OriginalMsgID = "o-1";
    p.Flags = 12;
    p.IsLocalUser = 1;
    p.LocalUserEmail = "ann@example.com";
    p.SenderMailbox = "<box@example.com>";
    p.SenderMailboxForwardTo = "<fw@example.com>";
    p.ForwardToHost = 1;
    c.DynamicHost = "relay.far.net";
    p.Forwarded = 1;  // no statistics for a forward
    ASSERT_TRUE(HandleForwards(c, "<a@far.net>", {}, false, false, false));
    const auto files = Parsed("out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Lines(files[0]),
              (std::vector<std::string>{"ListFile: lists\\news", "EnvID: env-1", "Ret: HDRS", "MsgID: m-1",
                                        "OrigMsgID: o-1", "Host: relay.far.net", "Flags: 12",
                                        "LocalSender: ann@example.com", "SenderMailbox: <box@example.com>",
                                        "SenderMailboxForwardTo: <fw@example.com>", "From: <sender@far.net>",
                                        "To: <a@far.net>"}));
}

TEST_F(RemoteForwardingTest, SourceRoutesGoToTheirFirstHostAndListedHostsAreNotCounted) {
    SetSourceRouteHosts("gw.local.net;other.host");
    MailSettings().ApplyDomainLimits = 1;
    SharedSettings().MaxRecipientsPerMessage = 10;
    TSMTPConnection c = Message();
    c.Public.IsLocalUser = 1;
    c.Public.LocalUserEmail = "ann@example.com";
    c.Public.LocalUser = testing::MakeUser("ann");
    c.Public.LocalUser.TrueDomainIndex = 1;
    c.Public.LocalUser.MBLimit = 100;
    ASSERT_TRUE(HandleForwards(c, "<@gw.local.net#2525,@hop.net:u@far.net>;<@[10.0.0.1]:v@far.net>;<w@far.net>;", {},
                               false, false, false));
    const auto files = Parsed("out");
    ASSERT_EQ(files.size(), 3u);
    std::map<std::string, std::vector<std::string>> byHost;
    for (const auto& f : files) {
        std::string host;
        for (const std::string& l : Lines(f))
            if (l.rfind("Host: ", 0) == 0) host = l.substr(6);
        const bool routed = f.at("NAME").rfind("ip_given_", 0) == 0;
        EXPECT_EQ(routed, !host.empty()) << f.at("NAME");
        byHost[host] = ToLines(f);
    }
    EXPECT_EQ(byHost["gw.local.net:2525"], std::vector<std::string>{"<@hop.net:u@far.net>"});
    EXPECT_EQ(byHost["10.0.0.1"], std::vector<std::string>{"<v@far.net>"});
    EXPECT_EQ(byHost[""], std::vector<std::string>{"<w@far.net>"});
    // Two of the three count as sent mail.
    const TSendLimitsRecord limits = ReadSendLimits(I("mail\\example.com\\limits.dat"));
    EXPECT_EQ(limits.Messages, 2u);
}

TEST_F(RemoteForwardingTest, DeferredDeliveryPutsTheFileIntoTheScheduleOfItsUTCMinute) {
    const testing::TTestZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    SharedSettings().DeferredDeliveryHeader = 1;
    TSMTPConnection c = Message("Deferred-Delivery: Tue, 5 Aug 31 00:30:00 +0200\r\n" + Body);
    ASSERT_TRUE(HandleForwards(c, "<a@far.net>;", {}, false, false, false));
    EXPECT_TRUE(Files("out").empty());
    const TDateTime due = EncodeDate(2031, 8, 5) + EncodeTime(0, 30, 0, 0);
    const std::string folder = "sched/2031-08-04_22-30";
    const std::vector<std::string> names = Files(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("-" + std::to_string(DateTimeToFileDate(due)) + "_1.tmp"), std::string::npos) << names[0];
    EXPECT_EQ(Groups(folder), (TGroups{{"<a@far.net>"}}));

    // Dates without a file date are due now: the file waits in this minute's folder.
    for (const char* date : {"1 Jan 1900 10:00:00", "31 Dec 9999 23:59:59"}) {
        std::filesystem::remove_all(P("sched"));
        TSMTPConnection d = Message("Deferred-Delivery: " + std::string(date) + "\r\n" + Body);
        const TDateTime before = Now();
        ASSERT_TRUE(HandleForwards(d, "<a@far.net>;", {}, false, false, false)) << date;
        std::set<std::string> slots;
        for (TDateTime t = before; t <= Now() + 1.0 / 1440; t += 1.0 / 1440) {
            std::string slot;
            GetRetryFolder(true, t, slot);
            slots.insert(slot.substr(0, slot.size() - 1));
        }
        size_t found = 0;
        for (const std::string& s : slots) found += Files("sched/" + s).size();
        EXPECT_EQ(found, 1u) << date;
    }
}

// What the SRS decision asked of srsbypass.dat.
std::vector<std::string>* BypassCalls = nullptr;
bool BypassAnswer = true;

TEST_F(RemoteForwardingTest, SRSAsksTheBypassListOnlyWhenItMayRewrite) {
    std::vector<std::string> calls;
    BypassCalls = &calls;
    TDeliveryHandlers handlers = DefaultDeliveryHandlers();
    handlers.CheckListFile = [](TSMTPConnection&, std::string_view list, std::string_view, std::string_view) {
        BypassCalls->push_back(std::string(list));
        return BypassAnswer;
    };
    SetDeliveryHandlersForTesting(&handlers);
    struct {
        const char* Name;
        bool Enabled;
        bool NoSRS;
        bool Listed;
        size_t Asked;
    } cases[] = {
        {"SRS off", false, false, false, 0},
        {"no-SRS flag", true, true, false, 0},
        {"listed in srsbypass.dat", true, false, true, 1},
        {"may rewrite", true, false, false, 1},
    };
    for (const auto& k : cases) {
        calls.clear();
        std::filesystem::remove_all(P("out"));
        SharedSettings().SRSEnabled = k.Enabled;
        BypassAnswer = !k.Listed;
        TSMTPConnection c = Message();
        c.Public.SenderMailbox = "<box@far.net>";
        ASSERT_TRUE(HandleForwards(c, "<a@one.net>;<b@two.net>;", {}, false, false, k.NoSRS)) << k.Name;
        ASSERT_EQ(calls.size(), k.Asked) << k.Name << ": asked once per message";
        if (k.Asked) {
            EXPECT_EQ(calls[0], I("srsbypass.dat")) << k.Name;
        }
        // Kept senders stay as they were (the rewritten form is the SRS
        // unit's own).
        if (!k.Enabled || k.NoSRS || k.Listed)
            for (const auto& f : Parsed("out")) {
                const auto lines = Lines(f);
                EXPECT_NE(std::find(lines.begin(), lines.end(), "From: <sender@far.net>"), lines.end()) << k.Name;
                EXPECT_NE(std::find(lines.begin(), lines.end(), "SenderMailbox: <box@far.net>"), lines.end())
                    << k.Name;
            }
    }
    BypassCalls = nullptr;
}

TEST_F(RemoteForwardingTest, SpamIsDroppedWhenOutgoingSpamIsToBeDropped) {
    SharedSettings().OutgoingSpamMode = 2;
    TSMTPConnection c = Message();
    SetMessageSpam(c, 0, 0);
    EXPECT_TRUE(HandleForwards(c, "<a@far.net>;", {}, false, false, false));
    EXPECT_TRUE(Files("out").empty());
    SharedSettings().OutgoingSpamMode = 1;
    EXPECT_TRUE(HandleForwards(c, "<a@far.net>;", {}, false, false, false));
    EXPECT_EQ(Files("out").size(), 1u);
}

TEST_F(RemoteForwardingTest, RecipientTextsWithLineBreaksAreNeverWritten) {
    SharedSettings().GroupRecipientsByDomain = 1;
    SharedSettings().MaxRecipientsPerMessage = 10;
    TSMTPConnection c = Message();
    const char list[] = "<a@far.net>;<b@far.net>\r\nHost: evil.net;<c@far.net\n>;<d@far.net>\0x;";
    ASSERT_TRUE(HandleForwards(c, std::string_view(list, sizeof list - 1), {}, false, false, false));
    const auto files = Parsed("out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Lines(files[0]), (std::vector<std::string>{"From: <sender@far.net>", "To: <a@far.net>"}));
    // A sender value with a line break loses it instead of adding a line.
    std::filesystem::remove_all(P("out"));
    TSMTPConnection d = Message();
    d.Public.SenderMailboxForwardTo = "<x@y.z>\r\nHost: evil.net";
    ASSERT_TRUE(HandleForwards(d, "<a@far.net>;", {}, false, false, false));
    const auto more = Parsed("out");
    ASSERT_EQ(more.size(), 1u);
    for (const std::string& l : Lines(more[0])) EXPECT_NE(l.rfind("Host: ", 0), 0u) << l;
}

// Fails the flushes of queue files (file or folder, as chosen).
bool FailFolderFlush = false;
int FailQueueFlush(const char* OsPath, bool Folder) {
    const std::string path(OsPath);
    const bool queue = path.find("/out") != std::string::npos;
    return queue && Folder == FailFolderFlush ? EIO : 0;
}

// A queue folder read once per file, not once per step (name, write,
// rename): each further file of a call costs one scan of it, and one of the
// folder of the missing smtplimitsexceptions.dat.
TEST_F(RemoteForwardingTest, EachQueueFileReadsTheQueueFolderOnce) {
    for (int i = 0; i < 20; ++i) Put("out/old" + std::to_string(i) + ".tmp", "x");
    const auto scans = [&](const char* Recipients) {
        TSMTPConnection c = Message();
        const uint64_t before = PathCountsForTesting().Scans;
        EXPECT_TRUE(HandleForwards(c, Recipients, {}, false, false, false)) << Recipients;
        return PathCountsForTesting().Scans - before;
    };
    const uint64_t one = scans("<a@one.net>;");
    const uint64_t three = scans("<a@one.net>;<b@two.net>;<c@three.net>;");
    EXPECT_LE(three - one, 2u * 2u);
    EXPECT_EQ(Files("out").size(), 20u + 4u);
}

// A queue file's name has letters only in its fixed parts, which the
// process checks in the queue folder once: later files are named, created
// and renamed without a listing of a folder that grows with the queue.
TEST_F(RemoteForwardingTest, QueueFilesAfterTheFirstReadNoListingOfTheQueueFolder) {
    for (int i = 0; i < 200; ++i) Put("out/old" + std::to_string(i) + ".tmp", "x");
    Put("smtplimitsexceptions.dat", "none.example:5\r\n");
    const auto scans = [&](const char* Recipients) {
        TSMTPConnection c = Message();
        const uint64_t before = PathCountsForTesting().Scans;
        EXPECT_TRUE(HandleForwards(c, Recipients, {}, false, false, false)) << Recipients;
        return PathCountsForTesting().Scans - before;
    };
    scans("<a@one.net>;");
    const uint64_t one = scans("<b@one.net>;");
    const uint64_t three = scans("<a@one.net>;<b@two.net>;<c@three.net>;");
    EXPECT_EQ(three, one);
    EXPECT_EQ(Files("out").size(), 200u + 5u);
    for (const std::string& f : Files("out")) {
        if (f.rfind("old", 0) == 0) continue;
        const std::string text = Get("out/" + f);
        ASSERT_GT(text.size(), Body.size()) << f;
        EXPECT_EQ(text.substr(text.size() - Body.size()), Body) << f;
    }
}

// A folder holding names whose fixed parts differ from the process's own in
// letter case only: each new name is still checked against the listing, and
// none is a twin of a file there.
TEST_F(RemoteForwardingTest, ANewQueueFileNameIsNeverALetterCaseTwinOfAFileThere) {
    // The next names follow this one's time and counter.
    std::string probe;
    GetUniqueFileName("", ".tm$", true, {}, probe);
    ASSERT_GE(probe.size(), 18u + 4u);
    const int counter = std::stoi(probe.substr(14, 4));
    const std::string rest = probe.substr(18, probe.size() - 18 - 4);  // "-" and the process id
    std::set<std::string> twins;
    for (const std::string& time : {probe.substr(0, 14), FormatDateTimeA("yyyymmddhhnnss", Now() + 1.0 / 86400)})
        for (int k = 1; k <= 60; ++k) {
            char digits[8];
            std::snprintf(digits, sizeof digits, "%.4d", (counter + k) % 10000);
            const std::string twin = time + digits + rest + ".TM$";
            Put("out/" + twin, "foreign");
            twins.insert(LowerCaseA(twin));
        }
    const TFolderListingScope scope;
    for (int i = 0; i < 30; ++i) {
        std::string name;
        GetUniqueFileName(I("out") + "\\", ".tm$", false, {}, name);
        const std::string bare = name.substr(name.find_last_of('\\') + 1);
        EXPECT_EQ(twins.count(LowerCaseA(bare)), 0u) << bare;
    }
}

// Another node sharing the queue folder can run under the same process id
// with a node suffix that differs in letter case only, and make its files
// after this process first made a name there: no later name is a twin of
// one of them, wherever the suffix stands.
TEST_F(RemoteForwardingTest, ANewQueueFileNameIsNeverATwinOfAnotherNodesFile) {
    const std::string savedSuffix = GetNodeSuffix();
    const uint8_t savedPlace = MailSettings().UniqueNameNodeSuffix;
    const std::string process = "-" + std::to_string(GetCurrentProcessId());
    for (const uint8_t place : {0, 1}) {
        SCOPED_TRACE(int(place));
        MailSettings().UniqueNameNodeSuffix = place;
        SetNodeSuffix("Node7");
        const std::string folder = "shared" + std::to_string(place);
        Put(folder + "/older.dat", "x");
        std::string name;
        {
            const TFolderListingScope scope;
            GetUniqueFileName(I(folder) + "\\", ".tm$", false, {}, name);
        }
        const std::string first = name.substr(name.find_last_of('\\') + 1);
        const size_t at = place == 0 ? 5 : 0;  // the time, after the suffix or first
        ASSERT_GE(first.size(), at + 18) << first;
        const int counter = std::stoi(first.substr(at + 14, 4));
        // The other node's files for the next counters, in this second and the next.
        std::set<std::string> twins;
        for (const std::string& time :
             {first.substr(at, 14), FormatDateTimeA("yyyymmddhhnnss", Now() + 1.0 / 86400)})
            for (int k = 1; k <= 60; ++k) {
                char digits[8];
                std::snprintf(digits, sizeof digits, "%.4d", (counter + k) % 10000);
                const std::string twin = place == 0 ? "nODE7" + time + digits + process + ".tm$"
                                                    : time + digits + process + "nODE7.tm$";
                Put(folder + "/" + twin, "foreign");
                twins.insert(LowerCaseA(twin));
            }
        const TFolderListingScope scope;
        for (int i = 0; i < 30; ++i) {
            GetUniqueFileName(I(folder) + "\\", ".tm$", false, {}, name);
            const std::string bare = name.substr(name.find_last_of('\\') + 1);
            EXPECT_EQ(twins.count(LowerCaseA(bare)), 0u) << bare;
        }
    }
    SetNodeSuffix(savedSuffix);
    MailSettings().UniqueNameNodeSuffix = savedPlace;
}

TEST_F(RemoteForwardingTest, AQueueFileThatDoesNotReachTheDiskIsAFailure) {
    testing::TRecordingService smtp(stSMTP);
    ASSERT_TRUE(smtp.Started());
    for (const bool folder : {false, true}) {
        std::filesystem::remove_all(P("out"));
        FailFolderFlush = folder;
        SetFlushHookForTesting(FailQueueFlush);
        TSMTPConnection c = Message();
        const bool result = HandleForwards(c, "<a@one.net>;<b@two.net>;", {}, false, false, false);
        SetFlushHookForTesting(nullptr);
        EXPECT_FALSE(result) << (folder ? "folder" : "file");
        for (const std::string& f : Files("out"))
            EXPECT_NE(f.substr(f.size() - 4), ".tm$") << "no unfinished file stays: " << f;
        EXPECT_LE(Files("out").size(), 1u) << "the loop stopped at the first failure";
    }
    EXPECT_TRUE(Settled(smtp).empty()) << "nobody is woken after a failure";
    TSMTPConnection c = Message();
    ASSERT_TRUE(HandleForwards(c, "<a@one.net>;", {}, false, false, false));
    EXPECT_EQ(Settled(smtp), std::vector<std::string>{"1536 0 0"});
}

// A run whose remote list fails part way (any flush of any of its queue
// files) keeps the message, and its retry queues each domain's recipients
// once: the files that stood are not written again.
int FlushesLeft = 0;
int FailNthQueueFlush(const char* OsPath, bool) {
    return std::string(OsPath).find("/out") != std::string::npos && --FlushesLeft == 0 ? EIO : 0;
}

TEST_F(RemoteForwardingTest, AListQueuedPartWayIsQueuedOnceByItsRetry) {
    const std::vector<std::string> recipients = {"<a@one.net>", "<b@two.net>", "<c@three.net>"};
    // Each file flushes itself and then its folder.
    for (int failed = 1; failed <= 2 * static_cast<int>(recipients.size()); ++failed) {
        SCOPED_TRACE("flush " + std::to_string(failed) + " fails");
        std::filesystem::remove_all(P("out"));
        TSMTPConnection c = Message();
        SetConnectionRecipients(c, "<a@one.net>;<b@two.net>;<c@three.net>", false, {}, false);
        FlushesLeft = failed;
        SetFlushHookForTesting(FailNthQueueFlush);
        const bool first = FinishAll(c, /*DeleteAfter=*/true, false, {}, /*SkipDeliveryAgent=*/true, false, false);
        SetFlushHookForTesting(nullptr);
        EXPECT_FALSE(first);
        EXPECT_EQ(Get("m.eml"), Body) << "the failed run keeps the message";
        ASSERT_TRUE(FinishAll(c, /*DeleteAfter=*/true, false, {}, /*SkipDeliveryAgent=*/true, false, false));
        EXPECT_FALSE(std::filesystem::exists(P("m.eml")));
        std::map<std::string, int> copies;
        for (const std::string& f : Files("out")) {
            ASSERT_EQ(f.substr(f.size() - 4), ".tmp") << f;
            const std::string text = Get("out/" + f);
            for (const std::string& r : recipients)
                if (text.find("To: " + r + "\r\n") != std::string::npos) ++copies[r];
        }
        for (const std::string& r : recipients) EXPECT_EQ(copies[r], 1) << r;
        if (c.DedupeObject) TDedupeObject::Release(c.DedupeObject);
    }
}

// The limits file is asked for every queue file and kept while its stamp
// stays; what another process writes there counts from the next file on.
// Kept at once here (no settle margin), so each change also moves the size:
// the margin is what covers a same-size change within one clock tick, as
// the last case shows with the margin back.
TEST_F(RemoteForwardingTest, TheLimitsFileIsReadAgainOnlyAfterAChangeByAnyProcess) {
    const auto rewrite = [&](const std::string& Text) {
        testing::TChildProcess writer;
        ASSERT_TRUE(writer.Start("/bin/sh", {"-c", "printf '" + Text + "' > \"$0\"", P("smtplimitsexceptions.dat")}));
        ASSERT_EQ(writer.Wait(), 0);
    };
    const uint64_t margin = SetRecipientLimitsSettleMarginForTesting(0);
    Put("smtplimitsexceptions.dat", "far.net:2\r\n");
    EXPECT_EQ(RecipientsPerMessage("far.net"), 2);
    const uint64_t opens = PathCountsForTesting().Opens;
    EXPECT_EQ(RecipientsPerMessage("far.net"), 2);
    EXPECT_EQ(PathCountsForTesting().Opens, opens) << "an unchanged file is not read again";
    rewrite("far.net:13\\r\\n");
    EXPECT_EQ(RecipientsPerMessage("far.net"), 13);
    rewrite("other.net:4\\r\\nfar.net:5\\r\\n");
    EXPECT_EQ(RecipientsPerMessage("far.net"), 5);
    std::filesystem::remove(P("smtplimitsexceptions.dat"));
    SharedSettings().MaxRecipientsPerMessage = 7;
    EXPECT_EQ(RecipientsPerMessage("far.net"), 7) << "a removed file counts no more";
    SetRecipientLimitsSettleMarginForTesting(margin);
    Put("smtplimitsexceptions.dat", "far.net:2\r\n");
    EXPECT_EQ(RecipientsPerMessage("far.net"), 2);
    rewrite("far.net:3\\r\\n");
    EXPECT_EQ(RecipientsPerMessage("far.net"), 3) << "a file just written is read on every call";
}

// Until the file system's clock has passed the folder's last change: with
// no settle margin, only then does a file made there surely move its stamp.
void WaitPastFolderChange(const std::string& OsFolder) {
    struct stat st {};
    ASSERT_EQ(::stat(OsFolder.c_str(), &st), 0);
    testing::WaitUntil([&] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_ctim.tv_sec ||
               (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    });
}

// A missing limits file is known missing while its folder stays as it
// was; one that any process makes there, in any letter case, counts from
// the next call on (kept at once here: no settle margin).
TEST_F(RemoteForwardingTest, AMissingLimitsFileMadeByAnyProcessCountsFromTheNextCall) {
    const uint64_t margin = SetRecipientLimitsSettleMarginForTesting(0);
    SharedSettings().MaxRecipientsPerMessage = 7;
    for (const char* name : {"smtplimitsexceptions.dat", "SmtpLimitsExceptions.DAT"}) {
        std::filesystem::remove(P("smtplimitsexceptions.dat"));
        std::filesystem::remove(P("SmtpLimitsExceptions.DAT"));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(RecipientsPerMessage("far.net"), 7) << name;
        WaitPastFolderChange(P("."));
        testing::TChildProcess writer;
        ASSERT_TRUE(writer.Start("/bin/sh", {"-c", "printf 'far.net:3\\r\\n' > \"$0\"", P(name)}));
        ASSERT_EQ(writer.Wait(), 0);
        EXPECT_EQ(RecipientsPerMessage("far.net"), 3) << name;
        std::filesystem::remove(P(name));
        EXPECT_EQ(RecipientsPerMessage("far.net"), 7) << name << ": removed again";
    }
    SetRecipientLimitsSettleMarginForTesting(margin);
}

// A limits file that is a link to nothing yet (or to a folder) is not
// missing: the file it leads to may be made in another folder, which
// leaves the link's folder as it was.
TEST_F(RemoteForwardingTest, ALimitsLinkToNothingCountsOnceItsTargetIsMade) {
    const uint64_t margin = SetRecipientLimitsSettleMarginForTesting(0);
    SharedSettings().MaxRecipientsPerMessage = 7;
    for (const bool targetFolderFirst : {false, true}) {
        std::filesystem::remove_all(P("linked"));
        std::filesystem::remove(P("smtplimitsexceptions.dat"));
        std::filesystem::create_directory(P("linked"));
        if (targetFolderFirst) std::filesystem::create_directory(P("linked/limits.dat"));
        std::filesystem::create_symlink(P("linked/limits.dat"), P("smtplimitsexceptions.dat"));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(RecipientsPerMessage("far.net"), 7) << targetFolderFirst;
        WaitPastFolderChange(P("."));
        testing::TChildProcess writer;
        ASSERT_TRUE(writer.Start("/bin/sh", {"-c", "rmdir \"$0\" 2>/dev/null; printf 'far.net:3\\r\\n' > \"$0\"",
                                             P("linked/limits.dat")}));
        ASSERT_EQ(writer.Wait(), 0);
        EXPECT_EQ(RecipientsPerMessage("far.net"), 3) << targetFolderFirst;
    }
    std::filesystem::remove(P("smtplimitsexceptions.dat"));
    SetRecipientLimitsSettleMarginForTesting(margin);
}

// Steps on queue files in the order they happen: a file's flush (with its
// size then), a rename, a folder's flush.
struct TQueueStep {
    std::string Kind, Path, To;
    uintmax_t Size = 0;
};
std::vector<TQueueStep> QueueSteps;
int RecordQueueFlush(const char* OsPath, bool Folder) {
    const std::string path(OsPath);
    if (path.find("/out") == std::string::npos) return 0;
    std::error_code ec;
    QueueSteps.push_back({Folder ? "folder" : "file", path, {}, Folder ? 0 : std::filesystem::file_size(path, ec)});
    return 0;
}
void RecordQueueRename(const char* OsFrom, const char* OsTo) {
    const std::string to(OsTo);
    if (to.find("/out") != std::string::npos) QueueSteps.push_back({"rename", OsFrom, to, 0});
}

// Another writer's file under the final name, made after the name was
// chosen (the same name from a node sharing the folder): it is never
// replaced, and the call fails so that its caller keeps the message.
void MakeTwinOfQueueFile(const char*, const char* OsTo) {
    const std::string to(OsTo);
    if (to.find("/out") == std::string::npos || std::filesystem::exists(to)) return;
    std::ofstream(to, std::ios::binary) << "twin";
}
TEST_F(RemoteForwardingTest, AQueueFileMadeUnderTheFinalNameMeanwhileIsNeverReplaced) {
    SetRenameHookForTesting(MakeTwinOfQueueFile);
    TSMTPConnection c = Message();
    const bool result = HandleForwards(c, "<a@one.net>;", {}, false, false, false);
    SetRenameHookForTesting(nullptr);
    EXPECT_FALSE(result);
    const std::vector<std::string> left = Files("out");
    ASSERT_EQ(left.size(), 1u) << "the unfinished file is removed";
    EXPECT_EQ(Get("out/" + left[0]), "twin");
    EXPECT_EQ(Get("m.eml"), Body) << "the caller keeps its message";
}

// A power cut at any moment leaves no incomplete queue file under its final
// name: each file is whole on the disk before its rename, and the rename is
// on the disk (its folder flushed) before the next file or the answer.
TEST_F(RemoteForwardingTest, EachQueueFileIsFlushedWholeBeforeItsRenameAndTheRenameBeforeTheNext) {
    QueueSteps.clear();
    SetFlushHookForTesting(RecordQueueFlush);
    SetRenameHookForTesting(RecordQueueRename);
    TSMTPConnection c = Message();
    const bool result = HandleForwards(c, "<a@one.net>;<b@two.net>;<c@three.net>;", {}, false, false, false);
    SetFlushHookForTesting(nullptr);
    SetRenameHookForTesting(nullptr);
    ASSERT_TRUE(result);
    ASSERT_EQ(Files("out").size(), 3u);
    std::string steps;
    for (const TQueueStep& s : QueueSteps) steps += s.Kind + " " + s.Path + "\n";
    ASSERT_EQ(QueueSteps.size(), 3u * 3u) << steps;
    for (size_t i = 0; i < QueueSteps.size(); i += 3) {
        const TQueueStep &flush = QueueSteps[i], &rename = QueueSteps[i + 1], &folder = QueueSteps[i + 2];
        ASSERT_EQ(flush.Kind + " " + rename.Kind + " " + folder.Kind, "file rename folder") << steps;
        EXPECT_EQ(flush.Path, rename.Path) << "the file flushed is the one renamed";
        EXPECT_EQ(flush.Size, std::filesystem::file_size(rename.To)) << "flushed whole: " << rename.To;
        EXPECT_EQ(std::filesystem::path(folder.Path + "/").lexically_normal(),
                  std::filesystem::path(rename.To).parent_path().lexically_normal() / "");
    }
}

TEST_F(RemoteForwardingTest, ATrafficDelayHoldsTheWakeUp) {
    testing::TRecordingService smtp(stSMTP);
    ASSERT_TRUE(smtp.Started());
    SetTrafficDelayActive(true);
    TSMTPConnection c = Message();
    ASSERT_TRUE(HandleForwards(c, "<a@one.net>;", {}, false, false, false));
    EXPECT_TRUE(Settled(smtp).empty());
    EXPECT_EQ(SMTPLogCount("Client session Traffic delay applied"), 1u);
    EXPECT_EQ(Files("out").size(), 1u);
}

// A run that queues many files wakes the service for its first file, then
// at most once per interval, and at its end or before it waits for the
// files queued since; a service started meanwhile hears of them then.
TEST_F(RemoteForwardingTest, ABatchWakesTheServiceFirstThenPerIntervalAndAtItsEnd) {
    const std::vector<std::string> one{"1536 0 0"};
    const auto queue = [&](const char* To) {
        TSMTPConnection c = Message();
        ASSERT_TRUE(HandleForwards(c, To, {}, false, false, false));
    };
    const uint32_t t = 5000;
    struct TTicksBack {
        ~TTicksBack() { ResetTickCountForTesting(); }
    } ticksBack;
    FreezeTickCountForTesting(t);
    {
        // Started mid-run: its first file found no service.
        std::optional<testing::TRecordingService> smtp;
        std::vector<std::string> heard;
        {
            TQueueWakeBatch batch;
            queue("<a@one.net>;");
            smtp.emplace(stSMTP);
            ASSERT_TRUE(smtp->Started());
            queue("<b@two.net>;");
            queue("<c@three.net>;");
            EXPECT_TRUE(Settled(*smtp).empty()) << "within the interval";
            FreezeTickCountForTesting(t + TQueueWakeBatch::WakeEvery - 1);
            queue("<d@four.net>;");
            EXPECT_TRUE(Settled(*smtp).empty()) << "still within the interval";
            FreezeTickCountForTesting(t + TQueueWakeBatch::WakeEvery);
            queue("<e@five.net>;");
            EXPECT_EQ(Settled(*smtp), one) << "the interval passed";
            queue("<f@six.net>;");
            batch.Flush();
            heard = Settled(*smtp);
            EXPECT_EQ(heard.size(), 2u) << "a flush wakes it for the file queued since";
            batch.Flush();
            EXPECT_EQ(Settled(*smtp), heard) << "nothing owed, nothing posted";
            queue("<g@seven.net>;");
        }
        EXPECT_EQ(Settled(*smtp).size(), 3u) << "the end wakes it for the last file";
        TSMTPConnection c = Message();
        ASSERT_TRUE(HandleForwards(c, "<h@eight.net>;", {}, false, false, false));
        EXPECT_EQ(Settled(*smtp).size(), 4u) << "outside a batch every call wakes it";
    }
    EXPECT_EQ(Files("out").size(), 8u);
}

// A file owed a wake-up gets it between files once the interval has passed,
// without waiting for another file; a traffic delay holds it, and it is
// posted after the delay rather than dropped.
TEST_F(RemoteForwardingTest, AnOwedWakeIsPostedBetweenFilesAndOutlastsATrafficDelay) {
    const auto queue = [&](const char* To) {
        TSMTPConnection c = Message();
        ASSERT_TRUE(HandleForwards(c, To, {}, false, false, false));
    };
    const uint32_t t = 5000, every = TQueueWakeBatch::WakeEvery;
    struct TBack {
        ~TBack() {
            ResetTickCountForTesting();
            SetTrafficDelayActive(false);
        }
    } back;
    FreezeTickCountForTesting(t);
    testing::TRecordingService smtp(stSMTP);
    ASSERT_TRUE(smtp.Started());
    TQueueWakeBatch batch;
    queue("<a@one.net>;");
    EXPECT_EQ(Settled(smtp).size(), 1u) << "the first file";
    queue("<b@two.net>;");
    batch.Due();
    EXPECT_EQ(Settled(smtp).size(), 1u) << "within the interval";
    FreezeTickCountForTesting(t + every);
    batch.Due();
    EXPECT_EQ(Settled(smtp).size(), 2u) << "the interval passed with a file owed";
    batch.Due();
    EXPECT_EQ(Settled(smtp).size(), 2u) << "nothing owed";
    queue("<c@three.net>;");
    SetTrafficDelayActive(true);
    FreezeTickCountForTesting(t + 2 * every);
    batch.Due();
    EXPECT_EQ(Settled(smtp).size(), 2u) << "held by the delay";
    SetTrafficDelayActive(false);
    FreezeTickCountForTesting(t + 3 * every);
    batch.Due();
    EXPECT_EQ(Settled(smtp).size(), 3u) << "posted after the delay";
}

TEST_F(RemoteForwardingTest, ArchiveCopiesGoOutWithTheNullSender) {
    SharedSettings().MaxRecipientsPerMessage = 10;
    Put("archive.eml", Body);
    EXPECT_TRUE(SendArchiveCopy(I("archive.eml"), "keep@far.net;also@far.net", /*Remote=*/true));
    const auto files = Parsed("out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Lines(files[0]),
              (std::vector<std::string>{"From: <>", "To: <keep@far.net>", "To: <also@far.net>"}));
    EXPECT_TRUE(std::filesystem::exists(P("archive.eml"))) << "the archive keeps its file";
    EXPECT_EQ(SMTPLogCount("Forwarding (<> -> "), 1u);
}

TEST_F(RemoteForwardingTest, UnfinishedQueueFilesAreRemovedAtStartUp) {
    for (const char* f : {"a.tm$", "b.tmp", "c.tm$", "d.dat", "2031-01-01_10-00/e.tm$", "2031-01-01_10-00/f.tmp"})
        Put(std::string("out/") + f, "x");
    EXPECT_EQ(RemoveUnfinishedQueueFiles(I("out")), 3);
    EXPECT_EQ(Files("out"), (std::vector<std::string>{"b.tmp", "d.dat"}));
    EXPECT_EQ(Files("out/2031-01-01_10-00"), std::vector<std::string>{"f.tmp"});
}

// A file named by a writer that still runs (process 1 always does) is that
// writer's unfinished work; one of a writer gone, or of this process's id
// (an earlier process's), is a crash's remains.
TEST_F(RemoteForwardingTest, UnfinishedQueueFilesOfAWriterThatRunsStay) {
    const std::string stamp = "202612171200000001-";
    const std::string own = stamp + std::to_string(GetCurrentProcessId()) + ".tm$";
    for (const std::string& f : {stamp + "1.tm$", stamp + "4194999.tm$", own, std::string("ip_given_") + stamp + "1.tm$",
                                 "2031-01-01_10-00/" + stamp + "1-1500000000_1.tm$",
                                 "2031-01-01_10-00/" + stamp + "4194999-1500000000_1.tm$"})
        Put("out/" + f, "x");
    EXPECT_EQ(RemoveUnfinishedQueueFiles(I("out")), 3);
    EXPECT_EQ(Files("out"), (std::vector<std::string>{stamp + "1.tm$", "ip_given_" + stamp + "1.tm$"}));
    EXPECT_EQ(Files("out/2031-01-01_10-00"), std::vector<std::string>{stamp + "1-1500000000_1.tm$"});
}

TEST_F(RemoteForwardingTest, TheMailServiceRemovesUnfinishedQueueFilesWhenItStarts) {
    for (const char* f : {"out/a.tm$", "out/b.tmp", "sched/2031-01-01_10-00/c.tm$", "sched/2031-01-01_10-00/d.tmp"})
        Put(f, "x");
    FiniMailQueueUnit();
    InitMailQueueUnit();
    EXPECT_EQ(Files("out"), std::vector<std::string>{"b.tmp"});
    EXPECT_EQ(Files("sched/2031-01-01_10-00"), std::vector<std::string>{"d.tmp"});
    EXPECT_NE(ForwardingFilesCache(), nullptr);
}

// The Base64 of a test key between its PEM markers, as domainkey.dat holds it.
std::string KeyLine(int Bits) {
    std::ifstream in(std::string(CORVANE_TEST_DATA) + "/dkim_" + std::to_string(Bits) + ".pem", std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    std::string line;
    const size_t begin = text.find('\n') + 1, end = text.find("-----END");
    for (char c : text.substr(begin, end - begin))
        if (c != '\n' && c != '\r') line += c;
    return line;
}

// The value of the delivery line Name of a parsed queue file.
std::string LineValue(const std::vector<std::string>& Lines, const std::string& Name) {
    for (const std::string& l : Lines)
        if (l.rfind(Name, 0) == 0) return l.substr(Name.size());
    return "(none)";
}

TEST_F(RemoteForwardingTest, SRSRewritesSendersIntoTheChosenDomainUnlessTheBypassListMatches) {
    SharedSettings().SRSEnabled = 1;
    SharedSettings().SRSSecret = "forwarding secret";
    SharedSettings().GroupRecipientsByDomain = 1;
    SharedSettings().MaxRecipientsPerMessage = 10;
    struct {
        const char* Name;
        bool UseSenderDomain;
        const char* Local;
        const char* Domain;
        const char* Bypass;     // srsbypass.dat, or none
        const char* Forwarder;  // the rewritten senders' domain; null: kept
    } cases[] = {
        {"an outside sender: the primary domain", true, "sender", "far.net", nullptr, "example.com"},
        {"a sender of a local domain: its own", true, "ann", "other.org", nullptr, "other.org"},
        {"without the choice: the primary domain", false, "ann", "other.org", nullptr, "example.com"},
        {"a list naming others", true, "sender", "far.net", "s:*@else.net\r\n10.9.9.9\r\n", "example.com"},
        {"the client's address listed", true, "sender", "far.net", "192.0.2.7\r\n", nullptr},
        {"the sender listed", true, "sender", "far.net", "s:*@far.net\r\n", nullptr},
        {"the sender's domain listed", true, "ann", "other.org", "other.org\r\n", nullptr},
    };
    for (const auto& k : cases) {
        std::filesystem::remove_all(P("out"));
        std::filesystem::remove(P("srsbypass.dat"));
        if (k.Bypass) Put("srsbypass.dat", k.Bypass);
        // The list is read through the host's cache of small files.
        if (SmallFilesCache()) SmallFilesCache()->Invalidate(I("srsbypass.dat"));
        SharedSettings().SRSUseSenderDomain = k.UseSenderDomain;
        const std::string domain = k.Domain;
        const std::string sender = std::string(k.Local) + "@" + domain, box = "box@" + domain;
        TSMTPConnection c = Message();
        c.Public.From = "<" + sender + ">";
        c.Public.SenderMailbox = "<" + box + ">";
        ASSERT_TRUE(HandleForwards(c, "<a@one.net>;<b@two.net>;", {}, false, false, false)) << k.Name;
        const auto files = Parsed("out");
        ASSERT_EQ(files.size(), 2u) << k.Name;
        for (const auto& f : files) {
            const std::vector<std::string> lines = Lines(f);
            const std::string from = LineValue(lines, "From: "), mailbox = LineValue(lines, "SenderMailbox: ");
            if (!k.Forwarder) {
                EXPECT_EQ(from, "<" + sender + ">") << k.Name;
                EXPECT_EQ(mailbox, "<" + box + ">") << k.Name;
                continue;
            }
            for (const auto& [value, original] : {std::pair{from, sender}, std::pair{mailbox, box}}) {
                TSRSAddressParts parts;
                ASSERT_TRUE(ParseSRSAddress(value, parts)) << k.Name << ": " << value;
                EXPECT_TRUE(parts.IsSRS0) << k.Name;
                EXPECT_EQ(parts.Domain, k.Forwarder) << k.Name << ": " << value;
                EXPECT_EQ(parts.OrigDomain + "=" + parts.LocalPart, domain + "=" + original.substr(0, original.find('@')))
                    << k.Name;
                // Bounces to it find their way back to the sender.
                EXPECT_EQ(SRSReverse(value, false), "<" + original + ">") << k.Name << ": " << value;
            }
        }
    }
}

TEST_F(RemoteForwardingTest, DKIMSignsOncePerCallAndTheUnsignedMessageStaysUntilItsQueueFilesStand) {
    Put("example.com/domainkey.dat", "1\r\nsel\r\n\r\n0\r\n" + KeyLine(2048) + "\r\n");
    SharedSettings().GroupRecipientsByDomain = 1;
    SharedSettings().MaxRecipientsPerMessage = 10;
    const std::string text = "From: ann@example.com\r\n" + Body;
    const auto signatures = [](const std::string& Text) {
        size_t n = 0;
        for (size_t at = Text.find("DKIM-Signature:"); at != std::string::npos;
             at = Text.find("DKIM-Signature:", at + 1))
            ++n;
        return n;
    };
    for (const bool on : {true, false}) {
        std::filesystem::remove_all(P("out"));
        SharedSettings().DKIMSigning = on;
        TSMTPConnection c = Message(text);
        c.Public.IsLocalUser = 1;
        c.Public.LocalUserEmail = "ann@example.com";
        ASSERT_TRUE(HandleForwards(c, "<a@one.net>;<b@two.net>;<c@three.net>;", {}, false, true, false));
        const auto files = Parsed("out");
        ASSERT_EQ(files.size(), 3u);
        for (const std::string& f : Files("out")) {
            const std::string q = Get("out/" + f);
            EXPECT_EQ(signatures(q), on ? 1u : 0u) << f;
            if (on) {
                EXPECT_NE(q.find(" d=example.com;"), std::string::npos) << f;
            }
        }
        // The record names the message the queue files hold; the unsigned
        // one is gone once they stand.
        const std::string held = c.FileName.Str().substr(InsideDir.size() + 1);
        ASSERT_TRUE(std::filesystem::exists(P(held))) << held;
        EXPECT_EQ(signatures(Get(held)), on ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(P("m.eml")), !on);
    }

    // A queue file that does not reach the disk: the caller keeps the very
    // file it handed in, unsigned, and no signed copy is left behind.
    SharedSettings().DKIMSigning = 1;
    std::filesystem::remove_all(P("out"));
    FailFolderFlush = false;
    TSMTPConnection c = Message(text);
    c.Public.IsLocalUser = 1;
    c.Public.LocalUserEmail = "ann@example.com";
    SetFlushHookForTesting(FailQueueFlush);
    const bool result = HandleForwards(c, "<a@one.net>;", {}, false, true, false);
    SetFlushHookForTesting(nullptr);
    EXPECT_FALSE(result);
    EXPECT_EQ(c.FileName.Str(), I("m.eml"));
    EXPECT_EQ(Get("m.eml"), text);
    for (const std::string& f : Files("."))
        EXPECT_TRUE(f.rfind("m.eml", 0) != 0 || f == "m.eml") << "a signed copy is left: " << f;
}


TEST_F(RemoteForwardingTest, KilledWhileQueueingEveryMessageIsWholeInQueueFilesOrStillAtItsSource) {
    // Each round starts a queueing process and kills it after a random
    // number of messages plus a random spin, i.e. at any step of one.
    constexpr int PerRound = 40, Rounds = 12;
    for (int n = 0; n < PerRound * Rounds; ++n)
        Put("src/m" + std::to_string(n) + ".eml",
            "Subject: m" + std::to_string(n) + "\r\n\r\n" + std::string(20000 + n, 'x') + "\r\nEND-" +
                std::to_string(n) + "\r\n");
    // Every other round stops the peer inside the flush of a queue file
    // (written, not yet on the disk, not yet renamed) before the kill, so
    // some kills surely land mid-write whatever the machine's speed.
    std::mt19937 random(std::random_device{}());
    int stalledRounds = 0;
    for (int round = 0; round < Rounds; ++round) {
        const bool stall = round % 2 == 1;
        std::vector<std::string> args{I("out") + "\\", I("src") + "\\", std::to_string(round * PerRound),
                                      std::to_string(PerRound)};
        // Each message makes two queue files: any flush of the round.
        if (stall) args.push_back(std::to_string(std::uniform_int_distribution<int>(1, 2 * PerRound)(random)));
        testing::TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_MAIL_QUEUEING_PEER, args));
        ASSERT_EQ(peer.ReadLine(), "ready");
        if (stall) {
            std::string line;
            do line = peer.ReadLine();
            while (line.rfind("done ", 0) == 0);
            ASSERT_EQ(line, "stalled");
            ++stalledRounds;
        } else {
            const int waitFor = std::uniform_int_distribution<int>(0, PerRound - 1)(random);
            for (int i = 0; i < waitFor; ++i) ASSERT_EQ(peer.ReadLine().rfind("done ", 0), 0u);
            for (int spin = std::uniform_int_distribution<int>(0, 20000)(random); spin > 0; --spin) ::sched_yield();
        }
        peer.Kill();
    }
    // What the mail service does at start-up; each stalled round left its
    // unfinished file under the unfinished name.
    EXPECT_GE(RemoveUnfinishedQueueFiles(I("out")), stalledRounds);
    std::map<int, std::set<std::string>> queued;
    for (const std::string& f : Files("out")) {
        ASSERT_EQ(f.substr(f.size() - 4), ".tmp") << f;
        const std::string text = Get("out/" + f);
        ASSERT_EQ(text.rfind("From: <s@far.net>\r\nTo: ", 0), 0u) << f;
        const size_t toEnd = text.find("\r\n", 23);
        const std::string to = text.substr(23, toEnd - 23);
        const size_t subject = text.find("Subject: m", toEnd);
        ASSERT_EQ(subject, toEnd + 2) << f;
        const int n = std::stoi(text.substr(subject + 10));
        const std::string tail = "\r\nEND-" + std::to_string(n) + "\r\n";
        ASSERT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << "a whole message: " << f;
        queued[n].insert(to);
    }
    for (int n = 0; n < PerRound * Rounds; ++n) {
        if (std::filesystem::exists(P("src/m" + std::to_string(n) + ".eml"))) continue;
        EXPECT_EQ(queued[n], (std::set<std::string>{"<a@one.net>", "<b@two.net>"}))
            << "message " << n << " left its source for queue files of every recipient";
    }
}

} // namespace
} // namespace corvane
