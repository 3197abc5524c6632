// What one client may cost the CS server: its output backlog, idle
// connections and peers, frames that cannot be framed, and the descriptor
// limit. The server runs in this process on a loop driven turn by turn with
// a clock of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"

namespace {

using localsvc::Bytes;
using localsvc::CsServer;

// A plain echo request with the short header, prefix included.
Bytes Echo(uint16_t seq, size_t bodyLen) {
    Bytes p = {0, 0, 0x02, 0x0E, 0x0B, uint8_t(localsvc::kCmdEcho >> 8), uint8_t(localsvc::kCmdEcho),
               uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0};
    p.insert(p.end(), bodyLen, 0x5A);
    p.push_back(0x03);
    p[0] = uint8_t(p.size() >> 8);
    p[1] = uint8_t(p.size());
    return p;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int Connect(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// True when the peer closed the connection (after reading what came before).
bool PeerClosed(int s) {
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

class CsLimits : public ::testing::Test {
protected:
    void SetUp() override {
        loop.SetClock([this] { return now; });
        ASSERT_TRUE(server.Start(0, 0));
    }
    // Turns of the loop without waiting.
    void Turns(int n = 5) {
        for (int i = 0; i < n; ++i) loop.RunOnce(0);
    }
    // Turns until cond holds, each allowed to wait a little for the sockets.
    template <class F>
    bool TurnUntil(F cond) {
        for (int i = 0; i < 2000 && !cond(); ++i) loop.RunOnce(10);
        return cond();
    }
    void Advance(uint64_t ms) {
        now += ms;
        Turns();
    }

    uint64_t now = 1000000;
    localsvc::SvcLoop loop;
    CsServer server{loop};
};

// A client that sends and never reads: its replies pile up to the bound and
// the connection is closed; another client is not disturbed.
TEST_F(CsLimits, ClientThatNeverReadsIsClosedAtTheOutputBound) {
    CsServer::Limits limits;
    limits.maxOut = 256 * 1024;
    server.SetLimits(limits);
    int slow = Connect(server.TcpPort());
    int other = Connect(server.TcpPort());
    ASSERT_GE(slow, 0);
    ASSERT_GE(other, 0);
    int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(TurnUntil([&] { return server.SessionCount() == 2; }));

    const Bytes rq = Echo(1, 60000);
    size_t sent = 0;
    // Far more replies than the bound and the socket buffers hold together.
    for (int i = 0; i < 400 && server.GetStats().overruns == 0; ++i) {
        ssize_t n = ::send(slow, rq.data(), rq.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
        if (n > 0 && size_t(n) < rq.size()) {
            // Finish the partial packet so that the stream stays framed.
            size_t at = size_t(n);
            for (int k = 0; k < 20000 && at < rq.size() && server.GetStats().overruns == 0; ++k) {
                ssize_t m = ::send(slow, rq.data() + at, rq.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (m > 0) at += size_t(m);
                loop.RunOnce(1);
            }
        }
        loop.RunOnce(1);
    }
    EXPECT_GT(sent, limits.maxOut);
    ASSERT_TRUE(TurnUntil([&] { return server.SessionCount() == 1; }));
    EXPECT_EQ(server.GetStats().overruns, 1u);
    EXPECT_TRUE(PeerClosed(slow));

    // The other one is still answered.
    const Bytes small_rq = Echo(2, 3);
    ASSERT_EQ(::send(other, small_rq.data(), small_rq.size(), MSG_NOSIGNAL), ssize_t(small_rq.size()));
    pollfd p{other, POLLIN, 0};
    ASSERT_TRUE(TurnUntil([&] { return ::poll(&p, 1, 0) == 1; }));
    uint8_t buf[64];
    EXPECT_GT(::recv(other, buf, sizeof buf, 0), 0);
    ::close(slow);
    ::close(other);
}

TEST_F(CsLimits, IdleConnectionsAndPeersTimeOut) {
    CsServer::Limits limits;
    limits.idleMs = 30000;
    limits.udpIdleMs = 20000;
    server.SetLimits(limits);
    int quiet = Connect(server.TcpPort());
    int busy = Connect(server.TcpPort());
    ASSERT_TRUE(TurnUntil([&] { return server.SessionCount() == 2; }));
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in ua = Loopback(server.UdpPort());
    const Bytes rq = Echo(1, 1);
    ASSERT_GT(::sendto(udp, rq.data() + 2, rq.size() - 2, 0, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    ASSERT_TRUE(TurnUntil([&] { return server.SessionCount() == 3; }));

    // The busy one speaks at 15 s.
    Advance(15000);
    EXPECT_EQ(server.SessionCount(), 3u);
    ASSERT_EQ(::send(busy, rq.data(), rq.size(), MSG_NOSIGNAL), ssize_t(rq.size()));
    pollfd p{busy, POLLIN, 0};
    ASSERT_TRUE(TurnUntil([&] { return ::poll(&p, 1, 0) == 1; }));
    // 20 s: the UDP peer is forgotten, both connections remain.
    Advance(5000);
    EXPECT_EQ(server.GetStats().idleClosed, 1u);
    EXPECT_EQ(server.SessionCount(), 2u);
    // 30 s: the quiet connection is closed, the busy one (15 s) is not.
    Advance(10000);
    EXPECT_EQ(server.GetStats().idleClosed, 2u);
    EXPECT_EQ(server.SessionCount(), 1u);
    EXPECT_TRUE(PeerClosed(quiet));
    ::close(quiet);
    ::close(busy);
    ::close(udp);
}

TEST(CsFrame, BodiesThatDoNotFitTheLengthFieldAreRefused) {
    localsvc::ServerPacket sp;
    sp.cmd = 0x81;
    sp.longForm = true;
    // Long form: 14 header bytes and the end marker, plus the prefix.
    sp.body.assign(65535 - 17, 0);
    Bytes fits = localsvc::BuildServerPacket(sp, true);
    ASSERT_EQ(fits.size(), 65535u);
    EXPECT_EQ(fits[0], 0xFF);
    EXPECT_EQ(fits[1], 0xFF);
    sp.body.push_back(0);
    EXPECT_TRUE(localsvc::BuildServerPacket(sp, true).empty());
    // Datagrams carry no prefix: two bytes more fit.
    sp.body.push_back(0);
    EXPECT_EQ(localsvc::BuildServerPacket(sp, false).size(), 65535u);
    sp.body.push_back(0);
    EXPECT_TRUE(localsvc::BuildServerPacket(sp, false).empty());
}

TEST_F(CsLimits, PushTooLongForTheFrameIsRefused) {
    int c = Connect(server.TcpPort());
    const Bytes rq = Echo(1, 1);
    ASSERT_EQ(::send(c, rq.data(), rq.size(), MSG_NOSIGNAL), ssize_t(rq.size()));
    ASSERT_TRUE(TurnUntil([&] { return server.Control({"received"}) == "ok 1 0x7e01:0x1"; }));
    ASSERT_EQ(server.Control({"key", "00112233445566778899aabbccddeeff"}), "ok");
    EXPECT_EQ(server.Control({"push", "0x81", std::string(2 * 65530, 'a')}), "err no session");
    EXPECT_EQ(server.GetStats().refused, 1u);
    EXPECT_EQ(server.Control({"push", "0x81", std::string(2 * 1000, 'a')}).rfind("ok ", 0), 0u);
    ::close(c);
}

// Out of descriptors, the listening socket stays readable: accepting pauses
// instead of failing on every turn, and resumes.
TEST_F(CsLimits, AcceptingPausesAtTheDescriptorLimit) {
    CsServer::Limits limits;
    limits.acceptPauseMs = 500;
    server.SetLimits(limits);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(Connect(server.TcpPort()));
    for (int c : clients) ASSERT_GE(c, 0);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(probe);  // the next descriptor is refused
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Turns(50);
    const uint32_t pauses = server.GetStats().acceptPauses;
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(pauses, 1u);
    EXPECT_EQ(server.SessionCount(), 0u);

    // Not before the pause is over.
    Turns(5);
    EXPECT_EQ(server.SessionCount(), 0u);
    Advance(500);
    ASSERT_TRUE(TurnUntil([&] { return server.SessionCount() == 3; }));
    EXPECT_EQ(server.GetStats().acceptPauses, 1u);
    for (int c : clients) ::close(c);
}

}  // namespace
