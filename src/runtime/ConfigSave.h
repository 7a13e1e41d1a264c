#pragma once
// The configuration save: the settings record to settings.cfg (scrambled)
// and the in-memory domain table to domains.cfg (raw), both in the
// configuration folder, with the version stamp, a maintenance log line, a
// loaded database plug-in told to read the configuration again
// (DBLoadConfig with the installation folder, outside named lock 0) and the
// services' start types applied.
//
// SaveConfig never changes the live record; it writes a copy, or the record
// the caller gives, which afterwards holds the version stamp and the live
// domain count. Saves of all threads are serialised under named lock 0.
#include <cstdint>
#include <string_view>

#include "runtime/StructureUnit.h"

namespace corvane {

// Writes the configuration; True when a file was opened for writing.
// Refused (and logged) before settings.cfg was loaded. SkipDomains, or a
// given Record, leaves domains.cfg alone. TouchOnly only moves the date of
// settings.cfg. A Record is written with Size bytes (below 0 or above the
// record size: the whole record); without one the live record is. An empty
// server name leaves settings.cfg untouched (logged).
bool SaveConfig(bool SkipDomains, bool TouchOnly, std::string_view Who, TmailStructure* Record = nullptr,
                int32_t Size = int32_t(sizeof(TmailStructure)));

} // namespace corvane
