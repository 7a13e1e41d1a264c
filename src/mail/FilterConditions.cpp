/*
 * Decides whether a message on an SMTP connection meets the conditions of a content filter. The
 * list evaluation goes through the conditions in order and passes each to a guarded single
 * evaluation, which holds a filter session, logs exceptions and picks the test by the condition's
 * expression kind. Header kinds are answered directly or turned into a text or list of items that
 * ends in one common text comparison. Conditions are shared by delivery threads, so operands are
 * expanded and rewritten in local copies only. What outlives a call here is the clock hook, a
 * per-thread cache of compiled expressions and a per-thread session nesting count.
 */
#include "mail/FilterConditions.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/GroupMembership.h"
#include "accounts/IMAPTools.h"
#include "accounts/LocalAddresses.h"
#include "accounts/PatternUnit.h"
#include "lib/AnsiStrings.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/MailAddresses.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/NumberUnit.h"
#include "lib/RegEx.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/XMLText.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/FileVirusCheck.h"
#include "mail/FilterLibrary.h"
#include "mail/FilterScan.h"
#include "mail/MessageFiles.h"
#include "mail/RFC822Checks.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "net/DNSUnit.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/DBTypes.h"
#include "runtime/HostLists.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Null stands for the system clock, so SetFilterConditionsClock(nullptr) restores it. Atomic
// because it can be set while delivery threads read it.
std::atomic<TDateTime (*)()> ClockHook{nullptr};

TDateTime LocalNow() {
    // Loaded once into a local: testing and calling the atomic separately could call a null
    // pointer if the hook were reset in between.
    TDateTime (*clock)() = ClockHook.load();
    return clock ? clock() : Now();
}

// The items of a ";" list, trimmed, empty ones left out.
std::vector<std::string> TrimmedListItems(std::string_view List) {
    std::vector<std::string> items;
    size_t pos = 0;
    // The "<=" lets the text after the last ";" count as an item and ends the loop once pos passes
    // the size. "a; ;b" gives "a" and "b"; an empty list gives one empty item, which is dropped.
    while (pos <= List.size()) {
        size_t semi = List.find(';', pos);
        if (semi == std::string_view::npos) semi = List.size();
        std::string item = Trim(List.substr(pos, semi - pos));
        if (!item.empty()) items.push_back(std::move(item));
        pos = semi + 1;
    }
    return items;
}

std::string JoinItems(const std::vector<std::string>& Items) {
    std::string r;
    for (const std::string& i : Items) {
        // Relies on the items being non-empty, as TrimmedListItems leaves them: the separator is
        // put only once the result holds text.
        if (!r.empty()) r += ';';
        r += i;
    }
    return r;
}

// A header of the message file, first occurrence, encoded words decoded.
std::string MessageHeader(const TSMTPConnection& Conn, std::string_view Field, int32_t Mode = hvFirst) {
    // Before the message has a file there is no header to read, and the condition is compared with
    // an empty text.
    const std::string file = Conn.FileName.Str();
    if (file.empty()) return {};
    return DecodeHeaderText(GetHeaderValueEx({}, Field, Mode, {}, file));
}

std::string RemoteIP(const TSMTPConnection& Conn) {
    std::string ip;
    GetRemoteIP(Conn, ip);
    return ip;
}

// The envelope recipients; LastRecipient joins them while the message has
// no file yet (it is the recipient being received).
std::vector<std::string> EnvelopeRecipients(const TSMTPConnection& Conn, bool OnlyWhenDifferent) {
    std::vector<std::string> items = TrimmedListItems(Conn.Recipient);
    if (Conn.FileName.Str().empty()) {
        const std::string last = Conn.LastRecipient.Str();
        // Only the last item is compared. With Recipient "a;b" and LastRecipient "b",
        // OnlyWhenDifferent gives a, b and without it a, b, b; a LastRecipient of "a" is appended
        // in both cases.
        if (!last.empty() && (!OnlyWhenDifferent || items.empty() || items.back() != last)) items.push_back(last);
    }
    return items;
}

// Membership of Address for the sender/recipient test.
bool IsMember(std::string_view Address, std::string_view List, int32_t Flags) {
    // Without a list the question becomes whether the account exists. Bit 0x08 asks for a member;
    // without the bit the answer is turned round and asks for a non-member.
    const bool found = List.empty() ? AccountExists(Address) : IsAddressInMemberList(Address, List);
    return (Flags & 0x08) ? found : !found;
}

