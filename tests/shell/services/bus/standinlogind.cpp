// A stand-in for logind's sleep notices, for the tests of the suspend
// watch, run on a private bus that the program takes for its system bus:
//
//   dbus-run-session -- standinlogind [--no-name]
//
// It owns "org.freedesktop.login1" (unless --no-name) and sends the
// manager's PrepareForSleep signal when told. Prints "ready" once on the
// bus; then one command per line on stdin, one answer line on stdout:
//   address          ok <the bus address>
//   daemon           ok <the bus daemon's process id>
//   sleep | resume   sends PrepareForSleep(true) | PrepareForSleep(false)
//   sleep-to-each    ok N: PrepareForSleep(true) sent to each other connection by name
//   listeners        ok N: connections other than ours and the daemon's
//   claim | release  takes or gives up the name
//   quit
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_stub.h"

namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kIface = "org.freedesktop.login1.Manager";
constexpr int kCallMs = 5000;

DBusConnection* g_conn = nullptr;

using busstub::Answer;

bool Claim() {
    return dbus_bus_request_name(g_conn, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
           DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

DBusMessage* CallBus(const char* member, const char* arg) {
    DBusMessage* m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
    if (arg) dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(g_conn, m, kCallMs, nullptr);
    dbus_message_unref(m);
    return r;
}

std::string Command(const std::string& line) {
    if (line == "address") {
        const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return a ? std::string("ok ") + a : "err none";
    }
    if (line == "daemon") {
        DBusMessage* r = CallBus("GetConnectionUnixProcessID", DBUS_SERVICE_DBUS);
        dbus_uint32_t pid = 0;
        const bool ok = r && dbus_message_get_args(r, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
        if (r) dbus_message_unref(r);
        return ok ? "ok " + std::to_string(pid) : "err none";
    }
    if (line == "sleep" || line == "resume") {
        DBusMessage* s = dbus_message_new_signal(kPath, kIface, "PrepareForSleep");
        dbus_bool_t sleeping = line == "sleep";
        dbus_message_append_args(s, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID);
        const bool sent = dbus_connection_send(g_conn, s, nullptr);
        dbus_message_unref(s);
        dbus_connection_flush(g_conn);
        return sent ? "ok" : "err send";
    }
    if (line == "sleep-to-each") {
        // The same signal sent to each other connection by name, as any
        // process on the bus could send it, not broadcast as logind does.
        DBusMessage* r = CallBus("ListNames", nullptr);
        if (!r) return "err none";
        char** names = nullptr;
        int count = 0;
        int sent = 0;
        if (dbus_message_get_args(r, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count, DBUS_TYPE_INVALID)) {
            const char* self = dbus_bus_get_unique_name(g_conn);
            for (int i = 0; i < count; ++i) {
                if (names[i][0] != ':' || std::strcmp(names[i], self) == 0) continue;
                DBusMessage* s = dbus_message_new_signal(kPath, kIface, "PrepareForSleep");
                dbus_message_set_destination(s, names[i]);
                dbus_bool_t sleeping = TRUE;
                dbus_message_append_args(s, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID);
                if (dbus_connection_send(g_conn, s, nullptr)) ++sent;
                dbus_message_unref(s);
            }
            dbus_free_string_array(names);
        }
        dbus_message_unref(r);
        dbus_connection_flush(g_conn);
        return "ok " + std::to_string(sent);
    }
    if (line == "listeners") {
        DBusMessage* r = CallBus("ListNames", nullptr);
        if (!r) return "err none";
        char** names = nullptr;
        int count = 0;
        int n = 0;
        if (dbus_message_get_args(r, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count, DBUS_TYPE_INVALID)) {
            const char* self = dbus_bus_get_unique_name(g_conn);
            for (int i = 0; i < count; ++i)
                if (names[i][0] == ':' && std::strcmp(names[i], self) != 0) ++n;
            dbus_free_string_array(names);
        }
        dbus_message_unref(r);
        return "ok " + std::to_string(n);
    }
    if (line == "claim") return Claim() ? "ok" : "err taken";
    if (line == "release") {
        dbus_bus_release_name(g_conn, kName, nullptr);
        return "ok";
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    const bool claim = !(argc > 1 && std::strcmp(argv[1], "--no-name") == 0);
    DBusError e;
    dbus_error_init(&e);
    g_conn = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (!g_conn) {
        std::fprintf(stderr, "standinlogind: %s\n", e.message ? e.message : "no bus");
        return 1;
    }
    dbus_connection_set_exit_on_disconnect(g_conn, FALSE);
    if (claim && !Claim()) {
        std::fprintf(stderr, "standinlogind: the name is taken\n");
        return 1;
    }
    return busstub::Run(g_conn, Command);
}
