// The tarpit: event counts per bucket, the limits of each event kind, the
// tarpitted table and tarpit.dat, shared by two processes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "lib/SystemFiles.h"
#include "mail/TarpitUnit.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TTempFolder;

// A minute boundary that is also the boundary of 30- and 60-minute periods.
constexpr TDateTime Base = 45000.0;
// A global, because SetClock takes a plain function that cannot carry state. Tests move the time
// by assigning to it, and every table using TestClock sees the change at once.
TDateTime ClockNow = Base;
TDateTime TestClock() { return ClockNow; }
// Dates count in days of 1440 minutes, so At(30) is Base plus 1/48.
TDateTime At(double Minutes) { return Base + Minutes / 1440.0; }

// The result of the load is not looked at, so a file that could not be read compares like an empty
// one.
std::string ReadAll(const std::string& Path) {
    std::string s;
    LoadFileToString(Path, false, false, false, nullptr, s);
    return s;
}

class TarpitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are one process-wide record that nearly every test changes; this copy is
        // put back afterwards and also serves as the clean start for each case of the limit test.
        Saved = SharedSettings();
        ClockNow = Base;
        // GeneralProcessTarpit takes no table of its own and works on the process-wide one, which
        // therefore needs the test clock as well. Tables built inside a test get theirs
        // separately.
        Tarpit()->SetClock(&TestClock);
        // The process-wide counts outlive a test, and a repeated run meets
        // its own addresses again in the same bucket of the fixed clock:
        // every test starts from an empty counter table.
        Tarpit()->CS.Enter();
        Tarpit()->TarpitList.ClearAndFree();
        Tarpit()->CS.Leave();
    }
    void TearDown() override {
        SharedSettings() = Saved;
        // Without this the process-wide table would go on reading the frozen time after the test.
        Tarpit()->SetClock(&Now);
    }
    std::string File() const { return Folder.Path() + "/tarpit.dat"; }
    TSharedSettings Saved;
    TTempFolder Folder;
};

// ---- Counting ----

struct CountCase {
    // Shown through SCOPED_TRACE when a case fails.
    const char* Name;
    int32_t Period;
    // Events: the kind and the minute (from Base) at which each happens.
    std::vector<std::pair<TTarpitType, double>> Events;
    std::vector<int32_t> Values;  // what each event gives; -1: refused, the value left as it was
};

TEST_F(TarpitTest, EventsAreCountedPerKindWithinTheirBucket) {
    // Buckets lie at fixed places on the clock and do not slide: with a period of 30, minute 29.9
    // still falls in the first one and 30.1 opens the next, so the count returns to 1 after only
    // 0.2 minutes. Minute counts use buckets of one minute, so 1.2 and 1.9 share one although the
    // period is 60.
    const CountCase cases[] = {
        {"recipients of one period, then the next period", 30,
         {{ttRecipient, 0}, {ttRecipient, 29.9}, {ttRecipient, 30.1}},
         {1, 2, 1}},
        {"minute counts restart every minute whatever the period", 60,
         {{ttMinute, 0}, {ttMinute, 0.5}, {ttMinute, 1.2}, {ttMinute, 1.9}, {ttMinute, 59}},
         {1, 2, 1, 2, 1}},
        {"kinds count apart", 30,
         {{ttRelaying, 1}, {ttRSET, 2}, {ttRelaying, 3}, {ttLogin, 4}, {ttRSET, 5}, {ttAccount, 6}},
         {1, 1, 2, 1, 2, 1}},
        {"counting off with a period of 0", 0, {{ttRecipient, 0}, {ttMinute, 0}}, {-1, -1}},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SharedSettings().TarpitPeriod = c.Period;
        // A new table for every case, since all cases use the same address and the counts of one
        // would run on into the next.
        TTarpitClass t(File());
        t.SetClock(&TestClock);
        for (size_t i = 0; i < c.Events.size(); ++i) {
            ClockNow = At(c.Events[i].second);
            // A value no case can reach by counting. When an event is refused it must still be 77,
            // which shows that the output was not touched.
            int32_t value = 77;
            const bool counted = t.AddTarpitList("10.1.1.1", c.Events[i].first, value);
            EXPECT_EQ(counted, c.Values[i] != -1) << "event " << i;
            EXPECT_EQ(value, c.Values[i] == -1 ? 77 : c.Values[i]) << "event " << i;
        }
    }
}

