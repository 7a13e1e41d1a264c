#include "groupware/GWFileFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GWFolderFixture.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWEventDeletion.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWQueue.h"
#include "groupware/GWVersitAttachments.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/FileOpenHook.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"
#include "support/FileWatch.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Jo's own group with the folder "Files" mapped onto the disk folder
// <test folder>/disk/root, the folder units' hooks and the file folders'
// own installed as the groupware start-up installs them.
class GWFileFoldersTest : public testing::GWFolderFixture {
protected:
    void SetUp() override {
        testing::GWFolderFixture::SetUp();
        InitGWEventsUnit();
        // The process's schedule and queue outlive every test: owners that
        // earlier tests listed (the calendar services' own) would be due
        // here. A job still running ends before the schedule starts anew.
        FiniGroupwareQueue();
        InitGroupwareQueue();
        FiniGWFileFoldersUnit();
        InitGWFileFoldersUnit();
        // The process's queue would run the synchronisations that listings
        // queue beside the test's own: the test runs them itself.
        FSavedJob = SetGroupwareJobRunner(gjtSyncFilesFolder, nullptr);
        Root = Dir.AddFolder("disk/root");
        Jo = Login("jo@example.com");
        ASSERT_TRUE(Jo);
        Group = Jo->GroupSessions[0].GroupID;
        // The standard "Files" folder, mapped.
        SetFolderParam("Files", "path=" + URLEncode(Inside(Root)) + "&sync=1");
    }
    void TearDown() override {
        Jo.Reset();
        SetGroupwareJobRunner(gjtSyncFilesFolder, FSavedJob);
        FiniGWFileFoldersUnit();
        FiniGWEventsUnit();
        testing::GWFolderFixture::TearDown();
    }

    static std::string Inside(const std::string& OsPath) { return FromOsPath(OsPath) + "\\"; }
    void SetFolderParam(const std::string& Folder, const std::string& Param) {
        Exec("UPDATE Folders SET FdrParam = " + QuoteSQLString(Param) + " WHERE FDRGRP_ID = " + QuoteSQLString(Group) +
             " AND FDR_ID = " + QuoteSQLString(Folder));
    }
    std::string Primary() const { return Jo->GroupSessions[0].GroupSessionID; }
    bool Sync() { return SyncFilesFolders(GetFolderList(Primary(), {}), "jo@example.com", false); }

    // The rows of type "F" as "id sync path", the path relative to Root.
    std::vector<std::string> FileFolders() {
        std::vector<std::string> out;
        for (const std::string& row :
             Rows("SELECT FDR_ID, FdrParam FROM Folders WHERE FdrType = 'F' AND FDRGRP_ID = " + QuoteSQLString(Group) +
                  " ORDER BY FDR_ID")) {
            const size_t bar = row.find('|');
            const std::string param = row.substr(bar + 1);
            std::string path = FolderParamValue(param, "path");
            const std::string root = Inside(Root);
            if (path.compare(0, root.size(), root) == 0) path = "~" + path.substr(root.size());
            out.push_back(row.substr(0, bar) + " " + FolderParamValue(param, "sync") + " " + path);
        }
        return out;
    }
    // The file items as "title size modified", and their ids by title.
    std::vector<std::string> FileItems(std::map<std::string, std::string>* IDs = nullptr) {
        std::vector<std::string> out;
        for (const std::string& row :
             Rows("SELECT EvnTitle, EvnComplete, Evn_Modified, EVN_ID, EvnRID, EvnLocation, EvnClass, EvnFolder "
                  "FROM Event WHERE EVNGRP_ID = " +
                  QuoteSQLString(Group) + " ORDER BY EvnTitle")) {
            std::vector<std::string> f;
            size_t start = 0, bar;
            while ((bar = row.find('|', start)) != std::string::npos) {
                f.push_back(row.substr(start, bar - start));
                start = bar + 1;
            }
            f.push_back(row.substr(start));
            // Name in title, rid and location; class "F"; in the folder.
            EXPECT_EQ(f[4], f[0]);
            EXPECT_EQ(f[5], f[0]);
            EXPECT_EQ(f[6], "F");
            if (IDs) (*IDs)[f[0]] = f[3];
            out.push_back(f[0] + " " + f[1] + " " + f[2] + " " + f[7]);
        }
        return out;
    }
    // Sets a disk entry's modification time to Unix seconds.
    static void SetTime(const std::string& Path, int64_t Unix) {
        const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(Unix));
        fs::last_write_time(Path, fs::file_time_type::clock::from_sys(sys));
    }
    std::string OpenFiles(TGWSessionObject& S) {
        std::string id;
        EXPECT_TRUE(OpenFolder(S.GroupSessions[0].GroupSessionID, "Files", false, id));
        return id;
    }

    std::string Root;
    TGWSessionRef Jo;
    std::string Group;
    TGroupwareJobRunner FSavedJob = nullptr;
};

// ---- Folders ------------------------------------------------------------------------------

TEST_P(GWFileFoldersTest, DiskSubFoldersBecomeRowsAndVanishedOnesLoseThem) {
    Dir.AddFolder("disk/root/a/deep");
    Dir.AddFolder("disk/root/b");
    EXPECT_TRUE(Sync());
    EXPECT_EQ(FileFolders(), (std::vector<std::string>{"Files 1 ~", "Files\\a 2 ~a\\", "Files\\a\\deep 2 ~a\\deep\\",
                                                       "Files\\b 2 ~b\\"}));

    // Between runs: b goes, c comes; the row of b goes, the disk of a stays.
    fs::remove_all(Root + "/b");
    Dir.AddFolder("disk/root/c");
    EXPECT_TRUE(Sync());
    EXPECT_EQ(FileFolders(), (std::vector<std::string>{"Files 1 ~", "Files\\a 2 ~a\\", "Files\\a\\deep 2 ~a\\deep\\",
                                                       "Files\\c 2 ~c\\"}));
    // A row without its disk folder goes; the disk its path names stays.
    AddFolderRow(Group, "Files\\x", "F");
    SetFolderParam("Files\\x", "path=" + URLEncode(Inside(Root + "/a")) + "&sync=2");
    EXPECT_TRUE(Sync());
    EXPECT_TRUE(fs::is_directory(Root + "/a/deep"));
    const std::vector<std::string> mirrored = FileFolders();
    EXPECT_EQ(mirrored.size(), 4u);

    // The whole root vanished: nothing is deleted.
    fs::rename(Root, Root + ".away");
    EXPECT_FALSE(Sync());
    EXPECT_EQ(FileFolders(), mirrored);
    fs::rename(Root + ".away", Root);
    EXPECT_TRUE(Sync());
    EXPECT_EQ(FileFolders(), mirrored);
}

