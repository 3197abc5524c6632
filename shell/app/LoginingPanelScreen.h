#pragma once
// The logining panel's window on the screen: a borderless window of its own
// on the X display, owned by the panel's thread (one display connection per
// panel). Pointer and key input come back as calls of the handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/canvas.h"

struct PanelInput {
    enum Kind { kMove, kDown, kUp, kLeave, kKey, kClose, kExpose, kMoved } kind = kMove;
    int x = 0, y = 0;   // logical
    int rootX = 0, rootY = 0;  // screen pixels (presses; Moved: the window's top-left corner)
    uint32_t key = 0;   // Key: 13 Enter, 27 Escape
};

class PanelScreen {
public:
    virtual ~PanelScreen() = default;
    // Descriptor that is readable while the display has events.
    virtual int Fd() const = 0;
    // Runs every pending event through the handler.
    virtual void Pump(const std::function<void(const PanelInput&)>& handler) = 0;
    virtual void Show(bool on) = 0;
    virtual void Move(int x, int y) = 0;
    // Lets the window manager move the window with the pointer pressed at
    // (rootX, rootY); false when no window manager takes it.
    virtual bool BeginMove(int rootX, int rootY) = 0;
    // Limits the window, its painting and its pointer input, to the
    // rectangles (device pixels); an empty list: the whole window.
    virtual void SetShape(const std::vector<gfx::Rect>& rects) = 0;
    // Copies the device pixels of a bitmap (premultiplied, over white) to the window.
    virtual void Present(const gfx::Bitmap& bitmap) = 0;
};

// Opens a window of w x h device pixels at (x, y) titled title; null when
// there is no display.
std::unique_ptr<PanelScreen> OpenPanelScreen(int x, int y, int w, int h, float scale, const std::string& title);
