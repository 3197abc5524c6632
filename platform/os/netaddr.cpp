/*
 * Lists the machine's IPv4 addresses, watches them for changes and resolves host names. Test data
 * takes precedence over the system in both lookups: an installed address list replaces the
 * interface scan, and an installed host table replaces getaddrinfo. The change watch only says
 * that something changed; the caller then reads the addresses again with GetIPv4Addresses.
 */
#include "platform/os/netaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace os {

namespace {
std::atomic<const std::vector<uint32_t>*> g_test_list{nullptr};

std::mutex g_table_mu;
std::shared_ptr<const HostTable>& Table() {
    // Allocated once and never destroyed, so threads still resolving while the process exits find
    // it intact.
    static auto* table = new std::shared_ptr<const HostTable>;
    return *table;
}

void AddOnce(std::vector<uint32_t>& out, uint32_t a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
}

bool SystemResolve(const char* host, std::vector<uint32_t>& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr) continue;
        AddOnce(out, reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
    }
    ::freeaddrinfo(res);
    return !out.empty();
}

bool TableResolve(const HostTable& table, const char* host, std::vector<uint32_t>& out) {
    for (const HostEntry& e : table) {
        // The first entry with the name decides, even when its address list is empty; the lookup
        // then fails.
        if (::strcasecmp(e.name.c_str(), host) != 0) continue;
        for (uint32_t a : e.addrs) AddOnce(out, a);
        break;
    }
    return !out.empty();
}
}  // namespace

bool GetIPv4Addresses(std::vector<uint32_t>& out) {
    out.clear();
    if (const std::vector<uint32_t>* list = g_test_list.load()) {
        out = *list;
        return true;
    }
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    for (ifaddrs* p = all; p; p = p->ifa_next) {
        // ifa_addr can be null for an interface without an address.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        if (!(p->ifa_flags & IFF_UP)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        out.push_back(in->sin_addr.s_addr);
    }
    freeifaddrs(all);
    return true;
}

void SetIPv4AddressesForTest(const std::vector<uint32_t>* list) { g_test_list.store(list); }

int OpenAddressChangeWatch() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Subscribes to link changes as well as address changes, so an interface going up or down is
    // noticed too.
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool DrainAddressChanges(int fd) {
    char buf[8192];
    for (;;) {
        // The content of the notices is dropped. An empty queue is the normal way out; end of file
        // or another error returns false.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // Notices lost to a full buffer still tell that something changed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return true;
        return false;
    }
}

bool ResolveHostIPv4(const char* host, std::vector<uint32_t>& out) {
    out.clear();
    if (!host || !*host) return false;
    in_addr dotted{};
    // Tried before the host table, so a dotted address works even when a test table does not list
    // it.
    if (::inet_pton(AF_INET, host, &dotted) == 1) {
        out.push_back(dotted.s_addr);
        return true;
    }
    // The local shared_ptr keeps this table alive through the lookup, even if another thread
    // installs a new one meanwhile.
    if (std::shared_ptr<const HostTable> table = GetHostTableForTest()) return TableResolve(*table, host, out);
    return SystemResolve(host, out);
}

void SetHostTableForTest(std::shared_ptr<const HostTable> table) {
    std::lock_guard<std::mutex> g(g_table_mu);
    Table() = std::move(table);
}

std::shared_ptr<const HostTable> GetHostTableForTest() {
    std::lock_guard<std::mutex> g(g_table_mu);
    return Table();
}

}  // namespace os
