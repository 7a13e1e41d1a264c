#pragma once
// The shared settings that the server reads by role but that have no place
// in the settings record (settings.cfg keeps its layout byte for byte).
// They live in this one process-wide block, filled with their defaults, set
// by the host and by tests, and never stored. Each subsystem reads them here
// and nowhere else.
//
// Readers take fields without a lock, as with the settings record: the host
// sets them before worker threads start and changes single fields later.
// The process-wide folders and lists at the end of this header are texts a
// service may change while workers run; they are read and written through
// their own locked accessors instead.
//
// Mail settings the record does place are read from the record: the
// server's host name is its first field (ServerName), the archive switch
// and the groupware super user's name and password are record fields too.
// The archive switch keeps the record's default (off), which the account
// layer's storage-path checks read as well.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ShortString.h"

namespace corvane {

// A short text holding S, for the defaults below.
template <size_t N>
TShortString<N> ShortText(std::string_view S) {
    TShortString<N> r{};
    r = S;
    return r;
}

struct TSharedSettings {
    // Groupware: deleted items go to the trash folder instead of being
    // removed for good. Off by default.
    uint8_t GroupwareRecovery = 0;
    // Groupware: the contact import replaces every byte of its text that
    // does not start well-formed UTF-8 by a blank (control bytes stay).
    // Off by default.
    uint8_t GWSanitizeImportSetting = 0;
    // The server-wide spam-folder switch: spam goes to the accounts' spam
    // folders (with anti-spam on). Off by default.
    uint8_t SpamFolderEnabled = 0;
    // Whether an account whose spam-folder mode is the default uses its
    // spam folder (the mail settings' SpamFolderByDefault). On by default.
    uint8_t SpamFolderDefault = 1;
    // The archive-folder switch: with archiving on, each account sees its
    // archive as the read-only IMAP folder "Archive". Off by default.
    uint8_t ArchiveIMAPFolder = 0;
    // Groupware: a resource's default event folder keeps its name when the
    // resource is saved under another name. Off by default.
    uint8_t SkipResourceFolderRename = 0;
    // Groupware: attachment folders lie in the owners' mailboxes, counted in
    // their sizes. On by default.
    uint8_t AttachmentsInMailbox = 1;
    // Groupware: a contact picture larger than this many bytes is stored as
    // its thumbnail. 131072 by default.
    int32_t PictureThumbnailLimit = 131072;
    // Groupware: contacts the global address list sync writes belong to the
    // GAL folder's owner (else to each member's own owner record). On by
    // default.
    uint8_t GALOwnerIsFolderOwner = 1;
    // Groupware: contacts of global groups are published to an LDAP
    // directory: the switch, the server URL ("ldaps://" for a secure
    // connection, port 389 by default), the simple-bind DN and password, and
    // the base DN template of the group containers ("%domain_dc%" and
    // "%domain%" expanded with an empty domain). Off by default.
    uint8_t PublishContactsToLDAP = 0;
    TShortString<127> ContactsLDAPServer{};
    TShortString<127> ContactsLDAPBindDN{};
    TShortString<127> ContactsLDAPBindPassword{};
    TShortString<127> ContactsLDAPBaseDN{};

    // ---- Anti-spam and challenge-response, as recipient rules read them ----
    uint8_t AntiSpamEnabled = 0;  // the server-wide anti-spam switch
    uint8_t AntiSpamMode = 0;  // only whether it is 0 matters
    uint8_t CRNoUnknownRecipients = 0;  // challenge-response off for recipients without an account
    uint8_t CRNoNonUserAccounts = 0;  // off for every account that is not a user
    // Texts of any length: a member list cut at 255 bytes would drop members
    // and could leave a cut address that matches as a piece of another.
    std::string CRAlwaysOnMembers;  // ";"-list, groups allowed: challenge-response always on
    std::string AntiSpamConnection;  // connection string of the anti-spam database

