#include "mail/MailboxDelivery.h"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AccountUnit.h"
#include "accounts/AddressPaths.h"
#include "accounts/IMAPShared.h"
#include "accounts/IMAPTools.h"
#include "accounts/DomainUnit.h"
#include "groupware/NotificationMessagesUnit.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "mail/ContentFilterUnit.h"
#include "mail/MailboxFiles.h"
#include "mail/MessageArchive.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

std::string PrimaryAlias(const TUserSetting& Account) { return GetToken(Account.Alias.View(), 0, ';'); }

// The folder of a "%%folder%%" sub-address of Address; empty when none.
std::string SubAddressFolder(std::string_view Address) {
    std::string local = GetToken(ExtractEmailAddress(Address), 0, '@');
    std::string detail;
    if (!SplitSubAddress(local, &detail, /*KeepLocalPart=*/true)) return {};
    if (detail.size() > 4 && detail.compare(0, 2, "%%") == 0 && detail.compare(detail.size() - 2, 2, "%%") == 0)
        return detail.substr(2, detail.size() - 4);
    return {};
}

// The rights of the delivery address on Rec's resolved folder: its folder
// on disk when they hold "i", empty otherwise.
std::string InsertableFolder(const TIMAPFolderRecord& Rec, const std::string& DeliveryAddress, bool POP3Layout) {
    // A POP3 mailbox takes its own folders only.
    if (POP3Layout && Rec.Info.SharingType != NoSharing) return {};
    std::string rights;
    if (!ProcessIMAPFolderRecord(Rec, rights, DeliveryAddress, GetToken(DeliveryAddress, 1, '@'), true)) return {};
    if (rights.find('i') == std::string::npos) return {};
    return Rec.Access.FolderPath;
}

// A folder of another mailbox: the write goes there, not into the
// recipient's folder.
bool IsForeignFolder(const TGeneralMailboxInfo& Info) {
    return Info.SharingType == UserSharing || Info.SharingType == PublicSharing;
}

// A new message file name in Directory, never the name of a message
// already there (the writers below replace what is there).
std::string NewMessageFileName(const std::string& Directory, int32_t IMAPFlags, bool POP3Layout) {
    return MakeIMAPMessageFileName(Directory, false, IMAPFlags, POP3Layout, false);
}

