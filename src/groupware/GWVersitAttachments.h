#pragma once
// The bridge between the attachment lists of versit objects (a card's
// Attachments and Photo, a calendar component's Attachments, a note's
// body) and the stored attachments of groupware items (GWAttachments.h).
//
// Import. An attachment arrives as data (vtBinary), as a "cid:" reference
// into the MIME message the options name with ";CIDFILE=", as a link to an
// attachment already on the server (the user's WebDAV attachment URLs), or
// as a plain URL, stored as a ".url" file holding the URL. A link to this
// item's own attachment keeps it, however it is spelled; a link to another
// folder's attachment copies it (under the target's LOCK/UNLOCK, so the
// quota and the anti-virus check see the copy; never through a virtual
// folder, whose scope is its whole group; a refused copy onto a name the
// item holds leaves that attachment as it was); a URL entry with an empty value keeps the
// stored attachment of its name. Everything else stored for the item goes.
//
// Names from versit input become file names, so they pass the attachment
// name rules (GWAttachments.h) before anything is written: an import with a
// name those rules refuse fails whole (LastError 5) and touches nothing.
// A "cid:" reference while no message-part reader is installed
// (GWMailHooks.h) fails the import too (LastError 4) rather than dropping
// the attachment. Quota refusals leave that attachment unsaved and the
// import goes on (LastError 8 when the import ends).
//
// Export. Stored attachments become entries of the list: file attachments
// as data (embed) or as the user's server links, ".url" attachments as
// their URL; a contact picture becomes the card's photo, as a 300 x 300
// JPEG thumbnail when it is larger than the picture size limit (the stored
// file stays as it is).
//
// Thread-safety: every routine taking a session runs on the thread that
// holds the session's call lock; the pure ones on any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class TGWSessionObject;
class TvCard;
class TvNote;
struct TvAttachment;
using TvAttachments = std::vector<TvAttachment>;
struct TMessagePart;
struct TItemAttachmentsBackup;

// The parts of a server attachment link (the form GetWebDAVAttachmentURL
// gives: ".../webdav/attachments/<address>/<folder path>/<item>/<name>",
// optionally followed by "?" and a query): Name the decoded last segment,
// ItemID the decoded one before it, FolderPath the decoded segments between
// the address and the item joined by "\" (empty when the URL is no such
// link). For any URL, Name is its decoded last segment without the query.
void ParseAttachmentURL(std::string_view URL, std::string& Name, std::string& ItemID, std::string& FolderPath);

// The part whose Content-ID is ID ("<" + id + ">"), compared with the
// part's value trimmed; nullptr when none.
const TMessagePart* FindPartByContentID(const std::vector<TMessagePart>& Parts, std::string_view ID);

// Copies the stored attachment Name of ItemID of the group session Index
// to Target (an absolute inside path), replacing it; false when the
// attachment cannot be read or the copy fails.
bool CopyAttachmentFromFolder(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                              std::string_view Name, const std::string& Target);

// Replaces the stored attachments of ItemID (an item of the group session
// Index) by those of Attachments, whose entries are normalised and resolved
// in place ("cid:" entries become data or are cleared); with Card, its
// photo is stored as the contact picture "ContactPicture.jpg". Modified is
// set when data was stored that the sender did not send as data (files,
// copies). False when the import must fail (see above), with LastError 4
// or 5; a write that fails part-way may leave what was stored before it.
// NewItem: ItemID was just made for this import, so it has no files yet.
// Backup (null for none), the item's files kept aside for this import:
// the deletions and saves run through its Write.
bool ImportItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool NewItem,
                           std::string_view Options, const TvCard* Card, bool& Modified,
                           TvAttachments& Attachments, const TItemAttachmentsBackup* Backup);

// Removes the whole attachment folder of ItemID, an item whose import
// failed before it was stored (told to the folder-size cache). It reads no
// index and writes none, so it works where a write just failed.
void DiscardNewItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID);
// DiscardNewItemAttachments of each of ItemIDs with the folders found now,
// done when the work returned runs (it needs no group session open then).
std::function<void()> PlanNewItemAttachmentsDiscard(TGWSessionObject& Session, int32_t Index,
                                                    const std::vector<std::string>& ItemIDs);

// The files of ItemID, an existing item whose attachments an import is
// about to replace, copied aside under the item's writer lock: Restore puts
// the item's folder back as it was then (removing it when there was none),
// Drop only removes the copy; one of them runs, once. The import writes
// the item's files through Write, which holds the item's writer lock over
// Work and then notes the folder as Work left it (the index's identity and
// times, which another writer's store does not leave as they were); with
// Check, another writer's change since the copy was taken first makes it
// take the copy again (False, Work not run, when that fails: Restore then
// leaves the item to that writer). A null Work only checks, before writes
// that cannot run under the lock; Written then notes the folder once they
// are done. A Restore that finds the folder otherwise than noted (another
// writer stored the item since), or that follows no Write at all, leaves
// it and removes the copy (keeps it, logging where, when the index holds
// the text the import left: the copy may be the only one of the earlier
// files); one that cannot put everything back keeps the copy and logs
// where it is. False, nothing copied, when the copy could
// not be made whole (LastError 4). No work needs a group session open;
// none waits for the database.
struct TItemAttachmentsBackup {
    std::function<void()> Restore, Drop, Written;
    std::function<bool(bool Check, const std::function<bool()>& Work)> Write;
};
bool BackUpItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                           TItemAttachmentsBackup& Backup);
// An existing item's files, about to be replaced at once while its rows
// wait for the open transaction's commit, kept aside until then: a rollback
// (or TakeBackQueued) puts them back, a commit drops the copy. Backup as
// BackUpItemAttachments gives it, its Restore and Drop already queued (the
// caller runs neither). False as BackUpItemAttachments.
bool KeepItemAttachmentsUntilCommit(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                                    TItemAttachmentsBackup& Backup);

// Appends the stored attachments of ItemID to Attachments (and puts the
// picture into Card's photo when Card is given); Embed gives file
// attachments as data rather than as server links.
void ExportItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool Embed,
                           TvCard* Card, TvAttachments& Attachments);

// Stores the body of an imported note as the only attachment of ItemID of
// a files folder (the group session Index): named by the note's summary,
// timed by its creation; the file its stored row names (a note renamed),
// or the one an earlier write of the item in the same open session
// transaction stored, goes once the new one stands. In a folder kept on
// the disk the files it replaces or removes are copied aside first
// (LastError 4, nothing written, when that fails) and, inside a session
// transaction, put back when the transaction is rolled back or this part
// taken back (a file it made removed); the commit drops the copy. The
// stored name, empty on failure (LastError as SaveItemAttachment sets it).
std::string SaveNoteBodyAsFile(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                               const TvNote& Note);
// The name of the file the latest SaveNoteBodyAsFile of ItemID (of the
// group GroupID) stored while its row waits in Session's open transaction:
// the item's file on the disk, which its committed row does not name yet.
// Empty when no such write waits.
std::string PendingNoteFileName(const TGWSessionObject& Session, std::string_view GroupID, std::string_view ItemID);
// Each item of the group GroupID with such a write waiting, with that name.
std::vector<std::pair<std::string, std::string>> PendingNoteFileNames(const TGWSessionObject& Session,
                                                                      std::string_view GroupID);

}  // namespace corvane
