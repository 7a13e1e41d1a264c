#pragma once
// The system event log and message boxes of a program without a desktop.
// An event goes to syslog under its source's name and, when the environment
// variable CORVANE_EVENT_LOG names a file, is also appended to that file as
// one line "<source>|<type>|<id>|<category>|<text>" (line breaks of the text
// become blanks), so that an operator, or a test, can read the events of
// every process that shares the variable. A message box is a line on
// standard error (error and warning boxes) or standard output (the others),
// "<caption>: <text>", and is answered IDOK at once. Thread-safe.
#include <cstdint>
#include <string_view>

namespace corvane {

constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

constexpr const char* EventLogFileVariable = "CORVANE_EVENT_LOG";

// A handle for reporting events under SourceName; 0 on failure.
uint32_t RegisterEventSource(std::string_view SourceName);
bool ReportEvent(uint32_t Source, uint16_t Type, uint16_t Category, uint32_t EventId, std::string_view Text);
bool DeregisterEventSource(uint32_t Source);

constexpr uint32_t MB_OK = 0x00;
constexpr uint32_t MB_ICONERROR = 0x10;
constexpr uint32_t MB_ICONWARNING = 0x30;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr int32_t IDOK = 1;

int32_t MessageBox(std::string_view Text, std::string_view Caption, uint32_t Type);

} // namespace corvane
