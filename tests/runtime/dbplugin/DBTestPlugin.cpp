// The test plug-in; see DBTestPlugin.h. Exports plain C functions only and
// lets nothing unwind out of them.
#include "DBTestPlugin.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "runtime/DBPluginABI.h"

namespace {

std::mutex Lock;
std::string Journal;
std::string JournalFile;

std::string Text(const corvane_shortstring* S) { return S ? std::string(S->chars, S->len) : std::string(); }

void Note(const std::string& Line) noexcept {
    try {
        std::lock_guard<std::mutex> g(Lock);
        Journal += Line + "\n";
        if (JournalFile.empty()) return;
        if (FILE* f = std::fopen(JournalFile.c_str(), "wb")) {
            std::fwrite(Journal.data(), 1, Journal.size(), f);
            std::fclose(f);
        }
    } catch (...) {
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void DBSetConnection(void* connection) {
    const char* block = static_cast<const char*>(connection);
    Note("DBSetConnection " + std::string(block, strnlen(block, 256)));
}

__attribute__((visibility("default"))) void DBLoadConfig(const corvane_shortstring* install_path) {
    {
        std::lock_guard<std::mutex> g(Lock);
        JournalFile = Text(install_path) + corvane::testing::DBTestJournalName;
    }
    Note("DBLoadConfig " + Text(install_path));
}

__attribute__((visibility("default"))) void DBDoLog(const unsigned char* target, int32_t kind, int32_t level,
                                                    const corvane_shortstring* node,
                                                    const corvane_shortstring* source,
                                                    const corvane_shortstring* thread_id,
                                                    const corvane_shortstring* time,
                                                    const corvane_shortstring* text) {
    const std::string t(reinterpret_cast<const char*>(target + 1), target[0]);
    Note("DBDoLog " + t + "|" + std::to_string(kind) + "|" + std::to_string(level) + "|" + Text(node) + "|" +
         Text(source) + "|" + Text(thread_id) + "|" + Text(time) + "|" + Text(text));
}

__attribute__((visibility("default"))) void DBDoneConnection(void) { Note("DBDoneConnection"); }

#ifndef CORVANE_TESTDB_NO_TERMINATE
__attribute__((visibility("default"))) void DBTerminate(void) { Note("DBTerminate"); }
#endif

// The connection text is the path of an SQLite database file; the statement
// runs there as given.
__attribute__((visibility("default"))) int32_t DBProcessQuery(const corvane_shortstring* connection,
                                                              const char* sql, int32_t query) {
    const std::string path = Text(connection);
    const std::string statement = sql ? sql : "";
    Note("DBProcessQuery " + path + "|" + std::to_string(query) + "|" + statement);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    sqlite3_stmt* st = nullptr;
    int32_t result = 0;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr) == SQLITE_OK && st) {
        const int rc = sqlite3_step(st);
        result = query ? rc == SQLITE_ROW : (rc == SQLITE_ROW || rc == SQLITE_DONE);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}

}  // extern "C"
