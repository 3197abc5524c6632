// The video-call panels, the ring sounds and the camera preview of the main
// window, headless on the recording facade: calls placed, offered, answered,
// refused and ended as the facade reports them, with the manual clock for
// every time-out; each ended call is checked in the call-history list and in
// the call records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_testing.h"
#include "shell/app/AVRing.h"
#include "shell/app/CallController.h"
#include "shell/services/ShellDb.h"
#include "tests/support/picture_compare.h"

namespace {

using apptest::FrameDib;
using apptest::MainWndTest;

constexpr uint64_t kBob = 10002, kCarol = 10003, kStranger = 55555;

struct Played {
    std::u16string path;  // empty: stop
    uint32_t flags;
};

class CallPanels : public MainWndTest {
protected:
    void SetUp() override {
        MainWndTest::SetUp();
        engine.AddUser(kBob, u"bob", u"", 10);
        engine.AddUser(kCarol, u"carolinewithalongname", u"", 10);
        engine.cameras = 1;
    }
    void Begin() {
        Start();
        wnd->Call().SetRingPlayer([this](const char16_t* p, uint32_t f) {
            played.push_back({p ? std::u16string(p) : std::u16string(), f});
            return 1;
        });
        SignInOk();
        main = wnd->GetMainWindow();
        ASSERT_NE(main, nullptr);
    }
    bool Shown(const char* name) {
        ui::Element* e = Find(main, name);
        return e && e->IsShown();
    }
    bool Enabled(const char* name) {
        ui::Element* e = Find(main, name);
        return e && e->IsEnabledInTree();
    }
    std::u16string Text(const char* name) {
        ui::Element* e = Find(main, name);
        return e ? e->text() : u"?";
    }
    int32_t Status(uint64_t uin) {
        CallHistoryItem* it = wnd->GetHistoryList()->FindItem(uin);
        return it ? it->callStatus : -1;
    }
    // The call record of a peer: {status, elapsed}; {-1, -1} when none.
    std::pair<int32_t, int64_t> Record(uint64_t uin) {
        std::vector<ui::Ref<ui::Data>> rows;
        ShellDb::ReadCallRecords(wnd->ProductDir(), 10001, rows);
        for (auto& r : rows) {
            uint64_t u = 0;
            int32_t st = 0;
            int64_t el = 0;
            r->GetU64("YloNum", u);
            r->GetI32("Status", st);
            r->GetI64("Elapse", el);
            if (u == uin) return {st, el};
        }
        return {-1, -1};
    }
    bool RingingWith(const char16_t* sound) {
        return !played.empty() && played.back().flags == 9 &&
               played.back().path.size() >= std::u16string(sound).size() &&
               played.back().path.compare(played.back().path.size() - std::u16string(sound).size(),
                                          std::u16string::npos, sound) == 0;
    }
    bool Stopped() { return !played.empty() && played.back().path.empty(); }
    // The frame notification (YLOMSG_FRAME_LOCAL or _REMOTE) as the media engine's thread sends it.
    void PushFrame(uint32_t id, std::vector<uint8_t>& dib) {
        velmo::VelmoFrameRecord rec{dib.data(), 0, 0};
        wnd->OnYloMessage(10001, id, reinterpret_cast<uintptr_t>(&rec), uint32_t(dib.size()), 0);
    }
    void Ring(uint64_t peer = kBob) {
        Notify(YLOMSG_CALL_INCOMING, peer, 5);
        ASSERT_TRUE(wnd->Call().IsInCall());
    }
    void Connect(uint64_t peer = kBob) {
        Notify(YLOMSG_CALL_CONNECTED, peer, 5);
        ASSERT_TRUE(wnd->Call().IsConnected());
    }

