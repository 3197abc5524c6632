/*
 * Maps pairs of id and element to member functions of one owner. The event helper advises one
 * shared sink on each element it is given, while the message helper puts one sink on a single
 * supporter and sorts the messages by the control reported with them. Each helper also has a
 * destroy sink, through which the entries of a vanished element, or the whole message tables, are
 * dropped. Dispatch copies the handler pointer out under the lock and calls it after the lock is
 * released, so a handler may add or remove listeners itself.
 */
#pragma once
// Listener helpers: route framework events of many elements, and messages
// that one frame reports, to member functions of one owner. UI thread; the
// tables are guarded by a lock all the same (teardown included), and no
// handler runs while it is held.
//
// Keys are (id, element identity); the identity is the element's full
// IHVElement pointer for events and IHVControl pointer for messages.
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/baselib/zrlog.h"
#include "shell/bindings/ComSinkPtr.h"
#include "shell/bindings/HVInterfaces.h"
#include "shell/bindings/HVSinks.h"
#include "shell/bindings/UtilHV.h"

using HVKey = std::pair<uint32_t, uintptr_t>;

// The number is the address of the exact interface pointer passed in. Two interfaces of one object
// can have different addresses, so callers first query to the interface that the table is keyed
// by.
inline uintptr_t HVIdentity(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Keeps three tables in step: each key in m_handlers or m_handlersEx belongs to an element listed
// in m_elements, and a key is in one of the two maps, not both. For example, events 7 and 9 on one
// element give ElementCount 1 and HandlerCount 2, and one RemoveElement takes all three entries
// away. The owner is held as a plain pointer and has to outlive the helper.
template <class T>
class CHVEventListenerHelper {
public:
    using Handler = HRESULT (T::*)(ui::Data* arg);
    using HandlerEx = HRESULT (T::*)(uint32_t eventId, IHVElement* element, ui::Data* arg);

    explicit CHVEventListenerHelper(T* owner) : m_pOwner(owner), m_eventSink(this), m_destroySink(this) {
        if (m_eventSink.IsEmpty()) ZRAssert("CComPtr<CComSink>::p!=NULL", "ComSinkPtr", 54);
        m_eventSink->m_pfnOnHVEvent = &CHVEventListenerHelper::OnHVEvent;
        m_destroySink->m_pfnOnHVElementDestroy = &CHVEventListenerHelper::OnHVElementDestroy;
    }
    ~CHVEventListenerHelper() {
        // Must come before the sinks are reset, since the sources are told to drop the listeners
        // by the very sink pointers held here.
        RemoveAll();
        m_eventSink.Reset();
        m_destroySink.Reset();
    }
    CHVEventListenerHelper(const CHVEventListenerHelper&) = delete;
    CHVEventListenerHelper& operator=(const CHVEventListenerHelper&) = delete;

    bool AddEventListener(IHVElement* element, uint32_t eventId, Handler h) {
        return Add(element, eventId, h, nullptr, 292);
    }
    bool AddEventListenerEx(IHVElement* element, uint32_t eventId, HandlerEx h) {
        return Add(element, eventId, nullptr, h, 337);
    }
    bool AddEventListenerByName(IHVElement* parent, const char16_t* name, uint32_t eventId, Handler h) {
        zr::ComPtr<IHVElement> child;
        if (!parent || !name || FAILED(parent->FindChildByName(name, &child)) || !child) {
            ZRAssert("!\"监听事件失败\"", "UtilMsgEvt", 312);
            return false;
        }
        return AddEventListener(child.Get(), eventId, h);
    }

    // Stops listening to one element. Its map entries go whether or not the
    // source still knew the listener, so an element at a reused address
    // never reaches an old handler.
    void RemoveElement(IHVElement* element) {
        if (!element) return;
        std::lock_guard<std::recursive_mutex> g(m_lock);
        zr::ComPtr<IHVElement> id = Util::HV::Query<IHVElement>(element);
        // Falls back to the raw pointer when the query yields nothing, so the key cleanup below
        // still has an identity to work with.
        uintptr_t ident = HVIdentity(id ? id.Get() : element);
        // Takes over the list's reference, so erasing the entry cannot release the element while
        // it is still used below.
        zr::ComPtr<IHVElement> keep;
        for (auto it = m_elements.begin(); it != m_elements.end(); ++it)
            if (HVIdentity(it->Get()) == ident) {
                keep = *it;
                m_elements.erase(it);
                break;
            }
        if (zr::ComPtr<IHVEventSource> src = Util::HV::Query<IHVEventSource>(element)) {
            element->RemoveElementDestroyListener(m_destroySink.Get());
            src->Unadvise(m_eventSink.Get());
        }
        EraseKeys(m_handlers, ident);
        EraseKeys(m_handlersEx, ident);
    }

    void RemoveAll() {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        std::vector<zr::ComPtr<IHVElement>> elements;
        // The loop runs over a local copy of the list. If a source calls back into RemoveElement
        // on this thread, that call finds m_elements empty and cannot disturb the iteration.
        elements.swap(m_elements);
        for (auto& e : elements) {
            if (zr::ComPtr<IHVEventSource> src = Util::HV::Query<IHVEventSource>(e.Get())) {
                e->RemoveElementDestroyListener(m_destroySink.Get());
                src->Unadvise(m_eventSink.Get());
            }
        }
        m_handlers.clear();
        m_handlersEx.clear();
    }

    // Dispatch of the event sink.
    HRESULT OnHVEvent(uint32_t eventId, IHVElement* element, ui::Data* arg) {
        // The event may arrive through another interface address than the one stored by Add, so it
        // is brought to the same identity first. A null element yields identity 0, which Add does
        // not store, and so reaches no handler.
        zr::ComPtr<IHVElement> id = Util::HV::Query<IHVElement>(element);
        HVKey key{eventId, HVIdentity(id.Get())};
        Handler h = nullptr;
        HandlerEx hx = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            auto it = m_handlers.find(key);
            if (it != m_handlers.end()) {
                h = it->second;
            } else {
                auto jt = m_handlersEx.find(key);
                if (jt != m_handlersEx.end()) hx = jt->second;
            }
        }
        if (h)
            (m_pOwner->*h)(arg);
        else if (hx)
            (m_pOwner->*hx)(eventId, element, arg);
        // The handler's own HRESULT is dropped; the source gets 0 whether or not a handler was
        // found.
        return 0;
    }
    HRESULT OnHVElementDestroy(IHVElement* element) {
        RemoveElement(element);
        return 0;
    }

    // Tests and diagnostics.
    size_t ElementCount() const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return m_elements.size();
    }
    size_t HandlerCount() const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return m_handlers.size() + m_handlersEx.size();
    }

