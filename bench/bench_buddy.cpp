// The buddy engine after a sign-in against the loopback service (run in this
// process on a thread of its own): an account with 2,000 buddies in 20 teams
// whose status list, base information, VAS flags and long nicknames the
// server hands out in pages. Timed: from the login-result notification to
// the last list notification of the refresh (the buddy list, teams,
// statuses and profiles all in). Counted: the heap the signed-in account's
// contacts add (malloc's bytes in use, before the sign-in and after).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5.h"
#include "engine/contacts/ascenter.h"
#include "engine/core/imnotify.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/infocenter.h"
#include "tools/localsvc/accounts.h"
#include "tools/localsvc/buddy_server.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/signin_server.h"
#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"
#include "tests/support/core_calls.h"
#include "tests/support/platform.h"
#include "tests/support/quiet_notify.h"

namespace {

using testsupport::RunOnCore;
using Clock = std::chrono::steady_clock;

// RefreshDone waits for exactly this many buddies. Keep it a multiple of kTeams: 2000 / 20 puts
// 100 in each team, and a remainder would leave the last buddies in no team.
constexpr uint32_t kBuddies = 2000;
constexpr uint32_t kTeams = 20;
// Buddy i has the number kFirst + i, so the list runs from 30000 to 31999.
constexpr uint32_t kFirst = 30000;

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return localsvc::ToHex(d, sizeof d);
}

// Builds the service's configuration as text for ParseServiceConfig. The account line holds the
// digest of the same password that the sign-in passes as plain text, so the two must change
// together.
std::string Book() {
    std::string s = "buddypages status=100 base=100 vas=200 lnick=50\naccount 10001 " + Md5Hex("secret1") +
                    " alice buddies=";
    for (uint32_t i = 0; i < kBuddies; ++i) {
        if (i) s += ',';
        s += std::to_string(kFirst + i);
    }
    s += "\n";
    const uint32_t perTeam = kBuddies / kTeams;
    // Team numbers start at 1 while t starts at 0: t = 1 writes team 2 with buddies 30100 to
    // 30199.
    for (uint32_t t = 0; t < kTeams; ++t) {
        s += "team 10001 " + std::to_string(t + 1) + " Team_" + std::to_string(t + 1) + "\nteammates 10001 " +
             std::to_string(t + 1) + " ";
        for (uint32_t i = t * perTeam; i < (t + 1) * perTeam; ++i) {
            if (i != t * perTeam) s += ',';
            s += std::to_string(kFirst + i);
        }
        s += "\n";
    }
    // Every fourth buddy gets status 10 and every tenth a long nickname. RefreshDone picks its
    // samples by this pattern, so a change here must be carried over there.
    for (uint32_t i = 0; i < kBuddies; ++i)
        s += "profile " + std::to_string(kFirst + i) + " nick=buddy" + std::to_string(i) + " face=" +
             std::to_string(i % 100) + " status=" + (i % 4 ? "20" : "10") + (i % 10 ? "" : " lnick=hello") + "\n";
    return s;
}

// Keeps the time of the login result and of the last list notification.
class Recorder : public testsupport::QuietNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_code = code;
        m_login = Clock::now();
        // Starts the span at zero, so that a list notification from an earlier sign-in can't count
        // in this one.
        m_last = m_login;
        // A running count instead of a flag: a result that comes before WaitLogin is called is
        // still seen.
        ++m_logins;
        m_cv.notify_all();
        return true;
    }
    // Each list notification overwrites the same end time, so the latest one closes the span
    // whatever their order.
    bool OnBuddyListChange() override { return List(); }
    bool OnBuddyTeamChange() override { return List(); }
    bool OnStatusChange(const UinList&) override { return List(); }
    bool OnUserInfoChange(const UinList&, uint32_t) override { return List(); }
    bool OnLongNicknameChange(const UinList&) override { return List(); }

    // Waits for the n-th login result since the start and returns its code, or -1 after ten
    // seconds without it.
    long WaitLogin(int n) {
        std::unique_lock<std::mutex> g(m_mu);
        if (!m_cv.wait_for(g, std::chrono::seconds(10), [&] { return m_logins >= n; })) return -1;
        return long(m_code);
    }
    double Elapsed() {
        std::lock_guard<std::mutex> g(m_mu);
        return std::chrono::duration<double>(m_last - m_login).count();
    }

private:
    bool List() {
        std::lock_guard<std::mutex> g(m_mu);
        m_last = Clock::now();
        return true;
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_logins = 0;
    uint32_t m_code = 0;
    Clock::time_point m_login, m_last;
};

