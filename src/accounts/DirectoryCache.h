#pragma once
// The folder-size cache: for every folder below the storage roots (the mail
// folder is root 1, the archive root 2, external folders 11 and up), the
// bytes and files directly in it and the same sums of everything below it.
// Quotas and the IMAP code read these numbers instead of walking the disk.
//
// Three layers: the tables of the cache's own database (the authority), a
// memory cache of folder trees read from them (each kept under a minute),
// and the legacy per-folder files size.dat and subdirs.dat, read only when
// the tables know nothing of a folder. The same database holds the account
// change journal; the cache installs itself as that journal and as the
// folder-size source of the domain disk quota at start-up.
//
// File-level changes (AddFile, MoveFile, ...) are summed per row and per
// ancestor list in a write cache and written at most once a minute, or when
// a folder-level change or FlushQueues forces it. A batch that meets a
// locked or deadlocked database is rolled back whole and its deltas go back
// into the write cache, so a retry writes them. Folder-level changes
// (AddDirectory, CopyDirectory, DeleteDirectory, ...) run as one transaction
// each; one that cannot complete is rolled back whole and the folders it
// touched are scheduled for a scan. A folder move, copy or delete takes the
// changes queued for its subtree along to the rows' new place (or drops
// them); the write cache is per process, so changes another process queued
// for a folder that has since gone meet no row, and the nearest folder left
// is scheduled for a scan. Transactions are serialised across processes by
// a named mutex on SQLite (on every database when asked).
//
// TDirectoryTree objects are shared read-only between threads and counted
// under named lock 0; whoever obtains one owns one reference. The service
// object may be called from any thread; its own lock is taken before named
// lock 0, never the other way round.
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/DateTime.h"
#include "platform/SyncObjs.h"

namespace corvane {

class TDBQuery;
class TDBQueryBuilder;
class TDBQueryCache;
class TDBMigrationStatus;
class TSystemProcessMutex;
struct TAccountChangeInfo;

// ---- Process-wide values of the cache ----

// The cache's database connection string (six fields); empty: no database.
void SetDirectoryCacheConnection(std::string_view Connection);
std::string GetDirectoryCacheConnection();
// The accounts' database connection string (six fields): where the account
// records live with AccountStorageMode 2. Empty by default.
void SetAccountsDBConnection(std::string_view Connection);
std::string GetAccountsDBConnection();
// Pool-size value: half of it (rounded toward zero) is the capacity of the
// cache's query pool; not positive: 30.
void SetDirectoryCachePoolSize(int32_t Value);
// Take the cross-process transaction lock on every database type, not only
// on SQLite.
void SetDirectoryCacheLockAll(bool On);
// The byte a copy of the cache's tables (TDirectoryCache::MigrateDatabase)
// hands the database layer's table migration: texts that are not UTF-8 get
// blanks for their bad bytes. Off unless set.
void SetDirectoryCacheMigrationFixUTF8(bool On);
// The clock of the memory cache, the write cache and the retry timers;
// nullptr restores Now(). For tests.
void SetDirectoryCacheClock(TDateTime (*Clock)());
// Called with each folder a wave has listed, before its row is written
// (nullptr: none). For tests that change folders while a wave runs.
void SetWaveListedHookForTesting(void (*Hook)(const std::string& Folder));
class TDirectoryCache;
// Called by TDirectoryCache::StopScanThread once its stop is in force and
// before it waits for the thread; nullptr: none. For tests.
void SetScanThreadStopHook(void (*Hook)(TDirectoryCache& Cache));
// Called by TDirectoryCache::CheckDiskCache once it counts as running and
// before it reads its work; nullptr: none. For tests.
void SetScanCheckHook(void (*Hook)(TDirectoryCache& Cache));

// The version the tables reach and the MetaData key that holds it.
constexpr std::string_view DirectoryCacheVersion = "11.0.0.0 (2013-11-21)";
constexpr std::string_view DirectoryCacheVersionKey = "directorycache_version";

// ---- Paths ----

// Every path the cache is given, keeps and hands back is UTF-8, the form of
// the names on the disk: a name outside the ANSI code page keeps a row of
// its own instead of becoming "?". The mail code's paths are ANSI and are
// converted on the way in; ASCII paths are the same in both forms, so their
// stored rows read as before.
std::string CachePathOf(std::string_view Path, bool UTF8);
// CachePathOf without a copy where none is needed: Path itself, or the
// converted text, kept in Buffer.
std::string_view CachePathView(std::string_view Path, bool UTF8, std::string& Buffer);

// The folder form of Path: a "\" appended unless it ends in "\" or "/",
// doubled backslashes collapsed (a leading pair stays); a path that still
// holds ".." has its "." and ".." components resolved (".." never climbs
// above the first component).
std::string NormalizeCachePath(std::string_view Path);
// The scan's own files among a folder's names, which it does not count:
// the legacy number files ("size.dat", "subdirs.dat", any letter case),
// which go once the folder is written, and copy files (ending in ".cpy"),
// which a scan deletes once they are a day old.
bool IsLegacyNumberFileName(std::string_view Name);
bool IsTempCopyFileName(std::string_view Name);
// Stored form of a path or name: "=", "?", bytes below 32 and from 128 up
// become "=" and two lower-case hex digits; other texts stay as they are.
std::string EncodeStoredPath(std::string_view Text);
// The same into Out (its capacity reused).
void EncodeStoredPathInto(std::string_view Text, std::string& Out);
// The inverse: a text holding "=" is quoted-printable decoded and trimmed.
std::string DecodeStoredPath(std::string_view Text);

// ---- Folder trees ----

constexpr int32_t ffWrapperKnown = 1;
constexpr int32_t ffWrapper = 2;

// One folder of an in-memory tree. Owns its children; keys are the lower-case
// child names.
class TDirectoryNode {
public:
    explicit TDirectoryNode(std::string_view DirName);
    TDirectoryNode(const TDirectoryNode&) = delete;
    TDirectoryNode& operator=(const TDirectoryNode&) = delete;

