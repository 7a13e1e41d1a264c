#include "mail/MessageAttachments.h"

namespace corvane {

bool RemoveMarkedAttachments(TAttachmentObjects& /*Attachments*/, bool /*Rewrite*/, bool /*RemoveAll*/,
                             std::string_view /*Extra*/, std::string& /*Out*/, bool /*Flag*/) {
    return false;
}

} // namespace corvane
