#pragma once
// Start-up and shut-down of the units. Each layer keeps one explicit, ordered
// list of its units' init and fini functions; the layer above starts the one
// below first. Calls are counted: only the first Init and the matching last
// Fini do any work, so each copy of the library starts once.
#include <cstddef>
#include <iterator>
#include <mutex>

namespace corvane {

struct TUnitEntry {
    void (*Init)();
    void (*Fini)();
};

// One layer's list. Init runs Below, then the entries top to bottom; Fini runs
// the entries bottom to top, then BelowFini. When an entry's Init throws, the
// entries already started are stopped, BelowFini runs, the list stays stopped
// and the exception passes on. Thread-safe; constant-initialised,
// so it may be a namespace-scope object.
class TUnitList {
public:
    constexpr TUnitList(const TUnitEntry* entries, size_t count, void (*below)() = nullptr,
                        void (*belowFini)() = nullptr)
        : FEntries(entries), FCount(count), FBelow(below), FBelowFini(belowFini) {}
    void Init();
    void Fini();

private:
    const TUnitEntry* FEntries;
    size_t FCount;
    void (*FBelow)();
    void (*FBelowFini)();
    std::mutex FLock;
    int FStarted = 0;
};

void InitPlatformUnits();
void FiniPlatformUnits();

} // namespace corvane
