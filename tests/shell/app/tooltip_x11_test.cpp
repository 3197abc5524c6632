// Tooltips on a screen: the login window on a private X display (SDL's x11
// driver), the pointer moved by xdotool; the tip opens as a window of its own
// below the pointer after the hover delay and goes when the pointer leaves or
// a key is pressed.
#include <gtest/gtest.h>

#include "app_testing.h"
#include "platform/ui/tooltip.h"
#include "x11_testing.h"

// SDL's x11 start-up asks the session bus for its input method; this test
// has none, and libdbus keeps the failed connection's buffer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so"; }

namespace {

class ToolTipX11Test : public apptest::MainWndTest {
protected:
    void SetUp() override {
        MainWndTest::SetUp();
        if (!x11test::HaveTools({"Xvfb", "xdotool", "xwininfo", "import"})) GTEST_SKIP() << "X tools missing";
        ASSERT_TRUE(x11test::UseSdlOn(display));
    }
    void MoveTo(int x, int y) {
        display.X({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    }
    // The shown X window of that title, if any.
    bool FindWindow(const std::string& title, x11test::XWin& out) {
        for (const x11test::XWin& w : display.Windows())
            if (w.name == title) {
                out = w;
                return true;
            }
        return false;
    }
    x11test::XDisplay display;
};

TEST_F(ToolTipX11Test, TheLoginWindowsButtonsShowTheirTipsOnTheScreen) {
    Start();
    ui::Window* login = wnd->GetLoginWindow();
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(login->IsWindowShown());
    x11test::XWin lw;
    ASSERT_TRUE(display.WaitWindow(gfx::Utf16ToUtf8(login->title()), lw, login->width(), login->height()));
    const struct {
        const char* button;
        const char* key;
        const char* ref;
    } cases[] = {{"minimize", "MinimizeWindow", "x11_tooltip_minimize"}, {"close", "CloseWindow", "x11_tooltip_close"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        ui::Element* b = login->FindChild(c.button);
        ASSERT_NE(b, nullptr);
        const gfx::Rect r = b->rect();
        const int x = (r.l + r.r) / 2, y = (r.t + r.b) / 2;
        MoveTo(lw.x + x - 1, lw.y + y);
        MoveTo(lw.x + x, lw.y + y);
        ASSERT_TRUE(Pump([&] { return login->hoverElement() == b; }, 5000));
        clock.Advance(ui::kToolTipDelayMs - 1);
        PumpFor(20);
        EXPECT_EQ(ui::ShownToolTip(), nullptr);
        clock.Advance(1);
        ASSERT_TRUE(Pump([&] { return ui::ShownToolTip() != nullptr; }, 2000));
        const std::string want = gfx::Utf16ToUtf8(shellui::Str(c.key));
        EXPECT_EQ(gfx::Utf16ToUtf8(ui::ShownToolTipText()), want);
        // A window of its own on the screen, below the pointer.
        ui::Window* tip = ui::ShownToolTip();
        x11test::XWin tw;
        ASSERT_TRUE(Pump([&] { return FindWindow(want, tw); }, 5000));
        EXPECT_EQ(tw.x, lw.x + x);
        EXPECT_EQ(tw.y, lw.y + y + 20);
        EXPECT_EQ(tw.w, tip->width());
        EXPECT_EQ(tw.h, tip->height());
        PumpFor(50);
        gfx::Bitmap shot = display.Shot(tw, dir.File(std::string(c.ref) + ".png"));
        ASSERT_FALSE(shot.empty());
        EXPECT_TRUE(apptest::MatchesReference(shot, c.ref));
        // The pointer leaves: the tip goes from the screen.
        MoveTo(lw.x + 20, lw.y + lw.h - 20);
        ASSERT_TRUE(Pump([&] { return ui::ShownToolTip() == nullptr; }, 5000));
        EXPECT_TRUE(Pump([&] { return !FindWindow(want, tw); }, 5000));
    }
    // A key takes it down too.
    ui::Element* b = login->FindChild("minimize");
    const gfx::Rect r = b->rect();
    MoveTo(lw.x + (r.l + r.r) / 2, lw.y + (r.t + r.b) / 2);
    ASSERT_TRUE(Pump([&] { return login->hoverElement() == b; }, 5000));
    clock.Advance(ui::kToolTipDelayMs);
    ASSERT_TRUE(Pump([&] { return ui::ShownToolTip() != nullptr; }, 2000));
    display.X({"xdotool", "windowfocus", "--sync", lw.id});
    display.X({"xdotool", "key", "a"});
    EXPECT_TRUE(Pump([&] { return ui::ShownToolTip() == nullptr; }, 5000));
    EXPECT_TRUE(login->IsWindowShown());
}

}  // namespace
