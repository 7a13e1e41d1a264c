#include "accounts/AccountRename.h"

#include <atomic>
#include <string>

#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/IMAPShared.h"
#include "accounts/IMAPTools.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "accounts/MemberFiles.h"
#include "accounts/RecipientRules.h"
#include "accounts/RightsLevels.h"
#include "lib/ApiResultTable.h"
#include "lib/FileUnit.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/Files.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr uint32_t GroupwareCallTimeOut = 60000;
// The groupware's folder-type text of event folders.
constexpr std::string_view EventFolderType = "E";

std::atomic<TRSSRenameHook> RSSRenameHook{nullptr};
std::atomic<TRSSUserDomainHook> RSSUserDomainHook{nullptr};

std::string WithoutTrailingSeparator(std::string Path) {
    while (!Path.empty() && (Path.back() == '\\' || Path.back() == '/')) Path.pop_back();
    return Path;
}

std::string ParentFolder(const std::string& Path) {
    const size_t cut = Path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : Path.substr(0, cut);
}

bool IsBracketed(std::string_view Name) { return Name.size() >= 2 && Name.front() == '[' && Name.back() == ']'; }

// One groupware call; the reply, empty when the service cannot be reached.
// Calls on an account take the session, calls on a group its handle, calls
// on a folder the folder's handle.
std::string Call(std::string_view Function, std::string_view Handle, std::string_view P1 = {},
                 std::string_view P2 = {}) {
    std::string reply;
    if (!CallGroupwareService(reply, Function, Handle, P1, P2, {}, {}, GroupwareCallTimeOut)) reply.clear();
    return reply;
}

// A session of the groupware super user; empty when none was given.
std::string SuperUserLogin() {
    const TmailStructure& s = MailSettings();
    return Call("LoginUser", s.GroupwareSuperUser.View(), s.GroupwareSuperUserPassword.View());
}

// Whether a GetGroupUsers result table lists Email in its UsrEmail field.
bool GroupListsUser(std::string Table, std::string_view Email) {
    THeaderIndexList header;
    if (!ParseResultHeader(Table, header)) return false;
    size_t start = 0;
    std::string_view line;
    while (NextLine(Table, start, line))
        if (!line.empty() && SameText(GetResultField(std::string(line), "usremail", header), Email)) return true;
    return false;
}

std::string FolderIdOf(std::string Info) {
    THeaderIndexList header;
    if (!ParseResultHeader(Info, header)) return {};
    std::string line = Info.substr(0, Info.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return GetResultField(line, "fdr_id", header);
}

void RenameMemberLines(const std::string& OldAddress, const std::string& NewAddress) {
    const bool oldBracketed = IsBracketed(OldAddress);
    const bool newBracketed = IsBracketed(NewAddress);
    // A bracketed name is a group reference; one cannot become a plain address.
    if (oldBracketed != newBracketed) return;
    std::string lines = ListGroupsOfMember(OldAddress, false, nullptr, nullptr);
    lines += ListGroupsOfMember(OldAddress, true, nullptr, nullptr);
    std::string oldMember = OldAddress, newMember = NewAddress;
    if (oldBracketed) {
        oldMember = OldAddress.substr(1, OldAddress.size() - 2);
        newMember = NewAddress.substr(1, NewAddress.size() - 2);
    }
    size_t start = 0;
    std::string_view line;
    while (NextLine(lines, start, line)) {
        const std::string group = TextBeforeChar(line, ';');
        if (!group.empty()) UpdateGroupMember(oldMember, group, false, newMember, {});
    }
}

} // namespace

void SetRSSRenameHook(TRSSRenameHook Hook) { RSSRenameHook.store(Hook); }

void NotifyRSSRename(std::string_view OldAddress, std::string_view NewAddress) {
    if (TRSSRenameHook hook = RSSRenameHook.load()) hook(OldAddress, NewAddress);
}

void SetRSSUserDomainHook(TRSSUserDomainHook Hook) { RSSUserDomainHook.store(Hook); }

