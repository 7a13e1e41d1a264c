#pragma once
// The one-pass message scan of content filters: body and attachment
// conditions become scan entries, one sequential pass over the message
// file tests them all and keeps one truth byte per entry.
//
// A stand-in: until it is built no message is scanned and every body or
// attachment condition gets its default answer.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TContentFilterRecord;

// One body or attachment condition (HeaderType, ContainType and Options are
// the condition's bytes), answered from the scan entries of Record.
bool EvaluateBodyCondition(TSMTPConnection& Conn, uint8_t HeaderType, uint8_t ContainType,
                           TContentFilterRecord& Record, std::string_view Operand, uint8_t Options);
// The scan entry of one condition; empty for kinds without entries.
std::string BuildScanEntry(uint8_t HeaderType, uint8_t ContainType, std::string_view Operand, uint8_t Options);
// Collects the entries and scans the message when not yet done.
void RunFilterScan(TSMTPConnection& Conn, TContentFilterRecord& Record);

} // namespace corvane
