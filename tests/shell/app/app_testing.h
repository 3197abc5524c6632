#pragma once
// Shared set-up of the window tests: headless toolkit on the skin, a manual
// clock, the program's controls, a recording stand-in of the engine facade,
// services of our own for the tray, reconnect and network sinks, a driver
// for modal windows (it acts as a person would once the window is up), and
// a tolerant comparison of screenshots with stored references.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/baselib/core.h"
#include "platform/baselib/zrtimer.h"
#include "platform/gfx/image.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "platform/ui/layout.h"
#include "platform/ui/widgets.h"
#include "platform/ui/window.h"
#include "shell/app/HeadCtrls.h"
#include "shell/app/Include/IYloEngine.h"
#include "shell/app/MainWnd.h"
#include "shell/app/PopupMenu.h"
#include "shell/app/ShellServices.h"
#include "shell/app/ShellUi.h"
#include "shell/bindings/UtilHV.h"
#include "tests/support/platform.h"

namespace apptest {

inline const std::string kSourceDir = CAMVALE_SOURCE_DIR;
inline const std::string kSkin = kSourceDir + "/skin";
inline const std::string kRefDir = kSourceDir + "/tests/shell/app/refs";

// ---- the facade stand-in ----

class FakeYloEngine final : public IYloEngine {
public:
    struct LoginCall {
        std::u16string account, password;
        uint32_t mode = 0;
    };
    std::vector<LoginCall> logins;
    std::atomic<int> cancels{0}, relogins{0}, logouts{0}, initializes{0};
    std::vector<uint32_t> cancelReasons;
    std::vector<std::pair<uint64_t, std::u16string>> remarks;
    std::map<uint32_t, uint32_t> reports;
    std::mutex reportLock;
    std::map<uint64_t, tagYloUserInfo> users;
    std::vector<uint64_t> buddyOrder;
    uint64_t selfUin = 0;
    CZRStringW loginResultText;
    int32_t cameras = 0;
    IYloEngineCallBack* sink = nullptr;
    std::atomic<uint32_t> refs{1};

    void AddUser(uint64_t uin, const std::u16string& nick, const std::u16string& remark = u"", uint32_t status = 10,
                 bool buddy = true, uint32_t clientKind = 0) {
        tagYloUserInfo u;
        u.u64Uin = uin;
        u.strNick = nick;
        u.strRemark = remark;
        u.dwStatus = status;
        u.dwClientKind = clientKind;
        users[uin] = u;
        if (buddy) buddyOrder.push_back(uin);
    }
    uint32_t Report(uint32_t key) {
        std::lock_guard<std::mutex> g(reportLock);
        auto it = reports.find(key);
        return it == reports.end() ? 0xFFFFFFFFu : it->second;
    }

