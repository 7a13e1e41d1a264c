#include "mail/DeliveryPipeline.h"

#include <exception>
#include <string>
#include <functional>
#include <string_view>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/UserAccess.h"
#include "lib/MailAddresses.h"
#include "lib/ShortString.h"
#include "lib/StringUnit.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DeliveryLog.h"
#include "mail/EmailCopies.h"
#include "mail/LocalDispatch.h"
#include "mail/MessageArchive.h"
#include "mail/MessageIDs.h"
#include "mail/MessageTags.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/SystemVariables.h"
#include "mail/UserStatistics.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// The four remote lists, in the order they are queued.
enum TRemoteList { rlPlain, rlTagged, rlSubject, rlBoth, rlCount };

bool AnyListedSourceRoute(const TSMTPConnection& Conn) {
    for (int32_t i = 0; i < Conn.Public.Recipients; ++i)
        if (IsListedSourceRoute(GetRecipientItem(Conn.Recipient, i), nullptr)) return true;
    return false;
}

// Keys held in one text, in the order added: a list's copy adds a hundred
// keys per run to each of the run's key lists, and a string for each (with
// a set node for the pending ones) cost more than the rest of the key's
// handling.
class TKeyText {
public:
    void Add(std::string_view Key) {
        FText.append(Key);
        FEnds.push_back(FText.size());
    }
    size_t Count() const { return FEnds.size(); }
    std::string_view operator[](size_t I) const {
        const size_t start = I == 0 ? 0 : FEnds[I - 1];
        return std::string_view(FText).substr(start, FEnds[I] - start);
    }

private:
    std::string FText;
    std::vector<size_t> FEnds;
};

// A set of keys kept in a TKeyText: open addressing over a table at most
// half full.
class TKeySet {
public:
    void Reserve(size_t N) {
        if (N * 2 > FSlots.size()) Rehash(N * 2);
    }
    bool Contains(std::string_view Key) const { return FKeys.Count() > 0 && FSlots[Slot(Key)] != 0; }
    void Insert(std::string_view Key) {
        if ((FKeys.Count() + 1) * 2 > FSlots.size()) Rehash(FSlots.size() * 2);
        const size_t slot = Slot(Key);
        if (FSlots[slot] != 0) return;
        FKeys.Add(Key);
        FSlots[slot] = FKeys.Count();
    }

private:
    static size_t Hash(std::string_view Key) { return std::hash<std::string_view>{}(Key); }
    // Key's slot, or the free one where it would go.
    size_t Slot(std::string_view Key) const {
        const size_t mask = FSlots.size() - 1;
        for (size_t i = Hash(Key) & mask;; i = (i + 1) & mask)
            if (FSlots[i] == 0 || FKeys[FSlots[i] - 1] == Key) return i;
    }
    void Rehash(size_t Size) {
        size_t n = 16;
        while (n < Size) n *= 2;
        FSlots.assign(n, 0);
        for (size_t k = 0; k < FKeys.Count(); ++k) {
            size_t i = Hash(FKeys[k]) & (n - 1);
            while (FSlots[i] != 0) i = (i + 1) & (n - 1);
            FSlots[i] = k + 1;
        }
    }

    TKeyText FKeys;
    std::vector<size_t> FSlots;  // 1 + the index of the key in FKeys, 0 when free
};

// The dedupe key that records the sender's outgoing copy, followed by the
// sender's alias; no address starts with it.
constexpr std::string_view SenderCopyKey = "|sender-copy|";

// The state of one run (all of it the run's own).
struct TDeliveryRun {
    TSMTPConnection& Conn;
    const TSharedSettings& Settings;
    TDedupeObject* Dedupe;
    std::string StatSender;
    bool ApplyFileChanges;
    bool Result = true;
    // The base file and the copies, empty until made.
    std::string Base, Tagged, Subject, Both;
    std::string Lists[rlCount];
    TKeyText ListKeys[rlCount];  // dedupe keys of each list's items
    TKeySet Pending;             // keys taken in this run, lower case
    TKeyText Served;             // keys served in this run
    std::string Forwards;
    int32_t Counted = 0;
    // Where item CursorIndex of the recipient list starts, while the list
    // is CursorList: the run walks the list once instead of from its start
    // for every recipient (a list copy of 100 members made that quadratic).
    std::string CursorList;
    int32_t CursorIndex = -1;
    size_t CursorStart = 0;
    // Scratch of Recipient, kept so that its room is reused from one
    // recipient to the next.
    std::string RecipientFile, LowerKey, Mailbox, Domain, Bare, RouteKey;
    // Set when the last recipient's steps called nothing that may change
    // Conn.Recipient, so that the cursor needs no comparing of the list
    // (a copy of 100 members compared its whole list 100 times).
    bool CursorKept = false;

