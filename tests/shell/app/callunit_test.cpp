// The call as one unit: the call controller and its model on a stand-in of
// the window's services (ICallHost) and the recording facade, with no main
// window and no global facade. The call view is the main window's layout in
// a window of the stand-in's own; every time-out runs on the manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_testing.h"
#include "platform/os/threadkind.h"
#include "shell/app/CallController.h"
#include "shell/app/CallFrames.h"
#include "shell/app/CallHost.h"
#include "shell/app/CallModel.h"
#include "shell/bindings/HVSinks.h"

namespace {

constexpr uint64_t kBob = 10002, kCarol = 10003;
constexpr uint32_t kNoAnswerMs = 60000;

// The window's services as the controller sees them, recorded.
class FakeCallHost final : public ICallHost {
public:
    FakeCallHost() {
        for (auto [uin, nick] : {std::pair<uint64_t, const char16_t*>{kBob, u"bob"}, {kCarol, u"carol"}}) {
            CallHistoryItem c;
            c.uin = uin;
            c.nickName = nick;
            c.presence = 10;
            contacts.AddItem(c);
        }
    }
    // The window goes as the main window's does: closed, then released once the loop ran.
    void CloseWindow() {
        ui::Ref<ui::Window> w = window;
        window = nullptr;
        if (!w) return;
        if (w->IsAlive()) w->Close();
        shellui::ReleaseLater(ui::Ref<ui::Element>(w.get()));
    }
    ui::Window* CallWindow() override { return window.get(); }
    bool OpenCallWindow() override {
        ++opens;
        if (!window) {
            window = shellui::CreateLayoutWindow("platformlyml:Camvale.xml|MainWnd");
            if (window) window->ShowWindow(true);
        }
        return window != nullptr;
    }
    void RaiseCallWindow() override { ++raises; }
    CZRListView* Contacts() override { return &contacts; }
    CZRListView* History() override { return &history; }
    bool IsCurrentTab(ui::Element*) override { return false; }
    uint32_t NoAnswerMs() override { return kNoAnswerMs; }
    void Report(uint32_t key, uint32_t) override { reports.push_back(key); }
    bool IsSignedIn() override { return true; }
    bool IsReLogining() override { return false; }
    bool IsBackgroundStart() override { return false; }
    void WriteCallRecord(const tagCallRecord& r) override { records.push_back(r); }

    ui::Ref<ui::Window> window;
    CZRListView contacts, history;
    std::vector<tagCallRecord> records;
    std::vector<uint32_t> reports;
    int opens = 0, raises = 0;
};

class CallUnit : public apptest::ShellTest {
public:
    HRESULT OnTimer(uint32_t id) {
        if (call) call->OnTimer(id);
        return 0;
    }

protected:
    void SetUp() override {
        apptest::ShellTest::SetUp();
        engine.cameras = 1;
        timers->m_pfnOnTimer = &CallUnit::OnTimer;
        call = std::make_unique<CCallController>(host, engine, frames, timers.Get());
        call->SetRingPlayer([this](const char16_t* p, uint32_t) {
            rings.push_back(p ? std::u16string(p) : std::u16string());
            return 1;
        });
    }
    void TearDown() override {
        ZRTimer::EraseTimerCallback(timers.Get(), 0);
        if (call) call->UnbindCallPanel();
        call.reset();
        host.CloseWindow();
        PumpFor(2);
        shellui::ReleaseRetired();
        apptest::ShellTest::TearDown();
    }
    // The window the calls show in, as the main window has it once signed in.
    void OpenWindow() {
        ASSERT_TRUE(host.OpenCallWindow());
        call->BindCallPanel();
    }
    void Notify(uint32_t id, uint64_t peer) { call->DispatchCallMessage(tagYloMessage{10001, id, peer, 5, 0}); }
    void ClickButton(const char* name) {
        ui::Element* e = Find(host.window.get(), name);
        ASSERT_NE(e, nullptr) << name;
        ASSERT_TRUE(e->IsEnabledInTree()) << name;
        Click(host.window.get(), e);
    }
    std::u16string Text(const char* name) {
        ui::Element* e = Find(host.window.get(), name);
        return e ? e->text() : u"?";
    }
    bool Shown(const char* name) {
        ui::Element* e = Find(host.window.get(), name);
        return e && e->IsShown();
    }
    int32_t Entry(uint64_t peer) {
        CallHistoryItem* it = host.history.FindItem(peer);
        return it ? it->callStatus : -1;
    }
    tagCallRecord Rec(uint64_t peer, int64_t start, int32_t status, int64_t elapsed) {
        return tagCallRecord{peer, start, status, elapsed};
    }

