/*
 * Keeps one notification-area icon with its tip, menu and flashing icon sets, and passes clicks,
 * hover and leave to a callback sink. CTaskTray picks the icon and fills one record; adds and
 * changes are queued to a background task, while deletes run at once. A generation counter shared
 * with those tasks ties both sides together: a delete raises it, and tasks stamped with an older
 * value drop out. Desktop messages return through the hidden window of CTrayRecverWnd, which holds
 * single clicks back to tell them from double clicks and polls the pointer for hover. SetSink
 * makes that window, so it has to come before the first icon that should appear.
 */
#include "shell/services/TaskTray.h"

#include <algorithm>
#include <cstring>

#include "platform/os/clock.h"
#include "platform/os/threadkind.h"
#include "platform/ui/app.h"
#include "platform/ui/backend.h"
#include "shell/services/TraceLog.h"
#include "shell/services/UtilMisc.h"

namespace {

// Queue key of the notification-area calls on the background task thread.
constexpr uint32_t kTrayTaskKey = 0;
// Repeats of a failed add, and the pause between them.
constexpr int kAddRepeats = 15;
// With 15 repeats a failing add makes 16 tries and pauses 15 * 800 ms, 12 seconds in all, on the
// task thread.
constexpr uint32_t kAddPauseMs = 800;

// dst must hold 128 units. It is cleared first and at most 127 are copied, so a zero ends the
// text: of 200 units, 127 stay.
void CopyTip(const std::u16string& text, char16_t* dst) {
    std::memset(dst, 0, sizeof(char16_t) * 128);
    const size_t n = std::min<size_t>(text.size(), 127);
    std::copy(text.begin(), text.begin() + n, dst);
}

}  // namespace

HRESULT CreateTaskTray(ITaskTray** out) {
    if (!out) return E_POINTER;
    *out = new CTaskTray();
    return S_OK;
}

// ---- receiver window ----

bool CTrayRecverWnd::Create() {
    if (m_hWnd && os::IsWindow(m_hWnd)) return true;
    m_timerSink->m_pfnOnTimer = &CTrayRecverWnd::OnTimer;
    // The lambda holds a bare this, so Teardown must destroy the window before the object goes.
    m_hWnd = os::CreateHiddenWindow(kClassName, "", [this](os::WindowHandle h, uint32_t m, uintptr_t w, intptr_t l) {
        // The sink may release the tray while it is told something.
        zr::ComPtr<ITaskTray> keep(m != os::WM_DESTROY ? m_pTray : nullptr);
        return Proc(h, m, w, l);
    });
    return m_hWnd != 0;
}

// The sink goes first, so the WM_DESTROY from os::DestroyWindow finds nobody to tell; only a
// window destroyed from elsewhere is reported. m_hWnd is cleared before the call, so a second
// Teardown leaves the window alone.
void CTrayRecverWnd::Teardown() {
    m_pSink.Reset();
    m_pTray = nullptr;
    if (!m_timerSink.IsEmpty()) ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
    m_bPending = false;
    m_bWatching = m_bOnIcon = m_bIconKnown = m_bHoverWanted = false;
    if (m_hWnd) {
        os::WindowHandle h = m_hWnd;
        m_hWnd = 0;
        os::DestroyWindow(h);
    }
}

intptr_t CTrayRecverWnd::Proc(os::WindowHandle hWnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    switch (msg) {
        case WM_TRAY_NOTIFY:
            OnNotify(uint32_t(wParam), uint32_t(lParam));
            return 0;
        case WM_TRAY_MENUCOMMAND:
            if (zr::ComPtr<ITaskTrayCallBack> sink = m_pSink) sink->OnTrayMenuCommand(uint32_t(wParam));
            return 0;
        case WM_TASKBARCREATED:
            // The notification area has started anew without the icon, so it is added again.
            if (m_pTray) m_pTray->Recreate();
            return 0;
        case os::WM_DESTROY: {
            // State is cleared before the sink hears of the end: it may release the tray in that
            // call, and nothing here may be touched afterwards.
            zr::ComPtr<ITaskTrayCallBack> sink = m_pSink;
            m_pSink.Reset();
            ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
            m_bPending = false;
            m_bWatching = m_bOnIcon = m_bIconKnown = false;
            m_hWnd = 0;
            if (sink) sink->OnTrayMessage(0, 2);
            return 0;
        }
        case WM_ENDSESSION:
        case WM_RBUTTONUP:
            return 0;
        default:
            return os::DefWindowProc(hWnd, msg, wParam, lParam);
    }
}

