// The core thread, its socket table and CSynSocket, run on the real core
// thread with real sockets. Work is handed to the core thread with cmsg_post.
#include "engine/core/imcore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "tests/support/testsupport.h"

namespace {

// Real-time bound on waiting for the core thread; never a time-out under test.
constexpr uint32_t kPatienceMs = 30000;

template <class F>
bool Eventually(F cond) {
    for (int i = 0; i < int(kPatienceMs); ++i) {
        if (cond()) return true;
        os::RealSleep(1);
    }
    return false;
}

// A posted target that counts its references: the core thread releases it
// after OnMsg, which may be after the poster has stopped waiting.
class CountedProc : public CMsgProc {
public:
    explicit CountedProc(std::function<void()> fn) : fn_(std::move(fn)) {}
    void AddRef() override { ++refs_; }
    void Release() override {
        if (--refs_ == 0) delete this;
    }
    void OnMsg(uint32_t, uintptr_t, uint16_t) override {
        fn_();
        done.Set();
    }
    os::Event done{true, false};

private:
    ~CountedProc() override = default;
    std::function<void()> fn_;
    std::atomic<int> refs_{1};
};

// Runs fn on the core thread and waits until it has run.
void OnCore(const std::function<void()>& fn) {
    auto* proc = new CountedProc(fn);
    ASSERT_TRUE(cmsg_post(1, 0, 0, proc));
    if (!proc->done.Wait(kPatienceMs)) {
        ADD_FAILURE() << "core thread did not run the posted work";
        std::abort();
    }
    proc->Release();
}

// Two round trips: the second is dispatched in a later pass than the first
// pass's socket poll, so every readiness present now has been looked at.
void LetCorePass() {
    OnCore([] {});
    OnCore([] {});
}

struct SocketPair {
    int a = -1, b = -1;
};

SocketPair UnixPair() {
    SocketPair p;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
        p.a = fds[0];
        p.b = fds[1];
    }
    return p;
}

SocketPair TcpPair() {
    SocketPair p;
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(l);
        return p;
    }
    p.b = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(p.b, reinterpret_cast<sockaddr*>(&addr), len) == 0) p.a = ::accept(l, nullptr, nullptr);
    ::close(l);
    fcntl(p.a, F_SETFL, O_NONBLOCK);
    return p;
}

void WriteByte(int fd, char c = 'x') { ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1); }

struct Ev {
    uint32_t event;
    uintptr_t data;
    uint16_t value;
};

// A plain target that records every core event it is given.
class EventLog : public CMsgProc {
public:
    void OnMsg(uint32_t event, uintptr_t data, uint16_t value) override {
        std::lock_guard<std::mutex> g(mu_);
        all_.push_back({event, data, value});
    }
    // The events other than idle, in order.
    std::vector<uint32_t> Events() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<uint32_t> out;
        for (const Ev& e : all_)
            if (e.event != IMCORE_EVT_IDLE) out.push_back(e.event);
        return out;
    }
    size_t IdleCount() {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const Ev& e : all_) n += e.event == IMCORE_EVT_IDLE;
        return n;
    }
    std::vector<Ev> All() {
        std::lock_guard<std::mutex> g(mu_);
        return all_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu_);
        all_.clear();
    }
    bool WaitForEvents(size_t n) {
        return Eventually([&] { return Events().size() >= n; });
    }

private:
    std::mutex mu_;
    std::vector<Ev> all_;
};

bool InTable(int fd) {
    bool found = false;
    OnCore([&] {
        int pos;
        found = cskt_find(fd, &pos);
    });
    return found;
}

// Starts the core thread; unregisters and closes the test's sockets afterwards.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(cskt_init(), 0u);
        LetCorePass();  // past the start-up log line
    }
    void TearDown() override {
        OnCore([&] {
            int pos;
            for (int fd : fds_)
                while (cskt_find(fd, &pos)) cskt_remove(fd);
        });
        for (int fd : fds_) ::close(fd);
    }
    SocketPair Keep(SocketPair p) {
        EXPECT_GE(p.a, 0);
        EXPECT_GE(p.b, 0);
        fds_.push_back(p.a);
        fds_.push_back(p.b);
        return p;
    }
    void Forget(int fd) { std::erase(fds_, fd); }
    int Add(int fd, uint32_t flags, CMsgProc* target, int protocol = 6) {
        int r = -2;
        OnCore([&] { r = cskt_add(fd, protocol, flags, target); });
        return r;
    }

    std::vector<int> fds_;
    // Outlives the test body, so that it is still there until TearDown has
    // taken it out of the table.
    EventLog target;
};

// ---- core thread and id ----

TEST(CoreThread, IdIsZeroUntilInitThenInitRunsOnce) {
    EXPECT_EQ(GetCoreThreadId(), 0u);
    EXPECT_FALSE(IsOnCoreThread());
    uint32_t id = cskt_init();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(GetCoreThreadId(), id);
    EXPECT_NE(id, os::CurrentThreadId());
    EXPECT_EQ(cskt_init(), 0u);
    uint32_t ran_on = 0;
    bool core_says = false;
    OnCore([&] {
        ran_on = os::CurrentThreadId();
        core_says = IsOnCoreThread();
    });
    EXPECT_EQ(ran_on, id);
    EXPECT_TRUE(core_says);
    // The core thread is a background one: it never pre-empts on waking.
    EXPECT_EQ(sched_getscheduler(pid_t(id)), SCHED_BATCH);
}

