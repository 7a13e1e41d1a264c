#pragma once
// Delivery to mailing lists and groups: the size limit, the members-only
// rule, moderation by a password in the message or by the owner's approval
// of held copies, and the hand-off of an approved message to the list
// sender, with the owner's copy and the list's archived outgoing copy.
//
// Held messages wait in the list's folder of the mail store (mail root,
// list domain, "\", the list's first alias, "\"), each under a unique
// ".tmp" name that is the identifier of the approval protocol: the owner
// gets the message with the subject "$$msg-id:" + name + "$$ " + subject
// and the Reply-To of the list; a reply carrying that subject releases the
// held message, one whose subject begins with "-DELETE" deletes it.
//
// Runs on the delivering thread, which owns the connection record.
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Takes Conn's message for List (Address: the list address it came to).
// On return Conn's FileName names the incoming file again and every copy
// made here is deleted; held messages stay in the list folder. True once
// the message is settled (distributed, held, answered or dropped); false
// only when a message to be held could not be stored, its header is past
// what header edits reach (so no request could name it), or its approval
// request could not be sent, so it is kept.
bool DeliverToMailingList(TSMTPConnection& Conn, const TUserSetting& List, std::string_view Address);

// Whether an identifier taken from a reply can name a held message: the
// form of a unique ".tmp" name (its time and counter stamp), with no path
// separator, drive colon, "..", wildcard or control byte.
bool IsHeldMessageName(std::string_view Name);

} // namespace corvane
