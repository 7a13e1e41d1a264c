// The tool run as a process against a real configuration folder and the
// server's API library, as a user runs it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "GroupwareStores.h"
#include "support/TempFolder.h"
#include "accounts/AccountRecord.h"
#include "host/HostServer.h"
#include "platform/CodePage.h"
#include "host/HostStore.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TGroupwareStore;
using testing::TStoreBackend;

struct TRun {
    std::string Output;
    int Code = -1;
};

std::string Contact(const std::string& mail, const std::string& name, const std::string& extra = "") {
    std::string c = "  <contact value=\"" + mail + "\">\n";
    if (!name.empty()) c += "    <node name=\"NAME\" value=\"" + name + "\"/>\n";
    c += "    <node name=\"EMAILADDRESS\" value=\"" + mail + "\"/>\n" + extra + "  </contact>\n";
    return c;
}

std::string Book(const std::string& contacts) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<addressbook>\n" + contacts + "</addressbook>\n";
}

// Puts the built file Built (the tool or its library) at To. Each test
// process copies them once into a folder of its own and links them from
// there: a copy per test, of a library of a hundred megabytes, and its
// removal cost some 70 ms. A test that changes the library beside the tool therefore
// puts a new file in its place (ReplaceFile), never writes into it.
void PlaceBuilt(const char* Built, const std::string& To) {
    static const testing::TTempFolder shared;
    const std::string copy = shared.Path() + "/" + fs::path(Built).filename().string();
    if (!fs::exists(copy)) fs::copy_file(Built, copy);
    std::error_code ec;
    fs::create_hard_link(copy, To, ec);
    if (ec) fs::copy_file(Built, To);
}

// To as a new file with From's content, whatever was there before.
void ReplaceFile(const std::string& From, const std::string& To) {
    fs::remove_all(To);
    fs::copy_file(From, To);
}

// The tool's runs on the default groupware database, the SQLite file of the
// configuration folder; QuillbeckStore runs on MariaDB as well.
class Quillbeck : public ::testing::Test {
protected:
    virtual TStoreBackend Backend() const { return TStoreBackend::SQLite; }

    void SetUp() override {
        Bin = Dir.AddFolder("bin");
        Config = Dir.AddFolder("config");
        Books = Dir.AddFolder("books");
        PlaceBuilt(QUILLBECK_PATH, Bin + "/quillbeck");
        PlaceBuilt(API_LIBRARY_PATH, Bin + "/api.so");
        WriteConf(Books + "/");
        Store = std::make_unique<TGroupwareStore>(Backend(), FromOsPath(Config));
        THostServerWriter server(FromOsPath(Config), "gwadmin", "pw");
        if (Backend() == TStoreBackend::MariaDB) {
            server.Settings().GroupwareConnectionString = Store->Connection();
            server.Save();
        }
        server.AddDomain("a.test");
        server.AddDomain("b.test");
        ASSERT_TRUE(server.AddAccount("a.test", "alice;al", aaUser));
        ASSERT_TRUE(server.AddAccount("a.test", "team", aaMailingList));
        ASSERT_TRUE(server.AddAccount("a.test", "bob", aaUser));
        ASSERT_TRUE(server.AddAccount("b.test", "carol", aaUser));
    }

    // A failed test shows the server's error log: the library answers a
    // failed groupware call with an empty text, and logs why only there.
    void TearDown() override {
        if (!HasFailure() || !fs::is_directory(Config + "/logs")) return;
        for (const auto& e : fs::directory_iterator(Config + "/logs"))
            if (e.is_regular_file() && e.path().extension() == ".log") {
                std::stringstream text;
                text << std::ifstream(e.path(), std::ios::binary).rdbuf();
                std::printf("Server log %s:\n%s\n", e.path().filename().c_str(), text.str().c_str());
            }
    }

    void WriteConf(const std::string& content) { std::ofstream(Bin + "/durav.conf", std::ios::binary) << content; }
    std::string BookPath(const std::string& domain, const std::string& local) {
        return Books + "/" + domain + "/" + local + "/" + local + ".vab";
    }
    void AddBook(const std::string& domain, const std::string& local, const std::string& text) {
        Dir.AddFile("books/" + domain + "/" + local + "/" + local + ".vab", text);
    }

