// IMAP folder resolution for delivery over a small mail root: own folders,
// other accounts' folders through "~", public shared mailboxes with their
// domain lists and groups, the archive, wrapper and spam folders, names
// that try to leave the mailbox, and the rights texts an identity gets.
#include "accounts/IMAPShared.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/DomainConfig.h"
#include "accounts/IMAPTools.h"
#include "accounts/MailStoreHelpers.h"
#include "accounts/RecipientRules.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Paths.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

const char* KindName(TSharingType Kind) {
    switch (Kind) {
    case NoSharing: return "own";
    case PublicSharing: return "public";
    case UserSharing: return "user";
    case VirtualReadOnlyFolder: return "archive";
    }
    return "?";
}

TGeneralMailboxInfo SharedEntry(const std::string& Owner, const std::string& Name, const std::string& Folder,
                                const std::string& Domains, bool Inselectable) {
    TGeneralMailboxInfo e;
    e.OwnerEmail = Owner;
    e.FImaginaryMailbox = Name;
    e.FFolder = Folder;
    e.FDomain = Domains;
    e.RootInselectable = Inselectable;
    e.SharingType = PublicSharing;
    return e;
}

class IMAPSharedTest : public testing::AccountsTest {
protected:
    // john (his mailbox as given), mary and the group team of example.com.
    void PutExampleAccounts(const std::string& JohnsMailbox) {
        TUserSetting john = MakeUser("john");
        john.MailBoxPath = JohnsMailbox;
        john.SpamFolder = sfmFolder;
        TUserSetting mary = MakeUser("mary");
        mary.MailBoxPath = "example.com\\mary\\";
        mary.SpamFolder = sfmFolder;
        TUserSetting team = MakeRecord(aaGroup, "team");
        team.MailingListFile = "example.com\\team.txt";
        Put("example.com/users.cfg", StoredRecords({john, mary, team}));
    }

    void SetUp() override {
        AccountsTest::SetUp();
        SavedShared = SharedSettings();
        SavedRules = GetRecipientRuleSettings();
        SavedArchive = GetArchivePath();
        InstallDomains({"example.com", "other.com"});
        PutExampleAccounts("example.com\\john\\");
        TUserSetting olga = MakeUser("olga");
        olga.MailBoxPath = "other.com\\olga\\";
        Put("other.com/users.cfg", StoredRecords({olga}));
        Put("example.com/team.txt", "mary@example.com\n");

        for (const char* folder : {"john/inbox", "john/Projects/2024", "john/~spam", "mary/inbox", "mary/Shared/Reports",
                                   "mary/~spam", "team/inbox", "team/Docs", "john/Archive"})
            std::filesystem::create_directories(P(std::string("mail/example.com/") + folder));
        Put("mail/example.com/john/Wrap/wrapper.dat", "");
        Put("mail/example.com/mary/acl.dat",
            "john@example.com,Shared=lrswi,~spam=lrswipktexacd\r\n"
            "anyone,.=lrswi,inbox=lr\r\n"
            "[team@example.com],Shared%5CReports=lri\r\n"
            "olga@other.com,Shared=lrsi\r\n");
        Put("mail/example.com/team/acl.dat", "[team@example.com],.=lr,Docs=lri\r\n");
        std::filesystem::create_directories(P("archive/example.com/john/2023"));

        MailSettings().GroupwareMode = 0;
        MailSettings().ArchiveEnabled = 1;
        SharedSettings().ArchiveIMAPFolder = 1;
        SharedSettings().SpamFolderEnabled = 1;
        TRecipientRuleSettings rules = SavedRules;
        rules.AntiSpamEnabled = true;
        SetRecipientRuleSettings(rules);
        SetArchivePath(InsideDir + "\\archive\\");
        SetSharedMailboxes({
            SharedEntry("team@example.com", "Team", ".", "", true),
            SharedEntry("mary@example.com", "Board", "Shared", "other.com;[team@example.com]", false),
        });
    }
    void TearDown() override {
        FiniAccountCaches();
        SetSharedMailboxes({});
        SetArchivePath(SavedArchive);
        SetRecipientRuleSettings(SavedRules);
        SharedSettings() = SavedShared;
        AccountsTest::TearDown();
    }

