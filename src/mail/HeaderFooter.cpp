#include "mail/HeaderFooter.h"

#include <exception>
#include <string>
#include <vector>

#include "lib/Base64.h"
#include "lib/CharsetUnit.h"
#include "lib/FileUnit.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/MimeMessage.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

struct TTemplates {
    std::string HeaderText, HeaderHTML, FooterText, FooterHTML;
};

bool LineStartsWith(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() && Text.compare(0, Prefix.size(), Prefix) == 0;
}

bool EndsWithLineBreak(std::string_view Text) { return !Text.empty() && (Text.back() == '\n' || Text.back() == '\r'); }

// One item of a pair: inline "data:" text, or (unless TextOnly) a file.
std::string LoadTemplate(std::string_view Item, bool TextOnly, TSMTPConnection* Conn) {
    const std::string item = Trim(Item);
    std::string text;
    if (item.size() >= 5 && SameText(std::string_view(item).substr(0, 5), "data:")) {
        URLDecode(std::string_view(item).substr(5), /*KeepPlus=*/false, text);
    } else if (!TextOnly && !item.empty()) {
        std::string path;
        ExpandConfigPath(item, {}, /*Flag=*/false, /*KeepEmpty=*/false, path);
        LoadFileToString(path, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/true, nullptr, text);
    }
    // Inline text may come from places the administrator does not write
    // alone (filter actions): its variables read no file and run nothing.
    if (Conn && !text.empty()) text = ExpandSystemVariables(*Conn, text, /*Restricted=*/TextOnly, /*URLEncode=*/false);
    return text;
}

void LoadPair(std::string_view Pair, bool TextOnly, TSMTPConnection* Conn, std::string& Text, std::string& HTML) {
    const size_t semi = Pair.find(';');
    Text = LoadTemplate(Pair.substr(0, semi), TextOnly, Conn);
    if (semi == std::string_view::npos) return;
    const std::string_view rest = Pair.substr(semi + 1);
    HTML = LoadTemplate(rest.substr(0, rest.find(';')), TextOnly, Conn);
}

bool IsUTF8Name(std::string_view Charset) { return SameText(Charset, "utf-8") || SameText(Charset, "utf8"); }

// Template text (UTF-8) in the charset a part declares.
std::string InCharset(const std::string& Text, const std::string& Charset) {
    if (Text.empty() || Charset.empty() || IsUTF8Name(Charset)) return Text;
    bool high = false;
    for (const char c : Text) high |= static_cast<unsigned char>(c) >= 128;
    return high ? IconvConvert("utf-8", Charset, Text) : Text;
}

// The output of the walk, buffered; WriteDirect reports each failed write,
// where the text file's pending result would be cleared by the reads
// between writes.
class TCopyWriter {
public:
    explicit TCopyWriter(TTextFile& F) : FF(F) {}
    void Write(std::string_view S) {
        FBuffer.append(S);
        if (FBuffer.size() >= 65536) Flush();
    }
    void Line(std::string_view S) {
        FBuffer.append(S);
        FBuffer.append("\r\n");
        if (FBuffer.size() >= 65536) Flush();
    }
    void Flush() {
        if (!FFailed && !FBuffer.empty() && !WriteDirect(FF, FBuffer)) FFailed = true;
        FBuffer.clear();
    }
    bool Failed() const { return FFailed; }

private:
    TTextFile& FF;
    std::string FBuffer;
    bool FFailed = false;
};

