// LDIF checked against python-ldap's ldif module and libldap's own line
// reader: both read every entry we write to the card's values, and we read
// what python-ldap writes (folded lines, Base64 values, several entries, LF
// line ends) to the values it was given.
#include <gtest/gtest.h>
#include <lber.h>
#include <ldif.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/Base64.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "versit/VersitLDIF.h"

namespace corvane {
namespace ldif_peers_test {
namespace {

// An entry's values: attribute name (lower case) and value, sorted.
using TValues = std::vector<std::pair<std::string, std::string>>;

// The DN stands apart from the other values because a card has no field for it: it is checked
// against DNOf, the rest against CardValues.
struct TEntry {
    std::string DN;
    TValues Values;
};

// Attribute names are compared in lower case, so the "displayName" we write matches "displayname"
// in CardValues. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, which bytes above 0x7F can be.
std::string Lower(std::string S) {
    for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return S;
}

// Cards whose values are plain, need Base64 for their first or last byte,
// hold line breaks, NUL, control bytes or UTF-8, or are long.
std::vector<TvCard> Cards() {
    struct Fields {
        std::string FN, Note, Given, Family, Org, Unit, Title, Mail, Phone;
    };
    // The second row puts blanks, a tab, "<" or ":" at the edge of values; the third has a NUL, a
    // bare CR, a control byte and a note of 300 characters. Literals are broken before an "e" that
    // follows a hex escape, since the "e" would be read as one more hex digit. The string with the
    // NUL gives its length, or it would end at the NUL.
    const Fields Rows[] = {
        {"Ann Lee", "a note", "Ann", "Lee", "Acme", "Sales", "Lead", "ann@x.org", "+1 555 0100"},
        {" Ann:<L\xc3\xa9" "e ", "line one\r\nline two", "<angle", ":colon", "trailing ", "\ttab", "mid: colon<",
         "b@x.org", "555"},
        {std::string("nul\0x", 5), std::string(300, 'x'), "caf\xc3\xa9", "\x01lead", "R&D $ 100%", "cr\rin",
         "Stra\xc3\x9f" "e", "c@x.org", ""},
    };
    std::vector<TvCard> Result(std::size(Rows));
    for (size_t i = 0; i < std::size(Rows); ++i) {
        const Fields& F = Rows[i];
        TvCard& C = Result[i];
        C.FN = F.FN;
        C.Note = F.Note;
        C.Name.GivenName = F.Given;
        C.Name.FamilyName = F.Family;
        C.Org.OrgName = F.Org;
        C.Org.OrgUnit = F.Unit;
        C.Org.Title = F.Title;
        TvCardEmail E;
        E.Email = F.Mail;
        C.Email.push_back(E);
        // The third row has no phone number, so its card gets no phone at all rather than an empty
        // one.
        if (!F.Phone.empty()) {
            TvCardPhone P;
            P.Phone = F.Phone;
            C.Phone.push_back(P);
        }
    }
    return Result;
}

// The attributes a card's fields are written as, with the fields' values.
TValues CardValues(const TvCard& Card) {
    TValues V;
    // Empty fields are left out because the writer gives no line for them.
    auto Add = [&V](const char* Name, const std::string& Value) {
        if (!Value.empty()) V.emplace_back(Name, Value);
    };
    Add("info", Card.Note);
    Add("cn", Card.FN);
    Add("displayname", Card.FN);
    Add("givenname", Card.Name.GivenName);
    Add("sn", Card.Name.FamilyName);
    Add("o", Card.Org.OrgName);
    Add("ou", Card.Org.OrgUnit);
    Add("title", Card.Org.Title);
    for (const auto& E : Card.Email) Add("mail", E.Email);
    for (const auto& P : Card.Phone) Add("telephonenumber", P.Phone);
    // Both sides are sorted before they are compared, so the order of the lines does not count,
    // while a missing or repeated value still shows.
    std::sort(V.begin(), V.end());
    return V;
}

std::string DNOf(size_t i) { return "cn=card " + std::to_string(i) + ",dc=example,dc=org"; }

// The entries we write for the cards, each after its "dn:" line, a blank
// line after each.
std::vector<std::string> OurEntries(std::vector<TvCard>& Cards) {
    std::vector<std::string> Entries;
    for (size_t i = 0; i < Cards.size(); ++i) {
        std::string Lines;
        VCardToLDIF(Cards[i], Lines);
        // The card text has no DN, so the line is put in front here, and the index in it ties each
        // entry to its card.
        Entries.push_back("dn: " + DNOf(i) + "\r\n" + Lines);
    }
    return Entries;
}

// Read in binary so that the line ends stay as they are in the file; the check for CR in
// WeReadWhatPythonLdapWrites depends on it. A file that cannot be opened gives an empty string.
std::string ReadWholeFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
}

TEST(LDIFPeers, PythonLdapReadsEveryEntryWeWrite) {
    if (const std::string Missing = testing::PythonModuleMissing("ldif"); !Missing.empty()) GTEST_SKIP() << Missing;
    // The function needs its namespace here, because the new variable of the same name already
    // hides it in its own initializer.
    auto Cards = ldif_peers_test::Cards();
    std::string Text;
    // An entry already ends in CR LF, so this second one makes the blank line that separates it
    // from the next.
    for (const std::string& Entry : OurEntries(Cards)) Text += Entry + "\r\n";
    testing::TTempFolder Folder;
    const std::string File = Folder.AddFile("ours.ldif", Text);
    testing::TChildProcess Python;
    ASSERT_TRUE(Python.Start("/usr/bin/python3", {CORVANE_TEST_DATA "/ldif_peer.py", "read", File}));
    // Starts with one empty entry to fill. Each "NEXT" closes the current entry and opens another,
    // so two cards would leave three entries here, the last one empty.
    std::vector<TEntry> Theirs(1);
    for (std::string Line = Python.ReadLine(); Line != "."; Line = Python.ReadLine()) {
        // An empty line is taken as the end of the peer's output; without this check the loop
        // would wait for a "." that cannot come.
        ASSERT_FALSE(Line.empty()) << "python-ldap stopped\n" << Text;
        if (Line == "NEXT") {
            std::sort(Theirs.back().Values.begin(), Theirs.back().Values.end());
            Theirs.emplace_back();
            continue;
        }
        const size_t Blank = Line.find(' ');
        ASSERT_NE(Blank, std::string::npos) << Line;
        // Values come in Base64, so that a NUL or a line break in them cannot upset the line by
        // line exchange.
        const std::string Value = Base64Decode(Line.substr(Blank + 1));
        // Compares the whole name up to the blank, so only a name that is exactly "DN" sets the
        // entry's DN.
        if (Line.compare(0, Blank, "DN") == 0)
            Theirs.back().DN = Value;
        else
            Theirs.back().Values.emplace_back(Lower(Line.substr(0, Blank)), Value);
    }
    EXPECT_EQ(Python.Wait(), 0);
    // Drops the empty entry that the last "NEXT" opened.
    Theirs.pop_back();
    ASSERT_EQ(Theirs.size(), Cards.size()) << Text;
    for (size_t i = 0; i < Cards.size(); ++i) {
        EXPECT_EQ(Theirs[i].DN, DNOf(i));
        EXPECT_EQ(Theirs[i].Values, CardValues(Cards[i])) << "card " << i << "\n" << Text;
    }
}

// libldap's line reader (ldif_getline, which joins folded lines and takes
// CR LF, and ldif_parse_line2, which decodes "::" values) gives each line's
// attribute and value as the card holds it.
TEST(LDIFPeers, LibldapDecodesOurLinesToTheCardsValues) {
    auto Cards = ldif_peers_test::Cards();
    const auto Entries = OurEntries(Cards);
    for (size_t i = 0; i < Cards.size(); ++i) {
        // libldap's reader changes the text in place as it joins folded lines and ends each with a
        // NUL, so it works on a copy, and the entry stays whole for the failure messages.
        std::string Buffer = Entries[i];
        char* Next = Buffer.data();
        TEntry Theirs;
        while (char* Line = ldif_getline(&Next)) {
            berval Type{}, Value{};
            int FreeValue = 0;
            ASSERT_EQ(ldif_parse_line2(Line, &Type, &Value, &FreeValue), 0) << Entries[i];
            const std::string Name = Lower(std::string(Type.bv_val, Type.bv_len));
            // The bytes are copied before the value is freed, and by length, so a NUL inside is
            // kept. An empty value may come with a null pointer, which std::string must not be
            // given.
            const std::string Bytes(Value.bv_val ? Value.bv_val : "", Value.bv_len);
            // Only a value that libldap allocated is freed here; otherwise it points into Buffer.
            if (FreeValue) ber_memfree(Value.bv_val);
            if (Name == "dn")
                Theirs.DN = Bytes;
            else
                Theirs.Values.emplace_back(Name, Bytes);
        }
        std::sort(Theirs.Values.begin(), Theirs.Values.end());
        EXPECT_EQ(Theirs.DN, DNOf(i));
        EXPECT_EQ(Theirs.Values, CardValues(Cards[i])) << "card " << i << "\n" << Entries[i];
    }
}

// python-ldap writes entries with folded lines, "::" values and LF line
// ends; we read each to a card with the values it was given.
TEST(LDIFPeers, WeReadWhatPythonLdapWrites) {
    if (const std::string Missing = testing::PythonModuleMissing("ldif"); !Missing.empty()) GTEST_SKIP() << Missing;
    struct Given {
        std::string CN, Given, SN, Info, O, OU, Title;
        std::vector<std::string> Mail, Phones;
    };
    // The first row needs Base64 for its line break, its UTF-8 and its leading blank, and has a
    // title long enough to fold. Empty strings are not given to the peer at all and must read back
    // as empty fields.
    const std::vector<Given> Rows = {
        {"Ann L\xc3\xa9" "e", "Ann", "Lee", "line one\r\nline two", " Acme", "Sales",
         "a title long enough to be folded more than once at twenty columns", {"ann@x.org", "ann.lee@x.org"},
         {"+1 555 0100"}},
        {"Bob", "Bob", "Smith", "", "Acme", "R&D $ 100%", "", {"bob@x.org"}, {"555 0199", "555 0200"}},
        {std::string(200, 'c'), "", "", ":colon<", "", "", "trailing ", {}, {}},
    };
    std::string Spec;
    // Writes the same "name, blank, Base64" lines, closed by "NEXT", that the read test gets from
    // the peer.
    auto Line = [&Spec](const std::string& Name, const std::string& Value) {
        if (!Value.empty()) Spec += Name + " " + Base64Encode(Value) + "\n";
    };
    for (size_t i = 0; i < Rows.size(); ++i) {
        const Given& G = Rows[i];
        Line("DN", "cn=" + std::to_string(i) + ",dc=example,dc=org");
        Line("cn", G.CN);
        Line("givenName", G.Given);
        Line("sn", G.SN);
        Line("info", G.Info);
        Line("o", G.O);
        Line("ou", G.OU);
        Line("title", G.Title);
        for (const auto& M : G.Mail) Line("mail", M);
        for (const auto& P : G.Phones) Line("telephoneNumber", P);
        Spec += "NEXT\n";
    }
    testing::TTempFolder Folder;
    const std::string Out = Folder.Path() + "/theirs.ldif";
    testing::TChildProcess Python;
    ASSERT_TRUE(Python.Start("/usr/bin/python3",
                             {CORVANE_TEST_DATA "/ldif_peer.py", "write", Folder.AddFile("spec.txt", Spec), Out}));
    // The file is read only after the peer has said "." and ended with 0, so that it is complete.
    EXPECT_EQ(Python.ReadLine(), ".");
    EXPECT_EQ(Python.Wait(), 0);
    const std::string Text = ReadWholeFile(Out);
    // What the peer wrote has every form the reader must take.
    ASSERT_EQ(Text.find('\r'), std::string::npos);
    ASSERT_NE(Text.find("\n "), std::string::npos) << Text;
    ASSERT_NE(Text.find(":: "), std::string::npos) << Text;

    std::string Result;
    LDIFTextToVCard(Text, nullptr, Result);
    std::deque<TvCard> Cards;
    // Cuts the text at each "BEGIN:VCARD". For the last card NextCard is npos, so substr takes the
    // rest of the text and the loop ends.
    for (size_t At = Result.find("BEGIN:VCARD"); At != std::string::npos;) {
        const size_t NextCard = Result.find("BEGIN:VCARD", At + 1);
        ASSERT_TRUE(Cards.emplace_back().SetVersit(Result.substr(At, NextCard - At)));
        At = NextCard;
    }
    ASSERT_EQ(Cards.size(), Rows.size()) << Text << "\n" << Result;
    for (size_t i = 0; i < Rows.size(); ++i) {
        const Given& G = Rows[i];
        const TvCard& C = Cards[i];
        const std::string At = "entry " + std::to_string(i) + "\n" + Text;
        EXPECT_EQ(C.FN, G.CN) << At;
        EXPECT_EQ(C.Name.GivenName, G.Given) << At;
        EXPECT_EQ(C.Name.FamilyName, G.SN) << At;
        EXPECT_EQ(C.Note, G.Info) << At;
        EXPECT_EQ(C.Org.OrgName, G.O) << At;
        EXPECT_EQ(C.Org.OrgUnit, G.OU) << At;
        EXPECT_EQ(C.Org.Title, G.Title) << At;
        // Not sorted, unlike in the other tests: several mail addresses or phones must keep the
        // order of the entry.
        std::vector<std::string> Mail, Phones;
        for (const auto& E : C.Email) Mail.push_back(E.Email);
        for (const auto& P : C.Phone) Phones.push_back(P.Phone);
        EXPECT_EQ(Mail, G.Mail) << At;
        EXPECT_EQ(Phones, G.Phones) << At;
    }
}

}  // namespace
}  // namespace ldif_peers_test
}  // namespace corvane
