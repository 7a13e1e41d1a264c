// Stored contacts exported in every vCard version and read by other
// implementations: Python's vobject (run as a child) reads the 3.0 and 4.0
// cards, libvformat the 2.1 card, field by field; xmllint checks that the
// ActiveSync and SIF forms are well-formed XML.
#include <gtest/gtest.h>
#include <vf_iface.h>

#include <map>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWContacts.h"
#include "groupware/GWHelperRights.h"
#include "lib/SystemFiles.h"
#include "platform/Paths.h"
#include "support/ChildProcess.h"
#include "support/PeerText.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// The stored card: names, two phones, a mail, a work address, a page, an
// organisation and a note with a line break and the separators.
const char* const StoredCard =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:J\xC3\xBCrgen M\xC3\xBCller\r\nN:M\xC3\xBCller;J\xC3\xBCrgen;K.;Dr.;Jr.\r\n"
    "TEL;TYPE=WORK,VOICE:+49 30 1234\r\nTEL;TYPE=CELL:+49 170 1\r\nEMAIL;TYPE=INTERNET:jm@else.test\r\n"
    "ADR;TYPE=WORK:;;Hauptstra\xC3\x9F" "e 1;Berlin;;10115;Germany\r\nURL;TYPE=WORK:http://else.test/a\r\n"
    "ORG:Acme\\, Inc.;R&D\r\nNOTE:line one\\nline two\\; with\\, specials\r\nEND:VCARD\r\n";

// SetUp stores one card through AddVCard, and the tests then only export it by Folder and ID. What
// the other readers see has therefore passed through the database rows, on both backends.
class GWContactPeersTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        Session = OwnerSession();
        ASSERT_TRUE(Session);
        TGroupRights rights;
        SetGroupRights(rights, 2, /*Owner=*/true);
        const int32_t i = AddGroupSession(*Session, "g1", "jo@example.com", rights);
        TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = gtFolder;
        g.GroupFolder = "Contacts";
        g.FolderType = "C";
        Folder = g.GroupSessionID;
        ID = AddVCard(Folder, StoredCard, "", "");
        ASSERT_FALSE(ID.empty());
    }
    // The session is released before the database under it is taken down.
    void TearDown() override {
        Session.Reset();
        TearDownDatabase();
    }
    // vobject's reading of Text: "NAME=value" fields.
    static std::multimap<std::string, std::string> Vobject(const std::string& Text) {
        // A multimap, because a card can repeat a property such as TEL. Entries with equal keys
        // keep the order they were added in, so All returns them in the order the reader printed
        // them.
        std::multimap<std::string, std::string> fields;
        testing::TChildProcess python;
        EXPECT_TRUE(python.Start("/usr/bin/python3", {CORVANE_VERSIT_TEST_DATA "/vcard_peer.py"}));
        size_t from = 0;
        while (from < Text.size()) {
            size_t end = Text.find("\r\n", from);
            // A last line without a line break runs to the end of Text; from then passes the size
            // and the loop ends.
            if (end == std::string::npos) end = Text.size();
            EXPECT_TRUE(python.WriteLine(Text.substr(from, end - from)));
            from = end + 2;
        }
        // A line holding just "." tells the child that the card is complete, and the same line
        // closes its answer.
        EXPECT_TRUE(python.WriteLine("."));
        for (std::string line = python.ReadLine(); line != "."; line = python.ReadLine()) {
            // A line without "=" is no field but a message, or an empty line. The loop has to stop
            // there, since the closing "." may not follow and the reading would go on without end.
            if (line.find('=') == std::string::npos) {
                ADD_FAILURE() << "vobject: " << line;
                break;
            }
            // Cut at the first "=", so a value may contain the sign itself. Values arrive escaped
            // because a field takes one line, while the note holds a line break.
            fields.emplace(line.substr(0, line.find('=')), testing::UnescapePeerText(line.substr(line.find('=') + 1)));
        }
        return fields;
    }
    static std::vector<std::string> All(const std::multimap<std::string, std::string>& Fields, const char* Key) {
        std::vector<std::string> values;
        for (auto [it, end] = Fields.equal_range(Key); it != end; ++it) values.push_back(it->second);
        return values;
    }

    TGWSessionRef Session;
    std::string Folder, ID;
};