TEST_F(TarpitTest, ANewAddressSweepsStaleEntriesAtMostEveryTenMinutes) {
    SharedSettings().TarpitPeriod = 30;
    TTarpitClass t(File());
    t.SetClock(&TestClock);
    // Starts the ten-minute wait at Base, so that minute 9 is too early for a sweep and minute 11
    // is late enough.
    t.LastCleanTime = Base;
    int32_t v = 0;
    ClockNow = At(0);
    ASSERT_TRUE(t.AddTarpitList("10.0.0.1", ttRecipient, v));
    ClockNow = At(9);
    ASSERT_TRUE(t.AddTarpitList("10.0.0.2", ttRecipient, v));
    ClockNow = At(11);
    ASSERT_TRUE(t.AddTarpitList("10.0.0.3", ttLogin, v));  // a sweep; all are in this period
    EXPECT_EQ(t.TarpitList.GetCount(), 3);
    ClockNow = At(31);
    ASSERT_TRUE(t.AddTarpitList("10.0.0.2", ttMinute, v));  // a known address: no sweep
    EXPECT_EQ(t.TarpitList.GetCount(), 3);
    ClockNow = At(31);
    // A new address, 20 minutes after the sweep at minute 11, so this one sweeps again.
    ASSERT_TRUE(t.AddTarpitList("10.0.0.4", ttRecipient, v));
    // 10.0.0.1 and 10.0.0.3 are out of their period; 10.0.0.2 counts this
    // minute.
    EXPECT_EQ(t.TarpitList.GetCount(), 2);
    EXPECT_NE(t.TarpitList.Get("10.0.0.2"), nullptr);
    EXPECT_NE(t.TarpitList.Get("10.0.0.4"), nullptr);
    // 10.0.0.2 is stale now, but the last sweep is only 4 minutes old.
    ClockNow = At(35);
    ASSERT_TRUE(t.AddTarpitList("10.0.0.5", ttRecipient, v));
    EXPECT_EQ(t.TarpitList.GetCount(), 3);
}

TEST_F(TarpitTest, DecreaseTakesOneEventBack) {
    SharedSettings().TarpitPeriod = 30;
    TTarpitClass t(File());
    t.SetClock(&TestClock);
    int32_t v = 0;
    t.AddTarpitList("10.0.0.1", ttRSET, v);
    t.AddTarpitList("10.0.0.1", ttRSET, v);
    EXPECT_TRUE(t.DecreaseTarpitList("10.0.0.1", ttRSET));
    // Two events less one leave 1, so this one counts as 2. Without the decrease it would be 3.
    t.AddTarpitList("10.0.0.1", ttRSET, v);
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(t.DecreaseTarpitList("10.9.9.9", ttRSET));  // no entry: nothing to do

    // Messages per minute are taken back only while their limit is tested.
    t.AddTarpitList("10.0.0.1", ttMinute, v);
    t.AddTarpitList("10.0.0.1", ttMinute, v);
    SharedSettings().TarpitMinute = 0;
    SharedSettings().TarpitMinuteLimit = 5;
    // The switch and the limit must both be set; here one is 0, and a few lines below it is the
    // other. In either case nothing is taken back.
    EXPECT_FALSE(t.DecreaseTarpitList("10.0.0.1", ttMinute));
    SharedSettings().TarpitMinute = 1;
    SharedSettings().TarpitMinuteLimit = 0;
    EXPECT_FALSE(t.DecreaseTarpitList("10.0.0.1", ttMinute));
    t.AddTarpitList("10.0.0.1", ttMinute, v);
    // The count was 2 and both refused decreases left it there, so the next event is the third.
    EXPECT_EQ(v, 3);
    SharedSettings().TarpitMinuteLimit = 5;
    EXPECT_TRUE(t.DecreaseTarpitList("10.0.0.1", ttMinute));
    t.AddTarpitList("10.0.0.1", ttMinute, v);
    // The accepted decrease brought the count from 3 to 2, and this event makes it 3 again.
    EXPECT_EQ(v, 3);
}

// ---- Limits ----