    // Delivery of Address into Folder, step by step: the kind and folder
    // found, the folder on disk (below the mail or archive root) and the
    // rights text.
    std::string Deliver(const std::string& Address, const std::string& Folder, bool RestrictRoot = true) {
        auto account = std::make_unique<TUserSetting>();
        if (!LookupAccount(Address, *account, true, nullptr, false)) return "no account";
        TIMAPFolderRecord rec;
        if (!GetIMAPFolderInfo(*account, Address, Folder, rec.Info, false)) return "-";
        std::string out = std::string(KindName(rec.Info.SharingType)) + " " + rec.Info.Folder;
        if (!ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr))
            return out + " | unresolved";
        std::string path = rec.Access.FolderPath;
        for (const std::string& root : {InsideDir + "\\mail\\", InsideDir + "\\archive\\"})
            if (path.compare(0, root.size(), root) == 0) path = (root.find("archive") != std::string::npos ? "A:" : "") + path.substr(root.size());
        std::string rights;
        if (!ProcessIMAPFolderRecord(rec, rights, Address, GetToken(Address, 1, '@'), RestrictRoot))
            rights = "(unread)";
        return out + " | " + path + " | " + rights;
    }

    TSharedSettings SavedShared;
    TRecipientRuleSettings SavedRules;
    std::string SavedArchive;
};

TEST_F(IMAPSharedTest, DeliveryResolvesFoldersAndRights) {
    const struct {
        const char* Address;
        const char* Folder;
        const char* Expected;
    } cases[] = {
        // Own folders.
        {"john@example.com", "INBOX", "own inbox | example.com\\john\\inbox\\ | lrswipkcdexta"},
        {"john@example.com", "Projects\\2024", "own Projects\\2024 | example.com\\john\\Projects\\2024\\ | lrswipkcdexta"},
        {"john@example.com", "spam", "own ~spam | example.com\\john\\~spam\\ | lrswipetad"},
        {"john@example.com", "Missing", "-"},
        {"john@example.com", "Wrap", "own Wrap | unresolved"},
        {"olga@other.com", "inbox", "own inbox | other.com\\olga\\inbox\\ | lrswipkcdexta"},  // made when missing
        // Another account's folders through "~".
        {"john@example.com", "~mary@example.com\\Shared", "user Shared | example.com\\mary\\Shared\\ | lrswi"},
        {"john@example.com", "~mary@example.com/Shared/Reports", "user Shared\\Reports | example.com\\mary\\Shared\\Reports\\ | "},
        {"john@example.com", "~mary@example.com\\Shared\\Nope", "user Shared\\Nope | unresolved"},
        {"john@example.com", "~mary@example.com", "user  | example.com\\mary\\ | ls"},
        {"john@example.com", "~mary@example.com\\INBOX", "user inbox | example.com\\mary\\inbox\\ | lr"},
        {"john@example.com", "~mary@example.com\\Spam", "user ~spam | example.com\\mary\\~spam\\ | lrswipktead"},
        {"mary@example.com", "~mary@example.com\\Shared", "user Shared | example.com\\mary\\Shared\\ | lrswipkcdexta"},
        {"Mary@example.com", "~mary@example.com\\Shared", "user Shared | example.com\\mary\\Shared\\ | "},
        {"john@example.com", "~nobody@example.com\\inbox", "user inbox | unresolved"},
        {"john@example.com", "~mary\\x@example.com", "-"},  // "\" before "@": no account name
        // Public shared mailboxes.
        {"john@example.com", "Team", "public  | example.com\\team\\ | "},
        {"mary@example.com", "Team", "public  | example.com\\team\\ | l"},
        {"mary@example.com", "team\\Docs", "public Docs | example.com\\team\\Docs\\ | lri"},
        {"john@example.com", "Team\\Docs", "public Docs | example.com\\team\\Docs\\ | "},
        {"olga@other.com", "Board", "public  | example.com\\mary\\Shared\\ | lrsi"},
        {"olga@other.com", "Board\\Reports", "public Reports | example.com\\mary\\Shared\\Reports\\ | "},
        // "/" reads as "\" in a shared mailbox's name, as in another account's.
        {"mary@example.com", "team/Docs", "public Docs | example.com\\team\\Docs\\ | lri"},
        {"mary@example.com", "Team/Docs/Sub", "public Docs\\Sub | unresolved"},
        {"john@example.com", "Board", "-"},  // neither its domain nor a member of the group
        {"mary@example.com", "Board", "-"},  // the owner does not reach it by its shared name
        // The archive, after own and shared folders.
        {"john@example.com", "Archive", "own Archive | example.com\\john\\Archive\\ | lrswipkcdexta"},
        {"mary@example.com", "archive\\2023", "archive 2023 | unresolved"},
        {"mary@example.com", "Archive", "archive  | unresolved"},
        {"john@example.com", "Archive\\2023", "archive 2023 | A:example.com\\john\\2023\\ | lr"},
        // Names that would leave the mailbox.
        {"john@example.com", "..\\mary\\inbox", "-"},
        {"john@example.com", "inbox\\..\\..\\mary\\inbox", "-"},
        {"john@example.com", "~mary@example.com\\..\\john\\inbox", "-"},
        {"john@example.com", "~mary@example.com\\Shared\\..", "-"},
        {"john@example.com", "Team\\..\\mary\\inbox", "-"},
        {"john@example.com", "\\inbox", "-"},
        {"john@example.com", "/inbox", "-"},
        {"john@example.com", "c:\\inbox", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(Deliver(c.Address, c.Folder), c.Expected) << c.Address << " " << c.Folder;
    // A NUL inside the name is refused as well.
    EXPECT_EQ(Deliver("john@example.com", std::string("inbox\0x", 7)), "-");
    EXPECT_EQ(Deliver("john@example.com", std::string(256, 'a')), "-");
}

// An own folder's resolution takes the paths GetIMAPFolderInfo found only
// for the folder Info still names: a caller that names another folder in
// the record gets that folder, or nothing when it is missing.
TEST_F(IMAPSharedTest, AnOwnFolderRecordRenamedAfterItWasFoundResolvesItsNewFolder) {
    auto john = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("john@example.com", *john, true, nullptr, false));
    const struct {
        const char* Found;
        const char* Named;
        const char* Expected;  // the folder below the mail root; "-": unresolved
    } cases[] = {
        {"Projects", "Projects", "example.com\\john\\Projects\\"},
        {"Projects", "Projects\\2024", "example.com\\john\\Projects\\2024\\"},
        {"Projects\\2024", "Projects", "example.com\\john\\Projects\\"},
        {"Projects", "Projectz", "-"},
        {"Projects", "Wrap", "-"},
    };
    for (const auto& c : cases) {
        TIMAPFolderRecord rec;
        ASSERT_TRUE(GetIMAPFolderInfo(*john, "john@example.com", c.Found, rec.Info, false)) << c.Found;
        rec.Info.Folder = c.Named;
        const bool resolved = ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr);
        const std::string root = InsideDir + "\\mail\\";
        const std::string got = !resolved ? "-"
                                : rec.Access.FolderPath.compare(0, root.size(), root) == 0
                                    ? rec.Access.FolderPath.substr(root.size())
                                    : rec.Access.FolderPath;
        EXPECT_EQ(got, c.Expected) << c.Found << " -> " << c.Named;
        if (resolved) {
            EXPECT_EQ(rec.Access.MailboxPath, root + "example.com\\john\\");
        }
    }
}

