/*
 * Checks the IMAP helpers for mailbox name encoding, folder name normalising, the spam folder
 * decision and message file names. The encoding is tested from three sides: fixed tables, random
 * names sent through encoder and decoder, and a Perl child process that answers one line per
 * question. The folder tests change process-wide settings, so their fixture saves these before
 * each test and puts them back afterwards. The file name tests work below a temporary folder and
 * compare both given and generated names.
 */
#include "accounts/IMAPTools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/RecipientRules.h"
#include "lib/FileUnit.h"
#include "lib/NumberUnit.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "runtime/SharedSettings.h"
#include "support/ChildProcess.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

using corvane::testing::TChildProcess;

// The digits must come out in the same case as Perl's unpack('H*'), which is lower case, because
// the peer test compares the two strings directly.
std::string Hex(std::string_view S) { return StrToHex(S, false); }

// ---- Modified UTF-7 ----

struct TUTF7Case {
    std::u16string Name;
    std::string Encoded;
};

// Each row is checked in both directions, so only canonical encodings belong here; tolerated
// variants go into the decoding test below. Example: three U+00E9 are the bytes 00 E9 00 E9 00 E9,
// and these six bytes give exactly the eight characters AOkA6QDp, with no bits left over. A
// literal "&" ends a run, which is why the last row has two runs around "&-".
const TUTF7Case UTF7Cases[] = {
    {u"", ""},
    {u"INBOX", "INBOX"},
    {u"a&b", "a&-b"},
    {u"&", "&-"},
    {u"a-b,c/d.e~f", "a-b,c/d.e~f"},
    {u"~p\u00e9ter/mail", "~p&AOk-ter/mail"},
    {u"\u00e9\u00e9\u00e9", "&AOkA6QDp-"},
    {u"\u53f0\u5317", "&U,BTFw-"},  // "/" of the Base64 written as ","
    {u"Entw\u00fcrfe & Notizen", "Entw&APw-rfe &- Notizen"},
    {u"\U0001F600x", "&2D3eAA-x"},  // a surrogate pair is one run of two units
    {u"a\u0001b", "a&AAE-b"},  // control characters are encoded, not copied
    {u"tab\there", "tab&AAk-here"},
    {u"\u007f", "&AH8-"},
    {u"\u00e9&\u00e9", "&AOk-&-&AOk-"},
};

TEST(IMAPUTF7Test, EncodesAndDecodesTheTable) {
    for (const TUTF7Case& c : UTF7Cases) {
        EXPECT_EQ(EncodeIMAPUTF7(c.Name), c.Encoded) << Hex(WideToUtf8(c.Name));
        EXPECT_EQ(DecodeIMAPUTF7(c.Encoded), c.Name) << c.Encoded;
    }
}

TEST(IMAPUTF7Test, BadInputGivesThePartsThatCanBeRead) {
    // Decoding has no error result, so each row fixes what survives. In "&AO-z" the two characters
    // carry 12 bits, enough for the single byte 00 but not for a 16-bit unit, so only the "z"
    // after the run remains. The row with "\x80" expects the euro sign and therefore needs a
    // system code page that maps it so, as Windows-1252 does.
    const struct {
        std::string Text;
        std::u16string Decoded;
    } cases[] = {
        {"abc&", u"abc"},  // a last "&" without "-" drops the rest
        {"a&AOk", u"a"},
        {"x&AOk-y&U,BTFw", u"x\u00e9y"},
        {"&AO-z", u"z"},  // one byte: an odd count gives no characters
        {"&AOkA-", u""},  // three bytes
        {"x&!!!-y", u"xy"},  // outside the alphabet: skipped
        {"&A!O*k-", u"\u00e9"},
        {"&AOk=-", u"\u00e9"},  // padding is tolerated
        {"--&--", u"--&-"},
        {"&&-", u""},  // "&" inside a run is no Base64 character
        {"\xe9t\xe9", u"\u00e9t\u00e9"},  // bytes outside runs: the system code page
        {"\x80", u"\u20ac"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"&2D0-", u"\xd83d"},  // a lone surrogate comes back as it was written
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeIMAPUTF7(c.Text), c.Decoded) << Hex(c.Text);
}

