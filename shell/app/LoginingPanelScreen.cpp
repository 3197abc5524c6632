/*
 * Puts a borderless window of fixed size on an X11 display and turns its X events into PanelInput
 * records. OpenPanelScreen makes the connection and the window and hands both to an
 * X11PanelScreen, whose destructor ends them. A caller waits on Fd and then calls Pump, which runs
 * the handler on the calling thread; pictures go the other way, from Present through a pixel
 * buffer to the window. Pointer positions become logical units through the scale, while window
 * places, shapes and bitmaps stay in device pixels. Nothing is repainted here on an Expose: it is
 * passed on as kExpose, and new pixels come with the next Present.
 */
#include "shell/app/LoginingPanelScreen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ui/app.h"

namespace {

// Takes over the display connection and the window it is given: the destructor destroys both, so
// the creator must not close them once the object exists.
class X11PanelScreen final : public PanelScreen {
public:
    X11PanelScreen(Display* d, ::Window w, float scale) : d_(d), w_(w), scale_(scale) {
        gc_ = XCreateGC(d_, w_, 0, nullptr);
        wmDelete_ = XInternAtom(d_, "WM_DELETE_WINDOW", False);
        // With this protocol set, a close request arrives as a ClientMessage that Pump reports as
        // kClose. Without it a window manager may simply cut the program's connection.
        XSetWMProtocols(d_, w_, &wmDelete_, 1);
    }
    ~X11PanelScreen() override {
        // XDestroyImage also frees the image's data, but that storage belongs to the pixels_
        // vector, so the pointer is cleared first to avoid freeing it twice.
        if (image_) {
            image_->data = nullptr;  // the pixels are ours
            XDestroyImage(image_);
        }
        // The connection goes last, because freeing the context and the window are still requests
        // on it.
        XFreeGC(d_, gc_);
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }

    int Fd() const override { return ConnectionNumber(d_); }

    // XPending flushes the output and reads what has arrived, so the loop runs until the queue is
    // empty. Inside the switch, break leads on to the handler, while continue drops the event and
    // takes the next one.
    void Pump(const std::function<void(const PanelInput&)>& handler) override {
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            PanelInput in;
            switch (e.type) {
            case MotionNotify:
                in.kind = PanelInput::kMove;
                in.x = Logical(e.xmotion.x);
                in.y = Logical(e.xmotion.y);
                break;
            case ButtonPress:
            case ButtonRelease:
                // Other buttons, which on X include the wheel's steps, do not reach the handler.
                if (e.xbutton.button != Button1) continue;
                in.kind = e.type == ButtonPress ? PanelInput::kDown : PanelInput::kUp;
                in.x = Logical(e.xbutton.x);
                in.y = Logical(e.xbutton.y);
                // Screen pixels are kept beside the logical position because BeginMove takes its
                // arguments in them.
                in.rootX = e.xbutton.x_root;
                in.rootY = e.xbutton.y_root;
                break;
            case LeaveNotify:
                in.kind = PanelInput::kLeave;
                break;
            case KeyPress: {
                // Index 0 asks for the key without modifiers, so Shift+Enter counts as Enter.
                KeySym sym = XLookupKeysym(&e.xkey, 0);
                if (sym == XK_Return || sym == XK_KP_Enter) in.key = 13;
                else if (sym == XK_Escape) in.key = 27;
                else continue;
                in.kind = PanelInput::kKey;
                break;
            }
            case ClientMessage:
                if (static_cast<Atom>(e.xclient.data.l[0]) != wmDelete_) continue;
                in.kind = PanelInput::kClose;
                break;
            case Expose:
                // The count tells how many Expose events of the same series still follow. Passing
                // on just the last gives one repaint for a series: of counts 2, 1, 0, the third
                // goes through.
                if (e.xexpose.count != 0) continue;
                in.kind = PanelInput::kExpose;
                break;
            case ConfigureNotify: {
                // Moved (by the window manager too, its user dragging it): where
                // the window is on the screen now.
                if (e.xconfigure.window != w_) continue;
                ::Window child = 0;
                int rx = 0, ry = 0;
                // The event's own coordinates may be relative to a frame the window manager put
                // around the window, so the window's corner (0, 0) is translated to the root
                // window instead.
                if (!XTranslateCoordinates(d_, w_, DefaultRootWindow(d_), 0, 0, &rx, &ry, &child)) continue;
                in.kind = PanelInput::kMoved;
                in.rootX = rx;
                in.rootY = ry;
                break;
            }
            case MapNotify:
                // Shown: the panel takes the keyboard (Enter cancels).
                if (e.xmap.window == w_ && activate_) {
                    // Cleared before the focus is set, so a later map that did not come from
                    // Show(true) leaves the keyboard where it is.
                    activate_ = false;
                    XWindowAttributes a{};
                    // XSetInputFocus on a window that is not viewable is an X error, and the
                    // window may have been hidden again since the event was queued.
                    if (XGetWindowAttributes(d_, w_, &a) && a.map_state == IsViewable) {
                        XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
                        XFlush(d_);
                    }
                }
                continue;
            default:
                continue;
            }
            handler(in);
        }
    }

