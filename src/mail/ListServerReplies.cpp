#include "mail/ListServerReplies.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/GroupMembership.h"
#include "accounts/DomainUnit.h"
#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/SystemFiles.h"
#include "mail/MailboxFiles.h"
#include "mail/MailingListUnit.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/NotificationMessages.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

const char* const HelpLines[] = {
    "List server commands:",
    "",
    "JOIN or SUBSCRIBE (JOIN-DIGEST or SUBSCRIBE-DIGEST)",
    "Subscribes you, or the address given, to a mailing list; the -DIGEST forms",
    "ask for the digest instead of every message.",
    "",
    "Usage:",
    "join [password] {listname}, [mail address], [full name], [flags], [fields]",
    "or",
    "subscribe [password] {listname}, [mail address], [full name], [flags], [fields]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "LEAVE or UNSUBSCRIBE",
    "Removes you, or the address given, from a mailing list.",
    "",
    "Usage:",
    "leave [password] {listname}, [mail address]",
    "or",
    "unsubscribe [password] {listname}, [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "NORMAL or DIGEST",
    "Switches a member between every message and the digest.",
    "",
    "Usage:",
    "NORMAL [password] {listname}, [mail address]",
    "or",
    "DIGEST [password] {listname}, [mail address]",
    "",
    "VACATION or NOVACATION",
    "Pauses the list's mail for a member, or resumes it.",
    "",
    "Usage:",
    "VACATION [password] {listname}, [mail address]",
    "or",
    "NOVACATION [password] {listname}, [mail address]",
    "",
    "LISTS",
    "Lists the public mailing lists served by this list server.",
    "",
    "Usage:",
    "lists [password]",
    "",
    "WHICH",
    "Lists the mailing lists you, or the address given, receive mail from;",
    "only lists served by this list server count.",
    "",
    "Usage:",
    "which [password] [mail address]",
    "",
    "The values inside the braces are optional. If no mail address is given, the known values will be used.",
    "",
    "RECIPIENTS or REVIEW",
    "Lists the members of a mailing list.",
    "",
    "Usage:",
    "recipients [password] {list}",
    "or",
    "review [password] {list}",
    "",
    "BLACKLIST or WHITELIST (BL or WL)",
    "Adds an address to your own black or white list of senders, or with",
    "\"remove\" takes it out again.",
    "",
    "Usage:",
    "blacklist [password] {email}, [sender], [\"remove\"]",
    "or",
    "whitelist [password] {email}, [sender], [\"remove\"]",
    "",
    "HELP",
    "Sends this text.",
    "",
    "Usage:",
    "help [password]",
};
static_assert(sizeof(HelpLines) / sizeof(HelpLines[0]) == 76);

} // namespace

