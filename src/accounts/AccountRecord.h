#pragma once
// TUserSetting: the fixed 2848-byte account record of users.cfg, whose memory
// image is the stored (unscrambled) record. Bytes 0 to 515 are common to every
// kind of record; bytes 516 to 2847 are a variant part chosen by Attribute,
// reached directly by the field names of that kind (an anonymous union), as
// the rest of the system names them. Enumerations and Booleans are bytes,
// integers little-endian, dates 8-byte doubles (days since 1899-12-30).
// Short strings read back a length byte above their capacity as the capacity.
// A plain value: no locking, no ownership.
#include <cstddef>
#include <cstdint>

#include "lib/ShortString.h"

namespace corvane {

using ShortString255 = TShortString<255>;
using VeryShortString = TShortString<127>;
using VeryVeryShortString = TShortString<63>;

// Ordinals of the stored enumerations.
enum TAliasAttribute : uint8_t {
    aaUser, aaMailingList, aaExecutable, aaNotification, aaStaticRoute, aaCatalog, aaListServer, aaGroup, aaResource
};
enum TUserState : uint8_t { usNone, usDisabledPickup, usDisabledReceive, usTarpit };
enum TAuthMode : uint8_t {
    amStandard, amNT, amAD, amAny, amStandardWideStringMD5, amStandardCaseInsensitive, amMigration, amADTemporary,
    amDLL
};
enum TAccountType : uint8_t { atPOP3, atIMAPPOP3, atIMAP };
enum TSpamFoldermode : uint8_t { sfmDefault, sfmNoFolder, sfmFolder };
enum TReportMode : uint8_t { rmDisabled, rmDefault, rmNew, rmAll };
enum TResponder : uint8_t { rNone, rAll, rOnce, rPeriod };
enum TExecutableType : uint8_t { etExecutable, etStdCall, etCdecl, etURL };
enum TResourceType : uint8_t { rtRoom, rtEquipment, rtCar };
enum TAllList : uint8_t { alListFile, alDomain, alAll, alDomainAdmins, alAdmins, alODBC };
enum TMailHeaderSet : uint8_t { mhsOff, mhsOn, mhsBoth };
enum TMailHeaderValue : uint8_t { mhvFrom, mhvReplyTo };
enum TListSender : uint8_t { lsEmpty, lsSender, lsOwner };
enum TStaticRouteActivity : uint8_t {
    sraForwardAddress, sraForwardDomain, sraForwardHost, sraDelete, sraDeliverToThisDomain
};
enum TRouteFilter : uint8_t { rfFilter, rfExternal, rfAll };
enum TExternalFilterType : uint8_t { eftStdCall, eftCdecl, eftExecutable, eftURL };
enum TFilterType : uint8_t { ftAll, ftNone, ftFilter };
enum TContainType : uint8_t {
    ctIs, ctIsNot, ctStart, ctEnd, ctContain, ctNoContain, ctNoStart, ctNoEnd, ctContainList, ctNoContainList,
    ctRegEx, ctNoRegEx, ctContainFile, ctNoContainFile
};
enum THeaderType : uint8_t {
    htFrom, htTo, htSubject, htCc, htBcc, htDate, htBody, htReplyTo, htAttachment, htRecipient, htSender, htCustom,
    htAny, htBodyA, htHasAttachment, htIP, htHostName, htStripAttachment, htRenameAttachment, htPTRRecord, htIsSpam,
    htSpamProcess, htHasCharset, htSMTPAuth, htAVChecked, htAll, htSizeLower, htSizeGreater, htLocalIP, htIPSender,
    htPriority, htScore, htSenderRecipient, htTimeCondition, htRBL
};

#pragma pack(push, 1)

struct TUserProperties {
    uint8_t Admin;  // server administrator
    uint8_t MaxBox;  // mailbox size limit on
    uint8_t _Fill6[2];
    int32_t MaxBoxSize;  // kilobytes
    uint8_t RespondOnlyIfToMe;
    uint8_t Respond;  // TResponder
    uint8_t ServicesAccess;  // deny bits: 2 SMTP, 4 POP3 and IMAP, 16 web client
    uint8_t RemoteAddress;  // mail goes to the record's RemoteAddress
};
static_assert(sizeof(TUserProperties) == 12);

struct TUserCopies {
    VeryShortString MailIn;
    VeryShortString MailOut;
};
static_assert(sizeof(TUserCopies) == 256);

struct TNotificationFilter {
    uint8_t FilterType;  // TFilterType
    uint8_t Send;
    uint8_t HeaderType;  // THeaderType
    uint8_t ContainType;  // TContainType
    ShortString255 Contain;
};
static_assert(sizeof(TNotificationFilter) == 260);

struct TUserSetting {
    uint8_t Attribute;  // TAliasAttribute
    uint8_t _Fill1;
    uint16_t BW;
    TShortString<250> Name;  // display name; the text before ";" is used
    int32_t TrueDomainIndex;  // 1-based domain table index, set after loading
    uint8_t OtherAccess;
    ShortString255 Alias;  // ";"-separated local parts; [group] entries allowed
    union {
        struct {  // aaUser
            VeryShortString MailBox;
            uint8_t AccountDisabled;  // TUserState
            uint8_t AccountValid;
            uint16_t InboxCountLimit;
            double AccountValidTill;
            uint8_t XEnvelopeTo;
            uint8_t U_ID_1;
            uint8_t ValidityReport;
            uint8_t _Fill3;
            uint32_t ValidityReportDays_InactiveFor;  // low 16 bits: report days; high 16 bits: inactivity limit
            uint8_t AuthMode;  // TAuthMode
            uint8_t AccountType;  // TAccountType
            TShortString<91> IMAPMailbox;
            uint16_t UserFlags;
            uint32_t MaxMessageSize;
            uint8_t SpamAdmin;
            uint8_t ExcludeFlags;
            uint8_t SpamFolder;  // TSpamFoldermode
            uint8_t ReportMode;  // TReportMode
            uint8_t DummyA;
            uint8_t ETRN;
            uint8_t DeleteExpire;
            uint8_t NULL_;  // stored as "NULL": mail is forwarded to ForwardTo
            VeryShortString Password;  // plain, or "~#1" + Base64 of the enciphered password
            TShortString<116> AuthModeValue;
            uint8_t _Fill5;
            uint16_t NumberLimitHi;
            uint16_t DummyE;
            uint8_t DomainAdminType;
            uint8_t CopiesFlags;
            uint16_t NumberLimitLo;
            uint16_t MBLimit;
            VeryShortString MailBoxPath;
            VeryShortString AlternateEmail;
            TUserProperties Properties;
            ShortString255 ForwardTo;
            VeryShortString RespondWithValidity;
            VeryVeryShortString ReplyFrom;
            VeryVeryShortString DummyD;
            TUserCopies Copies;
            ShortString255 ValidReport;
            uint8_t DeleteOlder;
            uint8_t U_ID_2;
            uint8_t U_ID_3;
            uint8_t U_ID_4;
            int32_t DeleteOlderDays;
            uint8_t ForwardOlder;
            uint8_t _Fill8[3];
            int32_t ForwardOlderDays;
            ShortString255 ForwardOlderTo;
            VeryShortString RemoteAddress;
            VeryShortString DummyValue;
        };
        struct {  // aaExecutable
            ShortString255 Application;
            ShortString255 Parameters;
            ShortString255 ExecForwardCopy;
            uint8_t ExecType;  // TExecutableType
            ShortString255 ExecPass;
            uint8_t _ExecUnused[1307];
        };
        struct {  // aaResource
            uint8_t ResourceType;  // TResourceType
            uint8_t ResourceUnavailable;
            uint8_t ResourceAllowConflicts;
            ShortString255 ResourceManagers;
            ShortString255 ResourceOrganizersFile;
            uint8_t ResourceNotificationToManager;
            uint8_t _ResourceUnused[1816];
        };
        struct {  // aaMailingList, aaListServer, aaGroup
            ShortString255 OwnerAddress;
            uint8_t CopyToOwner;
            uint8_t DigestConfirmed;
            ShortString255 MailingListFile;  // member file before the first ";"
            uint8_t ListServer;
            uint8_t SendToSender;
            ShortString255 SubListFile;
            uint8_t SendAllLists;  // TAllList
            ShortString255 HeaderFile;
            ShortString255 FooterFile;
            uint8_t Moderated;
            VeryShortString ModeratedPassword;
            uint8_t DenyEXPNList;
            uint8_t MaxList;
            int32_t MaxListSize;
            uint8_t SetValue;  // TMailHeaderSet
            VeryShortString HeaderValue;
            ShortString255 HelpFile;
            uint8_t MembersOnly;
            uint8_t SetSender;  // TMailHeaderSet
            uint8_t ValueMode;  // TMailHeaderValue
            VeryShortString AddToSubject;
            uint8_t JoinR;
            uint8_t LeaveR;
            uint8_t ListsR;
            uint8_t WhichR;
            uint8_t ReviewR;
            uint8_t ListSubject;
            uint8_t ListSender;  // TListSender
            uint8_t SeparateTo;
            uint8_t ServerModerated;
            uint8_t ListNotify;
            uint8_t RemoveDeadAddresses;
            uint8_t DefaultRights;
            uint32_t ListBatch;
            uint8_t Personalized;
            uint8_t GroupwareFlags;  // 1: global groupware group; 2: members' contacts synchronised
            char GroupwareRightsDefault;
            int32_t MaxMembers;
            uint8_t EditSentDate;
            uint8_t CheckMailbox;
            uint8_t GSpamFolder;  // TSpamFoldermode
            int32_t ServicesAccess;
            VeryShortString HABFoldername;
            uint8_t _ListUnused[238];
        };
        struct {  // aaNotification
            ShortString255 MailAddress;
            uint8_t SMSIntoSubject;
            uint8_t _Fill10[3];
            int32_t Size;
            uint8_t SendTo;
            uint8_t SendFrom;
            uint8_t SendSubject;
            uint8_t SendBody;
            uint8_t SendDateTime;
            TNotificationFilter Filter;
            ShortString255 SMSForwardCopy;
            uint8_t SkipAttach;
            uint8_t SMSSender;  // TListSender
            uint8_t SMSCount;
            ShortString255 SMSFilterFile;
            ShortString255 SMSSubject;
            ShortString255 SMSBody;
            ShortString255 SMSFile;
            ShortString255 SMSFrom;
            uint8_t IMNotify;
            uint8_t _NotificationUnused[263];
        };
        struct {  // aaStaticRoute
            uint8_t Activity;  // TStaticRouteActivity
            ShortString255 ActivityValue;
            ShortString255 FilterFile;
            uint8_t ExternalFilter;  // TRouteFilter
            ShortString255 ExternalFilterFile;
            uint8_t ExternalDomain;
            ShortString255 SaveTo;
            uint8_t ExternalFilterType;  // TExternalFilterType
            uint8_t _RouteUnused[1304];
        };
        struct {  // aaCatalog
            ShortString255 CatalogFile;
            uint8_t CatalogSender;  // TListSender
            uint8_t CatalogGet;
            uint8_t CatalogDir;
            uint8_t CatalogSubject;
            VeryShortString CatalogPassword;
            uint8_t CatalogSendTo;
            uint8_t _CatalogUnused[1943];
        };
        uint8_t Variant[2332];
    };
};

#pragma pack(pop)

constexpr int32_t UserSettingSize = 2848;
static_assert(sizeof(TUserSetting) == UserSettingSize, "TUserSetting record structure error");
static_assert(offsetof(TUserSetting, Alias) == 260);
static_assert(offsetof(TUserSetting, MailBoxPath) == 1028);
static_assert(offsetof(TUserSetting, HABFoldername) == 2482);
static_assert(offsetof(TUserSetting, IMNotify) == 2584);
static_assert(offsetof(TUserSetting, ExternalFilterType) == 1543);
static_assert(offsetof(TUserSetting, CatalogSendTo) == 904);

// Position of Alias inside a stored record; a scan unscrambles only that field.
constexpr int32_t UserSettingAliasOffset = 260;

} // namespace corvane
