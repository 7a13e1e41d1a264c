#pragma once
// The hooks of the mail library. The instant-messaging code sits above
// mail: sending a message as an instant message and the alias of its
// e-mail service reach it through the hooks declared here, which it
// installs at start-up; without them nothing is sent as an instant message
// (as with mail to IM switched off) and there is no alias. Mail in turn
// installs the groupware's hooks for the "Received:" block, the archive
// copy of feed messages and the member lists of groups on other servers,
// the account store's sender of the close-to-quota warning, its welcome
// message and its mailbox layout conversion, and the directory sync's test
// of ldapbypass.dat (InstallMailHooks, run by the mail units' start-up).
//
// Hooks are plain function pointers, set and read atomically.
#include <string>
#include <string_view>

namespace corvane {

// Sends Text as an instant message from From to To; true when it was sent.
using TSendIMMessageHook = bool (*)(std::string_view From, std::string_view To, std::string_view Subject,
                                    std::string_view Text, std::string_view Type);
// The alias of the IM service's e-mail gateway; empty when it has none.
using TEmailServiceAliasHook = std::string (*)();

void SetSendIMMessageHook(TSendIMMessageHook Hook);
void SetEmailServiceAliasHook(TEmailServiceAliasHook Hook);
TSendIMMessageHook SendIMMessageHook();
TEmailServiceAliasHook EmailServiceAliasHook();

// The hooks mail gives the layers below, put in place and taken away.
void InstallMailHooks();
void RemoveMailHooks();

} // namespace corvane
