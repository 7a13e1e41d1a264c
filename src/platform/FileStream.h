#pragma once
// Byte streams: the abstract TStream, a file stream over the OS file calls
// and a memory stream. Positions and sizes are 64-bit. A stream object is
// used by one thread at a time; it owns its file handle or memory and
// releases it when destroyed.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/FileModes.h"
#include "platform/SysUtils.h"

namespace corvane {

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream : public TObject {
public:
    // Reads up to Count bytes at the position and advances it; returns the
    // number read (0 at the end or for Count <= 0). A file stream answers
    // -1 for a read error with nothing read; bytes read before an error are
    // answered first.
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    // Writes Count bytes at the position and advances it; returns the
    // number written (0 on an error or for Count <= 0).
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    // Moves the position; returns the new position, or -1 (position kept)
    // when it would become negative or overflow, or the OS refuses. Seeking past the
    // end is allowed; a later Write fills the gap with zeros.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    // Sets the size, cutting or zero-extending; the position is kept unless
    // it is past the new end, then it moves to the end. The base class
    // ignores the call.
    virtual void SetSize(int64_t NewSize);
    virtual int64_t Size();

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }

    // Exactly Count bytes, else EReadError "Stream read error".
    void ReadBuffer(void* Buffer, int64_t Count);
    // Exactly Count bytes, else EWriteError "Stream write error".
    void WriteBuffer(const void* Buffer, int64_t Count);
    // Copies Count bytes from Source's position; Count 0 copies all of
    // Source from its start. Returns the bytes copied; EReadError when
    // Source runs short, EWriteError when this stream refuses.
    int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A file opened through the path mapping (Paths.h): FileName is an inside
// path; Utf8 clear means the name is Windows-1252, as for the system's
// 8-bit file calls. The handle is not inherited by child processes.
// A folder cannot be opened.
class TFileStream : public TStream {
public:
    // Raises EFCreateError "Cannot create file \"<FileName>\". <OS text>"
    // (fmCreate) or EFOpenError "Cannot open file \"<FileName>\". <OS text>";
    // the last error (LastError.h) holds the code.
    TFileStream(std::string_view FileName, uint16_t Mode, bool Utf8 = false);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    // Raises EOSError when the OS refuses (a stream opened for reading only).
    void SetSize(int64_t NewSize) override;
    int64_t Size() override;

    const std::string& FileName() const { return FFileName; }
    // The OS path that was opened (letter case resolved).
    const std::string& OsPath() const { return FOsPath; }
    // The OS file descriptor, owned by the stream.
    int Handle() const { return FHandle; }

private:
    std::string FFileName;
    std::string FOsPath;
    int FHandle = -1;
};

// A stream over a growable block of memory that it owns. A Write or SetSize
// that needs more memory than can be had raises EStreamError "Out of memory
// while expanding memory stream" and leaves the data as it was.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }

    // The data (Size() bytes); valid until the next call that changes the size.
    char* Memory() { return FData.data(); }
    const char* Memory() const { return FData.data(); }
    // Empties the stream and moves the position to 0.
    void Clear();
    // Replaces the data with the whole of Stream / the file; position 0.
    // A file that cannot be opened raises as TFileStream does.
    void LoadFromStream(TStream& Stream);
    void LoadFromFile(std::string_view FileName, bool Utf8 = false);
    // Writes the whole data (whatever the position).
    void SaveToStream(TStream& Stream);
    void SaveToFile(std::string_view FileName, bool Utf8 = false);

protected:
    // Resizes FData, raising EStreamError when the memory cannot be had.
    void Grow(int64_t NewSize);

    std::string FData;
    int64_t FPosition = 0;
};

// A memory stream over a byte string.
class TStringStream : public TMemoryStream {
public:
    explicit TStringStream(std::string_view Data = std::string_view());

    // The whole data, whatever the position.
    const std::string& DataString() const { return FData; }
    // Up to Count bytes from the position (fewer at the end).
    std::string ReadString(int64_t Count);
    // Writes S at the position.
    void WriteString(std::string_view S);
};

} // namespace corvane
