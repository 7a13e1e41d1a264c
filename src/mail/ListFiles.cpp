/*
 * Tells whether a policy list names a connection's sender, recipients, client IP, port or session.
 * The answer is turned round: true means nothing matched, and the first match returns false.
 * CheckListFile starts with an empty map and hands over to CheckListFileIn, which gathers the
 * addresses to compare and then walks the lines in file order. An include line calls
 * CheckListFileIn again with the same connection, Address and map but a longer chain, so a match
 * at any level ends them all. File contents come through SmallFilesCache when there is one, else
 * from disk.
 */
#include "mail/ListFiles.h"

#include <cctype>
#include <memory>
#include <map>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/PatternUnit.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "mail/SMTPConnection.h"
#include "net/DNSUnit.h"
#include "net/WinsockExtras.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/HostLists.h"
#include "runtime/ServerLog.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// One recipient in comparable form: lower-cased, its sub-address split off, and each text cut to
// 127 characters on its own.
struct TCandidate {
    std::string Address, Domain;
};

// What a line is compared with. Both is the start value for a line without a prefix.
enum class TSides { Both, Sender, Recipients, Port, IP };

// Value matches Pattern: a group reference by any of its members, else
// by wildcard, case ignored.
bool MatchPattern(std::string_view Value, const std::string& Pattern) {
    if (!IsGroupReference(Pattern)) return MatchWildcard(Value, Pattern, false);
    const std::string members = ExpandPatternGroup(Pattern, ';');
    size_t pos = 0;
    while (pos < members.size()) {
        size_t semi = members.find(';', pos);
        if (semi == std::string::npos) semi = members.size();
        const std::string member = LowerCase(Trim(std::string_view(members).substr(pos, semi - pos)));
        pos = semi + 1;
        if (!member.empty() && MatchWildcard(Value, member, false)) return true;
    }
    return false;
}

// The content decides the answer, so an empty file and a missing one both give false.
bool ReadListFile(const std::string& Name, std::string& Content) {
    Content.clear();
    if (TSmallFilesCache* cache = SmallFilesCache()) {
        cache->GetFile(Name, Content, /*BelieveNonExistence=*/true, nullptr);
        return !Content.empty();
    }
    if (!FileExistsByName(Name, false)) return false;
    LoadFileToString(Name, false, false, true, nullptr, Content);
    return !Content.empty();
}

bool ListFileExists(const std::string& Name) {
    if (TSmallFilesCache* cache = SmallFilesCache()) return cache->GetFileTime(Name) > 0;
    return FileExistsByName(Name, false);
}

// Compares whole items, so a name that is part of a longer one is not found. Case counts here:
// callers pass lower-cased names.
bool InChain(std::string_view Chain, std::string_view Name) {
    size_t pos = 0;
    while (pos <= Chain.size()) {
        size_t semi = Chain.find(';', pos);
        if (semi == std::string_view::npos) semi = Chain.size();
        if (Chain.substr(pos, semi - pos) == Name) return true;
        pos = semi + 1;
    }
    return false;
}

// Each include level adds one ";" and a name, so the count of ";" is the level: "" is 0,
// ";main.dat" is 1.
int32_t ChainDepth(std::string_view Chain) {
    int32_t n = 0;
    for (char c : Chain)
        if (c == ';') ++n;
    return n;
}

bool CheckListFileIn(TSMTPConnection& Conn, std::string_view ListFile, std::string_view Address,
                     std::string_view Chain, std::map<std::string, int32_t>& Checked);

// A file read at depth 2 need not be read again at depth 5. One read at depth 5 is read again at
// depth 2, because three more levels of its includes fit under MaxListFileDepth there.
bool WasChecked(const std::map<std::string, int32_t>& Checked, const std::string& Name, int32_t Depth) {
    const auto it = Checked.find(Name);
    return it != Checked.end() && it->second <= Depth;
}

} // namespace