    ui::Window* main = nullptr;
    std::vector<Played> played;
};

TEST(AVRing, PlaysTheSoundOfEachDirectionAndStopsOnlyWhenAsked) {
    std::vector<Played> log;
    {
        CZRAVRing ring([&](const char16_t* p, uint32_t f) {
            log.push_back({p ? std::u16string(p) : std::u16string(), f});
            return 1;
        });
        // Construction plays and stops nothing.
        EXPECT_TRUE(log.empty());
        ring.Stop();  // nothing plays: only the stop request
        ring.PlayRing(true);
        ring.PlayRing(false);
        ring.OnTimer(0);
    }
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(log[0].path.empty());
    EXPECT_NE(log[1].path.find(u"GAudio_Call.wav"), std::u16string::npos);
    EXPECT_NE(log[2].path.find(u"GAudio_Receive.wav"), std::u16string::npos);
    EXPECT_TRUE(log[3].path.empty());
    for (const Played& p : log) EXPECT_EQ(p.flags, 9u);
}

TEST_F(CallPanels, AnInvitationTheePeerRejectsShowsBeRejectThenTheContactPanel) {
    Begin();
    wnd->StartVideoCall(kBob);
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"request 10002"}));
    EXPECT_EQ(engine.Report(0x3000003), 1u);
    EXPECT_GE(engine.cameraOpens.load(), 1);
    EXPECT_TRUE(Shown("VideoCallingFrame"));
    EXPECT_FALSE(Shown("ContactList"));
    EXPECT_FALSE(Shown("Setting"));
    EXPECT_EQ(Text("InvitingText"), shellui::Str("Inviting"));
    EXPECT_EQ(Text("NickNameText"), u"bob");
    EXPECT_FALSE(Shown("AcceptAndReject"));
    EXPECT_TRUE(Shown("Cancel"));
    EXPECT_EQ(Status(kBob), 4);
    EXPECT_TRUE(RingingWith(u"GAudio_Call.wav"));

    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    EXPECT_EQ(Text("InvitingText"), shellui::Str("BeReject"));
    EXPECT_FALSE(Enabled("Cancel"));
    EXPECT_TRUE(Stopped());
    EXPECT_FALSE(wnd->Call().IsInCall());
    EXPECT_EQ(Status(kBob), 1);
    EXPECT_EQ(Record(kBob), std::make_pair(1, int64_t(0)));
    Advance(2900);
    EXPECT_TRUE(Shown("VideoCallingFrame"));
    Advance(200);
    EXPECT_FALSE(Shown("VideoCallingFrame"));
    EXPECT_TRUE(Shown("ContactList"));
    // The answer time-out of the ended invitation does nothing later.
    const size_t ops = engine.callOps.size();
    Advance(180000);
    EXPECT_EQ(engine.callOps.size(), ops);
}

TEST_F(CallPanels, ARefusedRequestLeavesTheContactPanelAsItWas) {
    Begin();
    engine.requestResult = 0;
    wnd->StartVideoCall(kBob);
    EXPECT_FALSE(wnd->Call().IsInCall());
    EXPECT_FALSE(Shown("VideoCallingFrame"));
    EXPECT_TRUE(Shown("ContactList"));
    EXPECT_EQ(Status(kBob), -1);
    // Not a contact: nothing at all.
    engine.requestResult = 1;
    wnd->StartVideoCall(kStranger);
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"request 10002"}));
}

TEST_F(CallPanels, AnAnsweredCallConnectsAndThePeersHangUpIsRecordedWithItsSeconds) {
    Begin();
    Ring();
    EXPECT_EQ(Text("InvitingText"), shellui::Str("BeInviting"));
    EXPECT_TRUE(Shown("AcceptAndReject"));
    EXPECT_TRUE(Enabled("Accept"));
    EXPECT_FALSE(Shown("Cancel"));
    EXPECT_TRUE(RingingWith(u"GAudio_Receive.wav"));
    EXPECT_EQ(Status(kBob), 3);
    Advance(5000);
    Click(main, Find(main, "Accept"));
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"accept 10002"}));
    EXPECT_EQ(Text("InvitingText"), shellui::Str("BeConnecting"));
    EXPECT_FALSE(Enabled("Accept"));
    EXPECT_FALSE(Enabled("Reject"));
    EXPECT_TRUE(Stopped());

    Connect();
    EXPECT_EQ(main->width(), 981);
    EXPECT_EQ(main->height(), 410);
    EXPECT_TRUE(Shown("RemoteVideoRegion"));
    EXPECT_TRUE(Shown("VideoControlBar"));
    EXPECT_TRUE(Shown("FullScreen"));
    EXPECT_FALSE(Shown("VideoCallingFrame"));
    EXPECT_EQ(Find<ui::ProgressBar>(main, "MicVolumn")->pos(), 60);   // 100 - microphone volume 40
    EXPECT_EQ(Find<ui::ProgressBar>(main, "SpeakerVolumn")->pos(), 70);
    Advance(300);
    EXPECT_EQ(Find<ui::ProgressBar>(main, "MicVolumn")->pos(), 75);   // 100 - level 25
    // The remote picture shows once it starts.
    Notify(YLOMSG_MEDIA_REMOTE);
    EXPECT_TRUE(Shown("RemoteVideoFrame"));

    Advance(75000);
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    EXPECT_EQ(Text("AVClosedText"), shellui::Str("Video_Closed_Target"));
    EXPECT_FALSE(Enabled("Hangup"));
    EXPECT_FALSE(Shown("RemoteVideoFrame"));
    EXPECT_EQ(Status(kBob), 3);
    auto rec = Record(kBob);
    EXPECT_EQ(rec.first, 3);
    EXPECT_GE(rec.second, 80);  // 75 s of call and the ringing before
    EXPECT_LE(rec.second, 82);
    Advance(1600);
    EXPECT_EQ(main->width(), 658);
    EXPECT_EQ(main->height(), 531);
    EXPECT_TRUE(Shown("ContactList"));
    EXPECT_FALSE(Shown("RemoteVideoRegion"));
    EXPECT_FALSE(Shown("FullScreen"));
}

