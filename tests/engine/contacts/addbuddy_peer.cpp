// addbuddy_peer: one client of the add-buddy and temporary-session tests in
// a process of its own. It starts the engine on a data folder whose
// "IPConfig.cfg" points at localsvc, prints "ready", and answers one line
// per control line ("_" in a text stands for a blank):
//
//   login UIN PASSWORD        sign in ("ok"; the outcome comes as an event)
//   tmp UIN TEXT [zrs=HEX|group=G|disc=S]   a message to a user in no list ("ok MSGID")
//   find UIN | prepare UIN    FindUser, PrepareAddBuddy
//   request UIN [type=N] [code=T] [key=T] [msg=T] [answer=T] [team=N] [remark=T] [clearkey]
//                             RequestAddBuddy with the last prepared record of the uin (or a fresh one)
//   accept UIN [back] [team=N] [remark=T] | refuse UIN [reason=T]
//                             answers the last add-buddy notice of the uin
//   buddies                   "ok N U,U,..." the buddy list
//   session UIN               "ok TYPE" the temporary-session type, "err none" without one
//   events                    "ok N EV|EV|..." the events since the last call
//   quit
//
// Events: "login CODE", "result MSGID R", "came FROM TEXT", "find R UIN NICK",
// "prepare R TYPE KEYLEN MSG", "request R TYPE MSG", "accept R UIN",
// "notice UIN TYPE OLD TEXT", "buddylist".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/engine/contacts/validatecode_fixture.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"

namespace {

using vctest::U8;

std::string Words(std::string text) {
    for (char& c : text)
        if (c == ' ' || c == '|' || c == ',' || c == '\n') c = '_';
    return text.empty() ? "-" : text;
}

std::string Blanks(std::string text) {
    for (char& c : text)
        if (c == '_') c = ' ';
    return text;
}

class PeerNotify : public msgtest::MsgNotify {
public:
    ~PeerNotify() override {
        for (auto& [uin, rec] : m_prepared) rec->UnlockRelease();
        for (auto& [uin, rec] : m_notices) rec->UnlockRelease();
    }
    bool OnBuddyListChange() override { return Add("buddylist"); }
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override { return Add("login " + std::to_string(code)); }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket* p, uint8_t r) override {
        return Add("result " + std::to_string(p->GetMsgId()) + " " + std::to_string(r));
    }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        return Add("came " + std::to_string(p->uSenderUin) + " " + Words(msgtest::TextOf(p)));
    }
    bool OnFindUserResult(uint8_t r, addbuddy::tag_st_finduser_result* f) override {
        return Add("find " + std::to_string(r) + " " + (f ? std::to_string(f->dwUin) + " " + Words(U8(f->strNick)) : "-"));
    }
    bool OnPrepareAddBuddyResult(uint8_t r, addbuddy::tag_st_prepareaddbuddy_info* i) override {
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (r && i) {
                auto* copy = addbuddy::tag_st_prepareaddbuddy_info::CreateInstance();
                *copy = *i;
                Keep(m_prepared[i->uUin], copy);
            }
        }
        return Add("prepare " + std::to_string(r) + " " + std::to_string(i ? i->cType : 0) + " " +
                   std::to_string(i ? i->bufKey.dwLen : 0) + " " + Words(i ? U8(i->strMsg) : ""));
    }
    bool OnRequestAddBuddyResult(uint8_t r, addbuddy::tag_st_prepareaddbuddy_info* i) override {
        return Add("request " + std::to_string(r) + " " + std::to_string(i ? i->cType : 0) + " " +
                   Words(i ? U8(i->strMsg) : ""));
    }
    bool OnAcceptAddBuddyResult(uint8_t r, addbuddy::tag_st_sysmsgaddbuddy_info* i) override {
        return Add("accept " + std::to_string(r) + " " + std::to_string(i ? i->uUin : 0));
    }
    bool OnSysMsgAddBuddy(addbuddy::tag_st_sysmsgaddbuddy_info* i) override {
        {
            std::lock_guard<std::mutex> g(m_mu);
            auto* copy = addbuddy::tag_st_sysmsgaddbuddy_info::CreateInstance();
            *copy = *i;
            Keep(m_notices[i->uUin], copy);
        }
        return Add("notice " + std::to_string(i->uUin) + " " + std::to_string(i->nNotifyMsgType) + " " +
                   std::to_string(i->cOldStyle) + " " + Words(U8(i->strText)));
    }

    std::string Take() {
        std::lock_guard<std::mutex> g(m_mu);
        std::string out = "ok " + std::to_string(m_events.size());
        for (size_t i = 0; i < m_events.size(); ++i) out += (i ? "|" : " ") + m_events[i];
        m_events.clear();
        return out;
    }
    // A copy (count 1) of the last record kept for the uin, or a fresh one.
    addbuddy::tag_st_prepareaddbuddy_info* Prepared(uint64_t uin) {
        std::lock_guard<std::mutex> g(m_mu);
        auto* out = addbuddy::tag_st_prepareaddbuddy_info::CreateInstance();
        auto it = m_prepared.find(uin);
        if (it != m_prepared.end()) *out = *it->second;
        out->uUin = uin;
        return out;
    }
    addbuddy::tag_st_sysmsgaddbuddy_info* Notice(uint64_t uin) {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = m_notices.find(uin);
        if (it == m_notices.end()) return nullptr;
        auto* out = addbuddy::tag_st_sysmsgaddbuddy_info::CreateInstance();
        *out = *it->second;
        return out;
    }

