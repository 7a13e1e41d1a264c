#include "lib/MimeMessage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/FileObj.h"
#include "lib/FileUnit.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"

namespace corvane {

namespace {

constexpr const char* HeaderKey = "_header_";
constexpr const char* PreambleKey = "_preamble_";
constexpr const char* EpilogueKey = "_epilogue_";
constexpr size_t ScanBlockSize = 131072;

void Put(TFileObj& F, std::string_view S) {
    if (!S.empty()) F.Write(std::string(S));
}

void CopyRange(TFileObj& Target, TFileObj& Source, int64_t Start, int64_t Size) {
    if (Size <= 0) return;
    Source.Seek(Start);
    Target.CopyFrom(Source, Size);
}

// Removes every field stored under Key.
void DropField(TMailHeader& H, std::string_view Key) {
    auto& fields = H.Items();
    fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const auto& f) { return f->Key() == Key; }),
                 fields.end());
}

// The "boundary" parameter of a Content-Type value.
std::string BoundaryOf(std::string_view ContentTypeFull) {
    std::string b;
    GetHeaderParam("boundary", ContentTypeFull, ';', /*TokenBoundary=*/true, /*TryRFC2231=*/false, '"', b);
    return b;
}

bool IsMultipartType(std::string_view ContentType) {
    const size_t slash = ContentType.find('/');
    return slash != std::string_view::npos && LowerCase(Trim(ContentType.substr(0, slash))) == "multipart";
}

// One line of the file: its offsets and the first bytes of its content.
struct TLine {
    int64_t Start = 0;
    int64_t ContentEnd = 0;  // where the line break starts
    int64_t End = 0;         // after the line break
    bool CR = false;         // the break starts with CR
    std::string Text;        // up to the caller's limit
    bool Complete = true;    // Text is the whole content

    std::string_view Break() const {
        const int64_t n = End - ContentEnd;
        if (n == 2) return "\r\n";
        if (n == 1) return CR ? "\r" : "\n";
        return {};
    }
};

// Reads lines ending at LF, CR LF or a CR alone from a position of a file,
// through its own block buffer, keeping only the first bytes of each line.
class TLineScanner {
public:
    TLineScanner(TFileObj& F, int64_t Start) : FF(F), FBufPos(Start), FSize(F.FileSize()), FBuf(ScanBlockSize) {}

    int64_t Position() const { return FBufPos + static_cast<int64_t>(FIndex); }

    // False at the end of the file.
    bool Next(TLine& L, size_t Keep) {
        if (FIndex >= FCount && !Fill()) return false;
        L.Start = Position();
        L.Text.clear();
        L.Complete = true;
        L.CR = false;
        for (;;) {
            if (FIndex >= FCount && !Fill()) {
                L.ContentEnd = L.End = Position();
                return true;
            }
            const char* p = FBuf.data() + FIndex;
            const size_t n = FCount - FIndex;
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
            const size_t scan = lf ? static_cast<size_t>(lf - p) : n;
            const char* cr = static_cast<const char*>(std::memchr(p, '\r', scan));
            const size_t content = cr ? static_cast<size_t>(cr - p) : scan;
            Keep1(L, p, content, Keep);
            if (!cr && !lf) {
                FIndex = FCount;
                continue;
            }
            FIndex += content;
            L.ContentEnd = Position();
            ++FIndex;
            if (cr) {
                L.CR = true;
                if (FIndex >= FCount) Fill();
                if (FIndex < FCount && FBuf[FIndex] == '\n') ++FIndex;
            }
            L.End = Position();
            return true;
        }
    }

private:
    static void Keep1(TLine& L, const char* p, size_t n, size_t Keep) {
        if (L.Text.size() < Keep) {
            const size_t take = std::min(n, Keep - L.Text.size());
            L.Text.append(p, take);
            if (take < n) L.Complete = false;
        } else if (n > 0) {
            L.Complete = false;
        }
    }

