#pragma once
// Item revisions: earlier versions of an item's attachments. A revision is
// a copy of the item's attachment files in a sub-folder of the item's
// attachment folder F (GWAttachments.h), listed in a revision index:
//   revision root   F + "~rev\"
//   one revision    F + "~rev\" + revision id + "\"
//   revision index  F + "~rev\~index.dat"
// A revision's hash is the MD5 of F + "~index.dat" when it was made, so a
// changed attachment index tells that a new revision is due.
//
// Revision index: 8-bit text, no header, newest revision first, one line
// per revision: ID, Hash (32 lower-case hex digits), TimeStamp (decimal
// Unix seconds), Owner (the caller id) and Comment, each URL-encoded and
// followed by "&", the line ended by CR LF.
//
// After an event write the events API asks for a revision through its
// hook (InitGWRevisionsUnit installs it). Automatic revisions are made only
// when the owner has switched them on and the attachments changed since
// the newest revision; saves under one WebDAV lock refresh one revision
// named by the lock instead of adding one per save.
//
// Only the files of F are copied: the revision tree "~rev\" inside F is
// never copied into itself. A revision is complete on the disk before its
// index row is written. Revision ids form paths and must be the system's
// ids (IsAttachmentID); items of disk-backed folders keep no revisions
// (their attachment folder is the disk folder itself). Every size change is
// told to the folder-size cache.
//
// Locking: every change of a revision index runs under the index's writer
// lock (one writer across threads and processes) and named lock 3; a copy
// runs under the item's attachment index lock, so it and its hash show one
// state of the item. Reads take no lock (writes are renames).
//
// Thread-safety: routines taking a session run on the thread holding the
// session's call lock; the others may run on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TGWSessionObject;

struct TRevisionInfo {
    std::string ID;
    std::string Hash;
    int32_t TimeStamp = 0;  // Unix seconds (UTC)
    std::string Owner;      // who made it: owner id, or a ticket's issuer
    std::string Comment;
};
using TRevisionInfos = std::vector<TRevisionInfo>;

// Field mask of UpdateRevisionIndex.
constexpr uint32_t RevisionFieldID = 1, RevisionFieldHash = 2, RevisionFieldTimeStamp = 4, RevisionFieldOwner = 8,
                   RevisionFieldComment = 16;
// What a save under a WebDAV lock refreshes: Hash, TimeStamp and Comment.
constexpr uint32_t RevisionRefreshMask = RevisionFieldHash | RevisionFieldTimeStamp | RevisionFieldComment;

// The header line of the listing form, without and with the owners'
// addresses.
constexpr const char* RevisionListHeader = "RevID&RevHash&RevTimeStamp&RevOwner&RevComment&";

// ---- The index format (pure) ------------------------------------------------------

// One index line of Info without its CR LF.
std::string RevisionIndexLine(const TRevisionInfo& Info);
// The lines of Infos, each ended by CR LF.
std::string RevisionIndexText(const TRevisionInfos& Infos);
// Reads an index text: lines split at LF and trimmed, empty ones dropped,
// fields 1 to 5 by "&" (a missing one empty) URL-decoded, TimeStamp a
// signed decimal (anything else 0).
void ParseRevisionIndex(std::string_view Text, TRevisionInfos& Infos);

// ---- Folders, the index and revisions ----------------------------------------------
// F is an item's absolute attachment folder ending in "\".

// F + "~rev\", with a RevisionID also the id and "\"; empty when the id is
// no id or F is empty.
std::string GetRevisionFolder(std::string_view F, std::string_view RevisionID);
// Changes the index. With a RevisionID: the last row with that ID is
// deleted (Delete) or gets the fields of Info that Mask names; when none has
// it and AddIfMissing, Info's row is put first. Without: Info's row is put
// first. True when the index was written.
bool UpdateRevisionIndex(std::string_view F, std::string_view RevisionID, const TRevisionInfo& Info, bool Delete,
                         bool AddIfMissing, uint32_t Mask);
// The index as a result text: with Header the header line (with "RevEmail&"
// when Emails), then the first row only or every row, each ended by CR LF;
// with Emails (and a Session, whose owner address cache answers) each row
// gets its owner's address URL-encoded and "&".
std::string ReadRevisionIndex(std::string_view F, bool FirstRowOnly, bool Header, TGWSessionObject* Session,
                              bool Emails);
// The newest revision; false when there is none.
bool GetLatestRevision(std::string_view F, TRevisionInfo& Info);
// The MD5 (lower-case hex) of F + "~index.dat"; of no bytes when missing.
std::string AttachmentIndexHash(std::string_view F);
// True when the attachment index changed since the newest revision (or
// there is none).
bool RevisionNeeded(std::string_view F);
// Makes a revision of F by Owner with Comment: under RevisionID when given
// (its row refreshed, or added first when missing; its folder's content
// replaced), else under a new id put first. With a QuotaSession, the growth
// is checked against that session's account quota first: a refusal sets its
// LastError 8 and makes nothing. The revision id; empty when nothing was
// made (a RevisionID that is no id, a failed copy or index write).
std::string AddRevision(std::string_view F, std::string_view Owner, std::string_view Comment,
                        std::string_view RevisionID = {}, TGWSessionObject* QuotaSession = nullptr);

// ---- Revisions of a session's items -------------------------------------------------

// Whether the owner keeps automatic revisions: a named session's own
// AutoRevisionMode; for an anonymous session the mode of the ticket's
// issuer, false when there is none.
bool AutoRevisionEnabled(TGWSessionObject& Session, int32_t Index);
// Whether the group session at Index is a files folder (FolderType "F").
bool IsFilesFolderSession(TGWSessionObject& Session, int32_t Index);
// Records a revision of ItemID after a write: with Force always, with
// Comment; otherwise only when AutoRevisionEnabled and the attachments
// changed, with the localized automatic comment, and in a files folder
// under a WebDAV lock in the lock's revision. True when a revision was
// written. The session's LastError is kept, except 8 for a quota refusal.
bool RecordItemRevision(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                        std::string_view Comment, bool Force);

// Start-up installs RecordItemRevision as the events' revision hook;
// shut-down takes it back.
void InitGWRevisionsUnit();
void FiniGWRevisionsUnit();

}  // namespace corvane
