// media_peer: one client of the head-picture and voice-clip tests in a
// process of its own. It starts the engine against localsvc, prints
// "ready", and answers one line per control line:
//
//   login UIN PASSWORD   sign in ("ok"; the outcome comes as an event)
//   buddy UIN            put a uin in the buddy list
//   http PORT            head pictures and custom-head uploads go to 127.0.0.1:PORT
//   upload PATH          the own custom head (through the engine object)
//   refreshhead UIN      ask the service for the user's head picture again
//   headfile UIN         "ok PATH" of the user's stored head picture
//   sendtalk UIN PATH    a message with one voice clip to the uin
//   talks                "ok N FROM:PATH ..." the clips announced so far
//   fetch N              fetch the Nth clip announced (from 0)
//   ticket               "ok yes|no": a type-17 ticket is cached
//   events               "ok N EV|EV|..." the events since the last call
//   quit
//
// Events: "login CODE", "head UIN", "uploadhead R", "talk FROM NAME",
// "start", "complete R", "result R".
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/base/log.h"
#include "engine/contacts/buddyengine.h"
#include "engine/signin/extcmd.h"
#include "engine/storage/infocenter.h"
#include "engine/transfer/customhead.h"
#include "engine/transfer/headpic.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"

namespace {

using testsupport::PeerU8;
using testsupport::PeerNumber;

class PeerNotify : public testsupport::EnginePeerNotify<> {
public:
    ~PeerNotify() override {
        for (auto* p : m_talks) p->UnlockRelease();
    }
    bool OnHeadInfoChange(const UinList& uins) override {
        for (uint64_t u : uins) Add("head " + std::to_string(u));
        return true;
    }
    bool OnUploadCustomHeadResut(uint8_t r, const tag_st_stru16&) override {
        return Add("uploadhead " + std::to_string(r));
    }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override { return Add("result " + std::to_string(r)); }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        if (p->arElems.v.empty() || p->arElems.v[0]->dwKind != MSG_ELEM_TALK) return true;
        auto* t = static_cast<tag_msg_elem_talk*>(p->arElems.v[0]);
        p->AddRefRdLock();
        std::string path = PeerU8(t->strPath);
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_talks.push_back(p);
        }
        return Add("talk " + std::to_string(p->uSenderUin) + " " + path.substr(path.find_last_of('/') + 1));
    }
    bool OnTransferStart(ZRMSG::tagMsgPacket*, tag_msg_elem*) override { return Add("start"); }
    bool OnTransferComplete(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint8_t r) override {
        return Add("complete " + std::to_string(r));
    }
    std::string Talks() {
        std::lock_guard<std::mutex> g(m_mu);
        std::string out = "ok " + std::to_string(m_talks.size());
        for (auto* p : m_talks)
            out += " " + std::to_string(p->uSenderUin) + ":" +
                   PeerU8(static_cast<tag_msg_elem_talk*>(p->arElems.v[0])->strPath);
        return out;
    }
    ZRMSG::tagMsgPacket* TalkAt(size_t i) {
        std::lock_guard<std::mutex> g(m_mu);
        return i < m_talks.size() ? m_talks[i] : nullptr;
    }

private:
    std::vector<ZRMSG::tagMsgPacket*> m_talks;
};

PeerNotify g_notify;

std::string Command(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (op == "http" && w.size() == 2) {
        const uint16_t port = uint16_t(PeerNumber(w[1]));
        testsupport::RunOnCore([&] {
            GetHeadPicPullCenter()->SetServerPort(port);
            const std::string host = "127.0.0.1:" + std::to_string(port);
            GetCustomHeadUploadMgr()->SetUploadServers(host, host);
        });
        return "ok";
    }
    if (op == "upload" && w.size() == 2) {
        tag_st_customhead_file* f = tag_st_customhead_file::CreateInstance();
        f->cPicKind = 1;
        f->strPicPath[0] = tag_st_stru16(w[1].c_str(), -1);
        GetIMEngine()->UploadCustomHead(f);
        f->UnlockRelease();
        return "ok";
    }
    if (op == "refreshhead" && w.size() == 2) {
        bool ok = false;
        const uint64_t uin = PeerNumber(w[1]);
        testsupport::RunOnCore([&] { ok = GetBuddyEngine()->UpdateOneHeadInfo(uin); });
        return ok ? "ok" : "err refresh";
    }
    if (op == "headfile" && w.size() == 2) {
        tag_user_info* u = nullptr;
        GetIMEngine()->GetUserInfo(PeerNumber(w[1]), &u);
        if (!u) return "err none";
        std::string path = PeerU8(u->strHPATH);
        u->UnlockRelease();
        return "ok " + path;
    }
    if (op == "sendtalk" && w.size() == 3) {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        testsupport::RunOnCore([&] { p->uSenderUin = GetSelfUin(); });
        p->uReceiverUin = PeerNumber(w[1]);
        auto* e = new tag_msg_elem_talk();
        e->strPath = tag_st_stru16(w[2].c_str(), -1);
        p->AddElem(e);
        bool ok = GetIMEngine()->SendMsg(p);
        p->UnlockRelease();
        return ok ? "ok" : "err send";
    }
    if (op == "talks") return g_notify.Talks();
    if (op == "fetch" && w.size() == 2) {
        ZRMSG::tagMsgPacket* p = g_notify.TalkAt(size_t(PeerNumber(w[1])));
        if (!p) return "err no such clip";
        return GetIMEngine()->RecvFile(p, p->arElems.v[0]) ? "ok" : "err refused";
    }
    if (op == "ticket") {
        bool has = false;
        testsupport::RunOnCore([&] {
            tag_st_buf t;
            has = GetExtCmdHelper()->GetCachedTicket(t, TICKET_SIG17) && !t.IsEmpty();
        });
        return has ? "ok yes" : "ok no";
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    // MEDIA_PEER_LOG=1 copies the engine log to stderr.
    if (std::getenv("MEDIA_PEER_LOG"))
        IMLogSetHook([](int level, const char* module, const char* text) {
            std::fprintf(stderr, "[%d %s] %s\n", level, module, text);
        });
    return testsupport::RunEnginePeer("media_peer", argc, argv, &g_notify,
                                      [](const std::vector<std::string>& w, const std::string&) { return Command(w); });
}
