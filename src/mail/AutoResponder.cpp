#include "mail/AutoResponder.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/LocalAddresses.h"
#include "lib/AnsiStrings.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/Wildcards.h"
#include "mail/MessageDirectives.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/NotificationMessages.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/HostLists.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

std::atomic<TDateTime (*)()> ResponderClock{nullptr};

TDateTime Today() {
    const auto clock = ResponderClock.load();
    return std::trunc(clock ? clock() : Now());
}

constexpr size_t ShortLine = 255;

std::string MailboxFolder(const TUserSetting& Account) {
    std::string folder;
    GetMailboxFolderPath(Account.MailBoxPath.View(), /*Inbox=*/false, {}, folder);
    return folder;
}

// Every line of a text file, each cut to MaxLength when that is not 0; none
// when the file cannot be opened. False when there is no file, or it could
// not be opened or read to its end (Lines then holds what was read).
bool ReadLines(const std::string& FileName, size_t MaxLength, std::vector<std::string>& Lines) {
    Lines.clear();
    if (!FileExistsByName(FileName, false)) return false;
    TTextFile f;
    AssignFile(f, FileName, false);
    IOResult();
    Reset(f);
    if (IOResult() != 0 || f.Mode == TFileState::Closed) return false;
    std::string line;
    bool whole = true;
    while (!Eof(f)) {
        Readln(f, line);
        if (IOResult() != 0) {
            whole = false;
            break;
        }
        if (MaxLength != 0 && line.size() > MaxLength) line.resize(MaxLength);
        Lines.push_back(line);
    }
    CloseFile(f);
    IOResult();
    return whole;
}

// Address in angle brackets (any it had removed first), lower-cased: the
// key of respond.dat.
std::string AnswerKey(std::string_view Address) {
    std::string a = Trim(Address);
    if (!a.empty() && a.front() == '<') a.erase(0, 1);
    if (!a.empty() && a.back() == '>') a.pop_back();
    return "<" + LowerCase(a) + ">";
}

// The lock of one respond.dat, shared by the threads of every process: a
// check and the record that follows it, or a record alone, read and
// rewrite the whole list, and two of them at once would each write a list
// without the other's line.
std::string RespondListMutexName(const std::string& File) { return "CorvaneRespond-" + LowerCase(File); }

std::string FirstToken(std::string_view Text, char Separator) {
    return std::string(Text.substr(0, Text.find(Separator)));
}

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() && LowerCase(Text.substr(0, Prefix.size())) == LowerCase(Prefix);
}

std::string MessageHeader(const TSMTPConnection& Conn, std::string_view Field) {
    return GetFileHeaderValue(Conn.FileName.View(), Field);
}

// The validity range of RespondWithValidity, "from-to", holds today. No
// range: always.
bool WithinValidity(const TUserSetting& Account) {
    const std::string setting = Account.RespondWithValidity.Str();
    const size_t semi = setting.find(';');
    if (semi == std::string::npos) return true;
    // An empty range after the ";" is read as none: read as two missing
    // dates it would stop every answer without a date ever being set.
    const std::string range = Trim(std::string_view(setting).substr(semi + 1));
    if (range.empty()) return true;
    const size_t dash = range.find('-');
    const TDateTime from = ParseDateYMD(range.substr(0, dash));
    const TDateTime to = dash == std::string::npos ? 0 : ParseDateYMD(range.substr(dash + 1));
    const TDateTime today = Today();
    return !(from > today) && !(to < today);
}

// RespondOnlyIfToMe: an address of the "To" field at the recipient's domain
// whose local part is one of the account's aliases.
bool AddressedToAccount(const TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Domain) {
    const std::string to = DecodeHeaderText(MessageHeader(Conn, "To:"));
    TAnsiStringList list;
    SplitAddressList(to, &list, nullptr, /*Unquote=*/false, /*Normalise=*/false, /*DecodeWords=*/false);
    for (int32_t i = 0; i < list.Count(); ++i) {
        const std::string address = ExtractEmailAddress(list[i]);
        const size_t at = address.rfind('@');
        if (at == std::string::npos) continue;
        if (LowerCase(address.substr(at + 1)) != LowerCase(Domain)) continue;
        if (AddressListsIntersect(address.substr(0, at), Account.Alias.View(), /*Groups=*/true, /*Substring=*/false))
            return true;
    }
    return false;
}