// Flags is a bit set: 0x01 tests the recipients instead of the sender, 0x02 asks for remote
// instead of local, 0x04 adds the membership test to a local address, and 0x08 gives that test its
// direction. So 13 (0x01, 0x04 and 0x08) asks for a local recipient who is a member. Bit 0x02 is
// looked at first, which leaves 0x04 without effect beside it.
bool SenderRecipientTest(TSMTPConnection& Conn, int32_t Flags, std::string_view List) {
    if (Flags & 0x01) {
        const std::vector<std::string> recipients = TrimmedListItems(Conn.Recipient);
        const std::string list = JoinItems(recipients);
        const int32_t count = static_cast<int32_t>(recipients.size());
        // With no recipients the answer is fixed here: the remote test holds and the local one
        // does not. It also keeps front() below from being called on an empty vector.
        if (count == 0) return (Flags & 0x02) != 0;
        if (Flags & 0x02) return !AreLocalAddresses(list, count, /*Any=*/false);
        const bool local = AreLocalAddresses(list, count, /*Any=*/true);
        // With several recipients the membership test looks at the first one only, while the local
        // test before it was asked for the whole list.
        if (local && (Flags & 0x04)) return IsMember(recipients.front(), List, Flags);
        return local;
    }
    const std::string sender = Conn.Public.From.Str();
    bool local = IsLocalDomain(sender, false);
    if (Flags & 0x02) return !local;
    if (local && (Flags & 0x04)) local = IsMember(sender, List, Flags);
    return local;
}

// Holds when the remote address is listed, hence the negated result of the lookup. An empty Zone
// means the zones come from rbl.dat; a given Zone is passed on by itself with zones left empty.
// Without a remote address, or with no zones from the file, the condition does not hold.
bool BlockListTest(const TSMTPConnection& Conn, std::string_view Zone, std::string_view Pattern) {
    const std::string ip = RemoteIP(Conn);
    if (ip.empty()) return false;
    std::string zones;
    if (Zone.empty()) {
        const std::string file = GetConfigPath() + "rbl.dat";
        if (TSmallFilesCache* cache = SmallFilesCache())
            cache->GetFile(file, zones, /*BelieveNonExistence=*/true, nullptr);
        else
            LoadFileToString(file, false, false, true, nullptr, zones);
        if (zones.empty()) return false;
    }
    std::string reason;
    return !CheckDNSBlackLists(ip, reason, 255, zones, Zone, Pattern);
}

// A folder path in one form for comparing: "\" separators, no trailing
// one, lower case.
std::string ComparablePath(std::string_view Path) {
    std::string r;
    FormatDirectory(Path, /*KeepTrailingDelimiter=*/false, /*ConvertSlashes=*/true, /*ReplaceSlashes=*/true,
                    /*CollapseDoubled=*/true, r);
    return LowerCase(r);
}

// Brings the configured spam folder name, in whatever case it was written, to the one alias
// "~spam", so FolderTest compares both spellings as the same folder.
std::string SpamFolderAlias(std::string_view Folder) {
    if (LowerCase(Folder) == LowerCase(GetSpamFolderName())) return "~spam";
    return std::string(Folder);
}

bool FolderTest(const TSMTPConnection& Conn, std::string_view Value) {
    // The target is resolved into a local copy on every evaluation: the
    // condition is shared by every delivery thread and is never written.
    std::string target(Value);
    // Taken before the parse, because target serves afterwards as the folder part alone. Without a
    // ":" find gives npos and the whole text is the address.
    const std::string address = target.substr(0, target.find(':'));
    TUserSetting account{};
    std::string path;
    // Result 2 is a folder inside an account's mailbox, result 1 a path used as it stands. For the
    // rest there is no path to compare, so the folder name itself is compared with LastRecipient.
    switch (ParseAccountFolderTarget(target, account)) {
    case 2: {
        GetAccountMailboxPath(account, address, path);
        path += "\\" + SpamFolderAlias(target);
        break;
    }
    case 1:
        path = target;
        break;
    default:
        return LowerCase(SpamFolderAlias(target)) == Conn.LastRecipient.Str();
    }
    return ComparablePath(FolderOfPath(Conn.FileName.Str())) == ComparablePath(path);
}

// CHECKPOINT as local date-time; false when it is no valid DOS date-time.
bool DosDateTimeToLocal(uint32_t Dos, TDateTime& Result) {
    // The high word is the date (7 bits year from 1980, 4 month, 5 day), the low word the time (5
    // bits hour, 6 minute, 5 seconds halved). Date 0x5A21 gives 45, 1 and 1, which is 1 January
    // 2025; time 0x6000 gives 12:00:00.
    const uint16_t date = static_cast<uint16_t>(Dos >> 16);
    const uint16_t time = static_cast<uint16_t>(Dos & 0xFFFF);
    const uint16_t seconds = static_cast<uint16_t>((time & 0x1F) * 2);
    TDateTime d = 0, t = 0;
    // Five bits doubled reach 62, so the stored values 30 and 31 (60 and 62 seconds) are turned
    // down here.
    if (seconds > 59) return false;
    if (!TryEncodeDate(static_cast<uint16_t>((date >> 9) + 1980), (date >> 5) & 0x0F, date & 0x1F, d)) return false;
    if (!TryEncodeTime(time >> 11, (time >> 5) & 0x3F, seconds, 0, t)) return false;
    Result = d + t;
    return true;
}

