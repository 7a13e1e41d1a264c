/*
 * Copies tables from one database to another with plain SQL text, using a separate connection and
 * query for each side. MigrateDatabase drives the run: it refuses a copy onto the same database,
 * drops the destination tables, calls MigrateTable once per script and then runs the closing
 * statements. MigrateTable and DropDBTable open their own connections and let them go on return,
 * so no transaction spans two tables. The name GetScriptTableName takes from a script is used on
 * both sides. Progress goes to the log file and to a TDBMigrationStatus, whose strings are guarded
 * by a lock and whose counters are atomic.
 */
#include "runtime/DBMigration.h"

#include <memory>

#include "lib/FileUnit.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/SysUtils.h"
#include "platform/Files.h"
#include "runtime/DBInterface.h"
#include "runtime/SQLiteDB.h"

namespace corvane {

std::string TDBMigrationStatus::Table() const {
    // The copy is made while the lock is held, so a watching thread never reads a string that
    // SetTable is replacing.
    std::lock_guard<std::mutex> g(FLock);
    return FTable;
}

void TDBMigrationStatus::SetTable(std::string_view Value) {
    std::lock_guard<std::mutex> g(FLock);
    // Keeps at most 255 bytes; a shorter value is taken whole.
    FTable.assign(Value.substr(0, 255));
}

std::string TDBMigrationStatus::AdditionalInfo() const {
    std::lock_guard<std::mutex> g(FLock);
    return FAdditionalInfo;
}

void TDBMigrationStatus::SetAdditionalInfo(std::string_view Value) {
    std::lock_guard<std::mutex> g(FLock);
    FAdditionalInfo.assign(Value.substr(0, 255));
}

namespace {

// A connection of its own with one query; both freed together, the query first.
struct TMigrationSide {
    // Declared before Query on purpose: if the constructor throws, the destructor body does not
    // run and the members go in reverse order, so the query still goes before the connection it
    // points to.
    std::unique_ptr<TDBConnection> Connection;
    std::unique_ptr<TDBQuery> Query;

