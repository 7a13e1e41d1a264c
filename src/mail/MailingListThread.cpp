#include "mail/MailingListThread.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "accounts/AccountLimits.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "lib/AnsiStrings.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/SystemFiles.h"
#include "lib/ThreadTools.h"
#include "lib/URLCoding.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryPipeline.h"
#include "mail/HeaderFooter.h"
#include "mail/MailboxDelivery.h"
#include "mail/MailingListDelivery.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/NotificationMessages.h"
#include "mail/RemoteForwarding.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/SystemVariables.h"
#include "mail/UserStatistics.h"
#include "platform/Collation.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/LockFiles.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/QueueWriting.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr uint8_t ListStartLock = 0;
constexpr int32_t MaxCopyRecipients = 100;
// A message up to this size is read once per distribution and kept in
// memory for its copies; a larger one is read for each copy.
constexpr int64_t MaxKeptMessage = 64 << 20;

std::mutex RunningLock;
std::condition_variable RunningChanged;
int32_t RunningThreads = 0;

TListClock ClockHook = nullptr;
TListSleep SleepHook = nullptr;

TDateTime ListNow() { return ClockHook ? ClockHook() : Now(); }
void ListSleep(uint32_t Milliseconds) {
    if (SleepHook) SleepHook(Milliseconds);
    else Sleep(Milliseconds);
}

bool Tracing() { return SharedSettings().DeliveryTrace != 0; }
void Trace(std::string_view Text) {
    if (Tracing()) LogSMTPTrace(Text);
}

bool HasHighBytes(std::string_view Text) {
    for (const char c : Text)
        if (static_cast<unsigned char>(c) >= 128) return true;
    return false;
}

std::string QEncodeIfNeeded(std::string_view Text) {
    return HasHighBytes(Text) ? EncodeHeaderWord(Text, "utf-8", teQuotedPrintable) : std::string(Text);
}

std::string AddressListValue(std::string_view Text) {
    std::string out;
    EncodeAddressList(Text, teQuotedPrintable, "utf-8", {}, out);
    return out;
}

std::string ListLocalPart(const TUserSetting& List) {
    const std::string alias = GetPrimaryAlias(List.Alias.View());
    return alias.substr(0, alias.find('@'));
}

// Sets one header of the message File: replaced when the message has it,
// else added. Only a file this code made itself is deleted when replaced
// (Keep names the one that is not).
void SetListHeader(TShortString<255>& File, std::string_view Header, std::string_view Value, bool Encode,
                   std::string_view Keep) {
    const std::string value = Encode ? QEncodeIfNeeded(Value) : std::string(Value);
    const bool deleteOld = File.View() != Keep;
    const std::string count = GetHeaderValueEx({}, Trim(Header), hvCount, {}, File.View());
    if (!count.empty() && count != "0")
        SetMessageHeader(File, Header, value, deleteOld, /*AddIfMissing=*/false);
    else
        AddMessageHeader(File, Header, value, deleteOld);
}

// The message's other "To" recipients for the one-copy-per-member mode.
std::string PrepareToText(std::string_view FileName, std::string_view ListAddress) {
    try {
        const std::string to = GetFileHeaderValue(FileName, "To:");
        TAnsiStringList addresses, names;
        SplitAddressList(to, &addresses, &names, /*Unquote=*/false, /*Normalise=*/false, /*DecodeWords=*/false);
        const std::string list = "<" + AnsiLowerCase(ListAddress) + ">";
        bool removed = false;
        std::vector<std::string> entries;
        for (int32_t i = 0; i < addresses.GetCount(); ++i) {
            const std::string& address = addresses.Get(i);
            if (!removed && AnsiLowerCase(ExtractEmailAddress(address, /*Bare=*/false)) == list) {
                removed = true;
                continue;
            }
            const std::string name = i < names.GetCount() ? names.Get(i) : std::string();
            entries.push_back(name.empty() ? address : name + " <" + ExtractEmailAddress(address) + ">");
        }
        std::string text;
        for (size_t i = 0; i < entries.size(); ++i)
            text += " " + entries[i] + (i + 1 < entries.size() ? "," : "") + "\r\n";
        return text;
    } catch (const std::exception&) {
        return {};
    }
}

std::string DecodedHeader(const std::string& FileName, std::string_view Name) {
    std::string value = DecodeHeaderText(GetFileHeaderValue(FileName, Name));
    // Any line end goes, a lone CR or LF too (an encoded word may hold
    // one): each would add a line to the digest files, and an index line
    // too many numbers every later entry wrongly.
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    return value;
}

void FileDigestCopy(const std::string& FileName, std::string_view Domain, const TUserSetting& List) {
    const std::string folder = GetListFolder(Domain, List.Alias.View());
    CreateDirectoryTree(folder, false);
    const std::string date = FormatDateTime("yyyymmdd", Now());
    const std::string subject = DecodedHeader(FileName, "Subject:");
    const std::string from = DecodedHeader(FileName, "From:");
    const std::string replyTo = DecodedHeader(FileName, "Reply-To:");
    const std::string sent = GetFileHeaderValue(FileName, "Date:");
    const std::string index = folder + date + ".lst";
    SaveStringToFile(subject + " [" + from + "]\r\n", index, false, /*Append=*/true, false, false);
    std::string lines;
    LoadFileToString(index, false, false, false, nullptr, lines);
    int32_t n = 0;
    for (const char c : lines)
        if (c == '\n') ++n;
    std::string entry = "#" + std::to_string(n) + "\r\nSubject: " + subject + "\r\nFrom: " + from + "\r\nDate: " +
                        sent + "\r\n";
    if (!replyTo.empty()) entry += "Reply-To: " + replyTo + "\r\n";
    std::string body;
    int32_t cursor = 0;
    GetMessageBodyText(FileName, body, 0, cursor, {}, nullptr, 0, false, false, nullptr, false, false, nullptr,
                       nullptr);
    entry += "\r\n" + body + "\r\n";
    SaveStringToFile(entry, folder + date + ".tmp", false, /*Append=*/true, false, false);
}

