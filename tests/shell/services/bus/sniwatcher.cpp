// A small StatusNotifierWatcher for the tray tests, run on a private bus:
//
//   dbus-run-session -- sniwatcher [--no-name | --ask-first | --screensaver]
//
// It owns "org.kde.StatusNotifierWatcher" (unless --no-name), records the
// items that register and go away, and drives them as a desktop would. With
// --ask-first it reads an item's "Title" before it answers its registration
// (logged as title:<text>), as some desktops do. With --screensaver it also
// owns the desktop's screensaver names ("org.freedesktop.ScreenSaver",
// "org.gnome.ScreenSaver") and answers and counts every call made to them.
// Prints "ready" once on the bus; then one command per line on stdin, one
// answer line on stdout ("ok ..." or "err ..."):
//   address            ok <the bus address>
//   daemon             ok <the bus daemon's process id>
//   claim | release    takes or gives up the watcher name
//   items              ok N name...          registered items
//   log                ok event...           reg:<name> and unreg:<name> in order
//   activate X Y | context X Y | secondary X Y    calls the newest item
//   prop NAME          ok <value>: Title, Status, Id and Menu as text,
//                      ToolTip as its title, IconPixmap as WxH:<hash> per
//                      pixmap, space-separated (WxH:bad<n> when its n bytes
//                      are not W x H x 4), or none
//   menu               ok id:label:enabled|id:-|...   (the menu's top level)
//   abouttoshow        calls AboutToShow(0)
//   click ID           sends Event(ID, "clicked")
//   signals            ok icon=N tooltip=N title=N layout=N
//   screensaver        ok N member...        the calls to the screensaver
//   quit
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bus_stub.h"