    bool Fill() {
        FBufPos += static_cast<int64_t>(FCount);
        FIndex = FCount = 0;
        if (FBufPos >= FSize) return false;
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(FBuf.size()), FSize - FBufPos);
        FF.Seek(FBufPos);
        int32_t got = 0;
        FF.BlockRead(FBuf.data(), static_cast<int32_t>(want), got);
        FCount = got > 0 ? static_cast<size_t>(got) : 0;
        return FCount > 0;
    }

    TFileObj& FF;
    int64_t FBufPos;
    int64_t FSize;
    std::vector<char> FBuf;
    size_t FIndex = 0;
    size_t FCount = 0;
};

} // namespace

// Builds the part tree in one pass over the lines of the file, without
// recursion: the multiparts whose parts are being read form a stack, and
// the bytes between two boundary lines form one region (a preamble, a leaf
// body or an epilogue) that becomes a file range of its owner.
class TMimeParser {
public:
    TMimeParser(TFileObj& F, int64_t Start, std::string_view EndBoundary = {})
        : FF(F), FScan(F, Start), FEndBoundary(EndBoundary) {}

    // The file position after the last line read (a part parsed on its own
    // ends after the boundary line that ends it).
    int64_t Position() const { return FPending ? FLine.Start : FScan.Position(); }

    void ParseHeaderOnly(TMimeBlock& Root) {
        Root.FF = &FF;
        ReadHeader(Root);
    }

    void Parse(TMimeBlock& Root) {
        Root.FF = &FF;
        ReadHeader(Root);
        StartBody(Root);
        while (NextLine()) {
            bool close = false;
            const int32_t level = MatchDelimiter(close);
            if (level == NoMatch) {
                TakeLine();
                continue;
            }
            // Every part inside the matching multiparts ends here, closed or not.
            const std::string lineBreak = BreakBeforeLine();
            EndRegion(FLine.Start - static_cast<int64_t>(lineBreak.size()));
            if (level == EndOfPart) {
                Root.IsBoundaryEnd = FEndHolder.BoundaryEnd();
                TakeLine();
                return;
            }
            while (static_cast<int32_t>(FOpen.size()) > level + 1) FOpen.pop_back();
            TMimeBlock& owner = *FOpen.back();
            TakeLine();
            if (close) {
                owner.FClosed = true;
                owner.IsBoundaryEnd = true;
                owner.FCloseBreak = lineBreak;
                owner.FCloseEnd = std::string(FLine.Break());
                FOpen.pop_back();
                BeginRegion(owner, TRegion::Epilogue, FLine.End);
                continue;
            }
            auto child = std::make_unique<TMimeBlock>();
            TMimeBlock& c = *child;
            owner.AddItem(std::move(child));
            c.FDelimiterBreak = lineBreak;
            c.FDelimiterEnd = std::string(FLine.Break());
            c.FEndBoundary = owner.FBoundary;
            c.FF = &FF;
            ReadHeader(c);
            StartBody(c);
        }
        EndRegion(FScan.Position());
    }

private:
    enum class TRegion { Preamble, Body, Epilogue };
    static constexpr int32_t NoMatch = -1;
    static constexpr int32_t EndOfPart = -2;

    // Header lines are kept whole up to the header limit (what lies beyond
    // is dropped anyway); body lines only as far as a boundary line reaches.
    bool NextLine(bool HeaderLine = false) {
        if (FPending) return true;
        size_t keep = FEndBoundary.size() + 4;
        for (const TMimeBlock* b : FOpen) keep = std::max(keep, b->FBoundary.size() + 4);
        if (HeaderLine) keep = static_cast<size_t>(MaxMimeHeaderBytes) + 1;
        if (!FScan.Next(FLine, keep)) return false;
        FPending = true;
        return true;
    }

    // The pending line becomes part of the current region.
    void TakeLine() {
        FPending = false;
        FPrevBreak = std::string(FLine.Break());
    }