    // Files a stored row under RelPath (components each ending in "\"); the
    // last node gets DirName as its name and, when it is new, the numbers.
    // False for a RelPath without "\".
    bool Add(std::string_view RelPath, std::string_view DirName, int64_t OwnSize_, int64_t OwnCount_,
             int64_t ChildSize_, int64_t ChildCount_, int32_t FolderFlags_);
    // The descendant at RelPath (".\" with "." is the node itself), or nullptr.
    TDirectoryNode* GetChildNode(std::string_view RelPath, std::string_view DirName);
    // The child of that name, made with default values when missing.
    TDirectoryNode* AddPlain(std::string_view DirName);
    TDirectoryNode* FindChild(std::string_view Name) const;
    bool NodeExist(std::string_view DirName) const { return FindChild(DirName) != nullptr; }
    bool HasSubdirs() const { return !SubDirs.empty(); }
    // The composed relative path and CR LF, then each child's text.
    std::string ConvertToString(std::string_view RelPath) const;
    // Flags 3 when the folder holds wrapper.dat, else 1.
    void DetectWrapper(std::string_view FullPath);
    // A childless copy.
    std::unique_ptr<TDirectoryNode> Duplicate() const;
    // Lower-case BasePath + DirName + "\" (only BasePath for an empty name).
    static std::string ComposePath(std::string_view BasePath, std::string_view DirName);

    std::string Name;
    bool Flag = false;
    bool Real = false;
    int32_t FolderFlags = 0;
    int64_t OwnSize = 0;
    int64_t OwnCount = 0;
    int64_t ChildSize = 0;
    int64_t CHildCount = 0;
    std::map<std::string, std::unique_ptr<TDirectoryNode>> SubDirs;
};

// A subtree handed between threads; reference-counted (1 after creation).
class TDirectoryTree {
public:
    TDirectoryTree(std::string_view BasePath_, int32_t RootId_, std::string_view DirName);
    TDirectoryNode* GetNode(std::string_view RelativePath, std::string_view DirName);
    bool Add(std::string_view RelativePath, std::string_view DirName, int64_t OwnSize, int64_t OwnCount,
             int64_t ChildSize, int64_t ChildCount, int32_t FolderFlags);
    std::string ConvertToString() const;