bool StoreInListMailbox(TSMTPConnection& Conn, const TUserSetting& List) {
    const std::string target = "<" + ExtractEmailAddress(GetRecipientItem(Conn.Recipient, Conn.CurrentRecipient)) + ">";
    const TSharedSettings& settings = SharedSettings();
    const bool spam = settings.AntiSpamEnabled && IsRecipientSpam(Conn, Conn.CurrentRecipient);
    const bool folder = spam && IsAntiSpamEnabled(target, &List, false) &&
                        (List.GSpamFolder == sfmFolder || (List.GSpamFolder == sfmDefault && settings.SpamFolderDefault));
    return DeliverToMailbox(Conn, target, List, folder, {}, 0, spam, false);
}

class TListThread : public TSafeThread {
public:
    explicit TListThread(std::unique_ptr<TListRun> Run) : TSafeThread(false), FRun(std::move(Run)) {
        SetFreeOnTerminate(true);
    }

protected:
    void Execute() override {
        {
            // Starts only once its creator has left lock 0.
            TNamedLockGuard lock(ListStartLock, "MailingListUnit_828");
        }
        Trace("Starting mailinglist thread");
        try {
            RunListDistribution(*FRun);
        } catch (const std::exception& e) {
            LogException("TListThread", e);
        }
        FRun.reset();
        std::lock_guard<std::mutex> g(RunningLock);
        --RunningThreads;
        RunningChanged.notify_all();
    }

private:
    std::unique_ptr<TListRun> FRun;
};

// The record for the next copy; MessageSize is the message's when known.
void PrepareCopy(TListRun& Run, int64_t MessageSize = -1) {
    TSMTPConnection& c = *Run.Conn;
    // A failed delivery run leaves the record it made with the copy.
    if (c.DedupeObject && c.DedupeObject != Run.DedupeObject) TDedupeObject::Release(c.DedupeObject);
    c = TSMTPConnection();
    const TUserSetting& list = *Run.User;
    switch (list.ListSender) {
    case lsEmpty: c.Public.From = "<>"; break;
    case lsSender: c.Public.From = ExtractEmailAddress(Run.From); break;
    default: c.Public.From = ExtractEmailAddress(GetPrimaryAlias(list.OwnerAddress.View())); break;
    }
    c.Public.RecurseCount = static_cast<uint16_t>(Run.Recurse);
    c.FileName = Run.FileName;
    c.State = stDataDone;
    c.Public.RemoveAddressFile = Run.RemoveAddressFile.substr(0, 127);
    c.Public.IsRemoveList = !Run.RemoveAddressFile.empty();
    c.Public.IsSpam = Run.IsSpam;
    c.Public.MsgID = NewUniqueID().substr(0, 31);
    c.Public.OriginalMsgID = Run.OriginalMsgID.substr(0, 31);
    c.Public.IsLocalUser = 1;
    c.Public.IsLocal = 1;
    c.Public.LocalUser = list;
    c.Public.LocalUserEmail = ListLocalPart(list) + "@" + Run.DomainStr;
    c.Public.Size = static_cast<int32_t>(
        std::max<int64_t>(0, MessageSize >= 0 ? MessageSize : FileSizeByName(Run.FileName, false)));
    c.DedupeObject = Run.DedupeObject;
    c.Public.FileChangesDone = 1;
    c.Public.IsLocalIP = Run.IsLocalIP;
    c.Public.SkipBypassLocalUntrusted = 1;
}

// A copy's mark in the journal's processed list.
std::string ProcessedPiece(std::string_view Recipients) { return URLEncode(Recipients) + ";"; }

struct TDistribution {
    explicit TDistribution(TListRun& R) : Run(R) {}

    TListRun& Run;
    std::unordered_set<std::string> Processed;
    int32_t WindowCount = 0;
    TDateTime WindowEnd = 0;
    bool SendNow = false;
    bool Failed = false;  // a copy was not handed over
    // The statistics of the copies are written together, every
    // StatisticsEvery copies, before a rate wait and at the end: one flushed
    // update per copy cost more than writing the copy's queue file. A
    // process killed meanwhile loses the counts of at most that many copies.
    TUserStatisticsBatch Statistics;
    int32_t CopiesCounted = 0;
    static constexpr int32_t StatisticsEvery = 16;
    // The journal stays open through the run: a copy's mark is one write,
    // not an open, a write and a close. Opened for appending, as the append
    // by name is: a mark goes to the end as the file then stands, so the
    // marks another writer of the journal added meanwhile are never written
    // over. Marks are not flushed (a killed process leaves them in the file;
    // the queue file before each is).
    TFile JournalOut;
    bool JournalOpen = false;
    bool JournalByName = false;
    // The sending service is woken for the run's queue files as a batch,
    // not once per copy.
    TQueueWakeBatch Wakes;

    // The message as read once for every copy (Kept): each queue file then
    // costs one write instead of a read of the message, and every copy holds
    // the same text even when the file changes meanwhile. Only while no
    // member's copy edits the file (SeparateTo, EditSentDate, personal
    // fields, system variables).
    std::string KeptText;
    bool Kept = false;

    ~TDistribution() { CloseJournal(); }

    void KeepMessage() {
        const TUserSetting& list = *Run.User;
        if (list.SeparateTo || list.EditSentDate || list.ListSubject || Run.Fields) return;
        const int64_t size = FileSizeByName(Run.FileName, false);
        if (size < 0 || size > MaxKeptMessage) return;
        bool incomplete = true;
        LoadFileToString(Run.FileName, false, false, false, &incomplete, KeptText);
        Kept = !incomplete;
        if (!Kept) KeptText.clear();
    }
    int64_t KeptSize() const { return Kept ? static_cast<int64_t>(KeptText.size()) : -1; }

    void CloseJournal() {
        if (!JournalOpen) return;
        JournalOpen = false;
        CloseFile(JournalOut);
        IOResult();
    }

