#pragma once
// CZRReconnectMgr (IReconnectMgr.h): the count-down to an automatic sign-in,
// its bubble tip "ReconnectTip.xml|ReconnectTip", and the timers behind both.
// Every call, timer and event runs on the UI thread.
//
// While a sign-in it asked for is under way (the count reached zero with the
// network up, the user clicked "Reconnect", or MarkReconnecting), the
// count-down holds: the tip shows "RECONNCETING_TEXT" and no second sign-in
// is asked for until Pause tells the outcome.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/element.h"
#include "platform/ui/window.h"
#include "shell/bindings/HVSinks.h"
#include "shell/services/DispatchObject.h"
#include "shell/services/IReconnectMgr.h"

class CZRReconnectMgr final : public CDispatchObject<IReconnectMgr> {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRReconnectMgr Object";
    static constexpr const char* kTipLayout = "platformlyml:ReconnectTip.xml|ReconnectTip";
    enum : uint32_t { kTimerTick = 101, kTimerShowTip = 102, kTimerHideTip = 103, kTimerWatchTip = 104 };
    static constexpr uint32_t kFirstWaitSeconds = 20;
    // The first wait of every manager made later, 1 to 3600 s (the program's
    // tests shorten it); 0 restores kFirstWaitSeconds.
    static void SetFirstWait(uint32_t seconds);
    static uint32_t FirstWait();
    static constexpr size_t kDelayCount = 30;

    CZRReconnectMgr();
    CZRReconnectMgr(const CZRReconnectMgr&) = delete;
    CZRReconnectMgr& operator=(const CZRReconnectMgr&) = delete;

    HRESULT SetSink(IReconnectCallBack* sink) override;
    HRESULT ForwardToTip(TrayRect* rect) override;
    HRESULT OnTrayHover(int32_t x, int32_t y, int32_t placement) override;
    HRESULT OnTrayLeave() override;
    HRESULT Stop() override;
    HRESULT Reserved() override { return S_OK; }
    HRESULT Start() override;
    HRESULT MarkReconnecting() override;
    HRESULT Pause(uint32_t flag) override;
    HRESULT MirrorToTray(ITaskTray* tray, const char16_t* idleTip) override;

    HRESULT OnTimer(uint32_t id);

    // ---- state (tests) ----
    uint32_t GetSecondsLeft() const { return m_nSecondsLeft; }
    size_t GetDelayIndex() const { return m_nDelayIndex; }
    bool IsStopped() const { return m_bStopped; }
    bool IsEnabled() const { return m_bEnabled; }
    bool IsReconnecting() const { return m_bReconnecting; }
    const std::u16string& GetDetailText() const { return m_strDetail; }
    ui::Window* GetTipWindow() const { return m_pTip.get(); }
    // Tests: the count-down jumps to its last seconds.
    void SetSecondsLeftForTests(uint32_t seconds) { m_nSecondsLeft = seconds; }
    // The tip's top-left corner for a hover point and placement.
    static void TipCorner(int32_t x, int32_t y, int32_t placement, int w, int h, int& left, int& top);

private:
    ~CZRReconnectMgr() override;
    void UpdateText();
    void Tick();
    void AskSignIn();
    void Notify(uint32_t b);
    HRESULT BuildTip();
    void ReleaseTip();
    void ShowTip();
    void HideTip();
    void PlaceTip();
    bool CursorInTip() const;
    bool IsLinkOrClose(ui::Element* e) const;
    void Listen(ui::Element* e, uint32_t eventId, std::function<void()> fn);
    void EndMirror();
    // Asks the mirrored tray to report the hover, or no longer.
    void WatchHover(bool on);

    uint32_t m_delays[kDelayCount];
    size_t m_nDelayIndex = 0;
    uint32_t m_nSecondsLeft = FirstWait();
    bool m_bEnabled = true;
    bool m_bStopped = false;
    bool m_bUserAsked = false;
    bool m_bReconnecting = false;
    bool m_bMouseOver = false;
    int32_t m_nHoverX = 0, m_nHoverY = 0, m_nPlacement = 0;
    std::u16string m_strDetail;

    ui::Ref<ui::Window> m_pTip;
    ui::Ref<ui::Element> m_pOutFrame, m_pDetail, m_pReconnect, m_pCancel, m_pClose;
    std::vector<std::pair<ui::Ref<ui::Element>, ui::Ref<ui::EventListener>>> m_listeners;
    ui::Ref<ui::MessageListener> m_msgListener;

    zr::ComPtr<IReconnectCallBack> m_pSink;
    zr::ComPtr<ITaskTray> m_pMirrorTray;
    std::u16string m_strIdleTip;
    bool m_bHoverWatched = false;  // the count runs: the tray reports the hover
    CComSinkPtr<CZRTimerCallback<CZRReconnectMgr>> m_timerSink{this};
};