std::string FileNameOf(std::string_view Path) {
    const size_t slash = Path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

// Writes Conn's message into Directory as a new file, Name.
bool WriteMessage(TSMTPConnection& Conn, const std::string& Directory, int32_t IMAPFlags, bool POP3Layout,
                  bool ConvertFlag, std::string& Name) {
    LogLine(ltSMTP, Conn.RemoteAddress.View(),
            "Message File Copy(" + Conn.Public.From.Str() + " -> " + Directory + " )", 4);
    Name = NewMessageFileName(Directory, IMAPFlags, POP3Layout);
    if (Name.empty()) return false;
    return POP3Layout ? CopyToMailbox(Conn.FileName.View(), Directory, Name, ".tmp", false, Conn.Public.DateTime)
                      : ConvertPOPToIMAP(Name, Conn.FileName.View(), ConvertFlag, Conn.Public.DateTime);
}

// How often one delivery follows the stored record to another folder: once
// per rename that moved the folder between two of its looks. Past that the
// delivery fails (the caller keeps the message for a later try) rather than
// make the folder again beside the moved one.
constexpr int MaxRecordRereads = 100;

// The domain whose records hold Account.
std::string StoredDomainOf(const TUserSetting& Account, std::string_view Address) {
    return Account.TrueDomainIndex > 0 ? GetDomainName(Account.TrueDomainIndex - 1)
                                       : GetToken(ExtractEmailAddress(Address), 1, '@');
}

// The stored record of the account Account was read from, found by its
// aliases in Domain; false when no stored record lists any of them.
bool ReadStoredRecord(const TUserSetting& Account, const std::string& Domain, TUserSetting& Current) {
    if (Domain.empty() || FindAccountRecord(Domain, Account.Alias.View(), Current) < 0) return false;
    // A record of another kind that shares an alias is not this account.
    if (Current.Attribute != Account.Attribute) return false;
    Current.TrueDomainIndex = Account.TrueDomainIndex;
    return true;
}

// Reading the stored record again scans users.cfg up to the account, which
// cost a delivery among 1,000 accounts about as much as the write itself.
// A folder whose stored record a read found naming it is kept here, by its
// lock name, with the stamp users.cfg had before that read: every rename
// writes the file under the folder's lock, so while the stamp is the same,
// so is the answer. A stamp written less than StampMargin before the read
// is not kept, since a write in the same tick of the file system's clock
// could leave it unchanged. Records kept by the provider are always read.
struct TCheckedFolder {
    std::string Domain, Aliases;
    uint8_t Attribute = 0;
    TFileChangeStamp Stamp;
};
std::mutex CheckedLock;
std::unordered_map<std::string, TCheckedFolder>& CheckedFolders() {
    static auto* folders = new std::unordered_map<std::string, TCheckedFolder>;
    return *folders;
}
constexpr size_t MaxCheckedFolders = 4096;
constexpr TFileTime StampMargin = 2 * 10000000ULL;  // 2 s in 100 ns steps

bool FolderStillChecked(const std::string& LockName, const TCheckedFolder& Now) {
    std::lock_guard<std::mutex> g(CheckedLock);
    const auto it = CheckedFolders().find(LockName);
    return it != CheckedFolders().end() && it->second.Stamp == Now.Stamp && it->second.Domain == Now.Domain &&
           it->second.Aliases == Now.Aliases && it->second.Attribute == Now.Attribute;
}

void NoteCheckedFolder(const std::string& LockName, TCheckedFolder Checked) {
    if (Checked.Stamp.LastWrite + StampMargin > GetSystemTimeAsFileTime()) return;
    std::lock_guard<std::mutex> g(CheckedLock);
    if (CheckedFolders().size() >= MaxCheckedFolders) CheckedFolders().clear();
    CheckedFolders()[LockName] = std::move(Checked);
}

} // namespace

struct TAccountMailboxHold::TState {
    std::unique_ptr<TUserSetting> Stored;
    const TUserSetting* Account = nullptr;
    std::string Mailbox;
    std::optional<TSystemProcessMutexHold> Held;
};

TAccountMailboxHold::TAccountMailboxHold() : F(std::make_unique<TState>()) {}
TAccountMailboxHold::~TAccountMailboxHold() = default;

void TAccountMailboxHold::Release() {
    F->Held.reset();
    F->Mailbox.clear();
}

const TUserSetting& TAccountMailboxHold::Account() const { return *F->Account; }
const std::string& TAccountMailboxHold::Mailbox() const { return F->Mailbox; }

