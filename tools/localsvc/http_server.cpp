/*
 * Runs a small HTTP/1.1 server on the service's event loop, with faults that a client can ask for
 * in the query string. Received bytes collect per connection until Serve can cut out a whole
 * request; Answer then lets the handlers or the built-in paths fill a reply, and Queue turns that
 * into pending output. Flush sends it as the socket takes it and, once the response is complete,
 * goes back to Serve for a request already waiting. The busy flag keeps this to one response at a
 * time per connection. Functions that return false have closed the connection, and its Conn must
 * not be touched afterwards.
 */
#include "tools/localsvc/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/base/md5.h"

namespace localsvc {

namespace {

// Limits the bytes collected while the end of the head has not been seen.
constexpr size_t kMaxHead = 65536;
// 64 MiB, checked against the announced Content-Length before the body is awaited.
constexpr size_t kMaxBody = 64u << 20;
constexpr size_t kSlowPiece = 1024;
// Generated bodies are produced in pieces of this size, so a huge /gen/ request does not need its
// whole body in memory.
constexpr size_t kGenPiece = 256 * 1024;
constexpr size_t kFilePiece = 4u << 20;

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Codes not listed still get a phrase, so /status/418 answers "418 Status".
const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Accepts a single path component only: separators, control characters and anything containing
// ".." are refused, even "a..b". BuiltIn relies on this when it joins the name to the root.
bool SafeName(const std::string& n) {
    if (n.empty() || n == "." || n.find("..") != std::string::npos) return false;
    for (unsigned char c : n)
        if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) return false;
    return true;
}

// Appends bytes whose value depends only on their absolute offset (offset 250 gives 250, 251 gives
// 0), so a ranged answer matches the same stretch of the full one.
void Generate(uint64_t from, size_t n, std::string& out) {
    size_t at = out.size();
    out.resize(at + n);
    for (size_t i = 0; i < n; ++i) out[at + i] = char((from + i) % 251);
}

// Parses "bytes=A-" or "bytes=A-B" against a size: false for none; *bad for an unsatisfiable one.
bool ParseRange(const std::string& h, uint64_t size, uint64_t& from, uint64_t& to, bool& bad) {
    // With size 100, "bytes=90-200" gives 90 to 99 and "bytes=100-" is unsatisfiable. A suffix
    // form such as "bytes=-5" counts as no range, so the whole body is sent. Of several ranges
    // only the first is read, since the number parsing stops at the comma.
    bad = false;
    if (h.empty()) return false;
    std::string v = Lower(Trim(h));
    if (v.compare(0, 6, "bytes=") != 0) return false;
    v = v.substr(6);
    size_t dash = v.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    char* end = nullptr;
    from = std::strtoull(v.c_str(), &end, 10);
    to = size ? size - 1 : 0;
    if (dash + 1 < v.size()) to = std::strtoull(v.c_str() + dash + 1, nullptr, 10);
    // Tested before the end is cut to the size; for an empty resource each range that parses ends
    // here.
    if (from >= size || to < from) {
        bad = true;
        return true;
    }
    if (to >= size) to = size - 1;
    return true;
}

std::string Summary(const HttpRequest& rq) {
    std::string s = "len=" + std::to_string(rq.body.size()) + " md5=" + HttpServer::Md5Hex(rq.body) + "\n";
    for (const HttpFormPart& p : ParseMultipart(rq))
        s += "part name=" + p.name + " filename=" + p.filename + " len=" + std::to_string(p.content.size()) +
             " md5=" + HttpServer::Md5Hex(p.content) + "\n";
    return s;
}

}  // namespace