    std::string BasePath;
    std::unique_ptr<TDirectoryNode> BaseNode;
    int32_t RootId = 0;
    int32_t RefCount = 1;
};

// One file of a change list. PathIsFull: the name starts with "/" or "\" or
// holds ":".
struct TDirCacheFileInfo {
    TDirCacheFileInfo(std::string_view Path_, int64_t Size_, bool Replace, int64_t OrigSize_);
    std::string Path;
    bool PathIsFull = false;
    bool ReplaceFlg = false;
    int64_t OrigSize = 0;
    int64_t Size = 0;
};
using TDirCacheFileList = std::vector<TDirCacheFileInfo>;

// Cached trees by the lower-case normalised full path; an entry lives under
// a minute. Holds one reference on each cached tree.
class TMemoryCache {
public:
    TMemoryCache();
    ~TMemoryCache();
    // A valid tree with one reference for the caller, or nullptr.
    TDirectoryTree* GetItem(std::string_view FullPath);
    void SetItem(std::string_view FullPath, TDirectoryTree* DirTree);
    // Drops the entry of the path and of each of its parents.
    void Invalidate(std::string_view FullPath);
    // The nearest cached tree of the folder or an ancestor answers.
    bool GetFolderInfo(std::string_view FullPath, bool& FolderExists, int32_t& FolderFlags, bool& HasSubfolders);
    // Drops every entry (All) or the expired ones. The caller holds CS.
    void Purge(bool All);
    size_t Count();

    TCriticalSection CS;

private:
    struct TItem {
        TDirectoryTree* DirTree;
        TDateTime TimeStamp;
        bool IsValid() const;
    };
    std::map<std::string, TItem> Hash;
    TDateTime LastManagementTime;
};

// File-level deltas queued until the next flush: per folder row (Own) and
// per ancestor-list key text. Keys are "<root id>;<path or list>".
class TWriteCache {
public:
    struct TItem {
        int64_t Size = 0;
        int64_t Count = 0;
    };
    // Taken content: keys with their deltas, sorted by key.
    using TBatch = std::vector<std::pair<std::string, TItem>>;
    void AddItem(int64_t Size, int64_t Count, int32_t RootId, std::string_view Key, bool Own);
    // A folder's own row (when Own) and its ancestor list (when not empty)
    // under one lock.
    void AddItems(int64_t Size, int64_t Count, int32_t RootId, bool Own, std::string_view OwnKey,
                  std::string_view ChildrenKey);
    // The same with keys that already hold "<root id>;" (empty: not added).
    void AddKeyed(int64_t Size, int64_t Count, std::string_view OwnKey, std::string_view ChildrenKey);
    bool IsEmpty();
    // Takes the whole content out (the cache is empty afterwards).
    void TakeAll(TBatch& Own, TBatch& Children);
    // Adds taken content back (a batch that could not be written).
    void PutBack(const TBatch& Own, const TBatch& Children);
    // What became of the rows of a folder whose queued changes are to follow.
    enum class TFollow {
        Move,          // moved to NewPath (NewRoot 0: gone)
        CopyTree,      // copied to NewPath with its subtree
        CopyOwnFiles,  // its own files copied to NewPath
    };
    // The folder at OldPath (a relative path as keys hold it, not empty) of
    // root OldRoot went to NewPath of NewRoot as How says. Queued changes of
    // the folders concerned follow it (moved, dropped or copied), their
    // ancestors' share with them.
    void FollowFolder(TFollow How, int32_t OldRoot, std::string_view OldPath, int32_t NewRoot,
                      std::string_view NewPath);

private:
    // A plain mutex: every writing thread takes it once per change, and no
    // holder takes it again.
    std::mutex CS;
    // Looked up by string_view, so a change to a queued row copies no key.
    struct TKeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view Key) const { return std::hash<std::string_view>()(Key); }
    };
    using TItemMap = std::unordered_map<std::string, TItem, TKeyHash, std::equal_to<>>;
    static void AddTo(TItemMap& Map, std::string_view Key, int64_t Size, int64_t Count);
    // Hashed while changes come in; a batch takes them sorted.
    TItemMap OwnUpdates;
    TItemMap CHildUpdates;
};

// One statement of a write-cache batch: a built statement, or the update of
// one folder's own row (Builder empty), which is put into a builder only
// when it runs, so the rows of a batch share one (RunnableBuilder).
struct TWriteCacheStatement {
    std::unique_ptr<TDBQueryBuilder> Builder;
    int32_t RootId = 0;
    std::string_view Path;  // relative path, into the batch's key
    int64_t Size = 0;
    int64_t Count = 0;
};

// The statements of a batch: own-row updates, ancestor updates and one summed
// update of each root's row, in that order. Paths point into Own.
bool BuildWriteCacheStatements(int32_t DBType, const TWriteCache::TBatch& Own, const TWriteCache::TBatch& Children,
                               std::vector<TWriteCacheStatement>& Statements);
