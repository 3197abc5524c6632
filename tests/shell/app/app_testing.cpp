/*
 * Supports the shell's tests with a small HTTP server on the loopback address, a base fixture that
 * runs the toolkit without SDL, and a fixture that puts the program's main window on top of it.
 * The server answers on its own thread until a byte in a pipe stops it. The base fixture sends
 * input straight into windows, and time moves only as its clock is advanced. Expected modal
 * windows wait in a queue, and a message that posts itself again looks for the first of them. The
 * main window fixture needs its engine pointer set before the window is made and cleared after the
 * window is gone.
 */
#include "app_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/baselib/filesystem.h"
#include "platform/baselib/stringbundle.h"
#include "platform/media/velmo.h"
#include "shell/app/StringBundles.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/picture_compare.h"

namespace apptest {

// An empty CAMVALE_TEST_ARTIFACTS counts as unset. A failure to make the folder is not reported
// here, as the error code is dropped.
std::string ArtifactDir() {
    const char* env = std::getenv("CAMVALE_TEST_ARTIFACTS");
    std::string d = env && *env ? env : std::string(CAMVALE_BUILD_DIR) + "/test_artifacts";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
}

bool MatchesReference(const gfx::Bitmap& picture, const std::string& name) {
    return shotcmp::MatchesReference(picture, kRefDir, name, ArtifactDir());
}

bool MatchesReferenceQuietly(const gfx::Bitmap& picture, const std::string& name) {
    return shotcmp::MatchesReference(picture, kRefDir, name, ArtifactDir(), true);
}

// ---- PictureServer ----

PictureServer::PictureServer(std::string picturePath, std::string sessionPrefix) : prefix_(std::move(sessionPrefix)) {
    std::vector<uint8_t> bytes;
    gfx::ReadFileBytes(picturePath, bytes);
    body_.assign(bytes.begin(), bytes.end());
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0)
        return;
    // The address was bound with port 0, so the kernel picked a free port; it is read back here
    // for Url().
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, as Serve() polls both the listening socket and the pipe from its
    // first pass.
    if (::pipe(stop_) != 0) return;
    thread_.Start("cv-test-serve", [this] { Serve(); });
}

PictureServer::~PictureServer() {
    // The byte wakes the poll in Serve(), which otherwise waits without limit. The join comes
    // before the closes, so that the thread is not left polling closed descriptors.
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    thread_.Join(10000);
    for (int fd : {listen_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
}

std::u16string PictureServer::Url() const {
    return ZRUtf8ToUtf16("http://127.0.0.1:" + std::to_string(port_) + "/validatecode.png");
}

void PictureServer::Serve() {
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // The stop pipe is looked at before the listening socket, so a stop wins over a connection
        // that is waiting.
        if (p[1].revents) return;
        int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[1024];
        // Reads up to the blank line that ends the request's header. A client that closes or stays
        // silent for five seconds ends the wait too, and the reply is still tried. The request
        // itself is not looked at: any path gets the picture.
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0) break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, size_t(n));
        }
        // The count makes each reply's session differ from the one before: with prefix "s" the
        // first is "s01", the 255th "sff" and the 256th "s00", where the two digits start again.
        int n = ++requests_;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", n & 0xFF);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\ngetylosession: " + prefix_ + hex +
                           "\r\nConnection: close\r\n\r\n";
        std::string out = head + body_;
        size_t off = 0;
        // A write may take only part of the reply, so the rest is sent from where it stopped.
        while (off < out.size()) {
            ssize_t w = ::write(c, out.data() + off, out.size() - off);
            if (w <= 0) break;
            off += size_t(w);
        }
        ::close(c);
    }
}

// ---- ShellTest ----

