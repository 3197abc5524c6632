/*
 * Answers the buddy commands of signed-in clients and pushes status changes to the accounts that
 * list a user. OnRequest deciphers a body, notes it, and either keeps it while its command is held
 * or passes it to AnswerNow, where Answer picks the handler that builds the reply. Handlers draw
 * on the server's own copies of the accounts and buddy configuration, which remark requests and
 * control lines change at run time. StatusOf is the one source of a user's visible status, for
 * replies and pushes alike. The session map and the announced set work together so that a user's
 * coming and going are pushed once per stay, not once per connection.
 */
#include "tools/localsvc/buddy_server.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "engine/base/md5.h"
#include "tools/localsvc/headpic_server.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

using wire::Put16;
using wire::Put32;
using wire::Put8;
using wire::PutText8;
using wire::PutZeros;
using wire::Reader;
using wire::FromWord;
using wire::ToWord;

namespace {

enum : uint16_t {
    kCmdTeam = 1,
    kCmdStatus = 39,
    kCmdDetail = 60,
    kCmdRemark = 62,
    kCmdVas = 101,
    kCmdLongNick = 103,
    kCmdStatusPush = 129,
    kCmdHead = 293,
    kCmdBase = 294,
    kCmdBlack = 421,
    kCmdReverse = 2047,
};

constexpr uint16_t kOffline = 20;
constexpr uint16_t kOnline = 10;
constexpr uint16_t kInvisible = 40;
constexpr uint16_t kClientVersion = 3881;
// Team compares the client's number with this one. The team lists do not change after
// construction, so a fixed number is enough.
constexpr uint32_t kTeamSeq = 1;
// Wire bytes 1, 0, 0, 127: the address "127.0.0.1" once the client reads them backwards.
constexpr uint32_t kHeadServer = 0x0100007F;

// The address as on the wire: 127.0.0.1 while online.
void PutWireIP(Bytes& out, uint16_t status) {
    const uint8_t ip[4] = {127, 0, 0, 1};
    // Zeros keep the field at four bytes. An invisible user gets them too, because StatusOf has
    // already turned its status into offline.
    for (uint8_t b : ip) Put8(out, status == kOffline ? 0 : b);
}

}  // namespace

// Both configuration members are copies, so changes made by clients or control lines stay inside
// this server and never reach the caller's config.
BuddyServer::BuddyServer(CsServer& cs, SigninServer& signin, const ServiceConfig& config)
    : m_cs(cs), m_signin(signin), m_accounts(config), m_cfg(config.buddy) {}

