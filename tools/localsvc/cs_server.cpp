/*
 * Runs a test server on a poll loop: sockets are accepted or read, bytes are cut into packets, and
 * each packet is parsed, deciphered, recorded and then answered. Scripted faults can spoil that
 * answer on the way. TCP and UDP sessions live in two maps but share one id counter and one path,
 * OnPacket to SendReply to Frame to SendTo. Modules answer what the echo does not and reach
 * sessions by id through Reply and PushTo. Closing a TCP session erases it, so code holding a
 * Session reference must look it up again after anything that may close it.
 */
#include "tools/localsvc/cs_server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "tools/localsvc/verbs.h"

namespace localsvc {

namespace {

// Older records are dropped beyond this many.
constexpr size_t kMaxRecords = 4096;
// How often idle connections and peers are looked for.
constexpr uint32_t kSweepMs = 1000;
// Gap between the single bytes of the slow fault: 20 bytes a second, so the promised 65,535 would
// take close to an hour.
constexpr uint32_t kTrickleMs = 50;
// The key of the otherkey fault: no session has it.
const Key16 kStrangerKey = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF,
                            0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};

// Packs address and port into one map key. The port fills the low 16 bits and the address the 32
// above, so two peers cannot collide. Both stay in network byte order, as the key is only
// compared.
uint64_t PeerKey(const sockaddr_in& a) { return uint64_t(a.sin_addr.s_addr) << 16 | a.sin_port; }

// Takes the full 32 bits: the longest text is "0x" with eight digits and the terminator, 11 bytes
// of the 16.
std::string Hex16(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

void Keep(std::vector<CsServer::Record>& list, CsServer::Record r) {
    // Drops the oldest half in one go, so the shifting cost is paid once per 2,048 records and not
    // on each append. A full list of 4,096 holds 2,049 after the call.
    if (list.size() >= kMaxRecords) list.erase(list.begin(), list.begin() + kMaxRecords / 2);
    list.push_back(std::move(r));
}

}  // namespace

// Builds the set in a local and writes it only on success, so an unknown word leaves the caller's
// value alone. An empty item between two commas is an unknown word too; "none" adds no bit.
bool ParseFaults(const std::string& list, uint32_t& out) {
    uint32_t f = 0;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item == "none") continue;
        if (item == "silent") f |= kFaultSilent;
        else if (item == "close") f |= kFaultClose;
        else if (item == "error") f |= kFaultError;
        else if (item == "gzip") f |= kFaultGzip;
        else if (item == "pkzip") f |= kFaultPkzip;
        else if (item == "pkzip-stored") f |= kFaultPkStored;
        else if (item == "twice") f |= kFaultTwice;
        else if (item == "otheruin") f |= kFaultOtherUin;
        else if (item == "slow") f |= kFaultSlow;
        else if (item == "stall") f |= kFaultStall;
        else if (item == "otherkey") f |= kFaultOtherKey;
        else if (item == "noread") f |= kFaultNoRead;
        else return false;
    }
    out = f;
    return true;
}

CsServer::CsServer(SvcLoop& loop) : m_loop(loop) {}

CsServer::~CsServer() { Stop(); }

bool CsServer::Start(uint16_t tcpPort, uint16_t udpPort) {
    m_listen = ListenTcp(tcpPort, m_tcpPort);
    m_udp = BindUdp(udpPort, m_udpPort);
    // Both sockets are needed. When one fails, Stop closes the other, so a failed start leaves no
    // descriptor open.
    if (m_listen < 0 || m_udp < 0) {
        Stop();
        return false;
    }
    m_loop.Watch(m_listen, POLLIN, [this](short) { OnAccept(); });
    m_loop.Watch(m_udp, POLLIN, [this](short) { OnUdp(); });
    // Sweep re-arms itself and Stop does not cancel it, so a second Start must not begin another
    // chain of timers.
    if (!m_sweeping) {
        m_sweeping = true;
        m_loop.After(kSweepMs, [this] { Sweep(); });
    }
    return true;
}

