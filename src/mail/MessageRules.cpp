/*
 * Runs a file of mail rules against one message and turns the matching lines into marks on its
 * recipients and a result for the caller. RunRuleFile lets a bypass list stop the run, takes the
 * parsed lines from a process-wide cache and hands them to a TRuleRun made for that single run.
 * Lines are tried in file order, and the first match ends the run unless its sub-actions ask to go
 * on. Sub-actions run before the action, because they gather the flags, folder, header and name
 * that are then written to the affected recipients. ProcessRecipientRuleFile chooses the file: the
 * account's own filter.dat, run restricted, before a numbered shared one.
 */
#include "mail/MessageRules.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/PatternUnit.h"
#include "lib/ExprParser.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/MimeEncodings.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "lib/Wildcards.h"
#include "mail/ContentFilterApply.h"
#include "mail/ContentFilterUnit.h"
#include "mail/FilterConditions.h"
#include "mail/FilterScan.h"
#include "mail/ListFiles.h"
#include "mail/MailboxDelivery.h"
#include "mail/MessageDirectives.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/SystemVariables.h"
#include "net/WinsockExtras.h"
#include "platform/Collation.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/HostLists.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Passed with each reject, accept, delete, spam and quarantine mark set here, so those marks carry
// the same reason.
constexpr uint16_t RulesReason = 0x80;
// Stands between two conditions of one entry. The character right after it is the join: "&" means
// AND, anything else means OR.
constexpr std::string_view ConditionMarker = "{(0)=";
// Five characters of marker, the join character and one more that is skipped unread; the next
// condition starts after these seven.
constexpr size_t ConditionMarkerSize = 7;

// A digit above 5 is no action, so a line such as "6:abc" stays whole as an entry.
bool IsActionDigit(char C) { return C >= '0' && C <= '5'; }

// Folds A to Z only, so bytes of multi-byte characters pass through unchanged whatever the locale.
char AsciiLower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

// A condition gives itself away by an operator or option character within its first four
// characters: "R=ann" is one. "*" is not in the set, so "*@example.com" stays a sender entry.
bool IsConditionEntry(std::string_view Entry) {
    const std::string_view head = Entry.substr(0, 4);
    return head.find_first_of("!#$%&=^{}~") != std::string_view::npos;
}

// Kinds whose answer needs the message file.
bool NeedsMessageData(uint8_t Kind) {
    // The kinds listed can be tested before the message has arrived. A kind added later falls
    // under default and waits for the data until it is listed here.
    switch (Kind) {
    case htRecipient: case htSender: case htIP: case htAll: case htLocalIP: case htTimeCondition: case htRBL:
        return false;
    default: return true;
    }
}

// Kinds answered from the one-pass scan of the message.
bool IsRuleScanKind(uint8_t Kind) { return Kind == htBody || Kind == htAttachment || Kind == htHasAttachment; }

// Kinds before whose first test the scan runs.
bool StartsScan(uint8_t Kind) { return IsRuleScanKind(Kind) || Kind == htCustom || Kind == htAny; }

// A whole decimal number; anything else reads as 0.
int32_t RuleNumber(std::string_view Text) {
    const std::string t = Trim(Text);
    int32_t value = 0;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // std::from_chars takes a minus sign but no plus sign, so a plus is stepped over first.
    if (first != last && *first == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    // Requiring end == last refuses trailing text: "12a" gives 0, and so do an empty text and a
    // number that does not fit 32 bits.
    return error == std::errc() && end == last && first != last ? value : 0;
}

// "%%exec", "%%include" and "%%installpath" written as their escape "%%\",
// which the expander turns back into "%%" without running them. Header
// lines a rule adds are expanded by the delivery (unrestricted) when they
// are applied; a user's own line must not run a program there.
std::string ProtectRestrictedVariables(std::string_view Text) {
    // Names are looked for in the lower-cased copy and the pieces are cut from Text at the same
    // offsets, so both must keep the same byte positions.
    const std::string lower = LowerCase(Text);
    std::string out;
    out.reserve(Text.size());
    size_t from = 0;
    // Every "%%" is looked at, overlapping ones too: in "%%%exec" the
    // expander finds "%%exec" one character in.
    for (size_t at = lower.find("%%"); at != std::string::npos; at = lower.find("%%", at + 1)) {
        const std::string_view name = std::string_view(lower).substr(at + 2);
        if (name.rfind("exec", 0) == 0 || name.rfind("include", 0) == 0 || name.rfind("installpath", 0) == 0) {
            // Copies up to and including the "%%", then adds the backslash: "%%exec a" becomes
            // "%%\exec a", and "%%%exec" becomes "%%%\exec". The name itself is copied with the
            // next piece, in its own case.
            out.append(Text.substr(from, at + 2 - from));
            out += '\\';
            from = at + 2;
        }
    }
    out.append(Text.substr(from));
    return out;
}

// A prefix test without regard to case. Callers pass the colon and the blank as part of Name, so
// "Subject:x" without a blank does not match "Subject: ".
bool HasFieldName(std::string_view Line, std::string_view Name) {
    return Line.size() >= Name.size() && SameText(Line.substr(0, Name.size()), Name);
}

// How a sender entry is matched.
enum class TSenderForm : uint8_t { IP, Group, Address, Domain };

// One line of a rules file, read once.
struct TRuleLine {
    int32_t Kind = rkSender;
    // -1 when the line names no action of its own; the run then uses the digit line last seen
    // above it.
    int32_t Action = -1;
    // The raw text between the parentheses. It is split and decoded only when the line has
    // matched.
    std::string SubActions;
    std::string Entry;
    // Sender entries: the form and the lower-cased pattern it is matched by.
    TSenderForm Form = TSenderForm::Domain;
    std::string Pattern;
    bool Wild = false;    // Pattern holds "*" or "?"
    bool Suffix = false;  // Pattern is "*" and a text without "*", "?" and NUL
};

// The text of a rules file and its non-empty lines.
struct TRuleFileText {
    // Compared with the file as it reads now to decide whether Lines may be used again, so the two
    // must stay a pair.
    std::string Content;
    std::vector<TRuleLine> Lines;
};

// Settles the way a sender entry is matched when the file is parsed, so runs from the cache do not
// repeat it. Digit lines and conditions return early with what ParseRuleAction gave; conditions
// are taken apart during the run.
TRuleLine ReadRuleLine(std::string_view Text) {
    TRuleLine l;
    l.Kind = ParseRuleAction(Text, l.Action, l.SubActions, l.Entry);
    if (l.Kind != rkSender) return l;
    const std::string lower = LowerCase(l.Entry);
    // An IP mask holds no "@", so it has to be recognised before the last branch, which would take
    // it for a domain pattern.
    if (IsIPAddressMask(lower)) {
        l.Form = TSenderForm::IP;
        l.Pattern = lower;
    } else if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
        // The brackets stay in the pattern. An empty pair "[]" is too short for this branch and
        // goes on to the address branch.
        l.Form = TSenderForm::Group;
        l.Pattern = lower;
    } else {
        l.Pattern = ExtractEmailAddress(lower);
        // "@example.com" and "example.com" mean the same here. With the "@" left in, the entry
        // would count as a full address and be compared with the whole sender instead of its
        // domain.
        if (!l.Pattern.empty() && l.Pattern[0] == '@') l.Pattern.erase(0, 1);
        l.Form = l.Pattern.find('@') != std::string::npos ? TSenderForm::Address : TSenderForm::Domain;
        l.Wild = l.Pattern.find('*') != std::string::npos || l.Pattern.find('?') != std::string::npos;
        // "*.example.com" qualifies and is later matched by a plain comparison of endings. A lone
        // "*" and a pattern with a second wildcard, such as "*.example.*", do not, and go through
        // MatchMask.
        l.Suffix = l.Pattern.size() > 1 && l.Pattern[0] == '*' &&
                   l.Pattern.find_first_of(std::string_view("*?\0", 3), 1) == std::string::npos;
    }
    return l;
}

