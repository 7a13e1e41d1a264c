/*
 * Keeps session records in lists per protocol, all behind one mutex. Each public call that takes a
 * protocol checks it before indexing the slots, then holds the lock until it returns. Records go
 * in and out by value, so callers never hold a pointer into a list. A list is created by the first
 * add to its slot.
 */
#include "mail/SessionUnit.h"

#include <array>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

using TSessionList = std::vector<TSession>;

struct TSessionTable {
    std::mutex Lock;
    std::array<std::unique_ptr<TSessionList>, SessionSlotCount> Slots;
    uint32_t LastID = 0;
};

// Outlives static destructors: a service thread may still end its session
// while the process exits.
TSessionTable& Table() {
    static TSessionTable& t = *new TSessionTable;
    return t;
}

bool ValidSlot(uint8_t Protocol) { return Protocol < SessionSlotCount; }

// The caller must hold Lock and have checked Protocol, since the slot is indexed unchecked. The
// pointer leads into the vector, so an add or erase in that slot can invalidate it.
TSession* Find(TSessionTable& T, uint8_t Protocol, uint32_t ID) {
    TSessionList* list = T.Slots[Protocol].get();
    if (!list) return nullptr;
    for (TSession& s : *list)
        if (s.ID == ID) return &s;
    return nullptr;
}

// LastID is left alone, so numbering continues after the lists are freed.
void FreeSessionTable(TSessionTable& T) {
    for (auto& slot : T.Slots) slot.reset();
}

} // namespace

uint32_t AddSession(const TSession& Session) {
    if (!ValidSlot(Session.Protocol)) return 0;
    TSessionTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    // After 4294967295 the first increment wraps to 0 and the second makes the ID 1.
    if (++t.LastID == 0) ++t.LastID;  // 0 means "none"
    auto& slot = t.Slots[Session.Protocol];
    if (!slot) slot = std::make_unique<TSessionList>();
    slot->push_back(Session);
    slot->back().ID = t.LastID;
    return t.LastID;
}

bool UpdateSession(const TSession& Session) {
    if (!ValidSlot(Session.Protocol)) return false;
    TSessionTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    TSession* s = Find(t, Session.Protocol, Session.ID);
    if (!s) return false;
    *s = Session;
    return true;
}

bool RemoveSession(uint8_t Protocol, uint32_t ID) {
    if (!ValidSlot(Protocol)) return false;
    TSessionTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    TSessionList* list = t.Slots[Protocol].get();
    if (!list) return false;
    for (auto it = list->begin(); it != list->end(); ++it)
        if (it->ID == ID) {
            // Erasing shifts later records down, which keeps the order of adding; an emptied list
            // stays allocated.
            list->erase(it);
            return true;
        }
    return false;
}

std::vector<TSession> GetSessions(uint8_t Protocol) {
    if (!ValidSlot(Protocol)) return {};
    TSessionTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    const TSessionList* list = t.Slots[Protocol].get();
    // The copy is complete before the guard releases the lock.
    return list ? *list : std::vector<TSession>();
}

bool FindSession(uint8_t Protocol, uint32_t ID, TSession& Session) {
    if (!ValidSlot(Protocol)) return false;
    TSessionTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    const TSession* s = Find(t, Protocol, ID);
    if (!s) return false;
    Session = *s;
    return true;
}

void InitSessionUnit() {
    TSessionTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    FreeSessionTable(t);
}

void FiniSessionUnit() {
    TSessionTable& t = Table();
    std::lock_guard<std::mutex> g(t.Lock);
    FreeSessionTable(t);
}

} // namespace corvane
