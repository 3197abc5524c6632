#include "platform/ui/app.h"

#include <SDL.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/baselib/zrtimer.h"
#include "platform/gfx/handles.h"
#include "platform/gfx/text.h"
#include "platform/os/clock.h"
#include "platform/os/winmsg.h"
#include "platform/ui/backend.h"
#include "platform/ui/tooltip.h"
#include "platform/ui/window.h"

// The X server connection's descriptor of a window's display; -1 when the
// window is not on X11 (end of this file: the X headers stay out of the rest).
static int X11ConnectionFd(SDL_Window* window);

namespace ui {

namespace {

// The toolkit's timers are ZRTimer timers of one callback object, the timer
// id being the TimerId; the function runs on the UI thread.
struct Timer {
    bool repeat;
    std::function<void()> fn;
};

class TimerSink final : public IZRTimerCallback {
public:
    HRESULT QueryInterface(const zr::IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: the timers' references are not counted.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT OnTimer(uint32_t id) override;
};

struct State {
    bool inited = false, sdl = false;
    float scale = 1.0f;
    TimerSink timerSink;
    std::map<TimerId, Timer> timers;
    TimerId nextTimer = 1;
    std::u16string clipboard;
    std::map<uint32_t, uint32_t> sdlToUi;  // SDL window id -> ui window id
    int displayFd = -1;                    // the X server connection, once known
};

State& S() {
    static State s;
    return s;
}

constexpr uint32_t kPumpIntervalMs = 20;

HRESULT TimerSink::OnTimer(uint32_t id) {
    auto it = S().timers.find(id);
    if (it == S().timers.end()) return S_OK;
    // A copy: the function may kill its own timer.
    std::function<void()> fn = it->second.fn;
    if (!it->second.repeat) S().timers.erase(it);
    fn();
    return S_OK;
}

Window* WindowOfSdl(uint32_t sdlId) {
    auto it = S().sdlToUi.find(sdlId);
    return it == S().sdlToUi.end() ? nullptr : Window::FromId(it->second);
}

uint32_t MapKey(SDL_Keycode k) {
    switch (k) {
    case SDLK_RETURN: case SDLK_KP_ENTER: return KEY_RETURN;
    case SDLK_ESCAPE: return KEY_ESCAPE;
    case SDLK_BACKSPACE: return KEY_BACK;
    case SDLK_TAB: return KEY_TAB;
    case SDLK_SPACE: return KEY_SPACE;
    case SDLK_DELETE: return KEY_DELETE;
    case SDLK_LEFT: return KEY_LEFT;
    case SDLK_RIGHT: return KEY_RIGHT;
    case SDLK_UP: return KEY_UP;
    case SDLK_DOWN: return KEY_DOWN;
    case SDLK_HOME: return KEY_HOME;
    case SDLK_END: return KEY_END;
    case SDLK_PAGEUP: return KEY_PRIOR;
    case SDLK_PAGEDOWN: return KEY_NEXT;
    case SDLK_F11: return KEY_F11;
    default:
        if (k >= 'a' && k <= 'z') return static_cast<uint32_t>(k - 'a' + 'A');
        if (k >= 0x20 && k < 0x7F) return static_cast<uint32_t>(k);
        return 0;
    }
}

uint32_t MapMods(uint16_t m) {
    uint32_t r = 0;
    if (m & KMOD_SHIFT) r |= KEYMOD_SHIFT;
    if (m & KMOD_CTRL) r |= KEYMOD_CTRL;
    if (m & KMOD_ALT) r |= KEYMOD_ALT;
    return r;
}

void HandleSdlEvent(const SDL_Event& e) {
    auto logical = [](Window* w, int v) { return static_cast<int>(v / w->scale()); };
    switch (e.type) {
    case SDL_MOUSEMOTION:
        if (Window* w = WindowOfSdl(e.motion.windowID)) w->InjectMouseMove(logical(w, e.motion.x), logical(w, e.motion.y));
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (Window* w = WindowOfSdl(e.button.windowID))
            w->InjectMouseButton(e.button.button, e.type == SDL_MOUSEBUTTONDOWN, logical(w, e.button.x),
                                 logical(w, e.button.y), e.button.clicks);
        break;
    case SDL_MOUSEWHEEL:
        if (Window* w = WindowOfSdl(e.wheel.windowID)) {
            int mx = 0, my = 0;
            SDL_GetMouseState(&mx, &my);
            w->InjectWheel(logical(w, mx), logical(w, my), e.wheel.y * 120);
        }
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        if (Window* w = WindowOfSdl(e.key.windowID))
            if (uint32_t k = MapKey(e.key.keysym.sym)) w->InjectKey(k, MapMods(e.key.keysym.mod), e.type == SDL_KEYDOWN);
        break;
    case SDL_TEXTINPUT:
        if (Window* w = WindowOfSdl(e.text.windowID)) w->InjectText(gfx::Utf8ToUtf16(e.text.text));
        break;
    case SDL_TEXTEDITING:
        if (Window* w = WindowOfSdl(e.edit.windowID)) w->InjectComposition(gfx::Utf8ToUtf16(e.edit.text), e.edit.start);
        break;
    case SDL_WINDOWEVENT:
        if (Window* w = WindowOfSdl(e.window.windowID)) {
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) w->RequestSystemClose();
            else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                w->InvalidateWindow();
            else if (e.window.event == SDL_WINDOWEVENT_LEAVE) w->InjectMouseMove(-1, -1);
            else if (e.window.event == SDL_WINDOWEVENT_MINIMIZED && !w->minimized()) w->Minimize();
            else if (e.window.event == SDL_WINDOWEVENT_RESTORED && w->minimized()) w->Restore();
            else if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) w->OnNativeFocus();
            else if (e.window.event == SDL_WINDOWEVENT_MOVED) w->OnNativeMoved(e.window.data1, e.window.data2);
        }
        break;
    default:
        break;
    }
}

// The longest wait while text input is on: an input method's composition
// comes over a connection of its own (the session bus), which the wait does
// not watch.
constexpr uint32_t kTextInputWaitMs = 1000;
// The wait when the video driver's events cannot wake the loop: they are
// looked at this often.
constexpr uint32_t kPollInputMs = 10;

// The descriptor the video driver's events arrive on (X11: the display
// connection); -1 when there is none or it is not known yet.
int DisplayFd() {
    State& s = S();
    if (s.displayFd >= 0 || s.sdlToUi.empty()) return s.displayFd;
    if (SDL_Window* any = SDL_GetWindowFromID(s.sdlToUi.begin()->first)) s.displayFd = X11ConnectionFd(any);
    return s.displayFd;
}

// Drivers that deliver no events from outside the program.
bool QuietDriver() {
    const char* d = SDL_GetCurrentVideoDriver();
    return d && (std::strcmp(d, "offscreen") == 0 || std::strcmp(d, "dummy") == 0);
}

int CapWait(int wait, uint32_t cap) { return wait < 0 || uint32_t(wait) > cap ? static_cast<int>(cap) : wait; }

// Waits for the queue's descriptor, the display's events or the next due
// timer, whichever comes first: an idle program sleeps here, and only as
// long as that. A manual clock (tests) has no real-time deadline: a move of
// it that makes a timer due posts to the queue (ZRTimer).
void WaitHook(int queueFd) {
    for (;;) {
        Pump();
        int wait = os::RealWaitMs(NextTimerDelay());
        pollfd p[2] = {{queueFd, POLLIN, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        if (S().sdl) {
            // Events already read off the connection (while a window was
            // presented) would not wake the wait: take them first.
            SDL_PumpEvents();
            if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) continue;
            const int fd = DisplayFd();
            if (fd >= 0) {
                p[1].fd = fd;
                count = 2;
            } else if (!QuietDriver()) {
                wait = CapWait(wait, kPollInputMs);
            }
            if (SDL_IsTextInputActive()) wait = CapWait(wait, kTextInputWaitMs);
        }
        int r = ::poll(p, count, wait);
        if (r > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP))) return;
    }
}

}  // namespace

