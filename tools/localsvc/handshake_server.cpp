/*
 * Relays call handshakes between signed-in accounts and supplies what both sides need to meet: a
 * shared room key, relay addresses and, if switched on, a UDP shim on the direct path. It sits in
 * front of another CsModule and passes on commands that are not its own. A request is remembered
 * as a call and forwarded, an accept is turned into a confirmation for each side, and a cancel
 * drops the call and is forwarded. Calls are kept by caller and session id, shims by session id
 * alone. Control switches mostly affect the next confirmation or message, not those already sent.
 */
#include "tools/localsvc/handshake_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/localsvc/wire.h"

namespace localsvc {

namespace {

constexpr uint8_t kSubRequest = 1;
constexpr uint8_t kSubAccept = 2;
constexpr uint8_t kSubCancel = 3;
constexpr uint8_t kSubConfirm = 4;
constexpr uint8_t kTagDirect = 3;
constexpr uint8_t kTagRelays = 5;
constexpr uint8_t kMaxTag = 10;
// The direct item holds two addresses of 6 bytes each, IP and port, so the 2-byte delay starts at
// 12.
constexpr size_t kDirectDelayAt = 12;
constexpr size_t kMaxShims = 64;
constexpr uint32_t kLoopback = 0x7F000001;  // host order

using wire::Put16;
using wire::Put32;
using wire::Put8;

// The handshake's fields on top of the service's reader.
class Reader : public wire::Reader {
public:
    using wire::Reader::Reader;
    // The high half comes first on the wire.
    bool U64(uint64_t& v) {
        uint32_t hi = 0, lo = 0;
        if (!U32(hi) || !U32(lo)) return false;
        v = uint64_t(hi) << 32 | lo;
        return true;
    }
    // A 16-bit length and that many bytes.
    bool Blob(Bytes& out) {
        uint16_t n = 0;
        return U16(n) && Take(n, out);
    }
    bool AtEnd() const { return Left() == 0; }
};

void PutBlob(Bytes& b, const Bytes& v) {
    Put16(b, uint16_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

// {tag, u16 length, bytes}... into a map (tags above 10 are dropped, as the clients do).
bool ParseItems(const Bytes& ctx, std::map<uint8_t, Bytes>& out) {
    Reader r(ctx);
    while (!r.AtEnd()) {
        uint8_t tag = 0;
        Bytes v;
        // A cut-off item ends the parse with false, but the items before it are already in the
        // map, and ConfirmationContext goes on with those. A repeated tag keeps its last value.
        if (!r.U8(tag) || !r.Blob(v)) return false;
        if (tag <= kMaxTag) out[tag] = std::move(v);
    }
    return true;
}

// An address item's IP as it lies in memory (network order) and its port.
sockaddr_in ItemAddr(const Bytes& item, size_t at) {
    // Reads 6 bytes from the offset without a length test; the caller has to make sure the item is
    // long enough.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, item.data() + at, 4);
    a.sin_port = htons(uint16_t(item[at + 4] << 8 | item[at + 5]));
    return a;
}

void SetItemAddr(Bytes& item, size_t at, uint16_t port) {
    const uint32_t ip = htonl(kLoopback);
    std::memcpy(item.data() + at, &ip, 4);
    item[at + 4] = uint8_t(port >> 8);
    item[at + 5] = uint8_t(port);
}

}  // namespace

HandshakeServer::HandshakeServer(SvcLoop& loop, CsServer& cs, CsModule* next, Lookups lookups, RoomRegistry* rooms)
    : m_loop(loop), m_cs(cs), m_next(next), m_lookups(std::move(lookups)), m_rooms(rooms), m_rng(20240601) {
    // Takes the place of the next module in the CS server; the destructor puts that one back.
    m_cs.SetModule(this);
}

HandshakeServer::~HandshakeServer() {
    // The ids are collected first because CloseShim erases from the map being walked.
    std::vector<uint32_t> ids;
    for (const auto& [sid, s] : m_shims) ids.push_back(sid);
    for (uint32_t sid : ids) CloseShim(sid);
    m_cs.SetModule(m_next);
}

Bytes HandshakeServer::Acknowledgement(const Bytes& handshake) {
    if (handshake.size() < 3) return {};
    uint8_t sub = handshake[2];
    // Codes 1, 2 and 3 are answered with 17, 18 and 19, anything else with 20. The answer is 11
    // bytes: the first two echoed, the code and eight zeros.
    uint8_t ack = sub >= 1 && sub <= 3 ? uint8_t(16 + sub) : uint8_t(20);
    Bytes out = {handshake[0], handshake[1], ack};
    out.resize(3 + 8, 0);
    return out;
}

bool HandshakeServer::Parse(const Bytes& body, Parsed& hs) {
    Reader r(body);
    uint16_t version = 0, v512 = 0;
    uint8_t reserved = 0, echoA = 0, echoB = 0, reason = 0;
    uint32_t zero = 0;
    if (!r.U16(version) || !r.U8(hs.sub)) return false;
    // An accept carries the two echoed marks before its own, and a cancel has a reason and text
    // but no type or context, so those fields of the result stay as they were. Bytes after the
    // last field are not looked at. A confirmation coming from a client does not parse, and so is
    // acknowledged but not relayed.
    switch (hs.sub) {
        case kSubRequest:
            return r.U8(hs.markA) && r.U8(hs.markB) && r.Blob(hs.blob) && r.U8(reserved) && r.U16(v512) &&
                   r.U64(hs.own) && r.U64(hs.peer) && r.U16(hs.type) && r.U32(hs.sid) && r.U32(zero) &&
                   r.Blob(hs.context);
        case kSubAccept:
            return r.U8(echoA) && r.U8(echoB) && r.U8(hs.markA) && r.U8(hs.markB) && r.Blob(hs.blob) &&
                   r.U8(reserved) && r.U16(v512) && r.U64(hs.own) && r.U64(hs.peer) && r.U16(hs.type) &&
                   r.U32(hs.sid) && r.U32(zero) && r.Blob(hs.context);
        case kSubCancel: {
            Bytes text;
            return r.U8(reason) && r.Blob(text) && r.U8(reserved) && r.U16(v512) && r.U64(hs.own) && r.U64(hs.peer) &&
                   r.U32(hs.sid) && r.U32(zero);
        }
        default: return false;
    }
}

bool HandshakeServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    if (cp.cmd != kCmdHandshake) return m_next ? m_next->OnRequest(session, cp, faults) : false;
    Key16 key;
    if (!m_lookups.key || !m_lookups.key(session, key)) return true;  // not signed in: nobody to relay for
    auto plain = Decipher(cp.body, key);
    if (!plain) return true;
    // Recorded before the silent test, so Control can show and count a handshake that gets no
    // answer.
    m_last = *plain;
    m_hasLast = true;
    ++m_count;
    if (m_silent) return true;
    Bytes ack = Acknowledgement(*plain);
    // The sender is acknowledged before the relay and even when the body cannot be parsed further;
    // the faults apply to this reply alone.
    if (!ack.empty()) m_cs.Reply(session, cp, ack, key, faults);
    uint32_t sender = 0;
    Parsed hs;
    if (m_lookups.uin && m_lookups.uin(session, sender) && Parse(*plain, hs)) Relay(session, sender, hs, *plain);
    return true;
}

void HandshakeServer::OnSessionClosed(int session) {
    if (m_next) m_next->OnSessionClosed(session);
}

void HandshakeServer::PushSysMsg(uint32_t from, uint32_t to, const Bytes& payload) {
    if (!m_lookups.sessions) return;
    Bytes body;
    Put32(body, from);
    Put32(body, to);
    // Numbered once per message, so all sessions of the receiver see the same sequence.
    Put32(body, m_sysMsgSeq++);
    Put32(body, 0x01020304);
    Put16(body, 0);
    Put16(body, kSubCmdHandshake);
    Put16(body, 0);  // format
    Put16(body, 0);  // no extension
    body.insert(body.end(), payload.begin(), payload.end());
    // A receiver without a session gets nothing, and the message is not kept for later. m_relayed
    // counts successful pushes by session: an account with two sessions adds 2.
    for (int s : m_lookups.sessions(to)) {
        Key16 key;
        if (!m_lookups.key(s, key)) continue;
        uint16_t seq = 0;
        if (m_cs.PushTo(s, m_pushCmd, body, key, m_twice, seq)) ++m_relayed;
    }
}

void HandshakeServer::Relay(int, uint32_t sender, const Parsed& hs, const Bytes& body) {
    // A handshake speaks for its sender only.
    if (hs.own != sender) return;
    const uint32_t peer = uint32_t(hs.peer);
    switch (hs.sub) {
        case kSubRequest: {
            // A repeated request with the same sender and session id overwrites the entry and
            // clears its room key.
            Call& call = m_calls[{sender, hs.sid}];
            call.caller = sender;
            call.callee = peer;
            call.sid = hs.sid;
            call.request = hs;
            call.roomKey.clear();
            PushSysMsg(sender, peer, body);
            break;
        }
        // The accept itself is not forwarded; the confirmations built from it take its place.
        case kSubAccept: Confirm(sender, hs); break;
        case kSubCancel: {
            // Calls are filed under the caller. If 1001 calls 1002 with session 7, the key is
            // {1001, 7}: a cancel from 1001 is found by the first lookup, one from 1002 by the
            // second, through its peer.
            auto it = m_calls.find({sender, hs.sid});
            if (it == m_calls.end()) it = m_calls.find({peer, hs.sid});
            if (it != m_calls.end() && (it->second.caller == peer || it->second.callee == peer)) {
                if (m_rooms) m_rooms->Revoke(hs.sid);
                CloseShim(hs.sid);
                m_calls.erase(it);
            }
            // Forwarded even when no call was found, so the other side still hears of it.
            PushSysMsg(sender, peer, body);
            break;
        }
        default: break;
    }
}

void HandshakeServer::Confirm(uint32_t accepter, const Parsed& accept) {
    // The accept names the caller as its peer. Without a matching request, or from an account that
    // was not the one called, it is dropped.
    auto it = m_calls.find({uint32_t(accept.peer), accept.sid});
    if (it == m_calls.end() || it->second.callee != accepter) return;
    Call& call = it->second;
    call.roomKey.resize(kRoomKeyLen);
    for (uint8_t& b : call.roomKey) b = uint8_t(m_rng());
    // The key is registered before either side is told of it, so a client that connects at once
    // finds its room.
    if (m_rooms) m_rooms->Issue(call.roomKey, call.sid, call.caller, call.callee);
    // Built once for both sides, as building it may open a shim whose ports must be the same in
    // both confirmations.
    Bytes context = ConfirmationContext(call, accept);
    // Each side hears of the other.
    if (m_holdCaller)
        m_held.push_back({call.callee, call.caller, Confirmation(call, accept, context)});
    else
        PushSysMsg(call.callee, call.caller, Confirmation(call, accept, context));
    // The callee's copy carries the marks and blob of the caller's request, and holding back the
    // caller's copy does not delay it.
    PushSysMsg(call.caller, call.callee, Confirmation(call, call.request, context));
}

Bytes HandshakeServer::ConfirmationContext(const Call& call, const Parsed& accept) {
    std::map<uint8_t, Bytes> items;
    ParseItems(accept.context, items);
    // Relays named by the accepter are discarded; the item is built again below from the server's
    // own ports, or left out if there are none.
    items.erase(kTagRelays);
    auto direct = items.find(kTagDirect);
    if (direct != items.end()) {
        Bytes& d = direct->second;
        // 14 bytes are needed, two addresses and the delay. A shorter item is removed, which also
        // keeps the writes and address reads below within its bounds.
        if (!m_direct || d.size() < kDirectDelayAt + 2) {
            items.erase(direct);
        } else {
            // A negative delay leaves the client's value in place. 300 is written as 01 2C.
            if (m_delay >= 0) {
                d[kDirectDelayAt] = uint8_t(m_delay >> 8);
                d[kDirectDelayAt + 1] = uint8_t(m_delay);
            }
            Shim shim;
            // If the shim cannot be opened, the item keeps the clients' real addresses and the
            // call goes on without it.
            if (m_shim && OpenShim(call.sid, ItemAddr(d, 0), ItemAddr(d, 6), shim)) {
                // The caller reaches the callee through one socket, the callee the caller through the other.
                SetItemAddr(d, 0, shim.toCallerPort);
                SetItemAddr(d, 6, shim.toCalleePort);
            }
        }
    }
    std::vector<std::pair<uint16_t, uint8_t>> relays;
    // A port of 0 means that the relay is not offered, whatever the mode says.
    const bool udp = m_udpRelay && (m_relays == "udp" || m_relays == "both" || m_relays == "tcpfirst");
    const bool tcp = m_tcpRelay && (m_relays == "tcp" || m_relays == "both" || m_relays == "tcpfirst");
    // The order in the list is what sets "tcpfirst" apart from "both": TCP is kind 2, UDP kind 1.
    if (m_relays == "tcpfirst" && tcp) relays.push_back({m_tcpRelay, 2});
    if (udp) relays.push_back({m_udpRelay, 1});
    if (m_relays != "tcpfirst" && tcp) relays.push_back({m_tcpRelay, 2});
    if (!relays.empty()) {
        Bytes r;
        // The item has 19 bytes before the list and 7 for each relay, so two relays make 33.
        Put8(r, 0);
        r.resize(r.size() + 16, 0);
        Put8(r, m_step);
        Put8(r, uint8_t(relays.size()));
        for (auto [port, kind] : relays) {
            // The clients read the address big-endian and use it as it is.
            Put32(r, htonl(kLoopback));
            Put16(r, port);
            Put8(r, kind);
        }
        items[kTagRelays] = r;
    }
    Bytes out;
    // Items go out in ascending order of tag, not in the order the accepter sent them.
    for (const auto& [tag, v] : items) {
        Put8(out, tag);
        PutBlob(out, v);
    }
    return out;
}

Bytes HandshakeServer::Confirmation(const Call& call, const Parsed& other, const Bytes& context) const {
    Bytes b;
    Put16(b, 2);
    Put8(b, kSubConfirm);
    b.resize(b.size() + 7, 0);
    Put8(b, other.markA);
    Put8(b, other.markB);
    PutBlob(b, other.blob);
    // Written without a length, so it has to have the fixed size that Confirm gave it. The type
    // further down comes from the request for both sides.
    b.insert(b.end(), call.roomKey.begin(), call.roomKey.end());
    Put8(b, 0);
    Put16(b, 512);
    Put16(b, call.request.type);
    Put32(b, call.sid);
    Put32(b, 0);
    PutBlob(b, context);
    return b;
}

// ---- the datagram shim ----

bool HandshakeServer::OpenShim(uint32_t sid, const sockaddr_in& caller, const sockaddr_in& callee, Shim& out) {
    // A repeated accept replaces the sockets of the same session id instead of leaking them.
    CloseShim(sid);
    // At 64 the first shim in the map gives way, whether or not its call is still running.
    if (m_shims.size() >= kMaxShims) CloseShim(m_shims.begin()->first);
    Shim s;
    s.toCallee = BindUdp(0, s.toCalleePort);
    s.toCaller = BindUdp(0, s.toCallerPort);
    if (m_shimRewrite) s.outside = BindUdp(0, s.outsidePort);
    // All or nothing: if one bind fails, the sockets already open are closed and nothing is
    // stored.
    if (s.toCallee < 0 || s.toCaller < 0 || (m_shimRewrite && s.outside < 0)) {
        for (int fd : {s.toCallee, s.toCaller, s.outside})
            if (fd >= 0) ::close(fd);
        return false;
    }
    s.caller = caller;
    s.callee = callee;
    m_shims[sid] = s;
    const std::pair<int, ShimIn> watched[] = {
        {s.toCallee, ShimIn::kFromCaller}, {s.toCaller, ShimIn::kToCallersAddress}, {s.outside, ShimIn::kToOutside}};
    for (auto [fd, in] : watched) {
        if (fd < 0) continue;
        SetNonBlocking(fd);
        // The callback holds the session id rather than a pointer and looks the shim up again, so
        // it does nothing once the entry is gone.
        m_loop.Watch(fd, POLLIN, [this, sid, in](short) { OnShim(sid, in); });
    }
    out = s;
    return true;
}

void HandshakeServer::CloseShim(uint32_t sid) {
    auto it = m_shims.find(sid);
    if (it == m_shims.end()) return;
    for (int fd : {it->second.toCallee, it->second.toCaller, it->second.outside}) {
        if (fd < 0) continue;
        m_loop.Unwatch(fd);
        ::close(fd);
    }
    m_shims.erase(it);
}

void HandshakeServer::OnShim(uint32_t sid, ShimIn in) {
    auto it = m_shims.find(sid);
    if (it == m_shims.end()) return;
    const Shim& s = it->second;
    // Taken from the shim's own socket, not from the switch, so turning rewriting on or off leaves
    // open shims as they are.
    const bool rewrite = s.outside >= 0;
    int fd = s.toCallee;
    // Sending through toCaller makes the callee see the very address it was told for the caller.
    // With rewriting it sees the outside port instead, as behind an address translator.
    int out = rewrite ? s.outside : s.toCaller;
    sockaddr_in to = s.callee;
    if (in == ShimIn::kToCallersAddress) {
        fd = s.toCaller;
        out = s.toCallee;
        to = s.caller;
    } else if (in == ShimIn::kToOutside) {
        fd = s.outside;
        out = s.toCallee;
        to = s.caller;
    }
    uint8_t buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // The socket does not block, so this ends the loop once it is drained. An empty datagram
        // gives 0 and is still passed on.
        if (n < 0) return;
        // Behind the translator the caller's own address cannot be reached,
        // and its outside port takes only what comes from the callee.
        if (rewrite && in == ShimIn::kToCallersAddress) continue;
        if (in == ShimIn::kToOutside) {
            if (from.sin_addr.s_addr != s.callee.sin_addr.s_addr || from.sin_port != s.callee.sin_port) continue;
            ++m_shimRewritten;
        }
        // Comes after the rewritten counter, so a datagram lost here has been counted there. While
        // stalled, the loss pattern is not consulted.
        if (m_shimStall || m_shimLoss.Drop()) continue;
        // A copy, because the buffer is used again for the next datagram and a held one is sent
        // after this function has returned.
        Bytes packet(buf, buf + n);
        auto send = [out, to, packet] {
            ::sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
        if (uint32_t hold = m_shimLoss.Hold()) {
            m_loop.After(hold, [this, sid, send] {
                // The shim may have been closed during the wait, and its sockets with it; a held
                // datagram is then dropped.
                if (m_shims.count(sid)) send();
            });
        } else {
            send();
        }
    }
}

// ---- control ----

std::string HandshakeServer::Control(const std::vector<std::string>& args) {
    if (args.empty()) return "err empty";
    const std::string& op = args[0];
    if (op == "last") return m_hasLast ? "ok " + (m_last.empty() ? std::string("-") : ToHex(m_last)) : "err none";
    if (op == "count") return "ok " + std::to_string(m_count);
    if (op == "calls") return "ok " + std::to_string(m_calls.size());
    if (op == "relayed") return "ok " + std::to_string(m_relayed);
    // The queries above take no argument; what follows reads args[1].
    if (args.size() < 2) return "err unknown";
    const std::string& v = args[1];
    if (op == "silent") return ParseOnOff(v, m_silent) ? "ok" : "err silent";
    if (op == "direct") return ParseOnOff(v, m_direct) ? "ok" : "err direct";
    if (op == "twice") return ParseOnOff(v, m_twice) ? "ok" : "err twice";
    if (op == "relays") {
        if (v != "udp" && v != "tcp" && v != "both" && v != "tcpfirst" && v != "none") return "err relays";
        m_relays = v;
        return "ok";
    }
    uint32_t n = 0;
    if (op == "delay") {
        if (v == "keep") {
            m_delay = -1;
            return "ok";
        }
        if (!ParseNumber(v, n) || n > 0xFFFF) return "err delay";
        m_delay = int(n);
        return "ok";
    }
    if (op == "step") {
        if (!ParseNumber(v, n) || n > 255) return "err step";
        m_step = uint8_t(n);
        return "ok";
    }
    if (op == "push") {
        if (v != "23" && v != "206") return "err push";
        m_pushCmd = uint16_t(std::atoi(v.c_str()));
        return "ok";
    }
    if (op == "hold") {
        if (v != "caller" || args.size() != 3 || !ParseOnOff(args[2], m_holdCaller)) return "err hold";
        if (!m_holdCaller) {
            std::vector<Held> held;
            // The list is emptied first, then the held confirmations go out in the order they were
            // made.
            held.swap(m_held);
            for (const Held& h : held) PushSysMsg(h.from, h.to, h.payload);
        }
        return "ok";
    }
    if (op == "shim") {
        if (v == "loss") return m_shimLoss.Parse(args, 2) ? "ok" : "err loss";
        if (v == "dropped") return "ok " + std::to_string(m_shimLoss.Dropped());
        if (v == "stall") return args.size() == 3 && ParseOnOff(args[2], m_shimStall) ? "ok" : "err stall";
        if (v == "rewrite") return args.size() == 3 && ParseOnOff(args[2], m_shimRewrite) ? "ok" : "err rewrite";
        if (v == "rewritten") return "ok " + std::to_string(m_shimRewritten);
        // Any other word has to be on or off. The switch is read when a confirmation is built, so
        // open shims keep running after "off".
        return ParseOnOff(v, m_shim) ? "ok" : "err shim";
    }
    return "err unknown";
}

}  // namespace localsvc
