/*
 * Runs top-level windows: an element tree is laid out and painted into a canvas that is copied to
 * the screen window when there is one, and input from the back end becomes messages to elements.
 * Setters mark layout or paint as stale; PaintNow lays out, paints through PaintItem and presents.
 * The pointer is resolved by HitTest, which walks the paint order backwards, while keys go to the
 * focused element and then to the window. A table from id to window lets code remember a window
 * that may be gone. DoModal nests a message loop that EndModal, Close or program termination ends.
 */
#include "platform/ui/window.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "platform/gfx/handles.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "platform/ui/backend.h"
#include "platform/ui/tooltip.h"

namespace ui {

namespace {
// The map is built on first use, so a window made during static initialisation already finds it.
// It does not own the windows: the constructor enters each one and the destructor takes it out.
std::map<uint32_t, Window*>& Registry() {
    static std::map<uint32_t, Window*> m;
    return m;
}
// Counting starts at 1 so that 0 can mean "no window" in ownerId_ and returnTo_; looking up 0
// finds nothing.
uint32_t g_nextWindowId = 1;
ScreenHalf g_screenHalf = ScreenHalf::kWhole;
}  // namespace

void SetScreenHalf(ScreenHalf half) { g_screenHalf = half; }
ScreenHalf GetScreenHalf() { return g_screenHalf; }

Window::Window() : Element("window") {
    id_ = g_nextWindowId++;
    Registry()[id_] = this;
    scale_ = DefaultScale();
    w_ = 400;
    h_ = 300;
    bg_ = 0xFFFFFFFF;
}

Window::~Window() {
    tooltip::WindowGone(this);
    // The id leaves the table before the screen window is destroyed, so a lookup made during that
    // call gets null and not a window halfway through its destructor.
    Registry().erase(id_);
    if (native_) backend::DestroyNative(this);
}

std::vector<Window*> Window::AllWindows() {
    std::vector<Window*> v;
    // The result is a copy of the table, so a caller may make or destroy windows while walking it.
    // The pointers keep nothing alive, so one taken earlier can go stale during such a walk.
    for (auto& [id, w] : Registry()) v.push_back(w);
    return v;
}

Window* Window::FromId(uint32_t id) {
    auto it = Registry().find(id);
    return it == Registry().end() ? nullptr : it->second;
}

void Window::ApplyAttributes(const Data& a) {
    Element::ApplyAttributes(a);
    std::u16string t;
    if (a.GetText("title", t)) {
        // A title such as "@caption" names a string resource: the mark is cut off and "caption" is
        // looked up. The result goes straight into title_, so descendants marked bindtitle are not
        // filled here as SetTitle fills them.
        if (!t.empty() && t[0] == u'@') t = LoadString(gfx::Utf16ToUtf8(t.substr(1)));
        title_ = t;
    }

    bool b;
    if (a.GetBool("layered", b)) {
        layered_ = b;
        // Being layered turns activation off, but layered="0" does not turn it on again. The
        // noactivate attribute is read afterwards and so has the last word: layered="1" with
        // noactivate="0" gives a layered window that takes the keyboard.
        if (b) activates_ = false;
    }
    if (a.GetBool("noactivate", b)) activates_ = !b;
}

void Window::SetTitle(const std::u16string& t) {
    title_ = t;
    std::function<void(Element*)> walk = [&](Element* e) {
        for (size_t i = 0; i < e->ChildCount(); ++i) {
            Element* c = e->ChildAt(i);
            // A window nested in the tree has a title of its own, so it is skipped together with
            // everything below it.
            if (c->IsWindowed()) continue;
            bool bind = false;
            if (c->attributes() && c->attributes()->GetBool("bindtitle", bind) && bind) c->SetText(t);
            walk(c);
        }
    };
    walk(this);
    if (native_) backend::UpdateNative(this);
}

void Window::SetIcon(const std::string& path, bool big) {
    (big ? iconBig_ : iconSmall_) = path;
    if (native_) backend::UpdateIcon(this);
}

WindowType Window::windowType() const {
    // The order decides: a type set by the program wins over the tooltip kind, and that wins over
    // having an owner, so an owned tip is still a tooltip.
    if (typeSet_) return type_;
    if (kind() == "tooltip") return WindowType::kTooltip;
    return owner_ || modal_ ? WindowType::kDialog : WindowType::kNormal;
}

Window* Window::transientFor() const {
    // Both candidates are found by id and not through owner_, because a pointer could outlive its
    // window while a stale id just finds nothing. A window that is hidden or has no screen window
    // gives null, which lets the search go on to returnTo_.
    auto onScreen = [this](Window* w) { return w && w != this && w->native_ && w->shown_ ? w : nullptr; };
    if (Window* o = onScreen(FromId(ownerId_))) return o;
    return modal_ ? onScreen(FromId(returnTo_)) : nullptr;
}

bool Window::inTaskList() const {
    const WindowType t = windowType();
    return activates_ && t != WindowType::kTooltip && t != WindowType::kPopupMenu;
}

void Window::Restore() {
    if (minimized_) {
        // Cleared before anything else runs: ShowWindow(true) calls Restore while the flag is set,
        // so the call at the end of this method would otherwise come back here without end.
        minimized_ = false;
        Message m;
        m.id = MSG_SYSCOMMAND;
        m.param = SC_RESTORE;
        SendMessage(m);
        // The window manager holds the minimised window: it maps it again.
        if (native_) backend::RestoreNative(this);
    }
    ShowWindow(true);
}

void Window::SetScale(float s) {
    // Sizes are divided by the scale in ResizeAbout and SetFullScreenFlag, so zero and negative
    // values are replaced by 1.
    if (s <= 0) s = 1.0f;
    scale_ = s;
    RequestLayout();
    if (native_) backend::UpdateNative(this);
}

void Window::ShowWindow(bool on) {
    // Showing a minimised window restores it.
    if (on && minimized_) {
        Restore();
        return;
    }
    if (shown_ == on) return;
    // The state changes before MSG_SHOW goes out, so a listener that asks sees the new state, and
    // one that calls ShowWindow with the same value returns at the test above.
    shown_ = on;
    visible_ = on;
    if (!on) tooltip::WindowGone(this);
    Message m;
    m.id = MSG_SHOW;
    m.param = on ? 1 : 0;
    SendMessage(m);
    // The screen window is made and the canvas painted and copied before ShowNative below, so the
    // window has its picture when it appears.
    if (on) {
        if (!native_ && SdlActive()) backend::CreateNative(this);
        PaintNow();
    }
    // A window that goes with the keyboard hands it on: a modal box to the
    // window it came from, another window to its owner.
    const bool hadKeys = !on && native_ && activates_ && (returnTo_ || backend::FocusedWindowId() == id_);
    // Whether this window had the keys is settled before this call, because hiding the screen
    // window can itself move the focus.
    if (native_) backend::ShowNative(this, on);
    if (hadKeys) {
        // returnTo_ is set only during a modal run and then goes before the owner. Ids are used
        // because the target may have been destroyed since.
        Window* to = FromId(returnTo_ ? returnTo_ : ownerId_);
        if (to && to != this && to->IsWindowShown() && !to->minimized()) {
            to->BringToFront();
            to->OnNativeFocus();
        }
    }
}

void Window::MoveTo(int x, int y) {
    sx_ = x;
    sy_ = y;
    if (native_) backend::UpdateNative(this);
}

void Window::OnNativeMoved(int x, int y) {
    sx_ = x;
    sy_ = y;
}

void Window::CenterOnScreen() {
    int sw = 1920, sh = 1080;
    backend::ScreenSize(sw, sh);
    // The screen counts device pixels: a scaled window takes that many more.
    const int w = static_cast<int>(std::max(0, w_) * scale_ + 0.5f), h = static_cast<int>(std::max(0, h_) * scale_ + 0.5f);
    int x = (sw - w) / 2, y = (sh - h) / 2;
    const ScreenHalf half = GetScreenHalf();
    if (half != ScreenHalf::kWhole) {
        const int hw = sw / 2, left = half == ScreenHalf::kLeft ? 0 : sw - hw;
        // On a 1920 pixel screen the right half starts at 960, so a window 800 wide opens at 960 +
        // 80 = 1040. One 1200 wide would come to 840 and is pulled back to 1920 - 1200 = 720,
        // overlapping the other half but staying on the screen.
        x = std::max(0, std::min(left + (hw - w) / 2, sw - w));
    }
    // Within the work area (off the desktop's panels) where it fits, its
    // top-left corner on it where it does not.
    int l = 0, t = 0, r = sw, b = sh;
    WorkArea(l, t, r, b);
    x = std::max(l, std::min(x, r - w));
    y = std::max(t, std::min(y, b - h));
    MoveTo(x, y);
}

// The work area, narrowed to the program's half of the screen when it has one.
// Returns whether it was narrowed.
bool Window::ProgramArea(int& l, int& t, int& r, int& b) {
    int sw = 1920, sh = 1080;
    backend::ScreenSize(sw, sh);
    l = 0, t = 0, r = sw, b = sh;
    WorkArea(l, t, r, b);
    const ScreenHalf half = GetScreenHalf();
    // The area has been filled in by now, and CenterOnWorkArea uses it whatever is returned; the
    // result matters to ResizeAbout, which narrows a window only when a half is in force.
    if (half == ScreenHalf::kWhole) return false;
    // On an odd width the middle column belongs to neither half: at 1921 each is 960 wide and the
    // right one starts at 961.
    const int hw = sw / 2, left = half == ScreenHalf::kLeft ? 0 : sw - hw;
    l = std::max(l, left);
    r = std::min(r, left + hw);
    return true;
}

void Window::CenterOnWorkArea() {
    int l, t, r, b;
    ProgramArea(l, t, r, b);
    const int w = static_cast<int>(std::max(0, w_) * scale_ + 0.5f), h = static_cast<int>(std::max(0, h_) * scale_ + 0.5f);
    // Its top-left corner on the area where it does not fit.
    MoveTo(std::max(l, l + (r - l - w) / 2), std::max(t, t + (b - t - h) / 2));
}

int Window::screenCentreX() const { return sx_ + static_cast<int>(std::max(0, w_) * scale_ + 0.5f) / 2; }
int Window::screenCentreY() const { return sy_ + static_cast<int>(std::max(0, h_) * scale_ + 0.5f) / 2; }

// The centre is computed while the old size still stands, as arguments are evaluated before the
// call; taken after SetSize it would be the centre of the new size at the old corner.
void Window::ResizeAboutCentre(int w, int h) { ResizeAbout(w, h, screenCentreX(), screenCentreY()); }

void Window::ResizeAbout(int w, int h, int cx, int cy) {
    int l, t, r, b;
    // The other program has the other half: no wider than this one.
    if (ProgramArea(l, t, r, b)) w = std::min(w, static_cast<int>((r - l) / scale_));
    SetSize(w, h);
    // Worked out after SetSize, from the size the window then has, and in device pixels like the
    // area and the centre: 400 x 300 at scale 1.5 counts as 600 x 450. The width limit above goes
    // the other way, dividing by the scale because SetSize takes logical pixels.
    const int dw = static_cast<int>(std::max(0, w_) * scale_ + 0.5f), dh = static_cast<int>(std::max(0, h_) * scale_ + 0.5f);
    // Its top-left corner within the area where the window does not fit.
    const int x = std::max(l, std::min(cx - dw / 2, r - dw)), y = std::max(t, std::min(cy - dh / 2, b - dh));
    MoveTo(x, y);
}

void Window::Minimize() {
    // shown_ is left alone, so a window can be shown and minimised at once. That is why
    // ShowWindow(true) tests minimized_ before it compares shown_.
    minimized_ = true;
    Message m;
    m.id = MSG_SYSCOMMAND;
    m.param = SC_MINIMIZE;
    SendMessage(m);
    if (native_) backend::MinimizeNative(this);
}

void Window::BringToFront() {
    if (!native_) return;
    if (activates_) backend::ActivateNative(this);
    else backend::RaiseNative(this);
}

// With boxes stacked on boxes the focus moves one step at a time: the owner raises its box, and
// when the back end reports the focus there, this method runs for that box and passes it to the
// next one up.
void Window::OnNativeFocus() {
    // A window under a modal box hands the keyboard on to the box: its user
    // clicked it, or the window manager activated it.
    if (disabledByModal_)
        for (Window* w : AllWindows())
            if (w != this && w->modal_ && w->owner_ == this && w->shown_ && w->native_) {
                w->BringToFront();
                return;
            }
    // Text input follows the focused element of the window that has the keys
    // (another window may have turned it off meanwhile).
    if (native_) backend::TextInput(this, focus_ && focus_->TakesTextInput());
}

bool Window::IsCaptionAt(int x, int y) {
    // A window under a modal box takes no press, its caption neither.
    if (disabledByModal_ || x < 0 || y < 0 || x >= rect_.w() || y >= rect_.h()) return false;
    // The walk goes from the element hit up to the window and tests the caption mark before the
    // kind. A text inside a marked frame is passed over and the frame answers true; an unmarked
    // button in the same frame ends the walk with false at the first step.
    for (Element* e = HitTest(x, y); e; e = e->parent()) {
        bool caption = false;
        if (e->attributes() && e->attributes()->GetBool("caption", caption) && caption) return true;
        if (e == this) return false;
        const std::string& k = e->kind();
        // Anything but plain frames, texts and pictures takes the press itself.
        if (k != "frame" && k != "text" && k != "image") return false;
        if (e->focusable()) return false;
    }
    return false;
}

void Window::SetFullScreenFlag(bool on) {
    if (fullScreen_ == on) return;
    fullScreen_ = on;
    if (on) {
        int sw = 1920, sh = 1080;
        backend::ScreenSize(sw, sh);
        sx_ = sy_ = 0;
        SetSize(static_cast<int>(sw / scale_), static_cast<int>(sh / scale_));
    }
    if (native_) backend::FullScreenNative(this, on);
}

bool Window::RequestSystemClose() {
    // A listener may close the window while it handles the command. The reference keeps the object
    // valid so that alive_ can still be read afterwards, and a window closed that way is not asked
    // a second time.
    Ref<Element> keep(this);
    Message m;
    m.id = MSG_SYSCOMMAND;
    m.param = SC_CLOSE;
    if (SendMessage(m)) return false;
    return alive_ && RequestClose();
}

bool Window::RequestClose() {
    Ref<Data> d = Data::Create();
    // Listeners answer by writing into this same object, so the value set here stands, and the
    // window closes, when nobody touches it.
    d->SetBool("bCancelClose", false);
    FireEvent(EVT_CLOSE, d.get());
    bool cancel = false;
    d->GetBool("bCancelClose", cancel);
    if (cancel) return false;
    Close();
    return true;
}

void Window::Close() {
    Ref<Element> keep(this);
    if (modal_) EndModal(IDCANCEL);
    // Hiding comes before DestroyNative because ShowWindow hands the keyboard on only while there
    // is a screen window. EndModal above merely marks the run as finished: the DoModal call
    // further up the stack returns later and then finds alive_ false.
    ShowWindow(false);
    if (native_) backend::DestroyNative(this);
    focus_ = hoverEl_ = capture_ = pressEl_ = nullptr;
    Destroy();
}

int Window::DoModal(Window* owner) {
    Ref<Element> keep(this);
    // modalDone_ and modalResult_ hold the state of one run, so a second run on the same window is
    // refused with -1.
    if (modal_) return -1;
    // The program is ending: nobody is left to answer.
    if (os::TerminationRequested()) return IDCANCEL;
    if (owner && owner != this) SetOwner(owner);
    // The keyboard goes back where it was when the box closes: the owner, or
    // the window that had it, with the element that had the focus there.
    Window* back = owner_ ? owner_ : FromId(backend::FocusedWindowId());
    // The window that had the keyboard and its focused element are held through the run, since
    // either may be destroyed while the box is open. The references keep the objects readable, and
    // IsAlive is asked at the end before they are used.
    Ref<Element> backRef(back);
    Ref<Element> backFocus(back ? back->focus_.get() : nullptr);
    returnTo_ = back && back != this ? back->id() : 0;
    modal_ = true;
    modalDone_ = false;
    // This is the answer when the loop ends in some way other than EndModal, such as a quit
    // message, termination or the window being destroyed.
    modalResult_ = IDCANCEL;
    // A count and not a flag, because a window can own several boxes that run at once: with two
    // open it goes to 2, and input comes back when both have ended.
    if (owner_) owner_->disabledByModal_++;
    ShowWindow(true);
    while (!modalDone_ && alive_ && !os::TerminationRequested()) {
        os::WindowMessage msg;
        if (os::PeekMessage(msg)) {
            if (msg.hwnd == 0 && msg.message == os::WM_QUIT) {
                // The message has been taken off the queue here, so it is posted again for the
                // loop outside this one to end as well.
                os::PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            // The outer loop ends the program: the request is left for it.
            if (msg.hwnd == 0 && msg.message == os::WM_TERMINATE) {
                os::PostThreadMessage(os::CurrentThreadId(), msg.message, msg.wParam, msg.lParam);
                break;
            }
            os::DispatchMessage(msg);
            continue;
        }
        Pump();
        // Pump may have run the very thing that ended the box or posted a message, so everything
        // is tested again before sleeping; otherwise the thread could wait with work already in
        // hand.
        if (!modalDone_ && alive_ && !os::TerminationRequested() && os::PostedMessageCount() == 0) os::WaitMessage();
    }
    // The order matters. The owner's count drops before the box hides, so that the OnNativeFocus
    // call made by ShowWindow does not send the keyboard back to this box. returnTo_ is cleared
    // only after the hiding, which reads it to find where the keyboard goes.
    modal_ = false;
    if (owner_) owner_->disabledByModal_--;
    if (alive_) ShowWindow(false);
    returnTo_ = 0;
    if (back && back != this && back->IsAlive() && back->IsWindowShown() && !os::TerminationRequested()) {
        // The old focus is put back only when the window has none now, so a focus set while the
        // box was open is kept.
        if (!back->focus_ && backFocus && backFocus->IsAlive() && backFocus->IsShown()) back->SetFocusElement(backFocus.get());
        // Text input follows its focused element again.
        back->OnNativeFocus();
    }
    return modalResult_;
}

// Nothing is hidden here: the box stays up until the loop in DoModal sees modalDone_, so the
// caller's code after EndModal still runs with the window shown. When called twice before that,
// the later result counts.
void Window::EndModal(int result) {
    modalResult_ = result;
    modalDone_ = true;
    PostTask([] {});  // wakes the loop
}

void Window::EnsureLayout() {
    if (!layoutDirty_) return;
    // Cleared before Layout runs, so that a layout asked for during it stays marked for the next
    // time.
    layoutDirty_ = false;
    int w = w_ > 0 ? w_ : 400, h = h_ > 0 ? h_ : 300;
    Layout({0, 0, w, h});
}

void Window::Paint(gfx::Canvas& c) {
    PaintBackground(c, bg_, bgPath_);
    Draw(c);
}

void Window::PaintNow() {
    EnsureLayout();
    // Cleared before the paint: what the paint itself changes (a list's rows
    // made and filled as they come into view, laid out only once made) asks
    // for the next paint, which lays them out.
    dirty_ = false;
    // Emptied before Present is reached at the end: Present calls PaintNow while this area is not
    // empty, and the two would call each other without end.
    screenAhead_ = {};
    // Rounded to the nearest pixel, 333 at scale 1.5 giving 500. A side of zero counts as 1, so
    // the canvas has at least a pixel at ordinary scales.
    int dw = static_cast<int>(std::max(1, rect_.w()) * scale_ + 0.5f), dh = static_cast<int>(std::max(1, rect_.h()) * scale_ + 0.5f);
    if (canvas_.deviceWidth() != dw || canvas_.deviceHeight() != dh || canvas_.scale() != scale_) {
        canvas_.SetScale(scale_);
        canvas_.Resize(dw, dh);
    }
    canvas_.SetOrigin({0, 0});
    canvas_.ResetClip();
    canvas_.Clear(0);
    // PaintElementTree refuses a hidden root, so the window counts as visible during the paint.
    // This is what lets SaveScreenshot work on a window that is not shown.
    bool wasVisible = visible_;
    visible_ = true;
    PaintElementTree(this, canvas_);
    visible_ = wasVisible;
    Present();
}

bool Window::SaveScreenshot(const std::string& path) {
    PaintNow();
    return gfx::SavePng(canvas_.bitmap(), path);
}

void Window::Present(const gfx::Rect* r, bool copy, bool show) {
    if (!native_) return;
    // The canvas is behind the screen there: copying it would bring back an
    // older picture, so the window is painted (and shown) whole instead.
    if (copy && !screenAhead_.Empty() && (!r || !r->Intersect(screenAhead_).Empty())) {
        PaintNow();
        return;
    }
    backend::PresentNative(this, r, copy, show);
}

namespace {
// Device rows drawn at a time by PaintArea: each band is drawn and gone over
// again while its rows are still in the processor's cache.
constexpr int kBandRows = 32;

gfx::Rect Bounds(const gfx::Rect& a, const gfx::Rect& b) {
    // An empty rectangle counts as nothing and not as a point at 0, 0; otherwise the first area
    // added would stretch to the window's corner.
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    return {std::min(a.l, b.l), std::min(a.t, b.t), std::max(a.r, b.r), std::max(a.b, b.b)};
}

// The screen shows no alpha: pixels that are not opaque are laid on white,
// as a present from the canvas lays them.
void LayOnWhite(gfx::Bitmap& b, const gfx::Rect& area) {
    for (int y = area.t; y < area.b; ++y) {
        uint32_t* px = b.row(y) + area.l;
        if (!gfx::RowOpaque(px, area.w())) gfx::LayRowOnWhite(px, area.w());
    }
}
}  // namespace

bool Window::PaintArea(const gfx::Rect& deviceArea, const std::function<bool(gfx::Canvas&)>& paint) {
    const gfx::Rect area = deviceArea.Intersect({0, 0, canvas_.deviceWidth(), canvas_.deviceHeight()});
    if (area.Empty()) return true;
    gfx::Canvas screen(backend::LockSurface(this), canvas_.scale());
    const bool direct = !screen.bitmap().empty();
    gfx::Canvas& target = direct ? screen : canvas_;
    bool painted = true;
    // An area of rows 10 to 80 is drawn as 10 to 42, 42 to 74 and 74 to 80. Origin and clip are
    // set anew for each band because paint may have changed them.
    for (int top = area.t; top < area.b; top += kBandRows) {
        const gfx::Rect band{area.l, top, area.r, std::min(top + kBandRows, area.b)};
        target.SetOrigin({0, 0});
        target.SetClip(band);
        if (!(painted = paint(target))) break;
        if (direct)
            LayOnWhite(target.bitmap(), band);
        else
            Present(&band, true, false);
    }
    target.ResetClip();
    if (direct) {
        backend::UnlockSurface(this);
        // One rectangle stands for all the areas drawn, so it can cover more than was touched:
        // corners at 0 to 10 and 90 to 100 become 0 to 100. That costs at most a full paint where
        // a copy would have done.
        screenAhead_ = Bounds(screenAhead_, area);
    }
    if (native_) backend::PresentNative(this, &area, false, true);
    return painted;
}

// ---- painting ----

intptr_t SendPaintMessage(Element* e, uint32_t canvasHandle, uint32_t msgId) {
    Message m;
    m.id = msgId;
    m.canvas = canvasHandle;
    gfx::Rect r = e->rect();
    m.left = r.l;
    m.top = r.t;
    m.right = r.r;
    m.bottom = r.b;
    return e->SendMessage(m);
}

std::vector<Element*> PaintOrder(Element* e) {
    std::vector<std::pair<Element*, int>> v;
    for (size_t i = 0; i < e->ChildCount(); ++i) {
        Element* c = e->ChildAt(i);
        if (c->IsWindowed() || !c->visible()) continue;
        v.push_back({c, static_cast<int>(i)});
    }
    // A larger z-order paints earlier and so lies further down. Children with z-orders 5, 0 and 5
    // come out as first, third, second, which leaves the second on top.
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
        if (a.first->zorder() != b.first->zorder()) return a.first->zorder() > b.first->zorder();
        return a.second < b.second;
    });
    std::vector<Element*> out;
    for (auto& p : v) out.push_back(p.first);
    return out;
}

