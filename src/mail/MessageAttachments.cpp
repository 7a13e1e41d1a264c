#include "mail/MessageAttachments.h"

namespace corvane {

bool RemoveMarkedAttachments(TAttachmentObjects& /*Attachments*/, bool /*Rewrite*/, bool /*RemoveAll*/,
                             std::string_view /*Extra*/, std::string& /*Out*/, bool /*Flag*/) {
    return false;
}

// Replaced by the attachment parser; until then no names are known.
std::string GetAttachmentNames(const TSMTPConnection& /*Conn*/) { return {}; }

} // namespace corvane