// The folder a look-up found is checked against the account's mailbox, not
// against the root the record carries: a record whose root was changed to
// another mailbox resolves nothing there.
TEST_F(IMAPSharedTest, ARootHandedInWithTheRecordDoesNotWidenTheMailbox) {
    auto john = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("john@example.com", *john, true, nullptr, false));
    TIMAPFolderRecord rec;
    ASSERT_TRUE(GetIMAPFolderInfo(*john, "john@example.com", "Projects", rec.Info, false));
    rec.Info.FoundRoot = InsideDir + "\\mail\\example.com\\mary\\";
    rec.Info.FoundPath = rec.Info.FoundRoot + "Projects\\";
    EXPECT_FALSE(ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr))
        << rec.Access.FolderPath;
}

// A record filled by one look-up and handed to the next comes back as a
// fresh record would: nothing of the earlier folder stays in it.
TEST_F(IMAPSharedTest, ARecordUsedAgainIsFilledAsANewOne) {
    auto john = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("john@example.com", *john, true, nullptr, false));
    const auto text = [](const TGeneralMailboxInfo& I, bool Found) {
        return std::to_string(Found) + "|" + I.Folder + "|" + I.RawMailbox + "|" + I.OwnerEmail + "|" +
               I.FImaginaryMailbox + "|" + std::to_string(I.RootInselectable) + std::to_string(I.SharingType) + "|" +
               I.FFolder + "|" + I.FDomain + "|" + I.FoundPath + "|" + std::to_string(I.FoundWrapper) + "|" +
               I.FoundMailbox + "|" + I.FoundRoot;
    };
    auto reused = std::make_unique<TGeneralMailboxInfo>();
    for (const char* name : {"Projects", "Missing", "~mary@example.com\\Shared", "Projects\\2024", "Archive\\2023",
                             "Wrap", "Team", "Projects", "..", "inbox"}) {
        auto fresh = std::make_unique<TGeneralMailboxInfo>();
        const bool freshFound = GetIMAPFolderInfo(*john, "john@example.com", name, *fresh, false);
        const bool reusedFound = GetIMAPFolderInfo(*john, "john@example.com", name, *reused, false);
        EXPECT_EQ(text(*reused, reusedFound), text(*fresh, freshFound)) << name;
        EXPECT_EQ(std::memcmp(&reused->FUser, &fresh->FUser, sizeof(TUserSetting)), 0) << name;
    }
}