void CsServer::Sweep() {
    const uint64_t now = m_loop.NowMs();
    // Idle descriptors are gathered first, because CloseSession erases from m_tcp and would
    // invalidate the iterator of this loop. With the default limits a silent connection goes
    // between 300 and about 301 seconds after its last input.
    std::vector<int> idle;
    for (const auto& [fd, s] : m_tcp)
        if (now - s.lastInMs >= m_limits.idleMs) idle.push_back(fd);
    for (int fd : idle) {
        ++m_stats.idleClosed;
        CloseSession(fd);
    }
    for (auto it = m_udpSessions.begin(); it != m_udpSessions.end();) {
        if (now - it->second.lastInMs >= m_limits.udpIdleMs) {
            ++m_stats.idleClosed;
            // A UDP peer has no descriptor of its own, so forgetting it is just an erase; its next
            // datagram opens a new session with a new id.
            it = m_udpSessions.erase(it);
        } else {
            ++it;
        }
    }
    m_loop.After(kSweepMs, [this] { Sweep(); });
}

void CsServer::PauseAccept() {
    // Out of descriptors: the pending connection stays in the backlog, and
    // the listening socket would be readable on every turn.
    ++m_stats.acceptPauses;
    m_loop.SetEvents(m_listen, 0);
    m_loop.After(m_limits.acceptPauseMs, [this] {
        // The server may have been stopped during the pause, which leaves m_listen at -1.
        if (m_listen >= 0) m_loop.SetEvents(m_listen, POLLIN);
    });
}

// TCP sessions go through CloseSession so that modules hear of each one; it erases the entry,
// hence the fresh begin() every round. Descriptors are reset to -1, which makes a second call
// harmless.
void CsServer::Stop() {
    while (!m_tcp.empty()) CloseSession(m_tcp.begin()->first);
    for (int* fd : {&m_listen, &m_udp}) {
        if (*fd >= 0) {
            m_loop.Unwatch(*fd);
            ::close(*fd);
            *fd = -1;
        }
    }
    m_udpSessions.clear();
}

void CsServer::OnAccept() {
    // Takes every waiting connection in one turn and ends on the first error, so the listening
    // socket has to be non-blocking. Only a shortage of descriptors or memory pauses accepting.
    for (;;) {
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccept();
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Session& s = m_tcp[fd];
        // Descriptors are reused by the system but ids are not, so delayed work carries both to
        // tell an old connection from a new one.
        s.id = m_nextId++;
        s.tcp = true;
        s.fd = fd;
        // Counts the accept as input; left at 0, the session would look idle to the next sweep.
        s.lastInMs = m_loop.NowMs();
        // Captures the descriptor, not the session, so OnTcp looks the session up afresh and copes
        // with one already gone.
        m_loop.Watch(fd, POLLIN, [this, fd](short ev) { OnTcp(fd, ev); });
    }
}

void CsServer::CloseSession(int fd) {
    auto it = m_tcp.find(fd);
    if (it == m_tcp.end()) return;
    // Copied before the erase destroys the session. Modules are told last, when the id can no
    // longer be found, so a Reply to it from their callback returns false.
    int id = it->second.id;
    m_loop.Unwatch(fd);
    ::close(fd);
    m_tcp.erase(it);
    if (m_module) m_module->OnSessionClosed(id);
    for (CsModule* m : m_modules) m->OnSessionClosed(id);
}

// Sends what the kernel takes now and leaves the rest in s.out for the next POLLOUT. It never
// closes or erases the session, so the caller's reference stays valid.
void CsServer::Flush(Session& s) {
    while (!s.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the process.
        ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // On a real error the queue can no longer be delivered and is dropped; the session
            // itself is left for OnTcp to close. A full socket buffer keeps the queue.
            if (errno != EAGAIN && errno != EWOULDBLOCK) s.out.clear();
            break;
        }
        s.out.erase(s.out.begin(), s.out.begin() + n);
    }
    // POLLOUT is asked for only while bytes wait, since a writable socket would otherwise wake the
    // loop on every turn. POLLIN stays off for closing and noread sessions, or a flush would
    // switch their reading back on.
    short events = short((s.closing || s.noRead ? 0 : POLLIN) | (s.out.empty() ? 0 : POLLOUT));
    m_loop.SetEvents(s.fd, events);
}