// A TDateTime counts in days, so the number of days is added as it is. With "3" and a checkpoint
// of 10 March 14:00 the condition holds from 13 March 14:00 on. Without a valid checkpoint the
// message has no age and the condition does not hold.
bool AgeTest(const TSMTPConnection& Conn, std::string_view Days) {
    TDateTime checkpoint = 0;
    if (!DosDateTimeToLocal(Conn.CHECKPOINT, checkpoint)) return false;
    return LocalNow() >= checkpoint + StrToNum(Days);
}

// Compares a list of values: 0x08 every item (an empty list holds), 0x10
// one item.
bool CompareList(uint8_t ContainType, std::string_view Operand, const std::vector<std::string>& Items, bool TextMode,
                 uint8_t Options) {
    // saAllItems wins when both list options are set. Negative comparisons apply to each item:
    // with ctNoContain the one-item mode holds as soon as a single item lacks the operand, and
    // only the all-items mode asks that none contains it. An empty list fails the one-item mode.
    if (Options & saAllItems) {
        for (const std::string& item : Items)
            if (!CompareConditionText(ContainType, Operand, item, TextMode, Options)) return false;
        return true;
    }
    for (const std::string& item : Items)
        if (CompareConditionText(ContainType, Operand, item, TextMode, Options)) return true;
    return false;
}

std::vector<std::string> AddressItems(std::string_view HeaderValue) {
    TAnsiStringList addresses;
    SplitAddressList(HeaderValue, &addresses, nullptr, false, false, false);
    std::vector<std::string> items;
    // Each entry is reduced to its address, so an item-wise test on To or Cc compares addresses
    // and not the header text around them.
    for (int32_t i = 0; i < addresses.Count(); ++i) items.push_back(ExtractEmailAddress(addresses.Get(i)));
    return items;
}

// Kinds answered without a comparison; false in Answered for the others.
bool DirectAnswer(TSMTPConnection& Conn, uint8_t HeaderType, int32_t RecipientIndex, uint8_t Options,
                  std::string_view Operand, bool& Answered) {
    // Set up front so that each case can simply return; only the default case takes it back, which
    // tells EvaluateHeaderCondition to go on to a comparison.
    Answered = true;
    const uint32_t size = static_cast<uint32_t>(Conn.Public.Size);
    switch (HeaderType) {
    case htHasAttachment: return true;
    case htAll: return true;
    case htAVChecked: return IsAVCheckedMatch(Conn, Options);
    // A negative index stands for the message as a whole, as EvaluateFilterConditions passes it;
    // otherwise the question is about one recipient.
    case htIsSpam: return RecipientIndex < 0 ? IsMessageSpam(Conn) : IsRecipientSpam(Conn, RecipientIndex);
    case htSMTPAuth: return Conn.Public.Auth != 0;
    case htLocalIP: return Conn.Public.IsLocalIP != 0;
    // Both sides are unsigned 32-bit values, so one with the top bit set counts as large and not
    // as negative. The limit itself is included in both kinds: a size of 1000 meets htSizeLower
    // and htSizeGreater with the operand 1000.
    case htSizeLower: return static_cast<uint32_t>(StrToNum(Operand)) >= size;
    case htSizeGreater: return size >= static_cast<uint32_t>(StrToNum(Operand));
    case htScore: {
        const int64_t n = StrToNum(Operand);
        const int64_t score = ClampSpamScore(Conn.Public.SpamHits);
        // The sign of the operand picks the direction: "5" holds for scores of 5 and more, "-5"
        // for scores of 5 and less.
        return n < 0 ? score <= -n : score >= n;
    }
    case htSenderRecipient: {
        // The operand is "flags;list", split at the first ";" so that the list may contain further
        // ones. Without a ";" the whole text is the flags and the list is empty, which turns the
        // membership test into an account lookup.
        const size_t semi = Operand.find(';');
        const std::string_view list = semi == std::string_view::npos ? std::string_view() : Operand.substr(semi + 1);
        return SenderRecipientTest(Conn, StrToNum(Operand.substr(0, semi)), list);
    }
    case htTimeCondition: return CheckTimeCondition(Operand);
    case htRBL: {
        // The operand is "zone;pattern"; an empty zone part makes BlockListTest read the zones
        // from rbl.dat.
        const size_t semi = Operand.find(';');
        const std::string_view pattern = semi == std::string_view::npos ? std::string_view() : Operand.substr(semi + 1);
        return BlockListTest(Conn, Trim(Operand.substr(0, semi)), pattern);
    }
    default:
        Answered = false;
        return false;
    }
}

// The time record, zero-filled to its 42 bytes.
struct TTimeRecord {
    // Byte 0 switches the weekday part on, with bytes 1 to 7 for Sunday to Saturday. Byte 8
    // switches the time part on, with doubles at 9 and 17. Byte 25 switches the date part on, with
    // doubles at 26 and 34, the last ending at byte 42.
    uint8_t Bytes[42] = {};
    double Double(size_t Offset) const {
        double d;
        // Copied instead of read through a cast pointer: offsets such as 9 and 17 are not aligned
        // for a double. Offset must be at most 34.
        std::memcpy(&d, Bytes + Offset, sizeof d);
        return d;
    }
};

