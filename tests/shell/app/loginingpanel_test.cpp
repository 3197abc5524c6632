// The logining panel on its own thread: it animates while shown, its cancel
// and close buttons reach the hidden window once each, minimise hides it and
// a restore brings it back, and the thread always ends when it is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app_testing.h"
#include "platform/ui/tooltip.h"
#include "shell/app/LoginingPanel.h"

namespace {

using apptest::ShellTest;

constexpr int kCancelX = 205, kCancelY = 287, kCloseX = 376, kCloseY = 14, kMinX = 346, kMinY = 14;

class LoginingPanelTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        g_bPanelCancel = false;
        g_bPanelClose = false;
        g_bLoginHandled = false;
        receiver = os::CreateHiddenWindow("PanelReceiver", "", [this](os::WindowHandle, uint32_t m, uintptr_t,
                                                                      intptr_t) -> intptr_t {
            ++got[m];
            return 0;
        });
        ASSERT_NE(receiver, 0u);
        panel.SetNotifyWindow(receiver);
        panel.SetReportFn([this](uint32_t key) { ++reports[key]; });
        CLoginPanelStatus& s = panel.Status();
        s.text[4] = gfx::Utf8ToUtf16(ui::ResolvePath("platform:Misc\\LoginingPanel\\Logining.gif"));
        s.text[7] = u"10001";
        s.text[8] = u"Signing in...";
        s.text[9] = u"Cancel";
    }
    void TearDown() override {
        EXPECT_TRUE(panel.Stop(5000));
        os::DestroyWindow(receiver);
        ShellTest::TearDown();
    }
    void StartShown() {
        ASSERT_TRUE(panel.Start());
        ASSERT_TRUE(panel.WaitCreated(5000));
        panel.Show(true);
        ASSERT_TRUE(Pump([&] { return panel.IsShown(); }));
    }
    void Press(int x, int y) {
        os::WindowHandle h = panel.GetWindow();
        ASSERT_NE(h, 0u);
        os::PostMessage(h, WM_PANEL_MOUSEMOVE, 0, PanelPoint(x, y));
        os::PostMessage(h, WM_PANEL_LBUTTONDOWN, 0, PanelPoint(x, y));
        os::PostMessage(h, WM_PANEL_LBUTTONUP, 0, PanelPoint(x, y));
    }
    // Everything posted to the panel so far has run, and its posts to us too.
    void Settle() {
        if (panel.GetWindow()) panel.SaveScreenshot(dir.File("settle.png"));
        PumpFor(5);
    }

    CLoginPanelThread panel;
    os::WindowHandle receiver = 0;
    std::map<uint32_t, int> got;
    std::map<uint32_t, std::atomic<int>> reports;
};

TEST_F(LoginingPanelTest, AnimatesWhileShownAndLooksAsStored) {
    StartShown();
    ASSERT_GT(panel.FrameCount(), 1);
    EXPECT_EQ(panel.FrameIndex(), 0);
    // The picture moves one frame per 100 ms of the clock.
    for (int f = 1; f <= 3; ++f) {
        clock.Advance(kLoginingPanelFrameMs);
        ASSERT_TRUE(Pump([&] { return panel.FrameIndex() == f; })) << f;
    }
    const std::string shot = dir.File("panel.png");
    ASSERT_TRUE(panel.SaveScreenshot(shot));
    gfx::Image img;
    ASSERT_TRUE(gfx::LoadImageFile(shot, img));
    EXPECT_EQ(img.width(), kLoginingPanelWidth);
    EXPECT_EQ(img.height(), kLoginingPanelHeight);
    EXPECT_TRUE(apptest::MatchesReference(img.first(), "logining_panel"));
}

// The minimise and close buttons show the tips of the status block once the
// pointer rested on them for the hover delay; leaving, a press or a key
// takes the tip down; the cancel button has none.
TEST_F(LoginingPanelTest, TheTitleButtonsShowTheirTipsAfterTheHoverDelay) {
    panel.Status().text[2] = u"Minimize";
    panel.Status().text[3] = u"Close";
    StartShown();
    os::WindowHandle h = panel.GetWindow();
    // Sent: handled by the panel's thread when the call returns.
    auto move = [&](uint32_t msg, int x, int y) { os::SendMessage(h, msg, 0, PanelPoint(x, y)); };
    auto rest = [&](int x, int y) {
        move(WM_PANEL_MOUSEMOVE, x, y);
        clock.Advance(ui::kToolTipDelayMs - 1);
        PumpFor(30);
        Settle();
        EXPECT_EQ(panel.ShownTip(), u"");
        clock.Advance(1);
    };
    const struct {
        int x, y;
        const char16_t* tip;
    } buttons[] = {{kMinX, kMinY, u"Minimize"}, {kCloseX, kCloseY, u"Close"}};
    for (const auto& b : buttons) {
        SCOPED_TRACE(gfx::Utf16ToUtf8(b.tip));
        rest(b.x, b.y);
        ASSERT_TRUE(Pump([&] { return panel.ShownTip() == b.tip; }, 2000)) << gfx::Utf16ToUtf8(panel.ShownTip());
        if (b.x == kMinX) {
            const std::string shot = dir.File("tip.png");
            ASSERT_TRUE(panel.SaveScreenshot(shot));
            gfx::Image img;
            ASSERT_TRUE(gfx::LoadImageFile(shot, img));
            EXPECT_TRUE(apptest::MatchesReference(img.first(), "logining_panel_tip"));
        }
        move(WM_PANEL_MOUSEMOVE, 200, 120);
        EXPECT_EQ(panel.ShownTip(), u"");
    }
    // A key or a press takes it down, and it stays down while the pointer stays.
    for (uint32_t how : {uint32_t(WM_PANEL_KEYDOWN), uint32_t(WM_PANEL_LBUTTONDOWN)}) {
        SCOPED_TRACE(how);
        rest(kMinX, kMinY);
        ASSERT_TRUE(Pump([&] { return panel.ShownTip() == u"Minimize"; }, 2000));
        if (how == WM_PANEL_KEYDOWN) {
            os::SendMessage(h, WM_PANEL_KEYDOWN, 'A', 0);
        } else {
            move(WM_PANEL_LBUTTONDOWN, kMinX, kMinY);
        }
        EXPECT_EQ(panel.ShownTip(), u"");
        move(WM_PANEL_MOUSEMOVE, kMinX + 1, kMinY);
        clock.Advance(ui::kToolTipDelayMs * 4);
        PumpFor(30);
        Settle();
        EXPECT_EQ(panel.ShownTip(), u"");
        // Released away from the button: no click.
        move(WM_PANEL_MOUSEMOVE, 200, 120);
        move(WM_PANEL_LBUTTONUP, 200, 120);
    }
    EXPECT_TRUE(panel.IsShown());
    rest(kCancelX, kCancelY);
    PumpFor(30);
    Settle();
    EXPECT_EQ(panel.ShownTip(), u"");
}

