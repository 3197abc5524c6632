// Feeds an arbitrary byte stream to the framed client/server socket reader
// through a socket pair, written in pieces the second byte chooses, with the
// reader called as a read event would call it. The first byte picks the
// framing: the length field's offset (0-3), width (16 or 32 bits), byte
// order and a value added to it; the servers' form is offset 0, 16 bits in
// network order, nothing added. The packets handed out and the moment the
// connection is dropped must be exactly those that the framing gives.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/weakref.h"
#include "engine/net/csocket.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

using Bytes = std::vector<uint8_t>;

struct Sink : CCombineTCPSocketSink {
    std::vector<Bytes> packets;
    int closed = 0;
    void OnRecvPacket(const uint8_t* p, uint32_t n) override { packets.emplace_back(p, p + n); }
    void OnCanSend() override {}
    void OnClose() override { ++closed; }
};

struct Framing {
    int offset, width;
    bool net;
    int adjust;
    uint32_t Header() const { return uint32_t(offset + (width == 6 ? 2 : 4)); }
};

// The packets the framing gives for the whole stream, and whether it breaks.
void Expect(const Framing& fr, const uint8_t* p, size_t n, std::vector<Bytes>& out, bool& broken) {
    size_t pos = 0;
    broken = false;
    const uint32_t header = fr.Header();
    while (n - pos >= header) {
        const uint8_t* f = p + pos + fr.offset;
        int64_t v = fr.width == 6 ? (fr.net ? (f[0] << 8 | f[1]) : (f[1] << 8 | f[0]))
                                  : int64_t(fr.net ? (uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | f[2] << 8 | f[3])
                                                   : (uint32_t(f[3]) << 24 | uint32_t(f[2]) << 16 | f[1] << 8 | f[0]));
        v += fr.adjust;
        if (v < 0 || v > int64_t(UINT32_MAX) || v < int64_t(header) || v > CCombineTCPSocket::kMaxRecvPacket) {
            broken = true;
            return;
        }
        if (n - pos < size_t(v)) return;
        out.emplace_back(p + pos, p + pos + v);
        pos += size_t(v);
    }
}

int Waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 0x10000) return 0;
    static const int kAdjust[4] = {0, 4, -2, -20};
    const Framing fr{data[0] & 3, (data[0] & 4) ? 8 : 6, (data[0] & 8) == 0, kAdjust[(data[0] >> 4) & 3]};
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
        Expect(fr, stream, n, want, broken);
        Check(sink.packets == want);
        Check(sink.closed == (broken ? 1 : 0));
        if (broken) Check(s.GetSocket() == -1);
    }
    ::close(sv[1]);
    return 0;
}
