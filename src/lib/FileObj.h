#pragma once
// TFileObj: a file opened as a stream of bytes with a 128 KB read-ahead
// buffer for line reading, used to parse and save message files. It reads
// lines that end at a carriage return (CR or CR LF; a bare LF stays in the
// line), transfers blocks, and copies a byte range from another TFileObj.
// File names are UTF-8.
//
// Position model: while the buffer is valid the position is the buffer's
// file offset plus the bytes consumed from it, although the file itself has
// been read further; every operation works at that position, and block
// transfers, writes and copies first drop the buffer so that they start right
// after the last byte consumed.
//
// Failures: the constructors never raise; a file that cannot be opened
// leaves Opened false and keeps the open's in/out code (the thread's pending
// result is cleared, so that it cannot fail an unrelated later call), and
// the first transfer raises EInOutError with that code. Transfers on a closed object
// raise 103 ("File not open"), failed writes 101 ("Disk full"). Readln at the
// end answers an empty text (Eof tells an empty line from the end); a file
// that shrinks while it is read ends early without error.
// Ownership: the object owns its file and buffer. One object is used by one
// thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace corvane {

class TFileObj : public TObject {
public:
    // Opens an existing file for reading and writing.
    static std::unique_ptr<TFileObj> CreateReset(std::string_view AFileName);
    // Creates or truncates the file for reading and writing.
    static std::unique_ptr<TFileObj> CreateRewrite(std::string_view AFileName);
    ~TFileObj() override;
    TFileObj(const TFileObj&) = delete;
    TFileObj& operator=(const TFileObj&) = delete;

    // Assigns the UTF-8 name to the file variable; sets the buffer size.
    virtual void AssignName(std::string_view Name);
    // Closes the file; a failed close raises EInOutError, the object closed.
    void Close();
    // Sets the file's last-write time (never raises); false when it is not
    // open or the system refuses. A later write sets it again.
    bool SetLastWriteTime(TFileTime LastWrite);

    // The next line without its line end; empty at the end of the file.
    void Readln(std::string& S);
    std::string Readln();
    // Writes the bytes of S at the position (nothing for an empty S) /
    // then CR LF.
    void Write(std::string_view S);
    void Writeln(std::string_view S);
    // Writes exactly Count bytes, or raises 101.
    void BlockWrite(const void* buffer, int32_t Count);
    // Reads up to Count bytes, stopping at the end of the file.
    void BlockRead(void* buffer, int32_t Count, int32_t& BytesRead);
    int32_t BlockRead(void* buffer, int32_t Count);
    void Seek(int64_t APosition) { SetPosition(APosition); }
    int64_t Position();
    // Moves the file and drops the buffer when APosition differs from the
    // position; otherwise nothing.
    void SetPosition(int64_t APosition);
    int64_t FileSize();
    bool Opened() const { return FOpened; }
    bool Eof();
    // Copies ByteCount bytes from the source's position to this object's
    // position; ends early without error at the source's end. Raises
    // Exception "TFileObj.CopyFrom: Error loading data!" when the source
    // delivers nothing before its end.
    void CopyFrom(TFileObj& ASrcFile, int64_t ByteCount);

    // The read-ahead buffer's size.
    static constexpr int32_t DefaultBufferSize = 131072;

protected:
    TFileObj() = default;

private:
    void CheckUsable() const;
    void DropBuffer();
    void FillBuffer();
    void EnsureBuffer();

    TFile FF;
    bool FOpened = false;
    int32_t FOpenError = 0;
    std::unique_ptr<char[]> FBuffer;
    int32_t FBufferSize = DefaultBufferSize;
    bool FBufferValid = false;
    int64_t FBufferPosition = 0;
    int32_t FBufferCount = 0;
    int32_t FBufferIndex = 0;
};

} // namespace corvane
