#include "mail/ListServer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "accounts/GroupMembership.h"
#include "accounts/LocalAddresses.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "mail/MailingListUnit.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SRSAddresses.h"
#include "platform/DateTime.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

struct TMessageReplies {
    std::unordered_set<std::string> Sent;
    // Confirmation identifiers given by this message, by member, list and
    // line: a repeated request is the same request, not a new mail.
    std::unordered_map<std::string, std::string> Identifiers;
};

namespace {

// Users' filter files edited by list commands.
constexpr uint8_t MemberFileLock = 2;
constexpr int32_t MaxCommandBytes = 65536;
constexpr double ConfirmationDays = 4.0 / 24.0;

constexpr size_t ConfirmationIdBytes = 16;

// Departure: a confirmation identifier made of the command file's name
// (time, counter, process id) could be guessed from one's own request; it
// is 128 bits of the system's random source, as lower-case hex. Empty when
// the source fails: no guessable identifier stands in for it.
std::string NewConfirmationIdentifier() {
    unsigned char bytes[ConfirmationIdBytes];
    if (!GetSystemRandom(bytes, sizeof bytes)) return {};
    static constexpr char Hex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += Hex[b >> 4];
        id += Hex[b & 15];
    }
    return id;
}

// Entries recorded with a file-name identifier are not honoured: anyone
// could have guessed it.
bool IsConfirmationIdentifier(std::string_view Id) {
    return Id.size() == 2 * ConfirmationIdBytes &&
           Id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool IsSubscribeLine(std::string_view Line) {
    const std::string word = UpperCase(Trim(Line).substr(0, Trim(Line).find(' ')));
    return word == "JOIN" || word == "SUBSCRIBE" || word == "JOIN-DIGEST" || word == "SUBSCRIBE-DIGEST";
}

bool HoldsBreakOrNul(std::string_view Text) {
    return Text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Text split at Separator, each item trimmed.
std::vector<std::string> SplitTrimmed(std::string_view Text, char Separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= Text.size()) {
        size_t end = Text.find(Separator, start);
        if (end == std::string_view::npos) end = Text.size();
        parts.push_back(Trim(Text.substr(start, end - start)));
        start = end + 1;
    }
    return parts;
}

std::string Argument(const std::vector<std::string>& Args, size_t Index) {
    return Index < Args.size() ? Args[Index] : std::string();
}

// A decimal number, else 0.
int64_t NumberOf(std::string_view Text) {
    const std::string t = Trim(Text);
    if (t.empty() || t.size() > 10) return 0;
    int64_t value = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string WithPrimaryDomain(std::string_view Address) {
    std::string a(Address);
    if (!a.empty() && a.find('@') == std::string::npos) a += "@" + GetDomainName(0);
    return a;
}

// A member text that may be written as a member line: its address one that
// an SMTP path may hold, and no text that would add a line or a field.
bool IsWritableMember(std::string_view Member) {
    if (HoldsBreakOrNul(Member) || Member.find(';') != std::string_view::npos) return false;
    const std::string bare = ExtractEmailAddress(Member);
    if (bare.empty() || bare.find_first_of(" \t,\"") != std::string::npos) return false;
    std::string path = "<" + bare + ">", reply;
    return ParseSMTPPath(path, reply, /*RequireDomain=*/true) && path == "<" + bare + ">";
}

// The member file's lines as read, each with its line end; false when the
// file exists but cannot be read whole.
bool LoadLines(const std::string& FileName, std::vector<std::string>& Lines) {
    Lines.clear();
    if (!FileExistsByName(FileName, false)) return true;
    bool incomplete = false;
    std::string text;
    LoadFileToString(FileName, false, false, false, &incomplete, text);
    if (incomplete) return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        Lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return true;
}

// Appends Line (without its line end) to FileName; a last line without its
// line end gets one first, or the two would run together.
bool AppendLine(const std::string& FileName, std::string_view Line) {
    std::string text(Line);
    text += "\r\n";
    if (FileExistsByName(FileName, false) && FileSizeByName(FileName, false) > 0) {
        std::string old;
        LoadFileToString(FileName, false, false, false, nullptr, old);
        if (!old.empty() && old.back() != '\n') text = "\r\n" + text;
    }
    return SaveStringToFile(text, FileName, /*DeleteIfEmpty=*/false, /*Append=*/true, /*UTF8Name=*/false,
                            /*SafeReplace=*/false);
}

// Departure: each command line of a message would be answered, so one mail
// of a thousand HELP lines with a forged Reply-To would send a thousand
// replies there. A message gets one answer to each informational command
// (HELP, LISTS, WHICH, RECIPIENTS/REVIEW, whatever its arguments), and a
// reply identical to one it already got is not sent again.
std::string ReplyKey(const std::string& Command, int32_t Kind, const std::string& Text, const std::string& To) {
    const bool refused = Kind == lrBadPassword || Kind == lrNoRights;
    if (!refused && (Command == "HELP" || Command == "LISTS" || Command == "WHICH")) return "=" + Command;
    if (!refused && (Command == "RECIPIENTS" || Command == "REVIEW")) return "=REVIEW";
    return std::to_string(Kind) + "\n" + To + "\n" + Text;
}

class TCommandRun {
public:
    TCommandRun(TListServerCommand& Cmd, bool Confirmed) : C(Cmd), S(*Cmd.Server), Confirmed(Confirmed) {}
    void Run();

private:
    void Reply(int32_t Kind, const std::string& Text, bool MarkedQuiet) {
        const bool quiet = MarkedQuiet && S.MaxList != 0;
        if (C.Replies && !(quiet && Kind != lrHelp) &&
            !C.Replies->Sent.insert(ReplyKey(Command, Kind, Text, C.ReplyTo)).second) {
            LogLine(ltSMTP, "SYSTEM", "List server: " + Command + " already answered for this message");
            return;
        }
        SendListServerReply(Kind, Text, quiet, C);
    }
    bool Allowed(const std::string& Command) const;
    bool FindTarget(std::string_view List);
    void Subscribe(const std::vector<std::string>& Args);
    void ChangeMember(const std::vector<std::string>& Args);
    void EditPersonalList(const std::vector<std::string>& Args, const std::string& ArgumentText);
    std::string PendingIdentifier(const std::string& Member);
    void AddToReply(const std::string& Member) {
        if (!SameText(ExtractEmailAddress(Member), ExtractEmailAddress(C.ReplyTo))) C.ReplyTo += ";" + Member;
    }

    TListServerCommand& C;
    const TUserSetting& S;
    bool Confirmed;
    std::string Command, List;
};

bool TCommandRun::Allowed(const std::string& Cmd) const {
    if (C.Owner) return true;
    if (Cmd == "JOIN" || Cmd == "SUBSCRIBE" || Cmd == "JOIN-DIGEST" || Cmd == "SUBSCRIBE-DIGEST" || Cmd == "DIGEST" ||
        Cmd == "NORMAL")
        return S.JoinR != 0;
    if (Cmd == "LEAVE" || Cmd == "UNSUBSCRIBE" || Cmd == "LEAVE-DIGEST" || Cmd == "UNSUBSCRIBE-DIGEST")
        return S.LeaveR != 0;
    if (Cmd == "LISTS") return S.ListsR != 0;
    if (Cmd == "WHICH") return S.WhichR != 0;
    if (Cmd == "RECIPIENTS" || Cmd == "REVIEW") return S.ReviewR != 0;
    if (Cmd == "BL" || Cmd == "BLACKLIST") return (S.Personalized & 2) == 0;
    if (Cmd == "WL" || Cmd == "WHITELIST") return (S.Personalized & 4) == 0;
    if (Cmd == "VACATION" || Cmd == "NOVACATION") return (S.Personalized & 8) == 0;
    return true;
}

bool TCommandRun::FindTarget(std::string_view ListText) {
    List = WithPrimaryDomain(ListText);
    std::memset(&C.Target, 0, sizeof C.Target);
    C.TargetDomain.clear();
    if (List.empty() || HoldsBreakOrNul(List)) return false;
    std::string domain;
    if (!LookupAccount(List, C.Target, /*Follow=*/true, &domain, /*ForwardUnknown=*/false) ||
        C.Target.Attribute != aaMailingList || !IsListServed(C, List))
        return false;
    C.TargetDomain = domain.empty() ? ListAddressDomain(List) : domain;
    return true;
}

void TCommandRun::Run() {
    const std::string line = Trim(C.Line);
    size_t end = line.find(' ');
    Command = UpperCase(line.substr(0, end));
    std::string args = end == std::string::npos ? std::string() : TrimLeft(line.substr(end));
    if (S.Moderated) {
        // The whole first word is the password: a longer word is none, even
        // when it begins with the password.
        const size_t blank = args.find(' ');
        const std::string password = args.substr(0, blank);
        args = blank == std::string::npos ? std::string() : args.substr(blank + 1);
        if (password != S.ModeratedPassword.View()) {
            Reply(lrBadPassword, "Incorrect password", true);
            return;
        }
    }
    if (!Allowed(Command)) {
        Reply(lrNoRights, "You do not have the sufficient rights to perform the command: " + Command, true);
        return;
    }
    const std::vector<std::string> parts = SplitTrimmed(args, ',');
    const bool subscribe =
        Command == "JOIN" || Command == "SUBSCRIBE" || Command == "JOIN-DIGEST" || Command == "SUBSCRIBE-DIGEST";
    const bool change = Command == "LEAVE" || Command == "UNSUBSCRIBE" || Command == "LEAVE-DIGEST" ||
                        Command == "UNSUBSCRIBE-DIGEST" || Command == "NORMAL" || Command == "DIGEST" ||
                        Command == "VACATION" || Command == "NOVACATION";
    const bool review = Command == "RECIPIENTS" || Command == "REVIEW";
    if (subscribe || change || review) {
        if (!FindTarget(review ? Trim(args) : parts[0])) {
            Reply(lrResult, "No such mailing list: " + List, !review);
            return;
        }
    }
    if (subscribe) {
        Subscribe(parts);
    } else if (change) {
        ChangeMember(parts);
    } else if (Command == "LISTS") {
        Reply(lrLists, "LISTS", false);
    } else if (Command == "WHICH") {
        const std::string address = Trim(args);
        C.Argument = address.empty() ? C.ReplyTo : WithPrimaryDomain(address);
        Reply(lrWhich, "WHICH", false);
    } else if (review) {
        C.Argument = List;
        Reply(lrMembers, List, false);
    } else if (Command == "BL" || Command == "BLACKLIST" || Command == "WL" || Command == "WHITELIST") {
        EditPersonalList(parts, args);
    } else if (Command == "HELP") {
        Reply(lrHelp, "HELP", false);
    } else {
        Reply(lrResult, "Unknown list server command: " + C.Line, true);
    }
}

void TCommandRun::Subscribe(const std::vector<std::string>& Args) {
    const bool digest = UpperCase(Command).find("-DIGEST") != std::string::npos;
    std::string member;
    const std::string address = Argument(Args, 1);
    if (!address.empty()) {
        member = ExtractEmailAddress(WithPrimaryDomain(address), /*Bare=*/false);
        const std::string name = Argument(Args, 2);
        if (!name.empty()) member = name + " " + member;
    } else {
        member = C.ReplyTo;
    }
    // The member text becomes a line of the member file: a line break in a
    // decoded name would add member lines of its own choosing, a ";" fields.
    const std::string extra = Argument(Args, 4);
    if (!IsWritableMember(member) || HoldsBreakOrNul(extra)) {
        Reply(lrResult, "List server command error: " + HeaderSafe(C.Line), true);
        return;
    }
    if (!address.empty()) AddToReply(member);
    if (C.Target.SendAllLists == alODBC) {
        Reply(lrResult, "It is not possible to subscribe or unsubscribe anybody for the mailing list: " + List, true);
        return;
    }
    const std::string allowed = ListItem(C.Target.MailingListFile.View(), 1);
    if (!allowed.empty()) {
        int32_t count = 0;
        const bool ok = IsBracketedName(allowed)
                            ? IsGroupMember(ExtractEmailAddress(member), allowed, /*UseVisited=*/true, nullptr)
                            : FindMemberInFile(ListConfigPath(allowed), member, false, count);
        if (!ok) {
            Reply(lrResult, "User " + member + " is not an allowed subscriber for the mailing list: " + List, true);
            return;
        }
    }
    const std::string file = ListConfigPath(ListItem(C.Target.MailingListFile.View(), 0));
    int32_t count = 0;
    if (FindMemberInFile(file, member, C.Target.MaxMembers > 0, count)) {
        Reply(lrResult, "User " + member + " is already subscribed to the mailing list: " + List, true);
        return;
    }
    if (C.Target.MaxMembers > 0 && count >= C.Target.MaxMembers) {
        Reply(lrResult,
              "User " + member + " cannot be subscribed to the mailing list: " + List +
                  ". Max number of members exceeded.",
              true);
        return;
    }
    const int64_t asked = NumberOf(Argument(Args, 3));
    // Rights beyond receiving and the digest are the owners' to give: else
    // anyone would grant himself the posting right on a list whose default
    // rights withhold it.
    const int64_t beyond = asked & ~int64_t{MemberReceivesAll | MemberDigest} &
                           ~int64_t{GetMemberRights({}, C.Target.DefaultRights)};
    if (beyond != 0 && !C.Owner) {
        Reply(lrNoRights, "You do not have the sufficient rights to perform the command: " + Command, true);
        return;
    }
    const int64_t flags = (digest ? 4 : 0) | asked;
    std::string suffix = flags ? std::to_string(flags) : std::string();
    if (!extra.empty()) suffix += ";" + extra;
    if (!suffix.empty()) suffix = ";" + suffix;

    if (S.DigestConfirmed == 0 || Confirmed) {
        bool written;
        {
            // A rewrite of the file in another process (a removal, a mode
            // change) would otherwise drop this line.
            const TSystemProcessMutexHold held(ListFilesMutexName(file));
            written = !file.empty() && AppendLine(file, member + suffix);
        }
        // A member file that cannot be written is no subscription.
        if (!written) {
            LogLine(ltSMTP, "SYSTEM", "List server: member file " + file + " cannot be written");
            Reply(lrResult, "List server command error: " + HeaderSafe(C.Line), true);
            return;
        }
        Reply(lrSubscribed, "User " + member + " has been successfully subscribed to the mailing list: " + List, true);
        return;
    }
    const std::string id = PendingIdentifier(member + suffix);
    if (id.empty()) {
        Reply(lrResult, "List server command error: " + HeaderSafe(C.Line), true);
        return;
    }
    // The request, whose identifier confirms, goes to the one who is to
    // confirm: sent to the sender too, anyone could subscribe anyone.
    C.ReplyTo = S.DigestConfirmed >= 2 && !S.OwnerAddress.Empty() ? S.OwnerAddress.Str() : member;
    Reply(lrConfirm, "User " + member + " [" + id + "] has been added for the confirmation to the mailing list: " + List,
          false);
}

// Records Member's pending confirmation of the current line and answers its
// identifier; empty when none could be made.
std::string TCommandRun::PendingIdentifier(const std::string& Member) {
    const std::string key = Member + "\n" + List + "\n" + C.Line;
    if (C.Replies) {
        const auto given = C.Replies->Identifiers.find(key);
        if (given != C.Replies->Identifiers.end()) return given->second;
    }
    const std::string id = NewConfirmationIdentifier();
    if (id.empty()) {
        LogLine(ltSMTP, "SYSTEM", "List server: no random source for a confirmation identifier");
        return {};
    }
    AddPendingConfirmation(S, Member, List, id, C.Line);
    if (C.Replies) C.Replies->Identifiers.emplace(key, id);
    return id;
}

void TCommandRun::ChangeMember(const std::vector<std::string>& Args) {
    const bool mode = Command == "NORMAL" || Command == "DIGEST";
    const bool digest = Command == "DIGEST" || Command.find("-DIGEST") != std::string::npos;
    const bool vacationChange = Command == "VACATION" || Command == "NOVACATION";
    const bool vacation = Command == "VACATION";
    std::string target;
    const std::string address = Argument(Args, 1);
    if (!address.empty()) {
        target = ExtractEmailAddress(WithPrimaryDomain(address), /*Bare=*/false);
        AddToReply(target);
    }
    const std::string bare = ExtractEmailAddress(target.empty() ? C.ReplyTo : target);
    if (C.Target.SendAllLists != alListFile) {
        Reply(lrResult, "It is not possible to subscribe or unsubscribe anybody for the mailing list: " + List,
              false);
        return;
    }
    const std::string file = ListConfigPath(ListItem(C.Target.MailingListFile.View(), 0));
    int32_t count = 0;
    if (bare.empty() || HoldsBreakOrNul(bare) || !FindMemberInFile(file, bare, false, count)) {
        Reply(lrResult, "User " + HeaderSafe(bare) + " was not found in the mailing list: " + List, true);
        return;
    }
    if (S.DigestConfirmed != 0 && !Confirmed) {
        // The first field of a confirmation line ends at its first ";".
        std::string member = target.empty() ? C.ReplyTo : target;
        if (!IsWritableMember(member)) member = "<" + bare + ">";
        const std::string id = PendingIdentifier(member);
        if (id.empty()) {
            Reply(lrResult, "List server command error: " + HeaderSafe(C.Line), true);
            return;
        }
        // Only the member confirms: the sender of a request for another
        // address would otherwise get the identifier too.
        C.ReplyTo = member;
        Reply(lrConfirm,
              "User " + member + " [" + id + "] has been added for the confirmation to the mailing list: " + List,
              false);
        return;
    }
    bool saved, matched = false;
    {
        // Read, written beside and renamed over: every other writer of the
        // file, in any process, waits until the new file is in place.
        const TSystemProcessMutexHold held(ListFilesMutexName(file));
        std::vector<std::string> lines;
        saved = LoadLines(file, lines);
        if (saved) {
            std::string text;
            text.reserve(FileSizeByName(file, false) + 64);
            for (const std::string& line : lines) {
                std::string entry = line, rights;
                SplitMemberLine(entry, rights, /*Bare=*/true);
                if (!SameText(entry, bare)) {
                    text += line;
                    continue;
                }
                matched = true;
                if (!mode && !vacationChange) continue;
                int32_t flags = GetMemberRights(rights, C.Target.DefaultRights);
                if (mode) flags = digest ? flags | MemberDigest : flags & ~MemberDigest;
                if (vacationChange) flags = vacation ? flags & ~MemberReceivesAll : flags | MemberReceivesAll;
                size_t body = line.size();
                while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) --body;
                const std::string_view content = std::string_view(line).substr(0, body);
                const size_t first = content.find(';');
                const size_t second = first == std::string_view::npos ? first : content.find(';', first + 1);
                text += std::string(content.substr(0, first)) + ";" +
                        MemberRightsText(flags, C.Target.DefaultRights);
                if (second != std::string_view::npos) text += content.substr(second);
                text += line.substr(body);
            }
            // Written beside the file, flushed and renamed over it: a crash
            // leaves the old list or the new one, never none.
            if (matched)
                saved = SaveStringToFile(text, file, /*DeleteIfEmpty=*/false, /*Append=*/false,
                                         /*UTF8Name=*/false, /*SafeReplace=*/true);
        }
    }
    if (!saved) {
        LogLine(ltSMTP, "SYSTEM", "List server: member file " + file + " cannot be written");
        Reply(lrResult, "List server command error: " + HeaderSafe(C.Line), true);
        return;
    }
    // Found only through a group of the file (or the line went meanwhile):
    // no line of its own was changed, so no success is reported.
    if (!matched) {
        Reply(lrResult, "User " + HeaderSafe(bare) + " was not found in the mailing list: " + List, true);
        return;
    }
    const std::string who = target.empty() ? bare : target;
    if (mode || vacationChange)
        Reply(lrUnsubscribed,
              "User " + who + " has been successfully changed to " + Command + " in the the mailing list: " + List,
              true);
    else
        Reply(lrUnsubscribed, "User " + who + " has been successfully unsubscribed from the mailing list: " + List,
              true);
}

void TCommandRun::EditPersonalList(const std::vector<std::string>& Args, const std::string& ArgumentText) {
    std::string user = Argument(Args, 1);
    bool remove = SameText(Argument(Args, 2), "REMOVE");
    if (SameText(user, "REMOVE")) {
        remove = true;
        user.clear();
    }
    // Departure: the user came from Reply-To or From and the owner flag
    // from From, both the sender's to write, so anyone rewrote anyone's
    // filter.dat. The rules edited are the authenticated local user's own;
    // another user's only when that user is an owner of the list server.
    const std::string self = C.Conn->Public.IsLocalUser
                                 ? ExtractEmailAddress(!C.Conn->Public.LocalUserEmail.Empty()
                                                           ? C.Conn->Public.LocalUserEmail.View()
                                                           : C.Conn->Public.From.View())
                                 : std::string();
    const bool named = !user.empty();
    user = named ? ExtractEmailAddress(user) : self;
    const std::string address = ExtractEmailAddress(Argument(Args, 0));
    const std::string error = "List server command error: " + HeaderSafe(ArgumentText);
    if (self.empty() ||
        (!SameText(WithPrimaryDomain(user), self) && !IsListServerOwner(self, S.OwnerAddress.View()))) {
        Reply(lrNoRights, "You do not have the sufficient rights to perform the command: " + Command, true);
        return;
    }
    // A line break in the address would add rules of the sender's choosing.
    if (user.empty() || address.empty() || HoldsBreakOrNul(address) || HoldsBreakOrNul(user)) {
        Reply(lrResult, error, true);
        return;
    }
    // The line must read back as this sender entry: one read as a condition
    // or cut by a comment marker would be a rule REMOVE cannot take out.
    if (RuleLineValue("0:" + address) != address) {
        Reply(lrResult, error, true);
        return;
    }
    auto account = std::make_unique<TUserSetting>();
    std::string folder;
    if (LookupAccount(user, *account, /*Follow=*/true, nullptr, false) && account->Attribute == aaUser)
        GetMailboxFolderPath(account->MailBoxPath.View(), /*Inbox=*/false, {}, folder);
    if (folder.empty()) {
        Reply(lrResult, error, true);
        return;
    }
    const std::string file = folder + "filter.dat";
    const bool white = Command == "WL" || Command == "WHITELIST";
    bool saved;
    {
        // Two edits at once would each write its own copy; the later
        // would drop the other's line.
        TNamedLockGuard lock(MemberFileLock, "ListServer_filter");
        std::string text;
        LoadFileToString(file, false, false, false, nullptr, text);
        if (!text.empty() && text.back() != '\n') text += "\r\n";
        std::string kept;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string_view line = std::string_view(text).substr(start, end - start);
            if (RuleLineValue(line) != address) kept += line;
            start = end;
        }
        if (!remove) kept += (white ? "1:" : "0:") + address + "\r\n";
        saved = SaveStringToFile(kept, file, false, false, false, /*SafeReplace=*/true);
    }
    if (!saved) {
        Reply(lrResult, error, true);
        return;
    }
    Reply(lrRulesUpdated, "Rules for " + user + " were successfully updated with email: " + address, true);
}

} // namespace

