#include "groupware/GWAttachments.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "GWAttachmentFixture.h"
#include "accounts/AccountLimits.h"
#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFileFolders.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWVersitAttachments.h"
#include "lib/FileUnit.h"
#include "lib/URLCoding.h"
#include "platform/FileOpenHook.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/ProcessIds.h"
#include "platform/RunFolder.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerPaths.h"
#include "support/ChildProcess.h"
#include "support/PicturePeer.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::ReadWholeFile;
using testing::TChildProcess;
using testing::TFailingFlushes;
using testing::TTempFolder;

// ---- The index format --------------------------------------------------------------

// A written index, byte for byte: texts percent-encoded (letters, digits,
// "-", ".", "/" and "_" kept), numbers decimal, every field followed by
// ";", lines ended by CR LF, entries marked Delete left out.
TEST(AttachmentIndex, IsWrittenByteForByte) {
    TAttachments A(3);
    A[0] = {"report.pdf", "F", 1700000000, 4096, "Q3 report", "mimetype=application%2Fpdf", false};
    A[1] = {"gone.txt", "F", 1, 2, "", "", true};
    A[2] = {"caf%C3%A9 +x.jpg", "P", 0, 4294967295u, "a;b&c", "", false};
    EXPECT_EQ(AttachmentIndexText(A),
              "report.pdf;F;1700000000;4096;Q3%20report;mimetype%3Dapplication%252Fpdf;\r\n"
              "caf%25C3%25A9%20%2Bx.jpg;P;0;4294967295;a%3Bb%26c;;\r\n");
    TAttachments Back;
    ParseAttachmentIndex(AttachmentIndexText(A), Back);
    ASSERT_EQ(Back.size(), 2u);
    EXPECT_EQ(Back[1].Name, A[2].Name);
    EXPECT_EQ(Back[1].Size, A[2].Size);
    EXPECT_EQ(Back[1].Desc, A[2].Desc);
    EXPECT_EQ(AttachmentIndexText({}), "");
}

// Reading is lenient: short lines, empty lines, LF-only ends, blanks around
// lines, bad or lying numbers, "+" as a blank, and fields beyond the
// stored widths cut to them. A last line without its line end may be what
// a crash leaves of an append: it is no entry wherever it was cut, but one
// that holds all six fields with their ";" is whole and stays.
TEST(AttachmentIndex, ReadsBrokenLinesLeniently) {
    const std::string Huge(1 << 20, 'x');
    struct Case {
        std::string Text;
        std::vector<std::string> Expected;  // Name|Type|Time|Size|Desc|Params per entry
    };
    const Case Cases[] = {
        {"a.txt;F;5;6;\r\n", {"a.txt|F|5|6||"}},
        {"\r\n\n   \r\na;F;1;2;d;p;\n\n", {"a|F|1|2|d|p"}},
        {"  a;F;1;2;d;p;extra;more  \r\nb\n", {"a|F|1|2|d|p", "b||0|0||"}},
        {"a;F;-1;12x;d;;\r\n", {"a|F|0|0|d|"}},
        {"a;F;4294967296;99999999999;;\r\n", {"a|F|0|0||"}},
        {"a+b%20c;%u00e9;1;2;x+y;;\r\n", {"a b c|\xc3\xa9|1|2|x y|"}},
        {";;;;;;\r\n", {"||0|0||"}},
        {"a;F;1;2;;;\r\nfile-00", {"a|F|1|2||"}},
        {"a;F;1;2;;;\r\nb;F;0;40", {"a|F|1|2||"}},
        {"a;F;1;2;;;\r\nb;F;0;4096;;;\r", {"a|F|1|2||", "b|F|0|4096||"}},
        {"b;F;0;4096;;;", {"b|F|0|4096||"}},
        {"a;F;1;2;;;\r\nb;F;0;4096;d;mimetype%3Dtext%252Fplain;", {"a|F|1|2||", "b|F|0|4096|d|mimetype=text%2Fplain"}},
        {"a;F;1;2;;;\nb;F;0;4096;d;mimetype%3Dtext%252Fplain", {"a|F|1|2||"}},
        {"a;F;1;2;;;\r\nb;F;0;4096;d;", {"a|F|1|2||"}},
        {"a;F;1;2;;;\r\nb;F;0;4096;;;  \t", {"a|F|1|2||", "b|F|0|4096||"}},
        {Huge + ";" + Huge + ";1;2;" + Huge + ";" + Huge + ";\r\n",
         {std::string(255, 'x') + "|" + std::string(63, 'x') + "|1|2|" + std::string(255, 'x') + "|" +
          std::string(255, 'x')}},
    };
    for (const Case& C : Cases) {
        TAttachments A;
        ParseAttachmentIndex(C.Text, A);
        std::vector<std::string> Got;
        for (const TAttachment& E : A) {
            EXPECT_FALSE(E.Delete);
            Got.push_back(E.Name + "|" + E.Type_ + "|" + std::to_string(E.Time) + "|" + std::to_string(E.Size) + "|" +
                          E.Desc + "|" + E.Params);
        }
        EXPECT_EQ(Got, C.Expected) << C.Text.substr(0, 60);
    }
}

// Room is taken for the entries an index holds, not for its line breaks:
// an index of a megabyte of blank lines asks for no entry at all.
TEST(AttachmentIndex, TakesRoomForTheEntriesOnly) {
    const std::string Line = "a.txt;F;1;2;d;p;\r\n";
    const struct {
        const char* Name;
        std::string Text;
        size_t Entries;
    } Cases[] = {
        {"line feeds", std::string(1 << 20, '\n'), 0},
        {"line ends", [] {
             std::string T;
             for (int i = 0; i < (1 << 19); ++i) T += "\r\n";
             return T;
         }(),
         0},
        {"blanks between entries", Line + std::string(1 << 20, '\n') + "  \t\n" + Line + "b\n", 3},
        {"a cut last line", Line + "a;F", 1},
        {"a cut line alone", "a;F", 0},
        {"a whole line without its end", Line + "b;F;1;2;d;p;", 2},
        {"empty", "", 0},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        TAttachments A;
        ParseAttachmentIndex(C.Text, A);
        EXPECT_EQ(A.size(), C.Entries);
        EXPECT_LE(A.capacity(), 2 * C.Entries);
    }
}

// ---- Names and ids -------------------------------------------------------------------

// Stored names: plain names as given, names with high bytes encoded, long
// encoded names cut to 120 bytes plus the extension; names that would leave
// the item's folder, name its index or a device, or exceed a file name are
// refused or cut.
TEST(AttachmentNames, StoredNamesStayInsideTheItemFolder) {
    const std::string Accented = "caf\xc3\xa9.jpg";
    const std::string LongAccented = std::string(60, '\xe4') + ".docx";  // 180 encoded bytes
    const std::string Ascii200(200, 'a');
    const std::string Ascii1000 = std::string(1000, 'b') + ".txt";
    struct Case {
        std::string Name;
        std::string Stored;
    };
    const Case Cases[] = {
        {"report.pdf", "report.pdf"},
        {Accented, "caf%C3%A9.jpg"},
        {Ascii200, Ascii200},
        {LongAccented, URLEncode(LongAccented.substr(0, 40)) + ".docx"},
        {Ascii1000, std::string(120, 'b') + ".txt"},
        // An extension too long to be one is cut with the rest.
        {"x." + std::string(300, 'e'), "x." + std::string(118, 'e')},
        // A cut never splits an escape.
        {"a" + std::string(60, '\xe4'), "a" + URLEncode(std::string(39, '\xe4'))},
        {"..", ""},
        {".", ""},
        {"../../etc/passwd", ""},
        {"..\\..\\x", ""},
        {"a/b", ""},
        {"a\\b", ""},
        {"c:x", ""},
        {std::string("a\0b", 3), ""},
        {"tab\there", ""},
        {"", ""},
        {"~index.dat", ""},
        {"~INDEX.DAT", ""},
        {"~rev", ""},
        {"CON", ""},
        {"nul.txt", ""},
        {"Com1.log", ""},
        {"lpt9", ""},
        {"console.txt", "console.txt"},
        {"com10", "com10"},
        {"...x", "...x"},
    };
    for (const Case& C : Cases) {
        const std::string Stored = StoredAttachmentName(C.Name);
        EXPECT_EQ(Stored, C.Stored) << C.Name.substr(0, 40);
        EXPECT_LE(Stored.size(), 255u);
        // Stored names are fixed points: a caller may give either form.
        if (!Stored.empty()) {
            EXPECT_EQ(StoredAttachmentName(Stored), Stored);
        }
    }
}

TEST(AttachmentNames, OnlyTheSystemsIdsFormPaths) {
    const std::pair<std::string, bool> Cases[] = {
        {"0123456789abcdef0123456789ab", true},
        {"ABC-def_9", true},
        {std::string(127, 'a'), true},
        {std::string(128, 'a'), false},
        {"", false},
        {"..", false},
        {"a.b", false},
        {"a/b", false},
        {"a\\b", false},
        {"?f?i", false},
        {"a b", false},
        {std::string("a\0", 2), false},
    };
    for (const auto& [ID, Ok] : Cases) EXPECT_EQ(IsAttachmentID(ID), Ok) << ID;
    EXPECT_TRUE(IsFilesFolderItem("?f?i"));
    EXPECT_FALSE(IsFilesFolderItem("?"));
    EXPECT_FALSE(IsFilesFolderItem("f?i"));
}

// ---- Thumbnails ----------------------------------------------------------------------

const std::string PicturePeer = std::string(CORVANE_TEST_DATA) + "/../../platform/data/picture_peer.py";

std::string Peer(const std::vector<std::string>& Args) { return testing::RunPicturePeer(PicturePeer, Args); }

std::string ReadAll(const std::string& OsPath) { return testing::ReadWholeFile(OsPath); }

std::string MakePicture(const TTempFolder& T, const std::string& Format, int W, int H) {
    const std::string P = T.Path() + "/p" + std::to_string(W) + "x" + std::to_string(H) + "." + Format;
    EXPECT_EQ(Peer({"make", Format, "RGB", std::to_string(W), std::to_string(H), P}).substr(0, 4), "done");
    return ReadAll(P);
}

// Pictures larger than the box are scaled to fit it with their proportions;
// smaller ones are re-encoded as they are; what cannot be loaded keeps its
// data and MIME type. A MIME type without "/" names the format by itself.
// PIL reads the result's format and size.
TEST(AttachmentThumbnail, FitsTheBoxOrKeepsTheData) {
    TTempFolder T;
    struct Case {
        std::string Format, Mime;
        int W, H;
        bool Made;
        std::string Info;  // what PIL reads of the result
    };
    const Case Cases[] = {
        {"JPEG", "image/jpeg", 1000, 500, true, "JPEG 300 150"},
        {"JPEG", "", 200, 400, true, "JPEG 150 300"},
        {"JPEG", "IMAGE/JPEG", 300, 300, true, "JPEG 300 300"},
        {"JPEG", "JPEG", 1000, 500, true, "JPEG 300 150"},
        {"BMP", "bmp", 640, 480, true, "JPEG 300 225"},
        {"BMP", "image/bmp", 640, 480, true, "JPEG 300 225"},
        {"BMP", "image/bmp", 3, 1000, true, "JPEG 1 300"},
        {"PNG", "image/png", 600, 600, false, "PNG 600 600"},
        {"JPEG", "image/png", 600, 600, false, "JPEG 600 600"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Format + " " + C.Mime + " " + std::to_string(C.W) + "x" + std::to_string(C.H));
        const std::string Original = MakePicture(T, C.Format, C.W, C.H);
        std::string Data = Original, Mime = C.Mime;
        EXPECT_EQ(MakeAttachmentThumbnail(Data, Mime, 300, 300), C.Made);
        EXPECT_EQ(Mime, C.Made ? "image/jpeg" : C.Mime);
        if (!C.Made) {
            EXPECT_EQ(Data, Original);
        }
        std::ofstream(T.Path() + "/out", std::ios::binary) << Data;
        EXPECT_EQ(Peer({"info", T.Path() + "/out"}), C.Info);
    }
}

