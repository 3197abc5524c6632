/*
 * Adapters that turn a call on a listener interface into a call on a member function of a host
 * object. Each sink template derives from CComSink for one interface and adds a member pointer
 * slot per callback, null at first. The owner creates the sink with its host, fills the slots and
 * then hands the sink to the source; a callback passes its slot and its arguments unchanged to
 * COMSINK_CALL. ClearCallbacks sets the slots back to null.
 */
#pragma once
// The sink templates of the framework's listener interfaces and of the base
// library's timer callback (see ComSinkPtr.h for how they are used).
#include "platform/baselib/zrtimer.h"
#include "shell/bindings/ComSinkPtr.h"
#include "shell/bindings/HVInterfaces.h"

// An explicit specialization has to be declared before the first use that would instantiate IidOf
// for this interface, so it stays above CZRTimerCallback. The value is a reference to the
// library's constant, not a copy.
template <>
struct comsink::IidOf<IZRTimerCallback> {
    static constexpr const zr::IID& value = IID_IZRTimerCallback;
};

template <class T>
class CHVEventListener : public CComSink<IHVEventListener, T> {
public:
    explicit CHVEventListener(T* host) : CComSink<IHVEventListener, T>(host) {
        if (!host) ZRAssert("m_pHost != NULL", "IHVEvent", 47);
    }
    // CHVEventListenerHelper points this at its own OnHVEvent, which looks up the real handler, so
    // one sink serves many elements.
    HRESULT (T::*m_pfnOnHVEvent)(uint32_t, IHVElement*, ui::Data*) = nullptr;
    HRESULT OnHVEvent(uint32_t eventId, IHVElement* element, ui::Data* arg) override {
        COMSINK_CALL("OnHVEvent", "IHVEvent", 47, m_pfnOnHVEvent, eventId, element, arg);
    }
    void ClearCallbacks() override { m_pfnOnHVEvent = nullptr; }
};

template <class T>
class CHVElementDestroyListener : public CComSink<IHVElementDestroyListener, T> {
public:
    explicit CHVElementDestroyListener(T* host) : CComSink<IHVElementDestroyListener, T>(host) {
        if (!host) ZRAssert("m_pHost != NULL", "IHVElement", 129);
    }
    HRESULT (T::*m_pfnOnHVElementDestroy)(IHVElement*) = nullptr;
    HRESULT OnHVElementDestroy(IHVElement* element) override {
        COMSINK_CALL("OnHVElementDestroy", "IHVElement", 129, m_pfnOnHVElementDestroy, element);
    }
    void ClearCallbacks() override { m_pfnOnHVElementDestroy = nullptr; }
};

template <class T>
class CHVMessageListener : public CComSink<IHVMessageListener, T> {
public:
    explicit CHVMessageListener(T* host) : CComSink<IHVMessageListener, T>(host) {
        if (!host) ZRAssert("m_pHost != NULL", "IHVMessage", 116);
    }
    using Fn = intptr_t (T::*)(IHVControl*, ui::Message*, intptr_t, intptr_t, intptr_t, intptr_t);
    // One type serves both slots because the two callbacks take the same six arguments; the result
    // is an intptr_t, not an HRESULT. CHVMessageListenerHelper fills m_pfnOnMessage alone and
    // leaves m_pfnPreMessage null.
    Fn m_pfnOnMessage = nullptr;
    Fn m_pfnPreMessage = nullptr;
    intptr_t OnMessage(IHVControl* e, ui::Message* m, intptr_t a, intptr_t b, intptr_t c, intptr_t d) override {
        COMSINK_CALL("OnMessage", "IHVMessage", 116, m_pfnOnMessage, e, m, a, b, c, d);
    }
    intptr_t PreMessage(IHVControl* e, ui::Message* m, intptr_t a, intptr_t b, intptr_t c, intptr_t d) override {
        COMSINK_CALL("PreMessage", "IHVMessage", 117, m_pfnPreMessage, e, m, a, b, c, d);
    }
    // A slot added to this class needs its line here too, or it would still point into T after a
    // clear.
    void ClearCallbacks() override {
        m_pfnOnMessage = nullptr;
        m_pfnPreMessage = nullptr;
    }
};

// The constructors are inherited as they are, so unlike the three sinks above this one adds no
// report of a null host.
template <class T>
class CHVTabPageFactory : public CComSink<IHVTabPageFactory, T> {
public:
    using CComSink<IHVTabPageFactory, T>::CComSink;
    HRESULT (T::*m_pfnCreatePage)(IHVElement*, ui::Data*, IHVElement*) = nullptr;
    HRESULT CreatePage(IHVElement* tab, ui::Data* data, IHVElement* page) override {
        COMSINK_CALL("CreatePage", "IHVTabCtrl", 375, m_pfnCreatePage, tab, data, page);
    }
    void ClearCallbacks() override { m_pfnCreatePage = nullptr; }
};

template <class T>
class CHVListViewEvent : public CComSink<IHVListViewEvent, T> {
public:
    using CComSink<IHVListViewEvent, T>::CComSink;
    HRESULT (T::*m_pfnUserDataEvent)(int32_t, int32_t, int32_t, IHVElement*) = nullptr;
    HRESULT (T::*m_pfnCustomDrawEvent)(IHVElement*, ui::Message*) = nullptr;
    HRESULT UserDataEvent(int32_t kind, int32_t row, int32_t column, IHVElement* frame) override {
        COMSINK_CALL("UserDataEvent", "IHVListView", 53, m_pfnUserDataEvent, kind, row, column, frame);
    }
    HRESULT CustomDrawEvent(IHVElement* list, ui::Message* msg) override {
        COMSINK_CALL("CustomDrawEvent", "IHVListView", 54, m_pfnCustomDrawEvent, list, msg);
    }
    void ClearCallbacks() override {
        m_pfnUserDataEvent = nullptr;
        m_pfnCustomDrawEvent = nullptr;
    }
};

template <class T>
class CZRTimerCallback : public CComSink<IZRTimerCallback, T> {
public:
    using CComSink<IZRTimerCallback, T>::CComSink;
    HRESULT (T::*m_pfnOnTimer)(uint32_t) = nullptr;
    HRESULT OnTimer(uint32_t id) override { COMSINK_CALL("OnTimer", "ITimer", 52, m_pfnOnTimer, id); }
    void ClearCallbacks() override { m_pfnOnTimer = nullptr; }
};
