// Parse and write speed of the XML tree, and its memory per element, beside
// pugixml and libxml2's tree parser on the same documents:
//   Book   a 10 MB address book (contacts of name/value property nodes)
//   Attrs  elements carrying twenty attributes each
//   Ents   text dense with entity and character references
// "Parse" builds the tree (ours keeps values escaped, pugixml and libxml2
// decode them while parsing; freeing the tree is not timed on any side).
// "ParseRead" is the same work on both sides: parse, read every value and
// attribute with entities decoded, free the tree, all timed.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pugixml.hpp>

#include "lib/XMLUnit.h"

using namespace corvane;

namespace {

std::string MakeBook(size_t target) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<addressbook>\r\n";
    for (size_t i = 0; s.size() < target; ++i) {
        const std::string n = std::to_string(i);
        const std::string mail = "user" + n + "@example.com";
        s += "  <contact value=\"" + mail + "\">\r\n";
        s += "    <node name=\"NAME\" value=\"Person " + n + " &amp; Family\"/>\r\n";
        s += "    <node name=\"EMAILADDRESS\" value=\"" + mail + "\"/>\r\n";
        s += "    <node name=\"PHONENUMBER\" value=\"+1 555 01" + n + "\"/>\r\n";
        s += "    <node name=\"CELLPHONENUMBER\" value=\"+1 555 02" + n + "\"/>\r\n";
        s += "    <node name=\"ADDRESS1\" value=\"" + n + " Main Street\"/>\r\n";
        s += "    <node name=\"CITYSTATEZIP\" value=\"Springfield, IL, 627" + n + "\"/>\r\n";
        s += "    <node name=\"NOTES\" value=\"Met at the fair &lt;2019&gt;; likes caf&#233;\"/>\r\n";
        s += "    <node name=\"ITEMID\" value=\"" + n + "-7f3a\"/>\r\n";
        s += "  </contact>\r\n";
    }
    return s + "</addressbook>\r\n";
}

std::string MakeAttrs(size_t target) {
    std::string s = "<items>";
    for (size_t i = 0; s.size() < target; ++i) {
        s += "<item";
        for (int a = 0; a < 20; ++a)
            s += " attr" + std::to_string(a) + "=\"value " + std::to_string(i * 20 + a) + "\"";
        s += "/>\n";
    }
    return s + "</items>";
}

std::string MakeEnts(size_t target) {
    std::string s = "<doc>";
    for (size_t i = 0; s.size() < target; ++i)
        s += "<p>a &amp; b &lt; c &gt; d &quot;e&quot; &#233;&#x20AC;&#128512; f&apos;s</p>\n";
    return s + "</doc>";
}

const std::string& Doc(int kind) {
    static const std::string docs[] = {MakeBook(10 << 20), MakeAttrs(10 << 20),
                                       MakeEnts(10 << 20)};
    return docs[kind];
}

size_t CountElements(const TXMLObject& root) {
    size_t count = 0;
    std::vector<const TXMLObject*> work{&root};
    while (!work.empty()) {
        const TXMLObject* n = work.back();
        work.pop_back();
        if (!n->XMLTagName.empty()) ++count;
        for (const auto& c : n->Children) work.push_back(c.get());
    }
    return count;
}

size_t ReadAll(const TXMLObject& root) {
    size_t bytes = 0;
    std::vector<const TXMLObject*> work{&root};
    while (!work.empty()) {
        const TXMLObject* n = work.back();
        work.pop_back();
        bytes += n->Value().size();
        for (const auto& a : n->Attributes) bytes += DecodeXMLText(a.Value).size();
        for (const auto& c : n->Children) work.push_back(c.get());
    }
    return bytes;
}

size_t HeapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

void SetCounters(benchmark::State& state, size_t bytes, double perElement, size_t elements) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["bytes/elem"] = perElement;
    state.counters["elems"] = static_cast<double>(elements);
}

size_t ElementsOf(int kind) {
    TXMLObject doc;
    doc.ParseXML(Doc(kind));
    return CountElements(doc);
}

// Heap bytes that a parsed document holds, per element, measured once
// outside the timed loops.
template <typename Parse>
double HeapPerElement(int kind, Parse parse) {
    const size_t before = HeapInUse();
    auto keep = parse(Doc(kind));
    const size_t heap = HeapInUse() - before;
    return static_cast<double>(heap) / static_cast<double>(ElementsOf(kind));
}