    void Show(bool on) override {
        // Set before the map request, so that Pump finds it when MapNotify arrives; hiding clears
        // a request that is still waiting.
        activate_ = on;
        if (on) {
            // Out of the task list: a window manager drops the states of a
            // window it no longer shows, so they are set before each map.
            Atom skip[] = {XInternAtom(d_, "_NET_WM_STATE_SKIP_TASKBAR", False),
                           XInternAtom(d_, "_NET_WM_STATE_SKIP_PAGER", False)};
            XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(skip), 2);
            XMapRaised(d_, w_);
        } else {
            XUnmapWindow(d_, w_);
        }
        // Requests sit in Xlib's buffer until something flushes it. Without this the change would
        // wait for the next Pump or other flushing call.
        XFlush(d_);
    }

    void Move(int x, int y) override {
        XMoveWindow(d_, w_, x, y);
        XFlush(d_);
    }

    // Looks for the move request in the list of features on the root window. When it is missing
    // the method returns false before the pointer grab is touched, so the press is still the
    // caller's to handle.
    bool BeginMove(int rootX, int rootY) override {
        // Only a window manager that says so takes the move request.
        Atom supported = XInternAtom(d_, "_NET_SUPPORTED", False), moveResize = XInternAtom(d_, "_NET_WM_MOVERESIZE", False);
        Atom type;
        int format;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        bool has = false;
        if (XGetWindowProperty(d_, DefaultRootWindow(d_), supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &rest,
                               &data) == Success &&
            data) {
            // Xlib returns format 32 data as an array of longs, which is also the size of Atom, so
            // the cast holds where long is 64 bits wide.
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count && !has; ++i) has = atoms[i] == moveResize;
            XFree(data);
        }
        if (!has) return false;
        // The press's implicit grab goes: the window manager takes the pointer.
        XUngrabPointer(d_, CurrentTime);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w_;
        e.xclient.message_type = moveResize;
        e.xclient.format = 32;
        e.xclient.data.l[0] = rootX;
        e.xclient.data.l[1] = rootY;
        e.xclient.data.l[2] = 8;  // move
        e.xclient.data.l[3] = Button1;
        e.xclient.data.l[4] = 1;  // a normal application
        // Sent to the root window with both substructure masks, which is how a window manager
        // receives requests about windows it manages.
        XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(d_);
        return true;
    }

    // Replaces the former shape with each call. Without the Shape extension the window stays a
    // full rectangle and no error is reported.
    void SetShape(const std::vector<gfx::Rect>& rects) override {
        int event = 0, error = 0;
        if (!XShapeQueryExtension(d_, &event, &error)) return;
        if (rects.empty()) {
            // A mask of None takes the shape away again, for the painted area and for the pointer.
            XShapeCombineMask(d_, w_, ShapeBounding, 0, 0, None, ShapeSet);
            XShapeCombineMask(d_, w_, ShapeInput, 0, 0, None, ShapeSet);
        } else {
            std::vector<XRectangle> xr;
            xr.reserve(rects.size());
            for (const gfx::Rect& r : rects)
                xr.push_back({static_cast<short>(r.l), static_cast<short>(r.t), static_cast<unsigned short>(r.w()),
                              static_cast<unsigned short>(r.h())});
            // Both kinds get the same rectangles, so a click outside them falls through to what
            // lies below. Unsorted lets the rectangles come in any order.
            for (int kind : {ShapeBounding, ShapeInput})
                XShapeCombineRectangles(d_, w_, kind, 0, 0, xr.data(), static_cast<int>(xr.size()), ShapeSet, Unsorted);
        }
        XFlush(d_);
    }

    // Flattens the bitmap over white into pixels_ and sends that to the window. An empty bitmap
    // changes nothing.
    void Present(const gfx::Bitmap& b) override {
        if (b.empty()) return;
        const int w = b.width(), h = b.height();
        pixels_.resize(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            const uint32_t* src = b.row(y);
            uint32_t* dst = pixels_.data() + static_cast<size_t>(y) * w;
            for (int x = 0; x < w; ++x) dst[x] = gfx::BlendPixel(0xFFFFFFFF, src[x]);
        }
        // The XImage merely describes the buffer, so it is kept while the size stays the same and
        // made anew when it changes.
        if (!image_ || image_->width != w || image_->height != h) {
            if (image_) {
                image_->data = nullptr;
                XDestroyImage(image_);
            }
            Visual* v = DefaultVisual(d_, DefaultScreen(d_));
            // Rows are packed without padding, as they were written above: a width of 300 pixels
            // gives 1200 bytes a row.
            image_ = XCreateImage(d_, v, static_cast<unsigned>(DefaultDepth(d_, DefaultScreen(d_))), ZPixmap, 0,
                                  nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
            if (!image_) return;
        }
        // Set on each call, since the resize above may have moved the vector's storage.
        image_->data = reinterpret_cast<char*>(pixels_.data());
        XPutImage(d_, w_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFlush(d_);
    }

private:
    // Truncates after dividing: at scale 1.5, device pixel 50 gives 33.
    int Logical(int v) const { return static_cast<int>(v / scale_); }

    Display* d_;
    ::Window w_;
    GC gc_;
    Atom wmDelete_;
    float scale_;
    XImage* image_ = nullptr;
    // Storage behind image_->data. It has to stay in place while the image is in use, so it is a
    // member and not a local of Present.
    std::vector<uint32_t> pixels_;
    bool activate_ = false;  // the keyboard goes to the panel once it is on the screen
};

}  // namespace

