// The socket manager's pass over real loopback sockets, driven on the test
// thread (no long-connection thread).
#include "engine/peer/socketmgr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"
#include "tests/support/testsupport.h"

namespace {

struct Rec : IZRAsyncSocketSink {
    int closes = 0, recvs = 0, sends = 0, connects = 0;
    // Stays -1 until a connect is reported, so a 0 here is a reported success and not the initial
    // value.
    int lastError = -1;
    void OnClose() override { ++closes; }
    void OnRecv(uint32_t, int) override { ++recvs; }
    void OnSend() override { ++sends; }
    void OnConnect(int err) override {
        ++connects;
        lastError = err;
    }
};

CZRSocketMgr& Mgr() { return *GetSocketMgr(); }

// Closing a socket only posts a message; the handle goes when that message runs here.
void DrainQueue() {
    while (CMiniLongCnnMsgQueue::Instance()->RunOnce()) {
    }
}

uint16_t BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

int Listener(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left 0, so the kernel picks a free one and BoundPort reads it back in host
    // order. The caller closes the handle.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 8);
    *port = BoundPort(fd);
    return fd;
}

void SendUdp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(fd);
}

// Passes until cond holds (bounded).
template <class F>
bool PassUntil(F cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) {
        MiniLongCnnRunPass();
        // Rechecked after the pass, so a condition just met costs no wait. cond runs more than
        // once a round and must not change anything.
        if (!cond()) MiniLongCnnIdleWait(2);
    }
    return cond();
}

class SocketMgr : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CMiniLongCnnMsgQueue::DisableThreadForTest(); }
    testsupport::LogCapture log;
};

TEST_F(SocketMgr, EntryBookkeepingAndItsErrorTexts) {
    Rec rec;
    CZRAsyncSocket s;
    s.SetSink(&rec);
    ASSERT_TRUE(s.Create(ASYNC_SOCKET_UDP, 0, FD_READ));
    const int h = s.GetHandle();
    // Create has already attached the handle, so a second attach is refused.
    EXPECT_FALSE(Mgr().AttachHandle(h, &s, FD_READ));
    EXPECT_TRUE(log.Contains("MiniLongCnn:SocketMgr", "AttachHandle Error"));
    EXPECT_FALSE(Mgr().AttachHandle(-1, &s, FD_READ));
    EXPECT_FALSE(Mgr().AttachHandle(h + 1000, nullptr, FD_READ));
    // SetEvent adds to the mask and ClearEvent takes away: read, then read and write, then write
    // alone.
    EXPECT_TRUE(Mgr().SetEvent(h, FD_WRITE));
    EXPECT_EQ(Mgr().GetMask(h), uint32_t(FD_READ | FD_WRITE));
    EXPECT_TRUE(Mgr().ClearEvent(h, FD_READ));
    EXPECT_EQ(Mgr().GetMask(h), uint32_t(FD_WRITE));

    log.Clear();
    // A negative handle is refused silently; a plausible but unknown one, below, is refused with
    // an error line.
    EXPECT_FALSE(Mgr().SetEvent(-1, 1));
    EXPECT_FALSE(Mgr().ClearEvent(-1, 1));
    EXPECT_FALSE(Mgr().ClearSink(-1));
    EXPECT_TRUE(log.Lines().empty());
    const int absent = h + 1000;
    EXPECT_FALSE(Mgr().SetEvent(absent, 1));
    EXPECT_FALSE(Mgr().ClearEvent(absent, 1));
    EXPECT_FALSE(Mgr().ClearSink(absent));
    for (const char* text : {"SetEvent Error", "ClearEvent Error", "ClearSink Error"})
        EXPECT_TRUE(log.Contains("MiniLongCnn:SocketMgr", text)) << text;
}

TEST_F(SocketMgr, ClearedSinkIsSkippedAndTheEntryGoesWithMessage100) {
    Rec rec;
    auto* s = new CZRAsyncSocket;
    s->SetSink(&rec);
    ASSERT_TRUE(s->Create(ASYNC_SOCKET_UDP, 0, FD_READ));
    const int h = s->GetHandle();
    uint32_t addr = 0;
    uint16_t port = 0;
    ASSERT_TRUE(s->GetBoundAddr(&addr, &port));
    // A datagram is waiting, so the read would be reported if the handle were still watched.
    SendUdp(port);
    ASSERT_TRUE(Mgr().ClearSink(h));
    EXPECT_FALSE(Mgr().Select());  // nothing with a sink to watch
    EXPECT_EQ(rec.recvs, 0);
    EXPECT_TRUE(Mgr().HasHandle(h));
    // Deleting the socket closes it through the queue.
    delete s;
    EXPECT_TRUE(Mgr().HasHandle(h));
    DrainQueue();
    EXPECT_FALSE(Mgr().HasHandle(h));
    EXPECT_EQ(rec.recvs, 0);
}