    // The line break in front of the pending line, unless that line opens
    // its region: a boundary line owns the break before it.
    std::string BreakBeforeLine() const {
        if (FLine.Start == FRegionStart) return {};
        return FPrevBreak;
    }

    // Index in FOpen of the multipart whose boundary line the pending line
    // is (the innermost one), or -1.
    int32_t MatchDelimiter(bool& Close) {
        const std::string& t = FLine.Text;
        if (!FLine.Complete || t.size() < 3 || t[0] != '-' || t[1] != '-') return -1;
        if (!FEndBoundary.empty() && FEndHolder.IsBoundaryLine(t, FEndBoundary)) return EndOfPart;
        for (int32_t k = static_cast<int32_t>(FOpen.size()) - 1; k >= 0; --k)
            if (FOpen[k]->IsBoundaryLine(t, FOpen[k]->FBoundary)) {
                Close = FOpen[k]->IsBoundaryEnd;
                FOpen[k]->IsBoundaryEnd = false;
                return k;
            }
        return -1;
    }

    void BeginRegion(TMimeBlock& Owner, TRegion Kind, int64_t Start) {
        FOwner = &Owner;
        FKind = Kind;
        FRegionStart = Start;
    }

    void EndRegion(int64_t End) {
        if (!FOwner) return;
        const int64_t size = End > FRegionStart ? End - FRegionStart : 0;
        if (FKind == TRegion::Body) {
            FOwner->AddItem(std::make_unique<TMimeFileData>(&FF, size, FRegionStart));
            FOwner->FDataStart = FRegionStart;
            FOwner->FDataSize = size;
        } else if (size > 0) {
            auto item = std::make_unique<TMimeFileData>(&FF, size, FRegionStart);
            item->SetKey(FKind == TRegion::Preamble ? PreambleKey : EpilogueKey);
            FOwner->AddItem(std::move(item));
        }
        FOwner = nullptr;
    }

    void StartBody(TMimeBlock& B) {
        B.FMultiPart = IsMultipartType(B.ContentType());
        const int64_t start = B.FHeaderStart + B.FHeaderSize;
        if (B.FMultiPart && !B.FBoundary.empty() && static_cast<int32_t>(FOpen.size()) < MaxMimeDepth) {
            B.FClosed = false;
            FOpen.push_back(&B);
            BeginRegion(B, TRegion::Preamble, start);
        } else {
            B.FWholeBody = true;
            BeginRegion(B, TRegion::Body, start);
        }
    }

    // Reads the header from the next line on: up to and including an empty
    // line, up to a boundary line of an enclosing multipart (left pending),
    // or to the end of the file.
    void ReadHeader(TMimeBlock& B) {
        TMailHeader& h = B.Header();
        h.Clear();
        const int64_t start = FPending ? FLine.Start : FScan.Position();
        int64_t end = start, dataSize = 0, pendingEnd = 0;
        std::string pending;
        // A field is kept when it ends within the first header bytes.
        auto store = [&]() {
            if (!pending.empty() && pendingEnd <= MaxMimeHeaderBytes) {
                const size_t sep = pending.find(": ");
                if (sep == std::string::npos) h.Add(std::string(), std::move(pending));
                else h.Add(pending.substr(0, sep + 2), pending.substr(sep + 2));
            }
            pending.clear();
        };
        FRegionStart = start;
        while (NextLine(/*HeaderLine=*/true)) {
            bool close = false;
            if (MatchDelimiter(close) != NoMatch) {
                end = FLine.Start - static_cast<int64_t>(BreakBeforeLine().size());
                break;
            }
            TakeLine();
            end = FLine.End;
            if (FLine.Complete && FLine.Text.empty()) break;
            dataSize = FLine.End - start;
            const char first = FLine.Text.empty() ? '\0' : FLine.Text[0];
            if ((first == ' ' || first == '\t') && !pending.empty()) {
                if (dataSize <= MaxMimeHeaderBytes) {
                    pending += "\r\n";
                    pending += FLine.Text;
                }
            } else {
                store();
                if (dataSize <= MaxMimeHeaderBytes) pending = FLine.Text;
            }
            pendingEnd = dataSize;
        }
        store();
        B.FHeaderStart = start;
        B.FHeaderSize = end - start;
        B.FDataStart = start;
        B.FDataSize = dataSize;
        B.FBoundary = BoundaryOf(B.ContentTypeFull());
        B.SnapshotHeader();
    }