bool Init(const InitOptions& opt) {
    State& s = S();
    if (!s.inited) {
        s.inited = true;
        // Posted tasks and timers are ZRTimer's, run on this thread.
        ZRTimer::AttachToCurrentThread();
        os::SetWaitHook(WaitHook);
        // That wait ends for the next due timer and runs it.
        ZRTimer::SetLoopRunsTimers(true);
        // A queue kept busy (a video stream's frames) still takes input and timers.
        os::SetPumpHook(Pump, kPumpIntervalMs);
        gfx::SetWindowBlitter([](uint32_t window, const gfx::Rect& dst, const gfx::Canvas& c, const gfx::Rect& src) {
            Window* w = Window::FromId(window);
            if (!w) return false;
            gfx::Canvas& wc = w->canvas();
            gfx::ScaleBlit(wc.bitmap(), dst, {0, 0, wc.deviceWidth(), wc.deviceHeight()}, c.bitmap(), src, 255, false);
            w->Present(&dst);
            return true;
        });
    }
    float scale = opt.scale;
    if (scale <= 0) {
        if (const char* env = std::getenv("CAMVALE_UI_SCALE")) scale = static_cast<float>(std::atof(env));
    }
    if (opt.useSdl && !s.sdl) {
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
        // Window surfaces in memory: no GL driver is loaded.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        // The desktop's screensaver is left alone. Holding it off, SDL calls
        // the screensaver over a session-bus connection of its own every 30 s
        // and never reads that connection: each answer would stay queued
        // there for the whole run.
        SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
        // A click on a window of the program while another one is active
        // acts at once, as well as activating the window: SDL would drop a
        // press that comes with the focus.
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
            s.sdl = true;
            SDL_StopTextInput();
            if (scale <= 0) {
                // The desktop's own setting first (GTK and Qt read it so on X11),
                // then the display's physical size; SDL reports no DPI on many X servers.
                const char* driver = SDL_GetCurrentVideoDriver();
                float dpi = driver && std::strcmp(driver, "x11") == 0 ? backend::XDisplayDpi() : 0;
                if (dpi <= 0 && SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) != 0) dpi = 0;
                if (dpi > 0) scale = std::max(1.0f, std::round(dpi / 96.0f * 4) / 4);
            }
        }
    }
    s.scale = scale > 0 ? scale : 1.0f;
    return !opt.useSdl || s.sdl;
}

