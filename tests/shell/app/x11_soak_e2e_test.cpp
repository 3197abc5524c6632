// A program left running for days stays signed in: two real programs (A and
// B, buddies, each on its own X server) signed in to the loopback service,
// each on a clock the test moves (CAMVALE_TEST_CLOCK), go through at least
// ten minutes of that clock with service outages (the service stopped and
// started again on the same ports), suspend and resume notices for A (a
// stand-in logind on a private system bus) and network losses that A's
// detector sees; after every return A calls B and the call connects. A's
// resources at the end are those it had after the first minute.
//
// Time moves only in the test's steps: while a sign-in or a call is under
// way the test waits on the programs' log lines between small steps, so a
// slow machine makes the test slower, not different.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"
#include "x11_testing.h"

namespace {

using x11test::ClientProcess;
using x11test::XDisplay;
using x11test::XWin;

const std::string kBinDir = CAMVALE_BIN_DIR;
constexpr int kMainW = 658, kMainH = 531, kCallW = 981, kCallH = 410;
constexpr int kRowX = 120, kRowY = 189;

// The control socket of a program's driven clock.
class ClockControl {
public:
    ~ClockControl() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Connects once the program listens (bounded real wait).
    bool Connect(const std::string& path) {
        for (int i = 0; i < 1500; ++i) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            ::close(fd_);
            fd_ = -1;
            x11test::Sleep(20);
        }
        return false;
    }
    bool connected() const { return fd_ >= 0; }
    std::string Command(const std::string& line) {
        const std::string l = line + "\n";
        if (fd_ < 0 || ::write(fd_, l.data(), l.size()) != ssize_t(l.size())) return "";
        std::string out;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') out += c;
        return out;
    }

private:
    int fd_ = -1;
};

struct Side {
    std::unique_ptr<XDisplay> display;
    ClientProcess client;
    ClockControl clock;
    XWin main;
    const char* account = "";
    bool WaitMain(int w, int h, int ms = 30000) { return display->WaitWindow("Camvale", main, w, h, ms, client.pid()); }
};

// What /proc tells of a process.
struct Usage {
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
    long unread = 0;  // bytes waiting unread on its Unix sockets (its bus and X connections)
};

