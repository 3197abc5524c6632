// The relay channels against the loopback service's relay servers (run in
// this process on their own thread) and against bare sockets standing for a
// relay: room entry, commands and data through the relay, refusal, repeats,
// strangers, a relay that never answers, and queued TCP sends and their
// bound.
#include "engine/peer/relaychn.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/engine/peer/peer_chn_util.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/testsupport.h"
#include "tools/localsvc/relay_server.h"

using namespace peertest;

namespace {

// The service's relays on a loop thread of their own; rooms need no handshake.
class RelayThread {
public:
    // Start and the "open" command run on the test thread while the loop is still idle. The loop
    // thread starts last, so nothing else touches the relay during this setup. A failed Start is
    // kept in started, which ConnectBoth checks before it uses the ports.
    RelayThread() : m_relay(m_loop, nullptr) {
        started = m_relay.Start(0, 0);
        m_relay.Control({"open", "on"});
        m_thread = std::thread([this] { m_loop.Run(); });
    }
    // The loop must end and the thread be joined before the members go: destroying a std::thread
    // that is still joinable ends the process, and the loop body uses m_loop.
    ~RelayThread() {
        m_loop.Quit();
        m_thread.join();
    }
    // Once the loop runs, the relay's state belongs to its thread, so the command is posted there
    // and the caller blocks on the future. That wait is also what lets the lambda capture words
    // and done by reference.
    std::string Control(const std::vector<std::string>& words) {
        std::promise<std::string> done;
        m_loop.Post([&] { done.set_value(m_relay.Control(words)); });
        return done.get_future().get();
    }
    uint16_t Port(bool tcp) const { return tcp ? m_relay.TcpPort() : m_relay.UdpPort(); }
    bool started = false;

private:
    // m_relay is built on m_loop, so the loop has to be declared first: it is then constructed
    // before the relay and destroyed after it.
    localsvc::SvcLoop m_loop;
    localsvc::RelayServer m_relay;
    std::thread m_thread;
};

// Returns either transport behind the common relay channel base, so one test body can run over
// both.
std::unique_ptr<CZRMiniLongCnnRelayChn> MakeChannel(bool tcp) {
    if (tcp) return std::make_unique<CWeakFinal<CZRMiniLongCnnTCPRelayChn>>();
    return std::make_unique<CWeakFinal<CZRMiniLongCnnUDPRelayChn>>();
}

// Twenty bytes counting up from 0x40 to 0x53. Both members get the same key, as they enter the
// same room.
CByteBuffer RoomKey() {
    CByteBuffer key;
    key.Alloc(20);
    for (uint32_t i = 0; i < 20; ++i) key.GetData()[i] = uint8_t(0x40 + i);
    return key;
}

// The parameter picks the transport: true runs a case over TCP, false over UDP.
class RelayChn : public ::testing::TestWithParam<bool> {
protected:
    // The message queue gets no thread of its own here, so channel work happens when a test runs
    // passes on its own thread. Sinks and counters can therefore be read without locks.
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void SetUp() override {
        SetupConfig(cfgA, true);
        SetupConfig(cfgB, false);
        cfgA.SetRoomKey(RoomKey());
        cfgB.SetRoomKey(RoomKey());
        tcp = GetParam();
        a = MakeChannel(tcp);
        b = MakeChannel(tcp);
        // The sinks are set before any Connect, so the outcome of the connect has somewhere to go.
        a->SetSink(&sinkA);
        b->SetSink(&sinkB);
    }
    void TearDown() override {
        // The channels go first and the passes after them, so work they left in the queue is dealt
        // with while the sinks and configurations still exist.
        a.reset();
        b.reset();
        Settle();
    }
    tagMiniChnTarget Target(uint16_t port, uint32_t id) {
        tagMiniChnTarget t;
        t.dwRelayIP = kLoopback;
        t.wRelayPort = port;
        t.dwChannelID = id;
        return t;
    }
    void ConnectBoth() {
        ASSERT_TRUE(relay.started);
        ASSERT_TRUE(a->Connect(Target(relay.Port(tcp), 11), &cfgA));
        ASSERT_TRUE(b->Connect(Target(relay.Port(tcp), 12), &cfgB));
        // Waits for both outcomes before comparing. Comparing the whole list with {0} checks two
        // things at once: the connect succeeded, and it was reported a single time.
        ASSERT_TRUE(PassUntil([&] { return !sinkA.finish.empty() && !sinkB.finish.empty(); }));
        ASSERT_EQ(sinkA.finish, std::vector<uint32_t>({0}));
        ASSERT_EQ(sinkB.finish, std::vector<uint32_t>({0}));
    }
    std::string Transport() const { return tcp ? "tcp" : "udp"; }

    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    RelayThread relay;
    bool tcp = false;
    CZRMiniLongCnnConfig cfgA, cfgB;
    ChnSink sinkA, sinkB;
    // Declared last, so destroyed first: the channels were given pointers to the sinks and
    // configurations above.
    std::unique_ptr<CZRMiniLongCnnRelayChn> a, b;
};

TEST_P(RelayChn, BothMembersTalkThroughTheRoom) {
    ConnectBoth();
    // Connection ids are non-zero after a successful entry and differ between the two members of a
    // room.
    EXPECT_NE(a->GetConnID(), 0u);
    EXPECT_NE(a->GetConnID(), b->GetConnID());
    EXPECT_TRUE(log.Contains("MiniLongCnn:RelayChn", "ChannelID[11] OnConnectFinish successful"));
    const std::string msg = "through the relay";
    ASSERT_TRUE(a->SendChannelCmd(MINI_CMD_MSGDATA, 0, reinterpret_cast<const uint8_t*>(msg.data()),
                                  uint32_t(msg.size()), true));
    ASSERT_TRUE(a->SendChannelCmd(MINI_CMD_LOCK, 0, nullptr, 0, true));
    tagMiniChnSendParam data;
    data.cChannelCmd = MINI_CMD_DATA;
    ASSERT_TRUE(b->Send(&data, reinterpret_cast<const uint8_t*>("media"), 5));
    // The test itself sends no echo and no relock, so these two show b's channel answering the
    // message and the lock by itself. The third, the data packet, is b's own send travelling the
    // other way.
    ASSERT_TRUE(PassUntil(
        [&] { return sinkA.Count(MINI_CMD_MSGECHO) && sinkA.Count(MINI_CMD_RELOCK) && sinkA.Count(MINI_CMD_DATA); }));
    EXPECT_EQ(sinkB.Count(MINI_CMD_MSGDATA), 1u);
    EXPECT_EQ(sinkB.Count(MINI_CMD_LOCK), 1u);
    EXPECT_EQ(sinkB.recv[0].data, msg);
    // Answers acknowledged: nothing comes again.
    const size_t seen = sinkB.recv.size();
    // The count was taken before the clock moved, so a repeat that fell due within these 16
    // seconds would raise it.
    PassSeconds(*clock, 16);
    EXPECT_EQ(sinkB.recv.size(), seen);
    // Closing sends the closed packet, which closes the other member's channel.
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(PassUntil([&] { return sinkB.closes == 1; }));
    EXPECT_FALSE(b->IsConnected());
}

TEST_P(RelayChn, ARefusedEntryIsErrorThree) {
    // The switch is set per transport and before the connect. Control returns after the loop
    // thread has carried it out, so the entry that follows is sure to meet it.
    ASSERT_EQ(relay.Control({Transport(), "refuse", "on"}), "ok");
    ASSERT_TRUE(a->Connect(Target(relay.Port(tcp), 11), &cfgA));
    ASSERT_TRUE(PassUntil([&] { return !sinkA.finish.empty(); }));
    // The relay's own result, 2 in the log line below, is not passed on: the sink gets 3 for a
    // refusal. Code 2 at the sink means that no answer came, as the edge cases below check.
    EXPECT_EQ(sinkA.finish, std::vector<uint32_t>({3}));
    EXPECT_TRUE(log.Contains(tcp ? "MiniLongCnn:RelayConnectorTCP" : "MiniLongCnn:RelayConnectorUDP",
                             tcp ? "Server refuse to enter room: Result=2" : "Server refuse to enter room: cResult=2"));
    EXPECT_TRUE(log.Contains("MiniLongCnn:RelayChn", "OnConnectFinish error: nErrCode=3"));
}

// The generator turns the parameter into a readable suffix, for example
// RelayChn/RelayChn.ARefusedEntryIsErrorThree/Tcp.
INSTANTIATE_TEST_SUITE_P(RelayChn, RelayChn, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Tcp" : "Udp"); });

// A suite name of its own lets these cases reuse the fixture with a different list of parameters.
class UdpRelayChn : public RelayChn {};

TEST_P(UdpRelayChn, ARepeatIsAnsweredTwiceAndDeliveredOnce) {
    ConnectBoth();
    // Both sends carry sequence 0x55, which makes the second a repeat of the first to the
    // receiver.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(a->SendChannelCmd(MINI_CMD_MSGDATA, 0x55, reinterpret_cast<const uint8_t*>("m"), 1, false));
    // Two messages from a and two echoes from b make 2 + 2 = 4 forwarded packets, so the repeat
    // was answered too. The relay counts on its own thread, hence the Settle below, which gives
    // the last echo time to reach a.
    ASSERT_TRUE(PassUntil([&] { return relay.Control({"forwarded", "udp"}) == "ok 4"; }));
    Settle();
    EXPECT_EQ(sinkB.Count(MINI_CMD_MSGDATA), 1u);
    EXPECT_EQ(sinkA.Count(MINI_CMD_MSGECHO), 1u);
}

TEST_P(UdpRelayChn, OnlyTheRelayIsHeard) {
    ConnectBoth();
    auto* udpB = static_cast<CZRMiniLongCnnUDPRelayChn*>(b.get());
    ASSERT_NE(udpB->LocalPort(), 0);
    // A data packet of the room, sent straight to the member.
    tagRelayBody* body = tagRelayBody::CreateInstance();
    // Every field is what a real packet from a would carry: b as the peer, a's connection id, a's
    // user as the sender. The one thing wrong is the socket it comes from, so a drop can be put
    // down to that.
    body->ullPeerUin = kCallee;
    body->dwConnID = a->GetConnID();
    body->cChannelCmd = MINI_CMD_MSGDATA;
    CRelayPacketCoder coder;
    CByteBuffer bytes;
    ASSERT_EQ(coder.Encode(RELAY_CMD_DATA, 9, kCaller, *body, bytes), CRelayPacketCoder::kOk);
    body->UnlockRelease();
    RawUdp stranger;
    stranger.SendTo(Bytes(bytes), udpB->LocalPort());
    // An empty sink alone could mean that the packet had not arrived yet. The log line proves it
    // was received and turned away, and the checks after it then mean something.
    ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:UDPRelayChn", "MsgOnRecv failed"); }));
    Settle();
    EXPECT_TRUE(sinkB.recv.empty());
    EXPECT_TRUE(stranger.Drain().empty());
}

// UDP alone: with true added, SetUp would build TCP channels and the static_cast in
// OnlyTheRelayIsHeard would be invalid.
INSTANTIATE_TEST_SUITE_P(RelayChn, UdpRelayChn, ::testing::Values(false));

// ---- relays that never answer ----

class RelayChnEdge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void SetUp() override {
        SetupConfig(cfg, true);
        cfg.SetRoomKey(RoomKey());
    }
    tagMiniChnTarget Target(uint16_t port) {
        tagMiniChnTarget t;
        t.dwRelayIP = kLoopback;
        t.wRelayPort = port;
        t.dwChannelID = 3;
        return t;
    }
    // Connects a TCP relay channel through the manual relay and answers its
    // entry with the connection id; the channel has reported its success.
    template <class Relay>
    void Open(CZRMiniLongCnnTCPRelayChn& chn, Relay& relay, uint32_t connId) {
        chn.SetSink(&sink);
        ASSERT_TRUE(chn.Connect(Target(relay.port), &cfg));
        // Once a connection is accepted, the fd test keeps Accept from running again and
        // overwriting the descriptor.
        ASSERT_TRUE(PassUntil([&] { return relay.fd >= 0 || relay.Accept(); }));
        std::vector<std::vector<uint8_t>> got;
        ASSERT_TRUE(PassUntil([&] {
            for (auto& p : relay.Read()) got.push_back(p);
            return !got.empty();
        }));
        // The answer must carry the sequence of the request, which is in bytes 7 and 8, high byte
        // first: 01 2C gives 300.
        relay.Answer(uint16_t(got[0][7] << 8 | got[0][8]), connId);
        ASSERT_TRUE(PassUntil([&] { return !sink.finish.empty(); }));
        ASSERT_EQ(sink.finish, std::vector<uint32_t>({0}));
    }
    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    CZRMiniLongCnnConfig cfg;
    ChnSink sink;
};

TEST_F(RelayChnEdge, UdpEntryIsTriedElevenTimesThenErrorTwo) {
    RawUdp relay;
    auto chn = std::make_unique<CWeakFinal<CZRMiniLongCnnUDPRelayChn>>();
    chn->SetSink(&sink);
    ASSERT_TRUE(chn->Connect(Target(relay.port), &cfg));
    size_t entries = 0;
    for (int s = 0; s <= 40 && sink.finish.empty(); ++s) {
        // The clock stands still in round 0, so the first entry is counted at second 0. Later
        // rounds move it one second at a time and collect what was sent in that second.
        if (s) clock->Advance(1000);
        Settle(3);
        entries += relay.Drain().size();
        // At 32 seconds the channel must still be waiting. The failure may come from second 33 on,
        // and the loop gives up after 40.
        if (s == 32) {
            EXPECT_TRUE(sink.finish.empty());
        }
    }
    EXPECT_EQ(entries, 11u);
    EXPECT_EQ(sink.finish, std::vector<uint32_t>({2}));
}

// The kernel completes the handshake for a listening socket even if nobody calls accept. The
// connect therefore succeeds, while the room entry stays unanswered.
TEST_F(RelayChnEdge, TcpEntryWaitsTwentySecondsForItsAnswer) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd, 4);
    // The port was left at 0, so the system chose one; getsockname reads it back for the target.
    socklen_t len = sizeof sa;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    auto chn = std::make_unique<CWeakFinal<CZRMiniLongCnnTCPRelayChn>>();
    chn->SetSink(&sink);
    ASSERT_TRUE(chn->Connect(Target(ntohs(sa.sin_port)), &cfg));
    // The clock may move only after the connection stands, as the twenty seconds are measured from
    // there.
    ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:RelayConnectorTCP", "connect successfully"); }));
    PassSeconds(*clock, 19);
    EXPECT_TRUE(sink.finish.empty());
    clock->Advance(1000);
    ASSERT_TRUE(PassUntil([&] { return !sink.finish.empty(); }));
    EXPECT_EQ(sink.finish, std::vector<uint32_t>({2}));
    chn.reset();
    Settle();
    ::close(lfd);
}

