// Another server process for the groupware tests. Commands come one a line
// on standard input; answers go to standard output.
//   ids <count>   that many item ids of one fixed two-second tick, one a
//                 line, then one unique hash
//   config <folder>     the configuration folder (inside form)
//   conn <string>       the groupware connection string; opens a pooled
//                       connection and answers "open" or "failed"
//   owner <address>     makes the owner of address (CreateOwner) and
//                       answers its id, or "failed"
//   attach <count> <prefix> <item> <group id> <group attachment folder>
//                 adds that many attachments <prefix><n>.txt to the item,
//                 each read, changed and written back through its index,
//                 then answers "done" and the number of names refused
//   revise <count> <revision id or -> <item attachment folder>
//                 adds that many revisions of the item (under the id
//                 given, else each under a new one), then answers "done"
//                 and the number that failed
//   stall <name> <item> <group id> <group attachment folder>
//                 saves the attachment <name>, stopping for good at the
//                 flush of the item's "~index.dat" itself (an appended
//                 line written, not yet flushed): answers "stalled" there
//                 and waits to be killed
//   backup <item> <group id> <group attachment folder>
//                 copies the item's attachments aside as an import does
//                 before it replaces them (in the temporary folder TMPDIR
//                 names) and answers "copied" and this process's id, or
//                 "failed"; the copy stays until the process ends
//   begin         the import of the last "backup" starts writing the item
//                 (nothing written yet): answers "begun", or "failed"
//   trylock <folder>   tries the writer lock of that item folder (or disk
//                 folder) without waiting; answers "free" when it got it,
//                 else "busy"
//   quit
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWRevisions.h"
#include "groupware/GWVersitAttachments.h"
#include "groupware/GroupwareUnits.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/ProcessIds.h"
#include "PeerSetup.h"

using namespace corvane;

namespace {
TDateTime OneTick() { return EncodeDate(2013, 11, 21) + EncodeTime(14, 30, 10, 0); }
// A session whose one group keeps its item attachments in Folder.
TGWSessionRef AttachmentSession(const std::string& Group, const std::string& Folder) {
    TGWSessionRef session = CreateGWSession();
    TGroupSession gs;
    gs.GroupID = Group;
    gs.GroupAttachmentPath = Folder;
    session->GroupSessions.push_back(gs);
    return session;
}
// The backup of the "backup" command, never ended.
TItemAttachmentsBackup& PeerBackup() {
    static TItemAttachmentsBackup& Backup = *new TItemAttachmentsBackup;
    return Backup;
}
} // namespace

int main() {
    InitGroupwareUnits();
    SetItemIDClock(OneTick);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        int count = 0;
        in >> command >> count;
        if (RunPeerSetupCommand(command, line)) continue;
        if (command == "ids") {
            for (int i = 0; i < count; ++i) std::cout << GenerateItemID() << "\n";
            std::cout << GenerateUniqueHash() << std::endl;
        } else if (command == "owner") {
            std::string id;
            const bool ok = CreateOwner(line.substr(6), nullptr, id, 0);
            std::cout << (ok ? id : std::string("failed")) << std::endl;
        } else if (command == "attach") {
            std::string prefix, item, group, folder;
            in >> prefix >> item >> group;
            std::getline(in >> std::ws, folder);
            TGWSessionRef session = AttachmentSession(group, folder);
            int refused = 0;
            for (int i = 0; i < count; ++i) {
                const std::string name = prefix + std::to_string(i) + ".txt";
                if (SaveItemAttachment(*session, 0, group, item, name, "AttName=" + name + "&") != name) ++refused;
            }
            std::cout << "done " << refused << std::endl;
        } else if (command == "revise") {
            std::string id, folder;
            in >> id;
            std::getline(in >> std::ws, folder);
            if (id == "-") id.clear();
            int failed = 0;
            for (int i = 0; i < count; ++i)
                if (AddRevision(folder, "peer", "c", id).empty()) ++failed;
            std::cout << "done " << failed << std::endl;
        } else if (command == "stall") {
            std::istringstream words(line);
            std::string name, item, group, folder;
            words >> command >> name >> item >> group;
            std::getline(words >> std::ws, folder);
            TGWSessionRef session = AttachmentSession(group, folder);
            SetFlushHookForTesting([](const char* OsPath, bool Folder) {
                if (!Folder && std::string_view(OsPath).ends_with("/~index.dat")) {
                    std::cout << "stalled" << std::endl;
                    for (;;) ::pause();
                }
                return 0;
            });
            SaveItemAttachment(*session, 0, group, item, name, "AttName=" + name + "&");
            std::cout << "not stalled" << std::endl;
        } else if (command == "backup") {
            std::istringstream words(line);
            std::string item, group, folder;
            words >> command >> item >> group;
            std::getline(words >> std::ws, folder);
            // Kept to the end, unfinished, as a session whose import never ends.
            static TGWSessionRef& Kept = *new TGWSessionRef;
            Kept = AttachmentSession(group, folder);
            const bool Copied = BackUpItemAttachments(*Kept, 0, item, PeerBackup());
            std::cout << (Copied ? "copied " + std::to_string(GetCurrentProcessId()) : std::string("failed"))
                      << std::endl;
        } else if (command == "begin") {
            const bool Begun = PeerBackup().Write && PeerBackup().Write(false, nullptr);
            std::cout << (Begun ? "begun" : "failed") << std::endl;
        } else if (command == "trylock") {
            const std::string folder = line.substr(line.find(' ') + 1);
            const TAttachmentIndexLock lock(folder, 0);
            std::cout << (lock.Held() ? "free" : "busy") << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    FiniGroupwareUnits();
    return 0;
}