static void PaintItem(Element* e, gfx::Canvas& target, uint32_t targetHandle, int parentOpacity);

// An overlay's subtree on its layer (made again, messages and all, when its
// window changed since or it moved or scaled; else only laid again), the layer
// laid over the target within its clip. False when the overlay is painted in
// place instead: a canvas of its own, no window, a scale of fractions.
static bool PaintOverlay(Element* e, gfx::Canvas& target, int parentOpacity) {
    Window* w = e->HostWindow();
    const gfx::Rect r = e->rect();
    const float s = target.scale();
    // With a whole-number scale the layer's pixels fall exactly on the target's: 11 wide at scale
    // 2 is 22 pixels, while at 1.5 it would be 16.5.
    if (!w || r.Empty() || e->hasOwnCanvas() || s != std::floor(s) || s < 1) return false;
    Element::OverlayLayer& layer = e->overlayLayer();
    const int scale = static_cast<int>(s);
    const int dw = r.w() * scale, dh = r.h() * scale;
    if (!layer.canvas || layer.stamp != w->changeCount() || layer.rect != r || layer.scale != s ||
        layer.opacity != parentOpacity) {
        if (!layer.canvas) layer.canvas = std::make_unique<gfx::Canvas>(0, 0, s);
        gfx::Canvas& c = *layer.canvas;
        c.SetScale(s);
        c.Resize(dw, dh);
        c.SetOrigin({-r.l, -r.t});
        const uint32_t h = gfx::RegisterCanvas(&c);
        // Marked first: a paint that asks for another leaves the layer out of date.
        layer.stamp = w->changeCount();
        layer.rect = r;
        layer.scale = s;
        // The opacity from above is already in the layer's pixels, as BlendMeasured is given none,
        // so it is part of what decides whether the layer can be used again.
        layer.opacity = parentOpacity;
        PaintItem(e, c, h, parentOpacity);
        gfx::UnregisterCanvas(h);
        layer.spans = gfx::MeasureRowSpans(c.bitmap());
    }
    target.BlendMeasured(r, *layer.canvas, layer.spans);
    return true;
}

