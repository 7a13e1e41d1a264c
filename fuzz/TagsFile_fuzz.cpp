// tags.dat of any bytes, as the sender domain's file or the global one:
// LoadMessageTags must give pairs of at most 255 characters and
// non-negative flags, and MessageTagApplies an answer for every direction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/MessageTags.h"
#include "mail/SMTPConnection.h"
#include "mail/MessageFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace corvane;
    if (Size == 0) return 0;
    const std::string& base = fuzzing::SMTPConfigFolder();
    const bool domainFile = (Data[0] & 1) != 0;
    std::error_code ec;
    std::filesystem::remove(base + "/tags.dat", ec);
    std::filesystem::remove(base + "/far.net/tags.dat", ec);
    fuzzing::PutFile(domainFile ? "far.net/tags.dat" : "tags.dat",
                     std::string(reinterpret_cast<const char*>(Data) + 1, Size - 1));
    TSMTPConnection conn;
    conn.Public.From = "<s@far.net>";
    SetConnectionRecipients(conn, "<a@far.net>;<b@example.com>", false, {}, false);
    TMessageTags tags;
    LoadMessageTags(conn, tags);
    if (tags.Header.size() > 255 || tags.Footer.size() > 255 || tags.Flags < 0) std::abort();
    for (int32_t i = 0; i < 2; ++i) (void)MessageTagApplies(conn, i, tags);
    return 0;
}
