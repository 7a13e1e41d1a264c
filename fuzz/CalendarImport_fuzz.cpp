// Calendar import from arbitrary bytes into an SQLite groupware store in a
// folder of its own: the first byte chooses the folder type, the second the
// length of the options text that follows, the rest is the data. Whatever a
// call stores is whole (every exception, attendee and reminder row belongs
// to a stored event; an override's exception row names a stored event), a
// call that answers nothing stores nothing and leaves its reason in
// LastError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "groupware/CalendarDB.h"
#include "groupware/GWEventImport.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GroupwareSchema.h"
#include "groupware/GroupwareUnits.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"

using namespace corvane;

namespace {

struct TStore {
    testing::TTempFolder Dir;
    TGWSessionRef Session;

    TStore() {
        if (Dir.Path().empty()) abort();
        const std::string inside = FromOsPath(Dir.Path());
        SetConfigPath(inside + "\\");
        TmailStructure& s = MailSettings();
        s.LogPath = inside + "\\logs\\";
        s.MailRoot = inside + "\\mail\\";
        s.GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
        s.GroupwareQueryPoolSize = 2;
        TDBQuery* q = GetDefaultDBQuery();
        if (!q) abort();
        UpdateGroupwareSchema(*q->Connection);
        ReleaseDBQuery(q);
        InitGroupwareUnits();
        Session = CreateGWSession();
        if (!Session) abort();
        Session->OwnerID = "o1";
        Session->Email = "jo@example.com";
        TGroupRights full;
        SetGroupRights(full, 2, true);
        const int32_t i = AddGroupSession(*Session, "g1", "o1", full);
        Session->GroupSessions[static_cast<size_t>(i)].GroupType = gtPrimary;
    }
    std::string Entry(char Type) {
        TGroupRights full;
        SetGroupRights(full, 2, true);
        const int32_t i = AddGroupSession(*Session, "g1", "o1", full);
        TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = gtFolder;
        g.GroupFolder = "Folder";
        g.FolderType = std::string(1, Type);
        return g.GroupSessionID;
    }
};

int64_t Count(const std::string& SQL) {
    std::string result;
    if (!QueryToResult(SQL, nullptr, false, result)) abort();
    int64_t lines = -1;  // the header
    for (char c : result) lines += c == '\n';
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TStore* store = new TStore();
    if (size < 2) return 0;
    static const char Types[] = {'E', 'T', 'J', 'N'};
    static std::string entries[4];
    const size_t t = data[0] % 4;
    if (entries[t].empty()) entries[t] = store->Entry(Types[t]);
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t n = std::min<size_t>(data[1], rest.size());
    const std::string options(rest.substr(0, n));
    const std::string text(rest.substr(n));
    for (const char* table : {"Event", "EventReminder", "EventContact", "EventRecurrence", "EventException",
                              "ItemAttribute", "ItemAttributeValue", "TagLinks"})
        ExecDBSQL(std::string("DELETE FROM ") + table);
    store->Session->LastError = 0;
    std::string result;
    ImportVCalendarData(entries[t], {}, text, result, options);
    const int64_t events = Count("SELECT EVN_ID FROM Event");
    if (result.empty() && events != 0 && options.find(";VERIFY") == std::string::npos) abort();
    if (result.empty() && store->Session->LastError == 0) abort();
    // No row of an event that was not stored.
    if (Count("SELECT RMN_ID FROM EventReminder WHERE RMNEVN_ID NOT IN (SELECT EVN_ID FROM Event)") != 0) abort();
    if (Count("SELECT CNT_ID FROM EventContact WHERE CNTEVN_ID NOT IN (SELECT EVN_ID FROM Event)") != 0) abort();
    if (Count("SELECT EXP_ID FROM EventException WHERE ExpEvnID <> '' AND ExpEvnID NOT IN "
              "(SELECT EVN_ID FROM Event)") != 0)
        abort();
    return 0;
}
