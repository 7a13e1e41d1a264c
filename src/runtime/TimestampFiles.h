#pragma once
// Time-stamp files: a small text file holding only the whole seconds between
// 1970-01-01 00:00 and the moment it stands for, in the server's local time,
// as a signed decimal number. "0", a missing file or one that does not read
// as a number means "never". Accounts (the quota warning) and mail both keep
// such stamps; both go through these two routines, which read and write under
// named lock 3, so a reader never sees half a write of this process. Neither
// raises; any thread may call them.
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

// Writes now (whole seconds, cut toward the past), or 0 when Reset, replacing
// FileName; a failed write leaves nothing written.
void WriteTimestampFile(std::string_view FileName, bool Reset);
// 1970-01-01 plus the stored seconds; 0 when the file holds 0, is missing,
// or does not hold a 64-bit decimal number (blanks, a line end and other
// control bytes around it are allowed).
TDateTime ReadTimestampFile(std::string_view FileName);

} // namespace corvane
