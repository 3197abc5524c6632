// offlinefile_peer: one client of the offline-file tests in a process of its
// own. It starts the engine on a data folder whose "IPConfig.cfg" points at
// localsvc, prints "ready", and answers one line per control line:
//
//   login UIN PASSWORD     sign in ("ok"; the outcome comes as an event)
//   buddy UIN              put a uin in the buddy list
//   sendfile UIN PATH      a message to the uin holding an offline file, sent
//                          through the engine object
//   sendmix UIN TEXT FACE PATH
//                          one message to the uin holding the text, the system
//                          face and the offline file, in that order
//   history UIN            "ok N ELEMS;ELEMS" the stored messages with the uin,
//                          oldest first
//   inbox DIR              the receive folder
//   offered                "ok N NAME:SIZE ..." the files offered so far, in order
//   accept N | refuse N    the Nth file offered (from 0), through the engine object
//   path N                 "ok PATH" where the Nth file offered was written
//   logout                 sign out (going offline); "login" signs in again
//   fsize BYTES | none     files this process writes may not grow past BYTES
//                          (a write past it fails, as on a full disk), or
//                          again as large as they like
//
// The files waiting for a client are listed when it signs in.
//   events                 "ok N EV|EV|..." the events since the last call
//   quit
//
// Events: "login CODE", "came FROM NAME SIZE STATE", "msg FROM ELEMS" (a
// message whose first element is no file), "start", "complete R", "result R",
// "progress" (once per transfer). ELEMS: the elements, comma-separated, as
// "text:TEXT", "face:N", "file:NAME" or "kind:N".
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/msghistory.h"
#include "engine/transfer/offlinefile.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"

namespace {

using testsupport::PeerU8;

std::string Elems(const ZRMSG::tagMsgPacket* p) {
    std::string out;
    for (const tag_msg_elem* e : p->arElems) {
        if (!out.empty()) out += ",";
        if (e->dwKind == MSG_ELEM_TEXT)
            out += "text:" + PeerU8(static_cast<const tag_msg_elem_text*>(e)->strText);
        else if (e->dwKind == MSG_ELEM_SYSFACE)
            out += "face:" + std::to_string(static_cast<const tag_msg_elem_sysface*>(e)->dwFaceId);
        else if (e->dwKind == MSG_ELEM_FILE)
            out += "file:" + PeerU8(static_cast<const tag_msg_elem_file*>(e)->strFileName);
        else
            out += "kind:" + std::to_string(e->dwKind);
    }
    return out.empty() ? "-" : out;
}

class PeerNotify : public testsupport::EnginePeerNotify<> {
public:
    ~PeerNotify() override {
        for (auto* p : m_offered) p->UnlockRelease();
    }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket*, uint8_t r) override { return Add("result " + std::to_string(r)); }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        if (p->arElems.v.empty() || p->arElems.v[0]->dwKind != MSG_ELEM_FILE)
            return Add("msg " + std::to_string(p->uSenderUin) + " " + Elems(p));
        auto* f = static_cast<tag_msg_elem_file*>(p->arElems.v[0]);
        if (f->dwState == 0) {
            p->AddRefRdLock();
            std::lock_guard<std::mutex> g(m_mu);
            m_offered.push_back(p);
        }
        return Add("came " + std::to_string(p->uSenderUin) + " " + PeerU8(f->strFileName) + " " +
                   std::to_string(f->dwFileSize) + " " + std::to_string(f->dwState));
    }
    bool OnTransferStart(ZRMSG::tagMsgPacket*, tag_msg_elem*) override {
        m_progress = false;
        return Add("start");
    }
    bool OnTransferProgress(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint32_t, uint32_t, uint32_t, uint32_t) override {
        if (m_progress) return true;
        m_progress = true;
        return Add("progress");
    }
    bool OnTransferComplete(ZRMSG::tagMsgPacket*, tag_msg_elem*, uint8_t r) override {
        return Add("complete " + std::to_string(r));
    }
    std::string Offered() {
        std::lock_guard<std::mutex> g(m_mu);
        std::string out = "ok " + std::to_string(m_offered.size());
        for (auto* p : m_offered) {
            auto* f = static_cast<tag_msg_elem_file*>(p->arElems.v[0]);
            out += " " + PeerU8(f->strFileName) + ":" + std::to_string(f->dwFileSize);
        }
        return out;
    }
    ZRMSG::tagMsgPacket* OfferedAt(size_t i) {
        std::lock_guard<std::mutex> g(m_mu);
        return i < m_offered.size() ? m_offered[i] : nullptr;
    }