// The builder that runs Statement: its own, or OwnRow filled with its row
// (OwnRow is made on first use and keeps its template for the next rows).
TDBQueryBuilder& RunnableBuilder(const TWriteCacheStatement& Statement, std::unique_ptr<TDBQueryBuilder>& OwnRow);

// ---- Legacy files ----

// size.dat of the folder: total bytes and files (missing file or line: 0; a
// line that is not a number: 0). Always true.
bool ReadSizeFile(std::string_view Path, int64_t& Size, int64_t& Count);
// subdirs.dat of the folder, one name a line. Always true.
bool ReadSubdirsFile(std::string_view Path, std::vector<std::string>& List);
// subdirs.dat lines for a folder in storage that has one, else the folder's
// subfolders on disk (links left out).
void ListSubfolders(std::string_view Path, std::vector<std::string>& List);
// Fills Node from the legacy files and the disk. A name that is empty, "."
// or "..", or holds "\", "/" or ":", is skipped, links are not followed and
// the walk stops at a bounded depth and number of folders.
bool ScanFolderFromFiles(TDirectoryNode& Node, std::string_view Path);
constexpr int32_t MaxLegacyScanDepth = 64;
constexpr int32_t MaxLegacyScanFolders = 100000;

// ---- Scan waves ----

class TDirectoryCache;
class TDiskCacheThread;
class TAnsiStringList;

// Progress of one scan wave. Made with a cache and AutoJournal, it owns the
// wave's journal row: the row is inserted at creation (keyed by the first
// free Unix second from now on, so two waves never share a row), updated
// with the last completed folder at most every journal interval, and
// finished at destruction unless the wave was abandoned (stopped, or its
// process died), which leaves the row for a later resume. Used by one
// thread; a synchronizer's copy is read by others under its lock.
class TWaveProgress {
public:
    TWaveProgress() = default;
    TWaveProgress(TDirectoryCache* Cache, std::string_view Path_, int32_t SleepTime, int32_t SafeCount,
                  bool AutoJournal_);
    ~TWaveProgress();
    TWaveProgress(const TWaveProgress&) = delete;
    TWaveProgress& operator=(const TWaveProgress&) = delete;

    // One directory entry; pauses WaveSleep ms every WaveSafeCount entries.
    void AddFile();
    // A folder completed: Percentage := Index * 1000 / CurrentDepth +
    // OldPercentage (halves to even), LastPath := LastPath_.
    void AddDir(int32_t OldPercentage, int32_t Index, std::string_view LastPath_);
    // The row is left unfinished (after the progress is written) at
    // destruction.
    void Abandon();

    int32_t StartTimeStamp = 0;
    int64_t TotalFiles = 0;
    int32_t CurrentFiles = 0;
    int64_t TotalDirs = 0;
    int32_t Percentage = 0;
    int64_t CurrentDepth = 1;
    int32_t WaveSafeCount = 200;
    int32_t WaveSleep = 5;
    std::string Path;
    std::string LastPath;
    bool AutoJournal = false;
    TDateTime LastSavedProgress = 0;
    // Unix second of the journal row's end; 0 while unfinished (journal
    // reads only).
    int32_t EndTimeStamp = 0;

private:
    TDirectoryCache* FCache = nullptr;
    bool FAbandoned = false;
};

// Live progress shared with a monitoring caller: the running wave copies its
// numbers into Progres under CS and takes WaveSafeCount and WaveSleep from it
// at every folder.
class TWaveSynchronizer {
public:
    void Lock() { CS.Enter(); }
    void Unlock() { CS.Leave(); }
    TCriticalSection CS;
    TWaveProgress Progres;
};

// How often a running wave writes its progress to the journal (seconds;
// 20 by default). For tests.
void SetWaveJournalInterval(int32_t Seconds);

// ---- The scan thread's settings ----

struct TSchedule;
// The fixed wave pause (ms) and entry count; used only when both are not 0,
// otherwise the thread derives them from the number of files known.
void SetFixedWaveSpeed(uint16_t Pause, uint16_t Count);
// The wave schedule: when it is due, the scan thread waves every root.
// nullptr: never due.
void SetWaveSchedule(const TSchedule* Schedule);
// Forbids scan waves in this process (no scan thread, no initial wave).
void SetScanWavesForbidden(bool Forbidden);

