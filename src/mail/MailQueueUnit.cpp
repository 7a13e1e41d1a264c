#include "mail/MailQueueUnit.h"

#include "mail/RemoteForwarding.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "lib/FileUnit.h"
#include "lib/ObjectCollection.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "lib/MailDates.h"
#include "mail/DedupeObject.h"
#include "mail/MessageIDs.h"
#include "mail/RemoteForwarding.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "platform/SyncObjs.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

constexpr uint32_t QueueWorkMessage = 1443;

void LogQueue(std::string_view Text) { LogLine(ltMailQueue, "SYSTEM", Text); }

std::vector<std::string_view> SplitLines(std::string_view Text) {
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < Text.size()) {
        size_t end = Text.find('\n', at);
        if (end == std::string_view::npos) end = Text.size();
        std::string_view line = Text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

int32_t DecimalOf(std::string_view S) {
    S = TrimView(S);
    int32_t v = 0;
    std::from_chars(S.data(), S.data() + S.size(), v);
    return v;
}

// Drops the recipients whose text would add a line to a queue file, with
// their attributes. False when none is left.
bool DropUnsafeRecipients(TSMTPConnection& Conn) {
    std::string kept;
    TSMTPAttributes attributes;
    bool dropped = false;
    int32_t index = 0, count = 0;
    size_t at = 0;
    const std::string list = Conn.Recipient;
    while (at <= list.size()) {
        size_t end = list.find(';', at);
        if (end == std::string::npos) end = list.size();
        const std::string_view item = std::string_view(list).substr(at, end - at);
        const bool last = end >= list.size();
        if (!(last && item.empty())) {
            if (HeaderSafe(item) != item) {
                dropped = true;
                LogQueue("Queue: recipient refused (line break in address)");
            } else {
                kept.append(item).append(";");
                if (static_cast<size_t>(index) < Conn.Attributes.size()) {
                    attributes.resize(count + 1);
                    attributes[count] = Conn.Attributes[index];
                }
                ++count;
            }
            ++index;
        }
        at = end + 1;
    }
    if (dropped) {
        Conn.Recipient = kept;
        Conn.Attributes = std::move(attributes);
        Conn.Public.Recipients = static_cast<uint16_t>(std::min<int32_t>(count, 65535));
    }
    return count > 0;
}

} // namespace

