/*
 * Answers reads of small files from a table in memory and passes changes straight on to the disk.
 * GetFile and GetFileTime go through LookupEntry, which reads from disk what the table lacks and
 * hands it to UpdateEntry as already stored. AddFile and SetFileTime enter UpdateEntry directly;
 * it decides whether the entry fits and writes through PerformOperation. Size has to follow each
 * content stored or dropped, since later admissions are judged by it. InitSmallFilesCacheUnit must
 * run before SmallFilesCache gives a usable pointer.
 */
#include "runtime/SmallFilesCache.h"

#include <utility>
#include <vector>

#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "platform/SysUtils.h"
#include "platform/Threads.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/StructureUnit.h"
#include "runtime/ServerLog.h"

namespace corvane {

namespace {
// Never destroyed itself: the unit's end may run after the static
// destructors (the API library ends its units at process exit).
std::unique_ptr<TSmallFilesCache>& GlobalCache = *new std::unique_ptr<TSmallFilesCache>;

int32_t NowAsFileDate() { return DateTimeToFileDate(Now()); }

// A folder setting as IsSubPath wants it: without its trailing separator.
std::string FolderForSubPath(std::string_view Folder) {
    std::string f(Folder);
    while (f.size() > 1 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
    return f;
}
} // namespace

TSmallFilesCache::TSmallFilesCache(int64_t Capacity_, int32_t MaxFileSize_, bool)
    : Capacity(Capacity_), MaxFileSixe(MaxFileSize_), LastReportTime(Now()) {}

TSmallFilesCache::~TSmallFilesCache() = default;

// Takes no lock itself, so the caller must hold CS. The size is subtracted before the erase
// because the element and its Data die with it; an element that knows only a time has empty Data
// and costs nothing.
void TSmallFilesCache::RemoveEntry(const std::string& Key) {
    auto it = Hash.find(Key);
    if (it == Hash.end()) return;
    Size -= int64_t(it->second->Data.size());
    Hash.erase(it);
}

// Looks at the clock only when the counter wraps: it runs from 1 to 100 and back to 0, so one call
// in 101 gets that far. A lookup that goes on to UpdateEntry counts twice.
void TSmallFilesCache::ReportIfDue() {
    int64_t size = 0;
    size_t count = 0;
    bool report = false;
    {
        TSectionGuard guard(CS);
        ReportingCounter = ReportingCounter >= 100 ? 0 : ReportingCounter + 1;
        if (ReportingCounter == 0) {
            const TDateTime now = Now();
            // TDateTime counts days, so 1.0 / 1440 is one minute.
            if (now - LastReportTime > 1.0 / 1440) {
                LastReportTime = now;
                size = Size;
                count = Hash.size();
                report = true;
            }
        }
    }
    if (report)
        FileLog(GetCurrentThreadId(), ltMaintenance, GetServiceName(RunningServiceKind(), true),
                SafeFormat("Small Files Cache Report: (Size=%d, count=%d) ", {int32_t(size), int32_t(count)}), 2, 0);
}

// Mask tells which of Data and FileTime is meant; the other argument has no effect. FromDisk
// values are taken in without being marked for writing. CS is held until the write is done, so two
// updates of one file reach the table and the disk in the same order.
bool TSmallFilesCache::UpdateEntry(std::string_view FileName, std::string_view Data, int32_t FileTime, uint32_t Mask,
                                   bool FromDisk, bool UpdateDirectoryCache) {
    ReportIfDue();
    const std::string key = LowerCaseA(FileName);
    const bool withData = Mask & scData;
    const bool withTime = Mask & scFileTime;
    const int64_t length = int64_t(Data.size());
    TSectionGuard guard(CS);
    TSmallCacheElement* e = nullptr;
    auto it = Hash.find(key);
    if (it != Hash.end()) {
        e = it->second.get();
        bool drop = false;
        if (withData) {
            if (length > MaxFileSixe) {
                drop = true;
            } else if (!(e->ContentType & scData) || e->Data != Data) {
                // Unknown content never counts as equal, so an element without scData comes here
                // even when the new content is empty, and the empty file is still written.
                if (!FromDisk) e->DirtyMask |= scData;
                const int64_t old = (e->ContentType & scData) ? int64_t(e->Data.size()) : 0;
                // Judged by the total after the replacement: with Capacity 500000, Size 499900 and
                // 100 bytes of old content, 250 new bytes would give 500050, so the element is
                // dropped. A caller's content then goes to disk uncached.
                drop = Size + length - old > Capacity;
                // Unchanged content keeps its cached time: the file is not
                // written, so its time on disk does not move either.
                if (!drop && !FromDisk && (e->ContentType & scFileTime) && !withTime) e->FileTime = NowAsFileDate();
            }
        }
        if (drop) {
            RemoveEntry(key);
            e = nullptr;
        } else {
            if (withTime && !((e->ContentType & scFileTime) && e->FileTime == FileTime) && !FromDisk)
                e->DirtyMask |= scFileTime;
            e->ContentType |= Mask;
        }
    } else if (!withData || (Size + length <= Capacity && length <= MaxFileSixe)) {
        // A time alone is always admitted, as it adds nothing to Size. Content must fit both
        // limits; otherwise e stays null and nothing is cached.
        auto element = std::make_unique<TSmallCacheElement>();
        element->DirtyMask = FromDisk ? 0 : Mask;
        element->ContentType = Mask;
        element->FileName = key;
        e = element.get();
        Hash.emplace(key, std::move(element));
    }
    bool result = true;
    if (e) {
        if (withData) {
            // Has to come before the assignment, which overwrites the old length. For a new
            // element that length is 0, so the full content is added.
            Size += length - int64_t(e->Data.size());
            e->Data.assign(Data);
        }
        if (withTime) e->FileTime = FileTime;
        if (e->DirtyMask != 0) {
            result = PerformOperation(key, Data, FileTime, Mask, UpdateDirectoryCache);
            // A failed write stays marked: the same content given again is
            // written then, instead of being taken for what the disk holds.
            if (result) e->DirtyMask = 0;
        }
    } else if (!FromDisk) {
        result = PerformOperation(key, Data, FileTime, Mask, UpdateDirectoryCache);
    }
    return result;
}

// Copies what the table knows while holding CS, then releases it before any disk read, so a slow
// disk does not hold up other threads. Only the parts still lacking are fetched.
bool TSmallFilesCache::LookupEntry(std::string_view FileName, std::string& Data, bool* pErr, bool BelieveNonExistence,
                                   uint32_t Wanted, int32_t& FileTime) {
    ReportIfDue();
    const std::string key = LowerCaseA(FileName);
    bool exists = false, haveData = false, haveTime = false;
    int32_t cachedTime = 0;
    {
        TSectionGuard guard(CS);
        auto it = Hash.find(key);
        if (it != Hash.end()) {
            const TSmallCacheElement& e = *it->second;
            exists = true;
            if (e.ContentType & scFileTime) {
                haveTime = true;
                cachedTime = e.FileTime;
            }
            if ((Wanted & scData) && (e.ContentType & scData)) {
                Data = e.Data;
                haveData = true;
            }
        }
    }
    bool err = false;
    uint32_t record = 0;
    std::string readData;
    int32_t readTime = 0;
    if ((Wanted & scData) && !haveData) {
        // Take a missing file: the first GetFile fails to read it and records time -1. A second
        // one with BelieveNonExistence finds -1, which is below 1, and returns empty Data without
        // a disk access; without that flag the disk is asked again.
        if (exists && haveTime && cachedTime < 1 && BelieveNonExistence) {
            Data.clear();
            err = true;
        } else {
            bool incomplete = true;
            LoadFileToString(key, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, &incomplete, Data);
            if (incomplete) {
                err = true;
                // Only a file with no element yet gets the mark. When the time is wanted too, the
                // block below fetches it instead.
                if (!exists && !(Wanted & scFileTime)) {
                    readTime = -1;
                    record |= scFileTime;
                }
            } else {
                // Content beyond the limits is still returned to the caller; UpdateEntry just does
                // not keep it.
                readData = Data;
                record |= scData;
            }
        }
    }
    if (Wanted & scFileTime) {
        if (haveTime) {
            FileTime = cachedTime;
        } else {
            readTime = FileAgeByName(key, false);
            FileTime = readTime;
            record |= scFileTime;
        }
    }
    if (record) UpdateEntry(key, readData, readTime, record, /*FromDisk=*/true, /*UpdateDirectoryCache=*/false);
    if (pErr) *pErr = err;
    return !err;
}

// Works on the disk alone and leaves the table to the caller. AddFile arrives with scData and
// SetFileTime with scFileTime, so each of them runs just one of the two steps.
bool TSmallFilesCache::PerformOperation(std::string_view FileName, std::string_view Data, int32_t FileTime,
                                        uint32_t DirtyMask, bool UpdateDirectoryCache) {
    const std::string name(FileName);
    auto write = [&] {
        return UpdateDirectoryCache
                   ? SaveStringToFileTracked(Data, name, /*DeleteIfEmpty=*/false, /*Append=*/false, false, false)
                   : SaveStringToFile(Data, name, /*DeleteIfEmpty=*/false, /*Append=*/false, false, false);
    };
    bool result = true;
    if (DirtyMask & scData) {
        result = write();
        if (!result) {
            Sleep(100);
            result = write();
            if (!result) FileLog(GetCurrentThreadId(), ltError, "SYSTEM", "Can not save data to " + name, 1, 0);
        }
    }
    if (DirtyMask & scFileTime) {
        result = SetFileDateByName(name, FileTime, false);
        // Only a missing file is created; for an existing one the failure stands. DeleteIfEmpty
        // must be false here, as the text saved is empty.
        if (!result && !FileExistsByName(name, false)) {
            SaveStringToFile("", name, /*DeleteIfEmpty=*/false, /*Append=*/false, false, false);
            result = SetFileDateByName(name, FileTime, false);
        }
        if (!result) FileLog(GetCurrentThreadId(), ltError, "SYSTEM", "Can not set datetime of " + name, 1, 0);
    }
    return result;
}

bool TSmallFilesCache::AddFile(std::string_view FileName, std::string_view Data, bool UpdateDirectoryCache) {
    return UpdateEntry(FileName, Data, 0, scData, /*FromDisk=*/false, UpdateDirectoryCache);
}

bool TSmallFilesCache::GetFile(std::string_view FileName, std::string& Data, bool BelieveNonExistence, bool* pErr) {
    int32_t ignored = 0;
    return LookupEntry(FileName, Data, pErr, BelieveNonExistence, scData, ignored);
}

int32_t TSmallFilesCache::GetFileTime(std::string_view FileName) {
    std::string ignored;
    int32_t time = -1;
    LookupEntry(FileName, ignored, nullptr, false, scFileTime, time);
    return time;
}

bool TSmallFilesCache::SetFileTime(std::string_view FileName, int32_t FileTime) {
    return UpdateEntry(FileName, {}, FileTime, scFileTime, /*FromDisk=*/false, /*UpdateDirectoryCache=*/false);
}

bool TSmallFilesCache::Invalidate(std::string_view FileName) {
    TSectionGuard guard(CS);
    RemoveEntry(LowerCaseA(FileName));
    return true;
}

void TSmallFilesCache::InvalidateDirectory(std::string_view Path) {
    const std::string prefix = LowerCaseA(Path);
    TSectionGuard guard(CS);
    // Keys are gathered first because erasing the element the loop stands on would invalidate its
    // iterator.
    std::vector<std::string> drop;
    for (const auto& [key, element] : Hash)
        if (PathStartsWith(prefix, key, /*Strict=*/false, /*DotMatchesAll=*/false)) drop.push_back(key);
    for (const std::string& key : drop) RemoveEntry(key);
}

bool TSmallFilesCache::RemoteInvalidate(TServiceType Service, std::string_view FileName) {
    if (!RemoteInvalidationOn() || Service == RunningServiceKind()) return true;
    std::string reply;
    const bool ok = CallServicePipe(Service, cmdInvalidate, reply, {"invalidate", FileName, {}, {}, {}, {}, {}, {}},
                                    nullptr, RemoteTimeOut, nullptr, /*Raw=*/false);
    return ok && reply == "1";
}

bool TSmallFilesCache::RemoteInvalidate(uint32_t ServicesList, std::string_view FileName) {
    bool result = true;
    // Bit n stands for service kind n, so a ServicesList of 5 asks kinds 0 and 2. The call stands
    // left of && because the other order would skip the remaining services after a failure.
    for (int kind = 0; kind < ServiceKindCount; ++kind)
        if (ServicesList & (1u << kind))
            result = RemoteInvalidate(static_cast<TServiceType>(kind), FileName) && result;
    return result;
}

bool TSmallFilesCache::RemoteInvalidate(std::string_view FileName) {
    return RemoteInvalidate(DefaultInvalidateServices, FileName);
}

// Both fields travel as Base64, so a ";" inside a file name is not taken for the separator. Only
// the local element is dropped and nothing is passed on, so notices do not circle between
// services.
void TSmallFilesCache::PipeProc(std::string_view Value, std::string& FResult) {
    const std::string command = LowerCaseA(Base64Decode(GetToken(Value, 0, ';')));
    const std::string fileName = Base64Decode(GetToken(Value, 1, ';'));
    if (command == "invalidate") {
        Invalidate(fileName);
        FResult = "1";
    } else {
        FResult = command.empty() ? "" : "-1";
    }
}

bool TSmallFilesCache::IsInImportantFolder(std::string_view FFileName) const {
    // Folder settings end with their separator, which IsSubPath would take
    // as part of the name: without this no file would ever be inside.
    for (const std::string& folder : {GetConfigPath(), GetInstallPath(), MailSettings().MailRoot.Str()})
        if (IsSubPath(FolderForSubPath(folder), FFileName, '\\')) return true;
    return false;
}

int64_t TSmallFilesCache::GetSize() {
    TSectionGuard guard(CS);
    return Size;
}

bool RemoteInvalidationOn() {
    for (uint8_t b : MailSettings().RemoteChangeNotices)
        if (b) return true;
    return false;
}

TSmallFilesCache* SmallFilesCache() { return GlobalCache.get(); }

void InitSmallFilesCacheUnit() { GlobalCache = std::make_unique<TSmallFilesCache>(500000, 400, true); }
// Pointers obtained from SmallFilesCache become invalid here, so users of the cache must have
// stopped by then.
void FiniSmallFilesCacheUnit() { GlobalCache.reset(); }

} // namespace corvane
