// The library's entry points: the class factory and the two set-up calls.
#include <atomic>

#include "platform/media/engine.h"
#include "platform/media/settings.h"
#include "platform/media/velmo.h"
#include "platform/os/clock.h"

#define VELMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace velmo {
namespace {

// Locks held through LockServer; while the count is above zero, DllCanUnloadNow answers kFalse.
std::atomic<int> g_locks{0};

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr) return kPointer;
        if (iid == kIidUnknown || iid == kIidClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return kOk;
        }
        *out = nullptr;
        return kNoInterface;
    }
    // The factory is a static object: counting is left to LockServer.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** out) override {
        if (out == nullptr) return kPointer;
        *out = nullptr;
        if (outer != nullptr) return kNoAggregation;
        IVelmoEngine* engine = CreateEngine();
        // QueryInterface takes the caller's reference, so the Release after it gives back only the
        // one from creation. When iid is not supported, that same Release lets the new engine go
        // and the caller gets the error.
        const HRESULT hr = engine->QueryInterface(iid, out);
        engine->Release();
        return hr;
    }
    HRESULT LockServer(int32_t lock) override {
        // Any nonzero value takes a lock and zero gives one back; an unlock at a zero count is
        // ignored and still returns kOk.
        if (lock)
            ++g_locks;
        else if (g_locks > 0)
            --g_locks;
        return kOk;
    }
};

Factory g_factory;

}  // namespace
}  // namespace velmo

VELMO_EXPORT velmo::HRESULT DllGetClassObject(const velmo::Guid* clsid, const velmo::Guid* iid, void** out) {
    if (out == nullptr) return velmo::kPointer;
    *out = nullptr;
    if (clsid == nullptr || iid == nullptr) return velmo::kInvalidArg;
    if (!(*clsid == velmo::kClsidVelmoEngine)) return velmo::kClassNotAvailable;
    return velmo::g_factory.QueryInterface(*iid, out);
}

// References to the factory do not show up here, since its AddRef and Release return constants. A
// client that keeps only the factory must hold a lock to keep the library loaded.
VELMO_EXPORT velmo::HRESULT DllCanUnloadNow() {
    return velmo::LiveEngineCount() == 0 && velmo::g_locks.load() == 0 ? velmo::kOk : velmo::kFalse;
}

VELMO_EXPORT void VelmoSetClock(os::Clock* clock) { os::SetClock(clock); }

VELMO_EXPORT void VelmoSetTestSettings(const char* spec) { velmo::SetTestSettings(spec); }
