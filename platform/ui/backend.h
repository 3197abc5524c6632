#pragma once
// The screen side of windows (SDL); every call is a no-op without SDL video.
#include <cstdint>
#include <string>

#include "platform/gfx/canvas.h"

namespace ui {
class Window;
namespace backend {
void CreateNative(Window* w);
void DestroyNative(Window* w);
void ShowNative(Window* w, bool on);
void UpdateNative(Window* w);  // size, position, title after a change
// The screen window's icon after a change of the window's.
void UpdateIcon(Window* w);
void MinimizeNative(Window* w);
// Asks the window manager to put the window in its full-screen state, or to take it out.
void FullScreenNative(Window* w, bool on);
void RaiseNative(Window* w);
// Un-minimises through the window manager.
void RestoreNative(Window* w);
// Raises the window and gives it the keyboard focus (once it is on the screen).
void ActivateNative(Window* w);
// The toolkit window that has the keyboard focus (0: none).
uint32_t FocusedWindowId();
// Copies the canvas (or its device rectangle) to the screen window's surface
// (when copy) and shows that rectangle of the surface (when show).
void PresentNative(Window* w, const gfx::Rect* deviceRect, bool copy = true, bool show = true);
// The screen window's surface as a picture to draw into straight, locked until
// UnlockSurface: its pixels when they are laid out as the window's canvas
// (its device size, 32-bit pixels, rows without padding), else an empty
// picture (no screen window, or another layout).
gfx::Bitmap LockSurface(Window* w);
void UnlockSurface(Window* w);
void TextInput(Window* w, bool on);
void SetCursor(const std::string& name);
void ScreenSize(int& w, int& h);
// The screen window's top-left corner (left as given without one).
void WindowPosition(Window* w, int& x, int& y);
// The pointer on the X display's root window (pointer_x11.cpp); false without a display.
bool XPointerPosition(int& x, int& y);
// The X desktop's resolution in dots per inch (Xft.dpi, else the screen's
// size); 0 without an X display.
float XDisplayDpi();
// What SDL leaves unset on an X screen window (window_x11.cpp; no-ops on
// other drivers): its type, the window it belongs to, the modal and
// task-list states and the class, before it is mapped; and its icon.
void SetX11Properties(Window* w, void* sdlWindow);
// The same states asked of the window manager once the window is mapped.
void SetX11ShownStates(Window* w, void* sdlWindow);
void SetX11Icon(Window* w, void* sdlWindow);
// The screen window's background: the colour the X server fills the window
// with where it has nothing drawn yet (an area a resize uncovers, before the
// program paints it): the window's own background colour where it is
// opaque, else white, which the canvas is laid on. SDL leaves it unset,
// which on many desktops shows black there.
void SetX11Background(Window* w, void* sdlWindow);
}  // namespace backend
}  // namespace ui