// Sorting has to come first, as unique drops only neighbouring duplicates. The order also matters
// to callers: Status searches it by uin, while Vas and BaseInfo hand out positions in it that must
// mean the same on the next request. An unknown owner has no buddies.
std::vector<uint32_t> BuddyServer::BuddiesOf(uint32_t owner) const {
    std::vector<uint32_t> out;
    if (const Account* a = m_accounts.FindByUin(owner)) out = a->buddies;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Returns a copy; an unknown user gets the defaults, which include status 20, and no entry is
// created.
BuddyProfile BuddyServer::Profile(uint32_t uin) const {
    auto it = m_cfg.profiles.find(uin);
    return it == m_cfg.profiles.end() ? BuddyProfile() : it->second;
}

// A nickname in the profile wins over the account's; a user with neither a profile nickname nor an
// account is named by number, such as "user12345".
std::string BuddyServer::Nick(uint32_t uin) const {
    auto it = m_cfg.profiles.find(uin);
    if (it != m_cfg.profiles.end() && !it->second.nick.empty()) return it->second.nick;
    if (const Account* a = m_accounts.FindByUin(uin)) return a->nick;
    return "user" + std::to_string(uin);
}

// The sign-in server is asked first, so a status set by a control line counts only while the user
// is signed out, and then it beats the profile's. A signed-in user whose own status is still 0
// shows as online.
uint16_t BuddyServer::StatusOf(uint32_t uin) const {
    uint8_t own = 0;
    if (m_signin.AccountStatus(uin, own)) {
        // An invisible user shows as offline to others.
        if (own == kInvisible) return kOffline;
        return own ? own : kOnline;
    }
    auto set = m_statusSet.find(uin);
    if (set != m_statusSet.end()) return set->second;
    return Profile(uin).status;
}

// Configured bytes are taken as they are, even if empty. Otherwise the flags follow from the
// profile: a long nickname sets bit 6 and a head time sets bit 12, so a user with both gets 0x40,
// 0x10.
Bytes BuddyServer::VasOf(uint32_t uin) const {
    BuddyProfile p = Profile(uin);
    if (p.hasVas) return p.vas;
    Bytes v(2, 0);
    if (!p.longNick.empty()) v[0] |= 1 << 6;
    if (p.headTime) v[1] |= 1 << 4;  // bit 12
    return v;
}

void BuddyServer::AppendStatusEntry(Bytes& out, uint32_t uin) const {
    // Read once, so that the address and the status in the entry agree. The entry has a fixed
    // length of 42 bytes, which matters because Status sends entries without a count or a length.
    const uint16_t status = StatusOf(uin);
    Put32(out, uin);
    Put8(out, 0);
    PutWireIP(out, status);
    Put16(out, 0);
    Put16(out, status);
    Put16(out, kClientVersion);
    Put8(out, 0);
    Put32(out, 0);
    Put8(out, 0);
    Put8(out, 0);
    PutZeros(out, 9);
    Put32(out, Profile(uin).flags);
    Put16(out, 0);
    Put8(out, 0);
    Put16(out, 0);
    Put16(out, 0);
}

// ---- requests ----

bool BuddyServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    // False means the command is not one of these. From here on the result is true even when no
    // reply goes out.
    switch (cp.cmd) {
        case kCmdTeam: case kCmdStatus: case kCmdDetail: case kCmdRemark: case kCmdVas: case kCmdLongNick:
        case kCmdHead: case kCmdBase: case kCmdBlack: case kCmdReverse:
            break;
        default:
            return false;
    }
    uint32_t uin = 0;
    Key16 key;
    // Without a signed-in user and key, or with a body that does not decipher, the request is
    // dropped silently.
    if (!m_signin.SessionUin(session, uin) || !m_signin.SessionKey(session, key)) return true;
    auto plain = Decipher(cp.body, key);
    if (!plain) return true;
    // Stored before the hold check, so the "last" control command also shows a request that is
    // still being kept.
    m_last[cp.cmd] = *plain;
    m_sessionUin[session] = uin;
    // The account's first question about its buddies: it is online now.
    if (m_announced.insert(uin).second) PushStatus(uin);
    // The deciphered body is kept with the packet, so releasing it later needs no second
    // deciphering. The online push above has gone out by now, held or not.
    if (m_hold.count(cp.cmd)) {
        m_kept.push_back({session, uin, cp, *plain, faults});
        return true;
    }
    AnswerNow(session, uin, cp, *plain, faults);
    return true;
}

void BuddyServer::AnswerNow(int session, uint32_t uin, const ClientPacket& cp, const Bytes& plain, uint32_t faults) {
    Key16 key;
    // The key is fetched again because a held request may be released long after it arrived; if
    // the session no longer has one, the request is dropped.
    if (!m_signin.SessionKey(session, key)) return;
    Bytes out;
    // A handler may have written part of out before finding the body too short. Returning false
    // discards that part, and neither a reply nor a count results.
    if (Answer({session, uin, cp, plain}, out)) {
        m_cs.Reply(session, cp, out, key, faults);
        ++m_answered[cp.cmd];
    }
}

