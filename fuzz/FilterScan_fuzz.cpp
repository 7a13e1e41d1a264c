// Message files of any bytes scanned once against a fixed set of body,
// attachment and word-list entries: the pass ends, the entries keep their
// layout with truth bytes 0 or 1, the counters stay sane and the word list
// keeps its tokens within 3 to 32 bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/AnsiStrings.h"
#include "mail/AsianTokenizer.h"
#include "mail/BayesianUnit.h"
#include "mail/ContentFilterUnit.h"
#include "mail/FilterScan.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace {

namespace fs = std::filesystem;

const std::string& FilePath() {
    static const std::string path = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-scanfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        corvane::InitAsianTokenizer();
        corvane::SharedSettings().BayesCJKNGrams = 1;
        return templ + "/msg.eml";
    }();
    return path;
}

const corvane::TContentFilterConditions& Conditions() {
    using namespace corvane;
    static const TContentFilterConditions list = [] {
        TContentFilterConditions l;
        auto add = [&](uint8_t kind, uint8_t contain, const char* operand, uint8_t options) {
            TContentFilterCondition c;
            c.HeaderType = kind;
            c.ContainType = contain;
            c.Contain = operand;
            c.StringAttrib = options;
            l.push_back(c);
        };
        add(htBody, ctContain, "viagra", 0);
        add(htBody, ctNoContain, "unsubscribe", 0x04);
        add(htBodyA, ctRegEx, "(a|b)+c", 0);
        add(htBody, ctContainList, "cheap;free;offer", 0x10);
        add(htBody, ctNoStart, "x", 0x08);
        add(htBody, ctIs, "<b>bold</b>", 0x02);
        add(htAttachment, ctEnd, ".exe", 0);
        add(htAttachment, ctNoContain, "invoice", 0x10);
        add(htHasAttachment, ctContain, "", 0);
        add(htSpamProcess, ctContain, "", 0);
        return l;
    }();
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string& file = FilePath();
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                   static_cast<std::streamsize>(size));
    TSMTPConnection conn;
    conn.FileName = file;
    TContentFilterRecord record;
    record.Conditions = &Conditions();
    RunFilterScan(conn, record);

    std::string expected;
    for (const TContentFilterCondition& c : Conditions())
        expected += BuildScanEntry(c.HeaderType, c.ContainType, c.Contain, c.StringAttrib);
    if (record.Filters.size() != expected.size()) std::abort();
    for (size_t i = 0; i < expected.size(); ++i) {
        const bool truthByte = i == 0 || expected[i - 1] == '\xFF';
        if (truthByte ? static_cast<uint8_t>(record.Filters[i]) > 1 : record.Filters[i] != expected[i]) std::abort();
    }
    if (record.HasHTMLPart < 0 || record.HasTextPart < 0 || record.Base64PartsCount < 0 || record.Base64MaxLen < 0)
        std::abort();
    if (!record.WordList) std::abort();
    for (int32_t i = 0; i < record.WordList->List->GetCount(); ++i) {
        const size_t n = record.WordList->List->Get(i).size();
        if (n < 3 || n > 32) std::abort();
    }
    ClearContentFilterRecord(record);
    return 0;
}