// A few hundred bytes that declare 60000 x 60000 pixels stay as they are,
// as do truncated pictures and bytes that are none.
TEST(AttachmentThumbnail, LyingAndBrokenPicturesKeepTheirData) {
    TTempFolder T;
    const std::string Jpeg = MakePicture(T, "JPEG", 400, 400);
    std::string Lying = Jpeg;
    const size_t Sof = Lying.find("\xFF\xC0");
    ASSERT_NE(Sof, std::string::npos);
    Lying[Sof + 5] = '\xEA', Lying[Sof + 6] = '\x60', Lying[Sof + 7] = '\xEA', Lying[Sof + 8] = '\x60';
    for (const std::string& Bytes : {Lying, Jpeg.substr(0, Jpeg.size() / 3), std::string("not a picture"),
                                     std::string()}) {
        std::string Data = Bytes, Mime = "image/jpeg";
        EXPECT_FALSE(MakeAttachmentThumbnail(Data, Mime, 300, 300));
        EXPECT_EQ(Data, Bytes);
    }
}

// ---- Stored attachments of items, on SQLite and MariaDB ----------------------------------

class AttachmentStore : public testing::TAttachmentFixture {};

// Added, listed, replaced and deleted: files and index lie in the owner's
// mailbox, the list shows the index, and deleting the last one removes the
// item's folder.
TEST_P(AttachmentStore, AddListReplaceDelete) {
    const std::string Item = GenerateItemID();
    EXPECT_EQ(Save(Item, "first", "notes.txt"), "notes.txt");
    EXPECT_EQ(Save(Item, "caf\xc3\xa9", "caf\xc3\xa9.txt"), "caf%C3%A9.txt");
    EXPECT_EQ(Save(Item, "second version", "notes.txt"), "notes.txt");
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "notes.txt")), "second version");
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "~index.dat")),
              "notes.txt;F;0;14;;;\r\ncaf%25C3%25A9.txt;F;0;5;;;\r\n");
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    EXPECT_EQ(MailboxSizeOnDisk(), 14 + 5 + 49);

    std::string List;
    ASSERT_TRUE(GetAttachmentList(Session->GroupSessions[0].GroupSessionID, Item, "", List, ""));
    EXPECT_EQ(List,
              "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&\r\n"
              "notes.txt&F&0&14&&&\r\ncaf%25C3%25A9.txt&F&0&5&&&\r\n");
    std::string Path;
    ASSERT_TRUE(GetAttachmentPath(Session->GroupSessions[0].GroupSessionID, Item, "caf\xc3\xa9.txt", Path, ""));
    EXPECT_EQ(Path, ItemFolder(Item) + "caf%C3%A9.txt");
    EXPECT_FALSE(GetAttachmentPath(Session->GroupSessions[0].GroupSessionID, Item, "missing.txt", Path, ""));
    EXPECT_TRUE(Path.empty());

    EXPECT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, "", "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item) + "notes.txt")));
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "~index.dat")), "caf%25C3%25A9.txt;F;0;5;;;\r\n");
    // A keep list spares what it names.
    EXPECT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, "caf%C3%A9.txt", ""));
    EXPECT_TRUE(std::filesystem::exists(Os(ItemFolder(Item) + "caf%C3%A9.txt")));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    DeleteAllItemAttachments(*Session, 0, Group, Item);
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item))));
    EXPECT_EQ(CachedMailboxSize(), 0);
    EXPECT_FALSE(AttachmentIndexExists(*Session, 0, Group, Item, ""));
}

// The names the mailbox's folder-size scan takes for its own files, as its
// listing tells them apart.
TEST(AttachmentNames, TheMailboxScansOwnFileNames) {
    const struct {
        const char* Name;
        bool Scans;
    } Cases[] = {{"size.dat", true},     {"SubDirs.DAT", true},     {"mail.cpy", true},   {".cpy", true},
                 {"mail.CPY", false},    {"size.dat.txt", false},   {"xsize.dat", false}, {"cpy", false}};
    for (const auto& C : Cases) EXPECT_EQ(IsMailboxScanFileName(C.Name), C.Scans) << C.Name;
}

// Names the mailbox's folder-size scan takes for its own files are no
// attachment names: a scan would delete such a file. One the scan keeps
// (its check of delivery's temporary files heeds the letter case) outlives
// a scan, however old.
TEST_P(AttachmentStore, NamesTheMailboxScanRemovesAreRefused) {
    const std::string Item = GenerateItemID();
    for (const char* Name : {"size.dat", "SUBDIRS.DAT", "old.cpy"}) {
        Session->LastError = 0;
        EXPECT_EQ(Save(Item, "data", Name), "") << Name;
        EXPECT_EQ(Session->LastError, 5) << Name;
    }
    ASSERT_EQ(Save(Item, "kept", "old.CPY"), "old.CPY");
    const std::string File = Os(ItemFolder(Item) + "old.CPY");
    std::filesystem::last_write_time(File, std::filesystem::last_write_time(File) - std::chrono::hours(48));
    ASSERT_TRUE(DirectoryCache()->DoWave(Mailbox, 0, 1, ""));
    EXPECT_EQ(ReadAll(File), "kept");
    EXPECT_EQ(FilesOnDisk(Os(ItemFolder(Item))).size(), 2u);  // the file and the index
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A mailbox whose folder name goes beyond ASCII: the item's folder, made
// under its UTF-8 name, goes with its last attachment, and the cache's
// numbers follow the disk.
TEST_P(AttachmentStore, TheLastAttachmentTakesItsFolderInAMailboxNamedBeyondAscii) {
    // The account keeps its mailbox path in ANSI, as the mail code uses it.
    Session->User.MailBoxPath.Assign("example.com\\jos\xe9\\");
    Mailbox = MailSettings().MailRoot.Str() + "example.com\\jos\xc3\xa9\\";
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "first", "notes.txt"), "notes.txt");
    ASSERT_TRUE(DirExistsByName(ItemFolder(Item), true));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    EXPECT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, "", "notes.txt"));
    EXPECT_FALSE(DirExistsByName(ItemFolder(Item), true));
    EXPECT_EQ(MailboxSizeOnDisk(), 0);
    EXPECT_EQ(CachedMailboxSize(), 0);
    ExpectCacheAgreesWithTheDisk(Mailbox);
}

// The account's mailbox path is ANSI, as the mail code uses it: the group's
// attachments go into that very folder (named on the disk in UTF-8), and an
// ASCII path is kept byte for byte.
TEST_P(AttachmentStore, AttachmentsGoIntoTheMailboxTheMailCodeUses) {
    struct TCase {
        const char* Ansi;
        const char* Utf8;
    };
    for (const TCase& C : {TCase{"example.com\\jo\\", "example.com\\jo\\"},
                           TCase{"example.com\\jos\xe9\\", "example.com\\jos\xc3\xa9\\"}}) {
        Session->User.MailBoxPath.Assign(C.Ansi);
        Session->GroupSessions[0].GroupAttachmentPath.clear();
        const std::string Ansi = MailSettings().MailRoot.Str() + C.Ansi;
        Mailbox = MailSettings().MailRoot.Str() + C.Utf8;
        // A file the mail code writes into the mailbox by its ANSI name.
        ASSERT_TRUE(SaveStringToFileTracked("message", Ansi + "INBOX\\1.imap", false, false, false, false));
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, "first", "notes.txt"), "notes.txt") << C.Utf8;
        EXPECT_EQ(PrepareGroupAttachmentPath(*Session, 0), Mailbox + "~gw\\attachments\\" + Group + "\\") << C.Utf8;
        EXPECT_TRUE(FileExistsByName(Ansi + "~gw\\attachments\\" + Group + "\\" + Item + "\\notes.txt", false))
            << C.Utf8;
        ExpectCacheAgreesWithTheDisk(Mailbox);
    }
    // One folder per mailbox on the disk, none beside them.
    std::set<std::string> Boxes;
    for (const auto& E : std::filesystem::directory_iterator(Os(MailSettings().MailRoot.Str() + "example.com")))
        Boxes.insert(E.path().filename().string());
    EXPECT_EQ(Boxes, (std::set<std::string>{"jo", "jos\xc3\xa9"}));
}

// A store written before the mailbox path was converted kept the group's
// attachments under the path's bytes as they stand in the account: that
// folder moves into the converted mailbox on first use, so no attachment is
// lost, and the cache follows both moves.
TEST_P(AttachmentStore, AttachmentsKeptUnderTheUnconvertedMailboxPathMoveIn) {
    struct TCase {
        const char* Stored;     // the account's mailbox path
        const char* Converted;  // the folder the mail code uses
    };
    for (const TCase& C : {TCase{"example.com\\jos\xe9\\", "example.com\\jos\xc3\xa9\\"},
                           TCase{"example.com\\ren\xe2\x82\xac\\", "example.com\\ren\xc3\xa2\xe2\x80\x9a\xc2\xac\\"}}) {
        SCOPED_TRACE(C.Converted);
        Session->User.MailBoxPath.Assign(C.Stored);
        const std::string Before = MailSettings().MailRoot.Str() + C.Stored + "~gw\\attachments\\" + Group + "\\";
        Session->GroupSessions[0].GroupAttachmentPath = Before;
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, "kept text", "notes.txt"), "notes.txt");
        ASSERT_TRUE(FileExistsByName(Before + Item + "\\notes.txt", true));

        Session->GroupSessions[0].GroupAttachmentPath.clear();
        Mailbox = MailSettings().MailRoot.Str() + C.Converted;
        ASSERT_EQ(PrepareGroupAttachmentPath(*Session, 0), Mailbox + "~gw\\attachments\\" + Group + "\\");
        TAttachments A;
        ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, A, ""));
        ASSERT_EQ(A.size(), 1u);
        EXPECT_EQ(A[0].Name, "notes.txt");
        EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "notes.txt")), "kept text");
        EXPECT_FALSE(DirExistsByName(Before, true));
        ExpectCacheAgreesWithTheDisk(MailSettings().MailRoot.Str());
    }
}

// A mail root named beyond ASCII: the folders made for a mapped folder below
// it, named in UTF-8 (one beyond the code page), get their rows at once, so
// a file saved into the deepest is counted by every level without waiting
// for a wave.
TEST_P(AttachmentStore, FoldersMadeForAMappedFolderBelowAMailRootNamedBeyondAsciiGetTheirRows) {
    const std::string Ansi = FromOsPath(Dir.Path()) + "\\r\xe9seau\\";
    const std::string Utf8 = FromOsPath(Dir.Path()) + "\\r\xc3\xa9seau\\";
    MailSettings().MailRoot = Ansi;
    ASSERT_TRUE(CreateDirByName(Ansi, false));
    ASSERT_TRUE(DirectoryCache()->AddDirectory(Utf8, 0));
    const std::string Box = Utf8 + "example.com\\jo\\";
    ForceDirectoriesTracked(Box, true);
    ASSERT_TRUE(TSyncFilesClass::CreateFolder(Box + "files\\\xe6\x97\xa5\\b"));
    for (const std::string& Level : {Box + "files\\", Box + "files\\\xe6\x97\xa5\\", Box + "files\\\xe6\x97\xa5\\b\\"}) {
        bool Exists = false, Subfolders = false;
        int32_t Flags = -1;
        ASSERT_TRUE(DirectoryCache()->GetFolderInfo(Level, false, Exists, Flags, Subfolders)) << Level;
        EXPECT_TRUE(Exists) << Level;
    }
    ASSERT_TRUE(SaveStringToFileTracked("12345", Box + "files\\\xe6\x97\xa5\\b\\x.txt", false, false, true, false));
    ExpectCacheAgreesWithTheDisk(Utf8);
}

