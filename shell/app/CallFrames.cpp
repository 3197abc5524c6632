// CCallFrames: frames to the call view's renderer.
#include "shell/app/CallFrames.h"

#include <chrono>
#include <string>

#include "platform/media/velmo.h"
#include "shell/app/Include/IYloEngine.h"
#include "shell/app/ShellUi.h"

// The steady clock's zero point is arbitrary, so a single value means nothing; the difference of
// two does, and setting the system time does not disturb it.
long long CallMonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// The renderer of the main window: notes the first picture of the peer painted after a connection.
class CCallRender final : public CAVCanvasRender {
public:
    void Arm() { armed_ = true; }
    void OnRouteFrame(uint64_t key) override { Painted(key); }
    void OnPaintFrame(uint64_t key, const gfx::Size*) override { Painted(key); }

private:
    void Painted(uint64_t key) {
        if (key != kRemoteKey || !armed_) return;
        // Disarmed before logging, which gives one line per Arm however many frames follow.
        armed_ = false;
        ShellProgress("first remote frame painted at " + std::to_string(CallMonotonicMs()));
    }
    bool armed_ = false;  // UI thread
};

}  // namespace

CCallFrames::~CCallFrames() { delete m_pRender.exchange(nullptr); }

CAVCanvasRender* CCallFrames::MakeRenderer() {
    // Load and store are separate steps, which is enough as long as the UI thread alone makes the
    // renderer.
    if (!m_pRender.load()) m_pRender = new CCallRender();
    return m_pRender.load();
}

void CCallFrames::ArmFirstRemote() {
    // The downcast holds because MakeRenderer stores nothing but a CCallRender. Before that there
    // is nothing to arm.
    if (auto* r = static_cast<CCallRender*>(m_pRender.load())) r->Arm();
}

void CCallFrames::OnFrame(uint32_t id, uint64_t value, uint32_t param) {
    CAVCanvasRender* r = m_pRender.load();
    // Relies on the numbering: both ids of the peer's frames must not lie below
    // YLOMSG_FRAME_FORMAT_REMOTE, and the local ones must. Local frames pass whatever m_bRemote
    // says.
    const bool remote = id >= YLOMSG_FRAME_FORMAT_REMOTE;
    if (!r || value == 0 || (remote && !m_bRemote)) return;
    const uint64_t key = remote ? CAVCanvasRender::kRemoteKey : CAVCanvasRender::kLocalKey;
    // The value carries a pointer whose type depends on the id: a frame size for the format
    // notifications, a frame record for the others.
    if (id == YLOMSG_FRAME_FORMAT_LOCAL || id == YLOMSG_FRAME_FORMAT_REMOTE)
        r->BeforePush(key, reinterpret_cast<velmo::VelmoFrameSize*>(value));
    else
        r->PushFrame(key, reinterpret_cast<const velmo::VelmoFrameRecord*>(value), param);
}
