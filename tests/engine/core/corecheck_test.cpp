// "Core thread only" entry points assert it in debug and sanitizer builds.
#include "engine/core/corecheck.h"

#include <gtest/gtest.h>

#include "engine/core/imcore.h"
#include "tests/support/core_calls.h"

namespace {

int CoreOnly(int v) {
    IM_CORE_THREAD_ONLY();
    return v + 1;
}

TEST(CoreThreadOnlyDeathTest, PassesOnTheCoreThreadAndBeforeItAbortsElsewhere) {
#ifndef IM_CORE_CHECKS
    GTEST_SKIP() << "release build: no check";
#else
    // The threadsafe style runs the program anew for the death check instead of going on from a
    // bare fork, which would copy only the calling thread. The new process passes through
    // cskt_init itself and so has its own core thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EQ(CoreOnly(1), 2) << "before the core thread the caller is the only engine thread";
    ASSERT_NE(cskt_init(), 0u);
    int got = 0;
    testsupport::RunOnCore([&] { got = CoreOnly(2); });
    EXPECT_EQ(got, 3);
    EXPECT_DEATH(CoreOnly(3), "CoreOnly called off the core thread");
#endif
}

}  // namespace
