#pragma once
// The relay servers of the loopback service, one over UDP and one over TCP,
// each on its own port. A client enters a room with the room key the
// handshake relay gave out for a call and its session id; the relay answers
// with a connection id and then forwards data, closed and payload packets
// unchanged to the other member of the room on the same transport. What the
// first member sends before the other has entered is kept (a few packets, a
// few KiB, for a few seconds) and delivered, in order, when the other enters.
//
// Relay packet, big-endian: 0x02, u16 length (body + 18), u16 version,
// u16 command (4 enter room, 5 data, 6 closed, 8 payload), u16 sequence,
// u64 sender, body, 0x03. Entering: room key (20 bytes), u64 peer, u32
// session id, u16 session type; answer: u32 connection id, u64 account,
// u32 session id, byte result (0 admitted).
//
// Control commands (the words after "relay"):
//   udp refuse on|off | tcp refuse on|off   answer room entries with result 2
//   stall on|off      admit, but forward nothing (a path gone silent)
//   loss PERCENT [reorder PERCENT]           lossy UDP forwarding
//   dropped           "ok N": datagrams the loss dropped
//   open on|off       admit rooms the handshake relay did not give out
//   rooms             "ok N": rooms with at least one member
//   forwarded udp|tcp "ok N": packets forwarded
//   held udp|tcp      "ok N": packets kept for members not yet entered
//   entries udp|tcp   "ok N": room entries answered
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

constexpr size_t kRoomKeyLen = 20;

// "on" or "off" of a control line.
inline bool ParseOnOff(const std::string& word, bool& out) {
    if (word != "on" && word != "off") return false;
    out = word == "on";
    return true;
}

// Rooms given out for calls: key and session id with the two accounts.
class RoomRegistry {
public:
    void Issue(const Bytes& key, uint32_t sid, uint32_t uinA, uint32_t uinB);
    void Revoke(uint32_t sid);
    // True when uin may enter the room with peer as the other member.
    bool Admits(const Bytes& key, uint32_t sid, uint32_t uin, uint32_t peer) const;

private:
    struct Room {
        Bytes key;
        uint32_t uinA = 0;
        uint32_t uinB = 0;
    };
    std::map<uint32_t, Room> m_rooms;  // by session id
};

// Drops and holds back datagrams at given rates (percent), from a seeded
// generator so that a run can be repeated.
class LossyPath {
public:
    static constexpr uint32_t kHoldMs = 30;

    explicit LossyPath(uint32_t seed = 20240601) : m_rng(seed) {}
    void Set(uint32_t lossPercent, uint32_t reorderPercent) {
        m_loss = lossPercent;
        m_reorder = reorderPercent;
    }
    bool Drop() {
        bool drop = m_loss && m_rng() % 100 < m_loss;
        m_dropped += drop;
        return drop;
    }
    uint32_t Dropped() const { return m_dropped; }
    // Milliseconds to hold a datagram back (0: send now).
    uint32_t Hold() { return m_reorder && m_rng() % 100 < m_reorder ? kHoldMs : 0; }
    bool Active() const { return m_loss || m_reorder; }
    // "loss N [reorder N]" style arguments from position i.
    bool Parse(const std::vector<std::string>& args, size_t i);

private:
    std::minstd_rand m_rng;
    uint32_t m_loss = 0;
    uint32_t m_reorder = 0;
    uint32_t m_dropped = 0;
};

class RelayServer {
public:
    // What a room keeps for a member that has not entered yet.
    static constexpr size_t kHeldPackets = 8;
    static constexpr size_t kHeldBytes = 4096;
    static constexpr uint64_t kHeldMs = 10000;

    RelayServer(SvcLoop& loop, RoomRegistry* registry);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    bool Start(uint16_t udpPort, uint16_t tcpPort);
    void Stop();
    uint16_t UdpPort() const { return m_udpPort; }
    uint16_t TcpPort() const { return m_tcpPort; }

    std::string Control(const std::vector<std::string>& args);

private:
    enum Transport { kUdp = 0, kTcp = 1 };
    struct Member {
        uint32_t uin = 0;
        uint32_t connId = 0;
        sockaddr_in addr{};  // UDP
        int fd = -1;         // TCP
    };
    struct Held {
        Bytes packet;
        uint64_t at = 0;  // when it arrived
    };
    struct Room {
        std::vector<Member> members;  // at most two
        std::deque<Held> held;        // sent while alone, oldest first
        size_t heldBytes = 0;
    };
    // (transport, key, session id)
    using RoomKey = std::tuple<int, Bytes, uint32_t>;
    struct TcpConn {
        Bytes in;
        Bytes out;
    };

    void OnUdp();
    void OnAccept();
    void OnTcp(int fd, short revents);
    void CloseTcp(int fd);
    void OnPacket(Transport t, const uint8_t* p, size_t n, const sockaddr_in* from, int fd);
    void Enter(Transport t, const uint8_t* p, size_t n, uint16_t seq, uint64_t sender, const sockaddr_in* from, int fd);
    void Forward(Transport t, const uint8_t* p, size_t n, uint64_t sender, const sockaddr_in* from, int fd,
                 bool leaving);
    void SendUdp(const Bytes& packet, const sockaddr_in& to);
    void SendTcp(int fd, const Bytes& packet);
    void Deliver(Transport t, const Member& m, const Bytes& packet);
    void Hold(Room& room, const uint8_t* p, size_t n);
    void DropExpired(Room& room);
    void DeliverHeld(const RoomKey& key, uint32_t entered);
    bool SameMember(Transport t, const Member& m, const sockaddr_in* from, int fd) const;

    SvcLoop& m_loop;
    RoomRegistry* m_registry;
    int m_udp = -1;
    int m_listen = -1;
    uint16_t m_udpPort = 0;
    uint16_t m_tcpPort = 0;
    std::map<RoomKey, Room> m_rooms;
    std::map<int, TcpConn> m_tcp;
    uint32_t m_nextConnId = 0x1000;
    bool m_refuse[2] = {false, false};
    bool m_stall = false;
    bool m_open = false;
    LossyPath m_lossy;
    uint32_t m_forwarded[2] = {0, 0};
    uint32_t m_entries[2] = {0, 0};
};

}  // namespace localsvc
