/*
 * Edits the header of a message file by writing a copy, and collects the decoded text of parts of
 * a message. Both ways of editing, the one-shot functions and THeaderEditor, take the header with
 * TRawHeaderScan, change it as a string in ChangeRawHeader or AddRawHeaderField, and hand it to
 * WriteFileWithNewHeader together with the offset in the source where the untouched bytes begin.
 * THeaderEditor keeps its edited front and that offset between calls, so many edits cost one copy.
 * GetMessageBodyText is separate: it reads line by line, keeps a stack of the open multiparts and
 * decodes the body lines of the selected parts.
 */
#include "lib/MessageFiles.h"

#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/CharsetUnit.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/MimeMessage.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/TextFormats.h"
#include "lib/Wildcards.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

constexpr int32_t RawHeaderBlock = 512;
// TRawHeaderScan looks at one byte more than this, 65536, which is 128 full blocks of
// RawHeaderBlock. That is what ReadRawHeader holds when the size limit first stops it, so the two
// constants belong together.
constexpr size_t MaxRawHeaderBytes = 65535;
constexpr int32_t MaxRawHeaderLines = 2048;
constexpr int32_t CopyBlock = 65535;

// Opens a file for reading; False (in/out result cleared) when it cannot be.
bool OpenForReading(TFile& F, const std::string& FileName) {
    AssignFile(F, FileName, false);
    Reset(F, 1, fmOpenRead);
    return IOResult() == 0;
}

// The line that ends a header: empty, or only CR, ".", or "." and CR.
bool IsHeaderEndLine(std::string_view Line) {
    return Line.empty() || Line == "\r" || Line == "." || Line == ".\r";
}

// Where the empty line that ends a raw header starts (after the last field),
// or the header's length when it has none.
size_t HeaderEndLineStart(std::string_view Header) {
    if (Header.empty() || Header.back() != '\n') return Header.size();
    // The search starts before the final LF to find the one that ends the line above. In "A:
    // 1\r\n\r\n" (8 bytes) that LF is at 5, so the last line starts at 6, holds only CR, and 6 is
    // returned.
    const size_t prev = Header.size() >= 2 ? Header.rfind('\n', Header.size() - 2) : std::string_view::npos;
    const size_t lineStart = prev == std::string_view::npos ? 0 : prev + 1;
    std::string_view last = Header.substr(lineStart, Header.size() - 1 - lineStart);
    // With lineStart 0 the header is a single line, which ends no header even when it is empty,
    // just as TRawHeaderScan asks for more than one line.
    return IsHeaderEndLine(last) && lineStart > 0 ? lineStart : Header.size();
}

// Inserts a field as the last one of a raw header.
void AppendField(std::string& Header, std::string_view Field) {
    const size_t at = HeaderEndLineStart(Header);
    if (at == Header.size() && !Header.empty() && Header.back() != '\n') Header += "\r\n";
    Header.insert(std::min(at, Header.size()), Field);
}

// Line ends at the edges of a value must go: a value ending in CR LF would otherwise put an empty
// line after its field and end the header there.
std::string TrimValue(std::string_view Value) {
    static constexpr TCharSet blanks{' ', '\t', '\r', '\n'};
    return TrimCharSet(Value, blanks);
}

// Replaces or removes the first field Name of a raw header (names compared
// ignoring ASCII case unless CaseSensitive); AddIfMissing adds it when it
// is not there.
void ChangeField(std::string& Header, std::string_view Name, std::string_view Value, bool AddIfMissing, bool Remove,
                 bool CaseSensitive) {
    const std::string trimmedName = CaseSensitive ? Trim(Name) : LowerCase(Trim(Name));
    size_t start = std::string::npos;
    const std::string head = Header.substr(0, trimmedName.size());
    // The first field has no LF before it, so the start of the header is tested apart from the
    // search below.
    if (StartsWithA(Header, Name) ||
        (!trimmedName.empty() && (CaseSensitive ? head : LowerCase(head)) == trimmedName)) {
        start = 0;
    } else if (!trimmedName.empty()) {
        // The LF in front lets the name match only at the start of a line, not inside a value. The
        // position found in the lowered copy is used on Header itself, which relies on LowerCase
        // keeping the length.
        const size_t at = (CaseSensitive ? Header : LowerCase(Header)).find("\n" + trimmedName);
        if (at != std::string::npos) start = at + 1;
    }
    const std::string field = std::string(Name) + TrimValue(Value) + "\r\n";
    if (start == std::string::npos) {
        if (AddIfMissing && !Remove) AppendField(Header, field);
        return;
    }
    // The field runs to the first LF that no tab or blank follows.
    size_t end = start;
    // In "To: a,\r\n b\r\nX: 1\r\n" the first LF is followed by a blank, so the search goes on;
    // the second is followed by "X", and end stops just behind it. A last field without LF runs to
    // the end of the header.
    for (;;) {
        end = Header.find('\n', end);
        if (end == std::string::npos) {
            end = Header.size();
            break;
        }
        ++end;
        if (end >= Header.size() || (Header[end] != '\t' && Header[end] != ' ')) break;
    }
    Header.erase(start, end - start);
    // The new field goes in where the old one was, so the order of the fields is kept.
    if (!Remove) Header.insert(start, field);
}

