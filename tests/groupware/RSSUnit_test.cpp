// Web feeds into mail folders: subscriptions and the account and domain
// changes they follow, feed runs against a local HTTP server with RSS 2.0,
// RDF and Atom fixtures compared with feedparser's reading of the same
// feeds, every message read back by Python's email package, and the
// feeds a server should not trust (header and markup injection, folders
// leaving the mailbox, huge feeds and titles, feeds without ids).
#include "groupware/RSSUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestServer.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountRename.h"
#include "accounts/AccountsTestSupport.h"
#include "accounts/DomainConfig.h"
#include "groupware/GWMailHooks.h"
#include "groupware/NotificationMessagesUnit.h"
#include "net/DigestUnit.h"
#include "net/SocketsUnit.h"
#include "runtime/StructureUnit.h"
#include "support/PeerScript.h"
#include "support/PipeServiceFake.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::HttpOk;
using testing::THttpAnswer;
using testing::THttpRequest;
using testing::THttpTestServer;

// Python's reading is the yardstick here. The script is run as "message" with the path of a
// message file, or as "feed" with the path of a fixture, and its answer comes back as a map of
// named texts. A failure in the script shows up as the key "ERROR", so tests look for that key
// before they use the others.
const std::string PeerScript = std::string(CORVANE_TEST_DATA) + "/feed_peer.py";

// The control service's pipe: every call's fields joined by "|".
class TFakeControlService : public testing::TPipeServiceFake {
public:
    // The run directory is redirected before Start and put back after Stop, so the fake serves
    // wholly within the time that the process points at the temporary folder.
    TFakeControlService() : TPipeServiceFake(stControl) {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // need not survive a change of the variable. FHadOld tells a variable that was unset from
        // one that was set to an empty text, and the destructor treats the two differently.
        const char* old = std::getenv("CORVANE_RUN_DIR");
        if (old) FOld = old;
        FHadOld = old != nullptr;
        ::setenv("CORVANE_RUN_DIR", FRun.Path().c_str(), 1);
        Start();
    }
    // Stop has to run here and not be left to the base class: once this body and the members are
    // gone, the override of Serve and the folder it works in no longer exist.
    ~TFakeControlService() override {
        Stop();
        if (FHadOld)
            ::setenv("CORVANE_RUN_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("CORVANE_RUN_DIR");
    }
    std::vector<std::string> Calls() const { return Recorded(); }

private:
    // Answers one call. The call is recorded before the reply is written, so a caller that has its
    // answer can compare Calls() at once. A frame that can't be read, has another code or doesn't
    // decode leaves "bad frame" in the record and gets no reply, which makes the comparison in the
    // test fail visibly.
    void Serve(TPipe& Pipe) override {
        TCommandFrame frame;
        std::array<std::string, 8> fields;
        if (!ReadCommandFrame(Pipe, frame) || frame.Code != cmdControlCall ||
            !DecodeCommandFields(frame.Payload, fields)) {
            Record("bad frame");
            return;
        }
        // The frame carries eight fields, of which the first three are kept: the command, the
        // feed's address and the subscriber.
        Record(fields[0] + "|" + fields[1] + "|" + fields[2]);
        Pipe.WriteLenStr("1");
    }
    // As a member, the folder outlives the destructor's body, so it is removed after the service
    // has stopped and the variable no longer names it.
    testing::TTempFolder FRun;
    bool FHadOld = false;
    std::string FOld;
};

// example.com with the IMAP users ann and bob, each with a folder "Feeds".
class RSSFeedTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // other.org is installed as a domain but gets no users file here; the tests use it for
        // subscriptions that a change to example.com must leave alone.
        InstallDomains({"example.com", "other.org"});
        TDomainConfig c;
        // The record goes to disk as raw bytes, padding included, so all of it is zeroed before
        // the one field is set.
        std::memset(&c, 0, sizeof c);
        c.DomainType = dtStandard;
        // The record is scrambled in place, so every field must have its value by now; a later
        // assignment would put a plain value into scrambled bytes.
        ScrambleConfigRecord(&c, sizeof c, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
        Put("example.com/users.cfg", testing::StoredRecords({User("ann"), User("bob")}));
        std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
        std::filesystem::create_directories(P("mail/example.com/bob/Feeds"));
        // The caches are dropped once the files are in place, so that the first lookup in a test
        // reads these accounts and not something loaded earlier.
        FiniAccountCaches();
    }
    void TearDown() override {
        FiniAccountCaches();
        AccountsTest::TearDown();
    }
    static TUserSetting User(const std::string& Name) {
        TUserSetting u = testing::MakeUser(Name);
        u.AccountType = atIMAP;
        // The mailbox path is relative and written with backslashes; it stands for the folder
        // mail/example.com/<name> that SetUp creates. The account type goes with the ".imap" files
        // that Messages looks for.
        u.MailBoxPath = "example.com\\" + Name + "\\";
        return u;
    }

