#pragma once
// The folder list of the groupware API: the folders a session sees from one
// open group, as an API result text (CalendarDB.h). The own group lists its
// folders; the primary entry adds the visible folders of every other open
// group, each under its group's title ("Resources" for resource groups),
// and synthetic rows for the missing ancestors of that tree. Listing the own
// group keeps its default folders in order and makes the standard set when
// the group has no folder at all; the owner row's own start-up makes the
// same set inside its transaction (CreateOwner, GWHelperUnit.h).
//
// Every row has the folder columns (FDR_ID first), the caller's extra
// columns, then GrpLinkFolder (title "\" subscribed folder, for a folder
// subscription) and GrpShareType: "U" own group, "P" global group, "S"
// shared or subscribed group, "R" resource group, "X" synthetic ancestor.
//
// Visibility in another owner's group follows its access entries: a folder
// takes the best entry naming the session (its address 3, a group it is in
// 2, "anyone" 1); a folder without entries inherits its parent's value (the
// group's own rights at the top), and a folder with entries none of which
// names the session is hidden even when its parent is visible. A folder is
// listed when that value gives FolderLookup.
//
// Operations run on the caller's session in the caller's thread.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;

// The standard folders, in the order they are made.
struct TStandardFolder {
    const char* Name;
    const char* Type;
};
constexpr int32_t StandardFolderCount = 6;
extern const TStandardFolder StandardFolders[StandardFolderCount];

// Display paths of synthetic rows already added in one listing, so that two
// subscriptions under one title give each ancestor once.
using TFolderAncestorCache = std::set<std::string>;

// What FilterFoldersByRights needs to know about the group whose rows it
// filters and about the session that looks at them.
struct TFolderRightsContext {
    std::string GroupID;
    std::string Title;        // display prefix of the group's rows
    uint32_t GroupRights = 0; // the group entry's Rights.Value
    bool Global = false;
    bool Subscribed = false;
    std::string LinkFolder;   // a folder subscription's folder; empty: the whole group
    std::string TypeFilter;   // only rows of this FdrType; empty: all, with synthetic rows
    std::string Email;        // the session's address
    TFolderAncestorCache* AncestorCache = nullptr;  // none: every synthetic row is added
    // Whether Email is a member of the bracketed group; none: IsGroupMember.
    bool (*IsMember)(std::string_view Email, std::string_view Group) = nullptr;
};

// Filters the rows of one other group's folder query (header line, then one
// row per folder and access entry, a folder's rows adjacent and parents
// first; the last two columns FrtEmail and FrtRight) down to the visible
// folders, each prefixed by the title (an empty title: no prefix and no
// synthetic rows). Result becomes the header (without
// the two access columns) and the synthetic then the kept rows, each line
// ending in CR LF. A text without a header becomes empty.
void FilterFoldersByRights(std::string& Result, const TFolderRightsContext& Context);

// A synthetic row against Header (a result header line): fdr_id Path,
// fdrgrp_id GroupID, fdrtype and grpsharetype Type, every other column
// empty; no line end.
std::string MakeFolderPlaceholderRow(const std::string& Header, std::string_view Path, std::string_view GroupID,
                                     std::string_view Type);
// Appends the row "Resources" of type "C" in GroupID and CR LF to Result
// (built against its header line); nothing without a header.
void AddResourceFolderRow(std::string_view GroupID, std::string& Result);
// Whether a row (header included, or rows read by Header) is a file-system
// folder ("F") whose FdrParam has a "sync" other than 0.
bool HasSyncedFilesFolder(const std::string& Header, const std::string& Rows);

// The folder list of the group session, or empty (unknown group session).
// An entry of another owner's group (its rights lack Owner) lists, without
// a title, only the folders its access entries let the session see.
// ExtraColumns, a comma list added to each query's select list, is dropped
// when it fails the SQL fragment guard. LastError 4 while it works; a query
// that fails leaves its part of the list empty.
std::string GetFolderList(std::string_view GroupSessionID, std::string_view ExtraColumns);

// For the own group only (the entry's GroupOwner is the session's owner):
// flags one folder of each standard type as its default where the chosen
// one (ResolveDefaultFolders) is not flagged, each type's old flags cleared
// in the same session transaction; true when one changed and it committed.
bool EnsureDefaultFolderFlags(TGWSessionObject& Session, int32_t EntryIndex, const std::string& FolderList);
// Writes the standard folders of the group as defaults (an existing one only
// gets its flag), unless Flags bit 0; Flags bit 1 writes Calendar and
// Contacts (as defaults, made when missing). All in one session
// transaction: false when a write failed or it did not commit, and then
// nothing of it stands (another session's set that won a race stays).
bool CreateDefaultFolders(TGWSessionObject& Session, std::string_view GroupID, int32_t Flags);

// Work of other units. StartFilesSync starts the file-system folder
// synchronisation of a group's owner (Queue: the session's first listing,
// which queues the owner's synchronisation of FolderList, the list built;
// else a shared group holding mapped folders, whose schedule decides);
// none: nothing starts. HideResourceGroups is the server switch that keeps
// resource groups out of folder lists; none: off. Any thread may set them;
// a listing uses those it read at its start.
struct TFolderListHooks {
    void (*StartFilesSync)(TGWSessionObject& Session, std::string_view GroupID, std::string_view OwnerAddress,
                           std::string_view FolderList, bool Queue) = nullptr;
    bool (*HideResourceGroups)() = nullptr;
};
void SetFolderListHooks(const TFolderListHooks& Hooks);
TFolderListHooks GetFolderListHooks();

// Installs the owner start-up's default folders and the folder list's other
// hooks; from the groupware start-up registry.
void InitGWFolderListUnit();
void FiniGWFolderListUnit();

} // namespace corvane