TEST(CoreThread, TableRefusesUntilInit) {
    testsupport::LogCapture log;
    EventLog target;
    int pos = 0;
    EXPECT_EQ(cskt_add(3, 6, 1, &target), -1);
    EXPECT_EQ(cskt_setflags(3, 255, 1), -1);
    EXPECT_FALSE(cskt_find(3, &pos));
    EXPECT_EQ(pos, -1);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, 3);
        EXPECT_EQ(l.module, "imcore");
        EXPECT_EQ(l.text, "please call cskt_init first!");
    }
}

// ---- the socket table ----

TEST_F(CoreTest, ThirtyThirdRegistrationIsRefused) {
    testsupport::LogCapture log;
    std::vector<int> socks;
    for (int i = 0; i < 33; ++i) socks.push_back(Keep(UnixPair()).a);
    std::vector<int> results;
    std::vector<int> positions;
    OnCore([&] {
        // Added in descending order: the table keeps itself sorted.
        for (int i = 32; i >= 0; --i) results.push_back(cskt_add(socks[size_t(i)], 6, 0, &target));
        for (int fd : socks) {
            int pos = -1;
            positions.push_back(cskt_find(fd, &pos) ? pos : -1);
        }
    });
    ASSERT_EQ(results.size(), 33u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(results[size_t(i)], 0) << i;
    EXPECT_EQ(results[32], -1);  // socks[0], the 33rd one added
    EXPECT_TRUE(log.Contains("imcore", "not enough socket space!"));
    EXPECT_EQ(positions[0], -1);
    for (int i = 1; i < 33; ++i) EXPECT_EQ(positions[size_t(i)], i - 1);  // socketpair fds ascend
}

TEST_F(CoreTest, ProtocolsOtherThanTcpAndUdpAreRefused) {
    struct Case {
        int protocol;
        int result;
    };
    const Case cases[] = {{6, 0}, {17, 0}, {0, -1}, {1, -1}, {41, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        testsupport::LogCapture log;
        SocketPair p = Keep(UnixPair());
        EXPECT_EQ(Add(p.a, 0, &target, c.protocol), c.result);
        EXPECT_EQ(InTable(p.a), c.result == 0);
        EXPECT_EQ(log.Contains("imcore", "protocol[" + std::to_string(c.protocol) + "] unsupported!"),
                  c.result != 0);
    }
}

TEST_F(CoreTest, UnknownSocketIsNotFound) {
    testsupport::LogCapture log;
    int setflags = 0;
    OnCore([&] {
        setflags = cskt_setflags(12345, 255, 1);
        cskt_remove(12345);
    });
    EXPECT_EQ(setflags, -1);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.level, 3);
        EXPECT_EQ(l.text, "socket not found!");
    }
}

TEST_F(CoreTest, SetFlagsChangesOnlyTheMaskedBits) {
    SocketPair p = Keep(UnixPair());
    // Fill the send side so that the socket is neither readable nor writable:
    // interest bits then stay as set, and idle events show them.
    int small = 1;
    ::setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char buf[4096] = {};
    while (::write(p.a, buf, sizeof buf) > 0) {
    }
    ASSERT_EQ(Add(p.a, 0, &target), 0);
    struct Step {
        uint32_t mask, values;
        bool idle_expected;  // idle events come unless both bits are set
    };
    const Step steps[] = {{255, 3, false}, {1, 0, true}, {1, 1, false}, {2, 0, true}, {255, 255, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "mask " << s.mask << " values " << s.values);
        int r = -2;
        OnCore([&] { r = cskt_setflags(p.a, s.mask, s.values); });
        EXPECT_EQ(r, 0);
        LetCorePass();
        target.Clear();
        LetCorePass();
        EXPECT_EQ(target.IdleCount() > 0, s.idle_expected);
        EXPECT_TRUE(target.Events().empty());
    }
}

// ---- calls from other threads ----

struct OffThreadCase {
    const char* name;
    std::function<bool(int fd, CMsgProc* target)> call;  // true when refused
};

void PrintTo(const OffThreadCase& c, std::ostream* os) { *os << c.name; }

class OffThread : public CoreTest, public ::testing::WithParamInterface<OffThreadCase> {};

