/*
 * Shows pushed video frames inside UI elements, one stream per key. A frame is checked, turned and
 * copied into a texture under the stream's lock, and the first frame since the last paint queues
 * one asynchronous paint. That paint finds the renderer by id, updates the bound elements with
 * their overlays, and the paint message draws the current texture scaled to cover the element.
 * m_lockMap guards the stream map and its element bindings, while each stream's own lock guards
 * its textures and sizes; neither may be taken twice by the same thread.
 */
#include "shell/services/CanvasRender.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "shell/bindings/UtilPerf.h"
#include "shell/services/CanvasRenderImpl.h"
#include "shell/services/TraceLog.h"

namespace {

constexpr const char16_t* kFile = u"Render\\CanvasRender";
// Frames larger than this on a side are refused (no texture of that size).
constexpr int kMaxSide = 8192;

// Live renderers by id: asynchronous paints find theirs here (UI thread and
// media threads both read it).
std::mutex g_rendererLock;
// Built on first use. Callers must hold g_rendererLock for as long as they use the map or an
// iterator into it.
std::map<uint32_t, CAVCanvasRender*>& Renderers() {
    static std::map<uint32_t, CAVCanvasRender*> live;
    return live;
}
uint32_t g_nextRendererId = 1;

// The top byte is widened to unsigned first, since shifting a value of 128 or more into bit 31 of
// an int would overflow. The bytes 36 00 00 00 give 54.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Copies a W x H frame of 4-byte pixels turned rotation quarter turns
// clockwise (source rows bottom-up when flip) into dst rows of pitch bytes.
// The source may sit at any address (the pixels follow a 54-byte header).
// True when every pixel copied was opaque.
bool CopyPixels(uint32_t* dst, int pitch, const uint8_t* src, int W, int H, int rotation, bool flip) {
    // dst is indexed in pixels, so the byte pitch is divided by 4: a pitch of 256 bytes makes rows
    // 64 pixels apart, even if W is smaller.
    const size_t stride = static_cast<size_t>(pitch) / 4;
    const size_t rowBytes = static_cast<size_t>(W) * 4;
    // With flip and H = 3, row 0 is read from source row 2, so the switch below can treat each
    // source as top-down.
    auto srcRow = [&](int y) { return src + static_cast<size_t>(flip ? H - 1 - y : y) * rowBytes; };
    auto at = [](const uint8_t* row, int x) {
        uint32_t v;
        std::memcpy(&v, row + static_cast<size_t>(x) * 4, 4);
        return v;
    };
    // The turned cases AND every pixel into this value, so its top byte stays 0xFF only if each
    // alpha was 0xFF; a single 0x80 clears it for good. The unturned case leaves it alone and
    // reports through rowsOpaque instead.
    uint32_t all = 0xFF000000u;
    bool rowsOpaque = true;
    for (int y = 0; y < H; ++y) {
        const uint8_t* r = srcRow(y);
        // For W = 4 and H = 2, the top-left source pixel lands at (1, 0) for one turn, (3, 1) for
        // two and (0, 3) for three. The odd turns need a destination H wide and W high.
        switch (rotation) {
        case 0: {
            bool opaque = false;
            gfx::CopyRowOpaque(dst + y * stride, r, W, opaque);
            rowsOpaque = rowsOpaque && opaque;
            break;
        }
        case 1:  // (x, y) -> (H-1-y, x)
            for (int x = 0; x < W; ++x) all &= (dst[x * stride + (H - 1 - y)] = at(r, x));
            break;
        case 2:  // (x, y) -> (W-1-x, H-1-y)
            for (int x = 0; x < W; ++x) all &= (dst[(H - 1 - y) * stride + (W - 1 - x)] = at(r, x));
            break;
        default:  // 3: (x, y) -> (y, W-1-x)
            for (int x = 0; x < W; ++x) all &= (dst[(W - 1 - x) * stride + y] = at(r, x));
            break;
        }
    }
    return rowsOpaque && (all >> 24) == 0xFF;
}

}  // namespace

