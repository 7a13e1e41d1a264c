#pragma once
// Sessions of the calendar tests built by hand, without a login: a user's
// session with the own group as its first entry, and folder entries opened
// with the rights each test needs.
#include <cstdint>
#include <string>

#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"

namespace corvane::testing {

// A session of Owner (Email) whose first entry is Group, its primary group,
// with full rights.
inline TGWSessionRef MakeSession(const std::string& Owner, const std::string& Email, const std::string& Group) {
    TGWSessionRef s = CreateGWSession();
    if (!s) return s;
    s->OwnerID = Owner;
    s->Email = Email;
    TGroupRights full;
    SetGroupRights(full, 2, true);
    const int32_t i = AddGroupSession(*s, Group, Owner, full);
    s->GroupSessions[static_cast<size_t>(i)].GroupType = gtPrimary;
    return s;
}

// A folder entry of Group (g1 is o1's, any other o2's) in S with the rights
// of Level, as the folder's owner unless Owner is false; its id.
inline std::string Open(TGWSessionObject& S, const std::string& Group, const std::string& Folder, uint32_t Level,
                        const std::string& Type = "E", bool Owner = true) {
    TGroupRights rights;
    SetGroupRights(rights, Level, Owner);
    const int32_t i = AddGroupSession(S, Group, Group == "g1" ? "o1" : "o2", rights);
    TGroupSession& g = S.GroupSessions[static_cast<size_t>(i)];
    g.GroupType = gtFolder;
    g.GroupFolder = Folder;
    g.FolderType = Type;
    return g.GroupSessionID;
}

} // namespace corvane::testing
