#pragma once
// Whether a content filter's conditions hold for one message transaction:
// one condition by its kind (envelope and header tests, sizes, scores,
// block lists, time windows, database queries, external filters, folders),
// the comparison of one text by contain type and options, and a condition
// list joined with AND, OR, NOT and brackets. Body and attachment
// conditions are answered by the message scan (FilterScan.h), which tests
// its texts through EvaluateHeaderCondition.
//
// No state but the test hooks; any thread. The connection, the scan record
// and the conditions belong to the caller; conditions are only read, so a
// list shared by every delivery thread needs no lock.
#include <cstdint>
#include <string_view>

#include "mail/ContentFilterUnit.h"
#include "platform/DateTime.h"

namespace corvane {

struct TSMTPConnection;

// The whole list, left to right: without brackets the evaluation stops as
// soon as the next operator cannot change the result; with brackets every
// condition is evaluated and the joined truth bytes decide. Remembers the
// list in Record.Conditions. False for an empty list.
bool EvaluateFilterConditions(TSMTPConnection& Conn, const TContentFilterConditions& Conditions,
                              TContentFilterRecord& Record);
// One condition by its Expression (LogicalNot is the list's business).
// RecipientIndex -1 stands for the whole message. An Expression out of
// range, and any fault inside, give false.
bool EvaluateFilterCondition(TSMTPConnection& Conn, const TContentFilterCondition& Condition,
                             TContentFilterRecord& Record, int32_t RecipientIndex);
// One header-kind test (HeaderType, ContainType and Options are the
// condition's bytes). The datum comes from the connection and its message
// file; for the body and attachment kinds it is Value, the text the scan
// hands in. A matching strip or rename condition changes the message file.
// OwnerFolder, the mailbox folder of a user whose own condition this is:
// its variables expand restricted (no program, no included file, no
// install path) and a list file ("&") is read from that folder only; a
// name that is absolute or climbs out of it ("..") reads as an empty list.
bool EvaluateHeaderCondition(TSMTPConnection& Conn, uint8_t HeaderType, uint8_t ContainType, int32_t RecipientIndex,
                             uint8_t Options, std::string_view Value, std::string_view Operand,
                             std::string_view OwnerFolder = {});
// Operand against Value by ContainType and the option bits (match case,
// strip HTML, whole words). TextMode: the lines of a list file match when
// they occur in Value; otherwise they are IP patterns matched against it.
// A type out of range is false.
bool CompareConditionText(uint8_t ContainType, std::string_view Operand, std::string_view Value, bool TextMode,
                          uint8_t Options);
// The time record (Base64 of up to 42 bytes, missing bytes zero) against
// the local clock: weekdays, a time of day (a range may pass midnight) and
// a date range, each when switched on.
bool CheckTimeCondition(std::string_view Operand);
// The database plug-in's DBProcessQuery on SQL, its system variables
// expanded with every inserted value escaped as an SQL string; false when
// the plug-in or its entry is missing.
bool RunFilterDBQuery(TSMTPConnection& Conn, std::string_view Connection, std::string_view SQL, bool Query);
// Hands the message to an external filter of FilterType (a
// TExternalFilterType): a library, a program (true when it exits non-zero
// within CommandTimeLimit) or a URL.
bool ExecuteExternalFilter(TSMTPConnection& Conn, uint8_t FilterType, std::string_view Filter);

// ---- Test hooks ----
// The local clock of time and age conditions; null: the system's.
void SetFilterConditionsClock(TDateTime (*Clock)());

} // namespace corvane
