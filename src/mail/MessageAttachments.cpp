#include "mail/MessageAttachments.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/SystemFiles.h"
#include "mail/MimeWalker.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLocalization.h"
#include "runtime/ServerPaths.h"
#include "runtime/StructureUnit.h"

namespace corvane {

std::string CleanAttachmentName(std::string_view Name) {
    std::string r;
    r.reserve(Name.size());
    for (const char c : Name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32) continue;
        switch (c) {
        case '"': case '\'': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            continue;
        default:
            r += c;
        }
    }
    if (r == "." || r == "..") r.clear();
    return r;
}

std::string AttachmentPartName(const TPartHeader& H, std::string_view Charset, bool UTF8) {
    std::string raw = GetHeaderParam("filename", H.Params.ContentDisposition);
    if (raw.empty()) raw = H.Name;
    if (raw.empty()) return {};
    std::string decoded;
    DecodeHeaderText(raw, UTF8 ? hdUTF8 : hdCodePage, /*ConvertPlain=*/true, Charset, decoded);
    return CleanAttachmentName(decoded);
}

namespace {

// Decoded bytes gathered before a write.
constexpr size_t FlushBytes = size_t(1) << 18;

constexpr std::string_view DefaultNoticeTitle = "Warning: antivirus system report";
// The part that stands in a multipart whose every part was left out.
constexpr std::string_view StrippedPartsNotice =
    "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "The attachments of this message were removed.\r\n";
constexpr std::string_view DefaultNoticeText =
    "There was a file infected with a virus in this message.\r\nThe file %s was removed by the antivirus system.\r\n";
constexpr std::string_view DefaultVirusLabel = "The virus found was: ";

std::string FilePart(std::string_view Path) {
    const size_t p = Path.find_last_of("\\/:");
    return std::string(p == std::string_view::npos ? Path : Path.substr(p + 1));
}

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
    return S.size() >= Prefix.size() && SameText(S.substr(0, Prefix.size()), Prefix);
}

// The Content-Type value as written, before its first ";".
std::string ContentTypeValue(const TPartHeader& H) {
    const std::string_view line = H.Params.ContentType;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view value = line.substr(colon + 1);
    return Trim(value.substr(0, value.find(';')));
}

bool IsUUEndLine(std::string_view Line) { return SameText(TrimRight(Line), "end"); }

// ---- Decoders that keep their state across the lines of a part ----

constexpr std::array<int8_t, 256> Base64Values = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}();

// Base64 as one stream: a group of four may span lines, since a line's
// length need not be a multiple of four; "=" closes the group it ends, so
// separately padded pieces decode as they were meant.
struct TBase64Stream {
    uint32_t Acc = 0;
    int N = 0;

    void Finish(std::string& Out) {
        if (N == 2) {
            Out += static_cast<char>(Acc >> 4);
        } else if (N == 3) {
            Out += static_cast<char>(Acc >> 10);
            Out += static_cast<char>((Acc >> 2) & 0xFF);
        }
        Acc = 0;
        N = 0;
    }
    void Step(std::string_view In, std::string& Out) {
        size_t at = Out.size();
        Out.resize(at + In.size() / 4 * 3 + 3);
        char* p = Out.data();
        for (const char ch : In) {
            const auto c = static_cast<unsigned char>(ch);
            const int v = Base64Values[c];
            if (v >= 0) {
                Acc = (Acc << 6) | static_cast<uint32_t>(v);
                if (++N == 4) {
                    p[at++] = static_cast<char>(Acc >> 16);
                    p[at++] = static_cast<char>((Acc >> 8) & 0xFF);
                    p[at++] = static_cast<char>(Acc & 0xFF);
                    Acc = 0;
                    N = 0;
                }
            } else if (c == '=' && N >= 2) {
                Out.resize(at);
                Finish(Out);
                at = Out.size();
                Out.resize(at + In.size() / 4 * 3 + 3);
                p = Out.data();
            }
        }
        Out.resize(at);
    }
};

