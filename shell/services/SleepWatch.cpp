/*
 * Runs one thread that waits on the system bus and hands sleep and resume notices to a callback.
 * Start creates the thread, and Run connects, installs a filter and a match rule, then alternates
 * between dispatching queued messages and waiting in poll. Stop sets m_stopping, wakes the poll
 * through the eventfd m_wake and joins the thread. The counter and the flags are atomic because
 * they are shared between that thread and its callers.
 */
#include "shell/services/SleepWatch.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/baselib/zrstring.h"
#include "platform/os/thread.h"
#include "shell/services/TraceLog.h"

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSignal = "PrepareForSleep";
// Where the system bus listens when the environment names none.
constexpr const char* kSystemBusDefault = "unix:path=/var/run/dbus/system_bus_socket";

std::string SystemBusAddress() {
    // A variable that is set but empty counts as unset.
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return env && *env ? env : kSystemBusDefault;
}

std::string ErrorText(const DBusError& err) {
    if (!dbus_error_is_set(&err)) return "unknown reason";
    return err.message ? err.message : err.name;
}

}  // namespace

CSystemSleepWatch::CSystemSleepWatch(Notice notice, Status status)
    : m_notice(std::move(notice)), m_status(std::move(status)) {
    // Stays -1 if the eventfd cannot be made, and Start then does nothing, since such a thread
    // could not be woken to stop.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CSystemSleepWatch::~CSystemSleepWatch() {
    // The thread polls m_wake, so it has to be joined before the descriptor is closed.
    Stop();
    if (m_wake >= 0) ::close(m_wake);
}

void CSystemSleepWatch::Start() {
    // A thread that ended by itself stays joinable, so Start begins a new one only after Stop.
    if (m_thread.joinable() || m_wake < 0) return;
    m_stopping = false;
    m_thread = std::thread([this] {
        os::SetCurrentThreadName("cv-sleep");
        Run();
    });
}

// Must not be called from the notice or status function: they run on the watch's thread, which
// would then join itself.
void CSystemSleepWatch::Stop() {
    if (!m_thread.joinable()) return;
    // Set before the write, so the woken loop sees it. The eventfd keeps its count, so a write
    // made before the thread reaches poll still wakes it.
    m_stopping = true;
    uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    m_thread.join();
}

void CSystemSleepWatch::Say(const std::string& line) {
    TraceLogStr(u"SleepWatch", 0, u"CSystemSleepWatch::Run", 2, u"Login", u"%s", CZRStringW::FromUtf8(line));
    if (m_status) m_status(line);
}

void CSystemSleepWatch::Run() {
    static std::once_flag once;
    std::call_once(once, [] { dbus_threads_init_default(); });
    DBusError err;
    dbus_error_init(&err);
    const std::string address = SystemBusAddress();
    // A private connection may be closed here without cutting off other users of libdbus in the
    // process.
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    if (conn && !dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    if (!conn) {
        Say("No suspend notices (no system bus: " + ErrorText(err) + "): the program goes on without them.");
        dbus_error_free(&err);
        return;
    }
    // A bus that goes away must not end the program.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    auto filter = [](DBusConnection*, DBusMessage* msg, void* self) -> DBusHandlerResult {
        if (!dbus_message_is_signal(msg, kManagerIface, kSignal)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // logind broadcasts its notice, which the bus hands on only from the
        // name's owner (the watch's rule); one sent to this connection by
        // name reaches it from whoever sent it, and is no notice.
        if (dbus_message_get_destination(msg)) return DBUS_HANDLER_RESULT_HANDLED;
        dbus_bool_t sleeping = FALSE;
        if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID))
            return DBUS_HANDLER_RESULT_HANDLED;
        auto* watch = static_cast<CSystemSleepWatch*>(self);
        // Counted before the callback runs; a signal without a boolean argument has already been
        // dropped.
        ++watch->m_notices;
        if (watch->m_notice) watch->m_notice(sleeping != FALSE);
        return DBUS_HANDLER_RESULT_HANDLED;
    };
    // Installed before the match rule, so the first signal the rule lets through already finds its
    // handler.
    dbus_connection_add_filter(conn, filter, this, nullptr);
    const std::string rule = std::string("type='signal',sender='") + kLogindName + "',path='" + kLogindPath +
                             "',interface='" + kManagerIface + "',member='" + kSignal + "'";
    // Given an error to fill, the call waits for the bus's reply, so a refusal is known on the
    // next line.
    dbus_bus_add_match(conn, rule.c_str(), &err);
    if (dbus_error_is_set(&err)) {
        Say("No suspend notices (the system bus refused the watch: " + ErrorText(err) +
            "): the program goes on without them.");
        dbus_error_free(&err);
    } else {
        // The match follows the name: a logind that starts later is heard.
        if (!dbus_bus_name_has_owner(conn, kLogindName, nullptr))
            Say("No logind on the system bus: no suspend notices until it starts.");
        else
            Say("Suspend notices come from logind on the system bus.");
        m_listening = true;
        // Dispatching comes before poll because messages may already be queued in libdbus, for
        // instance during the calls above; the socket would not show them and they would wait for
        // the next traffic.
        while (!m_stopping) {
            // Everything the bus sent is read and dispatched, whatever it is.
            while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            dbus_connection_flush(conn);
            int fd = -1;
            if (!dbus_connection_get_is_connected(conn) || !dbus_connection_get_unix_fd(conn, &fd)) {
                Say("The system bus went away: no more suspend notices.");
                break;
            }
            // There is no timeout: the thread sleeps until Stop writes to m_wake or the bus socket
            // has something.
            pollfd p[2] = {{m_wake, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[0].revents & POLLIN) {
                // Reading sets the counter back to zero; otherwise m_wake would stay readable and
                // each poll would return at once.
                uint64_t n;
                (void)!::read(m_wake, &n, sizeof n);
            }
            // Any event counts, a hang-up too: the read lets libdbus notice the lost connection,
            // which the check at the top of the next round reports. A timeout of 0 keeps it from
            // blocking.
            if (p[1].revents) dbus_connection_read_write(conn, 0);
        }
        m_listening = false;
    }
    // The filter holds this as a plain pointer, so it goes first. A private connection has to be
    // closed before its last reference is dropped.
    dbus_connection_remove_filter(conn, filter, this);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}