// The map stores plain handles, so the stream has to delete its textures itself.
CAVCanvasRender::StreamData::~StreamData() {
    for (auto& [size, t] : textures) gfx::DeleteTexture(t);
}

CAVCanvasRender::CAVCanvasRender() {
    // One listener is shared by the elements bound here; Attach adds it and UnbindElement removes
    // the same object.
    m_msgSink = ui::MakeMessageListener([this](ui::Element* e, ui::Message& m) { return OnMessage(e, m); });
    std::lock_guard<std::mutex> g(g_rendererLock);
    m_id = g_nextRendererId++;
    Renderers()[m_id] = this;
}

CAVCanvasRender::~CAVCanvasRender() {
    {
        // A paint still queued finds no renderer from here on.
        std::lock_guard<std::mutex> g(g_rendererLock);
        Renderers().erase(m_id);
    }
    // The pointers are collected under the lock and unbound after it is released, because
    // UnbindElement takes m_lockMap itself.
    std::vector<StreamData*> all;
    {
        std::lock_guard<std::mutex> g(m_lockMap);
        for (auto& [k, s] : m_streams) all.push_back(s.get());
    }
    for (StreamData* s : all) UnbindElement(s);
    m_overlays.clear();
    std::lock_guard<std::mutex> g(m_lockMap);
    m_streams.clear();
}

// Returns the smallest size with the frame's proportions that covers the area; one side equals the
// area's and the other may stick out. An area of 100 x 100 and a frame of 640 x 480 give a = 48000
// and b = 64000, so the width becomes 64000 / 480 = 133, rounded up to 134, and the result is 134
// x 100.
gfx::Size CAVCanvasRender::CoverSize(gfx::Size area, gfx::Size frame) {
    if (frame.w <= 0 || frame.h <= 0 || area.w <= 0 || area.h <= 0) return area;
    // The proportions are compared by cross-multiplying in 64 bits, which avoids both rounding and
    // int overflow.
    const int64_t a = int64_t{area.w} * frame.h, b = int64_t{area.h} * frame.w;
    auto even = [](int64_t v) {
        // Rounds odd values up to the next even one, and the cap below is even too, so the
        // computed side stays even.
        v = (v + 1) & ~int64_t{1};
        return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max() - 1));
    };
    if (a < b) return {even(b / frame.h), area.h};
    if (a > b) return {area.w, even(a / frame.w)};
    return area;
}

// The pointer is used after the lock is released. That relies on streams being heap objects whose
// address does not change as the map grows, and on entries staying in the map until the
// destructor.
CAVCanvasRender::StreamData* CAVCanvasRender::Find(uint64_t key) const {
    std::lock_guard<std::mutex> g(m_lockMap);
    auto it = m_streams.find(key);
    return it == m_streams.end() ? nullptr : it->second.get();
}

// Keeps the binding one to one: an element shows one key, and a key has one element. The key is
// stored in the element's data, where OnMessage and Detach read it back.
HRESULT CAVCanvasRender::Attach(uint64_t key, ui::Element* element) {
    if (!element) return E_INVALIDARG;
    // Detaching an old key can drop the renderer's own reference to this element, so it is held
    // until the new binding is complete.
    ui::Ref<ui::Element> hold(element);
    ui::Data* d = element->EnsureData();
    if (!d) return E_FAIL;
    if (d->Has(kKeyName)) {
        uint64_t old = 0;
        const bool u64 = d->TypeOf(kKeyName) == ui::VT::U64 && d->GetU64(kKeyName, old);
        if (u64 && old == key) return S_OK;
        if (u64) DetachKey(old);
        // Also clears a value of another type, or a key whose stream is not found here, which
        // DetachKey would leave behind.
        d->Remove(kKeyName);
    }
    d->SetU64(kKeyName, key);
    element->AddMessageListener(m_msgSink);
    StreamData* s = nullptr;
    bool replace = false;
    {
        std::lock_guard<std::mutex> g(m_lockMap);
        auto& slot = m_streams[key];
        if (!slot) slot = std::make_unique<StreamData>();
        s = slot.get();
        replace = s->element && s->element.get() != element;
    }
    // Must run before the new element is stored, because DetachKey unbinds whatever s->element
    // holds at that moment. It is called outside the lock, which it takes itself.
    if (replace) DetachKey(key);
    {
        std::lock_guard<std::mutex> g(m_lockMap);
        s->element = element;
        s->key = key;
    }
    element->Invalidate();
    return S_OK;
}

