// The test plug-in; see DBTestPlugin.h. Exports plain C functions only and
// lets nothing unwind out of them.
#include "DBTestPlugin.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "runtime/DBPluginABI.h"

namespace {

// Guards both strings below. It is not recursive and Note takes it, so no caller of Note may hold
// it.
std::mutex Lock;
// Keeps every line since the library was loaded, because the file is rewritten whole each time.
std::string Journal;
// Empty until DBLoadConfig names the folder.
std::string JournalFile;

// Takes exactly len bytes, so the text needs no closing NUL; a null pointer gives an empty string.
std::string Text(const corvane_shortstring* S) { return S ? std::string(S->chars, S->len) : std::string(); }

// Swallows every exception, such as a failed allocation, since its callers are C exports that must
// not let one out.
void Note(const std::string& Line) noexcept {
    try {
        std::lock_guard<std::mutex> g(Lock);
        Journal += Line + "\n";
        // The line stays in memory and reaches the file with the first Note after the folder is
        // known.
        if (JournalFile.empty()) return;
        // Opening with "wb" truncates, and writing the full journal restores the earlier lines.
        // Closing at once leaves the file complete after each call, even if the library is
        // unloaded next.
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
    // The length is capped at 256 bytes in case the block holds no NUL.
    Note("DBSetConnection " + std::string(block, strnlen(block, 256)));
}

__attribute__((visibility("default"))) void DBLoadConfig(const corvane_shortstring* install_path) {
    {
        // The inner scope releases the mutex before Note locks it again; without it this call
        // would deadlock.
        std::lock_guard<std::mutex> g(Lock);
        // Path and name are joined as they are, so the install path must end with a separator.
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
    // The target is a length byte followed by its text: the bytes 3, 'a', 'b', 'c' give "abc".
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
    // Without the create flag a missing database file is an error rather than a new empty
    // database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        return 0;
    }
    sqlite3_stmt* st = nullptr;
    int32_t result = 0;
    // Empty or comment-only SQL prepares without error but yields a null statement, so the result
    // stays 0.
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr) == SQLITE_OK && st) {
        // One step is enough: it shows whether a first row exists, or runs a statement without
        // rows to its end.
        const int rc = sqlite3_step(st);
        // A DELETE ends with SQLITE_DONE, which gives 1 without the query flag and 0 with it.
        result = query ? rc == SQLITE_ROW : (rc == SQLITE_ROW || rc == SQLITE_DONE);
    }
    // The statement must go first, because sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}

}  // extern "C"

// Database mailing lists. The connection text's first ";" part is the
// SQLite file, the query text the name of a table with the columns
// "address" and "rights" and one column per member field.
namespace {

// "a.db;x;y" gives "a.db"; without a semicolon the whole text is returned.
std::string FirstPart(const std::string& Text) { return Text.substr(0, Text.find(';')); }

// Table and column names cannot be bound as SQL parameters and are pasted into the statement text,
// so only ASCII letters, digits and underscores pass.
bool PlainName(const std::string& Name) {
    if (Name.empty()) return false;
    for (const char c : Name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string PercentEncode(const std::string& Text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned, or values above 127 would give negative indexes into the hex
    // table. A space becomes "%20", and "&", "=" and ";" are encoded too, so they cannot be
    // mistaken for separators.
    for (const unsigned char c : Text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DBEmailFile(const corvane_shortstring* connection,
                                                           const corvane_shortstring* query,
                                                           const corvane_shortstring* file, const char* fields) {
    try {
        const std::string table = Text(query), list = fields ? fields : "";
        Note("DBEmailFile " + Text(connection) + "|" + table + "|" + list);
        if (!PlainName(table)) return 0;
        std::string columns = "address, rights";
        std::vector<std::string> names;
        size_t from = 0, semi;
        // Each name must be closed by a semicolon: "a;b;" gives a and b, while text after the last
        // semicolon is not read.
        while ((semi = list.find(';', from)) != std::string::npos) {
            const std::string name = list.substr(from, semi - from);
            from = semi + 1;
            // A skipped name enters neither list, which keeps names and selected columns in step.
            if (!PlainName(name)) continue;
            names.push_back(name);
            columns += ", " + name;
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(FirstPart(Text(connection)).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return 0;
        }
        std::string out;
        sqlite3_stmt* st = nullptr;
        // Also fails when the table or one of the columns does not exist; the loop is then
        // skipped.
        bool ok = sqlite3_prepare_v2(db, ("SELECT " + columns + " FROM " + table).c_str(), -1, &st, nullptr) ==
                  SQLITE_OK;
        while (ok && sqlite3_step(st) == SQLITE_ROW) {
            auto column = [&](int I) {
                const unsigned char* v = sqlite3_column_text(st, I);
                // An SQL NULL comes back as a null pointer and is written as empty text.
                return v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
            };
            out += column(0) + ";" + column(1) + ";";
            // Columns 0 and 1 are address and rights, so field i is column i + 2. A row joe, rw
            // with the field name set to "Al B" becomes "joe;rw;name=Al%20B".
            for (size_t i = 0; i < names.size(); ++i)
                out += (i ? "&" : "") + names[i] + "=" + PercentEncode(column(static_cast<int>(i) + 2));
            out += "\r\n";
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        // Returns before the output is opened, so a failed query leaves an existing file as it
        // was.
        if (!ok) return 0;
        FILE* f = std::fopen(Text(file).c_str(), "wb");
        if (!f) return 0;
        const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
        // Closing comes first so that it happens even after a short write, and its result counts
        // because buffered data may fail only then.
        return std::fclose(f) == 0 && written;
    } catch (...) {
        return 0;
    }
}

__attribute__((visibility("default"))) int32_t DBRemoveEmailList(const corvane_shortstring* connection,
                                                                 const corvane_shortstring* query,
                                                                 const corvane_shortstring* address) {
    const std::string table = Text(query);
    Note("DBRemoveEmailList " + Text(connection) + "|" + table + "|" + Text(address));
    if (!PlainName(table)) return 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(FirstPart(Text(connection)).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    sqlite3_stmt* st = nullptr;
    int32_t result = 0;
    // The address is bound as ?1, so quotes in it are plain data. SQLite's built-in lower folds
    // ASCII letters only.
    if (sqlite3_prepare_v2(db, ("DELETE FROM " + table + " WHERE lower(address) = lower(?1)").c_str(), -1, &st,
                           nullptr) == SQLITE_OK) {
        const std::string a = Text(address);
        sqlite3_bind_text(st, 1, a.c_str(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
        // A delete that matches no row also ends with SQLITE_DONE, so removing an absent address
        // returns 1.
        result = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}

}  // extern "C"
