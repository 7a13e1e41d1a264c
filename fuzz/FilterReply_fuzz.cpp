// Filter library replies of any bytes with any size value: the first 4
// bytes are the size integer the library leaves (little-endian), the rest
// fills the 1024-byte reply buffer. Every tag is read from a buffer of
// exactly 1024 bytes (so a read past it is caught), a value is at most 255
// bytes and lies inside the buffer, a size of 0 reads nothing, and the
// score of the reply moves SpamHits by exactly its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mail/FilterLibrary.h"
#include "mail/SMTPConnection.h"

namespace {

std::vector<uint8_t> Reply;
int32_t ReplySize = 0;

int32_t Entry(const uint8_t*, uint8_t* Buffer, int32_t* Size) {
    std::memcpy(Buffer, Reply.data(), Reply.size());
    *Size = ReplySize;
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 4) return 0;
    ReplySize = static_cast<int32_t>(static_cast<uint32_t>(Data[0]) | (static_cast<uint32_t>(Data[1]) << 8) |
                                     (static_cast<uint32_t>(Data[2]) << 16) | (static_cast<uint32_t>(Data[3]) << 24));
    Reply.assign(corvane::FilterReplySize, 0);
    std::memcpy(Reply.data(), Data + 4, std::min<size_t>(Size - 4, Reply.size()));
    const std::string buffer(Reply.begin(), Reply.end());
    for (const uint16_t tag : {uint16_t(500), uint16_t(501), uint16_t(502), uint16_t(505), uint16_t(7), uint16_t(0)}) {
        const std::string value = corvane::ReadFilterReplyTag(Reply.data(), ReplySize, tag);
        if (value.size() > 255) std::abort();
        if (ReplySize == 0 && !value.empty()) std::abort();
        if (!value.empty() && buffer.find(value) == std::string::npos) std::abort();
    }
    if (corvane::ComposeFilterReply(Reply.data(), ReplySize).size() > 3 * 255 + 12) std::abort();

    // Without recipients the score decides no spam action: only the sums move.
    corvane::TSMTPConnection conn;
    const std::string score = corvane::ReadFilterReplyTag(Reply.data(), ReplySize, corvane::ftSpamScore);
    int32_t expected = 0;
    if (score.size() >= 4) std::memcpy(&expected, score.data(), 4);
    TFilterRequestRecord record;
    corvane::FillFilterRequestRecord(conn, record);
    std::string text;
    if (corvane::CallFilterProc2(Entry, record, &conn, text) != 1) std::abort();
    if (conn.Public.SpamHits != expected || conn.Public.OtherScore != expected) std::abort();
    return 0;
}
