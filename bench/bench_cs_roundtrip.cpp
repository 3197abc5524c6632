// Request/reply round trips over loopback through the whole client stack
// (post to the core thread, processor, codec, TEA, channel, framed socket, the
// loopback service's CS server and back to the caller) next to a plain
// blocking TCP echo of packets of the same sizes. Each stack figure carries
// its ratio to echoes taken in turn with it: ratio_all for the whole round
// trip, ratio_client once the service's own work (server_us) is taken out.
// core_syscalls: the core thread's system calls per request (its waits, the
// changes to its wait set, receives and sends), not counting the wake-up of
// the thread that waits for the reply.
// The floors (BM_Floor*) are the same round trips through the same threading
// model with none of the client's work, against the plain echo and against
// the loopback service: no client stack can beat them on the machine, so
// their ratios bound the stack's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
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
#include "engine/net/cspacket.h"
#include "engine/net/csprocessor.h"
#include "platform/os/clock.h"
#include "platform/os/sync.h"
#include "platform/os/wakeup.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/svcloop.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The session the stack's processor and the floor's request are made under.
constexpr uint32_t kUin = 10001, kVersion = 3881, kSessionValue = 26075;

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
    Clock::time_point replied;  // when the reply reached the sink (core thread)
    int OnReply(tag_pt_cs_rs*, tag_pt_cs_rq*) override {
        replied = Clock::now();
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
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_done = true;
            m_ok = ok;
        }
        // Outside the lock, so that the woken waiter does not block on it.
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

