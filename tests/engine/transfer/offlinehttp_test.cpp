// The offline-file sender and receiver against a scripted server of the
// test that answers each request as the case says: block uploads with the
// offsets a server asks for (resumed, refused, malformed, not advancing),
// downloads resumed into a temporary file, checked with MD5 before they
// replace the final path, and every failure code.
#include "engine/transfer/offlinehttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/transfer/httpresponse.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/testsupport.h"

namespace {

using transfertest::Md5;
using transfertest::ReadFile;
using transfertest::Exists;
using transfertest::ScriptedServer;

// Polls with real one-millisecond sleeps, so it keeps making progress while a test holds the clock
// still. After 20,000 tries, about twenty seconds or more, the condition gets one last look and
// its result is returned. A hang therefore shows up as a failed expectation, not a stuck test.
bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 20000; ++i) {
        if (cond()) return true;
        os::RealSleep(1);
    }
    return cond();
}

// The pattern repeats only every 253 bytes, because 7 and 253 share no factor. A block read from a
// wrong offset thus differs from the right one unless the error is a multiple of 253. With seed 0,
// offset 1000 starts with 7000 % 253 = 169, while offset 0 starts with 0. Different seeds shift
// the sequence.
std::string Gen(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) % 253);
    return s;
}

// Range here is the offset the sender is to continue from, not the one it has just sent. A server
// that accepts a block answers with the block's start plus its length, as in 1000 + 2048 = 3048. A
// nonzero code makes the answer a refusal.
std::string Answer(uint32_t range, uint32_t code = 0) {
    return "HTTP/1.1 200 OK\r\nUser-ReturnCode: " + std::to_string(code) + "\r\nRange: " + std::to_string(range) +
           "\r\nContent-Length: 0\r\n\r\n";
}

// The offset of a POST's Range line.
uint32_t RangeOf(const std::string& head) {
    // The prefix is 13 characters long, and strtoul stops at the dash after the first number, so
    // "Range: bytes=1000-" gives 1000. A request without the line gives the largest uint32_t,
    // which no offset expected in these tests equals.
    size_t at = head.find("Range: bytes=");
    return at == std::string::npos ? 0xFFFFFFFFu : uint32_t(std::strtoul(head.c_str() + at + 13, nullptr, 10));
}

// The code is stored before the counter goes up, so a test that has seen completes rise can read
// the code without a lock. Counting the calls, instead of setting a flag, lets the tests catch a
// second completion.
struct SendSink : COfflineSenderSink {
    void OnComplete(uint32_t c) override {
        code = int(c);
        ++completes;
    }
    void OnProgress(uint32_t total, uint32_t done, uint32_t start, uint32_t) override {
        std::lock_guard<std::mutex> g(mu);
        progress.push_back({total, done, start});
    }
    std::atomic<int> code{-1};
    std::atomic<int> completes{0};
    std::mutex mu;
    // Each entry is total, done and start, in that order; the last argument of the callback is
    // dropped. Lock mu to read it, since callbacks can arrive while the test's thread is running.
    std::vector<std::vector<uint32_t>> progress;
};

// Keeps the same order as the sending sink: the code and the path are in place before completes
// rises. The path is a plain string, so it is written under mu.
struct RecvSink : COfflineReceiverSink {
    void OnComplete(uint32_t c, const tag_st_str& tmp) override {
        code = int(c);
        std::lock_guard<std::mutex> g(mu);
        tmpPath = tmp.c_str();
        ++completes;
    }
    void OnProgress(uint32_t, uint32_t done, uint32_t start, uint32_t) override {
        std::lock_guard<std::mutex> g(mu);
        progress.push_back({done, start});
    }
    std::atomic<int> code{-1};
    std::atomic<int> completes{0};
    std::mutex mu;
    std::string tmpPath;
    std::vector<std::vector<uint32_t>> progress;
};

