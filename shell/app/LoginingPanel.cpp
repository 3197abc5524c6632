/*
 * Runs a small sign-in window on its own thread: CLoginPanelThread is the side other threads call,
 * and CLoginingPanelWnd does the drawing and input on the panel's thread. Start resolves picture
 * paths, then the thread creates the window, publishes its handle under m_lock and pumps messages
 * until WM_CLOSE ends the loop. Requests such as Show, MoveTo and SetAccount travel as messages to
 * Proc, while screen input arrives through Wait, Pump and OnInput. State changes end in Paint,
 * which redraws the whole canvas and hands it to the screen when the panel is shown. Results flow
 * back through atomics, the mutex-guarded tip text, the report callback and messages posted to the
 * notify window.
 */
#include "shell/app/LoginingPanel.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/gfx/image.h"
#include "platform/os/clock.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/tooltip.h"
#include "shell/app/LoginingPanelScreen.h"
#include "shell/app/MainWnd.h"
#include "shell/services/TraceLog.h"
#include "shell/services/UtilMisc.h"

namespace {

// Proc treats every non-zero value as show, so 2 from Restore takes the same path as 1 from Show.
constexpr uint32_t kMsgShow = os::WM_USER + 0x101;        // wParam: 0 hide, 1 show, 2 restore
constexpr uint32_t kMsgMove = os::WM_USER + 0x102;        // wParam x, lParam y
constexpr uint32_t kMsgRepaint = os::WM_USER + 0x103;
constexpr uint32_t kMsgScreenshot = os::WM_USER + 0x104;  // wParam: const std::string*
constexpr const char* kPanelClass = "CLoginingPanelWnd";
constexpr const char* kPanelTitle = "LoginingWnd";
constexpr uint32_t kStatusColor = 0xFF2F2F2F;

// Pictures of the panel, under the skin's "Misc" folder.
const char* const kTextures[] = {"LoginingPanel\\logining_material.hvt", "LoginingPanel\\logining_mask.hvt",
                                 "LoginingPanel\\logining_topground.hvt", "LoginingPanel\\logo.png",
                                 "LoginingPanel\\bottomBkg.hvt"};
// Indexes into kTextures and textures_: the order must match the file list above, and kTexCount
// must stay last because it sizes the array and bounds the loading loop.
enum { kTexMaterial, kTexMask, kTexTop, kTexLogo, kTexBottom, kTexCount };
// The order is that of buttons_ and of the ids in Create. The words are also part of the picture
// file names, so their odd capitals matter wherever file names are case-sensitive.
const char* const kButtonNames[] = {"Narrow", "close", "cancel"};
// The position here is the picture index Paint chooses: 0 normal, 1 hover, 2 down.
const char* const kButtonStates[] = {"normal", "hover", "down"};

std::string MiscPath(const std::string& name) { return ui::ResolvePath("platform:Misc\\" + name); }

void Trace(const char16_t* fmt, int value) {
    TraceLog(u".\\LoginPanel", 0, u"CLoginPanelThread::Run", 2, u"LoginPanel", fmt, value);
}

struct PicButton {
    uint32_t id = 0;
    gfx::Image pictures[3];  // normal, hover, pressed
    std::u16string caption, tip;
    gfx::Rect rect;
    bool hover = false, pressed = false, enabled = true;
    bool Contains(int x, int y) const { return rect.Contains(x, y); }
};

}  // namespace

// The panel window: one per panel thread, used on that thread only.
class CLoginingPanelWnd {
public:
    explicit CLoginingPanelWnd(CLoginPanelThread* owner) : owner_(owner) {}
    ~CLoginingPanelWnd() { Destroy(); }

    bool Create(const gfx::Rect& rect, const std::map<std::string, std::string>& files);
    intptr_t Proc(os::WindowHandle h, uint32_t msg, uintptr_t w, intptr_t l);
    // The wait of the panel's loop: the queue, the screen and the frame timer.
    void Wait(int queueFd);
    os::WindowHandle handle() const { return hwnd_; }

private:
    void Destroy();
    void Layout();
    void Paint();
    void Present();
    void SetShown(bool on);
    void OnCommand(uint32_t id);
    void CancelAction();
    void OnPointer(int kind, int x, int y);
    void OnInput(const PanelInput& in);
    void ApplyStatus(const CLoginPanelStatus& s, uint32_t mask);
    void ApplyShape();
    void StartTimer();
    gfx::Rect PictureRect() const;
    // Button tips: shown after the pointer rested on a button for the hover
    // delay, gone on leave, press or key (until the pointer leaves it).
    void TipFollowsPointer(int kind);
    void DismissTip();
    void SetTipShown(bool on);
    void DrawTip();