    FakeCallHost host;
    CCallFrames frames;
    CComSinkPtr<CZRTimerCallback<CallUnit>> timers{this};
    std::unique_ptr<CCallController> call;
    std::vector<std::u16string> rings;
};

TEST_F(CallUnit, AnOutgoingCallRingsConnectsAndHangsUpWithOneRecord) {
    OpenWindow();
    // No main window and no process-wide facade: the controller has what it was given.
    ASSERT_EQ(g_pYloEngine, nullptr);
    const int64_t start = CCallModel::Now();
    call->StartVideoCall(kBob);
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"request 10002"}));
    EXPECT_EQ(call->Model().GetState(), CCallModel::State::kInviting);
    EXPECT_TRUE(call->IsCaller());
    EXPECT_EQ(call->Model().StartedAt(), start);
    EXPECT_TRUE(Shown("VideoCallingFrame"));
    EXPECT_EQ(Text("InvitingText"), shellui::Str("Inviting"));
    EXPECT_EQ(Text("NickNameText"), u"bob");
    ASSERT_FALSE(rings.empty());
    EXPECT_NE(rings.back().find(u"GAudio_Call.wav"), std::u16string::npos);
    EXPECT_EQ(Entry(kBob), CCallModel::STATUS_OUTGOING);
    EXPECT_TRUE(host.records.empty());

    Advance(4000);
    Notify(YLOMSG_CALL_CONNECTED, kBob);
    EXPECT_EQ(call->Model().GetState(), CCallModel::State::kConnected);
    EXPECT_EQ(call->Model().ConnectedAt(), start + 4);
    EXPECT_TRUE(Shown("RemoteVideoRegion"));
    EXPECT_TRUE(Shown("VideoControlBar"));
    EXPECT_TRUE(rings.back().empty());  // the ring stopped

    Advance(30000);
    engine.callOps.clear();
    ClickButton("Hangup");
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"cancel 10002"}));
    EXPECT_FALSE(call->IsInCall());
    EXPECT_FALSE(Shown("RemoteVideoRegion"));
    EXPECT_TRUE(Shown("ContactList"));
    // Seconds from the invitation: the ringing counts with the call.
    EXPECT_EQ(host.records, (std::vector<tagCallRecord>{Rec(kBob, start, CCallModel::STATUS_OUTGOING, 34)}));
    EXPECT_EQ(Entry(kBob), CCallModel::STATUS_OUTGOING);
    // The peer's end and the connection's close that follow write nothing more.
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    Notify(YLOMSG_CALL_CLOSED, kBob);
    Advance(kNoAnswerMs + 1000);
    EXPECT_EQ(host.records.size(), 1u);
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"cancel 10002"}));
}

// An incoming call and how it ends.
struct Incoming {
    const char* name;
    bool accept;            // the Accept button, then the facade connects
    const char* localEnd;   // button clicked after; null: the peer ends
    uint32_t seconds;       // of the call (or the ringing) before the end
    int32_t status;
    bool elapsed;
    const char* op;         // the facade's last call operation; null: none after the ring
    const char* text;       // the calling panel's text after the end; null: not shown
};

void PrintTo(const Incoming& c, std::ostream* os) { *os << c.name; }

