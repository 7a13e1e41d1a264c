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

// The folder on disk of the named Folder when the delivery address may
// insert there; empty otherwise.
std::string ResolveNamedFolder(const TUserSetting& Account, const std::string& DeliveryAddress,
                               const std::string& Folder, bool POP3Layout) {
    std::string name = Folder;
    while (!name.empty() && name.back() == '\\') name.pop_back();
    auto rec = std::make_unique<TIMAPFolderRecord>();
    if (!GetIMAPFolderInfo(Account, DeliveryAddress, name, rec->Info, false)) return {};
    if (!ResolveSharedIMAPFolder(rec->Info, rec->Access, false, nullptr, nullptr, false, nullptr)) return {};
    // A POP3 mailbox takes its own folders only.
    if (POP3Layout && rec->Info.SharingType != NoSharing) return {};
    std::string rights;
    if (!ProcessIMAPFolderRecord(*rec, rights, DeliveryAddress, GetToken(DeliveryAddress, 1, '@'), true)) return {};
    if (rights.find('i') == std::string::npos) return {};
    return rec->Access.FolderPath;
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

// The folder choice and the write of DeliverToMailbox for Account, whose
// mailbox folder is Mailbox; Requested is the requested folder (or the
// recipient's folder attribute). Name is the written file and Folder the
// folder below the mailbox it was written to.
bool StoreMessage(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account,
                  const std::string& Mailbox, bool ToSpamFolder, const std::string& Requested, int32_t IMAPFlags,
                  bool ConvertFlag, std::string& Name, std::string& Folder) {
    const bool pop3 = Account.Attribute == aaUser && Account.AccountType == atPOP3;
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
    const std::string deliveryAddress = PrimaryAlias(Account) + "@" + domain;

    std::string directory;
    if (!folder.empty() && folder.find("..") == std::string::npos)
        directory = ResolveNamedFolder(Account, deliveryAddress, folder, pop3);
    if (directory.empty()) {
        if (Mailbox.empty()) return false;
        folder = ToSpamFolder ? "~spam\\" : "";
        directory = Mailbox + (folder.empty() ? (pop3 ? "" : "inbox\\") : folder);
    }

    LogLine(ltSMTP, Conn.RemoteAddress.View(),
            "Message File Copy(" + Conn.Public.From.Str() + " -> " + directory + " )", 4);
    Name = NewMessageFileName(directory, IMAPFlags, pop3);
    if (Name.empty()) return false;
    Folder = folder;
    return pop3 ? CopyToMailbox(Conn.FileName.View(), directory, Name, ".tmp", false, Conn.Public.DateTime)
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
    F->Stored.reset();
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

bool DeliverToMailbox(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account,
                      bool ToSpamFolder, std::string_view Folder, int32_t IMAPFlags, bool IsSpam, bool ConvertFlag) {
    std::string requested(Folder);
    if (requested.empty()) {
        TAttributeValue v;
        if (GetRecipientAttribute(Conn, Conn.CurrentRecipient, akFolder, v)) requested = v.Text;
    }

    // Held while the message is written, so no rename moves the folder
    // under the write.
    TAccountMailboxHold hold;
    if (!hold.Take(Conn, Address, Account)) return false;
    const TUserSetting* account = &hold.Account();
    std::string name, folder;
    if (!StoreMessage(Conn, Address, *account, hold.Mailbox(), ToSpamFolder, requested, IMAPFlags, ConvertFlag, name,
                      folder))
        return false;
    hold.Release();

    const TSharedSettings& s = SharedSettings();
    if (s.NotifyFolderChanges != 0) {
        std::string primary;
        GetAccountPrimaryAddress(*account, {}, primary);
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