    // Not owned. It stays valid for the window's whole life because the owner's destructor joins
    // the panel thread first.
    CLoginPanelThread* owner_;
    os::WindowHandle hwnd_ = 0;
    std::unique_ptr<PanelScreen> screen_;
    gfx::Canvas canvas_;
    gfx::Image textures_[kTexCount];
    gfx::Image gif_;
    PicButton buttons_[3];  // minimise, close, cancel
    gfx::FontSpec font_, statusFont_;
    std::u16string title_, account_, logining_;
    int frame_ = 0;
    // timerOn_ lets Wait advance frames; shownOnce_ keeps later showings from starting the timer
    // again; shown_ gates Present; closing_ makes OnCommand ignore whatever follows the close
    // command.
    bool timerOn_ = false, shownOnce_ = false, shown_ = false, closing_ = false;
    uint32_t nextFrameTick_ = 0;
    int x_ = 0, y_ = 0;
    int pointerX_ = 0, pointerY_ = 0;
    // tipButton_ is the button whose tip is pending or visible, tipDismissed_ the one whose tip
    // must stay away until the pointer leaves it; -1 means none for both.
    int tipButton_ = -1, tipDismissed_ = -1;
    bool tipShown_ = false;
    // Tick counts wrap at 32 bits, so due times are compared through a signed difference and never
    // with a plain less-than.
    uint32_t tipDueTick_ = 0, tipEndTick_ = 0;
};

// Builds everything before the first show and returns false with no window left behind. It must
// run on the panel's thread, since the messages for this window are pumped there.
bool CLoginingPanelWnd::Create(const gfx::Rect& rect, const std::map<std::string, std::string>& files) {
    if (rect.Empty() || hwnd_) return false;
    const CLoginPanelStatus& s = owner_->m_status;
    // This window only receives messages; what the user sees is screen_. The handler captures
    // this, so the object must outlive the window, which the destructor sees to.
    hwnd_ = os::CreateHiddenWindow(kPanelClass, kPanelTitle, [this](os::WindowHandle h, uint32_t m, uintptr_t w,
                                                                     intptr_t l) { return Proc(h, m, w, l); });
    if (!hwnd_) return false;
    x_ = rect.l;
    y_ = rect.t;
    font_ = s.font;
    title_ = s.text[0];
    account_ = s.text[7];
    logining_ = s.text[8];
    statusFont_ = font_;
    statusFont_.size = NeedFontFallback() ? 20.0f : 15.0f;
    statusFont_.weight = 300;
    // A missing picture leaves its part unpainted; a missing GIF shows no animation.
    if (!gfx::LoadImageFile(ZRUtf16ToUtf8(s.text[4]), gif_)) gif_ = gfx::Image();
    owner_->m_nFrames = static_cast<int>(gif_.frames.size());
    for (int i = 0; i < kTexCount; ++i) {
        auto it = files.find(kTextures[i]);
        if (it != files.end()) gfx::LoadImageFile(it->second, textures_[i]);
    }
    const uint32_t ids[3] = {IDC_PANEL_MINIMIZE, IDC_PANEL_CLOSE, IDC_PANEL_CANCEL};
    for (int b = 0; b < 3; ++b) {
        PicButton& pb = buttons_[b];
        pb.id = ids[b];
        for (int st = 0; st < 3; ++st) {
            std::string name = std::string("LoginingPanel\\btn_") + kButtonNames[b] + "_" + kButtonStates[st] + ".png";
            auto it = files.find(name);
            if (it != files.end()) gfx::LoadImageFile(it->second, pb.pictures[st]);
        }
        // Only the normal picture is required. Paint falls back to it when the hover or down
        // picture is absent.
        if (pb.pictures[0].empty()) {
            // A button without its picture cannot be made.
            os::DestroyWindow(hwnd_);
            // Clearing the handle keeps the destructor from destroying the same window a second
            // time.
            hwnd_ = 0;
            return false;
        }
    }
    buttons_[0].tip = s.text[2];
    buttons_[1].tip = s.text[3];
    buttons_[2].caption = s.text[9];
    buttons_[2].enabled = owner_->m_bCancelEnabled.load();
    // The canvas is sized in device pixels, rounded to the nearest, while drawing keeps using 405
    // x 304 units. At scale 1.25 that is 506.25 and 380, giving 506 x 380.
    canvas_ = gfx::Canvas(static_cast<int>(rect.w() * owner_->m_fScale + 0.5f),
                          static_cast<int>(rect.h() * owner_->m_fScale + 0.5f), owner_->m_fScale);
    Layout();
    if (owner_->m_bUseScreen) {
        screen_ = OpenPanelScreen(rect.l, rect.t, canvas_.deviceWidth(), canvas_.deviceHeight(), owner_->m_fScale,
                                  ZRUtf16ToUtf8(std::u16string(u"LoginingWnd")));
        // Without a screen the panel still runs, paints its canvas and can be saved as a
        // screenshot; only Present, Show and Move have nothing to act on.
        owner_->m_bOnScreen = screen_ != nullptr;
        ApplyShape();
    }
    // Nothing reaches the screen yet because shown_ is still false, but the canvas is filled from
    // the start.
    Paint();
    return true;
}