// A file-system folder whose disk folder lies in the mailbox: files deleted
// through their items, and a mirrored folder deleted with its row, leave
// every folder's numbers in the folder-size cache as the disk has them.
TEST_P(AttachmentStore, DeletionsInAFilesFolderInsideTheMailboxReachTheCache) {
    const std::string Disk = Mailbox + "files\\";
    const int32_t Files = OpenFilesFolder("Files", Disk);
    const std::string Item = "?" + Group + "?" + GenerateItemID();
    for (const auto& [Name, Data] : {std::pair<std::string, std::string>{"a.txt", "12345"}, {"b.txt", "1234567"}}) {
        std::string P;
        AppendParam(P, "AttName", Name);
        ASSERT_EQ(SaveItemAttachment(*Session, Files, Disk, Item, Data, P), Name);
    }
    ExpectCacheAgreesWithTheDisk(Mailbox);
    EXPECT_TRUE(DeleteItemAttachments(*Session, Files, Disk, Item, "", "a.txt"));
    EXPECT_FALSE(std::filesystem::exists(Os(Disk + "a.txt")));
    ExpectCacheAgreesWithTheDisk(Mailbox);

    // The standard "Files" folder mapped onto the disk folder, and a folder
    // mirrored below it, which its deletion takes along.
    Exec("UPDATE Folders SET FdrParam = " + QuoteSQLString("path=" + URLEncode(Disk) + "&sync=1") +
         " WHERE FDRGRP_ID = " + QuoteSQLString(Group) + " AND FDR_ID = 'Files'");
    Session->Admin = true;
    const std::string Primary = Session->GroupSessions[0].GroupSessionID;
    ASSERT_TRUE(AddFolder(Primary, "Files\\sub", "F", ""));
    ASSERT_TRUE(std::filesystem::is_directory(Os(Disk + "sub")));
    ASSERT_TRUE(SaveStringToFileTracked("inner", Disk + "sub\\c.txt", /*DeleteIfEmpty=*/false, /*Append=*/false,
                                        /*UTF8Name=*/true, /*SafeReplace=*/false));
    ExpectCacheAgreesWithTheDisk(Mailbox);
    EXPECT_TRUE(DeleteGroupFolder(Primary, "Files\\sub", 0));
    EXPECT_FALSE(std::filesystem::exists(Os(Disk + "sub")));
    ExpectCacheAgreesWithTheDisk(Mailbox);
}

// A link in a files folder's disk folder was never counted (the scan skips
// links): deleting it through its item name changes no number in the
// folder-size cache, whatever it leads to.
TEST_P(AttachmentStore, DeletingALinkInAFilesFolderChangesNoCount) {
    const std::string Disk = Mailbox + "files\\";
    const int32_t Files = OpenFilesFolder("Files", Disk);
    const std::string Item = "?" + Group + "?" + GenerateItemID();
    std::string P;
    AppendParam(P, "AttName", "kept.txt");
    ASSERT_EQ(SaveItemAttachment(*Session, Files, Disk, Item, "1234567", P), "kept.txt");
    const std::string Outside = (std::filesystem::path(Dir.Path()) / "outside.bin").string();
    {
        std::ofstream Out(Outside, std::ios::binary);
        Out << std::string(1000, 'x');
    }
    struct TCase {
        const char* Name;
        std::string Target;
    };
    const TCase Cases[] = {
        {"to-kept.txt", Os(Disk + "kept.txt")},
        {"to-outside.bin", Outside},
        {"dangling.txt", Os(Disk + "missing.txt")},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::filesystem::create_symlink(C.Target, Os(Disk + C.Name));
        ExpectCacheAgreesWithTheDisk(Mailbox);
        EXPECT_TRUE(DeleteItemAttachments(*Session, Files, Disk, Item, "", C.Name));
        EXPECT_FALSE(std::filesystem::is_symlink(Os(Disk + C.Name)));
        ExpectCacheAgreesWithTheDisk(Mailbox);
    }
    EXPECT_EQ(ReadAll(Os(Disk + "kept.txt")), "1234567");
}

// A save flushes every file before it takes its name and the item's folder
// once, after the renames. A name new to the index appends its line, the
// last flush: the folder is flushed before it, so that a crash never leaves
// a line without its file. A new index and a replaced file's changed line
// are written whole, the index flushed with the file before both renames.
TEST_P(AttachmentStore, ASaveFlushesEachFileBeforeItsNameAndTheFolderOnce) {
    static std::vector<std::pair<std::string, bool>> Seen;
    struct TRecorder {
        TRecorder() {
            Seen.clear();
            SetFlushHookForTesting([](const char* OsPath, bool Folder) {
                Seen.emplace_back(OsPath, Folder);
                return 0;
            });
        }
        ~TRecorder() { SetFlushHookForTesting(nullptr); }
    };
    const std::string Item = GenerateItemID();
    std::string Folder = Os(ItemFolder(Item));
    while (!Folder.empty() && Folder.back() == '/') Folder.pop_back();
    // Each flush: "file:" or "temp:" and the name, or "folder".
    const auto Seen_ = [&] {
        std::vector<std::string> Out;
        for (const auto& [Path, IsFolder] : Seen) {
            if (IsFolder) {
                Out.push_back(Path == Folder ? "folder" : "other folder " + Path);
                continue;
            }
            const std::string Name = Path.substr(Folder.size() + 1);
            const bool Temporary = Name != "~index.dat" && Name.find(".tmp") != std::string::npos;
            Out.push_back((Temporary ? "temp:" : "file:") + Name.substr(0, Name.find(".tmp")));
        }
        return Out;
    };
    const struct {
        const char* Name;
        const char* File;
        std::vector<std::string> Flushes;
    } Cases[] = {
        {"new item", "a.txt", {"temp:a.txt", "temp:~index.dat", "folder"}},
        {"file beside another", "b.txt", {"temp:b.txt", "folder", "file:~index.dat"}},
        {"file replaced", "a.txt", {"temp:a.txt", "temp:~index.dat", "folder"}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        {
            TRecorder Recorder;
            ASSERT_EQ(Save(Item, std::string("content of ") + C.Name, C.File), C.File);
        }
        EXPECT_EQ(Seen_(), C.Flushes);
    }
    EXPECT_EQ(ReadAll(Folder + "/a.txt"), "content of file replaced");
    EXPECT_EQ(ReadAll(Folder + "/~index.dat"), "a.txt;F;0;24;;;\r\nb.txt;F;0;30;;;\r\n");
}

// A name new to an index appends its line when the index holds exactly
// what a rewrite would give; any other index (other line ends, blank lines,
// other escapes, a line cut by a crash, a last line without its end, an
// index that is also another name's file) is rewritten. Either way the index
// ends as the rewrite of its entries gives it, byte for byte, and the
// folder-size cache keeps the disk's size.
TEST_P(AttachmentStore, ANewNameAppendsItsLineOrRewritesAnIndexOfAnotherForm) {
    const std::string Kept = "a.txt;F;0;5;;;\r\n";
    const std::string Added = "b.txt;F;0;6;;;\r\n";
    const struct {
        const char* Name;
        std::string Before;
        bool Appended;
        bool Linked = false;  // the index has a second name outside the mailbox
    } Cases[] = {
        {"as written", Kept, true},
        {"empty, kept for revisions", "", true},
        {"line feeds only", "a.txt;F;0;5;;;\n", false},
        {"a blank line", Kept + "\r\n", false},
        {"another escape", "a%2Etxt;F;0;5;;;\r\n", false},
        {"a line cut by a crash", Kept + "b.txt;F;0;4", false},
        {"a whole last line without its end", "a.txt;F;0;5;;;", false},
        {"linked under another name", Kept, false, true},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, "first", "a.txt"), "a.txt");
        const std::string Index = Os(ItemFolder(Item) + "~index.dat");
        std::ofstream(Index, std::ios::binary | std::ios::trunc) << C.Before;
        const std::string Link = Os(MailSettings().MailRoot.Str()) + "/index-of-" + Item;
        if (C.Linked) {
            ASSERT_EQ(::link(Index.c_str(), Link.c_str()), 0);
        }
        DirectoryCache()->AddFile(ItemFolder(Item) + "~index.dat",
                                  static_cast<int64_t>(C.Before.size()) - static_cast<int64_t>(Kept.size()), true);
        ASSERT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        struct stat Old;
        ASSERT_EQ(::stat(Index.c_str(), &Old), 0);
        ASSERT_EQ(Save(Item, "second", "b.txt"), "b.txt");
        TAttachments Entries;
        ParseAttachmentIndex(C.Before, Entries);
        EXPECT_EQ(ReadAll(Index), AttachmentIndexText(Entries) + Added);
        struct stat New;
        ASSERT_EQ(::stat(Index.c_str(), &New), 0);
        EXPECT_EQ(New.st_ino == Old.st_ino, C.Appended);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        TAttachments Listed;
        ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, Listed, ""));
        EXPECT_EQ(Listed.back().Name, "b.txt");
        EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "b.txt")), "second");
        if (C.Linked) {
            EXPECT_EQ(ReadAll(Link), C.Before);
        }
    }
}

// A new picture above the thumbnail limit is no line to append: the index
// is rewritten with the entries it held, even when it was in the form that
// lets a new name be appended.
TEST_P(AttachmentStore, ALargePictureBesideOtherAttachmentsKeepsTheirLines) {
    const int32_t OldLimit = SharedSettings().PictureThumbnailLimit;
    SharedSettings().PictureThumbnailLimit = 16;
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "first", "a.txt"), "a.txt");
    ASSERT_EQ(Save(Item, "second", "b.txt"), "b.txt");
    std::string P;
    AppendParam(P, "AttName", "face.jpg");
    AppendParam(P, "AttType", "P");
    AppendParam(P, "AttParams", "mimetype=image%2Fjpeg");
    const std::string Bytes(64, 'p');  // no picture: kept as given
    EXPECT_EQ(SaveItemAttachment(*Session, 0, Group, Item, Bytes, P), "face.jpg");
    SharedSettings().PictureThumbnailLimit = OldLimit;
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "~index.dat")),
              "a.txt;F;0;5;;;\r\nb.txt;F;0;6;;;\r\nface.jpg;P;0;64;;mimetype%3Dimage/jpeg;\r\n");
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "face.jpg")), Bytes);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A process that appended to an index has seen its bytes in the written
// form; an index changed since by anyone else is judged by its own bytes:
// other lines after the ones appended, those lines in another form, the
// saved name listed after them, or an index shorter than before.
TEST_P(AttachmentStore, AnIndexChangedAfterAnAppendIsJudgedByItsOwnBytes) {
    const std::string Seen = "a.txt;F;0;5;;;\r\nb.txt;F;0;6;;;\r\n";
    const struct {
        const char* Name;
        std::string Before;
        bool Appended;
    } Cases[] = {
        {"a further line as written", Seen + "c.txt;F;0;3;;;\r\n", true},
        {"a blank line after them", Seen + "\r\n", false},
        {"the same lines in another escape", "a%2Etxt;F;0;5;;;\r\nb.txt;F;0;6;;;\r\n", false},
        {"a line blank-padded", "a.txt;F;0;5;;;\r\n b.txt;F;0;6;;;\r\n", false},
        {"as long as before, with a blank line", "a.txt;F;0;5;;;\n\nb.txt;F;0;6;;;\r\n", false},
        {"the saved name listed after them", Seen + "d.txt;F;7;3;x;;\r\n", false},
        {"the saved name listed in another escape", Seen + "d%2Etxt;F;7;3;x;;\r\n", false},
        {"the saved name in the first line", "d.txt;F;0;5;;;\r\nb.txt;F;0;6;;;\r\n", false},
        {"shorter than before", "a.txt;F;0;5;;;\r\n", true},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Item = GenerateItemID();
        ASSERT_EQ(Save(Item, "first", "a.txt"), "a.txt");
        ASSERT_EQ(Save(Item, "second", "b.txt"), "b.txt");
        const std::string Index = Os(ItemFolder(Item) + "~index.dat");
        ASSERT_EQ(ReadAll(Index), Seen);
        std::ofstream(Index, std::ios::binary | std::ios::trunc) << C.Before;
        DirectoryCache()->AddFile(ItemFolder(Item) + "~index.dat",
                                  static_cast<int64_t>(C.Before.size()) - static_cast<int64_t>(Seen.size()), true);
        struct stat Old;
        ASSERT_EQ(::stat(Index.c_str(), &Old), 0);
        ASSERT_EQ(Save(Item, "dee", "d.txt"), "d.txt");
        // What a rewrite of the entries read, with d.txt saved, gives.
        TAttachments Expected;
        ParseAttachmentIndex(C.Before, Expected);
        auto It = std::find_if(Expected.begin(), Expected.end(), [](const TAttachment& A) { return A.Name == "d.txt"; });
        if (It == Expected.end()) It = Expected.insert(Expected.end(), TAttachment{});
        It->Name = "d.txt";
        It->Type_ = "F";
        It->Size = 3;
        EXPECT_EQ(ReadAll(Index), AttachmentIndexText(Expected));
        struct stat New;
        ASSERT_EQ(::stat(Index.c_str(), &New), 0);
        EXPECT_EQ(New.st_ino == Old.st_ino, C.Appended);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "d.txt")), "dee");
    }
}