// Returns the parts read up to the first malformed spot, without reporting an error. A part counts
// only when a delimiter follows it, so a body cut off in the middle loses its last part.
std::vector<HttpFormPart> ParseMultipart(const HttpRequest& rq) {
    std::vector<HttpFormPart> parts;
    std::string type = rq.Header("content-type");
    size_t b = type.find("boundary=");
    if (b == std::string::npos) return parts;
    std::string delim = "--" + Trim(type.substr(b + 9));
    const std::string& body = rq.body;
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        // Two dashes right after the delimiter mark the end of the form.
        if (body.compare(pos, 2, "--") == 0) break;
        size_t hend = body.find("\r\n\r\n", pos);
        if (hend == std::string::npos) break;
        std::string heads = body.substr(pos, hend - pos);
        size_t start = hend + 4;
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and kept out of the content.
        size_t next = body.find("\r\n" + delim, start);
        if (next == std::string::npos) break;
        auto field = [&](const char* key) {
            size_t at = heads.find(key);
            // A missing attribute is given as "-", which tells it from one present but empty.
            if (at == std::string::npos) return std::string("-");
            at += std::strlen(key);
            size_t q = heads.find('"', at);
            return heads.substr(at, q == std::string::npos ? std::string::npos : q - at);
        };
        parts.push_back({field("name=\""), field("filename=\""), body.substr(start, next - start)});
        // Skips just the line break, leaving the position on the delimiter as the loop expects.
        pos = next + 2;
    }
    return parts;
}

// Serve stores names in lower case, so the argument must be lower case too. The first of several
// equal headers wins, and an absent header looks like an empty one.
std::string HttpRequest::Header(const std::string& lowerName) const {
    for (const auto& h : headers)
        if (h.first == lowerName) return h.second;
    return {};
}

// Values are returned as sent, without percent decoding. A name without "=" reads as "1", so
// "?stall" and "?stall=1" are the same.
std::string HttpRequest::Param(const std::string& name) const {
    size_t i = 0;
    while (i < query.size()) {
        size_t amp = query.find('&', i);
        if (amp == std::string::npos) amp = query.size();
        std::string f = query.substr(i, amp - i);
        // The redirect target takes the rest of the query, ampersands included, and so has to come
        // last: "code=301&to=/a?x=1&y=2" gives "/a?x=1&y=2".
        if (name == "to" && f.compare(0, 3, "to=") == 0) return query.substr(i + 3);
        size_t eq = f.find('=');
        if (f.substr(0, eq) == name) return eq == std::string::npos ? "1" : f.substr(eq + 1);
        i = amp + 1;
    }
    return {};
}

std::string HttpServer::Md5Hex(const std::string& bytes) {
    uint8_t d[16];
    MD5Digest(d, bytes.data(), uint32_t(bytes.size()));
    char hex[33];
    // Each step writes two digits and a terminator that the next step overwrites; the last
    // terminator lands in the 33rd byte.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return std::string(hex, 32);
}

HttpServer::HttpServer(SvcLoop& loop) : m_loop(loop) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(uint16_t port) {
    m_listen = ListenTcp(port, m_port);
    if (m_listen < 0) return false;
    m_loop.Watch(m_listen, POLLIN, [this](short) { OnAccept(); });
    return true;
}

// May be called again after it has run, as the destructor does: the map is then empty and the
// listening socket is -1.
void HttpServer::Stop() {
    while (!m_conns.empty()) Close(m_conns.begin()->first);
    if (m_listen >= 0) {
        m_loop.Unwatch(m_listen);
        ::close(m_listen);
        m_listen = -1;
    }
}

void HttpServer::OnAccept() {
    // Takes waiting connections until accept has none left or fails.
    for (;;) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++m_accepted;
        Conn& c = m_conns[fd];
        c.fd = fd;
        // The callback keeps the descriptor, not a reference to the Conn, and looks it up on each
        // event because the connection may have been closed since.
        m_loop.Watch(fd, POLLIN, [this, fd](short ev) { OnConn(fd, ev); });
    }
}

// The one place where a connection ends. The loop must forget the descriptor before it is closed,
// since the system may hand the same number to the next connection.
void HttpServer::Close(int fd) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    if (it->second.fileFd >= 0) ::close(it->second.fileFd);
    m_loop.Unwatch(fd);
    ::close(fd);
    m_conns.erase(it);
}

