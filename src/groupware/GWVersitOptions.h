#pragma once
// The shared rules of the conversions between groupware rows and vCards or
// calendars: how an options text is read, which exchange format a call asks
// for, how an imported item's UID is kept or matched, and the letters and
// day-minute pairs in which groupware columns hold versit values.
//
// Options text: a format designator ("EAS", "eas=14", "sif", "text/plain"
// ...) as its first ";"-separated field, then option words each beginning
// with ";" (";VERIFY", ";NOW=1700000000"). Words are found in the
// upper-cased text, so they match in any case, while values keep theirs.
//
// Pure functions of their arguments (ApplyItemUID also of what its query
// answers; ItemUIDFilter of the groupware's database kind); any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "versit/VersitTypes.h"
#include "versit/VersitValues.h"

namespace corvane {

class TXVersitParser;

enum TVersitExchangeFormat : uint8_t {
    vefVersit,  // vCard, vCalendar/iCalendar, vNote text
    vefSIF,     // SIF, the file XML of the OMA form
    vefEAS,     // ActiveSync XML
    vefLDIF,
    vefXML,     // plain XML
    vefText     // plain text
};

// ---- Options ----------------------------------------------------------------
// The 1-based position of Word (upper-cased) in the upper-cased Options; 0
// when Options is empty or lacks it.
int32_t FindOptionWord(std::string_view Options, std::string_view Word);
// The text after Name (such as ";NOW=") up to the next ";" or the end, in its
// own case; URL-decoded when Decode and not empty; empty without Name.
std::string GetOptionValue(std::string_view Options, std::string_view Name, bool Decode);
// Options hold ";VERIFY": test for a duplicate before a new item is written.
bool HasVerifyOption(std::string_view Options);

// The exchange format Options ask for, and in Version the number after "="
// of the designator ("eas=14"), else 0. The lower-cased designator maps to:
// "eas" EAS; "xml" XML; "ldif" LDIF; "text/plain" text; "sif", any holding
// "s4j", "application/vnd.omads-file+xml" and "application/*" SIF; anything
// else versit. Empty Options: versit without Data; else Data's XML root
// decides: "ApplicationData" EAS, any other root SIF, no XML versit.
TVersitExchangeFormat ClassifyVersitFormat(std::string_view Options, int32_t& Version, std::string_view Data);

// ---- UIDs -------------------------------------------------------------------
// The condition that finds the item of a UID in a folder's list:
// <ColumnPrefix>UID = '<UID escaped>'.
std::string ItemUIDFilter(std::string_view ColumnPrefix, std::string_view UID);
// Runs Filter over the import's folder (the contact list, or the event list
// when IsEvent) and gives its result text; false when it could not run.
using TItemUIDQuery = std::function<bool(bool IsEvent, const std::string& Filter, std::string& Result)>;
// The UID rules of an import. IDPrefix is "ITM" or "EVN", ColumnPrefix
// "Itm" or "Evn". The UID is UID, or the value of ";SETUID=" when that is
// not empty. With ";MATCHUID" the folder is asked for the item of that UID
// through Query, and a row found makes ItemID its <IDPrefix>_ID; the UID is
// then stored. Without it, the UID is stored only for ";SETUID" (with or
// without a value) or a designator "EAS=...". Storing appends
// <ColumnPrefix>UID to RowText. An empty UID is never matched: it would
// find an unrelated item that has no UID either.
void ApplyItemUID(bool IsEvent, std::string_view IDPrefix, std::string_view ColumnPrefix, std::string& RowText,
                  std::string& ItemID, std::string_view Options, std::string_view UID, const TItemUIDQuery& Query);
// For an export whose stored UID differs from the item id: adds
// "X-SERVER-UID" with the current UID (the item id) to XList, and UID
// becomes StoredUID.
void AddServerUIDAttribute(std::string& UID, std::string_view StoredUID, TVersitAttributeList& XList);
// The X- properties the conversions map to columns themselves (so they are
// not kept as item attributes); names compared with case.
bool IsHandledXProperty(std::string_view Name);

// ---- Letters of the groupware columns --------------------------------------
// ItmShareType / EvnShareType: "C" confidential, "P" private, else public;
// back: public "U", private "P", confidential "C".
TVersitClass ShareTypeToVersitClass(std::string_view Letter);
std::string VersitClassToShareType(TVersitClass Class_);
// EvnStatus / CntStatus: T tentative, C confirmed, Q cancelled, B needs
// action, M completed, I in process, F draft, L final, A accepted,
// D declined, E delegated; "N" and anything else none (back: "N").
TVersitStatus StatusLetterToVersitStatus(std::string_view Letter);
std::string VersitStatusToLetter(TVersitStatus Status);
// EvnTimeFormat: "F" floating, "Z" zone, else UTC; back: floating "F",
// zone "Z", UTC "L".
TvTimeFormat TimeFormatLetterToVersit(std::string_view Letter);
std::string VersitTimeFormatToLetter(TvTimeFormat Format);
// Folder type "E" event, "T" to-do, "J" journal; any other keeps Current.
TVersitCalendarType FolderTypeToCalendarType(std::string_view Letter, TVersitCalendarType Current);

// The busy bits of EvnFlags from a calendar object's kept X properties
// ("X-MICROSOFT-CDO-INTENDEDSTATUS", failing it "X-MICROSOFT-CDO-BUSYSTATUS"):
// "busy" 0, "free" 4, "tentative" 8, "oof" 16, other 0 (any case); 4 when
// the object has a TRANSP line (a calendar's component also one it read or
// wrote and let go) and Transp is transparent. Without either
// property: 4 for a transparent object, else 0. Transp is the object's
// modelled transparency.
int32_t GetBusyStatusFlags(TXVersitParser& Object, TVersitTransp Transp);

// ---- Dates ------------------------------------------------------------------
// The date of Julian day Day (0 for day 0) plus Minutes/1440; negative
// Minutes give the negated date, the all-day form.
TDateTime VersitDayMinutesToDateTime(int32_t Day, int32_t Minutes);
// The Julian day of |Value| (0 for 0) and, for a Value of 0 or more, hours
// * 60 + minutes of its time; an all-day (negative) Value gives Minutes -1.
void VersitDateTimeToDayMinutes(TDateTime Value, int32_t& Day, int32_t& Minutes);
// Unix seconds as text to local date-time; 0, and a text that is no
// number of the 32-bit unsigned range, give 0.
TDateTime UnixTimeToDateTimeOrZero(std::string_view Text);
// Local date-time to Unix seconds; 0 stays 0.
uint32_t DateTimeToUnixTimeOrZero(TDateTime Value);

} // namespace corvane
