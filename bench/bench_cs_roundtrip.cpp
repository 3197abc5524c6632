// Request/reply round trips over loopback through the whole client stack
// (post to the core thread, processor, codec, TEA, channel, framed socket, the
// loopback service's CS server and back to the caller) next to a plain
// blocking TCP echo of packets of the same sizes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/tea.h"
#include "engine/core/imcore.h"
#include "engine/net/csprocessor.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/svcloop.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct EchoRq : tag_pt_cs_rq {
    Bytes payload;
};

class EchoCodec : public CCmdCodecBase<EchoRq, tag_pt_cs_svrpush> {
protected:
    bool EncodeBody() override {
        return m_pRq->payload.empty() || m_pWriter->AddBuf(m_pRq->payload.data(), uint32_t(m_pRq->payload.size()));
    }
    bool DecodeBody(EchoRq*) override {
        uint32_t n = m_pReader->GetBufferByteLeft();
        const uint8_t* p = nullptr;
        return n == 0 || (m_pReader->GetBufPtr(p, int(n)) && m_pRs->bufBody.Assign(p, int(n)));
    }
};

// Wakes the benchmark thread on each outcome.
class WaitSink : public IZRNetSendSinkSafe {
public:
    int OnReply(tag_pt_cs_rs*, tag_pt_cs_rq*) override {
        Done(true);
        return 0;
    }
    int OnTimeOut(tag_pt_cs_rq*) override {
        Done(false);
        return 0;
    }
    bool Wait() {
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait(lk, [&] { return m_done; });
        m_done = false;
        return m_ok;
    }

private:
    void Done(bool ok) {
        std::lock_guard<std::mutex> g(m_mu);
        m_done = true;
        m_ok = ok;
        m_cv.notify_one();
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_ok = false;
};

// Sends the next request from each reply, on the core thread, until a batch
// is done; keeps each round trip's time.
class ChainSink : public IZRNetSendSinkSafe {
public:
    CZRCSProcessor* proc = nullptr;
    IZRCmdCodec* codec = nullptr;
    tag_pt_cs_rq* rq = nullptr;
    int left = 0;
    bool failed = false;
    Clock::time_point last;
    std::vector<double> us;

    void Begin() {
        last = Clock::now();
        if (!proc->SendData(rq, codec, this)) Finish(true);
    }
    int OnReply(tag_pt_cs_rs*, tag_pt_cs_rq*) override {
        auto now = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
        if (--left > 0) {
            if (!proc->SendData(rq, codec, this)) Finish(true);
        } else {
            Finish(false);
        }
        return 0;
    }
    int OnTimeOut(tag_pt_cs_rq*) override {
        Finish(true);
        return 0;
    }
    void Wait() {
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait(lk, [&] { return m_done; });
        m_done = false;
    }

private:
    void Finish(bool fail) {
        std::lock_guard<std::mutex> g(m_mu);
        failed = failed || fail;
        m_done = true;
        m_cv.notify_one();
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
};

// Runs a function on the core thread when posted.
class CoreCall : public CMsgProc {
public:
    std::function<void()> fn;
    void OnMsg(uint32_t, uintptr_t, uint16_t) override { fn(); }
};

// The loopback CS server on its own thread, and one connected processor.
struct Stack {
    localsvc::SvcLoop loop;
    localsvc::CsServer server{loop};
    std::thread serverThread;
    CZRCSProcessor* proc = nullptr;
    EchoCodec codec;
    WaitSink sink;
    CoreCall call;

