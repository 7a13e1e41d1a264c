/*
 * Turns the options text of an import or export into decisions, and translates single column
 * letters, day and minute pairs and Unix times to and from versit values. FindOptionWord is the
 * base of the option side: GetOptionValue, HasVerifyOption and ApplyItemUID look words up through
 * it, while ClassifyVersitFormat reads the first field itself. ApplyItemUID reaches the database
 * only through the query its caller passes in. The letter and date functions stand alone and fall
 * back to a default for input they do not know. No state is kept between calls.
 */
#include "groupware/GWVersitOptions.h"

#include <cmath>

#include "groupware/CalendarCore.h"
#include "lib/NumberUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "lib/ApiResultTable.h"
#include "platform/SysUtils.h"
#include "versit/VersitConvertNotes.h"
#include "versit/VersitUnit.h"

namespace corvane {

namespace {

constexpr const char* HandledXProperties[] = {
    "X-SERVER-UID",   "X-OUTLOOK-TYPE",  "X-OUTLOOK-COMPANIES",   "X-MICROSOFT-CDO-BUSYSTATUS",
    "X-MICROSOFT-CDO-INTENDEDSTATUS",    "X-WAB-GENDER",          "X-MS-MANAGER",
    "X-MS-ASSISTANT", "X-MS-SPOUSE",     "X-KIND",                "X-MEMBER",
    "X-ALT-DESC",     "X-ALT-NOTE",      "X-SERVER-DECLINEREASON", "X-CORVANE-MEETING"};

// Status letters in TVersitStatus order; vsNone is "N".
constexpr char StatusLetters[] = "NTCQBMIFLADE";
// The letters are indexed by the enum value, and sizeof also counts the closing zero byte. Twelve
// letters therefore require vsDELEGATED to be 11; changing one side alone stops the build.
static_assert(sizeof StatusLetters - 1 == vsDELEGATED + 1);

// The one byte of a one-letter text; 0 for any other text.
char SingleLetter(std::string_view Text) { return Text.size() == 1 ? Text[0] : '\0'; }

} // namespace

// ---- Options ----------------------------------------------------------------

int32_t FindOptionWord(std::string_view Options, std::string_view Word) {
    // An empty Word would otherwise match at the first position and count as found.
    if (Options.empty() || Word.empty() || Word.size() > Options.size()) return 0;
    // ASCII case ignored, compared in place: a card's import asks the same
    // options for many words.
    const auto upper = [](char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 32) : C; };
    for (size_t i = 0; i + Word.size() <= Options.size(); ++i) {
        size_t k = 0;
        while (k < Word.size() && upper(Options[i + k]) == upper(Word[k])) ++k;
        // Counting from 1 leaves 0 free for "not found": ";VERIFY" in "eas=14;VERIFY" begins at
        // index 6 and gives 7. What follows the match is not looked at, so ";SETUID" is also found
        // in ";SETUID=abc".
        if (k == Word.size()) return static_cast<int32_t>(i) + 1;
    }
    return 0;
}

std::string GetOptionValue(std::string_view Options, std::string_view Name, bool Decode) {
    const int32_t pos = FindOptionWord(Options, Name);
    if (pos == 0) return {};
    // With "eas=14;NOW=17;VERIFY" and ";NOW=", pos is 7 and the value starts at 7 - 1 + 5 = 11,
    // just behind the equals sign.
    std::string_view value = Options.substr(pos - 1 + Name.size());
    const size_t end = value.find(';');
    if (end != std::string_view::npos) value = value.substr(0, end);
    // Decoding comes after the cut at ";", so a semicolon written as %3B stays part of the value.
    if (Decode && !value.empty()) return URLDecode(value);
    return std::string(value);
}

bool HasVerifyOption(std::string_view Options) { return FindOptionWord(Options, ";VERIFY") != 0; }