std::shared_ptr<TRuleFileText> ParseRuleFileText(std::string Content) {
    auto text = std::make_shared<TRuleFileText>();
    // The text is moved in first and the lines are read from the stored copy, so the text kept for
    // comparison is the one the lines came from.
    text->Content = std::move(Content);
    const std::string& c = text->Content;
    // One more than the line feeds, since the last line may end without one. Blank and comment
    // lines make this an upper bound.
    text->Lines.reserve(static_cast<size_t>(std::count(c.begin(), c.end(), '\n')) + 1);
    size_t start = 0;
    while (start < c.size()) {
        size_t end = c.find('\n', start);
        if (end == std::string::npos) end = c.size();
        const std::string_view raw = std::string_view(c).substr(start, end - start);
        // After a last line without a line feed this goes one past the size, which ends the loop.
        start = end + 1;
        // Comments begin with "#" or "/"; a line without either keeps its text.
        const std::string line = raw.find_first_of("#/") == std::string_view::npos ? Trim(raw)
                                                                                    : Trim(StripComments(raw, 0));
        if (!line.empty()) text->Lines.push_back(ReadRuleLine(line));
    }
    return text;
}

// Files read lately, by name, with the lines parsed from them. A file is
// read on every run and its lines are taken from here only when its whole
// text is the same, so a changed file is never run from its old lines.
// Bounded: at most RulesCacheSlots files of at most RulesCacheFileLimit
// bytes; a new one takes the slot used longest ago.
constexpr size_t RulesCacheSlots = 64;
// A larger file is parsed again on each run and takes no slot.
constexpr size_t RulesCacheFileLimit = 256 * 1024;

struct TRulesCacheSlot {
    // Lower-cased, so two spellings of one file name share a slot.
    std::string Name;
    // Shared with the runs that use it. Replacing the slot drops only the cache's reference, so a
    // run in progress keeps its lines until it ends.
    std::shared_ptr<const TRuleFileText> Text;
    // The clock value of the last hit or store; the smallest one marks the slot to give up.
    uint64_t Used = 0;
};

// Guards the slots and the use clock in ReadRuleFile. It is not held while a file is loaded or
// parsed.
std::mutex& RulesCacheLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: a delivery thread may still read rules while the process
// exits.
std::vector<TRulesCacheSlot>& RulesCache() {
    static auto& slots = *new std::vector<TRulesCacheSlot>;
    return slots;
}

// Returns null when loading leaves no text, which RunRuleFile takes as having no rules. The result
// is const and may be in use by several threads at once, so nothing may change it after it is
// stored.
std::shared_ptr<const TRuleFileText> ReadRuleFile(std::string_view FileName) {
    std::string content;
    LoadFileToString(FileName, false, false, false, nullptr, content);
    if (content.empty()) return nullptr;
    const std::string name = LowerCase(FileName);
    // Touched only while the cache lock is held, so it needs no atomic type.
    static uint64_t clock = 0;
    {
        std::lock_guard<std::mutex> lock(RulesCacheLock());
        for (TRulesCacheSlot& s : RulesCache())
            if (s.Name == name && s.Text->Content == content) {
                s.Used = ++clock;
                return s.Text;
            }
    }
    // Parsed outside the lock, so a long file does not hold up other deliveries. Two threads may
    // parse the same file at once; each runs its own copy and the later one stays in the cache.
    std::shared_ptr<const TRuleFileText> text = ParseRuleFileText(std::move(content));
    if (text->Content.size() > RulesCacheFileLimit) return text;
    std::lock_guard<std::mutex> lock(RulesCacheLock());
    std::vector<TRulesCacheSlot>& slots = RulesCache();
    TRulesCacheSlot* slot = nullptr;
    // Looked up again, because another thread may have stored the name since the first look. A
    // changed file also takes over its old slot here, so a name has at most one.
    for (TRulesCacheSlot& s : slots)
        if (s.Name == name) slot = &s;
    if (!slot && slots.size() < RulesCacheSlots) slot = &slots.emplace_back();
    if (!slot)
        slot = &*std::min_element(slots.begin(), slots.end(),
                                  [](const TRulesCacheSlot& a, const TRulesCacheSlot& b) { return a.Used < b.Used; });
    slot->Name = name;
    slot->Text = text;
    slot->Used = ++clock;
    return text;
}

// What one matching line leaves for the affected recipients.
struct TLineEffects {
    // Bits for the recipient's flags attribute: 0x01 from "E", 0x02 with a number from bit 2 up
    // from "Y", and 0x20 with a number from bit 6 up from "G".
    uint32_t Flags = 0;
    // Kept apart from the text, so that an "O" whose folder comes out empty still replaces the
    // folder set earlier.
    bool HasFolder = false;
    std::string Folder;
    std::string Header;
    // Tells an empty name given by "T" from no "T" at all.
    bool HasName = false;
    std::string Name;
    // Whether the lines after this one are still tried.
    bool Continue = false;
    bool NoticeReady = false;
    std::string NoticeFile;
};

