// The TCP channel against a raw loopback peer, with the manual clock driving
// resends and time-outs.
#include "engine/net/tcpchannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

class ChannelRecorder : public CTCPChannelSink {
public:
    void OnConnect(bool ok) override {
        std::lock_guard<std::mutex> g(mu);
        connects.push_back(ok);
    }
    void OnClose() override {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("close");
    }
    void OnTimeOut(uint32_t cookie, int reason) override {
        std::lock_guard<std::mutex> g(mu);
        timeouts.emplace_back(cookie, reason);
        events.push_back("timeout " + std::to_string(cookie));
    }
    void OnRecv(const uint8_t* p, uint32_t n) override {
        std::lock_guard<std::mutex> g(mu);
        received.emplace_back(p, p + n);
    }

    template <class T>
    T Get(T ChannelRecorder::*field) {
        std::lock_guard<std::mutex> g(mu);
        return this->*field;
    }

    std::mutex mu;
    std::vector<bool> connects;
    std::vector<std::pair<uint32_t, int>> timeouts;
    std::vector<std::string> events;
    std::vector<Bytes> received;
};

// A packet with the 16-bit total in front and its index in bytes 5-8 (where
// the channel's log reads command and sequence).
Bytes Packet(uint16_t index, size_t total = 16) {
    Bytes b(total, uint8_t(index));
    b[0] = uint8_t(total >> 8);
    b[1] = uint8_t(total);
    b[5] = b[7] = uint8_t(index >> 8);
    b[6] = b[8] = uint8_t(index);
    return b;
}

