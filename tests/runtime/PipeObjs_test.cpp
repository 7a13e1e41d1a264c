/*
 * Checks the framing, time limits and failure reports of the pipe classes over a real named pipe,
 * with both ends in one process. Connect builds the listener, the client and the service's end in
 * that order; the tests then write on one end and read on the other, using a second thread where a
 * call may have to wait for its peer. What matters throughout is the error a failed read reports:
 * piperrTimeout while the stream is still in step, piperrUnknown once it is not.
 */
#include "runtime/PipeObjs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/NamedPipes.h"
#include "platform/Process.h"
#include "support/RunFolderTest.h"
#include "support/WireBytes.h"

using namespace corvane;
using corvane::testing::Le32;
using corvane::testing::TRunFolderTest;

namespace {

// A served pipe with one client connected: Server is the service's end,
// Client the TPipeClient.
class PipeObjsTest : public TRunFolderTest {
protected:
    // The listener must exist before the client is built, because the client connects in its
    // constructor. The connection then waits until ConnectNamedPipe takes it, so one thread can do
    // both. Both time limits default to 0, which makes reads block.
    void Connect(uint32_t ClientTimeOut = 0, uint32_t ServerTimeOut = 0) {
        Listener = CreateNamedPipeServer("\\\\.\\pipe\\CorvaneTest", 4);
        ASSERT_NE(Listener, INVALID_PIPE_HANDLE);
        Client = std::make_unique<TPipeClient>("CorvaneTest", ClientTimeOut);
        ASSERT_TRUE(Client->Success);
        Server = std::make_unique<TPipe>(ServerTimeOut);
        Server->FServer = true;
        Server->PipeHandle = ConnectNamedPipe(Listener, INFINITE);
        ASSERT_NE(Server->PipeHandle, INVALID_PIPE_HANDLE);
        Server->Connected = true;
    }
    // Both ends are closed before the listener, and the run folder of the base class goes last.
    void TearDown() override {
        Client.reset();
        Server.reset();
        if (Listener != INVALID_PIPE_HANDLE) CloseNamedPipeServer(Listener);
        TRunFolderTest::TearDown();
    }
    // Raw bytes from the service's end.
    void Send(const std::string& Bytes) { ASSERT_TRUE(Server->WriteStr(Bytes)); }
    // The service hangs up.
    void HangUp() { Server.reset(); }

    TPipeHandle Listener = INVALID_PIPE_HANDLE;
    std::unique_ptr<TPipeClient> Client;
    std::unique_ptr<TPipe> Server;
};

} // namespace

TEST_F(PipeObjsTest, LengthPrefixedStringsCrossWhole) {
    Connect();
    for (size_t size : {size_t(1), size_t(100), size_t(65536), size_t(200 * 1024 + 7)}) {
        std::string text(size, '\0');
        // The factor 7 is odd, so the pattern runs through all 256 byte values, zero included,
        // before it repeats: 1, 8, 15 and so on. Lost or shifted bytes would show in the
        // comparison.
        for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + 1);
        std::string got;
        // Written from a second thread, since a text of 204807 bytes may not fit the pipe's buffer
        // and the write would then wait for the reader.
        std::thread writer([&] { EXPECT_TRUE(Server->WriteLenStr(text)); });
        TPipeError err = piperrUnknown;
        EXPECT_TRUE(Client->ReadLenStr(got, &err)) << size;
        writer.join();
        EXPECT_EQ(err, piperrNone);
        EXPECT_EQ(got, text) << size;
    }
}

TEST_F(PipeObjsTest, ALengthOfZeroIsAnEmptyText) {
    Connect();
    Send(Le32(0));
    std::string got = "stale";
    EXPECT_TRUE(Client->ReadLenStr(got));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(Client->WriteStr("")) << "an empty text writes nothing";
}

TEST_F(PipeObjsTest, AFullReadCollectsBytesThatArriveInSeveralWrites) {
    Connect();
    Send("abcd");
    char buf[10];
    uint32_t got = 0;
    EXPECT_TRUE(Client->Read(buf, 10, got, /*FullBuffer=*/false));
    EXPECT_EQ(std::string(buf, got), "abcd") << "a plain read takes what is there";
    // Three bytes and then seven make up the ten asked for, so the full read has to go on after
    // the first part.
    std::thread writer([&] {
        Send("012");
        Send("3456789");
    });
    EXPECT_TRUE(Client->Read(buf, 10, got, /*FullBuffer=*/true));
    writer.join();
    EXPECT_EQ(std::string(buf, got), "0123456789");
}

