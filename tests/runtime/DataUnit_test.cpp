/*
 * Packs, lists and unpacks real archives in a temporary folder and compares the outcome with files
 * on disk, with external zip tools and with byte sequences built by hand. Two archive kinds run
 * through the same calls: ZIP, and an own container that starts with "ILDS". A typical test writes
 * source files, packs them, unpacks into a destination folder and compares that folder as a
 * name-to-content map. Per-file events are collected on the side, so a test can also see which
 * entries were refused in a run that succeeded as a whole. Races between processes are tested with
 * forked children, which can answer only through their exit codes.
 */
#include "runtime/DataUnit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "ArchiveTestSupport.h"
#include "lib/AnsiStrings.h"
#include "lib/CRC32Unit.h"
#include "lib/Zlibex.h"
#include "net/Cipher.h"
#include "platform/Paths.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

using testing::Hex;
using testing::PythonReadZip;
using testing::RunTool;
using Files = std::map<std::string, std::string>;

// One call of the per-file event, kept so that a test can check it after the run. The list grows
// over the whole test, so a test that calls the packer several times clears it before the run it
// wants to judge.
struct TReport {
    bool Failed;
    std::string Name;
    int32_t Bytes;
};

// Shared base of the archive tests. Paths handed to the library go through I(...), while those for
// external tools, std::filesystem and system calls go through P(...); keep the two apart when
// adding a call.
class PackerTest : public testing::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // The event captures this and appends to Reports, so it must not outlive the fixture. The
        // user value 42 is checked on each call, which shows that the library hands back the
        // number it was given and not a default.
        OnFile = [this](bool Failed, const std::string& Name, const TArchiveEntryInfo&, int32_t Bytes, int32_t User) {
            EXPECT_EQ(User, 42);
            Reports.push_back({Failed, Name, Bytes});
        };
    }

    // Covers the common case with fixed options: recursion on, no exclusions, no size limit,
    // sources kept, names in UTF-8. Tests of those options call PackToArchive directly. With
    // Append set, the kind of an existing archive wins over Own, as the appending test shows.
    bool Pack(const std::string& Archive, const std::string& Source, bool Own = false,
              const std::string& Password = std::string(), bool Append = false,
              const std::string& Comment = std::string()) {
        return PackToArchive(I(Archive), I(Source), Append, "", "", /*Recurse=*/true, 0, 0, false, Password, Own,
                             zcDefault, false, OnFile, 42, true, Comment, "");
    }
    // Code is an output that callers start at -1, so a result of 0 proves that the library set it.
    // Both the return value and Code matter: a missing archive returns false and still leaves Code
    // at 0.
    bool Unpack(const std::string& Archive, const std::string& Dest, int32_t& Code,
                const std::string& Password = std::string(), bool OverwriteAll = true,
                const std::string& Keep = std::string(), const std::string& Include = std::string()) {
        return UnpackArchive(I(Archive), I(Dest), Code, OverwriteAll, Keep, Include, Password, true, OnFile, 42,
                             nullptr);
    }
    // Runs Work(0) and Work(1) in two child processes started at once; each
    // child exits with what Work returns, and both must exit with 0.
    void RunTwoAtOnce(const std::function<int(int)>& Work) {
        // The pipe is a starting gate. Nothing is ever written to it; a child's read returns only
        // at end of file, once the last open copy of the write end is closed.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t pids[2];
        for (int k = 0; k < 2; ++k) {
            pids[k] = ::fork();
            // The child closes its inherited write end, or its own copy would keep its read
            // waiting forever. The second child's copy also holds back the first, so neither can
            // run ahead while the other is still starting. The child leaves with _exit, which
            // skips exit handlers and the test framework's own ending in a copied process.
            if (pids[k] == 0) {
                InitFilesUnit();
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);  // both start when the gate closes
                ::_exit(Work(k));
            }
        }
        ::close(gate[0]);
        ::close(gate[1]);
        // Both children are waited for by pid. A child killed by a signal has no exit code, so
        // WIFEXITED is asked first. The ASSERT here leaves only this helper, which is why callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        for (const pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    // A child's exit code for unpacking Archive into "d": 0 when it succeeded.
    int UnpackIntoD(const std::string& Archive) {
        int32_t code = -1;
        // No event is passed: a push into Reports or a failed EXPECT in the child would change
        // only the child's copy of memory and never reach the parent.
        const bool ok = UnpackArchive(I(Archive), I("d"), code, true, "", "", "", true, nullptr, 0, nullptr);
        // The offset keeps a failure apart from success even when the library leaves code at 0:
        // false with code 0 exits with 10, false with code 3 exits with 13.
        return ok && code == 0 ? 0 : 10 + code;
    }
    // Every file below Folder, by path relative to it ("/" separators).
    Files Tree(const std::string& Folder) const {
        Files out;
        // With the error code overload a missing folder gives the end iterator, so the result is
        // an empty map and no exception. Empty folders do not show in the map either, since only
        // regular files are entered.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(P(Folder), ec);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            if (it->is_regular_file())
                out[std::filesystem::relative(it->path(), P(Folder)).string()] =
                    Get(Folder + "/" + std::filesystem::relative(it->path(), P(Folder)).string());
        return out;
    }
    void PutAll(const std::string& Folder, const Files& F) const {
        for (const auto& [name, data] : F) Put(Folder + "/" + name, data);
    }
    // Python's view of a ZIP: name to hex content.
    Files PythonView(const std::string& Archive, const std::string& Password = std::string()) const {
        const testing::TToolResult r = PythonReadZip(P(Archive), Password);
        EXPECT_EQ(r.Code, 0) << r.Output;
        // The reader's output is searched for its marker of an unreadable entry before parsing, so
        // one bad entry fails the test even if the others match.
        EXPECT_EQ(r.Output.find("BAD"), std::string::npos);
        Files out;
        // Walks the output line by line and splits each at its first '='. The last line may lack a
        // newline: then nl is npos, substr takes the rest and at jumps to the end, which stops the
        // loop. Lines without '=' are passed over.
        size_t at = 0;
        while (at < r.Output.size()) {
            const size_t nl = r.Output.find('\n', at);
            const std::string line = r.Output.substr(at, nl - at);
            const size_t eq = line.find('=');
            if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl == std::string::npos ? r.Output.size() : nl + 1;
        }
        return out;
    }
    // Content is compared in hex because the tool's answer comes back as text lines, where raw
    // newlines, zero bytes or '=' in binary data would break the parsing.
    static Files AsHex(const Files& F) {
        Files out;
        for (const auto& [name, data] : F) out[name] = Hex(data);
        return out;
    }

    TPackerFileEvent OnFile;
    std::vector<TReport> Reports;
};

