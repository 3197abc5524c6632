// Feeds an arbitrary byte stream to the framed client/server socket reader
// through a socket pair, written in pieces the second byte chooses, with the
// reader called as a read event would call it. The first byte picks the
// framing: the length field's offset (0-3), width (16 or 32 bits), byte
// order and a value added to it; the servers' form is offset 0, 16 bits in
// network order, nothing added. The packets handed out and the moment the
// connection is dropped must be exactly those that the framing gives.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "engine/core/weakref.h"
#include "engine/net/csocket.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_frames.h"

namespace {

using fuzzcheck::Check;
using fuzzframes::Bytes;
using fuzzframes::Waiting;

struct Sink : CCombineTCPSocketSink {
    std::vector<Bytes> packets;
    int closed = 0;
    void OnRecvPacket(const uint8_t* p, uint32_t n) override { packets.emplace_back(p, p + n); }
    void OnCanSend() override {}
    void OnClose() override { ++closed; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 0x10000) return 0;
    const fuzzframes::Framing fr = fuzzframes::Pick(data[0]);
    const size_t piece = 1 + size_t(data[1]) * 16;
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    Sink sink;
    {
        CWeakFinal<CCombineTCPSocket> s;
        Check(s.SetSocket(sv[0], &sink, fr.offset, fr.width, fr.net, fr.adjust, 1, false));
        const int fd = sv[0];
        for (size_t at = 0; at < n && !sink.closed;) {
            const size_t k = n - at < piece ? n - at : piece;
            Check(::write(sv[1], stream + at, k) == ssize_t(k));
            at += k;
            // Each call takes at least one byte or drops the connection.
            for (size_t turns = 0; !sink.closed && Waiting(fd) > 0; ++turns) {
                Check(turns <= k + 1);
                s.OnRecv();
            }
        }
        std::vector<Bytes> want;
        bool broken = false;
        fuzzframes::Expect(fr, CCombineTCPSocket::kMaxRecvPacket, stream, n, want, broken);
        Check(sink.packets == want);
        Check(sink.closed == (broken ? 1 : 0));
        if (broken) Check(s.GetSocket() == -1);
    }
    ::close(sv[1]);
    return 0;
}
