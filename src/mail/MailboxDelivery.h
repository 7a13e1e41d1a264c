#pragma once
// Storing one message into one local account's mailbox: the folder chosen
// (a requested folder, the recipient's folder attribute, a "%%folder%%"
// sub-address, a shared folder with insert rights, the spam folder, or the
// inbox), the file written in the account's layout and flushed, the change
// notice and the archive copy; and the folder copies of filters and rules.
//
// Any thread, each call on its own connection.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Stores Conn's message for recipient Address in Account's mailbox. Folder
// empty means "decide"; IMAPFlags are the stored flags of a new IMAP file;
// IsSpam marks a spam copy (for the archive); ConvertFlag keeps the source's
// date when the message has none. True when the message file was written.
bool DeliverToMailbox(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account,
                      bool ToSpamFolder, std::string_view Folder, int32_t IMAPFlags, bool IsSpam, bool ConvertFlag);

// A copy of the message into Target: "address:folder" of an existing
// account (form 2), an absolute folder path (form 1), or a folder name for
// every recipient (form 0). SystemFilter says the target comes from the
// administrator's filters; otherwise it comes from a rule of the account
// RuleOwner (an address) and forms 1 and 2 are refused, but form 2 naming
// that very account.
bool CopyMessageToFolder(TSMTPConnection& Conn, std::string_view Target, int32_t IMAPFlags, bool SystemFilter,
                         std::string_view RuleOwner = {});
// Looks Address up (false when not found) and stores the message into its
// Folder.
bool CopyMessageToAccountFolder(TSMTPConnection& Conn, std::string_view Address, std::string_view Folder,
                                int32_t IMAPFlags);

} // namespace corvane
