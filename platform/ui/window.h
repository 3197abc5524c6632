#pragma once
// Top-level windows (popup and standard windows alike): a canvas the element
// tree paints into, input routing (hover, capture, focus, Tab order, Enter
// and Escape), modal runs on the os message loop, and an optional SDL window.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/element.h"

namespace ui {

constexpr int IDOK = 1, IDCANCEL = 2;

// What a window is to the window manager (_NET_WM_WINDOW_TYPE on X).
enum class WindowType { kNormal, kDialog, kPopupMenu, kTooltip };

class Window : public Element {
public:
    Window();
    bool IsWindowed() const override { return true; }

    // ---- window state ----
    // Also the text of descendants marked bindtitle="1" (the caption).
    void SetTitle(const std::u16string& t);
    const std::u16string& title() const { return title_; }
    // The window's icon (a PNG, or an .ico of PNG pictures): the task list and
    // the window switcher show it (the screen window takes both sizes).
    void SetIcon(const std::string& path, bool big);
    const std::string& icon(bool big) const { return big ? iconBig_ : iconSmall_; }
    // A tip's kind is a tooltip, a window with an owner or a modal run a
    // dialog, any other a normal window, unless it was set (a menu).
    WindowType windowType() const;
    void SetWindowType(WindowType t) {
        type_ = t;
        typeSet_ = true;
    }
    // The window a dialog belongs to and stays above (WM_TRANSIENT_FOR): its
    // owner on the screen, else, for a modal run, the window it came from.
    Window* transientFor() const;
    // Windows a person does not switch to (tips, menus, windows that never
    // take the keyboard) stay out of the task list.
    bool inTaskList() const;
    // Shows or hides the window (and its screen window when a back end runs).
    void ShowWindow(bool on);
    bool IsWindowShown() const { return shown_; }
    void MoveTo(int x, int y);
    // Where the window is on the screen: where it was last moved to, by the
    // program or by the window manager (its user dragging it).
    int screenX() const { return sx_; }
    int screenY() const { return sy_; }
    // The window manager moved the screen window there (back end): the
    // window stays there, nothing is moved.
    void OnNativeMoved(int x, int y);
    // Centred on the screen, or on the half of it that the program keeps to
    // (SetScreenHalf, app.h), within the screen.
    void CenterOnScreen();
    // Centred on the screen's work area (the screen less the desktop's
    // panels), of it on the program's half when it keeps to one: where a
    // window that belongs to no other window opens.
    void CenterOnWorkArea();
    // Takes the size w x h about the window's present centre (ResizeAbout:
    // about the screen point cx, cy), moved only as far as it must be to stay
    // within the program's part of the screen: the work area, and of it the
    // half the program keeps to. There a window wider than the half is
    // narrowed to the half, so that two programs side by side never overlap.
    void ResizeAboutCentre(int w, int h);
    void ResizeAbout(int w, int h, int cx, int cy);
    // The window's centre on the screen (screen pixels).
    int screenCentreX() const;
    int screenCentreY() const;
    void Minimize();
    // Un-minimises (system command SC_RESTORE) and shows.
    void Restore();
    bool minimized() const { return minimized_; }
    // Raises the window and gives it the keyboard focus.
    void BringToFront();
    // False for windows that never take the keyboard focus when shown or
    // raised (tips, layered windows): attribute noactivate="1".
    bool takesActivation() const { return activates_; }
    void SetTakesActivation(bool on) { activates_ = on; }
    // Where a pointer press at (x, y) starts a move of the window: in a
    // caption area (an element marked caption="1" or inside one), not on an
    // element that takes input of its own.
    bool IsCaptionAt(int x, int y);
    // The screen window got the keyboard focus (back end).
    void OnNativeFocus();
    void SetLayered(bool on) { layered_ = on; }
    bool layered() const { return layered_; }
    // Full screen: the window takes the whole screen (its logical size the
    // screen's) in the window manager's full-screen state, above the panels;
    // off, it leaves that state (the caller sizes and places it again).
    void SetFullScreenFlag(bool on);
    bool fullScreenFlag() const { return fullScreen_; }
    // Offers the close (event 256, "bCancelClose" keeps it) and closes.
    bool RequestClose();
    // The window manager asks the window to close (its close button, Alt+F4):
    // system command SC_CLOSE first, which a listener may take (non-zero);
    // else RequestClose.
    bool RequestSystemClose();
    // Closes without asking: ends a modal run with IDCANCEL, hides, destroys.
    void Close();

    // ---- modal ----
    // Runs the os message loop until EndModal; the owner takes no input meanwhile.
    int DoModal(Window* owner = nullptr);
    void EndModal(int result);
    bool InModal() const { return modal_; }
    void SetOwner(Window* owner) {
        owner_ = owner;
        ownerId_ = owner ? owner->id() : 0;
    }
    Window* owner() const { return owner_; }

