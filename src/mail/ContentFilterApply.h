#pragma once
// Content filters applied to one message transaction: every active filter's
// conditions are evaluated and the actions of a matching one performed in a
// fixed order (the verdict, the reply text, copies and forwards, an appended
// line, notices and a reply to the sender, header edits, header and footer,
// attachments, folders, the score, a database query, the archive); a filter
// file run on its own; and the system list the message-copy step applies.
//
// Texts an action builds from system variables are expanded so that a
// message cannot steer them: a value inserted into a path loses "/", "\",
// ":", quotes and "..", a value inserted into an address list stays one
// address, and texts taken from the message itself are never expanded.
//
// Runs on the calling delivery thread; the filter list is only read, so the
// system list needs no lock. Failing actions report nothing and leave the
// others untouched.
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/ContentFilterUnit.h"

namespace corvane {

class TPerformenceAnalyzer;
class TXMLObject;
struct TSMTPConnection;

// Result codes of a filter run.
constexpr int32_t cfrAccept = 0;  // accept, or no verdict
constexpr int32_t cfrDelete = 1;
constexpr int32_t cfrReject = 2;

// Runs Filters over Conn's message. Reply and ReplyIsSMTPResponse describe
// the last filter that matched: its configured SMTP response (true) or its
// title (false). Record, when null, is made for the run (drawing its scan
// entries from the system list when Filters is that list) and freed; a
// given Record's Filters text is emptied at the end. Matched and Analyzer
// may be null.
int32_t ApplyContentFilters(TSMTPConnection& Conn, std::string& Reply, bool& ReplyIsSMTPResponse,
                            const TContentFilters& Filters, TContentFilterRecord* Record, bool* Matched,
                            TPerformenceAnalyzer* Analyzer);

// Reads the filters of Tree when given, else of the file FileName (without
// the system file), and applies them with a fresh scan record. Loaded is
// false, and the answer 0 with no action run, when no filter was read.
int32_t RunContentFilterFile(TSMTPConnection& Conn, std::string_view FileName, const TXMLObject* Tree, bool& Loaded,
                             bool& Matched);

// Runs the system filter list over Conn's message: 0 accept, 1 delete,
// 2 reject; Reply receives the reply text.
int32_t ApplySystemContentFilters(TSMTPConnection& Conn, std::string& Reply);

// A text with its system variables expanded for use as a file or folder
// path: each inserted value loses "/", "\", ":", '"', control bytes and
// every "..", and a "." at either end, so that it names one path step at
// most and never climbs out of the folder the text names. The server's
// install folder is inserted whole.
std::string ExpandPathVariables(TSMTPConnection& Conn, std::string_view Text);
// A ";" address list with its system variables expanded: each inserted
// value goes through AddressSafeValue (SystemVariables.h), so that it adds
// one address at most.
std::string ExpandAddressListVariables(TSMTPConnection& Conn, std::string_view Text);

} // namespace corvane