class IncomingCalls : public CallUnit, public ::testing::WithParamInterface<Incoming> {};

TEST_P(IncomingCalls, EachEndLeavesOneRecord) {
    const Incoming& c = GetParam();
    // An offered call makes the window when there is none.
    const int64_t start = CCallModel::Now();
    Notify(YLOMSG_CALL_INCOMING, kBob);
    ASSERT_EQ(host.opens, 1);
    call->BindCallPanel();
    EXPECT_EQ(call->Model().GetState(), CCallModel::State::kRinging);
    EXPECT_FALSE(call->IsCaller());
    EXPECT_EQ(Text("InvitingText"), shellui::Str("BeInviting"));
    EXPECT_TRUE(Shown("AcceptAndReject"));
    ASSERT_FALSE(rings.empty());
    EXPECT_NE(rings.back().find(u"GAudio_Receive.wav"), std::u16string::npos);
    EXPECT_EQ(Entry(kBob), CCallModel::STATUS_INCOMING);
    if (c.accept) {
        ClickButton("Accept");
        EXPECT_EQ(engine.callOps, (std::vector<std::string>{"accept 10002"}));
        EXPECT_TRUE(rings.back().empty());
        Notify(YLOMSG_CALL_CONNECTED, kBob);
        ASSERT_TRUE(call->IsConnected());
    }
    Advance(c.seconds * 1000);
    if (c.localEnd) ClickButton(c.localEnd);
    else Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    EXPECT_FALSE(call->IsInCall());
    if (c.op) {
        ASSERT_FALSE(engine.callOps.empty());
        EXPECT_EQ(engine.callOps.back(), c.op);
    } else {
        EXPECT_EQ(engine.callOps.size(), c.accept ? 1u : 0u);
    }
    EXPECT_EQ(host.records,
              (std::vector<tagCallRecord>{Rec(kBob, start, c.status, c.elapsed ? int64_t(c.seconds) : 0)}));
    EXPECT_EQ(Entry(kBob), c.status);
    if (c.text) {
        EXPECT_EQ(Text("InvitingText"), shellui::Str(c.text));
    }
    // Nothing after the end writes again.
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    Advance(kNoAnswerMs + 4000);
    EXPECT_EQ(host.records.size(), 1u);
    EXPECT_FALSE(Shown("VideoCallingFrame"));
}

INSTANTIATE_TEST_SUITE_P(
    , IncomingCalls,
    ::testing::Values(
        Incoming{"AcceptedThenThePeerHangsUp", true, nullptr, 20, CCallModel::STATUS_INCOMING, true, nullptr, nullptr},
        Incoming{"AcceptedThenHungUpHere", true, "Hangup", 20, CCallModel::STATUS_INCOMING, true, "cancel 10002",
                 nullptr},
        Incoming{"Declined", false, "Reject", 5, CCallModel::STATUS_INCOMING, false, "cancel 10002", nullptr},
        Incoming{"WithdrawnByThePeer", false, nullptr, 5, CCallModel::STATUS_MISSED, false, nullptr, "BeCancel"}),
    [](const ::testing::TestParamInfo<Incoming>& i) { return std::string(i.param.name); });

TEST_F(CallUnit, TheOutgoingPeersHangUpIsRecordedWithItsSeconds) {
    OpenWindow();
    const int64_t start = CCallModel::Now();
    call->StartVideoCall(kBob);
    Notify(YLOMSG_CALL_CONNECTED, kBob);
    Advance(12000);
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    EXPECT_FALSE(call->IsInCall());
    EXPECT_EQ(Text("AVClosedText"), shellui::Str("Video_Closed_Target"));
    EXPECT_EQ(host.records, (std::vector<tagCallRecord>{Rec(kBob, start, CCallModel::STATUS_OUTGOING, 12)}));
    // The closed prompt gives way to the contact panel.
    Advance(1600);
    EXPECT_TRUE(Shown("ContactList"));
    EXPECT_FALSE(Shown("RemoteVideoRegion"));
    EXPECT_EQ(host.records.size(), 1u);
}

