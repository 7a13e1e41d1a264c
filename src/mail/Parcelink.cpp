#include "mail/Parcelink.h"

#include <cstdio>
#include <vector>

#include "accounts/AddressPaths.h"
#include "groupware/GWAttachments.h"
#include "lib/FileUnit.h"
#include "lib/MessageFiles.h"
#include "lib/MimeHeaders.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "lib/XMLText.h"
#include "mail/ContentFilterUnit.h"
#include "mail/HeaderFooter.h"
#include "mail/MessageAttachments.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/SystemVariables.h"
#include "mail/URLShortener.h"
#include "net/DigestUnit.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr uint32_t GroupwareCallTimeOut = 60000;
constexpr std::string_view LinkHeaderName = "X-Corvane-Parcelink: ";
constexpr std::string_view KeyFileName = "parcelink.key";

// ---- Templates ----

constexpr std::string_view BuiltInText =
    "This email contains attachments that are delivered for download using Corvane Parcelink technology.\r\n"
    "<parcelink:expire>The link(s) to the download(s) will expire on  %expiredate% (%expire% days) and you will "
    "no longer be able to download the attachment after expiration.\r\n</parcelink:expire>"
    "<parcelink:noexpire></parcelink:noexpire>"
    "More about Corvane Parcelink: https://www.corvane.com/parcelink\r\n"
    "<parcelink:zip count=\"2\">Download All (ZIP): %file% (%size%): %url%\r\n</parcelink:zip>"
    "<parcelink:template>Download Link %index%/%count%: %file% (%size%): %url%\r\n</parcelink:template>"
    "________________________________________\r\n";

constexpr std::string_view BuiltInHTML =
    "<div class=\"corvane_parcelink\">"
    "This email contains attachments that are delivered for download using Corvane Parcelink technology.\r\n"
    "<parcelink:expire>The link(s) to the download(s) will expire on  %expiredate% (%expire% days) and you will "
    "no longer be able to download the attachment after expiration.<br /></parcelink:expire>"
    "<parcelink:noexpire></parcelink:noexpire>"
    "<a href=\"https://www.corvane.com/parcelink\">More about Corvane Parcelink</a><br />\r\n"
    "<parcelink:zip count=\"2\">Download All (ZIP): <a href=\"%url%\">%file%</a> (%size%)<br />\r\n"
    "</parcelink:zip>"
    "<parcelink:template>Download Link %index%/%count%: <a href=\"%url%\">%file%</a> (%size%)<br />\r\n"
    "</parcelink:template>"
    "<hr /></div>";

constexpr std::string_view BuiltInFooter = " ";

char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C; }

// Position of Needle in Text from Start, ASCII case ignored; npos when absent.
size_t FindNoCase(std::string_view Text, std::string_view Needle, size_t Start) {
    if (Needle.empty() || Text.size() < Needle.size()) return std::string_view::npos;
    for (size_t i = Start; i + Needle.size() <= Text.size(); ++i) {
        size_t k = 0;
        while (k < Needle.size() && Lower(Text[i + k]) == Lower(Needle[k])) ++k;
        if (k == Needle.size()) return i;
    }
    return std::string_view::npos;
}

std::string SizeText(int64_t Size) {
    std::string s;
    FormatByteSize(true, s, Size);
    return s;
}

// The placeholders of Text replaced in one pass; Link is null outside a
// repeated or ZIP block, where only the expiry values are replaced.
std::string FillPlaceholders(std::string_view Text, const TParcelinkTemplateValues& V, const TParcelinkLink* Link,
                             size_t Index, bool HTML) {
    auto esc = [HTML](const std::string& s) { return HTML ? EncodeXMLText(s) : s; };
    std::string out;
    out.reserve(Text.size());
    size_t i = 0;
    while (i < Text.size()) {
        if (Text[i] != '%') {
            out += Text[i++];
            continue;
        }
        const size_t close = Text.find('%', i + 1);
        if (close == std::string_view::npos || close - i > 12) {
            out += Text[i++];
            continue;
        }
        const std::string name = LowerCase(Text.substr(i + 1, close - i - 1));
        bool known = true;
        if (name == "expire")
            out += esc(std::to_string(V.Expiration));
        else if (name == "expiredate")
            out += esc(V.Expiration > 0 ? V.ExpireDate : std::string());
        else if (Link && name == "file")
            out += esc(Link->Name);
        else if (Link && name == "size")
            out += esc(SizeText(Link->Size));
        else if (Link && name == "index")
            out += esc(std::to_string(Index));
        else if (Link && name == "count")
            out += esc(std::to_string(V.Links.size()));
        else if (Link && name == "url")
            out += Link->URL;
        else
            known = false;
        if (known) {
            i = close + 1;
        } else {
            out += '%';
            ++i;
        }
    }
    return out;
}