// One uuencoded line appended to Out.
void DecodeUULine(std::string_view Line, std::string& Out, std::string& Scratch) {
    DecodeTransferData(teUUEncode, Line, Scratch);
    Out += Scratch;
}

// A file as one uuencoded block named Name, CR LF line ends.
std::string UUEncodeBlock(std::string_view Name, std::string_view Data) {
    auto enc = [](uint32_t v) { return static_cast<char>(v ? v + 32 : '`'); };
    std::string r = "begin 644 " + std::string(Name) + "\r\n";
    for (size_t at = 0; at < Data.size(); at += 45) {
        const size_t n = std::min<size_t>(45, Data.size() - at);
        r += enc(static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; i += 3) {
            uint32_t b[3] = {0, 0, 0};
            for (size_t k = 0; k < 3 && i + k < n; ++k) b[k] = static_cast<unsigned char>(Data[at + i + k]);
            r += enc(b[0] >> 2);
            r += enc(((b[0] & 3) << 4) | (b[1] >> 4));
            r += enc(((b[1] & 15) << 2) | (b[2] >> 6));
            r += enc(b[2] & 63);
        }
        r += "\r\n";
    }
    r += "`\r\nend\r\n";
    return r;
}

// ---- Listing and extraction ----

class TAttachmentParser : public TMimeWalker {
public:
    TAttachmentParser(std::string_view MailFile, std::string_view TargetFolder, TAttachmentObjects& List,
                      bool UTF8Names, bool ListOnly, bool KeepColliding, bool NoHtmlNames, int32_t Mode)
        : MailFile(MailFile), List(List), UTF8Names(UTF8Names), ListOnly(ListOnly), KeepColliding(KeepColliding),
          NoHtmlNames(NoHtmlNames), Mode(Mode) {
        Folder = TargetFolder;
        // Without a closing separator the name would be glued to the
        // folder's own name and the file would land beside the folder.
        if (!Folder.empty() && Folder.back() != '\\' && Folder.back() != '/') Folder += '\\';
        if (!IsAbsolutePath(Folder)) Folder = GetInstallPath() + Folder;
    }

    // The uuencoded blocks anywhere in the file, after the walk found a
    // start line in a text part.
    void ScanUUBlocks() {
        if (!SawUUBegin || !R.Open(MailFile)) return;
        while (R.Next()) {
            std::string raw;
            if (!IsUUBeginLine(R.Line, raw)) continue;
            // The block's name is cleaned as a part's is: "begin 644 ../x"
            // must not write beside the target folder.
            std::string name = CleanAttachmentName(raw);
            // A name that cleans to nothing gets a generated one.
            if (name.empty()) name = GeneratedName(".tmp");
            if (List.size() >= MaxListedAttachments) {
                Incomplete = true;
                continue;
            }
            StartRecord(name, /*NonBoundary=*/true, nullptr);
            // The block ends at "end"; a missing "end" must not hide the
            // blocks after it, so another start line ends it too.
            while (R.Next()) {
                if (IsUUEndLine(R.Line)) break;
                std::string next;
                if (IsUUBeginLine(R.Line, next)) {
                    R.PutBack();
                    break;
                }
                if (Writing) {
                    DecodeUULine(R.Line, Buf, Scratch);
                    if (Buf.size() >= FlushBytes) FlushBuf();
                }
            }
            FinishRecord();
        }
        R.Close();
    }