// How this side ends a call, and what the entry and the record keep.
struct LocalEnd {
    const char* name;
    bool incoming;
    bool connect;
    const char* button;  // clicked; null: the answer time-out
    int32_t status;
    bool elapsed;
    bool dot;
};

void PrintTo(const LocalEnd& c, std::ostream* os) { *os << c.name; }

class CallEnds : public CallPanels, public ::testing::WithParamInterface<LocalEnd> {};

TEST_P(CallEnds, EachEndIsRecordedWithItsStatus) {
    const LocalEnd& c = GetParam();
    Begin();
    if (c.incoming) Ring();
    else wnd->StartVideoCall(kBob);
    if (c.connect) {
        if (c.incoming) Click(main, Find(main, "Accept"));
        Connect();
        Advance(3000);
    }
    engine.callOps.clear();
    if (c.button) Click(main, Find(main, c.button));
    else Advance(180000);
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"cancel 10002"}));
    EXPECT_FALSE(wnd->Call().IsInCall());
    EXPECT_EQ(Status(kBob), c.status);
    auto rec = Record(kBob);
    EXPECT_EQ(rec.first, c.status);
    if (c.elapsed) EXPECT_GE(rec.second, 3);
    else EXPECT_EQ(rec.second, 0);
    EXPECT_EQ(wnd->Call().IsNoAnswer(), c.button == nullptr);
    auto* tab = Find<ui::TabButton>(main, "TB_History");
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(!tab->dotImage().empty(), c.dot);
    EXPECT_TRUE(Shown("ContactList"));
    EXPECT_FALSE(Shown("VideoCallingFrame"));
    EXPECT_TRUE(Stopped());
}

INSTANTIATE_TEST_SUITE_P(
    , CallEnds,
    ::testing::Values(LocalEnd{"CancelledInvitation", false, false, "Cancel", 1, false, false},
                      LocalEnd{"UnansweredInvitation", false, false, nullptr, 1, false, false},
                      LocalEnd{"RejectedRing", true, false, "Reject", 3, false, false},
                      LocalEnd{"MissedRing", true, false, nullptr, 2, false, true},
                      LocalEnd{"HungUpOutgoing", false, true, "Hangup", 4, true, false},
                      LocalEnd{"HungUpIncoming", true, true, "Hangup", 3, true, false}),
    [](const ::testing::TestParamInfo<LocalEnd>& i) { return std::string(i.param.name); });

TEST_F(CallPanels, ARingThePeerWithdrawsIsMissedAndDotsTheHistoryTab) {
    Begin();
    Ring();
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    EXPECT_EQ(Text("InvitingText"), shellui::Str("BeCancel"));
    EXPECT_FALSE(Enabled("Accept"));
    EXPECT_EQ(Status(kBob), 2);
    EXPECT_EQ(Record(kBob).first, 2);
    EXPECT_FALSE(Find<ui::TabButton>(main, "TB_History")->dotImage().empty());
    EXPECT_TRUE(Stopped());
}

TEST_F(CallPanels, ASecondCallOnlyLeavesANoticeAndAnEntry) {
    Begin();
    Ring();
    Notify(YLOMSG_CALL_BUSY_REFUSED, kCarol);
    EXPECT_EQ(Text("PeerCallPrompt1"), u"carolinewithalongname" + shellui::Str("InvitingPrompt"));
    EXPECT_EQ(Status(kCarol), 3);
    Click(main, Find(main, "Accept"));
    Connect();
    // During the call the name is cut to 8 characters.
    Notify(YLOMSG_CALL_INCOMING, kCarol);
    EXPECT_EQ(Text("PeerCallPrompt2"), u"caroline..." + shellui::Str("InvitingPrompt"));
    EXPECT_EQ(wnd->Call().GetCallPeer(), kBob);
    EXPECT_TRUE(wnd->Call().IsConnected());
    // The other call's end leaves this one alone.
    Notify(YLOMSG_CALL_PEER_CANCEL, kCarol);
    EXPECT_TRUE(wnd->Call().IsConnected());
    EXPECT_TRUE(Enabled("Hangup"));
    // A stranger's call shows the number.
    Notify(YLOMSG_CALL_BUSY_REFUSED, kStranger);
    EXPECT_EQ(wnd->GetHistoryList()->FindItem(kStranger)->nickName.Str(), u"55555");
}