void BuddyServer::OnSessionClosed(int session) {
    auto it = m_sessionUin.find(session);
    if (it == m_sessionUin.end()) return;
    const uint32_t uin = it->second;
    // Removed before the scan, so the closing session does not count as another one of the same
    // user. Only when no other is left is the user's departure pushed.
    m_sessionUin.erase(it);
    for (const auto& [id, u] : m_sessionUin)
        if (u == uin) return;
    m_announced.erase(uin);
    PushStatus(uin);
}

void BuddyServer::OnAccountStatus(uint32_t uin) {
    if (m_signin.SessionsOf(uin).empty()) {
        // Logged out: the offline push goes now, not again when the
        // connection closes.
        for (auto it = m_sessionUin.begin(); it != m_sessionUin.end();)
            it = it->second == uin ? m_sessionUin.erase(it) : std::next(it);
        // Forgetting the user lets its first request after the next sign-in announce it again.
        m_announced.erase(uin);
    }
    PushStatus(uin);
}

bool BuddyServer::Answer(const Request& rq, Bytes& out) {
    switch (rq.cp.cmd) {
        case kCmdTeam: return Team(rq, out);
        case kCmdStatus: return Status(rq, out);
        case kCmdDetail: return Detail(rq, out);
        case kCmdRemark: return Remark(rq, out);
        case kCmdVas: return Vas(rq, out);
        case kCmdLongNick: return LongNick(rq, out);
        case kCmdHead: return HeadInfo(rq, out);
        case kCmdBase: return BaseInfo(rq, out);
        // The lookup creates an empty book for an account without one, so such an account gets an
        // empty page instead of no reply.
        case kCmdBlack: return PagedList(rq, m_cfg.books[rq.uin].blacks, out);
        case kCmdReverse: return PagedList(rq, m_cfg.books[rq.uin].reverse, out);
        default: return false;
    }
}

bool BuddyServer::Team(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint8_t sub, one;
    uint32_t seq;
    if (!r.U8(sub) || !r.U8(one) || !r.U32(seq)) return false;
    Put8(out, sub);
    // A client that already holds this number gets only a 1 and keeps its list; any other number
    // brings the full list with the number to remember.
    if (seq == kTeamSeq) {
        Put8(out, 1);
        return true;
    }
    Put8(out, 0);
    Put32(out, kTeamSeq);
    Put16(out, 0);
    const auto& teams = m_cfg.books[rq.uin].teams;
    for (size_t i = 0; i < teams.size(); ++i) {
        Put8(out, teams[i].no);
        // The position in configuration order goes out next to the team's own number, as the two
        // may differ.
        Put8(out, uint8_t(i));
        PutText8(out, teams[i].name);
    }
    return true;
}

bool BuddyServer::Status(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint8_t sub;
    uint32_t start;
    if (!r.U8(sub) || !r.U32(start)) return false;
    std::vector<uint32_t> buddies = BuddiesOf(rq.uin);
    // The start uin itself is included, so the next request has to begin above the last uin
    // received. With 250 buddies and pages of 100, the replies hold 100, 100 and 50 entries, and
    // only the last carries the flag 1.
    auto from = std::lower_bound(buddies.begin(), buddies.end(), start);
    const size_t left = size_t(buddies.end() - from);
    const size_t n = std::min<size_t>(left, m_cfg.pages.status);
    Put8(out, n == left ? 1 : 0);
    for (size_t i = 0; i < n; ++i) AppendStatusEntry(out, *(from + ptrdiff_t(i)));
    return true;
}

