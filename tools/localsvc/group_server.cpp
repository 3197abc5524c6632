/*
 * Answers a client's group requests and pushes group events, working on groups held in memory that
 * Reset copies from the configuration. A request is deciphered with the session's key, counted and
 * recorded, then silenced, given a forced result or dispatched on its first body byte to a handler
 * that reads and changes the group. Changes others must hear of go out as system messages, either
 * through the deliver callback or to each session of the receiver. Control lines work on the same
 * state: they edit groups, raise events and set the modes that alter or suppress later replies.
 * Handlers change the member list before they announce a newcomer, so the newcomer gets the
 * announcement too.
 */
#include "tools/localsvc/group_server.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "tools/localsvc/legacy_text.h"
#include "tools/localsvc/msg_server.h"
#include "tools/localsvc/verbs.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

using namespace wire;

namespace {

constexpr uint16_t kPushCmd = 23;
// Requests with this sub-command are handed back by OnRequest, before they are counted or
// recorded.
constexpr uint8_t kSubMsg = 42;
// Written into the group search reply and the first base-information page.
constexpr uint16_t kMaxMembers = 500;

// Events whose text can be non-empty have a second code, used when the text goes out as UTF-8. The
// texts in the new-member and exit payloads built below are empty, so one code is enough for them.
enum : uint16_t {
    kSysNewMember = 0x21,
    kSysMemExit = 0x22,
    kSysRequire = 0x23,
    kSysAccept = 0x24,
    kSysReject = 0x25,
    kSysMgrInvite = 0x2E,
    kSysSeqChange = 0x2F,
    kSysRequireUtf = 0x54,
    kSysAcceptUtf = 0x55,
    kSysRejectUtf = 0x56,
    kSysMgrInviteUtf = 0x57,
};

// Control lines are split into words, so a text has to arrive as one word: "my_group" becomes "my
// group". A real underscore cannot be given this way.
std::string Blanks(const std::string& word) {
    std::string s = word;
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

// A word cannot be empty, so "-" stands for no bytes. On bad hex the result is false and out keeps
// its old content, which lets a caller preset a default.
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

void PutBlob16(Bytes& b, const Bytes& v) {
    // The length field has 16 bits, so a longer value is cut to fit and the length always equals
    // the bytes that follow: 70000 bytes are written as 65535.
    const size_t n = std::min<size_t>(v.size(), 0xFFFF);
    Put16(b, uint16_t(n));
    b.insert(b.end(), v.begin(), v.begin() + ptrdiff_t(n));
}

void PutText(Bytes& b, const std::string& s) { PutText8(b, s); }

void PutRaw(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Reads what PutBlob16 writes. A length greater than the bytes left fails before out is resized,
// so out is untouched on failure, though the reader may already be past the length.
bool Blob16(Reader& r, Bytes& out) {
    uint16_t n;
    if (!r.U16(n) || r.Left() < n) return false;
    out.resize(n);
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t c = 0;
        r.U8(c);
        out[i] = c;
    }
    return true;
}

// Base-information fields that depend on the client's version (major x 100 + minor).
bool HasField7(uint32_t v) { return (v >= 1801 && v <= 2010) || v >= 4561; }
bool HasField22(uint32_t v) { return v >= 2868; }
bool HasField23(uint32_t v) { return v >= 3000; }

// The account fills the upper 32 bits and the group the lower 32, so account 5 in group 7 gives
// 0x0000000500000007. Show takes the key apart again by the same split, so both must change
// together.
uint64_t AccountKey(uint32_t account, uint32_t group) { return uint64_t(account) << 32 | group; }

// Replies whose error text follows the group uin.
bool ErrorAfterGroup(uint8_t sub) { return sub == 142 || sub == 143 || sub == 144; }

// A reply that fails, after its sub-command: the result, the group uin where
// the sub-command's reply names it, then the error text.
Bytes FailReply(Bytes out, uint8_t result, uint32_t group, const char* text) {
    // out must hold just the sub-command at this point, because out[0] picks the layout and the
    // result has to be the second byte. Handlers therefore fail before they write anything to
    // their reply.
    Put8(out, result);
    if (ErrorAfterGroup(out[0])) Put32(out, group);
    // The text has no length in front; it runs to the end of the body, so nothing may be appended
    // after it.
    PutRaw(out, text);
    return out;
}

}  // namespace

GroupServer::GroupServer(CsServer& cs, SigninServer& signin, const ServiceConfig& config, Deliver deliver)
    : m_cs(cs), m_signin(signin), m_cfg(config), m_deliver(std::move(deliver)) {
    Reset();
}

// Puts modes, groups, records and counters back to the configured start. The groups are fresh
// copies, so names, sequence numbers, joins and invitations made since are lost. The running
// number of pushed system messages is not touched and keeps counting on.
void GroupServer::Reset() {
    m_modes = Modes();
    m_modes.infoPage = m_cfg.groups.infoPage;
    m_modes.cardPage = m_cfg.groups.cardPage;
    m_groups.clear();
    for (const auto& [uin, cfg] : m_cfg.groups.groups) {
        Group& g = m_groups[uin];
        g.cfg = cfg;
        // Indexing the map is enough to create a member with default fields. Naming the same uin
        // twice, or by both the member list and an account, still gives one member.
        for (uint32_t m : cfg.members) g.members[m];
        for (const Account& a : m_cfg.accounts)
            if (std::find(a.groups.begin(), a.groups.end(), uin) != a.groups.end()) g.members[a.uin];
        // The owner and the administrators become members here even when no list names them. An
        // owner of 0 means none and must not create a member 0.
        if (cfg.owner) g.members[cfg.owner].byte1 = 1;
        for (uint32_t a : cfg.admins) g.members[a].byte1 = 1;
        // This runs after all members exist, because a card for a uin outside the group is dropped
        // rather than turning that uin into a member.
        for (const auto& [m, card] : cfg.cards)
            if (g.members.count(m)) g.members[m].card = card;
    }
    m_online.clear();
    m_masks.clear();
    m_configs.clear();
    m_counts.clear();
    m_last.clear();
    m_pushed = m_dropped = 0;
}

GroupServer::Group* GroupServer::FindGroup(uint32_t uin) {
    auto it = m_groups.find(uin);
    return it == m_groups.end() ? nullptr : &it->second;
}

// Goes by the configured owner and administrator list, not by byte1 of the member, which is only
// sent to clients. Being an administrator says nothing about current membership, so loops that
// notify administrators walk the members and test each one.
bool GroupServer::IsAdmin(const Group& g, uint32_t uin) const {
    return uin == g.cfg.owner || std::find(g.cfg.admins.begin(), g.cfg.admins.end(), uin) != g.cfg.admins.end();
}

// A uin is online through the control verb or through a real session. Turning the verb off removes
// only the first, so an account with a session stays online.
bool GroupServer::IsOnline(uint32_t uin) const { return m_online.count(uin) || !m_signin.SessionsOf(uin).empty(); }

void GroupServer::Join(Group& g, uint32_t uin) {
    // An existing member keeps card and other fields, since indexing creates an entry only when
    // there is none. Joining a second time is therefore harmless.
    g.members[uin];
    g.invited.erase(uin);
}

// Each uin gets an answer, configured or not. The defaults are computed from the uin, so they stay
// the same between calls: 10042 gives nick "m10042", face 42, age 18 + 2 = 20 and gender 0. An
// account's nick replaces the default, and a profile overrides both.
void GroupServer::PutMemberInfo(Bytes& out, uint32_t uin) const {
    std::string nick = "m" + std::to_string(uin);
    uint16_t face = uint16_t(uin % 100);
    uint8_t age = uint8_t(18 + uin % 40), gender = uint8_t(uin % 2);
    uint32_t flags = 0;
    if (const Account* a = m_cfg.FindByUin(uin)) nick = a->nick;
    auto p = m_cfg.buddy.profiles.find(uin);
    if (p != m_cfg.buddy.profiles.end()) {
        // An empty profile nick keeps the account's or the computed one, while the numeric fields
        // below are taken from the profile even when they are 0.
        if (!p->second.nick.empty()) nick = p->second.nick;
        face = p->second.face;
        age = p->second.age;
        gender = p->second.gender;
        flags = p->second.flags;
    }
    Put32(out, uin);
    Put16(out, face);
    Put8(out, age);
    Put8(out, gender);
    PutText(out, nick);
    Put32(out, flags);
}

std::string GroupServer::EventText(const std::string& utf8) const { return m_modes.utf ? utf8 : Gbk(utf8); }

Bytes GroupServer::Head(const Group& g) const {
    Bytes b;
    Put32(b, g.cfg.code);
    Put8(b, g.cfg.kind);
    return b;
}

// Sends one event to one uin. A deliver callback takes the place of the sessions entirely: the
// event then counts as pushed once and is never dropped here.
void GroupServer::Push(uint32_t to, uint32_t group, uint16_t sub, const Bytes& payload) {
    if (m_deliver) {
        ++m_pushed;
        m_deliver(to, group, sub, payload);
        return;
    }
    const std::vector<int> sessions = m_signin.SessionsOf(to);
    // With no session the event is lost, not queued, and the message number is not used up.
    if (sessions.empty()) {
        ++m_dropped;
        return;
    }
    // The body is built once, so all sessions of the receiver see the same message number; only
    // the key differs per session.
    const Bytes body = MsgServer::SysMsgBody(group, to, m_sysSeq++, sub, payload);
    for (int s : sessions) {
        Key16 key;
        uint16_t seq = 0;
        // The count goes up per session reached, so a receiver with two sessions can add 2. A
        // session without a key, or one whose push fails, adds to neither counter.
        if (m_signin.SessionKey(s, key) && m_cs.PushTo(s, kPushCmd, body, key, false, seq)) ++m_pushed;
    }
}

void GroupServer::PushToMembers(Group& g, uint16_t sub, const Bytes& payload) {
    for (const auto& [uin, m] : g.members) Push(uin, g.cfg.uin, sub, payload);
}

// Tells the members the current sequence numbers, in the same order as the reply to sub-command
// 25. It only reports them, so callers must change infoSeq or cardSeq first.
void GroupServer::PushSeqChange(Group& g) {
    Bytes p = Head(g);
    Put8(p, 0);
    Put32(p, g.cfg.infoSeq);
    Put32(p, 0);
    Put32(p, g.cfg.cardSeq);
    Put32(p, 0);
    PushToMembers(g, kSysSeqChange, p);
}

// ---- requests ----

bool GroupServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    // False leaves the packet to the caller. True means it is dealt with here, even when nothing
    // was sent back: a packet from a session without a uin or key, or one that does not decipher,
    // ends silently.
    if (cp.cmd != kCmdGroup) return false;
    uint32_t me = 0;
    Key16 key;
    if (!m_signin.SessionUin(session, me) || !m_signin.SessionKey(session, key)) return true;
    auto plain = Decipher(cp.body, key);
    if (!plain || plain->empty()) return true;
    const uint8_t sub = (*plain)[0];
    if (sub == kSubMsg) return false;
    // Counting and recording come before the silent and forced modes, so the count and last verbs
    // also show requests that got no answer or a forced one.
    ++m_counts[sub];
    m_last[sub] = *plain;
    if (m_modes.silent.count(sub)) return true;
    bool answer = true;
    Bytes reply;
    auto forced = m_modes.result.find(sub);
    // A forced result bypasses Answer altogether, so the request changes no group and pushes
    // nothing, even when the forced result is 0.
    if (forced != m_modes.result.end())
        reply = Forced(sub, forced->second, *plain);
    else
        reply = Answer(me, sub, *plain, uint32_t(cp.verMajor) * 100 + cp.verMinor, answer);
    if (answer) m_cs.Reply(session, cp, reply, key, faults);
    return true;
}

