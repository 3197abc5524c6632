/*
 * Relays packets between two TCP connections that share a room. A client applies with a signature
 * issued beforehand and gets a room number; the peer it named opens the same room, and from then
 * on data packets pass between the two unchanged. Bytes travel from OnConn through OnBytes, which
 * frames them, to OnPacket, and leave through SendRaw and Flush. A slow receiver makes its
 * partner's input pause, and closing either member ends the room for both. Connections, rooms and
 * signatures live in maps without a lock, so all calls belong on the loop's thread.
 */
#include "tools/localsvc/tcprelay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/base/crc32bzip2.h"
#include "engine/base/tea.h"

namespace localsvc {

namespace {

// The 21 header bytes plus the closing 03; the length field counts these and the body.
constexpr size_t kOverhead = 22;
constexpr size_t kHead = 21;
constexpr size_t kMaxBody = 10240;
// Pending output above this closes the connection. One full read (128 KiB) on top of a partner at
// the hold mark (256 KiB) stays well below it.
constexpr size_t kMaxOut = 1 << 20;
// A member's input waits while the other member has more than this pending.
constexpr size_t kHoldOut = 256 * 1024;
constexpr size_t kReadChunk = 128 * 1024;

// Without the empty test, "" would parse as 0 and pass wherever 0 is in range. out is left alone
// on failure.
bool Number(const std::string& text, long lo, long hi, long& out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The address value the client reads big-endian and uses as network order.
uint32_t LoopbackWire() { return htonl(INADDR_LOOPBACK); }

}  // namespace

TcpRelayServer::TcpRelayServer(SvcLoop& loop) : m_loop(loop) {}

// The loop's handlers capture this, so they have to be unhooked before the object goes.
TcpRelayServer::~TcpRelayServer() { Stop(); }

bool TcpRelayServer::Start(uint16_t port) {
    // m_port receives the port really bound, which OnApply later quotes to clients; this matters
    // when port is 0.
    m_listen = ListenTcp(port, m_port);
    if (m_listen < 0) return false;
    SetNonBlocking(m_listen);
    m_loop.Watch(m_listen, POLLIN, [this](short) { OnAccept(); });
    return true;
}

void TcpRelayServer::Stop() {
    // Descriptors are copied first because Close erases from m_conns and can take the partner
    // along. A partner already closed that way is simply not found when its turn comes.
    std::vector<int> fds;
    for (auto& [fd, c] : m_conns) fds.push_back(fd);
    for (int fd : fds) Close(fd);
    if (m_listen >= 0) {
        m_loop.Unwatch(m_listen);
        ::close(m_listen);
        m_listen = -1;
    }
}

// Both OnApply and OnOpen look signatures up here. Issuing the same signature again replaces its
// account and key.
void TcpRelayServer::IssueSignature(uint32_t uin, const Bytes& key, const Bytes& signature) {
    if (signature.empty() || key.size() != 16) return;
    m_issued[signature] = Issued{uin, key};
}

void TcpRelayServer::OnAccept() {
    // Takes every waiting connection in one turn. The loop ends when accept fails, which needs the
    // listening socket to be non-blocking; otherwise the last call would stall the whole service.
    for (;;) {
        int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        SetNonBlocking(fd);
        // Forwarded bytes are gathered per read already.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_conns[fd] = Conn{};
        m_loop.Watch(fd, POLLIN, [this, fd](short ev) { OnConn(fd, ev); });
    }
}

void TcpRelayServer::OnConn(int fd, short revents) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    // Output goes first, since draining it may also let the partner read again.
    if ((revents & POLLOUT) && !Flush(fd)) return;
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    const int partner = Partner(fd);
    // A hang-up or error skips the hold, so that recv gets to report the end of the connection;
    // poll signals these two even when no events are asked for.
    if (!(revents & (POLLHUP | POLLERR)) && partner >= 0) {
        auto p = m_conns.find(partner);
        if (p != m_conns.end() && p->second.out.size() - p->second.outOff > kHoldOut) {
            // The other member is slow: read on once it has taken its bytes.
            it->second.held = true;
            UpdateEvents(fd);
            return;
        }
    }
    if (m_rbuf.empty()) m_rbuf.resize(kReadChunk);
    ssize_t n = ::recv(fd, m_rbuf.data(), m_rbuf.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        Close(fd);
        return;
    }
    if (n < 0) return;
    // While this is set, SendRaw only queues and notes the descriptor in m_dirty. Ten packets
    // found in one read then leave in one send instead of ten.
    m_batching = true;
    OnBytes(fd, m_rbuf.data(), size_t(n));
    m_batching = false;
    std::vector<int> dirty;
    dirty.swap(m_dirty);
    // A descriptor closed since it was noted is harmless here, as Flush does nothing for one it
    // can't find.
    for (int d : dirty) Flush(d);
}

// Splits the stream into packets and keeps an incomplete tail for the next read: 60 bytes holding
// one 40-byte packet leave 20 in the connection's buffer. False means that the connection was
// closed on the way.
bool TcpRelayServer::OnBytes(int fd, const uint8_t* p, size_t n) {
    Bytes& kept = m_conns[fd].in;
    Bytes joined;
    if (!kept.empty()) {
        // A packet began in an earlier read: frame from the kept bytes on.
        joined.swap(kept);
        joined.insert(joined.end(), p, p + n);
        p = joined.data();
        n = joined.size();
    }
    size_t off = 0;
    // Five bytes are enough to see the length field. Accepted lengths run from 23 to 10262, so
    // OnPacket can rely on a full header and at least one body byte.
    while (n - off >= 5) {
        const uint8_t* at = p + off;
        const size_t len = size_t(at[3]) << 8 | at[4];
        if (at[0] != 0x04 || len < kOverhead + 1 || len > kOverhead + kMaxBody) {
            Close(fd);
            return false;
        }
        if (n - off < len) break;
        if (at[len - 1] != 0x03) {
            Close(fd);
            return false;
        }
        off += len;
        OnPacket(fd, at, len);
        // Handling a packet may close this very connection. Going on would make m_conns[fd] below
        // create an entry for a closed socket.
        if (!m_conns.count(fd)) return false;
    }
    m_conns[fd].in.assign(p + off, p + n);
    return true;
}

void TcpRelayServer::OnPacket(int fd, const uint8_t* packet, size_t n) {
    const uint16_t cmd = uint16_t(packet[5] << 8 | packet[6]);
    const uint32_t uin = uint32_t(packet[9]) << 24 | uint32_t(packet[10]) << 16 | uint32_t(packet[11]) << 8 | packet[12];
    // Data packets leave before the body is copied, since they are forwarded as they came, header
    // included.
    if (cmd == 3) return OnData(fd, packet, n);
    Bytes body(packet + kHead, packet + n - 1);
    switch (cmd) {
        case 1: OnApply(fd, uin, body); break;
        case 2: OnOpen(fd, uin, body); break;
        case 5: ++m_acks; break;
        default: break;
    }
}

// The body is a 2-byte signature length, the signature, then a part enciphered with the key issued
// for it. Anything that fails to parse or match closes the connection without a reply.
void TcpRelayServer::OnApply(int fd, uint32_t uin, const Bytes& body) {
    if (body.size() < 2) return Close(fd);
    const size_t sigLen = GetU16(body, 0);
    if (body.size() < 2 + sigLen) return Close(fd);
    auto issued = m_issued.find(Bytes(body.begin() + 2, body.begin() + 2 + ptrdiff_t(sigLen)));
    // Without a signature handed to this account nothing can be answered.
    if (issued == m_issued.end() || issued->second.uin != uin) return Close(fd);
    const Bytes& key = issued->second.key;
    auto plain = Decipher(Bytes(body.begin() + 2 + ptrdiff_t(sigLen), body.end()), key);
    if (!plain || plain->size() < 12) return Close(fd);
    const uint32_t peer = GetU32(*plain, 2);
    Bytes reply;
    // A redirect serves one application and then clears itself, and it wins over a refusal, which
    // stays set. All three replies are 18 bytes long before enciphering.
    if (m_redirect) {
        PutU16(reply, 1);
        PutU32(reply, 0);
        PutU16(reply, 0);
        PutU32(reply, 0);
        PutU32(reply, LoopbackWire());
        PutU16(reply, m_redirect);
        m_redirect = 0;
    } else if (m_refuse) {
        PutU16(reply, uint16_t(m_refuse));
        reply.insert(reply.end(), 16, 0);
    } else {
        const uint32_t room = m_nextRoom++;
        Room r;
        r.key = key;
        r.applier = uin;
        r.peer = peer;
        r.applierFd = fd;
        m_rooms[room] = r;
        // The connection remembers its room so that Partner and Close can find the other member
        // from the descriptor alone.
        m_conns[fd].room = room;
        ++m_applied;
        PutU16(reply, 0);
        // On a little-endian host the value is 0x0100007F and goes out as 01 00 00 7F. A client of
        // the same byte order that reads it big-endian gets 0x0100007F back, which lies in its
        // memory as 7F 00 00 01, the network order of 127.0.0.1.
        PutU32(reply, LoopbackWire());
        PutU16(reply, m_port);
        PutU32(reply, room);
        PutU32(reply, 0);
        PutU16(reply, 0);
    }
    Send(fd, 1, Encipher(reply, key));
}

// The room number stays in clear in front of the enciphered part, because it is what tells a
// reader which key to use.
Bytes TcpRelayServer::RoomBody(uint32_t room, const Bytes& key, const Bytes& plain) const {
    Bytes b;
    PutU32(b, room);
    Bytes sealed = Encipher(plain, key);
    b.insert(b.end(), sealed.begin(), sealed.end());
    return b;
}

void TcpRelayServer::OnOpen(int fd, uint32_t uin, const Bytes& body) {
    if (body.size() < 4) return Close(fd);
    const uint32_t roomNo = GetU32(body, 0);
    auto room = m_rooms.find(roomNo);
    if (room == m_rooms.end()) return Close(fd);
    Room& r = room->second;
    // The room key, chosen by the applicant's signature, opens this part; the joiner's own
    // signature inside it only proves the account.
    auto plain = Decipher(Bytes(body.begin() + 4, body.end()), r.key);
    if (!plain || plain->size() < 2) return Close(fd);
    const size_t sigLen = GetU16(*plain, 0);
    if (plain->size() < 2 + sigLen) return Close(fd);
    auto issued = m_issued.find(Bytes(plain->begin() + 2, plain->begin() + 2 + ptrdiff_t(sigLen)));
    uint16_t code = 0;
    // Code 3 covers an unknown signature, one of another account, an account the applicant did not
    // name, and a room already joined. The configured refusal applies only to requests that pass
    // all of these.
    if (issued == m_issued.end() || issued->second.uin != uin || uin != r.peer || r.joinerFd >= 0)
        code = 3;
    else if (m_openRefuse)
        code = uint16_t(m_openRefuse);
    Bytes reply;
    PutU16(reply, code);
    Send(fd, 2, RoomBody(roomNo, r.key, reply));
    // A refused joiner has been told the code and keeps its connection, so it may try again.
    if (code != 0) return;
    r.joinerFd = fd;
    m_conns[fd].room = roomNo;
    ++m_opened;
    Bytes push;
    PutU16(push, 0);
    // The applicant learns of the joiner through command 5, sent after the joiner's own answer is
    // queued.
    if (r.applierFd >= 0) Send(r.applierFd, 5, RoomBody(roomNo, r.key, push));
}

// Packets for an unknown or half-filled room, or from a connection that isn't a member, are
// dropped without closing anything.
void TcpRelayServer::OnData(int fd, const uint8_t* packet, size_t n) {
    if (n < kOverhead + 4) return;
    const uint8_t* b = packet + kHead;
    auto room = m_rooms.find(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    if (room == m_rooms.end() || room->second.joinerFd < 0) return;
    const Room& r = room->second;
    int to = fd == r.applierFd ? r.joinerFd : fd == r.joinerFd ? r.applierFd : -1;
    if (to < 0) return;
    // Counted before any checking. Verification only adds to its own counters, and a packet that
    // fails it is still forwarded.
    ++m_forwarded;
    if (m_verify && r.key.size() == 16) {
        ++m_checked;
        const uint32_t check = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
        const size_t len = size_t(b[8]) << 8 | b[9];
        // The CRC-32/BZIP2 of the bytes, enciphered with the room key.
        if (kHead + 10 + len + 1 != n || TEA16EncryptWord(Crc32Bzip2(b + 10, uint32_t(len)), r.key.data()) != check)
            ++m_badChecks;
    }
    SendRaw(to, packet, n);
}

// Writes the header OnBytes expects: 04, two zeros, length, command, sequence number, four zeros
// where clients put their uin, eight more zeros. The sequence counter is shared by all
// connections.
void TcpRelayServer::Send(int fd, uint16_t cmd, const Bytes& body) {
    Bytes p = {0x04, 0, 0};
    PutU16(p, uint16_t(body.size() + kOverhead));
    PutU16(p, cmd);
    PutU16(p, m_seq++);
    PutU32(p, 0);
    p.insert(p.end(), 8, 0);
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(0x03);
    SendRaw(fd, p.data(), p.size());
}

// Appends to the connection's output and sends at once unless a read is being batched. It can
// close fd, and through the room its partner too, so a caller must not assume that either
// survives.
void TcpRelayServer::SendRaw(int fd, const uint8_t* packet, size_t n) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    Conn& c = it->second;
    if (c.out.size() == c.outOff) {
        c.out.clear();
        c.outOff = 0;
    }
    c.out.insert(c.out.end(), packet, packet + n);
    if (c.out.size() - c.outOff > kMaxOut) return Close(fd);
    if (m_batching) {
        if (std::find(m_dirty.begin(), m_dirty.end(), fd) == m_dirty.end()) m_dirty.push_back(fd);
        return;
    }
    Flush(fd);
}

bool TcpRelayServer::Flush(int fd) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return false;
    Conn& c = it->second;
    while (c.outOff < c.out.size()) {
        ssize_t n = ::send(fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
        // Stops on a full socket and on an error alike; the unsent bytes stay queued, and a broken
        // connection is dealt with when OnConn next sees it.
        if (n <= 0) break;
        c.outOff += size_t(n);
    }
    if (c.outOff == c.out.size()) {
        c.out.clear();
        // Sent bytes are cut from the front only once more than 256 KiB of them have gathered,
        // which avoids moving the rest of the buffer after each partial send.
        c.outOff = 0;
    } else if (c.outOff > kHoldOut) {
        c.out.erase(c.out.begin(), c.out.begin() + ptrdiff_t(c.outOff));
        c.outOff = 0;
    }
    UpdateEvents(fd);
    const int partner = Partner(fd);
    // Counterpart of the hold in OnConn: once this side's backlog is back at 256 KiB or less, the
    // paused partner may read again.
    if (partner >= 0 && c.out.size() - c.outOff <= kHoldOut) {
        auto p = m_conns.find(partner);
        if (p != m_conns.end() && p->second.held) {
            p->second.held = false;
            UpdateEvents(partner);
        }
    }
    return true;
}

// Negative when the connection has no room or the other place in it is empty.
int TcpRelayServer::Partner(int fd) const {
    auto c = m_conns.find(fd);
    if (c == m_conns.end()) return -1;
    auto room = m_rooms.find(c->second.room);
    if (room == m_rooms.end()) return -1;
    const Room& r = room->second;
    return fd == r.applierFd ? r.joinerFd : fd == r.joinerFd ? r.applierFd : -1;
}

void TcpRelayServer::UpdateEvents(int fd) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    const Conn& c = it->second;
    // POLLOUT is asked for only while bytes are pending, since an idle socket is nearly always
    // writable and would wake the loop without end. A held connection drops POLLIN for the same
    // reason: its unread input would keep poll returning.
    m_loop.SetEvents(fd, short((c.held ? 0 : POLLIN) | (c.out.size() > c.outOff ? POLLOUT : 0)));
}