// Takes a finished packet for either transport. UDP is sent at once and reported as true whatever
// happens to it; TCP is queued behind earlier output and flushed.
bool CsServer::SendTo(Session& s, const Bytes& packet) {
    if (packet.empty()) return true;
    if (!s.tcp) {
        ::sendto(m_udp, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&s.peer), sizeof s.peer);
        return true;
    }
    if (s.closing) return false;
    // The new packet counts too: with the default limit of 1,048,576 bytes, 1,048,000 waiting plus
    // a packet of 1,000 is an overrun.
    if (s.out.size() + packet.size() > m_limits.maxOut) {
        // The client does not read: drop it rather than hold its backlog.
        // Closed at the next turn, as callers may still hold the session.
        ++m_stats.overruns;
        s.closing = true;
        s.out.clear();
        m_loop.SetEvents(s.fd, 0);
        const int fd = s.fd, id = s.id;
        m_loop.Post([this, fd, id] {
            // By the next turn the connection may be closed and its descriptor given to another
            // one; the id check spares the newcomer.
            auto it = m_tcp.find(fd);
            if (it != m_tcp.end() && it->second.id == id) CloseSession(fd);
        });
        return false;
    }
    s.out.insert(s.out.end(), packet.begin(), packet.end());
    Flush(s);
    return true;
}

// An empty result from the builder means the packet could not be framed. TCP callers ask for the
// length prefix, while a datagram carries its own length.
bool CsServer::Frame(const ServerPacket& sp, bool withPrefix, Bytes& out) {
    out = BuildServerPacket(sp, withPrefix);
    if (!out.empty()) return true;
    ++m_stats.refused;
    return false;
}

void CsServer::Trickle(int fd, int id) {
    // Each step looks the session up again, so the chain of timers ends by itself once the
    // connection is closed, replaced or marked as closing.
    auto it = m_tcp.find(fd);
    if (it == m_tcp.end() || it->second.id != id) return;
    if (!SendTo(it->second, Bytes{0x02})) return;
    m_loop.After(kTrickleMs, [this, fd, id] { Trickle(fd, id); });
}

void CsServer::OnTcp(int fd, short revents) {
    auto it = m_tcp.find(fd);
    if (it == m_tcp.end()) return;
    Session& s = it->second;
    if (revents & POLLOUT) Flush(s);
    if (s.closing) return;
    // Hang-up and error also lead to recv, which hands over remaining data first and then reports
    // the end or the error that closes the session.
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        s.lastInMs = m_loop.NowMs();
        uint8_t buf[16384];
        // One read of at most 16,384 bytes per turn, so a busy connection cannot hold up the
        // others; the rest waits for the next turn.
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
            CloseSession(fd);
            return;
        }
        if (n > 0) s.in.insert(s.in.end(), buf, buf + n);
    }
    size_t off = 0;
    // The prefix is big-endian and counts its own two bytes: 00 0A means 10 bytes in all, 8 of
    // them packet. A total below 3 holds no packet, and a total of 0 would never move off forward,
    // so the connection is closed.
    while (s.in.size() - off >= 2) {
        size_t total = size_t(s.in[off]) << 8 | s.in[off + 1];
        if (total < 3) {
            ++m_malformed;
            CloseSession(fd);
            return;
        }
        if (s.in.size() - off < total) break;
        // Copied out because OnPacket may close the session and free s.in while the packet is
        // still in use.
        Bytes packet(s.in.begin() + ptrdiff_t(off) + 2, s.in.begin() + ptrdiff_t(off + total));
        off += total;
        int id = s.id;
        const auto t0 = std::chrono::steady_clock::now();
        OnPacket(s, packet.data(), packet.size());
        m_workNs.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count()),
                           std::memory_order_relaxed);
        m_packets.fetch_add(1, std::memory_order_relaxed);
        // The packet may have closed the session.
        auto again = m_tcp.find(fd);
        // From here s may refer to an erased session, so it is used again only if the same
        // descriptor still has the same id.
        if (again == m_tcp.end() || again->second.id != id) return;
        // Such a session takes no more input, so packets already buffered behind this one are
        // thrown away.
        if (s.noRead || s.closing) {
            s.in.clear();
            return;
        }
    }
    // Used packets are removed in one erase after the loop; an incomplete packet stays at the
    // front until more bytes arrive.
    s.in.erase(s.in.begin(), s.in.begin() + ptrdiff_t(off));
}