// Does nothing when WM_CLOSE has already run, as that path clears hwnd_ and destroys the window
// itself.
void CLoginingPanelWnd::Destroy() {
    if (!hwnd_) return;
    os::WindowHandle h = hwnd_;
    hwnd_ = 0;
    screen_.reset();
    os::DestroyWindow(h);
}

// Takes sizes from the normal pictures, so those must be loaded first. With a width of 405 the
// left edges are 332 for minimise, 362 for close and (405 - 114) / 2 = 145 for cancel.
void CLoginingPanelWnd::Layout() {
    const int w = kLoginingPanelWidth;
    auto size = [](const PicButton& b) { return gfx::Size{b.pictures[0].width(), b.pictures[0].height()}; };
    gfx::Size s0 = size(buttons_[0]), s1 = size(buttons_[1]), s2 = size(buttons_[2]);
    buttons_[0].rect = gfx::Rect::XYWH(w - 73, 0, s0.w, s0.h);
    buttons_[1].rect = gfx::Rect::XYWH(w - 43, 0, s1.w, s1.h);
    buttons_[2].rect = gfx::Rect::XYWH((w - 114) / 2, 270, s2.w, s2.h);
}

gfx::Rect CLoginingPanelWnd::PictureRect() const {
    return gfx::Rect::XYWH((kLoginingPanelWidth - gif_.width()) / 2, 180, gif_.width(), gif_.height());
}

// Redraws from an empty canvas, back to front: later layers cover earlier ones, so the order of
// the draw calls is the stacking order and the tip comes last.
void CLoginingPanelWnd::Paint() {
    const gfx::Rect client{0, 0, kLoginingPanelWidth, kLoginingPanelHeight};
    canvas_.ResetClip();
    canvas_.Clear(0);
    auto draw = [&](int tex, const gfx::Rect& r) {
        const gfx::Image& im = textures_[tex];
        // LoadImageFile may have failed or found no path, so an empty picture is skipped before
        // first() is used.
        if (im.empty()) return;
        canvas_.DrawBitmap(r, im.first(), 255, im.grid.Any() ? gfx::DrawMode::NineGrid : gfx::DrawMode::Stretch,
                           &im.grid);
    };
    draw(kTexMask, client);
    draw(kTexMaterial, gfx::Rect{0, 0, kLoginingPanelWidth, 304});
    draw(kTexTop, client);
    if (!textures_[kTexLogo].empty())
        draw(kTexLogo, gfx::Rect::XYWH(112, 34, textures_[kTexLogo].width(), textures_[kTexLogo].height()));
    draw(kTexBottom, gfx::Rect{0, 261, 405, 304});
    if (!gif_.empty()) {
        size_t f = static_cast<size_t>(frame_) % gif_.frames.size();
        canvas_.DrawBitmap(PictureRect(), gif_.frames[f]);
    }
    // The status text: the account, then the signing-in text.
    const gfx::Rect text{(kLoginingPanelWidth - 240) / 2, 193, (kLoginingPanelWidth + 240) / 2, 233};
    const int lh = gfx::LineHeight(statusFont_);
    // Centres the two lines in a box 40 high: a line height of 15 leaves 10 over, so the text
    // starts at 193 + 5 = 198. Lines too tall for the box start at its top, since the offset is
    // never negative.
    int y = text.t + std::max(0, (text.h() - 2 * lh) / 2);
    for (const std::u16string* line : {&account_, &logining_}) {
        int tw = gfx::TextWidth(statusFont_, *line);
        gfx::DrawText(canvas_, statusFont_, *line, text.l + std::max(0, (text.w() - tw) / 2), y, kStatusColor);
        y += lh;
    }
    for (const PicButton& b : buttons_) {
        // The down picture needs both flags: a button pressed and then dragged off looks normal
        // again, and returns to down if the pointer comes back before release.
        int st = !b.enabled ? 0 : b.pressed && b.hover ? 2 : b.hover ? 1 : 0;
        const gfx::Image& im = b.pictures[st].empty() ? b.pictures[0] : b.pictures[st];
        if (!im.empty()) canvas_.DrawBitmap(b.rect, im.first(), b.enabled ? 255 : 128);
        if (!b.caption.empty()) {
            gfx::FontSpec f = font_;
            f.size = statusFont_.size;
            f.weight = 300;
            int tw = gfx::TextWidth(f, b.caption);
            int th = gfx::LineHeight(f);
            gfx::DrawText(canvas_, f, b.caption, b.rect.l + (b.rect.w() - tw) / 2, b.rect.t + (b.rect.h() - th) / 2,
                          b.enabled ? 0xFF000000 : 0x80000000);
        }
    }
    if (tipShown_) DrawTip();
    owner_->m_nPaints.fetch_add(1);
    Present();
}