std::string RuleLineValue(std::string_view Line) {
    std::string text = Trim(StripComments(Line, 0));
    if (text.empty()) return {};
    if (text.size() >= 2 && text[0] >= '0' && text[0] <= '9') {
        if (text[1] == ':') {
            text = Trim(std::string_view(text).substr(2));
        } else if (text[1] == '(') {
            const size_t close = text.find(')', 2);
            if (close == std::string::npos) return {};
            text = close + 2 <= text.size() ? Trim(std::string_view(text).substr(close + 2)) : std::string();
        }
    }
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return {};
    const std::string_view head = std::string_view(text).substr(0, 4);
    if (head.find_first_of("!#$%&=^{}~") != std::string_view::npos) return {};
    return text;
}

bool IsListServerOwner(std::string_view FromText, std::string_view Owners) {
    // Exact addresses: as substrings "owner@list.example.net" would own the
    // list of "owner@list.example".
    const std::vector<std::string> from = SplitTrimmed(FromText, ';'), owners = SplitTrimmed(Owners, ';');
    for (const std::string& f : from) {
        const std::string a = ExtractEmailAddress(f);
        if (a.empty()) continue;
        for (const std::string& o : owners)
            if (SameText(a, ExtractEmailAddress(o))) return true;
    }
    return false;
}

