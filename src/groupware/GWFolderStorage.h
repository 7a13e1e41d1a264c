#pragma once
// Folder storage: the rows of the Folders table (a folder is identified
// inside its group by its path, names joined by "\"), the deletion of folder
// trees with their items, the folder fields of a group-session entry, the
// display path of a folder, and the SQL condition that restricts item
// queries (events and contacts) to one folder entry and to what the session
// may see there.
//
// Two folders are built in and have no row: the trash "@@trash@@" (type "U")
// and the owner's own card "@@mycard@@" (type "C"). ReadFolderRow answers for
// them without a query.
//
// Every routine runs on the caller's thread and session; database work runs
// inside the thread's database thread session on pooled queries, and writes
// go through the session's transaction store (GWTransactions.h) when a
// session is given. Literals are escaped under the groupware's database
// details. No state of its own besides the item hooks below.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;
struct TGroupSession;

// ---- Names -------------------------------------------------------------------------

// The stored name of the trash, the name API callers use for it, and the
// owner's own card folder.
constexpr std::string_view TrashFolderName = "@@trash@@";
constexpr std::string_view TrashFolderAlias = "@@TRASH@@";
constexpr std::string_view MyCardFolderName = "@@mycard@@";

// Item kinds of the item tables.
constexpr int32_t ItemKindContacts = 0;
constexpr int32_t ItemKindEvents = 1;
// The column prefixes of an item kind: mixed case ("Itm", "Evn") or upper
// case ("ITM", "EVN"); an unknown kind gives the contacts' prefixes.
std::string_view ItemPrefix(int32_t ItemKind, bool Upper);

// The text after the last "\" (the whole path without one).
std::string LeafName(std::string_view Path);
// The text before the last "\"; empty for a top-level path.
std::string ParentPath(std::string_view Path);
// The URL-decoded value of Name (ASCII case ignored) in "name=value&..."
// text such as a folder's FdrParam; empty when absent.
std::string FolderParamValue(std::string_view Params, std::string_view Name);
// RowText without its pairs named Name (ASCII case ignored).
std::string DropRowParam(std::string_view RowText, std::string_view Name);
// "." becomes empty; "@@TRASH@@" becomes "@@trash@@"; anything else stays.
void NormalizeTrashName(std::string& Name);
// Whether Name is an ordinary folder of the owner's making, that is, not one
// of the names beginning with "@@" (the built-in folders and the special
// names of the folders API). Items of ordinary folders are further held to
// the folder's type (events) or to contacts and distribution lists
// (contacts); the trash holds items of every kind.
bool IsCustomFolderName(std::string_view Name);

// ---- Rows --------------------------------------------------------------------------

// Whether the folder Path of GroupID exists (FDR_ID equal to Path exactly,
// case-sensitive). With a comma list of Columns, Row := one result line of
// that row: each selected value URL-encoded and followed by "&", the
// requested columns first, then CR LF. The built-in folders answer true
// with Row "&&U&&" (trash) or "&&C&&" (own card) and CR LF, without a
// query. False on a missing row or a database error.
bool ReadFolderRow(std::string_view GroupID, std::string_view Path, std::string_view Columns, std::string& Row);

// Writes the folder Path (not empty) of GroupID from RowText (row parameter text). A new
// folder needs an existing parent (an empty parent always exists) and a
// FolderType, and gets FDRGRP_ID, FDR_PARENT, Fdr_Created (now, Unix
// seconds) and FdrType; an existing one is updated in place. MakeDefault
// sets Fdr_Default to 1. When a Session is given and is neither Admin nor
// Super, an "FdrParam" pair of RowText is dropped. The statement runs
// through ExecSessionSQL (queued while the session has a transaction open)
// or, without a session, at once. False when nothing was written or the
// statement failed.
bool WriteFolderRow(TGWSessionObject* Session, std::string_view GroupID, std::string_view Path, bool MakeDefault,
                    std::string_view RowText, std::string_view FolderType);

// Bits of DeleteFolderTree's Flags.
constexpr int32_t FolderDeleteKeepRights = 1;  // keep the folder's access entries
constexpr int32_t FolderDeleteKeepRow = 2;     // keep the folder row and the subscriptions of the folder
constexpr int32_t FolderDeleteNoTrash = 4;     // delete the items instead of moving them to the trash