// Names drawn from printable ASCII (with the characters the encoding treats
// specially weighted up), control characters, Latin-1, the rest of the BMP
// and surrogate pairs; never lone surrogates or noncharacters, which the
// peer's UTF-16 layer replaces by U+FFFD.
std::u16string RandomName(std::mt19937& Rng) {
    // Nine characters, drawn with the indexes 0 to 8; index 9 would be the terminating null.
    // Adjust the range below when the list changes.
    static const char16_t Special[] = u"&-,/+=~. ";
    std::u16string s;
    // This counts draws, not code units: a surrogate pair adds two, so a name can reach 24 units.
    // Zero draws give the empty name, which is a wanted case.
    const int length = std::uniform_int_distribution<int>(0, 12)(Rng);
    for (int i = 0; i < length; ++i) {
        switch (std::uniform_int_distribution<int>(0, 6)(Rng)) {
        case 0:
            s += Special[std::uniform_int_distribution<int>(0, 8)(Rng)];
            break;
        case 1:
            s += static_cast<char16_t>(std::uniform_int_distribution<int>(0x20, 0x7e)(Rng));
            break;
        case 2:
            s += static_cast<char16_t>(std::uniform_int_distribution<int>(1, 0x1f)(Rng));
            break;
        case 3:
            s += static_cast<char16_t>(std::uniform_int_distribution<int>(0x7f, 0xff)(Rng));
            break;
        case 4:
            s += static_cast<char16_t>(std::uniform_int_distribution<int>(0x100, 0xd7ff)(Rng));
            break;
        case 5: {
            char32_t cp = std::uniform_int_distribution<char32_t>(0x10000, 0x10ffff)(Rng);
            // The last two code points of every plane are noncharacters. Stepping back by two
            // keeps the value in the same plane: 0x1FFFF becomes 0x1FFFD.
            if ((cp & 0xfffe) == 0xfffe) cp -= 2;
            // Example: U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and its
            // lower ten bits 0x200 give 0xDE00.
            s += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
            s += static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
            break;
        }
        default: {
            const int c = std::uniform_int_distribution<int>(0xe000, 0xfffd)(Rng);
            // U+FDD0 to U+FDEF are noncharacters too and move down to U+FCD0 to U+FCEF. The upper
            // bound 0xfffd of the draw already leaves out U+FFFE and U+FFFF.
            s += static_cast<char16_t>(c >= 0xfdd0 && c <= 0xfdef ? c - 0x100 : c);
        }
        }
    }
    return s;
}

TEST(IMAPUTF7Test, EncodingThenDecodingGivesEveryNameBack) {
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may give other names with another one.
    std::mt19937 rng(4711);
    for (int i = 0; i < 2000; ++i) {
        std::u16string name = RandomName(rng);
        // Lone surrogates too: the encoding carries code units, not code points.
        if (i % 4 == 0) name += static_cast<char16_t>(std::uniform_int_distribution<int>(0xd800, 0xdfff)(rng));
        const std::string encoded = EncodeIMAPUTF7(name);
        // Holds for signed and unsigned char alike: a byte above 0x7f is either negative and fails
        // the first bound, or fails the second.
        for (char c : encoded) ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << encoded;
        ASSERT_EQ(DecodeIMAPUTF7(encoded), name) << encoded;
    }
}

// Perl's Encode::IMAPUTF7 is the peer: for each generated name it gives its
// own encoding and its decoding of ours.
TEST(IMAPUTF7Test, AgreesWithPerlsEncoderBothWays) {
    // A separate short run finds out whether the module loads, so that a missing module skips the
    // test. A failure to start Perl at all fails it instead.
    TChildProcess probe;
    ASSERT_TRUE(probe.Start("/usr/bin/perl", {"-MEncode::IMAPUTF7", "-e", "print qq(ok\\n)"}));
    const std::string answer = probe.ReadLine();
    probe.Wait();
    if (answer != "ok")
        GTEST_SKIP() << "Perl's Encode::IMAPUTF7 is not installed (Debian package libencode-imaputf7-perl)";

    // The name travels as hex because it may contain tabs and line feeds, which would break the
    // line format; our encoding is printable ASCII and can go as it is. "$| = 1" flushes each
    // reply at once. Without it the replies would stay in Perl's buffer while the test waits for
    // one, and both sides would hang.
    static const char* Script = R"(
use strict; use Encode; use Encode::IMAPUTF7;
$| = 1;
while (my $line = <STDIN>) {
    chomp $line;
    my ($hex, $ours) = split /\t/, $line, 2;
    my $name = decode('utf8', pack('H*', $hex));
    my $enc = Encode::IMAPUTF7::encode('IMAP-UTF-7', $name);
    my $back = unpack('H*', encode('utf8', Encode::IMAPUTF7::decode('IMAP-UTF-7', $ours)));
    print "$enc\t$back\n";
}
)";
    TChildProcess perl;
    ASSERT_TRUE(perl.Start("/usr/bin/perl", {"-e", Script}));
    std::mt19937 rng(1729);
    for (int i = 0; i < 600; ++i) {
        const std::u16string name = RandomName(rng);
        const std::string utf8 = WideToUtf8(name);
        const std::string ours = EncodeIMAPUTF7(name);
        // Question and answer strictly alternate, so each reply belongs to the name just written.
        ASSERT_TRUE(perl.WriteLine(Hex(utf8) + "\t" + ours));
        const std::string reply = perl.ReadLine();
        const size_t tab = reply.find('\t');
        ASSERT_NE(tab, std::string::npos) << reply;
        const std::string theirs = reply.substr(0, tab);
        EXPECT_EQ(ours, theirs) << Hex(utf8);
        EXPECT_EQ(reply.substr(tab + 1), Hex(utf8)) << ours;
        EXPECT_EQ(DecodeIMAPUTF7(theirs), name) << theirs;
    }
    // End of input is what ends the script's loop, so this has to come before Wait.
    perl.CloseInput();
    EXPECT_EQ(perl.Wait(), 0);
}

