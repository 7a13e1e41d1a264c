// A database provider plug-in for the account tests, built as db.so in a
// folder of its own. It keeps the records of every domain in memory, as the
// provider receives them (no scramble, passwords as given), and answers
// DBGetDomain for "provider.example" alone with a record whose description
// names the provider; DBGetLocalUser finds a record by its address; a domain
// named "unreadable..." fails DBGetUsers, one named "unindexed..." both reads
// by index. The account walk keeps its cursor in the search record's Index,
// Count and Domain fields, as a provider may. The login search gives every
// user record whose mailbox name (or, exact, whose alias list and domain)
// matches; a name starting with "failing" makes no search. The last-access
// data of accounts lives in memory by account number; a store calls the
// fill callback for every line, keeps the set values and calls the stored
// callback. When the install folder holds
// a file "records.shared", the records live in that file instead, so that
// processes loading the plug-in from that folder share them.
// Exports plain C functions and lets nothing unwind.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/DBPluginABI.h"

namespace {

constexpr size_t RecordSize = 2848;
constexpr size_t DomainRecordSize = 2467;
constexpr size_t AliasOffset = 260;
constexpr size_t MailBoxOffset = 516;
constexpr size_t AttributeOffset = 0;

std::mutex Lock;
std::map<std::string, std::vector<std::string>> Records;
std::string SharedFile;  // empty: the records are this process's alone

// The shared file: per domain its name's length, the name, the number of
// records (each 32 bits) and the records.
void LoadShared() {
    if (SharedFile.empty()) return;
    std::ifstream in(SharedFile, std::ios::binary);
    Records.clear();
    uint32_t size = 0, count = 0;
    while (in.read(reinterpret_cast<char*>(&size), 4)) {
        std::string name(size, '\0');
        in.read(name.data(), size);
        in.read(reinterpret_cast<char*>(&count), 4);
        auto& list = Records[name];
        for (uint32_t i = 0; i < count && in; ++i) {
            std::string r(RecordSize, '\0');
            if (in.read(r.data(), RecordSize)) list.push_back(std::move(r));
        }
    }
}

void SaveShared() {
    if (SharedFile.empty()) return;
    const std::string next = SharedFile + ".new";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        for (const auto& [name, list] : Records) {
            const uint32_t size = static_cast<uint32_t>(name.size()), count = static_cast<uint32_t>(list.size());
            out.write(reinterpret_cast<const char*>(&size), 4);
            out.write(name.data(), size);
            out.write(reinterpret_cast<const char*>(&count), 4);
            for (const std::string& r : list) out.write(r.data(), RecordSize);
        }
    }
    std::rename(next.c_str(), SharedFile.c_str());
}

// The plug-in's lock, with the shared records read afresh.
std::unique_lock<std::mutex> Hold() {
    std::unique_lock<std::mutex> g(Lock);
    LoadShared();
    return g;
}

std::string Text(const corvane_shortstring* S) { return S ? std::string(S->chars, S->len) : std::string(); }

std::string Lower(std::string S) {
    for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return S;
}

