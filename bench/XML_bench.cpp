// Parse and write speed of the XML tree, and its memory per element, beside
// pugixml and libxml2's tree parser on the same documents:
//   Book   a 10 MB address book (contacts of name/value property nodes)
//   Attrs  elements carrying twenty attributes each
//   Ents   text dense with entity and character references
// "bytes/elem" is the resident memory a parsed tree adds, per element.
// "Parse" builds the tree and keeps values escaped on both our side and
// pugixml's (its entity decoding is switched off); freeing the tree is not
// timed on either side. libxml2 decodes and is shown for reference only.
// "ParseRead" is the same work on both sides: parse, read every value and
// attribute with entities decoded, free the tree, all timed.
// "OneShot" is a fresh process per run, as the migration tool reads an
// address book: start, load the book from a file, parse it, read every value
// and attribute decoded, free the tree, exit. Both sides run this same
// executable, so they pay the same process start.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Resident bytes of the process. The tree's large blocks are pages of their
// own, which the C heap's statistics do not see.
size_t ResidentBytes() {
    malloc_trim(0);
    size_t pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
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

// Resident bytes that a parsed document adds, per element, measured once
// outside the timed loops in a fresh process of this executable (run with
// "--resident=<side> <kind>"), so that memory kept from the timed runs is
// not reused unseen.
double HeapPerElement(int kind, const char* side) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return -1;
    self[len] = 0;
    const std::string cmd =
        "'" + std::string(self) + "' --resident=" + side + " " + std::to_string(kind);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    size_t added = 0;
    const bool got = std::fscanf(p, "%zu", &added) == 1;
    pclose(p);
    if (!got) return -1;
    return static_cast<double>(added) / static_cast<double>(ElementsOf(kind));
}

// pugixml's default parse without its entity decoding, as our tree keeps
// values escaped until they are read.
constexpr unsigned PugiKeepEscaped = pugi::parse_default & ~pugi::parse_escapes;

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
    SetCounters(state, text.size(), HeapPerElement(kind, "corvane"), ElementsOf(kind));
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
        if (!doc->load_buffer(text.data(), text.size(), PugiKeepEscaped))
            state.SkipWithError("parse failed");
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    SetCounters(state, text.size(), HeapPerElement(kind, "pugi"), ElementsOf(kind));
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
    SetCounters(state, text.size(), HeapPerElement(kind, "libxml2"), ElementsOf(kind));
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

// The one-shot runs: this executable started afresh with "--one-shot=corvane"
// or "--one-shot=pugi" and the book's file.
int OneShot(const char* side, const char* path) {
    size_t bytes = 0;
    if (std::strcmp(side, "corvane") == 0) {
        TXMLObject doc;
        if (!doc.ParseXMLFile(path, true, true)) return 2;
        bytes = ReadAll(doc);
    } else {
        pugi::xml_document doc;
        if (!doc.load_file(path)) return 2;
        bytes = PugiReadAll(doc);
    }
    return bytes > 0 ? 0 : 3;
}

bool BookWritten = false;

// The "--resident" run: prints the resident bytes one parse adds.
int ResidentOf(const char* side, int kind) {
    const std::string& text = Doc(kind);
    const size_t before = ResidentBytes();
    size_t added = 0;
    if (std::strcmp(side, "corvane") == 0) {
        TXMLObject doc;
        doc.ParseXML(text);
        added = ResidentBytes() - before;
    } else if (std::strcmp(side, "pugi") == 0) {
        pugi::xml_document doc;
        doc.load_buffer(text.data(), text.size(), PugiKeepEscaped);
        added = ResidentBytes() - before;
    } else {
        TLibxml2Doc doc(Libxml2Read(text));
        added = ResidentBytes() - before;
    }
    std::printf("%zu\n", added);
    return 0;
}

const std::string& BookFile() {
    static const std::string path = [] {
        const std::string p = "/tmp/xml_bench_book_" + std::to_string(getpid()) + ".xml";
        std::ofstream(p, std::ios::binary) << Doc(0);
        BookWritten = true;
        return p;
    }();
    return path;
}

bool RunOneShot(const char* side) {
    const std::string self = "/proc/self/exe";
    const std::string flag = std::string("--one-shot=") + side;
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(flag.c_str()),
                    const_cast<char*>(BookFile().c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Corvane_OneShot(benchmark::State& state) {
    BookFile();
    for (auto _ : state)
        if (!RunOneShot("corvane")) state.SkipWithError("one-shot run failed");
}

void Pugi_OneShot(benchmark::State& state) {
    BookFile();
    for (auto _ : state)
        if (!RunOneShot("pugi")) state.SkipWithError("one-shot run failed");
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

BENCHMARK(Corvane_OneShot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Pugi_OneShot)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--one-shot=", 11) == 0)
        return OneShot(argv[1] + 11, argv[2]);
    if (argc == 3 && std::strncmp(argv[1], "--resident=", 11) == 0)
        return ResidentOf(argv[1] + 11, std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (BookWritten) std::remove(BookFile().c_str());
    return 0;
}