HRESULT CAVCanvasRender::Detach(ui::Element* element) {
    uint64_t key = 0;
    ui::Data* d = element ? element->GetData() : nullptr;
    if (!d || !d->GetU64(kKeyName, key)) return S_FALSE;
    return DetachKey(key);
}

// Only the element is let go. The stream keeps its textures and current frame, so frames can still
// be pushed and a later Attach shows the last one.
HRESULT CAVCanvasRender::DetachKey(uint64_t key) {
    StreamData* s = Find(key);
    if (!s) return S_FALSE;
    UnbindElement(s);
    return S_OK;
}

// The reference is moved out under the lock, and the element is called only after the lock is
// released. A second call finds no element and does nothing.
void CAVCanvasRender::UnbindElement(StreamData* s) {
    ui::Ref<ui::Element> e;
    {
        std::lock_guard<std::mutex> g(m_lockMap);
        e = std::move(s->element);
        s->element = nullptr;
    }
    if (!e || !e->IsAlive()) return;
    if (ui::Data* d = e->GetData()) d->Remove(kKeyName);
    e->RemoveMessageListener(m_msgSink.get());
    e->Invalidate();
}

HRESULT CAVCanvasRender::AddElement(ui::Element* canvas, ui::Element* overlay, bool repaint) {
    if (!canvas || !overlay) return E_INVALIDARG;
    OverlayList& l = m_overlays[canvas];
    l.canvas = canvas;
    if (std::none_of(l.set.begin(), l.set.end(), [&](auto& r) { return r.get() == overlay; })) l.set.push_back(overlay);
    // A changed set makes the sorted order stale; emptying it makes OverlayOrder sort again on its
    // next call.
    l.order.clear();
    if (repaint) {
        overlay->SetOverlay(true);
        overlay->NotifyChanged();
    }
    return S_OK;
}

HRESULT CAVCanvasRender::RemoveElement(ui::Element* canvas, ui::Element* overlay) {
    auto it = m_overlays.find(canvas);
    if (it == m_overlays.end()) return S_OK;
    auto& set = it->second.set;
    set.erase(std::remove_if(set.begin(), set.end(), [&](auto& r) { return r.get() == overlay; }), set.end());
    if (set.empty()) {
        m_overlays.erase(it);
    } else {
        // Taking one overlay out does not disturb the order of the others, so the sorted list is
        // trimmed instead of rebuilt.
        auto& order = it->second.order;
        order.erase(std::remove_if(order.begin(), order.end(), [&](auto& r) { return r.get() == overlay; }),
                    order.end());
    }
    return S_OK;
}

// Lets the sender shrink or slightly enlarge a frame to what the element needs. The proposal is
// recorded first, even if it is then changed, because OnMessage passes it on.
HRESULT CAVCanvasRender::BeforePush(uint64_t key, velmo::VelmoFrameSize* size) {
    if (!size) return E_INVALIDARG;
    StreamData* s = Find(key);
    if (!s) return E_FAIL;
    gfx::Size painted;
    {
        std::lock_guard<std::mutex> g(s->lock);
        painted = s->painted;
        s->requested = {size->width, size->height};
    }
    // Not painted yet: the element's size is not known, the proposal stands.
    if (painted.w <= 0 || painted.h <= 0 || size->width <= 0 || size->height <= 0) return S_OK;
    const gfx::Size fitted = CoverSize(painted, {size->width, size->height});
    // A smaller fit is always taken; a larger one only up to a width of 640. A 640 x 480 proposal
    // for a painted 100 x 100 becomes 134 x 100, a 320 x 240 one for 400 x 300 becomes 400 x 300,
    // but for 800 x 600 it stays.
    if (fitted.w < size->width || (fitted.w != size->width && fitted.w <= 640)) {
        size->width = fitted.w;
        size->height = fitted.h;
    }
    return S_OK;
}