    // ---- Mail delivery ----
    uint8_t AccountStatistics = 1;  // count sent and received messages per account (userstat.dat)
    uint8_t AddReturnPath = 0;  // a Return-Path line goes before the Received line
    TShortString<255> AntiSpamForceList{};  // member list whose members always get anti-spam
    uint8_t AntiSpamNoAccount = 1;  // addresses without an account get no anti-spam
    uint8_t AntiSpamNonUsersOff = 0;  // non-user accounts get no anti-spam
    TShortString<255> ArchiveCopyAddress{};  // address that also receives archived messages
    TShortString<255> ArchiveDateFolder = ShortText<255>("\"yyyy-mm\"");  // date tokens between double quotes
    uint8_t ArchiveDomainMail = 0;  // also archive local-domain mail not tied to an account
    std::string ArchiveFolderName = "Archive";  // IMAP name of the archive folder
    uint8_t ArchiveMode = 0;  // 0, 1 or 2 (0 and 2 archive outgoing mail)
    TShortString<255> ArchiveReceivedFolder = ShortText<255>("Inbox");
    TShortString<255> ArchiveSentFolder = ShortText<255>("Sent");
    uint8_t ArchiveSkipSpam = 1;  // do not archive spam
    int32_t CalloutCacheExpires = 3600;  // seconds a callout answer stays usable
    int32_t CalloutCacheSize = 10000;  // callout answers the host's cache keeps (0: no cache)
    uint8_t CalloutForceHELO = 0;  // the callout greets with HELO only
    uint8_t CalloutUseSTARTTLS = 0;  // the callout may switch to TLS
    TShortString<255> CatchAllAccount{};  // receives mail for unknown users of rejecting domains
    int32_t ChallengeLocalSenders = 0;  // 0 never, 1 always, other: cross-domain only
    uint8_t ChallengeResponseOn = 0;  // quarantine through challenge-response
    uint8_t ConferenceLogLevel = 0;  // 4 writes conference join and leave lines
    uint8_t ConferenceStatistics = 0;  // mixing updates the parties' voice and silence counters
    uint8_t CopyContentFilters = 1;  // copies may run through the system content filters
    uint8_t DedupeEnabled = 0;  // skip recipients and archive already served by the dedupe record
    uint8_t DeferredDeliveryHeader = 0;  // honour the Deferred-Delivery header when queueing
    int32_t DelayWarningMinutes = 240;  // minutes before a delayed-delivery warning
    double DeleteThreshold = 10.0;  // score at or above which the copy is deleted or rejected
    uint8_t DeleteThresholdOn = 1;
    uint8_t DeliverLocalDomainsExternally = 0;  // local-domain recipients are queued as remote
    uint8_t DeliveryLog = 1;  // write the per-account delivery log line
    uint8_t DeliveryTrace = 0;  // write the delivery step trace lines
    uint8_t DialUpHeaderCheck = 0;  // dial for messages carrying a dialheader.dat header line
    int32_t DialUpQueueThreshold = 0;  // waiting queue files that trigger dialling; 0 off
    uint8_t DisableAutoGain = 0;  // no automatic gain in jitter buffers
    uint8_t DisableMailToIM = 0;  // no mail is sent on as instant messages
    uint8_t DisableSilenceDetection = 0;  // no silence detection in jitter buffers
    uint8_t DKIMSigning = 0;  // DKIM-sign outgoing queue files
    uint8_t DSNReturnWhole = 0;  // a notification may return the whole message (else 4096 bytes)
    uint8_t GroupRecipientsByDomain = 0;  // group queue-file recipients by domain (off: by host)
    uint8_t KeepBackupDomainName = 0;  // keep the domain name for backup and distributed domains
    uint8_t MailToSMS = 0;  // mail to "sms:" addresses is sent as SMS
    int32_t MaxRecipientsPerMessage = 0;  // recipients per outgoing queue file
    int32_t MaxSpamScore = 1000;  // upper bound of a spam score in hundredths
    uint8_t MessageTags = 0;  // apply tags.dat header and footer tags per recipient
    int32_t NotifyFolderChanges = 0;  // send a change notice after each mailbox delivery
    uint8_t OutgoingSpamMode = 0;  // non-local recipients: 0 process, 1 bypass, 2 drop spam
    uint8_t QuarantineOn = 0;
    double QuarantineThreshold = 2.4;
    int32_t QueueRetryMinutes = 7200;  // how long the queue keeps retrying
    uint8_t ReceivedHeloOnly = 0;  // the Received "from" part is only the HELO host
    uint8_t ReceivedReverseLookup = 0;  // reverse DNS name of the client IP in the "from" part
    int32_t RejectInsteadOfDelete = 0;  // 1 rejects instead of deleting at the delete threshold
    uint8_t ResourceBookingMode = 0;  // 0 by rules, 1 no answers, other: decline every invitation
    uint8_t ResponderForAll = 0;  // run the auto-responder for every user delivery
    uint8_t RTPDumpFlags = 0;  // bit 8: also sent datagrams; bit 16: keep recordings in memory
    TShortString<255> RTPDumpFolder{};  // date tokens between double quotes
    int32_t RTPPortCount = 0;
    int32_t RTPPortStart = 0;
    uint8_t ScoreDistributedRecipients = 0;  // score non-local recipients of distributed domains
    uint8_t SIPDebugLevel = 0;  // 0 off; non-zero relay and statistics lines; 4 detailed lines
    uint8_t SMSHashAddressing = 0;  // "#address#" at the start of an SMS addresses it
    uint8_t SMSHTTPRequireAuth = 1;  // SMS send requests must authenticate
    uint8_t SMSLogEnabled = 0;
    int32_t SMSNumberDigits = 9;  // trailing digits that identify a phone number
    int32_t SMSReplyLifetime = 21600;  // lifetime of reply records in seconds
    TShortString<255> SMSReplyNotice =
        ShortText<255>("Cannot deliver message, more potencial recipients, use #email# in your reply.");
    uint8_t SMSReplyNoticeEnabled = 1;
    uint8_t SMSReplyRouting = 1;  // route SMS replies to the mail sender
    TShortString<255> SMSSubjectPrefix = ShortText<255>("SMS: ");
    uint8_t SpamHandling = 1;  // spam-folder placement and spam-tag removal at user delivery
    uint8_t SpamSubjectTag = 1;  // the spam tag goes in front of the Subject of spam copies
    TShortString<255> SpamSubjectTagText = ShortText<255>("[Spam]");
    double SpamThreshold = 3.0;
    uint8_t SpamThresholdOn = 1;
    uint8_t SRSEnabled = 0;  // rewrite envelope senders of forwarded mail with SRS
    TShortString<255> SRSSecret{};
    uint8_t SRSUseSenderDomain = 0;  // SRS into the sender's own domain when it is local
    uint8_t UseDeliveryAgent = 0;  // hand received messages to the delivery-agent queue
    // Sent mail is added to the send limits of every local sender (not only
    // of accounts with limits of their own), per account / per domain.
    uint8_t SendLimitsUser = 0;
    uint8_t SendLimitsDomain = 0;

