#pragma once
// The attachments of a stored message file: the parser that walks its MIME
// structure (and the uuencoded blocks of its text) into a list of records,
// extracting the decoded files when asked; the names of the attachments for
// "%%attachmentnames%%"; and the rewriting of message files without the
// attachments marked for removal (left out, renamed, or replaced by a notice
// or by another file).
//
// The list is a value the caller owns; the parser appends to it. Records
// with Delete set name extracted files that the list's owner deletes.
// Files are written only below the target folder: names are cleaned of path
// and control characters, whatever the message says. Work per message is
// bounded: at most 201 attachments are listed, multiparts nest at most 100
// deep (deeper ones are read as one opaque part). Nothing raises; a file
// that cannot be opened or created is skipped. Any thread; each call works
// on its own files.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct TSMTPConnection;
struct TPartHeader;

// Control characters, quotes and the characters * / : < > ? \ | removed.
// "." and ".." name no file of their own (they would stand for the target
// folder or its parent), so they clean to nothing.
std::string CleanAttachmentName(std::string_view Name);

// The one name of a MIME part as an attachment, which the listing, the
// content-filter scan, the strip and the rename all use, so that a filter
// acts on the part whose name it tested: Content-Disposition's filename,
// else Content-Type's name (the order mail readers take), RFC 2047 and 2231
// decoded (8-bit text outside encoded words read in Charset), in UTF-8 with
// UTF8 else in the system code page, and cleaned. Empty for a part without
// a name (or one that cleans to nothing).
std::string AttachmentPartName(const TPartHeader& H, std::string_view Charset, bool UTF8);

enum TAttachmentActionType : uint8_t { vtNone, vtReject, vtRemove, vtDelete };

// One attachment of a message file.
struct TAttachmentObject {
    std::string AttachmentName;  // decoded, cleaned file name
    std::string AttachmentFile;  // full path of the extracted file
    std::string ContentType;     // the Content-Type value before its first ";"
    std::string ContentID;       // the part's Content-ID value
    std::string Parcelink;       // the part's "X-Corvane-Parcelink:" value
    std::string MailFile;        // the message file it belongs to
    int64_t Size = 0;            // bytes of the extracted file
    bool NonBoundary = false;    // a uuencoded block, a generated name, or the whole file
    TAttachmentActionType ActionType = vtNone;  // the caller's decision
    bool Delete = false;         // AttachmentFile is a temporary file of the list's owner
    std::string Data;            // the finding the removal notice quotes
    std::string Ex;              // free text of the caller
    bool Replace = false;        // on removal, put ReplaceFile in the part's place
    std::string ReplaceFile;
    bool Copy = false;           // free flag of the caller
};
using TAttachmentObjects = std::vector<TAttachmentObject>;

// The most records the parser lets a list hold from MIME parts and
// uuencoded blocks.
constexpr size_t MaxListedAttachments = 201;

// Appends the attachments of MessageFile to Attachments.
// Mode 0: the MIME parts with a name (Content-Disposition's filename, else
// Content-Type's name; RFC 2047 and 2231 decoded, in UTF-8 with UTF8Names,
// else in the system code page), an unnamed text/html part under a
// generated name ending ".html" unless NoHtmlNames, and the uuencoded
// blocks of text parts. Mode 1: the same, an unnamed part under a generated
// name ending ".tmp" (not the body of a message without Content-Type), and
// a last record for the message file itself. Mode 2: only that last record.
// Each file is extracted into TargetFolder (relative folders count from the
// installation folder; created when missing) unless ListOnly; a name already
// taken there gets a unique prefix unless KeepCollidingNames. Parts beyond
// the limit are neither listed nor extracted; *Incomplete (when given) tells
// that this happened, or that a multipart nested too deep went unread. A
// file that cannot be opened leaves the list as it was.
void ParseMessageAttachments(std::string_view MessageFile, std::string_view TargetFolder,
                             TAttachmentObjects& Attachments, bool UTF8Names, bool ListOnly,
                             bool KeepCollidingNames, bool NoHtmlNames, int32_t Mode,
                             bool* Incomplete = nullptr);

// The attachment names of Conn's message file (a list-only parse, mode 0,
// UTF-8 names) joined by ", "; empty when it has none.
std::string GetAttachmentNames(const TSMTPConnection& Conn);

// Rewrites the message files of Attachments when a record is marked vtRemove
// and none vtReject; otherwise changes nothing and returns false. A part or
// uuencoded block is marked with RemoveAll, or when a vtRemove record has its
// MailFile and name (both without regard to case) and, with MatchContentID,
// its Content-ID. A marked part is, with Strip, renamed after RenamePattern
// (its first "*" standing for the old name) or, without a pattern, left out;
// without Strip it becomes the record's ReplaceFile (with Replace) or a
// notice naming it and the record's Data. Each file is written to a new
// ".tmp" beside it and moved over it; with BackupPath the old file is first
// moved to its name plus ".tmp", which BackupPath receives (a file whose
// backup cannot be made is left as it was). True when a file was
// rewritten.
bool RemoveMarkedAttachments(TAttachmentObjects& Attachments, bool Strip, bool RemoveAll, bool MatchContentID,
                             std::string* BackupPath, std::string_view RenamePattern);

} // namespace corvane
