// Notes imported into a files folder (a folder kept on the disk, each note
// one file named by its title) inside one session transaction, then
// committed: 100, 200, 400 and 800 notes, on the groupware's SQLite store.
// Each note's write backs up the file it replaces, queues its row and its
// undo work; the time per note should not grow with the number already
// waiting in the transaction. What does grow with the folder is the
// lookup of each new name in every letter case, a scan of the disk folder
// (others write it too, so its listing is not kept). Run with TMPDIR on a
// memory file system to leave the disk's flushes out.
// No peer: the floor is a time per note that does not grow with the notes
// waiting in the transaction, the folder's scan above aside.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "groupware/CalendarDB.h"
#include "groupware/GWEventImport.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTransactions.h"
#include "groupware/GroupwareSchema.h"
#include "groupware/GroupwareUnits.h"
#include "lib/Base64.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

std::string Folder;
TGWSessionRef Session;
int Folders = 0;

// A new files folder kept in a disk folder of its own; its group session id.
std::string OpenDiskFilesFolder() {
    const std::string disk = Folder + "/disk" + std::to_string(Folders++);
    std::filesystem::create_directories(disk);
    TGroupRights rights;
    SetGroupRights(rights, 0x800001FFu, true);
    const int32_t i = AddGroupSession(*Session, "g1", "o1", rights);
    TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
    g.GroupType = gtFolder;
    g.GroupFolder = "Files" + std::to_string(Folders);
    g.FolderType = "F";
    g.FolderFilesPath = true;
    g.FolderFilesFullPath = FromOsPath(disk) + "\\";
    return g.GroupSessionID;
}

// With Tagged, the note carries a tag all notes share and one of its own.
std::string FileXML(int N, bool Tagged) {
    const std::string body = "The body of note " + std::to_string(N) + ", a line or two of text.\r\n";
    const std::string tags =
        Tagged ? "<categories>Shared,Own " + std::to_string(N) + "</categories>" : std::string();
    return "<File><name>note-" + std::to_string(N) + ".txt</name>" + tags + "<body enc=\"base64\">" +
           Base64Encode(body) + "</body></File>";
}

void ImportInOneTransaction(benchmark::State& State, bool Tagged) {
    const int notes = static_cast<int>(State.range(0));
    for (auto _ : State) {
        State.PauseTiming();
        const std::string entry = OpenDiskFilesFolder();
        State.ResumeTiming();
        BeginSessionTransaction(*Session);
        for (int n = 0; n < notes; ++n) {
            std::string id;
            ImportVCalendarData(entry, {}, FileXML(n, Tagged), id, "sif");
            if (id.empty()) State.SkipWithError("import failed");
        }
        if (!EndSessionTransaction(*Session, false)) State.SkipWithError("commit failed");
    }
    State.counters["per note"] = benchmark::Counter(static_cast<double>(State.iterations()) * notes,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NotesInOneTransaction(benchmark::State& State) { ImportInOneTransaction(State, false); }
void BM_TaggedNotesInOneTransaction(benchmark::State& State) { ImportInOneTransaction(State, true); }

BENCHMARK(BM_NotesInOneTransaction)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Arg(800)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_TaggedNotesInOneTransaction)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Arg(800)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    InitGroupwareUnits();
    // TMPDIR may name a memory file system, so that the disk's flushes do
    // not hide the work of the import itself.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/cvgwnotesbench.XXXXXX";
    if (!mkdtemp(folder.data())) return 1;
    Folder = folder;
    SetConfigPath(FromOsPath(Folder) + "\\");
    MailSettings().LogPath = FromOsPath(Folder) + "\\logs\\";
    MailSettings().TempPath = FromOsPath(Folder) + "\\temp\\";
    MailSettings().MailRoot = FromOsPath(Folder) + "\\mail\\";
    MailSettings().GroupwareConnectionString = FromOsPath(Folder + "/notes.db") + ";;;;7;3";
    MailSettings().GroupwareQueryPoolSize = 8;
    TDBQuery* q = GetDefaultDBQuery();
    if (!q) {
        std::fprintf(stderr, "cannot open SQLite: %s\n", GetLastDBError().c_str());
        return 1;
    }
    UpdateGroupwareSchema(*q->Connection);
    ReleaseDBQuery(q);
    Session = CreateGWSession();
    Session->OwnerID = "o1";
    Session->Email = "jo@example.com";
    TGroupRights full;
    SetGroupRights(full, 0x800001FFu, true);
    const int32_t own = AddGroupSession(*Session, "g1", "o1", full);
    Session->GroupSessions[static_cast<size_t>(own)].GroupType = gtPrimary;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Session.Reset();
    FiniGroupwareUnits();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
    return 0;
}