// Writes Text line by line (lines end at LF, CR LF or a bare CR), each
// ended by CR LF: kind teAsIs as it is, teQuotedPrintable encoded and cut
// into lines of at most 76 characters; a line that starts with "." gets the
// stuffing dot of the message file. A line that would read as a line of one
// of Boundaries (the open multiparts) is kept from being one.
void WriteEncodedLines(TCopyWriter& Out, std::string_view Text, int32_t Kind,
                       const std::vector<std::string>& Boundaries) {
    std::string encoded, wrapped;
    size_t start = 0;
    while (start < Text.size()) {
        // A bare CR ends a line for the readers of the message file (and
        // this server's own): one a value brought in (a decoded subject)
        // would start a line no boundary check saw, so it ends one here.
        size_t end = Text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = Text.size();
        size_t next = end + 1;
        if (end < Text.size() && Text[end] == '\r' && next < Text.size() && Text[next] == '\n') ++next;
        const std::string_view line = Text.substr(start, end - start);
        // Template text holds values of the message (a decoded subject): a
        // boundary line among them would end the multipart early.
        bool boundary = false;
        for (const std::string& b : Boundaries) boundary |= LineStartsWith(line, b);
        if (Kind == teQuotedPrintable) {
            EncodeQuotedPrintable(line, /*QMode=*/false, /*KeepLineBreaks=*/false, /*LowerHex=*/false, encoded);
            if (boundary) encoded.replace(0, 1, "=2D");  // the same text, no boundary
            // A blank at a line's end may be lost in transport: it is escaped.
            if (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t'))
                encoded.replace(encoded.size() - 1, 1, encoded.back() == ' ' ? "=20" : "=09");
            WrapQuotedPrintable(encoded, /*DotStuff=*/true, wrapped);
            Out.Line(wrapped);
        } else {
            if (!line.empty() && line[0] == '.') Out.Write(".");
            if (boundary) Out.Write(" ");  // no coding to hide it: a blank in front
            Out.Line(line);
        }
        start = next;
    }
}

// One pass over the message, copying it line by line and rewriting the body
// parts that take templates. The walk keeps one line in hand: a pending
// line has been written already and still has to be looked at by the level
// it belongs to.
class THeaderFooterWalk {
public:
    THeaderFooterWalk(TTextFile& In, TCopyWriter& Out, const TTemplates& Templates) : FIn(In), FOut(Out), FT(Templates) {}

    void Run() { Level(/*Alternative=*/false, /*AlternativeType=*/false); }
    bool InsertedAny() const { return FInsertedAny; }
    bool ReadFailed() const { return FReadFailed; }

private:
    bool ReadLine() {
        if (FReadFailed) return false;
        if (Eof(FIn)) {
            // A read that fails is no end of the message: the copy would be cut.
            if (IOResult() != 0) FReadFailed = true;
            return false;
        }
        Readln(FIn, FLine);
        if (IOResult() != 0) {
            FReadFailed = true;
            return false;
        }
        return true;
    }

    // The line opens or closes a part of an open multipart.
    bool IsAnyBoundary(std::string_view Line) const {
        if (Line.size() < 2 || Line[0] != '-' || Line[1] != '-') return false;
        for (const std::string& b : FBoundaries)
            if (LineStartsWith(Line, b)) return true;
        return false;
    }

    void Level(bool Alternative, bool AlternativeType);
    void Part(bool Top, bool& Inserted, bool Alternative, bool AlternativeType);
    bool ReadHeader(std::string_view FirstLine, TPartHeader& Header);
    void Insert(bool HTML, int32_t Kind, const std::string& Charset);

    TTextFile& FIn;
    TCopyWriter& FOut;
    const TTemplates& FT;
    // "--" + boundary of every open multipart, the outermost first.
    std::vector<std::string> FBoundaries;
    std::string FLine;
    bool FPending = false;
    bool FHeaderSeen = false;
    bool FDone = false;
    bool FInsertedAny = false;
    bool FReadFailed = false;
};

void THeaderFooterWalk::Level(bool Alternative, bool AlternativeType) {
    const bool top = FBoundaries.empty();
    if (Alternative) FDone = false;  // every alternative takes the templates
    bool inserted = false;
    for (;;) {
        if (FPending) {
            FPending = false;
        } else {
            if (!ReadLine()) break;
            // The first line opens the message header, which is copied whole.
            if (!top || FHeaderSeen) FOut.Line(FLine);
        }
        if (top) {
            if (FHeaderSeen) continue;
            FHeaderSeen = true;
        } else {
            if (FLine.size() < 2 || FLine[0] != '-' || FLine[1] != '-') continue;
            const std::string& own = FBoundaries.back();
            if (!LineStartsWith(FLine, own)) {
                // A boundary of an enclosing multipart ends this one too.
                if (IsAnyBoundary(FLine)) {
                    FPending = true;
                    break;
                }
                continue;
            }
            if (FLine.compare(own.size(), 2, "--") == 0) break;
        }
        Part(top, inserted, Alternative, AlternativeType);
        if (FReadFailed) break;
    }
    if (inserted) FDone = true;
}

// Reads and copies one header block; false when a boundary line cut it
// short (that line is then pending).
bool THeaderFooterWalk::ReadHeader(std::string_view FirstLine, TPartHeader& Header) {
    std::string endLine;
    ReadPartHeader(FIn, FirstLine, /*SkipFirstBlock=*/false, Header, FBoundaries.empty() ? nullptr : &FBoundaries,
                   &endLine);
    FOut.Write(Header.RawHeader);
    if (endLine.empty()) return true;
    FLine = std::move(endLine);
    FOut.Line(FLine);
    FPending = true;
    return false;
}

void THeaderFooterWalk::Part(bool Top, bool& Inserted, bool Alternative, bool AlternativeType) {
    TPartHeader h;
    bool wholeHeader = true;
    if (Top && FLine.empty()) {
        FOut.Line({});  // no header at all: the body starts at once
    } else if (!ReadHeader(Top ? std::string_view(FLine) : std::string_view(), h)) {
        return;
    } else {
        // The block ended at its empty line, not at the end of the file or
        // at the most the part reader takes.
        wholeHeader = h.RawHeader == "\r\n" || h.RawHeader.ends_with("\r\n\r\n");
    }
    const int32_t kind = h.TransferEncoding == "base64"             ? teBase64
                         : h.TransferEncoding == "quoted-printable" ? teQuotedPrintable
                                                                    : teAsIs;
    if (h.ContentType == "message/rfc822") {
        // Nothing inside an attached message changes.
        FDone = true;
        TPartHeader inner;
        ReadHeader({}, inner);
        return;
    }
    if (!h.Boundary.empty()) {
        // Deeper than the message model goes, a multipart is copied as it is.
        if (FBoundaries.size() >= static_cast<size_t>(MaxMimeDepth)) return;
        if (Inserted) FDone = true;
        const bool alternative = h.ContentType == "multipart/alternative";
        FBoundaries.push_back("--" + h.Boundary);
        Level(Alternative ? true : FDone ? false : alternative, alternative);
        FBoundaries.pop_back();
        if (Alternative) FDone = false;
        return;
    }
    // A header seen only in part has no body behind it yet: templates
    // written now would become header lines.
    if (FDone || !h.Name.empty() || !wholeHeader) return;
    bool html = false;
    if (h.ContentType == "text/html") html = true;
    else if (!h.ContentType.empty() && h.ContentType != "text/plain") return;
    // A second body of a level takes the templates only in an alternative.
    if (Inserted && !AlternativeType) return;
    Insert(html, kind, h.Charset);
    Inserted = true;
    FInsertedAny = true;
}

void THeaderFooterWalk::Insert(bool HTML, int32_t Kind, const std::string& Charset) {
    const std::string head = InCharset(HTML ? FT.HeaderHTML : FT.HeaderText, Charset);
    const std::string foot = InCharset(HTML ? FT.FooterHTML : FT.FooterText, Charset);
    // The header stays apart from the body: a plain one on lines of its own,
    // an HTML one behind a line break.
    std::string top = head, bottom = foot;
    if (!head.empty()) {
        if (HTML) top += "\r\n<br/>\r\n";
        else if (!EndsWithLineBreak(top)) top += "\r\n";
    }
    if (!foot.empty() && HTML) bottom = "\r\n<br/>\r\n" + foot;
    if (Kind != teBase64 || (head.empty() && foot.empty())) {
        // Line by line: the templates are coded as the part is, the body's
        // own lines are copied as they stand (their decoded text is what a
        // rewrite would give; their stuffing dots and line cuts stay).
        if (!top.empty()) WriteEncodedLines(FOut, top, Kind, FBoundaries);
        bool softBreak = false;
        while (ReadLine()) {
            if (IsAnyBoundary(FLine)) {
                FPending = true;
                break;
            }
            FOut.Line(FLine);
            if (Kind == teQuotedPrintable) {
                const size_t last = FLine.find_last_not_of(" \t");
                softBreak = last != std::string::npos && FLine[last] == '=';
            }
        }
        if (!bottom.empty()) {
            // A body ending in a soft line break gets its line end first.
            if (softBreak) FOut.Line({});
            WriteEncodedLines(FOut, bottom, Kind, FBoundaries);
        }
    } else {
        // Base64 is decoded as one text (lines need not hold whole groups
        // of four) and coded anew with the templates around it.
        std::string raw;
        while (ReadLine()) {
            if (IsAnyBoundary(FLine)) {
                FPending = true;
                break;
            }
            raw += FLine;
        }
        std::string text = top;
        text += Base64Decode(raw);
        if (!foot.empty() && !HTML && !text.empty() && !EndsWithLineBreak(text)) text += "\r\n";
        text += bottom;
        FOut.Write(Base64EncodeLines(text));
    }
    if (FPending) FOut.Line(FLine);
}

// The templates as new parts through the message model: a message with no
// body part that could take them.
bool SaveWithNewParts(const std::string& MessageFile, const std::string& Target, const TTemplates& T) {
    std::string files[4];
    const std::string* texts[4] = {&T.HeaderText, &T.HeaderHTML, &T.FooterText, &T.FooterHTML};
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        if (texts[i]->size() <= 1) continue;  // the model takes no file of one byte or less
        GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, files[i]);
        ok = SaveStringToFile(*texts[i], files[i], /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false,
                              /*SafeReplace=*/false);
    }
    // The new parts hold template text, which is UTF-8; unlabelled, readers
    // would take it for ASCII.
    auto label = [](TMimeBlock* Alternative) {
        for (TMimeBlock* p : Alternative->Parts()) p->SetContentTypeFull(p->ContentType() + "; charset=\"utf-8\"");
    };
    if (ok) {
        try {
            TMail mail;
            mail.LoadEmail(MessageFile);
            mail.SwitchToMultipartMixed();
            size_t before = mail.Parts().size();
            mail.InsertHeader(files[0], files[1]);
            if (mail.Parts().size() > before) label(mail.Parts().front());
            before = mail.Parts().size();
            mail.InsertFooter(files[2], files[3]);
            if (mail.Parts().size() > before) label(mail.Parts().back());
            mail.SaveEmail(Target);
        } catch (const std::exception& e) {
            LogException("AddHeaderFooter", e);
            ok = false;
        }
    }
    for (const std::string& f : files)
        if (!f.empty()) DeleteFileByName(f, /*UTF8=*/false);
    return ok;
}

