// Datagram, connect and framed TCP sockets on loopback, driven on the test
// thread (no long-connection thread).
#include "engine/peer/asyncsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/peer/mlcqueue.h"
#include "engine/peer/socketmgr.h"
#include "tests/engine/peer/peer_test_util.h"
#include "tests/support/testsupport.h"

using peertest::Hex;

namespace {

// Network byte order, ready for sin_addr and for the engine's address arguments.
const uint32_t kLoop = htonl(INADDR_LOOPBACK);

template <class F>
bool PassUntil(F cond) {
    // With no thread running, sockets move only when a pass is run here. The condition is checked
    // several times a round, so one with side effects must bear repeating. The bound of 5000
    // rounds makes a missing event fail the test instead of hanging it.
    for (int i = 0; i < 5000 && !cond(); ++i) {
        MiniLongCnnRunPass();
        if (!cond()) MiniLongCnnIdleWait(2);
    }
    return cond();
}

void DrainQueue() {
    // RunOnce returns false when there is nothing left to run. Closing leaves work in this queue,
    // such as dropping a socket's entry from the manager.
    while (CMiniLongCnnMsgQueue::Instance()->RunOnce()) {
    }
}

// Keeps the reported port and the last sender, and copies each datagram so that it can be checked
// after the callback.
struct UdpRec : IZRUDPSink {
    int created = 0;
    uint16_t port = 0;
    std::vector<std::string> got;
    uint32_t fromAddr = 0;
    uint16_t fromPort = 0;
    void OnCreate(int err, uint32_t, uint16_t p) override {
        ++created;
        port = p;
    }
    void OnRecv(int err, uint32_t addr, uint16_t p, uint32_t n, const uint8_t* d) override {
        fromAddr = addr;
        fromPort = p;
        got.emplace_back(reinterpret_cast<const char*>(d), n);
    }
    void OnClose() override {}
};

// Stores one entry per OnRecv call, so on a framed socket the size of packets is the number of
// packets delivered.
struct TcpRec : IZRTCPSink {
    int canSend = 0, closes = 0;
    std::vector<std::vector<uint8_t>> packets;
    void OnCanSend() override { ++canSend; }
    void OnRecv(int err, uint32_t n, const uint8_t* d) override { packets.emplace_back(d, d + n); }
    void OnClose() override { ++closes; }
};

// Records the outcome of a connect and owns the socket that comes with it. The error starts at -1,
// so a 0 can only come from a call.
struct ConnRec : IZRConnectTCPSink {
    int calls = 0;
    int error = -1;
    std::unique_ptr<IZRTCP> sock;
    void OnConnected(int err, IZRTCP* s) override {
        ++calls;
        error = err;
        // Takes ownership and deletes a socket kept from an earlier connect; after a failure the
        // pointer is null.
        sock.reset(s);
    }
};

// Returns a listening descriptor that the caller closes, and stores its kernel-chosen port in host
// byte order.
int Listener(uint16_t* port, int rcvbuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen, because accepted sockets inherit the size and TCP settles its window
    // scaling during the handshake.
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoop;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 8);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

class AsyncSocket : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, so that the passes made by the tests are what
    // drives the sockets.
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    // Runs what the test left in the queue while the fixture's members still exist, and keeps it
    // out of the next test.
    void TearDown() override { DrainQueue(); }

    // A framed client connected to a raw server socket.
    void ConnectFramed(const tagMLFramingParam& param, int rcvbuf = 0) {
        uint16_t port = 0;
        lfd = Listener(&port, rcvbuf);
        connector.SetSink(&conn);
        ASSERT_TRUE(connector.Connect(kLoop, port, true, &param));
        // The result comes through the sink during a pass; Connect returning true means only that
        // the attempt was started.
        ASSERT_TRUE(PassUntil([&] { return conn.calls > 0; }));
        ASSERT_EQ(conn.error, 0);
        ASSERT_NE(conn.sock, nullptr);
        // The cast also checks that asking for framing gave the framed kind. The pointer is
        // borrowed from conn.sock and is good only as long as that holds the socket.
        framed = dynamic_cast<CMLCombineTCPSocket*>(conn.sock.get());
        ASSERT_NE(framed, nullptr);
        framed->SetSink(&tcp);
        afd = accept(lfd, nullptr, nullptr);
        ASSERT_GE(afd, 0);
        // Reading with nothing there must return -1 at once, as the sending tests use this to see
        // that no bytes came and to empty the socket.
        fcntl(afd, F_SETFL, fcntl(afd, F_GETFL) | O_NONBLOCK);
    }
    // Expects the kernel to take everything in one call, so keep each write well within the socket
    // buffers.
    void Write(const std::vector<uint8_t>& b) { ASSERT_EQ(write(afd, b.data(), b.size()), ssize_t(b.size())); }
    // Closes the server side; tests call it themselves, once for each connection. The numbers are
    // not reset, so a test that closes afd early sets it to -1.
    void TearDownTcp() {
        if (afd >= 0) close(afd);
        if (lfd >= 0) close(lfd);
    }