    TRun Run(const std::string& args, const std::string& env = "") {
        std::string cmd = "cd '" + Dir.Path() + "' && CORVANE_CONFIG='" + Config + "' " + env + " '" + Bin +
                          "/quillbeck' " + args + " 2>&1";
        TRun r;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Output.append(buf, n);
        int status = pclose(p);
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // The groupware's contacts of owner, in whichever database the runs used;
    // -1 when the query fails (the failure is reported).
    int64_t Contacts(const std::string& owner) {
        const std::string n = Store->Value(
            "SELECT count(*) FROM ContactItem i JOIN Owners o ON o.OWN_ID = i.ITMOWN_ID WHERE o.OWN_Email = '" +
            owner + "'");
        return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos ? std::stoll(n) : -1;
    }

    testing::TTempFolder Dir;
    std::string Bin, Config, Books;
    std::unique_ptr<TGroupwareStore> Store;
};

// The runs that store contacts, on the SQLite file and on a MariaDB database
// that settings.cfg names.
class QuillbeckStore : public Quillbeck, public ::testing::WithParamInterface<TStoreBackend> {
protected:
    TStoreBackend Backend() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Groupware, QuillbeckStore,
                         ::testing::Values(TStoreBackend::SQLite, TStoreBackend::MariaDB),
                         testing::StoreBackendName);

TEST_F(Quillbeck, WrongArgumentCountPrintsOnlyTheUsage) {
    for (const char* args : {"", "a b c"}) {
        TRun r = Run(args);
        EXPECT_EQ(r.Output, "Usage: quillbeck.exe <user_email> (dry)\n") << args;
        EXPECT_EQ(r.Code, 2);
    }
}

TEST_F(Quillbeck, ServerFolderComesFromApiConfWhenTheEnvironmentNamesNone) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    // Neither the variable nor api.conf: the library cannot reach a server.
    TRun r = Run("alice@a.test", "CORVANE_CONFIG=");
    EXPECT_EQ(r.Output, "Corvane API not detected\n");
    EXPECT_EQ(r.Code, 2);
    std::ofstream(Bin + "/api.conf") << Config << "\n";
    r = Run("alice@a.test", "CORVANE_CONFIG=");
    EXPECT_EQ(r.Code, 0) << r.Output;
    EXPECT_EQ(Contacts("alice@a.test"), 1);
}

TEST_F(Quillbeck, MissingLibraryAndMissingConfigurationFail) {
    fs::remove(Bin + "/durav.conf");
    TRun r = Run("alice@a.test");
    EXPECT_EQ(r.Output, "Cannot find durav.conf\n");
    EXPECT_EQ(r.Code, 2);

    fs::remove(Bin + "/api.so");
    r = Run("alice@a.test");
    EXPECT_EQ(r.Output, "Corvane API not detected\n");
    EXPECT_EQ(r.Code, 2);
}

TEST_F(Quillbeck, ApiLibraryIsNotTakenFromTheCurrentFolderOrFromAFileOfTheWrongKind) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    // The runs start in Dir: a library there is not the tool's.
    fs::rename(Bin + "/api.so", Dir.Path() + "/api.so");
    TRun r = Run("alice@a.test");
    EXPECT_EQ(r.Output, "Corvane API not detected\n");
    EXPECT_EQ(r.Code, 2);

    // The library's first third, read in one piece: it is tens of megabytes.
    std::string cut(fs::file_size(Dir.Path() + "/api.so") / 3, '\0');
    {
        std::ifstream in(Dir.Path() + "/api.so", std::ios::binary);
        ASSERT_TRUE(in.read(cut.data(), static_cast<std::streamsize>(cut.size())));
    }
    struct {
        const char* What;
        std::string Content;
        bool Folder;
    } cases[] = {
        {"empty file", "", false},
        {"text", "not a library\n", false},
        {"cut short", std::move(cut), false},
        {"folder", "", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(Bin + "/api.so");
        if (c.Folder)
            fs::create_directory(Bin + "/api.so");
        else
            std::ofstream(Bin + "/api.so", std::ios::binary) << c.Content;
        r = Run("alice@a.test");
        EXPECT_EQ(r.Output, "Corvane API not detected\n") << c.What;
        EXPECT_EQ(r.Code, 2) << c.What;
    }
    // A library without the two entries.
    fs::remove_all(Bin + "/api.so");
    fs::copy_file(std::string(CORVANE_BINARY_DIR) + "/testmodules/testmod.so", Bin + "/api.so");
    r = Run("alice@a.test");
    EXPECT_EQ(r.Output, "Corvane API not detected\n");
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice")));
}

TEST_P(QuillbeckStore, OneAccountIsImportedAndItsBookRenamed) {
    AddBook("a.test", "alice",
            Book(Contact("x@y.test", "X Y") + Contact("amp@y.test", "Smith &amp; Sons") +
                 "  <contact>\n    <node name=\"PHONENUMBER\" value=\"1\"/>\n"
                 "    <node name=\"phonenumber\" value=\"2\"/>\n  </contact>\n"));
    TRun r = Run("alice@a.test");
    EXPECT_EQ(r.Output, "Migrating account alice@a.test:\n"
                        "      - x@y.test\n"
                        "      - amp@y.test\n"
                        "      - \n"
                        "      WARNING: Unknown attribute phonenumber\n");
    EXPECT_EQ(r.Code, 0);
    EXPECT_FALSE(fs::exists(BookPath("a.test", "alice")));
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice") + ".done"));
    EXPECT_EQ(Contacts("alice@a.test"), 3);
    EXPECT_EQ(Store->Value("SELECT count(*) FROM ContactItem WHERE ItmClassifyAs = 'Smith & Sons'"), "1");
}

TEST_F(Quillbeck, BookRootIsReadFromDuravConf) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    struct {
        std::string Conf;
        bool Found;
    } cases[] = {
        {Books + "\r\n", true},         // the folder's own delimiter is appended
        {Books + "//\n", true},
        {Books + "/", true},
        {"\xEF\xBB\xBF" + Books + "/", true},  // as editors save UTF-8
        {" " + Books + "/", false},       // blanks are part of the path
        {"books/", true},                // relative to the current folder
        {"", false},
    };
    for (const auto& c : cases) {
        WriteConf(c.Conf);
        TRun r = Run("alice@a.test dry");
        EXPECT_EQ(r.Code, 0) << c.Conf;
        EXPECT_EQ(r.Output.find("does not exists") == std::string::npos, c.Found) << c.Conf << r.Output;
    }
}

