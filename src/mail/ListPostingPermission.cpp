#include "mail/ListPostingPermission.h"

#include <string>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/GroupMembership.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "mail/ListServerReplies.h"
#include "mail/MailingListUnit.h"
#include "mail/SMTPConnection.h"
#include "mail/SRSAddresses.h"
#include "platform/SysUtils.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

// The address an SRS or BATV sender stands for, else the address itself.
std::string DecodedSender(std::string_view Address) {
    if (IsSRSAddress(Address)) return ExtractEmailAddress(SRSReverse(Address, true));
    std::string batv;
    if (DecodeBATV(Address, batv)) return ExtractEmailAddress(batv);
    return ExtractEmailAddress(Address);
}

// The account of the envelope sender, looked up as it stands and then in
// its decoded form; Found gets the address that named it.
bool FindSenderAccount(std::string_view From, TUserSetting& Account, std::string& Found) {
    Found = ExtractEmailAddress(From);
    if (!Found.empty() && LookupAccount(Found, Account, true, nullptr, false)) return true;
    const std::string decoded = DecodedSender(From);
    if (decoded.empty() || decoded == Found) return false;
    Found = decoded;
    return LookupAccount(Found, Account, true, nullptr, false);
}

std::string FirstMemberSourceItem(std::string_view List) { return Trim(List.substr(0, List.find(';'))); }

} // namespace

bool IsListMemberSender(const TSMTPConnection& Conn, const TUserSetting& List, std::string_view ListAddress) {
    switch (List.SendAllLists) {
    case alListFile: {
        std::string file;
        ExpandConfigPath(FirstMemberSourceItem(List.MailingListFile.View()), {}, false, false, file);
        return !file.empty() && FindSenderInMemberFile(file, Conn, List);
    }
    case alDomain:
    case alAll:
    case alDomainAdmins:
    case alAdmins: {
        TUserSetting account{};
        std::string address;
        if (!FindSenderAccount(Conn.Public.From.View(), account, address)) return false;
        switch (List.SendAllLists) {
        // The domain of the address that named the account: for an SRS
        // sender the envelope's own domain is the forwarder's.
        case alDomain: return SameText(GetAddressDomain(address), GetAddressDomain(ListAddress));
        case alAll: return true;
        // Administrator fields exist on user records only.
        case alDomainAdmins: return account.Attribute == aaUser && account.DomainAdminType == 1;
        default: return account.Attribute == aaUser && account.Properties.Admin != 0;
        }
    }
    case alODBC: {
        // The query's export is a member file of its own; it is deleted
        // whatever the answer, also when the search raises.
        const std::string file = QueryDatabaseMembers(List);
        if (file.empty()) return false;
        bool member = false;
        try {
            member = FindSenderInMemberFile(file, Conn, List);
        } catch (...) {
            DeleteFileByName(file, false);
            throw;
        }
        DeleteFileByName(file, false);
        return member;
    }
    default: return false;
    }
}

bool FindSenderInMemberFile(std::string_view MemberFile, const TSMTPConnection& Conn, const TUserSetting& List) {
    std::string sender = Conn.Public.From.Str();
    if (Conn.Public.IsLocalUser) {
        const std::string alias = FirstMemberSourceItem(Conn.Public.LocalUser.Alias.View());
        const std::string domain = GetAddressDomain(Conn.Public.From.View());
        if (!alias.empty() && !domain.empty()) sender = alias + "@" + domain;
    }
    sender = LowerCase(DecodedSender(sender));
    if (sender.empty()) return false;

    std::string text;
    bool incomplete = true;
    LoadFileToString(MemberFile, false, false, false, &incomplete, text);
    if (incomplete) return false;
    std::string room;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // Whole lines, however long: a line cut to a fixed length would
        // let its tail read as a line of its own.
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // A NUL ends the text a pattern is matched with: "*" NUL "x" would
        // match every sender.
        if (line.find('\0') != std::string::npos) continue;
        // Departure: the line is read as the distribution reads it, its
        // comment cut: "# left <bob@far.net>" receives nothing and may not
        // post, "bob@far.net # since May" receives and may post.
        line = std::string(MemberFileLine(line, room));
        std::string rights;
        SplitMemberLine(line, rights, true);
        if (line.empty()) continue;
        bool match = false;
        if (line.front() == '[' && line.back() == ']') {
            match = IsGroupMember(sender, line, true, nullptr);
        } else if (line.find('*') != std::string::npos) {
            match = MatchWildcard(sender, LowerCase(line), false);
        } else {
            match = LowerCase(line) == sender;
        }
        if (!match) continue;
        if (List.Attribute == aaGroup) return true;
        return HasMemberRight(rights, MemberMayPost, List.DefaultRights);
    }
    return false;
}

} // namespace corvane
