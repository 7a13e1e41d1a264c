#include "mail/SRSAddresses.h"

namespace corvane {

bool IsSRSAddress(std::string_view /*Address*/) { return false; }

std::string SRSForward(std::string_view /*Secret*/, std::string_view Sender, std::string_view /*ForwarderDomain*/) {
    if (!Sender.empty() && Sender.front() == '<') return std::string(Sender);
    return "<" + std::string(Sender) + ">";
}

std::string SRSReverse(std::string_view Address, bool /*Recursive*/) { return SRSForward({}, Address, {}); }

bool DecodeBATV(std::string_view /*Address*/, std::string& Result) {
    Result.clear();
    return false;
}

} // namespace corvane