// Holds a click back for kTrayDoubleClickMs; OnTimer forwards it unless a double click cancels it.
// A newer click message replaces the held one and starts the wait again.
void CTrayRecverWnd::ArmClick(uint32_t iconId, uint32_t mouse) {
    m_bPending = true;
    m_dwPendingId = iconId;
    m_dwPendingMsg = mouse;
    ZRTimer::SetTimeout(kTrayDoubleClickMs, m_timerSink.Get(), kTimerClick);
}

// A quick click arrives as down and up and reaches the sink as one WM_LBUTTONUP after the wait. If
// the button is held longer, the timer has already forwarded the down, m_bPending is false and the
// up is dropped. The up that trails a double click is dropped the same way.
void CTrayRecverWnd::OnNotify(uint32_t iconId, uint32_t mouse) {
    // A click tells where the icon is: from now on the pointer can be watched.
    if (mouse != WM_MOUSEMOVE && mouse != WM_MOUSELEAVE && !m_bIconKnown) {
        m_bIconKnown = true;
        UpdatePointerWatch();
    }
    switch (mouse) {
        case WM_LBUTTONDOWN:
            ArmClick(iconId, mouse);
            return;
        case WM_LBUTTONUP:
            if (m_bPending) ArmClick(iconId, mouse);
            return;
        case WM_LBUTTONDBLCLK:
            m_bPending = false;
            ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerClick);
            Forward(iconId, mouse);
            return;
        case WM_MOUSEMOVE:
            ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerLeave);
            ui::PointerPosition(m_nMoveX, m_nMoveY);
            ZRTimer::SetInterval(kLeavePollMs, m_timerSink.Get(), kTimerLeave);
            Forward(iconId, mouse);
            return;
        default:
            Forward(iconId, mouse);
            return;
    }
}

// Left and top edges belong to the icon, right and bottom do not: a click at (100, 50) gives the
// square 88..111 by 38..61. x and y also tell the pollers where the pointer is when it is off the
// icon.
bool CTrayRecverWnd::PointerOnIcon(int& x, int& y) const {
    TrayRect r;
    if (!ui::PointerPosition(x, y) || !m_pTray || FAILED(m_pTray->GetIconRect(&r))) return false;
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

void CTrayRecverWnd::SetHoverWatch(bool on) {
    m_bHoverWanted = on;
    UpdatePointerWatch();
}

// Brings the poll timer in line with the flags, so call it after changing one of them. m_bOnIcon
// keeps the poll going after hover is switched off, until the pointer is seen off the icon.
void CTrayRecverWnd::UpdatePointerWatch() {
    const bool want = m_bIconKnown && (m_bHoverWanted || m_bOnIcon) && ui::SdlActive() && m_hWnd;
    if (want == m_bWatching) return;
    if (want) {
        // A timer that fails to start leaves m_bWatching false, so the next call tries again.
        m_bWatching = ZRTimer::SetInterval(kPointerPollMs, m_timerSink.Get(), kTimerPointer);
    } else {
        ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerPointer);
        m_bWatching = false;
    }
}

// Makes WM_MOUSEMOVE out of polled positions: one on entering the icon and one for each new
// position on it, none for a resting pointer. State is stored before OnNotify, because the sink
// may call back into the tray.
void CTrayRecverWnd::PollPointer() {
    int x, y;
    const bool on = PointerOnIcon(x, y);
    const bool moved = !m_bOnIcon || x != m_nPolledX || y != m_nPolledY;
    m_bOnIcon = on;
    m_nPolledX = x;
    m_nPolledY = y;
    UpdatePointerWatch();
    if (on && moved) OnNotify(CTaskTray::kIconId, WM_MOUSEMOVE);
}

