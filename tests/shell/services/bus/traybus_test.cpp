// The notification-area icon on a private session bus: dbus-run-session runs
// our watcher (sniwatcher.cpp), which records what registers and clicks,
// opens the menu and reads the icon's properties as a desktop does.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrstring.h"
#include "platform/ui/app.h"
#include "platform/ui/window.h"
#include "shell/services/TaskTray.h"
#include "tests/shell/services/svc_testing.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace {

// What the main window does with the icon's messages: a click brings its window up.
class Host {
public:
    HRESULT OnTrayMessage(uint32_t id, uint32_t msg) {
        messages.emplace_back(id, msg);
        if (msg == WM_LBUTTONUP || msg == WM_LBUTTONDBLCLK) {
            if (!window) window = ui::MakeRef<ui::Window>();
            window->ShowWindow(true);
            window->BringToFront();
        }
        return S_OK;
    }
    HRESULT OnTrayMenuCommand(uint32_t command) {
        commands.push_back(command);
        return S_OK;
    }
    std::vector<std::pair<uint32_t, uint32_t>> messages;
    std::vector<uint32_t> commands;
    ui::Ref<ui::Window> window;
};

HICON Solid(uint32_t argb) {
    std::vector<uint32_t> px(16 * 16, argb);
    return CreateTrayIcon(16, 16, px.data());
}

// What the watcher's "prop IconPixmap" says of a Solid icon: its size and the
// FNV-1a hash of its pixels in network byte order.
std::string PictureOf(uint32_t argb) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 16 * 16; ++i)
        for (int shift = 24; shift >= 0; shift -= 8) h = (h ^ uint8_t(argb >> shift)) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", h);
    return std::string("ok 16x16:") + buf;
}

