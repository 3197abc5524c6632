// The reconnect manager on the manual clock: the count-down, its tip built
// from the skin's layout (headless windows), hover and leave as the main
// window reports them, and the tip's links clicked with injected input.
#include "shell/services/ReconnectMgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/baselib/network.h"
#include "platform/baselib/stringbundle.h"
#include "platform/ui/app.h"
#include "shell/services/UtilMisc.h"
#include "tests/shell/services/svc_testing.h"
#include "tests/support/platform.h"

namespace {

// Drives the reconnect manager through its count-down, its tip window and its link to the tray,
// with no engine or server behind it. The manager's requests arrive in a host object through a
// sink, and the tests play the main window: they report hover and leave, and give the outcome of a
// sign-in with Pause. Pause(0) means success and ends the count-down, while Pause(1) means failure
// and normally lets it go on. Time moves only when a test advances the manual clock, so the checks
// can sit one second before and exactly on a limit.
class Host {
public:
    // Keeps the second value in order of arrival: 0 is a request to sign in, 1 is the user's
    // cancel. The first value must be 0 in every call.
    HRESULT OnReconnectMessage(uint32_t a, uint32_t b) {
        calls.push_back(b);
        EXPECT_EQ(a, 0u);
        return S_OK;
    }
    std::vector<uint32_t> calls;
};

// A tray that records the tips it is given (for the mirror).
class TipTray : public zr::RefCounted<ITaskTray> {
public:
    // The tests create it with new and give up their own reference with Release, so it must not be
    // placed on the stack.
    TipTray() : zr::RefCounted<ITaskTray>(ITaskTray::kIID) {}
    HRESULT SetSink(ITaskTrayCallBack*) override { return S_OK; }
    HRESULT SetIcon(HICON, bool) override { return S_OK; }
    HRESULT SetTip(const char16_t* text) override {
        // Stores a copy, so the caller's text need not outlive the call.
        tips.push_back(text);
        return S_OK;
    }
    HRESULT EnableTip(bool) override { return S_OK; }
    HRESULT AddIconSet(const HICON*, uint16_t, bool, uint32_t, uint32_t*) override { return E_NOTIMPL; }
    HRESULT ShowIconSet(uint32_t) override { return E_NOTIMPL; }
    HRESULT ShowFirstIcon(uint32_t) override { return E_NOTIMPL; }
    HRESULT RemoveIconSet(uint32_t) override { return E_NOTIMPL; }
    HRESULT GetIconRect(TrayRect*) override { return E_FAIL; }
    HRESULT RemoveIcon() override { return S_OK; }
    HRESULT GetReceiver(os::WindowHandle*) override { return E_NOINTERFACE; }
    HRESULT GetPopupPlacement(int32_t, int32_t, int32_t*) override { return E_FAIL; }
    HRESULT ShowIcon(bool) override { return S_OK; }
    HRESULT GetState(bool*) override { return E_NOTIMPL; }
    HRESULT SetMenu(const TrayMenuItem*, size_t) override { return S_OK; }
    // Keeps only the latest setting, which is enough to tell whether the hover is being watched
    // now.
    HRESULT SetHoverWatch(bool on) override {
        hover = on;
        return S_OK;
    }
    std::vector<std::u16string> tips;
    bool hover = false;
};

// Builds the expected text from the same string bundle the manager's texts are compared with, so
// the tests hold no wording of their own. The string folder must be set before this is called.
std::u16string Waiting(const char16_t* time) {
    std::u16string pattern = LoadPlatformString(u"REONLINE_DETAIL");
    std::u16string out = pattern;
    auto put = [&out](const std::u16string& name, const std::u16string& value) {
        size_t at = out.find(u"$" + name + u"$");
        // The 2 covers the dollar signs: DELAY_TIME has 10 letters, so 12 characters are replaced.
        // Only the first occurrence is filled in, and a pattern without the name stays as it is.
        if (at != std::u16string::npos) out.replace(at, name.size() + 2, value);
    };
    put(u"PROD_NAME", LoadPlatformString(u"PROD_NAME"));
    put(u"DELAY_TIME", time);
    return out;
}

class ShellSvcReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        ui::InitOptions o;
        o.useSdl = false;
        o.scale = 1.0f;
        ASSERT_TRUE(ui::Init(o));
        ui::UseSkinFolder(CAMVALE_SKIN_DIR);
        ZRStringBundle::SetFolder(std::string(CAMVALE_SKIN_DIR) + "/strings");
        // With the network up, a count that reaches zero asks for a sign-in; with it down, the
        // next wait would start instead.
        Network_SetTestOverride(true, false);
        m_sink->m_pfnOnReconnectMessage = &Host::OnReconnectMessage;
        ASSERT_EQ(CreateReconnectMgr(&m_pMgr), S_OK);
        m_mgr = static_cast<CZRReconnectMgr*>(m_pMgr);
        m_mgr->SetSink(m_sink.Get());
    }
    // The manager loses its sink and is released before the timers are cleared and the UI, which
    // its tip window belongs to, is shut down.
    void TearDown() override {
        m_mgr->SetSink(nullptr);
        m_pMgr->Release();
        ZRTimer::Reset();
        Network_ClearTestOverride();
        ui::Shutdown();
    }
    bool Seconds(int n) { return svctest::AdvanceSeconds(*m_clock, n); }
    // Sends a real click to the middle of the named element: one spanning 10 to 50 is hit at 30.
    // The tip must already be shown, so HoverAndShow comes first. The pointer is moved there
    // before the press, as with a real mouse.
    void ClickTip(const char* name) {
        ui::Window* w = m_mgr->GetTipWindow();
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->IsWindowShown());
        w->PaintNow();
        ui::Element* e = w->FindChild(name);
        ASSERT_NE(e, nullptr) << name;
        gfx::Rect r = e->rect();
        const int x = (r.l + r.r) / 2, y = (r.t + r.b) / 2;
        w->InjectMouseMove(x, y);
        w->InjectMouseButton(1, true, x, y);
        w->InjectMouseButton(1, false, x, y);
    }
    // Hover on the icon, then the tip shows 500 ms later.
    void HoverAndShow(int32_t placement = TRAY_POPUP_BR) {
        ASSERT_EQ(m_mgr->OnTrayHover(1800, 1060, placement), S_OK);
        ASSERT_TRUE(svctest::Advance(*m_clock, 500));
        ASSERT_NE(m_mgr->GetTipWindow(), nullptr);
        ASSERT_TRUE(m_mgr->GetTipWindow()->IsWindowShown());
    }

    // Constructed before and destroyed after the other members, so the manual clock is in force
    // for as long as they exist.
    testsupport::ScopedManualClock m_clock;
    Host m_host;
    CComSinkPtr<CReconnectCallBack<Host>> m_sink{&m_host};
    // Both pointers name one object and share one reference. Only m_pMgr is released; m_mgr gives
    // access to the methods beyond the interface.
    IReconnectMgr* m_pMgr = nullptr;
    CZRReconnectMgr* m_mgr = nullptr;
};

