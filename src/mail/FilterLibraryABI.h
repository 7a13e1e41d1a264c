#pragma once
// The C interface of an external filter library: its two entries and the
// byte layouts they exchange. The caller takes the entries' pointer types
// from these declarations (decltype), and the test library is built against
// the same header, so both sides are checked by the compiler.
//
// "TovelFilterProc" gets one pointer to the 768-byte request record; the
// system lets it be stdcall or cdecl, which on this platform are one and
// the same call. "TovelFilterProc2" (cdecl) gets the request block, the
// 1024-byte reply buffer and a pointer to the buffer's size, which the
// library may change. Both answer non-zero when the filter's condition
// holds.
//
// Request and reply blocks are runs of items: tag (16-bit little-endian),
// value length (16-bit little-endian), value; tag 0 ends the run. In the
// request every value is a text followed by one NUL that the length counts.
#include <stdint.h>

extern "C" {

// Three ANSI texts, each NUL-terminated in its 256 bytes (at most 255
// characters).
struct TFilterRequestRecord {
    char From[256];        // envelope sender
    char Recipients[256];  // the recipient list, ";"-separated
    char FileName[256];    // the message file's path
};
static_assert(sizeof(TFilterRequestRecord) == 768, "the request record is 768 bytes");

int32_t TovelFilterProc(TFilterRequestRecord* Record);
int32_t TovelFilterProc2(const uint8_t* Request, uint8_t* Reply, int32_t* ReplySize);

}  // extern "C"

namespace corvane {

// Request tags, in the order they are sent (7 first, 0 last).
constexpr uint16_t ftMessageFile = 7;
constexpr uint16_t ftRemoteIP = 1;
constexpr uint16_t ftSender = 2;
constexpr uint16_t ftDynamicHost = 6;
constexpr uint16_t ftDynamicHost2 = 9;
constexpr uint16_t ftAuthenticated = 8;
constexpr uint16_t ftIsLocalIP = 10;
constexpr uint16_t ftSSL = 11;
constexpr uint16_t ftRecipients = 3;
constexpr uint16_t ftLocalIP = 12;
constexpr uint16_t ftEnd = 0;

// Reply tags.
constexpr uint16_t ftReplyCode = 500;
constexpr uint16_t ftEnhancedCode = 501;
constexpr uint16_t ftReplyText = 502;
constexpr uint16_t ftSpamScore = 505;  // signed 32-bit little-endian in the value's first 4 bytes

constexpr int32_t FilterReplySize = 1024;

} // namespace corvane
