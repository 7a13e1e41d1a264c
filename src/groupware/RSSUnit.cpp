#include "groupware/RSSUnit.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "accounts/AccountRename.h"
#include "accounts/AddressPaths.h"
#include "accounts/IMAPShared.h"
#include "accounts/MailStoreHelpers.h"
#include "groupware/GWMailHooks.h"
#include "groupware/NotificationMessagesUnit.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/MimeEncodings.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/TextFormats.h"
#include "lib/XMLUnit.h"
#include "net/DigestUnit.h"
#include "net/HTTPUnit.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"
#include "versit/VersitValues.h"

namespace corvane {

namespace {

// How long the control service may take to accept "RSSSync".
constexpr uint32_t RSSSyncTimeOut = 10000;
// Header texts longer than this are written as folded encoded words, so
// that no header line of a feed message outgrows the 998 bytes of RFC 5322.
constexpr size_t LongHeaderText = 900;
// A feed title is cut to this many bytes in the headers (the body keeps it
// whole): readers parse a long header in time that grows with its square,
// and a megabyte title would hold every one of them for minutes.
constexpr size_t MaxHeaderText = 1000;
// Text bytes per encoded word: 60 Base64 characters, a line of 75 at most.
constexpr size_t EncodedWordBytes = 45;

// Every change of one feed file is serialised across the processes.
std::string FeedMutexName(std::string_view FileName) {
    return "corvane-rss-" + MD5String(LowerCaseA(FileName), /*Hex=*/true);
}

// Set by the tests only (SetRSSHooksForTesting).
std::atomic<void (*)()> RSSFeedWaitHook{nullptr};
std::atomic<void (*)()> RSSRenameStepHook{nullptr};

// Holds the feed file's mutex for its lifetime; before it waits, tells the
// tests' hook that this thread finds it held by another.
class TFeedHold {
public:
    explicit TFeedHold(std::string_view FileName) : FMutex(FeedMutexName(FileName)) {
        if (void (*hook)() = RSSFeedWaitHook.load()) {
            if (FMutex.Handle != 0 && WaitForNamedMutex(FMutex.Handle, 0) == WAIT_OBJECT_0) return;
            hook();
        }
        FMutex.Lock();
    }
    ~TFeedHold() { FMutex.Unlock(); }
    TFeedHold(const TFeedHold&) = delete;
    TFeedHold& operator=(const TFeedHold&) = delete;

private:
    TSystemProcessMutex FMutex;
};

std::string JoinLines(const std::vector<std::string>& Lines) {
    std::string text;
    for (const std::string& line : Lines) {
        if (!text.empty()) text += "\r\n";
        text += line;
    }
    return text;
}

std::string AddressOfLine(std::string_view Line) { return LowerCaseA(Line.substr(0, Line.find('='))); }
std::string FolderOfLine(std::string_view Line) {
    const size_t eq = Line.find('=');
    return eq == std::string_view::npos ? std::string() : std::string(Line.substr(eq + 1));
}

// A feed's text as one header line: line breaks and other control bytes
// become blanks, so a feed cannot start a header field of its own.
std::string OneLine(std::string_view Text) {
    std::string line(Text);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
    return line;
}

bool HasHighBytes(std::string_view Text) {
    return std::any_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
}

// UTF-8 B words of at most EncodedWordBytes bytes each, cut between
// characters, on lines of their own (CR LF and a blank between them).
std::string FoldedEncodedWords(std::string_view Text) {
    std::string result;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = std::min(Text.size(), start + EncodedWordBytes);
        // Back to the start of a character: a continuation byte is 10xxxxxx.
        while (end < Text.size() && end > start + 1 && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80) --end;
        if (!result.empty()) result += "\r\n ";
        result += EncodeHeaderWord(Text.substr(start, end - start), "utf-8", teBase64);
        start = end;
    }
    return result;
}

// A header text of the feed: on one line, encoded when it holds bytes of
// 128 or more or is too long for one line.
std::string FeedHeaderText(std::string_view Text, bool& Encoded) {
    std::string line = OneLine(Text);
    if (line.size() > MaxHeaderText) {
        size_t end = MaxHeaderText;
        while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
        line.resize(end);
    }
    Encoded = HasHighBytes(line) || line.size() > LongHeaderText;
    return Encoded ? FoldedEncodedWords(line) : line;
}

// LF and lone CR line ends as CR LF.
std::string WithCRLF(std::string_view Text) {
    std::string out;
    out.reserve(Text.size() + Text.size() / 32);
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The first child named Name; a child whose local part is Name (a prefixed
// name) only when none has the name itself, so that an "atom:link" beside
// an RSS item's "link" is not taken for it.
const TXMLObject* ItemChild(const TXMLObject& Item, std::string_view Name) {
    for (const auto& c : Item.Children)
        if (c->XMLTagName == Name) return c.get();
    return Item.Child(Name);
}

std::string ItemValue(const TXMLObject& Item, std::string_view Name) {
    const TXMLObject* c = ItemChild(Item, Name);
    return c ? c->Value() : std::string();
}

bool HasTag(const TXMLObject& Node, std::string_view Name) {
    const std::string& tag = Node.XMLTagName;
    if (tag == Name) return true;
    const size_t colon = tag.rfind(':');
    return colon != std::string::npos && std::string_view(tag).substr(colon + 1) == Name;
}

// An ISO 8601 date-time of a feed as local time; 0 when unreadable. The
// versit reader knows "Z" but reads a numeric zone ("+02:00", "-0500",
// "+01") as local time, which would date most feeds hours off: such a zone
// is applied here.
TDateTime FeedDateTime(std::string_view Text) {
    const std::string s = Trim(Text);
    const size_t t = s.find('T');
    const size_t sign = t == std::string::npos ? std::string::npos : s.find_first_of("+-", t);
    if (sign != std::string::npos) {
        std::string zone;
        for (const char c : s.substr(sign + 1))
            if (c != ':') zone += c;
        if ((zone.size() == 2 || zone.size() == 4) && zone.find_first_not_of("0123456789") == std::string::npos) {
            TDateTime when = ParseVersitDateTime(s.substr(0, sign), 1);  // no zone: the clock time itself
            if (when <= 0) return 0;
            const int32_t minutes = std::stoi(zone.substr(0, 2)) * 60 + (zone.size() == 4 ? std::stoi(zone.substr(2)) : 0);
            when -= (s[sign] == '-' ? -minutes : minutes) / 1440.0;
            UTCToLocalTime(when);
            return when;
        }
    }
    TDateTime when = ParseVersitDateTime(s, 1);
    return when < 0 ? -when : when;  // a date without a time: its midnight
}

// A subscription is one line of address "=" folder: a line break in
// either, or an "=" in the address, would write a line of another
// subscriber and deliver into that user's mailbox.
bool IsSubscriptionText(std::string_view Email, std::string_view Folder) {
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; };
    return Email.find('=') == std::string_view::npos &&
           std::none_of(Email.begin(), Email.end(), control) && std::none_of(Folder.begin(), Folder.end(), control);
}

void EmptyFolder(const std::string& Folder) {
    if (DirExistsByName(Folder, false))
        DeleteDirRec(Folder, "", /*Recurse=*/true, /*LogErrors=*/false, /*KeepDir=*/false, false);
}

std::vector<std::string> FeedFiles() {
    std::vector<std::string> names;
    const std::string folder = RSSFeedFolder();
    TSearchRec sr;
    if (FindFirst(folder + "*.dat", faAnyFile & ~faDirectory, sr) == 0) {
        do names.push_back(folder + sr.Name);
        while (FindNext(sr) == 0);
        FindClose(sr);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void RenameHook(std::string_view OldAddress, std::string_view NewAddress) {
    TRSSManagement::UserDomainAction(OldAddress, NewAddress, rssRenameUser);
}

void UserDomainHook(std::string_view A, std::string_view B, int32_t Action) {
    TRSSManagement::UserDomainAction(A, B, Action);
}

}  // namespace

std::string RSSFeedFolder() {
    std::string root = MailSettings().MailRoot.Str();
    if (!root.empty() && root.back() != '\\' && root.back() != '/') root += '\\';
    return root + "_rss\\";
}

std::string RSSFeedFileName(std::string_view URL) { return RSSFeedFolder() + MD5String(URL, true) + ".dat"; }

std::string RSSMessageFileName(std::string_view FeedURL, std::string_view ItemID) {
    return MD5String(std::string(FeedURL) + "\n" + std::string(ItemID), true) + ".imap";
}

// ---- TRSSFeed ----

bool TRSSFeed::Load(const std::string& FileName) {
    FFileName = FileName;
    URL.clear();
    GUID.clear();
    User_Folder.clear();
    TXMLObject doc;
    // A file that does not parse whole counts as absent.
    if (!doc.ParseXMLFile(FileName) || !doc.Complete()) return false;
    const TXMLObject* feed = doc.Child("feed");
    if (!feed) return false;
    URL = feed->ChildValue("url");
    GUID = TrimmedLines(feed->ChildValue("guid"));
    User_Folder = TrimmedLines(feed->ChildValue("user_folder"));
    return !URL.empty();
}

bool TRSSFeed::Save(bool KeepGUID) {
    if (!KeepGUID && User_Folder.empty()) return DeleteFileByName(FFileName, false) || !FileExistsByName(FFileName, false);
    TXMLObject doc;
    TXMLObject* feed = doc.AddChild("feed");
    feed->AddChild("url", URL);
    feed->AddChild("guid", JoinLines(GUID));
    feed->AddChild("user_folder", JoinLines(User_Folder));
    if (SaveStringToFileSafely(doc.XML(), FFileName, false) == TSafeWriteResult::Failed) {
        LogLine(ltError, {}, "RSS feed file " + FFileName + " could not be written");
        return false;
    }
    return true;
}

bool TRSSFeed::Delete(std::string_view Email, std::string_view Folder) {
    const std::string address = LowerCaseA(Email);
    const size_t before = User_Folder.size();
    User_Folder.erase(std::remove_if(User_Folder.begin(), User_Folder.end(),
                                     [&](const std::string& line) {
                                         return AddressOfLine(line) == address &&
                                                (Folder.empty() || FolderOfLine(line) == Folder);
                                     }),
                      User_Folder.end());
    return User_Folder.size() != before;
}

bool TRSSFeed::Add(std::string_view Email, std::string_view Folder) {
    if (!IsSubscriptionText(Email, Folder)) return false;
    const std::string line = LowerCaseA(Email) + "=" + std::string(Folder);
    if (std::find(User_Folder.begin(), User_Folder.end(), line) != User_Folder.end()) return false;
    // An empty folder here would remove every line of the address.
    if (!Folder.empty()) Delete(Email, Folder);
    User_Folder.push_back(line);
    return true;
}

bool TRSSFeed::UserDomainAction(std::string_view a, std::string_view b, int32_t Action) {
    const std::string from = LowerCaseA(a), to = LowerCaseA(b);
    bool changed = false;
    for (size_t i = User_Folder.size(); i-- > 0;) {
        const std::string address = AddressOfLine(User_Folder[i]);
        const std::string folder = FolderOfLine(User_Folder[i]);
        const size_t at = address.find('@');
        const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
        switch (Action) {
        case rssDeleteUser:
            if (address != from) continue;
            User_Folder.erase(User_Folder.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        case rssRenameUser:
            if (address != from) continue;
            User_Folder[i] = to + "=" + folder;
            break;
        case rssRenameDomain:
            if (domain.empty() || domain != from) continue;
            User_Folder[i] = address.substr(0, at) + "@" + to + "=" + folder;
            break;
        case rssDeleteDomain:
            if (domain.empty() || domain != from) continue;
            User_Folder.erase(User_Folder.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        default:
            return false;
        }
        changed = true;
    }
    return changed;
}

bool TRSSFeed::ConvertFeedToMail(const std::string& Path, std::string_view Title, std::string& FileName, bool Atom,
                                 std::string_view IDesc, std::string_view ITitle, std::string_view IDate,
                                 std::string_view ILink, std::string_view ID) {
    FileName.clear();
    std::string name;
    if (ID.empty())
        GetUniqueFileName(Path, ".imap", /*SkipFolderCheck=*/false, "", name);
    else
        name = Path + RSSMessageFileName(URL, ID);

    std::string date;
    if (Atom || IDate.empty()) {
        TDateTime when = FeedDateTime(IDate);
        if (when <= 0) when = Now();
        DateTimeToRFC822(when, /*NoZone=*/false, date);
    } else {
        date = OneLine(Trim(IDate));
        // No date fills a header line: one that long is no date and would
        // break the line limit, so it reads as one that cannot be read.
        if (date.size() > LongHeaderText) DateTimeToRFC822(Now(), /*NoZone=*/false, date);
    }

    std::string received;
    BuildFeedReceivedHeader({}, received);
    bool encoded = false;
    const std::string sender = FeedHeaderText(Title, encoded);
    std::string from = encoded ? sender + " <" + RSSNoReplyAddress + ">"
                               : FormatAddressWithName(sender, RSSNoReplyAddress);
    // Quoting doubles every quote and backslash: a name that outgrows the
    // line once quoted is written as encoded words instead.
    if (!encoded && from.size() > LongHeaderText)
        from = FoldedEncodedWords(sender) + " <" + RSSNoReplyAddress + ">";
    const std::string subject = FeedHeaderText(ITitle, encoded);

    std::string text = received;
    text += "Date: " + date + "\r\n";
    text += "From: " + from + "\r\n";
    text += "To: \r\n";
    text += "Subject: " + subject + "\r\n";
    text += "Message-Id: <" + MD5String(ID, true) + ">\r\n";
    text += "Content-Type: text/html; charset=\"utf-8\"\r\n";
    text += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    // The link is escaped like the title: a quote in it would end the
    // attribute and let the feed add markup of its own.
    text += WithCRLF("<h1 style=\"font-size:14px\"><a style=\"color:#0088B5\" href=\"" + EncodeXMLText(ILink) +
                     "\">" + EncodeXMLText(ITitle) + "</a></h1>" + std::string(IDesc));

    if (!SaveStringToFile(text, name, false, false, false, false)) {
        LogLine(ltError, {}, "RSS message " + name + " could not be written");
        return false;
    }
    const int32_t fileDate = RFC822DateToFileDate(date, /*ToUTC=*/true, /*ToLocal=*/true);
    if (fileDate != 0) SetFileDateByName(name, fileDate, false);
    FileName = name;
    return true;
}

bool TRSSFeed::ProcessFeed(const TXMLObject& Root, const std::string& Path) {
    const bool atom = Root.XMLTagName == "feed";
    const bool rdf = Root.XMLTagName == "rdf:RDF";
    const TXMLObject* channel = atom || rdf || Root.Children.empty() ? &Root : Root.Children.front().get();
    std::string title;
    if (rdf) {
        if (const TXMLObject* c = ItemChild(Root, "channel")) title = ItemValue(*c, "title");
    } else {
        title = ItemValue(*channel, "title");
    }
    title = Trim(title);

    // The seen list as a set: a feed of many items is read in linear time.
    const std::unordered_set<std::string> seen(GUID.begin(), GUID.end());
    std::unordered_set<std::string> taken;
    std::vector<std::string> ids;
    bool wrote = false;
    for (const auto& node : channel->Children) {
        const TXMLObject& item = *node;
        if (!HasTag(item, atom ? "entry" : "item")) continue;
        const TXMLObject* titleNode = ItemChild(item, "title");
        if (!titleNode) continue;
        std::string itemTitle = titleNode->Value();
        if (titleNode->Attribute("type") == "html") itemTitle = HTMLToText(itemTitle);
        itemTitle = Trim(itemTitle);
        if (itemTitle.empty()) continue;

        std::string link, id, date, content;
        if (atom) {
            if (const TXMLObject* l = ItemChild(item, "link")) link = l->Attribute("href");
            id = ItemValue(item, "id");
            date = ItemValue(item, "updated");
            if (const TXMLObject* c = ItemChild(item, "content")) {
                content = c->Value();
                if (content.empty() && !c->Children.empty()) content = c->Children.front()->XML();
            }
            if (content.empty()) content = ItemValue(item, "summary");
        } else {
            link = ItemValue(item, "link");
            id = ItemValue(item, "guid");
            date = ItemValue(item, "pubDate");
            content = ItemValue(item, "content:encoded");
            if (content.empty()) content = ItemValue(item, "description");
        }
        link = Trim(link);
        // An id is one line of the seen list: blanks at its ends and line
        // breaks inside would make it a stranger to the next run.
        id = Trim(OneLine(id));
        if (id.empty()) id = link.empty() ? MD5String(itemTitle, true) : OneLine(link);

        if (!seen.count(id)) {
            std::string file;
            if (ConvertFeedToMail(Path, title, file, atom, content, itemTitle, date, link, id)) wrote = true;
        }
        if (taken.insert(id).second) ids.push_back(id);
    }
    GUID = std::move(ids);
    return wrote;
}

void TRSSFeed::DeliverFeedToUser(const std::string& Path, const std::string& Line) {
    const std::string address = AddressOfLine(Line);
    const std::string folder = FolderOfLine(Line);
    std::string target, imapFolder;
    if (IsAbsolutePath(folder)) {
        FormatDirectory(folder, /*KeepTrailingDelimiter=*/true, /*ConvertSlashes=*/true, false, false, target);
        imapFolder = folder;
    } else {
        std::string mailbox;
        GetMailboxPathOfAddress(address, false, mailbox);
        if (mailbox.empty()) return;
        if (mailbox.back() != '\\') mailbox += '\\';
        imapFolder = folder;
        std::replace(imapFolder.begin(), imapFolder.end(), '/', '\\');
        while (!imapFolder.empty() && imapFolder.back() == '\\') imapFolder.pop_back();
        // A relative folder stays inside the mailbox: "..", empty and
        // device names are refused, never followed out of it.
        if (!imapFolder.empty() && !IsSafeMailboxFolder(imapFolder)) {
            LogLine(ltError, {}, "RSS subscription " + Line + " refused: the folder leaves the mailbox");
            return;
        }
        target = mailbox + imapFolder;
    }
    if (target.empty()) return;
    if (target.back() != '\\') target += '\\';
    if (!DirExistsByName(target, false)) return;

    TSearchRec sr;
    if (FindFirst(Path + "*.imap", faAnyFile & ~faDirectory, sr) == 0) {
        do {
            const std::string dest = target + sr.Name;
            if (CopyFileTracked(Path + sr.Name, dest, /*FailIfExists=*/false, false, /*ViaTemp=*/true,
                                /*NotifyIMAP=*/true))
                ArchiveFeedMessage(dest, address);
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
    if (MailSettings().GroupwareNotifications != 0)
        SendChangeNotification(stSMTP, address, naAdd, ntItem,
                               target + ";" + FolderNameToIMAPPath(imapFolder, '\\', true));
}

void TRSSFeed::ProcessUsers(const std::string& Path, std::string_view Email, bool Except) {
    const std::string wanted = LowerCaseA(Email);
    const bool wholeLine = wanted.find('=') != std::string::npos;
    for (const std::string& line : std::vector<std::string>(User_Folder)) {
        bool named = false;
        if (!wanted.empty())
            named = wholeLine ? SameText(line, Email) : AddressOfLine(line) == wanted;
        if (wanted.empty() || named != Except) DeliverFeedToUser(Path, line);
    }
}

bool TRSSFeed::Process(std::string_view Email) {
    std::string work = FFileName;
    if (work.size() > 4 && SameText(std::string_view(work).substr(work.size() - 4), ".dat")) work.resize(work.size() - 4);
    work += '\\';
    EmptyFolder(work);

    std::string body;
    DownloadURL(URL, false, {}, {}, 0, {}, nullptr, /*ToString=*/true, nullptr, false, 0, nullptr, body);
    if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    TXMLObject doc;
    doc.ParseXML(body);
    const TXMLObject* root = nullptr;
    for (const auto& c : doc.Children)
        if (!c->XMLTagName.empty()) {
            root = c.get();
            break;
        }
    if (!root) {
        LogLine(ltError, {}, "RSS feed " + URL + " could not be read");
        return false;
    }

    if (!Email.empty()) {
        std::vector<std::string> saved;
        saved.swap(GUID);
        ProcessFeed(*root, work);
        ProcessUsers(work, Email, false);
        EmptyFolder(work);
        GUID.swap(saved);
    }
    if (ProcessFeed(*root, work)) ProcessUsers(work, Email, true);
    EmptyFolder(work);

    // Subscriptions changed while the feed was fetched stay: the file's
    // current lines are kept, only the seen list is this run's.
    TFeedHold hold(FFileName);
    TRSSFeed current;
    if (!current.Load(FFileName)) return true;  // unsubscribed meanwhile
    User_Folder = current.User_Folder;
    Save(/*KeepGUID=*/false);
    return true;
}

// ---- TRSSFeeds ----

size_t TRSSFeeds::Load() {
    List.clear();
    for (const std::string& name : FeedFiles()) {
        auto feed = std::make_unique<TRSSFeed>();
        if (feed->Load(name)) List.push_back(std::move(feed));
    }
    return List.size();
}

void TRSSFeeds::Process() {
    for (const auto& feed : List) feed->Process({});
}

// ---- TRSSManagement ----

bool TRSSManagement::Add(std::string_view URL, std::string_view Email, bool NoSync, std::string_view Folder) {
    if (!IsSubscriptionText(Email, Folder)) {
        LogLine(ltError, {}, "RSS subscription to " + std::string(URL) + " refused: not one line of address and folder");
        return false;
    }
    bool added, saved;
    {
        const std::string file = RSSFeedFileName(URL);
        TFeedHold hold(file);
        TRSSFeed feed;
        feed.Load(file);
        feed.URL = std::string(URL);
        added = feed.Add(Email, Folder);
        saved = feed.Save(false);
    }
    if (!NoSync) {
        const std::string line = added ? std::string(Email) + "=" + std::string(Folder) : std::string();
        std::string reply;
        if (!CallControlService(reply, {"RSSSync", URL, line, {}, {}, {}, {}, {}}, RSSSyncTimeOut))
            LogLine(ltError, {}, "RSSSync of " + std::string(URL) + " could not reach the control service");
    }
    return saved;
}

bool TRSSManagement::Delete(std::string_view URL, std::string_view Email, bool KeepGUID, std::string_view Folder) {
    const std::string file = RSSFeedFileName(URL);
    TFeedHold hold(file);
    TRSSFeed feed;
    if (!feed.Load(file)) return false;
    if (!feed.Delete(Email, Folder)) return false;
    return feed.Save(KeepGUID);
}

bool TRSSManagement::Rename(std::string_view URL, std::string_view Email, std::string_view NewFolder,
                            std::string_view OldFolder) {
    // One hold over both steps (the mutex is reentrant): between them the
    // file has lost the old line and not yet got the new one, and a feed
    // run ending there would delete a file left without lines, taking the
    // seen list with it, so that the next run delivered every item again.
    TFeedHold hold(RSSFeedFileName(URL));
    const bool result = Delete(URL, Email, /*KeepGUID=*/true, OldFolder);
    if (void (*hook)() = RSSRenameStepHook.load()) hook();
    Add(URL, Email, /*NoSync=*/true, NewFolder);
    return result;
}

bool TRSSManagement::UserDomainAction(std::string_view a, std::string_view b, int32_t Action) {
    for (const std::string& name : FeedFiles()) {
        TFeedHold hold(name);
        TRSSFeed feed;
        if (feed.Load(name) && feed.UserDomainAction(a, b, Action)) feed.Save(false);
    }
    return true;
}

void SetRSSHooksForTesting(void (*Wait)(), void (*RenameStep)()) {
    RSSFeedWaitHook = Wait;
    RSSRenameStepHook = RenameStep;
}

void InitRSSUnit() {
    SetRSSRenameHook(RenameHook);
    SetRSSUserDomainHook(UserDomainHook);
}

void FiniRSSUnit() {
    SetRSSRenameHook(nullptr);
    SetRSSUserDomainHook(nullptr);
}

}  // namespace corvane
