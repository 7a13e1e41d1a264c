/*
 * Keeps a table from numeric handles to source names and turns each reported event into a syslog
 * entry and, if configured, a line in a file. A source is registered first, its handle is looked
 * up by each report, and deregistering removes it. One mutex guards the table and the handle
 * counter, and a report releases it before doing any output. MessageBox uses none of this state.
 */
#include "platform/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/LastError.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

std::mutex& TableLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: a service's threads may still report while the process exits.
std::map<uint32_t, std::string>& Sources() {
    static auto& m = *new std::map<uint32_t, std::string>;
    return m;
}
// Guarded by TableLock. The loop in RegisterEventSource steps over 0 and over handles still in
// use, so after a wrap past 4294967295 the search goes on from 1.
uint32_t NextSource = 1;

// One write per line, so that lines of several processes do not mix.
void AppendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}

} // namespace

uint32_t RegisterEventSource(std::string_view SourceName) {
    std::lock_guard<std::mutex> g(TableLock());
    while (NextSource == 0 || Sources().count(NextSource)) ++NextSource;
    const uint32_t h = NextSource++;
    Sources()[h] = std::string(SourceName);
    return h;
}

bool ReportEvent(uint32_t Source, uint16_t Type, uint16_t Category, uint32_t EventId, std::string_view Text) {
    std::string source;
    {
        std::lock_guard<std::mutex> g(TableLock());
        auto it = Sources().find(Source);
        if (it == Sources().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // Copied, because another thread may deregister the source once the lock is released.
        source = it->second;
    }
    std::string text(Text);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    const int priority = Type == EVENTLOG_ERROR_TYPE ? LOG_ERR : Type == EVENTLOG_WARNING_TYPE ? LOG_WARNING : LOG_INFO;
    ::syslog(LOG_USER | priority, "%s: %s", source.c_str(), text.c_str());
    const std::string file = GetEnvironmentVariable(EventLogFileVariable);
    if (!file.empty())
        AppendLine(file, source + "|" + std::to_string(Type) + "|" + std::to_string(EventId) + "|" +
                             std::to_string(Category) + "|" + text + "\n");
    return true;
}

bool DeregisterEventSource(uint32_t Source) {
    std::lock_guard<std::mutex> g(TableLock());
    if (Sources().erase(Source) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

int32_t MessageBox(std::string_view Text, std::string_view Caption, uint32_t Type) {
    const std::string line = std::string(Caption) + ": " + std::string(Text) + "\n";
    // The icon is in bits 4 to 7: a Type of 0x31 gives 0x30, a warning, so the line goes to
    // descriptor 2.
    const uint32_t icon = Type & 0xF0;
    const int fd = icon == MB_ICONERROR || icon == MB_ICONWARNING ? 2 : 1;
    // The write below bypasses stdio, so text still buffered there must go out first to keep its
    // order.
    std::fflush(nullptr);
    const ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    return IDOK;
}

} // namespace corvane
