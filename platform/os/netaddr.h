#pragma once
// The IPv4 addresses of the machine's interfaces, and host name lookup.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

// Addresses (network byte order) of every interface that is up, in the order
// the system lists them; false when the list cannot be read. When a test list
// is installed it is returned instead.
bool GetIPv4Addresses(std::vector<uint32_t>& out);

// A descriptor that turns readable when an interface's IPv4 address, or
// whether it is up, changes (a route netlink socket, non-blocking, closed on
// exec); -1 when the system gives none. The caller closes it.
int OpenAddressChangeWatch();
// Reads every notice waiting on such a descriptor. False when it failed and
// tells no more changes (it should then be closed).
bool DrainAddressChanges(int fd);

// Installs a fixed address list for tests (network byte order); null removes it.
// The caller keeps the vector alive while it is installed.
void SetIPv4AddressesForTest(const std::vector<uint32_t>* list);

// Every IPv4 address of a host (network byte order), each once, in the
// resolver's order. A dotted IPv4 address gives itself without a lookup; a null
// or empty name gives nothing. False when no address was found. Every name
// lookup of the program goes through here.
bool ResolveHostIPv4(const char* host, std::vector<uint32_t>& out);

// A host table that replaces the system's lookup: names compare without regard
// to case, and a name that is not listed fails at once, as an unknown one does.
struct HostEntry {
    std::string name;
    std::vector<uint32_t> addrs;  // network byte order
};
using HostTable = std::vector<HostEntry>;

// Installs a host table for tests; null gives the lookup back to the system.
// Lookups running on other threads keep the table they started with.
void SetHostTableForTest(std::shared_ptr<const HostTable> table);
std::shared_ptr<const HostTable> GetHostTableForTest();

}  // namespace os
