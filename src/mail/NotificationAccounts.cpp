#include "mail/NotificationAccounts.h"

#include <algorithm>
#include <memory>

#include "accounts/AccountRecord.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "mail/AccountForward.h"
#include "mail/ContentFilterUnit.h"
#include "mail/FilterConditions.h"
#include "mail/FilterScan.h"
#include "mail/MailToIM.h"
#include "mail/MailboxFiles.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/NotificationMessages.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

// Bytes of the message's text read for the notices: they are short, and a
// huge message is not read whole for them.
constexpr int64_t NoticeTextLimit = 1 << 20;
// Source bytes of one encoded word: its Base64 form with the charset and
// the markers stays within 75 characters.
constexpr size_t EncodedWordBytes = 45;

// Notices being sent on this thread: see SendNotices.
thread_local int32_t NoticeNesting = 0;

class TNoticeNesting {
public:
    TNoticeNesting() { ++NoticeNesting; }
    ~TNoticeNesting() { --NoticeNesting; }
    TNoticeNesting(const TNoticeNesting&) = delete;
    TNoticeNesting& operator=(const TNoticeNesting&) = delete;
};

size_t UTF8SequenceLength(std::string_view Text, size_t At) {
    const auto lead = static_cast<unsigned char>(Text[At]);
    size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A broken sequence ends where its continuation bytes end.
    size_t len = 1;
    while (len < n && At + len < Text.size() && (static_cast<unsigned char>(Text[At + len]) & 0xC0) == 0x80) ++len;
    return len;
}

// Every line break (CR LF, a lone CR or LF) as CR LF; NUL bytes dropped.
std::string CRLFLines(std::string_view Text) {
    std::string r;
    r.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r') {
            if (i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
            r += "\r\n";
        } else if (c == '\n') {
            r += "\r\n";
        } else if (c != '\0') {
            r += c;
        }
    }
    return r;
}

// One header line's worth of text: each line break and control byte made
// one blank, trimmed.
std::string OneLine(std::string_view Text) {
    std::string r;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        r += static_cast<unsigned char>(Text[i]) < 0x20 ? ' ' : Text[i];
    }
    return Trim(r);
}

// Text as it may stand in a header: unchanged when it is ASCII and fits on
// one line with its field name, else RFC 2047 words of at most 75
// characters on folded lines. A long subject (a folded one made one line,
// or a large Size in the subject) would otherwise pass the 998 characters
// a line may hold, and relays refuse such a notice.
std::string EncodeNoticeHeader(std::string_view Text) {
    constexpr size_t PlainLimit = 998 - sizeof("Subject: ") + 1;
    if (Text.size() <= PlainLimit &&
        std::none_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::string(Text);
    std::string r;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = start;
        while (end < Text.size()) {
            const size_t len = UTF8SequenceLength(Text, end);
            if (end + len - start > EncodedWordBytes && end > start) break;
            end += len;
        }
        if (!r.empty()) r += "\r\n ";
        r += EncodeHeaderWord(Text.substr(start, end - start), "utf-8", teBase64);
        start = end;
    }
    return r;
}

// The lines of a readable file, each followed by CR LF; empty otherwise.
std::string FileLines(std::string_view Name) {
    if (Name.empty()) return {};
    std::string path;
    ExpandConfigPath(Name, {}, /*Flag=*/false, /*KeepEmpty=*/false, path);
    if (!FileExistsByName(path, false)) return {};
    std::string content;
    LoadFileToString(path, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/true, nullptr, content);
    std::string r = CRLFLines(content);
    if (!r.empty() && r.compare(r.size() - 2, 2, "\r\n") != 0) r += "\r\n";
    return r;
}

// The items of one notice and its body part, with SMSFile's lines and
// SMSBody in front.
std::string NoticeText(TSMTPConnection& Conn, const TUserSetting& Account, const std::string& Sender,
                       const std::string& Recipient, const std::string& Subject, const std::string& Part) {
    std::string text;
    if (Account.SendFrom) text += "F: " + Sender + " ";
    if (Account.SendTo) text += "T: " + Recipient + " ";
    if (Account.SendSubject) text += "S: " + Subject + " ";
    if (Account.SendDateTime) text += "D: " + FormatDateTime("c", Now()) + " ";
    if (Account.SendBody) text += Part;
    text = FileLines(Account.SMSFile.View()) + text;
    if (!Account.SMSBody.Empty())
        text = ExpandSystemVariables(Conn, Account.SMSBody.View(), /*Restricted=*/false, /*URLEncode=*/false) +
               "\r\n" + text;
    return CRLFLines(text);
}

