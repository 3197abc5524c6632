/*
 * Lets one process hold a lock file and take messages from later ones over a Unix socket. The
 * constructor decides the role by trying the lock; the holder then calls Listen, which starts a
 * thread running Listener::Run, and another process calls HandOver. A record travels from
 * EncodeHandOver through the socket to Serve, which decodes it, posts to the windows and answers
 * with one byte. Socket file and listener thread exist only under the lock, so the destructor
 * gives the lock up last.
 */
#include "platform/os/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/os/atomicfile.h"
#include "platform/os/thread.h"
#include "platform/os/wakeup.h"
#include "platform/os/winmsg.h"

namespace os {

namespace {

// Limits shared by both ends. A message takes at most 1+4+8+8+1+255 = 277 bytes, so a record is at
// most 5 + 16 * 277 = 4437 bytes.
constexpr size_t kMaxMessages = 16;
constexpr size_t kMaxRecord = 4 + 1 + kMaxMessages * (1 + 4 + 8 + 8 + 1 + 255);

// Writes the lowest byte first whatever the machine's byte order: the 32-bit value 0x0102 becomes
// 02 01 00 00.
template <class T>
void Put(std::string& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char(uint64_t(v) >> (8 * i)));
}

// Reads what Put wrote. pos must not exceed in.size(), or the unsigned subtraction would wrap; on
// failure pos and v stay as they were.
template <class T>
bool Take(const std::string& in, size_t& pos, T& v) {
    if (in.size() - pos < sizeof(T)) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x |= uint64_t(uint8_t(in[pos + i])) << (8 * i);
    pos += sizeof(T);
    v = T(x);
    return true;
}

// The path must be shorter than sun_path because its terminating zero is copied as well; a longer
// one is refused rather than cut.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits for fd to become ready until the deadline; false on time-out.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The time left is worked out anew on each pass, so interrupted polls do not extend the
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, int(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// Messages past the sixteenth are left out, and names are cut to 255 bytes so that the length fits
// its single byte. One message named "Main" gives 5 + 22 + 4 = 31 bytes.
std::string EncodeHandOver(const std::vector<HandOverMessage>& messages) {
    std::string out = "CVHO";
    size_t n = std::min(messages.size(), kMaxMessages);
    Put<uint8_t>(out, uint8_t(n));
    for (size_t i = 0; i < n; ++i) {
        const auto& m = messages[i];
        Put<uint8_t>(out, uint8_t(m.find));
        Put<uint32_t>(out, m.message);
        Put<uint64_t>(out, m.wParam);
        Put<uint64_t>(out, uint64_t(m.lParam));
        size_t len = std::min<size_t>(m.name.size(), 255);
        Put<uint8_t>(out, uint8_t(len));
        out.append(m.name, 0, len);
    }
    return out;
}

// Accepts only a record that ends exactly at its last message; Serve relies on this to tell a
// partial record from a whole one. On failure messages is left empty, even if some had been read.
bool DecodeHandOver(const std::string& bytes, std::vector<HandOverMessage>& messages) {
    messages.clear();
    if (bytes.size() < 5 || bytes.compare(0, 4, "CVHO") != 0 || bytes.size() > kMaxRecord) return false;
    size_t pos = 4;
    uint8_t n = 0;
    Take(bytes, pos, n);
    if (n > kMaxMessages) return false;
    for (uint8_t i = 0; i < n; ++i) {
        HandOverMessage m;
        uint8_t find = 0, len = 0;
        uint64_t lp = 0;
        // The order of these calls is the record layout. find is checked before it is cast to the
        // enum, and the length before the name is cut out.
        if (!Take(bytes, pos, find) || find > 1 || !Take(bytes, pos, m.message) || !Take(bytes, pos, m.wParam) ||
            !Take(bytes, pos, lp) || !Take(bytes, pos, len) || bytes.size() - pos < len) {
            messages.clear();
            return false;
        }
        m.find = HandOverMessage::Find(find);
        m.lParam = int64_t(lp);
        m.name = bytes.substr(pos, len);
        pos += len;
        messages.push_back(std::move(m));
    }
    if (pos != bytes.size()) {
        messages.clear();
        return false;
    }
    return true;
}

// State shared with the listening thread. posted is atomic because HandedOverCount reads it from
// other threads.
struct SingleInstance::Listener {
    int fd = -1;
    WakeupFd stop;
    std::thread thread;
    std::atomic<uint32_t> posted{0};

    void Serve(int conn) {
        // Only a process of our own user may hand over.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
        // One deadline covers the whole record, so a slow sender cannot occupy the only listening
        // thread by trickling bytes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string record;
        char buf[512];
        for (;;) {
            if (!WaitFd(conn, POLLIN, deadline)) return;
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            record.append(buf, size_t(n));
            if (record.size() > kMaxRecord) return;
            // The record carries no total length and the sender keeps the connection open for the
            // reply, so the end is found by trying to decode after each read.
            std::vector<HandOverMessage> probe;
            if (DecodeHandOver(record, probe)) break;
        }
        std::vector<HandOverMessage> messages;
        if (!DecodeHandOver(record, messages)) return;
        for (const auto& m : messages) {
            WindowHandle w = m.find == HandOverMessage::Find::ByTitle ? FindWindow(nullptr, m.name.c_str())
                                                                      : FindWindow(m.name.c_str(), nullptr);
            if (w && !m.name.empty() && PostMessage(w, m.message, uintptr_t(m.wParam), intptr_t(m.lParam))) {
                posted.fetch_add(1);
            }
        }
        // Confirms that the record was taken, not that a window was found: messages without a
        // matching window are skipped and the reply is still sent.
        char ok = 1;
        (void)!::send(conn, &ok, 1, MSG_NOSIGNAL);
    }

    // Serves one connection at a time. The stop descriptor is checked before the socket, so
    // connections still queued at shutdown are not served.
    void Run() {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || fds[1].revents) return;
            if (fds[0].revents & POLLIN) {
                int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0) {
                    Serve(conn);
                    ::close(conn);
                }
            }
        }
    }
};