    TDeliveryRun(TSMTPConnection& C, TDedupeObject* D, std::string_view Sender, bool FileChanges)
        : Conn(C), Settings(SharedSettings()), Dedupe(D), StatSender(Sender), ApplyFileChanges(FileChanges) {}

    std::string& ListFile(int32_t List) {
        switch (List) {
        case rlTagged: return Tagged;
        case rlSubject: return Subject;
        case rlBoth: return Both;
        default: return Base;
        }
    }

    // Lower is Key in lower case, made once by the caller for this check
    // and for taking the key into Pending.
    bool AlreadyServed(std::string_view Key, std::string_view Lower) {
        if (Dedupe->IsSent(Key)) return true;
        return Settings.DedupeEnabled && Pending.Contains(Lower);
    }
    // A recipient's delivery or queueing succeeded: from now on it counts
    // as served (at once for other holders when deduplication is on; for a
    // failed run's retry in any case, see Finish).
    void MarkServed(std::string_view Key) {
        if (Settings.DedupeEnabled) Dedupe->MarkSent(Key);
        Served.Add(Key);
    }

    // GetRecipientItem(Conn.Recipient, I), as the list now stands.
    std::string RecipientItem(int32_t I) {
        if (I < 0) return {};
        if (I != CursorIndex || (!CursorKept && Conn.Recipient != CursorList)) {
            CursorList = Conn.Recipient;
            CursorIndex = 0;
            CursorStart = 0;
        }
        const std::string_view list = CursorList;
        while (CursorIndex < I) {
            const size_t sep = list.find(';', CursorStart);
            if (sep == std::string_view::npos) return {};
            CursorStart = sep + 1;
            ++CursorIndex;
        }
        std::string item;
        GetRecipientItem(list.substr(CursorStart), 0, item);
        const size_t sep = list.find(';', CursorStart);
        if (sep != std::string_view::npos) {
            CursorStart = sep + 1;
            ++CursorIndex;
        } else {
            CursorIndex = -1;
        }
        return item;
    }

    void SenderCopy();
    void Recipients();
    void Recipient(int32_t I, const TMessageTags& Tags);
    void Statistics();
    void QueueLists();
    void DeleteCopies();
};

void TDeliveryRun::SenderCopy() {
    const TSMTPPublicBlock& p = Conn.Public;
    if (!p.IsLocalUser) return;
    const TUserSetting sender = p.LocalUser;
    if (sender.Attribute != aaUser || sender.Alias.Empty() || sender.Copies.MailOut.Empty()) return;
    if (AnyListedSourceRoute(Conn)) return;
    // Departure: the copy is recorded like a served recipient, so that the
    // retry of a run that failed later does not send it again.
    const std::string key = std::string(SenderCopyKey) + p.LocalUserEmail.Str();
    if (Dedupe->IsSent(key)) return;
    DeliveryTraceLine("FinishAll - HandleCopyMail  Begin");
    std::string targets;
    ExpandMailboxVariables(Conn, sender, sender.Copies.MailOut.View(), targets, /*Restricted=*/true);
    EmailCopy(Conn, Conn.FileName.View(), targets, sender.AccountType, /*UseFilters=*/(sender.CopiesFlags & 2) != 0,
              {}, /*ExpandGroups=*/true, /*Expanded=*/true);
    Served.Add(key);
    DeliveryTraceLine("FinishAll - HandleCopyMail  End");
}

void TDeliveryRun::Recipients() {
    TMessageTags tags;
    if (Settings.MessageTags) LoadMessageTags(Conn, tags);
    if (ApplyFileChanges && Conn.Public.FileChangesDone) ApplyFileChanges = false;
    Conn.Public.FileChangesDone = 1;
    Base = Conn.FileName.Str();
    if (Conn.Public.Recipients > 0) Pending.Reserve(static_cast<size_t>(Conn.Public.Recipients));
    for (int32_t i = 0; i < Conn.Public.Recipients && Result; ++i) Recipient(i, tags);
}

