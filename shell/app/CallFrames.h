#pragma once
// CCallFrames: the path of the video frames (notifications 31 to 34) from
// the facade to the call view's renderer. Frames come on the media engine's
// thread and go to the renderer at once (a frame's record is valid only
// during the notification); the peer's frames are painted only while the
// call view shows them (ShowRemote, set by the call controller on the UI
// thread). The renderer is made with the first main window and kept until
// the end.
#include <atomic>
#include <cstdint>

#include "shell/services/CanvasRender.h"

class CCallFrames {
public:
    CCallFrames() = default;
    ~CCallFrames();
    CCallFrames(const CCallFrames&) = delete;
    CCallFrames& operator=(const CCallFrames&) = delete;

    // The renderer, made on first use (UI thread).
    CAVCanvasRender* MakeRenderer();
    CAVCanvasRender* GetRenderer() const { return m_pRender.load(); }
    // The peer's frames reach the renderer (UI thread).
    void ShowRemote(bool on) { m_bRemote = on; }
    // The next painted frame of the peer is logged ("first remote frame painted at").
    void ArmFirstRemote();
    // A frame notification (the media engine's thread).
    void OnFrame(uint32_t id, uint64_t value, uint32_t param);

private:
    std::atomic<CAVCanvasRender*> m_pRender{nullptr};
    std::atomic<bool> m_bRemote{false};
};

// Monotonic milliseconds of the machine, for the progress lines that time a call.
long long CallMonotonicMs();