TEST_F(SocketMgr, CloseWithAFullQueueStillClosesTheHandle) {
    class Null : public CMsgProc {
    public:
        void OnMsg(uint32_t, uintptr_t, uint16_t) override {}
    } null;
    Rec rec;
    auto* s = new CZRAsyncSocket;
    s->SetSink(&rec);
    ASSERT_TRUE(s->Create(ASYNC_SOCKET_UDP, 0, FD_READ));
    const int h = s->GetHandle();
    // Fills the queue until a post is refused, so that the socket's closing message finds no room.
    while (CMiniLongCnnMsgQueue::Instance()->PostMsg(0, 0, 0, &null)) {
    }
    delete s;  // its message 100 is refused
    EXPECT_TRUE(Mgr().HasHandle(h));
    // The pass itself closes the handle whose message the queue could not take.
    Mgr().Select();
    EXPECT_FALSE(Mgr().HasHandle(h));
    EXPECT_EQ(fcntl(h, F_GETFD), -1);  // closed
    // The queued messages point at null, a local, so they must run before it goes out of scope.
    DrainQueue();
}

TEST_F(SocketMgr, SeventySocketsThePassWatchesTheSixtyFourLowestHandles) {
    std::vector<std::unique_ptr<CZRAsyncSocket>> socks;
    std::vector<std::unique_ptr<Rec>> recs;
    for (int i = 0; i < 70; ++i) {
        recs.push_back(std::make_unique<Rec>());
        socks.push_back(std::make_unique<CZRAsyncSocket>());
        socks.back()->SetSink(recs.back().get());
        ASSERT_TRUE(socks.back()->Create(ASYNC_SOCKET_UDP, 0, FD_READ)) << i;
    }
    for (auto& s : socks) {
        uint32_t addr;
        uint16_t port;
        ASSERT_TRUE(s->GetBoundAddr(&addr, &port));
        SendUdp(port);
    }
    std::vector<int> handles;
    for (auto& s : socks) handles.push_back(s->GetHandle());
    // After sorting, handles[63] is the 64th lowest, the last one a pass watches; the other six of
    // the 70 wait.
    std::sort(handles.begin(), handles.end());
    ASSERT_TRUE(Mgr().Select());
    int called = 0;
    for (size_t i = 0; i < socks.size(); ++i) {
        bool low = socks[i]->GetHandle() <= handles[63];
        EXPECT_EQ(recs[i]->recvs, low ? 1 : 0) << socks[i]->GetHandle();
        called += recs[i]->recvs;
    }
    // The datagrams are counted but never read, so the low sockets stay readable and would fill
    // each later pass unless they are unwatched.
    EXPECT_EQ(called, 64);
    // Once the low ones no longer want reads, the others are watched.
    for (auto& s : socks)
        if (s->GetHandle() <= handles[63]) s->UnwatchEvents(FD_READ);
    ASSERT_TRUE(Mgr().Select());
    for (auto& r : recs) EXPECT_EQ(r->recvs, 1);
    // recs is declared after socks and would be destroyed first, so the sockets are closed here
    // while their sinks exist.
    socks.clear();
    DrainQueue();
}

TEST_F(SocketMgr, ConnectReportedOnceThenCloseOnlyWithReadInTheMask) {
    uint16_t port = 0;
    int lfd = Listener(&port);
    Rec rec;
    CZRAsyncSocket s;
    s.SetSink(&rec);
    ASSERT_TRUE(s.Create(ASYNC_SOCKET_TCP, 0, FD_READ | FD_CONNECT | FD_CLOSE));
    // A non-blocking connect returns false with EINPROGRESS while under way; the outcome comes
    // through OnConnect.
    EXPECT_FALSE(s.Connect(htonl(INADDR_LOOPBACK), port));
    EXPECT_EQ(s.LastError(), EINPROGRESS);
    ASSERT_TRUE(PassUntil([&] { return rec.connects > 0; }));
    EXPECT_EQ(rec.connects, 1);
    EXPECT_EQ(rec.lastError, 0);
    // 33 is FD_READ (1) plus FD_CLOSE (32). FD_CONNECT leaves the mask once reported, so it cannot
    // be reported again.
    EXPECT_EQ(Mgr().GetMask(s.GetHandle()), 33u);
    int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    close(afd);  // the peer goes
    // Only FD_CLOSE wanted: never reported as a close.
    s.UnwatchEvents(FD_READ);
    // Twenty passes give a close ample chance to show. With FD_READ back in the mask, the same
    // closed peer is reported.
    for (int i = 0; i < 20; ++i) Mgr().Select();
    EXPECT_EQ(rec.closes, 0);
    s.WatchEvents(FD_READ);
    ASSERT_TRUE(PassUntil([&] { return rec.closes > 0; }));
    EXPECT_EQ(rec.connects, 1);
    s.Close();
    DrainQueue();
    close(lfd);
}

TEST_F(SocketMgr, RefusedConnectCarriesTheSocketError) {
    uint16_t port = 0;
    // The kernel has just given out this port, so closing the listener leaves a port where a
    // connect is refused.
    int lfd = Listener(&port);
    close(lfd);  // nobody listens there now
    Rec rec;
    CZRAsyncSocket s;
    s.SetSink(&rec);
    ASSERT_TRUE(s.Create(ASYNC_SOCKET_TCP, 0, FD_READ | FD_CONNECT | FD_CLOSE));
    s.Connect(htonl(INADDR_LOOPBACK), port);
    ASSERT_TRUE(PassUntil([&] { return rec.connects > 0; }));
    EXPECT_EQ(rec.lastError, ECONNREFUSED);
    EXPECT_EQ(rec.closes, 0);  // the refusal is the connect's outcome, not a close
}

}  // namespace
