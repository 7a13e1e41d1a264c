#pragma once
// Query plans of the groupware's SELECTs as the database itself reports
// them: which tables a statement reads whole because no index serves it.
// SQLite's "EXPLAIN QUERY PLAN" shows such a table as a SCAN (of the table
// or of a whole index) or as a search through an index it builds for the
// statement (AUTOMATIC). MariaDB's "EXPLAIN" shows it as a row of type ALL
// or index whose possible_keys are empty: MariaDB weighs an index against a
// scan by its statistics, and scans where the rows asked for are a large
// part of the table (a whole folder of 10,000 events among 100,000 rows)
// though the index serves the condition. Rows of constant or subquery steps
// name no table and are left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DBLogCapture.h"
#include "GWSessionFixture.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWContactExport.h"
#include "platform/SysUtils.h"

namespace corvane::testing {

// The tables that the plan of SQL reads whole, in the plan's order; empty
// when an index serves every table. A plan that cannot be had is a failed
// expectation.
inline std::vector<std::string> TablesReadWhole(const std::string& SQL, TGWBackend Backend) {
    const bool sqlite = Backend == TGWBackend::SQLite;
    std::string plan;
    EXPECT_TRUE(QueryToResult((sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + SQL, nullptr, false, plan))
        << SQL << "\n"
        << GetLastDBError();
    std::vector<std::string> tables;
    for (const TContactColumns& row : ReadContactRows(plan)) {
        if (sqlite) {
            // "SCAN Event", "SCAN TABLE Event AS e", "SCAN Event USING INDEX x",
            // "SEARCH Event USING AUTOMATIC COVERING INDEX (...)".
            const std::string detail = row.count("detail") ? row.at("detail") : std::string();
            const bool scan = detail.rfind("SCAN ", 0) == 0;
            const bool automatic = detail.find(" AUTOMATIC ") != std::string::npos;
            if (!scan && !automatic) continue;
            size_t pos = detail.find(' ') + 1;
            std::string name = detail.substr(pos, detail.find(' ', pos) - pos);
            if (name == "TABLE") {
                pos += 6;
                name = detail.substr(pos, detail.find(' ', pos) - pos);
            }
            if (name.empty() || name == "CONSTANT" || name[0] == '(' || name == "SUBQUERY") continue;
            tables.push_back(name);
        } else {
            const std::string type = row.count("type") ? row.at("type") : std::string();
            const std::string table = row.count("table") ? row.at("table") : std::string();
            if (table.empty() || table[0] == '<') continue;
            const std::string keys = row.count("possible_keys") ? row.at("possible_keys") : std::string();
            if ((SameText(type, "ALL") || SameText(type, "index")) && (keys.empty() || SameText(keys, "NULL")))
                tables.push_back(table);
        }
    }
    return tables;
}

// Collects the SELECTs the groupware runs while it lives, as the database
// layer traces them.
class TSelectCapture {
public:
    TSelectCapture() : FLog(3) {}
    std::vector<std::string> Selects() const {
        std::vector<std::string> selects;
        for (const std::string& line : TDBLogCapture::DatabaseLines()) {
            const size_t at = line.find(")->");
            if (at == std::string::npos) continue;
            const std::string sql = Trim(line.substr(at + 3));
            if (sql.size() > 7 && SameText(sql.substr(0, 7), "SELECT ")) selects.push_back(sql);
        }
        return selects;
    }

private:
    TDBLogCapture FLog;
};

} // namespace corvane::testing
