#pragma once
// Voice clips of the loopback service: client/server command 441. Sub-command
// 1 gives the sender an upload slot of the offline-transfer dialect on the
// HTTP module's port (the offline module keeps the bytes); sub-command 3,
// once the slot is complete, announces the clip to the receiver with system
// message 208 (sub-command 4: the name the sender gave, the file key, the
// MD5, the receive key and the server). Bodies are read and answered under
// the session key.
//
// Control commands (the words after "talk"; each answers one line):
//   result SUB N   the result of replies to sub-command SUB (default 0)
//   clips          "ok N KEY:FROM:TO:STATE ...", STATE uploading|announced
//   lastname       "ok NAME": the name field of the last sub-command 3
//   reset          modes back to their defaults, the clips forgotten
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/offline_server.h"
#include "tools/localsvc/slot_common.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

constexpr uint16_t kCmdPushToTalk = 441;
constexpr uint16_t kSubTalkAnnounce = 208;

class TalkServer : public CsModule {
public:
    using SessionLookup = slot::SessionLookup;
    // Sends a system message of the sub-command to an account from another one.
    using SysMsgSender = std::function<void(uint32_t to, uint32_t from, uint16_t sub, const Bytes& payload)>;

    TalkServer(CsServer& cs, OfflineServer& slots, uint16_t httpPort, SessionLookup sessions, SysMsgSender sysmsg);
    TalkServer(const TalkServer&) = delete;
    TalkServer& operator=(const TalkServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    std::string Control(const std::vector<std::string>& args);

private:
    struct Clip {
        uint32_t from = 0, to = 0;
        Bytes md5, ukey, rkey;
        bool announced = false;
    };
    Bytes OnUpload(uint32_t uin, const Bytes& body);
    Bytes OnUploadDone(uint32_t uin, const Bytes& body);

    CsServer& m_cs;
    OfflineServer& m_slots;
    uint16_t m_httpPort;
    SessionLookup m_sessions;
    SysMsgSender m_sysmsg;
    std::map<std::string, Clip> m_clips;  // by file key text
    slot::Results m_results;
    std::string m_lastName;
    uint32_t m_next = 1;
};

}  // namespace localsvc
