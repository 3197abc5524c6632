#include "platform/ui/tooltip.h"

#include <algorithm>

#include "platform/ui/app.h"
#include "platform/ui/backend.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

constexpr int kPadX = 6, kPadY = 3;
// Below the pointer, clear of its arrow (so the tip never takes the pointer).
constexpr int kBelowPointer = 20;
constexpr int kMaxTextWidth = 360;

// The tip window: a top-level window of its own kind (the back end makes it
// a tooltip window, above the others, never focused).
class ToolTipWindow final : public Window {
public:
    ToolTipWindow() {
        kind_ = "tooltip";
        SetTakesActivation(false);
        bg_ = 0xFFFFFFFF;
        SetBorder(0xFF9AA4B1, 1, 3);
        SetPadding({kPadX, kPadY, kPadX, kPadY});
        text_ = Element::CreateChild("text", "ToolTipText");
        text_->SetSize(kFill, kFill);
        text_->SetTextColor(0xFF1F2329);
        text_->SetStyle("ToolTip");
    }
    // Sizes the window to the text.
    void SetTip(const std::u16string& t) {
        text_->SetText(t);
        SetTitle(t);
        const gfx::FontSpec& f = text_->font();
        int w = 0, rows = 0;
        for (const gfx::TextLine& l : gfx::WrapText(f, t, kMaxTextWidth)) {
            w = std::max(w, l.width);
            ++rows;
        }
        SetSize(w + 2 * kPadX + 4, std::max(1, rows) * gfx::LineHeight(f) + 2 * kPadY + 2);
        RequestLayout();
    }
    std::u16string tip() const { return text_->text(); }

private:
    Element* text_;
};

struct State {
    Ref<ToolTipWindow> wnd;
    Window* host = nullptr;
    Ref<Element> target;     // the element whose tip is waiting or shown
    Ref<Element> dismissed;  // clicked or keyed: no tip until the pointer leaves it
    int x = 0, y = 0;        // the pointer in the host (window coordinates)
    TimerId showTimer = 0, hideTimer = 0;
    bool shown = false;
};

State& S() {
    static State* s = new State;  // outlives the windows at exit
    return *s;
}

// The element at or above e that has a tip, up to its window.
Element* TipOwner(Element* e) {
    for (; e && !e->IsWindowed(); e = e->parent())
        if (!ToolTipOf(e).empty()) return e;
    return nullptr;
}

void KillTimers() {
    State& s = S();
    KillTimer(s.showTimer);
    KillTimer(s.hideTimer);
    s.showTimer = s.hideTimer = 0;
}

void HideTip() {
    State& s = S();
    KillTimers();
    s.target = nullptr;
    s.host = nullptr;
    if (s.shown && s.wnd) s.wnd->ShowWindow(false);
    s.shown = false;
}

void ShowTip() {
    State& s = S();
    s.showTimer = 0;
    Element* t = s.target.get();
    Window* host = s.host;
    if (!t || !host || !t->IsAlive() || !t->IsShown() || !host->IsWindowShown()) return HideTip();
    const std::u16string text = ToolTipOf(t);
    if (text.empty()) return HideTip();
    if (!s.wnd) s.wnd = Ref<ToolTipWindow>(new ToolTipWindow());
    s.wnd->SetScale(host->scale());
    s.wnd->SetTip(text);
    int hx = host->screenX(), hy = host->screenY();
    backend::WindowPosition(host, hx, hy);
    const float sc = host->scale();
    int left = hx + static_cast<int>(s.x * sc), top = hy + static_cast<int>((s.y + kBelowPointer) * sc);
    // Kept on the screen: above the pointer when there is no room below.
    int sw = 1920, sh = 1080;
    backend::ScreenSize(sw, sh);
    const int w = static_cast<int>(s.wnd->width() * sc), h = static_cast<int>(s.wnd->height() * sc);
    if (left + w > sw) left = std::max(0, sw - w);
    if (top + h > sh) top = std::max(0, hy + static_cast<int>(s.y * sc) - h - 4);
    s.wnd->MoveTo(left, top);
    s.wnd->ShowWindow(true);
    s.wnd->BringToFront();
    s.shown = true;
    s.hideTimer = SetTimer(kToolTipShowMs, [] {
        S().hideTimer = 0;
        Ref<Element> keep = S().target;
        HideTip();
        S().dismissed = keep;
    }, false);
}

}  // namespace

void SetToolTip(Element* e, const std::u16string& text) {
    if (!e) return;
    if (text.empty()) {
        if (Data* d = e->GetData()) d->Remove("tooltip");
    } else {
        e->EnsureData()->SetText("tooltip", text);
    }
    State& s = S();
    // A shown tip follows its text.
    if (s.shown && s.target.get() == e) {
        if (text.empty()) HideTip();
        else {
            s.wnd->SetTip(text);
            s.wnd->PaintNow();
        }
    }
}

std::u16string ToolTipOf(const Element* e) {
    std::u16string t;
    if (e && e->GetData()) e->GetData()->GetText("tooltip", t);
    return t;
}

Window* ShownToolTip() { return S().shown ? S().wnd.get() : nullptr; }

std::u16string ShownToolTipText() { return S().shown && S().wnd ? S().wnd->tip() : std::u16string(); }

namespace tooltip {

void PointerAt(Window* w, int x, int y) {
    (void)w;
    State& s = S();
    s.x = x;
    s.y = y;
}

void HoverChanged(Window* w, Element* e) {
    if (w && w->kind() == "tooltip") return;
    State& s = S();
    Element* owner = TipOwner(e);
    if (owner && owner == s.target.get() && w == s.host) return;  // still on the same tip
    if (owner != s.dismissed.get()) s.dismissed = nullptr;          // the pointer left it
    if (!owner) {
        if (w == s.host) HideTip();
        return;
    }
    HideTip();
    if (owner == s.dismissed.get()) return;
    s.host = w;
    s.target = Ref<Element>(owner);
    s.showTimer = SetTimer(kToolTipDelayMs, ShowTip, false);
}

void Dismiss(Window*) {
    State& s = S();
    if (!s.target) return;
    Ref<Element> t = s.target;
    HideTip();
    s.dismissed = t;
}

void WindowGone(Window* w) {
    State& s = S();
    if (s.host == w) HideTip();
    if (s.dismissed && s.dismissed->HostWindow() == w) s.dismissed = nullptr;
}

void ElementGone(Element* e) {
    State& s = S();
    auto under = [e](Element* x) {
        for (; x; x = x->parent())
            if (x == e) return true;
        return false;
    };
    if (s.target && under(s.target.get())) HideTip();
    if (s.dismissed && under(s.dismissed.get())) s.dismissed = nullptr;
}

void Reset() {
    State& s = S();
    HideTip();
    s.dismissed = nullptr;
    if (s.wnd) {
        Ref<ToolTipWindow> w = s.wnd;
        s.wnd = nullptr;
        w->Close();
    }
}

}  // namespace tooltip

}  // namespace ui