// The answer time-out, on the manual clock: an invitation and a ring.
class NoAnswer : public CallUnit, public ::testing::WithParamInterface<bool> {};

TEST_P(NoAnswer, TheTimeOutCancelsOnceAndRecordsTheCall) {
    const bool outgoing = GetParam();
    OpenWindow();
    const int64_t start = CCallModel::Now();
    if (outgoing) call->StartVideoCall(kBob);
    else Notify(YLOMSG_CALL_INCOMING, kBob);
    ASSERT_TRUE(call->IsInCall());
    engine.callOps.clear();
    Advance(kNoAnswerMs - 200);
    EXPECT_TRUE(call->IsInCall());
    EXPECT_TRUE(engine.callOps.empty());
    EXPECT_TRUE(host.records.empty());
    Advance(400);
    EXPECT_FALSE(call->IsInCall());
    EXPECT_TRUE(call->IsNoAnswer());
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"cancel 10002"}));
    const int32_t status = outgoing ? CCallModel::STATUS_NOT_ANSWERED : CCallModel::STATUS_MISSED;
    EXPECT_EQ(host.records, (std::vector<tagCallRecord>{Rec(kBob, start, status, 0)}));
    EXPECT_FALSE(Shown("VideoCallingFrame"));
    Advance(kNoAnswerMs);
    EXPECT_EQ(engine.callOps.size(), 1u);
    EXPECT_EQ(host.records.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, NoAnswer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Invitation" : "Ring"; });

TEST_F(CallUnit, AnOfferWhileBusyIsOnlyAnEntryAndLeavesTheCall) {
    OpenWindow();
    call->StartVideoCall(kBob);
    Notify(YLOMSG_CALL_CONNECTED, kBob);
    Notify(YLOMSG_CALL_BUSY_REFUSED, kCarol);
    Notify(YLOMSG_CALL_INCOMING, kCarol);
    EXPECT_EQ(Entry(kCarol), CCallModel::STATUS_INCOMING);
    EXPECT_EQ(call->Model().Peer(), kBob);
    EXPECT_TRUE(call->IsConnected());
    EXPECT_EQ(Text("PeerCallPrompt2"), u"carol" + shellui::Str("InvitingPrompt"));
    EXPECT_TRUE(host.records.empty());
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"request 10002"}));
}

TEST_F(CallUnit, RemoteFramesReachTheRendererOnlyWhileTheCallIsConnected) {
    OpenWindow();
    CAVCanvasRender* r = frames.GetRenderer();
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> dib = apptest::FrameDib();
    velmo::VelmoFrameRecord rec{dib.data(), 0, 0};
    // The frames come straight from the facade; the controller only says when the peer's show.
    auto push = [&] { frames.OnFrame(YLOMSG_FRAME_REMOTE, reinterpret_cast<uintptr_t>(&rec), uint32_t(dib.size())); };
    call->StartVideoCall(kBob);
    push();
    EXPECT_EQ(r->TextureCount(CAVCanvasRender::kRemoteKey), 0u);
    Notify(YLOMSG_CALL_CONNECTED, kBob);
    push();
    EXPECT_EQ(r->TextureCount(CAVCanvasRender::kRemoteKey), 1u);
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    push();
    EXPECT_EQ(r->TextureCount(CAVCanvasRender::kRemoteKey), 1u);
}

#ifdef IM_THREAD_CHECKS
using CallUnitDeathTest = CallUnit;

TEST_F(CallUnitDeathTest, ACallNotificationOffTheUiThreadIsAViolation) {
    // A fresh process for the death: the fixture's threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OpenWindow();
    EXPECT_DEATH(
        {
            std::thread t([&] { Notify(YLOMSG_CALL_INCOMING, kBob); });
            t.join();
        },
        "DispatchCallMessage called off the UI thread");
}
#endif

}  // namespace
