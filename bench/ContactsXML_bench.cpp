// The server side of the tool's contact import: ActiveSync contact items
// turned into vCard text and read back as cards, over 20,000 items the
// tool's builder makes (1x to 50x of 400). Beside it the same reading done
// by peers: libxml2's tree parse of each item plus libvformat's parse of
// each card written.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <vf_iface.h>

#include <string>
#include <vector>

#include "lib/XMLUnit.h"
#include "migration/AddressBook.h"
#include "versit/VersitConvertContacts.h"

using namespace corvane;

namespace {

std::string Node(const std::string& Name, const std::string& Value) {
    return "<node name=\"" + Name + "\" value=\"" + Value + "\"/>";
}

const std::vector<std::string>& Items() {
    static const std::vector<std::string> Items = [] {
        std::vector<std::string> Out;
        for (int I = 0; I < 20000; ++I) {
            const std::string N = std::to_string(I);
            const std::string Mail = "person" + N + "@bench.example";
            TXMLObject Contact;
            Contact.ParseXML("<contact value=\"" + Mail + "\">" + Node("NAME", "Person " + N) +
                             Node("EMAILADDRESS", Mail) + Node("PHONENUMBER", "+1 555 01" + N) +
                             Node("CELLPHONENUMBER", "+1 555 77" + N) + Node("ADDRESS1", N + " Main Street") +
                             Node("CITYSTATEZIP", "Springfield, IL, 627" + N) +
                             Node("NOTES", "Met at meeting " + N) + "</contact>");
            Out.push_back(BuildContactItem(*Contact.Children[0]));
        }
        return Out;
    }();
    return Items;
}

const std::vector<std::string>& Cards() {
    static const std::vector<std::string> Cards = [] {
        std::vector<std::string> Out;
        for (const auto& Item : Items()) {
            std::string Text;
            ContactsXMLToVCard(Item, true, 0, Text);
            Out.push_back(std::move(Text));
        }
        return Out;
    }();
    return Cards;
}

void BM_ContactsXMLToVCard(benchmark::State& State) {
    const auto& All = Items();
    const size_t Count = static_cast<size_t>(State.range(0));
    for (auto _ : State) {
        for (size_t I = 0; I < Count; ++I) {
            std::string Text;
            ContactsXMLToVCard(All[I], true, 0, Text);
            TvCard Card;
            Card.SetVersit(Text);
            benchmark::DoNotOptimize(Card.FN);
        }
    }
    State.counters["contacts/s"] =
        benchmark::Counter(static_cast<double>(State.iterations() * Count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ContactsXMLToVCard)->Arg(400)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_PeersLibxml2AndLibvformat(benchmark::State& State) {
    const auto& All = Items();
    const auto& AllCards = Cards();
    const size_t Count = static_cast<size_t>(State.range(0));
    for (auto _ : State) {
        for (size_t I = 0; I < Count; ++I) {
            xmlDocPtr Doc = xmlReadMemory(All[I].data(), static_cast<int>(All[I].size()), nullptr, nullptr,
                                          XML_PARSE_NONET);
            benchmark::DoNotOptimize(Doc);
            xmlFreeDoc(Doc);
            VF_PARSER_T* Parser = nullptr;
            VF_OBJECT_T* Object = nullptr;
            if (!vf_parse_init(&Parser, &Object)) State.SkipWithError("libvformat failed");
            vf_parse_text(Parser, const_cast<char*>(AllCards[I].data()), static_cast<int>(AllCards[I].size()));
            vf_parse_end(Parser);
            benchmark::DoNotOptimize(Object);
            if (Object) vf_delete_object(Object, true);
        }
    }
    State.counters["contacts/s"] =
        benchmark::Counter(static_cast<double>(State.iterations() * Count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeersLibxml2AndLibvformat)->Arg(400)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
