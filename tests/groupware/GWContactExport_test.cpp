#include "groupware/GWContactExport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GWContactTestCards.h"
#include "versit/VersitCard.h"

namespace corvane {
namespace {

using namespace corvane::testing;

TEST(GWContactExportTest, StoredPhonesReadBackWithTheirTypes) {
    const struct {
        const char* Types;
        const char* Back;  // the phone's types read back
    } cases[] = {
        {"HOME,PREF", "PREF,HOME,VOICE"}, {"HOME", "HOME,VOICE"},     {"WORK,PREF", "PREF,WORK,VOICE"},
        {"WORK,VOICE", "WORK,VOICE"},     {"HOME,FAX", "HOME,FAX"},   {"WORK,FAX", "WORK,FAX"},
        {"WORK", "WORK"},                 {"CAR", "CAR"},             {"ISDN", "ISDN"},
        {"CELL", "CELL"},                 {"FAX", "FAX"},             {"PAGER", "PAGER"},
        {"PREF", "PREF"},                 {"X-RADIO", "X-RADIO"},     {"X-TELEX", "X-TELEX"},
        {"X-HEARING", "X-HEARING"},       {"X-ASSISTANT", "X-ASSISTANT"}, {"X-CALLBACK", "X-CALLBACK"},
        {"VIDEO", ""},
    };
    for (const auto& c : cases) {
        const auto in = Card(std::string("FN:A\r\nTEL;TYPE=") + c.Types + ":+1 555\r\n");
        const auto owned = RoundTrip(*in);
        const TvCard& back = *owned;
        ASSERT_EQ(back.Phone.size(), 1u) << c.Types;
        std::string types;
        for (size_t i = 1; i < back.Phone[0].Types.size(); ++i)
            if (back.Phone[0].Types[i]) types += std::string(types.empty() ? "" : ",") + VersitPhoneTypes[i];
        EXPECT_EQ(types, c.Back) << c.Types;
        EXPECT_EQ(back.Phone[0].Phone, "+1 555");
    }
}

TEST(GWContactExportTest, StoredLocationsReadBackAsAddressesMailsAndPages) {
    const auto in = Card("FN:A\r\nADR;TYPE=WORK:;;W;Lyon;;1;FR\r\nADR;TYPE=HOME:;;H;Paris;;2;FR\r\nEMAIL:a@x.test\r\n"
             "EMAIL;TYPE=PREF:b@x.test\r\nIMPP:xmpp:i@x.test\r\nURL;TYPE=HOME:http://h.test\r\n"
             "URL;TYPE=WORK:http://w.test\r\nURL;VALUE=uri:http://o.test\r\nX-CUSTOM;X-P=1:v\r\n");
    const auto owned = RoundTrip(*in);
    const TvCard& back = *owned;
    ASSERT_EQ(back.Address.size(), 3u);
    EXPECT_TRUE(back.Address[0].Types[6]);
    EXPECT_EQ(back.Address[0].Street, "W");
    EXPECT_TRUE(back.Address[1].Types[5]);
    EXPECT_EQ(back.Address[1].Locality, "Paris");
    EXPECT_TRUE(back.Address[2].Types[0]);
    ASSERT_EQ(back.Email.size(), 2u);
    EXPECT_EQ(back.Email[0].Email, "b@x.test");
    EXPECT_TRUE(back.Email[0].Types[12]);
    EXPECT_EQ(back.Email[1].Email, "a@x.test");
    ASSERT_EQ(back.IM.size(), 1u);
    EXPECT_EQ(back.IM[0].IM, "xmpp:i@x.test");
    ASSERT_EQ(back.URL.size(), 3u);
    EXPECT_EQ(back.URL[0].URL, "http://h.test");
    EXPECT_TRUE(back.URL[0].Types[1]);
    EXPECT_EQ(back.URL[1].URL, "http://w.test");
    EXPECT_TRUE(back.URL[1].Types[2]);
    EXPECT_EQ(back.URL[2].URL, "http://o.test");
    ASSERT_EQ(back.X.size(), 1u);
    EXPECT_EQ(back.X[0].Name, "X-CUSTOM");
    EXPECT_EQ(back.X[0].Value, "v");
}

TEST(GWContactExportTest, RepeatedStoredPhonesAreDroppedAndGroupsKeepMemberNames) {
    TvCard card;
    AddContactLocationsToVCard({{{"lcttype", "H"}, {"lctphnmobile", "+1 555"}},
                                {{"lcttype", "B"}, {"lctphnmobile", "+1555 "}, {"lctphnwork1", "+1 555"}}},
                               card);
    ASSERT_EQ(card.Phone.size(), 2u);
    EXPECT_TRUE(card.Phone[0].Types[7]);
    EXPECT_TRUE(card.Phone[1].Types[2]);
    TvCard group;
    group.Kind = vkGroup;
    AddContactLocationsToVCard({{{"lcttype", "O"}, {"lctemail1", "a@x.test"}, {"lctdescription", "Ann"}},
                                {{"lcttype", "L"}, {"lctemail1", "a@x.test"}, {"lctdescription", "Dup"}},
                                {{"lcttype", "L"}, {"lctemail1", "b@x.test"}, {"lctdescription", "Bob"}}},
                               group);
    ASSERT_EQ(group.Email.size(), 2u);
    EXPECT_EQ(group.Email[0].Name, "Ann");
    EXPECT_EQ(group.Email[1].Name, "Bob");
}

TEST(GWContactExportTest, HtmlDescriptionInAnyCaseExportsBothNotes) {
    TvCard card;
    ContactRowToVCard({{"itmdescription", "<p>Hi <b>there</b></p>"}, {"itmdescformat", "TEXT/HTML"},
                       {"itmclass", "L"}, {"itmsharetype", "P"}, {"itmbdate", "2440588"}, {"itm_created", "0"}},
                      "+FN", card);
    EXPECT_EQ(card.AltNote, "<p>Hi <b>there</b></p>");
    EXPECT_NE(card.Note.find("Hi there"), std::string::npos) << card.Note;
    EXPECT_EQ(card.Kind, vkGroup);
    EXPECT_EQ(card.Class_, vcPrivate);
    EXPECT_EQ(card.Filter, "+FN");
    EXPECT_EQ(card.Created, 0);
    EXPECT_NE(card.BDay, 0);
    EXPECT_EQ(card.Anniversary, 0);
}

} // namespace
} // namespace corvane