// The same expectations hold for the default version, 3.0 and 4.0, so a version may change the
// spelling of a card but not what is read from it.
TEST_P(GWContactPeersTest, VobjectReadsTheThreeAndFourCardsFieldByField) {
    for (const char* options : {"", ";VERSION=3.0", ";VERSION=4.0"}) {
        SCOPED_TRACE(options);
        const std::string text = GetContactVCard(Folder, ID, options);
        ASSERT_FALSE(text.empty());
        const auto fields = Vobject(text);
        EXPECT_EQ(All(fields, "FN"), std::vector<std::string>{"J\xC3\xBCrgen M\xC3\xBCller"}) << text;
        EXPECT_EQ(All(fields, "N"), std::vector<std::string>{"M\xC3\xBCller|J\xC3\xBCrgen|K.|Dr.|Jr."}) << text;
        // The types come back as VOICE,WORK although the card was stored with WORK,VOICE; the
        // expected text follows the reader's order.
        EXPECT_EQ(All(fields, "TEL"), (std::vector<std::string>{"+49 30 1234|VOICE,WORK", "+49 170 1|CELL"}))
            << text;
        // The first stored address is the preferred one.
        EXPECT_EQ(All(fields, "EMAIL"), std::vector<std::string>{"jm@else.test|INTERNET,PREF"}) << text;
        EXPECT_EQ(All(fields, "ADR"),
                  std::vector<std::string>{"||Hauptstra\xC3\x9F" "e 1|Berlin||10115|Germany|WORK"})
            << text;
        EXPECT_EQ(All(fields, "URL"), std::vector<std::string>{"http://else.test/a|WORK"}) << text;
        EXPECT_EQ(All(fields, "ORG"), std::vector<std::string>{"Acme, Inc.|R&D"}) << text;
        // The escapes of the stored card (\n, \; and \,) must be undone exactly once: they come
        // back as a line break, a semicolon and a comma.
        EXPECT_EQ(All(fields, "NOTE"), std::vector<std::string>{"line one\nline two; with, specials"}) << text;
    }
}

std::string VfValue(VF_OBJECT_T* Object, const char* Name, uint32_t Index, const char* Qualifier = nullptr) {
    VF_PROP_T* prop = nullptr;
    if (!vf_get_property(&prop, Object, VFGP_FIND, nullptr, Name, Qualifier, nullptr)) return "<none>";
    const char* s = vf_get_prop_value_string(prop, Index);
    return s ? s : "<none>";
}

TEST_P(GWContactPeersTest, LibvformatReadsTheTwoOneCardFieldByField) {
    std::string text = GetContactVCard(Folder, ID, ";VERSION=2.1");
    ASSERT_NE(text.find("VERSION:2.1"), std::string::npos) << text;
    VF_PARSER_T* parser = nullptr;
    VF_OBJECT_T* object = nullptr;
    ASSERT_TRUE(vf_parse_init(&parser, &object));
    const bool parsed = vf_parse_text(parser, text.data(), static_cast<int>(text.size()));
    // vf_parse_end stands first in the condition so that it runs even when the text did not parse.
    ASSERT_TRUE(vf_parse_end(parser) && parsed) << text;
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(VfValue(object, "FN", 0), "J\xC3\xBCrgen M\xC3\xBCller") << text;
    // Parts are numbered as in the property: N has the surname at 0, the first name at 1 and the
    // prefix at 3, and ADR has the street at 2 and the city at 3.
    EXPECT_EQ(VfValue(object, "N", 0), "M\xC3\xBCller") << text;
    EXPECT_EQ(VfValue(object, "N", 1), "J\xC3\xBCrgen") << text;
    EXPECT_EQ(VfValue(object, "N", 3), "Dr.") << text;
    EXPECT_EQ(VfValue(object, "TEL", 0, "WORK"), "+49 30 1234") << text;
    EXPECT_EQ(VfValue(object, "TEL", 0, "CELL"), "+49 170 1") << text;
    EXPECT_EQ(VfValue(object, "EMAIL", 0, "INTERNET"), "jm@else.test") << text;
    EXPECT_EQ(VfValue(object, "ADR", 2, "WORK"), "Hauptstra\xC3\x9F" "e 1") << text;
    EXPECT_EQ(VfValue(object, "ADR", 3, "WORK"), "Berlin") << text;
    EXPECT_EQ(VfValue(object, "ORG", 1), "R&D") << text;
    // The object built by the parser belongs to the test and is deleted here with its contents.
    vf_delete_object(object, true);
}

// Only well-formedness is asked of the XML; the values inside are not compared.
TEST_P(GWContactPeersTest, XmllintAcceptsTheActiveSyncAndSIFForms) {
    testing::TTempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    for (const char* options : {"EAS", "EAS=8", "EAS=64", "EAS=2", "EAS=32", "sif", "sif=64"}) {
        SCOPED_TRACE(options);
        const std::string xml = GetContactVCard(Folder, ID, options);
        ASSERT_FALSE(xml.empty());
        const std::string file = dir.Path() + "/contact.xml";
        // Append is off, so each round overwrites the file and the check sees one form alone.
        ASSERT_TRUE(SaveStringToFile(xml, FromOsPath(file), /*DeleteIfEmpty=*/false, /*Append=*/false,
                                     /*UTF8Name=*/true, /*SafeReplace=*/false));
        testing::TChildProcess lint;
        ASSERT_TRUE(lint.Start("/usr/bin/xmllint", {"--noout", file}));
        // xmllint ends with status 0 when the document parses; --noout keeps it from printing the
        // document.
        EXPECT_EQ(lint.Wait(), 0) << xml;
    }
}

// Runs each test once on SQLite and once on MariaDB, with the backend's name in the test name.
INSTANTIATE_TEST_SUITE_P(Databases, GWContactPeersTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