// The compiled expressions of this thread by pattern: the scan tests a body
// condition against every line of a message, and compiling it each time
// would cost more than the match.
class TRegExCache {
public:
    ~TRegExCache() { Clear(); }
    bool Match(std::string_view Pattern, std::string_view Text) {
        // Handles kept from before the engine was unloaded are gone with it:
        // they would answer "no match" for ever. They are still freed: one
        // compiled while the unload ran may be alive (handles are not reused).
        if (const uint32_t generation = RegExHandleGeneration(); generation != FGeneration) {
            Clear();
            FGeneration = generation;
        }
        auto it = FHandles.find(Pattern);
        if (it == FHandles.end()) {
            // A pattern that does not compile (or an engine not loaded yet)
            // is not kept: it is tried again next time.
            const uint32_t handle = RegExCompile(Pattern, RegExCaseless | RegExDotAll);
            // To the caller this looks like a text without a match, so ctRegEx gives false and
            // ctNoRegEx true.
            if (handle == 0) return false;
            // At 64 patterns the whole cache is dropped, which bounds the handles of a thread
            // without keeping track of their use. It has to come before the emplace, or the new
            // handle would be freed with the others.
            if (FHandles.size() >= 64) Clear();
            it = FHandles.emplace(std::string(Pattern), handle).first;
        }
        return RegExExecute(it->second, Text) > 0;
    }

private:
    // The map is the only holder of the handles, so they are freed before the entries go.
    void Clear() {
        for (const auto& [pattern, handle] : FHandles) RegExFree(handle);
        FHandles.clear();
    }
    // Looked up by the pattern's view: no copy per tested line.
    struct THash {
        using is_transparent = void;
        // Stored strings and looked-up views both pass through this one operator and so hash
        // alike, which the lookup by view depends on.
        size_t operator()(std::string_view S) const { return std::hash<std::string_view>{}(S); }
    };
    std::unordered_map<std::string, uint32_t, THash, std::equal_to<>> FHandles;
    // The engine generation the kept handles belong to. Match compares it before each use and
    // empties the cache when it has moved on.
    uint32_t FGeneration = RegExHandleGeneration();
};

bool CachedRegExMatch(std::string_view Pattern, std::string_view Text) {
    // One cache per thread needs no lock, and its destructor frees the handles when the thread
    // ends.
    static thread_local TRegExCache cache;
    return cache.Match(Pattern, Text);
}

// Holds one slot of the filter pool for a condition.
class TFilterSessionGuard {
public:
    // The result is kept so that the destructor gives back only a slot that was really taken. It
    // is not shown to the outside: an evaluation goes on without a slot as well.
    TFilterSessionGuard() { FHeld = ThreadSession(FilterThreadSessions, true, Nesting, {}, 0); }
    ~TFilterSessionGuard() {
        if (FHeld) ThreadSession(FilterThreadSessions, false, Nesting, {}, 0);
    }
    // A copy would give the same slot back a second time.
    TFilterSessionGuard(const TFilterSessionGuard&) = delete;
    TFilterSessionGuard& operator=(const TFilterSessionGuard&) = delete;

private:
    // Shared by all guards of one thread and handed to both the taking and the releasing call, so
    // guards nested on a thread work on the same count.
    static thread_local int32_t Nesting;
    bool FHeld = false;
};
thread_local int32_t TFilterSessionGuard::Nesting = 0;

// A list-file operand of a user's own condition made the path of the file
// inside the user's folder; false when it would name a file elsewhere (an
// absolute path, a drive, a ".." step), which is then read as a missing
// file, an empty list. Groups ("[name]") and operands of other comparisons
// stay as they are.
bool OwnedListFile(std::string_view OwnerFolder, uint8_t ContainType, std::string& Operand) {
    if (ContainType != ctContainFile && ContainType != ctNoContainFile) return true;
    const std::string name = Trim(Operand);
    // The same group test as in CompareConditionText, and the two must stay alike: a name taken
    // for a file there but for a group here would skip the folder rules. A letter must follow the
    // bracket, so "[1].txt" is a file name.
    if (name.size() > 1 && name[0] == '[' && std::isalpha(static_cast<unsigned char>(name[1]))) return true;
    if (name.empty() || name[0] == '\\' || name[0] == '/' || name.find(':') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos) end = name.size();
        // Steps are split at both kinds of slash and trimmed before the test, so "lists\..\x" and
        // "lists/ .. /x" are refused while "a..b" remains an ordinary name.
        if (Trim(std::string_view(name).substr(start, end - start)) == "..") return false;
        start = end + 1;
    }
    // Joined without a separator: OwnerFolder has to end with one.
    Operand = std::string(OwnerFolder) + name;
    return true;
}