// Write events are requested only while something can be sent, or the loop would wake without end.
// Reading pauses during a response so that further requests stay in the socket, except for stalled
// or held connections, which are read to notice the client leaving.
void HttpServer::UpdateEvents(Conn& c) {
    bool pending = !c.delayed && (c.outOff < c.out.size() || c.fileLeft > 0 || c.genLeft > 0);
    short ev = pending ? POLLOUT : 0;
    if (!c.busy || c.stalled || c.holdOpen) ev |= POLLIN;
    m_loop.SetEvents(c.fd, ev);
}

void HttpServer::OnConn(int fd, short revents) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    Conn& c = it->second;
    if (revents & POLLOUT) {
        if (!Flush(c)) return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            Close(fd);
            return;
        }
        // Bytes that arrive on a stalled or held connection are read and dropped.
        if (n > 0 && !c.stalled && !c.holdOpen) {
            c.in.append(buf, size_t(n));
            if (!Serve(c)) return;
        }
    }
    auto again = m_conns.find(fd);
    if (again != m_conns.end()) UpdateEvents(again->second);
}

// Handles at most one request per call, because Queue sets busy; Flush calls it again when that
// response is done. True with busy unset means that more bytes are needed.
bool HttpServer::Serve(Conn& c) {
    while (!c.busy) {
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > kMaxHead) {
                Close(c.fd);
                return false;
            }
            return true;
        }
        HttpRequest rq;
        // Keeps the line break of the last header, so the search for a line end in the loop below
        // succeeds for each line.
        std::string head = c.in.substr(0, end + 2);
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        // The target is what lies between the first and the last space; a line with fewer than two
        // spaces closes the connection.
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) {
            Close(c.fd);
            return false;
        }
        rq.method = line.substr(0, sp1);
        rq.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t q = rq.target.find('?');
        rq.path = rq.target.substr(0, q);
        if (q != std::string::npos) rq.query = rq.target.substr(q + 1);
        size_t pos = eol + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string h = head.substr(pos, e - pos);
            size_t colon = h.find(':');
            if (colon != std::string::npos) rq.headers.emplace_back(Lower(Trim(h.substr(0, colon))), Trim(h.substr(colon + 1)));
            pos = e + 2;
        }
        size_t length = 0;
        std::string cl = rq.Header("content-length");
        if (!cl.empty()) length = size_t(std::strtoull(cl.c_str(), nullptr, 10));
        if (length > kMaxBody) {
            Close(c.fd);
            return false;
        }
        // Nothing has been removed from the input yet, so the head is simply parsed again when
        // more arrives. With the head's end at 100 and a length of 50, 154 bytes are needed.
        if (c.in.size() < end + 4 + length) return true;
        rq.body = c.in.substr(end + 4, length);
        // What remains belongs to the next request, which the client may send before it has this
        // answer.
        c.in.erase(0, end + 4 + length);
        Answer(c, rq);
        if (m_conns.find(c.fd) == m_conns.end()) return false;
    }
    return true;
}

void HttpServer::Answer(Conn& c, const HttpRequest& rq) {
    ++m_requests;
    // Recorded before the handlers run, so the control words also report requests that end in an
    // error or a stall.
    m_last = rq;
    m_hasLast = true;
    HttpReply reply;
    bool handled = false;
    // The first handler to return true owns the request; the built-in paths are tried only when
    // none does.
    for (auto& h : m_handlers)
        if ((handled = h(rq, reply))) break;
    if (!handled) BuiltIn(rq, reply);
    Queue(c, rq, reply);
}

