// The reliable UDP sender over a loopback socket pair, with the manual clock;
// the passes run on the test thread.
#include "engine/peer/reliablesender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"
#include "tests/support/testsupport.h"

namespace {

// In network byte order, as the socket calls and targets here take it.
const uint32_t kLoop = htonl(INADDR_LOOPBACK);

struct UdpRec : IZRUDPSink {
    uint16_t port = 0;
    std::vector<std::string> got;
    // Keeps the port the socket was given, which the fixture needs as the sender's target. The
    // sink must therefore be set before Create.
    void OnCreate(int, uint32_t, uint16_t p) override { port = p; }
    void OnRecv(int, uint32_t, uint16_t, uint32_t n, const uint8_t* d) override {
        got.emplace_back(reinterpret_cast<const char*>(d), n);
    }
    void OnClose() override {}
};

// Records the time-outs in order, so a test can check both how many came and which send they name.
struct TimeOuts : VZRLongCnnReliableSenderTimeOutCallBack {
    struct Call {
        uint16_t cmd;
        uint8_t sub;
        uint16_t seq;
    };
    std::vector<Call> calls;
    void OnTimeOut(CLongCnnReliableSenderBase*, uint16_t cmd, uint8_t sub, uint16_t seq) override {
        calls.push_back({cmd, sub, seq});
    }
};

class ReliableSender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void SetUp() override {
        tx.SetSink(&txRec);
        rx.SetSink(&rxRec);
        ASSERT_TRUE(tx.Create());
        ASSERT_TRUE(rx.Create());
        sender = std::make_unique<CReliableUdpSender>();
        sender->SetSocket(&tx);
        // Sends whose parameters name no target of their own go to the receiving socket.
        sender->SetDefaultTarget(kLoop, rxRec.port);
        sender->SetTimeOutCallBack(&timeouts);
    }
    void TearDown() override {
        // The sender goes before the queue is drained, so its timers can't fire into later tests;
        // the passes then run until none has work left.
        sender.reset();
        while (MiniLongCnnRunPass()) {
        }
    }
    // Runs the passes for the clock's present second and takes in what arrived.
    void Settle() {
        // Several rounds with a short wait between them, as a datagram has to pass through the
        // kernel before a later pass can read it.
        for (int i = 0; i < 5; ++i) {
            MiniLongCnnRunPass();
            MiniLongCnnIdleWait(1);
        }
    }
    size_t Received() {
        Settle();
        return rxRec.got.size();
    }
    void AdvanceSeconds(int s) {
        // Steps by single seconds and settles after each, so timers run at their own second and
        // arrivals can be counted per second.
        for (int i = 0; i < s; ++i) {
            clock->Advance(1000);
            Settle();
        }
    }
    // With the defaults a send goes out at second 0 and is repeated at 3, 6 and so on up to 30,
    // and its time-out comes at 33. The sub type is fixed at 4, which the time-out check relies
    // on.
    tagReliableSendParam Param(uint16_t cmd, uint16_t seq, uint8_t retries = 10, uint8_t interval = 3) {
        tagReliableSendParam p;
        p.wCmd = cmd;
        p.wSeq = seq;
        p.cSubType = 4;
        p.cReliable = 1;
        p.cPacketNumPerTime = 1;
        p.cRetries = retries;
        p.cInterval = interval;
        return p;
    }
    CByteBuffer Data(const char* s) {
        CByteBuffer b;
        b.Assign(s, uint32_t(strlen(s)));
        return b;
    }

    testsupport::ScopedManualClock clock{1000, 1700000000};
    testsupport::LogCapture log;
    UdpRec txRec, rxRec;
    CUDPSocket tx, rx;
    TimeOuts timeouts;
    // Declared last, so it is destroyed before the socket and the callback it points to.
    std::unique_ptr<CLongCnnReliableUdpSender> sender;
};

TEST_F(ReliableSender, TenRetriesEveryThreeSecondsThenOneTimeOut) {
    auto p = Param(21, 7);
    CByteBuffer d = Data("ping");
    ASSERT_TRUE(sender->Send(&p, nullptr, &d));
    EXPECT_EQ(Received(), 1u);
    // Indexed by second. The count is one plus the repeats so far: at 29 the last repeat was at
    // 27, the ninth, which gives 10.
    std::vector<size_t> countAt(40, 0);
    for (int s = 1; s <= 36; ++s) {
        AdvanceSeconds(1);
        countAt[s] = rxRec.got.size();
    }
    EXPECT_EQ(countAt[2], 1u);
    EXPECT_EQ(countAt[3], 2u);
    EXPECT_EQ(countAt[29], 10u);
    EXPECT_EQ(countAt[30], 11u);  // the last send, 30 s after the first
    EXPECT_EQ(countAt[36], 11u);
    for (const auto& g : rxRec.got) EXPECT_EQ(g, "ping");
    ASSERT_EQ(timeouts.calls.size(), 1u);  // 33 s after the first send, once
    EXPECT_EQ(timeouts.calls[0].cmd, 21);
    EXPECT_EQ(timeouts.calls[0].sub, 4);
    EXPECT_EQ(timeouts.calls[0].seq, 7);
    EXPECT_EQ(sender->PendingCount(), 0u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:ReliableUdpSender",
                             "Reliable UDP channel send data to 127.0.0.1:" + std::to_string(rxRec.port) +
                                 ": wCmd=21, cSubType=4, cPacketNumPerTime=1"));
}

