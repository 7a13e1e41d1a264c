#include "mail/MailingListDelivery.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "lib/MailAddresses.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/URLCoding.h"
#include "mail/AccountForward.h"
#include "mail/AutoResponder.h"
#include "mail/ContentFilterUnit.h"
#include "mail/HeaderFooter.h"
#include "mail/ListPostingPermission.h"
#include "mail/MailingListUnit.h"
#include "mail/MessageArchive.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/UserDelivery.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

constexpr std::string_view MsgIdTag = "$$msg-id:";

std::string FirstListItem(std::string_view List) { return Trim(List.substr(0, List.find(';'))); }

// Whether the connection's file name holds Name whole: a longer name (a long
// node suffix makes long working names) is cut there and names another file
// or none, so its copy would be neither distributed nor deleted.
bool FitsConnection(const TSMTPConnection& Conn, std::string_view Name) {
    return Name.size() <= sizeof(Conn.FileName.Chars);
}

// Every copy made here is deleted and the incoming name put back, however
// the delivery ends.
class TIncomingFile {
public:
    explicit TIncomingFile(TSMTPConnection& Conn) : FConn(Conn), FIncoming(Conn.FileName.Str()) {}
    ~TIncomingFile() {
        if (FConn.FileName.View() != FIncoming) DeleteFile(FConn.FileName.View(), false);
        FConn.FileName = FIncoming;
    }
    TIncomingFile(const TIncomingFile&) = delete;
    TIncomingFile& operator=(const TIncomingFile&) = delete;
    const std::string& Name() const { return FIncoming; }

private:
    TSMTPConnection& FConn;
    const std::string FIncoming;
};

// The approver of an owner reply is the list owner: the sending local
// account's primary address, else the sender's canonical address, equal
// (in any case) to the canonical form of one address of OwnerAddress.
bool IsFromOwner(const TSMTPConnection& Conn, const TUserSetting& List) {
    std::string approver;
    if (Conn.Public.IsLocalUser) GetAccountPrimaryAddress(Conn.Public.LocalUser, {}, approver);
    else GetCanonicalAddress(ExtractEmailAddress(Conn.Public.From.View()), {}, approver);
    approver = LowerCase(ExtractEmailAddress(approver));
    if (approver.empty()) return false;
    std::string_view owners = List.OwnerAddress.View();
    while (!owners.empty()) {
        const size_t end = owners.find(';');
        const std::string owner = ExtractEmailAddress(owners.substr(0, end));
        owners = end == std::string_view::npos ? std::string_view() : owners.substr(end + 1);
        if (owner.empty()) continue;
        std::string canonical;
        GetCanonicalAddress(owner, {}, canonical);
        if (LowerCase(ExtractEmailAddress(canonical)) == approver) return true;
    }
    return false;
}

// The stamp every unique name carries: the time "yyyymmddhhnnss" and the
// 4-digit counter (with a minus once the counter has wrapped below zero).
// The list's day digest files ("yyyymmdd.tmp") share the folder and the
// extension: without the stamp a reply could distribute or delete one.
bool HasUniqueNameStamp(std::string_view Stem) {
    const auto digits = [&](size_t At, size_t Count) {
        if (At + Count > Stem.size()) return false;
        for (size_t i = At; i < At + Count; ++i)
            if (Stem[i] < '0' || Stem[i] > '9') return false;
        return true;
    };
    for (size_t i = 0; i + 18 <= Stem.size(); ++i) {
        if (!digits(i, 14)) continue;
        const size_t counter = i + 14 + (i + 14 < Stem.size() && Stem[i + 14] == '-' ? 1 : 0);
        if (digits(counter, 4)) return true;
    }
    return false;
}

constexpr std::string_view HeldExtension = ".tmp";
constexpr std::string_view ClaimExtension = ".rel";
constexpr std::string_view HandedOverExtension = ".out";

// How long a release may wait for its reply to come back (after a crash,
// or while the reply is kept for a later run) before the sweep ends it.
constexpr TFileTime StaleReleaseAge = TFileTime(24) * 3600 * 10000000;

