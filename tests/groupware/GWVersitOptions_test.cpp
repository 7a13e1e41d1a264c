// Options texts, exchange-format classification, UID rules, the letters of
// the groupware columns and the day-minute date forms of the conversions.
#include "groupware/GWVersitOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/SystemDates.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

// FindOptionWord answers a 1-based position, so 0 is free to mean "not found": in "EAS;verify" the
// semicolon has index 3 and the answer is 4. Callers put the semicolon into the word they search
// for, which ties the match to the start of an option. The first option has no semicolon before it
// and is looked up bare, as "EAS" is here.
TEST(VersitOptions, OptionWordsMatchInAnyCaseAndValuesKeepTheirs) {
    const std::string options = "EAS;verify;Now=1700000000;SetUID=AbC;PARAMS=a%20b";
    EXPECT_EQ(FindOptionWord(options, ";VERIFY"), 4);
    EXPECT_EQ(FindOptionWord(options, ";verify"), 4);
    EXPECT_EQ(FindOptionWord(options, "EAS"), 1);
    EXPECT_EQ(FindOptionWord(options, ";EXRESULT"), 0);
    EXPECT_EQ(FindOptionWord("", ";VERIFY"), 0);
    EXPECT_EQ(FindOptionWord(";VERIF", ";VERIFY"), 0);     // longer than the options
    EXPECT_EQ(FindOptionWord("EAS;VERIFY", ";VERIFY"), 4);  // at the very end
    EXPECT_EQ(FindOptionWord("EAS;VERIFX;Verify", ";VERIFY"), 11);  // after a near miss
    EXPECT_EQ(FindOptionWord("EAS;\xc9", ";\xe9"), 0);      // only ASCII letters fold
    EXPECT_TRUE(HasVerifyOption(options));
    EXPECT_TRUE(HasVerifyOption("EAS;VERIFY"));
    EXPECT_FALSE(HasVerifyOption("EAS;EXRESULT"));
    EXPECT_FALSE(HasVerifyOption(""));

    // Name carries both the leading semicolon and the equals sign, so the value starts right after
    // the match and ends at the next semicolon or the end of the text. Decode turns %20 and + into
    // spaces; without it the text comes back as written. An option with an empty value and a
    // missing option both give "", so a caller that must tell them apart needs FindOptionWord.
    const struct {
        const char* Options;
        const char* Name;
        bool Decode;
        const char* Value;
    } cases[] = {
        {"EAS;NOW=1700000000;VERIFY", ";NOW=", false, "1700000000"},  // stops at the next option
        {"EAS;VERIFY;NOW=1700000000", ";NOW=", false, "1700000000"},  // runs to the end
        {"EAS;now=42", ";NOW=", false, "42"},
        {"EAS;SetUID=AbC;VERIFY", ";SETUID=", false, "AbC"},
        {"EAS;PARAMS=a%20b;X", ";PARAMS=", false, "a%20b"},
        {"EAS;XPARAMS=a%20b+c", ";XPARAMS=", true, "a b c"},
        {"EAS;NOW=;VERIFY", ";NOW=", true, ""},
        {"EAS;VERIFY", ";NOW=", false, ""},
        {"", ";NOW=", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetOptionValue(c.Options, c.Name, c.Decode), c.Value) << c.Options << " " << c.Name;
}

// The options decide first, and the data is examined when they are empty. Designators match in any
// case, and the version is the whole number after the equals sign, so "EAS=12.1" gives 12. Unknown
// designators fall back to vefVersit. Element names in the data are case-sensitive:
// ApplicationData means vefEAS, while other markup, even applicationdata, means vefSIF.
TEST(VersitOptions, DesignatorsAndDataClassifyTheExchangeFormat) {
    const struct {
        const char* Options;
        const char* Data;
        TVersitExchangeFormat Format;
        int32_t Version;
    } cases[] = {
        {"EAS", "", vefEAS, 0},
        {"eas=14", "", vefEAS, 14},
        {"EAS=12.1;VERIFY", "", vefEAS, 12},
        {"EAS;VERIFY", "", vefEAS, 0},
        {"xml", "", vefXML, 0},
        {"LDIF", "", vefLDIF, 0},
        {"text/plain", "", vefText, 0},
        {"SIF", "", vefSIF, 0},
        {"sif=2;EXRESULT", "", vefSIF, 2},
        {"x-s4j-sifc", "", vefSIF, 0},
        {"application/vnd.omads-file+xml", "", vefSIF, 0},
        {"application/*", "", vefSIF, 0},
        {"application/json", "", vefVersit, 0},
        {"text/x-vcard", "", vefVersit, 0},
        {";VERIFY", "<ApplicationData/>", vefVersit, 0},  // options given: the data is not looked at
        {"", "", vefVersit, 0},
        {"", "<?xml version=\"1.0\"?>\r\n<ApplicationData><FileAs>x</FileAs></ApplicationData>", vefEAS, 0},
        {"", "<contact><FileAs>x</FileAs></contact>", vefSIF, 0},
        {"", "<applicationdata/>", vefSIF, 0},
        {"", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nEND:VCARD\r\n", vefVersit, 0},
    };
    for (const auto& c : cases) {
        // Starting at -1 shows that the call itself writes 0 when no version is given, rather than
        // leaving the caller's value in place.
        int32_t version = -1;
        EXPECT_EQ(ClassifyVersitFormat(c.Options, version, c.Data), c.Format) << c.Options << " " << c.Data;
        EXPECT_EQ(version, c.Version) << c.Options;
    }
}

// A folder holding one item of each UID in Items ("uid=id").
struct TFakeFolder {
    // One entry is added per query, so the size also tells how often the folder was asked.
    std::vector<std::string> Filters;
    // Holds the IsEvent argument of the latest query; an earlier value is overwritten.
    bool Events = false;
    // The returned callback captures this, so the folder must outlive it; Header and Record are
    // copied into it. It reports success even when there is no record, so an empty answer here
    // means "nothing matched" and not "the query failed".
    TItemUIDQuery Query(const std::string& Header, const std::string& Record) {
        return [this, Header, Record](bool IsEvent, const std::string& Filter, std::string& Result) {
            Filters.push_back(Filter);
            Events = IsEvent;
            // The answer is a header line naming the columns, then the record line if there is
            // one, with & ending each field. Without a record the header still comes back, so the
            // code under test has to look past it before it takes an id.
            Result = Header + "\r\n" + (Record.empty() ? "" : Record + "\r\n");
            return true;
        };
    }
};

// A UID is stored for EAS with a version, for SETUID and for MATCHUID; plain "EAS" and "XEAS=1"
// store nothing. A SETUID value replaces the item's UID, and an empty one leaves it in use. The
// value is not decoded before it is encoded for the row, so the % of "Other%20One" becomes %25 and
// the row holds "Other%2520One". MATCHUID also asks the folder for an existing item.
TEST(VersitOptions, ImportedUIDsAreStoredOrMatchedByTheOptions) {
    const struct {
        const char* Options;
        const char* UID;
        const char* Found;  // record the folder answers, "" none
        const char* Row;
        const char* ItemID;
        int32_t Queries;
    } cases[] = {
        {"EAS", "u1", "", "", "", 0},
        {"vcard;VERIFY", "u1", "", "", "", 0},
        {"EAS=14;VERIFY", "u1", "", "ItmUID=u1&", "", 0},
        {"eas=2.5", "u1", "", "ItmUID=u1&", "", 0},
        {"vcard;XEAS=1", "u1", "", "", "", 0},
        {"vcard;SETUID", "u1", "", "ItmUID=u1&", "", 0},
        {"vcard;setuid=Other%20One", "u1", "", "ItmUID=Other%2520One&", "", 0},
        {"vcard;SETUID=", "u1", "", "ItmUID=u1&", "", 0},
        {"vcard;MATCHUID", "u1", "abc123&x&", "ItmUID=u1&", "abc123", 1},
        {"vcard;MATCHUID", "u1", "", "ItmUID=u1&", "", 1},
        {"vcard;MATCHUID;SETUID=u2", "u1", "def456&x&", "ItmUID=u2&", "def456", 1},
        {"vcard;MATCHUID", "", "abc123&x&", "ItmUID=&", "", 0},  // no match on an empty UID
    };
    // Folder, row and id are new for each case, because the row is appended to and the filters add
    // up.
    for (const auto& c : cases) {
        TFakeFolder folder;
        std::string row, id;
        // The id comes from the first column of the answer. The records hold x in the UID column
        // and are still accepted, so the choice of record rests on the filter alone.
        ApplyItemUID(false, "ITM", "Itm", row, id, c.Options, c.UID, folder.Query("ITM_ID&ItmUID&", c.Found));
        EXPECT_EQ(row, c.Row) << c.Options;
        EXPECT_EQ(id, c.ItemID) << c.Options;
        EXPECT_EQ(static_cast<int32_t>(folder.Filters.size()), c.Queries) << c.Options;
    }
}

// The UID is escaped in two ways: the row gets it percent-encoded, as it%27s, and the filter gets
// the quote doubled, as 'it''s', so that it cannot end the string literal early. The new field is
// appended behind what the row already holds, and an id passed in survives when no record is
// found.
TEST(VersitOptions, AMatchedEventKeepsItsIdWhenTheFolderHasNone) {
    TFakeFolder folder;
    std::string row = "EvnTitle=x&", id = "given";
    ApplyItemUID(true, "EVN", "Evn", row, id, "ics;MATCHUID", "it's", folder.Query("EVN_ID&EvnUID&", ""));
    EXPECT_EQ(id, "given");
    EXPECT_EQ(row, "EvnTitle=x&EvnUID=it%27s&");
    ASSERT_EQ(folder.Filters.size(), 1u);
    EXPECT_EQ(folder.Filters[0], "EvnUID = 'it''s'");
    EXPECT_TRUE(folder.Events);

    // A match overwrites the id that was passed in: "given" becomes "e7".
    ApplyItemUID(true, "EVN", "Evn", row, id, "ics;MATCHUID", "u", folder.Query("EVN_ID&EvnUID&", "e7&u&"));
    EXPECT_EQ(id, "e7");
    // Without a query (nothing to ask) the UID is still stored.
    row.clear();
    // An empty callback must be checked before it is called, since calling an empty std::function
    // throws.
    ApplyItemUID(true, "EVN", "Evn", row, id, "ics;MATCHUID", "u", nullptr);
    EXPECT_EQ(row, "EvnUID=u&");
}

// The uid argument works both ways: it enters with the item id and leaves with the stored UID,
// while the id moves into the added attribute. The id must therefore be read from uid before uid
// is overwritten.
TEST(VersitOptions, ServerUIDAttributeCarriesTheItemId) {
    TVersitAttributeList x;
    std::string uid = "itemid1";
    AddServerUIDAttribute(uid, "stored-uid", x);
    EXPECT_EQ(uid, "stored-uid");
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].Name, "X-SERVER-UID");
    EXPECT_EQ(x[0].Value, "itemid1");
}

