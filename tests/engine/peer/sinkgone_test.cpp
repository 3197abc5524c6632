// Owners destroyed while a callback to them is pending: a socket event or a
// timer of the object that calls them back. The callee keeps the owner's
// safe face, so the call is dropped without touching freed memory (the
// sanitizer build proves it); the last case is the owned form, a socket that
// goes with its owner. Each case also runs with the owner kept, which shows
// the callback was due. Loopback only, manual clock, passes on the test thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"
#include "engine/peer/relaychn.h"
#include "engine/peer/reliablesender.h"
#include "engine/peer/socketmgr.h"
#include "tests/engine/peer/peer_chn_util.h"
#include "tests/support/testsupport.h"

using namespace peertest;

namespace {

// ---- owners: each counts the callbacks that reach it ----

class UdpOwner : public IZRUDPSinkSafe {
public:
    explicit UdpOwner(int* pCalls) : m_pCalls(pCalls) {}
    void OnCreate(int, uint32_t, uint16_t) override {}
    void OnRecv(int, uint32_t, uint16_t, uint32_t, const uint8_t*) override { ++*m_pCalls; }
    void OnClose() override {}

private:
    int* m_pCalls;
};

class TcpOwner : public IZRTCPSinkSafe {
public:
    explicit TcpOwner(int* pCalls) : m_pCalls(pCalls) {}
    void OnCanSend() override {}
    void OnRecv(int, uint32_t, const uint8_t*) override { ++*m_pCalls; }
    void OnClose() override {}

private:
    int* m_pCalls;
};

class ConnectOwner : public IZRConnectTCPSinkSafe {
public:
    explicit ConnectOwner(int* pCalls) : m_pCalls(pCalls) {}
    void OnConnected(int, IZRTCP* pSocket) override {
        ++*m_pCalls;
        m_socket.reset(pSocket);
    }

private:
    int* m_pCalls;
    std::unique_ptr<IZRTCP> m_socket;
};

class TimeOutOwner : public VZRLongCnnReliableSenderTimeOutCallBackSafe {
public:
    explicit TimeOutOwner(int* pCalls) : m_pCalls(pCalls) {}
    void OnTimeOut(CLongCnnReliableSenderBase*, uint16_t, uint8_t, uint16_t) override { ++*m_pCalls; }

private:
    int* m_pCalls;
};

class ConnectorOwner : public IZRMiniConnectorSinkSafe {
public:
    explicit ConnectorOwner(int* pCalls) : m_pCalls(pCalls) {}
    void OnConnectFinish(uint32_t, uint32_t, tagMiniConnectResult&) override { ++*m_pCalls; }

private:
    int* m_pCalls;
};

class ChannelOwner : public IZRMiniLongCnnChnSinkSafe {
public:
    explicit ChannelOwner(int* pCalls) : m_pCalls(pCalls) {}
    bool OnRecv(uint8_t, const uint8_t*, uint32_t, uint32_t, IZRMiniLongCnnChn*) override { return true; }
    bool OnClose(uint32_t, uint32_t, IZRMiniLongCnnChn*) override { return true; }
    bool OnConnectFinish(uint32_t, uint32_t) override {
        ++*m_pCalls;
        return true;
    }

private:
    int* m_pCalls;
};

// A plain sink (not counted): the owned form's receiver.
struct PlainUdp : IZRUDPSink {
    int* pCalls = nullptr;
    void OnCreate(int, uint32_t, uint16_t) override {}
    void OnRecv(int, uint32_t, uint16_t, uint32_t, const uint8_t*) override { ++*pCalls; }
    void OnClose() override {}
};

struct PlainConnect : IZRConnectTCPSink {
    std::unique_ptr<IZRTCP> socket;
    void OnConnected(int, IZRTCP* pSocket) override { socket.reset(pSocket); }
};

// ---- loopback helpers ----

struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 4);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() {
        if (accepted >= 0) ::close(accepted);
        ::close(fd);
    }
    bool Accept() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        accepted = ::accept(fd, nullptr, nullptr);
        return accepted >= 0;
    }
    int fd = -1;
    int accepted = -1;
    uint16_t port = 0;
};

bool SendDatagram(uint16_t wPort) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(wPort);
    bool ok = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 1;
    ::close(fd);
    return ok;
}

int Readable(const CZRAsyncSocket* pSocket) {
    int n = 0;
    if (!pSocket || ::ioctl(pSocket->GetHandle(), FIONREAD, &n) != 0) return 0;
    return n;
}

uint16_t BoundPort(const CUDPSocket& s) {
    uint32_t addr = 0;
    uint16_t port = 0;
    s.GetSocket()->GetBoundAddr(&addr, &port);
    return port;
}

CByteBuffer RoomKey() {
    CByteBuffer key;
    key.Alloc(20);
    for (uint32_t i = 0; i < 20; ++i) key.GetData()[i] = uint8_t(0x20 + i);
    return key;
}

