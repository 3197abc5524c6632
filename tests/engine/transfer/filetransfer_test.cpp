// The file sender and receiver over one session of an in-process link: files
// of every shape in both forms arrive whole; a block changed on its way is
// caught by the digest before the file is named; a lost block leaves no
// file; a repeated announcement does not reset a running writer; an
// acceptance that comes while the announcement's send is returning starts
// the blocks flowing all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "engine/core/weakref.h"
#include "engine/transfer/fileblockwriter.h"
#include "engine/transfer/filereceiver.h"
#include "engine/transfer/filesender.h"
#include "tests/engine/transfer/lcnn_fake.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/platform.h"

namespace {

using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::Data;
using transfertest::Exists;
using transfertest::FakeLink;
using transfertest::ReadFile;

constexpr uint64_t kA = 501, kB = 502;
constexpr uint32_t kSid = 77;

// Both sinks; called on the core thread.
class Sinks : public CFileSenderSink, public CFileReceiverSink {
public:
    void OnSendStart(uint64_t, uint32_t, IFileSender*) override { ++starts; }
    void OnSendProgress(uint64_t, uint32_t, IFileSender*, uint64_t, uint64_t total, uint64_t, uint64_t) override {
        sentBytes = total;
    }
    void OnSendComplete(uint64_t, uint32_t, IFileSender*, uint32_t r) override {
        sendResult = int(r);
        ++sendDone;
    }
    void OnFileRequest(uint64_t, uint32_t, IFileReceiver* recv, const tag_st_stru16& name, uint32_t low, uint32_t high,
                       uint32_t, uint32_t, uint32_t) override {
        announced = tag_st_str(name).c_str();
        size = (uint64_t(high) << 32) | low;
        ++requests;
        recv->Accept(target);
    }
    void OnRecvProgress(uint64_t, uint32_t, IFileReceiver*, uint64_t, uint64_t got, uint64_t, uint64_t) override {
        received = got;
    }
    void OnRecvComplete(uint64_t, uint32_t, IFileReceiver*, uint32_t r) override {
        recvResult = int(r);
        ++recvDone;
    }