class OfflineSenderTest : public ::testing::Test {
protected:
    // Uploads data through the server; the completion code.
    int Upload(ScriptedServer& server, const std::string& data, uint32_t blockSize, uint32_t size = 0) {
        // The stream is a temporary that closes at the end of this statement. The bytes are
        // therefore on file before fopen opens it for the sender.
        std::ofstream(dir.File("up.bin"), std::ios::binary) << data;
        FILE* fp = std::fopen(dir.File("up.bin").c_str(), "rb");
        OfflineSendRequestInfo info;
        // A nonzero size overrides the real length, which lets a case promise more bytes than the
        // file holds. The file key remains the digest of the bytes actually written.
        info.dwFileSize = size ? size : uint32_t(data.size());
        info.bufFileKey.Assign(Md5(data).data(), 16);
        info.bufUKey.Assign("\x01\x02\xAB", 3);
        info.dwServerIP = htonl(INADDR_LOOPBACK);
        info.wServerPort = server.port();
        info.dwBlockSize = blockSize;
        EXPECT_TRUE(sender.Start(fp, info, &sink));
        EXPECT_TRUE(WaitFor([&] { return sink.completes.load() > 0; }));
        // Waiting until the sender has stopped before counting completions means a late second
        // callback would be caught as well. Since the sink and its counter belong to the fixture,
        // a test can call this helper only once.
        EXPECT_TRUE(WaitFor([&] { return !sender.IsRunning(); }));
        EXPECT_EQ(sink.completes.load(), 1);
        return sink.code.load();
    }
    testsupport::TempDir dir;
    SendSink sink;
    COfflineSender sender;
};

TEST_F(OfflineSenderTest, BlocksFollowTheOffsetsTheServerAsksFor) {
    const std::string data = Gen(5000);
    ScriptedServer server([&](const std::string& head, const std::string& body, int) {
        return Answer(RangeOf(head) + uint32_t(body.size()));
    });
    EXPECT_EQ(Upload(server, data, 2048), 0);
    auto heads = server.Heads();
    auto bodies = server.Bodies();
    ASSERT_EQ(heads.size(), 3u);
    // The first block is 1000 bytes although the block size is 2048; the configured size applies
    // from the second block on. The last one carries what is left: 5000 - 3048 = 1952.
    const uint32_t starts[] = {0, 1000, 3048};
    const size_t lens[] = {1000, 2048, 1952};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(RangeOf(heads[i]), starts[i]);
        EXPECT_EQ(bodies[i], data.substr(starts[i], lens[i]));
        std::string bmd5 = http::HexUpper(Md5(bodies[i]).data(), 16);
        // The filekey is the digest of the whole file and is the same in each request, while bmd5
        // covers just the block in that request's body. The three key bytes 01 02 AB appear as
        // upper-case hex.
        const std::string line = "POST /?ver=3881&ukey=0102AB&filekey=" + http::HexUpper(Md5(data).data(), 16) +
                                 "&filesize=5000&bmd5=" + bmd5 + " HTTP/1.1\r\n";
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not scan the rest of the head.
        EXPECT_EQ(heads[i].rfind(line, 0), 0u) << heads[i];
        EXPECT_NE(heads[i].find("Host: 127.0.0.1\r\n"), std::string::npos);
        EXPECT_NE(heads[i].find("Content-Length: " + std::to_string(lens[i]) + "\r\n"), std::string::npos);
    }
    std::lock_guard<std::mutex> g(sink.mu);
    ASSERT_FALSE(sink.progress.empty());
    EXPECT_EQ(sink.progress.back(), (std::vector<uint32_t>{5000, 5000, 0}));
}

TEST_F(OfflineSenderTest, AServerHoldingPartOfTheFileResumesIt) {
    testsupport::LogCapture log;
    const std::string data = Gen(5000, 3);
    ScriptedServer server([&](const std::string& head, const std::string& body, int index) {
        // The first answer asks for 3000 although only bytes 0 to 999 were sent, as a server would
        // that already holds more. The sender has to jump there. The remaining 2000 bytes fit into
        // one block of 4096, hence two requests in all.
        return Answer(index == 0 ? 3000 : RangeOf(head) + uint32_t(body.size()));
    });
    EXPECT_EQ(Upload(server, data, 4096), 0);
    auto heads = server.Heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(RangeOf(heads[1]), 3000u);
    EXPECT_EQ(server.Bodies()[1], data.substr(3000));
    EXPECT_TRUE(log.Contains("OfflineSender", "上传时发现断点续传"));
    std::lock_guard<std::mutex> g(sink.mu);
    // The third value is 3000 and not 0: the reported start moves to the resume point, so progress
    // can tell bytes sent now from bytes the server already had.
    EXPECT_EQ(sink.progress.back(), (std::vector<uint32_t>{5000, 5000, 3000}));
}

