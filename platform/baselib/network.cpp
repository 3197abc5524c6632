#include "platform/baselib/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace {

struct NetState {
    std::mutex mu;
    bool checked = false;
    std::string last;
    bool overridden = false;
    bool overrideUp = false;
    bool overrideChanged = false;
    bool loopbackCounts = false;
};

NetState& N() {
    static NetState* s = new NetState;
    return *s;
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
    bool loopbackCounts;
    {
        std::lock_guard<std::mutex> g(N().mu);
        loopbackCounts = N().loopbackCounts;
    }
    std::string sig;
    bool up = zr::net::Evaluate(zr::net::ListInterfaces(), &sig, loopbackCounts);
    std::lock_guard<std::mutex> g(N().mu);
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
