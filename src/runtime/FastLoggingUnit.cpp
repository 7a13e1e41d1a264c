/*
 * Collects log lines in memory, sorted by date for each kind, and lets one worker thread move them
 * on. Lines enter through AddLine, directly or unpacked by AddString from another service's
 * payload. In the control service WritingLoop calls WritePass, which hands the cut text to
 * WriteLog; elsewhere ProcessingLoop takes a payload with WaitExport and gives it to SendExport.
 * Lines leave the caches under CS, but files and pipe are used after it is released, so AddLine
 * does not wait for them. Terminate ends the loops, and what is still cached goes out through
 * WriteRemaining or FinalExport.
 */
#include "runtime/FastLoggingUnit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "lib/ThreadTools.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// A TDateTime counts days, so two seconds are 2 of the 86400 parts of a day.
constexpr TDateTime TwoSeconds = 2.0 / 86400.0;
constexpr uint8_t ExportTag = 3;
constexpr uint8_t DeleteTag = 4;
// 8 bytes of date, 1 of kind and 4 of length; Serialize and AddString must agree on this layout.
constexpr size_t ItemHeader = 13;

std::atomic<TFastLogger*> Instance{nullptr};

void PutLe(std::string& B, const void* Value, size_t Size) {
    // The payload is little-endian, as this machine is.
    B.append(static_cast<const char*>(Value), Size);
}

// The whole part is the day, the fraction the time: 45000.75 is 18:00 on day 45000.
TDateTime DayOf(TDateTime When) { return std::floor(When); }

bool IsControlService() { return RunningServiceKind() == stControl; }

} // namespace

void TFastLoggerCacheItem::Serialize(std::string& Builder, TLogType Lt) const {
    PutLe(Builder, &FDate, 8);
    Builder += static_cast<char>(Lt);
    const int32_t n = static_cast<int32_t>(Line.size());
    PutLe(Builder, &n, 4);
    Builder += Line;
}

// A line dated at or after the last one is appended without a search. With dates 1, 2, 2, 4
// cached, a new 2 fails against 4, passes against 1 and goes in after the second 2; a new 0 goes
// to the front.
void TFastLoggerCache::EnlistLine(TDateTime FDate, std::string_view Line) {
    TFastLoggerCacheItem item(FDate, Line);
    if (OrderedList.empty() || item.IsNewerThan(OrderedList.back())) {
        OrderedList.push_back(std::move(item));
    } else if (item.IsNewerThan(OrderedList.front())) {
        // Right after the last item that is not newer than it.
        auto at = std::upper_bound(OrderedList.begin(), OrderedList.end(), FDate,
                                   [](TDateTime d, const TFastLoggerCacheItem& i) { return d < i.FDate; });
        OrderedList.insert(at, std::move(item));
    } else {
        OrderedList.push_front(std::move(item));
    }
    // Counts the parameter, because item has been moved from by now.
    Len += static_cast<int32_t>(Line.size());
}

void TFastLoggerCache::Clear() {
    OrderedList.clear();
    Len = 0;
    Iterator = 0;
}

// Can stop at the first item that is too new because the list is sorted; an item dated exactly
// OlderThanDate stays. The callers set Len to 0 once the list is empty, since IsEmpty goes by Len.
std::string TFastLoggerCache::CutString(TDateTime OlderThanDate) {
    std::string r;
    while (!OrderedList.empty() && !OrderedList.front().IsNewerThan(OlderThanDate)) {
        r += OrderedList.front().Line;
        OrderedList.pop_front();
    }
    return r;
}

const TFastLoggerCacheItem* TFastLoggerCache::FindFirst() {
    Iterator = 0;
    return OrderedList.empty() ? nullptr : &OrderedList.front();
}

const TFastLoggerCacheItem* TFastLoggerCache::FindNext() {
    // Iterator moves only when there is an item to return, so calls at the end keep giving null.
    if (static_cast<size_t>(Iterator) + 1 >= OrderedList.size()) return nullptr;
    return &OrderedList[static_cast<size_t>(++Iterator)];
}

void TFastLoggerCache::SerializeAll(std::string& Builder, TLogType Lt) {
    for (const TFastLoggerCacheItem& i : OrderedList) i.Serialize(Builder, Lt);
    Clear();
}

// The worker thread: the writer in the control service, the exporter
// elsewhere.
class TFastLogger::TWorker : public TSafeThread {
public:
    // Owner is kept by reference, so the logger must outlive the thread; its destructor ensures
    // this by waiting in Terminate.
    TWorker(TFastLogger& Owner, bool Writer) : TSafeThread(false), FOwner(Owner), FWriter(Writer) {}

protected:
    void Execute() override {
        try {
            if (FWriter) FOwner.WritingLoop();
            else FOwner.ProcessingLoop();
        } catch (...) {
            // The thread's top: a failure ends the logging of this process.
        }
    }

private:
    TFastLogger& FOwner;
    const bool FWriter;
};