// What GetIMAPFolderInfo found for an own folder stands in for the
// resolution's own work only while it describes the record: the mailbox,
// paths and spam setting come out as a record resolved from scratch gives
// them, whatever form the account's mailbox path has, and a record handed
// on with another account in it resolves that account's folder.
TEST_F(IMAPSharedTest, AFoundOwnFolderResolvesAsARecordResolvedAfresh) {
    const std::string mail = InsideDir + "\\mail\\";
    const auto text = [](const TSharedFolderAccess& A, bool Resolved) {
        return std::to_string(Resolved) + "|" + std::to_string(A.SharingType) + "|" + A.OwnerAddress + "|" +
               A.AclFile + "|" + A.MailboxPath + "|" + A.RootPath + "|" + A.FolderPath + "|" + A.SharedRoot + "|" +
               std::to_string(A.SpamFolderEnabled) + std::to_string(A.OwnerKind);
    };
    const auto resolve = [&](const TGeneralMailboxInfo& Info) {
        TSharedFolderAccess access;
        const bool resolved = ResolveSharedIMAPFolder(Info, access, false, nullptr, nullptr, false, nullptr);
        return text(access, resolved);
    };
    const auto afresh = [&](TGeneralMailboxInfo Info) {
        Info.FoundPath.clear();
        Info.FoundMailbox.clear();
        Info.FoundRoot.clear();
        return resolve(Info);
    };

    auto account = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("john@example.com", *account, true, nullptr, false));
    for (const std::string& path : {std::string("example.com\\john\\"), std::string("example.com\\john"),
                                    std::string("example.com/john/"), std::string("example.com\\\\john\\"),
                                    mail + "example.com\\john\\", mail + "example.com\\john"}) {
        account->MailBoxPath = path;
        for (const char* name : {"inbox", "INBOX", "Projects", "projects\\2024", "Spam", "Wrap"}) {
            auto info = std::make_unique<TGeneralMailboxInfo>();
            if (!GetIMAPFolderInfo(*account, "john@example.com", name, *info, false)) continue;
            EXPECT_EQ(resolve(*info), afresh(*info)) << path << " " << name;
        }
    }
    // Under a relative mail root (the working folder's way to the same
    // folder) the account's mailbox path is relative as well, and the
    // resolution puts the root in front of it once more.
    {
        struct TRootBack {
            std::string Saved = MailSettings().MailRoot.Str();
            ~TRootBack() { MailSettings().MailRoot = Saved; }
        } back;
        MailSettings().MailRoot = FromOsPath(std::filesystem::relative(ToOsPath(mail)).string()) + "\\";
        account->MailBoxPath = std::string("example.com\\john\\");
        for (const char* name : {"inbox", "Projects"}) {
            auto info = std::make_unique<TGeneralMailboxInfo>();
            ASSERT_TRUE(GetIMAPFolderInfo(*account, "john@example.com", name, *info, false)) << name;
            EXPECT_EQ(resolve(*info), afresh(*info)) << name;
        }
    }

    auto team = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("team@example.com", *team, true, nullptr, false));
    auto info = std::make_unique<TGeneralMailboxInfo>();
    ASSERT_TRUE(GetIMAPFolderInfo(*team, "team@example.com", "Docs", *info, false));
    EXPECT_EQ(resolve(*info), afresh(*info));

    // Found for john, handed on with mary in it.
    auto mary = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("mary@example.com", *mary, true, nullptr, false));
    ASSERT_TRUE(LookupAccount("john@example.com", *account, true, nullptr, false));
    for (const char* name : {"inbox", "Spam"}) {
        ASSERT_TRUE(GetIMAPFolderInfo(*account, "john@example.com", name, *info, false)) << name;
        info->FUser = *mary;
        info->OwnerEmail = "mary@example.com";
        const std::string got = resolve(*info);
        EXPECT_EQ(got, afresh(*info)) << name;
        EXPECT_NE(got.find(mail + "example.com\\mary\\"), std::string::npos) << got;
    }
}

TEST_F(IMAPSharedTest, TheTopLevelTakesNoMessagesOnlyWhenRestricted) {
    const struct {
        const char* Address;
        const char* Folder;
        bool Restrict;
        const char* Expected;
    } cases[] = {
        {"john@example.com", "~mary@example.com", true, "user  | example.com\\mary\\ | ls"},
        {"john@example.com", "~mary@example.com", false, "user  | example.com\\mary\\ | lrswi"},
        {"mary@example.com", "Team", true, "public  | example.com\\team\\ | l"},
        {"mary@example.com", "Team", false, "public  | example.com\\team\\ | lr"},
        {"olga@other.com", "Board", true, "public  | example.com\\mary\\Shared\\ | lrsi"},  // Shared is selectable
    };
    for (const auto& c : cases)
        EXPECT_EQ(Deliver(c.Address, c.Folder, c.Restrict), c.Expected) << c.Address << " " << c.Folder;
}