// Writes and sends notice K of Count (Count above 1 marks the parts).
// False when its file could not be written.
bool SendNotice(TSMTPConnection& Conn, const TUserSetting& Account, const std::string& Sender,
                const std::string& Recipient, const std::string& Subject, const std::string& Part, int32_t K,
                int32_t Count) {
    auto notice = std::make_unique<TSMTPConnection>();
    notice->Public.RecurseCount = Conn.Public.RecurseCount;
    notice->Public.From = "<>";
    TTextFile f;
    std::string fileName;
    if (!CreateGeneratedMessageFile(f, fileName)) return false;
    notice->FileName = fileName;
    notice->Public.MsgID = NewUniqueID();

    const std::string marker = Count > 1 ? std::to_string(K) + "/" + std::to_string(Count) : std::string();
    const std::string text = NoticeText(Conn, Account, Sender, Recipient, Subject, Part);
    const std::string target = Account.MailAddress.Str();
    // A notice of a message with the null sender (a report) is from the
    // account itself: "From: <>" names nobody, and readers take it as broken.
    const std::string from = ExtractEmailAddress(Sender).empty() ? Recipient : Sender;
    // The text is UTF-8 (the message's text parts are converted to it), so
    // the notice says so: without a charset a reader takes it for ASCII.
    // The subject line is written here, not by the header block, which
    // would join its folded lines into one of any length.
    WriteMessageHeaders(f, from, target, {}, Conn.ClientSocket, /*NoSubject=*/true, /*NoMessageId=*/false,
                        /*WithContentType=*/true, {});
    const std::string subjectText = Account.SMSIntoSubject ? (marker.empty() ? text : marker + " " + text)
                                                           : (marker.empty() ? Subject : Subject + " " + marker);
    Write(f, "Subject: " + EncodeNoticeHeader(OneLine(subjectText)) + "\r\n");
    Write(f, "\r\n");
    // Message files are carried dot-stuffed.
    std::string body;
    bool afterLineFeed = true;
    StuffDotsBlock(text + "\r\n\r\n", afterLineFeed, body);
    Write(f, body);
    CloseFile(f);
    if (IOResult() != 0) {
        DeleteFileByName(fileName, false);
        ResetSMTPConnection(*notice, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
        return false;
    }

    switch (Account.SMSSender) {
    case lsSender: notice->Public.From = Conn.Public.From; break;
    case lsOwner: {
        // The envelope sender goes into queue files line by line.
        const std::string owner = HeaderSafe(
            ExpandSystemVariables(Conn, Account.SMSFrom.View(), /*Restricted=*/false, /*URLEncode=*/false));
        notice->Public.From = ExtractEmailAddress(owner, /*Bare=*/false);
        break;
    }
    default: break;
    }
    LogLine(ltSMTP, "SYSTEM", "Notification sent to " + HeaderSafe(target), 1);
    if (Account.IMNotify)
        SendMessageAsIM(fileName, target, {}, /*DeleteAfter=*/true);
    else
        SendInternalEmail(*notice, target, /*DeleteAfter=*/true, /*SkipDeliveryAgent=*/false,
                          /*ApplyFileChanges=*/false);
    ResetSMTPConnection(*notice, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
    return true;
}

void SendNotices(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address) {
    int32_t count = std::max<int32_t>(Account.SMSCount, 1);
    // A notice that reaches a notification account again (its own target,
    // or accounts pointing at each other) would be multiplied by the notice
    // count at every level up to the nesting limit: the deliveries of a
    // notice send one notice each.
    if (NoticeNesting > 0) count = 1;
    const TNoticeNesting nesting;

    std::string sender;
    GetAddressField(Conn, "From: ", sender);
    sender = DecodeHeaderText(sender);
    if (!Account.SMSFrom.Empty())
        sender = ExpandSystemVariables(Conn, Account.SMSFrom.View(), /*Restricted=*/false, /*URLEncode=*/false);
    sender = OneLine(sender);
    // The recipient the dispatch was made for: the connection's current
    // recipient is another one when a forward led here.
    const std::string recipient = OneLine(ExtractEmailAddress(Address));
    std::string subject = DecodeHeaderText(GetFileHeaderValue(Conn.FileName.View(), "Subject: "));
    if (!Account.SMSSubject.Empty())
        subject = ExpandSystemVariables(Conn, Account.SMSSubject.View(), /*Restricted=*/false, /*URLEncode=*/false);
    subject = OneLine(subject);

    std::vector<std::string> parts;
    if (Account.SendBody && Account.Size > 0) {
        std::string text;
        int32_t cursor = 0;
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(Account.Size) * count * 4 + 8, NoticeTextLimit);
        GetMessageBodyText(Conn.FileName.Str(), text, static_cast<int32_t>(want), cursor, {}, nullptr, 0,
                           /*SkipNamedParts=*/true, false, nullptr, false, false, nullptr, nullptr);
        parts = SplitNoticeText(TrimWhitespace(text), Account.Size, count);
    }
    const int32_t partCount = count > 1 ? static_cast<int32_t>(parts.size()) : 1;
    for (int32_t k = 1; k <= count; ++k) {
        const std::string part = static_cast<size_t>(k) <= parts.size() ? parts[k - 1] : std::string();
        if (!SendNotice(Conn, Account, sender, recipient, subject, part, k, partCount)) return;
        if (!Account.SendBody || static_cast<size_t>(k) >= parts.size()) return;
    }
}

} // namespace

