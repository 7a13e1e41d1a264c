#include "accounts/IMAPUpdateQueue.h"

#include <atomic>
#include <mutex>

#include "accounts/AddressPaths.h"
#include "accounts/IMAPTools.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/FileUnit.h"
#include "platform/Collation.h"
#include "platform/Files.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SmallFilesCache.h"

namespace corvane {

namespace {
constexpr int32_t QueueRetryStepMS = 300;
constexpr uint32_t QueueIdleWaitMS = 300;
constexpr double QueueMSPerDay = 86400000.0;

std::string FlagsExtName(const std::string& Folder) { return Folder + "flagsext.dat"; }

// Held from taking an entry to the end of its write, and by a folder move:
// a write then lands wholly before the move or goes to the new folder.
std::recursive_mutex QueueWriteLock;

// Folder with "/" as "\" and one trailing "\"; empty for no folder.
std::string FolderKeyOf(std::string_view Folder) {
    std::string folder = ConvertFolderSlashes(Folder);
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    if (!folder.empty()) folder += '\\';
    return folder;
}
} // namespace

TIMAPUpdateQueue::TIMAPUpdateQueue(bool CreateSuspended) : TSafeThread(CreateSuspended) {}

TIMAPUpdateQueue::~TIMAPUpdateQueue() = default;

void TIMAPUpdateQueue::Add(std::string_view FilePath, bool DoCheck, int32_t DelayMS) {
    try {
        const std::string path = ConvertFolderSlashes(FilePath);
        const size_t slash = path.rfind('\\');
        const size_t cut = path.find_last_of("\\:");
        // Without a folder there is no flagsext.dat to write, and an empty
        // name would be an empty line in it; a ".." step could lead out of
        // the store, and a NUL would end the folder at a file before it. Such
        // paths are dropped.
        if (slash == std::string::npos || path.find('\0') != std::string::npos || slash == 0 || cut + 1 >= path.size() || HasParentComponent(path)) return;
        std::string folder = path.substr(0, slash);
        while (!folder.empty() && folder.back() == '\\') folder.pop_back();
        if (folder.empty()) return;
        folder += '\\';
        std::string name = path.substr(cut + 1);
        // A line break inside a name would split it into lines naming other
        // files: such a name asks for the whole folder.
        if (name.find_first_of("\r\n") != std::string::npos) name = "*";
        const std::string key = AnsiLowerCase(folder);
        TSectionGuard guard(CS);
        auto it = Hash.find(key);
        if (it == Hash.end()) {
            Queue.push_back(folder);
            auto entry = std::make_unique<TImapUpdateQueueEntry>();
            entry->DoCheck = DoCheck;
            it = Hash.emplace(key, std::move(entry)).first;
        }
        TImapUpdateQueueEntry& entry = *it->second;
        entry.FileNames.push_back(name);
        if (DelayMS > 0) {
            entry.TimeStamp = CurrentTime() + DelayMS / QueueMSPerDay;
            entry.DelayMS = DelayMS;
        }
    } catch (const std::exception& e) {
        LogExceptionMessage(ltError, "SYSTEM", e);
    }
}

std::unique_ptr<TImapUpdateQueueEntry> TIMAPUpdateQueue::Take(bool AnyTime, std::string& Folder) {
    TSectionGuard guard(CS);
    const TDateTime now = AnyTime ? 0 : CurrentTime();
    for (auto q = Queue.begin(); q != Queue.end(); ++q) {
        auto it = Hash.find(AnsiLowerCase(*q));
        if (it == Hash.end()) continue;
        if (!AnyTime && it->second->TimeStamp != 0 && now < it->second->TimeStamp) continue;
        std::unique_ptr<TImapUpdateQueueEntry> entry = std::move(it->second);
        Hash.erase(it);
        Folder = std::move(*q);
        Queue.erase(q);
        return entry;
    }
    return nullptr;
}

bool TIMAPUpdateQueue::ProcessEntry() {
    try {
        std::string written;
        {
            std::lock_guard<std::recursive_mutex> writing(QueueWriteLock);
            std::string folder;
            std::unique_ptr<TImapUpdateQueueEntry> entry = Take(false, folder);
            if (!entry) return false;
            written = WriteEntry(folder, *entry, /*Retry=*/true);
        }
        // The notice waits on the service: a folder move need not.
        if (!written.empty()) Notify(written);
        return true;
    } catch (const std::exception& e) {
        LogExceptionMessage(ltError, "SYSTEM", e);
        return false;
    }
}

void TIMAPUpdateQueue::Drain() {
    try {
        std::vector<std::string> written;
        {
            std::lock_guard<std::recursive_mutex> writing(QueueWriteLock);
            std::string folder;
            while (std::unique_ptr<TImapUpdateQueueEntry> entry = Take(true, folder)) {
                std::string file = WriteEntry(folder, *entry, /*Retry=*/false);
                if (!file.empty()) written.push_back(std::move(file));
            }
        }
        for (const std::string& file : written) Notify(file);
    } catch (const std::exception& e) {
        LogExceptionMessage(ltError, "SYSTEM", e);
    }
}

void TIMAPUpdateQueue::MoveFolder(std::string_view OldFolder, std::string_view NewFolder) {
    try {
        const std::string from = FolderKeyOf(OldFolder);
        const std::string to = FolderKeyOf(NewFolder);
        if (from.empty() || to.empty()) return;
        const std::string fromKey = AnsiLowerCase(from);
        TSectionGuard guard(CS);
        for (size_t i = 0; i < Queue.size();) {
            const std::string key = AnsiLowerCase(Queue[i]);
            auto it = Hash.find(key);
            if (key.compare(0, fromKey.size(), fromKey) != 0 || it == Hash.end()) {
                ++i;
                continue;
            }
            std::unique_ptr<TImapUpdateQueueEntry> entry = std::move(it->second);
            Hash.erase(it);
            std::string folder = to + Queue[i].substr(from.size());
            std::string newKey = AnsiLowerCase(folder);
            auto there = Hash.find(newKey);
            if (there != Hash.end()) {
                auto& names = there->second->FileNames;
                names.insert(names.end(), entry->FileNames.begin(), entry->FileNames.end());
                Queue.erase(Queue.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            Queue[i] = std::move(folder);
            Hash.emplace(std::move(newKey), std::move(entry));
            ++i;
        }
    } catch (const std::exception& e) {
        LogExceptionMessage(ltError, "SYSTEM", e);
    }
}

std::string TIMAPUpdateQueue::WriteEntry(const std::string& Folder, TImapUpdateQueueEntry& Entry, bool Retry) {
    if (Entry.DoCheck && !FileExistsByName(Folder + "flags.dat", false)) return {};
    bool whole = false;
    std::string text;
    for (const std::string& name : Entry.FileNames) {
        if (name == "*") {
            whole = true;
            break;
        }
        text += name;
        text += "\r\n";
    }
    if (whole) text = "*\r\n";
    const std::string file = FlagsExtName(Folder);
    // Appends are one write at the end, so the lines of other processes
    // never mix with these; the whole-folder text replaces the file by a
    // rename, so no half-written line of another writer is left in front.
    // The tracked save tells the folder-size cache, which counts the file.
    if (SaveStringToFileTracked(text, file, /*DeleteIfEmpty=*/false, /*Append=*/!whole, /*UTF8Name=*/false,
                                /*SafeReplace=*/whole))
        return file;
    if (!Retry || (Entry.DelayMS >= 2000 && Entry.DelayMS < 2300)) LogLine(ltError, "SYSTEM", "Could not write to " + file);
    if (!Retry) return {};
    const int32_t delay = Entry.DelayMS + QueueRetryStepMS;
    if (whole) {
        Add(Folder + "*", Entry.DoCheck, delay);
    } else {
        for (const std::string& name : Entry.FileNames) Add(Folder + name, Entry.DoCheck, delay);
    }
    return {};
}

void TIMAPUpdateQueue::Notify(const std::string& FileName) {
    if (!RemoteInvalidationOn()) return;
    std::string reply;
    const bool ok = CallServicePipe(stPOP3, cmdInvalidate, reply, {"invalidate", FileName, {}, {}, {}, {}, {}, {}},
                                    &Pipe, TSmallFilesCache::RemoteTimeOut, nullptr, /*Raw=*/false);
    if (!ok || reply != "1") Pipe.reset();
}

void TIMAPUpdateQueue::Wake() { WakeEvent.SetEvent(); }

std::vector<std::string> TIMAPUpdateQueue::PendingFolders() {
    TSectionGuard guard(CS);
    return std::vector<std::string>(Queue.begin(), Queue.end());
}

bool TIMAPUpdateQueue::PendingEntry(std::string_view Folder, TImapUpdateQueueEntry& Entry) {
    TSectionGuard guard(CS);
    auto it = Hash.find(AnsiLowerCase(Folder));
    if (it == Hash.end()) return false;
    Entry = *it->second;
    return true;
}

void TIMAPUpdateQueue::Execute() {
    while (!IsTerminated()) {
        if (!ProcessEntry()) WakeEvent.WaitFor(QueueIdleWaitMS);
    }
    Pipe.reset();
}

// ---- The process's queue ----

namespace {
std::mutex QueueCreationLock;
// Never destroyed by a static destructor: the thread must be ended first,
// which only StopIMAPUpdateQueue does.
TIMAPUpdateQueue* QueueInstance = nullptr;
// A queue StopIMAPUpdateQueue took out of use and has not freed yet: its
// last pass still writes what it holds, so a folder move must reach it too.
TIMAPUpdateQueue* StoppingQueue = nullptr;
std::atomic<bool> QueueRefused{false};

void QueueTree(const std::string& Folder, bool Recursive, bool DoCheck) {
    QueueIMAPFolderUpdate(Folder + "*", DoCheck);
    if (!Recursive) return;
    TSearchRec sr;
    if (FindFirst(Folder + "*.*", faDirectory, sr) != 0) return;
    do {
        // A link is not followed: one to an ancestor would never end. A name
        // holding "\\" would be read as a path of other folders, up and round
        // again with a ".." in it.
        if ((sr.Attr & faDirectory) && !(sr.Attr & faSymLink) && !sr.Name.empty() && sr.Name[0] != '.' &&
            sr.Name.find('\\') == std::string::npos)
            QueueTree(Folder + sr.Name + "\\", true, DoCheck);
    } while (FindNext(sr) == 0);
    FindClose(sr);
}
} // namespace

bool QueueIMAPFolderUpdate(std::string_view FilePath, bool DoCheck) {
    if (QueueRefused) return false;
    try {
        std::lock_guard<std::mutex> lock(QueueCreationLock);
        if (!QueueInstance) QueueInstance = NewSafeThread<TIMAPUpdateQueue>(false);
        QueueInstance->Add(FilePath, DoCheck, 0);
        return true;
    } catch (const std::exception& e) {
        LogExceptionMessage(ltError, "SYSTEM", e);
        return false;
    }
}

void QueueIMAPFolderTreeUpdate(std::string_view Folder, bool Recursive, bool DoCheck) {
    std::string folder = ConvertFolderSlashes(Folder);
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    if (folder.empty()) return;
    try {
        QueueTree(folder + "\\", Recursive, DoCheck);
    } catch (const std::exception& e) {
        LogExceptionMessage(ltError, "SYSTEM", e);
    }
}

void SetIMAPQueueRefused(bool Refuse) { QueueRefused = Refuse; }

TIMAPQueueFolderMove::TIMAPQueueFolderMove() { QueueWriteLock.lock(); }

TIMAPQueueFolderMove::~TIMAPQueueFolderMove() { QueueWriteLock.unlock(); }

void TIMAPQueueFolderMove::Moved(std::string_view OldFolder, std::string_view NewFolder) {
    TIMAPUpdateQueue* queues[2];
    {
        std::lock_guard<std::mutex> lock(QueueCreationLock);
        queues[0] = QueueInstance;
        queues[1] = StoppingQueue;
    }
    // The write lock this object holds keeps a stopping queue from being
    // freed before the move is handed on.
    for (TIMAPUpdateQueue* queue : queues)
        if (queue) queue->MoveFolder(OldFolder, NewFolder);
}

TIMAPUpdateQueue* IMAPUpdateQueue() {
    std::lock_guard<std::mutex> lock(QueueCreationLock);
    return QueueInstance;
}

void StopIMAPUpdateQueue() {
    TIMAPUpdateQueue* queue;
    {
        std::lock_guard<std::mutex> lock(QueueCreationLock);
        queue = QueueInstance;
        QueueInstance = nullptr;
        if (queue) StoppingQueue = queue;
    }
    if (!queue) return;
    queue->Terminate();
    queue->Wake();
    queue->WaitFor();
    // What was queued is written once more before the code goes; a folder
    // that still cannot be written is logged and given up.
    queue->Drain();
    {
        // Not while a folder move may still hand names to it.
        std::lock_guard<std::recursive_mutex> writing(QueueWriteLock);
        std::lock_guard<std::mutex> lock(QueueCreationLock);
        if (StoppingQueue == queue) StoppingQueue = nullptr;
    }
    queue->Destroy();
}

} // namespace corvane