TEST_F(OfflineSenderTest, AnswersThatEndTheUpload) {
    struct Case {
        const char* name;
        std::string answer;
        int code;
        // The expected ServerCode(); 0 means the case does not check it. For a refusal it is the
        // server's own code or the HTTP status. For a malformed answer it tells which part failed:
        // 111 the status line, 222 the return code, 333 the range.
        uint32_t server;
    };
    // Several rows guard against matching text anywhere in the head: a 500 whose reason contains
    // "200 OK" must fail, and a 200 with 404 in another header must succeed. "1e3" must not be
    // read as 1, and an answer of 0 after a block from 0 must not cause the same block to be sent
    // again.
    const Case cases[] = {
        {"refused with a code", Answer(1000, 5), 2, 5},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 2, 404},
        {"500 that mentions 200 OK", "HTTP/1.1 500 not 200 OK\r\nUser-ReturnCode: 0\r\nRange: 1000\r\n\r\n", 3, 111},
        {"404 only in a header", "HTTP/1.1 200 OK\r\nX-Note: 404\r\nUser-ReturnCode: 0\r\nRange: 1000\r\n\r\n", 0, 0},
        {"no code", "HTTP/1.1 200 OK\r\nRange: 1000\r\n\r\n", 3, 222},
        {"no range", "HTTP/1.1 200 OK\r\nUser-ReturnCode: 0\r\n\r\n", 3, 333},
        {"range not a number", "HTTP/1.1 200 OK\r\nUser-ReturnCode: 0\r\nRange: 1e3\r\n\r\n", 3, 333},
        {"range beyond the file", Answer(9999), 3, 0},
        {"range that does not advance", Answer(0), 3, 333},
        {"not a status line", "HTTP/1.1 2000K\r\n\r\n", 3, 111},
        {"answer longer than its buffer", "HTTP/1.1 200 OK\r\nX: " + std::string(21000, 'a'), 6, 0},
        {"closed", "CLOSE", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendSink s;
        COfflineSender one;
        ScriptedServer server([&](const std::string& head, const std::string& body, int index) {
            // Only the first answer is scripted. Later ones accept each block, so the one row that
            // expects success can send its second 1000 bytes and finish.
            return index == 0 ? c.answer : Answer(RangeOf(head) + uint32_t(body.size()));
        });
        std::ofstream(dir.File("c.bin"), std::ios::binary) << Gen(2000);
        OfflineSendRequestInfo info;
        info.dwFileSize = 2000;
        info.dwServerIP = htonl(INADDR_LOOPBACK);
        info.wServerPort = server.port();
        info.dwBlockSize = 1000;
        ASSERT_TRUE(one.Start(std::fopen(dir.File("c.bin").c_str(), "rb"), info, &s));
        ASSERT_TRUE(WaitFor([&] { return s.completes.load() > 0 && !one.IsRunning(); }));
        EXPECT_EQ(s.completes.load(), 1);
        EXPECT_EQ(s.code.load(), c.code);
        if (c.server) {
            EXPECT_EQ(one.ServerCode(), c.server);
        }
    }
}

TEST_F(OfflineSenderTest, StartsAndFailuresOfItsOwn) {
    OfflineSendRequestInfo info;
    // A missing file or sink makes Start return false without a callback. The file is then still
    // the caller's, which is why the test closes it here but not after a successful Start.
    EXPECT_FALSE(sender.Start(nullptr, info, &sink));
    FILE* fp = std::tmpfile();
    EXPECT_FALSE(sender.Start(fp, info, nullptr));
    std::fclose(fp);
    EXPECT_EQ(sink.completes.load(), 0);
    {
        // Nobody listens.
        SendSink s;
        COfflineSender one;
        uint16_t port;
        {
            // This server exists only to obtain a port. Once it is destroyed the port has no
            // listener, so connecting fails and the completion code is 1.
            ScriptedServer gone([](const std::string&, const std::string&, int) { return std::string(); });
            port = gone.port();
        }
        info.dwFileSize = 10;
        info.dwServerIP = htonl(INADDR_LOOPBACK);
        info.wServerPort = port;
        std::ofstream(dir.File("n.bin"), std::ios::binary) << Gen(10);
        ASSERT_TRUE(one.Start(std::fopen(dir.File("n.bin").c_str(), "rb"), info, &s));
        ASSERT_TRUE(WaitFor([&] { return s.completes.load() > 0; }));
        EXPECT_EQ(s.code.load(), 1);
    }
    // A server block size of 0 ends the upload instead of asking for nothing for ever.
    ScriptedServer server([&](const std::string& head, const std::string& body, int) {
        return Answer(RangeOf(head) + uint32_t(body.size()));
    });
    // The first block does not depend on the block size, so one request still goes out. The server
    // then asks for more, the next block would be empty, and the upload ends with 3 after that
    // single request.
    EXPECT_EQ(Upload(server, Gen(3000), 0), 3);
    EXPECT_EQ(server.Heads().size(), 1u);
}