TEST_P(GWFileFoldersTest, ListsWithoutMappedRootsOrOfOtherGroupsDoNothing) {
    SetFolderParam("Files", "path=" + URLEncode(Inside(Root)) + "&sync=0");
    Dir.AddFolder("disk/root/a");
    EXPECT_FALSE(Sync());
    EXPECT_FALSE(SyncFilesFolders("", "jo@example.com", false));
    // A shared group's row (under its title) is left to its own owner.
    const std::string list = "FDR_ID&FdrType&FdrParam&GrpShareType&\r\nAl\\Files&F&" +
                             URLEncode("path=" + URLEncode(Inside(Root)) + "&sync=1") + "&S&\r\n";
    EXPECT_FALSE(SyncFilesFolders(list, "jo@example.com", false));
    EXPECT_EQ(FileFolders(), (std::vector<std::string>{"Files 0 ~"}));
}

TEST_P(GWFileFoldersTest, LinksAreNotFollowedAndTheWalkIsBounded) {
    Dir.AddFolder("disk/root/real");
    fs::create_directory_symlink(Root, Root + "/loop");
    fs::create_directory_symlink(Root + "/real", Root + "/real/again");
    Dir.AddFile("outside/secret.txt", "secret");
    fs::create_symlink(Dir.Path() + "/outside/secret.txt", Root + "/real/secret.txt");
    TSyncFolderList list;
    EXPECT_TRUE(TSyncFilesClass::FolderList(Inside(Root), "Files", list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].FDRID, "Files\\real");
    EXPECT_EQ(list[1].FPath, Inside(Root) + "real\\");
    TSyncFileHash files;
    EXPECT_TRUE(TSyncFilesClass::ItemList(Inside(Root + "/real"), *Jo, files));
    EXPECT_TRUE(files.empty());

    // Deeper than the walk goes: what it found is mirrored, nothing deleted.
    std::string deep = "disk/root/real";
    for (int32_t i = 0; i < FolderListMaxDepth + 3; ++i) deep += "/d";
    Dir.AddFolder(deep);
    AddFolderRow(Group, "Files\\kept", "F");
    SetFolderParam("Files\\kept", "path=" + URLEncode(Inside(Root + "/kept")) + "&sync=2");
    EXPECT_FALSE(Sync());
    const std::vector<std::string> rows = FileFolders();
    EXPECT_EQ(rows.size(), static_cast<size_t>(FolderListMaxDepth) + 2);  // root, kept, real and its d's
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Files\\kept 2 ~kept\\"), rows.end());
}

TEST_P(GWFileFoldersTest, FolderListRefusesWhatIsNoFolder) {
    const std::string file = Dir.AddFile("disk/plain.txt", "x");
    for (const std::string& path : {Inside(Root) + "missing\\", Inside(file), std::string()}) {
        TSyncFolderList list;
        EXPECT_FALSE(TSyncFilesClass::FolderList(path, "Files", list)) << path;
        EXPECT_TRUE(list.empty());
        TSyncFileHash files;
        EXPECT_FALSE(TSyncFilesClass::ItemList(path, *Jo, files)) << path;
        EXPECT_EQ(TSyncFilesClass::FolderTimeStamp(path), 0) << path;
    }
}

// ---- Adding and deleting below a mapped folder --------------------------------------------

TEST_P(GWFileFoldersTest, AddedFoldersGetTheirDiskFolderInsideTheParent) {
    Jo->Admin = true;
    EXPECT_TRUE(AddFolder(Primary(), "Files\\new", "F", ""));
    EXPECT_TRUE(fs::is_directory(Root + "/new"));
    EXPECT_EQ(FileFolders(), (std::vector<std::string>{"Files 1 ~", "Files\\new 2 ~new\\"}));

    struct TCase {
        const char* Leaf;
    };
    for (const TCase& c : {TCase{".."}, TCase{"."}, TCase{"x/../../y"}, TCase{"tab\tname"}}) {
        Jo->LastError = 0;
        EXPECT_FALSE(AddFolder(Primary(), std::string("Files\\") + c.Leaf, "F", "")) << c.Leaf;
        EXPECT_EQ(Jo->LastError, 5) << c.Leaf;
    }
    EXPECT_FALSE(fs::exists(Dir.Path() + "/disk/y"));
    EXPECT_EQ(FileFolders().size(), 2u);
    // Another type keeps no disk folder.
    EXPECT_TRUE(AddFolder(Primary(), "Files\\..notes", "N", ""));
    EXPECT_FALSE(fs::exists(Root + "/..notes"));

    // Deleting: the root stays; a sub-folder takes its disk folder along
    // unless told to keep it.
    EXPECT_FALSE(DeleteGroupFolder(Primary(), "Files", 0));
    EXPECT_TRUE(AddFolder(Primary(), "Files\\kept", "F", ""));
    EXPECT_TRUE(DeleteGroupFolder(Primary(), "Files\\kept", FolderDeleteKeepDisk));
    EXPECT_TRUE(fs::is_directory(Root + "/kept"));
    Dir.AddFile("disk/root/new/inner/file.txt", "x");
    EXPECT_TRUE(DeleteGroupFolder(Primary(), "Files\\new", 0));
    EXPECT_FALSE(fs::exists(Root + "/new"));
    EXPECT_TRUE(fs::is_directory(Root));
}