TEST_F(CallPanels, AnotherRowsMenuDuringACallLeavesTheCallItsPeer) {
    Begin();
    wnd->StartVideoCall(kBob);
    Connect();
    // Carol's row menu during the call: its remark is Carol's.
    WhenModal("ShellMenu", [&](ui::Window* m) { Click(m, m->FindChild("104")); });
    WhenModal("RemarkWnd", [&](ui::Window* w) {
        auto* edit = Find<ui::Edit>(w, "RemarkName");
        edit->SetSelection(0, -1);
        Type(w, edit, u"Caro");
        Click(w, w->FindChild("BtnOK"));
    });
    ui::Ref<ui::Data> row = ui::Data::Create();
    row->SetU32("dwSubEventId", 1);
    row->SetU64("YloNum", kCarol);
    wnd->OnListEvent(row.get());
    ASSERT_TRUE(Pump([&] { return PendingModals() == 0; }));
    ASSERT_EQ(engine.remarks.size(), 1u);
    EXPECT_EQ(engine.remarks[0].first, kCarol);
    EXPECT_EQ(wnd->Call().GetCallPeer(), kBob);
    // Hanging up ends Bob's call and records it.
    engine.callOps.clear();
    Click(main, Find(main, "Hangup"));
    EXPECT_EQ(engine.callOps, (std::vector<std::string>{"cancel 10002"}));
    EXPECT_EQ(Record(kBob).first, 4);
    EXPECT_EQ(Record(kCarol).first, -1);
}

TEST_F(CallPanels, TheClosedPromptsTimerGoesWithTheWindow) {
    Begin();
    wnd->StartVideoCall(kBob);
    Connect();
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    const int opens = engine.cameraOpens.load();
    wnd->ChangeUser();
    PumpFor(5);
    ASSERT_EQ(wnd->GetMainWindow(), nullptr);
    Advance(2000);
    EXPECT_EQ(engine.cameraOpens.load(), opens);
}

// Full screen is the window manager's full-screen state: the whole screen
// (1920 x 1080 headless), over the panels.
TEST_F(CallPanels, FullScreenFillsTheScreenAndTheBarHidesWhenTheCursorRests) {
    Begin();
    wnd->StartVideoCall(kBob);
    Connect();
    auto* fs = Find<ui::CheckButton>(main, "FullScreen");
    ASSERT_NE(fs, nullptr);
    Click(main, fs);
    EXPECT_EQ(engine.Report(0x92000001), 1u);
    EXPECT_EQ(main->screenX(), 0);
    EXPECT_EQ(main->screenY(), 0);
    EXPECT_EQ(main->width(), 1920);
    EXPECT_EQ(main->height(), 1080);
    EXPECT_TRUE(main->fullScreenFlag());
    main->PaintNow();
    const int half = Find(main, "ClientRegion")->rect().w() / 2;
    EXPECT_EQ(Find(main, "LocalVideoRegion")->width(), half - 2);
    EXPECT_EQ(Find(main, "RemoteVideoRegion")->height(), (3 * half - 6) / 4);
    EXPECT_TRUE(Shown("VideoControlBar"));
    Advance(5000);
    EXPECT_FALSE(Shown("VideoControlBar"));
    // A move brings it back within the 800 ms check.
    main->InjectMouseMove(300, 200);
    Advance(800);
    EXPECT_TRUE(Shown("VideoControlBar"));
    // A double click on the pictures leaves full screen.
    wnd->Call().OnFullScreenToggle();
    EXPECT_EQ(engine.Report(0x92000002), 1u);
    EXPECT_EQ(main->width(), 981);
    EXPECT_FALSE(main->fullScreenFlag());
    EXPECT_FALSE(fs->checked());
}

// F11 in a call switches full screen on and off; Esc leaves it (and, out of
// full screen, leaves the call view as it is).
TEST_F(CallPanels, F11AndEscLeaveFullScreen) {
    Begin();
    wnd->StartVideoCall(kBob);
    Connect();
    auto* fs = Find<ui::CheckButton>(main, "FullScreen");
    ASSERT_NE(fs, nullptr);
    for (uint32_t key : {ui::KEY_ESCAPE, ui::KEY_F11}) {
        SCOPED_TRACE(key);
        main->InjectKey(ui::KEY_F11, 0);
        ASSERT_TRUE(main->fullScreenFlag());
        EXPECT_TRUE(fs->checked());
        EXPECT_EQ(main->width(), 1920);
        main->InjectKey(key, 0);
        EXPECT_FALSE(main->fullScreenFlag());
        EXPECT_FALSE(fs->checked());
        EXPECT_EQ(main->width(), 981);
        main->InjectKey(ui::KEY_ESCAPE, 0);
        EXPECT_FALSE(main->fullScreenFlag());
        EXPECT_EQ(main->width(), 981);
    }
    EXPECT_EQ(engine.Report(0x92000001), 1u);
    EXPECT_EQ(engine.Report(0x92000002), 1u);
}

