#pragma once
// Sinks: reference-counted objects that the outside holds and calls, each
// forwarding its operations to member functions of its host (the owner),
// and the holder that cuts a sink off from its owner before releasing it.
//
// A sink template for an interface:
//
//   template <class T>
//   class CZRTimerCallback : public CComSink<IZRTimerCallback, T> {
//   public:
//       using CComSink<IZRTimerCallback, T>::CComSink;
//       HRESULT (T::*m_pfnOnTimer)(uint32_t) = nullptr;
//       HRESULT OnTimer(uint32_t id) override {
//           COMSINK_CALL("OnTimer", "ITimer", 52, m_pfnOnTimer, id);
//       }
//       void ClearCallbacks() override { m_pfnOnTimer = nullptr; }
//   };
//
// The owner keeps CComSinkPtr<CZRTimerCallback<CMainWnd>> m_timerSink{this};
// binds m_timerSink->m_pfnOnTimer = &CMainWnd::OnTimer; and hands out
// m_timerSink.Get(). Every call of a bound operation is timed as the
// performance transaction "*.COMSINK-<op><Addr-0x<callback>>" (level 2,
// threshold 50); an unbound operation, or any call after the holder let go,
// returns 0 and calls nothing.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrstring.h"
#include "shell/bindings/HVInterfaces.h"
#include "shell/bindings/UtilPerf.h"

namespace comsink {

// The interface id a sink answers: Iface::kIID, or a specialisation of
// IidOf for an interface declared without one.
template <class Iface>
struct IidOf {
    static constexpr const zr::IID& value = Iface::kIID;
};

// "Addr-0x<hex>" of a bound callback: one text per member function.
template <class Fn>
CZRStringW CallbackAddrText(Fn fn) {
    uintptr_t word = 0;
    std::memcpy(&word, &fn, sizeof(word) < sizeof(fn) ? sizeof(word) : sizeof(fn));
    return CZRStringW(ZRFormat(u"Addr-0x%llx", static_cast<unsigned long long>(word)));
}

// The dispatch part of dispatch-based sinks.
template <class Iface, bool = std::is_base_of_v<IDispatch, Iface>>
class DispatchPart : public Iface {};

template <class Iface>
class DispatchPart<Iface, true> : public Iface {
public:
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, uint32_t, void** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const zr::IID&, const char16_t**, uint32_t, uint32_t, int32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(int32_t, const zr::IID&, uint32_t, uint16_t, void*, void*, void*, uint32_t*) override {
        return E_NOTIMPL;
    }
};

}  // namespace comsink

template <class Iface, class T>
class CComSink : public comsink::DispatchPart<Iface> {
public:
    using HostType = T;
    explicit CComSink(T* host) : m_pHost(host) {}
    CComSink(const CComSink&) = delete;
    CComSink& operator=(const CComSink&) = delete;

    HRESULT QueryInterface(const zr::IID& iid, void** out) override {
        if (!out) return E_POINTER;
        bool ok = iid == zr::IID_IUnknown || iid == comsink::IidOf<Iface>::value;
        if constexpr (std::is_base_of_v<IDispatch, Iface>) ok = ok || iid == IDispatch::kIID;
        if (!ok) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<Iface*>(this);
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() override {
        uint32_t left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    T* GetHost() const { return m_pHost.load(std::memory_order_acquire); }
    void SetHost(T* host) { m_pHost.store(host, std::memory_order_release); }
    // Unbinds every callback (the holder calls it before letting go).
    virtual void ClearCallbacks() = 0;

    // The two trailing operations of the sink base.
    virtual HRESULT SinkReserved1() { return 0; }
    virtual void SinkReserved2() {}

protected:
    virtual ~CComSink() = default;

    // Calls a bound member function of the host inside its performance scope.
    template <class Fn, class... A>
    auto Call(const char16_t* op, const char16_t* file, int line, const char16_t* function, Fn fn, A&&... args)
        -> decltype((std::declval<T*>()->*fn)(std::forward<A>(args)...)) {
        using R = decltype((std::declval<T*>()->*fn)(std::forward<A>(args)...));
        T* host = GetHost();
        if (!host || !fn) return R();
        CZRStringW name = CZRStringW(u"*.COMSINK-") + op + Util::Perf::MakeAddrTag(comsink::CallbackAddrText(fn));
        CPerfTransScope scope(file, line, 2, function, name, 50);
        return (host->*fn)(std::forward<A>(args)...);
    }

private:
    std::atomic<uint32_t> m_nRef{1};
    std::atomic<T*> m_pHost;
};

// Inside a sink operation: calls the bound callback with the arguments.
// op and file are narrow string literals ("OnTimer", "ITimer").
#define COMSINK_CALL(op, file, line, fn, ...)                                                      \
    do {                                                                                           \
        static const std::u16string comsinkSig_ = ZRUtf8ToUtf16(__PRETTY_FUNCTION__);             \
        return this->Call(u"" op, u"" file, line, comsinkSig_.c_str(), fn __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// The owner's handle on one sink.
template <class Sink>
class CComSinkPtr {
public:
    using Host = typename Sink::HostType;
    explicit CComSinkPtr(Host* host) {
        if (!host) ZRAssert("pHost", "ComSinkPtr", 27);
        m_p = new Sink(host);
    }
    ~CComSinkPtr() { Reset(); }
    CComSinkPtr(const CComSinkPtr&) = delete;
    CComSinkPtr& operator=(const CComSinkPtr&) = delete;

    // The sink, for binding and for handing it out.
    Sink* operator->() const {
        if (!m_p || !m_p->GetHost()) ZRAssert("CComPtr<CComSink>::p->GetHost() != NULL", "ComSinkPtr", 60);
        return m_p;
    }
    Sink* Get() const { return operator->(); }
    operator Sink*() const { return operator->(); }
    bool IsEmpty() const { return m_p == nullptr; }

    // Cuts the sink off from its owner and drops the reference; an outside
    // party still holding it calls nothing any more.
    void Reset() {
        if (!m_p) return;
        Sink* p = m_p;
        m_p = nullptr;
        p->SetHost(nullptr);
        p->ClearCallbacks();
        p->Release();
    }

private:
    Sink* m_p = nullptr;
};