HRESULT CAVCanvasRender::PushFrame(uint64_t key, const velmo::VelmoFrameRecord* record, size_t dibBytes) {
    if (!record) return E_INVALIDARG;
    return PushDIB(key, record->dib, dibBytes, record->rotation);
}

HRESULT CAVCanvasRender::PushDIB(uint64_t key, const uint8_t* dib, size_t dibBytes, int32_t rotation) {
    if (!dib || dibBytes < velmo::kDibHeaderBytes) return E_INVALIDARG;
    // Fields are read by byte offset from the bitmap headers: pixel offset at 10, width at 18,
    // height at 22 and image size at 34. The length check above makes these reads stay inside the
    // buffer.
    const uint32_t offBits = Le32(dib + 10);
    const int32_t width = static_cast<int32_t>(Le32(dib + 18));
    const int32_t height = static_cast<int32_t>(Le32(dib + 22));
    const uint32_t sizeImage = Le32(dib + 34);
    // The smallest int32 is refused because its negation, needed for a top-down height, does not
    // fit.
    if (width <= 0 || height == 0 || height == std::numeric_limits<int32_t>::min()) return E_INVALIDARG;
    if (offBits < velmo::kDibHeaderBytes || offBits > dibBytes) return E_INVALIDARG;
    // In a bitmap a negative height means rows stored top-down: -480 gives 480 rows without a
    // flip, while +480 is bottom-up and is flipped.
    const gfx::Size sz{width, height < 0 ? -height : height};
    // The pixels actually there: the stated size, cut to the image's end.
    const size_t avail = std::min<size_t>(sizeImage ? sizeImage : dibBytes - offBits, dibBytes - offBits);
    return InternalPush(key, dib + offBits, static_cast<uint32_t>(std::min<size_t>(avail, UINT32_MAX)), &sz,
                        height > 0, rotation);
}

HRESULT CAVCanvasRender::InternalPush(uint64_t key, const uint8_t* pixels, uint32_t bytes, const gfx::Size* size,
                                      bool flip, int rotation) {
    // Made once (and kept past the statics: frames may come while the
    // process ends), not per call.
    static const CZRStringW& kPerfName = *new CZRStringW(u"*.CAVCanvasRender-InternalPush");
    CPerfRecordScope perf(kFile, 330, 2, u"CAVCanvasRender::InternalPush", kPerfName);
    if (!pixels || !size) return E_INVALIDARG;
    StreamData* s = Find(key);
    if (!s) return E_FAIL;
    const int W = size->w, H = size->h;
    if (W <= 0 || H <= 0 || W > kMaxSide || H > kMaxSide) return E_INVALIDARG;
    const size_t need = static_cast<size_t>(W) * static_cast<size_t>(H) * 4;
    // At most W x H x 4 bytes are used; fewer than that is not a whole frame.
    if (bytes < need) return E_INVALIDARG;
    // Brings the turn count into 0..3, negative values included: -1 becomes 3 and 5 becomes 1.
    rotation = ((rotation % 4) + 4) % 4;
    // An odd number of quarter turns swaps the sides, so a 640 x 480 frame needs a 480 x 640
    // texture.
    const int tw = (rotation & 1) ? H : W, th = (rotation & 1) ? W : H;
    {
        // Held across lookup and copy, so a paint never draws a half-written frame.
        std::lock_guard<std::mutex> g(s->lock);
        gfx::TextureHandle t = 0;
        // Textures are kept per size, so a stream that switches back to an earlier size reuses its
        // texture instead of creating one.
        auto it = s->textures.find({tw, th});
        if (it != s->textures.end()) {
            t = it->second;
        } else if ((t = gfx::CreateTexture(tw, th)) != 0) {
            const uint32_t mode[5] = {0, 0, 0, 0, 0};
            gfx::SetTextureMode(t, mode);
            s->textures[{tw, th}] = t;
        }
        // If creation failed this is 0, and paints then show only the element's own look. opaque
        // stays false until a copy proves otherwise.
        s->current = t;
        s->opaque = false;
        gfx::TextureLockInfo info;
        if (t && gfx::LockTextureBits(t, &info, 0)) {
            // Copies only when the locked texture really has the expected size and rows long
            // enough for tw pixels; otherwise the copy would write past them.
            if (info.bits && info.width == tw && info.height == th && info.pitch >= tw * 4)
                s->opaque = CopyPixels(info.bits, info.pitch, pixels, W, H, rotation, flip);
            gfx::UnlockTextureBits(t, 0);
            gfx::SetTextureKnownOpaque(t, s->opaque);
        }
    }
    // The first frame since the last paint asks for a paint; the ones after it
    // are shown by that same paint.
    if (s->pending.fetch_add(1) == 0) {
        m_asyncRequests.fetch_add(1);
        // The id is passed instead of this, since the renderer may be destroyed before the
        // callback runs.
        ZRTimer::SetAsyncCallback(&CAVCanvasRender::AsyncRoutePaint,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(m_id)));
    }
    return S_OK;
}

