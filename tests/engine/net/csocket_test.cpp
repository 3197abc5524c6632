// Engine sockets over real loopback sockets: the connect socket on the core
// thread (success, refusal, lookup failure, time-out on the manual clock) and
// the framed TCP socket's receive and send paths.
#include "engine/net/csocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

int Listener(int backlog, uint16_t& port, int rcvbuf = 0) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l, backlog) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(l);
        return -1;
    }
    port = ntohs(a.sin_port);
    return l;
}

// A port on which nothing listens (bound once, then released).
uint16_t ClosedPort() {
    uint16_t port = 0;
    int l = Listener(1, port);
    ::close(l);
    return port;
}

// A connected pair: client side non-blocking (for the engine), peer side blocking.
struct Pair {
    int client = -1;
    int peer = -1;
    ~Pair() {
        if (client >= 0) ::close(client);
        if (peer >= 0) ::close(peer);
    }
    int TakeClient() {
        int c = client;
        client = -1;
        return c;
    }
};

void MakePair(Pair& p, int peerRcvBuf = 0, int clientSndBuf = 0) {
    uint16_t port = 0;
    int l = Listener(1, port, peerRcvBuf);
    ASSERT_GE(l, 0);
    p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (clientSndBuf) ::setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &clientSndBuf, sizeof clientSndBuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    p.peer = ::accept(l, nullptr, nullptr);
    ::close(l);
    ASSERT_GE(p.peer, 0);
    ::fcntl(p.client, F_SETFL, ::fcntl(p.client, F_GETFL) | O_NONBLOCK);
}

void WriteAll(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += size_t(n);
    }
}

int Waiting(int fd) {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// A packet framed with a 16-bit big-endian total length at offset 0.
Bytes Framed(size_t total, uint8_t fill) {
    Bytes b(total, fill);
    b[0] = uint8_t(total >> 8);
    b[1] = uint8_t(total);
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- connect socket ----

class ConnectRecorder : public CZRConnectXxxSocketSink {
public:
    void OnConnect(bool ok) override {
        std::lock_guard<std::mutex> g(mu);
        results.push_back(ok);
    }
    std::vector<bool> Results() {
        std::lock_guard<std::mutex> g(mu);
        return results;
    }

private:
    std::mutex mu;
    std::vector<bool> results;
};

class ConnectSocketTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::EnsureCoreThread(); }
    void TearDown() override {
        RunOnCore([&] { sock.reset(); });
    }
    // Starts a connect on the core thread; returns what the sink had heard by
    // the time Connect returned.
    size_t Connect(const char* host, uint16_t port) {
        size_t during = 0;
        RunOnCore([&] {
            sock = std::make_unique<CWeakFinal<CZRConnectXxxSocket>>(IPPROTO_TCP);
            sock->Connect(&sink, host, port);
            during = sink.Results().size();
        });
        return during;
    }

    testsupport::ScopedManualClock clock;
    testsupport::LogCapture log;
    ConnectRecorder sink;
    std::unique_ptr<CZRConnectXxxSocket> sock;
};

TEST_F(ConnectSocketTest, ListeningServerConnectsOnce) {
    uint16_t port = 0;
    int l = Listener(4, port);
    ASSERT_GE(l, 0);
    // The name is looked up in the test host table.
    testsupport::ScopedHostTable hosts({{"cs.camvale.test", "127.0.0.1"}});
    Connect("cs.camvale.test", port);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Results().empty(); }));
    LetCorePass();
    EXPECT_EQ(sink.Results(), std::vector<bool>{true});
    EXPECT_TRUE(log.Contains("CnnXxxSocket", "DNS cs.camvale.test->127.0.0.1"));
    EXPECT_TRUE(log.Contains("CnnXxxSocket", "Connect [127.0.0.1] success...."));
    ::close(l);
}

// A refused connect turns the socket writable (and readable, and in error):
// it must be reported once, as a failure.
TEST_F(ConnectSocketTest, RefusedConnectIsOneFailure) {
    Connect("127.0.0.1", ClosedPort());
    ASSERT_TRUE(WaitUntil([&] { return !sink.Results().empty(); }));
    LetCorePass();
    EXPECT_EQ(sink.Results(), std::vector<bool>{false});
    EXPECT_FALSE(log.Contains("CnnXxxSocket", "success"));
}

