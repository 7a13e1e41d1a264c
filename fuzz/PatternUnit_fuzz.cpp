// groups.dat and pattern files of any bytes: expansion, list expansion and
// matching (IP lines, wildcards, groups, includes, substrings) never crash
// and always end, also when groups and files refer to themselves.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <chrono>

#include "FuzzConfigFolder.h"
#include "accounts/PatternUnit.h"
#include "runtime/HostLists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t half = size / 2;
    fuzzing::PutFile("groups.dat", bytes.substr(0, half));
    fuzzing::PutFile("inc.txt", bytes.substr(half));
    // New content under a new time stamp, so the cache reloads it.
    static auto stamp = std::chrono::file_clock::now();
    stamp += std::chrono::seconds(2);
    std::filesystem::last_write_time(fuzzing::ConfigFolder() + "/groups.dat", stamp);
    std::filesystem::last_write_time(fuzzing::ConfigFolder() + "/inc.txt", stamp);
    std::string group = "[g]";
    const size_t open = bytes.find('[');
    if (open != std::string::npos) group = bytes.substr(open, bytes.find(']', open) - open + 1);
    ExpandPatternGroup(group, ';');
    ExpandListGroups(bytes.substr(0, 200), ';');
    const std::string value = bytes.substr(half, 64);
    MatchGroupPattern(value, group, bytes.substr(0, 16), false, false, false, false);
    MatchGroupPattern("user@example.com", group);  // through the runtime's test
    MatchGroupPattern("192.0.2.7", group, "10.0.0.1", false, false, false, false);
    MatchGroupPattern(value, fuzzing::ConfigFolder() + "/inc.txt", "", true, size % 3 == 0, size % 5 == 0, true);
    AddressListsIntersect(value, bytes.substr(0, 100), true, size % 2 == 0);
    return 0;
}