    std::string Piece, Handed;  // scratch of MarkProcessed and HandOver, their room kept
    void MarkProcessed(const std::string& Recipients) {
        if (Run.Journal.empty()) return;
        if (!JournalOpen && !JournalByName) {
            JournalOpen = OpenFileForWriting(JournalOut, Run.Journal, /*Append=*/true, false);
            if (!JournalOpen) {
                IOResult();
                JournalByName = true;
            }
        }
        if (!JournalOpen) {
            AppendJournalProcessed(Run.Journal, Recipients);
            return;
        }
        // ProcessedPiece(Recipients), made in room kept from one copy to the
        // next.
        std::string& piece = Piece;
        piece.clear();
        AppendURLEncoded(piece, Recipients);
        piece += ';';
        int32_t done = 0;
        try {
            // Written in one call, as the append by name is.
            BlockWrite(JournalOut, piece.data(), static_cast<int32_t>(piece.size()), &done);
        } catch (const std::exception&) {
            done = -1;
        }
        if (IOResult() == 0 && done == static_cast<int32_t>(piece.size())) return;
        // This mark and the ones that follow go by name, as they would
        // without the handle: a mark dropped here would send its copy to the
        // members again on a resume. Bytes the failed write left are a cut
        // piece, which the resume reads as such.
        CloseJournal();
        JournalByName = true;
        AppendJournalProcessed(Run.Journal, Recipients);
    }

    std::string ListAddress() const { return ListLocalPart(*Run.User) + "@" + Run.DomainStr; }

    // Whether each domain is local, and the primary host name, are asked
    // once per distribution: a member of a list of 10,000 would otherwise
    // ask the domain table again and again for the same hundred domains.
    // Within one rate window the run routes every member by the tables as
    // they stood when it first met the domain.
    std::unordered_map<std::string, bool> LocalDomains;
    std::string PrimaryHost;
    bool PrimaryHostKnown = false;
    std::string Sender;  // bare and lower-cased, for SendToSender
    bool SenderKnown = false;

    std::string Domain;  // scratch of InLocalDomain, its room kept
    bool InLocalDomain(const std::string& Address) {
        GetAddressDomain(Address, Domain);
        const auto kept = LocalDomains.find(Domain);
        if (kept != LocalDomains.end()) return kept->second;
        const bool local = IsLocalDomain(Domain, false);
        LocalDomains.emplace(Domain, local);
        return local;
    }

    // The address a member is added under (the host-routed form with
    // ListsR), and whether it is in a local domain. The result is Address
    // itself or HostRouted, valid until the next call.
    std::string HostRouted;
    const std::string& Routed(const std::string& Address, bool& Local) {
        Local = InLocalDomain(Address);
        if (!Run.User->ListsR || !Local) return Address;
        if (!PrimaryHostKnown) {
            GetPrimaryHostName(PrimaryHost);
            PrimaryHostKnown = true;
        }
        HostRouted.assign(1, '@').append(PrimaryHost).append(1, ':').append(Address);
        return HostRouted;
    }

    // Lower is AnsiLowerCase(Address), and RoutedAddress and Local are
    // Routed(Lower) as the caller found them for the member's key: routing
    // it again would give the same, as the domain answers stay until the
    // next hand-over.
    void AddRecipient(const std::string& Line, const std::string& Address, const std::string& Lower,
                      const std::string& RoutedAddress, bool Local) {
        const TUserSetting& list = *Run.User;
        TSMTPConnection& c = *Run.Conn;
        if (Address.empty()) return;
        const std::string& a = Lower;
        if (list.CheckMailbox) {
            auto account = std::make_unique<TUserSetting>();
            if (LookupAccount(a, *account, true, nullptr, false)) {
                std::string primary;
                GetAccountPrimaryAddress(*account, {}, primary);
                if (!CheckAccountQuota(*account, primary, GetAddressDomain(primary), c.Public.Size) ||
                    !CheckInboxCountLimit(*account))
                    return;
            }
        }
        if (!list.SendToSender) {
            if (!SenderKnown) {
                Sender = AnsiLowerCase(ExtractEmailAddress(Run.From));
                SenderKnown = true;
            }
            if (a == Sender) return;
        }
        c.Recipient.append(1, '<').append(RoutedAddress) += ">;";
        ++c.Public.Recipients;
        if (list.SeparateTo) {
            SendNow = true;
            const std::string written = Trim(std::string_view(Line).substr(0, Line.find(';')));
            std::string to = Run.PreparedTo.empty() ? written : written + ",\r\n" + Run.PreparedTo;
            if (HasHighBytes(to)) to = AddressListValue(to);
            TShortString<255> file;
            file = Run.FileName;
            SetListHeader(file, "To: ", to, false, {});
            Run.FileName = file.Str();
            c.FileName = Run.FileName;
        }
        if (list.EditSentDate) {
            std::string date;
            NowRFC822Date(false, false, date);
            TShortString<255> file;
            file = Run.FileName;
            SetListHeader(file, "Date: ", date, false, {});
            Run.FileName = file.Str();
            c.FileName = Run.FileName;
        }
        if (Run.Fields) {
            SendNow = true;
            std::string personal;
            PersonalizeMessage(Run.FileName, Run.FieldText, personal, Run);
            c.FileName = personal;
        }
        if (list.ListBatch != 0 && !Local) {
            ++WindowCount;
            if (static_cast<uint32_t>(WindowCount) >= list.ListBatch) SendNow = true;
        }
    }