struct EarlyFailCase;
void PrintTo(const EarlyFailCase& c, std::ostream* os);
struct EarlyFailCase {
    const char* name;
    const char* host;
    uint16_t port;
    const char* logText;
};

class ConnectEarlyFail : public ConnectSocketTest, public ::testing::WithParamInterface<EarlyFailCase> {};

// Failures found before any packet is sent are reported on a later pass,
// never from inside Connect.
TEST_P(ConnectEarlyFail, ReportedLaterAsFailure) {
    const EarlyFailCase& c = GetParam();
    EXPECT_EQ(Connect(c.host, c.port), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Results().empty(); }));
    LetCorePass();
    EXPECT_EQ(sink.Results(), std::vector<bool>{false});
    EXPECT_TRUE(log.Contains("CnnXxxSocket", c.logText));
    EXPECT_TRUE(log.Contains("CnnXxxSocket", "PostMessage Connect Msg!"));
}

INSTANTIATE_TEST_SUITE_P(CSock, ConnectEarlyFail,
                         ::testing::Values(EarlyFailCase{"UnresolvableHost", "no-such-host.test", 8000,
                                                         "gethostbyname fail [no-such-host.test] And exit InternalConnect"},
                                           EarlyFailCase{"EmptyHost", "", 8000, "Exit InternalConnect,with 0   8000"},
                                           EarlyFailCase{"PortZero", "127.0.0.1", 0, "Exit InternalConnect,with"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server whose accept queue is full never completes the handshake: the
// connect ends on the manual clock's 10,000 ms, not before.
TEST_F(ConnectSocketTest, NoAnswerTimesOutAfterTenSeconds) {
    uint16_t port = 0;
    int l = Listener(0, port);
    ASSERT_GE(l, 0);
    // Fill the accept queue (one connection with backlog 0).
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pf{filler, POLLOUT, 0};
    ASSERT_EQ(::poll(&pf, 1, 5000), 1);

    Connect("127.0.0.1", port);
    clock->Advance(9999);
    LetCorePass();
    LetCorePass();
    EXPECT_TRUE(sink.Results().empty());
    clock->Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Results().empty(); }));
    LetCorePass();
    EXPECT_EQ(sink.Results(), std::vector<bool>{false});
    EXPECT_TRUE(log.Contains("CnnXxxSocket", "Time out Connect to 127.0.0.1:" + std::to_string(port) + " fail ...."));
    ::close(filler);
    ::close(l);
}

// ---- framed socket: length field ----

struct LenCase;
void PrintTo(const LenCase& c, std::ostream* os);
struct LenCase {
    const char* name;
    int offset;
    int width;
    bool netOrder;
    int adjust;
    Bytes bytes;
    bool ok;
    uint32_t len;
};

class FramedLength : public ::testing::TestWithParam<LenCase> {};

TEST_P(FramedLength, ReadsTheField) {
    const LenCase& c = GetParam();
    Pair p;
    MakePair(p);
    struct NullSink : CCombineTCPSocketSink {
        void OnRecvPacket(const uint8_t*, uint32_t) override {}
        void OnCanSend() override {}
        void OnClose() override {}
    } sink;
    CWeakFinal<CCombineTCPSocket> s;
    ASSERT_TRUE(s.SetSocket(p.TakeClient(), &sink, c.offset, c.width, c.netOrder, c.adjust, 1, false));
    uint32_t len = 0;
    EXPECT_EQ(s.GetPacketLen(c.bytes.data(), uint32_t(c.bytes.size()), len), c.ok);
    if (c.ok) { EXPECT_EQ(len, c.len); }
}