bool QueueInfoFile(TSMTPConnection& Conn, std::string_view FileName, bool Read) {
    if (!Read) {
        std::string block;
        CompressToBase64(&Conn.Public, static_cast<int32_t>(sizeof Conn.Public), block);
        std::string ip;
        GetRemoteIP(Conn, ip);
        std::string attributes;
        // The spam marks follow the four fields older readers know (they
        // take the fourth up to its first comma): without them a recipient
        // whose marks differ from the message's would come back unmarked,
        // its deletion or spam folder lost.
        for (const TSMTPAttribute& a : Conn.Attributes)
            attributes += URLEncode(a.Notify) + "," + URLEncode(a.Folder) + "," + std::to_string(a.Action) + "," +
                          std::to_string(a.Distributivity) + "," + std::to_string(a.Trash) + "," +
                          std::to_string(a.IsSpam) + "," + std::to_string(a.Whitelisted) + "," +
                          std::to_string(a.SpamReason) + "," + std::to_string(a.SpamBypass) + ";";
        const std::string dedupe = Conn.DedupeObject ? Conn.DedupeObject->_Export() : std::string();
        // A line break in a value would add a line that a reader takes for
        // the next field: refused instead of written.
        for (std::string_view v : {std::string_view(ip), std::string_view(Conn.Recipient), std::string_view(dedupe),
                                   std::string_view(Conn.DynamicHost)})
            if (HeaderSafe(v) != v) {
                LogQueue("Queue: information file " + std::string(FileName) + " refused (line break in a value)");
                return false;
            }
        const std::string text = block + "\r\n" + ip + "\r\n" + Conn.Recipient + "\r\n" + attributes + "\r\n" +
                                 dedupe + "\r\n" + Conn.DynamicHost + "\r\n";
        return SaveStringToFileSafely(text, FileName, false) == TSafeWriteResult::Done;
    }

    Conn = TSMTPConnection();
    std::string text;
    LoadFileToString(FileName, false, false, false, nullptr, text);
    if (text.empty()) return false;
    const std::vector<std::string_view> lines = SplitLines(text);
    const auto line = [&](size_t n) { return n < lines.size() ? TrimView(lines[n]) : std::string_view(); };
    DecompressFromBase64(line(0), &Conn.Public, static_cast<int32_t>(sizeof Conn.Public));
    Conn.RemoteAddress = line(1);
    Conn.Recipient = std::string(line(2));
    const std::string_view attributes = line(3);
    size_t at = 0;
    while (at < attributes.size()) {
        size_t end = attributes.find(';', at);
        if (end == std::string_view::npos) end = attributes.size();
        const std::string_view item = attributes.substr(at, end - at);
        TSMTPAttribute a;
        // Fields a file of an older writer lacks read as 0.
        constexpr size_t FieldCount = 9;
        std::string_view fields[FieldCount];
        size_t from = 0;
        for (size_t f = 0; f < FieldCount; ++f) {
            const size_t comma = item.find(',', from);
            if (comma == std::string_view::npos || f == FieldCount - 1) {
                fields[f] = item.substr(std::min(from, item.size()));
                break;
            }
            fields[f] = item.substr(from, comma - from);
            from = comma + 1;
        }
        a.Notify = URLDecode(fields[0]);
        a.Folder = URLDecode(fields[1]);
        a.Action = static_cast<uint16_t>(DecimalOf(fields[2]));
        a.Distributivity = static_cast<uint16_t>(DecimalOf(fields[3]));
        a.Trash = static_cast<uint16_t>(DecimalOf(fields[4]));
        a.IsSpam = static_cast<uint16_t>(DecimalOf(fields[5]));
        a.Whitelisted = static_cast<uint16_t>(DecimalOf(fields[6]));
        a.SpamReason = static_cast<uint16_t>(DecimalOf(fields[7]));
        a.SpamBypass = static_cast<uint16_t>(DecimalOf(fields[8]));
        Conn.Attributes.push_back(std::move(a));
        at = end + 1;
    }
    Conn.DedupeObject = TDedupeObject::Create(line(4));
    Conn.DynamicHost = std::string(line(5));
    if (Conn.DynamicHost.empty()) Conn.DynamicHost = Conn.Public.Host.Str();
    return true;
}

bool MoveToQueue(TSMTPConnection& Conn, bool Reset, bool Move) {
    // A count that has reached the limit (and not only one that equals it)
    // ends the nesting: a record raised past it would loop for good.
    if (Conn.Public.RecurseCount >= MaxRecurseCount) {
        LogQueue("Queue: message " + Conn.FileName.Str() + " not queued (nested deliveries " +
                 std::to_string(Conn.Public.RecurseCount) + ")");
        if (Move) DeleteFile(Conn.FileName.View(), false);
        if (Reset) ResetSMTPConnection(Conn, /*KeepMessage=*/false, /*ClearDynamicHost=*/true);
        return false;
    }
    if (!DropUnsafeRecipients(Conn)) return false;
    const std::string folder = GetMailQueuePath();
    // The name is checked with the extensions its files get: a time and
    // counter seen again (the counter wrapped, the clock stepped back) must
    // not name a waiting pair, whose files the writes below would replace.
    std::string base;
    for (int attempt = 0;; ++attempt) {
        GetUniqueFileName(folder, ".tmp", false, "", base);
        base.resize(base.size() - 4);
        if (!FileExistsByName(base + ".dat", false)) break;
        if (attempt == 100) {
            LogQueue("Queue: no free name for message " + Conn.FileName.Str());
            return false;
        }
    }
    const std::string info = base + ".dat", message = base + ".tmp";
    if (!QueueInfoFile(Conn, info, false)) {
        // Written but not flushed: the name is this call's own, and a file
        // left there would wait without its message.
        DeleteFile(info, false);
        return false;
    }
    const std::string source = Conn.FileName.Str();
    const auto place = [&] {
        if (Move) return MoveFileFlush(source, message, false);
        return SafeCopyFile(source, message, ".cp$", false) == TSafeWriteResult::Done;
    };
    bool placed = place();
    if (!placed && !FileExistsByName(message, false)) {
        EnsureFolderExists(folder, false);
        placed = place();
    }
    if (!placed && FileExistsByName(message, false)) {
        // The file reached its queue name but its flush failed. Departure:
        // it is not moved or copied again from a source that may be gone;
        // a moved message goes back to its source and a copy is removed, so
        // the caller keeps the only copy and no .tmp waits without its .dat.
        // A message that cannot go back stays queued with its information
        // file, and counts as queued: it is nowhere else.
        bool undone = false;
        if (FileExistsByName(source, false)) undone = DeleteFile(message, false);
        else if (Move) undone = MoveFileEx(message, source, MOVEFILE_COPY_ALLOWED, false);
        if (!undone && !FileExistsByName(source, false)) {
            LogQueue("Queue: message " + source + " queued as " + message + " without a flush of the folder");
            placed = true;
        } else if (!undone) {
            LogQueue("Queue: message " + source + " could not be taken back from " + message);
        }
    }
    if (!placed) {
        // A copy left under the queue name would be sent without its
        // information file being there; the information file goes only
        // once no such copy is left.
        if (!FileExistsByName(message, false)) DeleteFile(info, false);
        LogQueue("Queue: message " + source + " could not be placed into " + message);
        return false;
    }
    Conn.MDAHandled = 1;
    SendServiceCommand(stSMTP, QueueWorkMessage, 0, 0);
    if (Reset) ResetSMTPConnection(Conn, /*KeepMessage=*/false, /*ClearDynamicHost=*/true);
    return true;
}

