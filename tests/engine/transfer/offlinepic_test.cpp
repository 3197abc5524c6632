// The offline-picture centres on the core thread with a held client/server
// sender whose requests are encoded and whose replies are decoded by the
// real codec: a picture the server has, a refused and an over-long one, a
// message whose pictures all count, cancelling a waiting picture, the
// signature fetched once, and the download's refusals.
#include "engine/transfer/offlinepic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/engine/transfer/pic_testing.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"
#include "tools/localsvc/wire.h"

namespace {

using localsvc::Bytes;
using namespace localsvc::wire;
using pictest::FakeEnv;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

// Writes the length as a 16-bit prefix and then the raw bytes with no terminator, so an empty
// string still takes two bytes. The string must stay below 65536 bytes for the prefix to match.
void Text16(Bytes& b, const std::string& s) {
    Put16(b, uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// Builds the body of an upload reply. A non-zero ret ends it after the sub-command and the code,
// five bytes in all, so key and exists only matter when ret is 0.
Bytes UploadReply(uint32_t ret, const std::string& key, uint8_t exists) {
    Bytes b;
    Put8(b, 1);
    Put32(b, ret);
    if (ret) return b;
    Text16(b, key);
    Put32(b, 0x7F000001);
    Put16(b, 1);
    Text16(b, "");
    Text16(b, "ukey");
    Put8(b, exists);
    Put32(b, 4096);
    return b;
}

// The test body runs on its own thread while the centres work on the core thread. Everything the
// centres touch is therefore reached through RunOnCore, and results are awaited by polling.
class OfflinePicCentres : public ::testing::Test {
protected:
    void SetUp() override { testsupport::EnsureCoreThread(); }
    // The order matters: the centres go first, on the thread they work on, while env and the
    // packets they were given still exist. The packets' references are dropped last.
    void TearDown() override {
        RunOnCore([&] {
            send.reset();
            recv.reset();
            env.sender.Clear();
            for (auto* p : packets) p->UnlockRelease();
        });
    }
    // The stream is a temporary, closed at the end of its statement, so the file is complete
    // before its path is handed out. The uniform content lets a test recompute the digest from the
    // size alone.
    std::string Pic(const std::string& name, size_t size) {
        const std::string path = dir.File(name);
        std::ofstream(path, std::ios::binary) << std::string(size, 'p');
        return path;
    }
    // A buddy message with one offline picture per path.
    ZRMSG::tagMsgPacket* Message(const std::vector<std::string>& paths) {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = env.self;
        p->uReceiverUin = 40002;
        for (const std::string& path : paths) {
            auto* e = new tag_msg_elem_offlinepic();
            e->strPath = tag_st_stru16(path.c_str(), -1);
            p->AddElem(e);
        }
        packets.push_back(p);
        return p;
    }
    // All elements are submitted within one core task, so no reply can be handled between them. A
    // true result only means the picture was taken on; a later failure arrives as an event.
    void SendAll(ZRMSG::tagMsgPacket* p) {
        RunOnCore([&] {
            for (tag_msg_elem* e : p->arElems) EXPECT_TRUE(send->SendPic(e, p));
        });
    }
    size_t Sent() {
        size_t n = 0;
        RunOnCore([&] { n = env.sender.sent.size(); });
        return n;
    }
    // The index counts requests since the sender was last cleared, starting at 0.
    void Reply(size_t i, const Bytes& b) {
        RunOnCore([&] { env.sender.Reply(i, b); });
    }
    // The count is a running total since the last Clear, and more events than n also satisfy it.
    // Tests needing an exact sequence compare the list afterwards.
    bool Events(size_t n) {
        return WaitUntil([&] { return env.notify.Events().size() >= n; });
    }

    testsupport::TempDir dir;
    // Declared ahead of the centres because their initialisers take its address.
    FakeEnv env;
    std::unique_ptr<COfflinePicSendCenter> send = std::make_unique<COfflinePicSendCenter>(&env);
    std::unique_ptr<COfflinePicRecvCenter> recv = std::make_unique<COfflinePicRecvCenter>(&env);
    std::vector<ZRMSG::tagMsgPacket*> packets;
};

TEST_F(OfflinePicCentres, APictureTheServerHasSucceedsWithoutUploadAndTakesTheServersKey) {
    const std::string path = Pic("a.jpg", 3000);
    auto* p = Message({path});
    SendAll(p);
    ASSERT_EQ(Sent(), 1u);
    // The request: sub-command 1, the receiver, the size and the file's MD5, the type-17 signature.
    const Bytes body = env.sender.sent[0].body;
    Reader r(body);
    uint8_t sub = 0;
    uint32_t peer = 0, value = 0, z1 = 0, z2 = 0, counter = 0, size = 0;
    uint16_t sigLen = 0, md5Len = 0;
    Bytes sig, md5;
    // The && chain fixes the reading order, so each length is known before the bytes it measures
    // are taken, and a body that is too short stops the chain.
    ASSERT_TRUE(r.U8(sub) && r.U32(peer) && r.U32(value) && r.U32(z1) && r.U32(z2) && r.U32(counter) &&
                r.U16(sigLen) && r.Take(sigLen, sig) && r.U32(size) && r.U16(md5Len) && r.Take(md5Len, md5));
    EXPECT_EQ(sub, 1);
    EXPECT_EQ(peer, 40002u);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(std::string(sig.begin(), sig.end()), "seventeen-signature-of-32-bytes!");
    EXPECT_EQ(std::string(md5.begin(), md5.end()), transfertest::Md5(std::string(3000, 'p')));
    Reply(0, UploadReply(0, "KEY-ON-SERVER", 1));
    ASSERT_TRUE(Events(1));
    // The completion event and the message's sending are separate signals, so the second is
    // awaited too.
    EXPECT_TRUE(WaitUntil([&] { return env.sentMessages.load() >= 1; }));
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 1"}));
    auto* e = static_cast<tag_msg_elem_offlinepic*>(p->arElems.v[0]);
    RunOnCore([&] {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(e->bufServerPath.pData), e->bufServerPath.dwLen),
                  "KEY-ON-SERVER");
        // The size comes out as the file's 3000 bytes, not the 4096 that closes the reply.
        EXPECT_EQ(e->dwValue, 3000u);
    });
    EXPECT_EQ(env.sentMessages.load(), 1);
}

TEST_F(OfflinePicCentres, EveryPictureOfAMessageCountsBeforeItIsSent) {
    struct Case {
        const char* name;
        uint32_t secondRet;
        int messagesSent;
        const char* lastEvent;
    };
    const Case cases[] = {
        {"both on the server", 0, 1, "complete 1"},
        {"the last refused", 1, 0, "result 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture. Without these resets the second would start with old
        // events and requests, and reply indexes 0 and 1 would point at the first case's pictures.
        env.notify.Clear();
        env.sentMessages = 0;
        RunOnCore([&] { env.sender.Clear(); });
        auto* p = Message({Pic("x1.jpg", 100), Pic("x2.jpg", 200)});
        SendAll(p);
        ASSERT_EQ(Sent(), 1u);  // one job at a time
        Reply(0, UploadReply(0, "K1", 1));
        ASSERT_TRUE(WaitUntil([&] { return Sent() >= 2; }));
        EXPECT_EQ(env.sentMessages.load(), 0);  // not before its last picture
        Reply(1, UploadReply(c.secondRet, "K2", 1));
        // Two successes give two events. With the second picture refused there are three: complete
        // 1, complete 0, then the message's result 0.
        ASSERT_TRUE(Events(c.secondRet ? 3 : 2));
        // An empty task makes the test wait for work already queued on the core thread, so an
        // unwanted send would show in the count below.
        RunOnCore([] {});
        EXPECT_EQ(env.sentMessages.load(), c.messagesSent);
        EXPECT_EQ(env.notify.Events().back(), c.lastEvent);
        EXPECT_EQ(env.notify.Count("result 0"), c.secondRet ? 1u : 0u);
    }
}

TEST_F(OfflinePicCentres, AFileOfTwentyMegabytesIsRefusedWithoutARequest) {
    const std::string path = dir.File("big.jpg");
    { std::ofstream(path, std::ios::binary) << 'x'; }
    // Stretches the one-byte file to exactly the limit without writing the data, which shows that
    // the limit itself is already too large.
    ASSERT_EQ(::truncate(path.c_str(), off_t(kOfflinePicMaxSize)), 0);
    SendAll(Message({path}));
    ASSERT_TRUE(Events(2));
    EXPECT_EQ(Sent(), 0u);
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0", "result 0"}));
}

TEST_F(OfflinePicCentres, CancellingAWaitingPictureRemovesOnlyThatOneAndIsReportedOnce) {
    auto* p = Message({Pic("c1.jpg", 10), Pic("c2.jpg", 20), Pic("c3.jpg", 30)});
    SendAll(p);
    RunOnCore([&] {
        // Of three pictures the first is in flight and two wait. Cancelling c2 leaves one, and a
        // second cancel finds nothing to remove.
        EXPECT_EQ(send->QueuedCount(), 2u);
        EXPECT_TRUE(send->CancelSendPic(p->arElems.v[1], p));
        EXPECT_EQ(send->QueuedCount(), 1u);
        EXPECT_FALSE(send->CancelSendPic(p->arElems.v[1], p));
    });
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0"}));
    Reply(0, UploadReply(0, "K1", 1));
    ASSERT_TRUE(WaitUntil([&] { return Sent() >= 2; }));
    // Request 1 belongs to c3, since c2 left the queue before it was ever requested.
    Reply(1, UploadReply(0, "K3", 1));
    ASSERT_TRUE(Events(4));
    RunOnCore([] {});
    // The cancelled picture fails its message: reported once, never sent.
    EXPECT_EQ(env.notify.Count("complete 0"), 1u);
    EXPECT_EQ(env.notify.Count("complete 1"), 2u);
    EXPECT_EQ(env.notify.Count("result 0"), 1u);
    EXPECT_EQ(env.sentMessages.load(), 0);
}

TEST_F(OfflinePicCentres, WithoutASignatureOneUpdateIsAskedThenThePictureFails) {
    env.tickets = false;
    SendAll(Message({Pic("s.jpg", 10)}));
    RunOnCore([&] {
        EXPECT_EQ(env.updates, 1);
        // Inside the lambda a failed ASSERT leaves only the lambda, which is enough to keep the
        // null pointer from being used.
        ASSERT_NE(env.waiting, nullptr);
        env.waiting->OnUpdateSignature(false);
    });
    ASSERT_TRUE(Events(2));
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0", "result 0"}));
    EXPECT_EQ(env.updates, 1);
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(OfflinePicCentres, DownloadsWithoutAKeyOrRefusedAreReportedOnce) {
    auto* p = Message({dir.File("in1.jpg"), dir.File("in2.jpg")});
    auto* withKey = static_cast<tag_msg_elem_offlinepic*>(p->arElems.v[1]);
    withKey->bufServerPath = pictest::Buf("K9");
    withKey->dwValue = 99;
    RunOnCore([&] {
        EXPECT_TRUE(recv->RecvPic(p->arElems.v[0], p));  // no file key: fails at once
        EXPECT_TRUE(recv->RecvPic(withKey, p));
    });
    ASSERT_EQ(Sent(), 1u);
    // A download reply starts with sub-command 2; the non-zero code after it is the refusal, and
    // the body ends there.
    Bytes refused;
    Put8(refused, 2);
    Put32(refused, 5);
    Reply(0, refused);
    ASSERT_TRUE(Events(3));
    RunOnCore([] {});
    // The first complete 0 has no start before it, because the picture without a key never reached
    // a request. The second follows its start.
    EXPECT_EQ(env.notify.Events(), (std::vector<std::string>{"complete 0", "start", "complete 0"}));
    RunOnCore([&] { EXPECT_FALSE(recv->Running()); });
}

// A picture whose name a file already has: that file stays, the picture
// lands under a free name and its element names it.
TEST_F(OfflinePicCentres, ADownloadedPictureNeverReplacesAFileOfItsName) {
    const std::string data = transfertest::Data(7000, 31);
    // Answers with the whole file as a single range, for 7000 bytes "0-6999/7000".
    transfertest::ScriptedServer http([&](const std::string&, const std::string&, int) {
        return "HTTP/1.1 206 Partial Content\r\nUser-ReturnCode: 0\r\nContent-Range: bytes 0-" +
               std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) +
               "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data;
    });
    const std::string to = dir.File("got.jpg");
    std::ofstream(to, std::ios::binary) << "earlier";
    auto* p = Message({to});
    auto* elem = static_cast<tag_msg_elem_offlinepic*>(p->arElems.v[0]);
    elem->bufServerPath = pictest::Buf("K1");
    elem->dwValue = uint32_t(data.size());
    RunOnCore([&] { EXPECT_TRUE(recv->RecvPic(elem, p)); });
    ASSERT_EQ(Sent(), 1u);
    Bytes reply;
    Put8(reply, 2);
    Put32(reply, 0);
    Text16(reply, "");
    Put32(reply, 0x7F000001);
    // The port sends the download to the scripted server above, and the digest that follows is
    // that of the data it serves.
    Put16(reply, http.port());
    Text16(reply, transfertest::Md5(data));
    Text16(reply, "rkey");
    Reply(0, reply);
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Has("complete 1"); }));
    EXPECT_EQ(transfertest::ReadFile(to), "earlier");
    EXPECT_EQ(transfertest::ReadFile(dir.File("got(1).jpg")), data);
    EXPECT_FALSE(transfertest::TempBeside(to));
    RunOnCore([&] { EXPECT_EQ(std::string(tag_st_str(elem->strPath).c_str()), dir.File("got(1).jpg")); });
}

}  // namespace