std::string HashText(std::string_view Text) {
    uint32_t hash = 2166136261u;
    for (const char c : Text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char mark[16];
    std::snprintf(mark, sizeof(mark), "%08x", hash);
    return mark;
}

// What an owner's reply keeps whenever it is delivered again: its envelope
// sender and its Message-ID, or without one its Date, From and Subject.
// Not its file: a reply that comes back after a crash may be a new file
// (a tagged copy has a name of its own).
std::string ReplyKey(const TSMTPConnection& Conn, const std::string& Reply) {
    std::string identity = LowerCase(ExtractEmailAddress(Conn.Public.From.View())) + "\n";
    const std::string messageId = Trim(GetFileHeaderValue(Reply, "Message-ID: "));
    if (!messageId.empty()) identity += messageId;
    else
        identity += GetFileHeaderValue(Reply, "Date: ") + "\n" + GetFileHeaderValue(Reply, "From: ") + "\n" +
                    GetFileHeaderValue(Reply, "Subject: ");
    return HashText(identity);
}

// The names a release gives the held message Id of Folder: beside it in the
// list folder, no held name (no other reply can take it), and marked with
// the reply's key, so that the same reply, run again after a crash, finds
// what it had taken, or that the list sender has it.
TListRelease ReleaseNames(const std::string& Folder, const std::string& Id, const std::string& Key) {
    const std::string stem = Folder + Id.substr(0, Id.size() - HeldExtension.size()) + "." + Key;
    return {stem + std::string(ClaimExtension), stem + std::string(HandedOverExtension)};
}

// The held message's name and the reply key of a release file Name (a
// file name ending in Extension); false for any other name.
bool SplitReleaseName(std::string_view Name, std::string_view Extension, std::string& Id, std::string& Key) {
    if (Name.size() <= Extension.size() || Name.substr(Name.size() - Extension.size()) != Extension) return false;
    const std::string_view stem = Name.substr(0, Name.size() - Extension.size());
    const size_t keyDot = stem.rfind('.');
    if (keyDot == std::string_view::npos) return false;
    Id = std::string(stem.substr(0, keyDot)) + std::string(HeldExtension);
    Key = std::string(stem.substr(keyDot + 1));
    return IsHeldMessageName(Id);
}

// Held in every process that works on the held message Id of Folder: one
// reply at a time (two copies of one reply hold the same key), and the
// sweep never ends a release that a live reply is working on. A process
// that dies lets go.
std::string ReleaseLockName(const std::string& Folder, const std::string& Id) {
    return "corvane-list-release-" + HashText(LowerCase(Folder + Id));
}

// The held message Id taken by a release: renamed (one winner among
// replies at once, the file kept whole) and dated now, so that its age
// counts from the release and not from when it was held.
bool TakeHeldMessage(const std::string& Held, const std::string& Claim) {
    if (!MoveFileEx(Held, Claim, /*Flags=*/0, false)) return false;
    SetFileLastWriteTime(Claim, false, GetSystemTimeAsFileTime());
    return true;
}

// Releases whose reply never came back to finish them. Held messages wait
// for their owner without end, so a claim is not dropped: it is held again
// under its name, to be released (or deleted) by the owner's next reply
// like any held message, and a reply still to come takes it anew. A
// release the list sender already has only lost its reply's last step: its
// file goes.
// Departure: nothing else ever ends a release that its reply did not finish.
void SweepStaleReleases(const TSMTPConnection& Conn, const std::string& Folder, std::string_view Address) {
    for (const std::string_view extension : {ClaimExtension, HandedOverExtension}) {
        std::vector<std::string> names;
        TSearchRec sr;
        if (FindFirst(Folder + "*" + std::string(extension), faAnyFile, sr) == 0) {
            do {
                if (!(sr.Attr & (faDirectory | faSymLink))) names.push_back(sr.Name);
            } while (FindNext(sr) == 0);
            FindClose(sr);
        }
        for (const std::string& name : names) {
            std::string id, key;
            if (!SplitReleaseName(name, extension, id, key)) continue;
            TSystemProcessMutexHold lock(ReleaseLockName(Folder, id));
            TFileTime written = 0;
            const TFileTime now = GetSystemTimeAsFileTime();
            if (!GetFileLastWriteTime(Folder + name, false, written) || written > now ||
                now - written < StaleReleaseAge)
                continue;
            const std::string list = ExtractEmailAddress(Address);
            if (extension == ClaimExtension) {
                if (MoveFileEx(Folder + name, Folder + id, MOVEFILE_WRITE_THROUGH, false))
                    LogLine(ltSMTP, Conn.RemoteAddress.View(),
                            "List " + list + ": release of " + id + " not finished by its reply, message held again");
            } else if (DeleteFile(Folder + name, false)) {
                LogLine(ltSMTP, Conn.RemoteAddress.View(),
                        "List " + list + ": release of " + id + " handed over, its reply never came back to finish");
            }
        }
    }
}

// Stores the message Source as a new held message of Folder and answers
// its name, or empty when it cannot be stored. The name is the approval
// identifier and must stay one file of the folder: any byte of it a reply
// may not name becomes "_". Nodes whose suffixes differ only in such bytes
// ("n:1", "n*1") then meet on one name, so the file is made only where no
// file of that name is (never over another node's held message), in one
// step with its content, and a taken name passes to the next.
// Departure: a release names the message a little longer; a name whose
// release the connection could not hold is not used, and the message is
// kept instead of held beyond any release.
std::string StoreHeldMessage(const std::string& Folder, const std::string& Source) {
    constexpr std::string_view Extension = ".tmp";
    bool incomplete = true;
    std::string text;
    LoadFileToString(Source, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, &incomplete, text);
    if (incomplete) return {};
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        GetUniqueFileName(Folder, Extension, /*SkipFolderCheck=*/false, {}, name);
        std::string id = name.substr(Folder.size());
        if (!IsHeldMessageName(id)) {
            id.resize(id.size() - Extension.size());
            ReplaceUnsafeNameBytes(id);
            id += Extension;
            name = Folder + id;
            if (!IsHeldMessageName(id)) return {};  // a node suffix too long for an identifier
        }
        if (ReleaseNames(Folder, id, HashText({})).HandedOver.size() > sizeof(TSMTPConnection::FileName.Chars))
            return {};
        // With the permissions of any message: the copies a release makes
        // (archive, journal, members' copies) carry them on.
        if (CreateNewFile(name, text, false)) return name;
        if (GetLastError() != ERROR_FILE_EXISTS) return {};
    }
    return {};
}