void Shutdown() {
    tooltip::Reset();
    State& s = S();
    ZRTimer::EraseTimerCallback(&s.timerSink, 0);
    s.timers.clear();
    if (s.sdl) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        s.sdl = false;
    }
    s.displayFd = -1;
    if (s.inited) {
        ZRTimer::SetLoopRunsTimers(false);
        os::SetWaitHook(nullptr);
        os::SetPumpHook(nullptr, 0);
        s.inited = false;
    }
}

bool SdlActive() { return S().sdl; }

bool PointerPosition(int& x, int& y) {
    x = y = 0;
    if (!S().sdl) return false;
    // SDL's global pointer on X is what its own events last saw; the server
    // knows where the pointer is outside the program's windows too.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::string(driver) == "x11" && backend::XPointerPosition(x, y)) return true;
    SDL_GetGlobalMouseState(&x, &y);
    return true;
}

void WorkArea(int& left, int& top, int& right, int& bottom) {
    left = top = 0;
    right = 1920;
    bottom = 1080;
    SDL_Rect r;
    if (S().sdl && SDL_GetDisplayUsableBounds(0, &r) == 0) {
        left = r.x;
        top = r.y;
        right = r.x + r.w;
        bottom = r.y + r.h;
    }
}
float DefaultScale() { return S().scale; }

