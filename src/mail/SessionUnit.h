#pragma once
// The process-wide session table: one list of session records per service
// type (32 slots, TServiceType 0 to 31), filled by the services that run
// sessions. Every slot is empty after start-up; shut-down frees them all.
// Add, update, remove and read under one lock; any thread.
#include <cstdint>
#include <vector>

#include "lib/ShortString.h"

namespace corvane {

enum TSessionStatus : uint8_t { ssActive, ssSuccess, ssWarning, ssError, ssTimeout, ssNone };

constexpr int32_t SessionSlotCount = 32;

struct TSession {
    uint32_t ID = 0;
    uint8_t Server = 0;  // server-side session
    TSessionStatus Status = ssNone;
    uint32_t Duration = 0;
    int64_t SessionHandle = 0;
    uint8_t Protocol = 0;  // the service type: the slot
    double Start = 0;
    uint32_t Amount = 0;
    TShortString<31> IP{};
    TShortString<63> Value{};
};

// Adds a copy of Session to the slot of its Protocol under a new ID (never
// 0, unique in the process), which is returned; 0 for a Protocol outside
// the 32 slots.
uint32_t AddSession(const TSession& Session);
// Replaces the record with Session's Protocol and ID; false when there is
// none.
bool UpdateSession(const TSession& Session);
// Removes the record; false when there is none.
bool RemoveSession(uint8_t Protocol, uint32_t ID);
// Copies of the slot's records in the order they were added (empty for a
// Protocol outside the slots).
std::vector<TSession> GetSessions(uint8_t Protocol);
// Copy of one record; false when there is none.
bool FindSession(uint8_t Protocol, uint32_t ID, TSession& Session);

// Unit start-up (every slot empty) and shut-down (every record and list
// freed).
void InitSessionUnit();
void FiniSessionUnit();

} // namespace corvane