// The expire and noexpire blocks kept (without their markers) or removed.
std::string ApplyExpiryBlocks(std::string_view Text, bool Expires) {
    struct TBlock {
        std::string_view Open, Close;
        bool Keep;
    };
    const TBlock blocks[] = {{"<parcelink:expire>", "</parcelink:expire>", Expires},
                             {"<parcelink:noexpire>", "</parcelink:noexpire>", !Expires}};
    std::string text(Text);
    for (const TBlock& b : blocks) {
        std::string out;
        size_t pos = 0;
        for (;;) {
            const size_t open = FindNoCase(text, b.Open, pos);
            const size_t close = open == std::string::npos ? open : FindNoCase(text, b.Close, open + b.Open.size());
            if (close == std::string::npos) break;
            out.append(text, pos, open - pos);
            if (b.Keep) out.append(text, open + b.Open.size(), close - open - b.Open.size());
            pos = close + b.Close.size();
        }
        out.append(text, pos, std::string::npos);
        text = std::move(out);
    }
    return text;
}

// The N of a "<parcelink:zip ...>" tag's attributes; 0 when there is none
// or it is not a number.
size_t ZipCount(std::string_view Attributes) {
    const std::string value = GetHeaderParam("count", Attributes, ' ', true, false, '"');
    if (value.empty() || value.size() > 9) return 0;
    size_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    return n;
}

constexpr std::string_view ZipOpen = "<parcelink:zip";
constexpr std::string_view ZipClose = "</parcelink:zip>";
constexpr std::string_view RepeatOpen = "<parcelink:template>";
constexpr std::string_view RepeatClose = "</parcelink:template>";

// A ZIP or repeated block found from Pos: its kind, start, content and end.
struct TFoundBlock {
    bool Zip = false;
    size_t Start = std::string::npos, ContentStart = 0, ContentEnd = 0, End = 0;
    size_t Count = 0;
};

TFoundBlock NextBlock(std::string_view Text, size_t Pos) {
    TFoundBlock found;
    size_t from = Pos;
    while (from < Text.size()) {
        const size_t zip = FindNoCase(Text, ZipOpen, from);
        const size_t rep = FindNoCase(Text, RepeatOpen, from);
        if (zip == std::string_view::npos && rep == std::string_view::npos) return found;
        TFoundBlock b;
        if (zip != std::string_view::npos && (rep == std::string_view::npos || zip < rep)) {
            const size_t gt = Text.find('>', zip + ZipOpen.size());
            const char after = zip + ZipOpen.size() < Text.size() ? Text[zip + ZipOpen.size()] : '\0';
            if (gt == std::string_view::npos || (after != '>' && after != ' ' && after != '\t')) {
                from = zip + ZipOpen.size();
                continue;
            }
            b.Zip = true;
            b.Start = zip;
            b.ContentStart = gt + 1;
            b.Count = ZipCount(Text.substr(zip + ZipOpen.size(), gt - zip - ZipOpen.size()));
            const size_t close = FindNoCase(Text, ZipClose, b.ContentStart);
            if (close == std::string_view::npos) {
                from = b.ContentStart;
                continue;
            }
            b.ContentEnd = close;
            b.End = close + ZipClose.size();
        } else {
            b.Start = rep;
            b.ContentStart = rep + RepeatOpen.size();
            const size_t close = FindNoCase(Text, RepeatClose, b.ContentStart);
            if (close == std::string_view::npos) {
                from = b.ContentStart;
                continue;
            }
            b.ContentEnd = close;
            b.End = close + RepeatClose.size();
        }
        return b;
    }
    return found;
}

// ---- Answers of the groupware service ----

