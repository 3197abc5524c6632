// The pointer's place asked of the X server itself: SDL's global pointer on
// X is what its own events last saw, and the pointer outside the program's
// windows (over the notification area, say) sends the program none.
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ui/backend.h"

namespace ui::backend {

bool XPointerPosition(int& x, int& y) {
    // A connection of its own, opened on first use (UI thread) and kept.
    static Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    x = rx;
    y = ry;
    return true;
}

}  // namespace ui::backend

namespace ui::backend {

// The desktop's resolution: the resource Xft.dpi that the desktop sets on
// the server (as GTK and Qt read it), else the screen's size as the server
// gives it; 0 when there is no X display.
float XDisplayDpi() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    float dpi = 0;
    if (const char* res = XResourceManagerString(dpy)) {
        for (const char* line = res; *line;) {
            const char* end = std::strchr(line, '\n');
            const size_t n = end ? size_t(end - line) : std::strlen(line);
            static constexpr char kKey[] = "Xft.dpi:";
            if (n > sizeof kKey - 1 && std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
                const float v = std::strtof(std::string(line + sizeof kKey - 1, n - (sizeof kKey - 1)).c_str(), nullptr);
                if (v > 0) dpi = v;
            }
            line += end ? n + 1 : n;
        }
    }
    if (dpi <= 0) {
        const int scr = DefaultScreen(dpy), mm = DisplayWidthMM(dpy, scr);
        if (mm > 0) dpi = static_cast<float>(DisplayWidth(dpy, scr)) * 25.4f / static_cast<float>(mm);
    }
    XCloseDisplay(dpy);
    return dpi;
}

}  // namespace ui::backend
