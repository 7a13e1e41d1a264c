#pragma once
// The schema files compiled into the library (a source generated at build
// time from src/groupware/schema/<set>/<name>.sql), sorted by set and name.
#include <cstddef>

namespace corvane {

struct TGroupwareSchemaFile {
    const char* Set;   // "sqlite", "mysql", "firebird"
    const char* Name;  // the file name without ".sql": a table, or "indexes"
    const char* Text;
};

extern const TGroupwareSchemaFile GroupwareSchemaFiles[];
extern const size_t GroupwareSchemaFileCount;

} // namespace corvane