namespace {

// Serves both as the bus name to own and as the interface of the calls and signals, so the two
// cannot drift apart.
constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
// The longest wait for one blocking call, in milliseconds. While it lasts no command is read and
// no handler runs.
constexpr int kCallMs = 5000;

// The one connection, used by the handlers and the commands alike on a single thread. main opens
// it, and busstub::Run closes and releases it at the end.
DBusConnection* g_conn = nullptr;
bool g_askFirst = false;
// Registered names, oldest first, so the back is the item the commands drive. A name that
// registers twice is listed twice.
std::vector<std::string> g_items;
std::vector<std::string> g_log;
// Counts since the start of the program. No command resets them, so a test that wants the effect
// of one step compares two readings.
int g_icon = 0, g_tooltip = 0, g_title = 0, g_layout = 0;

using busstub::Answer;

// Strings are passed to libdbus as the address of a pointer, hence p, and the text is copied into
// the message. The signal needs no wait for an answer; Run flushes the connection before it polls
// again.
void Signal(const char* member, const std::string& item) {
    DBusMessage* s = dbus_message_new_signal(kPath, kName, member);
    const char* p = item.c_str();
    dbus_message_append_args(s, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    dbus_connection_send(g_conn, s, nullptr);
    dbus_message_unref(s);
}

// Called for any name that leaves the bus, so a name that is not in the list passes without a log
// entry or a signal. One call removes one entry, the oldest with that name.
void Drop(const std::string& name) {
    for (size_t i = 0; i < g_items.size(); ++i) {
        if (g_items[i] != name) continue;
        g_items.erase(g_items.begin() + long(i));
        g_log.push_back("unreg:" + name);
        Signal("StatusNotifierItemUnregistered", name);
        return;
    }
}

// Answers the calls on the watcher's path. Each branch for a method call sets exactly one reply,
// which is sent and released at the end; anything that is not a method call is passed on.
DBusHandlerResult OnWatcher(DBusConnection*, DBusMessage* msg, void*) {
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage* reply = nullptr;
    const char* arg = nullptr;
    // A registration whose first argument is no string fails the second condition and ends in the
    // unknown-method error below.
    if (dbus_message_is_method_call(msg, kName, "RegisterStatusNotifierItem") &&
        dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        // An item may register with an object path instead of a name; then the sender's unique
        // name stands for it. From ":1.7", "/StatusNotifierItem" is listed as ":1.7", while
        // "org.example.Item" is listed as it is. This is the name Drop later compares with the one
        // that left the bus.
        std::string service = arg[0] == '/' ? dbus_message_get_sender(msg) : arg;
        if (g_askFirst) {
            DBusMessage* get = dbus_message_new_method_call(service.c_str(), "/StatusNotifierItem",
                                                            DBUS_INTERFACE_PROPERTIES, "Get");
            const char* iface = "org.kde.StatusNotifierItem";
            const char* prop = "Title";
            dbus_message_append_args(get, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
            // The item still waits for the answer to its registration here, so one that cannot
            // serve calls meanwhile holds this up until the time limit. Other messages that arrive
            // during the wait stay queued for the next dispatch.
            DBusMessage* r = dbus_connection_send_with_reply_and_block(g_conn, get, kCallMs, nullptr);
            dbus_message_unref(get);
            // Stands for no answer, be it a timeout or an error reply. An answer that holds
            // something other than a string is logged as an empty title.
            std::string title = "-";
            if (r) {
                DBusMessageIter it, v;
                dbus_message_iter_init(r, &it);
                dbus_message_iter_recurse(&it, &v);
                const char* t = nullptr;
                if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&v, &t);
                title = t ? t : "";
                dbus_message_unref(r);
            }
            g_log.push_back("title:" + title);
        }
        // The title entry is already in the log, so with --ask-first the order reads title:<text>,
        // then reg:<name>. The signal is queued before the reply to the item.
        g_items.push_back(service);
        g_log.push_back("reg:" + service);
        Signal("StatusNotifierItemRegistered", service);
        reply = dbus_message_new_method_return(msg);
    } else if (dbus_message_is_method_call(msg, kName, "RegisterStatusNotifierHost")) {
        reply = dbus_message_new_method_return(msg);
    } else if (dbus_message_is_method_call(msg, DBUS_INTERFACE_PROPERTIES, "Get")) {
        // Both stay null when the arguments do not fit; the name then becomes empty and takes the
        // last branch.
        const char *iface = nullptr, *prop = nullptr;
        dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
        reply = dbus_message_new_method_return(msg);
        DBusMessageIter it, v;
        dbus_message_iter_init_append(reply, &it);
        std::string p = prop ? prop : "";
        if (p == "RegisteredStatusNotifierItems") {
            // The signature given for the variant must match what is put inside it. Containers
            // close from the inside out: the array in this branch, the variant after the last one.
            dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "as", &v);
            DBusMessageIter a;
            dbus_message_iter_open_container(&v, DBUS_TYPE_ARRAY, "s", &a);
            for (const auto& s : g_items) {
                const char* c = s.c_str();
                dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &c);
            }
            dbus_message_iter_close_container(&v, &a);
        } else if (p == "IsStatusNotifierHostRegistered") {
            dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &v);
            dbus_bool_t yes = TRUE;
            dbus_message_iter_append_basic(&v, DBUS_TYPE_BOOLEAN, &yes);
        } else {
            // A property this watcher does not know is answered with the number 0, not with an
            // error.
            dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &v);
            int32_t zero = 0;
            dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
        }
        dbus_message_iter_close_container(&it, &v);
    } else {
        reply = dbus_message_new_error(msg, DBUS_ERROR_UNKNOWN_METHOD, "unknown");
    }
    dbus_connection_send(g_conn, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// The members called, in order over all the screensaver paths together. The length of this list
// also supplies the cookies.
std::vector<std::string> g_screensaver;

// Every call to the screensaver's objects is answered (Inhibit with a
// cookie, the rest with nothing) and counted.
DBusHandlerResult OnScreenSaver(DBusConnection*, DBusMessage* msg, void*) {
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* member = dbus_message_get_member(msg);
    g_screensaver.push_back(member ? member : "-");
    DBusMessage* reply = dbus_message_new_method_return(msg);
    if (member && std::strcmp(member, "Inhibit") == 0) {
        // The call was added to the list just above, so a cookie is at least 1 and differs from
        // those before it: Inhibit, UnInhibit, Inhibit hand out 1 and then 3.
        dbus_uint32_t cookie = uint32_t(g_screensaver.size());
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
    }
    dbus_connection_send(g_conn, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// A filter sees messages before the object path handlers do. It just takes notes and returns "not
// yet handled" on every path, as claiming a message would keep it from OnWatcher.
DBusHandlerResult OnFilter(DBusConnection*, DBusMessage* msg, void*) {
    if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        // The signal carries a name, its old owner and its new owner. An empty new owner means the
        // name has left the bus: (":1.7", ":1.7", "") drops the item, while a name that appears or
        // changes hands is ignored.
        const char *name = nullptr, *from = nullptr, *to = nullptr;
        if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &from, DBUS_TYPE_STRING,
                                  &to, DBUS_TYPE_INVALID) &&
            to && !*to)
            Drop(name);
    } else if (dbus_message_is_signal(msg, "org.kde.StatusNotifierItem", "NewIcon")) {
        // The four counters take signals from whichever connection sent them, not just from the
        // newest item.
        ++g_icon;
    } else if (dbus_message_is_signal(msg, "org.kde.StatusNotifierItem", "NewToolTip")) {
        ++g_tooltip;
    } else if (dbus_message_is_signal(msg, "org.kde.StatusNotifierItem", "NewTitle")) {
        ++g_title;
    } else if (dbus_message_is_signal(msg, "com.canonical.dbusmenu", "LayoutUpdated")) {
        ++g_layout;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Without queueing, a taken name is a failure at once and not a place in line behind its owner.
// Claiming a name already held counts as success, so the command may be repeated.
bool Claim() {
    int r = dbus_bus_request_name(g_conn, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
    return r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || r == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
}

// A call to the newest item; the reply (null on failure, err set).
DBusMessage* CallItem(const char* path, const char* iface, const char* member,
                      void (*fill)(DBusMessageIter*, void*), void* arg, std::string& err) {
    // The one place where the commands reach an item. The fill function appends the arguments,
    // with arg passed through to it, and the caller has to release the reply it gets.
    if (g_items.empty()) {
        err = "no item";
        return nullptr;
    }
    DBusMessage* m = dbus_message_new_method_call(g_items.back().c_str(), path, iface, member);
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    if (fill) fill(&it, arg);
    DBusError e;
    dbus_error_init(&e);
    // This blocks until the item answers, so the item must be served by another process. An error
    // reply comes back as null with e set. Signals the item sends meanwhile are queued, and Run
    // dispatches them after printing this command's answer, ahead of the next line.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(g_conn, m, kCallMs, &e);
    dbus_message_unref(m);
    if (!reply) {
        err = e.message ? e.message : "call failed";
        dbus_error_free(&e);
    }
    return reply;
}

// 32-bit FNV-1a: xor with the byte, then multiply, with unsigned overflow wrapping as the method
// needs. A test that compares hashes must feed the same bytes in the same order. No bytes at all
// give "811c9dc5", the start value.
std::string Hash(const unsigned char* p, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", h);
    return buf;
}

// Reads the value at the iterator without moving it. A type not handled here becomes "?", so an
// odd property shows in the answer and does not end the command.
std::string Text(DBusMessageIter* v) {
    int t = dbus_message_iter_get_arg_type(v);
    if (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(v, &s);
        return s ? s : "";
    }
    if (t == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(v, &b);
        return b ? "1" : "0";
    }
    if (t == DBUS_TYPE_INT32) {
        int32_t i = 0;
        dbus_message_iter_get_basic(v, &i);
        return std::to_string(i);
    }
    return "?";
}

std::string Prop(const std::string& name) {
    // The fill function is a plain function pointer, so its lambda cannot capture; this pair
    // carries the two strings through the void pointer. It outlives the call, as CallItem returns
    // after the arguments are appended.
    struct Arg {
        const char* iface;
        const char* name;
    } arg{"org.kde.StatusNotifierItem", name.c_str()};
    std::string err;
    DBusMessage* reply = CallItem(
        "/StatusNotifierItem", DBUS_INTERFACE_PROPERTIES, "Get",
        [](DBusMessageIter* it, void* a) {
            auto* x = static_cast<Arg*>(a);
            dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &x->iface);
            dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &x->name);
        },
        &arg, err);
    if (!reply) return "err " + err;
    DBusMessageIter it, v;
    dbus_message_iter_init(reply, &it);
    // The answer to a property Get is a variant, so the value itself lies one level down.
    dbus_message_iter_recurse(&it, &v);
    std::string out;
    if (name == "IconPixmap") {
        DBusMessageIter arr, st, bytes;
        dbus_message_iter_recurse(&v, &arr);
        // An empty array has no first struct. The loop below then does not run, and the answer is
        // "ok none".
        if (dbus_message_iter_get_arg_type(&arr) != DBUS_TYPE_STRUCT) out = "none";
        for (; dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&arr)) {
            dbus_message_iter_recurse(&arr, &st);
            int32_t w = 0, h = 0;
            dbus_message_iter_get_basic(&st, &w);
            dbus_message_iter_next(&st);
            dbus_message_iter_get_basic(&st, &h);
            dbus_message_iter_next(&st);
            dbus_message_iter_recurse(&st, &bytes);
            const unsigned char* p = nullptr;
            int n = 0;
            // Expects an iterator that already stands inside the array. The pointer it sets leads
            // into the reply and is no copy, so the hash is made before the reply is released.
            dbus_message_iter_get_fixed_array(&bytes, &p, &n);
            if (!out.empty()) out += ' ';
            // The size is compared in 64 bits so that a huge width and height cannot overflow. A
            // 22x22 pixmap needs 1936 bytes and then prints its hash; with 1900 bytes it prints
            // 22x22:bad1900.
            out += std::to_string(w) + "x" + std::to_string(h) + ":" +
                   (int64_t(n) == int64_t(w) * h * 4 ? Hash(p, n) : "bad" + std::to_string(n));
        }
    } else if (name == "ToolTip") {
        DBusMessageIter st;
        dbus_message_iter_recurse(&v, &st);
        dbus_message_iter_next(&st);  // icon name
        dbus_message_iter_next(&st);  // pixmaps
        out = Text(&st);
    } else {
        out = Text(&v);
    }
    dbus_message_unref(reply);
    return "ok " + out;
}

