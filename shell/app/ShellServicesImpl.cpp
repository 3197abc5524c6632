// Adapters from the main window's service interfaces (ShellServices.h) to
// the shell's service objects (ITaskTray, IReconnectMgr, the detector, the
// suspend watch).
#include "shell/app/ShellServicesImpl.h"

#include "platform/baselib/zrstring.h"
#include "shell/app/MainWnd.h"
#include "shell/app/ShellUi.h"
#include "shell/services/IReconnectMgr.h"
#include "shell/services/ITaskTray.h"
#include "shell/services/NetConnectionDetecter.h"
#include "shell/services/SleepWatch.h"
#include "shell/services/TraceLog.h"

namespace {

// What the makers of one set share.
struct ServiceContext {
    zr::ComPtr<ITaskTray> tray;  // the live icon, null once removed
    // Written by SetTip and read when a reconnect adapter is constructed.
    std::u16string tip;          // the icon's own tip
};

// Drives one ITaskTray for the main window and passes its messages back through a sink. A null
// m_pTray marks the icon as removed; from then on calls do nothing or answer false.
class CShellTrayAdapter final : public IShellTray {
public:
    // Takes over the caller's reference to tray, which must not be null. The shared context gets a
    // reference of its own, through which a reconnect adapter made later finds the icon.
    CShellTrayAdapter(CMainWnd* wnd, ITaskTray* tray, std::shared_ptr<ServiceContext> ctx)
        : m_pWnd(wnd), m_pTray(tray), m_ctx(std::move(ctx)) {
        // The handlers are filled in before SetSink, so the first message already finds its
        // target.
        m_sink->m_pfnOnTrayMessage = &CShellTrayAdapter::OnTrayMessage;
        m_sink->m_pfnOnTrayMenuCommand = &CShellTrayAdapter::OnTrayMenuCommand;
        m_pTray->SetSink(m_sink.Get());
        m_ctx->tray = m_pTray;
    }
    // Remove does nothing the second time, so it may also be called explicitly before destruction.
    ~CShellTrayAdapter() override { Remove(); }

    HRESULT OnTrayMessage(uint32_t iconId, uint32_t message) { return m_pWnd->OnTrayMessage(iconId, message); }
    HRESULT OnTrayMenuCommand(uint32_t command) { return m_pWnd->OnTrayMenuCommand(command); }

