// Zarovi replies of any bytes: the first byte picks a reply datagram or a
// member-list reply; the rest is the reply. A datagram is used only when it
// names the asked mailbox; a member list is used only with code 5 and never
// inflates past the zlib reader's cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/Zlibex.h"
#include "mail/ZaroviUnit.h"

namespace {
constexpr std::string_view Mailbox = "ann@dist.test";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const std::string_view reply(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    if (Data[0] & 1) {
        std::string members = "before";
        const corvane::TMemberListReply r = corvane::ReadMemberListReply(reply, Mailbox, members);
        if (r != corvane::mlrMembers && !members.empty()) std::abort();
        if (r == corvane::mlrMembers && reply.substr(0, Mailbox.size() + 3) != "ann@dist.test 5 ") std::abort();
        if (members.size() > static_cast<size_t>(corvane::ZDefaultMaxOutSize)) std::abort();
    } else {
        int32_t code = -1;
        const bool used = corvane::ReadZaroviReply(reply, Mailbox, code);
        if (used && (reply.substr(0, Mailbox.size()) != Mailbox ||
                     (reply.size() > Mailbox.size() && reply[Mailbox.size()] != ' ')))
            std::abort();
        if (used && code < 0) std::abort();
    }
    return 0;
}
