#pragma once
// Helpers of the transfer tests: digests and file contents, and a scripted
// server that takes one connection at a time and answers each request (head
// and Content-Length body) with what the script returns for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/md5.h"
#include "engine/transfer/httpresponse.h"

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

// Answers each request with what the script returns for it: "" keeps
// silent, "CLOSE" closes the connection.
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& head, const std::string& body, int index)>;

    explicit ScriptedServer(Script script) : m_script(std::move(script)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t n = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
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

}  // namespace transfertest
