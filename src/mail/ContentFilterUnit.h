#pragma once
// Content-filter helpers that delivery uses: the header edit lines a filter
// or rule leaves for a recipient, and the target text of a folder copy told
// apart into its three forms.
//
// No state of its own; any thread, each call on its own connection.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Applies the header edit lines Edits (one per line) to Conn's message file:
// "0Name: value" sets the field (replaced when the message has it, else
// added at the top), "1Name:" removes it (a name holding "*" is a pattern);
// a name beginning with "^" rewrites the present value: its value is a
// pattern, "||" and a replacement ("$n" filled from the match). System
// variables are expanded in values and patterns; a value with bytes of 128
// or more is written as an RFC 2047 word. Each change writes a copy that
// becomes Conn.FileName. Without InPlace the file the edits started with is
// kept; the copies that later changes replace are deleted.
void ApplyHeaderEdits(TSMTPConnection& Conn, std::string_view Edits, bool InPlace);

// Tells a folder target apart: 2 when Target holds ":" and the text before
// it is an existing account's address (Account then holds the record and
// Target keeps the text after the first ":"), 1 when Target is an absolute
// path (begins with "/" or "\" or holds ":"), else 0.
int32_t ParseAccountFolderTarget(std::string& Target, TUserSetting& Account);

} // namespace corvane
