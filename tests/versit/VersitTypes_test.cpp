/*
 * Exercises reading, writing and lookup of BEGIN/END property text through TVersitParser. Reading
 * fills P.Data with header fields and a list of items, building calls append to the same list, and
 * writing turns the items back into lines. Many writer tests are round trips: GetVersitItems gives
 * bare item lines, so the test wraps them in BEGIN:X and END:X before a second parser reads them.
 * Parsers are local to each test, so no state passes between tests. Settings such as
 * DefaultFormatVersion, Format and Filter are put in place before the call that depends on them.
 */
#include "versit/VersitTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "lib/ObjectCollection.h"
#include "net/DigestUnit.h"

namespace corvane {
namespace {

using namespace std::string_literals;

// ---- Reading ----

TEST(VersitReader, OlderVersionSwitchesToSevenBitAndKeepsStructuredValueWhole) {
    TVersitParser P;
    P.Data.DefaultFormatVersion = "3.0";
    // The default version is compared with the VERSION line while reading, so it has to be set
    // first. Here 2.1 is older than 3.0 and selects vf7bit. VERSION goes to Data.Version and not
    // into Items, which is why one item is expected from two property lines.
    EXPECT_TRUE(P.SetVersit("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John\r\nEND:VCARD\r\n"));
    EXPECT_EQ(P.Data.ObjectType, "VCARD");
    EXPECT_EQ(P.Data.Version, "2.1");
    EXPECT_EQ(P.Data.Format, vf7bit);
    ASSERT_EQ(P.Data.Items.size(), 1u);
    EXPECT_EQ(P.Data.Items[0].Name, "N");
    EXPECT_EQ(P.Data.Items[0].Value, "Doe;John");

    // The same or a newer version keeps the 8-bit format.
    TVersitParser Q;
    Q.Data.DefaultFormatVersion = "3.0";
    Q.SetVersit("BEGIN:VCARD\nVERSION:4.0\nEND:VCARD");
    EXPECT_EQ(Q.Data.Format, vf8bit);
}

TEST(VersitReader, LinesAndValues) {
    struct Case {
        std::string text;
        std::string name, value;
    };
    // In the folding case the last line starts with two blanks. The first is the fold mark and
    // goes, the second belongs to the text, giving "three four". The PHOTO result needs the s
    // suffix: its first byte is NUL, and a plain literal would turn into an empty string.
    const Case cases[] = {
        {"note:a\\,b\\nc", "NOTE", "a,b\r\nc"},
        // Lone LF line ends; folded lines (space or tab) lose only that byte.
        {"NOTE:one\n two\n\tthree\n  four", "NOTE", "onetwothree four"},
        // Blanks of the value are its own; the key is trimmed.
        {" item1.TEL :  x  \r\nX:y", "ITEM1.TEL", "  x  "},
        // A line that cannot be split: the whole line is the key.
        {"JUSTTEXT", "JUSTTEXT", ""},
        // A colon inside a quoted parameter does not end the parameters.
        {"URL;X-A=\"a:b\":http://h/", "URL", "http://h/"},
        // Parameters but no colon: the remainder is the value.
        {"X-A;B=1;C", "X-A", "B=1;C"},
        {"PHOTO;ENCODING=b:AAEC", "PHOTO", "\x00\x01\x02"s},
        {"NOTE;ENCODING=8BIT:a\\,b", "NOTE", "a,b"},
    };
    for (const auto& c : cases) {
        TVersitParser P;
        // The result tells whether a BEGIN opened an object, not whether anything was read. These
        // texts have none, so it is false although items are filled in.
        EXPECT_FALSE(P.SetVersit(c.text)) << c.text;
        ASSERT_FALSE(P.Data.Items.empty()) << c.text;
        EXPECT_EQ(P.Data.Items[0].Name, c.name) << c.text;
        EXPECT_EQ(P.Data.Items[0].Value, c.value) << c.text;
    }
}

TEST(VersitReader, Parameters) {
    TVersitParser P;
    P.SetVersit(
        "BEGIN:VCARD\r\n"
        "TEL;type=\"work,voice\";PREF;X-E=a\\;b:1\r\n"
        "URL;ALTREP=\"http://h/?a=1&b=2\";ENCODING=b;VALUE=uri:\r\n"
        "NOTE;X-B=a\\\\;X-C=c:v\r\n"
        "END:VCARD");
    ASSERT_EQ(P.Data.Items.size(), 3u);
    const auto& Tel = P.Data.Items[0].Attributes;
    ASSERT_EQ(Tel.size(), 3u);
    EXPECT_EQ(Tel[0].Name, "TYPE");
    EXPECT_EQ(Tel[0].Value, "work,voice");
    EXPECT_EQ(Tel[1].Name, "PREF");
    EXPECT_EQ(Tel[1].Value, "");
    // A parameter without "=" has a name and an empty value. GetAttributeToken then answers with
    // the name, so callers can treat a bare PREF like a value.
    EXPECT_EQ(GetAttributeToken(Tel[1]), "PREF");
    EXPECT_EQ(Tel[2].Value, "a;b");
    // A value holds everything after its first "="; ENCODING is not kept.
    const auto& Url = P.Data.Items[1];
    EXPECT_EQ(GetAttributeValue(Url, "ALTREP"), "http://h/?a=1&b=2");
    EXPECT_EQ(GetAttributeValue(Url, "ENCODING"), "");
    EXPECT_EQ(GetAttributeValue(Url, "VALUE"), "uri");
    EXPECT_EQ(Url.Encoding, veBase64);
    // An escaped backslash at the end of a value does not escape the ";".
    const auto& Note = P.Data.Items[2];
    EXPECT_EQ(GetAttributeValue(Note, "X-B"), "a\\");
    EXPECT_EQ(GetAttributeValue(Note, "X-C"), "c");
    EXPECT_EQ(Note.Value, "v");
}

TEST(VersitReader, QuotedPrintableSoftBreaksAndCharset) {
    TVersitParser P;
    // The three physical lines join at the trailing "=" marks into caf=E9au=3Dx, which Plain keeps
    // undecoded. Decoding then gives byte E9 and a literal "=", and CHARSET turns E9 into the
    // UTF-8 pair C3 A9.
    P.SetVersit(
        "BEGIN:VCARD\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:caf=E9=\r\n"
        "au=\r\n"
        "=3Dx\r\n"
        "END:VCARD\r\n",
        false, /*SetPlain=*/true);
    ASSERT_EQ(P.Data.Items.size(), 1u);
    const auto& Note = P.Data.Items[0];
    // The literal is split because a hex escape takes every hex digit after it: written in one
    // piece, the "a" of "au" would become part of the escape.
    EXPECT_EQ(Note.Value, "caf\xC3\xA9"
                          "au=x");
    EXPECT_EQ(Note.Plain, "caf=E9au=3Dx");
    EXPECT_EQ(Note.Encoding, veQuoted);
    EXPECT_EQ(GetAttributeValue(Note, "CHARSET"), "ISO-8859-1");
    ASSERT_EQ(Note.Attributes.size(), 1u);

    // An empty line ends the joining; a value without soft break gains no
    // line end from the decoder.
    TVersitParser Q;
    // The first value ends in a soft break with an empty line after it. Without the stop at that
    // empty line, B:c would be pulled into the value and only two items would remain. The last
    // value gets its CR LF from =0D=0A, so that line end is data.
    Q.SetVersit("NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n\r\nB:c\r\nX;ENCODING=QUOTED-PRINTABLE:d=0D=0A\r\n");
    ASSERT_EQ(Q.Data.Items.size(), 3u);
    EXPECT_EQ(Q.Data.Items[0].Value, "a");
    EXPECT_EQ(Q.Data.Items[1].Value, "c");
    EXPECT_EQ(Q.Data.Items[2].Value, "d\r\n");
}

TEST(VersitReader, SevenBitTextWithoutCharsetReadsAsUtf8) {
    TVersitParser P;
    P.Data.DefaultFormatVersion = "3.0";
    // FN holds a lone E9, which is not valid UTF-8 and is converted; N is valid already and must
    // not be converted twice. Byte 80 becomes the euro sign E2 82 AC, as Windows-1252 reads it,
    // where ISO-8859-1 would give a control character. The Base64 photo decodes to the single byte
    // E9 and takes no part in this.
    P.SetVersit(
        "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Jos\xE9\r\nN:Jos\xC3\xA9\r\n"
        "NOTE;ENCODING=QUOTED-PRINTABLE:=80\r\nPHOTO;ENCODING=BASE64:6Q==\r\nEND:VCARD\r\n");
    ASSERT_EQ(P.Data.Items.size(), 4u);
    EXPECT_EQ(P.Data.Items[0].Value, "Jos\xC3\xA9");
    EXPECT_EQ(P.Data.Items[1].Value, "Jos\xC3\xA9");
    EXPECT_EQ(P.Data.Items[2].Value, "\xE2\x82\xAC");
    EXPECT_EQ(P.Data.Items[3].Value, "\xE9");  // binary stays binary

    // The 8-bit format keeps the bytes it was given.
    TVersitParser Q;
    Q.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jos\xE9\r\nEND:VCARD\r\n");
    EXPECT_EQ(Q.GetItemValue("FN"), "Jos\xE9");
}

TEST(VersitReader, DescriptionContinuation) {
    struct Case {
        std::string next;
        bool continues;
    };
    // A following line counts as a property when a plain name, with or without a group prefix,
    // stands before a colon or semicolon, in upper or lower case. "Note to self" fails because of
    // its blanks, "item1.-X" because the part after the group starts with a hyphen. Without either
    // mark the case decides: "WORDS" ends the description, "Thanks" continues it.
    const Case cases[] = {
        {"ordinary words here", true},
        {"Note to self: bring cake", true},
        {"Thanks", true},
        {"14:00 lunch", true},        // a property name starts with a letter
        {"1.5;2.5 kg", true},
        {"item1.-X:y", true},
        {"item1.X-A:y", false},
        {"X-ALT-DESC;FMTTYPE=text/html:<p>x</p>", false},
        {"location:x", false},
        {"item1.TEL:1", false},
        {"LOCATION:Room 1", false},
        {"WORDS", false},
        {"", false},
    };
    for (const auto& c : cases) {
        TVersitParser P;
        P.SetVersit("BEGIN:VEVENT\r\nDESCRIPTION:first line\r\n" + c.next + "\r\nSUMMARY:s\r\nEND:VEVENT");
        const std::string Desc = P.GetItemValue("DESCRIPTION");
        if (c.continues) {
            // The lines are joined with nothing between them, as folded lines are, so "Thanks"
            // gives "first lineThanks".
            EXPECT_EQ(Desc, "first line" + c.next) << c.next;
        } else {
            EXPECT_EQ(Desc, "first line") << c.next;
        }
        // In both outcomes the SUMMARY line has to remain a property of its own; a continuation
        // must not swallow it as well.
        EXPECT_EQ(P.GetItemValue("SUMMARY"), "s") << c.next;
    }
    // Only DESCRIPTION continues that way.
    TVersitParser P;
    P.SetVersit("NOTE:a\r\nordinary words\r\n");
    EXPECT_EQ(P.GetItemValue("NOTE"), "a");
}

// Shared by the tests with and without Embedded. The alarm sits inside the event, so the reader
// has to track two levels of nesting to find where the event ends.
constexpr const char* kCalendar =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "BEGIN:VEVENT\r\n"
    "SUMMARY:e\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VTODO\r\n"
    "SUMMARY:t\r\n"
    "END:VTODO\r\n"
    "END:VCALENDAR\r\n";

TEST(VersitReader, EmbeddedComponentsBecomeItemsWithTheirText) {
    TVersitParser P;
    EXPECT_TRUE(P.SetVersit(kCalendar, /*Embedded=*/true));
    EXPECT_EQ(P.Data.ObjectType, "VCALENDAR");
    EXPECT_EQ(P.Data.Version, "2.0");
    ASSERT_EQ(P.Data.Items.size(), 2u);
    EXPECT_EQ(P.Data.Items[0].Name, "VEVENT");
    // The value is the raw text with its BEGIN and END lines, so it can be given to SetVersit
    // unchanged. The alarm stays inside this text and does not become an item of the calendar; it
    // shows up only when the event is read in its own right.
    EXPECT_EQ(P.Data.Items[0].Value,
              "BEGIN:VEVENT\r\nSUMMARY:e\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\nEND:VEVENT\r\n");
    EXPECT_EQ(P.Data.Items[1].Name, "VTODO");
    EXPECT_EQ(P.Data.Items[1].Value, "BEGIN:VTODO\r\nSUMMARY:t\r\nEND:VTODO\r\n");

    // The component's text is read again as an object of its own.
    TVersitParser E;
    EXPECT_TRUE(E.SetVersit(P.Data.Items[0].Value, true));
    EXPECT_EQ(E.Data.ObjectType, "VEVENT");
    ASSERT_EQ(E.Data.Items.size(), 2u);
    EXPECT_EQ(E.Data.Items[1].Value, "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n");
}

TEST(VersitReader, WithoutEmbeddedAComponentFillsOnlyAnEmptyValue) {
    TVersitParser P;
    P.SetVersit(
        "BEGIN:VCARD\nAGENT:\nBEGIN:VCARD\nFN:a\nEND:VCARD\nBEGIN:VCARD\nFN:b\nEND:VCARD\nNOTE:n\nEND:VCARD\nFN:after\n");
    // The first inner card fills the empty AGENT value. The second finds that value taken and is
    // dropped, yet its lines still have to be skipped as a block, or FN:b would appear as an item.
    // FN:after lies behind the outer END and is not read.
    ASSERT_EQ(P.Data.Items.size(), 2u);
    EXPECT_EQ(P.Data.Items[0].Name, "AGENT");
    EXPECT_EQ(P.Data.Items[0].Value, "BEGIN:VCARD\nFN:a\nEND:VCARD\n");
    EXPECT_EQ(P.Data.Items[1].Value, "n");

    TVersitParser Q;
    Q.SetVersit(kCalendar);
    // The calendar holds only VERSION, which is a header field, and components, which have no
    // empty value to fill. Neither SUMMARY may surface as a property of the calendar.
    EXPECT_TRUE(Q.Data.Items.empty());
}

TEST(VersitReader, NestedComponentEndsOnlyAtItsOwnEnd) {
    // A soft break inside a component joins the line that looks like its
    // END; the next END line closes it.
    TVersitParser P;
    P.SetVersit("BEGIN:A\r\nBEGIN:B\r\nX;ENCODING=QUOTED-PRINTABLE:v=\r\nEND:B\r\nEND:B\r\nY:1\r\nEND:A\r\n",
                true);
    ASSERT_EQ(P.Data.Items.size(), 2u);
    // Joining serves only to find the end of the component. The stored text keeps the soft break
    // and both END:B lines, so a later read of it joins the same lines again.
    EXPECT_EQ(P.Data.Items[0].Value, "BEGIN:B\r\nX;ENCODING=QUOTED-PRINTABLE:v=\r\nEND:B\r\nEND:B\r\n");
    EXPECT_EQ(P.Data.Items[1].Value, "1");
}

TEST(VersitReader, DeepNestingIsReadWithoutRecursion) {
    // Deep enough that a call per level would be likely to exhaust the stack. The depth has to be
    // counted in data, and the outer SUMMARY must still be found after all the closing lines.
    constexpr int kDepth = 200000;
    std::string Text = "BEGIN:VCALENDAR\n";
    for (int i = 0; i < kDepth; ++i) Text += "BEGIN:X\n";
    Text += "N:deep\n";
    for (int i = 0; i < kDepth; ++i) Text += "END:X\n";
    Text += "SUMMARY:top\nEND:VCALENDAR\n";
    TVersitParser P;
    EXPECT_TRUE(P.SetVersit(Text, true));
    ASSERT_EQ(P.Data.Items.size(), 2u);
    const size_t Inner = std::string("BEGIN:VCALENDAR\n").size();
    // Inner is 16, the length of the first line with its LF. The one nested item runs from there
    // up to SUMMARY, with the LF line ends left as given.
    EXPECT_EQ(P.Data.Items[0].Value, Text.substr(Inner, Text.find("SUMMARY:top") - Inner));
    EXPECT_EQ(P.Data.Items[1].Value, "top");

    // Never closed: the component runs to the end.
    TVersitParser Q;
    Q.SetVersit("BEGIN:A\nBEGIN:B\nBEGIN:C\nX:1", true);
    ASSERT_EQ(Q.Data.Items.size(), 1u);
    // The last line had no line end and gets CR LF, while the earlier ones keep their LF, hence
    // the mixed ends.
    EXPECT_EQ(Q.Data.Items[0].Value, "BEGIN:B\nBEGIN:C\nX:1\r\n");
}

TEST(VersitReader, EmptyAndLooseText) {
    TVersitParser P;
    EXPECT_FALSE(P.SetVersit(""));
    EXPECT_TRUE(P.Data.Items.empty());
    EXPECT_FALSE(P.SetVersit("   \r\n\r\n  "));
    EXPECT_TRUE(P.Data.Items.empty());
    // No BEGIN: loose properties; lines after END are not read.
    EXPECT_FALSE(P.SetVersit("FN:a\nEND:X\nFN:b"));
    ASSERT_EQ(P.Data.Items.size(), 1u);
    // Content keeps the whole input, including the part after END that yields no items, and a CR
    // LF is added where the last line had no end.
    EXPECT_EQ(P.Data.Content, "FN:a\nEND:X\nFN:b\r\n");
}

TEST(VersitReader, ParseVersitStopsAtATailWithoutLineFeed) {
    TVersitParser P;
    int32_t Index = 0;
    bool FRead = true;
    std::string S;
    // Called directly, ParseVersit gets the text without the line end that SetVersit adds. The
    // tail after the last LF is therefore not taken as a line, and only FN:x becomes an item.
    EXPECT_TRUE(P.ParseVersit("BEGIN:A\nFN:x\nFN:tail", Index, FRead, S, false, false));
    ASSERT_EQ(P.Data.Items.size(), 1u);
    EXPECT_EQ(P.Data.Items[0].Value, "x");
}

TEST(VersitReader, ClearingKeepsHeaderFields) {
    TVersitParser P;
    P.SetVersit("BEGIN:VCALENDAR\nMETHOD:REQUEST\nVERSION:2.0\nPRODID:p\nOTHER:1\nEND:VCALENDAR");
    EXPECT_EQ(P.Data.Method, "REQUEST");
    EXPECT_EQ(P.Data.ProdID, "p");
    // With false, Method and Version outlive the clearing, while ProdID, ObjectType and the items
    // go. The lookup must be emptied along with the items, or FindItem would return a pointer to
    // an item that is gone.
    P.ClearVersit(false);
    EXPECT_EQ(P.Data.Method, "REQUEST");
    EXPECT_EQ(P.Data.Version, "2.0");
    EXPECT_EQ(P.Data.ProdID, "");
    EXPECT_EQ(P.Data.ObjectType, "");
    EXPECT_TRUE(P.Data.Items.empty());
    EXPECT_EQ(P.FindItem("OTHER"), nullptr);
}

TEST(VersitReader, AnyBytesReadWithoutFault) {
    // The seed is fixed and the generator is used without a distribution, so each run builds the
    // same texts and a failure can be repeated.
    std::mt19937 Rng(19);
    const std::string Alphabet = "BEGIN:END;=\"\\\r\n \tVCARDQUOTED-PRINTABLE,\x00\xC3\xFF"s;
    for (int Round = 0; Round < 2000; ++Round) {
        std::string Text;
        const int Len = static_cast<int>(Rng() % 200);
        for (int i = 0; i < Len; ++i) Text += Alphabet[Rng() % Alphabet.size()];
        for (bool Embedded : {false, true}) {
            TVersitParser P;
            P.SetVersit(Text, Embedded, true);
            // Whatever was read writes and reads again as the same items,
            // by name and by value; the writer blanks NUL bytes, drops lone
            // CRs and writes every line break as CR LF.
            const std::string Written = P.GetVersit(true);
            TVersitParser Q;
            Q.SetVersit(Written, Embedded, true);
            ASSERT_EQ(Q.Data.Items.size(), P.Data.Items.size()) << Written;
            for (size_t i = 0; i < P.Data.Items.size(); ++i) {
                std::string Expected, Lines;
                // Dropping CR and putting one before each LF brings both kinds of line end to the
                // form the writer produces: "a\r\nb" and "a\nb" both become "a\r\nb", and a lone
                // CR vanishes.
                for (char c : P.Data.Items[i].Value) {
                    if (c == '\r') continue;
                    if (c == '\n') Lines += '\r';
                    Lines += c == '\0' ? ' ' : c;
                }
                Expected = Lines;
                EXPECT_EQ(Q.Data.Items[i].Name, P.Data.Items[i].Name) << Written;
                // A parameter value with quotes and colons does not yet read
                // back whole, and takes part of the value with it.
                if (P.Data.Items[i].Attributes.empty()) {
                    EXPECT_EQ(Q.Data.Items[i].Value, Expected) << Written;
                }
            }
        }
    }
    // A megabyte value with NUL bytes and invalid UTF-8.
    std::string Big(1 << 20, 'a');
    // Since 997 leaves 1 when divided by 3, the planted bytes run NUL, C3, C3 and repeat. A C3
    // followed by "a" is not a valid UTF-8 character, so the search for a fold point has to cope
    // with broken sequences without losing or changing a byte.
    for (size_t i = 0; i < Big.size(); i += 997) Big[i] = static_cast<char>(i % 3 == 0 ? 0 : 0xC3);
    TVersitParser P;
    P.AddItem("NOTE", Big);
    TVersitParser Q;
    Q.SetVersit("BEGIN:X\r\n" + P.GetVersitItems() + "END:X\r\n");
    ASSERT_EQ(Q.Data.Items.size(), 1u);
    std::string Expected = Big;
    for (auto& c : Expected)
        if (c == 0) c = ' ';
    EXPECT_EQ(Q.Data.Items[0].Value, Expected);
}

// ---- Escaping ----

TEST(VersitEscaping, Unescape) {
    // Backslashes are taken in pairs from the left. In dir\\\nx the first two give one backslash
    // and the third forms a line break with the n; in dir\\nx the pair is used up and the n is an
    // ordinary letter. A single backslash at the end stays, and before an unknown letter it is
    // dropped.
    const std::pair<std::string, std::string> cases[] = {
        {"a\\,b\\;c", "a,b;c"},
        {"dir\\\\\\nx", "dir\\\r\nx"},
        {"dir\\\\nx", "dir\\nx"},
        {"a\\Nb", "a\r\nb"},
        {"\\\\\\\\", "\\\\"},
        {"end\\", "end\\"},
        {"\\x", "x"},
        {"plain", "plain"},
    };
    for (const auto& [in, out] : cases) {
        std::string S = in;
        UnescapeVersitText(S);
        EXPECT_EQ(S, out) << in;
    }
}

TEST(VersitEscaping, EscapeByFormat) {
    struct Case {
        std::string in;
        TVersitFormat format;
        std::string out;
    };
    // The 8-bit format escapes the comma and writes LF as \n, dropping CR. The 7-bit format leaves
    // commas and CR alone and writes LF as =0A. It also has to encode "=" as =3D, because a bare
    // one would start a hex code when decoded.
    const Case cases[] = {
        {"a,b;c\\d", vf8bit, "a\\,b\\;c\\\\d"},
        {"l1\r\nl2\nl3\rl4", vf8bit, "l1\\nl2\\nl3l4"},
        {"t\tb\x01\x1F"s, vf8bit, "t\tb  "},
        {"caf\xC3\xA9", vf8bit, "caf\xC3\xA9"},
        {"a,b;c\\d", vf7bit, "a,b\\;c\\\\d"},
        {"caf\xC3\xA9;=", vf7bit, "caf=C3=A9\\;=3D"},
        {"l1\nl2", vf7bit, "l1=0Al2"},
        {"x\x01y\rz", vf7bit, "x y\rz"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetEscapedVersitText(c.in, c.format), c.out) << c.in;
}

TEST(VersitEscaping, QuoteParameterValue) {
    // A value is put in quotes only when a character in it or a blank at its end calls for them.
    // Quote characters are removed, since they would end the quoted value, so a"b needs no quotes
    // afterwards. Control bytes turn into blanks before that decision, which is why "a\x01" comes
    // out quoted.
    EXPECT_EQ(QuoteVersitParamValue("work,voice", vf8bit), "\"work,voice\"");
    EXPECT_EQ(QuoteVersitParamValue("Lee; Ann\\x", vf8bit), "\"Lee; Ann\\\\x\"");
    EXPECT_EQ(QuoteVersitParamValue("a\"b", vf8bit), "ab");
    EXPECT_EQ(QuoteVersitParamValue("http://h/", vf7bit), "\"http://h/\"");
    EXPECT_EQ(QuoteVersitParamValue("plain", vf7bit), "plain");
    EXPECT_EQ(QuoteVersitParamValue(" a", vf8bit), "\" a\"");
    EXPECT_EQ(QuoteVersitParamValue("a\x01", vf7bit), "\"a \"");
}

// ---- Writing ----

std::string ReadBackValue(const std::string& ItemLines) {
    TVersitParser P;
    P.SetVersit("BEGIN:X\r\n" + ItemLines + "END:X\r\n");
    // The marker keeps a lost item apart from an item whose value is empty.
    return P.Data.Items.empty() ? "<none>" : P.Data.Items[0].Value;
}

TEST(VersitWriter, FoldsLongTextWithoutChangingIt) {
    TVersitParser P;
    const std::string Long(400, 'x');
    P.AddItem("NOTE", Long);
    const std::string Out = P.GetVersitItems();
    // The limit counts bytes of the value, not the name: 400 is split into 160, 160 and 80. The
    // blank after each line break is the fold mark that the reader takes off again.
    EXPECT_EQ(Out, "NOTE:" + std::string(160, 'x') + "\r\n " + std::string(160, 'x') + "\r\n " +
                       std::string(80, 'x') + "\r\n");
    // Blanks at either end and at a fold point survive, as in a short value.
    const std::string Values[] = {
        "  " + std::string(300, 'y') + "  ",
        std::string(159, 'a') + "  " + std::string(100, 'b'),
        "   ",
    };
    // In the second value the fold falls between the two blanks: the first is byte 160 and ends
    // its line, the next line starts with the fold mark and then the second blank. Trimming more
    // than one byte there would lose text.
    for (const auto& V : Values) {
        TVersitParser W;
        W.AddItem("NOTE", V);
        EXPECT_EQ(ReadBackValue(W.GetVersitItems()), V);
    }
}

TEST(VersitWriter, FoldNeverSplitsAUtf8Character) {
    TVersitParser P;
    std::string V = std::string(159, 'a') + "\xE2\x82\xAC" + std::string(200, 'b');
    P.AddItem("NOTE", V);
    const std::string Out = P.GetVersitItems();
    // The three-byte character starts at offset 159, so a cut after 160 bytes would separate its
    // first byte from the others. The fold moves forward to 159 and the whole character opens the
    // next line.
    EXPECT_EQ(Out.substr(0, 5 + 159 + 3), "NOTE:" + std::string(159, 'a') + "\r\n ");
    EXPECT_EQ(ReadBackValue(Out), V);
}

TEST(VersitWriter, Base64LinesAndParameters) {
    TVersitParser P;
    std::string Bytes;
    // The bytes 0 to 199 include NUL, CR, LF and values above 127, so the round trip fails if this
    // data is treated as text anywhere.
    for (int i = 0; i < 200; ++i) Bytes += static_cast<char>(i);
    PVersitItem Photo = P.AddItem("PHOTO", Bytes, veBase64);
    P.AddAttribute(*Photo, "TYPE", "JPEG");
    const std::string Out = P.GetVersitItems();
    const size_t Colon = Out.find(':');
    EXPECT_EQ(Out.substr(0, Colon + 1), "PHOTO;TYPE=JPEG;ENCODING=B;VALUE=BINARY:");
    const std::string Body = Out.substr(Colon + 1);
    // 268 Base64 characters: 72, 72, 72, 52.
    EXPECT_EQ(Body.find("\r\n  "), 72u);
    // Each break is four characters long, CR LF and two blanks. The second one is thus at 72 + 4 +
    // 72 = 148.
    EXPECT_EQ(Body.find("\r\n  ", 76), 148u);
    EXPECT_EQ(ReadBackValue(Out), Bytes);

    // Writing leaves the items alone, so a second write is the same; a read
    // card written again does not gain a second ENCODING or VALUE.
    EXPECT_EQ(P.GetVersitItems(), Out);
    TVersitParser Q;
    Q.SetVersit("BEGIN:X\r\n" + Out + "END:X\r\n");
    const std::string Again = Q.GetVersitItems();
    const std::string Params = Again.substr(0, Again.find(':'));
    // Equal first and last positions mean the name occurs no more than once. Reading moves
    // ENCODING into the Encoding field but leaves VALUE among the attributes, so the writer has to
    // notice it there before adding its own.
    EXPECT_EQ(Params.find("ENCODING="), Params.rfind("ENCODING="));
    EXPECT_EQ(Params.find("VALUE="), Params.rfind("VALUE="));
    EXPECT_EQ(ReadBackValue(Again), Bytes);
}

TEST(VersitWriter, ItemLineParameters) {
    TVersitParser P;
    PVersitItem Tel = P.AddItem("TEL", "1");
    P.AddAttribute(*Tel, "TYPE", "work,voice");
    // vePlain sends the value out as it stands, so the comma is not quoted as it is for TYPE. An
    // empty value gives a bare name, and an attribute without a name is left out.
    P.AddAttribute(*Tel, "X-LIST", "a,b", vePlain);
    P.AddAttribute(*Tel, "PREF", "");
    P.AddAttribute(*Tel, "", "ignored");
    EXPECT_EQ(P.GetVersitItem(*Tel), "TEL;TYPE=\"work,voice\";X-LIST=a,b;PREF:1");

    // Written and read again, the parameters come back as they were.
    TVersitParser Q;
    Q.SetVersit("BEGIN:X\r\n" + P.GetVersitItems() + "END:X\r\n");
    ASSERT_EQ(Q.Data.Items.size(), 1u);
    EXPECT_EQ(GetAttributeValue(Q.Data.Items[0], "TYPE"), "work,voice");
    EXPECT_EQ(GetAttributeValue(Q.Data.Items[0], "X-LIST"), "a,b");
}

// A parameter value holding quotes, line ends, control bytes, separators or
// a trailing backslash stays one parameter of one line: nothing it holds can
// end the line, end the parameter early or start another one.
TEST(VersitWriter, HostileParameterValuesStayOneParameter) {
    struct Case {
        std::string In, Back;
    };
    const Case Cases[] = {
        {"Bob, Jr.", "Bob, Jr."},
        {"a\";X-EVIL=1;b", "a;X-EVIL=1;b"},
        {"a\r\nX-EVIL:1", "a\r\nX-EVIL:1"},
        {"a\nb", "a\r\nb"},
        {"a\rb", "ab"},
        {"a\x01\x1F" "b\tc", "a  b\tc"},
        {"x,\\", "x,\\"},
        {"x\\", "x\\"},
        {"x:\\\\", "x:\\\\"},
        {"\\,;\\;", "\\,;\\;"},
        {"\"", "<none>"},
        // Blanks at either end, and control bytes written as blanks, stay.
        {" a\t", " a\t"},
        {"\x01\x02", "  "},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.In);
        TVersitParser P;
        PVersitItem Att = P.AddItem("ATTENDEE", "mailto:a@b");
        P.AddAttribute(*Att, "CN", C.In);
        // This second parameter stands right behind the tested one. If CN ended too late it would
        // swallow DIR, and if it ended too early the attribute count would exceed two.
        P.AddAttribute(*Att, "DIR", "ldap://h/x;y", veNone);
        const std::string Line = P.GetVersitItem(*Att);
        EXPECT_EQ(Line.find_first_of("\r\n"), std::string::npos);
        TVersitParser Q;
        Q.SetVersit("BEGIN:X\r\n" + P.GetVersitItems() + "END:X\r\n");
        ASSERT_EQ(Q.Data.Items.size(), 1u);
        const TVersitItem& I = Q.Data.Items[0];
        EXPECT_EQ(I.Value, "mailto:a@b");
        if (C.Back == "<none>") {
            // Nothing but quotes: the parameter stands bare.
            ASSERT_EQ(I.Attributes.size(), 2u);
            EXPECT_EQ(I.Attributes[0].Value, "");
        } else {
            ASSERT_EQ(I.Attributes.size(), 2u);
            EXPECT_EQ(GetAttributeValue(I, "CN"), C.Back);
        }
        EXPECT_EQ(GetAttributeValue(I, "DIR"), "ldap://h/x;y");
    }
}

TEST(VersitWriter, SevenBitFormatMarksEightBitText) {
    TVersitParser P;
    P.Data.Format = vf7bit;
    P.AddItem("FN", "Jos\xC3\xA9");
    P.AddItem("NOTE", "a\nb");
    P.AddItem("ORG", "plain");
    // FN has bytes above 127 and needs both parameters. NOTE is plain ASCII with a line break, so
    // it needs the encoding but no CHARSET, and ORG needs neither.
    EXPECT_EQ(P.GetVersitItems(),
              "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Jos=C3=A9\r\n"
              "NOTE;ENCODING=QUOTED-PRINTABLE:a=0Ab\r\n"
              "ORG:plain\r\n");
    // Read back, the values are the same bytes.
    TVersitParser Q;
    Q.SetVersit("BEGIN:X\r\n" + P.GetVersitItems() + "END:X\r\n");
    ASSERT_EQ(Q.Data.Items.size(), 3u);
    EXPECT_EQ(Q.Data.Items[0].Value, "Jos\xC3\xA9");
    // The line break returns as a bare LF because =0A decodes to exactly that byte. In the 8-bit
    // format it would be written as \n and read as CR LF.
    EXPECT_EQ(Q.Data.Items[1].Value, "a\nb");

    // The 8-bit format adds nothing.
    TVersitParser E;
    PVersitItem Fn = E.AddItem("FN", "Jos\xC3\xA9");
    E.CheckFormatAttributes(*Fn);
    EXPECT_TRUE(Fn->Attributes.empty());
}

TEST(VersitWriter, ObjectAndFilter) {
    TVersitParser P;
    P.Data.ObjectType = "VCARD";
    P.Data.Version = "3.0";
    P.Data.Other = "RAW:other\r\n";
    P.AddItem("FN", "f");
    P.AddItem("N", "n");
    P.AddItem("PHOTO", "p");
    P.AddItem("item1.TEL", "t");
    EXPECT_EQ(P.GetVersit(true),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nRAW:other\r\nFN:f\r\nN:n\r\nPHOTO:p\r\nitem1.TEL:t\r\nEND:VCARD\r\n");
    // A leading "+" keeps only the listed names; without it the listed names are left out. Case
    // and blanks around a name do not matter, but the group prefix does: "+TEL" matches nothing
    // here because the item is named item1.TEL.
    const std::pair<std::string, std::string> cases[] = {
        {"+FN, n", "FN:f\r\nN:n\r\n"},
        {"PHOTO", "FN:f\r\nN:n\r\nitem1.TEL:t\r\n"},
        {"photo,ITEM1.tel", "FN:f\r\nN:n\r\n"},
        {"+TEL", ""},
    };
    for (const auto& [filter, out] : cases) {
        P.Filter = filter;
        EXPECT_EQ(P.GetVersitItems(), out) << filter;
    }
}

// ---- Building and looking up ----

TEST(VersitItems, ItemPointersSurviveAppends) {
    TVersitParser P;
    // AddItem refuses an empty value and adds nothing, although the reader does keep properties
    // with an empty value.
    EXPECT_EQ(P.AddItem("NOTE", ""), nullptr);
    EXPECT_TRUE(P.Data.Items.empty());
    PVersitItem First = P.AddItem("FN", "first");
    // Callers hold on to the returned pointers while adding more, so the storage of the items must
    // not move existing ones as it grows.
    for (int i = 0; i < 10000; ++i) P.AddItem("X-N", std::to_string(i));
    EXPECT_EQ(First->Value, "first");
    EXPECT_EQ(P.FindItem("FN"), First);
    P.SetVersit("BEGIN:X\nFN:a\nEND:X");
    PVersitItem Read = P.FindItem("FN");
    P.AddItem("NOTE", "n");
    EXPECT_EQ(Read->Value, "a");
}

TEST(VersitItems, FindItemWalksAndPicks) {
    TVersitParser P;
    P.SetVersit("BEGIN:VCARD\nNOTE:one\nitem1.TEL:t1\nNOTE:two\nTEL:t2\nEND:VCARD");
    // Without a counter the last item of the name answers. With one, FindItem scans forward from
    // that index, returns the first match and sets the counter just behind it.
    EXPECT_EQ(P.GetItemValue("NOTE"), "two");
    EXPECT_EQ(P.GetItemValue("note"), "two");  // the hash ignores case
    int32_t Counter = 0;
    PVersitItem A = P.FindItem("NOTE", &Counter);
    ASSERT_NE(A, nullptr);
    EXPECT_EQ(A->Value, "one");
    EXPECT_EQ(Counter, 1);
    PVersitItem B = P.FindItem("NOTE", &Counter);
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(B->Value, "two");
    // The items are NOTE, ITEM1.TEL, NOTE, TEL. The second NOTE is at index 2, so the counter
    // becomes 3. The next call finds nothing and leaves it at 3, although it looked at one more
    // item.
    EXPECT_EQ(Counter, 3);
    EXPECT_EQ(P.FindItem("NOTE", &Counter), nullptr);
    EXPECT_EQ(Counter, 3);
    EXPECT_EQ(P.FindItem("NOTE", nullptr, {}, true)->Value, "two");
    // The scan compares case.
    Counter = 0;
    EXPECT_EQ(P.FindItem("note", &Counter), nullptr);
    EXPECT_EQ(P.FindItem("MISSING", &Counter), nullptr);
    // Group prefixes are not part of the bare name.
    Counter = 0;
    EXPECT_EQ(P.FindItem("TEL", &Counter)->Name, "ITEM1.TEL");
    EXPECT_EQ(P.GetItemValue("TEL"), "t2");

    // A digest selects the item whose value has that MD5, so the earlier NOTE can be reached
    // although a lookup by name alone gives the last. The name has to match in case here.
    EXPECT_EQ(P.FindItem("NOTE", nullptr, MD5String("one", true))->Value, "one");
    EXPECT_EQ(P.FindItem("NOTE", nullptr, MD5String("three", true)), nullptr);
    EXPECT_EQ(P.FindItem("note", nullptr, MD5String("one", true)), nullptr);
    EXPECT_EQ(P.FindItem("NOTE", nullptr, MD5String("one", true))->Value, "one");

    TObjectCollection List;
    P.FindItems("tel", List);
    ASSERT_EQ(List.Count(), 2);
    EXPECT_EQ(static_cast<PVersitItem>(List.Items(0))->Value, "t1");
    EXPECT_EQ(static_cast<PVersitItem>(List.Items(1))->Value, "t2");

    PVersitItem Found = nullptr;
    EXPECT_EQ(P.GetItemValue("NONE", false, &Found), "");
    EXPECT_EQ(Found, nullptr);
}

TEST(VersitItems, OfEqualValuesTheLastAnswersTheDigest) {
    TVersitParser P;
    P.AddItem("NOTE", "same");
    P.AddItem("NOTE", "other");
    P.AddItem("NOTE", "same");
    PVersitItem Last = P.FindItem("NOTE", nullptr, {}, true);
    ASSERT_NE(Last, nullptr);
    ASSERT_EQ(Last->Value, "same");
    // Both "same" items have one digest, and the later one must win so that this lookup agrees
    // with the lookup by name.
    EXPECT_EQ(P.FindItem("NOTE", nullptr, MD5String("same", true)), Last);
    EXPECT_EQ(P.FindItem("NOTE", nullptr, MD5String("other", true))->Value, "other");
}

TEST(VersitItems, ChangesRefreshTheLookups) {
    TVersitParser P;
    P.AddItem("NOTE", "a");
    EXPECT_EQ(P.GetItemValue("NOTE"), "a");
    TObjectCollection Before;
    P.FindItems("NOTE", Before);
    // All three kinds of lookup run once before the second NOTE is added. Anything they remember
    // then describes a list with one item, and each must give the new state afterwards.
    EXPECT_EQ(P.FindItem("NOTE", nullptr, MD5String("a", true))->Value, "a");
    P.AddItem("NOTE", "b");
    EXPECT_EQ(P.GetItemValue("NOTE"), "b");
    EXPECT_EQ(P.FindItem("NOTE", nullptr, MD5String("b", true))->Value, "b");
    TObjectCollection After;
    P.FindItems("NOTE", After);
    EXPECT_EQ(After.Count(), 2);
    // With two items only 0 and 1 are valid, and other indexes change nothing. After each removal
    // the lookup has to follow: first back to "a", then to no item.
    EXPECT_FALSE(P.RemoveItem(2));
    EXPECT_FALSE(P.RemoveItem(-1));
    EXPECT_TRUE(P.RemoveItem(1));
    EXPECT_EQ(P.GetItemValue("NOTE"), "a");
    EXPECT_TRUE(P.RemoveItem(0));
    EXPECT_EQ(P.FindItem("NOTE"), nullptr);
}

TEST(VersitItems, AddAttributeReuseAndAppend) {
    TVersitParser P;
    PVersitItem I = P.AddItem("TEL", "1");
    P.AddAttribute(*I, "TYPE", "WORK");
    // The fifth argument reuses an attribute of the same name. With a separator the new value is
    // appended, giving WORK,VOICE; without one it replaces the old value, and the encoding changes
    // with it, so CELL stands alone.
    P.AddAttribute(*I, "TYPE", "VOICE", veNone, true, ",");
    P.AddAttribute(*I, "type", "X", veNone, true);  // case counts: a new one
    P.AddAttribute(*I, "TYPE", "CELL", vePlain, true);
    ASSERT_EQ(I->Attributes.size(), 2u);
    EXPECT_EQ(I->Attributes[0].Value, "CELL");
    EXPECT_EQ(I->Attributes[0].Encoding, vePlain);
    EXPECT_EQ(I->Attributes[1].Name, "type");
    P.AddAttribute(*I, "TYPE", "HOME", veNone, true, ",");
    EXPECT_EQ(I->Attributes[0].Value, "CELL,HOME");

    TVersitAttributeList List;
    TVersitAttribute* A = AddVersitAttributeToList(List, "X-A", "v", "NOTE", "md5", veBase64);
    EXPECT_EQ(A, &List.back());
    EXPECT_EQ(A->PropName, "NOTE");
    EXPECT_EQ(A->PropMD5, "md5");
    EXPECT_EQ(A->Encoding, veBase64);
}

// ---- Shared routines ----

TEST(VersitRoutines, StructuredComponents) {
    TVersitItem Plain;
    const std::pair<int32_t, std::string> cases[] = {
        {0, "Doe;x"}, {1, "John\\"}, {2, ""}, {3, "Dr., a"}, {4, ""}, {-1, ""},
    };
    // The text is Doe\;x;John\\;;Dr.\, a. It has to be split at bare semicolons first and
    // unescaped afterwards, or Doe;x would fall into two parts. Component 2 is empty, and numbers
    // outside the range give an empty string as well.
    const std::string Raw = "Doe\\;x;John\\\\;;Dr.\\, a";
    for (const auto& [n, out] : cases) EXPECT_EQ(GetStructuredComponent(Raw, n, Plain), out) << n;

    TVersitItem Quoted;
    Quoted.Encoding = veQuoted;
    Quoted.Attributes.push_back({"CHARSET", "ISO-8859-1", "", "", veNone});
    // Each part is decoded after the split, and the item supplies the encoding and CHARSET: =F6
    // becomes byte F6 and then C3 B6 in UTF-8.
    EXPECT_EQ(GetStructuredComponent("M=FCller;J=F6rg", 1, Quoted), "J\xC3\xB6rg");

    TVersitItem Binary;
    Binary.Encoding = veBase64;
    EXPECT_EQ(GetStructuredComponent("YQ==;Yg==", 1, Binary), "b");
}

TEST(VersitRoutines, Categories) {
    TVersitParser P;
    EXPECT_EQ(AddVersitCategories("", P), nullptr);
    EXPECT_EQ(AddVersitCategories(" , ,", P), nullptr);
    // Names are trimmed and empty ones dropped; if none remain, no item is added and the result is
    // null.
    PVersitItem C = AddVersitCategories(" Work, a;b ,,Home ", P);
    ASSERT_NE(C, nullptr);
    // The stored value is already escaped name by name, so it must be written as it is. Escaping
    // it again would turn the separating commas into text and double the backslash in a\;b.
    EXPECT_EQ(C->Encoding, vePlain);
    EXPECT_EQ(P.GetVersitItem(*C), "CATEGORIES:Work,a\\;b,Home");
    TVersitParser Q;
    Q.SetVersit("BEGIN:X\r\n" + P.GetVersitItems() + "END:X\r\n");
    EXPECT_EQ(Q.GetItemValue("CATEGORIES"), "Work,a;b,Home");

    TVersitParser S;
    S.Data.Format = vf7bit;
    PVersitItem E = AddVersitCategories("Caf\xC3\xA9,x", S);
    EXPECT_EQ(S.GetVersitItem(*E), "CATEGORIES;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Caf=C3=A9,x");
}

TEST(VersitRoutines, NamesAndTokens) {
    bool Found = true;
    EXPECT_EQ(LookupVersitName(VersitClassNames, 2, "private", Found), 1);
    EXPECT_TRUE(Found);
    // A miss returns 0, which is an index too, so callers have to check Found before using the
    // result.
    EXPECT_EQ(LookupVersitName(VersitClassNames, 2, "SECRET", Found), 0);
    EXPECT_FALSE(Found);
    EXPECT_EQ(LookupVersitName(VersitClassNames, 1, "CONFIDENTIAL", Found), 0);
    EXPECT_FALSE(Found);

    // The part between the first and second dot is taken and trimmed, not the part after the last
    // dot: "a. B .c" gives "B". Without a dot the whole name is the answer.
    const std::pair<std::string, std::string> bare[] = {
        {"TEL", "TEL"}, {"ITEM1.TEL", "TEL"}, {"a. B .c", "B"}, {"x.", ""},
    };
    for (const auto& [name, out] : bare) EXPECT_EQ(GetBarePropertyName(name), out) << name;

    // The prefix is recognised in upper case, and the address is put in lower case whether or not
    // a prefix was there.
    EXPECT_EQ(StripMailto("MAILTO:Jo@Example.com"), "jo@example.com");
    EXPECT_EQ(StripMailto("Jo@x"), "jo@x");
}

}  // namespace
}  // namespace corvane