TEST_P(OffThread, RefusedAndLogged) {
    SocketPair p = Keep(UnixPair());
    ASSERT_EQ(Add(p.a, 0, &target), 0);  // present, so that a refusal is not a "not found"
    testsupport::LogCapture log;
    EXPECT_TRUE(GetParam().call(p.a, &target));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].module, "imcore");
    EXPECT_EQ(lines[0].text, "It's not safe calling cskt_xxx in custom thread context!");
    EXPECT_TRUE(InTable(p.a));
    log.Clear();
    int r = -2;
    OnCore([&] { r = cskt_setflags(p.a, 255, 1); });  // the entry is untouched and still works
    EXPECT_EQ(r, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OffThread,
    ::testing::Values(OffThreadCase{"add", [](int fd, CMsgProc* t) { return cskt_add(fd + 1000, 6, 1, t) == -1; }},
                      OffThreadCase{"setflags", [](int fd, CMsgProc*) { return cskt_setflags(fd, 255, 1) == -1; }},
                      OffThreadCase{"find",
                                    [](int fd, CMsgProc*) {
                                        int pos = 0;
                                        return !cskt_find(fd, &pos) && pos == -1;
                                    }},
                      OffThreadCase{"remove",
                                    [](int fd, CMsgProc*) {
                                        cskt_remove(fd);
                                        return true;
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- readiness events ----

using PairMaker = SocketPair (*)();

struct PeerCase {
    const char* name;
    PairMaker make;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerClose : public CoreTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerClose, GivesCloseEventNotReadAndLeavesTheTable) {
    SocketPair p = Keep(GetParam().make());
    ASSERT_EQ(Add(p.a, IMCORE_WANT_READ, &target), 0);
    ::close(p.b);
    Forget(p.b);
    ASSERT_TRUE(target.WaitForEvents(1));
    LetCorePass();
    EXPECT_EQ(target.Events(), std::vector<uint32_t>{IMCORE_EVT_CLOSE});
    for (const Ev& e : target.All()) {
        EXPECT_EQ(e.data, uintptr_t(&target));
        EXPECT_EQ(e.value, uint16_t(p.a));
    }
    EXPECT_FALSE(InTable(p.a));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeerClose,
                         ::testing::Values(PeerCase{"UnixStream", &UnixPair}, PeerCase{"TcpLoopback", &TcpPair}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, ReadEventIsOneShotUntilAskedAgain) {
    SocketPair p = Keep(TcpPair());
    ASSERT_EQ(Add(p.a, IMCORE_WANT_READ, &target), 0);
    WriteByte(p.b);
    ASSERT_TRUE(target.WaitForEvents(1));
    WriteByte(p.b);  // still unread, more arrives: no second event without a new ask
    LetCorePass();
    LetCorePass();
    EXPECT_EQ(target.Events(), std::vector<uint32_t>{IMCORE_EVT_READ});
    OnCore([&] { EXPECT_EQ(cskt_setflags(p.a, 255, IMCORE_WANT_READ), 0); });
    ASSERT_TRUE(target.WaitForEvents(2));
    LetCorePass();
    EXPECT_EQ(target.Events(), (std::vector<uint32_t>{IMCORE_EVT_READ, IMCORE_EVT_READ}));
    EXPECT_TRUE(InTable(p.a));
}

TEST_F(CoreTest, WriteEventThenIdleEvents) {
    SocketPair p = Keep(UnixPair());
    ASSERT_EQ(Add(p.a, IMCORE_WANT_READ | IMCORE_WANT_WRITE, &target), 0);
    ASSERT_TRUE(target.WaitForEvents(1));
    LetCorePass();
    EXPECT_EQ(target.Events(), std::vector<uint32_t>{IMCORE_EVT_WRITE});
    EXPECT_GT(target.IdleCount(), 0u);  // only the read bit is left
}

// A descriptor closed behind the table's back is reported closed and
// dropped instead of being polled for ever.
TEST_F(CoreTest, DescriptorClosedElsewhereIsDropped) {
    SocketPair p = Keep(UnixPair());
    ASSERT_EQ(Add(p.a, IMCORE_WANT_READ, &target), 0);
    OnCore([&] { ::close(p.a); });
    Forget(p.a);
    ASSERT_TRUE(target.WaitForEvents(1));
    LetCorePass();
    EXPECT_EQ(target.Events(), std::vector<uint32_t>{IMCORE_EVT_CLOSE});
    EXPECT_FALSE(InTable(p.a));
}

// A descriptor number that comes back for another socket, while the table
// still holds it for the one closed behind its back, is watched for the new
// socket: the old one's closing took it out of the core's wait set unseen.
TEST_F(CoreTest, ADescriptorNumberTakenByANewSocketIsWatchedAnew) {
    // Every pass only looks (a sleep that runs out would look at the sockets
    // as poll sees them, and so find the new socket anyway).
    CIMCore::Instance().SetWaitHook([](uint32_t) { os::RealSleep(1); });
    SocketPair p = Keep(UnixPair());
    ASSERT_EQ(Add(p.a, IMCORE_WANT_READ, &target), 0);
    LetCorePass();  // watched for the first socket
    SocketPair q = UnixPair();
    ASSERT_GE(q.a, 0);
    EventLog second;
    int added = -2;
    OnCore([&] {
        // The number now stands for q's first end; p's first end is closed.
        ASSERT_EQ(::dup2(q.a, p.a), p.a);
        ::close(q.a);
        added = cskt_add(p.a, 6, IMCORE_WANT_READ, &second);
    });
    ASSERT_EQ(added, 0);
    fds_.push_back(q.b);
    LetCorePass();
    WriteByte(q.b);
    ASSERT_TRUE(second.WaitForEvents(1));
    ASSERT_TRUE(target.WaitForEvents(1));
    LetCorePass();
    EXPECT_EQ(second.Events(), std::vector<uint32_t>{IMCORE_EVT_READ});
    EXPECT_EQ(target.Events(), std::vector<uint32_t>{IMCORE_EVT_READ});
    OnCore([&] {
        int pos;
        while (cskt_find(p.a, &pos)) cskt_remove(p.a);
    });
    CIMCore::Instance().SetWaitHook(nullptr);
}

// ---- CSynSocket ----

class TestSocket : public CSynSocket {
public:
    explicit TestSocket(int fd, bool async = true) : CSynSocket(6) {
        m_hSocket = fd;
        m_bAsync = async;
    }
    std::vector<std::string> calls;
    std::mutex mu;
    void Note(const char* s) {
        std::lock_guard<std::mutex> g(mu);
        if (calls.empty() || calls.back() != s || std::string(s) != "idle") calls.push_back(s);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    void OnRead() override {
        char buf[64];
        while (::read(m_hSocket, buf, sizeof buf) > 0) {
        }
        Note("read");
    }
    void OnWrite() override { Note("write"); }
    void OnClose() override { Note("close"); }
    void OnIdle() override { Note("idle"); }
};

struct SetEventsCase {
    const char* name;
    bool on_core;
    bool valid_handle;
    bool async;
    int log_level;  // 0: nothing logged
    const char* log_text;
};

void PrintTo(const SetEventsCase& c, std::ostream* os) { *os << c.name; }

class SetEventsRefusal : public CoreTest, public ::testing::WithParamInterface<SetEventsCase> {};

TEST_P(SetEventsRefusal, RefusedWithoutRegistering) {
    const SetEventsCase& c = GetParam();
    SocketPair p = Keep(UnixPair());
    CWeakFinal<TestSocket> s(c.valid_handle ? p.a : -1, c.async);
    testsupport::LogCapture log;
    bool ok = true;
    if (c.on_core)
        OnCore([&] { ok = s.SetEvents(255, 3); });
    else
        ok = s.SetEvents(255, 3);
    EXPECT_FALSE(ok);
    auto lines = log.Lines();
    if (c.log_level == 0) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.log_level);
        EXPECT_EQ(lines[0].text, c.log_text);
    }
    EXPECT_FALSE(InTable(p.a));
    s.Detach();  // the fixture closes the descriptor
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetEventsRefusal,
    ::testing::Values(
        SetEventsCase{"OffCoreThread", false, true, true, 1, "It's not safe calling cskt_xxx in custom thread context!"},
        SetEventsCase{"NegativeHandle", true, false, true, 3, "illegal socket value [-1]!"},
        SetEventsCase{"NotAsync", true, true, false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreTest, SynSocketGetsItsEventsThroughItsWrap) {
    SocketPair p = Keep(UnixPair());
    Forget(p.a);  // owned by the socket object
    auto* s = new CWeakFinal<TestSocket>(p.a);
    auto has = [&](const char* what) {
        return Eventually([&] {
            auto c = s->Calls();
            return std::find(c.begin(), c.end(), what) != c.end();
        });
    };
    bool ok = false;
    OnCore([&] { ok = s->SetEvents(255, IMCORE_WANT_READ); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(InTable(p.a));
    WriteByte(p.b);
    ASSERT_TRUE(has("read"));
    OnCore([&] { ok = s->SetEvents(255, IMCORE_WANT_WRITE); });  // already registered: flags change
    ASSERT_TRUE(ok);
    ASSERT_TRUE(has("write"));
    OnCore([&] { ok = s->SetEvents(255, IMCORE_WANT_READ); });
    ASSERT_TRUE(ok);
    ::close(p.b);
    Forget(p.b);
    ASSERT_TRUE(has("close"));
    LetCorePass();
    std::vector<std::string> calls = s->Calls();
    std::erase(calls, "idle");
    EXPECT_EQ(calls, (std::vector<std::string>{"read", "write", "close"}));
    EXPECT_FALSE(InTable(p.a));
    OnCore([&] { delete s; });
}

TEST_F(CoreTest, SynSocketDestructorUnregistersAndCloses) {
    SocketPair p = Keep(UnixPair());
    Forget(p.a);
    auto* s = new CWeakFinal<TestSocket>(p.a);
    OnCore([&] {
        EXPECT_TRUE(s->SetEvents(255, IMCORE_WANT_READ));
        delete s;
    });
    EXPECT_FALSE(InTable(p.a));
    EXPECT_EQ(fcntl(p.a, F_GETFD), -1);  // closed
}

TEST_F(CoreTest, SynSocketDetachHandsOverTheOpenHandle) {
    SocketPair p = Keep(UnixPair());
    CWeakFinal<TestSocket> s(p.a);
    int handed = -2;
    OnCore([&] {
        EXPECT_TRUE(s.SetEvents(255, IMCORE_WANT_READ));
        handed = s.Detach();
    });
    EXPECT_EQ(handed, p.a);
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_FALSE(InTable(p.a));
    EXPECT_NE(fcntl(p.a, F_GETFD), -1);  // still open: the caller owns it
}

// Idle and close events for a socket object that is gone reach nothing: the
// table holds the object's wrap, not the object (ASan reports any use after free).
TEST_F(CoreTest, EventsForDestroyedSynSocketAreDropped) {
    SocketPair p = Keep(UnixPair());
    auto* s = new CWeakFinal<TestSocket>(-1);  // holds no handle: its destructor leaves the table alone
    OnCore([&] {
        EXPECT_EQ(cskt_add(p.a, 6, IMCORE_WANT_READ, s->GetSafeProc()), 0);
        delete s;
    });
    LetCorePass();
    ::close(p.b);
    Forget(p.b);
    ASSERT_TRUE(Eventually([&] { return !InTable(p.a); }));
}

// ---- idle sleep ----

// Stands in for the core's idle sleep: records each computed wait, moves the
// manual clock by it and holds the core thread until the test lets it go on.
struct Stepper {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> waits;
    size_t released = 0;  // waits that may end
    size_t taken = 0;     // waits handed to the test
    bool free = false;
    os::ManualClock* clock = nullptr;

    void OnWait(uint32_t ms) {
        std::unique_lock<std::mutex> l(mu);
        if (free) {
            l.unlock();
            CIMCore::Instance().IdleWait(ms);
            return;
        }
        if (clock && ms != os::kNoDeadline) clock->Advance(ms);
        waits.push_back(ms);
        size_t mine = waits.size();
        cv.notify_all();
        cv.wait(l, [&] { return free || released >= mine; });
    }
    // Lets the held wait end and returns the next one.
    uint32_t Next() {
        std::unique_lock<std::mutex> l(mu);
        released = taken;
        cv.notify_all();
        if (!cv.wait_for(l, std::chrono::milliseconds(kPatienceMs), [&] { return waits.size() > taken; })) return 0;
        return waits[taken++];
    }
    std::vector<uint32_t> Next(int n) {
        std::vector<uint32_t> out;
        for (int i = 0; i < n; ++i) out.push_back(Next());
        return out;
    }
    void Free() {
        std::lock_guard<std::mutex> g(mu);
        free = true;
        clock = nullptr;
        cv.notify_all();
    }
};

class IdleSleep : public ::testing::Test {
protected:
    void SetUp() override {
        stepper_->clock = &*clock_;
        auto st = stepper_;
        CIMCore::Instance().SetWaitHook([st](uint32_t ms) { st->OnWait(ms); });
        ASSERT_NE(cskt_init(), 0u);
    }
    void TearDown() override {
        stepper_->Free();
        CIMCore::Instance().SetWaitHook(nullptr);
        // The core thread reads the manual clock; it must be gone before the clock is.
        EXPECT_TRUE(CIMCore::Instance().Stop(kPatienceMs));
    }
    testsupport::ScopedManualClock clock_;
    std::shared_ptr<Stepper> stepper_ = std::make_shared<Stepper>();
};

class CountingSink : public CTimerSinkSafe {
public:
    std::atomic<int> fired{0};
    void OnTimer(uint32_t) override { ++fired; }
};

// Runs fn on the core thread without waiting for it (the core may be held in
// the stepper's sleep).
void PostToCore(std::function<void()> fn) {
    auto* proc = new CountedProc(std::move(fn));
    ASSERT_TRUE(cmsg_post(1, 0, 0, proc));
    proc->Release();
}

// The idle sleep lasts until the loop's one deadline: the next timer due.
// With nothing to wait for it has no end; work does not shorten it.
TEST_F(IdleSleep, LastsUntilTheNextTimerIsDue) {
    EXPECT_EQ(stepper_->Next(), os::kNoDeadline);

    // The core is held inside its sleep: a message posted now runs in the next pass.
    std::atomic<uint32_t> ran_on{0};
    PostToCore([&] { ran_on = os::CurrentThreadId(); });
    EXPECT_EQ(stepper_->Next(), os::kNoDeadline);
    EXPECT_EQ(ran_on.load(), GetCoreThreadId());

    // Two timers merge onto one deadline, the earlier first. The stepper moves
    // the manual clock by each sleep; a periodic timer is measured again from
    // when it was found due.
    CWeakFinal<CountingSink> periodic, once;
    ASSERT_TRUE(ctimer_set(1000, &periodic, 1, false));
    ASSERT_TRUE(ctimer_set(300, &once, 2, true));
    EXPECT_EQ(stepper_->Next(4), (std::vector<uint32_t>{300, 700, 1000, 1000}));
    EXPECT_EQ(once.fired.load(), 1);
    EXPECT_EQ(periodic.fired.load(), 2);
    ctimer_kill(&periodic, 0);
    EXPECT_EQ(stepper_->Next(2), (std::vector<uint32_t>{os::kNoDeadline, os::kNoDeadline}));
    EXPECT_EQ(periodic.fired.load(), 2);
}

// A target that asks, at each idle event, for its next one within ms.
class IdleAsker : public EventLog {
public:
    int fd = -1;
    std::atomic<uint32_t> ask{IMCORE_IDLE_WHEN_ASKED};
    void OnMsg(uint32_t event, uintptr_t data, uint16_t value) override {
        EventLog::OnMsg(event, data, value);
        if (event == IMCORE_EVT_IDLE) {
            EXPECT_EQ(cskt_setidle(fd, ask.load()), 0);
        }
    }
};

// Sockets in the table: one that never said when it needs its idle event
// keeps the back-off (100 after work, then 200, 400, 800 ...), merged with
// the timers; one that asks sets a deadline of its own, and one that needs
// none adds nothing.
TEST_F(IdleSleep, SocketsAddTheirIdleEventsToTheDeadline) {
    SocketPair untold = UnixPair(), asker = UnixPair();
    ASSERT_GE(untold.a, 0);
    ASSERT_GE(asker.a, 0);
    EventLog plain;
    IdleAsker asking;
    asking.fd = asker.a;
    EXPECT_EQ(stepper_->Next(), os::kNoDeadline);
    CWeakFinal<CountingSink> sink;
    ASSERT_TRUE(ctimer_set(1000, &sink, 1, false));
    EXPECT_EQ(stepper_->Next(), 1000u);
    PostToCore([&] { ASSERT_EQ(cskt_add(untold.a, 6, IMCORE_WANT_READ, &plain), 0); });
    // The timer fired after the 1000: the next sleep after that work is 100.
    EXPECT_EQ(stepper_->Next(5), (std::vector<uint32_t>{100, 200, 400, 300, 100}));
    EXPECT_EQ(sink.fired.load(), 2);
    EXPECT_GT(plain.IdleCount(), 0u);

    // Only the asking socket: its wish, renewed at each idle event, and the timer.
    asking.ask = 250;
    PostToCore([&] {
        cskt_remove(untold.a);
        ASSERT_EQ(cskt_add(asker.a, 6, IMCORE_WANT_READ, &asking), 0);
    });
    // Its idle event in the pass after the one that added it asks first.
    EXPECT_EQ(stepper_->Next(5), (std::vector<uint32_t>{250, 250, 250, 150, 250}));
    EXPECT_EQ(sink.fired.load(), 3);
    // A wish met is gone: asking for none leaves the timer alone.
    asking.ask = IMCORE_IDLE_WHEN_ASKED;
    EXPECT_EQ(stepper_->Next(2), (std::vector<uint32_t>{750, 1000}));
    EXPECT_EQ(sink.fired.load(), 4);
    ctimer_kill(&sink, 0);
    EXPECT_EQ(stepper_->Next(), os::kNoDeadline);

    PostToCore([&] { cskt_remove(asker.a); });
    EXPECT_EQ(stepper_->Next(), os::kNoDeadline);
    for (int fd : {untold.a, untold.b, asker.a, asker.b}) ::close(fd);
}

// Wakers of an idle sleep. The core is held in a sleep far longer than any of
// the back-off's; each waker must end it early.
enum class Waker { Post, Timer, ReadySocket };

void PrintTo(Waker w, std::ostream* os) {
    *os << (w == Waker::Post ? "post" : w == Waker::Timer ? "timer" : "socket");
}

class IdleWake : public CoreTest, public ::testing::WithParamInterface<Waker> {};

TEST_P(IdleWake, EndsTheSleepEarly) {
    struct Probe {
        std::atomic<bool> armed{false};
        os::Event entered{true, false};
        std::atomic<int> woke{-1};
    };
    auto probe = std::make_shared<Probe>();
    CIMCore::Instance().SetWaitHook([probe](uint32_t ms) {
        if (!probe->armed.exchange(false)) {
            CIMCore::Instance().IdleWait(ms);
            return;
        }
        CIMCore::Instance().IdleWait(0);  // clear a wake left over from the set-up
        probe->entered.Set();
        probe->woke = CIMCore::Instance().IdleWait(10 * 60 * 1000) ? 1 : 0;
    });

    SocketPair p = Keep(UnixPair());
    if (GetParam() == Waker::ReadySocket) { ASSERT_EQ(Add(p.a, IMCORE_WANT_READ, &target), 0); }
    probe->armed = true;
    CIMCore::Wake();
    ASSERT_TRUE(probe->entered.Wait(kPatienceMs));

    std::atomic<bool> msg_ran{false};
    struct Proc : CMsgProc {
        std::atomic<bool>* ran;
        void OnMsg(uint32_t, uintptr_t, uint16_t) override { *ran = true; }
    } proc;
    proc.ran = &msg_ran;
    CWeakFinal<CountingSink> sink;
    switch (GetParam()) {
        case Waker::Post: ASSERT_TRUE(cmsg_post(1, 0, 0, &proc)); break;
        case Waker::Timer: ASSERT_TRUE(ctimer_set(0, &sink, 1, true)); break;
        case Waker::ReadySocket: WriteByte(p.b); break;
    }
    ASSERT_TRUE(Eventually([&] { return probe->woke.load() != -1; }));
    EXPECT_EQ(probe->woke.load(), 1);
    switch (GetParam()) {
        case Waker::Post: EXPECT_TRUE(Eventually([&] { return msg_ran.load(); })); break;
        case Waker::Timer: EXPECT_TRUE(Eventually([&] { return sink.fired.load() == 1; })); break;
        case Waker::ReadySocket: EXPECT_TRUE(target.WaitForEvents(1)); break;
    }
    CIMCore::Instance().SetWaitHook(nullptr);
    ctimer_kill(&sink, 0);
    LetCorePass();
}

INSTANTIATE_TEST_SUITE_P(By, IdleWake, ::testing::Values(Waker::Post, Waker::Timer, Waker::ReadySocket),
                         [](const auto& info) {
                             return std::string(info.param == Waker::Post    ? "Post"
                                                : info.param == Waker::Timer ? "Timer"
                                                                             : "ReadySocket");
                         });

// An idle turn sleeps once, in its idle sleep: the select pass over the
// table's sockets only looks, the idle sleep then watches the same sockets.
TEST_F(CoreTest, AnIdleTurnWithSocketsSleepsOnlyInItsIdleSleep) {
    SocketPair p = Keep(UnixPair());
    ASSERT_EQ(Add(p.a, IMCORE_WANT_READ, &target), 0);
    constexpr int kTurns = 20;
    struct Probe {
        std::atomic<int> turns{0};
        std::atomic<uint64_t> outside{0};  // timed polls between two idle sleeps
        uint64_t lastExit = 0;
        bool started = false;
    };
    auto probe = std::make_shared<Probe>();
    CIMCore::Instance().SetWaitHook([probe](uint32_t ms) {
        CIMCore& core = CIMCore::Instance();
        const uint64_t now = core.TimedPollCount();
        if (probe->turns.load() >= kTurns) {
            core.IdleWait(ms);
            return;
        }
        // Counted from the end of one idle sleep (here: none) to the next.
        if (probe->started) {
            probe->outside += now - probe->lastExit;
            ++probe->turns;
        }
        probe->started = true;
        probe->lastExit = core.TimedPollCount();
    });
    CIMCore::Wake();
    ASSERT_TRUE(Eventually([&] { return probe->turns.load() >= kTurns; }));
    EXPECT_EQ(probe->turns.load(), kTurns);
    EXPECT_EQ(probe->outside.load(), 0u);
    CIMCore::Instance().SetWaitHook(nullptr);
    LetCorePass();
}

// Stop wakes the core from its idle sleep; the loop ends by itself (exit code
// 0, not the code of a Stop that gave up waiting).
TEST_F(CoreTest, StopEndsTheIdleSleepAndTheLoop) {
    auto entered = std::make_shared<os::Event>(true, false);
    CIMCore::Instance().SetWaitHook([entered](uint32_t) {
        entered->Set();
        CIMCore::Instance().IdleWait(10 * 60 * 1000);
    });
    CIMCore::Wake();
    ASSERT_TRUE(entered->Wait(kPatienceMs));
    testsupport::LogCapture log;
    EXPECT_TRUE(CIMCore::Instance().Stop(kPatienceMs));
    EXPECT_FALSE(CIMCore::Instance().IsRunning());
    EXPECT_EQ(CIMCore::Instance().GetExitCode(), 0u);
    EXPECT_TRUE(log.Contains("imcore", "imcore terminated....."));
    CIMCore::Instance().SetWaitHook(nullptr);
    ASSERT_TRUE(CIMCore::Instance().Start());  // the fixture's tear-down still needs it
}

// Posts made while the core thread is busy in a pass leave its wake-up
// descriptor untouched: the pass's end sees them without a wake-up. Read from
// the count of the wake-up's writes.
TEST_F(CoreTest, PostsWhileTheCoreIsBusyWriteNoWakeUp) {
    os::Event busy(true, false), release(true, false);
    std::atomic<int> ran{0};
    struct Proc : CMsgProc {
        std::atomic<int>* ran;
        void OnMsg(uint32_t, uintptr_t, uint16_t) override { ++*ran; }
    } proc;
    proc.ran = &ran;
    // The core is first sent into its idle wait, so that the post of the
    // holder below is the one that wakes it.
    struct Probe {
        std::atomic<bool> armed{true};
        os::Event entered{true, false};
    };
    auto probe = std::make_shared<Probe>();
    CIMCore::Instance().SetWaitHook([probe](uint32_t ms) {
        if (probe->armed.exchange(false)) {
            CIMCore::Instance().IdleWait(0);  // clear a wake left over from the set-up
            probe->entered.Set();
            ms = 10 * 60 * 1000;
        }
        CIMCore::Instance().IdleWait(ms);
    });
    CIMCore::Wake();
    ASSERT_TRUE(probe->entered.Wait(kPatienceMs));
    auto* holder = new CountedProc([&] {
        busy.Set();
        release.Wait(kPatienceMs);
    });
    ASSERT_TRUE(cmsg_post(1, 0, 0, holder));
    holder->Release();
    ASSERT_TRUE(busy.Wait(kPatienceMs));
    const uint64_t before = CIMCore::Instance().WakeWrites();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cmsg_post(2, 0, 0, &proc));
    EXPECT_EQ(CIMCore::Instance().WakeWrites(), before);
    release.Set();
    EXPECT_TRUE(Eventually([&] { return ran.load() == 5; }));
    CIMCore::Instance().SetWaitHook(nullptr);
    LetCorePass();
}

// A message posted to the idle core thread (sockets watched, no wait hook)
// costs it one wake-up and one system call: the idle turn's wait both looks
// at the sockets and sleeps, the post's single write ends it, and the
// wake-up needs no read. Counted from a message run in the pass before the
// sleep: that pass ran all that waited and leaves its look to the sleeping
// wait, the one call.
TEST_F(CoreTest, APostEndsTheIdleTurnsOnePollWithOneWake) {
    SocketPair p = Keep(UnixPair());
    ASSERT_EQ(Add(p.a, IMCORE_WANT_READ, &target), 0);
    CIMCore& core = CIMCore::Instance();
    struct Sample {
        uint64_t calls = 0, timed = 0;
    };
    auto sample = [&] {
        Sample s;
        OnCore([&] {
            s.calls = CIMCore::SysCallCount();
            s.timed = core.TimedPollCount();
        });
        return s;
    };
    // The socket is watched from the first wait after it joined the table:
    // that call is made before the samples.
    const Sample joined = sample();
    ASSERT_TRUE(Eventually([&] { return core.TimedPollCount() > joined.timed; }));
    // A sample whose sleep ran out before the post (a slow machine) shows
    // more than one timed poll between the two messages and is taken again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Sample first = sample();
        ASSERT_TRUE(Eventually([&] { return core.TimedPollCount() > first.timed; }));
        const uint64_t writes = core.WakeWrites();
        const Sample second = sample();
        if (second.timed - first.timed != 1) continue;
        EXPECT_EQ(core.WakeWrites() - writes, 1u);
        EXPECT_EQ(second.calls - first.calls, 1u);
        return;
    }
    FAIL() << "no idle sleep was ended by a post";
}

// The core thread's end drops what still waits (each payload destroyed, so
// a synchronous caller would be answered) and refuses later posts.
TEST_F(CoreTest, AnEndedCoreThreadDropsWhatWaitsAndRefusesPosts) {
    struct Counted : CMsgPayload {
        explicit Counted(std::atomic<int>* n) : n_(n) {}
        ~Counted() override { n_->fetch_add(1); }
        std::atomic<int>* n_;
    };
    struct Ender : CMsgProc {
        std::atomic<int> destroyed{0};
        std::atomic<int> delivered{0};
        void OnMsg(uint32_t id, uintptr_t, uint16_t) override {
            if (id == 2) delivered.fetch_add(1);
            if (id != 1) return;
            EXPECT_TRUE(cmsg_post_owned(2, std::make_unique<Counted>(&destroyed), 0, this));
            CIMCore::Instance().Stop(0);  // from the core thread itself: it ends after this pass
        }
    } ender;
    ASSERT_TRUE(cmsg_post(1, 0, 0, &ender));
    for (uint32_t i = 0; i < kPatienceMs && ender.destroyed.load() < 1; ++i) os::RealSleep(1);
    EXPECT_EQ(ender.destroyed.load(), 1);
    EXPECT_EQ(ender.delivered.load(), 0);
    EXPECT_EQ(CMsgTimerQueue::Instance()->WaitingCount(), 0u);
    EXPECT_FALSE(cmsg_post_owned(3, std::make_unique<Counted>(&ender.destroyed), 0, &ender));
    EXPECT_EQ(ender.destroyed.load(), 2);
    ASSERT_TRUE(CIMCore::Instance().Start());  // the fixture's tear-down still needs it
    EXPECT_TRUE(cmsg_post(4, 0, 0, &ender)) << "a restarted core thread takes posts at once";
    LetCorePass();
}

// ---- process exit ----

// The process's exit with the core thread held in a handler (a task that
// blocks until it is let go; the manual clock keeps the core from any timer
// of its own). One let go by an exit handler that runs before the core's
// object goes stops at once, and the program ends with its own status. One
// never let go is still running when the exit's wait is over: the process
// ends right there, saying so, and nothing the thread uses is destroyed
// under it. (Were the exit to go on, the handler registered before the core
// existed runs after its object is gone, lets the thread go and waits for it
// to end: the thread comes back into its loop on a destroyed object, which
// the sanitizers report.)
namespace exit_case {
os::Event* g_release = nullptr;
os::Event* g_entered = nullptr;
uint32_t g_coreTid = 0;

bool TaskGone(uint32_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; }

void ExitWithTheCoreHeld(bool letGoAtExit) {
    static os::ManualClock clock;  // never moved: no timer of the core falls due
    os::SetClock(&clock);
    g_release = new os::Event(true, false);
    g_entered = new os::Event(true, false);
    // Runs after the core's object is destroyed (registered before it exists).
    std::atexit([] {
        g_release->Set();
        for (uint32_t i = 0; i < kPatienceMs && !TaskGone(g_coreTid); ++i) os::RealSleep(1);
    });
    if (cskt_init() == 0) std::_Exit(3);
    g_coreTid = GetCoreThreadId();
    if (letGoAtExit) std::atexit([] { g_release->Set(); });  // runs before the core's object goes
    auto* hold = new CountedProc([] {
        g_entered->Set();
        g_release->Wait(kPatienceMs * 20);
    });
    if (!cmsg_post(1, 0, 0, hold)) std::_Exit(4);
    hold->Release();
    if (!g_entered->Wait(kPatienceMs)) std::_Exit(5);
    std::exit(7);
}
}  // namespace exit_case

struct ExitCase {
    const char* name;
    bool letGoAtExit;
    int status;
    const char* said;
};

class CoreAtExit : public testing::TestWithParam<ExitCase> {};

TEST_P(CoreAtExit, EndsTheProcessWithNothingFreedUnderTheCoreThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_case::ExitWithTheCoreHeld(GetParam().letGoAtExit), testing::ExitedWithCode(GetParam().status),
                GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Exit, CoreAtExit,
    testing::Values(ExitCase{"StopsInTime", true, 7, "^$"},
                    ExitCase{"StillInAHandler", false, 1,
                             "^imcore: the core thread did not stop at exit; the process ends now\n$"}),
    [](const testing::TestParamInfo<ExitCase>& i) { return std::string(i.param.name); });

}  // namespace