// ---- queued TCP sends ----

// A relay of the test's own: answers the room entry, then reads only when told.
class ManualTcpRelay {
public:
    ManualTcpRelay() {
        // Non-blocking, because the test thread also runs the channel's passes: a blocking accept
        // or recv would stop both ends.
        lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The small receive buffer is set before listen, so accepted sockets inherit it. The
        // sender's side then fills up sooner.
        int small = 4096;
        ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(lfd, 4);
        socklen_t len = sizeof sa;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~ManualTcpRelay() {
        if (fd >= 0) ::close(fd);
        ::close(lfd);
    }
    bool Accept() {
        fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        return fd >= 0;
    }
    // Reads what is there; whole packets are cut off the front.
    std::vector<std::vector<uint8_t>> Read() {
        uint8_t buf[65536];
        // Reads until nothing is waiting; a closed connection or an error ends the loop in the
        // same way.
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        std::vector<std::vector<uint8_t>> out;
        while (in.size() >= 3) {
            // Bytes 1 and 2 hold the length of the whole packet, high byte first: 00 23 is 35. An
            // incomplete packet stays in the buffer for the next call. The lower bound of 18 also
            // matters for the loop, since a length of 0 would cut nothing off and never end.
            size_t n = size_t(in[1] << 8 | in[2]);
            if (n < 18 || in.size() < n) break;
            out.emplace_back(in.begin(), in.begin() + ptrdiff_t(n));
            in.erase(in.begin(), in.begin() + ptrdiff_t(n));
        }
        return out;
    }
    void Answer(uint16_t seq, uint32_t connId) {
        // Builds the 35 bytes (0x23) that the length field announces: 7 here, 2 of sequence, 8
        // zeros, 4 of connection id, 13 zeros and the closing 03. The length has to change along
        // with any field.
        std::vector<uint8_t> p = Hex("02 0023 0001 0004");
        p.push_back(uint8_t(seq >> 8));
        p.push_back(uint8_t(seq));
        p.resize(p.size() + 8, 0);
        for (int i = 3; i >= 0; --i) p.push_back(uint8_t(connId >> (8 * i)));
        p.resize(p.size() + 8 + 4 + 1, 0);
        p.push_back(0x03);
        ASSERT_EQ(::send(fd, p.data(), p.size(), 0), ssize_t(p.size()));
    }
    int lfd = -1, fd = -1;
    uint16_t port = 0;
    std::vector<uint8_t> in;
};

TEST_F(RelayChnEdge, QueuedTcpSendsLeaveInOrderWhenTheSocketHasRoom) {
    ManualTcpRelay relay;
    auto chn = std::make_unique<CWeakFinal<CZRMiniLongCnnTCPRelayChn>>();
    // An ASSERT inside Open leaves only Open, so this wrapper is needed to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(Open(*chn, relay, 0x77));
    // Media until the socket takes no more (the relay does not read).
    std::vector<uint8_t> media(2000, 0x5A);
    tagMiniChnSendParam data;
    data.cChannelCmd = MINI_CMD_DATA;
    // Media that the socket refuses makes Send return false and is not queued, which is why the
    // queue below holds just the three commands. The limit of 10000 keeps the loop finite.
    int sent = 0;
    while (sent < 10000 && chn->Send(&data, media.data(), uint32_t(media.size()))) ++sent;
    ASSERT_LT(sent, 10000);
    for (uint16_t seq : {101, 102, 103})
        ASSERT_TRUE(chn->SendChannelCmd(MINI_CMD_MSGDATA, seq, reinterpret_cast<const uint8_t*>("q"), 1, false));
    EXPECT_EQ(chn->QueuedCount(), 3u);
    // The relay reads again: the queue leaves after the media, in order.
    std::vector<uint16_t> seqs;
    // Skips the media that comes out first. The channel command sits at 17 + 12 = 29: a 17-byte
    // head, then 8 bytes of user and 4 of connection id.
    ASSERT_TRUE(PassUntil([&] {
        for (auto& p : relay.Read())
            if (p[6] == RELAY_CMD_DATA && p[17 + 12] == MINI_CMD_MSGDATA) seqs.push_back(uint16_t(p[7] << 8 | p[8]));
        return seqs.size() >= 3;
    }));
    EXPECT_EQ(seqs, std::vector<uint16_t>({101, 102, 103}));
    EXPECT_EQ(chn->QueuedCount(), 0u);
    chn.reset();
    Settle();
}

// The far end stops reading for good: the queue stops at its bound, the send
// that would pass it fails, and the channel reports its close (on a later
// pass, not from inside the send) as a closed socket would.
TEST_F(RelayChnEdge, AFullTcpQueueFailsTheChannelInsteadOfGrowing) {
    ManualTcpRelay relay;
    auto chn = std::make_unique<CWeakFinal<CZRMiniLongCnnTCPRelayChn>>();
    ASSERT_NO_FATAL_FAILURE(Open(*chn, relay, 0x78));
    // Queued messages while the relay reads nothing.
    const std::vector<uint8_t> msg(2000, 0x6B);
    constexpr size_t kBound = CZRMiniLongCnnTCPRelayChn::kMaxQueuedBytes;
    const size_t most = kBound / msg.size() + 200;  // more than the socket and the queue hold
    size_t taken = 0, peak = 0;
    // No pass runs inside this loop, so the queue can't drain between sends. The first messages go
    // straight into the socket, and QueuedBytes grows once that is full.
    while (taken < most && chn->SendChannelCmd(MINI_CMD_MSGDATA, uint16_t(taken + 1), msg.data(),
                                               uint32_t(msg.size()), false)) {
        ++taken;
        peak = std::max(peak, chn->QueuedBytes());
    }
    ASSERT_LT(taken, most) << "the queue kept growing";
    EXPECT_LE(peak, kBound);
    // A message is refused when it would pass the bound, so the peak must end close beneath it.
    // The margin is 2 * 2048 = 4096 bytes, about two messages with their framing.
    EXPECT_GT(peak, kBound - 2 * 2048);
    EXPECT_TRUE(log.Contains("MiniLongCnn:TCPRelayChn", "TCP send queue full"));
    // Nothing is reported from inside the send; the next pass reports the close once.
    EXPECT_EQ(sink.closes, 0);
    // The failed send has already emptied the queue, although the close is yet to be reported.
    EXPECT_EQ(chn->QueuedBytes(), 0u);
    ASSERT_TRUE(PassUntil([&] { return sink.closes > 0; }));
    // Further passes after the first report would bring out a second one, which the next check
    // rules out.
    Settle();
    EXPECT_EQ(sink.closes, 1);
    EXPECT_TRUE(log.Contains("MiniLongCnn:TCPRelayChn", "ChannelID[3] OnTCPClose"));
    EXPECT_FALSE(chn->IsConnected());
    // The channel takes nothing more.
    EXPECT_FALSE(chn->SendChannelCmd(MINI_CMD_MSGDATA, 9, msg.data(), uint32_t(msg.size()), false));
    EXPECT_EQ(chn->QueuedCount(), 0u);
    chn.reset();
    Settle();
}

}  // namespace
