/*
 * Collects the text passed to the two log hooks in two static lists, one for database lines and
 * one for error lines, which the static readers copy out or search. The constructor empties both
 * lists before it installs the hooks, so a test starts without lines from an earlier one. Lists,
 * mutex and hooks belong to the whole process, so keep one capture alive at a time: a second would
 * empty the first one's lists, and whichever ended first would take the hooks away from the other.
 */
#pragma once
// Captures the lines of the database and error log hooks for one test and
// restores the silent defaults (no hooks, level 0) when it goes.
#include <mutex>
#include <string>
#include <vector>

#include "lib/LogHooks.h"

namespace corvane::testing {

class TDBLogCapture {
public:
    explicit TDBLogCapture(int32_t Level) {
        Reset();
        SetDatabaseLogHook(&OnDatabase);
        SetErrorLogHook(&OnError);
        SetDatabaseLogLevel(Level);
    }
    ~TDBLogCapture() {
        SetDatabaseLogHook(nullptr);
        SetErrorLogHook(nullptr);
        SetDatabaseLogLevel(0);
    }
    TDBLogCapture(const TDBLogCapture&) = delete;
    TDBLogCapture& operator=(const TDBLogCapture&) = delete;

    static std::vector<std::string> DatabaseLines() {
        std::lock_guard<std::mutex> g(Lock());
        return Db();
    }
    static std::vector<std::string> ErrorLines() {
        std::lock_guard<std::mutex> g(Lock());
        return Err();
    }
    // Every captured line of both hooks, joined by LF.
    static std::string All() {
        std::lock_guard<std::mutex> g(Lock());
        std::string s;
        for (const auto& l : Db()) s += l + "\n";
        for (const auto& l : Err()) s += l + "\n";
        return s;
    }
    static bool DatabaseHas(const std::string& Part) {
        for (const auto& l : DatabaseLines())
            if (l.find(Part) != std::string::npos) return true;
        return false;
    }
    static bool ErrorHas(const std::string& Part) {
        for (const auto& l : ErrorLines())
            if (l.find(Part) != std::string::npos) return true;
        return false;
    }
    static void Reset() {
        std::lock_guard<std::mutex> g(Lock());
        Db().clear();
        Err().clear();
    }

private:
    // Held as function-local statics, like the two lists, so the header needs no separate
    // definition. The mutex is not recursive: a method that holds it must use Db() and Err()
    // directly, as All() does, because calling DatabaseLines() there would lock twice.
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Db() {
        static std::vector<std::string> v;
        return v;
    }
    static std::vector<std::string>& Err() {
        static std::vector<std::string> v;
        return v;
    }
    static bool OnDatabase(const char* Text) {
        std::lock_guard<std::mutex> g(Lock());
        Db().emplace_back(Text);
        return true;
    }
    static bool OnError(const char* Text) {
        std::lock_guard<std::mutex> g(Lock());
        Err().emplace_back(Text);
        return true;
    }
};

} // namespace corvane::testing