// Reports a leave once: the timer is erased first and comes back with the next move. A pointer
// still at the spot of the last move has not left, even if the estimated square misses it.
void CTrayRecverWnd::PollLeave() {
    int x, y;
    // Still on the icon: the pointer poll reports the move.
    if (PointerOnIcon(x, y) || (x == m_nMoveX && y == m_nMoveY)) return;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerLeave);
    if (!m_pSink) return;
    TraceLog(u"TrayRecverWnd", 94, u"CTrayRecverWnd::OnTimer", 3, u"TrayWnd", u"不能获取位置,mouseleave");
    Forward(CTaskTray::kIconId, WM_MOUSELEAVE);
}

// keep holds the tray, and with it this object, through the handler, as the sink may drop its last
// reference.
HRESULT CTrayRecverWnd::OnTimer(uint32_t id) {
    zr::ComPtr<ITaskTray> keep(m_pTray);
    if (id == kTimerPointer) {
        PollPointer();
        return S_OK;
    }
    if (id == kTimerLeave) {
        PollLeave();
        return S_OK;
    }
    if (id != kTimerClick) return S_OK;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerClick);
    if (!m_bPending) return S_OK;
    m_bPending = false;
    Forward(m_dwPendingId, m_dwPendingMsg);
    return S_OK;
}

void CTrayRecverWnd::Forward(uint32_t iconId, uint32_t mouse) {
    // Last step of a handler: the sink may end this object.
    if (zr::ComPtr<ITaskTrayCallBack> sink = m_pSink) sink->OnTrayMessage(iconId, mouse);
}

// ---- tray ----

CTaskTray::CTaskTray() : zr::RefCounted<ITaskTray>(ITaskTray::kIID) {
    m_timerSink->m_pfnOnTimer = &CTaskTray::OnTimer;
    m_pReceiver = std::make_unique<CTrayRecverWnd>(this);
}

CTaskTray::~CTaskTray() {
    // A tray released without RemoveIcon leaves nothing on the desktop.
    RemoveIcon();
    // Comes after RemoveIcon, since the delete still names the receiver's window.
    m_pReceiver->Teardown();
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), 0);
}

void CTaskTray::FreeIcons(std::vector<HICON>& icons, bool owned) {
    if (owned)
        for (HICON h : icons) DestroyTrayIcon(h);
    icons.clear();
}

void CTaskTray::CopyTipTo(char16_t* dst) const { CopyTip(m_bTipEnabled ? m_strTip : std::u16string(), dst); }

size_t CTaskTray::GetSetCount() {
    std::lock_guard<std::mutex> g(m_setLock);
    return m_sets.size();
}

// Runs on the task thread and owns arg. Once the weak pointer is locked, the shared part stays
// valid even if the tray dies during a pause or a desktop call.
void CTaskTray::ThreadTask_NotifyIcon(void* arg) {
    std::unique_ptr<Task> task(static_cast<Task*>(arg));
    std::shared_ptr<Shared> shared = task->shared.lock();
    if (!shared) return;  // the tray is gone
    int repeats = 0;
    bool ok = false;
    for (;;) {
        // Deleted or removed since this was queued: nothing more is done.
        if (shared->generation != task->generation) return;
        // No lock is held here: the desktop may take its time (a bus that
        // does not answer), and the UI thread's deletes must not wait for it.
        ok = Shell_NotifyIconW(task->message, &task->data);
        if (shared->generation != task->generation) {
            // Deleted while the desktop was called: what this add made (an
            // icon, or one still waiting for a watcher) is taken away again,
            // before any later queued add runs.
            if (task->message == NIM_ADD) Shell_NotifyIconW(NIM_DELETE, &task->data);
            return;
        }
        // Adds alone are repeated. After the pause the loop begins with the generation check, so a
        // delete in the meantime ends the retries.
        if (ok || task->message != NIM_ADD || repeats >= kAddRepeats) break;
        ++repeats;
        os::GetClock().Sleep(kAddPauseMs);
    }
    if (task->message != NIM_ADD) return;
    TraceLog(u"TaskTray", 241, u"ThreadTask_NotifyIcon", 2, u"TaskTray",
             u"Recreate TaskTray %d Times And Final Result is %d.", repeats, ok ? 1 : 0);
    if (!ok) {
        TraceLogStr(u"TaskTray", 242, u"ThreadTask_NotifyIcon", 2, u"TaskTray",
                    u"No notification-area icon (%s): the program goes on without it.",
                    CZRStringW::FromUtf8(Shell_NotifyIconLastError()));
    }
}

