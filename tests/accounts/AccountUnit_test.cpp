// users.cfg: reading records by index, finding an alias, writing in place or
// appending, and the stored password form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "AccountsTestSupport.h"
#include "accounts/AccountUnit.h"
#include "platform/FileOpenHook.h"

namespace corvane {
namespace {

using testing::AccountsTest;
using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

// Stored images are read here without the reader under test: Stored returns the raw bytes of
// users.cfg and StoredRecord unscrambles one record itself. A password therefore shows up in its
// stored form, while ReadAccountRecordAt hands back the plain one, and the tests compare the two.
class UsersFileTest : public AccountsTest {
protected:
    std::string Stored() const { return Get("example.com/users.cfg"); }
    // Scrambling again from position 0 undoes what the writer did, since each record is scrambled
    // on its own. The copy has no bounds check, so Index must name a record already known to be in
    // the file.
    TUserSetting StoredRecord(int32_t Index) const {
        TUserSetting r;
        const std::string data = Stored();
        std::memcpy(&r, data.data() + size_t(Index) * UserSettingSize, sizeof r);
        ScrambleConfigRecord(&r, UserSettingSize, 0);
        return r;
    }
    // A recognisable value for the out argument: if the alias is still "untouched" after a read,
    // the reader neither filled nor cleared the record.
    static TUserSetting Marker() {
        TUserSetting r = MakeUser("untouched");
        r.MaxMessageSize = 77;
        return r;
    }
};

TEST_F(UsersFileTest, DomainWithoutFileHasNoRecordsUntilTheFirstWriteCreatesIt) {
    TUserSetting r = Marker();
    // The result is the number of records in the file, not a success flag, so a missing file gives
    // 0 and leaves r alone.
    EXPECT_EQ(ReadAccountRecordAt("example.com", r, 0), 0);
    EXPECT_EQ(r.Alias.Str(), "untouched");
    EXPECT_EQ(FindAccountIndex("example.com", "john"), -1);
    // The index goes both ways: -1 asks for an append, and the position taken comes back in it.
    int32_t index = -1;
    ASSERT_TRUE(WriteAccountRecord("example.com", MakeUser("john"), index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Stored().size(), size_t(UserSettingSize));
    EXPECT_EQ(FindAccountIndex("example.com", "john"), 0);
}

TEST_F(UsersFileTest, WritesAppendAtMinusOneOrTheCountRewriteInsideAndRefuseHoles) {
    Put("example.com/users.cfg", StoredRecords({MakeUser("a"), MakeUser("b")}));
    // The rows share one file and depend on their order. It starts with 2 records; -1 appends at
    // 2, 3 then equals the count and appends again, 1 rewrites within the 4, and the two refusals
    // leave both the size and the index as they were.
    struct Case {
        int32_t Index;
        bool Ok;
        int32_t Final;
        size_t Records;
    } cases[] = {
        {-1, true, 2, 3},  // append
        {3, true, 3, 4},   // the count: append
        {1, true, 1, 4},   // in place
        {5, false, 5, 4},  // past the count: a hole
        {-2, false, -2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Index);
        // The write changes its index argument, so a copy goes in and the row keeps the requested
        // value.
        int32_t index = c.Index;
        const std::string alias = "new" + std::to_string(c.Index);
        EXPECT_EQ(WriteAccountRecord("example.com", MakeUser(alias), index), c.Ok);
        EXPECT_EQ(index, c.Final);
        ASSERT_EQ(Stored().size(), c.Records * UserSettingSize);
        if (c.Ok) {
            EXPECT_EQ(StoredRecord(index).Alias.Str(), alias);
        }
    }
    EXPECT_EQ(StoredRecord(0).Alias.Str(), "a");
    EXPECT_NE(testing::TLogCapture::Joined().find("not written"), std::string::npos);
}

TEST_F(UsersFileTest, ReadsOnlyWholeRecordsInsideTheFile) {
    // A damaged file: two records and a partial third.
    Put("example.com/users.cfg", StoredRecords({MakeUser("a"), MakeUser("b")}) + std::string(100, 'x'));
    // Only whole records count, so two records and 100 stray bytes give 2. Index 2 would be the
    // torn record and must be refused like the ones far outside.
    for (int32_t index : {-1, 2, 3, 1000000}) {
        SCOPED_TRACE(index);
        TUserSetting r = Marker();
        EXPECT_EQ(ReadAccountRecordAt("example.com", r, index), 2);
        EXPECT_EQ(r.Alias.Str(), "untouched");
    }
    TUserSetting r = Marker();
    EXPECT_EQ(LoadAccountByIndex("example.com", r, 1), 2);
    EXPECT_EQ(r.Alias.Str(), "b");
}

TEST_F(UsersFileTest, LengthBytesBeyondTheirFieldAreClampedOnRead) {
    // A string field is a length byte and its characters. Without the clamp, a length of 200 in a
    // field of 127 would make Str() run on into the fields behind it.
    TUserSetting raw = MakeUser("john");
    raw.MailBox.Len = 200;  // the field holds 127 characters
    std::memset(raw.MailBox.Chars, 'm', sizeof raw.MailBox.Chars);
    raw.Name.Len = 255;  // the field holds 250
    Put("example.com/users.cfg", StoredRecords({raw}));
    TUserSetting r;
    ASSERT_EQ(ReadAccountRecordAt("example.com", r, 0), 1);
    EXPECT_EQ(r.MailBox.Str(), std::string(127, 'm'));
    EXPECT_EQ(r.Name.Str().size(), 250u);
}

TEST_F(UsersFileTest, EncipheredPasswordsAreStoredAsPrefixAndBase64AndReadBackPlain) {
    MailSettings().EncryptPasswords = 1;
    const TUserSetting user = MakeUser("john", "s3cret pass");
    int32_t first = -1, second = -1;
    ASSERT_TRUE(WriteAccountRecord("example.com", user, first));
    ASSERT_TRUE(WriteAccountRecord("example.com", user, second));
    EXPECT_EQ(user.Password.Str(), "s3cret pass");  // the caller's record stays plain
    const std::string stored = StoredRecord(0).Password.Str();
    EXPECT_EQ(stored.substr(0, 3), "~#1");
    EXPECT_TRUE(IsEncipheredPassword(stored));
    // Equal passwords give equal stored text at index 0 and 1, so a record can be deciphered
    // without reading the ones before it.
    EXPECT_EQ(StoredRecord(1).Password.Str(), stored);  // the cipher restarts for every password
    TUserSetting r;
    ReadAccountRecordAt("example.com", r, 1);
    EXPECT_EQ(r.Password.Str(), "s3cret pass");
}

TEST_F(UsersFileTest, PlainPasswordsThatLookEncipheredSurviveTheRoundTrip) {
    // Encryption off: only a password starting "~#" is enciphered, so that it
    // cannot be taken for the stored form on the way back.
    for (std::string password : {"~#", "~#pass", "~#1AAAA", "~#1", "plain~#", ""}) {
        SCOPED_TRACE(password);
        int32_t index = -1;
        ASSERT_TRUE(WriteAccountRecord("example.com", MakeUser("u", password), index));
        const std::string stored = StoredRecord(index).Password.Str();
        // Compares two truths: the stored text starts with "~#" exactly when the password does,
        // whether or not it was enciphered.
        EXPECT_EQ(stored.substr(0, 2) == "~#", password.substr(0, 2) == "~#");
        TUserSetting r;
        ReadAccountRecordAt("example.com", r, index);
        EXPECT_EQ(r.Password.Str(), password);
    }
}

TEST_F(UsersFileTest, OnlyThePrefixWithValidBase64IsDecodedOnRead) {
    VeryShortString enciphered;
    enciphered = "abc";
    MailSettings().EncryptPasswords = 1;
    // Converts in place. "abc" does not start with "~#", so the setting must be on for it to be
    // enciphered; it is turned off again before the reads, which shows that decoding goes by the
    // stored form and not by the setting.
    ASSERT_TRUE(ConvertStoredPassword(enciphered, true));
    MailSettings().EncryptPasswords = 0;
    struct Case {
        std::string Stored;
        std::string Read;
    } cases[] = {
        {enciphered.Str(), "abc"},
        {"~#", "~#"},
        {"~#2" + enciphered.Str().substr(3), "~#2" + enciphered.Str().substr(3)},
        {"~#1not base64!", "~#1not base64!"},
        {"~#1AAA", "~#1AAA"},     // not a whole number of groups
        {"~#1A=AA", "~#1A=AA"},   // padding inside
        {"~#pass", "~#pass"},
    };
    std::vector<TUserSetting> records;
    for (const Case& c : cases) records.push_back(MakeUser("u", c.Stored));
    // A list's password field is never decoded.
    TUserSetting list = MakeRecord(aaMailingList, "list");
    // The same text that decodes to "abc" in a user's password must come back unchanged from a
    // list.
    list.ModeratedPassword = enciphered.Str();
    records.push_back(list);
    Put("example.com/users.cfg", StoredRecords(records));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Stored);
        TUserSetting r;
        ReadAccountRecordAt("example.com", r, int32_t(i));
        EXPECT_EQ(r.Password.Str(), cases[i].Read);
    }
    TUserSetting r;
    // The list was pushed after the cases, so its index equals their number.
    ReadAccountRecordAt("example.com", r, int32_t(std::size(cases)));
    EXPECT_EQ(r.ModeratedPassword.Str(), enciphered.Str());
}

TEST_F(UsersFileTest, PasswordTooLongToEncipherFailsTheWriteWithoutLoggingIt) {
    MailSettings().EncryptPasswords = 1;
    // In base64, 93 bytes take 124 characters, or 127 with the three of the prefix. One more byte
    // opens another group of four and makes 131, which no longer fits.
    const std::string fits(93, 'p');
    const std::string tooLong = std::string(93, 'q') + "Z";
    int32_t index = -1;
    ASSERT_TRUE(WriteAccountRecord("example.com", MakeUser("fits", fits), index));
    TUserSetting r;
    ReadAccountRecordAt("example.com", r, 0);
    EXPECT_EQ(r.Password.Str(), fits);
    index = -1;
    EXPECT_FALSE(WriteAccountRecord("example.com", MakeUser("long", tooLong), index));
    // A refused append leaves the index at -1 and the file at its one record.
    EXPECT_EQ(index, -1);
    EXPECT_EQ(Stored().size(), size_t(UserSettingSize));
    const std::string log = testing::TLogCapture::Joined();
    // The log line must name the account so that the failure can be traced, but must not hold a
    // run of the password's characters.
    EXPECT_NE(log.find("long@example.com"), std::string::npos);
    EXPECT_EQ(log.find("qqqq"), std::string::npos);
}

TEST_F(UsersFileTest, FindsTheFirstRecordSharingAnAlias) {
    // The group's pattern *sales* lets "presales2" find the record whose alias is "[sales]".
    Put("groups.dat", "[sales]\n*sales*\n");
    Put("example.com/users.cfg",
        StoredRecords({MakeUser("john;jd"), MakeUser(" Mary ; m"), MakeUser("[sales]"), MakeUser("jd;other")}));
    // Aliases is itself a list, and one shared entry is enough: "x; mary" finds record 1 through
    // its second entry. Case and surrounding blanks do not count. "jd" stands in records 0 and 3
    // and the lower index wins; empty entries match nothing.
    struct Case {
        const char* Aliases;
        int32_t Index;
    } cases[] = {
        {"john", 0},           {"JD", 0},  // the first record that has it
        {"x; mary", 1},        {"M", 1},
        {"presales2", 2},      // through the group's patterns
        {"other", 3},          {"nobody", -1},
        {"", -1},              {";;", -1},
        {"joh", -1},           // whole entries only
    };
    for (const Case& c : cases) EXPECT_EQ(FindAccountIndex("example.com", c.Aliases), c.Index) << c.Aliases;
}

// Opens of users.cfg that would not create it fail, as a file that is there
// but cannot be opened for writing does.
int FailExistingRecordOpens(const char* OsPath, bool Create) {
    // Zero lets the open go ahead. Creating opens are let through on purpose: a writer that
    // answered the failed open by creating the file would succeed, and the lost records would
    // show.
    return !Create && std::string_view(OsPath).ends_with("/users.cfg") ? EIO : 0;
}

TEST_F(UsersFileTest, AFileThatWillNotOpenIsNeverRecreatedEmpty) {
    const std::string records = StoredRecords({MakeUser("a"), MakeUser("b")});
    Put("example.com/users.cfg", records);
    SetOpenHookForTesting(FailExistingRecordOpens);
    // Both an append and a rewrite in place must fail, with the index and the file's bytes
    // unchanged.
    for (int32_t start : {-1, 0}) {
        int32_t index = start;
        EXPECT_FALSE(WriteAccountRecord("example.com", MakeUser("new"), index));
        EXPECT_EQ(index, start);
        EXPECT_EQ(Stored(), records);
    }
    // A missing file is still created on the first write.
    int32_t index = -1;
    // The hook goes by the end of the path, so it covers this domain's users.cfg too; what differs
    // here is that there is no file to lose.
    EXPECT_TRUE(WriteAccountRecord("other.com", MakeUser("x"), index));
    SetOpenHookForTesting(nullptr);
    EXPECT_EQ(Get("other.com/users.cfg").size(), size_t(UserSettingSize));
    EXPECT_NE(testing::TLogCapture::Joined().find("users.cfg cannot be opened"), std::string::npos)
        << testing::TLogCapture::Joined();
    // With the hook gone the append lands at 2, right behind the two records that the refused
    // writes left alone.
    index = -1;
    EXPECT_TRUE(WriteAccountRecord("example.com", MakeUser("new"), index));
    EXPECT_EQ(index, 2);
}

// A found record is the one at its index, read as ReadAccountRecordAt reads
// it, on both sides of a scan block and with a torn record at the end.
TEST_F(UsersFileTest, TheFoundRecordIsTheOneAtItsIndex) {
    std::vector<TUserSetting> users;
    for (int i = 0; i < 130; ++i) users.push_back(MakeUser("u" + std::to_string(i), "pw" + std::to_string(i)));
    Put("example.com/users.cfg", StoredRecords(users) + std::string(100, 'x'));
    // The indices lie on both sides of 64 and 128, and 129 is the last whole record before the
    // torn bytes.
    for (int i : {0, 63, 64, 65, 127, 128, 129}) {
        auto r = std::make_unique<TUserSetting>();
        auto q = std::make_unique<TUserSetting>();
        EXPECT_EQ(FindAccountRecord("example.com", "U" + std::to_string(i), *r), i);
        EXPECT_EQ(ReadAccountRecordAt("example.com", *q, i), 130);
        // Comparing the whole structure also covers the bytes behind each string's length, so both
        // ways of reading must treat the record alike, password included.
        EXPECT_EQ(std::memcmp(r.get(), q.get(), sizeof(TUserSetting)), 0) << i;
        EXPECT_EQ(std::string(r->Password.View()), "pw" + std::to_string(i));
    }
    auto r = std::make_unique<TUserSetting>();
    EXPECT_EQ(FindAccountRecord("example.com", "nobody;", *r), -1);
    EXPECT_EQ(FindAccountRecord("gone.com", "u1", *r), -1);
}

TEST_F(UsersFileTest, DomainsThatNameNoFolderOfTheTreeHaveNoRecords) {
    // A record in the root folder is the bait: if "" or "example.com\\.." were simply joined into
    // a path, the lookup would find john there and the count would be 1.
    Put("users.cfg", StoredRecords({MakeUser("john")}));
    Put("example.com/users.cfg", StoredRecords({MakeUser("john")}));
    for (const char* domain : {"", ".", "..", "example.com\\..", "../example.com", "a:b"}) {
        SCOPED_TRACE(domain);
        TUserSetting r;
        EXPECT_EQ(ReadAccountRecordAt(domain, r, 0), 0);
        EXPECT_EQ(FindAccountIndex(domain, "john"), -1);
        // An append would otherwise create a missing file, so the write has to refuse the domain
        // name itself.
        int32_t index = -1;
        EXPECT_FALSE(WriteAccountRecord(domain, MakeUser("x"), index));
    }
}

} // namespace
} // namespace corvane