TEST_F(ShellSvcReconnect, CountsDownTwentySecondsThenAsksOnce) {
    ASSERT_EQ(m_mgr->Start(), S_OK);
    EXPECT_EQ(m_mgr->GetDetailText(), Waiting(u"00:20"));
    ASSERT_TRUE(Seconds(1));
    // The first tick builds the tip; its text follows the count.
    ASSERT_NE(m_mgr->GetTipWindow(), nullptr);
    EXPECT_EQ(m_mgr->GetTipWindow()->FindChild("Detail")->text(), Waiting(u"00:19"));
    // 1 + 18 seconds leave one, the last moment at which nothing may have been asked.
    ASSERT_TRUE(Seconds(18));
    EXPECT_EQ(m_mgr->GetDetailText(), Waiting(u"00:01"));
    EXPECT_TRUE(m_host.calls.empty());
    ASSERT_TRUE(Seconds(1));
    EXPECT_EQ(m_host.calls, (std::vector<uint32_t>{0}));
    EXPECT_EQ(m_mgr->GetDetailText(), std::u16string(LoadPlatformString(u"RECONNCETING_TEXT")));
    // The link is hidden during a sign-in, so the user cannot start a second one from the tip.
    EXPECT_FALSE(m_mgr->GetTipWindow()->FindChild("Reconnect")->visible());
    // While that sign-in runs, no second one is asked for.
    ASSERT_TRUE(Seconds(90));
    EXPECT_EQ(m_host.calls.size(), 1u);
    // A failed attempt resumes with the minute already loaded.
    m_mgr->Pause(1);
    // The minute was loaded when the request went out and was held during the 90 seconds above, so
    // none of it has been used up.
    EXPECT_EQ(m_mgr->GetDetailText(), Waiting(u"01:00"));
    ASSERT_TRUE(Seconds(59));
    EXPECT_EQ(m_host.calls.size(), 1u);
    ASSERT_TRUE(Seconds(1));
    EXPECT_EQ(m_host.calls.size(), 2u);
    // Success ends it for good.
    m_mgr->Pause(0);
    EXPECT_TRUE(m_mgr->IsStopped());
    EXPECT_FALSE(m_mgr->IsEnabled());
    // The next wait would be two minutes; 130 seconds would run past it if the manager were still
    // counting.
    ASSERT_TRUE(Seconds(130));
    EXPECT_EQ(m_host.calls.size(), 2u);
    EXPECT_EQ(m_mgr->OnTrayHover(10, 10, 0), S_FALSE);
}