// The state of one run over one message. The client address, the scan answers and the wait for
// data are remembered from line to line, so an object serves one Run call and is not used again
// for another message. It holds the connection and the caller record by reference; both must
// outlive it.
class TRuleRun {
public:
    TRuleRun(TSMTPConnection& Conn, int32_t RecipientIndex, bool DataAvailable, const TRuleFileCaller& Caller,
             std::string_view FileName)
        : FConn(Conn), FDataAvailable(DataAvailable), FCaller(Caller),
          FRestricted(!Caller.Owner.empty()) {
        // A user's conditions are the user's text as much as the actions:
        // they run no program and read list files of the user's folder only.
        if (FRestricted) FRecord.OwnerFolder = FolderOfPath(FileName);
        // The index argument also carries the mode. RuleMessageWide is compared as a whole value
        // before the RulePerDomain bit is tested; otherwise that bit is taken off and the rest is
        // the recipient's place in the list.
        if (RecipientIndex == RuleMessageWide) {
            FMode = TMode::Message;
        } else {
            const uint32_t raw = static_cast<uint32_t>(RecipientIndex);
            FMode = (raw & RulePerDomain) ? TMode::Domain : TMode::Recipient;
            FIndex = static_cast<int32_t>(raw & ~RulePerDomain);
        }
    }
    // Also clears up when Run is left by an exception, so the scan record is released and a notice
    // file does not stay in the temporary folder.
    ~TRuleRun() {
        ClearContentFilterRecord(FRecord);
        RemoveNotice();
    }

    int32_t Run(const TRuleFileText& Text) {
        FText = &Text;
        // Lower-cased because the address and domain patterns were lower-cased when the file was
        // parsed.
        FSender = LowerCase(ExtractEmailAddress(FConn.Public.From.View()));
        const size_t at = FSender.find('@');
        // Empty when the sender holds no "@", as with the null sender of a bounce; domain entries
        // are then compared with an empty text.
        FSenderDomain = at == std::string::npos ? std::string() : FSender.substr(at + 1);
        if (FMode != TMode::Message) FRecipient = ExtractEmailAddress(GetRecipientItem(FConn.Recipient, FIndex));
        // Without a digit line above it, a line that names no action gets 0, which rejects.
        int32_t current = 0;
        for (const TRuleLine& line : Text.Lines) {
            if (line.Kind == rkActionDigit) {
                current = line.Action;
                continue;
            }
            const int32_t action = line.Action < 0 ? current : line.Action;
            bool matched;
            if (line.Kind == rkSender) {
                matched = MatchSenderEntry(line);
            } else {
                const std::string& sub = line.SubActions;
                // Sub-action letters are read in either case, so "x" skips
                // the condition as "X" does.
                if (!sub.empty() && (sub[0] == 'X' || sub[0] == 'x')) continue;
                matched = EvaluateConditionList(line.Entry);
            }
            if (!matched) continue;
            // Clears a result left by an earlier line that let the run go on. It comes before the
            // sub-actions so that an "R" of this line can set a new one. Actions 0 and 2 need no
            // reset, as ApplyOutcome sets their result.
            if (action == 1 || action == 3 || action == 4 || action == 5) FResult = rrNone;
            TLineEffects effects;
            // The order matters: ApplyOutcome writes what the sub-actions gathered. The notice
            // lives for one line only and is deleted before the next line may compose its own.
            RunSubActions(line.SubActions, effects);
            ApplyOutcome(action, effects);
            RemoveNotice();
            if (!effects.Continue) break;
        }
        return FResult;
    }

    int32_t Result() const { return FResult; }

private:
    enum class TMode { Message, Recipient, Domain };

    // ---- Sender entries ----

    const std::string& RemoteIP() {
        // Asked for at the first entry that needs it. The flag, not an empty text, says it was
        // read, so a lookup that gave nothing is not repeated.
        if (!FRemoteIPRead) {
            FRemoteIPRead = true;
            GetRemoteIP(FConn, FRemoteIP);
        }
        return FRemoteIP;
    }

    // MatchWildcard ignoring case, with the wildcard test made once per
    // line; "*" and a plain text is the text's ending, ASCII case folded as
    // MatchMask folds it (Text ends at its first NUL, as there).
    static bool MatchPattern(const std::string& Text, const TRuleLine& Line) {
        if (Line.Suffix) {
            const std::string_view text = std::string_view(Text).substr(0, Text.find('\0'));
            const std::string_view tail = std::string_view(Line.Pattern).substr(1);
            // A shorter text cannot end with the tail, and without this test the pointer below
            // would start before the text.
            if (text.size() < tail.size()) return false;
            // For "mail.example.com" and "*.example.com" the tail has 12 of the 16 characters, so
            // the comparison starts at offset 4.
            const char* a = text.data() + text.size() - tail.size();
            for (size_t i = 0; i < tail.size(); ++i)
                if (AsciiLower(a[i]) != AsciiLower(tail[i])) return false;
            return true;
        }
        return Line.Wild ? MatchMask(Text, Line.Pattern, false) : AnsiSameText(Text, Line.Pattern);
    }

    bool MatchSenderEntry(const TRuleLine& Line) {
        switch (Line.Form) {
        case TSenderForm::IP:
            // Without a client address no IP entry matches, whatever its mask.
            return !RemoteIP().empty() && IsRelayAllowed(RemoteIP(), Line.Pattern, /*UseRelayFile=*/false);
        case TSenderForm::Group:
            return MatchGroupPattern(FSender, Line.Pattern, RemoteIP(), /*IsFile=*/false, /*SubstringMode=*/false,
                                     /*CaseSensitive=*/false, /*WholeWord=*/false);
        case TSenderForm::Address: return MatchPattern(FSender, Line);
        case TSenderForm::Domain: return MatchPattern(FSenderDomain, Line);
        }
        return false;
    }

    // ---- Conditions ----

    struct TConditionPart {
        std::string Text;
        bool And = false;  // joined to the one before with AND
    };