    TFileObj& FF;
    TLineScanner FScan;
    TLine FLine;
    bool FPending = false;
    std::vector<TMimeBlock*> FOpen;
    TMimeBlock* FOwner = nullptr;
    TRegion FKind = TRegion::Body;
    int64_t FRegionStart = 0;
    std::string FPrevBreak;
    // The boundary of an enclosing part that ends a part parsed on its own.
    std::string FEndBoundary;
    TMimeBlock FEndHolder;
};

// ---- TMailHeader ----

std::string TMailHeader::MetaFirst(std::string_view Key) const {
    const std::string v = GetS(Key);
    return v.substr(0, v.find(';'));
}

// ---- TMimeData / TMimeFileData ----

void TMimeData::WriteData(TFileObj& AF) {
    Put(AF, GetValue());
}

TMimeFileData::TMimeFileData(TFileObj* ASrcFile, int64_t ADataSize, int64_t ADataStart)
    : TMimeData(std::string(), std::string()), FF(ASrcFile), FDataStart(ADataStart), FDataSize(ADataSize) {}

std::string TMimeFileData::GetValue() const {
    std::string s;
    if (!FF || FDataSize <= 0) return s;
    // Ranges are 64-bit: read in blocks a single transfer can take, and hold
    // no more than the file still has.
    constexpr int64_t Block = int64_t(1) << 30;
    const int64_t available = std::clamp<int64_t>(FF->FileSize() - FDataStart, 0, FDataSize);
    s.resize(static_cast<size_t>(available));
    FF->Seek(FDataStart);
    int64_t done = 0;
    while (done < available) {
        int32_t got = 0;
        FF->BlockRead(s.data() + done, static_cast<int32_t>(std::min(available - done, Block)), got);
        if (got <= 0) break;
        done += got;
    }
    s.resize(static_cast<size_t>(done));
    return s;
}

void TMimeFileData::WriteData(TFileObj& AF) {
    if (FF) CopyRange(AF, *FF, FDataStart, FDataSize);
}

// ---- TMimeBlock ----

TMimeBlock::TMimeBlock() {
    Add(HeaderKey, std::make_unique<TMailHeader>());
}

TMailHeader& TMimeBlock::Header() const {
    if (Count() == 0) throw EAssertionFailed("TMimeBlock.GetHeader: Count=0!");
    return static_cast<TMailHeader&>(*Items()[0]);
}

std::unique_ptr<TMimeBlock> TMimeBlock::CreateSimpleFile(std::string_view AContentTypeFull,
                                                         const std::string& AFileName,
                                                         std::string_view AContentTransferEncoding) {
    auto b = std::make_unique<TMimeBlock>();
    b->SetContentTypeFull(std::string(AContentTypeFull));
    b->SetContentTransferEncoding(std::string(AContentTransferEncoding));
    std::string data;
    LoadFileToString(AFileName, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, data);
    b->AddItem(std::make_unique<TMimeData>(AFileName, std::move(data)));
    return b;
}

std::vector<TMimeBlock*> TMimeBlock::Parts() const {
    std::vector<TMimeBlock*> r;
    for (size_t i = 1; i < Items().size(); ++i)
        if (auto* b = dynamic_cast<TMimeBlock*>(Items()[i].get())) r.push_back(b);
    return r;
}

TMimeData* TMimeBlock::Preamble() const {
    return dynamic_cast<TMimeData*>(GetGet(PreambleKey));
}