// The record may have been read before a rename of the account, whose
// folder then moved to the one the stored record names. The folder's lock
// keeps a rename from moving it while it is held, and under it the stored
// record is read again: when it names another folder, the hold goes there.
// Whether the old folder is still there tells nothing: an IMAP update queue
// of another process may make it again for names it still holds for it.
bool TAccountMailboxHold::Take(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account) {
    Release();
    // Account may be the record this hold followed last time.
    if (F->Stored.get() != &Account) F->Stored.reset();
    F->Account = &Account;
    for (int pass = 0;; ++pass) {
        std::string mailbox;
        GetAccountMailboxPath(*F->Account, Address, mailbox);
        if (mailbox.empty()) return true;
        const std::string lockName = AccountMailboxLockName(mailbox);
        F->Held.emplace(lockName);
        TCheckedFolder now;
        now.Domain = StoredDomainOf(*F->Account, Address);
        now.Aliases = F->Account->Alias.Str();
        now.Attribute = F->Account->Attribute;
        const bool stamped = !now.Domain.empty() && !AccountsKeptByProvider() &&
                             GetFileChangeStamp(GetUsersFilePath(now.Domain), false, now.Stamp);
        auto current = std::make_unique<TUserSetting>();
        if (stamped && FolderStillChecked(lockName, now)) {
            // users.cfg is as it was when its record named this folder.
        } else if (!ReadStoredRecord(*F->Account, now.Domain, *current)) {
            // No stored record holds any of the aliases any more (a rename
            // dropped them all, or the account went) and its folder is gone:
            // writing would make the folder again outside every account. The
            // caller keeps the message; its next try finds the address as it
            // now is.
            if (!DirExistsByName(mailbox, false)) {
                F->Held.reset();
                LogLine(ltSMTP, Conn.RemoteAddress.View(),
                        "Message File Copy failed: no account holds " + std::string(Address) + " any more", 4);
                return false;
            }
        } else {
            std::string moved;
            GetAccountMailboxPath(*current, Address, moved);
            if (!moved.empty() && moved != mailbox) {
                F->Held.reset();
                if (pass == MaxRecordRereads) {
                    LogLine(ltSMTP, Conn.RemoteAddress.View(),
                            "Message File Copy failed: the mailbox of " + std::string(Address) + " keeps moving", 4);
                    return false;
                }
                F->Stored = std::move(current);
                F->Account = F->Stored.get();
                continue;
            }
            if (stamped) NoteCheckedFolder(lockName, std::move(now));
        }
        F->Mailbox = std::move(mailbox);
        return true;
    }
}

namespace {

// The lock of the mailbox folder that holds another account's folder, for
// a write into it: taken before anything there is made or written, and
// held until the message is stored.
class TForeignFolderHold {
public:
    // The folder on disk of Rec's foreign folder, resolved under its
    // mailbox folder's lock, which stays held; empty, nothing held, when
    // the folder cannot be resolved or DeliveryAddress may not insert there.
    std::string Resolve(TSMTPConnection& Conn, TIMAPFolderRecord& Rec, const std::string& DeliveryAddress,
                        bool POP3Layout) {
        for (int pass = 0; pass <= MaxRecordRereads; ++pass) {
            const TUserSetting* given = nullptr;
            if (LookupAccount(Rec.Info.OwnerEmail, *FOwner, /*Follow=*/true, &FDomain, /*ForwardUnknown=*/false)) {
                // The lookup may predate a rename of the owner: the hold reads
                // its stored record again under the folder's lock and follows
                // the folder when it moved.
                if (!FOwnerHold.Take(Conn, Rec.Info.OwnerEmail, *FOwner)) return {};
                given = &FOwnerHold.Account();
            }
            if (!ResolveSharedFolderPaths(Rec.Info, Rec.Access, /*UseGivenOwner=*/true, given,
                                          given ? &FDomain : nullptr))
                break;
            const std::string lockName = AccountMailboxLockName(Rec.Access.MailboxPath);
            if (!given || FOwnerHold.Mailbox().empty() || AccountMailboxLockName(FOwnerHold.Mailbox()) != lockName) {
                // A folder that the shared mailbox's address names rather
                // than the owner's record (a group's, or no account's): its
                // own lock, and the owner looked up again under it.
                FOwnerHold.Release();
                FHeld.emplace(lockName);
                given = LookupAccount(Rec.Info.OwnerEmail, *FOwner, true, &FDomain, false) ? FOwner.get() : nullptr;
                if (!ResolveSharedFolderPaths(Rec.Info, Rec.Access, true, given, given ? &FDomain : nullptr))
                    break;
                if (AccountMailboxLockName(Rec.Access.MailboxPath) != lockName) {
                    FHeld.reset();
                    continue;
                }
            }
            std::string directory;
            if (ResolveSharedIMAPFolder(Rec.Info, Rec.Access, true, given, given ? &FDomain : nullptr,
                                        /*AllowWrapper=*/false, nullptr))
                directory = InsertableFolder(Rec, DeliveryAddress, POP3Layout);
            if (directory.empty()) Release();
            return directory;
        }
        Release();
        return {};
    }

