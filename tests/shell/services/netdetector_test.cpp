// The network detector on the manual clock, the network's state given by the
// base library's network-status override.
#include "shell/services/NetConnectionDetecter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/baselib/network.h"
#include "platform/baselib/zrlog.h"
#include "tests/shell/services/svc_testing.h"
#include "tests/support/platform.h"

namespace {

// How often the program asked the system for its interfaces (counted by the
// getifaddrs below, which stands in front of the C library's).
std::atomic<int> g_listings{0};

}  // namespace

extern "C" int getifaddrs(ifaddrs** out) noexcept {
    using Real = int (*)(ifaddrs**);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getifaddrs"));
    g_listings.fetch_add(1);
    return real ? real(out) : -1;
}

namespace {

class Host {
public:
    HRESULT OnBroken() {
        events += "B";
        return S_OK;
    }
    HRESULT OnAvailable() {
        events += "A";
        return S_OK;
    }
    std::string events;
};

class ShellSvcNetDetector : public ::testing::Test {
protected:
    void SetUp() override {
        CZRNetConnectionDetecter::ResetTickCounterForTests();
        m_sink->m_pfnOnNetConnectionBroken = &Host::OnBroken;
        m_sink->m_pfnOnNetConnectionAvailable = &Host::OnAvailable;
        ZRLog_SetSink([this](uint32_t, const std::string& module, const std::string& line) {
            if (module == "Login") m_log += line + "\n";
        });
        ASSERT_EQ(CreateNetConnectionDetecter(&m_det), S_OK);
        m_det->SetSink(m_sink.Get());
    }
    void TearDown() override {
        m_det->SetSink(nullptr);
        m_det->Stop();
        m_det->Release();
        ZRTimer::Reset();
        ZRLog_SetSink(nullptr);
        Network_ClearTestOverride();
    }
    // One 3-second poll with the network as given.
    void Poll(bool up, bool changed = false) {
        Network_SetTestOverride(up, changed);
        ASSERT_TRUE(svctest::Advance(*m_clock, 3000));
    }
    // Runs polls described by a text of "u" (up) and "d" (down), one per poll.
    void Polls(const char* states) {
        for (const char* p = states; *p; ++p) Poll(*p == 'u');
    }