Bytes GroupServer::Forced(uint8_t sub, uint8_t result, const Bytes& body) const {
    // Success carries no payload here, just two bytes. Sub-commands 38 and 39 get the same short
    // form for a failure too, without group or text.
    if (result == 0 || sub == 38 || sub == 39) return Bytes{sub, result};
    Reader r(body);
    uint8_t skip;
    uint32_t group = 0;
    r.U8(skip);
    // Sub-command 6 has other data at this place, but FailReply writes the group only for 142, 143
    // and 144, which do start with it.
    r.U32(group);
    return FailReply(Bytes{sub}, result, group, "forced");
}

// One group request being answered: who asks, the body read past the
// sub-command (and past the group uin for the sub-commands that lead with it),
// the group it names and the reply so far (the sub-command).
struct GroupServer::Asked {
    uint32_t me;
    uint8_t sub;
    // Held by reference, so the deciphered body in OnRequest has to outlive the request being
    // answered.
    const Bytes& body;
    uint32_t version;
    Reader r;
    uint32_t group = 0;
    // Null when the group is unknown or the sub-command does not lead with one. Each handler has
    // to test it before use.
    Group* g = nullptr;
    Bytes out;

    // The reply with a result and its text.
    Bytes Fail(uint8_t result, const char* text) const { return FailReply(out, result, group, text); }
};