    bool SetIcon(const std::string& themePath) override {
        if (!m_pTray) return false;
        HICON icon = LoadTrayIcon(ZRUtf8ToUtf16(themePath).c_str(), 16);
        if (!icon) return false;
        return SUCCEEDED(m_pTray->SetIcon(icon, true));
    }
    void SetTip(const std::u16string& tip) override {
        if (!m_pTray) return;
        // Kept in the context as well, so that the reconnect manager can be given the same text
        // with the icon.
        m_ctx->tip = tip;
        m_pTray->SetTip(tip.c_str());
    }
    bool StartAnimation(const std::vector<std::string>& themePaths, uint32_t intervalMs) override {
        // The set's size is passed as a uint16_t, hence the limit of 0xFFFF frames.
        if (!m_pTray || themePaths.empty() || themePaths.size() > 0xFFFF) return false;
        // The running set goes first, so a failure further down leaves no animation at all and not
        // the old one.
        StopAnimation();
        std::vector<HICON> icons;
        for (const std::string& p : themePaths)
            if (HICON i = LoadTrayIcon(ZRUtf8ToUtf16(p).c_str(), 16)) icons.push_back(i);
        // All frames or none: if three of four icons load, those three are destroyed again and the
        // call fails.
        if (icons.size() != themePaths.size()) {
            for (HICON i : icons) DestroyTrayIcon(i);
            return false;
        }
        uint32_t id = 0;
        if (FAILED(m_pTray->AddIconSet(icons.data(), static_cast<uint16_t>(icons.size()), true, intervalMs, &id)))
            return false;
        if (FAILED(m_pTray->ShowIconSet(id))) {
            // A set that was added but cannot be shown is taken out again; m_dwAnimSet is still 0
            // from StopAnimation.
            m_pTray->RemoveIconSet(id);
            return false;
        }
        m_dwAnimSet = id;
        return true;
    }
    void StopAnimation() override {
        // Id 0 means that no animation is running, which makes repeated calls harmless.
        if (m_pTray && m_dwAnimSet) m_pTray->RemoveIconSet(m_dwAnimSet);
        m_dwAnimSet = 0;
    }
    bool GetIconRect(gfx::Rect& out) override {
        TrayRect r;
        if (!m_pTray || FAILED(m_pTray->GetIconRect(&r))) return false;
        out = {r.left, r.top, r.right, r.bottom};
        return true;
    }
    // The point's x carries the TRAY_POPUP_* placement for the reconnect tip.
    bool GetPopupPlacement(int w, int h, gfx::Point& out) override {
        int32_t p = 0;
        if (!m_pTray || FAILED(m_pTray->GetPopupPlacement(w, h, &p))) return false;
        // CShellReconnectAdapter::OnTrayHover reads the placement back from x; y carries nothing.
        out = {p, 0};
        return true;
    }
    void EnableTip(bool on) override {
        if (m_pTray) m_pTray->EnableTip(on);
    }
    bool HasReceiver() override {
        os::WindowHandle h = 0;
        // Needs both a successful call and a nonzero handle.
        return m_pTray && SUCCEEDED(m_pTray->GetReceiver(&h)) && h != 0;
    }
    void Remove() override {
        if (!m_pTray) return;
        // The sink is detached before the icon is removed, so the removal sends no message to the
        // main window. The release comes last, since the calls above still use the pointer.
        m_pTray->SetSink(nullptr);
        m_pTray->RemoveIcon();
        // Cleared only if the context still names this icon; another tray made by the same set may
        // have taken its place.
        if (m_ctx->tray.Get() == m_pTray) m_ctx->tray = nullptr;
        m_pTray->Release();
        m_pTray = nullptr;
        m_dwAnimSet = 0;
    }
    void SetMenu(const std::vector<MenuItemSpec>& items) override {
        if (!m_pTray) return;
        std::vector<TrayMenuItem> menu;
        menu.reserve(items.size());
        for (const MenuItemSpec& s : items) {
            TrayMenuItem m;
            // Separators are sent with command 0 and no text, whatever their spec holds. Icon and
            // colour are not passed on.
            m.command = s.separator ? 0 : s.command;
            m.text = s.separator ? std::u16string() : s.text;
            m.disabled = s.disabled;
            m.bold = s.bold;
            m.separator = s.separator;
            menu.push_back(std::move(m));
        }
        m_pTray->SetMenu(menu.data(), menu.size());
    }

private:
    CMainWnd* m_pWnd;
    ITaskTray* m_pTray;  // one reference, let go in Remove
    std::shared_ptr<ServiceContext> m_ctx;
    uint32_t m_dwAnimSet = 0;
    // Built with this while the adapter is being constructed; Remove, run from the destructor's
    // body, detaches it before the members are destroyed.
    CComSinkPtr<CTaskTrayCallBack<CShellTrayAdapter>> m_sink{this};
};

// Drives one IReconnectMgr, whose reference it owns until destruction, and turns its messages into
// main window calls.
class CShellReconnectAdapter final : public IShellReconnect {
public:
    // The context's icon and tip are read once, here. The tray therefore has to be made first for
    // the mirroring to start, and a tip set later does not reach the manager through this adapter.
    CShellReconnectAdapter(CMainWnd* wnd, IReconnectMgr* mgr, const std::shared_ptr<ServiceContext>& ctx)
        : m_pWnd(wnd), m_pMgr(mgr) {
        m_sink->m_pfnOnReconnectMessage = &CShellReconnectAdapter::OnReconnectMessage;
        m_pMgr->SetSink(m_sink.Get());
        // The desktop's icon reports no hover: the count-down also goes to its tip.
        if (ctx->tray) m_pMgr->MirrorToTray(ctx->tray.Get(), ctx->tip.c_str());
    }
    ~CShellReconnectAdapter() override {
        // The mirror and the sink are taken away before Stop, so stopping can touch neither the
        // icon's tip nor the main window. Release follows as the last use of the pointer.
        m_pMgr->MirrorToTray(nullptr, nullptr);
        m_pMgr->SetSink(nullptr);
        m_pMgr->Stop();
        m_pMgr->Release();
    }

    // Converts the sink's unsigned arguments to the window's ints and answers 0 (S_OK) in every
    // case.
    HRESULT OnReconnectMessage(uint32_t a, uint32_t b) {
        m_pWnd->OnReconnectMessage(static_cast<int>(a), static_cast<int>(b));
        return 0;
    }