TEST_F(CallPanels, RemoteFramesReachTheRendererOnlyWhileConnected) {
    Begin();
    CAVCanvasRender* r = wnd->Call().GetRenderer();
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> dib = FrameDib();
    auto push = [&] { PushFrame(YLOMSG_FRAME_REMOTE, dib); };
    push();
    EXPECT_EQ(r->TextureCount(CAVCanvasRender::kRemoteKey), 0u);
    wnd->StartVideoCall(kBob);
    Connect();
    push();
    EXPECT_EQ(r->TextureCount(CAVCanvasRender::kRemoteKey), 1u);
}

// ---- the camera preview ----

// Signed in and idle with the preview shown: with no frame coming the
// renderer runs no paint however long the clock moves; each frame of the
// camera then is exactly one paint of the preview.
TEST_F(CallPanels, TheIdlePreviewPaintsOnlyWhenAFrameArrives) {
    Begin();
    Notify(YLOMSG_MEDIA_LOCAL);
    Advance(1000);
    ASSERT_TRUE(Shown("LocalVideoFrame"));
    CAVCanvasRender* r = wnd->Call().GetRenderer();
    ASSERT_NE(r, nullptr);
    Advance(3000);
    EXPECT_EQ(r->RoutePaintRuns(), 0u);
    std::vector<uint8_t> dib = FrameDib();
    for (uint32_t frame = 1; frame <= 3; ++frame) {
        PushFrame(YLOMSG_FRAME_LOCAL, dib);
        Pump([&] { return r->RoutePaintRuns() >= frame; }, 5000);
        Advance(500);
        EXPECT_EQ(r->RoutePaintRuns(), frame);
        EXPECT_EQ(r->RoutePaintCount(), frame);
    }
}

TEST_F(CallPanels, WithTwoCamerasEachClickMovesToTheNextAndWraps) {
    engine.cameras = 2;
    Begin();
    Notify(YLOMSG_MEDIA_LOCAL);
    Advance(1000);
    ASSERT_TRUE(CCallController::IsCameraIdle());
    for (int expected : {1, 0, 1}) {
        Click(main, Find(main, "CameraSwitch"));
        EXPECT_EQ(wnd->Call().GetCameraIndex(), expected);
        EXPECT_EQ(engine.callOptions[0], expected);
        EXPECT_EQ(wnd->Call().GetCameraTip(), CCallController::TIP_SWITCHING);
        EXPECT_FALSE(CCallController::IsCameraIdle());
        // A click while the switch runs only counts.
        engine.reports.erase(0x3000006);
        Click(main, Find(main, "CameraSwitch"));
        EXPECT_EQ(wnd->Call().GetCameraIndex(), expected);
        Notify(YLOMSG_MEDIA_LOCAL);
        Advance(1000);
        EXPECT_TRUE(CCallController::IsCameraIdle());
        EXPECT_TRUE(Shown("LocalVideoFrame"));
    }
    // A switch that fails at once shows its tip and frees the button.
    engine.openResult = velmo::kCaptureOpenFailed;
    Click(main, Find(main, "CameraSwitch"));
    EXPECT_EQ(wnd->Call().GetCameraTip(), CCallController::TIP_SWITCH_FAILED);
    EXPECT_TRUE(CCallController::IsCameraIdle());
    EXPECT_FALSE(Shown("LocalVideoFrame"));
}

TEST_F(CallPanels, WithOneCameraAClickTurnsItOffAndTheNextOn) {
    Begin();
    Notify(YLOMSG_MEDIA_LOCAL);
    Advance(1000);
    ASSERT_TRUE(wnd->Call().IsCameraOn());
    const int closes = engine.cameraCloses.load();
    Click(main, Find(main, "CameraSwitch"));
    EXPECT_FALSE(wnd->Call().IsCameraOn());
    EXPECT_EQ(engine.cameraCloses.load(), closes + 1);
    EXPECT_EQ(wnd->Call().GetCameraTip(), CCallController::TIP_NO_VIDEO);
    EXPECT_EQ(engine.Report(0x900000f), 1u);
    Click(main, Find(main, "CameraSwitch"));
    EXPECT_EQ(engine.recreates.load(), 1);
    EXPECT_EQ(wnd->Call().GetCameraTip(), CCallController::TIP_OPENING);
    EXPECT_FALSE(CCallController::IsCameraIdle());
    EXPECT_FALSE(Enabled("CameraSwitch"));
    Notify(YLOMSG_MEDIA_LOCAL);
    Advance(1000);
    EXPECT_TRUE(wnd->Call().IsCameraOn());
    EXPECT_TRUE(Enabled("CameraSwitch"));
}

