/*
 * Tests the functions that take addresses and display names out of mail header text and those that
 * write them back. Most tests run a table of inputs and expected results. Where a function fills a
 * string passed by the caller, some tests also hand it a string with old content, or the input
 * itself. The writing tests check above all that a name or address cannot add a header line or a
 * recipient.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"
#include "lib/MimeEncodings.h"

using namespace corvane;

TEST(MailAddresses, ExtractEmailAddress) {
    // Without Bare the result is put in angle brackets, so empty text gives "<>". A "<" inside
    // quotes does not start the address. Filter takes out quotes, parentheses and blanks but not
    // what stands between the parentheses, so "jo\"hn(x)" becomes "johnx"; dropping the comment
    // itself is the work of DropComments.
    const struct {
        const char* Text;
        bool Bare, DropComments, Filter;
        const char* Result;
    } cases[] = {
        {"John Smith <john@example.com>.", false, false, false, "<john@example.com>"},
        {"John Smith <john@example.com>.", true, false, false, "john@example.com"},
        {"\"a<b\" < john@example.com >", true, false, false, "john@example.com"},
        {"john@example.com (John Smith)", true, true, false, "john@example.com"},
        {"john@example.com (John Smith)", true, false, false, "john@example.com (John Smith)"},
        {"john@example.com.", true, false, false, "john@example.com"},
        {"<john@example.com", true, false, false, "john@example.com"},
        {"<jo\"hn(x)@exa mple.com>", true, false, true, "johnx@example.com"},
        {"", false, false, false, "<>"},
        {"<\t john@example.com.\r\n>", true, false, false, "john@example.com"},
        {"(x) <john@example.com >", true, true, false, "john@example.com"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractEmailAddress(c.Text, c.Bare, c.DropComments, c.Filter), c.Result) << c.Text;
        // Into a Result that already holds a longer text, and with Text
        // being that Result itself.
        std::string result(64, '#');
        ExtractEmailAddress(c.Text, c.Bare, c.DropComments, c.Filter, {}, result);
        EXPECT_EQ(result, c.Result) << c.Text;
        result = c.Text;
        // Input and output share one string here, so clearing or overwriting the result before the
        // text has been read would lose the address.
        ExtractEmailAddress(result, c.Bare, c.DropComments, c.Filter, {}, result);
        EXPECT_EQ(result, c.Result) << c.Text;
    }
    // The last argument lists characters the filter must let through: the blank survives here,
    // while the table's "exa mple.com" loses it.
    EXPECT_EQ(ExtractEmailAddress("<a b@c>", true, false, true, " "), "a b@c");
    // A filtered address is cut to 255 bytes.
    EXPECT_EQ(ExtractEmailAddress(std::string(300, 'a'), true, false, true).size(), 255u);
}

TEST(MailAddresses, DomainAndLocalPart) {
    // The first "@" divides the text, so "a@b@c" has the domain "b@c". The domain is lowercased
    // and loses a final dot, while the local part keeps its case. Without an "@" the whole text is
    // the local part.
    const struct {
        const char *Text, *Domain, *Local;
    } cases[] = {
        {"John <John.Smith@Example.COM>", "example.com", "John.Smith"},
        {"a@b@c", "b@c", "a"},
        {"no-at-sign", "", "no-at-sign"},
        {"", "", ""},
        {"u@Sub.Example.ORG.", "sub.example.org", "u"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetAddressDomain(c.Text), c.Domain) << c.Text;
        EXPECT_EQ(GetAddressLocalPart(c.Text), c.Local) << c.Text;
        // Into a result that holds an earlier answer, and from a text that
        // is that result itself.
        std::string kept = "earlier.example.com";
        GetAddressDomain(c.Text, kept);
        EXPECT_EQ(kept, c.Domain) << c.Text;
        kept = c.Text;
        GetAddressDomain(kept, kept);
        EXPECT_EQ(kept, c.Domain) << c.Text;
    }
}

TEST(MailAddresses, StripAddressComments) {
    // Nesting is not counted: a comment ends at the first ")", so "a(x(y)z)b" loses "(x(y)" and
    // keeps "az)b". A "(" that is never closed is removed along with the byte after it, which
    // turns "(unclosed" into "nclosed".
    const struct {
        const char* Text;
        bool RemoveBlanks;
        const char* Result;
    } cases[] = {
        {"a (x) b (y) c", false, "a  b  c"},
        {"a (x) b (y) c", true, "abc"},
        {"a(x(y)z)b", false, "az)b"},
        {"a (unclosed", false, "a nclosed"},
        {"a) (x)", false, "a) (x)"},
        {"((", false, ""},
        {"no comment", false, "no comment"},
        {"  a b  ", true, "ab"},
    };
    for (const auto& c : cases) {
        std::string r;
        StripAddressComments(c.Text, c.RemoveBlanks, r);
        EXPECT_EQ(r, c.Result) << c.Text;
    }
    // Long runs are handled in one pass; each unclosed "(" takes the next byte with it.
    std::string r;
    // The 200000 parentheses remove each other in pairs and leave the "x". With one more, the last
    // "(" has no partner and takes the "x" instead.
    StripAddressComments(std::string(200000, '(') + "x", false, r);
    EXPECT_EQ(r, "x");
    StripAddressComments(std::string(200001, '(') + "x", false, r);
    EXPECT_EQ(r, "");
}

TEST(MailAddresses, SplitAddressList) {
    TAnsiStringList addresses, names;
    // Commas and semicolons both separate entries, but not inside quotes, and empty entries are
    // skipped. The first flag removes the quotes and escapes from the names, the second puts
    // addresses in brackets and the third decodes encoded words.
    SplitAddressList("\"Smith, John\" <john@example.com>; jane@example.com , \"Q\\\"uote\\\\d\" <q@x.org>,, ",
                     &addresses, &names, true, false, false);
    ASSERT_EQ(addresses.Count(), 3);
    ASSERT_EQ(names.Count(), 3);
    EXPECT_EQ(addresses[0], "<john@example.com>");
    EXPECT_EQ(names[0], "Smith, John");
    EXPECT_EQ(addresses[1], "jane@example.com");
    // An entry without a name still adds an empty string, which keeps both lists at the same
    // indexes.
    EXPECT_EQ(names[1], "");
    EXPECT_EQ(addresses[2], "<q@x.org>");
    EXPECT_EQ(names[2], "Q\"uote\\d");

    // The lists are appended to, not replaced, so they have to be emptied between calls.
    addresses.Clear();
    names.Clear();
    SplitAddressList("\"Smith, John\" <john@example.com>  x, jane@example.com.", &addresses, &names, false, true, false);
    ASSERT_EQ(addresses.Count(), 2);
    EXPECT_EQ(addresses[0], "<john@example.com>");
    EXPECT_EQ(names[0], "\"Smith, John\"");
    EXPECT_EQ(addresses[1], "<jane@example.com>");
    // Either list may be absent.
    SplitAddressList("a@b, c@d", nullptr, &names, false, false, false);
    // Two names from the call before plus two empty ones from this call.
    EXPECT_EQ(names.Count(), 4);

    // Encoded words are decoded entry by entry, after the split.
    addresses.Clear();
    names.Clear();
    // The "=2C" in the first name stands for a comma. Decoding before the split would cut that
    // name into two entries.
    SplitAddressList("=?utf-8?Q?M=C3=BCller=2C_J=C3=B6rg?= <j@example.de>, =?iso-8859-1?Q?G=E9rard?= <g@x.fr>",
                     &addresses, &names, true, false, true);
    ASSERT_EQ(names.Count(), 2);
    EXPECT_EQ(names[0], "M\xC3\xBCller, J\xC3\xB6rg");
    EXPECT_EQ(names[1], "G\xC3\xA9rard");
    EXPECT_EQ(addresses[1], "<g@x.fr>");
}

TEST(MailAddresses, GetFirstAddressAndName) {
    std::string address, name;
    GetFirstAddressAndName("\"John \\\"J\\\" Smith\" <john@example.com>", address, name, true);
    EXPECT_EQ(address, "john@example.com");
    EXPECT_EQ(name, "John \"J\" Smith");
    GetFirstAddressAndName("\"John\" <john@example.com>", address, name, false);
    EXPECT_EQ(name, "\"John\"");
    GetFirstAddressAndName("plain@example.com", address, name, true);
    EXPECT_EQ(address, "plain@example.com");
    // The name still held "\"John\"" from the call before, so it must be emptied when the address
    // has none.
    EXPECT_EQ(name, "");
    GetFirstAddressAndName("Ann <ann@example.com>, \"B, C\" <b@example.org>; d@example.net", address, name, true);
    EXPECT_EQ(address, "ann@example.com");
    EXPECT_EQ(name, "Ann");
}

TEST(MailAddresses, FormatAddressWithNameQuotesAndEscapes) {
    // Bare counts only when there is no name, because an address after a name needs its brackets.
    // CR and LF each turn into a blank, which keeps the name on one line, and a name that is
    // already quoted is not escaped a second time.
    const struct {
        const char *Name, *Address;
        bool Bare;
        const char* Result;
    } cases[] = {
        {"John Smith", "john@example.com", false, "\"John Smith\" <john@example.com>"},
        {"John Smith", "<john@example.com>", true, "\"John Smith\" <john@example.com>"},
        {"", "john@example.com", false, "<john@example.com>"},
        {"", "john@example.com", true, "john@example.com"},
        {"Say \"hi\" \\o/", "a@b", false, "\"Say \\\"hi\\\" \\\\o/\" <a@b>"},
        {"Evil\r\nBcc: victim@x", "a@b", false, "\"Evil  Bcc: victim@x\" <a@b>"},
        {"\"Already \\\"quoted\\\"\"", "a@b", false, "\"Already \\\"quoted\\\"\" <a@b>"},
        {"n", "<a@b\r\n>", false, "\"n\" <a@b>"},
        {"", "<>", false, "<>"},
        {"", " <a@b> ", true, "a@b"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatAddressWithName(c.Name, c.Address, c.Bare), c.Result) << c.Name;
}

// An address text that is not one address must not become a second
// recipient (or a line of its own) in the header written from it.
TEST(MailAddresses, FormatAddressWithNameRefusesMoreThanOneAddress) {
    const char* addresses[] = {
        "a@b>, <v@x", "<a@b>, <c@d>", "a@b>\r\nBcc: v@x", "a@b; v@x", "a@b, v@x", "a@b <v@x>",
        "\"x\"@b>,<v@x", "<a@b>>", "<<a@b>",
    };
    // One enclosing pair of brackets is fine, as the table above shows; a further bracket, a
    // separator or a second address gives an empty result, whatever the name and the flag.
    for (const char* a : addresses)
        for (const char* name : {"n", ""})
            for (const bool bare : {false, true})
                EXPECT_EQ(FormatAddressWithName(name, a, bare), "") << a << " / " << name << " / " << bare;
}

TEST(MailAddresses, EncodeAddressList) {
    std::string r;
    EncodeAddressList("\"Smith, John\" <john@example.com>, jane@example.com", 0, "utf-8", {}, r);
    EXPECT_EQ(r, "\"Smith, John\" <john@example.com>, jane@example.com");
    // Only the name with 8-bit bytes becomes an encoded word. The address stays readable, and the
    // ";" is written as a comma.
    EncodeAddressList("\"J\xC3\xB6rg M\xC3\xBCller\" <j@example.de>; plain <p@x.org>", 0, "utf-8", {}, r);
    EXPECT_EQ(r, "=?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <j@example.de>, plain <p@x.org>");
    // Rewriting a list puts brackets around a lone address too, whereas the plain list in the
    // first call keeps its form.
    EncodeAddressList("a@b; c d <c+d@x.org>", 3, "", "", r);
    EXPECT_EQ(r, "<a@b>, c d <c+d@x.org>");
}

// Display names are written so that no line break, NUL or special ends the
// name early: the header keeps one line and the list its entries.
TEST(MailAddresses, ListDisplayNamesCannotBreakTheHeader) {
    const struct {
        // A view with an explicit length is needed for the name with a NUL, since a C string would
        // end after "Nul".
        std::string_view Text;
        const char* Result;
    } cases[] = {
        {"Foo\r\nBcc: x@y <a@b>", "\"Foo  Bcc: x@y\" <a@b>"},
        {std::string_view("Nul\0Byte <a@b>", 14), "Nul Byte <a@b>"},
        {"\"Line\nBreak\" <a@b>", "\"Line Break\" <a@b>"},
        {"x\\\" <v@x> <a@b>", "\"x\\\\\\\" <v@x>\" <a@b>"},
        {"Group: a@b <c@d>", "\"Group: a@b\" <c@d>"},
        {"J. Smith <j@x.org>", "J. Smith <j@x.org>"},
    };
    std::string r;
    for (const auto& c : cases) {
        // The last bracketed part is the address and earlier ones belong to the name, so "<v@x>"
        // ends up inside the quotes.
        ReformatAddressList(c.Text, ", ", r);
        EXPECT_EQ(r, c.Result) << c.Text;
        // The same names through the encoder: a ";" sends every list through it.
        EncodeAddressList(std::string(c.Text) + "; p@q", 0, "utf-8", {}, r);
        EXPECT_EQ(r, std::string(c.Result) + ", <p@q>") << c.Text;
        // And without one: a plain list stays as written, any other is
        // rewritten, so a name with specials is quoted on this road too.
        EncodeAddressList(c.Text, 0, "utf-8", {}, r);
        EXPECT_EQ(r, c.Result) << c.Text;
    }
    EncodeAddressList("J\xC3\xB6rg\r\nBcc: x@y <a@b>; p@q", 0, "utf-8", {}, r);
    EXPECT_EQ(r.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << r;
    // The decoded name has two blanks where CR and LF stood, so the breaks were replaced before
    // encoding and do not come back on decoding.
    EXPECT_EQ(DecodeHeaderText(r, hdUTF8, false, {}), "J\xC3\xB6rg  Bcc: x@y <a@b>, <p@q>");
    // An 8-bit name with specials: whatever the encoding, they stay inside
    // the encoded word, and the first "<" of the list is the entry's own.
    for (const int32_t encoding : {teBase64, teQuotedPrintable, 1}) {
        EncodeAddressList("\"J\xC3\xB6rg\\\" <v@x>, (w)\" <a@b>; p@q", encoding, "utf-8", {}, r);
        // The match starts at the blank before "<a@b>", so own + 1 is the first special allowed in
        // the whole list.
        const size_t own = r.find(" <a@b>, <p@q>");
        ASSERT_NE(own, std::string::npos) << r;
        EXPECT_EQ(r.find_first_of("<>,\"()"), own + 1) << encoding << ": " << r;
        EXPECT_EQ(DecodeHeaderText(r, hdUTF8, false, {}), "J\xC3\xB6rg\" <v@x>, (w) <a@b>, <p@q>") << encoding;
    }
}

TEST(MailAddresses, ReformatAddressList) {
    std::string r;
    ReformatAddressList(" \"Smith, John\"  <john@example.com> ; jane@example.com (Jane), x <b a\"d@x.org>", ", ", r);
    EXPECT_EQ(r, "\"Smith, John\" <john@example.com>, <jane@example.com>, x <bad@x.org>");
    ReformatAddressList("", ",", r);
    EXPECT_EQ(r, "");
}