TEST_F(LoginingPanelTest, CancelReachesTheMainWindowOnce) {
    StartShown();
    Press(kCancelX, kCancelY);
    Press(kCancelX, kCancelY);
    os::PostMessage(panel.GetWindow(), WM_PANEL_KEYDOWN, 13, 0);
    ASSERT_TRUE(Pump([&] { return got[WM_PANEL_CANCEL_LOGIN] >= 1; }));
    Settle();
    EXPECT_EQ(got[WM_PANEL_CANCEL_LOGIN], 1);
    EXPECT_EQ(got[WM_PANEL_CLOSE], 0);
    EXPECT_TRUE(g_bPanelCancel);
    EXPECT_FALSE(panel.CancelEnabled());
    EXPECT_EQ(reports[0x2000002], 2);  // each press is reported
}

TEST_F(LoginingPanelTest, AfterASuccessCancelDoesNothing) {
    StartShown();
    panel.EnableCancel(false);
    Settle();
    Press(kCancelX, kCancelY);
    os::PostMessage(panel.GetWindow(), WM_PANEL_KEYDOWN, 13, 0);
    Settle();
    EXPECT_EQ(got[WM_PANEL_CANCEL_LOGIN], 0);
    EXPECT_FALSE(g_bPanelCancel);
}

TEST_F(LoginingPanelTest, CloseReachesTheMainWindowOnceAndEndsThePanel) {
    StartShown();
    Press(kCloseX, kCloseY);
    Press(kCloseX, kCloseY);
    ASSERT_TRUE(Pump([&] { return got[WM_PANEL_CLOSE] >= 1 && panel.GetWindow() == 0; }));
    // The thread ends by itself: stopping it does not wait.
    EXPECT_TRUE(panel.Stop(5000));
    PumpFor(5);
    EXPECT_EQ(got[WM_PANEL_CLOSE], 1);
    EXPECT_EQ(got[WM_PANEL_CANCEL_LOGIN], 0);
    EXPECT_TRUE(g_bPanelClose);
    EXPECT_EQ(reports[0x2000001], 1);
}

TEST_F(LoginingPanelTest, MinimiseHidesAndARestoreBringsItBack) {
    StartShown();
    Press(kMinX, kMinY);
    ASSERT_TRUE(Pump([&] { return !panel.IsShown(); }));
    EXPECT_TRUE(panel.IsMinimized());
    EXPECT_EQ(reports[0x2000000], 1);
    // A second program instance restores "LoginingWnd" by its title.
    os::WindowHandle byTitle = os::FindWindow(nullptr, "LoginingWnd");
    ASSERT_EQ(byTitle, panel.GetWindow());
    os::PostMessage(byTitle, os::WM_SYSCOMMAND, os::SC_RESTORE, 0);
    ASSERT_TRUE(Pump([&] { return panel.IsShown(); }));
    // Once the sign-in is handled a restore no longer shows it.
    Press(kMinX, kMinY);
    ASSERT_TRUE(Pump([&] { return !panel.IsShown(); }));
    g_bLoginHandled = true;
    os::PostMessage(byTitle, os::WM_SYSCOMMAND, os::SC_RESTORE, 0);
    Settle();
    EXPECT_FALSE(panel.IsShown());
}

TEST_F(LoginingPanelTest, EachSignInsPanelAnimates) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        StartShown();
        const int before = panel.FrameIndex();
        clock.Advance(kLoginingPanelFrameMs);
        ASSERT_TRUE(Pump([&] { return panel.FrameIndex() != before; }));
        EXPECT_TRUE(panel.Stop(5000));
        EXPECT_EQ(panel.GetWindow(), 0u);
    }
}

TEST_F(LoginingPanelTest, StatusUpdatesReachThePanel) {
    StartShown();
    const uint32_t before = panel.PaintCount();
    panel.SetAccount(u"carol@example.org");
    ASSERT_TRUE(Pump([&] { return panel.PaintCount() > before; }));
    // A null block is ignored.
    os::PostMessage(panel.GetWindow(), WM_PANEL_SET_STATUS, 0, PANEL_STATUS_ACCOUNT);
    Settle();
    EXPECT_NE(panel.GetWindow(), 0u);
}

}  // namespace