// The server end: accepts the channel's connection and splits what it reads into packets.
class Peer {
public:
    explicit Peer(int rcvbuf = 0) {
        l_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf) ::setsockopt(l_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(l_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(l_, 4);
        ::getsockname(l_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
        ::close(l_);
    }
    bool Accept() {
        pollfd p{l_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return false;
        fd_ = ::accept4(l_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return fd_ >= 0;
    }
    // Reads what is there; returns all packets seen so far.
    const std::vector<Bytes>& Packets() {
        uint8_t buf[65536];
        ssize_t n;
        while (fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0) in_.insert(in_.end(), buf, buf + n);
        while (in_.size() >= 2) {
            size_t total = size_t(in_[0]) << 8 | in_[1];
            if (total < 2 || in_.size() < total) break;
            packets_.emplace_back(in_.begin(), in_.begin() + ptrdiff_t(total));
            in_.erase(in_.begin(), in_.begin() + ptrdiff_t(total));
        }
        return packets_;
    }
    void Write(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    void Close() {
        ::close(fd_);
        fd_ = -1;
    }

    uint16_t port = 0;

private:
    int l_ = -1;
    int fd_ = -1;
    Bytes in_;
    std::vector<Bytes> packets_;
};

// The engine's end of the connection to the peer's port, found among the
// process's descriptors.
int ClientFdTo(uint16_t port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

class ChannelTest : public ::testing::Test {
protected:
    explicit ChannelTest(uint32_t startTick = 1000) : clock(startTick) {}
    void SetUp() override { testsupport::EnsureCoreThread(); }
    void TearDown() override {
        RunOnCore([&] { channel.reset(); });
    }
    void Make() {
        RunOnCore([&] {
            channel = std::make_unique<CTCPChannel>(IPPROTO_TCP);
            channel->SetSink(&sink);
        });
    }
    void Connect(Peer& peer) {
        if (!channel) Make();
        RunOnCore([&] { channel->Connect("127.0.0.1", peer.port); });
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(WaitUntil([&] { return !sink.Get(&ChannelRecorder::connects).empty(); }));
        ASSERT_EQ(sink.Get(&ChannelRecorder::connects), std::vector<bool>{true});
    }
    uint32_t Send(const Bytes& b, int tries, uint32_t interval, bool report = true) {
        uint32_t cookie = 0;
        RunOnCore([&] { EXPECT_TRUE(channel->Send(b.data(), uint32_t(b.size()), &cookie, tries, interval, report)); });
        return cookie;
    }
    // Moves the clock and lets the core thread act on it.
    void Advance(uint32_t ms) {
        clock->Advance(ms);
        LetCorePass();
        LetCorePass();
    }

    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    ChannelRecorder sink;
    std::unique_ptr<CTCPChannel> channel;
};

struct ScheduleCase {
    const char* name;
    int tries;
    uint32_t interval;
    uint32_t startTick;
    std::vector<int> sendsBySecond;  // packets the peer has after second 0, 1, 2 ...
    int reportedAt;                  // second at which the time-out comes
};
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class ChannelSchedule : public ChannelTest, public ::testing::WithParamInterface<ScheduleCase> {
protected:
    ChannelSchedule() : ChannelTest(GetParam().startTick) {}
};

TEST_P(ChannelSchedule, SendsTriesThenReportsOnce) {
    const ScheduleCase& c = GetParam();
    Peer peer;
    Connect(peer);
    uint32_t cookie = Send(Packet(7), c.tries, c.interval);
    for (int second = 0; second < int(c.sendsBySecond.size()); ++second) {
        if (second > 0) Advance(1000);
        int want = c.sendsBySecond[size_t(second)];
        ASSERT_TRUE(WaitUntil([&] { return int(peer.Packets().size()) >= want; })) << "second " << second;
        LetCorePass();
        EXPECT_EQ(int(peer.Packets().size()), want) << "second " << second;
        auto timeouts = sink.Get(&ChannelRecorder::timeouts);
        if (second < c.reportedAt)
            EXPECT_TRUE(timeouts.empty()) << "second " << second;
        else
            EXPECT_EQ(timeouts, (std::vector<std::pair<uint32_t, int>>{{cookie, 0}})) << "second " << second;
    }
    for (const Bytes& b : peer.Packets()) EXPECT_EQ(b, Packet(7));
    RunOnCore([&] { EXPECT_EQ(channel->GetSendCount(), 0u); });
}

std::vector<int> Steps(std::initializer_list<std::pair<int, int>> changes, int seconds) {
    std::vector<int> v(size_t(seconds), 0);
    for (auto [at, count] : changes)
        for (int s = at; s < seconds; ++s) v[size_t(s)] = count;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    TcpChan, ChannelSchedule,
    ::testing::Values(ScheduleCase{"TwoTriesEightSeconds", 2, 8000, 1000, Steps({{0, 1}, {8, 2}}, 18), 16},
                      ScheduleCase{"ThreeTriesFiveSeconds", 3, 5000, 1000, Steps({{0, 1}, {5, 2}, {10, 3}}, 17), 15},
                      ScheduleCase{"NoTriesNeverSent", 0, 8000, 1000, Steps({}, 3), 0},
                      ScheduleCase{"AcrossTheTickWrap", 2, 8000, 0xFFFFE000u, Steps({{0, 1}, {8, 2}}, 18), 16}),
    [](const auto& info) { return std::string(info.param.name); });

// Resends keep the interval to the millisecond: the next try goes out when
// the whole interval has passed, not a millisecond before, and the time-out
// comes one interval after the last try.
class ChannelInterval : public ChannelTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ChannelInterval, WaitsTheWholeIntervalBetweenTries) {
    const uint32_t interval = GetParam();
    constexpr int kTries = 3;
    Peer peer;
    Connect(peer);
    uint32_t cookie = Send(Packet(7), kTries, interval);
    auto sent = [&] { return int(peer.Packets().size()); };
    auto reported = [&] { return sink.Get(&ChannelRecorder::timeouts); };
    const std::vector<std::pair<uint32_t, int>> once{{cookie, 0}};
    if (interval == 0) {
        // Nothing to wait for: every write event takes the next try.
        ASSERT_TRUE(WaitUntil([&] { return sent() >= kTries && !reported().empty(); }));
        LetCorePass();
        EXPECT_EQ(sent(), kTries);
        EXPECT_EQ(reported(), once);
        return;
    }
    for (int tries = 1; tries <= kTries; ++tries) {
        ASSERT_TRUE(WaitUntil([&] { return sent() >= tries; })) << "try " << tries;
        LetCorePass();
        ASSERT_EQ(sent(), tries) << "try " << tries;
        if (interval > 1) Advance(interval - 1);
        EXPECT_EQ(sent(), tries) << "try " << tries << " went out before its interval";
        EXPECT_TRUE(reported().empty()) << "try " << tries;
        Advance(1);
    }
    ASSERT_TRUE(WaitUntil([&] { return !reported().empty(); }));
    LetCorePass();
    EXPECT_EQ(reported(), once);
    EXPECT_EQ(sent(), kTries);
}

INSTANTIATE_TEST_SUITE_P(TcpChan, ChannelInterval, ::testing::Values(0u, 1u, 499u, 500u, 1000u, 1500u),
                         [](const auto& info) { return "Ms" + std::to_string(info.param); });

TEST_F(ChannelTest, CancelStopsResendsAndReports) {
    Peer peer;
    Connect(peer);
    uint32_t cookie = Send(Packet(1), 2, 8000);
    ASSERT_TRUE(WaitUntil([&] { return peer.Packets().size() >= 1u; }));
    ASSERT_EQ(peer.Packets().size(), 1u);
    RunOnCore([&] {
        EXPECT_TRUE(channel->Cancel(cookie));
        EXPECT_FALSE(channel->Cancel(cookie));
        EXPECT_FALSE(channel->Cancel(cookie + 100));
    });
    for (int i = 0; i < 20; ++i) Advance(1000);
    EXPECT_EQ(peer.Packets().size(), 1u);
    EXPECT_TRUE(sink.Get(&ChannelRecorder::timeouts).empty());
}

// On a connected channel with nothing waiting ahead, a packet leaves within
// the Send call itself (a reply's handler sends the next request without
// waiting for a write event); one queued behind a packet still due waits its turn.
TEST_F(ChannelTest, SendOnAnIdleConnectionLeavesAtOnce) {
    Peer peer;
    Connect(peer);
    size_t seenInCall = 99;
    RunOnCore([&] {
        uint32_t cookie = 0;
        EXPECT_TRUE(channel->Send(Packet(7).data(), uint32_t(Packet(7).size()), &cookie, 2, 8000, true));
        seenInCall = peer.Packets().size();
    });
    EXPECT_EQ(seenInCall, 1u);
    EXPECT_EQ(peer.Packets(), (std::vector<Bytes>{Packet(7)}));
}

TEST_F(ChannelTest, PacketsQueuedBeforeTheConnectionGoOutOnceConnected) {
    Peer peer;
    Make();
    Send(Packet(1), 2, 8000);
    Send(Packet(2), 2, 8000);
    Connect(peer);
    ASSERT_TRUE(WaitUntil([&] { return peer.Packets().size() >= 2u; }));
    ASSERT_EQ(peer.Packets().size(), 2u);
    EXPECT_EQ(peer.Packets(), (std::vector<Bytes>{Packet(1), Packet(2)}));
}

TEST_F(ChannelTest, ReceivedPacketsReachTheSinkUnchanged) {
    Peer peer;
    Connect(peer);
    Bytes a = Packet(3, 30), b = Packet(4, 6000);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    peer.Write(both);
    ASSERT_TRUE(WaitUntil([&] { return sink.Get(&ChannelRecorder::received).size() >= 2u; }));
    ASSERT_EQ(sink.Get(&ChannelRecorder::received).size(), 2u);
    EXPECT_EQ(sink.Get(&ChannelRecorder::received), (std::vector<Bytes>{a, b}));
}

// A close reports the entries that asked for it, with reason 1, after OnClose.
TEST_F(ChannelTest, CloseReportsOnlyEntriesThatAskedForIt) {
    Peer peer;
    Connect(peer);
    uint32_t c1 = Send(Packet(1), 2, 8000, true);
    Send(Packet(2), 2, 8000, false);
    uint32_t c3 = Send(Packet(3), 2, 8000, true);
    ASSERT_TRUE(WaitUntil([&] { return peer.Packets().size() >= 3u; }));
    ASSERT_EQ(peer.Packets().size(), 3u);
    peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return sink.Get(&ChannelRecorder::timeouts).size() >= 2u; }));
    ASSERT_EQ(sink.Get(&ChannelRecorder::timeouts).size(), 2u);
    LetCorePass();
    EXPECT_EQ(sink.Get(&ChannelRecorder::timeouts), (std::vector<std::pair<uint32_t, int>>{{c1, 1}, {c3, 1}}));
    EXPECT_EQ(sink.Get(&ChannelRecorder::events),
              (std::vector<std::string>{"close", "timeout " + std::to_string(c1), "timeout " + std::to_string(c3)}));
    for (int i = 0; i < 20; ++i) Advance(1000);
    EXPECT_EQ(sink.Get(&ChannelRecorder::timeouts).size(), 2u);
}

TEST_F(ChannelTest, ClearAllReportsInCookieOrderWithTheReason) {
    Make();
    uint32_t c1 = Send(Packet(1), 2, 8000, true);
    Send(Packet(2), 2, 8000, false);
    uint32_t c3 = Send(Packet(3), 2, 8000, true);
    RunOnCore([&] { channel->ClearAll(0); });
    EXPECT_EQ(sink.Get(&ChannelRecorder::timeouts), (std::vector<std::pair<uint32_t, int>>{{c1, 0}, {c3, 0}}));
    RunOnCore([&] { EXPECT_EQ(channel->GetSendCount(), 0u); });
}

TEST_F(ChannelTest, RefusedConnectIsReportedAsFailure) {
    uint16_t port;
    {
        Peer gone;
        port = gone.port;
    }
    Make();
    RunOnCore([&] { channel->Connect("127.0.0.1", port); });
    ASSERT_TRUE(WaitUntil([&] { return !sink.Get(&ChannelRecorder::connects).empty(); }));
    LetCorePass();
    EXPECT_EQ(sink.Get(&ChannelRecorder::connects), std::vector<bool>{false});
    RunOnCore([&] { EXPECT_FALSE(channel->IsConnected()); });
}

// With a full socket the channel stops at the refused packet; later packets
// go out on later write events and the refused one counts a try.
TEST_F(ChannelTest, RefusedSendLeavesLaterPacketsForTheNextWriteEvent) {
    Peer peer(2048);
    Make();
    Connect(peer);
    int fd = ClientFdTo(peer.port);
    ASSERT_GE(fd, 0);
    int small = 2048;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int kCount = 60;
    // All queued in one go: the first leaves at once and fills the socket, the
    // rest wait behind it for write events that walk over them.
    RunOnCore([&] {
        for (int i = 1; i <= kCount; ++i) {
            Bytes b = Packet(uint16_t(i), 10240);
            uint32_t cookie = 0;
            EXPECT_TRUE(channel->Send(b.data(), uint32_t(b.size()), &cookie, 1, 8000, true));
        }
    });
    // Indices of the refused packets, from the channel's log (it logs command and sequence).
    auto refused = [&] {
        std::vector<int> out;
        for (const auto& l : log.Lines()) {
            if (l.text.find("Send Fail socket Full") == std::string::npos) continue;
            size_t at = l.text.find("Cmd[0x");
            if (at != std::string::npos) out.push_back(int(std::stoul(l.text.substr(at + 6), nullptr, 16)));
        }
        return out;
    };
    auto refusals = [&] { return int(refused().size()); };
    ASSERT_TRUE(WaitUntil([&] {
        peer.Packets();  // the peer reads, so that write events come
        return refusals() >= 1;
    })) << "the socket never filled";
    ASSERT_TRUE(WaitUntil([&] { return int(peer.Packets().size()) + refusals() >= kCount; }));
    LetCorePass();
    // Each packet either reached the peer, in order, or was refused; none both.
    std::vector<int> seen(kCount + 1, 0);
    int last = 0;
    for (const Bytes& b : peer.Packets()) {
        int index = b[5] << 8 | b[6];
        EXPECT_GT(index, last);
        last = index;
        ++seen[size_t(index)];
    }
    for (int index : refused()) ++seen[size_t(index)];
    for (int i = 1; i <= kCount; ++i) EXPECT_EQ(seen[size_t(i)], 1) << "packet " << i;
    EXPECT_GT(last, refused().front()) << "packets behind a refused one were dropped";
    // Every entry had one try: all are reported a whole interval later.
    Advance(8000);
    ASSERT_TRUE(WaitUntil([&] { return sink.Get(&ChannelRecorder::timeouts).size() == size_t(kCount); }));
    EXPECT_EQ(int(peer.Packets().size()) + refusals(), kCount);
}

}  // namespace