void ReadCommandSender(TListServerCommand& Cmd) {
    const std::string file = Cmd.Conn->FileName.Str();
    const std::string replyTo = Trim(DecodeHeaderText(GetFileHeaderValue(file, "Reply-To: ")));
    Cmd.FromHeader = Trim(DecodeHeaderText(GetFileHeaderValue(file, "From: ")));
    Cmd.ReplyTo = !replyTo.empty() ? replyTo : !Cmd.FromHeader.empty() ? Cmd.FromHeader : Cmd.Conn->Public.From.Str();
    Cmd.Owner = IsListServerOwner(Cmd.FromHeader, Cmd.Server->OwnerAddress.View());
}

bool IsListServed(const TListServerCommand& Cmd, std::string_view List) {
    const std::string file = ListConfigPath(ListItem(Cmd.Server->MailingListFile.View(), 0));
    if (file.empty() || Cmd.Server->SendAllLists != alListFile)
        return SameText(ListAddressDomain(List), ListAddressDomain(Cmd.ServerAddress));
    std::vector<std::string> lines;
    if (!LoadLines(file, lines)) return false;
    const std::string bare = ExtractEmailAddress(List);
    for (const std::string& line : lines)
        if (SameText(ExtractEmailAddress(Trim(line)), bare)) return true;
    return false;
}

