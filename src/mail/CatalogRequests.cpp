/*
 * Answers a mail request for catalog files. HandleCatalogRequest loads the catalogs and the
 * account's rights into a TCatalogRequest, then feeds it the request one line at a time through
 * ParseCatalogCommand, which picks the catalog and passes a GET to RunGet or a DIR to RunDir.
 * These only collect: result text goes to Answer through AddCatalogAnswer and files are queued in
 * Attachments. Nothing is packed, encoded or sent until the last line has run, when
 * SendCatalogAnswer writes the message to a file and hands it over, so a SENDTO on a later line
 * redirects what earlier lines asked for.
 */
#include "mail/CatalogRequests.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/LocalAddresses.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/SystemDates.h"
#include "lib/Wildcards.h"
#include "lib/XMLText.h"
#include "mail/MailboxFiles.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/NotificationMessages.h"
#include "mail/SMTPConnection.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/DataUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

// Results of one command.
enum TCatalogResult : int32_t {
    crNone = 0,
    crEnclosed = 1,
    crListing = 2,
    crBadPassword = 3,
    crBadItemPassword = 4,
    crNoCatalog = 5,
    crNoItem = 6,
    crNoRights = 7,
    crNoFile = 8,
};

constexpr int32_t MaxRequestBytes = 65536;

