// The TCP thread base against listeners of the test: connecting (by address,
// by name, refused, unresolvable, timed out with the manual clock), reading
// what the peer sends, writability while asked for, the peer's close, the
// no-data time-out, a redirect or a new connect asked for from a handler,
// and sockets adopted and handed on.
#include "engine/net/tcpthread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

// Real-time patience for the thread to reach a state; never a time-out under test.
bool WaitFor(const std::function<bool()>& cond) {
    // Each try is followed by a real sleep, so a test holding the manual clock still gets here.
    // The condition may run thousands of times, and one caller uses that to move the clock.
    for (int i = 0; i < 20000; ++i) {
        if (cond()) return true;
        os::RealSleep(1);
    }
    // Looks once more, since the state may have been reached during the last sleep.
    return cond();
}

// A loopback server that holds one accepted connection at a time. The constructor leaves the port
// at zero so that the kernel picks a free one, then reads it back for the client side.
class Listener {
public:
    explicit Listener(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        // -1 means that no connection is held.
        if (peer_ >= 0) ::close(peer_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits (real time, bounded) for a connection and keeps it.
    bool Accept() {
        // poll gives 1 for a waiting connection, 0 after ten seconds and -1 on error, so accept is
        // reached only when it has something to take.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        // This overwrites the held descriptor: call ClosePeer before accepting a second
        // connection.
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_ >= 0;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    void Send(const std::string& s) { ::send(peer_, s.data(), s.size(), MSG_NOSIGNAL); }
    void ClosePeer() {
        ::close(peer_);
        // Forgetting the number keeps the destructor from closing it again, when it may already
        // belong to another socket.
        peer_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
};

// Network byte order, as the address goes into sin_addr and m_dwIP without conversion.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Turns the thread's callbacks into a list of event names that the test polls. The handlers run on
// the socket thread and the tests read from their own, so both lists are reached under mu.
class Probe : public CZRTCPThread {
public:
    Probe() : CZRTCPThread("cv-test-probe") {}
    // Stopped here and not left to the base: by the time a base destructor runs, the overrides,
    // the mutex and the lists the handlers use are gone.
    ~Probe() override { Stop(); }

    // Writes the base's fields without a lock, so call it before Start. An address of 0 leads to a
    // lookup of the host name.
    void Aim(const std::string& host, uint32_t ip, uint16_t port, bool read) {
        m_strHost = host.c_str();
        m_dwIP = ip;
        m_wPort = port;
        m_bSelectRead = read;
    }
    uint32_t ConnectTimeOutSec() const { return m_dwConnectTimeOutSec; }
    int Socket() const { return GetSocket(); }
    // Called from within the close handler, it makes the thread connect again instead of ending.
    void AskConnect() { m_bConnectRequested = true; }
    int Count(const std::string& e) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (auto& x : events) n += x == e;
        return n;
    }
    // Returns a copy, so the caller can walk it while the thread goes on adding events.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    bool Has(const std::string& e) {
        std::lock_guard<std::mutex> g(mu);
        for (auto& x : events)
            if (x == e) return true;
        return false;
    }
    std::string Received() {
        std::lock_guard<std::mutex> g(mu);
        return received;
    }
    // The hooks are read without a lock, so set them before Start. They are called with mu
    // released and may therefore use Count or Has.
    std::function<void(bool)> onConnect;
    std::function<void()> onSend;
    std::function<void()> onClose;

protected:
    void OnThreadConnect(bool ok) override {
        Add(ok ? "connect ok" : "connect fail");
        if (onConnect) onConnect(ok);
    }
    void OnThreadRecv(uint32_t n) override {
        std::string buf(n, '\0');
        // The callback brings a byte count and no data; the handler itself must take the bytes
        // from the socket.
        ssize_t got = ::recv(GetSocket(), buf.data(), n, 0);
        if (got > 0) {
            std::lock_guard<std::mutex> g(mu);
            received.append(buf.data(), size_t(got));
        }
        // Recorded after the bytes are stored: a test that has seen this event finds them in
        // Received.
        Add("recv");
    }
    void OnThreadSend() override {
        // A writable socket is reported over and over, so the list stops at three entries; the
        // hook still runs every time.
        if (Count("send") < 3) Add("send");
        if (onSend) onSend();
    }
    void OnThreadTCPClose() override {
        Add("close");
        if (onClose) onClose();
    }
    bool OnThreadTCPNoRecvDataTimeOut() override {
        Add("no data");
        return true;
    }

private:
    std::string received;
    void Add(const std::string& e) {
        // The lock ends with this call. It isn't recursive, so Add must not be called while mu is
        // held.
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
    }
    std::mutex mu;
    std::vector<std::string> events;
};

TEST(ZRTCPThread, ConnectOutcomes) {
    testsupport::LogCapture log;
    testsupport::ScopedHostTable hosts({{"transfer.camvale.test", "127.0.0.1"}});
    Listener listener;
    uint16_t closedPort = 0;
    {
        Listener gone;  // a port nobody listens on once it is closed
        // Read while the socket is still bound; the end of this block closes it and frees the
        // port.
        closedPort = gone.port();
    }
    struct Case {
        const char* name;
        std::string host;
        uint32_t ip;
        uint16_t port;
        bool ok;
        // Text the log must hold, which shows the way taken as well as the result.
        const char* logText;
    };
    const Case cases[] = {
        {"by address", "", Loopback(), listener.port(), true, "Connect to 127.0.0.1:"},
        {"by name", "transfer.camvale.test", 0, listener.port(), true, "DNS transfer.camvale.test->127.0.0.1"},
        {"refused", "", Loopback(), closedPort, false, "Connect to 127.0.0.1:"},
        {"unresolvable", "no-such-host.invalid", 0, listener.port(), false, "gethostbyname fail [no-such-host.invalid]"},
        {"no host", "", 0, listener.port(), false, "gethostbyname fail []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases expect the same "Connect to" text, so a line left from an earlier case could
        // satisfy a later one.
        log.Clear();
        Probe p;
        p.Aim(c.host, c.ip, c.port, false);
        ASSERT_TRUE(p.Start());
        ASSERT_TRUE(WaitFor([&] { return !p.Events().empty(); }));
        EXPECT_EQ(p.Events()[0], c.ok ? "connect ok" : "connect fail");
        EXPECT_TRUE(log.Contains("ZRTCPThread", c.logText));
        if (c.ok) {
            // Takes the connection out of the shared queue; otherwise the next successful case
            // would be handed this one.
            EXPECT_TRUE(listener.Accept());
            listener.ClosePeer();
        } else {
            // A failed connect ends the thread.
            EXPECT_TRUE(WaitFor([&] { return !p.IsRunning(); }));
        }
    }
}

TEST(ZRTCPThread, ReadsWhatComesThenSeesThePeerClose) {
    Listener listener;
    Probe p;
    p.Aim("", Loopback(), listener.port(), true);
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(listener.Accept());
    listener.Send("hello");
    ASSERT_TRUE(WaitFor([&] { return p.Has("recv"); }));
    listener.Send(" world");
    // Waits for the byte count, 5 + 6 = 11, and not for a number of events, because TCP may split
    // or join what was sent.
    ASSERT_TRUE(WaitFor([&] { return p.Received().size() == 11; }));
    listener.ClosePeer();
    ASSERT_TRUE(WaitFor([&] { return p.Has("close"); }));
    EXPECT_TRUE(WaitFor([&] { return !p.IsRunning(); }));
    EXPECT_EQ(p.Received(), "hello world");
    EXPECT_FALSE(p.IsSocketOpen());
    // Checked after the thread has ended, so nothing can be added behind the close.
    EXPECT_EQ(p.Events().back(), "close");
}

TEST(ZRTCPThread, NoDataTimeOutFiresOnceWithTheManualClock) {
    testsupport::ScopedManualClock clock(5000);
    Listener listener;
    Probe p;
    p.Aim("", Loopback(), listener.port(), true);
    // 3000 is the no-data limit under test; 5000 is the connect limit.
    p.SetTimeOut(3000, 5000);
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(listener.Accept());
    // The connect must be over before the clock moves, so that the advance counts towards the wait
    // for data.
    ASSERT_TRUE(WaitFor([&] { return p.Has("connect ok"); }));
    clock->Advance(2999);
    // That something did not happen can only be checked after giving the thread real time to do
    // it.
    os::RealSleep(20);
    EXPECT_FALSE(p.Has("no data"));
    // Data restarts the wait.
    listener.Send("x");
    // The data must be read before the next advance: 2999 + 2999 without a restart would pass the
    // limit of 3000.
    ASSERT_TRUE(WaitFor([&] { return p.Has("recv"); }));
    clock->Advance(2999);
    os::RealSleep(20);
    EXPECT_FALSE(p.Has("no data"));
    // 2999 + 2 = 3001 since the data came, just past the limit.
    clock->Advance(2);
    ASSERT_TRUE(WaitFor([&] { return p.Has("no data"); }));
    // Reported once, and the thread's turn is over; the socket stays for its owner.
    EXPECT_TRUE(WaitFor([&] { return !p.IsRunning(); }));
    clock->Advance(60000);
    os::RealSleep(20);
    EXPECT_EQ(p.Count("no data"), 1);
    EXPECT_TRUE(p.IsSocketOpen());
}

TEST(ZRTCPThread, ConnectTimeOutIsKeptInWholeSeconds) {
    Probe p;
    // Milliseconds are divided by 1000 and the rest dropped: 5500 gives 5, and 999 gives 0.
    const std::pair<uint32_t, uint32_t> cases[] = {{8000, 8}, {5500, 5}, {999, 0}, {20000, 20}};
    for (auto [ms, sec] : cases) {
        p.SetTimeOut(20000, ms);
        EXPECT_EQ(p.ConnectTimeOutSec(), sec) << ms;
    }
}

TEST(ZRTCPThread, WritabilityIsReportedOnlyWhileAskedFor) {
    Listener listener;
    Probe p;
    p.Aim("", Loopback(), listener.port(), true);
    p.SetInterest(true, true);
    // Written by the handler and read by the test thread, hence atomic.
    std::atomic<bool> stopAsking{false};
    p.onSend = [&] {
        if (p.Count("send") >= 3) {
            p.SetInterest(true, false);
            // Set after the interest is dropped, so the test thread goes on only once that call
            // has returned.
            stopAsking = true;
        }
    };
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(listener.Accept());
    ASSERT_TRUE(WaitFor([&] { return stopAsking.load(); }));
    os::RealSleep(30);
    EXPECT_EQ(p.Count("send"), 3);
    // Reading still works with write interest gone.
    listener.Send("r");
    ASSERT_TRUE(WaitFor([&] { return p.Received() == "r"; }));
    // Ends the handlers before stopAsking, declared after the probe and so destroyed before it,
    // goes out of scope.
    EXPECT_TRUE(p.Stop());
}

TEST(ZRTCPThread, ANewConnectAskedForOnCloseIsMadeOnTheSameThread) {
    Listener listener;
    Probe p;
    p.Aim("", Loopback(), listener.port(), true);
    std::atomic<int> closes{0};
    p.onClose = [&] {
        // Asks after the first close only; the second close then lets the thread end.
        if (++closes == 1) p.AskConnect();
    };
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(listener.Accept());
    // Closed before the connect is seen, it would count as refused.
    ASSERT_TRUE(WaitFor([&] { return p.Has("connect ok"); }));
    listener.ClosePeer();
    ASSERT_TRUE(listener.Accept());
    ASSERT_TRUE(WaitFor([&] { return p.Count("connect ok") == 2; }));
    EXPECT_TRUE(p.IsRunning());
    listener.ClosePeer();
    ASSERT_TRUE(WaitFor([&] { return !p.IsRunning(); }));
    // The thread has ended, so the list is final and can be compared whole.
    EXPECT_EQ(p.Events(), (std::vector<std::string>{"connect ok", "close", "connect ok", "close"}));
}

TEST(ZRTCPThread, SocketsAreAdoptedAndHandedOn) {
    testsupport::LogCapture log;
    Listener listener;
    // Returns the client end, with the other end held by the listener. The kernel completes a
    // loopback connect from the backlog, so one thread can connect first and accept afterwards.
    auto dial = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Loopback();
        a.sin_port = htons(listener.port());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_TRUE(listener.Accept());
        return fd;
    };
    {
        // A live connection is adopted: no connect, the peer's address taken.
        int fd = dial();
        Probe p;
        EXPECT_FALSE(p.AttachSocket(-1));
        ASSERT_TRUE(p.AttachSocket(fd));
        p.Aim("", Loopback(), listener.port(), true);
        ASSERT_TRUE(p.Start());
        ASSERT_TRUE(WaitFor([&] { return p.Has("connect ok"); }));
        EXPECT_TRUE(log.Contains("ZRTCPThread", "reuse socket ,directly connect success!"));
        listener.Send("via adopted");
        ASSERT_TRUE(WaitFor([&] { return p.Received() == "via adopted"; }));
        EXPECT_TRUE(p.Stop());
        // After the thread, the socket goes to the next transfer.
        EXPECT_EQ(p.TakeSocket(), fd);
        EXPECT_FALSE(p.IsSocketOpen());
        EXPECT_EQ(p.TakeSocket(), -1);
        ::close(fd);
        listener.ClosePeer();
    }
    {
        // A connection its peer has closed is not adopted.
        int fd = dial();
        listener.ClosePeer();
        // Waits until the close has reached this end, where end of stream counts as readable;
        // before that the connection would still look alive.
        ASSERT_TRUE(WaitFor([&] {
            pollfd pf{fd, POLLIN, 0};
            return ::poll(&pf, 1, 0) == 1;
        }));
        Probe p;
        // A refused descriptor stays with the caller, who closes it below.
        EXPECT_FALSE(p.AttachSocket(fd));
        EXPECT_FALSE(p.IsSocketOpen());
        ::close(fd);
    }
}

// The connect waits no longer than its time-out: a listener whose queue is
// full never answers, and the manual clock ends the wait.
TEST(ZRTCPThread, ConnectTimesOutWithTheManualClock) {
    testsupport::ScopedManualClock clock(5000);
    Listener listener(0);
    // Fill the listener's queue so that further connects hang.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that a connect the full queue leaves unanswered doesn't hang the test
        // itself.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Loopback();
        a.sin_port = htons(listener.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    os::RealSleep(20);
    Probe p;
    p.Aim("", Loopback(), listener.port(), false);
    p.SetTimeOut(0, 3000);
    ASSERT_TRUE(p.Start());
    os::RealSleep(50);
    if (p.Has("connect ok")) {
        for (int fd : fillers) ::close(fd);
        GTEST_SKIP() << "this kernel accepted the connect despite the full queue";
    }
    // With the clock standing still, no time-out may be reported however much real time passes.
    EXPECT_TRUE(p.Events().empty());
    // The thread reads its start tick when it gets there: move the clock a
    // second at a time until the time-out fires, never before 3 s have passed.
    uint32_t moved = 0;
    // This condition has a side effect: each poll without a result moves the clock by 1000. The
    // result is looked for first, so moved stops growing once the failure is seen.
    ASSERT_TRUE(WaitFor([&] {
        if (p.Has("connect fail")) return true;
        if (p.Has("connect ok")) return false;
        clock->Advance(1000);
        moved += 1000;
        return false;
    }));
    EXPECT_GE(moved, 3000u);
    EXPECT_TRUE(WaitFor([&] { return !p.IsRunning(); }));
    for (int fd : fillers) ::close(fd);
}

TEST(ZRTCPThread, RedirectFromAHandlerConnectsAgain) {
    Listener first, second;
    Probe p;
    p.Aim("", Loopback(), first.port(), true);
    bool redirected = false;
    p.onConnect = [&](bool ok) {
        // The second connect comes through this hook too; without the flag it would redirect again
        // and again.
        if (ok && !redirected) {
            redirected = true;
            p.Redirect(Loopback(), second.port());
        }
    };
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(first.Accept());
    ASSERT_TRUE(second.Accept());
    ASSERT_TRUE(WaitFor([&] { return p.Events().size() >= 2; }));
    // There is no "close" between the two: leaving the first connection by a redirect is not
    // reported as one.
    EXPECT_EQ(p.Events(), (std::vector<std::string>{"connect ok", "connect ok"}));
    second.Send("2");
    ASSERT_TRUE(WaitFor([&] { return p.Has("recv"); }));
    EXPECT_EQ(p.Received(), "2");
    // Stops the thread while redirected, which the hook refers to, still exists.
    EXPECT_TRUE(p.Stop());
    EXPECT_FALSE(p.IsRunning());
}

}  // namespace
