#include "mail/RemoteForwarding.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/AccountLimits.h"
#include "accounts/AccountRecord.h"
#include "accounts/DomainUnit.h"
#include "accounts/RecipientRules.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "mail/DedupeObject.h"
#include "mail/DeferredDelivery.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DialUpTrigger.h"
#include "mail/DomainKeys.h"
#include "mail/MailQueueUnit.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/SRSAddresses.h"
#include "mail/UserStatistics.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProcessIds.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/QueueWriting.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr uint32_t QueueFilesWaiting = 1536;

// The domain of a bare address (after its last "@"), lower-cased.
std::string DomainOf(std::string_view Bare) {
    const size_t at = Bare.rfind('@');
    return at == std::string_view::npos ? std::string() : LowerCaseA(Bare.substr(at + 1));
}

// HeaderSafe(Text) != Text, without a copy of every text looked at.
bool HasHeaderBreak(std::string_view Text) {
    for (const char c : Text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// Takes the first ";" item off List.
std::string TakeItem(std::string& List) {
    const size_t semi = List.find(';');
    std::string item = List.substr(0, semi);
    List.erase(0, semi == std::string::npos ? List.size() : semi + 1);
    return item;
}

bool InSourceRouteHosts(std::string_view Host) {
    const std::string hosts = GetSourceRouteHosts();
    if (hosts.empty()) return false;
    const std::string name(Host.substr(0, Host.find(':')));
    return LowerCaseA(";" + hosts + ";").find(LowerCaseA(";" + name + ";")) != std::string::npos;
}

// The final name of a queue file: its ".tm$" replaced by ".tmp".
std::string FinishedName(const std::string& Name) {
    const size_t dot = Name.rfind('.');
    const size_t slash = Name.find_last_of("\\/");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Name + ".tmp";
    return Name.substr(0, dot) + ".tmp";
}

// smtplimitsexceptions.dat is asked for every queue file: its text is kept
// under the file's change stamp, so that an unchanged file costs one stat
// instead of an open and a read; only once the stamp proves the text
// (StampProvesText). Any change by any process after that moves the stamp.
// A missing file (the usual case) is kept missing under its folder's stamp
// alike: a file made there, in any letter case and by any process, moves
// the folder's stamp, so each call still costs one stat, of the folder.
struct TKeptLimits {
    std::mutex Lock;
    bool Kept = false;
    std::string Path;
    TFileChangeStamp Stamp;
    std::string Text;
    bool LastMissing = false;  // the last call found no file at Path
    bool MissingKept = false;  // ... and FolderStamp proves it still missing
    TFileChangeStamp FolderStamp;
};
TKeptLimits& KeptLimits() {
    // Never destroyed: a thread still queueing while the process exits.
    static TKeptLimits& kept = *new TKeptLimits;
    return kept;
}
std::atomic<uint64_t> LimitsSettleMargin{20000000};  // 2 s in 100 ns steps

std::string LimitsText(const std::string& Folder, const std::string& Path) {
    // The clock is read before the stamps: read after them, a pause between
    // the two could make a file changed just before the stamp look settled.
    const TFileTime now = GetSystemTimeAsFileTime();
    TKeptLimits& kept = KeptLimits();
    bool lastMissing = false;
    {
        const std::lock_guard lock(kept.Lock);
        lastMissing = kept.LastMissing && kept.Path == Path;
    }
    // The folder is stamped before the file is asked for: a file made after
    // that query moves the folder's stamp, one made before it is found.
    TFileChangeStamp folder;
    const bool folderStamped = lastMissing && GetFolderChangeStamp(Folder, /*UTF8=*/false, folder);
    if (folderStamped) {
        const std::lock_guard lock(kept.Lock);
        if (kept.MissingKept && kept.Path == Path && kept.FolderStamp == folder) return {};
    }
    TFileChangeStamp stamp;
    // No file (or a folder there): no exceptions, as a failed read gives.
    if (!GetFileChangeStamp(Path, /*UTF8=*/false, stamp)) {
        // Only a name that is not there: a file this process may not read
        // can become readable without its folder changing.
        const uint32_t error = GetLastError();
        const bool absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        const bool proven = absent && folderStamped &&
                            StampProvesText(folder, now, LimitsSettleMargin.load(), Folder, /*UTF8=*/false);
        const std::lock_guard lock(kept.Lock);
        kept.Kept = false;
        kept.Path = Path;
        kept.LastMissing = absent;
        kept.MissingKept = proven;
        if (proven) kept.FolderStamp = folder;
        return {};
    }
    {
        const std::lock_guard lock(kept.Lock);
        if (kept.Path == Path) kept.LastMissing = kept.MissingKept = false;
        if (kept.Kept && kept.Path == Path && kept.Stamp == stamp) return kept.Text;
    }
    std::string text;
    bool incomplete = false;
    LoadFileToString(Path, false, false, false, &incomplete, text);
    const bool read = !incomplete;
    const uint64_t margin = LimitsSettleMargin.load();
    // A change during the read leaves the stamp behind: the next call reads.
    if (read && StampProvesText(stamp, now, margin, Path, /*UTF8=*/false)) {
        const std::lock_guard lock(kept.Lock);
        kept.Kept = true;
        kept.Path = Path;
        kept.Stamp = stamp;
        kept.Text = text;
        kept.LastMissing = kept.MissingKept = false;
    }
    return text;
}

} // namespace

int32_t RecipientsPerMessage(std::string_view Domain) {
    const int32_t fallback = SharedSettings().MaxRecipientsPerMessage;
    const std::string folder = GetConfigPath();
    const std::string text = LimitsText(folder, folder + "smtplimitsexceptions.dat");
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        const size_t colon = line.find(':');
        if (Trim(line.substr(0, colon)) != Domain) continue;
        if (colon == std::string_view::npos) return fallback;
        const std::string count = Trim(line.substr(colon + 1));
        int32_t n = 0;
        std::from_chars(count.data(), count.data() + count.size(), n);
        return n > 0 ? n : fallback;
    }
    return fallback;
}