void Pump() {
    if (S().sdl) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) HandleSdlEvent(e);
    }
    ZRTimer::RunPending();
    for (Window* w : Window::AllWindows())
        if (w->IsWindowShown() && w->dirty()) w->PaintNow();
}

TimerId SetTimer(uint32_t ms, std::function<void()> fn, bool repeat) {
    State& s = S();
    TimerId id = s.nextTimer++;
    if (id == 0) id = s.nextTimer++;  // 0 would stop every timer of the sink
    s.timers[id] = {repeat, std::move(fn)};
    bool set = repeat ? ZRTimer::SetInterval(ms, &s.timerSink, id) : ZRTimer::SetTimeout(ms, &s.timerSink, id);
    if (!set) {
        s.timers.erase(id);
        return 0;
    }
    return id;
}

void KillTimer(TimerId id) {
    if (id == 0) return;
    ZRTimer::EraseTimerCallback(&S().timerSink, id);
    S().timers.erase(id);
}

uint32_t NextTimerDelay() { return ZRTimer::NextDelay(); }

void PostTask(std::function<void()> fn) { ZRTimer::PostTask(std::move(fn)); }

void SetClipboardText(const std::u16string& t) {
    S().clipboard = t;
    if (S().sdl) SDL_SetClipboardText(gfx::Utf16ToUtf8(t).c_str());
}

std::u16string GetClipboardText() {
    if (S().sdl && SDL_HasClipboardText()) {
        char* c = SDL_GetClipboardText();
        std::u16string r = gfx::Utf8ToUtf16(c ? c : "");
        SDL_free(c);
        return r;
    }
    return S().clipboard;
}

// ---- SDL back end ----

