/*
 * Relays packets between the two members of a room, over UDP and TCP sockets driven by one event
 * loop. OnUdp and OnTcp both end in OnPacket, which checks the framing and hands room entries to
 * Enter and the rest to Forward. A member has to enter before its packets count, as Forward finds
 * the room by the sender's address or connection. What a lone member sends is queued in its room,
 * and Enter releases it once the second member is admitted. The control switches act on this same
 * path, to refuse, silence or disturb it.
 */
#include "tools/localsvc/relay_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/localsvc/wire.h"

namespace localsvc {

namespace {

constexpr uint8_t kStart = 0x02;
constexpr uint8_t kEnd = 0x03;
// 1 + 2 + 2 + 2 + 2 + 8 bytes. With the end byte the shortest packet, one with an empty body, is
// 18 bytes.
constexpr size_t kHead = 17;  // start, length, version, command, sequence, sender
constexpr uint16_t kCmdEnter = 4;
constexpr uint16_t kCmdData = 5;
constexpr uint16_t kCmdClosed = 6;
constexpr uint16_t kCmdPayload = 8;
constexpr uint8_t kResultOk = 0;
constexpr uint8_t kResultRefused = 2;
constexpr uint8_t kResultUnknownRoom = 3;
constexpr uint8_t kResultFull = 4;
constexpr size_t kMaxTcpOut = 1u << 20;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

using wire::Put16;
using wire::Put32;
void Put64(Bytes& b, uint64_t v) {
    Put32(b, uint32_t(v >> 32));
    Put32(b, uint32_t(v));
}

// The length field counts the whole packet, both marker bytes included: a 17-byte body gives 35.
// It has 16 bits, so a body may hold at most 65517 bytes.
Bytes Packet(uint16_t cmd, uint16_t seq, uint64_t sender, const Bytes& body) {
    Bytes p;
    p.push_back(kStart);
    Put16(p, uint16_t(body.size() + kHead + 1));
    Put16(p, 1);
    Put16(p, cmd);
    Put16(p, seq);
    Put64(p, sender);
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(kEnd);
    return p;
}

}  // namespace

// ---- rooms given out ----

void RoomRegistry::Issue(const Bytes& key, uint32_t sid, uint32_t uinA, uint32_t uinB) {
    // Issuing a session id again replaces its earlier key and accounts.
    m_rooms[sid] = {key, uinA, uinB};
}

void RoomRegistry::Revoke(uint32_t sid) { m_rooms.erase(sid); }

// The key must match and the two accounts must be the pair the room was issued for, in either
// order, so each side of the call can enter naming the other.
bool RoomRegistry::Admits(const Bytes& key, uint32_t sid, uint32_t uin, uint32_t peer) const {
    auto it = m_rooms.find(sid);
    if (it == m_rooms.end() || it->second.key != key) return false;
    const Room& r = it->second;
    return (uin == r.uinA && peer == r.uinB) || (uin == r.uinB && peer == r.uinA);
}

// Accepts exactly one or three words from position i on. Nothing is set until all of them have
// parsed, so a bad line keeps the old rates. A loss given alone also puts the reorder rate back to
// 0.
bool LossyPath::Parse(const std::vector<std::string>& args, size_t i) {
    uint32_t loss = 0, reorder = 0;
    if (args.size() <= i || !ParseNumber(args[i], loss) || loss > 100) return false;
    if (args.size() > i + 1) {
        if (args.size() != i + 3 || args[i + 1] != "reorder" || !ParseNumber(args[i + 2], reorder) || reorder > 100)
            return false;
    }
    Set(loss, reorder);
    return true;
}

// ---- server ----

RelayServer::RelayServer(SvcLoop& loop, RoomRegistry* registry) : m_loop(loop), m_registry(registry) {}

RelayServer::~RelayServer() { Stop(); }

bool RelayServer::Start(uint16_t udpPort, uint16_t tcpPort) {
    m_udp = BindUdp(udpPort, m_udpPort);
    m_listen = ListenTcp(tcpPort, m_tcpPort);
    // If just one of the sockets opened, Stop closes that one; it skips any descriptor that is
    // still -1.
    if (m_udp < 0 || m_listen < 0) {
        Stop();
        return false;
    }
    // OnUdp and OnAccept loop until the call fails, so a blocking socket would hang the whole loop
    // there.
    SetNonBlocking(m_udp);
    SetNonBlocking(m_listen);
    m_loop.Watch(m_udp, POLLIN, [this](short) { OnUdp(); });
    m_loop.Watch(m_listen, POLLIN, [this](short) { OnAccept(); });
    return true;
}

void RelayServer::Stop() {
    // CloseTcp erases from m_tcp, so the descriptors are copied out before the connections are
    // closed.
    std::vector<int> fds;
    for (auto& [fd, c] : m_tcp) fds.push_back(fd);
    for (int fd : fds) CloseTcp(fd);
    if (m_udp >= 0) {
        m_loop.Unwatch(m_udp);
        ::close(m_udp);
        m_udp = -1;
    }
    if (m_listen >= 0) {
        m_loop.Unwatch(m_listen);
        ::close(m_listen);
        m_listen = -1;
    }
}

void RelayServer::OnUdp() {
    // Larger than any UDP datagram, so none is cut short.
    uint8_t buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(m_udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        OnPacket(kUdp, buf, size_t(n), &from, -1);
    }
}

void RelayServer::OnAccept() {
    for (;;) {
        int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) return;
        SetNonBlocking(fd);
        m_tcp[fd] = TcpConn{};
        m_loop.Watch(fd, POLLIN, [this, fd](short ev) { OnTcp(fd, ev); });
    }
}