std::string Menu() {
    std::string err;
    DBusMessage* reply = CallItem(
        "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
        [](DBusMessageIter* it, void*) {
            // Parent 0 is the root of the menu and depth -1 asks for the whole tree, though just
            // the top level is printed.
            int32_t parent = 0, depth = -1;
            dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &parent);
            dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &depth);
            DBusMessageIter a;
            // The empty list of property names asks for all properties. The array must still be
            // opened and closed, or the call would lack its third argument.
            dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &a);
            dbus_message_iter_close_container(it, &a);
        },
        nullptr, err);
    if (!reply) return "err " + err;
    DBusMessageIter it, root, kids;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_next(&it);  // revision
    dbus_message_iter_recurse(&it, &root);
    dbus_message_iter_next(&root);  // id
    dbus_message_iter_next(&root);  // properties
    dbus_message_iter_recurse(&root, &kids);
    std::string out;
    // Each child is a variant around a struct of id, properties and children, hence the two steps
    // down before the id is read.
    for (; dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_VARIANT; dbus_message_iter_next(&kids)) {
        DBusMessageIter v, node, props;
        dbus_message_iter_recurse(&kids, &v);
        dbus_message_iter_recurse(&v, &node);
        int32_t id = 0;
        dbus_message_iter_get_basic(&node, &id);
        dbus_message_iter_next(&node);
        dbus_message_iter_recurse(&node, &props);
        // An entry that says nothing about being enabled counts as enabled, since menus may leave
        // out properties that have their default value.
        std::string label, enabled = "1";
        bool sep = false;
        // A dictionary entry is a key followed by a variant, so the value takes one more step down
        // than the key. Properties other than these three are skipped.
        for (; dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&props)) {
            DBusMessageIter e, val;
            dbus_message_iter_recurse(&props, &e);
            std::string key = Text(&e);
            dbus_message_iter_next(&e);
            dbus_message_iter_recurse(&e, &val);
            if (key == "label") label = Text(&val);
            if (key == "enabled") enabled = Text(&val);
            if (key == "type" && Text(&val) == "separator") sep = true;
        }
        if (!out.empty()) out += "|";
        // An enabled entry 1, a separator 2 and a disabled entry 3 give "1:Open:1|2:-|3:Quit:0". A
        // separator's label and state are left out.
        out += std::to_string(id) + ":" + (sep ? std::string("-") : label + ":" + enabled);
    }
    dbus_message_unref(reply);
    return "ok " + out;
}

