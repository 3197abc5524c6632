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
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"
#include "engine/peer/socketmgr.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_frames.h"

namespace {

using fuzzcheck::Check;
using fuzzframes::Bytes;
using fuzzframes::Waiting;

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
    const fuzzframes::Framing picked = fuzzframes::Pick(data[0]);
    tagMLFramingParam fr;
    fr.nLenOffset = picked.offset;
    fr.cLenMode = uint8_t(picked.width);
    fr.bNetOrder = picked.net;
    fr.nAddValue = picked.adjust;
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
        fuzzframes::Expect(picked, CMLCombineTCPSocket::kMaxPacket, stream, n, want, broken);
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