void RelayServer::OnTcp(int fd, short revents) {
    auto it = m_tcp.find(fd);
    if (it == m_tcp.end()) return;
    if (revents & POLLOUT) {
        // The socket may take a part of the queue at a time; what it does not take stays in front
        // for the next round.
        TcpConn& c = it->second;
        while (!c.out.empty()) {
            ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            c.out.erase(c.out.begin(), c.out.begin() + n);
        }
        // A socket with room to send is nearly always writable, so watching for POLLOUT with
        // nothing queued would keep waking the loop.
        if (c.out.empty()) m_loop.SetEvents(fd, POLLIN);
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
    uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        CloseTcp(fd);
        return;
    }
    if (n < 0) return;
    // This reference lives as long as the connection's map entry, which is why the loop below
    // stops as soon as the entry is gone.
    Bytes& in = m_tcp[fd].in;
    in.insert(in.end(), buf, buf + n);
    // Packets are cut at their length field.
    while (in.size() >= 3) {
        size_t len = Be16(&in[1]);
        // No packet is this short, and a length of 0 would cut nothing from the buffer and loop
        // forever. The stream has no other mark to pick up from, so the connection ends.
        if (len < kHead + 1) {
            CloseTcp(fd);
            return;
        }
        // The rest of the packet is still on its way: with a length field of 35 and 20 bytes
        // buffered, the bytes wait for the next read.
        if (in.size() < len) break;
        // Copied out and removed from the buffer first, because handling the packet can close this
        // connection and free the buffer with it.
        Bytes packet(in.begin(), in.begin() + ptrdiff_t(len));
        in.erase(in.begin(), in.begin() + ptrdiff_t(len));
        OnPacket(kTcp, packet.data(), packet.size(), nullptr, fd);
        if (!m_tcp.count(fd)) return;
    }
}

// Forgets the connection and takes it out of its rooms; a room left empty goes too, with its
// queued packets. UDP members carry fd -1 and so never match. The watch is removed before the
// close, since the system may give the same number to the next socket.
void RelayServer::CloseTcp(int fd) {
    m_loop.Unwatch(fd);
    ::close(fd);
    m_tcp.erase(fd);
    for (auto it = m_rooms.begin(); it != m_rooms.end();) {
        auto& members = it->second.members;
        members.erase(std::remove_if(members.begin(), members.end(), [fd](const Member& m) { return m.fd == fd; }),
                      members.end());
        it = members.empty() ? m_rooms.erase(it) : std::next(it);
    }
}

