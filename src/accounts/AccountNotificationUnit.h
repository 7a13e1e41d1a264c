#pragma once
// Account change notices: how a change made by one server process reaches
// the account caches of the others. Every account or domain change moves the
// last-write date of the domain's domain.cfg forward (its "stamp", a local
// DOS date-time) and adds a line to the account-change journal; readers
// compare the stamp with the one they last saw and replay the journal
// between the two, or reload the domain.
//
// Stamps strictly increase: a domain's touch runs under a named mutex shared
// by every process (TDomainTouchLock), and each touch moves the date on by
// two seconds of wall-clock time from the date it finds, past any time a
// change of clocks skips (so the date set is the date read back). A writer
// of domain.cfg that passes its old stamp to DomainChanged holds the lock
// from reading that stamp until DomainChanged returns.
//
// The journal lives in the folder-size cache's database; that cache installs
// it here (SetAccountChangeJournal). With none installed, RecordChange fails
// and GetDomainChanges fails, so readers rebuild. Stamps are ordered as
// wall-clock times (StampIsLater), also for years from 2044, whose DOS
// date-times are negative as signed numbers.
//
// TAccountNotification keeps no state; one instance per process is made by
// the unit's start-up. Every operation may run on any thread; failures are
// results, never exceptions.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TSmallFilesCache;
class TSystemProcessMutex;

enum TAccountChangeType : uint8_t {
    accPropertyChanged,
    accAliasChanged,
    accPrimaryAliasChanged,
    accAdded,
    AccDeleted,
    accDomainConfigChanged
};

struct TAccountChangeInfo {
    uint8_t ChangeType = accPropertyChanged;  // TAccountChangeType
    std::string Alias;  // as the saver passed it; empty for a domain-record change
    int32_t TimeStamp = 0;  // the domain's new stamp
};

// True when stamp A is a later wall-clock time than stamp B.
inline bool StampIsLater(int32_t A, int32_t B) { return static_cast<uint32_t>(A) > static_cast<uint32_t>(B); }

// The account-change journal. Implementations serialise themselves; any
// thread may call them.
class TAccountChangeJournal {
public:
    virtual ~TAccountChangeJournal() = default;
    // Stores the entries for Domain; False when they could not be stored.
    virtual bool InsertIntoAccountCacheJournal(std::string_view Domain,
                                               const std::vector<TAccountChangeInfo>& List) = 0;
    // The entries of Domain whose stamp is later than OldTimeStamp and not
    // later than NewTimeStamp (StampIsLater), in any order; False when the
    // journal cannot be read.
    virtual bool GetAccountCacheJournal(std::string_view Domain, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                        std::vector<TAccountChangeInfo>& List) = 0;
};

// Installs the journal (nullptr removes it). Callers already inside a call
// keep the journal they started with.
void SetAccountChangeJournal(std::shared_ptr<TAccountChangeJournal> Journal);
std::shared_ptr<TAccountChangeJournal> GetAccountChangeJournal();

// No journal lines are written, and the account list cache does not replay
// the journal. Off by default.
void SetDisableAccountJournal(bool On);
bool GetDisableAccountJournal();

// The small-files cache through which this unit reads and sets file dates;
// nullptr (the default) uses the file system directly. Set by the host.
void SetNotificationFilesCache(TSmallFilesCache* Cache);

// <configuration folder><Domain>\domain.cfg.
std::string GetDomainConfigPath(std::string_view Domain);

// Holds the cross-process lock of one file's touches (a domain's: its
// domain.cfg path) for the guard's life. Re-entrant for the holding thread.
class TDomainTouchLock {
public:
    explicit TDomainTouchLock(std::string_view FileName);
    ~TDomainTouchLock();
    TDomainTouchLock(const TDomainTouchLock&) = delete;
    TDomainTouchLock& operator=(const TDomainTouchLock&) = delete;

    // The lock of a domain's domain.cfg.
    static std::string ForDomain(std::string_view Domain);

private:
    std::unique_ptr<TSystemProcessMutex> FMutex;
};

