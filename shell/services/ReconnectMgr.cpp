/*
 * Counts down in one-second ticks to an automatic sign-in and shows the time left in a bubble
 * window and, when one is set, in a tray icon's tip. Start arms the tick timer; Tick lowers the
 * count, loads the next wait at zero and, with the network up, tells the sink to sign in. The
 * count then holds until Pause or Start settles it. UpdateText gives both displays the same text.
 * Hover and leave reports only arm timers; OnTimer later opens or hides the bubble.
 */
#include "shell/services/ReconnectMgr.h"

#include "platform/baselib/fmtstring.h"
#include "platform/baselib/network.h"
#include "platform/os/threadkind.h"
#include "platform/ui/layout.h"
#include "shell/services/UtilMisc.h"

HRESULT CreateReconnectMgr(IReconnectMgr** out) {
    if (!out) return E_POINTER;
    *out = new CZRReconnectMgr();
    return S_OK;
}

namespace {
std::atomic<uint32_t> g_firstWait{CZRReconnectMgr::kFirstWaitSeconds};
}  // namespace

void CZRReconnectMgr::SetFirstWait(uint32_t seconds) {
    // Zero and anything above an hour fall back to 20 seconds: 3600 is kept, 3601 becomes 20.
    // Start reads the value too, so an existing manager takes it up at its next Start.
    g_firstWait = seconds == 0 || seconds > 3600 ? kFirstWaitSeconds : seconds;
}

uint32_t CZRReconnectMgr::FirstWait() { return g_firstWait; }

CZRReconnectMgr::CZRReconnectMgr() {
    // Waits in minutes, 1 to 30 by index; Tick multiplies by 60 when it loads one.
    for (size_t i = 0; i < kDelayCount; ++i) m_delays[i] = uint32_t(i + 1);
    m_timerSink->m_pfnOnTimer = &CZRReconnectMgr::OnTimer;
}

CZRReconnectMgr::~CZRReconnectMgr() {
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
    if (m_pTip) {
        // The local reference keeps the window alive while ReleaseTip detaches the listeners and
        // drops the member, so Close raises no event into an object that is being destroyed.
        ui::Ref<ui::Window> tip = m_pTip;
        ReleaseTip();
        tip->Close();
    }
}

HRESULT CZRReconnectMgr::SetSink(IReconnectCallBack* sink) {
    IM_THREAD_ONLY(kUi);
    m_pSink = sink;
    return S_OK;
}

HRESULT CZRReconnectMgr::MirrorToTray(ITaskTray* tray, const char16_t* idleTip) {
    IM_THREAD_ONLY(kUi);
    // The old tray stops reporting before it is replaced; passing the same tray again does not
    // switch it off in between.
    if (m_pMirrorTray && m_bHoverWatched && m_pMirrorTray.Get() != tray) m_pMirrorTray->SetHoverWatch(false);
    m_pMirrorTray = tray;
    m_strIdleTip = idleTip ? idleTip : u"";
    if (m_pMirrorTray && m_bHoverWatched) m_pMirrorTray->SetHoverWatch(true);
    return S_OK;
}

void CZRReconnectMgr::WatchHover(bool on) {
    // Remembered even without a tray, so that one given to MirrorToTray later starts reporting at
    // once.
    m_bHoverWatched = on;
    if (m_pMirrorTray) m_pMirrorTray->SetHoverWatch(on);
}

// Puts the idle tip back. Callers set m_bStopped first, because UpdateText writes to the tray only
// while that flag is clear.
void CZRReconnectMgr::EndMirror() {
    WatchHover(false);
    if (m_pMirrorTray) m_pMirrorTray->SetTip(m_strIdleTip.c_str());
}

void CZRReconnectMgr::Notify(uint32_t b) {
    // The sink may drop this object while it is told.
    zr::ComPtr<IReconnectMgr> keep(this);
    // The local copy holds the sink through the call even if SetSink replaces it meanwhile. The
    // second argument is 0 to ask for a sign-in and 1 when the user cancels.
    if (zr::ComPtr<IReconnectCallBack> sink = m_pSink) sink->OnReconnectMessage(0, b);
}

// ---- text ----

