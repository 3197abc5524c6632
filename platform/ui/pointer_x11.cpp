// The pointer's place asked of the X server itself: SDL's global pointer on
// X is what its own events last saw, and the pointer outside the program's
// windows (over the notification area, say) sends the program none.
#include <X11/Xlib.h>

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
