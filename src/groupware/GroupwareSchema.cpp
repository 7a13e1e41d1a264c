#include "groupware/GroupwareSchema.h"

#include <algorithm>
#include <map>
#include <set>

#include "groupware/GroupwareSchemaFiles.h"
#include "lib/LogHooks.h"
#include "platform/SysUtils.h"
#include "runtime/DBInterface.h"

namespace corvane {

namespace {

constexpr const char* VersionTableName = "GroupwareSchemaVersion";
constexpr const char* IndexesFileName = "indexes";

std::string Lower(std::string_view Text) {
    std::string s(Text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool SameName(std::string_view A, std::string_view B) { return A.size() == B.size() && Lower(A) == Lower(B); }

bool StartsWithWord(std::string_view Text, std::string_view Word) {
    return Text.size() >= Word.size() && SameName(Text.substr(0, Word.size()), Word) &&
           (Text.size() == Word.size() || Text[Word.size()] == ' ' || Text[Word.size()] == '(');
}

// The next blank-separated word of Text from Pos, cut before "(".
std::string NextWord(std::string_view Text, size_t& Pos) {
    while (Pos < Text.size() && Text[Pos] == ' ') ++Pos;
    const size_t start = Pos;
    while (Pos < Text.size() && Text[Pos] != ' ' && Text[Pos] != '(') ++Pos;
    return std::string(Text.substr(start, Pos - start));
}

// "CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table ..."
TGroupwareIndex ParseIndex(std::string_view Script) {
    TGroupwareIndex index;
    index.Script = Trim(Script);
    size_t pos = 0;
    std::string word = NextWord(index.Script, pos);
    if (!SameName(word, "CREATE")) throw EDatabaseError("Not an index script: " + index.Script);
    word = NextWord(index.Script, pos);
    if (SameName(word, "UNIQUE")) {
        index.Unique = true;
        word = NextWord(index.Script, pos);
    }
    if (!SameName(word, "INDEX")) throw EDatabaseError("Not an index script: " + index.Script);
    index.Name = NextWord(index.Script, pos);
    if (SameName(index.Name, "IF")) {
        NextWord(index.Script, pos);  // NOT
        NextWord(index.Script, pos);  // EXISTS
        index.Name = NextWord(index.Script, pos);
    }
    if (!SameName(NextWord(index.Script, pos), "ON")) throw EDatabaseError("Not an index script: " + index.Script);
    index.Table = NextWord(index.Script, pos);
    if (index.Name.empty() || index.Table.empty()) throw EDatabaseError("Not an index script: " + index.Script);
    return index;
}

TGroupwareSchema BuildSchema(const char* SetName) {
    TGroupwareSchema schema;
    schema.SetName = SetName;
    for (size_t i = 0; i < GroupwareSchemaFileCount; ++i) {
        const TGroupwareSchemaFile& f = GroupwareSchemaFiles[i];
        if (std::string_view(f.Set) != SetName) continue;
        if (std::string_view(f.Name) == IndexesFileName) {
            // Statements end with ";"; none holds one inside.
            std::string_view text(f.Text);
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find(';', start);
                if (end == std::string_view::npos) end = text.size();
                if (!Trim(text.substr(start, end - start)).empty())
                    schema.Indexes.push_back(ParseIndex(text.substr(start, end - start)));
                start = end + 1;
            }
            continue;
        }
        TGroupwareTable table = ParseGroupwareTable(f.Text);
        if (table.Name != f.Name) throw EDatabaseError(std::string("Schema file ") + f.Name + " declares " + table.Name);
        if (table.Name == VersionTableName) schema.VersionTable = std::move(table);
        else schema.Tables.push_back(std::move(table));
    }
    std::stable_partition(schema.Indexes.begin(), schema.Indexes.end(),
                          [](const TGroupwareIndex& i) { return i.Unique; });
    return schema;
}

// The sets and the lists below are never destroyed: a host's threads may
// still open and check the store while the process exits.
const TGroupwareSchema& SchemaSet(int Which) {
    static const TGroupwareSchema* const Sets =
        new TGroupwareSchema[3]{BuildSchema("sqlite"), BuildSchema("mysql"), BuildSchema("firebird")};
    return Sets[Which];
}

// ---- Applying a set ---------------------------------------------------------

using TRows = std::vector<std::vector<std::string>>;

// What the database holds, by lower-case name: tables, "table.column" and
// "table.index".
struct TCatalog {
    std::set<std::string> Tables;
    std::set<std::string> Columns;
    std::set<std::string> Indexes;
};

class TSchemaRunner {
public:
    explicit TSchemaRunner(TDBConnection& Connection) : FConnection(Connection) {}

    TRows Query(const std::string& SQL, int32_t Width) {
        TDBQuery q;
        q.Connection = &FConnection;
        q.SQL().SetText(SQL);
        q.Open();
        TRows rows;
        while (!q.Eof()) {
            std::vector<std::string> row;
            for (int32_t i = 0; i < Width; ++i) row.push_back(Trim(q.FieldUTF8ByIndex(i)));
            rows.push_back(std::move(row));
            q.Next();
        }
        q.Close();
        return rows;
    }

    // Runs one statement; on Firebird it commits at once (its DDL takes
    // effect at commit), and a failed commit is rolled back.
    void Exec(const std::string& SQL) {
        TDBQuery q;
        q.Connection = &FConnection;
        q.SQL().SetText(SQL);
        try {
            q.ExecSQL(false);
            q.Close();
        } catch (const EDatabaseError&) {
            if (FConnection.DBType == dbtFireBird || FConnection.DBType == dbtInterBase) q.Rollback();
            throw;
        }
    }

    TCatalog ReadCatalog(const TGroupwareSchema& Schema) {
        TCatalog c;
        switch (FConnection.DBType) {
        case dbtSQLite:
            for (const auto& r : Query("SELECT type, name, tbl_name FROM sqlite_master", 3)) {
                if (r[0] == "table") c.Tables.insert(Lower(r[1]));
                else if (r[0] == "index") c.Indexes.insert(Lower(r[2] + "." + r[1]));
            }
            for (const TGroupwareTable* t : AllTables(Schema)) {
                if (!c.Tables.count(Lower(t->Name))) continue;
                for (const auto& r : Query("SELECT name FROM pragma_table_info('" + t->Name + "')", 1))
                    c.Columns.insert(Lower(t->Name + "." + r[0]));
            }
            break;
        case dbtMySQL:
            for (const auto& r :
                 Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()", 1))
                c.Tables.insert(Lower(r[0]));
            for (const auto& r : Query("SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS "
                                       "WHERE TABLE_SCHEMA = DATABASE()",
                                       2))
                c.Columns.insert(Lower(r[0] + "." + r[1]));
            for (const auto& r : Query("SELECT DISTINCT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS "
                                       "WHERE TABLE_SCHEMA = DATABASE()",
                                       2))
                c.Indexes.insert(Lower(r[0] + "." + r[1]));
            break;
        default:  // Firebird: unquoted names are stored in upper case
            for (const auto& r : Query("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS "
                                       "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
                                       1))
                c.Tables.insert(Lower(r[0]));
            for (const auto& r : Query("SELECT TRIM(RDB$RELATION_NAME), TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS "
                                       "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
                                       2))
                c.Columns.insert(Lower(r[0] + "." + r[1]));
            for (const auto& r : Query("SELECT TRIM(RDB$RELATION_NAME), TRIM(RDB$INDEX_NAME) FROM RDB$INDICES "
                                       "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0",
                                       2))
                c.Indexes.insert(Lower(r[0] + "." + r[1]));
            break;
        }
        return c;
    }

    // The recorded version, 0 when none.
    int32_t ReadVersion() {
        const TRows rows =
            Query(std::string("SELECT GsvVersion FROM ") + VersionTableName + " WHERE GSV_ID = 1", 1);
        int32_t version = 0;
        if (!rows.empty())
            for (char c : rows[0][0]) {
                if (c < '0' || c > '9' || version > 100000000) break;
                version = version * 10 + (c - '0');
            }
        return version;
    }

    static std::vector<const TGroupwareTable*> AllTables(const TGroupwareSchema& Schema) {
        std::vector<const TGroupwareTable*> all;
        for (const auto& t : Schema.Tables) all.push_back(&t);
        all.push_back(&Schema.VersionTable);
        return all;
    }

private:
    TDBConnection& FConnection;
};

struct TPlan {
    std::vector<const TGroupwareTable*> Tables;
    std::vector<std::pair<const TGroupwareTable*, const TGroupwareColumn*>> Columns;
    std::vector<const TGroupwareIndex*> Indexes;
    bool Empty() const { return Tables.empty() && Columns.empty() && Indexes.empty(); }
};

TPlan MakePlan(const TGroupwareSchema& Schema, const TCatalog& Catalog) {
    TPlan plan;
    for (const TGroupwareTable* t : TSchemaRunner::AllTables(Schema)) {
        if (!Catalog.Tables.count(Lower(t->Name))) {
            plan.Tables.push_back(t);
            continue;
        }
        for (const auto& c : t->Columns)
            if (!Catalog.Columns.count(Lower(t->Name + "." + c.Name))) plan.Columns.push_back({t, &c});
    }
    for (const auto& i : Schema.Indexes)
        if (!Catalog.Indexes.count(Lower(i.Table + "." + i.Name))) plan.Indexes.push_back(&i);
    return plan;
}

std::string AddColumnStatement(TDBType DBType, const TGroupwareTable& Table, const TGroupwareColumn& Column) {
    const std::string column = Column.Name + " " + Column.Definition;
    switch (DBType) {
    case dbtSQLite:
        return "ALTER TABLE " + Table.Name + " ADD COLUMN " + column;
    case dbtMySQL:
        return "ALTER TABLE " + Table.Name + " ADD COLUMN IF NOT EXISTS " + column;
    default:
        return "ALTER TABLE " + Table.Name + " ADD " + column;
    }
}

void Apply(TSchemaRunner& Runner, TDBType DBType, const TPlan& Plan, TGroupwareSchemaUpdate& Result) {
    for (const TGroupwareTable* t : Plan.Tables) {
        Runner.Exec(t->Script);
        Result.TablesCreated.push_back(t->Name);
    }
    for (const auto& [t, c] : Plan.Columns) {
        // A key column or one that must not be empty cannot be added to rows
        // that exist; such a table was not made by any schema of ours.
        const std::string def = Lower(c->Definition);
        if (def.find("primary key") != std::string::npos ||
            (def.find("not null") != std::string::npos && def.find("default") == std::string::npos))
            throw EDatabaseError("Groupware table " + t->Name + " lacks its column " + c->Name);
        Runner.Exec(AddColumnStatement(DBType, *t, *c));
        Result.ColumnsAdded.push_back(t->Name + "." + c->Name);
    }
    for (const TGroupwareIndex* i : Plan.Indexes) {
        if (!i->Unique) {
            Runner.Exec(i->Script);
            Result.IndexesCreated.push_back(i->Name);
            continue;
        }
        // Rows written before the index existed may break it: the index is
        // left out and the rows stay as they are.
        const bool savepoint = DBType == dbtSQLite;
        if (savepoint) Runner.Exec("SAVEPOINT GroupwareIndex");
        try {
            Runner.Exec(i->Script);
            if (savepoint) Runner.Exec("RELEASE GroupwareIndex");
            Result.IndexesCreated.push_back(i->Name);
        } catch (const EDatabaseError& e) {
            if (savepoint) {
                Runner.Exec("ROLLBACK TO GroupwareIndex");
                Runner.Exec("RELEASE GroupwareIndex");
            }
            Result.IndexesRefused.push_back(i->Name);
            WriteErrorLog("Groupware database: unique index " + i->Name + " not made: " + e.Message());
        }
    }
}

void RecordVersion(TSchemaRunner& Runner, int32_t Found) {
    const std::string version = std::to_string(GroupwareSchemaVersionNumber);
    if (Found > 0) {
        Runner.Exec(std::string("UPDATE ") + VersionTableName + " SET GsvVersion = " + version + " WHERE GSV_ID = 1");
        return;
    }
    try {
        Runner.Exec(std::string("INSERT INTO ") + VersionTableName + " (GSV_ID, GsvVersion) VALUES (1, " + version +
                    ")");
    } catch (const EDatabaseError&) {
        // Another caller may have recorded it meanwhile (outside SQLite's
        // single transaction).
        if (Runner.ReadVersion() < GroupwareSchemaVersionNumber) throw;
    }
}

} // namespace

// ---- Parsing ------------------------------------------------------------------

TGroupwareTable ParseGroupwareTable(std::string_view Script) {
    TGroupwareTable table;
    table.Script = Trim(Script);
    const std::string_view text(table.Script);
    size_t lineEnd = text.find('\n');
    const std::string head = Trim(text.substr(0, lineEnd));
    size_t pos = 0;
    if (!SameName(NextWord(head, pos), "CREATE") || !SameName(NextWord(head, pos), "TABLE"))
        throw EDatabaseError("Not a table script: " + head);
    table.Name = NextWord(head, pos);
    if (SameName(table.Name, "IF")) {
        NextWord(head, pos);  // NOT
        NextWord(head, pos);  // EXISTS
        table.Name = NextWord(head, pos);
    }
    if (table.Name.empty() || head.empty() || head.back() != '(')
        throw EDatabaseError("Not a table script of one column per line: " + head);
    bool closed = false;
    while (lineEnd != std::string_view::npos && !closed) {
        const size_t start = lineEnd + 1;
        lineEnd = text.find('\n', start);
        std::string line = Trim(text.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                     : lineEnd - start));
        if (line.empty()) continue;
        if (line[0] == ')') {
            closed = true;
            break;
        }
        if (line.back() == ',') line = Trim(std::string_view(line).substr(0, line.size() - 1));
        if (StartsWithWord(line, "PRIMARY") || StartsWithWord(line, "UNIQUE") || StartsWithWord(line, "CONSTRAINT") ||
            StartsWithWord(line, "FOREIGN") || StartsWithWord(line, "CHECK"))
            continue;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) throw EDatabaseError("Column without a type in " + table.Name + ": " + line);
        TGroupwareColumn column;
        column.Name = line.substr(0, blank);
        column.Definition = Trim(std::string_view(line).substr(blank + 1));
        column.Generated = Lower(column.Definition).find(" as (") != std::string::npos;
        table.Columns.push_back(std::move(column));
    }
    if (!closed || table.Columns.empty()) throw EDatabaseError("Table script without columns: " + table.Name);
    return table;
}

// ---- Sets -------------------------------------------------------------------

const TGroupwareSchema* GroupwareSchemaFor(TDBType DBType) {
    int which = -1;
    switch (DBType) {
    case dbtSQLite:
        which = 0;
        break;
    case dbtMySQL:
        which = 1;
        break;
    case dbtFireBird:
    case dbtInterBase:
        which = 2;
        break;
    default:
        break;
    }
    // A build without the files of a set has no set for that type.
    return which >= 0 && !SchemaSet(which).Tables.empty() ? &SchemaSet(which) : nullptr;
}

const TGroupwareTable* FindGroupwareTable(const TGroupwareSchema& Schema, std::string_view Name) {
    for (const auto& t : Schema.Tables)
        if (SameName(t.Name, Name)) return &t;
    return nullptr;
}

const std::vector<std::string>& GroupwareSchemaScripts() {
    static const auto& Scripts = *new const std::vector<std::string>([] {
        std::vector<std::string> s;
        for (const auto& t : SchemaSet(0).Tables) s.push_back(t.Script);
        return s;
    }());
    return Scripts;
}

const std::vector<std::string>& GroupwareIndexScripts() {
    static const auto& Scripts = *new const std::vector<std::string>([] {
        std::vector<std::string> s;
        for (const auto& i : SchemaSet(0).Indexes)
            if (!i.Unique) s.push_back(i.Script);
        return s;
    }());
    return Scripts;
}

const std::vector<TGroupwareUniqueIndex>& GroupwareUniqueIndexes() {
    // The texts live in the SQLite set, which is never changed after it is built.
    static const auto& Indexes = *new const std::vector<TGroupwareUniqueIndex>([] {
        std::vector<TGroupwareUniqueIndex> u;
        for (const auto& i : SchemaSet(0).Indexes)
            if (i.Unique) u.push_back({i.Name.c_str(), i.Script.c_str()});
        return u;
    }());
    return Indexes;
}

// ---- Update -----------------------------------------------------------------

TGroupwareSchemaUpdate UpdateGroupwareSchema(TDBConnection& Connection) {
    const TGroupwareSchema* schema = GroupwareSchemaFor(Connection.DBType);
    if (!schema)
        throw EDatabaseError(std::string("No groupware schema for database type ") +
                             (Connection.DBType < DBTypeCount ? DBTypeNames[Connection.DBType] : "?"));
    const TDBType type = Connection.DBType == dbtInterBase ? dbtFireBird : Connection.DBType;
    TSchemaRunner runner(Connection);
    TGroupwareSchemaUpdate result;

    TCatalog catalog = runner.ReadCatalog(*schema);
    TPlan plan = MakePlan(*schema, catalog);
    const bool versioned = catalog.Tables.count(Lower(VersionTableName)) != 0;
    result.FoundVersion = versioned ? runner.ReadVersion() : 0;
    if (plan.Empty() && result.FoundVersion >= GroupwareSchemaVersionNumber) return result;

    if (type != dbtSQLite) {
        Apply(runner, type, plan, result);
        if (result.FoundVersion < GroupwareSchemaVersionNumber) RecordVersion(runner, result.FoundVersion);
        return result;
    }

    // SQLite: one immediate transaction, so a second caller waits and then
    // finds the work done; the plan is made again inside it for that reason.
    const bool native = Connection.DBDriver == dbdSQLite;
    TDBQuery transaction;
    transaction.Connection = &Connection;
    if (native) runner.Exec("BEGIN IMMEDIATE");
    else if (!transaction.BeginTransaction()) throw EDatabaseError("Groupware schema: no transaction");
    try {
        catalog = runner.ReadCatalog(*schema);
        plan = MakePlan(*schema, catalog);
        result.FoundVersion = catalog.Tables.count(Lower(VersionTableName)) ? runner.ReadVersion() : 0;
        Apply(runner, type, plan, result);
        if (result.FoundVersion < GroupwareSchemaVersionNumber) RecordVersion(runner, result.FoundVersion);
        if (native) runner.Exec("COMMIT");
        else if (!transaction.Commit()) throw EDatabaseError("Groupware schema: commit failed");
    } catch (...) {
        // Rethrown below; only the rollback's own failure is swallowed here.
        try {
            if (native) runner.Exec("ROLLBACK");
            else transaction.Rollback();
        } catch (const Exception& e) {
            WriteErrorLog("Groupware schema: rollback failed: " + e.Message());
        }
        throw;
    }
    return result;
}

} // namespace corvane
