#include "groupware/GWTimeZones.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "groupware/GWHelperUnit.h"
#include "lib/SystemFiles.h"
#include "runtime/CommandUnit.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitUnit.h"
#include "versit/VersitValues.h"

namespace corvane {

namespace {

struct TTimeZoneStore {
    std::mutex Lock;  // the settings; the calendar itself is guarded by named lock 3
    std::string Folder;
    std::vector<std::string> Aliases;
    std::unique_ptr<TvCalendar> Calendar;
    // Indexes into Calendar->TimeZones.
    std::unordered_map<std::string, size_t> ByName, ByRule, ByTZID;
    std::string ListText;
};

// Never destroyed: a host's threads may still convert times while the process
// exits.
TTimeZoneStore& ZoneStore() {
    static auto& s = *new TTimeZoneStore;
    return s;
}

// Names and TZIDs are looked up without regard to ASCII case, as the
// system's string lists do.
std::string LowerKey(std::string_view Text) {
    std::string key(Text);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return key;
}

// One group of zones: one region, equal rules.
struct TTZOffset {
    std::vector<std::string> List;  // place names
    double Offset = 0;              // standard offset, days
    std::string TZID;               // the first zone's
    size_t TZ = 0;                  // the first zone
    std::vector<size_t> Members;
};

void AppendRulePart(std::string& Key, const TvTimeZoneData& Data, bool KeepRecurrence) {
    const TvRecurrence r = KeepRecurrence ? Data.Recurrence : TvRecurrence();
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d,%ld,%d,%d,%d,%d,%d,%d,%d,%d,%.9g,%d", Data.Active ? 1 : 0,
                  std::lround(Data.TZOffsetTo * 86400), static_cast<int>(r.Type_), r.DayRepeat, r.Day, r.WeekRepeat,
                  r.Week > 3 ? -1 : r.Week, r.MonthRepeat, r.Month, r.YearRepeat, r.Until_, r.Occurences);
    Key += buf;
}

// An entry names a TZID only where that TZID ends at a ";" or the entry's
// end: ";Etc/GMT+10" does not name Etc/GMT+1. An entry whose name holds a
// line break would break its line of the zone list and is passed over.
std::string AliasOf(const std::vector<std::string>& Aliases, std::string_view TZID) {
    const std::string needle = ";" + std::string(TZID);
    for (const std::string& entry : Aliases) {
        const std::string name = entry.substr(0, entry.find(';'));
        if (name.find_first_of("\r\n") != std::string::npos) continue;
        for (size_t at = entry.find(needle); at != std::string::npos; at = entry.find(needle, at + 1)) {
            const size_t end = at + needle.size();
            if (end == entry.size() || entry[end] == ';') return name;
        }
    }
    return {};
}

std::string OffsetText(double Offset) {
    const long minutes = std::lround(Offset * 1440);
    if (minutes == 0) return {};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                  std::labs(minutes) % 60);
    return buf;
}

// Builds the tables and the list text from Store.Calendar.
void BuildTimeZoneTables(TTimeZoneStore& Store) {
    Store.ByName.clear();
    Store.ByRule.clear();
    Store.ByTZID.clear();
    Store.ListText.clear();
    TvTimeZones& zones = Store.Calendar->TimeZones;
    std::vector<TTZOffset> groups;
    std::unordered_map<std::string, size_t> groupOfKey;
    for (size_t i = 0; i < zones.size(); ++i) {
        const TvTimeZone& zone = zones[i];
        // A line break inside a TZID would split its line of the zone list
        // into lines of another form, and a ";" would leave the line's names
        // and TZID no longer told apart; such a zone cannot be offered.
        if (!zone.Standard.Active || zone.TZID.find_first_of("\r\n;") != std::string::npos) continue;
        const size_t slash = zone.TZID.find('/');
        const std::string region = zone.TZID.substr(0, slash);
        std::string place;
        if (slash != std::string::npos) place = zone.TZID.substr(slash + 1, zone.TZID.find('/', slash + 1) - slash - 1);
        const std::string key = region + ";" + TimeZoneRuleKey(zone);
        auto [it, added] = groupOfKey.try_emplace(key, groups.size());
        if (added) {
            groups.emplace_back();
            groups.back().TZID = zone.TZID;
            groups.back().TZ = i;
        }
        TTZOffset& group = groups[it->second];
        group.Members.push_back(i);
        group.Offset = zone.Standard.TZOffsetTo;
        // A TZID without a place names nothing a user could pick.
        if (!place.empty() && std::find(group.List.begin(), group.List.end(), place) == group.List.end())
            group.List.push_back(place);
    }
    std::vector<TTZOffset> kept;
    for (TTZOffset& g : groups) {
        const double hours = std::round(g.Offset * 24);
        if (hours >= -13 && hours <= 13) kept.push_back(std::move(g));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TTZOffset& a, const TTZOffset& b) { return a.Offset < b.Offset; });
    for (TTZOffset& g : kept) {
        std::sort(g.List.begin(), g.List.end());
        std::string names = AliasOf(Store.Aliases, g.TZID);
        const std::string alias = names;
        if (names.empty()) {
            for (const std::string& place : g.List) {
                if (!names.empty()) names += ", ";
                names += place;
            }
            std::replace(names.begin(), names.end(), '_', ' ');
        }
        if (!names.empty()) {
            Store.ListText += "(GMT" + OffsetText(g.Offset) + ") " + names + ";" + g.TZID + "\r\n";
            for (const std::string& place : g.List) Store.ByName.try_emplace(LowerKey(place), g.TZ);
            if (!alias.empty()) Store.ByName.try_emplace(LowerKey(alias), g.TZ);
        } else {
            for (size_t member : g.Members) zones[member].Standard.Active = false;
        }
        Store.ByRule.try_emplace(TimeZoneRuleKey(zones[g.TZ]), g.TZ);
        Store.ByTZID.try_emplace(LowerKey(g.TZID), g.TZ);
    }
}