void CZRReconnectMgr::UpdateText() {
    const bool waiting = !m_bReconnecting && !m_bUserAsked;
    if (waiting) {
        // Minutes and seconds with two digits each: 20 gives 00:20, 90 gives 01:30.
        CZRStringW time(ZRFormat(u"%02d:%02d", int(m_nSecondsLeft / 60), int(m_nSecondsLeft % 60)));
        CFmtString fmt(LoadPlatformString(u"REONLINE_DETAIL"));
        fmt.SetProperty(u"PROD_NAME", LoadPlatformString(u"PROD_NAME"));
        fmt.SetProperty(u"DELAY_TIME", time.c_str());
        m_strDetail = fmt.GetString().Str();
    } else {
        m_strDetail = LoadPlatformString(u"RECONNCETING_TEXT");
    }
    if (m_pReconnect) m_pReconnect->Show(waiting);
    if (m_pDetail) m_pDetail->SetText(m_strDetail);
    if (m_pMirrorTray && !m_bStopped) m_pMirrorTray->SetTip(m_strDetail.c_str());
}

// ---- count-down ----

void CZRReconnectMgr::AskSignIn() {
    // Set before Notify, so that the flag already stands if the sink calls Pause or Start from
    // inside the call.
    m_bReconnecting = true;
    UpdateText();
    Notify(0);
}

void CZRReconnectMgr::Tick() {
    // A bubble that is gone or failed to build is made again at the next tick. BuildTip sets no
    // text, so UpdateText has to follow it.
    if (!m_pTip) {
        BuildTip();
        UpdateText();
    }
    // A sign-in asked for is under way: the count waits for its outcome.
    if (m_bReconnecting || m_bUserAsked) return;
    if (m_nSecondsLeft > 0) {
        --m_nSecondsLeft;
        UpdateText();
    }
    if (m_nSecondsLeft != 0) return;
    // The next wait is loaded before the outcome is known, so Pause(1) only has to let the count
    // run on. By default the waits are 20 s, then 1, 2, 3 minutes and so on; once the index
    // reaches 29 they stay at 30 minutes.
    const uint32_t minutes = m_delays[m_nDelayIndex];
    if (m_nDelayIndex + 1 < kDelayCount) ++m_nDelayIndex;
    m_nSecondsLeft = minutes * 60;
    if (Network_IsNetConnectionOK(nullptr)) {
        AskSignIn();
    } else {
        UpdateText();
        ZRTimer::SetInterval(1000, m_timerSink.Get(), kTimerTick);
    }
}

HRESULT CZRReconnectMgr::Start() {
    IM_THREAD_ONLY(kUi);
    m_bEnabled = true;
    m_nDelayIndex = 0;
    m_nSecondsLeft = FirstWait();
    // Cleared before UpdateText, which picks its text by these flags and leaves the tray alone
    // while m_bStopped is set.
    m_bStopped = m_bUserAsked = m_bReconnecting = false;
    UpdateText();
    ZRTimer::SetInterval(1000, m_timerSink.Get(), kTimerTick);
    // The tip opens on the pointer resting on the icon while the count runs.
    WatchHover(true);
    return S_OK;
}

HRESULT CZRReconnectMgr::Stop() {
    IM_THREAD_ONLY(kUi);
    HideTip();
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerTick);
    m_bStopped = true;
    EndMirror();
    return S_OK;
}

// Holds the count for a sign-in. The tick timer is left alone, but Tick returns early, so Pause(1)
// goes on from the second where the count stood.
HRESULT CZRReconnectMgr::MarkReconnecting() {
    IM_THREAD_ONLY(kUi);
    if (m_bStopped) return S_FALSE;
    if (m_bEnabled) {
        m_bReconnecting = true;
        UpdateText();
        return S_OK;
    }
    m_bStopped = true;
    WatchHover(false);
    return S_FALSE;
}

// Flag 0 stops and disables the manager until the next Start. Flag 1 ends the count if the user
// asked for the sign-in, and resumes it if the count-down or MarkReconnecting did. Other values
// only hide the bubble.
HRESULT CZRReconnectMgr::Pause(uint32_t flag) {
    IM_THREAD_ONLY(kUi);
    if (flag == 0) {
        Stop();
        m_bEnabled = false;
    } else if (flag == 1) {
        // Tested first because both flags can be set: MarkReconnecting may follow a click on the
        // link.
        if (m_bUserAsked) {
            m_bStopped = true;
            ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerTick);
            EndMirror();
        } else if (m_bReconnecting) {
            m_bReconnecting = false;
            UpdateText();
            ZRTimer::SetInterval(1000, m_timerSink.Get(), kTimerTick);
        }
    }
    HideTip();
    return S_OK;
}

// ---- hover ----

