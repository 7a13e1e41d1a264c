#pragma once
// The fast logger: with the fast-logger setting on, the server log hands
// every formatted line to the process's TFastLogger instead of writing it.
// The logger keeps the lines per log kind in memory, in time order. In the
// control service one writing thread appends them to the daily files every
// 2 seconds, holding back the last 2 seconds so that late lines still land
// in order; every other service ships them over the control service's pipe
// (command 0x1022) from one exporting thread, and the control service
// feeds them to its own logger (AddString). One process thus writes all log
// files and no service thread waits for the disk.
//
// Export payload: the byte 3, then per kind 0 to 47, oldest first, items of
// an 8-byte date (IEEE double, little-endian), the kind byte, a 32-bit
// little-endian length and the line. Delete payload: the byte 4, the kind
// byte, the 8-byte day.
//
// Thread-safety: every public call may come from any thread. The caches are
// guarded by CS, the open files by WriteCS; lines added after Terminate are
// dropped. An orderly stop loses no line taken before it: the worker makes a
// final pass after Terminate (the writer writes every cached line, the
// exporter sends what it holds and what is still cached); Terminate with
// Waiting does so itself when the worker was stopped before it ran.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/SyncObjs.h"
#include "runtime/ServerLog.h"

namespace corvane {

class TPipeClient;

class TFastLoggerCacheItem {
public:
    TFastLoggerCacheItem(TDateTime ADate, std::string_view ALine) : FDate(ADate), Line(ALine) {}
    // True when this item is dated at or after the other.
    bool IsNewerThan(const TFastLoggerCacheItem& Other) const { return FDate >= Other.FDate; }
    bool IsNewerThan(TDateTime Date) const { return FDate >= Date; }
    // Appends the 13-byte header for kind Lt and the line to Builder.
    void Serialize(std::string& Builder, TLogType Lt) const;

    TDateTime FDate;
    std::string Line;
};

// The lines of one kind, ascending by date; items of equal date keep the
// order they came in. Not locked: the owner's CS guards it.
class TFastLoggerCache {
public:
    void EnlistLine(TDateTime FDate, std::string_view Line);
    void Clear();
    bool IsEmpty() const { return Len == 0; }
    int32_t Size() const { return Len; }
    // Removes the items older than OlderThanDate from the front and returns
    // their lines joined; Len is left as it was.
    std::string CutString(TDateTime OlderThanDate);
    // The first item (Iterator at 0) and the one after the last found;
    // null at the end. Valid until the list changes.
    const TFastLoggerCacheItem* FindFirst();
    const TFastLoggerCacheItem* FindNext();
    // Appends every item (serialised for kind Lt) to Builder and clears.
    void SerializeAll(std::string& Builder, TLogType Lt);
    size_t Count() const { return OrderedList.size(); }

    int32_t Iterator = 0;
    int32_t Len = 0;  // bytes enlisted since the last Clear
    std::deque<TFastLoggerCacheItem> OrderedList;
};

class TFastLogger {
public:
    // AutoStart: the first line starts the worker thread (the writer in the
    // control service, the exporter elsewhere). Without it no thread runs
    // and the owner drives the logger through TakeExport and WritePass.
    explicit TFastLogger(bool AutoStart = true);
    ~TFastLogger();
    TFastLogger(const TFastLogger&) = delete;
    TFastLogger& operator=(const TFastLogger&) = delete;

    // Takes one formatted line (with its CR LF) of kind LType dated FDate.
    void AddLine(TDateTime FDate, TLogType LType, std::string_view Line);
    // Takes a payload received over command 0x1022: an export payload's
    // complete items go to AddLine (a trailing fragment is ignored), a
    // delete payload to DeleteLog; anything else is ignored.
    void AddString(std::string_view Data);
    // The export payload of all waiting lines, the caches emptied; only the
    // byte 3 when none wait.
    std::string TakeExport();
    // TakeExport; when nothing waits, first waits until a line comes or the
    // logger is terminated (then the result may hold no items).
    std::string WaitExport();
    // One pass of the control service's writer at time NowTime: lines older
    // than NowTime minus 2 seconds go to the files of CurrentDay; once that
    // moment is on a later day, only the lines before its midnight do, the
    // files are closed and CurrentDay moves on.
    void WritePass(TDateTime NowTime, TDateTime& CurrentDay);
    // Appends Data to the kind's daily file of FDate; True when every byte
    // was written. Files stay open until the day changes, a size-limited
    // part is full or the day's file is deleted.
    bool WriteLog(TLogType Lt, std::string_view Data, TDateTime FDate);
    void CloseLog(TLogType Lt, bool DoLock);
    // In the control service: deletes the kind's file (or every part of it)
    // of day FDate; True when something was deleted and nothing failed.
    // Elsewhere: asks the control service; True when it acknowledged.
    bool DeleteLog(TLogType Lt, TDateTime FDate);
    // No more lines are taken; the worker thread is woken and asked to end,
    // and waited for when Waiting.
    void Terminate(bool Waiting);
    bool Terminated() const;
    // Lines waiting for kind Lt.
    size_t PendingLines(TLogType Lt);

private:
    class TWorker;
    friend class TWorker;
    void WritingLoop();
    void ProcessingLoop();
    // The writer's last pass: every cached line, each day's lines to that
    // day's files (lines of earlier days to CurrentDay's, as in WritePass).
    void WriteRemaining(TDateTime& CurrentDay);
    // Sends Payload to the control service over Pipe (a fresh one when
    // empty); True, and Payload cleared, when it acknowledged. A failure
    // drops the pipe.
    bool SendExport(std::string& Payload, std::unique_ptr<TPipeClient>& Pipe);
    // The exporter's last send: Pending and every cached line, retried once.
    void FinalExport(std::string& Pending, std::unique_ptr<TPipeClient>& Pipe);

    TFastLoggerCache Caches[LogTypeCount];
    TCriticalSection CS;
    TCriticalSection WriteCS;
    TSimpleEvent Event;
    TSimpleEvent Wake;  // ends the worker's pauses at Terminate
    std::unique_ptr<TWorker> Worker;
    bool ProcessingThreadStarted = false;
    const bool FAutoStart;
    std::unique_ptr<TFile> FileHandles[LogTypeCount];
    int64_t FileSizes[LogTypeCount] = {};
    int32_t LogRotationIndices[LogTypeCount] = {};
    std::atomic<bool> FTerminated{false};
};

// The process's logger; null before the unit's start-up and after its end.
TFastLogger* FastLogger();
// Puts Logger in the process's place and returns the one it replaces; for
// tests, which drive a logger of their own.
TFastLogger* ReplaceFastLogger(TFastLogger* Logger);

void InitFastLoggingUnit();
void FiniFastLoggingUnit();

} // namespace corvane