std::string QuotedDisplayName(std::string_view Name) {
    // Quotes and backslashes escaped: the name must not end the quoted
    // string early and turn its rest into addresses.
    std::string quoted = "\"";
    for (const char c : HeaderSafe(Name)) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

uint8_t ResponderMode(const TUserSetting& Account) { return Account.Properties.Respond & 3; }

int32_t ResponderPeriodDays(const TUserSetting& Account) { return Account.Properties.Respond >> 2; }

bool WasAlreadyAnswered(std::string_view Address, const TUserSetting& Account, uint8_t Mode, int32_t PeriodDays) {
    const std::string folder = MailboxFolder(Account);
    if (folder.empty()) return false;
    const std::string key = AnswerKey(Address);
    std::vector<std::string> lines;
    ReadLines(folder + "respond.dat", ShortLine, lines);
    for (const std::string& line : lines) {
        if (FirstToken(line, ';') != key) continue;
        const size_t semi = line.find(';');
        const int64_t day = semi == std::string::npos ? 0 : StrToInt64Num(FirstToken(line.substr(semi + 1), ';'));
        // Days in doubles: a day near the top of the range plus the period
        // must not wrap.
        if (Mode == rPeriod && day > 0 && Today() >= static_cast<double>(day) + PeriodDays) return false;
        return true;
    }
    return false;
}

bool RecordAnswer(std::string_view Address, const TUserSetting& Account) {
    const std::string key = AnswerKey(Address);
    if (key == "<>") return false;
    // A line break would add a line of its own to respond.dat, with an
    // address and day of the sender's choosing; a ";" would end the address
    // early, so the line could never be found and each answer would add
    // another.
    if (key.find_first_of(std::string_view("\r\n\0;", 4)) != std::string::npos) return false;
    const std::string folder = MailboxFolder(Account);
    if (folder.empty()) return false;
    const std::string file = folder + "respond.dat";
    const TSystemProcessMutexHold held(RespondListMutexName(file));
    const std::string line = key + ";" + std::to_string(static_cast<int64_t>(Today()));
    std::vector<std::string> lines;
    // A list that is there but cannot be read whole is left as it is:
    // written anew from what was read it would lose every sender after the
    // failure, and with them their "answered" marks.
    if (!ReadLines(file, ShortLine, lines) && FileExistsByName(file, false)) return false;
    std::string content;
    bool replaced = false;
    for (const std::string& old : lines) {
        if (FirstToken(old, ';') == key) {
            content += line + "\r\n";
            replaced = true;
        } else {
            content += old + "\r\n";
        }
    }
    if (!replaced) content += line + "\r\n";
    // Written beside the old file, flushed and renamed over it: moving the
    // old file aside first would lose every recorded sender to a crash
    // between the move and the new write.
    return SaveStringToFileTracked(content, file, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false,
                                   /*SafeReplace=*/true);
}

bool ClaimAnswer(std::string_view Address, const TUserSetting& Account, uint8_t Mode, int32_t PeriodDays) {
    const std::string folder = MailboxFolder(Account);
    // Without the lock a second delivery from the same sender could read
    // the list before the first one's record, and both would answer.
    std::optional<TSystemProcessMutexHold> held;
    if (!folder.empty()) held.emplace(RespondListMutexName(folder + "respond.dat"));
    if (WasAlreadyAnswered(Address, Account, Mode, PeriodDays)) return false;
    RecordAnswer(Address, Account);
    return true;
}

bool MatchNoRespondLine(std::string_view Line, std::string_view Local, std::string_view Domain) {
    const std::string address = LowerCase(std::string(Local) + "@" + std::string(Domain));
    const std::string domain = LowerCase(Domain);
    size_t start = 0;
    for (;;) {
        size_t end = Line.find(';', start);
        if (end == std::string_view::npos) end = Line.size();
        std::string pattern = LowerCase(Trim(Line.substr(start, end - start)));
        if (!pattern.empty() && pattern.front() == '@') pattern.erase(0, 1);
        const bool full = pattern.find('@') != std::string::npos;
        if (MatchWildcard(full ? address : domain, pattern, /*CaseSensitive=*/false)) return true;
        if (end == Line.size()) return false;
        start = end + 1;
    }
}

bool IsNoRespondSender(std::string_view Sender, const TUserSetting& Account) {
    const std::string sender = ExtractEmailAddress(Sender);
    if (Trim(Sender).empty() || Trim(Sender) == "<>" || sender.empty()) return true;
    const size_t at = sender.rfind('@');
    const std::string local = at == std::string::npos ? sender : sender.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : sender.substr(at + 1);
    const std::string folder = MailboxFolder(Account);
    if (folder.empty()) return false;
    std::vector<std::string> lines;
    ReadLines(folder + "norespond.dat", 0, lines);
    for (const std::string& line : lines)
        if (MatchNoRespondLine(StripComments(line, 0), local, domain)) return true;
    return false;
}

void GetResponderFilePath(const TUserSetting& Account, std::string_view Domain, std::string& Path) {
    const std::string name = Trim(FirstToken(Account.RespondWithValidity.View(), ';'));
    if (!name.empty()) {
        ResolveRelativePath(std::string(Domain) + "\\autoresp\\", name, Path);
        return;
    }
    const std::string folder = MailboxFolder(Account);
    Path = folder.empty() ? std::string() : folder + "responder.dat";
}

void FindResponderFile(const TUserSetting& Account, std::string_view Domain, std::string& Path) {
    GetResponderFilePath(Account, Domain, Path);
    if (Path.empty() || FileExistsByName(Path, false)) return;
    if (Trim(FirstToken(Account.RespondWithValidity.View(), ';')).empty()) return;
    auto config = std::make_unique<TDomainConfig>();
    if (!LoadDomainConfigByIndex(*config, GetDomainIndex(Domain, false))) return;
    if (config->DomainType != dtAlias) return;
    // The alias domain's first target; a group among the targets is not
    // expanded here.
    const std::string target = Trim(FirstToken(GetDomainTo(*config), ';'));
    if (!target.empty()) GetResponderFilePath(Account, target, Path);
}

void SendAutoResponse(TSMTPConnection& Conn, const TUserSetting& Account, uint8_t Kind, std::string_view Recipient) {
    if (IsMessageSpam(Conn)) return;
    if (LowerCase(MessageHeader(Conn, "Precedence:")) == "bulk") return;
    if (StrToNum(GetHeaderValueEx({}, "Auto-Submitted:", hvCount, {}, Conn.FileName.View())) > 0 &&
        LowerCase(MessageHeader(Conn, "Auto-Submitted:")) != "no")
        return;

    const size_t at = Recipient.rfind('@');
    const std::string domain(at == std::string_view::npos ? std::string_view() : Recipient.substr(at + 1));
    const std::string alias = FirstToken(Account.Alias.View(), ';');
    const std::string aliasAddress = "<" + alias + "@" + domain + ">";
    const uint8_t mode = Kind == 0 ? static_cast<uint8_t>(rNone) : ResponderMode(Account);
    // Values of the message quoted in a body stay one line each: a decoded
    // line break would start lines of the sender's choosing.
    const std::string messageSubject = HeaderSafe(DecodeHeaderText(MessageHeader(Conn, "Subject:")));
    std::string reply = Conn.Public.From.Str();
    std::string subject = messageSubject;

    if (Kind != 0) {
        if (IsNoRespondSender(Conn.Public.From.View(), Account)) return;
        if (!WithinValidity(Account)) return;
        if (mode != rNone) {
            if (Account.Properties.RespondOnlyIfToMe && !AddressedToAccount(Conn, Account, domain)) return;
            const std::string replyTo = MessageHeader(Conn, "Reply-To:");
            if (!replyTo.empty()) reply = ExtractEmailAddress(DecodeHeaderText(replyTo), /*Bare=*/false);
            // Checked before it is claimed: an address that would become
            // several recipients (or a text message) is never answered,
            // rather than answered on every message because its record
            // cannot be written.
            if (!IsSingleReplyAddress(reply)) return;
            if (!StartsWithNoCase(subject, "Re:")) subject = "Re: " + subject;
            if (mode == rOnce || mode == rPeriod) {
                if (!ClaimAnswer(reply, Account, mode, ResponderPeriodDays(Account))) return;
            }
        } else {
            const std::string receiptTo = MessageHeader(Conn, "Return-Receipt-To:");
            reply = receiptTo.empty() ? std::string()
                                      : ExtractEmailAddress(DecodeHeaderText(receiptTo, hdRaw), /*Bare=*/false);
            if (!StartsWithNoCase(subject, "Return Receipt:")) subject = "Return Receipt: " + subject;
        }
    }
    // The sender chooses this address: a reply or bounce goes to it alone,
    // as mail, never split at ";" into more recipients nor sent as a text
    // message.
    if (!IsSingleReplyAddress(reply)) return;

    auto answer = std::make_unique<TSMTPConnection>();
    answer->Public.RecurseCount = Conn.Public.RecurseCount;
    if (Kind != 0) {
        std::string primary;
        GetAccountPrimaryAddress(Account, {}, primary);
        answer->Public.From = "<" + MakeNoReplyAddress(primary, 1) + ">";
    } else {
        answer->Public.From = "<>";
    }
    TTextFile f;
    std::string fileName;
    if (!CreateGeneratedMessageFile(f, fileName)) {
        ResetSMTPConnection(*answer, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
        return;
    }
    answer->FileName = fileName;
    answer->Public.MsgID = NewUniqueID();

    if (Kind == 0) {
        const bool user = Account.Attribute == aaUser;
        const std::string what = user ? "Mailbox has exceeded the limit" : "The message is too long";
        const std::string reason = user ? "The size of this mailbox has exceeded the mailbox limit"
                                        : "The size of the message exceeded the message size limit";
        std::string sender;
        GetMailerDaemonAddress(GetDomainName(0), sender);
        WriteMessageHeaders(f, sender, reply, "Delivery unsuccessful: " + what, Conn.ClientSocket,
                            /*NoSubject=*/false, /*NoMessageId=*/false, /*WithContentType=*/true, {});
        Write(f, "\r\n");
        for (const std::string& line :
             {what, std::string(), std::string("  ----- The following addresses had permanent fatal errors -----"),
              aliasAddress, std::string(), reason, std::string(), "Subject: " + messageSubject,
              "Date: " + HeaderSafe(MessageHeader(Conn, "Date:"))})
            Writeln(f, line);
        LogLine(ltSMTP, "SYSTEM", "Mailbox size exceeded " + aliasAddress);
    } else {
        std::string sender = aliasAddress;
        const std::string name = FirstToken(Account.Name.View(), ';');
        if (!name.empty()) sender = QuotedDisplayName(name) + " " + sender;
        const std::string replyFrom = Trim(Account.ReplyFrom.View());
        if (mode != rNone && !replyFrom.empty()) sender = replyFrom;
        std::string templateFile;
        if (mode != rNone) FindResponderFile(Account, domain, templateFile);
        // A responder text may be the account owner's own: its header
        // directives run no program and its lines read no file.
        WriteTemplateMessageHeader(*answer, templateFile, Conn, /*NameOnlyFrom=*/true, /*NoExec=*/true,
                                   /*NoSubject=*/false, Conn.ClientSocket, subject, reply, sender, f);
        Write(f, "Auto-Submitted: auto-replied\r\nPrecedence: bulk\r\n\r\n");
        if (mode != rNone) {
            std::vector<std::string> lines;
            if (!templateFile.empty()) ReadLines(templateFile, 0, lines);
            for (std::string& line : lines) {
                if (!line.empty() && line[0] == '.') line.insert(0, 1, '.');
                std::string result;
                bool keep = true;
                ProcessSystemVariables(Conn, line, /*URLEncode=*/false, /*Restricted=*/true, &f, result, keep);
                if (keep) Writeln(f, result);
            }
        } else {
            Writeln(f, "A message which requested delivery confirmation recently arrived at this server.");
            Writeln(f, "");
            Writeln(f,
                    "Note: This Return Receipt only acknowledges that the message was received by the server. "
                    "There is no guarantee that the content has been read or understood.");
            Writeln(f, "");
            for (const char* field : {"Message-Id:", "From:", "To:", "Subject:", "Date:"})
                Writeln(f, std::string(field) + " " + HeaderSafe(MessageHeader(Conn, field)));
            Writeln(f, "");
            Writeln(f, "Message Recipient: " + HeaderSafe(Recipient));
        }
        LogLine(ltSMTP, "SYSTEM", "Reply to " + reply);
    }
    CloseFile(f);
    SendInternalEmail(*answer, reply, /*DeleteAfter=*/true, /*SkipDeliveryAgent=*/false, /*ApplyFileChanges=*/false);
    ResetSMTPConnection(*answer, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

void SetAutoResponderClockForTesting(TDateTime (*Clock)()) { ResponderClock.store(Clock); }

} // namespace corvane
