#pragma once
// CREATE TABLE scripts of the groupware tables, one script per table, and the
// indexes the storage's lookups rely on. Integer columns are declared "int" or
// "integer" so that typed row parsing can tell them from text columns.
// The texts are constants; any thread may read them.
#include <string>
#include <vector>

namespace corvane {

// One CREATE TABLE script per groupware table, in creation order. Every script
// uses "CREATE TABLE IF NOT EXISTS", so running them on a database that already
// holds the schema changes nothing.
const std::vector<std::string>& GroupwareSchemaScripts();

// CREATE INDEX scripts ("IF NOT EXISTS") to run after the tables.
const std::vector<std::string>& GroupwareIndexScripts();

// The unique indexes that hold what must exist once: one owner row per
// address, one own group per owner (its group that is neither a link nor
// titled). A database made before an index existed may hold rows that break
// it; the index cannot be added there, and the data stays as it is.
struct TGroupwareUniqueIndex {
    const char* Name;
    const char* Script;  // "CREATE UNIQUE INDEX IF NOT EXISTS ..."
};
const std::vector<TGroupwareUniqueIndex>& GroupwareUniqueIndexes();

} // namespace corvane
