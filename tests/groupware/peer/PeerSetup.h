#pragma once
// The set-up shared by the peer processes of the groupware tests: the
// configuration and connection commands, and a session with full rights on
// one folder of group g1.
#include <iostream>
#include <string>
#include <string_view>

#include "groupware/CalendarDB.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

namespace corvane {

// Runs Line when its Command is "config <folder>" or "conn <string>" (which
// answers "open" or "failed"); false for any other command.
inline bool RunPeerSetupCommand(const std::string& Command, const std::string& Line) {
    if (Command == "config") {
        const std::string path = Line.substr(7);
        SetConfigPath(path + "\\");
        MailSettings().LogPath = path + "\\logs\\";
        return true;
    }
    if (Command == "conn") {
        MailSettings().GroupwareConnectionString = Line.substr(5);
        TDBQuery* query = GetDefaultDBQuery();
        std::cout << (query ? "open" : "failed") << std::endl;
        ReleaseDBQuery(query);
        return true;
    }
    return false;
}

// A new session of owner o1 (jo@example.com) into Session, with owner
// rights on Folder (of FolderType) of group g1 opened under OwnerEmail; the
// group session id of that folder.
inline std::string OpenPeerFolder(TGWSessionRef& Session, std::string_view OwnerEmail, std::string_view Folder,
                                  std::string_view FolderType) {
    Session = CreateGWSession();
    Session->OwnerID = "o1";
    Session->Email = "jo@example.com";
    TGroupRights rights;
    SetGroupRights(rights, 2, true);
    const int32_t i = AddGroupSession(*Session, "g1", OwnerEmail, rights);
    TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
    g.GroupType = gtFolder;
    g.GroupFolder = Folder;
    g.FolderType = FolderType;
    return g.GroupSessionID;
}

} // namespace corvane