TEST(VersitOptions, HandledXPropertiesAreNamedWithCase) {
    for (const char* name :
         {"X-SERVER-UID", "X-OUTLOOK-TYPE", "X-OUTLOOK-COMPANIES", "X-MICROSOFT-CDO-BUSYSTATUS",
          "X-MICROSOFT-CDO-INTENDEDSTATUS", "X-WAB-GENDER", "X-MS-MANAGER", "X-MS-ASSISTANT", "X-MS-SPOUSE", "X-KIND",
          "X-MEMBER", "X-ALT-DESC", "X-ALT-NOTE", "X-SERVER-DECLINEREASON", "X-CORVANE-MEETING"})
        EXPECT_TRUE(IsHandledXProperty(name)) << name;
    // The name must match as a whole and in upper case: a trailing space, a mere prefix such as
    // "X-ALT" or lower case makes it unhandled.
    for (const char* name : {"x-alt-desc", "X-ALT-DESC ", "X-ALT", "X-CUSTOM", "", "FN"})
        EXPECT_FALSE(IsHandledXProperty(name)) << name;
}

// Letters are compared as whole, case-sensitive strings, and anything unknown takes a default. A
// round trip therefore normalises such input: "c" and "PC" both become vcPublic and come back as
// "U".
TEST(VersitOptions, ColumnLettersMapToVersitValuesAndBack) {
    const struct {
        const char* Letter;
        TVersitClass Class_;
        const char* Back;
    } classes[] = {{"C", vcConfidential, "C"}, {"P", vcPrivate, "P"}, {"U", vcPublic, "U"},
                   {"", vcPublic, "U"},        {"c", vcPublic, "U"},  {"PC", vcPublic, "U"}};
    for (const auto& c : classes) {
        EXPECT_EQ(ShareTypeToVersitClass(c.Letter), c.Class_) << c.Letter;
        EXPECT_EQ(VersitClassToShareType(ShareTypeToVersitClass(c.Letter)), c.Back) << c.Letter;
    }

    // These pairs are one to one, so the same table checks both directions. A new status needs its
    // letter in both functions.
    const struct {
        const char* Letter;
        TVersitStatus Status;
    } statuses[] = {{"T", vsTENTATIVE}, {"C", vsCONFIRMED}, {"Q", vsCANCELLED}, {"B", vsNEEDSACTION},
                    {"M", vsCOMPLETED}, {"I", vsINPROCESS}, {"F", vsDRAFT},     {"L", vsFINAL},
                    {"A", vsACCEPTED},  {"D", vsDECLINED},  {"E", vsDELEGATED}, {"N", vsNone}};
    for (const auto& c : statuses) {
        EXPECT_EQ(StatusLetterToVersitStatus(c.Letter), c.Status) << c.Letter;
        EXPECT_EQ(VersitStatusToLetter(c.Status), c.Letter) << c.Letter;
    }
    // An unknown letter gives the same vsNone as "N", so "Z" is written back as "N" and the
    // original letter is lost.
    for (const char* other : {"Z", "", "t", "TC"}) EXPECT_EQ(StatusLetterToVersitStatus(other), vsNone) << other;
    EXPECT_EQ(VersitStatusToLetter(StatusLetterToVersitStatus("Z")), "N");

    // Letters other than F and Z are expected to give tfUTC, so an empty column reads as UTC and
    // would be written back as "L".
    EXPECT_EQ(TimeFormatLetterToVersit("F"), tfFloating);
    EXPECT_EQ(TimeFormatLetterToVersit("Z"), tfTZ);
    EXPECT_EQ(TimeFormatLetterToVersit("L"), tfUTC);
    EXPECT_EQ(TimeFormatLetterToVersit(""), tfUTC);
    EXPECT_EQ(VersitTimeFormatToLetter(tfFloating), "F");
    EXPECT_EQ(VersitTimeFormatToLetter(tfTZ), "Z");
    EXPECT_EQ(VersitTimeFormatToLetter(tfUTC), "L");

    // The second argument is the fallback type. For E, T and J it differs from the expected
    // result, which proves that the letter decides; "C" and "" return the fallback unchanged.
    EXPECT_EQ(FolderTypeToCalendarType("E", vctJournal), vctEvent);
    EXPECT_EQ(FolderTypeToCalendarType("T", vctEvent), vctToDo);
    EXPECT_EQ(FolderTypeToCalendarType("J", vctEvent), vctJournal);
    EXPECT_EQ(FolderTypeToCalendarType("C", vctToDo), vctToDo);
    EXPECT_EQ(FolderTypeToCalendarType("", vctFreeBusy), vctFreeBusy);
}