    Stack() {
        server.SetKey(Bytes(kKey, kKey + 16));
        server.Start(0, 0);
        serverThread = std::thread([this] { loop.Run(); });
        cskt_init();
        os::Event ready(true, false);
        call.fn = [&] {
            proc = new CZRCSProcessor(IPPROTO_TCP);
            proc->SetServer("127.0.0.1", server.TcpPort());
            tag_st_buf key;
            key.Assign(kKey, 16);
            proc->SetSession(10001, 3881, 26075, key);
            proc->Start();
            ready.Set();
        };
        cmsg_post(1, 0, 0, &call);
        ready.Wait();
    }
    ~Stack() {
        loop.Quit();
        serverThread.join();
    }
    static Stack& Get() {
        static Stack* s = new Stack;  // lives until the process ends
        return *s;
    }
};

void Report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Bytes on the wire of one request: prefix, extended header, enciphered body, end marker.
size_t RequestPacketSize(size_t payload) { return 2 + 26 + TEAPaddedLen(uint32_t(payload)) + 1; }

void StackRoundTrip(benchmark::State& state) {
    Stack& s = Stack::Get();
    size_t payload = size_t(state.range(0));
    auto* rq = new EchoRq;
    rq->wCmd = localsvc::kCmdEcho;
    rq->payload.assign(payload, 0x5A);
    bool sent = true;
    s.call.fn = [&] { sent = s.proc->SendData(rq, &s.codec, &s.sink); };
    // Warm up: the connection is made on the first request.
    cmsg_post(1, 0, 0, &s.call);
    if (!s.sink.Wait() || !sent) {
        state.SkipWithError("no reply from the loopback service");
        return;
    }
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = Clock::now();
        cmsg_post(1, 0, 0, &s.call);
        bool ok = s.sink.Wait();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok || !sent) {
            state.SkipWithError("request timed out");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["packet_bytes"] = double(RequestPacketSize(payload));
    Report(state, us);
    rq->UnlockRelease();
}
// Round trips chained on the core thread: each reply sends the next request,
// so no other thread is woken between them.
void BM_CsStackChained(benchmark::State& state) {
    Stack& s = Stack::Get();
    constexpr int kBatch = 1000;
    auto* rq = new EchoRq;
    rq->wCmd = localsvc::kCmdEcho;
    rq->payload.assign(size_t(state.range(0)), 0x5A);
    ChainSink chain;
    chain.proc = s.proc;
    chain.codec = &s.codec;
    chain.rq = rq;
    chain.us.reserve(200000);
    for (auto _ : state) {
        chain.left = kBatch;
        s.call.fn = [&] { chain.Begin(); };
        cmsg_post(1, 0, 0, &s.call);
        chain.Wait();
        if (chain.failed) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["packet_bytes"] = double(RequestPacketSize(size_t(state.range(0))));
    Report(state, chain.us);
    os::Event released(true, false);
    s.call.fn = [&] {
        rq->UnlockRelease();
        released.Set();
    };
    cmsg_post(1, 0, 0, &s.call);
    released.Wait();
}

// As the engine runs it: the core thread at idle priority (nice 19).
void BM_CsStackRoundTrip(benchmark::State& state) { StackRoundTrip(state); }
BENCHMARK(BM_CsStackRoundTrip)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CsStackChained)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->MinTime(1.0);

// Plain echo: a blocking client and a thread that reads each framed packet
// and writes it back.
struct PlainEcho {
    int listen = -1;
    uint16_t port = 0;
    std::thread server;

    PlainEcho() {
        listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listen, 4);
        ::getsockname(listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        server = std::thread([this] {
            for (;;) {
                int c = ::accept(listen, nullptr, nullptr);
                if (c < 0) return;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c] {
                    std::vector<uint8_t> buf(70000);
                    for (;;) {
                        if (!ReadAll(c, buf.data(), 2)) break;
                        size_t total = size_t(buf[0]) << 8 | buf[1];
                        if (total < 2 || !ReadAll(c, buf.data() + 2, total - 2)) break;
                        if (::send(c, buf.data(), total, MSG_NOSIGNAL) != ssize_t(total)) break;
                    }
                    ::close(c);
                }).detach();
            }
        });
        server.detach();
    }
    static bool ReadAll(int fd, uint8_t* p, size_t n) {
        while (n) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    static PlainEcho& Get() {
        static PlainEcho* e = new PlainEcho;
        return *e;
    }
};

void BM_PlainTcpEcho(benchmark::State& state) {
    PlainEcho& e = PlainEcho::Get();
    size_t total = RequestPacketSize(size_t(state.range(0)));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(e.port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> out(total, 0x5A), in(total);
    out[0] = uint8_t(total >> 8);
    out[1] = uint8_t(total);
    std::vector<double> us;
    us.reserve(200000);
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (::send(s, out.data(), total, MSG_NOSIGNAL) != ssize_t(total) ||
            !PlainEcho::ReadAll(s, in.data(), total)) {
            state.SkipWithError("echo failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(s);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["packet_bytes"] = double(total);
    Report(state, us);
}
BENCHMARK(BM_PlainTcpEcho)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->MinTime(1.0);

// The same with the core thread at normal priority, which tells the stack's
// own cost from the scheduler's treatment of an idle-priority thread on a
// busy machine. Runs last: the change stays for the rest of the process.
void BM_CsStackRoundTripNormalPriority(benchmark::State& state) {
    Stack::Get();
    ::setpriority(PRIO_PROCESS, id_t(GetCoreThreadId()), 0);
    StackRoundTrip(state);
}
BENCHMARK(BM_CsStackRoundTripNormalPriority)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->MinTime(1.0);

}  // namespace