// A mirrored disk folder, or one above it, replaced between runs by a link
// out of the root or by a file: its listing, a folder added below it and its
// deletion touch nothing the link leads to.
TEST_P(GWFileFoldersTest, AMirroredFolderReplacedByALinkLeadsNowhere) {
    Jo->Admin = true;
    Dir.AddFolder("disk/root/sub");
    Dir.AddFolder("disk/root/a/b");
    Dir.AddFolder("disk/root/f");
    ASSERT_TRUE(Sync());
    ASSERT_EQ(FileFolders().size(), 5u);
    const std::string secret = Dir.AddFile("outside/sub/secret.txt", "s");
    const std::string inner = Dir.AddFile("outside/a/b/inner.txt", "i");
    fs::remove_all(Root + "/sub");
    fs::create_directory_symlink(Dir.Path() + "/outside/sub", Root + "/sub");
    fs::remove_all(Root + "/a");
    fs::create_directory_symlink(Dir.Path() + "/outside/a", Root + "/a");
    fs::remove(Root + "/f");
    const std::string plain = Dir.AddFile("disk/root/f", "file");

    for (const char* folder : {"Files\\sub", "Files\\a\\b", "Files\\f"}) {
        std::string id;
        OpenFolder(Primary(), folder, false, id);
        EXPECT_TRUE(FileItems().empty()) << folder;
        EXPECT_FALSE(AddFolder(Primary(), std::string(folder) + "\\new", "F", "")) << folder;
        EXPECT_TRUE(DeleteGroupFolder(Primary(), folder, 0)) << folder;
    }
    EXPECT_TRUE(fs::is_regular_file(secret));
    EXPECT_TRUE(fs::is_regular_file(inner));
    EXPECT_TRUE(fs::is_regular_file(plain));
    EXPECT_FALSE(fs::exists(Dir.Path() + "/outside/sub/new"));
    EXPECT_FALSE(fs::exists(Dir.Path() + "/outside/a/b/new"));
    EXPECT_TRUE(fs::is_symlink(Root + "/sub"));
}

// ---- Items of a mirrored folder whose disk folder became a link ---------------------------

// The disk folder the beneath hook swaps for a link to SwapTarget, once.
std::string SwapFolder, SwapTarget;
bool Swapped = false;
void SwapOnce(std::string_view) {
    if (Swapped || SwapFolder.empty()) return;
    Swapped = true;
    fs::remove_all(SwapFolder);
    fs::create_directory_symlink(SwapTarget, SwapFolder);
}