// ---- the cases ----

// One owner and the object that calls it back. Arm leaves one callback due;
// Deliver runs the passes (and the clock) until the callee has dealt with it.
class Scenario {
public:
    virtual ~Scenario() = default;
    virtual void Arm() = 0;
    virtual void DropOwner() = 0;
    virtual void Deliver(os::ManualClock& clock) = 0;
    int calls = 0;
};

// A datagram waiting on a socket whose user is the owner.
class UdpEvent : public Scenario {
public:
    void Arm() override {
        owner = std::make_unique<CWeakFinal<UdpOwner>>(&calls);
        socket.SetSink(owner.get());
        ASSERT_TRUE(socket.Create());
        ASSERT_TRUE(SendDatagram(BoundPort(socket)));
        ASSERT_GT(Readable(socket.GetSocket()), 0);
    }
    void DropOwner() override { owner.reset(); }
    void Deliver(os::ManualClock&) override {
        ASSERT_TRUE(PassUntil([&] { return Readable(socket.GetSocket()) == 0; }));
    }

private:
    CUDPSocket socket;
    std::unique_ptr<UdpOwner> owner;
};

// Bytes waiting on a connected stream whose user is the owner.
class TcpEvent : public Scenario {
public:
    void Arm() override {
        connector.SetSink(&plain);
        ASSERT_TRUE(connector.Connect(kLoopback, listener.port, false, nullptr));
        ASSERT_TRUE(PassUntil([&] { return plain.socket != nullptr && (listener.accepted >= 0 || listener.Accept()); }));
        stream = dynamic_cast<CTCPSocketBase*>(plain.socket.get());
        ASSERT_NE(stream, nullptr);
        owner = std::make_unique<CWeakFinal<TcpOwner>>(&calls);
        stream->SetSink(owner.get());
        ASSERT_EQ(::write(listener.accepted, "xy", 2), 2);
        ASSERT_GT(Readable(stream->GetSocket()), 0);
    }
    void DropOwner() override { owner.reset(); }
    void Deliver(os::ManualClock&) override {
        ASSERT_TRUE(PassUntil([&] { return Readable(stream->GetSocket()) == 0; }));
    }

private:
    Listener listener;
    CConnectTCPSocket connector;
    PlainConnect plain;
    CTCPSocketBase* stream = nullptr;
    std::unique_ptr<TcpOwner> owner;
};

// A connect under way whose outcome goes to the owner; a connected socket
// nobody takes is deleted (the leak check sees it).
class ConnectOutcome : public Scenario {
public:
    void Arm() override {
        base = GetSocketMgr()->EntryCount();
        owner = std::make_unique<CWeakFinal<ConnectOwner>>(&calls);
        connector.SetSink(owner.get());
        ASSERT_TRUE(connector.Connect(kLoopback, listener.port, false, nullptr));
        ASSERT_EQ(GetSocketMgr()->EntryCount(), base + 1);
    }
    void DropOwner() override { owner.reset(); }
    void Deliver(os::ManualClock&) override {
        ASSERT_TRUE(PassUntil([&] { return calls > 0 || GetSocketMgr()->EntryCount() == base; }));
    }

private:
    Listener listener;
    size_t base = 0;
    std::unique_ptr<ConnectOwner> owner;
    CConnectTCPSocket connector;
};

// A reliable send whose loss the sender's timer tells the owner.
class SenderTimeOut : public Scenario {
public:
    void Arm() override {
        plain.pCalls = &ignored;
        socket.SetSink(&plain);
        ASSERT_TRUE(socket.Create());
        owner = std::make_unique<CWeakFinal<TimeOutOwner>>(&calls);
        sender.SetSocket(&socket);
        sender.SetDefaultTarget(kLoopback, BoundPort(socket));
        sender.SetTimeOutCallBack(owner.get());
        tagReliableSendParam p;
        p.wCmd = 5;
        p.wSeq = 1;
        p.cReliable = 1;
        p.cPacketNumPerTime = 1;
        p.cRetries = 0;
        p.cInterval = 1;
        CByteBuffer data;
        data.Assign("x", 1);
        ASSERT_TRUE(sender.Send(&p, nullptr, &data));
    }
    void DropOwner() override { owner.reset(); }
    void Deliver(os::ManualClock& clock) override {
        clock.Advance(1000);
        ASSERT_TRUE(PassUntil([&] { return sender.PendingCount() == 0; }));
    }

private:
    int ignored = 0;
    PlainUdp plain;
    CUDPSocket socket;
    std::unique_ptr<TimeOutOwner> owner;
    CReliableUdpSender sender;
};

tagRelayRoomData Room() {
    tagRelayRoomData room;
    room.dwSID = 77;
    room.ullPeerUin = 20002;
    room.ullOwnUin = 10001;
    room.roomKey = RoomKey();
    return room;
}

