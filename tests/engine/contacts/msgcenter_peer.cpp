// msgcenter_peer: one client of the message tests in a process of its own.
// It starts the engine on a data folder whose "IPConfig.cfg" points at
// localsvc, prints "ready", and answers one line per control line:
//
//   login UIN PASSWORD       sign in ("ok"; the outcome comes as an event)
//   buddy|stranger|block UIN put a uin in a list of the account
//   online UIN               the user's status becomes online
//   send UIN TEXT            a buddy message ("ok MSGID"); "_" in TEXT stands for a blank
//   sendn UIN N              a buddy message of N letters
//   shake UIN                a shake ("ok MSGID")
//   group GROUP TEXT         a group message ("ok MSGID")
//   register sys|old SUB     the shell's registration of a (old) system message
//   events                   "ok N EV|EV|..." the events since the last call
//   history UIN              "ok N TEXT,TEXT,..." the stored messages with the uin, oldest first
//   quit
//
// Events: "login CODE", "kickout", "result MSGID R", "came FROM TO KIND ELEMS TEXT",
// "sys SUB HEX", "old SUB FROM HEX".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/base/textconv.h"
#include "engine/contacts/msgcenterevents.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/infocenter.h"
#include "engine/storage/msghistory.h"
#include "tests/engine/contacts/msgcenter_fixture.h"
#include "tests/support/core_calls.h"
#include "tests/support/engine_peer.h"

namespace {

using msgtest::Hex;
using msgtest::Of;

std::string Words(std::string text) {
    for (char& c : text)
        if (c == ' ' || c == '|' || c == ',') c = '_';
    return text.empty() ? "-" : text;
}

class PeerNotify : public testsupport::EnginePeerNotify<msgtest::MsgNotify> {
public:
    bool OnServerKickout(const tag_st_stru16&) override { return Add("kickout"); }
    bool OnSendMsgResult(ZRMSG::tagMsgPacket* p, uint8_t r) override {
        return Add("result " + std::to_string(p->GetMsgId()) + " " + std::to_string(r));
    }
    bool OnMsgCome(ZRMSG::tagMsgPacket* p) override {
        return Add("came " + std::to_string(p->uSenderUin) + " " + std::to_string(p->uReceiverUin) + " " +
                   std::to_string(p->dwKind) + " " + std::to_string(p->arElems.size()) + " " +
                   Words(msgtest::TextOf(p)));
    }
    bool OnSysMsg(uint16_t sub, tag_st_sysmsg* m) override {
        return Add("sys " + std::to_string(sub) + " " + Words(Hex(Of(m->bufPayload))));
    }
    bool OnOldSysMsg(uint16_t sub, tag_st_oldsysmsg* m) override {
        return Add("old " + std::to_string(sub) + " " + std::to_string(m->dwValue1) + " " + Words(Hex(Of(m->bufRest))));
    }
};

PeerNotify g_notify;

using testsupport::PeerNumber;

std::string SendPacket(ZRMSG::tagMsgPacket* p) {
    const uint64_t id = p->GetMsgId();
    bool ok = GetIMEngine()->SendMsg(p);
    p->UnlockRelease();
    return ok ? "ok " + std::to_string(id) : "err refused";
}

std::string Command(const std::vector<std::string>& w, const std::string& rest) {
    const std::string& op = w[0];
    if ((op == "stranger" || op == "block") && w.size() == 2) {
        EUserListKind kind = op == "stranger" ? kUserListStranger : kUserListBlack;
        uint64_t uin = PeerNumber(w[1]);
        testsupport::RunOnCore([&] { GetInfoCenter()->GetUserStore()->AddToList(kind, uin); });
        return "ok";
    }
    if (op == "online" && w.size() == 2) {
        uint64_t uin = PeerNumber(w[1]);
        testsupport::RunOnCore([&] {
            tag_user_info* u = GetInfoCenter()->GetUserStore()->GetOrCreateUserInfo(uin);
            CRWLockGuard g(u->GetLock(), false);
            u->nStatus = kUserStatusOnline;
        });
        return "ok";
    }
    if (op == "send" && w.size() >= 3) {
        std::string text = rest;
        for (char& c : text)
            if (c == '_') c = ' ';
        return SendPacket(msgtest::TextPacket(text, PeerNumber(w[1])));
    }
    if (op == "sendn" && w.size() == 3) return SendPacket(msgtest::TextPacket(std::string(PeerNumber(w[2]), 'a'), PeerNumber(w[1])));
    if (op == "shake" && w.size() == 2) return SendPacket(msgtest::ShakePacket(PeerNumber(w[1])));
    if (op == "group" && w.size() >= 3) return SendPacket(msgtest::TextPacket(rest, PeerNumber(w[1]), 1));
    if (op == "register" && w.size() == 3) {
        uint16_t sub = uint16_t(PeerNumber(w[2]));
        bool ok = w[1] == "sys" ? GetIMEngine()->RegisterSysMsgSink(sub) : GetIMEngine()->RegisterOldSysMsgSink(sub);
        return ok ? "ok" : "err register";
    }
    if (op == "history" && w.size() == 2) {
        int64_t uin = int64_t(PeerNumber(w[1]));
        std::string out;
        testsupport::RunOnCore([&] {
            std::vector<ZRMSG::tagMsgPacket*> list;
            bool ok = GetInfoCenter()->QueryHistoryMsg(
                "select * from @msgtable where @senduin=? or @recvuin=? order by rowid",
                {tagMsgQueryValue::Int(uin), tagMsgQueryValue::Int(uin)}, list);
            out = ok ? "ok " + std::to_string(list.size()) : "err query";
            for (size_t i = 0; i < list.size(); ++i) {
                out += (i ? "," : " ") + Words(msgtest::TextOf(list[i]));
                list[i]->UnlockRelease();
            }
        });
        return out;
    }
    return "err unknown";
}

}  // namespace

int main(int argc, char** argv) {
    return testsupport::RunEnginePeer("msgcenter_peer", argc, argv, &g_notify,
                                      [](const std::vector<std::string>& w, const std::string& line) {
                                          // The text of a message: everything after the second word.
                                          std::string rest;
                                          if (w.size() >= 3) rest = line.substr(line.find(w[2], line.find(w[1]) + w[1].size()));
                                          return Command(w, rest);
                                      });
}