// For adds and changes true means queued, not done. Deleting m_pData while the icon is shown also
// frees the record, so callers must not use it afterwards.
bool CTaskTray::NotifyIcon(uint32_t message, NOTIFYICONDATAW* record) {
    if (!record) {
        ZRAssert("FALSE", "TaskTray", 250);
        return false;
    }
    if (message == NIM_DELETE) {
        DeleteNow(record);
        // A hidden icon keeps its record for later changes.
        if (m_bShown && record == m_pData.get()) m_pData.reset();
        return true;
    }
    // Nothing is copied or queued while the icon is hidden.
    if (!m_bShown) return false;
    // Not under the lock: an add may hold it while the desktop is slow.
    auto* task = new Task{m_shared, m_shared->generation.load(), message, *record};
    // The task holds its own copy of the record, so m_pData may change or go right after this. A
    // posted task is freed by ThreadTask_NotifyIcon, a refused one here.
    if (!ThreadTask_Post(&CTaskTray::ThreadTask_NotifyIcon, task, kTrayTaskKey)) {
        delete task;
        return false;
    }
    return true;
}

// The counter goes up first: otherwise a queued add could run after the delete and bring the icon
// back. When it goes from 4 to 5, tasks stamped 4 drop out and the next add carries 5. A null
// record still cancels queued work.
void CTaskTray::DeleteNow(NOTIFYICONDATAW* record) {
    // Queued work stops at once; an add under way takes its icon away itself.
    ++m_shared->generation;
    if (record) Shell_NotifyIconW(NIM_DELETE, record);
}

bool CTaskTray::ModifyIcon(HICON icon) {
    if (m_pData) {
        m_pData->hIcon = icon;
        m_pData->uFlags = NIF_ICON | NIF_TIP;
        return NotifyIcon(NIM_MODIFY, m_pData.get());
    }
    // Without a receiver window no icon can be added; returning true keeps StaticRetryStep from
    // starting retries.
    if (!m_pReceiver->Handle()) return true;
    auto rec = std::make_unique<NOTIFYICONDATAW>();
    rec->hWnd = m_pReceiver->Handle();
    rec->uID = kIconId;
    rec->uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    rec->uCallbackMessage = WM_TRAY_NOTIFY;
    CopyTipTo(rec->szTip);
    rec->hIcon = icon;
    m_pData = std::move(rec);
    const bool ok = NotifyIcon(NIM_ADD, m_pData.get());
    // With no add queued the record must not stay, or the next call would try to change an icon
    // that was not added.
    if (!ok) m_pData.reset();
    return ok;
}

HRESULT CTaskTray::SetSink(ITaskTrayCallBack* sink) {
    IM_THREAD_ONLY(kUi);
    const bool fresh = !m_pReceiver->Handle();
    m_pReceiver->Create();
    m_pReceiver->SetSink(sink);
    if (fresh && m_pReceiver->Handle() && !m_menu.empty()) Shell_SetNotifyIconMenu(m_pReceiver->Handle(), kIconId, m_menu);
    return S_OK;
}

HRESULT CTaskTray::SetIcon(HICON icon, bool owned) {
    IM_THREAD_ONLY(kUi);
    FreeIcons(m_static, m_bStaticOwned);
    if (icon) m_static.push_back(icon);
    m_bStaticOwned = owned;
    m_dwStaticInterval = 0;
    if (m_pData) CopyTipTo(m_pData->szTip);
    bool noSets;
    {
        // The lock covers just the look at m_sets. StaticRetryStep takes the same mutex, which is
        // not recursive, so it has to be called outside this block.
        std::lock_guard<std::mutex> g(m_setLock);
        noSets = m_sets.empty();
    }
    // With sets present the current set stays on screen.
    if (noSets) StaticRetryStep();
    return S_OK;
}

