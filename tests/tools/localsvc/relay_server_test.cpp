// The loopback service's call relays when the second member of a room has
// not entered yet: what the first member sends is kept, within bounds of
// count, bytes and age, and delivered in order when the other member enters.
// The relay runs in this process on a loop driven turn by turn with a clock
// of the test's own; the members are plain sockets speaking relay packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/localsvc/relay_server.h"
#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"

namespace {

using localsvc::Bytes;
using localsvc::RelayServer;

constexpr uint64_t kAlice = 20001;
constexpr uint64_t kBob = 20002;

void Put(Bytes& b, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes RelayPacket(uint16_t cmd, uint16_t seq, uint64_t sender, const Bytes& body) {
    Bytes p{0x02};
    Put(p, body.size() + 18, 2);
    Put(p, 1, 2);
    Put(p, cmd, 2);
    Put(p, seq, 2);
    Put(p, sender, 8);
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(0x03);
    return p;
}

Bytes EnterRoom(uint32_t sid, uint64_t self, uint64_t peer) {
    Bytes body(20, 0x5C);  // room key
    Put(body, peer, 8);
    Put(body, sid, 4);
    Put(body, 1, 2);
    return RelayPacket(4, 1, self, body);
}

// A data packet whose payload of `size` bytes is marked with seq.
Bytes Data(uint64_t self, uint64_t peer, uint16_t seq, size_t size = 8) {
    Bytes body;
    Put(body, peer, 8);
    Put(body, 0x1001, 4);
    body.push_back(1);  // channel command
    body.insert(body.end(), size, uint8_t(seq));
    return RelayPacket(5, seq, self, body);
}

uint16_t Command(const Bytes& p) { return uint16_t(p[5] << 8 | p[6]); }

// One member of a room, over UDP or TCP.
class Member {
public:
    Member(bool tcp, uint16_t port) : m_tcp(tcp) {
        m_fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        m_ok = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Member() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    bool Ok() const { return m_ok; }
    bool Send(const Bytes& p) { return ::send(m_fd, p.data(), p.size(), MSG_NOSIGNAL) == ssize_t(p.size()); }
    // Reads what has arrived into whole packets, without waiting.
    void Poll() {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            if (!m_tcp) {
                m_packets.emplace_back(buf, buf + n);
                continue;
            }
            m_stream.insert(m_stream.end(), buf, buf + n);
            while (m_stream.size() >= 3) {
                size_t len = size_t(m_stream[1] << 8 | m_stream[2]);
                if (len < 18 || m_stream.size() < len) break;
                m_packets.emplace_back(m_stream.begin(), m_stream.begin() + ptrdiff_t(len));
                m_stream.erase(m_stream.begin(), m_stream.begin() + ptrdiff_t(len));
            }
        }
    }
    std::vector<Bytes>& Packets() { return m_packets; }

private:
    bool m_tcp;
    int m_fd = -1;
    bool m_ok = false;
    Bytes m_stream;
    std::vector<Bytes> m_packets;
};

class RelayRoom : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        loop.SetClock([this] { return now; });
        ASSERT_TRUE(relay.Start(0, 0));
        ASSERT_EQ(relay.Control({"open", "on"}), "ok");
        NewRoom();
    }
    // Two new members for a room of their own.
    void NewRoom() {
        ++sid;
        alice = std::make_unique<Member>(Tcp(), Port());
        bob = std::make_unique<Member>(Tcp(), Port());
        ASSERT_TRUE(alice->Ok() && bob->Ok());
    }
    bool Tcp() const { return GetParam(); }
    uint16_t Port() const { return Tcp() ? relay.TcpPort() : relay.UdpPort(); }
    std::string Held() { return relay.Control({"held", Tcp() ? "tcp" : "udp"}); }
    // Turns of the loop until m has at least count packets (or a while has passed).
    bool Receive(Member& m, size_t count) {
        for (int i = 0; i < 500 && m.Packets().size() < count; ++i) {
            loop.RunOnce(2);
            m.Poll();
        }
        return m.Packets().size() >= count;
    }
    // Turns until the relay keeps n packets for members not yet entered.
    bool Kept(size_t n) {
        const std::string want = "ok " + std::to_string(n);
        for (int i = 0; i < 500 && Held() != want; ++i) loop.RunOnce(2);
        return Held() == want;
    }
    // A few more turns, for anything that should not arrive.
    void Settle(Member& m) {
        for (int i = 0; i < 20; ++i) {
            loop.RunOnce(2);
            m.Poll();
        }
    }
    // Alice enters first and has her answer.
    void AliceEnters() {
        ASSERT_TRUE(alice->Send(EnterRoom(sid, kAlice, kBob)));
        ASSERT_TRUE(Receive(*alice, 1));
        ASSERT_EQ(Command(alice->Packets()[0]), 4);
        ASSERT_EQ(alice->Packets()[0][17 + 16], 0);  // admitted
    }
    // Bob enters; his answer comes first, then the packets (returned) kept for him.
    std::vector<Bytes> BobEnters(size_t expected) {
        EXPECT_TRUE(bob->Send(EnterRoom(sid, kBob, kAlice)));
        EXPECT_TRUE(Receive(*bob, 1 + expected));
        Settle(*bob);
        std::vector<Bytes> got = bob->Packets();
        EXPECT_FALSE(got.empty());
        if (got.empty()) return got;
        EXPECT_EQ(Command(got[0]), 4);
        got.erase(got.begin());
        bob->Packets().clear();
        return got;
    }

