#pragma once
// Offline pictures on the loopback service: client/server command 297
// (sub-command 1 upload slot, 2 download) read and answered under the
// session key. The bytes travel in the offline-transfer servers' HTTP
// dialect through slots of the offline-file module (its "corrupt download"
// damages a picture's download as well). A picture is known by its file
// key; a picture already held whole (same MD5 and size) is answered with
// "the server has it" and its old key. The download answer gives the
// picture's MD5 as the second key, which the client checks.
//
// Control commands (the words after "picslot"; each answers one line):
//   result SUB N       the result of replies to sub-command SUB (default 0)
//   files              "ok N KEY:whole|partial:FROM:TO ..." of the pictures
//   reset              the results back to 0, the pictures forgotten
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

constexpr uint16_t kCmdOfflinePic = 297;

class PicSlotServer : public CsModule {
public:
    using SessionLookup = slot::SessionLookup;

    // The slots live in the offline-file module, served on its HTTP port.
    PicSlotServer(CsServer& cs, OfflineServer& slots, uint16_t httpPort, SessionLookup sessions);
    PicSlotServer(const PicSlotServer&) = delete;
    PicSlotServer& operator=(const PicSlotServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    std::string Control(const std::vector<std::string>& args);

private:
    struct Pic {
        std::string key;  // the file key, printable
        Bytes ukey, rkey, md5;
        uint32_t from = 0, to = 0, size = 0;
    };

    Bytes OnUpload(uint32_t uin, const Bytes& body);
    Bytes OnDownload(uint32_t uin, const Bytes& body);
    bool Whole(const Pic& p) const;

    CsServer& m_cs;
    OfflineServer& m_slots;
    uint16_t m_httpPort;
    SessionLookup m_sessions;
    std::map<std::string, Pic> m_pics;
    slot::Results m_results;
};

}  // namespace localsvc