// Without a usable folder or name the instance counts as first but has no lock and no paths. A '/'
// in name is refused because it would lead out of the folder.
SingleInstance::SingleInstance(const std::string& name, const std::string& dir) {
    std::string folder = dir.empty() ? UserRuntimeDir() : dir;
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos || !MakeDirs(folder)) {
        first_ = true;
        return;
    }
    lockPath_ = folder + "/" + name + ".lock";
    socketPath_ = folder + "/" + name + ".sock";
    // The descriptor stays open for the object's lifetime, since the lock lives with it; the
    // kernel drops the lock when the process ends, even after a crash. O_CLOEXEC keeps started
    // programs from holding it on.
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        first_ = true;
        return;
    }
    int rc;
    do {
        rc = ::flock(lockFd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    first_ = rc == 0;
}

// The thread is joined before its socket is closed and the listener deleted, as it uses both. The
// socket file is removed while the lock is still held; later, it could be the file of a new first
// instance.
SingleInstance::~SingleInstance() {
    if (listener_) {
        listener_->stop.Signal();
        if (listener_->thread.joinable()) listener_->thread.join();
        ::close(listener_->fd);
        ::unlink(socketPath_.c_str());
        delete listener_;
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::Listen() {
    // A repeated call reports the running listener. An instance that is first without a lock does
    // not listen, because only the lock gives it the right to remove the socket file below.
    if (!first_ || lockFd_ < 0 || listener_) return listener_ != nullptr;
    sockaddr_un addr;
    if (!FillAddress(socketPath_, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // We hold the lock: a socket file left there is a dead instance's.
    ::unlink(socketPath_.c_str());
    // The mode is set between bind and listen: connections are refused until listen, so none gets
    // in under wider permissions.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socketPath_.c_str(), 0600) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    listener_ = new Listener;
    // Set before the thread starts, because Run polls it at once.
    listener_->fd = fd;
    listener_->thread = std::thread([l = listener_] {
        SetCurrentThreadName("cv-instance");
        l->Run();
    });
    return true;
}

uint32_t SingleInstance::HandedOverCount() const { return listener_ ? listener_->posted.load() : 0; }

// True only when the whole record was sent and the byte 1 came back in time. ms limits the wait
// for that reply.
bool SingleInstance::HandOver(const std::vector<HandOverMessage>& messages, uint32_t ms) {
    if (first_ || socketPath_.empty()) return false;
    sockaddr_un addr;
    if (!FillAddress(socketPath_, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string record = EncodeHandOver(messages);
        size_t sent = 0;
        while (sent < record.size()) {
            // send may take only part of the record, so the loop goes on from sent. MSG_NOSIGNAL
            // turns a closed peer into an error instead of a SIGPIPE that could end the process.
            ssize_t n = ::send(fd, record.data() + sent, record.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += size_t(n);
        }
        char reply = 0;
        if (sent == record.size() && WaitFd(fd, POLLIN, deadline) && ::recv(fd, &reply, 1, 0) == 1) ok = reply == 1;
    }
    ::close(fd);
    return ok;
}

}  // namespace os
