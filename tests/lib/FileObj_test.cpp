#include "lib/FileObj.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "support/FileTestSupport.h"

using namespace corvane;
using corvane::testing::InChildWithFileSizeLimit;
using corvane::testing::TempFolderTest;

namespace {

class FileObjTest : public TempFolderTest {
protected:
    // Every line Readln gives until Eof, with a bound so that a reader that
    // never ends fails instead of hanging.
    std::vector<std::string> ReadAll(const std::string& name) {
        std::vector<std::string> lines;
        auto f = TFileObj::CreateReset(I(name));
        EXPECT_TRUE(f->Opened());
        while (!f->Eof() && lines.size() < 1000000) lines.push_back(f->Readln());
        EXPECT_EQ(f->Readln(), "");  // at the end: empty
        return lines;
    }
};

constexpr size_t B = TFileObj::DefaultBufferSize;

// The line rule as stated: a line ends at CR, a LF right after it belongs to
// the line end, a bare LF is text; the end of the file ends the last line.
std::vector<std::string> ReferenceLines(const std::string& data) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t cr = data.find('\r', pos);
        if (cr == std::string::npos) {
            lines.push_back(data.substr(pos));
            break;
        }
        lines.push_back(data.substr(pos, cr - pos));
        pos = cr + 1;
        if (pos < data.size() && data[pos] == '\n') ++pos;
    }
    return lines;
}

TEST_F(FileObjTest, LinesEndAtCarriageReturnsWhereverTheBufferEnds) {
    const struct {
        const char* name;
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", "a\r\nb\r\nc", {"a", "b", "c"}},
        {"CR only", "a\rb\rc\r", {"a", "b", "c"}},
        {"LF only", "a\nb\nc\n", {"a\nb\nc\n"}},
        {"empty file", "", {}},
        {"empty lines", "a\r\n\r\nb\r\r\n", {"a", "", "b", ""}},
        {"no final break", "last line", {"last line"}},
        {"CR LF across the buffer edge", std::string(B - 1, 'a') + "\r\nb", {std::string(B - 1, 'a'), "b"}},
        {"CR at the buffer edge, no LF", std::string(B - 1, 'a') + "\rb", {std::string(B - 1, 'a'), "b"}},
        {"CR ends the file at the edge", std::string(B - 1, 'a') + "\r", {std::string(B - 1, 'a')}},
        {"LF opens the second buffer", std::string(B, 'a') + "\nb", {std::string(B, 'a') + "\nb"}},
        {"line longer than two buffers", std::string(2 * B + 17, 'x') + "\r\ny", {std::string(2 * B + 17, 'x'), "y"}},
    };
    for (const auto& c : cases) {
        Put("f", c.data);
        EXPECT_EQ(ReadAll("f"), c.lines) << c.name;
        EXPECT_EQ(ReferenceLines(c.data), c.lines) << c.name;
    }
}

TEST_F(FileObjTest, RandomFilesReadAsTheLineRuleSays) {
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        // Sparse line ends, bunched around the buffer edges.
        std::string data(B * 2 + rng() % 1000, 'x');
        for (int k = 0; k < 40; ++k) {
            const size_t at = (rng() % 2 ? B : 2 * B) - 3 + rng() % 6;
            if (at < data.size()) data[at] = "\r\n"[rng() % 2];
            data[rng() % data.size()] = "\r\n"[rng() % 2];
        }
        Put("r", data);
        ASSERT_EQ(ReadAll("r"), ReferenceLines(data)) << "round " << round;
    }
}

TEST_F(FileObjTest, PositionFollowsWhatWasConsumed) {
    Put("f", "a\r\nbb\rccc\n");
    auto f = TFileObj::CreateReset(I("f"));
    EXPECT_EQ(f->FileSize(), 10);
    EXPECT_EQ(f->Position(), 0);
    EXPECT_EQ(f->Readln(), "a");
    EXPECT_EQ(f->Position(), 3);
    EXPECT_EQ(f->Readln(), "bb");
    EXPECT_EQ(f->Position(), 6);
    EXPECT_FALSE(f->Eof());
    f->Seek(1);
    EXPECT_EQ(f->Readln(), "");  // the CR LF at offset 1
    EXPECT_EQ(f->Position(), 3);
    char buf[4] = {};
    EXPECT_EQ(f->BlockRead(buf, 4), 4);  // the block starts after the consumed bytes
    EXPECT_EQ(std::string(buf, 4), "bb\rc");
    EXPECT_EQ(f->Position(), 7);
    int32_t n = -1;
    f->BlockRead(buf, 4, n);
    EXPECT_EQ(n, 3);  // up to the end
    EXPECT_TRUE(f->Eof());
}

TEST_F(FileObjTest, CopyFromCopiesExactlyTheRangeAtTheSourcePosition) {
    std::string data;
    for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i) + "\r\n";
    Put("src", data);
    auto src = TFileObj::CreateReset(I("src"));
    src->Readln();
    src->Readln();
    // Back to an earlier offset.
    src->Seek(3);
    auto dst = TFileObj::CreateRewrite(I("dst"));
    dst->CopyFrom(*src, 200000);
    EXPECT_EQ(src->Position(), 200003);
    // Seek to the current position, then copy on from there.
    src->Seek(src->Position());
    dst->CopyFrom(*src, 5);
    // More than is left: what there is lands, then the short copy raises.
    auto dst2 = TFileObj::CreateRewrite(I("dst2"));
    src->Seek(static_cast<int64_t>(data.size()) - 4);
    EXPECT_THROW(
        try { dst2->CopyFrom(*src, 1000); } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "TFileObj.CopyFrom: Error loading data!");
            throw;
        },
        Exception);
    dst->Close();
    dst2->Close();
    EXPECT_EQ(Get("dst"), data.substr(3, 200005));
    EXPECT_EQ(Get("dst2"), data.substr(data.size() - 4));
}