    // Returns at least one part, which may be empty; And of the first part stays false and is not
    // used. In "B~sale{(0)=&}R=ann" the marker is at 6, the join character at 11 and the next part
    // starts at 13, giving "B~sale" and "R=ann" joined with AND.
    static std::vector<TConditionPart> SplitConditions(std::string_view Entry) {
        std::vector<TConditionPart> parts;
        TConditionPart part;
        size_t from = 0;
        for (;;) {
            const size_t at = Entry.find(ConditionMarker, from);
            if (at == std::string_view::npos) {
                part.Text = std::string(Entry.substr(from));
                parts.push_back(std::move(part));
                return parts;
            }
            part.Text = std::string(Entry.substr(from, at - from));
            parts.push_back(std::move(part));
            part = {};
            const size_t op = at + ConditionMarker.size();
            part.And = op < Entry.size() && Entry[op] == '&';
            // An entry may end inside the marker. The limit keeps the next substr within the text,
            // where a larger start would throw, and leaves an empty last part.
            from = std::min(Entry.size(), at + ConditionMarkerSize);
        }
    }

    bool EvaluateConditionList(const std::string& Entry) {
        const std::vector<TConditionPart> parts = SplitConditions(Entry);
        // A single condition needs no expression, so the parser is left out.
        if (parts.size() == 1) return EvaluateCondition(parts[0].Text);
        // The evaluator refuses some joins (too deep); it does so whatever
        // the values, so the shape is tried before any condition runs.
        std::string shape;
        for (const TConditionPart& p : parts) shape += (shape.empty() ? "" : (p.And ? "  AND  " : "  OR  ")) + std::string("FALSE");
        // Called for the refusal alone; the value is dropped.
        ParseExpression(shape);
        std::string text;
        // Each condition is worked out, even when an earlier one has already decided the answer.
        // Two parts give a text such as "TRUE  AND  FALSE", and how AND and OR bind is left to the
        // expression parser.
        for (const TConditionPart& p : parts) {
            if (!text.empty()) text += p.And ? "  AND  " : "  OR  ";
            text += EvaluateCondition(p.Text) ? "TRUE" : "FALSE";
        }
        const IValuePtr root = ParseExpression(text);
        // No tree counts as no match.
        return root && root->AsInteger() > 0;
    }

    bool EvaluateCondition(const std::string& Text) {
        // A copy, because the prefix parser cuts the prefix off in place.
        std::string operand = Text;
        uint8_t kind, containType, options;
        bool negate;
        ParseRuleConditionPrefix(operand, kind, containType, options, negate);
        // Returned before the negation is applied, so before the data a negated condition is false
        // too: "does not contain" must not match a message nobody has read yet. Once FAllNeedData
        // is set, conditions on the envelope wait as well.
        if (!FDataAvailable && (FAllNeedData || NeedsMessageData(kind))) return false;
        if (StartsScan(kind)) Scan();
        bool value;
        if (IsRuleScanKind(kind)) {
            value = ScanAnswer(kind, containType, operand, options);
        } else {
            TContentFilterCondition c;
            c.Expression = sreHeader;
            c.HeaderType = kind;
            c.ContainType = containType;
            c.Contain = operand;
            c.StringAttrib = options;
            // A recipient index is given only when the run is for one recipient; message-wide and
            // domain runs pass -1.
            value = EvaluateFilterCondition(FConn, c, FRecord, FMode == TMode::Recipient ? FIndex : -1);
        }
        return negate ? !value : value;
    }

    // The scan entries of every body, attachment and has-attachment
    // condition of the file (as this run read it), one pass over the
    // message for them all; each
    // distinct entry once, with the place of its truth byte, so a file of
    // many conditions is not searched entry by entry for each answer.
    void Scan() {
        if (FScanned) return;
        // Set before the work, so the scan is tried once per run even if it ends early.
        FScanned = true;
        FRecord.Filters.clear();
        // Goes through the whole file, including lines the run may not reach, because the message
        // is read once for all of them.
        for (const TRuleLine& line : FText->Lines) {
            if (line.Kind != rkCondition) continue;
            const std::string& entry = line.Entry;
            for (const TConditionPart& p : SplitConditions(entry)) {
                std::string operand = p.Text;
                uint8_t kind, containType, options;
                bool negate;
                ParseRuleConditionPrefix(operand, kind, containType, options, negate);
                if (!IsRuleScanKind(kind)) continue;
                const std::string scanEntry = BuildScanEntry(kind, containType, operand, options);
                // The first byte of a scan entry is its truth byte, which the scan overwrites. It
                // is left out of the key so that the entry can still be found afterwards.
                if (scanEntry.empty() || FEntryAt.count(scanEntry.substr(1))) continue;
                // The size before appending is the place of that truth byte: with a first entry of
                // 20 bytes, the second one's byte is at 20.
                FEntryAt.emplace(scanEntry.substr(1), FRecord.Filters.size());
                FRecord.Filters += scanEntry;
                if (kind == htBody) FRecord.IsBody = true;
                else FRecord.IsAttachment = true;
            }
        }
        FRecord.Bypass = true;
        FRecord.Read = false;
        RunFilterScan(FConn, FRecord);
    }

    bool ScanAnswer(uint8_t Kind, uint8_t ContainType, const std::string& Operand, uint8_t Options) const {
        // Must be built from the same four values as in Scan, since the answer is found by
        // comparing the entry's bytes.
        const std::string entry = BuildScanEntry(Kind, ContainType, Operand, Options);
        const auto it = entry.empty() ? FEntryAt.end() : FEntryAt.find(entry.substr(1));
        // An entry that was not scanned found nothing, so a negative comparison holds and a
        // positive one does not.
        if (it == FEntryAt.end() || it->second >= FRecord.Filters.size()) return IsNegativeComparison(ContainType);
        return FRecord.Filters[it->second] != 0;
    }

    // ---- Sub-actions ----

    // Text with the system variables of the rule's recipient expanded.
    std::string Expand(std::string_view Text, bool ExtensionRule) {
        std::string text(Text);
        if (ExtensionRule) StrReplace(text, "%%extension%%", "%%extensionnosep%%", false, true);
        // Nothing to expand, so the connection is left alone.
        if (text.find("%%") == std::string::npos && text.find("$$") == std::string::npos) return text;
        // The expander takes the recipient's values from CurrentRecipient. It is set for the call
        // and put back, because the connection is shared with the rest of the delivery. A
        // message-wide run leaves it as it is.
        const uint16_t saved = FConn.CurrentRecipient;
        if (FMode != TMode::Message) FConn.CurrentRecipient = static_cast<uint16_t>(FIndex);
        std::string result = ExpandSystemVariables(FConn, text, FRestricted, /*URLEncode=*/false);
        FConn.CurrentRecipient = saved;
        return result;
    }

