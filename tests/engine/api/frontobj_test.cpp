// The front object: notifications raised on the core thread travel to the
// UI thread through "zrimntfier" in order, others reach the shell at once on
// their own thread, the raw command's result stays on the core thread, and
// what the shell gets from GetUserInfo and the unused slots.
#include "engine/api/frontobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/imcore.h"
#include "engine/core/imnotify.h"
#include "platform/os/winmsg.h"
#include "tests/engine/api/engine_fakes.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"

namespace {

using engine_fakes::Event;
using engine_fakes::EventLog;
using engine_fakes::FakeParts;
using engine_fakes::RecordingNotify;
using engine_fakes::Texts;
using testsupport::LetCorePass;
using testsupport::RunOnCore;

tag_st_stru16 T(const char* s) { return tag_st_stru16(s, -1); }

// Runs this thread's messages until cond holds (bounded in real time).
bool Pump(const std::function<bool()>& cond) {
    for (int i = 0; i < 30000; ++i) {
        os::WindowMessage m;
        while (os::PeekMessage(m)) os::DispatchMessage(m);
        if (cond()) return true;
        os::RealSleep(1);
    }
    return cond();
}

class FrontObject : public ::testing::Test {
protected:
    void SetUp() override {
        GetIMEngine()->SetParts(parts.Parts());
        ASSERT_TRUE(GetZRIMEngine()->Initialize(T("/data"), &shell));
        log.Take();
        ui = os::CurrentThreadId();
    }
    void TearDown() override { GetIMEngine()->SetParts(tag_engine_parts()); }

    EventLog log;
    FakeParts parts{log};
    RecordingNotify shell{log};
    uint32_t ui = 0;
};

TEST_F(FrontObject, MakesOneNotifierWindowOnTheUiThread) {
    CZRIMEngine* front = GetZRIMEngineObject();
    os::WindowHandle h = front->GetNotifierWnd();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os::FindWindow("zrimntfier", "zrimntfier"), h);
    EXPECT_EQ(os::GetWindowThreadId(h), ui);
    front->CreateNotifierWnd();
    EXPECT_EQ(front->GetNotifierWnd(), h);
    // Message 0x4C8 without a record is left to the default handling.
    EXPECT_EQ(os::SendMessage(h, kMsgAction, 0, 0), 0);
}

// Raised on the core thread: nothing reaches the shell until the UI thread
// runs its loop, then everything in the order raised, on the UI thread. The
// raw command's result alone is handed over at once, on the core thread.
TEST_F(FrontObject, CoreThreadNotificationsArriveOnTheUiThreadInOrder) {
    ZRMSG::tagMsgPacket* packet = ZRMSG::tagMsgPacket::CreateInstance();
    packet->uSenderUin = 31;
    int refsWhileDelivered = 0;
    shell.onPacket = [&](ZRMSG::tagMsgPacket* p) { refsWhileDelivered = p->RefCount(); };
    uint8_t roam = 1;
    RunOnCore([&] {
        IIMNotify* n = GetIMNotify();
        EXPECT_TRUE(n->OnLoginResult(0, T("")));
        EXPECT_TRUE(n->OnMsgCome(packet));
        EXPECT_TRUE(n->OnServerKickout(T("elsewhere")));
        EXPECT_TRUE(n->OnStatusChange({1, 2, 3}));
        EXPECT_TRUE(n->OnRecentCommRoamConfigUpdate(&roam));
        roam = 0;
        EXPECT_TRUE(n->OnNetworkBorken());
        tag_st_buf rq, rs;
        rq.Assign("hs", 2);
        n->OnSendCSCmdResult(436, 9, rq, &rs, 0);
    });
    packet->UnlockRelease();  // the waiting record holds it now
    auto early = log.Take();
    ASSERT_EQ(Texts(early), std::vector<std::string>{"N:OnSendCSCmdResult(436,9,2,0,0)"});
    EXPECT_EQ(early[0].thread, GetCoreThreadId());

    ASSERT_TRUE(Pump([&] { return log.Size() == 6; }));
    auto events = log.Take();
    EXPECT_EQ(Texts(events), (std::vector<std::string>{"N:OnLoginResult(0,)", "N:OnMsgCome(31)",
                                                       "N:OnServerKickout(elsewhere)", "N:OnStatusChange(3)",
                                                       "N:OnRecentCommRoamConfigUpdate(1)", "N:OnNetworkBorken"}));
    for (const Event& e : events) EXPECT_EQ(e.thread, ui) << e.text;
    // Only the record's reference was left while the shell had the packet.
    EXPECT_EQ(refsWhileDelivered, 1);
}

// The outcome of a signature update reaches the shell like the others.
TEST_F(FrontObject, SignatureUpdateResultIsPassedOn) {
    RunOnCore([] { GetIMEngine()->OnUpdateSignature(true); });
    ASSERT_TRUE(Pump([&] { return log.Size() == 1; }));
    auto events = log.Take();
    EXPECT_EQ(Texts(events), std::vector<std::string>{"N:OnUpdateSignatureResult(1)"});
    EXPECT_EQ(events[0].thread, ui);
}

TEST_F(FrontObject, OtherThreadsReachTheShellAtOnce) {
    uint32_t other = 0;
    std::thread t([&] {
        other = os::CurrentThreadId();
        EXPECT_TRUE(GetIMNotify()->OnNetworkBorken());
    });
    t.join();
    EXPECT_TRUE(GetIMNotify()->OnLoginResult(8, T("ui")));
    auto events = log.Take();
    ASSERT_EQ(Texts(events), (std::vector<std::string>{"N:OnNetworkBorken", "N:OnLoginResult(8,ui)"}));
    EXPECT_EQ(events[0].thread, other);
    EXPECT_EQ(events[1].thread, ui);
    EXPECT_EQ(os::PostedMessageCount(), 0u);
}