class ShellSvcTrayBus : public ::testing::Test {
protected:
    void SetUp() override {
        ui::InitOptions o;
        o.useSdl = false;
        ASSERT_TRUE(ui::Init(o));
        ZRLog_SetSink([this](uint32_t, const std::string& module, const std::string& line) {
            std::lock_guard<std::mutex> g(m_logLock);
            if (module == "TaskTray") m_log.push_back(line);
        });
        m_sink->m_pfnOnTrayMessage = &Host::OnTrayMessage;
        m_sink->m_pfnOnTrayMenuCommand = &Host::OnTrayMenuCommand;
    }
    void TearDown() override {
        if (m_tray) {
            m_tray->SetSink(nullptr);
            m_tray->RemoveIcon();
            m_tray->Release();
        }
        m_host.window = nullptr;
        ZRTimer::Reset();
        ZRLog_SetSink(nullptr);
        if (m_bus) m_bus->Stop();
        EndDaemon();
        ui::Shutdown();
    }
    // A private bus with the watcher on it; the tray's connections go there.
    void StartBus(bool withWatcher = true, const char* option = nullptr) {
        std::vector<std::string> args = {"--", CAMVALE_SNIWATCHER};
        if (!withWatcher) args.push_back("--no-name");
        if (option) args.push_back(option);
        // The daemon inherits this mark, so the one of this run is known for sure.
        m_mark = std::to_string(::getpid()) + "-" + std::to_string(++s_runs);
        ::setenv("CAMVALE_TRAYBUS_RUN", m_mark.c_str(), 1);
        m_bus = std::make_unique<testsupport::LocalSvcProcess>("/usr/bin/dbus-run-session", args);
        ASSERT_TRUE(m_bus->Start());
        std::string address = m_bus->Command("address");
        ASSERT_EQ(address.rfind("ok ", 0), 0u) << address;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.substr(3).c_str(), 1);
        const std::string daemon = m_bus->Command("daemon");
        ASSERT_EQ(daemon.rfind("ok ", 0), 0u) << daemon;
        m_daemon = std::atoi(daemon.c_str() + 3);
    }
    // dbus-run-session ends its daemon when the watcher quits, but on a loaded
    // machine one has been seen to stay: it holds the test's output open, and
    // ctest then waits for it until the test's time-out.
    void EndDaemon() {
        if (m_daemon <= 0) return;
        std::ifstream env("/proc/" + std::to_string(m_daemon) + "/environ");
        const std::string vars((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (vars.find(std::string("CAMVALE_TRAYBUS_RUN=") + m_mark + '\0') != std::string::npos) {
            ::kill(m_daemon, SIGTERM);
            ::kill(m_daemon, SIGCONT);  // one a failed test left stopped
        }
        m_daemon = 0;
    }
    void MakeTray() {
        ASSERT_EQ(CreateTaskTray(&m_tray), S_OK);
        ASSERT_EQ(m_tray->SetSink(m_sink.Get()), S_OK);
        ASSERT_EQ(m_tray->GetReceiver(&m_receiver), S_OK);
        m_tray->SetTip(u"Camvale");
    }
    std::string Watcher(const std::string& line) { return m_bus->Command(line); }
    int Items() { return m_bus->Count("items"); }
    bool WaitItems(int n) {
        return svctest::RunUntil([&] { return Items() == n; });
    }
    // The watcher has the icon and the icon has the watcher's answer.
    bool WaitRegistered() {
        return svctest::RunUntil([&] { return !Shell_NotifyIconServiceName(m_receiver, 1).empty() && Items() == 1; });
    }
    size_t LogCount(const std::string& text) {
        std::lock_guard<std::mutex> g(m_logLock);
        size_t n = 0;
        for (const auto& l : m_log) n += l.find(text) != std::string::npos;
        return n;
    }
    int Registrations() {
        std::string log = Watcher("log");
        int n = 0;
        for (size_t at = 0; (at = log.find(" reg:", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    testsupport::ScopedManualClock m_clock;
    std::unique_ptr<testsupport::LocalSvcProcess> m_bus;
    static inline int s_runs = 0;
    std::string m_mark;
    pid_t m_daemon = 0;
    Host m_host;
    CComSinkPtr<CTaskTrayCallBack<Host>> m_sink{&m_host};
    ITaskTray* m_tray = nullptr;
    os::WindowHandle m_receiver = 0;
    std::mutex m_logLock;
    std::vector<std::string> m_log;
};

TEST_F(ShellSvcTrayBus, TheIconRegistersAndAClickBringsTheWindowUp) {
    StartBus();
    MakeTray();
    const HICON icon = Solid(0xFF2F80ED);
    ASSERT_EQ(m_tray->SetIcon(icon, true), S_OK);
    ASSERT_TRUE(WaitRegistered());
    const std::string name = Shell_NotifyIconServiceName(m_receiver, 1);
    EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << name;
    EXPECT_EQ(Watcher("items"), "ok 1 " + name);
    EXPECT_EQ(Watcher("prop Title"), "ok Camvale");
    EXPECT_EQ(Watcher("prop ToolTip"), "ok Camvale");
    EXPECT_EQ(Watcher("prop Status"), "ok Active");
    EXPECT_EQ(Watcher("prop IconPixmap").rfind("ok 16x16:", 0), 0u);
    EXPECT_TRUE(svctest::RunUntil([&] { return LogCount("Recreate TaskTray 0 Times And Final Result is 1.") == 1; }));

    // One click: the window comes up one double-click time later.
    ASSERT_EQ(Watcher("activate 1700 1050"), "ok");
    ASSERT_TRUE(svctest::RunUntil([] { return os::PostedMessageCount() == 0; }));
    EXPECT_TRUE(m_host.messages.empty());
    ASSERT_TRUE(svctest::Advance(*m_clock, kTrayDoubleClickMs));
    ASSERT_TRUE(svctest::RunUntil([&] { return !m_host.messages.empty(); }));
    EXPECT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_LBUTTONUP}}));
    ASSERT_NE(m_host.window.get(), nullptr);
    EXPECT_TRUE(m_host.window->IsWindowShown());
    // The desktop's point is where popups open.
    TrayRect r;
    ASSERT_EQ(m_tray->GetIconRect(&r), S_OK);
    EXPECT_EQ((r.left + r.right) / 2, 1700);
    EXPECT_EQ((r.top + r.bottom) / 2, 1050);

    // Two clicks in a row: one double click.
    m_host.messages.clear();
    ASSERT_EQ(Watcher("activate 1700 1050"), "ok");
    ASSERT_EQ(Watcher("activate 1700 1050"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return !m_host.messages.empty(); }));
    ASSERT_TRUE(svctest::Advance(*m_clock, 2 * kTrayDoubleClickMs));
    EXPECT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_LBUTTONDBLCLK}}));

    // Without a menu of ours a right click comes to the main window.
    m_host.messages.clear();
    EXPECT_EQ(Watcher("prop Menu").rfind("err", 0), 0u);
    ASSERT_EQ(Watcher("context 1700 1050"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return m_host.messages.size() == 2; }));
    EXPECT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_RBUTTONDOWN}, {1, WM_RBUTTONUP}}));
}

