// Feeds an arbitrary answer to the offline-file HTTP receiver: a loopback
// server of this program takes the receiver's GET and sends the bytes, then
// ends its side. The first byte picks whether the file's size is known (the
// second byte then gives it) and how much a temporary file from an earlier
// try already holds. Whatever the answer, the receiver must complete exactly
// once; a failure must leave no file at the final path; a success must leave
// a file of the file's size there, made of a beginning of what the temporary
// file held and the answer's body. Only 127.0.0.1 is used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/transfer/offlinehttp.h"
#include "fuzz/fuzz_files.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

struct Sink : COfflineReceiverSink {
    std::mutex mu;
    std::condition_variable cv;
    int completes = 0;
    uint32_t code = 0;
    void OnComplete(uint32_t c, const tag_st_str&) override {
        std::lock_guard<std::mutex> g(mu);
        ++completes;
        code = c;
        cv.notify_all();
    }
    void OnProgress(uint32_t total, uint32_t done, uint32_t, uint32_t) override { Check(done <= total); }
};

int g_listener = -1;
uint16_t g_port = 0;
std::string g_dir;

void Setup() {
    g_dir = fuzzfiles::Folder("offline-http");
    g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    Check(::bind(g_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
    Check(::listen(g_listener, 16) == 0);
    Check(::getsockname(g_listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
    g_port = ntohs(sa.sin_port);
}

bool ReadFile(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

void WriteFile(const std::string& path, const std::string& text) {
    Check(fuzzfiles::WriteFile(path, text.data(), text.size()));
}

// Takes the request head (the receiver sends it whole before reading).
void TakeRequest(int fd) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, size_t(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (Setup(), true);
    (void)ready;
    if (size < 2 || size > 0x10000) return 0;
    static const size_t kHeld[4] = {0, 0, 3, 100};
    const bool sizeKnown = data[0] & 1;
    const size_t held = kHeld[(data[0] >> 1) & 3];
    const uint32_t fileSize = uint32_t(data[1]) * 3;
    const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string finalPath = g_dir + "/final.bin", tmpPath = finalPath + ".oftmp";
    std::remove(finalPath.c_str());
    std::string before;
    for (size_t i = 0; i < held; ++i) before.push_back(char('a' + i % 26));
    if (sizeKnown && before.size() > fileSize) before.resize(fileSize);
    WriteFile(tmpPath, before);

    OfflineRecvRequestInfo info;
    info.bufRKey.Assign("\xCA\xFE", 2);
    info.dwFileSize = sizeKnown ? fileSize : 0;
    info.bFileSizeKnown = sizeKnown;
    info.dwServerIP = htonl(INADDR_LOOPBACK);
    info.wServerPort = g_port;
    info.strFinalPath = finalPath.c_str();
    Sink sink;
    {
        COfflineReceiver receiver;
        Check(receiver.Start(info, &sink, tag_st_str(tmpPath.c_str())));
        // A receiver that fails before it connects completes without one.
        for (;;) {
            pollfd p{g_listener, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) break;
            std::lock_guard<std::mutex> g(sink.mu);
            if (sink.completes > 0) break;
        }
        const int conn = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) TakeRequest(conn);
        for (size_t at = 0; conn >= 0 && at < answer.size();) {
            ssize_t n = ::send(conn, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{conn, POLLOUT, 0};
                if (::poll(&p, 1, 100) > 0) continue;
                std::lock_guard<std::mutex> g(sink.mu);
                if (sink.completes > 0) break;
                continue;
            }
            if (n <= 0) break;
            at += size_t(n);
        }
        if (conn >= 0) ::shutdown(conn, SHUT_WR);
        {
            std::unique_lock<std::mutex> g(sink.mu);
            // The end of the server's side completes every answer.
            Check(sink.cv.wait_for(g, std::chrono::seconds(20), [&] { return sink.completes > 0; }));
        }
        if (conn >= 0) ::close(conn);
    }
    Check(sink.completes == 1);
    std::string got;
    const bool there = ReadFile(finalPath, got);
    if (sink.code != OFFLINE_OK) {
        Check(!there);
    } else {
        Check(there);
        if (sizeKnown) Check(got.size() == fileSize);
        const size_t headEnd = answer.find("\r\n\r\n");
        Check(headEnd != std::string::npos);
        const std::string body = answer.substr(headEnd + 4);
        bool made = false;
        for (size_t s = 0; s <= before.size() && s <= got.size() && !made; ++s)
            made = got.compare(0, s, before, 0, s) == 0 && got.compare(s, std::string::npos, body, 0, got.size() - s) == 0;
        Check(made);
    }
    std::remove(finalPath.c_str());
    std::remove(tmpPath.c_str());
    return 0;
}