// Reduces a scan thread's work list: a path below one already taken goes to
// Done; a path taken moves every taken path below it (all of them, for the
// empty path that stands for every root) to Done.
void ReduceWaveWorkList(const std::vector<std::string>& Paths, std::vector<std::string>& ToDo,
                        std::vector<std::string>& Done);
// The throttle for FCount known files: about one pause of 5 ms per
// 2,160,000 files, count 1 to 200, pause 5 to 100.
void ComputeSpeedParams(int64_t FCount, int32_t& WaveModeSafeCount, int32_t& WaveModeSleep);

// ---- The service object ----

class TDirectoryCache {
public:
    TDirectoryCache();
    ~TDirectoryCache();
    TDirectoryCache(const TDirectoryCache&) = delete;
    TDirectoryCache& operator=(const TDirectoryCache&) = delete;

    // Path model (no instance state).
    static bool AnalyzeFolder(std::string_view FullPath, std::string& BasePath, int32_t& RootId, std::string& DirName);
    static std::string ComposeFolder(std::string_view BasePath, int32_t RootId, std::string_view DirName);
    static int32_t GetDepth(std::string_view BasePath);
    static void RetainDirectoryTree(TDirectoryTree* DirTree);
    static void ReleaseDirectoryTree(TDirectoryTree*& DirTree);

    // File-level changes.
    bool AddFile(std::string_view Destname, int64_t SizeAdd, bool Replace);
    bool DeleteFile(std::string_view SourcePath, int64_t Size);
    bool AddFiles(std::string_view DestPath, const TDirCacheFileList& FilesList);
    bool DeleteFiles(std::string_view FPath, const TDirCacheFileList& DeletedFiles);
    bool MoveFile(std::string_view SourcePath, std::string_view DestPath, int64_t Size, bool Replace,
                  int64_t OrigSize);
    // SourceFilesList holds full source paths, FilesList one entry per file
    // in the same order; different counts give false.
    bool MoveFiles(const std::vector<std::string>& SourceFilesList, std::string_view DestPath,
                   const TDirCacheFileList& FilesList);

    // Folder-level changes.
    bool AddDirectory(std::string_view Source, int32_t FolderFlags);
    bool DeleteDirectory(std::string_view Source);
    bool CopyDirectory(std::string_view Source, std::string_view Dest, bool Recursive, bool Move);
    bool SetDirectoryWrapper(std::string_view Source, bool Value, bool InvalidateMemoryCache);
    bool ScheduleWave(std::string_view Path);

    // Scan waves. DoWave walks FPath (links are not followed) and makes its
    // rows agree with the disk, resuming after LastPath when it lies below
    // FPath; false (and the folder scheduled again) when any folder could not
    // be written. DoInitialWave resumes an interrupted wave, then waves every
    // root. A stop request ends a running wave between folders and leaves
    // its journal row unfinished.
    bool DoWave(std::string_view FPath, int32_t WaveSafeCount, int32_t WaveSleep, std::string_view LastPath);
    void DoInitialWave(int32_t WaveModeSafeCount, int32_t WaveModeSleep);
    bool GetCurrentProgress(TWaveProgress& Progress);
    bool GetJournalList(std::vector<std::unique_ptr<TWaveProgress>>& List);
    void SetWaveSynchronizer(TWaveSynchronizer* Sync) { WaveSynchronizer = Sync; }
    // Starts the scan thread when there is work (an interrupted wave on the
    // first call, else scheduled folders, else all roots when the wave
    // schedule is due) and none runs; safe from any number of threads.
    void CheckDiskCache();
    bool IsRunning();
    // Waits for a running scan thread to finish its work.
    void WaitForScanThread();
    // Stops the scan thread between two folders and waits for it (also when
    // another stop took it first); its wave keeps an unfinished journal row.
    // A check under way when it came starts no thread; checks begun after it
    // returns start waves again (a server stopped and started in one
    // process), unless RequestWaveStop(true) holds them off.
    void StopScanThread();
    // Sum of the total file counts of every root (from the tables).
    int64_t GetTotalFilesCount();

