#pragma once
// A database provider plug-in for tests, built as db.so (and, without the
// DBTerminate export, as a second db.so in its own folder). It keeps no
// database: every call it receives is appended as one line to a journal,
// which it writes to "dbjournal.txt" in the install folder it was given by
// DBLoadConfig (calls before that are kept and written then). The journal
// outlives the library, so a test can read the calls made while unloading.
//
// Journal lines:
//   DBSetConnection <the connection block up to its first NUL byte>
//   DBLoadConfig <install path>
//   DBDoLog <target>|<kind>|<level>|<node>|<source>|<thread id>|<time>|<text>
//   DBDoneConnection
//   DBTerminate
#include <string>

namespace corvane::testing {

// The journal's file name in the install folder.
inline constexpr const char* DBTestJournalName = "dbjournal.txt";

} // namespace corvane::testing
