#include "mail/RFC822Checks.h"

#include <algorithm>
#include <vector>

#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "mail/SMTPConnection.h"
#include "platform/FileModes.h"
#include "platform/Files.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

constexpr size_t BlockSize = 2048;
constexpr std::string_view Terminator = "\r\n.\r\n";

bool EndsWithTerminator(const std::string& S) {
    return S.size() >= Terminator.size() && S.compare(S.size() - Terminator.size(), Terminator.size(), Terminator) == 0;
}

// The faults of a text that arrives block by block.
class TViolationScan {
public:
    explicit TViolationScan(int32_t Flags) : FFlags(Flags) {}

    // Takes one block; More: the file goes on after it. True once a
    // selected fault is known.
    bool Feed(std::string_view Block, bool More) {
        for (size_t i = 0; i < Block.size(); ++i) {
            const char c = Block[i];
            if (c == '\n') ++FLF;
            else if (c == '\r') ++FCR;
            else if (c == 0) FNul = true;
            else if (c == 26) FCtrlZ = true;
            // A window over the block boundaries: a terminator split between
            // two blocks counts as well.
            FTail += c;
            if (FTail.size() > Terminator.size()) FTail.erase(0, 1);
            if (FTail == Terminator && (i + 1 < Block.size() || More)) FLoneDot = true;
        }
        // A CR that ends the block may meet its LF in the next one.
        const bool pendingCR = More && !Block.empty() && Block.back() == '\r';
        FResult = FResult || ((FFlags & rfcBareLineEnds) && FCR != FLF && !pendingCR) ||
                  ((FFlags & rfcLoneDotLine) && FLoneDot) || ((FFlags & rfcCtrlZ) && FCtrlZ) ||
                  ((FFlags & rfcNul) && FNul);
        return FResult;
    }

private:
    int32_t FFlags;
    int64_t FLF = 0, FCR = 0;
    bool FNul = false, FCtrlZ = false, FLoneDot = false, FResult = false;
    std::string FTail;
};

// The repair, block by block, into Out; a caller that writes Out away keeps
// its last five bytes there (the terminator test and the CR removal look
// back that far).
class TLineEndFix {
public:
    void Feed(std::string_view Block, bool More, std::string& Out) {
        for (size_t i = 0; i < Block.size(); ++i) {
            char c = Block[i];
            const bool followed = i + 1 < Block.size();
            if (c == '\r' && followed && Block[i + 1] != '\n') continue;
            if (c != '\n' && !Out.empty() && Out.back() == '\r') Out.pop_back();
            if (c == '\n' && (Out.empty() || Out.back() != '\r')) Out += '\r';
            if (c == 26) c = ' ';
            Out += c;
            // Any lone "." line that more input follows becomes "..", also in
            // the last block: the copy must hold no terminator before its
            // end, however short the file.
            if ((followed || More) && EndsWithTerminator(Out)) {
                Out.resize(Out.size() - 2);
                Out += ".\r\n";
            }
        }
    }
    void Finish(std::string& Out) {
        if (!Out.empty() && Out.back() == '\r') Out.pop_back();
    }
};

// Opens FileName for reading; its size in Size. False when it cannot be read.
bool OpenMessage(TFile& F, std::string_view FileName, int64_t& Size) {
    AssignFileUTF8(F, FileName, false);
    ResetFileUTF8(F, fmOpenRead | fmShareDenyNone, 1, false);
    if (IOResult() != 0) return false;
    Size = FileSizeRecords(F);
    if (IOResult() != 0 || Size < 0) {
        CloseFile(F);
        IOResult();
        return false;
    }
    return true;
}

// Reads the next block (at most Left bytes); false on a failed read.
bool ReadBlock(TFile& F, std::vector<char>& Block, int64_t& Left, std::string_view& Data) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(Left, BlockSize));
    int32_t got = 0;
    BlockRead(F, Block.data(), want, &got);
    if (IOResult() != 0 || got <= 0) return false;
    Left -= got;
    Data = std::string_view(Block.data(), static_cast<size_t>(got));
    return true;
}