// One groupware call; empty when the service cannot be reached.
std::string Call(std::string_view Function, std::string_view A1, std::string_view A2 = {}, std::string_view A3 = {},
                 std::string_view A4 = {}) {
    std::string reply;
    if (!CallGroupwareService(reply, Function, A1, A2, A3, A4, {}, GroupwareCallTimeOut)) reply.clear();
    return reply;
}

// A session or group-session id: one short line of printable ASCII.
bool IsToken(std::string_view Text) {
    if (Text.empty() || Text.size() > 255) return false;
    for (char c : Text)
        if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
    return true;
}

// A decimal number other than 0.
bool IsNonZeroNumber(std::string_view Text) {
    const std::string t = Trim(Text);
    if (t.empty() || t.size() > 18) return false;
    bool nonZero = false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 0 && t[i] == '-' && t.size() > 1) continue;
        if (t[i] < '0' || t[i] > '9') return false;
        if (t[i] != '0') nonZero = true;
    }
    return nonZero;
}

// A link that may go into a header value and an HTML attribute as it is.
bool IsSafeLink(std::string_view URL) {
    if (URL.size() > 2048) return false;
    const std::string lower = LowerCase(URL.substr(0, 8));
    const size_t scheme = lower.rfind("http://", 0) == 0 ? 7 : lower.rfind("https://", 0) == 0 ? 8 : 0;
    if (scheme == 0 || URL.size() == scheme) return false;
    for (char c : URL) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 32 || b >= 127 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`')
            return false;
    }
    return true;
}

// An absolute path with "/" read as "\\", empty and "." steps dropped and
// each ".." taking the step before it; empty for a relative path, a control
// byte, or a ".." that would climb above the path's start.
std::string NormalisedPath(std::string_view Path) {
    if (Path.empty()) return {};
    for (char c : Path)
        if (static_cast<unsigned char>(c) < 32) return {};
    const bool rooted = Path.front() == '\\' || Path.front() == '/';
    std::vector<std::string_view> steps;
    size_t start = 0;
    while (start <= Path.size()) {
        size_t end = Path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = Path.size();
        const std::string_view step = Path.substr(start, end - start);
        start = end + 1;
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            // A drive ("c:") is the start of the path, not a step.
            if (steps.empty() || (!rooted && steps.size() == 1)) return {};
            steps.pop_back();
            continue;
        }
        // Only the first step of an unrooted path may name a drive.
        if (step.find(':') != std::string_view::npos && (rooted || !steps.empty())) return {};
        steps.push_back(step);
    }
    if (!rooted && (steps.empty() || steps.front().find(':') == std::string_view::npos)) return {};
    std::string out;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0 || rooted) out += '\\';
        out.append(steps[i]);
    }
    return out;
}

bool IsInside(const std::string& Path, std::string Folder) {
    if (Folder.empty()) return false;
    if (Folder.back() != '\\' && Folder.back() != '/') Folder += '\\';
    return Path.size() > Folder.size() && SameText(std::string_view(Path).substr(0, Folder.size()), Folder);
}

// The file a storage path names, made native, when it is the new file of
// attachment Id of Item: inside one of the store's Folders once "..", "."
// and either separator are resolved and links followed, in the item's
// folder, and there and empty; else empty. The path comes from the
// groupware service, and whatever it names is written to. Only where the
// file really is counts: the service may spell the store through a link
// this process does not, or the other way round.
std::string StorageFile(std::string_view Path, std::string_view Item, std::string_view Id,
                        const std::vector<std::string>& Folders) {
    const std::string native = NormalisedPath(Path);
    const std::string tail = "\\" + std::string(Item) + "\\" + std::string(Id);
    if (native.size() <= tail.size() || native.compare(native.size() - tail.size(), tail.size(), tail) != 0) return {};
    if (!FileExistsByName(native, true) || FileSizeByName(native, true) != 0) return {};
    const std::string real = FromOsPath(GetFinalPathName(native, true));
    for (const std::string& folder : Folders) {
        const std::string root = NormalisedPath(folder);
        const std::string realRoot = FromOsPath(GetFinalPathName(root, true));
        if (!realRoot.empty() && IsInside(real, realRoot)) return native;
    }
    return {};
}

std::string LastErrorCode(std::string_view Session) {
    const std::string error = Call("GetLastError", Session);
    return Trim(error.substr(0, error.find(':')));
}

// The logged-in super user acting for the target account, with the target
// folder open, and the folders the groupware keeps that account's
// attachment files in.
struct TTarget {
    std::string Session, Group, Folder;
    std::vector<std::string> Store;
};

// The account's mailbox's attachment folder when attachments live in
// mailboxes, and the groupware's attachment root (the installation folder
// when none is set), which holds them otherwise.
std::vector<std::string> StoreFolders(std::string_view Account) {
    std::vector<std::string> folders;
    if (SharedSettings().AttachmentsInMailbox) {
        std::string box;
        GetMailboxPathOfAddress(Account, /*StoredOnly=*/false, box);
        if (!box.empty()) folders.push_back(box + (box.back() == '\\' ? "" : "\\") + "~gw\\attachments\\");
    }
    const std::string root = GWAttachmentRoot();
    folders.push_back(root.empty() ? GetInstallPath() : MakeAttachmentPathAbsolute(root));
    return folders;
}

bool OpenTarget(TSMTPConnection& Conn, const TContentFilterParcelink& Settings, TTarget& Target) {
    const TmailStructure& s = MailSettings();
    Target.Session = Call("LoginUser", s.GroupwareSuperUser.View(), s.GroupwareSuperUserPassword.View());
    if (!IsToken(Target.Session)) {
        Target.Session.clear();
        return false;
    }
    const std::string account = ExpandSystemVariables(Conn, Settings.Account, false, false);
    Call("CreateUser", Target.Session, account);
    Call("SubstituteUser", Target.Session, account);
    Target.Store = StoreFolders(account);
    Target.Group = Call("OpenGroup", Target.Session, "*");
    if (!IsToken(Target.Group)) return false;
    std::string folder = Settings.Folder.empty() ? std::string("Files") : Settings.Folder;
    for (char& c : folder)
        if (c == '/') c = '\\';
    Target.Folder = Call("OpenFolder", Target.Group, folder);
    if (!IsToken(Target.Folder)) {
        Call("AddFolder", Target.Group, folder, "F");
        Target.Folder = Call("OpenFolder", Target.Group, folder);
    }
    return IsToken(Target.Folder);
}

void CloseTarget(const TTarget& Target) {
    if (!Target.Session.empty()) Call("LogoutUser", Target.Session);
}

// The link of a stored attachment (or of the ZIP, Item "TICKET"): a ticket
// link when anonymous, shortened when the shortener is on; the URL
// otherwise. Empty when the answer is not a usable link.
std::string LinkOf(const TTarget& Target, bool Shorten, std::string_view Item, std::string_view Name,
                   std::string_view Mode) {
    std::string link = Call("GetAttachmentPath", Target.Folder, Item, Name, Mode);
    if (Shorten && SharedSettings().URLShortener) link = ShortenURL(link, false);
    return IsSafeLink(link) ? link : std::string();
}

struct TStoredFile {
    TAttachmentObject* Attachment = nullptr;
    TFileTime Time = 0;
};

// Stores one attachment as a file item; false with Code 1 or 2.
bool StoreAttachment(const TTarget& Target, const TContentFilterParcelink& Settings, TAttachmentObject& A,
                     int32_t& Code) {
    Code = 2;
    const TDateTime now = Now();
    uint16_t hour = 0, minute = 0, sec = 0, msec = 0;
    DecodeTime(now, hour, minute, sec, msec);
    const uint32_t unixNow = DateTimeToUnixTime(NowUTC());
    const std::string name = URLEncode(A.AttachmentName);
    const std::string size = std::to_string(A.Size);
    const int64_t expire = Settings.Expiration > 0 ? int64_t{unixNow} + int64_t{Settings.Expiration} * 86400 : 0;
    const std::string event = "EvnClass=F&EvnShareType=U&EvnRID=" + name + "&EvnTitle=" + name +
                              "&EvnLocation=" + name + "&EvnComplete=" + size +
                              "&EvnStartDate=" + std::to_string(DateToJulianDay(Date())) +
                              "&EvnStartTime=" + std::to_string(hour * 60 + minute) +
                              "&EvnExpire=" + std::to_string(expire) + "&" + Settings.GWParams;
    const std::string item = Trim(Call("AddEventInfo", Target.Folder, event, "", ""));
    if (!IsAttachmentID(item)) return false;
    const std::string params = "AttName=" + name + "&AttDesc=" + name + "&AttType=F&AttSize=" + size +
                               "&AttTime=" + std::to_string(unixNow) + "&";
    const std::string id = Trim(Call("AddAttachment", Target.Folder, item, params));
    bool ok = IsSafeAttachmentName(id);
    if (ok) {
        // The storage path must be the file the service has just made: an
        // answer naming anything else is never written to.
        const std::string path =
            StorageFile(Call("GetAttachmentPath", Target.Folder, item, id, "LOCK"), item, id, Target.Store);
        // The attachment is copied in; a moved server file is deleted only
        // when the whole action is done (see RunParcelinkAction).
        ok = !path.empty() && CopyFileSafe(A.AttachmentFile, path, false, true, true);
        const std::string unlock = Call("GetAttachmentPath", Target.Folder, item, id, "UNLOCK");
        ok = ok && IsNonZeroNumber(unlock);
        if (!ok && LastErrorCode(Target.Session) == "9") Code = 1;
    }
    if (ok) {
        A.Data = LinkOf(Target, Settings.Anonymous, item, id, Settings.Anonymous ? "TICKET" : "URL");
        // No usable link, no way to the file: the attachment failed.
        ok = !A.Data.empty();
    }
    if (!ok) {
        Call("DeleteAttachments", Target.Folder, item);
        Call("DeleteEvent", Target.Folder, item, "0", ";NORECOVERY");
        return false;
    }
    A.Ex = item + "/" + id;
    Code = 0;
    return true;
}

// The text of a template file (relative names from the configuration
// folder); Found false when there is no such file.
std::string TemplateFile(std::string_view Name, bool& Found) {
    Found = false;
    const std::string name = Trim(Name);
    if (name.empty()) return {};
    std::string path;
    ExpandConfigPath(name, "", false, false, path);
    if (!FileExistsByName(path, true)) return {};
    std::string text;
    LoadFileToString(path, false, true, true, nullptr, text);
    Found = true;
    return text;
}

// The text and HTML template of a "text;html" pair.
void TemplatePair(std::string_view Pair, bool Header, std::string& Text, std::string& HTML) {
    const size_t semi = Pair.find(';');
    bool found = false;
    Text = TemplateFile(Pair.substr(0, semi), found);
    if (!found) Text = Header ? std::string(BuiltInText) : std::string(BuiltInFooter);
    HTML = semi == std::string_view::npos ? std::string() : TemplateFile(Pair.substr(semi + 1), found);
    if (semi == std::string_view::npos || !found) HTML = Header ? std::string(BuiltInHTML) : std::string(BuiltInFooter);
}

// The header and footer pairs of the settings, else of parcelink.dat.
void TemplateNames(const TContentFilterParcelink& Settings, std::string& Header, std::string& Footer) {
    Header = Settings.HeaderFile;
    Footer = Settings.FooterFile;
    if (!Header.empty() || !Footer.empty()) return;
    std::string text;
    LoadFileToString(GetConfigPath() + "parcelink.dat", false, true, true, nullptr, text);
    int found = 0;
    size_t start = 0;
    while (start < text.size() && found < 2) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(StripComments(text.substr(start, end - start), 0));
        start = end + 1;
        if (line.empty()) continue;
        (found++ == 0 ? Header : Footer) = line;
    }
}

// A "data:" pair for AddHeaderFooter; " " (nothing added) for the built-in
// blank footer.
std::string InlinePair(const std::string& Text, const std::string& HTML) {
    if (Text == BuiltInFooter && HTML == BuiltInFooter) return std::string(BuiltInFooter);
    return "data:" + URLEncode(Text) + ";data:" + URLEncode(HTML);
}

// The ZIP's name: the newest file date as "yyyy-mm-dd_hh-nn.zip".
std::string ZipName(TFileTime Newest) {
    const int32_t dos = FileTimeToDosDateTime(Newest);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d.zip", ((dos >> 25) & 0x7f) + 1980, (dos >> 21) & 0xf,
                  (dos >> 16) & 0x1f, (dos >> 11) & 0x1f, (dos >> 5) & 0x3f);
    return buf;
}

// Replaces Message by Copy, flushed; false (Copy deleted) when it cannot.
bool ReplaceMessage(const std::string& Copy, const std::string& Message) {
    if (Copy.empty()) return false;
    if (MoveFileFlush(Copy, Message, true)) return true;
    DeleteFileByName(Copy, true);
    return false;
}

std::string ExpandVariables(TSMTPConnection& Conn, const std::string& Text) {
    return ExpandSystemVariables(Conn, Text, false, false);
}

} // namespace

std::string ExpandParcelinkTemplate(std::string_view Template, const TParcelinkTemplateValues& Values, bool HTML) {
    const std::string text = ApplyExpiryBlocks(Template, Values.Expiration > 0);
    std::string out;
    size_t pos = 0;
    for (;;) {
        const TFoundBlock b = NextBlock(text, pos);
        if (b.Start == std::string::npos) break;
        out += FillPlaceholders(std::string_view(text).substr(pos, b.Start - pos), Values, nullptr, 0, HTML);
        const std::string_view content = std::string_view(text).substr(b.ContentStart, b.ContentEnd - b.ContentStart);
        if (b.Zip) {
            if (Values.HasZip && Values.Links.size() >= b.Count)
                out += FillPlaceholders(content, Values, &Values.Zip, 1, HTML);
        } else {
            for (size_t i = 0; i < Values.Links.size(); ++i)
                out += FillPlaceholders(content, Values, &Values.Links[i], i + 1, HTML);
        }
        pos = b.End;
    }
    out += FillPlaceholders(std::string_view(text).substr(pos), Values, nullptr, 0, HTML);
    return out;
}

bool ParcelinkTemplateWantsZip(std::string_view Template, size_t Count) {
    size_t pos = 0;
    for (;;) {
        const TFoundBlock b = NextBlock(Template, pos);
        if (b.Start == std::string::npos) return false;
        if (b.Zip && Count >= b.Count) return true;
        pos = b.End;
    }
}

std::string_view ParcelinkBuiltInHeader(bool HTML) { return HTML ? BuiltInHTML : BuiltInText; }

std::string ParcelinkLinkHeader(const TParcelinkLink& Link, bool All) {
    std::string name;
    for (char c : Link.Name) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) continue;
        if (c == '"' || c == '\\') name += '\\';
        name += c;
    }
    std::string value = "size=\"" + std::to_string(Link.Size) + "\"; name=\"" + name + "\"; url=\"" + Link.URL + "\"";
    if (All) value += "; all=\"true\"";
    return value;
}

std::string ParcelinkStoreFolder() {
    std::string root = MailSettings().MailRoot.Str();
    if (!root.empty() && root.back() != '\\') root += '\\';
    return root + "~parcelink\\";
}

std::string ParcelinkFileHash(std::string_view Path, bool Copy) {
    // Made and read here rather than configured: the key never leaves the
    // server, so no header made elsewhere can carry a valid hash.
    const std::string file = GetConfigPath() + std::string(KeyFileName);
    std::string key;
    LoadFileToString(file, false, true, false, nullptr, key);
    if (key.empty() && !FileExistsByName(file, true)) {
        unsigned char raw[32];
        if (GetSystemRandom(raw, sizeof raw)) {
            std::string hex;
            static const char digits[] = "0123456789abcdef";
            for (unsigned char b : raw) {
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            CreatePrivateFile(file, hex, true);
        }
        // Whoever made it first, its key is the one.
        LoadFileToString(file, false, true, false, nullptr, key);
    }
    key = Trim(key);
    if (key.size() != 64) return {};
    const std::string mac = HMACSHA256(key, std::string(Copy ? "1" : "0") + std::string(Path));
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : mac) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

bool ResolveParcelinkServerFile(std::string_view Params, TParcelinkServerFile& File) {
    File = TParcelinkServerFile();
    // A parameter as written: GetHeaderParam gives it with its backslashes
    // and quotes escaped.
    auto param = [Params](std::string_view Name) {
        const std::string quoted = GetHeaderParam(Name, Params);
        std::string value;
        for (size_t i = 0; i < quoted.size(); ++i) {
            if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
            value += quoted[i];
        }
        return value;
    };
    const std::string path = param("path");
    const std::string hash = Trim(param("hash"));
    const std::string copy = Trim(param("copy"));
    if (path.empty() || hash.empty() || copy.empty()) return false;
    const bool doCopy = IsNonZeroNumber(copy);
    // A stored file is taken only under the server's own key and only from
    // its store: an MD5 of a known folder and the path, as a forged header
    // could give it, would hand over (or remove) any file the server reads.
    const std::string expected = ParcelinkFileHash(path, doCopy);
    if (expected.empty() || !SecretsEqual(LowerCase(hash), expected)) return false;
    std::string native = path;
    for (char& c : native)
        if (c == '/') c = '\\';
    size_t start = 0;
    while (start <= native.size()) {
        size_t end = native.find('\\', start);
        if (end == std::string::npos) end = native.size();
        const std::string_view step = std::string_view(native).substr(start, end - start);
        if (step == "." || step == "..") return false;
        start = end + 1;
    }
    const std::string store = ParcelinkStoreFolder();
    if (native.size() <= store.size() || native.compare(0, store.size(), store) != 0) return false;
    if (!FileExistsByName(native, true)) return false;
    // A link inside the store may lead anywhere: the file's real place counts.
    std::string realStore = GetFinalPathName(store, true);
    const std::string realFile = GetFinalPathName(native, true);
    if (realStore.empty() || realFile.empty()) return false;
    if (realStore.back() != '\\' && realStore.back() != '/')
        realStore += realFile.find('/') != std::string::npos ? '/' : '\\';
    if (realFile.size() <= realStore.size() || realFile.compare(0, realStore.size(), realStore) != 0) return false;
    File.Path = native;
    File.ContentID = param("cid");
    File.Copy = doCopy;
    return true;
}

bool RunParcelinkAction(TSMTPConnection& Conn, const TContentFilterParcelink& Settings, int32_t& Code) {
    const std::string message = Conn.FileName.Str();
    Code = 2;
    if (IsSMIMEContent(GetFileHeaderText(message))) {
        Code = 4;
        return false;
    }
    std::string temp;
    GetUniqueTempFileName("", false, temp);
    temp += "\\";
    TAttachmentObjects list;
    bool incomplete = false;
    ParseMessageAttachments(message, temp, list, /*UTF8Names=*/true, /*ListOnly=*/false,
                            /*KeepCollidingNames=*/false, /*NoHtmlNames=*/true, 0, &incomplete);
    auto dropTemp = [&temp] { DeleteDirRec(temp, "*", true, false, false, true); };
    if (list.empty()) {
        dropTemp();
        Code = 5;
        return false;
    }
    // Parts are stripped by name, and a part past the listing limit may
    // share a listed part's name: it would leave the message unstored. Such
    // a message keeps its attachments, as when none is left to store.
    if (incomplete) {
        dropTemp();
        Code = 6;
        return false;
    }
    static constexpr std::string_view kept[] = {"application/x-pkcs7-signature", "application/x-pkcs7-mime",
                                                "application/pkcs7-signature", "application/pkcs7-mime",
                                                "text/calendar"};
    std::vector<TStoredFile> stored;
    for (TAttachmentObject& a : list) {
        const std::string type = Trim(a.ContentType.substr(0, a.ContentType.find(';')));
        bool keep = a.NonBoundary || !a.ContentID.empty();
        for (std::string_view k : kept) keep = keep || SameText(type, k);
        a.ActionType = keep ? vtNone : vtRemove;
    }
    // The parts are stripped by name: a part of the same name as one the
    // exclusions keep would take that one with it, out of the message and
    // into no folder, so it stays too.
    for (TAttachmentObject& a : list) {
        if (a.ActionType != vtRemove) continue;
        for (const TAttachmentObject& k : list)
            if (k.ActionType == vtNone && k.ContentID.empty() && SameText(k.AttachmentName, a.AttachmentName))
                a.ActionType = vtNone;
        if (a.ActionType == vtRemove) stored.push_back({&a, 0});
    }
    if (stored.empty()) {
        dropTemp();
        Code = 6;
        return false;
    }
    std::string backup;
    // Matched by Content-ID too, so a kept part of the same name stays.
    if (!StripAttachments(message, &list, "", "", &backup, true) || backup.empty()) {
        dropTemp();
        return false;
    }

    TTarget target;
    bool done = OpenTarget(Conn, Settings, target);
    // The first failure ends the storing: the message is restored anyway.
    for (TStoredFile& f : stored) {
        if (!done) break;
        TAttachmentObject& a = *f.Attachment;
        TParcelinkServerFile server;
        a.Copy = true;  // a file of the temporary folder goes with the folder
        if (!a.Parcelink.empty() && ResolveParcelinkServerFile(a.Parcelink, server)) {
            a.AttachmentFile = server.Path;
            a.Size = FileSizeByName(server.Path, true);
            a.ContentID = server.ContentID;
            a.Copy = server.Copy;
        }
        GetFileLastWriteTime(a.AttachmentFile, true, f.Time);
        done = StoreAttachment(target, Settings, a, Code);
    }
    CloseTarget(target);
    dropTemp();

    // Links are built only for a done store; a failed one restores the
    // message below, with or without them.
    if (done) {
        TParcelinkTemplateValues values;
        values.Expiration = Settings.Expiration;
        if (Settings.Expiration > 0)
            values.ExpireDate = FormatDateTimeA("m/d/yyyy", Date() + Settings.Expiration);
        TFileTime newest = 0;
        std::string ids;
        for (const TStoredFile& f : stored) {
            values.Links.push_back({f.Attachment->AttachmentName, f.Attachment->Size, f.Attachment->Data});
            values.Zip.Size += f.Attachment->Size;
            // Joined by "|" without a last one: the groupware refuses a
            // ticket target with an empty entry.
            ids += (ids.empty() ? "" : "|") + f.Attachment->Ex;
            if (f.Time > newest) newest = f.Time;
        }
        std::string headerPair, footerPair, headerText, headerHTML, footerText, footerHTML;
        TemplateNames(Settings, headerPair, footerPair);
        TemplatePair(headerPair, true, headerText, headerHTML);
        TemplatePair(footerPair, false, footerText, footerHTML);
        // The templates' own system variables are expanded before the
        // attachment names go in: a name a sender chose is never read as a
        // variable.
        for (std::string* t : {&headerText, &headerHTML, &footerText, &footerHTML})
            if (*t != BuiltInFooter) *t = ExpandVariables(Conn, *t);
        const size_t count = values.Links.size();
        if (ParcelinkTemplateWantsZip(headerText, count) || ParcelinkTemplateWantsZip(headerHTML, count) ||
            ParcelinkTemplateWantsZip(footerText, count) || ParcelinkTemplateWantsZip(footerHTML, count)) {
            values.Zip.Name = ZipName(newest);
            TTarget again;
            if (OpenTarget(Conn, Settings, again)) {
                // The item "TICKET" is the groupware's name for a bundle.
                values.Zip.URL =
                    LinkOf(again, Settings.Anonymous, "TICKET", values.Zip.Name, "TICKET=" + URLEncode(ids));
                values.HasZip = !values.Zip.URL.empty();
            }
            CloseTarget(again);
        }
        const std::string header = InlinePair(ExpandParcelinkTemplate(headerText, values, false),
                                              ExpandParcelinkTemplate(headerHTML, values, true));
        const std::string footer = InlinePair(ExpandParcelinkTemplate(footerText, values, false),
                                              ExpandParcelinkTemplate(footerHTML, values, true));
        std::string copy;
        // A message that did not take its links is restored: the links are
        // the only way to the attachments it lost.
        done = AddHeaderFooter(message, header, footer, nullptr, false, "", false, copy) && copy != message &&
               ReplaceMessage(copy, message);
        std::vector<std::string> fields;
        for (const TParcelinkLink& l : values.Links) fields.push_back(ParcelinkLinkHeader(l, false));
        if (values.HasZip && count > 1) fields.push_back(ParcelinkLinkHeader(values.Zip, true));
        for (const std::string& field : fields) {
            if (!done) break;
            std::string withField;
            AddFileHeader(message, LinkHeaderName, field, "", false, withField);
            done = ReplaceMessage(withField, message);
        }
        if (!done) Code = 2;
    }

    if (done) {
        DeleteFileByName(backup, true);
        // A moved server file leaves the store only now: until the message
        // holds its link, a failure restores the part that names it (and two
        // parts may name the same file).
        for (const TStoredFile& f : stored)
            if (!f.Attachment->Copy) DeleteFileByName(f.Attachment->AttachmentFile, true);
        Code = 0;
        return true;
    }
    if (!MoveFileFlush(backup, message, true))
        LogSMTPTrace("Parcelink: the message could not be restored from " + backup);
    return false;
}

} // namespace corvane