bool BuddyServer::Detail(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint16_t sub, pkg, count;
    uint32_t uin;
    if (!r.U16(sub) || !r.U32(uin) || !r.U16(pkg) || !r.Skip(20) || !r.U16(count)) return false;
    std::vector<uint16_t> tags;
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t t;
        if (!r.U16(t)) return false;
        tags.push_back(t);
    }
    BuddyProfile p = Profile(uin);
    // Returns false for a tag the user has no value for, which leaves the field out of the reply.
    // Nickname, gender, age and face come from their own profile members, the rest from the
    // details map.
    auto value = [&](uint16_t tag, Bytes& v) {
        std::string text;
        switch (tag) {
            case 20002: text = Nick(uin); break;
            case 20009: v = {p.gender}; return true;
            case 20037: v = {p.age}; return true;
            case 20015: {
                // The face goes out as decimal text of three times its number, closed by a zero
                // byte: face 5 becomes "15" and a zero, three bytes.
                text = std::to_string(unsigned(p.face) * 3);
                v.assign(text.begin(), text.end());
                v.push_back(0);
                return true;
            }
            default: {
                auto it = p.details.find(tag);
                if (it == p.details.end()) return false;
                v = it->second;
                return true;
            }
        }
        v.assign(text.begin(), text.end());
        return true;
    };
    // Only the first tags are answered; the others are sent back so the client can ask for them in
    // the next package. With 30 tags and 12 per package, 18 go back.
    const size_t inPackage = std::min<size_t>(tags.size(), m_cfg.pages.detail);
    Put16(out, sub);
    Put8(out, 0);
    Put32(out, uin);
    Put16(out, uint16_t(pkg + 1));
    Put16(out, uint16_t(tags.size() - inPackage));
    for (size_t i = inPackage; i < tags.size(); ++i) Put16(out, tags[i]);
    // Built apart because the field count stands in front of the fields and is known only after
    // the tags without a value have been skipped.
    Bytes fields;
    uint16_t nFields = 0;
    for (size_t i = 0; i < inPackage; ++i) {
        Bytes v;
        if (!value(tags[i], v)) continue;
        Put16(fields, tags[i]);
        Put16(fields, uint16_t(v.size()));
        wire::PutBytes(fields, v);
        ++nFields;
    }
    Put16(out, nFields);
    wire::PutBytes(out, fields);
    return true;
}

bool BuddyServer::Remark(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint8_t sub;
    if (!r.U8(sub)) return false;
    // A reference into the live configuration: a remark set here is seen by later requests and by
    // the "remark" control command.
    auto& remarks = m_cfg.books[rq.uin].remarks;
    Put8(out, sub);
    if (sub == 104) {
        uint8_t page;
        if (!r.U8(page)) return false;
        const size_t size = m_cfg.pages.remark, from = size_t(page) * size;
        auto it = remarks.begin();
        // Pages count from 0. The clamp keeps the iterator from moving past the end, so a page
        // beyond the last one is answered as empty and final. With 120 remarks and pages of 50,
        // page 2 starts at entry 100 and holds 20.
        std::advance(it, std::min(from, remarks.size()));
        Bytes entries;
        size_t n = 0;
        for (; it != remarks.end() && n < size; ++it, ++n) {
            Put32(entries, it->first);
            PutText8(entries, it->second);
        }
        // Whether this is the last page shows only after the loop, yet the flag precedes the
        // entries, hence the separate buffer.
        Put8(out, it == remarks.end() ? 1 : 0);
        wire::PutBytes(out, entries);
        return true;
    }
    if (sub == 105) {
        uint32_t uin;
        std::string text;
        if (!r.U32(uin) || !r.Text8(text)) return false;
        // An empty text deletes the remark, so a later query finds none instead of an empty one.
        if (text.empty())
            remarks.erase(uin);
        else
            remarks[uin] = text;
        Put8(out, 0);
        return true;
    }
    if (sub == 111) {
        uint32_t uin, zero;
        if (!r.U32(uin) || !r.U32(zero)) return false;
        Put8(out, 0);
        auto it = remarks.find(uin);
        // Without a remark the reply ends after the result byte.
        if (it != remarks.end()) {
            Put32(out, uin);
            PutText8(out, it->second);
        }
        return true;
    }
    return false;
}

