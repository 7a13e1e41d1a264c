/*
 * Decides when timed tasks are due, evaluates small condition strings, builds sender addresses,
 * server URLs and SMS requests, and converts data and text for the services. A schedule test runs
 * from the list to its items, with LastRun, owned by the caller, carrying the state between calls.
 * AppendConditionToken writes the pieces of the language that EvaluateConditionString reads.
 * GetBaseURL falls back on BuildServerURL, and SendSMSThroughControlService passes the text from
 * BuildSMSRequest to the control service. The active-update check alone keeps state here, the last
 * message file, under its own mutex.
 */
#include "runtime/ServerHelpers.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "lib/Base64.h"
#include "lib/MailAddresses.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "lib/URLParts.h"
#include "lib/Zlibex.h"
#include "net/WinsockExtras.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"
#include "runtime/ConfigSave.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane {

// ---- Schedules ----

TDateTime SecondsToDays(double Seconds) { return Seconds / 86400.0; }

namespace {
// Byte 0 is shifted in last and so ends up lowest: WeekDays[0] = 2 gives mask 2, bit 1, the first
// of the month. Day 31 is the top bit of byte 3.
uint32_t DayMask(const TItemSchedule& Item) {
    uint32_t mask = 0;
    for (int i = 3; i >= 0; --i) mask = (mask << 8) | Item.WeekDays[i];
    return mask;
}

double TimeOfDay(TDateTime T) { return T - std::floor(T); }

// Whole minutes since the epoch, rounded through milliseconds so that a
// value a hair below a minute's start counts in that minute.
int64_t WholeMinutes(TDateTime T) { return std::llround(T * 86400000.0) / 60000; }
} // namespace

void UnpackDayBits(const TItemSchedule& Item, bool (&Days)[31]) {
    const uint32_t mask = DayMask(Item);
    for (int d = 1; d <= 31; ++d) Days[d - 1] = (mask >> d) & 1;
}

// The day test comes first, so a LastRun of 0 stays 0 on a day the item does not allow. Apart from
// that first start, LastRun is not changed here; a caller that does not record its run finds an
// every item still due at the next call.
bool IsScheduleItemDueAt(TDateTime& LastRun, const TItemSchedule& Item, TDateTime Now) {
    const uint8_t type = Item.ScheduleType;
    uint16_t year, month, day;
    switch (type) {
    case stEvery:
    case stOnce: {
        const int32_t weekday = DayOfWeek(Now);
        if (weekday < 1 || weekday > 7 || !Item.WeekDays[weekday - 1]) return false;
        break;
    }
    case stMonthlyEvery:
    case stMonthlyOnce:
        DecodeDate(Now, year, month, day);
        if (!((DayMask(Item) >> day) & 1)) return false;
        break;
    default:
        return false;
    }
    if (type == stEvery || type == stMonthlyEvery) {
        // Set before the window test, so the interval also starts counting outside the window.
        // With Every = 3600 and a first call at 10:00, the item is due from 11:00.
        if (LastRun == 0) LastRun = Now;
        if (!Item.WholeDay) {
            const double t = TimeOfDay(Now);
            const double start = TimeOfDay(Item.Between[0]);
            const double end = TimeOfDay(Item.Between[1]);
            // A start at or after the end means a window across midnight: for 22:00 to 06:00,
            // 12:00 is outside, while 23:00 and 05:00 are inside. Equal times exclude nothing, and
            // both limits belong to the window.
            const bool outside = start >= end ? (t < start && t > end) : (t < start || t > end);
            if (outside) return false;
        }
        return Now >= LastRun + SecondsToDays(Item.Every);
    }
    if (WholeMinutes(Now) == WholeMinutes(LastRun)) return false;
    uint16_t hour, minute, sec, msec;
    DecodeTime(Now, hour, minute, sec, msec);
    // An exact comparison of floating-point values: OnceAt must be a bare time of day without date
    // or seconds, as EncodeTime makes it. A minute in which no call is made is not caught up
    // later.
    return EncodeTime(hour, minute, 0, 0) == Item.OnceAt;
}

bool IsScheduleItemDue(TDateTime& LastRun, const TItemSchedule& Item) {
    return IsScheduleItemDueAt(LastRun, Item, corvane::Now());
}

