/*
 * Puts icons in a desktop's notification area by exporting each as a StatusNotifierItem, with a
 * dbusmenu menu, on the session bus. Each icon has a private bus connection and a thread that
 * serves it; callers queue work for that thread and, when adding or changing an icon, wait for its
 * answer. Clicks from the desktop arrive on that thread and are posted to the owner's window as
 * mouse or menu-command messages. A process-wide table finds the icon by window and id, and keeps
 * its menu apart, so a menu may be set before the icon is added and outlives its deletion.
 */
#include "shell/services/NotifyArea.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/baselib/zrstring.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";
// The watcher is given a bus name and no path, so the desktop looks for the item at this fixed
// path. The menu's path is free to choose, since the item's "Menu" property tells it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kPropsIface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectIface = "org.freedesktop.DBus.Introspectable";
// Calls to the bus and the watcher while an icon is added.
constexpr int kCallTimeoutMs = 2000;

// What Introspect answers for the item. It is plain text that nothing checks against the handlers,
// so a method or property added to OnItemCall or PutItemProperty has to be added here by hand if
// it is to be listed.
const char* kItemXml =
    "<node><interface name=\"org.kde.StatusNotifierItem\">"
    "<method name=\"Activate\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/></method>"
    "<method name=\"SecondaryActivate\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/></method>"
    "<method name=\"ContextMenu\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/></method>"
    "<method name=\"Scroll\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method>"
    "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewToolTip\"/>"
    "<signal name=\"NewStatus\"><arg type=\"s\"/></signal>"
    "<property name=\"Category\" type=\"s\" access=\"read\"/><property name=\"Id\" type=\"s\" access=\"read\"/>"
    "<property name=\"Title\" type=\"s\" access=\"read\"/><property name=\"Status\" type=\"s\" access=\"read\"/>"
    "<property name=\"WindowId\" type=\"i\" access=\"read\"/><property name=\"IconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
    "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
    "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/><property name=\"Menu\" type=\"o\" access=\"read\"/>"
    "</interface></node>";
// The same for the menu object: the signatures here have to agree with what OnMenuCall reads and
// writes, for instance GetLayout's reply of a revision and one (ia{sv}av) node.
const char* kMenuXml =
    "<node><interface name=\"com.canonical.dbusmenu\">"
    "<method name=\"GetLayout\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
    "<arg type=\"as\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
    "<arg type=\"(ia{sv}av)\" direction=\"out\"/></method>"
    "<method name=\"GetGroupProperties\"><arg type=\"ai\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
    "<arg type=\"a(ia{sv})\" direction=\"out\"/></method>"
    "<method name=\"GetProperty\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"out\"/></method>"
    "<method name=\"Event\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method>"
    "<method name=\"EventGroup\"><arg type=\"a(isvu)\" direction=\"in\"/><arg type=\"ai\" direction=\"out\"/></method>"
    "<method name=\"AboutToShow\"><arg type=\"i\" direction=\"in\"/><arg type=\"b\" direction=\"out\"/></method>"
    "<method name=\"AboutToShowGroup\"><arg type=\"ai\" direction=\"in\"/><arg type=\"ai\" direction=\"out\"/>"
    "<arg type=\"ai\" direction=\"out\"/></method>"
    "<signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>"
    "<property name=\"Version\" type=\"u\" access=\"read\"/>"
    "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
    "<property name=\"Status\" type=\"s\" access=\"read\"/>"
    "</interface></node>";

// Lives for the process: the task thread may still fail an add while it ends.
struct LastError {
    // Adds may fail on several icons' threads and on callers' threads at once, so the text is
    // written and copied under this lock. No other lock is taken while it is held.
    std::mutex mu;
    std::string text;
};
LastError& Err() {
    static LastError* e = new LastError;
    return *e;
}

// Keeps the latest failure only. A later success does not clear it, so the text means something
// only right after a call that returned false.
void SetLastError(const std::string& text) {
    std::lock_guard<std::mutex> g(Err().mu);
    Err().text = text;
}

// Joins what failed with the bus's own message, or with the error's name when it has no message.
// An unset error gives the bare text, as when the bus answers plainly that a name has no owner.
// The error is freed here, so the caller must not free it again.
std::string BusErrorText(const char* what, DBusError& err) {
    std::string t = what;
    if (dbus_error_is_set(&err)) t += std::string(": ") + (err.message ? err.message : err.name);
    dbus_error_free(&err);
    return t;
}

// Shared by the icons of the process, each of which registers on its own thread, hence atomic. It
// keeps their bus names apart.
std::atomic<uint32_t> g_nameCounter{0};

// ---- marshalling ----

void PutString(DBusMessageIter* it, const std::string& s) {
    // libdbus wants the address of the pointer to the text, not the text itself, and copies the
    // characters while appending, so s need not outlive the call.
    const char* p = s.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

void PutInt(DBusMessageIter* it, int32_t v) { dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &v); }

void PutBool(DBusMessageIter* it, bool b) {
    // A dbus_bool_t is 32 bits wide. Passing the address of a C++ bool would make libdbus read
    // beyond it.
    dbus_bool_t v = b ? TRUE : FALSE;
    dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &v);
}

void PutUint(DBusMessageIter* it, uint32_t v) { dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &v); }

void PutPath(DBusMessageIter* it, const char* path) { dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &path); }

// Opens a container, lets fill write its contents through the inner iterator, then closes it.
// Nothing may be appended to the outer iterator in between, so fill must use the one it is given.
// sig is the content's signature for arrays and variants, and must be null for structs and
// dictionary entries.
template <class F>
void PutContainer(DBusMessageIter* it, int type, const char* sig, F fill) {
    DBusMessageIter sub;
    dbus_message_iter_open_container(it, type, sig, &sub);
    fill(&sub);
    dbus_message_iter_close_container(it, &sub);
}