bool BuddyServer::Vas(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint8_t sub;
    uint16_t pos;
    if (!r.U8(sub) || !r.U16(pos)) return false;
    std::vector<uint32_t> buddies = BuddiesOf(rq.uin);
    const size_t from = std::min<size_t>(pos, buddies.size());
    const size_t to = std::min(buddies.size(), from + m_cfg.pages.vas);
    Put8(out, 1);
    // The position to ask for next, or 0xFFFF once the list is done. 450 buddies in pages of 200
    // give 200, 400 and then 0xFFFF; a position past the end gives no entries and 0xFFFF.
    Put16(out, to == buddies.size() ? 0xFFFF : uint16_t(to));
    Put8(out, 2);
    for (size_t i = from; i < to; ++i) {
        Bytes v = VasOf(buddies[i]);
        // Each entry has exactly two flag bytes, so configured flags of another length are cut or
        // filled with zeros.
        v.resize(2, 0);
        Put32(out, buddies[i]);
        wire::PutBytes(out, v);
    }
    return true;
}

bool BuddyServer::LongNick(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint8_t sub;
    uint16_t count;
    if (!r.U8(sub) || !r.U16(count)) return false;
    std::vector<uint32_t> uins;
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t uin, seq;
        if (!r.U32(uin) || !r.U32(seq)) return false;
        // Users without a long nickname are dropped here, before the page limit is applied, so
        // they take up no room in the page.
        if (!Profile(uin).longNick.empty()) uins.push_back(uin);
    }
    Put8(out, sub);
    Put8(out, 0);
    const size_t n = std::min<size_t>(uins.size(), m_cfg.pages.lnick);
    // Names the last uin sent when more are waiting, and 0 when all fit. Indexing n - 1 relies on
    // a page size of at least 1, which the configuration parser enforces.
    Put32(out, n < uins.size() ? uins[n - 1] : 0);
    for (size_t i = 0; i < n; ++i) {
        Put32(out, uins[i]);
        Put32(out, 1);
        PutText8(out, Profile(uins[i]).longNick);
    }
    return true;
}

bool BuddyServer::HeadInfo(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint16_t sub;
    uint8_t one;
    uint32_t zero;
    if (!r.U16(sub) || !r.U8(one) || !r.U32(zero)) return false;
    Put16(out, sub);
    Put8(out, 0);
    Put32(out, 0);
    if (sub == 7) {
        uint16_t count;
        if (!r.U8(one) || !r.U16(count)) return false;
        Put8(out, 0);
        Put32(out, 0);
        Put8(out, 0);
        Bytes entries;
        uint16_t n = 0;
        for (uint16_t i = 0; i < count; ++i) {
            uint32_t uin;
            if (!r.U32(uin)) return false;
            uint32_t ts = HeadPicStore::Get().Time(uin, Profile(uin).headTime);
            // Users without a time stamp are left out, so the count can be smaller than the number
            // asked for and is written only after the loop.
            if (!ts) continue;
            Put32(entries, uin);
            Put32(entries, ts);
            Put32(entries, 0);
            ++n;
        }
        Put16(out, n);
        wire::PutBytes(out, entries);
        Put32(out, 0);
        return true;
    }
    if (sub == 2 || sub == 5) {
        uint8_t count;
        if (!r.U8(count)) return false;
        Put8(out, 0);
        // The count is sent before the entries are built, so every uin asked for must produce one;
        // a user without a picture gets a hash length of 0.
        Put8(out, count);
        for (uint8_t i = 0; i < count; ++i) {
            uint8_t o, type;
            uint32_t uin;
            if (!r.U8(o) || !r.U32(uin) || !r.U8(type)) return false;
            const uint32_t ts = HeadPicStore::Get().Time(uin, Profile(uin).headTime);
            Put32(out, uin);
            Put16(out, 1);
            Put8(out, type);
            // A user without a custom picture has no hash.
            Bytes hash = HeadPicStore::Get().Hash(uin, ts, type);
            Put8(out, uint8_t(hash.size()));
            wire::PutBytes(out, hash);
            Put32(out, 0);
            Put8(out, 0);
        }
        const Bytes sign = {0x5A, 0x17, 0xC0, 0xDE, 0x01, 0x02, 0x03, 0x04};
        Put16(out, uint16_t(sign.size()));
        wire::PutBytes(out, sign);
        Put32(out, kHeadServer);
        Put32(out, kHeadServer);
        Put32(out, 0);
        return true;
    }
    return false;
}

