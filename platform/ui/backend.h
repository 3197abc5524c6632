#pragma once
// The screen side of windows (SDL); every call is a no-op without SDL video.
#include <string>

#include "platform/gfx/canvas.h"

namespace ui {
class Window;
namespace backend {
void CreateNative(Window* w);
void DestroyNative(Window* w);
void ShowNative(Window* w, bool on);
void UpdateNative(Window* w);  // size, position, title after a change
void MinimizeNative(Window* w);
void RaiseNative(Window* w);
void PresentNative(Window* w, const gfx::Rect* deviceRect);
void TextInput(Window* w, bool on);
void SetCursor(const std::string& name);
void ScreenSize(int& w, int& h);
}  // namespace backend
}  // namespace ui
