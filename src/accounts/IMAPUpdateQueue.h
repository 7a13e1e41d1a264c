#pragma once
// The IMAP update queue: files that code other than the IMAP service adds
// to, copies into, moves between or deletes from IMAP folders are recorded
// for that service in the folder's flagsext.dat. Names are gathered per
// folder and written by one worker thread of the process, one append per
// folder and pass; "*" asks for the whole folder and replaces the file.
//
// flagsext.dat: plain text, one file name per line, each line ending in
// CR LF; a file holding only "*" CR LF asks for the whole folder. An append
// is one write at the file's end, so the lines of several processes never
// mix; a whole-folder batch replaces the file in one rename.
//
// A write that fails is queued again, each retry 300 ms later than the one
// before, without end; the streak is logged once (as an error line), when
// the attempt made 2100 ms after the one before fails. After a write, while remote
// invalidation is on, the POP3/IMAP service is told to drop its cached copy
// of that flagsext.dat over its service pipe.
//
// Any thread queues; the worker alone writes. The process-wide queue is made
// by the first queued path and runs until StopIMAPUpdateQueue. Nothing here
// raises to a caller.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/ThreadTools.h"
#include "platform/DateTime.h"
#include "platform/SyncObjs.h"

namespace corvane {

class TPipeClient;

// The names queued for one folder. Owned by the queue while queued, by the
// worker once taken.
class TImapUpdateQueueEntry {
public:
    TDateTime TimeStamp = 0;  // due from then on; 0: at once
    int32_t DelayMS = 0;      // the delay with which the entry was last queued
    bool DoCheck = false;     // written only where the folder has a flags.dat
    // In arrival order, duplicates kept; "*" stands for the whole folder.
    std::vector<std::string> FileNames;
};

// Made with NewSafeThread and freed with Destroy (TSafeThreadPtr), which
// ends the thread before the queue goes. Made suspended, the thread waits for
// Resume, and a caller may run the passes itself with ProcessEntry.
class TIMAPUpdateQueue : public TSafeThread {
public:
    explicit TIMAPUpdateQueue(bool CreateSuspended);
    ~TIMAPUpdateQueue() override;

    // Queues the file name of FilePath ("/" or "\" separators; the name is
    // the text after the last "\" or ":", "*" for the whole folder) for its
    // folder. With DelayMS above 0 the folder's entry becomes due that much
    // later. DoCheck counts only when the folder's entry is made.
    void Add(std::string_view FilePath, bool DoCheck, int32_t DelayMS);
    // Takes the first due entry in the order the folders were first queued
    // and writes it. False when no entry was due.
    bool ProcessEntry();
    // Writes every queued entry once, due or not; failures are dropped
    // (logged), not queued again.
    void Drain();
    // Ends the worker's wait at once (after Terminate, or for a new entry).
    void Wake();
    // The names queued for OldFolder and every folder below it are queued
    // for the same place below NewFolder instead (merged into an entry that
    // is there), keeping their order in the queue.
    void MoveFolder(std::string_view OldFolder, std::string_view NewFolder);

    // The folder keys (with their trailing "\") queued, in order.
    std::vector<std::string> PendingFolders();
    // A copy of the folder's queued entry; false when it has none.
    bool PendingEntry(std::string_view Folder, TImapUpdateQueueEntry& Entry);

protected:
    void Execute() override;
    // The time an entry's due time is measured against.
    virtual TDateTime CurrentTime() { return Now(); }

private:
    // Takes the first entry that is due (any with AnyTime) out of the queue.
    std::unique_ptr<TImapUpdateQueueEntry> Take(bool AnyTime, std::string& Folder);
    // The flagsext.dat written; empty when nothing was.
    std::string WriteEntry(const std::string& Folder, TImapUpdateQueueEntry& Entry, bool Retry);
    void Notify(const std::string& FileName);

    TCriticalSection CS;
    std::deque<std::string> Queue;  // folder keys, as first queued
    // By lower-cased key: keys compare without regard to case.
    std::unordered_map<std::string, std::unique_ptr<TImapUpdateQueueEntry>> Hash;
    TEvent WakeEvent{false, false};
    std::unique_ptr<TPipeClient> Pipe;  // the POP3 service's pipe, kept between notices
};

// Queues FilePath (a folder and a file name, or "*" for the whole folder)
// at once, making the process's queue on first use. False, queuing nothing,
// while queuing is refused.
bool QueueIMAPFolderUpdate(std::string_view FilePath, bool DoCheck);
// Queues Folder as a whole; with Recursive every sub-folder too, depth
// first in listing order, skipping names that start with "." and links.
void QueueIMAPFolderTreeUpdate(std::string_view Folder, bool Recursive, bool DoCheck);
// While set, nothing is queued. The host sets it.
void SetIMAPQueueRefused(bool Refuse);
// Holds back the writes of every queue of the process while a folder is
// moved: a batch taken before the move and written after it would make the
// old folder again (the write creates a missing folder), where a delivery
// could then take it for the account's. Moved hands the process's queued
// names of the old folder to the new one. One folder move per hold; the
// writes of other processes' queues are not held.
class TIMAPQueueFolderMove {
public:
    TIMAPQueueFolderMove();
    ~TIMAPQueueFolderMove();
    TIMAPQueueFolderMove(const TIMAPQueueFolderMove&) = delete;
    TIMAPQueueFolderMove& operator=(const TIMAPQueueFolderMove&) = delete;
    void Moved(std::string_view OldFolder, std::string_view NewFolder);
};
// The process's queue; nullptr before the first queued path.
TIMAPUpdateQueue* IMAPUpdateQueue();
// Ends the process's queue thread after one last pass over every entry
// queued (due or not, failures not retried), so the code that runs it can be
// unloaded; a later queued path makes a new queue.
void StopIMAPUpdateQueue();

} // namespace corvane