TMimeData* TMimeBlock::Epilogue() const {
    return dynamic_cast<TMimeData*>(GetGet(EpilogueKey));
}

std::string TMimeBlock::GenerateBoundary() {
    std::string b;
    for (int k = 0; k < 12; ++k) {
        const int r = std::rand() % 36;
        b += static_cast<char>(r < 10 ? '0' + r : 'a' + r - 10);
    }
    FBoundary = b;
    return b;
}

namespace {

// Quoted-printable body text: hard line breaks kept as CR LF, blanks at a
// line end encoded, lines wrapped at 76 characters.
std::string QuotedPrintableBody(std::string_view Data) {
    std::string out;
    size_t start = 0;
    while (start <= Data.size()) {
        size_t lf = Data.find('\n', start);
        const bool last = lf == std::string_view::npos;
        if (last) lf = Data.size();
        size_t end = lf;
        if (!last && end > start && Data[end - 1] == '\r') --end;
        std::string line;
        EncodeQuotedPrintable(Data.substr(start, end - start), /*QMode=*/false, /*KeepLineBreaks=*/false,
                              /*LowerHex=*/false, line);
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.replace(line.size() - 1, 1, line.back() == ' ' ? "=20" : "=09");
        std::string wrapped;
        WrapQuotedPrintable(line, /*DotStuff=*/false, wrapped);
        out += wrapped;
        if (last) break;
        out += "\r\n";
        start = lf + 1;
    }
    return out;
}

} // namespace

void TMimeBlock::CreateMimeTextHtmlFile(const std::string& TextFilename, const std::string& HtmlFilename) {
    SetContentTypeFull("multipart/alternative; boundary=" + GenerateBoundary());
    FWholeBody = false;
    // A multipart carries no transfer encoding of its own; its parts do.
    DropField(Header(), "Content-Transfer-Encoding: ");
    const struct {
        const std::string* File;
        const char* Type;
    } parts[] = {{&TextFilename, "text/plain"}, {&HtmlFilename, "text/html"}};
    for (const auto& p : parts) {
        if (p.File->empty() || FileSizeByName(*p.File, false) <= 1) continue;
        auto child = CreateSimpleFile(p.Type, *p.File, "quoted-printable");
        auto* data = static_cast<TMimeData*>(child->Items().back().get());
        data->SetValue(QuotedPrintableBody(data->GetValue()));
        AddItem(std::move(child));
    }
}

void TMimeBlock::SwitchToMultipartMixed() {
    if (ContentType() == "multipart/mixed") return;
    auto child = std::make_unique<TMimeBlock>();
    child->Header().SetS("Content-Type: ", ContentTypeFull());
    child->Header().SetS("Content-Transfer-Encoding: ", ContentTransferEncoding());
    child->Header().SetS("Content-Disposition: ", Header().GetS("Content-Disposition: "));
    // The body moves as it is, with the way its own closing line was written.
    for (size_t i = 1; i < Items().size(); ++i) child->AddItem(std::move(Items()[i]));
    Items().resize(1);
    child->FBoundary = FBoundary;
    child->FMultiPart = FMultiPart;
    child->FWholeBody = FWholeBody;
    FWholeBody = false;
    child->FClosed = FClosed;
    child->FCloseBreak = FCloseBreak;
    child->FCloseEnd = FCloseEnd;
    child->FF = FF;
    FClosed = true;
    FCloseBreak = FCloseEnd = "\r\n";
    FMultiPart = true;
    SetContentTypeFull("multipart/mixed; boundary=" + GenerateBoundary());
    // The old body's encoding and disposition now belong to the child: a
    // multipart may only be labelled 7bit, 8bit or binary, and a reader that
    // honours a base64 label on the top decodes the whole message as one
    // attachment.
    const std::string encoding = LowerCase(Trim(ContentTransferEncoding()));
    if (encoding != "7bit" && encoding != "8bit" && encoding != "binary")
        DropField(Header(), "Content-Transfer-Encoding: ");
    DropField(Header(), "Content-Disposition: ");
    AddItem(std::move(child));
}

