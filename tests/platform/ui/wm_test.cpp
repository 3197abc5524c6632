// The toolkit's screen windows under a window manager, as on a desktop: a
// private Xvfb with openbox or IceWM, SDL's x11 driver. The window manager holds a
// minimised window; showing or restoring it brings it back on the screen. A
// window the window manager moved stays where it was put; a centred window
// keeps to the half of the screen the program keeps to.
#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/app.h"

#include "platform/gfx/text.h"
#include "tests/support/xserver.h"
#include "ui_testing.h"

namespace {

using ui::Element;
using ui::Ref;

bool HaveTool(const char* t) {
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) env.push_back(*p);
    return !testsupport::RunTool({"sh", "-c", std::string("command -v ") + t}, env).empty();
}

class WindowManagerTest : public ::testing::Test {
protected:
    virtual bool WithWindowManager() const { return true; }
    virtual testsupport::WmKind Kind() const { return testsupport::WmKind::Openbox; }
    void SetUp() override {
        for (const char* t : {"Xvfb", testsupport::WmName(Kind()), "xprop", "xwininfo"})
            if (!HaveTool(t)) GTEST_SKIP() << t << " missing";
        server_ = std::make_unique<testsupport::XServer>();
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        if (WithWindowManager()) {
            wm_ = std::make_unique<testsupport::WindowManager>(server_->display(), Kind());
            ASSERT_TRUE(wm_->ready()) << testsupport::WmName(Kind()) << " did not start";
        }
        setenv("DISPLAY", server_->display().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        os::SetClock(&clock_);
        ui::InitOptions o;
        o.useSdl = true;
        o.scale = 1.0f;
        ASSERT_TRUE(ui::Init(o)) << SDL_GetError();
        inited_ = true;
        ui::UseSkinFolder(uitest::kSkin);
    }
    void TearDown() override {
        if (win_ && win_->IsAlive()) win_->Close();
        win_ = nullptr;
        if (inited_) ui::Shutdown();
        os::SetClock(nullptr);
        wm_.reset();
        server_.reset();
    }
    ui::Window* Open(const char* layout) {
        Ref<Element> e = ui::CreateFromLayout(layout);
        win_ = Ref<ui::Window>(dynamic_cast<ui::Window*>(e.get()));
        if (!win_) return nullptr;
        win_->ShowWindow(true);
        return win_.get();
    }
    // Runs the UI thread's pump until cond holds (the window manager answers
    // in its own time; bounded).
    bool PumpUntil(const std::function<bool()>& cond) {
        for (int i = 0; i < 500; ++i) {
            ui::Pump();
            if (cond()) return true;
            os::RealSleep(10);
        }
        return false;
    }
    uint32_t Flags() const { return SDL_GetWindowFlags(static_cast<SDL_Window*>(win_->native())); }
    // An X tool's output about the display.
    static std::string X(const std::vector<std::string>& argv) {
        std::vector<std::string> env;
        for (char** p = environ; *p; ++p) env.push_back(*p);
        return testsupport::RunTool(argv, env);
    }
    std::string Info() const { return X({"xwininfo", "-name", gfx::Utf16ToUtf8(win_->title())}); }
    // The X server's view: the window is on the screen.
    bool Viewable() const { return Info().find("IsViewable") != std::string::npos; }
    // The X server's view: where the window is.
    bool At(int x, int y) const {
        const std::string out = Info();
        auto num = [&](const char* key) {
            size_t p = out.find(key);
            return p == std::string::npos ? -100000 : std::atoi(out.c_str() + p + std::strlen(key));
        };
        return num("Absolute upper-left X:") == x && num("Absolute upper-left Y:") == y;
    }

    // A window shown takes the keyboard; when it closes, the keyboard goes
    // back to its owner.
    void KeyboardFollowsTheShownWindow() {
        ui::Window* owner = Open("platformlyml:Camvale.xml|BsSettingWnd");
        ASSERT_NE(owner, nullptr);
        auto focused = [] { return SDL_GetKeyboardFocus(); };
        auto sdl = [](ui::Window* x) { return static_cast<SDL_Window*>(x->native()); };
        ASSERT_TRUE(PumpUntil([&] { return focused() == sdl(owner); }));
        Ref<Element> e = ui::CreateFromLayout("platformlyml:Camvale.xml|AboutDlg");
        Ref<ui::Window> about(dynamic_cast<ui::Window*>(e.get()));
        ASSERT_TRUE(about);
        about->SetOwner(owner);
        about->ShowWindow(true);
        EXPECT_TRUE(PumpUntil([&] { return focused() == sdl(about.get()); }));
        about->Close();
        EXPECT_TRUE(PumpUntil([&] { return focused() == sdl(owner); }));
    }

    std::unique_ptr<testsupport::XServer> server_;
    std::unique_ptr<testsupport::WindowManager> wm_;
    bool inited_ = false;
    os::ManualClock clock_{1000, 1700000000};
    Ref<ui::Window> win_;
};

// The window tests run under window managers of two families.
class UnderWm : public WindowManagerTest, public ::testing::WithParamInterface<testsupport::WmKind> {
protected:
    testsupport::WmKind Kind() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(WindowManagers, UnderWm,
                         ::testing::Values(testsupport::WmKind::Openbox, testsupport::WmKind::IceWM),
                         [](const auto& info) { return std::string(testsupport::WmName(info.param)); });

// The tray and the taskbar show the window (the tray's click shows it, then
// restores it); a second start of the program restores it.
TEST_P(UnderWm, AMinimisedWindowComesBackWhenShownOrRestored) {
    struct Case {
        const char* how;
        std::function<void(ui::Window*)> bringBack;
    };
    const Case cases[] = {
        {"shown", [](ui::Window* w) { w->ShowWindow(true); }},
        {"shown, then restored", [](ui::Window* w) {
             w->ShowWindow(true);
             w->Restore();
         }},
        {"restored", [](ui::Window* w) { w->Restore(); }},
    };
    ui::Window* w = Open("platformlyml:Camvale.xml|BsSettingWnd");
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->native(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        w->Minimize();
        ASSERT_TRUE(PumpUntil([&] { return (Flags() & SDL_WINDOW_MINIMIZED) && !Viewable(); }));
        EXPECT_TRUE(w->minimized());
        c.bringBack(w);
        EXPECT_TRUE(PumpUntil([&] { return !(Flags() & SDL_WINDOW_MINIMIZED) && Viewable(); }));
        EXPECT_FALSE(w->minimized());
        EXPECT_TRUE(w->IsWindowShown());
    }
}

// The window manager moves the window (its user drags it; here xdotool asks):
// the window reads its new place, and a later change of its title, which
// brings the screen window up to date, leaves it there.
TEST_P(UnderWm, AWindowTheWindowManagerMovedStaysWhereItWasPut) {
    ui::Window* w = Open("platformlyml:Camvale.xml|BsSettingWnd");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(); }));
    const std::string id = X({"xdotool", "search", "--name", gfx::Utf16ToUtf8(w->title())});
    ASSERT_FALSE(id.empty());
    X({"xdotool", "windowmove", "--sync", id.substr(0, id.find('\n')), "300", "200"});
    ASSERT_TRUE(PumpUntil([&] { return w->screenX() == 300 && w->screenY() == 200; }))
        << w->screenX() << "," << w->screenY();
    w->SetTitle(u"Moved");
    for (int i = 0; i < 20; ++i) {
        ui::Pump();
        os::RealSleep(10);
    }
    EXPECT_TRUE(At(300, 200)) << Info();
}