bool BuddyServer::BaseInfo(const Request& rq, Bytes& out) {
    Reader r(rq.body);
    uint8_t sub, zero;
    uint16_t two, pos, z2;
    if (!r.U8(sub) || !r.U8(zero) || !r.Skip(6) || !r.U16(two) || !r.U16(pos) || !r.U16(z2)) return false;
    std::vector<uint32_t> buddies = BuddiesOf(rq.uin);
    const size_t from = std::min<size_t>(pos, buddies.size());
    const size_t to = std::min(buddies.size(), from + m_cfg.pages.base);
    Bytes area;
    for (size_t i = from; i < to; ++i) {
        const uint32_t uin = buddies[i];
        BuddyProfile p = Profile(uin);
        Bytes e;
        Put32(e, uin);
        Put16(e, p.face);
        Put8(e, p.age);
        Put8(e, p.gender);
        PutText8(e, Nick(uin));
        Put32(e, p.flags);
        // The length byte covers the entry but not itself. Each entry is built separately because
        // its nickname makes the size vary.
        Put8(area, uint8_t(e.size()));
        wire::PutBytes(area, e);
    }
    Put8(out, 1);
    Put8(out, 0);
    PutZeros(out, 6);
    Put16(out, 2);
    // Works as in Vas: the position after the last entry sent, or 0xFFFF when no buddies remain.
    Put16(out, to == buddies.size() ? 0xFFFF : uint16_t(to));
    Put16(out, 0);
    Put16(out, uint16_t(area.size()));
    wire::PutBytes(out, area);
    return true;
}

bool BuddyServer::PagedList(const Request& rq, const std::vector<uint32_t>& list, Bytes& out) {
    Reader r(rq.body);
    uint8_t one, page;
    uint32_t seq;
    if (!r.U8(one) || !r.U32(seq) || !r.U8(page)) return false;
    const size_t size = m_cfg.pages.list;
    // Rounds up: 250 uins at 100 a page make 3 pages. An empty list still has one page, so asking
    // for page 1 succeeds with no entries. The division needs a page size above 0.
    const size_t pages = std::max<size_t>(1, (list.size() + size - 1) / size);
    Put8(out, 0);
    // Pages count from 1 here, unlike those of the remarks. A page outside the range gets result 2
    // with a message, not silence.
    if (page < 1 || page > pages) {
        Put8(out, 2);
        const std::string msg = "no such page";
        Put16(out, uint16_t(msg.size()));
        out.insert(out.end(), msg.begin(), msg.end());
        return true;
    }
    const size_t from = (page - 1) * size, to = std::min(list.size(), from + size);
    Put8(out, 0);
    Put8(out, 1);
    Put32(out, 1);
    Put8(out, uint8_t(pages));
    Put8(out, page);
    Put8(out, uint8_t(to - from));
    for (size_t i = from; i < to; ++i) Put32(out, list[i]);
    return true;
}

// ---- pushes ----