    HRESULT QueryInterface(const zr::IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == zr::IID_IUnknown || iid == IID_IYloEngine) {
            *out = static_cast<IYloEngine*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    int32_t Initialize(const CZRStringW*, IYloEngineCallBack* s) override {
        ++initializes;
        sink = s;
        return 1;
    }
    int32_t Uninitialize() override {
        sink = nullptr;
        return 1;
    }
    int32_t Login(const CZRStringW* a, const CZRStringW* p, uint32_t mode, uint16_t, uint8_t) override {
        logins.push_back({a ? a->Str() : u"", p ? p->Str() : u"", mode});
        return 1;
    }
    int32_t CancelLogin(uint32_t reason) override {
        ++cancels;
        cancelReasons.push_back(reason);
        Logout();
        if (sink) sink->OnYloMessage(selfUin, YLOMSG_LOGINRESULT, reason, 0, 0);
        return 1;
    }
    int32_t Relogin() override {
        ++relogins;
        return 1;
    }
    int32_t Logout() override {
        ++logouts;
        return 1;
    }
    int32_t QueryLoginInfo(uint32_t) override { return 1; }
    uint64_t GetSelfUin() override { return selfUin; }
    const CZRStringW* GetLoginResultText() override { return &loginResultText; }
    int32_t LoginWithDefaults(const CZRStringW*, const CZRStringW*) override { return 1; }
    int32_t SendTextMsg(uint64_t, const CZRStringW*) override { return 1; }
    int32_t SendByteMsg(uint64_t, uint8_t) override { return 1; }
    int32_t GetBuddyList(YloUserInfoList* list) override {
        if (!list) return 1;
        for (uint64_t u : buddyOrder) list->push_back(users[u]);
        return 1;
    }
    int32_t GetUserInfo(uint64_t uin, tagYloUserInfo* info) override {
        if (!info) return 1;
        auto it = users.find(uin);
        if (it != users.end()) *info = it->second;
        return 1;
    }
    int32_t FreeBuddyList(YloUserInfoList* list) override {
        if (list) list->clear();
        return 1;
    }
    int32_t GetTeamList(YloTeamInfoList*) override { return 0; }
    int32_t FreeTeamList(YloTeamInfoList*) override { return 1; }
    int32_t SetUserHeadInfo(uint64_t, const CZRStringW*, uint32_t) override { return 1; }
    int32_t SetUserRemark(uint64_t uin, const CZRStringW* r) override {
        remarks.push_back({uin, r ? r->Str() : u""});
        return 1;
    }
    int32_t DataReport(uint32_t key, uint32_t value) override {
        std::lock_guard<std::mutex> g(reportLock);
        reports[key] = value;
        return 1;
    }
    // ---- video calls: recorded ("request 10002", "accept 10002", "cancel 0", ...) ----
    std::vector<std::string> callOps;
    int32_t requestResult = 1;
    HRESULT openResult = 0;
    int32_t callOptions[3] = {-9, -9, -9};
    int32_t volumes[2] = {40, 70};
    int32_t micLevel = 25;
    std::atomic<int> cameraOpens{0}, cameraCloses{0}, recreates{0};
    size_t CountOps(const std::string& op) const {
        size_t n = 0;
        for (const std::string& s : callOps) n += s == op ? 1 : 0;
        return n;
    }
    HRESULT SetVideoWindow(int32_t, uint64_t w) override { return w ? S_OK : E_INVALIDARG; }
    int32_t SetCallOptions(int32_t a, int32_t b, int32_t c) override {
        callOptions[0] = a;
        callOptions[1] = b;
        callOptions[2] = c;
        return 1;
    }
    int32_t GetCameraCount() override { return cameras; }
    HRESULT GetCameraName(int32_t, velmo::VelmoName*) override { return S_OK; }
    HRESULT GetDeviceCount(int32_t, int32_t* n) override {
        if (n) *n = 1;
        return S_OK;
    }
    HRESULT GetDeviceName(int32_t, int32_t, velmo::VelmoName*) override { return S_OK; }
    HRESULT GetMicLevel(int32_t, int32_t* l) override {
        if (l) *l = micLevel;
        return S_OK;
    }
    HRESULT GetVolume(int32_t d, int32_t* v) override {
        if (v) *v = volumes[d == 1 ? 1 : 0];
        return S_OK;
    }
    HRESULT SetVolume(int32_t d, int32_t v) override {
        volumes[d == 1 ? 1 : 0] = v;
        return S_OK;
    }
    HRESULT QueryCallStats(velmo::VelmoCallStats*) override { return S_OK; }
    HRESULT QueryMediaInfo(velmo::VelmoMediaInfo*) override { return S_OK; }
    HRESULT OpenLocalCamera() override {
        ++cameraOpens;
        return openResult;
    }
    HRESULT CloseLocalCamera() override {
        ++cameraCloses;
        return S_OK;
    }
    int32_t RequestVideoCall(uint64_t peer) override {
        callOps.push_back("request " + std::to_string(peer));
        return requestResult;
    }
    int32_t AcceptVideoCall(uint64_t peer) override {
        callOps.push_back("accept " + std::to_string(peer));
        return 1;
    }
    int32_t CancelVideoCall(uint64_t peer) override {
        callOps.push_back("cancel " + std::to_string(peer));
        return 1;
    }
    int32_t RecreateMediaEngine() override {
        ++recreates;
        return 0;
    }
    int32_t SumReport(uint32_t) override { return 1; }
    IYloEngine* SetLoginTime(uint32_t) override { return this; }
};

// ---- service stand-ins ----

struct TrayLog {
    std::vector<std::string> icons;
    std::vector<uint32_t> menu;  // the commands of the last menu given
    int animations = 0, stops = 0, removes = 0;
    bool tipOn = true;
    gfx::Rect rect{1800, 1040, 1816, 1056};
};

class FakeTray final : public IShellTray {
public:
    explicit FakeTray(TrayLog* log) : log_(log) {}
    bool SetIcon(const std::string& p) override {
        log_->icons.push_back(p);
        return true;
    }
    void SetTip(const std::u16string&) override {}
    bool StartAnimation(const std::vector<std::string>&, uint32_t) override {
        ++log_->animations;
        return true;
    }
    void StopAnimation() override { ++log_->stops; }
    bool GetIconRect(gfx::Rect& out) override {
        out = log_->rect;
        return true;
    }
    bool GetPopupPlacement(int, int, gfx::Point& out) override {
        out = {1600, 900};
        return true;
    }
    void EnableTip(bool on) override { log_->tipOn = on; }
    bool HasReceiver() override { return true; }
    void Remove() override { ++log_->removes; }
    void SetMenu(const std::vector<MenuItemSpec>& items) override {
        log_->menu.clear();
        for (const MenuItemSpec& i : items) log_->menu.push_back(i.command);
    }

private:
    TrayLog* log_;
};

struct ReconnectLog {
    int starts = 0, stops = 0, marks = 0, hovers = 0, leaves = 0;
    std::vector<int> pauses;
    int hoverAnswer = 0;
};

class FakeReconnect final : public IShellReconnect {
public:
    explicit FakeReconnect(ReconnectLog* log) : log_(log) {}
    void Start() override { ++log_->starts; }
    void Pause(int r) override { log_->pauses.push_back(r); }
    void Stop() override { ++log_->stops; }
    void MarkReconnecting() override { ++log_->marks; }
    bool ForwardToTip(gfx::Rect& tip) override {
        tip = gfx::Rect::XYWH(0, 0, 200, 80);
        return true;
    }
    int OnTrayHover(int, int, const gfx::Point&) override {
        ++log_->hovers;
        return log_->hoverAnswer;
    }
    int OnTrayLeave() override {
        ++log_->leaves;
        return 1;
    }

private:
    ReconnectLog* log_;
};

// ---- screenshots ----

// Compares a picture with tests/shell/app/refs/<name>.png (full size; see
// tests/support/picture_compare.h for the rule), writing the picture, and a
// difference picture when they differ, to the artefact folder
// (CAMVALE_TEST_ARTIFACTS, else the build's test_artifacts). A missing
// reference is written when CAMVALE_UPDATE_REFS is set.
bool MatchesReference(const gfx::Bitmap& picture, const std::string& name);
// The same answer without a test failure (for waiting on a picture).
bool MatchesReferenceQuietly(const gfx::Bitmap& picture, const std::string& name);
std::string ArtifactDir();

// A loopback HTTP server that answers every request with a picture and a
// "getylosession" header ("<prefix><nn>", nn the request's number in two hex digits).
class PictureServer {
public:
    explicit PictureServer(std::string picturePath, std::string sessionPrefix = "0a0b0c");
    ~PictureServer();
    uint16_t Port() const { return port_; }
    std::u16string Url() const;
    int Requests() const { return requests_.load(); }

private:
    void Serve();
    std::string body_, prefix_;
    int listen_ = -1, stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    os::Thread thread_;
};

// A 4 x 2 top-down frame image as the media engine hands it over, every
// pixel's bytes 0x80 unless a pixel (0xAARRGGBB) is given.
std::vector<uint8_t> FrameDib(uint32_t pixel = 0x80808080);

// ---- the fixture ----

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the UI thread's loop until cond holds (bounded, real time).
    bool Pump(const std::function<bool()>& cond, int ms = 20000);
    void PumpFor(int ms) { Pump([] { return false; }, ms); }
    // Moves the clock by ms in steps of at most 100 ms, running every timer
    // whose time came (and the timers those start) after each step.
    void Advance(uint32_t ms);

