/*
 * Keeps uploaded pictures in memory and hands them out again over framed TCP connections. Bytes
 * gather in a connection's input buffer, OnConn cuts whole frames out of it, and OnFrame passes
 * the body to the post, get or data handler; replies go through Send, which queues what the socket
 * will not take. A post or a get sets the connection's file and stage, and OnData reads a data
 * frame by that stage alone. Files and signature keys are shared by all connections, so an upload
 * on one can be fetched on another. A signature must have been issued before a request carrying it
 * can be opened.
 */
#include "tools/localsvc/groupfile_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "engine/base/tea.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

using namespace wire;

namespace {

constexpr uint16_t kGroupPost = 33, kGroupGet = 34, kGroupData = 35;
// The bytes before the body as Send writes them: 1 start, 2 zero, 2 length, 2 command, 2 sequence,
// 4 uin, 1 and 7 more, 21 in all.
constexpr uint32_t kGroupHead = 21;
constexpr uint32_t kMaxGroupFrame = 10240;
constexpr uint32_t kGroupRun = 10240;
constexpr uint32_t kGroupPiece = 1024;
constexpr uint32_t kGroupLoopback = 0x7F000001;

// The output buffer starts at the sealed length, then shrinks to the length TEADecrypt reports. A
// wrong key length or an empty input fails before any decryption.
bool Open(const Bytes& key, const uint8_t* p, size_t n, Bytes& out) {
    if (key.size() != 16 || n == 0) return false;
    out.resize(n);
    uint32_t len = uint32_t(n);
    if (!TEADecrypt(p, uint32_t(n), key.data(), out.data(), len)) return false;
    out.resize(len);
    return true;
}

// Has no key check of its own: it relies on a 16-byte key, which holds for those from KeyOf
// because IssueSignature stores no other length.
Bytes Seal(const Bytes& key, const Bytes& plain) {
    Bytes out(TEAPaddedLen(uint32_t(plain.size())));
    uint32_t len = 0;
    TEAEncrypt(plain.data(), uint32_t(plain.size()), key.data(), out.data(), len);
    out.resize(len);
    return out;
}

}  // namespace

GroupFileServer::GroupFileServer(SvcLoop& loop) : m_loop(loop) {}

GroupFileServer::~GroupFileServer() {
    for (auto& [fd, c] : m_conns) ::close(fd);
    if (m_listen >= 0) ::close(m_listen);
}

bool GroupFileServer::Start(uint16_t port) {
    m_listen = ListenTcp(port, m_port);
    if (m_listen < 0) return false;
    m_loop.Watch(m_listen, POLLIN, [this](short) { OnAccept(); });
    return true;
}

// A pair with another key length or an empty signature is ignored without a word; a signature
// issued again takes the new key.
void GroupFileServer::IssueSignature(uint32_t, const Bytes& key, const Bytes& signature) {
    if (key.size() == 16 && !signature.empty()) m_keys[signature] = key;
}

const Bytes* GroupFileServer::KeyOf(const Bytes& signature) const {
    auto it = m_keys.find(signature);
    return it == m_keys.end() ? nullptr : &it->second;
}

void GroupFileServer::OnAccept() {
    int fd = ::accept(m_listen, nullptr, nullptr);
    if (fd < 0) return;
    SetNonBlocking(fd);
    ++m_accepted;
    // Descriptor numbers are reused by the system, so a new connection starts from a fresh state
    // with empty buffers and stage 0.
    m_conns[fd] = Conn();
    m_loop.Watch(fd, POLLIN, [this, fd](short ev) { OnConn(fd, ev); });
}

void GroupFileServer::Close(int fd) {
    // Unwatched before the close, while the number still means this connection. The erase destroys
    // the Conn, so a caller holding a reference to it must return at once.
    m_loop.Unwatch(fd);
    ::close(fd);
    m_conns.erase(fd);
}

void GroupFileServer::OnConn(int fd, short revents) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    Conn& c = it->second;
    if (revents & POLLOUT) {
        while (!c.out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error result; without it the
            // process would get SIGPIPE.
            ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            c.out.erase(0, size_t(n));
        }
        // Writability is watched just while output is waiting, or an idle socket would keep waking
        // the loop.
        if (c.out.empty()) m_loop.SetEvents(fd, POLLIN);
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
        Close(fd);
        return;
    }
    c.in.append(buf, size_t(n));
    while (c.in.size() >= 5) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.in.data());
        const uint32_t len = uint32_t(p[3]) << 8 | p[4];
        // The length counts the whole frame, so the least is 23: header, one body byte and the end
        // byte. This is tested before waiting for the rest, so a bad length closes the connection
        // at once.
        if (len < kGroupHead + 2 || len > kMaxGroupFrame || p[0] != 0x05) {
            Close(fd);
            return;
        }
        if (c.in.size() < len) break;
        if (p[len - 1] != 0x03) {
            Close(fd);
            return;
        }
        const uint16_t cmd = uint16_t(p[5] << 8 | p[6]);
        c.uin = uint32_t(p[9]) << 24 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 8 | p[12];
        // The body is copied out before the erase, which invalidates p.
        Bytes body(p + kGroupHead, p + len - 1);
        c.in.erase(0, len);
        OnFrame(fd, c, cmd, body);
        // The handler may have closed the connection and destroyed c, so the descriptor is looked
        // up again before the loop touches c.in.
        if (m_conns.find(fd) == m_conns.end()) return;
    }
}