HRESULT CZRReconnectMgr::OnTrayHover(int32_t x, int32_t y, int32_t placement) {
    IM_THREAD_ONLY(kUi);
    if (m_bStopped) return S_FALSE;
    m_bMouseOver = true;
    if (!m_bEnabled) return S_FALSE;
    m_nHoverX = x;
    m_nHoverY = y;
    m_nPlacement = placement;
    // Each report restarts the half-second delay and drops a pending hide, so the bubble opens
    // once the reports have paused that long.
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerShowTip);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerHideTip);
    ZRTimer::SetTimeout(500, m_timerSink.Get(), kTimerShowTip);
    return S_OK;
}

HRESULT CZRReconnectMgr::OnTrayLeave() {
    IM_THREAD_ONLY(kUi);
    if (m_bStopped) return S_FALSE;
    m_bMouseOver = false;
    if (!m_bEnabled) return S_FALSE;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerShowTip);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerHideTip);
    // Two seconds let the pointer travel from the icon into the bubble; OnTimer leaves it open if
    // the pointer got there.
    ZRTimer::SetTimeout(2000, m_timerSink.Get(), kTimerHideTip);
    return S_OK;
}

// Sends nothing to the tip: it fills rect with the window's screen bounds, whether shown or
// hidden, and fails without a window.
HRESULT CZRReconnectMgr::ForwardToTip(TrayRect* rect) {
    IM_THREAD_ONLY(kUi);
    if (!rect || !m_pTip) return E_FAIL;
    rect->left = m_pTip->screenX();
    rect->top = m_pTip->screenY();
    rect->right = rect->left + m_pTip->width();
    rect->bottom = rect->top + m_pTip->height();
    return S_OK;
}

// For TRAY_POPUP_BR at x 1000, y 700 and a 200 by 100 window, left is 1000 - 200 + 24 = 824 and
// top is 700 - 100 - 4 = 596.
void CZRReconnectMgr::TipCorner(int32_t x, int32_t y, int32_t placement, int w, int h, int& left, int& top) {
    switch (placement) {
        case TRAY_POPUP_BR: left = x - w + 24, top = y - h - 4; break;
        case TRAY_POPUP_BL: left = x - 16, top = y - h - 4; break;
        case TRAY_POPUP_TL: left = x - 16, top = y - 4; break;
        case TRAY_POPUP_TR: left = x - w + 24, top = y + 4; break;
        default: left = 0, top = 0; break;
    }
}

void CZRReconnectMgr::PlaceTip() {
    if (!m_pTip) return;
    int left, top;
    TipCorner(m_nHoverX, m_nHoverY, m_nPlacement, m_pTip->width(), m_pTip->height(), left, top);
    static const char* const kBackgrounds[4] = {"bubbletipBR", "bubbletipBL", "bubbletipTL", "bubbletipTR"};
    // The placement indexes the array directly, so the array's order must follow the placement
    // values; a value out of range keeps the last background.
    if (m_nPlacement >= 0 && m_nPlacement < 4) {
        m_pTip->SetStyle(kBackgrounds[m_nPlacement]);
        if (m_pOutFrame) m_pOutFrame->SetMargins(m_nPlacement < 2 ? ui::Margins{0, 0, 0, 0} : ui::Margins{0, 13, 0, 0});
        m_pTip->RequestLayout();
    }
    m_pTip->MoveTo(left, top);
}

bool CZRReconnectMgr::CursorInTip() const { return m_pTip && m_pTip->IsWindowShown() && m_pTip->hoverElement(); }

void CZRReconnectMgr::ShowTip() {
    if (!m_pTip) return;
    m_pTip->ShowWindow(true);
    // The hide timer fires once and may find the pointer inside the bubble. This repeating check
    // hides it after the pointer has left both icon and bubble.
    ZRTimer::SetInterval(1000, m_timerSink.Get(), kTimerWatchTip);
}

void CZRReconnectMgr::HideTip() {
    if (m_pTip) m_pTip->ShowWindow(false);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerWatchTip);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerShowTip);
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerHideTip);
}

HRESULT CZRReconnectMgr::OnTimer(uint32_t id) {
    IM_THREAD_ONLY(kUi);
    // Tick can reach the sink, which may release its reference; this one keeps the members valid
    // until the switch is done.
    zr::ComPtr<IReconnectMgr> keep(this);
    switch (id) {
        case kTimerTick:
            Tick();
            break;
        case kTimerShowTip:
            if (!m_pTip) {
                BuildTip();
                UpdateText();
            }
            if (m_pTip) {
                PlaceTip();
                ShowTip();
            }
            break;
        case kTimerHideTip:
            if (m_pTip && !CursorInTip()) HideTip();
            break;
        case kTimerWatchTip:
            if (!m_bMouseOver && !CursorInTip()) HideTip();
            break;
        default:
            break;
    }
    return S_OK;
}

