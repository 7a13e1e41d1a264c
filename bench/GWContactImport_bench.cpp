// The conversion half of one contact's migration, without the database: the
// tool's book contact (as tools/seed.cpp writes the bulk books) turned into
// the ActiveSync item the tool sends, that item into vCard text as the
// groupware's import does, the card read, its names normalised and the row
// texts of its ContactItem row, locations and attributes built. The SQL
// half of the same contact is the floor of scripts/bench-migration.sh; what
// the tool's time holds beyond both is the API call, the row texts turned
// into SQL and the database layer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "groupware/GWContactImport.h"
#include "lib/XMLUnit.h"
#include "migration/AddressBook.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvertContacts.h"

using namespace corvane;

namespace {

std::string Node(const std::string& Name, const std::string& Value) {
    return "    <node name=\"" + Name + "\" value=\"" + Value + "\"/>\n";
}

// A book of Count contacts, each as the bulk books write contact I.
std::string Book(int Count) {
    std::string Book = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<addressbook>\n";
    for (int I = 0; I < Count; ++I) {
        const std::string N = std::to_string(I), Pair = std::to_string(I % 100);
        const std::string Mail = "person" + N + "@user0.example";
        Book += "  <contact value=\"" + Mail + "\">\n" + Node("NAME", "Person " + N + " user0") +
                Node("EMAILADDRESS", Mail) + Node("PHONENUMBER", "+1 555 01" + Pair) +
                Node("CELLPHONENUMBER", "+1 555 77" + Pair) + Node("ADDRESS1", N + " Main Street") +
                Node("CITYSTATEZIP", "Springfield, IL, 627" + Pair) + Node("NOTES", "Met at meeting " + N) +
                Node("ITEMID", std::to_string(1000 + I)) + "  </contact>\n";
    }
    return Book + "</addressbook>\n";
}

constexpr int BookSize = 1000;

void SetRate(benchmark::State& State, int Contacts) {
    State.counters["contacts/s"] =
        benchmark::Counter(static_cast<double>(State.iterations()) * Contacts, benchmark::Counter::kIsRate);
    State.counters["time/contact"] = benchmark::Counter(static_cast<double>(State.iterations()) * Contacts,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The tool's reading of the book file's text.
void BM_BookParse(benchmark::State& State) {
    const std::string Text = Book(BookSize);
    for (auto _ : State) {
        TXMLObject Doc;
        Doc.ParseXML(Text, true);
        benchmark::DoNotOptimize(Doc.Children.size());
    }
    SetRate(State, BookSize);
}
BENCHMARK(BM_BookParse)->Unit(benchmark::kMillisecond);

// One contact from the parsed book to the row texts the import writes.
void BM_ContactToRows(benchmark::State& State) {
    TXMLObject Doc;
    Doc.ParseXML(Book(BookSize), true);
    const TXMLObject* Root = nullptr;
    for (const auto& Child : Doc.Children)
        if (Child->XMLTagName == "addressbook") Root = Child.get();
    if (!Root) {
        State.SkipWithError("no address book");
        return;
    }
    std::vector<const TXMLObject*> Contacts;
    for (const auto& Child : Root->Children)
        if (!Child->XMLTagName.empty()) Contacts.push_back(Child.get());
    if (Contacts.size() != BookSize) {
        State.SkipWithError("the book does not hold every contact");
        return;
    }
    size_t Rows = 0;
    for (auto _ : State) {
        for (const TXMLObject* Contact : Contacts) {
            const std::string Item = BuildContactItem(*Contact);
            std::string Text;
            ContactsXMLToVCard(Item, true, 0, Text);
            TvCard Card;
            Card.SetVersit(Text);
            NormalizeContactNames(Card);
            const std::string Row = BuildContactItemRow(Card, {});
            const std::vector<std::string> Locations = BuildContactLocationRows(Card);
            const std::vector<TContactAttributeRow> Attributes = BuildContactAttributeRows(Card);
            Rows += Locations.size() + Attributes.size() + (Row.empty() ? 0 : 1);
        }
    }
    benchmark::DoNotOptimize(Rows);
    // Each contact gives its item row and one home location.
    if (Rows != static_cast<size_t>(State.iterations()) * BookSize * 2) State.SkipWithError("unexpected rows");
    SetRate(State, BookSize);
}
BENCHMARK(BM_ContactToRows)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
