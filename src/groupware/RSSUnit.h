#pragma once
// Web feeds (RSS 2.0, RSS 1.0/RDF and Atom) delivered into mail folders.
//
// Each feed URL has one XML file in the feed folder (the mail root +
// "_rss\", named by the lower-case hex MD5 of the URL + ".dat"):
//
//   <feed><url>URL</url>
//         <guid>the ids of the last run's items, one per line (CR LF)</guid>
//         <user_folder>address=folder, one subscription per line</user_folder>
//   </feed>
//
// A feed run fetches the feed once, writes each item not seen before as a
// ".imap" message in the feed's work folder (the feed file's name without
// ".dat" + "\"), copies the messages into every subscriber's folder (a
// folder of the subscriber's mailbox, or an absolute folder) and keeps the
// ids of this run as the seen list. The control service runs the feeds and
// is asked over its pipe ("RSSSync") to run one when a subscription is
// added; account and domain changes rewrite the subscription lines.
//
// Every change of a feed file (subscriptions, the seen list of a run) is
// made under a named mutex of that file, shared by the server's processes,
// and written through a temporary file: two writers never lose each
// other's lines. A message's header texts never carry a line break of the
// feed, and the item link is escaped in the message's HTML.
//
// Thread-safety: the objects belong to one thread; the class operations of
// TRSSManagement may run on any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TXMLObject;

// The actions of UserDomainAction.
constexpr int32_t rssDeleteUser = 0;    // a line whose address is a goes
constexpr int32_t rssRenameUser = 1;    // a line whose address is a gets address b
constexpr int32_t rssRenameDomain = 2;  // a line of domain a gets domain b
constexpr int32_t rssDeleteDomain = 3;  // a line of domain a goes

// The sender of feed messages: the feed title and this address.
inline constexpr const char* RSSNoReplyAddress = "rss-noreply@localhost";

// The feed folder ending in "\"; the feed file of URL.
std::string RSSFeedFolder();
std::string RSSFeedFileName(std::string_view URL);
// The name of the message of the item ItemID of the feed at FeedURL: named
// by feed and item, so that two feeds whose items share an id (a plain
// counter, a link both carry) never write over each other's message in a
// folder that takes both.
std::string RSSMessageFileName(std::string_view FeedURL, std::string_view ItemID);

class TRSSFeed {
public:
    std::string FFileName;                 // the feed file
    std::string URL;
    std::vector<std::string> GUID;         // item ids of the last run
    std::vector<std::string> User_Folder;  // "address=folder" lines

    // Reads FileName (kept in FFileName also when it fails); true only when
    // it parses and names a URL.
    bool Load(const std::string& FileName);
    // Writes the file (replacing it, through a temporary file); then, unless
    // KeepGUID, a feed without subscriptions has its file deleted. False
    // when the write failed.
    bool Save(bool KeepGUID);
    // Adds the line lower-case Email "=" Folder after removing the lines of
    // that address and folder; false when it was there already, or when
    // Email holds "=" or either holds a control byte (refused).
    bool Add(std::string_view Email, std::string_view Folder);
    // Removes the lines of the lower-case address and Folder (every line of
    // the address when Folder is empty); true when one was removed.
    bool Delete(std::string_view Email, std::string_view Folder);
    // Applies one of the rss* actions to the lines; true when one changed.
    bool UserDomainAction(std::string_view a, std::string_view b, int32_t Action);
    // One run of the feed (see the header). Email: empty for every
    // subscriber; an address or a whole "address=folder" line to give that
    // subscription every current item (and the others only the new ones).
    // False when the feed could not be fetched or read.
    bool Process(std::string_view Email);
    // Writes the message of every item of Root not in GUID into the work
    // folder Path; GUID becomes the ids of Root's items. True when a
    // message was written.
    bool ProcessFeed(const TXMLObject& Root, const std::string& Path);
    // Writes one item's message into Path; FileName receives its name
    // (empty when it could not be written). True when written.
    bool ConvertFeedToMail(const std::string& Path, std::string_view Title, std::string& FileName, bool Atom,
                           std::string_view IDesc, std::string_view ITitle, std::string_view IDate,
                           std::string_view ILink, std::string_view ID);
    // Delivers the messages of Path: without Email to every subscription;
    // with one (a whole line when it holds "=") to that subscription only,
    // or with Except to every other one.
    void ProcessUsers(const std::string& Path, std::string_view Email, bool Except);

private:
    void DeliverFeedToUser(const std::string& Path, const std::string& Line);
};

class TRSSFeeds {
public:
    std::vector<std::unique_ptr<TRSSFeed>> List;

    // Loads every feed file of the feed folder (files that do not load are
    // skipped); the number loaded.
    size_t Load();
    // Runs every loaded feed for every subscriber.
    void Process();
};

// The operations the rest of the server calls.
class TRSSManagement {
public:
    // Subscribes Email's Folder to URL; unless NoSync the control service is
    // asked to run the feed ("RSSSync", URL, the new line or empty). False
    // when the feed file could not be written, or when Email and Folder do
    // not make one line (refused, nothing asked).
    static bool Add(std::string_view URL, std::string_view Email, bool NoSync, std::string_view Folder);
    // Removes Email's subscriptions to URL (only Folder's when given);
    // KeepGUID keeps the file of a feed left without subscriptions. True
    // when a line was removed and the file written.
    static bool Delete(std::string_view URL, std::string_view Email, bool KeepGUID, std::string_view Folder);
    // Moves Email's subscription from OldFolder to NewFolder; the answer is
    // the removal's.
    static bool Rename(std::string_view URL, std::string_view Email, std::string_view NewFolder,
                       std::string_view OldFolder);
    // Applies the action to every feed file. Always true.
    static bool UserDomainAction(std::string_view a, std::string_view b, int32_t Action);
};

// Installs the hooks through which account and domain changes reach the
// feed files; removed again at shut-down.
// Tests: Wait is called by a thread that finds a feed file's mutex held by
// another, before it waits for it; RenameStep between the two steps of
// TRSSManagement::Rename. Null: none.
void SetRSSHooksForTesting(void (*Wait)(), void (*RenameStep)());

void InitRSSUnit();
void FiniRSSUnit();

}  // namespace corvane
