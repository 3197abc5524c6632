#pragma once
// The buddy side of the loopback service's CS server: buddy teams (1), the
// status list by pages of uins (39), detail information in packages (60),
// remarks (62: 104 by pages, 105 set, 111 one), VAS flags (101), long
// nicknames (103), head-picture time stamps and addresses (293), base
// information by positions (294), the black list (421) and the reverse
// buddy list (2047) by pages, from the buddy configuration (buddy_config.h)
// and the accounts' buddy lists. A user counts as online while a session of
// its own is signed in (else its profile's status). Push 129 tells an
// account's signed-in sessions of a buddy's new status: when the buddy's
// own session first asks for its buddies, when its last session closes, and
// on the "status" control line. Bodies are read and answered under the
// session key the sign-in gave the session.
//
// Control commands (the words after "buddy"; each answers one line):
//   status UIN STATUS   the user's status; pushed to the accounts that list it
//   remark OWNER UIN    "ok TEXT" (blanks as "_"), "err none"
//   nick UIN TEXT       the user's nickname from now on
//   lnick UIN TEXT      the user's long nickname from now on
//   pushes              "ok N": status pushes sent
//   last CMD            "ok HEX": the plain body of the last request of CMD
//   hold CMD on|off     on: requests of CMD are kept unanswered; off: "ok N",
//                       the N kept ones answered now, in their order
//   held CMD            "ok N": requests of CMD kept now
//   answered CMD        "ok N": requests of CMD answered so far
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/localsvc/accounts.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/signin_server.h"

namespace localsvc {

class BuddyServer : public CsModule {
public:
    BuddyServer(CsServer& cs, SigninServer& signin, const ServiceConfig& config);
    BuddyServer(const BuddyServer&) = delete;
    BuddyServer& operator=(const BuddyServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    void OnSessionClosed(int session) override;
    // An account's session changed its status or logged out: its buddies'
    // sessions get push 129 with the status it shows now.
    void OnAccountStatus(uint32_t uin);

    std::string Control(const std::vector<std::string>& args);

private:
    struct Request {
        int session;
        uint32_t uin;
        const ClientPacket& cp;
        const Bytes& body;
    };

    bool Answer(const Request& rq, Bytes& out);
    bool Team(const Request& rq, Bytes& out);
    bool Status(const Request& rq, Bytes& out);
    bool Detail(const Request& rq, Bytes& out);
    bool Remark(const Request& rq, Bytes& out);
    bool Vas(const Request& rq, Bytes& out);
    bool LongNick(const Request& rq, Bytes& out);
    bool HeadInfo(const Request& rq, Bytes& out);
    bool BaseInfo(const Request& rq, Bytes& out);
    bool PagedList(const Request& rq, const std::vector<uint32_t>& list, Bytes& out);

    // The account's buddies in ascending uin order.
    std::vector<uint32_t> BuddiesOf(uint32_t owner) const;
    BuddyProfile Profile(uint32_t uin) const;
    std::string Nick(uint32_t uin) const;
    uint16_t StatusOf(uint32_t uin) const;
    Bytes VasOf(uint32_t uin) const;
    void AppendStatusEntry(Bytes& out, uint32_t uin) const;
    // Push 129 about the user to the signed-in sessions of every account that lists it.
    void PushStatus(uint32_t uin);

    CsServer& m_cs;
    SigninServer& m_signin;
    ServiceConfig m_accounts;
    BuddyConfig m_cfg;
    std::map<uint32_t, uint16_t> m_statusSet;  // statuses set by control lines
    std::set<uint32_t> m_announced;            // users whose coming online was pushed
    std::map<int, uint32_t> m_sessionUin;
    std::map<uint16_t, Bytes> m_last;
    // Requests kept unanswered while their command is held, in arrival order.
    struct Kept {
        int session;
        uint32_t uin;
        ClientPacket cp;
        Bytes plain;
        uint32_t faults;
    };
    std::set<uint16_t> m_hold;
    std::vector<Kept> m_kept;
    std::map<uint16_t, uint32_t> m_answered;
    void AnswerNow(int session, uint32_t uin, const ClientPacket& cp, const Bytes& plain, uint32_t faults);
    uint32_t m_pushes = 0;
};

}  // namespace localsvc
