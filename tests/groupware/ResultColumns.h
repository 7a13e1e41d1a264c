#pragma once
// Reads the rows of a groupware result text as comparable strings.
#include <algorithm>
#include <string>
#include <vector>

#include "groupware/GWContactExport.h"

namespace corvane {

// The values of Names in each record of Result, joined by "|" ("?" for a
// column the record lacks), sorted.
inline std::vector<std::string> Columns(const std::string& Result, const std::vector<std::string>& Names) {
    std::vector<std::string> out;
    for (const TContactColumns& r : ReadContactRows(Result)) {
        std::string row;
        for (size_t i = 0; i < Names.size(); ++i) {
            const auto it = r.find(Names[i]);
            row += (i ? "|" : "") + (it == r.end() ? std::string("?") : it->second);
        }
        out.push_back(row);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace corvane