// Loads the calendar once; the caller holds named lock 3.
TTimeZoneStore& LoadedZoneStore() {
    TTimeZoneStore& store = ZoneStore();
    if (store.Calendar) return store;
    store.Calendar = std::make_unique<TvCalendar>();
    std::string folder;
    {
        std::lock_guard<std::mutex> g(store.Lock);
        folder = store.Folder;
    }
    if (folder.empty()) return store;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    std::string text;
    LoadFileToString(folder + "tz.ics", /*DeleteAfter=*/false, /*UTF8Name=*/true, /*StripBOM=*/true, nullptr, text);
    if (text.empty()) return store;
    try {
        store.Calendar->SetVersit(text);
        BuildTimeZoneTables(store);
    } catch (const std::exception&) {
        // A calendar that cannot be read stays as far as it got; it is not
        // read again.
    }
    return store;
}

bool ZoneFromTable(const std::unordered_map<std::string, size_t>& (*Table)(TTimeZoneStore&), std::string_view Key,
                   TvTimeZone& Zone) {
    TNamedLockGuard lock(3, "CalendarCore_3414");
    TTimeZoneStore& store = LoadedZoneStore();
    const auto& table = Table(store);
    const auto it = table.find(std::string(Key));
    if (it == table.end() || it->second >= store.Calendar->TimeZones.size()) return false;
    Zone = store.Calendar->TimeZones[it->second];
    return true;
}

const std::unordered_map<std::string, size_t>& NameTable(TTimeZoneStore& S) { return S.ByName; }
const std::unordered_map<std::string, size_t>& RuleTable(TTimeZoneStore& S) { return S.ByRule; }
const std::unordered_map<std::string, size_t>& TZIDTable(TTimeZoneStore& S) { return S.ByTZID; }

}  // namespace

void SetCalendarDataFolder(std::string_view Folder) {
    std::lock_guard<std::mutex> g(ZoneStore().Lock);
    ZoneStore().Folder = std::string(Folder);
}

std::string GetCalendarDataFolder() {
    std::lock_guard<std::mutex> g(ZoneStore().Lock);
    return ZoneStore().Folder;
}

void SetZoneAliasTexts(const std::vector<std::string>& Texts) {
    std::lock_guard<std::mutex> g(ZoneStore().Lock);
    ZoneStore().Aliases = Texts;
}

const TvCalendar& GetTimeZoneCalendar() {
    TNamedLockGuard lock(3, "CalendarCore_3414");
    return *LoadedZoneStore().Calendar;
}

void FreeTimeZoneCalendar() {
    TNamedLockGuard lock(3, "CalendarCore_3414");
    TTimeZoneStore& store = ZoneStore();
    store.Calendar.reset();
    store.ByName.clear();
    store.ByRule.clear();
    store.ByTZID.clear();
    store.ListText.clear();
}

std::string GetTimeZoneListText() {
    TNamedLockGuard lock(3, "CalendarCore_3414");
    return LoadedZoneStore().ListText;
}

bool FindTimeZone(std::string_view Name, TvTimeZone& Zone) {
    if (!Name.empty() && ZoneFromTable(NameTable, LowerKey(Name), Zone)) return true;
    GetLocalVersitTimeZone(Zone);
    return Name.empty();
}

std::string GetTimeZoneText(std::string_view Name) {
    TvTimeZone zone;
    FindTimeZone(Name, zone);
    return TimeZoneToVersit(zone, vf8bit);
}

std::string TimeZoneRuleKey(const TvTimeZone& Zone) {
    // The key is the rule fields as text: it is never stored, only compared
    // within the process, so no packed image of the record is needed.
    const bool daylight = Zone.Daylight.Active && Zone.Daylight.TZOffsetTo != Zone.Standard.TZOffsetTo;
    std::string key;
    AppendRulePart(key, Zone.Standard, daylight);
    key += ';';
    if (daylight) AppendRulePart(key, Zone.Daylight, true);
    return key;
}

bool FindTimeZoneByRuleKey(std::string_view Key, TvTimeZone& Zone) { return ZoneFromTable(RuleTable, Key, Zone); }

bool FindTimeZoneByTZID(std::string_view TZID, TvTimeZone& Zone) {
    return ZoneFromTable(TZIDTable, LowerKey(TZID), Zone);
}

bool LoadSessionTimeZone(std::string_view Name, TvTimeZone& Zone) {
    // The zone list offers "names;TZID", so an owner's setting may hold
    // either; a TZID is taken too rather than falling to the server's zone.
    if (FindTimeZone(Name, Zone)) return true;
    if (FindTimeZoneByTZID(Name, Zone)) return true;
    GetLocalVersitTimeZone(Zone);
    return true;
}

void InitGWTimeZones() { SetLoadTimeZoneHook(LoadSessionTimeZone); }

void FiniGWTimeZones() {
    SetLoadTimeZoneHook(nullptr);
    FreeTimeZoneCalendar();
}

}  // namespace corvane