private:
    template <class T>
    static void Keep(T*& slot, T* rec) {
        if (slot) slot->UnlockRelease();
        slot = rec;
    }
    bool Add(std::string ev) {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.push_back(std::move(ev));
        return true;
    }
    std::mutex m_mu;
    std::vector<std::string> m_events;
    std::map<uint64_t, addbuddy::tag_st_prepareaddbuddy_info*> m_prepared;
    std::map<uint64_t, addbuddy::tag_st_sysmsgaddbuddy_info*> m_notices;
};

PeerNotify g_notify;

uint64_t Number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

// "key=value" words after the first n.
std::map<std::string, std::string> Options(const std::vector<std::string>& w, size_t from) {
    std::map<std::string, std::string> out;
    for (size_t i = from; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        if (eq == std::string::npos)
            out[w[i]] = "";
        else
            out[w[i].substr(0, eq)] = Blanks(w[i].substr(eq + 1));
    }
    return out;
}

std::string Command(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    IIMEngine* e = GetIMEngine();
    if (op == "login" && w.size() == 3) {
        e->Login(tag_st_stru16(w[1].c_str(), -1), tag_st_stru16(w[2].c_str(), -1), PWD_TEXT, ESTATUS_ONLINE, 0);
        return "ok";
    }
    if (op == "tmp" && w.size() >= 3) {
        ZRMSG::tagMsgPacket* p = msgtest::TextPacket(Blanks(w[2]), Number(w[1]));
        auto o = Options(w, 3);
        if (o.count("zrs")) {
            p->bufTempSig = vctest::Buf(msgtest::FromHexText(o["zrs"]));
            p->cTempServiceType = 5;
        }
        if (o.count("group")) p->dwTempGroupUin = uint32_t(Number(o["group"]));
        if (o.count("disc")) p->dwTempSource2 = uint32_t(Number(o["disc"]));
        const uint64_t id = p->GetMsgId();
        const bool ok = e->SendMsg(p);
        p->UnlockRelease();
        return ok ? "ok " + std::to_string(id) : "err refused";
    }
    if (op == "find" && w.size() == 2) return e->FindUser(Number(w[1])) ? "ok" : "err";
    if (op == "prepare" && w.size() == 2) return e->PrepareAddBuddy(Number(w[1])) ? "ok" : "err";
    if (op == "request" && w.size() >= 2) {
        addbuddy::tag_st_prepareaddbuddy_info* i = g_notify.Prepared(Number(w[1]));
        auto o = Options(w, 2);
        if (o.count("type")) i->cType = uint32_t(Number(o["type"]));
        if (o.count("code")) i->strTypedCode = vctest::T(o["code"].c_str());
        if (o.count("key")) i->strValidatecodeKey = vctest::T(o["key"].c_str());
        if (o.count("msg")) i->strMsg = vctest::T(o["msg"].c_str());
        if (o.count("answer")) i->strAnswer = vctest::T(o["answer"].c_str());
        if (o.count("team")) i->cTeam = uint8_t(Number(o["team"]));
        if (o.count("remark")) i->strRemark = vctest::T(o["remark"].c_str());
        if (o.count("clearkey")) i->bufKey.Clear();
        const bool ok = e->RequestAddBuddy(i);
        i->UnlockRelease();
        return ok ? "ok" : "err";
    }
    if ((op == "accept" || op == "refuse") && w.size() >= 2) {
        addbuddy::tag_st_sysmsgaddbuddy_info* i = g_notify.Notice(Number(w[1]));
        if (!i) return "err no notice";
        auto o = Options(w, 2);
        i->cAddBack = o.count("back") ? 1 : 0;
        if (o.count("team")) i->cTeam = uint8_t(Number(o["team"]));
        if (o.count("remark")) i->strRemark = vctest::T(o["remark"].c_str());
        if (o.count("reason")) i->strText = vctest::T(o["reason"].c_str());
        const bool ok = op == "accept" ? e->AcceptAddBuddy(i) : e->RefuseAddBuudy(i);
        i->UnlockRelease();
        return ok ? "ok" : "err";
    }
    if (op == "buddies") {
        UinList list;
        e->GetBuddyList(list);
        std::string out = "ok " + std::to_string(list.size());
        for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : " ") + std::to_string(list[i]);
        return out;
    }
    if (op == "session" && w.size() == 2) {
        uint32_t type = 0;
        return e->GetTempSessionType(Number(w[1]), type) ? "ok " + std::to_string(type) : "err none";
    }
    if (op == "events") return g_notify.Take();
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::RunEnginePeer("addbuddy_peer", argc, argv, &g_notify,
                                      [](const std::vector<std::string>& w, const std::string&) { return Command(w); });
}