bool IsScheduleDueAt(TDateTime& LastRun, const TSchedule& Schedule, TDateTime Now) {
    // The record holds seven items; a damaged Count above that reads no
    // further than the record.
    const int count = Schedule.Count < 7 ? Schedule.Count : 7;
    // All items share one LastRun and the first due item ends the loop, so their order matters: an
    // every item that meets a LastRun of 0 sets it before the later items are tested.
    for (int i = 0; i < count; ++i)
        if (IsScheduleItemDueAt(LastRun, Schedule.Item[i], Now)) return true;
    return false;
}

bool IsScheduleDue(TDateTime& LastRun, const TSchedule& Schedule) {
    return IsScheduleDueAt(LastRun, Schedule, corvane::Now());
}

// ---- Conditions ----

namespace {
// One reading position shared by all levels of the recursion. Calls counts the levels now active,
// not the calls made, and Depth the groups still open.
struct TConditionState {
    std::string_view Text;
    size_t Pos = 0;
    int32_t Depth = 0;
    int32_t Calls = 0;
    bool Fault = false;
};

// Reads up to the end of the text or the group's ")", or just one operand (a byte or a whole
// group) when Single. For 1&(0|1), the "&" asks for a single operand, which opens the group; the
// group gives 0|1 = 1, and 1&1 = 1. Operands are raw byte values, so the digit "0" counts as true.
uint8_t EvaluateConditionPart(TConditionState& S, bool Single) {
    uint8_t value = 0;
    bool read = false;
    // Every "(", "&" and "|" recurses; bound the stack a hostile text can take.
    if (++S.Calls > MaxConditionDepth * 2) {
        // Calls is not taken back on this path; Fault ends the loops of all outer levels and the
        // result is discarded.
        S.Fault = true;
        return 0;
    }
    while (!S.Fault) {
        // A ")" without its "(" makes Depth negative and ends the evaluation with the value so
        // far. A group left open just ends with the text.
        if (S.Pos >= S.Text.size() || S.Depth < 0 || (Single && read)) break;
        const char c = S.Text[S.Pos++];
        read = true;
        if (c == '&') {
            // The right operand is read even when value is already 0, since Pos has to move past
            // it. The operation is bitwise: operands 1 and 2 would give 0.
            value &= EvaluateConditionPart(S, true);
        } else if (c == '|') {
            value |= EvaluateConditionPart(S, true);
        } else if (c == '(') {
            ++S.Depth;
            value = EvaluateConditionPart(S, false);
        } else if (c == ')') {
            --S.Depth;
            break;
        } else {
            value = static_cast<uint8_t>(c);
        }
    }
    --S.Calls;
    return value;
}
} // namespace

bool EvaluateConditionString(std::string_view Text) {
    if (Text.empty()) return false;
    TConditionState s;
    s.Text = Text;
    const uint8_t value = EvaluateConditionPart(s, false);
    return !s.Fault && value != 0;
}

void AppendConditionToken(uint8_t Truth, bool IsAnd, int32_t OpenCount, int32_t CloseCount, bool WithOperator,
                          std::string& Result) {
    // Result is replaced, not extended; joining the tokens is up to the caller.
    Result.clear();
    if (WithOperator) Result += IsAnd ? '&' : '|';
    if (OpenCount > 0) Result.append(static_cast<size_t>(OpenCount), '(');
    Result += static_cast<char>(Truth);
    if (CloseCount > 0) Result.append(static_cast<size_t>(CloseCount), ')');
    // The cut takes the end of the token, so closing parentheses go first.
    if (Result.size() > 255) Result.resize(255);
}

// ---- Addresses and URLs ----

void GetMailerDaemonAddress(std::string_view Domain, std::string& Result) {
    const TmailStructure& s = MailSettings();
    std::string domain(Domain);
    if (domain.empty()) GetDomainName(0, domain);
    std::string mailbox = s.SystemSenderMailbox.Str() + "@";
    if (mailbox.size() > 32) mailbox.resize(32);
    const std::string name = EncodeHeaderIfNeeded(s.SystemSenderName.View(), "utf-8", teBase64);
    Result = name + " " + ExtractEmailAddress(mailbox + domain, /*Bare=*/false);
}