// A small tree with the cases that matter for packing: a short text that compresses, an empty
// file, binary data, and nested folders. The four names also fix the number of reports a full pack
// must give.
Files SampleFiles() {
    std::string binary;
    // 131 is odd, so the bytes run through all 256 values before repeating: 0, 131, 6 (262 - 256),
    // and so on. At 70000 bytes the file is also longer than a 16-bit length could state.
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 131) % 256);
    return {{"a.txt", "alpha alpha alpha"},
            {"empty.txt", ""},
            {"sub/b.bin", binary},
            {"sub/deeper/c.txt", std::string(5000, 'c')}};
}

// ---- Interchange with standard tools ----

TEST_F(PackerTest, ZipArchivesOpenInInfoZipAndPython) {
    const Files files = SampleFiles();
    PutAll("src", files);
    for (const std::string& password : {std::string(), std::string("pa55")}) {
        SCOPED_TRACE(password);
        Reports.clear();
        ASSERT_TRUE(Pack("out.zip", "src", false, password, false, "the comment"));
        // One report per file is expected, the empty one included and none for the folders "sub"
        // and "sub/deeper": four in all.
        EXPECT_EQ(Reports.size(), files.size());
        for (const TReport& r : Reports) EXPECT_FALSE(r.Failed) << r.Name;
        EXPECT_EQ(PythonView("out.zip", password), AsHex(files));
        std::vector<std::string> args = {"-t", P("out.zip")};
        // The password option goes in front, giving "-P pa55 -t out.zip". Without a password it is
        // left out altogether, so the plain archive is tested without one.
        if (!password.empty()) args.insert(args.begin(), {"-P", password});
        const auto t = RunTool(testing::UnzipTool, args);
        EXPECT_EQ(t.Code, 0) << t.Output;
        EXPECT_NE(t.Output.find("the comment"), std::string::npos);
    }
}