// Whether header edits reach all of a file's header: Header, its raw
// header as they read it, ends with the empty line within their size and
// line limits.
bool HeaderWithinEdits(const std::string& Header) {
    if (Header.empty() || Header.back() != '\n') return false;
    const std::string_view head(Header.data(), Header.size() - 1);
    const size_t lineStart = head.rfind('\n');
    if (lineStart == std::string_view::npos) return false;
    const std::string_view last = head.substr(lineStart + 1);
    return last.empty() || last == "\r";
}

bool IsHeaderEditable(const std::string& File) {
    std::string header;
    return ReadRawHeader(File, header) && HeaderWithinEdits(header);
}

// Whether the approval request File, as its edits left it, has all its
// header within their reach, one Subject that begins with Tag (the held
// message's identifier in its "$$" marks) and ReplyTo as its Reply-To.
bool RequestNamesHeldMessage(const std::string& File, const std::string& Tag, const std::string& ReplyTo) {
    std::string header;
    if (!ReadRawHeader(File, header) || !HeaderWithinEdits(header)) return false;
    const std::string lower = "\n" + LowerCase(header);
    size_t subjects = 0;
    for (size_t at = 0; (at = lower.find("\nsubject:", at)) != std::string::npos; ++at) ++subjects;
    return subjects == 1 && DecodeHeaderText(GetHeaderValue(header, "Subject: ")).rfind(Tag, 0) == 0 &&
           Trim(GetHeaderValue(header, "Reply-To: ")) == ReplyTo;
}

std::string EncodedSubject(std::string_view Subject) {
    return EncodeHeaderIfNeeded(HeaderSafe(Subject), "utf-8", teQuotedPrintable);
}

} // namespace

std::string HeldMessageFolder(const TUserSetting& List, std::string_view Domain) {
    return MailSettings().MailRoot.Str() + std::string(Domain) + "\\" + FirstListItem(List.Alias.View()) + "\\";
}