// ---- Folder names ----

class IMAPFolderNameTest : public ::testing::Test {
protected:
    // The spam folder name, the shared settings and the recipient rules outlive a single test, so
    // all three are kept here for TearDown.
    void SetUp() override {
        SavedName = GetSpamFolderName();
        SavedShared = SharedSettings();
        SavedRules = GetRecipientRuleSettings();
    }
    void TearDown() override {
        SetSpamFolderName(SavedName);
        SharedSettings() = SavedShared;
        SetRecipientRuleSettings(SavedRules);
    }
    std::string SavedName;
    TSharedSettings SavedShared;
    TRecipientRuleSettings SavedRules;
};

TEST_F(IMAPFolderNameTest, NormalisesInboxAndTheSpamFolder) {
    // "inbox" is folded only as the whole name or when the given separator or "*" follows;
    // "Inboxes" and "My Inbox" stay as they are, and so does the part after the separator. The
    // spam folder is mapped only as a whole name, so "Spam\Sub" is kept even with MapSpam set.
    const struct {
        std::string Name;
        bool MapSpam;
        char Separator;
        bool UpperInbox;
        std::string Expected;
    } cases[] = {
        {"Inbox", false, '\\', false, "inbox"},
        {"inbox", false, '\\', true, "INBOX"},
        {"InBoX\\Sub\\Inner", false, '\\', false, "inbox\\Sub\\Inner"},
        {"inbox/Sub", false, '/', true, "INBOX/Sub"},
        {"inbox/Sub", false, '\\', true, "inbox/Sub"},  // not the separator
        {"Inbox*", false, '/', true, "INBOX*"},
        {"Inboxes", false, '\\', true, "Inboxes"},
        {"Inbo", false, '\\', true, "Inbo"},
        {"", true, '\\', true, ""},
        {"My Inbox", false, '\\', true, "My Inbox"},
        {"SPAM", true, '\\', false, "~spam"},
        {"spam", true, '/', true, "~spam"},
        {"SPAM", false, '\\', false, "SPAM"},
        {"Spam\\Sub", true, '\\', false, "Spam\\Sub"},
    };
    for (const auto& c : cases) {
        // The name is rewritten in place, so each row works on a copy.
        std::string name = c.Name;
        NormalizeIMAPFolderName(name, c.MapSpam, c.Separator, c.UpperInbox);
        EXPECT_EQ(name, c.Expected) << c.Name << " " << c.MapSpam << c.Separator << c.UpperInbox;
    }
}

TEST_F(IMAPFolderNameTest, SpamFolderNameIsSetAndComparedWithoutCase) {
    // Relies on the default name still being set, hence on every earlier test restoring it.
    EXPECT_EQ(SavedName, "Spam");
    SetSpamFolderName("Junk \xc9-Mail");
    std::string name = "JUNK \xe9-MAIL";  // Latin-1 letters fold too
    NormalizeIMAPFolderName(name, true, '\\', true);
    EXPECT_EQ(name, "~spam");
    name = "Spam";
    NormalizeIMAPFolderName(name, true, '\\', true);
    EXPECT_EQ(name, "Spam");
    // Without a spam folder name no folder, not even an empty name, is the spam folder.
    SetSpamFolderName("");
    name = "";
    NormalizeIMAPFolderName(name, true, '\\', true);
    EXPECT_EQ(name, "");
    // A name that is too long is cut to 255 characters, not refused.
    SetSpamFolderName(std::string(300, 'x'));
    EXPECT_EQ(GetSpamFolderName(), std::string(255, 'x'));
}