TEST_F(IMAPSharedTest, TheArchiveNeedsBothSettings) {
    for (const auto& [archiving, folder] : {std::pair{0, 1}, std::pair{1, 0}}) {
        MailSettings().ArchiveEnabled = archiving;
        SharedSettings().ArchiveIMAPFolder = folder;
        EXPECT_EQ(Deliver("john@example.com", "Archive\\2023"), "-") << archiving << folder;
    }
}

TEST_F(IMAPSharedTest, TheLongestSharedNameWinsAndTheLaterOfTwoEqualOnes) {
    for (bool reversed : {false, true}) {
        std::vector<TGeneralMailboxInfo> table = {SharedEntry("a@example.com", "A", ".", "", false),
                                                  SharedEntry("ab@example.com", "A\\B", ".", "", false)};
        if (reversed) std::swap(table[0], table[1]);
        table.push_back(SharedEntry("c1@example.com", "C", "x", "", false));
        table.push_back(SharedEntry("c2@example.com", "c", "y", "", false));
        SetSharedMailboxes(table);
        TGeneralMailboxInfo info;
        ASSERT_TRUE(ResolveSharedFolderName("a\\b\\INBOX", info, true));
        EXPECT_EQ(info.OwnerEmail, "ab@example.com");
        EXPECT_EQ(info.Folder, "inbox");
        EXPECT_EQ(info.RawMailbox, "A\\B\\inbox");
        ASSERT_TRUE(ResolveSharedFolderName("A/Bc", info, true));
        EXPECT_EQ(info.OwnerEmail, "a@example.com");
        EXPECT_EQ(info.Folder, "Bc");
        ASSERT_TRUE(ResolveSharedFolderName("C\\Sub", info, true));
        EXPECT_EQ(info.OwnerEmail, "c2@example.com");
        EXPECT_EQ(info.Folder, "Sub");
        EXPECT_EQ(info.RawMailbox, "C\\Sub");  // no "." folder: the name as asked for
        EXPECT_FALSE(ResolveSharedFolderName("D", info, true));
        EXPECT_FALSE(ResolveSharedFolderName("~x@example.com", info, true));
    }
}

// A doubled separator in the mail root or in an account's mailbox path
// names the same folders: the folders resolve as with a single one.
TEST_F(IMAPSharedTest, ADoubledSeparatorInAMailboxPathNamesTheSameFolders) {
    const std::string root = InsideDir + "\\mail\\";
    const struct {
        const char* Root;
        const char* JohnsMailbox;
        const char* Address;
        const char* Folder;
        const char* Expected;
    } cases[] = {
        {"\\", "example.com\\john\\", "john@example.com", "INBOX", "own inbox | example.com\\john\\inbox\\ | lrswipkcdexta"},
        {"\\", "example.com\\john\\", "john@example.com", "~mary@example.com\\Shared",
         "user Shared | example.com\\mary\\Shared\\ | lrswi"},
        {"\\", "example.com\\john\\", "mary@example.com", "Team\\Docs", "public Docs | example.com\\team\\Docs\\ | lri"},
        {"", "example.com\\\\john\\", "john@example.com", "Projects\\2024",
         "own Projects\\2024 | example.com\\john\\Projects\\2024\\ | lrswipkcdexta"},
        {"", "example.com\\john\\\\", "john@example.com", "inbox", "own inbox | example.com\\john\\inbox\\ | lrswipkcdexta"},
    };
    for (const auto& c : cases) {
        MailSettings().MailRoot = root + c.Root;
        PutExampleAccounts(c.JohnsMailbox);
        EXPECT_EQ(Deliver(c.Address, c.Folder), c.Expected) << c.Root << " " << c.JohnsMailbox << " " << c.Folder;
    }
}

// The folder is the part of the name after the shared name as written: a
// shared name with a trailing or doubled separator or a "." component (a
// group's title, say) never takes a name by another spelling and cuts its
// folder in the middle of a component; "/" reads as "\" on both sides.
TEST_F(IMAPSharedTest, TheFolderIsTheNameAfterTheSharedNameAsWritten) {
    SetSharedMailboxes({
        SharedEntry("a@example.com", "A", ".", "", false),
        SharedEntry("ab@example.com", "A\\B\\", ".", "", false),
        SharedEntry("sales@example.com", "Sales/", ".", "", false),
        SharedEntry("odd@example.com", "Odd\\\\Name", ".", "", false),
        SharedEntry("dot@example.com", "Dot\\.\\Name", ".", "", false),
        SharedEntry("sm@example.com", "Sales / Marketing", ".", "", false),
    });
    const struct {
        const char* Name;
        const char* Resolved;  // owner and folder; "-": no entry
    } cases[] = {
        {"A\\B\\C", "a@example.com B\\C"},
        {"Sales\\Reports", "-"},
        {"Odd\\Name\\Docs", "-"},
        {"Dot\\Name\\Docs", "-"},
        {"Sales / Marketing\\Docs", "sm@example.com Docs"},
        {"sales / marketing/Docs/2024", "sm@example.com Docs\\2024"},
        {"Sales / Marketing", "sm@example.com "},
    };
    for (const auto& c : cases) {
        TGeneralMailboxInfo info;
        const bool found = ResolveSharedFolderName(c.Name, info, true);
        EXPECT_EQ(found ? info.OwnerEmail + " " + info.Folder : "-", c.Resolved) << c.Name;
    }
}

