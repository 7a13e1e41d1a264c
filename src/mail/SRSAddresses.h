#pragma once
// SRS rewriting of forwarded envelope senders and its reversal, and BATV
// tags.
//
// Rewritten senders have the forms
//   SRS0+hash=stamp=domain=local@forwarder
//   SRS1+firsthop=hash=stamp=domain=local@forwarder
// where stamp is the two-character day stamp and hash the first 16 hex
// digits of MD5(secret, stamp, domain, "=", local, "@", forwarder, secret);
// the "=" keeps the boundary between domain and local part signed.
// Everything here is pure text work and safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The fields of an SRS address; texts are cut to the lengths noted.
struct TSRSAddressParts {
    bool IsSRS0 = false;
    std::string LocalPart;   // 63: the carried sender local part (else the address's own)
    std::string Domain;      // 127: the forwarder domain (else the address's own domain)
    std::string OrigDomain;  // 127: the carried sender domain
    std::string TimeStamp;   // 15: the day stamp
    std::string Hash;        // 63
    std::string FirstHop;    // 127: SRS1 only
};

// How many days a day stamp stays good when an address is reversed.
constexpr int32_t SRSMaxAgeDays = 21;

// True for an address of the SRS0 or SRS1 form.
bool IsSRSAddress(std::string_view Address);

// Fills Parts and answers true for an SRS address; otherwise only
// LocalPart and Domain are filled (from the bare address) and the answer
// is false.
bool ParseSRSAddress(std::string_view Address, TSRSAddressParts& Parts);

// The day number (0..1023) of a Unix time, and its two-character stamp
// (empty for a day outside 0..1023).
int32_t GetSRSDay(int64_t UnixTime);
void EncodeSRSDay(int32_t Day, std::string& Text);
std::string EncodeSRSDay(int32_t Day);
// The day number of a stamp (either case); -1 when it is not one.
int32_t DecodeSRSDay(std::string_view Stamp);

// The 16 lower-case hex digits that sign an SRS0 address.
std::string SRSHash(std::string_view Secret, std::string_view Stamp, std::string_view Domain,
                    std::string_view LocalPart, std::string_view ForwarderDomain);

// Sender rewritten for a forward through ForwarderDomain, in angle brackets.
std::string SRSForward(std::string_view Secret, std::string_view Sender, std::string_view ForwarderDomain);
// The same at the Unix time Now.
std::string SRSForwardAt(std::string_view Secret, std::string_view Sender, std::string_view ForwarderDomain,
                         int64_t Now);

// The address an SRS address stands for, in angle brackets; the secret is
// the configured one (SRSSecret) and the time the current one.
std::string SRSReverse(std::string_view Address, bool Recursive);
// The same with the secret and the Unix time given.
std::string SRSReverseWith(std::string_view Address, bool Recursive, std::string_view Secret, int64_t Now);

// True for a BATV "prvs" address; Result is it without the tag.
bool DecodeBATV(std::string_view Address, std::string& Result);

} // namespace corvane
