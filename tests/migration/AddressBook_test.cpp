#include "migration/AddressBook.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lib/XMLUnit.h"

namespace corvane {
namespace {

const char* const Head =
    "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
    "xmlns:AirSyncBase=\"urn:AirSyncBase\">\r\n";

// Parses one contact element of a book.
std::string Item(const std::string& contact, std::string* address = nullptr) {
    TXMLObject doc;
    doc.ParseXML(contact);
    EXPECT_EQ(doc.Children.size(), 1u);
    if (address) *address = GetContactAddress(*doc.Children[0]);
    return BuildContactItem(*doc.Children[0]);
}

TEST(AddressBook, ContactAddressComesFromTheValueAttributeOrTheEmailNode) {
    struct {
        const char* Contact;
        const char* Address;
    } cases[] = {
        {"<c value=\"own@x.test\"><node name=\"EMAILADDRESS\" value=\"node@x.test\"/></c>", "own@x.test"},
        {"<c><node name=\"NAME\" value=\"n\"/><node name=\"EMAILADDRESS\" value=\"a&amp;b@x.test\"/></c>",
         "a&amp;b@x.test"},
        {"<c><item name=\"EMAILADDRESS\" value=\"other@x.test\"/></c>", ""},
        {"<c/>", ""},
    };
    for (const auto& c : cases) {
        std::string address;
        Item(c.Contact, &address);
        EXPECT_EQ(address, c.Address) << c.Contact;
    }
}

TEST(AddressBook, ItemMapsPropertiesInBookOrder) {
    struct {
        const char* Contact;
        const char* Body;
    } cases[] = {
        // Without a NAME node the address comes first, unescaped once and escaped once.
        {"<c value=\"a&amp;b@x.test\"><node name=\"PHONENUMBER\" value=\"1\"/></c>",
         "  <Contacts:FileAs>a&amp;b@x.test</Contacts:FileAs>\r\n"
         "  <Contacts:HomeTelephoneNumber>1</Contacts:HomeTelephoneNumber>\r\n"},
        // A NAME node gives the only FileAs, at its place.
        {"<c value=\"a@x.test\"><node name=\"NOTES\" value=\"n\"/><node name=\"NAME\" value=\"Ann\"/></c>",
         "  <Contacts:Body>n</Contacts:Body>\r\n"
         "  <Contacts:FileAs>Ann</Contacts:FileAs>\r\n"},
        // Nothing at all: an empty FileAs.
        {"<c/>", "  <Contacts:FileAs/>\r\n"},
        // City alone, and four parts of which the fourth is dropped.
        {"<c><node name=\"NAME\" value=\"N\"/><node name=\"CITYSTATEZIP\" value=\" Lyon \"/></c>",
         "  <Contacts:FileAs>N</Contacts:FileAs>\r\n"
         "  <Contacts:HomeAddressCity>Lyon</Contacts:HomeAddressCity>\r\n"
         "  <Contacts:HomeAddressState/>\r\n"
         "  <Contacts:HomeAddressPostalCode/>\r\n"},
        {"<c><node name=\"NAME\" value=\"N\"/><node name=\"CITYSTATEZIP\" value=\"Austin, TX , 73301, USA\"/></c>",
         "  <Contacts:FileAs>N</Contacts:FileAs>\r\n"
         "  <Contacts:HomeAddressCity>Austin</Contacts:HomeAddressCity>\r\n"
         "  <Contacts:HomeAddressState>TX</Contacts:HomeAddressState>\r\n"
         "  <Contacts:HomeAddressPostalCode>73301</Contacts:HomeAddressPostalCode>\r\n"},
        // Any element name carries a property; a property without value, ITEMID
        // and children without both attributes add nothing.
        {"<c><node name=\"NAME\" value=\"N\"/><prop name=\"ADDRESS1\" value=\"1 &lt;Main&gt; St\"/>"
         "<node name=\"PAGERNUMBER\"/><node name=\"ITEMID\" value=\"7\"/><node value=\"x\"/></c>",
         "  <Contacts:FileAs>N</Contacts:FileAs>\r\n"
         "  <Contacts:HomeAddressStreet>1 &lt;Main&gt; St</Contacts:HomeAddressStreet>\r\n"},
        // Names matched whole and exactly: a prefix, a longer name, another
        // case or a blank maps nothing.
        {"<c><node name=\"NAME\" value=\"N\"/><node name=\"ADDRESS\" value=\"a\"/>"
         "<node name=\"ADDRESS10\" value=\"b\"/><node name=\"NAME \" value=\"c\"/><node name=\"Notes\" value=\"d\"/>"
         "<node name=\"CITYSTATE\" value=\"e\"/><node name=\"CITYSTATEZIPS\" value=\"f\"/>"
         "<node name=\"ITEMIDS\" value=\"g\"/><node name=\"\" value=\"h\"/></c>",
         "  <Contacts:FileAs>N</Contacts:FileAs>\r\n"},
        {"<c><node name=\"NAME\" value=\"N\"/>"
         "<node name=\"ADDRESS2\" value=\"b\"/><node name=\"CELLPHONENUMBER\" value=\"c\"/>"
         "<node name=\"EMAILADDRESS\" value=\"e\"/><node name=\"FAXNUMBER\" value=\"f\"/>"
         "<node name=\"PAGERNUMBER\" value=\"p\"/><node name=\"WEBADDRESS\" value=\"w\"/>"
         "<node name=\"WORKPHONENUMBER\" value=\"k\"/></c>",
         "  <Contacts:FileAs>N</Contacts:FileAs>\r\n"
         "  <Contacts:BusinessAddressStreet>b</Contacts:BusinessAddressStreet>\r\n"
         "  <Contacts:MobileTelephoneNumber>c</Contacts:MobileTelephoneNumber>\r\n"
         "  <Contacts:Email1Address>e</Contacts:Email1Address>\r\n"
         "  <Contacts:HomeFaxNumber>f</Contacts:HomeFaxNumber>\r\n"
         "  <Contacts:PagerNumber>p</Contacts:PagerNumber>\r\n"
         "  <Contacts:WebPage>w</Contacts:WebPage>\r\n"
         "  <Contacts:BusinessTelephoneNumber>k</Contacts:BusinessTelephoneNumber>\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Item(c.Contact), std::string(Head) + c.Body + "</ApplicationData>\r\n") << c.Contact;
}

// A NAME node without a value is no property: the contact address stands
// as FileAs, as for a contact without a NAME node.
TEST(AddressBook, ANameNodeWithoutAValueLeavesTheAddressAsFileAs) {
    const std::string head(Head);
    const struct {
        const char* Contact;
        const char* FileAs;
    } cases[] = {
        {"<c><node name=\"NAME\"/></c>", "  <Contacts:FileAs/>\r\n"},
        {"<c value=\"a@x.test\"><node name=\"NAME\"/><node name=\"ITEMID\" value=\"1\"/></c>",
         "  <Contacts:FileAs>a@x.test</Contacts:FileAs>\r\n"},
        {"<c><x:node name=\"NAME\"/><node name=\"EMAILADDRESS\" value=\"b@x.test\"/></c>",
         "  <Contacts:FileAs>b@x.test</Contacts:FileAs>\r\n  <Contacts:Email1Address>b@x.test</Contacts:Email1Address>\r\n"},
        // Values that escape into entities.
        {"<c><node name=\"NAME\" value=\"&quot;a&apos;&#9;b&#x3c;\"/></c>",
         "  <Contacts:FileAs>&quot;a&apos;&#9;b&lt;</Contacts:FileAs>\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Item(c.Contact), head + c.FileAs + "</ApplicationData>\r\n") << c.Contact;
}

// Items built at once on several threads start from the same clean
// template: none carries another contact's elements.
TEST(AddressBook, ItemsBuiltOnSeveralThreadsStayApart) {
    constexpr int Threads = 4, Rounds = 50;
    std::vector<std::string> got(Threads);
    std::vector<std::thread> workers;
    std::latch start(Threads);  // every thread builds its first item at the same moment
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([t, &got, &start] {
            const std::string contact =
                "<c><node name=\"NAME\" value=\"N" + std::to_string(t) + "\"/></c>";
            start.arrive_and_wait();
            for (int r = 0; r < Rounds; ++r) {
                const std::string item = Item(contact);
                if (r == 0 || item != got[t]) got[t] += item;
            }
        });
    for (auto& w : workers) w.join();
    for (int t = 0; t < Threads; ++t)
        EXPECT_EQ(got[t], std::string(Head) + "  <Contacts:FileAs>N" + std::to_string(t) +
                              "</Contacts:FileAs>\r\n</ApplicationData>\r\n")
            << t;
}

TEST(AddressBook, BookPathJoinsRootDomainAndLocalPart) {
    EXPECT_EQ(AddressBookPath("/books/", "ann@x.test"), "/books/x.test\\ann\\ann.vab");
    EXPECT_EQ(AddressBookPath("", " ann "), "\\ann\\ann.vab");
    // An ANSI address names a UTF-8 file under a UTF-8 root.
    EXPECT_EQ(AddressBookPath("/b\xC3\xBC/", "jos\xE9@x.test"), "/b\xC3\xBC/x.test\\jos\xC3\xA9\\jos\xC3\xA9.vab");
}

} // namespace
} // namespace corvane