    void HandOver(bool Last) {
        const TUserSetting& list = *Run.User;
        TSMTPConnection& c = *Run.Conn;
        if (!(c.Public.Recipients >= MaxCopyRecipients || SendNow || Last)) return;
        const std::string f = c.FileName.Str();
        // A copy whose members were all left out has nothing to hand over
        // and nothing to mark.
        if (c.Public.Recipients > 0) {
            // Restricted: "%%exec" and "%%include" written in a post would
            // otherwise run a command or mail a server file to every member.
            if (list.ListSubject) ExpandSystemVariablesInFile(c, f + ".tmp", /*Restricted=*/true);
            if (Tracing()) Trace("Sending to " + c.Recipient);
            std::string& recipients = Handed;  // the copy's list, as the reset clears it
            recipients.assign(c.Recipient);
            std::optional<TKeptMessageScope> kept;
            if (Kept && f == Run.FileName) kept.emplace(Run.FileName, KeptText);
            const bool handed = FinishAll(c, /*DeleteAfter=*/false, /*ResetAfter=*/true, ListAddress(),
                                          /*SkipDeliveryAgent=*/false, /*ApplyFileChanges=*/false,
                                          /*LogDelivery=*/true);
            // Only a copy the delivery run took is marked: a failed one stays
            // unmarked, and its journal is kept for the resume.
            if (handed) MarkProcessed(recipients);
            else Failed = true;
            if (list.ListSubject) MoveFileReplace(f + ".tmp", f, false);
            if (++CopiesCounted >= StatisticsEvery) {
                CopiesCounted = 0;
                Statistics.Commit();
            }
        }
        if (Run.Fields && f != Run.FileName) DeleteFile(f, false);
        if (list.ListBatch != 0 && static_cast<uint32_t>(WindowCount) >= list.ListBatch) {
            CopiesCounted = 0;
            Statistics.Commit();
            Wakes.Flush();
            Trace("Waiting due limit on msg per second Begin");
            while (ListNow() < WindowEnd) ListSleep(1000);
            WindowCount = 0;
            WindowEnd = ListNow() + 1.0 / 1440;
            // A run held to its rate may last hours: the domains and the host
            // name are asked afresh after each wait.
            LocalDomains.clear();
            PrimaryHostKnown = false;
            Trace("Waiting due limit on msg per second End");
        }
        SendNow = false;
        PrepareCopy(Run, KeptSize());
    }

    void NotifyOwner() {
        const TUserSetting& list = *Run.User;
        std::string sender;
        GetMailerDaemonAddress(Run.DomainStr, sender);
        const std::string text = "Mailing list " + ListAddress() + " exceeds the max number of members (" +
                                 std::to_string(list.MaxMembers) + ")";
        SendNotificationMessage(nullptr, sender, list.OwnerAddress.View(), text, text, false, sstEmail, false);
    }
};

} // namespace

void PrepareListRun(const TListThreadArgs& Args, TListRun& Run) {
    *Run.User = *Args.User;
    const TUserSetting& list = *Run.User;
    Run.FileName = Args.FileName;
    Run.From = Args.From;
    Run.Digest = Args.Digest;
    Run.BypassRights = Args.BypassRights;
    Run.IsSpam = Args.IsSpam;
    Run.IsLocalIP = Args.IsLocalIP;
    Run.OriginalMsgID = Args.OriginalMsgID;
    Run.DedupeObject = Args.DedupeObject;
    if (Run.DedupeObject) Run.DedupeObject->Retain();
    Run.Journal = Args.JournalFile;
    Run.JournalClaim = Args.JournalClaim;
    Run.Processed = Args.Processed;
    Run.PreparedTo = Args.PreparedTo;
    Run.ListFile.clear();
    if (list.SendAllLists == alListFile) {
        ApplyListRemovals(Args.ListFile, false, Run);
        std::string copy;
        GetUniqueTempFileName(".tmp", false, copy);
        if (CopyFile(Args.ListFile, copy, false, false)) Run.ListFile = copy;
    } else if (list.SendAllLists == alODBC) {
        Run.ListFile = Args.ListFile;
        ApplyListRemovals(GetDeadAddressesFile(Args.DomainStr, list.Alias.View()), true, Run);
    }
    Run.Fields = list.Personalized != 0;
    Run.Recurse = Args.Recurse;
    Run.DomainStr = Args.DomainStr;
    Run.AllUsers = list.SendAllLists != alListFile;
    Run.DefaultRights = list.DefaultRights;
    if (!list.RemoveDeadAddresses) Run.RemoveAddressFile.clear();
    else if (list.SendAllLists == alODBC) Run.RemoveAddressFile = GetDeadAddressesFile(Args.DomainStr, list.Alias.View());
    else Run.RemoveAddressFile = Args.ListFile;
}

