#include "platform/os/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os/sync.h"

namespace {

// A thread let go while it still runs is joined when the process exits: it
// finishes its work before the process ends.
TEST(OsThread, ExitJoinsALetGoThreadThatEndsSoon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            os::Thread t;
            if (!t.Start([] {
                    ::usleep(100 * 1000);
                    std::fputs("let-go thread ended\n", stderr);
                }))
                std::_Exit(3);
            t.Detach();
            std::exit(7);
        },
        testing::ExitedWithCode(7), "let-go thread ended");
}

TEST(OsThread, TheProcessExitsPastAThreadThatNeverEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Never destroyed: the thread still waits on it while the process ends.
            auto* never = new os::Event(true, false);
            os::Thread t;
            if (!t.Start([never] { never->Wait(600000); })) std::_Exit(3);
            t.Detach();
            std::exit(7);  // the exit join waits a bounded time, then leaves it
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
