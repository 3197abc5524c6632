#pragma once
// The loopback service's TCP relay server of the transfers' long
// connections, on a port of its own ("tcprelay.tcp=PORT" in the ready line;
// --tcprelay-port=PORT, 0 picks one; the deployment's relays listen on 443).
//
// Packet: 0x04, version major, minor, u16 length (body + 22), u16 command,
// u16 sequence, u32 uin, 8 zero bytes, body, 0x03 (big-endian). Commands:
// 1 apply room (u16 signature length, signature, then under the account's
// type-4 key: u16 service, u32 peer uin, u32 peer address, u16 version);
// 2 open room (u32 room, then under the room key: u16 signature length,
// signature); 3 data (u32 room, u32 check, u16 n, n bytes), forwarded to
// the other member; 5 the push that tells the applier its peer is in (and
// its acknowledgement); 6 flow control. The signature of a request must be
// one the CS server handed out with 209 for the sending account; the room
// key is the applier's type-4 key; only the account named in the apply may
// open the room. When a member leaves, the other member's connection is
// closed.
//
// Control commands (the words after "tcprelay"):
//   refuse N          answer the next applies with return code N (0: admit)
//   openrefuse N      answer the next opens with return code N (0: admit)
//   redirect PORT     answer the next apply with a redirect to 127.0.0.1:PORT
//   flow CODE [LIMIT INTERVAL]   a flow-control packet to every member of every room
//   push CODE         a server push with that code to every applier
//   issue UIN KEYHEX SIGHEX   admit that type-4 key and signature for the account
//   drop              close every connection
//   verify            check the check value of every data packet from now on
//                     (CRC-32/BZIP2 of the bytes, enciphered with the room key)
//   stats             "ok applied=N opened=N forwarded=N acks=N rooms=N conns=N
//                     checked=N badcheck=N"
//   reset             modes back to their defaults, counters cleared
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

class TcpRelayServer {
public:
    explicit TcpRelayServer(SvcLoop& loop);
    ~TcpRelayServer();
    TcpRelayServer(const TcpRelayServer&) = delete;
    TcpRelayServer& operator=(const TcpRelayServer&) = delete;

    bool Start(uint16_t port);
    void Stop();
    uint16_t Port() const { return m_port; }

    // A type-4 signature and key the CS server handed to the account.
    void IssueSignature(uint32_t uin, const Bytes& key, const Bytes& signature);

    std::string Control(const std::vector<std::string>& args);

private:
    struct Conn {
        Bytes in;
        // Bytes the socket has not taken yet: out from outOff on.
        Bytes out;
        size_t outOff = 0;
        uint32_t room = 0;
        // Not read while the other member of its room has too much waiting.
        bool held = false;
    };
    struct Room {
        Bytes key;
        uint32_t applier = 0;
        uint32_t peer = 0;
        int applierFd = -1;
        int joinerFd = -1;
    };
    struct Issued {
        uint32_t uin = 0;
        Bytes key;
    };

    void OnAccept();
    void OnConn(int fd, short revents);
    // Frames what came in; false when the connection was closed.
    bool OnBytes(int fd, const uint8_t* p, size_t n);
    void OnPacket(int fd, const uint8_t* packet, size_t n);
    void OnApply(int fd, uint32_t uin, const Bytes& body);
    void OnOpen(int fd, uint32_t uin, const Bytes& body);
    void OnData(int fd, const uint8_t* packet, size_t n);
    void Send(int fd, uint16_t cmd, const Bytes& body);
    void SendRaw(int fd, const uint8_t* packet, size_t n);
    // Writes what waits for fd; false when the connection was closed.
    bool Flush(int fd);
    // The other member of fd's room, or -1.
    int Partner(int fd) const;
    void UpdateEvents(int fd);
    // u32 room, then the part under the room key.
    Bytes RoomBody(uint32_t room, const Bytes& key, const Bytes& plain) const;
    void Close(int fd);

    SvcLoop& m_loop;
    int m_listen = -1;
    uint16_t m_port = 0;
    uint16_t m_seq = 1;
    std::map<int, Conn> m_conns;
    // While one connection's input is handled, forwarded bytes gather here
    // and go out in one write per connection.
    bool m_batching = false;
    std::vector<int> m_dirty;
    std::vector<uint8_t> m_rbuf;
    std::map<uint32_t, Room> m_rooms;
    std::map<Bytes, Issued, BytesOrder> m_issued;  // by signature
    uint32_t m_nextRoom = 1001;
    int m_refuse = 0;
    int m_openRefuse = 0;
    uint16_t m_redirect = 0;
    int m_applied = 0;
    int m_opened = 0;
    int m_forwarded = 0;
    int m_acks = 0;
    // Data packets whose check value was checked, and those found wrong.
    bool m_verify = false;
    uint64_t m_checked = 0, m_badChecks = 0;
};

}  // namespace localsvc
