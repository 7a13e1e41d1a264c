#pragma once
// SRS rewriting of forwarded envelope senders and its reversal, and BATV
// tags.
//
// A stand-in: until it is built no address is rewritten.
#include <string>
#include <string_view>

namespace corvane {

// True for an address of the SRS0 or SRS1 form.
bool IsSRSAddress(std::string_view Address);

// Sender rewritten for a forward through ForwarderDomain, in angle brackets.
std::string SRSForward(std::string_view Secret, std::string_view Sender, std::string_view ForwarderDomain);

// The address an SRS address stands for, in angle brackets.
std::string SRSReverse(std::string_view Address, bool Recursive);

// True for a BATV "prvs" address; Result is it without the tag.
bool DecodeBATV(std::string_view Address, std::string& Result);

} // namespace corvane