void RunListDistribution(TListRun& Run) {
    // Let go last, after the journal is deleted: a resume that takes the
    // claim then finds no journal to distribute again.
    struct TClaimGuard {
        TListRun& R;
        ~TClaimGuard() {
            ReleaseListJournalClaim(R.JournalClaim);
            R.JournalClaim = -1;
        }
    } claim{Run};
    TDistribution d(Run);
    try {
        TStringArray items;
        SplitToArray(Run.Processed, ';', items, true);
        for (const std::string& item : items) d.Processed.insert(AnsiLowerCase(ExtractEmailAddress(item)));
        d.WindowEnd = ListNow() + 1.0 / 1440;
        Run.Conn = std::make_unique<TSMTPConnection>();
        d.KeepMessage();
        PrepareCopy(Run, d.KeptSize());
        LoadListMembers(Run);
        if (SharedSettings().DuplicateListMembers) MergeDuplicateMembers(Run);
        int32_t n = Run.Members->GetCount();
        Trace(std::to_string(n) + " mailinglist members found");
        if (Run.User->MaxMembers > 0 && Run.User->MaxMembers < n) {
            n = Run.User->MaxMembers;
            d.NotifyOwner();
        }
        std::string lower;
        for (int32_t i = 0; i < n; ++i) {
            // The member list stays as loaded through the loop.
            const std::string& line = Run.Members->Get(i);
            std::string address(line), rights;
            SplitMemberLine(address, rights, true);
            bool local = false;
            // Lower-cased once for the key, the resume check and the
            // recipient, into room kept from one member to the next.
            lower.assign(address);
            for (char& c : lower) c = AnsiLowerChar(c);
            // The key is the member's address as the journal records it
            // (bare, lower-cased, host-routed with ListsR): a member written
            // with a display name is then skipped as well on a resume.
            const std::string& key = d.Routed(lower, local);
            if (!address.empty() && !d.Processed.empty() && (d.Processed.count(key) || d.Processed.count(lower))) {
                if (Tracing()) Trace("Mailinglist Re-Processing - Skipping " + line);
                continue;
            }
            // The member loop builds no trace texts unless they are written.
            if (Tracing()) Trace("Processing item " + line + " Begin");
            if (Run.Fields) {
                TStringArray parts;
                SplitToArray(line, ';', parts);
                Run.FieldText = "&" + (parts.size() > 2 ? parts[2] : std::string()) + "&";
            }
            if (!Run.BypassRights) {
                const int32_t r = GetMemberRights(rights, Run.DefaultRights);
                const bool stays = Run.Digest ? (r & MemberDigest) != 0
                                              : (r & MemberReceivesAll) != 0 && (r & MemberDigest) == 0;
                if (!stays) address.clear();
            }
            d.AddRecipient(line, address, lower, key, local);
            if (Tracing()) Trace("Processing item " + (address.empty() ? std::string() : key) + " End");
            d.HandOver(i + 1 == n);
            d.Wakes.Due();
        }
        if (Run.Conn->Public.Recipients > 0) d.HandOver(true);
    } catch (const std::exception& e) {
        LogException("RunListDistribution", e);
        d.Failed = true;
    }
    d.Statistics.Commit();
    d.Wakes.Flush();
    d.CloseJournal();
    DeleteFile(Run.FileName, false);
    // A journal whose members were not all served stays for the resume at
    // the next start.
    if (!d.Failed) DeleteListJournal(Run.Journal);
    if (Run.Conn && Run.Conn->DedupeObject && Run.Conn->DedupeObject != Run.DedupeObject)
        TDedupeObject::Release(Run.Conn->DedupeObject);
    if (Run.DedupeObject) TDedupeObject::Release(Run.DedupeObject);
    Run.Conn.reset();
}

bool StartListThread(const TListThreadArgs& Args) {
    TNamedLockGuard lock(ListStartLock, "MailingListUnit_1307");
    try {
        auto run = std::make_unique<TListRun>();
        PrepareListRun(Args, *run);
        {
            std::lock_guard<std::mutex> g(RunningLock);
            ++RunningThreads;
        }
        try {
            NewSafeThread<TListThread>(std::move(run));
        } catch (...) {
            std::lock_guard<std::mutex> g(RunningLock);
            --RunningThreads;
            RunningChanged.notify_all();
            throw;
        }
        return true;
    } catch (const std::exception& e) {
        LogException("SendToMailingList", e);
        return false;
    }
}

// ---- The journal ----

namespace {

std::string JournalClaimName(std::string_view Journal) { return std::string(Journal) + ".lock"; }

// The journal copy a file of the folder belongs to: a copy's name ends in
// ".tmp", and a temporary file of the copy or of its journal adds ".cpy..."
// or ".journal..." to it. Found from the end: a node suffix in the name
// may hold ".tmp" itself.
std::string JournalCopyOf(const std::string& Name) {
    constexpr std::string_view copyEnd = ".tmp";
    if (Name.size() > copyEnd.size() && Name.compare(Name.size() - copyEnd.size(), copyEnd.size(), copyEnd) == 0)
        return Name;
    size_t at = std::string::npos;
    for (const char* tail : {".tmp.cpy", ".tmp.journal."}) {
        const size_t found = Name.rfind(tail);
        if (found != std::string::npos && (at == std::string::npos || found > at)) at = found;
    }
    if (at == std::string::npos) at = Name.rfind(".tmp.");
    return at == std::string::npos ? Name : Name.substr(0, at + copyEnd.size());
}

} // namespace

int32_t ClaimListJournal(std::string_view Journal) { return CreateLockFile(JournalClaimName(Journal), false); }

void ReleaseListJournalClaim(int32_t Claim) {
    if (Claim >= 0) ReleaseLockFile(Claim);
}

std::string CreateListJournal(TSMTPConnection& Conn, const TUserSetting& List, std::string_view MemberSource,
                              std::string_view Domain, std::string_view CopyName, int32_t& Claim, bool& Busy) {
    Claim = -1;
    Busy = false;
    // Without a queue folder the journal would land in the current folder.
    if (GetMailQueuePath().empty()) return {};
    const std::string folder = GetMailQueuePath() + "_mailinglists\\";
    std::string copy;
    // Departure: the journal has a claim, a lock file beside it, without
    // which two processes resuming it (or a resume beside the live run)
    // would each send every unmarked member a copy. It comes before the
    // copy: a resume starting meanwhile neither takes the journal nor sweeps
    // its copy as an orphan. Every journal is made and deleted under its
    // claim, so no other run can make a new one under the name a run
    // deletes.
    if (CopyName.empty()) {
        // A fresh name is claimed elsewhere only while a resume's sweep
        // holds its left-over lock file for a moment: the next name serves.
        for (int attempt = 0; attempt < 10 && Claim < 0; ++attempt) {
            GetUniqueFileName(folder, ".tmp", false, {}, copy);
            Claim = ClaimListJournal(copy + ".journal");
            if (Claim < 0 && GetLastError() != ERROR_SHARING_VIOLATION) break;
        }
    } else {
        CreateDirectoryTree(folder, false);
        copy = folder + std::string(CopyName);
        Claim = ClaimListJournal(copy + ".journal");
        // A run of another process distributes this very message (a
        // release's journal, resumed there): it is not written over.
        Busy = Claim < 0 && GetLastError() == ERROR_SHARING_VIOLATION;
        if (Busy) {
            LogLine(ltError, "SYSTEM", "Mailing List journal in use by another run " + copy + ".journal", 1);
            return {};
        }
    }
    if (Claim < 0) {
        LogLine(ltError, "SYSTEM", "Unable to claim Mailing List journal " + copy + ".journal", 1);
        return {};
    }
    const auto fail = [&Claim] {
        ReleaseListJournalClaim(Claim);
        Claim = -1;
        return std::string();
    };
    // The journal's copy stands for the message until every member has it.
    if (!CopyFileSafe(Conn.FileName.View(), copy, false, /*ViaTemp=*/true, false)) {
        LogLine(ltError, "SYSTEM", "Unable to create Mailing List journal (move) " + copy, 1);
        return fail();
    }
    std::string dedupe;
    if (Conn.DedupeObject) Conn.DedupeObject->_Export(dedupe);
    const std::string line = "mailfile=" + URLEncode(copy) + "&from=" + URLEncode(Conn.Public.From.View()) +
                             "&fs=" + URLEncode(MemberSource) + "&domainstr=" + URLEncode(Domain) +
                             "&recursecount=" + std::to_string(Conn.Public.RecurseCount) +
                             "&useremail=" + URLEncode(GetPrimaryAlias(List.Alias.View()) + "@" + std::string(Domain)) +
                             "&isspam=" + (IsMessageSpam(Conn) ? "1" : "0") + "&msgid=" +
                             URLEncode(Conn.Public.MsgID.View()) + "&dedupedata=" + URLEncode(dedupe) +
                             "&islocalip=" + (Conn.Public.IsLocalIP ? "1" : "0") + "&processed=";
    const std::string journal = copy + ".journal";
    // Written whole or not at all: a resume never reads a cut first line.
    if (!SaveStringToFile(line, journal, false, false, false, /*SafeReplace=*/true)) {
        LogLine(ltError, "SYSTEM", "Unable to create Mailing List journal " + journal, 1);
        DeleteFile(copy, false);
        return fail();
    }
    return journal;
}