void SettleJournalledRelease(const TUserSetting& List, std::string_view Domain, std::string_view JournalCopy) {
    if (JournalCopy.size() <= HeldExtension.size()) return;
    std::string id, key;
    if (!SplitReleaseName(JournalCopy.substr(0, JournalCopy.size() - HeldExtension.size()), ClaimExtension, id, key))
        return;
    const std::string folder = HeldMessageFolder(List, Domain);
    const TListRelease release = ReleaseNames(folder, id, key);
    TSystemProcessMutexHold lock(ReleaseLockName(folder, id));
    // The claim, or the held message a sweep put back in its place meanwhile:
    // either way the journal is its distribution.
    for (const std::string& taken : {release.Claim, folder + id})
        if (FileExistsByName(taken, false) && MoveFileEx(taken, release.HandedOver, MOVEFILE_WRITE_THROUGH, false)) {
            LogLine(ltError, "SYSTEM", "List message " + id + " handed over by its journal", 1);
            return;
        }
}

bool IsHeldMessageName(std::string_view Name) {
    constexpr std::string_view Extension = ".tmp";
    if (Name.size() <= Extension.size() || Name.size() > 200) return false;
    if (Name.substr(Name.size() - Extension.size()) != Extension) return false;
    if (Name.front() == '.' || Name.find("..") != std::string_view::npos) return false;
    for (const char c : Name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return false;
    }
    return HasUniqueNameStamp(Name.substr(0, Name.size() - Extension.size()));
}