TEST_F(OfflineSenderTest, AFileShorterThanItsSizeIsAReadFailure) {
    ScriptedServer server([&](const std::string& head, const std::string& body, int) {
        return Answer(RangeOf(head) + uint32_t(body.size()));
    });
    // The file holds 1500 bytes but 4000 are promised. The block at 0 is complete; the one at 1000
    // needs 1000 bytes and finds 500, which ends the upload with 7.
    EXPECT_EQ(Upload(server, Gen(1500), 1000, 4000), 7);
}

TEST_F(OfflineSenderTest, SilenceForTwentySecondsEndsTheUpload) {
    testsupport::ScopedManualClock clock;
    // An empty answer leaves the connection open and silent, unlike "CLOSE", which ends an upload
    // with a different code.
    ScriptedServer server([](const std::string&, const std::string&, int) { return std::string(); });
    std::ofstream(dir.File("s.bin"), std::ios::binary) << Gen(100);
    OfflineSendRequestInfo info;
    info.dwFileSize = 100;
    info.dwServerIP = htonl(INADDR_LOOPBACK);
    info.wServerPort = server.port();
    ASSERT_TRUE(sender.Start(std::fopen(dir.File("s.bin").c_str(), "rb"), info, &sink));
    // The request must have arrived before the clock moves, so that the time advanced below counts
    // as waiting for the answer.
    ASSERT_TRUE(WaitFor([&] { return server.Heads().size() == 1; }));
    clock->Advance(19999);
    // Real time for the sender's thread to notice the new clock value. Without it the check that
    // nothing has ended yet could pass just because the thread had not run.
    os::RealSleep(30);
    EXPECT_EQ(sink.completes.load(), 0);
    // 19999 + 2 = 20001 ms, just past the limit, so the two checks pin it from both sides.
    clock->Advance(2);
    ASSERT_TRUE(WaitFor([&] { return sink.completes.load() == 1; }));
    EXPECT_EQ(sink.code.load(), 5);
}

// ---- receiver ----

std::string Partial(const std::string& data, uint32_t from, const std::string& extra = "") {
    return "HTTP/1.1 206 Partial Content\r\nUser-ReturnCode: 0\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) + "\r\n" + extra +
           "Content-Length: " + std::to_string(data.size() - from) + "\r\n\r\n" + data.substr(from);
}

// finalPath and tmpPath are initialised from the members above them, so the declaration order
// matters: dir first, then finalPath, then tmpPath.
class OfflineReceiverTest : public ::testing::Test {
protected:
    // Downloads into final.bin through final.bin.oftmp; the completion code.
    int Download(ScriptedServer& server, const std::string& expectMd5, COfflineReceiver& receiver, RecvSink& s) {
        OfflineRecvRequestInfo info;
        info.bufRKey.Assign("\xCA\xFE", 2);
        // An empty digest leaves bufMD5 unset, for cases that end before there is anything to
        // check.
        if (!expectMd5.empty()) info.bufMD5.Assign(expectMd5.data(), int(expectMd5.size()));
        info.dwServerIP = htonl(INADDR_LOOPBACK);
        info.wServerPort = server.port();
        info.strFinalPath = finalPath.c_str();
        EXPECT_TRUE(receiver.Start(info, &s, tag_st_str(tmpPath.c_str())));
        EXPECT_TRUE(WaitFor([&] { return s.completes.load() > 0; }));
        EXPECT_TRUE(WaitFor([&] { return !receiver.IsRunning(); }));
        EXPECT_EQ(s.completes.load(), 1);
        return s.code.load();
    }
    testsupport::TempDir dir;
    std::string finalPath = dir.File("final.bin");
    std::string tmpPath = finalPath + ".oftmp";
};

