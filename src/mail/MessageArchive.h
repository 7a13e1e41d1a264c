#pragma once
// The message archive: a copy of each message an account sends or
// receives, in a tree of its own below the archive root (GetArchivePath),
// and the IMAP subscriptions of the archive folders it creates.
//
// The tree: root + domain "\" + local part "\" (lower case; "_outgoing\"
// for a message without an address) + with ArchiveMode below 2 the
// direction folder (ArchiveSentFolder or ArchiveReceivedFolder) + "\" +
// the date folder (ArchiveDateFolder, date formats between double quotes,
// expanded with the message date) + "\". Each copy is a new ".imap" file,
// written through a temporary name and flushed with its folder (and, for a
// folder just made, the folders above it up to the root) before the copy
// counts as written. A folder name from the settings that would climb out
// of the account's folder (a ".." part, ":" or a control byte) makes no
// copy.
//
// subscribed.dat (in the account's mailbox folder): one subscribed IMAP
// folder path per line, "/" as separator, lines ended by CR LF.
//
// No state of its own; any thread. Nothing raises and nothing is logged: a
// refused or failed copy is a false answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Stores one copy of FileName for Address (Direction 0 received, 1 sent;
// Date 0 is now). Conn (may be null) lends its dedupe record: a message
// already archived for Address is not archived again. Without Account the
// account of an address in a local domain is looked up. False for a
// duplicate, an account or domain without the archive service, an address
// that names no safe folder, no archive root, or a failed copy. With
// ArchiveCopyAddress set the message is also sent there (SendArchiveCopy),
// whatever the copy's result.
bool ArchiveMessage(TSMTPConnection* Conn, std::string_view FileName, uint8_t Direction, TDateTime Date,
                    std::string_view Address, const TUserSetting* Account);

// The archive folder of Address below the archive root: "domain\local\" in
// lower case, "_outgoing\" for an empty address; empty when Address names
// no safe folder (a ".." or "." half, a separator, ":" or a control byte).
std::string ArchiveAccountPart(std::string_view Address);

// FolderPath is an archive folder just made (ending in "\"), Account the
// address it was made for. When Account is an account here and one line of
// its subscribed.dat is the folder's IMAP path (ArchiveFolderName + the
// folder's part below the account's archive folder, "/" separated) or a
// parent of it, that path is appended (once) and the file saved.
void SubscribeArchiveFolder(std::string_view FolderPath, std::string_view Account);

} // namespace corvane
