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

// Writes the configuration; True when a file was written and no write
// failed. Each file is written through the safe write (new file, flush,
// rename), so a failed save leaves the previous file whole. Refused (and
// logged) before settings.cfg was loaded. SkipDomains, or a given Record,
// leaves domains.cfg alone. TouchOnly only moves the date of settings.cfg.
// A Record is written whole: a Size below 0 or above the record size means
// the whole record, and a smaller Size, which would cut it, is refused
// (logged, settings.cfg untouched); without a Record the live record is
// written. An empty server name leaves settings.cfg untouched (logged).
bool SaveConfig(bool SkipDomains, bool TouchOnly, std::string_view Who, TmailStructure* Record = nullptr,
                int32_t Size = int32_t(sizeof(TmailStructure)));

} // namespace corvane
