// The tray object without a desktop: the session bus is unreachable, so
// every add fails after its repeats and the program goes on without an icon.
// What the tray keeps (the icon record, sets, animation) and what its
// receiver window reports are checked on the manual clock.
#include "shell/services/TaskTray.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/baselib/zrlog.h"
#include "shell/services/UtilMisc.h"
#include "tests/shell/services/svc_testing.h"
#include "tests/support/platform.h"

namespace {

class Host {
public:
    HRESULT OnTrayMessage(uint32_t id, uint32_t msg) {
        messages.emplace_back(id, msg);
        return S_OK;
    }
    HRESULT OnTrayMenuCommand(uint32_t command) {
        commands.push_back(command);
        return S_OK;
    }
    std::vector<std::pair<uint32_t, uint32_t>> messages;
    std::vector<uint32_t> commands;
};

HICON Solid(uint32_t argb) {
    std::vector<uint32_t> px(16 * 16, argb);
    return CreateTrayIcon(16, 16, px.data());
}

class ShellSvcTray : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/camvale-test-bus", 1);
        // The log outlives the fixture: a line may still be on its way from another thread.
        ZRLog_SetSink([log = m_logs](uint32_t, const std::string& module, const std::string& line) {
            std::lock_guard<std::mutex> g(log->lock);
            if (module == "TaskTray") log->lines.push_back(line);
        });
        m_sink->m_pfnOnTrayMessage = &Host::OnTrayMessage;
        m_sink->m_pfnOnTrayMenuCommand = &Host::OnTrayMenuCommand;
        m_baseIcons = TrayIconCount();
        ASSERT_EQ(CreateTaskTray(&m_pTray), S_OK);
        m_tray = static_cast<CTaskTray*>(m_pTray);
        ASSERT_EQ(m_tray->SetSink(m_sink.Get()), S_OK);
        ASSERT_EQ(m_tray->GetReceiver(&m_receiver), S_OK);
    }
    void TearDown() override {
        if (m_pTray) {
            m_tray->SetSink(nullptr);
            m_tray->RemoveIcon();
            m_pTray->Release();
        }
        EXPECT_EQ(TrayIconCount(), m_baseIcons) << "every owned icon is destroyed";
        ZRTimer::Reset();
        ZRLog_SetSink(nullptr);
    }
    size_t LogCount(const std::string& text) {
        std::lock_guard<std::mutex> g(m_logs->lock);
        size_t n = 0;
        for (const auto& l : m_logs->lines) n += l.find(text) != std::string::npos;
        return n;
    }
    void Post(uint32_t mouse) { ASSERT_TRUE(os::PostMessage(m_receiver, WM_TRAY_NOTIFY, 1, intptr_t(mouse))); }

    testsupport::ScopedManualClock m_clock;
    Host m_host;
    CComSinkPtr<CTaskTrayCallBack<Host>> m_sink{&m_host};
    ITaskTray* m_pTray = nullptr;
    CTaskTray* m_tray = nullptr;
    os::WindowHandle m_receiver = 0;
    size_t m_baseIcons = 0;
    struct Logs {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Logs> m_logs = std::make_shared<Logs>();
};

TEST_F(ShellSvcTray, WithoutADesktopTheProgramGoesOnAndSaysSo) {
    ASSERT_EQ(m_tray->SetIcon(Solid(0xFF0000FF), true), S_OK);
    ASSERT_NE(m_tray->GetRecord(), nullptr);
    EXPECT_EQ(m_tray->GetRecord()->uID, 1u);
    EXPECT_EQ(m_tray->GetRecord()->uCallbackMessage, uint32_t(WM_TRAY_NOTIFY));
    EXPECT_EQ(m_tray->GetRecord()->uFlags, uint32_t(NIF_MESSAGE | NIF_ICON | NIF_TIP));
    // Both lines come from the task thread, the second after the first.
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("No notification-area icon") == 1; }));
    EXPECT_EQ(LogCount("Recreate TaskTray 15 Times And Final Result is 0."), 1u);
    EXPECT_EQ(LogCount("No notification-area icon (no session bus"), 1u);
    EXPECT_EQ(Shell_NotifyIconServiceName(m_receiver, 1), "");
    TrayRect r;
    EXPECT_EQ(m_tray->GetIconRect(&r), E_FAIL);
}