HRESULT CTaskTray::SetTip(const char16_t* text) {
    IM_THREAD_ONLY(kUi);
    m_strTip = text ? text : u"";
    if (m_pData) {
        CopyTipTo(m_pData->szTip);
        m_pData->uFlags = NIF_TIP;
        NotifyIcon(NIM_MODIFY, m_pData.get());
    }
    return S_OK;
}

HRESULT CTaskTray::EnableTip(bool on) {
    IM_THREAD_ONLY(kUi);
    if (on == m_bTipEnabled) return S_FALSE;
    m_bTipEnabled = on;
    if (!m_pData) {
        ZRAssert("FALSE", "TaskTray", 150);
        return S_OK;
    }
    CopyTipTo(m_pData->szTip);
    m_pData->uFlags = NIF_TIP;
    NotifyIcon(NIM_MODIFY, m_pData.get());
    return S_OK;
}

// Copies the handle list. With owned true the tray destroys the icons when the set goes, so the
// caller must not. The first set is shown at once in place of the static icon; a later one waits
// for ShowIconSet.
HRESULT CTaskTray::AddIconSet(const HICON* icons, uint16_t count, bool owned, uint32_t intervalMs, uint32_t* id) {
    IM_THREAD_ONLY(kUi);
    if (!icons || count == 0 || !id) return E_INVALIDARG;
    IconSet set;
    set.icons.assign(icons, icons + count);
    set.owned = owned;
    set.interval = intervalMs;
    uint32_t newId;
    bool only;
    {
        std::lock_guard<std::mutex> g(m_setLock);
        newId = ++m_dwLastSet;
        m_sets.emplace(newId, std::move(set));
        only = m_sets.size() == 1;
    }
    if (only) ShowIconSet(newId);
    *id = newId;
    return S_OK;
}

// One icon stands still, two or more flash. An unknown id falls back to the static icon, or
// deletes the icon if there is none, and returns E_FAIL in both cases.
HRESULT CTaskTray::ShowIconSet(uint32_t id) {
    IM_THREAD_ONLY(kUi);
    StopAnimation();
    IconSet copy;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_setLock);
        auto it = m_sets.find(id);
        if (it != m_sets.end()) {
            copy = it->second;
            found = true;
        }
    }
    if (found) {
        // Set before StartAnimation, which looks this id up to draw the first frame.
        m_dwCurrentSet = id;
        if (copy.icons.size() == 1) {
            ModifyIcon(copy.icons[0]);
        } else {
            m_dwFlashInterval = copy.interval;
            StartAnimation();
        }
        return S_OK;
    }
    if (!m_static.empty())
        ModifyIcon(m_static[0]);
    else if (m_pData)
        NotifyIcon(NIM_DELETE, m_pData.get());
    return E_FAIL;
}

HRESULT CTaskTray::ShowFirstIcon(uint32_t id) {
    IM_THREAD_ONLY(kUi);
    StopAnimation();
    HICON first = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_setLock);
        auto it = m_sets.find(id);
        if (it != m_sets.end()) {
            // front() needs a filled set; AddIconSet refuses a count of 0.
            first = it->second.icons.front();
            found = true;
        }
    }
    if (found) {
        m_dwCurrentSet = id;
        return ModifyIcon(first) ? S_OK : E_FAIL;
    }
    if (!m_static.empty()) return ModifyIcon(m_static[0]) ? S_OK : E_FAIL;
    // With no static icon left, taking the old one off the screen counts as success, so no retry
    // follows.
    if (m_pData) {
        NotifyIcon(NIM_DELETE, m_pData.get());
        return S_OK;
    }
    ZRAssert("FALSE", "TaskTray", 250);
    return E_FAIL;
}