TEST_F(PipeObjsTest, AByteTakenAheadIsDeliveredFirst) {
    Connect();
    Send("bc");
    // FOneByte says that FByteVal holds a byte already taken from the pipe. A read hands it out
    // ahead of the pipe's bytes, here 'a' before "bc", and clears the flag.
    Client->FOneByte = true;
    Client->FByteVal = 'a';
    std::string s;
    EXPECT_TRUE(Client->ReadStr(s, 3, /*FullBuffer=*/true));
    EXPECT_EQ(s, "abc");
    EXPECT_FALSE(Client->FOneByte);
    // The pipe is empty now and reads have no time limit, so going to the pipe for more would
    // block the test.
    Client->FOneByte = true;
    Client->FByteVal = 'z';
    EXPECT_TRUE(Client->ReadStr(s, 1, /*FullBuffer=*/false)) << "the waiting byte alone fills the buffer";
    EXPECT_EQ(s, "z");
}

TEST_F(PipeObjsTest, ATimeLimitedReadThatGetsNothingTimesOut) {
    Connect(/*ClientTimeOut=*/30);
    std::string s = "stale";
    TPipeError err = piperrNone;
    EXPECT_FALSE(Client->ReadStr(s, 8, false, &err));
    EXPECT_EQ(err, piperrTimeout);
    EXPECT_EQ(s, "");
    err = piperrNone;
    EXPECT_FALSE(Client->ReadLenStr(s, &err));
    EXPECT_EQ(err, piperrTimeout) << "nothing was taken: the stream is still in step";
    Send("xy");  // half a length, then silence
    EXPECT_FALSE(Client->ReadLenStr(s, &err));
    EXPECT_EQ(err, piperrUnknown) << "part of a length was taken: the stream is out of step";
}

TEST_F(PipeObjsTest, BadLengthPrefixedInputFailsCleanlyWithoutWaiting) {
    // 0x7FFFFFFF is positive as a signed number, so a check for negative lengths alone would let
    // it through. The limit itself is probed with one byte more than MaxPipeStringLength.
    struct {
        const char* Case;
        std::string Bytes;
    } cases[] = {
        {"a length cut short", std::string("\x05\x00", 2)},
        {"a negative length", Le32(-1)},
        {"a huge length", Le32(0x7FFFFFFF)},
        {"just above the limit", Le32(MaxPipeStringLength + 1)},
        {"a body cut short", Le32(10) + "abc"},
    };
    for (const auto& c : cases) {
        // Blocking reads: every case must end without a time limit.
        Connect();
        Send(c.Bytes);
        // The two short inputs end by the hang-up. For the others the pipe stays open, so the read
        // must refuse the length itself instead of waiting for a body.
        if (std::string(c.Case).find("cut short") != std::string::npos) HangUp();
        std::string s = "stale";
        TPipeError err = piperrNone;
        EXPECT_FALSE(Client->ReadLenStr(s, &err)) << c.Case;
        EXPECT_EQ(err, piperrUnknown) << c.Case;
        EXPECT_EQ(s, "") << c.Case;
        TearDown();
        SetUp();
    }
}

TEST_F(PipeObjsTest, WritesToAPeerThatLeftFail) {
    Connect();
    HangUp();
    TPipeError err = piperrNone;
    uint32_t written = 0;
    const std::string big(1 << 20, 'x');
    EXPECT_FALSE(Client->Write(big.data(), static_cast<uint32_t>(big.size()), written, &err));
    EXPECT_EQ(err, piperrUnknown);
}

TEST_F(PipeObjsTest, AClientWithoutAServerHasNoConnection) {
    // A failed connect does not throw: the object exists with Success false, and its reads and
    // writes fail at once.
    TPipeClient c("Nobody", 0);
    EXPECT_FALSE(c.Success);
    EXPECT_EQ(c.FPipeName, "\\\\.\\pipe\\Nobody");
    std::string s;
    TPipeError err = piperrNone;
    EXPECT_FALSE(c.ReadLenStr(s, &err));
    EXPECT_EQ(err, piperrUnknown);
    EXPECT_FALSE(c.WriteStr("x", &err));
}

TEST_F(PipeObjsTest, ABusyPipeIsRetriedUntilAnInstanceFrees) {
    // The bare name reaches the same pipe as the prefixed one that TPipeClient builds.
    Listener = CreateNamedPipeServer("Busy", 1);
    const TPipeHandle first = OpenNamedPipe("Busy");  // takes the only instance
    ASSERT_NE(first, INVALID_PIPE_HANDLE);
    {
        TPipeClient c("Busy", 50);
        EXPECT_FALSE(c.Success) << "nothing frees within the time-out";
    }
    bool success = false;
    std::thread waiter([&] {
        TPipeClient c("Busy", 0);  // retries for 2000 ms
        // Read by the test after the join, so the two threads do not touch it at the same time.
        success = c.Success;
    });
    const TPipeHandle conn = ConnectNamedPipe(Listener, INFINITE);  // the service takes the first client
    waiter.join();
    EXPECT_TRUE(success);
    ClosePipe(conn);
    ClosePipe(first);
}