void CLoginingPanelWnd::DrawTip() {
    if (tipButton_ < 0) return;
    const std::u16string& tip = buttons_[tipButton_].tip;
    const int w = gfx::TextWidth(font_, tip) + 12, h = gfx::LineHeight(font_) + 6;
    // Below the pointer, inside the panel.
    int left = std::max(0, std::min(pointerX_, kLoginingPanelWidth - w - 2));
    int top = pointerY_ + 20;
    // When the tip would pass the bottom edge it flips above the pointer. For a tip 22 high and a
    // pointer at y 290, 310 + 22 exceeds 304, so its top becomes 290 - 22 - 4 = 264.
    if (top + h > kLoginingPanelHeight) top = std::max(0, pointerY_ - h - 4);
    const gfx::Rect r = gfx::Rect::XYWH(left, top, w, h);
    canvas_.FillRoundRect(r, 3, 0xFFFFFFFF, 0xFF9AA4B1, 1);
    gfx::DrawText(canvas_, font_, tip, r.l + 6, r.t + 3, 0xFF1F2329);
}

// The early return avoids a needless repaint. tipButton_ must already name the button when a tip
// is turned on, because its text is published here.
void CLoginingPanelWnd::SetTipShown(bool on) {
    if (tipShown_ == on) return;
    tipShown_ = on;
    if (on) tipEndTick_ = os::GetTickCount() + ui::kToolTipShowMs;
    {
        // ShownTip reads this string from other threads. The lock covers just the assignment and
        // is released before painting.
        std::lock_guard<std::mutex> g(owner_->m_lock);
        owner_->m_strShownTip = on && tipButton_ >= 0 ? buttons_[tipButton_].tip : std::u16string();
    }
    Paint();
}

void CLoginingPanelWnd::DismissTip() {
    // Remembered before tipButton_ is cleared. When no tip is pending, the earlier dismissal is
    // kept.
    if (tipButton_ >= 0) tipDismissed_ = tipButton_;
    SetTipShown(false);
    tipButton_ = -1;
}

// Call after the hover flags are updated. Resting on minimise gives over = 0 and starts the delay;
// a press dismisses it with tipDismissed_ = 0, so further moves there leave tipButton_ at -1. Once
// the pointer leaves, over = -1 clears the dismissal and the next visit starts a new delay.
void CLoginingPanelWnd::TipFollowsPointer(int kind) {
    if (kind == PanelInput::kDown || kind == PanelInput::kUp) return DismissTip();
    int over = -1;
    for (int i = 0; i < 3; ++i)
        if (buttons_[i].hover && !buttons_[i].tip.empty()) over = i;
    if (over != tipDismissed_) tipDismissed_ = -1;  // the pointer left it
    // The pointer is still on the same button, so the delay or display time already running is not
    // restarted.
    if (over == tipButton_) return;
    SetTipShown(false);
    tipButton_ = over == tipDismissed_ ? -1 : over;
    tipDueTick_ = os::GetTickCount() + ui::kToolTipDelayMs;
}

void CLoginingPanelWnd::Present() {
    if (screen_ && shown_) screen_->Present(canvas_.bitmap());
}

// The window's region: the opaque pixels of the mask drawn over the client as
// a nine-part picture (corners kept, edges and centre stretched); a mask
// without its parts gives the whole client.
void CLoginingPanelWnd::ApplyShape() {
    if (!screen_) return;
    const gfx::Image& mask = textures_[kTexMask];
    std::vector<gfx::Rect> rects;
    if (!mask.empty() && mask.grid.Any()) {
        // The mask is drawn at device size, so the shape matches the scaled canvas pixel for
        // pixel.
        gfx::Canvas c(canvas_.deviceWidth(), canvas_.deviceHeight(), canvas_.scale());
        c.Clear(0);
        c.DrawBitmap(gfx::Rect{0, 0, kLoginingPanelWidth, kLoginingPanelHeight}, mask.first(), 255, gfx::DrawMode::NineGrid,
                     &mask.grid);
        const gfx::Bitmap& b = c.bitmap();
        for (int y = 0; y < b.height(); ++y) {
            const uint32_t* row = b.row(y);
            for (int x = 0; x < b.width();) {
                // Collects horizontal runs of pixels whose alpha is not zero, even faint ones.
                // Opaque pixels 3 to 9 in row y become the rectangle {3, y, 10, y + 1}, with the
                // right and bottom edges exclusive.
                if ((row[x] >> 24) == 0) {
                    ++x;
                    continue;
                }
                int end = x;
                while (end < b.width() && (row[end] >> 24) != 0) ++end;
                rects.push_back(gfx::Rect{x, y, end, y + 1});
                x = end;
            }
        }
        // Nothing opaque would leave no window at all.
        if (rects.empty()) return;
    }
    screen_->SetShape(rects);
}