// A relay connector waiting for the room's answer; its timer tells the owner.
class ConnectorFinish : public Scenario {
public:
    void Arm() override {
        owner = std::make_unique<CWeakFinal<ConnectorOwner>>(&calls);
        connector.SetSink(owner.get());
        ASSERT_TRUE(connector.Connect(kLoopback, listener.port, Room()));
        ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:RelayConnectorTCP", "connect successfully"); }));
    }
    void DropOwner() override { owner.reset(); }
    void Deliver(os::ManualClock& clock) override { PassSeconds(clock, CZRRelayConnectorTCP::kAnswerTimeoutMs / 1000 + 1); }

private:
    testsupport::LogCapture log;
    Listener listener;
    std::unique_ptr<ConnectorOwner> owner;
    CWeakFinal<CZRRelayConnectorTCP> connector;
};

// A relay channel whose connector's answer never comes; the channel tells
// the owner (its smart channel) the connect failed.
class ChannelFinish : public Scenario {
public:
    void Arm() override {
        SetupConfig(cfg, true);
        cfg.SetRoomKey(RoomKey());
        owner = std::make_unique<CWeakFinal<ChannelOwner>>(&calls);
        channel.SetSink(owner.get());
        tagMiniChnTarget t;
        t.dwRelayIP = kLoopback;
        t.wRelayPort = listener.port;
        t.dwChannelID = 3;
        ASSERT_TRUE(channel.Connect(t, &cfg));
        ASSERT_TRUE(PassUntil([&] { return log.Contains("MiniLongCnn:RelayConnectorTCP", "connect successfully"); }));
    }
    void DropOwner() override { owner.reset(); }
    void Deliver(os::ManualClock& clock) override { PassSeconds(clock, CZRRelayConnectorTCP::kAnswerTimeoutMs / 1000 + 1); }

private:
    testsupport::LogCapture log;
    Listener listener;
    CZRMiniLongCnnConfig cfg;
    std::unique_ptr<ChannelOwner> owner;
    CWeakFinal<CZRMiniLongCnnTCPRelayChn> channel;
};

// The owned form: a socket's events reach the object that owns it, and the
// socket goes with it (its entry leaves the manager), so a datagram waiting
// for a destroyed owner reaches nobody.
class OwnedAsyncSocket : public Scenario {
public:
    void Arm() override {
        base = GetSocketMgr()->EntryCount();
        plain.pCalls = &calls;
        owner = std::make_unique<CUDPSocket>();
        owner->SetSink(&plain);
        ASSERT_TRUE(owner->Create());
        ASSERT_TRUE(SendDatagram(BoundPort(*owner)));
        ASSERT_GT(Readable(owner->GetSocket()), 0);
    }
    void DropOwner() override { owner.reset(); }
    void Deliver(os::ManualClock&) override {
        ASSERT_TRUE(PassUntil([&] {
            return owner ? Readable(owner->GetSocket()) == 0 : GetSocketMgr()->EntryCount() == base;
        }));
    }

private:
    size_t base = 0;
    PlainUdp plain;
    std::unique_ptr<CUDPSocket> owner;
};

struct Case {
    const char* name;
    std::unique_ptr<Scenario> (*make)();
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <class T>
std::unique_ptr<Scenario> Make() {
    return std::make_unique<T>();
}

const Case kCases[] = {
    {"DatagramEvent", Make<UdpEvent>},
    {"StreamEvent", Make<TcpEvent>},
    {"ConnectOutcome", Make<ConnectOutcome>},
    {"ReliableSendTimeOut", Make<SenderTimeOut>},
    {"RelayConnectorAnswerTimer", Make<ConnectorFinish>},
    {"RelayChannelConnectFinish", Make<ChannelFinish>},
    {"OwnedAsyncSocket", Make<OwnedAsyncSocket>},
};

class SinkGone : public ::testing::TestWithParam<std::tuple<Case, bool>> {
protected:
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    void SetUp() override { UseLoopbackAddress(); }
    void TearDown() override { Settle(); }

    testsupport::ScopedManualClock clock;
};

TEST_P(SinkGone, APendingCallbackReachesOnlyALivingOwner) {
    const Case& c = std::get<0>(GetParam());
    const bool keep = std::get<1>(GetParam());
    std::unique_ptr<Scenario> s = c.make();
    s->Arm();
    if (HasFatalFailure()) return;
    if (!keep) s->DropOwner();
    s->Deliver(*clock);
    if (HasFatalFailure()) return;
    Settle();
    EXPECT_EQ(s->calls, keep ? 1 : 0);
    s.reset();
    Settle();
}

INSTANTIATE_TEST_SUITE_P(Cases, SinkGone, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<SinkGone::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_OwnerKept" : "_OwnerGone");
                         });

}  // namespace
