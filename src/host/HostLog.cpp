/*
 * Formats each reported error as one log entry and appends it to the file of its day. The library
 * reaches WriteLine through the error hook; the folder it writes below is shared state under
 * LogLock, and an empty folder means that nothing is written.
 */
#include "host/HostLog.h"

#include <cstdio>
#include <mutex>

#include "lib/LogHooks.h"
#include "lib/SystemFiles.h"
#include "platform/DateTime.h"
#include "platform/Threads.h"

namespace corvane {

namespace {

// Never destroyed: a report may come from a thread that runs while the
// process ends.
std::mutex& LogLock = *new std::mutex;
std::string& LogConfigFolder = *new std::string;

std::string FileFor(const std::string& configFolder, TDateTime when) {
    std::string folder = configFolder;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + "logs\\e" + FormatDateTime("yyyymmdd", when) + ".log";
}

std::string FormatLine(const char* text, TDateTime when) {
    std::string line = "SYSTEM";
    line.resize(15, ' ');
    char id[12];
    const uint32_t tid = GetCurrentThreadId();
    // Thread 4660 gives "1234" and thread 70000 gives "00011170".
    std::snprintf(id, sizeof id, tid <= 0xFFFF ? "%04X" : "%08X", tid);
    line += " [";
    line += id;
    line += "] ";
    line += FormatDateTime("hh:nn:ss", when);
    line += ' ';
    for (const char* p = text; *p; ++p) {
        line += *p;
        if (*p == '\n') line += ' ';
    }
    line += "\r\n";
    return line;
}

bool WriteLine(const char* Text) {
    // One time serves both line and file name, so an entry made at midnight lands in the file of
    // the day it shows.
    const TDateTime now = Now();
    const std::string line = FormatLine(Text, now);
    std::lock_guard<std::mutex> guard(LogLock);
    if (LogConfigFolder.empty()) return false;
    return SaveStringToFile(line, FileFor(LogConfigFolder, now), /*DeleteIfEmpty=*/false, /*Append=*/true,
                            /*UTF8Name=*/true, /*SafeReplace=*/false);
}

} // namespace

void StartHostErrorLog(const std::string& ConfigFolder) {
    {
        // The folder is set before the hook, so the first report already finds it.
        std::lock_guard<std::mutex> guard(LogLock);
        LogConfigFolder = ConfigFolder;
    }
    SetErrorLogHook(WriteLine);
}

void StopHostErrorLog() {
    // The hook goes first; a report already under way then either finishes its write or finds the
    // folder empty.
    SetErrorLogHook(nullptr);
    std::lock_guard<std::mutex> guard(LogLock);
    LogConfigFolder.clear();
}

std::string HostErrorLogFile(const std::string& ConfigFolder) { return FileFor(ConfigFolder, Now()); }

} // namespace corvane