int32_t TMimeBlock::FirstPartIndex() const {
    return Count() > 1 && Items()[1]->Key() == PreambleKey ? 2 : 1;
}

int32_t TMimeBlock::EndPartIndex() const {
    const int32_t n = Count();
    return n > 1 && Items()[n - 1]->Key() == EpilogueKey ? n - 1 : n;
}

void TMimeBlock::InsertAlternative(const std::string& TextFilename, const std::string& HtmlFilename, int32_t Index) {
    const bool text = !TextFilename.empty() && FileSizeByName(TextFilename, false) > 1;
    const bool html = !HtmlFilename.empty() && FileSizeByName(HtmlFilename, false) > 1;
    if (!text && !html) return;
    auto part = std::make_unique<TMimeBlock>();
    part->CreateMimeTextHtmlFile(TextFilename, HtmlFilename);
    const int32_t at = std::clamp(Index, FirstPartIndex(), std::max(FirstPartIndex(), EndPartIndex()));
    Items().insert(Items().begin() + std::min<int32_t>(at, Count()), std::move(part));
}

void TMimeBlock::InsertHeader(const std::string& TextFilename, const std::string& HtmlFilename) {
    InsertAlternative(TextFilename, HtmlFilename, 1);
}

void TMimeBlock::InsertFooter(const std::string& TextFilename, const std::string& HtmlFilename) {
    InsertAlternative(TextFilename, HtmlFilename, Count());
}

bool TMimeBlock::IsBoundaryLine(std::string_view Line, std::string_view Boundary) {
    IsBoundaryEnd = false;
    if (Boundary.empty()) return false;
    const size_t n = Boundary.size();
    if (Line.size() != n + 2 && Line.size() != n + 4) return false;
    if (Line[0] != '-' || Line[1] != '-' || Line.compare(2, n, Boundary) != 0) return false;
    if (Line.size() == n + 2) return true;
    // Four more bytes only as the closing "--".
    if (Line[n + 2] != '-' || Line[n + 3] != '-') return false;
    IsBoundaryEnd = true;
    return true;
}

void TMimeBlock::Parse(TFileObj& File, std::string_view EndBoundary) {
    FEndBoundary = std::string(EndBoundary);
    Items().resize(1);
    TMimeParser parser(File, File.Position(), EndBoundary);
    parser.Parse(*this);
    File.Seek(parser.Position());
}

void TMimeBlock::SnapshotHeader() {
    FParsed = true;
    FHeaderAsRead.clear();
    for (const auto& item : Header().Items()) {
        const auto* s = dynamic_cast<const TAssocAnsiStringItem*>(item.get());
        FHeaderAsRead.emplace_back(item->Key(), s ? s->Value() : std::string());
    }
}

bool TMimeBlock::HeaderUnchanged() const {
    if (!FParsed || !FF) return false;
    const auto& items = Header().Items();
    if (items.size() != FHeaderAsRead.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto* s = dynamic_cast<const TAssocAnsiStringItem*>(items[i].get());
        if (!s || s->Key() != FHeaderAsRead[i].first || s->Value() != FHeaderAsRead[i].second) return false;
    }
    return true;
}

void TMimeBlock::WriteHeader(TFileObj& File) {
    if (HeaderUnchanged()) {
        CopyRange(File, *FF, FHeaderStart, FHeaderSize);
    } else {
        std::string text;
        int32_t index = 0;
        for (const auto& item : Header().Items()) {
            const auto* s = dynamic_cast<const TAssocAnsiStringItem*>(item.get());
            if (!s) throw EAssertionFailed(SafeFormat("TMail.WriteHeader: Item(%d)=nil!", {index}));
            ++index;
            const std::string value = s->Value();
            // A field without ": " was kept whole as its value; an emptied
            // field is left out.
            if (value.empty()) continue;
            text += s->Key();
            text += value;
            text += "\r\n";
        }
        text += "\r\n";
        Put(File, text);
    }
    FBoundary = BoundaryOf(ContentTypeFull());
}

