#include "mail/MessageTags.h"

namespace corvane {

void LoadMessageTags(const TSMTPConnection& /*Conn*/, TMessageTags& Tags) { Tags = TMessageTags(); }

bool MessageTagApplies(TSMTPConnection& /*Conn*/, int32_t /*RecipientIndex*/, const TMessageTags& /*Tags*/) {
    return false;
}

void ApplyMessageTags(TSMTPConnection& /*Conn*/, const TMessageTags& /*Tags*/, std::string_view /*MessageFile*/,
                      TShortString<255>& NewFile) {
    NewFile = "";
}

} // namespace corvane
