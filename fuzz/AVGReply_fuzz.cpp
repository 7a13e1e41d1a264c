// AVG daemon replies and greetings of any bytes, fed to the reply reader in
// reads of a size the first byte picks (bit 7: keep the whole text), then
// the greeting parser on the same bytes. A complete reply is one line with
// its line feed last; the reader never holds more than its limit; the
// virus name of a reply is never empty; the parsed record keeps to its
// fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail/AV_AVG.h"
#include "mail/AntiVirusUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const size_t chunk = (Data[0] & 0x7F) + 1;
    const bool keepWhole = Data[0] & 0x80;
    const std::string_view text(reinterpret_cast<const char*>(Data + 1), Size - 1);
    corvane::TAVGReplyReader reader(keepWhole);
    size_t fed = 0;
    for (size_t at = 0; at < text.size(); at += chunk) {
        fed = at + chunk;
        if (reader.Add(text.substr(at, chunk))) break;
    }
    if (reader.Complete()) {
        const std::string& reply = reader.Reply();
        if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) std::abort();
        if (reader.Code() < 0 || reader.Code() > 999) std::abort();
        if (reply.size() > 3 && reply[3] == '-' ) std::abort();
    } else if (reader.Code() != 0) {
        std::abort();
    }
    if (reader.Failed() && fed <= corvane::MaxAVGReplyBytes) std::abort();
    if (keepWhole && !reader.Failed() && reader.WholeText() != text.substr(0, std::min(fed, text.size()))) std::abort();
    if (corvane::AVGVirusName(reader.Reply()).empty()) std::abort();
    corvane::TAVDBInfo info{};
    corvane::ParseAVGGreeting(text, info);
    if (info.Date.Len > 31 || info.Version.Len > 63 || info.Count != 0) std::abort();
    return 0;
}