TEST_F(CallPanels, ACameraThatNeverStartsShowsTheDotsThenTheTimeLimit) {
    Begin();
    // The first open after showing the window: 20 s.
    Advance(20000);
    ASSERT_EQ(wnd->Call().GetCameraTip(), CCallController::TIP_OPEN_EXCEEDED);
    ASSERT_TRUE(CCallController::IsCameraIdle());
    Click(main, Find(main, "CameraSwitch"));
    EXPECT_EQ(engine.recreates.load(), 1);
    // Every 500 ms the next of the three phases.
    Advance(600);
    std::vector<int32_t> tips;
    for (int i = 0; i < 6; ++i) {
        tips.push_back(wnd->Call().GetCameraTip());
        Advance(500);
    }
    for (size_t i = 0; i < tips.size(); ++i) {
        EXPECT_GE(tips[i], CCallController::TIP_OPEN_DOT);
        EXPECT_LE(tips[i], CCallController::TIP_OPEN_DOT + 2);
        if (i) {
            EXPECT_EQ(tips[i] - CCallController::TIP_OPEN_DOT, (tips[i - 1] - CCallController::TIP_OPEN_DOT + 1) % 3) << i;
        }
    }
    Advance(6500);
    EXPECT_EQ(wnd->Call().GetCameraTip(), CCallController::TIP_OPEN_EXCEEDED);
    EXPECT_TRUE(wnd->Call().IsCameraFailed());
    EXPECT_FALSE(wnd->Call().IsCameraOn());
    EXPECT_TRUE(Enabled("CameraSwitch"));
    // Failed: the options timer does not open the camera again.
    const int opens = engine.cameraOpens.load();
    Advance(3000);
    EXPECT_EQ(engine.cameraOpens.load(), opens);
}

TEST_F(CallPanels, MinimisingOutsideACallClosesTheCameraAndRestoringReopensIt) {
    Begin();
    Notify(YLOMSG_MEDIA_LOCAL);
    Advance(1000);
    const int closes = engine.cameraCloses.load(), opens = engine.cameraOpens.load();
    Click(main, Find(main, "Minimize"));
    EXPECT_EQ(engine.cameraCloses.load(), closes + 1);
    EXPECT_FALSE(Shown("LocalVideoFrame"));
    main->Restore();
    EXPECT_EQ(engine.cameraOpens.load(), opens + 1);
    EXPECT_TRUE(wnd->Call().IsCameraOn());
}

// ---- the call view ----

gfx::Bitmap Crop(const gfx::Bitmap& from, const gfx::Rect& r) {
    gfx::Bitmap out(r.w(), r.h());
    for (int y = 0; y < r.h(); ++y)
        for (int x = 0; x < r.w(); ++x) out.row(y)[x] = from.At(r.l + x, r.t + y);
    return out;
}

// A picture of the skin laid over what lies under it.
gfx::Bitmap SkinPictureOver(const gfx::Bitmap& under, const std::string& image) {
    gfx::Image img;
    EXPECT_TRUE(gfx::LoadImageFile(apptest::kSkin + "/images/" + image, img)) << image;
    gfx::Bitmap out = under;
    if (img.empty() || img.first().size() != under.size()) {
        ADD_FAILURE() << image << " is not the button's size";
        return out;
    }
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) out.row(y)[x] = gfx::BlendPixel(under.At(x, y), img.first().At(x, y));
    return out;
}

// The call view's title bar as a person sees it: each shown button is the
// skin's picture of it, another one when hovered and when pressed; the
// full-screen button shows the leaving face while the view fills the screen.
TEST_F(CallPanels, TheCallViewsTitleBarButtonsAreTheSkinsPictures) {
    Begin();
    wnd->StartVideoCall(kBob);
    Connect();
    main->PaintNow();
    std::vector<std::string> shown;
    std::function<void(ui::Element*)> walk = [&](ui::Element* e) {
        for (size_t i = 0; i < e->ChildCount(); ++i) {
            ui::Element* c = e->ChildAt(i);
            if (dynamic_cast<ui::Button*>(c) && c->IsShown()) shown.push_back(c->name());
            walk(c);
        }
    };
    walk(Find(main, "TitleBar"));
    EXPECT_EQ(shown, (std::vector<std::string>{"FullScreen", "Minimize", "Close"}));

    // The looks of one face: away, hovered, pressed (released away: no click).
    auto faces = [&](const char* name, const char* image) {
        SCOPED_TRACE(std::string(name) + " " + image);
        ui::Element* b = Find(main, name);
        ASSERT_NE(b, nullptr);
        main->InjectMouseMove(400, 200);
        main->PaintNow();
        const gfx::Rect r = b->rect();
        b->Show(false);
        main->PaintNow();
        const gfx::Bitmap under = Crop(main->canvas().bitmap(), r);
        b->Show(true);
        const int x = (r.l + r.r) / 2, y = (r.t + r.b) / 2;
        const struct {
            const char* state;
            std::function<void()> act;
        } steps[] = {{"normal", [] {}},
                     {"hover", [&] { main->InjectMouseMove(x, y); }},
                     {"down", [&] { main->InjectMouseButton(1, true, x, y); }}};
        for (const auto& st : steps) {
            st.act();
            main->PaintNow();
            const gfx::Bitmap want =
                SkinPictureOver(under, std::string("MainPanel/btn_") + image + "_" + st.state + ".png");
            const shotcmp::Verdict v = shotcmp::Compare(Crop(main->canvas().bitmap(), r), want);
            EXPECT_TRUE(v.matches) << st.state << ": " << shotcmp::Describe(v);
        }
        main->InjectMouseMove(400, 200);
        main->InjectMouseButton(1, false, 400, 200);
    };
    faces("Minimize", "min");
    faces("Close", "close");
    faces("FullScreen", "fullscreen");
    EXPECT_FALSE(main->fullScreenFlag()) << "a press released away clicks nothing";
    EXPECT_FALSE(Find<ui::CheckButton>(main, "FullScreen")->checked());
    Click(main, Find(main, "FullScreen"));
    ASSERT_TRUE(main->fullScreenFlag());
    faces("FullScreen", "restore");
    faces("Close", "close");
}

