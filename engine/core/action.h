#pragma once
// Action records: a call packed with copies of its arguments so that it can be
// run on another thread (requests go to the core thread through the core
// queue, notifications to the UI thread through the notifier window).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "engine/core/msgqueue.h"
#include "platform/os/sync.h"
#include "platform/os/winmsg.h"

// Message id of a posted action record in both directions.
constexpr uint32_t kMsgAction = 0x4C8;

// Base of every action record. Records own what they carry: arguments are
// copied or held by counted reference, never borrowed from the caller.
struct tag_ac_base : CMsgPayload {
    using PFN_EXECUTE = void (*)(tag_ac_base* pRec);

    tag_ac_base(const char* pszName, PFN_EXECUTE pfnExecute, void* pTarget)
        : m_pszName(pszName), m_pfnExecute(pfnExecute), m_pTarget(pTarget) {}
    tag_ac_base(const tag_ac_base&) = delete;
    tag_ac_base& operator=(const tag_ac_base&) = delete;
    ~tag_ac_base() override = default;

    void Execute() {
        if (m_pfnExecute) m_pfnExecute(this);
    }

    const char* m_pszName;
    PFN_EXECUTE m_pfnExecute;
    void* m_pTarget;
};

// A manual-reset event, not signalled at creation. The waiter may destroy it
// as soon as its wait has returned: Set is done with it by then.
class CZREvent {
public:
    CZREvent() = default;
    virtual ~CZREvent() = default;
    CZREvent(const CZREvent&) = delete;
    CZREvent& operator=(const CZREvent&) = delete;

    void Set();
    // Real-time wait for another thread's signal; true when signalled.
    bool Wait(uint32_t ms = os::kInfinite);

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_bSet = false;
};

// Base of the records of synchronous requests: the waiting caller owns the
// event and the result byte. A record destroyed without having answered
// (dropped by a receiver) releases the waiter with result 0.
struct tag_ac_sync : tag_ac_base {
    tag_ac_sync(const char* pszName, PFN_EXECUTE pfnExecute, void* pTarget)
        : tag_ac_base(pszName, pfnExecute, pTarget) {}
    ~tag_ac_sync() override;

    // Stores the result and signals the waiter; touches neither afterwards.
    void Answer(uint8_t cResult);
    bool Answered() const { return m_pEvent == nullptr; }

    CZREvent* m_pEvent = nullptr;
    uint8_t* m_pResult = nullptr;
};

// Posts a record to the core thread as message kMsgAction for pProc; the
// message owns it. When the queue refuses it (more than 1000 waiting, or the
// core thread has ended) the record is destroyed and the result is false; a
// record dropped later (pProc gone before dispatch) is destroyed too, so a
// synchronous caller is always answered.
bool ac_post_core(tag_ac_base* pRec, CMsgProc* pProc);

// Runs a synchronous request on the core thread and returns its result. Fails
// at once (0, the record destroyed) before the core thread exists or when the
// queue refuses the record; otherwise waits for the core thread's answer.
// Must not be called on the core thread (run the call directly there).
uint8_t ac_call_sync(tag_ac_sync* pRec, CMsgProc* pProc);

// Receiver side of kMsgAction on the core thread: runs the record (the queue
// destroys it after OnMsg). False (nothing done) for other ids or a null record.
bool ac_run_posted(uint32_t dwMsg, uintptr_t data);

// Posts a record to a window (the notifier window) as kMsgAction with the
// record in lParam. When the window is gone or its queue refuses the post the
// record is destroyed and the result is false.
bool ac_post_window(os::WindowHandle hWnd, tag_ac_base* pRec);

// Window-procedure side of kMsgAction: runs and destroys the record and
// returns true; false for other messages or a null record.
bool ac_run_window_msg(uint32_t uMsg, intptr_t lParam);

// Ids standing for objects that a 32-bit value used to point to (cookies,
// caller values): a late lookup after Remove finds nothing. Ids are never 0
// and are not reused while the id space has not wrapped.
template <class T>
class CZRIdTable {
public:
    uint32_t Add(T* p) {
        if (!p) return 0;
        std::lock_guard<std::mutex> g(m_mu);
        uint32_t id;
        do {
            id = ++m_dwNext;
        } while (id == 0 || m_map.count(id));
        m_map[id] = p;
        return id;
    }
    // The object of the id, or null when removed or never added.
    T* Find(uint32_t id) const {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_map.find(id);
        return it == m_map.end() ? nullptr : it->second;
    }
    // Removes the id; true when it was there.
    bool Remove(uint32_t id) {
        std::lock_guard<std::mutex> g(m_mu);
        return m_map.erase(id) != 0;
    }
    // Removes every id of the object (its destructor calls this).
    void RemoveObject(T* p) {
        std::lock_guard<std::mutex> g(m_mu);
        for (auto it = m_map.begin(); it != m_map.end();) {
            if (it->second == p) {
                it = m_map.erase(it);
            } else {
                ++it;
            }
        }
    }
    size_t Size() const {
        std::lock_guard<std::mutex> g(m_mu);
        return m_map.size();
    }

private:
    mutable std::mutex m_mu;
    std::unordered_map<uint32_t, T*> m_map;
    uint32_t m_dwNext = 0;
};
