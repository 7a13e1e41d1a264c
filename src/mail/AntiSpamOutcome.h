#pragma once
// The anti-spam outcome of a message: the spam tag of the subject.
//
// A stand-in: until it is built it writes no copy.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ShortString.h"

namespace corvane {

struct TSMTPConnection;

// Writes a copy of the message whose subject carries the spam tag; NewFile
// gets its name, or stays empty when none was written.
void TagSpamSubject(TSMTPConnection& Conn, TShortString<255>& NewFile, bool DeleteOld);

} // namespace corvane