TEST_F(IMAPFolderNameTest, UsesSpamFolderNeedsEverySwitch) {
    // The first four rows vary the user's mode: sfmFolder and sfmNoFolder override the shared
    // default, and only sfmDefault follows it. Each of the last three rows takes away one
    // condition, namely anti-spam, shared spam folders or the folder name, while the mode still
    // asks for the folder.
    const struct {
        bool AntiSpam;
        bool SpamFolders;
        bool Default;
        uint8_t Mode;
        const char* Name;
        bool Expected;
    } cases[] = {
        {true, true, false, sfmFolder, "Spam", true},
        {true, true, true, sfmDefault, "Spam", true},
        {true, true, false, sfmDefault, "Spam", false},
        {true, true, true, sfmNoFolder, "Spam", false},
        {false, true, true, sfmFolder, "Spam", false},
        {true, false, true, sfmFolder, "Spam", false},
        {true, true, true, sfmFolder, "", false},
    };
    for (const auto& c : cases) {
        // Starting from the saved rules changes only the one switch and keeps the other rule
        // settings as they were.
        TRecipientRuleSettings rules = SavedRules;
        rules.AntiSpamEnabled = c.AntiSpam;
        SetRecipientRuleSettings(rules);
        SharedSettings().SpamFolderEnabled = c.SpamFolders;
        SharedSettings().SpamFolderDefault = c.Default;
        SetSpamFolderName(c.Name);
        TUserSetting user;
        // Gives the fields that are not set below a known value of zero instead of whatever was on
        // the stack.
        std::memset(&user, 0, sizeof user);
        user.Attribute = aaUser;
        user.SpamFolder = c.Mode;
        EXPECT_EQ(UsesSpamFolder(user), c.Expected)
            << c.AntiSpam << c.SpamFolders << c.Default << int(c.Mode) << c.Name;
    }
}

class IMAPMessageFileNameTest : public corvane::testing::TempFolderTest {};

TEST_F(IMAPMessageFileNameTest, GivenNamesTakeNumberAndEnding) {
    // The number is written as eight hex digits, and zero leaves it out together with its hyphen.
    // A negative number appears as its unsigned 32-bit pattern, so -1 becomes FFFFFFFF.
    const struct {
        int32_t Number;
        bool Temp;
        const char* Expected;
    } cases[] = {
        {2, false, "msg-00000002.imap"},
        {0, false, "msg.imap"},
        {0, true, "msg.tmp"},
        {0x1234abcd, true, "msg-1234ABCD.tmp"},
        {-1, false, "msg-FFFFFFFF.imap"},
    };
    for (const auto& c : cases) {
        const std::string name = MakeIMAPMessageFileName("msg", true, c.Number, c.Temp, true);
        // Both sides are folded, so the case of the hex digits and of the ending is not fixed by
        // this test.
        EXPECT_EQ(AnsiLowerCase(name), AnsiLowerCase(c.Expected));
    }
    // Slashes are replaced one for one; a doubled slash at the end is not collapsed.
    EXPECT_EQ(ConvertFolderSlashes("a/b\\c//"), "a\\b\\c\\\\");
}

TEST_F(IMAPMessageFileNameTest, UniqueNamesLieInTheFolderWhichIsCreatedUnlessAsked) {
    const std::string folder = InsideDir + "\\new\\inbox\\";
    // Has to run before the other two calls: the last argument suppresses creating the folder,
    // which can only be seen while the folder does not exist yet.
    const std::string kept = MakeIMAPMessageFileName(folder, false, 0, false, true);
    EXPECT_FALSE(DirExistsByName(folder, false));
    const std::string first = MakeIMAPMessageFileName(folder, false, 7, false, false);
    EXPECT_TRUE(DirExistsByName(folder, false));
    const std::string second = MakeIMAPMessageFileName(folder, false, 7, false, false);
    for (const std::string& name : {kept, first, second}) {
        ASSERT_GT(name.size(), folder.size()) << name;
        EXPECT_EQ(name.substr(0, folder.size()), folder);
        // The search starts behind the folder's closing backslash, so a hit would mean that the
        // name points into a deeper folder.
        EXPECT_EQ(name.find('\\', folder.size()), std::string::npos) << name;
    }
    // The suffix is 14 characters long: the hyphen, eight digits and ".imap".
    EXPECT_EQ(first.substr(first.size() - 14), "-00000007.imap");
    // Folder and number are the same in both calls, so the difference must come from the generated
    // part of the name.
    EXPECT_NE(first, second);
}

} // namespace
} // namespace corvane
