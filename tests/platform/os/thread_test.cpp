#include "platform/os/thread.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os/sync.h"

namespace {

// The name the kernel shows for one thread of this process (what top -H reads).
std::string KernelName(uint32_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// A thread names itself as it starts, before Start returns: the name reads
// back on the thread and in the kernel's list. The kernel keeps 15 bytes: a
// longer name is cut there, never refused, and never inside a character.
TEST(OsThread, AStartedThreadCarriesItsNameCutToWhatTheKernelKeeps) {
    struct Case {
        const char* given;
        const char* shown;
    };
    const Case cases[] = {
        {"cv-core", "cv-core"},
        {"cv-exactly-15ch", "cv-exactly-15ch"},
        {"cv-a-much-longer-thread-name", "cv-a-much-longe"},
        // "\xc3\xa9" (e with an accent) would be split at byte 15: it goes whole.
        {"cv-abcdefghijk\xc3\xa9", "cv-abcdefghijk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        os::Thread t;
        os::Event go(true, false);
        std::string inside;
        ASSERT_TRUE(t.Start(c.given, [&] {
            inside = os::CurrentThreadName();
            go.Wait(10000);
        }));
        EXPECT_EQ(KernelName(t.Id()), c.shown);
        go.Set();
        ASSERT_TRUE(t.Join(10000));
        EXPECT_EQ(inside, c.shown);
    }
}

// A thread let go while it still runs is joined when the process exits: it
// finishes its work before the process ends.
TEST(OsThread, ExitJoinsALetGoThreadThatEndsSoon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            os::Thread t;
            if (!t.Start("cv-test", [] {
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
            if (!t.Start("cv-test", [never] { never->Wait(600000); })) std::_Exit(3);
            t.Detach();
            std::exit(7);  // the exit join waits a bounded time, then leaves it
        },
        testing::ExitedWithCode(7), "");
}

// Raising a thread above the process's priority takes the privilege to
// raise priorities: with it the thread's nice value goes one below the
// process's, without it the call says it was refused and nothing changes.
// Each case runs on a thread of its own, whose priority no other test sees.
bool DropRaisePrivilege() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &head, data) == 0;
}

// A background thread keeps its weight beside the process's other threads
// and gives way only on waking; the rest of the process stays as it was.
TEST(OsThread, ABackgroundThreadKeepsItsShareAndGivesWayOnlyOnWaking) {
    int policy = -1, nice = 99;
    os::Thread t;
    ASSERT_TRUE(t.Start("background", [&] {
        os::SetCurrentThreadIdlePriority();
        policy = sched_getscheduler(0);
        nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    }));
    ASSERT_TRUE(t.Join(10000));
    EXPECT_EQ(policy, SCHED_BATCH);
    EXPECT_EQ(nice, getpriority(PRIO_PROCESS, 0));
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(OsThread, AboveNormalPriorityIsOneStepUpOrRefusedAsItStands) {
    struct Outcome {
        bool raised = false;
        int before = 0, after = 0;
    };
    auto run = [](bool drop) {
        Outcome o;
        os::Thread t;
        EXPECT_TRUE(t.Start("prio", [&] {
            if (drop) {
                // Without the privilege no raise is allowed (a thread's own
                // capabilities: the test's other threads keep theirs).
                ASSERT_TRUE(DropRaisePrivilege());
                struct rlimit none{0, 0};
                setrlimit(RLIMIT_NICE, &none);
            }
            const id_t self = id_t(syscall(SYS_gettid));
            o.before = getpriority(PRIO_PROCESS, self);
            o.raised = os::SetCurrentThreadAboveNormalPriority();
            o.after = getpriority(PRIO_PROCESS, self);
        }));
        EXPECT_TRUE(t.Join(10000));
        return o;
    };
    const Outcome refused = run(true);
    EXPECT_FALSE(refused.raised);
    EXPECT_EQ(refused.after, refused.before);
    // With whatever privilege the test has: one step up, or as it stood.
    const Outcome allowed = run(false);
    EXPECT_EQ(allowed.after, allowed.raised ? getpriority(PRIO_PROCESS, 0) - 1 : allowed.before);
}

}  // namespace