bool WriteAll(TFile& F, const char* Data, size_t Size) {
    if (Size == 0) return true;
    int32_t written = 0;
    BlockWrite(F, Data, static_cast<int32_t>(Size), &written);
    return IOResult() == 0 && written == static_cast<int32_t>(Size);
}

}  // namespace

bool CheckRFC822TextViolations(std::string_view Text, int32_t Flags) {
    if (Flags == 0) return false;
    TViolationScan scan(Flags);
    for (size_t at = 0; at < Text.size(); at += BlockSize) {
        const std::string_view block = Text.substr(at, BlockSize);
        if (scan.Feed(block, at + block.size() < Text.size())) return true;
    }
    return false;
}

bool CheckRFC822FileViolations(std::string_view FileName, int32_t Flags) {
    if (Flags == 0) return false;
    TFile in;
    int64_t left = 0;
    if (!OpenMessage(in, FileName, left)) return false;
    TViolationScan scan(Flags);
    std::vector<char> block(BlockSize);
    bool result = false;
    std::string_view data;
    while (!result && left > 0 && ReadBlock(in, block, left, data)) result = scan.Feed(data, left > 0);
    CloseFile(in);
    IOResult();
    return result;
}

bool CheckRFC822Violations(const TSMTPConnection& Conn, int32_t Flags) {
    return CheckRFC822FileViolations(Conn.FileName.View(), Flags);
}

std::string FixRFC822Text(std::string_view Text) {
    TLineEndFix fix;
    std::string out;
    out.reserve(Text.size() + Text.size() / 16);
    for (size_t at = 0; at < Text.size(); at += BlockSize) {
        const std::string_view block = Text.substr(at, BlockSize);
        fix.Feed(block, at + block.size() < Text.size(), out);
    }
    fix.Finish(out);
    return out;
}

bool FixRFC822LineEnds(std::string& FileName) {
    TFile in;
    int64_t left = 0;
    if (!OpenMessage(in, FileName, left)) return false;

    // The copy gets its name here, but FileName only once it is written:
    // a caller whose repair failed still names its message, which is kept.
    std::string copy;
    GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/true, copy);
    TFile out;
    AssignFile(out, copy, false);
    Rewrite(out, 1);
    if (IOResult() != 0) {
        std::string folder;
        GetServiceTempFolder(folder);
        CreateDirectoryTree(folder, false);
        Rewrite(out, 1);
        if (IOResult() != 0) {
            CloseFile(in);
            IOResult();
            LogLine(ltError, {}, "FixRFC822LineEnds: Could not create " + copy);
            return false;
        }
    }

    TLineEndFix fix;
    std::vector<char> block(BlockSize);
    std::string buffer;
    bool ok = true;
    std::string_view data;
    while (ok && left > 0) {
        if (!ReadBlock(in, block, left, data)) {
            ok = false;
            break;
        }
        fix.Feed(data, left > 0, buffer);
        if (buffer.size() >= BlockSize) {
            const size_t keep = Terminator.size();
            ok = WriteAll(out, buffer.data(), buffer.size() - keep);
            buffer.erase(0, buffer.size() - keep);
        }
    }
    CloseFile(in);
    IOResult();
    if (ok) {
        fix.Finish(buffer);
        ok = WriteAll(out, buffer.data(), buffer.size()) && FlushFileBuffers(out);
    }
    CloseFile(out);
    if (IOResult() != 0) ok = false;
    const std::string folder = FolderOfPath(copy);
    // The copy is on the disk with its name before the message it replaces
    // goes.
    if (ok && !FlushFolder(folder, false)) ok = false;
    if (!ok) {
        DeleteFileByName(copy, false);
        LogLine(ltError, {}, "FixRFC822LineEnds: Could not copy " + FileName + " to " + copy);
        return false;
    }
    DeleteFileByName(FileName, false);
    FileName = copy;
    return true;
}

}  // namespace corvane