// Blanks outside double quotes separate the fields; the quotes go. Runs of
// blanks count as one, inside quotes too.
std::vector<std::string> SplitFields(std::string_view Line) {
    // Starting with one element means fields[0] exists even for an empty line, which
    // ParseCatalogCommand relies on. An empty pair of quotes still holds a place: GET "" x gives
    // GET, an empty field and x, because the quote resets blank and the next blank opens a new
    // field.
    std::vector<std::string> fields(1);
    bool quoted = false, blank = false;
    for (const char c : Line) {
        if (c == ' ' && blank) continue;
        blank = c == ' ';
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::string RequestField(const std::vector<std::string>& Fields, size_t Index) {
    return Index < Fields.size() ? Fields[Index] : std::string();
}

std::string SlashesToBackslashes(std::string Text) {
    std::replace(Text.begin(), Text.end(), '/', '\\');
    return Text;
}

// The folder with one trailing "\".
std::string CatalogFolder(std::string_view Path) {
    std::string folder;
    FormatDirectory(Path, /*KeepTrailingDelimiter=*/true, /*ConvertSlashes=*/true, /*ReplaceSlashes=*/true,
                    /*CollapseDoubled=*/false, folder);
    return folder;
}

std::string CatalogFileName(std::string_view Path) {
    const size_t slash = Path.find_last_of("\\/");
    return Trim(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

// A name of a request that may not be looked up below a catalog's folder:
// one that climbs out, or one with a component naming a device ("NUL",
// "com1.txt"), which the system would open instead of a file.
bool IsUnsafeName(std::string_view Name) {
    // Expects "\" between the parts, so callers run SlashesToBackslashes first. Two dots match
    // anywhere, even inside a name such as a..b.
    if (Name.find("..") != std::string_view::npos) return true;
    size_t start = 0;
    while (start <= Name.size()) {
        size_t end = Name.find('\\', start);
        if (end == std::string_view::npos) end = Name.size();
        const std::string_view part = Name.substr(start, end - start);
        // The part is tested whole and again up to its first dot: for docs\com1.txt the second
        // part is tried as com1.txt and then as com1.
        if (IsReservedName(Trim(part)) || IsReservedName(Trim(part.substr(0, part.find('.'))))) return true;
        start = end + 1;
    }
    return false;
}

// Whether Name (below Folder, "\" between its parts) passes through a link.
// A link may lead anywhere: the folder's files are those that lie in it.
bool LeadsThroughLink(const std::string& Folder, std::string_view Name) {
    std::string path = Folder;
    size_t start = 0;
    while (start < Name.size()) {
        size_t end = Name.find('\\', start);
        if (end == std::string_view::npos) end = Name.size();
        path.append(Name.substr(start, end - start));
        const uint32_t attr = GetFileAttributes(path, /*UTF8=*/false);
        if (attr == INVALID_FILE_ATTRIBUTES) return false;
        if (attr & faSymLink) return true;
        path += '\\';
        start = end + 1;
    }
    return false;
}

// Name without its empty and "." parts: one spelling per file of a folder.
std::string CanonicalName(std::string_view Name) {
    // The name .\docs\\a.txt becomes docs\a.txt, and a leading "\" disappears. RunGet needs this
    // before it looks for a "\" to detect sub-folders, and so that AddAttachment can compare paths
    // as plain text. A ".." part is kept for IsUnsafeName to find.
    std::string r;
    size_t start = 0;
    while (start <= Name.size()) {
        size_t end = Name.find('\\', start);
        if (end == std::string_view::npos) end = Name.size();
        const std::string_view part = Name.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!r.empty()) r += '\\';
            r.append(part);
        }
        start = end + 1;
    }
    return r;
}

// Adds a file to the answer once: a request repeating a GET (in any
// spelling) would otherwise grow the answer by the file each time.
void AddAttachment(TCatalogRequest& R, const std::string& Path, const std::string& Name, bool Pack) {
    for (const TCatalogAttachment& a : R.Attachments)
        if (a.Path == Path && a.Pack == Pack) return;
    R.Attachments.push_back({Path, Name, Pack});
}

// The file path of item Item (lower case) in a catalog's Items; false when
// it is not listed.
bool FindListedItem(const TCatalogItem& Catalog, const std::string& Item, std::string& Path) {
    // The added line feed lets the first line match like the others. Searching for line feed, name
    // and "|" together keeps item a from matching the end of a longer name, as in data|.
    const std::string items = "\n" + LowerCase(Catalog.Items);
    const size_t at = items.find("\n" + Item + "|");
    if (at == std::string::npos) return false;
    // start counts in items, which has one extra byte in front. For Items a|C:\X.txt and item a,
    // at is 0 and start is 3; in Catalog.Items the path begins at 2, hence start - 1 below. Trim
    // also drops the carriage return of a CRLF line.
    const size_t start = at + Item.size() + 2;
    const size_t end = items.find('\n', start);
    // The path keeps its case: it is cut from the original text.
    Path = Trim(std::string_view(Catalog.Items).substr(start - 1, end == std::string::npos ? std::string::npos
                                                                                          : end - start));
    return true;
}

std::string ListingTime(int32_t DosTime) {
    const TDateTime t = FileDateToDateTimeSafe(DosTime);
    return FormatDateTime("t", t) + " " + FormatDateTime("ddddd", t);
}

// "%s, %s bytes, %s" for a file.
std::string ListingLine(std::string_view Name, int64_t Size, int32_t DosTime) {
    return std::string(Name) + ", " + std::to_string(Size) + " bytes, " + ListingTime(DosTime) + "\r\n";
}

void AddListing(const TCatalogItem& Catalog, const std::string& SubFolder, std::string& Answer) {
    // Listed items belong to no folder, so they appear only in the top listing. Lines without "|"
    // and items whose file is missing are left out.
    if (SubFolder.empty()) {
        size_t start = 0;
        const std::string& items = Catalog.Items;
        while (start < items.size()) {
            size_t end = items.find('\n', start);
            if (end == std::string::npos) end = items.size();
            const std::string_view line = std::string_view(items).substr(start, end - start);
            const size_t bar = line.find('|');
            if (bar != std::string_view::npos) {
                const std::string path = Trim(line.substr(bar + 1));
                if (FileExistsByName(path, false))
                    Answer += ListingLine(Trim(line.substr(0, bar)), FileSizeByName(path, false),
                                          FileAgeByName(path, false));
            }
            start = end + 1;
        }
    }
    if (!Catalog.PathEnabled || Catalog.Path.empty()) return;
    const std::string folder = CatalogFolder(Catalog.Path) + (SubFolder.empty() ? "" : SubFolder + "\\");
    struct TEntry {
        std::string Name;
        int64_t Size;
        int32_t Time;
        bool Folder;
    };
    std::vector<TEntry> entries;
    TSearchRec sr;
    if (FindFirst(folder + "*", faAnyFile, sr) == 0) {
        // continue jumps to the FindNext condition, so a skipped entry still advances the search.
        // The test on the first character drops "." and ".." together with other names that begin
        // with a dot.
        do {
            // Links are none of the folder's files (they may lead out of it).
            if (sr.Name.empty() || sr.Name[0] == '.' || (sr.Attr & faSymLink)) continue;
            entries.push_back({sr.Name, sr.Size, sr.Time, (sr.Attr & faDirectory) != 0});
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
    // The system gives its entries in no particular order.
    std::sort(entries.begin(), entries.end(), [](const TEntry& A, const TEntry& B) { return A.Name < B.Name; });
    for (const TEntry& e : entries)
        Answer += e.Folder ? e.Name + "\\\r\n" : ListingLine(e.Name, e.Size, e.Time);
}

// The text of a result line; each is followed by an empty line.
void AddCatalogAnswer(TCatalogRequest& R, int32_t Result, const std::string& Catalog, const std::string& Item,
                      const std::string& PathText, const std::string& ListingText) {
    std::string line;
    switch (Result) {
    case crEnclosed:
        line = "Enclosed item " + Item + " [" + CatalogFileName(PathText) + "] from the catalog " + Catalog;
        break;
    case crListing:
        R.Answer += "The " + Catalog + " catalog contains the following files:\r\n\r\n" + ListingText + "\r\n";
        return;
    // Both password failures read the same, so the reply does not tell which of the two was wrong.
    case crBadPassword:
    case crBadItemPassword: line = "Incorrect password"; break;
    case crNoCatalog:
    case crNoItem: line = "Catalog or item " + Trim(PathText) + " not found"; break;
    case crNoRights: line = "Insufficient rights"; break;
    case crNoFile: line = "File " + Trim(PathText) + " not found"; break;
    default: return;
    }
    R.Answer += line + "\r\n\r\n";
}

void RunGet(TCatalogRequest& R, const TCatalogItem& Catalog, const std::string& Item, const std::string& ItemPass) {
    // The item password is checked before any lookup, so a wrong one gives the same answer whether
    // or not the item exists. The comparison minds case, unlike that of the catalog's name.
    if (!Catalog.Pass.empty() && Catalog.Pass != ItemPass) {
        AddCatalogAnswer(R, crBadItemPassword, Catalog.Name, Item, {}, {});
        return;
    }
    std::string path;
    // A listed item wins over a folder file of the same name and needs no PathEnabled, since its
    // path comes from the catalog itself.
    if (FindListedItem(Catalog, LowerCase(Item), path)) {
        if (!FileExistsByName(path, false)) {
            AddCatalogAnswer(R, crNoFile, Catalog.Name, Item, path, {});
            return;
        }
        AddAttachment(R, path, CatalogFileName(path), false);
        AddCatalogAnswer(R, crEnclosed, Catalog.Name, Item, path, {});
        return;
    }
    // Without a folder there is nothing to fetch from: an empty PATH would
    // take names relative to wherever the process runs.
    if (!Catalog.PathEnabled || Catalog.Path.empty()) {
        AddCatalogAnswer(R, crNoItem, Catalog.Name, Item, Item, {});
        return;
    }
    // The order matters: slashes are turned first so that a/b and a\b split alike, then the name
    // is reduced, and only the reduced name is tested and joined to the folder.
    const std::string name = CanonicalName(SlashesToBackslashes(Item));
    const std::string folder = CatalogFolder(Catalog.Path);
    if (IsUnsafeName(name) || (name.find('\\') != std::string::npos && !Catalog.Recursive) ||
        LeadsThroughLink(folder, name)) {
        AddCatalogAnswer(R, crNoFile, Catalog.Name, Item, Item, {});
        return;
    }
    path = folder + name;
    // The archive is only queued here; WriteAttachment packs it. A PackageName of docs has no dot
    // and becomes docs.zip, an empty one gives package.zip. The answer names the archive as the
    // item and the requested file in brackets, as in Enclosed item docs.zip [a.txt].
    if (Catalog.Package) {
        std::string archive = Catalog.PackageName.empty() ? std::string("package.zip") : Catalog.PackageName;
        if (archive.find('.') == std::string::npos) archive += ".zip";
        AddAttachment(R, path, archive, true);
        AddCatalogAnswer(R, crEnclosed, Catalog.Name, archive, path, {});
        return;
    }
    if (!FileExistsByName(path, false)) {
        AddCatalogAnswer(R, crNoFile, Catalog.Name, Item, Item, {});
        return;
    }
    AddAttachment(R, path, CatalogFileName(path), false);
    AddCatalogAnswer(R, crEnclosed, Catalog.Name, Item, path, {});
}

void RunDir(TCatalogRequest& R, const TCatalogItem& Catalog, const std::string& Item) {
    std::string sub;
    // Without PathEnabled and Recursive the sub-folder asked for is ignored and the top of the
    // catalog is listed. Trailing "\" are cut because AddListing appends its own.
    if (!Item.empty() && Catalog.PathEnabled && Catalog.Recursive) {
        sub = SlashesToBackslashes(Item);
        // A name that could leave the folder lists the catalog's top folder.
        while (!sub.empty() && sub.back() == '\\') sub.pop_back();
        if (IsUnsafeName(sub) || LeadsThroughLink(CatalogFolder(Catalog.Path), sub)) sub.clear();
    }
    std::string listing;
    AddListing(Catalog, sub, listing);
    AddCatalogAnswer(R, crListing, Catalog.Name, Item, {}, listing);
}

// The name as one Q-encoded word that can stand inside double quotes.
std::string AttachmentNameWord(std::string_view Name) {
    const std::string word = EncodeHeaderWord(Name, "utf-8", teQuotedPrintable);
    std::string r;
    // A quote would end the quoted name parameter and a backslash would escape the next character,
    // so both are replaced by their hex codes.
    for (const char c : word) r += c == '"' ? "=22" : c == '\\' ? "=5C" : std::string(1, c);
    return r;
}

// Writes one attachment part; nothing when its file cannot be read or
// packed.
void WriteAttachment(TTextFile& F, const std::string& Boundary, const TCatalogAttachment& A) {
    // archive stays empty unless packing is asked for, which is how the last line knows that there
    // is a temporary file to delete; the catalog's own file is not touched.
    std::string file = A.Path, archive;
    if (A.Pack) {
        GetUniqueTempFileName(".zip", /*SkipFolderCheck=*/false, archive);
        if (!PackToArchive(archive, A.Path, /*Append=*/false, {}, {}, /*Recurse=*/true, 0, 0,
                           /*DeleteAfter=*/false, {}, /*OwnFormat=*/false, zcDefault, /*IncludeHidden=*/false, {}, 0,
                           /*NamesAreUTF8=*/false, {}, {}) ||
            !FileExistsByName(archive, false)) {
            DeleteFileByName(archive, false);
            return;
        }
        file = archive;
    }
    if (FileExistsByName(file, false)) {
        Write(F, "--" + Boundary + "\r\n");
        Write(F, "Content-Type: application/octet-stream; name=\"" + AttachmentNameWord(HeaderSafe(A.Name)) +
                     "\"\r\n");
        Write(F, "Content-Transfer-Encoding: base64\r\n\r\n");
        Base64EncodeFile(F, file, nullptr, /*UTF8Name=*/false);
        Write(F, "\r\n");
    }
    if (!archive.empty()) DeleteFileByName(archive, false);
}

std::string AnswerAddress(TSMTPConnection& Conn, const TCatalogRequest& R) {
    if (!R.SendTo.empty()) return R.SendTo;
    for (const char* field : {"Reply-To: ", "From: "}) {
        // The first header that is not blank decides, even if no usable address comes out of it:
        // From is not tried after a bad Reply-To, and SendCatalogAnswer then sends nothing.
        const std::string value = GetFileHeaderValue(Conn.FileName.View(), field);
        if (!Trim(value).empty()) return ExtractEmailAddress(DecodeHeaderText(value, hdRaw), /*Bare=*/false);
    }
    return Conn.Public.From.Str();
}

void SendCatalogAnswer(TSMTPConnection& Conn, const TUserSetting& Catalog, std::string_view Address,
                       const TCatalogRequest& R) {
    const std::string to = AnswerAddress(Conn, R);
    // The answer goes to one address: a text that is none, or one that
    // would split into several, gets no answer.
    std::string path = to, reply;
    if (to.empty() || to == "<>" || to.find_first_of(",; \t") != std::string::npos || !IsSingleReplyAddress(to) ||
        !ParseSMTPPath(path, reply, /*RequireDomain=*/true)) {
        LogLine(ltSMTP, "SYSTEM", "Catalog request: no valid answer address (" + HeaderSafe(to) + ")");
        return;
    }
    const std::string own = ExtractEmailAddress(Address);
    // The answer travels on a connection record of its own, so the request's sender, file and
    // message ID in Conn stay as they are. RecurseCount is copied so that the answer continues the
    // request's count. From here every way out resets the record first.
    auto answer = std::make_unique<TSMTPConnection>();
    answer->ClientSocket = Conn.ClientSocket;
    answer->Public.RecurseCount = Conn.Public.RecurseCount;
    // With the default the envelope sender is empty, and by the SMTP rules an undeliverable answer
    // then causes no bounce.
    switch (Catalog.CatalogSender) {
    case lsSender: answer->Public.From = Conn.Public.From; break;
    case lsOwner: answer->Public.From = "<" + own + ">"; break;
    default: answer->Public.From = "<>"; break;
    }
    TTextFile f;
    std::string fileName;
    if (!CreateGeneratedMessageFile(f, fileName)) {
        ResetSMTPConnection(*answer, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
        return;
    }
    answer->FileName = fileName;
    answer->Public.MsgID = NewUniqueID();
    const std::string boundary = "----=_" + NewUniqueID();
    WriteMessageHeaders(f, own, to, "Catalog server response", Conn.ClientSocket, /*NoSubject=*/false,
                        /*NoMessageId=*/false, /*WithContentType=*/false, {});
    Write(f, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n");
    Write(f, "--" + boundary + "\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n");
    Write(f, "Content-Transfer-Encoding: 8bit\r\n\r\n");
    // Message files are carried dot-stuffed.
    std::string text;
    // The text begins a line, so a dot in its very first byte must count as well: a line .x goes
    // out as ..x. Attachments need no stuffing, as base64 has no dot in its alphabet.
    bool afterLineFeed = true;
    StuffDotsBlock(R.Answer, afterLineFeed, text);
    Write(f, text);
    if (!R.Attachments.empty()) {
        Write(f, "\r\n");
        for (const TCatalogAttachment& a : R.Attachments) WriteAttachment(f, boundary, a);
    }
    Write(f, "\r\n--" + boundary + "--\r\n");
    CloseFile(f);
    // None of the writes above is checked on its own; this test after closing decides whether the
    // file is sent or deleted.
    if (IOResult() != 0) {
        DeleteFileByName(fileName, false);
        ResetSMTPConnection(*answer, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
        return;
    }
    SendInternalEmail(*answer, to, /*DeleteAfter=*/true, /*SkipDeliveryAgent=*/false, /*ApplyFileChanges=*/false);
    ResetSMTPConnection(*answer, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

} // namespace

void LoadCatalogFile(const std::string& FileName, std::vector<TCatalogItem>& Catalogs) {
    // Cleared first so that a file that cannot be loaded leaves no catalogs from before; a
    // permitted GET or DIR then ends in crNoCatalog.
    Catalogs.clear();
    TXMLType scanner;
    if (!XMLTypeLoadFile(scanner, FileName)) return;
    XMLTypeSetItem(scanner, "CATALOG");
    std::string element;
    while (XMLTypeNextItem(scanner, element, /*WholeElement=*/false, xetNone)) {
        Catalogs.emplace_back();
        ReadCatalogItem(element, Catalogs.back());
    }
}

void ParseCatalogCommand(TCatalogRequest& R, std::string_view Line) {
    const std::vector<std::string> fields = SplitFields(Line);
    const std::string command = UpperCase(fields[0]);
    const bool get = command == "GET", dir = command == "DIR";
    const bool sendTo = command == "SENDTO" || command == "MAILTO";
    if (!get && !dir && !sendTo) return;
    ++R.Commands;
    // next is the index of the first field after the optional password. With one set, GET secret
    // docs a.txt gives next 2, so catalog is docs and item a.txt; with none set, GET docs a.txt
    // gives the same from next 1.
    size_t next = 1;
    int32_t result = crNone;
    if (!R.Password.empty()) {
        if (RequestField(fields, next) != R.Password) result = crBadPassword;
        ++next;
    }
    const std::string catalog = RequestField(fields, next), item = RequestField(fields, next + 1);
    const std::string itemPass = RequestField(fields, next + 2);
    if (result == crNone && !(get ? R.MayGet : dir ? R.MayDir : R.MaySendTo)) result = crNoRights;
    if (result != crNone) {
        AddCatalogAnswer(R, result, catalog, item, {}, {});
        return;
    }
    if (sendTo) {
        R.SendTo = ExtractEmailAddress(catalog, /*Bare=*/false);
        return;
    }
    for (const TCatalogItem& c : R.Catalogs) {
        if (!SameText(c.Name, catalog)) continue;
        if (get) RunGet(R, c, item, itemPass);
        else RunDir(R, c, item);
        return;
    }
    AddCatalogAnswer(R, crNoCatalog, catalog, item, {}, {});
}

bool HandleCatalogRequest(TSMTPConnection& Conn, const TUserSetting& Catalog, std::string_view Address) {
    TCatalogRequest r;
    std::string file;
    ExpandConfigPath(Catalog.CatalogFile.View(), {}, /*Flag=*/false, /*KeepEmpty=*/false, file);
    LoadCatalogFile(file, r.Catalogs);
    r.Password = Catalog.CatalogPassword.Str();
    r.MayGet = Catalog.CatalogGet != 0;
    r.MayDir = Catalog.CatalogDir != 0;
    r.MaySendTo = Catalog.CatalogSendTo != 0;

    std::string text;
    if (Catalog.CatalogSubject) {
        text = DecodeHeaderText(GetFileHeaderValue(Conn.FileName.View(), "Subject: "));
    } else {
        int32_t cursor = 0;
        GetMessageBodyText(Conn.FileName.Str(), text, MaxRequestBytes, cursor, {}, nullptr, 0,
                           /*SkipNamedParts=*/true, false, nullptr, false, false, nullptr, nullptr);
    }
    // Trimming the whole text drops leading blank lines, which would otherwise end the request at
    // its first line.
    text = Trim(text);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(std::string_view(text).substr(start, end - start));
        // Stopping at an empty line keeps a signature below the commands from being read as
        // commands. Trim has already removed the carriage return, so a CRLF blank line counts as
        // empty.
        if (line.empty() || line == ".") break;
        ParseCatalogCommand(r, line);
        start = end + 1;
        // The subject is one request line however it was folded.
        if (Catalog.CatalogSubject) break;
    }
    // Text with no command, such as a stray hello, is left without a reply. A lone SENDTO that
    // passes does count and gives an answer with an empty text.
    if (r.Commands > 0) SendCatalogAnswer(Conn, Catalog, Address, r);
    return true;
}

} // namespace corvane
