// The process-wide list of pending reminders and its filtered changes.
#include "groupware/GWHelperReminders.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// The list belongs to the process, not to the fixture. SetUp creates it only if there is none, and
// TearDown empties it but leaves it in place for the next test.
class ReminderListTest : public ::testing::Test {
protected:
    void SetUp() override { InitReminderList(); }
    void TearDown() override { ReminderList()->ClearAndFree(); }

    // Four reminders, and nothing else.
    static void Fill() {
        // Emptied first because the table test refills the list for each case, and an earlier case
        // may have removed or changed entries.
        ReminderList()->ClearAndFree();
        // event, group, folder
        Add("e1", "g1", "Events");
        Add("e2", "g1", "Events");
        Add("e1", "g2", "Events");
        Add("e3", "g1", "Work");
    }

    // The list takes over the new object; nothing here deletes it, and ClearAndFree disposes of
    // it.
    static void Add(const char* Event, const char* Group, const char* Folder) {
        auto* r = new TReminderObject;
        r->EVN_ID = Event;
        r->GRP_ID = Group;
        r->EvnFolder = Folder;
        r->Email = "old@example.com";
        ReminderList()->Add(r);
    }
    // "event/group/folder:email" of each reminder left, in list order.
    static std::string Left() {
        std::string s;
        for (int32_t i = 0; i < ReminderList()->Count(); ++i) {
            const auto* r = static_cast<const TReminderObject*>(ReminderList()->GetObject(i));
            s += r->EVN_ID + "/" + r->GRP_ID + "/" + r->EvnFolder + ":" + r->Email + " ";
        }
        return s;
    }
};

// An empty filter matches everything and the given ones must all match: "e1" with "g2" removes one
// reminder, "e1" alone removes two. The result is true when something was changed, and the order
// of the rest is kept. Removing with no filter empties the list, while readdressing with no filter
// is refused.
TEST_F(ReminderListTest, RemovesOrReaddressesTheRemindersEveryGivenFilterMatches) {
    const std::string all = "e1/g1/Events:old e2/g1/Events:old e1/g2/Events:old e3/g1/Work:old ";
    const struct {
        bool Update;
        const char* Event;
        const char* Group;
        const char* Folder;
        bool Result;
        const char* Left;
    } cases[] = {
        {false, "e1", "", "", true, "e2/g1/Events:old e3/g1/Work:old "},
        {false, "e1", "g2", "", true, "e1/g1/Events:old e2/g1/Events:old e3/g1/Work:old "},
        {false, "", "g1", "Events", true, "e1/g2/Events:old e3/g1/Work:old "},
        {false, "", "", "Work", true, "e1/g1/Events:old e2/g1/Events:old e1/g2/Events:old "},
        {false, "E1", "", "", false, nullptr},  // exact comparison
        {false, "e9", "", "", false, nullptr},
        {false, "", "", "", true, ""},
        {true, "", "g1", "", true, "e1/g1/Events:new e2/g1/Events:new e1/g2/Events:old e3/g1/Work:new "},
        {true, "e3", "", "Events", false, nullptr},
        // An address change with no filter would reach every user's reminders.
        {true, "", "", "", false, nullptr},
    };
    for (const auto& c : cases) {
        Fill();
        EXPECT_EQ(ModifyReminders(c.Update, c.Event, c.Group, c.Folder, "new@example.com"), c.Result)
            << c.Event << "/" << c.Group << "/" << c.Folder;
        std::string left = Left();
        for (size_t p; (p = left.find("@example.com")) != std::string::npos;) left.erase(p, 12);
        // A null Left in the table stands for a list that must be unchanged, with all four
        // reminders at their old address.
        EXPECT_EQ(left, c.Left ? c.Left : all) << c.Update << " " << c.Event << "/" << c.Group << "/" << c.Folder;
    }
}

TEST(ReminderList, WithoutAListNothingChanges) {
    // An earlier test may have left a list behind, so it is removed to reach the state with none.
    FiniReminderList();
    EXPECT_EQ(ReminderList(), nullptr);
    EXPECT_FALSE(ModifyReminders(false, "", "", "", ""));
    InitReminderList();
    auto* r = new TReminderObject;
    ReminderList()->Add(r);
    InitReminderList();  // a second start keeps the list and what it holds
    EXPECT_EQ(ReminderList()->Count(), 1);
    EXPECT_TRUE(ModifyReminders(false, "", "", "", ""));
    EXPECT_EQ(ReminderList()->Count(), 0);
}

} // namespace
} // namespace corvane