bool CheckListFile(TSMTPConnection& Conn, std::string_view ListFile, std::string_view Address, std::string_view Chain) {
    // The map holds for this connection and Address alone, so it must not outlive the check.
    std::map<std::string, int32_t> checked;
    return CheckListFileIn(Conn, ListFile, Address, Chain, checked);
}

namespace {

// Checked holds the lower-cased names of the included files already read
// without a match in this check, with the chain depth they were read at:
// the chain alone stops loops, but files that include the same file twice,
// level after level, would be read exponentially often. A second read at
// the same depth or deeper cannot match where the first did not.
bool CheckListFileIn(TSMTPConnection& Conn, std::string_view ListFile, std::string_view Address,
                     std::string_view Chain, std::map<std::string, int32_t>& Checked) {
    const std::string listName(ListFile);
    std::string content;
    // Leaves before the ".local.dat" test below, so that marker has no effect beside a missing or
    // empty list.
    if (!ReadListFile(listName, content)) return true;

    // The recipients to compare, without their sub-addresses.
    std::vector<TCandidate> candidates;
    auto addCandidate = [&](std::string_view Text) {
        const std::string bare = LowerCase(ExtractEmailAddress(Text));
        std::string local, domain;
        SplitEmailAddress(bare, local, domain, /*NoDefaultDomain=*/false);
        SplitSubAddress(local, nullptr, false);
        candidates.push_back({(local + "@" + domain).substr(0, 127), domain.substr(0, 127)});
    };
    if (!Address.empty()) {
        addCandidate(Address);
    } else {
        for (int32_t i = 0;; ++i) {
            const std::string item = GetRecipientItem(Conn.Recipient, i);
            if (item.empty()) break;
            addCandidate(item);
        }
        // Added last on purpose of order: the ".local.dat" test looks at candidates.back(), which
        // is this recipient when it is set.
        if (!Conn.LastRecipient.Empty()) addCandidate(Conn.LastRecipient.View());
    }

    const std::string sender = LowerCase(ExtractEmailAddress(Conn.Public.From.View()));
    std::string senderLocal, senderDomain;
    SplitEmailAddress(sender, senderLocal, senderDomain, /*NoDefaultDomain=*/true);

    if (!candidates.empty() && !senderLocal.empty() && ListFileExists(listName + ".local.dat")) {
        const TCandidate& last = candidates.back();
        // The address is local + "@" + domain, so an "@" at position 0 means an empty local part.
        const size_t at = last.Address.find('@');
        if (at != 0 && last.Domain == senderDomain && IsLocalDomain(senderDomain, false)) return false;
    }

    const std::string lowerName = LowerCase(listName);
    std::string ip;
    bool ipRead = false;
    // Read on first use and then kept. The flag, not the text, records the read, so an empty IP is
    // not asked for again.
    auto clientIP = [&]() -> const std::string& {
        if (!ipRead) GetRemoteIP(Conn, ip);
        ipRead = true;
        return ip;
    };

    size_t pos = 0;
    while (pos < content.size()) {
        size_t lf = content.find('\n', pos);
        if (lf == std::string::npos) lf = content.size();
        std::string line = Trim(std::string_view(content).substr(pos, lf - pos));
        pos = lf + 1;
        if (line.empty()) continue;
        // The cut comes before comments are stripped, so a comment counts towards the 255.
        if (line.size() > 255) line.resize(255);
        line = LowerCase(StripComments(line, 0));
        if (line.empty()) continue;

        TSides sides = TSides::Both;
        // Only a letter before the ":" makes a prefix, so an IPv6 line such
        // as "::1" is read as an address.
        if (line.size() >= 2 && line[1] == ':' && std::isalpha(static_cast<unsigned char>(line[0]))) {
            const char prefix = line[0];
            std::string rest = line.substr(2);
            // Holds for every prefix without its own side. When an "l", "t" or "w" test does not
            // match, the text after the colon still goes on to the IP comparison.
            sides = TSides::IP;
            switch (prefix) {
            case 's': sides = TSides::Sender; break;
            case 'r': sides = TSides::Recipients; break;
            case 'p': sides = TSides::Port; break;
            case 'a': {
                // An unresolvable host leaves an empty pattern, which
                // matches no client.
                std::string resolved;
                ResolveHostToIP(Trim(rest), resolved);
                rest = resolved;
                break;
            }
            // Becomes the brace form handled below: "f:extra.dat" turns into "{extra.dat}".
            case 'f': rest = "{" + rest + "}"; break;
            case 'l':
                if (IsLocalDomain(senderDomain, false)) return false;
                break;
            case 't':
                if (Conn.Public.Auth || Conn.Public.IsLocalIP) return false;
                break;
            case 'w': {
                std::string reason;
                // A false result from CheckDNSBlackLists is the match here. The two tests before
                // it avoid a lookup without an IP or without zones.
                if (!clientIP().empty() && !Trim(rest).empty() &&
                    !CheckDNSBlackLists(clientIP(), reason, 255, Trim(rest), {}, {}))
                    return false;
                break;
            }
            default: break;
            }
            line = rest;
        } else if (IsIPAddressMask(line) || IsGroupReference(line)) {
            // A bare group reference is compared with the client IP; for senders or recipients it
            // needs "s:" or "r:".
            sides = TSides::IP;
        }
        // "@example.com" becomes "example.com" and, with no "@" left, is compared as a domain.
        // This also holds after a prefix, as in "s:@example.com".
        if (!line.empty() && line[0] == '@') line.erase(0, 1);

        if (line.size() >= 2 && line.front() == '{' && line.back() == '}') {
            std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
            if (name.empty()) continue;
            // A name with no leading slash or backslash and no colon is taken relative to the
            // configuration path.
            if (name[0] != '/' && name[0] != '\\' && name.find(':') == std::string::npos)
                name = GetConfigPath() + name;
            const std::string lowerInclude = LowerCase(name);
            if (lowerInclude == lowerName || InChain(Chain, lowerInclude) || WasChecked(Checked, lowerInclude, ChainDepth(Chain)) ||
                !ListFileExists(name))
                continue;
            // A long chain of distinct files would otherwise use up the stack.
            if (ChainDepth(Chain) >= MaxListFileDepth) {
                LogLine(ltSMTP, "SYSTEM", "List file " + name + " is included too deep; skipped");
                continue;
            }
            const std::string chain = std::string(Chain) + ";" + lowerName;
            if (!CheckListFileIn(Conn, name, Address, chain, Checked)) return false;
            // Recorded once the file is finished without a match; until then the chain guards it.
            // The depth is the including file's, the same measure WasChecked is given.
            Checked[lowerInclude] = ChainDepth(Chain);
            continue;
        }

        switch (sides) {
        case TSides::Port: {
            std::string port;
            GetLocalPort(Conn, port);
            // Compared as whole text: no ranges and no wildcards.
            if (!port.empty() && port == line) return false;
            break;
        }
        case TSides::IP:
            if (!clientIP().empty() && IsRelayAllowed(clientIP(), line, false)) return false;
            break;
        default: {
            // The pattern's own "@" picks the text: "*@example.com" is held against the full
            // address, "*.example.com" against the domain.
            const bool isAddress = line.find('@') != std::string::npos;
            if (sides != TSides::Sender)
                for (const TCandidate& c : candidates)
                    if (MatchPattern(isAddress ? c.Address : c.Domain, line)) return false;
            if (sides != TSides::Recipients && MatchPattern(isAddress ? sender : senderDomain, line)) return false;
            break;
        }
        }
    }
    return true;
}

} // namespace

bool IsAddressInListFile(std::string_view Address, std::string_view ListFile) {
    auto conn = std::make_unique<TSMTPConnection>();
    // Sender and recipient share one domain here, so beside a list that has content, a
    // ".local.dat" file makes a full address of a local domain count as listed.
    conn->Public.From = Address;
    conn->Recipient = std::string(Address);
    const bool result = CheckListFile(*conn, ListFile, Address, {});
    ResetSMTPConnection(*conn, /*KeepMessage=*/false, /*ClearDynamicHost=*/true);
    return result;
}

} // namespace corvane
