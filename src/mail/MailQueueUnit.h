#pragma once
// The delivery-agent queue's files, the names of messages scheduled for a
// later minute, and the count of waiting queue files.
//
// A queued message is a pair of files in the mail-queue folder under one
// unique base name: base + ".tmp" is the message, base + ".dat" its
// information file of six CR LF lines:
//   1 the record's public block (TSMTPPublicBlock, 4788 bytes, layout in
//     SMTPConnection.h), zlib-compressed and Base64-encoded
//   2 the client's IP address
//   3 the ";"-separated recipient list
//   4 per recipient: percent-encoded Notify "," percent-encoded Folder ","
//     Action "," Distributivity "," Trash "," IsSpam "," Whitelisted ","
//     SpamReason "," SpamBypass ";" (decimal numbers; a file of an older
//     writer ends each item after Distributivity, and the rest read as 0)
//   5 the dedupe record's text form (empty without one)
//   6 DynamicHost
// The information file is on the disk (file and folder flushed) before the
// message takes its ".tmp" name, so a reader that sees a message always
// finds its information file whole.
//
// Queue files are made under unique names, so writers in several threads or
// processes never meet. No routine here raises.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/LocalDispatch.h"  // MaxRecurseCount
#include "platform/DateTime.h"

namespace corvane {

class THashObjectCollection;
class TCriticalSection;
struct TSMTPConnection;

// Read: Conn is zero-filled and filled from FileName; false when the file
// is empty or cannot be read. Texts that do not decode or inflate are taken
// as decoded, and at most the block's size is used. The record holds one
// reference of the new dedupe record. Write: the six lines replace
// FileName, flushed; false when they could not be written, or when a value
// of lines 2, 3, 5 or 6 holds CR, LF or NUL (it would add a line; logged).
bool QueueInfoFile(TSMTPConnection& Conn, std::string_view FileName, bool Read);

// Puts Conn's message into the queue (moved with Move, else copied) beside
// its information file, tells the SMTP service (message 1443) and, with
// Reset, resets the record. A record at or above MaxRecurseCount is refused
// (logged; its file deleted with Move). Recipients holding CR, LF or NUL are
// left out (logged); none left: refused. On failure no information file is
// left behind. True when queued (MDAHandled is then set).
bool MoveToQueue(TSMTPConnection& Conn, bool Reset, bool Move);

// The delivery agent's hand-over: with Recipients, a copy of Conn is queued
// for that ";"-list; otherwise Conn itself, for its own recipients. The
// count of nested deliveries is raised for the hand-over. False when
// nothing was queued.
bool QueueMessage(TSMTPConnection& Conn, bool Reset, std::string_view Recipients, bool Move);

// The per-minute folder of due time Time (local): the scheduled-delivery
// folder and the UTC time as "yyyy-mm-dd_hh-nn\" (with NameOnly, the name
// and "\" alone).
void GetRetryFolder(bool NameOnly, TDateTime Time, std::string& Result);
// The same under the name the queue's other callers use.
void QueueTimeSlotFolder(bool NameOnly, std::string& Result, TDateTime Time);

// Moves the name FileName into the schedule: an earlier "-" stamp (from the
// first "-" to the first ".") is dropped, then "-" + the due time as a file
// date and "_" + Retry go before the first "."; the folder is, with
// KeepFolder, the file's own, else the retry folder of the due time plus
// the retry interval of Retry (never in the past). A due time that has no
// file date (before 1980, after 2107, 0) is now. The folder is created.
void MakeScheduledFileName(std::string& FileName, int32_t Retry, bool KeepFolder, TDateTime Due);
void ScheduleQueueFile(std::string& FileName, int32_t Retry, bool KeepFolder, TDateTime Due);

// Files of Folder whose names end in ".tmp"; with FirstOnly 1 as soon as
// one is found.
int32_t CountQueueFiles(std::string_view Folder, bool FirstOnly);

// Forwarding files cached by path, and the paths whose entries are to be
// dropped. AAddDelete may be called from any thread; ProcessDelete runs the
// queue under QueueCS. The cache owns its entries.
class TForwardingFilesCache {
public:
    TForwardingFilesCache();
    ~TForwardingFilesCache();
    TForwardingFilesCache(const TForwardingFilesCache&) = delete;
    TForwardingFilesCache& operator=(const TForwardingFilesCache&) = delete;

    void AAddDelete(std::string_view Path);
    // Takes the queued paths from the front, freeing each one's entry.
    void ProcessDelete();

    std::unique_ptr<THashObjectCollection> Cache;
    std::unique_ptr<TCriticalSection> QueueCS;
    std::vector<std::string> DeleteQueue;
};

// The process's instance, made at start-up (null before and after).
TForwardingFilesCache* ForwardingFilesCache();
void InitMailQueueUnit();
void FiniMailQueueUnit();

// Deletes the ".dat" files of the delivery-agent queue Folder that have no
// ".tmp" beside them and whose writer no longer runs; the number deleted.
// Start-up calls it for the queue folder.
int32_t RemoveOrphanInformationFiles(std::string_view Folder);

} // namespace corvane
