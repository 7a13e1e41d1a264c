#pragma once
// The MIME structure of a message file, read line by line in one pass and
// told to hooks in file order, for every reader that must see a message's
// parts without holding any of them whole (attachment listing and removal,
// the content-filter scan, word lists).
//
// Nesting is bounded: a multipart deeper than MaxMimeNesting is read as one
// opaque leaf, since every line is compared with each enclosing boundary;
// a chain of enclosed messages is followed in a loop, so it costs no stack.
// A walker is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/MimeHeaders.h"
#include "platform/Files.h"

namespace corvane {

constexpr size_t MaxMimeNesting = 100;

// A header block longer than the caps of ReadPartHeader (2048 lines or
// 64 KB) is not taken for the whole: its part is told as a leaf of type
// "application/octet-stream", without a transfer encoding, named by its
// file name or name when the block's first part holds one, else by this
// name; the rest of the block reaches OnLeafLine with the part's body.
constexpr const char* CutHeaderPartName = "unnamed-part.dat";

// The transfer-encoding code (MimeEncodings' te*) of a part's lower-case
// Content-Transfer-Encoding: base64, uuencode (also "x-uuencode"),
// quoted-printable; anything else is read as it is.
int32_t TransferEncodingCode(std::string_view Encoding);

// A text file read line by line, with one line of look-back.
class TLineReader {
public:
    ~TLineReader() { Close(); }
    bool Open(std::string_view FileName);
    void Close();
    // The next line into Line (the one put back, if any); false at the end
    // and on a read error, which also sets Failed.
    bool Next();
    void PutBack() { Pending = true; }

    TTextFile F;
    std::string Line;
    bool Failed = false;

private:
    bool FOpen = false;
    bool Pending = false;
};

// Every line of the file reaches exactly one of OnLine, OnPartStart,
// OnHeader (a whole header block) and OnLeafLine. A leaf is a part that is
// not walked further: a single part, or a multipart nested too deep. A
// message/rfc822 part's own header and its message's header are both told
// before the leaf (or multipart) they lead to.
class TMimeWalker {
public:
    virtual ~TMimeWalker() = default;
    bool Open(std::string_view FileName) { return R.Open(FileName); }
    // A read error cut the walk short: what was told is not the whole file.
    bool ReadFailed() const { return R.Failed; }
    // Walks the whole file, then closes it.
    void Walk();

protected:
    // Preamble, epilogue and closing-boundary lines.
    virtual void OnLine(const std::string& Line) = 0;
    // The boundary line that starts a part.
    virtual void OnPartStart(const std::string& Line) = 0;
    virtual void OnHeader(const TPartHeader& /*H*/) {}
    // H is the leaf's own header; IsMessage when it is a message's header;
    // Depth the number of enclosing multiparts.
    virtual void OnLeafStart(const TPartHeader& H, bool IsMessage, size_t Depth) = 0;
    virtual void OnLeafLine(const std::string& Line) = 0;
    // AtBoundary: a boundary line ended the leaf (else the end of the file).
    virtual void OnLeafEnd(bool AtBoundary) = 0;
    // A multipart nested too deep is about to be read as one leaf.
    virtual void OnTooDeep() {}

    TLineReader R;
    std::string Charset;  // the first charset met, for decoding names

private:
    size_t MatchBoundary(bool& Closing) const;
    void ReadHeader(TPartHeader& H);
    static void TreatAsUnknownAttachment(TPartHeader& H);
    void WalkEntity(TPartHeader& H, bool IsMessage, size_t Depth);
    void WalkMultipart(const TPartHeader& H, size_t Depth);
    void WalkLeaf(const TPartHeader& H, bool IsMessage, size_t Depth);

    std::vector<std::string> Boundaries;  // "--" + boundary, innermost last
};

} // namespace corvane