    testsupport::ScopedManualClock m_clock;
    Host m_host;
    CComSinkPtr<CNetConnectionCallBack<Host>> m_sink{&m_host};
    CZRNetConnectionDetecter* m_det = nullptr;
    std::string m_log;
};

TEST_F(ShellSvcNetDetector, DownUpAndFlapping) {
    struct Case {
        const char* name;
        const char* polls;
        const char* events;
    } cases[] = {
        {"steady", "uuuuuuuu", ""},
        {"down on a quick tick, back at the next", "ududuu", "BABA"},
        {"long loss reports once", "udddddu", "BA"},
        {"flapping", "dudududu", "BABABABA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.events.clear();
        Network_SetTestOverride(true, false);
        ASSERT_EQ(m_det->Start(), 1);
        EXPECT_TRUE(m_det->IsTrusted());
        Polls(c.polls);
        EXPECT_EQ(m_host.events, c.events);
        m_det->Stop();
        // Stopped: nothing more is reported.
        Poll(false);
        EXPECT_EQ(m_host.events, c.events);
    }
    EXPECT_NE(m_log.find("检测到网络断线, 自动离线"), std::string::npos) << m_log;
    EXPECT_NE(m_log.find("检测到网络重新连线"), std::string::npos) << m_log;
}

TEST_F(ShellSvcNetDetector, EveryFourthTickLooksForASwitch) {
    Network_SetTestOverride(true, false);
    ASSERT_EQ(m_det->Start(), 1);
    // The first tick of the process is a full check: a switch breaks now, returns 3 s later.
    Poll(true, true);
    EXPECT_EQ(m_host.events, "B");
    EXPECT_NE(m_log.find("检测到网络切换"), std::string::npos);
    Poll(true);
    EXPECT_EQ(m_host.events, "BA");
    // Ticks 1, 2, 3 of the counter are quick: the changed flag is not looked at.
    Poll(true, true);
    Poll(true, true);
    Poll(true, true);
    EXPECT_EQ(m_host.events, "BA");
    Poll(true, true);  // counter 4
    EXPECT_EQ(m_host.events, "BAB");
}

// A detector started while the network was down stays untrusted for its
// whole watch, whatever the network does later: its poll never reports a
// loss, only a suspend does, and the first tick after that reports the
// return even with the network still down.
TEST_F(ShellSvcNetDetector, AnUntrustedDetectorIsNeverReportedBrokenByThePoll) {
    Network_SetTestOverride(false, false);
    EXPECT_EQ(m_det->Start(), 0);
    EXPECT_FALSE(m_det->IsTrusted());
    Polls("ddduuuudddd");
    EXPECT_FALSE(m_det->IsTrusted());
    EXPECT_EQ(m_host.events, "") << "the poll of an untrusted detector reports nothing";
    m_det->OnSystemSuspend(0);
    EXPECT_EQ(m_host.events, "B");
    m_det->OnSystemSuspend(1);
    Poll(false);
    EXPECT_EQ(m_host.events, "BA");
    Polls("dddud");
    EXPECT_EQ(m_host.events, "BA");
    EXPECT_FALSE(m_det->IsTrusted());
    // A new Start takes the network's state again.
    Network_SetTestOverride(true, false);
    EXPECT_EQ(m_det->Start(), 1);
    EXPECT_TRUE(m_det->IsTrusted());
    Polls("d");
    EXPECT_EQ(m_host.events, "BAB");
}

// The machine's own network, unchanged for a minute of polls (the test's
// namespace: only its loopback, which counts here as for a program whose
// servers run on this machine): the detector stays quiet, and asks the
// system for the interfaces once, at its start. Each later tick only reads
// the kernel's change notices, of which none came.
TEST_F(ShellSvcNetDetector, AQuietNetworkIsListedOnceInAMinuteOfPolls) {
    Network_ClearTestOverride();
    Network_SetLoopbackCounts(true);
    ASSERT_EQ(m_det->Start(), 1) << "the loopback interface is up";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(svctest::Advance(*m_clock, 3000));
    EXPECT_EQ(m_host.events, "");
    EXPECT_EQ(g_listings.load(), 1);
    Network_SetLoopbackCounts(false);
}

// A trusted detector after a suspend reports the return only once the
// network is up.
TEST_F(ShellSvcNetDetector, ATrustedDetectorWaitsForTheNetworkAfterASuspend) {
    Network_SetTestOverride(true, false);
    ASSERT_EQ(m_det->Start(), 1);
    m_det->OnSystemSuspend(0);
    m_det->OnSystemSuspend(1);
    Polls("ddd");
    EXPECT_EQ(m_host.events, "B");
    Poll(true);
    EXPECT_EQ(m_host.events, "BA");
    EXPECT_TRUE(m_det->IsTrusted());
}

TEST_F(ShellSvcNetDetector, SuspendingTwiceReportsOnce) {
    Network_SetTestOverride(true, false);
    m_det->Start();
    m_det->OnSystemSuspend(0);
    m_det->OnSystemSuspend(0);
    EXPECT_EQ(m_host.events, "B");
    EXPECT_NE(m_log.find("收到系统休眠消息"), std::string::npos);
    // Suspended: the poll is off until the resume.
    Poll(true);
    EXPECT_EQ(m_host.events, "B");
    m_det->OnSystemSuspend(1);
    Poll(true);
    EXPECT_EQ(m_host.events, "BA");
}

}  // namespace

// ---- the detector asleep while nothing can come of its ticks ----

namespace {

// The log lines of the detector as one letter each: the two kinds of loss,
// the switch, the suspend and the return.
std::string LineCode(const std::string& line) {
    if (line.find("自动离线 1") != std::string::npos) return "1";
    if (line.find("自动离线 2") != std::string::npos) return "2";
    if (line.find("检测到网络切换") != std::string::npos) return "S";
    if (line.find("收到系统休眠消息") != std::string::npos) return "Z";
    if (line.find("检测到网络重新连线") != std::string::npos) return "R";
    return "?";
}

class ShellSvcNetDetectorAsleep : public ShellSvcNetDetector {
protected:
    struct Run {
        // "ms since the first Start:what happened" for each moment something did.
        std::string timeline;
        int halfSeconds = 0, awake = 0;
        bool asleepAtEnd = false;
        uint32_t ticksAtEnd = 0;
    };

