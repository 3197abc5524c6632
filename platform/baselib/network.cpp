#include "platform/baselib/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "platform/baselib/ownedthreads.h"
#include "platform/baselib/zrtimer.h"
#include "platform/os/clock.h"

namespace {

struct NetState {
    std::mutex mu;
    bool checked = false;
    std::string last;
    // The kernel's notices of link and address changes, subscribed to at the
    // first look and read (without waiting) at each later one: while none
    // came, the interfaces listed last still stand and are not asked for
    // again. -1 when it cannot be had: every look lists them.
    int notices = -1;
    bool listed = false;
    // The watch's thread read a notice since the last look: list again,
    // whether or not the look's own socket has seen it yet.
    bool heard = false;
    std::vector<zr::net::Interface> interfaces;
    bool overridden = false;
    bool overrideUp = false;
    bool overrideChanged = false;
    bool loopbackCounts = false;
};

NetState& N() {
    static NetState* s = new NetState;
    return *s;
}

// A socket that hears the kernel's link and address notices; -1 when none.
int OpenNotices() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads every notice waiting; true when any came (or some were lost, or the
// socket failed: then it is closed and every later look lists).
bool TakeNotices(NetState& s) {
    bool any = false;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::recv(s.notices, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
        // Notices lost (ENOBUFS): the next look lists; anything else ends the socket.
        if (n < 0 && errno == ENOBUFS) return true;
        ::close(s.notices);
        s.notices = -1;
        return true;
    }
}

// The interfaces as they are now: listed afresh on the first look and after
// a notice, the last list otherwise. Called with the state's lock held.
const std::vector<zr::net::Interface>& CurrentInterfaces(NetState& s) {
    if (!s.listed) {
        // Subscribed before the first list, so that no change after it goes unheard.
        s.notices = OpenNotices();
    } else if (s.notices >= 0 && !TakeNotices(s) && !s.heard) {
        return s.interfaces;
    }
    s.heard = false;
    s.interfaces = zr::net::ListInterfaces();
    s.listed = true;
    return s.interfaces;
}

// The watch of changes: a thread asleep on a socket of its own for the
// kernel's notices (and on an eventfd that ends it), which posts each batch
// to the UI thread for the watchers.
struct Watch {
    std::mutex mu;
    std::vector<std::pair<uint64_t, std::function<void(uint32_t)>>> watchers;
    uint64_t next = 0;
    int notices = -1;
    int wake = -1;
    Util::Threads::Id thread = 0;
    bool failed = false;
    bool unavailableForTests = false;
};

Watch& W() {
    static Watch* w = new Watch;
    return *w;
}

// On the UI thread: every watcher still watching now.
void Deliver(uint32_t when) {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(W().mu);
        for (const auto& w : W().watchers) ids.push_back(w.first);
    }
    for (uint64_t id : ids) {
        std::function<void(uint32_t)> fn;
        {
            std::lock_guard<std::mutex> g(W().mu);
            for (const auto& w : W().watchers)
                if (w.first == id) fn = w.second;
        }
        // Unwatched by an earlier watcher's call.
        if (fn) fn(when);
    }
}

// From any thread: tells the watchers, when there are any.
void Tell(uint32_t when) {
    {
        std::lock_guard<std::mutex> g(W().mu);
        if (W().watchers.empty()) return;
    }
    ZRTimer::PostTask([when] { Deliver(when); });
}

// The watch's thread: sleeps until notices come, marks them for the next look
// and tells the watchers. It ends when the last watcher goes, and also when
// woken otherwise (the program's threads joined at its end) or when its socket
// fails: then the watch has failed and the watchers, told once more, poll.
void WatchThread(int notices, int wake) {
    for (;;) {
        pollfd p[2] = {{notices, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        bool any = false, failed = false;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(notices, buf, sizeof buf, MSG_DONTWAIT);
            if (n >= 0) {
                any = true;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Notices lost to a full buffer still tell that something changed.
            any = true;
            if (errno == ENOBUFS) continue;
            failed = true;
            break;
        }
        if (any) {
            std::lock_guard<std::mutex> g(N().mu);
            N().heard = true;
        }
        if (failed) break;
        if (any) Tell(os::GetTickCount());
    }
    {
        std::lock_guard<std::mutex> g(W().mu);
        // Ended by the last Unwatch, which took the socket: nobody to tell.
        if (W().notices != notices) return;
        W().failed = true;
    }
    Tell(os::GetTickCount());
}

}  // namespace

namespace zr::net {

std::vector<Interface> ListInterfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        int fam = a->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        Interface i;
        i.name = a->ifa_name ? a->ifa_name : "";
        i.flags = a->ifa_flags;
        i.family = fam;
        char buf[INET6_ADDRSTRLEN] = {};
        if (fam == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
            i.linkLocal = IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr);
        }
        i.address = buf;
        out.push_back(std::move(i));
    }
    ::freeifaddrs(list);
    return out;
}