    // ---- Further mail settings of the filters (the spam-folder name is the
    // accounts' GetSpamFolderName, the archive root their GetArchivePath) ----
    uint8_t DuplicateListMembers = 0;  // mailing lists keep duplicate members
    uint8_t URLShortener = 0;  // the URL shortener is on
    // Host (and ":port") of the URL-shortening web service; empty: none is
    // asked and links stay as they are.
    TShortString<255> URLShortenerHost{};
    uint8_t MissingCharsetConversion = 0;  // text without a charset is taken as Windows-1252

    // ---- Bayesian word lists ----
    std::string BayesHeaderList = "Subject: ;From: ";  // ";" list of headers tokenised first
    std::string BayesSkippedWords = "fw;re";  // ";" list of words never added (any case)
    std::string BayesURLOnlyCharsets = "gb2312;big5";  // charsets whose text gives only its first URL
    uint8_t BayesCJKNGrams = 0;  // cut CJK ideographs into n-grams
    int32_t BayesNGramLeast = 2;
    int32_t BayesNGramMost = 2;
    int32_t BayesWordLimit = 1024;  // tokens collected per message
    int32_t BayesLineLimit = 1000;  // text units read per file
    int32_t BayesFileParts = 3;  // 0x01 the body, 0x02 the header list
    // 8-bit text in a part without a charset marks the list's missing-charset
    // flag during the filter scan. On by default (a whole-file read always
    // marks it).
    uint8_t BayesMissingCharset = 1;