TEST_P(QuillbeckStore, NonAsciiAccountsDomainsAndFoldersWorkOnSQLiteAndFailCleanlyOnMariaDB) {
    // UTF-8 as the shell passes it and as names lie on disk.
    const std::string local = "jos\xC3\xA9";
    const std::string domain = "m\xC3\xBC" "nchen.test";
    const std::string address = local + "@" + domain;
    const std::string contact = "zo\xC3\xAB@y.test";
    {
        // The server keeps its names in its ANSI code page.
        THostServerWriter server(FromOsPath(Config));
        server.AddDomain(Utf8ToAnsi(domain));
        ASSERT_TRUE(server.AddAccount(Utf8ToAnsi(domain), Utf8ToAnsi(local), aaUser));
    }
    // The tool in a folder, and the books under a root, with non-ASCII names.
    Bin = Dir.AddFolder("pr\xC3\xBC" "fung");
    PlaceBuilt(QUILLBECK_PATH, Bin + "/quillbeck");
    PlaceBuilt(API_LIBRARY_PATH, Bin + "/api.so");
    const std::string root = Dir.AddFolder("b\xC3\xBC" "cher");
    WriteConf(root + "/");
    const std::string book = root + "/" + domain + "/" + local + "/" + local + ".vab";
    const std::string bookRel = "b\xC3\xBC" "cher/" + domain + "/" + local + "/" + local + ".vab";
    Dir.AddFile(bookRel, Book(Contact(contact, "Zo\xC3\xAB")));

    if (GetParam() == TStoreBackend::MariaDB) {
        // The groupware keeps owner addresses in the server's code page, which
        // a utf8mb4 database refuses: the account fails, stores nothing and
        // keeps its book for a later run.
        for (const char* mode : {" dry", ""}) {
            TRun r = Run("'" + address + "'" + mode);
            EXPECT_EQ(r.Code, 2) << mode;
            EXPECT_NE(r.Output.find("Migration Error"), std::string::npos) << r.Output;
        }
        EXPECT_TRUE(fs::exists(book));
        EXPECT_FALSE(fs::exists(book + ".done"));
        EXPECT_EQ(Contacts(address), 0);
        return;
    }
    // durav.conf in UTF-8, or in the ANSI code page as older editors save it.
    const std::string ansiRoot = Dir.Path() + "/b\xFC" "cher/";
    for (const std::string& conf : {root + "/", ansiRoot}) {
        WriteConf(conf);
        TRun r = Run("'*@" + domain + "' dry");
        EXPECT_EQ(r.Output, "Migrating domain " + domain + ":\n"
                            "Migrating account " + address + ":\n"
                            "      - " + contact + "\n"
                            "   Migrating Domain " + domain + " Success\n")
            << conf;
        EXPECT_EQ(r.Code, 0);
    }

    TRun r = Run("'" + address + "'");
    EXPECT_EQ(r.Output, "Migrating account " + address + ":\n      - " + contact + "\n");
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(fs::exists(book + ".done"));
    // The groupware keeps the owner's address as the server gives it, in
    // the server's code page.
    EXPECT_EQ(Contacts(Utf8ToAnsi(address)), 1);

    // An address the server's code page cannot hold names no account.
    r = Run("'\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@a.test'");
    EXPECT_EQ(r.Output, "Usage: quillbeck.exe <user_email> (dry)\n");
    EXPECT_EQ(r.Code, 2);
}

TEST_F(Quillbeck, WalkEdgesOfDomainsAndAddresses) {
    const std::string empty = Dir.AddFolder("empty-server");
    struct {
        std::string Args, Env, Output;
        int Code;
    } cases[] = {
        // The server does not know the domain: its line, no summary.
        {"'*@nosuch.test'", "", "Migrating domain nosuch.test:\nMigration Error\n", 2},
        // A server without domains.
        {"'*'", "CORVANE_CONFIG='" + empty + "'", "Migrating All Users\nMigration Error\n", 2},
        // No "@": the whole argument is the local part, the domain is empty.
        {"' alice '", "",
         "Migrating account  alice :\n   Warning: VAB file " + Books + "/\\alice\\alice.vab does not exists\n", 0},
    };
    for (const auto& c : cases) {
        TRun r = Run(c.Args, c.Env);
        EXPECT_EQ(r.Output, c.Output) << c.Args;
        EXPECT_EQ(r.Code, c.Code) << c.Args;
    }
}

TEST_F(Quillbeck, DryRunReadsEverythingAndChangesNothing) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    for (const char* args : {"alice@a.test dry", "'*@a.test' dry"}) {
        TRun r = Run(args);
        EXPECT_NE(r.Output.find("      - x@y.test\n"), std::string::npos) << args;
        EXPECT_EQ(r.Code, 0) << args;
    }
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice")));
    EXPECT_EQ(Contacts("alice@a.test"), 0);
    // "dry" compares exactly: DRY runs a real import.
    EXPECT_EQ(Run("alice@a.test DRY").Code, 0);
    EXPECT_EQ(Contacts("alice@a.test"), 1);
}