// Names and ids that would form paths outside the item's folder are
// refused with LastError 5, and nothing is written anywhere else.
TEST_P(AttachmentStore, NamesAndIdsNeverLeaveTheItemFolder) {
    const std::string Item = GenerateItemID();
    const std::vector<std::string> BadNames = {"..", "../../escape.txt", "..\\..\\escape.txt", "a/b", "c:x",
                                               std::string("n\0ul", 4), "~index.dat", "CON", "aux.txt"};
    for (const std::string& N : BadNames) {
        Session->LastError = 0;
        EXPECT_EQ(Save(Item, "x", N), "") << N;
        EXPECT_EQ(Session->LastError, 5) << N;
    }
    for (const std::string& BadItem : {std::string(".."), std::string("..\\.."), std::string("a/../../b"),
                                       std::string("?f?i")}) {
        Session->LastError = 0;
        EXPECT_EQ(Save(BadItem, "x", "ok.txt"), "") << BadItem;
        EXPECT_EQ(Session->LastError, 5) << BadItem;
    }
    EXPECT_EQ(GetAttachmentFilePath(*Session, 0, Group, Item, "ok.txt", "../x"), "");
    for (const std::string& F : FilesOnDisk(Dir.Path())) {
        EXPECT_EQ(F.find("escape"), std::string::npos) << F;
        EXPECT_EQ(F.find("ok.txt"), std::string::npos) << F;
    }
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item))));
    // A very long name is stored shortened, inside the folder.
    EXPECT_EQ(Save(Item, "x", std::string(400, 'n') + ".txt"), std::string(120, 'n') + ".txt");
    // An index line that names a file outside loses its line on deletion,
    // and the file outside stays.
    std::ofstream(Os(Mailbox + "victim.txt")) << "keep";
    std::ofstream(Os(ItemFolder(Item) + "~index.dat"), std::ios::app) << "..%5C..%5C..%5C..%5Cvictim.txt;F;0;4;;;\r\n";
    EXPECT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, "", ""));
    EXPECT_EQ(ReadAll(Os(Mailbox + "victim.txt")), "keep");
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item))));
}