std::string ListItem(std::string_view Text, int32_t Index) {
    size_t start = 0;
    for (int32_t i = 0; i < Index; ++i) {
        const size_t semi = Text.find(';', start);
        if (semi == std::string_view::npos) return {};
        start = semi + 1;
    }
    const size_t end = Text.find(';', start);
    return Trim(Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string ListConfigPath(std::string_view Path) {
    std::string r;
    if (!Path.empty()) ExpandConfigPath(Path, {}, /*Flag=*/false, /*KeepEmpty=*/false, r);
    return r;
}

namespace {

// The lines of a text file, without their line ends; false when it cannot
// be read.
bool ReadLines(const std::string& FileName, std::vector<std::string>& Lines) {
    Lines.clear();
    if (FileName.empty() || !FileExistsByName(FileName, false)) return false;
    bool incomplete = false;
    std::string text;
    LoadFileToString(FileName, false, false, false, &incomplete, text);
    if (incomplete) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Lines.push_back(std::move(line));
        start = end + 1;
    }
    return true;
}

} // namespace

std::string ListAddressDomain(std::string_view Address) {
    std::string mailbox, domain;
    SplitEmailAddress(Address, mailbox, domain, /*NoDefaultDomain=*/false);
    return domain.empty() ? GetDomainName(0) : domain;
}

namespace {

// "Name <alias@Domain>", or "<alias@Domain>" without a name.
std::string ListLine(const TUserSetting& List, std::string_view Domain) {
    const std::string name = ListItem(List.Name.View(), 0);
    const std::string address = "<" + GetPrimaryAlias(List.Alias.View()) + "@" + std::string(Domain) + ">";
    return name.empty() ? address : name + " " + address;
}

// Every mailing list (not a list server) of Domain.
template <class TEach>
void ForEachMailingList(const std::string& Domain, TEach Each) {
    auto search = std::make_unique<TAccountSearch>();
    if (!AccountFindInit(Domain, *search, "U_Type = " + std::to_string(aaMailingList), 0, false, 0,
                         /*UseCache=*/true))
        return;
    while (!AccountFindNext(*search)) {
        // Without a filter hook the walk returns every kind.
        if (search->Setting.Attribute != aaMailingList || search->Setting.ListServer) continue;
        Each(search->Setting);
    }
    AccountFindDone(*search);
}

// The lines of a text file each expanded with the system variables of
// Conn, restricted: a list's texts are its owner's to write.
void AddExpandedFile(TSMTPConnection& Conn, const std::string& FileName, std::string& Body) {
    std::vector<std::string> lines;
    if (!ReadLines(FileName, lines)) return;
    for (const std::string& line : lines)
        Body += ExpandSystemVariables(Conn, line, /*Restricted=*/true, /*URLEncode=*/false) + "\r\n";
}

void AddMembers(const TUserSetting& List, std::string_view Domain, std::string& Body) {
    switch (List.SendAllLists) {
    case alDomain:
    case alAll:
    case alDomainAdmins:
    case alAdmins: {
        for (int32_t i = 0, n = GetDomainCount(); i < n; ++i) {
            const std::string domain = GetDomainName(i);
            if (List.SendAllLists == alDomain && !SameText(domain, Domain)) continue;
            auto search = std::make_unique<TAccountSearch>();
            if (!AccountFindInit(domain, *search, "U_Type = 0", 0, false, 0, /*UseCache=*/true)) continue;
            while (!AccountFindNext(*search)) {
                const TUserSetting& s = search->Setting;
                if (s.Attribute != aaUser) continue;
                if (List.SendAllLists == alDomainAdmins && s.DomainAdminType != 1) continue;
                if (List.SendAllLists == alAdmins && !s.Properties.Admin) continue;
                const std::string address = GetPrimaryAlias(s.Alias.View()) + "@" + domain;
                const std::string name = ListItem(s.Name.View(), 0);
                Body += (name.empty() ? address : name + " <" + address + ">") + "\r\n";
            }
            AccountFindDone(*search);
        }
        break;
    }
    case alListFile:
    case alODBC: {
        const std::string file = List.SendAllLists == alListFile
                                     ? ListConfigPath(ListItem(List.MailingListFile.View(), 0))
                                     : QueryDatabaseMembers(List);
        std::vector<std::string> lines;
        ReadLines(file, lines);
        if (List.SendAllLists == alODBC && !file.empty()) DeleteFileByName(file, false);
        for (std::string line : lines) {
            std::string rights;
            SplitMemberLine(line, rights, /*Bare=*/false);
            Body += line + "\r\n";
        }
        Body += "\r\nMembers total: " + std::to_string(lines.size()) + "\r\n";
        break;
    }
    default: break;
    }
}

std::string FromHeaderText(const TListServerCommand& Cmd, std::string& Address, std::string& Name) {
    const TUserSetting& server = *Cmd.Server;
    if (server.SetValue != mhsOff) {
        Address = server.HeaderValue.Str();
        if (Address.find('<') == std::string::npos) Address = "<" + Address + ">";
        Name.clear();
        return Address;
    }
    Address = "<" + GetPrimaryAlias(server.Alias.View()) + "@" + ListAddressDomain(Cmd.ServerAddress) + ">";
    Name = ListItem(server.Name.View(), 0);
    return Name.empty() ? Address : "\"" + Name + "\" " + Address;
}

} // namespace

std::string ListServerReplyAddress(const TListServerCommand& Cmd) {
    std::string address, name;
    FromHeaderText(Cmd, address, name);
    return ExtractEmailAddress(address);
}

std::string QueryDatabaseMembers(const TUserSetting& List) {
    const std::string listText = ListItem(List.MailingListFile.View(), 0) + ";" + ListItem(List.MailingListFile.View(), 2);
    std::string connection, query;
    SplitDatabaseListText(listText, connection, query);
    if (!EnsureDBPluginLoaded() || !InitDBPlugin(false)) return {};
    const corvane_DBEmailFile emailFile = DBPlugin().DBEmailFile;
    if (!emailFile) return {};
    std::string file;
    GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, file);
    // The plug-in writes to an OS path, and a file it did not write (or
    // wrote only in part) is no member list: it is deleted here rather
    // than read as one.
    const std::string osFile = ToOsPath(file);
    if (file.empty() || osFile.size() > 255) return {};
    const corvane_shortstring c = MakeShortString(connection), q = MakeShortString(query),
                              f = MakeShortString(osFile);
    bool written = false;
    try {
        TDBThreadSessionGuard session;
        written = emailFile(&c, &q, &f, "") != 0;
    } catch (const std::exception& e) {
        LogLine(ltSMTP, "SYSTEM", std::string("List server: member query failed: ") + e.what());
    }
    if (written) return file;
    DeleteFileByName(file, false);
    return {};
}

