#pragma once
// The record of one SMTP transaction as the delivery code sees it
// (TSMTPConnection): the message file, the envelope, the sender's account,
// the spam and anti-virus outcome and one attribute element per recipient;
// the accessors that merge message-wide and per-recipient spam values; the
// per-recipient tests that cache their answers in the attributes; the
// connection's address queries; and the reset between transactions.
//
// The public part of the record (TSMTPPublicBlock) is one packed block laid
// out byte for byte as the queue's information file stores it (4788 bytes,
// every offset held by a static_assert below); the private part in front of
// it is plain in-memory data. Short texts keep their capacities, so a value
// stored into one is cut as the stored record would cut it.
//
// A record belongs to one thread at a time (the session or delivery job
// that owns it): no accessor takes a lock. The record does not own its
// socket, its dedupe record (the holder retains and releases it) or its
// milter map.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountRecord.h"
#include "lib/ShortString.h"
#include "platform/DateTime.h"

namespace corvane {

class TCustomWinSocket;
class TDedupeObject;
class THashObjectCollection;

// Transaction states; delivery runs only in stDataDone.
enum TSMTPState : uint8_t {
    stInitial, stMail, stRcpt, stData, stDataDone, stDisconnect, stDataSent,
    stHelo, stEtrn, stEtrnDone, stEhlo, stRcptAll, stAtrn, stAtrnDone
};

// Spam actions (attribute kind 0 and the message-wide SpamAction).
constexpr uint16_t saAccept = 0;
constexpr uint16_t saDelete = 1;
constexpr uint16_t saSpam = 2;
constexpr uint16_t saQuarantine = 3;
constexpr uint16_t saReject = 4;

// Attribute kinds: the selector of the generic accessors.
constexpr int32_t akAction = 0;
constexpr int32_t akFlags = 1;
constexpr int32_t akNotify = 2;
constexpr int32_t akFolder = 3;
constexpr int32_t akHeader = 4;
constexpr int32_t akSpamReason = 5;
constexpr int32_t akMatchingRule = 6;
constexpr int32_t akIsSpam = 7;
constexpr int32_t akSpamBypass = 8;
constexpr int32_t akWhitelisted = 9;
constexpr int32_t akTrash = 10;
constexpr int32_t akASSupport = 11;
constexpr int32_t akQASupport = 12;
constexpr int32_t akLocality = 13;
constexpr int32_t akChallengeRecipient = 14;
constexpr int32_t akMailboxPath = 15;
constexpr int32_t akMailboxPathSet = 16;
constexpr int32_t akDistributivity = 17;

// One recipient's attributes, in the stored order.
struct TSMTPAttribute {
    uint16_t Action = 0;
    int32_t Flags = 0;
    std::string Notify;
    std::string Folder;
    std::string Header;
    uint16_t SpamReason = 0;
    uint16_t SpamBypass = 0;
    uint16_t IsSpam = 0;
    uint16_t SpamAction = 0;  // never read or written
    uint16_t Whitelisted = 0;
    uint16_t Trash = 0;
    uint16_t Locality = 0;
    uint16_t ASSupport = 0;
    uint16_t QASupport = 0;
    std::string ChallengeRecipient;
    std::string MatchingRule;
    std::string MailboxPath;
    uint16_t MailboxPathSet = 0;
    uint16_t Distributivity = 0;
};
// Index = recipient index; may be shorter than the recipient list.
using TSMTPAttributes = std::vector<TSMTPAttribute>;

#pragma pack(push, 1)
// The public part of the record, from _PublicBegin up to _PublicEnd.
struct TSMTPPublicBlock {
    uint8_t _PublicBegin;
    TShortString<63> Host;
    TShortString<255> From;  // envelope sender; "<>" for a null sender
    uint8_t Auth;
    uint8_t SSL;
    uint8_t IsLocalUser;  // LocalUser and LocalUserEmail are valid
    uint8_t IsLocal;
    uint8_t IsLocalIP;
    uint8_t IsNonUserRecipient;
    TUserSetting LocalUser;
    int32_t Size;
    uint32_t ESMTPSize;
    uint8_t UseESMTP;
    uint8_t Trash;  // message-wide kind 10
    uint8_t ForwardToHost;
    int32_t Flags;
    TShortString<63> TimeStamp;
    TShortString<31> MsgID;
    uint8_t WhiteListed;  // message-wide kind 9
    uint8_t IsSpam;  // message-wide kind 7
    uint32_t BayesianProb;
    int32_t SpamHits;
    int32_t SpamBody;
    uint16_t SpamReason;  // message-wide kind 5
    uint16_t SpamBypass;  // message-wide kind 8
    uint16_t SpamAction;  // message-wide kind 0
    uint8_t IsRemoveList;
    TShortString<127> RemoveAddressFile;
    uint16_t Recipients;
    uint16_t RecurseCount;  // local delivery stops at 32
    TShortString<31> OriginalMsgID;
    TShortString<255> LocalUserEmail;
    TShortString<63> Dummy;
    int32_t SAScore;
    int32_t OtherScore;
    uint8_t NotCommonSpamActionSet;
    uint8_t NotCommonSpamReasonSet;
    uint8_t NotCommonSpamBypassSet;
    uint8_t NotCommonIsSpamSet;
    uint8_t NotCommonWHitelistedSet;
    uint8_t NotCommonTrashSet;
    TShortString<255> MIMEFrom;
    TShortString<63> MatchingFilter;
    uint8_t FileChangesDone;
    uint16_t OriginalRecipients;
    int32_t StatisticsFlags;
    uint8_t SkipBypassLocalUntrusted;
    int32_t FailedLoginCount;
    uint8_t RoutingProcessed;
    TShortString<127> LocalAddress;
    double DateTime;
    uint8_t SkipArchiveSent;
    uint8_t Forwarded;
    TShortString<255> SenderMailbox;
    TShortString<255> SenderMailboxForwardTo;
};
#pragma pack(pop)

static_assert(sizeof(TSMTPPublicBlock) == 4788, "TSMTPConnection public block structure error");
static_assert(offsetof(TSMTPPublicBlock, Host) == 1);
static_assert(offsetof(TSMTPPublicBlock, From) == 65);
static_assert(offsetof(TSMTPPublicBlock, Auth) == 321);
static_assert(offsetof(TSMTPPublicBlock, SSL) == 322);
static_assert(offsetof(TSMTPPublicBlock, IsLocalUser) == 323);
static_assert(offsetof(TSMTPPublicBlock, IsLocal) == 324);
static_assert(offsetof(TSMTPPublicBlock, IsLocalIP) == 325);
static_assert(offsetof(TSMTPPublicBlock, IsNonUserRecipient) == 326);
static_assert(offsetof(TSMTPPublicBlock, LocalUser) == 327);
static_assert(offsetof(TSMTPPublicBlock, Size) == 3175);
static_assert(offsetof(TSMTPPublicBlock, ESMTPSize) == 3179);
static_assert(offsetof(TSMTPPublicBlock, UseESMTP) == 3183);
static_assert(offsetof(TSMTPPublicBlock, Trash) == 3184);
static_assert(offsetof(TSMTPPublicBlock, ForwardToHost) == 3185);
static_assert(offsetof(TSMTPPublicBlock, Flags) == 3186);
static_assert(offsetof(TSMTPPublicBlock, TimeStamp) == 3190);
static_assert(offsetof(TSMTPPublicBlock, MsgID) == 3254);
static_assert(offsetof(TSMTPPublicBlock, WhiteListed) == 3286);
static_assert(offsetof(TSMTPPublicBlock, IsSpam) == 3287);
static_assert(offsetof(TSMTPPublicBlock, BayesianProb) == 3288);
static_assert(offsetof(TSMTPPublicBlock, SpamHits) == 3292);
static_assert(offsetof(TSMTPPublicBlock, SpamBody) == 3296);
static_assert(offsetof(TSMTPPublicBlock, SpamReason) == 3300);
static_assert(offsetof(TSMTPPublicBlock, SpamBypass) == 3302);
static_assert(offsetof(TSMTPPublicBlock, SpamAction) == 3304);
static_assert(offsetof(TSMTPPublicBlock, IsRemoveList) == 3306);
static_assert(offsetof(TSMTPPublicBlock, RemoveAddressFile) == 3307);
static_assert(offsetof(TSMTPPublicBlock, Recipients) == 3435);
static_assert(offsetof(TSMTPPublicBlock, RecurseCount) == 3437);
static_assert(offsetof(TSMTPPublicBlock, OriginalMsgID) == 3439);
static_assert(offsetof(TSMTPPublicBlock, LocalUserEmail) == 3471);
static_assert(offsetof(TSMTPPublicBlock, Dummy) == 3727);
static_assert(offsetof(TSMTPPublicBlock, SAScore) == 3791);
static_assert(offsetof(TSMTPPublicBlock, OtherScore) == 3795);
static_assert(offsetof(TSMTPPublicBlock, NotCommonSpamActionSet) == 3799);
static_assert(offsetof(TSMTPPublicBlock, NotCommonSpamReasonSet) == 3800);
static_assert(offsetof(TSMTPPublicBlock, NotCommonSpamBypassSet) == 3801);
static_assert(offsetof(TSMTPPublicBlock, NotCommonIsSpamSet) == 3802);
static_assert(offsetof(TSMTPPublicBlock, NotCommonWHitelistedSet) == 3803);
static_assert(offsetof(TSMTPPublicBlock, NotCommonTrashSet) == 3804);
static_assert(offsetof(TSMTPPublicBlock, MIMEFrom) == 3805);
static_assert(offsetof(TSMTPPublicBlock, MatchingFilter) == 4061);
static_assert(offsetof(TSMTPPublicBlock, FileChangesDone) == 4125);
static_assert(offsetof(TSMTPPublicBlock, OriginalRecipients) == 4126);
static_assert(offsetof(TSMTPPublicBlock, StatisticsFlags) == 4128);
static_assert(offsetof(TSMTPPublicBlock, SkipBypassLocalUntrusted) == 4132);
static_assert(offsetof(TSMTPPublicBlock, FailedLoginCount) == 4133);
static_assert(offsetof(TSMTPPublicBlock, RoutingProcessed) == 4137);
static_assert(offsetof(TSMTPPublicBlock, LocalAddress) == 4138);
static_assert(offsetof(TSMTPPublicBlock, DateTime) == 4266);
static_assert(offsetof(TSMTPPublicBlock, SkipArchiveSent) == 4274);
static_assert(offsetof(TSMTPPublicBlock, Forwarded) == 4275);
static_assert(offsetof(TSMTPPublicBlock, SenderMailbox) == 4276);
static_assert(offsetof(TSMTPPublicBlock, SenderMailboxForwardTo) == 4532);

// One transaction. A new record is zero-filled (all texts empty, all
// numbers 0, no attributes); copying it shares nothing it owns.
struct TSMTPConnection {
    TSMTPConnection();

