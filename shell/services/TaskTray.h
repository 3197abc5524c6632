#pragma once
// CTaskTray, the notification-area icon (ITaskTray.h), and its hidden
// receiver window CTrayRecverWnd.
//
// Adds and modifies run on the shell's background task thread on private
// copies of the icon record, so the UI thread never waits for the desktop;
// deletes run at once and wait for nothing either. Every delete (and the
// removal of the icon) bumps a generation that queued adds and their retries
// check before and after each attempt: an icon removed is never brought back
// by work queued before (an add that was under way deletes what it made).
// Queued work holds the tray's shared state, not the tray, so it may outlive
// the tray.
// Animations run on a UI-thread timer of the engine's clock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bindings/HVSinks.h"
#include "shell/services/ITaskTray.h"

class CTaskTray;

// The desktop reports clicks on the icon, not the pointer resting on it: once
// a click told where the icon is, the receiver watches the pointer while its
// owner wants the hover (SetHoverWatch: a tip that opens on it) or the pointer
// was last seen on the icon, and reports WM_MOUSEMOVE while it is on the icon
// (every kPointerPollMs when it moved) and WM_MOUSELEAVE once it has moved off
// (timer 3, every kLeavePollMs after the last move). Otherwise the pointer is
// not looked at.
class CTrayRecverWnd {
public:
    static constexpr const char* kClassName = "CTrayRecverWnd";
    enum : uint32_t { kTimerClick = 1, kTimerLeave = 3, kTimerPointer = 4 };
    static constexpr uint32_t kLeavePollMs = 500;
    static constexpr uint32_t kPointerPollMs = 100;

    explicit CTrayRecverWnd(CTaskTray* tray) : m_pTray(tray) {}
    ~CTrayRecverWnd() { Teardown(); }
    CTrayRecverWnd(const CTrayRecverWnd&) = delete;
    CTrayRecverWnd& operator=(const CTrayRecverWnd&) = delete;

    // Makes the hidden window on the calling (UI) thread; true when it exists.
    bool Create();
    os::WindowHandle Handle() const { return m_hWnd; }
    void SetSink(ITaskTrayCallBack* sink) { m_pSink = sink; }
    // The sink is detached first: nothing is reported while the tray itself
    // takes the window down.
    void Teardown();

    HRESULT OnTimer(uint32_t id);
    // The owner wants the pointer resting on the icon reported.
    void SetHoverWatch(bool on);
    // The pointer poll runs (tests).
    bool IsWatchingPointer() const { return m_bWatching; }

private:
    intptr_t Proc(os::WindowHandle hWnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
    void OnNotify(uint32_t iconId, uint32_t mouse);
    void ArmClick(uint32_t iconId, uint32_t mouse);
    void Forward(uint32_t iconId, uint32_t mouse);
    // The pointer on the screen and whether it is on the icon.
    bool PointerOnIcon(int& x, int& y) const;
    // Starts or stops the pointer poll as the rule above says.
    void UpdatePointerWatch();
    void PollPointer();
    void PollLeave();

    CTaskTray* m_pTray;
    os::WindowHandle m_hWnd = 0;
    zr::ComPtr<ITaskTrayCallBack> m_pSink;
    bool m_bPending = false;
    uint32_t m_dwPendingId = 0;
    uint32_t m_dwPendingMsg = 0;
    bool m_bWatching = false;    // the pointer poll runs
    bool m_bOnIcon = false;      // the poll last saw the pointer on the icon
    bool m_bIconKnown = false;   // a click told where the icon is
    bool m_bHoverWanted = false; // the owner wants the hover reported
    int m_nPolledX = 0, m_nPolledY = 0;
    int m_nMoveX = 0, m_nMoveY = 0;  // the pointer at the last WM_MOUSEMOVE
    CComSinkPtr<CZRTimerCallback<CTrayRecverWnd>> m_timerSink{this};
};

class CTaskTray final : public zr::RefCounted<ITaskTray> {
public:
    static constexpr const char16_t* kFriendlyName = u"CTaskTray Object";
    static constexpr uint32_t kIconId = 1;
    enum : uint32_t { kTimerRetry = 0, kTimerFlash = 7 };
    // Tries of the static icon in the object's life.
    static constexpr uint32_t kMaxStaticRetries = 5;