    // The lines of URL's feed file ("<none>" when there is no file).
    std::vector<std::string> Lines(const std::string& URL) {
        TRSSFeed feed;
        if (!feed.Load(RSSFeedFileName(URL))) return {"<none>"};
        return feed.User_Folder;
    }
    std::vector<std::string> Seen(const std::string& URL) {
        TRSSFeed feed;
        // The result of Load is dropped, so an empty list from Seen doesn't tell whether the file
        // exists. Use Lines where that matters.
        feed.Load(RSSFeedFileName(URL));
        return feed.GUID;
    }
    // Runs URL's feed for Email (empty: every subscriber).
    bool Run(const std::string& URL, const std::string& Email = {}) {
        // A fresh object is loaded for each run, so a run knows just what earlier ones saved to
        // the file, as in separate processes. False means that the file is missing or that Process
        // failed.
        TRSSFeed feed;
        if (!feed.Load(RSSFeedFileName(URL))) return false;
        return feed.Process(Email);
    }
    // The messages of a mailbox folder: OS path by file name.
    std::map<std::string, std::string> Messages(const std::string& Folder) {
        std::map<std::string, std::string> files;
        const std::filesystem::path dir = P("mail/example.com/" + Folder);
        // The iterator would throw on a folder that isn't there, so a missing folder counts as one
        // without messages. A test that expects nothing therefore can't tell the two apart, and
        // most of them create the folder again first.
        if (std::filesystem::is_directory(dir))
            for (const auto& f : std::filesystem::directory_iterator(dir))
                if (f.path().extension() == ".imap") files[f.path().filename().string()] = f.path().string();
        return files;
    }
    static std::map<std::string, std::string> ReadMessage(const std::string& OsPath) {
        return testing::RunPeerScript(PeerScript, {"message", OsPath});
    }
    // Serves Feeds[Target] (a 404 for anything else).
    static THttpTestServer::TScript Serve(const std::map<std::string, std::string>* Feeds) {
        // The script holds a pointer to the map, not a copy, so a test can change what the next
        // run will fetch. The map must be declared before the server, to be destroyed after it,
        // and is to be changed between runs, not during one.
        return [Feeds](const THttpRequest& R) -> THttpAnswer {
            const auto it = Feeds->find(R.Target());
            if (it == Feeds->end()) return {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}};
            return HttpOk(it->second, "Content-Type: application/xml\r\n");
        };
    }
};

TEST_F(RSSFeedTest, SubscriptionsAreLinesOfAddressAndFolder) {
    const std::string url = "http://feeds.example/news";
    // The address is stored in lower case, so this line and the third Add name the same
    // subscription. The third argument, true, keeps Add from calling the control service, for
    // which no fake runs in this test.
    EXPECT_TRUE(TRSSManagement::Add(url, "Ann@Example.com", true, "Feeds"));
    EXPECT_TRUE(TRSSManagement::Add(url, "ann@example.com", true, "News/Daily"));
    EXPECT_TRUE(TRSSManagement::Add(url, "ann@example.com", true, "Feeds"));  // there already
    EXPECT_TRUE(TRSSManagement::Add(url, "bob@example.com", true, "Feeds"));
    EXPECT_EQ(Lines(url),
              (std::vector<std::string>{"ann@example.com=Feeds", "ann@example.com=News/Daily", "bob@example.com=Feeds"}));
    // The new folder comes before the old one in the arguments. Bob's line turns from "Feeds" into
    // "Other", which is why the Delete for "Feeds" that follows finds nothing and returns false.
    EXPECT_TRUE(TRSSManagement::Rename(url, "bob@example.com", "Other", "Feeds"));
    EXPECT_FALSE(TRSSManagement::Delete(url, "bob@example.com", false, "Feeds"));
    // An empty folder removes every line of the address.
    EXPECT_TRUE(TRSSManagement::Delete(url, "ANN@example.com", false, ""));
    EXPECT_EQ(Lines(url), (std::vector<std::string>{"bob@example.com=Other"}));
    // The last subscription takes the file with it, unless it is kept.
    EXPECT_TRUE(TRSSManagement::Delete(url, "bob@example.com", true, "Other"));
    EXPECT_EQ(Lines(url), std::vector<std::string>{});
    EXPECT_TRUE(TRSSManagement::Add(url, "bob@example.com", true, "Other"));
    EXPECT_TRUE(TRSSManagement::Delete(url, "bob@example.com", false, ""));
    EXPECT_EQ(Lines(url), std::vector<std::string>{"<none>"});
    EXPECT_FALSE(TRSSManagement::Delete(url, "bob@example.com", false, ""));
}

TEST_F(RSSFeedTest, AddingASubscriptionAsksTheControlServiceToRunTheFeed) {
    TFakeControlService control;
    ASSERT_TRUE(control.Started());
    const std::string url = "http://feeds.example/a?x=1";
    EXPECT_TRUE(TRSSManagement::Add(url, "Ann@example.com", false, "Feeds"));
    // This line exists already, so the call goes out with an empty third field, which asks for a
    // run for all subscribers. The first Add named its new subscriber, with the address spelled as
    // it was given and not in the lower case of the file. Bob's Add passes true and makes no call,
    // so two calls are expected from three Adds.
    EXPECT_TRUE(TRSSManagement::Add(url, "ann@example.com", false, "Feeds"));
    EXPECT_TRUE(TRSSManagement::Add(url, "bob@example.com", true, "Feeds"));
    EXPECT_EQ(control.Calls(),
              (std::vector<std::string>{"RSSSync|" + url + "|Ann@example.com=Feeds", "RSSSync|" + url + "|"}));
}

