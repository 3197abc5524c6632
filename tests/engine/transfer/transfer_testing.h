#pragma once
// Helpers of the transfer tests: digests and file contents, a scripted
// server that takes one connection at a time and answers each request (head
// and Content-Length body) with what the script returns for it, a fake
// client/server sender whose requests are encoded and whose replies are
// decoded by the real codecs, and a recorder of the engine notifications.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/transfer/httpresponse.h"
#include "tools/localsvc/svcpacket.h"
#include "tests/support/quiet_notify.h"

namespace transfertest {

// The 16 bytes of the MD5 of the text, and the same as lower-case hex.
inline std::string Md5(const std::string& s) {
    uint8_t d[16];
    MD5Digest(d, s.data(), uint32_t(s.size()));
    return std::string(reinterpret_cast<char*>(d), 16);
}
inline std::string Md5Hex(const std::string& s) {
    std::string raw = Md5(s), hex;
    char b[3];
    for (unsigned char c : raw) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}
inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }
// The names in a folder, sorted ("." and ".." left out).
inline std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
// Whether a receiver's temporary file of that final path is still there
// ("<name>.XXXXXX.<kind>tmp" beside it).
inline bool TempBeside(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string leaf = path.substr(slash + 1) + ".";
    for (const std::string& name : FilesIn(path.substr(0, slash)))
        if (name.rfind(leaf, 0) == 0 && name.size() >= 3 && name.compare(name.size() - 3, 3, "tmp") == 0) return true;
    return false;
}
// n bytes that follow from the seed.
inline std::string Data(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// A socket listening on 127.0.0.1 at a port the system picks, and that port.
inline int ListenLoopback(int backlog, uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
}

// Answers each request with what the script returns for it: "" keeps
// silent, "CLOSE" closes the connection.
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& head, const std::string& body, int index)>;

    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        m_listen = ListenLoopback(4, m_port);
        m_thread = std::thread([this] { Loop(); });
    }
    ~ScriptedServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_heads;
    }
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_bodies;
    }

private:
    void Loop() {
        int conn = -1;
        std::string in;
        while (!m_stop) {
            pollfd p{conn >= 0 ? conn : m_listen, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            if (conn < 0) {
                conn = ::accept(m_listen, nullptr, nullptr);
                continue;
            }
            char buf[65536];
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(conn);
                conn = -1;
                in.clear();
                continue;
            }
            in.append(buf, size_t(n));
            for (;;) {
                size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) break;
                std::string head = in.substr(0, end + 4);
                std::string v;
                uint32_t len = 0;
                if (http::FindHeader(head, "Content-Length", v, true)) http::ParseU32(v, len);
                if (in.size() < end + 4 + len) break;
                std::string body = in.substr(end + 4, len);
                in.erase(0, end + 4 + len);
                int index;
                {
                    std::lock_guard<std::mutex> g(m_mu);
                    m_heads.push_back(head);
                    m_bodies.push_back(body);
                    index = int(m_heads.size()) - 1;
                }
                std::string reply = m_script(head, body, index);
                if (reply == "CLOSE") {
                    ::close(conn);
                    conn = -1;
                    in.clear();
                    break;
                }
                if (!reply.empty()) ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        if (conn >= 0) ::close(conn);
    }

    Script m_script;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    std::vector<std::string> m_heads, m_bodies;
};

// Keeps each request sent, with its encoded body, for the test to answer.
class FakeSender : public IZRCSSender {
public:
    struct Sent {
        tag_pt_cs_rq* rq;
        IZRCmdCodec* codec;
        IZRNetSendSink* sink;
        localsvc::Bytes body;
    };
    ~FakeSender() override { Clear(); }
    bool SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) override {
        CByteBuffer out;
        if (!pCodec->Encode(pRq, out)) return false;
        if (refuse) return false;
        pRq->AddRefRdLock();
        IZRNetSendSink* sink = pSink->GetSafeSink();
        sink->AddRef();
        std::lock_guard<std::mutex> g(mu);
        sent.push_back({pRq, pCodec, sink, localsvc::Bytes(out.GetData(), out.GetData() + out.GetLength())});
        return true;
    }
    bool CancelBySink(IZRNetSendSink*) override { return true; }
    bool CancelByUser(tag_pt_cs_rq*) override { return true; }
    bool IsSending(uint16_t, uint32_t, uint32_t, const tag_st_cs_pattern*) override { return false; }
    bool GetPendingRequests(uint16_t, std::vector<tag_pt_cs_rq*>&) override { return true; }

    size_t Count() {
        std::lock_guard<std::mutex> g(mu);
        return sent.size();
    }
    Sent At(size_t i) {
        std::lock_guard<std::mutex> g(mu);
        return sent.at(i);
    }
    // Core thread: the reply bytes decoded by the request's codec and handed
    // to its sink; like the processor, nothing reaches a sink that is gone.
    void Reply(size_t i, const localsvc::Bytes& reply) {
        Sent s = At(i);
        if (!s.sink->IsValid()) return;
        tag_pt_obj* rs = nullptr;
        s.codec->Decode(reply.data(), uint32_t(reply.size()), &rs, s.rq);
        auto* cs = dynamic_cast<tag_pt_cs_rs*>(rs);
        ASSERT_NE(cs, nullptr);
        cs->wCmd = s.rq->wCmd;
        s.sink->OnReply(cs, s.rq);
        rs->UnlockRelease();
    }
    void TimeOut(size_t i) {
        Sent s = At(i);
        if (s.sink->IsValid()) s.sink->OnTimeOut(s.rq);
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        for (auto& s : sent) {
            s.rq->UnlockRelease();
            s.sink->Release();
        }
        sent.clear();
    }
    std::mutex mu;
    std::vector<Sent> sent;
    bool refuse = false;
};

// The notifications as one line each: "result R", "start", "complete R";
// the others are ignored.
class Recorder : public testsupport::QuietNotify {
public:
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override { return Add("result " + std::to_string(r)); }
    bool OnTransferStart(ZRMSG::tagMsgPacket*, tag_msg_elem*) override { return Add("start"); }
    bool OnTransferProgress(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint32_t, uint32_t, uint32_t, uint32_t) override {
        return true;
    }
    bool OnTransferComplete(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint8_t r) override {
        return Add("complete " + std::to_string(r));
    }
    bool Add(const std::string& e) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
        return true;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mu);
        events.clear();
    }
    size_t Count(const std::string& e) {
        size_t n = 0;
        for (const std::string& x : Events()) n += x == e;
        return n;
    }
    bool Has(const std::string& e) { return Count(e) > 0; }
    std::mutex mu;
    std::vector<std::string> events;
};

}  // namespace transfertest