int CountEntries(const std::string& dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

Usage Measure(pid_t pid) {
    Usage u;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    u.fds = CountEntries(base + "/fd");
    u.threads = CountEntries(base + "/task");
    // ss lists each Unix socket with its receive queue and its owner.
    const std::string ss = x11test::RunTool({"ss", "-x", "-a", "-p", "-H"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    std::istringstream in(ss);
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    for (std::string line; std::getline(in, line);) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream words(line);
        std::string netid, state;
        long recvq = 0;
        words >> netid >> state >> recvq;
        u.unread += recvq;
    }
    return u;
}

// A line of the soak's own log, at once.
template <class... A>
void Say(const char* format, A... args) {
    std::fprintf(stderr, format, args...);
    std::fflush(stderr);
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // The soak moves the programs' clocks while their sign-ins are under
        // way; ThreadSanitizer makes them slow enough for one to run out of
        // its time. The address-sanitizer suite runs it.
        GTEST_SKIP() << "the soak runs in the address-sanitizer suite";
#endif
        if (!x11test::HaveTools({"Xvfb", "xdotool", "xwininfo", "import", "ss"}))
            GTEST_SKIP() << "Xvfb, xdotool, xwininfo, import or ss missing";
        for (Side* s : {&a, &b}) {
            s->display = std::make_unique<XDisplay>();
            ASSERT_TRUE(s->display->ok()) << "Xvfb did not start";
        }
        dir.Write("accounts.txt", x11test::AliceAndBobAccounts());
        svc = std::make_unique<testsupport::LocalSvcProcess>(std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
        tcp = std::to_string(svc->CsTcpPort());
        udp = std::to_string(svc->CsUdpPort());
    }
    void TearDown() override {
        a.client.Stop();
        b.client.Stop();
        if (HasFailure())
            std::fprintf(stderr, "---- A ----\n%s\n---- B ----\n%s\n", a.client.FullLog().c_str(), b.client.FullLog().c_str());
    }

    void StartSide(Side& s, const char* name, const char* account, const char* password,
                   std::vector<std::string> env) {
        s.account = account;
        env.push_back("CAMVALE_SERVER=127.0.0.1:" + tcp);
        env.push_back(std::string("CAMVALE_AUTOLOGIN_ACCOUNT=") + account);
        env.push_back(std::string("CAMVALE_AUTOLOGIN_PASSWORD=") + password);
        env.push_back("CAMVALE_VELMO_TEST=cameras=1");
        env.push_back("CAMVALE_TEST_CLOCK=" + dir.File(std::string(name) + ".clock"));
        ASSERT_TRUE(s.client.Start(kBinDir + "/camvale", dir.File(name), s.display->name(), env));
        ASSERT_TRUE(s.clock.Connect(dir.File(std::string(name) + ".clock"))) << s.client.Log();
    }

    // ---- the project clock ----
    // Moves both programs' clocks on by ms.
    void Advance(uint32_t ms) {
        for (Side* s : {&a, &b})
            if (s->clock.connected()) {
                ASSERT_EQ(s->clock.Command("advance " + std::to_string(ms)).rfind("ok ", 0), 0u);
            }
        projectMs += ms;
    }
    // Moves time on in steps of step ms, each followed by a short real pause
    // for the programs' loops, until done() or limit ms have passed; true
    // when done() came.
    // The steps are short next to every time-out a sign-in or a call has
    // (seconds), and each is followed by up to checks x 10 ms of real time:
    // one in flight is answered long before its time is up.
    template <class F>
    bool AdvanceUntil(F done, uint32_t limitMs, uint32_t step = 500, int checks = 4) {
        for (uint32_t t = 0;; t += step) {
            // The loops run what the last step made due before done() is asked.
            for (int i = 0; i < checks; ++i) {
                if (done()) return true;
                x11test::Sleep(10);
            }
            if (t >= limitMs) return false;
            Advance(step);
            if (HasFatalFailure()) return false;
        }
    }
    // Time passes with nothing under way: larger steps, the same pauses.
    void Idle(uint32_t ms) {
        while (ms > 0) {
            const uint32_t step = std::min<uint32_t>(ms, 1000);
            Advance(step);
            x11test::Sleep(20);
            ms -= step;
        }
    }

    // ---- the service ----
    void StopService() { svc->Stop(); }
    void StartService() {
        svc = std::make_unique<testsupport::LocalSvcProcess>(std::vector<std::string>{
            "--accounts=" + dir.File("accounts.txt"), "--cs-tcp=" + tcp, "--cs-udp=" + udp});
        ASSERT_TRUE(svc->Start());
        ASSERT_EQ(std::to_string(svc->CsTcpPort()), tcp);
    }

    // ---- a call from A to B ----
    bool ClickPlace(Side& s, const char* element, const std::string& until) {
        int l = 0, t = 0, w = 0, h = 0;
        if (!AdvanceUntil([&] { return s.client.Place(element, l, t, w, h); }, 10000, 100, 5)) return false;
        for (int i = 0; i < 5; ++i) {
            s.display->ClickAt(s.main, l + w / 2, t + h / 2);
            if (AdvanceUntil([&] { return s.client.Log().find(until) != std::string::npos; }, 8000, 100, 5)) return true;
        }
        return false;
    }
    // A calls B, B answers, both connect; A hangs up and both are back.
    void Call(int n) {
        SCOPED_TRACE("call " + std::to_string(n));
        for (Side* s : {&a, &b}) s->client.MarkLog();
        const size_t connected = a.client.LogCount("camvale: video call connected with 10002");
        bool requested = false;
        for (int i = 0; i < 3 && !requested; ++i) {
            a.display->ClickAt(a.main, kRowX, kRowY, 2);
            requested = AdvanceUntil([&] { return a.client.Log().find("camvale: video call requested with 10002") != std::string::npos; },
                                     5000, 100, 5);
        }
        ASSERT_TRUE(requested) << a.client.Log();
        ASSERT_TRUE(AdvanceUntil([&] { return b.client.Log().find("camvale: ring GAudio_Receive.wav") != std::string::npos; },
                                 30000, 100, 5))
            << b.client.Log();
        ASSERT_TRUE(ClickPlace(b, "Accept", "camvale: video call accepted at")) << b.client.Log();
        ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: video call connected with 10002") > connected &&
                                              b.client.Log().find("camvale: video call connected with 10001") != std::string::npos; },
                                 30000, 100, 5))
            << a.client.Log() << "\n" << b.client.Log();
        ++calls;
        ASSERT_TRUE(a.WaitMain(kCallW, kCallH)) << a.client.Log();
        ASSERT_TRUE(ClickPlace(a, "Hangup", "camvale: video call finished with 10002")) << a.client.Log();
        ASSERT_TRUE(AdvanceUntil([&] { return b.client.Log().find("camvale: video call ended by 10001") != std::string::npos; },
                                 30000, 100, 5))
            << b.client.Log();
        for (Side* s : {&a, &b}) ASSERT_TRUE(AdvanceUntil([&] { return s->WaitMain(kMainW, kMainH, 200); }, 10000, 100, 1));
    }

    testsupport::TempDir dir;
    Side a, b;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    std::string tcp, udp;
    uint64_t projectMs = 0;
    int calls = 0;
};

