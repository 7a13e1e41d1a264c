#pragma once
// The anti-spam outcome of a message: the spam tag of the subject, the
// score's bounds and the text of the spam reasons.
//
// A stand-in: until it is built the tag writes no copy.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ShortString.h"

namespace corvane {

struct TSMTPConnection;

// Writes a copy of the message whose subject carries the spam tag; NewFile
// gets its name, or stays empty when none was written.
void TagSpamSubject(TSMTPConnection& Conn, TShortString<255>& NewFile, bool DeleteOld);

// Score limited to 0..MaxSpamScore.
int32_t ClampSpamScore(int32_t Score);

// The names of the reasons set in Reason, with their details, separated by
// ","; Index is the recipient whose matching rule is named (-1: the rule
// common to all recipients). A stand-in: until the outcome is built the
// text is empty.
void FormatSpamReasons(uint16_t Reason, TSMTPConnection& Conn, uint16_t Bypass, std::string& Text, int32_t Index);

} // namespace corvane
