#pragma once
// Raw-format faults of a stored message and their repair, on the bytes of
// the file in blocks of 2048, without parsing MIME: the content filters'
// RFC 822 condition (CheckRFC822Violations) and the action that repairs the
// line structure (FixRFC822LineEnds).
//
// The data terminator is CR LF "." CR LF. The repair gives a file whose
// line ends are all CR LF, without Ctrl-Z bytes and without a terminator
// before its end (a lone "." line inside becomes ".."); NUL bytes stay.
//
// Nothing is kept between calls; safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Fault bits of the Flags of CheckRFC822Violations.
constexpr int32_t rfcBareLineEnds = 1;  // the numbers of CR and LF bytes differ
constexpr int32_t rfcLoneDotLine = 2;   // the terminator occurs before the end of the file
constexpr int32_t rfcCtrlZ = 4;         // a byte 26
constexpr int32_t rfcNul = 8;           // a byte 0

// True when the message file of Conn holds one of the faults Flags selects;
// false for Flags 0 (without reading) and for a file that cannot be read.
bool CheckRFC822Violations(const TSMTPConnection& Conn, int32_t Flags);
// The same for the file FileName, and for the bytes of Text.
bool CheckRFC822FileViolations(std::string_view FileName, int32_t Flags);
bool CheckRFC822TextViolations(std::string_view Text, int32_t Flags);

// Writes the repaired copy of FileName as a new unique ".tmp" file of the
// service's temporary folder (created when missing), flushed with its
// folder, then deletes the old file and sets FileName to the copy. False
// when the file cannot be read or the copy cannot be written; FileName and
// its file then stay as they were.
bool FixRFC822LineEnds(std::string& FileName);
// The repaired form of the bytes of Text.
std::string FixRFC822Text(std::string_view Text);

}  // namespace corvane