intptr_t CAVCanvasRender::OnMessage(ui::Element* element, ui::Message& m) {
    uint64_t key = 0;
    ui::Data* d = element ? element->GetData() : nullptr;
    if (!d || !d->GetU64(kKeyName, key)) return 0;
    if (m.id != ui::MSG_PAINT) return 0;
    // Made once (and kept past the statics: frames may come while the
    // process ends), not per call.
    static const CZRStringW& kPerfName = *new CZRStringW(u"*.CAVCanvasRender-OnMessage(HVM_Paint)");
    CPerfRecordScope perf(kFile, 560, 2, u"CAVCanvasRender::OnMessage", kPerfName);
    StreamData* s = Find(key);
    gfx::Canvas* canvas = gfx::GetCanvas(m.canvas);
    if (!s || !canvas) return 0;
    const gfx::Rect r = element->rect();
    const int W = r.w(), H = r.h();
    // Reset before the texture is read: a frame pushed from here on counts from 0 again and queues
    // its own paint. Resetting after the draw could lose that frame.
    s->pending.exchange(0);
    // Held until the drawing is done, so code reached from OnPaintFrame or the element's Paint
    // must not call PaintedSize, CurrentTexture or other methods that lock this stream.
    std::lock_guard<std::mutex> g(s->lock);
    gfx::Size ts;
    if (s->current) gfx::GetTextureSize(s->current, &ts);
    // The element's own look first, the picture over it; a picture with no
    // pixel that is not opaque covers all of it (it is scaled to cover the
    // element), and the look is not drawn.
    if (!s->current || !s->opaque || ts.w <= 0 || ts.h <= 0) element->Paint(*canvas);
    // Recorded even when there is no picture yet, so BeforePush can already fit the first frame.
    s->painted = {W, H};
    if (s->current) {
        OnPaintFrame(key, s->requested.w && s->requested.h ? &s->requested : &ts);
        gfx::Rect dst = r;
        if (ts.w > 0 && ts.h > 0) {
            const gfx::Size fitted = CoverSize({W, H}, ts);
            // Centres the covering size on the element by moving out half the excess. An element
            // 100 wide at 0 with a fitted width of 134 gets a picture from -17 to 117.
            dst.l -= (fitted.w - W) >> 1;
            dst.r = dst.l + fitted.w;
            dst.t -= (fitted.h - H) >> 1;
            dst.b = dst.t + fitted.h;
        }
        gfx::DrawTexture(m.canvas, dst, s->current, static_cast<int>(gfx::DrawMode::Cover));
    }
    return 1;
}

void CAVCanvasRender::AsyncRoutePaint(void* arg) {
    const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    CAVCanvasRender* r = nullptr;
    {
        std::lock_guard<std::mutex> g(g_rendererLock);
        auto it = Renderers().find(id);
        if (it != Renderers().end()) r = it->second;
    }
    // Renderers are made and destroyed on the UI thread, where this runs.
    if (!r) return;
    // An exception is logged here and goes no further, so it does not reach the timer code that
    // made the call.
    try {
        r->InternalRoutePaint();
    } catch (...) {
        TraceLog(kFile, 756, u"CAVCanvasRender::AsyncRoutePaint", 2, u"CAVCanvasRender::AsyncRoutePaint",
                 u"Exception: AsyncRoutePaint() this[%d]", static_cast<int>(id));
    }
}