    testsupport::LogCapture log;
    CConnectTCPSocket connector;
    ConnRec conn;
    TcpRec tcp;
    CMLCombineTCPSocket* framed = nullptr;
    int lfd = -1, afd = -1;
};

// With these values the first two bytes are the packet's length, high byte first and counting
// themselves: 00 05 41 42 43 is one packet of 5 bytes.
const tagMLFramingParam k16BitNet{0, 6, 1, 0};

// ---- datagrams ----

TEST_F(AsyncSocket, UdpCreateReportsTheBoundPortAndCarriesDatagrams) {
    UdpRec ra, rb;
    CUDPSocket a, b;
    a.SetSink(&ra);
    b.SetSink(&rb);
    ASSERT_TRUE(a.Create());
    ASSERT_TRUE(b.Create());
    // Already 1 although no pass has run: the sink is called from within Create.
    EXPECT_EQ(ra.created, 1);
    EXPECT_NE(ra.port, 0);
    uint32_t sent = 0;
    ASSERT_TRUE(a.SendTo(kLoop, rb.port, 5, reinterpret_cast<const uint8_t*>("hello"), &sent));
    EXPECT_EQ(sent, 5u);
    ASSERT_TRUE(PassUntil([&] { return !rb.got.empty(); }));
    EXPECT_EQ(rb.got[0], "hello");
    EXPECT_EQ(rb.fromAddr, kLoop);
    // The datagram carries the sender's bound port, which is the one OnCreate reported.
    EXPECT_EQ(rb.fromPort, ra.port);
}