void TDeliveryRun::Recipient(int32_t I, const TMessageTags& Tags) {
    if (IsRecipientTrash(Conn, I)) {
        ++Counted;
        return;
    }
    // The line is built only when it is written: a list's copy runs this
    // for every member.
    if (Settings.DeliveryTrace) DeliveryTraceLine("FinishAll - Process Recipient " + IntToStrA(I + 1) + "  Begin");
    const std::string address = RecipientItem(I);
    CursorKept = false;
    std::string& mailbox = Mailbox;
    std::string& domain = Domain;
    SplitEmailAddress(address, mailbox, domain, /*NoDefaultDomain=*/false, Bare);
    bool connTouched = false;
    const bool routed = Settings.MessageTags && IsListedSourceRoute(address, nullptr);
    if (!routed) ++Counted;
    bool subjectTagged = false, tagged = false;
    if (ApplyFileChanges && Settings.SpamSubjectTag && IsRecipientSpam(Conn, I)) {
        if (Subject.empty()) {
            DeliveryTraceLine("FinishAll - ProcessSubjectChange  Begin");
            TShortString<255> copy{};
            TagSpamSubject(Conn, copy, /*DeleteOld=*/false);
            connTouched = true;
            Subject = copy.Str();
            DeliveryTraceLine("FinishAll - ProcessSubjectChange  End");
        }
        if (!Subject.empty()) {
            Conn.FileName = Subject;
            subjectTagged = true;
        }
    }
    if (ApplyFileChanges && !routed && Settings.MessageTags && MessageTagApplies(Conn, I, Tags)) {
        std::string& target = subjectTagged ? Both : Tagged;
        if (target.empty()) {
            DeliveryTraceLine("FinishAll - AddRecipientTags  Begin");
            TShortString<255> copy{};
            ApplyMessageTags(Conn, Tags, subjectTagged ? Subject : Base, copy);
            connTouched = true;
            target = copy.Str();
            DeliveryTraceLine("FinishAll - AddRecipientTags  End");
        }
        if (!target.empty()) {
            Conn.FileName = target;
            tagged = true;
        }
    }
    std::string& recipientFile = RecipientFile;
    recipientFile.assign(Conn.FileName.View());

    bool local = IsLocalDomain(domain, false);
    if (local && Settings.DeliverLocalDomainsExternally) {
        local = !DeliveryHandlers().CheckListFile(Conn, GetConfigPath() + "externalbypass.dat", {}, {});
        connTouched = true;
    }

    if (local) {
        DeliveryTraceLine("FinishAll - Local domain  Begin");
        Conn.CurrentRecipient = static_cast<uint16_t>(I);
        Conn.Public.SenderMailboxForwardTo = address;
        TUserSetting account;
        if (LookupAccount(address, account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false) &&
            !(account.Attribute == aaUser && account.AccountDisabled == usDisabledReceive)) {
            std::string primary;
            GetAccountPrimaryAddress(account, {}, primary);
            LowerKey = LowerCase(primary);
            if (AlreadyServed(primary, LowerKey)) {
                Conn.FileName = Base;
                return;
            }
            Pending.Insert(LowerKey);
            if (HandleLocalMail(Conn, account, address, I)) MarkServed(primary);
            else Result = false;
        } else if (Dedupe->IsSent(Bare)) {
            // Departure: an unknown recipient that was handled (forwarded,
            // aliased, relayed) is recorded as served like any other, so
            // the retry of a run that failed later does not handle it again.
            Conn.FileName = Base;
            return;
        } else {
            std::string forwards;
            if (DeliveryHandlers().HandleLocalUnknown(Conn, mailbox, domain, &forwards)) {
                Forwards += forwards;
                MarkServed(Bare);
            } else {
                Result = false;
            }
        }
        TAttributeValue notify;
        if (Result && GetRecipientAttribute(Conn, I, akNotify, notify) &&
            UpperCase(notify.Text).find("SUCCESS") != std::string::npos)
            DeliveryHandlers().SendDeliveryStatusNotification(Conn, 0, address, {});
        DeliveryTraceLine("FinishAll - Local Domain  End");
    } else if (!(IsRecipientSpam(Conn, I) && Settings.OutgoingSpamMode == 2)) {
        // ExtractEmailAddress(address), made by the split, unless routed.
        const std::string_view key = IsListedSourceRoute(address, &RouteKey) ? std::string_view(RouteKey) : Bare;
        AssignLowerCaseA(LowerKey, key);
        if (AlreadyServed(key, LowerKey)) {
            Conn.FileName = Base;
            CursorKept = !connTouched;
            return;
        }
        Pending.Insert(LowerKey);
        std::string notifyPart;
        TAttributeValue notify;
        if (GetRecipientAttribute(Conn, I, akNotify, notify) && !notify.Text.empty()) {
            // The value comes from the session: a ";" or a line break in it
            // would add a recipient or a line to the queue list.
            std::string value;
            for (const char c : HeaderSafe(notify.Text))
                if (c != ';') value += c;
            notifyPart = " NOTIFY=" + UpperCase(value);
        }
        const int32_t list = tagged ? (subjectTagged ? rlBoth : rlTagged) : (subjectTagged ? rlSubject : rlPlain);
        Lists[list].append(address).append(notifyPart) += ';';
        ListKeys[list].Add(key);
        CursorKept = !connTouched;
    }

    // A delivery step that renamed the message: the run's name for that
    // file follows it.
    if (Conn.FileName.View() != recipientFile) {
        const std::string renamed = Conn.FileName.Str();
        for (std::string* name : {&Base, &Tagged, &Subject, &Both})
            if (*name == recipientFile) {
                *name = renamed;
                break;
            }
    }
    Conn.FileName = Base;
}

