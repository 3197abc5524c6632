#pragma once
// The reference count and interface table of the shell's IDispatch-based
// service objects (the reconnect manager, the network detector): they answer
// IUnknown, IDispatch and their own interface, and delete themselves with the
// last reference.
#include <atomic>

#include "shell/bindings/ComSinkPtr.h"

template <class Iface>
class CDispatchObject : public comsink::DispatchPart<Iface> {
public:
    HRESULT QueryInterface(const zr::IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == zr::IID_IUnknown || iid == IDispatch::kIID || iid == Iface::kIID) {
            *out = static_cast<Iface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return m_nRefs.fetch_add(1) + 1; }
    uint32_t Release() override {
        uint32_t left = m_nRefs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    CDispatchObject() = default;
    virtual ~CDispatchObject() = default;

private:
    std::atomic<uint32_t> m_nRefs{1};
};