    bool SawUUBegin = false;
    bool Incomplete = false;

protected:
    void OnLine(const std::string&) override {}
    void OnPartStart(const std::string&) override {}
    void OnTooDeep() override { Incomplete = true; }
    void OnLeafStart(const TPartHeader& H, bool IsMessage, size_t /*Depth*/) override {
        TextPart = H.ContentType.empty() || H.ContentType.compare(0, 5, "text/") == 0;
        std::string name = AttachmentPartName(H, Charset, UTF8Names);
        bool nonBoundary = false;
        if (name.empty()) {
            if (H.ContentType == "text/html" && !NoHtmlNames)
                name = GeneratedName(".html");
            else if (Mode == 1 && !(IsMessage && H.Params.ContentType.empty()))
                name = GeneratedName(".tmp");
            if (name.empty()) return;
            nonBoundary = true;
        }
        if (List.size() >= MaxListedAttachments) {
            Incomplete = true;
            return;
        }
        const std::string& te = H.TransferEncoding;
        Encoding = te == "base64"                             ? teBase64
                   : te == "x-uuencode" || te == "uuencode" ? teUUEncode
                   : te == "quoted-printable"               ? teQuotedPrintable
                                                            : teAsIs;
        StartRecord(name, nonBoundary, &H);
    }
    void OnLeafLine(const std::string& Line) override {
        if (TextPart && !SawUUBegin) {
            std::string n;
            SawUUBegin = IsUUBeginLine(Line, n);
        }
        if (!Writing) return;
        switch (Encoding) {
        case teBase64:
            B64.Step(Line, Buf);
            break;
        case teUUEncode: {
            // Only the lines between the start line and "end" are data.
            std::string n;
            if (UUState == 0) {
                if (IsUUBeginLine(Line, n)) UUState = 1;
            } else if (UUState == 1) {
                if (IsUUEndLine(Line))
                    UUState = 2;
                else
                    DecodeUULine(Line, Buf, Scratch);
            }
            break;
        }
        case teQuotedPrintable:
            if (HeldLineEnd) Buf += "\r\n";
            DecodeQuotedPrintable(Line, false, Scratch);
            HeldLineEnd = Scratch.size() >= 2 && Scratch.compare(Scratch.size() - 2, 2, "\r\n") == 0;
            Buf.append(Scratch, 0, Scratch.size() - (HeldLineEnd ? 2 : 0));
            break;
        default:
            if (HeldLineEnd) Buf += "\r\n";
            Buf += Line;
            HeldLineEnd = true;
        }
        if (Buf.size() >= FlushBytes) FlushBuf();
    }
    void OnLeafEnd(bool AtBoundary) override {
        if (!Writing) return;
        if (Encoding == teBase64) B64.Finish(Buf);
        // The line end before a boundary line belongs to the boundary, not
        // to the content: a file decoded line by line would otherwise grow
        // by CR LF.
        if (HeldLineEnd && !AtBoundary) Buf += "\r\n";
        FinishRecord();
    }

private:
    std::string GeneratedName(std::string_view Extension) {
        std::string unique;
        GetUniqueFileName(Folder, Extension, /*SkipFolderCheck=*/true, {}, unique);
        return FilePart(unique);
    }
    // Adds the record of Name (its header fields from H when given) and,
    // unless listing only, opens its file; a file that cannot be created
    // leaves the attachment out.
    void StartRecord(const std::string& Name, bool NonBoundary, const TPartHeader* H) {
        std::string path = Folder + Name;
        if (!KeepColliding && FileExistsByName(path, UTF8Names)) {
            std::string unique;
            GetUniqueFileName(Folder, {}, /*SkipFolderCheck=*/true, {}, unique);
            path = unique + "." + Name;
        }
        TAttachmentObject rec;
        rec.AttachmentName = Name;
        rec.AttachmentFile = path;
        if (H) {
            rec.ContentType = ContentTypeValue(*H);
            rec.ContentID = H->Params.ContentID;
            rec.Parcelink = GetHeaderValue(H->RawHeader, "X-Corvane-Parcelink: ");
        }
        rec.MailFile = MailFile;
        rec.NonBoundary = NonBoundary;
        if (!ListOnly) {
            if (!FolderMade) FolderMade = CreateDirectoryTree(Folder, UTF8Names);
            IOResult();
            AssignFileUTF8(Out, path, UTF8Names);
            RewriteFileUTF8(Out, 1, UTF8Names);
            if (IOResult() != 0) return;
            rec.Delete = true;
            Writing = true;
            Written = 0;
        }
        List.push_back(std::move(rec));
    }
    void FlushBuf() {
        size_t at = 0;
        while (at < Buf.size()) {
            const auto n = static_cast<int32_t>(std::min<size_t>(Buf.size() - at, size_t(1) << 30));
            int32_t done = 0;
            BlockWrite(Out, Buf.data() + at, n, &done);
            IOResult();
            if (done <= 0) break;
            Written += done;
            at += static_cast<size_t>(done);
        }
        Buf.clear();
    }
    void FinishRecord() {
        if (Writing) {
            FlushBuf();
            CloseFile(Out);
            IOResult();
            List.back().Size = Written;
        }
        Writing = false;
        HeldLineEnd = false;
        UUState = 0;
        B64 = {};
        Buf.clear();
    }