// With SDL running (its offscreen driver, whose pointer stays at 0, 0) the
// receiver can watch the pointer once a click told where the icon is (a
// square around the clicked point). It does so only while the owner wants the
// hover or the pointer was last seen on the icon.
class ShellSvcTrayPointer : public ShellSvcTrayBus {
protected:
    void SetUp() override {
        ShellSvcTrayBus::SetUp();
        ui::Shutdown();
        ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ui::InitOptions o;
        o.useSdl = true;
        if (!ui::Init(o)) GTEST_SKIP() << "no SDL video driver";
    }
    // A click on the icon at (x, y), reported one double-click time later.
    void Click(int x, int y) {
        m_host.messages.clear();
        ASSERT_EQ(Watcher("activate " + std::to_string(x) + " " + std::to_string(y)), "ok");
        ASSERT_TRUE(svctest::RunUntil([] { return os::PostedMessageCount() == 0; }));
        ASSERT_TRUE(svctest::Advance(*m_clock, kTrayDoubleClickMs));
        ASSERT_TRUE(svctest::RunUntil([&] { return !m_host.messages.empty(); }));
        ASSERT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_LBUTTONUP}}));
        m_host.messages.clear();
    }
};

TEST_F(ShellSvcTrayPointer, ThePointerIsWatchedOnlyWhileTheHoverIsWantedOrItIsOnTheIcon) {
    StartBus();
    MakeTray();
    ASSERT_EQ(m_tray->SetIcon(Solid(0xFF2F80ED), true), S_OK);
    ASSERT_TRUE(WaitRegistered());
    auto* tray = static_cast<CTaskTray*>(m_tray);

    // The icon's place is known, but nobody wants the hover: nothing is watched.
    ASSERT_NO_FATAL_FAILURE(Click(500, 500));
    EXPECT_FALSE(tray->IsWatchingPointer());
    // Wanted: watched; given up while the pointer is off the icon: no longer.
    ASSERT_EQ(m_tray->SetHoverWatch(true), S_OK);
    EXPECT_TRUE(tray->IsWatchingPointer());
    ASSERT_TRUE(svctest::Advance(*m_clock, CTrayRecverWnd::kPointerPollMs));
    EXPECT_TRUE(m_host.messages.empty()) << "the pointer is not on the icon";
    ASSERT_EQ(m_tray->SetHoverWatch(false), S_OK);
    EXPECT_FALSE(tray->IsWatchingPointer());

    // The icon under the pointer: the hover is reported, and the pointer is
    // still watched after the hover is given up, until it is seen off the
    // icon (here the icon moved away).
    ASSERT_NO_FATAL_FAILURE(Click(5, 5));
    EXPECT_FALSE(tray->IsWatchingPointer());
    ASSERT_EQ(m_tray->SetHoverWatch(true), S_OK);
    ASSERT_TRUE(svctest::Advance(*m_clock, CTrayRecverWnd::kPointerPollMs));
    EXPECT_EQ(m_host.messages, (std::vector<std::pair<uint32_t, uint32_t>>{{1, WM_MOUSEMOVE}}));
    ASSERT_EQ(m_tray->SetHoverWatch(false), S_OK);
    EXPECT_TRUE(tray->IsWatchingPointer());
    ASSERT_NO_FATAL_FAILURE(Click(500, 500));
    ASSERT_TRUE(svctest::Advance(*m_clock, CTrayRecverWnd::kPointerPollMs));
    EXPECT_FALSE(tray->IsWatchingPointer());
}

TEST_F(ShellSvcTrayBus, AWatcherThatReadsTheIconBeforeItAnswersGetsItsAnswer) {
    StartBus(true, "--ask-first");
    MakeTray();
    m_tray->SetIcon(Solid(0xFF2F80ED), true);
    ASSERT_TRUE(WaitRegistered());
    const std::string log = Watcher("log");
    EXPECT_NE(log.find("title:Camvale reg:" + Shell_NotifyIconServiceName(m_receiver, 1)), std::string::npos) << log;
}