    uint32_t sid = 4710;
    uint64_t now = 5000000;
    localsvc::SvcLoop loop;
    RelayServer relay{loop, nullptr};
    std::unique_ptr<Member> alice, bob;
};

TEST_P(RelayRoom, WhatTheFirstMemberSentReachesTheOtherWhenItEntersInOrder) {
    AliceEnters();
    const std::vector<Bytes> sent = {Data(kAlice, kBob, 1), Data(kAlice, kBob, 2, 300), Data(kAlice, kBob, 3)};
    for (const Bytes& p : sent) ASSERT_TRUE(alice->Send(p));
    ASSERT_TRUE(Kept(3));
    Settle(*alice);
    EXPECT_EQ(Held(), "ok 3");

    EXPECT_EQ(BobEnters(sent.size()), sent);
    EXPECT_EQ(Held(), "ok 0");

    // From now on both are in the room: straight through, both ways, nothing kept.
    ASSERT_TRUE(alice->Send(Data(kAlice, kBob, 4)));
    ASSERT_TRUE(Receive(*bob, 1));
    EXPECT_EQ(bob->Packets(), std::vector<Bytes>{Data(kAlice, kBob, 4)});
    ASSERT_TRUE(bob->Send(Data(kBob, kAlice, 5)));
    ASSERT_TRUE(Receive(*alice, 2));
    EXPECT_EQ(alice->Packets().back(), Data(kBob, kAlice, 5));
    EXPECT_EQ(Held(), "ok 0");
}

// What a room keeps is bounded: beyond a count, beyond a size, and past an
// age nothing more is kept; the first packets are the ones delivered.
struct Bound {
    const char* name;
    size_t packets;       // sent before the other enters
    size_t size;          // payload bytes of each
    uint64_t gapMs;       // clock advanced after each
    size_t deliveredFrom; // the first one delivered
    size_t delivered;     // how many
};

TEST_P(RelayRoom, WhatIsKeptStaysWithinItsBounds) {
    const size_t perPacket = 1000 + 18 + 13;
    const Bound bounds[] = {
        {"count", 20, 8, 0, 0, RelayServer::kHeldPackets},
        {"bytes", 6, 1000, 0, 0, RelayServer::kHeldBytes / perPacket},
        {"age", 3, 8, RelayServer::kHeldMs / 3 + 1, 1, 2},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.name);
        NewRoom();
        AliceEnters();
        for (size_t i = 0; i < b.packets; ++i) {
            ASSERT_TRUE(alice->Send(Data(kAlice, kBob, uint16_t(i + 1), b.size)));
            // Beyond the bound the count stays; the turns give the relay time to read.
            ASSERT_TRUE(Kept(std::min(i + 1, b.deliveredFrom + b.delivered)));
            Settle(*alice);
            now += b.gapMs;
        }
        std::vector<Bytes> want;
        for (size_t i = b.deliveredFrom; i < b.deliveredFrom + b.delivered; ++i)
            want.push_back(Data(kAlice, kBob, uint16_t(i + 1), b.size));
        EXPECT_EQ(BobEnters(want.size()), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayRoom, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

}  // namespace