TEST_F(Quillbeck, DomainWalkSkipsNonUserAccountsAndWarnsOfMissingBooks) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    AddBook("a.test", "team", Book(Contact("t@y.test", "Team")));
    TRun r = Run("' * @a.test'");
    EXPECT_EQ(r.Output, "Migrating domain a.test:\n"
                        "Migrating account alice@a.test:\n"
                        "      - x@y.test\n"
                        "Migrating account bob@a.test:\n"
                        "   Warning: VAB file " + Books + "/a.test\\bob\\bob.vab does not exists\n"
                        "   Migrating Domain a.test Success\n");
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(fs::exists(BookPath("a.test", "team")));
}

TEST_P(QuillbeckStore, AllDomainsGoOnPastAFailingAccount) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y") + Contact("z@y.test", "Z")).substr(0, 150));
    AddBook("a.test", "bob", Book(Contact("b1@y.test", "B1") + Contact("b2@y.test", "B2")));
    AddBook("b.test", "carol", Book(Contact("c@y.test", "C")));
    TRun r = Run("'*'");
    EXPECT_EQ(r.Output, "Migrating All Users\n"
                        "Migrating domain a.test:\n"
                        "Migrating account alice@a.test:\n"
                        "   Error: Cannot parse file " + Books + "/a.test\\alice\\alice.vab\n"
                        "Migrating account bob@a.test:\n"
                        "      - b1@y.test\n"
                        "      - b2@y.test\n"
                        "   Migrating Domain a.test Errors\n"
                        "Migrating domain b.test:\n"
                        "Migrating account carol@b.test:\n"
                        "      - c@y.test\n"
                        "   Migrating Domain b.test Success\n"
                        "Migrating All Users Errors\n"
                        "Migration Error\n");
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice")));
    EXPECT_EQ(Contacts("alice@a.test"), 0);
    EXPECT_EQ(Contacts("bob@a.test"), 2);
    EXPECT_EQ(Contacts("carol@b.test"), 1);
    EXPECT_TRUE(fs::exists(BookPath("b.test", "carol") + ".done"));

    // A second run finds only finished books and the failed one.
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    r = Run("'*'");
    EXPECT_EQ(r.Code, 0) << r.Output;
    EXPECT_NE(r.Output.find("bob.vab does not exists"), std::string::npos);
    EXPECT_NE(r.Output.find("carol.vab does not exists"), std::string::npos);
    EXPECT_EQ(Contacts("alice@a.test"), 1);
    EXPECT_EQ(Contacts("bob@a.test"), 2);
}

TEST_F(Quillbeck, UnreadableBooksKeepTheirNameAndFailTheAccount) {
    const std::string good = Contact("x@y.test", "X Y");
    struct {
        const char* What;
        std::string Text;
    } cases[] = {
        {"not XML", "this is not an address book\n"},
        {"truncated", Book(good + good).substr(0, Book(good + good).size() - 40)},
        {"two top-level elements", Book(good) + "<addressbook/>\n"},
        {"text and an element", "stray text<addressbook>" + good + "</addressbook>"},
        {"empty file", ""},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-no-such-charset\"?>\n<addressbook>" + good +
                                 "</addressbook>\n"},
    };
    for (const auto& c : cases) {
        AddBook("a.test", "alice", c.Text);
        TRun r = Run("alice@a.test");
        EXPECT_EQ(r.Output, "Migrating account alice@a.test:\n"
                            "   Error: Cannot parse file " + Books + "/a.test\\alice\\alice.vab\n"
                            "Migration Error\n") << c.What;
        EXPECT_EQ(r.Code, 2) << c.What;
        EXPECT_TRUE(fs::exists(BookPath("a.test", "alice"))) << c.What;
        EXPECT_EQ(Contacts("alice@a.test"), 0) << c.What;
    }
}

TEST_F(Quillbeck, BookThatCannotBeRenamedFailsTheRunAndIsImportedAgainLater) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    // A folder holds the finished name, so the rename cannot happen.
    fs::create_directory(BookPath("a.test", "alice") + ".done");
    TRun r = Run("alice@a.test");
    EXPECT_EQ(r.Output, "Migrating account alice@a.test:\n"
                        "      - x@y.test\n"
                        "   Error: Cannot rename file " + Books + "/a.test\\alice\\alice.vab\n"
                        "Migration Error\n");
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(fs::is_regular_file(BookPath("a.test", "alice")));
    EXPECT_EQ(Contacts("alice@a.test"), 1);
    // Once the name is free the next run finishes the book, adding nothing twice.
    fs::remove(BookPath("a.test", "alice") + ".done");
    r = Run("alice@a.test");
    EXPECT_EQ(r.Code, 0) << r.Output;
    EXPECT_TRUE(fs::is_regular_file(BookPath("a.test", "alice") + ".done"));
    EXPECT_EQ(Contacts("alice@a.test"), 1);
}