bool DeliverToMailingList(TSMTPConnection& Conn, const TUserSetting& List, std::string_view Address) {
    if (List.MaxList && Conn.Public.Size / 1024 > List.MaxListSize) {
        SendAutoResponse(Conn, List, 0, Address);
        return true;
    }
    if (List.MembersOnly && Conn.RemoteAccount && !IsListMemberSender(Conn, List, Address)) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "List " + ExtractEmailAddress(Address) + ": " + ExtractEmailAddress(Conn.Public.From.View()) +
                    " is no member, message dropped");
        return true;
    }

    std::string domain = GetAddressDomain(Address);
    if (domain.empty()) domain = GetDomainName(0);
    const std::string alias = FirstListItem(List.Alias.View());
    const std::string folder = HeldMessageFolder(List, domain);
    SweepStaleReleases(Conn, folder, Address);

    // Taken before the incoming file's guard, so that it is let go last.
    std::optional<TSystemProcessMutexHold> releaseLock;
    TIncomingFile incoming(Conn);
    TAttributeValue edits;
    if (GetRecipientAttribute(Conn, Conn.CurrentRecipient, akHeader, edits) && !edits.Text.empty())
        ApplyHeaderEdits(Conn, edits.Text, /*InPlace=*/false);
    if (Conn.FileName.View() == incoming.Name()) {
        std::string copy;
        GetUniqueTempFileName(".tmp", false, copy);
        // Everything below edits and deletes its own copy: without one the
        // incoming message is kept for the next run.
        // Departure: a working name too long for the connection is not
        // used; the message is kept rather than lost under a cut name.
        if (!FitsConnection(Conn, copy)) {
            LogLine(ltError, "SYSTEM",
                    "List " + ExtractEmailAddress(Address) + ": working file name too long, message kept: " + copy);
            return false;
        }
        if (!CopyFile(incoming.Name(), copy, true, false)) return false;
        Conn.FileName = copy;
    }

    bool distribute = true, deleted = false, needsApproval = false, ownerReply = false, handedOver = false;
    std::string subject, heldCopy, released;
    TListRelease release;
    if (List.Moderated) {
        const std::string approved = GetFileHeaderValue(Conn.FileName.View(), "X-Approved: ");
        subject = DecodeHeaderText(GetFileHeaderValue(Conn.FileName.View(), "Subject: "));
        ownerReply = LowerCase(subject).find(MsgIdTag) != std::string::npos;
        const std::string password = List.ModeratedPassword.Str();
        if (ownerReply && List.ServerModerated) {
            // An owner reply releases or deletes a held message: only the
            // owner may send one, whatever the password says (with an empty
            // password anyone would otherwise release any held message).
            needsApproval = !IsFromOwner(Conn, List);
        } else if (!approved.empty() && approved == password) {
            // Every X-Approved field goes, not the first alone: a repeated
            // one would show the password to every member.
            for (int i = 0; i < 100 && !GetFileHeaderValue(Conn.FileName.View(), "X-Approved: ").empty(); ++i)
                if (!RemoveMessageHeader(Conn.FileName, "X-Approved: ", /*DeleteOld=*/true, /*AllMatching=*/false))
                    break;
        } else if (password.empty() || subject.find(password) != std::string::npos) {
            if (!password.empty()) subject.erase(subject.find(password), password.size());
        } else {
            needsApproval = true;
        }

        if (!needsApproval) {
            subject = Trim(subject);
            if (ownerReply && List.ServerModerated) {
                deleted = UpperCase(subject).rfind("-DELETE", 0) == 0;
                std::string rest = subject.substr(LowerCase(subject).find(MsgIdTag) + MsgIdTag.size());
                const std::string id = Trim(std::string_view(rest).substr(0, rest.find("$$")));
                // The identifier comes from a mail subject: only a held
                // message's own name in the list folder, so "..\" or a path
                // cannot reach another file to distribute or delete.
                distribute = false;
                if (IsHeldMessageName(id)) {
                    releaseLock.emplace(ReleaseLockName(folder, id));
                    const std::string held = folder + id;
                    if (deleted) {
                        DeleteFile(held, false);
                    } else {
                        // Departure: the held message is taken by a rename
                        // inside the list folder, not moved to the temporary
                        // folder: on another file system that move copies, so
                        // two replies at once could both take it, and a crash
                        // could leave it in neither place. A rename has one
                        // winner and keeps the file whole; this reply, run
                        // again after a crash (under any file name), goes on
                        // with what it had taken, or only ends when the list
                        // sender has it already.
                        release = ReleaseNames(folder, id, ReplyKey(Conn, incoming.Name()));
                        handedOver = FileExistsByName(release.HandedOver, false);
                        distribute = !handedOver && FitsConnection(Conn, release.HandedOver) &&
                                     (FileExistsByName(release.Claim, false) || TakeHeldMessage(held, release.Claim));
                        if (distribute) {
                            DeleteFile(Conn.FileName.View(), false);
                            Conn.FileName = release.Claim;
                            released = release.Claim;
                        } else if (handedOver) {
                            DeleteFile(release.HandedOver, false);
                        }
                    }
                }
            } else {
                RemoveMessageHeader(Conn.FileName, "Thread-Topic: ", true, false);
                SetMessageHeader(Conn.FileName, "Subject: ", EncodedSubject(subject), true, /*AddIfMissing=*/true);
                if (List.ServerModerated && password.empty()) needsApproval = true;
            }
        }
    }

    if (needsApproval) {
        distribute = false;
        // Passed inline and without the connection: the sender's address is
        // text of the sender's choosing, never a template to expand.
        const std::string text = "Approval request for list: " + HeaderSafe(Address) +
                                 " from user: " + HeaderSafe(Conn.Public.From.View()) + "\r\n\r\n";
        std::string request;
        if (!AddHeaderFooter(Conn.FileName.View(), "data:" + URLEncodeStrict(text), {}, nullptr,
                             /*DeleteSource=*/false, {}, /*TextOnly=*/true, request) ||
            request == Conn.FileName.View())
            return false;
        if (!FitsConnection(Conn, request)) {
            DeleteFile(request, false);
            LogLine(ltError, "SYSTEM",
                    "List " + ExtractEmailAddress(Address) + ": working file name too long, message kept: " + request);
            return false;
        }
        std::string approvalSubject;
        if (List.ServerModerated && !ownerReply) {
            // Departure: a header past what the edits reach (64 KB or its
            // line limit) would leave the request without the approval
            // subject or the list's Reply-To, and the message held beyond
            // any release. Such a message is not held but kept, logged.
            if (!IsHeaderEditable(request)) {
                DeleteFile(request, false);
                LogLine(ltError, "SYSTEM",
                        "List " + ExtractEmailAddress(Address) +
                            ": message header too large for an approval request, message kept");
                return false;
            }
            // The held copy is the message from now on: flushed with its
            // folder before the incoming file may go; one that cannot be
            // stored keeps the incoming message.
            heldCopy = StoreHeldMessage(folder, Conn.FileName.Str());
            if (heldCopy.empty()) {
                DeleteFile(request, false);
                LogLine(ltError, "SYSTEM",
                        "List " + ExtractEmailAddress(Address) + ": could not hold message in " + folder);
                return false;
            }
            approvalSubject = std::string(MsgIdTag) + heldCopy.substr(folder.size()) + "$$ " + subject;
        }
        DeleteFile(Conn.FileName.View(), false);
        Conn.FileName = request;
        if (List.ServerModerated) {
            RemoveMessageHeader(Conn.FileName, "Thread-Topic: ", true, false);
            SetMessageHeader(Conn.FileName, "Reply-To: ", alias + "@" + domain, true, true);
            if (!ownerReply) SetMessageHeader(Conn.FileName, "Subject: ", EncodedSubject(approvalSubject), true, true);
            // The edits grow the header: one within reach before them may be
            // past it after, its Reply-To or subject lost. The request as it
            // goes must name the held message and the list, else nothing
            // stays held and the message is kept.
            if (!heldCopy.empty() &&
                !RequestNamesHeldMessage(Conn.FileName.Str(),
                                         std::string(MsgIdTag) + heldCopy.substr(folder.size()) + "$$",
                                         alias + "@" + domain)) {
                DeleteFile(heldCopy, false);
                LogLine(ltError, "SYSTEM",
                        "List " + ExtractEmailAddress(Address) +
                            ": message header too large for an approval request, message kept");
                return false;
            }
        }
    }

    if (distribute) {
        TAttributeValue flags;
        GetRecipientAttribute(Conn, Conn.CurrentRecipient, akFlags, flags);
        // A released message stays in the list folder until the list
        // sender has it: a crash before then leaves it for the reply's
        // next run, so the priority edit keeps it.
        if (flags.Int & 0x2) SetPriorityHeader(Conn.FileName, (flags.Int >> 2) & 7, /*DeleteOld=*/released.empty());
        std::string working = Conn.FileName.Str();
        if (!SendToMailingList(Conn, List, domain, released.empty() ? nullptr : &release)) {
            // Departure: a message the list sender did not take is kept; a
            // released one stays claimed, for this reply's next run.
            for (const std::string& copy : {Conn.FileName.Str(), working})
                if (copy != incoming.Name() && copy != released) DeleteFile(copy, false);
            Conn.FileName = incoming.Name();
            LogLine(ltError, "SYSTEM",
                    "List " + ExtractEmailAddress(Address) + ": not handed to the list sender, message kept");
            return false;
        }
        // A hand-over renamed the claim (the connection's file follows it).
        if (!released.empty() && !FileExistsByName(release.Claim, false)) {
            if (working == released) working = release.HandedOver;
            released = release.HandedOver;
        }
        const TSharedSettings& s = SharedSettings();
        if (!Conn.SkipArchive && MailSettings().ArchiveEnabled && (s.ArchiveMode == 0 || s.ArchiveMode == 2) &&
            !Conn.Public.SkipArchiveSent && !(IsMessageSpam(Conn) && s.ArchiveSkipSpam)) {
            std::string listAddress;
            GetAccountAddress(List, listAddress);
            ArchiveMessage(&Conn, Conn.FileName.View(), /*Direction=*/1, Now(), listAddress, &List);
        }
        // The list's edits (sender fields, header and footer) leave the
        // connection on copies of their own and keep the one they were
        // given: this working copy (or a released message) is deleted here,
        // their last copy on return.
        if (Conn.FileName.View() != working && working != incoming.Name()) DeleteFile(working, false);
        if (!released.empty() && released != working && released != Conn.FileName.View()) DeleteFile(released, false);
    }

    std::string copyTo;
    if (List.Moderated) {
        // A reply run again once the list sender had its release only ends.
        if (!distribute && !deleted && !handedOver) {
            const std::string owner = Trim(List.OwnerAddress.View());
            copyTo = (!List.ServerModerated || ownerReply || owner.empty()) ? Conn.Public.From.Str() : owner;
        }
    } else if (List.CopyToOwner) {
        copyTo = Trim(List.OwnerAddress.View());
    }
    if (!copyTo.empty() &&
        !AccountForward(Conn, copyTo, {}, /*SkipDeliveryAgent=*/false, /*AgentFlag=*/false, /*ExpandGroups=*/false,
                        nullptr, /*LogLine=*/true) &&
        !heldCopy.empty()) {
        // The request is the only way to a held message: one that was not
        // sent would leave the message waiting unseen. Nothing stays held
        // and the incoming message is kept for the next run.
        DeleteFile(heldCopy, false);
        LogLine(ltError, "SYSTEM", "List " + ExtractEmailAddress(Address) + ": approval request not sent, message kept");
        return false;
    }
    return true;
}

} // namespace corvane