// Paints one element and its subtree: it picks the canvas, sends the prepaint and paint messages,
// recurses into the children, blends an own canvas back, and sends postpaint last. Children are
// painted on the same canvas as their parent, so an element with its own canvas collects its whole
// subtree there.
static void PaintItem(Element* e, gfx::Canvas& target, uint32_t targetHandle, int parentOpacity) {
    // The overlay itself on its layer: painted there in place.
    thread_local Element* onLayer = nullptr;
    if (e->overlay() && onLayer != e) {
        // PaintOverlay calls PaintItem for the same element, and this mark is what stops it from
        // making a layer again. The former value is put back so that an overlay inside another
        // gets its own layer in turn.
        Element* outer = onLayer;
        onLayer = e;
        const bool layered = PaintOverlay(e, target, parentOpacity);
        onLayer = outer;
        if (layered) return;
    }
    // Adding 1 keeps full opacity exact: 256 * 255 >> 8 is 255, and 128 under 128 gives 129 * 128
    // >> 8 = 64. A disabled element is halved, and since its children receive that value, a
    // disabled child of a disabled parent drops from 127 to 63.
    int op = ((parentOpacity + 1) * e->opacity()) >> 8;
    if (!e->enabled()) op >>= 1;
    gfx::Canvas* paintOn = &target;
    uint32_t handle = targetHandle;
    gfx::Point savedOrigin = target.origin();
    gfx::Rect savedClip = target.clip();
    uint32_t ownHandle = 0;
    gfx::Canvas* own = e->OwnCanvas();
    const gfx::Rect r = e->rect();
    if (own) {
        ownHandle = gfx::RegisterCanvas(own);
        own->SetOrigin({-r.l, -r.t});
        own->ResetClip();
        if (e->clearsOwnCanvas()) own->Clear(0);
        paintOn = own;
        handle = ownHandle;
    }
    if (!r.Empty()) {
        gfx::Rect clipSave = paintOn->ClipTo(r);
        if (op >= 255) {
            SendPaintMessage(e, handle, MSG_PREPAINT);
            SendPaintMessage(e, handle, MSG_PAINT);
        } else if (op > 0) {
            // The element's own paint goes on a clear canvas first; the canvases
            // are kept for the next paint (one per nesting, a paint may paint).
            thread_local std::vector<std::unique_ptr<gfx::Canvas>> layers;
            thread_local size_t depth = 0;
            if (layers.size() <= depth) layers.push_back(std::make_unique<gfx::Canvas>(0, 0, 1.0f));
            // The reference stays good when a nested paint adds to the vector, because the vector
            // holds pointers and growing it does not move the canvases.
            gfx::Canvas& tmp = *layers[depth];
            struct Nest {
                size_t& d;
                explicit Nest(size_t& v) : d(v) { ++d; }
                ~Nest() { --d; }
            } nest(depth);
            tmp.SetScale(paintOn->scale());
            tmp.Resize(static_cast<int>(r.w() * paintOn->scale() + 0.5f), static_cast<int>(r.h() * paintOn->scale() + 0.5f));
            tmp.SetOrigin({-r.l, -r.t});
            uint32_t th = gfx::RegisterCanvas(&tmp);
            SendPaintMessage(e, th, MSG_PREPAINT);
            SendPaintMessage(e, th, MSG_PAINT);
            gfx::UnregisterCanvas(th);
            paintOn->BlendCanvas(r, tmp, {0, 0, tmp.deviceWidth(), tmp.deviceHeight()}, static_cast<unsigned>(op));
        }
        // Only the element's own paint went through the blend above; the children are given op and
        // apply it themselves. At opacity 0 the whole subtree is left out.
        if (op > 0) {
            // Children of one z-order (nearly all) paint in their own order: no list
            // of them is made.
            bool oneOrder = true;
            for (size_t i = 1; i < e->ChildCount() && oneOrder; ++i)
                oneOrder = e->ChildAt(i)->zorder() == e->ChildAt(0)->zorder();
            if (oneOrder) {
                for (size_t i = 0; i < e->ChildCount(); ++i) {
                    Element* c = e->ChildAt(i);
                    if (!c->IsWindowed() && c->visible()) PaintItem(c, *paintOn, handle, op);
                }
            } else {
                auto kids = PaintOrder(e);
                for (Element* c : kids) PaintItem(c, *paintOn, handle, op);
            }
        }
        paintOn->SetClip(clipSave);
    }
    if (own) {
        // Blended at full strength because the opacity was applied when things were painted onto
        // the own canvas; applying it here would count it twice.
        target.BlendCanvas(r, *own, {0, 0, own->deviceWidth(), own->deviceHeight()}, 255);
        gfx::UnregisterCanvas(ownHandle);
    }
    // Postpaint is sent with the caller's canvas, origin and clip back in place, also for an
    // element that is empty or fully transparent.
    target.SetOrigin(savedOrigin);
    target.SetClip(savedClip);
    SendPaintMessage(e, targetHandle, MSG_POSTPAINT);
}