namespace {
thread_local TQueueWakeBatch* ActiveWakeBatch = nullptr;

// The key a delivery run serves a remote list item under: the listed
// source route's mailbox, else the bare address (a NOTIFY suffix aside).
std::string ServedKey(std::string_view Item) {
    const size_t notify = Item.find(" NOTIFY=");
    const std::string address(Trim(Item.substr(0, notify)));
    std::string key;
    if (IsListedSourceRoute(address, &key)) return key;
    return ExtractEmailAddress(address);
}

// The items of Before that are not in After, which holds the rest of them
// in their order.
void AddTakenItems(std::string_view Before, std::string_view After, std::vector<std::string>& Taken) {
    size_t at = 0, rest = 0;
    while (at < Before.size()) {
        size_t end = Before.find(';', at);
        if (end == std::string_view::npos) end = Before.size();
        const std::string_view item = Before.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        size_t restEnd = After.find(';', rest);
        if (restEnd == std::string_view::npos) restEnd = After.size();
        if (rest < After.size() && After.substr(rest, restEnd - rest) == item) rest = restEnd + 1;
        else Taken.emplace_back(item);
    }
}
} // namespace

TQueueWakeBatch::TQueueWakeBatch() : FOuter(ActiveWakeBatch) { ActiveWakeBatch = this; }

TQueueWakeBatch::~TQueueWakeBatch() {
    ActiveWakeBatch = FOuter;
    Flush();
}

void TQueueWakeBatch::Owe() {
    FOwed = true;
    if (!FWoken || GetTickCount() - FLastWake >= WakeEvery) Wake();
}

void TQueueWakeBatch::Due() {
    if (FOwed && GetTickCount() - FLastWake >= WakeEvery) Wake();
}

void TQueueWakeBatch::Flush() {
    if (FOwed) Wake();
}

