#pragma once
// Message files handled without the object model: the raw header block of a
// file, a copy of a message with one header field added, replaced or
// removed, and a one-pass walk over the MIME structure of a message file
// that collects the decoded text of selected parts (for content filters,
// previews and indexes) and holds nothing else in memory.
//
// Header edits always write a new file and never change the source;
// replacing it is the caller's business. File names are in the system code
// page. Every routine opens its own files and is safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TAnsiStrings;

// The header of a file: its bytes from the start up to and including the
// first empty line after at least one line (a line that is empty, or holds
// only CR, ".", or "." and CR), read in 512-byte blocks; cut at the end of
// the 2048th line and at 65535 bytes. False when the file cannot be opened.
bool ReadRawHeader(const std::string& FileName, std::string& Header);

// Creates NewFileName holding Header and then the bytes of FileName from
// OldHeaderLength on (copied in 65535-byte blocks). True when all was
// copied and the target flushed to the disk with its folder and closed;
// False, with no target left, when the source or the target could not be
// opened, a read, write, flush or close failed, the old
// length is negative or the target is the source itself (under any name);
// the source is never changed.
bool WriteFileWithNewHeader(const std::string& FileName, const std::string& NewFileName, int64_t OldHeaderLength,
                            std::string_view Header);

// The name of the copy when the caller gives none: the source name with its
// extension appended once more ("msg.tmp" gives "msg.tmp.tmp"); a name
// without an extension gets ".tmp", so the copy is never the source itself.
std::string HeaderCopyName(const std::string& FileName);

// Writes a copy of the message with Name + Value (Value trimmed of blanks,
// tabs, CR and LF) + CR LF added: at the top with AtTop, else as the last
// field before the empty line. Name includes its ": ". NewFileName receives
// the copy's name (Target, or HeaderCopyName when empty), or is emptied
// after logging "Mime Class: Could not add file header (src->target)".
void AddFileHeader(const std::string& FileName, std::string_view Name, std::string_view Value,
                   const std::string& Target, bool AtTop, std::string& NewFileName);

// Writes a copy in which the field Name (with its continuation lines) is
// replaced by Name + trimmed Value, or removed with Remove; AddIfMissing
// adds a missing field as the last one. ByPattern treats every field whose
// name (the text before ":", plus ":") matches the wildcard Name, case-
// sensitive. Failures log "Mime Class: Could not change file header
// (src->target)" and empty NewFileName.
void ChangeFileHeader(const std::string& FileName, std::string_view Name, std::string_view Value, bool AddIfMissing,
                      const std::string& Target, bool Remove, bool ByPattern, std::string& NewFileName);
// ChangeFileHeader with Remove set and AddIfMissing clear.
void RemoveFileHeader(const std::string& FileName, std::string_view Name, const std::string& Target, bool ByPattern,
                      std::string& NewFileName);

// Many header edits of one message file made in memory and written as one
// copy. Each edit and each read acts as the routine of its kind would on
// the file as edited so far: Change as ChangeFileHeader (the raw header as
// ReadRawHeader takes it, with its limits), Add as AddFileHeader, Scan as
// ScanHeaderLines on a file. The source is read only as far as they need,
// its rest copied by Write as it is; it is never changed.
class THeaderEditor {
public:
    explicit THeaderEditor(std::string FileName) : FFile(std::move(FileName)) {}
    // False, with nothing changed, when the source cannot be read.
    bool Change(std::string_view Name, std::string_view Value, bool AddIfMissing, bool Remove, bool ByPattern);
    bool Add(std::string_view Name, std::string_view Value, bool AtTop);
    // ScanHeaderLines' result for the edited file; empty when the source
    // cannot be read.
    std::string Scan(std::string_view FieldName, int32_t Mode);
    // An edit was made.
    bool Changed() const { return FChanged; }
    // Writes the edited file to Target as WriteFileWithNewHeader does; on
    // failure logs as ChangeFileHeader does and leaves no target.
    bool Write(const std::string& Target);

private:
    // The first Bytes of the file in FFront, or all of it; false when the
    // source cannot be read.
    bool Ensure(size_t Bytes);
    bool RawHeaderLength(size_t& Length);

    std::string FFile;
    std::string FFront;     // the edited file's first bytes
    int64_t FTail = 0;      // where in the source the bytes after FFront begin
    bool FAll = false;      // FFront is the whole file
    bool FFailed = false;   // the source cannot be read
    bool FChanged = false;
};

// What GetMessageBodyText tells about the first part it selected.
struct TMIMEPartInfo {
    std::string Charset;
    std::string Part;        // the part number path, "1" or "2.1"
    bool Multipart = false;  // the message has a multipart part
};

// Walks the message file once, line by line, and collects the decoded text
// of the selected leaf parts: those whose content type matches
// ContentTypeFilter (MatchContentType; empty means "text/*" and also turns
// text/html into plain text), or with Invert the leaf parts after the first
// one that do not match. SkipNamedParts passes over parts with a file name.
// The first selected part's text is appended to Text, from its line
// LineCursor on (LineCursor then tells how many of its lines were read);
// with Parts every selected part's text is added to the list. Each part's
// text is converted once: text parts with bytes of 128 or more from their
// charset to UTF-8 (from Windows-1252 with ConvertWithoutCharset when they
// name none), and for the default filter HTML to plain text. MaxSize (bytes
// of one part's text) and MaxLines (lines read) stop the walk when reached
// (0: no limit); a MaxSize stop sets *Truncated. A line "." ends the walk,
// a leading "." of a line is dropped. A boundary line of any enclosing
// multipart ends the parts inside it. False when the file cannot be opened
// or was read to its end; True when the walk stopped early.
bool GetMessageBodyText(const std::string& FileName, std::string& Text, int32_t MaxSize, int32_t& LineCursor,
                        std::string_view ContentTypeFilter, TMIMEPartInfo* PartInfo, int32_t MaxLines,
                        bool SkipNamedParts, bool Invert, std::string* FirstPartName, bool MultiPattern,
                        bool ConvertWithoutCharset, TAnsiStrings* Parts, bool* Truncated);

} // namespace corvane
