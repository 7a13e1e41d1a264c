#pragma once
// Remote recipients into the outgoing queue.
//
// A queue file is a block of CR LF lines ("ListFile: ", "EnvID: ", "Ret: ",
// "MsgID: ", "OrigMsgID: ", "Host: ", "Flags: ", "LocalSender: ",
// "SenderMailbox: ", "SenderMailboxForwardTo: ", "From: " and one "To: " per
// recipient, each only when set, "From: " and the first "To: " always)
// followed by the message. It is written under a unique name ending in
// ".tm$" (prefixed "ip_given_" for a source-routed recipient) in the
// outgoing queue folder, or in the scheduled-delivery folder of its
// Deferred-Delivery time, flushed, and only then renamed to ".tmp", so the
// sending service never sees a part of a file and a caller that deletes
// the message after a true answer never loses it. ".tm$" files left by a
// crash are removed by RemoveUnfinishedQueueFiles.
//
// Any thread; the settings are read from the shared settings block.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Queues the message for the ";"-separated Recipients (each item an
// address, optionally with " NOTIFY=" and its value, or a source route);
// false when a queue file could not be written (the items not yet queued
// stay unqueued, nothing is counted and nobody is woken). A recipient whose
// text holds CR, LF or NUL is refused (logged). StatSender, when not empty,
// is the account address counted as sender; NoSRS keeps the senders as
// they are.
bool HandleForwards(TSMTPConnection& Conn, std::string_view Recipients, std::string_view StatSender, bool LogForwarding,
                    bool NoStatistics, bool NoSRS);

// While one lives on a thread, HandleForwards on that thread leaves the
// wake-up of the sending service to it: a run that queues many files (a
// list's copies) would otherwise ask for the service once per file, which
// cost more than writing the file. The first file wakes the service at
// once, later ones at most once every WakeEvery ms (at the next file or
// the next Due), and files queued since the last wake-up wake it when Flush
// is called (before the run waits) and when the scope ends. A service started meanwhile is woken by the next of
// these; until then its own rounds of the queue find the files. An inner
// scope stands for the outer one until it ends.
class TQueueWakeBatch {
public:
    static constexpr uint32_t WakeEvery = 1000;
    TQueueWakeBatch();
    ~TQueueWakeBatch();
    TQueueWakeBatch(const TQueueWakeBatch&) = delete;
    TQueueWakeBatch& operator=(const TQueueWakeBatch&) = delete;
    void Flush();
    // Queue files are waiting (HandleForwards).
    void Owe();
    // Wakes the service for files owed since the last wake-up once WakeEvery
    // ms have passed: called between files, so that a run whose later
    // members are delivered here does not hold the wake-up to its end.
    void Due();

private:
    void Wake();
    TQueueWakeBatch* FOuter;
    bool FOwed = false, FWoken = false;
    uint32_t FLastWake = 0;
};

// Sends FileName to Addresses as a message of its own with the null sender:
// queued for remote delivery when Remote, else delivered here without being
// archived again. The forwarding result when Remote; false otherwise.
bool SendArchiveCopy(std::string_view FileName, std::string_view Addresses, bool Remote);

// The recipients one queue file takes for Domain: the count of the first
// smtplimitsexceptions.dat line ("domain:count") naming it, unless 0 or
// empty; else MaxRecipientsPerMessage.
int32_t RecipientsPerMessage(std::string_view Domain);
// The file's text is kept while its stamp stays, once it has been left
// unchanged for 2 s; Margin (in 100 ns steps) replaces those 2 s. Returns
// the margin it replaces.
uint64_t SetRecipientLimitsSettleMarginForTesting(uint64_t Margin);

// Moves up to Limit items of List that share the file being built into
// Header as "To: " lines: by host (ByHost, or always when grouping by
// domain is off, then with an empty Host) the items whose forwarding host
// equals Host; by domain the items at Domain. List keeps the others.
void GroupRecipients(const TSMTPConnection& Conn, std::string& List, std::string_view Domain, int32_t Limit,
                     std::string& Header, bool ByHost, std::string_view Host);

// Address rewritten by SRS into the sender's own domain (with
// SRSUseSenderDomain, when it is local) or the primary domain.
std::string SRSRewriteSender(std::string_view Address);

// Deletes the ".tm$" files of Folder and of its folders (unfinished queue
// files of a crashed process, in the outgoing queue or in the per-minute
// folders of the schedule); the number deleted. The hosting mail service
// calls it at start-up for both folders, before any queue file is written.
// A file whose unique name carries the id of another process that runs is
// left to it.
int32_t RemoveUnfinishedQueueFiles(std::string_view Folder);
// Whether the writer named in a unique file name (its process id) is a
// process other than this one that still runs.
bool QueueFileOwnerRuns(std::string_view Name);

} // namespace corvane