// a(iiay): ARGB32 pixels in network byte order, one entry per size the icon
// has (the desktop takes the one its panel needs).
void PutPixmaps(DBusMessageIter* it, const TrayIconImage* img) {
    auto put = [](DBusMessageIter* arr, const TrayIconPixmap& pm) {
        // A size without pixels is left out altogether, so the desktop is not offered an empty
        // picture.
        if (pm.argb.empty()) return;
        PutContainer(arr, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
            PutInt(st, pm.width);
            PutInt(st, pm.height);
            std::vector<uint8_t> bytes;
            bytes.reserve(pm.argb.size() * 4);
            // Shifting gives the same byte order on any processor: the pixel 0x80FF0010 goes out
            // as 80 FF 00 10, that is alpha, red, green, blue.
            for (uint32_t px : pm.argb) {
                bytes.push_back(uint8_t(px >> 24));
                bytes.push_back(uint8_t(px >> 16));
                bytes.push_back(uint8_t(px >> 8));
                bytes.push_back(uint8_t(px));
            }
            PutContainer(st, DBUS_TYPE_ARRAY, "y", [&](DBusMessageIter* a) {
                const uint8_t* p = bytes.data();
                dbus_message_iter_append_fixed_array(a, DBUS_TYPE_BYTE, &p, int(bytes.size()));
            });
        });
    };
    PutContainer(it, DBUS_TYPE_ARRAY, "(iiay)", [&](DBusMessageIter* arr) {
        // No picture still yields a valid empty array, which the tooltip and the overlay and
        // attention pictures rely on. An image without a list of sizes is sent as its own single
        // entry.
        if (!img) return;
        if (img->sizes.empty()) put(arr, *img);
        for (const TrayIconPixmap& pm : img->sizes) put(arr, pm);
    });
}

// "_" is the menu's mnemonic marker.
std::string MenuLabel(const std::u16string& text) {
    std::string out;
    for (char c : ZRUtf16ToUtf8(text)) {
        // An underscore is doubled so that the desktop shows it instead of underlining the next
        // letter: "log_1" is sent as "log__1". Working on the UTF-8 bytes is sound, because no
        // byte of a multi-byte character equals "_".
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

bool ReadInt(DBusMessageIter* it, int32_t& v) {
    // The type is checked first because libdbus writes as many bytes as the argument's real type
    // has. At the end of the arguments the type is invalid, so the result is false and loops over
    // arrays end here.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INT32) return false;
    dbus_message_iter_get_basic(it, &v);
    return true;
}

bool ReadString(DBusMessageIter* it, std::string& s) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING) return false;
    const char* p = nullptr;
    dbus_message_iter_get_basic(it, &p);
    // The pointer belongs to the message, so the text is copied before the message can go away.
    s = p ? p : "";
    return true;
}

// The session bus: the environment's address, else the user's bus in the
// runtime folder. None is started for the icon: a bus started for it has no
// watcher to show it, and starting one through the display may never return.
std::string SessionBusAddress() {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env && *env) return env;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    const std::string path = std::string(runtime) + "/bus";
    struct stat st;
    // The path has to exist and be a socket. With XDG_RUNTIME_DIR set to /run/user/1000 the result
    // is unix:path=/run/user/1000/bus; a missing or ordinary file gives an empty address, which
    // Connect reports as no session bus.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    // Bus addresses give some characters, such as commas and semicolons, a meaning of their own,
    // so the path is escaped. libdbus allocates the result, hence dbus_free and not free.
    char* escaped = dbus_address_escape_value(path.c_str());
    if (!escaped) return {};
    std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}

// ---- one icon ----

