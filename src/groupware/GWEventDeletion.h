#pragma once
// Deleting the items of an open folder, one or all of them, either into the
// owner's trash ("@@TRASH@@", stored "@@trash@@") or for good with their
// sub-records (recurrence, reminders, attendees, attributes, tag links),
// attachments and online meetings; and moving items (events or contacts)
// from an open folder to another folder, which the trash uses too.
//
// The trash keeps deleted items while the server's GroupwareRecovery
// setting is on, the options lack ";NORECOVERY", the folder is not the
// trash itself and not a file-system folder. Items of class "O" never go
// there. An event's online meeting is deleted only when the event is
// removed for good, so an event restored from the trash still has it.
//
// Every operation takes the group-session id of an open folder (LastError
// 6 when it is not open), never raises, and answers false on failure with
// LastError naming the step: 5 a bad or missing argument, 3 a missing
// right, 4 the work, 7 a move target that cannot be used, 12 an item locked
// by someone else. An id that is no item of the folder reaches nothing.
//
// Thread-safety: the operations belong to the thread serving the session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TGWSessionObject;

// One item (by its kind: DeleteEventItem or DeleteContact), or without an
// ItemID every item of the folder (Delete right; not for a virtual folder).
// Items of a files folder locked by another owner stay. KeepRelated leaves
// the sub-records and attachments. An item of a folder kept on the disk
// takes its file along once its row is gone for good: the one its row
// names, or the one a write waiting in the session's open transaction
// stored (the folder item hook, called as the folder goes, leaves the disk
// to the folder's deletion). Options: ";NORECOVERY", ";NOTIF=".
bool DeleteEvent(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                 std::string_view Options);
// One event: Delete right or the user's own item; the lock holder of a
// files folder's item. Into the trash when recovery holds and its class is
// not "O"; else removed with its sub-records, attachments and meeting.
bool DeleteEventItem(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                     std::string_view Options);
// The events of Folder of the open group that Filter (an SQL condition on
// Event, code-made by the callers) selects; ItemIDs lists them for the
// attachments, notices and the trash move. Into the trash when recovery
// holds and Force is not set, else removed for good.
bool DeleteFolderEvents(std::string_view GroupSessionID, std::string_view Folder,
                        const std::vector<std::string>& ItemIDs, bool Force, std::string_view Filter,
                        std::string_view Options, bool KeepRelated);
// Whether a deletion in the entry at Index goes to the trash (see above).
bool IsRecoveryDelete(const TGWSessionObject& Session, int32_t Index, std::string_view Options);
// Moves ItemID, else the items of ItemIDs, else those Filter selects, from
// the open folder to TargetFolder (a path as OpenFolder takes it; a path
// that does not open names a folder of the user's own group). Delete right
// on the source or the user's own item; Write right on the target unless
// the user owns its group or ToTrash. ToTrash stamps Evn_Deleted or
// Itm_Deleted. The original-folder column gets the source's display path,
// the group column the target's group. Attachments follow their items when
// the target keeps them elsewhere, moved only by the call whose statement
// moved their item's row (another writer may have moved it meanwhile; one
// item moved so: false, LastError 4); change notices, when on, go out for
// the items the call's statements moved only, once they ran (each item
// then moves by a statement of its own), and not for a move into the
// folder the items are in. The statements commit together: one refused
// moves no item. LastError 7 when the target folder does not exist.
bool MoveFolderItems(std::string_view GroupSessionID, std::string_view ItemID, std::string_view TargetFolder,
                     std::string_view Filter, const std::vector<std::string>& ItemIDs, bool ToTrash);

// Start-up: the trash moves and item deletions of the contacts unit and of
// folder storage; shut-down takes them back.
void InitGWEventDeletionUnit();
void FiniGWEventDeletionUnit();

} // namespace corvane
