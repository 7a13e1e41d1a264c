#pragma once
// The contact operations of the groupware API on an open folder: contact
// lists, one contact, its writes and deletion, its locations (addresses
// with phones, e-mail, IM addresses and web pages), its custom attributes,
// and the vCard entry points AddVCard and GetContactVCard.
//
// Every operation takes the group-session id of an open folder, clears its
// result first, ends at once when the group session is not open (LastError
// 6), writes through the session's transaction store (GWTransactions.h)
// and answers an id, an empty text or false on failure, or a result table.
// The session's LastError is set in steps as the operation goes (2 and 3
// rights, 4 the work, 5 a missing item id, 12 locked by someone else), so
// the last value tells how far it came. Nothing raises out of them.
//
// Work of parts not built yet goes through TContactItemHooks below; each
// answers as that part does when it finds nothing, except where that would
// lose data (a deletion that belongs in the trash fails instead).
//
// Thread-safety: the operations belong to the thread serving the session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DBTypes.h"

namespace corvane {

class TGWSessionObject;

// Contacts of the folder matching Filter (SQL on ContactItem columns),
// with the extra columns Fields; ordered and paged by Options. The lists
// answer their result table, empty when the query failed.
std::string GetContactList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Fields,
                           std::string_view Options);
// The same, each contact joined with its locations (columns of both).
std::string GetContactListWithLocations(std::string_view GroupSessionID, std::string_view Filter,
                                        std::string_view Fields, std::string_view Options);
// The same with ITM_ID and the columns Fields alone: for a reader of a few
// columns of many contacts, which need not have every column read and
// written into the result.
std::string GetContactFieldsWithLocations(std::string_view GroupSessionID, std::string_view Filter,
                                          std::string_view Fields);
// The list of the session's group session at Index; false when it could
// not run, so a caller can tell "no contact" from "not read".
bool QueryContactList(TGWSessionObject& Session, int32_t Index, std::string_view Filter, std::string_view Fields,
                      std::string_view Options, bool WithLocations, std::string& Result);

// One contact's row. Without the folder's Admin right a private or
// confidential contact of another owner is not given (LastError 3). With
// "revision_extended=1" in Options the lock owner's address is added as the
// column itmlockown_email.
std::string GetContactInfo(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options);
// Writes RowText as a new contact (empty ItemID; Write right) or onto
// ItemID (Modify right or the owner). An empty RowText with an ItemID is the
// follow-up of a write: the change notice ("add") and LDAP publishing. The
// item id, empty on failure.
std::string AddContactInfo(std::string_view GroupSessionID, std::string_view RowText, std::string_view ItemID,
                           std::string_view Options);

// The contact as vCard text (or the format of Options); empty when not
// found or hidden.
std::string GetContactVCard(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options);
// Imports contact data (ImportVCardData) after the rights test of a write.
std::string AddVCard(std::string_view GroupSessionID, std::string_view Text, std::string_view ItemID,
                     std::string_view Options);

// Locations of a contact, narrowed by Filter.
std::string GetContactLocations(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Filter);
// Writes a location row of ItemID (new for an empty LocationID); its id.
std::string AddContactLocation(std::string_view GroupSessionID, std::string_view ItemID, std::string_view RowText,
                               std::string_view LocationID);
// Deletes the location LocationID of ItemID, or all of them without one.
bool DeleteContactLocations(std::string_view GroupSessionID, std::string_view ItemID, std::string_view LocationID);

// The item's attributes (without values when NamesOnly).
std::string GetItemAttributes(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Filter,
                              bool NamesOnly);
// Stores Value under the AtrType, AtrID and AtrParam of Params ("&" pairs,
// AtrParam URL-encoded); the attribute id (new when AtrID is empty).
std::string SetItemAttribute(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Value,
                             std::string_view Params);

// Deletes the contact with its attachments, locations, attributes and tag
// links (unless KeepRelated), inside one session transaction.
bool DeleteContact(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                   std::string_view Options);

// Deletes the contacts of FolderName in the open group that Filter (an SQL
// condition on ContactItem columns, trusted: the caller has tested the
// items) selects, with their locations, attributes, tag links and the
// attachments of ItemIDs unless KeepRelated, inside one session transaction;
// then one change notice per id of ItemIDs. With the trash setting on, and
// without ";NORECOVERY", outside the trash the items are moved there instead
// (false while no trash move is installed).
bool DeleteContacts(std::string_view GroupSessionID, std::string_view FolderName,
                    const std::vector<std::string>& ItemIDs, std::string_view Filter, std::string_view Options,
                    bool KeepRelated);

// The tags of the open group (kind 0): for a folder entry those linked to
// its items, else (or with AllGroups) the group's tags, and those of the
// session's first group when the session does not own the group; ordered
// and paged by Options.
std::string GetTagList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Options,
                       bool AllGroups);
// Saves the tag TagName of the open group with the row text Parameters: the
// tag of that name, else the one named PreviousName (a rename), else a new
// one. The sessions with the group open are told to reload their tags. The
// tag id; empty without a name or on failure.
std::string SaveTag(std::string_view GroupSessionID, std::string_view TagName, std::string_view PreviousName,
                    std::string_view Parameters);

// Whether ItemID is a contact of the entry at Index: of its group and, for a
// folder entry, of its folder. The item operations reach no other contact,
// so an id of another folder of the group is not read, written or deleted
// through this entry. False also when the query could not run.
bool IsContactOfEntry(const TGWSessionObject& Session, int32_t Index, std::string_view ItemID);
// Writes a location row of ItemID without the checks of AddContactLocation
// (for the rows of a contact being written in the same transaction); the
// location id, empty on failure.
std::string WriteContactLocation(TGWSessionObject& Session, std::string_view ItemID, std::string_view RowText,
                                 std::string_view LocationID);
// The same for a new location of the columns of a row already read
// (AddDBParams, key columns not allowed).
std::string WriteContactLocation(TGWSessionObject& Session, std::string_view ItemID, TDBParamList Columns);
// AddContactInfo of a new contact (no item id, no options) from the columns
// of its row already read (ParseDBParams or AddDBParams, key columns not
// allowed, typed) in place of its row text, on the entry at Index of a
// session the caller looked up for the call it runs.
std::string AddContactColumns(TGWSessionObject& Session, int32_t Index, TDBParamList Columns);
// The follow-up AddContactInfo (empty row text) of the stored contact
// ItemID on such a session and entry.
std::string AddContactWritten(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                              std::string_view Options);

// Work of other parts. Until installed: no item is locked by someone else;
// no folder publishes to LDAP; there are no attachments to delete; a
// deletion that the server's trash setting sends to the trash fails with
// LastError 7 (RecoveryOn, when installed, stands for the GroupwareRecovery
// shared setting).
struct TContactItemHooks {
    bool (*IsLockedByOther)(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) = nullptr;
    bool (*PublishesToLDAP)(TGWSessionObject& Session, int32_t Index) = nullptr;
    bool (*DeleteAttachments)(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) = nullptr;
    bool (*RecoveryOn)() = nullptr;
    bool (*MoveToTrash)(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) = nullptr;
};
void SetContactItemHooks(const TContactItemHooks& Hooks);
TContactItemHooks GetContactItemHooks();

// Start-up: the contact writes of the tags unit (TTagItemHooks); shut-down
// takes them back.
void InitGWContactsUnit();
void FiniGWContactsUnit();

} // namespace corvane