// Deletes Path of the entry's group and every folder below it, the deepest
// first, inside one session transaction so that all of it commits together.
// Items go to the trash when the server keeps deleted items
// (GroupwareRecovery), Flags lack FolderDeleteNoTrash and the folder is not
// the trash itself; else they are deleted. A folder whose items were to go
// to the trash but could not be moved (no trash move available, or it
// failed) is left whole, rows and items, and the answer is false. Otherwise
// the folder's access entries (unless FolderDeleteKeepRights), then its
// row and the subscriptions of it (unless FolderDeleteKeepRow) are
// removed. The answer is the result of the last statement run (false when
// none ran).
bool DeleteFolderTree(TGWSessionObject& Session, int32_t EntryIndex, std::string_view Path, int32_t Flags);

// Sets the folder fields of Entry from Row, a line as ReadFolderRow gives it
// for the columns "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB":
// FolderCreated, FolderDefault (the value 1), FolderType (at most 31
// characters), FolderParam (decoded), IsGAL, IsHAB; for a file-system folder
// (type "F") FolderFilesFullPath from the "path" parameter as a folder path
// ending in "\" ("/" turned into "\"), FolderFilesPath whether it is set, and
// FolderFilesSync from "sync". A folder entry whose master is not the
// primary entry (GroupFolderMaster not 0) is never default.
void ApplyFolderRow(TGroupSession& Entry, std::string_view Row);

// The display path of Path in the entry's group: Path for the primary entry,
// "Resources" + "\" + Path for a resource group, the group's title + "\" +
// Path otherwise (just the prefix for an empty Path). An index outside the
// entries counts as the primary entry.
std::string GetGroupFolderPath(const TGWSessionObject& Session, int32_t EntryIndex, std::string_view Path);

// OwnerPath is an address, optionally followed by "\" and a folder path:
// true for the address alone; else whether that folder exists in the own
// group of the address's owner.
bool OwnerFolderExists(std::string_view OwnerPath);

// ---- Item conditions ---------------------------------------------------------------

// Bits of BuildFolderFilter's Flags.
constexpr int32_t FolderFilterAnyOwner = 1;       // no owner restriction
constexpr int32_t FolderFilterTagGroup = 2;       // bind virtual members to their tag group
constexpr int32_t FolderFilterPrivateEvents = 8;  // also others' private events without event flag 4

// The condition of the items of one folder entry: its folder, the item
// class of an ordinary folder, and, unless the rights have Admin or Flags
// has FolderFilterAnyOwner, what the session may see: its owner's own items,
// plus every item that is neither private ("P") nor confidential ("C") when
// the rights have FolderRead.
std::string BuildItemFolderCondition(const TGWSessionObject& Session, const TGroupSession& Entry,
                                     int32_t ItemKind, int32_t Flags);

// For a folder entry (gtFolder): Condition := the entry's condition (of all
// members for a virtual folder, each bound to its group), combined with
// the caller's Condition by " And ", and true. Any other entry: a
// non-empty Condition is put in brackets, and false; for an entry of a
// group the session does not own, after the condition of the folders whose
// own rights let the session read them, or of the session's own items.
bool BuildFolderFilter(const TGWSessionObject& Session, int32_t EntryIndex, int32_t ItemKind, int32_t Flags,
                       std::string& Condition);

// ---- Item work of other units ------------------------------------------------------

// Opening a folder entry and moving or deleting all of its items, which
// DeleteFolderTree needs from the folders API and the item deletion. Until
// installed, no folder is opened: items are then deleted by statements
// when they are not to be kept in the trash, and a folder that holds items
// which are to go to the trash is not deleted.
struct TFolderItemHooks {
    // Opens DisplayPath (GetGroupFolderPath) as a folder entry of the
    // session; its index, or -1.
    int32_t (*OpenFolder)(TGWSessionObject& Session, std::string_view DisplayPath) = nullptr;
    // Moves every item of the folder entry to "@@TRASH@@"; true when all moved.
    bool (*MoveItemsToTrash)(TGWSessionObject& Session, int32_t Index) = nullptr;
    // Deletes every item of the folder entry without recovery.
    bool (*DeleteItems)(TGWSessionObject& Session, int32_t Index) = nullptr;
    // Whether the server keeps deleted items in the trash; until installed
    // the GroupwareRecovery shared setting answers.
    bool (*RecoveryOn)() = nullptr;
};
// The setter replaces every member; a unit that installs only its own
// members reads the current hooks first and sets them back with its own.
void SetFolderItemHooks(const TFolderItemHooks& Hooks);
TFolderItemHooks GetFolderItemHooks();

} // namespace corvane