class TAccountNotification {
public:
    // Touches the domain and, unless the journal is off, records the change
    // under the new stamp (the current time when the touch failed).
    void AccountChanged(std::string_view DomainStr, std::string_view Alias, TAccountChangeType Operation);
    // The same for the domain record, touching from OldTimeStamp when it is
    // not 0 (the stamp the caller read before it wrote domain.cfg).
    void DomainChanged(std::string_view DomainStr, int32_t OldTimeStamp);
    // The domain's stamp; -1 when domain.cfg is missing. Inside a
    // TDomainStampScope of the calling thread, the scope's reading of the
    // domain (its first, or the last ReadDomainLastModified), unless the
    // thread holds a TDomainTouchLock.
    int32_t GetDomainLastModified(std::string_view DomainStr);
    // The stamp domain.cfg holds now, whatever the thread's scope read
    // before; the scope's later asks take this reading.
    int32_t ReadDomainLastModified(std::string_view DomainStr);
    // The account changes of the domain between two stamps, one entry per
    // alias (compared without regard to case), in stamp order. Entries are
    // taken in stamp order: a domain-record change sets ConfigChanged and is
    // dropped; a primary-alias change, or an alias both added and deleted,
    // sets DangerousChanges (only a rebuild is sure to be right); an entry
    // replaces the one kept for its alias when its ChangeType is greater or
    // equal (AccDeleted over accAdded over accPrimaryAliasChanged over
    // accAliasChanged over accPropertyChanged), and a later add or delete
    // always does. False, List empty, when the journal cannot be read.
    bool GetDomainChanges(std::string_view DomainStr, int32_t OldTimeStamp, int32_t NewTimeStamp,
                          std::vector<TAccountChangeInfo>& List, bool& ConfigChanged, bool& DangerousChanges);
    // Moves the file's last-write date two seconds past OldTimeStamp, or
    // past its own date when OldTimeStamp is 0 (to the current time when it
    // has none), under the file's touch lock. NewTimeStamp receives the new
    // stamp; False, NewTimeStamp unchanged, when the date could not be set
    // (a missing file). With remote invalidation on, the POP3 service is
    // told to drop the file from its small-files cache.
    static bool TouchFile(std::string_view FileName, int32_t& NewTimeStamp, int32_t OldTimeStamp);
    // TouchFile on the domain's domain.cfg, then with the provider storage
    // (mode 2) DBTouchDomain whatever the file step gave.
    bool TouchDomain(std::string_view DomainStr, int32_t& NewTimeStamp, int32_t OldTimeStamp);
    // One journal line; False without a journal or when it fails.
    bool RecordChange(std::string_view DomainStr, std::string_view Alias, int32_t TimeStamp,
                      TAccountChangeType ChangeType);
};

// One call's view of the domain stamps: while a scope is alive on a thread,
// GetDomainLastModified queries each domain's domain.cfg once and answers
// the thread's later asks from that reading, so the caches that a single
// operation consults several times (a lookup, then the domain record) cost
// one file query. The reading is as fresh as the operation's start; the
// scope ends with the operation, and a touch by the thread itself forgets
// the readings. Scopes nest (the outermost one decides); other threads are
// not affected. Open one only around work that takes no cross-process lock
// and expects no change made meanwhile. The simple account cache, finding
// a stamp other than the scope's reading, asks the file again
// (ReadDomainLastModified) before it goes back to the older one.
class TDomainStampScope {
public:
    TDomainStampScope();
    ~TDomainStampScope();
    TDomainStampScope(const TDomainStampScope&) = delete;
    TDomainStampScope& operator=(const TDomainStampScope&) = delete;
    // Whether the calling thread has a scope open.
    static bool Open();
};

// The process's instance, made by the unit's start-up.
TAccountNotification* AccountNotification();

void InitAccountNotificationUnit();
void FiniAccountNotificationUnit();

} // namespace corvane