// The opposite direction: foreign archives are read by the library. Info-ZIP with -r also writes
// entries for folders, which must not turn into files, and the Python case mixes stored and
// deflated entries in one archive.
TEST_F(PackerTest, ArchivesOfInfoZipAndPythonAreUnpacked) {
    const Files files = SampleFiles();
    PutAll("src", files);
    struct Case {
        const char* What;
        std::vector<std::string> Command;
        std::string Password;
    } cases[] = {
        {"zip with folder entries and stored files", {testing::ZipTool, "-qr", P("t.zip"), "."}, ""},
        {"zip with a password", {testing::ZipTool, "-qr", "-P", "pw9", P("t.zip"), "."}, "pw9"},
        {"python deflated and stored",
         {testing::PythonTool, "-c",
          "import zipfile, os\n"
          "z = zipfile.ZipFile('" + P("t.zip") + "', 'w')\n"
          "for root, dirs, names in os.walk('.'):\n"
          "    for n in names:\n"
          "        p = os.path.join(root, n)[2:]\n"
          "        z.write(p, p, zipfile.ZIP_STORED if n.endswith('.txt') else zipfile.ZIP_DEFLATED)\n"
          "z.close()\n"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Both removals matter. The zip tool would update a t.zip that is already there instead of
        // starting anew, and files left in dest by the previous case could make a failed unpack
        // look complete.
        std::filesystem::remove(P("t.zip"));
        std::filesystem::remove_all(P("dest"));
        // The tool runs inside src, so entry names are relative to it and the unpacked tree can be
        // compared with files directly.
        const auto made = RunTool(c.Command[0], {c.Command.begin() + 1, c.Command.end()}, P("src"));
        ASSERT_EQ(made.Code, 0) << made.Output;
        int32_t code = -1;
        EXPECT_TRUE(Unpack("t.zip", "dest", code, c.Password));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(Tree("dest"), files);
    }
}

// ---- Own container ----

TEST_F(PackerTest, OwnContainerRoundTripsWithAndWithoutPassword) {
    const Files files = SampleFiles();
    PutAll("src", files);
    for (const std::string& password : {std::string(), std::string("cast key")}) {
        SCOPED_TRACE(password);
        std::filesystem::remove_all(P("dest"));
        ASSERT_TRUE(Pack("a.ilds", "src", true, password));
        const std::string raw = Get("a.ilds");
        // The header alone takes 17 bytes, as the test with an empty folder shows, so a longer
        // file means that entries follow it.
        ASSERT_GT(raw.size(), 17u);
        EXPECT_EQ(raw.substr(0, 4), "ILDS");
        // The expected strings carry an explicit length because they contain zero bytes; built
        // from the bare literal, they would end at the first one. The version sits at offset 9 as
        // a little-endian 32-bit 3.
        EXPECT_EQ(raw.substr(4, 5), std::string("\x09\0\0\0\x01", 5));
        EXPECT_EQ(raw.substr(9, 4), std::string("\x03\0\0\0", 4));
        EXPECT_EQ(raw.find("alpha alpha"), std::string::npos) << "data is compressed";
        int32_t code = -1;
        EXPECT_TRUE(Unpack("a.ilds", "dest", code, password));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(Tree("dest"), files);
    }
}

TEST_F(PackerTest, EmptySourceFolderGivesOnlyTheHeaderOrEndRecord) {
    // Putting a file makes the folders above it; removing .keep_dir then leaves "empty" in place
    // with nothing inside.
    testing::TempFolderTest::Put("empty/.keep_dir/x", "");
    std::filesystem::remove_all(P("empty/.keep_dir"));
    ASSERT_TRUE(Pack("e.ilds", "empty", true));
    // Packing nothing still succeeds and leaves a valid archive. The own container is just its
    // 17-byte header; the ZIP is just the 22-byte end record plus the four bytes of "note", 26 in
    // all.
    EXPECT_EQ(Get("e.ilds").size(), 17u);
    ASSERT_TRUE(Pack("e.zip", "empty", false, "", false, "note"));
    EXPECT_EQ(Get("e.zip").size(), 22u + 4);
    EXPECT_TRUE(PythonView("e.zip").empty());
}

// Builds the earlier layouts by hand, because the packer writes version 3. Neither layout holds
// the info block with size and CRC that version 3 has between the name and the packed length.
TEST_F(PackerTest, OlderOwnVersionsAndHeaderlessContainersAreRead) {
    const std::string data = "old entry data";
    const std::string z = ZCompressAnsiString(data);
    const int32_t packed = static_cast<int32_t>(z.size());
    // The length is copied as it lies in memory, so the fixture matches the format only on a
    // little-endian machine. In the entry below, "\x05" and the name are separate literals because
    // a hex escape would take in the 'f' that follows it.
    const std::string len(reinterpret_cast<const char*>(&packed), 4);
    // Version 2: length byte, name, packed length, data.
    const std::string v2 = std::string("ILDS\x09\0\0\0\x01\x02\0\0\0\0\0\0\0", 17) + "\x05" + "f/one" + len + z;
    // Version 0 without a header: a 256-byte name field.
    std::string field(256, '\0');
    // The first byte holds the name length and the name follows; the remaining 250 bytes stay
    // zero. The reader has to step over all 256 bytes, not just the 6 in use, to find the packed
    // length.
    field[0] = 5;
    std::memcpy(&field[1], "f/two", 5);
    const std::string v0 = field + len + z;
    for (const auto& [archive, name] : {std::pair{v2, "f/one"}, std::pair{v0, "f/two"}}) {
        SCOPED_TRACE(name);
        Put("old.bin", archive);
        std::filesystem::remove_all(P("dest"));
        int32_t code = -1;
        EXPECT_TRUE(Unpack("old.bin", "dest", code));
        EXPECT_EQ(Tree("dest"), (Files{{name, data}}));
    }
    // Appending to a version 2 container is refused and changes nothing.
    Put("old.bin", v2);
    // The loop ended with the version 0 container in old.bin, which is why v2 is written again
    // before this check. Comparing the whole file afterwards shows that the refusal comes before
    // any byte is written.
    Put("more/x.txt", "x");
    EXPECT_FALSE(Pack("old.bin", "more", true, "", true));
    EXPECT_EQ(Get("old.bin"), v2);
}

// ---- Appending ----

TEST_F(PackerTest, AppendingKeepsEntriesAndComment) {
    Put("one/a.txt", "first");
    Put("two/b.txt", "second");
    ASSERT_TRUE(Pack("x.zip", "one", false, "", false, "kept comment"));
    ASSERT_TRUE(Pack("x.zip", "two", false, "", true, "ignored"));
    EXPECT_EQ(PythonView("x.zip"), (Files{{"a.txt", Hex("first")}, {"b.txt", Hex("second")}}));
    const auto l = RunTool(testing::UnzipTool, {"-l", P("x.zip")});
    EXPECT_NE(l.Output.find("kept comment"), std::string::npos) << l.Output;

    ASSERT_TRUE(Pack("x.ilds", "one", true));
    ASSERT_TRUE(Pack("x.ilds", "two", false, "", true));  // keeps its kind
    int32_t code = -1;
    EXPECT_TRUE(Unpack("x.ilds", "dest", code));
    EXPECT_EQ(Tree("dest"), (Files{{"a.txt", "first"}, {"b.txt", "second"}}));
}

// ---- Selection when packing ----

TEST_F(PackerTest, PackingSelectsFilesByMaskExclusionSizeAndName) {
    PutAll("s", {{"a.log", "1"}, {"b.txt", "22"}, {"A.LOG", "3"}, {"sub/c.log", "4444"}, {"sub/d.txt", "5"},
                 {"big.log", std::string(100, 'b')}});
    struct Case {
        const char* What;
        std::string Source, Prefix, Exclude, Stored;
        bool Recurse;
        int32_t MaxSize;
        std::vector<std::string> Names;
    } cases[] = {
        {"folder", "s", "", "", "", true, 0, {"A.LOG", "a.log", "b.txt", "big.log", "sub/c.log", "sub/d.txt"}},
        {"no recursion", "s", "", "", "", false, 0, {"A.LOG", "a.log", "b.txt", "big.log"}},
        {"mask, letter case counts", "s\\*.log", "", "", "", true, 0, {"a.log", "big.log", "sub/c.log"}},
        {"single file", "s\\b.txt", "", "", "", true, 0, {"b.txt"}},
        {"single file in other case", "s\\B.TXT", "", "", "", true, 0, {}},
        {"exclusion by name, any case", "s", "", "*.log", "", true, 0, {"b.txt", "sub/d.txt"}},
        {"exclusion by path", "s", "", "sub\\*;b.txt", "", true, 0, {"A.LOG", "a.log", "big.log"}},
        {"size limit", "s", "", "", "", true, 2, {"A.LOG", "a.log", "b.txt", "sub/d.txt"}},
        {"prefix and stored name", "s\\b.txt", "in\\", "", "renamed.txt", true, 0, {"in/renamed.txt"}},
    };
    // Letter case counts when choosing sources but not when excluding: the mask "*.log" misses
    // A.LOG, while the exclusion "*.log" drops it. The size limit includes its own value, so with
    // 2 the two-byte b.txt stays and the four-byte sub/c.log goes; 0 means no limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::filesystem::remove(P("sel.zip"));
        // PackToArchive must return true even where nothing matches, as for "s\B.TXT": an empty
        // selection gives an empty archive and is no error.
        ASSERT_TRUE(PackToArchive(I("sel.zip"), I(c.Source), false, c.Prefix, c.Exclude, c.Recurse, c.MaxSize, 0,
                                  false, "", false, zcDefault, false, OnFile, 42, true, "", c.Stored));
        std::vector<std::string> names;
        for (const auto& [name, data] : PythonView("sel.zip")) names.push_back(name);
        EXPECT_EQ(names, c.Names);
    }
}

// A link inside the packed tree, to a file or a folder, leads out of it:
// packing takes none, whether the walk or the mask finds it.
TEST_F(PackerTest, PackingNeverFollowsLinks) {
    PutAll("s", {{"own.txt", "1"}, {"sub/own.txt", "2"}});
    PutAll("outside", {{"secret.txt", "s"}, {"deep/secret.txt", "d"}});
    std::filesystem::create_symlink(P("outside/secret.txt"), P("s/file-link.txt"));
    std::filesystem::create_symlink(P("outside/secret.txt"), P("s/sub/file-link.txt"));
    std::filesystem::create_directory_symlink(P("outside"), P("s/folder-link"));
    // This link points back to the root of the tree being packed, so a walk that followed it would
    // come round to itself again and again.
    std::filesystem::create_directory_symlink(P("s"), P("s/sub/loop"));
    const struct {
        const char* Source;
        std::vector<std::string> Names;
    } cases[] = {
        {"s", {"own.txt", "sub/own.txt"}},
        {"s\\*.txt", {"own.txt", "sub/own.txt"}},
        {"s\\file-link.txt", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Source);
        std::filesystem::remove(P("links.zip"));
        ASSERT_TRUE(PackToArchive(I("links.zip"), I(c.Source), false, "", "", /*Recurse=*/true, 0, 0, false, "",
                                  false, zcDefault, /*IncludeHidden=*/true, OnFile, 42, true, "", ""));
        std::vector<std::string> names;
        for (const auto& [name, data] : PythonView("links.zip")) names.push_back(name);
        EXPECT_EQ(names, c.Names);
    }
}

// Only a.txt is selected, and only it may disappear; b.txt beside it proves that the deletion
// follows the list of packed files and not the folder.
TEST_F(PackerTest, DeleteAfterRemovesOnlyPackedSources) {
    PutAll("s", {{"a.txt", "a"}, {"b.txt", "b"}});
    ASSERT_TRUE(PackToArchive(I("d.zip"), I("s\\a.txt"), false, "", "", true, 0, 0, true, "", false, zcDefault,
                              false, OnFile, 42, true, "", ""));
    EXPECT_FALSE(Has("s/a.txt"));
    EXPECT_TRUE(Has("s/b.txt"));
    EXPECT_EQ(PythonView("d.zip"), (Files{{"a.txt", Hex("a")}}));
}

// The source name is given with byte E9, the single-byte form of the accented letter, while the
// file on disk is named in UTF-8 as C3 A9. The library must convert to find the file, store UTF-8
// in the archive, and convert back when a listing is asked for in the system code page.
TEST_F(PackerTest, SystemCodePageNamesAreConvertedToUTF8) {
    Put("s/caf\xc3\xa9.txt", "menu");
    ASSERT_TRUE(PackToArchive(I("c.zip"), I("s\\caf\xe9.txt"), false, "", "", true, 0, 0, false, "", false,
                              zcDefault, false, OnFile, 42, /*NamesAreUTF8=*/false, "", ""));
    EXPECT_EQ(PythonView("c.zip"), (Files{{"caf\xc3\xa9.txt", Hex("menu")}}));
    TAnsiStringList list;
    ASSERT_TRUE(LoadArchiveEntries(I("c.zip"), &list, /*NamesAreUTF8=*/false));
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list.Get(0).substr(0, 9), "caf\xe9.txt;");
}