TFastLogger::TFastLogger(bool AutoStart) : FAutoStart(AutoStart) {}

TFastLogger::~TFastLogger() {
    Terminate(true);
    for (int32_t i = 0; i < LogTypeCount; ++i) CloseLog(static_cast<TLogType>(i), true);
}

void TFastLogger::AddLine(TDateTime FDate, TLogType LType, std::string_view Line) {
    if (LType >= LogTypeCount) return;
    bool start = false;
    {
        TSectionGuard g(CS);
        // Terminate sets the flag under CS too, so no line can enter the caches after it.
        if (FTerminated) return;
        const bool wasEmpty = Caches[LType].IsEmpty();
        Caches[LType].EnlistLine(FDate, Line);
        // The exporter sleeps only after finding every cache empty, so the first line of a kind is
        // enough to wake it. The writer works by the clock and needs no signal.
        if (wasEmpty && !IsControlService()) Event.SetEvent();
        if (FAutoStart && !ProcessingThreadStarted) {
            ProcessingThreadStarted = true;
            start = true;
        }
        if (start) {
            // Made under CS, so Terminate always sees the worker it must stop.
            Worker.reset(new TWorker(*this, IsControlService()));
            Worker->AfterConstruction();
        }
    }
}

void TFastLogger::AddString(std::string_view Data) {
    if (Data.empty()) return;
    const uint8_t tag = static_cast<uint8_t>(Data[0]);
    if (tag == ExportTag) {
        size_t pos = 1;
        // pos never passes the end, so the unsigned subtraction cannot wrap. One 5-byte line makes
        // 1 + 13 + 5 = 19 bytes: 18 are left at pos 1, the length 5 just fits into 19 - 1 - 13,
        // and pos ends at 19.
        while (Data.size() - pos >= ItemHeader) {
            TDateTime date;
            int32_t n;
            std::memcpy(&date, Data.data() + pos, 8);
            const uint8_t kind = static_cast<uint8_t>(Data[pos + 8]);
            std::memcpy(&n, Data.data() + pos + 9, 4);
            // A negative length or one reaching past the data ends the reading; the items before
            // it have already been added.
            if (n < 0 || static_cast<size_t>(n) > Data.size() - pos - ItemHeader) break;
            AddLine(date, static_cast<TLogType>(kind), Data.substr(pos + ItemHeader, static_cast<size_t>(n)));
            pos += ItemHeader + static_cast<size_t>(n);
        }
    } else if (tag == DeleteTag && Data.size() >= 10) {
        TDateTime day;
        std::memcpy(&day, Data.data() + 2, 8);
        const uint8_t kind = static_cast<uint8_t>(Data[1]);
        if (kind < LogTypeCount) DeleteLog(static_cast<TLogType>(kind), day);
    }
}

std::string TFastLogger::TakeExport() {
    std::string r(1, static_cast<char>(ExportTag));
    // AddLine signals under the same CS. Otherwise a line added between the emptying and the reset
    // would lose its signal and lie unsent.
    TSectionGuard g(CS);
    for (int32_t i = 0; i < LogTypeCount; ++i)
        if (!Caches[i].OrderedList.empty()) Caches[i].SerializeAll(r, static_cast<TLogType>(i));
    // Never after Terminate, whose signal must stay to wake the waiter.
    if (r.size() == 1 && !FTerminated) Event.ResetEvent();
    return r;
}

std::string TFastLogger::WaitExport() {
    std::string r = TakeExport();
    if (r.size() > 1) return r;
    Event.WaitFor(0xFFFFFFFFu);
    return TakeExport();
}

void TFastLogger::WritePass(TDateTime NowTime, TDateTime& CurrentDay) {
    // At 00:00:01 the cut is 23:59:59 and the day stays. At 00:00:03 it is 00:00:01 of the new day
    // and is pulled back to midnight: this pass finishes the old day's files, and lines from
    // midnight on wait for the next pass.
    TDateTime cut = NowTime - TwoSeconds;
    const bool dayChanged = DayOf(cut) > CurrentDay;
    if (dayChanged) cut = DayOf(cut);
    std::string texts[LogTypeCount];
    {
        TSectionGuard g(CS);
        bool any = false;
        for (int32_t i = 0; i < LogTypeCount; ++i) {
            texts[i] = Caches[i].CutString(cut);
            if (Caches[i].OrderedList.empty()) Caches[i].Len = 0;
            any = any || !texts[i].empty();
        }
        if (!any) Event.ResetEvent();
    }
    for (int32_t i = 0; i < LogTypeCount; ++i)
        if (!texts[i].empty()) WriteLog(static_cast<TLogType>(i), texts[i], CurrentDay);
    if (dayChanged) {
        // WriteLog uses an open handle whatever its FDate says, so the files must be closed before
        // lines of the new day are written.
        for (int32_t i = 0; i < LogTypeCount; ++i) CloseLog(static_cast<TLogType>(i), true);
        CurrentDay = DayOf(cut);
    }
}