bool PaintElementTree(Element* root, gfx::Canvas& canvas) {
    if (!root || !root->visible()) return false;
    // Paint messages carry a handle and not a pointer. It is registered for the length of this
    // paint only, so a listener must not keep it.
    uint32_t h = gfx::RegisterCanvas(&canvas);
    PaintItem(root, canvas, h, 255);
    gfx::UnregisterCanvas(h);
    return true;
}

// ---- input ----

Element* Window::HitTest(int x, int y) {
    EnsureLayout();
    // The topmost element is the one painted last.
    std::function<Element*(Element*)> walk = [&](Element* e) -> Element* {
        auto kids = PaintOrder(e);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            Element* c = *it;
            // An overlay's children may lie outside its rectangle, so it is searched even when the
            // point misses it, though it is itself returned only when it contains the point. An
            // element of opacity 0 is passed over in favour of what lies beneath.
            if (!c->rect().Contains(x, y) && !c->overlay()) continue;
            if (Element* hit = walk(c)) return hit;
            if (c->rect().Contains(x, y) && c->opacity() > 0) return c;
        }
        return nullptr;
    };
    Element* hit = walk(this);
    // Falls back to the window even for a point outside it, so callers can use the result without
    // a null test.
    return hit ? hit : this;
}

void Window::ForgetElement(Element* e) {
    // Descendants count too: when a container goes away, the focus or capture held somewhere
    // inside it must go as well.
    auto under = [e](Element* x) {
        for (; x; x = x->parent()) if (x == e) return true;
        return false;
    };
    if (focus_ && under(focus_.get())) {
        Element* old = focus_.get();
        Ref<Element> keep = focus_;
        // Cleared before OnFocus(false) runs, so that code called from there finds no focus left
        // on the departing element; the extra reference keeps that element valid meanwhile.
        focus_ = nullptr;
        old->OnFocus(false);
    }
    if (hoverEl_ && under(hoverEl_.get())) hoverEl_ = nullptr;
    if (capture_ && under(capture_.get())) capture_ = nullptr;
    if (pressEl_ && under(pressEl_.get())) pressEl_ = nullptr;
    tooltip::ElementGone(e);
}