// An unknown id is no error. The set is moved out under the lock and its icons are freed after it.
// The static icon returns when the last set goes; with others left, the picture stays until
// another one is shown.
HRESULT CTaskTray::RemoveIconSet(uint32_t id) {
    IM_THREAD_ONLY(kUi);
    if (id == m_dwCurrentSet) StopAnimation();
    IconSet removed;
    bool empty;
    {
        std::lock_guard<std::mutex> g(m_setLock);
        auto it = m_sets.find(id);
        if (it == m_sets.end()) return S_OK;
        removed = std::move(it->second);
        m_sets.erase(it);
        empty = m_sets.empty();
    }
    FreeIcons(removed.icons, removed.owned);
    if (empty) ShowFirstIcon(0);
    return S_OK;
}

HRESULT CTaskTray::GetIconRect(TrayRect* rect) {
    IM_THREAD_ONLY(kUi);
    if (!rect) return E_FAIL;
    *rect = TrayRect{};
    int x = 0, y = 0;
    const os::WindowHandle h = m_pReceiver->Handle();
    if (!h || !Shell_NotifyIconLastPoint(h, kIconId, x, y)) return E_FAIL;
    // The desktop tells the point of the click only: a small square around it.
    *rect = TrayRect{x - 12, y - 12, x + 12, y + 12};
    return S_OK;
}

// Takes the icon away and gives up all icon handles, but keeps sink, window, tip and menu, so
// SetIcon can bring it up again.
HRESULT CTaskTray::RemoveIcon() {
    IM_THREAD_ONLY(kUi);
    StopAnimation();
    // No retry of the static icon comes after the removal.
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerRetry);
    // Over the limit, so a retry tick already on its way does nothing in OnTimer.
    m_dwRetryCount = kMaxStaticRetries + 1;
    DeleteNow(m_pData.get());
    m_pData.reset();
    std::map<uint32_t, IconSet> sets;
    {
        std::lock_guard<std::mutex> g(m_setLock);
        sets.swap(m_sets);
    }
    for (auto& [id, set] : sets) FreeIcons(set.icons, set.owned);
    FreeIcons(m_static, m_bStaticOwned);
    m_dwCurrentSet = 0;
    return S_OK;
}

HRESULT CTaskTray::GetReceiver(os::WindowHandle* window) {
    IM_THREAD_ONLY(kUi);
    if (!window) return E_POINTER;
    *window = m_pReceiver->Handle();
    return *window ? S_OK : E_NOINTERFACE;
}

