// Server replies of any bytes read by the callout, as a session reads them
// from its socket: the bytes are sent through a local stream pair whose
// writing end is then shut. Every reply read must end; the record of all
// replies and the reply in progress stay bounded, and the replies' classes
// are the ones a three-digit code gives.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/SMTPCallout.h"
#include "net/SocketsUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    // The pair's buffer takes the whole input before anyone reads.
    if (Size > 32768) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    if (Size > 0 && ::write(fds[1], Data, Size) != static_cast<ssize_t>(Size)) std::abort();
    ::shutdown(fds[1], SHUT_WR);
    corvane::ClientReplyTimeout = 2000;
    corvane::TCustomWinSocket socket(fds[0]);
    corvane::TCalloutSession session;
    session.Socket = &socket;
    session.Server = "fuzz";
    for (int i = 0; i <= static_cast<int>(Size); ++i) {
        const uint8_t cls = corvane::ReadCalloutReply(session);
        if (cls > 9) std::abort();
        if (cls == 0) break;
    }
    if (session.Replies.size() > corvane::MaxCalloutReplies || session.Replies.size() > Size) std::abort();
    socket.Close();
    ::close(fds[1]);
    // The same bytes fed piece by piece to the reply reader.
    std::string reply;
    uint8_t cls = 0;
    for (size_t at = 0; at < Size; at += 255) {
        const size_t n = Size - at < 255 ? Size - at : 255;
        const int32_t state =
            corvane::AddCalloutReplyData(reply, std::string_view(reinterpret_cast<const char*>(Data) + at, n), cls);
        if (reply.size() > corvane::MaxCalloutReply + 255) std::abort();
        if (state != 0) reply.clear();
    }
    return 0;
}