    std::string MailFile;
    std::string Folder;  // absolute, ending with a separator
    TAttachmentObjects& List;
    const bool UTF8Names, ListOnly, KeepColliding, NoHtmlNames;
    const int32_t Mode;
    bool FolderMade = false;

    // The leaf being read.
    bool TextPart = false;
    bool Writing = false;
    int32_t Encoding = teAsIs;
    bool HeldLineEnd = false;
    int UUState = 0;  // 0 before the start line, 1 inside the block, 2 after "end"
    TBase64Stream B64;
    TFile Out;
    int64_t Written = 0;
    std::string Buf, Scratch;
};

// ---- Removal ----

std::string Localized(std::string_view Key, std::string_view Default) {
    std::string s = TServerLocalization::GetString(Key, {});
    return s.empty() ? std::string(Default) : s;
}

// The notice lines: title, text naming Name, and the finding when known.
std::string NoticeText(std::string_view Name, std::string_view Finding) {
    std::string text = Localized("antivirus_notice_text", DefaultNoticeText);
    // Replaced as text, never used as a format: the localised text is data.
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, Name);
    std::string r = Localized("antivirus_notice_title", DefaultNoticeTitle) + "\r\n" + text + "\r\n";
    if (!Finding.empty()) r += Localized("antivirus_notice_virus", DefaultVirusLabel) + std::string(Finding) + "\r\n";
    r += "\r\n";
    return r;
}

// The fields of a raw header block (lines ended by CR LF), each with its
// continuation lines; the empty line that ends the block is not a field.
std::vector<std::string> HeaderFields(std::string_view Raw) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < Raw.size()) {
        size_t end = Raw.find("\r\n", at);
        end = end == std::string_view::npos ? Raw.size() : end + 2;
        const std::string_view line = Raw.substr(at, end - at);
        at = end;
        if (line == "\r\n") continue;
        if (!fields.empty() && (line[0] == ' ' || line[0] == '\t'))
            fields.back() += line;
        else
            fields.emplace_back(line);
    }
    return fields;
}

bool IsContentField(std::string_view Field, std::string_view& Param) {
    if (StartsWithNoCase(Field, "Content-Type:")) {
        Param = "name";
        return true;
    }
    if (StartsWithNoCase(Field, "Content-Disposition:")) {
        Param = "filename";
        return true;
    }
    Param = {};
    return StartsWithNoCase(Field, "Content-Transfer-Encoding:");
}

// A message's header block without the fields that describe its content.
std::string HeaderWithoutContentFields(std::string_view Raw) {
    std::string r;
    std::string_view param;
    for (const std::string& f : HeaderFields(Raw))
        if (!IsContentField(f, param)) r += f;
    return r;
}