TEST_F(Quillbeck, DeclaredEncodingIsConvertedToUtf8) {
    struct {
        const char* Encoding;
        std::string Name, Stored;
    } cases[] = {
        {"ISO-8859-1", "Zo\xEB M\xFCller", "Zo\xC3\xAB M\xC3\xBCller"},
        // Text that reads the same in UTF-8 is left as it is, and is imported.
        {"US-ASCII", "Plain Name", "Plain Name"},
        {"windows-1252", "Plain Name", "Plain Name"},
    };
    for (const auto& c : cases) {
        fs::remove(BookPath("a.test", "alice") + ".done");
        AddBook("a.test", "alice", std::string("<?xml version=\"1.0\" encoding=\"") + c.Encoding +
                                       "\"?>\n<addressbook>" + Contact("z@y.test", c.Name) + "</addressbook>\n");
        TRun r = Run("alice@a.test");
        EXPECT_EQ(r.Code, 0) << c.Encoding << r.Output;
        THostStore store(FromOsPath(Config));
        EXPECT_EQ(store.Connection().QueryValue("SELECT count(*) FROM ContactItem WHERE ItmClassifyAs = '" +
                                                c.Stored + "'"),
                  "1")
            << c.Encoding;
    }
}

TEST_P(QuillbeckStore, RetriedAccountDoesNotDuplicateContacts) {
    const std::string text = Book(Contact("x@y.test", "X Y") + Contact("z@y.test", "Z Z"));
    AddBook("a.test", "alice", text);
    ASSERT_EQ(Run("alice@a.test").Code, 0);
    EXPECT_EQ(Contacts("alice@a.test"), 2);
    // The book offered again, with one contact more.
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y") + Contact("z@y.test", "Z Z") +
                                    Contact("n@y.test", "New")));
    ASSERT_EQ(Run("alice@a.test").Code, 0);
    EXPECT_EQ(Contacts("alice@a.test"), 3);
}

// The duplicate check compares whole contacts, not names: two people of one
// name are both kept, an entry written twice in one book is stored once.
TEST_P(QuillbeckStore, ABookKeepsNamesakesAndStoresARepeatedEntryOnce) {
    AddBook("a.test", "alice",
            Book(Contact("john@one.test", "John Smith") + Contact("john@two.test", "John Smith") +
                 Contact("same@y.test", "Same Person") + Contact("same@y.test", "Same Person")));
    TRun r = Run("alice@a.test");
    ASSERT_EQ(r.Code, 0) << r.Output;
    EXPECT_EQ(Contacts("alice@a.test"), 3);
    EXPECT_EQ(Store->Value("SELECT count(*) FROM ContactItem WHERE ItmClassifyAs = 'John Smith'"), "2");
    EXPECT_EQ(Store->Value("SELECT count(DISTINCT l.LctEmail1) FROM ContactItem i JOIN ContactLocation l ON "
                           "l.LCTITM_ID = i.ITM_ID WHERE i.ItmClassifyAs = 'John Smith'"),
              "2");
    EXPECT_EQ(Store->Value("SELECT count(*) FROM ContactItem WHERE ItmClassifyAs = 'Same Person'"), "1");
}

TEST_F(Quillbeck, UnknownAccountFailsWithoutTouchingItsBook) {
    AddBook("a.test", "ghost", Book(Contact("x@y.test", "X Y")));
    TRun r = Run("ghost@a.test");
    EXPECT_EQ(r.Output, "Migrating account ghost@a.test:\nMigration Error\n");
    EXPECT_EQ(r.Code, 2);
    EXPECT_TRUE(fs::exists(BookPath("a.test", "ghost")));
}

TEST_F(Quillbeck, WrongAnswersOfTheLibraryFailTheAccountAndKeepTheBook) {
    ReplaceFile(FAKE_API_PATH, Bin + "/api.so");
    const std::string text = Book(Contact("x@y.test", "X") + Contact("y@y.test", "Y") + Contact("z@y.test", "Z"));
    struct {
        const char* Mode;
        const char* Output;
        int Code;
        bool Renamed;
    } cases[] = {
        {"", "Migrating All Users\nMigrating domain g.test:\nMigrating account ann@g.test:\n"
             "      - x@y.test\n      - y@y.test\n      - z@y.test\n"
             "   Migrating Domain g.test Success\nMigrating All Users Success\n", 0, true},
        {"folders", "Migrating All Users\nMigrating domain g.test:\nMigrating account ann@g.test:\n"
                    "   Error: Cannot open gw contact folder\n"
                    "   Migrating Domain g.test Errors\nMigrating All Users Errors\nMigration Error\n", 2, false},
        {"add", "Migrating All Users\nMigrating domain g.test:\nMigrating account ann@g.test:\n"
                "      - x@y.test\n      - y@y.test\n      Error: Cannot add contact y@y.test\n      - z@y.test\n"
                "   Migrating Domain g.test Errors\nMigrating All Users Errors\nMigration Error\n", 2, false},
        {"null", "Corvane API not detected\n", 2, false},
        {"zero", "Corvane API not detected\n", 2, false},
        {"true", "Migrating All Users\nMigrating domain g.test:\nMigrating account ann@g.test:\n"
                 "   Migrating Domain g.test Errors\nMigrating All Users Errors\nMigration Error\n", 2, false},
    };
    for (const auto& c : cases) {
        fs::remove(BookPath("g.test", "ann") + ".done");
        AddBook("g.test", "ann", text);
        TRun r = Run("'*'", std::string("FAKEAPI_MODE=") + c.Mode);
        EXPECT_EQ(r.Output, c.Output) << c.Mode;
        EXPECT_EQ(r.Code, c.Code) << c.Mode;
        EXPECT_EQ(fs::exists(BookPath("g.test", "ann")), !c.Renamed) << c.Mode;
    }
    // Without the free entry no answer can be taken.
    ReplaceFile(FAKE_API_NOFREE_PATH, Bin + "/api.so");
    TRun r = Run("'*'");
    EXPECT_EQ(r.Output, "Corvane API not detected\n");
    EXPECT_EQ(r.Code, 2);
}