void BuildServerURL(std::string_view Path, bool Secure, std::string_view Host, std::string_view User,
                    std::string& Result) {
    const TmailStructure& s = MailSettings();
    std::string address, hostName;
    uint16_t port = 0;
    ParseHostAddressPort(Host.empty() ? s.ServerName.View() : Host, 0, address, hostName, port);
    std::string host = address.empty() ? hostName : address;
    // An IPv6 address needs its brackets back, or its port cannot be told apart.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const uint16_t defaultPort = Secure ? 443 : 80;
    // Port 0 stands for "none given" since the parse above uses 0 as its default. With Secure, a
    // settings port of 8443 adds ":8443", while 443 adds nothing.
    if (port == 0) port = Secure ? s.WebHTTPSPort : s.WebHTTPPort;
    Result = Secure ? "https://" : "http://";
    if (!User.empty()) Result.append(User).append("@");
    Result += host;
    if (port != defaultPort && port != 0) Result += ":" + std::to_string(port);
    // Path goes in unchanged, so it has to bring its own leading "/".
    Result.append(Path);
}

void GetBaseURL(std::string_view Configured, std::string_view Path, bool Secure, bool TrailingSlash,
                std::string& Result) {
    // TrailingSlash has no effect on the fallback, just as Path and Secure have none on a
    // configured URL.
    if (Configured.empty()) {
        BuildServerURL(Path, Secure, {}, {}, Result);
        return;
    }
    Result = Configured;
    if (TrailingSlash && Result.back() != '/') Result += '/';
}

std::string NormalizeURL(std::string_view URL, bool AddSlash, bool DropScheme) {
    std::string url(URL);
    if (url.empty()) return url;
    // AddSlash wins over DropScheme, and the path is then kept.
    if (AddSlash) {
        if (url.back() != '/') url += '/';
        return url;
    }
    const size_t scheme = url.find("://");
    // Without a scheme the text comes back whole, its path included.
    if (scheme == std::string::npos) return url;
    if (DropScheme) {
        url.erase(0, scheme + 3);
        const size_t slash = url.find('/');
        if (slash != std::string::npos) url.erase(slash);
    } else {
        const size_t slash = url.find('/', scheme + 3);
        if (slash != std::string::npos) url.erase(slash);
    }
    return url;
}

// ---- Data and text ----

void CompressToBase64(const void* Buffer, int32_t Count, std::string& Result) {
    const std::string_view data(static_cast<const char*>(Buffer), Count > 0 ? size_t(Count) : 0);
    Base64Encode(ZCompressAnsiString(data, zcDefault), Result);
}

bool DecompressFromBase64(std::string_view Text, void* Buffer, int32_t Size) {
    const std::string decoded = Base64Decode(Text);
    std::string data;
    if (!ZDecompressAnsiString(decoded, /*EmptyOnError=*/true, data) && !decoded.empty()) data = decoded;
    // Bytes of Buffer beyond the data keep their old contents and the count is not reported, so
    // the caller should initialise Buffer first.
    if (Size > 0 && !data.empty()) std::memcpy(Buffer, data.data(), data.size() < size_t(Size) ? data.size() : Size);
    return true;
}

// "250-a", "250-b" and "250 c" on three lines leave "250 c". A last line without an LF stays even
// if its fourth byte is "-"; one that ends in an LF is removed, leaving an empty text.
void StripReplyContinuationLines(std::string& Text) {
    size_t lf;
    while ((lf = Text.find('\n')) != std::string::npos && Text.size() >= 4 && Text[3] == '-') Text.erase(0, lf + 1);
}

std::string GetPrimaryAlias(std::string_view List) { return std::string(List.substr(0, List.find(';'))); }

bool SplitSubjectAndBody(std::string_view Text, std::string& Subject, std::string& Body) {
    constexpr std::string_view tag = "Subject: ";
    const size_t lf = Text.find('\n');
    const std::string_view first = Text.substr(0, lf);
    // The tag must stand at the very start in this exact case. It holds no LF, so a match lies
    // wholly in the first line and the substr below stays in range.
    if (Text.substr(0, tag.size()) == tag) {
        Subject = Trim(first.substr(tag.size()));
        Body = lf == std::string_view::npos ? std::string() : Trim(Text.substr(lf + 1));
    } else {
        Subject = Trim(first);
        Body = Trim(Text);
    }
    return true;
}