TEST_F(Soak, TenMinutesOfOutagesSuspendsAndNetworkLossesEndSignedInWithCallsThatConnect) {
    const uint32_t seed = std::getenv("CAMVALE_SOAK_SEED") ? uint32_t(std::strtoul(std::getenv("CAMVALE_SOAK_SEED"), nullptr, 10))
                                                          : 20261218u;
    Say("soak seed %u (CAMVALE_SOAK_SEED replays it)\n", seed);
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    testsupport::LocalSvcProcess logind("/usr/bin/dbus-run-session", {"--", CAMVALE_STANDINLOGIND});
    ASSERT_TRUE(logind.Start());
    const std::string address = logind.Command("address");
    ASSERT_EQ(address.rfind("ok ", 0), 0u) << address;
    const int64_t realStart = os::GetTickCount();
    // Under the address sanitizer freed memory is held back (its quarantine,
    // 256 MB by default) and counts in the RSS until it is full: A's is kept
    // small, so that its RSS tells what the program itself holds.
    std::vector<std::string> aEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + address.substr(3)};
    const char* asan = std::getenv("ASAN_OPTIONS");
    aEnv.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                   "quarantine_size_mb=4:thread_local_quarantine_size_kb=64");
    ASSERT_NO_FATAL_FAILURE(StartSide(a, "alice", "10001", "alice-pass", aEnv));
    ASSERT_NO_FATAL_FAILURE(StartSide(b, "bob", "10002", "bob-pass", {}));
    for (Side* s : {&a, &b}) {
        const std::string line = std::string("camvale: signed in as ") + s->account;
        ASSERT_TRUE(AdvanceUntil([&] { return s->client.LogCount(line) == 1; }, 60000)) << s->client.Log();
        ASSERT_TRUE(s->WaitMain(kMainW, kMainH)) << s->client.Log();
    }
    ASSERT_TRUE(a.client.WaitLog("camvale: Suspend notices come from logind on the system bus.", 20000)) << a.client.Log();
    // The buddies' details and status.
    Idle(3000);
    ASSERT_NO_FATAL_FAILURE(Call(0));
    // The first minute.
    Idle(uint32_t(std::max<int64_t>(0, 60000 - int64_t(projectMs))));
    const Usage first = Measure(a.client.pid());

    // The events in a random order with random gaps: 20 outages of 1-60 s,
    // 5 suspends, 3 network losses.
    enum Kind { kOutage, kSuspend, kNetwork };
    std::vector<Kind> events(20, kOutage);
    events.insert(events.end(), 5, kSuspend);
    events.insert(events.end(), 3, kNetwork);
    std::shuffle(events.begin(), events.end(), rng);
    size_t broken = 0, again = 0;
    int outages = 0, suspends = 0, losses = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Kind k = events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " kind " + std::to_string(int(k)) + " at " + std::to_string(projectMs) + " ms");
        Idle(uint32_t(uniform(1, 20)) * 1000);
        const size_t aBroken = a.client.LogCount("camvale: network broken");
        const size_t bBroken = b.client.LogCount("camvale: network broken");
        const size_t aAgain = a.client.LogCount("camvale: signed in again as 10001");
        const size_t bAgain = b.client.LogCount("camvale: signed in again as 10002");
        if (k == kOutage) {
            const int seconds = uniform(1, 60);
            Say("outage %d: %d s at %llu ms\n", ++outages, seconds, static_cast<unsigned long long>(projectMs));
            StopService();
            // Both see the loss at once (their connections close).
            ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: network broken") > aBroken &&
                                                  b.client.LogCount("camvale: network broken") > bBroken; },
                                     30000))
                << a.client.Log() << b.client.Log();
            Idle(uint32_t(seconds) * 1000);
            ASSERT_NO_FATAL_FAILURE(StartService());
            // Signed in again within the count-down: its first wait (20 s)
            // and, after an attempt the outage refused, one minute more.
            const uint32_t bound = uint32_t(20 + 60 + 5) * 1000;
            ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: signed in again as 10001") > aAgain &&
                                                  b.client.LogCount("camvale: signed in again as 10002") > bAgain; },
                                     bound, 1000, 10))
                << a.client.Log() << b.client.Log();
        } else if (k == kSuspend) {
            Say("suspend %d at %llu ms\n", ++suspends, static_cast<unsigned long long>(projectMs));
            ASSERT_EQ(logind.Command("sleep"), "ok");
            ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: network broken") > aBroken; }, 10000))
                << a.client.Log();
            // Asleep: no time passes for the program.
            ASSERT_EQ(logind.Command("resume"), "ok");
            // Back at the detector's next look (every 3 s), long before the
            // count-down's first wait (20 s) would end.
            ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: signed in again as 10001") > aAgain; }, 19000, 500, 20))
                << a.client.Log();
        } else {
            Say("network loss %d at %llu ms\n", ++losses, static_cast<unsigned long long>(projectMs));
            ASSERT_EQ(a.clock.Command("network down"), "ok");
            ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: network broken") > aBroken; }, 10000))
                << a.client.Log();
            Idle(uint32_t(uniform(5, 30)) * 1000);
            ASSERT_EQ(a.clock.Command("network up"), "ok");
            // The detector's next look, or the count-down's next attempt
            // (the first wait of 20 s went by while the network was down,
            // the next comes a minute after it).
            ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: signed in again as 10001") > aAgain; }, 85000, 1000, 10))
                << a.client.Log();
        }
        // B sees A online again.
        Idle(2000);
        ASSERT_NO_FATAL_FAILURE(Call(int(i) + 1));
    }
    broken = a.client.LogCount("camvale: network broken");
    again = a.client.LogCount("camvale: signed in again as 10001");
    // At least ten minutes of the project clock.
    if (projectMs < 600000) Idle(uint32_t(600000 - projectMs));
    EXPECT_EQ(broken, again);
    const Usage last = Measure(a.client.pid());
    const double realS = double(int64_t(os::GetTickCount()) - realStart) / 1000.0;
    Say("soak: %.0f s real, %llu s project, %d outages, %d suspends, %d network losses, %d calls\n", realS,
                static_cast<unsigned long long>(projectMs / 1000), outages, suspends, losses, calls);
    Say("A at minute 1: rss %ld kB, %d fds, %d threads, %ld bytes unread; at the end: rss %ld kB, %d fds, "
                "%d threads, %ld bytes unread\n",
                first.rssKb, first.fds, first.threads, first.unread, last.rssKb, last.fds, last.threads, last.unread);
    EXPECT_EQ(outages, 20);
    EXPECT_EQ(suspends, 5);
    EXPECT_EQ(losses, 3);
    EXPECT_EQ(calls, 29);
    EXPECT_LE(last.rssKb, first.rssKb * 11 / 10);
    EXPECT_LE(last.fds, first.fds + first.fds / 10);
    EXPECT_LE(last.threads, first.threads + first.threads / 10);
    EXPECT_LE(last.unread, first.unread + first.unread / 10);
}

