// A 50 MB file sent over a long connection on loopback (two signed-in client
// processes, the loopback service's TCP relay between them, the receiver
// fetching the file as a custom face) against a plain TCP copy of the same
// file on loopback (read, send, receive, write) in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr size_t kFileSize = 50u << 20;
constexpr const char* kPassword = "pw-bench";

class Client {
public:
    Client(const std::string& folder, uint16_t port)
        : m_proc(FILETRANSFER_CLIENT_PATH, {"--data=" + folder, "--port=" + std::to_string(port)}) {}
    bool Start() { return m_proc.Start(); }
    std::string Cmd(const std::string& line) { return m_proc.Command(line); }
    // Waits until an event starting with prefix came (real time, bounded).
    bool WaitFor(const std::string& prefix, int seconds = 120) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const std::string a = Cmd("events");
            if (a.find(prefix) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    testsupport::LocalSvcProcess m_proc;
};

struct Setup {
    std::string root;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    std::unique_ptr<Client> a, b;
    std::string source, name, received;
    bool ok = false;

    Setup() {
        root = benchtmp::MakeDir("camvale-bench-transfer");
        if (root.empty()) return;
        source = root + "/big.gif";
        {
            std::ofstream f(source, std::ios::binary);
            std::vector<char> block(1 << 20);
            uint32_t x = 1;
            for (size_t i = 0; i < kFileSize; i += block.size()) {
                for (char& c : block) c = char((x = x * 1103515245u + 12345u) >> 16);
                f.write(block.data(), std::streamsize(block.size()));
            }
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
        const std::string faced = a->Cmd("face " + source + " .gif");
        if (faced.rfind("ok ", 0) != 0) return;
        name = faced.substr(3);
        if (a->Cmd("send 22002 " + name) != "ok" || !b->WaitFor("came 22001 1")) return;
        received = b->Cmd("picdir").substr(3) + name;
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

void BM_LongConnectionFile(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(s.received.c_str());
        state.ResumeTiming();
        if (s.b->Cmd("ask 22001 " + s.name) != "ok" || !s.b->WaitFor("complete 1 ")) {
            std::fprintf(stderr, "receiver: %s\nsender: %s\nrelay: %s\n", s.b->Cmd("events").c_str(),
                         s.a->Cmd("events").c_str(), s.svc->Command("tcprelay stats").c_str());
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_PlainTcpCopy(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("setup failed");
        return;
    }
    const std::string out = s.root + "/plain.out";
    for (auto _ : state) {
        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(l, 1);
        socklen_t n = sizeof addr;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &n);
        std::thread rx([&] {
            int c = ::accept(l, nullptr, nullptr);
            FILE* f = std::fopen(out.c_str(), "wb");
            std::vector<char> buf(64 * 1024);
            for (ssize_t k; (k = ::recv(c, buf.data(), buf.size(), 0)) > 0;) std::fwrite(buf.data(), 1, size_t(k), f);
            std::fclose(f);
            ::close(c);
        });
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        FILE* f = std::fopen(s.source.c_str(), "rb");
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
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LongConnectionFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