TEST_F(RSSFeedTest, AccountAndDomainChangesRewriteEveryFeedFile) {
    // The changes reach the feed files between InitRSSUnit and FiniRSSUnit; the end of this test
    // shows that the same notice does nothing afterwards.
    InitRSSUnit();
    const struct {
        const char* A;
        const char* B;
        int32_t Action;
        std::vector<std::string> One, Two;
    } cases[] = {
        {"ann@example.com", "", rssDeleteUser, {"bob@example.com=Feeds", "ann@other.org=X"}, {"bob@example.com=B"}},
        {"Ann@Example.com", "anna@example.com", rssRenameUser,
         {"anna@example.com=Feeds", "bob@example.com=Feeds", "ann@other.org=X"},
         {"anna@example.com=A", "bob@example.com=B"}},
        {"example.com", "example.net", rssRenameDomain,
         {"ann@example.net=Feeds", "bob@example.net=Feeds", "ann@other.org=X"},
         {"ann@example.net=A", "bob@example.net=B"}},
        {"EXAMPLE.com", "", rssDeleteDomain, {"ann@other.org=X"}, {"<none>"}},
    };
    for (const auto& c : cases) {
        for (const char* u : {"http://one", "http://two"}) TRSSManagement::Delete(u, "", false, "");
        for (const auto& l : std::vector<std::pair<const char*, const char*>>{
                 {"ann@example.com", "Feeds"}, {"bob@example.com", "Feeds"}, {"ann@other.org", "X"}})
            TRSSManagement::Add("http://one", l.first, true, l.second);
        TRSSManagement::Add("http://two", "ann@example.com", true, "A");
        TRSSManagement::Add("http://two", "bob@example.com", true, "B");
        NotifyRSSUserDomainAction(c.A, c.B, c.Action);
        EXPECT_EQ(Lines("http://one"), c.One) << c.Action;
        EXPECT_EQ(Lines("http://two"), c.Two) << c.Action;
        // The account save's rename reaches the feeds through its own hook.
        if (c.Action == rssRenameUser) {
            // Renames Anna back to Ann, so the hook is seen to work on lines that the domain
            // action has just rewritten.
            NotifyRSSRename("anna@example.com", "ann@example.com");
            EXPECT_EQ(Lines("http://two"), (std::vector<std::string>{"ann@example.com=A", "bob@example.com=B"}));
        }
        for (const char* u : {"http://one", "http://two"}) {
            TRSSFeed f;
            f.Load(RSSFeedFileName(u));
            // The loop walks the lines held in memory while Delete changes the file, so the list
            // isn't altered under it. An empty folder removes all lines of an address, and with
            // the last line the file goes, so the next case starts from nothing. A second Delete
            // for the same address finds nothing, which does no harm.
            for (const std::string& l : f.User_Folder) TRSSManagement::Delete(u, l.substr(0, l.find('=')), false, "");
        }
    }
    FiniRSSUnit();
    TRSSManagement::Add("http://one", "ann@example.com", true, "Feeds");
    NotifyRSSUserDomainAction("ann@example.com", "", rssDeleteUser);
    EXPECT_EQ(Lines("http://one"), std::vector<std::string>{"ann@example.com=Feeds"});
}

// The first item has a guid and both a short and a full text. The second has no guid, so its link
// must serve as its id, and an atom:link to another host stands before that link to see that it
// isn't taken instead. The literal is split before the "5" because a hex escape takes in all hex
// digits that follow: "\xAC5" would be read as one escape.
const char* const Rss2 =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\" "
    "xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
    "<channel><title>Daily News</title><link>http://news.example/</link>\n"
    "<atom:link href=\"http://news.example/rss\" rel=\"self\"/>\n"
    "<item><title>First &amp; foremost</title><link>http://news.example/1</link>"
    "<guid>urn:news:1</guid><pubDate>Tue, 05 Mar 2024 09:07:03 +0100</pubDate>"
    "<description>&lt;p&gt;Short&lt;/p&gt;</description>"
    "<content:encoded><![CDATA[<p>The whole story</p>]]></content:encoded></item>\n"
    "<item><atom:link href=\"http://elsewhere.example/\"/><title>Caf\xC3\xA9 \xE2\x82\xAC" "5</title>"
    "<link>http://news.example/2?a=1&amp;b=2</link>"
    "<pubDate>Wed, 06 Mar 2024 10:00:00 GMT</pubDate><description>&lt;b&gt;Bold&lt;/b&gt;</description></item>\n"
    "</channel></rss>\n";

// In RDF the items are siblings of the channel and not its children. They carry no guid and no
// date, so their ids come from rdf:about or the link, which are the same text here, and the date
// comparison is skipped.
const char* const Rdf =
    "<?xml version=\"1.0\"?>\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "<channel rdf:about=\"http://rdf.example/\"><title>RDF Site</title><link>http://rdf.example/</link>"
    "<description>d</description></channel>\n"
    "<item rdf:about=\"http://rdf.example/a\"><title>Alpha</title><link>http://rdf.example/a</link>"
    "<description>First item</description></item>\n"
    "<item rdf:about=\"http://rdf.example/b\"><title>Beta</title><link>http://rdf.example/b</link>"
    "<description>Second item</description></item>\n"
    "</rdf:RDF>\n";

// The quotes in the feed's title have to survive the From header, and the first entry's title
// carries HTML. The second entry has a summary in place of content and a time with a fraction and
// an offset: 08:30:00.25+02:00 is 06:30 UTC.
const char* const Atom =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom \"Blog\"</title><id>urn:blog</id>"
    "<updated>2024-03-05T10:00:00Z</updated>\n"
    "<entry><title type=\"html\">&lt;b&gt;Bold&lt;/b&gt; move</title>"
    "<link href=\"http://blog.example/1\"/><id>urn:blog:1</id><updated>2024-03-05T10:00:00Z</updated>"
    "<content type=\"html\">&lt;p&gt;Entry one&lt;/p&gt;</content></entry>\n"
    "<entry><title>Second</title><link href=\"http://blog.example/2\"/><id>urn:blog:2</id>"
    "<updated>2024-03-06T08:30:00.25+02:00</updated><summary>Only a summary</summary></entry>\n"
    "</feed>\n";

