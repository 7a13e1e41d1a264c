/*
 * Implements byte streams over an OS file and over a growable string, with helpers built on the
 * virtual Read, Write, Seek and Size. The helpers turn a short count into an exception, and
 * copying, loading and saving go through them. A file stream keeps its position in the OS
 * descriptor, a memory stream in FPosition. Failed OS calls are translated into a Windows code and
 * stored as the last error before the caller gets the result or exception.
 */
#include "platform/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/Exceptions.h"
#include "platform/LastError.h"
#include "platform/Paths.h"

namespace corvane {

namespace {

// Caps the buffer of CopyFrom, so memory use does not grow with the amount copied.
constexpr int64_t CopyBlock = 64 * 1024;

// The last error for a failed open: a missing folder is ERROR_PATH_NOT_FOUND
// rather than ERROR_FILE_NOT_FOUND, as Windows reports it.
uint32_t OpenError(int err, const std::string& osPath) {
    uint32_t code = ErrnoToWinError(err);
    if (err == ENOENT) {
        const size_t slash = osPath.rfind('/');
        // A slash at index 0 means the parent is the root, which needs no check. For
        // "/data/x/a.txt" the folder tested is "/data/x".
        if (slash != std::string::npos && slash > 0) {
            struct stat st;
            if (stat(osPath.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                code = ERROR_PATH_NOT_FOUND;
        }
    }
    SetLastError(code);
    return code;
}

// Sets the last error after a failed read, write or truncate. The OS reports
// a handle opened without the needed access as a bad handle (EBADF, EINVAL);
// Windows reports it as ERROR_ACCESS_DENIED.
uint32_t IoError(int fd) {
    // Taken first, because the fcntl below may overwrite errno.
    const int err = errno;
    uint32_t code = ErrnoToWinError(err);
    if (err == EBADF || err == EINVAL) {
        // This succeeds only for an open descriptor, which tells a handle lacking the access from
        // one that is not open at all.
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) code = ERROR_ACCESS_DENIED;
    }
    SetLastError(code);
    return code;
}

} // namespace

// ---- TStream

void TStream::SetSize(int64_t) {}

// Measures by seeking to the end and back, so it needs a stream that can seek. Both stream classes
// here override it.
int64_t TStream::Size() {
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    // On a short read the bytes obtained are already in Buffer and the position has moved past
    // them.
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
    if (Count == 0) {
        Source.SetPosition(0);
        // Count now holds the real size, which is also the value returned. A failed Size of -1
        // ends as 0 bytes copied.
        Count = Source.Size();
    }
    if (Count <= 0) return 0;
    std::string buf(static_cast<size_t>(Count < CopyBlock ? Count : CopyBlock), '\0');
    int64_t left = Count;
    while (left > 0) {
        // For a Count of 150000 the blocks are 65536, 65536 and 18928 bytes.
        const int64_t n = left < CopyBlock ? left : CopyBlock;
        Source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return Count;
}

// ---- TFileStream

TFileStream::TFileStream(std::string_view FileName, uint16_t Mode, bool Utf8) : FFileName(FileName) {
    // All eight high bits must be set, so fmCreate with fmExclusive (0xFF04) still counts as
    // creating.
    const bool create = (Mode & fmCreate) == fmCreate;
    int flags = O_CLOEXEC;
    if (create && (Mode & fmExclusive) != 0)
        flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
    else if (create)
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    else
        switch (Mode & 3) {
        // The share bits are masked off: 0x0022 gives 2 and opens for reading and writing, as does
        // the value 3.
        case fmOpenRead: flags |= O_RDONLY; break;
        case fmOpenWrite: flags |= O_WRONLY; break;
        default: flags |= O_RDWR; break;
        }
    std::string& osPath = FOsPath;
    int err = 0;
    FHandle = OpenFileByName(FileName, Utf8, flags, 0666, osPath);
    if (FHandle < 0) {
        // Saved at once, since the calls made while building the message can change errno.
        err = errno;
    } else if ((flags & O_ACCMODE) == O_RDONLY) {
        // Only a read-only open reaches a folder: one for writing fails
        // with EISDIR by itself, so it needs no look at what it opened.
        struct stat st;
        if (fstat(FHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
            // Closed by hand, because the destructor does not run for an object whose constructor
            // throws.
            close(FHandle);
            FHandle = -1;
            err = EISDIR;
        }
    }
    if (FHandle < 0) {
        const std::string text = SysErrorMessage(OpenError(err, osPath));
        if (create) throw EFCreateError("Cannot create file \"" + FFileName + "\". " + text);
        throw EFOpenError("Cannot open file \"" + FFileName + "\". " + text);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) close(FHandle);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
    int64_t done = 0;
    auto* p = static_cast<char*>(Buffer);
    while (done < Count) {
        const ssize_t n = read(FHandle, p + done, static_cast<size_t>(Count - done));
        // A signal arrived before any byte was transferred, so the same request is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Bytes already read are handed out; the error comes back on
            // the next call, so a reader never takes it for the end.
            IoError(FHandle);
            return done > 0 ? done : -1;
        }
        // End of file: the count so far is returned, which may be less than Count or 0.
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    int64_t done = 0;
    const auto* p = static_cast<const char*>(Buffer);
    while (done < Count) {
        const ssize_t n = write(FHandle, p + done, static_cast<size_t>(Count - done));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also ends the loop, which would otherwise spin without progress; the last
        // error is then left alone.
        if (n <= 0) {
            if (n < 0) IoError(FHandle);
            return done > 0 ? done : 0;
        }
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = lseek(FHandle, static_cast<off_t>(Offset), whence);
    if (r < 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t NewSize) {
    // Read before the truncation, because ftruncate does not move the file offset. Cutting to 40
    // bytes with the position at 100 moves it to 40.
    const int64_t pos = Position();
    if (NewSize < 0 || ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0) {
        // A negative size never reaches ftruncate, so errno would say nothing about it and this
        // code is used instead.
        uint32_t code = ERROR_INVALID_PARAMETER;
        if (NewSize >= 0) code = IoError(FHandle);
        SetLastError(code);
        throw EOSError(code, "System Error.  Code: " + std::to_string(code) + ".\r\n" + SysErrorMessage(code));
    }
    if (pos > NewSize) Seek(0, soEnd);
}

int64_t TFileStream::Size() {
    struct stat st;
    // Asks the OS directly, so the position is not disturbed as it would be by the base class's
    // seeks.
    if (fstat(FHandle, &st) != 0) {
        SetLastErrorFromErrno();
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

// ---- TMemoryStream

void TMemoryStream::Grow(int64_t NewSize) {
    try {
        // Also used to shrink. Added bytes are zero, and a resize that throws leaves the string
        // unchanged.
        FData.resize(static_cast<size_t>(NewSize));
    } catch (const std::length_error&) {
        throw EStreamError("Out of memory while expanding memory stream");
    } catch (const std::bad_alloc&) {
        throw EStreamError("Out of memory while expanding memory stream");
    }
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
    const int64_t size = Size();
    // Seek may have put the position past the end, which would make the remaining count below
    // negative.
    if (Count <= 0 || FPosition >= size) return 0;
    const int64_t n = Count < size - FPosition ? Count : size - FPosition;
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    // Tested by subtraction so that the sum below cannot overflow; FPosition is never negative.
    if (Count <= 0 || Count > INT64_MAX - FPosition) return 0;
    const int64_t end = FPosition + Count;
    // Only grows, so overwriting inside the data keeps the size. With 3 bytes held and the
    // position at 10, writing 2 gives size 12 with zeros at offsets 3 to 9.
    if (end > Size()) Grow(end);
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
    int64_t pos;
    // FPosition is assigned only after both checks pass, so a refused move leaves it as it was.
    if (__builtin_add_overflow(base, Offset, &pos) || pos < 0) return -1;
    FPosition = pos;
    return pos;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) NewSize = 0;
    Grow(NewSize);
    if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
    FData.clear();
    // clear alone may keep the capacity; this asks the string to give the memory back.
    FData.shrink_to_fit();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
    Stream.SetPosition(0);
    const int64_t n = Stream.Size();
    // The block must have its full size before ReadBuffer fills it directly. If Size failed with
    // -1, this empties the stream and ReadBuffer then raises EReadError.
    SetSize(n);
    Stream.ReadBuffer(FData.data(), n);
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(std::string_view FileName, bool Utf8) {
    TFileStream f(FileName, fmOpenRead | fmShareDenyWrite, Utf8);
    LoadFromStream(f);
}

void TMemoryStream::SaveToStream(TStream& Stream) { Stream.WriteBuffer(FData.data(), Size()); }

void TMemoryStream::SaveToFile(std::string_view FileName, bool Utf8) {
    // Opening with fmCreate empties an existing file before the data is written.
    TFileStream f(FileName, fmCreate, Utf8);
    SaveToStream(f);
}

// ---- TStringStream

TStringStream::TStringStream(std::string_view Data) { FData.assign(Data); }

std::string TStringStream::ReadString(int64_t Count) {
    const int64_t avail = Size() - FPosition;
    if (Count <= 0 || avail <= 0) return std::string();
    // Sized to what is left, so Read fills it exactly: with 10 bytes, position 7 and Count 5, the
    // result has 3.
    std::string r(static_cast<size_t>(Count < avail ? Count : avail), '\0');
    Read(r.data(), static_cast<int64_t>(r.size()));
    return r;
}

// Overwrites rather than inserts: on a new stream over "hello", writing "HE" gives "HEllo".
void TStringStream::WriteString(std::string_view S) { WriteBuffer(S.data(), static_cast<int64_t>(S.size())); }

} // namespace corvane