// A group reached through "~" by another of its aliases, or in other
// letters, is the group's own mailbox, never the folder that name would
// have (here the left-over mailbox of a removed account, with its acl.dat).
TEST_F(IMAPSharedTest, AGroupReachedByAnyOfItsNamesIsItsOwnMailbox) {
    TUserSetting team = MakeRecord(aaGroup, "team;staff");
    team.MailingListFile = "example.com\\team.txt";
    TUserSetting john = MakeUser("john");
    john.MailBoxPath = "example.com\\john\\";
    Put("example.com/users.cfg", StoredRecords({john, team}));
    std::filesystem::create_directories(P("mail/example.com/staff/Docs"));
    Put("mail/example.com/staff/acl.dat", "john@example.com,Docs=lrswipkxte\r\n");
    Put("mail/example.com/team/acl.dat", "john@example.com,Docs=lr\r\n");
    for (const char* name : {"~staff@example.com\\Docs", "~Team@example.com\\Docs", "~team@example.com\\Docs"})
        EXPECT_EQ(Deliver("john@example.com", name), "user Docs | example.com\\team\\Docs\\ | lr") << name;
}

TEST_F(IMAPSharedTest, OtherAccountsNamesAndModifiedUTF7Owners) {
    const struct {
        const char* Name;
        bool Matches;
        const char* Owner;
        const char* Folder;
        const char* Raw;
    } cases[] = {
        {"~john@example.com", true, "john@example.com", "", "~john@example.com"},
        {"~john@example.com\\INBOX\\x", true, "john@example.com", "inbox\\x", "~john@example.com\\inbox\\x"},
        {"~j&AOk-r&APQ-me@example.com\\a", true, "j\xc3\xa9r\xc3\xb4me@example.com", "a", "~j&AOk-r&APQ-me@example.com\\a"},
        // An 8-bit name as a client may send it: its bytes are ANSI.
        {"~j\xe9r@example.com\\a", true, "j\xc3\xa9r@example.com", "a", "~j\xe9r@example.com\\a"},
        {"~john", false, "", "", ""},
        {"~sub\\john@example.com", false, "", "", ""},
        {"john@example.com", false, "", "", ""},
    };
    SetSharedMailboxes({});
    for (const auto& c : cases) {
        TGeneralMailboxInfo info;
        EXPECT_EQ(ResolveSharedFolderName(c.Name, info, false), c.Matches) << c.Name;
        if (!c.Matches) continue;
        EXPECT_EQ(info.SharingType, UserSharing);
        EXPECT_EQ(info.OwnerEmail, c.Owner) << c.Name;
        EXPECT_EQ(info.Folder, c.Folder) << c.Name;
        EXPECT_EQ(info.RawMailbox, c.Raw) << c.Name;
    }
    SetSharedFolderPrefix("Other Users\\");
    TGeneralMailboxInfo info;
    EXPECT_TRUE(ResolveSharedFolderName("Other Users\\john@example.com\\Sub", info, false));
    EXPECT_EQ(info.OwnerEmail, "john@example.com");
    EXPECT_EQ(info.FImaginaryMailbox, "Other Users\\john@example.com");
    EXPECT_EQ(info.Folder, "Sub");
    EXPECT_TRUE(ResolveSharedFolderName("~john@example.com", info, false));  // "~" stays accepted
    SetSharedFolderPrefix("");
}

TEST_F(IMAPSharedTest, SharedMailboxUse) {
    const struct {
        const char* Domains;
        const char* Identity;
        const char* Domain;
        bool Allowed;
    } cases[] = {
        {"", "john@example.com", "", true},
        {"*", "john@example.com", "", true},
        {"other.com", "olga@other.com", "", true},
        {"other.com", "olga@OTHER.com", "", false},  // letter case counts
        {"other.com", "x@y.com", "other.com", true},
        {" other.com ; ;[team@example.com]", "mary@example.com", "", true},
        {"other.com;[team@example.com]", "john@example.com", "", false},
        {"", "owner@example.com", "", false},
    };
    for (const auto& c : cases) {
        TGeneralMailboxInfo info = SharedEntry("owner@example.com", "S", ".", c.Domains, true);
        EXPECT_EQ(CanUseSharedMailbox(info, c.Identity, c.Domain), c.Allowed) << c.Domains << " " << c.Identity;
        info.SharingType = UserSharing;
        EXPECT_TRUE(CanUseSharedMailbox(info, c.Identity, c.Domain));
    }
    MailSettings().GroupwareMode = 2;
    EXPECT_EQ(Deliver("john@example.com", "~mary@example.com\\Shared"), "-");
    EXPECT_EQ(Deliver("john@example.com", "INBOX"), "own inbox | example.com\\john\\inbox\\ | lrswipkcdexta");
}