struct LimitCase {
    const char* Name;
    TTarpitType Kind;
    std::function<void(TSharedSettings&)> Settings;
    bool SMTP;
    // Its length is also the number of events sent, and with the service's switch on, the count
    // expected at the end.
    std::string Trips;  // per event: "." within the limit, "X" over it
};

TEST_F(TarpitTest, EachKindTripsAtItsLimit) {
    // Kinds differ in how they read their limit. Recipients, messages per minute and RSET trip
    // above it, so 3 recipients are allowed and the fourth trips. Relaying and logins trip on
    // reaching it, so with a relaying limit of 3 the third event trips already. A relaying limit
    // of 1 is the exception and never trips.
    const LimitCase cases[] = {
        {"recipients trip above the setting", ttRecipient, [](TSharedSettings& s) { s.TarpitRecipients = 3; }, true,
         "...XX"},
        {"recipient mode 1 turns the test off", ttRecipient,
         [](TSharedSettings& s) {
             s.TarpitRecipients = 3;
             s.TarpitRecipientsMode = 1;
         },
         true, "......"},
        {"messages per minute trip above the limit", ttMinute,
         [](TSharedSettings& s) {
             s.TarpitMinute = 1;
             s.TarpitMinuteLimit = 2;
         },
         true, "..XX"},
        {"messages per minute untested when off", ttMinute, [](TSharedSettings& s) { s.TarpitMinuteLimit = 2; },
         true, "....."},
        {"relaying trips on reaching the limit", ttRelaying,
         [](TSharedSettings& s) {
             s.TarpitRelay = 1;
             s.TarpitRelayLimit = 3;
         },
         true, "..XX"},
        {"a relaying limit of 1 never trips", ttRelaying,
         [](TSharedSettings& s) {
             s.TarpitRelay = 1;
             s.TarpitRelayLimit = 1;
         },
         true, "....."},
        {"relaying untested when off", ttRelaying, [](TSharedSettings& s) { s.TarpitRelayLimit = 3; }, true,
         "....."},
        {"RSET trips above the limit", ttRSET,
         [](TSharedSettings& s) {
             s.TarpitRSET = 1;
             s.TarpitRSETLimit = 2;
         },
         true, "..XX"},
        {"logins trip on reaching the limit", ttLogin,
         [](TSharedSettings& s) {
             s.TarpitLogin = 1;
             s.TarpitLoginLimit = 2;
         },
         true, ".XX"},
        {"logins untested when off", ttLogin, [](TSharedSettings& s) { s.TarpitLoginLimit = 2; }, true, "...."},
        {"accounts never trip", ttAccount, [](TSharedSettings&) {}, true, "......"},
        {"SMTP sessions need the SMTP switch", ttRecipient,
         [](TSharedSettings& s) {
             s.TarpitRecipients = 1;
             s.TarpitSMTP = 0;
         },
         true, "....."},
        {"other services test with their own switch", ttRSET,
         [](TSharedSettings& s) {
             s.TarpitRSET = 1;
             s.TarpitRSETLimit = 1;
             s.TarpitSMTP = 0;
             s.TarpitOtherServices = 1;
         },
         false, ".XX"},
        {"other services need their switch", ttRSET,
         [](TSharedSettings& s) {
             s.TarpitRSET = 1;
             s.TarpitRSETLimit = 1;
         },
         false, "...."},
    };
    // Gives every run an address of its own. The counts per IP live in the process-wide table,
    // where a shared address would carry events from one case into the next.
    int32_t n = 0;
    for (const LimitCase& c : cases) {
        // With per-IP counting the number comes from the table, otherwise from the session's own
        // variable. A single client must see the same result either way.
        for (const bool perIP : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (perIP ? ", per IP" : ", per session"));
            // Each case starts from the saved settings, so a limit set by the one before cannot
            // leak into it.
            SharedSettings() = Saved;
            TSharedSettings& s = SharedSettings();
            s.TarpitPeriod = 30;
            s.TarpitSMTP = 1;
            s.TarpitPerIP = perIP ? 1 : 0;
            // Comes after the common values so that a case can override them, as the one that
            // turns TarpitSMTP off does.
            c.Settings(s);
            const std::string ip = "10.20." + std::to_string(n / 250) + "." + std::to_string(n % 250);
            ++n;
            int32_t count = 0;
            std::string trips;
            for (size_t i = 0; i < c.Trips.size(); ++i)
                trips += TTarpitClass::GeneralProcessTarpit(c.Kind, count, ip, c.SMTP) ? 'X' : '.';
            EXPECT_EQ(trips, c.Trips);
            // Events are counted even where the test for their kind is off, as the untested kinds
            // show. Only the switch of the service itself stops the counting and leaves the count
            // at 0.
            const bool switchOn = c.SMTP ? s.TarpitSMTP : s.TarpitOtherServices;
            EXPECT_EQ(count, switchOn ? static_cast<int32_t>(c.Trips.size()) : 0);
        }
    }
}

