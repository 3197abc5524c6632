// picture_peer: one client of the picture tests in a process of its own. It
// starts the engine on a data folder whose "IPConfig.cfg" points at
// localsvc, prints "ready", and answers one line per control line:
//
//   login UIN PASSWORD        sign in ("ok"; the outcome comes as an event)
//   buddy UIN                 put a uin in the buddy list
//   groupfile PORT            the group-file servers are 127.0.0.1:PORT
//   stage PATH                "ok NEWPATH": a copy named by its digest (as pictures are)
//   send TO KIND PATH...      a message with a text and one picture element of
//                             KIND (5 offline, 6 group) per path; TO "g" + uin for a group
//   cancelsend K              cancels the Kth picture of the last message sent
//   auto on|off               pictures of messages that come are fetched at once (on)
//   accept N | cancel N       the Nth picture element that came (from 0)
//   paths                     "ok N PATH|PATH..." of the picture elements that came
//   events                    "ok N EV|EV|..." the events since the last call
//   quit
//
// Events: "login CODE", "came FROM KIND COUNT" (a message with COUNT picture
// elements), "start", "progress" (once per transfer), "complete R", "result R".
// With PICTURE_PEER_LOG set the engine log goes to stderr.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/storage/infocenter.h"
#include "engine/transfer/grouppic.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"

namespace {

using testsupport::PeerU8;

bool IsPicture(const tag_msg_elem* e) { return e->dwKind == MSG_ELEM_OFFLINEPIC || e->dwKind == MSG_ELEM_GROUPPIC; }

struct Came {
    ZRMSG::tagMsgPacket* packet;
    tag_msg_elem* elem;
};

class PeerNotify : public testsupport::EnginePeerNotify<> {
public:
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override { return Add("result " + std::to_string(r)); }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        if (p->uSenderUin == GetSelfUin()) return true;
        std::vector<Came> mine;
        uint32_t kind = 0;
        for (tag_msg_elem* e : p->arElems)
            if (IsPicture(e)) {
                p->AddRefRdLock();
                mine.push_back({p, e});
                kind = e->dwKind;
            }
        if (mine.empty()) return true;
        bool fetch;
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_came.insert(m_came.end(), mine.begin(), mine.end());
            fetch = m_auto;
        }
        Add("came " + std::to_string(p->uSenderUin) + " " + std::to_string(kind) + " " + std::to_string(mine.size()));
        if (fetch)
            for (const Came& c : mine) GetIMEngine()->RecvFile(c.packet, c.elem);
        return true;
    }
    bool OnTransferStart(ZRMSG::tagMsgPacket*, tag_msg_elem*) override { return Add("start"); }
    bool OnTransferProgress(ZRMSG::tagMsgPacket*, tag_msg_elem* e, uint32_t, uint32_t, uint32_t, uint32_t) override {
        {
            std::lock_guard<std::mutex> g(m_mu);
            for (tag_msg_elem* x : m_progressed)
                if (x == e) return true;
            m_progressed.push_back(e);
        }
        return Add("progress");
    }
    bool OnTransferComplete(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint8_t r) override {
        return Add("complete " + std::to_string(r));
    }
    std::string Paths() {
        std::lock_guard<std::mutex> g(m_mu);
        std::string out = "ok " + std::to_string(m_came.size());
        for (size_t i = 0; i < m_came.size(); ++i)
            out += (i ? "|" : " ") + PeerU8(static_cast<tag_msg_elem_basepic*>(m_came[i].elem)->strPath);
        return out;
    }
    bool CameAt(size_t i, Came& out) {
        std::lock_guard<std::mutex> g(m_mu);
        if (i >= m_came.size()) return false;
        out = m_came[i];
        return true;
    }
    void SetAuto(bool on) {
        std::lock_guard<std::mutex> g(m_mu);
        m_auto = on;
    }

private:
    std::vector<Came> m_came;  // one reference on the packet each, kept for the run
    std::vector<tag_msg_elem*> m_progressed;
    bool m_auto = true;
};

PeerNotify g_notify;
ZRMSG::tagMsgPacket* g_lastSent = nullptr;  // kept for the run

using testsupport::PeerNumber;

std::string Stage(const std::string& path) {
    tag_st_stru16 name;
    if (!GetFileHashName(path.c_str(), name)) return "err unreadable";
    std::string to = path.substr(0, path.find_last_of('/') + 1) + tag_st_str(name).c_str() + ".jpg";
    std::ifstream in(path, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
    return "ok " + to;
}

std::string Command(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (op == "stage" && w.size() == 2) return Stage(w[1]);
    if (op == "groupfile" && w.size() == 2) {
        SetGroupFileServers({{"127.0.0.1", uint16_t(PeerNumber(w[1]))}});
        return "ok";
    }
    if (op == "send" && w.size() >= 4) {
        const bool group = w[1][0] == 'g';
        const uint32_t kind = uint32_t(PeerNumber(w[2]));
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = GetSelfUin();
        p->uReceiverUin = PeerNumber(group ? w[1].substr(1) : w[1]);
        p->dwKind = group ? 1 : 0;
        auto* t = new tag_msg_elem_text();
        t->strText = tag_st_stru16(u"pictures", -1);
        p->AddElem(t);
        for (size_t i = 3; i < w.size(); ++i) {
            tag_msg_elem_basepic* e = kind == MSG_ELEM_GROUPPIC ? static_cast<tag_msg_elem_basepic*>(new tag_msg_elem_grouppic())
                                                                : new tag_msg_elem_offlinepic();
            e->strPath = tag_st_stru16(w[i].c_str(), -1);
            p->AddElem(e);
        }
        if (g_lastSent) g_lastSent->UnlockRelease();
        g_lastSent = p;
        p->AddRefRdLock();
        GetIMEngine()->SendMsg(p);
        return "ok";
    }
    if (op == "cancelsend" && w.size() == 2 && g_lastSent) {
        size_t k = size_t(PeerNumber(w[1])), seen = 0;
        for (tag_msg_elem* e : g_lastSent->arElems)
            if (IsPicture(e) && seen++ == k) return GetIMEngine()->CancelFileTransfer(g_lastSent, e) ? "ok" : "err";
        return "err no such picture";
    }
    if (op == "auto" && w.size() == 2) {
        g_notify.SetAuto(w[1] == "on");
        return "ok";
    }
    if ((op == "accept" || op == "cancel") && w.size() == 2) {
        Came c;
        if (!g_notify.CameAt(size_t(PeerNumber(w[1])), c)) return "err no such picture";
        bool ok = op == "accept" ? GetIMEngine()->RecvFile(c.packet, c.elem)
                                 : GetIMEngine()->CancelFileTransfer(c.packet, c.elem);
        return ok ? "ok" : "err refused";
    }
    if (op == "paths") return g_notify.Paths();
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PICTURE_PEER_LOG"))
        IMLogSetHook([](int level, const char* module, const char* text) {
            std::fprintf(stderr, "LOG %d %s %s\n", level, module, text);
        });
    return testsupport::RunEnginePeer("picture_peer", argc, argv, &g_notify,
                                      [](const std::vector<std::string>& w, const std::string&) { return Command(w); });
}