void TQueueWakeBatch::Wake() {
    FWoken = true;
    FLastWake = GetTickCount();
    // A traffic delay that began meanwhile holds this wake-up too; it stays
    // owed, so the first call after the delay posts it.
    FOwed = GetTrafficDelayActive();
    if (!FOwed) PostServiceMessage(stSMTP, QueueFilesWaiting, 0, 0);
}

uint64_t SetRecipientLimitsSettleMarginForTesting(uint64_t Margin) { return LimitsSettleMargin.exchange(Margin); }

void GroupRecipients(const TSMTPConnection& Conn, std::string& List, std::string_view Domain, int32_t Limit,
                     std::string& Header, bool ByHost, std::string_view Host) {
    std::string host(Host);
    if (!SharedSettings().GroupRecipientsByDomain && !ByHost) {
        ByHost = true;
        host.clear();
    }
    const std::string needle = "@" + std::string(Domain);
    // The list is walked from its start instead of cut item by item: a
    // domain's hundreds of recipients made the cutting quadratic.
    std::string rest, item, lower;
    int32_t taken = 0;
    for (size_t pos = 0; pos < List.size();) {
        const size_t semi = List.find(';', pos);
        item.assign(List, pos, semi == std::string::npos ? std::string::npos : semi - pos);
        pos = semi == std::string::npos ? List.size() : semi + 1;
        if (item.empty()) continue;
        bool take = false;
        if (taken < Limit && !HasHeaderBreak(item)) {
            if (ByHost) {
                std::string itemHost = Conn.Public.ForwardToHost ? Conn.DynamicHost : std::string();
                std::string route = item, routeHost;
                if (ParseSourceRoute(route, routeHost)) {
                    itemHost = routeHost;
                    if (itemHost == host) item = route;
                }
                take = itemHost == host;
            } else {
                AssignLowerCaseA(lower, item);
                for (size_t at = lower.find(needle); at != std::string::npos && !take;
                     at = lower.find(needle, at + 1)) {
                    const size_t after = at + needle.size();
                    take = after == lower.size() || lower[after] == ' ' || lower[after] == ';' || lower[after] == '>';
                }
            }
        }
        if (take) {
            Header.append("To: ").append(item) += "\r\n";
            ++taken;
        } else {
            rest.append(item) += ';';
        }
    }
    List = rest;
}

std::string SRSRewriteSender(std::string_view Address) {
    const TSharedSettings& s = SharedSettings();
    std::string domain;
    const std::string own = DomainOf(ExtractEmailAddress(Address));
    if (s.SRSUseSenderDomain && !own.empty() && IsLocalDomain(own, false))
        domain = own;
    else
        domain = GetDomainName(0);
    return SRSForward(s.SRSSecret.View(), Address, domain);
}