bool QueueMessage(TSMTPConnection& Conn, bool Reset, std::string_view Recipients, bool Move) {
    try {
        std::unique_ptr<TSMTPConnection> copy;
        TSMTPConnection* record = &Conn;
        if (!Recipients.empty()) {
            copy = std::make_unique<TSMTPConnection>(Conn);
            copy->Recipient.clear();
            copy->Attributes.clear();
            int32_t count = 0;
            size_t at = 0;
            while (at < Recipients.size()) {
                size_t end = Recipients.find(';', at);
                if (end == std::string_view::npos) end = Recipients.size();
                const std::string_view item = TrimView(Recipients.substr(at, end - at));
                if (!item.empty()) {
                    copy->Recipient.append(item).append(";");
                    ++count;
                }
                at = end + 1;
            }
            copy->Public.Recipients = static_cast<uint16_t>(std::min<int32_t>(count, 65535));
            record = copy.get();
        }
        if (record->Recipient.empty()) return false;
        ++record->Public.RecurseCount;
        const bool queued = MoveToQueue(*record, Reset, Move);
        if (record->Public.RecurseCount > 0) --record->Public.RecurseCount;
        return queued;
    } catch (const std::exception& e) {
        LogQueue(std::string("Queue: ") + e.what());
        return false;
    }
}

void GetRetryFolder(bool NameOnly, TDateTime Time, std::string& Result) {
    TDateTime utc = Time;
    LocalToUTCTime(utc);
    const std::string name = FormatDateTimeA("yyyy-mm-dd_hh-nn", utc) + "\\";
    Result = NameOnly ? name : GetScheduledDeliveryPath() + name;
}

void QueueTimeSlotFolder(bool NameOnly, std::string& Result, TDateTime Time) { GetRetryFolder(NameOnly, Time, Result); }