bool FindMemberInFile(const std::string& FileName, std::string_view Address, bool CountAll, int32_t& Count) {
    Count = 0;
    if (FileName.empty()) return false;
    std::vector<std::string> lines;
    LoadLines(FileName, lines);
    const std::string bare = ExtractEmailAddress(Address);
    bool found = false;
    for (const std::string& line : lines) {
        ++Count;
        std::string entry = line, rights;
        SplitMemberLine(entry, rights, /*Bare=*/false);
        const bool bracketed = IsBracketedName(entry);
        std::string member = entry;
        SplitMemberLine(member, rights, /*Bare=*/true);
        if (member.empty()) continue;
        const bool match = bracketed                             ? IsGroupMember(bare, entry, true, nullptr)
                           : member.find('@') != std::string::npos ? SameText(member, bare)
                                                                   : IsGroupMember(bare, member, true, nullptr);
        if (match) {
            found = true;
            if (!CountAll) break;
        }
    }
    return found;
}

namespace {

// The confirmation file lies beside the list server's own list file and is
// guarded with it.
std::string ConfirmationMutexName(const TUserSetting& Server) {
    return ListFilesMutexName(ListConfigPath(ListItem(Server.MailingListFile.View(), 0)));
}

} // namespace

std::string ConfirmationFileName(const TUserSetting& Server) {
    const std::string file = ListConfigPath(ListItem(Server.MailingListFile.View(), 0));
    return file.empty() ? file : file + ".confirm.dat";
}