TEST_F(ShellSvcTrayBus, TheMenusItemsWork) {
    StartBus();
    MakeTray();
    const std::vector<TrayMenuItem> signedIn = {{100, u"Open Camvale", false, true, false},
                                                {0, u"-", false, false, true},
                                                {101, u"Settings_and_more", true, false, false},
                                                {0, u"-", false, false, true},
                                                {102, u"Quit", false, false, false}};
    ASSERT_EQ(m_tray->SetMenu(signedIn.data(), signedIn.size()), S_OK);
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(WaitRegistered());
    EXPECT_EQ(Watcher("prop Menu"), "ok /MenuBar");
    EXPECT_EQ(Watcher("menu"), "ok 1:Open Camvale:1|2:-|3:Settings__and__more:0|4:-|5:Quit:1");
    ASSERT_EQ(Watcher("click 5"), "ok");
    ASSERT_EQ(Watcher("click 3"), "ok");  // disabled: nothing
    ASSERT_EQ(Watcher("click 2"), "ok");  // a separator: nothing
    ASSERT_EQ(Watcher("click 1"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return m_host.commands.size() == 2; }));
    EXPECT_EQ(m_host.commands, (std::vector<uint32_t>{102, 100}));
    // The menu opening lets the main window bring it up to date.
    ASSERT_EQ(Watcher("abouttoshow"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return m_host.messages.size() == 2; }));
    EXPECT_EQ(m_host.messages.back(), std::make_pair(1u, uint32_t(WM_RBUTTONUP)));
    const std::vector<TrayMenuItem> relogin = {{105, u"Sign in again", false, true, false},
                                               {0, u"-", false, false, true},
                                               {102, u"Quit", false, false, false}};
    ASSERT_EQ(m_tray->SetMenu(relogin.data(), relogin.size()), S_OK);
    ASSERT_TRUE(svctest::RunUntil([&] { return Watcher("menu") == "ok 1:Sign in again:1|2:-|3:Quit:1"; }));
    EXPECT_NE(Watcher("signals").find("layout=1"), std::string::npos);
    ASSERT_EQ(Watcher("click 1"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return m_host.commands.size() == 3; }));
    EXPECT_EQ(m_host.commands.back(), 105u);
}

TEST_F(ShellSvcTrayBus, IconAndTipChangesReachTheDesktop) {
    StartBus();
    MakeTray();
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(WaitRegistered());
    const std::string still = Watcher("prop IconPixmap");
    m_tray->SetTip(u"Camvale - signed in");
    ASSERT_TRUE(svctest::RunUntil([&] { return Watcher("prop ToolTip") == "ok Camvale - signed in"; }));
    // The signing-in animation: two frames, 500 ms apart.
    const HICON frames[2] = {Solid(0xFFFF0000), Solid(0xFF00FF00)};
    uint32_t set = 0;
    ASSERT_EQ(m_tray->AddIconSet(frames, 2, true, 500, &set), S_OK);
    ASSERT_TRUE(svctest::RunUntil([&] { return Watcher("prop IconPixmap") != still; }));
    const std::string first = Watcher("prop IconPixmap");
    ASSERT_TRUE(svctest::Advance(*m_clock, 500));
    ASSERT_TRUE(svctest::RunUntil([&] { return Watcher("prop IconPixmap") != first; }));
    ASSERT_TRUE(svctest::Advance(*m_clock, 500));
    ASSERT_TRUE(svctest::RunUntil([&] { return Watcher("prop IconPixmap") == first; }));
    m_tray->RemoveIconSet(set);
    ASSERT_TRUE(svctest::RunUntil([&] { return Watcher("prop IconPixmap") == still; }));
    std::string signals = Watcher("signals");
    EXPECT_EQ(signals.find("icon=0"), std::string::npos) << signals;
    EXPECT_EQ(signals.find("tooltip=0"), std::string::npos) << signals;
}

