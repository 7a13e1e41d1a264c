#pragma once
// The distribution of one list message: SendToMailingList (declared in
// MailingListUnit.h) rewrites the message for the list, files the digest
// copy, writes the journal and starts one list thread, which serves the
// members in copies of at most 100 recipients through the delivery run and
// marks every copy handed over in the journal. A journal left by an
// interruption restarts its distribution at the next start-up
// (ResumeListJournals); members already marked are skipped.
//
// Journal: in the queue's "_mailinglists" folder, the message copy
// "<unique>.tmp" (for a released held message "<its claim's name>.tmp",
// see TListRelease) and beside it "<unique>.tmp.journal" holding one line
// without line end: "mailfile=%s&from=%s&fs=%s&domainstr=%s&recursecount=%u&
// useremail=%s&isspam=%u&msgid=%s&dedupedata=%s&islocalip=%u&processed="
// (values percent-encoded), after which every copy handed over appends its
// encoded recipient list and ";".
//
// One process at a time distributes a journal: its claim, the lock file
// "<journal>.lock" beside it, is taken before the journal's copy is written
// and held by the run until the journal is deleted; a resume takes it
// without waiting and leaves a journal that is claimed to its holder. The
// claim ends with the process that holds it, so a killed run's journal is
// resumed by the next start.
//
// Threads start under named lock 0; each distribution owns its run record,
// copies and journal. Nothing raises to the caller.
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/MailingListUnit.h"

namespace corvane {

// The values a distribution starts with (the list thread's creation).
struct TListThreadArgs {
    std::string FileName;  // handed over: the thread deletes it
    std::string From;
    std::string ListFile;  // member file path or database list text
    std::string DomainStr;
    int32_t Recurse = 0;
    const TUserSetting* User = nullptr;
    bool IsSpam = false;
    bool Digest = false;
    bool BypassRights = false;
    std::string OriginalMsgID;
    TDedupeObject* DedupeObject = nullptr;
    bool IsLocalIP = false;
    std::string JournalFile;  // handed over: deleted when the run has served everyone
    int32_t JournalClaim = -1;  // handed over: the journal's claim, let go after its deletion
    std::string Processed;
    std::string PreparedTo;
};

// The thread's creation steps on Run: removals applied, the private member
// copy made, the flags taken from the list record.
void PrepareListRun(const TListThreadArgs& Args, TListRun& Run);
// The distribution itself (the thread's work), on the calling thread; Run is
// finished with afterwards (files deleted, dedupe record released).
void RunListDistribution(TListRun& Run);
// Starts one list thread (under named lock 0); false when it could not be
// started (the files are then still the caller's).
bool StartListThread(const TListThreadArgs& Args);

// The journal of one distribution in the queue's "_mailinglists" folder;
// its message copy gets a unique name, or CopyName when one is given.
// Claim receives the journal's claim, held for the caller from before the
// copy is written (-1 without a journal). Busy: the journal CopyName names
// is claimed by a run of another process (or thread), nothing was written.
std::string CreateListJournal(TSMTPConnection& Conn, const TUserSetting& List, std::string_view MemberSource,
                              std::string_view Domain, std::string_view CopyName, int32_t& Claim, bool& Busy);
// Takes the claim of Journal without waiting: its handle, or -1 while
// another run holds it (or no lock file could be made; last error set).
int32_t ClaimListJournal(std::string_view Journal);
// Lets a claim go (removing its lock file); -1 is ignored.
void ReleaseListJournalClaim(int32_t Claim);
bool AppendJournalProcessed(std::string_view Journal, std::string_view Recipients);
void DeleteListJournal(std::string_view Journal);

// One journal line decoded.
struct TListJournalValues {
    std::string MailFile, From, MemberSource, DomainStr, UserEmail, MsgID, DedupeData, Processed;
    uint32_t RecurseCount = 0;
    bool IsSpam = false;
    bool IsLocalIP = false;
};
// False when Line is no journal line (a required key missing). Only whole
// processed pieces (each closed by its ";") are kept.
bool ParseListJournal(std::string_view Line, TListJournalValues& Values);
// At start-up: every journal left in the queue's "_mailinglists" folder
// whose claim it gets restarts its distribution (one another run holds is
// left to that run). The number of distributions restarted.
int32_t ResumeListJournals();

// ---- Test hooks ----
// Blocks until no list thread runs.
void WaitForListThreads();
// The clock of the rate window and its one-second wait (null: the real ones).
using TListClock = TDateTime (*)();
using TListSleep = void (*)(uint32_t Milliseconds);
void SetListClockForTesting(TListClock Now, TListSleep Sleep);

} // namespace corvane