    // External folders. AnalyzeUserPaths adds to List every user's mailbox
    // path that is absolute and lies outside storage (from the accounts'
    // database with AccountStorageMode 2, else from the domains' record
    // files), reporting its progress to the wave synchronizer when one is
    // set. SuggestExternalDirs empties ExtDirs, sorts it and proposes for
    // each path its grandparent folder once (D:\store2\dom.com\john\ gives
    // D:\store2\). FilterUserPaths removes from List every path lying under
    // one of ExtDirs.
    void AnalyzeUserPaths(TAnsiStringList& List);
    static void SuggestExternalDirs(const TAnsiStringList& List, TAnsiStringList& ExtDirs);
    static void FilterUserPaths(TAnsiStringList& List, const TAnsiStringList& ExtDirs);
    // Holds waves off (true) until called with false; a stop of the scan
    // thread under way keeps them off until it ends either way.
    void RequestWaveStop(bool Stop);
    bool WaveStopped() const { return WaveStopRequested; }

    // Reads.
    bool GetDirectoryStats(std::string_view FPath, int64_t& FStorage, int64_t& FMessage, bool NoSchedule);
    bool GetFolderInfo(std::string_view FullPath, bool MemoryOnly, bool& FolderExists, int32_t& FolderFlags,
                       bool& HasSubfolders);
    TDirectoryTree* GetDirectoryTree(std::string_view FullPath);

    // Account-change journal.
    bool InsertIntoAccountCacheJournal(std::string_view Domain, const std::vector<TAccountChangeInfo>& ChangesList);
    bool GetAccountCacheJournal(std::string_view Domain, int32_t OldTimestamp, int32_t NewTimeStamp,
                                std::vector<TAccountChangeInfo>& ChangesList);

    // Write cache and retries.
    void ProcessWriteCache(bool Force);
    void FlushQueues();
    void ClearConnections();

    // Schedule table.
    bool AddScheduleRow(std::string_view Path);
    bool ReadScheduleList(std::vector<std::string>& List);
    bool DeleteScheduleRows(const std::vector<std::string>& List);

    // Schema (each on a standalone query of Conn).
    static bool CreateTables(std::string_view Connection);
    static bool DropTables(std::string_view Conn);
    static bool UpdateDB(std::string_view Conn);
    // Copies the five tables from SourceDSN to another database (its tables
    // dropped first) through the database layer's table migration, progress
    // in LogFile and Status (a record of its own when none), then the two
    // indexes and the version key. False when the two strings are the same
    // or a table failed; the version key is copied either way.
    static bool MigrateDatabase(std::string_view SourceDSN, std::string_view DestinationDSN, std::string_view LogFile,
                                TDBMigrationStatus* Status);
    // Root table in step with the configured roots.
    bool SynchronizeRoots();
    // Texts "<id>:<path>" of the roots table matched against the external
    // folder table: matching entries get their id; unmatched ids go to
    // DeleteList when given.
    static void MatchExternalDirs(const std::vector<std::string>& Roots, int32_t& MaxRootId,
                                  std::vector<int32_t>* DeleteList, bool& MailPresent, bool& ArchivePresent);

    bool EnsureDatabase();
    // Statements waiting for a retry (for tests and diagnostics).
    size_t FailedSQLCount();
    bool WriteCacheEmpty() { return WriteCache.IsEmpty(); }
    TMemoryCache& GetMemoryCache() { return MemoryCache; }

    // Tick count of the last pruning per domain (lower case).
    std::map<std::string, uint32_t> AccountJournalCleared;

private:
    friend class TCacheTransaction;
    struct TFolder;
    struct TOpContext;

