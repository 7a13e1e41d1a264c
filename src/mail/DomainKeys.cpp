#include "mail/DomainKeys.h"

namespace corvane {

bool SignQueuedMessage(const TSMTPConnection& /*Conn*/, std::string& /*FileName*/) { return false; }

bool DKIMSignMessage(TSMTPConnection& /*Conn*/) { return false; }

} // namespace corvane
