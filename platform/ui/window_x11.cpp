// The X properties of the screen windows that SDL leaves unset: what kind of
// window each one is, the window a dialog belongs to, the states a window
// manager reads as it maps a window, the class the task list groups the
// program's windows by, and the icon. The X headers stay in this file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/gfx/image.h"
#include "platform/ui/app.h"
#include "platform/ui/backend.h"
#include "platform/ui/window.h"

// After the toolkit's headers: Xlib's macros (None, Bool) would clash with them.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ui::backend {

namespace {

struct XTarget {
    Display* display = nullptr;
    ::Window window = 0;
};

XTarget XOf(void* sdlWindow) {
    XTarget t;
    if (!sdlWindow) return t;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(static_cast<SDL_Window*>(sdlWindow), &info) || info.subsystem != SDL_SYSWM_X11) return t;
    t.display = info.info.x11.display;
    t.window = info.info.x11.window;
    return t;
}

Atom A(Display* d, const char* name) { return XInternAtom(d, name, False); }

const char* TypeAtom(WindowType t) {
    switch (t) {
    case WindowType::kDialog: return "_NET_WM_WINDOW_TYPE_DIALOG";
    case WindowType::kPopupMenu: return "_NET_WM_WINDOW_TYPE_POPUP_MENU";
    case WindowType::kTooltip: return "_NET_WM_WINDOW_TYPE_TOOLTIP";
    case WindowType::kNormal: break;
    }
    return "_NET_WM_WINDOW_TYPE_NORMAL";
}

// The window's _NET_WM_STATE with those states added or taken out: what SDL
// put there (above, full screen) stays. A window manager drops the property
// when a window is withdrawn, so it is written before each map.
void SetStates(Display* d, ::Window w, const std::vector<std::pair<const char*, bool>>& states) {
    const Atom prop = A(d, "_NET_WM_STATE");
    std::vector<Atom> have;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success && data) {
        if (type == XA_ATOM && format == 32) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            have.assign(atoms, atoms + count);
        }
        XFree(data);
    }
    for (const auto& [name, on] : states) {
        const Atom a = A(d, name);
        auto it = std::find(have.begin(), have.end(), a);
        if (on && it == have.end()) have.push_back(a);
        if (!on && it != have.end()) have.erase(it);
    }
    XChangeProperty(d, w, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(have.data()),
                    static_cast<int>(have.size()));
}

// The pictures of an icon file: an .ico of PNG pictures, or one picture.
void LoadIconPictures(const std::string& path, std::vector<gfx::Bitmap>& out) {
    if (path.empty()) return;
    std::vector<uint8_t> bytes;
    if (!gfx::ReadFileBytes(ResolvePath(path), bytes)) return;
    auto le16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    if (bytes.size() >= 6 && le16(0) == 0 && le16(2) == 1) {
        const size_t n = le16(4);
        for (size_t i = 0; i < n && 6 + 16 * (i + 1) <= bytes.size(); ++i) {
            const size_t e = 6 + 16 * i, size = le32(e + 8), offset = le32(e + 12);
            if (offset > bytes.size() || size > bytes.size() - offset) continue;
            gfx::Image img;
            if (gfx::DecodeImage(bytes.data() + offset, size, img) && !img.empty()) out.push_back(img.first());
        }
        return;
    }
    gfx::Image img;
    if (gfx::DecodeImage(bytes.data(), bytes.size(), img) && !img.empty()) out.push_back(img.first());
}

}  // namespace