Bytes GroupServer::Answer(uint32_t me, uint8_t sub, const Bytes& body, uint32_t version, bool& answer) {
    // A handler's reply; nullopt leaves the request unanswered (a body cut short).
    using Reply = std::optional<Bytes>;
    using Handler = Reply (*)(GroupServer&, Asked&);
    // Shared by sub-commands 4 and 114; q.sub puts the one that was asked into the reply. It
    // captures nothing, as the handlers must convert to plain function pointers, and gets the
    // server as a parameter instead.
    static constexpr auto baseInfo = [](GroupServer& s, Asked& q) -> Reply {
        uint32_t start = 0;
        if (!q.r.U32(start)) return std::nullopt;
        if (!q.g) return q.Fail(3, "group not exist");
        if (!q.g->members.count(q.me)) return q.Fail(2, "not a member");
        return s.BaseInfo(q.sub, *q.g, start, q.version);
    };
    static const DispatchTable<uint8_t, Handler> kSubs{
        {4, baseInfo},
        {114, baseInfo},
        {25,
         [](GroupServer&, Asked& q) -> Reply {
             if (!q.g) return q.Fail(3, "group not exist");
             if (!q.g->members.count(q.me)) return q.Fail(2, "not a member");
             Put8(q.out, 0);
             Put32(q.out, q.group);
             Put32(q.out, q.g->cfg.infoSeq);
             Put32(q.out, 0);
             Put32(q.out, q.g->cfg.cardSeq);
             Put32(q.out, 0);
             return q.out;
         }},
        {12,
         [](GroupServer& s, Asked& q) -> Reply {
             if (!q.g) return q.Fail(3, "group not exist");
             Put8(q.out, 0);
             Put32(q.out, q.group);
             size_t n = 0;
             uint32_t u;
             // The limit is tested before the next uin is read and counts members written, not
             // uins asked for. With a limit of 2 and a request for 5, 9, 7 where 9 is no member,
             // the reply holds 5 and 7.
             while (n < s.m_modes.memInfoLimit && q.r.U32(u)) {
                 if (!q.g->members.count(u)) continue;
                 // Membership is checked with the real uin first; the shifted one only appears in
                 // the reply, to show a client an answer about somebody it did not ask for.
                 s.PutMemberInfo(q.out, s.m_modes.memInfoOther ? u + 1000000 : u);
                 ++n;
             }
             return q.out;
         }},
        {143,
         [](GroupServer& s, Asked& q) -> Reply {
             uint32_t seq = 0, start = 0;
             if (!q.r.U32(seq) || !q.r.U32(start)) return std::nullopt;
             Bytes& out = q.out;
             if (!q.g) return q.Fail(3, "group not exist");
             Put8(out, 0);
             Put32(out, q.group);
             Put32(out, q.g->cfg.cardSeq);
             // Collected apart from the reply because the next uin precedes the entries but is
             // known only after the loop.
             Bytes entries;
             uint32_t next = 0;
             size_t n = 0;
             for (auto it = q.g->members.lower_bound(start); it != q.g->members.end(); ++it) {
                 // Skipping empty cards before the page test makes next point at a member that has
                 // a card. With a page of 2, cards at 10, 20 and 40 and none at 30, the first
                 // reply holds 10 and 20 with next 40. When no card follows a full page, next
                 // stays 0 and the listing ends.
                 if (it->second.card.empty()) continue;
                 if (n == s.m_modes.cardPage) {
                     next = it->first;
                     break;
                 }
                 Put32(entries, it->first);
                 PutText(entries, it->second.card);
                 ++n;
             }
             // Repeats the client's own start as the next uin so that paging never ends. A start
             // of 0 becomes 1, since 0 would mean the last page.
             if (s.m_modes.loopCard) next = std::max<uint32_t>(start, 1);
             Put32(out, next);
             PutBytes(out, entries);
             return out;
         }},
        {144,
         [](GroupServer&, Asked& q) -> Reply {
             uint32_t member = 0;
             if (!q.r.U32(member)) return std::nullopt;
             Bytes& out = q.out;
             // An unknown group and an unknown member give the same result. The test also keeps
             // the indexing below from creating a member.
             if (!q.g || !q.g->members.count(member)) return q.Fail(4, "no such member");
             Put8(out, 0);
             Put32(out, q.group);
             Put32(out, member);
             const Member& m = q.g->members[member];
             PutText(out, m.card);
             Put8(out, m.cardByte);
             PutText(out, m.text2);
             PutText(out, m.text3);
             PutText(out, m.text4);
             return out;
         }},
        {11,
         [](GroupServer& s, Asked& q) -> Reply {
             if (!q.g) return q.Fail(3, "group not exist");
             Put8(q.out, 0);
             Put32(q.out, q.group);
             Put8(q.out, 0);
             for (const auto& [uin, m] : q.g->members)
                 if (s.IsOnline(uin)) Put32(q.out, uin);
             return q.out;
         }},
        {39,
         [](GroupServer& s, Asked& q) -> Reply {
             Put8(q.out, 0);
             uint32_t gu;
             uint8_t b;
             while (q.r.U32(gu) && q.r.U8(b)) {
                 auto it = s.m_masks.find(AccountKey(q.me, gu));
                 Put32(q.out, gu);
                 // The byte sent with each group is read only to reach the next pair. A group with
                 // no stored mask is reported as 2, the same value sub-command 38 stores for a
                 // zero.
                 Put8(q.out, it == s.m_masks.end() ? 2 : it->second);
             }
             return q.out;
         }},
        {38,
         [](GroupServer& s, Asked& q) -> Reply {
             uint32_t gu;
             uint8_t mask;
             while (q.r.U32(gu) && q.r.U8(mask)) s.m_masks[AccountKey(q.me, gu)] = mask ? 1 : 2;
             Put8(q.out, 0);
             return q.out;
         }},
        {33,
         [](GroupServer& s, Asked& q) -> Reply {
             uint32_t value = 0;
             uint8_t config = 0;
             if (!q.r.U32(value) || !q.r.U8(config)) return std::nullopt;
             if (!q.g || !q.g->members.count(q.me)) return q.Fail(1, "not a member");
             s.m_configs[AccountKey(q.me, q.group)] = config;
             Put8(q.out, 0);
             Put32(q.out, q.group);
             Put32(q.out, value);
             return q.out;
         }},
        {6,
         [](GroupServer& s, Asked& q) -> Reply {
             uint8_t kind = 0;
             uint32_t code = 0;
             if (!q.r.U8(kind) || !q.r.U32(code)) return std::nullopt;
             Bytes& out = q.out;
             // The result is 0 even when no group has the code; the reply then ends after the
             // second zero byte.
             Put8(out, 0);
             Put8(out, 0);
             // Groups are walked in uin order and the search stops at the first match, so of two
             // groups with the same code the one with the lower uin is returned.
             for (const auto& [uin, found] : s.m_groups) {
                 if (found.cfg.code != code) continue;
                 Put32(out, uin);
                 Put32(out, code);
                 Put8(out, found.cfg.kind);
                 Put32(out, 0);
                 Put32(out, found.cfg.owner);
                 Put32(out, 0);
                 Put32(out, 0);
                 Put16(out, kMaxMembers);
                 PutText(out, found.cfg.name);
                 Put16(out, 0);
                 Put8(out, 0);
                 PutText(out, found.cfg.notice);
                 PutBlob16(out, {});
                 break;
             }
             return out;
         }},
        {7,
         [](GroupServer& s, Asked& q) -> Reply {
             if (!q.g) return q.Fail(3, "group not exist");
             // The join mode is tested before membership, so even a member gets result 1 or 2 from
             // a group that is not open. In an open group a member gets plain success with no
             // event.
             if (q.g->cfg.join == GroupJoin::kAsk) return q.Fail(1, "need verify");
             if (q.g->cfg.join == GroupJoin::kClosed) return q.Fail(2, "closed");
             if (!q.g->members.count(q.me)) {
                 s.Join(*q.g, q.me);
                 Bytes p = s.Head(*q.g);
                 Put32(p, q.me);
                 Put8(p, 1);
                 PutBlob16(p, {});
                 s.PushToMembers(*q.g, kSysNewMember, p);
             }
             Put8(q.out, 0);
             Put32(q.out, q.group);
             Put8(q.out, 0);
             return q.out;
         }},
        {8, [](GroupServer& s, Asked& q) -> Reply { return s.Ack(q.me, q.g, q.group, q.body); }},
        {2,
         [](GroupServer& s, Asked& q) -> Reply {
             uint8_t op = 0;
             if (!q.r.U8(op)) return std::nullopt;
             if (!q.g) return q.Fail(3, "group not exist");
             if (op != 1) return q.Fail(1, "not supported");
             // Only operation 1, inviting, is answered with success, and only for the owner or an
             // administrator.
             if (!s.IsAdmin(*q.g, q.me)) return q.Fail(2, "not an administrator");
             uint32_t u;
             while (q.r.U32(u)) {
                 if (q.g->members.count(u)) continue;
                 // The invitation must be on record before the uin can answer it, because Ack
                 // accepts kinds 12 and 13 only from an invited uin. Inviting the same uin again
                 // leaves one record but sends another event.
                 q.g->invited.insert(u);
                 Bytes p = s.Head(*q.g);
                 Put8(p, 1);
                 Put32(p, q.me);
                 Put32(p, u);
                 PutText(p, s.EventText(q.g->cfg.name));
                 PutBlob16(p, Bytes{'I', 'N', 'V'});
                 PutBlob16(p, {});
                 s.Push(u, q.group, s.EventSub(kSysMgrInviteUtf, kSysMgrInvite), p);
             }
             Put8(q.out, 0);
             Put32(q.out, q.group);
             return q.out;
         }},
        {142,
         [](GroupServer& s, Asked& q) -> Reply {
             if (!q.g) return q.Fail(3, "group not exist");
             struct Card {
                 uint32_t uin, flags;
                 std::string name, t2, t3, t4;
                 uint8_t cardByte;
             };
             // The request is handled in three passes: read all cards, check them all, then apply
             // them. A cut-short or refused entry therefore leaves every card as it was, even
             // those listed before it.
             std::vector<Card> cards;
             Card c;
             while (q.r.U32(c.uin)) {
                 if (!q.r.U32(c.flags) || !q.r.Text8(c.name) || !q.r.U8(c.cardByte) || !q.r.Text8(c.t2) ||
                     !q.r.Text8(c.t3) || !q.r.Text8(c.t4))
                     return std::nullopt;
                 cards.push_back(c);
             }
             Bytes& out = q.out;
             for (const Card& k : cards) {
                 if (!q.g->members.count(k.uin)) return q.Fail(4, "no such member");
                 // Members may change their own card; changing another member's takes the owner or
                 // an administrator.
                 if (k.uin != q.me && !s.IsAdmin(*q.g, q.me)) return q.Fail(3, "not allowed");
             }
             Put8(out, 0);
             Put32(out, q.group);
             for (const Card& k : cards) {
                 Member& m = q.g->members[k.uin];
                 m.card = k.name;
                 m.cardByte = k.cardByte;
                 m.text2 = k.t2;
                 m.text3 = k.t3;
                 m.text4 = k.t4;
                 Put32(out, k.uin);
             }
             // One step for the whole request, however many cards it holds. The members are told
             // before the requester gets its reply, because OnRequest sends the reply after the
             // handler returns.
             ++q.g->cfg.cardSeq;
             s.PushSeqChange(*q.g);
             return out;
         }},
    };
    // The reply starts with the sub-command, which FailReply depends on. The reader starts at the
    // front of the body, so the sub-command is read past next.
    Asked q{me, sub, body, version, Reader(body), 0, nullptr, Bytes{sub}};
    uint8_t skip;
    q.r.U8(skip);
    // Sub-commands whose body starts with the group uin.
    const bool leadsWithGroup = sub != 6 && sub != 38 && sub != 39;
    if (leadsWithGroup) {
        if (!q.r.U32(q.group)) {
            answer = false;
            return q.out;
        }
        q.g = FindGroup(q.group);
    }
    const Handler* h = kSubs.Find(sub);
    Reply reply = h ? (*h)(*this, q) : std::nullopt;
    // Unknown sub-commands are not answered either.
    if (!reply) {
        answer = false;
        return q.out;
    }
    return std::move(*reply);
}

