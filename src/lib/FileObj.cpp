#include "lib/FileObj.h"

#include <cstring>

#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Exceptions.h"

namespace corvane {

std::unique_ptr<TFileObj> TFileObj::CreateReset(std::string_view AFileName) {
    std::unique_ptr<TFileObj> f(new TFileObj());
    f->AssignName(AFileName);
    Reset(f->FF, 1);
    f->FOpenError = IOResult();
    f->FOpened = f->FOpenError == 0;
    return f;
}

std::unique_ptr<TFileObj> TFileObj::CreateRewrite(std::string_view AFileName) {
    std::unique_ptr<TFileObj> f(new TFileObj());
    f->AssignName(AFileName);
    Rewrite(f->FF, 1);
    f->FOpenError = IOResult();
    f->FOpened = f->FOpenError == 0;
    return f;
}

TFileObj::~TFileObj() {
    if (!FOpened) return;
    try {
        Close();
    } catch (const EInOutError&) {
        // A destructor cannot report it; a caller who must know closes first.
    }
}

void TFileObj::AssignName(std::string_view Name) {
    AssignFileUTF8(FF, Name, /*UTF8=*/true);
    FBufferSize = DefaultBufferSize;
}

void TFileObj::Close() {
    int32_t error = 0;
    if (FF.Mode != TFileState::Closed) {
        CloseFile(FF);
        error = IOResult();
    }
    FOpened = false;
    FOpenError = 0;
    FBufferValid = false;
    // A failed close may mean written data never reached the file; it is
    // raised here rather than left pending for a later, unrelated check.
    if (error != 0) RaiseInOutError(error);
}

bool TFileObj::SetLastWriteTime(TFileTime LastWrite) { return FOpened && SetFileLastWriteTime(FF, LastWrite); }

void TFileObj::CheckUsable() const {
    if (!FOpened) RaiseInOutError(FOpenError ? FOpenError : ioFileNotOpen);
}

void TFileObj::EnsureBuffer() {
    if (!FBuffer) FBuffer.reset(new char[FBufferSize]);
}

void TFileObj::DropBuffer() {
    if (!FBufferValid) return;
    FBufferValid = false;
    FileSeek64(FF, FBufferPosition + FBufferIndex);
    InOutCheck();
}

void TFileObj::FillBuffer() {
    EnsureBuffer();
    const int64_t position = Position();
    int64_t wanted = FileSize() - position;
    if (wanted < 0) wanted = 0;  // the file shrank behind us
    if (wanted > FBufferSize) wanted = FBufferSize;
    int32_t got = 0;
    if (wanted > 0) BlockReadUpTo(FF, FBuffer.get(), static_cast<int32_t>(wanted), got);
    FBufferPosition = position;
    FBufferCount = got;
    FBufferIndex = 0;
    FBufferValid = true;
}

int64_t TFileObj::Position() {
    CheckUsable();
    if (FBufferValid) return FBufferPosition + FBufferIndex;
    const int64_t p = FilePos64(FF);
    InOutCheck();
    return p;
}

void TFileObj::SetPosition(int64_t APosition) {
    if (APosition == Position()) return;
    FBufferValid = false;
    FileSeek64(FF, APosition);
    InOutCheck();
}

int64_t TFileObj::FileSize() {
    CheckUsable();
    const int64_t size = FileSizeRecords(FF);
    InOutCheck();
    return size;
}

bool TFileObj::Eof() {
    CheckUsable();
    // Unread bytes in the buffer answer without asking the file system.
    if (FBufferValid) return FBufferIndex >= FBufferCount && Position() >= FileSize();
    const bool eof = corvane::Eof(FF);
    InOutCheck();
    return eof;
}

void TFileObj::Readln(std::string& S) {
    S.clear();
    while (!Eof()) {
        if (!FBufferValid || FBufferIndex >= FBufferCount) {
            FillBuffer();
            // Nothing arrived although the size said otherwise: the file
            // shrank while it was read.
            if (FBufferCount == 0) break;
        }
        const char* start = FBuffer.get() + FBufferIndex;
        const int32_t available = FBufferCount - FBufferIndex;
        const void* cr = std::memchr(start, '\r', static_cast<size_t>(available));
        if (!cr) {
            S.append(start, static_cast<size_t>(available));
            FBufferIndex = FBufferCount;
            continue;
        }
        const int32_t n = static_cast<int32_t>(static_cast<const char*>(cr) - start);
        S.append(start, static_cast<size_t>(n));
        FBufferIndex += n + 1;
        if (FBufferIndex >= FBufferCount) {
            if (Eof()) break;
            FillBuffer();
        }
        if (FBufferIndex < FBufferCount && FBuffer[FBufferIndex] == '\n') ++FBufferIndex;
        break;
    }
}

std::string TFileObj::Readln() {
    std::string s;
    Readln(s);
    return s;
}

void TFileObj::Write(std::string_view S) {
    CheckUsable();
    if (S.empty()) return;
    DropBuffer();
    // In bounded pieces with 64-bit counts: a text of 2 GiB or more is
    // written whole or raises 101.
    BlockWriteExact64(FF, S.data(), static_cast<uint64_t>(S.size()));
}

void TFileObj::Writeln(std::string_view S) {
    Write(S);
    Write("\r\n");
}

void TFileObj::BlockWrite(const void* buffer, int32_t Count) {
    CheckUsable();
    DropBuffer();
    BlockWriteExact(FF, buffer, Count);
}

void TFileObj::BlockRead(void* buffer, int32_t Count, int32_t& BytesRead) {
    BytesRead = 0;
    CheckUsable();
    DropBuffer();
    BlockReadUpTo(FF, buffer, Count, BytesRead);
}

int32_t TFileObj::BlockRead(void* buffer, int32_t Count) {
    int32_t read = 0;
    BlockRead(buffer, Count, read);
    return read;
}

void TFileObj::CopyFrom(TFileObj& ASrcFile, int64_t ByteCount) {
    CheckUsable();
    ASrcFile.CheckUsable();
    DropBuffer();
    ASrcFile.DropBuffer();
    ASrcFile.EnsureBuffer();
    while (ByteCount > 0 && !ASrcFile.Eof()) {
        const int32_t wanted =
            ByteCount < ASrcFile.FBufferSize ? static_cast<int32_t>(ByteCount) : ASrcFile.FBufferSize;
        int32_t got = 0;
        BlockReadUpTo(ASrcFile.FF, ASrcFile.FBuffer.get(), wanted, got);
        if (got <= 0) throw Exception("TFileObj.CopyFrom: Error loading data!");
        BlockWriteExact(FF, ASrcFile.FBuffer.get(), got);
        ByteCount -= got;
    }
    // A source that ends before the count was met (a message file cut while
    // it was open) would otherwise save a truncated copy without a word.
    if (ByteCount > 0) throw Exception("TFileObj.CopyFrom: Error loading data!");
}

} // namespace corvane