    // ---- scale and painting ----
    // Device pixels per logical pixel (HiDPI: 2.0).
    void SetScale(float s);
    float scale() const { return scale_; }
    void InvalidateWindow() {
        dirty_ = true;
        ++changes_;
    }
    void RequestLayout() {
        layoutDirty_ = true;
        dirty_ = true;
        ++changes_;
    }
    bool dirty() const { return dirty_; }
    // Counts the requests to repaint or lay out: what was drawn at one count
    // is drawn the same while it stands.
    uint64_t changeCount() const { return changes_; }
    // Lays out and paints the whole tree into the window's canvas.
    void PaintNow();
    gfx::Canvas& canvas() { return canvas_; }
    // Paints and writes the canvas as PNG.
    bool SaveScreenshot(const std::string& path);
    // The canvas copied to the screen window (no-op without one) and shown
    // there; copy or show alone do one of the two (a band copied now, the
    // rectangle holding the bands shown at the end).
    void Present(const gfx::Rect* deviceRect = nullptr, bool copy = true, bool show = true);
    // Draws a device area of the window again and shows it: paint is called
    // for each band of rows in turn with a canvas clipped to the band (false
    // from it ends the drawing; what was drawn is shown). Where the screen
    // window's surface takes the canvas's pixels the bands are drawn straight
    // onto it, and the window's canvas takes the area at its next paint (a
    // present from the canvas over that area first paints the window); else
    // they are drawn into the canvas and copied out. False when paint ended it.
    bool PaintArea(const gfx::Rect& deviceArea, const std::function<bool(gfx::Canvas&)>& paint);
    uint32_t id() const { return id_; }

    // ---- input (the back end and tests call these; logical coordinates) ----
    void InjectMouseMove(int x, int y);
    void InjectMouseButton(int button, bool down, int x, int y, int clicks = 1);
    void InjectWheel(int x, int y, int delta);
    void InjectKey(uint32_t key, uint32_t mods, bool down = true);
    void InjectText(const std::u16string& text);
    void InjectComposition(const std::u16string& text, int cursor);

    // ---- focus ----
    Element* focused() const { return focus_.get(); }
    void SetFocusElement(Element* e);
    // Next (or previous) focusable element in Tab order.
    void FocusNext(bool backwards);
    // Whether the keyboard (Tab) moved the focus last, rather than a click or the program.
    bool FocusMovedByKeyboard() const { return focusByKey_; }
    Element* hoverElement() const { return hoverEl_.get(); }
    // Topmost shown element at a point (window coordinates).
    Element* HitTest(int x, int y);
    // The element tree forgets an element (removed or hidden).
    void ForgetElement(Element* e);

    // Windows alive in this process (UI thread).
    static std::vector<Window*> AllWindows();
    static Window* FromId(uint32_t id);
    // Native back-end window (SDL), null when headless.
    void* native() const { return native_; }
    void SetNative(void* n) { native_ = n; }

protected:
    ~Window() override;
    intptr_t HandleMessage(Message& m) override;
    void ApplyAttributes(const Data& attrs) override;
    void Paint(gfx::Canvas& c) override;

private:
    static bool ProgramArea(int& l, int& t, int& r, int& b);
    void EnsureLayout();
    void SetHover(Element* e);
    bool PressButton(Element* b);
    void UpdateNative();

    uint32_t id_ = 0;
    std::u16string title_;
    std::string iconBig_, iconSmall_;
    WindowType type_ = WindowType::kNormal;
    bool typeSet_ = false;
    bool shown_ = false, minimized_ = false, layered_ = false, fullScreen_ = false, activates_ = true;
    int sx_ = 0, sy_ = 0;
    float scale_ = 1.0f;
    bool focusByKey_ = false;
    bool dirty_ = true, layoutDirty_ = true;
    uint64_t changes_ = 1;
    gfx::Canvas canvas_;
    gfx::Rect screenAhead_;  // device area drawn on the screen after the canvas
    Ref<Element> focus_, hoverEl_, capture_, pressEl_;
    Window* owner_ = nullptr;
    uint32_t ownerId_ = 0;   // the owner, looked up when it may be gone
    uint32_t returnTo_ = 0;  // where the keyboard goes when this modal box hides
    bool modal_ = false, modalDone_ = false;
    int modalResult_ = IDCANCEL;
    int disabledByModal_ = 0;
    void* native_ = nullptr;
};

// Paints an element and its shown descendants into a canvas in the toolkit's
// order (parent first; siblings from the largest z-order to the smallest,
// equal values by child index), honouring opacity and own canvases, with
// messages 922, 901 and 936 around each element. False when root is hidden.
bool PaintElementTree(Element* root, gfx::Canvas& canvas);
// Children of an element in paint order (windowed and hidden ones left out).
std::vector<Element*> PaintOrder(Element* e);
// Sends a paint-kind message with the element's rectangle.
intptr_t SendPaintMessage(Element* e, uint32_t canvasHandle, uint32_t msgId);

}  // namespace ui
