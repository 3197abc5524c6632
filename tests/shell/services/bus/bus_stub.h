#pragma once
// The loop of the small bus programs the tests run (a tray watcher, a
// stand-in logind): a "ready" line, then one command a line on stdin answered
// with one line on stdout, while the bus connection is read and dispatched
// between them; "quit" (or the end of stdin) closes the connection.
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace busstub {

inline void Answer(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline void DispatchAll(DBusConnection* conn) {
    while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

inline int Run(DBusConnection* conn, const std::function<std::string(const std::string&)>& command) {
    Answer("ready");
    std::string pending;
    for (;;) {
        DispatchAll(conn);
        dbus_connection_flush(conn);
        int fd = -1;
        dbus_connection_get_unix_fd(conn, &fd);
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) dbus_connection_read_write(conn, 0);
        if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
        char buf[1024];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "quit") {
                Answer("ok");
                break;
            }
            Answer(command(line));
            // What the command sent or asked for is taken before the next line.
            DispatchAll(conn);
        }
        if (nl != std::string::npos) break;
    }
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return 0;
}

}  // namespace busstub