// The loopback CS server on its own thread, and one connected processor.
struct Stack {
    localsvc::SvcLoop loop;
    localsvc::CsServer server{loop};
    std::thread serverThread;
    CZRCSProcessor* proc = nullptr;
    EchoCodec codec;
    CWeakFinal<WaitSink> sink;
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
            proc->SetSession(kUin, kVersion, kSessionValue, key);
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

// System calls the core loop and the core sockets made so far, read on the
// core thread.
uint64_t CoreSysCalls() {
    Stack::Get();
    // Outlives the call: the queue still holds it when the waiter wakes.
    static std::atomic<uint64_t> n{0};
    static os::Event done(false, false);
    static CoreCall* call = [] {
        auto* c = new CoreCall;
        c->fn = [] {
            n = CIMCore::SysCallCount();
            done.Set();
        };
        return c;
    }();
    cmsg_post(1, 0, 0, call);
    done.Wait();
    return n.load();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Bytes on the wire of one request: prefix, extended header, enciphered body, end marker.
size_t RequestPacketSize(size_t payload) { return 2 + 26 + TEAPaddedLen(uint32_t(payload)) + 1; }

// A connected TCP_NODELAY socket to a loopback port; -1 when it failed.
int ConnectTo(uint16_t port);

// Plain echo round trips of a packet size, taken in turn with the stack's
// so that both see the same machine (its load changes from second to second).
class EchoClient {
public:
    explicit EchoClient(size_t payload);
    ~EchoClient();
    // One round trip in microseconds; negative when it failed.
    double RoundTripUs();

private:
    int m_fd = -1;
    std::vector<uint8_t> m_out, m_in;
};

// The service's own work per request (parse, decipher, record, encipher,
// frame), which a plain echo does not do: it is not the client's.
struct ServerWork {
    uint64_t ns0, n0;
    explicit ServerWork(const localsvc::CsServer& s) : ns0(s.WorkNanos()), n0(s.PacketCount()) {}
    double PerRequestUs(const localsvc::CsServer& s) const {
        uint64_t n = s.PacketCount() - n0;
        return n ? double(s.WorkNanos() - ns0) / double(n) / 1000.0 : 0;
    }
};

// CPU time of the core thread so far, in microseconds (Linux's clock of a
// thread given by its id).
double CoreCpuUs() {
    const clockid_t clock = clockid_t((~clockid_t(GetCoreThreadId())) << 3 | 6);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The figures against the goal: the client's side (the stack's round trip
// less the service's own work) against a plain echo of the same size.
void ReportRatio(benchmark::State& state, double stackUs, double serverUs, const std::vector<double>& echo) {
    const double echoUs = Median(echo);
    const double clientUs = stackUs - serverUs;
    state.counters["echo_us"] = echoUs;
    state.counters["server_us"] = serverUs;
    state.counters["client_us"] = clientUs;
    state.counters["ratio_all"] = stackUs > 0 ? echoUs / stackUs : 0;
    state.counters["ratio_client"] = clientUs > 0 ? echoUs / clientUs : 0;
}

void StackRoundTrip(benchmark::State& state) {
    Stack& s = Stack::Get();
    size_t payload = size_t(state.range(0));
    auto* rq = new EchoRq;
    rq->wCmd = localsvc::kCmdEcho;
    rq->payload.assign(payload, 0x5A);
    bool sent = true;
    Clock::time_point onCore, queued;
    s.call.fn = [&] {
        onCore = Clock::now();
        sent = s.proc->SendData(rq, &s.codec, &s.sink);
        queued = Clock::now();
    };
    // Warm up: the connection is made on the first request.
    cmsg_post(1, 0, 0, &s.call);
    if (!s.sink.Wait() || !sent) {
        state.SkipWithError("no reply from the loopback service");
        return;
    }
    std::vector<double> us;
    us.reserve(100000);
    ServerWork work(s.server);
    // Where the time goes: the hand-off to the core thread, the request's
    // encoding, the wire (socket send, the service, the reply's decoding) and
    // the hand-off back.
    std::vector<double> hopIn, encode, wire, hopOut, echo;
    EchoClient echoClient(payload);
    const uint64_t calls0 = CoreSysCalls();
    const double cpu0 = CoreCpuUs();
    auto usBetween = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    for (auto _ : state) {
        auto t0 = Clock::now();
        cmsg_post(1, 0, 0, &s.call);
        bool ok = s.sink.Wait();
        auto t4 = Clock::now();
        us.push_back(usBetween(t0, t4));
        hopIn.push_back(usBetween(t0, onCore));
        encode.push_back(usBetween(onCore, queued));
        wire.push_back(usBetween(queued, s.sink.replied));
        hopOut.push_back(usBetween(s.sink.replied, t4));
        echo.push_back(echoClient.RoundTripUs());
        if (!ok || !sent) {
            state.SkipWithError("request timed out");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["packet_bytes"] = double(RequestPacketSize(payload));
    const double serverUs = work.PerRequestUs(s.server);
    // The client stack's own work on the core thread, whatever the scheduler does.
    state.counters["core_cpu_us"] = state.iterations() ? (CoreCpuUs() - cpu0) / double(state.iterations()) : 0;
    state.counters["core_syscalls"] =
        state.iterations() ? double(CoreSysCalls() - calls0) / double(state.iterations()) : 0;
    state.counters["hop_in_us"] = Median(hopIn);
    state.counters["encode_us"] = Median(encode);
    state.counters["wire_us"] = Median(wire);
    state.counters["hop_out_us"] = Median(hopOut);
    ReportRatio(state, Median(us), serverUs, echo);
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
    CWeakFinal<ChainSink> chain;
    chain.proc = s.proc;
    chain.codec = &s.codec;
    chain.rq = rq;
    chain.us.reserve(200000);
    ServerWork work(s.server);
    std::vector<double> echo;
    EchoClient echoClient(size_t(state.range(0)));
    const uint64_t calls0 = CoreSysCalls();
    const double cpu0 = CoreCpuUs();
    for (auto _ : state) {
        // As many echoes as chained round trips, right before them.
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) echo.push_back(echoClient.RoundTripUs());
        state.ResumeTiming();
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
    const double serverUs = work.PerRequestUs(s.server);
    if (state.iterations()) {
        state.counters["core_cpu_us"] = (CoreCpuUs() - cpu0) / double(state.iterations() * kBatch);
        state.counters["core_syscalls"] = double(CoreSysCalls() - calls0) / double(state.iterations() * kBatch);
    }
    ReportRatio(state, Median(chain.us), serverUs, echo);
    Report(state, chain.us);
    os::Event released(true, false);
    s.call.fn = [&] {
        rq->UnlockRelease();
        released.Set();
    };
    cmsg_post(1, 0, 0, &s.call);
    released.Wait();
}

// The engine's threading model with no work in it, the bound for the stack:
// a thread waits in epoll on the core's wake-up pipe (edge-triggered, as the
// core watches it) and on a socket; woken, it sends a packet made once, and
// with the whole framed reply in it hands back as WaitSink does, or sends the
// packet again when chained. No codec, no cipher, no queue. Against the plain
// echo it shows what the model costs next to a blocking client; against the
// loopback service, with a request the client's codec enciphered once, what
// is left of the stack's round trip without the client's own work.
class FloorWorker {
public:
    FloorWorker(int fd, Bytes packet);
    ~FloorWorker();
    bool Ok() const { return m_fd >= 0 && m_ep >= 0 && m_thread.joinable(); }
    // One request posted from this thread; its round trip in microseconds,
    // negative when the connection failed.
    double PostedRoundTripUs();
    // n round trips chained on the worker; each one's time is added to us.
    bool Chain(int n, std::vector<double>& us);
    // The worker's CPU time so far (microseconds) and its system calls.
    double CpuUs();
    uint64_t SysCalls() const { return m_calls.load(std::memory_order_relaxed); }

private:
    enum Mode { kPosted, kChained, kStop };
    void Run();
    void HandBack(bool ok);
    bool SendPacket();
    os::WakeupFd m_wake;
    int m_fd = -1, m_ep = -1;
    Bytes m_out, m_in;
    size_t m_have = 0;
    std::atomic<int> m_mode{kPosted};
    std::atomic<uint64_t> m_calls{0};
    int m_left = 0;
    std::vector<double>* m_us = nullptr;
    Clock::time_point m_last;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false, m_ok = true;
    std::thread m_thread;
};

FloorWorker::FloorWorker(int fd, Bytes packet) : m_fd(fd), m_out(std::move(packet)), m_in(70000) {
    m_ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_fd < 0 || m_ep < 0 || m_wake.Fd() < 0) return;
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = m_wake.Fd();
    ::epoll_ctl(m_ep, EPOLL_CTL_ADD, m_wake.Fd(), &ev);
    ev.events = EPOLLIN;
    ev.data.fd = m_fd;
    ::epoll_ctl(m_ep, EPOLL_CTL_ADD, m_fd, &ev);
    m_thread = std::thread([this] { Run(); });
}

FloorWorker::~FloorWorker() {
    if (m_thread.joinable()) {
        m_mode = kStop;
        m_wake.Signal();
        m_thread.join();
    }
    if (m_ep >= 0) ::close(m_ep);
    if (m_fd >= 0) ::close(m_fd);
}

bool FloorWorker::SendPacket() {
    m_calls.fetch_add(1, std::memory_order_relaxed);
    return ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL) == ssize_t(m_out.size());
}

void FloorWorker::HandBack(bool ok) {
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_done = true;
        m_ok = ok;
    }
    m_cv.notify_one();
}

void FloorWorker::Run() {
    for (;;) {
        epoll_event evs[2];
        m_calls.fetch_add(1, std::memory_order_relaxed);
        const int r = ::epoll_wait(m_ep, evs, 2, -1);
        for (int k = 0; k < r; ++k) {
            if (evs[k].data.fd == m_wake.Fd()) {
                m_wake.Take();
                if (m_mode == kStop) return;
                m_last = Clock::now();
                if (!SendPacket()) HandBack(false);
                continue;
            }
            m_calls.fetch_add(1, std::memory_order_relaxed);
            const ssize_t n = ::recv(m_fd, m_in.data() + m_have, m_in.size() - m_have, 0);
            if (n <= 0) {
                if (n == 0 || errno != EAGAIN) HandBack(false);
                continue;
            }
            // One reply at a time is on the way: it ends where its length says.
            m_have += size_t(n);
            if (m_have < 2 || m_have < (size_t(m_in[0]) << 8 | m_in[1])) continue;
            m_have = 0;
            if (m_mode == kChained && m_left > 0) {
                const auto now = Clock::now();
                m_us->push_back(std::chrono::duration<double, std::micro>(now - m_last).count());
                m_last = now;
                if (--m_left > 0) {
                    if (!SendPacket()) HandBack(false);
                    continue;
                }
            }
            HandBack(true);
        }
    }
}

double FloorWorker::PostedRoundTripUs() {
    const auto t0 = Clock::now();
    m_wake.Signal();
    std::unique_lock<std::mutex> lk(m_mu);
    m_cv.wait(lk, [&] { return m_done; });
    m_done = false;
    if (!m_ok) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

bool FloorWorker::Chain(int n, std::vector<double>& us) {
    m_left = n;
    m_us = &us;
    m_mode = kChained;
    const bool ok = PostedRoundTripUs() >= 0;
    m_mode = kPosted;
    return ok;
}

double FloorWorker::CpuUs() {
    clockid_t clock;
    timespec ts{};
    if (::pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The floor's worker for a benchmark's arguments: the payload size, and 0 for
// the plain echo or 1 for the loopback service (a request enciphered once
// under the stack's session, which the service answers every time it comes).
std::unique_ptr<FloorWorker> MakeFloor(const benchmark::State& state) {
    const size_t payload = size_t(state.range(0));
    if (state.range(1) == 0) {
        Bytes packet(RequestPacketSize(payload), 0x5A);
        packet[0] = uint8_t(packet.size() >> 8);
        packet[1] = uint8_t(packet.size());
        return std::make_unique<FloorWorker>(ConnectTo(PlainEcho::Get().port), std::move(packet));
    }
    Stack& s = Stack::Get();
    CZRCSCodec codec(true);
    tag_st_buf key;
    key.Assign(kKey, 16);
    codec.SetSession(kUin, kVersion, kSessionValue, key);
    auto* rq = new EchoRq;
    rq->wCmd = localsvc::kCmdEcho;
    rq->payload.assign(payload, 0x5A);
    CByteBuffer out;
    const bool built = codec.EncodeBody(true, rq, &s.codec) && codec.EncodePacket(rq->wCmd, 1) && codec.GetPacket(out);
    rq->UnlockRelease();
    if (!built) return nullptr;
    return std::make_unique<FloorWorker>(ConnectTo(s.server.TcpPort()),
                                         Bytes(out.GetData(), out.GetData() + out.GetLength()));
}

// The floor's figures: its round trip against echoes taken in turn, its
// thread's CPU time and system calls per request.
void ReportFloor(benchmark::State& state, FloorWorker& w, double cpu0, uint64_t calls0, int64_t requests,
                 std::vector<double>& us, const std::vector<double>& echo) {
    state.SetItemsProcessed(requests);
    state.counters["packet_bytes"] = double(RequestPacketSize(size_t(state.range(0))));
    if (requests) {
        state.counters["worker_cpu_us"] = (w.CpuUs() - cpu0) / double(requests);
        state.counters["worker_syscalls"] = double(w.SysCalls() - calls0) / double(requests);
    }
    const double echoUs = Median(echo), floorUs = Median(us);
    state.counters["echo_us"] = echoUs;
    state.counters["ratio_all"] = floorUs > 0 ? echoUs / floorUs : 0;
    Report(state, us);
}

// Posted: one request an iteration, each with an echo taken in turn. Chained:
// a batch of requests an iteration on the worker, as many echoes before it.
void FloorRoundTrips(benchmark::State& state, bool chained) {
    constexpr int kBatch = 1000;
    auto w = MakeFloor(state);
    if (!w || !w->Ok() || w->PostedRoundTripUs() < 0) {
        state.SkipWithError("no round trip through the floor's connection");
        return;
    }
    EchoClient echoClient(size_t(state.range(0)));
    std::vector<double> us, echo;
    us.reserve(200000);
    const double cpu0 = w->CpuUs();
    const uint64_t calls0 = w->SysCalls();
    for (auto _ : state) {
        bool ok = true;
        if (chained) {
            state.PauseTiming();
            for (int i = 0; i < kBatch; ++i) echo.push_back(echoClient.RoundTripUs());
            state.ResumeTiming();
            ok = w->Chain(kBatch, us);
        } else {
            const double rt = w->PostedRoundTripUs();
            ok = rt >= 0;
            us.push_back(rt);
            echo.push_back(echoClient.RoundTripUs());
        }
        if (!ok) {
            state.SkipWithError("the floor's connection failed");
            return;
        }
    }
    ReportFloor(state, *w, cpu0, calls0, int64_t(state.iterations()) * (chained ? kBatch : 1), us, echo);
}
void BM_FloorPosted(benchmark::State& state) { FloorRoundTrips(state, false); }
void BM_FloorChained(benchmark::State& state) { FloorRoundTrips(state, true); }

// As the engine runs it: the core thread at idle priority (nice 19).
void BM_CsStackRoundTrip(benchmark::State& state) { StackRoundTrip(state); }
BENCHMARK(BM_CsStackRoundTrip)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CsStackChained)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->MinTime(1.0);
// Second argument: 0 against the plain echo, 1 against the loopback service.
BENCHMARK(BM_FloorPosted)->ArgsProduct({{16, 256, 1024}, {0, 1}})->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FloorChained)->ArgsProduct({{16, 256, 1024}, {0, 1}})->UseRealTime()->MinTime(1.0);

int ConnectTo(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

EchoClient::EchoClient(size_t payload) : m_fd(ConnectTo(PlainEcho::Get().port)) {
    size_t total = RequestPacketSize(payload);
    m_out.assign(total, 0x5A);
    m_in.resize(total);
    m_out[0] = uint8_t(total >> 8);
    m_out[1] = uint8_t(total);
}

EchoClient::~EchoClient() {
    if (m_fd >= 0) ::close(m_fd);
}

double EchoClient::RoundTripUs() {
    if (m_fd < 0) return -1;
    auto t0 = Clock::now();
    if (::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL) != ssize_t(m_out.size()) ||
        !PlainEcho::ReadAll(m_fd, m_in.data(), m_in.size()))
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_PlainTcpEcho(benchmark::State& state) {
    size_t total = RequestPacketSize(size_t(state.range(0)));
    int s = ConnectTo(PlainEcho::Get().port);
    if (s < 0) {
        state.SkipWithError("connect failed");
        return;
    }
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