// The header block with the file name in Content-Type and
// Content-Disposition (plain or RFC 2231 pieces) replaced by NewName.
std::string RenameInHeader(std::string_view Raw, std::string_view NewName, std::string_view Charset) {
    std::string quoted;
    EncodeHeaderIfNeeded(NewName, Charset, teBase64, quoted);
    quoted = QuoteHeaderValue(quoted, /*AddQuotes=*/true);
    std::string r;
    for (const std::string& f : HeaderFields(Raw)) {
        std::string_view param;
        if (!IsContentField(f, param) || param.empty()) {
            r += f;
            continue;
        }
        // Unfolded, then cut at ";" outside quoted strings.
        std::string value;
        for (const char c : std::string_view(f).substr(f.find(':') + 1))
            if (c != '\r' && c != '\n') value += c;
        std::vector<std::string> pieces(1);
        bool inQuotes = false;
        for (size_t i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (c == '"') inQuotes = !inQuotes;
            if (c == '\\' && inQuotes && i + 1 < value.size()) {
                pieces.back() += c;
                pieces.back() += value[++i];
                continue;
            }
            if (c == ';' && !inQuotes)
                pieces.emplace_back();
            else
                pieces.back() += c;
        }
        std::string rebuilt = Trim(pieces[0]);
        bool named = false;
        for (size_t i = 1; i < pieces.size(); ++i) {
            const std::string piece = Trim(pieces[i]);
            const std::string key = LowerCase(Trim(std::string_view(piece).substr(0, piece.find('='))));
            if (key == param || (key.size() > param.size() && key.compare(0, param.size(), param) == 0 &&
                                 key[param.size()] == '*')) {
                named = true;
                continue;
            }
            if (!piece.empty()) rebuilt += "; " + piece;
        }
        if (named) rebuilt += "; " + std::string(param) + "=" + quoted;
        r += f.substr(0, f.find(':') + 1) + " " + rebuilt + "\r\n";
    }
    if (Raw == "\r\n" || (Raw.size() >= 4 && Raw.substr(Raw.size() - 4) == "\r\n\r\n")) r += "\r\n";
    return r;
}

