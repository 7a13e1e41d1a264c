#include "mail/MimeWalker.h"

#include "lib/MimeEncodings.h"

namespace corvane {

int32_t TransferEncodingCode(std::string_view Encoding) {
    if (Encoding == "base64") return teBase64;
    if (Encoding == "x-uuencode" || Encoding == "uuencode") return teUUEncode;
    if (Encoding == "quoted-printable") return teQuotedPrintable;
    return teAsIs;
}

bool TLineReader::Open(std::string_view FileName) {
    Pending = false;
    Failed = false;
    IOResult();
    AssignFile(F, FileName, false);
    Reset(F);
    FOpen = IOResult() == 0;
    return FOpen;
}

void TLineReader::Close() {
    if (!FOpen) return;
    CloseFile(F);
    IOResult();
    FOpen = false;
}

bool TLineReader::Next() {
    if (Pending) {
        Pending = false;
        return true;
    }
    if (!FOpen) return false;
    // A failed read must not pass for the end: a rewrite would then replace
    // the message with a cut copy.
    if (Eof(F)) {
        if (IOResult() != 0) Failed = true;
        return false;
    }
    Readln(F, Line);
    if (IOResult() == 0) return true;
    Failed = true;
    return false;
}

void TMimeWalker::Walk() {
    TPartHeader top;
    ReadHeader(top);
    WalkEntity(top, /*IsMessage=*/true, 0);
    R.Close();
}

// 1 + the index of the enclosing boundary Line starts with, innermost
// first; 0 for none. Closing: "--" follows the boundary.
size_t TMimeWalker::MatchBoundary(bool& Closing) const {
    const std::string& l = R.Line;
    if (l.size() < 2 || l[0] != '-' || l[1] != '-') return 0;
    for (size_t i = Boundaries.size(); i > 0; --i) {
        const std::string& b = Boundaries[i - 1];
        if (l.compare(0, b.size(), b) == 0) {
            Closing = l.compare(b.size(), 2, "--") == 0;
            return i;
        }
    }
    return 0;
}

// A boundary line (or an empty line) where a header block should start
// means an empty block, and a boundary line ends a block, so the block
// never swallows the boundary.
void TMimeWalker::ReadHeader(TPartHeader& H) {
    H = TPartHeader{};
    if (R.Next()) {
        bool closing = false;
        if (MatchBoundary(closing)) {
            R.PutBack();
        } else if (R.Line.empty()) {
            H.RawHeader = "\r\n";
        } else {
            std::string boundary;
            ReadPartHeader(R.F, R.Line, false, H, &Boundaries, &boundary);
            IOResult();
            if (!boundary.empty()) {
                R.Line = std::move(boundary);
                R.PutBack();
            }
            if (H.Cut) TreatAsUnknownAttachment(H);
        }
    }
    if (Charset.empty() && !H.Charset.empty()) Charset = H.Charset;
    OnHeader(H);
}

// The fields past the caps (a type, a boundary, a name) are unknown, and
// a reader that took the first part of the block for the whole would see a
// text part whose body starts with header lines, and nothing of what may
// follow: such a part is a leaf of unknown type with a name, which every
// attachment check sees.
void TMimeWalker::TreatAsUnknownAttachment(TPartHeader& H) {
    H.ContentType = "application/octet-stream";
    H.Boundary.clear();
    H.TransferEncoding.clear();
    if (H.Name.empty() && GetHeaderParam("filename", H.Params.ContentDisposition).empty()) H.Name = CutHeaderPartName;
}

void TMimeWalker::WalkEntity(TPartHeader& H, bool IsMessage, size_t Depth) {
    while (H.ContentType == "message/rfc822") {
        TPartHeader inner;
        ReadHeader(inner);
        const bool empty = inner.RawHeader.empty();
        H = std::move(inner);
        IsMessage = true;
        if (empty) break;
    }
    if (H.Boundary.empty()) {
        WalkLeaf(H, IsMessage, Depth);
    } else if (Depth < MaxMimeNesting) {
        WalkMultipart(H, Depth);
    } else {
        OnTooDeep();
        WalkLeaf(H, IsMessage, Depth);
    }
}

void TMimeWalker::WalkMultipart(const TPartHeader& H, size_t Depth) {
    Boundaries.push_back("--" + H.Boundary);
    const size_t mine = Boundaries.size();
    bool closed = false;
    while (R.Next()) {
        bool closing = false;
        const size_t k = MatchBoundary(closing);
        if (k == 0 || (closed && k == mine)) {
            OnLine(R.Line);
        } else if (k < mine) {
            R.PutBack();
            break;
        } else if (closing) {
            closed = true;
            OnLine(R.Line);
        } else {
            OnPartStart(R.Line);
            TPartHeader part;
            ReadHeader(part);
            WalkEntity(part, /*IsMessage=*/false, Depth + 1);
        }
    }
    Boundaries.pop_back();
}

void TMimeWalker::WalkLeaf(const TPartHeader& H, bool IsMessage, size_t Depth) {
    OnLeafStart(H, IsMessage, Depth);
    bool atBoundary = false;
    while (R.Next()) {
        bool closing = false;
        if (!Boundaries.empty() && MatchBoundary(closing)) {
            R.PutBack();
            atBoundary = true;
            break;
        }
        OnLeafLine(R.Line);
    }
    OnLeafEnd(atBoundary);
}

} // namespace corvane