    // A change of one folder's own files by Size bytes and Count files.
    bool UpdateOwnFiles(std::string_view Path, int64_t Size, int64_t Count, std::string_view Label);
    bool UpdateFiles(std::string_view Path, const TDirCacheFileList& Files, bool UpdateOwn, const TDirectoryNode* Node,
                     int32_t Kind, std::string_view DestPath);
    // Files left the folder Path (SrcSize bytes, SrcCount files, both 0 or
    // less) and entered DestPath (DstSize, DstCount): the two folders and
    // the ancestors they do not share.
    bool MoveTotals(std::string_view Path, std::string_view DestPath, int64_t SrcSize, int64_t SrcCount,
                    int64_t DstSize, int64_t DstCount);
    bool DirectoryOperation(std::string_view Source, std::string_view Dest, const TDirectoryNode* Node, int32_t Kind);
    // Schedules a wave of a folder whose change could not be recorded, or of
    // its nearest existing ancestor in storage when it is gone.
    void ScheduleChangedFolder(const std::string& Path);
    bool InternalUpdateDirStats(TOpContext* Ctx, int32_t RootId, bool UpdateOwn, std::string_view LimitPath,
                                bool LimitFlag, std::string_view Label, std::string_view DirName,
                                std::string_view BasePath, int64_t SizeDelta, int64_t CountDelta);
    bool UpdateAncestorsDirect(TOpContext* Ctx, TDBQuery& Query, int32_t RootId, std::string_view BasePath,
                               std::string_view DirName, std::string_view LimitPath, bool LimitFlag,
                               int64_t SizeDelta, int64_t CountDelta);
    bool ReadTotals(TDBQuery* Query, std::string_view Folder, int64_t& Size, int64_t& Count);
    bool AddFolderTotals(std::string_view Folder, bool UpdateOwn, int64_t Count, int64_t Size);
    TDirectoryTree* ReadTreeFromDatabase(std::string_view FullPath);
    bool BeginFolderScan(std::string_view FullPath);
    void EndFolderScan(std::string_view FullPath);
    bool IsFolderScanning(std::string_view FullPath);

    // Statements.
    bool ExecuteBuilder(TDBQueryBuilder& Builder, TDBQuery& Query, bool Log, TOpContext* Ctx);
    void HandleFailedSQL(const std::string& Statement, const std::string& Error, bool Locked, bool Log);
    void RetryFailedSQL(TDBQuery* Query, bool Force);
    bool LockForTransaction(TDBQuery& Query, bool Force);
    void UnlockAfterTransaction(TDBQuery& Query, bool Force);
    bool BeginCacheTransaction(TDBQuery& Query);
    bool CommitCacheTransaction(TDBQuery& Query);
    void RollbackCacheTransaction(TDBQuery& Query);
    void LockDatabaseMutex();
    void UnlockDatabaseMutex();
    bool TransactionLockApplies(TDBQuery& Query, bool Force);

    // Row statements.
    bool InsertFolderRow(TOpContext* Ctx, TDBQuery& Query, std::string_view DirName, const TDirectoryNode* Node,
                         std::string_view BasePath, int32_t RootId, const std::set<std::string>* Stored);
    bool UpdateFolderFlags(TOpContext* Ctx, TDBQuery& Query, int32_t RootId, int32_t Flags, std::string_view DirName,
                           std::string_view BasePath);
    bool DeleteSubtreeRows(TOpContext* Ctx, TDBQuery& Query, std::string_view DirName, std::string_view BasePath,
                           int32_t RootId);
    bool InsertTreeRows(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node,
                        const std::set<std::string>* Stored, std::string_view BasePath, int32_t RootId);
    bool WriteTree(TOpContext* Ctx, TDBQuery* Query, TDirectoryTree& Tree);
    bool MoveTreeRows(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node, const std::string* NewName,
                      std::string_view DestBasePath, int32_t NewRootId, std::string_view SrcBasePath,
                      int32_t OldRootId);
    bool MoveSubtreeRows(TOpContext* Ctx, TDBQuery& Query, std::string_view Source, std::string_view Dest);
    bool CopySubtreeRows(TOpContext* Ctx, TDBQuery& Query, std::string_view Source, std::string_view Dest);
    bool ReadFolderRow(TDBQuery* Query, std::string_view FullPath, TDirectoryNode* Node);
    bool ReadTree(TDBQuery* Query, std::string_view FullPath, int32_t MaxDepth, TDirectoryTree*& Tree);

