#pragma once
// Helpers of the channel tests: passes of the long-connection thread run on
// the test thread, a recording channel sink, a bare datagram socket standing
// for a peer or a relay, and configurations of both sides of a call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/utils.h"
#include "engine/peer/directchn.h"
#include "engine/peer/minicfg.h"
#include "engine/peer/mlcchannel.h"
#include "engine/peer/mlcqueue.h"
#include "platform/os/clock.h"

namespace peertest {

inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Passes (and short real waits for sockets) until cond holds; bounded.
inline bool PassUntil(const std::function<bool()>& cond, int rounds = 4000) {
    for (int i = 0; i < rounds && !cond(); ++i) {
        if (!MiniLongCnnRunPass()) MiniLongCnnIdleWait(2);
    }
    return cond();
}

// Runs the passes for what is ready now (timers of the present second, datagrams in flight).
inline void Settle(int rounds = 6) {
    for (int i = 0; i < rounds; ++i) {
        MiniLongCnnRunPass();
        MiniLongCnnIdleWait(1);
    }
}

// Seconds of the manual clock, one at a time, with what each makes happen.
inline void PassSeconds(os::ManualClock& clock, int n, int rounds = 2) {
    for (int i = 0; i < n; ++i) {
        clock.Advance(1000);
        Settle(rounds);
    }
}

// An encoded direct pack.
inline std::vector<uint8_t> DirectPackBytes(uint32_t sid, uint8_t cmd, uint16_t seq, uint16_t cid,
                                            const std::string& body = "") {
    tagDirectPack* p = tagDirectPack::CreateInstance();
    p->dwSID = sid;
    p->cCmd = cmd;
    p->wSeq = seq;
    p->wCId = cid;
    p->pBody = reinterpret_cast<const uint8_t*>(body.data());
    p->dwBodyLen = uint32_t(body.size());
    CDirectPackCodec::Complete(*p);
    CDirectPackCodec codec;
    CByteBuffer out;
    codec.Encode(p, out);
    p->UnlockRelease();
    return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetLength());
}

struct ChnSink : IZRMiniLongCnnChnSink {
    struct Packet {
        uint8_t cmd;
        std::string data;
    };
    std::vector<Packet> recv;
    std::vector<uint32_t> finish;
    int closes = 0;
    std::function<void()> onFinish;

    bool OnRecv(uint8_t cmd, const uint8_t* d, uint32_t n, uint32_t, IZRMiniLongCnnChn*) override {
        recv.push_back({cmd, std::string(reinterpret_cast<const char*>(d), d ? n : 0)});
        return true;
    }
    bool OnClose(uint32_t, uint32_t, IZRMiniLongCnnChn*) override {
        ++closes;
        return true;
    }
    bool OnConnectFinish(uint32_t err, uint32_t) override {
        finish.push_back(err);
        if (onFinish) onFinish();
        return true;
    }
    size_t Count(uint8_t cmd) const {
        size_t n = 0;
        for (const Packet& p : recv) n += p.cmd == cmd;
        return n;
    }
};

// A datagram socket on 127.0.0.1 owned by the test.
class RawUdp {
public:
    // ip in network order, port 0: any free one.
    explicit RawUdp(uint32_t ip = kLoopback, uint16_t wantPort = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ip;
        a.sin_port = htons(wantPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~RawUdp() { ::close(fd); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    void SendTo(const std::vector<uint8_t>& b, uint16_t toPort) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        a.sin_port = htons(toPort);
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Every datagram waiting now.
    std::vector<std::vector<uint8_t>> Drain(uint16_t* fromPort = nullptr) {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[65536];
        for (;;) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
            if (n < 0) break;
            if (fromPort) *fromPort = ntohs(a.sin_port);
            out.emplace_back(buf, buf + n);
        }
        return out;
    }

    int fd = -1;
    uint16_t port = 0;
};

constexpr uint32_t kSID = 0x0A0B0C0D;
constexpr uint64_t kCaller = 5000;
constexpr uint64_t kCallee = 7000;

// One side's configuration: the calling side is kCaller.
inline void SetupConfig(CZRMiniLongCnnConfig& c, bool calling) {
    c.SetSID(kSID);
    c.SetActive(calling ? 1 : 0);
    c.SetOwnUin(calling ? kCaller : kCallee);
    c.SetPeerUin(calling ? kCallee : kCaller);
    c.SetSessionType(2);
}

// Every test talks to itself on 127.0.0.1.
inline void UseLoopbackAddress() { SetLocalIPv4Override(kLoopback); }

}  // namespace peertest
