/*
 * Builds an XML element tree from a parsed card and writes it out as the vcard-temp text. The
 * elements are added in one pass in the order they appear in the output. Names, note, numbers and
 * similar texts go in as the card holds them, because the closing UTF8DocumentXML call repairs
 * values that are not UTF-8. Pictures go in as Base64, and so does a key that fails the text
 * check.
 */
#include "versit/VersitConvertXMPP.h"
#include "versit/VersitConvertUnit.h"

#include <cstdio>

#include "lib/Base64.h"
#include "lib/XMLUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"

namespace corvane {

namespace {

// Empty children named by the set flags of a type table; the table's empty
// first entry names no child.
template <size_t N>
void AddTypeChildren(TXMLObject& Parent, const std::array<bool, N>& Types, const char* const* Table) {
    // Types and Table share the index, so Table needs at least N entries in the same order as the
    // flags.
    for (size_t I = 0; I < N; ++I)
        if (Types[I] && Table[I][0] != '\0') Parent.AddChild(Table[I]);
}

// Text an XML document can hold: UTF-8 without control bytes but TAB, LF
// and CR (the writer would turn those into blanks and lose the key).
bool IsXMLText(const std::string& Text) {
    // The unsigned type matters: where char is signed, bytes above 127 would compare as below 32
    // and every non-ASCII text would be refused.
    for (unsigned char C : Text)
        if (C < 32 && C != '\t' && C != '\n' && C != '\r') return false;
    // A key in a code page fails here and goes to Base64; left as text, UTF8DocumentXML would
    // reread it as Windows-1252 and change its bytes.
    return IsValidUtf8(Text);
}

void AddPicture(TXMLObject& Parent, const char* Name, const TvCardPicture& Picture) {
    if (Picture.Data.empty()) return;
    TXMLObject* P = Parent.AddChild(Name);
    P->AddChild("TYPE", Picture.Type_);
    P->AddChild("BINVAL", Base64Encode(Picture.Data));
}

}  // namespace

void VCardToXMPPVCard(const TvCard& Card, bool Wrap, std::string& Result) {
    TXMLObject Doc;
    // Without Wrap, Root stays the document itself, so the elements below become its direct
    // children.
    TXMLObject* Root = &Doc;
    if (Wrap) {
        Root = Doc.AddChild("vCard");
        Root->AddAttribute("xmlns", "vcard-temp");
    }
    Root->AddChild("FN", Card.FN);
    TXMLObject* N = Root->AddChild("N");
    N->AddChild("FAMILY", Card.Name.FamilyName);
    N->AddChild("GIVEN", Card.Name.GivenName);
    N->AddChild("MIDDLE", Card.Name.AddName);
    N->AddChild("PREFIX", Card.Name.PrefixName);
    N->AddChild("SUFFIX", Card.Name.SuffixName);
    AddPicture(*Root, "PHOTO", Card.Photo);
    Root->AddChild("NICKNAME", Card.NickName);
    for (const auto& U : Card.URL) Root->AddChild("URL", U.URL);
    if (Card.BDay != 0) {
        uint16_t Year, Month, Day;
        // Zero means no birthday, and the sign is dropped before decoding: -40000 and 40000 give
        // the same day.
        DecodeDate(Card.BDay < 0 ? -Card.BDay : Card.BDay, Year, Month, Day);
        // Three 16-bit numbers take at most five digits each, so with two dashes and the
        // terminator 18 bytes are enough.
        char Buffer[24];
        std::snprintf(Buffer, sizeof(Buffer), "%04u-%02u-%02u", Year, Month, Day);
        Root->AddChild("BDAY", Buffer);
    }
    TXMLObject* Org = Root->AddChild("ORG");
    Org->AddChild("ORGNAME", Card.Org.OrgName);
    Org->AddChild("ORGUNIT", Card.Org.OrgUnit);
    Root->AddChild("TITLE", Card.Org.Title);
    Root->AddChild("ROLE", Card.Org.Role);
    if (!Card.Categories.empty()) {
        TXMLObject* Cat = Root->AddChild("CATEGORIES");
        size_t Start = 0;
        // Items are neither trimmed nor skipped: "A,,B" passes "A", an empty text and "B". For the
        // last item End is npos, and substr takes the rest.
        for (;;) {
            const size_t End = Card.Categories.find(',', Start);
            Cat->AddChild("KEYWORD", Card.Categories.substr(Start, End - Start));
            if (End == std::string::npos) break;
            Start = End + 1;
        }
    }
    AddPicture(*Root, "LOGO", Card.Org.Logo);
    Root->AddChild("DESC", Card.Note);
    Root->AddChild("MAILER", Card.Mailer);
    if (!Card.Geo.empty()) {
        TXMLObject* Geo = Root->AddChild("GEO");
        // "1.5;2.5" splits into 1.5 and 2.5; without a semicolon the whole text becomes LAT and
        // LNG stays empty.
        const size_t Semi = Card.Geo.find(';');
        Geo->AddChild("LAT", Card.Geo.substr(0, Semi));
        Geo->AddChild("LNG", Semi == std::string::npos ? std::string() : Card.Geo.substr(Semi + 1));
    }
    if (!Card.Key.empty())
        Root->AddChild("KEY")->AddChild("CRED", IsXMLText(Card.Key) ? Card.Key : Base64Encode(Card.Key));
    // A class beyond vcConfidential is written as public, which keeps the table index in range.
    Root->AddChild("CLASS", VersitClassNames[Card.Class_ <= vcConfidential ? Card.Class_ : vcPublic]);
    for (const auto& P : Card.Phone) {
        TXMLObject* Tel = Root->AddChild("TEL");
        AddTypeChildren(*Tel, P.Types, VersitPhoneTypes);
        Tel->AddChild("NUMBER", P.Phone);
    }
    for (const auto& M : Card.Email) {
        TXMLObject* Email = Root->AddChild("EMAIL");
        AddTypeChildren(*Email, M.Types, VersitEmailTypes);
        Email->AddChild("USERID", M.Email);
    }
    for (const auto& A : Card.Address) {
        TXMLObject* Adr = Root->AddChild("ADR");
        AddTypeChildren(*Adr, A.Types, VersitAddressTypes);
        Adr->AddChild("POBOX", A.PostOffice);
        Adr->AddChild("EXTADD", A.Extended);
        Adr->AddChild("STREET", A.Street);
        Adr->AddChild("LOCALITY", A.Locality);
        Adr->AddChild("REGION", A.Region);
        Adr->AddChild("PCODE", A.PostalCode);
        Adr->AddChild("CTRY", A.Country);
    }
    Result = UTF8DocumentXML(Doc);
}

}  // namespace corvane