class Item {
public:
    // Only stores the identity. Connect must succeed before Register, Modify or SetMenu is used,
    // since it starts the thread that does their work.
    Item(os::WindowHandle hwnd, uint32_t uid) : m_hwnd(hwnd), m_uid(uid) {}
    ~Item() {
        // The order matters: the thread is told to end and joined before the connection and the
        // wake-up descriptor it uses are closed. After a failed Connect there is no thread, and
        // the parts that were made are still released. This must not run on the bus thread, which
        // cannot join itself; the queued work therefore holds a plain this, not a shared pointer.
        Close();
        if (m_thread.joinable()) m_thread.join();
        if (m_conn) {
            // A private connection has to be closed before its last reference is dropped. Closing
            // it also makes the bus release the item's name, which is how a deleted icon leaves
            // the desktop.
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
        if (m_wake >= 0) ::close(m_wake);
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // Opens the bus connection and starts the bus thread (caller's thread).
    bool Connect() {
        static std::once_flag once;
        // libdbus needs its locking set up before connections are used from several threads, and
        // here each icon has a thread. Once per process is enough.
        std::call_once(once, [] { dbus_threads_init_default(); });
        DBusError err;
        dbus_error_init(&err);
        const std::string address = SessionBusAddress();
        if (address.empty()) {
            SetLastError("no session bus");
            return false;
        }
        // Private, not the shared connection, so that closing this icon's connection cannot cut
        // off another user of the bus in the process, and one thread has it to itself.
        m_conn = dbus_connection_open_private(address.c_str(), &err);
        if (m_conn && !dbus_bus_register(m_conn, &err)) {
            // Registration failed on an open connection. It is released here and set to null, so
            // the destructor does not release it a second time; err is still set and supplies the
            // text below.
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
            m_conn = nullptr;
        }
        if (!m_conn) {
            SetLastError(BusErrorText("no session bus", err));
            return false;
        }
        // A bus that goes away must not end the program.
        dbus_connection_set_exit_on_disconnect(m_conn, FALSE);
        // The filter is installed before the match is requested, so that no notice of a new
        // watcher can arrive without a handler.
        dbus_connection_add_filter(m_conn, &Item::OnFilter, this, nullptr);
        std::string rule = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" +
                           DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + kWatcherName + "'";
        // Given an error to fill, this call waits for the bus's answer, so a refused rule is known
        // here. On this and the later failures the connection is left to the destructor.
        dbus_bus_add_match(m_conn, rule.c_str(), &err);
        if (dbus_error_is_set(&err)) {
            SetLastError(BusErrorText("cannot watch the bus", err));
            return false;
        }
        // Lets other threads interrupt the bus thread's endless poll. Being non-blocking, neither
        // a wake-up nor the read that clears it can hang.
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0) {
            SetLastError("no wake-up descriptor");
            return false;
        }
        // From here on the connection belongs to the new thread; other threads reach it only
        // through Post and Call, until the destructor has joined the thread.
        m_thread = std::thread([this] {
            os::SetCurrentThreadName("cv-tray");
            Run();
        });
        return true;
    }

    // Ends the bus thread's work; calls still queued are answered as failed.
    void Close() {
        {
            // Only sets the flag and wakes the thread, without waiting for it. The wait comes with
            // the destructor, when the last holder lets the item go.
            std::lock_guard<std::mutex> g(m_lock);
            m_closing = true;
        }
        Wake();
    }

    bool Register(const NOTIFYICONDATAW& data) {
        // data is copied into the job, which runs on the bus thread. The caller waits while the
        // bus and the watcher are asked, so this can take as long as they do.
        return Call([this, data] { return DoRegister(data); });
    }
    bool Modify(const NOTIFYICONDATAW& data) {
        return Call([this, data] {
            // The values are kept even when the icon is not registered; only the answer is then
            // false.
            Apply(data);
            return m_registered;
        });
    }
    void SetMenu(std::vector<TrayMenuItem> items) {
        // Not waited for, unlike Register and Modify. Jobs run in the order they were queued, so a
        // menu set before Register is in place when DoRegister looks for one.
        Post([this, items = std::move(items)]() mutable {
            m_menu = std::move(items);
            // GetLayout sends this number with the layout and LayoutUpdated announces it, so the
            // desktop can tell that the layout it holds is out of date. It also rises before
            // registration, when there is nobody to signal.
            ++m_revision;
            if (!m_registered) return;
            DBusMessage* sig = dbus_message_new_signal(kMenuPath, kMenuIface, "LayoutUpdated");
            DBusMessageIter it;
            dbus_message_iter_init_append(sig, &it);
            PutUint(&it, m_revision);
            // Parent 0 is the root: the whole menu is to be read again.
            PutInt(&it, 0);
            dbus_connection_send(m_conn, sig, nullptr);
            dbus_message_unref(sig);
        });
    }
    bool Registered() {
        // Locked because the bus thread sets the flag. The bus thread's own reads need no lock, as
        // no other thread writes it.
        std::lock_guard<std::mutex> g(m_lock);
        return m_registered;
    }
    std::string Name() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_registered ? m_name : std::string();
    }
    bool LastPoint(int& x, int& y) {
        std::lock_guard<std::mutex> g(m_lock);
        // Until the desktop has sent a usable point, x and y stay as the caller had them.
        if (!m_hasPoint) return false;
        x = m_x;
        y = m_y;
        return true;
    }

private:
    void Wake() {
        // An eventfd adds up what is written to it, so several wake-ups before the thread looks
        // become one, and a single read clears them. The thread takes the whole queue each time,
        // so none is lost by that.
        uint64_t one = 1;
        if (m_wake >= 0) (void)!::write(m_wake, &one, sizeof one);
    }
    // False once the bus thread has ended: fn is dropped.
    bool Post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Tested under the same lock as the push. Run sets m_ended under that lock and only
            // with an empty queue, so a job accepted here does get run, and a caller waiting in
            // Call does get its answer.
            if (m_ended) return false;
            m_queue.push_back(std::move(fn));
        }
        Wake();
        return true;
    }
    // Runs fn on the bus thread and waits for its answer (false once closed:
    // another thread may still hold the item a delete has just closed).
    bool Call(std::function<bool()> fn) {
        // Shared because std::function needs a job that can be copied and a promise cannot be.
        // Never use Call on the bus thread: it would wait for a job that only that same thread can
        // run.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = done->get_future();
        if (!Post([this, fn = std::move(fn), done] { done->set_value(IsClosing() ? false : fn()); })) return false;
        return answer.get();
    }
    bool IsClosing() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_closing;
    }

    void Run() {
        for (;;) {
            std::deque<std::function<void()>> work;
            bool closing;
            {
                std::lock_guard<std::mutex> g(m_lock);
                // The queue is taken in one go and run after the lock is released, because the
                // jobs take m_lock themselves, as DoRegister does to publish the name.
                work.swap(m_queue);
                closing = m_closing;
            }
            for (auto& fn : work) fn();
            if (closing) {
                std::lock_guard<std::mutex> g(m_lock);
                // A job may have been queued after the swap above. Another round runs it before
                // the thread ends, so its caller is not left waiting.
                if (!m_queue.empty()) continue;
                m_ended = true;  // nothing is queued after this
                return;
            }
            // Messages already read into libdbus, for instance while a blocking call waited for
            // its reply, no longer make the socket readable. They have to be dispatched before the
            // poll, or they would lie there until the next traffic.
            while (dbus_connection_dispatch(m_conn) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            // The poll below watches the socket for input only, so replies and signals still
            // waiting to go out are sent first.
            dbus_connection_flush(m_conn);
            int fd = -1;
            const bool connected = dbus_connection_get_is_connected(m_conn) && dbus_connection_get_unix_fd(m_conn, &fd);
            // When the bus has gone, only the wake-up descriptor is polled: a dead socket would
            // report itself ready at once, each time, and keep the loop spinning. The thread then
            // still answers queued calls until it is closed.
            pollfd p[2] = {{m_wake, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, connected ? 2 : 1, -1) < 0 && errno != EINTR) {
                std::lock_guard<std::mutex> g(m_lock);
                m_closing = true;  // answers what is queued, then ends
                continue;
            }
            if (p[0].revents & POLLIN) {
                uint64_t n;
                (void)!::read(m_wake, &n, sizeof n);
            }
            // Reads what is there without waiting; the next round dispatches it. Any event counts,
            // not just input, so that a hang-up is noticed by libdbus too.
            if (connected && p[1].revents) dbus_connection_read_write(m_conn, 0);
        }
    }

    // ---- bus thread ----

    void Apply(const NOTIFYICONDATAW& d) {
        bool tip = false, icon = false;
        // Only the fields that uFlags names are taken over; the others keep what an earlier add or
        // change gave them.
        if (d.uFlags & NIF_MESSAGE) m_callbackMsg = d.uCallbackMessage;
        if (d.uFlags & NIF_TIP) {
            std::u16string t(d.szTip, std::char_traits<char16_t>::length(d.szTip) < 128
                                          ? std::char_traits<char16_t>::length(d.szTip)
                                          : 127);
            // Compared before the old text is replaced, so that setting the same tip again sends
            // no signals.
            tip = t != m_tip;
            m_tip = std::move(t);
        }
        if (d.uFlags & NIF_ICON) {
            // An icon destroyed meanwhile leaves the picture as it was.
            if (auto img = GetTrayIconImage(d.hIcon)) {
                // Compares the image objects, not their pixels.
                icon = img != m_image;
                m_image = std::move(img);
            } else if (d.hIcon == 0) {
                icon = m_image != nullptr;
                m_image.reset();
            }
        }
        // Before registration the values are just stored: the desktop does not know the item yet
        // and will read them when it does.
        if (!m_registered) return;
        if (tip) {
            // Title and tooltip are both made from the tip, so a new tip announces both. The
            // signals carry no value; the desktop asks for the properties again.
            Signal(kItemPath, kItemIface, "NewTitle");
            Signal(kItemPath, kItemIface, "NewToolTip");
        }
        if (icon) Signal(kItemPath, kItemIface, "NewIcon");
    }

    void Signal(const char* path, const char* iface, const char* name) {
        DBusMessage* sig = dbus_message_new_signal(path, iface, name);
        dbus_connection_send(m_conn, sig, nullptr);
        dbus_message_unref(sig);
    }

    bool DoRegister(const NOTIFYICONDATAW& data) {
        // Adding an icon that is already there fails. After WM_TASKBARCREATED an owner therefore
        // has to delete the icon before adding it again.
        if (m_registered) return false;
        if (!dbus_connection_get_is_connected(m_conn)) {
            SetLastError("the session bus went away");
            return false;
        }
        DBusError err;
        dbus_error_init(&err);
        // Asked first so that a desktop without a notification area gets its own message. Should a
        // watcher start later, OnFilter tells the window.
        if (!dbus_bus_name_has_owner(m_conn, kWatcherName, &err)) {
            SetLastError(BusErrorText("no StatusNotifierWatcher on the session bus", err));
            return false;
        }
        // Process id and counter, as the item specification has it: process 4242 gets
        // org.kde.StatusNotifierItem-4242-1 for its first attempt. A failed attempt uses up its
        // number, so a retry asks for a new name.
        std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++g_nameCounter);
        int r = dbus_bus_request_name(m_conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        // Any other answer fails, also one without a bus error, such as the name having an owner
        // already; the text then has no detail.
        if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            SetLastError(BusErrorText("cannot claim the item's name", err));
            return false;
        }
        // The paths stay registered on the connection after a refused attempt, and libdbus does
        // not accept the same path twice, so a retry must skip this.
        if (!m_paths) {
            static const DBusObjectPathVTable vtable = {nullptr, &Item::OnMethod, nullptr, nullptr, nullptr, nullptr};
            if (!dbus_connection_register_object_path(m_conn, kItemPath, &vtable, this) ||
                !dbus_connection_register_object_path(m_conn, kMenuPath, &vtable, this)) {
                dbus_bus_release_name(m_conn, name.c_str(), nullptr);
                SetLastError("cannot export the item");
                return false;
            }
            m_paths = true;
        }
        // Must come before the watcher is told: the desktop may read title and picture while the
        // call below is still waiting. As m_registered is still false, no signals go out.
        Apply(data);
        // Without a menu the desktop asks for one with ContextMenu (a right click).
        m_menuExported = !m_menu.empty();
        DBusMessage* call = dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherIface,
                                                         "RegisterStatusNotifierItem");
        DBusMessageIter it;
        dbus_message_iter_init_append(call, &it);
        PutString(&it, name);
        // Not libdbus's own blocking call: that would leave the item's properties unanswered while
        // waiting, and a watcher that reads them before replying would wait for us as we wait for
        // it.
        DBusMessage* reply = CallAnswering(call);
        dbus_message_unref(call);
        if (!reply || dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            // Both failures give the name back, so that no half-added item stays on the bus. The
            // item itself stays in the table, and the next NIM_ADD tries again over the same
            // connection.
            std::string why = "the StatusNotifierWatcher refused the item";
            if (!reply) why = "the StatusNotifierWatcher did not answer";
            else if (const char* e = dbus_message_get_error_name(reply)) why += std::string(": ") + e;
            if (reply) dbus_message_unref(reply);
            dbus_bus_release_name(m_conn, name.c_str(), nullptr);
            SetLastError(why);
            return false;
        }
        dbus_message_unref(reply);
        // Name and flag change together under the lock, so another thread cannot see the icon as
        // registered without its name.
        std::lock_guard<std::mutex> g(m_lock);
        m_name = name;
        m_registered = true;
        return true;
    }

    // A call whose answer may come only after the callee asked us something
    // (a watcher reading the item's properties first): the item's own calls
    // are answered while waiting. The reply, or null after kCallTimeoutMs.
    DBusMessage* CallAnswering(DBusMessage* call) {
        DBusPendingCall* pending = nullptr;
        // pending stays null, even though the send reports success, when the connection is already
        // closed.
        if (!dbus_connection_send_with_reply(m_conn, call, &pending, kCallTimeoutMs) || !pending) return nullptr;
        // One deadline for the whole wait. Messages that arrive in between shorten what is left
        // instead of starting the two seconds afresh; the steady clock keeps clock changes out of
        // it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
        while (!dbus_pending_call_get_completed(pending)) {
            // Repeated in each round because the dispatch below may have queued replies to the
            // watcher's own questions, and the watcher may be waiting for them.
            dbus_connection_flush(m_conn);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int fd = -1;
            if (left.count() <= 0 || !dbus_connection_get_is_connected(m_conn) ||
                !dbus_connection_get_unix_fd(m_conn, &fd))
                break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) > 0) dbus_connection_read_write(m_conn, 0);
            while (dbus_connection_dispatch(m_conn) == DBUS_DISPATCH_DATA_REMAINS) {
            }
        }
        DBusMessage* reply = nullptr;
        // Asked again because the loop also ends early, on a timeout or a lost connection. A call
        // without an answer is cancelled, so a late reply finds no one waiting. A reply that is
        // returned belongs to the caller.
        if (dbus_pending_call_get_completed(pending))
            reply = dbus_pending_call_steal_reply(pending);
        else
            dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
        return reply;
    }

    void PostMouse(uint32_t down, uint32_t up) {
        // No callback message has been given with NIF_MESSAGE, so there is nothing the owner would
        // recognise.
        if (!m_callbackMsg) return;
        // The icon's id goes in the first parameter and the mouse message in the second. The
        // desktop reports a finished click, so press and release are posted together.
        os::PostMessage(m_hwnd, m_callbackMsg, m_uid, intptr_t(down));
        os::PostMessage(m_hwnd, m_callbackMsg, m_uid, intptr_t(up));
    }

    void NotePoint(int x, int y) {
        // The owner's thread reads the point through LastPoint. The callers note it before they
        // post the mouse message, so the window finds the new point when it handles that message.
        std::lock_guard<std::mutex> g(m_lock);
        // (0, 0) is what desktops send when they do not know the point.
        if (x == 0 && y == 0) return;
        m_x = x;
        m_y = y;
        m_hasPoint = true;
    }

    static DBusHandlerResult OnFilter(DBusConnection*, DBusMessage* msg, void* self) {
        auto* item = static_cast<Item*>(self);
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            const char *name = nullptr, *from = nullptr, *to = nullptr;
            // An empty new owner means the watcher has left, and nothing is posted. A new one has
            // an empty item list, so the window is told in the way Windows announces a new
            // taskbar.
            if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from,
                                      DBUS_TYPE_STRING, &to, DBUS_TYPE_INVALID) &&
                std::string(name) == kWatcherName && to && *to) {
                os::PostMessage(item->m_hwnd, WM_TASKBARCREATED, 0, 0);
            }
        }
        // The signal is only looked at, never consumed, so libdbus goes on handling it as usual.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    static DBusHandlerResult OnMethod(DBusConnection*, DBusMessage* msg, void* self) {
        auto* item = static_cast<Item*>(self);
        if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const char* path = dbus_message_get_path(msg);
        // Both object paths lead here with the same item; the path tells menu calls from item
        // calls. A null from either means the method is unknown or its arguments did not fit.
        DBusMessage* reply = path && std::string(path) == kMenuPath ? item->OnMenuCall(msg) : item->OnItemCall(msg);
        if (!reply) reply = dbus_message_new_error(msg, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
        // A method call always gets some reply, an error at least; otherwise the desktop would
        // wait for its timeout.
        dbus_connection_send(item->m_conn, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusMessage* OnIntrospect(DBusMessage* msg, const char* xml) {
        DBusMessage* reply = dbus_message_new_method_return(msg);
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID);
        return reply;
    }

    // Properties.Get / GetAll over one property writer.
    template <class Writer>
    DBusMessage* OnProperties(DBusMessage* msg, const char* iface, const std::vector<std::string>& names,
                              Writer write) {
        const char* member = dbus_message_get_member(msg);
        const char *askedIface = nullptr, *prop = nullptr;
        if (dbus_message_is_method_call(msg, kPropsIface, "Get") &&
            dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &askedIface, DBUS_TYPE_STRING, &prop,
                                  DBUS_TYPE_INVALID)) {
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            // write may fail halfway through a reply, so the reply is thrown away and an error
            // built in its place.
            if (std::string(askedIface) != iface || !write(&it, std::string(prop))) {
                dbus_message_unref(reply);
                return dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "unknown property");
            }
            return reply;
        }
        if (dbus_message_is_method_call(msg, kPropsIface, "GetAll") &&
            dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &askedIface, DBUS_TYPE_INVALID)) {
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            PutContainer(&it, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* arr) {
                // A foreign interface gets an empty dictionary here, whereas Get answers it with
                // an error.
                if (std::string(askedIface) != iface) return;
                for (const std::string& n : names) {
                    PutContainer(arr, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
                        PutString(e, n);
                        // The result is ignored because the key is already written: a name in the
                        // list that write does not know would leave an entry without a value. Keep
                        // the lists and the writers in step.
                        write(e, n);
                    });
                }
            });
            return reply;
        }
        if (member && std::string(member) == "Set")
            return dbus_message_new_error(msg, DBUS_ERROR_PROPERTY_READ_ONLY, "read-only");
        return nullptr;
    }

    // One property of the item as a variant; false for an unknown name.
    bool PutItemProperty(DBusMessageIter* it, const std::string& name) {
        // The item has one text, the tip; it serves as the title and as the tooltip's heading.
        const std::string tip = ZRUtf16ToUtf8(m_tip);
        auto str = [&](const std::string& v) {
            PutContainer(it, DBUS_TYPE_VARIANT, "s", [&](DBusMessageIter* s) { PutString(s, v); });
        };
        if (name == "Category") str("ApplicationStatus");
        else if (name == "Id") str("camvale");
        else if (name == "Title") str(tip);
        else if (name == "Status") str("Active");
        else if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
                 name == "AttentionMovieName" || name == "IconThemePath")
            str("");
        else if (name == "WindowId")
            PutContainer(it, DBUS_TYPE_VARIANT, "i", [&](DBusMessageIter* s) { PutInt(s, 0); });
        else if (name == "ItemIsMenu")
            PutContainer(it, DBUS_TYPE_VARIANT, "b", [&](DBusMessageIter* s) { PutBool(s, false); });
        else if (name == "Menu" && m_menuExported)
            PutContainer(it, DBUS_TYPE_VARIANT, "o", [&](DBusMessageIter* s) { PutPath(s, kMenuPath); });
        else if (name == "IconPixmap")
            PutContainer(it, DBUS_TYPE_VARIANT, "a(iiay)", [&](DBusMessageIter* s) { PutPixmaps(s, m_image.get()); });
        else if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
            PutContainer(it, DBUS_TYPE_VARIANT, "a(iiay)", [&](DBusMessageIter* s) { PutPixmaps(s, nullptr); });
        else if (name == "ToolTip")
            PutContainer(it, DBUS_TYPE_VARIANT, "(sa(iiay)ss)", [&](DBusMessageIter* s) {
                // The tooltip's four parts are icon name, pictures, heading and text. The tip goes
                // in the heading; the rest stays empty.
                PutContainer(s, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
                    PutString(st, "");
                    PutPixmaps(st, nullptr);
                    PutString(st, tip);
                    PutString(st, "");
                });
            });
        else
            return false;
        return true;
    }

    DBusMessage* OnItemCall(DBusMessage* msg) {
        if (dbus_message_is_method_call(msg, kIntrospectIface, "Introspect")) return OnIntrospect(msg, kItemXml);
        if (dbus_message_has_interface(msg, kPropsIface)) {
            std::vector<std::string> names = {
                "Category", "Id", "Title", "Status", "WindowId", "IconName", "IconPixmap", "OverlayIconName",
                "OverlayIconPixmap", "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip",
                "ItemIsMenu", "IconThemePath"};
            // Listed only while PutItemProperty also answers it. Without it the desktop sends
            // ContextMenu on a right click, and the owner can show its own menu.
            if (m_menuExported) names.push_back("Menu");
            return OnProperties(msg, kItemIface, names,
                                [this](DBusMessageIter* it, const std::string& n) { return PutItemProperty(it, n); });
        }
        int32_t x = 0, y = 0;
        // Fills x and y, and fails when the arguments are not two integers. The call then falls
        // through the tests below and is answered as unknown.
        auto point = [&] {
            return dbus_message_get_args(msg, nullptr, DBUS_TYPE_INT32, &x, DBUS_TYPE_INT32, &y, DBUS_TYPE_INVALID);
        };
        if (dbus_message_is_method_call(msg, kItemIface, "Activate") && point()) {
            NotePoint(x, y);
            const uint32_t now = os::GetTickCount();
            // The desktop reports single activations only, so a double click is worked out here.
            // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to
            // 0x10 is 32 ms.
            const bool dbl = m_hasActivated && now - m_lastActivate < kTrayDoubleClickMs;
            // A double click uses up the first click, so three quick activations give down, double
            // click, down, and not two double clicks.
            m_hasActivated = !dbl;
            m_lastActivate = now;
            PostMouse(dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, WM_LBUTTONUP);
        } else if (dbus_message_is_method_call(msg, kItemIface, "SecondaryActivate") && point()) {
            NotePoint(x, y);
            PostMouse(WM_MBUTTONDOWN, WM_MBUTTONUP);
        } else if (dbus_message_is_method_call(msg, kItemIface, "ContextMenu") && point()) {
            NotePoint(x, y);
            PostMouse(WM_RBUTTONDOWN, WM_RBUTTONUP);
        } else if (!dbus_message_is_method_call(msg, kItemIface, "Scroll") &&
                   !dbus_message_is_method_call(msg, kItemIface, "ProvideXdgActivationToken")) {
            return nullptr;
        }
        // Scroll and the activation token also get here: they are accepted with an empty reply and
        // have no effect.
        return dbus_message_new_method_return(msg);
    }

    // ---- menu ----

    // Ids: 0 the root, i + 1 for entry i.
    void PutMenuProps(DBusMessageIter* it, int32_t id) {
        PutContainer(it, DBUS_TYPE_ARRAY, "{sv}", [&](DBusMessageIter* arr) {
            auto entry = [&](const char* key, const char* sig, auto fill) {
                PutContainer(arr, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter* e) {
                    PutString(e, key);
                    PutContainer(e, DBUS_TYPE_VARIANT, sig, fill);
                });
            };
            if (id == 0) {
                entry("children-display", "s", [](DBusMessageIter* v) { PutString(v, "submenu"); });
                return;
            }
            // Relies on ValidId having passed the id; an id beyond the menu would index outside
            // the vector.
            const TrayMenuItem& m = m_menu[size_t(id - 1)];
            // A separator has its type alone; dbusmenu takes label, enabled and visible at their
            // defaults.
            if (m.separator) {
                entry("type", "s", [](DBusMessageIter* v) { PutString(v, "separator"); });
                return;
            }
            entry("label", "s", [&](DBusMessageIter* v) { PutString(v, MenuLabel(m.text)); });
            entry("enabled", "b", [&](DBusMessageIter* v) { PutBool(v, !m.disabled); });
            entry("visible", "b", [](DBusMessageIter* v) { PutBool(v, true); });
        });
    }

    // With three entries, 0 to 3 are valid: the root and entries 0 to 2 of the list. Negative ids
    // are ruled out before the cast would turn them into huge numbers.
    bool ValidId(int32_t id) const { return id >= 0 && size_t(id) <= m_menu.size(); }

    // Writes a node and, for the root, its entries. With two entries a request for node 0 at depth
    // -1 gives the root with the nodes 1 and 2, each with an empty list of children.
    void PutLayoutNode(DBusMessageIter* it, int32_t id, int32_t depth) {
        PutContainer(it, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
            PutInt(st, id);
            PutMenuProps(st, id);
            PutContainer(st, DBUS_TYPE_ARRAY, "v", [&](DBusMessageIter* kids) {
                // The menu is flat, so only the root has children, and depth 0 asks for the node
                // alone. The child array is written even when empty, as the signature demands it.
                if (id != 0 || depth == 0) return;
                for (size_t i = 0; i < m_menu.size(); ++i) {
                    PutContainer(kids, DBUS_TYPE_VARIANT, "(ia{sv}av)",
                                 [&](DBusMessageIter* v) { PutLayoutNode(v, int32_t(i + 1), 0); });
                }
            });
        });
    }

    void MenuClicked(int32_t id) {
        // The desktop may click in a layout that SetMenu has replaced since. Root and unknown ids
        // are dropped, and below also separators and disabled entries.
        if (id <= 0 || !ValidId(id)) return;
        const TrayMenuItem& m = m_menu[size_t(id - 1)];
        if (m.separator || m.disabled) return;
        // Goes as a message of its own, not through the icon's callback message, so menu commands
        // arrive even when the owner has set no callback.
        os::PostMessage(m_hwnd, WM_TRAY_MENUCOMMAND, m.command, intptr_t(m_uid));
    }

    DBusMessage* OnMenuCall(DBusMessage* msg) {
        if (dbus_message_is_method_call(msg, kIntrospectIface, "Introspect")) return OnIntrospect(msg, kMenuXml);
        if (dbus_message_has_interface(msg, kPropsIface)) {
            const std::vector<std::string> names = {"Version", "TextDirection", "Status", "IconThemePath"};
            return OnProperties(msg, kMenuIface, names, [](DBusMessageIter* it, const std::string& n) {
                if (n == "Version")
                    PutContainer(it, DBUS_TYPE_VARIANT, "u", [](DBusMessageIter* v) { PutUint(v, 3); });
                else if (n == "TextDirection")
                    PutContainer(it, DBUS_TYPE_VARIANT, "s", [](DBusMessageIter* v) { PutString(v, "ltr"); });
                else if (n == "Status")
                    PutContainer(it, DBUS_TYPE_VARIANT, "s", [](DBusMessageIter* v) { PutString(v, "normal"); });
                else if (n == "IconThemePath")
                    PutContainer(it, DBUS_TYPE_VARIANT, "as", [](DBusMessageIter* v) {
                        PutContainer(v, DBUS_TYPE_ARRAY, "s", [](DBusMessageIter*) {});
                    });
                else
                    return false;
                return true;
            });
        }
        DBusMessageIter in;
        // False for a call without arguments; the iterator must not be read then, which is why
        // hasArgs comes first in the conditions below.
        const bool hasArgs = dbus_message_iter_init(msg, &in);
        if (dbus_message_is_method_call(msg, kMenuIface, "GetLayout")) {
            int32_t parent = 0, depth = -1;
            if (!hasArgs || !ReadInt(&in, parent) || !dbus_message_iter_next(&in) || !ReadInt(&in, depth) ||
                !ValidId(parent))
                return dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "bad layout request");
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            PutUint(&it, m_revision);
            PutLayoutNode(&it, parent, depth);
            return reply;
        }
        if (dbus_message_is_method_call(msg, kMenuIface, "GetGroupProperties")) {
            std::vector<int32_t> ids;
            if (hasArgs && dbus_message_iter_get_arg_type(&in) == DBUS_TYPE_ARRAY) {
                DBusMessageIter a;
                dbus_message_iter_recurse(&in, &a);
                for (int32_t v; ReadInt(&a, v); dbus_message_iter_next(&a)) ids.push_back(v);
            }
            // An empty list asks for the whole menu: with two entries the ids 0, 1 and 2 are
            // filled in. Unknown ids in a given list are skipped below, not answered with an
            // error.
            if (ids.empty())
                for (size_t i = 0; i <= m_menu.size(); ++i) ids.push_back(int32_t(i));
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            PutContainer(&it, DBUS_TYPE_ARRAY, "(ia{sv})", [&](DBusMessageIter* arr) {
                for (int32_t id : ids) {
                    if (!ValidId(id)) continue;
                    PutContainer(arr, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* st) {
                        PutInt(st, id);
                        PutMenuProps(st, id);
                    });
                }
            });
            return reply;
        }
        if (dbus_message_is_method_call(msg, kMenuIface, "Event")) {
            int32_t id = 0;
            std::string kind;
            if (hasArgs && ReadInt(&in, id) && dbus_message_iter_next(&in) && ReadString(&in, kind) &&
                kind == "clicked")
                MenuClicked(id);
            // Hover, opened and other events, and malformed ones, get the same empty reply as a
            // click.
            return dbus_message_new_method_return(msg);
        }
        if (dbus_message_is_method_call(msg, kMenuIface, "EventGroup")) {
            if (hasArgs && dbus_message_iter_get_arg_type(&in) == DBUS_TYPE_ARRAY) {
                DBusMessageIter a;
                dbus_message_iter_recurse(&in, &a);
                for (; dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&a)) {
                    DBusMessageIter st;
                    dbus_message_iter_recurse(&a, &st);
                    int32_t id = 0;
                    std::string kind;
                    if (ReadInt(&st, id) && dbus_message_iter_next(&st) && ReadString(&st, kind) && kind == "clicked")
                        MenuClicked(id);
                }
            }
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            // The reply lists ids that were not found; it stays empty, also when MenuClicked has
            // dropped one.
            PutContainer(&it, DBUS_TYPE_ARRAY, "i", [](DBusMessageIter*) {});
            return reply;
        }
        if (dbus_message_is_method_call(msg, kMenuIface, "AboutToShow")) {
            int32_t id = -1;
            // The menu is about to open: the owner may bring it up to date.
            if (hasArgs && ReadInt(&in, id) && id == 0) PostMouse(WM_RBUTTONDOWN, WM_RBUTTONUP);
            DBusMessage* reply = dbus_message_new_method_return(msg);
            // Tells the desktop that it need not read the layout again before showing it. When the
            // owner does change the menu in response, SetMenu's LayoutUpdated says so later.
            dbus_bool_t no = FALSE;
            dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &no, DBUS_TYPE_INVALID);
            return reply;
        }
        if (dbus_message_is_method_call(msg, kMenuIface, "AboutToShowGroup")) {
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            PutContainer(&it, DBUS_TYPE_ARRAY, "i", [](DBusMessageIter*) {});
            PutContainer(&it, DBUS_TYPE_ARRAY, "i", [](DBusMessageIter*) {});
            return reply;
        }
        if (dbus_message_is_method_call(msg, kMenuIface, "GetProperty")) {
            int32_t id = 0;
            std::string name;
            if (!hasArgs || !ReadInt(&in, id) || !dbus_message_iter_next(&in) || !ReadString(&in, name) || !ValidId(id))
                return dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "bad property request");
            // The test for id > 0 keeps the root, which has no entry in the list, from indexing at
            // -1.
            const bool sep = id > 0 && m_menu[size_t(id - 1)].separator;
            DBusMessage* reply = dbus_message_new_method_return(msg);
            DBusMessageIter it;
            dbus_message_iter_init_append(reply, &it);
            if (name == "label" && id > 0 && !sep) {
                std::string label = MenuLabel(m_menu[size_t(id - 1)].text);
                PutContainer(&it, DBUS_TYPE_VARIANT, "s", [&](DBusMessageIter* v) { PutString(v, label); });
            } else if (name == "enabled" && id > 0 && !sep) {
                bool on = !m_menu[size_t(id - 1)].disabled;
                PutContainer(&it, DBUS_TYPE_VARIANT, "b", [&](DBusMessageIter* v) { PutBool(v, on); });
            } else if (name == "type" && sep) {
                PutContainer(&it, DBUS_TYPE_VARIANT, "s", [](DBusMessageIter* v) { PutString(v, "separator"); });
            } else {
                dbus_message_unref(reply);
                return dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "unknown property");
            }
            return reply;
        }
        return nullptr;
    }

    const os::WindowHandle m_hwnd;
    const uint32_t m_uid;
    DBusConnection* m_conn = nullptr;
    int m_wake = -1;
    std::thread m_thread;

    // Never held while the table's lock is being requested. The reverse does occur, when NIM_ADD
    // queues the menu, so taking them the other way round could deadlock.
    std::mutex m_lock;  // the queue, the flags and the values other threads read
    std::deque<std::function<void()>> m_queue;
    bool m_closing = false;
    bool m_ended = false;  // the bus thread has returned
    bool m_registered = false;
    std::string m_name;
    bool m_hasPoint = false;
    int m_x = 0, m_y = 0;

    // bus thread only
    bool m_paths = false;
    // Settled at each registration attempt. An icon registered without a menu does not offer one
    // afterwards, even if SetMenu supplies it.
    bool m_menuExported = false;
    uint32_t m_callbackMsg = 0;
    std::u16string m_tip;
    std::shared_ptr<const TrayIconImage> m_image;
    std::vector<TrayMenuItem> m_menu;
    uint32_t m_revision = 1;
    bool m_hasActivated = false;
    uint32_t m_lastActivate = 0;
};

