// Feeds an arbitrary byte stream to the long connection's framed TCP reader
// (relay servers and peers talk through it) over a loopback connection,
// written in pieces the second byte chooses, with the reader called as the
// socket manager calls it on a read event. The first byte picks the framing:
// the length field's offset (0-3), width (16 or 32 bits), byte order and a
// value added to it. The packets handed out and the moment the connection is
// dropped must be exactly those that the framing and the 10,240-byte packet
// limit give. Only 127.0.0.1 is used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"
#include "engine/peer/socketmgr.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

using Bytes = std::vector<uint8_t>;
const uint32_t kLoop = htonl(INADDR_LOOPBACK);

struct Sink : IZRTCPSink {
    std::vector<Bytes> packets;
    int closed = 0;
    void OnCanSend() override {}
    void OnRecv(int nError, uint32_t n, const uint8_t* p) override {
        Check(nError == 0 && p != nullptr);
        packets.emplace_back(p, p + n);
    }
    void OnClose() override { ++closed; }
};

// The packets the framing gives for the whole stream, and whether it breaks.
void Expect(const tagMLFramingParam& fr, const uint8_t* p, size_t n, std::vector<Bytes>& out, bool& broken) {
    const uint32_t header = uint32_t(fr.nLenOffset + (fr.cLenMode == 6 ? 2 : 4));
    size_t pos = 0;
    broken = false;
    while (n - pos >= header) {
        const uint8_t* f = p + pos + fr.nLenOffset;
        int64_t v = fr.cLenMode == 6
                        ? (fr.bNetOrder ? (f[0] << 8 | f[1]) : (f[1] << 8 | f[0]))
                        : int64_t(fr.bNetOrder ? (uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | f[2] << 8 | f[3])
                                               : (uint32_t(f[3]) << 24 | uint32_t(f[2]) << 16 | f[1] << 8 | f[0]));
        v += fr.nAddValue;
        if (v < int64_t(header) || v > CMLCombineTCPSocket::kMaxPacket) {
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

// Waits until at least want bytes can be read from fd (loopback delivery).
void WaitFor(int fd, int want) {
    for (int i = 0; i < 100 && Waiting(fd) < want; ++i) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
    }
}

int g_listener = -1;
uint16_t g_port = 0;

void Setup() {
    CMiniLongCnnMsgQueue::DisableThreadForTest();
    g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoop;
    socklen_t len = sizeof sa;
    Check(::bind(g_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
    Check(::listen(g_listener, 16) == 0);
    Check(::getsockname(g_listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
    g_port = ntohs(sa.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    if (size < 2 || size > 0x10000) return 0;
    static const int32_t kAdjust[4] = {0, 4, -2, -20};
    tagMLFramingParam fr;
    fr.nLenOffset = data[0] & 3;
    fr.cLenMode = (data[0] & 4) ? 8 : 6;
    fr.bNetOrder = (data[0] & 8) == 0;
    fr.nAddValue = kAdjust[(data[0] >> 4) & 3];
    const size_t piece = 1 + size_t(data[1]) * 16;
    const uint8_t* stream = data + 2;
    const size_t n = size - 2;

    auto* sock = new CZRAsyncSocket;
    Check(sock->Create(ASYNC_SOCKET_TCP, 0, FD_READ | FD_CLOSE));
    const int fd = sock->GetHandle();
    Check(sock->Connect(kLoop, g_port) || sock->LastError() == EINPROGRESS);
    const int peer = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    Check(peer >= 0);
    // Reset on close: no time-wait state piles up over a long run.
    linger lg{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);

    Sink sink;
    {
        CMLCombineTCPSocket framed;
        Check(framed.Attach(sock, &fr));
        framed.SetSink(&sink);
        for (size_t at = 0; at < n && !sink.closed;) {
            const size_t k = n - at < piece ? n - at : piece;
            Check(::write(peer, stream + at, k) == ssize_t(k));
            at += k;
            WaitFor(fd, int(k));
            Check(Waiting(fd) == int(k));
            // Each call takes at least one byte, grows the block, or drops the connection.
            for (size_t turns = 0; !sink.closed && Waiting(fd) > 0; ++turns) {
                Check(turns <= 2 * k + 2);
                framed.OnRecv(uint32_t(Waiting(fd)), 0);
            }
        }
        std::vector<Bytes> want;
        bool broken = false;
        Expect(fr, stream, n, want, broken);
        Check(sink.packets == want);
        Check(sink.closed == (broken ? 1 : 0));
        if (broken) Check(framed.GetSocket() == nullptr);
    }
    ::close(peer);
    // The manager closes the released handle on its next passes.
    for (int i = 0; i < 8 && MiniLongCnnRunPass(); ++i) {
    }
    Check(!GetSocketMgr()->HasHandle(fd));
    return 0;
}
