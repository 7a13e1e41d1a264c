#pragma once
// The one-pass message scan of content filters: body and attachment
// conditions become scan entries, one sequential pass over the message
// file tests them all and keeps one truth byte per entry.
//
// An entry in a record's Filters text is: its truth byte (0 or 1), ";", the
// HeaderType byte, ";", the ContainType byte, ";", the options byte, ";",
// the operand and a closing byte 0xFF. The pass decodes each text line of
// every part that is not an attachment (quoted-printable and base64 lines
// from their first 255 characters, in the part's charset converted to
// UTF-8) and tests it, together with the line before it, against the body
// entries; attachment names are tested against the attachment entries.
// Strip and rename entries act only after the file is closed. The same
// pass feeds the record's word list and counts the message's parts.
//
// No state but the test hook; the connection and the record belong to the
// calling thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TContentFilterRecord;

// One body or attachment condition (HeaderType, ContainType and Options are
// the condition's bytes), answered from the scan entries of Record; the
// scan runs first when it has not yet run. A negative comparison answers
// true, a positive one false, when the entry is missing; htSpamProcess
// always gives that default answer.
bool EvaluateBodyCondition(TSMTPConnection& Conn, uint8_t HeaderType, uint8_t ContainType,
                           TContentFilterRecord& Record, std::string_view Operand, uint8_t Options);
// Whether a comparison is one of the negative ones (true when nothing
// matched).
bool IsNegativeComparison(uint8_t ContainType);
// Whether conditions of HeaderType are answered by the scan.
bool IsScanKind(uint8_t HeaderType);
// The scan entry of one condition; empty for kinds without entries.
std::string BuildScanEntry(uint8_t HeaderType, uint8_t ContainType, std::string_view Operand, uint8_t Options);
// Collects the entries and scans the message when not yet done: from every
// active system filter when Global, else from Record.Conditions (and then
// Read is cleared again, so that the next body condition scans anew);
// Bypass keeps the Filters the caller made. A file that cannot be opened
// leaves every entry at its initial truth byte.
void RunFilterScan(TSMTPConnection& Conn, TContentFilterRecord& Record);

// ---- Test hook ----
// Told each decoded text of a body part as the scan tests it (the part's
// number in file order from 1, its content type, the text in UTF-8);
// empty: nobody is told.
using TScanTextObserver = std::function<void(int32_t Part, const std::string& ContentType, const std::string& Text)>;
void SetScanTextObserver(TScanTextObserver Observer);

// The time the body expressions (regular-expression conditions) of one scan
// may take together, in ms. Once spent, every body expression condition not
// yet decided is false (the message passes it) and the SMTP log says so;
// the other conditions are still answered.
constexpr uint32_t DefaultBodyExpressionBudgetMs = 5000;
// Test hook: another budget; 0 restores the default.
void SetBodyExpressionBudgetForTesting(uint32_t Ms);

} // namespace corvane
