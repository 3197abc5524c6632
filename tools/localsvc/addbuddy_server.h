#pragma once
// The add-buddy, validate-code and temporary-session side of the loopback
// service's CS server:
//
//   174  validate codes: get type 1 answers the picture of the code text
//        (or a text when pictures are off), get type 10 a digit signature for
//        (asker, uin); check type 1 answers a key when the characters match
//   277  find user by uin          167  verification type (153: no such user)
//   183  questions: 7 fetch, 8 answer (an answer key), 16 several
//   168  add (0 direct, 2 with a message, 16 with an answer key), accept (3
//        with add-back, 4), refuse (5); the other side hears it as system
//        message 186 (added), 187 or old 2 (a request), 188, 189 or 190
//   11   old-style accept ("0") and refuse ("1"): old system messages 3 and 4
//   2    sub-commands 115 (through a group both are in) and 60 (through a
//        discussion): a C2C signature with its block
//   224  C2C signature for an outside signature (kind 1) or renewed (kind 2)
//   226  a temporary-session message: both signatures checked (9 when the
//        C2C signature is stale), the peer hears it as system message 141
//
// Requests are read and answered under the session key of the sign-in.
//
// Control commands (the words after "addbuddy"; each answers one line):
//   code TEXT              the characters validate pictures show (default ABCD)
//   picture on|off         type-1 gets answer a picture (on) or a text (result 1)
//   style new|old          how a request with a message reaches the other side
//   stale                  every C2C signature handed out so far turns stale
//   result CMD N|auto      the result byte of every answer to the command
//   silent CMD on|off      leave the command unanswered
//   zrs UIN                "ok HEX": the outside signature of a user
//   count CMD              "ok N": requests of the command received
//   last CMD               "ok HEX": the plain body of its last request
//   notice TO KIND FROM [text=T] [team=N]   an add-buddy notice of KIND old1 to
//                          old4, old40 to old44 or 186 to 191 from FROM
//   pending                "ok N FROM>TO ..." the add requests not answered yet
//   reset                  every mode back to its default, the records cleared
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/localsvc/accounts.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/signin_server.h"

namespace localsvc {

class AddBuddyServer : public CsModule {
public:
    // Hands a system message (sub-command, payload) from one account to another.
    using SysMsgOut = std::function<void(uint32_t to, uint32_t from, uint16_t sub, const Bytes& payload)>;
    // Hands an old system message (old sub-command, sender, the bytes after the numbers).
    using OldSysMsgOut = std::function<void(uint32_t to, uint16_t sub, uint32_t from, const Bytes& rest)>;

    AddBuddyServer(CsServer& cs, SigninServer& signin, const ServiceConfig& cfg, SysMsgOut sys, OldSysMsgOut old);
    AddBuddyServer(const AddBuddyServer&) = delete;
    AddBuddyServer& operator=(const AddBuddyServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    std::string Control(const std::vector<std::string>& args);

    // The outside signature of a user (the shell has it from a web page).
    static Bytes OutsideSig(uint32_t uin);
    // A notice's payload (new kinds) or rest (old kinds); false for an unknown kind.
    static bool NoticeBody(const std::string& kind, const std::string& text, uint8_t team, bool& old, uint16_t& sub,
                           Bytes& body);

private:
    struct Request {
        uint8_t team = 0;
        std::string msg;
    };

    Bytes OnValidateCode(uint32_t me, const Bytes& body);
    Bytes OnFindUser(const Bytes& body);
    Bytes OnVerificationType(uint32_t me, const Bytes& body);
    Bytes OnQuestion(uint32_t me, const Bytes& body);
    Bytes OnAddBuddy(uint32_t me, const Bytes& body);
    Bytes OnOldAddBuddy(uint32_t me, const Bytes& body);
    Bytes OnGroupSig(uint32_t me, const Bytes& body);
    Bytes OnWebSig(uint32_t me, const Bytes& body);
    Bytes OnTempMsg(uint32_t me, const Bytes& body);

    // 8 bytes that only this service makes for the label and the two uins.
    Bytes Token(const char* label, uint32_t a, uint32_t b) const;
    // The C2C signature of two users (either order) in the current generation.
    Bytes C2CSig(uint32_t a, uint32_t b) const;
    // 0 good, 9 stale, 4 not a signature of this pair.
    uint8_t CheckC2C(const Bytes& sig, uint32_t a, uint32_t b) const;
    Bytes SigBlock(const Bytes& sig, uint8_t ct, uint8_t svt, uint32_t peer) const;
    bool InGroup(uint32_t uin, uint32_t group) const;
    // The result byte set for the command with "result", else the natural one.
    uint8_t Forced(uint16_t cmd, uint8_t natural) const;
    // Tells a user that another added it without asking (system message 186).
    void Added(uint32_t to, uint32_t from);

    CsServer& m_cs;
    SigninServer& m_signin;
    const ServiceConfig& m_cfg;
    SysMsgOut m_sys;
    OldSysMsgOut m_old;
    std::string m_code = "ABCD";
    bool m_picture = true;
    bool m_oldStyle = false;
    uint32_t m_generation = 1;
    std::map<uint16_t, uint8_t> m_result;
    std::set<uint16_t> m_silent;
    std::map<uint16_t, uint32_t> m_count;
    std::map<uint16_t, Bytes> m_last;
    // (requester, target) -> the request awaiting an answer.
    std::map<std::pair<uint32_t, uint32_t>, Request> m_pending;
    // Where two users met, for the information pack the peer hears (lower uin first).
    struct Source {
        uint32_t group = 0;
        uint8_t source = 0;
        uint32_t source2 = 0;
    };
    std::map<std::pair<uint32_t, uint32_t>, Source> m_sources;
};

}  // namespace localsvc