// A bus that takes the connection and never answers holds the add on the
// task thread; the UI thread's next changes do not wait for it.
// A session bus that takes connections and never answers: an add waits on it.
class SilentBus {
public:
    ~SilentBus() { Close(); }
    void Listen(const std::string& path) {
        m_path = path;
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(m_listener, 4), 0);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
    }
    // Until the add has connected and spoken; it then waits for an answer.
    void AwaitHello() {
        pollfd p{m_listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the add never connected";
        m_conn = ::accept(m_listener, nullptr, nullptr);
        ASSERT_GE(m_conn, 0);
        char hello[64];
        pollfd c{m_conn, POLLIN, 0};
        ASSERT_EQ(::poll(&c, 1, 10000), 1);
        ASSERT_GT(::read(m_conn, hello, sizeof hello), 0);
    }
    // The bus goes away: the waiting add gives up.
    void Close() {
        if (m_conn >= 0) ::close(m_conn);
        if (m_listener >= 0) ::close(m_listener);
        if (!m_path.empty()) ::unlink(m_path.c_str());
        m_conn = m_listener = -1;
        m_path.clear();
    }

private:
    std::string m_path;
    int m_listener = -1;
    int m_conn = -1;
};

TEST_F(ShellSvcTray, AnAddWaitingForTheDesktopDoesNotHoldTheUiThread) {
    testsupport::TempDir dir;
    SilentBus bus;
    ASSERT_NO_FATAL_FAILURE(bus.Listen(dir.path() + "/bus"));
    ASSERT_EQ(m_tray->SetIcon(Solid(0xFF0000FF), true), S_OK);
    ASSERT_NO_FATAL_FAILURE(bus.AwaitHello());

    EXPECT_EQ(m_tray->SetIcon(Solid(0xFF00FF00), true), S_OK);
    m_tray->SetTip(u"still here");
    EXPECT_EQ(LogCount("Final Result"), 0u) << "the UI thread waited for the add";

    // The bus goes away: the add gives up and the program goes on without an icon.
    bus.Close();
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("No notification-area icon") == 1; }));
}

// Removing the icon (as the main window does when it closes) while an add
// waits for the bus returns at once; the add, once it ends, leaves nothing.
TEST_F(ShellSvcTray, RemovingTheIconWhileAnAddWaitsForTheDesktopDoesNotWait) {
    testsupport::TempDir dir;
    SilentBus bus;
    ASSERT_NO_FATAL_FAILURE(bus.Listen(dir.path() + "/bus"));
    ASSERT_EQ(m_tray->SetIcon(Solid(0xFF0000FF), true), S_OK);
    ASSERT_NO_FATAL_FAILURE(bus.AwaitHello());

    // Only a bound for a removal that waits (then the bus is taken away so
    // that it returns and the test can fail).
    std::mutex lock;
    std::condition_variable cv;
    bool removed = false, released = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> g(lock);
        if (cv.wait_for(g, std::chrono::seconds(10), [&] { return removed; })) return;
        released = true;
        bus.Close();
    });
    EXPECT_EQ(m_tray->RemoveIcon(), S_OK);
    {
        std::lock_guard<std::mutex> g(lock);
        removed = true;
    }
    cv.notify_one();
    guard.join();
    EXPECT_FALSE(released) << "the removal waited for the add";
    EXPECT_EQ(m_tray->GetRecord(), nullptr);

    bus.Close();
    // The add ends without an icon and without its repeats: it was removed.
    static std::atomic<bool> ran{false};
    ran = false;
    ASSERT_EQ(ThreadTask_Post([](void*) { ran = true; }, nullptr, 0), 1);
    ASSERT_TRUE(svctest::RunUntil([] { return ran.load(); })) << "the add never ended";
    EXPECT_EQ(Shell_NotifyIconServiceName(m_receiver, CTaskTray::kIconId), "");
    EXPECT_EQ(LogCount("Final Result"), 0u);
}