bool TFastLogger::WriteLog(TLogType Lt, std::string_view Data, TDateTime FDate) {
    TSectionGuard g(WriteCS);
    const int32_t limit = MailSettings().LogFileSizeLimit;
    if (!FileHandles[Lt]) {
        std::string name;
        GetLogFolder(Lt, name, 0, false, false);
        name += FormatDateTime("yyyymmdd", FDate) + ".log";
        if (limit > 0) name = GetNumberedLogName(name, LogRotationIndices[Lt], limit);
        auto f = std::make_unique<TFile>();
        if (!OpenFileForWriting(*f, name, /*Append=*/true, /*UTF8Name=*/true)) return false;
        // The file may already hold text, so counting starts from its present size.
        FileSizes[Lt] = FileSize(*f);
        IOResult();
        FileHandles[Lt] = std::move(f);
    }
    int32_t done = 0;
    BlockWrite(*FileHandles[Lt], Data.data(), static_cast<int32_t>(Data.size()), &done);
    IOResult();
    FileSizes[Lt] += done;
    // Checked after the write and in whole KB, so a part can exceed the limit: with 100, a part of
    // 103423 bytes stays open and one of 103424 (101 KB) is closed. WriteCS is already held, hence
    // the false.
    if (limit > 0 && FileSizes[Lt] / 1024 > limit) CloseLog(Lt, false);
    return done == static_cast<int32_t>(Data.size());
}

void TFastLogger::CloseLog(TLogType Lt, bool DoLock) {
    if (DoLock) WriteCS.Enter();
    if (FileHandles[Lt]) {
        CloseFile(*FileHandles[Lt]);
        IOResult();
        FileHandles[Lt].reset();
    }
    if (DoLock) WriteCS.Leave();
}

bool TFastLogger::DeleteLog(TLogType Lt, TDateTime FDate) {
    if (Lt >= LogTypeCount) return false;
    if (!IsControlService()) {
        // AddString reads this layout at the other end: tag, kind and day, 10 bytes in all.
        std::string payload(1, static_cast<char>(DeleteTag));
        payload += static_cast<char>(Lt);
        PutLe(payload, &FDate, 8);
        std::string reply;
        TServiceFields fields{};
        fields[0] = payload;
        return CallServicePipe(stControl, cmdFastLoggerData, reply, fields, nullptr, 0, nullptr, /*Raw=*/true) &&
               reply == "1";
    }
    std::string name;
    GetLogFolder(Lt, name, 0, false, false);
    name += FormatDateTime("yyyymmdd", FDate) + ".log";
    const bool today = DayOf(FDate) == DayOf(LogNow());
    TSectionGuard g(WriteCS);
    if (MailSettings().LogFileSizeLimit <= 0) {
        // Today's file may be open; holding WriteCS keeps a write from reopening it before the
        // deletion.
        if (today) CloseLog(Lt, false);
        return DeleteFile(name, true);
    }
    bool deleted = false, failed = false;
    // Parts are tried from 0 upward until one is missing. A failed deletion does not stop the loop
    // but makes the result false.
    for (int32_t part = 0;; ++part) {
        const std::string candidate = InsertLogPartNumber(name, part);
        if (FileSizeByName(candidate, true) < 0) break;
        if (today) CloseLog(Lt, false);
        if (DeleteFile(candidate, true)) deleted = true;
        else failed = true;
    }
    if (today) LogRotationIndices[Lt] = 0;
    return deleted && !failed;
}

void TFastLogger::Terminate(bool Waiting) {
    std::unique_ptr<TWorker> worker;
    {
        TSectionGuard g(CS);
        FTerminated = true;
        // When waiting, the worker is moved out so that the wait happens outside CS, which the
        // worker needs for its final pass. Otherwise it stays here for a later waiting call, such
        // as the destructor's.
        if (Waiting) worker = std::move(Worker);
        else if (Worker) Worker->Terminate();
    }
    if (worker) worker->Terminate();
    // Event ends the wait in WaitExport, Wake the pauses between passes.
    Event.SetEvent();
    Wake.SetEvent();
    if (!worker) return;
    worker.release()->Destroy();
    // A worker stopped before it ran (or that failed) leaves its lines in
    // the caches; the stop writes or sends them here, no later line comes.
    if (IsControlService()) {
        TDateTime day = DayOf(LogNow());
        WriteRemaining(day);
    } else {
        std::string pending;
        TPipeHolder pipe;
        FinalExport(pending, pipe);
    }
}