// Growth beyond the account's quota is refused with LastError 8 and writes
// nothing; shrinking a file always passes.
TEST_P(AttachmentStore, QuotaRefusalWritesNothing) {
    const std::string Item = GenerateItemID();
    Session->User.Properties.MaxBox = 1;
    Session->User.Properties.MaxBoxSize = 4;  // kilobytes
    EXPECT_EQ(Save(Item, std::string(3000, 'a'), "a.bin"), "a.bin");
    Session->LastError = 0;
    EXPECT_EQ(Save(Item, std::string(9000, 'b'), "a.bin"), "");
    EXPECT_EQ(Session->LastError, 8);
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "a.bin")), std::string(3000, 'a'));
    EXPECT_EQ(Save(Item, std::string(9000, 'c'), "b.bin"), "");
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item) + "b.bin")));
    EXPECT_EQ(Save(Item, "small", "a.bin"), "a.bin");
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "a.bin")), "small");
    // A refused first attachment of another item leaves no folder for it.
    const std::string Fresh = GenerateItemID();
    EXPECT_EQ(Save(Fresh, std::string(9000, 'd'), "d.bin"), "");
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Fresh))));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A contact picture above the limit is stored as its thumbnail, its size
// and MIME type following; one at the limit stays as it is.
TEST_P(AttachmentStore, LargePicturesBecomeThumbnails) {
    TTempFolder T;
    std::string Big = MakePicture(T, "BMP", 1000, 500);  // 1.5 MB
    SharedSettings().PictureThumbnailLimit = static_cast<int32_t>(Big.size()) - 1;
    const std::string Item = GenerateItemID();
    std::string P;
    AppendParam(P, "AttName", "photo.bmp");
    AppendParam(P, "AttType", "P");
    AppendParam(P, "AttParams", "mimetype=image%2Fbmp&x=1");
    EXPECT_EQ(SaveItemAttachment(*Session, 0, Group, Item, Big, P), "photo.bmp");
    std::ofstream(T.Path() + "/stored", std::ios::binary) << ReadAll(Os(ItemFolder(Item) + "photo.bmp"));
    EXPECT_EQ(Peer({"info", T.Path() + "/stored"}), "JPEG 300 150");
    TAttachments A;
    ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, A, ""));
    ASSERT_EQ(A.size(), 1u);
    EXPECT_EQ(A[0].Params, "mimetype=image/jpeg&x=1");
    EXPECT_EQ(A[0].Size, std::filesystem::file_size(Os(ItemFolder(Item) + "photo.bmp")));
    // The cache counts the thumbnail, not the picture that was given.
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

    SharedSettings().PictureThumbnailLimit = static_cast<int32_t>(Big.size());
    EXPECT_EQ(SaveItemAttachment(*Session, 0, Group, Item, Big, P), "photo.bmp");
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "photo.bmp")), Big);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A thumbnail that cannot be written leaves the picture as it was given:
// the file holds it, its entry keeps the given size and MIME type, and the
// folder-size cache counts the picture.
TEST_P(AttachmentStore, AThumbnailThatCannotBeWrittenLeavesThePictureAsGiven) {
    TTempFolder T;
    const std::string Big = MakePicture(T, "BMP", 400, 200);
    SharedSettings().PictureThumbnailLimit = static_cast<int32_t>(Big.size()) - 1;
    const std::string Item = GenerateItemID();
    std::string P;
    AppendParam(P, "AttName", "photo.bmp");
    AppendParam(P, "AttType", "P");
    AppendParam(P, "AttSize", std::to_string(Big.size()));
    AppendParam(P, "AttParams", "mimetype=image%2Fbmp");
    {
        // The picture's own write goes through, the thumbnail's fails.
        TFailingFlushes Failing(Os(ItemFolder(Item) + "photo.bmp"), 1);
        EXPECT_EQ(SaveItemAttachment(*Session, 0, Group, Item, Big, P), "photo.bmp");
    }
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "photo.bmp")), Big);
    TAttachments A;
    ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, A, ""));
    ASSERT_EQ(A.size(), 1u);
    EXPECT_EQ(A[0].Params, "mimetype=image%2Fbmp");
    EXPECT_EQ(A[0].Size, Big.size());
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A write that fails, of the file or of the index, ends the save with
// LastError 4 and leaves the item as it was: the old content back, a new
// file and a new item folder gone, the folder-size cache as the disk has
// it. The picture goes through its thumbnail's second write of the file
// before the index fails.
TEST_P(AttachmentStore, FailedWritesLeaveTheItemAsItWas) {
    TTempFolder T;
    const std::string Big = MakePicture(T, "BMP", 400, 200);
    SharedSettings().PictureThumbnailLimit = static_cast<int32_t>(Big.size()) - 1;
    struct Case {
        const char* Name;
        bool ItemExists, FileExists, Picture;
        bool FailIndex;  // else the file's own write fails
    };
    const Case Cases[] = {
        {"file of a new item", false, false, false, false},
        {"file replacing another", true, true, false, false},
        {"index of a new item", false, false, false, true},
        {"index beside another file", true, false, false, true},
        {"index of a replaced file", true, true, false, true},
        {"index of a new picture", false, false, true, true},
        {"index of a replaced picture", true, true, true, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Item = GenerateItemID();
        const std::string Name = C.Picture ? "photo.bmp" : "a.bin";
        const std::string Data = C.Picture ? Big : "new and longer content";
        if (C.ItemExists) {
            ASSERT_EQ(Save(Item, "other", "other.txt"), "other.txt");
        }
        if (C.FileExists) {
            ASSERT_EQ(Save(Item, "old content", Name), Name);
        }
        const bool FolderBefore = std::filesystem::exists(Os(ItemFolder(Item)));
        const auto Before = ItemOnDisk(Item);
        std::string P;
        AppendParam(P, "AttName", Name);
        AppendParam(P, "AttType", C.Picture ? "P" : "F");
        AppendParam(P, "AttParams", "mimetype=image%2Fbmp");
        Session->LastError = 0;
        {
            TFailingFlushes Failing(Os(ItemFolder(Item) + (C.FailIndex ? "~index.dat" : Name)), 0);
            EXPECT_EQ(SaveItemAttachment(*Session, 0, Group, Item, Data, P), "");
        }
        EXPECT_EQ(Session->LastError, 4);
        EXPECT_EQ(std::filesystem::exists(Os(ItemFolder(Item))), FolderBefore);
        EXPECT_EQ(ItemOnDisk(Item), Before);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// The index's rename fails after the file took its new name: the save
// puts the file back as it was (a new file and a new item folder gone),
// answers LastError 4, and the folder-size cache keeps what the disk has.
TEST_P(AttachmentStore, AnIndexRenameThatFailsAfterTheFilesPutsTheFileBack) {
    // Removes the index's temporary file at its flush, so that its rename,
    // the second, fails after the file's went through.
    static std::string Index;
    struct TVanishingIndex {
        TVanishingIndex() {
            SetFlushHookForTesting([](const char* OsPath, bool Folder) {
                if (!Folder && std::string_view(OsPath).starts_with(Index)) ::unlink(OsPath);
                return 0;
            });
        }
        ~TVanishingIndex() { SetFlushHookForTesting(nullptr); }
    };
    // Beside another file the index is of another form (line feeds only),
    // so that the save rewrites it rather than append its line.
    struct Case {
        const char* Name;
        bool ItemExists, FileExists;
    };
    const Case Cases[] = {
        {"new item", false, false},
        {"file beside another", true, false},
        {"file replaced", true, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Item = GenerateItemID();
        if (C.ItemExists) {
            ASSERT_EQ(Save(Item, "other", "other.txt"), "other.txt");
            std::ofstream(Os(ItemFolder(Item) + "~index.dat"), std::ios::binary | std::ios::trunc)
                << "other.txt;F;0;5;;;\n";
            DirectoryCache()->AddFile(ItemFolder(Item) + "~index.dat", -1, true);
        }
        if (C.FileExists) {
            ASSERT_EQ(Save(Item, "old content", "a.bin"), "a.bin");
        }
        const bool FolderBefore = std::filesystem::exists(Os(ItemFolder(Item)));
        const auto Before = ItemOnDisk(Item);
        Index = Os(ItemFolder(Item) + "~index.dat");
        Session->LastError = 0;
        {
            TVanishingIndex Vanishing;
            EXPECT_EQ(Save(Item, "new and longer content", "a.bin"), "");
        }
        EXPECT_EQ(Session->LastError, 4);
        EXPECT_EQ(std::filesystem::exists(Os(ItemFolder(Item))), FolderBefore);
        EXPECT_EQ(ItemOnDisk(Item), Before);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// Another writer of a files folder's disk folder (the folder is shared
// with the file system, so the item lock does not keep it) makes the
// file under another letter case while a save of that name checks the
// quota: the save replaces that file, it never makes a case twin of it.
TEST_P(AttachmentStore, ASaveIntoAFilesFolderReachesAFileMadeMeanwhileInAnotherCase) {
    const std::string Disk = Mailbox + "files\\";
    const int32_t Files = OpenFilesFolder("Files", Disk);
    const std::string Item = "?" + Group + "?" + GenerateItemID();
    std::string P;
    AppendParam(P, "AttName", "seed.txt");
    ASSERT_EQ(SaveItemAttachment(*Session, Files, Disk, Item, "seed", P), "seed.txt");
    // The quota warning is the moment between the save's first look at the
    // folder and its write.
    static std::string Theirs;
    Theirs = Os(Disk + "REPORT.TXT");
    SetQuotaWarningSender([](std::string_view, std::string_view) { std::ofstream(Theirs) << "theirs"; });
    const auto OldPercent = MailSettings().QuotaWarningPercent;
    const auto OldInterval = MailSettings().QuotaWarningInterval;
    MailSettings().QuotaWarningPercent = 1;
    MailSettings().QuotaWarningInterval = 0;
    Session->User.Properties.MaxBox = 1;
    Session->User.Properties.MaxBoxSize = 1000;  // kilobytes: 20000 bytes use 1 %
    const std::string Data(20000, 'm');
    P.clear();
    AppendParam(P, "AttName", "report.txt");
    const std::string Stored = SaveItemAttachment(*Session, Files, Disk, Item, Data, P);
    SetQuotaWarningSender(nullptr);
    MailSettings().QuotaWarningPercent = OldPercent;
    MailSettings().QuotaWarningInterval = OldInterval;
    EXPECT_EQ(Stored, "report.txt");
    std::vector<std::string> Reports;
    for (const auto& E : std::filesystem::directory_iterator(Os(Disk))) {
        std::string N = E.path().filename().string();
        for (char& c : N) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (N == "report.txt") Reports.push_back(E.path().string());
    }
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_EQ(ReadAll(Reports[0]), Data);
}

// A save looks for other letter cases of its name among the item folder's
// files only where the index names one: a name the index lacks in every
// case is written as given without a listing of the folder, while one the
// index lists in another case reaches that file (no case twin made), with
// the folder-size cache in step with the disk either way.
TEST_P(AttachmentStore, ASaveListsTheItemFolderOnlyForANameTheIndexHasInAnotherCase) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "first", "Notes.txt"), "Notes.txt");
    ASSERT_EQ(Save(Item, "second", "other.txt"), "other.txt");
    // A blank line (which readers skip): the next save parses the index.
    const std::string Index = ItemFolder(Item) + "~index.dat";
    std::ofstream(Os(Index), std::ios::app) << "\r\n";
    DirectoryCache()->AddFile(Index, 2, true);
    struct Case {
        const char* Name;
        bool Listed;       // the save reads the folder's listing
        const char* File;  // the file of the item that holds the data
    };
    const Case Cases[] = {
        {"third.txt", false, "third.txt"},  // new to an index that is parsed
        {"new.txt", false, "new.txt"},      // new to an index known line by line
        {"NOTES.TXT", true, "Notes.txt"},   // another case of a listed name
        {"Other.TXT", true, "other.txt"},
        {"NEW.txt", true, "new.txt"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Data = std::string("data of ") + C.Name;
        const uint64_t Scans = PathCountsForTesting().Scans;
        ASSERT_EQ(Save(Item, Data, C.Name), C.Name);
        EXPECT_EQ(PathCountsForTesting().Scans != Scans, C.Listed);
        EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + C.File)), Data);
    }
    // One file per name ignoring case, beside the index.
    EXPECT_EQ(FilesOnDisk(Os(ItemFolder(Item))).size(), 5u);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A deletion whose rewrite of the index fails deletes nothing: every file
// and line stays, the call answers false with LastError 4, and the
// folder-size cache keeps what the disk has. Once the index can be written
// the same deletion goes through.
TEST_P(AttachmentStore, AFailedIndexRewriteDeletesNothing) {
    struct Case {
        const char* Name;
        const char* KeepList;
        const char* Named;
        std::vector<std::string> Left;  // the stored names the deletion spares
    };
    const Case Cases[] = {
        {"one by name", "", "a.txt", {"b.txt", "c.txt"}},
        {"all but the kept", "b.txt", "", {"b.txt"}},
        {"all", "", "", {}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Item = GenerateItemID();
        for (const char* N : {"a.txt", "b.txt", "c.txt"}) ASSERT_EQ(Save(Item, std::string("data of ") + N, N), N);
        const auto Before = ItemOnDisk(Item);
        Session->LastError = 0;
        {
            TFailingFlushes Failing(Os(ItemFolder(Item) + "~index.dat"), 0);
            EXPECT_FALSE(DeleteItemAttachments(*Session, 0, Group, Item, C.KeepList, C.Named));
        }
        EXPECT_EQ(Session->LastError, 4);
        EXPECT_EQ(ItemOnDisk(Item), Before);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

        EXPECT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, C.KeepList, C.Named));
        TAttachments A;
        LoadItemAttachments(*Session, 0, Group, Item, A, "");
        std::vector<std::string> Listed;
        for (const TAttachment& E : A) {
            Listed.push_back(E.Name);
            EXPECT_TRUE(std::filesystem::exists(Os(ItemFolder(Item) + E.Name))) << E.Name;
        }
        EXPECT_EQ(Listed, C.Left);
        EXPECT_EQ(std::filesystem::exists(Os(ItemFolder(Item))), !C.Left.empty());
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// Each save tells the folder-size cache of the index's change as well as
// the file's: files that grow, shrink or keep their size, index lines that
// grow or shrink with their description, and a save under AttSkipValue
// (the index alone) leave the cache as the disk has it.
TEST_P(AttachmentStore, SavesKeepTheCacheExactForTheFileAndTheIndex) {
    const std::string Item = GenerateItemID();
    struct Step {
        const char* Name;
        std::string Data, Desc;
        bool Skip;
    };
    const Step Steps[] = {
        {"a.txt", std::string(100, 'a'), "first", false},
        {"b.txt", std::string(50, 'b'), "", false},
        {"a.txt", std::string(300, 'A'), std::string(200, 'd'), false},
        {"a.txt", std::string(10, 'x'), "", false},
        {"a.txt", std::string(10, 'y'), "same size", false},
        {"b.txt", "not written", std::string(150, 's'), true},
        {"b.txt", std::string(5, 'z'), "", false},
    };
    int N = 0;
    for (const Step& S : Steps) {
        SCOPED_TRACE("step " + std::to_string(++N));
        std::string Extra;
        AppendParam(Extra, "AttDesc", S.Desc);
        if (S.Skip) AppendParam(Extra, "AttSkipValue", "1");
        ASSERT_EQ(Save(Item, S.Data, S.Name, Extra), S.Name);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// While it lives, the opens for reading of any "~index.dat" fail as when
// the process has no handle left.
class TFailingIndexReads {
public:
    TFailingIndexReads() { SetOpenHookForTesting(Hook); }
    ~TFailingIndexReads() { SetOpenHookForTesting(nullptr); }

private:
    static int Hook(const char* OsPath, bool Create) {
        return !Create && std::string_view(OsPath).ends_with("/~index.dat") ? EMFILE : 0;
    }
};

// An index that exists but cannot be read is not an empty one: a save
// then fails with LastError 4 and a deletion of some attachments deletes
// nothing (read as empty, the save would write an index of its one entry,
// and the deletion would remove the item's folder with every file in it).
// Deleting all of them needs no index.
TEST_P(AttachmentStore, AnIndexThatCannotBeReadIsNeverReplaced) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "first", "a.txt"), "a.txt");
    ASSERT_EQ(Save(Item, "second", "b.txt"), "b.txt");
    const auto Before = ItemOnDisk(Item);
    {
        TFailingIndexReads Failing;
        Session->LastError = 0;
        EXPECT_EQ(Save(Item, "third", "c.txt"), "");
        EXPECT_EQ(Session->LastError, 4);
        EXPECT_EQ(ItemOnDisk(Item), Before);
        Session->LastError = 0;
        EXPECT_EQ(Save(Item, "second, changed", "b.txt"), "");
        EXPECT_EQ(Session->LastError, 4);
        EXPECT_EQ(ItemOnDisk(Item), Before);
        Session->LastError = 0;
        EXPECT_FALSE(DeleteItemAttachments(*Session, 0, Group, Item, "", "a.txt"));
        EXPECT_EQ(Session->LastError, 4);
        EXPECT_EQ(ItemOnDisk(Item), Before);
    }
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    TAttachments A;
    ASSERT_TRUE(LoadItemAttachments(*Session, 0, Group, Item, A, ""));
    EXPECT_EQ(A.size(), 2u);
    {
        TFailingIndexReads Failing;
        DeleteAllItemAttachments(*Session, 0, Group, Item);
    }
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item))));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Writers on several threads add attachments to one item at once; the
// index ends with every entry (no read-change-write loses another's line).
TEST_P(AttachmentStore, ConcurrentWritersKeepEveryEntry) {
    const std::string Item = GenerateItemID();
    const std::string Folder = ToOsPath(ItemFolder(Item));
    constexpr int Threads = 4, PerThread = 15;
    std::vector<std::thread> Workers;
    // Each thread writes through a session of its own, as the API does.
    std::vector<TGWSessionRef> Sessions;
    for (int t = 0; t < Threads; ++t) {
        TGWSessionRef S = CreateGWSession();
        ASSERT_TRUE(S);
        S->OwnerID = Session->OwnerID;
        S->Email = Session->Email;
        S->User = Session->User;
        S->GroupSessions.push_back(Session->GroupSessions[0]);
        Sessions.push_back(S);
    }
    for (int t = 0; t < Threads; ++t)
        Workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                std::string P;
                AppendParam(P, "AttName", "t" + std::to_string(t) + "-" + std::to_string(i) + ".txt");
                SaveItemAttachment(*Sessions[static_cast<size_t>(t)], 0, Group, Item, "data", P);
            }
        });
    for (auto& W : Workers) W.join();
    TAttachments A;
    LoadItemAttachments(*Session, 0, Group, Item, A, "");
    EXPECT_EQ(A.size(), static_cast<size_t>(Threads * PerThread));
    // Every file and the index, and no temporary file left beside them.
    size_t Files = 0;
    for (const auto& E : std::filesystem::directory_iterator(Folder)) {
        (void)E;
        ++Files;
    }
    EXPECT_EQ(Files, static_cast<size_t>(Threads * PerThread) + 1);
}

