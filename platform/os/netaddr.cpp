#include "platform/os/netaddr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>

namespace os {

namespace {
std::atomic<const std::vector<uint32_t>*> g_test_list{nullptr};
}

bool GetIPv4Addresses(std::vector<uint32_t>& out) {
    out.clear();
    if (const std::vector<uint32_t>* list = g_test_list.load()) {
        out = *list;
        return true;
    }
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    for (ifaddrs* p = all; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        if (!(p->ifa_flags & IFF_UP)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
        out.push_back(in->sin_addr.s_addr);
    }
    freeifaddrs(all);
    return true;
}

void SetIPv4AddressesForTest(const std::vector<uint32_t>* list) { g_test_list.store(list); }

}  // namespace os