TEST_F(ShellSvcTrayBus, RemovalIsFinal) {
    StartBus();
    MakeTray();
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(WaitRegistered());
    const std::string name = Shell_NotifyIconServiceName(m_receiver, 1);
    ASSERT_EQ(m_tray->RemoveIcon(), S_OK);
    ASSERT_TRUE(WaitItems(0));
    EXPECT_NE(Watcher("log").find("unreg:" + name), std::string::npos);
    // Nothing queued before brings it back: retries, timers, a watcher that comes again.
    ASSERT_TRUE(svctest::AdvanceSeconds(*m_clock, 10));
    ASSERT_EQ(Watcher("release"), "ok");
    ASSERT_EQ(Watcher("claim"), "ok");
    ASSERT_TRUE(svctest::AdvanceSeconds(*m_clock, 5));
    os::RealSleep(50);
    svctest::Pump();
    EXPECT_EQ(Items(), 0);
    EXPECT_EQ(Registrations(), 1);
}

TEST_F(ShellSvcTrayBus, WithoutAWatcherTheProgramGoesOnAndTheIconComesWhenOneAppears) {
    StartBus(false);
    MakeTray();
    m_tray->SetIcon(Solid(0xFF000000), true);
    // Both lines come from the task thread, the second after the first.
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("No notification-area icon") == 1; }));
    EXPECT_EQ(LogCount("Recreate TaskTray 15 Times And Final Result is 0."), 1u);
    EXPECT_EQ(LogCount("No notification-area icon (no StatusNotifierWatcher on the session bus"), 1u);
    ASSERT_EQ(Watcher("claim"), "ok");
    ASSERT_TRUE(WaitRegistered()) << "the icon is added once a watcher is there";
    EXPECT_EQ(Registrations(), 1);
}

TEST_F(ShellSvcTrayBus, AnIconRemovedWhileNoWatcherIsThereStaysRemoved) {
    StartBus(false);
    MakeTray();
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("Final Result") == 1; }));
    m_tray->RemoveIcon();
    ASSERT_EQ(Watcher("claim"), "ok");
    ASSERT_TRUE(svctest::AdvanceSeconds(*m_clock, 5));
    os::RealSleep(50);
    svctest::Pump();
    EXPECT_EQ(Items(), 0);
    EXPECT_EQ(Registrations(), 0);
}

TEST_F(ShellSvcTrayBus, AfterTheWatcherRestartsTheIconComesBackByItself) {
    StartBus();
    MakeTray();
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(WaitRegistered());
    const std::string first = Shell_NotifyIconServiceName(m_receiver, 1);
    ASSERT_EQ(Watcher("release"), "ok");
    ASSERT_EQ(Watcher("claim"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] {
        std::string now = Shell_NotifyIconServiceName(m_receiver, 1);
        return !now.empty() && now != first && Items() == 1;
    }));
    EXPECT_EQ(Registrations(), 2);
    EXPECT_EQ(Watcher("items"), "ok 1 " + Shell_NotifyIconServiceName(m_receiver, 1));
}

// Sockets of this process: the icon's bus connection is one more.
size_t SocketCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0;
    }
    return n;
}

// A menu set while the icon's connection is still being made (the task
// thread is in the middle of its add) is the menu the desktop gets.
TEST_F(ShellSvcTrayBus, AMenuSetWhileTheIconConnectsIsTheOneShown) {
    StartBus();
    MakeTray();
    const std::vector<TrayMenuItem> before = {{100, u"Open Camvale", false, true, false},
                                              {102, u"Quit", false, false, false}};
    const std::vector<TrayMenuItem> after = {{105, u"Sign in again", false, true, false},
                                             {102, u"Quit", false, false, false}};
    ASSERT_EQ(m_tray->SetMenu(before.data(), before.size()), S_OK);
    const size_t sockets = SocketCount();
    // The bus holds still: the add waits with its connection half made.
    ASSERT_EQ(::kill(m_daemon, SIGSTOP), 0);
    m_tray->SetIcon(Solid(0xFF000000), true);
    const bool connecting = svctest::RunUntil([&] { return SocketCount() > sockets; });
    m_tray->SetMenu(after.data(), after.size());
    ASSERT_EQ(::kill(m_daemon, SIGCONT), 0);
    ASSERT_TRUE(connecting);
    ASSERT_TRUE(WaitRegistered());
    EXPECT_EQ(Watcher("menu"), "ok 1:Sign in again:1|2:Quit:1");
    ASSERT_EQ(Watcher("click 1"), "ok");
    ASSERT_TRUE(svctest::RunUntil([&] { return !m_host.commands.empty(); }));
    EXPECT_EQ(m_host.commands, std::vector<uint32_t>{105});
}

