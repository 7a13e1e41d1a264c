// Creates a sample Corvane server for the migration tool, made of the files
// a server keeps (settings.cfg, domains.cfg, each domain's domain.cfg and
// users.cfg, the users' mailbox folders) and its groupware database:
//
//   corvane_seed sample <config folder> <books root>
//       two domains, a handful of accounts and address books of a few
//       hundred contacts, the awkward ones included;
//   corvane_seed bulk <config folder> <books root> <accounts> <contacts>
//       one domain of <accounts> accounts with <contacts> contacts each;
//   corvane_seed floor <config folder> <accounts> <contacts>
//       inserts the same rows straight into a fresh database with prepared
//       statements, one transaction per contact, and prints contacts/s;
//   corvane_seed count <config folder>
//       prints the number of contacts of each owner.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/AccountsUnits.h"
#include "host/HostServer.h"
#include "host/HostStore.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Ticks.h"

using namespace corvane;

namespace {

std::string Xml(const std::string& s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += ch;
        }
    }
    return out;
}

std::string Node(const std::string& name, const std::string& value) {
    return "    <node name=\"" + name + "\" value=\"" + Xml(value) + "\"/>\n";
}

// An ordinary contact number i of a book.
std::string PlainContact(int i, const std::string& tag) {
    std::string mail = "person" + std::to_string(i) + "@" + tag + ".example";
    std::string c = "  <contact value=\"" + mail + "\">\n";
    c += Node("NAME", "Person " + std::to_string(i) + " " + tag);
    c += Node("EMAILADDRESS", mail);
    c += Node("PHONENUMBER", "+1 555 01" + std::to_string(i % 100));
    c += Node("CELLPHONENUMBER", "+1 555 77" + std::to_string(i % 100));
    c += Node("ADDRESS1", std::to_string(i) + " Main Street");
    c += Node("CITYSTATEZIP", "Springfield, IL, 627" + std::to_string(i % 100));
    c += Node("NOTES", "Met at meeting " + std::to_string(i));
    c += Node("ITEMID", std::to_string(1000 + i));
    c += "  </contact>\n";
    return c;
}

// The awkward contacts: no address at all, no NAME, a city alone, four parts
// of CITYSTATEZIP, an escaped "&", a property without a value, a lower-case
// property name, text beyond ASCII, markup in a note.
std::string AwkwardContacts() {
    std::string c;
    c += "  <contact>\n" + Node("PHONENUMBER", "+44 20 7946 0000") + "  </contact>\n";
    c += "  <contact value=\"noname@awkward.example\">\n" + Node("EMAILADDRESS", "noname@awkward.example") +
         "  </contact>\n";
    c += "  <contact>\n" + Node("NAME", "Only Email Node") + Node("EMAILADDRESS", "node@awkward.example") +
         "  </contact>\n";
    c += "  <contact value=\"city@awkward.example\">\n" + Node("NAME", "City Alone") +
         Node("CITYSTATEZIP", "Lyon") + "  </contact>\n";
    c += "  <contact value=\"four@awkward.example\">\n" + Node("NAME", "Four Parts") +
         Node("CITYSTATEZIP", "Austin, TX, 73301, USA") + "  </contact>\n";
    c += "  <contact value=\"amp@awkward.example\">\n" + Node("NAME", "Smith & Sons") +
         Node("ADDRESS2", "1 Dock & Quay") + "  </contact>\n";
    c += "  <contact value=\"novalue@awkward.example\">\n" + Node("NAME", "No Value Property") +
         "    <node name=\"PHONENUMBER\"/>\n" + "  </contact>\n";
    c += "  <contact value=\"lower@awkward.example\">\n" + Node("NAME", "Lower Case") +
         Node("phonenumber", "12345") + Node("SPOUSE", "Kim") + "  </contact>\n";
    c += "  <contact value=\"utf8@awkward.example\">\n" + Node("NAME", "Zoë Ångström-Müller") +
         Node("CITYSTATEZIP", "Malmö, Skåne, 211 19") + "  </contact>\n";
    c += "  <contact value=\"web@awkward.example\">\n" + Node("NAME", "Web And Pager") +
         Node("WEBADDRESS", "https://awkward.example/?a=1&b=2") + Node("PAGERNUMBER", "555-PAGE") +
         Node("FAXNUMBER", "555-FAX") + Node("WORKPHONENUMBER", "555-WORK") +
         Node("NOTES", "Line one\nLine <two> \"quoted\"") + "  </contact>\n";
    return c;
}

