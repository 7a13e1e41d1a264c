#include "groupware/GroupwareUnits.h"

#include <iterator>

#include "accounts/AccountsUnits.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWContacts.h"
#include "groupware/GWDirectoryHooks.h"
#include "groupware/GWEventDeletion.h"
#include "groupware/GWEventImport.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFileFolders.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGlobalAddressList.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperReminders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLDAPPublish.h"
#include "groupware/GWQueue.h"
#include "groupware/GWReminders.h"
#include "groupware/GWRevisions.h"
#include "groupware/GWTags.h"
#include "groupware/GWTimeZones.h"
#include "groupware/MeetingAPI.h"
#include "groupware/NotificationMessagesUnit.h"
#include "groupware/RSSUnit.h"
#include "platform/Units.h"

namespace corvane {

namespace {
// The groupware units, in dependency order.
const TUnitEntry GroupwareUnitEntries[] = {
    {nullptr, CloseDBQueryPool},
    {nullptr, CloseAttachmentIndexLocks},
    {nullptr, FiniNotificationMessagesUnit},
    {InitGWHelperUnit, FiniGWHelperUnit},
    {InitGWTimeZones, FiniGWTimeZones},
    {InitGWDirectoryHooks, FiniGWDirectoryHooks},
    {InitGWTagsUnit, FiniGWTagsUnit},
    {InitGWContactsUnit, FiniGWContactsUnit},
    {InitGWEventsUnit, FiniGWEventsUnit},
    {InitGWEventImportUnit, FiniGWEventImportUnit},
    {InitMeetingAPIUnit, FiniMeetingAPIUnit},
    {InitGWRevisionsUnit, FiniGWRevisionsUnit},
    {InitReminderList, FiniReminderList},
    {InitGWRemindersUnit, FiniGWRemindersUnit},
    {InitGWGroups, FiniGWGroups},
    {InitGWFolderListUnit, FiniGWFolderListUnit},
    {InitGWFoldersUnit, FiniGWFoldersUnit},
    // After the folders unit, whose start-up sets the folder item hooks anew.
    {InitGWEventDeletionUnit, FiniGWEventDeletionUnit},
    {InitGWFileFoldersUnit, FiniGWFileFoldersUnit},
    {InitRSSUnit, FiniRSSUnit},
    // After the contacts, transactions and groups units, whose hooks it adds to.
    {InitGWLDAPPublish, FiniGWLDAPPublish},
    {InitGWGlobalAddressList, FiniGWGlobalAddressList},
    // Last, so that it stops first: its jobs use the units above.
    {InitGroupwareQueue, FiniGroupwareQueue},
};
TUnitList GroupwareUnits(GroupwareUnitEntries, std::size(GroupwareUnitEntries), InitAccountsUnits,
                         FiniAccountsUnits);
} // namespace

void InitGroupwareUnits() { GroupwareUnits.Init(); }
void FiniGroupwareUnits() { GroupwareUnits.Fini(); }

} // namespace corvane