namespace backend {

static SDL_Window* Sdl(Window* w) { return static_cast<SDL_Window*>(w->native()); }

// A press in a caption area moves the window through the window manager.
static SDL_HitTestResult HitTestCallback(SDL_Window*, const SDL_Point* p, void* data) {
    Window* w = Window::FromId(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
    if (!w) return SDL_HITTEST_NORMAL;
    const int x = static_cast<int>(p->x / w->scale()), y = static_cast<int>(p->y / w->scale());
    return w->IsCaptionAt(x, y) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

// A tip window stays above the others, out of the task bar and the focus;
// other windows a person does not switch to stay out of the task bar.
static uint32_t NativeKindFlags(Window* w) {
    if (w->kind() == "tooltip") return SDL_WINDOW_TOOLTIP | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR;
    return w->inTaskList() ? 0 : SDL_WINDOW_SKIP_TASKBAR;
}

void WindowPosition(Window* w, int& x, int& y) {
    if (SDL_Window* sw = Sdl(w)) SDL_GetWindowPosition(sw, &x, &y);
}

void CreateNative(Window* w) {
    if (!S().sdl) return;
    int dw = static_cast<int>(std::max(1, w->width()) * w->scale()), dh = static_cast<int>(std::max(1, w->height()) * w->scale());
    // A window never moved is centred; one moved to the screen's edge stays there.
    const bool placed = w->screenX() != 0 || w->screenY() != 0;
    SDL_Window* sw = SDL_CreateWindow(gfx::Utf16ToUtf8(w->title()).c_str(), placed ? w->screenX() : SDL_WINDOWPOS_CENTERED,
                                      placed ? w->screenY() : SDL_WINDOWPOS_CENTERED, dw, dh,
                                      SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS | NativeKindFlags(w));
    if (!sw) return;
    w->SetNative(sw);
    // Where it went: a later update of the screen window keeps it there.
    int x = 0, y = 0;
    SDL_GetWindowPosition(sw, &x, &y);
    w->OnNativeMoved(x, y);
    S().sdlToUi[SDL_GetWindowID(sw)] = w->id();
    SetX11Icon(w, sw);
    SetX11Background(w, sw);
    SDL_SetWindowHitTest(sw, HitTestCallback, reinterpret_cast<void*>(static_cast<uintptr_t>(w->id())));
}

void DestroyNative(Window* w) {
    if (SDL_Window* sw = Sdl(w)) {
        S().sdlToUi.erase(SDL_GetWindowID(sw));
        SDL_DestroyWindow(sw);
        w->SetNative(nullptr);
    }
}

void ShowNative(Window* w, bool on) {
    if (SDL_Window* sw = Sdl(w)) {
        if (on) {
            // The window manager reads what the window is as it maps it.
            SetX11Properties(w, sw);
            SDL_ShowWindow(sw);
            SetX11ShownStates(w, sw);
            w->Present();
            if (w->takesActivation()) ActivateNative(w);
        } else {
            SDL_HideWindow(sw);
        }
    }
}

// A test looks at the screen between a resize and the program's paint of
// the new size: with CAMVALE_TEST_HOLD_AT_SIZE=WxH (screen pixels) the
// process stops itself (SIGSTOP) once, right after a shown window's new size
// of WxH went to the X server, before it paints it; the test lets it go on
// (SIGCONT).
void HoldForTestAtSize(SDL_Window* sw, int w, int h) {
    static bool held = false;
    const char* spec = held ? nullptr : std::getenv("CAMVALE_TEST_HOLD_AT_SIZE");
    int hw = 0, hh = 0;
    if (!spec || std::sscanf(spec, "%dx%d", &hw, &hh) != 2 || hw != w || hh != h) return;
    if (SDL_GetWindowFlags(sw) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) return;
    held = true;
    std::fprintf(stderr, "camvale: held at size %dx%d\n", w, h);
    ::raise(SIGSTOP);
}

void UpdateNative(Window* w) {
    if (SDL_Window* sw = Sdl(w)) {
        int oldW = 0, oldH = 0;
        SDL_GetWindowSize(sw, &oldW, &oldH);
        const int dw = static_cast<int>(std::max(1, w->width()) * w->scale()),
                  dh = static_cast<int>(std::max(1, w->height()) * w->scale());
        SDL_SetWindowSize(sw, dw, dh);
        SDL_SetWindowPosition(sw, w->screenX(), w->screenY());
        SDL_SetWindowTitle(sw, gfx::Utf16ToUtf8(w->title()).c_str());
        if (dw != oldW || dh != oldH) HoldForTestAtSize(sw, dw, dh);
    }
}

void FullScreenNative(Window* w, bool on) {
    // The window manager's full-screen state: above the panels, on the whole screen.
    if (SDL_Window* sw = Sdl(w)) SDL_SetWindowFullscreen(sw, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void UpdateIcon(Window* w) {
    if (SDL_Window* sw = Sdl(w)) SetX11Icon(w, sw);
}

void MinimizeNative(Window* w) {
    if (SDL_Window* sw = Sdl(w)) SDL_MinimizeWindow(sw);
}
void RaiseNative(Window* w) {
    if (SDL_Window* sw = Sdl(w)) SDL_RaiseWindow(sw);
}
void RestoreNative(Window* w) {
    if (SDL_Window* sw = Sdl(w)) SDL_RestoreWindow(sw);
}
void ActivateNative(Window* w) {
    SDL_Window* sw = Sdl(w);
    if (!sw || (SDL_GetWindowFlags(sw) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED))) return;
    // Raised and activated through the window manager, and the keyboard set
    // on it directly where no window manager runs.
    SDL_RaiseWindow(sw);
    SDL_SetWindowInputFocus(sw);
}
uint32_t FocusedWindowId() {
    if (!S().sdl) return 0;
    SDL_Window* f = SDL_GetKeyboardFocus();
    if (!f) return 0;
    auto it = S().sdlToUi.find(SDL_GetWindowID(f));
    return it == S().sdlToUi.end() ? 0 : it->second;
}

void PresentNative(Window* w, const gfx::Rect* r, bool copy, bool show) {
    SDL_Window* sw = Sdl(w);
    if (!sw) return;
    SDL_Surface* surf = SDL_GetWindowSurface(sw);
    if (!surf) return;
    const gfx::Bitmap& b = w->canvas().bitmap();
    gfx::Rect area{0, 0, std::min(b.width(), surf->w), std::min(b.height(), surf->h)};
    if (r) area = area.Intersect(*r);
    if (area.Empty()) return;
    if (copy) {
        SDL_LockSurface(surf);
        for (int y = area.t; y < area.b; ++y) {
            auto* dst = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surf->pixels) + y * surf->pitch);
            const uint32_t* src = b.row(y);
            // Opaque pixels (nearly all) are copied; the rest are laid on white. A row is
            // copied whole first, and laid again only when it had a pixel that is not opaque.
            bool opaque = false;
            gfx::CopyRowOpaque(dst + area.l, src + area.l, area.w(), opaque);
            if (!opaque) gfx::LayRowOnWhite(dst + area.l, area.w());
        }
        SDL_UnlockSurface(surf);
    }
    if (!show) return;
    SDL_Rect sr{area.l, area.t, area.w(), area.h()};
    SDL_UpdateWindowSurfaceRects(sw, &sr, 1);
}

gfx::Bitmap LockSurface(Window* w) {
    SDL_Window* sw = Sdl(w);
    SDL_Surface* surf = sw ? SDL_GetWindowSurface(sw) : nullptr;
    if (!surf || !surf->pixels || !surf->format) return {};
    const gfx::Canvas& c = w->canvas();
    const Uint32 f = surf->format->format;
    if ((f != SDL_PIXELFORMAT_RGB888 && f != SDL_PIXELFORMAT_ARGB8888) || surf->w != c.deviceWidth() ||
        surf->h != c.deviceHeight() || surf->pitch != surf->w * 4)
        return {};
    if (SDL_LockSurface(surf) != 0) return {};
    return gfx::Bitmap::Over(static_cast<uint32_t*>(surf->pixels), surf->w, surf->h);
}

void UnlockSurface(Window* w) {
    SDL_Window* sw = Sdl(w);
    if (SDL_Surface* surf = sw ? SDL_GetWindowSurface(sw) : nullptr) SDL_UnlockSurface(surf);
}

void TextInput(Window* w, bool on) {
    if (!S().sdl) return;
    if (on) {
        SDL_StartTextInput();
        if (Element* f = w->focused()) {
            SDL_Rect r{static_cast<int>(f->rect().l * w->scale()), static_cast<int>(f->rect().t * w->scale()),
                       static_cast<int>(f->rect().w() * w->scale()), static_cast<int>(f->rect().h() * w->scale())};
            SDL_SetTextInputRect(&r);
        }
    } else {
        SDL_StopTextInput();
    }
}

void SetCursor(const std::string& name) {
    if (!S().sdl) return;
    SDL_ShowCursor(name == "none" ? SDL_DISABLE : SDL_ENABLE);
    static std::map<std::string, SDL_Cursor*> cursors;
    SDL_SystemCursor id = name == "hand" ? SDL_SYSTEM_CURSOR_HAND : name == "ibeam" ? SDL_SYSTEM_CURSOR_IBEAM : SDL_SYSTEM_CURSOR_ARROW;
    std::string key = name == "hand" || name == "ibeam" ? name : "arrow";
    auto& c = cursors[key];
    if (!c) c = SDL_CreateSystemCursor(id);
    if (c) SDL_SetCursor(c);
}

void ScreenSize(int& w, int& h) {
    SDL_DisplayMode m;
    if (S().sdl && SDL_GetDesktopDisplayMode(0, &m) == 0) {
        w = m.w;
        h = m.h;
    }
}

}  // namespace backend
}  // namespace ui

#include <SDL_syswm.h>

static int X11ConnectionFd(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display) return -1;
    return ConnectionNumber(info.info.x11.display);
}