// The lock files of the indexes locked last stay between holds (a hold
// then makes no file), at most 16 of them; the rest go, and all go when
// the kept locks are closed.
TEST(AttachmentIndexLock, KeepsTheLockFilesOfTheLastIndexesOnly) {
    TTempFolder T, Run;
    const char* Old = std::getenv(RunFolderVariable);
    const std::string OldRun = Old ? Old : "";
    ::setenv(RunFolderVariable, Run.Path().c_str(), 1);
    const auto LockFiles = [&] {
        std::vector<std::filesystem::path> Out;
        for (const auto& E : std::filesystem::directory_iterator(Run.Path()))
            if (E.path().filename().string().rfind("mutex.", 0) == 0) Out.push_back(E.path());
        return Out;
    };
    const std::string Folder = FromOsPath(T.Path()) + "\\g1\\item";
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(TAttachmentIndexLock(Folder + std::to_string(i) + "\\").Held());
        EXPECT_EQ(LockFiles().size(), static_cast<size_t>(std::min(i + 1, 16))) << i;
    }
    // Each file with its inode: a hold again finds the same files.
    const auto Inodes = [&] {
        std::map<std::string, ino_t> Out;
        for (const auto& F : LockFiles()) {
            struct stat St {};
            if (::stat(F.c_str(), &St) == 0) Out[F.string()] = St.st_ino;
        }
        return Out;
    };
    const auto Kept = Inodes();
    EXPECT_TRUE(TAttachmentIndexLock(Folder + "19\\").Held());
    EXPECT_EQ(Inodes(), Kept);
    CloseAttachmentIndexLocks();
    EXPECT_TRUE(LockFiles().empty());
    if (Old)
        ::setenv(RunFolderVariable, OldRun.c_str(), 1);
    else
        ::unsetenv(RunFolderVariable);
}

// A lock held while more indexes than are kept get locked stays held
// against another process, and is let go at its end: the kept handles
// beyond the limit that go are only those not in use.
TEST(AttachmentIndexLock, AHeldLockOutlivesTheIndexesLockedAfterIt) {
    TTempFolder T;
    TChildProcess Peer;
    ASSERT_TRUE(Peer.Start(CORVANE_GROUPWARE_PEER, {}));
    const std::string Folder = FromOsPath(T.Path()) + "\\g1\\item";
    const std::string Held = Folder + "held\\";
    const auto PeerSees = [&] { return Peer.WriteLine("trylock " + Held) ? Peer.ReadLine() : "no peer"; };
    {
        const TAttachmentIndexLock Lock(Held);
        ASSERT_TRUE(Lock.Held());
        for (int i = 0; i < 40; ++i) EXPECT_TRUE(TAttachmentIndexLock(Folder + std::to_string(i) + "\\").Held());
        EXPECT_EQ(PeerSees(), "busy");
    }
    EXPECT_EQ(PeerSees(), "free");
    ASSERT_TRUE(Peer.WriteLine("quit"));
    EXPECT_EQ(Peer.Wait(), 0);
}

// Two server processes add attachments to one item at once; the lock on
// the index holds across processes, so every entry of both is kept.
TEST(AttachmentIndexLock, WritersInTwoProcessesKeepEveryEntry) {
    TTempFolder T;
    const std::string GroupFolder = FromOsPath(T.Path()) + "\\g1\\";
    const std::string Item = "item1";
    constexpr int Processes = 2, PerProcess = 40;
    std::vector<std::unique_ptr<TChildProcess>> Peers;
    for (int i = 0; i < Processes; ++i) {
        Peers.push_back(std::make_unique<TChildProcess>());
        ASSERT_TRUE(Peers.back()->Start(CORVANE_GROUPWARE_PEER, {}));
    }
    for (int i = 0; i < Processes; ++i)
        ASSERT_TRUE(Peers[static_cast<size_t>(i)]->WriteLine("attach " + std::to_string(PerProcess) + " p" +
                                                             std::to_string(i) + "- " + Item + " g1 " + GroupFolder));
    for (auto& P : Peers) {
        EXPECT_EQ(P->ReadLine(), "done 0");
        ASSERT_TRUE(P->WriteLine("quit"));
        EXPECT_EQ(P->Wait(), 0);
    }
    std::string Text;
    {
        std::ifstream In(T.Path() + "/g1/" + Item + "/~index.dat", std::ios::binary);
        std::ostringstream S;
        S << In.rdbuf();
        Text = S.str();
    }
    TAttachments A;
    ParseAttachmentIndex(Text, A);
    std::set<std::string> Names;
    for (const TAttachment& E : A) Names.insert(E.Name);
    EXPECT_EQ(A.size(), static_cast<size_t>(Processes * PerProcess));
    for (int i = 0; i < Processes; ++i)
        for (int n = 0; n < PerProcess; ++n) {
            const std::string Name = "p" + std::to_string(i) + "-" + std::to_string(n) + ".txt";
            EXPECT_EQ(Names.count(Name), 1u) << Name;
            EXPECT_TRUE(std::filesystem::exists(T.Path() + "/g1/" + Item + "/" + Name)) << Name;
        }
}

// Two processes save the same names into one item at once, one in lower
// and one in upper case: under the item's lock each save sees the other's
// files, so every name is one file, never two differing in case.
TEST(AttachmentIndexLock, WritersInTwoProcessesNeverMakeCaseTwins) {
    TTempFolder T;
    const std::string GroupFolder = FromOsPath(T.Path()) + "\\g1\\";
    constexpr int PerProcess = 40;
    std::vector<std::unique_ptr<TChildProcess>> Peers;
    for (const char* Prefix : {"same-", "SAME-"}) {
        Peers.push_back(std::make_unique<TChildProcess>());
        ASSERT_TRUE(Peers.back()->Start(CORVANE_GROUPWARE_PEER, {}));
        ASSERT_TRUE(Peers.back()->WriteLine("attach " + std::to_string(PerProcess) + " " + Prefix + " item1 g1 " +
                                            GroupFolder));
    }
    for (auto& P : Peers) {
        EXPECT_EQ(P->ReadLine(), "done 0");
        ASSERT_TRUE(P->WriteLine("quit"));
        EXPECT_EQ(P->Wait(), 0);
    }
    std::set<std::string> Folded;
    size_t Entries = 0;
    for (const auto& E : std::filesystem::directory_iterator(T.Path() + "/g1/item1")) {
        std::string N = E.path().filename().string();
        for (char& c : N) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        Folded.insert(N);
        ++Entries;
    }
    EXPECT_EQ(Entries, static_cast<size_t>(PerProcess) + 1);
    EXPECT_EQ(Folded.size(), Entries);
}

// A server process is killed while it appends a line, after the line's
// write and before its flush: its lock goes with it, the index holds whole
// lines only, each listed file is there whole, and the next save appends
// to it as to any index.
TEST(AttachmentIndexLock, AProcessKilledInAnAppendLeavesAWholeIndex) {
    TTempFolder T;
    const std::string GroupFolder = FromOsPath(T.Path()) + "\\g1\\";
    const std::string Folder = T.Path() + "/g1/item1/";
    {
        TChildProcess Peer;
        ASSERT_TRUE(Peer.Start(CORVANE_GROUPWARE_PEER, {}));
        ASSERT_TRUE(Peer.WriteLine("attach 2 kept- item1 g1 " + GroupFolder));
        ASSERT_EQ(Peer.ReadLine(), "done 0");
        ASSERT_TRUE(Peer.WriteLine("stall cut.txt item1 g1 " + GroupFolder));
        ASSERT_EQ(Peer.ReadLine(), "stalled");
        Peer.Kill();
        Peer.Wait();
    }
    TChildProcess After;
    ASSERT_TRUE(After.Start(CORVANE_GROUPWARE_PEER, {}));
    ASSERT_TRUE(After.WriteLine("trylock " + GroupFolder + "item1\\"));
    EXPECT_EQ(After.ReadLine(), "free");
    ASSERT_TRUE(After.WriteLine("attach 1 after- item1 g1 " + GroupFolder));
    EXPECT_EQ(After.ReadLine(), "done 0");
    ASSERT_TRUE(After.WriteLine("quit"));
    EXPECT_EQ(After.Wait(), 0);
    const std::string Text = ReadWholeFile(Folder + "~index.dat");
    TAttachments A;
    ParseAttachmentIndex(Text, A);
    EXPECT_EQ(AttachmentIndexText(A), Text);
    std::vector<std::string> Names;
    for (const TAttachment& E : A) {
        Names.push_back(E.Name);
        EXPECT_EQ(ReadWholeFile(Folder + E.Name), E.Name) << E.Name;
    }
    const std::vector<std::string> Whole = {"kept-0.txt", "kept-1.txt", "after-0.txt"};
    const std::vector<std::string> WithCut = {"kept-0.txt", "kept-1.txt", "cut.txt", "after-0.txt"};
    EXPECT_TRUE(Names == Whole || Names == WithCut) << Text;
}

// Copies an import takes of an item's attachments before it replaces them
// outlive a process killed meanwhile: the next backup, in another
// process, removes them, lock file and all, while the copy of a process
// that still runs stays, as does the new backup's own. A killed process
// that had begun writing the item may have left the copy as the only one
// of the files from before its import: that copy is kept, out of its
// owner's names.
TEST_P(AttachmentStore, ABackupRemovesTheCopiesOfAKilledProcessOnly) {
    ServeAsCalendar();
    std::string Temp;
    GetServiceTempFolder(Temp);
    const std::string Copies = Os(Temp + "attachment-backups");
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "kept data", "a.txt"), "a.txt");
    const std::string GroupFolder = Mailbox + "~gw\\attachments\\" + Group + "\\";
    // The entries of the copies folder whose names start with Prefix; each
    // folder among them holds the item's file.
    const auto EntriesOf = [&](const std::string& Prefix, bool FoldersOnly) {
        int N = 0;
        std::error_code Ec;
        for (const auto& E : std::filesystem::directory_iterator(Copies, Ec)) {
            if (!E.path().filename().string().starts_with(Prefix)) continue;
            if (E.is_directory()) {
                EXPECT_EQ(ReadAll(E.path().string() + "/a.txt"), "kept data");
            } else if (FoldersOnly) {
                continue;
            }
            ++N;
        }
        return N;
    };
    struct Peer {
        bool Writing, Killed;
        TChildProcess Process;
        std::string Pid;
    } Peers[] = {{false, true, {}, {}}, {true, true, {}, {}}, {false, false, {}, {}}};
    for (Peer& P : Peers) {
        ASSERT_TRUE(P.Process.Start(CORVANE_GROUPWARE_PEER, {}, {"TMPDIR=" + Os(Temp)}));
        ASSERT_TRUE(P.Process.WriteLine("backup " + Item + " " + Group + " " + GroupFolder));
        const std::string Answer = P.Process.ReadLine();
        ASSERT_EQ(Answer.rfind("copied ", 0), 0u) << Answer;
        P.Pid = Answer.substr(7);
        EXPECT_EQ(EntriesOf(P.Pid + "-", true), 1);
        if (P.Writing) {
            ASSERT_TRUE(P.Process.WriteLine("begin"));
            ASSERT_EQ(P.Process.ReadLine(), "begun");
        }
    }
    for (Peer& P : Peers)
        if (P.Killed) {
            P.Process.Kill();
            P.Process.Wait();
        }
    TItemAttachmentsBackup Backup;
    ASSERT_TRUE(BackUpItemAttachments(*Session, 0, Item, Backup));
    for (const Peer& P : Peers) {
        SCOPED_TRACE(std::string(P.Killed ? "killed" : "live") + (P.Writing ? ", writing" : ""));
        EXPECT_EQ(EntriesOf(P.Pid + "-", true), P.Killed ? 0 : 1);
        // A dead owner's lock file goes with its copies.
        if (P.Killed) {
            EXPECT_EQ(EntriesOf(P.Pid + "-", false), 0);
        }
        EXPECT_EQ(EntriesOf("kept-" + P.Pid + "-", false), P.Writing ? 1 : 0);
    }
    EXPECT_EQ(EntriesOf(std::to_string(GetCurrentProcessId()) + "-", true), 1);
    Backup.Drop();
    // With its last copy gone, this process's lock file goes as well.
    EXPECT_EQ(EntriesOf(std::to_string(GetCurrentProcessId()) + "-", false), 0);
    ASSERT_TRUE(Peers[2].Process.WriteLine("quit"));
    EXPECT_EQ(Peers[2].Process.Wait(), 0);
}

