/*
 * Keeps two tables that map 32-bit ids to canvases and textures, and carries out drawing calls by
 * looking the ids up first. The tables, the id counter and the window blitter share one mutex,
 * held for a lookup or a table change and released before any drawing. Canvas calls work on a
 * plain pointer from GetCanvas, so the canvas must stay alive until the call ends. Texture calls
 * hold a shared pointer, so a texture deleted meanwhile lives on until they finish. Drawing with
 * an unknown handle returns false.
 */
#include "platform/gfx/handles.h"

#include <map>
#include <memory>
#include <mutex>

namespace gfx {

namespace {

// Callers get the canvas pointer in both cases. When owned is null the canvas belongs to someone
// else; DeleteCanvas and UnregisterCanvas tell the two kinds of entry apart by that.
struct CanvasEntry {
    std::unique_ptr<Canvas> owned;
    Canvas* canvas = nullptr;
    uint32_t window = 0;
    uint32_t filter = 0;
};

struct TextureObj {
    Bitmap bmp;
    uint32_t mode[5] = {};
};

struct Tables {
    std::mutex mu;
    uint32_t next = 1;
    std::map<uint32_t, CanvasEntry> canvases;
    std::map<uint32_t, std::shared_ptr<TextureObj>> textures;
    WindowBlitter blitter;
    // Call with mu held. Since 0 means no handle, the counter skips it on wrapping: after
    // 0xFFFFFFFF is given out, next becomes 0 and is set to 1.
    uint32_t NewId() {
        uint32_t id = next++;
        if (next == 0) next = 1;
        return id;
    }
};

Tables& T() {
    static Tables t;
    return t;
}

// Does not lock: the caller must hold mu, and may use the entry only while it does, since another
// thread could erase it afterwards.
CanvasEntry* FindCanvas(CanvasHandle c) {
    auto it = T().canvases.find(c);
    return it == T().canvases.end() ? nullptr : &it->second;
}

// Takes mu itself, and std::mutex is not recursive, so this must not be called with the lock held.
std::shared_ptr<TextureObj> FindTexture(TextureHandle t) {
    std::lock_guard<std::mutex> g(T().mu);
    auto it = T().textures.find(t);
    return it == T().textures.end() ? nullptr : it->second;
}

}  // namespace

CanvasHandle CreateCanvas(int w, int h, CanvasHandle compatible) {
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return 0;
    std::lock_guard<std::mutex> g(T().mu);
    float scale = 1.0f;
    if (auto* e = FindCanvas(compatible)) scale = e->canvas->scale();
    CanvasEntry e;
    // w and h are logical. Adding 0.5 before the cast rounds to the nearest device pixel: 103 at
    // scale 1.25 is 128.75, which becomes 129 where the cast alone would give 128.
    e.owned = std::make_unique<Canvas>(static_cast<int>(w * scale + 0.5f), static_cast<int>(h * scale + 0.5f), scale);
    e.canvas = e.owned.get();
    uint32_t id = T().NewId();
    T().canvases[id] = std::move(e);
    return id;
}

void DeleteCanvas(CanvasHandle c) {
    std::lock_guard<std::mutex> g(T().mu);
    auto it = T().canvases.find(c);
    // A handle from RegisterCanvas is left in place; only UnregisterCanvas removes it.
    if (it != T().canvases.end() && it->second.owned) T().canvases.erase(it);
}

CanvasHandle RegisterCanvas(Canvas* c) {
    if (!c) return 0;
    std::lock_guard<std::mutex> g(T().mu);
    uint32_t id = T().NewId();
    T().canvases[id].canvas = c;
    return id;
}

void UnregisterCanvas(CanvasHandle c) {
    std::lock_guard<std::mutex> g(T().mu);
    auto it = T().canvases.find(c);
    if (it != T().canvases.end() && !it->second.owned) T().canvases.erase(it);
}

Canvas* GetCanvas(CanvasHandle c) {
    std::lock_guard<std::mutex> g(T().mu);
    auto* e = FindCanvas(c);
    return e ? e->canvas : nullptr;
}

bool GetCanvasSize(CanvasHandle c, Size& out) {
    Canvas* cv = GetCanvas(c);
    if (!cv) return false;
    out = cv->logicalSize();
    return true;
}

bool SetViewportOrg(CanvasHandle c, Point org, Point* old) {
    Canvas* cv = GetCanvas(c);
    if (!cv) return false;
    Point o = cv->SetOrigin(org);
    if (old) *old = o;
    return true;
}

bool SetCanvasFilter(CanvasHandle c, uint32_t filter) {
    std::lock_guard<std::mutex> g(T().mu);
    auto* e = FindCanvas(c);
    if (!e) return false;
    e->filter = filter;
    return true;
}

bool SetCanvasWindow(CanvasHandle c, uint32_t window) {
    std::lock_guard<std::mutex> g(T().mu);
    auto* e = FindCanvas(c);
    if (!e) return false;
    e->window = window;
    return true;
}

uint32_t GetCanvasWindow(CanvasHandle c) {
    std::lock_guard<std::mutex> g(T().mu);
    auto* e = FindCanvas(c);
    return e ? e->window : 0;
}

bool FillSolidRectEx(CanvasHandle c, uint32_t, const Rect& r, Color color) {
    Canvas* cv = GetCanvas(c);
    if (!cv) return false;
    // A fill replaces what is there (colour 0 clears to transparent).
    Rect d = cv->ToDevice(r).Intersect(cv->clip());
    uint32_t p = Premul(color);
    for (int y = d.t; y < d.b; ++y)
        for (int x = d.l; x < d.r; ++x) cv->bitmap().row(y)[x] = p;
    return true;
}

bool BlendCanvas(CanvasHandle dst, const Rect& dstRect, CanvasHandle src, const Rect& srcArea, unsigned opacity) {
    Canvas* d = GetCanvas(dst);
    Canvas* s = GetCanvas(src);
    if (!d || !s) return false;
    // Subtracting the device position of logical (0, 0) takes the source's origin out again, so
    // srcArea counts from its bitmap's corner. With origin x 10 and scale 2, a left edge of 5 maps
    // to 30, less 20 gives 10.
    d->BlendCanvas(dstRect, *s, s->ToDevice(srcArea).Offset(-s->ToDevice(Point{0, 0}).x, -s->ToDevice(Point{0, 0}).y),
                   opacity);
    return true;
}

TextureHandle CreateTexture(int w, int h) {
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return 0;
    auto t = std::make_shared<TextureObj>();
    t->bmp.Resize(w, h);
    // Locked only now, so that allocating the pixels does not hold up other threads.
    std::lock_guard<std::mutex> g(T().mu);
    uint32_t id = T().NewId();
    T().textures[id] = std::move(t);
    return id;
}

TextureHandle TextureFromBitmap(const Bitmap& b) {
    if (b.empty()) return 0;
    auto t = std::make_shared<TextureObj>();
    t->bmp = b;
    std::lock_guard<std::mutex> g(T().mu);
    uint32_t id = T().NewId();
    T().textures[id] = std::move(t);
    return id;
}

void DeleteTexture(TextureHandle t) {
    std::lock_guard<std::mutex> g(T().mu);
    T().textures.erase(t);
}

bool SetTextureMode(TextureHandle t, const uint32_t mode[5]) {
    auto tx = FindTexture(t);
    if (!tx) return false;
    // A null mode sets all five words to 0.
    for (int i = 0; i < 5; ++i) tx->mode[i] = mode ? mode[i] : 0;
    return true;
}

bool LockTextureBits(TextureHandle t, TextureLockInfo* info, uint32_t) {
    auto tx = FindTexture(t);
    if (!tx || !info) return false;
    info->width = tx->bmp.width();
    info->height = tx->bmp.height();
    info->pitch = tx->bmp.width() * 4;
    info->format = 0;
    // Points straight into the texture's pixels; it holds no reference, so the handle must not be
    // deleted while bits is in use.
    info->bits = tx->bmp.data();
    tx->bmp.SetKnownOpaque(false);  // the writer tells again
    return true;
}

// Locking the bits holds nothing, so there is nothing to release; the result only tells whether
// the handle still exists.
bool UnlockTextureBits(TextureHandle t, uint32_t) { return FindTexture(t) != nullptr; }

bool SetTextureKnownOpaque(TextureHandle t, bool opaque) {
    auto tx = FindTexture(t);
    if (!tx) return false;
    tx->bmp.SetKnownOpaque(opaque);
    return true;
}

bool GetTextureSize(TextureHandle t, Size* out) {
    auto tx = FindTexture(t);
    if (!tx || !out) return false;
    *out = tx->bmp.size();
    return true;
}

TextureHandle CanvasToTexture(CanvasHandle c) {
    Canvas* cv = GetCanvas(c);
    if (!cv) return 0;
    return TextureFromBitmap(cv->bitmap());
}

bool GrayTexture(TextureHandle t) {
    auto tx = FindTexture(t);
    if (!tx) return false;
    tx->bmp.Gray();
    return true;
}

bool DrawTextureEx(CanvasHandle c, const Rect& r, TextureHandle t, int mode, unsigned opacity) {
    Canvas* cv = GetCanvas(c);
    auto tx = FindTexture(t);
    if (!cv || !tx) return false;
    // Any other number falls back to Stretch, NineGrid's 4 included, as no margins are passed
    // here.
    DrawMode m = mode == 1 ? DrawMode::Center : mode == 2 ? DrawMode::Cover : mode == 3 ? DrawMode::Tile : DrawMode::Stretch;
    cv->DrawBitmap(r, tx->bmp, opacity, m);
    return true;
}

bool DrawTexture(CanvasHandle c, const Rect& r, TextureHandle t, int mode) { return DrawTextureEx(c, r, t, mode, 255); }

bool WithTextureBitmap(TextureHandle t, const std::function<void(const Bitmap&)>& f) {
    auto tx = FindTexture(t);
    if (!tx) return false;
    // Runs without the table lock, so f may call the other handle functions; tx keeps the bitmap
    // alive even if f deletes the handle.
    f(tx->bmp);
    return true;
}

void SetWindowBlitter(WindowBlitter b) {
    std::lock_guard<std::mutex> g(T().mu);
    T().blitter = std::move(b);
}

bool TransCanvasToWindow(uint32_t window, const Rect& dst, CanvasHandle c, const Rect& src, unsigned) {
    Canvas* cv = GetCanvas(c);
    WindowBlitter b;
    {
        std::lock_guard<std::mutex> g(T().mu);
        // Copied under the lock and called outside it, so the blitter can use handles itself
        // without deadlock.
        b = T().blitter;
    }
    if (!cv || !b) return false;
    return b(window, cv->ToDevice(dst), *cv, cv->ToDevice(src));
}

size_t LiveCanvasCount() {
    std::lock_guard<std::mutex> g(T().mu);
    size_t n = 0;
    // Registered canvases are not counted, as their lifetime is decided elsewhere.
    for (auto& [id, e] : T().canvases) n += e.owned ? 1 : 0;
    return n;
}

size_t LiveTextureCount() {
    std::lock_guard<std::mutex> g(T().mu);
    return T().textures.size();
}

}  // namespace gfx
