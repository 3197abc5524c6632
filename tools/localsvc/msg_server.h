#pragma once
// The message side of the loopback service's CS server: the relay request
// (command 205) answered with its result byte and pushed to the receiver's
// signed-in sessions as a system message (push 23 or 206, sub-command 166
// from a buddy of the receiver, else 167); group messages (command 2
// sub-command 42) answered and pushed to every member as sub-command 82;
// old system messages (push 128) and any other system message on request.
// System messages not acknowledged are sent again; messages for an account
// with no signed-in session wait until one signs in. Bodies are read and
// pushed under the session key the sign-in gave the session.
//
// Control commands (the words after "msg"; each answers one line):
//   subcmd auto|N        sub-command of relayed messages (auto: 166 or 167)
//   pushcmd 23|206       push command of relayed and group messages
//   twice on|off         every push of a message goes out twice
//   result auto|N        result byte of relay replies (auto: 0, 1 for an unknown account)
//   groupresult auto|N   result byte of group replies (auto: 0, 2 not a member, 3 no such group)
//   groupsub 32|43|82    sub-command of pushed group messages (32 and 43 carry the legacy code page 936 text)
//   resend MS            time before an unacknowledged push is sent again (0: never)
//   tries N              times a push is sent in all (default 3)
//   sysmsg UIN SUB HEX [from=U] [cmd=23|206] [twice]   a system message with that payload
//   oldsys UIN SUB FROM VALUE HEX                      an old system message (push 128)
//   last relay|group     "ok HEX": the plain body of the last such request
//   stats [NAME]         "ok relayed=N grouped=N pushed=N acked=N resent=N waiting=N offline=N", or "ok N" of one
//   reset                every mode back to its default, counters cleared
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/localsvc/accounts.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/signin_server.h"
#include "tools/localsvc/svcloop.h"

namespace localsvc {

constexpr uint16_t kCmdRelay = 205;
constexpr uint16_t kCmdGroup = 2;
constexpr uint16_t kCmdOldSysMsg = 128;
constexpr uint8_t kGroupSubMsg = 42;
constexpr uint16_t kSubBuddyUtf = 166;
constexpr uint16_t kSubStrangerUtf = 167;
constexpr uint16_t kSubGroupUtf = 82;

class MsgServer : public CsModule {
public:
    MsgServer(SvcLoop& loop, CsServer& cs, SigninServer& signin, ServiceConfig config);
    ~MsgServer() override;
    MsgServer(const MsgServer&) = delete;
    MsgServer& operator=(const MsgServer&) = delete;

    // CsModule (loop thread)
    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    void OnSessionClosed(int session) override;
    void OnPushAcked(int session, uint16_t cmd, uint16_t seq) override;

    std::string Control(const std::vector<std::string>& args);

    // The system-message body: from, to, sequence, server value, value,
    // sub-command, format 0, no extension, then the payload.
    static Bytes SysMsgBody(uint32_t from, uint32_t to, uint32_t seq, uint16_t sub, const Bytes& payload);

private:
    // One system message on its way to an account.
    struct Outgoing {
        uint32_t uin = 0;
        uint16_t cmd = 23;
        Bytes body;
        bool twice = false;
        bool acked = true;  // old system messages are never acknowledged
        int sent = 0;
    };
    // A push sent and not yet acknowledged.
    struct Waiting {
        uint64_t id = 0;
        uint64_t dueMs = 0;
    };
    struct Modes {
        int subCmd = -1;  // -1 auto
        uint16_t pushCmd = 23;
        bool twice = false;
        int result = -1;
        int groupResult = -1;
        uint16_t groupSub = kSubGroupUtf;
        uint32_t resendMs = 2000;
        int tries = 3;
    };

    void OnRelay(int session, uint32_t uin, const ClientPacket& cp, const Key16& key, const Bytes& plain,
                 uint32_t faults);
    void OnGroupMsg(int session, uint32_t uin, const ClientPacket& cp, const Key16& key, const Bytes& plain,
                    uint32_t faults);
    // Queues a message for every signed-in session of the account (or until one signs in).
    void Deliver(Outgoing out);
    // Sends to the account's sessions; false when none is signed in.
    bool SendNow(uint64_t id);
    void Tick();
    bool IsBuddyOf(uint32_t owner, uint32_t uin) const;
    std::vector<uint32_t> MembersOf(uint32_t group) const;

    SvcLoop& m_loop;
    CsServer& m_cs;
    SigninServer& m_signin;
    ServiceConfig m_cfg;
    Modes m_modes;
    uint32_t m_msgSeq = 1;
    std::map<uint32_t, uint32_t> m_groupSeq;
    uint64_t m_nextId = 1;
    std::map<uint64_t, Outgoing> m_out;             // by id, until acknowledged or given up
    std::map<uint64_t, Waiting> m_waiting;          // key: session << 32 | cmd << 16 | seq
    std::deque<uint64_t> m_offline;                 // ids with no session to go to yet
    Bytes m_lastRelay, m_lastGroup;
    bool m_hasRelay = false, m_hasGroup = false;
    uint32_t m_relayed = 0, m_grouped = 0, m_pushed = 0, m_acked = 0, m_resent = 0;
    uint64_t m_tickAt = 0;  // when the next turn is due (0: none)
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace localsvc