// The whole call view with both pictures running, to be looked at.
TEST_F(CallPanels, TheCallViewMatchesItsPicture) {
    Begin();
    wnd->StartVideoCall(kBob);
    Connect();
    Notify(YLOMSG_MEDIA_LOCAL);
    Advance(1000);
    Notify(YLOMSG_MEDIA_REMOTE);
    std::vector<uint8_t> local = FrameDib(0xFF4A6B8A), remote = FrameDib(0xFF5E8A4A);
    PushFrame(YLOMSG_FRAME_LOCAL, local);
    PushFrame(YLOMSG_FRAME_REMOTE, remote);
    main->InjectMouseMove(400, 200);
    main->PaintNow();
    EXPECT_TRUE(apptest::MatchesReference(main->canvas().bitmap(), "call_view"));
}

// Each picture carries its label for the whole call: "You" on the own
// picture, the peer's name on the peer's, painted over every frame of the
// picture, through the full screen, until the call closes.
TEST_F(CallPanels, BothPicturesKeepTheirLabelsForTheWholeCall) {
    Begin();
    wnd->StartVideoCall(kBob);
    Connect();
    CAVCanvasRender* r = wnd->Call().GetRenderer();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Text("AVLocalLabel"), shellui::Str("AVLocalLabel"));
    EXPECT_EQ(Text("AVRemoteNickName"), u"bob");
    Notify(YLOMSG_MEDIA_LOCAL);
    Advance(1000);
    Notify(YLOMSG_MEDIA_REMOTE);
    ASSERT_TRUE(Shown("RemoteVideoFrame"));
    // One frame of a picture, drawn by the renderer alone: the label's
    // padding shows the label, the picture beside it the frame.
    auto labelled = [&](uint32_t id, const char* label, uint32_t colour) {
        ui::Element* l = Find(main, label);
        if (!l || !l->IsShown()) return false;
        std::vector<uint8_t> dib = FrameDib(colour);
        const uint32_t runs = r->RoutePaintRuns();
        PushFrame(id, dib);
        if (!Pump([&] { return r->RoutePaintRuns() > runs; }, 5000)) return false;
        const gfx::Bitmap& b = main->canvas().bitmap();
        const gfx::Rect lr = l->rect();
        const int y = (lr.t + lr.b) / 2;
        EXPECT_EQ(b.At(lr.l + 3, y), 0xFF111418u) << label;
        EXPECT_EQ(b.At(lr.r + 20, y), colour) << label;
        return b.At(lr.l + 3, y) == 0xFF111418u && b.At(lr.r + 20, y) == colour;
    };
    for (uint32_t colour : {0xFF00C000u, 0xFFC00000u}) {
        EXPECT_TRUE(labelled(YLOMSG_FRAME_LOCAL, "AVLocalLabel", colour));
        EXPECT_TRUE(labelled(YLOMSG_FRAME_REMOTE, "AVRemoteNickName", colour));
    }
    Click(main, Find(main, "FullScreen"));
    ASSERT_TRUE(main->fullScreenFlag());
    main->PaintNow();
    EXPECT_TRUE(labelled(YLOMSG_FRAME_LOCAL, "AVLocalLabel", 0xFF0000C0u));
    EXPECT_TRUE(labelled(YLOMSG_FRAME_REMOTE, "AVRemoteNickName", 0xFF0000C0u));
    // The peer hangs up: its picture gives way to the closed prompt.
    Notify(YLOMSG_CALL_PEER_CANCEL, kBob);
    EXPECT_FALSE(Shown("AVRemoteNickName"));
    EXPECT_TRUE(Shown("AVClosedText"));
    EXPECT_EQ(Text("AVClosedText"), shellui::Str("Video_Closed_Target"));
    Advance(1600);
    EXPECT_FALSE(Shown("AVLocalLabel"));
}