// Splits the line at white space and gives back one line without its end, which Run adds. A
// command that checks its word count and gets the wrong number falls through to "err unknown"; the
// others ignore extra words.
std::string Command(const std::string& line) {
    std::istringstream ss(line);
    std::vector<std::string> w;
    for (std::string s; ss >> s;) w.push_back(s);
    if (w.empty()) return "err empty";
    std::string err;
    if (w[0] == "screensaver") {
        std::string out = "ok " + std::to_string(g_screensaver.size());
        for (const std::string& m : g_screensaver) out += " " + m;
        return out;
    }
    if (w[0] == "address") {
        // dbus-run-session sets this variable for the program it starts, so it names the private
        // bus.
        const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return a ? std::string("ok ") + a : "err none";
    }
    if (w[0] == "daemon") {
        DBusMessage* m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                      "GetConnectionUnixProcessID");
        // The bus is asked about its own name, so the process id in the answer is the daemon's. A
        // missing or unfitting reply gives "err no pid", and pid is not read then.
        const char* bus = DBUS_SERVICE_DBUS;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &bus, DBUS_TYPE_INVALID);
        DBusMessage* r = dbus_connection_send_with_reply_and_block(g_conn, m, kCallMs, nullptr);
        dbus_message_unref(m);
        dbus_uint32_t pid = 0;
        const bool ok = r && dbus_message_get_args(r, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
        if (r) dbus_message_unref(r);
        return ok ? "ok " + std::to_string(pid) : "err no pid";
    }
    if (w[0] == "claim") return Claim() ? "ok" : "err claim";
    if (w[0] == "release") {
        // The result is not looked at, so the answer is "ok" even when the name was not held. The
        // items and the log stay as they are.
        dbus_bus_release_name(g_conn, kName, nullptr);
        return "ok";
    }
    if (w[0] == "items") {
        std::string out = "ok " + std::to_string(g_items.size());
        for (const auto& s : g_items) out += " " + s;
        return out;
    }
    if (w[0] == "log") {
        std::string out = "ok";
        for (const auto& s : g_log) out += " " + s;
        return out;
    }
    if ((w[0] == "activate" || w[0] == "context" || w[0] == "secondary") && w.size() == 3) {
        // Text that is no number becomes 0. The array is passed as arg, and the lambda appends its
        // two values in order.
        int32_t xy[2] = {std::atoi(w[1].c_str()), std::atoi(w[2].c_str())};
        const char* member = w[0] == "activate" ? "Activate" : w[0] == "context" ? "ContextMenu" : "SecondaryActivate";
        DBusMessage* r = CallItem(
            "/StatusNotifierItem", "org.kde.StatusNotifierItem", member,
            [](DBusMessageIter* it, void* a) {
                auto* p = static_cast<int32_t*>(a);
                dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &p[0]);
                dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &p[1]);
            },
            xy, err);
        if (!r) return "err " + err;
        dbus_message_unref(r);
        return "ok";
    }
    if (w[0] == "prop" && w.size() == 2) return Prop(w[1]);
    if (w[0] == "menu") return Menu();
    if (w[0] == "abouttoshow") {
        DBusMessage* r = CallItem(
            "/MenuBar", "com.canonical.dbusmenu", "AboutToShow",
            [](DBusMessageIter* it, void*) {
                int32_t id = 0;
                dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &id);
            },
            nullptr, err);
        if (!r) return "err " + err;
        // What the item answers is not looked at; getting a reply within the time limit is enough
        // for "ok".
        dbus_message_unref(r);
        return "ok";
    }
    if (w[0] == "click" && w.size() == 2) {
        int32_t id = std::atoi(w[1].c_str());
        DBusMessage* r = CallItem(
            "/MenuBar", "com.canonical.dbusmenu", "Event",
            [](DBusMessageIter* it, void* a) {
                const char* kind = "clicked";
                dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, static_cast<int32_t*>(a));
                dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &kind);
                DBusMessageIter v;
                // The event call takes four arguments: the entry's id, the kind, a variant of data
                // and a time stamp. A click needs no data, but the variant must hold something, so
                // it gets a 0.
                dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "i", &v);
                int32_t zero = 0;
                dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
                dbus_message_iter_close_container(it, &v);
                uint32_t ts = 0;
                dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &ts);
            },
            &id, err);
        if (!r) return "err " + err;
        dbus_message_unref(r);
        return "ok";
    }
    if (w[0] == "signals") {
        return "ok icon=" + std::to_string(g_icon) + " tooltip=" + std::to_string(g_tooltip) +
               " title=" + std::to_string(g_title) + " layout=" + std::to_string(g_layout);
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    // Just the first argument is looked at, so the three options exclude one another.
    const bool claim = !(argc > 1 && std::strcmp(argv[1], "--no-name") == 0);
    g_askFirst = argc > 1 && std::strcmp(argv[1], "--ask-first") == 0;
    const bool screensaver = argc > 1 && std::strcmp(argv[1], "--screensaver") == 0;
    DBusError e;
    dbus_error_init(&e);
    // A private connection, because Run closes it at the end, and libdbus does not allow a shared
    // connection to be closed that way.
    g_conn = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (!g_conn) {
        std::fprintf(stderr, "sniwatcher: %s\n", e.message ? e.message : "no bus");
        return 1;
    }
    // A connection from the bus functions would by default end the process when the bus goes away.
    // With that off, the command loop goes on until "quit" or the end of stdin.
    dbus_connection_set_exit_on_disconnect(g_conn, FALSE);
    static const DBusObjectPathVTable vtable = {nullptr, &OnWatcher, nullptr, nullptr, nullptr, nullptr};
    dbus_connection_register_object_path(g_conn, kPath, &vtable, nullptr);
    dbus_connection_add_filter(g_conn, &OnFilter, nullptr, nullptr);
    // With no error argument these calls do not wait for the daemon. They go out on the same
    // connection ahead of the name request, so the rules are in force before an item can see the
    // watcher and register.
    dbus_bus_add_match(g_conn, "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'", nullptr);
    dbus_bus_add_match(g_conn, "type='signal',interface='org.kde.StatusNotifierItem'", nullptr);
    dbus_bus_add_match(g_conn, "type='signal',interface='com.canonical.dbusmenu'", nullptr);
    // A failure here ends the program before Run prints "ready", so the starting test sees no such
    // line.
    if (claim && !Claim()) {
        std::fprintf(stderr, "sniwatcher: the watcher name is taken\n");
        return 1;
    }
    if (screensaver) {
        static const DBusObjectPathVTable saver = {nullptr, &OnScreenSaver, nullptr, nullptr, nullptr, nullptr};
        // One handler serves all three paths, so the screensaver command reports their calls as
        // one list.
        for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver", "/org/gnome/ScreenSaver"})
            dbus_connection_register_object_path(g_conn, path, &saver, nullptr);
        // Both names must be new to the bus. This connection has not asked for them before, so
        // anything but primary owner means that another program holds the name.
        for (const char* name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"})
            if (dbus_bus_request_name(g_conn, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
                std::fprintf(stderr, "sniwatcher: %s is taken\n", name);
                return 1;
            }
    }
    // Run releases the connection before it returns, so nothing may use g_conn after this.
    return busstub::Run(g_conn, Command);
}