TEST_F(RSSFeedTest, FeedItemsBecomeMessagesThatAgreeWithFeedparser) {
    const std::map<std::string, std::string> feeds{{"/rss", Rss2}, {"/rdf", Rdf}, {"/atom", Atom}};
    THttpTestServer server(Serve(&feeds));
    for (const auto& [path, text] : feeds) {
        SCOPED_TRACE(path);
        const std::string url = server.Base() + path;
        // The peer reads the very text that the server hands out, so any difference comes from the
        // reading and not from the input.
        Put("fixture.xml", text);
        const auto expected = testing::RunPeerScript(PeerScript, {"feed", P("fixture.xml")});
        // The streamed text is evaluated only when the assertion fails, so at("ERROR") doesn't
        // throw for a map without that key. The same form is used for the messages below.
        ASSERT_EQ(expected.count("ERROR"), 0u) << expected.at("ERROR");
        const int count = std::stoi(expected.at("COUNT"));
        // Guards the loop below: with a count of zero it would check nothing and still pass.
        ASSERT_EQ(count, 2);

        // All three feeds deliver into the same folder, so it is emptied before each, or the count
        // of two would include the messages of the feed before.
        std::filesystem::remove_all(P("mail/example.com/ann/Feeds"));
        std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
        ASSERT_TRUE(TRSSManagement::Add(url, "ann@example.com", true, "Feeds"));
        ASSERT_TRUE(Run(url));
        const auto files = Messages("ann/Feeds");
        ASSERT_EQ(files.size(), 2u);
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            const std::string e = "E" + std::to_string(i) + "_";
            std::string id = expected.at(e + "ID");
            if (id.empty()) id = expected.at(e + "LINK");
            ids.push_back(id);
            const std::string name = RSSMessageFileName(url, id);
            ASSERT_EQ(files.count(name), 1u) << id;
            const auto m = ReadMessage(files.at(name));
            ASSERT_EQ(m.count("ERROR"), 0u) << m.at("ERROR");
            // The message id is the digest alone, without a domain part.
            EXPECT_EQ(m.at("DEFECTS"), "Message-Id:InvalidHeaderDefect");
            EXPECT_EQ(m.at("SUBJECT"), expected.at(e + "TITLE"));
            EXPECT_EQ(m.at("FROM_NAME"), expected.at("TITLE"));
            EXPECT_EQ(m.at("FROM_ADDRESS"), RSSNoReplyAddress);
            EXPECT_EQ(m.at("MESSAGE_ID"), "<" + MD5String(id, true) + ">");
            EXPECT_EQ(m.at("CHARSET"), "utf-8");
            if (!expected.at(e + "TIME").empty()) {
                EXPECT_EQ(m.at("DATE_TIME"), expected.at(e + "TIME"));
            }
            const std::string& body = m.at("BODY");
            std::string link = expected.at(e + "LINK");
            // The link stands in an HTML attribute, so "a=1&b=2" is looked for as "a=1&amp;b=2".
            // The search goes on behind the "&" just handled, and the inserted text has no other,
            // so the loop ends.
            for (size_t at = link.find('&'); at != std::string::npos; at = link.find('&', at + 1))
                link.insert(at + 1, "amp;");
            EXPECT_NE(body.find("href=\"" + link + "\""), std::string::npos) << body;
            EXPECT_NE(body.find(expected.at(e + "CONTENT")), std::string::npos) << body;
        }
        // The seen list holds the ids in the order of the feed.
        EXPECT_EQ(Seen(url), ids);
        // A second run finds nothing new.
        std::filesystem::remove_all(P("mail/example.com/ann/Feeds"));
        std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
        ASSERT_TRUE(Run(url));
        // The files of the first run are gone, so an empty folder shows that the seen list, and
        // not the presence of a message file, decides what is new.
        EXPECT_TRUE(Messages("ann/Feeds").empty());
    }
}

// The items are joined as they are, without escaping, so callers must pass well-formed markup.
std::string RssOf(const std::vector<std::string>& Items) {
    std::string text = "<rss version=\"2.0\"><channel><title>T</title>";
    for (const std::string& i : Items) text += i;
    return text + "</channel></rss>";
}
// An empty guid leaves the element out altogether, which is how the tests make an item without an
// id.
std::string Item(const std::string& Title, const std::string& Guid = {}, const std::string& Extra = {}) {
    return "<item><title>" + Title + "</title>" + (Guid.empty() ? "" : "<guid>" + Guid + "</guid>") + Extra +
           "</item>";
}