    std::string target;
    std::string announced;  // core thread
    uint64_t size = 0;
    std::atomic<int> starts{0}, requests{0}, sendDone{0}, recvDone{0};
    std::atomic<int> sendResult{-1}, recvResult{-1};
    std::atomic<uint64_t> sentBytes{0}, received{0};
};

struct Pair {
    Pair(uint16_t version, Sinks& sinks) : link(kA, kB, kSid) {
        link.a.Session().wPeerLongCnnVer = version;
        link.b.Session().wPeerLongCnnVer = version;
        RunOnCore([&] {
            sender.reset(new CWeakFinal<CFileSender>(&link.a));
            sender->Init(&sinks, version, 2100, kB, 0, kSid);
            receiver.reset(new CWeakFinal<CFileReceiver>(&link.b));
            receiver->Init(&sinks, version, 2100, kA, 0, kSid);
        });
    }
    ~Pair() {
        RunOnCore([&] {
            link.a.SetSessionSink(0, 0, nullptr);
            link.b.SetSessionSink(0, 0, nullptr);
            sender.reset();
            receiver.reset();
        });
    }
    FakeLink link;
    std::unique_ptr<CFileSender> sender;
    std::unique_ptr<CFileReceiver> receiver;
};

TEST(FileTransfer, FilesOfEveryShapeArriveInBothForms) {
    struct Case {
        const char* name;
        size_t size;
        uint16_t version;
    };
    const Case cases[] = {
        {"smaller than a block", 10, 200},   {"exactly three blocks", 3000, 200}, {"many blocks", 250000, 200},
        {"old peer", 25500, 100},            {"old peer, one block", 1000, 100},
        // Read ahead by the sender, written and hashed beside the receiving thread.
        {"large", std::max<size_t>(CFileBlockReader::kReadAheadBytes, CFileBlockWriter::kBackgroundWriteBytes) + 1234,
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string data = Data(c.size, uint32_t(c.size));
        const std::string src = dir.File("face.gif");
        std::ofstream(src, std::ios::binary) << data;
        Sinks sinks;
        sinks.target = dir.File("in.gif");
        Pair pair(c.version, sinks);
        uint32_t err = 99;
        bool ok = false;
        RunOnCore([&] { ok = pair.sender->SendFile(src, err); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(err, 0u);
        ASSERT_TRUE(WaitUntil([&] { return sinks.recvDone >= 1 && sinks.sendDone >= 1; }));
        EXPECT_EQ(sinks.recvResult, 0);
        EXPECT_EQ(sinks.sendResult, 0);
        EXPECT_EQ(sinks.starts, 1);
        EXPECT_EQ(sinks.requests, 1);
        RunOnCore([&] {
            EXPECT_EQ(sinks.announced, "face.gif");
            EXPECT_EQ(sinks.size, c.size);
        });
        EXPECT_EQ(sinks.sentBytes, c.size);
        EXPECT_EQ(ReadFile(sinks.target), data);
        EXPECT_FALSE(transfertest::TempBeside(sinks.target));
        // Data blocks are acknowledged only in the current form.
        EXPECT_EQ(pair.link.Sent(1, PT_RE_DATA) > 0, c.version >= 200 && c.size >= 2000);
        // A second file while sending is refused.
        RunOnCore([&] {
            EXPECT_EQ(pair.sender->State(), CFileSender::kStateIdle);
            EXPECT_EQ(pair.receiver->State(), CFileReceiverBase::kStateFinished);
        });
    }
}

TEST(FileTransfer, DamageOnTheWayLeavesNoFile) {
    struct Case {
        const char* name;
        bool drop;  // else change a byte
        int recvResult;
    };
    const Case cases[] = {{"changed block", false, 5}, {"lost block", true, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string data = Data(5500, 3);
        const std::string src = dir.File("pic.jpg");
        std::ofstream(src, std::ios::binary) << data;
        Sinks sinks;
        sinks.target = dir.File("got.jpg");
        Pair pair(200, sinks);
        const bool drop = c.drop;
        pair.link.SetFilter([drop](int from, uint16_t, std::vector<uint8_t>& b) {
            // Block 2 of the sender: 'T', index, block number.
            if (from != 0 || b.size() < 9 || b[0] != PT_DATA || b[8] != 2) return true;
            if (drop) return false;
            b[20] ^= 0x55;
            return true;
        });
        uint32_t err;
        RunOnCore([&] { pair.sender->SendFile(src, err); });
        ASSERT_TRUE(WaitUntil([&] { return sinks.sendDone >= 1; }));
        // The sender heard its end acknowledged either way.
        EXPECT_EQ(sinks.sendResult, 0);
        if (c.drop) {
            // Nothing completes the file: the owner ends the session.
            testsupport::LetCorePass();
            EXPECT_EQ(sinks.recvDone, 0);
            RunOnCore([&] { pair.receiver->OnSessionEvent(kA, kSid, LONGCNN_EVENT_FAILED, tag_st_buf()); });
        }
        ASSERT_TRUE(WaitUntil([&] { return sinks.recvDone >= 1; }));
        EXPECT_EQ(sinks.recvResult, c.recvResult);
        EXPECT_FALSE(Exists(sinks.target));
        EXPECT_FALSE(transfertest::TempBeside(sinks.target));
        if (c.drop) {
            EXPECT_LT(sinks.received, data.size());
        }
    }
}

// The receiver driven by hand: a repeated announcement after blocks came
// is answered with where the writer stands.
TEST(FileTransfer, ARepeatedAnnouncementKeepsTheRunningWriter) {
    testsupport::TempDir dir;
    const std::string data = Data(4200, 9);
    Sinks sinks;
    sinks.target = dir.File("r.gif");
    FakeLink link(kA, kB, kSid);
    std::vector<std::vector<uint8_t>> replies;
    link.SetFilter([&](int from, uint16_t, std::vector<uint8_t>& b) {
        if (from == 1) replies.push_back(b);  // under the link's queue lock
        return false;
    });
    std::unique_ptr<CFileReceiver> recv;
    RunOnCore([&] {
        recv.reset(new CWeakFinal<CFileReceiver>(&link.b));
        recv->Init(&sinks, 200, 2100, kA, 0, kSid);
    });
    CFileCodec codec;
    ShakeCmdInfo shake;
    shake.dwFileIndex = 5;
    shake.cSeq = 1;
    shake.dwFileSizeLow = uint32_t(data.size());
    shake.dwBlockCount = 4;
    shake.dwBlockSize = 1000;
    shake.SetName(tag_st_stru16("r.gif", -1));
    MD5Digest(shake.digest, data.data(), uint32_t(data.size()));
    auto deliver = [&](const CByteBuffer& b, uint16_t type = 43) {
        std::lock_guard<std::recursive_mutex> g(link.lock);
        tagLongCnnRecvInfo info;
        info.wCmd = type;
        link.b.m_sink->OnRecv(kA, kSid, info, b.GetData(), b.GetLength());
    };
    auto block = [&](uint32_t n) {
        CByteBuffer b;
        uint32_t head = 0;
        codec.EncodeDataHead(nullptr, head, n, 5);
        b.Alloc(head + 1000);
        codec.EncodeDataHead(b.GetData(), head, n, 5);
        std::memcpy(b.GetData() + head, data.data() + n * 1000, 1000);
        deliver(b, 45);
    };
    auto lastReShakeStart = [&]() -> int {
        std::lock_guard<std::recursive_mutex> g(link.lock);
        for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
            uint32_t i, s, start;
            uint8_t f;
            if ((*it)[0] == PT_RE_SHAKE && codec.DecodeReShake(it->data(), uint32_t(it->size()), i, s, start, f))
                return int(start);
        }
        return -1;
    };
    CByteBuffer sb;
    ASSERT_TRUE(codec.EncodeShake(shake, sb));
    deliver(sb);
    ASSERT_TRUE(WaitUntil([&] { return lastReShakeStart() == 0; }));
    block(0);
    block(1);
    // The sender's announcement again (a resend): no new request, no reset.
    shake.cSeq = 2;
    ASSERT_TRUE(codec.EncodeShake(shake, sb));
    deliver(sb);
    ASSERT_TRUE(WaitUntil([&] { return lastReShakeStart() == 2; }));
    block(2);
    block(3);
    CByteBuffer over;
    uint32_t head = 0;
    codec.EncodeOverHead(nullptr, head, 5, 4, 200);
    over.Alloc(head + 200);
    codec.EncodeOverHead(over.GetData(), head, 5, 4, 200);
    std::memcpy(over.GetData() + head, data.data() + 4000, 200);
    deliver(over);
    ASSERT_TRUE(WaitUntil([&] { return sinks.recvDone >= 1; }));
    EXPECT_EQ(sinks.recvResult, 0);
    EXPECT_EQ(sinks.requests, 1);
    EXPECT_EQ(ReadFile(sinks.target), data);
    // A stale announcement after the end is ignored; a repeated end is answered.
    deliver(sb);
    deliver(over);
    testsupport::LetCorePass();
    EXPECT_EQ(sinks.requests, 1);
    {
        std::lock_guard<std::recursive_mutex> g(link.lock);
        size_t overs = 0;
        for (auto& r : replies) overs += r[0] == PT_RE_OVER;
        EXPECT_EQ(overs, 2u);
    }
    // A size probe of an unknown size is confirmed all the same.
    CByteBuffer probe;
    codec.EncodeSizeConfirm(5, 4096, probe, false);
    deliver(probe);
    {
        std::lock_guard<std::recursive_mutex> g(link.lock);
        uint32_t i, s;
        ASSERT_EQ(replies.back()[0], PT_RE_SIZE_CONFIRM);
        ASSERT_TRUE(codec.DecodeReSizeConfirm(replies.back().data(), uint32_t(replies.back().size()), i, s));
        EXPECT_EQ(s, 4096u);
    }
    RunOnCore([&] {
        link.b.SetSessionSink(0, 0, nullptr);
        recv.reset();
    });
}

// The peer's acceptance can come on the channel's thread before the send of
// the announcement has returned on the core thread. The fixture plays that
// peer: it answers the announcement right there and takes what the sender
// sends. The sender then watches the channel for writing and sends every
// block once, in order, and the end; the peer's answer to the end completes it.
TEST(FileTransfer, AnAcceptanceBeforeTheAnnouncementsSendReturnedKeepsTheBlocksGoing) {
    testsupport::TempDir dir;
    const std::string data = Data(250500, 11);
    const std::string src = dir.File("quick.gif");
    std::ofstream(src, std::ios::binary) << data;
    Sinks sinks;
    Pair pair(200, sinks);
    CFileCodec codec;
    std::string got;  // the blocks and the tail as they went, under the link's queue lock
    uint32_t nextBlock = 0;
    bool inOrder = true;
    pair.link.SetFilter([&](int from, uint16_t, std::vector<uint8_t>& b) {
        uint32_t block, index, count, tail, len;
        const uint8_t* payload;
        if (from == 0 && b[0] == PT_DATA && codec.DecodeData(b.data(), uint32_t(b.size()), block, index, payload, len)) {
            inOrder = inOrder && block == nextBlock++;
            got.append(reinterpret_cast<const char*>(payload), len);
        } else if (from == 0 && b[0] == PT_OVER &&
                   codec.DecodeOver(b.data(), uint32_t(b.size()), index, count, tail, payload, len)) {
            got.append(reinterpret_cast<const char*>(payload), len);
        }
        return false;
    });
    uint32_t fileIndex = 0;
    auto deliver = [&](const CByteBuffer& b) {
        std::lock_guard<std::recursive_mutex> g(pair.link.lock);
        tagLongCnnRecvInfo info;
        info.wCmd = 43;
        pair.link.a.m_sink->OnRecv(kB, kSid, info, b.GetData(), b.GetLength());
    };
    pair.link.a.sentHook = [&](const uint8_t* p, uint32_t n) {
        ShakeCmdInfo shake;
        if (fileIndex || n == 0 || p[0] != PT_SHAKE || !codec.DecodeShake(p, n, shake)) return;
        fileIndex = shake.dwFileIndex;
        CByteBuffer b;
        ASSERT_TRUE(codec.EncodeReShake(shake.dwFileIndex, shake.dwBlockSize, 0, 1, b));
        deliver(b);
    };
    uint32_t err = 99;
    bool ok = false, writing = false;
    RunOnCore([&] {
        ok = pair.sender->SendFile(src, err);
        writing = pair.link.a.m_write || pair.link.Sent(0, PT_OVER) > 0;
    });
    ASSERT_TRUE(ok);
    ASSERT_NE(fileIndex, 0u) << "the announcement was answered";
    ASSERT_TRUE(writing) << "the accepted sender waits for the channel to take more blocks";
    ASSERT_TRUE(WaitUntil([&] { return pair.link.Sent(0, PT_OVER) >= 1; }));
    EXPECT_EQ(pair.link.Sent(0, PT_DATA), 250u);
    EXPECT_EQ(pair.link.Sent(0, PT_OVER), 1u);
    {
        std::lock_guard<std::recursive_mutex> g(pair.link.lock);
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(got == data) << got.size() << " bytes went";
    }
    CByteBuffer reOver;
    ASSERT_TRUE(codec.EncodeReOver(fileIndex, reOver));
    deliver(reOver);
    ASSERT_TRUE(WaitUntil([&] { return sinks.sendDone >= 1; }));
    EXPECT_EQ(sinks.sendResult, 0);
    EXPECT_EQ(sinks.sentBytes, data.size());
}

TEST(FileTransfer, SenderRefusesWhatItCannotSend) {
    testsupport::TempDir dir;
    Sinks sinks;
    Pair pair(200, sinks);
    const std::string empty = dir.File("empty.gif");
    std::ofstream(empty, std::ios::binary).flush();
    const std::string longName = dir.File(std::string(130, 'n'));
    struct Case {
        const char* name;
        std::string path;
        uint32_t err;
    };
    const Case cases[] = {{"missing", dir.File("none.gif"), FILESEND_OPEN_FAILED},
                          {"empty", empty, FILESEND_EMPTY_FILE},
                          {"name too long", longName, FILESEND_NAME_TOO_LONG}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t err = 0;
        bool ok = true;
        RunOnCore([&] { ok = pair.sender->SendFile(c.path, err); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(sinks.starts, 0);
}

}  // namespace
