// What the toolkit's screen windows tell a window manager (openbox or IceWM on
// a private Xvfb, SDL's x11 driver), read back with xprop: the kind of each
// window, the window a dialog belongs to, the task-list states and the icon,
// also when the icon changes.
#include <SDL.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/text.h"
#include "platform/ui/app.h"
#include "tests/support/xserver.h"
#include "ui_testing.h"

namespace {

using testsupport::WmKind;
using ui::Element;
using ui::Ref;

// Copies the environment anew at each call, so tools started after SetUp has set DISPLAY talk to
// the private server.
std::vector<std::string> Env() {
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) env.push_back(*p);
    return env;
}

// Runs a real X server and window manager for each test. What is checked is what another program
// reads from the server, not what the toolkit believes it has set.
class WindowPropsTest : public ::testing::TestWithParam<WmKind> {
protected:
    // The order matters: the server first, then the window manager on its display, then the
    // environment, and the toolkit last. A missing tool skips the test before anything is started.
    void SetUp() override {
        for (const char* t : {"Xvfb", testsupport::WmName(GetParam()), "xprop", "xwininfo"})
            if (testsupport::RunTool({"sh", "-c", std::string("command -v ") + t}, Env()).empty()) GTEST_SKIP() << t << " missing";
        server_ = std::make_unique<testsupport::XServer>();
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        wm_ = std::make_unique<testsupport::WindowManager>(server_->display(), GetParam());
        ASSERT_TRUE(wm_->ready()) << testsupport::WmName(GetParam()) << " did not start";
        // Both variables must be set before ui::Init, as SDL picks its driver and display when its
        // video part starts.
        setenv("DISPLAY", server_->display().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        os::SetClock(&clock_);
        ui::InitOptions o;
        o.useSdl = true;
        o.scale = 1.0f;
        ASSERT_TRUE(ui::Init(o)) << SDL_GetError();
        // TearDown also runs after a skip or a failed set-up; this tells it whether there is a
        // toolkit to shut down.
        inited_ = true;
        ui::UseSkinFolder(uitest::kSkin);
    }
    // Takes down in reverse: windows while the toolkit still runs, then the toolkit, and the
    // server last, because both the toolkit and the window manager are its clients.
    void TearDown() override {
        for (auto& w : windows_)
            if (w->IsAlive()) w->Close();
        windows_.clear();
        if (inited_) ui::Shutdown();
        os::SetClock(nullptr);
        wm_.reset();
        server_.reset();
    }
    // Returns null if the layout does not give a window. windows_ holds the reference, so the
    // plain pointer stays good until TearDown. Titles must differ within a test, since XId looks
    // windows up by title.
    ui::Window* Make(const char* layout, const std::u16string& title) {
        Ref<Element> e = ui::CreateFromLayout(layout);
        Ref<ui::Window> w(dynamic_cast<ui::Window*>(e.get()));
        if (!w) return nullptr;
        w->SetTitle(title);
        windows_.push_back(w);
        return w.get();
    }
    // The X window of a toolkit window, once the window manager shows it.
    std::string XId(ui::Window* w) {
        // Up to 500 tries with 10 ms between them, so at least five seconds before it gives up
        // with an empty id. Pumping in the loop lets the toolkit answer the window manager
        // meanwhile.
        for (int i = 0; i < 500; ++i) {
            ui::Pump();
            const std::string info = testsupport::RunTool({"xwininfo", "-name", gfx::Utf16ToUtf8(w->title())}, Env());
            const size_t p = info.find("Window id: ");
            // The id starts 11 characters on, after the searched text, and ends at the next space:
            // from "Window id: 0x1400007 ..." it takes 0x1400007.
            if (p != std::string::npos && info.find("IsViewable") != std::string::npos)
                return info.substr(p + 11, info.find(' ', p + 11) - p - 11);
            // Really sleeps, as the manual clock would not give the other processes time to work.
            os::RealSleep(10);
        }
        return "";
    }
    // Waits until the window manager shows the window; its X window then.
    std::string Shown(ui::Window* w) { return ids_[w] = XId(w); }
    std::string Prop(ui::Window* w, const char* name) {
        // Looks the id up once and keeps it; an empty id from a failed wait is tried again at the
        // next call.
        if (ids_[w].empty()) Shown(w);
        return testsupport::RunTool({"xprop", "-id", ids_[w], name}, Env());
    }
    bool Has(ui::Window* w, const char* name, const char* value) { return Prop(w, name).find(value) != std::string::npos; }

    std::unique_ptr<testsupport::XServer> server_;
    std::unique_ptr<testsupport::WindowManager> wm_;
    bool inited_ = false;
    os::ManualClock clock_{1000, 1700000000};
    std::vector<Ref<ui::Window>> windows_;
    std::map<ui::Window*, std::string> ids_;
};

// Each test runs once per window manager and carries its name, so a failure shows which one was in
// use.
INSTANTIATE_TEST_SUITE_P(WindowManagers, WindowPropsTest, ::testing::Values(WmKind::Openbox, WmKind::IceWM),
                         [](const auto& info) { return std::string(testsupport::WmName(info.param)); });

// Each kind of window as it is shown.
TEST_P(WindowPropsTest, EachWindowTellsItsKindAndWhetherItIsInTheTaskList) {
    ui::Window* owner = Make("platformlyml:Camvale.xml|BsSettingWnd", u"Owner");
    ui::Window* dialog = Make("platformlyml:Camvale.xml|AboutDlg", u"Dialog");
    ui::Window* menu = Make("platformlyml:Camvale.xml|ShellMenu", u"Menu");
    ui::Window* tip = Make("platformlyml:ReconnectTip.xml|ReconnectTip", u"Reconnect tip");
    ASSERT_TRUE(owner && dialog && menu && tip);
    // The owner is set before either window is shown, and the owner is shown first, so its X
    // window exists when the dialog has to name it.
    dialog->SetOwner(owner);
    menu->SetWindowType(ui::WindowType::kPopupMenu);
    tip->MoveTo(900, 600);
    struct Case {
        const char* name;
        ui::Window* w;
        const char* type;
        bool listed;
    };
    const Case cases[] = {
        {"owner", owner, "_NET_WM_WINDOW_TYPE_NORMAL", true},
        {"dialog", dialog, "_NET_WM_WINDOW_TYPE_DIALOG", true},
        {"menu", menu, "_NET_WM_WINDOW_TYPE_POPUP_MENU", false},
        {"reconnect tip", tip, "_NET_WM_WINDOW_TYPE_NORMAL", false},
    };
    owner->ShowWindow(true);
    ASSERT_FALSE(Shown(owner).empty());
    for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.w != owner) c.w->ShowWindow(true);
            ASSERT_FALSE(Shown(c.w).empty());
            EXPECT_TRUE(Has(c.w, "_NET_WM_WINDOW_TYPE", c.type)) << Prop(c.w, "_NET_WM_WINDOW_TYPE");
            // Compares two truths, so it checks both ways: a listed window must lack the state,
            // and an unlisted one must have it.
            EXPECT_EQ(Has(c.w, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"), !c.listed) << Prop(c.w, "_NET_WM_STATE");
            EXPECT_TRUE(Has(c.w, "WM_CLASS", "\"camvale\", \"Camvale\"")) << Prop(c.w, "WM_CLASS");
        }
    const std::string transient = Prop(dialog, "WM_TRANSIENT_FOR");
    const size_t hex = transient.find("window id # 0x");
    ASSERT_NE(hex, std::string::npos) << transient;
    // Skips 12 characters to reach the 0x and compares as numbers, so the two tools may write the
    // same id differently.
    EXPECT_EQ(std::stoul(transient.substr(hex + 12), nullptr, 16), std::stoul(ids_[owner], nullptr, 16));
}

// The icon: both sizes of an .ico, a PNG, and the icon set again on a window
// already on the screen.
TEST_P(WindowPropsTest, TheWindowsIconIsOnTheScreenWindow) {
    ui::Window* w = Make("platformlyml:Camvale.xml|BsSettingWnd", u"With icon");
    ASSERT_NE(w, nullptr);
    w->SetIcon("theme:Ico\\32\\ylocam.ico", true);
    w->SetIcon("theme:Ico\\16\\ylocam.ico", false);
    w->ShowWindow(true);
    std::string icon = Prop(w, "_NET_WM_ICON");
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 300);
    EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 300);
    w->SetIcon("", true);
    w->SetIcon("theme:ylologo.png", false);
    // Read again while the window is on the screen: the 16 x 16 picture must be there and the
    // earlier 32 x 32 one gone, so a change replaces the whole property.
    icon = Prop(w, "_NET_WM_ICON");
    EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon.substr(0, 300);
    EXPECT_EQ(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 300);
}

}  // namespace