// A desktop of its own connection that reads and clicks the icon as fast as
// the bus lets it; calls run one at a time and a failed one is kept as text.
class Desktop {
public:
    explicit Desktop(std::string item) : m_item(std::move(item)) {}
    ~Desktop() {
        if (!m_conn) return;
        dbus_connection_close(m_conn);
        dbus_connection_unref(m_conn);
    }
    bool Open() {
        DBusError e;
        dbus_error_init(&e);
        m_conn = dbus_connection_open_private(std::getenv("DBUS_SESSION_BUS_ADDRESS"), &e);
        if (m_conn && !dbus_bus_register(m_conn, &e)) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
            m_conn = nullptr;
        }
        dbus_error_free(&e);
        return m_conn != nullptr;
    }
    // One round: the item's properties, a click and a right click at x,y, the
    // menu's layout and a click on its first entry.
    void Round(int32_t x, int32_t y) {
        const char* itemIface = "org.kde.StatusNotifierItem";
        const char* pixmap = "IconPixmap";
        Call("/StatusNotifierItem", DBUS_INTERFACE_PROPERTIES, "GetAll", DBUS_TYPE_STRING, &itemIface,
             DBUS_TYPE_INVALID);
        Call("/StatusNotifierItem", DBUS_INTERFACE_PROPERTIES, "Get", DBUS_TYPE_STRING, &itemIface, DBUS_TYPE_STRING,
             &pixmap, DBUS_TYPE_INVALID);
        Call("/StatusNotifierItem", itemIface, "Activate", DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y,
             DBUS_TYPE_INVALID);
        Call("/StatusNotifierItem", itemIface, "ContextMenu", DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y,
             DBUS_TYPE_INVALID);
        int32_t root = 0, depth = -1;
        const char** none = nullptr;
        Call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", DBUS_TYPE_INT32, &root, DBUS_TYPE_INT32, &depth,
             DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &none, 0, DBUS_TYPE_INVALID);
        DBusMessage* click = dbus_message_new_method_call(m_item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event");
        DBusMessageIter it, v;
        dbus_message_iter_init_append(click, &it);
        const int32_t first = 1, zero = 0;
        const uint32_t when = 0;
        const char* kind = "clicked";
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &first);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &kind);
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &v);
        dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
        dbus_message_iter_close_container(&it, &v);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &when);
        Send(click, "Event");
    }
    int failures = 0;
    std::string firstFailure;

private:
    void Call(const char* path, const char* iface, const char* member, int type, ...) {
        DBusMessage* m = dbus_message_new_method_call(m_item.c_str(), path, iface, member);
        va_list args;
        va_start(args, type);
        dbus_message_append_args_valist(m, type, args);
        va_end(args);
        Send(m, member);
    }
    void Send(DBusMessage* m, const char* member) {
        DBusError e;
        dbus_error_init(&e);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_conn, m, 20000, &e);
        dbus_message_unref(m);
        if (reply) {
            dbus_message_unref(reply);
            return;
        }
        if (!failures++) firstFailure = std::string(member) + ": " + (e.message ? e.message : "no answer");
        dbus_error_free(&e);
    }
    std::string m_item;
    DBusConnection* m_conn = nullptr;
};