bool AppendJournalProcessed(std::string_view Journal, std::string_view Recipients) {
    if (Journal.empty()) return true;
    return SaveStringToFile(ProcessedPiece(Recipients), Journal, false, /*Append=*/true, false, false);
}

void DeleteListJournal(std::string_view Journal) {
    if (Journal.empty()) return;
    DeleteFile(Journal, false);
    const size_t dot = Journal.rfind('.');
    if (dot != std::string_view::npos) DeleteFile(Journal.substr(0, dot), false);
}

// ---- Preparation ----

namespace {

// The member source text M of a list.
std::string MemberSourceText(const TUserSetting& List) {
    const std::string_view file = List.MailingListFile.View();
    if (List.SendAllLists == alODBC) {
        TStringArray parts;
        SplitToArray(file, ';', parts);
        return (parts.empty() ? std::string() : parts[0]) + ";" + (parts.size() > 2 ? parts[2] : std::string());
    }
    std::string path;
    ExpandConfigPath(file.substr(0, file.find(';')), "", false, false, path);
    return path;
}

// The release's claim takes its handed-over name, flushed to the disk;
// Conn's FileName follows it. True once the claim has that name.
bool HandOverRelease(const TListRelease& Release, TSMTPConnection& Conn) {
    // A folder flush that fails still leaves the new name.
    if (!MoveFileEx(Release.Claim, Release.HandedOver, MOVEFILE_WRITE_THROUGH, false) &&
        (FileExistsByName(Release.Claim, false) || !FileExistsByName(Release.HandedOver, false))) {
        LogLine(ltError, "SYSTEM", "Unable to mark a released list message handed over " + Release.Claim, 1);
        return false;
    }
    if (Conn.FileName.View() == Release.Claim) Conn.FileName = Release.HandedOver;
    return true;
}

// Undoes HandOverRelease for a distribution that did not start.
void TakeBackRelease(const TListRelease& Release, TSMTPConnection& Conn) {
    const bool back = MoveFileEx(Release.HandedOver, Release.Claim, MOVEFILE_WRITE_THROUGH, false) ||
                      FileExistsByName(Release.Claim, false);
    if (back && Conn.FileName.View() == Release.HandedOver) Conn.FileName = Release.Claim;
}

void SplitSubjectSetting(std::string_view Value, std::string& Prefix, std::string& Headers) {
    const size_t ff = Value.find('\xFF');
    const size_t at = ff != std::string_view::npos ? ff : Value.find('|');
    Prefix = std::string(Value.substr(0, at));
    Headers = at == std::string_view::npos ? std::string() : std::string(Value.substr(at + 1));
}

} // namespace