// ---- the camera's tips ----

// How the camera ends up off, and the tip then shown: "Try again" after a
// failure; after the user turned it off, the link turns it back on.
struct CameraOff {
    const char* name;
    int32_t cameras;
    HRESULT open;        // what opening the camera answers
    enum { kWait, kClick, kClickWait } how;  // after the preview ran (for one camera or more)
    const char* text;    // the tip's main text (its "$LINK$" the link)
    const char* link;    // the link's text
    int32_t afterLink;   // the tip once the link is clicked
};

void PrintTo(const CameraOff& c, std::ostream* os) { *os << c.name; }

class CameraOffTips : public CallPanels, public ::testing::WithParamInterface<CameraOff> {
protected:
    // Points along the tip's lines until the pointer is on a link, and clicks there.
    bool ClickTheTipsLink() {
        ui::Element* tip = Find(main, "LocalCameraWarnRichStatic");
        if (!tip) return false;
        main->PaintNow();
        const gfx::Rect r = tip->rect();
        for (int y = r.t + 1; y < r.b; y += 3)
            for (int x = r.l + 1; x < r.r; x += 3) {
                main->InjectMouseMove(x, y);
                if (tip->cursor() != "hand") continue;
                main->InjectMouseButton(1, true, x, y);
                main->InjectMouseButton(1, false, x, y);
                return true;
            }
        return false;
    }
};

TEST_P(CameraOffTips, TheTipOffersTryingAgainOnlyAfterAFailure) {
    const CameraOff& c = GetParam();
    engine.cameras = c.cameras;
    Begin();
    if (c.cameras > 0 && c.how != CameraOff::kWait) {
        Notify(YLOMSG_MEDIA_LOCAL);
        Advance(1000);
        ASSERT_TRUE(wnd->Call().IsCameraOn());
    }
    engine.openResult = c.open;
    if (c.how == CameraOff::kWait) Advance(20000);  // the first open's limit after the window showed
    else Click(main, Find(main, "CameraSwitch"));
    if (c.how == CameraOff::kClickWait) Advance(10000);
    auto* tip = Find<ui::RichText>(main, "LocalCameraWarnRichStatic");
    ASSERT_NE(tip, nullptr);
    std::u16string want = shellui::Str(c.text);
    const size_t at = want.find(u"$LINK$");
    ASSERT_NE(at, std::u16string::npos);
    want.replace(at, 6, shellui::Str(c.link));
    EXPECT_EQ(tip->PlainText(), want);
    std::vector<std::u16string> links;
    for (const ui::RichText::Run& run : tip->runs())
        if (run.link) links.push_back(run.text);
    EXPECT_EQ(links, std::vector<std::u16string>{shellui::Str(c.link)});
    EXPECT_FALSE(Shown("LocalVideoFrame"));
    // The camera works again: the link tries once more, as the button does.
    engine.openResult = 0;
    ASSERT_TRUE(ClickTheTipsLink());
    EXPECT_EQ(wnd->Call().GetCameraTip(), c.afterLink);
}

INSTANTIATE_TEST_SUITE_P(
    , CameraOffTips,
    ::testing::Values(
        CameraOff{"NoCamera", 0, 0, CameraOff::kWait, "NoCameraString", "OpenCameraLink", CCallController::TIP_OPENING},
        CameraOff{"FailedToOpen", 1, velmo::kCaptureOpenFailed, CameraOff::kWait, "OpenCameraExceedTime",
                  "OpenCameraLink", CCallController::TIP_OPENING},
        CameraOff{"TimedOut", 1, 0, CameraOff::kWait, "OpenCameraExceedTime", "OpenCameraLink",
                  CCallController::TIP_OPENING},
        CameraOff{"SwitchFailedToOpen", 2, velmo::kCaptureOpenFailed, CameraOff::kClick, "SwitchCameraFail",
                  "SwitchCameraLink", CCallController::TIP_SWITCHING},
        CameraOff{"SwitchTimedOut", 2, 0, CameraOff::kClickWait, "SwitchCameraFail", "SwitchCameraLink",
                  CCallController::TIP_SWITCHING},
        CameraOff{"TurnedOffByTheUser", 1, 0, CameraOff::kClick, "NoVideoString", "CameraSwitchButton_Open",
                  CCallController::TIP_OPENING}),
    [](const ::testing::TestParamInfo<CameraOff>& i) { return std::string(i.param.name); });

}  // namespace