    // A forward list or a folder-copy target with its variables expanded:
    // a value the message brings in (a subject, a sender) adds no address
    // to the list and climbs out of no folder. A user's file keeps its
    // restricted run: the variables that run or read are escaped first.
    std::string ExpandTarget(std::string_view Text, bool AddressList) {
        std::string text(Text);
        if (!AddressList) StrReplace(text, "%%extension%%", "%%extensionnosep%%", false, true);
        if (text.find("%%") == std::string::npos && text.find("$$") == std::string::npos) return text;
        // Has to come before the expansion; afterwards the variables would already have run.
        if (FRestricted) text = ProtectRestrictedVariables(text);
        const uint16_t saved = FConn.CurrentRecipient;
        if (FMode != TMode::Message) FConn.CurrentRecipient = static_cast<uint16_t>(FIndex);
        std::string result = AddressList ? ExpandAddressListVariables(FConn, text) : ExpandPathVariables(FConn, text);
        FConn.CurrentRecipient = saved;
        return result;
    }

    void RunSubActions(const std::string& Text, TLineEffects& Effects) {
        size_t start = 0;
        while (start <= Text.size() && !Text.empty()) {
            size_t end = Text.find(',', start);
            if (end == std::string::npos) end = Text.size();
            // The list is split before anything is URL-decoded, so a comma inside an argument must
            // be written "%2C": "T=a%2Cb" is one item with the name "a,b".
            const std::string item = Trim(std::string_view(Text).substr(start, end - start));
            start = end + 1;
            // Empty items are passed over, so "C,,E" works as "C,E".
            if (!item.empty() && !RunSubAction(item, Effects)) return;
            if (end == Text.size()) return;
        }
    }

    // One item; false ends the list.
    bool RunSubAction(const std::string& Item, TLineEffects& Effects) {
        const char letter = Item[0] >= 'a' && Item[0] <= 'z' ? static_cast<char>(Item[0] - 'a' + 'A') : Item[0];
        // Skips the letter and one separator, which is not checked: "G=3" gives "3". A bare letter
        // gives an empty argument, which reads as 0 where a number is wanted.
        const std::string argument = Item.size() > 2 ? Item.substr(2) : std::string();
        switch (letter) {
        case 'B': case 'E': case 'F': case 'G': case 'H': case 'M': case 'O': case 'P': case 'Y':
            // These letters need the message itself. Before the data, the first of them drops the
            // rest of the list, clears the result and makes later conditions wait, while the run
            // goes on to the following lines.
            if (!FDataAvailable) {
                Effects.Continue = true;
                FResult = rrNone;
                FAllNeedData = true;
                return false;
            }
            break;
        default: break;
        }
        switch (letter) {
        case 'C': Effects.Continue = true; break;
        case 'E': Effects.Flags |= 0x01; break;
        // Decoded before the expansion, so a "%xx" in a value taken from the message stays as it
        // is. If an "M" came earlier in the list, its notice is what gets sent.
        case 'F': Forward(ExpandTarget(URLDecode(argument), /*AddressList=*/true), Effects); break;
        // "G=3" gives 0x20 | 3 << 6 = 0xE0.
        case 'G': Effects.Flags |= 0x20u | (static_cast<uint32_t>(RuleNumber(argument)) << 6); break;
        case 'H': {
            std::string header = URLDecode(argument);
            if (FRestricted) header = ProtectRestrictedVariables(header);
            // Several "H" items of one line are gathered as separate header lines.
            if (!Effects.Header.empty()) Effects.Header += "\r\n";
            Effects.Header += header;
            break;
        }
        case 'M': ComposeNotice(URLDecode(argument), Effects); break;
        case 'O':
            Effects.HasFolder = true;
            Effects.Folder = Expand(URLDecode(argument), true);
            break;
        case 'P': CopyToFolder(ExpandTarget(URLDecode(argument), /*AddressList=*/false)); break;
        // Holds for actions other than 0 and 2, which set their own result after the sub-actions.
        case 'R': FResult = RuleNumber(argument) == 1 ? rrReject : rrNone; break;
        case 'S':
            FResult = rrNone;
            // Overrides an earlier "C": with the data the next lines are tried, before it the run
            // ends with this line.
            Effects.Continue = FDataAvailable;
            FAllNeedData = true;
            return false;
        case 'T':
            Effects.HasName = true;
            Effects.Name = URLDecode(argument).substr(0, 255);
            // The caller gets the name at once, and a later matching line with a "T" replaces it.
            if (FCaller.RuleName) *FCaller.RuleName = Effects.Name;
            break;
        // Ends the list where it stands. As the first item of a condition line it has already made
        // Run skip the whole line.
        case 'X': return false;
        // "Y=2" gives 0x02 | 2 << 2 = 0x0A. Numbers 0 to 7 stay below the 0x20 bit that "G" uses.
        case 'Y': Effects.Flags |= 0x02u | (static_cast<uint32_t>(RuleNumber(argument)) << 2); break;
        default: break;
        }
        return true;
    }

    // The recipients a line acts on.
    std::vector<int32_t> Affected() const {
        // The places counted here, with empty items left out, are the indexes later passed to the
        // attribute and mark calls, so both must number the recipients alike.
        const std::vector<std::string> items = NonEmptyItems(FConn.Recipient, ';', /*TrimItems=*/false);
        std::vector<int32_t> r;
        if (FMode == TMode::Recipient) {
            // An index past the end of the list gives no recipients, so the line writes no marks.
            if (FIndex < static_cast<int32_t>(items.size())) r.push_back(FIndex);
            return r;
        }
        const std::string domain = FMode == TMode::Domain && FIndex < static_cast<int32_t>(items.size())
                                       ? GetAddressDomain(ExtractEmailAddress(items[FIndex]))
                                       : std::string();
        for (size_t i = 0; i < items.size(); ++i)
            if (FMode == TMode::Message || SameText(GetAddressDomain(ExtractEmailAddress(items[i])), domain))
                r.push_back(static_cast<int32_t>(i));
        return r;
    }