TEST_F(Quillbeck, CallsReachTheLibraryInOrderWithTheirArguments) {
    ReplaceFile(FAKE_API_PATH, Bin + "/api.so");
    AddBook("g.test", "ann", Book(Contact("x@y.test", "X")));
    const std::string log = Dir.Path() + "/calls.log";
    TRun r = Run("'*'", "FAKEAPI_LOG='" + log + "'");
    EXPECT_EQ(r.Code, 0) << r.Output;
    std::stringstream calls;
    calls << std::ifstream(log, std::ios::binary).rdbuf();
    // Handles of the stand-in: API object "1", groupware "2", account object
    // "3"; its super user and password are both "x".
    EXPECT_EQ(calls.str(),
              "0||CorvaneServer.APIObject||||\n"
              "1|GetProperty|C_GW_SuperUser||||\n"
              "1|GetProperty|C_GW_SuperPass||||\n"
              "0||CorvaneServer.Groupware||||\n"
              "0||CorvaneServer.AccountObject||||\n"
              "1|GetDomainList|||||\n"
              "3|FindInit|g.test||||\n"
              "3|FindNext|||||\n"
              "3|GetProperty|U_Type||||\n"
              "3|GetProperty|U_EmailAlias||||\n"
              "3|FindNext|||||\n"
              "3|FindDone|||||\n"
              "3|Open|ann@g.test||||\n"
              "2|FunctionCall|loginuser|x|x||\n"
              "2|FunctionCall|substituteuser|session|ann@g.test||\n"
              "2|FunctionCall|opengroup|session|*||\n"
              "2|FunctionCall|getfolderlist|group|||\n"
              "2|FunctionCall|OpenFolder|group|My Contacts||\n"
              "2|FunctionCall|addvcard|folder|"
              "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
              "xmlns:AirSyncBase=\"urn:AirSyncBase\">\\r\\n"
              "  <Contacts:FileAs>X</Contacts:FileAs>\\r\\n"
              "  <Contacts:Email1Address>x@y.test</Contacts:Email1Address>\\r\\n"
              "</ApplicationData>\\r\\n||EAS;VERIFY\n"
              "2|FunctionCall|LogoutUser|session|||\n"
              "1||||||\n"
              "3||||||\n"
              "2||||||\n");
}