// Pins the edge: the last repeat leaves at 30, nothing is reported at 32, and the time-out comes
// at 30 + 3 = 33.
TEST_F(ReliableSender, TimeOutComesOneIntervalAfterTheLastSend) {
    auto p = Param(1, 1, 10, 3);
    CByteBuffer d = Data("x");
    ASSERT_TRUE(sender->Send(&p, nullptr, &d));
    AdvanceSeconds(32);
    EXPECT_TRUE(timeouts.calls.empty());
    AdvanceSeconds(1);
    EXPECT_EQ(timeouts.calls.size(), 1u);
}

TEST_F(ReliableSender, AcknowledgementStopsTheRepeats) {
    auto p = Param(11, 300);
    CByteBuffer d = Data("hello");
    ASSERT_TRUE(sender->Send(&p, nullptr, &d));
    AdvanceSeconds(3);
    // The first send and the repeat at second 3.
    EXPECT_EQ(rxRec.got.size(), 2u);
    EXPECT_TRUE(sender->Ack(11, 300));
    EXPECT_FALSE(sender->Ack(11, 300));  // absent now
    EXPECT_FALSE(sender->Ack(12, 300));
    AdvanceSeconds(40);
    EXPECT_EQ(rxRec.got.size(), 2u);
    EXPECT_TRUE(timeouts.calls.empty());
    // The acknowledgement removes the timer too, not just the pending entry.
    EXPECT_EQ(CMiniLongCnnMsgQueue::Instance()->TimerCount(), 0u);
}

TEST_F(ReliableSender, SameCommandAndSequenceReplacesTheFirstWithoutItsTimeOut) {
    // One retry after two seconds. The first send would repeat at 2 but is replaced at 1; the
    // second leaves at 1 and 3 and times out at 5. That makes three datagrams and one time-out.
    auto p = Param(5, 9, 1, 2);
    CByteBuffer first = Data("first"), second = Data("second");
    ASSERT_TRUE(sender->Send(&p, nullptr, &first));
    AdvanceSeconds(1);
    ASSERT_TRUE(sender->Send(&p, nullptr, &second));
    EXPECT_EQ(sender->PendingCount(), 1u);
    AdvanceSeconds(10);
    EXPECT_EQ(timeouts.calls.size(), 1u);
    ASSERT_EQ(rxRec.got.size(), 3u);  // first once; second sent and repeated once
    EXPECT_EQ(rxRec.got[0], "first");
    EXPECT_EQ(rxRec.got[1], "second");
    EXPECT_EQ(rxRec.got[2], "second");
}

TEST_F(ReliableSender, RefusalsAndCopiesAndTargets) {
    CByteBuffer d = Data("abc");
    auto p = Param(1, 1);
    p.cReliable = 0;
    EXPECT_FALSE(sender->Send(&p, nullptr, &d));
    p.cReliable = 1;
    EXPECT_FALSE(sender->Send(nullptr, nullptr, &d));
    EXPECT_FALSE(sender->Send(&p, nullptr, nullptr));
    // A socket without a default target leaves the sender not ready, and a send that names no
    // target is refused.
    CReliableUdpSender notReady;
    notReady.SetSocket(&tx);
    EXPECT_FALSE(notReady.IsReady());
    EXPECT_FALSE(notReady.Send(&p, nullptr, &d));
    // With a target of its own the packet goes there; two copies per send; the header goes first.
    UdpRec otherRec;
    CUDPSocket other;
    other.SetSink(&otherRec);
    ASSERT_TRUE(other.Create());
    // A target in the parameters is enough for a send, even on this sender without a default.
    p.target = CZRTargetInfo(kLoop, otherRec.port);
    p.cPacketNumPerTime = 2;
    CByteBuffer hdr = Data("H:");
    ASSERT_TRUE(notReady.Send(&p, &hdr, &d));
    Settle();
    EXPECT_EQ(otherRec.got, std::vector<std::string>({"H:abc", "H:abc"}));
    // Also shows that the refused sends above put nothing on the wire.
    EXPECT_TRUE(rxRec.got.empty());
    // Stop drops the send still waiting for its acknowledgement, which would otherwise be
    // repeated.
    notReady.Stop();
    EXPECT_EQ(notReady.PendingCount(), 0u);
}

TEST_F(ReliableSender, TimerForAGoneKeyIsLoggedOnceAndStops) {
    // Sets a timer for a key with no pending send behind it. The key 0x00090005 is 9 * 65536 + 5 =
    // 589829, the number in the log line.
    CMiniLongCnnMsgQueue::Instance()->SetRepeatTimer(1000, sender.get(), 0x00090005);
    AdvanceSeconds(5);
    int n = 0;
    for (const auto& l : log.Lines())
        if (l.module == "LongCnn:ReliableSender" && l.text == "CmdSeq not found: 589829") ++n;
    // The timer repeats each second, so five lines would appear if the sender did not cancel it at
    // the first miss.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(CMiniLongCnnMsgQueue::Instance()->TimerCount(), 0u);
}

TEST_F(ReliableSender, DestroyedSenderLeavesNoTimer) {
    auto p = Param(1, 2);
    CByteBuffer d = Data("a");
    ASSERT_TRUE(sender->Send(&p, nullptr, &d));
    ASSERT_EQ(CMiniLongCnnMsgQueue::Instance()->TimerCount(), 1u);
    sender.reset();
    EXPECT_EQ(CMiniLongCnnMsgQueue::Instance()->TimerCount(), 0u);
    EXPECT_TRUE(log.Contains("LongCnn:ReliableSender", "CLongCnnReliableSenderBase::~CLongCnnReliableSenderBase"));
    // Ten seconds would cover the repeats at 3, 6 and 9 had the timer outlived the sender.
    AdvanceSeconds(10);
    EXPECT_TRUE(timeouts.calls.empty());
}

}  // namespace