private:
    std::vector<ZRMSG::tagMsgPacket*> m_offered;
    bool m_progress = false;  // core thread
};

PeerNotify g_notify;

using testsupport::PeerNumber;

std::string Command(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (op == "sendfile" && w.size() == 3) {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        testsupport::RunOnCore([&] { p->uSenderUin = GetSelfUin(); });
        p->uReceiverUin = PeerNumber(w[1]);
        auto* e = new tag_msg_elem_file();
        e->strFileName = tag_st_stru16(w[2].c_str(), -1);
        p->AddElem(e);
        const bool ok = GetIMEngine()->SendMsg(p);
        p->UnlockRelease();
        return ok ? "ok" : "err send";
    }
    if (op == "sendmix" && w.size() == 5) {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        testsupport::RunOnCore([&] { p->uSenderUin = GetSelfUin(); });
        p->uReceiverUin = PeerNumber(w[1]);
        auto* t = new tag_msg_elem_text();
        t->strText = tag_st_stru16(w[2].c_str(), -1);
        p->AddElem(t);
        auto* f = new tag_msg_elem_sysface();
        f->dwFaceId = uint32_t(PeerNumber(w[3]));
        p->AddElem(f);
        auto* e = new tag_msg_elem_file();
        e->strFileName = tag_st_stru16(w[4].c_str(), -1);
        p->AddElem(e);
        const bool ok = GetIMEngine()->SendMsg(p);
        p->UnlockRelease();
        return ok ? "ok" : "err send";
    }
    if (op == "history" && w.size() == 2) {
        const int64_t uin = int64_t(PeerNumber(w[1]));
        std::string out;
        testsupport::RunOnCore([&] {
            std::vector<ZRMSG::tagMsgPacket*> list;
            const bool ok = GetInfoCenter()->QueryHistoryMsg(
                "select * from @msgtable where @senduin=? or @recvuin=? order by rowid",
                {tagMsgQueryValue::Int(uin), tagMsgQueryValue::Int(uin)}, list);
            out = ok ? "ok " + std::to_string(list.size()) : "err query";
            for (size_t i = 0; i < list.size(); ++i) {
                out += (i ? ";" : " ") + Elems(list[i]);
                list[i]->UnlockRelease();
            }
        });
        return out;
    }
    if (op == "inbox" && w.size() == 2) {
        testsupport::RunOnCore([&] { GetOfflineFileMgr()->SetReceiveFolder(tag_st_str(w[1].c_str())); });
        return "ok";
    }
    if (op == "offered") return g_notify.Offered();
    if (op == "path" && w.size() == 2) {
        ZRMSG::tagMsgPacket* p = g_notify.OfferedAt(size_t(PeerNumber(w[1])));
        if (!p) return "err no such file";
        std::string path;
        testsupport::RunOnCore([&] { path = PeerU8(static_cast<tag_msg_elem_file*>(p->arElems.v[0])->strTargetPath); });
        return "ok " + path;
    }
    if (op == "logout") return GetIMEngine()->ChangeStatus(ESTATUS_OFFLINE) ? "ok" : "err refused";
    if (op == "fsize" && w.size() == 2) {
        // Past the bound a write fails with EFBIG instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) return "err getrlimit";
        lim.rlim_cur = w[1] == "none" ? lim.rlim_max : rlim_t(PeerNumber(w[1]));
        return ::setrlimit(RLIMIT_FSIZE, &lim) == 0 ? "ok" : "err setrlimit";
    }
    if ((op == "accept" || op == "refuse") && w.size() == 2) {
        ZRMSG::tagMsgPacket* p = g_notify.OfferedAt(size_t(PeerNumber(w[1])));
        if (!p) return "err no such file";
        tag_msg_elem* e = p->arElems.v[0];
        bool ok = op == "accept" ? GetIMEngine()->RecvFile(p, e) : GetIMEngine()->RefuseRecvFile(p, e);
        return ok ? "ok" : "err refused";
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::RunEnginePeer("offlinefile_peer", argc, argv, &g_notify,
                                      [](const std::vector<std::string>& w, const std::string&) { return Command(w); });
}