// A raw-header scan over the growing first bytes of a file: lines are
// counted only within the bytes ReadRawHeader would have read.
struct TRawHeaderScan {
    // This state carries over from one call of Next to the next: LineStart stays at the beginning
    // of an unfinished line, so a line split between two blocks is still judged whole, while
    // Scanned keeps its bytes from being searched again for LF. Data may only grow between calls;
    // after an edit a new scan is needed.
    size_t LineStart = 0, Scanned = 0;
    int32_t Lines = 0;

    // The header's length once Data (the file's first bytes; Complete: all
    // of them) tells it, else npos.
    size_t Next(std::string_view Data, bool Complete) {
        const size_t window = std::min(Data.size(), MaxRawHeaderBytes + 1);
        for (size_t lf; Scanned < window && (lf = Data.find('\n', Scanned)) != std::string_view::npos && lf < window;
             Scanned = lf + 1) {
            ++Lines;
            const std::string_view line = Data.substr(LineStart, lf - LineStart);
            // An empty first line does not end the header; a line that does is part of the
            // returned length, as lf + 1 is the offset just behind its LF.
            if ((Lines > 1 && IsHeaderEndLine(line)) || Lines >= MaxRawHeaderLines) return lf + 1;
            LineStart = lf + 1;
        }
        Scanned = std::max(Scanned, window);
        // No end was found within the limit, so the header is cut there, even in the middle of a
        // line.
        if (Data.size() >= MaxRawHeaderBytes) return MaxRawHeaderBytes;
        return Complete ? Data.size() : std::string_view::npos;
    }
};

void ChangeRawHeader(std::string& Header, std::string_view Name, std::string_view Value, bool AddIfMissing,
                     bool Remove, bool ByPattern) {
    if (!ByPattern) {
        ChangeField(Header, Name, Value, AddIfMissing, Remove, /*CaseSensitive=*/false);
        return;
    }
    const std::string pattern = Trim(Name);
    TStringArray lines;
    // The lines are a snapshot taken before the first change, so edits to Header do not disturb
    // the loop. With Remove and two "Received:" lines, each of the two matches removes the first
    // one still there, and both are gone at the end.
    SplitToArray(Header, '\n', lines);
    for (const std::string& line : lines) {
        // Continuation lines belong to the field above and may hold a colon of their own, so they
        // are not taken for field names.
        if (line.empty() || line[0] == '\t' || line[0] == ' ') continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string field = line.substr(0, colon + 1);
        // The pattern is case-sensitive, so is finding what it matched.
        if (MatchWildcard(field, pattern, /*CaseSensitive=*/true))
            ChangeField(Header, field, Value, AddIfMissing, Remove, /*CaseSensitive=*/true);
    }
}

void AddRawHeaderField(std::string& Header, std::string_view Name, std::string_view Value, bool AtTop) {
    const std::string field = std::string(Name) + TrimValue(Value) + "\r\n";
    if (AtTop) Header.insert(0, field);
    else AppendField(Header, field);
}

// One open level of the MIME structure. The entry at index 0 is the message; each further one is a
// multipart whose boundary line is still awaited. Number counts the parts begun at this level, and
// Path has a leading dot, as in ".2", or is empty for a multipart message.
struct TFrame {
    std::string Delimiter;  // "--" + boundary; empty for the message itself
    std::string Path;
    int32_t Number = 0;
};

} // namespace