// The intended status wins over the busy status, and values match in any case. A
// TRANSP:TRANSPARENT line beats both and gives 4. The Transp argument alone is weaker: it gives 4
// when there is no status property, but with OOF and no TRANSP line the result stays 16. An opaque
// line does not clear the flags.
TEST(VersitOptions, BusyFlagsComeFromTheStatusPropertiesAndTransparency) {
    const struct {
        const char* Lines;
        TVersitTransp Transp;
        int32_t Flags;
    } cases[] = {
        {"", vtOpaque, 0},
        {"", vtTransparent, 4},
        {"X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n", vtOpaque, 0},
        {"X-MICROSOFT-CDO-BUSYSTATUS:Free\r\n", vtOpaque, 4},
        {"X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n", vtOpaque, 8},
        {"X-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n", vtOpaque, 16},
        {"X-MICROSOFT-CDO-BUSYSTATUS:WORKINGELSEWHERE\r\n", vtOpaque, 0},
        {"X-MICROSOFT-CDO-BUSYSTATUS:OOF\r\nX-MICROSOFT-CDO-INTENDEDSTATUS:TENTATIVE\r\n", vtOpaque, 8},
        {"X-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n", vtTransparent, 16},  // no TRANSP line
        {"TRANSP:TRANSPARENT\r\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n", vtTransparent, 4},
        {"TRANSP:OPAQUE\r\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n", vtOpaque, 16},
    };
    for (const auto& c : cases) {
        TXVersitParser object;
        ASSERT_TRUE(object.SetVersit(std::string("BEGIN:VEVENT\r\n") + c.Lines + "SUMMARY:x\r\nEND:VEVENT\r\n"));
        EXPECT_EQ(GetBusyStatusFlags(object, c.Transp), c.Flags) << c.Lines << " " << int(c.Transp);
    }
}