void HttpServer::BuiltIn(const HttpRequest& rq, HttpReply& reply) {
    // Applies the Range header to a body of the given size. False means that the reply is already
    // a finished 416. Both ends are inclusive: "bytes=10-19" of 100 gives offset 10 and length 10.
    auto ranged = [&](uint64_t size, uint64_t& from, uint64_t& len) {
        uint64_t a = 0, b = 0;
        bool bad = false;
        from = 0;
        len = size;
        if (!ParseRange(rq.Header("range"), size, a, b, bad)) return true;
        if (bad) {
            reply.status = 416;
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return false;
        }
        reply.status = 206;
        reply.headers.emplace_back("Content-Range",
                                   "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size));
        from = a;
        len = b - a + 1;
        return true;
    };
    if (rq.path.compare(0, 7, "/files/") == 0) {
        std::string name = rq.path.substr(7);
        struct stat st {};
        std::string full = m_root + "/" + name;
        // The order of the tests matters: the file system is asked only after the name has passed
        // SafeName.
        if (m_root.empty() || !SafeName(name) || ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            reply.status = 404;
            return;
        }
        uint64_t from = 0, len = 0;
        if (!ranged(uint64_t(st.st_size), from, len)) return;
        reply.bodyFromFile = true;
        reply.filePath = full;
        reply.fileOffset = from;
        reply.fileLength = len;
        return;
    }
    if (rq.path.compare(0, 5, "/gen/") == 0) {
        uint64_t size = std::strtoull(rq.path.c_str() + 5, nullptr, 10);
        uint64_t from = 0, len = 0;
        if (!ranged(size, from, len)) return;
        reply.generated = true;
        reply.genOffset = from;
        reply.genLength = len;
        return;
    }
    if (rq.path == "/echo") {
        reply.body = Summary(rq);
        return;
    }
    if (rq.path.compare(0, 8, "/status/") == 0) {
        reply.status = std::atoi(rq.path.c_str() + 8);
        return;
    }
    if (rq.path == "/redirect") {
        std::string code = rq.Param("code");
        reply.status = code.empty() ? 302 : std::atoi(code.c_str());
        // With self=1 the request redirects to itself, which sends a client that follows it round
        // in a loop.
        std::string to = rq.Param("self") == "1" ? rq.target : rq.Param("to");
        if (!to.empty()) reply.headers.emplace_back("Location", to);
        return;
    }
    reply.status = 404;
}

// Prepares the output and sends nothing itself; the caller's UpdateEvents, or a timer, gets Flush
// going. The early returns below make the modes exclude each other: a stalled body comes before a
// cut-off one, and that before a slow one.
void HttpServer::Queue(Conn& c, const HttpRequest& rq, HttpReply& reply) {
    c.busy = true;
    if (reply.stall || rq.Param("stall") == "1") {
        c.stalled = true;
        return;
    }
    // The body as bytes in memory unless a file is streamed.
    std::string body;
    // Taken before the body is altered, so a response that is cut off or stalled still announces
    // its full length.
    uint64_t bodyLen = reply.body.size();
    if (reply.generated) {
        bodyLen = reply.genLength;
    } else if (reply.bodyFromFile) {
        bodyLen = reply.fileLength;
    }
    std::string chunk = rq.Param("chunk");
    bool chunked = !chunk.empty();
    bool trailer = rq.Param("trailer") == "1";
    bool noLength = rq.Param("nolength") == "1";
    bool keepOpen = rq.Param("keepopen") == "1";
    bool resetMid = rq.Param("resetmid") == "1";
    bool closeMid = rq.Param("closemid") == "1" || resetMid;
    bool stallBody = rq.Param("stallbody") == "1";
    uint32_t slow = uint32_t(std::atoi(rq.Param("slow").c_str()));
    // These modes cut the body up and need it in memory; otherwise files and generated data are
    // streamed by Flush.
    bool materialise = chunked || slow > 0 || closeMid;
    if (materialise) {
        if (reply.generated) {
            Generate(reply.genOffset, size_t(reply.genLength), body);
        } else if (reply.bodyFromFile) {
            FILE* f = std::fopen(reply.filePath.c_str(), "rb");
            if (f) {
                body.resize(size_t(reply.fileLength));
                std::fseek(f, long(reply.fileOffset), SEEK_SET);
                body.resize(std::fread(body.data(), 1, body.size(), f));
                std::fclose(f);
            }
        } else {
            body = reply.body;
        }
        // Cleared so that the code further down sends the bytes loaded here and does not stream
        // the source again.
        reply.generated = reply.bodyFromFile = false;
    } else if (!reply.generated && !reply.bodyFromFile) {
        body = reply.body;
    }
    if (chunked) {
        // At least 1, as a step of 0 would never advance the loop. Ten bytes with chunk=4 go out
        // as chunks of 4, 4 and 2.
        size_t step = std::max<size_t>(1, size_t(std::strtoull(chunk.c_str(), nullptr, 10)));
        std::string enc;
        char size[32];
        for (size_t i = 0; i < body.size(); i += step) {
            size_t n = std::min(step, body.size() - i);
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            enc += size;
            enc.append(body, i, n);
            enc += "\r\n";
        }
        enc += "0\r\n";
        // The checksum covers the plain body and must be computed before the encoded form replaces
        // it.
        enc += trailer ? "X-Checksum: " + HttpServer::Md5Hex(body) + "\r\n\r\n" : "\r\n";
        body = enc;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (auto& h : reply.headers) head += h.first + ": " + h.second + "\r\n";
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
        if (trailer) head += "Trailer: X-Checksum\r\n";
    } else if (!noLength) {
        head += "Content-Length: " + std::to_string(bodyLen) + "\r\n";
    }
    if (rq.Param("lastmod") == "1") head += "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    if (rq.Param("cookie") == "1") head += "Set-Cookie: session=s3cr3t-value; Path=/\r\n";
    std::string name = rq.Param("name");
    if (!name.empty()) head += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
    // Without a length only the end of the connection can mark the end of the body, so nolength
    // closes it unless keepopen asks otherwise.
    c.closeAfter = rq.Param("close") == "1" || (noLength && !keepOpen) || closeMid;
    c.resetAfter = resetMid;
    if (c.closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    c.out.assign(head);
    c.outOff = 0;
    // The head goes out and the body never follows; the stalled flag keeps Flush from finishing
    // the response.
    if (stallBody) {
        c.stalled = true;
        return;
    }
    if (closeMid) {
        // Half of a 100-byte body is 50 bytes; Flush then closes the connection, or resets it for
        // resetmid. With chunked encoding it is half of the encoded form.
        c.out.append(body, 0, body.size() / 2);
        return;
    }
    if (slow > 0) {
        c.slowRest = body;
        c.slowMs = slow;
        c.slowPiece = rq.Param("piece").empty() ? kSlowPiece
                                                : std::max<size_t>(1, std::strtoull(rq.Param("piece").c_str(), nullptr, 10));
        int fd = c.fd;
        // The head can leave at once, while the first piece waits for the timer. The timer holds
        // only the descriptor and looks up the connection when it fires.
        m_loop.After(slow, [this, fd] { Trickle(fd); });
        return;
    }
    if (reply.bodyFromFile) {
        c.fileFd = ::open(reply.filePath.c_str(), O_RDONLY | O_CLOEXEC);
        c.fileOff = off_t(reply.fileOffset);
        c.fileLeft = c.fileFd >= 0 ? reply.fileLength : 0;
    } else if (reply.generated) {
        c.genOff = reply.genOffset;
        c.genLeft = reply.genLength;
    } else {
        c.out += body;
    }
    // The client can tell neither from a length nor from a close that the body is complete. The
    // connection stays busy and serves no further request.
    if (noLength && keepOpen) c.holdOpen = true;
    if (reply.delayMs > 0) {
        // Holds back the head as well: while this is set, Flush does nothing and no write events
        // are requested.
        c.delayed = true;
        int fd = c.fd;
        m_loop.After(reply.delayMs, [this, fd] {
            auto it = m_conns.find(fd);
            if (it == m_conns.end()) return;
            it->second.delayed = false;
            if (Flush(it->second)) UpdateEvents(it->second);
        });
    }
}

// Moves one piece per tick into the output: 2500 bytes with the default piece go as 1024, 1024 and
// 452.
void HttpServer::Trickle(int fd) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    Conn& c = it->second;
    size_t n = std::min(c.slowPiece, c.slowRest.size());
    c.out.append(c.slowRest, 0, n);
    c.slowRest.erase(0, n);
    // The next tick must be arranged before Flush, which may close the connection and destroy c.
    if (!c.slowRest.empty()) m_loop.After(c.slowMs, [this, fd] { Trickle(fd); });
    if (Flush(c)) UpdateEvents(c);
}

// Sends pending bytes first, then the file, then generated data, until the socket is full or
// nothing is left. True means that the connection still exists, not that the response is complete.
bool HttpServer::Flush(Conn& c) {
    int fd = c.fd;
    if (c.delayed) return true;
    for (;;) {
        if (c.outOff < c.out.size()) {
            ssize_t n = ::send(fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return true;
                Close(fd);
                return false;
            }
            c.outOff += size_t(n);
            // A partial send means that the socket is full; the offset stays and the next write
            // event continues from there.
            if (c.outOff < c.out.size()) return true;
            c.out.clear();
            c.outOff = 0;
        }
        if (c.fileLeft > 0) {
            // sendfile advances the offset itself, so only the remaining length is counted here.
            ssize_t n = ::sendfile(fd, c.fileFd, &c.fileOff, size_t(std::min<uint64_t>(c.fileLeft, kFilePiece)));
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return true;
                Close(fd);
                return false;
            }
            // The file ended before the announced length, for instance because it was shortened
            // meanwhile. Closing shows the client that the body is incomplete; trying again would
            // loop forever.
            if (n == 0) {
                Close(fd);
                return false;
            }
            c.fileLeft -= uint64_t(n);
            if (c.fileLeft > 0) continue;
            ::close(c.fileFd);
            c.fileFd = -1;
        }
        if (c.genLeft > 0) {
            size_t n = size_t(std::min<uint64_t>(c.genLeft, kGenPiece));
            // The buffer is empty at this point, and going round the loop sends this piece before
            // the next is made, so one piece at most is held.
            Generate(c.genOff, n, c.out);
            c.genOff += n;
            c.genLeft -= n;
            continue;
        }
        break;
    }
    // More is still to come or the response is meant never to end, so busy stays set and no new
    // request starts.
    if (!c.slowRest.empty() || c.stalled || c.holdOpen) return true;
    // The response is out.
    if (c.resetAfter) {
        // A zero linger time makes the close a reset.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close(fd);
        return false;
    }
    if (c.closeAfter) {
        Close(fd);
        return false;
    }
    // Must be cleared before Serve, whose loop runs only while it is unset. Serve is called
    // directly because a request already in the input buffer would cause no further read event.
    c.busy = false;
    return Serve(c);
}

std::string HttpServer::Control(const std::vector<std::string>& args) {
    if (args.empty()) return "err no command";
    const std::string& cmd = args[0];
    if (cmd == "root" && args.size() == 2) {
        m_root = args[1];
        return "ok";
    }
    if (cmd == "requests") return "ok " + std::to_string(m_requests);
    if (cmd == "conns") return "ok " + std::to_string(m_accepted);
    if (cmd == "last") return m_hasLast ? "ok " + m_last.method + " " + m_last.target : "ok -";
    if (cmd == "header" && args.size() == 2) {
        std::string v = m_hasLast ? m_last.Header(Lower(args[1])) : std::string();
        // A header that was sent empty is reported as "-", just like a missing one.
        return "ok " + (v.empty() ? std::string("-") : v);
    }
    if (cmd == "body") {
        if (!m_hasLast) return "ok 0 -";
        return "ok " + std::to_string(m_last.body.size()) + " " + Md5Hex(m_last.body);
    }
    if (cmd == "reset") {
        // Forgets the counters and the last request; the root directory and the open connections
        // stay as they are.
        m_requests = m_accepted = 0;
        m_hasLast = false;
        m_last = HttpRequest();
        return "ok";
    }
    return "err unknown http command";
}

}  // namespace localsvc