bool ReadRawHeader(const std::string& FileName, std::string& Header) {
    Header.clear();
    TFile f;
    if (!OpenForReading(f, FileName)) return false;
    char block[RawHeaderBlock];
    TRawHeaderScan scan;
    size_t end = std::string::npos;
    while (end == std::string::npos) {
        int32_t got = 0;
        BlockRead(f, block, RawHeaderBlock, &got);
        if (IOResult() != 0 || got <= 0) {
            end = scan.Next(Header, /*Complete=*/true);
            break;
        }
        Header.append(block, static_cast<size_t>(got));
        end = scan.Next(Header, /*Complete=*/false);
    }
    // The last block read usually reaches into the body; what lies behind the header's end is cut
    // off, so Header.size() is also the file offset at which the body begins.
    Header.resize(std::min(end, Header.size()));
    CloseFile(f);
    IOResult();
    return true;
}

bool WriteFileWithNewHeader(const std::string& FileName, const std::string& NewFileName, int64_t OldHeaderLength,
                            std::string_view Header) {
    // The source is never changed: a target that is the source itself
    // (under any name) would be cut before it is read.
    if (OldHeaderLength < 0 || IsSameFile(FileName, NewFileName, false)) return false;
    TFile in;
    if (!OpenForReading(in, FileName)) return false;
    // The source is opened and positioned before the target is created, so a source that cannot be
    // used leaves an existing target file as it was.
    Seek(in, OldHeaderLength);
    if (IOResult() != 0) {
        CloseFile(in);
        IOResult();
        return false;
    }
    TFile out;
    AssignFile(out, NewFileName, false);
    Rewrite(out, 1);
    if (IOResult() != 0) {
        CloseFile(in);
        IOResult();
        return false;
    }
    bool ok = true;
    int32_t done = 0;
    if (!Header.empty()) {
        BlockWrite(out, Header.data(), static_cast<int32_t>(Header.size()), &done);
        // A write can report no error and still take fewer bytes than given, so the count is
        // compared too.
        ok = IOResult() == 0 && done == static_cast<int32_t>(Header.size());
    }
    std::vector<char> buf(CopyBlock);
    while (ok) {
        int32_t got = 0;
        BlockRead(in, buf.data(), CopyBlock, &got);
        // A failed read is no end of the message.
        if (IOResult() != 0) ok = false;
        if (!ok || got <= 0) break;
        BlockWrite(out, buf.data(), got, &done);
        ok = IOResult() == 0 && done == got;
    }
    CloseFile(in);
    IOResult();
    // The copy replaces the message, whose file its caller deletes next: it
    // is on the disk, with its name, first.
    if (ok && !FlushFileBuffers(out)) ok = false;
    CloseFile(out);
    // A failed close may mean the data never reached the file.
    if (IOResult() != 0) ok = false;
    // The folder is flushed after the file is closed, and only if all went well so far. A target
    // name without a folder skips this step.
    const std::string folder = FolderOfPath(NewFileName);
    if (ok && !folder.empty() && !FlushFolder(folder, false)) ok = false;
    // A partial copy is no message: it goes.
    if (!ok) DeleteFile(NewFileName, false);
    return ok;
}

std::string HeaderCopyName(const std::string& FileName) {
    // The separators are searched along with the dot so that a dot in a folder name is not taken
    // for an extension: "a.b/msg" gives "a.b/msg.tmp", while "a.b/msg.eml" gives
    // "a.b/msg.eml.eml".
    const size_t dot = FileName.find_last_of(".\\/");
    if (dot == std::string::npos || FileName[dot] != '.') return FileName + ".tmp";
    return FileName + FileName.substr(dot);
}

void AddFileHeader(const std::string& FileName, std::string_view Name, std::string_view Value,
                   const std::string& Target, bool AtTop, std::string& NewFileName) {
    // Copied before NewFileName is cleared, so Target may be the same string as NewFileName.
    // FileName may not, since it is read after the clearing.
    const std::string target = Target.empty() ? HeaderCopyName(FileName) : Target;
    NewFileName.clear();
    std::string header;
    if (ReadRawHeader(FileName, header)) {
        // The length must be taken before the edit, because it is an offset in the source. With a
        // header of 300 bytes and a field of 20, the copy gets 320 bytes of header and then the
        // source from 300 on.
        const int64_t oldLength = static_cast<int64_t>(header.size());
        AddRawHeaderField(header, Name, Value, AtTop);
        if (WriteFileWithNewHeader(FileName, target, oldLength, header)) {
            NewFileName = target;
            return;
        }
    }
    WriteErrorLog(SafeFormat("Mime Class: Could not add file header (%s->%s)", {FileName, target}));
}