void WriteBook(const std::string& root, const std::string& domain, const std::string& local, int contacts,
               bool awkward) {
    std::string dir = FromOsPath(root);
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    for (const std::string& part : {std::string(), "\\" + domain, "\\" + local}) {
        dir += part;
        CreateDirectory(dir, true);  // fails harmlessly when it exists
    }
    std::string book = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<addressbook>\n";
    if (awkward) book += AwkwardContacts();
    for (int i = 0; i < contacts; ++i) book += PlainContact(i, local);
    book += "</addressbook>\n";
    TFileStream f(dir + "\\" + local + ".vab", fmCreate, true);
    f.WriteBuffer(book.data(), static_cast<int64_t>(book.size()));
}

int Sample(const std::string& config, const std::string& root) {
    THostServerWriter server(FromOsPath(config), "gwadmin", "sample-only-password");
    server.AddDomain("example.com");
    server.AddDomain("example.org");
    struct {
        const char* Domain;
        const char* Aliases;
        uint8_t Kind;
        int Contacts;  // -1: no book
        bool Awkward;
    } accounts[] = {
        {"example.com", "alice;a.smith", aaUser, 120, true},
        {"example.com", "bob", aaUser, 80, false},
        {"example.com", "sales", aaGroup, 0, false},  // a group: not migrated
        {"example.com", "carol", aaUser, -1, false},  // no book: a warning only
        {"example.org", "dave;d.jones", aaUser, 150, true},
        {"example.org", "erin", aaUser, 40, false},
    };
    for (const auto& a : accounts) {
        if (!server.AddAccount(a.Domain, a.Aliases, a.Kind)) {
            std::fprintf(stderr, "corvane_seed: account %s@%s not saved\n", a.Aliases, a.Domain);
            return 1;
        }
        std::string local = a.Aliases;
        local = local.substr(0, local.find(';'));
        if (a.Contacts >= 0) WriteBook(root, a.Domain, local, a.Contacts, a.Awkward);
    }
    THostStore groupware(FromOsPath(config));  // the groupware database, empty
    return 0;
}

int Bulk(const std::string& config, const std::string& root, int accounts, int contacts) {
    THostServerWriter server(FromOsPath(config), "gwadmin", "bench");
    server.AddDomain("bench.example");
    for (int a = 0; a < accounts; ++a) {
        std::string local = "user" + std::to_string(a);
        if (!server.AddAccount("bench.example", local, aaUser)) {
            std::fprintf(stderr, "corvane_seed: account %s not saved\n", local.c_str());
            return 1;
        }
        WriteBook(root, "bench.example", local, contacts, false);
    }
    THostStore groupware(FromOsPath(config));
    return 0;
}

// The columns the groupware's contact import writes empty (texts) or zero
// for a plain contact, beside those that carry its values.
const char* const EmptyItemColumns[] = {
    "ItmCategory", "ItmSortString", "ItmInternetFreeBusy", "ItmNickName", "ItmAssistantName", "ItmManagerName",
    "ItmSpouse",   "ItmOfficeLocation", "ItmTitle",      "ItmSuffix",   "ItmJobTitle",      "ItmProfession",
    "ItmCompany",  "ItmDepartment",     "ItmUID",
};
const char* const ZeroItemColumns[] = {"ItmGender", "ItmBDate", "ItmAnniversary", "Itm_EditCounter"};
const char* const EmptyLocationColumns[] = {
    "LctDescription", "LctCountry",     "LctWebPage",    "LctEmail2",      "LctEmail3",     "LctIM",
    "LctIM2",         "LctIM3",         "LctPhnHome2",   "LctPhnAssistant", "LctPhnWork1",  "LctPhnWork2",
    "LctPhnFaxHome",  "LctPhnFaxWork",  "LctPhnCallback", "LctPhnCompany", "LctPhnCar",     "LctPhnISDN",
    "LctPhnOtherFax", "LctPhnPager",    "LctPhnPrimary", "LctPhnRadio",    "LctPhnTelex",   "LctPhnHearing",
    "LctPhnOther",
};

template <size_t N>
void AddColumns(const char* const (&names)[N], const char* value, std::string& columns, std::string& values) {
    for (const char* n : names) {
        columns += std::string(", ") + n;
        values += std::string(", ") + value;
    }
}