void TMimeBlock::WriteParts(TFileObj& File) {
    const auto& items = Items();
    if (FBoundary.empty() || FWholeBody) {
        for (size_t i = 1; i < items.size(); ++i) {
            if (auto* b = dynamic_cast<TMimeBlock*>(items[i].get())) b->WriteMime(File);
            else if (auto* d = dynamic_cast<TMimeData*>(items[i].get())) d->WriteData(File);
        }
        return;
    }
    bool bodyWritten = false;
    TMimeData* epilogue = nullptr;
    for (size_t i = 1; i < items.size(); ++i) {
        TAssocItem* item = items[i].get();
        if (item->Key() == PreambleKey) {
            static_cast<TMimeData*>(item)->WriteData(File);
            bodyWritten = true;
            continue;
        }
        if (item->Key() == EpilogueKey) {
            epilogue = static_cast<TMimeData*>(item);
            continue;
        }
        auto* b = dynamic_cast<TMimeBlock*>(item);
        std::string line = b && b->FParsed ? b->FDelimiterBreak : (bodyWritten ? "\r\n" : "");
        line += "--";
        line += FBoundary;
        line += b && b->FParsed ? b->FDelimiterEnd : "\r\n";
        Put(File, line);
        bodyWritten = true;
        if (b) b->WriteMime(File);
        else if (auto* d = dynamic_cast<TMimeData*>(item)) d->WriteData(File);
    }
    if (FClosed) Put(File, FCloseBreak + "--" + FBoundary + "--" + FCloseEnd);
    if (epilogue) epilogue->WriteData(File);
}

void TMimeBlock::WriteMime(TFileObj& File) {
    WriteHeader(File);
    WriteParts(File);
}

// ---- TMail ----

TMail::TMail() = default;

TMail::~TMail() = default;

std::unique_ptr<TMail> TMail::CreateLoadHeader(const std::string& AFileName) {
    auto m = std::make_unique<TMail>();
    m->LoadHeader(AFileName);
    return m;
}

void TMail::LoadHeader(const std::string& AFileName) {
    FSrcFile = TFileObj::CreateReset(AFileName);
    Items().resize(1);
    TMimeParser(*FSrcFile, 0).ParseHeaderOnly(*this);
}

bool TMail::LoadEmail(const std::string& AFileName) {
    FSrcFile = TFileObj::CreateReset(AFileName);
    Items().resize(1);
    FEndBoundary.clear();
    TMimeParser(*FSrcFile, 0).Parse(*this);
    return true;
}

void TMail::SaveEmail(const std::string& AFileName) {
    // Written beside the target and renamed over it once whole: a save over
    // the message's own source still reads the old bytes, and a save that
    // fails leaves the old file as it was. The rename is flushed: the new
    // file may be the message's only copy once the old one is replaced. The
    // temporary name carries the saving thread's id (unique system-wide while
    // it runs), so two saves of one target never write into one file.
    const std::string temp = AFileName + "." + std::to_string(GetCurrentThreadId()) + TempCopySuffix;
    try {
        auto out = TFileObj::CreateRewrite(temp);
        WriteMime(*out);
        out->Close();
    } catch (const std::exception&) {
        DeleteFileByName(temp, /*UTF8=*/true);
        throw;
    }
    if (!MoveFileFlush(temp, AFileName, /*UTF8=*/true)) {
        DeleteFileByName(temp, /*UTF8=*/true);
        throw Exception("TMail.SaveEmail: " + AFileName + " could not be replaced");
    }
}

std::string TMail::GetFileHeaderParameter(const std::string& AFileName, std::string_view ParamName) {
    TMail m;
    m.LoadHeader(AFileName);
    return m.Header().GetS(ParamName);
}

} // namespace corvane