// Builds one page of the member list, preceded on the first page by the group's own data. With a
// page of 2 and members 10, 20 and 30, start 0 returns 10 and 20 with next 30 and more 1; start 30
// returns 30 with next 0 and more 0.
Bytes GroupServer::BaseInfo(uint8_t sub, Group& g, uint32_t start, uint32_t version) {
    Bytes out{sub};
    const bool first = start == 0;
    Put8(out, 0);
    Put32(out, g.cfg.uin);
    Put32(out, g.cfg.code);
    // Bit 2 marks the member list, which each page has, and bit 1 the group data, so the value is
    // 3 on the first page and 2 on later ones.
    Put32(out, (first ? 1u : 0u) | 2u);
    if (first) {
        Put8(out, g.cfg.kind);
        Put32(out, 0);
        // The optional fields have to match the client's version exactly, or it misreads all that
        // follows. Version 2010 gets this field; 3000 does not, though it gets both optional bytes
        // at the end of the block.
        if (HasField7(version)) Put32(out, 0);
        Put32(out, g.cfg.owner);
        Put8(out, 0);
        Put32(out, 0);
        Put16(out, 0);
        Put32(out, 0);
        Put16(out, kMaxMembers);
        Put8(out, 0);
        Put32(out, 0);
        Put32(out, g.cfg.infoSeq);
        PutText(out, g.cfg.name);
        Put16(out, 0);
        PutText(out, g.cfg.memo);
        PutText(out, g.cfg.notice);
        PutBlob16(out, {});
        if (HasField22(version)) Put8(out, 0);
        if (HasField23(version)) Put8(out, 0);
    }
    Bytes entries;
    uint32_t next = 0;
    size_t n = 0;
    for (auto it = g.members.lower_bound(start); it != g.members.end(); ++it) {
        if (n == m_modes.infoPage) {
            next = it->first;
            break;
        }
        Put32(entries, it->first);
        Put8(entries, it->second.byte1);
        Put8(entries, it->second.byte2);
        ++n;
    }
    uint8_t more = next != 0;
    // Points the client back at the page it just asked for and claims there is more, so its paging
    // never finishes.
    if (m_modes.loopBase) {
        next = start;
        more = 1;
    }
    Put32(out, next);
    Put8(out, more);
    PutBytes(out, entries);
    return out;
}

