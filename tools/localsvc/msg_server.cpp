/*
 * Accepts one-to-one and group messages from signed-in sessions, answers the sender, and pushes
 * the message to the receivers as system messages. Each push starts as an Outgoing in m_out, keyed
 * by an id. SendNow sends it to the account's sessions and notes unacknowledged copies in
 * m_waiting; ids that reached no session go to m_offline. Tick resends, gives up or retries from
 * those two lists and sets its own next timer. Control changes m_modes, which the request handlers
 * and the delivery code consult, and can inject messages into the same queue.
 */
#include "tools/localsvc/msg_server.h"

#include <algorithm>
#include <cstdlib>

#include "tools/localsvc/legacy_text.h"
#include "tools/localsvc/verbs.h"

namespace localsvc {

namespace {

// The system's own sender of system messages asked for by a control line.
constexpr uint32_t kSystemUin = 10000;
constexpr uint32_t kServerValue = 0x5A17C0DE;
// Longest pause between two looks at the queues while anything is still undelivered or
// unacknowledged.
constexpr uint32_t kTickMs = 50;
// Bytes of the CC message in front of its body (version bytes to the reserved u32).
constexpr size_t kCCHeadLen = 40;
// Bytes of a group message's head in front of its text (format, packet count and index, u16, u32).
constexpr size_t kGroupMsgHeadLen = 10;

void Put8(Bytes& b, uint8_t v) { b.push_back(v); }

// "-" stands for no bytes, because a control line split at whitespace cannot carry an empty word.
// On failure out is left as it was.
bool HexArg(const std::string& text, Bytes& out) {
    if (text == "-") {
        out.clear();
        return true;
    }
    auto b = FromHex(text);
    if (!b) return false;
    out = std::move(*b);
    return true;
}

// Packs session, command and sequence into one key: session 3, command 23, sequence 5 gives
// 0x0000000300170005. OnSessionClosed gets the session back by shifting right 32 bits, so the
// layout must stay in step with it.
uint64_t WaitKey(int session, uint16_t cmd, uint16_t seq) {
    return uint64_t(uint32_t(session)) << 32 | uint32_t(cmd) << 16 | seq;
}

}  // namespace

MsgServer::MsgServer(SvcLoop& loop, CsServer& cs, SigninServer& signin, ServiceConfig config)
    : m_loop(loop), m_cs(cs), m_signin(signin), m_cfg(std::move(config)) {}

// Timers set by Tick hold a plain this; clearing the flag makes a late one return without touching
// the object.
MsgServer::~MsgServer() { *m_alive = false; }

// Builds a 24-byte head followed by the payload. The sub-command sits at offset 18, after four
// 32-bit values and a zero 16-bit one.
Bytes MsgServer::SysMsgBody(uint32_t from, uint32_t to, uint32_t seq, uint16_t sub, const Bytes& payload) {
    Bytes body;
    PutU32(body, from);
    PutU32(body, to);
    PutU32(body, seq);
    PutU32(body, kServerValue);
    PutU16(body, 0);
    PutU16(body, sub);
    PutU16(body, 0);
    PutU16(body, 0);
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

// Looks in the owner's list, not in that of uin, so the answer can differ when the two are
// swapped. An unknown owner gives false.
bool MsgServer::IsBuddyOf(uint32_t owner, uint32_t uin) const {
    const Account* a = m_cfg.FindByUin(owner);
    return a && std::find(a->buddies.begin(), a->buddies.end(), uin) != a->buddies.end();
}

// There is no separate group table: a group exists only as far as some account lists it, and an
// empty result is treated as "no such group".
std::vector<uint32_t> MsgServer::MembersOf(uint32_t group) const {
    std::vector<uint32_t> out;
    for (const Account& a : m_cfg.accounts)
        if (std::find(a.groups.begin(), a.groups.end(), group) != a.groups.end()) out.push_back(a.uin);
    return out;
}

// Returns true to claim the request. A relay request without a usable session or key, or one that
// does not decipher, is claimed but gets no reply; a group request in the same state is declined.
bool MsgServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    if (cp.cmd != kCmdRelay && cp.cmd != kCmdGroup) return false;
    uint32_t uin = 0;
    Key16 key;
    if (!m_signin.SessionUin(session, uin) || !m_signin.SessionKey(session, key)) return cp.cmd == kCmdRelay;
    auto plain = Decipher(cp.body, key);
    if (!plain) return cp.cmd == kCmdRelay;
    if (cp.cmd == kCmdRelay) {
        OnRelay(session, uin, cp, key, *plain, faults);
        return true;
    }
    // Other group sub-commands belong to the group service.
    if (plain->empty() || (*plain)[0] != kGroupSubMsg) return false;
    OnGroupMsg(session, uin, cp, key, *plain, faults);
    return true;
}

void MsgServer::OnRelay(int session, uint32_t uin, const ClientPacket& cp, const Key16& key, const Bytes& plain,
                        uint32_t faults) {
    // Recorded and counted before any check, so "last relay" and "stats" also show malformed
    // requests.
    m_lastRelay = plain;
    m_hasRelay = true;
    ++m_relayed;
    // self, peer, a header of u16 0, u16 n and n bytes, then the CC message.
    if (plain.size() < 12) return;
    const uint32_t self = GetU32(plain, 0);
    const uint32_t peer = GetU32(plain, 4);
    // With n = 8 the CC message starts at 20 and the request needs at least 60 bytes. This check
    // also covers the read at cc + 2 below. Shorter requests are dropped without a reply.
    const size_t cc = 12 + GetU16(plain, 10);
    if (plain.size() < cc + kCCHeadLen) return;
    uint8_t result = 0;
    // 1: no such receiver; 2: the request speaks for another account.
    if (!m_cfg.FindByUin(peer)) result = 1;
    // Speaking for another account outranks an unknown receiver. A result set by the control verb
    // then replaces both, so a forced 0 pushes even what these checks refused.
    if (self != uin || GetU32(plain, cc + 2) != uin) result = 2;
    if (m_modes.result >= 0) result = uint8_t(m_modes.result);
    m_cs.Reply(session, cp, Bytes{result}, key, faults);
    if (result != 0) return;
    // What counts is whether the receiver lists the sender, not the reverse.
    uint16_t sub = m_modes.subCmd >= 0 ? uint16_t(m_modes.subCmd)
                                       : (IsBuddyOf(peer, uin) ? kSubBuddyUtf : kSubStrangerUtf);
    Outgoing out;
    out.uin = peer;
    out.cmd = m_modes.pushCmd;
    out.twice = m_modes.twice;
    // The receiver gets the CC message alone; the leading account numbers and variable header are
    // cut off.
    out.body = SysMsgBody(uin, peer, m_msgSeq++, sub, Bytes(plain.begin() + ptrdiff_t(cc), plain.end()));
    Deliver(std::move(out));
}

void MsgServer::OnGroupMsg(int session, uint32_t uin, const ClientPacket& cp, const Key16& key, const Bytes& plain,
                           uint32_t faults) {
    m_lastGroup = plain;
    m_hasGroup = true;
    ++m_grouped;
    // Layout: sub-command at 0, group at 1, text length at 5, text from 7. A request shorter than
    // it claims gets no reply.
    if (plain.size() < 7) return;
    const uint32_t group = GetU32(plain, 1);
    const size_t len = GetU16(plain, 5);
    if (plain.size() < 7 + len) return;
    std::vector<uint32_t> members = MembersOf(group);
    uint8_t result = 0;
    std::string error;
    if (members.empty()) {
        result = 3;
        error = "group not exist";
    } else if (std::find(members.begin(), members.end(), uin) == members.end()) {
        result = 2;
        error = "not a member";
    }
    // A forced 0 lets a non-member post. For a group without members it is accepted, yet the loop
    // below has nobody to push to.
    if (m_modes.groupResult >= 0) {
        result = uint8_t(m_modes.groupResult);
        error = result ? "refused" : "";
    }
    Bytes reply;
    reply.reserve(2 + std::max<size_t>(4, error.size()));
    Put8(reply, kGroupSubMsg);
    Put8(reply, result);
    // Acceptance carries the group code; refusal carries the error text, with no length in front.
    if (result == 0)
        PutU32(reply, group);
    else
        reply.insert(reply.end(), error.begin(), error.end());
    m_cs.Reply(session, cp, reply, key, faults);
    if (result != 0) return;
    // One number per group, starting at 1 and shared by all receivers of a message. m_msgSeq, in
    // contrast, moves on for each receiver.
    uint32_t& seq = m_groupSeq[group];
    ++seq;
    Bytes payload;
    PutU32(payload, group);  // the group code
    Put8(payload, 1);
    PutU32(payload, uin);
    PutU32(payload, seq);
    PutU32(payload, 0);
    PutU32(payload, 1);  // information sequence
    Bytes body(plain.begin() + 7, plain.begin() + ptrdiff_t(7 + len));
    // Sub-commands 32 and 43 carry the legacy text after the message head;
    // a body that does not read as the structured form goes as it came.
    if (m_modes.groupSub != kSubGroupUtf && body.size() > kGroupMsgHeadLen) {
        const Bytes structured(body.begin() + kGroupMsgHeadLen, body.end());
        if (auto legacy = LegacyMessage(structured)) {
            // Only the message head survives from the original; the converted text replaces
            // everything after it.
            body.resize(kGroupMsgHeadLen);
            body.insert(body.end(), legacy->begin(), legacy->end());
        }
    }
    // The stated length and the copied bytes are capped alike so they agree, as conversion can
    // change the size of the body.
    PutU16(payload, uint16_t(std::min<size_t>(body.size(), 0xFFFF)));
    payload.insert(payload.end(), body.begin(), body.begin() + ptrdiff_t(std::min<size_t>(body.size(), 0xFFFF)));
    // A sender who is a member is in this list as well and receives its own message back.
    for (uint32_t member : members) {
        Outgoing out;
        out.uin = member;
        out.cmd = m_modes.pushCmd;
        out.twice = m_modes.twice;
        out.body = SysMsgBody(group, member, m_msgSeq++, m_modes.groupSub, payload);
        Deliver(std::move(out));
    }
}

// The message must be in m_out before SendNow, which finds it by id. The closing Tick makes sure a
// timer is running for whatever remains.
void MsgServer::Deliver(Outgoing out) {
    uint64_t id = m_nextId++;
    m_out.emplace(id, std::move(out));
    if (!SendNow(id)) m_offline.push_back(id);
    Tick();
}

// Returns false only when no session took the message, which tells the caller to queue it. An id
// that is already gone gives true, so it is not queued again.
bool MsgServer::SendNow(uint64_t id) {
    auto it = m_out.find(id);
    if (it == m_out.end()) return true;
    Outgoing& out = it->second;
    bool any = false;
    // Every session of the account gets its own copy under its own key and sequence; one success
    // is enough to count as sent.
    for (int session : m_signin.SessionsOf(out.uin)) {
        Key16 key;
        uint16_t seq = 0;
        if (!m_signin.SessionKey(session, key) || !m_cs.PushTo(session, out.cmd, out.body, key, out.twice, seq))
            continue;
        any = true;
        ++m_pushed;
        if (out.acked) m_waiting[WaitKey(session, out.cmd, seq)] = {id, m_loop.NowMs() + m_modes.resendMs};
    }
    if (!any) return false;
    // Counts rounds, not copies: a push to two sessions adds 1 here but 2 to m_pushed.
    ++out.sent;
    // A message that expects no acknowledgement is finished after its first successful round.
    if (!out.acked) m_out.erase(it);
    return true;
}

void MsgServer::OnPushAcked(int session, uint16_t cmd, uint16_t seq) {
    auto it = m_waiting.find(WaitKey(session, cmd, seq));
    // An acknowledgement with no matching entry, such as a repeated one, is ignored and not
    // counted.
    if (it == m_waiting.end()) return;
    ++m_acked;
    uint64_t id = it->second.id;
    m_waiting.erase(it);
    // The message is kept until no other session still owes an acknowledgement for it.
    bool more = std::any_of(m_waiting.begin(), m_waiting.end(), [&](const auto& w) { return w.second.id == id; });
    if (!more) m_out.erase(id);
}

void MsgServer::OnSessionClosed(int session) {
    // What the session had not acknowledged waits for the account's next sign-in.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (int(it->first >> 32) == session) {
            m_offline.push_back(it->second.id);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    Tick();
}

void MsgServer::Tick() {
    const uint64_t now = m_loop.NowMs();
    // Overdue ids are collected first because SendNow adds entries to m_waiting, which must not
    // happen during the walk. A resend interval of 0 turns resending off.
    std::vector<uint64_t> again;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (m_modes.resendMs > 0 && it->second.dueMs <= now) {
            again.push_back(it->second.id);
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (uint64_t id : again) {
        auto out = m_out.find(id);
        // The same id can be listed once per session, and an earlier pass of this loop may already
        // have dropped it.
        if (out == m_out.end()) continue;
        // With tries at 3, the first send and two resends go out; when the third falls due the
        // message is given up, unless another session's copy is still waiting.
        if (out->second.sent >= m_modes.tries) {
            bool more =
                std::any_of(m_waiting.begin(), m_waiting.end(), [&](const auto& w) { return w.second.id == id; });
            if (!more) m_out.erase(out);
            continue;
        }
        ++m_resent;
        if (!SendNow(id)) m_offline.push_back(id);
    }
    std::deque<uint64_t> offline;
    // Works on a detached list, so ids that fail again go into the fresh m_offline and are tried
    // once per turn.
    offline.swap(m_offline);
    for (uint64_t id : offline)
        if (!SendNow(id)) m_offline.push_back(id);
    if (m_waiting.empty() && m_offline.empty()) return;
    // The next turn comes when the first resend falls due, and within a tick
    // for the messages waiting for a sign-in.
    uint64_t at = now + kTickMs;
    if (m_modes.resendMs > 0)
        for (const auto& w : m_waiting) at = std::min(at, std::max(w.second.dueMs, now + 1));
    // A turn already set for the same time or earlier is enough, as it will set the next one
    // itself.
    if (m_tickAt != 0 && m_tickAt <= at) return;
    m_tickAt = at;
    std::weak_ptr<bool> alive = m_alive;
    m_loop.After(uint32_t(at - now), [this, alive, at] {
        if (alive.expired() || !*alive.lock()) return;
        // A turn moved earlier leaves its first timer behind.
        if (m_tickAt != at) return;
        // Must be cleared before Tick, which would otherwise take this spent timer for a pending
        // one and never set another.
        m_tickAt = 0;
        Tick();
    });
}

std::string MsgServer::Control(const std::vector<std::string>& args) {
    using Verbs = VerbTable<MsgServer>;
    // "VERB auto" or "VERB N" (N up to 0xFFFF): -1 for auto.
    static constexpr auto autoOrNum = [](const Words& a, int& field) -> VerbReply {
        uint32_t v = 0;
        if (a.size() != 2) return "err " + a[0];
        if (a[1] == "auto") {
            field = -1;
            return "ok";
        }
        if (!ParseNumber(a[1], v) || v > 0xFFFF) return "err " + a[0];
        field = int(v);
        return "ok";
    };
    // The one-word push command: 23 or 206.
    static constexpr auto pushCmd = [](const std::string& word, uint32_t& v) {
        return ParseNumber(word, v) && (v == 23 || v == 206);
    };
    // Built once and shared, so the handlers capture nothing and receive the server as s. Word
    // counts include the verb itself: 2, 2 means the verb and exactly one argument.
    static const Verbs kVerbs{
        {"subcmd", 1, kAnyWords,
         [](MsgServer& s, const Words& a) -> VerbReply { return autoOrNum(a, s.m_modes.subCmd); }},
        {"result", 1, kAnyWords,
         [](MsgServer& s, const Words& a) -> VerbReply { return autoOrNum(a, s.m_modes.result); }},
        {"groupresult", 1, kAnyWords,
         [](MsgServer& s, const Words& a) -> VerbReply { return autoOrNum(a, s.m_modes.groupResult); }},
        {"pushcmd", 2, 2,
         [](MsgServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!pushCmd(a[1], v)) return std::nullopt;
             s.m_modes.pushCmd = uint16_t(v);
             return "ok";
         }},
        {"groupsub", 2, 2,
         [](MsgServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!ParseNumber(a[1], v) || (v != 32 && v != 43 && v != 82)) return std::nullopt;
             s.m_modes.groupSub = uint16_t(v);
             return "ok";
         }},
        {"twice", 2, 2,
         [](MsgServer& s, const Words& a) -> VerbReply {
             if (a[1] != "on" && a[1] != "off") return std::nullopt;
             s.m_modes.twice = a[1] == "on";
             return "ok";
         }},
        {"resend", 2, 2,
         [](MsgServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!ParseNumber(a[1], v)) return std::nullopt;
             // Applies to pushes sent from now on; those already waiting keep their due time,
             // though 0 stops their resends too.
             s.m_modes.resendMs = v;
             return "ok";
         }},
        {"tries", 2, 2,
         [](MsgServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             // The count includes the first send, so 1 means no resends and 0 is refused.
             if (!ParseNumber(a[1], v) || v == 0) return std::nullopt;
             s.m_modes.tries = int(v);
             return "ok";
         }},
        {"sysmsg", 4, kAnyWords,
         [](MsgServer& s, const Words& a) -> VerbReply {
             uint32_t uin = 0, sub = 0, v = 0;
             Bytes payload;
             if (!ParseNumber(a[1], uin) || !ParseNumber(a[2], sub) || !HexArg(a[3], payload)) return "err sysmsg";
             Outgoing out;
             out.uin = uin;
             out.cmd = s.m_modes.pushCmd;
             uint32_t from = kSystemUin;
             // Options may come in any order and the last of a kind wins. An unknown one rejects
             // the line before a sequence number is used or anything is queued.
             for (size_t i = 4; i < a.size(); ++i) {
                 if (a[i].rfind("from=", 0) == 0 && ParseNumber(a[i].substr(5), v)) {
                     from = v;
                 } else if (a[i].rfind("cmd=", 0) == 0 && pushCmd(a[i].substr(4), v)) {
                     out.cmd = uint16_t(v);
                 } else if (a[i] == "twice") {
                     out.twice = true;
                 } else {
                     return "err sysmsg " + a[i];
                 }
             }
             out.body = SysMsgBody(from, uin, s.m_msgSeq++, uint16_t(sub), payload);
             // The reply gives the number of signed-in sessions just before delivery; "ok 0" means
             // the message has to wait for a sign-in.
             size_t sessions = s.m_signin.SessionsOf(uin).size();
             s.Deliver(std::move(out));
             return "ok " + std::to_string(sessions);
         }},
        {"oldsys", 6, 6,
         [](MsgServer& s, const Words& a) -> VerbReply {
             uint32_t uin = 0, sub = 0, from = 0, value = 0;
             Bytes rest;
             if (!ParseNumber(a[1], uin) || !ParseNumber(a[2], sub) || !ParseNumber(a[3], from) ||
                 !ParseNumber(a[4], value) || !HexArg(a[5], rest))
                 return "err oldsys";
             Outgoing out;
             out.uin = uin;
             out.cmd = kCmdOldSysMsg;
             // No acknowledgement is expected, so it is never resent; it still waits in the
             // offline queue until a session takes it.
             out.acked = false;
             // The numbers go out as decimal text, each closed by a 0x1F byte: sub 2, from 10001
             // and value 0 give 2, 10001 and 0 with a 0x1F after each.
             for (uint32_t n : {sub, from, value}) {
                 std::string text = std::to_string(n);
                 out.body.insert(out.body.end(), text.begin(), text.end());
                 out.body.push_back(0x1F);
             }
             out.body.insert(out.body.end(), rest.begin(), rest.end());
             size_t sessions = s.m_signin.SessionsOf(uin).size();
             s.Deliver(std::move(out));
             return "ok " + std::to_string(sessions);
         }},
        {"last", 2, 2,
         [](MsgServer& s, const Words& a) -> VerbReply {
             if (a[1] != "relay" && a[1] != "group") return std::nullopt;
             bool relay = a[1] == "relay";
             // "err none" means nothing was recorded since the start or the last reset; "ok -"
             // means an empty body was.
             if (!(relay ? s.m_hasRelay : s.m_hasGroup)) return "err none";
             const Bytes& b = relay ? s.m_lastRelay : s.m_lastGroup;
             return "ok " + (b.empty() ? std::string("-") : ToHex(b));
         }},
        {"stats", 1, kAnyWords,
         [](MsgServer& s, const Words& a) -> VerbReply {
             const std::pair<const char*, size_t> counts[] = {
                 {"relayed", s.m_relayed},       {"grouped", s.m_grouped}, {"pushed", s.m_pushed},
                 {"acked", s.m_acked},           {"resent", s.m_resent},   {"waiting", s.m_waiting.size()},
                 {"offline", s.m_offline.size()},
             };
             std::string out = "ok";
             for (const auto& [name, n] : counts) {
                 // "stats NAME" answers with that number alone; an unknown name or extra words end
                 // in "err stats".
                 if (a.size() == 2 && a[1] == name) return "ok " + std::to_string(n);
                 out += std::string(" ") + name + "=" + std::to_string(n);
             }
             return a.size() == 1 ? out : "err stats";
         }},
        {"reset", 1, kAnyWords,
         [](MsgServer& s, const Words&) -> VerbReply {
             // Restores modes and counters only. Queued and waiting messages stay and continue
             // under the default modes, and the sequence numbers carry on.
             s.m_modes = Modes();
             s.m_relayed = s.m_grouped = s.m_pushed = s.m_acked = s.m_resent = 0;
             s.m_hasRelay = s.m_hasGroup = false;
             return "ok";
         }},
    };
    return kVerbs.Run(*this, args).value_or("err unknown");
}

}  // namespace localsvc
