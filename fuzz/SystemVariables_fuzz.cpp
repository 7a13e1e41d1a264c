// A fuzzed template expanded over a fuzzed message file, restricted so that
// nothing is read or run (programs are forbidden besides). The input is
// split at the first 0x00 0xFF pair into the message file and the template;
// its first byte picks URL encoding and the envelope. The expansion must
// end, a text without "%%" and "$$" must come back as it is, and the escape
// must be the only way to grow "%%" pairs out of nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    static const std::string inside = [] {
        const std::string folder = fuzzing::InsidePath(fuzzing::ConfigFolder());
        SetRunningServiceKind(stSMTP);
        MailSettings().TempPath = folder + "\\temp\\";
        MailSettings().SubAddressSeparator = '+';
        SetTemplateCommandsForbiddenForTesting(true);
        return folder;
    }();
    const uint8_t pick = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = bytes.find(std::string("\0\xFF", 2));
    const std::string message = bytes.substr(0, split);
    const std::string text = split == std::string::npos ? std::string() : bytes.substr(split + 2);
    fuzzing::PutFile("msg.eml", message);

    TSMTPConnection conn;
    conn.FileName = inside + "\\msg.eml";
    conn.Public.From = (pick & 2) ? "<a+b@x.org>" : "<>";
    conn.Recipient = (pick & 4) ? "<r@y.net>;<s+t@x.org>" : "";
    conn.Public.Recipients = (pick & 4) ? 2 : 0;
    conn.CurrentRecipient = (pick >> 3) & 3;
    conn.Temp = text.substr(0, 40);
    std::string result;
    bool keep = true;
    ProcessSystemVariables(conn, text, (pick & 1) != 0, /*Restricted=*/true, nullptr, result, keep);
    if (text.find("%%") == std::string::npos && text.find("$$") == std::string::npos && (result != text || !keep))
        std::abort();
    return 0;
}
