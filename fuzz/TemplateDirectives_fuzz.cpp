// Directives over any bytes: GetDirectiveValue, ApplyBodyDirectives and
// WriteTemplateMessageHeader with a fuzzed template text (no program is
// started). The input's first byte picks the directive and the flags; the
// rest is the text. A value is at most 255 characters; the body of a
// message never changes; a written header block has no empty line and
// every line ends with CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzConfigFolder.h"
#include "mail/MessageDirectives.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size == 0) return 0;
    static const std::string inside = [] {
        const std::string folder = fuzzing::InsidePath(fuzzing::ConfigFolder());
        SetRunningServiceKind(stSMTP);
        MailSettings().TempPath = folder + "\\temp\\";
        MailSettings().ServerName = "mx.example.com";
        SetTemplateCommandsForbiddenForTesting(true);
        return folder;
    }();
    static const char* const names[] = {"$$setsubject", "$$setheader", "$$exec", "$$setactualfrom",
                                        "$$setpartboundary", "$$set", "$", ""};
    const uint8_t pick = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzzing::PutFile("msg.eml", "Subject: s\r\nFrom: a@x.org\r\n\r\nbody\r\n");
    TSMTPConnection vars;
    vars.FileName = inside + "\\msg.eml";

    std::string value;
    GetDirectiveValue(text, (pick & 8) ? &vars : nullptr, names[pick & 7], (pick & 16) != 0, value);
    if (value.size() > 255) std::abort();

    std::string message = text;
    ApplyBodyDirectives(message, (pick & 8) ? &vars : nullptr);
    // The block may lose every field ("\r\n" + body is a message without
    // one) but never its empty line, and a field never goes below it.
    const size_t split = text.find("\r\n\r\n");
    if (split == std::string::npos) {
        if (message != text) std::abort();
    } else {
        const size_t tail = text.size() - split - 2;
        if (message.size() < tail || message.compare(message.size() - tail, tail, text, split + 2) != 0)
            std::abort();
        const size_t block = message.size() - tail;
        if (block > 0 && message[block - 1] != '\n') std::abort();
        // The header ends at its first empty line (a line may end with a
        // bare line feed); what follows it never changes.
        const auto belowHeader = [](std::string_view s) {
            for (size_t at = 0; at < s.size();) {
                const size_t end = s.find('\n', at);
                if (end == std::string_view::npos) break;
                if (end == at || (end == at + 1 && s[at] == '\r')) return s.substr(end + 1);
                at = end + 1;
            }
            return std::string_view("\x01missing");
        };
        if (belowHeader(message) != belowHeader(text)) std::abort();
    }

    if (text.size() > 255 || text.find('\0') != std::string::npos) return 0;  // a template is a short text
    TSMTPConnection generated;
    std::string subject = "Notice", recipient = "r@y.net", from = "a@x.org";
    TTextFile out;
    AssignFile(out, inside + "\\out.eml", false);
    Rewrite(out);
    WriteTemplateMessageHeader(generated, text, vars, (pick & 32) != 0, /*NoExec=*/(pick & 64) != 0,
                               (pick & 128) != 0, nullptr, subject, recipient, from, out);
    CloseFile(out);
    const std::string block = fuzzing::ReadAll(fuzzing::ConfigFolder() + "/out.eml");
    if (block.find("\r\n\r\n") != std::string::npos || (!block.empty() && block.compare(block.size() - 2, 2, "\r\n")))
        std::abort();
    for (size_t i = 0; i < block.size(); ++i)
        if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) std::abort();
    if (subject.size() > 255 || recipient.size() > 255 || from.size() > 255) std::abort();
    return 0;
}