void ShellTest::SetUp() {
    ::setenv("XDG_DATA_HOME", dir.File("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.File("config").c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    os::SetClock(&clock);
    ASSERT_EQ(Util::Boot::InitPlatformCoreConfig(), S_OK);
    ui::InitOptions o;
    o.useSdl = false;
    o.scale = 1.0f;
    ASSERT_TRUE(ui::Init(o));
    ui::UseSkinFolder(kSkin);
    // The program's texts: the English bundle unless a test picks a language.
    Shell::UseStringBundle(kSkin + "/strings");
    Util::Misc::SetMainAndLogicThreadId(os::CurrentThreadId(), 0);
    Util::HV::SetCustomObjectFactory([](const zr::CLSID& c, const zr::IID& i, void** out) {
        return SUCCEEDED(Shell::CreateShellControl(c, i, out));
    });
    Shell::RegisterShellControls();
    // Each look for a modal window is one posted message: the loop runs
    // everything else between two looks.
    driver_ = os::CreateHiddenWindow("ModalDriver", "", [this](os::WindowHandle, uint32_t m, uintptr_t, intptr_t) {
        if (m == os::WM_USER + 1) DriveModals();
        return intptr_t(0);
    });
    // Addresses the program opens are recorded in urls and reported as opened, so a test can check
    // them and no browser starts.
    shellui::SetUrlOpenerForTest([this](const std::u16string& u) {
        urls.push_back(u);
        return true;
    });
}

// Call it after SetUp, which puts the English bundle in place.
void ShellTest::UseLanguage(const char* locale) {
    Shell::UseStringBundle(Shell::BundleFolder(kSkin + "/strings", locale));
}

// The pump with a condition that never holds runs for its full 5 ms, so messages still posted are
// handled while the driver window and the toolkit exist. The clock goes back last, after
// everything that may read it.
void ShellTest::TearDown() {
    EXPECT_EQ(PendingModals(), 0u) << "modal windows expected but never shown";
    shellui::SetUrlOpenerForTest(nullptr);
    Pump([] { return false; }, 5);
    ZRTimer::Reset();
    os::DestroyWindow(driver_);
    Util::HV::SetCustomObjectFactory(nullptr);
    ui::Shutdown();
    gfx::ImageCache::Clear();
    FS::UnmountAll();
    os::SetClock(nullptr);
}

// Builds a bitmap of 4 x 2 pixels at 32 bits, all of one colour, with its file header in front.
// The pixel's lowest byte comes first: 0x11223344 is stored as 44 33 22 11.
std::vector<uint8_t> FrameDib(uint32_t pixel) {
    std::vector<uint8_t> dib(velmo::kDibHeaderBytes + 4 * 2 * 4, 0x80);
    for (size_t i = velmo::kDibHeaderBytes; i < dib.size(); ++i)
        dib[i] = uint8_t(pixel >> (8 * ((i - velmo::kDibHeaderBytes) % 4)));
    dib[0] = 'B';
    dib[1] = 'M';
    auto put32 = [&](size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) dib[at + size_t(i)] = uint8_t(uint32_t(v) >> (8 * i));
    };
    put32(2, int32_t(dib.size()));
    put32(10, int32_t(velmo::kDibHeaderBytes));
    put32(14, 40);
    put32(18, 4);
    // A negative height means that the rows run from the top down.
    put32(22, -2);
    dib[26] = 1;
    dib[28] = 32;
    put32(34, 4 * 2 * 4);
    return dib;
}

// Runs posted messages, then the toolkit, then asks cond, until it holds or ms have passed. One
// pass runs even when cond holds at the start; with ms 0 nothing is pumped and cond is asked once.
bool ShellTest::Pump(const std::function<bool()>& cond, int ms) {
    // The bound is real time, however long a pass takes on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        os::WindowMessage m;
        while (os::PeekMessage(m)) {
            // A quit message is only noted, for the test to check; the pump goes on.
            if (m.message == os::WM_QUIT) {
                quit = true;
                continue;
            }
            os::DispatchMessage(m);
        }
        ui::Pump();
        if (cond()) return true;
        os::RealSleep(1);
    }
    return cond();
}

