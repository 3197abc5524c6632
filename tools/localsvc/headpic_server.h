#pragma once
// Head pictures of the loopback service: client/server command 109 (may
// the account upload a custom head?), the custom-face upload server
// (multipart POSTs to /cgi-bin/cface/upload3 and upload5) and the
// head-picture server (GET /GetFile), both on the HTTP module's port.
//
// A user's picture is the text "head<uin>/<time>/<type>" for the time stamp
// the buddy configuration gives, until one is uploaded or set; then it is
// those bytes under a new time stamp. The buddy module's head-picture
// answers (293) take their time stamps and hashes from here, so a changed
// picture is seen by every client that asks again.
//
// Command 109 answers sub-command 1 with result 0, the allowed byte 1 and a
// signature of the account; an upload must carry that signature ("sign",
// upper-case hex), a "clientkey" and the account ("clientuin"), and its
// "customfacefile" part holds {count, {2, index, u32 length, bytes}...}:
// picture 1 becomes the account's head picture. GetFile serves a picture
// only for its current hash (X-DSTUIN, X-IMAGETYPE, X-FILEHASH, with a
// signature in X-SIGNSTRING).
//
// Control commands (the words after "headpic"; each answers one line):
//   auth RESULT [ALLOWED]  the result (and allowed byte) of the next 109 answers (default 0 1)
//   queries                "ok N": command 109 requests answered
//   uploadfail N           the next N uploads answer CFace-RetCOde 500
//   uploads                "ok N PATH": uploads taken and the path of the last one
//   set UIN WORD           the user's picture becomes the word's bytes (new time stamp)
//   picture UIN            "ok MD5HEX LEN TIME" of the user's current picture
//   fail N                 the next N GetFile requests answer 404
//   corrupt                the next GetFile body has a byte changed
//   fetches                "ok N": GetFile requests answered with a picture
//   reset                  every mode back to its default, the pictures forgotten
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/http_server.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

constexpr uint16_t kCmdQueryUploadCustomHead = 109;

// The pictures, shared with the buddy module (loop thread only).
class HeadPicStore {
public:
    static HeadPicStore& Get();
    // The user's time stamp: the set picture's, else the configured one (0
    // asks for the one the buddy module configured last).
    uint32_t Time(uint32_t uin, uint32_t configured);
    std::string Picture(uint32_t uin, uint32_t time, uint8_t type) const;
    // The picture's MD5 (16 bytes); empty for time 0 (no picture).
    Bytes Hash(uint32_t uin, uint32_t time, uint8_t type) const;
    void Set(uint32_t uin, const std::string& bytes);
    void Clear() { m_set.clear(); }

private:
    struct Entry {
        uint32_t time = 0;
        std::string bytes;
    };
    std::map<uint32_t, Entry> m_set;
    std::map<uint32_t, uint32_t> m_configured;
    uint32_t m_lastTime = 0;
};

class HeadPicServer : public CsModule {
public:
    using SessionLookup = std::function<bool(int session, uint32_t& uin, Key16& key)>;

    HeadPicServer(CsServer& cs, HttpServer& http, SessionLookup sessions);
    HeadPicServer(const HeadPicServer&) = delete;
    HeadPicServer& operator=(const HeadPicServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    std::string Control(const std::vector<std::string>& args);

    // The signature command 109 gives the account.
    static Bytes Signature(uint32_t uin);

private:
    bool OnHttp(const HttpRequest& rq, HttpReply& reply);
    void OnUpload(const HttpRequest& rq, HttpReply& reply);
    void OnGetFile(const HttpRequest& rq, HttpReply& reply);

    CsServer& m_cs;
    SessionLookup m_sessions;
    uint8_t m_authResult = 0;
    uint8_t m_authAllowed = 1;
    uint32_t m_queries = 0;
    uint32_t m_uploadFail = 0;
    uint32_t m_uploads = 0;
    std::string m_lastUploadPath;
    uint32_t m_fail = 0;
    bool m_corrupt = false;
    uint32_t m_fetches = 0;
};

}  // namespace localsvc
