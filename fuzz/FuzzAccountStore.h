#pragma once
// A small served store for the fuzz targets of lookups and member files: a
// domain table installed once, and helpers that write a domain's users.cfg
// and domain.cfg exactly as stored (scrambled), so each input only rewrites
// the content of files created once under the process's own folder.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzConfigFolder.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"

namespace corvane::fuzzing {

// Installs Names as the domain table (once per process); Groups as alias
// groups of table indexes.
inline void InstallFuzzDomains(const std::vector<std::string>& Names,
                               const std::vector<std::vector<int32_t>>& Groups) {
    ConfigFolder();
    TDomainTableSource source;
    for (const std::string& name : Names) {
        TDomainTableEntry e{};
        e.Name = name;
        source.Entries.push_back(e);
    }
    source.AliasGroupOfDomain.assign(Names.size(), -1);
    for (size_t g = 0; g < Groups.size(); ++g)
        for (int32_t m : Groups[g]) source.AliasGroupOfDomain[m] = static_cast<int32_t>(g);
    source.AliasGroups = Groups;
    InstallDomainTable(std::move(source));
}

inline void PutRecords(const std::string& Domain, const std::vector<TUserSetting>& Records) {
    std::string data;
    for (TUserSetting r : Records) {
        ScrambleConfigRecord(&r, UserSettingSize, 0);
        data.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    PutFile(Domain + "/users.cfg", data);
}

inline void PutDomainRecord(const std::string& Domain, TDomainConfig Config) {
    ScrambleConfigRecord(&Config, sizeof Config, 0);
    PutFile(Domain + "/domain.cfg", std::string(reinterpret_cast<const char*>(&Config), sizeof Config));
}

inline TUserSetting ZeroRecord(uint8_t Attribute, const std::string& Aliases) {
    TUserSetting r;
    std::memset(&r, 0, sizeof r);
    r.Attribute = Attribute;
    r.Alias = Aliases;
    return r;
}

// The ";"-free pieces of Text split at Separator.
inline std::vector<std::string> SplitFields(const std::string& Text, char Separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find(Separator, start);
        if (end == std::string::npos) end = Text.size();
        out.push_back(Text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace corvane::fuzzing