void CollectListMembers(const TUserSetting& List, std::string_view Domain, TAnsiStringList& Members) {
    switch (List.SendAllLists) {
    case alDomain: CollectUserAddresses(Domain, Members, 0, {}, true, 0, 0, false); break;
    case alAll: CollectUserAddresses(Domain, Members, 1, {}, true, 0, 0, false); break;
    case alDomainAdmins: CollectUserAddresses(Domain, Members, 2, {}, true, 0, 0, false); break;
    case alAdmins: CollectUserAddresses(Domain, Members, 3, {}, true, 0, 0, false); break;
    case alListFile:
    case alODBC: {
        const std::string file = List.SendAllLists == alListFile
                                     ? ListConfigPath(ListItem(List.MailingListFile.View(), 0))
                                     : QueryDatabaseMembers(List);
        if (file.empty()) break;
        const int32_t flags = List.Attribute == aaGroup ? gmCutFields | gmGroupAccount : gmCutFields;
        ExpandGroupMembers(file, &Members, {}, /*IsFile=*/true, /*UseVisited=*/true, nullptr, flags, {},
                           /*UsersOnly=*/false, nullptr, /*AttachPath=*/false, {}, 0, false);
        if (List.SendAllLists == alODBC) DeleteFileByName(file, false);
        break;
    }
    default: break;
    }
}

void WriteSubscribedListLine(TTextFile& F, const TUserSetting& List, std::string_view Domain,
                             std::string_view Address) {
    TAnsiStringList members;
    CollectListMembers(List, Domain, members);
    const std::string wanted = ExtractEmailAddress(Address);
    for (int32_t i = 0; i < members.GetCount(); ++i) {
        std::string line = members.Get(i), rights;
        SplitMemberLine(line, rights, /*Bare=*/true);
        if (!HasMemberRight(rights, MemberReceivesAll, List.DefaultRights)) continue;
        if (!SameText(line, wanted)) continue;
        // Written into a reply, which is carried dot-stuffed like the rest
        // of its body.
        const std::string text = ListLine(List, Domain);
        Write(F, (text.front() == '.' ? "." : "") + text + "\r\n");
        return;
    }
}

