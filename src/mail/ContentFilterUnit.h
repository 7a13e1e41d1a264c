#pragma once
// Content filters: the model every filtering step shares (filters, their
// conditions and actions, the per-message scan record), the filter files
// that hold them, the system filter list, and two helpers delivery uses:
// the header edit lines a filter or rule leaves for a recipient, and the
// target text of a folder copy told apart into its three forms.
//
// The loaders work on the caller's array only; any thread. The system list
// is filled once by the host at start-up and only read afterwards, so
// readers take no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountRecord.h"
#include "mail/NotificationMessages.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;
struct TWordList;
class TXMLObject;

// THeaderType, TContainType and TExternalFilterType are the account
// record's (the same ordinals); TSendSendType is the notices'.
enum TContentExpression : uint8_t {
    sreHeader, sreObsolete, sreMessageSize, sreAll, sreExecutable, sreRBL, sreSenderRecipient, sreRFC822,
    sreSpamProb, sreSpamScore, sreTime, sreDB, sreAge, sreOwner, sreFolder
};

// StringAttrib bits.
constexpr uint8_t saMatchCase = 0x01;
constexpr uint8_t saStripHTML = 0x02;
constexpr uint8_t saWholeWords = 0x04;
constexpr uint8_t saAllItems = 0x08;
constexpr uint8_t saAnyItem = 0x10;

struct TContentFilterCondition {
    bool OperatorAnd = false;  // joined with AND, else OR; ignored on the first
    bool LogicalNot = false;
    uint16_t BracketsLeft = 0;
    uint16_t BracketsRight = 0;
    // Stored as read, so out-of-range ordinals survive (and evaluate false).
    uint8_t Expression = sreHeader;  // TContentExpression
    uint8_t HeaderType = htFrom;  // THeaderType
    uint8_t ContainType = ctIs;  // TContainType
    std::string Contain;
    uint8_t StringAttrib = 0;
    bool MessageSizeSmaller = false;
    int32_t MessageSize = 0;
    std::string Value;
};
using TContentFilterConditions = std::vector<TContentFilterCondition>;

struct TContentFilterParcelink {
    bool Active = false;
    std::string Account;
    std::string Folder;
    int32_t Expiration = 0;  // days
    bool Anonymous = false;
    std::string HeaderFile;
    std::string FooterFile;
    std::string GWParams;  // "name=value&" pairs
};

struct TContentFilterActions {
    bool Accept = false;
    bool Delete = false;
    bool Reject = false;
    int32_t Spam = 0;  // 0 none, 1 mark as spam, 2 quarantine
    bool NextFilter = false;
    bool Encrypt = false;
    bool Execute = false;
    std::string ExternalFilterFile;
    uint8_t ExternalFilterType = eftStdCall;  // TExternalFilterType
    int32_t Priority = 0;
    std::string ForwardMessageTo;  // ";" address list
    int32_t Score = 0;  // hundredths of a point
    bool TarpitIP = false;
    bool FixRFC822 = false;
    bool SMTPResponse = false;
    std::string SMTPMessage;
    bool StripAll = false;
    bool SkipArchive = false;
    bool MoveToArchive = false;
    bool CopyToArchive = false;
    bool RespondWith = false;
    std::string RespondFrom;
    std::string RespondSubject;
    bool RespondType = false;
    std::string RespondMsg;
    bool SendMessage = false;
    std::string SendMessageFrom;
    std::string SendMessageTo;
    std::string SendMessageSubject;
    bool SendMessageType = false;
    std::string SendMessageMsg;
    uint8_t SendSendType = sstEmail;  // TSendSendType
    bool EditHeader = false;
    std::string EditHeaders;  // header edit lines
    bool HeaderFooter = false;
    std::string HeaderFile;
    std::string FooterFile;
    bool CopyMessage = false;
    std::string CopyMessageTo;
    bool Append = false;
    std::string AppendText;
    std::string AppendFile;
    bool AppendRewrite = false;
    bool ExtractAttachments = false;
    std::string ExtractTo;
    uint8_t ExtractFlags = 0;  // bit 0 unpack archives, bit 1 keep colliding names
    bool Folder = false;
    std::string FolderText;
    bool CopyToFolder = false;
    std::string CopyToFolderText;
    bool MoveToFolder = false;
    std::string MoveToFolderText;
    bool DB = false;
    std::string DBConn;
    std::string DBSQL;
    int32_t MessageFlags = 0;
    TContentFilterParcelink Parcelink;
};

