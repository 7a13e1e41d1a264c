#pragma once
// The matcher of the policy list files (externalbypass.dat and others).
//
// A stand-in: until it is built it answers "not listed".
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// True when nothing in ListFile matched the connection (or Address);
// false on the first match.
bool CheckListFile(TSMTPConnection& Conn, std::string_view ListFile, std::string_view Address, std::string_view Chain);

} // namespace corvane