void AddPendingConfirmation(const TUserSetting& Server, std::string_view Member, std::string_view List,
                            std::string_view Identifier, std::string_view Line) {
    const std::string file = ConfirmationFileName(Server);
    if (file.empty()) return;
    std::string member(Member);
    member.resize(std::min(member.find(';'), member.size()));
    const TSystemProcessMutexHold held(ConfirmationMutexName(Server));
    AppendLine(file, member + ";" + std::string(List) + ";" + std::to_string(DateTimeToFileDate(Now())) + ";" +
                         std::string(Identifier) + ";" + URLEncode(Line));
}

std::string ConfirmingSender(const TListServerCommand& Cmd) {
    std::string sender = Cmd.Conn->Public.IsLocalUser && !Cmd.Conn->Public.LocalUserEmail.Empty()
                             ? ExtractEmailAddress(Cmd.Conn->Public.LocalUserEmail.View())
                             : ExtractEmailAddress(Cmd.Conn->Public.From.View());
    std::string batv;
    if (DecodeBATV(sender, batv)) sender = ExtractEmailAddress(batv);
    const std::string from = ExtractEmailAddress(Cmd.FromHeader);
    if (sender.empty() || (!from.empty() && !SameText(from, sender))) return {};
    return sender;
}

bool ConfirmsPendingEntry(const TUserSetting& Server, std::string_view Member, std::string_view Line,
                          std::string_view Sender) {
    if (Sender.empty()) return false;
    // The one the request went to confirms it: the owners for a
    // subscription they confirm, else the member.
    if (IsSubscribeLine(Line) && Server.DigestConfirmed >= 2 && !Server.OwnerAddress.Empty())
        return IsListServerOwner(Sender, Server.OwnerAddress.View());
    const std::string member = ExtractEmailAddress(Member);
    return !member.empty() && SameText(member, ExtractEmailAddress(Sender));
}