// A window centred on the screen, on the whole of it or on the half the
// program keeps to; one wider than the half stays within the screen
// (1280 x 800 here).
TEST_P(UnderWm, ACentredWindowKeepsToTheProgramsHalfOfTheScreen) {
    struct Case {
        const char* name;
        ui::ScreenHalf half;
        int width, x;
    };
    const Case cases[] = {
        {"whole screen", ui::ScreenHalf::kWhole, 400, 440},
        {"left half", ui::ScreenHalf::kLeft, 400, 120},
        {"right half", ui::ScreenHalf::kRight, 400, 760},
        {"wider than the left half", ui::ScreenHalf::kLeft, 700, 0},
        {"wider than the right half", ui::ScreenHalf::kRight, 700, 580},
    };
    ui::Window* w = Open("platformlyml:Camvale.xml|BsSettingWnd");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::SetScreenHalf(c.half);
        w->SetSize(c.width, 300);
        w->CenterOnScreen();
        EXPECT_EQ(w->screenX(), c.x);
        EXPECT_EQ(w->screenY(), 250);
        EXPECT_TRUE(PumpUntil([&] { return At(c.x, 250); })) << Info();
    }
    ui::SetScreenHalf(ui::ScreenHalf::kWhole);
}

// A window growing about its centre (the call view out of the main window)
// stays where it was, moved only as far as it must be to stay on the screen,
// or on the program's half; wider than the half it takes the half, so that
// two programs side by side never overlap.
TEST_P(UnderWm, AWindowGrowsAboutItsCentreWithinTheProgramsHalf) {
    struct Case {
        const char* name;
        ui::ScreenHalf half;
        int x, y, width, height;  // from 400 x 300 at x, y to width x height
        int newX, newY, newWidth;
    };
    const Case cases[] = {
        {"whole screen", ui::ScreenHalf::kWhole, 100, 100, 600, 400, 0, 50, 600},
        {"whole screen, at its right edge", ui::ScreenHalf::kWhole, 860, 300, 600, 400, 680, 250, 600},
        {"left half, at its right edge", ui::ScreenHalf::kLeft, 300, 100, 500, 400, 140, 50, 500},
        {"right half", ui::ScreenHalf::kRight, 700, 300, 500, 400, 650, 250, 500},
        {"right half, at its left edge", ui::ScreenHalf::kRight, 640, 300, 500, 400, 640, 250, 500},
        {"wider than the left half", ui::ScreenHalf::kLeft, 100, 300, 700, 400, 0, 250, 640},
        {"wider than the right half", ui::ScreenHalf::kRight, 800, 300, 700, 400, 640, 250, 640},
    };
    ui::Window* w = Open("platformlyml:Camvale.xml|BsSettingWnd");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::SetScreenHalf(c.half);
        w->SetSize(400, 300);
        w->MoveTo(c.x, c.y);
        ASSERT_TRUE(PumpUntil([&] { return At(c.x, c.y) && w->screenX() == c.x && w->screenY() == c.y; }))
            << w->screenX() << "," << w->screenY() << "\n" << Info();
        w->ResizeAboutCentre(c.width, c.height);
        EXPECT_EQ(w->screenX(), c.newX);
        EXPECT_EQ(w->screenY(), c.newY);
        EXPECT_EQ(w->width(), c.newWidth);
        EXPECT_EQ(w->height(), c.height);
        EXPECT_TRUE(PumpUntil([&] {
            const std::string out = Info();
            return At(c.newX, c.newY) && out.find("Width: " + std::to_string(c.newWidth) + "\n") != std::string::npos;
        })) << Info();
    }
    ui::SetScreenHalf(ui::ScreenHalf::kWhole);
}

