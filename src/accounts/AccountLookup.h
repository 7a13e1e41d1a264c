#pragma once
// Account lookup: the account record that receives an address. The address
// is split and its domain normalised, the sub-address cut off, the account
// list cache and the simple cache asked, then the domain's records (record
// files, or the database provider with storage mode 2); on request the
// domain's postmaster aliases, alias-group members, unknown-user forward and
// alias-domain target are followed by looking up again.
//
// Alias domains that name each other would be followed without end: each
// lookup keeps the domains it followed as alias domains and follows none of
// them twice.
//
// No lock of its own: the caches guard themselves and record files are read
// without one. Any thread; failures are a false result (and a maintenance
// log line for an exception), never exceptions.
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

struct TDomainConfig;

// Mailbox and Domain of Address (bare address first; the domain lower-cased,
// both cut to 255 characters); without "@" Domain is empty with
// NoDefaultDomain, else the primary domain's name.
void SplitEmailAddress(std::string_view Address, std::string& Mailbox, std::string& Domain, bool NoDefaultDomain);
// The same, with Bare receiving the bare address (ExtractEmailAddress of
// Address) the split starts from, for callers that need it too. Bare is
// written before the split reads it: it must not be Mailbox or Domain.
void SplitEmailAddress(std::string_view Address, std::string& Mailbox, std::string& Domain, bool NoDefaultDomain,
                       std::string& Bare);

// True when an account receives Address (cut to 255 characters); Setting
// then holds its record (password in plain text, TrueDomainIndex set) and
// DomainOut, when given, the domain in which it was found. Follow follows
// postmaster aliases, alias groups and alias domains; ForwardUnknown follows
// postmaster aliases and the domain's unknown-user forward. On false,
// Setting is undefined and DomainOut untouched.
bool LookupAccount(std::string_view Address, TUserSetting& Setting, bool Follow, std::string* DomainOut,
                   bool ForwardUnknown);
// LookupAccount with Follow and a scratch record.
bool AccountExists(std::string_view Address);
// LookupAccount with Follow, and the found record is of kind Kind (an
// TAliasAttribute). Setting keeps the found record either way.
bool IsAccountOfType(std::string_view Address, TUserSetting& Setting, uint8_t Kind);
// Whether LocalPart (any case) is one of the domain's postmaster aliases;
// never without an administrator address. With Check the first
// administrator address must also be served: by an account when its domain
// is local (a remote one is taken as served).
bool MatchDomainAliasList(const TDomainConfig& Config, std::string_view LocalPart, bool Check);

} // namespace corvane
