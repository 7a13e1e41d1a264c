// The account record's stored layout: every field of TUserSetting at its
// file offset and width, and a reviewed users.cfg fixture that shows any
// drift of layout, scramble or password form.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "AccountsTestSupport.h"
#include "accounts/AccountUnit.h"

namespace corvane {
namespace {

using testing::AccountsTest;
using testing::CheckLayout;
using testing::TLayoutRow;

// Pins the stored form of account records from three sides: the place of the fields in memory, the
// reading of a known file, and the writing of the same file. The layout table catches a moved or
// resized field by name, while the two fixture tests share FixtureRecords and one hex dump, so
// reading and writing are held to the same bytes. A change to the record, to its scrambling or to
// the password form must keep all three passing, or existing users.cfg files would no longer be
// read correctly.
TEST(StoredLayouts, EveryAccountRecordFieldSitsAtItsFileOffset) {
    using TRecord = TUserSetting;
    // Each row gives a field, its offset from the start of the whole record and its width in
    // bytes. Offsets repeat because the account types overlay one another from 516 on: MailBox,
    // OwnerAddress, Application and CatalogFile all start there. Fields are packed without
    // alignment: Name takes 251 bytes from 4, so the four-byte TrueDomainIndex starts at 255.
    // Nested members count from the record too: Filter starts at 785 and has four one-byte
    // members, so Filter.Contain is at 789, and its 256 bytes complete Filter's 260.
    const std::vector<TLayoutRow<TRecord>> rows = {
    LAYOUT_ROW(Attribute, 0, 1),
    LAYOUT_ROW(_Fill1, 1, 1),
    LAYOUT_ROW(BW, 2, 2),
    LAYOUT_ROW(Name, 4, 251),
    LAYOUT_ROW(TrueDomainIndex, 255, 4),
    LAYOUT_ROW(OtherAccess, 259, 1),
    LAYOUT_ROW(Alias, 260, 256),
    LAYOUT_ROW(MailBox, 516, 128),
    LAYOUT_ROW(AccountDisabled, 644, 1),
    LAYOUT_ROW(AccountValid, 645, 1),
    LAYOUT_ROW(InboxCountLimit, 646, 2),
    LAYOUT_ROW(AccountValidTill, 648, 8),
    LAYOUT_ROW(XEnvelopeTo, 656, 1),
    LAYOUT_ROW(U_ID_1, 657, 1),
    LAYOUT_ROW(ValidityReport, 658, 1),
    LAYOUT_ROW(_Fill3, 659, 1),
    LAYOUT_ROW(ValidityReportDays_InactiveFor, 660, 4),
    LAYOUT_ROW(AuthMode, 664, 1),
    LAYOUT_ROW(AccountType, 665, 1),
    LAYOUT_ROW(IMAPMailbox, 666, 92),
    LAYOUT_ROW(UserFlags, 758, 2),
    LAYOUT_ROW(MaxMessageSize, 760, 4),
    LAYOUT_ROW(SpamAdmin, 764, 1),
    LAYOUT_ROW(ExcludeFlags, 765, 1),
    LAYOUT_ROW(SpamFolder, 766, 1),
    LAYOUT_ROW(ReportMode, 767, 1),
    LAYOUT_ROW(DummyA, 768, 1),
    LAYOUT_ROW(ETRN, 769, 1),
    LAYOUT_ROW(DeleteExpire, 770, 1),
    LAYOUT_ROW(NULL_, 771, 1),
    LAYOUT_ROW(Password, 772, 128),
    LAYOUT_ROW(AuthModeValue, 900, 117),
    LAYOUT_ROW(_Fill5, 1017, 1),
    LAYOUT_ROW(NumberLimitHi, 1018, 2),
    LAYOUT_ROW(DummyE, 1020, 2),
    LAYOUT_ROW(DomainAdminType, 1022, 1),
    LAYOUT_ROW(CopiesFlags, 1023, 1),
    LAYOUT_ROW(NumberLimitLo, 1024, 2),
    LAYOUT_ROW(MBLimit, 1026, 2),
    LAYOUT_ROW(MailBoxPath, 1028, 128),
    LAYOUT_ROW(AlternateEmail, 1156, 128),
    LAYOUT_ROW(Properties, 1284, 12),
    LAYOUT_ROW(ForwardTo, 1296, 256),
    LAYOUT_ROW(RespondWithValidity, 1552, 128),
    LAYOUT_ROW(ReplyFrom, 1680, 64),
    LAYOUT_ROW(DummyD, 1744, 64),
    LAYOUT_ROW(Copies, 1808, 256),
    LAYOUT_ROW(ValidReport, 2064, 256),
    LAYOUT_ROW(DeleteOlder, 2320, 1),
    LAYOUT_ROW(U_ID_2, 2321, 1),
    LAYOUT_ROW(U_ID_3, 2322, 1),
    LAYOUT_ROW(U_ID_4, 2323, 1),
    LAYOUT_ROW(DeleteOlderDays, 2324, 4),
    LAYOUT_ROW(ForwardOlder, 2328, 1),
    LAYOUT_ROW(_Fill8, 2329, 3),
    LAYOUT_ROW(ForwardOlderDays, 2332, 4),
    LAYOUT_ROW(ForwardOlderTo, 2336, 256),
    LAYOUT_ROW(RemoteAddress, 2592, 128),
    LAYOUT_ROW(DummyValue, 2720, 128),
    LAYOUT_ROW(OwnerAddress, 516, 256),
    LAYOUT_ROW(CopyToOwner, 772, 1),
    LAYOUT_ROW(DigestConfirmed, 773, 1),
    LAYOUT_ROW(MailingListFile, 774, 256),
    LAYOUT_ROW(ListServer, 1030, 1),
    LAYOUT_ROW(SendToSender, 1031, 1),
    LAYOUT_ROW(SubListFile, 1032, 256),
    LAYOUT_ROW(SendAllLists, 1288, 1),
    LAYOUT_ROW(HeaderFile, 1289, 256),
    LAYOUT_ROW(FooterFile, 1545, 256),
    LAYOUT_ROW(Moderated, 1801, 1),
    LAYOUT_ROW(ModeratedPassword, 1802, 128),
    LAYOUT_ROW(DenyEXPNList, 1930, 1),
    LAYOUT_ROW(MaxList, 1931, 1),
    LAYOUT_ROW(MaxListSize, 1932, 4),
    LAYOUT_ROW(SetValue, 1936, 1),
    LAYOUT_ROW(HeaderValue, 1937, 128),
    LAYOUT_ROW(HelpFile, 2065, 256),
    LAYOUT_ROW(MembersOnly, 2321, 1),
    LAYOUT_ROW(SetSender, 2322, 1),
    LAYOUT_ROW(ValueMode, 2323, 1),
    LAYOUT_ROW(AddToSubject, 2324, 128),
    LAYOUT_ROW(JoinR, 2452, 1),
    LAYOUT_ROW(LeaveR, 2453, 1),
    LAYOUT_ROW(ListsR, 2454, 1),
    LAYOUT_ROW(WhichR, 2455, 1),
    LAYOUT_ROW(ReviewR, 2456, 1),
    LAYOUT_ROW(ListSubject, 2457, 1),
    LAYOUT_ROW(ListSender, 2458, 1),
    LAYOUT_ROW(SeparateTo, 2459, 1),
    LAYOUT_ROW(ServerModerated, 2460, 1),
    LAYOUT_ROW(ListNotify, 2461, 1),
    LAYOUT_ROW(RemoveDeadAddresses, 2462, 1),
    LAYOUT_ROW(DefaultRights, 2463, 1),
    LAYOUT_ROW(ListBatch, 2464, 4),
    LAYOUT_ROW(Personalized, 2468, 1),
    LAYOUT_ROW(GroupwareFlags, 2469, 1),
    LAYOUT_ROW(GroupwareRightsDefault, 2470, 1),
    LAYOUT_ROW(MaxMembers, 2471, 4),
    LAYOUT_ROW(EditSentDate, 2475, 1),
    LAYOUT_ROW(CheckMailbox, 2476, 1),
    LAYOUT_ROW(GSpamFolder, 2477, 1),
    LAYOUT_ROW(ServicesAccess, 2478, 4),
    LAYOUT_ROW(HABFoldername, 2482, 128),
    LAYOUT_ROW(Application, 516, 256),
    LAYOUT_ROW(Parameters, 772, 256),
    LAYOUT_ROW(ExecForwardCopy, 1028, 256),
    LAYOUT_ROW(ExecType, 1284, 1),
    LAYOUT_ROW(ExecPass, 1285, 256),
    LAYOUT_ROW(ResourceType, 516, 1),
    LAYOUT_ROW(ResourceUnavailable, 517, 1),
    LAYOUT_ROW(ResourceAllowConflicts, 518, 1),
    LAYOUT_ROW(ResourceManagers, 519, 256),
    LAYOUT_ROW(ResourceOrganizersFile, 775, 256),
    LAYOUT_ROW(ResourceNotificationToManager, 1031, 1),
    LAYOUT_ROW(MailAddress, 516, 256),
    LAYOUT_ROW(SMSIntoSubject, 772, 1),
    LAYOUT_ROW(_Fill10, 773, 3),
    LAYOUT_ROW(Size, 776, 4),
    LAYOUT_ROW(SendTo, 780, 1),
    LAYOUT_ROW(SendFrom, 781, 1),
    LAYOUT_ROW(SendSubject, 782, 1),
    LAYOUT_ROW(SendBody, 783, 1),
    LAYOUT_ROW(SendDateTime, 784, 1),
    LAYOUT_ROW(Filter, 785, 260),
    LAYOUT_ROW(SMSForwardCopy, 1045, 256),
    LAYOUT_ROW(SkipAttach, 1301, 1),
    LAYOUT_ROW(SMSSender, 1302, 1),
    LAYOUT_ROW(SMSCount, 1303, 1),
    LAYOUT_ROW(SMSFilterFile, 1304, 256),
    LAYOUT_ROW(SMSSubject, 1560, 256),
    LAYOUT_ROW(SMSBody, 1816, 256),
    LAYOUT_ROW(SMSFile, 2072, 256),
    LAYOUT_ROW(SMSFrom, 2328, 256),
    LAYOUT_ROW(IMNotify, 2584, 1),
    LAYOUT_ROW(Activity, 516, 1),
    LAYOUT_ROW(ActivityValue, 517, 256),
    LAYOUT_ROW(FilterFile, 773, 256),
    LAYOUT_ROW(ExternalFilter, 1029, 1),
    LAYOUT_ROW(ExternalFilterFile, 1030, 256),
    LAYOUT_ROW(ExternalDomain, 1286, 1),
    LAYOUT_ROW(SaveTo, 1287, 256),
    LAYOUT_ROW(ExternalFilterType, 1543, 1),
    LAYOUT_ROW(CatalogFile, 516, 256),
    LAYOUT_ROW(CatalogSender, 772, 1),
    LAYOUT_ROW(CatalogGet, 773, 1),
    LAYOUT_ROW(CatalogDir, 774, 1),
    LAYOUT_ROW(CatalogSubject, 775, 1),
    LAYOUT_ROW(CatalogPassword, 776, 128),
    LAYOUT_ROW(CatalogSendTo, 904, 1),
    LAYOUT_ROW(Properties.Admin, 1284, 1),
    LAYOUT_ROW(Properties.MaxBox, 1285, 1),
    LAYOUT_ROW(Properties._Fill6, 1286, 2),
    LAYOUT_ROW(Properties.MaxBoxSize, 1288, 4),
    LAYOUT_ROW(Properties.RespondOnlyIfToMe, 1292, 1),
    LAYOUT_ROW(Properties.Respond, 1293, 1),
    LAYOUT_ROW(Properties.ServicesAccess, 1294, 1),
    LAYOUT_ROW(Properties.RemoteAddress, 1295, 1),
    LAYOUT_ROW(Copies.MailIn, 1808, 128),
    LAYOUT_ROW(Copies.MailOut, 1936, 128),
    LAYOUT_ROW(Filter.FilterType, 785, 1),
    LAYOUT_ROW(Filter.Send, 786, 1),
    LAYOUT_ROW(Filter.HeaderType, 787, 1),
    LAYOUT_ROW(Filter.ContainType, 788, 1),
    LAYOUT_ROW(Filter.Contain, 789, 256),
    };
    CheckLayout(rows);
}

// The two records of users2.cfg.hex: a user whose password "secret" is
// stored enciphered, and a mailing list whose moderator password is kept as
// stored even though it looks enciphered.
std::vector<TUserSetting> FixtureRecords() {
    // The password is given in plain form here, as the reader returns it; the enciphered form
    // exists only in the file.
    TUserSetting user = testing::MakeUser("john;jd", "secret");
    user.Name = "John Doe";
    user.TrueDomainIndex = 1;
    user.MailBox = "john";
    // A half is exact in binary, so the eight-byte value can be compared for equality after
    // reading.
    user.AccountValidTill = 46000.5;
    user.MaxMessageSize = 1000;
    user.MailBoxPath = "example.com\\john\\";
    user.Properties.MaxBoxSize = 2048;
    user.Copies.MailOut = "archive@example.com";
    // Two different values near the two ends of the user's part, at 657 and 2323, so that a shift
    // or a swap between them shows.
    user.U_ID_1 = 1;
    user.U_ID_4 = 4;
    TUserSetting list = testing::MakeRecord(aaMailingList, "staff");
    // From here the list fields reuse bytes that mean something else in a user: OwnerAddress
    // covers 516 to 771, where a user has MailBox and, at 657, U_ID_1.
    list.OwnerAddress = "john@example.com";
    list.MailingListFile = "example.com\\staff.txt";
    list.ModeratedPassword = "~#1AAAA";
    list.MaxListSize = 50;
    list.HABFoldername = "Staff";
    // The order is the order in the file: index 0 is the user and index 1 the list. A value
    // changed here needs the hex dump changed with it.
    return {user, list};
}

TEST_F(AccountsTest, StoredUsersFixtureReadsBackEveryField) {
    // The dump is turned back into raw bytes, so this test reads a file that the writer under test
    // had no part in.
    Put("example.com/users.cfg", testing::ParseHexDump(testing::ReadTestData("users2.cfg.hex")));
    const auto expected = FixtureRecords();
    TUserSetting read;
    ASSERT_EQ(ReadAccountRecordAt("example.com", read, 0), 2);
    EXPECT_EQ(read.Password.Str(), "secret");
    TUserSetting want = expected[0];
    // Compares the whole record, fill bytes and the unused tails of strings included, so these
    // must also match between the file and the built record. The named checks that follow still
    // run if this one fails and help to show which field is off.
    EXPECT_EQ(std::memcmp(&read, &want, sizeof read), 0);
    // The unary plus passes a plain value; the record is packed, and EXPECT_EQ would otherwise
    // take a reference to a field that may be unaligned.
    EXPECT_EQ(+read.AccountValidTill, 46000.5);
    EXPECT_EQ(+read.MaxMessageSize, 1000u);
    EXPECT_EQ(+read.Properties.MaxBoxSize, 2048);
    EXPECT_EQ(read.Copies.MailOut.Str(), "archive@example.com");
    // The same variable is read into again, so the list record must replace all of the user's
    // bytes for the comparison below to hold.
    ASSERT_EQ(ReadAccountRecordAt("example.com", read, 1), 2);
    want = expected[1];
    EXPECT_EQ(std::memcmp(&read, &want, sizeof read), 0);
    EXPECT_EQ(read.ModeratedPassword.Str(), "~#1AAAA");
    EXPECT_EQ(+read.MaxListSize, 50);
}

TEST_F(AccountsTest, WritingTheFixtureRecordsGivesTheStoredBytes) {
    // Needed for the user's password to be written enciphered, as the fixture has it.
    MailSettings().EncryptPasswords = 1;
    for (const TUserSetting& record : FixtureRecords()) {
        // Set to -1 anew for each record so that both are appended, the first to a file that does
        // not exist yet; an index of 0 on the second turn would replace the user with the list.
        int32_t index = -1;
        ASSERT_TRUE(WriteAccountRecord("example.com", record, index));
    }
    // The dumps are compared as text, so the fixture must be laid out just as MakeHexDump prints
    // it; a dump with the same bytes in another arrangement would pass the reading test and fail
    // here. The enciphering must also give the same result on every run.
    EXPECT_EQ(testing::MakeHexDump(Get("example.com/users.cfg")), testing::ReadTestData("users2.cfg.hex"));
}

} // namespace
} // namespace corvane