private:
    template <class M>
    static void EraseKeys(M& m, uintptr_t ident) {
        for (auto it = m.begin(); it != m.end();)
            it = it->first.second == ident ? m.erase(it) : std::next(it);
    }

    // Common part of both registrations; h or hx is given, and line is only the number reported on
    // failure. The tables are touched after Advise has succeeded, so a refused registration leaves
    // them as they were. A null element fails both queries and ends in the same report.
    bool Add(IHVElement* element, uint32_t eventId, Handler h, HandlerEx hx, int line) {
        zr::ComPtr<IHVEventSource> src = Util::HV::Query<IHVEventSource>(element);
        zr::ComPtr<IHVElement> id = Util::HV::Query<IHVElement>(element);
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!src || !id || FAILED(src->Advise(eventId, m_eventSink.Get()))) {
            ZRAssert("!\"监听事件失败\"", "UtilMsgEvt", line);
            return false;
        }
        element->AddElementDestroyListener(m_destroySink.Get());
        HVKey key{eventId, HVIdentity(id.Get())};
        // The last registration for a key wins. If event 7 of an element has a Handler and then
        // gets a HandlerEx, the first map loses the key and OnHVEvent finds the second.
        if (h) {
            m_handlers[key] = h;
            m_handlersEx.erase(key);
        } else {
            m_handlersEx[key] = hx;
            m_handlers.erase(key);
        }
        bool listed = false;
        for (auto& e : m_elements) listed = listed || e.Get() == id.Get();
        if (!listed) m_elements.push_back(id);
        return true;
    }

    T* m_pOwner;
    CComSinkPtr<CHVEventListener<CHVEventListenerHelper>> m_eventSink;
    CComSinkPtr<CHVElementDestroyListener<CHVEventListenerHelper>> m_destroySink;
    // Recursive because RemoveElement and RemoveAll call into the framework while holding it; a
    // destroy notice coming back on the same thread would deadlock on a plain mutex.
    mutable std::recursive_mutex m_lock;
    std::map<HVKey, Handler> m_handlers;
    std::map<HVKey, HandlerEx> m_handlersEx;
    // Owning references: an element stays referenced while keys with its address exist, and
    // RemoveAll finds here the sources to unadvise.
    std::vector<zr::ComPtr<IHVElement>> m_elements;
};