// Each request loads the next wait before the outcome is known, so the wait can be read straight
// after the request. The 33 attempts give 1, 2 and so on up to 30 minutes, then three more times
// 30, which shows the upper limit holding.
TEST_F(ShellSvcReconnect, WaitsGrowByAMinuteUpToThirty) {
    m_mgr->Start();
    std::vector<uint32_t> waits;
    for (int attempt = 0; attempt < 33; ++attempt) {
        // Cuts the running wait to one second; the growth of the next wait does not depend on it.
        m_mgr->SetSecondsLeftForTests(1);
        ASSERT_TRUE(Seconds(1));
        ASSERT_EQ(m_host.calls.size(), size_t(attempt + 1));
        waits.push_back(m_mgr->GetSecondsLeft() / 60);
        // Without this outcome the manager would go on waiting for the sign-in and the next round
        // would get no request.
        m_mgr->Pause(1);
    }
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], std::min<uint32_t>(uint32_t(i + 1), 30)) << i;
}

TEST_F(ShellSvcReconnect, WithTheNetworkDownTheNextWaitStartsAtOnce) {
    m_mgr->Start();
    Network_SetTestOverride(false, false);
    ASSERT_TRUE(Seconds(20));
    EXPECT_TRUE(m_host.calls.empty());
    // No sign-in was started, so no Pause is needed: the count goes on by itself with the
    // one-minute wait.
    EXPECT_FALSE(m_mgr->IsReconnecting());
    EXPECT_EQ(m_mgr->GetDetailText(), Waiting(u"01:00"));
    ASSERT_TRUE(Seconds(1));
    EXPECT_EQ(m_mgr->GetDetailText(), Waiting(u"00:59"));
    Network_SetTestOverride(true, false);
    // 1 + 59 seconds use up that minute, and with the network back the request goes out.
    ASSERT_TRUE(Seconds(59));
    EXPECT_EQ(m_host.calls, (std::vector<uint32_t>{0}));
}

// A click differs from a count that ran out: when the sign-in it asked for fails, Pause(1) stops
// the manager instead of starting the next wait.
TEST_F(ShellSvcReconnect, ReconnectClickSignsInOnceAtOnce) {
    m_mgr->Start();
    ASSERT_TRUE(Seconds(3));
    HoverAndShow();
    ClickTip("Reconnect");
    EXPECT_EQ(m_host.calls, (std::vector<uint32_t>{0}));
    EXPECT_EQ(m_mgr->GetTipWindow()->FindChild("Detail")->text(),
              std::u16string(LoadPlatformString(u"RECONNCETING_TEXT")));
    // The count-down that was running asks for nothing more: one sign-in, not two.
    ASSERT_TRUE(Seconds(120));
    EXPECT_EQ(m_host.calls.size(), 1u);
    // A user's attempt that failed stops the manager.
    m_mgr->Pause(1);
    EXPECT_TRUE(m_mgr->IsStopped());
    ASSERT_TRUE(Seconds(120));
    EXPECT_EQ(m_host.calls.size(), 1u);
}