// Each road by which an item's file is written, replaced or deleted, once on
// a mirrored folder as the synchronisation made it (the road works), once
// on one whose disk folder was replaced by a link to an outside folder
// holding a file of the item's name, and once on one replaced so after the
// folder's test had passed, right before the write (the outside file stays
// as it was, and nothing new appears beside it).
TEST_P(GWFileFoldersTest, ItemWritesStayInsideTheTreeOfAMirroredFolder) {
    struct TCall {
        TGWSessionObject& S;
        int32_t Index;
        std::string EntryID, ItemID, Name;
    };
    struct TRoad {
        const char* Name;
        // The item is one of the mapped root's, moved into the folder.
        bool FromRoot;
        std::function<bool(TCall&)> Run;
        // The item's file in a plain folder afterwards ("" when gone).
        std::string Left;
        // Whether the call says it was refused for a linked folder (an
        // item's deletion is its row's, which goes either way).
        bool Refused = true;
        // Whether the road writes later than the folder's test, where a
        // link may come in between (LOCK hands the path to the client).
        bool Writes = true;
        // The content of the file under the first numbered name beside the
        // item's ("name (2).txt") in a plain folder ("" when none is there).
        std::string Beside = {};
    };
    const auto resolved = [](TCall& C, std::string& F, std::string& I) {
        F = C.S.GroupSessions[static_cast<size_t>(C.Index)].GroupID;
        I = C.ItemID;
        ResolveFilesFolderItem(C.S.GroupSessions[static_cast<size_t>(C.Index)], F, I);
    };
    const std::vector<TRoad> roads = {
        {"save", false,
         [&](TCall& C) {
             std::string F, I, P;
             resolved(C, F, I);
             AppendParam(P, "AttName", C.Name);
             return !SaveItemAttachment(C.S, C.Index, F, I, "written", P).empty();
         },
         "written"},
        {"note", false,
         [](TCall& C) {
             TvNote Note;
             Note.Summary = C.Name;
             Note.Body = "written";
             return !SaveNoteBodyAsFile(C.S, C.Index, C.ItemID, Note).empty();
         },
         "written"},
        {"attachment deletion", false,
         [&](TCall& C) {
             std::string F, I;
             resolved(C, F, I);
             return DeleteItemAttachments(C.S, C.Index, F, I, "", C.Name);
         },
         ""},
        {"item deletion", false, [](TCall& C) { return DeleteEventItem(C.EntryID, C.ItemID, false, ""); }, "",
         false},
        {"deletion of the folder's items", false, [](TCall& C) { return DeleteEvent(C.EntryID, "", false, ""); },
         "", false},
        {"lock", false,
         [](TCall& C) {
             std::string Path;
             ResolveAttachmentPath(C.S, C.Index, C.S.GroupSessions[static_cast<size_t>(C.Index)].GroupID, Path,
                                   "LOCK", C.Name, C.ItemID);
             return !Path.empty();
         },
         "inside", true, false},
        {"move out", false,
         [](TCall& C) { return MoveFolderItems(C.EntryID, C.ItemID, "Files", {}, {}, false); }, ""},
        {"move in", true,
         [](TCall& C) {
             const std::string target = C.S.GroupSessions[static_cast<size_t>(C.Index)].GroupFolder;
             std::string root;
             EXPECT_TRUE(OpenFolder(C.S.GroupSessions[0].GroupSessionID, "Files", false, root));
             const bool moved = MoveFolderItems(root, C.ItemID, target, {}, {}, false);
             CloseFolder(root);
             return moved;
         },
         // The file already there keeps its name and content: the moved one
         // takes a free name beside it.
         "inside", true, true, "root"},
    };
    Jo->Admin = true;
    // Per road and kind a disk folder holding the item's file; an item of
    // the root is named after its folder.
    const auto itemName = [](const TRoad& R, const std::string& Folder) {
        return R.FromRoot ? Folder + ".txt" : std::string("item.txt");
    };
    std::vector<std::string> folders;
    for (size_t r = 0; r < roads.size(); ++r)
        for (const char* kind : {"plain", "linked", "swapped"}) {
            const std::string folder = "r" + std::to_string(r) + kind;
            folders.push_back(folder);
            Dir.AddFile("disk/root/" + folder + "/" + itemName(roads[r], folder), "inside");
            Dir.AddFile("outside/" + folder + "/" + itemName(roads[r], folder), "outside");
            if (roads[r].FromRoot) Dir.AddFile("disk/root/" + itemName(roads[r], folder), "root");
        }
    ASSERT_TRUE(Sync());
    // The item of a name in a folder, made when the folder is opened.
    const auto itemOf = [&](const std::string& Folder, const std::string& Name) {
        const std::vector<std::string> ids =
            Rows("SELECT EVN_ID FROM Event WHERE EVNGRP_ID = " + QuoteSQLString(Group) + " AND EvnFolder = " +
                 QuoteSQLString(Folder) + " AND EvnTitle = " + QuoteSQLString(Name));
        return ids.size() == 1 ? ids[0] : std::string();
    };
    {
        const std::string root = OpenFiles(*Jo);
        ASSERT_FALSE(root.empty());
        CloseFolder(root);
    }
    for (size_t r = 0; r < roads.size(); ++r) {
        for (const char* kind : {"plain", "linked", "swapped"}) {
            const TRoad& road = roads[r];
            const bool linked = std::string(kind) != "plain", late = std::string(kind) == "swapped";
            if (late && !road.Writes) continue;
            const std::string folder = "r" + std::to_string(r) + kind;
            const std::string name = itemName(road, folder);
            SCOPED_TRACE(std::string(road.Name) + ", " + kind);
            std::string entryID;
            ASSERT_TRUE(OpenFolder(Primary(), "Files\\" + folder, false, entryID));
            int32_t index = -1;
            ASSERT_TRUE(Jo->FindGroup(entryID, index));
            const std::string itemID = itemOf(road.FromRoot ? "Files" : "Files\\" + folder, name);
            ASSERT_FALSE(itemID.empty());
            if (late) {
                SwapFolder = Root + "/" + folder;
                SwapTarget = Dir.Path() + "/outside/" + folder;
                Swapped = false;
                SetBeneathHookForTesting(SwapOnce);
            } else if (linked) {
                fs::remove_all(Root + "/" + folder);
                fs::create_directory_symlink(Dir.Path() + "/outside/" + folder, Root + "/" + folder);
            }
            TCall call{*Jo, index, entryID, itemID, name};
            const bool answered = road.Run(call);
            SetBeneathHookForTesting(nullptr);
            if (late) {
                EXPECT_TRUE(Swapped);
            }
            if (!linked) {
                EXPECT_TRUE(answered);
                const std::string file = Root + "/" + folder + "/" + name;
                if (road.Left.empty())
                    EXPECT_FALSE(fs::exists(file));
                else
                    EXPECT_EQ(testing::ReadWholeFile(file), road.Left);
                const std::string beside =
                    Root + "/" + folder + "/" + name.substr(0, name.rfind('.')) + " (2)" + name.substr(name.rfind('.'));
                if (road.Beside.empty())
                    EXPECT_FALSE(fs::exists(beside));
                else
                    EXPECT_EQ(testing::ReadWholeFile(beside), road.Beside);
            } else {
                if (road.Refused) {
                    EXPECT_FALSE(answered);
                }
                EXPECT_EQ(testing::ReadWholeFile(Dir.Path() + "/outside/" + folder + "/" + name), "outside");
                const fs::directory_iterator outside(Dir.Path() + "/outside/" + folder);
                EXPECT_EQ(std::distance(fs::begin(outside), fs::end(outside)), 1);
            }
            CloseFolder(entryID);
        }
    }
}

// A save into an open mirrored folder whose disk folder has gone since makes
// it again, as it makes any item's folder, when what is left of its path
// lies inside the root; not where a link or a file took its place or that
// of a folder above it. So does a save that writes no data (AttSkipValue).
TEST_P(GWFileFoldersTest, ASaveMakesAGoneDiskFolderAgainOnlyInsideTheRoot) {
    const struct {
        const char* Folder;
        // Done to the disk once the folder is open.
        std::function<void(const std::string& Root, const std::string& Outside)> Change;
        // Where the save writes, relative to Root, or "" when refused.
        const char* Written;
    } cases[] = {
        {"gone", [](const std::string& R, const std::string&) { fs::remove_all(R + "/gone"); }, "gone/new.txt"},
        {"up\\deep", [](const std::string& R, const std::string&) { fs::remove_all(R + "/up"); },
         "up/deep/new.txt"},
        {"linked\\deep",
         [](const std::string& R, const std::string& O) {
             fs::remove_all(R + "/linked");
             fs::create_directory_symlink(O, R + "/linked");
         },
         ""},
        {"dangling",
         [](const std::string& R, const std::string& O) {
             fs::remove_all(R + "/dangling");
             fs::create_directory_symlink(O + "/dangling", R + "/dangling");
         },
         ""},
        {"file",
         [](const std::string& R, const std::string&) {
             fs::remove_all(R + "/file");
             std::ofstream(R + "/file") << "x";
         },
         ""},
    };
    const auto makeFolders = [&] {
        for (const char* top : {"gone", "up", "linked", "dangling", "file"}) fs::remove_all(Root + "/" + top);
        Dir.AddFolder("disk/root/gone");
        Dir.AddFolder("disk/root/up/deep");
        Dir.AddFolder("disk/root/linked/deep");
        Dir.AddFolder("disk/root/dangling");
        Dir.AddFolder("disk/root/file");
    };
    makeFolders();
    const std::string outside = Dir.AddFolder("outside");
    ASSERT_TRUE(Sync());
    for (const bool skip : {false, true}) {
        if (skip) makeFolders();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Folder) + (skip ? ", no data" : ""));
            std::string entryID;
            ASSERT_TRUE(OpenFolder(Primary(), std::string("Files\\") + c.Folder, false, entryID));
            int32_t index = -1;
            ASSERT_TRUE(Jo->FindGroup(entryID, index));
            c.Change(Root, outside);
            std::string folder = Jo->GroupSessions[static_cast<size_t>(index)].GroupID, item = "new";
            ResolveFilesFolderItem(Jo->GroupSessions[static_cast<size_t>(index)], folder, item);
            std::string params;
            AppendParam(params, "AttName", "new.txt");
            if (skip) AppendParam(params, "AttSkipValue", "1");
            const std::string stored = SaveItemAttachment(*Jo, index, folder, item, "written", params);
            if (*c.Written) {
                EXPECT_EQ(stored, "new.txt");
                if (skip) {
                    EXPECT_TRUE(fs::is_directory(fs::path(Root + "/" + c.Written).parent_path()));
                    EXPECT_FALSE(fs::exists(Root + "/" + c.Written));
                } else {
                    EXPECT_EQ(testing::ReadWholeFile(Root + "/" + c.Written), "written");
                }
            } else {
                EXPECT_EQ(stored, "");
                EXPECT_EQ(Jo->LastError, 4);
            }
            CloseFolder(entryID);
        }
    }
    // Nothing came where the links lead.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_regular_file(Root + "/file"));
}