static Message MouseMsg(uint32_t id, int x, int y, uint32_t buttons = 0) {
    Message m;
    m.id = id;
    m.left = x;
    m.top = y;
    m.param = buttons;
    return m;
}

void Window::SetHover(Element* e) {
    if (e == this) e = nullptr;  // the window never holds itself
    if (hoverEl_.get() == e) return;
    Ref<Element> old = hoverEl_;
    // Changed before the messages go out, so a listener that asks for the hovered element gets the
    // new one, and a repeated call for it returns early.
    hoverEl_ = e;
    if (old) {
        old->hover_ = false;
        Message m = MouseMsg(MSG_MOUSELEAVE, 0, 0);
        old->SendMessage(m);
        old->Invalidate();
    }
    if (e) {
        e->hover_ = true;
        Message m = MouseMsg(MSG_MOUSEENTER, 0, 0);
        e->SendMessage(m);
        e->Invalidate();
    }
    tooltip::HoverChanged(this, e);
}

void Window::InjectMouseMove(int x, int y) {
    if (disabledByModal_) return;
    Element* target = capture_ ? capture_.get() : HitTest(x, y);
    tooltip::PointerAt(this, x, y);
    // While the button is held the hover stays where it was; it is brought up to date when the
    // button is released.
    if (!capture_) SetHover(target);
    Message m = MouseMsg(MSG_MOUSEMOVE, x, y);
    target->SendMessage(m);
    if (native_) backend::SetCursor(target->cursor());
}