std::vector<std::string> SplitNoticeText(std::string_view Text, int32_t Size, int32_t MaxParts) {
    std::vector<std::string> parts;
    if (Size < 1) return parts;
    size_t at = 0;
    while (at < Text.size() && static_cast<int32_t>(parts.size()) < MaxParts) {
        const size_t start = at;
        for (int32_t n = 0; n < Size && at < Text.size(); ++n)
            at += Text.compare(at, 2, "\r\n") == 0 ? 2 : UTF8SequenceLength(Text, at);
        parts.emplace_back(Text.substr(start, at - start));
    }
    return parts;
}

bool NotificationFilterMatches(TSMTPConnection& Conn, const TUserSetting& Account) {
    const TNotificationFilter& filter = Account.Filter;
    switch (filter.FilterType) {
    case ftAll: return true;
    case ftFilter: break;
    default: return false;
    }
    bool result = false;
    TContentFilterRecord record;
    std::string file;
    if (!Account.SMSFilterFile.Empty())
        ExpandConfigPath(Account.SMSFilterFile.View(), {}, /*Flag=*/false, /*KeepEmpty=*/false, file);
    if (!file.empty() && FileExistsByName(file, false)) {
        TContentFilters filters;
        LoadContentFilters(file, filters, /*IncludeSystem=*/false);
        if (!filters.empty()) result = EvaluateFilterConditions(Conn, filters[0].Conditions, record);
    } else {
        // The scan behind a body condition reads its entries from the list.
        TContentFilterConditions conditions(1);
        TContentFilterCondition& c = conditions[0];
        c.HeaderType = filter.HeaderType;
        c.ContainType = filter.ContainType;
        c.Contain = filter.Contain.Str();
        record.Conditions = &conditions;
        result = IsScanKind(c.HeaderType)
                     ? EvaluateBodyCondition(Conn, c.HeaderType, c.ContainType, record, c.Contain, 0)
                     : EvaluateHeaderCondition(Conn, c.HeaderType, c.ContainType, -1, 0, {}, c.Contain);
        record.Conditions = nullptr;
    }
    ClearContentFilterRecord(record);
    return result == (filter.Send != 0);
}

bool DeliverToNotification(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address) {
    if (NotificationFilterMatches(Conn, Account)) SendNotices(Conn, Account, Address);
    if (Conn.Public.From.View() == "<>") return true;
    // A forward copy that was neither delivered nor queued keeps the
    // message, as the other account kinds' forwards do.
    return AccountForward(Conn, Trim(Account.SMSForwardCopy.View()),
                          MakeNoReplyAddress(Conn.Public.From.View(), Account.TrueDomainIndex),
                          /*SkipDeliveryAgent=*/false, /*AgentFlag=*/false, /*ExpandGroups=*/false,
                          /*Account=*/nullptr, /*LogLine=*/true);
}

} // namespace corvane