bool IsUTF8Text(std::string_view S) {
    size_t i = 0;
    while (i < S.size()) {
        const auto c = static_cast<unsigned char>(S[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > S.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(S[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

class TAttachmentRemover : public TMimeWalker {
public:
    TAttachmentRemover(const TAttachmentObjects& List, std::string_view MailFile, bool Strip, bool RemoveAll,
                       bool MatchContentID, std::string_view Pattern, TTextFile& Target)
        : List(List), MailFile(MailFile), Strip(Strip), RemoveAll(RemoveAll), MatchContentID(MatchContentID),
          Pattern(Pattern), Target(Target) {}

    // What the walk left unwritten (a header block at the end of the file,
    // multiparts the file never closed).
    void Finish() {
        FlushPending();
        CloseMultipartsFrom(0, /*ClosedInFile=*/false);
    }

    bool WriteFailed = false;

protected:
    void OnLine(const std::string& Line) override {
        FlushPending();
        // A closing delimiter of a multipart that lost every part gets a
        // text part before it: a multipart without parts is no valid MIME.
        for (size_t k = OpenParts.size(); k-- > 0;) {
            const std::string& d = OpenParts[k].Delimiter;
            if (Line.compare(0, d.size(), d) != 0 || Line.compare(d.size(), 2, "--") != 0) continue;
            CloseMultipartsFrom(k, /*ClosedInFile=*/true);
            break;
        }
        EmitLine(Line);
    }
    void OnPartStart(const std::string& Line) override {
        FlushPending();
        // The part belongs to the innermost multipart whose delimiter starts
        // the line; the walker has left those inside it.
        for (size_t k = OpenParts.size(); k-- > 0;) {
            const std::string& d = OpenParts[k].Delimiter;
            if (Line.compare(0, d.size(), d) != 0) continue;
            if (k + 1 < OpenParts.size()) CloseMultipartsFrom(k + 1, /*ClosedInFile=*/false);
            break;
        }
        PendBoundary = Line;
        HaveBoundary = true;
        PendOwner = OpenParts.empty() ? NoOwner : OpenParts.size() - 1;
    }
    void OnHeader(const TPartHeader& H) override {
        PendHeaders.push_back(H.RawHeader);
        if (!H.Boundary.empty()) OpenParts.push_back({"--" + H.Boundary});
    }
    void OnTooDeep() override {
        if (!OpenParts.empty()) OpenParts.pop_back();
    }
    void OnLeafStart(const TPartHeader& H, bool /*IsMessage*/, size_t Depth) override {
        const std::string nameU = AttachmentPartName(H, Charset, true);
        const std::string nameC = AttachmentPartName(H, Charset, false);
        const TAttachmentObject* rec = nullptr;
        // Only a named part is an attachment: remove-all leaves the text
        // and HTML bodies of the message.
        if ((nameU.empty() && nameC.empty()) || !IsMarked(nameU, nameC, H.Params.ContentID, rec)) {
            FlushPending();
            CopyLeaf = true;
            return;
        }
        // The notice and the new names speak of the part as the message
        // names it.
        const std::string& name = nameU.empty() ? nameC : nameU;
        const bool top = Depth == 0;
        CopyLeaf = false;
        if (Strip && !Pattern.empty()) {
            const std::string newName = NewName(name);
            EmitPendingBoundary();
            for (size_t i = 0; i + 1 < PendHeaders.size(); ++i) Emit(PendHeaders[i]);
            if (!PendHeaders.empty()) {
                const bool utf8 = IsUTF8Text(newName);
                Emit(RenameInHeader(PendHeaders.back(), newName, utf8 ? "utf-8" : "windows-1252"));
            }
            ClearPending();
            CopyLeaf = true;
            return;
        }
        if (Strip) {
            // Left out with the boundary line that started it; a message
            // that was a single attachment keeps its own header fields.
            if (top && !PendHeaders.empty()) {
                Emit(HeaderWithoutContentFields(PendHeaders.front()));
                Emit("\r\n");
            }
            if (HaveBoundary && PendOwner != NoOwner) OpenParts[PendOwner].Dropped = true;
            ClearPending();
            return;
        }
        EmitPendingBoundary();
        if (top && !PendHeaders.empty()) Emit(HeaderWithoutContentFields(PendHeaders.front()));
        ClearPending();
        if (rec && rec->Replace) {
            Emit("Content-Type: application/octet-stream; name=\"" + name +
                 "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n");
            if (!WriteFailed && !Base64EncodeFile(Target, rec->ReplaceFile, nullptr, false)) IOResult();
        } else {
            Emit("Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
            Emit(NoticeText(name, rec ? rec->Data : std::string()));
        }
    }
    void OnLeafLine(const std::string& Line) override {
        if (!CopyLeaf) return;
        std::string raw;
        const bool begin = IsUUBeginLine(Line, raw);
        if (SkipBlock) {
            // The block ends with its "end" line or an empty line; a start
            // line begins the next block.
            if (IsUUEndLine(Line) || Line.empty()) {
                SkipBlock = false;
                return;
            }
            if (!begin) return;
            SkipBlock = false;
        }
        if (begin) {
            const std::string name = CleanAttachmentName(raw);
            const TAttachmentObject* rec = nullptr;
            if (!name.empty() && IsMarked(name, name, {}, rec)) {
                if (Strip && !Pattern.empty()) {
                    const size_t at = Line.size() - raw.size() - (Line.size() - TrimRight(Line).size());
                    EmitLine(Line.substr(0, at) + NewName(name));
                    return;
                }
                SkipBlock = true;
                if (Strip) return;
                // A block inside text has no header fields to change: its
                // replacement is a uuencoded block of the same name.
                if (rec && rec->Replace) {
                    std::string data;
                    LoadFileToString(rec->ReplaceFile, false, false, false, nullptr, data);
                    Emit(UUEncodeBlock(name, data));
                } else {
                    Emit(NoticeText(name, rec ? rec->Data : std::string()));
                }
                return;
            }
        }
        EmitLine(Line);
    }
    void OnLeafEnd(bool) override {
        CopyLeaf = false;
        SkipBlock = false;
    }

private:
    bool IsMarked(const std::string& NameU, const std::string& NameC, std::string_view ContentID,
                  const TAttachmentObject*& Rec) const {
        Rec = nullptr;
        for (const TAttachmentObject& r : List) {
            if (r.ActionType != vtRemove || !SameText(r.MailFile, MailFile)) continue;
            if (!SameText(r.AttachmentName, NameU) && !SameText(r.AttachmentName, NameC)) continue;
            if (MatchContentID && r.ContentID != ContentID) continue;
            Rec = &r;
            return true;
        }
        return RemoveAll;
    }
    // The pattern's first "*" is the old name; cleaned as any name, so the
    // pattern cannot add a header line or a path.
    std::string NewName(std::string_view OldName) const {
        std::string n = Pattern;
        const size_t star = n.find('*');
        if (star != std::string::npos) n.replace(star, 1, OldName);
        return CleanAttachmentName(n);
    }
    void Emit(std::string_view S) {
        if (WriteFailed) return;
        Write(Target, S);
        if (IOResult() != 0) WriteFailed = true;
    }
    void EmitLine(std::string_view S) {
        Emit(S);
        Emit("\r\n");
    }
    void FlushPending() {
        EmitPendingBoundary();
        for (const std::string& h : PendHeaders) Emit(h);
        ClearPending();
    }
    void ClearPending() {
        HaveBoundary = false;
        PendBoundary.clear();
        PendHeaders.clear();
        PendOwner = NoOwner;
    }
    void EmitPendingBoundary() {
        if (!HaveBoundary) return;
        EmitLine(PendBoundary);
        if (PendOwner != NoOwner) OpenParts[PendOwner].PartWritten = true;
        HaveBoundary = false;
    }
    // Ends the multiparts from index K inward: one that lost every part it
    // had gets the text part, and those the file never closed (all but K
    // when ClosedInFile) their closing delimiter.
    void CloseMultipartsFrom(size_t K, bool ClosedInFile) {
        for (size_t j = OpenParts.size(); j-- > K;) {
            const TOpenMultipart& m = OpenParts[j];
            if (m.Dropped && !m.PartWritten) {
                EmitLine(m.Delimiter);
                Emit(StrippedPartsNotice);
                if (j > K || !ClosedInFile) EmitLine(m.Delimiter + "--");
            }
        }
        OpenParts.resize(K);
    }

    const TAttachmentObjects& List;
    const std::string MailFile;
    const bool Strip, RemoveAll, MatchContentID;
    const std::string Pattern;
    TTextFile& Target;
    // The boundary line and header blocks read since the last line written:
    // a marked leaf decides what becomes of them.
    std::string PendBoundary;
    bool HaveBoundary = false;
    std::vector<std::string> PendHeaders;
    // The multiparts the walk is inside, outermost first.
    struct TOpenMultipart {
        std::string Delimiter;  // "--" + boundary
        bool PartWritten = false, Dropped = false;
    };
    std::vector<TOpenMultipart> OpenParts;
    static constexpr size_t NoOwner = SIZE_MAX;
    size_t PendOwner = NoOwner;  // the multipart of PendBoundary
    bool CopyLeaf = false;
    bool SkipBlock = false;
};

// Rewrites one message file; true when the new file took its place.
bool RewriteMessageFile(const TAttachmentObjects& List, const std::string& MailFile, bool Strip, bool RemoveAll,
                        bool MatchContentID, std::string* BackupPath, std::string_view Pattern) {
    TTextFile target;
    TAttachmentRemover remover(List, MailFile, Strip, RemoveAll, MatchContentID, Pattern, target);
    if (!remover.Open(MailFile)) return false;
    std::string temp;
    GetUniqueFileName(FolderOfPath(MailFile), ".tmp", /*SkipFolderCheck=*/true, {}, temp);
    IOResult();
    AssignFile(target, temp, false);
    Rewrite(target);
    if (IOResult() != 0) return false;
    remover.Walk();
    remover.Finish();
    CloseFile(target);
    if (IOResult() != 0 || remover.WriteFailed || remover.ReadFailed()) {
        DeleteFileByName(temp, false);
        return false;
    }
    std::string backup;
    if (BackupPath) {
        backup = MailFile + ".tmp";
        // The caller keeps the old message to put it back: without the
        // backup the message is left as it was.
        if (!MoveFileReplace(MailFile, backup, false)) {
            DeleteFileByName(temp, false);
            return false;
        }
    }
    if (!MoveFileFlush(temp, MailFile, false)) {
        if (!backup.empty()) MoveFileReplace(backup, MailFile, false);
        DeleteFileByName(temp, false);
        return false;
    }
    if (BackupPath) *BackupPath = backup;
    return true;
}

} // namespace

void ParseMessageAttachments(std::string_view MessageFile, std::string_view TargetFolder,
                             TAttachmentObjects& Attachments, bool UTF8Names, bool ListOnly,
                             bool KeepCollidingNames, bool NoHtmlNames, int32_t Mode, bool* Incomplete) {
    if (Incomplete) *Incomplete = false;
    TAttachmentParser parser(MessageFile, TargetFolder, Attachments, UTF8Names, ListOnly, KeepCollidingNames,
                             NoHtmlNames, Mode);
    if (Mode != 2) {
        if (!parser.Open(MessageFile)) return;
        parser.Walk();
        parser.ScanUUBlocks();
        if (Incomplete) *Incomplete = parser.Incomplete;
    }
    if (Mode == 1 || Mode == 2) {
        const int64_t size = FileSizeByName(MessageFile, false);
        if (size < 0) return;
        TAttachmentObject whole;
        whole.AttachmentName = FilePart(MessageFile);
        whole.AttachmentFile = MessageFile;
        whole.MailFile = MessageFile;
        whole.NonBoundary = true;
        whole.Size = size;
        Attachments.push_back(std::move(whole));
    }
}

std::string GetAttachmentNames(const TSMTPConnection& Conn) {
    TAttachmentObjects list;
    // UTF-8 names: the list goes into templates and texts written as UTF-8,
    // where names in the code page would come out garbled.
    ParseMessageAttachments(Conn.FileName.View(), {}, list, /*UTF8Names=*/true, /*ListOnly=*/true,
                            /*KeepCollidingNames=*/false, /*NoHtmlNames=*/false, /*Mode=*/0);
    std::string names;
    for (const TAttachmentObject& a : list) {
        if (!names.empty()) names += ", ";
        names += a.AttachmentName;
    }
    return names;
}

bool RemoveMarkedAttachments(TAttachmentObjects& Attachments, bool Strip, bool RemoveAll, bool MatchContentID,
                             std::string* BackupPath, std::string_view RenamePattern) {
    bool reject = false, remove = false;
    std::vector<std::string> files;
    for (const TAttachmentObject& a : Attachments) {
        reject = reject || a.ActionType == vtReject;
        remove = remove || a.ActionType == vtRemove;
        if (a.MailFile.empty()) continue;
        if (std::none_of(files.begin(), files.end(), [&](const std::string& f) { return SameText(f, a.MailFile); }))
            files.push_back(a.MailFile);
    }
    if (!remove || reject) return false;
    // True only when a file was rewritten: a message that could not be
    // opened or written is not reported as cleaned.
    bool rewritten = false;
    for (const std::string& f : files)
        rewritten = RewriteMessageFile(Attachments, f, Strip, RemoveAll, MatchContentID, BackupPath, RenamePattern) ||
                    rewritten;
    return rewritten;
}

} // namespace corvane