// The import reads the flags from the components of a calendar, which keep
// their fields, not their lines: a TRANSP line read, or written since, still
// counts.
TEST(VersitOptions, BusyFlagsOfACalendarsComponentsSeeTheirTranspLine) {
    const struct {
        const char* Lines;
        int32_t Flags;
    } cases[] = {
        {"TRANSP:TRANSPARENT\r\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n", 4},
        {"TRANSP:transparent\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n", 4},
        {"TRANSP:OPAQUE\r\nX-MICROSOFT-CDO-BUSYSTATUS:OOF\r\n", 16},
        {"X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n", 8},
        {"TRANSP:TRANSPARENT\r\n", 4},
        {"", 0},
    };
    for (const auto& c : cases) {
        TvCalendar calendar;
        ASSERT_TRUE(calendar.SetVersit(std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u\r\n") +
                                       c.Lines + "END:VEVENT\r\nEND:VCALENDAR\r\n"));
        // Stops the test before the dereference below if the component was not read.
        ASSERT_EQ(calendar.Objects.size(), 1u);
        TvCalendarObject& event = *calendar.Objects[0];
        EXPECT_EQ(GetBusyStatusFlags(event, event.Transp), c.Flags) << "read: " << c.Lines;
        // Written with re-creation, the component has written its TRANSP line.
        calendar.GetVersit(true);
        EXPECT_EQ(GetBusyStatusFlags(event, event.Transp), c.Flags) << "written: " << c.Lines;
    }
    // Fields set by hand and never written: no TRANSP line yet.
    TvCalendar calendar;
    // The list owns the component, and the component receives a pointer to its calendar. The
    // reference taken next stays valid as long as the calendar keeps that entry.
    calendar.Objects.push_back(std::make_unique<TvCalendarObject>(&calendar));
    TvCalendarObject& event = *calendar.Objects[0];
    // Setting the field does not count as having a TRANSP line, so the OOF property added below
    // decides and the result is 16, not 4.
    event.Transp = vtTransparent;
    AddVersitAttributeToList(event.X, "X-MICROSOFT-CDO-BUSYSTATUS", "OOF", {}, {}, veNone);
    EXPECT_EQ(GetBusyStatusFlags(event, event.Transp), 16);
}