    void Release() {
        FOwnerHold.Release();
        FHeld.reset();
    }

private:
    std::unique_ptr<TUserSetting> FOwner = std::make_unique<TUserSetting>();
    std::string FDomain;
    TAccountMailboxHold FOwnerHold;  // refers to FOwner
    std::optional<TSystemProcessMutexHold> FHeld;
};

// The folder choice and the write of DeliverToMailbox. Hold holds the
// recipient's mailbox folder; Requested is the requested folder (or the
// recipient's folder attribute). A write into another account's folder
// lets Hold go first and takes that folder's lock alone, so a delivery
// never holds two mailbox locks and two accounts that share folders with
// each other cannot wait on each other; when that folder takes nothing,
// Hold is taken again for the default target. Name is the written file and
// Folder the folder it was written to, as requested.
bool StoreMessage(TSMTPConnection& Conn, std::string_view Address, TAccountMailboxHold& Hold, bool ToSpamFolder,
                  const std::string& Requested, int32_t IMAPFlags, bool ConvertFlag, std::string& Name,
                  std::string& Folder) {
    const TUserSetting& account = Hold.Account();
    const bool pop3 = account.Attribute == aaUser && account.AccountType == atPOP3;
    std::string folder = Requested;
    // Any letter case: looked up as a named folder, "INBOX" would give a
    // POP3 mailbox an IMAP inbox folder.
    if (pop3 && SameText(folder, "inbox")) folder.clear();
    if (!pop3 && !ToSpamFolder && folder.empty()) folder = SubAddressFolder(Address);
    if (!folder.empty()) {
        std::string formatted;
        FormatDirectory(folder, true, true, true, true, formatted);
        folder = formatted;
    }

    std::string domain = GetToken(ExtractEmailAddress(Address), 1, '@');
    if (domain.empty()) domain = GetDomainName(0);
    const std::string deliveryAddress = PrimaryAlias(account) + "@" + domain;

    if (!folder.empty() && folder.find("..") == std::string::npos) {
        std::string name = folder;
        while (!name.empty() && name.back() == '\\') name.pop_back();
        auto rec = std::make_unique<TIMAPFolderRecord>();
        if (GetIMAPFolderInfo(account, deliveryAddress, name, rec->Info, false)) {
            if (!IsForeignFolder(rec->Info)) {
                if (ResolveSharedIMAPFolder(rec->Info, rec->Access, false, nullptr, nullptr, false, nullptr)) {
                    const std::string directory = InsertableFolder(*rec, deliveryAddress, pop3);
                    if (!directory.empty()) {
                        Folder = folder;
                        return WriteMessage(Conn, directory, IMAPFlags, pop3, ConvertFlag, Name);
                    }
                }
            } else {
                Hold.Release();
                TForeignFolderHold owner;
                const std::string directory = owner.Resolve(Conn, *rec, deliveryAddress, pop3);
                if (!directory.empty()) {
                    Folder = folder;
                    return WriteMessage(Conn, directory, IMAPFlags, pop3, ConvertFlag, Name);
                }
                if (!Hold.Take(Conn, Address, Hold.Account())) return false;
            }
        }
    }

    const std::string& mailbox = Hold.Mailbox();
    if (mailbox.empty()) return false;
    folder = ToSpamFolder ? "~spam\\" : "";
    Folder = folder;
    return WriteMessage(Conn, mailbox + (folder.empty() ? (pop3 ? "" : "inbox\\") : folder), IMAPFlags, pop3,
                        ConvertFlag, Name);
}

} // namespace

bool DeliverToMailbox(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account,
                      bool ToSpamFolder, std::string_view Folder, int32_t IMAPFlags, bool IsSpam, bool ConvertFlag) {
    TAccountMailboxHold hold;
    return DeliverToMailbox(Conn, Address, Account, hold, ToSpamFolder, Folder, IMAPFlags, IsSpam, ConvertFlag);
}

