// The second process of the account tests: another server process that
// changes accounts while the test's process reads them. Commands come one a
// line on standard input; each answer is one line on standard output.
//   config <folder>           the configuration folder (inside form)
//   save <domain> <alias>     appends a user record and signals the change
//   touch <domain> <count>    touches the domain that often, one stamp a line
//   groupware <domain> <0|1>  rewrites the domain's record with groupware
//                             access off or on and signals the change, as the
//                             administration does; "changed"
//   dircache <conn> <root>    the folder-size cache's database and the mail root
//   provider <folder>         accounts kept by the provider plug-in of that
//                             install folder (inside form; storage mode 2)
//   addfiles <folder> <count> adds that many files of 1, 2, ... bytes to the
//                             folder and writes the cache's queues
//   writefiles <folder> <count>  writes that many files of 100 bytes into
//                             the folder through the tracked write, their
//                             counts left queued; "queued"
//   flush                     writes the cache's queues; "flushed"
//   churn <folder> <count>    adds that many files of 1 byte, one at a time
//                             to each subfolder a\ and b\ in turn, writing the
//                             queue after each; "going" after the first write
//   wave <folder> <count>     a scan wave of the folder pausing 100 ms every
//                             <count> entries, its progress journalled after
//                             every folder
//   randomops <seed> <count> <tag> <mail> <archive> <ext> <hole> [lockall]
//                             random tracked operations in subtrees <tag>
//                             of the three roots and the black hole
//   policy <mailroot> <attempts>  the login policy on with that many attempts
//   loginfail <mailboxpath> <count>  that many wrong passwords for the account
//                             of that mailbox; answers how many found it blocked
//   access <mailroot> <mailboxpath> <count>  that many passes storing the
//                             account's last-received time ("going" first);
//                             answers how often its own value was lost
//   imapappend <folder> <count> <tag>  that many appends to the folder's
//                             flagsext.dat, one long name "<tag>-<i>-..." each,
//                             through a queue of its own; "going" first
//   sendlimits <mailboxpath> <count>  that many messages of 1024 bytes
//                             counted for the account of that mailbox and
//                             its domain folder (the mail root from policy)
//   members <domain> <group> <count> <tag> [rename]
//                             with <domain> as the only domain, adds that many
//                             members <tag>N@<domain> to the group's member
//                             file, one edit each; "going" before the first;
//                             with "rename", renames each to <tag>N-new@<domain>
//   shared <mailroot> <count> <tag>
//                             with <mailroot> as the mail root, offers that many
//                             mailboxes <tag>N@example.com as shared mailboxes
//                             and grants each "[<tag>N@example.com]" in
//                             <mailroot>acl.dat; "going" before the first
//   renames <domain> <mailroot> <count> <tag>
//                             with <domain> as the only domain and <mailroot>
//                             as the mail root, renames each user u<N> still
//                             found to <tag>N through SaveAccount (the mailbox
//                             path rebuilt); "going" before the first
//   quit
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLimits.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DirectoryCache.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/IMAPShared.h"
#include "accounts/MemberFiles.h"
#include "accounts/LoginPolicy.h"
#include "accounts/AccountsUnits.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/SystemFiles.h"
#include "../IMAPAppendNames.h"
#include "../TrackedOpsRandom.h"
#include "../UserAccessRace.h"
#include "runtime/AccountHooks.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

namespace {

// Domain the only entry of the domain table.
void InstallOneDomain(const std::string& Domain) {
    TDomainTableSource source;
    TDomainTableEntry entry{};
    entry.Name = Domain;
    source.Entries.push_back(entry);
    source.AliasGroupOfDomain.assign(1, -1);
    InstallDomainTable(std::move(source));
}

}  // namespace