TEST_F(OfflineReceiverTest, ADownloadIsCheckedThenMoved) {
    const std::string data = Gen(300000, 1);
    ScriptedServer server([&](const std::string& head, const std::string&, int) {
        return Partial(data, RangeOf(head));
    });
    RecvSink s;
    {
        // The inner scope destroys the receiver before the files are examined, so the checks see
        // what it leaves behind.
        COfflineReceiver receiver;
        EXPECT_EQ(Download(server, Md5(data), receiver, s), 0);
    }
    EXPECT_EQ(ReadFile(finalPath), data);
    EXPECT_FALSE(Exists(tmpPath));
    // Compares the whole request, so a change to the header order or spelling fails here. With no
    // temporary file present the range starts at 0 and is left open-ended.
    EXPECT_EQ(server.Heads()[0],
              "GET /?ver=3881&rkey=CAFE HTTP/1.1\r\nUser-Agent: YloClient\r\nHost: 127.0.0.1\r\nConnection: "
              "Keep-Alive\r\nContent-Length: 0\r\nRange: bytes=0-\r\n\r\n");
    std::lock_guard<std::mutex> g(s.mu);
    ASSERT_FALSE(s.progress.empty());
    EXPECT_EQ(s.progress.back()[0], 300000u);
}

TEST_F(OfflineReceiverTest, ATemporaryFileIsResumedOrCutToTheServersStart) {
    const std::string data = Gen(9000, 2);
    struct Case {
        const char* name;
        uint32_t have;
        uint32_t serverFrom;  // the start the server answers with
    };
    // Both requests ask from 4000, the length of the temporary file. In the second case the server
    // starts at 2500 instead, so the file must be cut to 2500 before the 6500 body bytes are
    // added, giving 9000. Appending without the cut would give 10500 bytes and a wrong digest.
    const Case cases[] = {{"resumed at its length", 4000, 4000}, {"cut to an earlier start", 4000, 2500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(tmpPath, std::ios::binary) << data.substr(0, c.have);
        ScriptedServer server([&](const std::string&, const std::string&, int) { return Partial(data, c.serverFrom); });
        RecvSink s;
        {
            COfflineReceiver receiver;
            EXPECT_EQ(Download(server, Md5(data), receiver, s), 0);
        }
        EXPECT_EQ(RangeOf(server.Heads()[0]), c.have);
        EXPECT_EQ(ReadFile(finalPath), data);
    }
}

TEST_F(OfflineReceiverTest, AMismatchedDigestNeverTouchesTheFinalFile) {
    const std::string data = Gen(5000, 4);
    std::ofstream(finalPath, std::ios::binary) << "precious";
    ScriptedServer server([&](const std::string& head, const std::string&, int) { return Partial(data, RangeOf(head)); });
    RecvSink s;
    {
        COfflineReceiver receiver;
        EXPECT_EQ(Download(server, Md5("something else"), receiver, s), 10);
    }
    EXPECT_EQ(ReadFile(finalPath), "precious");
    // The temporary file has to go too: if it stayed, a later download would resume from bytes
    // that have already failed the check.
    EXPECT_FALSE(Exists(tmpPath));
}

TEST_F(OfflineReceiverTest, HeadsThatEndTheDownload) {
    const std::string data = Gen(3000, 5);
    struct Case {
        const char* name;
        std::string answer;
        int code;
    };
    // The status number decides, not the reason text, so "206 P" is accepted while "500 200 OK" is
    // not. A start of 10 is refused although it lies inside the 3000 bytes, because with nothing
    // held yet it would leave a gap at 0 to 9. The last head has no blank line and outgrows the
    // limit on a head's length.
    const Case cases[] = {
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", 2},
        {"500", "HTTP/1.1 500 Oops\r\n\r\n", 3},
        {"200 OK only in the reason", "HTTP/1.1 500 200 OK\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 0-2999/3000\r\n\r\n", 3},
        {"refused with a code", "HTTP/1.1 206 P\r\nUser-ReturnCode: 7\r\nContent-Range: bytes 0-2999/3000\r\n\r\n", 2},
        {"no code", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-2999/3000\r\n\r\n", 3},
        {"no range", "HTTP/1.1 206 P\r\nUser-ReturnCode: 0\r\n\r\n", 3},
        {"range not a number", "HTTP/1.1 206 P\r\nUser-ReturnCode: 0\r\nContent-Range: bytes x-2999/3000\r\n\r\n", 3},
        {"no size", "HTTP/1.1 206 P\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 0-2999\r\n\r\n", 3},
        {"start beyond the size", "HTTP/1.1 206 P\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 4000-2999/3000\r\n\r\n", 3},
        {"start beyond what the file holds", "HTTP/1.1 206 P\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 10-2999/3000\r\n\r\n", 3},
        {"head too long", "HTTP/1.1 206 P\r\nX: " + std::string(11000, 'a'), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const std::string&, const std::string&, int) { return c.answer; });
        RecvSink s;
        COfflineReceiver receiver;
        EXPECT_EQ(Download(server, "", receiver, s), c.code);
        EXPECT_FALSE(Exists(finalPath));
    }
}

TEST_F(OfflineReceiverTest, ACloseOrSilenceInTheBodyEndsIt) {
    testsupport::ScopedManualClock clock;
    const std::string data = Gen(3000, 6);
    // Cuts the whole answer, head included, to 1500 bytes. The head still announces 3000 body
    // bytes, so the receiver goes on waiting for the rest.
    const std::string half = Partial(data, 0).substr(0, 1500);
    {
        ScriptedServer server([&](const std::string&, const std::string&, int) { return half; });
        RecvSink s;
        COfflineReceiver receiver;
        OfflineRecvRequestInfo info;
        info.dwServerIP = htonl(INADDR_LOOPBACK);
        info.wServerPort = server.port();
        info.strFinalPath = finalPath.c_str();
        ASSERT_TRUE(receiver.Start(info, &s, tag_st_str(tmpPath.c_str())));
        ASSERT_TRUE(WaitFor([&] { return server.Heads().size() == 1; }));
        // Lets the receiver take in the partial body before the clock moves. Bytes read after the
        // advance would restart the silence count, and the 2 ms step below would then not reach
        // the limit.
        os::RealSleep(30);
        clock->Advance(19999);
        os::RealSleep(30);
        EXPECT_EQ(s.completes.load(), 0);
        clock->Advance(2);
        ASSERT_TRUE(WaitFor([&] { return s.completes.load() == 1; }));
        // Silence within the body gives 4, the same code as the early close below; the sender
        // reports its silence as 5.
        EXPECT_EQ(s.code.load(), 4);
    }
    EXPECT_FALSE(Exists(tmpPath));
    {
        ScriptedServer server([&](const std::string&, const std::string&, int) { return std::string("CLOSE"); });
        RecvSink s;
        COfflineReceiver receiver;
        OfflineRecvRequestInfo info;
        info.dwServerIP = htonl(INADDR_LOOPBACK);
        info.wServerPort = server.port();
        ASSERT_TRUE(receiver.Start(info, &s, tag_st_str(tmpPath.c_str())));
        ASSERT_TRUE(WaitFor([&] { return s.completes.load() == 1; }));
        EXPECT_EQ(s.code.load(), 4);
    }
}

// Answers the one request with a head, then drips the body a byte every
// 5 ms (or sends nothing more) until the client goes.
class DrippingServer {
public:
    DrippingServer(std::string head, bool drip) : m_head(std::move(head)), m_drip(drip) {
        // Fills in m_port, so port() is valid once the constructor returns. The thread starts in
        // the constructor's body, after the members declared below it have been initialised.
        m_listen = transfertest::ListenLoopback(1, m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~DrippingServer() {
        // The flag ends the loops in Serve within about one 5 ms poll. Joining before the
        // listening socket is closed keeps the thread from polling a descriptor that is gone.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    int Dripped() const { return m_dripped.load(); }

private:
    void Serve() {
        int conn = -1;
        // Each wait is a short poll so that m_stop is seen even if nobody connects. The loop
        // leaves conn at -1 only when stopping, in which case the loops below do not run and the
        // close is skipped.
        while (!m_stop && conn < 0) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) conn = ::accept(m_listen, nullptr, nullptr);
        }
        std::string in;
        char buf[4096];
        while (!m_stop && in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            ssize_t got = ::recv(conn, buf, sizeof buf, 0);
            if (got <= 0) break;
            in.append(buf, size_t(got));
        }
        ::send(conn, m_head.data(), m_head.size(), MSG_NOSIGNAL);
        while (!m_stop) {
            if (m_drip) {
                // MSG_NOSIGNAL turns a send to a departed client into an error return; without it
                // SIGPIPE could end the whole test process.
                if (::send(conn, "d", 1, MSG_NOSIGNAL) != 1) break;
                ++m_dripped;
            }
            // This poll also sets the pace of the drip: it waits up to 5 ms of real time, whatever
            // the manual clock says. A recv result of 0 or less means that the client has gone.
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && ::recv(conn, buf, sizeof buf, 0) <= 0) break;
        }
        if (conn >= 0) ::close(conn);
    }

    std::string m_head;
    bool m_drip;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_dripped{0};
};

TEST_F(OfflineReceiverTest, ADownloadIsHeldToTheFilesSizeAndItsDeadline) {
    testsupport::ScopedManualClock clock;
    const std::string range = "HTTP/1.1 206 P\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 0-99999/100000\r\n";
    struct Case {
        const char* name;
        std::string head;
        bool drip;
        int code;
        // When false, the request carries size 0 marked as unknown, and dwMaxFileSize is the limit
        // instead. The dripping case has a known size of 100000, above that bound of 99999, and
        // still runs, so the bound does not apply to known sizes.
        bool sizeKnown = true;  // else bounded to 99,999 bytes
    };
    const Case cases[] = {
        // Refused at the head: the body is never waited for.
        {"Content-Length past the file's rest", range + "Content-Length: 100001\r\n\r\n", false, 3},
        {"size unknown, the server's past the bound", range + "Content-Length: 100000\r\n\r\n", false, 3, false},
        // Bytes keep coming, so the silence limit never strikes; the deadline does.
        {"dripped past the deadline", range + "Content-Length: 100000\r\n\r\n", true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            DrippingServer server(c.head, c.drip);
            RecvSink s;
            COfflineReceiver receiver;
            OfflineRecvRequestInfo info;
            info.dwFileSize = c.sizeKnown ? 100000 : 0;
            info.bFileSizeKnown = c.sizeKnown;
            info.dwMaxFileSize = 99999;
            info.dwDeadlineMs = 10000;
            info.dwServerIP = htonl(INADDR_LOOPBACK);
            info.wServerPort = server.port();
            info.strFinalPath = finalPath.c_str();
            ASSERT_TRUE(receiver.Start(info, &s, tag_st_str(tmpPath.c_str())));
            if (c.drip) {
                // Twenty bytes sent show that the body is under way before the clock moves. At 5
                // ms a byte the full 100000 would take over eight minutes, so the download cannot
                // complete first.
                ASSERT_TRUE(WaitFor([&] { return server.Dripped() >= 20; }));
                // At exactly 10000 ms the download is still allowed; one more millisecond ends it.
                // This stays below the twenty-second silence limit, so only the deadline can be
                // the cause.
                clock->Advance(10000);
                os::RealSleep(50);
                EXPECT_EQ(s.completes.load(), 0);
                clock->Advance(1);
            }
            ASSERT_TRUE(WaitFor([&] { return s.completes.load() == 1; }));
            EXPECT_EQ(s.code.load(), c.code);
        }
        EXPECT_FALSE(Exists(tmpPath));
        EXPECT_FALSE(Exists(finalPath));
    }
}

TEST_F(OfflineReceiverTest, ATemporaryFileLongerThanTheFileFailsAtOnce) {
    std::ofstream(tmpPath, std::ios::binary) << Gen(200);
    RecvSink s;
    COfflineReceiver receiver;
    OfflineRecvRequestInfo info;
    info.dwFileSize = 100;
    info.bFileSizeKnown = true;
    // Start returns true even though the transfer fails: the failure is reported through the sink,
    // before Start returns, so no wait is needed. No server address is set, as 200 bytes held
    // against a size of 100 settle the matter without a connection.
    EXPECT_TRUE(receiver.Start(info, &s, tag_st_str(tmpPath.c_str())));
    EXPECT_EQ(s.completes.load(), 1);
    EXPECT_EQ(s.code.load(), 8);
    EXPECT_FALSE(receiver.IsRunning());
}

}  // namespace