// Tries up-left, up-right, down-right and down-left of the point, 0 to 3, and takes the first
// whose far corner lies strictly inside the screen. On 1920 x 1080 with a 200 x 300 popup, (1900,
// 1060) gives 0 through (1700, 760), while (1900, 20) fails three times and gives 3 through (1700,
// 320).
HRESULT CTaskTray::PlacePopup(int cx, int cy, int width, int height, int screenW, int screenH, int32_t* placement) {
    IM_THREAD_ONLY(kUi);
    if (!placement) return E_FAIL;
    auto inside = [&](int x, int y) { return x > 0 && x < screenW && y > 0 && y < screenH; };
    const int dx[4] = {-width, width, width, -width};
    const int dy[4] = {-height, -height, height, height};
    for (int32_t p = 0; p < 4; ++p) {
        if (inside(cx + dx[p], cy + dy[p])) {
            *placement = p;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT CTaskTray::GetPopupPlacement(int32_t width, int32_t height, int32_t* placement) {
    IM_THREAD_ONLY(kUi);
    int screenW = 1920, screenH = 1080;
    ui::backend::ScreenSize(screenW, screenH);
    int cx, cy;
    TrayRect r;
    if (SUCCEEDED(GetIconRect(&r))) {
        cx = (r.left + r.right) / 2;
        cy = (r.top + r.bottom) / 2;
    } else {
        // The corner where panels keep their icons: top right when a panel
        // takes the top of the screen, else bottom right.
        int l, t, rr, b;
        ui::WorkArea(l, t, rr, b);
        cx = screenW - 20;
        cy = t > 0 ? 20 : screenH - 20;
    }
    return PlacePopup(cx, cy, width, height, screenW, screenH, placement);
}

// m_bShown is set first because Recreate and NotifyIcon read it: hiding keeps the record, showing
// drops it and adds the icon anew.
HRESULT CTaskTray::ShowIcon(bool show) {
    IM_THREAD_ONLY(kUi);
    m_bShown = show;
    if (show) {
        Recreate();
    } else if (m_pData) {
        NotifyIcon(NIM_DELETE, m_pData.get());
    }
    return S_OK;
}

HRESULT CTaskTray::GetState(bool* shown) {
    IM_THREAD_ONLY(kUi);
    if (!shown) return E_POINTER;
    *shown = m_bShown;
    return S_OK;
}

HRESULT CTaskTray::SetHoverWatch(bool on) {
    IM_THREAD_ONLY(kUi);
    m_pReceiver->SetHoverWatch(on);
    return S_OK;
}

HRESULT CTaskTray::SetMenu(const TrayMenuItem* items, size_t count) {
    IM_THREAD_ONLY(kUi);
    if (!items && count) return E_INVALIDARG;
    // Only a switch between no menu and some menu needs a new add. Without a window the items wait
    // in m_menu until SetSink passes them on.
    const bool had = !m_menu.empty();
    m_menu.assign(items, items + count);
    if (m_pReceiver->Handle()) Shell_SetNotifyIconMenu(m_pReceiver->Handle(), kIconId, m_menu);
    // The desktop reads whether there is a menu when the icon is added.
    if (had != !m_menu.empty() && m_pData && m_bShown) Recreate();
    return S_OK;
}

// Dropping the record makes ModifyIcon take its add path. While hidden, the record stays and just
// its icon is updated. A flashing set starts again at its first frame.
void CTaskTray::Recreate() {
    DeleteNow(m_pData.get());
    if (m_bShown) m_pData.reset();
    ShowIconSet(m_dwCurrentSet);
}

// A failure is tried again after 500 ms through OnTimer, until the count passes kMaxStaticRetries.
// Once a set exists the retries end, since the set has the icon.
void CTaskTray::StaticRetryStep() {
    {
        std::lock_guard<std::mutex> g(m_setLock);
        if (!m_sets.empty()) return;
    }
    if (FAILED(ShowFirstIcon(0))) {
        ++m_dwRetryCount;
        ZRTimer::SetTimeout(500, m_timerSink.Get(), kTimerRetry);
    }
}

void CTaskTray::StartAnimation() {
    m_bAnimating = true;
    m_nFrame = 0;
    FlashFrame();
    // An interval of 0 becomes 1 ms. If the timer cannot start, the first frame stays as a still
    // icon.
    if (!ZRTimer::SetInterval(m_dwFlashInterval ? m_dwFlashInterval : 1, m_timerSink.Get(), kTimerFlash)) {
        ZRAssert("bSucceed", "TaskTray", 331);
        m_bAnimating = false;
    }
}

void CTaskTray::StopAnimation() {
    if (!m_bAnimating) return;
    m_bAnimating = false;
    ZRTimer::EraseTimerCallback(m_timerSink.Get(), kTimerFlash);
}

// Copies the frames under the lock and draws after it. With 3 frames, m_nFrame 0, 1, 2, 3 shows
// frames 0, 1, 2, 0; fewer than two frames leave the icon alone.
void CTaskTray::FlashFrame() {
    std::vector<HICON> frames;
    {
        std::lock_guard<std::mutex> g(m_setLock);
        if (m_sets.empty()) {
            frames = m_static;
        } else {
            auto it = m_sets.find(m_dwCurrentSet);
            if (it != m_sets.end()) frames = it->second.icons;
        }
    }
    if (frames.size() < 2) return;
    ModifyIcon(frames[m_nFrame % frames.size()]);
    ++m_nFrame;
}

// A flash tick that arrives after StopAnimation is ignored, because m_bAnimating is false by then.
HRESULT CTaskTray::OnTimer(uint32_t id) {
    IM_THREAD_ONLY(kUi);
    if (id == kTimerRetry) {
        if (m_dwRetryCount <= kMaxStaticRetries) StaticRetryStep();
    } else if (id == kTimerFlash && m_bAnimating) {
        FlashFrame();
    }
    return S_OK;
}