// Handles the answers and requests around joining: 1 asks to join, 2 and 3 accept or reject such a
// request, 12 and 13 accept or decline an invitation. The whole body is read before anything
// changes. A body cut short gets a reply with only the sub-command, unlike the other handlers,
// which stay silent.
Bytes GroupServer::Ack(uint32_t me, Group* g, uint32_t group, const Bytes& body) {
    Reader r(body);
    uint8_t skip, kind = 0;
    uint32_t g32, other = 0;
    Bytes blob, blob2;
    std::string text;
    Bytes out{8};
    if (!r.U8(skip) || !r.U32(g32) || !r.U8(kind)) return out;
    // For kind 1 a blob sits between the kind and the uin; for 2, 3, 12 and 13 it comes after the
    // text. The order of these reads is the layout of the body.
    if (kind == 1 && !Blob16(r, blob)) return out;
    if (!r.U32(other) || !r.Text8(text)) return out;
    if ((kind == 2 || kind == 3 || kind == 12 || kind == 13) && !Blob16(r, blob2)) return out;
    auto fail = [&](uint8_t result, const char* why) { return FailReply(out, result, group, why); };
    if (!g) return fail(3, "group not exist");
    switch (kind) {
        case 1: {
            // Asking to join changes no members. It passes the text and the blob on to the
            // administrators, and the uin becomes a member only through a later acceptance.
            if (g->members.count(me)) return fail(1, "already a member");
            if (g->cfg.join == GroupJoin::kClosed) return fail(2, "closed");
            Bytes p = Head(*g);
            Put32(p, me);
            PutText(p, EventText(text));
            PutBlob16(p, {});
            PutBlob16(p, blob);
            for (const auto& [uin, m] : g->members)
                if (IsAdmin(*g, uin)) Push(uin, group, EventSub(kSysRequireUtf, kSysRequire), p);
            break;
        }
        case 2:
        case 3: {
            if (!IsAdmin(*g, me)) return fail(2, "not an administrator");
            Bytes p = Head(*g);
            Put32(p, me);
            // Only a rejection passes the administrator's text on; an acceptance sends an empty
            // one.
            PutText(p, EventText(kind == 3 ? text : std::string()));
            PutBlob16(p, {});
            if (kind == 3) {
                Push(other, group, EventSub(kSysRejectUtf, kSysReject), p);
                break;
            }
            // The uin is added before the members are told, so it receives both the acceptance and
            // the new-member event.
            Join(*g, other);
            Push(other, group, EventSub(kSysAcceptUtf, kSysAccept), p);
            Bytes added = Head(*g);
            Put32(added, other);
            Put8(added, 2);
            Put32(added, me);
            PutText(added, "");
            PutBlob16(added, {});
            PushToMembers(*g, kSysNewMember, added);
            break;
        }
        case 12:
        case 13: {
            if (!g->invited.count(me)) return fail(1, "no invitation");
            // Declining uses up the invitation as well, so a second answer of either kind gets "no
            // invitation".
            g->invited.erase(me);
            Bytes p = Head(*g);
            // The same event carries all stages of an invitation: 1 is the invitation itself, 2
            // its acceptance and 3 its refusal.
            Put8(p, kind == 12 ? 2 : 3);
            Put32(p, other);
            Put32(p, me);
            PutText(p, EventText(text));
            PutBlob16(p, {});
            // A refusal goes only to the uin named in the request, while an acceptance goes to all
            // administrators among the members except the one who just joined.
            if (kind == 13) {
                Push(other, group, EventSub(kSysMgrInviteUtf, kSysMgrInvite), p);
                break;
            }
            Join(*g, me);
            for (const auto& [uin, m] : g->members)
                if (IsAdmin(*g, uin) && uin != me) Push(uin, group, EventSub(kSysMgrInviteUtf, kSysMgrInvite), p);
            break;
        }
        default:
            return fail(1, "unknown kind");
    }
    Put8(out, 0);
    Put32(out, group);
    return out;
}

