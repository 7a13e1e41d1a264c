#pragma once
// The identities of the messages the server accepts or composes: a unique
// id for message ids and file names, a Message-Id value, and the trace
// block ("Received:", optionally "Return-Path:") put at the top of a
// message. Any thread; the unique-id counter is shared by the process.
#include <string>
#include <string_view>

namespace corvane {

class TCustomWinSocket;
struct TSMTPConnection;

// Text without CR, LF and NUL: a value that goes into a header line (or
// a line of a queue or list file) can then add no line of its own.
std::string HeaderSafe(std::string_view Text);

// A new unique text: the local time "yyyymmddhhnnss", a four-digit counter
// and the process's suffix, as unique file names have them (no folder, no
// extension).
void NewUniqueID(std::string& Id);
std::string NewUniqueID();

// "<" + the lower-case MD5 hex digest of a fresh unique id + "-" + the
// local time as a 32-bit DOS date-time in decimal + "@" + the server's host
// name + ">".
void NewMessageID(std::string& Id);
std::string NewMessageID();

// The trace block, each line ended by CR LF: "Received: from <from part>",
// eight blanks and "by <host> (<banner>) with <protocol> id <id>", then
// either "for <recipient>; <date>" on a third line (one recipient given) or
// ";" after the id and the date on its own line. With a connection its
// protocol names ASMTP, ESMTP or SMTP (" (SSL)" over TLS), the id is stored
// into its MsgID and, when the setting asks, a Return-Path line of its
// sender goes first. The from part is the HELO host and the client's
// address as the settings say, or the host name for the local IP when that
// leaves it empty; it is cut to 127 characters. CR, LF and NUL are dropped
// from every value taken from the session, so none adds a header line.
void BuildReceivedHeader(TCustomWinSocket* Socket, std::string_view HeloHost, std::string_view Recipient,
                         TSMTPConnection* Conn, std::string& Header);

} // namespace corvane