void BuddyServer::PushStatus(uint32_t uin) {
    // The body matches an entry of AppendStatusEntry byte for byte; the zeros are merely written
    // in larger runs, 16 before the flags and 7 after them.
    const uint16_t status = StatusOf(uin);
    Bytes push;
    Put32(push, uin);
    Put8(push, 0);
    PutWireIP(push, status);
    Put16(push, 0);
    Put16(push, status);
    Put16(push, kClientVersion);
    PutZeros(push, 16);
    Put32(push, Profile(uin).flags);
    Put32(push, 0);
    Put16(push, 0);
    Put8(push, 0);
    for (const Account& a : m_accounts.accounts) {
        // The user's own account is skipped even if it lists itself.
        if (a.uin == uin || std::find(a.buddies.begin(), a.buddies.end(), uin) == a.buddies.end()) continue;
        for (int session : m_signin.SessionsOf(a.uin)) {
            Key16 key;
            uint16_t seq = 0;
            // Each session has its own key, so the same body is sent separately to each. The
            // counter goes up per session reached: one change seen by three sessions adds 3.
            if (m_signin.SessionKey(session, key) && m_cs.PushTo(session, kCmdStatusPush, push, key, false, seq))
                ++m_pushes;
        }
    }
}

// ---- control ----

std::string BuddyServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err empty";
    uint32_t v = 0, v2 = 0;
    // Arguments that fail these checks match no later command either, so the answer is "err
    // unknown".
    if (a[0] == "status" && a.size() == 3 && ParseNumber(a[1], v) && ParseNumber(a[2], v2) && v2 <= 0xFFFF) {
        m_statusSet[v] = uint16_t(v2);
        // The push takes its value from StatusOf, so for a signed-in user it carries the session's
        // status, not the number just set.
        PushStatus(v);
        return "ok";
    }
    if (a[0] == "remark" && a.size() == 3 && ParseNumber(a[1], v) && ParseNumber(a[2], v2)) {
        auto& remarks = m_cfg.books[v].remarks;
        auto it = remarks.find(v2);
        return it == remarks.end() ? "err none" : "ok " + ToWord(it->second);
    }
    // A user without a profile gets one with default values. Nothing is pushed; clients see the
    // new name when they next ask.
    if ((a[0] == "nick" || a[0] == "lnick") && a.size() == 3 && ParseNumber(a[1], v)) {
        (a[0] == "nick" ? m_cfg.profiles[v].nick : m_cfg.profiles[v].longNick) = FromWord(a[2]);
        return "ok";
    }
    if (a[0] == "pushes") return "ok " + std::to_string(m_pushes);
    if (a[0] == "hold" && a.size() == 3 && ParseNumber(a[1], v) && v <= 0xFFFF && (a[2] == "on" || a[2] == "off")) {
        if (a[2] == "on") {
            m_hold.insert(uint16_t(v));
            return "ok";
        }
        m_hold.erase(uint16_t(v));
        // The matching requests leave m_kept before any is answered, so the list is not being
        // walked while replies go out, and their arrival order is kept.
        std::vector<Kept> now;
        for (auto it = m_kept.begin(); it != m_kept.end();) {
            if (it->cp.cmd == v) {
                now.push_back(std::move(*it));
                it = m_kept.erase(it);
            } else {
                ++it;
            }
        }
        for (const Kept& k : now) AnswerNow(k.session, k.uin, k.cp, k.plain, k.faults);
        // Counts the requests released, including those AnswerNow dropped without a reply.
        return "ok " + std::to_string(now.size());
    }
    if (a[0] == "held" && a.size() == 2 && ParseNumber(a[1], v)) {
        size_t n = 0;
        for (const Kept& k : m_kept) n += k.cp.cmd == v;
        return "ok " + std::to_string(n);
    }
    if (a[0] == "answered" && a.size() == 2 && ParseNumber(a[1], v)) {
        auto it = m_answered.find(uint16_t(v));
        return "ok " + std::to_string(it == m_answered.end() ? 0 : it->second);
    }
    if (a[0] == "last" && a.size() == 2 && ParseNumber(a[1], v)) {
        auto it = m_last.find(uint16_t(v));
        if (it == m_last.end()) return "err none";
        // An empty body is shown as "-", so the answer still has a second word.
        return "ok " + (it->second.empty() ? std::string("-") : ToHex(it->second));
    }
    return "err unknown";
}

}  // namespace localsvc