// Copies a process of the same id left under this process's key (an earlier
// boot, another pid namespace) are never taken for a new copy's folder.
TEST_P(AttachmentStore, ABackupNeverCopiesIntoALeftoverUnderItsOwnKey) {
    std::string Temp;
    GetServiceTempFolder(Temp);
    const std::string Copies = Os(Temp + "attachment-backups");
    const std::string First = GenerateItemID(), Second = GenerateItemID();
    ASSERT_EQ(Save(First, "first", "a.txt"), "a.txt");
    ASSERT_EQ(Save(Second, "second", "b.txt"), "b.txt");
    TItemAttachmentsBackup Held;
    ASSERT_TRUE(BackUpItemAttachments(*Session, 0, First, Held));
    std::string Key;
    std::error_code Ec;
    const std::string Pid = std::to_string(GetCurrentProcessId()) + "-";
    for (const auto& E : std::filesystem::directory_iterator(Copies, Ec)) {
        const std::string Name = E.path().filename().string();
        if (Name.starts_with(Pid) && Name.ends_with(".lock")) Key = Name.substr(0, Name.size() - 5);
    }
    ASSERT_FALSE(Key.empty());
    // The process numbers its copies on from every backup it made before:
    // the leftovers take the numbers after the highest of its own copies.
    int Own = 0;
    for (const auto& E : std::filesystem::directory_iterator(Copies, Ec)) {
        const std::string Name = E.path().filename().string();
        if (E.is_directory() && Name.starts_with(Key + "-"))
            Own = std::max(Own, std::stoi(Name.substr(Key.size() + 1)));
    }
    ASSERT_GT(Own, 0);
    std::vector<std::string> Leftovers;
    for (int N = Own + 1; N <= Own + 64; ++N)
        for (const char* Mark : {"", "-w"}) {
            const std::string L = Copies + "/" + Key + "-" + std::to_string(N) + Mark;
            Leftovers.push_back(L);
            std::filesystem::create_directories(L);
            std::ofstream(Leftovers.back() + "/stray.txt") << "stray";
        }
    TItemAttachmentsBackup Backup;
    ASSERT_TRUE(BackUpItemAttachments(*Session, 0, Second, Backup));
    for (const std::string& L : Leftovers) {
        SCOPED_TRACE(L);
        int Entries = 0;
        for (const auto& E : std::filesystem::directory_iterator(L, Ec))
            Entries += E.path().filename() == "stray.txt" ? 1 : 100;
        EXPECT_EQ(Entries, 1);
    }
    Backup.Drop();
    Held.Drop();
    // Left under this process's key, they would stand in the way of a later
    // test whose key falls in the same second.
    for (const std::string& L : Leftovers) std::filesystem::remove_all(L);
}

// ---- A files folder's items ----------------------------------------------------------

// An item of a file-system folder has one attachment, the file of the disk
// folder its row's title names: listed, by the loader and by the list, with
// the file's size and time (both 0 while the file is missing; a file of
// 4 GB or more with the largest size the field holds). No row, a row of
// another folder of the group, a title that is no plain file name of the
// folder or that names a link, and an id or disk folder other than the
// session's own give no entry, whatever the disk holds under the name.
TEST_P(AttachmentStore, AFilesFolderItemListsTheFileItsTitleNames) {
    const std::string Disk = FromOsPath(Dir.Path()) + "\\disk\\";
    const std::string Elsewhere = FromOsPath(Dir.Path()) + "\\elsewhere\\";
    std::filesystem::create_directories(Os(Disk + "sub"));
    std::filesystem::create_directories(Os(Elsewhere));
    const std::string Accented = "Bericht \xc3\xa4.txt";
    const auto Write = [](const std::string& OsPath, const std::string& Data) {
        std::ofstream(OsPath, std::ios::binary) << Data;
        // A whole second, even as DOS times go, so that the listed time is
        // the file's own.
        std::filesystem::last_write_time(
            OsPath, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    };
    Write(Os(Disk + "report.txt"), "12345");
    Write(Os(Disk + Accented), "1234567");
    Write(Os(Disk + "sub\\inner.txt"), "inner");
    Write(Os(FromOsPath(Dir.Path()) + "\\outside.txt"), "outside");
    Write(Os(Elsewhere + "report.txt"), "elsewhere");
    std::filesystem::create_symlink(Os(FromOsPath(Dir.Path()) + "\\outside.txt"), Os(Disk + "link.txt"));
    std::filesystem::create_symlink(Os(FromOsPath(Dir.Path()) + "\\nowhere.txt"), Os(Disk + "dangling.txt"));
    // Sparse: it takes no room on the disk.
    std::ofstream(Os(Disk + "huge.bin"), std::ios::binary).flush();
    std::filesystem::resize_file(Os(Disk + "huge.bin"), (uint64_t{1} << 32) + 5);
    std::filesystem::last_write_time(
        Os(Disk + "huge.bin"),
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
    const int32_t Files = OpenFilesFolder("Disk", Disk);
    const std::string Other = GenerateItemID();
    struct TCase {
        const char* Name;
        std::string Title;  // none: no row
        bool OwnGroup;      // the row and the id of the session's group, else of another
        bool OwnDisk;       // the session's disk folder given, else another folder
        std::string Entry;  // "name|kind|time|size|desc|params"; none: no entry
        const char* RowFolder = "Disk";
    } Cases[] = {
        {"a file that is there", "report.txt", true, true, "report.txt|F|1700000000|5|report.txt|"},
        {"a name beyond ASCII", Accented, true, true, Accented + "|F|1700000000|7|" + Accented + "|"},
        {"a file that is missing", "gone.txt", true, true, "gone.txt|F|0|0|gone.txt|"},
        {"a file of more than 4 GB", "huge.bin", true, true, "huge.bin|F|1700000000|4294967295|huge.bin|"},
        {"no row", "", true, true, ""},
        {"a title leading up", "..\\outside.txt", true, true, ""},
        {"a title leading up, forward", "../outside.txt", true, true, ""},
        {"a title leading down", "sub\\inner.txt", true, true, ""},
        {"a title leading down, forward", "sub/inner.txt", true, true, ""},
        {"the folder's parent", "..", true, true, ""},
        {"a link out of the folder", "link.txt", true, true, ""},
        {"a link leading nowhere", "dangling.txt", true, true, ""},
        {"another group's id", "report.txt", false, true, ""},
        {"another disk folder", "report.txt", true, false, ""},
        {"a row of another folder of the group", "report.txt", true, true, "", "Private"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string ID = GenerateItemID();
        const std::string RowGroup = C.OwnGroup ? Group : Other;
        if (!C.Title.empty())
            Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnShareType, EvnTitle, EvnClass) "
                 "VALUES (" +
                 QuoteSQLString(ID) + ", " + QuoteSQLString(RowGroup) + ", " + QuoteSQLString(Session->OwnerID) +
                 ", " + QuoteSQLString(C.RowFolder) + ", 'U', " + QuoteSQLString(C.Title) + ", 'F')");
        TAttachments A;
        const bool Loaded =
            LoadItemAttachments(*Session, Files, C.OwnDisk ? Disk : Elsewhere, "?" + RowGroup + "?" + ID, A, "");
        std::vector<std::string> Entries;
        for (const TAttachment& E : A)
            Entries.push_back(E.Name + "|" + E.Type_ + "|" + std::to_string(E.Time) + "|" + std::to_string(E.Size) +
                              "|" + E.Desc + "|" + E.Params);
        EXPECT_EQ(Loaded, !C.Entry.empty());
        EXPECT_EQ(Entries, C.Entry.empty() ? std::vector<std::string>{} : std::vector<std::string>{C.Entry});
        if (!C.OwnGroup || !C.OwnDisk) continue;
        // The list of the files folder's session, for the item's own id; an
        // id that is no item of the folder (no row, or a row of another
        // folder of the group) is refused rather than listed.
        std::string List;
        Session->LastError = 0;
        const bool Listed =
            GetAttachmentList(Session->GroupSessions[static_cast<size_t>(Files)].GroupSessionID, ID, "", List, "");
        const bool OfTheFolder = !C.Title.empty() && std::string(C.RowFolder) == "Disk";
        EXPECT_EQ(Listed, OfTheFolder);
        if (!OfTheFolder) {
            EXPECT_EQ(Session->LastError, 3);
            EXPECT_EQ(List, "");
            continue;
        }
        std::string Line;
        if (!C.Entry.empty()) {
            std::vector<std::string> F;
            std::stringstream In(C.Entry);
            for (std::string Field; std::getline(In, Field, '|');) F.push_back(Field);
            F.resize(6);
            Line = URLEncode(F[0]) + "&" + F[1] + "&" + F[2] + "&" + F[3] + "&" + URLEncode(F[4]) + "&" + F[5] +
                   "&\r\n";
        }
        EXPECT_EQ(List, "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&\r\n" + Line);
    }
    // Listing changed nothing on the disk.
    EXPECT_EQ(ReadAll(Os(Disk + "report.txt")), "12345");
    EXPECT_EQ(ReadAll(Os(FromOsPath(Dir.Path()) + "\\outside.txt")), "outside");
}

// ---- Moves between a files folder and an item --------------------------------------

// A move into an item puts its entries among the item's lines: one saved
// there before keeps its line and file, one of the same name is replaced.
TEST_P(AttachmentStore, AMoveIntoAnItemKeepsTheItemsOtherAttachments) {
    const std::string Disk = FromOsPath(Dir.Path()) + "\\disk\\";
    std::filesystem::create_directories(Os(Disk));
    std::ofstream(Os(Disk + "report.txt")) << "new report";
    const int32_t Files = OpenFilesFolder("Disk", Disk);
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "other", "other.txt"), "other.txt");
    ASSERT_EQ(Save(Item, "old", "report.txt"), "report.txt");
    TAttachments Before;
    LoadItemAttachments(*Session, 0, Group, Item, Before, "");
    TAttachments Moved(1);
    Moved[0] = {"report.txt", "F", 1700000000, 10, "report.txt", "", false};

    ASSERT_TRUE(MoveItemAttachments(*Session, Files, 0, Moved, Item, Item, Group, Group));
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "report.txt")), "new report");
    EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "other.txt")), "other");
    EXPECT_FALSE(std::filesystem::exists(Os(Disk + "report.txt")));
    TAttachments After;
    LoadItemAttachments(*Session, 0, Group, Item, After, "");
    ASSERT_EQ(After.size(), 2u);
    EXPECT_EQ(AttachmentIndexText({After[0]}), AttachmentIndexText({Before[0]}));
    EXPECT_EQ(AttachmentIndexText({After[1]}), AttachmentIndexText(Moved));
    ExpectCacheAgreesWithTheDisk(Mailbox);
}