// The owner's acl.dat missing is an empty list: below the top level the
// rights are only the inherited mark, at the top level nothing. One that is
// there but cannot be read (here a folder of that name) is no list at all.
TEST_F(IMAPSharedTest, RightsWithoutAReadableAccessList) {
    const struct {
        const char* Folder;
        bool Readable;
        bool Result;
        const char* Rights;
    } cases[] = {
        {"~mary@example.com\\Shared", true, true, "8"},
        {"~mary@example.com", true, true, ""},
        {"~mary@example.com\\Shared", false, false, ""},
        {"~mary@example.com", false, false, ""},
    };
    auto john = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("john@example.com", *john, true, nullptr, false));
    for (const auto& c : cases) {
        std::filesystem::remove_all(P("mail/example.com/mary/acl.dat"));
        if (!c.Readable) std::filesystem::create_directories(P("mail/example.com/mary/acl.dat"));
        TIMAPFolderRecord rec;
        ASSERT_TRUE(GetIMAPFolderInfo(*john, "john@example.com", c.Folder, rec.Info, false)) << c.Folder;
        ASSERT_TRUE(ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr));
        std::string rights = "x";
        EXPECT_EQ(GetIMAPFolderRights(rec, "john@example.com", rights, true), c.Result) << c.Folder << c.Readable;
        EXPECT_EQ(rights, c.Rights) << c.Folder << c.Readable;
        rights = "x";
        EXPECT_EQ(ProcessIMAPFolderRecord(rec, rights, "john@example.com", "example.com", true), c.Result);
        EXPECT_EQ(rights, c.Rights) << c.Folder << c.Readable;
    }
}

// The owner of a public shared mailbox does not use it as a shared mailbox,
// yet keeps every right on its folders when asked as their owner.
TEST_F(IMAPSharedTest, ThePublicMailboxesOwnerHasNoSharedUseButFullRights) {
    TIMAPFolderRecord rec;
    ASSERT_TRUE(ResolveSharedFolderName("Team\\Docs", rec.Info, true));
    ASSERT_TRUE(ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr));
    ASSERT_EQ(rec.Access.OwnerAddress, "team@example.com");
    std::string rights = "x";
    EXPECT_TRUE(ProcessIMAPFolderRecord(rec, rights, "team@example.com", "example.com", true));
    EXPECT_EQ(rights, "");
    EXPECT_TRUE(GetIMAPFolderRights(rec, "team@example.com", rights, true));
    EXPECT_EQ(rights, "lrswipkcdexta");
    EXPECT_TRUE(ProcessIMAPFolderRecord(rec, rights, "mary@example.com", "example.com", true));
    EXPECT_EQ(rights, "lri");
}

#ifdef CORVANE_ACCOUNTS_PEER  // the thread-checking build has no peer process
// Another process turns the groupware access of example.com off and on
// again, as the administration does, while this one keeps the account
// caches: each next resolution follows, for a recipient of the owner's
// domain (refused by its own check) and of another domain (refused by the
// owner's check, taken from the cache the owner's look-up refreshed).
TEST_F(IMAPSharedTest, AnotherProcessesChangeOfTheDomainRecordShowsInTheNextResolution) {
    TDomainConfig open;
    std::memset(&open, 0, sizeof open);
    open.Administrator.GW = 1;
    ScrambleConfigRecord(&open, sizeof open, 0);
    for (const char* domain : {"example.com", "other.com"})
        Put(std::string(domain) + "/domain.cfg", std::string(reinterpret_cast<const char*>(&open), sizeof open));
    CreateAccountListCache();
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");

    const std::string olgas = "user Shared | example.com\\mary\\Shared\\ | lrsi",
                      johns = "user Shared | example.com\\mary\\Shared\\ | lrswi";
    // Olga first: then nothing outside a resolution has read example.com's
    // settings since the change.
    const struct {
        const char* Groupware;  // set by the other process first; nullptr: no change
        std::string Olga, John;
    } steps[] = {
        {nullptr, olgas, johns},
        {"0", "user Shared | unresolved", "-"},
        {"1", olgas, johns},
        {"0", "user Shared | unresolved", "-"},
    };
    for (const auto& step : steps) {
        if (step.Groupware) {
            ASSERT_TRUE(peer.WriteLine(std::string("groupware example.com ") + step.Groupware));
            ASSERT_EQ(peer.ReadLine(), "changed");
        }
        const std::string when = step.Groupware ? std::string("groupware ") + step.Groupware : "at first";
        EXPECT_EQ(Deliver("olga@other.com", "~mary@example.com\\Shared"), step.Olga) << when;
        EXPECT_EQ(Deliver("john@example.com", "~mary@example.com\\Shared"), step.John) << when;
    }
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
}