void ShellTest::Click(ui::Window* w, ui::Element* e, int button) {
    ASSERT_NE(w, nullptr);
    ASSERT_NE(e, nullptr);
    w->PaintNow();
    gfx::Rect r = e->rect();
    int x = (r.l + r.r) / 2, y = (r.t + r.b) / 2;
    // A handler may close the window during the click; the reference keeps the object for the
    // calls that follow.
    ui::Ref<ui::Window> keep(w);
    w->InjectMouseMove(x, y);
    w->InjectMouseButton(button, true, x, y);
    w->InjectMouseButton(button, false, x, y);
}

void ShellTest::Type(ui::Window* w, ui::Element* e, const std::u16string& text) {
    ASSERT_NE(w, nullptr);
    ASSERT_NE(e, nullptr);
    // InjectText names no element, so the focus decides where the text goes.
    w->SetFocusElement(e);
    w->InjectText(text);
}

void ShellTest::Key(ui::Window* w, uint32_t key, uint32_t mods) {
    ASSERT_NE(w, nullptr);
    ui::Ref<ui::Window> keep(w);
    w->InjectKey(key, mods, true);
    // The press may close the window, as Return does in a dialog; the release is sent only to one
    // still alive.
    if (keep->IsAlive()) keep->InjectKey(key, mods, false);
}

ui::Window* ShellTest::ShownWindow(const std::string& name) {
    for (ui::Window* w : ui::Window::AllWindows())
        if (w->name() == name && w->IsWindowShown() && w->IsAlive()) return w;
    return nullptr;
}

// Queues what to do with the next modal window of that name. Call it before the step that opens
// the window, since that step may not return until the window closes. driving_ keeps a single
// chain of look messages going, however many windows are expected.
void ShellTest::WhenModal(const std::string& name, std::function<void(ui::Window*)> drive) {
    expects_.push_back({name, std::move(drive)});
    if (!driving_) {
        driving_ = true;
        PostDrive();
    }
}

// The button's name is kept as a pointer until the window shows, so it must live that long; a
// literal does.
void ShellTest::ClickWhenModal(const std::string& name, const char* button) {
    WhenModal(name, [button](ui::Window* w) {
        ui::Element* b = w->FindChild(button);
        ASSERT_NE(b, nullptr) << button;
        Click(w, b);
    });
}

size_t ShellTest::PendingModals() { return expects_.size(); }
std::vector<std::string> ShellTest::SeenModals() { return seen_; }

void ShellTest::PostDrive() { os::PostMessage(driver_, os::WM_USER + 1, 0, 0); }

void ShellTest::DriveModals() {
    if (expects_.empty()) {
        driving_ = false;
        return;
    }
    // Only the first expectation is looked for, so modal windows must come in the order they were
    // queued.
    Expect& e = expects_.front();
    for (ui::Window* w : ui::Window::AllWindows()) {
        if (w->name() != e.name || !w->InModal() || !w->IsWindowShown()) continue;
        ui::Ref<ui::Window> keep(w);
        // The expectation leaves the queue before it is driven: drive may queue another or open a
        // nested modal window, whose loop comes back into this method.
        Expect now = std::move(e);
        expects_.pop_front();
        seen_.push_back(now.name);
        // The next one is looked for once this one has been driven.
        PostDrive();
        now.drive(w);
        return;
    }
    os::RealSleep(1);
    PostDrive();
}

// ---- MainWndTest ----

void MainWndTest::SetUp() {
    ShellTest::SetUp();
    g_pYloEngine = &engine;
    engine.AddRef();
}

void MainWndTest::TearDown() {
    // Messages the window left behind are run after Uninit but before the object is destroyed.
    if (wnd) {
        wnd->Uninit();
        Pump([] { return false; }, 5);
        wnd.reset();
    }
    g_pYloEngine = nullptr;
    ShellTest::TearDown();
}