// Cases of one test program share the front object, each with a shell of its
// own: only the current shell is kept, and a released one hears nothing.
TEST_F(FrontObject, AnotherInitializeReplacesTheShellAndAReleasedShellHearsNothing) {
    EventLog firstLog, secondLog;
    auto* first = new RecordingNotify(firstLog);
    auto* second = new RecordingNotify(secondLog);
    ASSERT_TRUE(GetZRIMEngine()->Initialize(T("/data"), first));
    ASSERT_TRUE(GetZRIMEngine()->Initialize(T("/data"), second));
    EXPECT_EQ(GetZRIMEngineObject()->GetShellNotify(), second);
    delete first;  // the first case is over
    RunOnCore([] { GetIMNotify()->OnNetworkBorken(); });
    ASSERT_TRUE(Pump([&] { return secondLog.Size() >= 1; }));
    EXPECT_EQ(Texts(secondLog.Take()), (std::vector<std::string>{"N:OnNetworkBorken"}));
    EXPECT_EQ(log.Size(), 2u) << "two Initialize calls, no notification";

    GetZRIMEngineObject()->ReleaseShellNotify(&shell);  // not the current one: ignored
    EXPECT_EQ(GetZRIMEngineObject()->GetShellNotify(), second);
    GetZRIMEngineObject()->ReleaseShellNotify(second);
    delete second;
    EXPECT_EQ(GetZRIMEngineObject()->GetShellNotify(), nullptr);
    EXPECT_FALSE(GetZRIMEngineObject()->OnNetworkBorken());
    RunOnCore([] { GetIMNotify()->OnNetworkBorken(); });
    LetCorePass();
    Pump([] { return true; });
    EXPECT_EQ(firstLog.Size() + secondLog.Size(), 0u);
}

// A release waits for a call into the shell running on another thread.
TEST_F(FrontObject, ReleaseWaitsForACallInProgress) {
    std::atomic<bool> inside{false}, leave{false}, released{false};
    struct SlowShell : RecordingNotify {
        using RecordingNotify::RecordingNotify;
        std::atomic<bool>* inside;
        std::atomic<bool>* leave;
        bool OnNetworkBorken() override {
            inside->store(true);
            while (!leave->load()) std::this_thread::yield();
            return true;
        }
    };
    EventLog slowLog;
    SlowShell slow(slowLog);
    slow.inside = &inside;
    slow.leave = &leave;
    ASSERT_TRUE(GetZRIMEngine()->Initialize(T("/data"), &slow));
    std::thread caller([] { GetZRIMEngineObject()->OnNetworkBorken(); });
    while (!inside.load()) std::this_thread::yield();
    std::thread releaser([&] {
        GetZRIMEngineObject()->ReleaseShellNotify(&slow);
        released.store(true);
    });
    for (int i = 0; i < 1000 && !released.load(); ++i) std::this_thread::yield();
    EXPECT_FALSE(released.load()) << "released while the shell was still being called";
    leave.store(true);
    caller.join();
    releaser.join();
    EXPECT_TRUE(released.load());
}

TEST_F(FrontObject, GetUserInfoFillsTheCallersRecordOrLeavesIt) {
    tag_user_info mine;
    mine.strNK = T("mine");
    mine.uUin = 1;
    parts.result = false;
    GetZRIMEngine()->GetUserInfo(42, mine);
    EXPECT_EQ(engine_fakes::U8(mine.strNK), "mine");
    EXPECT_EQ(mine.uUin, 1u);
    parts.result = true;
    GetZRIMEngine()->GetUserInfo(42, mine);
    EXPECT_EQ(engine_fakes::U8(mine.strNK), "nick");
    EXPECT_EQ(mine.uUin, 42u);
    EXPECT_EQ(mine.RefCount(), 1);
}

TEST_F(FrontObject, UnusedSlotsDoNothing) {
    IZRIMEngine* f = GetZRIMEngine();
    EXPECT_FALSE(f->Reserved1(1, 2, 3));
    EXPECT_FALSE(f->Reserved2(1, 2, 3));
    EXPECT_FALSE(f->Reserved3(1, 2));
    EXPECT_FALSE(f->Reserved4(1, 2, 3));
    EXPECT_FALSE(f->Reserved5(1, 2, 3, 4));
    EXPECT_FALSE(f->Reserved6(1, 2, 3, 4));
    LetCorePass();
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_EQ(os::PostedMessageCount(), 0u);
}

// Before the shell is known there is no window: a notification raised on the
// core thread is dropped (and its record freed), one raised elsewhere finds
// no shell.
TEST(FrontObjectAlone, WithoutShellNotificationsAreDropped) {
    testsupport::EnsureCoreThread();
    CZRIMEngine* front = GetZRIMEngineObject();
    ZRMSG::tagMsgPacket* packet = ZRMSG::tagMsgPacket::CreateInstance();
    bool posted = true;
    RunOnCore([&] { posted = front->OnMsgCome(packet); });
    EXPECT_FALSE(posted);
    EXPECT_EQ(packet->RefCount(), 1);
    packet->UnlockRelease();
    EXPECT_FALSE(front->OnNetworkBorken());
    EXPECT_FALSE(GetZRIMEngine()->Initialize(T("/data"), nullptr));
    EXPECT_EQ(front->GetNotifierWnd(), 0u);
}

}  // namespace
