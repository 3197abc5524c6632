#pragma once
// The toolkit's side of the UI thread: start-up (headless or with SDL), the
// wait hook that feeds SDL's events into the os message loop, timers and
// posted tasks (faces of the base library's ZRTimer: one timer list and one
// queue for the whole program), and the clipboard.
#include <cstdint>
#include <functional>
#include <string>

namespace ui {

// The class of the program's screen windows (X: WM_CLASS, instance and
// class): a task list groups the windows by it, and a window the program
// puts on the display by other means takes the same.
constexpr const char* kWindowInstance = "camvale";
constexpr const char* kWindowClass = "Camvale";

struct InitOptions {
    // Opens SDL's video (the driver from SDL_VIDEODRIVER, e.g. "offscreen",
    // or x11 when DISPLAY is set). False: headless windows only.
    bool useSdl = true;
    // Device pixels per logical pixel; 0: CAMVALE_UI_SCALE or the display's DPI.
    float scale = 0.0f;
};

// Installs the wait hook on the calling thread (the UI thread). True when SDL
// video is available (or was not asked for).
bool Init(const InitOptions& opt = {});
void Shutdown();
bool SdlActive();
float DefaultScale();
// The desktop's work area in screen pixels (without panels); 1920 x 1080 headless.
void WorkArea(int& left, int& top, int& right, int& bottom);
// The part of the screen that windows centred on the screen are centred on
// (Window::CenterOnScreen): the whole screen, or its left or right half, so
// that each of two programs run side by side keeps its windows to its own
// half. A window wider than the half stays within the screen.
enum class ScreenHalf : uint8_t { kWhole, kLeft, kRight };
void SetScreenHalf(ScreenHalf half);
ScreenHalf GetScreenHalf();
// The pointer's place on the screen (screen pixels); false headless.
bool PointerPosition(int& x, int& y);

// Runs SDL events, due timers, posted tasks and repaints of dirty windows.
void Pump();

// A ZRTimer timer running fn on the UI thread (0 when none could be set).
using TimerId = uint32_t;
TimerId SetTimer(uint32_t ms, std::function<void()> fn, bool repeat);
void KillTimer(TimerId id);
// Milliseconds until the next ZRTimer timer is due (UINT32_MAX: none; 0 when
// posted tasks wait).
uint32_t NextTimerDelay();

// Runs fn on the UI thread's loop (any thread), after the tasks posted before
// it (ZRTimer::PostTask). The queue owns fn: a task still queued when the
// program's timers are reset is destroyed without running.
void PostTask(std::function<void()> fn);

void SetClipboardText(const std::u16string& t);
std::u16string GetClipboardText();

}  // namespace ui
