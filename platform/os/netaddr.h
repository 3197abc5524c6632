#pragma once
// The IPv4 addresses of the machine's interfaces.
#include <cstdint>
#include <vector>

namespace os {

// Addresses (network byte order) of every interface that is up, in the order
// the system lists them; false when the list cannot be read. When a test list
// is installed it is returned instead.
bool GetIPv4Addresses(std::vector<uint32_t>& out);

// Installs a fixed address list for tests (network byte order); null removes it.
// The caller keeps the vector alive while it is installed.
void SetIPv4AddressesForTest(const std::vector<uint32_t>* list);

}  // namespace os
