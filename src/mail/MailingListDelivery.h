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
// A release renames the held message "<name>.<key>.rel" (its claim) in the
// list folder, the key made from what the reply keeps however it comes
// back (its sender and Message-ID); "<name>.<key>.out" once the list
// sender's journal has it, until the reply's run ends. So the reply run
// again after a crash finishes a claim and only ends after a hand-over; a
// claim whose reply has not come back within a day is held again (held
// messages never expire), and a hand-over left behind is removed, both
// logged, when the next message reaches the list.
//
// Runs on the delivering thread, which owns the connection record.
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Takes Conn's message for List (Address: the list address it came to).
// On return Conn's FileName names the incoming file again and every copy
// made here is deleted; held messages stay in the list folder. True once
// the message is settled (distributed, held, answered or dropped); false
// only when a message to be held could not be stored, its header is past
// what header edits reach (so no request could name it), its approval
// request could not be sent, or the list sender did not take it, so it is
// kept (a released message stays claimed for the reply's next run).
bool DeliverToMailingList(TSMTPConnection& Conn, const TUserSetting& List, std::string_view Address);

// Whether an identifier taken from a reply can name a held message: the
// form of a unique ".tmp" name (its time and counter stamp), with no path
// separator, drive colon, "..", wildcard or control byte.
bool IsHeldMessageName(std::string_view Name);

// The list folder of List's held messages, for mail to the list in Domain.
std::string HeldMessageFolder(const TUserSetting& List, std::string_view Domain);

// At start-up, before the journal whose message copy is named JournalCopy
// resumes for List in Domain: when it is the journal of a release (the
// copy is named after the claim), the release is marked handed over, so
// that the reply delivered again does not distribute it a second time.
void SettleJournalledRelease(const TUserSetting& List, std::string_view Domain, std::string_view JournalCopy);

} // namespace corvane