CMainWndOptions MainWndTest::Options() {
    CMainWndOptions o;
    // SaveAccount writes to this same folder, so a window started with these options works on the
    // accounts saved there.
    o.strProductDir = dir.File("product");
    ::mkdir(o.strProductDir.c_str(), 0700);
    return o;
}

void MainWndTest::Start(CMainWndOptions opt) {
    wnd = std::make_unique<CMainWnd>();
    wnd->SetOptions(std::move(opt));
    CShellServices s;
    s.makeTray = [this](CMainWnd*) { return std::make_unique<FakeTray>(&tray); };
    s.makeReconnect = [this](CMainWnd*) { return std::make_unique<FakeReconnect>(&reconnect); };
    wnd->SetServices(std::move(s));
    wnd->Create();
    ASSERT_TRUE(wnd->IsInitialized());
}

void MainWndTest::Notify(uint32_t id, uint64_t value, uint32_t param) {
    wnd->OnYloMessage(engine.selfUin, id, value, param, 0);
    PumpFor(2);
}

void MainWndTest::SignIn(const std::u16string& account, const std::u16string& password) {
    ui::Window* w = wnd->GetLoginWindow();
    ASSERT_NE(w, nullptr);
    auto* acc = Find<ui::Edit>(w, "YloNumber");
    auto* pwd = Find<ui::Edit>(w, "YloPassword");
    ASSERT_NE(acc, nullptr);
    ASSERT_NE(pwd, nullptr);
    // The fields are emptied first, as an account filled in from an earlier login would mix with
    // the typed text.
    acc->SetText(u"");
    Type(w, acc, account);
    pwd->SetText(u"");
    Type(w, pwd, password);
    Key(w, ui::KEY_RETURN);
}

void MainWndTest::SignInOk(uint64_t uin) {
    // Notify passes selfUin on with the result, so it is set first. A user the test has already
    // added is kept as it is.
    engine.selfUin = uin;
    if (!engine.users.count(uin)) engine.AddUser(uin, u"me", u"", 10, false);
    SignIn(std::u16string(ZRFormat(u"%I64u", static_cast<unsigned long long>(uin))), u"secret1");
    ASSERT_EQ(wnd->GetLoginState(), 1);
    Notify(YLOMSG_LOGINRESULT, 0);
    ASSERT_TRUE(Pump([&] { return wnd->GetLoginState() == 2; }));
}

void ShellTest::Advance(uint32_t ms) {
    // In steps, so that a timer started by another timer's handler runs in its turn.
    for (uint32_t done = 0; done < ms;) {
        // Advance(250) moves the clock by 100, 100 and 50.
        const uint32_t step = std::min<uint32_t>(ms - done, 100);
        clock.Advance(step);
        done += step;
        // Until every timer whose time came has run (its handler may set more).
        Pump([] { return ZRTimer::DueCount() == 0; }, 5000);
        PumpFor(2);
    }
}

void MainWndTest::SaveAccount(uint64_t uin, const std::u16string& account, const std::u16string& hash, bool autoLogin,
                              const std::u16string& nick) {
    tagSavedAccount r;
    r.uin = uin;
    r.account = account;
    r.nickName = nick;
    r.headImage = u"";
    r.password = hash;
    // An empty hash saves the account without a remembered password.
    r.passwordLength = hash.empty() ? 0 : 7;
    r.rememberPassword = hash.empty() ? 0 : 1;
    r.autoLogin = autoLogin ? 1 : 0;
    // The time varies with the last three digits of uin: 10001 gives 1700000001 and 10002 gives
    // 1700000002, so such accounts have a definite order by login time.
    r.loginTime = 1700000000 + static_cast<int64_t>(uin % 1000);
    ::mkdir(dir.File("product").c_str(), 0700);
    ASSERT_TRUE(ShellDb::SaveLoginInfo(dir.File("product"), r));
}

}  // namespace apptest