bool SendToMailingList(TSMTPConnection& Conn, const TUserSetting& List, std::string_view Domain,
                       const TListRelease* Release) {
    const std::string domain = Domain.empty() ? GetDomainName(0) : std::string(Domain);
    // The caller's file is never deleted here: the delivery run keeps the
    // name it was handed. Files made by the edits below replace each other.
    const std::string original = Conn.FileName.Str();
    try {
        if (List.SetSender != mhsOff) {
            const std::string s = GetFileHeaderValue(Conn.FileName.View(), "From:");
            const char* target = List.SetSender == mhsBoth ? "From: "
                                 : List.ValueMode == mhvFrom ? "Reply-To: "
                                                             : "From: ";
            SetListHeader(Conn.FileName, target, s, false, original);
            if (List.SetSender == mhsBoth) SetListHeader(Conn.FileName, "Reply-To: ", s, false, original);
        }
        if (List.SetValue != mhsOff) {
            const std::string_view value = List.HeaderValue.View();
            const size_t bar = value.find('|');
            const char* target = List.SetValue == mhsBoth ? "From: "
                                 : List.ValueMode == mhvFrom ? "From: "
                                                             : "Reply-To: ";
            SetListHeader(Conn.FileName, target, AddressListValue(value.substr(0, bar)), false, original);
            if (List.SetValue == mhsBoth)
                SetListHeader(Conn.FileName, "Reply-To: ",
                              AddressListValue(bar == std::string_view::npos ? std::string_view() : value.substr(bar + 1)),
                              false, original);
        }
        std::string prefix, headers;
        SplitSubjectSetting(List.AddToSubject.View(), prefix, headers);
        if (!prefix.empty()) {
            const std::string count = GetHeaderValueEx({}, "Subject:", hvCount, {}, Conn.FileName.View());
            if (count.empty() || count == "0") {
                AddMessageHeader(Conn.FileName, "Subject: ", QEncodeIfNeeded(prefix), Conn.FileName.View() != original);
            } else {
                const std::string subject = DecodeHeaderText(GetFileHeaderValue(Conn.FileName.View(), "Subject:"));
                if (AnsiLowerCase(subject).find(AnsiLowerCase(prefix)) == std::string::npos) {
                    std::string changed = prefix + " " + subject;
                    if (HasHighBytes(changed)) changed = EncodeHeaderWord(TrimRight(changed), "utf-8", teQuotedPrintable);
                    SetListHeader(Conn.FileName, "Subject: ", changed, false, original);
                }
            }
        }
        if (!headers.empty()) {
            // The list's settings are its owner's text: restricted.
            if (headers.find('%') != std::string::npos)
                headers = ExpandSystemVariables(Conn, headers, /*Restricted=*/true, false);
            headers = Trim(headers) + "\r\n";
            size_t start = 0;
            while (start < headers.size()) {
                size_t end = headers.find('\n', start);
                if (end == std::string::npos) end = headers.size();
                std::string line = Trim(std::string_view(headers).substr(start, end - start));
                start = end + 1;
                if (line.empty()) break;
                std::string collapsed;
                for (const char c : line)
                    if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed += c;
                const size_t blank = collapsed.find(' ');
                std::string name = collapsed.substr(0, blank);
                // A word without its colon would make a line no reader takes
                // for a header field, ending the header there.
                if (name.back() != ':') name += ':';
                const std::string value = blank == std::string::npos ? std::string() : collapsed.substr(blank + 1);
                SetListHeader(Conn.FileName, name + " ", value, true, original);
            }
        }
        if (List.DigestConfirmed) FileDigestCopy(Conn.FileName.Str(), domain, List);
        const std::string_view header = List.HeaderFile.View(), footer = List.FooterFile.View();
        if (!((header.empty() || header == ";") && (footer.empty() || footer == ";"))) {
            std::string h, f, out, target;
            ExpandConfigPathPair(header, {}, false, h);
            ExpandConfigPathPair(footer, {}, false, f);
            GetUniqueTempFileName(".tmp", false, target);
            // Departure: a copy whose name the connection cannot hold
            // whole would be cut there, lost (with the message, when it
            // replaced its source) and left behind. The message goes
            // without the templates.
            if (target.size() > sizeof(Conn.FileName.Chars))
                LogLine(ltError, "SYSTEM", "Header and footer left out, working file name too long: " + target, 1);
            else if (AddHeaderFooter(Conn.FileName.View(), h, f, &Conn, Conn.FileName.View() != original, target,
                                     false, out))
                Conn.FileName = out;
        }
        if ((List.GroupwareFlags & 1) && (List.GroupwareFlags & 4)) {
            // Departure: a message the mailbox did not take is reported, so
            // that the caller keeps it instead of losing it.
            if (!StoreInListMailbox(Conn, List)) return false;
            if (Release) HandOverRelease(*Release, Conn);
            return true;
        }
        std::string copy;
        GetUniqueTempFileName(".tmp", false, copy);
        // Departure: without its copy nothing is distributed; the caller is
        // told, so that the message (or a released one's claim) is kept.
        if (!CopyFile(Conn.FileName.View(), copy, false, false)) {
            LogLine(ltError, "SYSTEM", "Unable to copy the mailing list message " + copy, 1);
            return false;
        }
        const std::string source = MemberSourceText(List);
        // A release's journal is named after its claim, for the start-up to
        // find. One left by an earlier run of the reply served nobody yet:
        // the thread starts only once the release is handed over.
        const std::string journalCopy =
            Release ? Release->Claim.substr(Release->Claim.find_last_of("\\/") + 1) + ".tmp" : std::string();
        TListThreadArgs args;
        bool busy = false;
        args.JournalFile = CreateListJournal(Conn, List, source, domain, journalCopy, args.JournalClaim, busy);
        // Departure: a release whose journal another process's run holds
        // is that run's to distribute, not started again without a journal;
        // the caller keeps the message (its claim stays) and the reply,
        // tried again, finds it handed over.
        if (busy) {
            DeleteFile(copy, false);
            return false;
        }
        // Until the thread has it, the claim is let go here: after the
        // journal is deleted, or, when something raises, with the journal
        // left for a later resume.
        struct TClaimHeld {
            int32_t& Claim;
            ~TClaimHeld() { ReleaseListJournalClaim(Claim); }
        } held{args.JournalClaim};
        args.FileName = copy;
        args.From = Conn.Public.From.Str();
        args.ListFile = source;
        args.DomainStr = domain;
        args.Recurse = Conn.Public.RecurseCount;
        args.User = &List;
        args.IsSpam = IsMessageSpam(Conn);
        args.OriginalMsgID = Conn.Public.MsgID.Str();
        args.DedupeObject = Conn.DedupeObject;
        args.IsLocalIP = Conn.Public.IsLocalIP;
        args.PreparedTo = PrepareToText(Conn.FileName.View(), ListLocalPart(List) + "@" + domain);
        // A release counts as handed over once the journal holds it and
        // before the thread can end and delete that journal: the reply
        // delivered again after a crash then finds it handed over, never a
        // claim whose distribution has already run.
        if (Release && !HandOverRelease(*Release, Conn)) {
            DeleteListJournal(args.JournalFile);
            DeleteFile(copy, false);
            return false;
        }
        if (!StartListThread(args)) {
            DeleteListJournal(args.JournalFile);
            DeleteFile(copy, false);
            if (Release) TakeBackRelease(*Release, Conn);
            return false;
        }
        args.JournalClaim = -1;  // the thread's now
        return true;
    } catch (const std::exception& e) {
        LogException("SendToMailingList", e);
        return false;
    }
}

