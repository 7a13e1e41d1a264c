// The sample books' contacts, as the tool sends them, imported by the
// groupware in this process and read back as vCards: every field of the
// book entry comes back where it belongs, on SQLite and on MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "GroupwareStores.h"
#include "accounts/AccountRecord.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GroupwareUnits.h"
#include "host/HostServer.h"
#include "host/HostStore.h"
#include "lib/XMLUnit.h"
#include "migration/AddressBook.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"
#include "versit/VersitCard.h"

namespace corvane {
namespace {

using testing::TStoreBackend;

// What the book entry holds, as a reader expects it back.
struct TBookEntry {
    // The element is parsed by the same TXMLObject and BuildContactItem path the tool's books
    // take, so entities such as &amp; stand escaped here and plain in the fields below.
    const char* Contact;  // the book's <contact> element
    // Without a NAME node this is the contact's address, and empty when there is no address
    // either, as in the second entry.
    const char* FN;
    const char* Email;
    // Home, mobile, work, fax and pager numbers together; the test checks the numbers, not which
    // kind each came back as.
    std::vector<std::string> Phones;     // in any order
    std::vector<std::string> Addresses;  // "street|city|region|postal code", in any order
    const char* URL;
    const char* Note;
};

// Each entry covers one shape of contact: full, nameless, partial address, escaped text, UTF-8, or
// the rarer nodes. In the address form an absent part leaves its place empty, so "Lyon" alone is
// "|Lyon||" and "Austin, TX, 73301, USA" is "|Austin|TX|73301", with no street and the fourth part
// dropped.
const TBookEntry Entries[] = {
    {"<contact value=\"person7@ann.example\"><node name=\"NAME\" value=\"Person 7 ann\"/>"
     "<node name=\"EMAILADDRESS\" value=\"person7@ann.example\"/>"
     "<node name=\"PHONENUMBER\" value=\"+1 555 017\"/><node name=\"CELLPHONENUMBER\" value=\"+1 555 777\"/>"
     "<node name=\"ADDRESS1\" value=\"7 Main Street\"/>"
     "<node name=\"CITYSTATEZIP\" value=\"Springfield, IL, 6277\"/>"
     "<node name=\"NOTES\" value=\"Met at meeting 7\"/><node name=\"ITEMID\" value=\"1007\"/></contact>",
     "Person 7 ann", "person7@ann.example", {"+1 555 017", "+1 555 777"}, {"7 Main Street|Springfield|IL|6277"},
     "", "Met at meeting 7"},
    {"<contact><node name=\"PHONENUMBER\" value=\"+44 20 7946 0000\"/></contact>", "", "", {"+44 20 7946 0000"}, {},
     "", ""},
    {"<contact value=\"noname@awkward.example\"><node name=\"EMAILADDRESS\" value=\"noname@awkward.example\"/>"
     "</contact>",
     "noname@awkward.example", "noname@awkward.example", {}, {}, "", ""},
    {"<contact value=\"city@awkward.example\"><node name=\"NAME\" value=\"City Alone\"/>"
     "<node name=\"CITYSTATEZIP\" value=\"Lyon\"/></contact>",
     "City Alone", "", {}, {"|Lyon||"}, "", ""},
    {"<contact value=\"four@awkward.example\"><node name=\"NAME\" value=\"Four Parts\"/>"
     "<node name=\"CITYSTATEZIP\" value=\"Austin, TX, 73301, USA\"/></contact>",
     "Four Parts", "", {}, {"|Austin|TX|73301"}, "", ""},
    {"<contact value=\"amp@awkward.example\"><node name=\"NAME\" value=\"Smith &amp; Sons\"/>"
     "<node name=\"ADDRESS2\" value=\"1 Dock &amp; Quay\"/></contact>",
     "Smith & Sons", "", {}, {"1 Dock & Quay|||"}, "", ""},
    {"<contact value=\"utf8@awkward.example\"><node name=\"NAME\" value=\"Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m\"/>"
     "<node name=\"CITYSTATEZIP\" value=\"Malm\xC3\xB6, Sk\xC3\xA5ne, 211 19\"/></contact>",
     "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "", {}, {"|Malm\xC3\xB6|Sk\xC3\xA5ne|211 19"}, "", ""},
    {"<contact value=\"web@awkward.example\"><node name=\"NAME\" value=\"Web And Pager\"/>"
     "<node name=\"WEBADDRESS\" value=\"https://awkward.example/?a=1&amp;b=2\"/>"
     "<node name=\"PAGERNUMBER\" value=\"555-PAGE\"/><node name=\"FAXNUMBER\" value=\"555-FAX\"/>"
     "<node name=\"WORKPHONENUMBER\" value=\"555-WORK\"/>"
     "<node name=\"NOTES\" value=\"Line one&#10;Line &lt;two&gt; &quot;quoted&quot;\"/></contact>",
     // A line break is stored and read back in the server's form, CR LF.
     "Web And Pager", "", {"555-PAGE", "555-FAX", "555-WORK"}, {}, "https://awkward.example/?a=1&b=2",
     "Line one\r\nLine <two> \"quoted\""},
};

// Takes a copy, so the shared Entries stay as written. Duplicates are kept, so a value stored
// twice still fails the comparison.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A server of the test's own whose settings.cfg names the back-end's database.
class ContactRoundTrip : public ::testing::TestWithParam<TStoreBackend> {
protected:
    // The order matters: the old process-wide state is saved first, then the database is made,
    // then settings.cfg names it, and only then does the server start on that folder.
    void SetUp() override {
        SavedConfig = GetConfigPath();
        // A copy, not a reference, because TearDown assigns it back over the live settings.
        SavedSettings = std::make_unique<TmailStructure>(MailSettings());
        const std::string config = FromOsPath(Dir.Path());
        Store = std::make_unique<testing::TGroupwareStore>(GetParam(), config);
        {
            // The writer lives in a block of its own, so it is gone before the server opens the
            // same folder.
            THostServerWriter server(config, "gwadmin", "pw");
            if (GetParam() == TStoreBackend::MariaDB) {
                server.Settings().GroupwareConnectionString = Store->Connection();
                server.Save();
            }
            server.AddDomain("a.test");
            // A failure here returns with Started still false, and TearDown then leaves the units
            // and the server alone.
            ASSERT_TRUE(server.AddAccount("a.test", "ann", aaUser));
        }
        // The type is taken from the first connection: a run on the other
        // back-end before this one must not decide it.
        ResetGroupwareDBType();
        InitGroupwareUnits();
        // Set before the server starts, so that a start that throws is still followed by the full
        // TearDown.
        Started = true;
        StartHostServer(config);
        // The schema, as the host makes it before the groupware runs.
        if (GetParam() == TStoreBackend::SQLite)
            THostStore schema(config);
        else
            Store->UpdateSchema();
    }
    // Undoes SetUp with the users of the database first: session, pooled connections, server and
    // units all end before the store drops its MariaDB database. The saved settings and path come
    // back last, for the next test in this process.
    void TearDown() override {
        if (!Started) return;
        // Empty when the login failed or was never reached.
        if (!Session.empty()) LogoutUser(Session);
        CloseDBQueryPool();
        StopHostServer();
        FiniGroupwareUnits();
        ResetGroupwareDBType();
        Store.reset();
        MailSettings() = *SavedSettings;
        SetConfigPath(SavedConfig);
    }

    // Declared before Store, so the folder outlives it when TearDown returns early.
    testing::TTempFolder Dir;
    std::string Session;

private:
    bool Started = false;
    std::string SavedConfig;
    std::unique_ptr<TmailStructure> SavedSettings;
    std::unique_ptr<testing::TGroupwareStore> Store;
};

INSTANTIATE_TEST_SUITE_P(Groupware, ContactRoundTrip,
                         ::testing::Values(TStoreBackend::SQLite, TStoreBackend::MariaDB),
                         testing::StoreBackendName);

// One session and one folder serve all entries, and each contact is read back by the id its own
// import returned. An ASSERT ends the whole run of entries, while an EXPECT lets the remaining
// fields and entries be checked.
TEST_P(ContactRoundTrip, EverySampleFieldIsReadBackFromTheStoredContact) {
    // Logs in as the super user and then acts for ann, in the order of calls the tool makes:
    // login, substitute, open group, list folders, open folder.
    ASSERT_FALSE(LoginUser("gwadmin", "pw", "", Session, false, "").empty());
    ASSERT_TRUE(SubstituteUser(Session, "ann@a.test"));
    std::string group, folder;
    ASSERT_TRUE(OpenGroup(Session, "*", "", group, 0));
    ASSERT_NE(GetFolderList(group, {}).find("Contacts"), std::string::npos);
    ASSERT_TRUE(OpenFolder(group, "Contacts", false, folder));
    for (const TBookEntry& e : Entries) {
        SCOPED_TRACE(e.Contact);
        TXMLObject doc;
        doc.ParseXML(e.Contact);
        ASSERT_EQ(doc.Children.size(), 1u);
        // Sends the same item text and the same "EAS;VERIFY" flags as the tool.
        const std::string id = AddVCard(folder, BuildContactItem(*doc.Children[0]), "", "EAS;VERIFY");
        ASSERT_FALSE(id.empty()) << GetLastError(Session);
        TvCard card;
        ASSERT_TRUE(card.SetVersit(GetContactVCard(folder, id, "")));
        EXPECT_EQ(card.FN, e.FN);
        std::vector<std::string> emails;
        for (const TvCardEmail& m : card.Email) emails.push_back(m.Email);
        // An empty expected value means no e-mail at all, so the comparison is with an empty list,
        // not with a list holding one empty string.
        EXPECT_EQ(emails, *e.Email ? std::vector<std::string>{e.Email} : std::vector<std::string>{});
        std::vector<std::string> phones;
        for (const TvCardPhone& p : card.Phone) phones.push_back(p.Phone);
        EXPECT_EQ(Sorted(phones), Sorted(e.Phones));
        std::vector<std::string> addresses;
        // An address whose four parts are all empty counts as none; "|Lyon||" stays, since its
        // parts join to "Lyon".
        for (const TvCardAddress& a : card.Address)
            if (!(a.Street + a.Locality + a.Region + a.PostalCode).empty())
                addresses.push_back(a.Street + "|" + a.Locality + "|" + a.Region + "|" + a.PostalCode);
        EXPECT_EQ(Sorted(addresses), Sorted(e.Addresses));
        std::vector<std::string> urls;
        for (const TvCardURL& u : card.URL) urls.push_back(u.URL);
        EXPECT_EQ(urls, *e.URL ? std::vector<std::string>{e.URL} : std::vector<std::string>{});
        EXPECT_EQ(card.Note, e.Note);
    }
}

} // namespace
} // namespace corvane