// ---- the tip window ----

void CZRReconnectMgr::Listen(ui::Element* e, uint32_t eventId, std::function<void()> fn) {
    if (!e) return;
    auto l = ui::MakeEventListener([fn = std::move(fn)](uint32_t, ui::Element*, ui::Data*) { fn(); });
    e->AddEventListener(eventId, l);
    // The pair is kept so that ReleaseTip can remove exactly what was added.
    m_listeners.emplace_back(ui::Ref<ui::Element>(e), l);
}

// Climbs from the clicked element to the nearest windowed one, since a press can land on a child
// of a link.
bool CZRReconnectMgr::IsLinkOrClose(ui::Element* e) const {
    for (; e; e = e->parent()) {
        if (e == m_pReconnect.get() || e == m_pCancel.get() || e == m_pClose.get()) return true;
        if (e->IsWindowed()) break;
    }
    return false;
}

HRESULT CZRReconnectMgr::BuildTip() {
    if (m_pTip) {
        if (m_pTip->IsAlive()) {
            ZRAssert("FALSE", "ReconnectMgr", 122);
            return E_FAIL;
        }
        ReleaseTip();
    }
    ui::Ref<ui::Element> e = ui::CreateFromLayout(kTipLayout);
    auto* wnd = dynamic_cast<ui::Window*>(e.get());
    if (!wnd) {
        ZRAssert("FALSE", "ReconnectMgr", 137);
        return E_FAIL;
    }
    ui::Ref<ui::Window> tip(wnd);
    ui::Element* outFrame = tip->FindChild("OutFrame");
    ui::Element* detail = tip->FindChild("Detail");
    ui::Element* reconnect = tip->FindChild("Reconnect");
    ui::Element* cancel = tip->FindChild("Cancel");
    // No member is set until the four required parts are found, so a failed build leaves m_pTip
    // null. CloseBtn may be absent, as Listen ignores null.
    if (!outFrame || !detail || !reconnect || !cancel) {
        ZRAssert("FALSE", "ReconnectMgr", 154);
        tip->Close();
        return E_FAIL;
    }
    m_pTip = tip;
    m_pOutFrame = outFrame;
    m_pDetail = detail;
    m_pReconnect = reconnect;
    m_pCancel = cancel;
    m_pClose = tip->FindChild("CloseBtn");
    for (const char* name : {"linkItemReconnect", "linkItemCancel"})
        if (ui::Element* item = tip->FindChild(name)) item->SetStyle("RSReConnectTipLinkItem");

    Listen(tip.get(), ui::EVT_DESTROYED, [this] { ReleaseTip(); });
    Listen(reconnect, ui::EVT_LINK, [this] {
        m_bUserAsked = true;
        m_nSecondsLeft = 0;
        // The sign-in is asked for now; the count-down must not ask again.
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerTick);
        UpdateText();
        Notify(0);
    });
    Listen(cancel, ui::EVT_LINK, [this] {
        zr::ComPtr<IReconnectMgr> keep(this);
        HideTip();
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerTick);
        m_bStopped = true;
        EndMirror();
        Notify(1);
    });
    // Only hides the bubble; the count goes on and the next hover can show it again.
    Listen(m_pClose.get(), ui::EVT_CLICK, [this] { HideTip(); });
    m_msgListener = ui::MakeMessageListener([this](ui::Element* target, ui::Message& m) -> intptr_t {
        // A press elsewhere hides the bubble, but on a link or the close button it must stay for
        // the event that follows.
        if (m.id == ui::MSG_LBUTTONDOWN && !IsLinkOrClose(target)) HideTip();
        return 0;
    });
    tip->AddMessageListener(m_msgListener);
    return S_OK;
}

void CZRReconnectMgr::ReleaseTip() {
    for (auto& [e, l] : m_listeners) e->RemoveEventListener(l.get());
    m_listeners.clear();
    if (m_pTip && m_msgListener) m_pTip->RemoveMessageListener(m_msgListener.get());
    m_msgListener = nullptr;
    m_pOutFrame = m_pDetail = m_pReconnect = m_pCancel = m_pClose = nullptr;
    m_pTip = nullptr;
}
