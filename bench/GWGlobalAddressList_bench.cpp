// The global address list sync of a group of 5,000 members into an empty
// folder, beside importing the same cards with AddVCard in one session
// transaction into that folder (the 5,000 person cards and the group's list
// card with its 5,000 members, as the sync writes them); and a rerun of the
// sync over an unchanged list, which should write nothing and cost a
// fraction of the first run. SQLite groupware database in a folder of the
// run's own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AccountsBench.h"
#include "accounts/AccountRecord.h"
#include "groupware/GroupwareUnits.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGlobalAddressList.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperNames.h"
#include "groupware/GroupwareSchema.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

constexpr int Members = 5000;
constexpr const char* Group = "big@example.com";

std::string Name(int I) { return "Person" + std::to_string(I) + " Member"; }
std::string Address(int I) { return "person" + std::to_string(I) + "@example.com"; }

TUserSetting Record(uint8_t Kind, const std::string& Alias, const std::string& FullName) {
    TUserSetting r;
    std::memset(&r, 0, sizeof r);
    r.Attribute = Kind;
    r.Alias = Alias;
    r.Name = FullName;
    return r;
}

// The domain example.com with the members and the group, the groupware
// database with its schema; once per process.
bool Setup() {
    static const bool done = [] {
        InitGroupwareUnits();
        std::string folder = (std::filesystem::temp_directory_path() / "corvane-galbench-XXXXXX").string();
        if (!mkdtemp(folder.data())) return false;
        std::filesystem::create_directories(folder + "/example.com");
        std::string users, members;
        for (int i = 0; i < Members; ++i) {
            TUserSetting r = Record(aaUser, "person" + std::to_string(i), Name(i));
            ScrambleConfigRecord(&r, UserSettingSize, 0);
            users.append(reinterpret_cast<const char*>(&r), sizeof r);
            members += Address(i) + "\n";
        }
        TUserSetting g = Record(aaGroup, "big", "Big;Everyone");
        g.MailingListFile = "example.com\\big.txt";
        ScrambleConfigRecord(&g, UserSettingSize, 0);
        users.append(reinterpret_cast<const char*>(&g), sizeof g);
        std::ofstream(folder + "/example.com/users.cfg", std::ios::binary) << users;
        std::ofstream(folder + "/example.com/big.txt", std::ios::binary) << members;

        const std::string inside = FromOsPath(folder);
        SetConfigPath(inside + "\\");
        TmailStructure& s = MailSettings();
        s.LogPath = inside + "\\logs\\";
        s.MailRoot = inside + "\\mail\\";
        s.EncryptPasswords = 0;
        s.AccountStorageMode = 0;
        s.PathStyle = psBackslash;
        s.GroupwareMode = 0;
        s.GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
        s.GroupwareQueryPoolSize = 8;
        s.GroupwareSuperUser = "gwadmin";
        s.GroupwareSuperUserPassword = "Gw-S3cret";
        TDomainTableSource source;
        TDomainTableEntry e{};
        e.Name = "example.com";
        source.Entries.push_back(e);
        source.AliasGroupOfDomain.assign(1, -1);
        InstallDomainTable(std::move(source));
        ClearPatternCache();
        SetFullNameSplitHook(SplitFullName);
        TDBQuery* q = GetDefaultDBQuery();
        if (!q) return false;
        UpdateGroupwareSchema(*q->Connection);
        ReleaseDBQuery(q);
        corvane::bench::LetFoldersSettle();
        return true;
    }();
    return done;
}

void ClearContacts() {
    for (const char* t : {"ContactItem", "ContactLocation", "ItemAttribute", "ItemAttributeValue"})
        ExecDBSQL(std::string("DELETE FROM ") + t);
}

// Each benchmark first runs its work once untimed: the process's first
// large transaction pays alone for the heap growing, which would go to
// whichever benchmark runs first.
void BM_GALSync_FirstRun(benchmark::State& State) {
    if (!Setup()) return State.SkipWithError("no environment");
    ClearContacts();
    if (!SyncGAL(Group, "")) return State.SkipWithError("sync failed");
    for (auto _ : State) {
        State.PauseTiming();
        ClearContacts();
        State.ResumeTiming();
        if (!SyncGAL(Group, "")) {
            State.SkipWithError("sync failed");
            break;
        }
    }
    State.counters["members"] = Members;
}
BENCHMARK(BM_GALSync_FirstRun)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GALSync_UnchangedRerun(benchmark::State& State) {
    if (!Setup()) return State.SkipWithError("no environment");
    ClearContacts();
    if (!SyncGAL(Group, "")) return State.SkipWithError("sync failed");
    for (auto _ : State)
        if (!SyncGAL(Group, "")) State.SkipWithError("sync failed");
}
BENCHMARK(BM_GALSync_UnchangedRerun)->Unit(benchmark::kMillisecond)->Iterations(3);

// The cards imported by hand into the emptied folder in one session
// transaction; with State, the timing covers the transaction alone. An
// error text, empty on success.
std::string ImportCards(const std::vector<std::string>& Cards, const std::string& List, benchmark::State* State) {
    ClearContacts();
    std::string session;
    LoginUser("gwadmin", "Gw-S3cret", {}, session, false, {});
    std::string group, entry;
    if (session.empty() || !SubstituteUser(session, Group) || !OpenGroup(session, "", {}, group, 0) ||
        !OpenFolder(group, "Contacts", false, entry) || entry.empty())
        return "no folder: " + session + " " + GetLastError(session) + " " + GetLastDBError();
    if (State) State->ResumeTiming();
    std::string error;
    BeginAPITransaction(session);
    for (const std::string& c : Cards)
        if (AddVCard(entry, c, "", "").empty()) {
            error = "import failed";
            break;
        }
    if (error.empty() && AddVCard(entry, List, "", ";SETUID").empty()) error = "import failed";
    EndAPITransaction(session);
    if (State) State->PauseTiming();
    LogoutUser(session);
    return error;
}

// The same cards as the sync writes, imported by hand.
void BM_AddVCard_SameCards(benchmark::State& State) {
    if (!Setup()) return State.SkipWithError("no environment");
    std::vector<std::string> cards;
    std::vector<std::pair<std::string, std::string>> named;
    for (int i = 0; i < Members; ++i) {
        const std::string n = Name(i);
        cards.push_back(BuildGALPersonVCard(Address(i), n, "Member", "Person" + std::to_string(i), ""));
        named.emplace_back(n, Address(i));
    }
    const std::string list = BuildGALGroupVCard(Group, "Everyone", named);
    if (const std::string error = ImportCards(cards, list, nullptr); !error.empty())
        return State.SkipWithError(error.c_str());
    for (auto _ : State) {
        State.PauseTiming();
        const std::string error = ImportCards(cards, list, &State);
        State.ResumeTiming();
        if (!error.empty()) {
            State.SkipWithError(error.c_str());
            break;
        }
    }
}
BENCHMARK(BM_AddVCard_SameCards)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
