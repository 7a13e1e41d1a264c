#pragma once
// The matcher of the policy list files (externalbypass.dat, srsbypass.dat,
// ldapbypass.dat and others): plain text lines naming senders, recipients,
// domains, client IP addresses, ports, DNS block lists or other list files.
//
// Each line is trimmed, cut to 255 characters, stripped of comments and
// lower-cased. Forms, examined in this order:
//   s:pattern  the sender only        r:pattern  the recipients only
//   p:port     the local port         a:host     the host's first IPv4 address
//   f:file     an included list file  l:         a sender of a local domain
//   t:         a trusted session (authenticated or from a local IP)
//   w:zones    a client IP on those DNS block lists
//   x:text     (any other letter) an IP pattern
//   {file}     an included list file
//   IP address, range, mask or [group]: the client IP
//   pattern with "@": an address, tested against sender and recipients
//   other text (a leading "@" dropped): a domain, the same
// Address and domain patterns take "*" and "?" or name a group of groups.dat.
// A file beside the list named like it plus ".local.dat" makes mail between
// two accounts of one local domain match without reading the list.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// True when nothing in ListFile matched the connection (or Address);
// false on the first match. Address, when not empty, is the only recipient
// looked at; Chain is the ";"-joined lower-cased names of the list files
// being read already (empty at the outer call).
bool CheckListFile(TSMTPConnection& Conn, std::string_view ListFile, std::string_view Address, std::string_view Chain);

// CheckListFile for a connection whose sender and recipient are Address:
// true when Address is not listed.
bool IsAddressInListFile(std::string_view Address, std::string_view ListFile);

// How many list files deep includes are followed.
constexpr int32_t MaxListFileDepth = 32;

} // namespace corvane