// Short outages, each of one second: the program signs in again once per
// outage and then stays signed in (the service keeps its one session), with
// no second loss after the return and no sign-in failing.
TEST_F(Soak, EveryOneSecondOutageEndsSignedInAndStaysSignedIn) {
    ASSERT_NO_FATAL_FAILURE(StartSide(a, "alice", "10001", "alice-pass", {}));
    ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: signed in as 10001") == 1; }, 60000)) << a.client.Log();
    Idle(5000);
    for (size_t n = 1; n <= 5; ++n) {
        SCOPED_TRACE("outage " + std::to_string(n));
        StopService();
        ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: network broken") >= n; }, 30000)) << a.client.Log();
        Idle(1000);
        ASSERT_NO_FATAL_FAILURE(StartService());
        ASSERT_TRUE(AdvanceUntil([&] { return a.client.LogCount("camvale: signed in again as 10001") >= n; }, 85000, 1000, 10))
            << a.client.Log();
        // Two keep-alive rounds of the session later it still stands.
        Idle(130000);
        EXPECT_EQ(a.client.LogCount("camvale: network broken"), n) << a.client.Log();
        EXPECT_EQ(a.client.LogCount("camvale: signed in again as 10001"), n) << a.client.Log();
        EXPECT_EQ(svc->Count("signin online 10001"), 1);
    }
    EXPECT_EQ(a.client.LogCount("camvale: sign-in failed"), 0u) << a.client.Log();
}

}  // namespace