TEST_F(RSSFeedTest, OnlyNewItemsAreDeliveredAndANewSubscriberGetsThemAll) {
    std::map<std::string, std::string> feeds{{"/f", RssOf({Item("One", "1"), Item("Two", "2")})}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    EXPECT_EQ(Messages("ann/Feeds").size(), 2u);

    // "1" leaves, "3" comes; bob subscribes and runs the feed for himself.
    feeds["/f"] = RssOf({Item("Two", "2"), Item("Three", "3")});
    TRSSManagement::Add(url, "bob@example.com", true, "Feeds");
    // Seen holds 1 and 2, and the feed now offers 2 and 3. Bob is named as the new subscriber and
    // gets both, while Ann gets 3 in the same run. She has to: the seen list belongs to the feed
    // and not to a subscriber, so an item recorded in Bob's run would be lost to her later.
    ASSERT_TRUE(Run(url, "bob@example.com=Feeds"));
    EXPECT_EQ(Messages("bob/Feeds").size(), 2u);
    EXPECT_EQ(Messages("ann/Feeds").size(), 3u);
    EXPECT_EQ(Messages("ann/Feeds").count(RSSMessageFileName(url, "3")), 1u);
    // The list is what the feed offers now, not a growing history: 1 has dropped out, which is why
    // it counts as new when it comes back below.
    EXPECT_EQ(Seen(url), (std::vector<std::string>{"2", "3"}));

    // "1" returns and is delivered again; an item without a title is none.
    for (const char* f : {"ann/Feeds", "bob/Feeds"}) std::filesystem::remove_all(P("mail/example.com/" + std::string(f)));
    std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
    feeds["/f"] = RssOf({Item("One", "1"), Item("Three", "3"), Item("", "4")});
    ASSERT_TRUE(Run(url));
    EXPECT_EQ(Messages("ann/Feeds").size(), 1u);
    EXPECT_EQ(Messages("ann/Feeds").count(RSSMessageFileName(url, "1")), 1u);
    // Item 4 has no title and is neither delivered nor recorded; 2 has left the feed and is
    // forgotten.
    EXPECT_EQ(Seen(url), (std::vector<std::string>{"1", "3"}));

    // A run with nothing new still forgets what left the feed.
    feeds["/f"] = RssOf({Item("Three", "3")});
    ASSERT_TRUE(Run(url));
    EXPECT_EQ(Seen(url), std::vector<std::string>{"3"});
}

// Two feeds whose items share ids deliver into one folder side by side:
// neither message replaces the other's.
TEST_F(RSSFeedTest, FeedsWhoseItemsShareIdsKeepEachOthersMessages) {
    // Both items have the id "1" and go to the same folder, so the file names differ only through
    // the feed's address, which RSSMessageFileName takes along with the id.
    std::map<std::string, std::string> feeds{{"/a", RssOf({Item("From A", "1")})},
                                             {"/b", RssOf({Item("From B", "1")})}};
    THttpTestServer server(Serve(&feeds));
    std::vector<std::string> subjects;
    for (const char* path : {"/a", "/b"}) {
        const std::string url = server.Base() + path;
        TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
        ASSERT_TRUE(Run(url));
    }
    for (const auto& [name, file] : Messages("ann/Feeds")) subjects.push_back(ReadMessage(file).at("SUBJECT"));
    // The messages come in the order of their file names, which says nothing about the order of
    // delivery, so the subjects are sorted before they are compared.
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"From A", "From B"}));
}