void RelayServer::SendUdp(const Bytes& packet, const sockaddr_in& to) {
    ::sendto(m_udp, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Sends at once when nothing is waiting, and queues what the socket did not take: of 35 bytes with
// 20 sent, the last 15. This can close the connection, so callers have to look fd up again
// afterwards.
void RelayServer::SendTcp(int fd, const Bytes& packet) {
    auto it = m_tcp.find(fd);
    if (it == m_tcp.end()) return;
    TcpConn& c = it->second;
    if (c.out.empty()) {
        ssize_t n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        if (n == ssize_t(packet.size())) return;
        size_t sent = n > 0 ? size_t(n) : 0;
        c.out.insert(c.out.end(), packet.begin() + ptrdiff_t(sent), packet.end());
    } else {
        // Bytes are already waiting, and sending now would put this packet ahead of them or into
        // the middle of a half-sent one.
        c.out.insert(c.out.end(), packet.begin(), packet.end());
    }
    if (c.out.size() > kMaxTcpOut) {
        CloseTcp(fd);  // a member that does not read
        return;
    }
    m_loop.SetEvents(fd, POLLIN | POLLOUT);
}

// Loss and reordering touch UDP alone. Loss is decided first, so a dropped packet draws nothing
// for the reordering.
void RelayServer::Deliver(Transport t, const Member& m, const Bytes& packet) {
    if (t == kTcp) {
        SendTcp(m.fd, packet);
        return;
    }
    if (m_lossy.Drop()) return;
    if (uint32_t hold = m_lossy.Hold()) {
        // The address is copied because the member may have left by the time the timer fires, and
        // the socket is tested then because Stop may have run. Packets sent during the delay
        // overtake this one, which makes the reordering.
        sockaddr_in to = m.addr;
        m_loop.After(hold, [this, packet, to] {
            if (m_udp >= 0) SendUdp(packet, to);
        });
        return;
    }
    SendUdp(packet, m.addr);
}

// TCP members are known by their descriptor, UDP members by address and port together, both
// compared in network byte order.
bool RelayServer::SameMember(Transport t, const Member& m, const sockaddr_in* from, int fd) const {
    if (t == kTcp) return m.fd == fd;
    return from && m.addr.sin_addr.s_addr == from->sin_addr.s_addr && m.addr.sin_port == from->sin_port;
}

void RelayServer::OnPacket(Transport t, const uint8_t* p, size_t n, const sockaddr_in* from, int fd) {
    if (n < kHead + 1 || p[0] != kStart) return;
    const size_t len = Be16(p + 1);
    // The length must cover the input exactly, so a datagram carries one packet and no trailing
    // bytes. Anything malformed is dropped without an answer.
    if (len != n || p[n - 1] != kEnd) return;
    const uint16_t cmd = Be16(p + 5);
    const uint16_t seq = Be16(p + 7);
    const uint64_t sender = Be64(p + 9);
    const uint8_t* body = p + kHead;
    const size_t bodyLen = n - kHead - 1;
    switch (cmd) {
        case kCmdEnter: Enter(t, body, bodyLen, seq, sender, from, fd); break;
        case kCmdData:
        case kCmdPayload: Forward(t, p, n, sender, from, fd, false); break;
        case kCmdClosed: Forward(t, p, n, sender, from, fd, true); break;
        default: break;
    }
}

void RelayServer::Enter(Transport t, const uint8_t* body, size_t n, uint16_t seq, uint64_t sender,
                        const sockaddr_in* from, int fd) {
    // 34 bytes at least. The last two, the session type, must be present but are not read.
    if (n < kRoomKeyLen + 8 + 4 + 2) return;
    Bytes key(body, body + kRoomKeyLen);
    const uint64_t peer = Be64(body + kRoomKeyLen);
    const uint32_t sid = Be32(body + kRoomKeyLen + 8);
    // Counted before any decision, so refused entries are in the number too.
    ++m_entries[t];
    uint8_t result = kResultOk;
    uint32_t connId = 0;
    if (m_refuse[t]) {
        // The checks run from the broadest to the narrowest: the refuse switch, then the registry,
        // then the space in the room. The open switch skips the registry, and without a registry
        // it is the one way in.
        result = kResultRefused;
    } else if (!m_open && (!m_registry || !m_registry->Admits(key, sid, uint32_t(sender), uint32_t(peer)))) {
        result = kResultUnknownRoom;
    } else {
        // The transport is part of the key, so one call entered over both UDP and TCP has two
        // separate rooms. A room created here gets its first member right below and does not stay
        // empty.
        Room& room = m_rooms[RoomKey{int(t), key, sid}];
        Member* member = nullptr;
        for (Member& m : room.members)
            if (m.uin == uint32_t(sender)) member = &m;
        if (!member && room.members.size() >= 2) {
            result = kResultFull;
        } else {
            if (!member) {
                room.members.push_back(Member{});
                member = &room.members.back();
                member->uin = uint32_t(sender);
                // Incremented before use, so the first id is 0x1001 and 0 is left to mean that no
                // connection was made.
                member->connId = ++m_nextConnId;
            }
            // Entering again (an answer lost) keeps the connection id.
            if (from) member->addr = *from;
            member->fd = fd;
            connId = member->connId;
        }
    }
    // A refused entry is answered as well, with connection id 0. The answer goes straight to the
    // sender, past the loss setting.
    Bytes answer;
    Put32(answer, connId);
    Put64(answer, sender);
    Put32(answer, sid);
    answer.push_back(result);
    Bytes packet = Packet(kCmdEnter, seq, 0, answer);
    if (t == kTcp)
        SendTcp(fd, packet);
    else if (from)
        SendUdp(packet, *from);
    // Comes after the answer, so the client has its connection id before the first held packet
    // reaches it.
    if (result == kResultOk) DeliverHeld(RoomKey{int(t), key, sid}, uint32_t(sender));
}

void RelayServer::DropExpired(Room& room) {
    const uint64_t now = m_loop.NowMs();
    // The queue is oldest first, so the first packet still fresh ends the search. One exactly
    // 10000 ms old is kept.
    while (!room.held.empty() && now - room.held.front().at > kHeldMs) {
        room.heldBytes -= room.held.front().packet.size();
        room.held.pop_front();
    }
}

void RelayServer::Hold(Room& room, const uint8_t* p, size_t n) {
    // Outdated packets go first so that they do not use up the space of new ones.
    DropExpired(room);
    // Beyond the bound the newest is dropped: the first packets of a call
    // are the ones its set-up waits for.
    if (room.held.size() >= kHeldPackets || room.heldBytes + n > kHeldBytes) return;
    room.held.push_back(Held{Bytes(p, p + n), m_loop.NowMs()});
    room.heldBytes += n;
}

// The member that just entered gets what the other member sent before it.
void RelayServer::DeliverHeld(const RoomKey& key, uint32_t entered) {
    auto it = m_rooms.find(key);  // the answer may have closed a TCP member
    if (it == m_rooms.end() || it->second.members.size() != 2 || it->second.held.empty()) return;
    Room& room = it->second;
    DropExpired(room);
    auto to = std::find_if(room.members.begin(), room.members.end(), [&](const Member& m) { return m.uin == entered; });
    if (to == room.members.end()) return;
    // The member and the queue are taken out of the room because sending can close the connection,
    // and that may remove the member or the whole room.
    const Member member = *to;
    const Transport t = Transport(std::get<0>(key));
    std::deque<Held> held;
    held.swap(room.held);
    room.heldBytes = 0;
    // A TCP member that does not read may be closed while these go out.
    for (const Held& h : held) {
        if (t == kTcp && !m_tcp.count(member.fd)) break;
        ++m_forwarded[t];
        Deliver(t, member, h.packet);
    }
}

// The header names no room, so all rooms of the transport are searched for a member with this
// endpoint and this account. The first match takes the packet; a sender that has entered none is
// ignored.
void RelayServer::Forward(Transport t, const uint8_t* p, size_t n, uint64_t sender, const sockaddr_in* from, int fd,
                          bool leaving) {
    for (auto it = m_rooms.begin(); it != m_rooms.end(); ++it) {
        if (std::get<0>(it->first) != int(t)) continue;
        auto& members = it->second.members;
        auto self =
            std::find_if(members.begin(), members.end(), [&](const Member& m) { return SameMember(t, m, from, fd); });
        if (self == members.end() || self->uin != uint32_t(sender)) continue;
        // A lone member's data is kept for the other side, but its closed packet is not, as it
        // takes the member out of the room. While stalled, packets are neither kept nor forwarded.
        if (!m_stall && !leaving && members.size() == 1) {
            Hold(it->second, p, n);
        } else if (!m_stall) {
            Bytes packet(p, p + n);
            for (const Member& m : members) {
                if (&m == &*self) continue;
                ++m_forwarded[t];
                Deliver(t, m, packet);
            }
        }
        if (leaving) {
            members.erase(self);
            if (members.empty()) m_rooms.erase(it);
        }
        return;
    }
}

std::string RelayServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err empty";
    auto transport = [](const std::string& w, int& t) {
        if (w == "udp")
            t = kUdp;
        else if (w == "tcp")
            t = kTcp;
        else
            return false;
        return true;
    };
    int t = 0;
    if (a.size() == 3 && transport(a[0], t) && a[1] == "refuse") {
        bool on = false;
        if (!ParseOnOff(a[2], on)) return "err refuse";
        m_refuse[t] = on;
        return "ok";
    }
    // A word other than on or off leaves the switch as it was.
    if (a[0] == "stall" && a.size() == 2) return ParseOnOff(a[1], m_stall) ? "ok" : "err stall";
    if (a[0] == "open" && a.size() == 2) return ParseOnOff(a[1], m_open) ? "ok" : "err open";
    if (a[0] == "loss") return m_lossy.Parse(a, 1) ? "ok" : "err loss";
    if (a[0] == "dropped" && a.size() == 1) return "ok " + std::to_string(m_lossy.Dropped());
    if (a[0] == "rooms" && a.size() == 1) return "ok " + std::to_string(m_rooms.size());
    // Counts packets handed on for delivery, including those the loss setting then drops.
    if (a[0] == "forwarded" && a.size() == 2 && transport(a[1], t)) return "ok " + std::to_string(m_forwarded[t]);
    if (a[0] == "entries" && a.size() == 2 && transport(a[1], t)) return "ok " + std::to_string(m_entries[t]);
    if (a[0] == "held" && a.size() == 2 && transport(a[1], t)) {
        // Expired packets are still counted here, since they are cleared out just when a packet is
        // held or a member enters.
        size_t held = 0;
        for (const auto& [key, room] : m_rooms)
            if (std::get<0>(key) == t) held += room.held.size();
        return "ok " + std::to_string(held);
    }
    return "err unknown";
}

}  // namespace localsvc