bool HandleForwards(TSMTPConnection& Conn, std::string_view Recipients, std::string_view StatSender, bool LogForwarding,
                    bool NoStatistics, bool NoSRS) {
    const TSharedSettings& s = SharedSettings();
    const TSMTPPublicBlock& p = Conn.Public;
    bool result = true;
    if (p.Forwarded) NoStatistics = true;
    if (IsMessageSpam(Conn) && s.OutgoingSpamMode == 2) {
        DeliveryTraceLine("HandleForwards - Spam Rejected (" + std::string(Recipients) + ")");
        return true;
    }
    if (LogForwarding)
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "Forwarding (" + p.From.Str() + " -> " + HeaderSafe(Recipients) + ")", 4);
    DeliveryTraceLine("HandleForwards  Begin");

    int32_t count = 0;
    bool signedOnce = false;
    const TDateTime deferred = s.DeferredDeliveryHeader ? GetDeferredDeliveryTime(Conn.FileName.View()) : 0;
    // Whether SRS applies is a property of the connection: asked once.
    int useSRS = -1;
    const auto srs = [&](std::string_view Address) {
        if (useSRS < 0)
            useSRS = !NoSRS && s.SRSEnabled &&
                     DeliveryHandlers().CheckListFile(Conn, GetConfigPath() + "srsbypass.dat", {}, {});
        // A null sender stays null: there is nobody to send reports to.
        if (!useSRS || ExtractEmailAddress(Address).empty()) return std::string(Address);
        return SRSRewriteSender(Address);
    };
    std::string list(Recipients), lastQueueFile, unsignedFile;
    // The items of the queue files in place so far, for a call that fails
    // after some of them (see the end).
    std::vector<std::string> landed, fileItems;
    while (!list.empty()) {
        std::string item = Trim(TakeItem(list));
        fileItems.assign(1, item);
        const std::string bare = ExtractEmailAddress(item);
        if (bare.empty()) continue;
        // A line break would add header lines of its own to the queue file
        // ("Host: " among them): such a recipient is never written.
        if (HasHeaderBreak(item)) {
            LogLine(ltSMTP, Conn.RemoteAddress.View(), "Forwarding: recipient refused (line break in address)", 4);
            continue;
        }
        const std::string domain = DomainOf(bare);
        const int32_t limit = RecipientsPerMessage(domain);

        // Every value comes from the session or the record: none may add a
        // line of its own to the queue file.
        std::string header;
        const auto add = [&header](std::string_view Name, std::string_view Value) {
            header.append(Name).append(HeaderSafe(Value)).append("\r\n");
        };
        if (p.IsRemoveList && p.RemoveAddressFile.Length()) add("ListFile: ", p.RemoveAddressFile.View());
        if (Conn.ENVID.Length()) add("EnvID: ", Conn.ENVID.View());
        if (Conn.RET.Length()) add("Ret: ", Conn.RET.View());
        if (p.MsgID.Length()) add("MsgID: ", p.MsgID.View());
        if (p.OriginalMsgID.Length()) add("OrigMsgID: ", p.OriginalMsgID.View());
        bool hostSet = p.ForwardToHost != 0;
        std::string host = hostSet ? Conn.DynamicHost : std::string();
        std::string prefix;
        bool counts = true;
        std::string route = item, routeHost;
        if (ParseSourceRoute(route, routeHost)) {
            hostSet = true;
            host = routeHost;
            item = route;
            prefix = "ip_given_";
            if (InSourceRouteHosts(host)) counts = false;
        }
        // The queue file is named, written and given its final name under one
        // scope of the queue folder: its names carry this process's id and
        // counter, so nobody else adds a letter-case variant of them
        // meanwhile. Names that can have no such variant at all (taken as
        // new) cost no reading of the folder, which grows with the queue.
        const TFolderListingScope queueListing;
        std::string name;
        GetUniqueFileName(GetOutgoingQueuePath(), ".tm$", false, prefix, name);
        if (deferred != 0) ScheduleQueueFile(name, 1, false, deferred);
        const std::string finished = FinishedName(name);
        const bool finishedIsNew = TakeUniqueNameAsNew(GetOutgoingQueuePath(), prefix, ".tmp", finished);
        if (counts) ++count;

        if (hostSet) add("Host: ", host);
        if (p.Flags != 0) add("Flags: ", std::to_string(p.Flags));
        if (p.IsLocalUser) add("LocalSender: ", p.LocalUserEmail.View());
        if (p.SenderMailbox.Length()) add("SenderMailbox: ", srs(p.SenderMailbox.View()));
        if (p.SenderMailboxForwardTo.Length()) add("SenderMailboxForwardTo: ", p.SenderMailboxForwardTo.View());
        add("From: ", srs(p.From.View()));
        add("To: ", item);
        const std::string ungrouped = list;
        GroupRecipients(Conn, list, domain, limit - 1, header, hostSet, host);
        AddTakenItems(ungrouped, list, fileItems);
        if (s.DKIMSigning && !signedOnce) {
            // The unsigned file stays until every queue file is on the disk:
            // a crash in between leaves the message at the name its caller
            // knows, not only in a copy nobody looks for.
            const std::string copy = DKIMSignedCopy(Conn);
            if (!copy.empty()) {
                unsignedFile = Conn.FileName.Str();
                Conn.FileName = copy;
            }
            signedOnce = true;
        }
        // The file reaches the disk (flushed through the handle that wrote
        // it) before it takes its final name, and the rename and the flush
        // of its folder are checked: a caller deletes its message on a true
        // answer.
        if (!PlaceMessageIntoQueue(name, Conn.FileName.View(), header, /*Flush=*/true)) {
            result = false;
            break;
        }
        std::string folder;
        ExtractParentFolder(finished, folder);
        // A final name that can have no twin is taken without looking up
        // either name first; any other refusal goes the long way.
        bool renamed = false, taken = false;
        if (finishedIsNew) {
            renamed = RenameToNewName(name, finished, false);
            // Departure: a file already under the final name is another
            // writer's queue file, made since the name was chosen; it is
            // never replaced. The call fails and its caller keeps the message.
            taken = !renamed && GetLastError() == ERROR_ALREADY_EXISTS;
        }
        if (!renamed && !taken)
            renamed = MoveFileEx(name, finished, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, false);
        // A file renamed into place waits for the sending service even when
        // the flush of its folder failed: its recipients count as queued.
        if (renamed) landed.insert(landed.end(), fileItems.begin(), fileItems.end());
        if (!renamed || !FlushFolder(folder, false)) {
            LogLine(ltSMTP, "SYSTEM", "Forwarding: queue file " + name + " could not be completed", 4);
            DeleteFile(name, false);
            result = false;
            break;
        }
        lastQueueFile = finished;
    }
    // Departure: a call that fails after some queue files stand records
    // their recipients as sent in the message's dedupe record, so that the
    // retry of the message (which skips what the record holds) does not
    // queue them a second time.
    if (!result && Conn.DedupeObject)
        for (const std::string& item : landed) Conn.DedupeObject->MarkSent(ServedKey(item));

    // The signed copy replaces the message only once its queue files stand;
    // after a failure the caller keeps the message it handed in.
    if (!unsignedFile.empty()) {
        if (result) {
            DeleteFile(unsignedFile, false);
        } else {
            DeleteFile(Conn.FileName.View(), false);
            Conn.FileName = unsignedFile;
        }
    }
    if (result) {
        if (!NoStatistics) {
            if (s.AccountStatistics && p.IsLocalUser && count > 0) {
                TUserStatisticsDelta delta;
                delta.Counters[2] = count;
                delta.Counters[5] = static_cast<int32_t>(static_cast<int64_t>(p.Size) * count);
                const std::string sender = ExtractEmailAddress(StatSender.empty() ? p.LocalUserEmail.View() : StatSender);
                AddUserStatistics(sender, p.LocalUser, delta);
            }
            const TUserSetting& user = p.LocalUser;
            if (p.IsLocalUser && user.Alias.Length() &&
                (user.MBLimit || user.NumberLimitHi || user.NumberLimitLo || s.SendLimitsUser || s.SendLimitsDomain))
                UpdateSendLimits(user, DomainOf(p.LocalUserEmail.View()), count, static_cast<uint32_t>(p.Size));
        }
        if (GetTrafficDelayActive()) {
            LogLine(ltSMTP, "SYSTEM", "Client session Traffic delay applied");
        } else {
            // Departure: inside a wake batch (a list's run) the service is
            // woken at most once a second and when the run ends or waits,
            // not after every call. Files queued since the last wake-up wait
            // at most about a second (the run checks between members), or
            // until its wait or end; a wake-up due during a traffic delay is
            // posted at the first check after it.
            if (ActiveWakeBatch) ActiveWakeBatch->Owe();
            else PostServiceMessage(stSMTP, QueueFilesWaiting, 0, 0);
            if (s.DialUpQueueThreshold != 0 || s.DialUpHeaderCheck) TriggerDialUp(lastQueueFile, false);
        }
    }
    DeliveryTraceLine("HandleForwards  End");
    return result;
}

