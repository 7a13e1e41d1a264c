/*
 * Keeps the process-wide list of reminders and changes or deletes the entries matching an event,
 * group or folder. InitReminderList has to run first; before it, and after FiniReminderList,
 * ModifyReminders finds no list and answers false.
 */
#include "groupware/GWHelperReminders.h"

#include "runtime/CommandUnit.h"

namespace corvane {

namespace {

TObjectCollection* Reminders = nullptr;

// An empty filter accepts any value, so the filters that are given must all match.
bool MatchesFilter(std::string_view Filter, const std::string& Value) { return Filter.empty() || Filter == Value; }

} // namespace

void InitReminderList() {
    TNamedLockGuard lock(0, "GWHelperReminders_16");
    if (!Reminders) Reminders = new TObjectCollection;
}

void FiniReminderList() {
    TObjectCollection* list;
    {
        TNamedLockGuard lock(0, "GWHelperReminders_23");
        // Detaching the pointer under the lock means a later ModifyReminders sees no list, and the
        // freeing can happen outside the lock.
        list = Reminders;
        Reminders = nullptr;
    }
    if (!list) return;
    list->ClearAndFree();
    delete list;
}

TObjectCollection* ReminderList() { return Reminders; }

bool ModifyReminders(bool Update, std::string_view EventID, std::string_view GroupID, std::string_view Folder,
                     std::string_view NewEmail) {
    TNamedLockGuard lock(0, "CalendarCore_1902");
    if (!Reminders) return false;
    if (EventID.empty() && GroupID.empty() && Folder.empty()) {
        // An address change without a filter would send every user's
        // reminders to one address; only the clearing runs unfiltered.
        if (Update) return false;
        Reminders->ClearAndFree();
        return true;
    }
    bool changed = false;
    // Runs from the end because deleting an entry moves up those behind it, which have been
    // visited already.
    for (int32_t i = Reminders->Count() - 1; i >= 0; --i) {
        auto* reminder = static_cast<TReminderObject*>(Reminders->GetObject(i));
        if (!MatchesFilter(EventID, reminder->EVN_ID) || !MatchesFilter(GroupID, reminder->GRP_ID) ||
            !MatchesFilter(Folder, reminder->EvnFolder))
            continue;
        changed = true;
        if (Update) {
            reminder->Email = std::string(NewEmail);
        } else {
            // Taken out of the list before it is freed, so the list holds no pointer to a dead
            // object.
            Reminders->DeleteIndex(i);
            delete reminder;
        }
    }
    return changed;
}

} // namespace corvane
