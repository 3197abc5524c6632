/*
 * Answers a client's requests about its own account: setting the long nickname, fetching
 * signatures, the recent contact list, and reports with their strategy. OnRequest picks out the
 * commands, decrypts the body with the session key, notes it and sends back what the handler
 * returns; an empty result sends nothing. The state sits in memory by account, and a sequence
 * number tells clients whether their copy is current. Control can force results, fill in the lists
 * and read back what clients sent, so its settings must be made before the request they are meant
 * for.
 */
#include "tools/localsvc/selfinfo_server.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "engine/base/md5.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

namespace {

using wire::Put16;
using wire::Put32;
using wire::Reader;

// "auto" clears the forced value; a number up to 255 sets it.
bool ResultMode(const std::string& text, std::optional<uint8_t>& out) {
    // A bad word leaves the mode as it was.
    uint32_t v = 0;
    if (text == "auto") {
        out.reset();
        return true;
    }
    if (!ParseNumber(text, v) || v > 255) return false;
    out = uint8_t(v);
    return true;
}

// The zlib CRC-32. Empty input gives 0, even with a null pointer.
uint32_t Crc(const uint8_t* p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

}  // namespace

SelfInfoServer::SelfInfoServer(CsServer& cs, KeyLookup keys) : m_cs(cs), m_keys(std::move(keys)) {}

// Returns null for an account that has set none. The pointer leads into the stored nickname, so a
// later change by that account shows through it. The sequence number is optional.
const std::string* SelfInfoServer::LongNickname(uint32_t uin, uint32_t* seq) const {
    auto it = m_nicks.find(uin);
    if (it == m_nicks.end()) return nullptr;
    if (seq) *seq = it->second.seq;
    return &it->second.text;
}

bool SelfInfoServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    switch (cp.cmd) {
        case kCmdLongNickname:
        case kCmdGetSignature:
        case kCmdRecentComm:
        case kCmdReportStrategy:
        case kCmdDataReport:
            break;
        default:
            return false;
    }
    Key16 key;
    // The nickname command has uses that are not handled here, so it is turned down with false
    // until the body proves to be sub-command 129. The other commands are claimed even when they
    // are dropped unanswered.
    if (!m_keys || !m_keys(session, key)) return cp.cmd != kCmdLongNickname;  // not signed in: dropped
    auto plain = Decipher(cp.body, key);
    if (!plain) return cp.cmd != kCmdLongNickname;
    // Only setting the own nickname is answered here.
    if (cp.cmd == kCmdLongNickname && (plain->empty() || (*plain)[0] != 129)) return false;
    // Kept before the handler runs, so the body control command can show malformed requests too.
    m_lastBody[cp.cmd] = *plain;
    Bytes reply;
    switch (cp.cmd) {
        case kCmdLongNickname:
            reply = OnLongNickname(cp.uin, *plain);
            break;
        case kCmdGetSignature: reply = OnSignature(cp.uin, *plain); break;
        case kCmdRecentComm: reply = OnRecent(cp.uin, *plain); break;
        case kCmdReportStrategy: reply = OnStrategy(); break;
        default: reply = OnReport(cp.uin, *plain); break;
    }
    if (!reply.empty()) m_cs.Reply(session, cp, reply, key, faults);
    return true;
}

// ---- 103, sub-command 129 ----

Bytes SelfInfoServer::OnLongNickname(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0, flag = 0, len = 0;
    Bytes text;
    // The text must fill the body exactly; a byte too few or too many gives result 1 unless a
    // result is forced.
    bool well = r.U8(sub) && r.U8(flag) && r.U8(len) && r.Take(len, text) && r.Left() == 0;
    uint8_t result = m_nickResult ? *m_nickResult : (well ? 0 : 1);
    Bytes out = {129, result};
    if (result == 0) {
        Nick& n = m_nicks[uin];
        n.text.assign(text.begin(), text.end());
        // Goes up on each stored change, also when the text is the same as before, and is returned
        // to the client.
        ++n.seq;
        Put32(out, n.seq);
    }
    return out;
}

// ---- 209 ----

Bytes SelfInfoServer::NextSecret(uint32_t uin, const char* label) {
    // Hashes the label, the account and a running serial number. The serial makes each secret
    // differ from the one before, while the same requests in the same order give the same secrets
    // again in another run.
    Bytes in(label, label + std::char_traits<char>::length(label));
    Put32(in, uin);
    Put32(in, ++m_serial);
    Bytes out(16);
    MD5Digest(out.data(), in.data(), uint32_t(in.size()));
    return out;
}

