/*
 * Keeps the recipient list and spam verdicts of one SMTP message and works out the answers other
 * mail code asks about them. Six kinds of verdict exist twice, as one value for the whole message
 * and as a value per recipient, and a not-common flag per kind tells which of the two counts.
 * Setters move a kind from shared to per-recipient when a recipient first differs, and
 * message-wide reads move it back once all agree. The named outcomes (accept, delete, quarantine,
 * reject, spam) are built on those setters. ResetSMTPConnection ends a message, keeping or
 * deleting its partly received file.
 */
#include "mail/SMTPConnection.h"

#include <cstring>
#include <exception>

#include "accounts/LocalAddresses.h"
#include "accounts/RecipientRules.h"
#include "lib/MailAddresses.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "mail/AntiSpamOutcome.h"
#include "net/SocketsUnit.h"
#include "platform/Collation.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// Tells which member of TAttributeValue carries an attribute: Text, Int or Word. None marks a kind
// outside the known range, which the accessors ignore.
enum class TKindClass { None, Text, Int, Word };

TKindClass ClassOf(int32_t Kind) {
    switch (Kind) {
    case akNotify:
    case akFolder:
    case akHeader:
    case akMatchingRule:
    case akChallengeRecipient:
    case akMailboxPath:
        return TKindClass::Text;
    case akFlags:
        return TKindClass::Int;
    default:
        // Any kind from 0 to akDistributivity not named above counts as a Word. A new text or
        // integer kind therefore needs its own case here, and a kind numbered above
        // akDistributivity is refused until this bound moves.
        return Kind >= 0 && Kind <= akDistributivity ? TKindClass::Word : TKindClass::None;
    }
}

// Must have a case for each kind that ClassOf calls Word, because the attribute accessors
// dereference the result without testing it. TextField has the same duty for the Text kinds.
uint16_t* WordField(TSMTPAttribute& A, int32_t Kind) {
    switch (Kind) {
    case akAction: return &A.Action;
    case akSpamReason: return &A.SpamReason;
    case akIsSpam: return &A.IsSpam;
    case akSpamBypass: return &A.SpamBypass;
    case akWhitelisted: return &A.Whitelisted;
    case akTrash: return &A.Trash;
    case akASSupport: return &A.ASSupport;
    case akQASupport: return &A.QASupport;
    case akLocality: return &A.Locality;
    case akMailboxPathSet: return &A.MailboxPathSet;
    case akDistributivity: return &A.Distributivity;
    default: return nullptr;
    }
}

std::string* TextField(TSMTPAttribute& A, int32_t Kind) {
    switch (Kind) {
    case akNotify: return &A.Notify;
    case akFolder: return &A.Folder;
    case akHeader: return &A.Header;
    case akMatchingRule: return &A.MatchingRule;
    case akChallengeRecipient: return &A.ChallengeRecipient;
    case akMailboxPath: return &A.MailboxPath;
    default: return nullptr;
    }
}

// Attributes may be shorter than the recipient list, as elements are made only when a non-empty
// value is stored. A missing element is normal and reads as empty or 0.
bool HasElement(const TSMTPConnection& Conn, int32_t Index) {
    return Index >= 0 && static_cast<size_t>(Index) < Conn.Attributes.size();
}

// The message-wide fields of the kinds that have one. The record is packed,
// so its fields are read and written by value, never through pointers.
bool HasMessageField(int32_t Kind) {
    // A kind added here also needs a case in the four switches that follow and in WordField.
    // Listed only here, its not-common flag would read as 1 and the shared value would never be
    // used.
    switch (Kind) {
    case akAction: case akSpamReason: case akIsSpam: case akSpamBypass: case akWhitelisted: case akTrash:
        return true;
    default:
        return false;
    }
}

// The yes/no fields come back as exactly 0 or 1, so SetRecipientValue can compare them with a
// converted bool.
uint16_t ReadMessageField(const TSMTPPublicBlock& P, int32_t Kind) {
    switch (Kind) {
    case akAction: return P.SpamAction;
    case akSpamReason: return P.SpamReason;
    case akIsSpam: return P.IsSpam != 0;
    case akSpamBypass: return P.SpamBypass;
    case akWhitelisted: return P.WhiteListed != 0;
    case akTrash: return P.Trash != 0;
    default: return 0;
    }
}

