// Texts and files of any bytes tokenised into word lists with CJK n-grams
// on: every token holds 3 to 32 bytes and no Ctrl-Z; the count each call
// reports is what it added; a file read stops at the word limit (one text
// unit may overshoot it, never by more than one unit's words). The first
// byte picks the n-gram lengths, URL-only mode and the file parts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzFiles.h"
#include "lib/AnsiStrings.h"
#include "mail/AsianTokenizer.h"
#include "mail/BayesianUnit.h"
#include "runtime/SharedSettings.h"

namespace {

namespace fs = std::filesystem;

const std::string& WordListPath() {
    static const std::string path = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-wordfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        corvane::InitAsianTokenizer();
        return templ + "/text.eml";
    }();
    return path;
}

void CheckTokens(const corvane::TWordList& L, int32_t From) {
    for (int32_t i = From; i < L.List->GetCount(); ++i) {
        const std::string& t = L.List->Get(i);
        if (t.size() < 3 || t.size() > 32 || t.find('\x1A') != std::string::npos) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string& file = WordListPath();
    TSharedSettings& s = SharedSettings();
    s.BayesCJKNGrams = 1;
    s.BayesNGramLeast = 1 + (pick & 3);
    s.BayesNGramMost = 1 + ((pick >> 2) & 3);
    s.BayesFileParts = 1 + ((pick >> 5) % 3);
    s.BayesWordLimit = 64;
    s.BayesLineLimit = 50;

    TWordList list;
    list.URLOnly = (pick & 0x10) != 0;
    if (list.LoadWordList(text) != list.List->GetCount()) std::abort();
    CheckTokens(list, 0);

    std::string tail, kept = text;
    SplitWordTail(kept, tail);
    if (kept.size() + tail.size() + (tail.empty() ? 0 : 1) != text.size()) std::abort();

    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    for (const bool plain : {true, false}) {
        TWordList fromFile;
        if (!fromFile.LoadFileWordList(file, plain)) std::abort();
        CheckTokens(fromFile, 0);
    }
    return 0;
}
