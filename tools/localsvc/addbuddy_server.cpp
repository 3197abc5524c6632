/*
 * Answers the add-buddy, user lookup, question, validate-code and temporary-message requests of
 * signed-in sessions. OnRequest deciphers a body with the session key, records it, picks a handler
 * and sends the handler's bytes back under the same key. The steps of a flow are tied by tokens
 * that are recomputed from the service secret, not stored: a validate check yields the key an add
 * must carry, and a right answer yields a second one. Requests with a message wait in m_pending
 * until the target answers in the new or old style. The signature handlers record in m_sources
 * where two users met, and OnTempMsg reads it back.
 */
#include "tools/localsvc/addbuddy_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/base/md5.h"
#include "tools/localsvc/validate_server.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

namespace {

using wire::Put16;
using wire::Put32;
using wire::Put8;
using wire::PutBytes;
using wire::PutText8;
using wire::Reader;

// These numbers are also the keys of m_result, m_silent, m_count and m_last, so control commands
// name a command by them.
enum : uint16_t {
    kCmdOldAdd = 11,
    kCmdGroupCmd = 2,
    kCmdVerify = 167,
    kCmdAdd = 168,
    kCmdValidate = 174,
    kCmdQuestion = 183,
    kCmdWebSig = 224,
    kCmdTempMsg = 226,
    kCmdFind = 277,
};

// Splits the fields of an old-style answer and ends the text in old notices 2 to 4.
constexpr uint8_t kSep = 0x1F;
// Lower uin 4, higher uin 4, generation 4 and token 8 make 20 bytes; the fixed offsets in CheckC2C
// and OnWebSig rely on this layout.
constexpr size_t kC2CLen = 20;
// Bytes of the CC message in front of its body.
constexpr size_t kCCHeadLen = 40;
constexpr uint16_t kSubTempUtf = 141;

// The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Text(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

// The length field has 16 bits, so the buffer must stay below 65536 bytes or the length no longer
// matches what follows.
void PutBuf16(Bytes& b, const Bytes& v) {
    Put16(b, uint16_t(v.size()));
    PutBytes(b, v);
}
void PutText16(Bytes& b, const std::string& s) {
    Put16(b, uint16_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// False when the length or the announced bytes are missing; n is used only after it was read.
bool Buf16(Reader& r, Bytes& out) {
    uint16_t n;
    return r.U16(n) && r.Take(n, out);
}
bool Text16(Reader& r, std::string& out) {
    Bytes b;
    if (!Buf16(r, b)) return false;
    out.assign(b.begin(), b.end());
    return true;
}
// High byte first, so 00 00 01 02 gives 258. There is no bounds check: callers must test the size
// before they call.
uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

// The server, sign-in and config objects are held by reference and must outlive this one. Both
// callbacks are called without a test for empty, so both must be set.
AddBuddyServer::AddBuddyServer(CsServer& cs, SigninServer& signin, const ServiceConfig& cfg, SysMsgOut sys,
                               OldSysMsgOut old)
    : m_cs(cs), m_signin(signin), m_cfg(cfg), m_sys(std::move(sys)), m_old(std::move(old)) {}

// Plain text, for example "zrs:10001" for uin 10001; OnWebSig takes it apart again for kind 1.
Bytes AddBuddyServer::OutsideSig(uint32_t uin) {
    const std::string s = "zrs:" + std::to_string(uin);
    return Bytes(s.begin(), s.end());
}

// The first 8 bytes of the MD5 over secret, label, a and b. The label keeps a token made for one
// purpose from passing for another, and the order of a and b counts: (asker, target) differs from
// (target, asker).
Bytes AddBuddyServer::Token(const char* label, uint32_t a, uint32_t b) const {
    Bytes in = m_cfg.secret;
    in.insert(in.end(), label, label + std::strlen(label));
    Put32(in, a);
    Put32(in, b);
    uint8_t d[16];
    MD5Digest(d, in.data(), uint32_t(in.size()));
    return Bytes(d, d + 8);
}

// Sorting the pair gives both users the same signature: 500 and 200 in either order give 200, 500,
// generation, token. The generation stands in clear for CheckC2C to read and is also part of the
// token's label, so changing the clear number breaks the token.
Bytes AddBuddyServer::C2CSig(uint32_t a, uint32_t b) const {
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    Bytes sig;
    Put32(sig, lo);
    Put32(sig, hi);
    Put32(sig, m_generation);
    PutBytes(sig, Token(("c2c" + std::to_string(m_generation)).c_str(), lo, hi));
    return sig;
}

// The token is checked with the generation the signature itself carries, not the current one. That
// is how a genuine but old signature is told from a false one: with m_generation at 2, a signature
// made under 1 gives 9, while a wrong pair or token gives 4.
uint8_t AddBuddyServer::CheckC2C(const Bytes& sig, uint32_t a, uint32_t b) const {
    if (sig.size() != kC2CLen) return 4;
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    if (Get32(sig, 0) != lo || Get32(sig, 4) != hi) return 4;
    const uint32_t gen = Get32(sig, 8);
    const Bytes mac = Token(("c2c" + std::to_string(gen)).c_str(), lo, hi);
    if (!std::equal(mac.begin(), mac.end(), sig.begin() + 12)) return 4;
    return gen == m_generation ? 0 : 9;
}

// After the signature come two lengths that each count the bytes behind them: 4 single bytes and
// six 32-bit values make 28, and the second length field itself makes it 30.
Bytes AddBuddyServer::SigBlock(const Bytes& sig, uint8_t ct, uint8_t svt, uint32_t peer) const {
    Bytes b;
    PutBuf16(b, sig);
    Put16(b, 30);
    Put16(b, 28);
    for (uint8_t v : {ct, svt, uint8_t(1), uint8_t(0)}) Put8(b, v);
    for (uint32_t v : {uint32_t(std::time(nullptr)), 3600u, 0u, peer, 0x10u, 0u}) Put32(b, v);
    return b;
}

// Handlers call this after working out their own result and before writing the reply, so a forced
// byte also steers what follows it. A forced 0 can therefore reach a success branch whose usual
// conditions do not hold, which is why some branches test their data again.
uint8_t AddBuddyServer::Forced(uint16_t cmd, uint8_t natural) const {
    auto it = m_result.find(cmd);
    return it == m_result.end() ? natural : it->second;
}

bool AddBuddyServer::InGroup(uint32_t uin, uint32_t group) const {
    const Account* a = m_cfg.FindByUin(uin);
    return a && std::find(a->groups.begin(), a->groups.end(), group) != a->groups.end();
}

// False leaves the packet alone; true means it was taken, even if no reply goes out.
bool AddBuddyServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    switch (cp.cmd) {
        case kCmdOldAdd:
        case kCmdGroupCmd:
        case kCmdVerify:
        case kCmdAdd:
        case kCmdValidate:
        case kCmdQuestion:
        case kCmdWebSig:
        case kCmdTempMsg:
        case kCmdFind:
            break;
        default:
            return false;
    }
    uint32_t me = 0;
    Key16 key;
    // Without a uin and key the body cannot be read. Commands owned here are then dropped without
    // a reply, but the group command is handed back because its sub-command is unknown.
    if (!m_signin.SessionUin(session, me) || !m_signin.SessionKey(session, key)) return cp.cmd != kCmdGroupCmd;
    auto plain = Decipher(cp.body, key);
    if (!plain) return cp.cmd != kCmdGroupCmd;
    // Only the signature sub-commands of the group command are answered here.
    if (cp.cmd == kCmdGroupCmd && (plain->empty() || ((*plain)[0] != 115 && (*plain)[0] != 60))) return false;
    // Recorded before the silent test, so "count" and "last" also show requests that get no reply.
    ++m_count[cp.cmd];
    m_last[cp.cmd] = *plain;
    if (m_silent.count(cp.cmd)) return true;
    Bytes reply;
    switch (cp.cmd) {
        case kCmdOldAdd: reply = OnOldAddBuddy(me, *plain); break;
        case kCmdGroupCmd: reply = OnGroupSig(me, *plain); break;
        case kCmdVerify: reply = OnVerificationType(me, *plain); break;
        case kCmdAdd: reply = OnAddBuddy(me, *plain); break;
        case kCmdValidate: reply = OnValidateCode(me, *plain); break;
        case kCmdQuestion: reply = OnQuestion(me, *plain); break;
        case kCmdWebSig: reply = OnWebSig(me, *plain); break;
        case kCmdTempMsg: reply = OnTempMsg(me, *plain); break;
        // Only the find command can get here, since the first switch let no other unlisted one
        // through.
        default: reply = OnFindUser(*plain); break;
    }
    m_cs.Reply(session, cp, reply, key, faults);
    return true;
}

// ---- 174 ----

Bytes AddBuddyServer::OnValidateCode(uint32_t me, const Bytes& body) {
    // A body too short for its fixed fields, or with another sub-command, gets just the
    // sub-command byte back, or 0 when even that is missing.
    Reader r(body);
    uint8_t sub = 0;
    uint16_t type = 0;
    uint32_t uin = 0;
    if (!r.U8(sub)) return {0};
    if ((sub != 1 && sub != 2) || !r.U16(type) || !r.U32(uin)) return {sub};
    Bytes out{sub, 0, 0};
    if (sub == 1) {
        // Type 10 gives 0 whether pictures are on or off; type 1 gives 0 with pictures on and 1
        // with them off; other types give 2.
        uint8_t result = type == 10 || (type == 1 && m_picture) ? 0 : type == 1 ? 1 : 2;
        result = Forced(kCmdValidate, result);
        Put8(out, result);
        if (result == 0 && type == 10) PutBuf16(out, Token("digit", me, uin));
        if (result == 0 && type != 10) {
            const std::string png = ValidateServer::MakePicture(m_code);
            PutBuf16(out, Bytes(png.begin(), png.end()));
        }
        if (result == 1) PutText16(out, "no picture today");
        return out;
    }
    std::string key, text;
    const bool well = Text16(r, key) && Text16(r, text);
    // The first text only has to be non-empty; the second is compared with the code without regard
    // to case, so "abcd" matches "ABCD".
    uint8_t result = well && type == 1 && !key.empty() && Lower(text) == Lower(m_code) ? 0 : 1;
    result = Forced(kCmdValidate, result);
    Put8(out, result);
    // OnAddBuddy recomputes this same token for (asker, target) and compares it in sub-commands 0,
    // 2 and 16.
    if (result == 0) PutBuf16(out, Token("vkey", me, uin));
    return out;
}

// ---- 277 and 167 ----

Bytes AddBuddyServer::OnFindUser(const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    const Account* a = nullptr;
    std::string account;
    // Sub-command 3 looks up by number and 2 by account text; anything else leaves the account
    // null and ends in result 1.
    if (r.U8(sub) && sub == 3) {
        uint32_t uin = 0;
        if (r.U32(uin)) a = m_cfg.FindByUin(uin);
    } else if (sub == 2 && r.Text8(account)) {
        a = m_cfg.FindByText(account);
    }
    uint8_t result = a ? 0 : 1;
    result = Forced(kCmdFind, result);
    Bytes out{sub, result};
    // The account is tested as well because a forced 0 may come with no account, and the record
    // below reads from it.
    if (result != 0 || !a) {
        Put32(out, 1);
        PutText8(out, "no such user");
        return out;
    }
    PutBuf16(out, {});
    Put16(out, 1);
    // Built apart because its length goes in front, in one byte, so the record must stay within
    // 255 bytes.
    Bytes record;
    Put32(record, a->uin);
    Put16(record, 0);
    Put32(record, 0);
    PutText8(record, a->nick);
    Put16(record, 0);
    Put8(record, 2);
    PutText8(record, a->email.empty() ? a->nick : a->email);
    Put8(out, uint8_t(record.size()));
    PutBytes(out, record);
    PutBuf16(out, {});
    if (sub == 2) PutText8(out, account);
    return out;
}

Bytes AddBuddyServer::OnVerificationType(uint32_t me, const Bytes& body) {
    Reader r(body);
    uint32_t uin = 0;
    r.U32(uin);
    Bytes out;
    Put32(out, uin);
    // An unknown uin is tested first and gives 153; the asker's own uin gives 1. The verification
    // type follows only on result 0.
    uint8_t result = !m_cfg.FindByUin(uin) ? 153 : uin == me ? 1 : 0;
    result = Forced(kCmdVerify, result);
    Put8(out, result);
    if (result == 0) Put8(out, m_cfg.addbuddy.RuleOf(uin).type);
    if (result != 0 && result != 153) PutText8(out, "that is you");
    return out;
}

// ---- 183 ----

Bytes AddBuddyServer::OnQuestion(uint32_t me, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    uint16_t one = 0;
    uint32_t uin = 0;
    if (!r.U8(sub)) return {0};
    // Here the uin follows the sub-command directly, while 7 and 8 carry a 16-bit value before it,
    // so this case must be read first.
    if (sub == 16) {
        r.U32(uin);
        const AddBuddyRule& rule = m_cfg.addbuddy.RuleOf(uin);
        uint8_t result = rule.type == 4 ? 0 : 1;
        result = Forced(kCmdQuestion, result);
        Bytes out{16, result};
        if (result != 0) {
            Put32(out, 1);
            PutText16(out, "no questions");
            return out;
        }
        // Questions go out numbered from 1, without their answers; the count is a single byte.
        Put8(out, uint8_t(rule.questions.size()));
        for (size_t i = 0; i < rule.questions.size(); ++i) {
            Put8(out, uint8_t(i + 1));
            PutText8(out, rule.questions[i].first);
        }
        return out;
    }
    if ((sub != 7 && sub != 8) || !r.U16(one) || !r.U32(uin)) return {sub};
    const AddBuddyRule& rule = m_cfg.addbuddy.RuleOf(uin);
    Bytes out{sub, 0, 1};
    if (sub == 7) {
        uint8_t result = rule.type == 3 ? 0 : 1;
        result = Forced(kCmdQuestion, result);
        Put8(out, result);
        // A forced 0 can meet a rule without questions; an empty text then stands in for the first
        // one.
        if (result == 0) PutText8(out, rule.questions.empty() ? "" : rule.questions[0].first);
        return out;
    }
    std::string answer;
    const bool well = r.Text8(answer);
    // Only the first question counts, and case is ignored in the answer.
    uint8_t result =
        well && rule.type == 3 && !rule.questions.empty() && Lower(answer) == Lower(rule.questions[0].second) ? 0 : 1;
    result = Forced(kCmdQuestion, result);
    Put8(out, result);
    // Sub-command 16 of OnAddBuddy wants this token together with the validate key, both for the
    // same asker and target.
    if (result == 0) PutBuf16(out, Token("answer", me, uin));
    return out;
}

// ---- 168 and 11 ----

Bytes AddBuddyServer::OnAddBuddy(uint32_t me, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0, one = 0, team = 0;
    uint32_t uin = 0;
    Bytes lead, key, answerKey, inner;
    std::string text;
    // Returns the result after forcing along with the reply, so the callers' side effects follow
    // the byte the client really sees. It reads sub and uin by reference, at the time of the call.
    auto answer = [&](uint8_t result, const std::string& why) {
        result = Forced(kCmdAdd, result);
        Bytes out{sub};
        Put32(out, uin);
        Put8(out, result);
        if (result != 0) PutText16(out, why);
        return std::make_pair(result, out);
    };
    if (!r.U8(sub) || !r.U32(uin) || !Buf16(r, lead)) return answer(1, "broken").second;
    if (!m_cfg.FindByUin(uin)) return answer(1, "no such user").second;
    const AddBuddyRule& rule = m_cfg.addbuddy.RuleOf(uin);
    const Bytes vkey = Token("vkey", me, uin);
    switch (sub) {
        case 0: {
            // The chain reads the fields in wire order and stops at the first one missing; the key
            // is compared only once everything was read.
            const bool ok = Buf16(r, key) && r.U8(one) && r.U8(team) && Buf16(r, inner) && key == vkey;
            auto [result, out] = answer(ok && rule.type == 0 ? 0 : 2, "verification needed");
            if (result == 0) Added(uin, me);
            return out;
        }
        case 2: {
            const bool ok = Buf16(r, key) && r.U8(one) && r.U8(team) && r.Text8(text) && Buf16(r, inner) && key == vkey;
            // Type 4 is accepted here too, since its answers arrive as the request message.
            auto [result, out] = answer(ok && (rule.type == 1 || rule.type == 4) ? 0 : 2, "verification needed");
            if (result == 0) {
                // Stored under (requester, target); a repeated request replaces the earlier team
                // and text.
                m_pending[{me, uin}] = Request{team, text};
                bool old = false;
                uint16_t kind = 0;
                Bytes notice;
                NoticeBody(m_oldStyle ? "old2" : "187", text, team, old, kind, notice);
                if (old)
                    m_old(uin, kind, me, notice);
                else
                    m_sys(uin, me, kind, notice);
            }
            return out;
        }
        case 16: {
            // Both tokens are needed: the one from the validate check and the one from the right
            // answer.
            const bool ok = Buf16(r, key) && Buf16(r, answerKey) && r.U8(one) && r.U8(team) && Buf16(r, inner) &&
                            key == vkey && answerKey == Token("answer", me, uin);
            auto [result, out] = answer(ok && rule.type == 3 ? 0 : 2, "wrong answer");
            if (result == 0) Added(uin, me);
            return out;
        }
        case 3:
        case 4:
        case 5: {
            if (sub == 3) r.U8(team);
            if (sub == 5) r.Text8(text);
            // The roles are swapped here: the sender is the target, and uin is the requester. If
            // 100 asked 200, then 200 answers with uin 100 and finds the entry (100, 200).
            auto it = m_pending.find({uin, me});
            auto [result, out] = answer(it != m_pending.end() ? 0 : 3, "no request");
            // A forced 0 may come without a request, and erasing the end iterator is undefined. A
            // forced failure leaves the request pending.
            if (result == 0 && it != m_pending.end()) {
                // Copied before the erase, which invalidates the iterator. The notice carries the
                // team the requester chose, not one from this answer.
                const uint8_t asked = it->second.team;
                m_pending.erase(it);
                bool old = false;
                uint16_t kind = 0;
                Bytes notice;
                NoticeBody(sub == 3 ? "188" : sub == 4 ? "189" : "190", text, asked, old, kind, notice);
                m_sys(uin, me, kind, notice);
            }
            return out;
        }
        default:
            return answer(1, "unknown").second;
    }
}

Bytes AddBuddyServer::OnOldAddBuddy(uint32_t me, const Bytes& body) {
    const std::string text(body.begin(), body.end());
    const size_t sep = text.find(char(kSep));
    uint32_t uin = 0;
    auto reply = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    // Needs a number, the separator and at least one character after it, which makes the read of
    // the action below valid.
    if (sep == std::string::npos || sep + 1 >= text.size() || !ParseNumber(text.substr(0, sep), uin))
        return reply("1\x1F" "broken");
    const char action = text[sep + 1];
    auto it = m_pending.find({uin, me});
    if (it == m_pending.end()) return reply("1\x1F" "no request");
    const uint8_t team = it->second.team;
    m_pending.erase(it);
    bool old = false;
    uint16_t kind = 0;
    Bytes notice;
    // '0' accepts; any other character counts as a refusal.
    if (action == '0') {
        NoticeBody("old3", std::to_string(team), team, old, kind, notice);
    } else {
        // With "100", separator, "1", separator, "busy", sep is 3, the action is at 4, the second
        // separator at 5 and the reason starts at 6. Without the second separator the reason is
        // empty.
        const std::string reason = sep + 2 < text.size() && text[sep + 2] == char(kSep) ? text.substr(sep + 3) : "";
        NoticeBody("old4", reason, team, old, kind, notice);
    }
    // Goes out as an old system message whatever m_oldStyle says; that mode only affects how
    // requests are announced.
    m_old(uin, kind, me, notice);
    return reply("0\x1F" "done");
}

void AddBuddyServer::Added(uint32_t to, uint32_t from) {
    bool old = false;
    uint16_t kind = 0;
    Bytes notice;
    NoticeBody("186", "", 0, old, kind, notice);
    m_sys(to, from, kind, notice);
}

// The kind decides both outputs: "old2" sets old and gives sub 2, "187" clears old and gives sub
// 187. Callers need old to choose between m_old and m_sys, as the two bodies differ in layout. An
// unknown kind returns false, and the outputs should then not be used.
bool AddBuddyServer::NoticeBody(const std::string& kind, const std::string& text, uint8_t team, bool& old,
                                uint16_t& sub, Bytes& b) {
    b.clear();
    old = kind.rfind("old", 0) == 0;
    uint32_t n = 0;
    if (!ParseNumber(old ? kind.substr(3) : kind, n)) return false;
    sub = uint16_t(n);
    // Written with PutBuf16 this leaves just a 16-bit zero length.
    const Bytes none;
    if (old) {
        switch (sub) {
            case 1: return true;
            case 2:
            case 3:
            case 4:
                // The text has no length in front here, so the separator marks its end.
                b.insert(b.end(), text.begin(), text.end());
                Put8(b, kSep);
                PutBuf16(b, none);
                return true;
            case 40:
                PutText8(b, "S");
                PutBuf16(b, none);
                return true;
            case 41:
                PutText8(b, text);
                Put8(b, 0);
                PutBuf16(b, none);
                return true;
            case 42:
                Put8(b, 0);
                PutBuf16(b, none);
                return true;
            case 43:
                Put8(b, team);
                PutBuf16(b, none);
                return true;
            case 44:
                PutText8(b, text);
                Put8(b, team);
                PutBuf16(b, none);
                return true;
            default: return false;
        }
    }
    switch (sub) {
        case 186:
            b = {0, 0, 0, 0, 0, 0};
            PutBuf16(b, none);
            PutBuf16(b, none);
            return true;
        case 187:
            Put8(b, 0);
            PutText8(b, text);
            b.insert(b.end(), {0, 0, 0, 0, 0});
            PutBuf16(b, none);
            PutBuf16(b, none);
            return true;
        case 188:
        case 189:
            Put8(b, 0);
            Put8(b, team);
            PutBuf16(b, none);
            return true;
        case 190:
            Put8(b, 0);
            PutText8(b, text);
            PutBuf16(b, none);
            return true;
        case 191:
            Put8(b, 0);
            // A fixed text, as in old kind 40; the text argument is not used for these two.
            PutText8(b, "S");
            b.insert(b.end(), {0, 0, 0, 0});
            PutBuf16(b, none);
            PutBuf16(b, none);
            return true;
        default: return false;
    }
}

// ---- temporary sessions ----

Bytes AddBuddyServer::OnGroupSig(uint32_t me, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0, source = 0;
    uint32_t group = 0, value = 0, source2 = 0, peer = 0;
    r.U8(sub);
    // OnRequest lets only 115 and 60 through, so whatever is not 115 below is 60.
    if (sub == 115) {
        // An unknown peer fails as well, because InGroup is false for a uin without an account.
        const bool ok = r.U32(group) && r.U32(peer) && InGroup(me, group) && InGroup(peer, group);
        uint8_t result = ok ? 0 : 1;
        result = Forced(kCmdGroupCmd, result);
        Bytes out{115, result};
        if (result != 0) {
            wire::PutBytes(out, Bytes{'n', 'o', 't', ' ', 'i', 'n'});
            return out;
        }
        // The key is sorted so that either user finds the entry later. Only the group is set,
        // which keeps what a discussion may have stored for the same pair.
        m_sources[{std::min(me, peer), std::max(me, peer)}].group = group;
        // The second number is 0 for a group and 1 for a discussion; OnTempMsg uses the value the
        // client sends there to choose the meeting place it reports.
        PutBytes(out, SigBlock(C2CSig(me, peer), 0, 0, peer));
        Put32(out, group);
        Put32(out, 0);
        return out;
    }
    const bool ok = r.U8(source) && r.U32(value) && r.U32(source2) && r.U32(peer) && m_cfg.FindByUin(peer);
    uint8_t result = ok ? 0 : 1;
    result = Forced(kCmdGroupCmd, result);
    Bytes out{60, result};
    if (result != 0) {
        wire::PutBytes(out, Bytes{'n', 'o'});
        return out;
    }
    Source& met = m_sources[{std::min(me, peer), std::max(me, peer)}];
    met.source = source;
    met.source2 = source2;
    PutBytes(out, SigBlock(C2CSig(me, peer), 0, 1, peer));
    Put8(out, source);
    Put32(out, 0);
    Put32(out, source2);
    return out;
}

Bytes AddBuddyServer::OnWebSig(uint32_t me, const Bytes& body) {
    Reader r(body);
    uint8_t ct = 0, svt = 0, kind = 0;
    Bytes sig;
    const bool well = r.U8(ct) && r.U8(svt) && r.U8(kind) && Buf16(r, sig);
    uint32_t peer = 0;
    if (well && kind == 1) {
        const std::string s(sig.begin(), sig.end());
        // Peer 0 stands for "not found" from here on, so a bad prefix, a bad number and an unknown
        // user all end in result 1.
        if (s.rfind("zrs:", 0) != 0 || !ParseNumber(s.substr(4), peer) || !m_cfg.FindByUin(peer)) peer = 0;
    } else if (well && kind == 2 && sig.size() == kC2CLen) {
        const uint32_t lo = Get32(sig, 0), hi = Get32(sig, 4);
        // The asker must be one of the two users in the signature; otherwise other is 0 and the
        // renewal fails.
        const uint32_t other = lo == me ? hi : hi == me ? lo : 0;
        // Only 4 is refused. A stale signature gives 9 and must pass, since renewing it is the
        // point of kind 2; the reply then carries one of the current generation.
        if (other && CheckC2C(sig, me, other) != 4) peer = other;
    }
    uint8_t result = peer ? 0 : 1;
    result = Forced(kCmdWebSig, result);
    // A renewal is answered as kind 12.
    const uint8_t replyKind = kind == 2 ? 12 : kind;
    Bytes out{0, 0, replyKind, result};
    if (result != 0) {
        wire::PutBytes(out, Bytes{'b', 'a', 'd'});
        return out;
    }
    PutBytes(out, SigBlock(C2CSig(me, peer), 1, svt, peer));
    return out;
}

Bytes AddBuddyServer::OnTempMsg(uint32_t me, const Bytes& body) {
    Reader r(body);
    uint32_t self = 0, peer = 0;
    uint16_t len = 0;
    uint8_t ver = 0, ct = 0, svt = 0;
    Bytes digit, c2c, msg;
    // The order of the chain matters: what is left after both signatures is the message, so Left
    // must be asked last.
    const bool well = r.U32(self) && r.U32(peer) && r.U16(len) && r.U8(ver) && r.U8(ct) && r.U8(svt) && r.Skip(8) &&
                      Buf16(r, digit) && Buf16(r, c2c) && r.Take(r.Left(), msg);
    uint8_t result = 0;
    std::string why;
    // The first failed check decides the result, so later ones can rely on it: the peer is known
    // to exist before its signatures are compared.
    if (!well || self != me) {
        result = 2;
        why = "not you";
    } else if (!m_cfg.FindByUin(peer)) {
        result = 2;
        why = "no such user";
    } else if (digit != Token("digit", me, peer)) {
        result = 3;
        why = "digit signature";
    } else if ((result = CheckC2C(c2c, me, peer)) != 0) {
        // The result is already set to CheckC2C's own code, 4 or 9.
        why = "c2c signature";
    } else if (msg.size() < kCCHeadLen || Get32(msg, 2) != me) {
        // The message must hold its full head and name the sender in bytes 2 to 5; the size is
        // tested first so that Get32 stays inside it.
        result = 5;
        why = "not your message";
    }
    result = Forced(kCmdTempMsg, result);
    Bytes out{result};
    // The reason text goes only with results 2 to 6, so a stale signature is answered with the
    // bare byte 9.
    if (result >= 2 && result <= 6) out.insert(out.end(), why.begin(), why.end());
    if (result != 0) return out;

    // The peer hears it with the signature block in front, the sender named as
    // its peer, and for a group or discussion where they met.
    Bytes info;
    // A pair without an entry gets one with zeros, for example when the signature came from
    // OnWebSig.
    const Source met = m_sources[{std::min(me, peer), std::max(me, peer)}];
    if (svt == 0) {
        Put32(info, met.group);
    } else if (svt == 1) {
        Put8(info, met.source);
        Put32(info, 0);
        Put32(info, met.source2);
    }
    Bytes section;
    // The first length also covers the meeting place appended later: 30 + 4 = 34 for a group, 30 +
    // 9 = 39 for a discussion, and 30 for other values of svt.
    Put16(section, uint16_t(30 + info.size()));
    Put16(section, 28);
    for (uint8_t v : {ct, svt, uint8_t(1), uint8_t(0)}) Put8(section, v);
    for (uint32_t v : {uint32_t(std::time(nullptr)), 3600u, 0u, me, 0x10u, 0u}) Put32(section, v);
    Bytes head{ver, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutBuf16(head, c2c);
    PutBytes(head, section);
    PutBytes(head, info);
    // The parentheses make eight zero bytes; braces would make two bytes, 8 and 0.
    Bytes tail(8, 0);
    Put32(tail, 0);
    Put8(tail, 0);
    Bytes payload;
    // Head and tail carry their lengths, and the message runs to the end of the payload.
    PutBuf16(payload, head);
    PutBuf16(payload, tail);
    PutBytes(payload, msg);
    m_sys(peer, me, kSubTempUtf, payload);
    return out;
}

// ---- control ----

std::string AddBuddyServer::Control(const std::vector<std::string>& a) {
    // A known word with the wrong number or form of arguments mostly falls through all the tests
    // to "err unknown".
    if (a.empty()) return "err empty";
    const std::string& op = a[0];
    uint32_t v = 0, w = 0;
    if (op == "code" && a.size() == 2) {
        m_code = a[1];
        return "ok";
    }
    if (op == "picture" && a.size() == 2 && (a[1] == "on" || a[1] == "off")) {
        m_picture = a[1] == "on";
        return "ok";
    }
    if (op == "style" && a.size() == 2 && (a[1] == "new" || a[1] == "old")) {
        m_oldStyle = a[1] == "old";
        return "ok";
    }
    if (op == "stale" && a.size() == 1) {
        // Signatures handed out before carry a lower generation, so CheckC2C now answers 9 for
        // them.
        ++m_generation;
        return "ok";
    }
    if (op == "result" && a.size() == 3 && ParseNumber(a[1], v)) {
        if (a[2] == "auto") {
            m_result.erase(uint16_t(v));
            return "ok";
        }
        if (!ParseNumber(a[2], w) || w > 255) return "err result";
        m_result[uint16_t(v)] = uint8_t(w);
        return "ok";
    }
    if (op == "silent" && a.size() == 3 && ParseNumber(a[1], v) && (a[2] == "on" || a[2] == "off")) {
        if (a[2] == "on")
            m_silent.insert(uint16_t(v));
        else
            m_silent.erase(uint16_t(v));
        return "ok";
    }
    if (op == "zrs" && a.size() == 2 && ParseNumber(a[1], v)) return "ok " + ToHex(OutsideSig(v));
    // A command not seen yet answers 0, as the lookup creates an empty counter.
    if (op == "count" && a.size() == 2 && ParseNumber(a[1], v)) return "ok " + std::to_string(m_count[uint16_t(v)]);
    if (op == "last" && a.size() == 2 && ParseNumber(a[1], v)) {
        auto it = m_last.find(uint16_t(v));
        if (it == m_last.end()) return "err none";
        // A dash stands for an empty body, so the answer still has a second word.
        return "ok " + (it->second.empty() ? std::string("-") : ToHex(it->second));
    }
    if (op == "notice" && a.size() >= 4 && ParseNumber(a[1], v) && ParseNumber(a[3], w)) {
        std::string text;
        uint32_t team = 0;
        for (size_t i = 4; i < a.size(); ++i) {
            // Underscores become blanks: "text=hello_there" sends "hello there".
            if (a[i].rfind("text=", 0) == 0)
                text = Text(a[i].substr(5));
            else if (!(a[i].rfind("team=", 0) == 0 && ParseNumber(a[i].substr(5), team) && team <= 255))
                return "err notice " + a[i];
        }
        bool old = false;
        uint16_t sub = 0;
        Bytes body;
        // Must run before the message is sent, since it sets old and sub. The callbacks take their
        // arguments in different orders: m_old wants sub before the sender, m_sys after it.
        if (!NoticeBody(a[2], text, uint8_t(team), old, sub, body)) return "err kind";
        if (old)
            m_old(v, sub, w, body);
        else
            m_sys(v, w, sub, body);
        return "ok";
    }
    if (op == "pending" && a.size() == 1) {
        std::string out = "ok " + std::to_string(m_pending.size());
        // One request from 100 to 200 gives "ok 1 100>200".
        for (const auto& [pair, rq] : m_pending) out += " " + std::to_string(pair.first) + ">" + std::to_string(pair.second);
        return out;
    }
    // The generation keeps its value, so signatures made stale earlier stay stale.
    if (op == "reset" && a.size() == 1) {
        m_code = "ABCD";
        m_picture = true;
        m_oldStyle = false;
        m_result.clear();
        m_silent.clear();
        m_count.clear();
        m_last.clear();
        m_pending.clear();
        m_sources.clear();
        return "ok";
    }
    return "err unknown";
}

}  // namespace localsvc
