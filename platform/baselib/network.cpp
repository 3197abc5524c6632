#include "platform/baselib/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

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
    } else if (s.notices >= 0 && !TakeNotices(s)) {
        return s.interfaces;
    }
    s.interfaces = zr::net::ListInterfaces();
    s.listed = true;
    return s.interfaces;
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
    std::lock_guard<std::mutex> g(N().mu);
    N().loopbackCounts = counts;
}

void Network_SetTestOverride(bool up, bool changed) {
    std::lock_guard<std::mutex> g(N().mu);
    N().overridden = true;
    N().overrideUp = up;
    N().overrideChanged = changed;
}

void Network_ClearTestOverride() {
    std::lock_guard<std::mutex> g(N().mu);
    N().overridden = false;
}