// The request is a count and that many type bytes. The reply has two leading bytes, the extra
// bytes set by control, then a block for each known type in the order asked. Types 17 and 4 with
// no extra bytes give 2 + 33 + 46 = 81 bytes. An unknown or omitted type is left out without an
// error.
Bytes SelfInfoServer::OnSignature(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t count = 0;
    Bytes types;
    bool well = r.U8(count) && r.Take(count, types);
    uint8_t result = m_sigResult ? *m_sigResult : (well ? 0 : 1);
    Bytes out = {result, 0};
    if (result != 0) return out;
    out.reserve(out.size() + m_sigExtra.size());
    out.insert(out.end(), m_sigExtra.begin(), m_sigExtra.end());
    for (uint8_t t : types) {
        if (t == 17 && m_sigOmit != 17) {
            // Two 16-byte digests make up the 32 bytes of this block.
            Bytes sig = NextSecret(uin, "sig17a");
            Bytes more = NextSecret(uin, "sig17b");
            sig.insert(sig.end(), more.begin(), more.end());
            out.push_back(17);
            out.insert(out.end(), sig.begin(), sig.end());
            m_last17 = sig;
        } else if (t == 4 && m_sigOmit != 4) {
            m_last4Key = NextSecret(uin, "key4");
            m_last4Second = NextSecret(uin, "key4second");
            // The digest has 16 bytes, and this field takes the first 12.
            m_last4Second.resize(12);
            // Called before the reply goes out, so whoever listens knows the key before the client
            // can use it.
            if (m_type4Hook) m_type4Hook(uin, m_last4Key, m_last4Second);
            out.push_back(4);
            out.insert(out.end(), m_last4Key.begin(), m_last4Key.end());
            out.insert(out.end(), 12, 0);
            out.push_back(uint8_t(m_last4Second.size()));
            out.insert(out.end(), m_last4Second.begin(), m_last4Second.end());
            out.insert(out.end(), 4, 0);
        }
    }
    return out;
}

// ---- 345 ----

Bytes SelfInfoServer::OnRecent(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    if (!r.U8(sub)) return {};
    // A forced result returns before the list is touched, so the client sees the answer but
    // nothing changes.
    auto forced = m_recentResult.find(sub);
    if (forced != m_recentResult.end()) return {sub, forced->second};
    RecentList& list = m_recent[uin];
    Bytes out = {sub, 0};
    switch (sub) {
        case 6: {
            uint32_t seq = 0;
            if (!r.U32(seq)) return {sub, 1};
            // Tested before the sequence number, so a client with a current copy still learns that
            // roaming is off. No entries are sent then.
            if (list.roamOff) {
                Put32(out, list.seq);
                out.push_back(1);
                return out;
            }
            // Result 2 tells the client that its copy is current. Otherwise it gets the whole
            // list, at 11 bytes an entry: three entries make 2 + 4 + 1 + 2 + 33 = 42 bytes.
            if (seq == list.seq) return {sub, 2};
            Put32(out, list.seq);
            out.push_back(0);
            Put16(out, uint16_t(list.entries.size()));
            for (const RecentEntry& e : list.entries) {
                out.insert(out.end(), {e.wireKind, e.b1, e.b2});
                Put32(out, e.uin);
                Put32(out, e.time);
            }
            return out;
        }
        case 2: {
            uint8_t off = 0;
            if (!r.U8(off)) return {sub, 1};
            list.roamOff = off != 0;
            break;
        }
        case 3: {
            uint8_t kind = 0;
            uint32_t contact = 0;
            if (!r.U8(kind) || !r.U32(contact)) return {sub, 1};
            // Kind and contact must both match, as the same number can stand under several kinds.
            // Removing nothing still counts as a change below.
            std::erase_if(list.entries,
                          [&](const RecentEntry& e) { return e.wireKind == kind && e.uin == contact; });
            break;
        }
        case 4: list.entries.clear(); break;
        default: return {sub, 1};
    }
    // Sub-commands 2, 3 and 4 end here. A client that deletes at sequence 5 gets 6 back, and
    // asking for the list with 6 then gives result 2.
    Put32(out, ++list.seq);
    return out;
}

// ---- 184 and 185 ----

