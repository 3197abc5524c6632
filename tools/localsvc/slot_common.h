#pragma once
// What the slot modules (offline files, offline pictures, voice clips)
// share: their requests ciphered under the session key and answered under
// it, the results the "result SUB N" control line sets, and the 16-bit
// length-prefixed fields of their bodies.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/svcpacket.h"
#include "tools/localsvc/wire.h"

namespace localsvc::slot {

// The address the modules give for their HTTP server (host order).
constexpr uint32_t kLoopback = 0x7F000001;

using SessionLookup = std::function<bool(int session, uint32_t& uin, Key16& key)>;
// The reply to a deciphered body (its sub-command first) of the uin; empty: none.
using Handler = std::function<Bytes(uint32_t uin, const Bytes& plain)>;

// Answers a request of a signed-in session under its key; a request of
// another session, or whose body does not decipher or is empty, goes
// unanswered.
inline void Answer(CsServer& cs, const SessionLookup& sessions, int session, const ClientPacket& cp, uint32_t faults,
                   const Handler& handle) {
    uint32_t uin = 0;
    Key16 key;
    if (!sessions(session, uin, key)) return;
    auto plain = Decipher(cp.body, key);
    if (!plain || plain->empty()) return;
    Bytes reply = handle(uin, *plain);
    if (!reply.empty()) cs.Reply(session, cp, reply, key, faults);
}

// The result each sub-command answers with (0 unless set).
class Results {
public:
    uint32_t Of(uint8_t sub) const {
        auto it = m_results.find(sub);
        return it == m_results.end() ? 0 : it->second;
    }
    void Set(uint8_t sub, uint32_t result) { m_results[sub] = result; }
    void Clear() { m_results.clear(); }

private:
    std::map<uint8_t, uint32_t> m_results;
};

inline bool Blob16(wire::Reader& r, Bytes& out) {
    uint16_t n = 0;
    return r.U16(n) && r.Take(n, out);
}
inline bool Text16(wire::Reader& r, std::string& out) {
    Bytes b;
    if (!Blob16(r, b)) return false;
    out.assign(b.begin(), b.end());
    return true;
}
inline void PutBlob16(Bytes& b, const Bytes& v) {
    wire::Put16(b, uint16_t(v.size()));
    wire::PutBytes(b, v);
}
inline void PutText16(Bytes& b, const std::string& s) { PutBlob16(b, Bytes(s.begin(), s.end())); }

}  // namespace localsvc::slot