bool TakePendingConfirmation(const TUserSetting& Server, std::string_view Subject, std::string_view Sender,
                             std::string& Member, std::string& List, std::string& Line) {
    const std::string file = ConfirmationFileName(Server);
    if (file.empty() || !FileExistsByName(file, false)) return false;
    // Taken under the mutex that adding takes, in whatever process: a
    // confirmation recorded while the file is rewritten would otherwise be
    // lost.
    const TSystemProcessMutexHold held(ConfirmationMutexName(Server));
    std::string text;
    bool incomplete = false;
    LoadFileToString(file, false, false, false, &incomplete, text);
    if (incomplete) return false;
    std::vector<std::string> lines;
    for (std::string& l : SplitTrimmed(text, '\n'))
        if (!l.empty()) lines.push_back(std::move(l));
    const TDateTime now = Now();
    bool removed = false, hit = false;
    for (size_t i = lines.size(); i-- > 0;) {
        const std::vector<std::string> f = SplitTrimmed(lines[i], ';');
        TDateTime at = 0;
        const bool entry = f.size() >= 5 && TryFileDateToDateTime(static_cast<int32_t>(NumberOf(f[2])), at);
        // An empty identifier occurs in every subject: such a line confirms
        // nothing, like a line that is no entry at all.
        const bool valid = entry && IsConfirmationIdentifier(f[3]) && at + ConfirmationDays >= now;
        // Departure: the identifier alone confirmed, from any sender. The
        // entry is taken only from a message of the one it was sent to,
        // and stays for that one's own reply otherwise.
        if (valid && (Subject.find(f[3]) == std::string_view::npos ||
                      !ConfirmsPendingEntry(Server, f[0], URLDecode(f[4]), Sender)))
            continue;
        if (valid) {
            Member = f[0];
            List = f[1];
            Line = URLDecode(f[4]);
            hit = true;
        }
        lines[i] = lines.back();
        lines.pop_back();
        removed = true;
        if (hit) break;
    }
    if (removed) {
        std::string rest;
        for (const std::string& l : lines) rest += l + "\r\n";
        if (rest.empty()) DeleteFileByName(file, false);
        else SaveStringToFile(rest, file, false, false, false, /*SafeReplace=*/true);
    }
    return hit;
}

