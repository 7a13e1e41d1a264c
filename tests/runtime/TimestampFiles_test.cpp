/*
 * Checks a stamp file that stores a moment as decimal seconds since 1970 and reads back as a day
 * number with a fraction. Tests either write through WriteTimestampFile or lay down raw text with
 * Put, then read with ReadTimestampFile. A result of 0.0 stands for no usable stamp, whether the
 * file is missing, reset or malformed.
 */
#include "runtime/TimestampFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "lib/SystemFiles.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

class TimestampFiles : public ::testing::Test {
protected:
    // Converts the host path to the form the tested functions take, in which a backslash joins the
    // parts.
    std::string File(const char* Name) const { return FromOsPath(Folder.Path() + "/" + Name); }
    void Put(const char* Name, const std::string& Text) const { Folder.AddFile(Name, Text); }
    testing::TTempFolder Folder;
};

TEST_F(TimestampFiles, AStampWrittenReadsBackAsNowToTheWholeSecond) {
    const TDateTime before = Now();
    WriteTimestampFile(File("stamp.dat"), /*Reset=*/false);
    const TDateTime after = Now();
    const TDateTime stamp = ReadTimestampFile(File("stamp.dat"));
    // Whole seconds, cut toward the past, of a moment between the two reads.
    const double seconds = (stamp - 25569.0) * 86400.0;
    // Day 25569 is 1970-01-01. A fraction of a day is not exact in a double, hence the small
    // tolerance.
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3);
    EXPECT_LE(stamp, after);
    // Cutting to whole seconds loses less than one second, so the stamp may lie before the first
    // reading, but by less than that.
    EXPECT_GT(stamp, before - 1.0 / 86400.0);
}

TEST_F(TimestampFiles, ResetWritesZeroWhichReadsAsNever) {
    WriteTimestampFile(File("stamp.dat"), /*Reset=*/true);
    std::string text;
    LoadFileToString(File("stamp.dat"), false, false, false, nullptr, text);
    EXPECT_EQ(text, "0");
    EXPECT_EQ(ReadTimestampFile(File("stamp.dat")), 0.0);
}

TEST_F(TimestampFiles, StoredSecondsReadAsTheirDate) {
    struct TCase {
        std::string Text;
        TDateTime Expected;
    };
    // The text must be one whole integer, with blanks allowed around it. For example, -86400 is
    // one day back: 25569 - 1 = 25568.
    const TCase cases[] = {
        {"86400", 25570.0},                  // 1970-01-02
        {"-86400", 25568.0},                 // before 1970: negative
        {"1700000000", 25569.0 + 1700000000.0 / 86400.0},
        {" 86400\r\n", 25570.0},             // blanks and a line end around it
        {"0", 0.0},
        {"", 0.0},
        {"12ab", 0.0},
        {"99999999999999999999", 0.0},       // past 64 bits
        {"1.5", 0.0},
        {std::string("864") + '\0' + "00", 0.0},  // a NUL inside
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Text));
        Put("stamp.dat", c.Text);
        EXPECT_DOUBLE_EQ(ReadTimestampFile(File("stamp.dat")), c.Expected);
    }
    EXPECT_EQ(ReadTimestampFile(File("missing.dat")), 0.0);
}

TEST_F(TimestampFiles, AWriteIntoAFolderThatCannotBeMadeLeavesNothing) {
    // A plain file takes the place of the folder, so nothing can be created below it.
    Put("plain", "x");
    WriteTimestampFile(File("plain") + "\\stamp.dat", /*Reset=*/false);
    EXPECT_EQ(ReadTimestampFile(File("plain") + "\\stamp.dat"), 0.0);
}

} // namespace
} // namespace corvane