Bytes SelfInfoServer::OnStrategy() {
    Bytes out = {4};
    Put32(out, m_strategyMinutes);
    Put32(out, 0);
    Put16(out, 0);
    out.push_back(0);  // no first flag block
    // The count is a single byte, which is why the control command takes no more than 255 flag
    // bytes.
    out.push_back(uint8_t(m_strategyFlags.size()));
    out.insert(out.end(), m_strategyFlags.begin(), m_strategyFlags.end());
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    return out;
}

// Returns true when the layout and the checksum are both right. On failure, out keeps the fields
// read so far, and the caller records them.
bool SelfInfoServer::ParseReport(const Bytes& body, Report& out) {
    Reader r(body);
    out = Report();
    uint32_t crc = 0;
    if (!r.U8(out.sub)) return false;
    if (out.sub == 18) {
        uint16_t len = 0;
        if (!r.U16(out.kind) || !r.U16(len) || !r.Take(len, out.payload) || !r.U32(crc) || r.Left() != 0)
            return false;
        // The checksum covers all that comes before it, header included: with a 3-byte payload the
        // body is 12 bytes and the first 8 are summed. The test that nothing is left over makes
        // the last four bytes the checksum.
        out.crcOk = crc == Crc(body.data(), body.size() - 4);
    } else if (out.sub == 19) {
        uint8_t type = 0;
        // At least the checksum must remain, or the unsigned subtraction below would wrap around
        // to a huge length.
        if (!r.U8(type) || r.Left() < 4) return false;
        out.kind = type;
        if (!r.Take(r.Left() - 4, out.payload) || !r.U32(crc)) return false;
        // Here the sum covers the payload alone, unlike sub-command 18. A 10-byte body has 4 bytes
        // of payload.
        out.crcOk = crc == Crc(out.payload.data(), out.payload.size());
    } else {
        return false;
    }
    return out.crcOk;
}

Bytes SelfInfoServer::OnReport(uint32_t uin, const Bytes& body) {
    Report rep;
    bool ok = ParseReport(body, rep);
    rep.uin = uin;
    // Failed reports are kept as well, marked by crcOk, so that control can show them.
    m_reports.push_back(rep);
    // An unknown sub-command is echoed without a result byte.
    if (rep.sub != 18 && rep.sub != 19) return {rep.sub};
    return {rep.sub, uint8_t(ok ? 0 : 1)};
}

// ---- control ----

std::string SelfInfoServer::RecentControl(const std::vector<std::string>& a) {
    uint32_t uin = 0, v = 0;
    // This form names a sub-command and no account, so it has to be told apart before the third
    // word is read as an account.
    if (a.size() >= 2 && a[1] == "result" && a.size() == 4) {
        if (!ParseNumber(a[2], v) || v > 255) return "err sub";
        std::optional<uint8_t> mode;
        if (!ResultMode(a[3], mode)) return "err result";
        if (mode)
            m_recentResult[uint8_t(v)] = *mode;
        else
            m_recentResult.erase(uint8_t(v));
        return "ok";
    }
    if (a.size() < 3 || !ParseNumber(a[2], uin)) return "err uin";
    RecentList& list = m_recent[uin];
    if (a[1] == "add" && (a.size() == 6 || a.size() == 8)) {
        uint32_t kind = 0, contact = 0, time = 0, b1 = 0, b2 = 0;
        if (!ParseNumber(a[3], kind) || kind == 0 || kind > 256 || !ParseNumber(a[4], contact) || !ParseNumber(a[5], time))
            return "err entry";
        if (a.size() == 8 && (!ParseNumber(a[6], b1) || !ParseNumber(a[7], b2) || b1 > 255 || b2 > 255)) return "err bytes";
        // Control lines count kinds from 1 and the wire from 0, so 1 to 256 is stored as 0 to 255;
        // show adds the 1 back. The new sequence number makes the client's next query fetch the
        // list.
        list.entries.push_back({uint8_t(kind - 1), uint8_t(b1), uint8_t(b2), contact, time});
        ++list.seq;
        return "ok";
    }
    if (a[1] == "roam" && a.size() == 4 && (a[3] == "on" || a[3] == "off")) {
        // The sequence number stays as it is, unlike when the client switches roaming itself.
        list.roamOff = a[3] == "off";
        return "ok";
    }
    if (a[1] == "seq" && a.size() == 4 && ParseNumber(a[3], v)) {
        list.seq = v;
        return "ok";
    }
    if (a[1] == "show" && a.size() == 3) {
        std::string s = "ok seq=" + std::to_string(list.seq) + " roam=" + (list.roamOff ? "off" : "on");
        for (const RecentEntry& e : list.entries) {
            s += ' ';
            s += std::to_string(e.wireKind + 1) + ":" + std::to_string(e.uin) + ":" + std::to_string(e.time);
        }
        return s;
    }
    return "err recent";
}