TEST_F(Quillbeck, LockedOrReadOnlyDatabaseFailsTheRunAndKeepsTheBook) {
    AddBook("a.test", "alice", Book(Contact("x@y.test", "X Y")));
    // A dry run makes the owner and its folders, so that the first write to
    // fail is the contact's own.
    ASSERT_EQ(Run("alice@a.test dry").Code, 0);
    const std::string failed = "Migrating account alice@a.test:\n"
                               "      - x@y.test\n"
                               "      Error: Cannot add contact x@y.test\n"
                               "Migration Error\n";
    {
        THostStore other(FromOsPath(Config));
        other.Connection().Exec("BEGIN EXCLUSIVE");
        other.Connection().Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('held', 'held@lock')");
        TRun r = Run("alice@a.test");
        EXPECT_EQ(r.Output, failed);
        EXPECT_EQ(r.Code, 2);
        other.Connection().Exec("ROLLBACK");
    }
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice")));
    EXPECT_EQ(Contacts("alice@a.test"), 0);

    // The configuration folder mounted read-only for the run, in a mount
    // namespace of the child's own.
    const std::string out = Dir.Path() + "/readonly.out";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(Config.c_str(), Config.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            mount(nullptr, Config.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(77);
        TRun r = Run("alice@a.test");
        std::ofstream(out, std::ios::binary) << r.Output;
        _exit(r.Code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a read-only folder here";
    std::stringstream text;
    text << std::ifstream(out, std::ios::binary).rdbuf();
    EXPECT_EQ(WEXITSTATUS(status), 2) << text.str();
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice")));
    EXPECT_EQ(Contacts("alice@a.test"), 0);
}

TEST_P(QuillbeckStore, LargeValuesAndLargeBooksArriveWhole) {
    // Three megabytes in one value.
    std::string big(3 * 1024 * 1024, 'n');
    for (size_t i = 0; i < big.size(); i += 100) big[i] = ' ';
    AddBook("a.test", "alice", Book(Contact("big@y.test", "Big", "    <node name=\"NOTES\" value=\"" + big +
                                                                     "\"/>\n") +
                                    Contact("after@y.test", "After")));
    TRun r = Run("alice@a.test");
    EXPECT_EQ(r.Code, 0) << r.Output.substr(0, 500);
    EXPECT_EQ(Store->Value("SELECT length(ItmDescription) FROM ContactItem WHERE ItmClassifyAs = 'Big'"),
              std::to_string(big.size()));
    EXPECT_EQ(Contacts("alice@a.test"), 2);

    // A hundred thousand contacts are all read (a dry run prints each one).
    std::string many;
    many.reserve(100000 * 48);
    for (int i = 0; i < 100000; ++i) many += "<contact value=\"p" + std::to_string(i) + "@y.test\"/>\n";
    AddBook("a.test", "bob", Book(many));
    r = Run("bob@a.test dry");
    EXPECT_EQ(r.Code, 0);
    size_t lines = 0;
    for (size_t p = r.Output.find("      - p"); p != std::string::npos; p = r.Output.find("      - p", p + 1))
        ++lines;
    EXPECT_EQ(lines, 100000u);
    EXPECT_NE(r.Output.find("      - p99999@y.test\n"), std::string::npos);
}

// Tool processes started together, each with its own copy of the tool and its
// own book root, so that no two runs rename one book. Every book of an
// account holds the same shared contacts and a few of its own run's.
class QuillbeckRunsAtOnce : public QuillbeckStore {
protected:
    struct TToolRun {
        std::string Args;
        std::vector<std::string> Accounts;  // "domain/local"
        std::string Bin = {}, Books = {}, Out = {};
        pid_t Pid = -1;
        int Code = -1;  // -1 unless the run exited
        std::string Output = {};
    };
    static constexpr int SharedContacts = 6, OwnContacts = 3;

    void SetUp() override {
        QuillbeckStore::SetUp();
        if (HasFatalFailure()) return;
        THostServerWriter server(FromOsPath(Config));
        for (const char* local : {"dave", "erin", "frank"}) ASSERT_TRUE(server.AddAccount("a.test", local, aaUser));
        ASSERT_TRUE(server.AddAccount("b.test", "gina", aaUser));
    }

    // Writes each run's tool and books; the contacts each owner must end with.
    std::map<std::string, int64_t> PrepareRuns(std::vector<TToolRun>& runs) {
        std::map<std::string, int64_t> expected;
        for (size_t i = 0; i < runs.size(); ++i) {
            auto& r = runs[i];
            const std::string tag = "run" + std::to_string(i);
            r.Bin = Dir.AddFolder(tag + "/bin");
            r.Books = Dir.AddFolder(tag + "/books");
            r.Out = Dir.Path() + "/" + tag + ".out";
            PlaceBuilt(QUILLBECK_PATH, r.Bin + "/quillbeck");
            PlaceBuilt(API_LIBRARY_PATH, r.Bin + "/api.so");
            std::ofstream(r.Bin + "/durav.conf", std::ios::binary) << r.Books + "/";
            for (const auto& account : r.Accounts) {
                const std::string local = account.substr(account.find('/') + 1);
                std::string contacts;
                for (int k = 0; k < SharedContacts; ++k)
                    contacts += Contact("s" + std::to_string(k) + "@y.test", "Shared " + std::to_string(k));
                for (int k = 0; k < OwnContacts; ++k)
                    contacts += Contact(tag + "-" + std::to_string(k) + "@y.test", tag + " " + std::to_string(k));
                Dir.AddFile(tag + "/books/" + account + "/" + local + ".vab", Book(contacts));
                expected[local + "@" + account.substr(0, account.find('/'))] += OwnContacts;
            }
        }
        for (auto& e : expected) e.second += SharedContacts;
        return expected;
    }

    // Starts every run, then waits for all of them.
    void RunAtOnce(std::vector<TToolRun>& runs) {
        for (auto& r : runs) {
            r.Pid = fork();
            ASSERT_GE(r.Pid, 0);
            if (r.Pid == 0) {
                setenv("CORVANE_CONFIG", Config.c_str(), 1);
                if (!freopen(r.Out.c_str(), "w", stdout) || dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(126);
                execl((r.Bin + "/quillbeck").c_str(), "quillbeck", r.Args.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
        }
        for (auto& r : runs) {
            int status = 0;
            ASSERT_EQ(waitpid(r.Pid, &status, 0), r.Pid);
            r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::stringstream out;
            out << std::ifstream(r.Out, std::ios::binary).rdbuf();
            r.Output = out.str();
        }
    }

    // Each owner once, with one own group, its six default folders and each
    // of its contacts once; no other owner.
    void ExpectEachOwnerOnce(const std::map<std::string, int64_t>& expected) {
        for (const auto& [owner, contacts] : expected) {
            SCOPED_TRACE(owner);
            const std::string owners = " FROM Owners WHERE OWN_Email = '" + owner + "'";
            ASSERT_EQ(Store->Value("SELECT count(*)" + owners), "1");
            const std::string id = Store->Value("SELECT OWN_ID" + owners);
            const std::string groups = " FROM EventGroup WHERE GRPOWN_ID = '" + id + "'";
            EXPECT_EQ(Store->Value("SELECT count(*)" + groups), "1");
            const std::string group = Store->Value("SELECT GRP_ID" + groups);
            const std::string folders = " FROM Folders WHERE FDRGRP_ID = '" + group + "'";
            EXPECT_EQ(Store->Value("SELECT count(*)" + folders), "6");
            EXPECT_EQ(Store->Value("SELECT count(DISTINCT FdrType)" + folders), "6");
            EXPECT_EQ(Store->Value("SELECT sum(Fdr_Default)" + folders), "6");
            const std::string items = " FROM ContactItem WHERE ITMOWN_ID = '" + id + "'";
            EXPECT_EQ(Store->Value("SELECT count(*)" + items), std::to_string(contacts));
            EXPECT_EQ(Store->Value("SELECT count(DISTINCT ItmClassifyAs)" + items), std::to_string(contacts));
        }
        EXPECT_EQ(Store->Value("SELECT count(*) FROM Owners"), std::to_string(expected.size()));
    }
};

INSTANTIATE_TEST_SUITE_P(Groupware, QuillbeckRunsAtOnce,
                         ::testing::Values(TStoreBackend::SQLite, TStoreBackend::MariaDB),
                         testing::StoreBackendName);

TEST_P(QuillbeckRunsAtOnce, ToolRunsAtOnceOverOverlappingAccountsMakeEachOwnerOnceAndEachContactOnce) {
    const std::vector<std::string> aTest = {"a.test/alice", "a.test/bob", "a.test/dave", "a.test/erin",
                                            "a.test/frank"};
    std::vector<std::string> all = aTest;
    all.push_back("b.test/carol");
    all.push_back("b.test/gina");
    std::vector<TToolRun> runs = {{"*", all}, {"*", all}, {"*@a.test", aTest}, {"*@a.test", aTest},
                                  {"alice@a.test", {"a.test/alice"}}, {"*@b.test", {"b.test/carol", "b.test/gina"}}};
    const auto expected = PrepareRuns(runs);
    RunAtOnce(runs);
    // A run whose contacts another run stored first finds them through the
    // duplicate check: nothing fails.
    for (const auto& r : runs) {
        EXPECT_EQ(r.Code, 0) << r.Args << "\n" << r.Output;
        EXPECT_EQ(r.Output.find("rror"), std::string::npos) << r.Args << "\n" << r.Output;
    }
    ExpectEachOwnerOnce(expected);
}

TEST_P(QuillbeckRunsAtOnce, ToolRunsAtOnceOverDistinctAccountsAllSucceed) {
    std::vector<TToolRun> runs = {{"alice@a.test", {"a.test/alice"}}, {"bob@a.test", {"a.test/bob"}},
                                  {"dave@a.test", {"a.test/dave"}},   {"erin@a.test", {"a.test/erin"}},
                                  {"frank@a.test", {"a.test/frank"}}, {"*@b.test", {"b.test/carol", "b.test/gina"}}};
    const auto expected = PrepareRuns(runs);
    RunAtOnce(runs);
    for (const auto& r : runs) {
        EXPECT_EQ(r.Code, 0) << r.Args << "\n" << r.Output;
        EXPECT_EQ(r.Output.find("rror"), std::string::npos) << r.Args << "\n" << r.Output;
        for (const auto& account : r.Accounts)
            EXPECT_TRUE(fs::exists(r.Books + "/" + account + "/" + account.substr(account.find('/') + 1) + ".vab.done"))
                << r.Args << " " << account;
    }
    ExpectEachOwnerOnce(expected);
}

TEST_P(QuillbeckStore, KilledRunKeepsWhatWasAddedAndTheRetryCompletesIt) {
    std::string contacts;
    const int total = 1000;
    for (int i = 0; i < total; ++i) contacts += Contact("k" + std::to_string(i) + "@y.test", "K " + std::to_string(i));
    AddBook("a.test", "alice", Book(contacts));
    // Start the import, and kill it once some contacts are in: the tool
    // prints a contact's line before it adds the contact, so once the line of
    // contact N is read, the N contacts before it are stored.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("CORVANE_CONFIG", Config.c_str(), 1);
        if (dup2(out[1], STDOUT_FILENO) < 0) _exit(126);
        close(out[0]);
        close(out[1]);
        execl((Bin + "/quillbeck").c_str(), "quillbeck", "alice@a.test", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    const int wanted = 20;
    int lines = 0;
    std::string output, pending;
    char buf[4096];
    ssize_t n;
    while (lines <= wanted && (n = read(out[0], buf, sizeof buf)) > 0) {
        output.append(buf, static_cast<size_t>(n));
        pending.append(buf, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
            if (pending.compare(0, 8, "      - ") == 0) ++lines;
    }
    kill(pid, SIGKILL);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The output ended before the contact lines wanted: the run stopped on
    // its own within the first contacts, which only a failure does.
    ASSERT_GT(lines, wanted) << output.substr(0, 2000);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice")));
    int64_t partial = Contacts("alice@a.test");
    EXPECT_GE(partial, wanted);
    EXPECT_LT(partial, total);
    // The retry offers every contact again; each is stored once.
    TRun r = Run("alice@a.test");
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(Contacts("alice@a.test"), total);
    EXPECT_TRUE(fs::exists(BookPath("a.test", "alice") + ".done"));
}

} // namespace
} // namespace corvane