void CAVCanvasRender::InternalRoutePaint() {
    // Made once (and kept past the statics: frames may come while the
    // process ends), not per call.
    static const CZRStringW& kPerfName = *new CZRStringW(u"*.CAVCanvasRender-InternalRoutePaint");
    CPerfRecordScope perf(kFile, 600, 2, u"CAVCanvasRender::InternalRoutePaint", kPerfName);
    ++m_routeRuns;
    // A snapshot with counted elements: the loop runs without m_lockMap, so code it calls may use
    // Find or Attach, and an element detached meanwhile stays alive.
    std::vector<std::pair<StreamData*, ui::Ref<ui::Element>>> list;
    {
        std::lock_guard<std::mutex> g(m_lockMap);
        for (auto& [k, s] : m_streams) list.push_back({s.get(), s->element});
    }
    for (auto& [s, element] : list) {
        // Zero means no new frame, or that a paint message has shown it already, so the stream is
        // skipped.
        if (s->pending.exchange(0) == 0) continue;
        // Reported for streams without an element too; only the screen update needs one.
        OnRouteFrame(s->key);
        if (!element) continue;
        if (CAVCanvasRenderImpl::UpdateFrame(element.get(), OverlayOrder(element.get()))) ++m_routePaints;
    }
}

// ---- state ----

bool CAVCanvasRender::HasStream(uint64_t key) const { return Find(key) != nullptr; }

// The pointer carries no reference, so the caller must not keep it beyond the element's own life.
ui::Element* CAVCanvasRender::ElementOf(uint64_t key) const {
    std::lock_guard<std::mutex> g(m_lockMap);
    auto it = m_streams.find(key);
    return it == m_streams.end() ? nullptr : it->second->element.get();
}

gfx::TextureHandle CAVCanvasRender::CurrentTexture(uint64_t key) const {
    StreamData* s = Find(key);
    if (!s) return 0;
    std::lock_guard<std::mutex> g(s->lock);
    return s->current;
}

size_t CAVCanvasRender::TextureCount(uint64_t key) const {
    StreamData* s = Find(key);
    if (!s) return 0;
    std::lock_guard<std::mutex> g(s->lock);
    return s->textures.size();
}

int32_t CAVCanvasRender::PendingCount(uint64_t key) const {
    StreamData* s = Find(key);
    return s ? s->pending.load() : 0;
}

gfx::Size CAVCanvasRender::PaintedSize(uint64_t key) const {
    StreamData* s = Find(key);
    if (!s) return {};
    std::lock_guard<std::mutex> g(s->lock);
    return s->painted;
}

gfx::Size CAVCanvasRender::RequestedSize(uint64_t key) const {
    StreamData* s = Find(key);
    if (!s) return {};
    std::lock_guard<std::mutex> g(s->lock);
    return s->requested;
}

// Sorts on demand and caches the result in l.order until AddElement clears it. A canvas without
// overlays gives an empty list.
std::vector<ui::Element*> CAVCanvasRender::OverlayOrder(ui::Element* canvas) {
    std::vector<ui::Element*> out;
    auto it = m_overlays.find(canvas);
    if (it == m_overlays.end()) return out;
    OverlayList& l = it->second;
    if (l.order.empty() && !l.set.empty()) {
        std::vector<ui::Element*> raw;
        for (auto& e : l.set) raw.push_back(e.get());
        for (ui::Element* e : CAVCanvasRenderImpl::SortByPaintOrder(raw)) l.order.push_back(e);
    }
    for (auto& e : l.order) out.push_back(e.get());
    return out;
}

// Counts the set, not the cached order, which may be empty until the next sort.
size_t CAVCanvasRender::OverlayCount(ui::Element* canvas) const {
    auto it = m_overlays.find(canvas);
    return it == m_overlays.end() ? 0 : it->second.set.size();
}