// Returns null when DISPLAY is unset or empty, the connection fails, the screen has fewer than 24
// bits of depth or no window is made; a connection already open is closed first. The window is not
// mapped here: Show does that.
std::unique_ptr<PanelScreen> OpenPanelScreen(int x, int y, int w, int h, float scale, const std::string& title) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    // Display connections of several threads: the library's own locks on.
    static std::once_flag once;
    // XInitThreads has to come before the other Xlib calls, and call_once holds back a second
    // thread opening a panel until it is done.
    std::call_once(once, [] { XInitThreads(); });
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    const int screen = DefaultScreen(d);
    // Present writes 32 bits a pixel, which does not fit the pixel layout of a shallower screen.
    if (DefaultDepth(d, screen) < 24) {
        XCloseDisplay(d);
        return nullptr;
    }
    XSetWindowAttributes a{};
    a.background_pixel = WhitePixel(d, screen);
    // Pump sees just what is selected here; StructureNotifyMask brings the MapNotify and
    // ConfigureNotify events it relies on for focus and position.
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                   KeyPressMask | StructureNotifyMask;
    ::Window win = XCreateWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
    if (!win) {
        XCloseDisplay(d);
        return nullptr;
    }
    XStoreName(d, win, title.c_str());
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.c_str()), static_cast<int>(title.size()));
    // No frame: the whole panel is its own caption.
    struct {
        // A flags value of 2 marks the decorations member as set, and decorations 0 asks for none.
        // The members are longs because Xlib expects format 32 data as longs.
        unsigned long flags, functions, decorations;
        long inputMode;
        unsigned long status;
    } hints{2, 0, 0, 0, 0};
    Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, win, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hints), 5);
    XSizeHints size{};
    size.flags = PPosition | PMinSize | PMaxSize;
    size.x = x;
    size.y = y;
    // Equal minimum and maximum sizes keep a window manager from offering to resize the panel.
    size.min_width = size.max_width = w;
    size.min_height = size.max_height = h;
    XSetWMNormalHints(d, win, &size);
    // The program's class: the task list groups it with the program's windows.
    XClassHint cls{const_cast<char*>(ui::kWindowInstance), const_cast<char*>(ui::kWindowClass)};
    XSetClassHint(d, win, &cls);
    return std::make_unique<X11PanelScreen>(d, win, scale);
}
