// The check of a file taken from a message: size limit, blocked types and
// archive entries, engines, external scanners, password-protected archives.
#include <sys/stat.h>

#include <cstring>

#include "AVTestSupport.h"
#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWHelperUnit.h"
#include "mail/FileVirusCheck.h"
#include "mail/SMTPConnection.h"
#include "lib/FileUnit.h"
#include "runtime/ServiceCommands.h"
#include "support/ChildProcess.h"

namespace corvane::testing {
namespace {

// The blocked types and the scanner list are set through free functions and so outlive a test
// object. The fixture therefore sets both before a test and empties both after it, and a test that
// needs scanners, engines or limits adds them itself.
class FileVirusCheckTest : public AVTest {
protected:
    // Two blocked types and no scanner are the common start. A test that calls
    // SetAVExternalFilters replaces the empty list given here.
    void SetUp() override {
        AVTest::SetUp();
        SetBlockedFileTypes({".exe", ".scr"});
        SetAVExternalFilters({});
    }
    // The lists are emptied before the base class takes down its own part, so the next test does
    // not inherit a scanner whose script lay in this test's folder.
    void TearDown() override {
        SetBlockedFileTypes({});
        SetAVExternalFilters({});
        AVTest::TearDown();
    }
    // What one scan hands back. As the tests below show, Code tells which check decided: 8 not
    // checked, 20 blocked type, 21 checked, 22 external scanner, 23 size unknown, 24 password
    // protected. Infected has to be read beside it, because 21 comes with a clean file as well as
    // with an engine's finding.
    struct Result {
        bool Infected;
        int32_t Code;
        uint32_t Flags;
        std::string Finding;
    };
    // Runs the scan with defaults that switch the three optional checks on. Size -2 is this
    // helper's own mark for "measure the file"; any other value goes through unchanged, so a test
    // can claim a size the file does not have, or pass -1 for an unknown one.
    Result Check(const std::string& Path, const std::string& DisplayName, bool Blocked = true, bool Archives = true,
                 bool External = true, int64_t Size = -2, uint32_t Flags = 0, int32_t Code = 77) {
        // Code 77 and the finding "old" are marks no check gives. If 77 comes back the scan left
        // the code alone, and an expected empty finding proves that the old text was cleared.
        Result r{false, Code, Flags, "old"};
        // The file must exist when it is measured here, because this form of file_size throws on a
        // missing file.
        const int64_t size = Size == -2 ? int64_t(std::filesystem::file_size(ToOsPath(Path))) : Size;
        r.Infected = ScanFileForViruses(Path, DisplayName, Blocked, Archives, External, 0, size, r.Flags, r.Finding,
                                        r.Code);
        return r;
    }
    // A ZIP made by Python's zipfile (data/make_zip.py); its inside path.
    std::string MakeZip(const std::string& Name, const std::vector<std::string>& Args) {
        // Args starts with the kind of archive, followed by what that kind needs. Args must not be
        // empty, because the output path is inserted after its first element.
        TChildProcess py;
        std::vector<std::string> all = {std::string(CORVANE_TEST_DATA) + "/make_zip.py"};
        all.insert(all.end(), Args.begin(), Args.end());
        // The path goes in at index 2, behind the script and the kind: {"plain", "a.txt"} becomes
        // make_zip.py, plain, the path, a.txt.
        all.insert(all.begin() + 2, OsPath(Name));
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(py.Start("/usr/bin/python3", all));
        EXPECT_EQ(py.Wait(), 0);
        return FromOsPath(OsPath(Name));
    }
    // An executable script below the test's folder; its OS path, as a
    // host configures its scanners.
    std::string Script(const std::string& Name, const std::string& Body) {
        // The "#!" line and the mode 0755 set below are both needed for the file to be started as
        // a program by its path alone.
        const std::string path = Temp.AddFile(Name, "#!/bin/sh\n" + Body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

// The limit is exclusive: 100 KB is 102400 bytes, a size of exactly 102400 is skipped and 102399
// is checked. The sizes are only claimed, the file itself holds one byte. Its blocked type makes
// the difference visible, since a check that runs must report it.
TEST_F(FileVirusCheckTest, SizeLimitSkipsLargeFilesWithoutTouchingTheCode) {
    SharedSettings().AVMaxFileSizeKB = 100;
    const std::string file = WriteFile("big.exe", "x");
    Result skipped = Check(file, "big.exe", true, true, true, 102400);
    EXPECT_FALSE(skipped.Infected);
    EXPECT_EQ(skipped.Code, 77);
    Result checked = Check(file, "big.exe", true, true, true, 102399);
    EXPECT_TRUE(checked.Infected);
    EXPECT_EQ(checked.Code, 20);
}

// The file on disk is called upload.tmp throughout, so a finding can come only from the display
// name. The last extension decides, in any case: "report.EXE" is blocked, "report.exe.txt" is not,
// and "exe" without a dot has no extension to compare. With the check switched off the same name
// passes with code 21.
TEST_F(FileVirusCheckTest, BlockedTypesByTheDisplayName) {
    const std::string file = WriteFile("upload.tmp", "plain");
    struct Case {
        const char* Display;
        bool CheckBlocked;
        bool Infected;
        int32_t Code;
    } cases[] = {
        {"report.EXE", true, true, 20},
        {"dir\\screen.scr", true, true, 20},
        {"report.exe.txt", true, false, 21},
        {"exe", true, false, 21},
        {"report.exe", false, false, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Display);
        Result r = Check(file, c.Display, c.CheckBlocked);
        EXPECT_EQ(r.Infected, c.Infected);
        EXPECT_EQ(r.Code, c.Code);
        // The finding must be empty for a clean file, which also shows that the "old" text passed
        // in was replaced.
        EXPECT_EQ(r.Finding, c.Infected ? "Blocked File Type" : "");
    }
}

// The extension check applied to the names listed in an archive. The display names end in .zip or
// .dat, which are not blocked, so a finding here comes from an entry.
TEST_F(FileVirusCheckTest, BlockedTypesInsideArchives) {
    const std::string plain = MakeZip("bundle.zip", {"plain", "readme.txt", "a/setup.exe"});
    Result r = Check(plain, "bundle.zip");
    EXPECT_TRUE(r.Infected);
    EXPECT_EQ(r.Code, 20);
    // The finding names the entry with its path inside the archive, then the display name of the
    // archive in parentheses.
    EXPECT_EQ(r.Finding, "Blocked File Type, a/setup.exe (bundle.zip)");
    // Without the archive check, or the blocked-type check, nothing.
    EXPECT_FALSE(Check(plain, "bundle.zip", true, false).Infected);
    EXPECT_FALSE(Check(plain, "bundle.zip", false, true).Infected);
    // A ZIP under another name is read by the packer all the same.
    EXPECT_TRUE(Check(plain, "bundle.dat").Infected);

    // Args are handed to MakeZip. The two rows with ";" in a name show that an entry name is
    // judged whole by its ending: "notes.txt;setup.exe" ends in .exe and is found,
    // "setup.exe;notes.txt" ends in .txt and passes. A list split at ";" would get the second one
    // wrong.
    struct Case {
        const char* Label;
        std::vector<std::string> Args;
        bool Infected;
    } cases[] = {
        {"clean", {"plain", "a.txt", "b.doc"}, false},
        {"only the outer archive's entries count", {"nested", "evil.exe"}, false},
        {"encrypted entries are listed", {"encrypted", "evil.exe"}, true},
        {"a name that holds \";\"", {"plain", "notes.txt;setup.exe"}, true},
        {"\";\" ahead of a harmless type", {"plain", "setup.exe;notes.txt"}, false},
        {"100,000 entries", {"many", "100000", "last.scr"}, true},
        {"an end record that lies", {"lying", "100000"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        // Each case writes the same case.zip, so an archive has to be checked before the next one
        // is made.
        EXPECT_EQ(Check(MakeZip("case.zip", c.Args), "case.zip").Infected, c.Infected);
    }
    // Not an archive at all.
    EXPECT_FALSE(Check(WriteFile("fake.zip", "PK but nothing more"), "fake.zip").Infected);
}

// Walks through the engine states in order: none installed, the first one finding, scanning
// switched off, then a second engine alone. The steps build on each other's settings and cannot be
// reordered freely.
TEST_F(FileVirusCheckTest, EnginesAndTheirCodes) {
    const std::string virus = WriteFile("v.txt", EicarText());
    const std::string clean = WriteFile("c.txt", "clean");
    // Engine scanning on but no engine: not checked.
    SharedSettings().AVEngineScanning = 1;
    // Code 8 is what separates this from a clean file: scanning was asked for and nothing could do
    // it, so Infected stays false without the file counting as checked.
    Result none = Check(virus, "v.txt");
    EXPECT_FALSE(none.Infected);
    EXPECT_EQ(none.Code, 8);

    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    SharedSettings().AVAvastEnabled = 1;
    Result found = Check(virus, "v.txt");
    EXPECT_TRUE(found.Infected);
    EXPECT_EQ(found.Code, 21);
    // Bit 1 of the flags is set along with an infected result; the password case further down uses
    // bit 2.
    EXPECT_EQ(found.Flags, 1u);
    EXPECT_EQ(found.Finding, "EICAR-Test-File (not a virus)");
    EXPECT_FALSE(Check(clean, "c.txt").Infected);
    // Scanning switched off: the engine is not asked.
    SharedSettings().AVEngineScanning = 0;
    EXPECT_FALSE(Check(virus, "v.txt").Infected);

    // The first engine is shut down and its setting cleared before the second one is installed, so
    // the result below can come only from the second.
    AVUninit();
    SharedSettings().AVEngineScanning = 1;
    SharedSettings().AVAvastEnabled = 0;
    InstallEngine(CORVANE_AVENGINE_KAVI32, KasperskyFolder);
    SharedSettings().AVKasperskyEnabled = 1;
    Result kav = Check(virus, "v.txt");
    EXPECT_TRUE(kav.Infected);
    // This engine's finding is reported with code 1, while the first engine's came with 21.
    EXPECT_EQ(kav.Code, 1);
    // An infected result without a name.
    Result unnamed = Check(WriteFile("k.txt", "KAVRESULT=3\n"), "k.txt");
    EXPECT_TRUE(unnamed.Infected);
    EXPECT_EQ(unnamed.Finding, "Unknown Virus");
}

// The marker text makes the test engine break off in the middle of a scan. The failure must stay
// inside the check and turn into code 8, since a scan that did not finish says nothing about the
// file.
TEST_F(FileVirusCheckTest, EngineThatBreaksOffLeavesTheFileNotChecked) {
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    SharedSettings().AVEngineScanning = 1;
    SharedSettings().AVAvastEnabled = 1;
    Result r = Check(WriteFile("r.txt", "AVTEST-RAISE"), "r.txt");
    EXPECT_FALSE(r.Infected);
    EXPECT_EQ(r.Code, 8);
    // The engine itself still scans the next file.
    Result next = Check(WriteFile("v.txt", EicarText()), "v.txt");
    EXPECT_TRUE(next.Infected);
    EXPECT_EQ(next.Code, 21);
}

// The engine reports a protected archive through flag bit 2, whatever the setting says. The
// setting AVPasswordArchivesInfected decides only whether that bit becomes a finding.
TEST_F(FileVirusCheckTest, PasswordProtectedArchives) {
    InstallEngine(CORVANE_AVENGINE_ASWENGIN, AvastFolder);
    SharedSettings().AVEngineScanning = 1;
    SharedSettings().AVAvastEnabled = 1;
    const std::string locked = WriteFile("l.zip", "AVTEST-PASSWORD");
    Result off = Check(locked, "l.dat");
    EXPECT_FALSE(off.Infected);
    // The bit reaches the caller even though the file is not called infected, so the caller can
    // still act on it.
    EXPECT_EQ(off.Flags, 2u);
    SharedSettings().AVPasswordArchivesInfected = 1;
    Result on = Check(locked, "l.dat");
    EXPECT_TRUE(on.Infected);
    EXPECT_EQ(on.Code, 24);
    EXPECT_EQ(on.Finding, "Password Protected");
    // Also over a finding of another check.
    Result over = Check(WriteFile("x.bin", "x"), "x.exe", true, true, true, -2, 2);
    EXPECT_TRUE(over.Infected);
    EXPECT_EQ(over.Code, 24);
    EXPECT_EQ(over.Finding, "Password Protected");
}

// A size of -1 gives code 23 and not 21, so a file of unknown size is told apart from a checked
// one. A blocked type needs no size and still wins with code 20.
TEST_F(FileVirusCheckTest, UnknownSize) {
    const std::string file = WriteFile("f.bin", "x");
    Result unknown = Check(file, "f.bin", true, true, true, -1);
    EXPECT_FALSE(unknown.Infected);
    EXPECT_EQ(unknown.Code, 23);
    Result blocked = Check(file, "f.exe", true, true, true, -1);
    EXPECT_TRUE(blocked.Infected);
    EXPECT_EQ(blocked.Code, 20);
}

// The text mixes exit codes, ranges and an optional time limit, separated by "," or ";". Seconds
// become milliseconds, "timeout=2," gives 2000, and 30000 applies without an entry. When no code
// is listed, each non-zero code tried here counts as infected. Items that are no number, such as
// "x", add nothing, and the reversed range 9-8 matches neither 8 nor 9.
TEST_F(FileVirusCheckTest, ReturnValuesOfScanners) {
    struct Case {
        const char* Text;
        // Both lists are needed per row: a parser that called each code infected would pass the
        // first list alone. The row "-5--2" is a range from -5 to -2, so the first "-" is a sign
        // and the second one the separator.
        std::vector<int32_t> Infected, Clean;
        uint32_t Limit;
    } cases[] = {
        {"1,3-5", {1, 3, 4, 5}, {0, 2, 6, -1}, 30000},
        {"", {1, 2, -1, 255}, {0}, 30000},
        {" Timeout=0;7 ", {7}, {0, 1}, 0},
        {"timeout=2,", {1}, {0}, 2000},
        {"2;x;-3;9-8", {2}, {0, 3, 8, 9}, 30000},
        {"-5--2", {-5, -3, -2}, {-6, -1, 0}, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const TScannerReturnValues v = ParseScannerReturnValues(c.Text);
        EXPECT_EQ(v.TimeLimitMs, c.Limit);
        for (int32_t code : c.Infected) EXPECT_TRUE(IsInfectedExitCode(v, code)) << code;
        for (int32_t code : c.Clean) EXPECT_FALSE(IsInfectedExitCode(v, code)) << code;
    }
}

// The script writes its arguments to a file and exits with the first of them, so a single scanner
// can play any exit code and also show what it was given.
TEST_F(FileVirusCheckTest, ExternalScannersByExitCode) {
    const std::string file = WriteFile("f.bin", "x");
    const std::string args = OsPath("args.txt");
    const std::string scanner = Script("scan.sh", "echo \"$@\" > '" + args + "'\nexit $1");
    for (int code = 0; code <= 6; ++code) {
        SCOPED_TRACE(code);
        TAVExternalFilter f;
        f.FileName = scanner;
        // The capital S shows that the placeholder is matched in either case. It is replaced
        // inside a longer argument, not just where it stands alone.
        f.Parameters = std::to_string(code) + " --file=%S --end";
        f.ReturnValues = "1,3-5";
        SetAVExternalFilters({f});
        Result r = Check(file, "f.bin");
        const bool infected = code == 1 || (code >= 3 && code <= 5);
        EXPECT_EQ(r.Infected, infected);
        // Code 22 marks a finding by an external scanner. A clean run gives 21, because the
        // scanner did look at the file.
        EXPECT_EQ(r.Code, infected ? 22 : 21);
        EXPECT_EQ(r.Flags, infected ? 1u : 0u);
        EXPECT_EQ(r.Finding, infected ? "Unknown Virus" : "");
    }
    // The script overwrites the file on each run, so it holds the line of the last round, the one
    // with code 6.
    std::ifstream in(args);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "6 --file=" + OsPath("f.bin") + " --end");
    // Without "%s" the path comes last; the first scanner that finds stops the walk.
    TAVExternalFilter clean, dirty, never;
    clean.FileName = dirty.FileName = never.FileName = scanner;
    clean.Parameters = "0";
    dirty.Parameters = "9";
    never.Parameters = "9 never";
    // With no return values set, 0 is clean and 9 is a finding. Had the third scanner run, it
    // would have overwritten the line with "9 never" and the path; the line checked below proves
    // that it did not.
    SetAVExternalFilters({clean, dirty, never});
    EXPECT_TRUE(Check(file, "f.bin").Infected);
    std::ifstream again(args);
    std::getline(again, line);
    EXPECT_EQ(line, "9 " + OsPath("f.bin"));
    // A scanner not found is no finding, and no check either.
    TAVExternalFilter missing;
    missing.FileName = OsPath("no-such-scanner");
    SetAVExternalFilters({missing});
    const Result notRun = Check(file, "f.bin");
    EXPECT_FALSE(notRun.Infected);
    EXPECT_EQ(notRun.Code, 8);
    // Not asked when the caller says so.
    SetAVExternalFilters({dirty});
    // The scanner would report a finding for any file, so a clean result shows that it was not
    // started.
    EXPECT_FALSE(Check(file, "f.bin", true, true, false).Infected);
}

TEST_F(FileVirusCheckTest, QuoteInThePathIsNotHandedToAScanner) {
    // A quote in the name would end the quoted path: the scanner would see
    // a shorter path and the rest as options of its own.
    const std::string file = WriteFile("q\" --remove-all \"x.bin", "x");
    const std::string args = OsPath("args.txt");
    TAVExternalFilter f;
    // The script records how many arguments it got and exits 3 unless there was exactly one. A
    // path split in two would therefore show up as a finding as well as in the count.
    f.FileName = Script("scan.sh", "echo \"$#\" > '" + args + "'\n[ $# -eq 1 ] || exit 3");
    f.Parameters = "%s";
    f.ReturnValues = "3";
    SetAVExternalFilters({f});
    const Result r = Check(file, "x.bin");
    EXPECT_FALSE(r.Infected);
    // No argument file means that the scanner was never started, which is stronger than seeing
    // that it found nothing.
    EXPECT_FALSE(std::filesystem::exists(args));
    // A plain name still reaches the scanner as one argument.
    EXPECT_FALSE(Check(WriteFile("plain.bin", "x"), "plain.bin").Infected);
    std::ifstream in(args);
    std::string count;
    std::getline(in, count);
    EXPECT_EQ(count, "1");
}

// With DeleteCheck the verdict is what happened to the file, and the exit code is ignored: "exit
// 5" is clean here although an empty list of return values would make it a finding. A file that is
// gone or has another size counts as infected.
TEST_F(FileVirusCheckTest, ExternalScannersByRemovalOfTheFile) {
    struct Case {
        const char* Body;
        bool Infected;
    } cases[] = {
        {"exit 5", false},
        {"rm -f \"$1\"", true},
        {"echo more >> \"$1\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Body);
        // The file is written again for each case because the scanners remove or change it.
        const std::string file = WriteFile("f.bin", "x");
        TAVExternalFilter f;
        f.FileName = Script("del.sh", c.Body);
        f.DeleteCheck = true;
        SetAVExternalFilters({f});
        // The size 1 is that of the content "x" and is what the file is compared with afterwards;
        // the echo case adds five bytes and leaves 6.
        EXPECT_EQ(Check(file, "f.bin", true, true, true, 1).Infected, c.Infected);
    }
}

TEST_F(FileVirusCheckTest, ScannerStoppedAtItsLimitLeavesTheFileNotChecked) {
    const std::string file = WriteFile("f.bin", "x");
    TAVExternalFilter f;
    // "exec" replaces the shell with sleep, so the process stopped at the limit is the one that
    // was started and no child of it stays behind.
    f.FileName = Script("hang.sh", "exec sleep 600");
    // Ended at the limit, the scanner gave no verdict, whatever its exit
    // codes would have meant.
    for (const char* values : {"timeout=1;1", "timeout=1"}) {
        SCOPED_TRACE(values);
        f.ReturnValues = values;
        SetAVExternalFilters({f});
        const Result r = Check(file, "f.bin");
        EXPECT_FALSE(r.Infected);
        EXPECT_EQ(r.Code, 8);
        EXPECT_EQ(r.Flags, 0u);
    }
}

// The return value of a library scanner says whether the scan worked, and the verdict travels in
// ResultFlags. Returning 3 with no flag set is therefore a failed scan and not a clean file.
int32_t FailingLibraryScanner(const char*, uint32_t, uint32_t* ResultFlags, char*) {
    *ResultFlags = 0;
    return 3;
}

// A scanner without a verdict makes the whole check "not checked" with code 8, unless some other
// scanner has a finding, which wins with code 22. A clean answer from a later scanner does not
// repair the gap.
TEST_F(FileVirusCheckTest, ScannersThatGiveNoVerdictLeaveTheFileNotChecked) {
    // Builds a scanner from a script body. Each case uses a script name of its own, so one case
    // does not overwrite the script of another.
    auto program = [&](const std::string& Name, const std::string& Body, const std::string& Values,
                       bool DeleteCheck = false) {
        TAVExternalFilter f;
        f.FileName = Script(Name, Body);
        f.ReturnValues = Values;
        f.DeleteCheck = DeleteCheck;
        return f;
    };
    TAVExternalFilter failing, noEntry, url;
    // Both are library scanners, but noEntry gets no function and so has nothing that could be
    // called.
    failing.ExecType = noEntry.ExecType = etCdecl;
    failing.Live.pFunc = FailingLibraryScanner;
    url.ExecType = etURL;
    const TAVExternalFilter crash = program("crash.sh", "kill -SEGV $$", "1");
    const TAVExternalFilter dirty = program("dirty.sh", "exit 1", "1");
    const struct {
        const char* Label;
        std::vector<TAVExternalFilter> Scanners;
        bool Infected;
        int32_t Code;
    } cases[] = {
        {"ended by a signal", {crash}, false, 8},
        {"ended by a signal, every exit code but 0 infected", {program("crash2.sh", "kill -KILL $$", "")}, false, 8},
        {"library entry that failed", {failing}, false, 8},
        {"library scanner without an entry", {noEntry}, false, 8},
        {"scanner reached by URL", {url}, false, 8},
        {"judged by removal, ended by a signal, file kept", {program("dc.sh", "kill -SEGV $$", "", true)}, false, 8},
        // What a scanner did to the file is its verdict, however it ended.
        {"judged by removal, removed, then ended by a signal",
         {program("dc2.sh", "rm -f \"$1\"\nkill -SEGV $$", "", true)}, true, 22},
        // The walk goes on past a scanner without a verdict.
        {"a later finding stands", {crash, dirty}, true, 22},
        {"a later clean verdict is no check of the whole", {crash, program("clean.sh", "exit 0", "1")}, false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        SetAVExternalFilters(c.Scanners);
        // The file is written anew each time since one of the scanners removes it, and its true
        // size of 1 is passed for the cases judged by removal.
        const Result r = Check(WriteFile("f.bin", "x"), "f.bin", true, true, true, 1);
        EXPECT_EQ(r.Infected, c.Infected);
        EXPECT_EQ(r.Code, c.Code);
    }
}

// Stands in for a scanner library: it looks for the test virus text, sets bit 1 of the result
// flags and writes a name. It returns 0 both with and without a finding, because both are
// successful scans.
int32_t LibraryScanner(const char* FileName, uint32_t Flags, uint32_t* ResultFlags, char* Name) {
    std::ifstream in(FileName);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(EicarText()) == std::string::npos) return 0;
    *ResultFlags = 1;
    // At most 256 bytes are written, the end mark included. The name repeats the Flags argument,
    // so the caller can see that the configured value arrived.
    std::snprintf(Name, 256, "LibVirus/%u", Flags);
    return 0;
}

TEST_F(FileVirusCheckTest, LibraryScanners) {
    TAVExternalFilter f;
    f.ExecType = etCdecl;
    f.Live.pFunc = LibraryScanner;
    // The 7 should come back in the finding as "LibVirus/7", which proves the way from the record
    // through the call to the result.
    f.Live.dwFlags = 7;
    SetAVExternalFilters({f});
    Result r = Check(WriteFile("v.txt", EicarText()), "v.txt");
    EXPECT_TRUE(r.Infected);
    EXPECT_EQ(r.Code, 22);
    EXPECT_EQ(r.Finding, "LibVirus/7");
    EXPECT_FALSE(Check(WriteFile("c.txt", "clean"), "c.txt").Infected);
    // Without an entry, or of the URL kind: no finding, and no check.
    f.Live.pFunc = nullptr;
    TAVExternalFilter url;
    url.ExecType = etURL;
    SetAVExternalFilters({f, url});
    // The file holds the test virus, so Infected being false cannot be taken for clean here; code
    // 8 carries that message.
    const Result unchecked = Check(WriteFile("v.txt", EicarText()), "v.txt");
    EXPECT_FALSE(unchecked.Infected);
    EXPECT_EQ(unchecked.Code, 8);
}

TEST_F(FileVirusCheckTest, FailedCheckIsNotChecked) {
    // A scanner record of a kind nobody knows makes the check fail: the
    // result must not read as checked and clean.
    TAVExternalFilter f;
    f.ExecType = TExecutableType(9);
    SetAVExternalFilters({f});
    Result r = Check(WriteFile("c.txt", "clean"), "c.txt");
    EXPECT_FALSE(r.Infected);
    EXPECT_EQ(r.Code, 8);
}

// Goes through the groupware entry point. The third argument tells a path (true) from the data
// itself (false). A refused file returns false and leaves 9 in LastError.
TEST_F(FileVirusCheckTest, GroupwareAttachmentsReachTheCheck) {
    SharedSettings().AntiVirusEnabled = 1;
    SharedSettings().AVScanGroupwareFiles = 1;
    SharedSettings().AVCheckBlockedTypes = 1;
    TGWSessionObject* session = new TGWSessionObject;
    session->AV = 1;
    EXPECT_FALSE(ScanAttachmentFile(*session, WriteFile("tool.exe", "x"), true));
    EXPECT_EQ(session->LastError, 9);
    // Reset by hand so that the check of LastError at the end covers the two accepted files and
    // not the earlier refusal.
    session->LastError = 0;
    EXPECT_TRUE(ScanAttachmentFile(*session, WriteFile("doc.txt", "x"), true));
    // With the blocked-type check off the same tool.exe is accepted, so the refusal above came
    // from its type and nothing else.
    SharedSettings().AVCheckBlockedTypes = 0;
    EXPECT_TRUE(ScanAttachmentFile(*session, WriteFile("tool.exe", "x"), true));
    EXPECT_EQ(session->LastError, 0);
    session->Release();
}

// An upload is taken only after a completed check. Whatever ends as "not checked" is refused,
// although no virus was found.
TEST_F(FileVirusCheckTest, GroupwareUploadsTheCheckCouldNotLookAtAreRefused) {
    SharedSettings().AntiVirusEnabled = 1;
    SharedSettings().AVScanGroupwareFiles = 1;
    SharedSettings().AVUseExternalScanners = 1;
    TAVExternalFilter hang, clean;
    hang.FileName = Script("hang.sh", "exec sleep 600");
    hang.ReturnValues = "timeout=1;1";
    clean.FileName = Script("clean.sh", "exit 0");
    const std::string file = WriteFile("doc.txt", "x");
    const struct {
        const char* Label;
        bool EngineScanning;  // on, with no engine to scan with
        std::vector<TAVExternalFilter> Scanners;
        std::string Path;
        bool Refused;
    } cases[] = {
        {"checked and clean", false, {clean}, file, false},
        {"no engine to scan with", true, {clean}, file, true},
        {"scanner stopped at its limit", false, {hang}, file, true},
        {"file that is not there (size unknown)", false, {clean}, file + ".gone", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // The switch is turned on without an engine installed, which makes the second case
        // unchecked even though its external scanner answers clean.
        SharedSettings().AVEngineScanning = c.EngineScanning;
        SetAVExternalFilters(c.Scanners);
        std::string finding;
        // The two functions answer in opposite senses: this one returns true when the file is
        // refused, ScanAttachmentFile below returns true when it is accepted.
        EXPECT_EQ(CheckGroupwareAttachment(c.Path, "doc.txt", FileSizeByName(c.Path, true), finding), c.Refused);
        EXPECT_EQ(finding, c.Refused ? "Not Checked" : "");
        // Each case gets a new session, so LastError cannot carry over from a refused case to an
        // accepted one.
        TGWSessionObject* session = new TGWSessionObject;
        session->AV = 1;
        EXPECT_EQ(ScanAttachmentFile(*session, c.Path, true), !c.Refused);
        EXPECT_EQ(session->LastError, c.Refused ? 9 : 0);
        session->Release();
    }
}

TEST_F(FileVirusCheckTest, GroupwareDataThatCannotBeWrittenForTheCheckIsRefused) {
    SharedSettings().AntiVirusEnabled = 1;
    SharedSettings().AVScanGroupwareFiles = 1;
    SharedSettings().AVCheckBlockedTypes = 1;
    // The service kind and the temporary path are process-wide and are put back at the end. The
    // checks in between are EXPECTs, so a failed one does not skip that.
    const TServiceType oldKind = RunningServiceKind();
    const std::string oldTemp = MailSettings().TempPath.Str();
    SetRunningServiceKind(stSMTP);
    TGWSessionObject* session = new TGWSessionObject;
    session->AV = 1;
    // Temporary files go below a folder that is a file: none can be made.
    MailSettings().TempPath = WriteFile("not-a-folder", "x") + "\\";
    // The data is harmless, so the refusal can only come from failing to write it out for the
    // check.
    EXPECT_FALSE(ScanAttachmentFile(*session, "attachment data", false));
    EXPECT_EQ(session->LastError, 9);
    // With a place to write it, the same data is checked and taken.
    session->LastError = 0;
    MailSettings().TempPath = FromOsPath(Temp.Path()) + "\\tmp\\";
    EXPECT_TRUE(ScanAttachmentFile(*session, "attachment data", false));
    EXPECT_EQ(session->LastError, 0);
    session->Release();
    MailSettings().TempPath = oldTemp;
    SetRunningServiceKind(oldKind);
}

// Bit 1 of the state means "checked" and is required for any match; mask 0 then asks for nothing
// more. State 3 matches mask 2, while state 2 does not because the checked bit is missing. State
// 0x11 does not match mask 0x10 although it holds that bit.
TEST(IsAVCheckedMatchTest, MasksAgainstTheMessageState) {
    struct Case {
        uint8_t State, Mask;
        bool Match;
    } cases[] = {
        {0, 0, false}, {2, 2, false}, {1, 0, true}, {1, 2, false},
        {3, 2, true},  {5, 2, false}, {9, 8, true}, {0x11, 0x10, false},
    };
    for (const Case& c : cases) {
        TSMTPConnection conn;
        conn.AVChecked = c.State;
        // The values are cast to int because a uint8_t would be printed as a character.
        EXPECT_EQ(IsAVCheckedMatch(conn, c.Mask), c.Match) << int(c.State) << "/" << int(c.Mask);
    }
}

} // namespace
} // namespace corvane::testing