TEST_F(ShellSvcTray, SetsShowAnimateAndFallBack) {
    const HICON stat = Solid(0xFF000000);
    m_tray->SetIcon(stat, true);
    const HICON a = Solid(0xFF110000), b = Solid(0xFF220000), c = Solid(0xFF330000);
    uint32_t one = 0, two = 0;
    ASSERT_EQ(m_tray->AddIconSet(&a, 1, true, 100, &one), S_OK);
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(m_tray->GetCurrentSetId(), one) << "the first set shows at once";
    EXPECT_EQ(m_tray->GetRecord()->hIcon, a);
    EXPECT_FALSE(m_tray->IsAnimating()) << "a set of one icon is still";
    const HICON frames[2] = {b, c};
    ASSERT_EQ(m_tray->AddIconSet(frames, 2, true, 500, &two), S_OK);
    EXPECT_EQ(two, 2u);
    EXPECT_EQ(m_tray->GetCurrentSetId(), one) << "a second set does not switch";

    ASSERT_EQ(m_tray->ShowIconSet(two), S_OK);
    EXPECT_TRUE(m_tray->IsAnimating());
    EXPECT_EQ(m_tray->GetRecord()->hIcon, b);
    ASSERT_TRUE(svctest::Advance(*m_clock, 500));
    EXPECT_EQ(m_tray->GetRecord()->hIcon, c);
    ASSERT_TRUE(svctest::Advance(*m_clock, 500));
    EXPECT_EQ(m_tray->GetRecord()->hIcon, b);
    ASSERT_TRUE(svctest::Advance(*m_clock, 250));
    EXPECT_EQ(m_tray->GetRecord()->hIcon, b) << "frames keep the set's interval";

    // The first icon stops the animation.
    ASSERT_EQ(m_tray->ShowFirstIcon(two), S_OK);
    EXPECT_FALSE(m_tray->IsAnimating());
    ASSERT_TRUE(svctest::Advance(*m_clock, 2000));
    EXPECT_EQ(m_tray->GetRecord()->hIcon, b);
    EXPECT_EQ(m_tray->ShowIconSet(77), E_FAIL);
    EXPECT_EQ(m_tray->GetRecord()->hIcon, stat) << "an unknown set shows the static icon";

    EXPECT_EQ(m_tray->RemoveIconSet(77), S_OK);
    EXPECT_EQ(m_tray->RemoveIconSet(one), S_OK);
    EXPECT_EQ(m_tray->GetSetCount(), 1u);
    EXPECT_EQ(GetTrayIconImage(a), nullptr) << "owned icons go with their set";
    ASSERT_EQ(m_tray->ShowIconSet(two), S_OK);
    EXPECT_EQ(m_tray->RemoveIconSet(two), S_OK);
    EXPECT_FALSE(m_tray->IsAnimating());
    EXPECT_EQ(m_tray->GetRecord()->hIcon, stat) << "the last set gone, the static icon is back";
}

TEST_F(ShellSvcTray, HiddenChangesReachOnlyTheRecord) {
    m_tray->SetTip(u"first");
    m_tray->SetIcon(Solid(0xFF0000FF), true);
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("Final Result") == 1; }));
    ASSERT_EQ(m_tray->ShowIcon(false), S_OK);
    bool shown = true;
    m_tray->GetState(&shown);
    EXPECT_FALSE(shown);
    ASSERT_NE(m_tray->GetRecord(), nullptr) << "a hidden icon keeps its record";
    const HICON later = Solid(0xFF00FF00);
    m_tray->SetIcon(later, true);
    m_tray->SetTip(std::u16string(200, u'y').c_str());
    EXPECT_EQ(m_tray->GetRecord()->hIcon, later);
    EXPECT_EQ(std::u16string(m_tray->GetRecord()->szTip), std::u16string(127, u'y')) << "127 characters reach the desktop";
    // Nothing was queued for the desktop while hidden.
    os::RealSleep(20);
    EXPECT_EQ(LogCount("Final Result"), 1u);
    ASSERT_EQ(m_tray->ShowIcon(true), S_OK);
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("Final Result") == 2; }));
    EXPECT_EQ(m_tray->GetRecord()->hIcon, later) << "shown again with the latest icon";
    EXPECT_EQ(std::u16string(m_tray->GetRecord()->szTip), std::u16string(127, u'y'));

    EXPECT_EQ(m_tray->EnableTip(true), S_FALSE);
    EXPECT_EQ(m_tray->EnableTip(false), S_OK);
    EXPECT_EQ(m_tray->GetRecord()->szTip[0], u'\0');
    m_tray->SetTip(u"while off");
    EXPECT_EQ(m_tray->GetRecord()->szTip[0], u'\0');
    EXPECT_EQ(m_tray->EnableTip(true), S_OK);
    EXPECT_EQ(std::u16string(m_tray->GetRecord()->szTip), u"while off");
}

TEST_F(ShellSvcTray, ClicksReachTheSinkOnceSeparated) {
    // One click: reported as the button coming up, one double-click time later.
    Post(WM_LBUTTONDOWN);
    Post(WM_LBUTTONUP);
    svctest::Pump();
    EXPECT_TRUE(m_host.messages.empty());
    ASSERT_TRUE(svctest::Advance(*m_clock, kTrayDoubleClickMs));
    ASSERT_EQ(m_host.messages.size(), 1u);
    EXPECT_EQ(m_host.messages[0], std::make_pair(1u, uint32_t(WM_LBUTTONUP)));
    // Two clicks within the time: one double click and no single click.
    m_host.messages.clear();
    Post(WM_LBUTTONDOWN);
    Post(WM_LBUTTONUP);
    Post(WM_LBUTTONDBLCLK);
    Post(WM_LBUTTONUP);
    ASSERT_TRUE(svctest::RunUntil([&] { return !m_host.messages.empty(); }));
    ASSERT_TRUE(svctest::Advance(*m_clock, 2 * kTrayDoubleClickMs));
    EXPECT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_LBUTTONDBLCLK}}));
    // Right button and other messages go on at once; the receiver eats its own RBUTTONUP.
    m_host.messages.clear();
    Post(WM_RBUTTONDOWN);
    Post(WM_RBUTTONUP);
    Post(WM_MOUSEMOVE);
    ASSERT_TRUE(os::PostMessage(m_receiver, WM_RBUTTONUP, 0, 0));
    ASSERT_TRUE(os::PostMessage(m_receiver, WM_TRAY_MENUCOMMAND, 102, 1));
    ASSERT_TRUE(svctest::RunUntil([&] { return !m_host.commands.empty(); }));
    EXPECT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{
                                   {1, WM_RBUTTONDOWN}, {1, WM_RBUTTONUP}, {1, WM_MOUSEMOVE}}));
    EXPECT_EQ(m_host.commands, (std::vector<uint32_t>{102}));
}