struct TContentFilterItem {
    bool Active = false;
    std::string Title;
    bool ReadOnly = false;
    uint32_t ContentID = 0;
    TContentFilterConditions Conditions;
    TContentFilterActions Action;
};

// Filters in file order: they are applied first to last.
using TContentFilters = std::vector<TContentFilterItem>;

// Frees a word list through its own unit, so the record can hold one whose
// type it does not know.
struct TWordListFree {
    void operator()(TWordList* List) const;
};
using TWordListPtr = std::unique_ptr<TWordList, TWordListFree>;

// The scan state of one message (or one run of a filter list). A plain
// value of its owner's thread.
struct TContentFilterRecord {
    bool Bypass = false;  // the caller filled Filters itself
    bool Read = false;  // the scan has run for the current entries
    bool Global = false;  // entries come from the system filter list
    const TContentFilterConditions* Conditions = nullptr;  // entries when not Global; not owned
    bool IsAttachment = false;
    bool IsBody = false;
    bool SpamProcess = false;
    bool AnyBody = false;
    TWordListPtr WordList;  // made on first need
    std::string Attachments;  // lower-cased names, each followed by CR LF
    std::string Filters;  // the encoded scan entries
    int32_t HasHTMLPart = 0;
    int32_t HasTextPart = 0;
    int32_t Base64PartsCount = 0;
    int32_t Base64MaxLen = 0;
    bool HasImage = false;
    // The mailbox folder of the conditions' owner (a user's rules file);
    // empty for the administrator's. See EvaluateHeaderCondition.
    std::string OwnerFolder;
};

// The system filter list (content-system.xml), filled by the host.
TContentFilters& SystemContentFilters();

// Empties Filters, then with IncludeSystem reads content-system.xml of the
// configuration folder and appends FileName's filters after it (without
// IncludeSystem FileName's alone). True when the last file that parsed had
// at least one filter; false when none parsed. Missing or broken files are
// skipped silently.
bool LoadContentFilters(std::string_view FileName, TContentFilters& Filters, bool IncludeSystem);
// Reads the CONTENTFILTER element of Tree into Filters (emptied first unless
// Append). False when Tree is null, lacks the element or it has no children.
bool ReadContentFilters(const TXMLObject* Tree, TContentFilters& Filters, bool Append);
void ClearContentFilters(TContentFilters& Filters);
// Frees the word list and empties Filters and Attachments.
void ClearContentFilterRecord(TContentFilterRecord& Record);

// Applies the header edit lines Edits (one per line) to Conn's message file:
// "0Name: value" sets the field (replaced when the message has it, else
// added at the top), "1Name:" removes it (a name holding "*" is a pattern);
// a name beginning with "^" rewrites the present value: its value is a
// pattern, "||" and a replacement ("$n" filled from the match). System
// variables are expanded in values and patterns; line breaks and NULs in a
// value are dropped, and a value with bytes of 128 or more is written as an
// RFC 2047 word; a line whose name holds a line break is skipped. The edits
// are made in memory, each on the header the lines before it left, and
// written as one copy that becomes Conn.FileName (a line whose value or
// pattern holds variables, which read the message file, writes the edits
// before it first). Without InPlace the file the edits started with is
// kept; the copies that later changes replace are deleted.
void ApplyHeaderEdits(TSMTPConnection& Conn, std::string_view Edits, bool InPlace);

// Tells a folder target apart: 2 when Target holds ":" and the text before
// it is an existing account's address (Account then holds the record and
// Target keeps the text after the first ":"), 1 when Target is an absolute
// path (begins with "/" or "\" or holds ":"), else 0.
int32_t ParseAccountFolderTarget(std::string& Target, TUserSetting& Account);

} // namespace corvane