// ---- Resume ----

int32_t ResumeListJournals() {
    if (GetMailQueuePath().empty()) return 0;
    const std::string folder = GetMailQueuePath() + "_mailinglists\\";
    std::vector<std::string> journals, claims, others;
    const auto endsWith = [](const std::string& Name, std::string_view End) {
        return Name.size() > End.size() && Name.compare(Name.size() - End.size(), End.size(), End) == 0;
    };
    TSearchRec sr;
    if (FindFirst(folder + "*", faAnyFile, sr) == 0) {
        do {
            if (sr.Name.empty() || sr.Name[0] == '.' || (sr.Attr & (faDirectory | faSymLink))) continue;
            if (endsWith(sr.Name, ".journal")) journals.push_back(sr.Name);
            else if (endsWith(sr.Name, ".journal.lock")) claims.push_back(sr.Name);
            else others.push_back(sr.Name);
        } while (FindNext(sr) == 0);
        FindClose(sr);
    }
    std::sort(journals.begin(), journals.end());
    // A copy without its journal is one whose journal was never written: its
    // message was not taken, and the sender sends it again. Any other file is
    // a temporary one an interrupted write of a copy or journal left. Every
    // such file starts with its copy's name; while that journal's claim is
    // held, a run of another process (or of this one) is writing them now.
    for (const std::string& name : others) {
        const std::string owner = JournalCopyOf(name);
        if (name == owner && std::binary_search(journals.begin(), journals.end(), name + ".journal")) continue;
        const std::string journal = folder + owner + ".journal";
        const int32_t claim = ClaimListJournal(journal);
        if (claim < 0) continue;
        if (name != owner || !FileExistsByName(journal, false)) DeleteFile(folder + name, false);
        ReleaseListJournalClaim(claim);
    }
    // A lock file without its journal was left by a process that ended
    // between deleting the journal and letting its claim go.
    for (const std::string& name : claims) {
        const std::string journal = name.substr(0, name.size() - 5);
        if (std::binary_search(journals.begin(), journals.end(), journal)) continue;
        const int32_t claim = ClaimListJournal(folder + journal);
        if (claim >= 0) ReleaseListJournalClaim(claim);
    }
    int32_t started = 0;
    for (const std::string& name : journals) {
        const std::string journal = folder + name;
        // A journal another run holds (a start at the same time, or the
        // run that wrote it, still alive) is left to that run; a killed
        // run's claim went with its process.
        const int32_t claim = ClaimListJournal(journal);
        if (claim < 0) {
            if (GetLastError() != ERROR_SHARING_VIOLATION)
                LogLine(ltError, "SYSTEM", "Unable to claim Mailing List journal " + journal, 1);
            continue;
        }
        // Until the thread has it, the claim is let go on every way out.
        struct TClaimHeld {
            int32_t Claim;
            ~TClaimHeld() { ReleaseListJournalClaim(Claim); }
        } held{claim};
        // Its run may have finished between the listing and the claim.
        if (!FileExistsByName(journal, false)) continue;
        // The message copy is the journal's own name without ".journal",
        // never a path read from the line: only files of this folder serve.
        const std::string mailFile = journal.substr(0, journal.size() - 8);
        std::string line;
        LoadFileToString(journal, false, false, false, nullptr, line);
        TListJournalValues v;
        auto account = std::make_unique<TUserSetting>();
        if (!ParseListJournal(line, v) || !FileExistsByName(mailFile, false) ||
            !LookupAccount(v.UserEmail, *account, true, nullptr, false) ||
            (account->Attribute != aaMailingList && account->Attribute != aaGroup)) {
            LogLine(ltError, "SYSTEM", "Unable to resume Mailing List journal " + journal, 1);
            continue;
        }
        // The domain is the looked-up list's own: the line's domain names the
        // list folder (dead addresses), and a different one would reach
        // outside the mail folder.
        std::string domain = GetAddressDomain(v.UserEmail);
        if (domain.empty()) domain = GetDomainName(0);
        // A release whose journal was written just before a crash is handed
        // over now, before its reply can come back and find its claim.
        SettleJournalledRelease(*account, domain, name.substr(0, name.size() - 8));
        // The run works on a copy of its own: the journal's copy stays until
        // the run has served every member.
        std::string copy;
        GetUniqueTempFileName(".tmp", false, copy);
        if (!CopyFile(mailFile, copy, false, false)) continue;
        TListThreadArgs args;
        args.FileName = copy;
        args.From = v.From;
        // The member source is the list's own, whatever the line says.
        args.ListFile = MemberSourceText(*account);
        args.DomainStr = domain;
        args.Recurse = static_cast<int32_t>(std::min<uint32_t>(v.RecurseCount, 0xFFFF));
        args.User = account.get();
        args.IsSpam = v.IsSpam;
        args.OriginalMsgID = v.MsgID;
        TDedupeObject* dedupe = v.DedupeData.empty() ? nullptr : TDedupeObject::Create(v.DedupeData);
        args.DedupeObject = dedupe;
        args.IsLocalIP = v.IsLocalIP;
        args.JournalFile = journal;
        args.JournalClaim = claim;
        args.Processed = v.Processed;
        args.PreparedTo = PrepareToText(copy, ListLocalPart(*account) + "@" + args.DomainStr);
        if (StartListThread(args)) {
            ++started;
            held.Claim = -1;  // the thread's now
        } else {
            DeleteFile(copy, false);
        }
        if (dedupe) TDedupeObject::Release(dedupe);
    }
    return started;
}

// ---- Test hooks ----

void WaitForListThreads() {
    std::unique_lock<std::mutex> g(RunningLock);
    RunningChanged.wait(g, [] { return RunningThreads == 0; });
}

void SetListClockForTesting(TListClock NowHook, TListSleep Sleep) {
    ClockHook = NowHook;
    SleepHook = Sleep;
}

} // namespace corvane