// ---- Files --------------------------------------------------------------------------------

TEST_P(GWFileFoldersTest, FilesBecomeItemsThatFollowTheirChanges) {
    Dir.AddFile("disk/root/a.txt", "12345");
    Dir.AddFile("disk/root/b.bin", std::string(300, 'b'));
    Dir.AddFile("disk/root/gone.txt", "g");
    Dir.AddFolder("disk/root/sub");
    SetTime(Root + "/a.txt", 1700000000);
    SetTime(Root + "/b.bin", 1600000000);
    SetTime(Root + "/gone.txt", 1500000000);
    SetTime(Root + "/sub", 1700000500);
    SetTime(Root, 1700001000);
    // A disk sub-folder newer than the session's last folder synchronisation
    // makes its next listing mirror the folders again.
    Jo->LastSyncFolders = UnixTimeToDateTime(1600000000);
    const uint32_t refresh = Jo->FolderRefresh;

    const std::string files = OpenFiles(*Jo);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(Jo->LastSyncFolders, 0);
    EXPECT_EQ(Jo->FolderRefresh, refresh + 1);
    std::map<std::string, std::string> before;
    EXPECT_EQ(FileItems(&before), (std::vector<std::string>{"a.txt 5 1700000000 Files", "b.bin 300 1600000000 Files",
                                                            "gone.txt 1 1500000000 Files"}));
    // The day and minute of the file's local time.
    const std::vector<std::string> start =
        Rows("SELECT EvnStartDate, EvnStartTime FROM Event WHERE EvnTitle = 'a.txt'");
    ASSERT_EQ(start.size(), 1u);
    const TDateTime local = UnixTimeToDateTime(1700000000);
    const int32_t minute = static_cast<int32_t>((local - static_cast<int64_t>(local)) * 1440.0 + 1e-7);
    EXPECT_EQ(start[0], std::to_string(DateToJulianDay(local)) + "|" + std::to_string(minute));

    // Listing again with the folder unchanged writes nothing.
    Exec("UPDATE Event SET EvnComplete = 99 WHERE EvnTitle = 'b.bin'");
    GetEventList(files, "", "", "", 0);
    EXPECT_EQ(Rows("SELECT EvnComplete FROM Event WHERE EvnTitle = 'b.bin'"), std::vector<std::string>{"99"});

    // Between runs: a grows, b is touched, gone goes, new comes.
    Dir.AddFile("disk/root/a.txt", "1234567890");
    SetTime(Root + "/a.txt", 1700000000);
    SetTime(Root + "/b.bin", 1600000500);
    fs::remove(Root + "/gone.txt");
    Dir.AddFile("disk/root/new.txt", "");
    SetTime(Root + "/new.txt", 1700002000);
    SetTime(Root, 1700003000);
    const std::string list = GetEventList(files, "", "EvnTitle", "", 0);
    std::map<std::string, std::string> after;
    EXPECT_EQ(FileItems(&after), (std::vector<std::string>{"a.txt 10 1700000000 Files", "b.bin 300 1600000500 Files",
                                                           "new.txt 0 1700002000 Files"}));
    EXPECT_EQ(after["a.txt"], before["a.txt"]);
    EXPECT_EQ(after["b.bin"], before["b.bin"]);
    // The listing that ran the refresh shows the new state.
    EXPECT_NE(list.find("new.txt"), std::string::npos);
    EXPECT_EQ(list.find("gone.txt"), std::string::npos);
}