TEST_F(TarpitTest, WithCountingOffAPerIPTestComparesTheUnchangedCount) {
    TSharedSettings& s = SharedSettings();
    // A period of 0 makes the table refuse the event and leave the number alone, so the caller's
    // own count is compared with the limit: 5 is above 4 and trips, 4 does not.
    s.TarpitPeriod = 0;
    s.TarpitSMTP = 1;
    s.TarpitPerIP = 1;
    s.TarpitRSET = 1;
    s.TarpitRSETLimit = 4;
    int32_t count = 5;
    EXPECT_TRUE(TTarpitClass::GeneralProcessTarpit(ttRSET, count, "10.30.0.1", true));
    EXPECT_EQ(count, 5);
    count = 4;
    EXPECT_FALSE(TTarpitClass::GeneralProcessTarpit(ttRSET, count, "10.30.0.1", true));
    EXPECT_EQ(count, 4);
}

TEST_F(TarpitTest, ALocalClientIsNeverTarpitted) {
    const std::string savedConfig = GetConfigPath();
    // The bypass file is looked up in the configuration folder, so that is pointed at the
    // temporary one. The path is process-wide and goes back at the end, which is reached even
    // after a failure because the checks between are EXPECT and not ASSERT.
    SetConfigPath(Folder.Path() + "/");
    EXPECT_TRUE(TTarpitClass::GeneralCheckTarpitBypass("192.0.2.1", false));  // no bypass file
    Folder.AddFile("tarpitbypass.dat", "10.0.0.1\n192.0.2.1\n");
    // A result of true means that the address may be tarpitted. With the second argument true the
    // answer is false for a listed address as well as, on the next line, for one that is not in
    // the file.
    EXPECT_FALSE(TTarpitClass::GeneralCheckTarpitBypass("10.0.0.1", true));
    EXPECT_FALSE(TTarpitClass::GeneralCheckTarpitBypass("198.51.100.1", true));
    SetConfigPath(savedConfig);
}

// ---- The tarpitted table ----

TEST_F(TarpitTest, AddTarpitHoldsAnAddressForItsPeriod) {
    SharedSettings().TarpitPeriod = 30;
    TTarpitClass t(File());
    t.SetClock(&TestClock);
    char reason = 0;
    EXPECT_FALSE(t.IsTarpit("10.0.0.1", reason));
    // A time of 0 minutes stands for the configured period, so the entry holds at minute 29.9 and
    // is gone at 30.1.
    ASSERT_TRUE(t.AddTarpit("10.0.0.1", 'C', 0));
    ClockNow = At(29.9);
    EXPECT_TRUE(t.IsTarpit("10.0.0.1", reason));
    EXPECT_EQ(reason, 'C');
    ClockNow = At(30.1);
    EXPECT_FALSE(t.IsTarpit("10.0.0.1", reason));

    // A new entry replaces the old one, earlier as well as later.
    ClockNow = At(0);
    ASSERT_TRUE(t.AddTarpit("10.0.0.2", 'A', 120));
    // The later call shortens the time from 120 minutes to 5. If the longer expiry were kept, the
    // address would still be held at minute 6.
    ASSERT_TRUE(t.AddTarpit("10.0.0.2", 'B', 5));
    ClockNow = At(6);
    EXPECT_FALSE(t.IsTarpit("10.0.0.2", reason));

    EXPECT_FALSE(t.AddTarpit("", 'C', 10));
    // With this set new entries are refused, which the caller learns from the result; the lookup
    // below confirms that nothing was stored.
    SharedSettings().TarpitAddDisabled = 1;
    EXPECT_FALSE(t.AddTarpit("10.0.0.3", 'C', 10));
    EXPECT_FALSE(t.IsTarpit("10.0.0.3", reason));
}