void TcpRelayServer::Close(int fd) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    const uint32_t roomNo = it->second.room;
    // Unwatching comes before the close because the system may give the same number to the next
    // connection.
    m_loop.Unwatch(fd);
    ::close(fd);
    m_conns.erase(it);
    auto room = m_rooms.find(roomNo);
    if (room == m_rooms.end()) return;
    const int other = room->second.applierFd == fd ? room->second.joinerFd
                      : room->second.joinerFd == fd ? room->second.applierFd
                                                    : -1;
    if (room->second.applierFd != fd && room->second.joinerFd != fd) return;
    // Erased before the other member is closed, so the nested Close finds no room and the
    // recursion ends there.
    m_rooms.erase(room);
    // The room is gone: its other member goes too.
    if (other >= 0) Close(other);
}

std::string TcpRelayServer::Control(const std::vector<std::string>& args) {
    if (args.empty()) return "err usage";
    const std::string& what = args[0];
    long v = 0;
    if ((what == "refuse" || what == "openrefuse") && args.size() == 2 && Number(args[1], 0, 65535, v)) {
        (what == "refuse" ? m_refuse : m_openRefuse) = int(v);
        return "ok";
    }
    // Zero is not accepted, as m_redirect uses it for "no redirect".
    if (what == "redirect" && args.size() == 2 && Number(args[1], 1, 65535, v)) {
        m_redirect = uint16_t(v);
        return "ok";
    }
    if (what == "flow" && (args.size() == 2 || args.size() == 4)) {
        long code = 0, limit = 0, interval = 0;
        if (!Number(args[1], 0, 65535, code)) return "err usage";
        if (args.size() == 4 && (!Number(args[2], 0, 0x7FFFFFFF, limit) || !Number(args[3], 0, 65535, interval)))
            return "err usage";
        int n = 0;
        // Bodies are gathered first and sent afterwards: Send can close a connection and erase its
        // room, which would break the walk over m_rooms.
        std::vector<std::pair<int, Bytes>> out;
        for (auto& [no, r] : m_rooms) {
            Bytes plain;
            PutU16(plain, 0);
            PutU32(plain, uint32_t(limit));
            PutU16(plain, uint16_t(interval));
            PutU16(plain, uint16_t(code));
            for (int fd : {r.applierFd, r.joinerFd})
                if (fd >= 0) out.emplace_back(fd, RoomBody(no, r.key, plain));
        }
        for (auto& [fd, body] : out) {
            Send(fd, 6, body);
            ++n;
        }
        return "ok " + std::to_string(n);
    }
    if (what == "push" && args.size() == 2 && Number(args[1], 0, 65535, v)) {
        int n = 0;
        for (auto& [no, r] : m_rooms) {
            if (r.applierFd < 0) continue;
            Bytes plain;
            PutU16(plain, uint16_t(v));
            Send(r.applierFd, 5, RoomBody(no, r.key, plain));
            ++n;
        }
        return "ok " + std::to_string(n);
    }
    if (what == "drop") {
        std::vector<int> fds;
        for (auto& [fd, c] : m_conns) fds.push_back(fd);
        for (int fd : fds) Close(fd);
        // Counts the connections open at the start, including those closed as somebody's partner.
        return "ok " + std::to_string(fds.size());
    }
    if (what == "issue" && args.size() == 4 && Number(args[1], 1, 0xFFFFFFFFL, v)) {
        auto key = FromHex(args[2]);
        auto sig = FromHex(args[3]);
        if (!key || !sig || key->size() != 16 || sig->empty()) return "err usage";
        IssueSignature(uint32_t(v), *key, *sig);
        return "ok";
    }
    if (what == "stats") {
        return "ok applied=" + std::to_string(m_applied) + " opened=" + std::to_string(m_opened) +
               " forwarded=" + std::to_string(m_forwarded) + " acks=" + std::to_string(m_acks) +
               " rooms=" + std::to_string(m_rooms.size()) + " conns=" + std::to_string(m_conns.size()) +
               " checked=" + std::to_string(m_checked) + " badcheck=" + std::to_string(m_badChecks);
    }
    if (what == "verify") {
        m_verify = true;
        return "ok";
    }
    // Clears modes and counters only; connections, rooms and issued signatures stay, and room
    // numbers go on from where they were.
    if (what == "reset") {
        m_refuse = m_openRefuse = 0;
        m_redirect = 0;
        m_applied = m_opened = m_forwarded = m_acks = 0;
        m_verify = false;
        m_checked = m_badChecks = 0;
        return "ok";
    }
    return "err usage";
}

}  // namespace localsvc
