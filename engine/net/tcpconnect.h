#pragma once
// Name lookup and the non-blocking TCP connect shared by the threads that own
// their own sockets (the TCP transfer thread, the HTTP client's worker). The
// connect is waited for in short slices of the engine clock, so that a stop
// request or a test's manual clock is seen in time.
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/os/netaddr.h"

// Every IPv4 address of a host (a dotted address gives itself), in network
// byte order and in the resolver's order. False when none was found. The
// engine's name lookups all come here; tests replace them with a host table
// (os::SetHostTableForTest).
inline bool ResolveHostIPv4All(const char* host, std::vector<uint32_t>& out) { return os::ResolveHostIPv4(host, out); }

enum class TcpConnectResult {
    kConnected,
    kRefused,   // refused, reset or closed by the peer at once
    kTimedOut,  // neither accepted nor refused within the time-out
    kStopped,   // the stop test said so
    kError,     // no socket could be made
};

// Connects a new non-blocking TCP socket to ip:port (ip in network order)
// and waits up to timeoutMs of the engine clock. The socket stays
// non-blocking. Returns the socket, or -1 with the reason in *pResult.
int TcpConnectNonBlocking(uint32_t ip, uint16_t port, uint32_t timeoutMs, const std::function<bool()>& stopped,
                          TcpConnectResult* pResult);

// Bytes waiting to be read on a socket; -1 when the socket cannot tell.
int TcpPendingBytes(int fd);