    TMigrationSide(std::string_view Conn, std::string_view BasePath, bool TypesProcessing) {
        Connection = std::make_unique<TDBConnection>(BasePath, dbtDefault);
        Connection->SetConnectionString(Conn);
        Query = std::make_unique<TDBQuery>();
        Query->Connection = Connection.get();
        // The destination sides pass true, so type placeholders in scripts are replaced for that
        // server; the sides that are only read pass false.
        Query->SQLTypesProcessing = TypesProcessing;
        // A failed open may switch once to the backup string. If that fails too, the exception
        // leaves the constructor and no side exists.
        Connection->Open(true);
    }
    // Each Close has its own try block, because an exception leaving a destructor would end the
    // process, and a failing query must not keep the connection from being closed.
    ~TMigrationSide() {
        try {
            Query->Close();
        } catch (const Exception&) {
            // Freed all the same.
        }
        Query.reset();
        try {
            Connection->Close();
        } catch (const Exception&) {
            // Freed all the same.
        }
    }
    // For statements without a result set. Errors reach the caller, which also closes the query.
    void Run(const std::string& SQL) {
        Query->SQL().SetText(SQL);
        Query->ExecSQL(false);
    }
};

void LogTableError(std::string_view LogFile, std::string_view Table, const std::string& Message) {
    WriteMigrationLog(LogFile, SafeFormat("Table %s migration error: %s", {std::string(Table), Message}));
}

} // namespace

void WriteMigrationLog(std::string_view LogFile, std::string_view Text) {
    const std::string line = FormatDateTimeA("hh:nn:ss", Now()) + " " + std::string(Text) + "\r\n";
    SaveStringToFile(line, LogFile, false, true, false, false);
}

std::string GetScriptTableName(std::string_view Script) {
    // The token index counts from zero. "CREATE TABLE Users\n(ID" splits into "CREATE", "TABLE"
    // and "Users\n(ID", and the cut at the line feed leaves "Users".
    std::string word = GetTokenCollapsed(Script, 2, ' ');
    const size_t lf = word.find('\n');
    if (lf != std::string::npos) word.resize(lf);
    return Trim(word);
}

bool DropDBTable(std::string_view DestConn, std::string_view TableName, std::string_view BasePath, bool Quiet,
                 std::string_view LogFile) {
    WriteMigrationLog(LogFile, SafeFormat("Table %s will be dropped", {std::string(TableName)}));
    // Opened outside the try block, so False means that the DROP failed and not that the server
    // was out of reach.
    TMigrationSide dest(DestConn, BasePath, true);
    try {
        dest.Run(SafeFormat("DROP TABLE %s", {std::string(TableName)}));
        dest.Query->Close();
        return true;
    } catch (const Exception& e) {
        // Quiet holds back only this error line; the line announcing the drop is written either
        // way.
        if (!Quiet) LogTableError(LogFile, TableName, e.what());
        return false;
    }
}

bool MigrateTable(std::string_view SourceConn, std::string_view DestConn, std::string_view Script,
                  std::string_view TableName, int32_t& RowCount, std::string_view LogFile, std::string_view BasePath,
                  bool FixUTF8, TDBMigrationStatus* Status, bool DropFirst) {
    const std::string table(TableName);
    if (Status) {
        // Reset before connecting, so that a table whose connections fail shows 0 of 0 and not the
        // numbers of the table before it.
        Status->SetTable(TableName);
        Status->Current = 0;
        Status->Total = 0;
    }
    RowCount = 0;
    // Declared outside the try blocks because the last handler still needs dest to roll back.
    std::unique_ptr<TMigrationSide> source, dest;
    try {
        source = std::make_unique<TMigrationSide>(SourceConn, BasePath, false);
        dest = std::make_unique<TMigrationSide>(DestConn, BasePath, true);
    } catch (const Exception&) {
        // Neither side has been changed yet, and no error line is written here.
        return false;
    }
    bool result = true;
    try {
        if (DropFirst) {
            try {
                dest->Run(SafeFormat("DROP TABLE %s", {table}));
                dest->Query->Close();
            } catch (const Exception&) {
                dest->Query->Close();
            }
        }
        try {
            // A failed CREATE leaves result as it is. If the table is there, the copy goes on; if
            // it is not, the SELECT below raises and the outer handler returns False.
            dest->Run(std::string(Script));
            dest->Query->Close();
        } catch (const Exception& e) {
            // The table may exist already; the rows are copied all the same.
            LogTableError(LogFile, TableName, e.what());
            dest->Query->Close();
        }

        // The column list comes from the destination table, and source fields are later looked up
        // by these names, so the two tables may order their columns differently. The query is
        // opened for its field names only; no row is read.
        TDBParamList columns;
        dest->Query->SQL().SetText(SafeFormat("SELECT * FROM %s", {table}));
        dest->Query->Open();
        for (int32_t i = 0; i < dest->Query->Fields().Count(); ++i) {
            TDBParam p;
            p.Field = dest->Query->Fields()[i].FieldName();
            bool found = false;
            p.FieldType = GetColumnFieldType(p.Field, Script, found);
            // A column the script does not name (quoted, bracketed) is copied as text.
            if (p.FieldType == ftUnknown) p.FieldType = ftString;
            columns.push_back(std::move(p));
        }
        dest->Query->Close();
        std::string columnList;
        // Only the first name goes without a comma: ID and Name give "ID,Name".
        for (size_t i = 0; i < columns.size(); ++i) columnList += (i ? "," : "") + columns[i].Field;

        if (!columns.empty()) {
            // The total serves only the progress record and the log. If the count fails it stays 0
            // and the copy goes on.
            int32_t total = 0;
            try {
                source->Query->SQL().SetText(
                    SafeFormat("SELECT Count(%s) as ItmCount FROM %s", {columns[0].Field, table}));
                source->Query->Open();
                if (!source->Query->Eof()) total = source->Query->FieldByIndex(0).AsInteger();
                source->Query->Close();
            } catch (const Exception&) {
                source->Query->Close();
            }
            if (Status) Status->Total = total;

            source->Query->SQL().SetText(SafeFormat("SELECT * FROM %s", {table}));
            // Has to come before Open, which creates the cursor. The loop reads each row once and
            // never goes back, so forward-only is enough.
            source->Query->SetForwardOnlyCursorType();
            source->Query->Open();
            // Started only after the source has opened, so a missing source table leaves nothing
            // to roll back. Inside a transaction ExecSQL does not reconnect, so a lost connection
            // shows up as failing INSERTs and the copy cannot carry on half done on a new one.
            if (!dest->Query->BeginTransaction()) {
                // Rows outside a transaction could not be taken back as one.
                LogTableError(LogFile, TableName, "The transaction could not be started");
                source->Query->Close();
                return false;
            }
            const TDBDetails& details = dest->Connection->DBDetails;
            while (!source->Query->Eof()) {
                std::string values;
                for (size_t i = 0; i < columns.size(); ++i) {
                    std::string literal;
                    try {
                        TField& f = source->Query->FieldByName(columns[i].Field);
                        // The MySQL driver reads an empty text as null; the
                        // copy keeps it the empty text it was (a NOT NULL
                        // column takes it).
                        if (f.IsNull() && !f.AsVariant().EmptyText) {
                            literal = "null";
                        } else {
                            std::string value = f.AsString();
                            // Only text columns are cleaned, including those set to ftString above
                            // because the script does not name them.
                            if (FixUTF8 && columns[i].FieldType == ftString && ContainsSpecialChars(value, 0))
                                SanitizeUTF8(value, ' ', false);
                            literal = FormatDBValue(value, columns[i].FieldType, details);
                        }
                    } catch (const Exception&) {
                        // When a field cannot be read, the row is kept and the column gets the
                        // literal of an empty value of its type.
                        literal = FormatDBValue("", columns[i].FieldType, details);
                    }
                    // Built in the order of columnList, so each literal lines up with its column;
                    // a row with two null fields gives "null,null".
                    values += (i ? "," : "") + literal;
                }
                // A refused row does not end the copy. With 10 source rows and one refused,
                // RowCount ends at 9, the other nine are committed and the result is False.
                try {
                    dest->Run(SafeFormat("INSERT INTO %s (%s) VALUES (%s)", {table, columnList, values}));
                    ++RowCount;
                } catch (const Exception& e) {
                    LogTableError(LogFile, TableName, e.what());
                    result = false;
                }
                if (Status) Status->Current = RowCount;
                try {
                    source->Query->Next();
                } catch (const Exception& e) {
                    LogTableError(LogFile, TableName, e.what());
                    result = false;
                    // Leaves the loop because a cursor that cannot advance might give the same row
                    // for ever. The rows inserted so far still go to the commit below.
                    break;
                }
            }
            source->Query->Close();
            if (!dest->Query->Commit()) {
                // The server took the rows back: none of them was copied.
                LogTableError(LogFile, TableName, "The rows could not be committed");
                // Rollback clears InTransaction whatever the server answers, so the outer handler
                // will not roll back again.
                dest->Query->Rollback();
                RowCount = 0;
                if (Status) Status->Current = 0;
                result = false;
            }
        }
    } catch (const Exception& e) {
        LogTableError(LogFile, TableName, e.what());
        // InTransaction tells an error during the copy from one before it, such as a failed
        // SELECT, when there is nothing to take back.
        if (dest->Query->InTransaction) {
            dest->Query->Rollback();
            RowCount = 0;
        }
        result = false;
    }
    return result;
}

namespace {

// The server, its data folder and the database a MySQL connection is on.
std::string MySQLDatabaseIdentity(TMigrationSide& Side) {
    Side.Query->SQL().SetText("SELECT @@hostname AS h, @@port AS p, @@datadir AS d, DATABASE() AS n");
    Side.Query->ExecSQL(true);
    std::string id;
    // The line feed after each value keeps neighbours apart: "a" with "bc" and "ab" with "c" would
    // otherwise join to the same text.
    for (const char* f : {"h", "p", "d", "n"}) id += Side.Query->FieldUTF8ByName(f) + "\n";
    Side.Query->Close();
    return id;
}

// Whether two connection strings written differently lead to one database:
// one SQLite file, or one database of one MySQL server. A side that does
// not open is taken for another database: the copy then fails on its own.
bool SameDatabase(std::string_view A, std::string_view B, std::string_view BasePath) {
    try {
        // Both sides are open at once and are closed on every return, before any table is dropped.
        TMigrationSide a(A, BasePath, false), b(B, BasePath, false);
        const TDBConnection &ca = *a.Connection, &cb = *b.Connection;
        if (ca.DBDriver != cb.DBDriver) return false;
        if (ca.DBDriver == dbdSQLite)
            return ca.SQLite() && cb.SQLite() && IsSameFile(ca.SQLite()->Database, cb.SQLite()->Database, true);
        if (ca.DBDriver == dbdMySQL) return MySQLDatabaseIdentity(a) == MySQLDatabaseIdentity(b);
    } catch (const std::exception&) {
        // Not known to be the same.
    }
    return false;
}

} // namespace

bool MigrateDatabase(std::string_view SourceConn, std::string_view DestConn, const std::vector<std::string>& Scripts,
                     TDBMigrationStatus& Status, bool FixUTF8, std::string_view BasePath, std::string_view LogFile,
                     const std::vector<std::string>& FinalStatements) {
    // The plain text comparison comes first, since it needs no connection.
    if (SameText(SourceConn, DestConn)) return false;
    // The destination's tables are dropped first: another spelling of the
    // source's connection would lose every table before it is read.
    if (SameDatabase(SourceConn, DestConn, BasePath)) return false;
    // Each run starts a new log. This comes after the checks above, so a refused run leaves the
    // earlier log in place.
    DeleteFileByName(LogFile, false);
    WriteMigrationLog(LogFile, "The database migration process has started");
    // Reverse order of creation, so a table that refers to an earlier one is dropped before it. A
    // failed drop, as of a table that does not exist, is passed over, but a destination that
    // cannot be opened raises out of this function.
    for (auto it = Scripts.rbegin(); it != Scripts.rend(); ++it)
        DropDBTable(DestConn, GetScriptTableName(*it), BasePath, true, LogFile);
    bool result = true;
    for (const std::string& script : Scripts) {
        const std::string name = GetScriptTableName(script);
        WriteMigrationLog(LogFile, SafeFormat("Table %s is being migrated", {name}));
        int32_t rows = 0;
        bool ok;
        // The clean-up calls in MigrateTable's own handlers can raise as well; caught here, such
        // an error costs one table and not the rest of the run.
        try {
            ok = MigrateTable(SourceConn, DestConn, script, name, rows, LogFile, BasePath, FixUTF8, &Status, false);
        } catch (const Exception&) {
            ok = false;
        }
        if (ok)
            WriteMigrationLog(LogFile, SafeFormat("Table %s migrated (%d rows)", {name, rows}));
        else
            WriteMigrationLog(LogFile, SafeFormat("Table %s migrated with error (%d rows out of %d migrated)",
                                                  {name, Status.Current.load(), Status.Total.load()}));
        // ok is already settled here, so one failed table makes the result False without skipping
        // the scripts after it.
        result = result && ok;
    }
    // Runs even when tables have failed, and nothing in this block changes the result. All closing
    // statements share one connection.
    try {
        TMigrationSide dest(DestConn, BasePath, true);
        for (const std::string& sql : FinalStatements) {
            try {
                dest.Run(sql);
            } catch (const Exception&) {
                // Closing statements are best effort.
            }
            try {
                // Closed after a failure too, so the next statement starts on a closed query.
                dest.Query->Close();
            } catch (const Exception&) {
                // Ignored as well.
            }
        }
    } catch (const Exception&) {
        // An unreachable destination has already failed every table.
    }
    WriteMigrationLog(LogFile, "The database migration process has finished");
    return result;
}

} // namespace corvane