void Window::InjectMouseButton(int button, bool down, int x, int y, int clicks) {
    if (disabledByModal_) return;
    Ref<Element> keep(this);
    Element* hit = HitTest(x, y);
    if (down) tooltip::Dismiss(this);
    if (down) {
        SetHover(hit);
        Ref<Element> target(hit);
        // Focus goes to the first focusable element at or above the point.
        for (Element* f = hit; f && f != this; f = f->parent())
            if (f->focusable() && f->IsEnabledInTree()) {
                SetFocusElement(f);
                break;
            }
        Ref<Element> held = target.get() == this ? nullptr : target;
        if (button == 1) {
            capture_ = held;
            pressEl_ = held;
            target->pressed_ = true;
            Message m = MouseMsg(MSG_LBUTTONDOWN, x, y, 1);
            target->SendMessage(m);
            // The second press of a double click sends the ordinary button-down first and the
            // double click in addition.
            if (clicks >= 2) {
                Message d = MouseMsg(MSG_DBLCLICK, x, y, 1);
                target->SendMessage(d);
            }
        } else if (button == 3) {
            pressEl_ = held;
            Message m = MouseMsg(MSG_RBUTTONDOWN, x, y, 2);
            target->SendMessage(m);
        } else {
            Message m = MouseMsg(MSG_MBUTTONDOWN, x, y, 4);
            target->SendMessage(m);
        }
        target->Invalidate();
        return;
    }
    Ref<Element> target = capture_ ? capture_ : Ref<Element>(hit);
    Ref<Element> pressed = pressEl_;
    // A press on the window itself was stored as null, so null with the window under the pointer
    // is read as that press.
    if (!pressed && hit == this) pressed = Ref<Element>(this);
    // Both are copied and cleared before any message is sent: a click handler may open a modal box
    // and not return for a long time, and the capture must not last through that.
    capture_ = nullptr;
    pressEl_ = nullptr;
    if (button == 1) {
        if (pressed) pressed->pressed_ = false;
        Message m = MouseMsg(MSG_LBUTTONUP, x, y, 1);
        target->SendMessage(m);
        // A click needs press and release on the same element. Pressed on one and released on
        // another, the first still gets the button-up through the capture, but neither gets a
        // click. The element is tested again because its button-up handler may have destroyed it.
        if (pressed && pressed.get() == hit && pressed->IsAlive()) {
            Message c = MouseMsg(MSG_CLICK, x, y, 1);
            pressed->SendMessage(c);
        }
    } else if (button == 3) {
        Message m = MouseMsg(MSG_RBUTTONUP, x, y, 2);
        hit->SendMessage(m);
        if (pressed && pressed.get() == hit) {
            Message c = MouseMsg(MSG_RCLICK, x, y, 2);
            hit->SendMessage(c);
        }
    }
    // Looked up afresh, since the handlers may have moved, hidden or removed what was under the
    // pointer.
    SetHover(HitTest(x, y));
    if (target) target->Invalidate();
}

