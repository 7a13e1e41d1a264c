// Journal lines of any bytes, as a resume at start-up reads them: the line
// is decoded (twice, to the same values) and then left in a queue folder
// for the resume, which finds no list account here: it must keep the
// journal and touch nothing outside its folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzFiles.h"
#include "mail/MailingListThread.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace {

namespace fs = std::filesystem;
using corvane::fuzzing::Check;
using corvane::fuzzing::InsidePath;

const std::string& JournalFolder() {
    static const std::string folder = [] {
        std::string templ = (fs::temp_directory_path() / "corvane-journalfuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::SetConfigPath(InsidePath(templ) + "\\");
        corvane::MailSettings().TempPath = InsidePath(templ) + "\\temp\\";
        // The resume logs each refusal; its lines stay in the folder too.
        corvane::MailSettings().LogPath = InsidePath(templ) + "\\logs\\";
        corvane::SetMailQueuePath(InsidePath(templ) + "\\queue\\");
        return templ;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string line(reinterpret_cast<const char*>(Data), Size);
    corvane::TListJournalValues a, b;
    const bool parsed = corvane::ParseListJournal(line, a);
    Check(corvane::ParseListJournal(line, b) == parsed, "the same answer twice", line);
    if (parsed) {
        Check(a.Processed == b.Processed && a.MailFile == b.MailFile && a.UserEmail == b.UserEmail,
              "the same values twice", line);
        Check(a.Processed.empty() || a.Processed.back() == ';', "only whole processed pieces", line);
    }
    const std::string journals = JournalFolder() + "/queue/_mailinglists";
    fs::create_directories(journals);
    std::ofstream(journals + "/j.tmp", std::ios::binary | std::ios::trunc) << "Subject: x\r\n\r\nbody\r\n";
    std::ofstream(journals + "/j.tmp.journal", std::ios::binary | std::ios::trunc) << line;
    Check(corvane::ResumeListJournals() == 0, "no list account, nothing resumed", line);
    Check(corvane::fuzzing::ReadAll(journals + "/j.tmp.journal") == line, "the journal stays as it was", line);
    for (const auto& entry : fs::directory_iterator(JournalFolder()))
        Check(entry.path().filename() == "queue" || entry.path().filename() == "temp" ||
                  entry.path().filename() == "logs",
              "no other file is made",
              entry.path().string());
    return 0;
}
