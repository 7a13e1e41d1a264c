#pragma once
// The fixture of the folder tests: the session fixture's database, owners
// made through CreateOwner (with the standard folders when asked), sessions
// acting for them, and group entries opened by hand, so the folder code is
// tested on exactly the entries it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "lib/ApiResultTable.h"

namespace corvane::testing {

class GWFolderFixture : public ::testing::TestWithParam<TGWBackend>, protected TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        // The folder units' own hooks, as the groupware start-up installs them.
        InitGWFolderListUnit();
        InitGWFoldersUnit();
    }
    void TearDown() override {
        FiniGWFoldersUnit();
        FiniGWFolderListUnit();
        TearDownDatabase();
    }

    // The owner id of Email, made with the standard folders unless Flags bit 0.
    static std::string MakeOwner(const std::string& Email, int32_t Flags = 0) {
        std::string owner;
        EXPECT_TRUE(CreateOwner(Email, nullptr, owner, Flags)) << GetLastDBError();
        return owner;
    }
    static std::string OwnGroup(const std::string& OwnerID) { return GetOwnGroupID(OwnerID, {}); }

    // A session acting for Email (made when missing), with its own group open
    // as the primary entry; Session->GroupSessions[0].
    TGWSessionRef Login(const std::string& Email, int32_t OwnerFlags = 0) {
        std::string owner = GetOwnerIDByEmail(Email, false);
        if (owner.empty()) owner = MakeOwner(Email, OwnerFlags);
        TGWSessionRef s = CreateGWSession();
        EXPECT_TRUE(s);
        if (!s) return s;
        s->OwnerID = owner;
        s->Email = Email;
        s->Sharing = true;
        TGroupRights full;
        SetGroupRights(full, 0x800001FFu, true);
        const int32_t i = AddGroupSession(*s, OwnGroup(owner), owner, full);
        s->GroupSessions[static_cast<size_t>(i)].GroupType = gtPrimary;
        return s;
    }
    // Opens another owner's group in S as an entry titled Title with the
    // group rights Rights (a level or mask, no owner flag); its index.
    static int32_t OpenShared(TGWSessionObject& S, const std::string& OwnerID, const std::string& Title,
                              uint32_t Rights, bool Global = false, const std::string& LinkFolder = {}) {
        TGroupRights rights;
        SetGroupRights(rights, Rights, false);
        const int32_t i = AddGroupSession(S, OwnGroup(OwnerID), OwnerID, rights);
        TGroupSession& e = S.GroupSessions[static_cast<size_t>(i)];
        e.GroupType = gtGroup;
        e.GroupTitle = Title;
        e.GroupGlobal = Global;
        e.GroupSubscribed = !LinkFolder.empty();
        e.GroupLinkFolder = LinkFolder;
        return i;
    }
    static void AddFolderRow(const std::string& GroupID, const std::string& Path, const std::string& Type,
                             bool Default = false) {
        const size_t cut = Path.rfind('\\');
        Exec("INSERT INTO Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES (" +
             QuoteSQLString(Path) + ", " + QuoteSQLString(GroupID) + ", " +
             QuoteSQLString(cut == std::string::npos ? std::string() : Path.substr(0, cut)) + ", " +
             QuoteSQLString(Type) + ", " + (Default ? "1" : "0") + ")");
    }
    static void AddRight(const std::string& GroupID, const std::string& Path, const std::string& Email,
                         int64_t Right) {
        Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES (" +
             QuoteSQLString(GenerateItemID()) + ", " + QuoteSQLString(GroupID) + ", " + QuoteSQLString(Path) + ", " +
             QuoteSQLString(Email) + ", " + std::to_string(Right) + ")");
    }
    // The records of a result text, each as the values of Fields joined by "|".
    static std::vector<std::string> Fields(std::string Result, const std::vector<std::string>& Names) {
        THeaderIndexList header;
        std::vector<std::string> out;
        if (!ParseResultHeader(Result, header)) return out;
        size_t pos = 0;
        while (pos < Result.size()) {
            size_t end = Result.find('\n', pos);
            if (end == std::string::npos) end = Result.size();
            std::string line = Result.substr(pos, end - pos);
            pos = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            std::string row;
            for (size_t i = 0; i < Names.size(); ++i) row += (i ? "|" : "") + GetResultField(line, Names[i], header);
            out.push_back(row);
        }
        return out;
    }
};

} // namespace corvane::testing