int main() {
    InitAccountsUnits();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, domain, argument;
        in >> command >> domain >> argument;
        if (command == "config") {
            SetConfigPath(domain + "\\");
            std::cout << "ok" << std::endl;
        } else if (command == "save") {
            TUserSetting record;
            std::memset(&record, 0, sizeof record);
            record.Attribute = aaUser;
            record.Alias = argument;
            int32_t index = -1;
            const bool saved = WriteAccountRecord(domain, record, index);
            if (saved) AccountNotification()->AccountChanged(domain, argument, accAdded);
            std::cout << (saved ? "saved " + std::to_string(index) : std::string("failed")) << std::endl;
        } else if (command == "touch") {
            const int count = std::stoi(argument);
            for (int i = 0; i < count; ++i) {
                int32_t stamp = 0;
                std::cout << (AccountNotification()->TouchDomain(domain, stamp, 0) ? stamp : 0) << "\n";
            }
            std::cout << "done" << std::endl;
        } else if (command == "groupware") {
            // Read, written and signalled under the touch lock, so the stamp
            // read first is the one the change moves on from.
            TDomainTouchLock lock(TDomainTouchLock::ForDomain(domain));
            const int32_t old = AccountNotification()->GetDomainLastModified(domain);
            TDomainConfig config;
            bool changed = LoadDomainConfig(domain, config, nullptr, /*UseCache=*/false);
            if (changed) {
                config.Administrator.GW = argument == "1" ? 1 : 0;
                ScrambleConfigRecord(&config, sizeof config, 0);
                changed = SaveStringToFile(std::string_view(reinterpret_cast<const char*>(&config), sizeof config),
                                           GetDomainConfigPath(domain), false, false, false, true);
            }
            if (changed) AccountNotification()->DomainChanged(domain, old);
            std::cout << (changed ? "changed" : "failed") << std::endl;
        } else if (command == "provider") {
            SetInstallPath(domain + "\\");
            MailSettings().AccountStorageMode = 2;
            std::cout << "ok" << std::endl;
        } else if (command == "policy") {
            MailSettings().MailRoot = domain;
            MailSettings().LoginPolicyAttempts = std::stoi(argument);
            MailSettings().LoginPolicyBlockMinutes = 60;
            MailSettings().LoginPolicyRefuse = 1;
            std::cout << "ok" << std::endl;
        } else if (command == "loginfail") {
            TUserSetting record;
            std::memset(&record, 0, sizeof record);
            record.Attribute = aaUser;
            record.Alias = "peer";
            record.MailBoxPath = domain;
            int blocked = 0;
            for (int i = 0, count = std::stoi(argument); i < count; ++i) {
                bool failed = true;
                if (LoginPolicy(record, false, failed, "peer", -1, false)) ++blocked;
            }
            std::cout << "blocked " << blocked << std::endl;
        } else if (command == "sendlimits") {
            TUserSetting record;
            std::memset(&record, 0, sizeof record);
            record.Attribute = aaUser;
            record.Alias = "peer";
            record.MailBoxPath = domain;
            MailSettings().ApplyDomainLimits = 1;
            const std::string domainFolder = domain.substr(0, domain.find('\\'));
            for (int i = 0, count = std::stoi(argument); i < count; ++i)
                UpdateSendLimits(record, domainFolder, 1, 1024);
            std::cout << "done" << std::endl;
        } else if (command == "dircache") {
            SetDirectoryCacheConnection(domain);
            MailSettings().MailRoot = argument;
            std::cout << "ok" << std::endl;
        } else if (command == "addfiles") {
            const int count = std::stoi(argument);
            bool ok = true;
            for (int i = 0; i < count; ++i)
                ok = DirectoryCache()->AddFile(domain + "p" + std::to_string(i), i + 1, false) && ok;
            for (int i = 0; i < 1000 && !DirectoryCache()->WriteCacheEmpty(); ++i) DirectoryCache()->FlushQueues();
            std::cout << (ok && DirectoryCache()->WriteCacheEmpty() ? "done" : "failed") << std::endl;
        } else if (command == "writefiles") {
            for (int i = 0, count = std::stoi(argument); i < count; ++i)
                SaveStringToFileTracked(std::string(100, 'w'), domain + "w" + std::to_string(i), false, false, false,
                                        false);
            std::cout << (DirectoryCache()->WriteCacheEmpty() ? "empty" : "queued") << std::endl;
        } else if (command == "flush") {
            for (int i = 0; i < 1000 && !DirectoryCache()->WriteCacheEmpty(); ++i) DirectoryCache()->FlushQueues();
            std::cout << (DirectoryCache()->WriteCacheEmpty() ? "flushed" : "failed") << std::endl;
        } else if (command == "churn") {
            const int count = std::stoi(argument);
            for (int i = 0; i < count; ++i) {
                DirectoryCache()->AddFile(domain + (i % 2 ? "b\\p" : "a\\p") + std::to_string(i), 1, false);
                DirectoryCache()->ProcessWriteCache(true);
                if (i == 0) std::cout << "going" << std::endl;
            }
            std::cout << "done" << std::endl;
        } else if (command == "wave") {
            SetWaveJournalInterval(0);
            std::cout << "started" << std::endl;
            const bool ok = DirectoryCache()->DoWave(domain, std::stoi(argument), 100, "");
            std::cout << (ok ? "waved" : "failed") << std::endl;
        } else if (command == "randomops") {
            std::string tag, mail, archive, ext, hole, lockAll;
            in >> tag >> mail >> archive >> ext >> hole >> lockAll;
            SetDirectoryCacheLockAll(lockAll == "lockall");
            MailSettings().MailRoot = mail;
            MailSettings().ArchiveEnabled = 1;
            SetArchivePath(archive);
            SetExternalDirs({{ext, 0}});
            testing::TRandomTrackedOps ops(static_cast<uint32_t>(std::stoul(domain)), {mail, archive, ext}, hole, tag);
            const bool ok = ops.Run(std::stoi(argument));
            for (int i = 0; i < 1000 && !DirectoryCache()->WriteCacheEmpty(); ++i) DirectoryCache()->FlushQueues();
            std::cout << (ok && DirectoryCache()->WriteCacheEmpty() ? "done" : "failed") << std::endl;
        } else if (command == "access") {
            MailSettings().MailRoot = domain;
            std::string count;
            in >> count;
            std::cout << "going" << std::endl;
            const int lost = testing::RunUserAccessRace(argument, uakReceived, 46000.0, std::stoi(count));
            std::cout << "lost " << lost << std::endl;
        } else if (command == "imapappend") {
            std::string tag;
            in >> tag;
            TSafeThreadPtr<TIMAPUpdateQueue> queue(NewSafeThread<TIMAPUpdateQueue>(true));
            std::cout << "going" << std::endl;
            for (int i = 0, count = std::stoi(argument); i < count; ++i) {
                queue->Add(domain + testing::IMAPAppendName(tag, i), false, 0);
                queue->ProcessEntry();
            }
            std::cout << "done" << std::endl;
        } else if (command == "members") {
            std::string count, tag, mode;
            in >> count >> tag >> mode;
            InstallOneDomain(domain);
            std::cout << "going" << std::endl;
            bool ok = true;
            for (int i = 0, n = std::stoi(count); i < n; ++i) {
                const std::string member = tag + std::to_string(i);
                ok = UpdateGroupMember(member + "@" + domain, argument, false,
                                       mode == "rename" ? member + "-new@" + domain : "", "") &&
                     ok;
            }
            std::cout << (ok ? "done" : "failed") << std::endl;
        } else if (command == "shared") {
            std::string tag;
            in >> tag;
            MailSettings().MailRoot = domain;
            std::cout << "going" << std::endl;
            bool ok = true;
            for (int i = 0, n = std::stoi(argument); i < n; ++i) {
                const std::string owner = tag + std::to_string(i) + "@example.com";
                ok = UpdateSharedMailbox(owner, tag + std::to_string(i), false) && ok;
                UpdateSharedMailboxAcl(owner, domain + "acl.dat", "", false);
            }
            std::cout << (ok ? "done" : "failed") << std::endl;
        } else if (command == "appends") {
            // Records appended straight to the store, as a writer that is
            // not a full save does.
            std::string tag;
            in >> tag;
            InstallOneDomain(domain);
            std::cout << "going" << std::endl;
            bool ok = true;
            for (int i = 0, n = std::stoi(argument); i < n; ++i) {
                TUserSetting record;
                std::memset(&record, 0, sizeof record);
                record.Attribute = aaUser;
                record.Alias = tag + std::to_string(i);
                int32_t index = -1;
                ok = WriteAccountRecord(domain, record, index) && ok;
            }
            std::cout << (ok ? "done" : "failed") << std::endl;
        } else if (command == "renames") {
            std::string count, tag;
            in >> count >> tag;
            InstallOneDomain(domain);
            MailSettings().MailRoot = argument;
            MailSettings().EncryptPasswords = 0;
            MailSettings().PathStyle = psBackslash;
            std::cout << "going" << std::endl;
            for (int i = 0, n = std::stoi(count); i < n; ++i) {
                int32_t index = FindAccountIndex(domain, "u" + std::to_string(i));
                TUserSetting record;
                int32_t records = 0;
                if (index < 0 || !ReadStoredAccount(domain, record, index, records)) continue;
                record.Alias = tag + std::to_string(i);
                SaveAccount(domain, record, index, "peer", false, false);
            }
            std::cout << "done" << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    FiniAccountsUnits();
    return 0;
}