// ---- Hand-overs ----

std::string BuildSMSRequest(std::string_view Number, std::string_view Text, std::string_view Sender,
                            std::string_view User, std::string_view MessageId, std::string_view Name) {
    // Line breaks are replaced first, so a space beside a break forms a pair that the second
    // replacement reduces.
    const std::string text = ReplaceString(ReplaceString(Text, "\r\n", " ", ReplaceAllFlag), "  ", " ", ReplaceAllFlag);
    const size_t q = Number.find('?');
    std::string query;
    if (q != std::string_view::npos) {
        std::string raw(Number.substr(q + 1));
        // Further "?" count as separators too: "123?a=1?b=2" gives the parameters "a=1&b=2".
        for (char& c : raw)
            if (c == '?') c = '&';
        RemoveDuplicateParams(raw, query);
    }
    bool found = false;
    std::string ignored;
    QueryParameter("maxmsgs", query, '&', /*SetMode=*/false, {}, /*IgnoreCase=*/true, &found, ignored);
    // One message is the default unless the number brings its own maxmsgs. The query now holds at
    // least this parameter, so the prefixes added below can end in "&".
    if (!found) query = "maxmsgs=1&" + query;
    if (!User.empty()) {
        std::string withUser;
        QueryParameter("user", query, '&', /*SetMode=*/true, User, /*IgnoreCase=*/true, nullptr, withUser);
        query = "authenticated=1&" + withUser;
    }
    if (!MessageId.empty()) query = "msgid=" + URLEncode(MessageId) + "&" + query;
    if (!Name.empty()) query = "name=" + URLEncode(Name) + "&" + query;
    return "data=" + URLEncode(text) + "&number=" + URLEncode(Number.substr(0, q)) +
           "&sender=" + URLEncode(ExtractEmailAddress(Sender)) + "&" + query;
}

bool SendSMSThroughControlService(std::string_view Number, std::string_view Text, std::string_view Sender,
                                  std::string_view User, std::string_view MessageId, std::string_view Name) {
    if (Text.empty()) return false;
    const std::string request = BuildSMSRequest(Number, Text, Sender, User, MessageId, Name);
    std::string reply;
    // The reply text is dropped; the caller learns only whether the call succeeded.
    return CallControlService(reply, {"SMSHTTP", request, {}, {}, {}, {}, {}, {}}, SMSHandOverTimeOut);
}

bool ProcessAntivirusActiveUpdate(std::string_view MessageFile) {
    static std::mutex lastLock;
    // Never destroyed: a delivery thread may still check while the process exits.
    static std::string& lastFile = *new std::string;
    {
        std::lock_guard<std::mutex> guard(lastLock);
        // Only the latest file is remembered: the sequence A, B, A looks at A twice.
        if (lastFile == MessageFile) return false;
        // Recorded before the subject is read, so a hand-over that fails is not tried again when
        // the same file comes next. The lock ends here and is not held while the file is read or
        // the settings are saved.
        lastFile = MessageFile;
    }
    const std::string subject = GetHeaderValueEx({}, "Subject:", hvFirst, {}, MessageFile);
    constexpr std::string_view trigger = "Antivirus Active Update";
    if (subject.size() < trigger.size() || !SameText(std::string_view(subject).substr(0, trigger.size()), trigger))
        return false;
    // Counted and saved before the control service is asked, so the count includes updates that
    // could not be activated.
    ++MailSettings().AVUpdatesReceived;
    SaveConfig(/*SkipDomains=*/true, /*TouchOnly=*/false, "System/ActiveUpgradeTrigger");
    const bool result = SendServiceCommand(stControl, 0x500, 0, 0);
    FileLog(GetCurrentThreadId(), ltSMTP, "SYSTEM",
            std::string("Active Update ") + (result ? "activated" : "could not be activated"), 1, 0);
    return result;
}

} // namespace corvane
