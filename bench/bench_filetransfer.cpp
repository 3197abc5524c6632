// Files of 1 byte, 10 MB and 50 MB sent over a long connection on loopback
// (two signed-in client processes, the loopback service's TCP relay between
// them, the receiver fetching the file as a custom face), each against a
// plain TCP copy of the same file on loopback (read, send, receive, write)
// in the same run; the 1-byte file gives the fixed cost of a transfer.
// Every received file is compared with the sent one by its MD5; the counters
// "failed" and "mismatched" count the runs that did not complete and those
// whose file differed. CAMVALE_BENCH_RUNS=N runs each transfer N times
// (default 3; at least 3). The transfers start two and a half seconds after
// the sender made its copies of the files, so the median is a file sent again.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tempdir.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/localsvc_process.h"

namespace {

constexpr const char* kPassword = "pw-bench";

int Runs() {
    const char* v = std::getenv("CAMVALE_BENCH_RUNS");
    const int n = v ? std::atoi(v) : 0;
    return n > 3 ? n : 3;
}

// A file of the size with bytes drawn from the seed.
void WriteFile(const std::string& path, size_t size, uint32_t x) {
    std::ofstream f(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < size; i += block.size()) {
        for (char& c : block) c = char((x = x * 1103515245u + 12345u) >> 16);
        f.write(block.data(), std::streamsize(std::min(block.size(), size - i)));
    }
}

std::string FileMd5Hex(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::string();
    std::ostringstream all;
    all << f.rdbuf();
    return transfertest::Md5Hex(all.str());
}

class Client {
public:
    Client(const std::string& folder, uint16_t port)
        : m_proc(FILETRANSFER_CLIENT_PATH, {"--data=" + folder, "--port=" + std::to_string(port)}) {}
    bool Start() { return m_proc.Start(); }
    std::string Cmd(const std::string& line) { return m_proc.Command(line); }
    // Waits until an event starting with prefix came (real time, bounded);
    // the events of that answer are kept in Last().
    bool WaitFor(const std::string& prefix, int seconds = 120) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            m_last = Cmd("events");
            if (m_last.find(prefix) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    const std::string& Last() const { return m_last; }

private:
    testsupport::LocalSvcProcess m_proc;
    std::string m_last;
};

// One file the sender offers as a custom face.
struct Face {
    size_t size = 0;
    std::string source, name, received, digest;
};

struct Setup {
    std::string root;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    std::unique_ptr<Client> a, b;
    std::vector<Face> faces;
    bool ok = false;

    Setup() {
        root = benchtmp::MakeDir("camvale-bench-transfer");
        if (root.empty()) return;
        for (size_t size : {size_t(1), size_t(10) << 20, size_t(50) << 20}) {
            Face f;
            f.size = size;
            f.source = root + "/face" + std::to_string(size) + ".gif";
            WriteFile(f.source, f.size, uint32_t(size));
            f.digest = FileMd5Hex(f.source);
            faces.push_back(f);
        }
        // The accounts file: the digest of the password, as the service expects it.
        std::ofstream(root + "/accounts.txt")
            << "secret 0102030405060708090a0b0c0d0e0f10\n"
            << "account 22001 " << transfertest::Md5Hex(kPassword) << " ann buddies=22002\n"
            << "account 22002 " << transfertest::Md5Hex(kPassword) << " ben buddies=22001\n";
        svc = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + root + "/accounts.txt"});
        if (!svc->Start()) return;
        a = MakeClient(22001);
        b = MakeClient(22002);
        if (!a || !b) return;
        for (Face& f : faces) {
            const std::string faced = a->Cmd("face " + f.source + " .gif");
            if (faced.rfind("ok ", 0) != 0) return;
            f.name = faced.substr(3);
            if (a->Cmd("send 22002 " + f.name) != "ok" || !b->WaitFor("came 22001 1")) return;
            f.received = b->Cmd("picdir").substr(3) + f.name;
        }
        // The sender's copies were just written; a picture the user sends
        // again is a settled file, whose digest the engine keeps from one
        // sending to the next (the first run after this still reads it).
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ok = true;
    }
    ~Setup() {
        a.reset();
        b.reset();
        svc.reset();
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }

    std::unique_ptr<Client> MakeClient(uint32_t uin) {
        const std::string folder = root + "/c" + std::to_string(uin);
        ::mkdir(folder.c_str(), 0700);
        std::ofstream(folder + "/IPConfig.cfg") << "127.0.0.1\n" << svc->CsTcpPort() << "\n6\n";
        auto c = std::make_unique<Client>(folder, svc->CsTcpPort());
        if (!c->Start() || c->Cmd("login " + std::to_string(uin) + " " + kPassword) != "ok" || !c->WaitFor("login 0"))
            return nullptr;
        c->Cmd("buddy " + std::to_string(uin == 22001 ? 22002 : 22001));
        c->Cmd("relay " + std::to_string(svc->Port("tcprelay.tcp")));
        return c;
    }

};

