#pragma once
// The group side of the loopback service's CS server: command 2 with the
// group sub-commands the client's group engine sends (base information 114
// and 4 in pages, sequences 25, member information 12, simple cards 143 in
// pages, detail cards 144, member statuses 11, masks 39 and 38, the PC
// message configuration 33, find 6, direct join 7, the join, answer and
// invitation family 8, member invitation 2, member cards 142), for the
// groups of the --accounts configuration; group messages (42) are left to
// the message module. What a request changes reaches the members as group
// system messages (push 23 from the group: 0x21 member added, 0x22 member
// left, 0x54/0x23 join request, 0x55/0x24 accepted, 0x56/0x25 rejected,
// 0x57/0x2E administrator invitation events, 0x2F sequences changed),
// handed to the deliverer (the message module's system-message queue, which
// sends them again until acknowledged and keeps them for an account that is
// not signed in), or without one pushed once to every signed-in session of
// the receiver. Requests are read and answered under the session
// key that the sign-in gave the session; before sign-in they are dropped.
//
// Control commands (the words after "group"; each answers one line; texts
// are one word, "_" stands for a blank):
//   show G                 "ok seq=N cardseq=N members=U,... masked=U,..."
//   count SUB              "ok N": requests of the sub-command received
//   last SUB               "ok HEX": the plain body of the last one ("err none")
//   result SUB N|auto      answer the sub-command with result N (an error text,
//                          after the group uin for 142 to 144)
//   silent SUB on|off      take the sub-command without answering
//   pagesize N / cardpage N   members per base-information page, cards per simple-card page
//   meminfo limit N|all    member-information replies carry at most N entries
//   meminfo other on|off   member-information replies name uins nobody asked for
//   loop base|card on|off  the page walk never ends (always more, same start)
//   utf on|off             join events as 0x54-0x57 in UTF-8 (on) or 0x23-0x25, 0x2E in code page 936
//   online UIN on|off      a member without a session counts as online
//   card G UIN NAME        sets a member's card (card sequence + 1)
//   seq G INFO CARD        sets both sequences and pushes 0x2F to the members
//   name G TEXT            renames the group (information sequence + 1, 0x2F pushed)
//   add G UIN              the member joins (0x21 type 1 to every member)
//   kick G UIN OP [BY]     the member leaves by operation OP (0x22 to the members and to it)
//   request G FROM TEXT [HEX]   FROM asks to join (the join request to the administrators)
//   invite G FROM TO [HEX]      FROM invites TO (0x57 type 1 to TO)
//   accept G ADMIN TO / reject G ADMIN TO TEXT   a join request answered to TO
//   push G TO SUB HEX      any payload as a system message from the group
//   stats                  "ok pushed=N dropped=N" (dropped: no session, without a deliverer)
//   reset                  every mode back to its default, counters cleared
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

class GroupServer : public CsModule {
public:
    // Delivers a system message (sub-command and payload) from the group to an account.
    using Deliver = std::function<void(uint32_t to, uint32_t group, uint16_t sub, const Bytes& payload)>;

    GroupServer(CsServer& cs, SigninServer& signin, const ServiceConfig& config, Deliver deliver = nullptr);
    GroupServer(const GroupServer&) = delete;
    GroupServer& operator=(const GroupServer&) = delete;

    // CsModule (loop thread)
    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;

    std::string Control(const std::vector<std::string>& args);

private:
    struct Member {
        uint8_t byte1 = 0;  // 1 owner or administrator
        uint8_t byte2 = 0;
        std::string card;
        uint8_t cardByte = 0;
        std::string text2, text3, text4;
    };
    struct Group {
        GroupConfig cfg;
        std::map<uint32_t, Member> members;
        std::set<uint32_t> invited;
    };
    struct Modes {
        std::map<uint8_t, uint8_t> result;
        std::set<uint8_t> silent;
        uint16_t infoPage = 50;
        uint16_t cardPage = 50;
        size_t memInfoLimit = SIZE_MAX;
        bool memInfoOther = false;
        bool loopBase = false;
        bool loopCard = false;
        bool utf = true;
    };

    struct Asked;
    Bytes Answer(uint32_t me, uint8_t sub, const Bytes& body, uint32_t version, bool& answer);
    Bytes BaseInfo(uint8_t sub, Group& g, uint32_t start, uint32_t version);
    Bytes Ack(uint32_t me, Group* g, uint32_t group, const Bytes& body);
    Bytes Forced(uint8_t sub, uint8_t result, const Bytes& body) const;
    Group* FindGroup(uint32_t uin);
    bool IsAdmin(const Group& g, uint32_t uin) const;
    bool IsOnline(uint32_t uin) const;
    void Join(Group& g, uint32_t uin);
    // Member information of a user: profile, account nick or a made-up one.
    void PutMemberInfo(Bytes& out, uint32_t uin) const;
    // Texts of join events in the form the utf mode asks for.
    std::string EventText(const std::string& utf8) const;
    uint16_t EventSub(uint16_t utfSub, uint16_t gbkSub) const { return m_modes.utf ? utfSub : gbkSub; }
    void Push(uint32_t to, uint32_t group, uint16_t sub, const Bytes& payload);
    void PushToMembers(Group& g, uint16_t sub, const Bytes& payload);
    void PushSeqChange(Group& g);
    Bytes Head(const Group& g) const;
    std::string Show(const Group& g) const;
    void Reset();

    CsServer& m_cs;
    SigninServer& m_signin;
    ServiceConfig m_cfg;
    Deliver m_deliver;
    std::map<uint32_t, Group> m_groups;
    Modes m_modes;
    std::set<uint32_t> m_online;
    // (account << 32 | group) -> mask 1 masked, 2 not; and the PC configuration.
    std::map<uint64_t, uint8_t> m_masks;
    std::map<uint64_t, uint8_t> m_configs;
    std::map<uint8_t, uint32_t> m_counts;
    std::map<uint8_t, Bytes> m_last;
    uint32_t m_sysSeq = 1;
    uint32_t m_pushed = 0;
    uint32_t m_dropped = 0;
};

}  // namespace localsvc
