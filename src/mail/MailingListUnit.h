#pragma once
// Mailing-list removal files: the addresses a list copy could not reach,
// recorded beside the list's member file (its RemoveAddressFile + ".rem",
// one bare address per line, CR LF) for the next distribution to take out
// of the list.
//
// Appends run under named lock 2, which the list server also takes when it
// edits member files. Any thread; nothing raises.
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Appends Address, or with an empty Address every item of Conn's recipient
// list, as bare addresses to Conn's removal file (its folder and the file
// made when missing). False when Conn names no removal file or nothing
// could be written.
bool AddDeadListAddresses(TSMTPConnection& Conn, std::string_view Address);

// The one-address form: Address appended to Conn's removal file. An empty
// Address appends nothing (it would stand for the whole recipient list).
bool AppendRemoveAddress(TSMTPConnection& Conn, std::string_view Address);

} // namespace corvane