TEST_F(RSSFeedTest, ItemsWithoutIdsAreKnownByLinkOrTitle) {
    std::map<std::string, std::string> feeds{
        {"/f", RssOf({Item("Linked", "", "<link>http://x.example/l</link>"), Item("Bare")})}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    // The link serves as the id where there is one; an item with neither guid nor link is known by
    // the MD5 of its title. Such an id must come out the same on the next run, or the item would
    // be delivered again, which the end of this test checks.
    EXPECT_EQ(Seen(url), (std::vector<std::string>{"http://x.example/l", MD5String("Bare", true)}));
    const auto files = Messages("ann/Feeds");
    ASSERT_EQ(files.count(RSSMessageFileName(url, MD5String("Bare", true))), 1u);
    // No date: the message is dated now.
    const auto m = ReadMessage(files.at(RSSMessageFileName(url, MD5String("Bare", true))));
    ASSERT_EQ(m.count("ERROR"), 0u) << m.at("ERROR");
    // The margin of ten minutes allows for a slow run, yet still catches a date that is empty,
    // zero or off by a time zone of an hour or more.
    EXPECT_NEAR(std::stod(m.at("DATE_TIME")), static_cast<double>(::time(nullptr)), 600);
    std::filesystem::remove_all(P("mail/example.com/ann/Feeds"));
    std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
    ASSERT_TRUE(Run(url));
    EXPECT_TRUE(Messages("ann/Feeds").empty());
}

TEST_F(RSSFeedTest, AFeedCannotInjectHeadersOrMarkup) {
    // The line breaks come in two ways: raw in the channel's title, and as character references in
    // the item's title and date, which turn into line breaks only after parsing. A check of the
    // raw feed text would miss the second kind.
    std::map<std::string, std::string> feeds{
        {"/f", "<rss><channel><title>Evil\r\nBcc: all@example.com</title>" +
                   Item("Hello&#13;&#10;Bcc: victim@example.com", "1",
                        "<link>http://x.example/\"&gt;&lt;script&gt;alert(1)&lt;/script&gt;</link>"
                        "<pubDate>Tue, 05 Mar 2024 09:07:03 +0100&#13;&#10;X-Evil: 1</pubDate>") +
                   "</channel></rss>"}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    const auto files = Messages("ann/Feeds");
    ASSERT_EQ(files.size(), 1u);
    const auto m = ReadMessage(files.begin()->second);
    ASSERT_EQ(m.count("ERROR"), 0u) << m.at("ERROR");
    // The complete list of fields is compared, so a Bcc or X-Evil that became a header of its own
    // would show here whatever its value.
    EXPECT_EQ(m.at("FIELDS"), "Date,From,To,Subject,Message-Id,Content-Type,Content-Transfer-Encoding");
    // There are two blanks because CR and LF are each replaced by one; the text after the break
    // stays, but as part of the subject.
    EXPECT_EQ(m.at("SUBJECT"), "Hello  Bcc: victim@example.com");
    EXPECT_EQ(m.at("FROM_COUNT"), "1");
    EXPECT_EQ(m.at("FROM_NAME"), "Evil  Bcc: all@example.com");
    EXPECT_EQ(m.at("BODY").find("<script>"), std::string::npos) << m.at("BODY");
    // The link's quote would end the href attribute and open a script element. It has to be
    // encoded again on its way into the body, although it was already encoded in the feed.
    EXPECT_NE(m.at("BODY").find("href=\"http://x.example/&quot;&gt;&lt;script&gt;"), std::string::npos);
}

// A subscription is one line of the feed file: a line break in its folder
// or address, or an "=" in its address, would write a line of its own and
// deliver the feed into another user's mailbox.
TEST_F(RSSFeedTest, ASubscriptionCannotWriteAnotherLine) {
    std::map<std::string, std::string> feeds{{"/f", RssOf({Item("One", "1")})}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    const struct {
        const char* Email;
        const char* Folder;
    } cases[] = {
        {"ann@example.com", "Feeds\r\nbob@example.com=Feeds"},
        {"ann@example.com", "Feeds\nbob@example.com=Feeds"},
        {"ann@example.com", "Feeds\rbob@example.com=Feeds"},
        {"bob@example.com=Feeds\r\nann@example.com", "Feeds"},
        {"bob@example.com=feeds", ""},
    };
    TFakeControlService control;
    ASSERT_TRUE(control.Started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Folder);
        // The third argument is false here, so an accepted subscription would also have called the
        // control service; the empty list of calls below shows that a refusal comes before that.
        EXPECT_FALSE(TRSSManagement::Add(url, c.Email, false, c.Folder));
        TRSSFeed feed;
        // The feed object refuses on its own as well, for callers that don't go through
        // TRSSManagement, and leaves its lines untouched.
        EXPECT_FALSE(feed.Add(c.Email, c.Folder));
        EXPECT_TRUE(feed.User_Folder.empty());
    }
    EXPECT_TRUE(control.Calls().empty());
    EXPECT_EQ(Lines(url), std::vector<std::string>{"<none>"});
    // A valid subscription to the same feed shows that the server and the feed work, so Bob's
    // empty folder isn't due to a run that delivered nothing at all.
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    EXPECT_TRUE(Messages("bob/Feeds").empty());
    EXPECT_EQ(Messages("ann/Feeds").size(), 1u);
}

// Texts that fit the line as they stand but not once quoted, and a date
// too long for any header line: every header line stays within 998 bytes
// and the names still read back whole.
TEST_F(RSSFeedTest, QuotedNamesAndLongDatesKeepHeaderLinesShort) {
    struct TCase {
        const char* Name;
        std::string Title, Extra;
    };
    // The title becomes the name in the From header. With a backslash before each character, 800
    // quotes take 1600 bytes and 600 backslashes take 1200, both over 998 although the bare texts
    // are under it.
    const std::vector<TCase> cases{
        {"quotes", std::string(800, '"'), ""},
        {"backslashes", std::string(600, '\\'), ""},
        {"long date", "T", "<pubDate>" + std::string(2000, '1') + "</pubDate>"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(P("mail/example.com/ann/Feeds"));
        std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
        std::map<std::string, std::string> feeds{
            {"/f", "<rss><channel><title>" + c.Title + "</title>" + Item("x", "1", c.Extra) + "</channel></rss>"}};
        THttpTestServer server(Serve(&feeds));
        const std::string url = server.Base() + "/f";
        TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
        ASSERT_TRUE(Run(url));
        const auto files = Messages("ann/Feeds");
        ASSERT_EQ(files.size(), 1u);
        // Read as binary, so the line ends are measured as they are stored.
        std::ifstream in(files.begin()->second, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string header = text.substr(0, text.find("\r\n\r\n"));
        for (size_t at = 0; at < header.size();) {
            size_t end = header.find("\r\n", at);
            // The header text was cut before the blank line, so its last line has no CR LF behind
            // it and ends with the text. Setting at to end + 2 then goes past the size and ends
            // the loop. The length compared leaves out the CR LF.
            if (end == std::string::npos) end = header.size();
            EXPECT_LE(end - at, 998u) << header.substr(at, 60);
            at = end + 2;
        }
        const auto m = ReadMessage(files.begin()->second);
        ASSERT_EQ(m.count("ERROR"), 0u) << m.at("ERROR");
        // Python keeps the blanks between the encoded words of a name; the
        // titles here have none of their own.
        std::string name = m.at("FROM_NAME");
        name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
        EXPECT_EQ(name, c.Title);
        EXPECT_EQ(m.at("FROM_COUNT"), "1");
        EXPECT_EQ(m.at("FROM_ADDRESS"), RSSNoReplyAddress);
    }
}

TEST_F(RSSFeedTest, FoldersThatLeaveTheMailboxReceiveNothing) {
    std::map<std::string, std::string> feeds{{"/f", RssOf({Item("One", "1")})}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    for (const char* folder : {"../bob/Feeds", "Feeds/../../bob/Feeds", "..\\bob\\Feeds", "/../bob/Feeds"})
        TRSSManagement::Add(url, "ann@example.com", true, folder);
    // An address without an account is skipped in the same way. The run still succeeds, because a
    // subscriber who can't be served doesn't make the feed fail.
    TRSSManagement::Add(url, "nobody@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    EXPECT_TRUE(Messages("bob/Feeds").empty());
    EXPECT_TRUE(Messages("ann/Feeds").empty());
    // The items still count as seen.
    EXPECT_EQ(Seen(url), std::vector<std::string>{"1"});
}

// The mail hooks' calls, as the mail units would receive them.
std::vector<std::string> Archived;
// A free function has no state of its own, so it writes to Archived, which the test clears before
// the run. The views are copied into a string, since they need not outlive the call.
bool ArchiveHook(std::string_view File, std::string_view Address) {
    Archived.push_back(std::string(File) + " for " + std::string(Address));
    return true;
}
// Replaces the caller's header text. The line ends with CR LF, so it can stand directly before the
// Date field, where the test expects it.
void ReceivedHook(std::string_view Recipient, std::string& Header) {
    Header = "Received: from feeds by mail.example.com" + std::string(Recipient.empty() ? "" : " for x") +
             "; Tue, 05 Mar 2024 09:07:03 +0100\r\n";
}

TEST_F(RSSFeedTest, DeliveryRunsTheMailHooksAndAnnouncesTheFolder) {
    std::map<std::string, std::string> feeds{{"/f", RssOf({Item("One", "1")})}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    TCustomWinSocket listener(INVALID_SOCKET);
    listener.SetSocketType(stUDP);
    ASSERT_EQ(listener.WinsockListen("", "127.0.0.1", 0, -1), 0);
    // Sockets that are open keep the endpoints they were opened with, so they are closed first;
    // the notice of the run then opens them from the hosts set below.
    CloseNotificationSockets();
    MailSettings().GroupwareNotifications = 1;
    MailSettings().GroupwareNotifyLocal = 0;
    MailSettings().GroupwareNotificationHosts = "127.0.0.1:" + std::to_string(listener.GetLocalPort());
    Archived.clear();
    SetArchiveMessageHook(ArchiveHook);
    SetReceivedHeaderHook(ReceivedHook);
    // The result is kept, and the hooks and sockets are put away before anything is asserted: a
    // failed ASSERT leaves the test at once and would leave them in place for the tests that
    // follow.
    const bool ran = Run(url);
    SetArchiveMessageHook(nullptr);
    SetReceivedHeaderHook(nullptr);
    std::string notice;
    const bool noticed = listener.AcceptData(notice, 10000);
    CloseNotificationSockets();
    ASSERT_TRUE(ran);

    const std::string target = I("mail\\example.com\\ann\\Feeds\\");
    const std::string name = RSSMessageFileName(url, "1");
    EXPECT_EQ(Archived, std::vector<std::string>{target + name + " for ann@example.com"});
    ASSERT_TRUE(noticed);
    EXPECT_NE(notice.find(";ann@example.com;"), std::string::npos) << notice;
    // The notice must end with the folder's full path and its name. The 8 is the length of
    // ";Feeds" and the CR LF: 6 + 2.
    EXPECT_EQ(notice.substr(notice.size() - (target.size() + 8)), target + ";Feeds\r\n") << notice;
    const auto m = ReadMessage(Messages("ann/Feeds").at(name));
    ASSERT_EQ(m.count("ERROR"), 0u) << m.at("ERROR");
    EXPECT_EQ(m.at("FIELDS"), "Received,Date,From,To,Subject,Message-Id,Content-Type,Content-Transfer-Encoding");
}

TEST_F(RSSFeedTest, AnAbsoluteFolderReceivesTheItems) {
    std::map<std::string, std::string> feeds{{"/f", RssOf({Item("One", "1")})}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    std::filesystem::create_directories(P("public/news"));
    // An absolute path is taken as it stands and not placed under the mailbox, so the items arrive
    // outside mail/. Relative folders that climb out with ".." receive nothing, as the test above
    // shows.
    TRSSManagement::Add(url, "ann@example.com", true, I("public/news"));
    ASSERT_TRUE(Run(url));
    EXPECT_TRUE(std::filesystem::exists(P("public/news/" + RSSMessageFileName(url, "1"))));
}

TEST_F(RSSFeedTest, AFeedThatCannotBeReadKeepsItsSeenList) {
    std::map<std::string, std::string> feeds{{"/f", RssOf({Item("One", "1")})}};
    THttpTestServer server(Serve(&feeds));
    TRSSManagement::Add(server.Base() + "/f", "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(server.Base() + "/f"));
    // The folder is emptied after the good run, so anything that a failed run delivered would be
    // noticed at the end.
    std::filesystem::remove_all(P("mail/example.com/ann/Feeds"));
    std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
    // No text at all, text that isn't XML, and a declaration with no element after it; each must
    // make the run fail and not pass for a feed without items, which would clear the seen list.
    for (const char* text : {"", "not xml at all", "<?xml version=\"1.0\"?>"}) {
        feeds["/f"] = text;
        EXPECT_FALSE(Run(server.Base() + "/f")) << text;
    }
    feeds.erase("/f");  // 404
    EXPECT_FALSE(Run(server.Base() + "/f"));
    // Had a failure emptied the list, item 1 would be delivered again as soon as the feed could be
    // read.
    EXPECT_EQ(Seen(server.Base() + "/f"), std::vector<std::string>{"1"});
    EXPECT_TRUE(Messages("ann/Feeds").empty());
}

TEST_F(RSSFeedTest, ASubscriptionAddedDuringARunIsKept) {
    // Captured by reference and filled in later, because the address contains the server's port,
    // which is known only once the server exists. It is set before the first request comes in.
    std::string url;
    THttpTestServer server([&url](const THttpRequest&) {
        // The handler runs while the run waits for its answer, so Bob's line is written after the
        // run has loaded the file and before it saves. The run has to keep the lines then in the
        // file and not write back those it loaded. It also must not hold the feed's mutex during
        // the download, or this Add would wait for a run that waits for this answer.
        TRSSManagement::Add(url, "bob@example.com", true, "Feeds");
        return HttpOk(RssOf({Item("One", "1")}));
    });
    url = server.Base() + "/f";
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    EXPECT_EQ(Lines(url), (std::vector<std::string>{"ann@example.com=Feeds", "bob@example.com=Feeds"}));
    EXPECT_EQ(Seen(url), std::vector<std::string>{"1"});
}

// A feed run between the two steps of a rename of the only subscription
// (the rename goes on once the run has ended or waits for the feed's
// mutex): the run does not delete the file left without lines, and its
// seen list with it, so the next run does not deliver everything again.
struct TRSSRunInRename {
    // Guards Done and Waits, which are set on one thread and waited for on another.
    std::mutex M;
    std::condition_variable CV;
    bool Done = false;
    // Set by the hook that reports a thread about to wait for the feed's mutex.
    bool Waits = false;
    std::thread Run;
    std::function<void()> Body;
};
// The hooks capture nothing, so they find the test's state through this pointer. It is set before
// the hooks are installed and cleared after the thread is joined, since a hook can be called on
// that thread.
TRSSRunInRename* RSSRunInRename = nullptr;

TEST_F(RSSFeedTest, RenamesRacingRunsKeepTheSeenList) {
    std::filesystem::create_directories(P("mail/example.com/ann/Other"));
    std::map<std::string, std::string> feeds{{"/f", RssOf({Item("One", "1")})}};
    THttpTestServer server(Serve(&feeds));
    const std::string url = server.Base() + "/f";
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    ASSERT_EQ(Messages("ann/Feeds").size(), 1u);

    TRSSRunInRename race;
    race.Body = [&] { Run(url); };
    RSSRunInRename = &race;
    SetRSSHooksForTesting(
        [] {
            std::lock_guard<std::mutex> l(RSSRunInRename->M);
            RSSRunInRename->Waits = true;
            RSSRunInRename->CV.notify_all();
        },
        [] {
            TRSSRunInRename& r = *RSSRunInRename;
            // The run needs a thread of its own: the rename holds the feed's mutex at this point,
            // and a run that waits for it must not be the one to hold up the rename.
            r.Run = std::thread([&r] {
                r.Body();
                std::lock_guard<std::mutex> l(r.M);
                r.Done = true;
                r.CV.notify_all();
            });
            std::unique_lock<std::mutex> l(r.M);
            // Waiting for Done alone would hang, because the run can't end until the rename goes
            // on and releases the mutex. Waits lets the rename continue in that case, and Done
            // covers a run that gets through without waiting.
            r.CV.wait(l, [&r] { return r.Done || r.Waits; });
        });
    const bool renamed = TRSSManagement::Rename(url, "ann@example.com", "Other", "Feeds");
    SetRSSHooksForTesting(nullptr, nullptr);
    // The thread exists only if the rename called the hook. It must be joined before race goes out
    // of scope, since destroying a joinable thread ends the program, and before Done and Waits are
    // read without the lock.
    if (race.Run.joinable()) race.Run.join();
    RSSRunInRename = nullptr;
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(race.Done);
    EXPECT_TRUE(race.Waits) << "the run did not wait for the rename's hold of the feed";
    EXPECT_EQ(Seen(url), std::vector<std::string>{"1"});
    EXPECT_EQ(Lines(url), std::vector<std::string>{"ann@example.com=Other"});
    ASSERT_TRUE(Run(url));
    // The item was delivered to the old folder before the rename and is still in the seen list, so
    // the new folder stays empty.
    EXPECT_TRUE(Messages("ann/Other").empty()) << "the item came again";
}

TEST_F(RSSFeedTest, HugeFeedsAndTitlesAreHandled) {
    // 100,000 items of which one is new: one message, and no quadratic walk
    // over the seen list.
    std::string items;
    std::vector<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        items += Item("Item " + std::to_string(i), std::to_string(i));
        // Item 4711 is left out, which gives 99,999 seen ids and one new item in the middle of the
        // feed.
        if (i != 4711) seen.push_back(std::to_string(i));
    }
    // A megabyte title with line breaks and non-ASCII text: whole in the
    // body, its first 1000 bytes (whole characters) in the subject.
    std::string title;
    while (title.size() < (1u << 20)) title += "Caf\xC3\xA9 line\r\nbreak ";
    std::map<std::string, std::string> feeds{{"/big", RssOf({items})}, {"/title", RssOf({Item(title, "t")})}};
    THttpTestServer server(Serve(&feeds));

    const std::string big = server.Base() + "/big";
    TRSSManagement::Add(big, "ann@example.com", true, "Feeds");
    {
        TRSSFeed feed;
        ASSERT_TRUE(feed.Load(RSSFeedFileName(big)));
        // The list is put into the file directly, after Add has created it with Ann's line.
        // Loading first keeps that line when the feed is saved.
        feed.GUID = seen;
        ASSERT_TRUE(feed.Save(false));
    }
    ASSERT_TRUE(Run(big));
    EXPECT_EQ(Messages("ann/Feeds").size(), 1u);
    // The new id has joined the 99,999 others, and none of them was lost.
    EXPECT_EQ(Seen(big).size(), 100000u);

    std::filesystem::remove_all(P("mail/example.com/ann/Feeds"));
    std::filesystem::create_directories(P("mail/example.com/ann/Feeds"));
    const std::string url = server.Base() + "/title";
    TRSSManagement::Add(url, "ann@example.com", true, "Feeds");
    ASSERT_TRUE(Run(url));
    const auto files = Messages("ann/Feeds");
    ASSERT_EQ(files.size(), 1u);
    const auto m = ReadMessage(files.begin()->second);
    ASSERT_EQ(m.count("ERROR"), 0u) << m.at("ERROR").substr(0, 2000);
    std::string oneLine = title;
    for (char& c : oneLine)
        if (c == '\r' || c == '\n') c = ' ';
    // The repeated piece is 18 bytes long, so 1000 bytes are 55 pieces (990 bytes) and the 10
    // bytes of "Caf\xC3\xA9 line". The cut falls between two characters, and a plain substr gives
    // the expected text without splitting one.
    EXPECT_EQ(m.at("SUBJECT"), oneLine.substr(0, 1000));
    EXPECT_EQ(m.at("DEFECTS"), "Message-Id:InvalidHeaderDefect");
    // The body holds the title and the markup around it, so it must be longer than the title; a
    // title cut as in the subject would fall far short.
    EXPECT_GT(m.at("BODY").size(), title.size());
}

}  // namespace
}  // namespace corvane