void NotifyRSSUserDomainAction(std::string_view A, std::string_view B, int32_t Action) {
    if (TRSSUserDomainHook hook = RSSUserDomainHook.load()) hook(A, B, Action);
}

bool FolderHoldsEntries(std::string_view Path) {
    const std::string folder = WithoutTrailingSeparator(std::string(Path));
    if (folder.empty() || !DirExistsByName(folder, false)) return false;
    TSearchRec sr;
    bool found = false;
    if (FindFirst(folder + "\\*", faAnyFile, sr, false) == 0) {
        do {
            if (sr.Name != "." && sr.Name != "..") found = true;
        } while (!found && FindNext(sr) == 0);
        FindClose(sr);
    }
    return found;
}

void RenamedMailboxFolders(std::string_view OldDomain, std::string_view NewDomain, const TUserSetting& OldRecord,
                           const TUserSetting& NewRecord, std::string& OldFolder, std::string& NewFolder) {
    GetAccountMailboxPath(OldRecord, GetPrimaryAlias(OldRecord.Alias.View()) + "@" + std::string(OldDomain), OldFolder);
    GetAccountMailboxPath(NewRecord, GetPrimaryAlias(NewRecord.Alias.View()) + "@" + std::string(NewDomain), NewFolder);
    OldFolder = WithoutTrailingSeparator(OldFolder);
    NewFolder = WithoutTrailingSeparator(NewFolder);
}

bool RenameAccountData(std::string_view OldDomain, std::string_view NewDomain, const TUserSetting& OldRecord,
                       TUserSetting& NewRecord) {
    RebaseAccountPaths(NewRecord, OldDomain, NewDomain, false);
    const std::string oldPrimary = GetPrimaryAlias(OldRecord.Alias.View());
    const std::string newPrimary = GetPrimaryAlias(NewRecord.Alias.View());
    const std::string oldAddress = oldPrimary + "@" + std::string(OldDomain);
    const std::string newAddress = newPrimary + "@" + std::string(NewDomain);

    switch (NewRecord.Attribute) {
    case aaUser:
        UpdateChallengeUser(oldAddress, newAddress, false);
        break;
    case aaGroup:
    case aaResource: {
        std::string from, to;
        ExpandConfigPath(std::string(OldDomain) + "\\" + oldPrimary + ".template.dat", "", false, false, from);
        ExpandConfigPath(std::string(NewDomain) + "\\" + newPrimary + ".template.dat", "", false, false, to);
        // Only a template that is there moves: a blind move would fail or,
        // worse, meet a file of the new name. A template already under the
        // new name is another account's (or a left-over the administrator
        // placed): it is kept, and so is the old one.
        if (FileExistsByName(from, false) && !MoveFileEx(from, to, 0, false))
            LogMaintenanceLine(SystemLogSource, "Warning renaming account: template " + to +
                                                    " exists, the template stays in " + from);
        break;
    }
    default:
        break;
    }

    const std::string session = SuperUserLogin();
    if (!session.empty()) {
        Call("RenameOwner", session, oldAddress, newAddress);
        Call("LogoutUser", session);
    }

    std::string oldFolder, newFolder;
    RenamedMailboxFolders(OldDomain, NewDomain, OldRecord, NewRecord, oldFolder, newFolder);
    // A folder that is not there, or is already the new one, has nothing to move.
    if (!oldFolder.empty() && !newFolder.empty() && oldFolder != newFolder) {
        // Moving onto a folder that holds another account's mail would fail and
        // leave each account reading the other's.
        bool stays = false;
        if (FolderHoldsEntries(newFolder)) {
            LogMaintenanceLine(SystemLogSource, "Warning renaming account: mailbox folder " + newFolder +
                                              " is not empty, mail stays in " + oldFolder);
            stays = true;
        } else if (DirExistsByName(oldFolder, false)) {
            const std::string parent = ParentFolder(newFolder);
            if (!parent.empty()) ForceDirectoriesTracked(parent, false);
            // Names the IMAP update queue holds for the old folder follow the
            // mail: written there, they would make the moved folder again.
            TIMAPQueueFolderMove queueHeld;
            if (!MoveFileTracked(oldFolder, newFolder, false, true)) {
                LogMaintenanceLine(SystemLogSource, "Warning renaming account: can not move mailbox folder " +
                                                  oldFolder + " to " + newFolder);
                stays = true;
            } else {
                queueHeld.Moved(oldFolder, newFolder);
            }
        }
        // A user whose mail stayed behind keeps the path of the folder that
        // holds it; the caller stores the record again.
        if (stays && NewRecord.Attribute == aaUser) NewRecord.MailBoxPath.Assign(OldRecord.MailBoxPath.View());
    }

    if (MailSettings().ArchiveEnabled) {
        std::string root = GetArchivePath();
        std::string oldRel, newRel;
        AddressToMailboxPath(oldAddress, false, oldRel);
        AddressToMailboxPath(newAddress, false, newRel);
        if (!root.empty() && !oldRel.empty() && !newRel.empty() && oldRel != newRel) {
            if (root.back() != '\\') root += '\\';
            MoveFileReplace(root + oldRel, root + newRel, false);
        }
    }

    RenameMemberLines(oldAddress, newAddress);
    return true;
}

