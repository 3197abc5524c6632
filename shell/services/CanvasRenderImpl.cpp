#include "shell/services/CanvasRenderImpl.h"

#include <algorithm>
#include <mutex>

#include "platform/ui/window.h"
#include "shell/bindings/UtilPerf.h"

namespace {

struct SharedCanvas {
    std::mutex lock;
    gfx::CanvasHandle canvas = 0;
    int w = 0, h = 0;
};
SharedCanvas& Shared() {
    static SharedCanvas s;
    return s;
}

// Where an element stands in its window's paint: for each level from the
// top, its place among its siblings in the toolkit's order.
std::vector<int> PaintPath(ui::Element* e) {
    std::vector<int> path;
    for (; e && e->parent() && !e->IsWindowed(); e = e->parent()) {
        ui::Element* p = e->parent();
        int rank = 0;
        const int mine = e->IndexInParent();
        for (size_t i = 0; i < p->ChildCount(); ++i) {
            ui::Element* c = p->ChildAt(i);
            if (c == e) continue;
            // The toolkit's order: larger z-order first, equal values by index.
            const bool before = c->zorder() != e->zorder() ? c->zorder() > e->zorder()
                                                           : static_cast<int>(i) < mine;
            if (before) ++rank;
        }
        path.push_back(rank);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace

gfx::CanvasHandle CAVCanvasRenderImpl::GetSharedCanvas(int w, int h) {
    SharedCanvas& s = Shared();
    std::lock_guard<std::mutex> g(s.lock);
    if (w <= 0 || h <= 0 || (s.canvas && s.w >= w && s.h >= h)) return s.canvas;
    const int nw = std::max(w, s.w), nh = std::max(h, s.h);
    if (s.canvas) gfx::DeleteCanvas(s.canvas);
    s.canvas = gfx::CreateCanvas(nw, nh, 0);
    s.w = s.canvas ? nw : 0;
    s.h = s.canvas ? nh : 0;
    return s.canvas;
}

gfx::Size CAVCanvasRenderImpl::SharedCanvasSize() {
    SharedCanvas& s = Shared();
    std::lock_guard<std::mutex> g(s.lock);
    return {s.w, s.h};
}

void CAVCanvasRenderImpl::FreeSharedCanvas() {
    SharedCanvas& s = Shared();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.canvas) gfx::DeleteCanvas(s.canvas);
    s.canvas = 0;
    s.w = s.h = 0;
}

bool CAVCanvasRenderImpl::PaintElementTree(ui::Element* root, gfx::CanvasHandle canvas) {
    gfx::Canvas* c = gfx::GetCanvas(canvas);
    if (!root || !c) return false;
    return ui::PaintElementTree(root, *c);
}

std::vector<ui::Element*> CAVCanvasRenderImpl::SortByPaintOrder(const std::vector<ui::Element*>& overlays) {
    if (overlays.size() < 2) return overlays;
    std::vector<std::pair<std::vector<int>, ui::Element*>> keyed;
    for (ui::Element* e : overlays)
        if (e) keyed.push_back({PaintPath(e), e});
    // Pre-order of the tree: a parent before its children, siblings in paint order.
    std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<ui::Element*> out;
    for (auto& k : keyed) out.push_back(k.second);
    return out;
}

bool CAVCanvasRenderImpl::UpdateFrame(ui::Element* element, const std::vector<ui::Element*>& overlays) {
    // Made once (and kept past the statics: frames may come while the
    // process ends), not per call.
    static const CZRStringW& kPerfName = *new CZRStringW(u"*.CAVCanvasRenderImpl-UpdateFrame");
    CPerfRecordScope perf(u"Render\\CanvasRenderImpl", 60, 2, u"CAVCanvasRenderImpl::UpdateFrame", kPerfName);
    if (!element) return false;
    // A window of its own, or a layered window: only a repaint draws them.
    if (element->IsWindowed()) {
        element->Invalidate();
        return false;
    }
    ui::Window* wnd = element->HostWindow();
    const gfx::Rect rect = element->rect();
    if (!element->IsShown() || rect.Empty() || !wnd) return false;
    if (wnd->layered()) {
        element->Invalidate();
        return false;
    }
    const float scale = wnd->scale();
    const gfx::Rect client = wnd->rect();
    const int dw = static_cast<int>(client.w() * scale + 0.5f), dh = static_cast<int>(client.h() * scale + 0.5f);
    // The window's own picture, when it has the window's size, takes the
    // paint in place: the area is drawn once, straight onto the screen where
    // the window's surface allows it, with no copy between two canvases.
    gfx::Canvas& own = wnd->canvas();
    if (own.deviceWidth() == dw && own.deviceHeight() == dh && own.scale() == scale) {
        const gfx::Rect device = own.ToDevice(rect);
        wnd->PaintArea(device, [&](gfx::Canvas& c) {
            if (!ui::PaintElementTree(element, c)) return false;
            for (ui::Element* o : overlays) {
                static const CZRStringW& kEachName =
                    *new CZRStringW(u"*.CAVCanvasRenderImpl-UpdateFrame-while(first!=last)");
                CPerfRecordScope each(u"Render\\CanvasRenderImpl", 80, 2, u"CAVCanvasRenderImpl::UpdateFrame",
                                      kEachName);
                if (o) ui::PaintElementTree(o, c);
            }
            return true;
        });
        return true;
    }
    const gfx::CanvasHandle h = GetSharedCanvas(dw, dh);
    gfx::Canvas* c = gfx::GetCanvas(h);
    if (!c) return false;
    c->SetScale(scale);
    c->SetOrigin({0, 0});
    c->ResetClip();
    gfx::SetCanvasWindow(h, wnd->id());
    // Only the element's area goes to the window: nothing outside it is drawn.
    c->ClipTo(rect);
    if (PaintElementTree(element, h)) {
        for (ui::Element* o : overlays) {
            static const CZRStringW& kEachName =
                *new CZRStringW(u"*.CAVCanvasRenderImpl-UpdateFrame-while(first!=last)");
            CPerfRecordScope each(u"Render\\CanvasRenderImpl", 80, 2, u"CAVCanvasRenderImpl::UpdateFrame",
                                  kEachName);
            if (o) PaintElementTree(o, h);
        }
    }
    c->ResetClip();
    return gfx::TransCanvasToWindow(wnd->id(), rect, h, rect, 255);
}
