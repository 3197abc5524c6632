// A 200 MB download over loopback from the loopback service's HTTP server
// (run in this process on a thread of its own): the engine's HTTP client
// writing to a file, against the curl program fetching the same file in the
// same run. The file is generated in a temporary folder and removed at the
// end. Reported: bytes per second of each, the client's rate as a fraction
// of curl's, and how far the process's resident memory grew while the
// client downloaded (the body streams to the file, so it stays flat).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_tempdir.h"
#include "engine/core/imcore.h"
#include "engine/transfer/httpdownload.h"
#include "tools/localsvc/http_server.h"
#include "tools/localsvc/svcloop.h"

extern char** environ;

namespace {

constexpr uint64_t kFileSize = 200ull << 20;

// Resident memory of this process in bytes.
uint64_t Rss() {
    std::ifstream f("/proc/self/statm");
    uint64_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

class Service {
public:
    Service() {
        dir = benchtmp::MakeDir("camvale-bench-http");
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 31 + 7) & 0xff);
        std::ofstream f(dir + "/big.bin", std::ios::binary);
        for (uint64_t done = 0; done < kFileSize; done += block.size()) f.write(block.data(), std::streamsize(block.size()));
        f.close();
        http.SetRoot(dir);
        http.Start(0);
        url = "http://127.0.0.1:" + std::to_string(http.Port()) + "/files/big.bin";
        thread = std::thread([this] { loop.Run(); });
        cskt_init();
    }
    ~Service() {
        loop.Quit();
        thread.join();
        http.Stop();
        std::filesystem::remove_all(dir);
    }
    std::string dir, url;
    localsvc::SvcLoop loop;
    localsvc::HttpServer http{loop};
    std::thread thread;
};

Service& Svc() {
    static Service* s = new Service;
    return *s;
}

double g_curlRate = 0;

bool RunCurl(const std::string& url, const std::string& out) {
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", out, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CurlDownload(benchmark::State& state) {
    Service& s = Svc();
    const std::string out = s.dir + "/curl.bin";
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!RunCurl(s.url, out)) {
            state.SkipWithError("curl failed");
            return;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::filesystem::remove(out);
    }
    g_curlRate = double(kFileSize) * double(state.iterations()) / seconds;
    state.SetBytesProcessed(int64_t(kFileSize) * int64_t(state.iterations()));
}

class Waiter : public IZRHttpDownloadSink {
public:
    void OnDownloadComplete(IZRHttpDownload*, uint32_t code) override {
        result = int(code);
        done = true;
    }
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
};

void BM_HttpDownload(benchmark::State& state) {
    Service& s = Svc();
    const std::string out = s.dir + "/client.bin";
    Waiter sink;
    IZRHttpDownload* dl = CreateHttpDownload();
    dl->SetSink(&sink);
    double seconds = 0;
    uint64_t growth = 0;
    for (auto _ : state) {
        sink.done = false;
        uint64_t before = Rss();
        auto t0 = std::chrono::steady_clock::now();
        // The file is far larger than the default bound of a request.
        dl->SetRequestLimits(uint32_t(kFileSize), 600000);
        if (!dl->Download(tag_st_stru16(s.url.c_str(), -1), tag_st_stru16(out.c_str(), -1), nullptr, false)) {
            state.SkipWithError("start refused");
            break;
        }
        uint64_t peak = before;
        while (!sink.done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            peak = std::max(peak, Rss());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        growth = std::max(growth, peak - before);
        if (sink.result != 0 || std::filesystem::file_size(out) != kFileSize) {
            state.SkipWithError("download failed");
            break;
        }
        std::filesystem::remove(out);
    }
    delete dl;
    double rate = double(kFileSize) * double(state.iterations()) / seconds;
    state.SetBytesProcessed(int64_t(kFileSize) * int64_t(state.iterations()));
    state.counters["rss_growth_MB"] = double(growth) / double(1 << 20);
    if (g_curlRate > 0) state.counters["of_curl"] = rate / g_curlRate;
}

}  // namespace

BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HttpDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
