#pragma once
// Top-level windows (popup and standard windows alike): a canvas the element
// tree paints into, input routing (hover, capture, focus, Tab order, Enter
// and Escape), modal runs on the os message loop, and an optional SDL window.
#include <cstdint>
#include <string>

#include "platform/ui/element.h"

namespace ui {

constexpr int IDOK = 1, IDCANCEL = 2;

class Window : public Element {
public:
    Window();
    bool IsWindowed() const override { return true; }

    // ---- window state ----
    // Also the text of descendants marked bindtitle="1" (the caption).
    void SetTitle(const std::u16string& t);
    const std::u16string& title() const { return title_; }
    void SetIcon(const std::string& path, bool big) { (big ? iconBig_ : iconSmall_) = path; }
    // Shows or hides the window (and its screen window when a back end runs).
    void ShowWindow(bool on);
    bool IsWindowShown() const { return shown_; }
    void MoveTo(int x, int y);
    int screenX() const { return sx_; }
    int screenY() const { return sy_; }
    void CenterOnScreen();
    void Minimize();
    // Un-minimises (system command SC_RESTORE) and shows.
    void Restore();
    bool minimized() const { return minimized_; }
    void BringToFront();
    void SetLayered(bool on) { layered_ = on; }
    bool layered() const { return layered_; }
    void SetFullScreenFlag(bool on) { fullScreen_ = on; }
    bool fullScreenFlag() const { return fullScreen_; }
    // Offers the close (event 256, "bCancelClose" keeps it) and closes.
    bool RequestClose();
    // Closes without asking: ends a modal run with IDCANCEL, hides, destroys.
    void Close();

    // ---- modal ----
    // Runs the os message loop until EndModal; the owner takes no input meanwhile.
    int DoModal(Window* owner = nullptr);
    void EndModal(int result);
    bool InModal() const { return modal_; }
    void SetOwner(Window* owner) { owner_ = owner; }
    Window* owner() const { return owner_; }

    // ---- scale and painting ----
    // Device pixels per logical pixel (HiDPI: 2.0).
    void SetScale(float s);
    float scale() const { return scale_; }
    void InvalidateWindow() { dirty_ = true; }
    void RequestLayout() {
        layoutDirty_ = true;
        dirty_ = true;
    }
    bool dirty() const { return dirty_; }
    // Lays out and paints the whole tree into the window's canvas.
    void PaintNow();
    gfx::Canvas& canvas() { return canvas_; }
    // Paints and writes the canvas as PNG.
    bool SaveScreenshot(const std::string& path);
    // The canvas copied to the screen window (no-op without one).
    void Present(const gfx::Rect* deviceRect = nullptr);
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
    void EnsureLayout();
    void SetHover(Element* e);
    bool PressButton(Element* b);
    void UpdateNative();

    uint32_t id_ = 0;
    std::u16string title_;
    std::string iconBig_, iconSmall_;
    bool shown_ = false, minimized_ = false, layered_ = false, fullScreen_ = false;
    int sx_ = 0, sy_ = 0;
    float scale_ = 1.0f;
    bool dirty_ = true, layoutDirty_ = true;
    gfx::Canvas canvas_;
    Ref<Element> focus_, hoverEl_, capture_, pressEl_;
    Window* owner_ = nullptr;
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
