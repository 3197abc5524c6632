// The sign-in as the user sees it, in this process against the loopback
// service on 127.0.0.1: from Enter in the login window's password box to the
// main window painted with its contact list (three buddies, their rows
// filled), through the engine facade, the logining panel's thread and the
// engine's own sign-in. Between sign-ins (outside the timing) the program
// logs out and shows the login window again.
//
// The goal is under 300 ms per sign-in.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/baselib/core.h"
#include "platform/baselib/stringbundle.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "platform/ui/widgets.h"
#include "shell/app/Application.h"
#include "shell/app/MainWnd.h"
#include "shell/bindings/UtilHV.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/localsvc_process.h"

namespace {

const std::string kSkin = std::string(CAMVALE_SOURCE_DIR) + "/skin";

struct Folder {
    Folder() {
        char tmpl[] = "/tmp/camvale-bench-login-XXXXXX";
        if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// Runs the UI thread's loop until done() holds or a bound passes (real time).
bool RunUntil(const std::function<bool()>& done, uint32_t ms = 20000) {
    const uint32_t start = os::SystemClock().TickCount();
    for (;;) {
        os::WindowMessage m;
        while (os::PeekMessage(m)) {
            if (m.message != os::WM_QUIT) os::DispatchMessage(m);
        }
        ui::Pump();
        if (done()) return true;
        if (os::SystemClock().TickCount() - start > ms) return false;
        os::WaitMessage();
    }
}

void BM_EnterToContactListPainted(benchmark::State& state) {
    Folder dir;
    ::setenv("XDG_DATA_HOME", (dir.path + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
    ::setenv("HOME", dir.path.c_str(), 1);
    {
        std::ofstream f(dir.path + "/accounts.txt");
        f << "secret 00112233445566778899aabbccddeeff\nhello 60\n";
        f << "account 10001 " << HashPassword(u"alice-pass").ToUtf8() << " alice buddies=10002,10003,10004\n";
        for (int u = 10002; u <= 10004; ++u)
            f << "account " << u << " " << HashPassword(u"x").ToUtf8() << " buddy" << u << " buddies=10001\n";
    }
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.path + "/accounts.txt"}};
    if (!svc.Start() || !ApplyServerSetting("127.0.0.1:" + std::to_string(svc.CsTcpPort()))) {
        state.SkipWithError("localsvc did not start");
        return;
    }
    Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0);
    Util::Boot::InitPlatformCoreConfig();
    ui::InitOptions o;
    o.useSdl = false;
    o.scale = 1.0f;
    ui::Init(o);
    ui::UseSkinFolder(kSkin);
    ZRStringBundle::SetFolder(kSkin + "/strings");
    Util::HV::SetCustomObjectFactory([](const zr::CLSID& c, const zr::IID& i, void** out) {
        return SUCCEEDED(Shell::CreateShellControl(c, i, out));
    });
    {
        CMainWnd wnd;
        CMainWndOptions opt;
        opt.strProductDir = dir.path + "/product";
        std::filesystem::create_directories(opt.strProductDir);
        wnd.SetOptions(opt);
        wnd.Create();
        if (!wnd.GetLoginWindow()) {
            state.SkipWithError("no login window");
            return;
        }
        int rounds = 0;
        for (auto _ : state) {
            state.PauseTiming();
            ui::Window* login = wnd.GetLoginWindow();
            auto* acc = dynamic_cast<ui::Edit*>(login->FindChild("YloNumber"));
            auto* pwd = dynamic_cast<ui::Edit*>(login->FindChild("YloPassword"));
            acc->SetText(u"10001");
            login->SetFocusElement(pwd);
            pwd->SetText(u"");
            login->InjectText(u"alice-pass");
            login->PaintNow();
            state.ResumeTiming();
            login->InjectKey(ui::KEY_RETURN, 0, true);
            bool painted = RunUntil([&] {
                ui::Window* main = wnd.GetMainWindow();
                CZRListView* list = wnd.GetContactList();
                return wnd.GetLoginState() == 2 && main && list && list->GetCount() == 3 && list->view() &&
                       list->view()->FillCount() >= 3 && !main->dirty();
            });
            state.PauseTiming();
            if (!painted) {
                state.SkipWithError("the contact list did not show");
                break;
            }
            ++rounds;
            // Logged out again for the next round.
            wnd.CloseWindows();
            wnd.ShowLoginWnd(false);
            RunUntil([&] { return wnd.GetLoginWindow() != nullptr; }, 5000);
            state.ResumeTiming();
        }
        state.counters["signins"] = rounds;
        wnd.Uninit();
    }
    Util::HV::SetCustomObjectFactory(nullptr);
    ui::Shutdown();
}
BENCHMARK(BM_EnterToContactListPainted)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
