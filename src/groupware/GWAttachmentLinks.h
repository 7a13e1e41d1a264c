#pragma once
// What GetAttachmentPath gives besides the plain path of an attachment: the
// file of an older revision, the server URL WebDAV clients fetch it under,
// a link carrying an access ticket, the LOCK/UNLOCK edit cycle of a client
// that writes the file in place, and the ZIP bundle of the attachments a
// ticket names.
//
// Mode parameters: "&"-separated pairs; the first pair's name, upper-cased,
// is the mode ("REVID", "URL", "TICKET", "LOCK", "UNLOCK"; none for the
// plain path), its value percent-decoded; "rights", "expire" and "short"
// are read from the whole text for a ticket. Item ids, revision ids and
// names go through the attachment name checks (GWAttachments.h) in every
// mode, so no path or link leaves the item's folder; a refused one sets
// LastError 5 and gives an empty result.
//
// The edit cycle. LOCK records in the session's Params the mark "LOCK" +
// path + "=" + size and keeps a copy of the file as it was (service temp
// folder, line "LOCKCOPY" + path + "=" + copy). UNLOCK settles the size
// change in the folder-size cache, turns a large contact picture into its
// thumbnail, checks the account quota and scans the new content; an edit
// refused by the quota (LastError 8) or the scan (LastError 9) is undone by
// putting the kept copy back, so the content before the edit survives. A
// session that goes between LOCK and UNLOCK ends its edits as UNLOCK would,
// after its open transaction's rollback (EndPendingAttachmentEdits). A
// deletion of the locked file through the store, a save over it, a move of
// its item or a rollback that puts its item's files back (in this process,
// by any session) ends the edit: it counts the change the client made in
// the cache first, and the UNLOCK then finds no edit (empty result) and
// leaves alone whatever was saved under the name since; an UNLOCK of a
// missing file drops its mark and copy as well.
//
// Bundles are named by a digest of the group, the ticket's entry list and
// the files found for it with their names in the bundle ("<digest>-
// TICKET.zip" in the service temp folder), rebuilt in a unique
// temporary file and moved into place, and reused while their time equals
// the newest time of the files they hold and none of those changed since
// (its change stamp later than the bundle's: a file written anew and given
// an older time).
//
// Thread-safety: the routines taking a session run on the thread that holds
// its call lock; the anti-virus hook may be set from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;

// The anti-virus file check the mail layer installs: Path (inside form,
// UTF-8) of a file of Size bytes shown to users as DisplayName; true when
// it is refused (infected, or not checked), with the finding's name. None installed: no scan, as with
// anti-virus off.
using TAttachmentVirusCheckHook = bool (*)(const std::string& Path, const std::string& DisplayName, int64_t Size,
                                           std::string& FindingName);
void SetAttachmentVirusCheckHook(TAttachmentVirusCheckHook Hook);

// False (LastError 9) when the anti-virus check finds a virus in the file
// PathOrData names (IsPath) or in the data (written to a temporary file for
// the check), or refuses it as not checked; also when the data cannot be
// written for the check. True for empty input, and without a scan unless the server's
// anti-virus and its scan of groupware files are on and the session's AV
// flag is set.
bool ScanAttachmentFile(TGWSessionObject& Session, std::string_view PathOrData, bool IsPath);

// Renames the item's attachments stored under 12 lower-case hex digits to
// their descriptions, when Target ends in "/" and 12 such digits. Target's
// digits become the description of the entry they named, when that one was
// renamed; Renamed tells whether anything was.
void RenameHexAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                          std::string_view ItemID, std::string& Target, bool& Renamed);

// Whether the item ItemID is one the open entry Index may read: an item of
// the folder itself for a folder entry (the attachment folders are per
// group, so an id of another folder of the group would otherwise reach that
// folder's files through this one's rights), nothing for a folder set, and
// for a group entry any item of the owner's group, else an item whose own
// folder gives the session the right to read it.
bool ItemReadableThroughEntry(TGWSessionObject& Session, int32_t Index, std::string_view ItemID);

// The bundle of the attachments the group session's TicketID names (only
// items of the entry, as ItemReadableThroughEntry has them); empty when none
// of them exists or the bundle cannot be written.
void MakeTicketBundle(TGWSessionObject& Session, int32_t Index, std::string& BundlePath);

// GetAttachmentPath for the group session Index of Session, Folder being
// its GroupID: a path, a link, "1"/"0" for UNLOCK, or empty. Exceptions end
// the call with Result as far as it was built (logged).
void ResolveAttachmentPath(TGWSessionObject& Session, int32_t Index, std::string_view Folder, std::string& Result,
                           std::string_view ModeParams, std::string_view Name, std::string_view ItemID);

// Ends each edit the session still holds locked as its UNLOCK would:
// checked (quota, scan), the size change told to the folder-size cache, or
// the content from before the edit put back when refused; every kept copy
// is removed and the marks go. The item folder of an edit is that of its
// marked path, so no group session needs to be open. A file deleted
// meanwhile stays deleted: nothing is checked or settled for it (the
// deletion told the cache). Rollback (the undo work of the session's open
// transaction) runs first, the locked files noted before it: an edit whose
// file it put back or removed went with the rolled-back writes it was made
// on, and is not settled. For a session that goes (its destructor), which
// no other thread reaches any more, so no call lock is held; never throws.
void EndPendingAttachmentEdits(TGWSessionObject& Session, const std::function<void()>& Rollback) noexcept;

// The ticket URL (ending in "/") followed by the file name of a link: "t"
// without a name, else the name strictly percent-encoded, cut so that the
// link stays within 255 characters keeping its extension and never ending
// inside an escape.
std::string AppendTicketFileName(std::string_view URL, std::string_view Name);

}  // namespace corvane
