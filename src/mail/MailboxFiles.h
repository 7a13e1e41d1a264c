#pragma once
// Message files in mailboxes: the copy of a message file into a mailbox
// folder, the conversion of a message file between the dot-stuffed form
// the server carries (and the POP3 layout keeps) and the plain form of IMAP
// folders, and the conversion of a whole mailbox between the two layouts.
//
// POP3 layout: the inbox's messages are ".tmp" files in the mailbox folder
// itself. IMAP layout: ".imap" files in "inbox\" and in the other folders
// beside it.
//
// Every message file written here is flushed to the disk with its folder
// before the routine reports it written, so a caller may then delete the
// message's source. No state of its own; any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

// ---- Dot stuffing, block by block ----
// AfterLineFeed carries whether the byte before Block was a line feed; it
// starts false, so the very first byte of a file is never touched.

// Appends Block to Out without the extra "." of each line that begins with
// ".." (every "." that directly follows a line feed is dropped).
void UnstuffDotsBlock(std::string_view Block, bool& AfterLineFeed, std::string& Out);
// Appends Block to Out with every "." that directly follows a line feed
// doubled: the inverse of UnstuffDotsBlock.
void StuffDotsBlock(std::string_view Block, bool& AfterLineFeed, std::string& Out);

// ---- Message files ----

// Writes Source into Target without the stuffing dots, through Target +
// ".cpy" moved over Target; the target's folder is created when missing.
// The date: with KeepDate and DateTime exactly 0 the source's file date,
// with DateTime above 0 that time, else the time of writing. The folder-size
// cache and the IMAP index are told. True when Target was written.
bool ConvertPOPToIMAP(std::string_view Target, std::string_view Source, bool KeepDate, TDateTime DateTime);
// The same in the other direction: Source (plain) into Target with every
// "." at a line start stuffed again, as the POP3 layout keeps it.
bool ConvertIMAPToPOP(std::string_view Target, std::string_view Source, bool KeepDate, TDateTime DateTime);
// Moves or renames Source to Target, replacing it.
bool MoveMessageFile(std::string_view Source, std::string_view Target);

// ---- Mailboxes ----

// Copies Source into Folder as TargetName, or, when TargetName is empty, as
// a new unique name with extension Ext; the folder is created when the
// first copy fails. With FileDate above 0 the copy gets that date; with
// QueueIMAPUpdate it is queued for the IMAP index. True when the copy
// exists (failures logged to the error log).
bool CopyToMailbox(std::string_view Source, std::string_view Folder, std::string_view TargetName,
                   std::string_view Ext, bool QueueIMAPUpdate, TDateTime FileDate);

// Converts the mailbox at Mailbox (relative to the mail root) to the POP3
// layout (ToPOP3) or to the IMAP layout. AllFolders walks every subfolder
// (those whose name begins with "." or "~" but "~spam" excepted); otherwise
// the inbox alone. CheckOnly only looks. True when at least one message file
// of the layout converted from was found.
bool ConvertMailboxType(std::string_view Mailbox, bool ToPOP3, bool CheckOnly, bool AllFolders);

} // namespace corvane