TVersitExchangeFormat ClassifyVersitFormat(std::string_view Options, int32_t& Version, std::string_view Data) {
    Version = 0;
    if (Options.empty()) {
        if (Data.empty()) return vefVersit;
        std::string xml(Data);
        std::string root;
        DetectXMLRootFormat(xml, root, /*NamespaceMode=*/false);
        if (root.empty()) return vefVersit;
        return root == "ApplicationData" ? vefEAS : vefSIF;
    }

    // Options that begin with ";" give an empty designator, which ends as versit.
    std::string designator = LowerCase(Options.substr(0, Options.find(';')));
    const size_t equals = designator.find('=');
    if (equals != std::string::npos) {
        // The number must be read before the resize below cuts it off: "eas=14" gives Version 14
        // and leaves "eas" to compare. Version is set for any designator with "=", not just for
        // "eas".
        Version = StrToIntSafe(std::string_view(designator).substr(equals + 1));
        designator.resize(equals);
    }
    if (designator == "eas") return vefEAS;
    if (designator == "xml") return vefXML;
    if (designator == "ldif") return vefLDIF;
    if (designator == "text/plain") return vefText;
    if (designator == "sif" || designator.find("s4j") != std::string::npos ||
        designator == "application/vnd.omads-file+xml" || designator == "application/*")
        return vefSIF;
    return vefVersit;
}

// ---- UIDs -------------------------------------------------------------------

std::string ItemUIDFilter(std::string_view ColumnPrefix, std::string_view UID) {
    return std::string(ColumnPrefix) + "UID = " + QuoteSQLString(UID);
}

void ApplyItemUID(bool IsEvent, std::string_view IDPrefix, std::string_view ColumnPrefix, std::string& RowText,
                  std::string& ItemID, std::string_view Options, std::string_view UID, const TItemUIDQuery& Query) {
    std::string uid(UID);
    // A ";SETUID=" value is taken undecoded, and it replaces UID before the match, so the folder
    // is searched for the new value.
    const std::string setUID = GetOptionValue(Options, ";SETUID=", /*Decode=*/false);
    if (!setUID.empty()) uid = setUID;

    bool store;
    if (FindOptionWord(Options, ";MATCHUID") != 0) {
        std::string result;
        // With no UID, no Query, a failed query or no usable row, ItemID keeps the value the
        // caller gave it.
        if (!uid.empty() && Query && Query(IsEvent, ItemUIDFilter(ColumnPrefix, uid), result)) {
            THeaderIndexList header;
            if (ParseResultHeader(result, header)) {
                // Just the first line is read, so further matches are ignored. The carriage return
                // goes, as it would otherwise cling to the last field.
                std::string line = result.substr(0, result.find('\n'));
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::string id = GetResultField(line, std::string(IDPrefix) + "_ID", header);
                if (!id.empty()) ItemID = id;
            }
        }
        // Stored whether or not a row was found, so that a new item can be matched by this UID at
        // a later import.
        store = true;
    } else {
        // The designator has no ";" before it, so one is put in front: "eas=14" becomes ";eas=14"
        // and matches. A bare "eas" without "=" does not.
        store = FindOptionWord(Options, ";SETUID") != 0 || FindOptionWord(";" + std::string(Options), ";EAS=") != 0;
    }
    if (store) AppendParam(RowText, std::string(ColumnPrefix) + "UID", uid);
}

void AddServerUIDAttribute(std::string& UID, std::string_view StoredUID, TVersitAttributeList& XList) {
    // The current UID must go into the list before the next line overwrites it.
    AddVersitAttributeToList(XList, "X-SERVER-UID", UID, {}, {}, veNone);
    UID = std::string(StoredUID);
}

bool IsHandledXProperty(std::string_view Name) {
    for (const char* handled : HandledXProperties)
        if (Name == handled) return true;
    return false;
}

// ---- Letters ----------------------------------------------------------------

TVersitClass ShareTypeToVersitClass(std::string_view Letter) {
    // Letters count in upper case only; a lower-case, empty or longer text ends as public, the
    // least restrictive class.
    switch (SingleLetter(Letter)) {
    case 'C': return vcConfidential;
    case 'P': return vcPrivate;
    default: return vcPublic;
    }
}

std::string VersitClassToShareType(TVersitClass Class_) {
    switch (Class_) {
    case vcPrivate: return "P";
    case vcConfidential: return "C";
    default: return "U";
    }
}

TVersitStatus StatusLetterToVersitStatus(std::string_view Letter) {
    const char c = SingleLetter(Letter);
    // The loop skips index 0, as "N" means none anyway, and must stop at vsDELEGATED: the zero
    // byte behind the letters would match the 0 that SingleLetter gives for an empty text.
    for (uint8_t s = vsTENTATIVE; s <= vsDELEGATED; ++s)
        if (c == StatusLetters[s]) return static_cast<TVersitStatus>(s);
    return vsNone;
}