// A move into an item whose index exists but cannot be read fails before
// any file moves: the file stays in the files folder and the item keeps
// its files and lines (read as empty, the rewrite would drop them).
TEST_P(AttachmentStore, AMoveIntoAnItemWithAnUnreadableIndexMovesNothing) {
    const std::string Disk = FromOsPath(Dir.Path()) + "\\disk\\";
    std::filesystem::create_directories(Os(Disk));
    std::ofstream(Os(Disk + "report.txt")) << "new report";
    const int32_t Files = OpenFilesFolder("Disk", Disk);
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(Item, "other", "other.txt"), "other.txt");
    const auto Before = ItemOnDisk(Item);
    TAttachments Moved(1);
    Moved[0] = {"report.txt", "F", 1700000000, 10, "report.txt", "", false};
    {
        TFailingIndexReads Failing;
        EXPECT_FALSE(MoveItemAttachments(*Session, Files, 0, Moved, Item, Item, Group, Group));
    }
    EXPECT_EQ(ItemOnDisk(Item), Before);
    EXPECT_EQ(ReadAll(Os(Disk + "report.txt")), "new report");
    ExpectCacheAgreesWithTheDisk(Mailbox);
}

// A file moved into a disk folder that holds one of its name (in any letter
// case) takes the first free numbered name: the user's own files stay as
// they were, from an item as from another disk folder.
TEST_P(AttachmentStore, AMoveIntoADiskFolderNeverReplacesAFileThere) {
    const std::string Disk = FromOsPath(Dir.Path()) + "\\disk\\";
    const std::string Other = FromOsPath(Dir.Path()) + "\\other\\";
    std::filesystem::create_directories(Os(Other));
    const int32_t Files = OpenFilesFolder("Disk", Disk);
    const int32_t OtherFiles = OpenFilesFolder("Other", Other);
    for (const bool FromItem : {true, false}) {
        SCOPED_TRACE(FromItem ? "from an item" : "from another disk folder");
        std::filesystem::remove_all(Os(Disk));
        std::filesystem::create_directories(Os(Disk));
        const std::map<std::string, std::string> Own = {
            {"report.txt", "mine"}, {"report (2).txt", "mine too"}, {"Notes.TXT", "my notes"}};
        for (const auto& [Name, Data] : Own) std::ofstream(Os(Disk + Name)) << Data;
        const std::map<std::string, std::string> Incoming = {
            {"report.txt", "moved report"}, {"notes.txt", "moved notes"}, {"new.txt", "new"}};
        const std::string Item = GenerateItemID();
        TAttachments Moved;
        for (const auto& [Name, Data] : Incoming) {
            if (FromItem) {
                ASSERT_EQ(Save(Item, Data, Name), Name);
            } else {
                std::ofstream(Os(Other + Name)) << Data;
                Moved.push_back({Name, "F", 1700000000, static_cast<uint32_t>(Data.size()), Name, "", false});
            }
        }
        if (FromItem) LoadItemAttachments(*Session, 0, Group, Item, Moved, "");
        ASSERT_EQ(Moved.size(), 3u);

        EXPECT_TRUE(FromItem ? MoveItemAttachments(*Session, 0, Files, Moved, Item, Item, Group, Group)
                             : MoveItemAttachments(*Session, OtherFiles, Files, Moved, Item, Item, Group, Group));
        std::map<std::string, std::string> OnDisk;
        for (const auto& E : std::filesystem::directory_iterator(Os(Disk)))
            OnDisk[E.path().filename().string()] = ReadAll(E.path().string());
        EXPECT_EQ(OnDisk, (std::map<std::string, std::string>{{"report.txt", "mine"},
                                                              {"report (2).txt", "mine too"},
                                                              {"Notes.TXT", "my notes"},
                                                              {"report (3).txt", "moved report"},
                                                              {"notes (2).txt", "moved notes"},
                                                              {"new.txt", "new"}}));
        EXPECT_TRUE(FilesOnDisk(Os(FromItem ? ItemFolder(Item) : Other)).empty());
    }
    ExpectCacheAgreesWithTheDisk(Mailbox);
}

// Called before each rename of a move: the first time, tells from another
// thread and from another process whether the move's places are locked,
// then hands the other process its writer command.
struct TMoveProbe {
    static void Hook(const char*, const char*) {
        if (Probed) return;
        Probed = true;
        for (const std::string& Place : {Target, Source}) {
            bool Free = true;
            std::thread([&] { Free = TAttachmentIndexLock(Place, 0).Held(); }).join();
            Seen.push_back(Place + (Free ? " free" : " busy"));
            Seen.push_back(Other->WriteLine("trylock " + Place) ? Place + " " + Other->ReadLine() : "no peer");
        }
        // A writer in another process that comes now must wait for the move.
        if (!Writer.empty()) Other->WriteLine(Writer);
    }
    static inline std::string Target, Source, Writer;
    static inline bool Probed = false;
    static inline std::vector<std::string> Seen;
    static inline TChildProcess* Other = nullptr;
};

// A move between a files folder and an item holds the writer locks of both
// places while it renames files, against threads and other processes; a
// writer of the item in another process that starts meanwhile waits, and
// its attachment is kept beside the moved one.
TEST_P(AttachmentStore, AMoveHoldsTheLocksOfBothPlaces) {
    TChildProcess Peer;
    ASSERT_TRUE(Peer.Start(CORVANE_GROUPWARE_PEER, {}));
    TMoveProbe::Other = &Peer;
    const std::string Disk = FromOsPath(Dir.Path()) + "\\disk\\";
    std::filesystem::create_directories(Os(Disk));
    const int32_t Files = OpenFilesFolder("Disk", Disk);
    for (const bool FromDisk : {true, false}) {
        SCOPED_TRACE(FromDisk ? "from the files folder" : "into the files folder");
        const std::string Item = GenerateItemID();
        TAttachments Moved;
        if (FromDisk) {
            std::ofstream(Os(Disk + "report.txt")) << "report";
            Moved.push_back({"report.txt", "F", 1700000000, 6, "report.txt", "", false});
        } else {
            ASSERT_EQ(Save(Item, "report", "report.txt"), "report.txt");
            LoadItemAttachments(*Session, 0, Group, Item, Moved, "");
        }
        TMoveProbe::Target = FromDisk ? ItemFolder(Item) : Disk;
        TMoveProbe::Source = FromDisk ? Disk : ItemFolder(Item);
        TMoveProbe::Writer = FromDisk ? "attach 1 late- " + Item + " " + Group + " " + Mailbox + "~gw\\attachments\\" +
                                        Group + "\\"
                                  : "";
        TMoveProbe::Probed = false;
        TMoveProbe::Seen.clear();
        SetRenameHookForTesting(TMoveProbe::Hook);
        const bool Ok = FromDisk ? MoveItemAttachments(*Session, Files, 0, Moved, Item, Item, Group, Group)
                                 : MoveItemAttachments(*Session, 0, Files, Moved, Item, Item, Group, Group);
        SetRenameHookForTesting(nullptr);
        ASSERT_TRUE(Ok);
        const std::string Target = TMoveProbe::Target + " busy", Source = TMoveProbe::Source + " busy";
        EXPECT_EQ(TMoveProbe::Seen, (std::vector<std::string>{Target, Target, Source, Source}));
        if (FromDisk) {
            EXPECT_EQ(Peer.ReadLine(), "done 0");
            TAttachments After;
            LoadItemAttachments(*Session, 0, Group, Item, After, "");
            std::set<std::string> Names;
            for (const TAttachment& A : After) Names.insert(A.Name);
            EXPECT_EQ(Names, (std::set<std::string>{"late-0.txt", "report.txt"}));
            EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "report.txt")), "report");
            EXPECT_TRUE(std::filesystem::exists(Os(ItemFolder(Item) + "late-0.txt")));
            EXPECT_FALSE(std::filesystem::exists(Os(Disk + "report.txt")));
        } else {
            EXPECT_EQ(ReadAll(Os(Disk + "report.txt")), "report");
            EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(Item))));
        }
    }
    ASSERT_TRUE(Peer.WriteLine("quit"));
    EXPECT_EQ(Peer.Wait(), 0);
}

// The group's attachment folder kept under an attachment root outside the
// mailbox, as older versions kept it, with a second session (Jo's) to use it
// at the same time as the fixture's. The root is given back at the end.
class OldAttachmentRoot : public testing::TAttachmentFixture {
protected:
    void SetUp() override {
        TAttachmentFixture::SetUp();
        Other = Login("jo@example.com");
        ASSERT_TRUE(Other);
        Other->User.MailBoxPath.Assign("example.com\\jo\\");
        KeptRoot = GWAttachmentRoot();
        Root = FromOsPath(Dir.Path()) + "\\gwroot\\";
        SetGWAttachmentRoot(Root);
    }
    void TearDown() override {
        SetGWAttachmentRoot(KeptRoot);
        TAttachmentFixture::TearDown();
    }
    // A round's start: Item's Files under the old root, the mailbox's
    // attachment folder gone, and neither session knowing where it is.
    void StartRound(const std::string& Item, const std::vector<std::string>& Files) {
        std::filesystem::create_directories(Os(Root + Group + "\\" + Item));
        for (const std::string& Name : Files)
            std::ofstream(Os(Root + Group + "\\" + Item + "\\" + Name), std::ios::binary) << "kept " << Name;
        if (DirExistsByName(Mailbox + "~gw\\", true)) DeleteDirectoryTracked(Mailbox + "~gw\\", "*", true, false, true);
        Session->GroupSessions[0].GroupAttachmentPath.clear();
        Other->GroupSessions[0].GroupAttachmentPath.clear();
    }
    TGWSessionRef Other;
    std::string KeptRoot, Root;
};

// The group's folder under the attachment root moves into the mailbox on
// its first use: when two sessions use it first at once, the files arrive
// whole and the folder-size cache counts them once.
TEST_P(OldAttachmentRoot, AnOldFolderMovedInByTwoSessionsAtOnceIsCountedOnce) {
    const std::string Path = Mailbox + "~gw\\attachments\\" + Group + "\\";
    for (int Round = 0; Round < 10; ++Round) {
        SCOPED_TRACE(Round);
        const std::string Item = GenerateItemID();
        StartRound(Item, {"a.txt", "b.txt"});
        std::string Mine, Theirs;
        std::thread First([&] { Mine = PrepareGroupAttachmentPath(*Session, 0); });
        std::thread Second([&] { Theirs = PrepareGroupAttachmentPath(*Other, 0); });
        First.join();
        Second.join();
        EXPECT_EQ(Mine, Path);
        EXPECT_EQ(Theirs, Path);
        EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "a.txt")), "kept a.txt");
        EXPECT_EQ(ReadAll(Os(ItemFolder(Item) + "b.txt")), "kept b.txt");
        EXPECT_FALSE(std::filesystem::exists(Os(Root + Group)));
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

// A session that saves into the group's folder as another one moves it in
// from the attachment root waits for the move: the files it writes are
// counted once by the folder-size cache, not by the move's measure of the
// folder as well.
TEST_P(OldAttachmentRoot, AFileSavedAsTheOldFolderMovesInIsCountedOnce) {
    for (int Round = 0; Round < 40; ++Round) {
        SCOPED_TRACE(Round);
        const std::string Old = GenerateItemID(), New = GenerateItemID();
        StartRound(Old, {"a.txt"});
        std::string Saved;
        std::thread Mover([&] { PrepareGroupAttachmentPath(*Session, 0); });
        std::thread Saver([&] {
            std::string P;
            AppendParam(P, "AttName", "new.txt");
            AppendParam(P, "AttSize", "3");
            Saved = SaveItemAttachment(*Other, 0, Group, New, "new", P);
        });
        Mover.join();
        Saver.join();
        EXPECT_EQ(Saved, "new.txt");
        EXPECT_EQ(ReadAll(Os(ItemFolder(Old) + "a.txt")), "kept a.txt");
        EXPECT_EQ(ReadAll(Os(ItemFolder(New) + "new.txt")), "new");
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, OldAttachmentRoot,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

INSTANTIATE_TEST_SUITE_P(Backends, AttachmentStore,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