    // ---- Anti-virus ----
    uint8_t AntiVirusEnabled = 0;  // the first anti-virus switch
    uint8_t AntiVirusSecond = 0;  // the second anti-virus switch
    uint8_t AVScanGroupwareFiles = 0;  // scan groupware files
    int32_t AVMaxFileSizeKB = 0;  // largest file to check, in kilobytes (0: no limit)
    uint8_t AVLogging = 0;
    uint8_t AVEngineScanning = 0;
    // Mail to this address (bare, compared exactly) triggers an anti-virus
    // active update before it is delivered. Off and empty by default.
    uint8_t AVActiveUpdate = 0;
    TShortString<255> AVActiveUpdateAddress{};
    uint8_t AVPasswordArchivesInfected = 0;  // password-protected archives count as infected
    // What the groupware's attachment check asks for besides the engines.
    uint8_t AVCheckBlockedTypes = 0;  // blocked file types
    uint8_t AVCheckArchives = 0;  // blocked types among archive entries
    uint8_t AVUseExternalScanners = 0;  // the configured external scanners
    uint8_t AVAvastEnabled = 0;
    uint8_t AVSymantecEnabled = 0;
    uint8_t AVAVGEnabled = 0;
    uint8_t AVKasperskyEnabled = 0;
    uint8_t AVKasperskyScanMode = 0;
    TShortString<255> AVGHost{};
    int32_t AVGPort = 55555;
    TShortString<255> AVGParameters{};

    // ---- Policy ----
    int32_t TarpitPeriod = 0;
    uint8_t TarpitAddDisabled = 0;
    uint8_t TarpitSMTP = 0;
    uint8_t TarpitOtherServices = 0;
    uint8_t TarpitPerIP = 0;
    int32_t TarpitRecipients = 0;
    uint8_t TarpitRecipientsMode = 0;
    uint8_t TarpitMinute = 0;
    int32_t TarpitMinuteLimit = 0;
    uint8_t TarpitRelay = 0;
    int32_t TarpitRelayLimit = 0;
    uint8_t TarpitRSET = 0;
    int32_t TarpitRSETLimit = 0;
    uint8_t TarpitLogin = 0;
    int32_t TarpitLoginLimit = 0;
    int32_t ZaroviTimeout = 0;
    uint8_t ZaroviLogLevel = 0;
    int32_t RemoteListPort = 0;
};

// The live block; its fields hold their defaults until the host sets them.
TSharedSettings& SharedSettings();

// ---- Process-wide folders and lists of the mail service ----
// Each is set by the hosting mail service (and tests); nothing in this
// library fills them. Folders are kept as given (the host ends them with a
// separator). Safe on any thread.

std::string GetMailQueuePath();  // queued messages and their information files
void SetMailQueuePath(std::string_view Path);
std::string GetOutgoingQueuePath();  // queue files of remote recipients
void SetOutgoingQueuePath(std::string_view Path);
std::string GetScheduledDeliveryPath();  // one folder per minute of messages due later
void SetScheduledDeliveryPath(std::string_view Path);
// Retry intervals in days: entry n is added for retry number n + 1; beyond
// the end, the last entry.
std::vector<double> GetRetryIntervals();
void SetRetryIntervals(const std::vector<double>& Days);
// The ";"-separated source-route host list; empty unless the host sets it.
std::string GetSourceRouteHosts();
void SetSourceRouteHosts(std::string_view Hosts);
// The mail service delays its client sessions (queued mail is not woken).
bool GetTrafficDelayActive();
void SetTrafficDelayActive(bool Active);

} // namespace corvane
