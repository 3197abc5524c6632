// The network detector on the manual clock, the network's state given by the
// base library's network-status override.
#include "shell/services/NetConnectionDetecter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <atomic>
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
