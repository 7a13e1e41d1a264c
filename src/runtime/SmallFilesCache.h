#pragma once
// TSmallFilesCache: the contents and modification times of small files
// (configuration lists, rosters, marker files) kept in memory, so that the
// server's components read them without touching the disk; changes are
// written through to the disk at once. Each server process keeps its own
// cache, so a component that changes such a file asks the other services to
// drop it over their pipes (command "invalidate"). The cache also remembers
// that a file does not exist; a caller that trusts that mark pays no disk
// access for a missing file.
//
// Keys are full paths in ASCII lower case; the same lower-cased path is used
// on disk (the platform resolves letter case). There is no eviction: an
// entry leaves through Invalidate, InvalidateDirectory, or an update whose
// content no longer fits (MaxFileSize or Capacity). There is no write-behind
// mode: every change reaches the disk before the call returns.
//
// Ownership: the cache owns its elements. Thread-safety: every method may be
// called from any thread; one critical section guards the table, the sizes
// and the report fields. Disk writes run while it is held, disk reads
// outside it. Nothing raises.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/DateTime.h"
#include "platform/SyncObjs.h"
#include "runtime/ServiceCommands.h"

namespace corvane {

// Bits of DirtyMask, ContentType and the masks of the inner operations.
constexpr uint32_t scFileTime = 1;
constexpr uint32_t scData = 2;

// One cached file.
struct TSmallCacheElement {
    uint32_t DirtyMask = 0;    // still to be written
    uint32_t ContentType = 0;  // what is known
    int32_t FileTime = 0;      // local DOS date-time; below 1: the file does not exist
    std::string Data;
    std::string FileName;      // the key
};

class TSmallFilesCache {
public:
    // WriteImmediately_ is ignored: changes are always written at once.
    TSmallFilesCache(int64_t Capacity_, int32_t MaxFileSize_, bool WriteImmediately_);
    ~TSmallFilesCache();
    TSmallFilesCache(const TSmallFilesCache&) = delete;
    TSmallFilesCache& operator=(const TSmallFilesCache&) = delete;

    // Stores new content and writes it at once (UpdateDirectoryCache: with
    // the folder-size cache kept current). Unchanged content is not written
    // again. False only when the write failed; the new content is cached
    // even then.
    bool AddFile(std::string_view FileName, std::string_view Data, bool UpdateDirectoryCache);
    // True with Data from the cache, or read from disk and cached. False when
    // the file cannot be read (Data holds what could be read), or, with
    // BelieveNonExistence, at once with empty Data when the cache holds a
    // does-not-exist mark. *pErr (when given) is True when the data could
    // not be had.
    bool GetFile(std::string_view FileName, std::string& Data, bool BelieveNonExistence, bool* pErr);
    // The file's DOS date-time, -1 when it does not exist.
    int32_t GetFileTime(std::string_view FileName);
    // Records the time and sets it on disk at once, creating a missing file
    // empty first. False when the time could not be set.
    bool SetFileTime(std::string_view FileName, int32_t FileTime);
    // Drops the file's element; always True.
    bool Invalidate(std::string_view FileName);
    // Drops every element whose key begins with Path in lower case: a plain
    // prefix test, so "c:\a" also drops the files of "c:\ab\".
    void InvalidateDirectory(std::string_view Path);
    // Asks one service to drop the file; True without asking when remote
    // invalidation is off (the settings' change-notice field is all zero) or
    // Service is this process's own kind. True when the service answered "1".
    bool RemoteInvalidate(TServiceType Service, std::string_view FileName);
    // Every service of the 32-bit set ServicesList in increasing order, all
    // of them even after a failure; True when all succeeded.
    bool RemoteInvalidate(uint32_t ServicesList, std::string_view FileName);
    // The default set: SMTP, POP3, Control, IM and groupware. The local
    // element is left alone.
    bool RemoteInvalidate(std::string_view FileName);
    // The service side of the "invalidate" command: Value holds the Base64
    // command and file name separated by ";". FResult is "1" after dropping
    // the file, "-1" for another command, empty for an empty one.
    void PipeProc(std::string_view Value, std::string& FResult);
    // FFileName lies in the configuration folder, the installation folder or
    // the mail root (an empty folder setting matches every file).
    bool IsInImportantFolder(std::string_view FFileName) const;
    // Bytes of cached content.
    int64_t GetSize();
    // Writes what DirtyMask names: the data (retried once after 100 ms),
    // then the time (a missing file is created empty for it). The result is
    // that of the time step when it ran, else of the data step. Failures are
    // logged.
    bool PerformOperation(std::string_view FileName, std::string_view Data, int32_t FileTime, uint32_t DirtyMask,
                          bool UpdateDirectoryCache);

    // How long a reply to an invalidation may take.
    static constexpr uint32_t RemoteTimeOut = 5000;

private:
    bool UpdateEntry(std::string_view FileName, std::string_view Data, int32_t FileTime, uint32_t Mask, bool FromDisk,
                     bool UpdateDirectoryCache);
    bool LookupEntry(std::string_view FileName, std::string& Data, bool* pErr, bool BelieveNonExistence,
                     uint32_t Wanted, int32_t& FileTime);
    void ReportIfDue();
    // Under CS.
    void RemoveEntry(const std::string& Key);

    TCriticalSection CS;
    std::unordered_map<std::string, std::unique_ptr<TSmallCacheElement>> Hash;
    int64_t Size = 0;
    int64_t Capacity;
    int32_t MaxFileSixe;
    TDateTime LastReportTime;
    uint32_t ReportingCounter = 0;
};

// The services asked by RemoteInvalidate (FileName).
constexpr uint32_t DefaultInvalidateServices =
    (1u << stSMTP) | (1u << stPOP3) | (1u << stControl) | (1u << stIM) | (1u << stCalendar);

// Whether other services are told of changed files: some byte of the
// settings' change-notice field is set.
bool RemoteInvalidationOn();

// The process-wide cache (500,000 bytes, files up to 400 bytes), made by the
// unit's start-up; nullptr before it or when no cache is wanted.
TSmallFilesCache* SmallFilesCache();
void InitSmallFilesCacheUnit();
void FiniSmallFilesCacheUnit();

} // namespace corvane