bool EvaluateOne(TSMTPConnection& Conn, const TContentFilterCondition& C, TContentFilterRecord& Record,
                 int32_t RecipientIndex) {
    // Both directions are strict, so a value equal to the limit meets neither. MessageSize serves
    // as the limit for the size, the probability and the score; other expressions below use the
    // same field for a filter type or for flags.
    auto compareNumber = [&](int64_t Datum) {
        return C.MessageSizeSmaller ? Datum < C.MessageSize : C.MessageSize < Datum;
    };
    switch (C.Expression) {
    case sreHeader:
        // StringAttrib is the mask of anti-virus states here and not a set of comparison options,
        // and ContainType plays no part.
        if (C.HeaderType == htAVChecked) return IsAVCheckedMatch(Conn, C.StringAttrib);
        if (IsScanKind(C.HeaderType))
            return EvaluateBodyCondition(Conn, C.HeaderType, C.ContainType, Record, C.Contain, C.StringAttrib);
        return EvaluateHeaderCondition(Conn, C.HeaderType, C.ContainType, RecipientIndex, C.StringAttrib, {},
                                       C.Contain, Record.OwnerFolder);
    case sreObsolete: return false;
    case sreMessageSize: return compareNumber(Conn.Public.Size);
    case sreAll: return true;
    case sreExecutable:
        return ExecuteExternalFilter(Conn, static_cast<uint8_t>(C.MessageSize & 0xFF), C.Contain);
    case sreRBL: return BlockListTest(Conn, C.Value, C.Contain);
    case sreSenderRecipient: return SenderRecipientTest(Conn, C.MessageSize, C.Contain);
    case sreRFC822: return CheckRFC822Violations(Conn, C.StringAttrib);
    // The probability is divided by 100 before the comparison: a stored 9900 is compared as 99.
    case sreSpamProb: return compareNumber(Conn.Public.BayesianProb / 100);
    case sreSpamScore: return compareNumber(ClampSpamScore(Conn.Public.SpamHits));
    case sreTime: return CheckTimeCondition(C.Contain);
    case sreDB: return RunFilterDBQuery(Conn, C.Contain, C.Value, /*Query=*/true);
    case sreAge: return AgeTest(Conn, C.Value);
    // Compared byte for byte, without trimming or a change of case.
    case sreOwner: return C.Value == Conn.Public.From.View();
    case sreFolder: return FolderTest(Conn, C.Value);
    default: return false;  // an ordinal out of range
    }
}

} // namespace

void SetFilterConditionsClock(TDateTime (*Clock)()) { ClockHook.store(Clock); }

// The one place where a text is compared. Every kind has a positive and a negative form, and the
// negative one is the exact opposite, so it also holds for an empty value that lacks the operand.
// An unknown kind gives false.
bool CompareConditionText(uint8_t ContainType, std::string_view Operand, std::string_view Value, bool TextMode,
                          uint8_t Options) {
    const bool regex = ContainType == ctRegEx || ContainType == ctNoRegEx;
    // A text without "<" has no tag to strip, which spares most plain lines the copies below.
    const bool strip = (Options & saStripHTML) && Value.find('<') != std::string_view::npos;
    if (regex && !strip) {
        // The scan's common case, tested on every line: no copies.
        const bool match = CachedRegExMatch(Operand, Value);
        return ContainType == ctRegEx ? match : !match;
    }
    std::string value(Value);
    std::string operand(Operand);
    if (strip) value = StripHTMLTags(value, false, false, /*DecodeEntities=*/true);
    // Expressions keep their case because lowering a pattern would change its meaning, "\S" into
    // "\s" for one. They are compiled caseless instead, so saMatchCase does not affect them.
    if (!(Options & saMatchCase) && !regex) {
        value = LowerCaseUTF8(value);
        operand = LowerCaseUTF8(operand);
    }
    const bool whole = (Options & saWholeWords) != 0;
    // Positions count from 1, and 0 means not found.
    auto find = [&](int32_t Start) { return SearchString(operand, value, Start, 0, whole, false); };
    switch (ContainType) {
    case ctIs: return value == operand;
    case ctIsNot: return value != operand;
    case ctStart: return find(1) == 1;
    case ctNoStart: return find(1) != 1;
    case ctEnd:
    case ctNoEnd: {
        bool ends = false;
        if (!operand.empty() && value.size() >= operand.size()) {
            // The only position where the operand can end the value: for "report.exe" and ".exe"
            // it is 10 - 4 + 1 = 7. The size test before keeps it from falling below 1. An empty
            // operand ends nothing, so ctNoEnd holds for it.
            const int32_t start = static_cast<int32_t>(value.size() - operand.size() + 1);
            ends = find(start) == start;
        }
        return ContainType == ctEnd ? ends : !ends;
    }
    case ctContain: return find(1) > 0;
    case ctNoContain: return find(1) == 0;
    case ctContainList:
    case ctNoContainList: {
        // Both sides are already in the case the options ask for.
        const bool found = ContainsAnyListItem(operand, value, /*CaseSensitive=*/true, whole, ';');
        return ContainType == ctContainList ? found : !found;
    }
    case ctRegEx: return CachedRegExMatch(operand, value);
    case ctNoRegEx: return !CachedRegExMatch(operand, value);
    case ctContainFile:
    case ctNoContainFile: {
        // Taken from Operand and not from the lower-cased copy, as a file name may depend on its
        // case.
        const std::string name = Trim(Operand);
        const bool group = name.size() > 1 && name[0] == '[' && std::isalpha(static_cast<unsigned char>(name[1]));
        std::string file = name;
        // A relative file name is looked up from the configuration folder; a group name is passed
        // on as it stands.
        if (!group) ResolveRelativePath(GetConfigPath(), name, file);
        const bool found = MatchGroupPattern(value, file, {}, /*IsFile=*/!group, /*SubstringMode=*/TextMode,
                                             (Options & saMatchCase) != 0, whole);
        return ContainType == ctContainFile ? found : !found;
    }
    default: return false;
    }
}

