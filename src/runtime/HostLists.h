#pragma once
// Who may relay, connect, log in, or send after a POP login: IP addresses
// and names matched against ";"-separated host lists kept in the settings
// and in the configuration folder's relay.dat, domainshield.dat, iplogin.dat
// and popsmtp.dat; the per-IP server greeting table; two small list tests.
//
// A host-list item is an IP pattern (address, "*" wildcards, "a-b" ranges,
// CIDR), a group reference "[name]" resolved by the account store, or a
// host name resolved to its first A record. Lists are short strings: text
// beyond 255 characters, in a setting or a line of a list file, is cut.
//
// Files are read on each call (relay.dat through the small-files cache when
// it exists); unreadable files count as absent. popsmtp.dat is touched only
// under named lock 10, the server-string table only under named lock 0.
// All routines may run on any thread and never raise.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "runtime/ServiceCommands.h"

namespace corvane {

// One entry of the per-IP greeting table: for a local IP either the greeting
// (IsDomainName clear) or the host name to announce.
struct TServerString {
    std::string IP;
    std::string ServerString;
    bool IsDomainName = false;
};
// Replaces the table; the settings loader fills it.
void SetServerStrings(std::vector<TServerString> Table);

// The greeting every service shows when the table names none.
constexpr std::string_view ProductBanner = "Corvane 11.0.0.0 (2013-11-21)";

// True when IP matches an item of List. An empty item ends the walk.
bool MatchHostList(std::string_view List, std::string_view IP);
// MatchHostList on List; failing that, with UseRelayFile, each list line of
// relay.dat until one matches.
bool IsRelayAllowed(std::string_view IP, std::string_view List, bool UseRelayFile);
// The first line of domainshield.dat for Domain decides: True when IP
// matches one of its IP patterns. False without a line or a file.
bool CheckDomainShield(std::string_view Domain, std::string_view IP);
// The service's access mode and list from the settings (List is used only
// for stNone, as a grant list): mode 1 grants the listed IPs, mode 0 denies
// them; any other mode refuses. Kinds without a list allow everyone.
bool CheckServiceIPAccess(std::string_view IP, TServiceType Service, std::string_view List);
// Whether Account may log in from IP: the first line of iplogin.dat whose
// wildcard pattern matches the account restricts it to that line's hosts.
// Empty IP and 127.0.0.1 are always allowed, as is everyone without a file.
bool CheckIPRestriction(std::string_view IP, std::string_view Account);
// Register: records a POP login of IP now (one record per IP; an expired
// record's slot is reused); True when written. Test: True while IP's login
// is younger than the validity setting.
bool CheckPOPBeforeSMTP(std::string_view IP, bool Register);
bool CheckPOPBeforeSMTPAt(std::string_view IP, bool Register, TDateTime Now);
// Some item of List1 equals (Substring: contains) an item of List2, or, with
// Groups, matches a group item "[name]" of List2. Case is ignored.
bool AddressListsIntersect(std::string_view List1, std::string_view List2, bool Groups, bool Substring);
// Name is one of the machine's IPv4 addresses, "127.0.0.1" or "localhost".
// An empty name is never local.
bool IsLocalHostName(std::string_view Name);
// The greeting and host name for a local IP: the banner and the server name
// unless the table names others for IP. A greeting is cut to 127 characters.
void GetServerStringForIP(std::string_view IP, std::string& Greeting, std::string& HostName);

// The stored record of popsmtp.dat.
constexpr int32_t POPSMTPRecordSize = 64;

} // namespace corvane