void SetX11Properties(Window* w, void* sdlWindow) {
    const XTarget x = XOf(sdlWindow);
    if (!x.display) return;
    Display* d = x.display;
    const Atom type = A(d, TypeAtom(w->windowType()));
    XChangeProperty(d, x.window, A(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    const XTarget owner = XOf(w->transientFor() ? w->transientFor()->native() : nullptr);
    if (owner.display == d && owner.window)
        XSetTransientForHint(d, x.window, owner.window);
    else
        XDeleteProperty(d, x.window, XA_WM_TRANSIENT_FOR);
    const bool listed = w->inTaskList();
    SetStates(d, x.window,
              {{"_NET_WM_STATE_MODAL", w->InModal() && w->windowType() == WindowType::kDialog},
               {"_NET_WM_STATE_SKIP_TASKBAR", !listed},
               {"_NET_WM_STATE_SKIP_PAGER", !listed}});
    XClassHint cls{const_cast<char*>(kWindowInstance), const_cast<char*>(kWindowClass)};
    XSetClassHint(d, x.window, &cls);
    XFlush(d);
}

void SetX11ShownStates(Window* w, void* sdlWindow) {
    const XTarget x = XOf(sdlWindow);
    if (!x.display) return;
    Display* d = x.display;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, x.window, &attrs) || attrs.map_state == IsUnmapped) return;
    // A window manager still letting go of the window as it was shown again
    // may have written its states over the ones set before the map: the
    // mapped window asks for them as EWMH has it, through the root window.
    const bool listed = w->inTaskList();
    const std::pair<const char*, bool> states[] = {
        {"_NET_WM_STATE_MODAL", w->InModal() && w->windowType() == WindowType::kDialog},
        {"_NET_WM_STATE_SKIP_TASKBAR", !listed},
        {"_NET_WM_STATE_SKIP_PAGER", !listed}};
    for (const auto& [name, on] : states) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = x.window;
        e.xclient.message_type = A(d, "_NET_WM_STATE");
        e.xclient.format = 32;
        e.xclient.data.l[0] = on ? 1 : 0;  // add or remove
        e.xclient.data.l[1] = static_cast<long>(A(d, name));
        e.xclient.data.l[3] = 1;  // from a program
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
    }
    XFlush(d);
}

void SetX11Background(Window* w, void* sdlWindow) {
    const XTarget x = XOf(sdlWindow);
    if (!x.display) return;
    XWindowAttributes attrs;
    // SDL picks a DirectColor visual where there is one, its colour map a
    // straight ramp: a pixel there is made as on a TrueColor one.
    if (!XGetWindowAttributes(x.display, x.window, &attrs) || !attrs.visual ||
        (attrs.visual->c_class != TrueColor && attrs.visual->c_class != DirectColor))
        return;
    const gfx::Color bg = w->background();
    const uint32_t rgb = (bg >> 24) == 0xFF ? (bg & 0xFFFFFF) : 0xFFFFFF;
    // Each channel spread over its mask of the visual.
    auto channel = [](uint32_t v8, unsigned long mask) {
        if (!mask) return 0ul;
        int shift = 0, bits = 0;
        while (!((mask >> shift) & 1)) ++shift;
        while ((mask >> (shift + bits)) & 1) ++bits;
        const unsigned long v = bits >= 8 ? static_cast<unsigned long>(v8) << (bits - 8) : v8 >> (8 - bits);
        return (v << shift) & mask;
    };
    unsigned long pixel = channel((rgb >> 16) & 0xFF, attrs.visual->red_mask) |
                          channel((rgb >> 8) & 0xFF, attrs.visual->green_mask) | channel(rgb & 0xFF, attrs.visual->blue_mask);
    // A window of 32 bits shows what its alpha says: opaque.
    if (attrs.depth == 32)
        pixel |= ~(attrs.visual->red_mask | attrs.visual->green_mask | attrs.visual->blue_mask) & 0xFFFFFFFFul;
    XSetWindowBackground(x.display, x.window, pixel);
    XFlush(x.display);
}

void SetX11Icon(Window* w, void* sdlWindow) {
    const XTarget x = XOf(sdlWindow);
    if (!x.display) return;
    std::vector<gfx::Bitmap> pictures;
    LoadIconPictures(w->icon(false), pictures);
    LoadIconPictures(w->icon(true), pictures);
    const Atom prop = A(x.display, "_NET_WM_ICON");
    if (pictures.empty()) {
        XDeleteProperty(x.display, x.window, prop);
        XFlush(x.display);
        return;
    }
    // Width, height and the pixels (straight alpha, 0xAARRGGBB) of each
    // picture, every item a long as Xlib takes 32-bit items.
    std::vector<unsigned long> data;
    for (const gfx::Bitmap& b : pictures) {
        data.push_back(static_cast<unsigned long>(b.width()));
        data.push_back(static_cast<unsigned long>(b.height()));
        for (uint32_t px : b.Unpremultiplied()) data.push_back(px);
    }
    XChangeProperty(x.display, x.window, prop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XFlush(x.display);
}

}  // namespace ui::backend