void Window::InjectWheel(int x, int y, int delta) {
    if (disabledByModal_) return;
    Message m = MouseMsg(MSG_WHEEL, x, y);
    // The signed step travels in an unsigned field, -120 as 4294967176, and the receiver must cast
    // it back.
    m.extra = static_cast<uint32_t>(delta);
    // The wheel is offered from the element under the pointer upwards until one returns non-zero,
    // so an inner element that declines lets an outer one take it.
    for (Element* e = HitTest(x, y); e; e = e->parent()) {
        if (e->SendMessage(m)) break;
        if (e == this) break;
    }
}

void Window::InjectKey(uint32_t key, uint32_t mods, bool down) {
    if (disabledByModal_) return;
    Ref<Element> keep(this);
    if (down) tooltip::Dismiss(this);
    Message m;
    m.id = down ? MSG_KEYDOWN : MSG_KEYUP;
    m.param = key;
    m.extra = mods;
    Element* target = focus_ ? focus_.get() : this;
    Ref<Element> t(target);
    if (target->SendMessage(m)) return;
    // The window gets what the focused element declined, which is how Tab, Enter and Escape work
    // from within any element. With no focus the window was the target already and is not asked
    // twice; alive_ is tested because the handler may have closed it.
    if (target != this && alive_) HandleMessage(m);
}

