// Any text read as a feed: the messages written for its items have exactly
// the fixed header fields, in order, on lines of at most 998 bytes ended by
// CR LF (a feed adds no header field and no bare line break), and the seen
// list holds one line per id.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzFiles.h"
#include "groupware/RSSUnit.h"
#include "lib/XMLUnit.h"

using namespace corvane;
using namespace corvane::fuzzing;

namespace {

// One folder serves all inputs of the process, so every run has to leave it empty for the next.
const std::string& WorkFolder() {
    static const std::string folder = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "corvane-feed-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        return templ;
    }();
    return folder;
}

// Walks the header line by line against Fields. A line starting with a space continues the field
// before it and does not advance the count.
void CheckMessage(const std::string& Text, const std::string& Input) {
    static const char* const Fields[] = {"Date: ", "From: ", "To: ", "Subject: ", "Message-Id: <",
                                         "Content-Type: ", "Content-Transfer-Encoding: "};
    const size_t end = Text.find("\r\n\r\n");
    Check(end != std::string::npos, "no header end", Input);
    size_t field = 0, start = 0;
    // end is the CR LF closing the last header line, so end + 2 is where the empty line starts. In
    // "A: b\r\n\r\nx" end is 4: the line at 0 is checked, start becomes 6 and the loop stops.
    while (start < end + 2) {
        const size_t eol = Text.find("\r\n", start);
        const std::string line = Text.substr(start, eol - start);
        Check(line.size() <= 998, "a header line over 998 bytes", Input);
        Check(line.find_first_of("\r\n") == std::string::npos, "a bare line break in the header", Input);
        if (line[0] != ' ') {
            // The count is tested first, so a surplus field fails here instead of indexing past
            // Fields.
            Check(field < std::size(Fields) && line.rfind(Fields[field], 0) == 0, "a header field out of place",
                  Input);
            ++field;
        }
        start = eol + 2;
    }
    // The loop proves only the order; this catches a header that stops early.
    Check(field == std::size(Fields), "a header field missing", Input);
    // Starting at end + 4 keeps Text[i - 1] valid: for the first body byte it is the LF of the
    // empty line, so a body opening with LF counts as bare.
    for (size_t i = end + 4; i < Text.size(); ++i) {
        if (Text[i] == '\n') Check(Text[i - 1] == '\r', "a bare LF in the body", Input);
        if (Text[i] == '\r') Check(i + 1 < Text.size() && Text[i + 1] == '\n', "a bare CR in the body", Input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    const std::string work = WorkFolder();
    TXMLObject doc;
    doc.ParseXML(text);
    const TXMLObject* root = nullptr;
    // Children without a tag name are passed over; the first named one is taken as the feed's
    // root.
    for (const auto& c : doc.Children)
        if (!c->XMLTagName.empty()) {
            root = c.get();
            break;
        }
    if (!root) return 0;
    TRSSFeed feed;
    // The list starts with one id, so the feed is processed as one that already has a history.
    feed.GUID = {"seen"};
    feed.ProcessFeed(*root, InsidePath(work) + "\\");
    for (const std::string& id : feed.GUID)
        Check(!id.empty() && id.find_first_of("\r\n") == std::string::npos, "an id that is no line", text);
    for (const auto& f : std::filesystem::directory_iterator(work)) {
        CheckMessage(ReadAll(f.path().string()), text);
        // A message left behind would be checked again in the next run and reported with the wrong
        // input.
        std::filesystem::remove(f.path());
    }
    return 0;
}