INSTANTIATE_TEST_SUITE_P(
    CSock, FramedLength,
    ::testing::Values(LenCase{"Width6NetOrder", 0, 6, true, 0, {0x00, 0x0C}, true, 12},
                      LenCase{"Width6HostOrder", 0, 6, false, 0, {0x0C, 0x00}, true, 12},
                      LenCase{"Width8NetOrderAdjusted", 0, 8, true, 4, {0x00, 0x00, 0x01, 0x00}, true, 260},
                      LenCase{"RelayOffset3", 3, 6, true, 0, {0xAA, 0xBB, 0xCC, 0x00, 0x20}, true, 32},
                      LenCase{"NegativeAdjustment", 0, 6, true, -2, {0x00, 0x10}, true, 14},
                      LenCase{"ShortOfHeader", 3, 6, true, 0, {0xAA, 0xBB, 0xCC, 0x00}, false, 0},
                      LenCase{"UnknownWidth", 0, 7, true, 0, {0x00, 0x0C, 0, 0}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- framed socket: receiving, driven by hand (each call takes what waits) ----

class PacketSink : public CCombineTCPSocketSink {
public:
    void OnRecvPacket(const uint8_t* p, uint32_t n) override {
        std::lock_guard<std::mutex> g(mu);
        packets.emplace_back(p, p + n);
    }
    void OnCanSend() override { ++canSend; }
    void OnClose() override { ++closed; }
    void OnIdle() override {
        if (socket) socket->SetEvents(255, IMCORE_WANT_READ);
    }
    std::vector<Bytes> Packets() {
        std::lock_guard<std::mutex> g(mu);
        return packets;
    }

    CCombineTCPSocket* socket = nullptr;
    std::atomic<int> canSend{0};
    std::atomic<int> closed{0};

private:
    std::mutex mu;
    std::vector<Bytes> packets;
};

struct RecvStep {
    Bytes write;      // what the peer writes before the call
    size_t packets;   // packets delivered after the call
    int closed;       // closes reported after the call
};

struct RecvCase;
void PrintTo(const RecvCase& c, std::ostream* os);
struct RecvCase {
    const char* name;
    std::vector<RecvStep> steps;
    std::vector<Bytes> expect;
};

class FramedReceive : public ::testing::TestWithParam<RecvCase> {};

TEST_P(FramedReceive, DeliversWholePacketsOnly) {
    const RecvCase& c = GetParam();
    Pair p;
    MakePair(p);
    PacketSink sink;
    CWeakFinal<CCombineTCPSocket> s;
    int fd = p.client;
    ASSERT_TRUE(s.SetSocket(p.TakeClient(), &sink, 0, 6, true, 0, 1, false));
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const RecvStep& st = c.steps[i];
        if (!st.write.empty()) {
            int before = Waiting(fd);
            WriteAll(p.peer, st.write);
            ASSERT_TRUE(WaitUntil([&] { return Waiting(fd) >= before + int(st.write.size()); }));
        }
        s.OnRecv();
        EXPECT_EQ(sink.Packets().size(), st.packets) << "step " << i;
        EXPECT_EQ(sink.closed.load(), st.closed) << "step " << i;
    }
    EXPECT_EQ(sink.Packets(), c.expect);
}

const Bytes kP6 = Framed(6, 0x11);
const Bytes kP9 = Framed(9, 0x22);
const Bytes kBig = Framed(8000, 0x33);

INSTANTIATE_TEST_SUITE_P(
    CSock, FramedReceive,
    ::testing::Values(
        RecvCase{"HalfHeaderThenRest", {{Bytes{0x00}, 0, 0}, {Bytes(kP6.begin() + 1, kP6.end()), 1, 0}}, {kP6}},
        RecvCase{"HeaderThenBodyInParts",
                 {{Bytes(kP9.begin(), kP9.begin() + 2), 0, 0},
                  {Bytes(kP9.begin() + 2, kP9.begin() + 5), 0, 0},
                  {Bytes(kP9.begin() + 5, kP9.end()), 1, 0}},
                 {kP9}},
        RecvCase{"TwoPacketsInOneReadBothAtOnce", {{Concat({kP6, kP9}), 2, 0}}, {kP6, kP9}},
        RecvCase{"PacketAndAHalfThenTheRest",
                 {{Concat({kP6, Bytes(kP9.begin(), kP9.begin() + 4)}), 1, 0}, {Bytes(kP9.begin() + 4, kP9.end()), 2, 0}},
                 {kP6, kP9}},
        RecvCase{"LengthBelowHeaderCloses", {{Bytes{0x00, 0x01, 0xFF}, 0, 1}}, {}},
        RecvCase{"ZeroLengthCloses", {{Bytes{0x00, 0x00}, 0, 1}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The large packet arrives in several reads; it is delivered whole once all is in.
TEST(FramedReceiveLarge, GrowsPastTheReceiveCapacity) {
    Pair p;
    MakePair(p);
    PacketSink sink;
    CWeakFinal<CCombineTCPSocket> s;
    int fd = p.client;
    ASSERT_TRUE(s.SetSocket(p.TakeClient(), &sink, 0, 6, true, 0, 1, false));
    WriteAll(p.peer, kBig);
    for (int i = 0; i < 1000 && sink.Packets().empty(); ++i) {
        WaitUntil([&] { return Waiting(fd) > 0; });
        s.OnRecv();
    }
    ASSERT_EQ(sink.Packets().size(), 1u);
    EXPECT_EQ(sink.Packets()[0], kBig);
    EXPECT_GT(kBig.size(), CCombineTCPSocket::kRecvCapacity);
}

TEST(FramedReceiveLarge, TooLongForTheLimitCloses) {
    Pair p;
    MakePair(p);
    PacketSink sink;
    CWeakFinal<CCombineTCPSocket> s;
    int fd = p.client;
    ASSERT_TRUE(s.SetSocket(p.TakeClient(), &sink, 0, 8, true, 0, 1, false));
    WriteAll(p.peer, {0x7F, 0xFF, 0xFF, 0xFF, 0x01});
    ASSERT_TRUE(WaitUntil([&] { return Waiting(fd) >= 5; }));
    s.OnRecv();
    EXPECT_EQ(sink.closed.load(), 1);
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_TRUE(sink.Packets().empty());
}

// ---- framed socket on the core thread ----

class FramedCoreTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::EnsureCoreThread(); }
    void TearDown() override {
        RunOnCore([&] { sock.reset(); });
    }
    void Attach(int fd) {
        RunOnCore([&] {
            sock = std::make_unique<CWeakFinal<CCombineTCPSocket>>();
            sink.socket = sock.get();
            ASSERT_TRUE(sock->SetSocket(fd, &sink, 0, 6, true, 0, 1, true));
        });
    }
    bool SendOnCore(const Bytes& b, uint32_t* sent = nullptr) {
        bool ok = false;
        RunOnCore([&] {
            uint32_t n = 0;
            ok = sock->Send(uint32_t(b.size()), b.data(), &n);
            if (sent) *sent = n;
        });
        return ok;
    }
    bool HasLeft() {
        bool left = false;
        RunOnCore([&] { left = sock->HasLeftData(); });
        return left;
    }

    testsupport::LogCapture log;
    PacketSink sink;
    std::unique_ptr<CCombineTCPSocket> sock;
};

TEST_F(FramedCoreTest, TwoPacketsTogetherAndAPeerClose) {
    Pair p;
    MakePair(p);
    Attach(p.TakeClient());
    WriteAll(p.peer, Concat({kP6, kBig, kP9}));
    ASSERT_TRUE(WaitUntil([&] { return sink.Packets().size() >= 3u; }));
    ASSERT_EQ(sink.Packets().size(), 3u);
    EXPECT_EQ(sink.Packets(), (std::vector<Bytes>{kP6, kBig, kP9}));
    ::close(p.peer);
    p.peer = -1;
    ASSERT_TRUE(WaitUntil([&] { return sink.closed.load() >= 1; }));
    ASSERT_EQ(sink.closed.load(), 1);
    RunOnCore([&] { EXPECT_EQ(sock->GetSocket(), -1); });
}

struct SendCase;
void PrintTo(const SendCase& c, std::ostream* os);
struct SendCase {
    const char* name;
    Bytes packet;
    bool ok;
    const char* logText;
};

class FramedSendCheck : public FramedCoreTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(FramedSendCheck, RefusesBeforeSending) {
    const SendCase& c = GetParam();
    Pair p;
    MakePair(p);
    Attach(p.TakeClient());
    EXPECT_EQ(SendOnCore(c.packet), c.ok);
    if (c.logText) { EXPECT_TRUE(log.Contains("CCombineTCPSocket", c.logText)); }
    // What was accepted arrives whole; what was refused sent nothing.
    if (c.ok) {
        Bytes got(c.packet.size());
        size_t off = 0;
        while (off < got.size()) {
            ssize_t n = ::recv(p.peer, got.data() + off, got.size() - off, 0);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
        EXPECT_EQ(got, c.packet);
    } else {
        LetCorePass();
        EXPECT_EQ(Waiting(p.peer), 0);
    }
}

Bytes WrongLength() {
    Bytes b = Framed(12, 0x44);
    b[1] = 13;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    CSock, FramedSendCheck,
    ::testing::Values(SendCase{"LargestPacket", Framed(10240, 0x55), true, nullptr},
                      SendCase{"OneByteTooLong", Framed(10241, 0x55), false,
                               "Exit CCombineTCPSocket::Send with uBufLen > MAX_TCP_PACKAGE_SIZE"},
                      SendCase{"LengthFieldDisagrees", WrongLength(), false,
                               "Exit CCombineTCPSocket::Send with ValidateSendPacket false"}),
    [](const auto& info) { return std::string(info.param.name); });

// With small socket buffers and a peer that does not read, a packet goes out
// in part: it counts as sent, nothing new is taken until it is out, and the
// sink hears OnCanSend only once the rest has left on a write event.
TEST_F(FramedCoreTest, PartialSendIsFinishedOnAWriteEvent) {
    Pair p;
    MakePair(p, 2048, 2048);
    Attach(p.TakeClient());
    ASSERT_TRUE(WaitUntil([&] { return sink.canSend.load() >= 1; }));  // the first write event

    std::vector<Bytes> sent;
    for (int i = 0; i < 500 && !HasLeft(); ++i) {
        Bytes b = Framed(10240, uint8_t(i));
        uint32_t n = 0;
        ASSERT_TRUE(SendOnCore(b, &n));
        EXPECT_EQ(n, b.size());
        sent.push_back(b);
    }
    ASSERT_TRUE(HasLeft()) << "the socket never filled";
    int canSendBefore = sink.canSend.load();
    EXPECT_FALSE(SendOnCore(Framed(100, 0xEE)));
    EXPECT_TRUE(log.Contains("CCombineTCPSocket", "Exit CCombineTCPSocket::Send with SendLeftData false"));
    LetCorePass();
    EXPECT_EQ(sink.canSend.load(), canSendBefore);

    // The peer drains; every byte of every accepted packet arrives in order.
    Bytes expect;
    for (const Bytes& b : sent) expect.insert(expect.end(), b.begin(), b.end());
    Bytes got;
    got.reserve(expect.size());
    while (got.size() < expect.size()) {
        uint8_t buf[65536];
        ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_TRUE(got == expect);
    ASSERT_TRUE(WaitUntil([&] { return sink.canSend.load() > canSendBefore; }));
    EXPECT_FALSE(HasLeft());
}

// ---- datagram socket ----

TEST(UdpSocket, HearsOnlyItsServerAndRefusesLongDatagrams) {
    testsupport::EnsureCoreThread();
    auto udp = [](uint16_t& port) {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return s;
    };
    uint16_t serverPort = 0, strangerPort = 0, clientPort = 0;
    int server = udp(serverPort), stranger = udp(strangerPort), client = udp(clientPort);
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dest.sin_port = htons(serverPort);
    PacketSink sink;
    std::unique_ptr<CCombineUDPSocket> sock;
    RunOnCore([&] {
        sock = std::make_unique<CWeakFinal<CCombineUDPSocket>>(dest);
        ASSERT_TRUE(sock->SetSocket(client, &sink, true));
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(clientPort);
    const uint8_t fake[] = {1, 2, 3};
    const uint8_t real[] = {4, 5, 6, 7};
    ::sendto(stranger, fake, sizeof fake, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::sendto(server, real, sizeof real, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The sink does not re-arm a UDP socket; each datagram needs its own read event.
    ASSERT_TRUE(WaitUntil([&] {
        RunOnCore([&] { sock->SetEvents(255, IMCORE_WANT_READ); });
        return !sink.Packets().empty();
    }));
    LetCorePass();
    EXPECT_EQ(sink.Packets(), std::vector<Bytes>{Bytes(real, real + sizeof real)});

    RunOnCore([&] {
        Bytes big(1025, 0), fits(1024, 9);
        uint32_t n = 0;
        EXPECT_FALSE(sock->Send(uint32_t(big.size()), big.data(), &n));
        EXPECT_TRUE(sock->Send(uint32_t(fits.size()), fits.data(), &n));
        EXPECT_EQ(n, 1024u);
        sock.reset();
    });
    ::close(server);
    ::close(stranger);
}

void PrintTo(const EarlyFailCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const LenCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

}  // namespace