using Key = std::pair<os::WindowHandle, uint32_t>;

// mu guards both maps. It is held for lookups and for queueing the first menu, not while the bus
// is being asked, so a slow watcher does not block the other icons' callers.
struct Area {
    std::mutex mu;
    std::map<Key, std::shared_ptr<Item>> items;
    std::map<Key, std::vector<TrayMenuItem>> menus;
};

Area& A() {
    // Never destroyed, so that the end of the process does not run item destructors, which would
    // join threads while other statics are going away.
    static Area* a = new Area;
    return *a;
}

std::shared_ptr<Item> Find(const Key& key) {
    std::lock_guard<std::mutex> g(A().mu);
    auto it = A().items.find(key);
    // Hands out a shared reference, so the item outlives a NIM_DELETE on another thread for as
    // long as the caller uses it.
    return it == A().items.end() ? nullptr : it->second;
}

}  // namespace

bool Shell_NotifyIconW(uint32_t message, const NOTIFYICONDATAW* data) {
    if (!data) return false;
    const Key key{data->hWnd, data->uID};
    if (message == NIM_ADD) {
        std::shared_ptr<Item> item = Find(key);
        if (!item) {
            // Connected outside the table's lock because the bus may be slow. Two threads may thus
            // both make an item for one key; the later finds the slot taken and uses that one. Its
            // own is destroyed after the lock, declared later, has been released, so joining its
            // thread blocks nobody.
            auto fresh = std::make_shared<Item>(data->hWnd, data->uID);
            if (!fresh->Connect()) return false;
            std::lock_guard<std::mutex> g(A().mu);
            auto& slot = A().items[key];
            if (!slot) {
                slot = fresh;
                // The menu as it is now, not as it was before the connection
                // was made: a menu set meanwhile found no item to tell. Queued
                // under the lock, so a later menu is queued after it.
                fresh->SetMenu(A().menus[key]);
            }
            item = slot;
        }
        // Also reached for an item left by a failed add, which makes it a retry; for one already
        // shown it returns false.
        return item->Register(*data);
    }
    if (message == NIM_MODIFY) {
        std::shared_ptr<Item> item = Find(key);
        return item && item->Modify(*data);
    }
    if (message == NIM_DELETE) {
        std::shared_ptr<Item> item;
        {
            std::lock_guard<std::mutex> g(A().mu);
            auto it = A().items.find(key);
            if (it == A().items.end()) return false;
            item = std::move(it->second);
            A().items.erase(it);
        }
        // Asked before closing. An item whose add had failed is removed too, but the result is
        // false because no icon was showing.
        const bool shown = item->Registered();
        // Needed although the destructor closes as well: another thread may still hold the item,
        // and its calls should fail from now on.
        item->Close();
        return shown;
    }
    return false;
}

bool Shell_SetNotifyIconMenu(os::WindowHandle hWnd, uint32_t uID, const std::vector<TrayMenuItem>& items) {
    const Key key{hWnd, uID};
    std::shared_ptr<Item> item;
    {
        std::lock_guard<std::mutex> g(A().mu);
        // Stored even when there is no icon yet, so that NIM_ADD can pass it on before
        // registering. It stays after NIM_DELETE, and an icon added again gets it back.
        A().menus[key] = items;
        auto it = A().items.find(key);
        if (it != A().items.end()) item = it->second;
    }
    if (item) item->SetMenu(items);
    return true;
}

bool Shell_NotifyIconLastPoint(os::WindowHandle hWnd, uint32_t uID, int& x, int& y) {
    std::shared_ptr<Item> item = Find({hWnd, uID});
    return item && item->LastPoint(x, y);
}

std::string Shell_NotifyIconServiceName(os::WindowHandle hWnd, uint32_t uID) {
    std::shared_ptr<Item> item = Find({hWnd, uID});
    return item ? item->Name() : std::string();
}

std::string Shell_NotifyIconLastError() {
    std::lock_guard<std::mutex> g(Err().mu);
    return Err().text;
}