    // A copy of the message (or of the composed notice) to List, local
    // accounts that receive the message already left out.
    void Forward(const std::string& List, const TLineEffects& Effects) {
        // A copy, as the accounts to leave out are removed from it in place. When nobody is left,
        // no message is sent.
        std::string list = List;
        ExcludeRecipientAccounts(FConn, list);
        if (Trim(list).empty()) return;
        // The copy goes out on a connection of its own, so sending it leaves the sender,
        // recipients and marks of the running message as they are.
        auto copy = std::make_unique<TSMTPConnection>();
        copy->FileName = Effects.NoticeReady ? std::string_view(Effects.NoticeFile) : FConn.FileName.View();
        TSMTPPublicBlock& p = copy->Public;
        // Carried over, so the copy counts on from the depth of this message instead of starting
        // at zero.
        p.RecurseCount = FConn.Public.RecurseCount;
        p.MsgID = FConn.Public.MsgID;
        p.Size = FConn.Public.Size;
        if (FMode == TMode::Recipient) {
            // A rule of one recipient forwards in that recipient's name; message-wide and domain
            // runs keep the original sender.
            p.From = "<" + FRecipient + ">";
            p.IsSpam = IsRecipientSpam(FConn, FIndex);
        } else {
            p.From = FConn.Public.From;
            p.IsSpam = IsMessageSpam(FConn);
        }
        // The file still belongs to the message, or to this run when it is a notice, so neither
        // the sending nor the reset below may delete it. A failed forward is logged and the line
        // carries on.
        if (!SendInternalEmail(*copy, list, /*DeleteAfter=*/false, /*SkipDeliveryAgent=*/false,
                               /*ApplyFileChanges=*/false))
            LogLine(ltSMTP, FConn.RemoteAddress.View(), "Rules forward (" + HeaderSafe(list) + ") failed", 4);
        ResetSMTPConnection(*copy, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
    }

    // The header line Name with its value expanded once; From, To and
    // Subject RFC 2047-encoded when they hold 8-bit bytes.
    std::string NoticeField(std::string_view Name, std::string_view Value) {
        // Expanded first and made header-safe second: a value brought in by a variable may hold CR
        // LF, which would otherwise start a new header line.
        const std::string value = HeaderSafe(Expand(Value, false));
        std::string encoded;
        if (SameText(Name, "Subject")) encoded = EncodeHeaderIfNeeded(value, "utf-8");
        else if (SameText(Name, "From") || SameText(Name, "To") || SameText(Name, "Reply-To"))
            EncodeAddressList(value, teBase64, "utf-8", {}, encoded);
        else
            encoded = value;
        return std::string(Name) + ": " + encoded;
    }

    // A notice from Text ("From: ", "To: " and "Subject: " lines, an empty
    // line and the body), written to a temporary file that a later "F" of
    // the line sends in place of the message.
    void ComposeNotice(const std::string& Text, TLineEffects& Effects) {
        std::string from, to, subject, body;
        size_t start = 0;
        bool inBody = false;
        while (start < Text.size()) {
            size_t end = Text.find('\n', start);
            if (end == std::string::npos) end = Text.size();
            std::string line = Text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (inBody) {
                // The body keeps its line ends as written; they are turned into CR LF when the
                // notice is put together.
                body += Text.substr(start, end == Text.size() ? end - start : end - start + 1);
            } else if (line.empty()) {
                inBody = true;
            } else if (HasFieldName(line, "From: ")) {
                from = line.substr(6);
            } else if (HasFieldName(line, "To: ")) {
                to = line.substr(4);
            } else if (HasFieldName(line, "Subject: ")) {
                subject = line.substr(9);
            }
            start = end + 1;
        }
        body = Trim(body);
        // Directives of the body set header fields; every variable of the
        // notice is then expanded exactly once, so a value the message
        // brings in (a subject holding "%%exec ...") is never expanded again.
        std::string raw = "From: " + HeaderSafe(from) + "\r\nTo: " + HeaderSafe(to) + "\r\nSubject: " +
                          HeaderSafe(subject) + "\r\n\r\n" + body;
        // Without a message file, directives are not applied and the body's variables stay as
        // text.
        if (!FConn.FileName.View().empty()) ApplyBodyDirectives(raw, nullptr);
        // Looked for anew, because the directives may have changed the header and moved the body.
        // HeaderSafe took line breaks out of the three values, so they cannot bring an empty line
        // of their own.
        const size_t split = raw.find("\r\n\r\n");
        const std::string head = raw.substr(0, split);
        std::string text = split == std::string::npos ? std::string() : raw.substr(split + 4);
        if (!FConn.FileName.View().empty()) text = Expand(text, false);

        std::string notice;
        bool hasDate = false, hasType = false;
        for (const std::string& field : HeaderFieldLines(head)) {
            const size_t colon = field.find(':');
            // A line without a colon is no field and is left out of the notice.
            if (colon == std::string::npos) continue;
            const std::string name = Trim(std::string_view(field).substr(0, colon));
            const std::string value = Trim(std::string_view(field).substr(colon + 1));
            if (SameText(name, "Date")) hasDate = true;
            if (SameText(name, "Content-Type")) hasType = true;
            notice += NoticeField(name, value) + "\r\n";
        }
        // Added only if no directive set a type. It names UTF-8, the charset NoticeField encodes
        // with, and 8bit, since the body is written without transfer encoding.
        if (!hasType) notice += "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n";
        if (!hasDate) {
            std::string date;
            NowRFC822Date(false, false, date);
            notice = "Date: " + date + "\r\n" + notice;
        }
        notice += "\r\n";
        // Lines as the transfer writes them: CR LF, a lone "." doubled.
        size_t at = 0;
        while (at <= text.size() && !text.empty()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // In an SMTP transfer a line holding only "." ends the message, so it is written as
            // "..".
            notice += (line == "." ? ".." : line) + "\r\n";
            if (end == text.size()) break;
            at = end + 1;
        }
        // A second "M" in the same list takes the place of the first, whose file would otherwise
        // be left behind.
        RemoveNotice();
        std::string name;
        GetUniqueTempFileName(".tmp", false, name);
        if (name.empty() || !SaveStringToFile(notice, name, false, false, false, false)) {
            LogLine(ltSMTP, FConn.RemoteAddress.View(), "Rules notice could not be written", 4);
            return;
        }
        // This field owns the file and is what RemoveNotice deletes by; the effects only carry the
        // name to a later "F".
        FNoticeFile = name;
        Effects.NoticeFile = name;
        Effects.NoticeReady = true;
    }

    // The fields of a header block, folded lines joined.
    static std::vector<std::string> HeaderFieldLines(const std::string& Head) {
        // "Subject: a" followed by a line " b" becomes "Subject: a b"; empty lines are dropped.
        std::vector<std::string> lines;
        size_t start = 0;
        while (start <= Head.size()) {
            size_t end = Head.find("\r\n", start);
            if (end == std::string::npos) end = Head.size();
            std::string line = Head.substr(start, end - start);
            // A folded line continues the field before it.
            if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) lines.back() += " " + Trim(line);
            else if (!line.empty()) lines.push_back(line);
            if (end == Head.size()) break;
            start = end + 2;
        }
        return lines;
    }