    // Scan waves.
    friend class TWaveProgress;
    enum TJournalOp { wjInsert, wjFinish, wjProgress };
    bool WaveJournal(TWaveProgress& Progress, TJournalOp Operation);
    void CollectUserPathsFromFiles(TAnsiStringList& List);
    // Reads the newest unfinished row into Progress; with Delete, every
    // unfinished row is deleted afterwards.
    bool ReadUnfinishedJournal(TWaveProgress& Progress, bool Delete);
    bool ScanFolderWave(const std::string& Folder, TDirectoryNode& Node, const std::string& ResumePath,
                        bool InsideBlackHole, TWaveProgress& Progress);
    bool UpdateList(const std::string& Folder, std::vector<std::unique_ptr<TDirectoryNode>>& List,
                    bool DeleteMissing);
    // Counts the folder's own files into Node; its subfolders go to Subs
    // when given. False when the folder exists but cannot be listed.
    bool ListWaveFolder(const std::string& Folder, TDirectoryNode& Node,
                        std::vector<std::unique_ptr<TDirectoryNode>>* Subs, TWaveProgress& Progress);
    bool SetFolderInfo(const std::string& Folder, TDirectoryNode& Node);
    bool UpdateOwnRow(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node, std::string_view BasePath,
                      int32_t RootId);
    bool RecomputeChildTotals(TOpContext* Ctx, TDBQuery& Query, const TDirectoryNode& Node,
                              std::string_view BasePath, int32_t RootId);
    TWaveSynchronizer* WaveSynchronizer = nullptr;
    friend class TDiskCacheThread;
    // The scan thread, kept so it can be stopped and waited for; replaced
    // once it has finished.
    std::unique_ptr<TDiskCacheThread, void (*)(TDiskCacheThread*)> ScanThread{nullptr, nullptr};
    // Guards ScanThread; never held by the thread itself.
    TCriticalSection ScanThreadCS;
    // Held while a write-cache batch is taken and written, so a forced
    // flush returns only once every delta queued before it is stored.
    TCriticalSection WriteCacheFlushCS;
    // A flush's batch and statements, under WriteCacheFlushCS: kept between
    // flushes, so that a batch of thousands of rows does not allocate and
    // fault in fresh memory each time.
    TWriteCache::TBatch FlushOwn, FlushChildren;
    std::vector<TWriteCacheStatement> FlushStatements;
    // Own rows a wave has listed and not yet written, by write-cache own key:
    // the own deltas that flushes write to them meanwhile, which the wave
    // adds to its numbers rather than writing over them. Under
    // WriteCacheFlushCS.
    std::map<std::string, TWriteCache::TItem> WaveListed;
    // Flushes what is queued and lists Folder for a wave, with no flush in
    // between, then notes the folder's row as listed (WaveListed).
    bool ListForWave(const std::string& Folder, TDirectoryNode& Node,
                     std::vector<std::unique_ptr<TDirectoryNode>>* Subs, TWaveProgress& Progress);
    // Takes Key's entry out of WaveListed: the own deltas flushed since the
    // listing (zero when none or not listed).
    TWriteCache::TItem TakeWaveListed(const std::string& Key);
    std::atomic<bool> WaveStopRequested{false};
    // Counts the stops (under ScanThreadCS): a check that saw another count
    // when it began starts no thread.
    uint64_t StopCount = 0;
    // Under ScanThreadCS: the hold of RequestWaveStop, and the stops still
    // waiting for the thread; the stop flag is clear only with neither.
    bool WaveHeld = false;
    int32_t StopsUnderWay = 0;
    // Under ScanThreadCS: the stops that took a thread and wait for it to
    // end; ThreadStopsDone is set while there are none, so a stop that found
    // the thread already taken returns only once it has ended too.
    int32_t ThreadStopsWaiting = 0;
    TEvent ThreadStopsDone{/*ManualReset=*/true, /*InitialState=*/true};

    TDateTime LastSchedule = 0;
    bool Running = false;
    bool FirstRun = true;
    std::atomic<bool> dbInitialized{false};
    // The connection generation the database was prepared for; 0: none.
    std::atomic<uint64_t> ReadyGeneration{0};
    // The generation whose connection string was found empty: no database
    // until the string changes, known without a lock.
    std::atomic<uint64_t> NoConnectionGeneration{0};
    std::string InitializedConnection;
    TCriticalSection CS;
    std::map<std::string, bool> ScannedHash;
    std::vector<std::string> FailedSQL;
    TDateTime LastFailuresProcessed;
    TDateTime LastWriteCacheProcessed;
    // A copy of LastWriteCacheProcessed read without the lock.
    std::atomic<TDateTime> LastWriteCacheSeen;
    uint32_t TransactionStartTime = 0;
    TMemoryCache MemoryCache;
    std::unique_ptr<TDBQueryCache> QueryCache;
    TWriteCache WriteCache;
    std::unique_ptr<TSystemProcessMutex> Mutex;
};

// The process's instance, made by the unit's start-up; nullptr before.
TDirectoryCache* DirectoryCache();

void InitDirectoryCacheUnit();
void FiniDirectoryCacheUnit();

} // namespace corvane
