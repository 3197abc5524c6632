#pragma once
// Tooltips: an element with a tip text (layout attribute tooltip="text" or
// tooltip="@KEY" of the string bundle, or SetToolTip) shows it in a small
// top-level window below the pointer once the pointer has rested on it for
// kToolTipDelayMs (a timer of the program's clock). Leaving the element,
// pressing a mouse button or a key, hiding the window or kToolTipShowMs of
// showing take the tip down; after a click or key the element shows its tip
// again only once the pointer has left it. An element without a tip of its
// own shows that of its nearest ancestor that has one. One tip window serves
// the whole program (UI thread).
#include <cstdint>
#include <string>

#include "platform/ui/element.h"

namespace ui {

class Window;

constexpr uint32_t kToolTipDelayMs = 500;
constexpr uint32_t kToolTipShowMs = 5000;

// "" removes the tip.
void SetToolTip(Element* e, const std::u16string& text);
// The element's own tip text.
std::u16string ToolTipOf(const Element* e);

// The tip window while a tip is shown, else null.
Window* ShownToolTip();
// The text of the tip shown ("" when none is).
std::u16string ShownToolTipText();

// ---- the windows' input calls these ----
namespace tooltip {
// The pointer moved in a window (window coordinates).
void PointerAt(Window* w, int x, int y);
// The window's hover element changed (null: none).
void HoverChanged(Window* w, Element* e);
// A click or a key (in any window): the tip goes and stays down until the
// pointer leaves its element.
void Dismiss(Window* w);
// The window hides or goes, or an element of it leaves the tree.
void WindowGone(Window* w);
void ElementGone(Element* e);
// Drops the tip window (the toolkit shuts down).
void Reset();
}  // namespace tooltip

}  // namespace ui