Setup* g_setup = nullptr;

// Made on first use; its clients, service and folder go when the run ends.
Setup& Shared() {
    if (!g_setup) {
        g_setup = new Setup;
        std::atexit([] { delete g_setup; });
    }
    return *g_setup;
}

// One plain TCP copy of the file on loopback (read, send, receive, write),
// in seconds; the anchor of the transfer of the same file. With sync, the
// copy is synced before it is closed, as the receiver syncs a file before
// naming it: the second anchor, which pays the disk's flush too.
double PlainTcpCopy(const std::string& source, const std::string& out, bool sync) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(l, 1);
    socklen_t n = sizeof addr;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &n);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread rx([&] {
        int c = ::accept(l, nullptr, nullptr);
        FILE* f = std::fopen(out.c_str(), "wb");
        std::vector<char> buf(64 * 1024);
        for (ssize_t k; (k = ::recv(c, buf.data(), buf.size(), 0)) > 0;) std::fwrite(buf.data(), 1, size_t(k), f);
        if (sync && std::fflush(f) == 0) ::fsync(::fileno(f));
        std::fclose(f);
        ::close(c);
    });
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    FILE* f = std::fopen(source.c_str(), "rb");
    std::vector<char> buf(64 * 1024);
    for (size_t k; (k = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
        for (size_t sent = 0; sent < k;) {
            ssize_t w = ::send(c, buf.data() + sent, k - sent, 0);
            if (w <= 0) break;
            sent += size_t(w);
        }
    }
    std::fclose(f);
    ::close(c);
    rx.join();
    ::close(l);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Minimum, median and maximum of the times (milliseconds) as counters.
void Spread(benchmark::State& state, const std::string& name, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_min_ms"] = ms.front();
    state.counters[name + "_med_ms"] = ms[ms.size() / 2];
    state.counters[name + "_max_ms"] = ms.back();
}

// Argument: the face (0: 1 byte, 1: 10 MB, 2: 50 MB). Every run makes a
// plain TCP copy of the same file on loopback first, then the transfer; the
// iteration time is the transfer's. Counters: the spread of both ("lc_*",
// "tcp_*"), "ratio" = median copy time / median transfer time (the share of
// the plain copy's rate the transfer reaches), and the same against the copy
// synced before it is closed ("tcp_sync_*", "ratio_sync"); for the 1-byte
// file the transfer's times are the fixed cost of a transfer ("fixed_*").
void BM_LongConnectionFile(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    const Face& f = s.faces[size_t(state.range(0))];
    const std::string plain = s.root + "/plain.out";
    int failed = 0, mismatched = 0;
    std::vector<double> lc, tcp, tcpSync;
    for (auto _ : state) {
        tcp.push_back(PlainTcpCopy(f.source, plain, false) * 1000);
        ::unlink(plain.c_str());
        tcpSync.push_back(PlainTcpCopy(f.source, plain, true) * 1000);
        ::unlink(plain.c_str());
        ::unlink(f.received.c_str());
        s.b->Cmd("events");
        const auto t0 = std::chrono::steady_clock::now();
        const bool asked = s.b->Cmd("ask 22001 " + f.name) == "ok";
        const bool done = asked && s.b->WaitFor("complete ", 400);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        lc.push_back(secs * 1000);
        const std::string events = s.b->Last();
        if (!done || events.find("complete 1 ") == std::string::npos) {
            ++failed;
            std::fprintf(stderr, "transfer failed\nreceiver: %s\nsender: %s\nrelay: %s\n", events.c_str(),
                         s.a->Cmd("events").c_str(), s.svc->Command("tcprelay stats").c_str());
        } else if (FileMd5Hex(f.received) != f.digest) {
            ++mismatched;
            std::fprintf(stderr, "received file differs\n");
        }
    }
    state.counters["failed"] = failed;
    state.counters["mismatched"] = mismatched;
    Spread(state, f.size == 1 ? "fixed" : "lc", lc);
    Spread(state, "tcp", tcp);
    Spread(state, "tcp_sync", tcpSync);
    std::sort(lc.begin(), lc.end());
    std::sort(tcp.begin(), tcp.end());
    std::sort(tcpSync.begin(), tcpSync.end());
    if (!lc.empty() && lc[lc.size() / 2] > 0) {
        state.counters["ratio"] = tcp[tcp.size() / 2] / lc[lc.size() / 2];
        state.counters["ratio_sync"] = tcpSync[tcpSync.size() / 2] / lc[lc.size() / 2];
    }
    if (failed || mismatched) state.SkipWithError("transfers failed or differed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size));
}

BENCHMARK(BM_LongConnectionFile)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(Runs());

}  // namespace