// A record resolved once and resolved again after another process turned
// the owner's groupware access off follows the change.
TEST_F(IMAPSharedTest, ARecordResolvedAgainFollowsAnotherProcessesChange) {
    TDomainConfig open;
    std::memset(&open, 0, sizeof open);
    open.Administrator.GW = 1;
    ScrambleConfigRecord(&open, sizeof open, 0);
    Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&open), sizeof open));
    CreateAccountListCache();
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");

    auto john = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("john@example.com", *john, true, nullptr, false));
    TIMAPFolderRecord rec;
    ASSERT_TRUE(GetIMAPFolderInfo(*john, "john@example.com", "~mary@example.com\\Shared", rec.Info, false));
    EXPECT_TRUE(ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr));
    ASSERT_TRUE(peer.WriteLine("groupware example.com 0"));
    ASSERT_EQ(peer.ReadLine(), "changed");
    EXPECT_FALSE(ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr));
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
}

// The owner's domain turns groupware access off after the account's folder
// look-up and before the resolution that follows it, in another process or
// in another thread of this one through the library's own change routines:
// the resolution, started after the change was made, refuses the folder.
TEST_F(IMAPSharedTest, AChangeBetweenTheLookupAndTheResolutionShowsInTheResolution) {
    TDomainConfig open;
    std::memset(&open, 0, sizeof open);
    open.Administrator.GW = 1;
    ScrambleConfigRecord(&open, sizeof open, 0);
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    const auto byPeer = [&] {
        ASSERT_TRUE(peer.WriteLine("groupware example.com 0"));
        ASSERT_EQ(peer.ReadLine(), "changed");
    };
    const auto byThread = [] {
        std::thread([] {
            TDomainTouchLock lock(TDomainTouchLock::ForDomain("example.com"));
            const int32_t old = AccountNotification()->GetDomainLastModified("example.com");
            TDomainConfig config;
            ASSERT_TRUE(LoadDomainConfig("example.com", config, nullptr, /*UseCache=*/false));
            config.Administrator.GW = 0;
            ScrambleConfigRecord(&config, sizeof config, 0);
            ASSERT_TRUE(SaveStringToFile(std::string_view(reinterpret_cast<const char*>(&config), sizeof config),
                                         GetDomainConfigPath("example.com"), false, false, false, true));
            AccountNotification()->DomainChanged("example.com", old);
        }).join();
    };
    const struct {
        const char* Name;
        std::function<void()> Change;
    } cases[] = {{"another process", byPeer}, {"another thread", byThread}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            // Opened again as a change, as the last case's change moved the
            // domain's date on: a plain write within the same two seconds
            // would keep that date, and the closed record stay cached.
            TDomainTouchLock lock(TDomainTouchLock::ForDomain("example.com"));
            const int32_t old = AccountNotification()->GetDomainLastModified("example.com");
            Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&open), sizeof open));
            AccountNotification()->DomainChanged("example.com", old);
        }
        CreateAccountListCache();
        auto john = std::make_unique<TUserSetting>();
        ASSERT_TRUE(LookupAccount("john@example.com", *john, true, nullptr, false));
        TIMAPFolderRecord rec;
        ASSERT_TRUE(GetIMAPFolderInfo(*john, "john@example.com", "~mary@example.com\\Shared", rec.Info, false));
        c.Change();
        EXPECT_FALSE(ResolveSharedIMAPFolder(rec.Info, rec.Access, false, nullptr, nullptr, false, nullptr));
    }
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
}
#endif

TEST(IMAPFolderPaths, KeysAndNoticePaths) {
    const struct {
        const char* Root;
        const char* Folder;
        const char* Key;
    } keys[] = {
        {"", "Projects\\2024", "Projects\\2024"}, {"INBOX", "", "inbox"}, {"", "", ""},
        {"Shared\\", "Sub\\", "Shared\\Sub"},      {"Inbox", "x", "inbox\\x"},
    };
    for (const auto& c : keys) EXPECT_EQ(JoinIMAPFolderPath(c.Root, c.Folder), c.Key) << c.Root << "+" << c.Folder;
    EXPECT_EQ(FolderNameToIMAPPath("inbox\\Sub", '\\', false), "INBOX/Sub");
    EXPECT_EQ(FolderNameToIMAPPath("~spam", '\\', true), GetSpamFolderName());
    EXPECT_EQ(FolderNameToIMAPPath("~spam", '\\', false), "~spam");
    EXPECT_EQ(FolderNameToIMAPPath("a/b", '/', false), "a/b");
}

} // namespace
} // namespace corvane
