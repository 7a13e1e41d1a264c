#pragma once
// The process-wide list of pending event reminders: one TReminderObject per
// reminder that the reminder processing has loaded and not yet fired.
//
// The list is made by the groupware units' start-up (InitReminderList) and
// freed with its reminders at shut-down (FiniReminderList); it owns the
// reminders it holds. Every reader and writer holds named lock 0 while it
// touches the list or a reminder in it.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ObjectCollection.h"
#include "platform/DateTime.h"

namespace corvane {

class TReminderObject : public TObject {
public:
    bool Already = false;
    TDateTime StartTime = 0;
    TDateTime EventTime = 0;
    TDateTime ReminderTime = 0;
    uint32_t Time = 0;
    uint32_t LastAck = 0;
    std::string EVN_ID;
    std::string GRP_ID;
    std::string OWN_ID;
    std::string RMN_ID;
    std::string RCR_ID;
    std::string FdrID;
    std::string TZ;
    std::string ActionType;
    std::string ActionValue;
    std::string Email;
    std::string Title;
    std::string EventType;
    std::string EventClass;
    std::string Location;
    std::string Note;
    std::string EvnTimeFormat;
    std::string EvnFolder;
    int32_t EvnStartDate = 0;
    int32_t EvnEndDate = 0;
    int32_t EvnStartTime = 0;
    int32_t EvnEndTime = 0;
    std::string MeetingId;
    std::string MeetingOrganizer;
};

// Makes the empty list when there is none.
void InitReminderList();
// Frees every reminder and the list.
void FiniReminderList();
// The list; null before InitReminderList and after FiniReminderList. Hold
// named lock 0 while using it.
TObjectCollection* ReminderList();

// Under named lock 0. With all three filters empty: not updating frees every
// reminder (true); updating changes nothing (false), so no change of address
// reaches every user's reminders. Otherwise each reminder whose EVN_ID,
// GRP_ID and EvnFolder equal the non-empty filters (exact) gets NewEmail
// when Update, else is freed and removed; true when any matched. False
// without a list.
bool ModifyReminders(bool Update, std::string_view EventID, std::string_view GroupID, std::string_view Folder,
                     std::string_view NewEmail);

} // namespace corvane