TEST_P(GWFileFoldersTest, AMappedFolderOfAnotherGroupOfItsOwnerGetsItsItems) {
    // Jo's own "Files" is not mapped; "Files" of a second group of Jo's is.
    SetFolderParam("Files", "");
    const std::string company = GenerateItemID();
    Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle, GrpGlobal, GrpLink, GrpLinkFolder) VALUES (" +
         QuoteSQLString(company) + ", " + QuoteSQLString(Jo->OwnerID) + ", 'Company', 1, '', '')");
    AddFolderRow(company, "Files", "F");
    Exec("UPDATE Folders SET FdrParam = " + QuoteSQLString("path=" + URLEncode(Inside(Root)) + "&sync=1") +
         " WHERE FDRGRP_ID = " + QuoteSQLString(company) + " AND FDR_ID = 'Files'");
    TGroupRights rights;
    SetGroupRights(rights, 0x800001FFu, true);
    const int32_t entry = AddGroupSession(*Jo, company, Jo->OwnerID, rights);
    Jo->GroupSessions[static_cast<size_t>(entry)].GroupType = gtGroup;
    Jo->GroupSessions[static_cast<size_t>(entry)].GroupTitle = "Company";
    Jo->GroupSessions[static_cast<size_t>(entry)].GroupGlobal = true;
    const auto items = [] {
        return Rows("SELECT EVNGRP_ID, EvnFolder, EvnTitle FROM Event WHERE EvnClass = 'F' ORDER BY EvnTitle");
    };

    Dir.AddFile("disk/root/a.txt", "a");
    std::string files;
    ASSERT_TRUE(OpenFolder(Primary(), "Company\\Files", false, files));
    EXPECT_EQ(items(), std::vector<std::string>{company + "|Files|a.txt"});
    // The next run finds the item it wrote: nothing is written twice.
    Dir.AddFile("disk/root/b.txt", "b");
    SetTime(Root, 1700003000);
    GetEventList(files, "", "", "", 0);
    EXPECT_EQ(items(), (std::vector<std::string>{company + "|Files|a.txt", company + "|Files|b.txt"}));
}

TEST_P(GWFileFoldersTest, TheFoldersOfAnotherGroupOfTheOwnerAreMirroredInThatGroup) {
    // Jo's own group holds "Files\\gone", not mapped; a second group of Jo's
    // maps "Files" and mirrors a "Files\\gone" whose disk folder is gone.
    SetFolderParam("Files", "");
    AddFolderRow(Group, "Files\\gone", "F");
    const std::string company = GenerateItemID();
    Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle, GrpGlobal, GrpLink, GrpLinkFolder) VALUES (" +
         QuoteSQLString(company) + ", " + QuoteSQLString(Jo->OwnerID) + ", 'Company', 1, '', '')");
    const auto map = [&](const std::string& Folder, const std::string& Disk, const char* Sync) {
        AddFolderRow(company, Folder, "F");
        Exec("UPDATE Folders SET FdrParam = " +
             QuoteSQLString("path=" + URLEncode(Inside(Root) + Disk) + "&sync=" + Sync) +
             " WHERE FDRGRP_ID = " + QuoteSQLString(company) + " AND FDR_ID = " + QuoteSQLString(Folder));
    };
    map("Files", "", "1");
    map("Files\\gone", "gone\\", "2");
    Dir.AddFolder("disk/root/new");
    std::string opened;
    ASSERT_TRUE(OpenGroup(Jo->SessionID, company, "", opened, 0));
    const std::string list = GetFolderList(opened, {});
    ASSERT_NE(list.find(company), std::string::npos);

    EXPECT_TRUE(SyncFilesFolders(list, "jo@example.com", false));
    const auto rows = [](const std::string& GroupID) {
        return Rows("SELECT FDR_ID FROM Folders WHERE FdrType = 'F' AND FDRGRP_ID = " + QuoteSQLString(GroupID) +
                    " ORDER BY FDR_ID");
    };
    EXPECT_EQ(rows(Group), (std::vector<std::string>{"Files", "Files\\gone"}));
    EXPECT_EQ(rows(company), (std::vector<std::string>{"Files", "Files\\new"}));
}

TEST_P(GWFileFoldersTest, AFileNamedInNoUTF8LeavesTheOtherFilesTheirItems) {
    // A name in an 8-bit code page, as a disk written by another system
    // holds it.
    const std::string latin = "\xe9t\xe9.txt";
    std::FILE* f = std::fopen((Root + "/" + latin).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    Dir.AddFile("disk/root/plain.txt", "p");
    SetTime(Root + "/plain.txt", 1700000000);
    SetTime(Root, 1700001000);
    const std::string files = OpenFiles(*Jo);
    EXPECT_EQ(FileItems(), std::vector<std::string>{"plain.txt 1 1700000000 Files"});
    EXPECT_TRUE(fs::exists(Root + "/" + latin));
}

// An item a database took for a file whose name is no UTF-8 (SQLite keeps
// the bytes as they are) stands for a file that is still there: it stays,
// while another such file still gets no item.
TEST_P(GWFileFoldersTest, AnItemMadeBeforeForAFileNamedInNoUTF8Stays) {
    if (GetParam() != testing::TGWBackend::SQLite) GTEST_SKIP() << "a database holding UTF-8 has no such item";
    const std::string kept = "\xe9t\xe9.txt", other = "\xe0 faire.txt";
    for (const std::string& name : {kept, other}) {
        std::FILE* f = std::fopen((Root + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("data", f);
        std::fclose(f);
        SetTime(Root + "/" + name, 1700000000);
    }
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnFolder, EvnClass, EvnShareType, EvnTitle, EvnRID, EvnLocation, "
         "EvnComplete, Evn_Modified) VALUES ('madebefore', " +
         QuoteSQLString(Group) + ", 'Files', 'F', 'U', " + QuoteSQLString(kept) + ", " + QuoteSQLString(kept) +
         ", " + QuoteSQLString(kept) + ", '4', 1700000000)");
    SetTime(Root, 1700001000);
    OpenFiles(*Jo);
    EXPECT_EQ(Rows("SELECT EVN_ID, EvnTitle FROM Event WHERE EvnClass = 'F' AND EVNGRP_ID = " +
                   QuoteSQLString(Group)),
              std::vector<std::string>{"madebefore|" + kept});
}

TEST_P(GWFileFoldersTest, AFileAboveFourGigabytesIsNotWrittenAgainUnchanged) {
    const std::string big = Dir.AddFile("disk/root/big.iso");
    fs::resize_file(big, 5368709120ll);  // sparse
    SetTime(big, 1700000000);
    SetTime(Root, 1700001000);
    const std::string files = OpenFiles(*Jo);
    EXPECT_EQ(FileItems(), std::vector<std::string>{"big.iso 5368709120 1700000000 Files"});
    const std::vector<std::string> counter = Rows("SELECT Evn_EditCounter FROM Event WHERE EvnTitle = 'big.iso'");
    SetTime(Root, 1700002000);
    GetEventList(files, "", "", "", 0);
    EXPECT_EQ(Rows("SELECT Evn_EditCounter FROM Event WHERE EvnTitle = 'big.iso'"), counter);
}

TEST_P(GWFileFoldersTest, AVanishedDiskFolderKeepsItsItemsAndDuplicatesGo) {
    Dir.AddFile("disk/root/a.txt", "a");
    const std::string files = OpenFiles(*Jo);
    ASSERT_EQ(FileItems().size(), 1u);
    // A second item for the same file, as two runs at once leave it.
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnTitle, EvnRID, EvnLocation) "
         "SELECT 'dup', EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnTitle, EvnRID, EvnLocation FROM Event");
    ASSERT_EQ(FileItems().size(), 2u);

    fs::rename(Root, Root + ".away");
    std::string again = OpenFiles(*Jo);
    EXPECT_EQ(FileItems().size(), 2u);
    fs::rename(Root + ".away", Root);
    again = OpenFiles(*Jo);
    EXPECT_EQ(FileItems().size(), 1u);
}

