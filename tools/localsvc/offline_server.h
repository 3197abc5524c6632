#pragma once
// The offline-file side of the loopback service: client/server command 299
// (sub-commands 6 upload signature, 1 upload slot, 2 set stats, 3 list and
// query by UUID) read and answered under the session key, the
// offline-transfer servers' HTTP dialect on the HTTP server's port (block
// POSTs with their MD5 answered with the offset wanted next, GET with
// Range), and the CC 169 notice (sub-command 3) that tells the receiver of
// a new file, sent through the message relay as a buddy system message.
//
// Files are kept in memory, by UUID. A sender asking again for a slot for
// the same file to the same receiver (same MD5) gets the same slot back, so
// an upload cut short resumes where the server stands.
//
// Control commands (the words after "offline"; each answers one line):
//   blocksize N        block size given to senders (default 65536)
//   delay MS           every block answer leaves MS ms late (0: at once)
//   corrupt upload N   the Nth block POST from now arrives with a byte changed
//   corrupt download   the next GET's body has a byte changed
//   result SUB N       the result of replies to sub-command SUB (default 0)
//   files              "ok N UUIDHEX:HAVE/SIZE:STATE ...", STATE uploading|waiting|received
//   reset              every mode back to its default, the files forgotten
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/http_server.h"
#include "tools/localsvc/slot_common.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

constexpr uint16_t kCmdOfflineFile = 299;
constexpr uint16_t kCCOfflineFileNotice = 169;

class OfflineServer : public CsModule {
public:
    // The account and key of a signed-in session.
    using SessionLookup = slot::SessionLookup;
    // Sends a CC message (the 40-byte CC head and body) to an account as a
    // buddy system message from another account.
    using CCSender = std::function<void(uint32_t to, uint32_t from, const Bytes& ccMessage)>;

    OfflineServer(CsServer& cs, HttpServer& http, SessionLookup sessions, CCSender cc);
    ~OfflineServer() override = default;
    OfflineServer(const OfflineServer&) = delete;
    OfflineServer& operator=(const OfflineServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    std::string Control(const std::vector<std::string>& args);

    // A slot of the transfer dialect for another module's file (voice
    // clips): uploaded with ukey, fetched with rkey, never listed by
    // command 299. The slot's bytes once complete (false before).
    void AddSlot(uint32_t from, uint32_t to, const Bytes& md5, uint32_t size, const std::string& name, Bytes& ukey,
                 Bytes& rkey);
    bool SlotData(const Bytes& ukey, std::string& data) const;
    uint32_t BlockSize() const { return m_blockSize; }

private:
    struct File {
        Bytes uuid, ukey, rkey, key2, md5;
        std::string name;
        uint32_t from = 0, to = 0, size = 0;
        std::string data;
        bool uploaded = false;   // the sender reported it
        bool received = false;   // the receiver reported it (or refused it)
    };

    bool OnHttp(const HttpRequest& rq, HttpReply& reply);
    void OnBlock(const HttpRequest& rq, HttpReply& reply);
    void OnGet(const HttpRequest& rq, HttpReply& reply);
    Bytes Signature(uint32_t from, uint32_t to) const;
    Bytes OnSignature(uint32_t uin, const Bytes& body);
    Bytes OnUpload(uint32_t uin, const Bytes& body);
    Bytes OnSetStats(uint32_t uin, const Bytes& body);
    Bytes OnQuery(uint32_t uin, const Bytes& body);
    File* FindBy(Bytes File::*field, const Bytes& value);
    Bytes Random16();

    CsServer& m_cs;
    HttpServer& m_http;
    SessionLookup m_sessions;
    CCSender m_cc;
    std::map<std::string, File> m_files;  // by the UUID's hex
    uint32_t m_blockSize = 65536;
    uint32_t m_delayMs = 0;
    int m_corruptUpload = 0;  // counts down to the block to change
    bool m_corruptDownload = false;
    slot::Results m_results;
    uint64_t m_random = 0x2545F4914F6CDD1Dull;
    uint16_t m_ccSeq = 1;
};

}  // namespace localsvc
