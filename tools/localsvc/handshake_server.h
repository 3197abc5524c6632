#pragma once
// The handshake side of the loopback service's CS server: command 436, the
// carrier of the video-call handshakes, answered with the service's
// acknowledgement of the client's handshake (sub-type 17 for a request, 18
// for an accept, 19 for a cancel, 20 for anything else; eight bytes after the
// head). Commands it does not know go on to the next module. Bodies are read
// and answered under the session key that the sign-in gave the session.
//
// Control commands (the words after "handshake"):
//   last      "ok HEX": the plain body of the last handshake received ("-" for none)
//   count     "ok N": handshakes received
//   silent on|off   receive handshakes without answering
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/localsvc/cs_server.h"

namespace localsvc {

constexpr uint16_t kCmdHandshake = 436;

class HandshakeServer : public CsModule {
public:
    // The session key of a session; false before its sign-in.
    using KeyLookup = std::function<bool(int session, Key16& key)>;

    HandshakeServer(CsServer& cs, CsModule* next, KeyLookup keys);
    ~HandshakeServer() override;
    HandshakeServer(const HandshakeServer&) = delete;
    HandshakeServer& operator=(const HandshakeServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    void OnSessionClosed(int session) override;

    std::string Control(const std::vector<std::string>& args);

    // The acknowledgement of a handshake body; empty for a body too short to have a head.
    static Bytes Acknowledgement(const Bytes& handshake);

private:
    CsServer& m_cs;
    CsModule* m_next;
    KeyLookup m_keys;
    Bytes m_last;
    bool m_hasLast = false;
    uint32_t m_count = 0;
    bool m_silent = false;
};

}  // namespace localsvc