void Window::InjectText(const std::u16string& text) {
    if (disabledByModal_) return;
    if (focus_ && focus_->TakesTextInput()) focus_->OnTextInput(text);
}

void Window::InjectComposition(const std::u16string& text, int cursor) {
    if (focus_ && focus_->TakesTextInput()) focus_->OnComposition(text, cursor);
}

void Window::SetFocusElement(Element* e) {
    if (e == this) e = nullptr;
    if (focus_.get() == e) return;
    // The flag raised by FocusNext is taken down for the old element's OnFocus(false) and put up
    // again just for the new element's OnFocus(true), so it has to be read from within that call.
    const bool byKey = focusByKey_;
    focusByKey_ = false;
    Ref<Element> old = focus_;
    focus_ = e;
    if (old) {
        old->OnFocus(false);
        old->Invalidate();
    }
    if (e) {
        focusByKey_ = byKey;
        e->OnFocus(true);
        focusByKey_ = false;
        e->Invalidate();
    }
    if (native_) backend::TextInput(this, e && e->TakesTextInput());
}

void Window::FocusNext(bool backwards) {
    std::vector<Element*> order;
    std::function<void(Element*)> walk = [&](Element* e) {
        for (size_t i = 0; i < e->ChildCount(); ++i) {
            Element* c = e->ChildAt(i);
            if (c->IsWindowed() || !c->visible() || !c->enabled()) continue;
            if (c->focusable()) order.push_back(c);
            walk(c);
        }
    };
    walk(this);
    std::stable_sort(order.begin(), order.end(), [](Element* a, Element* b) {
        // Positive indexes come first in rising order; the rest get a very large key and keep
        // their order in the tree. Indexes 0, 2 and 1 are visited as third, second, first.
        int ta = a->tabIndex() > 0 ? a->tabIndex() : 1 << 30, tb = b->tabIndex() > 0 ? b->tabIndex() : 1 << 30;
        return ta < tb;
    });
    if (order.empty()) return;
    auto it = std::find(order.begin(), order.end(), focus_.get());
    size_t n = order.size();
    size_t idx;
    // With no focus, or with the focus on an element not in the list, Tab starts at the first and
    // Shift+Tab at the last. Otherwise the step wraps round, going back by adding n - 1 so that
    // the unsigned index stays positive: from 0 of 3 it is (0 + 2) % 3 = 2.
    if (it == order.end()) idx = backwards ? n - 1 : 0;
    else idx = (static_cast<size_t>(it - order.begin()) + (backwards ? n - 1 : 1)) % n;
    focusByKey_ = true;
    SetFocusElement(order[idx]);
    // Needed when the sole focusable element already has the focus: SetFocusElement then returns
    // early and leaves the flag up.
    focusByKey_ = false;
}

bool Window::PressButton(Element* b) {
    if (!b || !b->IsShown() || !b->IsEnabledInTree()) return false;
    // A click alone is sent, without button-down or button-up, at a point one pixel inside the
    // corner. True means that it was sent, whatever the button answered.
    Message c = MouseMsg(MSG_CLICK, b->rect().l + 1, b->rect().t + 1, 1);
    b->SendMessage(c);
    return true;
}

intptr_t Window::HandleMessage(Message& m) {
    if (m.id == MSG_KEYDOWN) {
        if (m.param == KEY_TAB && !(m.extra & (KEYMOD_CTRL | KEYMOD_ALT))) {
            FocusNext(m.extra & KEYMOD_SHIFT);
            return 1;
        }
        // Searches depth first and returns the first shown element with the flag set. A disabled
        // one is returned too; PressButton then refuses it, and no other is looked for.
        auto findFlag = [&](const char* attr) -> Element* {
            std::function<Element*(Element*)> walk = [&](Element* e) -> Element* {
                for (size_t i = 0; i < e->ChildCount(); ++i) {
                    Element* c = e->ChildAt(i);
                    if (c->IsWindowed()) continue;
                    bool on = false;
                    if (c->GetData() && c->GetData()->GetBool(attr, on) && on && c->IsShown()) return c;
                    if (Element* r = walk(c)) return r;
                }
                return nullptr;
            };
            return walk(this);
        };
        if (m.param == KEY_RETURN) {
            // The focused button first, else the window's default button.
            if (focus_ && focus_->kind() == "button" && PressButton(focus_.get())) return 1;
            if (PressButton(findFlag("default"))) return 1;
            return 0;
        }
        if (m.param == KEY_ESCAPE) {
            // A cancel button goes first so that its own handler decides what happens; only
            // without a usable one does Escape end the modal run directly. A window that is not
            // modal stays open.
            if (PressButton(findFlag("cancel"))) return 1;
            if (modal_) {
                EndModal(IDCANCEL);
                return 1;
            }
            return 0;
        }
    }
    return Element::HandleMessage(m);
}

}  // namespace ui