// ---- control ----

std::string GroupServer::Show(const Group& g) const {
    std::string s = "ok seq=" + std::to_string(g.cfg.infoSeq) + " cardseq=" + std::to_string(g.cfg.cardSeq) +
                    " members=";
    bool first = true;
    for (const auto& [uin, m] : g.members) {
        s += (first ? "" : ",") + std::to_string(uin);
        first = false;
    }
    s += " masked=";
    first = true;
    for (const auto& [key, mask] : m_masks) {
        // The low half of the key is the group and the high half the account, as AccountKey packs
        // them. The map's order makes the accounts come out ascending.
        if (uint32_t(key) != g.cfg.uin || mask != 1) continue;
        s += (first ? "" : ",") + std::to_string(uint32_t(key >> 32));
        first = false;
    }
    return s;
}

// Runs one control line, given as words, and returns its reply starting with "ok" or "err". The
// table of modes is tried first; if it gives no reply, the second word must name a known group
// before the group verbs are tried.
std::string GroupServer::Control(const std::vector<std::string>& args) {
    // Verbs of the modes and records, then the verbs that name a group (G).
    using Verbs = VerbTable<GroupServer>;
    using GroupVerbs = VerbTable<GroupServer, Group&>;
    // A sub-command or a uin as the word gives it.
    static constexpr auto sub = [](const std::string& word, uint32_t& v) { return ParseNumber(word, v) && v <= 255; };
    static constexpr auto groupOf = [](GroupServer& s, const std::string& word) -> Group* {
        uint32_t v = 0;
        return ParseNumber(word, v) ? s.FindGroup(v) : nullptr;
    };
    static constexpr auto onOff = [](const std::string& word) { return word == "on" || word == "off"; };
    static constexpr auto countOrLast = [](GroupServer& s, const Words& a) -> VerbReply {
        uint32_t v = 0;
        if (!sub(a[1], v)) return std::nullopt;
        if (a[0] == "count") {
            auto it = s.m_counts.find(uint8_t(v));
            return "ok " + std::to_string(it == s.m_counts.end() ? 0 : it->second);
        }
        auto it = s.m_last.find(uint8_t(v));
        return it == s.m_last.end() ? "err none" : "ok " + ToHex(it->second);
    };
    static constexpr auto pageSize = [](GroupServer& s, const Words& a) -> VerbReply {
        uint32_t v = 0;
        // A page of 0 would hold no entries and name its own first member as next, so a client
        // could never advance. The upper bound also keeps the value within 16 bits.
        if (!ParseNumber(a[1], v) || v < 1 || v > 10000) return std::nullopt;
        (a[0] == "pagesize" ? s.m_modes.infoPage : s.m_modes.cardPage) = uint16_t(v);
        return "ok";
    };
    // Plays an administrator's answer without any request or check of rights. The reject line has
    // a fifth word for the reason; accept has only four, so a[4] may be read only for a reject.
    static constexpr auto answerJoin = [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
        uint32_t admin = 0, to = 0;
        if (!ParseNumber(a[2], admin) || !ParseNumber(a[3], to)) return "err uin";
        const bool accept = a[0] == "accept";
        Bytes p = s.Head(g);
        Put32(p, admin);
        PutText(p, s.EventText(accept ? std::string() : Blanks(a[4])));
        PutBlob16(p, {});
        if (accept) s.Join(g, to);
        s.Push(to, g.cfg.uin, accept ? s.EventSub(kSysAcceptUtf, kSysAccept) : s.EventSub(kSysRejectUtf, kSysReject),
               p);
        return "ok";
    };
    static const Verbs kVerbs{
        {"reset", 1, 1,
         [](GroupServer& s, const Words&) -> VerbReply {
             s.Reset();
             return "ok";
         }},
        {"stats", 1, 1,
         [](GroupServer& s, const Words&) -> VerbReply {
             return "ok pushed=" + std::to_string(s.m_pushed) + " dropped=" + std::to_string(s.m_dropped);
         }},
        {"show", 2, 2,
         [](GroupServer& s, const Words& a) -> VerbReply {
             Group* g = groupOf(s, a[1]);
             return g ? s.Show(*g) : "err no group";
         }},
        {"count", 2, 2, countOrLast},
        {"last", 2, 2, countOrLast},
        {"result", 3, 3,
         [](GroupServer& s, const Words& a) -> VerbReply {
             uint32_t v1 = 0, v2 = 0;
             if (!sub(a[1], v1)) return std::nullopt;
             // "auto" drops the forced result so the handlers answer again. That differs from
             // forcing 0, which sends a bare success and runs no handler.
             if (a[2] == "auto") {
                 s.m_modes.result.erase(uint8_t(v1));
                 return "ok";
             }
             if (!ParseNumber(a[2], v2) || v2 > 255) return "err result";
             s.m_modes.result[uint8_t(v1)] = uint8_t(v2);
             return "ok";
         }},
        {"silent", 3, 3,
         [](GroupServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!sub(a[1], v) || !onOff(a[2])) return std::nullopt;
             if (a[2] == "on")
                 s.m_modes.silent.insert(uint8_t(v));
             else
                 s.m_modes.silent.erase(uint8_t(v));
             return "ok";
         }},
        {"pagesize", 2, 2, pageSize},
        {"cardpage", 2, 2, pageSize},
        {"meminfo", 3, 3,
         [](GroupServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (a[1] == "limit") {
                 // "all" stores the largest size, which the loop of sub-command 12 cannot reach. A
                 // limit of 0 is accepted and gives replies without any member.
                 if (a[2] == "all") s.m_modes.memInfoLimit = SIZE_MAX;
                 else if (ParseNumber(a[2], v)) s.m_modes.memInfoLimit = v;
                 else return "err limit";
                 return "ok";
             }
             if (a[1] == "other" && onOff(a[2])) {
                 s.m_modes.memInfoOther = a[2] == "on";
                 return "ok";
             }
             return "err meminfo";
         }},
        {"loop", 3, 3,
         [](GroupServer& s, const Words& a) -> VerbReply {
             if ((a[1] != "base" && a[1] != "card") || !onOff(a[2])) return std::nullopt;
             (a[1] == "base" ? s.m_modes.loopBase : s.m_modes.loopCard) = a[2] == "on";
             return "ok";
         }},
        {"utf", 2, 2,
         [](GroupServer& s, const Words& a) -> VerbReply {
             if (!onOff(a[1])) return std::nullopt;
             s.m_modes.utf = a[1] == "on";
             return "ok";
         }},
        {"online", 3, 3,
         [](GroupServer& s, const Words& a) -> VerbReply {
             uint32_t v = 0;
             if (!ParseNumber(a[1], v) || !onOff(a[2])) return std::nullopt;
             if (a[2] == "on")
                 s.m_online.insert(v);
             else
                 s.m_online.erase(v);
             return "ok";
         }},
    };
    static const GroupVerbs kGroupVerbs{
        {"card", 4, 4,
         [](GroupServer&, const Words& a, Group& g) -> VerbReply {
             uint32_t uin = 0;
             if (!ParseNumber(a[2], uin) || !g.members.count(uin)) return std::nullopt;
             g.members[uin].card = Blanks(a[3]);
             // Raises the number without an event, so a client can see the change by asking with
             // sub-command 25; the seq verb or a card change by a client does send one.
             ++g.cfg.cardSeq;
             return "ok";
         }},
        {"seq", 4, 4,
         [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
             uint32_t info = 0, card = 0;
             if (!ParseNumber(a[2], info) || !ParseNumber(a[3], card)) return std::nullopt;
             g.cfg.infoSeq = info;
             g.cfg.cardSeq = card;
             s.PushSeqChange(g);
             return "ok";
         }},
        {"name", 3, 3,
         [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
             g.cfg.name = Blanks(a[2]);
             ++g.cfg.infoSeq;
             s.PushSeqChange(g);
             return "ok";
         }},
        {"add", 3, 3,
         [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
             uint32_t uin = 0;
             if (!ParseNumber(a[2], uin)) return std::nullopt;
             // Adds the uin whatever the join mode is, and announces it even if it was a member
             // already.
             s.Join(g, uin);
             Bytes p = s.Head(g);
             Put32(p, uin);
             Put8(p, 1);
             PutBlob16(p, {});
             s.PushToMembers(g, kSysNewMember, p);
             return "ok";
         }},
        {"kick", 4, 5,
         [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
             uint32_t uin = 0, op = 0;
             if (!ParseNumber(a[2], uin) || !ParseNumber(a[3], op) || op > 255) return std::nullopt;
             uint32_t by = 0;
             if (a.size() == 5 && !ParseNumber(a[4], by)) return "err kick";
             Bytes p = s.Head(g);
             Put32(p, uin);
             Put8(p, uint8_t(op));
             // Operations 1 and 3 carry the uin that acted and an empty text between the operation
             // and the blob. For other values the fifth word is still checked but not sent.
             if (op == 1 || op == 3) {
                 Put32(p, by);
                 PutText(p, "");
             }
             PutBlob16(p, {});
             s.PushToMembers(g, kSysMemExit, p);
             if (g.members.erase(uin)) s.Push(uin, g.cfg.uin, kSysMemExit, p);
             return "ok";
         }},
        {"request", 4, 5,
         [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
             uint32_t from = 0;
             if (!ParseNumber(a[2], from)) return std::nullopt;
             Bytes blob;
             if (a.size() == 5 && !HexArg(a[4], blob)) return "err hex";
             // The same payload as a kind 1 request in Ack, but from any uin and in any join mode.
             // No member is added.
             Bytes p = s.Head(g);
             Put32(p, from);
             PutText(p, s.EventText(Blanks(a[3])));
             PutBlob16(p, {});
             PutBlob16(p, blob);
             for (const auto& [uin, m] : g.members)
                 if (s.IsAdmin(g, uin)) s.Push(uin, g.cfg.uin, s.EventSub(kSysRequireUtf, kSysRequire), p);
             return "ok";
         }},
        {"invite", 4, 5,
         [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
             uint32_t from = 0, to = 0;
             if (!ParseNumber(a[2], from) || !ParseNumber(a[3], to)) return std::nullopt;
             // Used unless a fifth word replaces it; "-" there sends an empty blob.
             Bytes blob{'I', 'N', 'V'};
             if (a.size() == 5 && !HexArg(a[4], blob)) return "err hex";
             // Recorded as in sub-command 2, so the invited client can answer with kind 12 or 13.
             // The inviter may be any uin here.
             g.invited.insert(to);
             Bytes p = s.Head(g);
             Put8(p, 1);
             Put32(p, from);
             Put32(p, to);
             PutText(p, s.EventText(g.cfg.name));
             PutBlob16(p, blob);
             PutBlob16(p, {});
             s.Push(to, g.cfg.uin, s.EventSub(kSysMgrInviteUtf, kSysMgrInvite), p);
             return "ok";
         }},
        {"accept", 4, 4, answerJoin},
        {"reject", 5, 5, answerJoin},
        {"push", 5, 5,
         [](GroupServer& s, const Words& a, Group& g) -> VerbReply {
             uint32_t to = 0, code = 0;
             // The code must fit 16 bits because it is narrowed below. The payload is sent as
             // given, so this verb can also produce malformed or unknown events.
             if (!ParseNumber(a[2], to) || !ParseNumber(a[3], code) || code > 0xFFFF) return std::nullopt;
             Bytes payload;
             if (!HexArg(a[4], payload)) return "err hex";
             s.Push(to, g.cfg.uin, uint16_t(code), payload);
             return "ok";
         }},
    };
    if (VerbReply reply = kVerbs.Run(*this, args)) return *reply;
    // Every other line names a group first.
    Group* g = args.size() >= 2 ? groupOf(*this, args[1]) : nullptr;
    if (!g) return "err no group";
    return kGroupVerbs.Run(*this, args, *g).value_or("err unknown");
}

}  // namespace localsvc