// Answers a header condition in three stages: texts handed in by the scan are compared at once,
// kinds with a direct answer follow, and the remaining kinds fetch their value first. A non-empty
// OwnerFolder marks a user's own condition, which gets restricted variables and list files from
// that folder only.
bool EvaluateHeaderCondition(TSMTPConnection& Conn, uint8_t HeaderType, uint8_t ContainType, int32_t RecipientIndex,
                             uint8_t Options, std::string_view Value, std::string_view Operand,
                             std::string_view OwnerFolder) {
    const bool owned = !OwnerFolder.empty();
    const bool variables = Operand.find("%%") != std::string_view::npos;
    // The texts the scan hands in, tested line by line: compared directly.
    if (!variables && (HeaderType == htBody || HeaderType == htBodyA || HeaderType == htAttachment ||
                       HeaderType == htSpamProcess)) {
        std::string operand(Operand);
        // A refused list file counts as an empty list: ctContainFile fails and ctNoContainFile
        // holds.
        if (owned && !OwnedListFile(OwnerFolder, ContainType, operand)) return ContainType == ctNoContainFile;
        return CompareConditionText(ContainType, operand, Value, /*TextMode=*/true, Options);
    }
    std::string operand(Operand);
    if (variables) operand = ExpandSystemVariables(Conn, operand, /*Restricted=*/owned, /*URLEncode=*/false);

    bool answered = false;
    const bool direct = DirectAnswer(Conn, HeaderType, RecipientIndex, Options, operand, answered);
    if (answered) {
        // Negative comparisons turn the direct answer round, so ctIsNot with htSMTPAuth holds for
        // a connection without authentication. The three kinds named here keep their answer
        // whatever the comparison.
        const bool invertible = HeaderType != htHasAttachment && HeaderType != htAll && HeaderType != htAVChecked;
        return invertible && IsNegativeComparison(ContainType) ? !direct : direct;
    }

    const bool exact = ContainType == ctIs || ContainType == ctIsNot;
    const bool listMode = (Options & (saAllItems | saAnyItem)) != 0;
    bool textMode = true;
    std::string value;
    std::vector<std::string> items;
    bool haveList = false;
    std::string newName;
    switch (HeaderType) {
    case htFrom: value = MessageHeader(Conn, "From:"); break;
    case htSubject: value = MessageHeader(Conn, "Subject:"); break;
    case htDate: value = MessageHeader(Conn, "Date:"); break;
    case htReplyTo: value = MessageHeader(Conn, "Reply-To:"); break;
    case htPriority: value = MessageHeader(Conn, "X-Priority:"); break;
    case htTo:
    case htCc:
        value = MessageHeader(Conn, HeaderType == htTo ? "To:" : "Cc:");
        if (listMode) {
            items = AddressItems(value);
            haveList = true;
        }
        break;
    case htBcc: {
        // The Bcc kind is compared with the envelope recipients joined by ";"; no header is read
        // for it.
        std::vector<std::string> r = TrimmedListItems(Conn.Recipient);
        if (Conn.FileName.Str().empty() && !Conn.LastRecipient.Str().empty()) r.push_back(Conn.LastRecipient.Str());
        value = JoinItems(r);
        break;
    }
    case htRecipient: {
        if (listMode) {
            items = EnvelopeRecipients(Conn, /*OnlyWhenDifferent=*/false);
            haveList = true;
        } else if (exact) {
            const std::vector<std::string> r = TrimmedListItems(Conn.Recipient);
            // Only a single recipient can equal the operand. With several the value stays empty,
            // so ctIs fails against an address and ctIsNot holds.
            if (r.size() == 1) value = r.front();
        } else {
            value = JoinItems(EnvelopeRecipients(Conn, /*OnlyWhenDifferent=*/true));
        }
        // Envelope addresses are kept in angle brackets: the operand is
        // reduced to that form.
        if (exact) operand = ExtractEmailAddress(operand, /*Bare=*/false);
        break;
    }
    case htSender:
        value = Conn.Public.From.Str();
        if (exact) operand = ExtractEmailAddress(operand, /*Bare=*/false);
        break;
    case htCustom: {
        // The operand is "name: text": "X-Mailer: bulk" reads the header "X-Mailer:" and compares
        // it with "bulk". Without a colon the whole operand is the name and the text compared is
        // empty. An exact comparison takes the first occurrence of the header, the others take all
        // of them joined.
        const size_t colon = operand.find(':');
        const std::string name = Trim(std::string_view(operand).substr(0, colon)) + ":";
        value = MessageHeader(Conn, name, exact ? hvFirst : hvJoin);
        operand = colon == std::string::npos ? std::string() : Trim(std::string_view(operand).substr(colon + 1));
        break;
    }
    case htAny: value = DecodeHeaderText(GetFileHeaderText(Conn.FileName.Str())); break;
    case htIP:
        value = RemoteIP(Conn);
        textMode = false;
        // An exact test also accepts whatever address pattern IsRelayAllowed matches. Setting the
        // operand to the value then makes the comparison below come out equal, so ctIs holds and
        // ctIsNot fails.
        if (exact && !value.empty() && IsRelayAllowed(value, operand, /*UseRelayFile=*/false)) operand = value;
        break;
    case htHostName: value = Conn.DynamicHost; break;
    case htPTRRecord: {
        const std::string ip = RemoteIP(Conn);
        if (!ip.empty()) ReverseLookupIP(ip, value, 255);
        break;
    }
    case htHasCharset: value = GetMessageCharset(GetFileHeaderText(Conn.FileName.Str())); break;
    case htIPSender: break;
    case htRenameAttachment: {
        // The operand is "new name;text": "blocked.txt;.exe" compares the attachment name with
        // ".exe" and keeps "blocked.txt" for the renaming. Without a ";" everything is the new
        // name and the text is empty.
        const size_t semi = operand.find(';');
        newName = operand.substr(0, semi);
        operand = semi == std::string::npos ? std::string() : Trim(std::string_view(operand).substr(semi + 1));
        value.assign(Value);
        break;
    }
    // Apart from htStripAttachment these kinds get here only when their operand holds variables;
    // otherwise they were compared at the top.
    case htBody: case htBodyA: case htAttachment: case htStripAttachment: case htSpamProcess:
        value.assign(Value);
        break;
    default: return false;  // an ordinal out of range
    }

    // Checked only now, after the variables are expanded and a header or new name is split off, so
    // that the path tested is the one that will be opened.
    if (owned && !OwnedListFile(OwnerFolder, ContainType, operand)) return ContainType == ctNoContainFile;
    const bool match = listMode && haveList ? CompareList(ContainType, operand, items, textMode, Options)
                                            : CompareConditionText(ContainType, operand, value, textMode, Options);
    // A match changes the message file as part of the evaluation. LogicalNot is applied later by
    // EvaluateFilterConditions and alters only the answer, not what was done here.
    if (match && (HeaderType == htStripAttachment || HeaderType == htRenameAttachment) && !value.empty())
        StripAttachments(Conn.FileName.Str(), nullptr, value, newName, nullptr, false);
    return match;
}

