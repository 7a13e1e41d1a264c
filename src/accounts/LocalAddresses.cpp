/*
 * Tells whether addresses belong to local domains, and checks SMTP paths, producing the reply for
 * a bad one. ParseSMTPPath runs the syntax check first; only for a rejected path, and only with
 * the process-wide switch on, does it try to put the primary domain's forwarding address for
 * unknown users in its place. Domain 0 serves as the primary domain throughout.
 */
#include "accounts/LocalAddresses.h"

#include <algorithm>
#include <atomic>

#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerHelpers.h"

namespace corvane {

namespace {
std::atomic<bool> ForwardInvalidPaths{false};

const char* const SyntaxReply = "501 5.5.4 Syntax error in parameters scanning";

std::string Unbalanced(const std::string& Path, const char* Which) {
    return "501 5.5.2 " + Path + "... Unbalanced \"" + Which + "\"";
}

// Steps 1 to 7: the reply of a rejected path, empty for an accepted one.
std::string CheckPath(const std::string& P, bool RequireDomain) {
    if (P.empty()) return SyntaxReply;
    const auto lt = std::count(P.begin(), P.end(), '<'), gt = std::count(P.begin(), P.end(), '>');
    // Counts must match: "<<a@b>" has two against one and reports "<".
    if ((lt || gt) && lt != gt) return Unbalanced(P, lt > gt ? "<" : ">");
    const bool open = P.find('[') != std::string::npos, close = P.find(']') != std::string::npos;
    if (open != close) return Unbalanced(P, close ? "]" : "[");
    const std::string bare = ExtractEmailAddress(P);
    const bool at = P.find('@') != std::string::npos;
    // An empty extracted address passes without a domain.
    if (RequireDomain && !at && !bare.empty()) return "501 5.5.2 " + P + "... Domain name required";
    if (!bare.empty() && bare.back() == '@') return SyntaxReply;
    if (at) {
        const std::string domain = GetAddressDomain(P);
        // A domain containing a colon, as an IPv6 literal does, skips the name check.
        if (domain.find(':') == std::string::npos && !IsValidDomainName(domain)) return SyntaxReply;
    }
    return std::string();
}
} // namespace

void SetForwardInvalidPaths(bool On) { ForwardInvalidPaths = On; }

bool IsLocalAddress(std::string_view Address) {
    const std::string domain =
        Address.find('@') == std::string_view::npos ? GetDomainName(0) : GetAddressDomain(Address);
    return IsLocalDomain(domain, false);
}

bool AreLocalAddresses(std::string_view List, int32_t Count, bool Any) {
    if (Count < 0 || (Count == 0 && List.empty())) return false;
    // A count of 0 with text present means a single address.
    if (Count == 0) Count = 1;
    for (int32_t i = 0; i < Count; ++i) {
        const bool local = IsLocalAddress(GetToken(List, i, ';'));
        if (Any && local) return true;
        if (!Any && !local) return false;
    }
    // Reached with Any when none was local, and without it when all were.
    return !Any;
}

// An accepted path leaves Path and Reply untouched. Path changes only when forwarding succeeds,
// and Reply is then cleared.
bool ParseSMTPPath(std::string& Path, std::string& Reply, bool RequireDomain) {
    bool result = false;
    try {
        const std::string reply = CheckPath(Path, RequireDomain);
        if (reply.empty()) return true;
        Reply = reply;
        if (!ForwardInvalidPaths) return false;
        const std::string primary = GetDomainName(0);
        TDomainConfig config;
        if (!LoadDomainConfig(primary, config, nullptr, /*UseCache=*/true)) return false;
        const std::string to(config.Administrator.UnknownUsersForwardTo.View());
        if (config.Administrator.UnknownUsersForward != uutForward || to.empty()) return false;
        const std::string target = GetPrimaryAlias(to);
        const std::string bare = ExtractEmailAddress(target);
        Path = "<" + (target.find('@') != std::string::npos ? bare : bare + "@" + primary) + ">";
        Reply.clear();
        result = true;
    } catch (const std::exception&) {
        result = false;
    }
    return result;
}

} // namespace corvane