void ChangeFileHeader(const std::string& FileName, std::string_view Name, std::string_view Value, bool AddIfMissing,
                      const std::string& Target, bool Remove, bool ByPattern, std::string& NewFileName) {
    const std::string target = Target.empty() ? HeaderCopyName(FileName) : Target;
    NewFileName.clear();
    std::string header;
    if (ReadRawHeader(FileName, header)) {
        const int64_t oldLength = static_cast<int64_t>(header.size());
        // No result tells whether a field matched. A copy is written and NewFileName set even when
        // nothing in the header changed.
        ChangeRawHeader(header, Name, Value, AddIfMissing, Remove, ByPattern);
        if (WriteFileWithNewHeader(FileName, target, oldLength, header)) {
            NewFileName = target;
            return;
        }
    }
    WriteErrorLog(SafeFormat("Mime Class: Could not change file header (%s->%s)", {FileName, target}));
}

void RemoveFileHeader(const std::string& FileName, std::string_view Name, const std::string& Target, bool ByPattern,
                      std::string& NewFileName) {
    ChangeFileHeader(FileName, Name, {}, /*AddIfMissing=*/false, Target, /*Remove=*/true, ByPattern, NewFileName);
}

// ---- THeaderEditor ----

bool THeaderEditor::Ensure(size_t Bytes) {
    if (FFailed) return false;
    // The edited file is at any time FFront followed by the source from FTail on. Bytes counts
    // edited bytes, not source bytes, and with FAll set there may be fewer of them than asked for.
    // The file is opened anew for each refill, so the source must not change while the editor is
    // in use.
    if (FAll || FFront.size() >= Bytes) return true;
    TFile f;
    if (!OpenForReading(f, FFile)) {
        FFailed = true;
        return false;
    }
    Seek(f, FTail);
    bool ok = IOResult() == 0;
    std::vector<char> buf(CopyBlock);
    while (ok && FFront.size() < Bytes) {
        int32_t got = 0;
        BlockRead(f, buf.data(), CopyBlock, &got);
        if (IOResult() != 0) ok = false;
        if (!ok || got <= 0) {
            FAll = ok;
            break;
        }
        FFront.append(buf.data(), static_cast<size_t>(got));
        // FTail moves with each append, so no source byte is taken twice or left out. Edits change
        // the size of FFront but not FTail.
        FTail += got;
    }
    CloseFile(f);
    IOResult();
    // A read that fails is no end of the file: nothing is edited on it.
    if (!ok) FFailed = true;
    return ok;
}

bool THeaderEditor::RawHeaderLength(size_t& Length) {
    // ReadRawHeader reads at most the first MaxRawHeaderBytes + 1 bytes.
    if (!Ensure(MaxRawHeaderBytes + 1)) return false;
    TRawHeaderScan scan;
    // After Ensure there are either enough bytes to reach the size limit or the whole file, so
    // passing Complete as true is right in both cases and Next cannot return npos. The scan starts
    // afresh because earlier edits may have moved the lines.
    Length = std::min(scan.Next(FFront, /*Complete=*/true), FFront.size());
    return true;
}

bool THeaderEditor::Change(std::string_view Name, std::string_view Value, bool AddIfMissing, bool Remove,
                           bool ByPattern) {
    size_t length = 0;
    if (!RawHeaderLength(length)) return false;
    std::string header = FFront.substr(0, length);
    ChangeRawHeader(header, Name, Value, AddIfMissing, Remove, ByPattern);
    // Only the header part of FFront is exchanged; body bytes already read behind it stay and keep
    // their order.
    FFront.replace(0, length, header);
    FChanged = true;
    return true;
}

bool THeaderEditor::Add(std::string_view Name, std::string_view Value, bool AtTop) {
    size_t length = 0;
    if (!RawHeaderLength(length)) return false;
    std::string header = FFront.substr(0, length);
    AddRawHeaderField(header, Name, Value, AtTop);
    FFront.replace(0, length, header);
    FChanged = true;
    return true;
}

std::string THeaderEditor::Scan(std::string_view FieldName, int32_t Mode) {
    std::string result;
    // Starts with 131072 bytes and doubles the amount until the scan is satisfied. Once FAll is
    // set FFront no longer grows, so the loop relies on ScanFileTextHeaderLines returning true for
    // a whole file.
    for (size_t want = 2 * (MaxRawHeaderBytes + 1);; want *= 2) {
        if (!Ensure(want)) return {};
        if (ScanFileTextHeaderLines(FFront, FAll, FieldName, Mode, {}, result)) return result;
    }
}