void CsServer::OnUdp() {
    for (;;) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(m_udp, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) return;
        Session& s = m_udpSessions[PeerKey(from)];
        // Ids start at 1, so 0 marks an entry that the lookup has just created. The tcp flag
        // defaults to true and must be cleared here, or replies would go to descriptor -1.
        if (s.id == 0) {
            s.id = m_nextId++;
            s.tcp = false;
            s.peer = from;
        }
        s.lastInMs = m_loop.NowMs();
        OnPacket(s, buf, size_t(n));
    }
}

void CsServer::OnPacket(Session& s, const uint8_t* p, size_t n) {
    auto cp = ParseClientPacket(p, n, m_rule);
    if (!cp) {
        ++m_malformed;
        return;
    }
    // Kept for pushes, which have no request to copy the account number and header form from.
    s.known = true;
    s.uin = cp->uin;
    s.ext = cp->ext;

    Record r;
    r.session = s.id;
    r.cmd = cp->cmd;
    r.seq = cp->seq;
    r.uin = cp->uin;
    r.ext = cp->ext;
    r.body = cp->body;
    // Keys are tried in order and the first that deciphers wins. When none fits, the key stays -1
    // and the body is recorded as it came.
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (auto plain = Decipher(cp->body, m_keys[i])) {
            r.key = int(i);
            r.body = std::move(*plain);
            break;
        }
    }

    // The same packing as in Push: command 0x7E01 with sequence 0x0101 gives 0x01017E01.
    uint32_t pushKey = uint32_t(cp->cmd) | uint32_t(cp->seq) << 16;
    auto pushed = s.pushes.find(pushKey);
    if (pushed != s.pushes.end()) {
        // Erasing by iterator removes one copy, so a push sent twice expects two acknowledgements.
        // Erasing by value would drop both. An acknowledgement returns here and is neither listed
        // as received nor subject to faults.
        s.pushes.erase(pushed);
        Keep(m_acks, r);
        if (m_module) m_module->OnPushAcked(s.id, cp->cmd, cp->seq);
        for (CsModule* m : m_modules) m->OnPushAcked(s.id, cp->cmd, cp->seq);
        return;
    }
    // Recorded before any fault acts, so a test can see a request that was deliberately left
    // unanswered.
    Keep(m_received, r);

    // Without a chosen command the faults apply to every request.
    bool faulted = !m_faultCmd || *m_faultCmd == cp->cmd;
    uint32_t faults = faulted ? m_faults : 0;
    if (faults & kFaultSilent) return;
    if (faults & kFaultClose) {
        // s is gone after this call, so nothing below may run. A UDP peer has no connection to
        // close and just gets no answer.
        if (s.tcp) CloseSession(s.fd);
        return;
    }
    if (faults & kFaultNoRead) {
        // Nothing more is read from it; what the client sends piles up.
        if (s.tcp) {
            s.noRead = true;
            m_loop.SetEvents(s.fd, 0);
        }
        return;
    }
    if (faults & (kFaultSlow | kFaultStall)) {
        // A prefix promising the largest packet, then one byte now and then or none.
        if (!s.tcp) return;
        // FF FF reads as a length of 65,535. The stream is now out of step for good, so no real
        // reply can follow. With slow and stall both set, slow wins.
        if (!SendTo(s, Bytes{0xFF, 0xFF})) return;
        if (faults & kFaultSlow) Trickle(s.fd, s.id);
        return;
    }
    if (cp->cmd != kCmdEcho) {
        bool handled = m_module && m_module->OnRequest(s.id, *cp, faults);
        // The modules are asked in turn until one accepts; a command that all decline gets no
        // answer. The faults go along so that a module can hand them on to Reply.
        for (size_t i = 0; !handled && i < m_modules.size(); ++i) handled = m_modules[i]->OnRequest(s.id, *cp, faults);
        return;
    }
    // The echo goes back under the key that opened the request, or plain when none did.
    SendReply(s, *cp, r.body, r.key >= 0 ? &m_keys[size_t(r.key)] : nullptr, faults);
}