void WriteMessageField(TSMTPPublicBlock& P, int32_t Kind, uint16_t Value) {
    // Comparing with zero instead of narrowing matters: a Value of 256 cut to eight bits would be
    // 0, while here it is stored as 1.
    const uint8_t b = Value != 0 ? 1 : 0;
    switch (Kind) {
    case akAction: P.SpamAction = Value; break;
    case akSpamReason: P.SpamReason = Value; break;
    case akIsSpam: P.IsSpam = b; break;
    case akSpamBypass: P.SpamBypass = Value; break;
    case akWhitelisted: P.WhiteListed = b; break;
    case akTrash: P.Trash = b; break;
    default: break;
    }
}

// The "not in force" flag of a kind with a message-wide value.
uint8_t ReadNotCommon(const TSMTPPublicBlock& P, int32_t Kind) {
    switch (Kind) {
    case akAction: return P.NotCommonSpamActionSet;
    case akSpamReason: return P.NotCommonSpamReasonSet;
    case akIsSpam: return P.NotCommonIsSpamSet;
    case akSpamBypass: return P.NotCommonSpamBypassSet;
    case akWhitelisted: return P.NotCommonWHitelistedSet;
    case akTrash: return P.NotCommonTrashSet;
    // A kind without a message-wide field is reported as not common, so readers go to the
    // recipient's own value.
    default: return 1;
    }
}

// Value 0 puts the shared value in force and 1 hands over to the recipients' own values. Kinds
// without a flag are ignored.
void WriteNotCommon(TSMTPPublicBlock& P, int32_t Kind, uint8_t Value) {
    switch (Kind) {
    case akAction: P.NotCommonSpamActionSet = Value; break;
    case akSpamReason: P.NotCommonSpamReasonSet = Value; break;
    case akIsSpam: P.NotCommonIsSpamSet = Value; break;
    case akSpamBypass: P.NotCommonSpamBypassSet = Value; break;
    case akWhitelisted: P.NotCommonWHitelistedSet = Value; break;
    case akTrash: P.NotCommonTrashSet = Value; break;
    default: break;
    }
}

// Reads only the recipient's own element, whether or not a shared value is in force; 0 when there
// is no element. GetRecipientValue is the reader that honours the shared value.
uint16_t OwnWord(const TSMTPConnection& Conn, int32_t Index, int32_t Kind) {
    TAttributeValue v;
    GetRecipientAttribute(Conn, Index, Kind, v);
    return v.Word;
}

void SetOwnWord(TSMTPConnection& Conn, int32_t Index, int32_t Kind, uint16_t Value) {
    TAttributeValue v;
    v.Word = Value;
    SetRecipientAttribute(Conn, Index, Kind, v);
}

// Bits are added to those already recorded, never taken away, so an outcome set later keeps the
// reasons of earlier ones.
void ApplyBits(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits) {
    if (ReasonBits) AddRecipientSpamReason(Conn, Index, ReasonBits);
    if (BypassBits) AddRecipientSpamBypass(Conn, Index, BypassBits);
}

void ApplyMessageBits(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits) {
    if (ReasonBits) AddMessageSpamReason(Conn, ReasonBits);
    if (BypassBits) AddMessageSpamBypass(Conn, BypassBits);
}

std::string RecipientAddress(const TSMTPConnection& Conn, int32_t Index) {
    return GetRecipientItem(Conn.Recipient, Index);
}

} // namespace

TSMTPConnection::TSMTPConnection()
    : FileName{}, State(stInitial), DataLen(0), Hops(0), AVChecked(0), VirusName{}, CurrentRecipient(0),
      LastRecipient{}, RemoteAccount(0), RemoteAddress{}, ENVID{}, RET{}, TRANSID{}, CHECKPOINT(0),
      SSLProtocolFailure(0), ClientSocket(nullptr), DedupeObject(nullptr), SkipArchive(0), MDAHandled(0),
      MilterMap(nullptr) {
    // Zeroed not-common flags mean that each shared value is in force, so a new connection starts
    // with 0 for all six kinds and needs no attribute elements.
    std::memset(&Public, 0, sizeof(Public));
}