bool TFastLogger::Terminated() const { return FTerminated; }

size_t TFastLogger::PendingLines(TLogType Lt) {
    TSectionGuard g(CS);
    return Caches[Lt].Count();
}

void TFastLogger::WritingLoop() {
    TDateTime day = DayOf(LogNow());
    while (!FTerminated) {
        WritePass(LogNow(), day);
        Wake.WaitFor(2000);
    }
    // An orderly stop writes every line taken before it rather than losing
    // the last seconds' lines; no later line comes in once terminated.
    WritePass(LogNow(), day);
    // WritePass still held back the last two seconds; this writes them too.
    WriteRemaining(day);
}

void TFastLogger::WriteRemaining(TDateTime& CurrentDay) {
    for (;;) {
        bool any = false;
        TDateTime oldest = 0;
        {
            TSectionGuard g(CS);
            // Each cache is sorted, so comparing the first items finds the oldest line of all.
            for (const TFastLoggerCache& c : Caches)
                if (!c.OrderedList.empty() && (!any || c.OrderedList.front().FDate < oldest)) {
                    oldest = c.OrderedList.front().FDate;
                    any = true;
                }
        }
        if (!any) return;
        if (DayOf(oldest) > CurrentDay) {
            for (int32_t i = 0; i < LogTypeCount; ++i) CloseLog(static_cast<TLogType>(i), true);
            CurrentDay = DayOf(oldest);
        }
        // Each round takes at least the oldest line: it lies before the cut.
        std::string texts[LogTypeCount];
        {
            TSectionGuard g(CS);
            for (int32_t i = 0; i < LogTypeCount; ++i) {
                // CurrentDay + 1 is the next midnight. With CurrentDay 100 and an oldest line at
                // 102.3, CurrentDay becomes 102 and the cut 103; lines of day 103 take another
                // round.
                texts[i] = Caches[i].CutString(CurrentDay + 1);
                if (Caches[i].OrderedList.empty()) Caches[i].Len = 0;
            }
        }
        for (int32_t i = 0; i < LogTypeCount; ++i)
            if (!texts[i].empty()) WriteLog(static_cast<TLogType>(i), texts[i], CurrentDay);
    }
}

void TFastLogger::ProcessingLoop() {
    std::string pending;
    TPipeHolder pipe;
    while (!FTerminated) {
        // One byte is the bare tag, thus no lines. After a failed send pending is still full, so
        // the same batch is tried again before newer lines are taken.
        if (pending.size() <= 1) {
            pending = WaitExport();
            if (FTerminated) break;
            if (pending.size() <= 1) continue;
        }
        SendExport(pending, pipe);
        // Lets lines gather into one payload and spaces out the retries after a failed send.
        Wake.WaitFor(100);
    }
    // An orderly stop sends the batch in hand and every line still cached.
    FinalExport(pending, pipe);
}

bool TFastLogger::SendExport(std::string& Payload, TPipeHolder& Pipe) {
    std::string reply;
    TServiceFields fields{};
    fields[0] = Payload;
    if (CallServicePipe(stControl, cmdFastLoggerData, reply, fields, &Pipe, 0, nullptr, /*Raw=*/true) &&
        reply == "1") {
        Payload.clear();
        return true;
    }
    Pipe.reset();
    return false;
}

void TFastLogger::FinalExport(std::string& Pending, TPipeHolder& Pipe) {
    // One payload (the items follow one another whatever their kind), with
    // one retry on a fresh pipe instead of the endless retries of the loop.
    const std::string rest = TakeExport();
    // The tag may appear only once, so rest is appended from offset 1: 3 A and 3 B become 3 A B.
    if (Pending.size() <= 1) Pending = rest;
    else Pending.append(rest, 1);
    if (Pending.size() > 1 && !SendExport(Pending, Pipe)) SendExport(Pending, Pipe);
}

TFastLogger* FastLogger() { return Instance.load(); }

TFastLogger* ReplaceFastLogger(TFastLogger* Logger) { return Instance.exchange(Logger); }

void InitFastLoggingUnit() {
    // A logger already in place is kept.
    if (!Instance.load()) Instance.store(new TFastLogger(true));
}

void FiniFastLoggingUnit() {
    // The object stays: a late line finds a terminated logger, not freed memory.
    if (TFastLogger* f = Instance.load()) f->Terminate(true);
}

} // namespace corvane