void CsServer::SendReply(Session& s, const ClientPacket& cp, const Bytes& plain, const Key16* key, uint32_t faults) {
    ServerPacket sp;
    sp.cmd = cp.cmd;
    sp.seq = cp.seq;
    sp.longForm = cp.ext;
    sp.uin = (faults & kFaultOtherUin) ? cp.uin + 1 : cp.uin;
    Bytes body = plain;
    Zip zip = Zip::kNone;
    // The later test wins when several compressions are set: pkzip-stored over pkzip over gzip.
    if (faults & kFaultGzip) zip = Zip::kGzip;
    if (faults & kFaultPkzip) zip = Zip::kPkzip;
    if (faults & kFaultPkStored) zip = Zip::kPkzipStored;
    if (zip != Zip::kNone) {
        body = Compress(body, zip);
        sp.flags |= kFlagCompressed;
    }
    if (faults & kFaultError) sp.flags |= kFlagError;
    // This also replaces a missing key, so a reply that would have gone plain is sealed as well.
    if (faults & kFaultOtherKey) key = &kStrangerKey;
    // Compression comes before enciphering, since ciphertext hardly shrinks; the client has to
    // undo the two in reverse order.
    sp.body = key ? Encipher(body, *key) : body;
    Bytes packet;
    if (!Frame(sp, s.tcp, packet)) return;
    if (!SendTo(s, packet)) return;
    // The same bytes with the same sequence number. Using s again is fine, because SendTo puts off
    // closing to a later turn.
    if (faults & kFaultTwice) SendTo(s, packet);
}

// Searches both maps, which is enough as the ids come from one counter. The pointer holds until
// that session is erased, so it should not be kept across turns.
CsServer::Session* CsServer::FindSession(int id) {
    for (auto& [fd, s] : m_tcp)
        if (s.id == id) return &s;
    for (auto& [k, s] : m_udpSessions)
        if (s.id == id) return &s;
    return nullptr;
}

bool CsServer::Reply(int session, const ClientPacket& request, const Bytes& plain, const Key16& key,
                     uint32_t faults) {
    Session* s = FindSession(session);
    if (!s) return false;
    // True tells the caller that the session exists, not that the packet went out: a refused frame
    // or an overrun is only counted.
    SendReply(*s, request, plain, key.empty() ? nullptr : &key, faults);
    return true;
}

bool CsServer::PushTo(int session, uint16_t cmd, const Bytes& plain, const Key16& key, bool twice, uint16_t& seq) {
    Session* s = FindSession(session);
    return s && Push(*s, cmd, plain, twice, Zip::kNone, seq, key);
}

bool CsServer::PeerOf(int session, sockaddr_in& out) {
    Session* s = FindSession(session);
    if (!s) return false;
    // The address is not stored when a connection is accepted, so the kernel is asked; this fails
    // once the peer has disconnected.
    if (s->tcp) {
        socklen_t len = sizeof out;
        return ::getpeername(s->fd, reinterpret_cast<sockaddr*>(&out), &len) == 0;
    }
    out = s->peer;
    return true;
}

bool CsServer::Push(Session& s, uint16_t cmd, const Bytes& plain, bool twice, Zip zip, uint16_t& seq,
                    const Key16& key) {
    // Before its first valid packet a session has no account number to address. Unlike a reply, a
    // push cannot go plain: an empty key is refused.
    if (!s.known || key.size() != 16) return false;
    ServerPacket sp;
    sp.cmd = cmd;
    // Numbers are per session and begin at 0x101, as the counter starts at 0x100 and is raised
    // first.
    sp.seq = seq = ++s.pushSeq;
    sp.longForm = s.ext;
    sp.uin = s.uin;
    Bytes body = plain;
    if (zip != Zip::kNone) {
        body = Compress(body, zip);
        sp.flags |= kFlagCompressed;
    }
    sp.body = Encipher(body, key);
    Bytes packet;
    if (!Frame(sp, s.tcp, packet)) return false;
    uint32_t pushKey = uint32_t(cmd) | uint32_t(seq) << 16;
    s.pushes.insert(pushKey);
    // One entry for each copy sent, to match the acknowledgements that OnPacket takes off one by
    // one.
    if (twice) s.pushes.insert(pushKey);
    if (!SendTo(s, packet)) return false;
    if (twice) SendTo(s, packet);
    return true;
}

