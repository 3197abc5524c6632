#pragma once
// The handshake side of the loopback service's CS server: command 436, the
// carrier of the video-call handshakes. Every handshake is answered with the
// service's acknowledgement (sub-type 17 for a request, 18 for an accept, 19
// for a cancel, 20 for anything else; eight bytes after the head), read and
// answered under the session key the sign-in gave the session. Commands it
// does not know go on to the next module.
//
// Relaying: a request (1) or cancel (3) is forwarded unchanged to the signed-
// in sessions of the account it names, as a system message of sub-type 193
// (push 23 or 206) from the sending account. After an accept (2) both sides
// get the service's confirmation (sub-type 4) from the other account: the
// other side's marks and capability blob, a fresh 20-byte room key, and the
// accept's context items (1 and 2: information, 3: the direct block) with
// the relay list (5) of this service's relays. A handshake that names an
// account other than its sender's is acknowledged and not relayed.
//
// Control commands (the words after "handshake"):
//   last                 "ok HEX": the plain body of the last handshake received ("-" for none)
//   count                "ok N": handshakes received
//   silent on|off        receive handshakes without answering (or relaying)
//   relays udp|tcp|both|tcpfirst|none   the relay list of the confirmation (default both: UDP first)
//   direct on|off        keep or leave out the direct block (default on)
//   delay SECONDS|keep   NextDelayTime of the direct block (default keep)
//   step SECONDS         seconds between the relays' starts (default 0)
//   push 23|206          the push that carries the system messages (default 23)
//   twice on|off         every system message pushed twice
//   shim on|off          the direct path through a datagram shim of this service
//   shim loss PERCENT [reorder PERCENT] | shim stall on|off | shim dropped ("ok N")
//   shim rewrite on|off  the caller's datagrams reach the callee from another port
//   shim rewritten       "ok N": datagrams the callee sent back to that port
//   hold caller on|off   keep the caller's confirmation back (off sends what was kept)
//   calls                "ok N": calls relayed and not yet cancelled
//   relayed              "ok N": system messages pushed
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/relay_server.h"
#include "tools/localsvc/svcloop.h"

namespace localsvc {

constexpr uint16_t kCmdHandshake = 436;
constexpr uint16_t kSubCmdHandshake = 193;

class HandshakeServer : public CsModule {
public:
    struct Lookups {
        // The session key of a session; false before its sign-in.
        std::function<bool(int session, Key16& key)> key;
        // The account of a signed-in session.
        std::function<bool(int session, uint32_t& uin)> uin;
        // The signed-in sessions of an account.
        std::function<std::vector<int>(uint32_t uin)> sessions;
    };

    HandshakeServer(SvcLoop& loop, CsServer& cs, CsModule* next, Lookups lookups, RoomRegistry* rooms);
    ~HandshakeServer() override;
    HandshakeServer(const HandshakeServer&) = delete;
    HandshakeServer& operator=(const HandshakeServer&) = delete;

    // The relays the confirmation announces (127.0.0.1; port 0 leaves one out).
    void SetRelays(uint16_t udpPort, uint16_t tcpPort) {
        m_udpRelay = udpPort;
        m_tcpRelay = tcpPort;
    }

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    void OnSessionClosed(int session) override;

    std::string Control(const std::vector<std::string>& args);

    // The acknowledgement of a handshake body; empty for a body too short to have a head.
    static Bytes Acknowledgement(const Bytes& handshake);

private:
    // What the relay reads of a handshake.
    struct Parsed {
        uint8_t sub = 0;
        uint8_t markA = 0;
        uint8_t markB = 0;
        Bytes blob;
        uint64_t own = 0;
        uint64_t peer = 0;
        uint16_t type = 0;
        uint32_t sid = 0;
        Bytes context;
    };
    struct Call {
        uint32_t caller = 0;
        uint32_t callee = 0;
        uint32_t sid = 0;
        Parsed request;
        Bytes roomKey;
    };
    // A datagram relay standing in for the direct path between the two sides.
    struct Shim {
        int toCallee = -1;  // the caller sends here
        int toCaller = -1;  // the callee sends here
        uint16_t toCalleePort = 0;
        uint16_t toCallerPort = 0;
        // With rewrite on: the port-changing translator in front of the
        // caller. The caller's datagrams leave from here, what the callee
        // sends back here reaches the caller, and toCaller (the caller's
        // private address) forwards nothing.
        int outside = -1;
        uint16_t outsidePort = 0;
        sockaddr_in caller{};
        sockaddr_in callee{};
    };
    enum class ShimIn { kFromCaller, kToCallersAddress, kToOutside };

    static bool Parse(const Bytes& body, Parsed& out);
    void Relay(int session, uint32_t sender, const Parsed& hs, const Bytes& body);
    void Confirm(uint32_t accepter, const Parsed& accept);
    Bytes Confirmation(const Call& call, const Parsed& other, const Bytes& context) const;
    Bytes ConfirmationContext(const Call& call, const Parsed& accept);
    void PushSysMsg(uint32_t from, uint32_t to, const Bytes& payload);
    bool OpenShim(uint32_t sid, const sockaddr_in& caller, const sockaddr_in& callee, Shim& out);
    void CloseShim(uint32_t sid);
    void OnShim(uint32_t sid, ShimIn in);

    SvcLoop& m_loop;
    CsServer& m_cs;
    CsModule* m_next;
    Lookups m_lookups;
    RoomRegistry* m_rooms;
    Bytes m_last;
    bool m_hasLast = false;
    uint32_t m_count = 0;
    bool m_silent = false;

    uint16_t m_udpRelay = 0;
    uint16_t m_tcpRelay = 0;
    std::string m_relays = "both";
    bool m_direct = true;
    int m_delay = -1;  // -1: as the client wrote it
    uint8_t m_step = 0;
    uint16_t m_pushCmd = 23;
    bool m_twice = false;
    bool m_shim = false;
    bool m_shimStall = false;
    bool m_shimRewrite = false;
    uint32_t m_shimRewritten = 0;
    LossyPath m_shimLoss;
    // Confirmations for callers kept back: {from, to, payload}.
    struct Held {
        uint32_t from;
        uint32_t to;
        Bytes payload;
    };
    bool m_holdCaller = false;
    std::vector<Held> m_held;
    uint32_t m_sysMsgSeq = 1;
    uint32_t m_relayed = 0;
    std::minstd_rand m_rng;
    std::map<std::pair<uint32_t, uint32_t>, Call> m_calls;  // by (caller, session id)
    std::map<uint32_t, Shim> m_shims;                       // by session id
};

}  // namespace localsvc