// Serves one supporter at a time. Changing the supporter keeps the registered handlers, but
// detaching it empties both maps, so handlers have to be added again after that.
template <class T>
class CHVMessageListenerHelper {
public:
    using Handler = intptr_t (T::*)(ui::Message* msg, intptr_t a, intptr_t b, intptr_t c);
    using HandlerEl = intptr_t (T::*)(IHVControl* element, ui::Message* msg, intptr_t a, intptr_t b, intptr_t c);

    explicit CHVMessageListenerHelper(T* owner) : m_pOwner(owner), m_msgSink(this), m_destroySink(this) {
        m_msgSink->m_pfnOnMessage = &CHVMessageListenerHelper::OnMessage;
        m_destroySink->m_pfnOnHVElementDestroy = &CHVMessageListenerHelper::DetachSupporter;
    }
    ~CHVMessageListenerHelper() {
        DetachSupporter(nullptr);
        m_msgSink.Reset();
        m_destroySink.Reset();
    }
    CHVMessageListenerHelper(const CHVMessageListenerHelper&) = delete;
    CHVMessageListenerHelper& operator=(const CHVMessageListenerHelper&) = delete;

    // 0, E_FAIL when the element is no message supporter, else the framework's result.
    HRESULT SetMessageSupporter(IHVElement* element) {
        zr::ComPtr<IHVMessageSupporter> sup = Util::HV::Query<IHVMessageSupporter>(element);
        if (!sup) return E_FAIL;
        // A null element has already left with E_FAIL, because the query for it gives no
        // supporter.
        element->AddElementDestroyListener(m_destroySink.Get());
        zr::ComPtr<IHVMessageSupporter> old;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            old = m_pSupporter;
            m_pSupporter = sup;
        }
        // The old supporter is unhooked outside the lock, after the new one is in place. Setting
        // the same supporter again skips this step.
        if (old && old.Get() != sup.Get()) {
            old->RemoveMessageListener(m_msgSink.Get());
            if (zr::ComPtr<IHVFrame> f = Util::HV::Query<IHVFrame>(old.Get()))
                f->RemoveElementDestroyListener(m_destroySink.Get());
        }
        return sup->AddMessageListener(m_msgSink.Get());
    }

    bool AddMessageHandler(IHVElement* element, uint32_t msgId, HandlerEl h) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // A missing supporter is only reported: the handler is stored all the same and takes
        // effect once SetMessageSupporter has been called.
        if (!m_pSupporter) ZRAssert("!\"没有设置MessageSupporter会导致无法监听到消息\"", "UtilMsgEvt", 123);
        HVKey key{msgId, Identity(element)};
        m_handlersEl[key] = h;
        return true;
    }
    bool AddMessageHandlerNoElement(IHVElement* element, uint32_t msgId, Handler h) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        if (!m_pSupporter) ZRAssert("!\"没有设置MessageSupporter会导致无法监听到消息\"", "UtilMsgEvt", 91);
        HVKey key{msgId, Identity(element)};
        m_handlers[key] = h;
        return true;
    }
    bool AddMessageHandlerByName(IHVElement* parent, const char16_t* name, uint32_t msgId, Handler h) {
        zr::ComPtr<IHVElement> child;
        if (!parent || !name || FAILED(parent->FindChildByName(name, &child)) || !child) {
            ZRAssert("!\"监听消息失败\"", "UtilMsgEvt", 113);
            return false;
        }
        zr::ComPtr<IHVControl> ctl = Util::HV::Query<IHVControl>(child.Get());
        return AddMessageHandlerNoElement(ctl ? ctl.Get() : child.Get(), msgId, h);
    }

    // Dispatch of the message sink: the handler's result, 0 when none takes it.
    intptr_t OnMessage(IHVControl* element, ui::Message* msg, intptr_t a, intptr_t b, intptr_t c, intptr_t) {
        if (!msg) return 0;
        // No query is needed here, as in OnHVEvent, because the control pointer reported is the
        // identity that Identity computed at registration.
        HVKey key{msg->id, HVIdentity(element)};
        Handler h = nullptr;
        HandlerEl he = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(m_lock);
            auto it = m_handlers.find(key);
            if (it != m_handlers.end()) {
                h = it->second;
            } else {
                auto jt = m_handlersEl.find(key);
                if (jt != m_handlersEl.end()) he = jt->second;
            }
        }
        // The two maps do not exclude each other as the event tables do. If message 5 of a control
        // was added through both AddMessageHandler and AddMessageHandlerNoElement, only the second
        // handler runs, though HandlerCount is 2.
        if (h) return (m_pOwner->*h)(msg, a, b, c);
        if (he) return (m_pOwner->*he)(element, msg, a, b, c);
        return 0;
    }

    // The supporter went away (or teardown): listeners off, tables emptied.
    HRESULT DetachSupporter(IHVElement*) {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        // Does nothing without a supporter, so the destructor may call it after a destroy notice
        // has already detached. Handlers added while no supporter was set also stay in the maps.
        if (m_pSupporter) {
            m_pSupporter->RemoveMessageListener(m_msgSink.Get());
            if (zr::ComPtr<IHVFrame> f = Util::HV::Query<IHVFrame>(m_pSupporter.Get()))
                f->RemoveElementDestroyListener(m_destroySink.Get());
            m_handlers.clear();
            m_handlersEl.clear();
            m_pSupporter.Reset();
        }
        return 0;
    }

    bool HasSupporter() const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return static_cast<bool>(m_pSupporter);
    }
    size_t HandlerCount() const {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        return m_handlers.size() + m_handlersEl.size();
    }

private:
    // The control identity the framework reports for the element.
    static uintptr_t Identity(IHVElement* element) {
        zr::ComPtr<IHVControl> ctl = Util::HV::Query<IHVControl>(element);
        // The cast keeps the address of the IHVControl pointer itself; without it the conditional
        // would convert to IHVElement*, whose address may differ from what OnMessage receives. A
        // null element gives 0, which matches messages reported without a control.
        return HVIdentity(ctl ? static_cast<const void*>(ctl.Get()) : element);
    }

    T* m_pOwner;
    CComSinkPtr<CHVMessageListener<CHVMessageListenerHelper>> m_msgSink;
    CComSinkPtr<CHVElementDestroyListener<CHVMessageListenerHelper>> m_destroySink;
    mutable std::recursive_mutex m_lock;
    zr::ComPtr<IHVMessageSupporter> m_pSupporter;
    std::map<HVKey, Handler> m_handlers;
    std::map<HVKey, HandlerEl> m_handlersEl;
};