// Full screen is the window manager's full-screen state: the window takes
// the whole screen (1280 x 800 here) over the panels and its logical size
// follows; off, it leaves that state and goes where it is put. F11, which
// the program's call view leaves full screen with, reaches the window.
TEST_P(UnderWm, FullScreenIsTheWindowManagersStateAndIsLeft) {
    ui::Window* w = Open("platformlyml:Camvale.xml|BsSettingWnd");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Viewable(); }));
    const std::string ids = X({"xdotool", "search", "--name", gfx::Utf16ToUtf8(w->title())});
    ASSERT_FALSE(ids.empty());
    const std::string id = ids.substr(0, ids.find('\n'));
    auto fullState = [&] {
        return X({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    };
    auto size = [&](int width, int height) {
        const std::string out = Info();
        return out.find("Width: " + std::to_string(width) + "\n") != std::string::npos &&
               out.find("Height: " + std::to_string(height) + "\n") != std::string::npos;
    };
    w->SetFullScreenFlag(true);
    EXPECT_EQ(w->width(), 1280);
    EXPECT_EQ(w->height(), 800);
    EXPECT_TRUE(PumpUntil([&] { return fullState() && At(0, 0) && size(1280, 800); })) << Info();
    std::vector<uint32_t> keys;
    w->AddMessageListener(ui::MakeMessageListener([&](Element*, ui::Message& m) -> intptr_t {
        if (m.id == ui::MSG_KEYDOWN) keys.push_back(m.param);
        return 0;
    }));
    X({"xdotool", "windowfocus", "--sync", id});
    X({"xdotool", "key", "F11"});
    EXPECT_TRUE(PumpUntil([&] { return !keys.empty(); }));
    EXPECT_EQ(keys, std::vector<uint32_t>{ui::KEY_F11});
    w->SetFullScreenFlag(false);
    w->SetSize(400, 300);
    w->CenterOnScreen();
    EXPECT_TRUE(PumpUntil([&] { return !fullState() && At(440, 250) && size(400, 300); })) << Info();
    EXPECT_FALSE(w->fullScreenFlag());
}

// The same windows on a bare X server, where nothing else moves the keyboard.
class BareServerTest : public WindowManagerTest {
protected:
    bool WithWindowManager() const override { return false; }
};

TEST_P(UnderWm, AShownWindowTakesTheKeyboardAndItsOwnerGetsItBack) { KeyboardFollowsTheShownWindow(); }
TEST_F(BareServerTest, AShownWindowTakesTheKeyboardAndItsOwnerGetsItBack) { KeyboardFollowsTheShownWindow(); }

}  // namespace
