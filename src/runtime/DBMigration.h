#pragma once
// Copies a set of tables from one database to another through the database
// layer, whatever the two servers are: drops the tables at the destination,
// creates each from its CREATE TABLE script (type placeholders are replaced
// for the destination server), copies every row with literals written for
// the destination, runs closing statements (indexes), and writes a progress
// log file and a progress record that another thread may watch.
//
// Each table is read with one forward-only cursor and written in one
// destination transaction, one INSERT per row. Failures of single
// statements are logged ("Table %s migration error: %s") and make the
// result False without ending the copy. NULL values stay NULL.
//
// Thread-safety: a copy runs on the caller's thread; the progress record's
// fields may be read from any thread while it runs.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TDBMigrationStatus {
public:
    std::string Table() const;
    void SetTable(std::string_view Value);
    std::string AdditionalInfo() const;  // not written by the copy
    void SetAdditionalInfo(std::string_view Value);

    std::atomic<int32_t> Current{0};  // rows of the current table inserted so far
    std::atomic<int32_t> Total{0};    // rows the source table holds

private:
    mutable std::mutex FLock;
    std::string FTable;
    std::string FAdditionalInfo;
};

// True when every table was copied without error; False at once (nothing
// logged or touched) when the two strings are equal without regard to case
// or lead to one database (one SQLite file; one database of one MySQL server).
// An error while opening the destination for the initial drops is raised.
bool MigrateDatabase(std::string_view SourceConn, std::string_view DestConn, const std::vector<std::string>& Scripts,
                     TDBMigrationStatus& Status, bool FixUTF8, std::string_view BasePath, std::string_view LogFile,
                     const std::vector<std::string>& FinalStatements);
bool MigrateTable(std::string_view SourceConn, std::string_view DestConn, std::string_view Script,
                  std::string_view TableName, int32_t& RowCount, std::string_view LogFile, std::string_view BasePath,
                  bool FixUTF8, TDBMigrationStatus* Status, bool DropFirst);
// True when the table was dropped; an error of opening the connection is raised.
bool DropDBTable(std::string_view DestConn, std::string_view TableName, std::string_view BasePath, bool Quiet,
                 std::string_view LogFile);
// The third word of a CREATE TABLE text (words separated by blanks), cut
// before its first line feed and trimmed.
std::string GetScriptTableName(std::string_view Script);
// Appends "hh:nn:ss <Text>" CR LF to LogFile.
void WriteMigrationLog(std::string_view LogFile, std::string_view Text);

} // namespace corvane
