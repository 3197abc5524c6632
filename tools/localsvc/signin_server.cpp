/*
 * Takes a client from ping to logout. A ping hands out a token, a password or ticket login must
 * bring it back, and a login that succeeds creates the session entry whose key opens the later
 * commands. Tokens and tickets are enciphered under keys derived from the configured secret, so
 * they are checked by opening them and no list of them is kept. Modes set through Control can
 * replace the normal answers. Answers leave at once or wait in a timed queue, whose thread only
 * posts them to the loop. A request that cannot be opened is counted and gets no answer.
 */
#include "tools/localsvc/signin_server.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/base/md5.h"
#include "engine/base/tea.h"
#include "tools/localsvc/verbs.h"

namespace localsvc {

namespace {

// Ping and the two logins arrive under a key carried in the request itself; the other five are
// read with the session key and so need a login first.
enum : uint16_t {
    kCmdPing = 0x802,
    kCmdLogin = 0x803,
    kCmdTicketLogin = 0x804,
    kCmdHello = 0x805,
    kCmdLogout = 0x806,
    kCmdStatus = 13,
    kCmdUinList = 235,
    kCmdSeal = 300,
};

constexpr uint16_t kSubCmdKickout = 48;
constexpr uint32_t kSystemUin = 10000;
constexpr size_t kA1Len = 65;
// Lets a Reader be built even when a TLV is missing: Reader refuses temporaries, and both arms of
// the conditional must be lasting objects.
const Bytes kNoBytes;

// ---- bytes ----

void Put8(Bytes& b, uint8_t v) { b.push_back(v); }
// Numbers go out high byte first: 0x0803 becomes 08 03.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// Copies the four bytes as they lie in memory. It is meant for s_addr values, which are already in
// network order; Put32 would turn them round on a little-endian machine.
void PutStored32(Bytes& b, uint32_t v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}
void PutBytes(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
void PutLenText(Bytes& b, const std::string& s) {
    Put16(b, uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// A TLV is a 16-bit type, a 16-bit length and the value. The length field limits a value to 65535
// bytes.
void PutTlv(Bytes& b, uint16_t type, const Bytes& v) {
    Put16(b, type);
    Put16(b, uint16_t(v.size()));
    PutBytes(b, v);
}

// Bounds-checked reader over bytes owned by someone else, which must outlive it. The position
// never passes the end, so the subtraction m_n - m_pos cannot wrap. A failed fixed-size read or
// Take moves nothing, so reads can be chained with && and the chain stops at the first short
// field.
class Reader {
public:
    explicit Reader(const Bytes& b) : m_p(b.data()), m_n(b.size()) {}
    // Reads in place: a temporary would be gone before the reads.
    explicit Reader(Bytes&&) = delete;
    bool U8(uint8_t& v) {
        if (m_n - m_pos < 1) return false;
        v = m_p[m_pos++];
        return true;
    }
    bool U16(uint16_t& v) {
        if (m_n - m_pos < 2) return false;
        v = uint16_t(m_p[m_pos] << 8 | m_p[m_pos + 1]);
        m_pos += 2;
        return true;
    }
    bool U32(uint32_t& v) {
        if (m_n - m_pos < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | m_p[m_pos + size_t(i)];
        m_pos += 4;
        return true;
    }
    bool Take(size_t n, Bytes& out) {
        if (m_n - m_pos < n) return false;
        out.assign(m_p + m_pos, m_p + m_pos + n);
        m_pos += n;
        return true;
    }
    // When the length is there but the bytes are not, the two length bytes have been consumed all
    // the same; callers give up on the body at that point.
    bool LenBytes(Bytes& out) {
        uint16_t n;
        return U16(n) && Take(n, out);
    }
    size_t Left() const { return m_n - m_pos; }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
};

// Every TLV of a client body, in order; false when the body does not split into TLVs.
bool SplitTlvs(const Bytes& body, std::vector<std::pair<uint16_t, Bytes>>& out) {
    // An empty body succeeds with an empty list. On failure the TLVs split so far remain in the
    // output, so callers must go by the result.
    Reader r(body);
    while (r.Left() > 0) {
        uint16_t type, len;
        Bytes v;
        if (!r.U16(type) || !r.U16(len) || !r.Take(len, v)) return false;
        out.emplace_back(type, std::move(v));
    }
    return true;
}

// The first value of each type.
std::map<uint16_t, Bytes> TlvMap(const std::vector<std::pair<uint16_t, Bytes>>& list) {
    std::map<uint16_t, Bytes> m;
    // emplace leaves an existing entry alone, which is what makes a repeated type keep its first
    // value.
    for (const auto& [t, v] : list) m.emplace(t, v);
    return m;
}

// Works from the list and not the map, so that repeats and the order sent stay visible, as in
// "24,16,1,1"; "-" stands for no TLVs.
std::string TlvOrder(const std::vector<std::pair<uint16_t, Bytes>>& list) {
    std::string s;
    for (const auto& [t, v] : list) {
        if (!s.empty()) s += ',';
        s += std::to_string(t);
    }
    return s.empty() ? "-" : s;
}

Key16 RandomKey() {
    Key16 k(16);
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or fail when interrupted, so the loop goes on
    // until all 16 are filled.
    while (got < k.size()) {
        ssize_t n = ::getrandom(k.data() + got, k.size() - got, 0);
        if (n > 0) got += size_t(n);
    }
    return k;
}

uint32_t Now() { return uint32_t(std::time(nullptr)); }

// Control commands arrive split into words, so a text with spaces is written with underscores:
// "Try_again" becomes "Try again".
std::string Word(const std::string& w) {
    std::string s = w;
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

// The address stays in network order, the form PutStored32 expects. The output is untouched when
// the text is not a dotted IPv4 address.
bool ParseIp(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = a.s_addr;
    return true;
}

// result, then TLV 10 (u16 1; u16 code; u16 n; text)
Bytes ErrorBody(uint8_t result, uint16_t code, const std::string& text) {
    Bytes out;
    Put8(out, result);
    Bytes v;
    Put16(v, 1);
    Put16(v, code);
    PutLenText(v, text);
    PutTlv(out, 10, v);
    return out;
}

// Result 1, then TLV 12 with 14 bytes: u16 1; connect type; u32 0; address as stored; port.
Bytes RedirectBody(uint32_t ip, uint16_t port, uint16_t type) {
    Bytes out;
    Put8(out, 1);
    Bytes v;
    Put16(v, 1);
    Put16(v, type);
    Put32(v, 0);
    PutStored32(v, ip);
    Put16(v, port);
    PutTlv(out, 12, v);
    return out;
}

// TLV 23 as the server writes it: u16 1; time; address as stored; port; u16 0.
Bytes Tlv23(const sockaddr_in& peer) {
    Bytes v;
    Put16(v, 1);
    Put32(v, Now());
    PutStored32(v, peer.sin_addr.s_addr);
    Put16(v, ntohs(peer.sin_port));
    Put16(v, 0);
    return v;
}

const char* kErrText[] = {"",
                          "Account unknown",
                          "Account is limited",
                          "Account is not activated",
                          "Account is frozen",
                          "Ticket error",
                          "Password error",
                          "Validate code error",
                          "Not supported",
                          "Version not allowed",
                          "System is busy",
                          "System is under maintenance"};

// Codes 1 to 11 have a text of their own and 0 has an empty one. The bound 12 is the size of the
// table and must grow with it.
std::string ErrText(uint16_t code) { return code < 12 ? kErrText[code] : "Error"; }

}  // namespace

SigninServer::SigninServer(SvcLoop& loop, CsServer& cs, ServiceConfig config)
    : m_loop(loop), m_cs(cs), m_cfg(std::move(config)) {
    Key16 r = RandomKey();
    // Setting the lowest bit keeps the instance number from ever being zero. It is drawn once, so
    // every login answered by this object reports the same number in TLV 13.
    m_instance = (uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3]) | 1;
    // The thread uses the queue, its lock and the loop, so it starts in the body, when the members
    // have been constructed. Requests are accepted only after that.
    m_delayThread = std::thread([this] { DelayLoop(); });
    m_cs.SetModule(this);
}

SigninServer::~SigninServer() {
    // The order matters: first no new requests, then the flag that turns posted answers into
    // no-ops, then the thread is stopped. Answers still in the queue are dropped.
    m_cs.SetModule(nullptr);
    *m_alive = false;
    {
        // The flag is set under the lock so that the thread cannot test it, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> g(m_delayLock);
        m_quit = true;
    }
    m_delayCv.notify_all();
    m_delayThread.join();
}

// ---- secrets ----

Key16 SigninServer::DerivedKey(const char* label, uint32_t uin) const {
    Bytes in = m_cfg.secret;
    in.insert(in.end(), label, label + std::strlen(label));
    Put32(in, uin);
    Key16 k(16);
    MD5Digest(k.data(), in.data(), uint32_t(in.size()));
    return k;
}

// The plain token is 2 + 4 + 2 + 4 + 4 = 16 bytes. TokenValid tests that length and the two
// leading bytes, so a change of layout has to be made in both.
Bytes SigninServer::MakeToken(const sockaddr_in& peer, uint32_t uin) const {
    Bytes plain;
    Put16(plain, 0x544B);
    PutStored32(plain, peer.sin_addr.s_addr);
    Put16(plain, ntohs(peer.sin_port));
    Put32(plain, Now());
    Put32(plain, uin);
    return Encipher(plain, DerivedKey("token"));
}

bool SigninServer::TokenValid(const Bytes& token) const {
    auto plain = Decipher(token, DerivedKey("token"));
    return plain && plain->size() == 16 && (*plain)[0] == 0x54 && (*plain)[1] == 0x4B;
}

// The ticket key travels inside the enciphered ticket, so a later ticket login gets it back from
// the client's own copy. The plain form is 2 + 4 + 16 + 4 = 26 bytes, the size OpenST insists on.
Bytes SigninServer::MakeST(uint32_t uin, const Key16& ticketKey) const {
    Bytes plain;
    Put16(plain, 0x5354);
    Put32(plain, uin);
    PutBytes(plain, ticketKey);
    Put32(plain, Now());
    return Encipher(plain, DerivedKey("st"));
}

// The outputs count only when the result is true. The caller still has to compare the uin with the
// one in the request.
bool SigninServer::OpenST(const Bytes& st, uint32_t& uin, Key16& ticketKey) const {
    auto plain = Decipher(st, DerivedKey("st"));
    if (!plain || plain->size() != 26) return false;
    Reader r(*plain);
    uint16_t magic;
    if (!r.U16(magic) || magic != 0x5354 || !r.U32(uin) || !r.Take(16, ticketKey)) return false;
    return true;
}

Bytes SigninServer::MakeTGT(uint32_t uin) const {
    Bytes plain;
    Put16(plain, 0x5447);
    Put32(plain, uin);
    Key16 nonce = RandomKey();
    // Eight random bytes make two tickets for one account differ even within the same second. With
    // the mark, uin and time that is 2 + 4 + 8 + 4 = 18 bytes, as OpenTGT expects.
    plain.insert(plain.end(), nonce.begin(), nonce.begin() + 8);
    Put32(plain, Now());
    return Encipher(plain, DerivedKey("tgt"));
}

bool SigninServer::OpenTGT(const Bytes& tgt, uint32_t& uin) const {
    auto plain = Decipher(tgt, DerivedKey("tgt"));
    if (!plain || plain->size() != 18) return false;
    Reader r(*plain);
    uint16_t magic;
    return r.U16(magic) && magic == 0x5447 && r.U32(uin);
}

// Two derived keys joined to 32 bytes. The account gets the same id at each login as long as the
// secret stays the same.
Bytes SigninServer::ComputerId(uint32_t uin) const {
    Bytes id = DerivedKey("cid1", uin);
    Bytes b = DerivedKey("cid2", uin);
    id.insert(id.end(), b.begin(), b.end());
    return id;
}

// Two TEA blocks of the key and eight bytes of MD5(seal key, key): the same
// key always seals to the same bytes, and only this account unseals them.
Bytes SigninServer::SealKey(uint32_t uin, const Bytes& plain) const {
    // Anything but a 16-byte key gives an empty result, which cannot equal a 24-byte sealed key.
    if (plain.size() != 16) return {};
    Key16 k = DerivedKey("seal", uin);
    Bytes out(24);
    TEAEncryptBlock(plain.data(), k.data(), out.data());
    TEAEncryptBlock(plain.data() + 8, k.data(), out.data() + 8);
    Bytes mac = k;
    PutBytes(mac, plain);
    uint8_t d[16];
    MD5Digest(d, mac.data(), uint32_t(mac.size()));
    std::memcpy(out.data() + 16, d, 8);
    return out;
}

bool SigninServer::UnsealKey(uint32_t uin, const Bytes& sealed, Bytes& plain) const {
    if (sealed.size() != 24) return false;
    Key16 k = DerivedKey("seal", uin);
    Bytes p(16);
    TEADecryptBlock(sealed.data(), k.data(), p.data());
    TEADecryptBlock(sealed.data() + 8, k.data(), p.data() + 8);
    // Sealing is repeatable, so sealing the candidate again and comparing all 24 bytes checks the
    // tag and both blocks in one go. Another account derives another key and fails here. The
    // output is written only after the match.
    if (SealKey(uin, p) != sealed) return false;
    plain = p;
    return true;
}

// ---- delays ----

void SigninServer::Later(uint32_t ms, std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> g(m_delayLock);
        m_due.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    }
    m_delayCv.notify_all();
}

// Sleeps until the earliest entry is due and then posts it. The lock is held except while waiting,
// so the queue cannot change between the tests and the removal.
void SigninServer::DelayLoop() {
    std::unique_lock<std::mutex> lk(m_delayLock);
    while (!m_quit) {
        if (m_due.empty()) {
            m_delayCv.wait(lk);
            continue;
        }
        auto first = m_due.begin()->first;  // a copy: the entries may change while waiting
        // A wake-up before the deadline means that the queue may have changed, for instance by a
        // new entry due earlier, so the first entry is looked up afresh. Only a timeout goes on to
        // the posting below.
        if (m_delayCv.wait_until(lk, first) == std::cv_status::no_timeout && !m_quit) continue;
        if (m_quit) break;
        auto now = std::chrono::steady_clock::now();
        while (!m_due.empty() && m_due.begin()->first <= now) {
            // Moved out before the erase, which would destroy it.
            std::function<void()> fn = std::move(m_due.begin()->second);
            m_due.erase(m_due.begin());
            // The job may still be waiting in the loop when the server goes away. It holds only a
            // weak reference and runs the function just when the flag still exists and is true, so
            // no answer touches a destroyed server.
            std::weak_ptr<bool> alive = m_alive;
            m_loop.Post([alive, fn] {
                auto a = alive.lock();
                if (a && *a) fn();
            });
        }
    }
}

// Makes every held answer due at once by giving it the current time. Entries with equal times keep
// their insertion order in a multimap, so they leave in the order they were due. The delay thread
// does the posting, not this call; the count is the number of answers that were waiting.
size_t SigninServer::ReleaseHeld() {
    size_t n;
    {
        std::lock_guard<std::mutex> g(m_delayLock);
        n = m_due.size();
        auto now = std::chrono::steady_clock::now();
        std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
        for (auto& [when, fn] : m_due) due.emplace(now, std::move(fn));
        m_due.swap(due);
    }
    m_delayCv.notify_all();
    return n;
}

// Sends an answer now, or after the delay set for its command. Only the sending is put off: the
// session changes of the request have already been made.
void SigninServer::Answer(int session, const ClientPacket& cp, const Bytes& plain, const Key16& key,
                          uint32_t faults) {
    auto it = m_modes.delayMs.find(cp.cmd);
    if (it == m_modes.delayMs.end() || it->second == 0) {
        m_cs.Reply(session, cp, plain, key, faults);
        return;
    }
    // Everything is captured by value, because the caller's packet, body and key may be gone when
    // the delay ends.
    Later(it->second, [this, session, cp, plain, key, faults] { m_cs.Reply(session, cp, plain, key, faults); });
}

// ---- requests ----

bool SigninServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    switch (cp.cmd) {
        case kCmdPing: OnPing(session, cp, faults); return true;
        case kCmdLogin:
        case kCmdTicketLogin: OnLogin(session, cp, faults); return true;
        case kCmdHello:
        case kCmdLogout:
        case kCmdStatus:
        case kCmdUinList:
        case kCmdSeal: OnSessionCmd(session, cp, faults); return true;
        default: return false;
    }
}

// The key goes with the entry, so session commands need a new login. A session that never signed
// in has no entry, and erasing it does nothing.
void SigninServer::OnSessionClosed(int session) { m_sessions.erase(session); }

// A body led by its 16-byte key in clear: the key and the deciphered TLVs.
bool SigninServer::OpenClearKeyBody(const ClientPacket& cp, Key16& k0, std::vector<std::pair<uint16_t, Bytes>>& list) {
    // Guards the two iterator steps below, which need at least 16 bytes. The key is filled in even
    // when the rest fails to decipher.
    if (cp.body.size() < 16) return false;
    k0.assign(cp.body.begin(), cp.body.begin() + 16);
    auto plain = Decipher(Bytes(cp.body.begin() + 16, cp.body.end()), k0);
    return plain && SplitTlvs(*plain, list);
}

// The answer goes back under the key the request carried, as no session key exists yet. A normal
// answer holds the token in TLV 1, which OnLogin later asks for, and the client's own address in
// TLV 23.
void SigninServer::OnPing(int session, const ClientPacket& cp, uint32_t faults) {
    Key16 k0;
    std::vector<std::pair<uint16_t, Bytes>> list;
    if (!OpenClearKeyBody(cp, k0, list)) {
        ++m_malformed;
        return;
    }
    auto tlvs = TlvMap(list);
    uint16_t ver = 0;
    uint32_t cst = 0, app = 0, version = 0, uin = 0;
    auto t24 = tlvs.find(24);
    bool good = t24 != tlvs.end();
    if (good) {
        Reader r(t24->second);
        // TLV 24 must hold at least 2 + 4 * 4 = 18 bytes; longer values pass, and the surplus is
        // not looked at.
        good = r.U16(ver) && r.U32(cst) && r.U32(app) && r.U32(version) && r.U32(uin);
    }
    if (!good) {
        ++m_malformed;
        return;
    }
    m_last[kCmdPing] = "uin=" + std::to_string(uin) + " version=" + std::to_string(version) +
                       " tlvs=" + TlvOrder(list);
    sockaddr_in peer{};
    m_cs.PeerOf(session, peer);
    Bytes out;
    // Mode 1 redirects, mode 2 sends result 2 with a chosen code, mode 3 sends a chosen result
    // byte with code 0. Only the default hands out a token.
    switch (m_modes.ping) {
        case 1: out = RedirectBody(m_modes.redirectIp, m_modes.redirectPort, m_modes.connectType); break;
        case 2: out = ErrorBody(2, m_modes.pingCode, m_modes.pingText); break;
        case 3: out = ErrorBody(m_modes.pingResult, 0, m_modes.pingText); break;
        default:
            Put8(out, 0);
            PutTlv(out, 1, MakeToken(peer, uin));
            PutTlv(out, 23, Tlv23(peer));
            break;
    }
    Answer(session, cp, out, k0, faults);
}

// Records the login before its answer is sent, so that the session key works by the time the
// client can know it. With kickOld on, other live sessions of the account are told to leave first;
// the session test keeps a second login on the same connection from kicking itself.
void SigninServer::SignIn(int session, uint32_t uin, const Key16& key, uint8_t status) {
    if (m_modes.kickOld) {
        for (auto& [id, st] : m_sessions)
            if (id != session && st.uin == uin && st.online && !st.kicked)
                Kickout(id, 1, "Your account signed in elsewhere", 23, false);
    }
    // Creates the entry or reuses the one from an earlier login on this connection. Its old key is
    // replaced and an earlier kick is forgotten.
    SessionState& st = m_sessions[session];
    st.uin = uin;
    st.key = key;
    st.online = true;
    st.kicked = false;
    st.status = status;
}

// Checks run from the outside in: packet layout, forced modes, client version, ping token, then
// the account and password, the inner pack, the account state and the validate code. The first
// that fails decides the code the client sees. Ticket logins share the steps up to the token and
// then go to OnTicketLogin.
void SigninServer::OnLogin(int session, const ClientPacket& cp, uint32_t faults) {
    bool ticket = cp.cmd == kCmdTicketLogin;
    Key16 k0;
    std::vector<std::pair<uint16_t, Bytes>> list;
    if (!OpenClearKeyBody(cp, k0, list)) {
        ++m_malformed;
        return;
    }
    auto tlvs = TlvMap(list);
    // Refusals go out under the clear key k0, since the client may not have proved that it knows
    // any other. An empty text is replaced by the standard one for the code.
    auto fail = [&](uint16_t code, const std::string& text) {
        Answer(session, cp, ErrorBody(2, code, text.empty() ? ErrText(code) : text), k0, faults);
    };

    uint16_t ver = 0, status = 0;
    uint32_t cst = 0, app = 0, version = 0, uin = 0;
    {
        auto t = tlvs.find(24);
        Reader r(t == tlvs.end() ? kNoBytes : t->second);
        // The missing-TLV test comes first and stops the chain. OnTicketLogin relies on both TLVs
        // having passed here and reads them again unchecked.
        if (t == tlvs.end() || !r.U16(ver) || !r.U32(cst) || !r.U32(app) || !r.U32(version) || !r.U32(uin)) {
            fail(8, "");
            return;
        }
        auto s = tlvs.find(16);
        Reader rs(s == tlvs.end() ? kNoBytes : s->second);
        if (s == tlvs.end() || !rs.U16(ver) || !rs.U16(status)) {
            fail(8, "");
            return;
        }
    }
    std::string account;
    if (auto t = tlvs.find(4); t != tlvs.end()) {
        Reader r(t->second);
        Bytes text;
        if (!r.U16(ver) || !r.LenBytes(text)) {
            fail(8, "");
            return;
        }
        account.assign(text.begin(), text.end());
    }
    Bytes answer;
    bool hasAnswer = false;
    // TLV 2 carries the answer to a validate question, followed by a second block that only has to
    // be present. hasAnswer is kept apart from the text, so an empty answer counts as a wrong one
    // instead of bringing the question again.
    if (auto t = tlvs.find(2); t != tlvs.end()) {
        Reader r(t->second);
        Bytes data;
        if (!r.U16(ver) || !r.LenBytes(answer) || !r.LenBytes(data)) {
            fail(8, "");
            return;
        }
        hasAnswer = true;
    }
    std::string last = "uin=" + std::to_string(uin) + " account=" + (account.empty() ? "-" : account) +
                       " status=" + std::to_string(status) + " version=" + std::to_string(version) +
                       " tlv2=" + std::to_string(hasAnswer ? 1 : 0) + " tlv51=" +
                       std::to_string(tlvs.count(51) ? 1 : 0) + " tlvs=" + TlvOrder(list);
    // Stored before the modes and checks below, so "last" also shows logins that are refused. A
    // password login that gets past its inner pack replaces it with a longer line.
    m_last[cp.cmd] = last;

    // Modes 1, 2 and 4 answer right away, whatever the token or password. Mode 3, for password
    // logins only, waits until the password has been accepted.
    int mode = ticket ? m_modes.ticket : m_modes.login;
    if (!ticket && mode == 1) {
        Answer(session, cp, RedirectBody(m_modes.loginRedirectIp, m_modes.loginRedirectPort, m_modes.loginConnectType),
               k0, faults);
        return;
    }
    if (mode == 2) {
        uint16_t code = ticket ? m_modes.ticketCode : m_modes.loginCode;
        fail(code, ticket ? m_modes.ticketText : m_modes.loginText);
        return;
    }
    if (mode == 4) {
        Answer(session, cp,
               ErrorBody(ticket ? m_modes.ticketResult : m_modes.loginResult, 0,
                         ticket ? m_modes.ticketText : m_modes.loginText),
               k0, faults);
        return;
    }
    if (version < m_modes.minVersion) {
        fail(9, "");
        return;
    }
    auto token = tlvs.find(1);
    if (token == tlvs.end() || !TokenValid(token->second)) {
        fail(8, "No valid ping token");
        return;
    }
    if (ticket) {
        OnTicketLogin(session, cp, faults, k0, tlvs);
        return;
    }

    // A uin of 0 means that the client knows only the account text. The login is then checked in
    // full but ends with the number and not with a session.
    const Account* acc = uin ? m_cfg.FindByUin(uin) : m_cfg.FindByText(account);
    if (!acc) {
        fail(1, "");
        return;
    }
    uint8_t salted[16];
    {
        Bytes in = acc->pwdHash;
        // Adds the uin as eight bytes, high byte first: 10001 gives 00 00 00 00 00 00 27 11. The
        // cast to 64 bits is needed because shifting a 32-bit value by 32 or more is undefined. A
        // login by text uses 0 here, not the uin of the account found.
        for (int i = 7; i >= 0; --i) in.push_back(uint8_t(uint64_t(uin) >> (8 * i)));
        MD5Digest(salted, in.data(), uint32_t(in.size()));
    }
    auto t6 = tlvs.find(6);
    // The key comes from the stored password hash, so a client with another password has
    // enciphered under another key. A block that does not open is therefore reported as a password
    // error.
    auto a1 = t6 == tlvs.end() ? std::nullopt : Decipher(t6->second, Key16(salted, salted + 16));
    if (!a1) {
        fail(6, "");
        return;
    }
    Reader r1(*a1);
    uint16_t a1Ver = 0, tail = 0;
    uint32_t rnd, a1Const, a1App, a1Version, a1Uin, a1Time, a1Ip;
    uint8_t one = 0;
    Bytes hash, innerKey;
    // The fields add up to 2 + 7 * 4 + 1 + 16 + 16 + 2 = 65 bytes, and the size must match
    // exactly.
    bool layout = a1->size() == kA1Len && r1.U16(a1Ver) && r1.U32(rnd) && r1.U32(a1Const) && r1.U32(a1App) &&
                  r1.U32(a1Version) && r1.U32(a1Uin) && r1.U32(a1Time) && r1.U32(a1Ip) && r1.U8(one) &&
                  r1.Take(16, hash) && r1.Take(16, innerKey) && r1.U16(tail);
    // The uin inside the block must be the one outside it, so a block made for one account cannot
    // be sent with another number.
    if (!layout || a1Uin != uin) {
        fail(8, "Malformed A1 block");
        return;
    }
    if (hash != acc->pwdHash) {
        fail(6, "");
        return;
    }
    // The inner key was chosen by the client and came inside the A1 block. It opens TLV 26 and
    // also enciphers the answers below that are not refusals.
    auto t26 = tlvs.find(26);
    auto inner = t26 == tlvs.end() ? std::nullopt : Decipher(t26->second, innerKey);
    std::vector<std::pair<uint16_t, Bytes>> innerList;
    if (!inner || !SplitTlvs(*inner, innerList)) {
        fail(8, "Malformed inner pack");
        return;
    }
    auto innerTlvs = TlvMap(innerList);
    bool cidZero = false;
    // TLV 31 is required only when the uin is known: two bytes of version and the 32-byte computer
    // id. An id of all zeros is accepted and noted as "zero" in the record.
    if (uin != 0) {
        auto t31 = innerTlvs.find(31);
        if (t31 == innerTlvs.end() || t31->second.size() != 34) {
            fail(8, "Malformed inner pack");
            return;
        }
        cidZero = std::all_of(t31->second.begin() + 2, t31->second.end(), [](uint8_t b) { return b == 0; });
    }
    uint32_t tlv28 = 0;
    {
        auto t28 = innerTlvs.find(28);
        Reader r28(t28 == innerTlvs.end() ? kNoBytes : t28->second);
        // The count test for type 21 comes before the [] on it, so the lookup cannot insert an
        // empty entry.
        if (t28 == innerTlvs.end() || !r28.U16(ver) || !r28.U32(tlv28) || !innerTlvs.count(23) ||
            !innerTlvs.count(21) || innerTlvs[21].size() != 48) {
            fail(8, "Malformed inner pack");
            return;
        }
    }
    m_last[cp.cmd] = last + " tlv28=" + std::to_string(tlv28) + " cid=" +
                     (uin == 0 ? "none" : (cidZero ? "zero" : "set")) + " inner=" + TlvOrder(innerList);

    // Comes after the password check, so the state of an account is told only to a client that
    // gave the right password.
    if (acc->stateCode) {
        fail(acc->stateCode, "");
        return;
    }
    // Mode 3 puts its own answer in place of the account's. An empty string means that no code is
    // asked for.
    std::string expected = m_modes.login == 3 ? m_modes.validateAnswer : acc->validate;
    if (!expected.empty()) {
        // Result 3 sends the question in TLV 17 and 16 random bytes in TLV 18. Nothing is
        // remembered between the two requests: the next login must be complete again and carry TLV
        // 2 as well.
        if (!hasAnswer) {
            Bytes out;
            Put8(out, 3);
            Bytes v17;
            Put16(v17, 1);
            PutLenText(v17, m_modes.validateText.empty() ? "Enter the validate code" : m_modes.validateText);
            PutTlv(out, 17, v17);
            Bytes v18;
            Put16(v18, 1);
            Bytes token18 = RandomKey();
            Put16(v18, uint16_t(token18.size()));
            PutBytes(v18, token18);
            PutTlv(out, 18, v18);
            Answer(session, cp, out, innerKey, faults);
            return;
        }
        if (std::string(answer.begin(), answer.end()) != expected) {
            fail(7, "");
            return;
        }
    }
    // Result 5 tells the client its number and stops. No session or ticket is made, so the client
    // has to log in again with that uin.
    if (uin == 0) {
        Bytes out;
        Put8(out, 5);
        Bytes v5;
        Put16(v5, 1);
        Put32(v5, acc->uin);
        PutTlv(out, 5, v5);
        Answer(session, cp, out, innerKey, faults);
        return;
    }

    Key16 sessionKey = RandomKey();
    // The client gets this key twice: readable in TLV 22, and hidden in the ticket of TLV 11,
    // which only the server can open. A later ticket login needs both, the ticket to send and the
    // key to encipher TLV 27.
    Key16 ticketKey = RandomKey();
    Bytes out;
    Put8(out, 0);
    Bytes v;
    Put16(v, 1);
    PutBytes(v, sessionKey);
    PutTlv(out, 9, v);
    PutTlv(out, 7, MakeTGT(uin));
    PutTlv(out, 11, MakeST(uin, ticketKey));
    v.clear();
    Put16(v, 1);
    // A negative mode value means not set, so the configured interval applies; 0 is a real value
    // and is sent.
    Put16(v, m_modes.helloInterval >= 0 ? uint16_t(m_modes.helloInterval) : m_cfg.helloInterval);
    PutTlv(out, 20, v);
    PutTlv(out, 22, ticketKey);
    v.clear();
    Put16(v, 1);
    Put32(v, m_instance);
    PutTlv(out, 13, v);
    v.clear();
    Put16(v, 1);
    Put32(v, uin);
    PutTlv(out, 5, v);
    v.clear();
    Put16(v, 1);
    PutBytes(v, ComputerId(uin));
    PutTlv(out, 31, v);
    // The nickname is the whole value, without the leading u16 1 that most of the other TLVs here
    // have.
    Bytes info(acc->nick.begin(), acc->nick.end());
    PutTlv(out, 37, info);
    SignIn(session, uin, sessionKey, uint8_t(status));
    Answer(session, cp, out, innerKey, faults);
}

// Accepts a client that shows both tickets of an earlier login: the one in TLV 11 yields the
// ticket key, and the one in the pack opened with that key must name the same uin. No password is
// involved. OnLogin must have checked TLVs 24 and 16 before.
void SigninServer::OnTicketLogin(int session, const ClientPacket& cp, uint32_t faults, const Key16& k0,
                                 const std::map<uint16_t, Bytes>& tlvs) {
    auto fail = [&](uint16_t code) { Answer(session, cp, ErrorBody(2, code, ErrText(code)), k0, faults); };
    uint16_t ver = 0, status = 0;
    uint32_t skip = 0, uin = 0;
    {
        Reader r(tlvs.at(24));
        r.U16(ver);
        r.U32(skip);
        r.U32(skip);
        r.U32(skip);
        r.U32(uin);
        Reader rs(tlvs.at(16));
        rs.U16(ver);
        rs.U16(status);
    }
    uint32_t stUin = 0;
    Key16 ticketKey;
    auto t11 = tlvs.find(11);
    // A missing or unreadable ticket and one for another account all give the same code 5.
    if (t11 == tlvs.end() || !OpenST(t11->second, stUin, ticketKey) || stUin != uin) {
        fail(5);
        return;
    }
    auto t27 = tlvs.find(27);
    auto inner = t27 == tlvs.end() ? std::nullopt : Decipher(t27->second, ticketKey);
    std::vector<std::pair<uint16_t, Bytes>> innerList;
    uint32_t tgtUin = 0;
    // The pack's first TLV must be the type 7 ticket, so the ordered list is tested and not a map.
    // The empty test comes before the access to element 0.
    if (!inner || !SplitTlvs(*inner, innerList) || innerList.empty() || innerList[0].first != 7 ||
        !OpenTGT(innerList[0].second, tgtUin) || tgtUin != uin) {
        fail(5);
        return;
    }
    // Adds to the line that OnLogin stored for this command moments ago.
    m_last[cp.cmd] += " inner=" + TlvOrder(innerList);
    const Account* acc = m_cfg.FindByUin(uin);
    if (!acc) {
        fail(1);
        return;
    }
    if (acc->stateCode) {
        fail(acc->stateCode);
        return;
    }
    Key16 sessionKey = RandomKey();
    // Carries a new session key but no TLVs 7, 11 or 22: the client goes on with the tickets and
    // ticket key it has. The answer is enciphered under that ticket key.
    Bytes out;
    Put8(out, 0);
    Bytes v;
    Put16(v, 1);
    PutBytes(v, sessionKey);
    PutTlv(out, 9, v);
    v.clear();
    Put16(v, 1);
    Put16(v, m_modes.helloInterval >= 0 ? uint16_t(m_modes.helloInterval) : m_cfg.helloInterval);
    PutTlv(out, 20, v);
    v.clear();
    Put16(v, 1);
    Put32(v, m_instance);
    PutTlv(out, 13, v);
    v.clear();
    Put16(v, 1);
    Put32(v, uin);
    PutTlv(out, 5, v);
    SignIn(session, uin, sessionKey, uint8_t(status));
    Answer(session, cp, out, ticketKey, faults);
}

// Handles the commands that need a session. The body is opened with the session's key, and each
// case either fills the answer and breaks to the common send at the end, or counts a malformed
// request and returns without one.
void SigninServer::OnSessionCmd(int session, const ClientPacket& cp, uint32_t faults) {
    auto it = m_sessions.find(session);
    if (it == m_sessions.end() || it->second.key.size() != 16) {
        ++m_malformed;  // nothing here to decipher it with
        return;
    }
    SessionState& st = it->second;
    auto plain = Decipher(cp.body, st.key);
    if (!plain) {
        ++m_malformed;
        return;
    }
    Key16 key = st.key;
    sockaddr_in peer{};
    m_cs.PeerOf(session, peer);
    Reader r(*plain);
    Bytes out;
    switch (cp.cmd) {
        case kCmdHello:
        case kCmdLogout: {
            std::vector<std::pair<uint16_t, Bytes>> list;
            // TLV 25 has to be present; its content is not read.
            if (!SplitTlvs(*plain, list) || !TlvMap(list).count(25)) {
                ++m_malformed;
                return;
            }
            m_last[cp.cmd] = "uin=" + std::to_string(st.uin) + " tlvs=" + TlvOrder(list);
            if (cp.cmd == kCmdLogout) {
                // The entry and its key stay, because this answer is still sent under the key. The
                // session is marked offline before the hook runs, so the hook finds the new state.
                st.online = false;
                Put8(out, 0);
                if (m_statusHook) m_statusHook(st.uin);
                break;
            }
            // A kicked session gets result 1 whatever the mode, until a new login on it clears the
            // mark.
            if (st.kicked || m_modes.hello == 1) {
                Put8(out, 1);
            } else if (m_modes.hello == 2) {
                Put8(out, m_modes.helloResult);
            } else {
                Put8(out, 0);
                Bytes v;
                Put16(v, 1);
                Put16(v, m_modes.helloInterval >= 0 ? uint16_t(m_modes.helloInterval) : m_cfg.helloInterval);
                PutTlv(out, 20, v);
                PutTlv(out, 23, Tlv23(peer));
            }
            break;
        }
        case kCmdStatus: {
            uint8_t status;
            uint16_t a, b;
            uint32_t flags;
            Bytes text;
            // The smallest valid body is 1 + 2 + 2 + 4 + 2 = 11 bytes, with an empty text.
            if (!r.U8(status) || !r.U16(a) || !r.U16(b) || !r.U32(flags) || !r.LenBytes(text)) {
                ++m_malformed;
                return;
            }
            m_last[cp.cmd] = "status=" + std::to_string(status) + " flags=" + std::to_string(flags) +
                             " text=" + (text.empty() ? "-" : std::string(text.begin(), text.end()));
            Put8(out, m_modes.statusResult);
            // Only the result 0x30 takes the new status over; with another result the old one
            // stays. The hook is called on a real change, so repeating the same status tells
            // nobody.
            if (m_modes.statusResult == 0x30 && st.status != status) {
                st.status = status;
                if (m_statusHook) m_statusHook(st.uin);
            }
            break;
        }
        case kCmdUinList: {
            uint8_t type;
            uint32_t seq, time;
            uint16_t page;
            if (!r.U8(type) || !r.U32(seq) || !r.U32(time) || !r.U16(page)) {
                ++m_malformed;
                return;
            }
            m_last[cp.cmd] = "seq=" + std::to_string(seq) + " time=" + std::to_string(time) +
                             " page=" + std::to_string(page);
            Put8(out, 1);
            if (m_modes.uinList == 1) {
                Put8(out, m_modes.uinListResult);
                break;
            }
            // Both numbers must match for the short "nothing new" answer. A difference in either
            // sends the list.
            if (seq == m_cfg.listSeq && time == m_cfg.listTime) {
                Put8(out, 1);
                break;
            }
            // Buddies (type 1) and then groups (type 4) form one list, and pages are cut from
            // that, so a page can hold both. An unknown account gives an empty list, not an error.
            std::vector<std::pair<uint32_t, uint8_t>> all;
            if (const Account* acc = m_cfg.FindByUin(st.uin)) {
                for (uint32_t u : acc->buddies) all.emplace_back(u, 1);
                for (uint32_t u : acc->groups) all.emplace_back(u, 4);
            }
            size_t size = m_cfg.pageSize ? m_cfg.pageSize : 1;
            // Rounds up and gives at least one page: 25 entries at 10 a page are (25 + 9) / 10 = 3
            // pages, and an empty list is one empty page. A page size of 0 counts as 1, which
            // avoids a division by zero.
            uint16_t pages = uint16_t(std::max<size_t>(1, (all.size() + size - 1) / size));
            if (page < 1 || page > pages) {
                Put8(out, 2);
                break;
            }
            // Pages count from 1. In the example page 3 covers the indexes 20 to 24, as min cuts
            // the end from 30 to 25.
            size_t from = (page - 1) * size, to = std::min(all.size(), from + size);
            Put8(out, 0);
            Put32(out, uint32_t(all.size()));
            Put32(out, m_cfg.listSeq);
            Put32(out, m_cfg.listTime);
            Put16(out, pages);
            Put16(out, page);
            Put16(out, uint16_t(to - from));
            // Six bytes an entry: uin, type and a team byte, which is 0 for groups.
            for (size_t i = from; i < to; ++i) {
                Put32(out, all[i].first);
                Put8(out, all[i].second);
                Put8(out, all[i].second == 1 ? BuddyTeamByte(m_cfg.buddy, st.uin, all[i].first) : 0);
            }
            break;
        }
        case kCmdSeal: {
            uint8_t type = 0, flag = 0, keyVer = 0, len = 0;
            Bytes keyBytes;
            // The key must fill the rest of the body exactly; bytes left over make the request
            // malformed. Unlike in the other commands, it is still answered, with type 0.
            bool ok = r.U8(type) && r.U8(flag) && r.U8(keyVer) && r.U8(len) && r.Take(len, keyBytes) &&
                      r.Left() == 0;
            m_last[cp.cmd] = ok ? "type=" + std::to_string(type) + " flag=" + std::to_string(flag) +
                                      " keyver=" + std::to_string(keyVer) + " keylen=" + std::to_string(len)
                                : "malformed";
            Put8(out, ok ? type : 0);
            if (m_modes.seal == 1) {
                Put8(out, m_modes.sealResult);
                break;
            }
            Bytes result;
            uint8_t outVer = keyVer;
            // Type 1 seals a 16-byte key and reports key version 1. Type 2 unseals, and only for
            // version 1. Whatever else comes, including a sealed key from another account, gets
            // result 2.
            if (ok && type == 1 && keyBytes.size() == 16) {
                result = SealKey(st.uin, keyBytes);
                outVer = 1;
            } else if (!(ok && type == 2 && keyVer == 1 && UnsealKey(st.uin, keyBytes, result))) {
                Put8(out, 2);
                break;
            }
            // Forces the key to the chosen length: a shorter one cuts it, a longer one fills up
            // with 0x5A. Control limits the length to 255, so it fits the length byte below.
            if (m_modes.seal == 2) result.resize(m_modes.sealKeyLen, 0x5A);
            Put8(out, 0);
            Put8(out, 0);
            Put8(out, outVer);
            Put8(out, uint8_t(result.size()));
            // Mode 3 announces the length and leaves the key bytes out, so the client receives a
            // packet that ends too early.
            if (m_modes.seal != 3) PutBytes(out, result);
            break;
        }
    }
    Answer(session, cp, out, key, faults);
}

// Pushes a kick-out notice under the session's key; false when the session never signed in or the
// push fails. The connection is not closed here: the mark set at the end makes the following
// hellos answer result 1.
bool SigninServer::Kickout(int session, uint8_t kind, const std::string& text, uint16_t cmd, bool twice) {
    auto it = m_sessions.find(session);
    if (it == m_sessions.end() || it->second.key.size() != 16) return false;
    SessionState& st = it->second;
    Bytes payload;
    Put8(payload, kind);
    if (kind == 0 || kind == 1) {
        // Kinds 0 and 1 have a one-byte text length, so a text of 300 bytes is cut to 255. Kind 2
        // has eight zero bytes and a two-byte length, and other kinds carry no text at all.
        Put8(payload, uint8_t(std::min<size_t>(text.size(), 255)));
        payload.insert(payload.end(), text.begin(), text.begin() + ptrdiff_t(std::min<size_t>(text.size(), 255)));
    } else if (kind == 2) {
        payload.insert(payload.end(), 8, 0);
        PutLenText(payload, text);
    }
    Put32(payload, Now());
    Put32(payload, st.uin);
    Bytes body;
    // The message header takes 4 * 4 + 4 * 2 = 24 bytes, and the payload follows it. The sequence
    // number moves on even if the push then fails.
    Put32(body, kSystemUin);
    Put32(body, st.uin);
    Put32(body, m_sysMsgSeq++);
    Put32(body, 0x01020304);
    Put16(body, 0);
    Put16(body, kSubCmdKickout);
    Put16(body, 0);
    Put16(body, 0);
    PutBytes(body, payload);
    uint16_t seq = 0;
    if (!m_cs.PushTo(session, cmd, body, st.key, twice, seq)) return false;
    // Marked only after the push succeeded, so a session that was not told stays live and can be
    // kicked again.
    st.kicked = true;
    return true;
}

// ---- control ----

std::string SigninServer::Control(const std::vector<std::string>& args) {
    using Verbs = VerbTable<SigninServer>;
    // True only when the word exists and is a number, so it also serves for optional words. Being
    // static, it can be used in the table's lambdas without a capture.
    static constexpr auto num = [](const Words& a, size_t i, uint32_t& out) {
        return a.size() > i && ParseNumber(a[i], out);
    };
    static constexpr auto text = [](const Words& a, size_t i) { return a.size() > i ? Word(a[i]) : std::string(); };
    // Built once and shared, so the handlers get the server as an argument and capture nothing.
    static const Verbs kVerbs{
        {"reset", 1, 1,
         [](SigninServer& s, const Words&) -> VerbReply {
             // Restores the modes, delays included. Sessions, recorded requests, answers already
             // waiting and the list settings changed by "uinlist pagesize" or "version" stay as
             // they are.
             s.m_modes = Modes();
             return "ok";
         }},
        {"ping", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             Modes& m = s.m_modes;
             uint32_t v = 0, v2 = 0;
             if (a[1] == "ok") m.ping = 0;
             else if (a[1] == "redirect" && a.size() >= 4 && ParseIp(a[2], m.redirectIp) && num(a, 3, v) && v <= 0xFFFF) {
                 m.redirectPort = uint16_t(v);
                 m.connectType = num(a, 4, v2) ? uint16_t(v2) : 0;
                 m.ping = 1;
             } else if (a[1] == "error" && num(a, 2, v)) {
                 m.ping = 2;
                 m.pingCode = uint16_t(v);
                 // Without a text the standard one is stored: "ping error 10" sends "System is
                 // busy".
                 m.pingText = a.size() > 3 ? text(a, 3) : ErrText(uint16_t(v));
             } else if (a[1] == "result" && num(a, 2, v)) {
                 m.ping = 3;
                 m.pingResult = uint8_t(v);
                 m.pingText = text(a, 3);
             } else
                 return "err ping";
             return "ok";
         }},
        {"login", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             Modes& m = s.m_modes;
             uint32_t v = 0, v2 = 0;
             if (a[1] == "auto") m.login = 0;
             else if (a[1] == "redirect" && a.size() >= 4 && ParseIp(a[2], m.loginRedirectIp) && num(a, 3, v) &&
                      v <= 0xFFFF) {
                 m.loginRedirectPort = uint16_t(v);
                 m.loginConnectType = num(a, 4, v2) ? uint16_t(v2) : 0;
                 m.login = 1;
             } else if (a[1] == "error" && num(a, 2, v)) {
                 m.login = 2;
                 m.loginCode = uint16_t(v);
                 // An empty text is kept as it is, because OnLogin's refusal fills in the standard
                 // text when it answers.
                 m.loginText = text(a, 3);
             } else if (a[1] == "validate" && a.size() >= 3) {
                 m.login = 3;
                 m.validateAnswer = a[2];
                 m.validateText = text(a, 3);
             } else if (a[1] == "result" && num(a, 2, v)) {
                 m.login = 4;
                 m.loginResult = uint8_t(v);
                 m.loginText = text(a, 3);
             } else
                 return "err login";
             return "ok";
         }},
        {"ticket", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             Modes& m = s.m_modes;
             uint32_t v = 0;
             if (a[1] == "auto") m.ticket = 0;
             else if (a[1] == "error" && num(a, 2, v)) {
                 // Modes 2 and 4 have the same meaning as for login, since OnLogin tests both
                 // kinds of login with the same code.
                 m.ticket = 2;
                 m.ticketCode = uint16_t(v);
                 m.ticketText = text(a, 3);
             } else if (a[1] == "result" && num(a, 2, v)) {
                 m.ticket = 4;
                 m.ticketResult = uint8_t(v);
                 m.ticketText = text(a, 3);
             } else
                 return "err ticket";
             return "ok";
         }},
        {"hello", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             Modes& m = s.m_modes;
             uint32_t v = 0;
             if (a[1] == "auto") {
                 m.hello = 0;
                 m.helloInterval = -1;
             } else if (a[1] == "interval" && num(a, 2, v) && v <= 0xFFFF) {
                 // Leaves the hello mode alone. The interval is also sent in login answers, not
                 // just in those to hello.
                 m.helloInterval = int(v);
             } else if (a[1] == "tickout") {
                 m.hello = 1;
             } else if (a[1] == "result" && num(a, 2, v)) {
                 m.hello = 2;
                 m.helloResult = uint8_t(v);
             } else
                 return "err hello";
             return "ok";
         }},
        {"status", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (a[1] == "accept") s.m_modes.statusResult = 0x30;
             else if (a[1] == "result" && num(a, 2, v)) s.m_modes.statusResult = uint8_t(v);
             else return "err status";
             return "ok";
         }},
        {"uinlist", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             Modes& m = s.m_modes;
             uint32_t v = 0, v2 = 0;
             if (a[1] == "auto") m.uinList = 0;
             else if (a[1] == "result" && num(a, 2, v)) {
                 m.uinList = 1;
                 m.uinListResult = uint8_t(v);
             } else if (a[1] == "pagesize" && num(a, 2, v) && v >= 1 && v <= 10000) {
                 // This and "version" write to the configuration and not to the modes. A new
                 // sequence or time makes clients that send the old pair fetch the list again.
                 s.m_cfg.pageSize = uint16_t(v);
             } else if (a[1] == "version" && num(a, 2, v) && num(a, 3, v2)) {
                 s.m_cfg.listSeq = v;
                 s.m_cfg.listTime = v2;
             } else
                 return "err uinlist";
             return "ok";
         }},
        {"seal", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             Modes& m = s.m_modes;
             uint32_t v = 0;
             if (a[1] == "auto") m.seal = 0;
             else if (a[1] == "result" && num(a, 2, v)) {
                 m.seal = 1;
                 m.sealResult = uint8_t(v);
             } else if (a[1] == "keylen" && num(a, 2, v) && v <= 255) {
                 m.seal = 2;
                 m.sealKeyLen = v;
             } else if (a[1] == "cut") {
                 m.seal = 3;
             } else
                 return "err seal";
             return "ok";
         }},
        {"minversion", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!num(a, 1, v)) return std::nullopt;
             s.m_modes.minVersion = v;
             return "ok";
         }},
        {"kickold", 2, 2,
         [](SigninServer& s, const Words& a) -> VerbReply {
             if (a[1] != "on" && a[1] != "off") return std::nullopt;
             s.m_modes.kickOld = a[1] == "on";
             return "ok";
         }},
        {"delay", 3, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0, v2 = 0;
             if (!num(a, 1, v) || !num(a, 2, v2)) return std::nullopt;
             // Holds for answers made from now on; those already waiting keep their time. A value
             // of 0 switches the delay off.
             s.m_modes.delayMs[uint16_t(v)] = v2;
             return "ok";
         }},
        {"release", 1, 1,
         [](SigninServer& s, const Words&) -> VerbReply { return "ok " + std::to_string(s.ReleaseHeld()); }},
        {"kickout", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!num(a, 1, v)) return std::nullopt;
             uint8_t kind = 1;
             std::string t = "Your account signed in elsewhere";
             uint16_t cmd = 23;
             bool twice = false;
             // The options may come in any order, and a repeated one overrides the earlier. A word
             // that is not recognised ends the command before anyone is kicked.
             for (size_t i = 2; i < a.size(); ++i) {
                 uint32_t x;
                 if (a[i].rfind("kind=", 0) == 0 && ParseNumber(a[i].substr(5), x)) kind = uint8_t(x);
                 else if (a[i].rfind("text=", 0) == 0) t = Word(a[i].substr(5));
                 else if (a[i].rfind("cmd=", 0) == 0 && ParseNumber(a[i].substr(4), x) && (x == 23 || x == 206))
                     cmd = uint16_t(x);
                 else if (a[i] == "twice") twice = true;
                 else return "err kickout";
             }
             int n = 0;
             std::vector<int> ids;
             // The ids are gathered first, so the session map is not being walked while notices
             // are pushed. The count holds only the pushes that succeeded.
             for (auto& [id, st] : s.m_sessions)
                 if (st.uin == v && st.online && !st.kicked) ids.push_back(id);
             for (int id : ids)
                 if (s.Kickout(id, kind, t, cmd, twice)) ++n;
             return "ok " + std::to_string(n);
         }},
        {"online", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!num(a, 1, v)) return std::nullopt;
             int n = 0;
             for (auto& [id, st] : s.m_sessions)
                 if (st.uin == v && st.online && !st.kicked) ++n;
             return "ok " + std::to_string(n);
         }},
        {"last", 2, kAnyWords,
         [](SigninServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!num(a, 1, v)) return std::nullopt;
             auto it = s.m_last.find(uint16_t(v));
             return it == s.m_last.end() ? "err none" : "ok " + it->second;
         }},
        {"malformed", 1, kAnyWords,
         [](SigninServer& s, const Words&) -> VerbReply { return "ok " + std::to_string(s.m_malformed); }},
    };
    // When the table gives no reply, the client of the control channel still gets a line.
    return kVerbs.Run(*this, args).value_or("err unknown");
}

}  // namespace localsvc