void MakeScheduledFileName(std::string& FileName, int32_t Retry, bool KeepFolder, TDateTime Due) {
    TDateTime due = Due;
    int32_t fileDate = DateTimeToFileDate(due);
    if (fileDate == 0) {
        due = Now();
        fileDate = DateTimeToFileDate(due);
    }
    std::string folder;
    const size_t slash = FileName.find_last_of("\\/");
    std::string name = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
    if (KeepFolder) {
        folder = slash == std::string::npos ? std::string() : FileName.substr(0, slash + 1);
    } else {
        const std::vector<double> intervals = GetRetryIntervals();
        if (!intervals.empty()) {
            const size_t n = static_cast<size_t>(std::max<int32_t>(Retry, 1));
            due += intervals[std::min(n, intervals.size()) - 1];
        }
        const TDateTime now = Now();
        if (due < now) due = now;
        GetRetryFolder(false, due, folder);
    }
    size_t dot = name.find('.');
    if (dot == std::string::npos) dot = name.size();
    // Departure: only an earlier stamp ("-", digits, "_", digits right
    // before the extension) is removed, not everything from the first "-":
    // that part of a unique name is its process id, and two processes
    // deferring a message to one time would otherwise make one name, the
    // second rename replacing the first's message.
    const size_t under = name.rfind('_', dot);
    const size_t dash = under == std::string::npos || under == 0 ? std::string::npos : name.rfind('-', under - 1);
    const auto digits = [&](size_t From, size_t To) {
        return To > From && std::all_of(name.begin() + From, name.begin() + To, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash != std::string::npos && digits(dash + 1, under) && digits(under + 1, dot)) {
        name.erase(dash, dot - dash);
        dot = dash;
    }
    name.insert(dot, "-" + std::to_string(fileDate) + "_" + std::to_string(Retry));
    FileName = folder + name;
    if (!folder.empty()) EnsureFolderExists(folder, false);
}

void ScheduleQueueFile(std::string& FileName, int32_t Retry, bool KeepFolder, TDateTime Due) {
    MakeScheduledFileName(FileName, Retry, KeepFolder, Due);
}

int32_t CountQueueFiles(std::string_view Folder, bool FirstOnly) {
    std::string pattern(Folder);
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
    pattern += "*.tmp";
    int32_t count = 0;
    TSearchRec rec;
    if (FindFirst(pattern, faAnyFile & ~faDirectory, rec) != 0) return 0;
    do {
        if (rec.Name.size() >= 4 && LowerCaseA(rec.Name.substr(rec.Name.size() - 4)) == ".tmp") {
            ++count;
            if (FirstOnly) break;
        }
    } while (FindNext(rec) == 0);
    FindClose(rec);
    return count;
}

TForwardingFilesCache::TForwardingFilesCache()
    : Cache(std::make_unique<THashObjectCollection>()), QueueCS(std::make_unique<TCriticalSection>()) {}

TForwardingFilesCache::~TForwardingFilesCache() {
    if (Cache) Cache->ClearAndFree();
}

void TForwardingFilesCache::AAddDelete(std::string_view Path) {
    QueueCS->Enter();
    DeleteQueue.emplace_back(Path);
    QueueCS->Leave();
}

void TForwardingFilesCache::ProcessDelete() {
    QueueCS->Enter();
    try {
        while (!DeleteQueue.empty()) {
            const std::string path = DeleteQueue.front();
            if (TObject* entry = Cache->Get(path)) {
                Cache->Delete(path);
                delete entry;
            }
            DeleteQueue.erase(DeleteQueue.begin());
        }
    } catch (const std::exception& e) {
        LogQueue(std::string("Forwarding files cache: ") + e.what());
    }
    QueueCS->Leave();
}

namespace {
std::unique_ptr<TForwardingFilesCache> TheForwardingFilesCache;
}

TForwardingFilesCache* ForwardingFilesCache() { return TheForwardingFilesCache.get(); }
void InitMailQueueUnit() {
    TheForwardingFilesCache = std::make_unique<TForwardingFilesCache>();
    // Queue files a crashed process left half-written are dropped before
    // any are written; their messages are still at their sources. Only
    // folders the host has set are looked at.
    for (const std::string& folder : {GetOutgoingQueuePath(), GetScheduledDeliveryPath()})
        if (!folder.empty()) RemoveUnfinishedQueueFiles(folder);
    RemoveOrphanInformationFiles(GetMailQueuePath());
}

int32_t RemoveOrphanInformationFiles(std::string_view Folder) {
    std::string folder(Folder);
    if (folder.empty()) return 0;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    std::vector<std::string> names;
    TSearchRec rec;
    if (FindFirst(folder + "*.dat", faAnyFile & ~faDirectory, rec) == 0) {
        do names.push_back(rec.Name);
        while (FindNext(rec) == 0);
        FindClose(rec);
    }
    // An information file is written before its message is placed: one
    // without its message is the remains of a process ended in between
    // (unless that writer still runs), and would wait for good.
    int32_t removed = 0;
    for (const std::string& name : names) {
        if (name.size() <= 4 || LowerCaseA(name.substr(name.size() - 4)) != ".dat") continue;
        const std::string base = folder + name.substr(0, name.size() - 4);
        if (FileExistsByName(base + ".tmp", false) || QueueFileOwnerRuns(name)) continue;
        if (DeleteFile(folder + name, false)) ++removed;
    }
    return removed;
}
void FiniMailQueueUnit() { TheForwardingFilesCache.reset(); }

} // namespace corvane