void TDeliveryRun::Statistics() {
    const TSMTPPublicBlock& p = Conn.Public;
    if (!Result || !Settings.AccountStatistics || !p.IsLocalUser || Counted == 0 || p.Forwarded) return;
    DeliveryTraceLine("FinishAll - Account Statistics  Begin");
    TUserStatisticsDelta delta;
    delta.Counters[1] = Counted;
    // Wraps as the stored 32-bit counter does, instead of overflowing.
    delta.Counters[4] = static_cast<int32_t>(static_cast<int64_t>(p.Size) * Counted);
    const TUserSetting sender = p.LocalUser;
    const std::string address = ExtractEmailAddress(StatSender.empty() ? p.LocalUserEmail.Str() : StatSender);
    AddUserStatistics(address, sender, delta);
    SetUserAccess(sender, 0, {});
    DeliveryTraceLine("FinishAll - Account Statistics  End");
}

void TDeliveryRun::QueueLists() {
    for (int32_t list = rlPlain; list < rlCount && Result; ++list) {
        if (Lists[list].empty()) continue;
        std::string& file = ListFile(list);
        Conn.FileName = file;
        if (DeliveryHandlers().HandleForwards(Conn, Lists[list], StatSender, /*LogForwarding=*/false,
                                              /*NoStatistics=*/false, /*NoSRS=*/false)) {
            for (size_t k = 0; k < ListKeys[list].Count(); ++k) MarkServed(ListKeys[list][k]);
        } else {
            Result = false;
        }
        file = Conn.FileName.Str();
    }
}

void TDeliveryRun::DeleteCopies() {
    Conn.FileName = Base;
    for (const std::string* copy : {&Subject, &Both, &Tagged})
        if (!copy->empty() && *copy != Base) DeleteFile(*copy, false);
}

} // namespace