    // The texts of the bundle the program reads for this locale ("zh_CN.UTF-8").
    static void UseLanguage(const char* locale);

    // Input as a person gives it.
    static void Click(ui::Window* w, ui::Element* e, int button = 1);
    static void Type(ui::Window* w, ui::Element* e, const std::u16string& text);
    static void Key(ui::Window* w, uint32_t key, uint32_t mods = 0);
    template <class T = ui::Element>
    static T* Find(ui::Element* root, const char* name) {
        return root ? dynamic_cast<T*>(root->FindChild(name)) : nullptr;
    }
    // A shown window of this name (the layout id), or null.
    static ui::Window* ShownWindow(const std::string& name);

    // Modal windows: when one named name runs modally, drive(window) runs
    // inside its loop (once per expectation, in order).
    void WhenModal(const std::string& name, std::function<void(ui::Window*)> drive);
    // The same, clicking the element named button.
    void ClickWhenModal(const std::string& name, const char* button);
    size_t PendingModals();
    std::vector<std::string> SeenModals();

    testsupport::TempDir dir;
    os::ManualClock clock{1000, 1700000000};
    FakeYloEngine engine;
    TrayLog tray;
    ReconnectLog reconnect;
    std::vector<std::u16string> urls;
    bool quit = false;

private:
    void DriveModals();
    void PostDrive();
    os::WindowHandle driver_ = 0;
    struct Expect {
        std::string name;
        std::function<void(ui::Window*)> drive;
    };
    std::deque<Expect> expects_;
    std::vector<std::string> seen_;
    bool driving_ = false;
};

// A main window on the stand-in facade, with the services of the fixture.
class MainWndTest : public ShellTest {
protected:
    void SetUp() override;
    void TearDown() override;
    CMainWndOptions Options();
    // Creates the main window (login window shown).
    void Start(CMainWndOptions opt);
    void Start() { Start(Options()); }
    // As the facade reports: posted to the hidden window and dispatched.
    void Notify(uint32_t id, uint64_t value = 0, uint32_t param = 0);
    // Types into the login window and presses Enter in the password box.
    void SignIn(const std::u16string& account, const std::u16string& password);
    // SignIn, then the engine's success: the main window shows.
    void SignInOk(uint64_t uin = 10001);
    // Saved accounts written before the start.
    void SaveAccount(uint64_t uin, const std::u16string& account, const std::u16string& hash, bool autoLogin,
                     const std::u16string& nick = u"");
    std::unique_ptr<CMainWnd> wnd;
};

}  // namespace apptest
