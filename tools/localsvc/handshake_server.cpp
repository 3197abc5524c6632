#include "tools/localsvc/handshake_server.h"

namespace localsvc {

HandshakeServer::HandshakeServer(CsServer& cs, CsModule* next, KeyLookup keys)
    : m_cs(cs), m_next(next), m_keys(std::move(keys)) {
    m_cs.SetModule(this);
}

HandshakeServer::~HandshakeServer() { m_cs.SetModule(m_next); }

Bytes HandshakeServer::Acknowledgement(const Bytes& handshake) {
    if (handshake.size() < 3) return {};
    uint8_t sub = handshake[2];
    uint8_t ack = sub >= 1 && sub <= 3 ? uint8_t(16 + sub) : uint8_t(20);
    Bytes out = {handshake[0], handshake[1], ack};
    out.resize(3 + 8, 0);
    return out;
}

bool HandshakeServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    if (cp.cmd != kCmdHandshake) return m_next ? m_next->OnRequest(session, cp, faults) : false;
    Key16 key;
    if (!m_keys || !m_keys(session, key)) return true;  // not signed in: nobody to relay for
    auto plain = Decipher(cp.body, key);
    if (!plain) return true;
    m_last = *plain;
    m_hasLast = true;
    ++m_count;
    if (m_silent) return true;
    Bytes ack = Acknowledgement(*plain);
    if (!ack.empty()) m_cs.Reply(session, cp, ack, key, faults);
    return true;
}

void HandshakeServer::OnSessionClosed(int session) {
    if (m_next) m_next->OnSessionClosed(session);
}

std::string HandshakeServer::Control(const std::vector<std::string>& args) {
    if (args.empty()) return "err empty";
    if (args[0] == "last") return m_hasLast ? "ok " + (m_last.empty() ? std::string("-") : ToHex(m_last)) : "err none";
    if (args[0] == "count") return "ok " + std::to_string(m_count);
    if (args[0] == "silent" && args.size() == 2) {
        if (args[1] != "on" && args[1] != "off") return "err silent";
        m_silent = args[1] == "on";
        return "ok";
    }
    return "err unknown";
}

}  // namespace localsvc