void CLoginingPanelWnd::StartTimer() {
    if (timerOn_) return;
    timerOn_ = true;
    nextFrameTick_ = os::GetTickCount() + kLoginingPanelFrameMs;
}

void CLoginingPanelWnd::SetShown(bool on) {
    // Hiding counts as dismissing the tip, so it does not come back by itself if the panel
    // reappears under a resting pointer.
    if (!on) DismissTip();
    // Must be set before the Paint below, or Present would drop the first picture.
    shown_ = on;
    if (on) owner_->m_bMinimized = false;
    if (screen_) screen_->Show(on);
    // The first showing starts the animation.
    if (on && !shownOnce_) {
        shownOnce_ = true;
        StartTimer();
    }
    if (on) Paint();
    // Others see the panel shown once its animation runs: a clock moved after
    // that moves the animation too.
    owner_->m_bShown = on;
}

// Copies just the texts whose mask bits are set, so a sender may leave the rest of the block
// empty, as SetAccount does.
void CLoginingPanelWnd::ApplyStatus(const CLoginPanelStatus& s, uint32_t mask) {
    if (mask & PANEL_STATUS_FONT) font_ = s.font;
    if (mask & PANEL_STATUS_MINIMIZE) buttons_[0].tip = s.text[2];
    if (mask & PANEL_STATUS_CLOSE) buttons_[1].tip = s.text[3];
    if (mask & PANEL_STATUS_CANCEL) buttons_[2].caption = s.text[9];
    if (mask & PANEL_STATUS_ACCOUNT) account_ = s.text[7];
    if (mask & PANEL_STATUS_PICTURE) {
        if (!gfx::LoadImageFile(ZRUtf16ToUtf8(s.text[4]), gif_)) gif_ = gfx::Image();
        // The new picture may have fewer frames than the old one, so counting starts over.
        frame_ = 0;
        owner_->m_nFrames = static_cast<int>(gif_.frames.size());
    }
    Paint();
}

// Reached from the cancel button and from Enter. The atomic exchange lets a single caller through
// until EnableCancel(true) or a new Start arms it again, so repeated presses post one message.
void CLoginingPanelWnd::CancelAction() {
    // Once: the flag goes with the first press.
    if (!owner_->m_bCancelEnabled.exchange(false)) return;
    buttons_[2].enabled = false;
    g_bPanelCancel = true;
    if (owner_->m_hNotify) os::PostMessage(owner_->m_hNotify, WM_PANEL_CANCEL_LOGIN, 0, 0);
    Paint();
}

void CLoginingPanelWnd::OnCommand(uint32_t id) {
    if (closing_) return;
    auto report = [this](uint32_t key) {
        if (owner_->m_report) owner_->m_report(key);
    };
    switch (id) {
    case IDC_PANEL_MINIMIZE:
        // Gives free heap memory back to the system when a visible panel is minimised.
        if (shown_) malloc_trim(0);
        report(0x2000000);
        owner_->m_bMinimized = true;
        SetShown(false);
        owner_->m_bMinimized = true;
        break;
    case IDC_PANEL_CLOSE:
        // Once: the panel goes with it.
        closing_ = true;
        report(0x2000001);
        g_bPanelClose = true;
        if (owner_->m_hNotify) os::PostMessage(owner_->m_hNotify, WM_PANEL_CLOSE, 0, 0);
        // Posted rather than handled here, so this handler finishes before the window and screen
        // are torn down.
        os::PostMessage(hwnd_, os::WM_CLOSE, 0, 0);
        break;
    case IDC_PANEL_CANCEL:
        report(0x2000002);
        CancelAction();
        break;
    default:
        break;
    }
}

// Updates hover and pressed for the three buttons from one event and repaints at most once for
// them. A disabled button neither hovers nor accepts a press, and leaving clears hover but keeps
// pressed until the release.
void CLoginingPanelWnd::OnPointer(int kind, int x, int y) {
    bool changed = false;
    for (PicButton& b : buttons_) {
        bool in = b.enabled && b.Contains(x, y);
        if (kind == PanelInput::kLeave) in = false;
        if (b.hover != in) {
            b.hover = in;
            changed = true;
        }
        if (kind == PanelInput::kDown && in) {
            b.pressed = true;
            changed = true;
        }
        if (kind == PanelInput::kUp && b.pressed) {
            b.pressed = false;
            changed = true;
            // A click: released over the button it was pressed on.
            if (in) os::PostMessage(hwnd_, WM_PANEL_COMMAND, b.id, 0);
        }
    }
    pointerX_ = x;
    pointerY_ = y;
    if (changed) Paint();
    // Runs last because it reads the hover flags set above and the tip is placed from the stored
    // pointer position.
    TipFollowsPointer(kind);
}