// The desktop's calls run on the icon's bus thread while the UI thread keeps
// changing the tip, the picture and the menu: every call is answered, every
// click and menu choice arrives once, and the last changes are what the
// desktop sees at the end.
TEST_F(ShellSvcTrayBus, TheDesktopUsesTheIconWhileTheProgramChangesIt) {
    StartBus();
    MakeTray();
    const std::vector<TrayMenuItem> menus[2] = {
        {{100, u"Open Camvale", false, true, false}, {0, u"-", false, false, true}, {102, u"Quit", false, false, false}},
        {{105, u"Sign in again", false, true, false}, {102, u"Quit", false, false, false}}};
    ASSERT_EQ(m_tray->SetMenu(menus[0].data(), menus[0].size()), S_OK);
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(WaitRegistered());
    constexpr int kRounds = 150;
    Desktop desktop(Shell_NotifyIconServiceName(m_receiver, 1));
    ASSERT_TRUE(desktop.Open());
    std::atomic<int> rounds{0};
    std::thread user([&] {
        for (int i = 0; i < kRounds; ++i, ++rounds) desktop.Round(100 + i, 200);
    });
    int turn = 0;
    for (; rounds < kRounds; ++turn) {
        m_tray->SetTip((u"Camvale " + ZRUtf8ToUtf16(std::to_string(turn))).c_str());
        m_tray->SetIcon(Solid(0xFF000000 | uint32_t(turn)), true);
        m_tray->SetMenu(menus[turn % 2].data(), menus[turn % 2].size());
        svctest::Pump();
        os::RealSleep(2);
    }
    user.join();
    EXPECT_EQ(desktop.failures, 0) << desktop.firstFailure;

    // Each round's menu click is one command of the menu shown then.
    ASSERT_TRUE(svctest::RunUntil([&] { return m_host.commands.size() >= size_t(kRounds); }));
    EXPECT_EQ(m_host.commands.size(), size_t(kRounds));
    for (uint32_t c : m_host.commands) EXPECT_TRUE(c == 100 || c == 105) << c;
    // The clock stands still: every second click is a double click.
    auto count = [&](uint32_t msg) {
        size_t n = 0;
        for (const auto& m : m_host.messages) n += m.second == msg;
        return n;
    };
    ASSERT_TRUE(svctest::RunUntil([&] { return count(WM_RBUTTONUP) >= size_t(kRounds); }));
    EXPECT_EQ(count(WM_RBUTTONUP), size_t(kRounds));
    EXPECT_EQ(count(WM_LBUTTONDBLCLK), size_t(kRounds / 2));
    TrayRect r;
    ASSERT_EQ(m_tray->GetIconRect(&r), S_OK);
    EXPECT_EQ((r.left + r.right) / 2, 100 + kRounds - 1);
    EXPECT_EQ((r.top + r.bottom) / 2, 200);

    // The last tip, picture and menu reach the desktop.
    const std::string tip = "ok Camvale " + std::to_string(turn - 1);
    EXPECT_TRUE(svctest::RunUntil([&] { return Watcher("prop ToolTip") == tip; })) << Watcher("prop ToolTip");
    const std::string menu = (turn - 1) % 2 ? "ok 1:Sign in again:1|2:Quit:1" : "ok 1:Open Camvale:1|2:-|3:Quit:1";
    EXPECT_TRUE(svctest::RunUntil([&] { return Watcher("menu") == menu; })) << Watcher("menu");
    const std::string picture = PictureOf(0xFF000000 | uint32_t(turn - 1));
    EXPECT_TRUE(svctest::RunUntil([&] { return Watcher("prop IconPixmap") == picture; }))
        << Watcher("prop IconPixmap") << " for " << picture;
}

// Where the icon looks for the bus when the environment names none: the
// user's bus in the runtime folder, and never one started through the display
// (such a bus has no watcher, and starting it may never return).
TEST_F(ShellSvcTrayBus, WithoutABusAddressTheUsersBusInTheRuntimeFolderIsUsed) {
    StartBus();
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const size_t at = address.find("unix:path="), end = address.find(',');
    ASSERT_EQ(at, 0u) << address;
    testsupport::TempDir runtime;
    ASSERT_EQ(::symlink(address.substr(10, end - 10).c_str(), (runtime.path() + "/bus").c_str()), 0);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    MakeTray();
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(WaitRegistered());
    EXPECT_EQ(Registrations(), 1);
}

TEST_F(ShellSvcTrayBus, WithNoBusAtAllNoneIsStarted) {
    testsupport::TempDir home;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    MakeTray();
    m_tray->SetIcon(Solid(0xFF000000), true);
    ASSERT_TRUE(svctest::RunUntil([&] { return LogCount("No notification-area icon") == 1; }));
    EXPECT_EQ(LogCount("No notification-area icon (no session bus)"), 1u);
    // A bus started through the display leaves its address under the home folder.
    struct stat st;
    EXPECT_NE(::stat((home.path() + "/.dbus").c_str(), &st), 0);
}

}  // namespace