std::string SelfInfoServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err empty";
    uint32_t v = 0;
    if (a[0] == "lnick" && a.size() == 3 && a[1] == "result")
        return ResultMode(a[2], m_nickResult) ? "ok" : "err result";
    if (a[0] == "lnick" && a.size() == 2 && ParseNumber(a[1], v)) {
        const std::string* text = LongNickname(v);
        return text ? "ok " + *text : "err none";
    }
    if (a[0] == "sig" && a.size() == 3 && a[1] == "result") return ResultMode(a[2], m_sigResult) ? "ok" : "err result";
    if (a[0] == "sig" && a.size() == 3 && a[1] == "extra") {
        // A dash stands for no bytes here, in the strategy flags and in the replies that print
        // hex.
        if (a[2] == "-") {
            m_sigExtra.clear();
            return "ok";
        }
        auto b = FromHex(a[2]);
        if (!b) return "err hex";
        m_sigExtra = *b;
        return "ok";
    }
    if (a[0] == "sig" && a.size() == 3 && a[1] == "omit") {
        if (a[2] == "none") m_sigOmit = 0;
        else if (a[2] == "4") m_sigOmit = 4;
        else if (a[2] == "17") m_sigOmit = 17;
        else return "err omit";
        return "ok";
    }
    if (a[0] == "sig" && a.size() == 2 && a[1] == "last17")
        return m_last17.empty() ? "err none" : "ok " + ToHex(m_last17);
    if (a[0] == "sig" && a.size() == 2 && a[1] == "last4")
        return m_last4Key.empty() ? "err none" : "ok " + ToHex(m_last4Key) + " " + ToHex(m_last4Second);
    if (a[0] == "recent") return RecentControl(a);
    if (a[0] == "strategy" && a.size() == 3 && ParseNumber(a[1], v)) {
        Bytes flags;
        // The flags are checked in full before either setting is stored, so a bad line changes
        // nothing.
        if (a[2] != "-") {
            auto b = FromHex(a[2]);
            if (!b || b->size() > 255) return "err flags";
            flags = *b;
        }
        m_strategyMinutes = v;
        m_strategyFlags = flags;
        return "ok";
    }
    if (a[0] == "reports" && a.size() == 1) {
        std::string s = "ok " + std::to_string(m_reports.size());
        for (const Report& r : m_reports)
            s += " " + std::to_string(r.sub) + ":" + std::to_string(r.kind) + ":" + std::to_string(r.payload.size()) +
                 ":" + (r.crcOk ? "ok" : "bad");
        return s;
    }
    if (a[0] == "report" && a.size() == 2 && a[1] == "last") {
        if (m_reports.empty()) return "err none";
        return "ok " + (m_reports.back().payload.empty() ? std::string("-") : ToHex(m_reports.back().payload));
    }
    if (a[0] == "report" && a.size() == 2 && ParseNumber(a[1], v)) {
        // Reports are numbered from 0 in the order they arrived.
        if (v >= m_reports.size()) return "err none";
        const Report& r = m_reports[v];
        return "ok " + std::to_string(r.uin) + " " + (r.payload.empty() ? std::string("-") : ToHex(r.payload));
    }
    if (a[0] == "body" && a.size() == 2 && ParseNumber(a[1], v)) {
        auto it = m_lastBody.find(uint16_t(v));
        if (it == m_lastBody.end()) return "err none";
        return "ok " + (it->second.empty() ? std::string("-") : ToHex(it->second));
    }
    // Puts the forced results and reply settings back to their defaults. Nicknames, recent lists,
    // reports and noted bodies stay, and the secret serial keeps counting.
    if (a[0] == "reset" && a.size() == 1) {
        m_nickResult.reset();
        m_sigResult.reset();
        m_sigExtra.clear();
        m_sigOmit = 0;
        m_recentResult.clear();
        m_strategyMinutes = 60;
        m_strategyFlags.clear();
        return "ok";
    }
    return "err unknown";
}

}  // namespace localsvc