void GroupFileServer::Send(int fd, Conn& c, uint16_t cmd, const Bytes& body) {
    Bytes f;
    Put8(f, 0x05);
    Put8(f, 0);
    Put8(f, 0);
    Put16(f, uint16_t(kGroupHead + body.size() + 1));
    Put16(f, cmd);
    Put16(f, ++c.seq);
    Put32(f, c.uin);
    Put8(f, 1);
    PutZeros(f, 7);
    PutBytes(f, body);
    Put8(f, 0x03);
    // New frames go behind any unsent rest, which keeps the byte stream in order. An 11-byte body
    // makes a frame of 21 + 11 + 1 = 33 bytes.
    c.out.append(f.begin(), f.end());
    while (!c.out.empty()) {
        ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        c.out.erase(0, size_t(n));
    }
    if (!c.out.empty()) m_loop.SetEvents(fd, POLLIN | POLLOUT);
}

void GroupFileServer::SendData(int fd, Conn& c, uint32_t fileId, const std::string& payload) {
    Bytes b;
    Put32(b, fileId);
    Put32(b, 0);  // the CRC is not checked by the clients
    Put16(b, uint16_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    Send(fd, c, kGroupData, b);
}

// An unknown command is ignored and the connection stays open. After a handler has closed it, the
// remaining tests read just cmd, which is a copy.
void GroupFileServer::OnFrame(int fd, Conn& c, uint16_t cmd, const Bytes& body) {
    if (cmd == kGroupPost) OnPost(fd, c, body);
    if (cmd == kGroupGet) OnGet(fd, c, body);
    if (cmd == kGroupData) OnData(fd, c, body);
}

void GroupFileServer::OnPost(int fd, Conn& c, const Bytes& body) {
    ++m_posts;
    Reader r(body);
    uint32_t zero = 0;
    uint16_t sigLen = 0;
    Bytes sig;
    if (!r.U32(zero) || !r.U16(sigLen) || !r.Take(sigLen, sig)) return Close(fd);
    const Bytes* key = KeyOf(sig);
    Bytes plain;
    // Where the sealed part begins: with a 20-byte signature, 4 + 2 + 20 = 26.
    const size_t at = body.size() - r.Left();
    if (!key || !Open(*key, body.data() + at, r.Left(), plain)) return Close(fd);
    Reader q(plain);
    uint16_t app = 0;
    uint32_t group = 0, size = 0;
    Bytes md5;
    if (!q.U16(app) || !q.U32(group) || !q.U32(size) || !q.Take(16, md5) || size == 0) return Close(fd);
    uint32_t id = 0;
    // A picture is known by MD5 and size together, and a half-uploaded one matches too; OnData
    // then starts its data afresh. Ids begin at 1001, so 0 means none found.
    for (auto& [fid, f] : m_files)
        if (f.md5 == md5 && f.size == size) id = fid;
    if (!id && !m_refusePost) {
        id = m_nextId++;
        File& f = m_files[id];
        f.id = id;
        f.md5 = md5;
        f.size = size;
    }
    Bytes reply;
    Put16(reply, m_refusePost ? 2 : 0);
    // Names this same server as the place to send the data, with the port that Start obtained.
    Put32(reply, kGroupLoopback);
    Put16(reply, m_port);
    Put32(reply, id);
    Put32(reply, 0);
    Put16(reply, 0);
    Put16(reply, 0);
    c.fileId = id;
    c.stage = 1;
    Send(fd, c, kGroupPost, Seal(*key, reply));
}

void GroupFileServer::OnGet(int fd, Conn& c, const Bytes& body) {
    ++m_gets;
    Reader r(body);
    uint32_t id = 0, group = 0, ip = 0;
    uint16_t sigLen = 0, port = 0, n1 = 0, n2 = 0;
    Bytes sig, sealedGroup, sealedName;
    if (!r.U32(id) || !r.U16(sigLen) || !r.Take(sigLen, sig) || !r.U32(group) || !r.U32(ip) || !r.U16(port) ||
        !r.U16(n1) || !r.Take(n1, sealedGroup) || !r.U16(n2) || !r.Take(n2, sealedName))
        return Close(fd);
    const Bytes* key = KeyOf(sig);
    Bytes name;
    // Opening the name proves that the key fits; the text itself is not used, and the sealed group
    // is not opened.
    if (!key || !Open(*key, sealedName.data(), sealedName.size(), name)) return Close(fd);
    auto it = m_files.find(id);
    // A file is served once its data has reached the announced size and its hash has arrived;
    // until then the answer is code 2.
    const bool ok = !m_refuseGet && it != m_files.end() && it->second.data.size() == it->second.size &&
                    !it->second.hash.empty();
    Bytes reply;
    Put16(reply, ok ? 0 : 2);
    Put32(reply, 0);
    Put16(reply, 0);
    Put16(reply, 2);
    Put8(reply, 'o');
    Put8(reply, 'k');
    Bytes out;
    Put32(out, id);
    PutBytes(out, Seal(*key, reply));
    Send(fd, c, kGroupGet, out);
    if (!ok) return;
    c.fileId = id;
    c.stage = 3;
    c.sent = 0;
    SendData(fd, c, id, it->second.hash);
}

void GroupFileServer::OnData(int fd, Conn& c, const Bytes& body) {
    Reader r(body);
    uint32_t id = 0, crc = 0;
    uint16_t len = 0;
    Bytes payload;
    if (!r.U32(id) || !r.U32(crc) || !r.U16(len) || !r.Take(len, payload)) return Close(fd);
    // The file is the one that the post or get fixed for this connection; the id in the frame is
    // read but not used. After a reset the lookup fails and the connection closes.
    auto it = m_files.find(c.fileId);
    if (it == m_files.end()) return Close(fd);
    File& f = it->second;
    if (c.stage == 1) {
        // The uploader's hash; the echo says how much the server holds.
        f.hash.assign(payload.begin(), payload.end());
        // An incomplete upload starts over, a complete one is kept, so the echoed position is 0 or
        // the full size.
        if (f.data.size() != f.size) f.data.clear();
        std::string pos;
        // High byte first: 70,000 held goes out as 00 01 11 70.
        for (int s = 24; s >= 0; s -= 8) pos.push_back(char(uint8_t(f.data.size() >> s)));
        c.stage = 2;
        SendData(fd, c, f.id, pos);
        return;
    }
    if (c.stage == 2) {
        if (f.data.size() + payload.size() > f.size) return Close(fd);
        f.data.append(payload.begin(), payload.end());
        // The echo depends on the total landing exactly on a multiple of 10,240, as pieces of
        // 1,024 do. A file of 25,000 bytes is echoed at 10,240, 20,480 and 25,000.
        if (f.data.size() == f.size || f.data.size() % kGroupRun == 0) SendData(fd, c, f.id, std::string(1, '\2'));
        return;
    }
    if (c.stage == 3 && payload.size() == 4) {
        c.sent = uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 | uint32_t(payload[2]) << 8 | payload[3];
        c.stage = 4;
        SendDataRun(fd, c);
        return;
    }
    if (c.stage == 4 && !payload.empty() && payload[0] == 2) SendDataRun(fd, c);
}

void GroupFileServer::SendDataRun(int fd, Conn& c) {
    auto it = m_files.find(c.fileId);
    if (it == m_files.end()) return;
    const File& f = it->second;
    // Runs end on multiples of 10,240 counted from the file's start, not from the resume point.
    // With 25,000 bytes, a start at 5,000 stops at 10,240, and one at 20,480 stops at 25,000. A
    // position at or past the end sends nothing.
    const uint32_t end = std::min<uint32_t>(f.size, (c.sent / kGroupRun + 1) * kGroupRun);
    while (c.sent < end) {
        const uint32_t n = std::min<uint32_t>(kGroupPiece, end - c.sent);
        std::string piece = f.data.substr(c.sent, n);
        if (m_corrupt) {
            // Cleared at the first piece, so one byte in its middle is changed and later pieces go
            // out as stored.
            m_corrupt = false;
            piece[n / 2] = char(piece[n / 2] ^ 0x5A);
        }
        SendData(fd, c, f.id, piece);
        c.sent += n;
    }
}

std::string GroupFileServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err no command";
    if (a[0] == "refuse" && a.size() == 3 && (a[1] == "post" || a[1] == "get")) {
        (a[1] == "post" ? m_refusePost : m_refuseGet) = a[2] == "on";
        return "ok";
    }
    if (a[0] == "corrupt" && a.size() == 2 && a[1] == "download") {
        m_corrupt = true;
        return "ok";
    }
    if (a[0] == "files") {
        std::string out = "ok " + std::to_string(m_files.size());
        for (const auto& [id, f] : m_files) {
            out += ' ';
            out += std::to_string(id) + ":" + std::to_string(f.data.size()) + "/" + std::to_string(f.size);
        }
        return out;
    }
    if (a[0] == "conns") return "ok " + std::to_string(m_accepted);
    if (a[0] == "requests" && a.size() == 2 && (a[1] == "post" || a[1] == "get"))
        return "ok " + std::to_string(a[1] == "post" ? m_posts : m_gets);
    if (a[0] == "reset") {
        // Signature keys, open connections and the id counter survive a reset, so an id from
        // before it is not given out again.
        m_files.clear();
        m_refusePost = m_refuseGet = m_corrupt = false;
        m_accepted = m_posts = m_gets = 0;
        return "ok";
    }
    return "err unknown groupfile command";
}

}  // namespace localsvc