void CLoginingPanelWnd::OnInput(const PanelInput& in) {
    switch (in.kind) {
    case PanelInput::kKey:
        DismissTip();
        // 13 is the Enter key, which acts as the cancel button but sends no report.
        if (in.key == 13) CancelAction();
        break;
    case PanelInput::kClose:
        break;  // the panel closes only with its own buttons
    case PanelInput::kExpose:
        Present();
        break;
    case PanelInput::kMoved:
        // Position changes of a hidden panel are ignored.
        if (owner_->m_bShown.load()) {
            // Both coordinates go into one atomic so that a reader never pairs x and y from
            // different moves. Going through uint32_t stops a negative y from spreading its sign
            // into the high half: x = 100, y = -1 gives 0x00000064FFFFFFFF. The position is stored
            // before m_bPlaced announces it.
            owner_->m_nScreenPos = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(in.rootX)) << 32 |
                                                        static_cast<uint32_t>(in.rootY));
            owner_->m_bPlaced = true;
        }
        break;
    case PanelInput::kDown: {
        // Off the buttons the whole panel is its caption: the press moves it.
        bool onButton = false;
        // A disabled button does not count, so pressing on it drags the panel too.
        for (const PicButton& b : buttons_) onButton = onButton || (b.enabled && b.Contains(in.x, in.y));
        if (!onButton && screen_ && screen_->BeginMove(in.rootX, in.rootY)) break;
        OnPointer(in.kind, in.x, in.y);
        break;
    }
    default:
        OnPointer(in.kind, in.x, in.y);
        break;
    }
}

intptr_t CLoginingPanelWnd::Proc(os::WindowHandle h, uint32_t msg, uintptr_t w, intptr_t l) {
    switch (msg) {
    case WM_PANEL_SET_STATUS: {
        // Takes ownership of the block that the sender allocated, so it is freed on leaving this
        // case even when the mask is zero.
        std::unique_ptr<CLoginPanelStatus> s(reinterpret_cast<CLoginPanelStatus*>(w));
        if (s) ApplyStatus(*s, static_cast<uint32_t>(l));
        return 0;
    }
    case kMsgShow:
        if (w == 0) {
            SetShown(false);
        } else {
            SetShown(true);
        }
        return 0;
    case kMsgMove:
        x_ = static_cast<int>(w);
        y_ = static_cast<int>(l);
        if (screen_) screen_->Move(x_, y_);
        return 0;
    case kMsgRepaint:
        // The drawn state is a copy of the atomic flag, refreshed here on the panel's thread.
        buttons_[2].enabled = owner_->m_bCancelEnabled.load();
        Paint();
        return 0;
    case kMsgScreenshot: {
        const auto* path = reinterpret_cast<const std::string*>(w);
        // Painting first makes the saved picture current even if the panel was never shown.
        Paint();
        return path && gfx::SavePng(canvas_.bitmap(), *path) ? 1 : 0;
    }
    case os::WM_SYSCOMMAND:
        if (w == os::SC_RESTORE) {
            // Once the login has been handled, a restore request no longer brings the panel back.
            if (!g_bLoginHandled) SetShown(true);
            return 0;
        }
        return os::DefWindowProc(h, msg, w, l);
    case WM_PANEL_COMMAND:
        OnCommand(static_cast<uint32_t>(w));
        return 0;
    case WM_PANEL_KEYDOWN:
        DismissTip();
        if (w == 13) CancelAction();
        return 0;
    case WM_PANEL_MOUSEMOVE:
    case WM_PANEL_LBUTTONDOWN:
    case WM_PANEL_LBUTTONUP: {
        // The 16-bit halves are signed, so a point left of or above the panel survives: a low half
        // of 0xFFF6 is read as -10.
        int x = static_cast<int16_t>(l & 0xFFFF), y = static_cast<int16_t>((l >> 16) & 0xFFFF);
        OnPointer(msg == WM_PANEL_MOUSEMOVE ? PanelInput::kMove
                                            : msg == WM_PANEL_LBUTTONDOWN ? PanelInput::kDown : PanelInput::kUp,
                  x, y);
        return 0;
    }
    case os::WM_CLOSE:
        // Hides first, while the screen still exists, then stops the timer so that Wait no longer
        // schedules frames.
        SetShown(false);
        timerOn_ = false;
        screen_.reset();
        owner_->m_bOnScreen = false;
        // The window goes; the thread's loop ends with it.
        hwnd_ = 0;
        os::DestroyWindow(h);
        os::PostQuitMessage(0);
        return 0;
    default:
        return os::DefWindowProc(h, msg, w, l);
    }
}

