#pragma once
// The welcome message a new account's mailbox starts with, chosen per
// domain by the welcome list of the configuration folder (messages.dat).
//
// The welcome list: one entry per line, a domain name (or "*" for every
// domain), "=" and the path of a message file; comments ("#", "// ") are
// cut and empty lines skipped; a line without "=" takes its first space as
// the "=", a line with neither names no entry. Domains compare in lower
// case; the first entry for the account's domain or "*" wins.
//
// No state of its own; any thread. Nothing is logged and nothing raises.
#include <string_view>

namespace corvane {

struct TUserSetting;

// Writes the message of the first matching entry of ListFile into the
// account's mailbox as "welcome" (overwriting one there): "inbox\welcome.imap"
// for an IMAP account, "welcome.tmp" in the mailbox root for a POP3 account,
// whose lines starting with "." are stuffed with one more "." as every POP3
// mailbox file is. System variables ("%%", "$$") in it are expanded for a
// transaction from and to the account's primary address. The file is
// written through a temporary name and flushed with its folder. Nothing
// happens for an empty Domain, a list that cannot be read, no matching
// entry or an account without a mailbox folder; a missing message file
// gives an empty welcome file.
void DeliverWelcomeMessage(std::string_view ListFile, std::string_view Domain, const TUserSetting& Account);

} // namespace corvane