std::string VersitStatusToLetter(TVersitStatus Status) {
    // Keeps a value beyond the enum's last status from reading past the letters.
    if (Status > vsDELEGATED) return "N";
    return std::string(1, StatusLetters[Status]);
}

TvTimeFormat TimeFormatLetterToVersit(std::string_view Letter) {
    switch (SingleLetter(Letter)) {
    case 'F': return tfFloating;
    case 'Z': return tfTZ;
    default: return tfUTC;
    }
}

std::string VersitTimeFormatToLetter(TvTimeFormat Format) {
    switch (Format) {
    case tfFloating: return "F";
    case tfTZ: return "Z";
    default: return "L";
    }
}

TVersitCalendarType FolderTypeToCalendarType(std::string_view Letter, TVersitCalendarType Current) {
    switch (SingleLetter(Letter)) {
    case 'E': return vctEvent;
    case 'T': return vctToDo;
    case 'J': return vctJournal;
    default: return Current;
    }
}

namespace {

// A calendar lets its components' lines go once they are read or written
// (its type stays): their TRANSP line lives on only as the field, which is
// transparent only when read from that line or set and written since.
bool HasTranspLine(TXVersitParser& Object) {
    if (Object.FindItem("TRANSP")) return true;
    const auto* Component = dynamic_cast<const TvCalendarObject*>(&Object);
    // An empty item list with the type still set marks a component whose lines were let go; while
    // lines remain, the failed lookup above is the answer.
    return Component && Component->Data.Items.empty() && !Component->Data.ObjectType.empty() &&
           Component->Transp == vtTransparent;
}

}  // namespace

int32_t GetBusyStatusFlags(TXVersitParser& Object, TVersitTransp Transp) {
    int32_t index = Object.FindX("X-MICROSOFT-CDO-INTENDEDSTATUS");
    if (index < 0) index = Object.FindX("X-MICROSOFT-CDO-BUSYSTATUS");
    // With neither property, transparency alone decides and no TRANSP line is asked for.
    if (index < 0) return Transp == vtTransparent ? 4 : 0;

    const std::string status = LowerCase(Object.X[index].Value);
    int32_t flags = 0;
    if (status == "free")
        flags = 4;
    else if (status == "tentative")
        flags = 8;
    else if (status == "oof")
        flags = 16;
    // Replaces the bits rather than adding to them: "oof" with a transparent TRANSP line gives 4,
    // not 20. Without such a line the property's 16 stands.
    if (Transp == vtTransparent && HasTranspLine(Object)) flags = 4;
    return flags;
}

// ---- Dates ------------------------------------------------------------------

TDateTime VersitDayMinutesToDateTime(int32_t Day, int32_t Minutes) {
    const TDateTime date = JulianDayToDate(Day);
    // The sign carries the all-day mark, so the minutes' size is lost: a date of 45000 with -1
    // gives -45000, while 90 minutes give 45000.0625.
    if (Minutes < 0) return -date;
    return date + Minutes / 1440.0;
}

void VersitDateTimeToDayMinutes(TDateTime Value, int32_t& Day, int32_t& Minutes) {
    // The sign is dropped first, so -45000 and 45000.0625 give the same day. Zero means no date
    // and stays day 0 instead of becoming a real Julian day.
    Day = Value == 0 ? 0 : DateToJulianDay(std::trunc(std::fabs(Value)));
    if (Value < 0) {
        Minutes = -1;
        return;
    }
    uint16_t hour = 0, minute = 0, second = 0, msec = 0;
    DecodeTime(Value, hour, minute, second, msec);
    // Seconds are cut, not rounded: 01:30:59 gives 90.
    Minutes = hour * 60 + minute;
}

TDateTime UnixTimeToDateTimeOrZero(std::string_view Text) {
    const int64_t seconds = StrToInt64Safe(Trim(Text));
    // The range is tested in 64 bits before the cast, which would otherwise wrap: 4294967297 would
    // become second 1.
    if (seconds <= 0 || seconds > static_cast<int64_t>(UINT32_MAX)) return 0;
    return UnixTimeToDateTime(static_cast<uint32_t>(seconds));
}

uint32_t DateTimeToUnixTimeOrZero(TDateTime Value) { return Value == 0 ? 0 : DateTimeToUnixTime(Value); }

} // namespace corvane