bool FinishAll(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, std::string_view StatSender,
               bool SkipDeliveryAgent, bool ApplyFileChanges, bool LogDelivery) {
    const TSharedSettings& settings = SharedSettings();
    if (LogDelivery)
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "Email Delivery (" + Conn.Public.From.Str() + " -> " + HeaderSafe(Conn.Recipient) + ")", 4);
    DeliveryTraceLine("FinishAll  Begin");
    bool result = true;
    if (Conn.State == stDataDone) {
        if (settings.UseDeliveryAgent && !SkipDeliveryAgent) {
            // The hand-off's answer counts: a queue that could not take the
            // message must not have it reported as delivered.
            const bool queued = DeliveryHandlers().QueueForDeliveryAgent(Conn, ResetAfter, {}, DeleteAfter);
            DeliveryTraceLine("FinishAll - MDA  End");
            return queued;
        }
        const bool inherited = Conn.DedupeObject != nullptr;
        if (inherited) Conn.DedupeObject->Retain();
        else Conn.DedupeObject = TDedupeObject::Create({});
        // What a record made here holds before the run: a step may record
        // what it did in it (the queue files of a list that failed part way).
        const std::string freshRecord = inherited ? std::string() : Conn.DedupeObject->_Export();
        const std::string entryName = Conn.FileName.Str();
        // The sender's sent and forwarded counts of this message (and the
        // received counts of local recipients) reach userstat.dat in one
        // flushed update per account instead of one per step.
        TUserStatisticsBatch statistics;
        TDeliveryRun run(Conn, Conn.DedupeObject, StatSender, ApplyFileChanges);
        run.Base = entryName;
        try {
            run.SenderCopy();
            run.Recipients();
            // Departure: the sender's counts follow the queueing of the
            // remote lists instead of preceding it. Counted first, a message
            // whose queueing failed or raised was counted, kept, and counted
            // again by the attempt that delivered it (a list's copy by the
            // resume of its journal); now only the run that succeeds counts.
            run.QueueLists();
            // Once the lists are queued the message is delivered: a count
            // that raises is logged, never turned into a failure that would
            // have the message queued a second time.
            try {
                run.Statistics();
            } catch (const std::exception& e) {
                LogException("FinishAll", e, Conn.RemoteAddress.View());
            }
        } catch (const std::exception& e) {
            // A step that raised may have delivered nothing: the message is
            // kept for another attempt rather than counted as done.
            LogException("FinishAll", e, Conn.RemoteAddress.View());
            run.Result = false;
        }
        try {
            run.DeleteCopies();
        } catch (const std::exception& e) {
            LogException("FinishAll", e, Conn.RemoteAddress.View());
            run.Result = false;
        }
        // A count that cannot be written fails no delivery (the batch logs it).
        statistics.Commit();
        result = run.Result;
        if (result) {
            if (settings.DeliveryLog) {
                const std::string addresses = run.Lists[rlPlain] + run.Lists[rlSubject] + run.Lists[rlBoth] +
                                              run.Lists[rlTagged] + run.Forwards;
                WriteDeliveryLog(Conn, 0, addresses, {});
            }
            const TSMTPPublicBlock& p = Conn.Public;
            if (!Conn.SkipArchive && MailSettings().ArchiveEnabled && (settings.ArchiveMode == 0 || settings.ArchiveMode == 2) &&
                (p.IsLocalUser || (settings.ArchiveDomainMail && p.IsLocal)) &&
                !(IsMessageSpam(Conn) && settings.ArchiveSkipSpam)) {
                const std::string sender =
                    p.IsLocalUser ? p.LocalUserEmail.Str() : ExtractEmailAddress(p.From.View());
                TUserSetting account{};
                const bool found = !sender.empty() && LookupAccount(sender, account, true, nullptr, false);
                const bool isList = found && (account.Attribute == aaMailingList || account.Attribute == aaGroup);
                if (!sender.empty() && !AnyListedSourceRoute(Conn) && !isList && !p.SkipArchiveSent) {
                    DeliveryTraceLine("FinishAll - Archive  Begin");
                    ArchiveMessage(&Conn, Conn.FileName.View(), /*Direction=*/1, Now(), sender,
                                   found ? &account : nullptr);
                    DeliveryTraceLine("FinishAll - Archive  End");
                }
            }
            if (DeleteAfter) {
                // Departure: a message that cannot be deleted after its
                // delivery fails the run instead of staying behind a true
                // answer, to be delivered again by whoever finds it; the
                // retry finds every recipient served and deletes it.
                if (!DeleteFile(Conn.FileName.View(), false)) {
                    LogLine(ltSMTP, Conn.RemoteAddress.View(),
                            "Email Delivery: delivered message " + Conn.FileName.Str() + " could not be deleted", 4);
                    result = false;
                }
            } else if (Conn.FileName.View() != entryName) {
                // Departure: a move back that fails leaves the record naming
                // the file where the message is, instead of the entry name
                // that no longer holds it.
                if (MoveFileEx(Conn.FileName.View(), entryName, MOVEFILE_REPLACE_EXISTING, false))
                    Conn.FileName = entryName;
                else
                    LogLine(ltSMTP, Conn.RemoteAddress.View(),
                            "Email Delivery: message kept as " + Conn.FileName.Str() + " (not moved back to " +
                                entryName + ")",
                            4);
            }
        } else if (Conn.FileName.View() != entryName &&
                   MoveFileEx(Conn.FileName.View(), entryName, MOVEFILE_REPLACE_EXISTING, false)) {
            // The caller keeps the message under the name it handed in: a
            // step that renamed it must not leave it where nobody looks.
            Conn.FileName = entryName;
        }
        if (!result && (run.Served.Count() > 0 || (!inherited && Conn.DedupeObject->_Export() != freshRecord))) {
            // The retry of this connection skips what this run served, and
            // what the steps recorded themselves; the record stays with the
            // connection for it (a record made here keeps its one reference
            // there).
            for (size_t k = 0; k < run.Served.Count(); ++k) Conn.DedupeObject->MarkSent(run.Served[k]);
            if (inherited) TDedupeObject::Release(Conn.DedupeObject);
        } else {
            // A record made here is no longer the connection's once released:
            // a list thread the run started may still hold it, and a second
            // release through the connection would free it under that thread.
            TDedupeObject* held = Conn.DedupeObject;
            TDedupeObject::Release(held);
            if (!inherited) Conn.DedupeObject = nullptr;
        }
    }
    if (ResetAfter) ResetSMTPConnection(Conn, /*KeepMessage=*/false, /*ClearDynamicHost=*/true);
    DeliveryTraceLine("FinishAll  End");
    return result;
}

} // namespace corvane