    // ---- Private to the process ----
    TShortString<255> FileName;  // message file; steps may point it at a copy and set it back
    TSMTPState State;
    int32_t DataLen;
    uint16_t Hops;
    uint8_t AVChecked;
    TShortString<63> VirusName;
    uint16_t CurrentRecipient;  // zero-based index of the recipient being processed
    TShortString<127> LastRecipient;
    uint8_t RemoteAccount;
    TShortString<63> RemoteAddress;  // remote IP when there is no socket
    TShortString<127> ENVID;
    TShortString<31> RET;
    TShortString<127> TRANSID;  // resumable transfer: an interrupted one keeps its data file
    uint32_t CHECKPOINT;
    uint8_t SSLProtocolFailure;
    TCustomWinSocket* ClientSocket;  // not owned; may be null
    std::string Temp;
    TDedupeObject* DedupeObject;  // not owned here; holders retain and release it
    uint8_t SkipArchive;
    std::string Recipient;  // ";"-separated
    std::string OriginalRecipient;
    TSMTPAttributes Attributes;
    uint8_t MDAHandled;
    std::string DynamicHost;
    THashObjectCollection* MilterMap;  // not owned
    std::string MilterResultStr;

    // ---- The public part ----
    TSMTPPublicBlock Public;
};

// Item N (zero-based) of a ";"-separated list; empty past the last item.
void GetRecipientItem(std::string_view List, int32_t N, std::string& Item);
std::string GetRecipientItem(std::string_view List, int32_t N);

// ---- Generic attribute access (recipient index zero-based) ----

// A value of one attribute kind: only the member of the kind's class is
// used (Text for kinds 2, 3, 4, 6, 14, 15; Int for kind 1; Word for the
// others).
struct TAttributeValue {
    std::string Text;
    int32_t Int = 0;
    uint16_t Word = 0;
};

// Stores one attribute; an empty value past the array's end changes
// nothing, another value grows the array (new elements zero). A kind above
// 17 does nothing.
void SetRecipientAttribute(TSMTPConnection& Conn, int32_t Index, int32_t Kind, const TAttributeValue& Value);
// False (Value cleared) when the recipient has no element; true otherwise
// (with nothing written for a kind above 17).
bool GetRecipientAttribute(const TSMTPConnection& Conn, int32_t Index, int32_t Kind, TAttributeValue& Value);
// Empties one attribute of a recipient that has an element.
void ClearRecipientAttribute(TSMTPConnection& Conn, int32_t Index, int32_t Kind);

// ---- Values with a message-wide form (kinds 0, 5, 7, 8, 9, 10) ----

// The message-wide value while in force, else the recipient's own.
uint16_t GetRecipientValue(const TSMTPConnection& Conn, int32_t Index, int32_t Kind);
// Sets one recipient's value; a message-wide value in force and different
// is first copied to every recipient and put out of force.
void SetRecipientValue(TSMTPConnection& Conn, int32_t Index, int32_t Kind, uint16_t Value);
// The message-wide value; out of force, the recipients' common value (put
// back in force), or 0 when they differ, one lacks an element or there are
// none.
uint16_t GetMessageValue(TSMTPConnection& Conn, int32_t Kind);
// Stores the message-wide value and puts it in force.
void SetMessageValue(TSMTPConnection& Conn, int32_t Kind, uint16_t Value);
// True while in force; false for a kind without a message-wide value.
bool IsMessageValueCommon(const TSMTPConnection& Conn, int32_t Kind);
void SetMessageValueCommon(TSMTPConnection& Conn, int32_t Kind, bool Common);
uint16_t GetStoredMessageValue(const TSMTPConnection& Conn, int32_t Kind);
// The stored value only; a Boolean field stores Value non-zero.
void StoreMessageValue(TSMTPConnection& Conn, int32_t Kind, uint16_t Value);
// In force: the message-wide value ORed with Bits; otherwise every
// recipient's own value.
void OrMessageValue(TSMTPConnection& Conn, int32_t Kind, uint16_t Bits);

// ---- Typed accessors ----
void SetRecipientSpamAction(TSMTPConnection& Conn, int32_t Index, uint16_t Action);
void SetRecipientTrash(TSMTPConnection& Conn, int32_t Index, bool B);
void SetRecipientIsSpam(TSMTPConnection& Conn, int32_t Index, bool B);
void SetRecipientWhitelisted(TSMTPConnection& Conn, int32_t Index, bool B);
void AddRecipientSpamReason(TSMTPConnection& Conn, int32_t Index, uint16_t Bits);
void AddRecipientSpamBypass(TSMTPConnection& Conn, int32_t Index, uint16_t Bits);
uint16_t GetRecipientSpamAction(const TSMTPConnection& Conn, int32_t Index);
uint16_t GetRecipientSpamReason(const TSMTPConnection& Conn, int32_t Index);
uint16_t GetRecipientSpamBypass(const TSMTPConnection& Conn, int32_t Index);
bool IsRecipientWhitelisted(const TSMTPConnection& Conn, int32_t Index);
bool IsRecipientSpam(const TSMTPConnection& Conn, int32_t Index);
bool IsRecipientTrash(const TSMTPConnection& Conn, int32_t Index);
bool GetRecipientMatchingRule(const TSMTPConnection& Conn, int32_t Index, std::string& Text);
void SetMatchingRuleForAll(TSMTPConnection& Conn, std::string_view Text);
// Recipient 0's rule when every recipient has the same text; else empty.
void GetCommonMatchingRule(const TSMTPConnection& Conn, std::string& Text);
void SetMessageIsSpam(TSMTPConnection& Conn, bool B);
void SetMessageTrash(TSMTPConnection& Conn, bool B);
void SetMessageWhitelisted(TSMTPConnection& Conn, bool B);
void SetMessageSpamAction(TSMTPConnection& Conn, uint16_t Action);
void AddMessageSpamReason(TSMTPConnection& Conn, uint16_t Bits);
void AddMessageSpamBypass(TSMTPConnection& Conn, uint16_t Bits);
uint16_t GetMessageSpamReason(TSMTPConnection& Conn);
uint16_t GetMessageSpamBypass(TSMTPConnection& Conn);
uint16_t GetMessageSpamAction(TSMTPConnection& Conn);
bool IsMessageWhitelisted(TSMTPConnection& Conn);
bool IsMessageSpam(TSMTPConnection& Conn);

// ---- Spam outcome setters: the steps, then non-zero reason and bypass bits ----
void SetRecipientDelete(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits);
void SetRecipientSpam(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits);
void SetRecipientQuarantine(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits);
void SetRecipientReject(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits);
void SetRecipientAccept(TSMTPConnection& Conn, int32_t Index, uint16_t ReasonBits, uint16_t BypassBits,
                        bool Whitelist);
void SetMessageAccept(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits, bool Whitelist);
void SetMessageDelete(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits);
void SetMessageQuarantine(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits);
void SetMessageReject(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits);
void SetMessageSpam(TSMTPConnection& Conn, uint16_t ReasonBits, uint16_t BypassBits);

// ---- Derived per-recipient tests, cached in the attributes ----
// Kind 11: computed by IsAntiSpamEnabled (with a lookup), stored as 2
// (yes) or 1 (no).
bool RecipientHasAntiSpam(TSMTPConnection& Conn, int32_t Index);
// Kind 12: computed by IsRecipientCRActive, stored as 2 (yes) or 1 (no).
bool RecipientHasQuarantine(TSMTPConnection& Conn, int32_t Index);
// Kind 13: IsLocalAddress; only a negative answer is stored (as 3).
bool IsRecipientLocal(TSMTPConnection& Conn, int32_t Index);
// Kind 17 equals 1.
bool IsRecipientDistributed(const TSMTPConnection& Conn, int32_t Index);
// Kind 14 when set; else GetEffectiveRecipientAddress, stored when not empty.
void GetChallengeRecipient(TSMTPConnection& Conn, int32_t Index, std::string& Address);

// ---- Connection queries ----
// "From: " the envelope sender, "To: " the current recipient, any other
// name the header's value in the message file.
void GetAddressField(const TSMTPConnection& Conn, std::string_view FieldName, std::string& Value);
// The socket's address (or port, in decimal) when there is a socket, else
// the stored address (no port); empty when the socket raises.
void GetRemoteIP(const TSMTPConnection& Conn, std::string& Text);
void GetLocalIP(const TSMTPConnection& Conn, std::string& Text);
void GetRemotePort(const TSMTPConnection& Conn, std::string& Text);
void GetLocalPort(const TSMTPConnection& Conn, std::string& Text);
// Address is source-routed and its first host (up to its first ":") is in
// the process-wide SourceRouteHosts list (";" on each side, case ignored);
// Mailbox (when given) then gets the bare address the route leaves after
// its first host.
bool IsListedSourceRoute(std::string_view Address, std::string* Mailbox);

// The checkpoint file of a resumable transfer: FileName + ".dat" holding
// the recipient count and the recipient list, one per line; a file that
// cannot be written is skipped.
void SaveCheckpointRecipients(const TSMTPConnection& Conn, std::string_view FileName);

// Clears the recipients and their attributes (and DynamicHost when asked);
// unless KeepMessage, also the message and the envelope: a data file still
// being received is deleted, or, for a resumable transfer, its checkpoint
// written.
void ResetSMTPConnection(TSMTPConnection& Conn, bool KeepMessage, bool ClearDynamicHost);

} // namespace corvane
