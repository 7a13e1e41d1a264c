#include "mail/MessageArchive.h"

#include <memory>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/IMAPShared.h"
#include "accounts/IMAPTools.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "accounts/ServiceAccess.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "mail/DedupeObject.h"
#include "mail/RemoteForwarding.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/SharedSettings.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

// A folder part taken from the settings (direction or expanded date
// folder): "/" counts as a separator as it does on the system's own disks;
// empty when a part would leave its parent or holds a control byte.
std::string SafeArchiveSubfolder(std::string_view Folder) {
    std::string f(Folder);
    for (char& c : f)
        if (c == '/') c = '\\';
    while (!f.empty() && f.back() == '\\') f.pop_back();
    if (f.empty()) return {};
    for (const char c : f)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    if (!IsSafeMailboxFolder(f)) return {};
    return f + "\\";
}

// Flushes every folder from Folder's parent up to Root (both ending in "\"),
// so that folders just made survive a crash with the copy inside them.
bool FlushArchiveParents(const std::string& Root, std::string Folder) {
    while (Folder.size() > Root.size()) {
        Folder.pop_back();
        Folder.erase(Folder.rfind('\\') + 1);
        if (!FlushFolder(Folder, false)) return false;
    }
    return true;
}

// The archive root with one closing "\\"; empty when none is set.
std::string ArchiveRoot() {
    std::string root = GetArchivePath();
    if (!root.empty() && root.back() != '\\' && root.back() != '/') root += '\\';
    return root;
}

// Lines of a text file: CR LF, LF or CR ends a line.
std::vector<std::string> TextLines(const std::string& Text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Text.size()) {
        const size_t end = Text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(Text.substr(start));
            break;
        }
        lines.push_back(Text.substr(start, end - start));
        start = end + (Text[end] == '\r' && end + 1 < Text.size() && Text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

} // namespace

std::string ArchiveAccountPart(std::string_view Address) {
    // Both halves separated once: the folder on disk is the same as with
    // the doubled separator of an empty local part.
    if (Address.empty()) return "_outgoing\\";
    // A control byte (a line break, say) in a folder name is refused as in
    // the folder settings: such an address gets no archive folder.
    for (const char c : Address)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    std::string path;
    AddressToMailboxPath(Address, /*WithSeparator=*/true, path);
    return LowerCase(path);
}

bool ArchiveMessage(TSMTPConnection* Conn, std::string_view FileName, uint8_t Direction, TDateTime Date,
                    std::string_view Address, const TUserSetting* Account) {
    const TSharedSettings& settings = SharedSettings();
    if (Date == 0) Date = Now();
    if (!Address.empty() && Conn && Conn->DedupeObject && Conn->DedupeObject->AlreadyArchived(Address)) return false;

    std::string mailbox, domain;
    if (!Address.empty()) SplitEmailAddress(Address, mailbox, domain, /*NoDefaultDomain=*/true);
    std::unique_ptr<TUserSetting> found;
    if (!Account && !domain.empty() && IsLocalDomain(domain, false)) {
        found = std::make_unique<TUserSetting>();
        if (LookupAccount(Address, *found, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false)) Account = found.get();
    }
    if (!CheckDomainServiceAccess(Account, domain, catArchive, nullptr)) return false;

    // Without a root the tree would start in the current folder, and an
    // address that names no safe folder would put the copy beside other
    // accounts' folders: neither gets a copy.
    const std::string root = ArchiveRoot();
    const std::string accountPart = ArchiveAccountPart(Address);
    if (root.empty() || accountPart.empty()) return false;
    std::string folder = root + accountPart;
    if (settings.ArchiveMode < 2) {
        std::string_view direction;
        if (Direction == 1) direction = settings.ArchiveSentFolder.View();
        else if (Direction == 0) direction = settings.ArchiveReceivedFolder.View();
        if (!direction.empty()) {
            const std::string sub = SafeArchiveSubfolder(direction);
            if (sub.empty()) return false;
            folder += sub;
        }
    }
    if (!settings.ArchiveDateFolder.Empty()) {
        std::string dated;
        ExpandDateTokens(settings.ArchiveDateFolder.View(), '"', dated, Date);
        if (!dated.empty()) {
            const std::string sub = SafeArchiveSubfolder(dated);
            if (sub.empty()) return false;
            folder += sub;
        }
    }

    const std::string target = MakeIMAPMessageFileName(folder, /*UseGiven=*/false, 0, /*Temp=*/false,
                                                       /*NoCreate=*/true);
    // Through a temporary name, flushed with its folder: the copy is whole
    // on the disk once it counts as written.
    bool copied = CopyFileTracked(FileName, target, /*FailIfExists=*/false, /*UTF8Names=*/false,
                                  /*ViaTemp=*/true, /*NotifyIMAP=*/false);
    if (!copied) {
        ForceDirectoriesTracked(folder, /*UTF8Names=*/false);
        SubscribeArchiveFolder(folder, Address);
        copied = CopyFileTracked(FileName, target, false, false, true, false) &&
                 FlushArchiveParents(root, folder);
    }
    if (copied) QueueIMAPFolderUpdate(target, /*DoCheck=*/true);

    const std::string copyAddress = settings.ArchiveCopyAddress.Str();
    if (!copyAddress.empty())
        SendArchiveCopy(FileName, copyAddress, /*Remote=*/!AccountExists(copyAddress));
    return copied;
}

void SubscribeArchiveFolder(std::string_view FolderPath, std::string_view Account) {
    if (Account.empty()) return;
    TUserSetting setting{};
    if (!LookupAccount(Account, setting, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false)) return;
    const std::string root = ArchiveRoot();
    const std::string accountPart = ArchiveAccountPart(Account);
    if (root.empty() || accountPart.empty()) return;
    const std::string prefix = root + accountPart;
    if (FolderPath.size() < prefix.size() || LowerCase(FolderPath.substr(0, prefix.size())) != LowerCase(prefix))
        return;
    std::string below(FolderPath.substr(prefix.size()));
    if (!below.empty() && below.back() == '\\') below.pop_back();
    std::string name = SharedSettings().ArchiveFolderName;
    if (!below.empty()) name += "\\" + below;
    const std::string path = FolderNameToIMAPPath(name, '\\', /*MapSpam=*/false);

    std::string mailboxFolder;
    GetAccountMailboxPath(setting, Account, mailboxFolder);
    if (mailboxFolder.empty()) return;
    const std::string file = mailboxFolder + "subscribed.dat";
    // Two new folders of one account (a sent and a received copy of a new
    // month, in two threads or services) would each save the list they
    // read, and one subscription would be lost.
    const TSystemProcessMutexHold held("CorvaneSubscribed-" + LowerCase(file));
    std::string text;
    LoadFileToString(file, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, text);
    bool parentListed = false;
    for (const std::string& line : TextLines(text)) {
        // A blank line names no folder; as a path it would be the parent of
        // every folder.
        if (Trim(line).empty()) continue;
        if (LowerCase(line) == LowerCase(path)) return;
        if (IsSubPath(line, path, '/')) parentListed = true;
    }
    if (!parentListed) return;
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += "\r\n";
    text += path + "\r\n";
    // Reports the size change to the folder-size cache.
    SaveStringToFileTracked(text, file, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false,
                            /*SafeReplace=*/true);
}

} // namespace corvane