    void RemoveNotice() {
        // An empty name means there is nothing to delete, so this may be called after each line
        // and again from the destructor.
        if (FNoticeFile.empty()) return;
        DeleteFile(FNoticeFile, false);
        FNoticeFile.clear();
    }

    void CopyToFolder(const std::string& Target) {
        // A run for a domain copies nothing.
        if (FMode == TMode::Domain) return;
        if (FRestricted) {
            // A user's own rule copies within its own mailbox only: another
            // account's folder or a path on the disk is refused the way the
            // local delivery refuses it.
            std::string target = Target;
            // Filled by the parser and then dropped; only the return value counts. Anything but 0
            // is handed on with the owner's address, by which the copy routine judges it.
            auto account = std::make_unique<TUserSetting>();
            if (ParseAccountFolderTarget(target, *account) != 0) {
                CopyMessageToFolder(FConn, Target, 0, /*SystemFilter=*/false, FCaller.Owner);
                return;
            }
        }
        if (FMode == TMode::Recipient) CopyMessageToAccountFolder(FConn, FRecipient, Target, 0);
        // A folder name alone copies into every recipient's mailbox; a
        // user's own rule run for the whole message copies into the owner's.
        else if (FRestricted) CopyMessageToAccountFolder(FConn, FCaller.Owner, Target, 0);
        else CopyMessageToFolder(FConn, Target, 0, /*SystemFilter=*/!FRestricted, FCaller.Owner);
    }

    // ---- Outcome ----

    void ApplyAttributes(int32_t Index, const TLineEffects& Effects) {
        TAttributeValue v;
        if (Effects.Flags != 0) {
            // ORed in every mode, the message-wide one too: flags an earlier
            // rule or filter set for the recipient stay.
            GetRecipientAttribute(FConn, Index, akFlags, v);
            v.Int |= static_cast<int32_t>(Effects.Flags);
            SetRecipientAttribute(FConn, Index, akFlags, v);
        }
        if (Effects.HasFolder) {
            // The folder replaces what an earlier rule set, whereas flags are ORed in and header
            // lines are appended.
            v = {};
            v.Text = Effects.Folder;
            SetRecipientAttribute(FConn, Index, akFolder, v);
        }
        if (!Effects.Header.empty()) {
            v = {};
            GetRecipientAttribute(FConn, Index, akHeader, v);
            if (!v.Text.empty()) v.Text += "\r\n";
            v.Text += Effects.Header;
            SetRecipientAttribute(FConn, Index, akHeader, v);
        }
    }

    void ApplyOutcome(int32_t Action, const TLineEffects& Effects) {
        // Worked out after the sub-actions, and used for the attributes in each mode and for the
        // marks outside message mode.
        const std::vector<int32_t> affected = Affected();
        for (const int32_t i : affected) ApplyAttributes(i, Effects);
        if (FMode == TMode::Message) {
            if (Effects.HasName) SetMatchingRuleForAll(FConn, Effects.Name);
            // Action 4 has no case: the attributes are written and the message gets no mark.
            switch (Action) {
            case 0:
                SetMessageReject(FConn, RulesReason, 0);
                FResult = rrReject;
                break;
            case 1: SetMessageAccept(FConn, RulesReason, 0, /*Whitelist=*/false); break;
            case 2:
                SetMessageDelete(FConn, RulesReason, 0);
                // Deleting the whole message reports no result of its own; the delete mark carries
                // it. Recipient and domain runs return rrRecipientDeleted instead.
                FResult = rrNone;
                break;
            case 3: SetMessageSpam(FConn, RulesReason, 0); break;
            case 5: SetMessageQuarantine(FConn, RulesReason, 0); break;
            default: break;
            }
            return;
        }
        for (const int32_t i : affected) {
            switch (Action) {
            case 0: SetRecipientReject(FConn, i, RulesReason, 0); break;
            case 1: SetRecipientAccept(FConn, i, RulesReason, 0, /*Whitelist=*/false); break;
            case 2: SetRecipientDelete(FConn, i, RulesReason, 0); break;
            case 3: SetRecipientSpam(FConn, i, RulesReason, 0); break;
            case 5: SetRecipientQuarantine(FConn, i, RulesReason, 0); break;
            default: break;
            }
            // With action 4 the name of an earlier rule stays. A message-wide run stores the name
            // whatever the action.
            if (Action != 4 && Effects.HasName) {
                TAttributeValue v;
                v.Text = Effects.Name;
                SetRecipientAttribute(FConn, i, akMatchingRule, v);
            }
        }
        if (Action == 0) FResult = rrReject;
        if (Action == 2) FResult = rrRecipientDeleted;
    }

    TSMTPConnection& FConn;
    const TRuleFileText* FText = nullptr;
    bool FRemoteIPRead = false;
    std::string FRemoteIP;
    bool FDataAvailable;
    const TRuleFileCaller& FCaller;
    // True when the caller names an owner, which means the file is a user's own. It limits
    // variables, list files and folder copies.
    bool FRestricted;
    TMode FMode = TMode::Message;
    int32_t FIndex = 0;
    std::string FSender, FSenderDomain, FRecipient;
    int32_t FResult = rrNone;
    // Set once a matched line had to wait for the message; until the data is there, later
    // conditions are then false.
    bool FAllNeedData = false;
    bool FScanned = false;
    // Shared by the scan and the other condition tests of the run, and cleared in the destructor.
    TContentFilterRecord FRecord;
    // From a scan entry without its first byte to the place of that byte in FRecord.Filters.
    std::unordered_map<std::string, size_t> FEntryAt;
    std::string FNoticeFile;
};

} // namespace