// Gives the count, then command and sequence of each match, oldest first: "ok 2 0x7e01:0x1
// 0x7e01:0x2", or "ok 0" for none.
std::string CsServer::ListRecords(const std::vector<Record>& list, std::optional<uint16_t> cmd) const {
    std::string out;
    size_t count = 0;
    for (const Record& r : list) {
        if (cmd && r.cmd != *cmd) continue;
        ++count;
        out += ' ';
        out += Hex16(r.cmd);
        out += ':';
        out += Hex16(r.seq);
    }
    return "ok " + std::to_string(count) + out;
}

std::string CsServer::Control(const std::vector<std::string>& args) {
    using Verbs = VerbTable<CsServer>;
    // The command of an optional word: absent or not a number gives none.
    static constexpr auto optCmd = [](const Words& a, size_t i) -> std::optional<uint16_t> {
        uint32_t v;
        if (a.size() > i && ParseNumber(a[i], v)) return uint16_t(v);
        return std::nullopt;
    };
    // The table is built once and shared by all servers, so the handlers capture nothing and get
    // the server as an argument.
    static const Verbs kVerbs{
        {"key", 2, 2,
         [](CsServer& s, const Words& a) -> VerbReply {
             if (a[1] == "none") {
                 // The slot is emptied, not removed: index 0 must exist for the push verbs, and
                 // the other keys keep their indexes. Pushes fail until a key is set again.
                 s.m_keys[0].clear();
                 return "ok";
             }
             auto k = FromHex(a[1]);
             if (!k || k->size() != 16) return "err key";
             s.m_keys[0] = *k;
             return "ok";
         }},
        {"addkey", 2, 2,
         [](CsServer& s, const Words& a) -> VerbReply {
             auto k = FromHex(a[1]);
             if (!k || k->size() != 16) return "err key";
             s.m_keys.push_back(*k);
             return "ok";
         }},
        {"fault", 2, kAnyWords,
         [](CsServer& s, const Words& a) -> VerbReply {
             uint32_t f;
             if (!ParseFaults(a[1], f)) return "err fault";
             s.SetFaults(f, optCmd(a, 2));
             return "ok";
         }},
        {"header", 2, 2,
         [](CsServer& s, const Words& a) -> VerbReply {
             if (a[1] == "auto") s.m_rule = HeaderRule::kAuto;
             else if (a[1] == "short") s.m_rule = HeaderRule::kShort;
             else if (a[1] == "ext") s.m_rule = HeaderRule::kExt;
             else return "err header";
             return "ok";
         }},
        {"push", 3, kAnyWords,
         [](CsServer& s, const Words& a) -> VerbReply {
             uint32_t cmd;
             if (!ParseNumber(a[1], cmd)) return "err cmd";
             // A dash stands for an empty body, which could not be written as a word.
             auto body = FromHex(a[2] == "-" ? "" : a[2]);
             if (!body) return "err body";
             bool twice = false;
             Zip zip = Zip::kNone;
             for (size_t i = 3; i < a.size(); ++i) {
                 if (a[i] == "twice") twice = true;
                 else if (!ParseZip(a[i], zip)) return "err option";
             }
             std::string seqs;
             auto pushTo = [&](Session& session) {
                 uint16_t seq;
                 if (s.Push(session, uint16_t(cmd), *body, twice, zip, seq, s.m_keys[0])) {
                     seqs += ' ';
                     seqs += Hex16(seq);
                 }
             };
             for (auto& [fd, session] : s.m_tcp) pushTo(session);
             for (auto& [k, session] : s.m_udpSessions) pushTo(session);
             // Also the answer when sessions exist but each push failed, for example without a key
             // or before a client's first packet.
             if (seqs.empty()) return "err no session";
             return "ok" + seqs;
         }},
        {"flood", 3, kAnyWords,
         [](CsServer& s, const Words& a) -> VerbReply {
             // N pushes of the command to every session, as fast as they go out.
             uint32_t cmd, n;
             if (!ParseNumber(a[1], cmd) || !ParseNumber(a[2], n)) return "err number";
             auto body = FromHex(a.size() > 3 && a[3] != "-" ? a[3] : "");
             if (!body) return "err body";
             uint32_t sent = 0;
             // A session that overruns is closed at a later turn, so neither map changes under
             // these loops. Its further pushes fail and are left out of the count.
             for (uint32_t i = 0; i < n; ++i) {
                 for (auto& [fd, session] : s.m_tcp) {
                     uint16_t seq;
                     if (s.Push(session, uint16_t(cmd), *body, false, Zip::kNone, seq, s.m_keys[0])) ++sent;
                 }
                 for (auto& [k, session] : s.m_udpSessions) {
                     uint16_t seq;
                     if (s.Push(session, uint16_t(cmd), *body, false, Zip::kNone, seq, s.m_keys[0])) ++sent;
                 }
             }
             return "ok " + std::to_string(sent);
         }},
        {"limits", 2, kAnyWords,
         [](CsServer& s, const Words& a) -> VerbReply {
             // Works on a copy, so one bad word leaves all the limits as they were.
             Limits l = s.m_limits;
             for (size_t i = 1; i < a.size(); ++i) {
                 size_t eq = a[i].find('=');
                 uint32_t v;
                 if (eq == std::string::npos || !ParseNumber(a[i].substr(eq + 1), v)) return "err limit";
                 const std::string name = a[i].substr(0, eq);
                 if (name == "out") l.maxOut = v;
                 else if (name == "idle") l.idleMs = v;
                 else if (name == "udpidle") l.udpIdleMs = v;
                 else if (name == "acceptpause") l.acceptPauseMs = v;
                 else return "err limit";
             }
             s.m_limits = l;
             return "ok";
         }},
        {"stats", 1, kAnyWords,
         [](CsServer& s, const Words&) -> VerbReply {
             return "ok overruns=" + std::to_string(s.m_stats.overruns) + " idle=" + std::to_string(s.m_stats.idleClosed) +
                    " refused=" + std::to_string(s.m_stats.refused) +
                    " acceptpauses=" + std::to_string(s.m_stats.acceptPauses);
         }},
        {"received", 1, kAnyWords,
         [](CsServer& s, const Words& a) -> VerbReply { return s.ListRecords(s.m_received, optCmd(a, 1)); }},
        {"acks", 1, kAnyWords,
         [](CsServer& s, const Words& a) -> VerbReply { return s.ListRecords(s.m_acks, optCmd(a, 1)); }},
        {"body", 2, 2,
         [](CsServer& s, const Words& a) -> VerbReply {
             auto cmd = optCmd(a, 1);
             // Searches from the back to give the newest request of the command; a missing or
             // unreadable command matches nothing.
             for (auto it = s.m_received.rbegin(); it != s.m_received.rend(); ++it)
                 if (cmd && it->cmd == *cmd) return "ok " + (it->body.empty() ? std::string("-") : ToHex(it->body));
             return "err none";
         }},
        {"conns", 1, kAnyWords,
         [](CsServer& s, const Words&) -> VerbReply {
             return "ok " + std::to_string(s.m_tcp.size() + s.m_udpSessions.size());
         }},
        {"drop", 1, kAnyWords,
         [](CsServer& s, const Words&) -> VerbReply {
             // Counted before the loop empties the map; the number covers TCP connections only.
             size_t n = s.m_tcp.size();
             while (!s.m_tcp.empty()) s.CloseSession(s.m_tcp.begin()->first);
             s.m_udpSessions.clear();
             return "ok " + std::to_string(n);
         }},
        {"clear", 1, kAnyWords,
         [](CsServer& s, const Words&) -> VerbReply {
             // Only the records go; the counters behind stats and malformed keep running.
             s.m_received.clear();
             s.m_acks.clear();
             return "ok";
         }},
        {"malformed", 1, kAnyWords,
         [](CsServer& s, const Words&) -> VerbReply { return "ok " + std::to_string(s.m_malformed); }},
    };
    return kVerbs.Run(*this, args).value_or("err unknown");
}

}  // namespace localsvc
