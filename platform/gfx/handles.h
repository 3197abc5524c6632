#pragma once
// Canvases and textures by 32-bit handle, the form the paint message records
// carry. Handles are ids in a table: a deleted handle finds nothing. Every
// function may be called from any thread; a texture's pixels are guarded by
// its owner's own lock (LockTextureBits does not serialise writers).
#include <cstdint>
#include <functional>

#include "platform/gfx/canvas.h"

namespace gfx {

using CanvasHandle = uint32_t;   // 0: none
using TextureHandle = uint32_t;  // 0: none

struct TextureLockInfo {
    int width = 0, height = 0;
    int pitch = 0;           // bytes per row
    uint32_t format = 0;     // 0: BGRA32 premultiplied
    uint32_t flags = 0;
    uint32_t* bits = nullptr;
};

// Canvases. compatible (may be 0) gives its scale to the new canvas.
CanvasHandle CreateCanvas(int w, int h, CanvasHandle compatible = 0);
void DeleteCanvas(CanvasHandle c);
// A canvas owned elsewhere (a window's) gets a handle for its paint pass.
CanvasHandle RegisterCanvas(Canvas* c);
void UnregisterCanvas(CanvasHandle c);
Canvas* GetCanvas(CanvasHandle c);
bool GetCanvasSize(CanvasHandle c, Size& out);
bool SetViewportOrg(CanvasHandle c, Point org, Point* old = nullptr);
bool SetCanvasFilter(CanvasHandle c, uint32_t filter);
bool SetCanvasWindow(CanvasHandle c, uint32_t window);
uint32_t GetCanvasWindow(CanvasHandle c);
bool FillSolidRectEx(CanvasHandle c, uint32_t flags, const Rect& r, Color color);
// Blends the device area of src into the logical rectangle dst of dst canvas.
bool BlendCanvas(CanvasHandle dst, const Rect& dstRect, CanvasHandle src, const Rect& srcArea, unsigned opacity);

// Textures.
TextureHandle CreateTexture(int w, int h);
void DeleteTexture(TextureHandle t);
bool SetTextureMode(TextureHandle t, const uint32_t mode[5]);
bool LockTextureBits(TextureHandle t, TextureLockInfo* info, uint32_t flags);
bool UnlockTextureBits(TextureHandle t, uint32_t flags);
// Tells the texture every pixel written since its bits were locked is opaque
// (or not): its draws then need not look.
bool SetTextureKnownOpaque(TextureHandle t, bool opaque);
bool GetTextureSize(TextureHandle t, Size* out);
// A texture holding a copy of the canvas's pixels.
TextureHandle CanvasToTexture(CanvasHandle c);
TextureHandle TextureFromBitmap(const Bitmap& b);
bool GrayTexture(TextureHandle t);
// Draws the texture over the logical rectangle; mode as DrawMode.
bool DrawTexture(CanvasHandle c, const Rect& r, TextureHandle t, int mode);
bool DrawTextureEx(CanvasHandle c, const Rect& r, TextureHandle t, int mode, unsigned opacity);
// Runs f with the texture's bitmap (tests, encoders); false for a bad handle.
bool WithTextureBitmap(TextureHandle t, const std::function<void(const Bitmap&)>& f);

// Copies a device rectangle of a canvas to a window's screen (set by the UI layer).
using WindowBlitter = std::function<bool(uint32_t window, const Rect& dst, const Canvas& c, const Rect& src)>;
void SetWindowBlitter(WindowBlitter b);
bool TransCanvasToWindow(uint32_t window, const Rect& dst, CanvasHandle c, const Rect& src, unsigned opacity);

// Live handles (leak checks in tests).
size_t LiveCanvasCount();
size_t LiveTextureCount();

}  // namespace gfx