// Minutes count from midnight, so 630 is 10:30 and adds 630 / 1440 of a day. Minutes of -1 mark a
// date without a time, which the date-time form expresses by negating the date.
TEST(VersitOptions, DayMinutePairsAndDateTimesConvertBothWays) {
    const int32_t day = 2460000;  // 2023-02-24
    const TDateTime date = JulianDayToDate(day);
    // The negative form can be told from midnight only if the date is not zero, since -0.0 equals
    // 0.0.
    ASSERT_NE(date, 0);

    EXPECT_DOUBLE_EQ(VersitDayMinutesToDateTime(day, 0), date);
    EXPECT_DOUBLE_EQ(VersitDayMinutesToDateTime(day, 630), date + 630 / 1440.0);
    EXPECT_DOUBLE_EQ(VersitDayMinutesToDateTime(day, -1), -date);
    EXPECT_DOUBLE_EQ(VersitDayMinutesToDateTime(0, 720), 0.5);
    EXPECT_DOUBLE_EQ(VersitDayMinutesToDateTime(0, -1), 0);

    // Fractions such as 629 / 1440 have no exact binary form, so the way back must not lose a
    // minute by plain truncation. The -1 pair checks that a negated date returns as the same day
    // without a time.
    const struct {
        int32_t Day, Minutes;
    } pairs[] = {{day, 0}, {day, 1}, {day, 629}, {day, 630}, {day, 1439}, {day, -1}, {2440588, 59}};
    for (const auto& p : pairs) {
        int32_t d = 0, m = 0;
        VersitDateTimeToDayMinutes(VersitDayMinutesToDateTime(p.Day, p.Minutes), d, m);
        EXPECT_EQ(d, p.Day) << p.Day << " " << p.Minutes;
        EXPECT_EQ(m, p.Minutes) << p.Day << " " << p.Minutes;
    }
    // Starting at 7 shows that both outputs are written for a zero date-time. The minutes become 0
    // and not -1, so day 0 without a time does not survive a round trip.
    int32_t d = 7, m = 7;
    VersitDateTimeToDayMinutes(0, d, m);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(m, 0);
    VersitDateTimeToDayMinutes(date + 10.75 / 24, d, m);  // seconds below a minute are dropped
    EXPECT_EQ(m, 645);
}

// Zero stands for "no time" in both directions. Empty, negative and too large texts also give 0:
// 4294967296 is 2^32, one more than an unsigned 32-bit time can hold, while 4294967295 still
// converts and returns to the exact second.
TEST(VersitOptions, UnixTimesKeepZeroAsZero) {
    EXPECT_EQ(UnixTimeToDateTimeOrZero("0"), 0);
    EXPECT_EQ(UnixTimeToDateTimeOrZero(""), 0);
    EXPECT_EQ(UnixTimeToDateTimeOrZero("-5"), 0);
    EXPECT_EQ(UnixTimeToDateTimeOrZero("4294967296"), 0);
    EXPECT_EQ(DateTimeToUnixTimeOrZero(0), 0u);
    const TDateTime t = UnixTimeToDateTimeOrZero("1700000000");
    EXPECT_DOUBLE_EQ(t, UnixTimeToDateTime(1700000000u));
    EXPECT_EQ(DateTimeToUnixTimeOrZero(t), 1700000000u);
    EXPECT_EQ(DateTimeToUnixTimeOrZero(UnixTimeToDateTimeOrZero("4294967295")), 4294967295u);
}

} // namespace
} // namespace corvane