// Finds item N, counted from 0, by skipping N semicolons. For "a@x; b@y" and N = 1 the search
// passes the one at position 3, takes " b@y" and trims it to "b@y". A negative N or one past the
// end gives an empty Item. Item must not be the string that List views, since it is cleared before
// the list is read.
void GetRecipientItem(std::string_view List, int32_t N, std::string& Item) {
    Item.clear();
    if (N < 0) return;
    size_t start = 0;
    for (int32_t i = 0; i < N; ++i) {
        const size_t sep = List.find(';', start);
        if (sep == std::string_view::npos) return;
        start = sep + 1;
    }
    const size_t end = List.find(';', start);
    Item = Trim(List.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string GetRecipientItem(std::string_view List, int32_t N) {
    std::string r;
    GetRecipientItem(List, N, r);
    return r;
}

void SetRecipientAttribute(TSMTPConnection& Conn, int32_t Index, int32_t Kind, const TAttributeValue& Value) {
    const TKindClass c = ClassOf(Kind);
    if (c == TKindClass::None || Index < 0) return;
    // An empty value for a missing element is already what a reader would get, so nothing is
    // allocated. Otherwise the vector grows to Index + 1, and the elements in between are default
    // ones.
    if (!HasElement(Conn, Index)) {
        const bool empty = c == TKindClass::Text ? Value.Text.empty() : c == TKindClass::Int ? Value.Int == 0
                                                                                              : Value.Word == 0;
        if (empty) return;
        Conn.Attributes.resize(static_cast<size_t>(Index) + 1);
    }
    TSMTPAttribute& a = Conn.Attributes[static_cast<size_t>(Index)];
    if (c == TKindClass::Text) *TextField(a, Kind) = Value.Text;
    else if (c == TKindClass::Int) a.Flags = Value.Int;
    else *WordField(a, Kind) = Value.Word;
}

// The result says whether the element exists, not whether the value is filled. With an element,
// only the member of Value that fits the kind is written and the others keep what the caller had;
// without one, the whole Value is reset.
bool GetRecipientAttribute(const TSMTPConnection& Conn, int32_t Index, int32_t Kind, TAttributeValue& Value) {
    if (!HasElement(Conn, Index)) {
        Value = TAttributeValue();
        return false;
    }
    // The field helpers take a non-const element because the setters share them. The cast is used
    // for reading only.
    TSMTPAttribute& a = const_cast<TSMTPAttribute&>(Conn.Attributes[static_cast<size_t>(Index)]);
    switch (ClassOf(Kind)) {
    case TKindClass::Text: Value.Text = *TextField(a, Kind); break;
    case TKindClass::Int: Value.Int = a.Flags; break;
    case TKindClass::Word: Value.Word = *WordField(a, Kind); break;
    case TKindClass::None: break;
    }
    return true;
}

void ClearRecipientAttribute(TSMTPConnection& Conn, int32_t Index, int32_t Kind) {
    if (!HasElement(Conn, Index)) return;
    TSMTPAttribute& a = Conn.Attributes[static_cast<size_t>(Index)];
    switch (ClassOf(Kind)) {
    case TKindClass::Text: TextField(a, Kind)->clear(); break;
    case TKindClass::Int: a.Flags = 0; break;
    case TKindClass::Word: *WordField(a, Kind) = 0; break;
    case TKindClass::None: break;
    }
}

// The one test that decides between shared and own values. It is false for kinds such as
// akLocality that have no message-wide field.
bool IsMessageValueCommon(const TSMTPConnection& Conn, int32_t Kind) {
    return HasMessageField(Kind) && ReadNotCommon(Conn.Public, Kind) == 0;
}

void SetMessageValueCommon(TSMTPConnection& Conn, int32_t Kind, bool Common) {
    WriteNotCommon(Conn.Public, Kind, Common ? 0 : 1);
}

uint16_t GetStoredMessageValue(const TSMTPConnection& Conn, int32_t Kind) { return ReadMessageField(Conn.Public, Kind); }

void StoreMessageValue(TSMTPConnection& Conn, int32_t Kind, uint16_t Value) {
    WriteMessageField(Conn.Public, Kind, Value);
}

uint16_t GetRecipientValue(const TSMTPConnection& Conn, int32_t Index, int32_t Kind) {
    if (IsMessageValueCommon(Conn, Kind)) return GetStoredMessageValue(Conn, Kind);
    return OwnWord(Conn, Index, Kind);
}

// Changes one recipient without changing what the others see. Suppose three recipients share
// reason 1 and recipient 1 is to get 5: 1 is copied to all three, the flag is switched to own
// values, then 5 is written to recipient 1. Setting the value that is already shared changes
// nothing and keeps the kind shared.
void SetRecipientValue(TSMTPConnection& Conn, int32_t Index, int32_t Kind, uint16_t Value) {
    if (IsMessageValueCommon(Conn, Kind)) {
        const uint16_t common = GetStoredMessageValue(Conn, Kind);
        if (common == Value) return;
        // The copy also overwrites own values left from before the last SetMessageValue, which
        // would otherwise come back into force. It has to run before the write to Index below, or
        // it would undo that write.
        for (int32_t i = 0; i < Conn.Public.Recipients; ++i) SetOwnWord(Conn, i, Kind, common);
        SetMessageValueCommon(Conn, Kind, false);
    }
    SetOwnWord(Conn, Index, Kind, Value);
}

// Gives the value all recipients have in common, or 0 when they differ, so 0 can also mean "no
// single answer". Own values 4 and 4 return 4 and become the shared value again, which is why Conn
// is not const; 4 and 0 return 0 and stay separate.
uint16_t GetMessageValue(TSMTPConnection& Conn, int32_t Kind) {
    if (IsMessageValueCommon(Conn, Kind)) return GetStoredMessageValue(Conn, Kind);
    if (!HasMessageField(Kind)) return 0;
    if (Conn.Public.Recipients == 0 || !HasElement(Conn, 0)) return 0;
    const uint16_t first = OwnWord(Conn, 0, Kind);
    // A recipient without an element ends the comparison with 0 and leaves the kind per recipient.
    for (int32_t i = 1; i < Conn.Public.Recipients; ++i)
        if (!HasElement(Conn, i) || OwnWord(Conn, i, Kind) != first) return 0;
    SetMessageValue(Conn, Kind, first);
    return first;
}

// Own values are not cleared; they are just no longer consulted while the flag says shared. For a
// kind without a message-wide field both calls do nothing.
void SetMessageValue(TSMTPConnection& Conn, int32_t Kind, uint16_t Value) {
    StoreMessageValue(Conn, Kind, Value);
    SetMessageValueCommon(Conn, Kind, true);
}

// When recipients have their own values, the bits are added to each one, so the differences
// between them survive. With own values 1 and 2, adding 4 gives 5 and 6.
void OrMessageValue(TSMTPConnection& Conn, int32_t Kind, uint16_t Bits) {
    if (IsMessageValueCommon(Conn, Kind)) {
        StoreMessageValue(Conn, Kind, GetStoredMessageValue(Conn, Kind) | Bits);
        return;
    }
    for (int32_t i = 0; i < Conn.Public.Recipients; ++i)
        SetOwnWord(Conn, i, Kind, static_cast<uint16_t>(OwnWord(Conn, i, Kind) | Bits));
}

void SetRecipientSpamAction(TSMTPConnection& Conn, int32_t Index, uint16_t Action) {
    SetRecipientValue(Conn, Index, akAction, Action);
}
void SetRecipientTrash(TSMTPConnection& Conn, int32_t Index, bool B) { SetRecipientValue(Conn, Index, akTrash, B); }
void SetRecipientIsSpam(TSMTPConnection& Conn, int32_t Index, bool B) { SetRecipientValue(Conn, Index, akIsSpam, B); }
void SetRecipientWhitelisted(TSMTPConnection& Conn, int32_t Index, bool B) {
    SetRecipientValue(Conn, Index, akWhitelisted, B);
}
void AddRecipientSpamReason(TSMTPConnection& Conn, int32_t Index, uint16_t Bits) {
    // Starts from the effective value, so bits held in the shared value are carried into the
    // recipient's own one. If the bits are present already, the value is unchanged and no split
    // happens.
    SetRecipientValue(Conn, Index, akSpamReason, GetRecipientValue(Conn, Index, akSpamReason) | Bits);
}
void AddRecipientSpamBypass(TSMTPConnection& Conn, int32_t Index, uint16_t Bits) {
    SetRecipientValue(Conn, Index, akSpamBypass, GetRecipientValue(Conn, Index, akSpamBypass) | Bits);
}
uint16_t GetRecipientSpamAction(const TSMTPConnection& Conn, int32_t Index) {
    return GetRecipientValue(Conn, Index, akAction);
}
uint16_t GetRecipientSpamReason(const TSMTPConnection& Conn, int32_t Index) {
    return GetRecipientValue(Conn, Index, akSpamReason);
}
uint16_t GetRecipientSpamBypass(const TSMTPConnection& Conn, int32_t Index) {
    return GetRecipientValue(Conn, Index, akSpamBypass);
}
bool IsRecipientWhitelisted(const TSMTPConnection& Conn, int32_t Index) {
    return GetRecipientValue(Conn, Index, akWhitelisted) != 0;
}
bool IsRecipientSpam(const TSMTPConnection& Conn, int32_t Index) { return GetRecipientValue(Conn, Index, akIsSpam) != 0; }
bool IsRecipientTrash(const TSMTPConnection& Conn, int32_t Index) { return GetRecipientValue(Conn, Index, akTrash) != 0; }

// True with an empty Text is possible: the recipient has an element, made for some other
// attribute, but no rule was recorded.
bool GetRecipientMatchingRule(const TSMTPConnection& Conn, int32_t Index, std::string& Text) {
    TAttributeValue v;
    const bool r = GetRecipientAttribute(Conn, Index, akMatchingRule, v);
    Text = std::move(v.Text);
    return r;
}

void SetMatchingRuleForAll(TSMTPConnection& Conn, std::string_view Text) {
    TAttributeValue v;
    v.Text.assign(Text);
    for (int32_t i = 0; i < Conn.Public.Recipients; ++i) SetRecipientAttribute(Conn, i, akMatchingRule, v);
}

// Text stays empty when there are no recipients or when any two rules differ. A recipient without
// an element counts as having an empty rule, so "A" next to a missing one gives an empty result.
void GetCommonMatchingRule(const TSMTPConnection& Conn, std::string& Text) {
    Text.clear();
    if (Conn.Public.Recipients == 0) return;
    std::string first, other;
    GetRecipientMatchingRule(Conn, 0, first);
    for (int32_t i = 1; i < Conn.Public.Recipients; ++i) {
        GetRecipientMatchingRule(Conn, i, other);
        if (other != first) return;
    }
    Text = std::move(first);
}

void SetMessageIsSpam(TSMTPConnection& Conn, bool B) { SetMessageValue(Conn, akIsSpam, B); }
void SetMessageTrash(TSMTPConnection& Conn, bool B) { SetMessageValue(Conn, akTrash, B); }
void SetMessageWhitelisted(TSMTPConnection& Conn, bool B) { SetMessageValue(Conn, akWhitelisted, B); }
void SetMessageSpamAction(TSMTPConnection& Conn, uint16_t Action) { SetMessageValue(Conn, akAction, Action); }
void AddMessageSpamReason(TSMTPConnection& Conn, uint16_t Bits) { OrMessageValue(Conn, akSpamReason, Bits); }
void AddMessageSpamBypass(TSMTPConnection& Conn, uint16_t Bits) { OrMessageValue(Conn, akSpamBypass, Bits); }
uint16_t GetMessageSpamReason(TSMTPConnection& Conn) { return GetMessageValue(Conn, akSpamReason); }
uint16_t GetMessageSpamBypass(TSMTPConnection& Conn) { return GetMessageValue(Conn, akSpamBypass); }
uint16_t GetMessageSpamAction(TSMTPConnection& Conn) { return GetMessageValue(Conn, akAction); }
bool IsMessageWhitelisted(TSMTPConnection& Conn) { return GetMessageValue(Conn, akWhitelisted) != 0; }
bool IsMessageSpam(TSMTPConnection& Conn) { return GetMessageValue(Conn, akIsSpam) != 0; }

// Delete and reject mark the recipient as trash and leave the is-spam flag as it was. Each step
// goes through SetRecipientValue, so only the kinds in which this recipient really differs are
// split from the shared value.
void SetRecipientDelete(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits) {
    SetRecipientTrash(Conn, Index, true);
    SetRecipientSpamAction(Conn, Index, saDelete);
    ApplyBits(Conn, Index, ReasonBits, BypassBits);
}
// The only recipient outcome that raises the is-spam flag. Trash is cleared, which also undoes an
// earlier delete or reject.
void SetRecipientSpam(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits) {
    SetRecipientTrash(Conn, Index, false);
    SetRecipientSpamAction(Conn, Index, saSpam);
    SetRecipientIsSpam(Conn, Index, true);
    ApplyBits(Conn, Index, ReasonBits, BypassBits);
}
// The is-spam flag is left alone, so a recipient already flagged as spam remains so in quarantine.
void SetRecipientQuarantine(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits) {
    SetRecipientSpamAction(Conn, Index, saQuarantine);
    SetRecipientTrash(Conn, Index, false);
    ApplyBits(Conn, Index, ReasonBits, BypassBits);
}
void SetRecipientReject(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits) {
    SetRecipientTrash(Conn, Index, true);
    SetRecipientSpamAction(Conn, Index, saReject);
    ApplyBits(Conn, Index, ReasonBits, BypassBits);
}
void SetRecipientAccept(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits,
                        bool Whitelist) {
    SetRecipientIsSpam(Conn, Index, false);
    SetRecipientTrash(Conn, Index, false);
    SetRecipientSpamAction(Conn, Index, saAccept);
    // A false Whitelist does not remove a whitelisting recorded earlier; it only adds none.
    if (Whitelist) SetRecipientWhitelisted(Conn, Index, true);
    ApplyBits(Conn, Index, ReasonBits, BypassBits);
}
// Like the other message forms, replaces the verdicts of all recipients, including those that had
// their own, because SetMessageValue puts the shared value in force. Reason and bypass bits are
// the exception: they are merged, recipient by recipient where these differ.
void SetMessageAccept(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits, bool Whitelist) {
    SetMessageIsSpam(Conn, false);
    SetMessageTrash(Conn, false);
    if (Whitelist) SetMessageWhitelisted(Conn, true);
    SetMessageSpamAction(Conn, saAccept);
    ApplyMessageBits(Conn, ReasonBits, BypassBits);
}
void SetMessageDelete(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits) {
    SetMessageTrash(Conn, true);
    SetMessageSpamAction(Conn, saDelete);
    ApplyMessageBits(Conn, ReasonBits, BypassBits);
}
void SetMessageQuarantine(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits) {
    SetMessageTrash(Conn, false);
    SetMessageSpamAction(Conn, saQuarantine);
    ApplyMessageBits(Conn, ReasonBits, BypassBits);
}
void SetMessageReject(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits) {
    SetMessageTrash(Conn, true);
    SetMessageSpamAction(Conn, saReject);
    ApplyMessageBits(Conn, ReasonBits, BypassBits);
}
void SetMessageSpam(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits) {
    SetMessageIsSpam(Conn, true);
    SetMessageTrash(Conn, false);
    SetMessageSpamAction(Conn, saSpam);
    ApplyMessageBits(Conn, ReasonBits, BypassBits);
}

// The answer is kept in the recipient's own element as 1 for off and 2 for on, so that 0, the
// value of a missing element, can mean "not asked yet". RecipientHasQuarantine uses the same
// coding. A later settings change does not reach a recipient whose answer is stored, until the
// attributes are cleared.
bool RecipientHasAntiSpam(TSMTPConnection& Conn, int32_t Index) {
    const uint16_t cached = OwnWord(Conn, Index, akASSupport);
    if (cached == 1 || cached == 2) return cached == 2;
    const bool on = IsAntiSpamEnabled(RecipientAddress(Conn, Index), nullptr, true);
    SetOwnWord(Conn, Index, akASSupport, on ? 2 : 1);
    return on;
}

bool RecipientHasQuarantine(TSMTPConnection& Conn, int32_t Index) {
    const uint16_t cached = OwnWord(Conn, Index, akQASupport);
    if (cached == 1 || cached == 2) return cached == 2;
    const bool on = IsRecipientCRActive(RecipientAddress(Conn, Index), nullptr, true);
    SetOwnWord(Conn, Index, akQASupport, on ? 2 : 1);
    return on;
}

// Here a stored 1 or 2 means local, another nonzero value means not local, and 0 means unknown.
// Only the negative answer is stored, as 3; a local address found by the lookup is looked up again
// on the next call.
bool IsRecipientLocal(TSMTPConnection& Conn, int32_t Index) {
    const uint16_t cached = OwnWord(Conn, Index, akLocality);
    if (cached != 0) return cached == 1 || cached == 2;
    if (IsLocalAddress(RecipientAddress(Conn, Index))) return true;
    SetOwnWord(Conn, Index, akLocality, 3);
    return false;
}

bool IsRecipientDistributed(const TSMTPConnection& Conn, int32_t Index) {
    return OwnWord(Conn, Index, akDistributivity) == 1;
}

// Returns the stored address if there is one, else works it out and stores it. An empty result is
// not stored, so the next call tries again.
void GetChallengeRecipient(TSMTPConnection& Conn, int32_t Index, std::string& Address) {
    TAttributeValue v;
    GetRecipientAttribute(Conn, Index, akChallengeRecipient, v);
    if (!v.Text.empty()) {
        Address = std::move(v.Text);
        return;
    }
    Address = GetEffectiveRecipientAddress(RecipientAddress(Conn, Index), nullptr, true);
    if (Address.empty()) return;
    v.Text = Address;
    SetRecipientAttribute(Conn, Index, akChallengeRecipient, v);
}

// From and To come from the envelope, not from the message headers, and To is the item at
// CurrentRecipient. The names are matched exactly, with capital letter, colon and trailing space;
// any other spelling goes to the header lookup with the message's file name.
void GetAddressField(const TSMTPConnection& Conn, std::string_view FieldName, std::string& Value) {
    if (FieldName == "From: ") Value = Conn.Public.From.Str();
    else if (FieldName == "To: ") GetRecipientItem(Conn.Recipient, Conn.CurrentRecipient, Value);
    else GetHeaderValueEx({}, FieldName, hvFirst, {}, Conn.FileName.View(), Value);
}

namespace {

// A live socket takes precedence over the stored text, and if its query throws, the result is
// empty instead of falling back to Stored. Stored serves only a connection without a socket.
template <class F>
void SocketText(const TSMTPConnection& Conn, std::string_view Stored, F Query, std::string& Text) {
    Text.clear();
    if (!Conn.ClientSocket) {
        Text.assign(Stored);
        return;
    }
    try {
        Text = Query(*Conn.ClientSocket);
    } catch (const std::exception&) {
        Text.clear();  // a socket that fails gives no address
    }
}

} // namespace

void GetRemoteIP(const TSMTPConnection& Conn, std::string& Text) {
    SocketText(Conn, Conn.RemoteAddress.View(), [](TCustomWinSocket& S) { return S.GetRemoteAddress(); }, Text);
}
void GetLocalIP(const TSMTPConnection& Conn, std::string& Text) {
    SocketText(Conn, Conn.Public.LocalAddress.View(), [](TCustomWinSocket& S) { return S.GetLocalAddress(); }, Text);
}
void GetRemotePort(const TSMTPConnection& Conn, std::string& Text) {
    // No port is stored with the connection, so without a socket the port text is empty.
    SocketText(Conn, {}, [](TCustomWinSocket& S) { return IntToStrA(S.GetRemotePort()); }, Text);
}
void GetLocalPort(const TSMTPConnection& Conn, std::string& Text) {
    SocketText(Conn, {}, [](TCustomWinSocket& S) { return IntToStrA(S.GetLocalPort()); }, Text);
}

// True when the address is a source route through a host on the configured list. Mailbox may be
// null and is written only on success.
bool IsListedSourceRoute(std::string_view Address, std::string* Mailbox) {
    std::string address(Address.substr(0, 255)), host;
    if (!ParseSourceRoute(address, host)) return false;
    // A port is no part of the comparison: "relay.example:25" is looked up as "relay.example".
    host = host.substr(0, host.find(':'));
    // A route without a host names no listed host: searched for, its empty
    // name would match the ";;" an empty list (or an empty item) makes.
    if (host.empty()) return false;
    // Host names ignore case, so the list is searched without it.
    const std::string list = ";" + AnsiLowerCase(GetSourceRouteHosts()) + ";";
    // The semicolons on both sides force a match of the whole item. With the list
    // "mail.example.com", the host "example.com" becomes ";example.com;", which does not occur in
    // ";mail.example.com;".
    if (list.find(";" + AnsiLowerCase(host) + ";") == std::string::npos) return false;
    if (Mailbox) *Mailbox = ExtractEmailAddress(address);
    return true;
}

namespace {

// Writes two CRLF-ended lines next to the message file, the count and then the list. Two
// recipients give "2", then "a@x;b@y", in FileName plus ".dat".
void WriteCheckpoint(std::string_view FileName, uint16_t Count, std::string_view Recipients) {
    const std::string text = IntToStrA(Count) + "\r\n" + std::string(Recipients) + "\r\n";
    // A checkpoint that cannot be written is skipped: the transfer then
    // starts over.
    SaveStringToFile(text, std::string(FileName) + ".dat", /*DeleteIfEmpty=*/false, /*Append=*/false,
                     /*UTF8Name=*/false, /*SafeReplace=*/true);
}

} // namespace

void SaveCheckpointRecipients(const TSMTPConnection& Conn, std::string_view FileName) {
    WriteCheckpoint(FileName, Conn.Public.Recipients, Conn.Recipient);
}

// Readies the connection for the next message. Fields that belong to the session, such as
// ClientSocket and RemoteAddress, are not touched, and DynamicHost goes only on request.
void ResetSMTPConnection(TSMTPConnection& Conn, bool KeepMessage, bool ClearDynamicHost) {
    // The checkpoint of a resumable transfer holds the recipients, which
    // the first step clears: they are kept aside for it, or the resumed
    // transfer would find an empty list.
    const std::string recipients = !KeepMessage && Conn.State == stData && !Conn.TRANSID.Empty()
                                       ? Conn.Recipient
                                       : std::string();
    Conn.Temp.clear();
    Conn.Recipient.clear();
    Conn.OriginalRecipient.clear();
    Conn.Attributes.clear();
    if (ClearDynamicHost) Conn.DynamicHost.clear();
    TSMTPPublicBlock& p = Conn.Public;
    p.MIMEFrom = "";
    // With KeepMessage the recipient texts and attributes are gone by now, but sender, state,
    // message file and the shared verdicts with their flags stay as they are.
    if (KeepMessage) return;
    // In stData the message file is still incomplete. A transfer with a TRANSID can be resumed, so
    // its file stays and a checkpoint is written; any other file is deleted. This must come before
    // the assignments below, which clear the state, file name, TRANSID and recipient count it
    // depends on.
    if (Conn.State == stData) {
        if (!Conn.TRANSID.Empty()) WriteCheckpoint(Conn.FileName.View(), p.Recipients, recipients);
        else if (!Conn.FileName.Empty()) DeleteFile(Conn.FileName.View(), false);
    }
    Conn.LastRecipient = "";
    Conn.State = stInitial;
    p.From = "";
    Conn.FileName = "";
    Conn.DataLen = 0;
    p.Recipients = 0;
    p.OriginalRecipients = 0;
    Conn.ENVID = "";
    Conn.TRANSID = "";
    Conn.RET = "";
    p.MsgID = "";
    p.OriginalMsgID = "";
    p.Size = 0;
    p.RecurseCount = 0;
    p.IsLocal = 0;
    p.LocalUserEmail = "";
    p.IsLocalUser = 0;
    p.ForwardToHost = 0;
    p.Flags = 0;
    p.UseESMTP = 0;
    p.RemoveAddressFile = "";
    p.IsRemoveList = 0;
    p.IsSpam = 0;
    p.SpamAction = 0;
    p.WhiteListed = 0;
    p.Trash = 0;
    p.SpamReason = 0;
    p.SpamHits = 0;
    p.SAScore = 0;
    p.BayesianProb = 0;
    p.SpamBody = 0;
    p.SpamBypass = 0;
    Conn.AVChecked = 0;
    // Clearing these flags together with the values and Attributes puts the shared zeros in force.
    // A flag left at 1 would make the next message start with per-recipient values for that kind.
    p.NotCommonSpamActionSet = 0;
    p.NotCommonSpamReasonSet = 0;
    p.NotCommonSpamBypassSet = 0;
    p.NotCommonIsSpamSet = 0;
    p.NotCommonWHitelistedSet = 0;
    p.NotCommonTrashSet = 0;
    p.FileChangesDone = 0;
    Conn.SSLProtocolFailure = 0;
    Conn.SkipArchive = 0;
    p.SkipBypassLocalUntrusted = 0;
    Conn.MDAHandled = 0;
    p.RoutingProcessed = 0;
    p.DateTime = 0;
}

} // namespace corvane
