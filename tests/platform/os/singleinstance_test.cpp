/*
 * Tests the lock that keeps a second copy of the program from running and the passing of window
 * messages from that copy to the one holding the lock. The second copy is a real process: the test
 * binary starts itself again with a flag, main turns that run into SecondInstance, and the exit
 * code reports how it went. The parent pumps its own message loop meanwhile, because its windows'
 * procedures run on the thread that made them. Parent and child must be given the same directory,
 * or they would not compete for one lock.
 */
#include "platform/os/singleinstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "platform/os/winmsg.h"
#include "tests/support/platform.h"

namespace {

constexpr uint32_t kActivateInstance = 0x2413;
constexpr const char* kName = "Camvale";

// Exit codes of the second instance.
constexpr int kHandedOver = 0;
// The two failure codes differ from 1, which gtest returns for a failed run, and from the -1 that
// PumpUntil starts with.
constexpr int kNobodyListened = 10;
constexpr int kWasFirst = 20;

// The second instance: what the program does when the lock is taken.
int SecondInstance(const std::string& dir) {
    os::SingleInstance inst(kName, dir);
    if (inst.IsFirst()) return kWasFirst;
    // The order matters: the first test expects the title match to arrive before the class match.
    std::vector<os::HandOverMessage> messages = {
        {os::HandOverMessage::Find::ByTitle, "LoginingWnd", os::WM_SYSCOMMAND, os::SC_RESTORE, 0},
        {os::HandOverMessage::Find::ByClass, "CamvaleMessageWnd", kActivateInstance, 0, 0},
    };
    return inst.HandOver(messages, 5000) ? kHandedOver : kNobodyListened;
}

pid_t StartSecond(const std::string& dir) {
    // The list includes argv[0], so the child sees argc == 3, as main requires.
    return os::StartProcess(os::ExecutablePath(), {"second", "--second-instance", dir});
}

// Parallel lists: entry i of both belongs to the same message.
struct Seen {
    std::vector<uint32_t> messages;
    std::vector<uintptr_t> params;
};

// Pumps this thread's loop until the child ended and at least want messages came.
int PumpUntil(pid_t child, const Seen& seen, size_t want) {
    // Stays -1 for a child that had to be killed, which equals none of the exit codes above.
    int code = -1;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        os::WindowMessage m;
        while (os::PeekMessage(m)) os::DispatchMessage(m);
        // Asked only until the child has ended, since a process can be reaped just once.
        if (!ended) ended = os::WaitProcess(child, 0, &code);
        // Both conditions are needed: the child may exit while its messages still wait to be
        // dispatched here.
        if (ended && seen.messages.size() >= want) break;
        os::RealSleep(2);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        // Reaps the killed child; the null pointer keeps its status out of code.
        os::WaitProcess(child, os::kWaitForever, nullptr);
    }
    return code;
}

TEST(SingleInstance, SecondInstanceHandsOverToTheFirstAndExits) {
    testsupport::TempDir dir;
    os::SingleInstance first(kName, dir.path());
    ASSERT_TRUE(first.IsFirst());

    Seen seen;
    auto record = [&seen](os::WindowHandle w, uint32_t msg, uintptr_t wp, intptr_t lp) -> intptr_t {
        if (msg == os::WM_SYSCOMMAND || msg == kActivateInstance) {
            seen.messages.push_back(msg);
            seen.params.push_back(wp);
            return 0;
        }
        // Messages such as WM_CREATE go here unrecorded, so the count of two below holds only
        // handed-over ones.
        return os::DefWindowProc(w, msg, wp, lp);
    };
    os::WindowHandle msgWnd = os::CreateHiddenWindow("CamvaleMessageWnd", "", record);
    os::WindowHandle loginWnd = os::CreateHiddenWindow("HVWindow", "LoginingWnd", record);
    ASSERT_TRUE(msgWnd && loginWnd);
    // Listening starts once both windows exist, so the child's messages find their targets.
    ASSERT_TRUE(first.Listen());

    pid_t child = StartSecond(dir.path());
    ASSERT_GT(child, 0);
    EXPECT_EQ(PumpUntil(child, seen, 2), kHandedOver);
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0], uint32_t(os::WM_SYSCOMMAND));
    EXPECT_EQ(seen.params[0], uintptr_t(os::SC_RESTORE));
    EXPECT_EQ(seen.messages[1], kActivateInstance);
    EXPECT_EQ(first.HandedOverCount(), 2u);
    os::DestroyWindow(msgWnd);
    os::DestroyWindow(loginWnd);
}

TEST(SingleInstance, AFirstInstanceStillBootingIsNotReachedAndTheSecondJustExits) {
    testsupport::TempDir dir;
    os::SingleInstance first(kName, dir.path());
    ASSERT_TRUE(first.IsFirst());
    // No Listen yet: the hidden window does not exist either.
    pid_t child = StartSecond(dir.path());
    ASSERT_GT(child, 0);
    int code = -1;
    ASSERT_TRUE(os::WaitProcess(child, 30000, &code));
    // The code also shows that the lock was seen as taken; otherwise it would be kWasFirst.
    EXPECT_EQ(code, kNobodyListened);
}

TEST(SingleInstance, MissingWindowsAreSkippedButTheHandOverIsTaken) {
    testsupport::TempDir dir;
    os::SingleInstance first(kName, dir.path());
    ASSERT_TRUE(first.Listen());
    pid_t child = StartSecond(dir.path());
    ASSERT_GT(child, 0);
    Seen none;
    // Nothing can be recorded without windows, so want is 0 and the child's exit alone ends the
    // pumping.
    EXPECT_EQ(PumpUntil(child, none, 0), kHandedOver);
    EXPECT_EQ(first.HandedOverCount(), 0u);
}

TEST(SingleInstance, TheLockGoesWithTheProcessThatHeldIt) {
    testsupport::TempDir dir;
    {
        os::SingleInstance first(kName, dir.path());
        ASSERT_TRUE(first.IsFirst());
        os::SingleInstance other(kName, dir.path());
        // The lock also excludes a second object within the same process.
        EXPECT_FALSE(other.IsFirst());
    }
    // A holder killed outright releases it too.
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        os::SingleInstance mine(kName, dir.path());
        // _exit ends the forked copy without returning into gtest; the parent then fails on
        // WIFSIGNALED.
        if (!mine.IsFirst()) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    // Waiting first makes sure the holder is gone before the lock is tried again.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFSIGNALED(status));
    os::SingleInstance after(kName, dir.path());
    EXPECT_TRUE(after.IsFirst());
}

TEST(SingleInstance, HandOverRecordsThatAreMalformedAreRejected) {
    std::vector<os::HandOverMessage> in = {{os::HandOverMessage::Find::ByTitle, "LoginingWnd", 0x112, 0xF120, -5}};
    std::string bytes = os::EncodeHandOver(in);
    std::vector<os::HandOverMessage> out;
    // The intact record must decode first, or the rejections below would prove nothing.
    ASSERT_TRUE(os::DecodeHandOver(bytes, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "LoginingWnd");
    EXPECT_EQ(out[0].lParam, -5);
    const std::string bad[] = {
        bytes.substr(0, bytes.size() - 1),  // short
        bytes + "x",                        // trailing bytes
        "XVHO" + bytes.substr(4),           // wrong magic
        std::string("CVHO\x11", 5),         // too many messages
    };
    for (const auto& b : bad) EXPECT_FALSE(os::DecodeHandOver(b, out));
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before gtest starts, so the child runs no tests and starts no further children.
    if (argc == 3 && std::strcmp(argv[1], "--second-instance") == 0) return SecondInstance(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