bool SendArchiveCopy(std::string_view FileName, std::string_view Addresses, bool Remote) {
    try {
        auto conn = std::make_unique<TSMTPConnection>();
        conn->FileName = FileName;
        conn->Public.From = "<>";
        conn->Public.Size = static_cast<int32_t>(std::clamp<int64_t>(FileSizeByName(FileName, false), 0, INT32_MAX));
        bool result = false;
        if (Remote) {
            SetConnectionRecipients(*conn, Addresses, false, {}, false);
            const std::string recipients = conn->Recipient;
            result = HandleForwards(*conn, recipients, {}, /*LogForwarding=*/true, /*NoStatistics=*/false,
                                    /*NoSRS=*/true);
            // A signed copy made on the way is this call's own.
            if (conn->FileName.View() != FileName) DeleteFile(conn->FileName.View(), false);
        } else {
            conn->SkipArchive = 1;
            SendInternalEmail(*conn, Addresses, /*DeleteAfter=*/false, /*SkipDeliveryAgent=*/false,
                              /*ApplyFileChanges=*/false);
        }
        // The file is the archive's: the reset keeps it.
        ResetSMTPConnection(*conn, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
        return result;
    } catch (const std::exception& e) {
        LogLine(ltSMTP, "SYSTEM", std::string("SendArchiveCopy: ") + e.what(), 4);
        return false;
    }
}

bool QueueFileOwnerRuns(std::string_view Name) {
    // A unique name holds its time and counter (18 digits), "-" and the
    // process id of its writer.
    for (size_t dash = Name.find('-'); dash != std::string_view::npos; dash = Name.find('-', dash + 1)) {
        if (dash < 18) continue;
        const std::string_view stamp = Name.substr(dash - 18, 18);
        if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        uint32_t pid = 0;
        const char* from = Name.data() + dash + 1;
        const auto r = std::from_chars(from, Name.data() + Name.size(), pid);
        if (r.ptr == from || pid == 0) return false;
        // A file of this process's id is an earlier process's: this one has
        // written none before its start-up.
        if (pid == GetCurrentProcessId()) return false;
        const uint32_t handle = OpenProcessById(pid);
        if (handle == 0) return GetLastError() != ERROR_INVALID_PARAMETER;
        uint32_t code = 0;
        const bool runs = GetProcessIdExitCode(handle, code) && code == STILL_ACTIVE;
        CloseProcessById(handle);
        return runs;
    }
    return false;
}

int32_t RemoveUnfinishedQueueFiles(std::string_view Folder) {
    std::string folder(Folder);
    if (folder.empty()) return 0;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    std::vector<std::string> files, folders;
    TSearchRec rec;
    if (FindFirst(folder + "*", faAnyFile, rec) == 0) {
        do {
            if (rec.Name == "." || rec.Name == "..") continue;
            if (rec.Attr & faDirectory)
                folders.push_back(rec.Name);
            else if (rec.Name.size() > 4 && rec.Name.compare(rec.Name.size() - 4, 4, ".tm$") == 0)
                files.push_back(rec.Name);
        } while (FindNext(rec) == 0);
        FindClose(rec);
    }
    // Departure: the file of a writer that still runs (another process
    // sharing the folders) is its unfinished work, not a crash's remains.
    int32_t removed = 0;
    for (const std::string& n : files)
        if (!QueueFileOwnerRuns(n) && DeleteFile(folder + n, false)) ++removed;
    // The scheduled-delivery folder keeps its files one folder down, per minute.
    for (const std::string& f : folders) {
        TSearchRec sub;
        std::vector<std::string> names;
        if (FindFirst(folder + f + "\\*.tm$", faAnyFile & ~faDirectory, sub) == 0) {
            do names.push_back(sub.Name);
            while (FindNext(sub) == 0);
            FindClose(sub);
        }
        for (const std::string& n : names)
            if (!QueueFileOwnerRuns(n) && DeleteFile(folder + f + "\\" + n, false)) ++removed;
    }
    return removed;
}

} // namespace corvane