TEST_F(AsyncSocket, SendRulesOfTheKinds) {
    CZRAsyncSocket udp, tcp;
    struct Rec : IZRAsyncSocketSink {
        void OnClose() override {}
        void OnRecv(uint32_t, int) override {}
        void OnSend() override {}
        void OnConnect(int) override {}
    } rec;
    udp.SetSink(&rec);
    tcp.SetSink(&rec);
    ASSERT_TRUE(udp.Create(ASYNC_SOCKET_UDP, 0, FD_READ));
    ASSERT_TRUE(tcp.Create(ASYNC_SOCKET_TCP, 0, FD_READ));
    // The sends run while this table is being filled, in the order written, so the log holds all
    // their messages before the first check.
    struct {
        int result;
        const char* text;
    } cases[] = {
        {udp.SendTo("x", 1, 0, 5000), "CZRAsyncSocket::SendTo Error 3"},  // would broadcast
        {udp.SendTo("x", 1, 0xFFFFFFFFu, 5000), "CZRAsyncSocket::SendTo Error 3"},
        {udp.SendTo(nullptr, 1, kLoop, 5000), "CZRAsyncSocket::SendTo Error 2"},
        {tcp.SendTo("x", 1, kLoop, 5000), "CZRAsyncSocket::SendTo Error 1"},
        {udp.Send("x", 1), "CZRAsyncSocket::Send Error 1"},
        {tcp.Send(nullptr, 0), "CZRAsyncSocket::Send Error 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, -1) << c.text;
        EXPECT_TRUE(log.Contains("MiniLongCnn:AsyncSocket", c.text)) << c.text;
    }
    CZRAsyncSocket bad;
    // 3 is neither of the two socket kinds used here, and the refused Create leaves this object
    // without a socket for the Connect below.
    EXPECT_FALSE(bad.Create(3, 0, FD_READ));
    EXPECT_TRUE(log.Contains("MiniLongCnn:AsyncSocket", "nType error"));
    // An object that already holds a socket refuses a second Create.
    EXPECT_FALSE(udp.Create(ASYNC_SOCKET_UDP, 0, FD_READ));
    EXPECT_TRUE(log.Contains("MiniLongCnn:AsyncSocket", "m_hSocket isn't an invalid socket"));
    EXPECT_FALSE(bad.Connect(kLoop, 80));  // no socket
}

TEST_F(AsyncSocket, BindFailureClosesAndUnregisters) {
    CUDPSocket first;
    UdpRec r;
    first.SetSink(&r);
    ASSERT_TRUE(first.Create());
    CZRAsyncSocket second;
    struct Rec : IZRAsyncSocketSink {
        void OnClose() override {}
        void OnRecv(uint32_t, int) override {}
        void OnSend() override {}
        void OnConnect(int) override {}
    } rec;
    second.SetSink(&rec);
    EXPECT_FALSE(second.Create(ASYNC_SOCKET_UDP, r.port, FD_READ));  // port taken
    EXPECT_TRUE(log.Contains("MiniLongCnn:AsyncSocket", "BindSocket failed"));
    EXPECT_EQ(second.GetHandle(), -1);
    // The handle is gone at once, but the manager's entry stays until the queue runs. The count is
    // therefore taken before the drain and must be one lower after it.
    size_t entries = GetSocketMgr()->EntryCount();
    DrainQueue();
    EXPECT_EQ(GetSocketMgr()->EntryCount(), entries - 1);
}

// ---- connect ----

TEST_F(AsyncSocket, RefusedConnectIsReportedWithItsError) {
    uint16_t port = 0;
    int fd = Listener(&port);
    // Closing the listener frees its port, so the connect is answered with a refusal.
    close(fd);
    ConnRec rec;
    CConnectTCPSocket c;
    c.SetSink(&rec);
    // True even though nobody listens: the failure arrives later through the sink.
    ASSERT_TRUE(c.Connect(kLoop, port, true, &k16BitNet));
    ASSERT_TRUE(PassUntil([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.error, ECONNREFUSED);
    EXPECT_EQ(rec.sock, nullptr);
    // The log uses this text for a refused connect as well, so tell the cause from the error and
    // not from the message.
    EXPECT_TRUE(log.Contains("MiniLongCnn:ConnectTCPSocket", "TCPSocket Connect Timeout"));
    // The failed socket no longer counts as ready, so the thread is not kept busy by it.
    EXPECT_FALSE(GetSocketMgr()->Select());
}

TEST_F(AsyncSocket, PlainStreamWhenNotFramed) {
    uint16_t port = 0;
    lfd = Listener(&port);
    connector.SetSink(&conn);
    ASSERT_TRUE(connector.Connect(kLoop, port, false, nullptr));
    ASSERT_TRUE(PassUntil([&] { return conn.calls > 0; }));
    ASSERT_EQ(conn.error, 0);
    // The connection must not be of the framed kind when framing wasn't asked for.
    EXPECT_EQ(dynamic_cast<CMLCombineTCPSocket*>(conn.sock.get()), nullptr);
    conn.sock->SetSink(&tcp);
    afd = accept(lfd, nullptr, nullptr);
    Write({1, 2, 3});
    ASSERT_TRUE(PassUntil([&] { return !tcp.packets.empty(); }));
    // Bytes are passed on as they come. Read as a 16-bit length, 01 02 would announce 258 bytes
    // and nothing would be delivered.
    EXPECT_EQ(tcp.packets[0], std::vector<uint8_t>({1, 2, 3}));
    close(afd);
    // Keeps TearDownTcp from closing the same number twice.
    afd = -1;
    ASSERT_TRUE(PassUntil([&] { return tcp.closes > 0; }));
    EXPECT_TRUE(log.Contains("MiniLongCnn:TCPSocketBase", "CTCPSocketBase::OnClose"));
    TearDownTcp();
}

// ---- framed receiving ----

TEST_F(AsyncSocket, FramedReceiveDeliversWholePackets) {
    ConnectFramed(k16BitNet);
    Write(Hex("00 05 41 42 43"));
    ASSERT_TRUE(PassUntil([&] { return tcp.packets.size() == 1; }));
    // The packet is delivered with its header, not just the three bytes after it.
    EXPECT_EQ(tcp.packets[0], Hex("00 05 41 42 43"));
    // Byte by byte, and two packets in one write.
    for (uint8_t b : Hex("00 04 aa bb")) {
        Write({b});
        // Passes between the bytes let each one be read alone, so the header itself arrives in two
        // parts.
        for (int i = 0; i < 3; ++i) MiniLongCnnRunPass();
    }
    // Two packets of 3 bytes, 00 03 01 and 00 03 ff, which must be split again at the length.
    Write(Hex("00 03 01 00 03 ff"));
    ASSERT_TRUE(PassUntil([&] { return tcp.packets.size() == 4; }));
    EXPECT_EQ(tcp.packets[1], Hex("00 04 aa bb"));
    EXPECT_EQ(tcp.packets[2], Hex("00 03 01"));
    EXPECT_EQ(tcp.packets[3], Hex("00 03 ff"));
    EXPECT_EQ(tcp.closes, 0);
    TearDownTcp();
}

TEST_F(AsyncSocket, FramedReceiveGrowsForALargePacket) {
    ConnectFramed(k16BitNet);
    std::vector<uint8_t> pkt(6000);
    // A changing pattern, so that bytes lost or misplaced at the join of the two halves show up in
    // the comparison.
    for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = uint8_t(i * 7);
    // 6000 is 0x1770, so the header bytes are 17 and 70.
    pkt[0] = 6000 >> 8;
    pkt[1] = 6000 & 0xFF;
    Write(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 3000));
    ASSERT_TRUE(PassUntil([&] { return framed->GetRecvCapacity() > 0; }));
    // Lets the first half be taken in before the rest is sent, so the packet has to be put
    // together from separate reads.
    for (int i = 0; i < 20; ++i) MiniLongCnnRunPass();
    Write(std::vector<uint8_t>(pkt.begin() + 3000, pkt.end()));
    ASSERT_TRUE(PassUntil([&] { return !tcp.packets.empty(); }));
    EXPECT_EQ(tcp.packets[0], pkt);
    // 7024 is the packet's 6000 bytes plus 1024.
    EXPECT_EQ(framed->GetRecvCapacity(), 7024u);
    TearDownTcp();
}

TEST_F(AsyncSocket, FramedReceiveClosesOnAnImpossibleLength) {
    struct {
        const char* bytes;
    } cases[] = {{"28 01"}, {"00 01"}};  // 10,241 bytes; shorter than the header
    for (const auto& c : cases) {
        tcp = TcpRec();
        // ConnectFramed waits for calls to rise above 0; an old count would end that wait before
        // the new connection is made.
        conn.calls = 0;
        ConnectFramed(k16BitNet);
        Write(Hex(c.bytes));
        ASSERT_TRUE(PassUntil([&] { return tcp.closes > 0; })) << c.bytes;
        EXPECT_TRUE(tcp.packets.empty());
        // Drops this round's client before the next connect; framed points to nothing valid until
        // ConnectFramed sets it again.
        conn.sock.reset();
        TearDownTcp();
        DrainQueue();
    }
}

TEST_F(AsyncSocket, LengthFieldAtAnOffsetWithAnAddedValue) {
    // Offset 1, 32-bit little-endian, the field counts the bytes after the header.
    ConnectFramed(tagMLFramingParam{1, 8, 0, 5});
    // The field 03 00 00 00 is 3, and 3 + 5 gives the whole packet of 8 bytes.
    Write(Hex("09 03 00 00 00 aa bb cc"));
    ASSERT_TRUE(PassUntil([&] { return !tcp.packets.empty(); }));
    EXPECT_EQ(tcp.packets[0], Hex("09 03 00 00 00 aa bb cc"));
    uint32_t len = 0;
    // The field is 0x10 = 16, so the length is 16 + 5 = 21. It takes 5 bytes to read it, one
    // before the field and four in it; with 4 the length can't be told yet.
    auto hdr = Hex("00 10 00 00 00");
    EXPECT_TRUE(framed->GetPacketLen(hdr.data(), 5, &len));
    EXPECT_EQ(len, 21u);
    EXPECT_FALSE(framed->GetPacketLen(hdr.data(), 4, &len));
    TearDownTcp();
}

// ---- framed sending ----

TEST_F(AsyncSocket, FramedSendRefusesWhatIsNotOnePacket) {
    ConnectFramed(k16BitNet);
    uint32_t sent = 0;
    EXPECT_FALSE(framed->Send(4, Hex("00 05 41 42").data(), &sent));  // header says 5
    EXPECT_FALSE(framed->Send(0, nullptr, &sent));
    // The header 28 01 matches the size of 10,241, so it is the upper limit that refuses this
    // packet and not a wrong length.
    std::vector<uint8_t> big(10241, 0);
    big[0] = 0x28;
    big[1] = 0x01;
    EXPECT_FALSE(framed->Send(uint32_t(big.size()), big.data(), &sent));
    std::vector<uint8_t> got(64);
    EXPECT_EQ(read(afd, got.data(), got.size()), -1);  // nothing went out
    // The refusals leave the connection usable: a proper packet still goes out.
    EXPECT_TRUE(framed->Send(5, Hex("00 05 41 42 43").data(), &sent));
    EXPECT_EQ(sent, 5u);
    TearDownTcp();
}

// 10,240-byte packets through a small window: sends go out partly, the rest
// follows on write readiness, a send while a packet is unfinished is refused,
// and every packet arrives whole and in order.
TEST_F(AsyncSocket, FramedSendFinishesPartialPacketsInOrder) {
    ConnectFramed(k16BitNet, 4096);
    // Small buffers on both ends can't hold a 10,240-byte packet, which forces partial sends.
    int small = 4096;
    ASSERT_TRUE(framed->SetSockOpt(SO_SNDBUF, &small, sizeof small, SOL_SOCKET));
    const int kPackets = 12;
    auto packet = [](int n) {
        // Each packet is filled with its own number, so a mixed-up order or a repeated part is
        // seen at once; 28 00 is 10,240.
        std::vector<uint8_t> p(10240, uint8_t(n));
        p[0] = 0x28;
        p[1] = 0x00;
        p[2] = uint8_t(n);
        return p;
    };
    std::vector<uint8_t> received;
    auto drain = [&] {
        uint8_t buf[4096];
        ssize_t r;
        while ((r = read(afd, buf, sizeof buf)) > 0) received.insert(received.end(), buf, buf + r);
    };
    int accepted = 0, refused = 0, partial = 0;
    // The guard ends the loop if no packet is accepted any more; the assertion on the count then
    // fails.
    for (int guard = 0; accepted < kPackets && guard < 100000; ++guard) {
        uint32_t sent = 0;
        // Built from the number accepted so far, so a refused packet is offered again unchanged.
        auto p = packet(accepted);
        if (framed->Send(uint32_t(p.size()), p.data(), &sent)) {
            // An accepted packet is reported as sent in full even when part of it is still
            // pending.
            EXPECT_EQ(sent, 10240u);
            if (framed->GetPendingLength() > 0) ++partial;
            ++accepted;
        } else {
            ++refused;
            // The peer reads only after a refusal. Until then the buffers fill up, which is what
            // brings about the partial and refused sends counted below.
            drain();
            MiniLongCnnRunPass();
        }
    }
    ASSERT_EQ(accepted, kPackets);
    EXPECT_GT(partial, 0);
    EXPECT_GT(refused, 0);
    // Draining belongs to the condition: the pending rest can leave only as the peer makes room.
    ASSERT_TRUE(PassUntil([&] {
        drain();
        return received.size() >= size_t(kPackets) * 10240 && framed->GetPendingLength() == 0;
    }));
    ASSERT_EQ(received.size(), size_t(kPackets) * 10240);
    for (int n = 0; n < kPackets; ++n) {
        std::vector<uint8_t> got(received.begin() + n * 10240, received.begin() + (n + 1) * 10240);
        ASSERT_EQ(got, packet(n)) << n;
    }
    EXPECT_GT(tcp.canSend, 0);  // told when the pending packet was done
    // Write interest must be gone once nothing is pending, as a socket with room to write would
    // otherwise be ready on every pass.
    EXPECT_EQ(GetSocketMgr()->GetMask(framed->GetSocket()->GetHandle()) & FD_WRITE, 0u);
    EXPECT_TRUE(log.Contains("MiniLongCnn:TCP", "Need Care OnSend Event"));
    TearDownTcp();
}

TEST(UtilNetwork, TextsAndPackReads) {
    EXPECT_EQ(IPToText(htonl(0x7F000001)), "127.0.0.1");
    char* t = SocketErrorText(ECONNREFUSED);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Connection refused");
    // The text is allocated for the caller, who frees it.
    free(t);
    CCommPack pack;
    pack.SetBufferIn("abc", 3, true);
    tag_st_buf out;
    // Asking for 4 of the 3 bytes fails and leaves the output empty. Nothing is consumed, so the
    // next read still starts at 'a'.
    EXPECT_FALSE(ReadPackBuffer(pack, 4, out));
    EXPECT_TRUE(out.IsEmpty());
    ASSERT_TRUE(ReadPackBuffer(pack, 2, out));
    EXPECT_EQ(out.dwLen, 2u);
    EXPECT_EQ(out.pData[0], 'a');
    // A zero follows the two bytes read and is not counted in dwLen.
    EXPECT_EQ(out.pData[2], 0);
}

}  // namespace