TEST_F(ShellSvcReconnect, CancelEndsTheCountDown) {
    m_mgr->Start();
    ASSERT_TRUE(Seconds(2));
    HoverAndShow();
    ClickTip("Cancel");
    EXPECT_EQ(m_host.calls, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(m_mgr->IsStopped());
    EXPECT_FALSE(m_mgr->GetTipWindow()->IsWindowShown());
    // About 18 seconds were left at the cancel, so 40 would pass the point of a request if the
    // count still ran.
    ASSERT_TRUE(Seconds(40));
    EXPECT_EQ(m_host.calls.size(), 1u);
    EXPECT_EQ(m_mgr->OnTrayHover(10, 10, 0), S_FALSE);
}

// Each round ends with the tip hidden, so the next hover opens it afresh with its own placement,
// background and margin.
TEST_F(ShellSvcReconnect, TheTipOpensBesideTheIconAndClosesWhenTheMouseLeavesBoth) {
    m_mgr->Start();
    ASSERT_TRUE(Seconds(1));
    struct Case {
        int32_t placement;
        const char* background;
        int top;  // the frame's top margin
    } cases[] = {{TRAY_POPUP_BR, "bubbletipBR.hvt", 0}, {TRAY_POPUP_BL, "bubbletipBL.hvt", 0},
                 {TRAY_POPUP_TL, "bubbletipTL.hvt", 13}, {TRAY_POPUP_TR, "bubbletipTR.hvt", 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.background);
        HoverAndShow(c.placement);
        ui::Window* w = m_mgr->GetTipWindow();
        int left, top;
        // Computed with the window's actual size, so this checks that the window stands where
        // TipCorner puts it, not the corner's own arithmetic.
        CZRReconnectMgr::TipCorner(1800, 1060, c.placement, w->width(), w->height(), left, top);
        EXPECT_EQ(w->screenX(), left);
        EXPECT_EQ(w->screenY(), top);
        EXPECT_NE(w->backgroundImagePath().find(c.background), std::string::npos) << w->backgroundImagePath();
        EXPECT_EQ(w->FindChild("OutFrame")->margins().t, c.top);
        TrayRect r;
        ASSERT_EQ(m_mgr->ForwardToTip(&r), S_OK);
        EXPECT_EQ(r.right - r.left, w->width());
        // Leaving the icon for the tip keeps it open.
        EXPECT_EQ(m_mgr->OnTrayLeave(), S_OK);
        // The pointer must be inside the tip before the clock moves, or the watch would close it
        // within the first second.
        w->InjectMouseMove(20, 20);
        ASSERT_TRUE(svctest::Advance(*m_clock, 2000));
        EXPECT_TRUE(w->IsWindowShown());
        // Leaving the tip too closes it within a second.
        w->InjectMouseMove(-1, -1);
        ASSERT_TRUE(svctest::Advance(*m_clock, 1000));
        EXPECT_FALSE(w->IsWindowShown());
    }
    // Leaving both at once: closed by the 2-second check.
    HoverAndShow();
    EXPECT_EQ(m_mgr->OnTrayLeave(), S_OK);
    ASSERT_TRUE(svctest::Advance(*m_clock, 1000));
    EXPECT_FALSE(m_mgr->GetTipWindow()->IsWindowShown()) << "the 1-second watch closes it before the 2-second check";
    EXPECT_TRUE(m_host.calls.empty());
}

// Stop and Pause(0) both lead to refusal, and a new Start alone does not outlast the Pause(0) that
// follows it.
TEST_F(ShellSvcReconnect, HoverIsRefusedWhenStoppedOrDisabled) {
    EXPECT_EQ(m_mgr->OnTrayHover(5, 5, 0), S_OK) << "a new manager is enabled";
    m_mgr->Stop();
    EXPECT_EQ(m_mgr->OnTrayHover(5, 5, 0), S_FALSE);
    EXPECT_EQ(m_mgr->OnTrayLeave(), S_FALSE);
    EXPECT_EQ(m_mgr->MarkReconnecting(), S_FALSE);
    m_mgr->Start();
    m_mgr->Pause(0);
    EXPECT_EQ(m_mgr->OnTrayHover(5, 5, 0), S_FALSE);
    // Longer than the 500 ms delay, so a tip still due from the hover accepted at the start would
    // have appeared by now.
    ASSERT_TRUE(svctest::Advance(*m_clock, 600));
    // Either state will do: the tip may never have been built, or it may exist and be hidden.
    EXPECT_TRUE(m_mgr->GetTipWindow() == nullptr || !m_mgr->GetTipWindow()->IsWindowShown());
}

// After 5 of 20 seconds the count is held at 15 through the 40 that follow. The failure resumes it
// from 15 rather than loading a new minute, and does not stop the manager as a failed click does.
TEST_F(ShellSvcReconnect, MarkReconnectingHoldsTheCountUntilTheOutcome) {
    m_mgr->Start();
    ASSERT_TRUE(Seconds(5));
    EXPECT_EQ(m_mgr->MarkReconnecting(), S_OK);
    ASSERT_TRUE(Seconds(40));
    EXPECT_TRUE(m_host.calls.empty()) << "the network came back: the main window signs in, not the count";
    EXPECT_EQ(m_mgr->GetSecondsLeft(), 15u);
    m_mgr->Pause(1);
    ASSERT_TRUE(Seconds(15));
    EXPECT_EQ(m_host.calls, (std::vector<uint32_t>{0}));
}

TEST_F(ShellSvcReconnect, TheCountDownShowsInTheTraysTipAndTheTipComesBack) {
    auto* tray = new TipTray();
    m_mgr->MirrorToTray(tray, u"Camvale");
    m_mgr->Start();
    ASSERT_TRUE(Seconds(2));
    // The tray gets a new text as the count moves, not just one at the start; after two seconds
    // the last one reads 00:18.
    ASSERT_GE(tray->tips.size(), 2u);
    EXPECT_EQ(tray->tips.back(), Waiting(u"00:18"));
    m_mgr->Pause(0);
    // Ending the count puts back the normal text that was handed over with the tray.
    EXPECT_EQ(tray->tips.back(), u"Camvale");
    // The manager is parted from the tray before the test gives up its own reference.
    m_mgr->MirrorToTray(nullptr, nullptr);
    tray->Release();
}

// The tray watches the pointer on its icon only while the count-down runs,
// whichever way the count-down ends.
enum class CountEnd { kStop, kPauseForGood, kCancel, kAskedThenFailed };

struct CountEndRow {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits only.
    const char* name;
    CountEnd end;
};

class ShellSvcReconnectHover : public ShellSvcReconnect, public ::testing::WithParamInterface<CountEndRow> {};

// Runs once per way of ending the count. The shared part first moves the hover between two trays,
// and the shared checks at the end require the same final state from all four.
TEST_P(ShellSvcReconnectHover, TheTrayReportsTheHoverOnlyWhileTheCountRuns) {
    auto* tray = new TipTray();
    auto* other = new TipTray();
    m_mgr->MirrorToTray(tray, u"Camvale");
    EXPECT_FALSE(tray->hover);
    m_mgr->Start();
    EXPECT_TRUE(tray->hover);
    // A tray given while the count runs takes the hover over.
    m_mgr->MirrorToTray(other, u"Camvale");
    // The old tray must be told to stop watching, or two icons would report the pointer at once.
    EXPECT_FALSE(tray->hover);
    EXPECT_TRUE(other->hover);
    m_mgr->MirrorToTray(tray, u"Camvale");
    EXPECT_FALSE(other->hover);
    EXPECT_TRUE(tray->hover);
    ASSERT_TRUE(Seconds(2));
    switch (GetParam().end) {
        case CountEnd::kStop:
            m_mgr->Stop();
            break;
        case CountEnd::kPauseForGood:
            m_mgr->Pause(0);
            break;
        case CountEnd::kCancel:
            HoverAndShow();
            ClickTip("Cancel");
            break;
        case CountEnd::kAskedThenFailed:
            HoverAndShow();
            ClickTip("Reconnect");
            // A click on the link does not end the watch by itself; the failed outcome below does,
            // because it stops the manager.
            EXPECT_TRUE(tray->hover) << "the tip shows the sign-in under way";
            m_mgr->Pause(1);
            break;
    }
    EXPECT_TRUE(m_mgr->IsStopped());
    EXPECT_FALSE(tray->hover);
    m_mgr->MirrorToTray(nullptr, nullptr);
    tray->Release();
    other->Release();
}

// A new way of ending the count needs a value in CountEnd, a case in the switch and a row here.
INSTANTIATE_TEST_SUITE_P(Ends, ShellSvcReconnectHover,
                         ::testing::Values(CountEndRow{"Stop", CountEnd::kStop},
                                           CountEndRow{"PauseForGood", CountEnd::kPauseForGood},
                                           CountEndRow{"Cancel", CountEnd::kCancel},
                                           CountEndRow{"AskedThenFailed", CountEnd::kAskedThenFailed}),
                         [](const ::testing::TestParamInfo<CountEndRow>& info) { return info.param.name; });

}  // namespace