// An address is one entry in any of its writings: IPv4-mapped, IPv6
// compressed or not, upper or lower case.
TEST_F(TarpitTest, AnAddressIsTarpittedInEveryWriting) {
    SharedSettings().TarpitPeriod = 30;
    const struct {
        const char *Added, *Asked;
    } cases[] = {
        {"10.0.0.5", "::ffff:10.0.0.5"},
        {"::FFFF:10.0.0.6", "10.0.0.6"},
        {"10.0.0.7", "0:0:0:0:0:ffff:10.0.0.7"},
        {"2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"2001:0DB8:0:0:0:0:0:2", "2001:db8::2"},
        {"2001:db8::3", "2001:DB8:0::3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Asked);
        // A new table for each pair, so a match can come only from the address added in the same
        // case.
        TTarpitClass t(File());
        t.SetClock(&TestClock);
        ClockNow = At(0);
        char reason = 0;
        ASSERT_TRUE(t.AddTarpit(c.Added, 'C', 0));
        EXPECT_TRUE(t.IsTarpit(c.Asked, reason));
        // Events of both writings count together.
        int32_t first = 0, second = 0;
        ASSERT_TRUE(t.AddTarpitList(c.Added, ttRSET, first));
        ASSERT_TRUE(t.AddTarpitList(c.Asked, ttRSET, second));
        // A second count of 2 proves that both writings reached the same entry; two separate
        // entries would give 1 each.
        EXPECT_EQ(second, 2);
    }
}

// ---- tarpit.dat ----

std::string Record(uint8_t Length, const std::string& IP, char Reason, double Expire) {
    // Builds the expected 64 bytes without using the code under test: byte 0 is the length, 1 to
    // 54 the address, 55 the reason and 56 to 63 the expiry. The length is passed apart from the
    // address so that records with a wrong one can be made.
    std::string r(64, '\0');
    r[0] = static_cast<char>(Length);
    std::memcpy(&r[1], IP.data(), std::min<size_t>(IP.size(), 54));
    r[55] = Reason;
    uint64_t bits;
    std::memcpy(&bits, &Expire, 8);
    // Writes the lowest byte first through shifts, so the expected bytes do not depend on the byte
    // order of the machine.
    for (int i = 0; i < 8; ++i) r[56 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return r;
}

TEST_F(TarpitTest, SavedRecordsHaveTheStoredLayout) {
    SharedSettings().TarpitPeriod = 30;
    TTarpitClass t(File());
    t.SetClock(&TestClock);
    // Six characters longer than the field. The record must hold the first 54 and say 54, not 60,
    // or it would be skipped as bad when read back.
    const std::string longIP(60, '7');
    ASSERT_TRUE(t.AddTarpit(longIP, 'L', 60));
    ASSERT_TRUE(t.SaveTarpit());
    EXPECT_EQ(ReadAll(File()), Record(54, longIP, 'L', At(60)));

    TTarpitClass back(File());
    back.SetClock(&TestClock);
    back.LoadTarpit(File(), false, true);
    char reason = 0;
    // After the reload only the shortened text is known, so the lookup has to use the same 54
    // characters.
    EXPECT_TRUE(back.IsTarpit(longIP.substr(0, 54), reason));
    EXPECT_EQ(reason, 'L');
}

TEST_F(TarpitTest, BadRecordsAreSkipped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* Name;
        std::string Data;
        std::vector<std::string> IPs;
    };
    // A bad record costs only itself: after one with length byte 55, the next is still read, as
    // records are found by their fixed size. 54 is the highest length allowed. An expiry that is
    // no finite number is refused too, negative infinity included.
    const Case cases[] = {
        {"good records", Record(8, "10.0.0.1", 'C', At(5)) + Record(8, "10.0.0.2", 'D', At(6)),
         {"10.0.0.1", "10.0.0.2"}},
        {"a piece shorter than a record at the end", Record(8, "10.0.0.1", 'C', At(5)) + std::string(33, 'x'),
         {"10.0.0.1"}},
        {"odd length", std::string(63, '\x05'), {}},
        {"length byte 55", Record(55, "10.0.0.1", 'C', At(5)) + Record(8, "10.0.0.2", 'C', At(5)), {"10.0.0.2"}},
        {"length byte 255", Record(255, "10.0.0.1", 'C', At(5)), {}},
        {"length byte 0", Record(0, "", 'C', At(5)), {}},
        {"expiry NaN", Record(8, "10.0.0.1", 'C', nan), {}},
        {"expiry infinite", Record(8, "10.0.0.1", 'C', inf) + Record(8, "10.0.0.3", 'C', -inf), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> ips;
        // Tests the reader by itself first, with the order of the records, and then the same bytes
        // through a load and a save.
        for (const TTarpitFileEntry& e : ReadTarpitRecords(c.Data)) ips.push_back(e.IP);
        EXPECT_EQ(ips, c.IPs);

        Folder.AddFile("tarpit.dat", c.Data);
        TTarpitClass t(File());
        t.SetClock(&TestClock);
        // Bad records do not make the load fail; they are simply missing from the table.
        EXPECT_TRUE(t.LoadTarpit(File(), true, true));
        EXPECT_EQ(t.Tarpitted.GetCount(), static_cast<int32_t>(c.IPs.size()));
        ASSERT_TRUE(t.SaveTarpit());
        // Where nothing was accepted the save leaves no file, which reads as empty and so also
        // gives 0 records.
        EXPECT_EQ(ReadTarpitRecords(ReadAll(File())).size(), c.IPs.size());
    }
}

TEST_F(TarpitTest, SavingDropsExpiredEntriesAndDeletesAnEmptyFile) {
    SharedSettings().TarpitPeriod = 30;
    // Expires at minute 2, three minutes before the first save, so it has to disappear from both
    // the file and the table.
    Folder.AddFile("tarpit.dat", Record(8, "10.0.0.9", 'F', At(2)));
    TTarpitClass t(File());
    t.SetClock(&TestClock);
    t.LoadTarpit(File(), false, true);
    ASSERT_TRUE(t.AddTarpit("10.0.0.1", 'C', 10));
    ClockNow = At(5);
    ASSERT_TRUE(t.SaveTarpit());
    EXPECT_EQ(ReadAll(File()), Record(8, "10.0.0.1", 'C', At(10)));
    EXPECT_EQ(t.Tarpitted.GetCount(), 1);
    ClockNow = At(11);
    // The last entry ended at minute 10. A save with nothing left to write still succeeds, by
    // removing the file.
    ASSERT_TRUE(t.SaveTarpit());
    EXPECT_FALSE(std::filesystem::exists(File()));
    EXPECT_EQ(t.Tarpitted.GetCount(), 0);
}

TEST_F(TarpitTest, AReloadReplacesBothTablesByTheFile) {
    SharedSettings().TarpitPeriod = 30;
    Folder.AddFile("tarpit.dat", Record(8, "10.0.0.9", 'F', At(20)));
    TTarpitClass t(File());
    t.SetClock(&TestClock);
    int32_t v = 0;
    t.AddTarpitList("10.0.0.1", ttRecipient, v);
    t.AddTarpit("10.0.0.1", 'C', 10);
    t.LoadTarpit(File(), true, true);
    char reason = 0;
    EXPECT_FALSE(t.IsTarpit("10.0.0.1", reason));
    EXPECT_TRUE(t.IsTarpit("10.0.0.9", reason));
    EXPECT_EQ(reason, 'F');
    EXPECT_EQ(t.TarpitList.GetCount(), 0);
}

TEST_F(TarpitTest, AnAddressTarpittedAgainKeepsItsNewExpiryThroughTheSave) {
    SharedSettings().TarpitPeriod = 30;
    Folder.AddFile("tarpit.dat", Record(8, "10.0.0.1", 'C', At(5)));
    TTarpitClass t(File());
    t.SetClock(&TestClock);
    t.LoadTarpit(File(), true, true);
    ASSERT_TRUE(t.AddTarpit("10.0.0.1", 'R', 60));
    // A save merges the file with memory. The entry made since the load is newer than the file's
    // record and wins, so minute 60 replaces minute 5.
    ASSERT_TRUE(t.SaveTarpit());
    EXPECT_EQ(ReadAll(File()), Record(8, "10.0.0.1", 'R', At(60)));

    // Once saved, the file's record of another process wins again.
    Folder.AddFile("tarpit.dat", Record(8, "10.0.0.1", 'O', At(90)));
    ASSERT_TRUE(t.SaveTarpit());
    // Minute 80 lies between the two expiries: the entry of this table ended at 60, so the address
    // can be held only if the file's record, good until 90, was taken over.
    ClockNow = At(80);
    char reason = 0;
    EXPECT_TRUE(t.IsTarpit("10.0.0.1", reason));
    EXPECT_EQ(reason, 'O');
}

TEST_F(TarpitTest, WithoutItsFolderTheFileIsNeitherSavedNorWaitedFor) {
    SharedSettings().TarpitPeriod = 30;
    const std::string file = Folder.Path() + "/missing/tarpit.dat";
    TTarpitClass t(file);
    t.SetClock(&TestClock);
    ASSERT_TRUE(t.AddTarpit("10.0.0.1", 'C', 10));
    EXPECT_FALSE(t.SaveTarpit());
    // Having no folder does not count as an error for a load: it returns true at once, and with
    // Clear off it keeps the entry that is still unsaved.
    EXPECT_TRUE(t.LoadTarpit(file, /*Clear=*/false, /*Lock=*/true));
    // The entry waits in memory for a save that can be written.
    std::filesystem::create_directory(Folder.Path() + "/missing");
    // The failed save must not have marked the entry as written, or it would be missing here.
    ASSERT_TRUE(t.SaveTarpit());
    EXPECT_EQ(ReadAll(file), Record(8, "10.0.0.1", 'C', At(10)));
}

// ---- Two processes ----

TEST_F(TarpitTest, TwoProcessesSavingTogetherKeepEachOthersEntries) {
    // Either a table kept in memory, which writes its entries again at each
    // save, or a table per entry, for which an entry lost by the other
    // process's rewrite stays lost.
    for (const char* mode : {"kept", "fresh"}) {
        SCOPED_TRACE(mode);
        // One live and one expired entry from an earlier run.
        const TDateTime now = Now();
        std::string start;
        AppendTarpitRecord(start, "10.9.9.9", 'K', now + 1.0);
        AppendTarpitRecord(start, "10.9.9.8", 'E', now - 1.0);
        Folder.AddFile("tarpit.dat", start);

        constexpr int32_t perProcess = 25;
        testing::TChildProcess a, b;
        ASSERT_TRUE(a.Start(CORVANE_TARPIT_PEER, {File(), "10.1.0.", std::to_string(perProcess), mode}));
        ASSERT_TRUE(b.Start(CORVANE_TARPIT_PEER, {File(), "10.2.0.", std::to_string(perProcess), mode}));
        // Both peers report ready before either is told to go, so that their saves overlap. If
        // each were released as soon as it started, the first could finish before the second
        // began.
        ASSERT_EQ(a.ReadLine(), "ready");
        ASSERT_EQ(b.ReadLine(), "ready");
        a.WriteLine("go");
        b.WriteLine("go");
        // Read before Wait, so the test sees that each peer made all its saves and not just that
        // it ended.
        EXPECT_EQ(a.ReadLine(), "saved " + std::to_string(perProcess));
        EXPECT_EQ(b.ReadLine(), "saved " + std::to_string(perProcess));
        EXPECT_EQ(a.Wait(), 0);
        EXPECT_EQ(b.Wait(), 0);

        std::set<std::string> ips;
        for (const TTarpitFileEntry& e : ReadTarpitRecords(ReadAll(File())))
            EXPECT_TRUE(ips.insert(e.IP).second) << e.IP;
        std::set<std::string> expected = {"10.9.9.9"};
        for (int32_t i = 0; i < perProcess; ++i) {
            expected.insert("10.1.0." + std::to_string(i));
            expected.insert("10.2.0." + std::to_string(i));
        }
        EXPECT_EQ(ips, expected);
        // A lock left behind would hold up the next process that wants to save.
        EXPECT_FALSE(std::filesystem::exists(File() + "dir.lock"));
    }
}

} // namespace
} // namespace corvane