// Fails one step of the listing of one OS folder with EACCES, as a folder
// its reader may not list (or a disk error) does; the test runs as a user
// whom no permission stops.
struct TFailingListing {
    TFailingListing(const std::string& OsFolder, size_t Step) {
        Folder = fs::path(OsFolder).lexically_normal().string();
        while (!Folder.empty() && Folder.back() == '/') Folder.pop_back();
        FailedStep = Step;
        SetListHookForTesting(Hook);
    }
    ~TFailingListing() { SetListHookForTesting(nullptr); }
    static int Hook(const char* OsFolder, size_t Step) {
        std::string f = fs::path(OsFolder).lexically_normal().string();
        while (!f.empty() && f.back() == '/') f.pop_back();
        return f == Folder && Step == FailedStep ? EACCES : 0;
    }
    static inline std::string Folder;
    static inline size_t FailedStep = 0;
};

// A disk folder that is there but cannot be listed, or whose listing
// breaks off, is no empty folder: its items and the rows of the folders
// below it stay, and the synchronisation answers false.
TEST_P(GWFileFoldersTest, AFolderThatCannotBeListedLosesNoRows) {
    Dir.AddFile("disk/root/a.txt", "a");
    Dir.AddFile("disk/root/b.txt", "b");
    Dir.AddFile("disk/root/sub/c.txt", "c");
    Dir.AddFolder("disk/root/sub/deep");
    ASSERT_TRUE(Sync());
    const std::vector<std::string> folders = FileFolders();
    ASSERT_EQ(folders.size(), 3u);
    const std::string files = OpenFiles(*Jo);
    int32_t index = -1;
    ASSERT_TRUE(Jo->FindGroup(files, index));
    const std::vector<std::string> items = FileItems();
    ASSERT_EQ(items.size(), 2u);
    struct TCase {
        const char* Name;
        std::string Folder;
        size_t Step;
    };
    // Steps count "." and ".." as well: the root's fifth read comes after
    // two of its three entries, the sub-folder's fourth after one of two.
    const TCase cases[] = {
        {"the root cannot be opened", Root, 0},
        {"the root's listing breaks off", Root, 5},
        {"a sub-folder cannot be opened", Root + "/sub", 0},
        {"a sub-folder's listing breaks off", Root + "/sub", 4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFailingListing failing(c.Folder, c.Step);
        EXPECT_FALSE(Sync());
        EXPECT_EQ(FileFolders(), folders);
        if (c.Folder == Root) {
            EXPECT_FALSE(SyncFilesFolderItems(*Jo, index));
        }
        EXPECT_EQ(FileItems(), items);
    }
    // Readable again, the same folder answers as before.
    EXPECT_TRUE(Sync());
    EXPECT_EQ(FileFolders(), folders);
    EXPECT_TRUE(SyncFilesFolderItems(*Jo, index));
    EXPECT_EQ(FileItems(), items);
}

TEST_P(GWFileFoldersTest, SessionsThatMustNotSynchroniseDoNot) {
    Dir.AddFile("disk/root/a.txt", "a");
    Jo->Flags = SessionFlagNoFilesSync;
    const std::string files = OpenFiles(*Jo);
    GetEventList(files, "", "", "", 0);
    EXPECT_TRUE(FileItems().empty());
    // Nor does a listing told not to refresh.
    Jo->Flags = 0;
    GetEventList(files, "", "", "", EventListNoRefresh);
    EXPECT_TRUE(FileItems().empty());
    GetEventList(files, "", "", "", 0);
    EXPECT_EQ(FileItems().size(), 1u);
}

// Records the synchronisation jobs of one group that the queue runs.
struct TJobRecord {
    static inline std::mutex Lock;
    static inline std::string Group;
    static inline std::vector<std::string> Jobs;
    static inline TSimpleEvent Done;
    static void Run(std::string_view List, std::string_view Owner) {
        std::lock_guard<std::mutex> lock(Lock);
        if (Group.empty() || List.find(Group) == std::string_view::npos) return;
        Jobs.push_back(std::string(Owner) + (List.find("Files") != std::string_view::npos ? " list" : ""));
        Done.SetEvent();
    }
};

TEST_P(GWFileFoldersTest, OpeningAMappedFolderQueuesItsOwnersSynchronisationWhenDue) {
    // A queue of this test's own: the process's queue may be in the pause
    // after a batch an earlier test queued, which would hold this job back
    // for seconds. Stopping it ends that pause at once.
    FiniGroupwareQueue();
    InitGroupwareQueue();
    ASSERT_NE(GroupwareQueue(), nullptr);
    {
        std::lock_guard<std::mutex> lock(TJobRecord::Lock);
        TJobRecord::Group = Group;
        TJobRecord::Jobs.clear();
        TJobRecord::Done.ResetEvent();
    }
    SetGroupwareJobRunner(gjtSyncFilesFolder, TJobRecord::Run);
    const std::string first = OpenFiles(*Jo);
    EXPECT_EQ(TJobRecord::Done.WaitFor(30000), TWaitResult::wrSignaled);
    // Not due again within its half hour: nothing more is queued.
    const std::string second = OpenFiles(*Jo);
    for (const std::string& line : GroupwareQueue()->PendingLines())
        EXPECT_EQ(line.find(Group), std::string::npos) << line;
    SetGroupwareJobRunner(gjtSyncFilesFolder, nullptr);
    std::lock_guard<std::mutex> lock(TJobRecord::Lock);
    TJobRecord::Group.clear();
    EXPECT_EQ(TJobRecord::Jobs, std::vector<std::string>{"jo@example.com list"});
}

TEST_P(GWFileFoldersTest, AnEntryOfASpecialNameIsOpenedAgainWhenTheFoldersChanged) {
    std::string id;
    ASSERT_TRUE(OpenFolder(Primary(), "@@DEFAULT@@#E", false, id));
    int32_t index = -1;
    ASSERT_TRUE(Jo->FindGroup(id, index));
    const size_t count = Jo->GroupSessions.size();
    // Unchanged: listed as it is.
    GetEventList(id, "", "", "", 0);
    EXPECT_EQ(Jo->GroupSessions.size(), count);
    ++Jo->FolderRefresh;
    GetEventList(id, "", "", "", 0);
    // The caller's id names the new entry, which knows the new count.
    ASSERT_TRUE(Jo->FindGroup(id, index));
    EXPECT_EQ(Jo->GroupSessions[static_cast<size_t>(index)].GroupFolderRefresh, Jo->FolderRefresh);
    EXPECT_TRUE(Jo->GroupSessions[static_cast<size_t>(index)].VirtualFolder);
    EXPECT_EQ(Jo->GroupSessions.size(), count);
}

TEST_P(GWFileFoldersTest, QueueJobsRunTheSynchronisation) {
    Dir.AddFolder("disk/root/a");
    // The runner the unit installs, run here rather than by the queue.
    ASSERT_NE(FSavedJob, nullptr);
    SetGroupwareJobRunner(gjtSyncFilesFolder, FSavedJob);
    RunGroupwareJob({gjtSyncFilesFolder, GetFolderList(Primary(), {}), "jo@example.com"});
    SetGroupwareJobRunner(gjtSyncFilesFolder, nullptr);
    EXPECT_EQ(FileFolders(), (std::vector<std::string>{"Files 1 ~", "Files\\a 2 ~a\\"}));
    // The schedule's run fetches the folder list of every due owner.
    const TDateTime now = Now();
    EXPECT_TRUE(TFilesSynchronizationInfo::ShouldSync("gx", "al@example.com", now));
    EXPECT_TRUE(TFilesSynchronizationInfo::ResyncAll(now + 1.0 / 96).empty());
    std::vector<std::string> due = TFilesSynchronizationInfo::ResyncAll(now + 1.0 / 24);
    std::sort(due.begin(), due.end());
    EXPECT_EQ(due, (std::vector<std::string>{"al@example.com", "jo@example.com"}));
    EXPECT_TRUE(TFilesSynchronizationInfo::ResyncAll(now + 1.0 / 24 + 1.0 / 96).empty());
}

TEST_P(GWFileFoldersTest, AFolderOfAHundredThousandFilesIsMirroredWhole) {
    constexpr int32_t count = 100000;
    // Empty files made straight into the folder: a stream and a folder
    // check per file cost about half a second here.
    for (int32_t i = 0; i < count; ++i) {
        std::FILE* f = std::fopen((Root + "/f" + std::to_string(i)).c_str(), "wb");
        ASSERT_NE(f, nullptr) << i;
        std::fclose(f);
    }
    TSyncFileHash files;
    ASSERT_TRUE(TSyncFilesClass::ItemList(Inside(Root), *Jo, files));
    EXPECT_EQ(files.size(), static_cast<size_t>(count));
    // The writes themselves once, on the quicker database.
    if (GetParam() != testing::TGWBackend::SQLite) return;
    const std::string opened = OpenFiles(*Jo);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Event WHERE EvnClass = 'F'"), std::vector<std::string>{std::to_string(count)});
    EXPECT_EQ(Rows("SELECT EvnComplete FROM Event WHERE EvnTitle = 'f99999'"), std::vector<std::string>{"0"});
}


INSTANTIATE_TEST_SUITE_P(Backends, GWFileFoldersTest, ::testing::Values(testing::TGWBackend::SQLite,
                                                                         testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

// ---- The schedule -------------------------------------------------------------------------

TEST(GWFileFoldersSchedule, AGroupIsDueEveryThirtyMinutesAndFirstAtOnce) {
    const TDateTime t = 45000.5;
    const TDateTime half = 1.0 / 48;
    TFilesSynchronizationRecord r;
    EXPECT_TRUE(r.ShouldSync(t));
    EXPECT_FALSE(r.ShouldSync(t + half / 2));
    EXPECT_FALSE(r.ShouldSync(t + half));
    EXPECT_TRUE(r.ShouldSync(t + half + 1.0 / 86400));
    EXPECT_EQ(r.LastSync, t + half + 1.0 / 86400);

    // Without the process's schedule nothing is ever due.
    FiniGWFileFoldersUnit();
    EXPECT_FALSE(TFilesSynchronizationInfo::ShouldSync("g1", "jo@example.com", t));
    InitGWFileFoldersUnit();
    EXPECT_TRUE(TFilesSynchronizationInfo::ShouldSync("g1", "jo@example.com", t));
    EXPECT_FALSE(TFilesSynchronizationInfo::ShouldSync("g1", "jo@example.com", t + half / 2));
    EXPECT_TRUE(TFilesSynchronizationInfo::ShouldSync("g2", "jo@example.com", t + half / 2));
    FiniGWFileFoldersUnit();
}

} // namespace
} // namespace corvane