void ExecuteListServerCommand(bool Confirmed, TListServerCommand& Cmd) {
    try {
        TCommandRun(Cmd, Confirmed).Run();
    } catch (const std::exception& e) {
        LogLine(ltSMTP, "SYSTEM", std::string("List server command failed: ") + e.what());
    }
}

bool ProcessListServerMessage(TSMTPConnection& Conn, const TUserSetting& Server, std::string_view Address) {
    auto cmd = std::make_unique<TListServerCommand>();
    TMessageReplies replies;
    cmd->Replies = &replies;
    cmd->Conn = &Conn;
    cmd->Server = &Server;
    cmd->ServerAddress = std::string(Address);
    ReadCommandSender(*cmd);
    // The list server's own replies carry no commands: answering them would
    // answer its answers (its help holds "help" and "lists" lines) down to
    // the nesting limit, thousands of messages from one, and a reply sent
    // here would confirm its own request.
    const std::string from = ExtractEmailAddress(cmd->FromHeader);
    if (!from.empty() &&
        (SameText(from, ExtractEmailAddress(Address)) || SameText(from, ListServerReplyAddress(*cmd)))) {
        LogLine(ltSMTP, "SYSTEM", "List server: a message from the list server itself is not answered");
        return true;
    }
    const std::string subject = Trim(DecodeHeaderText(GetFileHeaderValue(Conn.FileName.View(), "Subject: ")));
    if (Server.DigestConfirmed != 0) {
        std::string member, list, line;
        if (TakePendingConfirmation(Server, subject, ConfirmingSender(*cmd), member, list, line)) {
            cmd->ReplyTo = member;
            cmd->Line = line;
            ExecuteListServerCommand(/*Confirmed=*/true, *cmd);
            return true;
        }
    }
    if (Server.ListSubject) {
        cmd->Line = subject;
        ExecuteListServerCommand(false, *cmd);
        return true;
    }
    std::string text;
    int32_t cursor = 0;
    GetMessageBodyText(Conn.FileName.Str(), text, MaxCommandBytes, cursor, {}, nullptr, 0, /*SkipNamedParts=*/true,
                       false, nullptr, false, false, nullptr, nullptr);
    const TListServerCommand sender = *cmd;
    int32_t run = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        // Each line answers with a reply: a long body must not turn into
        // an unbounded stream of mail.
        if (++run > MaxListServerCommandLines) {
            LogLine(ltSMTP, "SYSTEM", "List server: command lines after " +
                                          std::to_string(MaxListServerCommandLines) + " ignored");
            break;
        }
        *cmd = sender;
        cmd->Line = std::move(line);
        ExecuteListServerCommand(false, *cmd);
    }
    return true;
}

} // namespace corvane