bool CheckTimeCondition(std::string_view Operand) {
    TTimeRecord r;
    const std::string data = Base64Decode(Operand);
    // A short record leaves the rest at 0, which keeps the parts it lacks switched off; bytes
    // beyond 42 are ignored. With every part off the condition holds.
    std::memcpy(r.Bytes, data.data(), std::min(data.size(), sizeof r.Bytes));
    const TDateTime now = LocalNow();
    bool result = true;
    if (r.Bytes[0]) {
        const int32_t day = DayOfWeek(now);  // 1 = Sunday
        result = day >= 1 && day <= 7 && r.Bytes[day] != 0;
    }
    if (result && r.Bytes[8]) {
        const double from = r.Double(9), to = r.Double(17);
        const double time = now - std::floor(now);
        // A start that is not before the end spans midnight: 22:00 to 06:00 holds at 23:00 and
        // 05:00 but not at 12:00. Equal times hold all day.
        result = from < to ? from <= time && time <= to : time >= from || time <= to;
    }
    if (result && r.Bytes[25]) {
        // Whole days are compared, so the last day counts until midnight.
        const double today = std::floor(now);
        result = r.Double(26) <= today && today <= r.Double(34);
    }
    return result;
}

bool RunFilterDBQuery(TSMTPConnection& Conn, std::string_view Connection, std::string_view SQL, bool Query) {
    // A missing plugin or entry and any standard exception all end as false, so a database problem
    // does not stop the other conditions.
    try {
        if (!InitDBPlugin(false)) return false;
        corvane_DBProcessQuery entry = DBPlugin().DBProcessQuery;
        if (!entry) return false;
        // Held until the return, so that the plugin call below runs within the session.
        TDBThreadSessionGuard session;
        // A value a variable puts into the statement (a subject, an address)
        // must not end its string literal and rewrite the statement.
        const TDBDetails details;
        const std::string sql = ExpandSystemVariablesEncoded(
            Conn, SQL, [&](std::string_view V) { return EscapeDBString(V, details, /*KeepQuotes=*/false); });
        const corvane_shortstring conn = MakeShortString(Connection);
        return entry(&conn, sql.c_str(), Query ? 1 : 0) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool ExecuteExternalFilter(TSMTPConnection& Conn, uint8_t FilterType, std::string_view Filter) {
    switch (FilterType) {
    case eftStdCall:
    case eftCdecl: {
        bool accepted = false;
        const std::string path(Filter.substr(0, 255));
        // Both are needed: the call has to succeed and the filter has to accept. A failed call is
        // no match.
        return CallFilterDLL(Conn, path, FilterType == eftCdecl, accepted) && accepted;
    }
    case eftExecutable: {
        // The command is split into its arguments before any variable is
        // expanded, each argument on its own, and it runs without a shell
        // and under the template commands' time limit: a message value can
        // neither add an argument nor hold the delivery thread. The line is
        // not cut to a template line's length: the message file name comes
        // last and a cut one names another file.
        std::string command(Filter);
        // A command without "%" gets the quoted message file as its last argument. A "|" stops
        // that: the text from it on is cut off and nothing is added, so "check.exe -q|" runs as
        // "check.exe -q".
        if (command.find('%') == std::string::npos) {
            if (const size_t bar = command.find('|'); bar != std::string::npos)
                command.erase(bar);
            else
                command += " \"" + Conn.FileName.Str() + "\"";
        }
        int32_t exitCode = -1;
        if (RunProgramCommand(Conn, command, exitCode)) {
            LogLine(ltSMTP, "SYSTEM", "Executable " + command + " Success [" + std::to_string(exitCode) + "]");
            // Any exit code other than 0 is a match; a program that could not be run is none.
            return exitCode != 0;
        }
        LogLine(ltSMTP, "SYSTEM", "Executable " + command + " Failure");
        return false;
    }
    case eftURL: return CallFilterURL(Conn, Filter, /*LogKind=*/0, /*VariableMode=*/0);
    default: return false;
    }
}

bool EvaluateFilterCondition(TSMTPConnection& Conn, const TContentFilterCondition& Condition,
                             TContentFilterRecord& Record, int32_t RecipientIndex) {
    // Declared first so that the slot is held through the evaluation and the logging and is given
    // back on every way out.
    TFilterSessionGuard session;
    const uint32_t start = GetTickCount();
    bool result = false;
    // A failing condition counts as not met instead of ending the delivery.
    // EvaluateFilterConditions applies LogicalNot after this.
    try {
        result = EvaluateOne(Conn, Condition, Record, RecipientIndex);
    } catch (const std::exception& E) {
        LogLine(ltError, "SYSTEM", std::string("Content filter condition exception: ") + E.what());
        result = false;
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    LogPerformance(GetTickCount() - start, "CONTENTFILTERS", false);
    return result;
}

bool EvaluateFilterConditions(TSMTPConnection& Conn, const TContentFilterConditions& Conditions,
                              TContentFilterRecord& Record) {
    // Only a pointer is stored, so the list must live as long as Record uses it. It is set before
    // the loop because body conditions receive Record.
    Record.Conditions = &Conditions;
    bool result = false;
    bool brackets = false;
    std::string expression, token;
    for (size_t i = 0; i < Conditions.size(); ++i) {
        const TContentFilterCondition& c = Conditions[i];
        // Until a bracket has appeared, an AND after false or an OR after true ends the list with
        // the result so far, and the remaining conditions are not run, nor are their side effects.
        // Once one has appeared every condition is evaluated, as the expression needs all the
        // values.
        if (i > 0 && !brackets && (c.OperatorAnd ? !result : result)) return result;
        bool value = EvaluateFilterCondition(Conn, c, Record, -1);
        if (c.LogicalNot) value = !value;
        if (c.BracketsLeft > 0) brackets = true;
        if (i == 0)
            result = value;
        else
            result = c.OperatorAnd ? result && value : result || value;
        // A token is cut at 255 bytes, which bounds the text; brackets that
        // deep cannot be evaluated and make the list false.
        AppendConditionToken(value ? 1 : 0, c.OperatorAnd, c.BracketsLeft, c.BracketsRight, i > 0, token);
        // Collected from the first condition on, since a bracket may open only later and the
        // expression then needs the earlier tokens too.
        expression += token;
    }
    // With brackets the running result is dropped and the collected text decides. An empty list
    // gives false.
    return brackets ? EvaluateConditionString(expression) : result;
}

} // namespace corvane