TEST_F(ShellSvcTray, ASinkMayReleaseTheTrayWhileItIsTold) {
    struct Releaser {
        ITaskTray* tray = nullptr;
        int calls = 0;
        HRESULT OnTrayMessage(uint32_t, uint32_t) {
            ++calls;
            if (tray) {
                tray->SetSink(nullptr);
                tray->RemoveIcon();
                tray->Release();
                tray = nullptr;
            }
            return S_OK;
        }
    } r;
    CComSinkPtr<CTaskTrayCallBack<Releaser>> sink{&r};
    sink->m_pfnOnTrayMessage = &Releaser::OnTrayMessage;
    r.tray = m_pTray;
    m_tray->SetSink(sink.Get());
    m_tray->SetIcon(Solid(0xFF0000FF), true);
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("No notification-area icon") == 1; }));
    m_pTray = nullptr;  // the sink owns it now
    Post(WM_RBUTTONDOWN);
    ASSERT_TRUE(svctest::RunUntil([&] { return r.calls == 1; }));
    EXPECT_EQ(r.tray, nullptr);
    EXPECT_FALSE(os::IsWindow(m_receiver)) << "the receiver went with the tray";
    EXPECT_EQ(r.calls, 1) << "a tray taking itself down reports nothing";
}

TEST_F(ShellSvcTray, AReceiverDestroyedFromOutsideTellsTheSink) {
    ASSERT_TRUE(os::DestroyWindow(m_receiver));
    EXPECT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}}));
    os::WindowHandle h = 0;
    EXPECT_EQ(m_tray->GetReceiver(&h), E_NOINTERFACE);
}

TEST_F(ShellSvcTray, PopupsOpenWhereTheyFit) {
    struct Case {
        int cx, cy;
        int32_t placement;
        HRESULT hr;
    } cases[] = {
        {1900, 1060, TRAY_POPUP_BR, S_OK},  // bottom-right panel
        {20, 1060, TRAY_POPUP_BL, S_OK},    // bottom-left
        {20, 20, TRAY_POPUP_TL, S_OK},      // top-left
        {1900, 20, TRAY_POPUP_TR, S_OK},    // top-right
        {960, 540, TRAY_POPUP_BR, S_OK},    // the first that fits wins
        {1900, 1060, 0, E_FAIL},            // a popup larger than the screen
    };
    for (const Case& c : cases) {
        int32_t p = -1;
        const int w = c.hr == E_FAIL ? 4000 : 260, h = c.hr == E_FAIL ? 4000 : 120;
        EXPECT_EQ(CTaskTray::PlacePopup(c.cx, c.cy, w, h, 1920, 1080, &p), c.hr) << c.cx << "," << c.cy;
        if (c.hr == S_OK) {
            EXPECT_EQ(p, c.placement) << c.cx << "," << c.cy;
        }
    }
    // No icon point known: the screen's corner, bottom right headless.
    int32_t p = -1;
    EXPECT_EQ(m_tray->GetPopupPlacement(260, 120, &p), S_OK);
    EXPECT_EQ(p, TRAY_POPUP_BR);
}

TEST_F(ShellSvcTray, NothingIsLeftWhenAHiddenTrayIsReleased) {
    const HICON frames[2] = {Solid(1), Solid(2)};
    uint32_t id = 0;
    m_tray->SetIcon(Solid(3), true);
    m_tray->AddIconSet(frames, 2, true, 100, &id);
    m_tray->ShowIcon(false);
    EXPECT_GT(TrayIconCount(), m_baseIcons);
    m_tray->SetSink(nullptr);
    m_pTray->Release();  // without RemoveIcon
    m_pTray = nullptr;
    EXPECT_EQ(TrayIconCount(), m_baseIcons);
}

}  // namespace