// The hook the message loop waits through. It sleeps until a message, screen input or the nearest
// deadline, then handles input, tips and animation itself, since these timers post no messages.
void CLoginingPanelWnd::Wait(int queueFd) {
    pollfd p[2] = {{queueFd, POLLIN, 0}, {screen_ ? screen_->Fd() : -1, POLLIN, 0}};
    int timeout = -1;
    auto until = [&](uint32_t tick) {
        // The signed difference survives the wrap: due 0x00000054 minus now 0xFFFFFFF8 is 92 ms. A
        // deadline already past becomes 0, because a negative timeout would make poll wait
        // forever.
        const int d = std::max(0, static_cast<int>(static_cast<int32_t>(tick - os::GetTickCount())));
        timeout = timeout < 0 ? d : std::min(timeout, d);
    };
    if (timerOn_) until(nextFrameTick_);
    if (tipButton_ >= 0) until(tipShown_ ? tipEndTick_ : tipDueTick_);
    // A manual clock moves without waking anyone: look again soon.
    if (os::GetClock().IsManual()) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    // With a screen, Pump gets its turn about every 50 ms even if neither descriptor signals.
    if (screen_) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    ::poll(p, screen_ ? 2 : 1, timeout);
    if (screen_) screen_->Pump([this](const PanelInput& in) { OnInput(in); });
    if (tipButton_ >= 0) {
        const uint32_t now = os::GetTickCount();
        // An expired tip is dismissed rather than just hidden, so it does not reappear while the
        // pointer stays on the button.
        if (!tipShown_ && static_cast<int32_t>(now - tipDueTick_) >= 0) SetTipShown(true);
        else if (tipShown_ && static_cast<int32_t>(now - tipEndTick_) >= 0) DismissTip();
    }
    if (timerOn_ && static_cast<int32_t>(os::GetTickCount() - nextFrameTick_) >= 0) {
        // Counted from now, not from the missed deadline, so a delay causes no burst: due at 1000
        // but seen at 1350, the picture advances one frame and the next is due at 1450.
        nextFrameTick_ = os::GetTickCount() + kLoginingPanelFrameMs;
        if (gif_.frames.size() > 1) {
            // Frames keep advancing while the panel is hidden, without painting, and wrap at the
            // end: with three frames, 2 is followed by 0.
            frame_ = (frame_ + 1) % static_cast<int>(gif_.frames.size());
            owner_->m_nFrame = frame_;
            if (shown_) Paint();
        }
    }
}

// ---- CLoginPanelThread ----

CLoginPanelThread::CLoginPanelThread() = default;

// The thread uses this object through a raw pointer, so it must be joined before the members go.
CLoginPanelThread::~CLoginPanelThread() { Stop(1000); }

bool CLoginPanelThread::Start() {
    if (m_thread.Started()) return false;
    {
        // Flags of an earlier run are cleared before the thread starts; otherwise WaitCreated
        // could answer for the old window.
        std::lock_guard<std::mutex> g(m_lock);
        m_bCreated = false;
        m_bEnded = false;
    }
    m_bCancelEnabled = true;
    m_nFrame = 0;
    // Paths are resolved here, on the UI thread, with the program's resolver.
    auto files = std::make_shared<std::map<std::string, std::string>>();
    for (const char* t : kTextures) (*files)[t] = MiscPath(t);
    for (const char* b : kButtonNames)
        for (const char* st : kButtonStates) {
            std::string name = std::string("LoginingPanel\\btn_") + b + "_" + st + ".png";
            (*files)[name] = MiscPath(name);
        }
    // Centred on the screen.
    int l = 0, t = 0, r = 1920, b = 1080;
    ui::WorkArea(l, t, r, b);
    // Integer division rounds the offset down: a work area of 1920 x 1080 at the origin puts the
    // corner at 757, 388.
    const gfx::Rect rect = gfx::Rect::XYWH(l + (r - l - kLoginingPanelWidth) / 2, t + (b - t - kLoginingPanelHeight) / 2,
                                           kLoginingPanelWidth, kLoginingPanelHeight);
    Trace(u"StartThread : %d", 1);
    // The lambda holds its own reference to the path map, which therefore outlives this call. The
    // window object is local to the thread, so it is built, used and destroyed there.
    return m_thread.Start("cv-login", [this, files, rect] {
        CLoginingPanelWnd wnd(this);
        Trace(u"Run", 0);
        // The panel keeps animating while the UI thread is busy signing in;
        // raising a thread needs the privilege to, which a user seldom has.
        if (!os::SetCurrentThreadAboveNormalPriority()) Trace(u"raising the panel thread's priority was refused", 0);
        if (!wnd.Create(rect, *files)) {
            TraceLog(u".\\LoginPanel", 0, u"CLoginPanelThread::Run", 2, u"LoginingPanel", u"CLoginingPanelWnd Create Fail");
            std::lock_guard<std::mutex> g(m_lock);
            // Wakes WaitCreated at once on failure instead of letting it run to its time-out;
            // m_bCreated stays false, which is the answer it returns.
            m_bEnded = true;
            m_cv.notify_all();
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_hWnd = wnd.handle();
            m_pWnd = &wnd;
            m_bCreated = true;
            m_cv.notify_all();
        }
        Trace(u"SetEvent(%d)", 1);
        // The hook refers to the local wnd, so it is removed after the loop, before wnd goes out
        // of scope.
        os::SetWaitHook([&wnd](int fd) { wnd.Wait(fd); });
        os::WindowMessage m;
        while (os::GetMessage(m)) os::DispatchMessage(m);
        os::SetWaitHook(nullptr);
        // Declared after wnd, so the pointers are cleared and the lock released before wnd is
        // destroyed.
        std::lock_guard<std::mutex> g(m_lock);
        m_pWnd = nullptr;
        m_hWnd = 0;
        m_bEnded = true;
        m_cv.notify_all();
    });
}

