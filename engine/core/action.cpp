#include "engine/core/action.h"

#include <chrono>

#include "engine/core/imcore.h"

void CZREvent::Set() {
    std::lock_guard<std::mutex> g(m_mu);
    m_bSet = true;
    // Notified under the lock, so that a waiter cannot return and destroy the
    // event before this call is done with it.
    m_cv.notify_all();
}

bool CZREvent::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> l(m_mu);
    if (ms == os::kInfinite) {
        m_cv.wait(l, [this] { return m_bSet; });
        return true;
    }
    return m_cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return m_bSet; });
}

tag_ac_sync::~tag_ac_sync() {
    if (!Answered()) Answer(0);
}

void tag_ac_sync::Answer(uint8_t cResult) {
    CZREvent* ev = m_pEvent;
    uint8_t* result = m_pResult;
    m_pEvent = nullptr;
    m_pResult = nullptr;
    if (result) *result = cResult;
    if (ev) ev->Set();
}

bool ac_post_core(tag_ac_base* pRec, CMsgProc* pProc) {
    if (!pRec) return false;
    std::unique_ptr<tag_ac_base> rec(pRec);
    if (!pProc) return false;
    return cmsg_post_owned(kMsgAction, std::move(rec), 0, pProc);
}

uint8_t ac_call_sync(tag_ac_sync* pRec, CMsgProc* pProc) {
    if (!pRec) return 0;
    CZREvent ev;
    uint8_t result = 0;
    pRec->m_pEvent = &ev;
    pRec->m_pResult = &result;
    if (GetCoreThreadId() == 0) {
        // No core thread yet: nothing would ever answer.
        delete pRec;
        return 0;
    }
    if (IsOnCoreThread()) {
        // Waiting here would block the only thread that can answer.
        pRec->Execute();
        delete pRec;
        return result;
    }
    if (!ac_post_core(pRec, pProc)) return 0;
    ev.Wait();
    return result;
}

bool ac_run_posted(uint32_t dwMsg, uintptr_t data) {
    if (dwMsg != kMsgAction || data == 0) return false;
    reinterpret_cast<tag_ac_base*>(data)->Execute();
    return true;
}

bool ac_post_window(os::WindowHandle hWnd, tag_ac_base* pRec) {
    if (!pRec) return false;
    // The queue frees a record it drops unrun (window or thread gone first).
    auto drop = [](uintptr_t, intptr_t lParam) { delete reinterpret_cast<tag_ac_base*>(lParam); };
    if (!os::PostMessage(hWnd, kMsgAction, 0, reinterpret_cast<intptr_t>(pRec), drop)) {
        delete pRec;
        return false;
    }
    return true;
}

bool ac_run_window_msg(uint32_t uMsg, intptr_t lParam) {
    if (uMsg != kMsgAction || lParam == 0) return false;
    auto* rec = reinterpret_cast<tag_ac_base*>(lParam);
    rec->Execute();
    delete rec;
    return true;
}
