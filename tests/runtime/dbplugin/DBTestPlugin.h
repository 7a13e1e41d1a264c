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
//   DBProcessQuery <connection>|<query flag>|<SQL text>
//   DBEmailFile <connection>|<query>|<field list>
//   DBRemoveEmailList <connection>|<query>|<address>
//
// DBProcessQuery runs its statement on the SQLite database file that the
// connection text names (opened for reading and writing, never created):
// with the query flag true when the statement gives a row, else when it
// runs.
//
// The mailing-list exports take the SQLite file as the connection text's
// first ";" part and a table name as the query text: DBEmailFile writes one
// member line per row ("address;rights;" and the named field columns as
// percent-encoded name=value pairs joined by "&"), DBRemoveEmailList deletes
// the rows of an address (case ignored).
#include <string>

namespace corvane::testing {

// The journal's file name in the install folder.
inline constexpr const char* DBTestJournalName = "dbjournal.txt";

} // namespace corvane::testing