// ---- Unpacking rules ----

TEST_F(PackerTest, ExistingFilesAreReplacedOnlyAsAsked) {
    PutAll("s", {{"a.txt", "new a"}, {"b.cfg", "new b"}, {"c.txt", "new c"}});
    ASSERT_TRUE(Pack("k.zip", "s"));
    struct Case {
        const char* What;
        bool OverwriteAll;
        std::string Keep, Include;
        Files Expected;
    } cases[] = {
        {"never replaced", false, "", "", {{"a.txt", "old a"}, {"b.cfg", "old b"}, {"c.txt", "new c"}}},
        {"all replaced", true, "", "", {{"a.txt", "new a"}, {"b.cfg", "new b"}, {"c.txt", "new c"}}},
        {"kept by mask", false, "*.cfg", "", {{"a.txt", "new a"}, {"b.cfg", "old b"}, {"c.txt", "new c"}}},
        {"only included", true, "", "*.cfg;c*", {{"a.txt", "old a"}, {"b.cfg", "new b"}, {"c.txt", "new c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::filesystem::remove_all(P("d"));
        PutAll("d", {{"a.txt", "old a"}, {"b.cfg", "old b"}});
        int32_t code = -1;
        EXPECT_TRUE(Unpack("k.zip", "d", code, "", c.OverwriteAll, c.Keep, c.Include));
        EXPECT_EQ(Tree("d"), c.Expected);
    }
}

// A missing password gives 1 for both kinds. A wrong one gives 3 for the ZIP and 2 for the own
// container, so a caller that reacts to a wrong password has to know both values. In each case no
// file may be left behind.
TEST_F(PackerTest, PasswordProblemsStopWithTheirCodes) {
    Put("s/a.txt", "secret text");
    ASSERT_TRUE(Pack("p.zip", "s", false, "right"));
    ASSERT_TRUE(Pack("p.ilds", "s", true, "right"));
    struct Case {
        std::string Archive, Password;
        int32_t Code;
    } cases[] = {{"p.zip", "", 1}, {"p.ilds", "", 1}, {"p.zip", "wrong", 3}, {"p.ilds", "wrong", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Archive + "/" + c.Password);
        std::filesystem::remove_all(P("d"));
        int32_t code = -1;
        EXPECT_FALSE(Unpack(c.Archive, "d", code, c.Password));
        EXPECT_EQ(code, c.Code);
        EXPECT_FALSE(Has("d/a.txt"));
    }
}

TEST_F(PackerTest, EntryNamesNeverWriteOutsideTheDestination) {
    // The folder "outside" stands for everything beyond the destination and must stay empty. The
    // link dest/link leads into it, so a name without any ".." can still point out of dest.
    std::filesystem::create_directories(P("outside"));
    std::filesystem::create_directories(P("dest"));
    std::filesystem::create_directory_symlink(P("outside"), P("dest/link"));
    const std::string absolute = P("outside/abs.txt");
    // The name is assigned after ZipInfo is constructed, so it enters the archive as given. The
    // names cover climbing with both separators, climbing after a harmless first part, an absolute
    // path, a path through a link and a drive letter.
    const auto made = RunTool(testing::PythonTool,
                              {"-c",
                               "import zipfile, sys\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                               "for n in sys.argv[2:]:\n"
                               "    i = zipfile.ZipInfo('x'); i.filename = n\n"
                               "    i.compress_type = zipfile.ZIP_DEFLATED\n"
                               "    z.writestr(i, 'evil ' + n)\n"
                               "z.writestr('fine/ok.txt', 'ok')\n"
                               "z.close()\n",
                               P("slip.zip"), "../climb.txt", "a/../../climb2.txt", absolute, "link/through.txt",
                               "..\\back.txt", "C:/drive.txt"});
    ASSERT_EQ(made.Code, 0) << made.Output;
    for (const char* archive : {"slip.zip", "slip.ilds"}) {
        SCOPED_TRACE(archive);
        if (std::string(archive) == "slip.ilds") {
            // The same names in an own container.
            std::string own("ILDS\x09\0\0\0\x01\x03\0\0\0\0\0\0\0", 17);
            for (const char* n : {"..\\climb.txt", "link\\through.txt", "\\abs.txt", "fine\\ok.txt"}) {
                const std::string name = n;
                const std::string data = "x";
                const std::string z = ZCompressAnsiString(data);
                // The info block is copied from memory into the container, so the layout of
                // TArchiveEntryInfo is part of the file format: reordering or widening a field
                // would break both this fixture and existing archives. Size and CRC match the
                // data, so an entry can fail only because of its name.
                TArchiveEntryInfo info{0x5A2B6000, 1, 0, 0, CRC32String(data)};
                const int32_t packed = static_cast<int32_t>(z.size());
                own += static_cast<char>(name.size()) + name;
                own.append(reinterpret_cast<const char*>(&info), sizeof info);
                own.append(reinterpret_cast<const char*>(&packed), 4);
                own += z;
            }
            Put("slip.ilds", own);
        }
        Reports.clear();
        int32_t code = -1;
        // A refused name fails its own entry and not the run: the call returns true with code 0
        // and goes on to fine/ok.txt. Only the reports tell that entries were left out.
        EXPECT_TRUE(Unpack(archive, "dest", code));
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(Has("dest/fine/ok.txt"));
        EXPECT_TRUE(std::filesystem::is_empty(P("outside")));
        EXPECT_FALSE(Has("climb.txt"));
        EXPECT_FALSE(Has("climb2.txt"));
        EXPECT_FALSE(Has("back.txt"));
        const auto failed = std::count_if(Reports.begin(), Reports.end(), [](const TReport& r) { return r.Failed; });
        // The ZIP holds six names that lead out and the own container three, so 3 is the lower
        // bound that fits both passes.
        EXPECT_GE(failed, 3);
        // Without this, ok.txt from the ZIP pass would satisfy the check in the container pass.
        std::filesystem::remove_all(P("dest/fine"));
    }
}

// Links further down, inside folders that exist: the walk that finds the
// folders on the way still stops at each link, in any case of its name.
TEST_F(PackerTest, LinksInsideExistingFoldersAreNeverWrittenThrough) {
    std::filesystem::create_directories(P("outside"));
    std::filesystem::create_directories(P("dest/real"));
    Put("outside/target.txt", "keep");
    // One link is a folder in the middle of a path, the other is the last part of one. The second
    // matters because opening it for writing would change target.txt, although its folder is a
    // real one.
    std::filesystem::create_directory_symlink(P("outside"), P("dest/real/inner"));
    std::filesystem::create_symlink(P("outside/target.txt"), P("dest/real/last.txt"));
    const auto made = RunTool(testing::PythonTool,
                              {"-c",
                               "import zipfile, sys\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                               "for n in sys.argv[2:]: z.writestr(n, 'data ' + n)\n"
                               "z.close()\n",
                               P("deep.zip"), "real/inner/through.txt", "real/last.txt", "REAL/INNER/case.txt",
                               "real/inner/sub/deeper.txt", "real/ok.txt", "real/new/ok.txt"});
    ASSERT_EQ(made.Code, 0) << made.Output;
    Reports.clear();
    int32_t code = -1;
    EXPECT_TRUE(Unpack("deep.zip", "dest", code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Tree("outside"), (Files{{"target.txt", "keep"}}));
    EXPECT_EQ(Get("dest/real/ok.txt"), "data real/ok.txt");
    EXPECT_EQ(Get("dest/real/new/ok.txt"), "data real/new/ok.txt");
    // The link must still be a link: the entry is refused, not put in its place.
    EXPECT_TRUE(std::filesystem::is_symlink(P("dest/real/last.txt")));
    const auto failed = std::count_if(Reports.begin(), Reports.end(), [](const TReport& r) { return r.Failed; });
    // Four of the six entries meet a link: through.txt, last.txt, case.txt by way of REAL/INNER,
    // and deeper.txt. The two ok.txt entries go into real folders, one of them newly made.
    EXPECT_EQ(failed, 4);
}

TEST(PackerNames, ContainmentReadsBothSeparators) {
    // A name is refused when a whole part of it is "..", not when dots merely occur in it:
    // "a..b\..c" passes. "a/.." is refused although it would end at the destination itself, and so
    // is the empty name, which leaves no file to write.
    const struct {
        const char* Name;
        bool Contained;
    } cases[] = {
        {"a.txt", true},          {"sub\\b.txt", true},       {"sub/b.txt", true},     {"a..b\\..c", true},
        {"..", false},            {"..\\x", false},           {"../x", false},         {"a/../../x", false},
        {"a\\../x", false},      {"a/..\\x", false},         {"a/..", false},         {"/abs.txt", false},
        {"\\abs.txt", false},    {"C:/drive.txt", false},     {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsContainedEntryName(c.Name), c.Contained) << c.Name;
}

// An own container entry of version 3 with its stated size and CRC.
std::string OwnEntry(const std::string& Name, const std::string& Data, uint32_t StatedSize) {
    const std::string z = ZCompressAnsiString(Data);
    // The CRC covers only the stated first bytes. If an entry claims 10 bytes of a longer text,
    // output cut at 10 would have the right CRC, so the entry can fail only because the data runs
    // past its claim.
    TArchiveEntryInfo info{0x5A2B6000, StatedSize, 0, 0, CRC32String(Data.substr(0, StatedSize))};
    const int32_t packed = static_cast<int32_t>(z.size());
    // The name length is a single byte, so names here must stay within 255 bytes. An empty name
    // gives a zero byte followed directly by the info block.
    std::string r(1, static_cast<char>(Name.size()));
    r += Name;
    r.append(reinterpret_cast<const char*>(&info), sizeof info);
    r.append(reinterpret_cast<const char*>(&packed), 4);
    return r + z;
}
const std::string OwnHeader("ILDS\x09\0\0\0\x01\x03\0\0\0\0\0\0\0", 17);

// An entry that claims a few bytes is inflated no further than one byte
// beyond its claim, and fails.
TEST_F(PackerTest, EntriesInflateNoFurtherThanTheirStatedSize) {
    // Four MiB of one letter shrink to a small fraction of that, so a tiny entry can ask for a
    // great deal of memory when it is inflated without a limit.
    const std::string big(4 * 1024 * 1024, 'a');
    std::unique_ptr<TCipher> cipher;
    for (const uint8_t own : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(own ? "own" : "zip");
        TArchiveHeader header{};
        // The flag picks the compressed form: ZCompressAnsiString for the own container and
        // RawDeflateString for ZIP. The data prepared below has to match it, or the entry would
        // fail for the wrong reason.
        header.OwnFormat = own;
        header.Version = 3;
        // The claims include 0, where one byte of output is already too much. In each case the CRC
        // fits the claimed part, which leaves the length as the only sign of trouble.
        for (const uint32_t stated : {0u, 10u, 4096u}) {
            TArchiveEntryInfo info{0, stated, 0, 0, CRC32String(big.substr(0, stated))};
            std::string data = own ? ZCompressAnsiString(big) : RawDeflateString(big, zcDefault);
            const std::string packed = data;
            EXPECT_FALSE(TransformEntryData(false, "", header, zcDefault, cipher, data, info)) << stated;
            // Whatever the failure left is the packed data or at most the claim and one byte.
            EXPECT_TRUE(data == packed || data.size() <= stated + 1) << data.size();
        }
        // The true size still inflates whole.
        TArchiveEntryInfo info{0, static_cast<uint32_t>(big.size()), 0, 0, CRC32String(big)};
        std::string data = own ? ZCompressAnsiString(big) : RawDeflateString(big, zcDefault);
        EXPECT_TRUE(TransformEntryData(false, "", header, zcDefault, cipher, data, info));
        EXPECT_EQ(data, big);
    }
    // A cap of 100 yields exactly 100 bytes, whether or not more would follow. This is why the
    // entry reader needs room for one byte beyond the claim: only that byte tells a stream that is
    // too long from one that fits.
    EXPECT_EQ(RawInflateString(RawDeflateString(big, zcDefault), 100).size(), 100u);

    Put("bomb.ilds", OwnHeader + OwnEntry("bomb.txt", big, 10) + OwnEntry("fine.txt", "fine", 4));
    int32_t code = -1;
    // Unlike a refused name, an entry whose data does not fit its claim fails the whole call, here
    // with code 2.
    EXPECT_FALSE(Unpack("bomb.ilds", "dest", code));
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(Has("dest/bomb.txt"));
}

// An entry without a name is passed over; the entries after it still count.
TEST_F(PackerTest, AnEntryWithoutANameIsSkippedAndTheWalkGoesOn) {
    // The nameless entry stands between two good ones and carries real data. The reader must step
    // over its info block and packed data by their lengths; leaving the walk there would lose
    // last.txt, and stepping wrongly would read it from the middle of the data.
    Put("gap.ilds", OwnHeader + OwnEntry("first.txt", "1", 1) + OwnEntry("", "nameless", 8) +
                        OwnEntry("last.txt", "2", 1));
    const auto made = RunTool(testing::PythonTool,
                              {"-c",
                               "import zipfile, sys\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                               "z.writestr('first.txt', '1')\n"
                               "i = zipfile.ZipInfo('x'); i.filename = ''\n"
                               "i.compress_type = zipfile.ZIP_DEFLATED\n"
                               "z.writestr(i, 'nameless')\n"
                               "z.writestr('last.txt', '2')\n"
                               "z.close()\n",
                               P("gap.zip")});
    ASSERT_EQ(made.Code, 0) << made.Output;
    for (const char* archive : {"gap.ilds", "gap.zip"}) {
        SCOPED_TRACE(archive);
        std::filesystem::remove_all(P("dest"));
        int32_t code = -1;
        EXPECT_TRUE(Unpack(archive, "dest", code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(Tree("dest"), (Files{{"first.txt", "1"}, {"last.txt", "2"}}));
        TAnsiStringList list;
        ASSERT_TRUE(LoadArchiveEntries(I(archive), &list, true));
        // Listing and unpacking must agree on what counts as an entry, so the nameless one is
        // missing from the list too.
        ASSERT_EQ(list.GetCount(), 2);
        EXPECT_EQ(list.Get(0).substr(0, 10), "first.txt;");
        EXPECT_EQ(list.Get(1).substr(0, 9), "last.txt;");
    }
}

TEST_F(PackerTest, EntriesThatDifferOnlyInCaseReachOneFileAndFolder) {
    const auto made = RunTool(testing::PythonTool,
                              {"-c",
                               "import zipfile, sys\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "z.writestr('Mail/Note.TXT', 'first')\n"
                               "z.writestr('mail/NOTE.txt', 'second')\n"
                               "z.writestr('MAIL/other.txt', 'other')\n"
                               "z.close()\n",
                               P("twins.zip")});
    ASSERT_EQ(made.Code, 0) << made.Output;
    // The folder is there as "mail" with OTHER.TXT in it, so the archive's Mail, mail and MAIL all
    // have to end up in this one folder.
    Put("d/mail/OTHER.TXT", "old");
    int32_t code = -1;
    EXPECT_TRUE(Unpack("twins.zip", "d", code));
    // The first spelling on disk stays. Note.TXT is made by the first entry and then overwritten
    // by NOTE.txt, so it holds "second"; MAIL/other.txt replaces the content of OTHER.TXT without
    // renaming it.
    EXPECT_EQ(Tree("d"), (Files{{"mail/Note.TXT", "second"}, {"mail/OTHER.TXT", "other"}}));
}

// Unpacking over files that are there as written reads no folder's names:
// each temporary file is opened at once. A folder there in another letter
// case still takes its file.
TEST_F(PackerTest, UnpackingOverFilesThereAsWrittenReadsNoFolder) {
    const Files fresh = {{"a/x.txt", "new x"}, {"b/y.txt", "new y"}, {"c/z.txt", "new z"}, {"d/w.txt", "new w"}};
    PutAll("src", fresh);
    ASSERT_TRUE(Pack("over.zip", "src"));
    // Three folders match the archive's spelling; only "D" differs from the entry's "d", so it
    // alone can cause folder reads.
    PutAll("d", {{"a/x.txt", "old"}, {"b/y.txt", "old"}, {"c/z.txt", "old"}, {"D/w.txt", "old"}});
    // The counter keeps running and packing may already have moved it, so the test compares the
    // difference across this one unpack and not the absolute value.
    const uint64_t scans = PathCountsForTesting().Scans;
    int32_t code = -1;
    EXPECT_TRUE(Unpack("over.zip", "d", code));
    EXPECT_EQ(code, 0);
    // Only the way to the folder in another case is read: the destination
    // for its name, and that folder for the temporary file's.
    EXPECT_EQ(PathCountsForTesting().Scans - scans, 2u);
    EXPECT_EQ(Tree("d"),
              (Files{{"a/x.txt", "new x"}, {"b/y.txt", "new y"}, {"c/z.txt", "new z"}, {"D/w.txt", "new w"}}));
}

// The walk that looks for links below the destination has already asked
// each folder on the way; entries go into folders found there (in any
// case), missing folders are made, and a file where a folder should be
// fails the entry.
TEST_F(PackerTest, EntriesGoIntoFoldersFoundOnTheWayAndMadeWhereMissing) {
    Files source;
    for (int i = 0; i < 20; ++i) source["have/f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    PutAll("src", source);
    ASSERT_TRUE(Pack("have.zip", "src"));
    // The folder exists but is empty, so all twenty entries go through the case where the folder
    // is found on the way and nothing needs to be made above the file.
    std::filesystem::create_directories(P("d/have"));
    int32_t code = -1;
    EXPECT_TRUE(Unpack("have.zip", "d", code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Tree("d"), source);

    const auto made = RunTool(testing::PythonTool,
                              {"-c",
                               "import zipfile, sys\n"
                               "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "z.writestr('HAVE/case.txt', 'case')\n"
                               "z.writestr('new/deep/er.txt', 'deep')\n"
                               "z.writestr('top.txt', 'top')\n"
                               "z.writestr('plain/under.txt', 'under')\n"
                               "z.close()\n",
                               P("mixed.zip")});
    ASSERT_EQ(made.Code, 0) << made.Output;
    // A plain file takes the place of the folder that plain/under.txt needs. It must neither be
    // replaced nor removed, so it appears in the expected tree with its old content.
    Put("d/plain", "a file");
    Reports.clear();
    EXPECT_FALSE(Unpack("mixed.zip", "d", code));
    EXPECT_EQ(code, 3);
    // The failing entry is the last in the archive. Entries written before it stay on disk, since
    // a failed unpack does not undo its earlier work, and its report is the last one in the list.
    Files expected = source;
    expected["have/case.txt"] = "case";
    expected["new/deep/er.txt"] = "deep";
    expected["top.txt"] = "top";
    expected["plain"] = "a file";
    EXPECT_EQ(Tree("d"), expected);
    ASSERT_FALSE(Reports.empty());
    EXPECT_TRUE(Reports.back().Failed);
}

// Two processes making the same new folders at once: each one's entries go
// into folders the other may have made a moment before (found on the way or
// made again), so both succeed and every file is whole, one of the two.
TEST_F(PackerTest, TwoProcessesUnpackingIntoNewFoldersOfOneFolderBothSucceed) {
    // Gives 12 * 4 = 48 files, each in a folder of its own three levels deep. Nearly all the work
    // is making folders, which is where the two processes collide.
    Files names;
    for (int k = 0; k < 12; ++k)
        for (int i = 0; i < 4; ++i) names["x" + std::to_string(k) + "/y/z" + std::to_string(i) + "/f.dat"] = "";
    for (const char* side : {"a", "b"}) {
        Files src;
        for (const auto& [name, unused] : names) src[name] = std::string(3000, side[0]);
        PutAll(std::string("src-") + side, src);
        ASSERT_TRUE(Pack(std::string(side) + ".zip", std::string("src-") + side));
    }
    // How the two processes interleave differs from run to run, so the race is repeated. The
    // destination itself is made beforehand, so that the processes compete only for the folders
    // below it.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(P("d"));
        std::filesystem::create_directories(P("d"));
        ASSERT_NO_FATAL_FAILURE(RunTwoAtOnce([this](int k) { return UnpackIntoD(k == 0 ? "a.zip" : "b.zip"); }));
        const Files tree = Tree("d");
        EXPECT_EQ(tree.size(), names.size());
        for (const auto& [name, data] : tree) {
            // The size check above and this one belong together: 48 files with only known names
            // means that none is missing and no temporary file remains.
            EXPECT_TRUE(names.count(name)) << "left behind: " << name;
            EXPECT_TRUE(data == std::string(3000, 'a') || data == std::string(3000, 'b')) << name;
        }
    }
}

// Two processes at once in one destination: each file is whole, one of
// the two writers', and no temporary file stays behind.
TEST_F(PackerTest, TwoProcessesUnpackingIntoOneFolderLeaveWholeFiles) {
    constexpr int Count = 60;
    // Starting at 100 keeps each number at three digits, f100.dat to f159.dat, and each name has
    // exactly one dot, which the check for leftovers relies on.
    const auto nameOf = [](int i) { return "f" + std::to_string(100 + i) + ".dat"; };
    for (const char* side : {"a", "b"}) {
        Files src;
        // Each side fills its files with its own letter, so a file mixed from two writers shows up
        // as more than one letter. The size differs from file to file as well.
        for (int i = 0; i < Count; ++i) src[nameOf(i)] = std::string(150000 + i, side[0]);
        PutAll(std::string("src-") + side, src);
        ASSERT_TRUE(Pack(std::string(side) + ".zip", std::string("src-") + side));
    }
    // Another process making the same names in capitals, whole at once.
    const auto makeCapitals = [this, nameOf] {
        int failed = 0;
        for (int i = 0; i < Count; ++i) {
            std::string upper = nameOf(i);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const std::string data(150000 + i, 'c');
            // The data goes to a ".part" name and is then renamed. Rename puts the finished file
            // in place in one step, so the unpacker never meets a half-written capital name and
            // any damage found must come from the unpacking side.
            const std::string tmp = P("d/" + upper + ".part");
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) ++failed;
            if (fd >= 0) ::close(fd);
            if (::rename(tmp.c_str(), P("d/" + upper).c_str()) != 0) ++failed;
        }
        return failed;
    };
    for (const bool capitals : {false, true}) {
        SCOPED_TRACE(capitals ? "against a process making capitals" : "two unpackers");
        std::filesystem::remove_all(P("d"));
        std::filesystem::create_directories(P("d"));
        ASSERT_NO_FATAL_FAILURE(RunTwoAtOnce([&](int k) {
            if (k == 1 && capitals) return makeCapitals() == 0 ? 0 : 1;
            return UnpackIntoD(k == 0 ? "a.zip" : "b.zip");
        }));
        for (const auto& [name, data] : Tree("d")) {
            // A second dot marks a name that is not final, such as F100.DAT.part. The number of
            // files is not checked here; this test judges leftovers and content.
            EXPECT_EQ(name.find('.', name.find('.') + 1), std::string::npos) << "left behind: " << name;
            const bool whole = !data.empty() && data.find_first_not_of(data[0]) == std::string::npos &&
                               std::string("abc").find(data[0]) != std::string::npos;
            EXPECT_TRUE(whole) << name << " of " << data.size() << " bytes";
        }
    }
}

// Two processes at once unpacking one archive whose names differ only in
// letter case: each may read the folder's names before the other makes the
// first spelling and then find that spelling there as written; the second
// spelling must still reach the same file, whole, with nothing left behind.
TEST_F(PackerTest, TwoProcessesUnpackingCaseTwinsLeaveOneFile) {
    // Forty entries on either side of the first twin keep both processes busy in the same folder,
    // so that they reach the twins at varying moments. The twins differ in length, 10000 and 12000
    // bytes, so a shorter text written over a longer one without truncation would show.
    std::string script =
        "import zipfile, sys\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n"
        "for i in range(40): z.writestr('f%02d.txt' % i, 'x')\n"
        "z.writestr('twin.txt', 'first' * 2000)\n"
        "for i in range(40): z.writestr('g%02d.txt' % i, 'y')\n"
        "z.writestr('TWIN.TXT', 'second' * 2000)\n"
        "z.close()\n";
    const auto made = RunTool(testing::PythonTool, {"-c", script, P("twins.zip")});
    ASSERT_EQ(made.Code, 0) << made.Output;
    const auto repeat = [](const std::string& Word) {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += Word;
        return s;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(P("d"));
        std::filesystem::create_directories(P("d"));
        ASSERT_NO_FATAL_FAILURE(RunTwoAtOnce([this](int) { return UnpackIntoD("twins.zip"); }));
        const Files tree = Tree("d");
        // The archive has 82 entries, 40 + 1 + 40 + 1, and the two twins share one file, which
        // leaves 81.
        EXPECT_EQ(tree.size(), 81u);
        std::vector<std::string> twins;
        for (const auto& [name, data] : tree) {
            if (LowerCase(name) != "twin.txt") continue;
            twins.push_back(name);
            EXPECT_TRUE(data == repeat("first") || data == repeat("second")) << name << " of " << data.size();
        }
        EXPECT_EQ(twins.size(), 1u) << ::testing::PrintToString(twins);
        // Stops after the first bad round, so the messages are about that round and its folder is
        // not wiped by the next one.
        if (HasFailure()) break;
    }
}

// ---- Listing ----

TEST_F(PackerTest, ListingSkipsFolderEntriesAndFlagsStoredOnes) {
    PutAll("src", {{"d/stored.txt", "s"}, {"d/packed.txt", std::string(2000, 'p')}});
    // The zip tool adds an entry for the folder "d" and stores the one-byte file, since deflating
    // it would save nothing. This gives a folder, a stored and a deflated entry in one archive.
    ASSERT_EQ(RunTool(testing::ZipTool, {"-qr", P("l.zip"), "."}, P("src")).Code, 0);
    TAnsiStringList list;
    ASSERT_TRUE(LoadArchiveEntries(I("l.zip"), &list, true));
    std::vector<std::string> lines;
    for (int32_t i = 0; i < list.GetCount(); ++i) lines.push_back(list.Get(i));
    ASSERT_EQ(lines.size(), 2u);
    // The order in the archive depends on how the tool walked the folder, so the lines are sorted
    // before they are addressed by position.
    std::sort(lines.begin(), lines.end());
    auto field = [](const std::string& Line, int N) {
        std::vector<std::string> parts;
        size_t a = 0;
        for (size_t b; (b = Line.find(';', a)) != std::string::npos; a = b + 1) parts.push_back(Line.substr(a, b - a));
        parts.push_back(Line.substr(a));
        // A line with too few fields gives "?", so the comparison fails with a readable value
        // instead of reading past the end.
        return parts.size() > static_cast<size_t>(N) ? parts[static_cast<size_t>(N)] : std::string("?");
    };
    // Listed names use backslashes although the ZIP holds "d/packed.txt". Field 3 is the unpacked
    // size, and field 4 is 1 for a stored entry and 0 for a deflated one.
    EXPECT_EQ(field(lines[0], 0), "d\\packed.txt");
    EXPECT_EQ(field(lines[0], 3), "2000");
    EXPECT_EQ(field(lines[0], 4), "0");
    EXPECT_EQ(field(lines[1], 0), "d\\stored.txt");
    EXPECT_EQ(field(lines[1], 1), "1");
    EXPECT_EQ(field(lines[1], 4), "1");
    EXPECT_EQ(field(lines[1], 5), "0");
    // Only an unreadable archive or a missing list makes the listing return false; the test with
    // damaged archives shows that broken content does not.
    EXPECT_FALSE(LoadArchiveEntries(I("missing.zip"), &list, true));
    EXPECT_FALSE(LoadArchiveEntries(I("l.zip"), nullptr, true));
}

// ---- Damaged archives ----

TEST_F(PackerTest, TruncatedAndCorruptedArchivesFailCleanly) {
    PutAll("src", {{"a.txt", std::string(3000, 'a')}, {"b.txt", std::string(3000, 'b')}});
    ASSERT_TRUE(Pack("good.zip", "src"));
    ASSERT_TRUE(Pack("good.ilds", "src", true));
    for (const char* archive : {"good.zip", "good.ilds"}) {
        const std::string good = Get(archive);
        std::vector<std::string> damaged;
        // The cuts range from inside the four-byte signature to the very last byte. In the ZIP,
        // which has no comment, the last 22 bytes are the end record: cutting 30 removes it whole,
        // cutting 1 leaves it incomplete.
        for (size_t cut : {size_t{3}, size_t{20}, size_t{40}, good.size() / 2, good.size() - 30, good.size() - 1})
            damaged.push_back(good.substr(0, cut));
        for (size_t at = 0; at < good.size(); at += 7) {
            std::string d = good;
            // XOR with a nonzero value changes the byte whatever it was, so no variant is by
            // chance the intact archive.
            d[at] = static_cast<char>(d[at] ^ 0x5A);
            damaged.push_back(d);
        }
        for (size_t i = 0; i < damaged.size(); ++i) {
            SCOPED_TRACE(std::string(archive) + " #" + std::to_string(i));
            Put("bad.bin", damaged[i]);
            std::filesystem::remove_all(P("d"));
            int32_t code = -1;
            Reports.clear();
            const bool ok = Unpack("bad.bin", "d", code);
            // Some damage hits bytes that do not matter for unpacking, so success is allowed. What
            // must hold is that the return value and the code tell the same story.
            EXPECT_EQ(ok, code == 0);
            // Whatever was written is whole: a damaged entry leaves no file.
            for (const auto& [name, data] : Tree("d")) EXPECT_EQ(data, std::string(3000, name[0])) << name;
            TAnsiStringList list;
            EXPECT_TRUE(LoadArchiveEntries(I("bad.bin"), &list, true));
        }
    }
}

TEST_F(PackerTest, MissingInputsAndUnwritableTargetsAreRefused) {
    int32_t code = -1;
    EXPECT_FALSE(UnpackArchive("", I("d"), code, true, "", "", "", true, OnFile, 42, nullptr));
    EXPECT_FALSE(Unpack("none.zip", "d", code));
    // Nothing could be opened, yet the code is 0, so a caller that looks only at the code would
    // take a missing archive for success.
    EXPECT_EQ(code, 0);
    Put("file", "x");
    Reports.clear();
    // The destination would lie below a plain file and cannot be made. This is told through
    // exactly one failed report, which is why Reports is cleared just before.
    EXPECT_FALSE(Unpack("none.zip", "file/sub", code));
    ASSERT_EQ(Reports.size(), 1u);
    EXPECT_TRUE(Reports[0].Failed);
    EXPECT_FALSE(Pack("", "src"));
    // The same obstacle when packing: the archive's folder is a plain file, so no archive can be
    // made there and the call returns false.
    EXPECT_FALSE(Pack("file\\a.zip", "src"));
}

} // namespace
} // namespace corvane