// Parse time excludes freeing the tree (done with the clock paused).
void Corvane_Parse(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Doc(kind);
    for (auto _ : state) {
        auto doc = std::make_unique<TXMLObject>();
        doc->ParseXML(text);
        state.PauseTiming();
        if (!doc->Complete()) state.SkipWithError("incomplete");
        doc.reset();
        state.ResumeTiming();
    }
    SetCounters(state, text.size(), HeapPerElement(kind, [](const std::string& t) {
        auto d = std::make_unique<TXMLObject>();
        d->ParseXML(t);
        return d;
    }), ElementsOf(kind));
}

void Corvane_ParseRead(benchmark::State& state) {
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TXMLObject doc;
        doc.ParseXML(text);
        benchmark::DoNotOptimize(ReadAll(doc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Corvane_Write(benchmark::State& state) {
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    TXMLObject doc;
    doc.ParseXML(text);
    size_t out = 0;
    for (auto _ : state) {
        const std::string s = doc.XML();
        out = s.size();
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out));
}

void Pugi_Parse(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Doc(kind);
    for (auto _ : state) {
        auto doc = std::make_unique<pugi::xml_document>();
        if (!doc->load_buffer(text.data(), text.size())) state.SkipWithError("parse failed");
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    SetCounters(state, text.size(), HeapPerElement(kind, [](const std::string& t) {
        auto d = std::make_unique<pugi::xml_document>();
        d->load_buffer(t.data(), t.size());
        return d;
    }), ElementsOf(kind));
}

size_t PugiReadAll(const pugi::xml_node& root) {
    size_t bytes = 0;
    std::vector<pugi::xml_node> work{root};
    while (!work.empty()) {
        const pugi::xml_node n = work.back();
        work.pop_back();
        bytes += std::strlen(n.value());
        for (const pugi::xml_attribute& a : n.attributes()) bytes += std::strlen(a.value());
        for (const pugi::xml_node& c : n.children()) work.push_back(c);
    }
    return bytes;
}

void Pugi_ParseRead(benchmark::State& state) {
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document doc;
        if (!doc.load_buffer(text.data(), text.size())) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(PugiReadAll(doc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

struct StringWriter : pugi::xml_writer {
    std::string Out;
    void write(const void* data, size_t size) override {
        Out.append(static_cast<const char*>(data), size);
    }
};

void Pugi_Write(benchmark::State& state) {
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    size_t out = 0;
    for (auto _ : state) {
        StringWriter w;
        doc.save(w, "", pugi::format_raw);
        out = w.Out.size();
        benchmark::DoNotOptimize(w.Out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out));
}

xmlDocPtr Libxml2Read(const std::string& text) {
    return xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_HUGE);
}

struct TLibxml2Doc {
    explicit TLibxml2Doc(xmlDocPtr doc) : Doc(doc) {}
    TLibxml2Doc(const TLibxml2Doc&) = delete;
    TLibxml2Doc& operator=(const TLibxml2Doc&) = delete;
    ~TLibxml2Doc() { xmlFreeDoc(Doc); }
    xmlDocPtr Doc;
};

void Libxml2_Parse(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string& text = Doc(kind);
    for (auto _ : state) {
        xmlDocPtr doc = Libxml2Read(text);
        state.PauseTiming();
        if (!doc) state.SkipWithError("parse failed");
        xmlFreeDoc(doc);
        state.ResumeTiming();
    }
    SetCounters(state, text.size(), HeapPerElement(kind, [](const std::string& t) {
        return std::make_unique<TLibxml2Doc>(Libxml2Read(t));
    }), ElementsOf(kind));
}

void Libxml2_Write(benchmark::State& state) {
    const std::string& text = Doc(static_cast<int>(state.range(0)));
    xmlDocPtr doc = Libxml2Read(text);
    size_t out = 0;
    for (auto _ : state) {
        xmlChar* mem = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &mem, &size);
        out = static_cast<size_t>(size);
        xmlFree(mem);
    }
    xmlFreeDoc(doc);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out));
}

void Kinds(benchmark::internal::Benchmark* b) {
    b->ArgName("doc")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(Corvane_Parse)->Apply(Kinds);
BENCHMARK(Corvane_ParseRead)->Apply(Kinds);
BENCHMARK(Pugi_Parse)->Apply(Kinds);
BENCHMARK(Pugi_ParseRead)->Apply(Kinds);
BENCHMARK(Libxml2_Parse)->Apply(Kinds);
BENCHMARK(Corvane_Write)->Apply(Kinds);
BENCHMARK(Pugi_Write)->Apply(Kinds);
BENCHMARK(Libxml2_Write)->Apply(Kinds);

BENCHMARK_MAIN();
