// Entry points of one thread kind assert it in debug and sanitizer builds: a
// call from another thread logs the function and aborts, the kind's own thread
// passes, and so does any thread while no thread of the kind is registered.
#include "platform/os/threadkind.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/core/corecheck.h"

namespace {

int CoreOnly(int v) {
    IM_CORE_THREAD_ONLY();
    return v + 1;
}

int LongCnnOnly(int v) {
    IM_THREAD_ONLY(kLongCnn);
    return v + 2;
}

int UiOnly(int v) {
    IM_THREAD_ONLY(kUi);
    return v + 3;
}

enum class Caller { kOwnThread, kOtherThread, kUnregistered };

struct KindRow {
    const char* name;
    os::ThreadKind kind;
    int (*fn)(int);
    int add;
    const char* text;  // the log line's start
    Caller caller;
};

// Runs fn on a new thread, registered as the kind first when asked.
int OnThread(os::ThreadKind kind, bool registerIt, int (*fn)(int)) {
    int got = -1;
    std::thread t([&] {
        if (registerIt) os::RegisterThreadKind(kind);
        got = fn(1);
    });
    t.join();
    return got;
}

class ThreadKindDeathTest : public ::testing::TestWithParam<KindRow> {};

TEST_P(ThreadKindDeathTest, WrongThreadAbortsNamingTheFunction) {
#ifndef IM_THREAD_CHECKS
    GTEST_SKIP() << "release build: no check";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const KindRow& row = GetParam();
    os::SetThreadKindId(row.kind, 0);
    switch (row.caller) {
        case Caller::kUnregistered:
            EXPECT_EQ(row.fn(1), 1 + row.add);
            EXPECT_EQ(OnThread(row.kind, false, row.fn), 1 + row.add);
            break;
        case Caller::kOwnThread:
            EXPECT_EQ(OnThread(row.kind, true, row.fn), 1 + row.add);
            break;
        case Caller::kOtherThread:
            // The kind's thread has registered (and ended); this thread is another one.
            OnThread(row.kind, true, row.fn);
            EXPECT_DEATH(row.fn(1), std::string(row.text) + " \\(.*threadkind_test\\.cpp:[0-9]+\\)");
            break;
    }
    // The other kinds are not affected by this one's registration.
    for (os::ThreadKind other : {os::ThreadKind::kCore, os::ThreadKind::kLongCnn, os::ThreadKind::kUi}) {
        if (other != row.kind) {
            EXPECT_EQ(os::ThreadKindId(other), 0u) << os::ThreadKindName(other);
        }
    }
#endif
}

#define KIND_ROWS(Kind, Fn, Add, Text)                                                     \
    KindRow{#Fn "OnItsThread", os::ThreadKind::Kind, Fn, Add, Text, Caller::kOwnThread},   \
        KindRow{#Fn "Elsewhere", os::ThreadKind::Kind, Fn, Add, Text, Caller::kOtherThread}, \
        KindRow{#Fn "Unregistered", os::ThreadKind::Kind, Fn, Add, Text, Caller::kUnregistered}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThreadKindDeathTest,
    ::testing::Values(KIND_ROWS(kCore, CoreOnly, 1, "CoreOnly called off the core thread"),
                      KIND_ROWS(kLongCnn, LongCnnOnly, 2, "LongCnnOnly called off the long-connection thread"),
                      KIND_ROWS(kUi, UiOnly, 3, "UiOnly called off the UI thread")),
    [](const ::testing::TestParamInfo<KindRow>& info) { return info.param.name; });

}  // namespace
