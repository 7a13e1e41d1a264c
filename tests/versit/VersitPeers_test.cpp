// Cards and calendars checked against other implementations: vobject reads
// our 3.0 cards and we read its own, libvformat does the same for 2.1 cards
// (quoted-printable, CHARSET, bare types), and libical parses the same
// date-times, durations, UTC offsets and the content lines of a small .ics
// corpus.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <vf_iface.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "lib/SystemFiles.h"
#include "support/PeerText.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestZone.h"
#include "versit/VersitCard.h"
#include "versit/VersitValues.h"

namespace corvane {
namespace {

// The result of the load is not looked at here, so a caller has to check that the text is not
// empty.
std::string LoadData(const std::string& Name) {
    std::string Text;
    LoadFileToString(std::string(CORVANE_TEST_DATA "/") + Name, false, true, false, nullptr, Text);
    return Text;
}

// Joins the names of the set flags, sorted, so that the result does not depend on the table's
// order: phone flags 2 and 4 give "VOICE,WORK". Both arrays must have at least N elements.
// Positions with an empty name are skipped.
std::string Types(const bool* Flags, size_t N, const char* const* Table) {
    std::vector<std::string> Names;
    for (size_t i = 0; i < N; ++i)
        if (Flags[i] && *Table[i]) Names.emplace_back(Table[i]);
    std::sort(Names.begin(), Names.end());
    std::string R;
    for (const auto& Name : Names) R += (R.empty() ? "" : ",") + Name;
    return R;
}

// Expects a new card. The values hold the characters that need escaping (";", ",", "\" and line
// breaks) next to UTF-8. Both peer tests start from this card, so a change here has to be followed
// in what they expect.
void FillSampleCard(TvCard& C) {
    C.Data.Version = "3.0";
    C.FN = "J\xC3\xBCrgen M\xC3\xBCller";
    // The order is family name, given name, additional name, prefix, suffix, which is also the
    // order of the parts of "N".
    C.Name = {"M\xC3\xBCller", "J\xC3\xBCrgen", "K.", "Dr.", "Jr."};
    C.Phone.resize(2);
    C.Phone[0].Phone = "+49 30 1234";
    C.Phone[0].Types[2] = C.Phone[0].Types[4] = true;  // WORK, VOICE
    C.Phone[1].Phone = "+49 170 1";
    C.Phone[1].Types[7] = true;  // CELL
    C.Email.resize(1);
    C.Email[0].Email = "jm@example.org";
    C.Email[0].Types[0] = true;
    C.Address.resize(1);
    C.Address[0].Street = "Hauptstra\xC3\x9F" "e 1; Hof";
    C.Address[0].Locality = "Berlin";
    C.Address[0].PostalCode = "10115";
    C.Address[0].Country = "Germany";
    C.Address[0].Types[6] = true;  // WORK
    C.URL.resize(1);
    C.URL[0].URL = "http://example.org/a,b";
    C.URL[0].Types[2] = true;
    C.Org.OrgName = "Acme, Inc.";
    C.Org.OrgUnit = "R&D";
    // The run of 200 characters makes the line far longer than the 75 octets after which vCard 3.0
    // lines should be folded.
    C.Note = "line one\r\nline two; with, specials \\ " + std::string(200, 'x');
}

// ---- vobject ----

TEST(VersitPeers, VobjectReadsOurCardsAndWeReadItsOwn) {
    testing::TChildProcess Python;
    // The exchange has three parts, each closed by a line ".": our card goes in, the fields
    // vobject found come out as "KEY=value", and then a card of vobject's own comes out.
    ASSERT_TRUE(Python.Start("/usr/bin/python3", {CORVANE_TEST_DATA "/vcard_peer.py"}));
    TvCard Ours;
    FillSampleCard(Ours);
    const std::string Text = Ours.GetVersit(true);
    size_t From = 0;
    while (From < Text.size()) {
        // The card text has to end in CR LF: End is used without a check, and every line is sent
        // without its line end.
        const size_t End = Text.find("\r\n", From);
        ASSERT_TRUE(Python.WriteLine(Text.substr(From, End - From)));
        From = End + 2;
    }
    ASSERT_TRUE(Python.WriteLine("."));
    // A multimap because "TEL" comes twice; equal keys keep the order in which they were added, so
    // the phones can be compared in the order of the card.
    std::multimap<std::string, std::string> Fields;
    for (std::string Line = Python.ReadLine(); Line != "."; Line = Python.ReadLine()) {
        // Also stops the loop when the peer sends an error text or an empty line in place of a
        // field.
        ASSERT_NE(Line.find('='), std::string::npos) << "vobject: " << Line;
        // Only the first "=" separates key and value; later ones belong to the value.
        Fields.emplace(Line.substr(0, Line.find('=')), testing::UnescapePeerText(Line.substr(Line.find('=') + 1)));
    }
    auto One = [&](const std::string& Key) {
        auto It = Fields.find(Key);
        return It == Fields.end() ? std::string("<none>") : It->second;
    };
    EXPECT_EQ(One("FN"), Ours.FN);
    EXPECT_EQ(One("N"), "M\xC3\xBCller|J\xC3\xBCrgen|K.|Dr.|Jr.");
    auto Tels = Fields.equal_range("TEL");
    std::vector<std::string> TelValues;
    for (auto It = Tels.first; It != Tels.second; ++It) TelValues.push_back(It->second);
    EXPECT_EQ(TelValues, (std::vector<std::string>{"+49 30 1234|VOICE,WORK", "+49 170 1|CELL"}));
    EXPECT_EQ(One("EMAIL"), "jm@example.org|INTERNET");
    // The parts are post office box, extended address, street, locality, region, postal code and
    // country, followed by the type. The ";" in the street must not have split it.
    EXPECT_EQ(One("ADR"), "||Hauptstra\xC3\x9F" "e 1; Hof|Berlin||10115|Germany|WORK");
    EXPECT_EQ(One("URL"), "http://example.org/a,b|WORK");
    EXPECT_EQ(One("ORG"), "Acme, Inc.|R&D");
    // vobject holds a line break as a lone LF, while our field has CR LF.
    EXPECT_EQ(One("NOTE"), "line one\nline two; with, specials \\ " + std::string(200, 'x'));

    std::string Theirs;
    for (std::string Line = Python.ReadLine(); Line != "."; Line = Python.ReadLine()) {
        // Takes off a CR that came with the line, so that each line ends in exactly one CR LF.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        Theirs += Line + "\r\n";
    }
    TvCard Card;
    ASSERT_TRUE(Card.SetVersit(Theirs)) << Theirs;
    EXPECT_EQ(Card.Data.Version, "3.0");
    EXPECT_EQ(Card.FN, "Zo\xC3\xAB Example");
    EXPECT_EQ(Card.Name.FamilyName, "Example");
    EXPECT_EQ(Card.Name.GivenName, "Zo\xC3\xAB");
    EXPECT_EQ(Card.Name.AddName, "Q");
    EXPECT_EQ(Card.Name.PrefixName, "Dr.");
    EXPECT_EQ(Card.Name.SuffixName, "III");
    ASSERT_EQ(Card.Phone.size(), 1u);
    EXPECT_EQ(Card.Phone[0].Phone, "+1 555 0100");
    EXPECT_EQ(Types(Card.Phone[0].Types.data(), 20, VersitPhoneTypes), "WORK");
    ASSERT_EQ(Card.Email.size(), 1u);
    EXPECT_EQ(Card.Email[0].Email, "zoe@example.org");
    ASSERT_EQ(Card.Address.size(), 1u);
    EXPECT_EQ(Card.Address[0].Street, "1 Main St, Rear");
    EXPECT_EQ(Card.Address[0].Locality, "Town");
    EXPECT_EQ(Card.Address[0].PostalCode, "12345");
    EXPECT_EQ(Types(Card.Address[0].Types.data(), 8, VersitAddressTypes), "HOME");
    EXPECT_EQ(Card.Org.OrgName, "Acme; Sons");
    EXPECT_EQ(Card.Org.OrgUnit, "Sales");
    // Makes 200 characters that end in a blank, so a blank lost where a folded line is joined
    // would show in the note.
    std::string Long;
    for (int i = 0; i < 40; ++i) Long += "long ";
    // The reverse of the check above: a line break from vobject's card becomes CR LF in our field.
    EXPECT_EQ(Card.Note, "line1\r\nline2; with, specials\\ " + Long);
}

// ---- libvformat ----

std::string VfValue(VF_OBJECT_T* Object, const char* Name, uint32_t Index, const char* Qualifier = nullptr) {
    VF_PROP_T* Prop = nullptr;
    if (!vf_get_property(&Prop, Object, VFGP_FIND, nullptr, Name, Qualifier, nullptr)) return "<none>";
    const char* S = vf_get_prop_value_string(Prop, Index);
    return S ? S : "<none>";
}

TEST(VersitPeers, LibvformatReadsOurSevenBitCardsAndWeReadItsOwn) {
    TvCard Ours;
    FillSampleCard(Ours);
    Ours.Data.Format = vf7bit;
    Ours.Data.Version = "2.1";
    // Replaces the long note with one that needs quoted-printable for its UTF-8 and its line
    // break.
    Ours.Note = "caf\xC3\xA9\r\nsecond";
    // libvformat knows no escaped ";" inside a component.
    Ours.Address[0].Street = "Hauptstra\xC3\x9F" "e 1";
    std::string Text = Ours.GetVersit(true);
    // Makes sure first that the text really uses the 2.1 forms, quoted-printable with a charset
    // and bare types below. Otherwise the peer's reading would prove nothing about them.
    ASSERT_NE(Text.find("N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;"), std::string::npos) << Text;
    ASSERT_NE(Text.find("TEL;WORK;VOICE:+49 30 1234"), std::string::npos) << Text;

    VF_PARSER_T* Parser = nullptr;
    VF_OBJECT_T* Object = nullptr;
    ASSERT_TRUE(vf_parse_init(&Parser, &Object));
    const bool Parsed = vf_parse_text(Parser, Text.data(), static_cast<int>(Text.size()));
    // vf_parse_end comes first in the condition, so the parser is closed even when the parse
    // failed.
    ASSERT_TRUE(vf_parse_end(Parser) && Parsed);
    ASSERT_NE(Object, nullptr);
    EXPECT_EQ(VfValue(Object, "N", 0), "M\xC3\xBCller");
    EXPECT_EQ(VfValue(Object, "N", 1), "J\xC3\xBCrgen");
    EXPECT_EQ(VfValue(Object, "N", 4), "Jr.");
    EXPECT_EQ(VfValue(Object, "TEL", 0, "WORK"), "+49 30 1234");
    EXPECT_EQ(VfValue(Object, "TEL", 0, "CELL"), "+49 170 1");
    EXPECT_EQ(VfValue(Object, "EMAIL", 0, "INTERNET"), "jm@example.org");
    // Index 2 is the street, after the post office box and the extended address.
    EXPECT_EQ(VfValue(Object, "ADR", 2, "WORK"), "Hauptstra\xC3\x9F" "e 1");
    EXPECT_EQ(VfValue(Object, "NOTE", 0), "caf\xC3\xA9\r\nsecond");
    vf_delete_object(Object, true);

    // Its own card, written to a file.
    VF_OBJECT_T* Own = vf_create_object(VF_NAME_VCARD, nullptr);
    ASSERT_NE(Own, nullptr);
    VF_PROP_T* Prop = nullptr;
    // VFGP_GET adds the property when the object does not have it yet, unlike VFGP_FIND in
    // VfValue.
    ASSERT_TRUE(vf_get_property(&Prop, Own, VFGP_GET, nullptr, "VERSION", nullptr));
    vf_set_prop_value_string(Prop, 0, "2.1");
    ASSERT_TRUE(vf_get_property(&Prop, Own, VFGP_GET, nullptr, "N", nullptr));
    vf_set_prop_value_string(Prop, 0, "Doe");
    vf_set_prop_value_string(Prop, 1, "Jane");
    // The names after "TEL" are its qualifiers, and the null ends the list.
    ASSERT_TRUE(vf_get_property(&Prop, Own, VFGP_GET, nullptr, "TEL", "HOME", "FAX", nullptr));
    vf_set_prop_value_string(Prop, 0, "+1 555 0199");
    ASSERT_TRUE(vf_get_property(&Prop, Own, VFGP_GET, nullptr, "NOTE", nullptr));
    // It writes 8-bit text as it is, without a charset: UTF-8 stays UTF-8.
    vf_set_prop_value_string(Prop, 0, "caf\xC3\xA9 cr\xC3\xA8me");
    testing::TTempFolder Folder;
    const std::string File = Folder.Path() + "/own.vcf";
    ASSERT_TRUE(vf_write_file(File.c_str(), Own, false));
    vf_delete_object(Own, true);
    std::string Theirs;
    LoadFileToString(File, false, true, false, nullptr, Theirs);

    TvCard Card;
    ASSERT_TRUE(Card.SetVersit(Theirs)) << Theirs;
    // The card was not told the format; SetVersit has to find it from the text.
    EXPECT_EQ(Card.Data.Format, vf7bit) << Theirs;
    EXPECT_EQ(Card.Name.FamilyName, "Doe") << Theirs;
    EXPECT_EQ(Card.Name.GivenName, "Jane") << Theirs;
    ASSERT_EQ(Card.Phone.size(), 1u) << Theirs;
    EXPECT_EQ(Card.Phone[0].Phone, "+1 555 0199");
    EXPECT_EQ(Types(Card.Phone[0].Types.data(), 20, VersitPhoneTypes), "FAX,HOME");
    EXPECT_EQ(Card.Note, "caf\xC3\xA9 cr\xC3\xA8me") << Theirs;
}

// ---- libical ----

TEST(VersitPeers, LibicalReadsTheSameValues) {
    // With UTC as local time, a value with "Z" and one without have the same clock fields, so both
    // can be compared with libical's fields, which are not shifted.
    testing::TTestZone Zone(testing::UTCZone);
    for (const char* Text : {"20240115T093000Z", "20240115T093000", "20240115", "19700101T000000Z", "20241231T235959Z",
                             "20000229T120000Z", "2024-01-15T09:30:00Z"}) {
        const icaltimetype T = icaltime_from_string(Text);
        // Starts as something other than tfUTC, so the check at the end of the loop sees what the
        // parser set.
        TvTimeFormat TF = tfTZ;
        const TDateTime V = ParseVersitDateTime(Text, 1, &TF);
        uint16_t Y, Mo, D, H, Mi, S, Ms;
        // A negative value marks a date without a time, as the check of the sign below shows, so
        // the sign is taken off before the fields are decoded.
        DecodeDate(std::fabs(V), Y, Mo, D);
        DecodeTime(std::fabs(V), H, Mi, S, Ms);
        EXPECT_EQ(std::vector<int>({Y, Mo, D}), std::vector<int>({T.year, T.month, T.day})) << Text;
        EXPECT_EQ(V < 0, T.is_date == 1) << Text;
        if (!T.is_date) {
            EXPECT_EQ(std::vector<int>({H, Mi, S}), std::vector<int>({T.hour, T.minute, T.second})) << Text;
        }
        EXPECT_EQ(TF == tfUTC, icaltime_is_utc(T) == 1) << Text;
    }
    for (const char* Text : {"-PT15M", "P1DT12H", "P1W", "PT90S", "P2DT1H2M3S", "-P3D", "PT0S", "+PT1H"}) {
        const int Seconds = icaldurationtype_as_int(icaldurationtype_from_string(Text));
        const TDateTime V = ParseVersitDateTime(Text, 2);
        // A TDateTime counts days, so "-PT15M" is -900 / 86400. Such fractions are not exact in
        // binary, which is why the product is rounded.
        EXPECT_EQ(std::llround(V * 86400), Seconds) << Text;
        const std::string Written = FormatVersitDateTime(2, tfUTC, nullptr, V);
        // Compares the length and not the text, since one duration can be written in several ways,
        // such as "P1W" and "P7D".
        EXPECT_EQ(icaldurationtype_as_int(icaldurationtype_from_string(Written.c_str())), Seconds) << Written;
    }
    // The sign holds for hours and minutes together: "-0330" is -12600 seconds. The last offset
    // also carries seconds.
    for (const char* Text : {"+0530", "-0500", "+0000", "+1400", "-0330", "+053000"}) {
        icalproperty* P = icalproperty_new_from_string((std::string("TZOFFSETFROM:") + Text).c_str());
        ASSERT_NE(P, nullptr) << Text;
        const int Seconds = icalproperty_get_tzoffsetfrom(P);
        icalproperty_free(P);
        EXPECT_EQ(std::llround(ParseUTCOffset(Text) * 86400), Seconds) << Text;
        // Writes the parsed offset again and lets libical read it, so the formatter is checked
        // against the same number of seconds.
        P = icalproperty_new_from_string(("TZOFFSETTO:" + FormatUTCOffset(ParseUTCOffset(Text))).c_str());
        EXPECT_EQ(icalproperty_get_tzoffsetto(P), Seconds) << Text;
        icalproperty_free(P);
    }
}

// Absolute triggers as we write them, read by libical as UTC moments: an
// all-day one as its day's local midnight.
TEST(VersitPeers, LibicalReadsOurAbsoluteTriggers) {
    testing::TTestZone Zone(testing::CentralEurope);
    // Negative values are all-day ones. Local midnight is 23:00 UTC of the day before in January,
    // at one hour ahead, and 22:00 UTC in July, when summer time makes it two. The last case has a
    // time of its own, 10:30 local, which is 09:30 UTC.
    const struct {
        TDateTime Value;
        const char* UTC;
    } Cases[] = {
        {-(EncodeDate(2024, 1, 15)), "20240114T230000Z"},
        {-(EncodeDate(2024, 7, 15)), "20240714T220000Z"},
        {EncodeDate(2024, 1, 15) + EncodeTime(10, 30, 0, 0), "20240115T093000Z"},
    };
    for (const auto& C : Cases) {
        TVersitParser P;
        PVersitItem Item = nullptr;
        // Besides returning the text, the call sets Item, whose VALUE attribute is needed for the
        // line below.
        const std::string Text = FormatVersitDateTime(2, tfUTC, nullptr, C.Value, "TRIGGER", &P, &Item);
        ASSERT_NE(Item, nullptr);
        // A TRIGGER is a duration unless VALUE says otherwise, so without the parameter libical
        // would not read a moment here.
        const std::string Line = "TRIGGER;VALUE=" + GetAttributeValue(*Item, "VALUE") + ":" + Text;
        // libical's error number stays set until it is cleared. It is reset here so that the check
        // below sees only this line, and again at the end for the code that runs next.
        icalerror_clear_errno();
        icalproperty* Prop = icalproperty_new_from_string(Line.c_str());
        ASSERT_NE(Prop, nullptr) << Line;
        const icaltriggertype T = icalproperty_get_trigger(Prop);
        EXPECT_EQ(icalerrno, ICAL_NO_ERROR) << Line;
        // A null time would mean that the trigger was read as a duration.
        EXPECT_FALSE(icaltime_is_null_time(T.time)) << Line;
        EXPECT_EQ(std::string(icaltime_as_ical_string(T.time)), C.UTC) << Line;
        icalproperty_free(Prop);
        icalerror_clear_errno();
    }
}

// One component as a list of "NAME" / "NAME=text" entries and its children.
struct TComponentView {
    std::string Name;
    // Each entry ends in the number of its parameters, as in "SUMMARY=Lunch #0" or "DTSTART #1",
    // and the entries keep the order of the text.
    std::vector<std::string> Properties;
    std::vector<TComponentView> Children;
};

// For these names the value is compared too; for others only the name and the number of
// parameters. Both FromLibical and FromOurs ask here, so the two views stay alike when a name is
// added.
bool IsTextProperty(const std::string& Name) {
    return Name == "SUMMARY" || Name == "DESCRIPTION" || Name == "LOCATION" || Name == "COMMENT" || Name == "UID" ||
           Name == "TZID" || Name == "TZNAME";
}

// Copies a component and everything below it into plain strings, so the view does not depend on
// libical's objects.
TComponentView FromLibical(icalcomponent* C) {
    TComponentView View;
    View.Name = icalcomponent_kind_to_string(icalcomponent_isa(C));
    // libical keeps the position of this walk in the component itself, so nothing inside the loop
    // may start another walk over the properties of C.
    for (icalproperty* P = icalcomponent_get_first_property(C, ICAL_ANY_PROPERTY); P;
         P = icalcomponent_get_next_property(C, ICAL_ANY_PROPERTY)) {
        std::string Entry = icalproperty_get_property_name(P);
        if (IsTextProperty(Entry)) Entry += "=" + std::string(icalvalue_get_text(icalproperty_get_value(P)));
        int Params = 0;
        for (icalparameter* Q = icalproperty_get_first_parameter(P, ICAL_ANY_PARAMETER); Q;
             Q = icalproperty_get_next_parameter(P, ICAL_ANY_PARAMETER))
            ++Params;
        View.Properties.push_back(Entry + " #" + std::to_string(Params));
    }
    // The recursion walks the children of K and leaves the position in C alone.
    for (icalcomponent* K = icalcomponent_get_first_component(C, ICAL_ANY_COMPONENT); K;
         K = icalcomponent_get_next_component(C, ICAL_ANY_COMPONENT))
        View.Children.push_back(FromLibical(K));
    return View;
}

// The parser keeps a nested component as one item that holds its whole text, so each level is
// parsed by a parser of its own. The check on SetVersit is an EXPECT because an ASSERT cannot be
// used in a function that returns a value.
TComponentView FromOurs(const std::string& Text) {
    TVersitParser P;
    EXPECT_TRUE(P.SetVersit(Text, /*Embedded=*/true));
    TComponentView View;
    View.Name = P.Data.ObjectType;
    // The header lines the engine keeps in fields.
    if (!P.Data.Version.empty()) View.Properties.push_back("VERSION #0");
    // These two are put ahead of the items and without parameters. As the lists are compared in
    // order, the files must begin with VERSION and PRODID in this order.
    if (!P.Data.ProdID.empty()) View.Properties.push_back("PRODID #0");
    for (const auto& Item : P.Data.Items) {
        // A nested component is known by its value, which begins with "BEGIN:" and the item's own
        // name.
        if (Item.Value.starts_with("BEGIN:" + Item.Name)) {
            View.Children.push_back(FromOurs(Item.Value));
            continue;
        }
        std::string Entry = Item.Name;
        if (IsTextProperty(Entry)) Entry += "=" + Item.Value;
        // libical holds each value of these lists as a property of its own.
        if (Entry == "CATEGORIES" || Entry == "FREEBUSY") {
            // Adds one entry for each comma, and the common code below adds the last: a value
            // "A,B,C" gives two here and three in all.
            for (size_t Comma = Item.Value.find(','); Comma != std::string::npos; Comma = Item.Value.find(',', Comma + 1))
                View.Properties.push_back(Entry + " #" + std::to_string(Item.Attributes.size()));
        }
        // libical keeps line breaks of text values as a lone LF.
        for (size_t At = Entry.find("\r\n"); At != std::string::npos; At = Entry.find("\r\n", At))
            Entry.erase(At, 1);
        View.Properties.push_back(Entry + " #" + std::to_string(Item.Attributes.size()));
    }
    return View;
}

void ExpectSame(const TComponentView& Ours, const TComponentView& Theirs, const std::string& Where) {
    EXPECT_EQ(Ours.Name, Theirs.Name) << Where;
    EXPECT_EQ(Ours.Properties, Theirs.Properties) << Where << "/" << Ours.Name;
    ASSERT_EQ(Ours.Children.size(), Theirs.Children.size()) << Where << "/" << Ours.Name;
    for (size_t i = 0; i < Ours.Children.size(); ++i)
        ExpectSame(Ours.Children[i], Theirs.Children[i], Where + "/" + Ours.Name);
}

TEST(VersitPeers, LibicalReadsTheSameContentLines) {
    for (const char* File : {"ics/simple.ics", "ics/zoned.ics", "ics/todo.ics"}) {
        const std::string Text = LoadData(File);
        ASSERT_FALSE(Text.empty()) << File;
        icalcomponent* Root = icalparser_parse_string(Text.c_str());
        ASSERT_NE(Root, nullptr) << File;
        // Both views are made from the same text, one by our parser and one from libical's tree.
        // They hold copies, so the tree can be freed afterwards.
        ExpectSame(FromOurs(Text), FromLibical(Root), File);
        icalcomponent_free(Root);
    }
}

}  // namespace
}  // namespace corvane
