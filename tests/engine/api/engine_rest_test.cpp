// A signed-in engine at rest, under the manual clock: its core thread sleeps
// while the clock stands still, a move of the clock short of the next timer
// leaves it asleep, and the move that makes the timer due wakes it for that
// timer, after which it sleeps again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/imcore.h"
#include "engine/core/msgqueue.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/login.h"
#include "tests/engine/api/front_fixture.h"

namespace {

using testsupport::RunOnCore;

// Real-time bound on waiting for the engine; never a time-out under test.
constexpr uint32_t kPatienceMs = 30000;
// Real time the core is watched for a wake-up that must not come: several
// of the longest sleeps (800 ms) of a loop that polls on a fixed back-off.
constexpr uint32_t kRestMs = 3000;

// True as soon as cond holds; false when it did not within ms of real time.
bool HoldsWithin(uint32_t ms, const std::function<bool()>& cond) {
    for (uint32_t i = 0; i < ms; ++i) {
        if (cond()) return true;
        os::RealSleep(1);
    }
    return cond();
}

class Shell : public fronttest::ShellRecorder {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override { return Add("login " + std::to_string(code)); }
};

class EngineAtRest : public fronttest::FrontEngineTest {
protected:
    void SetUp() override { StartEngine(&shell); }
    void TearDown() override {
        RunOnCore([] { GetLogin()->Stop(); });
    }

    // Signed in, every request answered, and the core asleep in the sleep
    // it took after the last pass that did anything.
    void SignInAndSettle() {
        ASSERT_TRUE(Login(signin_test::kPassword));
        shell.RunUntil(1);
        ASSERT_EQ(shell.Take(), std::vector<std::string>{"login 0"});
        ASSERT_TRUE(Settled());
    }

    // Every request answered, and the core asleep again.
    static bool Settled() {
        size_t pending = 1;
        if (!HoldsWithin(kPatienceMs, [&] {
                RunOnCore([&] { pending = GetCSProcessor()->GetPendingCount() + GetCSProcessor()->GetCacheCount(); });
                return pending == 0;
            }))
            return false;
        return AsleepAgain();
    }

    // The core waits in its idle sleep, and has not left it over a millisecond.
    static bool AsleepAgain() {
        CIMCore& core = CIMCore::Instance();
        return HoldsWithin(kPatienceMs, [&] {
            const uint64_t p = core.PassCount();
            if (!core.Sleeping()) return false;
            os::RealSleep(1);
            return core.Sleeping() && core.PassCount() == p;
        });
    }

    Shell shell;
};

TEST_F(EngineAtRest, TheCoreThreadWakesOnlyForADueTimer) {
    SignInAndSettle();
    if (HasFatalFailure()) return;
    CIMCore& core = CIMCore::Instance();

    // The clock stands still: nothing is due, and the core does not wake.
    uint64_t passes = core.PassCount();
    EXPECT_FALSE(HoldsWithin(kRestMs, [&] { return core.PassCount() != passes; }))
        << core.PassCount() - passes << " wake-ups at rest";

    // The next timer of the signed-in engine (the keep-alive, the network
    // check and the others): a move short of it wakes nothing.
    const int64_t next = CMsgTimerQueue::Instance()->MsToNextTimer();
    ASSERT_NE(next, CMsgTimerQueue::kNoTimer);
    ASSERT_GT(next, 1);
    clock->Advance(uint32_t(next - 1));
    EXPECT_FALSE(HoldsWithin(kRestMs, [&] { return core.PassCount() != passes; }))
        << core.PassCount() - passes << " wake-ups before the timer was due";

    // The move that makes it due wakes the core, which runs it (a timer such
    // as the keep-alive asks the server something, and its answer wakes the
    // core once more) and sleeps again.
    clock->Advance(1);
    EXPECT_TRUE(HoldsWithin(kPatienceMs, [&] { return core.PassCount() != passes; }));
    EXPECT_GT(CMsgTimerQueue::Instance()->MsToNextTimer(), 0);
    ASSERT_TRUE(Settled());
    passes = core.PassCount();
    EXPECT_FALSE(HoldsWithin(kRestMs, [&] { return core.PassCount() != passes; }))
        << core.PassCount() - passes << " wake-ups at rest after the timer";
}

}  // namespace
