#pragma once
// Service access: whether an authenticated account may log in to a service
// now (CheckLoginAllowed: the IP restriction, disabled and expired accounts,
// the per-service access bits of the account and its domain, the domain
// switches), and the table-driven test of one service for an account and
// its domain (CheckDomainServiceAccess).
//
// Access service codes: 0 SMTP, 1 POP3, 2 IMAP, 3 IM, 4 WebMail, 5
// GroupWare, 6 Control, 7 FTP, 8 VoIP, 10 SyncML, 11 AntiVirus, 12
// ActiveSync, 13 WebDAV, 14 SMS, 15 and 16 domain switches, 17 the message
// archive, 18 Conferencing.
//
// No state of its own; any thread. Nothing raises: a refusal is a false
// answer and one maintenance-log line.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

struct TDomainConfig;

enum TAccessService : uint8_t {
    catSMTP = 0, catPOP3 = 1, catIMAP = 2, catIM = 3, catWebMail = 4, catGW = 5, catControl = 6, catFTP = 7,
    catVoIP = 8, catOther = 9, catSyncML = 10, catAV = 11, catActiveSync = 12, catWebDAV = 13, catSMS = 14,
    catDomainSwitch1 = 15, catDomainSwitch2 = 16, catArchive = 17, catMeeting = 18,
};

// The service's name ("SMTP", "GroupWare", ...); empty for codes without one.
void ServiceAccessName(uint8_t Service, std::string& Name);

// The account part (Setting nullptr passes) and the domain part of the
// access table for Service; when they refuse and the service has a
// non-empty allowed-user list, whether the account's primary alias "@"
// Domain is in it. DomainRecord nullptr: the record of Domain (0, the
// primary, for an unknown name), or of the account's TrueDomainIndex when
// Domain is empty. With no domain record to be had the account part alone
// answers.
bool CheckDomainServiceAccess(const TUserSetting* Setting, std::string_view Domain, uint8_t Service,
                              const TDomainConfig* DomainRecord);
bool CheckAccountServiceAccess(const TUserSetting& Setting, std::string_view Domain, uint8_t Service);
// CheckAccountServiceAccess (Setting, the name of the domain at Setting's
// TrueDomainIndex - 1, Service), the record read by that name at once
// instead of through the name's index.
bool CheckOwnDomainServiceAccess(const TUserSetting& Setting, uint8_t Service);

// False with Reason when the account has expired (AccountValid and
// AccountValidTill before today) or has been inactive (the age in days of
// active.dat in its mailbox folder at least the inactivity limit, the high
// 16 bits of ValidityReportDays_InactiveFor); a missing active.dat never
// counts as inactive.
bool AccountExpiryCheck(const TUserSetting& Setting, std::string& Reason);

// Whether the account may log in to Service now. Records that are not users
// pass at once. A refusal writes the primary address and the reason to the
// maintenance log with ClientIP as the source. On success the mailbox folder
// is made when missing and, with TrackUserAccess or POPBeforeSMTP on, the
// login is recorded (SetUserAccess: a POP3 or IMAP login for those
// services, else a login).
bool CheckLoginAllowed(const TUserSetting& Setting, uint8_t Service, std::string_view Domain,
                       std::string_view ClientIP);

} // namespace corvane