bool Evaluate(const std::vector<Interface>& list, std::string* signature, bool loopbackCounts) {
    std::set<std::string> counted;
    for (const auto& i : list) {
        if ((i.flags & IFF_LOOPBACK) && !loopbackCounts) continue;
        if (!(i.flags & IFF_UP) || !(i.flags & IFF_RUNNING)) continue;
        if (i.family != AF_INET && i.family != AF_INET6) continue;
        if (i.linkLocal || i.address.empty()) continue;
        counted.insert(i.name + "/" + i.address);
    }
    if (signature) {
        signature->clear();
        for (const auto& c : counted) *signature += c + ";";
    }
    return !counted.empty();
}

}  // namespace zr::net

int Network_IsNetConnectionOK(int* pChanged) {
    {
        std::lock_guard<std::mutex> g(N().mu);
        if (N().overridden) {
            if (pChanged) *pChanged = N().overrideChanged ? 1 : 0;
            N().overrideChanged = false;
            return N().overrideUp ? 1 : 0;
        }
    }
    std::lock_guard<std::mutex> g(N().mu);
    std::string sig;
    bool up = zr::net::Evaluate(CurrentInterfaces(N()), &sig, N().loopbackCounts);
    bool changed = N().checked && sig != N().last;
    N().checked = true;
    N().last = sig;
    if (pChanged) *pChanged = changed ? 1 : 0;
    return up ? 1 : 0;
}

void Network_SetLoopbackCounts(bool counts) {
    {
        std::lock_guard<std::mutex> g(N().mu);
        if (N().loopbackCounts == counts) return;
        N().loopbackCounts = counts;
    }
    Tell(os::GetTickCount());
}

void Network_SetTestOverride(bool up, bool changed) {
    {
        std::lock_guard<std::mutex> g(N().mu);
        N().overridden = true;
        N().overrideUp = up;
        N().overrideChanged = changed;
    }
    Tell(os::GetTickCount());
}

void Network_ClearTestOverride() {
    {
        std::lock_guard<std::mutex> g(N().mu);
        if (!N().overridden) return;
        N().overridden = false;
    }
    Tell(os::GetTickCount());
}

uint64_t Network_WatchChanges(std::function<void(uint32_t when)> fn) {
    if (!fn) return 0;
    Watch& w = W();
    std::lock_guard<std::mutex> g(w.mu);
    if (w.unavailableForTests) return 0;
    if (!w.thread) {
        // Subscribed here, before the caller's next look, so that no change after it goes unheard.
        const int notices = OpenNotices();
        if (notices < 0) return 0;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            ::close(notices);
            return 0;
        }
        const Util::Threads::Id thread = Util::Threads::Start(
            "cv-netwatch", [notices, wake] { WatchThread(notices, wake); },
            [wake] {
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
            });
        if (!thread) {
            ::close(notices);
            ::close(wake);
            return 0;
        }
        w.notices = notices;
        w.wake = wake;
        w.thread = thread;
        w.failed = false;
    }
    w.watchers.emplace_back(++w.next, std::move(fn));
    return w.next;
}

void Network_UnwatchChanges(uint64_t id) {
    Watch& w = W();
    Util::Threads::Id thread = 0;
    int notices = -1, wake = -1;
    {
        std::lock_guard<std::mutex> g(w.mu);
        auto it = std::find_if(w.watchers.begin(), w.watchers.end(), [id](const auto& e) { return e.first == id; });
        if (it == w.watchers.end()) return;
        w.watchers.erase(it);
        if (!w.watchers.empty()) return;
        std::swap(thread, w.thread);
        std::swap(notices, w.notices);
        std::swap(wake, w.wake);
        w.failed = false;
    }
    // The last watcher gone: the thread ends (Join wakes it) and its socket closes.
    Util::Threads::Join(thread);
    if (notices >= 0) ::close(notices);
    if (wake >= 0) ::close(wake);
}

bool Network_ChangesWatched() {
    std::lock_guard<std::mutex> g(W().mu);
    return !W().failed;
}

void Network_SetNoticesUnavailableForTests(bool unavailable) {
    std::lock_guard<std::mutex> g(W().mu);
    W().unavailableForTests = unavailable;
}