    void Start() override { m_pMgr->Start(); }
    void Pause(int resume) override { m_pMgr->Pause(static_cast<uint32_t>(resume)); }
    void Stop() override { m_pMgr->Stop(); }
    void MarkReconnecting() override { m_pMgr->MarkReconnecting(); }
    bool ForwardToTip(gfx::Rect& tip) override {
        TrayRect r;
        // On failure tip keeps the caller's values.
        if (FAILED(m_pMgr->ForwardToTip(&r))) return false;
        tip = {r.left, r.top, r.right, r.bottom};
        return true;
    }
    int OnTrayHover(int x, int y, const gfx::Point& placement) override {
        // Hands on only placement.x, where GetPopupPlacement put the placement code.
        return static_cast<int>(m_pMgr->OnTrayHover(x, y, placement.x));
    }
    int OnTrayLeave() override { return static_cast<int>(m_pMgr->OnTrayLeave()); }

private:
    CMainWnd* m_pWnd;
    IReconnectMgr* m_pMgr;
    CComSinkPtr<CReconnectCallBack<CShellReconnectAdapter>> m_sink{this};
};

// Drives one network detector and owns its reference. Teardown follows the reconnect adapter: sink
// off, stop, release, so stopping cannot call back into the window.
class CShellNetDetectorAdapter final : public IShellNetDetector {
public:
    CShellNetDetectorAdapter(CMainWnd* wnd, CZRNetConnectionDetecter* det) : m_pWnd(wnd), m_pDet(det) {
        m_sink->m_pfnOnNetConnectionBroken = &CShellNetDetectorAdapter::OnNetConnectionBroken;
        m_sink->m_pfnOnNetConnectionAvailable = &CShellNetDetectorAdapter::OnNetConnectionAvailable;
        m_pDet->SetSink(m_sink.Get());
    }
    ~CShellNetDetectorAdapter() override {
        m_pDet->SetSink(nullptr);
        m_pDet->Stop();
        m_pDet->Release();
    }

    HRESULT OnNetConnectionBroken() { return m_pWnd->OnNetConnectionBroken(); }
    // The window's handler gives no result here, so success is reported.
    HRESULT OnNetConnectionAvailable() {
        m_pWnd->OnNetConnectionAvailable();
        return 0;
    }

    void Start() override { m_pDet->Start(); }
    void Stop() override { m_pDet->Stop(); }
    void OnSystemSuspend(uint32_t flag) override { m_pDet->OnSystemSuspend(flag); }

private:
    CMainWnd* m_pWnd;
    CZRNetConnectionDetecter* m_pDet;
    CComSinkPtr<CNetConnectionCallBack<CShellNetDetectorAdapter>> m_sink{this};
};

// Starts watching on construction and lasts as long as the object. It needs no window pointer,
// because PostSystemSleep is called on the class.
class CShellSleepWatchAdapter final : public IShellSleepWatch {
public:
    CShellSleepWatchAdapter()
        : m_watch([](bool sleeping) { CMainWnd::PostSystemSleep(sleeping); },
                  [](const std::string& line) { ShellProgress(line); }) {
        m_watch.Start();
    }

private:
    CSystemSleepWatch m_watch;
};

}  // namespace

CShellServices MakeShellServices() {
    // The tray and reconnect makers capture this pointer by value, so the context outlives this
    // function and copies of the returned struct share it too.
    auto ctx = std::make_shared<ServiceContext>();
    CShellServices s;
    s.bCrashAndUpdate = true;
    s.makeTray = [ctx](CMainWnd* wnd) -> std::unique_ptr<IShellTray> {
        ITaskTray* tray = nullptr;
        // A failed creation gives a null service, so the adapters can rely on a non-null object in
        // their constructors.
        if (FAILED(CreateTaskTray(&tray)) || !tray) return nullptr;
        return std::make_unique<CShellTrayAdapter>(wnd, tray, ctx);
    };
    s.makeReconnect = [ctx](CMainWnd* wnd) -> std::unique_ptr<IShellReconnect> {
        IReconnectMgr* mgr = nullptr;
        if (FAILED(CreateReconnectMgr(&mgr)) || !mgr) return nullptr;
        return std::make_unique<CShellReconnectAdapter>(wnd, mgr, ctx);
    };
    s.makeNetDetector = [](CMainWnd* wnd) -> std::unique_ptr<IShellNetDetector> {
        CZRNetConnectionDetecter* det = nullptr;
        if (FAILED(CreateNetConnectionDetecter(&det)) || !det) return nullptr;
        return std::make_unique<CShellNetDetectorAdapter>(wnd, det);
    };
    s.makeSleepWatch = []() -> std::unique_ptr<IShellSleepWatch> { return std::make_unique<CShellSleepWatchAdapter>(); };
    return s;
}
