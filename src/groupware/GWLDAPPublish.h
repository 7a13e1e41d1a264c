#pragma once
// Contacts of global groups mirrored into an LDAP directory: each group is
// an inetOrgPerson container named after the group's title under the
// configured base DN, each contact of its published folders an
// inetOrgPerson entry below it, made from the contact's vCard through the
// vCard-to-LDIF conversion. Publishing follows contact writes and deletions
// (at the end of the session transaction); renaming a group moves its
// container with everything below it.
//
// Every directory error is logged (ltADsync, source "SYSTEM") and turns
// into false; the groupware write that led to it is not affected. Each call
// opens its own connection and closes it; the thread serving the session
// calls. Between calls only the moves of renames not ended yet are kept, in
// "ldapmoves.dat" in the configuration folder; moves run one at a time
// across the server's processes (a named system mutex).
#include <cstdint>
#include <string>
#include <string_view>

#include "groupware/GWTransactions.h"

namespace corvane {

class TGWSessionObject;

// The DN of a group's container: "cn=" title "," BaseDN, or BaseDN alone
// for an empty title; the title escaped as a DN value (RFC 4514).
std::string LDAPGroupContainerDN(std::string_view Title, std::string_view BaseDN);
// The DN of a contact: "cn=" FN, "+mail=" Email when there is one, ","
// ContainerDN; values escaped as the container's.
std::string LDAPContactDN(std::string_view FN, std::string_view Email, std::string_view ContainerDN);
// The container's attribute lines: objectClass, cn and sn, each value in
// the LDIF safe form (Base64 when it holds a line break or the like).
std::string LDAPGroupContainerLDIF(std::string_view Title);

// True when publishing is on, the entry's group is a real global group, and
// its folder is the group itself, "Contacts", or a GAL or HAB folder.
bool ShouldPublishContactsToLDAP(TGWSessionObject& Session, int32_t GroupIndex);
// Publishes (lstAdd, lstModify) or removes (lstDelete) ContactID of the
// entry at GroupIndex; a container not found yet is made and the whole
// folder published. True when the directory was updated. A rename's move
// into the container that has not ended is carried on first; one the
// directory refuses to end is logged and tried again by the next publish,
// and the contact is published all the same.
bool PublishContactToLDAP(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                          TLDAPSyncType Action);
// Moves the container of the entry's group from its current title to
// NewTitle, with every entry below it; true on success. The move is noted
// before its first write: one that stopped, anywhere, goes on with the next
// call or with the next publish into the new container. A title that
// changes letter case only renames the container in place.
bool RenameLDAPGroupEntry(TGWSessionObject& Session, int32_t GroupIndex, std::string_view NewTitle);

// Start-up and shut-down: the publishing hooks of the contacts, transactions
// and groups units (each unit's other hooks are kept).
void InitGWLDAPPublish();
void FiniGWLDAPPublish();

} // namespace corvane