    CTaskTray();

    HRESULT SetSink(ITaskTrayCallBack* sink) override;
    HRESULT SetIcon(HICON icon, bool owned) override;
    HRESULT SetTip(const char16_t* text) override;
    HRESULT EnableTip(bool on) override;
    HRESULT AddIconSet(const HICON* icons, uint16_t count, bool owned, uint32_t intervalMs, uint32_t* id) override;
    HRESULT ShowIconSet(uint32_t id) override;
    HRESULT ShowFirstIcon(uint32_t id) override;
    HRESULT RemoveIconSet(uint32_t id) override;
    HRESULT GetIconRect(TrayRect* rect) override;
    HRESULT RemoveIcon() override;
    HRESULT GetReceiver(os::WindowHandle* window) override;
    HRESULT GetPopupPlacement(int32_t width, int32_t height, int32_t* placement) override;
    HRESULT ShowIcon(bool show) override;
    HRESULT GetState(bool* shown) override;
    HRESULT SetMenu(const TrayMenuItem* items, size_t count) override;
    HRESULT SetHoverWatch(bool on) override;

    HRESULT OnTimer(uint32_t id);
    // The desktop's notification area came back: the icon is added anew.
    void Recreate();

    // ---- state (tests) ----
    const NOTIFYICONDATAW* GetRecord() const { return m_pData.get(); }
    uint32_t GetCurrentSetId() const { return m_dwCurrentSet; }
    size_t GetSetCount();
    bool IsAnimating() const { return m_bAnimating; }
    bool IsWatchingPointer() const { return m_pReceiver->IsWatchingPointer(); }
    uint32_t GetRetryCount() const { return m_dwRetryCount; }

    // The placement rule over an icon centre and a screen (exposed for tests).
    static HRESULT PlacePopup(int cx, int cy, int width, int height, int screenW, int screenH, int32_t* placement);

protected:
    ~CTaskTray() override;

private:
    struct IconSet {
        std::vector<HICON> icons;
        bool owned = false;
        uint32_t interval = 0;
    };
    // What queued notification-area work shares with the tray.
    struct Shared {
        std::atomic<uint64_t> generation{0};
    };
    struct Task {
        std::weak_ptr<Shared> shared;
        uint64_t generation;
        uint32_t message;
        NOTIFYICONDATAW data;
    };
    static void ThreadTask_NotifyIcon(void* arg);

    bool NotifyIcon(uint32_t message, NOTIFYICONDATAW* record);
    // Deletes the icon now; queued adds and modifies are dropped.
    void DeleteNow(NOTIFYICONDATAW* record);
    bool ModifyIcon(HICON icon);
    void CopyTipTo(char16_t* dst) const;
    void StaticRetryStep();
    void StartAnimation();
    void StopAnimation();
    void FlashFrame();
    static void FreeIcons(std::vector<HICON>& icons, bool owned);

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::unique_ptr<NOTIFYICONDATAW> m_pData;
    bool m_bShown = true;
    bool m_bTipEnabled = true;
    std::u16string m_strTip;
    std::vector<HICON> m_static;
    bool m_bStaticOwned = false;
    uint32_t m_dwStaticInterval = 100;
    std::mutex m_setLock;  // the set map
    std::map<uint32_t, IconSet> m_sets;
    uint32_t m_dwLastSet = 0;
    uint32_t m_dwCurrentSet = 0;
    uint32_t m_dwFlashInterval = 100;
    bool m_bAnimating = false;
    size_t m_nFrame = 0;
    uint32_t m_dwRetryCount = 0;
    std::vector<TrayMenuItem> m_menu;
    CComSinkPtr<CZRTimerCallback<CTaskTray>> m_timerSink{this};
    std::unique_ptr<CTrayRecverWnd> m_pReceiver;
};