// The refresh is over: every list and profile is in and nothing of it is pending.
bool RefreshDone() {
    bool done = false;
    RunOnCore([&] {
        CInfoUser* users = GetInfoCenter()->GetUserStore();
        std::vector<uint64_t> buddies;
        users->GetBuddyList(buddies);
        // Samples from the end of the list: 31999 for a nickname, 31996 (i = 1996, divisible by 4)
        // for the online status and 31990 (i = 1990, divisible by 10) for a long nickname.
        tag_user_info* last = users->FindUserInfo(kFirst + kBuddies - 1);
        tag_user_info* online = users->FindUserInfo(kFirst + kBuddies - 4);
        tag_user_info* lnick = users->FindUserInfo(kFirst + kBuddies - 10);
        IZRCSSender* cs = GetCSSender();
        // The samples alone don't show that the rest has arrived, hence the checks that none of
        // these commands is still being sent.
        done = buddies.size() == kBuddies && last && !last->strNK.IsEmpty() && online &&
               online->nStatus == kUserStatusOnline && lnick && !lnick->strLNK.IsEmpty() &&
               users->ListValues().dwLUT_VAS != 0 && !cs->IsSending(39) && !cs->IsSending(294) &&
               !cs->IsSending(101) && !cs->IsSending(103) && !cs->IsSending(1);
    });
    return done;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_BuddyRefresh(benchmark::State& state) {
    testsupport::TempDir dir;
    localsvc::ServiceConfig cfg;
    std::string err;
    if (!localsvc::ParseServiceConfig(Book(), cfg, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    localsvc::SvcLoop loop;
    localsvc::CsServer cs(loop);
    if (!cs.Start(0, 0)) {
        state.SkipWithError("no ports for the service");
        return;
    }
    localsvc::SigninServer signin(loop, cs, cfg);
    localsvc::BuddyServer buddies(cs, signin, cfg);
    // Added before the loop's thread starts, so the module list doesn't change under a running
    // loop.
    cs.AddModule(&buddies);
    // From here on the function must reach the join below: leaving with a joinable std::thread
    // ends the process. The early returns above come before it.
    std::thread service([&] { loop.Run(); });

    // The temporary stream closes at the end of this statement, so the file is complete before
    // Initialize is given the directory.
    std::ofstream(dir.path() + "/IPConfig.cfg") << "127.0.0.1\n" << cs.TcpPort() << "\n6\n";
    SetFallbackServer("127.0.0.1", cs.TcpPort(), cs.TcpPort());
    testsupport::EnsureCoreThread();
    Recorder recorder;
    bool ready = false;
    RunOnCore([&] {
        ready = GetInfoCenter()->Initialize(dir.path().c_str());
        SetIMNotify(&recorder);
        GetLogin();
        InitContacts();
    });

    std::vector<double> ms;
    double heapMB = 0;
    long failed = 0;
    if (ready) {
        int n = 0;
        for (auto _ : state) {
            const size_t before = HeapInUse();
            RunOnCore([] {
                GetLogin()->Login(tag_st_stru16(u"10001", -1), tag_st_stru16(u"secret1", -1), PWD_TEXT, 10, 0);
            });
            // A failed login doesn't end the iteration, so one iteration can add two to the
            // failures, here and after the wait for the refresh.
            if (recorder.WaitLogin(++n) != 0) ++failed;
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            bool done = false;
            while (!(done = RefreshDone()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!done) ++failed;
            // The end comes from the recorder's own stamp, so the millisecond sleeps between polls
            // don't round the result.
            const double s = recorder.Elapsed();
            ms.push_back(s * 1000.0);
            state.SetIterationTime(s);
            // Read while the account is still signed in; the largest growth of all iterations is
            // kept.
            heapMB = std::max(heapMB, double(HeapInUse() - std::min(before, HeapInUse())) / (1024.0 * 1024.0));
            // Signed out and the account closed again, outside the timing.
            RunOnCore([] {
                GetLogin()->Logout();
                GetLogin()->Stop();
                // Without closing the account, the next RefreshDone could find the previous
                // sign-in's lists and report too early.
                GetInfoCenter()->SetLoginUin(tag_st_buf(), 0);
            });
        }
    } else {
        state.SkipWithError("the info centre did not start");
    }
    RunOnCore([] {
        GetLogin()->Stop();
        // The recorder is a local of this function, so the engine must let go of it before the
        // return.
        SetIMNotify(nullptr);
    });
    // The loop's thread has ended before the server is stopped, so the two don't touch it at once.
    loop.Quit();
    service.join();
    cs.Stop();

    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        // With ten sorted values this is ms[5], the upper of the two middle ones.
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
        state.counters["heap_MB"] = heapMB;
        state.counters["failed"] = double(failed);
    }
}

// Manual time makes the benchmark use the span given to SetIterationTime, which leaves out the
// polling and the sign-out.
BENCHMARK(BM_BuddyRefresh)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