bool OpenTarget(TTextFile& F, const std::string& Name) {
    IOResult();
    AssignFile(F, Name, /*UTF8=*/false);
    Rewrite(F);
    if (IOResult() == 0) return true;
    CreateDirectoryTree(FolderOfPath(Name), /*UTF8Name=*/false);
    Rewrite(F);
    return IOResult() == 0;
}

} // namespace

bool AddHeaderFooter(std::string_view MessageFile, std::string_view Header, std::string_view Footer,
                     TSMTPConnection* Conn, bool DeleteSource, std::string_view TargetName, bool TextOnly,
                     std::string& OutFile) {
    const std::string source(MessageFile);
    OutFile = source;
    if (Header.size() <= 1 && Footer.size() <= 1) {
        if (DeleteSource) return true;
        std::string copy;
        GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, copy);
        if (!CopyFileSafe(source, copy, /*FailIfExists=*/false, /*ViaTemp=*/false, /*UTF8=*/false)) {
            DeleteFileByName(copy, /*UTF8=*/false);
            return false;
        }
        OutFile = copy;
        return true;
    }

    TTextFile in;
    IOResult();
    AssignFile(in, source, /*UTF8=*/false);
    Reset(in);
    if (IOResult() != 0) return false;

    TTemplates t;
    LoadPair(Header, TextOnly, Conn, t.HeaderText, t.HeaderHTML);
    LoadPair(Footer, TextOnly, Conn, t.FooterText, t.FooterHTML);

    std::string target(TargetName);
    if (target.empty()) GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, target);
    // The walk writes beside the target and renames its copy over it once
    // whole: a walk that fails leaves no half message under the target's name.
    const std::string partial = target + "." + std::to_string(GetCurrentThreadId()) + TempCopySuffix;
    bool walked = false, insertedAny = false, readFailed = false;
    {
        TTextFile out;
        if (OpenTarget(out, partial)) {
            TCopyWriter writer(out);
            THeaderFooterWalk walk(in, writer, t);
            walk.Run();
            writer.Flush();
            insertedAny = walk.InsertedAny();
            readFailed = walk.ReadFailed();
            CloseFile(out);
            walked = IOResult() == 0 && !writer.Failed() && !walk.ReadFailed();
        }
    }
    CloseFile(in);
    IOResult();
    // With DeleteSource the copy becomes the message's only file: it is on
    // the disk, with its name, before the source goes.
    if (walked)
        walked = DeleteSource ? MoveFileFlush(partial, target, /*UTF8=*/false)
                              : MoveFileReplace(partial, target, /*UTF8=*/false);
    if (!walked) DeleteFileByName(partial, /*UTF8=*/false);

    bool written = walked;
    // A message that could not be read is not made anew from what was read.
    if (!insertedAny && !readFailed) written = SaveWithNewParts(source, target, t) || walked;
    // Neither the walk nor the message model wrote the copy: the caller is
    // told, and keeps working on the source, which stays.
    if (!written) {
        LogLine(ltSMTP, "SYSTEM", "Header and footer: could not write " + target + " from " + source);
        return false;
    }
    if (DeleteSource) DeleteFileByName(source, /*UTF8=*/false);
    OutFile = target;
    return true;
}

} // namespace corvane
