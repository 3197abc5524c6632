// The logining panel on its own thread: it animates while shown, its cancel
// and close buttons reach the hidden window once each, minimise hides it and
// a restore brings it back, and the thread always ends when it is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app_testing.h"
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
