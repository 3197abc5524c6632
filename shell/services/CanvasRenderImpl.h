#pragma once
// CAVCanvasRenderImpl: the frame updater of the video renderer. It redraws one
// video element and the elements laid over it (its overlays) in the toolkit's
// own paint order, inside the element's rectangle only, and puts that
// rectangle on the screen, without a paint of the whole window. The drawing
// goes straight into the window's picture when that has the window's size and
// scale; otherwise on a shared scratch canvas whose rectangle is copied to the
// window. Windowed elements and layered windows get a repaint request instead.
// UI thread.
#include <vector>

#include "platform/gfx/handles.h"
#include "platform/ui/element.h"

class CAVCanvasRenderImpl {
public:
    // Redraws element and its overlays (in paint order; may be empty).
    // Returns true when the element's area was copied to the window.
    static bool UpdateFrame(ui::Element* element, const std::vector<ui::Element*>& overlays);
    // Paints root and its shown descendants into the canvas; false (nothing
    // painted) when root is hidden.
    static bool PaintElementTree(ui::Element* root, gfx::CanvasHandle canvas);
    // The overlays in the order a paint of their window paints them: the
    // same order as the toolkit's paint (siblings from the largest z-order to
    // the smallest, equal values by child index, lowest first), so that what
    // the full paint puts on top stays on top.
    static std::vector<ui::Element*> SortByPaintOrder(const std::vector<ui::Element*>& overlays);
    // The shared scratch canvas, at least w x h (grown, never shrunk; a
    // non-positive side keeps the old one). 0 when it cannot be made.
    static gfx::CanvasHandle GetSharedCanvas(int w, int h);
    static gfx::Size SharedCanvasSize();
    // Frees the scratch canvas (process exit, tests).
    static void FreeSharedCanvas();
};