// The rows the groupware's import writes for one contact of PlainContact
// (a ContactItem row and its home location), inserted directly.
int Floor(const std::string& config, int accounts, int contacts) {
    THostStore store(FromOsPath(config));
    auto& c = store.Connection();
    std::string itemColumns = "ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass, ItmShareType, ItmModifiedOWN_ID, "
                              "Itm_Created, Itm_Modified, ItmClassifyAs, ItmFirstName, ItmMiddleName, ItmSurname, "
                              "ItmDescription, ItmDescFormat";
    std::string itemValues = "?1, ?2, ?3, ?4, 'C', 'U', ?3, ?5, ?5, ?6, ?7, ?8, ?9, ?10, 'text/plain'";
    AddColumns(EmptyItemColumns, "''", itemColumns, itemValues);
    AddColumns(ZeroItemColumns, "0", itemColumns, itemValues);
    THostStatement item(c, "INSERT INTO ContactItem (" + itemColumns + ") VALUES (" + itemValues + ")");
    std::string locColumns = "LCT_ID, LCTITM_ID, LctType, LctStreet, LctCity, LctState, LctZIP, LctEmail1, "
                             "LctPhnHome1, LctPhnMobile";
    std::string locValues = "?1, ?2, 'H', ?3, ?4, ?5, ?6, ?7, ?8, ?9";
    AddColumns(EmptyLocationColumns, "''", locColumns, locValues);
    THostStatement loc(c, "INSERT INTO ContactLocation (" + locColumns + ") VALUES (" + locValues + ")");
    const uint64_t start = GetTickCount64();
    int64_t n = 0;
    for (int a = 0; a < accounts; ++a) {
        std::string group = "group" + std::to_string(a);
        for (int i = 0; i < contacts; ++i, ++n) {
            std::string id = "item" + std::to_string(n);
            THostTransaction t(c);
            item.Reset();
            item.Bind(1, id);
            item.Bind(2, group);
            item.Bind(3, std::string("owner") + std::to_string(a));
            item.Bind(4, std::string("Contacts"));
            item.Bind(5, int64_t(1700000000));
            item.Bind(6, "Person " + std::to_string(i) + " user" + std::to_string(a));
            item.Bind(7, std::string("Person"));
            item.Bind(8, std::to_string(i));
            item.Bind(9, "user" + std::to_string(a));
            item.Bind(10, "Met at meeting " + std::to_string(i));
            item.Step();
            loc.Reset();
            loc.Bind(1, "loc" + std::to_string(n));
            loc.Bind(2, id);
            loc.Bind(3, std::to_string(i) + " Main Street");
            loc.Bind(4, std::string("Springfield"));
            loc.Bind(5, std::string("IL"));
            loc.Bind(6, "627" + std::to_string(i % 100));
            loc.Bind(7, "person" + std::to_string(i) + "@user" + std::to_string(a) + ".example");
            loc.Bind(8, "+1 555 01" + std::to_string(i % 100));
            loc.Bind(9, "+1 555 77" + std::to_string(i % 100));
            loc.Step();
            t.Commit();
        }
    }
    const double s = static_cast<double>(GetTickCount64() - start) / 1000.0;
    std::printf("%lld %.3f %.0f\n", static_cast<long long>(n), s, n / s);
    return 0;
}

int Count(const std::string& config) {
    THostStore store(FromOsPath(config));
    THostStatement q(store.Connection(),
                       "SELECT o.OWN_Email, (SELECT count(*) FROM ContactItem i WHERE i.ITMOWN_ID = o.OWN_ID) "
                       "FROM Owners o ORDER BY o.OWN_Email");
    while (q.Step()) std::printf("  %-28s %s contacts\n", q.ColumnText(0).c_str(), q.ColumnText(1).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    InitAccountsUnits();
    std::vector<std::string> a(argv + 1, argv + argc);
    int rc = 1;
    try {
        if (a.size() == 3 && a[0] == "sample")
            rc = Sample(a[1], a[2]);
        else if (a.size() == 5 && a[0] == "bulk")
            rc = Bulk(a[1], a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()));
        else if (a.size() == 4 && a[0] == "floor")
            rc = Floor(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()));
        else if (a.size() == 2 && a[0] == "count")
            rc = Count(a[1]);
        else
            std::fprintf(stderr, "usage: corvane_seed sample|bulk|floor|count ...\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane_seed: %s\n", e.what());
        rc = 1;
    }
    FiniAccountsUnits();
    return rc;
}