bool SyncGroupToGroupware(std::string_view Domain, const TUserSetting& Setting, bool Remove, bool WasGlobal,
                          bool IsNew) {
    (void)IsNew;  // nothing here depends on whether the account is new
    const bool resource = Setting.Attribute == aaResource;
    const bool global = (Setting.GroupwareFlags & 1) != 0;
    if (resource || global)
        WasGlobal = false;
    else if (!WasGlobal)
        return true;

    const std::string address = LowerCaseA(GetPrimaryAlias(Setting.Alias.View()) + "@" + std::string(Domain));
    std::string name = TextBeforeChar(Setting.Name.View(), ';');
    if (name.empty()) name = address;
    const std::string title = resource ? "@@resources@@\\" + address : name;
    const bool titleGlobal = resource || global;

    bool result = true;
    if (MailSettings().GroupwareMode != 1) {
        const std::string session = SuperUserLogin();
        if (!session.empty()) {
            if (Remove) {
                Call("DeleteOwner", session, address);
            } else {
                Call("CreateUser", session, address, resource ? "3" : "0");
                Call("SubstituteUser", session, address);
                const std::string group = Call("OpenGroup", session);
                if (group.empty()) {
                    result = false;
                } else {
                    Call("AddGroup", group,
                         "GrpTitle=" + URLEncode(title) + "&GrpGlobal=" + (titleGlobal ? "1" : "0") + "&");
                    if (resource)
                        Call("AddGroup", group,
                             "GrpReminderEmail=" + URLEncode(address) + "&GrpDailyEventsEmail=" + URLEncode(address) +
                                 "&");
                    const std::string bracketed = "[" + address + "]";
                    // No answer is no list: the owner may be in it already.
                    const std::string users = Call("GetGroupUsers", group);
                    if (!users.empty() && !GroupListsUser(users, bracketed))
                        Call("AddGroupUser", group,
                             "UsrEmail=" + URLEncode(bracketed) +
                                 "&UsrFriend=" + std::to_string(RightsLevelToMask(resource ? 3 : 0)) + "&");
                    if (resource) {
                        if (!SharedSettings().SkipResourceFolderRename) {
                            const std::string folder =
                                Call("OpenFolder", group, "@@DEFAULT@@#" + std::string(EventFolderType));
                            if (!folder.empty()) {
                                // A folder whose name did not come back is not renamed.
                                const std::string id = FolderIdOf(Call("GetFolderInfo", folder));
                                if (!id.empty() && id != name) Call("RenameFolder", folder, id, name);
                            }
                        }
                        Call("SyncGroupUsersContacts", session, address);
                    } else if (Setting.GroupwareFlags & 2) {
                        Call("SyncGroupUsersContacts", session, address);
                    }
                }
            }
            Call("LogoutUser", session);
        }
    }

    if (!resource) UpdateSharedMailbox(address, EncodeIMAPUTF7(UTF8ToWide(title)), Remove || WasGlobal);
    return result;
}

} // namespace corvane
