#pragma once
// The groupware database schema: one CREATE TABLE script per table and the
// index scripts, in three sets (SQLite, MariaDB/MySQL, Firebird) compiled in
// from src/groupware/schema/<set>/*.sql, and the routine that brings a
// database up to the set of its type.
//
// The SQLite set is the reference for typed row parsing on every database:
// a column counts as a number when its declaration there reads "int" or
// "integer", so every SQLite script declares one column per line, integers
// (64-bit ones too) as "integer". The other sets declare the same tables and
// columns with their own types: on MariaDB utf8mb4 with the binary collation
// utf8mb4_bin (so "=" is exact, as on SQLite), times and sizes BIGINT; on
// Firebird the database's UTF8, times and sizes BIGINT.
//
// Held once by the schema: an owner per lower-case address (SQLite: a unique
// index on lower(OWN_Email); MariaDB: an invisible generated column holding
// lower(OWN_Email) with a unique index; Firebird: a unique expression
// index), and one own group per owner, the group that is neither a link nor
// titled (SQLite: a partial unique index; MariaDB: an invisible generated
// column that holds the owner id only for such a group; Firebird: a unique
// expression index of the same value). A database whose rows already break
// one of these keeps its rows; the index is left out and logged.
//
// Everything here but UpdateGroupwareSchema is built from constants on first
// use and then read-only; any thread may call it. UpdateGroupwareSchema uses
// the caller's connection on the caller's thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum TDBType : uint8_t;
class TDBConnection;

// The version UpdateGroupwareSchema records; raise it with every change of
// the sets.
constexpr int32_t GroupwareSchemaVersionNumber = 1;

// One column declaration: the name as written and the rest of its line (type
// and constraints, without the separating comma). Generated is set for a
// derived column of one set only (the MariaDB key columns above), which
// holds no data of its own and is invisible to "SELECT *".
struct TGroupwareColumn {
    std::string Name;
    std::string Definition;
    bool Generated = false;
};

struct TGroupwareTable {
    std::string Name;
    std::string Script;  // the CREATE TABLE text of the set
    std::vector<TGroupwareColumn> Columns;  // in declaration order
};

struct TGroupwareIndex {
    std::string Name;
    std::string Table;
    std::string Script;
    bool Unique = false;
};

struct TGroupwareSchema {
    std::string SetName;  // "sqlite", "mysql" or "firebird"
    std::vector<TGroupwareTable> Tables;  // the groupware tables, by name
    TGroupwareTable VersionTable;  // GroupwareSchemaVersion, of this code
    std::vector<TGroupwareIndex> Indexes;  // unique ones first
};

// The set for a database type: SQLite, MySQL (MariaDB) and Firebird
// (InterBase too) have one; nullptr for the others.
const TGroupwareSchema* GroupwareSchemaFor(TDBType DBType);

// The table of that name in the set (ASCII case ignored), or nullptr.
const TGroupwareTable* FindGroupwareTable(const TGroupwareSchema& Schema, std::string_view Name);

// Splits one CREATE TABLE script (one column per line) into its name and
// columns; table constraints (PRIMARY KEY, UNIQUE, CONSTRAINT lines) are not
// columns. Raises EDatabaseError for a text that is not such a script.
TGroupwareTable ParseGroupwareTable(std::string_view Script);

// The SQLite CREATE TABLE scripts of the groupware tables ("CREATE TABLE IF
// NOT EXISTS", so running them again changes nothing), by table name. Typed
// row parsing reads the column types from these on every database type.
const std::vector<std::string>& GroupwareSchemaScripts();

// The SQLite CREATE INDEX scripts ("IF NOT EXISTS") that are not unique, to
// run after the tables.
const std::vector<std::string>& GroupwareIndexScripts();

// The SQLite unique indexes ("CREATE UNIQUE INDEX IF NOT EXISTS ..."). A
// database made before an index existed may hold rows that break it; the
// index cannot be added there, and the data stays as it is.
struct TGroupwareUniqueIndex {
    const char* Name;
    const char* Script;
};
const std::vector<TGroupwareUniqueIndex>& GroupwareUniqueIndexes();

// What UpdateGroupwareSchema found and did.
struct TGroupwareSchemaUpdate {
    int32_t FoundVersion = 0;  // the recorded version before; 0 when none
    std::vector<std::string> TablesCreated;
    std::vector<std::string> ColumnsAdded;  // "Table.Column"
    std::vector<std::string> IndexesCreated;
    std::vector<std::string> IndexesRefused;  // unique ones the rows break
    bool Changed() const { return !TablesCreated.empty() || !ColumnsAdded.empty() || !IndexesCreated.empty(); }
};

// Brings the database of the open Connection up to the set of its DBType:
// creates the missing tables, adds the missing columns to existing tables
// (rows are kept), creates the missing indexes and records
// GroupwareSchemaVersionNumber in the table GroupwareSchemaVersion (a higher
// recorded version is left as it is). Nothing is written when nothing is
// missing, so a read-only database that is up to date opens. On SQLite all of
// it runs in one immediate transaction, so concurrent callers wait for each
// other and a failure leaves the database as it was; MariaDB commits each DDL
// statement by itself and Firebird runs each in a transaction of its own, and
// each statement there is one that a second caller can repeat. A unique index
// that the rows break is logged (WriteErrorLog) and listed in IndexesRefused,
// and the rest goes on. Raises EDatabaseError for a type without a set and
// for every other failure.
TGroupwareSchemaUpdate UpdateGroupwareSchema(TDBConnection& Connection);

} // namespace corvane