int32_t ParseRuleAction(std::string_view Line, int32_t& Action, std::string& SubActions, std::string& Entry) {
    // The outputs are set first, so a caller may reuse its variables and finds -1 when the line
    // names no action.
    Action = -1;
    SubActions.clear();
    Entry.clear();
    if (Line.size() == 1 && IsActionDigit(Line[0])) {
        Action = Line[0] - '0';
        return rkActionDigit;
    }
    std::string_view rest = Line;
    if (Line.size() >= 2 && IsActionDigit(Line[0])) {
        if (Line[1] == '(') {
            const size_t close = Line.find(')', 2);
            // The first ")" closes the list, so one inside an argument must be written "%29".
            // Without any ")" the whole line is kept as the entry and has no action.
            if (close != std::string_view::npos) {
                Action = Line[0] - '0';
                SubActions = std::string(Line.substr(2, close - 2));
                // Skips the ")" and one separator. "3(C,T=Ads):example.com" gives action 3,
                // sub-actions "C,T=Ads" and entry "example.com"; a line that ends at the ")" gives
                // an empty entry.
                rest = close + 2 <= Line.size() ? Line.substr(close + 2) : std::string_view();
            }
        } else if (Line[1] == ':') {
            Action = Line[0] - '0';
            rest = Line.substr(2);
        }
    }
    Entry = Trim(rest);
    return IsConditionEntry(Entry) ? rkCondition : rkSender;
}

void ParseRuleConditionPrefix(std::string& Operand, uint8_t& Kind, uint8_t& ContainType, uint8_t& Options,
                              bool& Negate) {
    // A text without any letter or operator is tested as a custom header condition with a contain
    // list.
    Kind = htCustom;
    ContainType = ctContainList;
    Options = 0;
    Negate = false;
    size_t cut = std::string::npos;
    const size_t n = std::min<size_t>(5, Operand.size());
    // Stops at the first operator. Until then letters and options may come in any order, a later
    // kind letter replaces an earlier one, and unknown or lower-case characters are passed over.
    // "!B$=Offer" gives negated, body, match case, "is" and the operand "Offer".
    for (size_t i = 0; i < n && cut == std::string::npos; ++i) {
        switch (Operand[i]) {
        case '*': Kind = htAll; break;
        case 'A': Kind = htAttachment; break;
        case 'B': Kind = htBody; break;
        case 'C': Kind = htScore; break;
        case 'D': Kind = htHasAttachment; break;
        case 'E': Kind = htLocalIP; break;
        case 'F': Kind = htTimeCondition; break;
        case 'G': Kind = htSizeGreater; break;
        case 'H': Kind = htCustom; break;
        case 'I': Kind = htIP; break;
        case 'L': Kind = htSizeLower; break;
        case 'M': Kind = htIsSpam; break;
        case 'N': Kind = htSenderRecipient; break;
        case 'P': Kind = htPTRRecord; break;
        case 'Q': Kind = htRBL; break;
        case 'R': Kind = htRecipient; break;
        case 'S': Kind = htSender; break;
        case 'T': Kind = htSMTPAuth; break;
        case 'Y': Kind = htAny; break;
        case '$': Options |= saMatchCase; break;
        case '#': Options |= saStripHTML; break;
        case '%': Options |= saWholeWords; break;
        case '!': Negate = true; break;
        case '=': ContainType = ctIs; cut = i + 1; break;
        case '{': ContainType = ctStart; cut = i + 1; break;
        case '}': ContainType = ctEnd; cut = i + 1; break;
        case '~': ContainType = ctContainList; cut = i + 1; break;
        case '^': ContainType = ctRegEx; cut = i + 1; break;
        case '&': ContainType = ctContainFile; cut = i + 1; break;
        default: break;
        }
    }
    // With no operator among the first five characters a fixed prefix of six is cut off, so "B"
    // with five blanks and "sale" leaves "sale". A shorter text leaves an empty operand.
    if (cut == std::string::npos) cut = std::min<size_t>(6, Operand.size());
    Operand = Trim(std::string_view(Operand).substr(cut));
}

int32_t RunRuleFile(TSMTPConnection& Conn, std::string_view FileName, int32_t RecipientIndex,
                    std::string_view BypassFile, std::string_view BypassName, bool DataAvailable,
                    const TRuleFileCaller& Caller) {
    // A false answer from the list check means the message is exempt, and the rules file is then
    // not even read.
    if (!BypassFile.empty() && !CheckListFile(Conn, BypassFile, {}, {})) {
        DeliveryTraceLine("Rules Processing bypassed by " + std::string(BypassName.empty() ? BypassFile : BypassName));
        return rrNone;
    }
    // Held for the whole run: another thread may replace the cache slot meanwhile, and this
    // reference keeps the lines alive.
    const std::shared_ptr<const TRuleFileText> text = ReadRuleFile(FileName);
    if (!text) return rrNone;
    // Declared outside the try block, so the handler can still ask for the result reached before
    // the exception. Marks already written stay.
    TRuleRun run(Conn, RecipientIndex, DataAvailable, Caller, FileName);
    try {
        return run.Run(*text);
    } catch (const std::exception& E) {
        LogException("Exception in CHeckBWFile", E);
        return run.Result();
    }
}

int32_t ProcessRecipientRuleFile(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Domain,
                                 std::string_view BypassName, bool DataAvailable, int32_t RecipientIndex,
                                 bool /*Flag*/, std::string_view BypassFile) {
    // 0 switches rules off for the account, its own filter.dat included.
    if (Account.BW == 0) return rrNone;
    std::string folder;
    const std::string alias = GetToken(Account.Alias.View(), 0, ';');
    // A user's folder comes from its stored mailbox path; for other account kinds it is derived
    // from the first alias and the domain. If no path comes out, the folder stays empty and only
    // the shared file is tried.
    if (Account.Attribute == aaUser) {
        GetMailboxFolderPath(Account.MailBoxPath.View(), false, {}, folder);
    } else {
        std::string relative;
        AddressToMailboxPath(alias + "@" + std::string(Domain), true, relative);
        if (!relative.empty()) GetMailboxFolderPath(relative, false, {}, folder);
    }
    // The account's own file takes the place of the shared one; the two are not both run.
    if (!folder.empty() && FileExistsByName(folder + "filter.dat", false)) {
        const std::string owner = alias + "@" + std::string(Domain);
        // Naming the owner is what makes the run restricted.
        return RunRuleFile(Conn, folder + "filter.dat", RecipientIndex, BypassFile, BypassName, DataAvailable,
                           {owner, nullptr});
    }
    // The number is padded to five digits: 7 gives "antispam\00007.dat" below the configuration
    // folder.
    const std::string shared = GetConfigPath() + "antispam\\" + PadLeft(std::to_string(Account.BW), 5, '0', true) + ".dat";
    if (!FileExistsByName(shared, false)) return rrNone;
    // No owner is given, so the shared file runs without the limits of a user's own.
    return RunRuleFile(Conn, shared, RecipientIndex, BypassFile, BypassName, DataAvailable, {});
}

} // namespace corvane
