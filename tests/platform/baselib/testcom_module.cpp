// A library of one COM class, loaded by the tests through dlopen the way the
// program loads its media engine: it exports DllGetClassObject.
#include "platform/baselib/zrcom.h"

#include <atomic>

namespace {

std::atomic<int> g_live{0};

constexpr zr::CLSID kClsid{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr zr::IID kIid{0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}};

struct IAnswer : zr::IUnknown {
    virtual int Value() = 0;
};

class AnswerObject final : public zr::RefCounted<IAnswer> {
public:
    AnswerObject() : RefCounted(kIid) { g_live.fetch_add(1); }
    ~AnswerObject() override { g_live.fetch_sub(1); }
    int Value() override { return 42; }
};

class Factory final : public zr::RefCounted<zr::IClassFactory> {
public:
    Factory() : RefCounted(zr::IID_IClassFactory) {}
    HRESULT CreateInstance(zr::IUnknown* outer, const zr::IID& iid, void** out) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* a = new AnswerObject;
        HRESULT hr = a->QueryInterface(iid, out);
        a->Release();
        return hr;
    }
    HRESULT LockServer(int32_t) override { return S_OK; }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const zr::CLSID* clsid, const zr::IID* iid,
                                                                           void** out) {
    if (!clsid || !iid || *clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = new Factory;
    HRESULT hr = f->QueryInterface(*iid, out);
    f->Release();
    return hr;
}

// S_OK once no object of the library is alive.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_live.load() == 0 ? S_OK : S_FALSE; }
