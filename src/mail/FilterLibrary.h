#pragma once
// The external filter library and filter URL: a message handed to code
// outside the server, a library loaded for one call or a URL requested
// with the message's values.
//
// A library is loaded by its path for each call and released after it
// (each call holds its own reference, so calls on several delivery threads
// do not meet). Its entries and byte layouts are in FilterLibraryABI.h: the
// second-generation entry is preferred when both are exported. Its reply is
// read only inside the 1024-byte buffer, whatever size and item lengths
// the library claims. No state; any thread, each call on its own
// connection.
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/FilterLibraryABI.h"

namespace corvane {

struct TSMTPConnection;

// True when the library at Path was loaded and one of its two entries was
// found and called; Accepted is that entry's answer being non-zero. A
// library that cannot be loaded is written to the function-error log
// ("LoadLibrary"). Cdecl chooses the first entry's convention (the same
// call here).
bool CallFilterDLL(TSMTPConnection& Conn, std::string_view Path, bool Cdecl, bool& Accepted);

// Calls the second-generation Entry with the request block of Record (and
// of Conn when given) and a zeroed reply buffer; returns the entry's
// answer. With Conn, a spam score in the reply (tag 505, whatever the
// answer) is added to SpamHits and OtherScore, marks the message with the
// static-filter reason and re-decides every recipient's spam action. When
// the answer is non-zero, Reply is the SMTP reply the filter gave (see
// ComposeFilterReply), else empty.
int32_t CallFilterProc2(decltype(&TovelFilterProc2) Entry, const TFilterRequestRecord& Record,
                        TSMTPConnection* Conn, std::string& Reply);

// True when the request of the URL made from Template (system variables of
// Conn expanded, each value percent-encoded when VariableMode is not 0)
// produced a body; a request that timed out writes "Timeout during
// execution of url %s" to LogKind.
bool CallFilterURL(TSMTPConnection& Conn, std::string_view Template, int32_t LogKind, int32_t VariableMode);

// ---- The byte layouts (FilterLibraryABI.h) ----

// The 768-byte record of Conn: envelope sender, recipient list and the
// message file's OS path, each cut to 255 bytes.
void FillFilterRequestRecord(const TSMTPConnection& Conn, TFilterRequestRecord& Record);
// The request block: the record's file (tag 7), with Conn the connection's
// facts (tags 1, 2, 6, 9, 8, 10, 11, 3, 12, the recipient list whole), and
// the end item. A text longer than 65534 bytes is cut to 65534.
std::string BuildFilterRequest(const TFilterRequestRecord& Record, const TSMTPConnection* Conn);

// The value of the first reply item tagged Tag, at most 255 bytes; empty
// when Size is 0, when an item of tag 0 (the end) comes first, when the
// item's length is 0, or when an item's header or value would run past the
// 1024 bytes of Buffer (such an item ends the walk: nothing past the buffer
// is read, and a value cut short is not taken). Any Size but 0 lets the
// whole buffer be walked.
std::string ReadFilterReplyTag(const uint8_t* Buffer, int32_t Size, uint16_t Tag);
// The SMTP reply of a reply buffer: tags 500, 501 and 502, each trimmed of
// blanks and control bytes; with 500 "code [enhanced ]text", else with
// 502 "554 5.7.1 text", else empty.
std::string ComposeFilterReply(const uint8_t* Buffer, int32_t Size);

// ---- Test hooks ----
// Milliseconds a filter URL may stay silent before the request counts as
// timed out; 0: the HTTP client's own limit.
void SetFilterURLTimeoutForTesting(int32_t Milliseconds);

} // namespace corvane