std::u16string CLoginPanelThread::ShownTip() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_strShownTip;
}

bool CLoginPanelThread::WaitCreated(uint32_t ms) {
    std::unique_lock<std::mutex> g(m_lock);
    // The predicate covers both outcomes and guards against spurious wake-ups. A window that has
    // already been created and closed still counts as created until ResetCreated or the next
    // Start.
    m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_bCreated || m_bEnded; });
    return m_bCreated;
}

void CLoginPanelThread::ResetCreated() {
    std::lock_guard<std::mutex> g(m_lock);
    m_bCreated = false;
}

bool CLoginPanelThread::Stop(uint32_t ms) {
    if (!m_thread.Started()) return true;
    os::WindowHandle h = GetWindow();
    // There may be no handle yet if the thread is still creating its window; the loop below asks
    // again after each second and posts the close then.
    if (h) os::PostMessage(h, os::WM_CLOSE, 0, 0);
    bool inTime = m_thread.Join(ms);
    // The panel never outlives its owner: wait for it to end.
    while (!m_thread.Join(1000)) {
        if (os::WindowHandle again = GetWindow()) os::PostMessage(again, os::WM_CLOSE, 0, 0);
    }
    return inTime;
}

os::WindowHandle CLoginPanelThread::GetWindow() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_hWnd;
}

void CLoginPanelThread::SetWindow(os::WindowHandle h) {
    std::lock_guard<std::mutex> g(m_lock);
    m_hWnd = h;
}

void CLoginPanelThread::SetAccount(const std::u16string& account) {
    m_strAccount = account;
    os::WindowHandle h = GetWindow();
    if (!h || !os::IsWindow(h)) return;
    // The panel frees the block after applying it. If the post fails nobody else will, so it is
    // deleted here.
    auto* s = new CLoginPanelStatus();
    s->text[7] = account;
    if (!os::PostMessage(h, WM_PANEL_SET_STATUS, reinterpret_cast<uintptr_t>(s), PANEL_STATUS_ACCOUNT)) delete s;
}

void CLoginPanelThread::EnableCancel(bool on) {
    std::lock_guard<std::mutex> g(m_lock);
    // Without a running window the call has no effect and the flag keeps its value.
    if (!m_pWnd) return;
    m_bCancelEnabled = on;
    if (m_hWnd) os::PostMessage(m_hWnd, kMsgRepaint, 0, 0);
}

// Only posts, so IsShown changes later, when the panel's thread has handled the message.
void CLoginPanelThread::Show(bool show) {
    if (os::WindowHandle h = GetWindow()) os::PostMessage(h, kMsgShow, show ? 1 : 0, 0);
}

void CLoginPanelThread::Restore() {
    if (os::WindowHandle h = GetWindow()) os::PostMessage(h, kMsgShow, 2, 0);
}

bool CLoginPanelThread::ScreenPosition(int& x, int& y) const {
    if (!m_bPlaced.load()) return false;
    const uint64_t v = static_cast<uint64_t>(m_nScreenPos.load());
    // Undoes the packing in OnInput; the 32-bit casts bring negative coordinates back, 0xFFFFFFFF
    // becoming -1.
    x = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
    y = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

void CLoginPanelThread::MoveTo(int x, int y) {
    // Where it was seen before is no longer where it is.
    m_bPlaced = false;
    // A negative x is widened here and narrowed back to int in Proc, which returns the same value.
    if (os::WindowHandle h = GetWindow()) os::PostMessage(h, kMsgMove, static_cast<uintptr_t>(x), y);
}

bool CLoginPanelThread::SaveScreenshot(const std::string& path) {
    os::WindowHandle h = GetWindow();
    // Sent, not posted: the call returns after Proc has finished, so the pointer to the caller's
    // path stays valid while it is read. A result of 1 means the PNG was written.
    return h && os::SendMessage(h, kMsgScreenshot, reinterpret_cast<uintptr_t>(&path), 0) == 1;
}
