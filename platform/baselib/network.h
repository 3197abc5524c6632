#pragma once
// Network status: up when an interface other than loopback is up and running
// with an IPv4 or IPv6 address (link-local IPv6 does not count). A program
// whose servers all run on this machine may count the loopback interface too
// (Network_SetLoopbackCounts): for it, a machine without any other network
// still reaches them. Changed when the set of such addresses differs from the
// previous check's. The interfaces are listed at the first check and again
// only once the kernel has told of a link or address change since (its
// notices are read, without waiting, at each check): a check on a quiet
// machine costs one read.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Non-zero when the network is up. *pChanged (when given) is set to non-zero
// when the addresses differ from those of the previous call (never on the
// first call).
int Network_IsNetConnectionOK(int* pChanged);

// Whether an up loopback interface counts as a network (default: no).
void Network_SetLoopbackCounts(bool counts);

// Tells of changes without anyone looking: fn(when) runs on the UI thread
// (posted through ZRTimer::PostTask) after each batch of the kernel's link or
// address notices, read by a thread of its own that sleeps until they come;
// when is the tick count (os::GetTickCount) at which the batch was read. A
// test override or a new loopback rule is told the same way. While no notice
// came since a look, the next look answers as that one did (up the same, not
// changed). Returns the watch's id; 0 when the kernel's notices cannot be had,
// and the network can then only be polled. UI thread only, as is Unwatch.
uint64_t Network_WatchChanges(std::function<void(uint32_t when)> fn);
void Network_UnwatchChanges(uint64_t id);
// False once the watch has failed for good (its socket broke): each watcher
// was told once more and must poll from then on. True while no watch stands.
bool Network_ChangesWatched();
// Tests: the kernel's notices cannot be had (Network_WatchChanges gives 0).
void Network_SetNoticesUnavailableForTests(bool unavailable);

// Tests: answers up/changed from now on instead of looking (changed applies
// to the next call only). Clear goes back to looking.
void Network_SetTestOverride(bool up, bool changed);
void Network_ClearTestOverride();

namespace zr::net {

struct Interface {
    std::string name;
    unsigned flags = 0;   // IFF_* bits
    int family = 0;       // AF_INET, AF_INET6
    std::string address;  // numeric text
    bool linkLocal = false;
};
// The interfaces of the machine (getifaddrs).
std::vector<Interface> ListInterfaces();
// The decision over a list: true when up; *signature gets the sorted set of
// counted addresses. With loopbackCounts an up loopback address counts as well.
bool Evaluate(const std::vector<Interface>& list, std::string* signature, bool loopbackCounts = false);

}  // namespace zr::net