// The ";"-entries of a list, lower-cased.
std::vector<std::string> Entries(const std::string& List) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= List.size()) {
        size_t end = List.find(';', start);
        if (end == std::string::npos) end = List.size();
        if (end > start) out.push_back(Lower(List.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

int32_t GetRecord(const corvane_shortstring* Domain, void* Record, int32_t Index) noexcept {
    const auto g = Hold();
    const auto& list = Records[Lower(Text(Domain))];
    if (Index >= 0 && size_t(Index) < list.size()) std::memcpy(Record, list[Index].data(), RecordSize);
    return static_cast<int32_t>(list.size());
}

// The challenge data holds "old@example.com" at first; a rename moves a
// held address, through the connection "challenge-db" only.
std::vector<std::string> ChallengeUsers{"old@example.com"};

} // namespace

extern "C" {

__attribute__((visibility("default"))) void DBSetConnection(void*) {}
__attribute__((visibility("default"))) void DBLoadConfig(const corvane_shortstring* install) {
    std::lock_guard<std::mutex> g(Lock);
    std::string folder = Text(install);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    SharedFile = std::ifstream(folder + "records.shared").good() ? folder + "records.shared" : std::string();
}

// A domain whose name starts with "unreadable" stands for a store that
// cannot be read: DBGetUsers answers -1 (DBGetUsersReal still reads); one
// starting with "unindexed" fails both reads by index, its walk still works.
__attribute__((visibility("default"))) int32_t DBGetUsers(const corvane_shortstring* domain, void* record,
                                                          int32_t index) {
    const std::string name = Text(domain);
    if (name.rfind("unreadable", 0) == 0 || name.rfind("unindexed", 0) == 0) return -1;
    return GetRecord(domain, record, index);
}

__attribute__((visibility("default"))) int32_t DBGetUsersReal(const corvane_shortstring* domain, void* record,
                                                              int32_t index) {
    if (Text(domain).rfind("unindexed", 0) == 0) return -1;
    return GetRecord(domain, record, index);
}

__attribute__((visibility("default"))) int32_t DBGetUsersIndex(const corvane_shortstring* domain,
                                                               const corvane_shortstring* aliases) {
    try {
        const auto g = Hold();
        const auto wanted = Entries(Text(aliases));
        const auto& list = Records[Lower(Text(domain))];
        for (size_t i = 0; i < list.size(); ++i) {
            const auto* alias = reinterpret_cast<const unsigned char*>(list[i].data() + AliasOffset);
            for (const std::string& own : Entries(std::string(reinterpret_cast<const char*>(alias + 1), alias[0])))
                for (const std::string& w : wanted)
                    if (own == w) return static_cast<int32_t>(i);
        }
    } catch (...) {
    }
    return -1;
}

// Called at the start of every DBSaveUsers once a test set it.
void (*SaveHook)() = nullptr;
__attribute__((visibility("default"))) void TestSetSaveHook(void (*Hook)()) { SaveHook = Hook; }

__attribute__((visibility("default"))) int32_t DBSaveUsers(const corvane_shortstring* domain, void* record,
                                                           int32_t* index) {
    if (SaveHook) SaveHook();
    try {
        const auto g = Hold();
        auto& list = Records[Lower(Text(domain))];
        const std::string data(static_cast<const char*>(record), RecordSize);
        if (*index < 0 || size_t(*index) >= list.size()) {
            list.push_back(data);
            *index = static_cast<int32_t>(list.size() - 1);
        } else {
            list[*index] = data;
        }
        SaveShared();
        return 1;
    } catch (...) {
        return 0;
    }
}

// The first record of the address's domain whose alias list holds its
// local part.
__attribute__((visibility("default"))) int32_t DBGetLocalUser(const corvane_shortstring* address, void* record) {
    try {
        const auto g = Hold();
        const std::string text = Lower(Text(address));
        const size_t at = text.find('@');
        if (at == std::string::npos) return 0;
        const std::string local = text.substr(0, at);
        for (const std::string& r : Records[text.substr(at + 1)]) {
            const auto* alias = reinterpret_cast<const unsigned char*>(r.data() + AliasOffset);
            for (const std::string& own : Entries(std::string(reinterpret_cast<const char*>(alias + 1), alias[0])))
                if (own == local) {
                    std::memcpy(record, r.data(), RecordSize);
                    return 1;
                }
        }
    } catch (...) {
    }
    return 0;
}

__attribute__((visibility("default"))) int32_t DBGetDomain(const corvane_shortstring* domain, void* record) {
    if (Lower(Text(domain)) != "provider.example") return 0;
    std::memset(record, 0, DomainRecordSize);
    const char description[] = "from the provider";
    auto* bytes = static_cast<unsigned char*>(record);
    bytes[0] = sizeof description - 1;
    std::memcpy(bytes + 1, description, sizeof description - 1);
    return 1;
}

// The account walk: the search record's fields at their fixed offsets.
constexpr size_t SearchActive = 2848, SearchIndex = 3444, SearchRecordCount = 3448, SearchDomain = 3456,
                 SearchProviderMode = 3552, SearchCount = 3812, SearchMaxCount = 3816;

__attribute__((visibility("default"))) int32_t DBInitUsers(const corvane_shortstring* domain, void* search,
                                                           int32_t, int32_t skip) {
    const auto g = Hold();
    auto* s = static_cast<unsigned char*>(search);
    const std::string name = Lower(Text(domain));
    const auto it = Records.find(name);
    const int32_t count = it == Records.end() ? 0 : static_cast<int32_t>(it->second.size());
    const int32_t index = (skip > 0 ? std::min(skip, count) : 0) - 1;
    s[SearchActive] = 1;
    s[SearchProviderMode] = 1;
    std::memcpy(s + SearchIndex, &index, 4);
    std::memcpy(s + SearchRecordCount, &count, 4);
    s[SearchDomain] = static_cast<unsigned char>(std::min<size_t>(name.size(), 95));
    std::memcpy(s + SearchDomain + 1, name.data(), s[SearchDomain]);
    return 1;
}

__attribute__((visibility("default"))) int32_t DBNextUser(void* search) {
    const auto g = Hold();
    auto* s = static_cast<unsigned char*>(search);
    int32_t index, count, maxCount;
    std::memcpy(&index, s + SearchIndex, 4);
    std::memcpy(&count, s + SearchCount, 4);
    std::memcpy(&maxCount, s + SearchMaxCount, 4);
    const std::string name(reinterpret_cast<const char*>(s + SearchDomain + 1), s[SearchDomain]);
    const auto& list = Records[name];
    if (maxCount > 0 && count >= maxCount) return 1;
    if (index + 1 < 0 || size_t(index + 1) >= list.size()) return 1;
    ++index;
    ++count;
    std::memcpy(s, list[index].data(), RecordSize);
    std::memcpy(s + SearchIndex, &index, 4);
    std::memcpy(s + SearchCount, &count, 4);
    return 0;
}

__attribute__((visibility("default"))) void DBDoneUsers(void* search) {
    static_cast<unsigned char*>(search)[SearchProviderMode] = 0;
}

__attribute__((visibility("default"))) int32_t DBChallengeUpdateUser(const corvane_shortstring* connection,
                                                                     const corvane_shortstring* old_address,
                                                                     const corvane_shortstring* new_address,
                                                                     int32_t) {
    try {
        std::lock_guard<std::mutex> g(Lock);
        if (Text(connection) != "challenge-db") return 0;
        for (std::string& user : ChallengeUsers)
            if (user == Lower(Text(old_address))) {
                user = Lower(Text(new_address));
                return 1;
            }
    } catch (...) {
    }
    return 0;
}

// ---- The login search ----

struct TAuthSearch {
    std::vector<std::pair<std::string, int32_t>> Candidates;  // domain, index
    size_t Next = 0;
};
std::string LastDone;  // "found index domain" of the last DBAuthenticateDone
int32_t OpenSearches = 0;

__attribute__((visibility("default"))) void* DBAuthenticateUser(const corvane_shortstring* user, int32_t exact) {
    try {
        const auto g = Hold();
        const std::string name = Lower(Text(user));
        if (name.rfind("failing", 0) == 0) return nullptr;
        auto search = std::make_unique<TAuthSearch>();
        const size_t at = name.find('@');
        for (const auto& [domain, list] : Records)
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string& r = list[i];
                if (r[AttributeOffset] != 0) continue;
                bool match;
                if (exact) {
                    match = false;
                    const auto* alias = reinterpret_cast<const unsigned char*>(r.data() + AliasOffset);
                    if (at != std::string::npos && name.substr(at + 1) == domain)
                        for (const std::string& own :
                             Entries(std::string(reinterpret_cast<const char*>(alias + 1), alias[0])))
                            match = match || own == name.substr(0, at);
                } else {
                    const auto* box = reinterpret_cast<const unsigned char*>(r.data() + MailBoxOffset);
                    match = Lower(std::string(reinterpret_cast<const char*>(box + 1), box[0])) == name;
                }
                if (match) search->Candidates.emplace_back(domain, static_cast<int32_t>(i));
            }
        ++OpenSearches;
        return search.release();
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) int32_t DBAuthenticateNext(void* handle, int32_t, void* record,
                                                                  corvane_shortstring* domain, int32_t* index) {
    const auto g = Hold();
    auto* search = static_cast<TAuthSearch*>(handle);
    if (!search || search->Next >= search->Candidates.size()) return 0;
    const auto& [name, i] = search->Candidates[search->Next++];
    const auto& list = Records[name];
    if (size_t(i) >= list.size()) return 0;
    std::memcpy(record, list[i].data(), RecordSize);
    domain->len = static_cast<unsigned char>(std::min<size_t>(name.size(), 255));
    std::memcpy(domain->chars, name.data(), domain->len);
    *index = i;
    return 1;
}

__attribute__((visibility("default"))) void DBAuthenticateDone(void* handle, int32_t found, int32_t index,
                                                               const void*, const corvane_shortstring* domain) {
    std::lock_guard<std::mutex> g(Lock);
    delete static_cast<TAuthSearch*>(handle);
    --OpenSearches;
    LastDone = std::to_string(found) + " " + std::to_string(index) + " " + Text(domain);
}

// "<open searches> <last done>", for the tests.
__attribute__((visibility("default"))) void TestAuthenticateState(char* out, int32_t size) {
    std::lock_guard<std::mutex> g(Lock);
    std::snprintf(out, size_t(size), "%d %s", OpenSearches, LastDone.c_str());
}

// ---- Last access ----

struct TAccessData {
    double Sent = 0, Received = 0, Login = 0, POPIMAPLogin = 0;
    std::string IP, POPIMAPIP;
    int32_t Stores = 0;
};
std::map<int32_t, TAccessData> Access;
int32_t StoreCalls = 0;
bool StoreFails = false;

void PutShort(corvane_shortstring& S, const std::string& T) {
    S.len = static_cast<unsigned char>(std::min<size_t>(T.size(), 255));
    std::memcpy(S.chars, T.data(), S.len);
}

__attribute__((visibility("default"))) int32_t DBUserAccessGetUserInfo(int32_t id, corvane_useraccess_info* info) {
    std::lock_guard<std::mutex> g(Lock);
    const auto it = Access.find(id);
    if (it == Access.end()) return 0;
    info->last_sent = it->second.Sent;
    info->last_received = it->second.Received;
    info->last_login = it->second.Login;
    PutShort(info->last_ip, it->second.IP);
    return 1;
}

__attribute__((visibility("default"))) int32_t DBUserAccessGetIMAPPOPLogin(int32_t id, double* login,
                                                                           corvane_shortstring* ip) {
    std::lock_guard<std::mutex> g(Lock);
    const auto it = Access.find(id);
    if (it == Access.end()) return 0;
    *login = it->second.POPIMAPLogin;
    PutShort(*ip, it->second.POPIMAPIP);
    return 1;
}

__attribute__((visibility("default"))) int32_t DBUserAccessGetAllData(int32_t id, void* record) {
    std::lock_guard<std::mutex> g(Lock);
    const auto it = Access.find(id);
    if (it == Access.end()) return 0;
    auto* r = static_cast<unsigned char*>(record);
    std::memset(r, 0, 160);
    std::memcpy(r, &it->second.Sent, 8);
    std::memcpy(r + 8, &it->second.Received, 8);
    std::memcpy(r + 16, &it->second.Login, 8);
    r[24] = static_cast<unsigned char>(std::min<size_t>(it->second.IP.size(), 63));
    std::memcpy(r + 25, it->second.IP.data(), r[24]);
    std::memcpy(r + 88, &it->second.POPIMAPLogin, 8);
    r[96] = static_cast<unsigned char>(std::min<size_t>(it->second.POPIMAPIP.size(), 63));
    std::memcpy(r + 97, it->second.POPIMAPIP.data(), r[96]);
    return 1;
}

// The callbacks run without the plug-in's lock: they look accounts up
// through it.
__attribute__((visibility("default"))) int32_t DBUserAccessStoreCache(corvane_useraccess_line* lines, int32_t count,
                                                                      corvane_useraccess_fill fill,
                                                                      corvane_useraccess_stored stored) {
    {
        std::lock_guard<std::mutex> g(Lock);
        ++StoreCalls;
        if (StoreFails) return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        corvane_useraccess_line& l = lines[i];
        if (fill) fill(&l.key, &l);
        {
            std::lock_guard<std::mutex> g(Lock);
            TAccessData& d = Access[l.user_id];
            if (l.last_sent != 0) d.Sent = l.last_sent;
            if (l.last_received != 0) d.Received = l.last_received;
            if (l.last_login != 0) d.Login = l.last_login;
            if (l.last_popimap_login != 0) d.POPIMAPLogin = l.last_popimap_login;
            if (l.last_ip.len) d.IP = Text(&l.last_ip);
            if (l.last_popimap_ip.len) d.POPIMAPIP = Text(&l.last_popimap_ip);
            ++d.Stores;
        }
        if (stored) stored(&l.key);
    }
    return 1;
}

// "<store calls> <stores of the account>", and a switch that fails stores.
__attribute__((visibility("default"))) void TestUserAccessState(int32_t id, char* out, int32_t size) {
    std::lock_guard<std::mutex> g(Lock);
    const auto it = Access.find(id);
    std::snprintf(out, size_t(size), "%d %d", StoreCalls, it == Access.end() ? 0 : it->second.Stores);
}
__attribute__((visibility("default"))) void TestFailUserAccessStores(int32_t on) {
    std::lock_guard<std::mutex> g(Lock);
    StoreFails = on != 0;
}

}  // extern "C"