bool THeaderEditor::Write(const std::string& Target) {
    // FTail, not the header's length, is the offset to copy from, since FFront already holds
    // everything before it. With no edit or scan made, FFront is empty and FTail 0, which gives a
    // plain copy.
    if (!FFailed && WriteFileWithNewHeader(FFile, Target, FTail, FFront)) return true;
    WriteErrorLog(SafeFormat("Mime Class: Could not change file header (%s->%s)", {FFile, Target}));
    return false;
}

bool GetMessageBodyText(const std::string& FileName, std::string& Text, int32_t MaxSize, int32_t& LineCursor,
                        std::string_view ContentTypeFilter, TMIMEPartInfo* PartInfo, int32_t MaxLines,
                        bool SkipNamedParts, bool Invert, std::string* FirstPartName, bool MultiPattern,
                        bool ConvertWithoutCharset, TAnsiStrings* Parts, bool* Truncated) {
    if (Truncated) *Truncated = false;
    const bool defaultFilter = ContentTypeFilter.empty();
    const std::string filter = defaultFilter ? std::string("text/*") : std::string(ContentTypeFilter);
    TTextFile f;
    AssignFile(f, FileName, false);
    Reset(f);
    if (IOResult() != 0) return false;

    std::vector<TFrame> frames(1);
    bool started = false, multipart = false, haveFirst = false, stopped = false;
    // LineCursor is read here as the number of lines to skip and is raised later for each line
    // collected.
    int32_t linesRead = 0, leaves = 0, skipLines = LineCursor;
    // The selected part being decoded.
    bool decoding = false, isFirst = false;
    int32_t code = 2;
    std::string partText, partType, partCharset;

    // A part is finished once: its charset, then (default filter) HTML.
    auto finish = [&]() {
        // Called at each part change and once after the loop, so it may find nothing to finish. It
        // uses isFirst, partType and partCharset of the part just ended and must therefore run
        // before they are set for the next one.
        if (!decoding) return;
        decoding = false;
        std::string t = std::move(partText);
        partText.clear();
        bool high = false;
        for (const char c : t)
            if (static_cast<unsigned char>(c) >= 128) {
                high = true;
                break;
            }
        if (high && StartsWithA(partType, "text/")) {
            // A part without a charset is taken as the system's code page,
            // Windows-1252.
            const std::string from = partCharset.empty() && ConvertWithoutCharset ? "windows-1252" : partCharset;
            // With no charset to convert from, the bytes stay as they are.
            if (!from.empty()) t = IconvConvert(from, "utf-8//ignore", t);
        }
        // HTML is reduced after the conversion, so HTMLToText gets the converted text.
        if (defaultFilter && partType == "text/html") t = HTMLToText(t);
        if (isFirst) Text += t;
        if (Parts) Parts->Add(std::move(t));
    };

    std::string line;
    while (!Eof(f)) {
        // Tested before a line is read, so a part is not cut inside a line and may exceed the
        // limit. With MaxSize 100 and lines of 78 decoded bytes, the walk stops at 156. The size
        // counts decoded bytes before the charset and HTML steps.
        if (MaxSize > 0 && decoding && partText.size() >= static_cast<size_t>(MaxSize)) {
            if (Truncated) *Truncated = true;
            stopped = true;
            break;
        }
        // Only lines read by this loop count; those that ReadPartHeader takes from the file do
        // not.
        if (MaxLines > 0 && linesRead >= MaxLines) {
            stopped = true;
            break;
        }
        Readln(f, line);
        if (IOResult() != 0) break;
        ++linesRead;

        size_t level = 0;
        bool close = false;
        // A boundary line is "--" and an open part's boundary, then nothing
        // but blanks or "--"; the innermost matching part wins, and a line
        // that only starts with a boundary is body text.
        if (started && line.size() > 2 && line[0] == '-' && line[1] == '-') {
            // Index 0 is left out because the message itself has no boundary. For the delimiter
            // "--ab", the line "--ab--" leaves "--" and closes the part, while "--abc" leaves "c"
            // and does not match.
            for (size_t k = frames.size(); k-- > 1;) {
                const std::string& d = frames[k].Delimiter;
                if (line.compare(0, d.size(), d) != 0) continue;
                const std::string rest = TrimRight(std::string_view(line).substr(d.size()));
                if (rest.empty() || rest == "--") {
                    level = k;
                    close = !rest.empty();
                    break;
                }
            }
        }
        if (started && level == 0) {
            // Drops text before the first boundary, after a closing one and in parts not selected.
            // A line "." there is passed over and does not end the walk.
            if (!decoding) continue;
            if (line == ".") {
                stopped = true;
                break;
            }
            std::string_view body(line);
            // The test for a lone "." has to come first, or that line would become an empty body
            // line. A line starting with ".." keeps one dot.
            if (!body.empty() && body[0] == '.') body.remove_prefix(1);
            std::string decoded;
            DecodeTransferData(code, body, decoded);
            if (isFirst && skipLines > 0) {
                --skipLines;
                continue;
            }
            partText += decoded;
            // Skipped lines are not counted again: a call with LineCursor 10 that collects 15
            // lines leaves 25, the value with which a later call goes on.
            if (isFirst) ++LineCursor;
            continue;
        }

        // A new part begins (or, with a closing line, a multipart ends).
        finish();
        std::string firstLine;
        if (!started) {
            started = true;
            // The first line of the file already belongs to the message header, so it is handed on
            // to ReadPartHeader. A boundary line is not part of a header, and firstLine stays
            // empty for it.
            firstLine = line;
        } else {
            // Closes whatever was still open inside the matched level, so an inner multipart
            // without its closing line does no harm. With the message, an outer and an inner
            // multipart open (3 entries), a boundary of the outer one leaves 2 entries and its
            // closing line leaves 1.
            frames.resize(close ? level : level + 1);
            if (close) continue;
        }
        // This reference ends with the push_back below, which may move the entries; Path is copied
        // before that.
        TFrame& frame = frames.back();
        ++frame.Number;
        TPartHeader h;
        ReadPartHeader(f, firstLine, /*SkipFirstBlock=*/false, h);
        // The header of the embedded message follows directly, so its content type and boundary
        // decide how the part is handled.
        if (h.ContentType == "message/rfc822") ReadPartHeader(f, "", /*SkipFirstBlock=*/false, h);
        if (h.ContentType.empty()) h.ContentType = "text/plain";
        const bool isMultipart = StartsWithA(h.ContentType, "multipart/");
        if (isMultipart) multipart = true;
        std::string path = frame.Path;
        // A multipart message adds no number of its own, so its parts are ".1" and ".2", and the
        // first part inside a multipart ".2" is ".2.1". A message without multipart is ".1".
        if (!(frames.size() == 1 && isMultipart)) path += "." + std::to_string(frame.Number);
        // A part with a boundary beyond MaxMimeDepth, or a multipart without one, is treated as a
        // leaf.
        if (!h.Boundary.empty() && static_cast<int32_t>(frames.size()) <= MaxMimeDepth) {
            frames.push_back(TFrame{"--" + h.Boundary, path, 0});
            continue;
        }
        // Comes before the count, so with Invert a named part that is passed over is not the first
        // leaf.
        if (SkipNamedParts && !h.Name.empty()) continue;
        ++leaves;
        const bool matches = MatchContentType(h.ContentType, filter, MultiPattern);
        if (Invert ? (leaves == 1 || matches) : !matches) continue;
        // Without Parts one part is enough, but the walk still goes on to the end of the file or a
        // limit.
        if (haveFirst && !Parts) continue;
        isFirst = !haveFirst;
        if (isFirst) {
            haveFirst = true;
            if (FirstPartName) *FirstPartName = h.Name;
            if (PartInfo) {
                PartInfo->Charset = h.Charset;
                // Drops the leading dot: ".2.1" becomes "2.1".
                PartInfo->Part = path.empty() ? path : path.substr(1);
                PartInfo->Multipart = multipart;
            }
        }
        partType = h.ContentType;
        partCharset = h.Charset;
        // These numbers go to DecodeTransferData as its Encoding and must agree with teBase64,
        // teUUEncode and teQuotedPrintable there; 2 takes the line as plain text.
        code = h.TransferEncoding == "base64"                                         ? 0
               : h.TransferEncoding == "x-uuencode" || h.TransferEncoding == "uuencode" ? 1
               : h.TransferEncoding == "quoted-printable"                             ? 3
                                                                                      : 2;
        decoding = true;
    }
    // The last part may end with the file or a limit and not with a boundary line, so its text is
    // delivered here.
    finish();
    // A stop on the very last line counts as reading to the end, and the result is then false. Eof
    // must be asked before the file is closed.
    const bool early = stopped && !Eof(f);
    CloseFile(f);
    IOResult();
    return early;
}

} // namespace corvane