    // Plays a script on a fresh detector, the clock moved half a second at a
    // time: "+N" moves it N ms; "u", "d", "s" set the network up, down, or up
    // and switched; "S" and "R" are the suspend and resume notices; "T" and
    // "A" stop and start the detector. watched: the kernel's notices can be
    // had (the detector may sleep); otherwise its timer runs throughout.
    Run Play(bool startUp, const std::string& script, bool watched) {
        CZRNetConnectionDetecter::ResetTickCounterForTests();
        Network_SetNoticesUnavailableForTests(!watched);
        Network_SetTestOverride(startUp, false);
        Host host;
        CComSinkPtr<CNetConnectionCallBack<Host>> sink{&host};
        sink->m_pfnOnNetConnectionBroken = &Host::OnBroken;
        sink->m_pfnOnNetConnectionAvailable = &Host::OnAvailable;
        std::string log;
        ZRLog_SetSink([&log](uint32_t, const std::string& module, const std::string& line) {
            if (module == "Login") log += LineCode(line);
        });
        CZRNetConnectionDetecter* det = nullptr;
        EXPECT_EQ(CreateNetConnectionDetecter(&det), S_OK);
        det->SetSink(sink.Get());
        Run r;
        const uint32_t t0 = m_clock->TickCount();
        size_t seenLog = 0, seenEvents = 0;
        auto note = [&] {
            if (log.size() == seenLog && host.events.size() == seenEvents) return;
            r.timeline += std::to_string(m_clock->TickCount() - t0) + ":" + log.substr(seenLog) +
                          host.events.substr(seenEvents) + " ";
            seenLog = log.size();
            seenEvents = host.events.size();
        };
        det->Start();
        std::istringstream in(script);
        for (std::string op; in >> op;) {
            if (op[0] == '+') {
                for (int left = std::stoi(op.substr(1)); left > 0; left -= 500) {
                    EXPECT_TRUE(svctest::Advance(*m_clock, 500));
                    note();
                    r.halfSeconds++;
                    if (!det->IsAsleep()) r.awake++;
                }
            } else if (op == "u" || op == "d" || op == "s") {
                Network_SetTestOverride(op != "d", op == "s");
            } else if (op == "S" || op == "R") {
                det->OnSystemSuspend(op == "R" ? 1 : 0);
                note();
            } else if (op == "T") {
                det->Stop();
            } else if (op == "A") {
                det->Start();
            }
        }
        r.asleepAtEnd = det->IsAsleep();
        r.ticksAtEnd = CZRNetConnectionDetecter::TickCounter();
        det->SetSink(nullptr);
        det->Stop();
        det->Release();
        ZRLog_SetSink(nullptr);
        Network_SetNoticesUnavailableForTests(false);
        if (!r.timeline.empty()) r.timeline.pop_back();
        return r;
    }
};

// Every line, sink call and its tick are those of the plain 3-second timer
// (the detector where the kernel's notices cannot be had), while the
// sleeping detector leaves out the ticks that could do nothing. The ticks of
// the counter: 3 s (0, a full check), 6 s (1), 9 s (2), 12 s (3), 15 s (4,
// full), ... whether the detector made them or slept through them.
TEST_F(ShellSvcNetDetectorAsleep, ReportsWhatAThreeSecondTimerReportsAtTheSameTicks) {
    struct Case {
        const char* name;
        bool startUp;
        const char* script;
        const char* timeline;
    } cases[] = {
        {"a drop before a quick tick", true, "+4500 d +3000 u +6000", "6000:2B 9000:RA"},
        {"a drop before the fourth tick", true, "+13000 d +3000 u +6000", "15000:1B 18000:RA"},
        {"a long drop", true, "+4000 d +10000 u +6000", "6000:2B 15000:RA"},
        {"a switch before a quick tick goes unseen", true, "+7000 s +9000", ""},
        {"a switch before the fourth tick", true, "+12500 s +6000", "15000:SB 18000:RA"},
        {"a switch the moment the third tick has run", true, "+12000 s +6000", "15000:SB 18000:RA"},
        {"suspend and resume", true, "+4000 S +5000 R +3500 d +3000 u +6000",
         "4000:ZB 12000:RA 15000:2B 18000:RA"},
        {"stopped and started again", true, "+13000 T +1000 A +500 d +3000 u +3500", "17000:1B 20000:RA"},
        {"untrusted", false, "+4000 u +6000 d +3000 S +1000 R +3500 +3000", "13000:ZB 17000:RA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run timer = Play(c.startUp, c.script, false);
        const Run asleep = Play(c.startUp, c.script, true);
        EXPECT_EQ(timer.timeline, c.timeline);
        EXPECT_EQ(asleep.timeline, c.timeline);
        EXPECT_EQ(asleep.ticksAtEnd, timer.ticksAtEnd);
        EXPECT_EQ(timer.awake, timer.halfSeconds) << "without notices the timer never stops";
        EXPECT_FALSE(timer.asleepAtEnd);
        EXPECT_LT(asleep.awake, timer.awake);
        EXPECT_TRUE(asleep.asleepAtEnd);
    }
}

// Up and unchanged for a minute: no timer stands, and the counter has gone
// on as twenty ticks would have raised it.
TEST_F(ShellSvcNetDetectorAsleep, AQuietMinuteSetsNoTimer) {
    Network_SetTestOverride(true, false);
    ASSERT_EQ(m_det->Start(), 1);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(svctest::Advance(*m_clock, 3000));
        EXPECT_EQ(ZRTimer::TimerCount(), 0u) << i;
        EXPECT_TRUE(m_det->IsAsleep());
    }
    EXPECT_EQ(CZRNetConnectionDetecter::TickCounter(), 20u);
    EXPECT_EQ(m_host.events, "");
    // Tick 20 is a full check: a switch now is reported at it.
    Poll(true, true);
    EXPECT_EQ(m_host.events, "B");
    EXPECT_NE(m_log.find("检测到网络切换"), std::string::npos);
}

// The kernel's own notice (the loopback of a network of the test's own,
// which counts here, going down) wakes the sleeping detector, which reports
// the loss at the tick where the 3-second poll reports it, and the return
// at the tick after the network came back.
TEST_F(ShellSvcNetDetectorAsleep, TheKernelsNoticeWakesTheDetectorForTheNextTick) {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of the test's own";
    Network_ClearTestOverride();
    Network_SetLoopbackCounts(true);
    ASSERT_TRUE(testsupport::SetLoopbackUp(true));
    ASSERT_EQ(m_det->Start(), 1);
    // Ten ticks slept through (counter 0 to 9), one second on.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(svctest::Advance(*m_clock, 3000));
    ASSERT_TRUE(svctest::Advance(*m_clock, 1000));
    EXPECT_TRUE(m_det->IsAsleep());
    ASSERT_TRUE(testsupport::SetLoopbackUp(false));
    ASSERT_TRUE(svctest::RunUntil([&] { return !m_det->IsAsleep(); })) << "the notice did not wake it";
    ASSERT_TRUE(svctest::Advance(*m_clock, 1000));
    EXPECT_EQ(m_host.events, "");
    // Tick 10 of the counter: a quick one.
    ASSERT_TRUE(svctest::Advance(*m_clock, 1000));
    EXPECT_EQ(m_host.events, "B");
    EXPECT_NE(m_log.find("检测到网络断线, 自动离线 2"), std::string::npos) << m_log;
    ASSERT_TRUE(testsupport::SetLoopbackUp(true));
    ASSERT_TRUE(svctest::Advance(*m_clock, 3000));
    EXPECT_EQ(m_host.events, "BA");
    // Asleep again once the notices of the return have come (a notice that
    // comes after the return's tick costs one more tick, which does nothing).
    for (int i = 0; i < 5 && !m_det->IsAsleep(); ++i) ASSERT_TRUE(svctest::Advance(*m_clock, 3000));
    EXPECT_TRUE(m_det->IsAsleep());
    EXPECT_EQ(m_host.events, "BA");
    Network_SetLoopbackCounts(false);
}

}  // namespace