bool DeliverToMailbox(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account,
                      TAccountMailboxHold& Hold, bool ToSpamFolder, std::string_view Folder, int32_t IMAPFlags,
                      bool IsSpam, bool ConvertFlag) {
    std::string requested(Folder);
    if (requested.empty()) {
        TAttributeValue v;
        if (GetRecipientAttribute(Conn, Conn.CurrentRecipient, akFolder, v)) requested = v.Text;
    }

    // Held while the message is written, so no rename moves the folder
    // under the write.
    if (Hold.Mailbox().empty() && !Hold.Take(Conn, Address, Account)) return false;
    std::string name, folder;
    if (!StoreMessage(Conn, Address, Hold, ToSpamFolder, requested, IMAPFlags, ConvertFlag, name, folder))
        return false;
    Hold.Release();
    const TUserSetting* account = &Hold.Account();

    const TSharedSettings& s = SharedSettings();
    if (s.NotifyFolderChanges != 0) {
        std::string primary;
        GetAccountPrimaryAddress(*account, {}, primary);
        // The folder keeps the trailing separator the write needed; without
        // it "~spam" maps to the spam folder's client name and no path ends
        // in "/".
        while (!folder.empty() && folder.back() == '\\') folder.pop_back();
        SendChangeNotification(stSMTP, primary, naAdd, ntItem,
                               FileNameOf(name) + ";" + FolderNameToIMAPPath(folder, '\\', true));
    }
    if (!Conn.SkipArchive && MailSettings().ArchiveEnabled && s.ArchiveMode < 4 && !(IsSpam && s.ArchiveSkipSpam)) {
        std::string address;
        GetAccountAddress(*account, address);
        ArchiveMessage(&Conn, name, 0, Now(), address, account);
    }
    return true;
}

bool CopyMessageToAccountFolder(TSMTPConnection& Conn, std::string_view Address, std::string_view Folder,
                                int32_t IMAPFlags) {
    auto account = std::make_unique<TUserSetting>();
    if (!LookupAccount(Address, *account, true, nullptr, false)) return false;
    return DeliverToMailbox(Conn, ExtractEmailAddress(Address), *account, false, Folder, IMAPFlags, false, true);
}

bool CopyMessageToFolder(TSMTPConnection& Conn, std::string_view Target, int32_t IMAPFlags, bool SystemFilter,
                         std::string_view RuleOwner) {
    std::string target(Target);
    auto account = std::make_unique<TUserSetting>();
    const int32_t form = ParseAccountFolderTarget(target, *account);
    // A user's own rule may write into its own mailbox only: another
    // account's folder or a path anywhere on the disk is the administrator's
    // to choose.
    if (!SystemFilter && form != 0) {
        bool own = false;
        if (form == 2) {
            auto owner = std::make_unique<TUserSetting>();
            std::string a, b;
            if (LookupAccount(RuleOwner, *owner, true, nullptr, false)) {
                GetAccountAddress(*owner, a);
                GetAccountAddress(*account, b);
                own = !a.empty() && SameText(a, b);
            }
        }
        if (!own) {
            LogLine(ltSMTP, Conn.RemoteAddress.View(), "Folder copy refused (" + std::string(Target) + ")", 4);
            return false;
        }
    }
    switch (form) {
    case 2: {
        std::string primary;
        GetAccountPrimaryAddress(*account, {}, primary);
        return DeliverToMailbox(Conn, primary, *account, false, target, IMAPFlags, false, true);
    }
    case 1: {
        std::string path;
        FormatDirectory(target, true, false, false, false, path);
        const std::string name = NewMessageFileName(path, IMAPFlags, false);
        return !name.empty() && ConvertPOPToIMAP(name, Conn.FileName.View(), true, 0);
    }
    default: {
        bool all = true;
        const std::string list = Conn.Recipient;
        size_t start = 0;
        for (size_t end; start < list.size(); start = end + 1) {
            end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            const std::string recipient = list.substr(start, end - start);
            if (!recipient.empty()) all = CopyMessageToAccountFolder(Conn, recipient, target, IMAPFlags) && all;
        }
        return all;
    }
    }
}

} // namespace corvane