TEST_F(FileObjTest, WritesLandAtThePositionAndWritelnAddsCrLf) {
    {
        auto f = TFileObj::CreateRewrite(I("w"));
        f->Writeln("");
        f->Write("");
        f->Writeln("one");
        f->Write("two");
        f->BlockWrite("\r\nthree", 7);
        EXPECT_EQ(f->FileSize(), 17);
    }
    EXPECT_EQ(Get("w"), "\r\none\r\ntwo\r\nthree");
    {
        // After a line read, a write goes where the reading stopped, not
        // where the read-ahead left the file.
        auto f = TFileObj::CreateReset(I("w"));
        EXPECT_EQ(f->Readln(), "");
        EXPECT_EQ(f->Readln(), "one");
        f->Write("TWO");
    }
    EXPECT_EQ(Get("w"), "\r\none\r\nTWO\r\nthree");
}

TEST_F(FileObjTest, AFileThatCannotBeOpenedFailsAtItsFirstTransfer) {
    auto f = TFileObj::CreateReset(I("missing"));
    EXPECT_FALSE(f->Opened());
    EXPECT_EQ(IOResult(), 0);  // kept by the object, not left pending
    try {
        f->Readln();
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, 2);
    }
    char buf[1];
    EXPECT_THROW(f->BlockRead(buf, 1), EInOutError);
    auto g = TFileObj::CreateRewrite(I("no-such-folder\\x"));
    EXPECT_FALSE(g->Opened());
    EXPECT_THROW(g->Write("x"), EInOutError);

    Put("f", "abc");
    auto h = TFileObj::CreateReset(I("f"));
    h->Close();
    EXPECT_FALSE(h->Opened());
    try {
        h->Write("x");
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ioFileNotOpen);
    }
}

TEST_F(FileObjTest, AFileThatShrinksWhileReadEndsWithoutError) {
    std::string data;
    for (int i = 0; i < 30000; ++i) data += "a line of text " + std::to_string(i) + "\r\n";
    Put("s", data);
    auto f = TFileObj::CreateReset(I("s"));
    EXPECT_EQ(f->Readln(), "a line of text 0");
    std::filesystem::resize_file(P("s"), 10);
    size_t lines = 0;
    while (!f->Eof() && lines < 1000000) {
        f->Readln();
        ++lines;
    }
    // What was already buffered may still come; nothing beyond it.
    EXPECT_LT(lines, B / 16);
    EXPECT_TRUE(f->Eof());
    EXPECT_EQ(f->Readln(), "");
}

int WriteBeyondTheLimit(const std::string& name) {
    auto f = TFileObj::CreateRewrite(name);
    const std::string block(50000, 'z');
    try {
        f->BlockWrite(block.data(), static_cast<int32_t>(block.size()));
        f->BlockWrite(block.data(), static_cast<int32_t>(block.size()));
    } catch (const EInOutError& e) {
        return e.ErrorCode == ioDiskFull ? 0 : 2;
    }
    return 1;
}

TEST_F(FileObjTest, AWriteThatDoesNotFitRaisesDiskFull) {
    EXPECT_EQ(InChildWithFileSizeLimit(70000, WriteBeyondTheLimit, I("big")), 0);
}

// Exit 0 when a text of Size bytes (zero pages, never touched) written
// under a 1 MiB limit raised 101 and the first MiB reached the file.
int WriteHuge(const std::string& name, uint64_t Size) {
    void* p = ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 77;
    auto f = TFileObj::CreateRewrite(name);
    try {
        f->Write(std::string_view(static_cast<const char*>(p), Size));
    } catch (const EInOutError& e) {
        return e.ErrorCode == ioDiskFull && std::filesystem::file_size(ToOsPath(name)) == (1u << 20) ? 0 : 2;
    }
    return 1;
}
int WriteOver2GiB(const std::string& name) { return WriteHuge(name, (uint64_t(5) << 29)); }      // 2.5 GiB
int WriteOver4GiB(const std::string& name) { return WriteHuge(name, (uint64_t(1) << 32) + 10); }  // 32 bits: 10

TEST_F(FileObjTest, TextsOf2GiBAndMoreAreWrittenWholeOrRaise) {
    for (auto body : {WriteOver2GiB, WriteOver4GiB}) {
        const int rc = InChildWithFileSizeLimit(1 << 20, body, I("huge"));
        if (rc == 77) GTEST_SKIP() << "no address space for the text";
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(FileObjTest, AFailedCloseRaisesAtTheClose) {
    auto f = TFileObj::CreateRewrite(I("c"));
    f->Write("data");
    // Its descriptor closed behind its back, the object's own close fails.
    int fd = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == P("c")) fd = std::stoi(e.path().filename().string());
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_THROW(f->Close(), EInOutError);
    EXPECT_EQ(IOResult(), 0);  // nothing left pending for a later check
}

} // namespace
