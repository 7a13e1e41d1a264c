// The bridge's groupware sequences against the server's API library, loaded
// into the test process the way the tool loads it.
#include "migration/ApiBridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TempFolder.h"
#include "accounts/AccountRecord.h"
#include "host/HostServer.h"
#include "host/HostStore.h"
#include "platform/Modules.h"
#include "platform/Paths.h"

namespace corvane {
namespace {

// Each test detects a server of its own: a fresh configuration folder and a
// copy of the library (an instance of its own) in a folder of its own, found
// by name as the tool finds it.
class ApiBridge : public ::testing::Test {
protected:
    void SetUp() override {
        {
            THostServerWriter server(FromOsPath(Config.Path()), "gwadmin", "pw");
            server.AddDomain("a.test");
            ASSERT_TRUE(server.AddAccount("a.test", "ann", aaUser));
            ASSERT_TRUE(server.AddAccount("a.test", "lists", aaMailingList));
        }
        // The library reads the variable at its first call.
        setenv("CORVANE_CONFIG", Config.Path().c_str(), 1);
        std::filesystem::copy_file(API_LIBRARY_PATH, Library.Path() + "/api.so");
        // The library stays loaded: its unload hook closes the database at exit.
        SetDllDirectory(FromOsPath(Library.Path()));
        Detected = DetectServerApi();
        SetDllDirectory("");
    }

    int64_t Folders(const std::string& id) {
        THostStore store(FromOsPath(Config.Path()));
        return std::stoll(store.Connection().QueryValue("SELECT count(*) FROM Folders WHERE FDR_ID = '" + id + "'"));
    }

    testing::TTempFolder Config, Library;
    bool Detected = false;
};

TEST_F(ApiBridge, DetectionCreatesThreeObjectsAndReadsTheSuperUser) {
    ASSERT_TRUE(Detected);
    const TServerApi& api = ServerApi();
    EXPECT_EQ(api.SuperUser, "gwadmin");
    EXPECT_EQ(api.SuperPass, "pw");
    for (const std::string* h : {&api.ApiObject, &api.Groupware, &api.AccountObject}) {
        EXPECT_FALSE(h->empty());
        EXPECT_NE(*h, "0");
    }
    EXPECT_NE(api.ApiObject, api.Groupware);
    EXPECT_NE(api.Groupware, api.AccountObject);
}

// The groupware acts for any account of the server (the tool's walk offers
// user accounts only), never for an address without one.
TEST_F(ApiBridge, LoginOpensAGroupOnlyForAnAccountOfTheServer) {
    ASSERT_TRUE(Detected);
    struct {
        const char* Address;
        bool Ok;
    } cases[] = {{"ann@a.test", true}, {"ANN@A.TEST", true}, {"lists@a.test", true}, {"nobody@a.test", false}};
    for (const auto& c : cases) {
        std::string session, group;
        EXPECT_EQ(LoginAsUser(c.Address, session, group, false), c.Ok) << c.Address;
        EXPECT_FALSE(session.empty()) << c.Address;
        EXPECT_EQ(group.empty(), !c.Ok) << c.Address;
        CallServerApi(ServerApi().Groupware, "FunctionCall", "LogoutUser", session);
    }
}

TEST_F(ApiBridge, FoldersOpenByDefaultOfATypeOrByNameAddingWhatIsMissing) {
    ASSERT_TRUE(Detected);
    std::string session, group;
    ASSERT_TRUE(LoginAsUser("ann@a.test", session, group, false));
    std::string id = "stale", handle = "stale";
    FindDefaultFolder(group, FolderTypeContacts, id);
    EXPECT_EQ(id, "Contacts");
    FindDefaultFolder(group, "X", id);
    EXPECT_EQ(id, "");
    EXPECT_TRUE(OpenGroupwareFolder(group, FolderTypeContacts, handle));
    EXPECT_FALSE(handle.empty());
    EXPECT_FALSE(OpenGroupwareFolder(group, "X", handle));
    EXPECT_EQ(handle, "");

    // A named folder that is missing is added once, then opened.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(OpenGroupwareFolder(group, FolderTypeContacts, handle, "Old Friends"));
        EXPECT_FALSE(handle.empty());
    }
    EXPECT_EQ(Folders("Old Friends"), 1);
    // A mail folder with MailFlag counts as open without being added.
    EXPECT_TRUE(OpenGroupwareFolder(group, FolderTypeMail, handle, "INBOX", true));
    EXPECT_EQ(handle, "");
    EXPECT_EQ(Folders("INBOX"), 0);
    EXPECT_TRUE(OpenGroupwareFolder(group, FolderTypeMail, handle, "INBOX"));
    EXPECT_FALSE(handle.empty());
    // A folder whose parent is missing cannot be added.
    EXPECT_FALSE(OpenGroupwareFolder(group, FolderTypeContacts, handle, "No Parent\\Child"));
    EXPECT_EQ(Folders("No Parent\\Child"), 0);
    CallServerApi(ServerApi().Groupware, "FunctionCall", "LogoutUser", session);
}

} // namespace
} // namespace corvane
