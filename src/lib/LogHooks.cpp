/*
 * Keeps one process-wide cell per hook and setting, and turns each report into a single line for
 * the matching hook. The writers end in CallHook, which returns false when its cell is empty;
 * WriteDatabaseLog and LogPerformance first put the prefix in front, copied out under PrefixLock.
 * Hooks are stored with release and loaded with acquire, so what a host prepares before installing
 * one is visible to the thread that calls it. No lock is held while a hook runs.
 */
#include "lib/LogHooks.h"

#include <atomic>
#include <mutex>

#include "platform/Exceptions.h"

namespace corvane {

namespace {

std::atomic<TLogHook> ErrorHook{nullptr};
std::atomic<TLogHook> DatabaseHook{nullptr};
std::atomic<TLogHook> PerformanceHook{nullptr};
std::atomic<int32_t> DatabaseLogLevel{0};
std::atomic<int32_t> PerformanceThreshold{0};
std::atomic<uint8_t> PerformanceLogLevel{0};

std::mutex PrefixLock;

// Built on first use, not at start-up; callers hold PrefixLock. Never
// destroyed: any thread may still log while the process exits.
std::string& PrefixText() {
    static auto& text = *new std::string("--");
    return text;
}

bool CallHook(const std::atomic<TLogHook>& cell, std::string_view text) {
    // Loaded once, so the null test and the call use the same pointer even if the hook is replaced
    // in between.
    const TLogHook hook = cell.load(std::memory_order_acquire);
    if (!hook) return false;
    // A string_view need not end in a zero byte; the copy does, and it lives only until the hook
    // returns.
    const std::string line(text);
    return hook(line.c_str());
}

} // namespace

void SetErrorLogHook(TLogHook Hook) { ErrorHook.store(Hook, std::memory_order_release); }
void SetDatabaseLogHook(TLogHook Hook) { DatabaseHook.store(Hook, std::memory_order_release); }
void SetPerformanceLogHook(TLogHook Hook) { PerformanceHook.store(Hook, std::memory_order_release); }
void SetDatabaseLogLevel(int32_t Level) { DatabaseLogLevel.store(Level); }
void SetPerformanceThreshold(int32_t Seconds) { PerformanceThreshold.store(Seconds); }
void SetPerformanceLogLevel(uint8_t Level) { PerformanceLogLevel.store(Level); }
uint8_t GetPerformanceLogLevel() { return PerformanceLogLevel.load(); }
int32_t GetPerformanceThreshold() { return PerformanceThreshold.load(); }
int32_t GetDatabaseLogLevel() { return DatabaseLogLevel.load(); }

void SetLogPrefix(std::string_view Prefix) {
    std::lock_guard<std::mutex> guard(PrefixLock);
    PrefixText().assign(Prefix);
}

std::string GetLogPrefix() {
    std::lock_guard<std::mutex> guard(PrefixLock);
    return PrefixText();
}

bool WriteErrorLog(std::string_view Text) {
    return CallHook(ErrorHook, Text);
}

bool WriteExceptionLog(std::string_view Text, const std::exception& E, std::string_view) {
    std::string line(Text);
    line.push_back(' ');
    if (const auto* own = dynamic_cast<const Exception*>(&E)) line += own->Message();
    else line += E.what();
    return WriteErrorLog(line);
}

bool WriteDatabaseLog(std::string_view Text) {
    // Spares the prefix lock and the string building when nobody listens; CallHook tests again.
    if (!DatabaseHook.load(std::memory_order_acquire)) return false;
    std::string line = GetLogPrefix();
    line.push_back(' ');
    line.append(Text);
    return CallHook(DatabaseHook, line);
}

bool WritePerformanceLog(std::string_view Text) {
    return CallHook(PerformanceHook, Text);
}

bool PerformanceLogEnabled(uint8_t Level) {
    return PerformanceHook.load(std::memory_order_acquire) != nullptr && PerformanceLogLevel.load() >= Level;
}

bool PerformanceThresholdExceeded(uint32_t ElapsedMs) {
    // The fraction counts: with a threshold of 2, 2000 ms is not exceeded but 2001 ms is.
    return ElapsedMs / 1000.0 > PerformanceThreshold.load();
}

void LogPerformance(uint32_t ElapsedMs, std::string_view Text, bool Force) {
    if (!PerformanceLogEnabled(0)) return;
    if (!Force && !PerformanceThresholdExceeded(ElapsedMs)) return;
    std::string line = GetLogPrefix();
    line += ": :";
    if (Force) {
        line += std::to_string(ElapsedMs);
        line += " ms.  ";
    } else {
        uint32_t secs = ElapsedMs / 1000;
        const uint32_t rest = ElapsedMs % 1000;
        // Halves go to the even second: 2500 ms gives 2, 3500 ms gives 4, 2501 ms gives 3.
        if (rest > 500 || (rest == 500 && secs % 2 == 1)) ++secs;
        line += std::to_string(secs);
        line += " s.  ";
    }
    line.append(Text);
    WritePerformanceLog(line);
}

} // namespace corvane
