#pragma once
// CAVCanvasRender: paints the video of a call. Each video element is bound to
// a 64-bit stream key (the main window: 0 = "LocalVideoFrame", the own camera;
// 1 = "RemoteVideoFrame", the peer). Frames arrive on the media engine's
// thread and are copied into a texture of the stream under the stream's lock;
// the UI thread paints: the element's own paint (message 901) draws the latest
// texture to cover the element, and between full paints the first frame that
// finds nothing pending asks for one asynchronous route paint, which redraws
// only the video element and its overlays straight into the window
// (CanvasRenderImpl.h). Frames that arrive before it runs are shown by it; with
// no frame arriving nothing runs at all (no timer).
//
// Threads: BeforePush, PushDIB, PushFrame and InternalPush on any thread (the
// media engine's); everything else on the UI thread. Asynchronous paints find
// the renderer by its id: a paint still queued when the renderer is gone does
// nothing.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/baselib/zrcom.h"
#include "platform/baselib/zrtimer.h"
#include "platform/gfx/handles.h"
#include "platform/media/velmo.h"
#include "platform/ui/element.h"
#include "shell/bindings/HVSinks.h"


class CAVCanvasRender {
public:
    static constexpr const char* kKeyName = "CAVCanvasRender_u64Key";
    // Stream keys of the main window.
    static constexpr uint64_t kLocalKey = 0, kRemoteKey = 1;

    CAVCanvasRender();
    virtual ~CAVCanvasRender();
    CAVCanvasRender(const CAVCanvasRender&) = delete;
    CAVCanvasRender& operator=(const CAVCanvasRender&) = delete;

    // Hooks, empty here: a paint draws a frame of size; a route paint runs.
    virtual void OnPaintFrame(uint64_t /*key*/, const gfx::Size* /*size*/) {}
    virtual void OnRouteFrame(uint64_t /*key*/) {}

    // Binds a key to a video element (a new element replaces the key's old
    // one; a new key for the element unbinds its old key).
    HRESULT Attach(uint64_t key, ui::Element* element);
    // S_FALSE when the element is bound to no key.
    HRESULT Detach(ui::Element* element);
    // S_FALSE for a key without a stream. The stream and its textures stay.
    HRESULT DetachKey(uint64_t key);
    // Overlays: elements laid over a video element, redrawn with it.
    HRESULT AddElement(ui::Element* canvas, ui::Element* overlay, bool repaint);
    HRESULT RemoveElement(ui::Element* canvas, ui::Element* overlay);

    // The engine proposes a frame size (event 0x1006); the proposal may be
    // overwritten with a smaller size that still covers the element.
    // E_INVALIDARG for null, E_FAIL for a key without a stream.
    HRESULT BeforePush(uint64_t key, velmo::VelmoFrameSize* size);
    // A frame image (BITMAPFILEHEADER + BITMAPINFOHEADER + 32-bit pixels) of
    // dibBytes bytes in all; a header or size that does not fit is refused.
    HRESULT PushDIB(uint64_t key, const uint8_t* dib, size_t dibBytes, int32_t rotation);
    // The engine's frame record (event 0x1005, length = DIB bytes).
    HRESULT PushFrame(uint64_t key, const velmo::VelmoFrameRecord* record, size_t dibBytes);
    // Copies pixels (rows of size->w x 4 bytes, bottom-up when flip) turned
    // rotation quarter turns clockwise into the stream's texture. At most
    // w x h x 4 bytes are read; rotation is taken modulo 4.
    HRESULT InternalPush(uint64_t key, const uint8_t* pixels, uint32_t bytes, const gfx::Size* size, bool flip,
                         int rotation);

    // The route paint now (the asynchronous paint's work).
    void RoutePaintNow() { InternalRoutePaint(); }

    // Smallest size of frame's aspect that covers area (grown side even);
    // area itself when either frame side is not positive.
    static gfx::Size CoverSize(gfx::Size area, gfx::Size frame);

    // ---- state, for the main window and tests ----
    uint32_t id() const { return m_id; }
    bool HasStream(uint64_t key) const;
    ui::Element* ElementOf(uint64_t key) const;
    // The stream's current texture (0 when none).
    gfx::TextureHandle CurrentTexture(uint64_t key) const;
    size_t TextureCount(uint64_t key) const;
    int32_t PendingCount(uint64_t key) const;
    gfx::Size PaintedSize(uint64_t key) const;
    gfx::Size RequestedSize(uint64_t key) const;
    // Overlays of a canvas element in paint order (rebuilt when stale).
    std::vector<ui::Element*> OverlayOrder(ui::Element* canvas);
    size_t OverlayCount(ui::Element* canvas) const;
    // Route paints that drew something, route paints run (with or without a
    // frame to show), and asynchronous paints asked for.
    uint32_t RoutePaintCount() const { return m_routePaints; }
    uint32_t RoutePaintRuns() const { return m_routeRuns; }
    uint32_t AsyncRequestCount() const { return m_asyncRequests.load(); }

    // Runs an asynchronous paint of the renderer with this id (0 when gone).
    static void AsyncRoutePaint(void* id);

private:
    struct StreamData {
        mutable std::mutex lock;
        ui::Ref<ui::Element> element;
        std::map<std::pair<int, int>, gfx::TextureHandle> textures;
        gfx::TextureHandle current = 0;
        bool opaque = false;  // every pixel of the current frame is opaque
        std::atomic<int32_t> pending{0};
        gfx::Size painted, requested;
        uint64_t key = 0;
        ~StreamData();
    };
    struct OverlayList {
        ui::Ref<ui::Element> canvas;
        std::vector<ui::Ref<ui::Element>> set;
        std::vector<ui::Ref<ui::Element>> order;
    };

    StreamData* Find(uint64_t key) const;
    void UnbindElement(StreamData* s);
    intptr_t OnMessage(ui::Element* element, ui::Message& m);
    void InternalRoutePaint();

    uint32_t m_id = 0;
    mutable std::mutex m_lockMap;
    std::map<uint64_t, std::unique_ptr<StreamData>> m_streams;
    std::map<ui::Element*, OverlayList> m_overlays;
    ui::Ref<ui::MessageListener> m_msgSink;
    uint32_t m_routePaints = 0, m_routeRuns = 0;
    std::atomic<uint32_t> m_asyncRequests{0};
};
