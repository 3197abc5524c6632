// onlinepic_peer: one client of the custom-face tests in a process of its
// own. It starts the engine on a data folder whose "IPConfig.cfg" points at
// localsvc, prints "ready", and answers one line per control line:
//
//   login UIN PASSWORD     sign in ("ok"; the outcome comes as an event)
//   buddy UIN              put a uin in the buddy list
//   face SRC EXT           copies SRC into the picture folder under its
//                          digest name: "ok NAME"
//   picdir                 "ok DIR" the picture folder
//   send UIN NAME...       a buddy message with a text and one picture
//                          element per name (from the picture folder)
//   fetch                  asks the engine for every picture of the messages came
//   ask UIN NAME           asks the uin for a picture no message offered
//   relay PORT             the long connections' relay server on 127.0.0.1
//   events                 "ok N EV|EV|..." the events since the last call
//   quit
//
// Events: "login CODE", "came FROM PICS", "complete R NAME", "result R".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/peer/tcprelaychn.h"
#include "engine/signin/login.h"
#include "engine/storage/infocenter.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"

namespace {

using testsupport::PeerU8;
std::string NameOf(const tag_st_stru16& path) {
    const std::string p = PeerU8(path);
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

class PeerNotify : public testsupport::EnginePeerNotify<> {
public:
    ~PeerNotify() override {
        for (auto* p : m_came) p->UnlockRelease();
        for (auto* p : m_asked) p->UnlockRelease();
    }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override { return Add("result " + std::to_string(r)); }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        size_t pics = 0;
        for (tag_msg_elem* e : p->arElems) pics += e->dwKind == MSG_ELEM_PIC;
        if (!pics) return true;
        p->AddRefRdLock();
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_came.push_back(p);
        }
        return Add("came " + std::to_string(p->uSenderUin) + " " + std::to_string(pics));
    }
    bool OnTransferComplete(ZRMSG::tagMsgPacket*, tag_msg_elem* e, uint8_t r) override {
        return Add("complete " + std::to_string(r) + " " + NameOf(static_cast<tag_msg_elem_pic*>(e)->strPath));
    }
    std::vector<ZRMSG::tagMsgPacket*> Came() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_came;
    }
    void Keep(ZRMSG::tagMsgPacket* p) {
        std::lock_guard<std::mutex> g(m_mu);
        m_asked.push_back(p);
    }

private:
    std::vector<ZRMSG::tagMsgPacket*> m_came;
    std::vector<ZRMSG::tagMsgPacket*> m_asked;
};

PeerNotify g_notify;

using testsupport::PeerNumber;

std::string PicPath(const std::string& name) {
    std::string out;
    testsupport::RunOnCore([&] {
        tag_st_str path;
        if (GetInfoCenter()->GetPicPath(name.c_str(), uint32_t(name.size()), path)) out = path.c_str();
    });
    return out;
}

tag_msg_elem_pic* Pic(const std::string& name) {
    auto* e = new tag_msg_elem_pic();
    e->strPath = tag_st_stru16(PicPath(name).c_str(), -1);
    return e;
}

std::string Command(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (op == "face" && w.size() == 3) {
        tag_st_stru16 hash;
        if (!GetFileHashName(w[1].c_str(), hash)) return "err hash";
        const std::string name = PeerU8(hash) + w[2];
        const std::string dest = PicPath(name);
        if (dest.empty()) return "err path";
        std::ifstream in(w[1], std::ios::binary);
        std::ofstream(dest, std::ios::binary) << in.rdbuf();
        return "ok " + name;
    }
    if (op == "picdir") {
        const std::string p = PicPath("x.gif");
        return "ok " + p.substr(0, p.size() - 5);
    }
    if (op == "send" && w.size() >= 3) {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        testsupport::RunOnCore([&] { p->uSenderUin = GetSelfUin(); });
        p->uReceiverUin = PeerNumber(w[1]);
        auto* t = new tag_msg_elem_text();
        t->strText = tag_st_stru16("faces", -1);
        p->AddElem(t);
        for (size_t i = 2; i < w.size(); ++i) p->AddElem(Pic(w[i]));
        GetIMEngine()->SendMsg(p);
        p->UnlockRelease();
        return "ok";
    }
    if (op == "fetch") {
        size_t n = 0;
        for (ZRMSG::tagMsgPacket* p : g_notify.Came())
            for (tag_msg_elem* e : p->arElems)
                if (e->dwKind == MSG_ELEM_PIC) n += GetIMEngine()->RecvFile(p, e);
        return "ok " + std::to_string(n);
    }
    if (op == "ask" && w.size() == 3) {
        // As if a message of the uin had offered the name.
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = PeerNumber(w[1]);
        testsupport::RunOnCore([&] { p->uReceiverUin = GetSelfUin(); });
        p->AddElem(Pic(w[2]));
        g_notify.Keep(p);
        return GetIMEngine()->RecvFile(p, p->arElems.v[0]) ? "ok" : "err refused";
    }
    if (op == "relay" && w.size() == 2) {
        tagTcpRelayConfig cfg;
        cfg.strHost1 = cfg.strHost2 = "127.0.0.1";
        cfg.wPort = uint16_t(PeerNumber(w[1]));
        SetTcpRelayConfig(cfg);
        return "ok";
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    // CAMVALE_PEER_LOG=1: the engine log on stderr, for a failing run.
    if (std::getenv("CAMVALE_PEER_LOG"))
        IMLogSetHook([](int level, const char* module, const char* text) {
            if (level <= 2) std::fprintf(stderr, "[%s] %s\n", module, text);
        });
    return testsupport::RunEnginePeer("onlinepic_peer", argc, argv, &g_notify,
                                      [](const std::vector<std::string>& w, const std::string&) { return Command(w); });
}