void SendListServerReply(int32_t Kind, std::string_view Result, bool Quiet, TListServerCommand& Cmd) {
    // A quiet reply would be composed only to be deleted: it is not made.
    if (Quiet && Kind != lrHelp) return;
    TSMTPConnection& in = *Cmd.Conn;
    const TUserSetting& server = *Cmd.Server;
    // The reply goes to the requester and a member the command named: each
    // is kept only as one mail address, never a text message or a bare
    // local part that would reach a mailbox here.
    std::string recipients;
    for (const std::string& item : NonEmptyItems(Cmd.ReplyTo, ';', /*TrimItems=*/false))
        if (IsSingleReplyAddress(item)) recipients += item + ";";
    auto reply = std::make_unique<TSMTPConnection>();
    reply->Public.RecurseCount = in.Public.RecurseCount;
    reply->ClientSocket = in.ClientSocket;
    switch (server.ListSender) {
    case lsSender: reply->Public.From = in.Public.From; break;
    case lsOwner: reply->Public.From = "<" + ExtractEmailAddress(ListItem(server.OwnerAddress.View(), 0)) + ">"; break;
    default: reply->Public.From = "<>"; break;
    }
    std::string id = NewUniqueID();
    if (id.size() > 31) id.resize(31);
    reply->Public.MsgID = id;

    std::string fromAddress, fromName;
    const std::string fromText = FromHeaderText(Cmd, fromAddress, fromName);
    const std::string result(Result);
    const std::string bareArgument = ExtractEmailAddress(Cmd.Argument);
    std::string body;
    switch (Kind) {
    case lrHelp: {
        const std::string help = ListConfigPath(ListItem(server.HelpFile.View(), 0));
        if (!help.empty()) {
            AddExpandedFile(in, help, body);
        } else {
            for (const char* line : HelpLines) body += std::string(line) + "\r\n";
        }
        break;
    }
    case lrLists: {
        body = "All public mailing lists served by this list server: " + fromText + "\r\n\r\n";
        const std::string listFile = ListConfigPath(ListItem(server.MailingListFile.View(), 0));
        if (!listFile.empty() && server.SendAllLists == alListFile) {
            std::vector<std::string> lines;
            ReadLines(listFile, lines);
            for (const std::string& line : lines) body += line + "\r\n";
        } else {
            const std::string domain = ListAddressDomain(Cmd.ServerAddress);
            ForEachMailingList(domain, [&](const TUserSetting& l) { body += ListLine(l, domain) + "\r\n"; });
        }
        break;
    }
    case lrWhich:
        body = "List of all subscribed mailing lists for: " + Cmd.Argument + "\r\n\r\n";
        break;
    case lrMembers:
        body = "All members of the mailing list: " + Cmd.Argument + "\r\n\r\n";
        AddMembers(Cmd.Target, Cmd.TargetDomain, body);
        break;
    case lrSubscribed:
    case lrUnsubscribed: {
        body = result + "\r\n";
        if (Cmd.Target.ListNotify & (Kind == lrSubscribed ? 1 : 2)) recipients += ";" + Cmd.Target.OwnerAddress.Str();
        const std::string text =
            ListConfigPath(ListItem(Cmd.Target.SubListFile.View(), Kind == lrSubscribed ? 0 : 1));
        if (!text.empty() && FileExistsByName(text, false)) {
            body += "\r\n";
            AddExpandedFile(in, text, body);
        }
        break;
    }
    case lrConfirm: {
        const std::string text = ListConfigPath(ListItem(server.HelpFile.View(), 1));
        if (!text.empty()) {
            AddExpandedFile(in, text, body);
        } else {
            body = result + "\r\n" +
                   "Please reply to this message so the user can be subscribed/unsubscribed to/from the mailing "
                   "list.\r\n";
        }
        break;
    }
    default: body = result + "\r\n"; break;
    }

    TTextFile f;
    std::string fileName;
    if (!CreateGeneratedMessageFile(f, fileName)) return;
    reply->FileName = fileName;
    WriteMessageHeaders(f, fromAddress, recipients, "List server report: " + result, in.ClientSocket,
                        /*NoSubject=*/false, /*NoMessageId=*/false, /*WithContentType=*/true, fromName);
    Write(f, "\r\n");
    if (Kind == lrWhich) {
        // The lines come from the member sources one by one.
        std::string stuffed;
        bool afterLineFeed = true;
        StuffDotsBlock(body, afterLineFeed, stuffed);
        Write(f, stuffed);
        const auto each = [&](const TUserSetting& l, const std::string& domain) {
            WriteSubscribedListLine(f, l, domain, bareArgument);
        };
        const std::string listFile = ListConfigPath(ListItem(server.MailingListFile.View(), 0));
        if (listFile.empty() || server.SendAllLists != alListFile) {
            const std::string domain = ListAddressDomain(Cmd.ServerAddress);
            ForEachMailingList(domain, [&](const TUserSetting& l) { each(l, domain); });
        } else {
            std::vector<std::string> lines;
            ReadLines(listFile, lines);
            auto list = std::make_unique<TUserSetting>();
            for (const std::string& line : lines) {
                const std::string address = ExtractEmailAddress(line);
                if (address.empty()) continue;
                std::string domain;
                if (LookupAccount(address, *list, /*Follow=*/false, &domain, false) &&
                    list->Attribute == aaMailingList)
                    each(*list, GetAddressDomain(address));
            }
        }
    } else {
        // Message files are carried dot-stuffed: every body line that starts
        // with "." gets another, member and list lines too.
        std::string stuffed;
        bool afterLineFeed = true;
        StuffDotsBlock(body, afterLineFeed, stuffed);
        Write(f, stuffed);
    }
    CloseFile(f);
    if (IOResult() != 0) {
        DeleteFileByName(fileName, false);
        return;
    }
    SendInternalEmail(*reply, recipients, /*DeleteAfter=*/true, /*SkipDeliveryAgent=*/false,
                      /*ApplyFileChanges=*/false);
    ResetSMTPConnection(*reply, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

} // namespace corvane
