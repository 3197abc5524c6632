/*
 * Answers whether an account may upload a custom head picture, takes the upload over HTTP and
 * serves pictures back by hash. The signature handed out by command 109 is recomputed from the
 * account number when the upload arrives, so no state links the two steps. An accepted upload goes
 * into the shared store under a new time stamp, and the stamp and hash read from that store are
 * what a later GetFile must match. Control words set failures in advance and read the counters;
 * the store has no locking and relies on running in the loop thread.
 */
#include "tools/localsvc/headpic_server.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "engine/base/md5.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

using namespace wire;

namespace {

// Upper limit for the count byte of an upload body; a body announcing 0 or more than 3 pictures is
// refused whole.
constexpr size_t kMaxPictures = 3;

Bytes Md5(const std::string& data) {
    uint8_t d[16];
    MD5Digest(d, data.data(), uint32_t(data.size()));
    return Bytes(d, d + 16);
}

std::string Upper(const Bytes& b) {
    std::string h = ToHex(b);
    for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

uint32_t Num(const std::string& s) { return uint32_t(std::strtoul(s.c_str(), nullptr, 10)); }

// The first picture of an upload body, or false for a malformed body.
bool FirstPicture(const std::string& body, std::string& out) {
    // Picks the entry whose index is 1, wherever it stands: with entries of index 2 and then 1,
    // the second one is taken. Each entry must start with the byte 2, and bytes left after the
    // last entry make the body malformed. The output may already be filled when a later entry
    // fails, so it counts only on true.
    Bytes b(body.begin(), body.end());
    Reader r(b);
    uint8_t count = 0;
    if (!r.U8(count) || count == 0 || count > kMaxPictures) return false;
    bool found = false;
    for (uint8_t i = 0; i < count; ++i) {
        uint8_t two = 0, index = 0;
        uint32_t len = 0;
        Bytes pic;
        if (!r.U8(two) || two != 2 || !r.U8(index) || !r.U32(len) || !r.Take(len, pic)) return false;
        if (index == 1 && !found) {
            out.assign(pic.begin(), pic.end());
            found = true;
        }
    }
    return found && r.Left() == 0;
}

}  // namespace

// ---- the pictures ----

HeadPicStore& HeadPicStore::Get() {
    static HeadPicStore store;
    return store;
}

// A set picture's stamp wins and the configured one is then not even remembered. Otherwise a
// nonzero value replaces the remembered one, while 0 only asks; the result 0 means that no picture
// is known.
uint32_t HeadPicStore::Time(uint32_t uin, uint32_t configured) {
    auto it = m_set.find(uin);
    if (it != m_set.end()) return it->second.time;
    if (configured) m_configured[uin] = configured;
    auto c = m_configured.find(uin);
    return c == m_configured.end() ? 0 : c->second;
}

// Stored bytes are returned only for their own stamp, and then the type plays no part. Another
// stamp falls back to the text form: account 10001, time 5, type 3 gives "head10001/5/3".
std::string HeadPicStore::Picture(uint32_t uin, uint32_t time, uint8_t type) const {
    auto it = m_set.find(uin);
    if (it != m_set.end() && it->second.time == time) return it->second.bytes;
    return "head" + std::to_string(uin) + "/" + std::to_string(time) + "/" + std::to_string(type);
}

Bytes HeadPicStore::Hash(uint32_t uin, uint32_t time, uint8_t type) const {
    return time ? Md5(Picture(uin, time, type)) : Bytes();
}

void HeadPicStore::Set(uint32_t uin, const std::string& bytes) {
    uint32_t now = uint32_t(std::time(nullptr));
    // Stamps must strictly grow, or a second picture set within the same second would look
    // unchanged to clients. Two sets at second 1000 get 1000 and 1001. Clear leaves this value
    // alone, so the rule also holds after a reset.
    m_lastTime = now > m_lastTime ? now : m_lastTime + 1;
    m_set[uin] = Entry{m_lastTime, bytes};
}

// ---- the server ----

HeadPicServer::HeadPicServer(CsServer& cs, HttpServer& http, SessionLookup sessions)
    : m_cs(cs), m_sessions(std::move(sessions)) {
    // The handler captures this object, which therefore has to live as long as the HTTP server may
    // still call it.
    http.AddHandler([this](const HttpRequest& rq, HttpReply& reply) { return OnHttp(rq, reply); });
}

// The first 8 of the 16 MD5 bytes, the same for an account each time, which lets OnUpload check it
// without keeping what was issued.
Bytes HeadPicServer::Signature(uint32_t uin) {
    Bytes d = Md5("cface-sign:" + std::to_string(uin));
    d.resize(8);
    return d;
}

bool HeadPicServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    if (cp.cmd != kCmdQueryUploadCustomHead) return false;
    uint32_t uin = 0;
    Key16 key;
    // From here on true is returned even when nothing is answered: the command belongs to this
    // module, so a request without a session key or with an unreadable body is dropped, not passed
    // on.
    if (!m_sessions(session, uin, key)) return true;
    auto plain = Decipher(cp.body, key);
    if (!plain || plain->size() != 1 || (*plain)[0] != 1) return true;
    ++m_queries;
    Bytes out;
    Put8(out, 1);
    Put8(out, m_authResult);
    // Result 0 is followed by the allowed byte, a 16-bit length and the 8 signature bytes, 13
    // bytes in all. Another result is followed by plain text without a length.
    if (m_authResult == 0) {
        Put8(out, m_authAllowed);
        Bytes sign = Signature(uin);
        Put16(out, uint16_t(sign.size()));
        PutBytes(out, sign);
    } else {
        for (char c : std::string_view("not allowed")) Put8(out, uint8_t(c));
    }
    m_cs.Reply(session, cp, out, key, faults);
    return true;
}

bool HeadPicServer::OnHttp(const HttpRequest& rq, HttpReply& reply) {
    if (rq.method == "POST" && (rq.path == "/cgi-bin/cface/upload3" || rq.path == "/cgi-bin/cface/upload5")) {
        OnUpload(rq, reply);
        return true;
    }
    if (rq.method == "GET" && rq.path == "/GetFile") {
        OnGetFile(rq, reply);
        return true;
    }
    return false;
}

void HeadPicServer::OnUpload(const HttpRequest& rq, HttpReply& reply) {
    // The HTTP status stays 200 for refused uploads too; the verdict travels in the CFace-RetCOde
    // header and its text in both the message header and the body.
    reply.status = 200;
    std::map<std::string, std::string> fields;
    std::string file;
    bool hasFile = false;
    for (const HttpFormPart& p : ParseMultipart(rq)) {
        if (p.name == "customfacefile") {
            file = p.content;
            hasFile = true;
        } else {
            fields[p.name] = p.content;
        }
    }
    // A missing field reads as an empty string, which becomes account 0 and is refused below.
    const uint32_t uin = Num(fields["clientuin"]);
    std::string picture;
    int code = 200;
    std::string msg = "ok";
    // The forced failure is tested before the upload is checked, so a malformed upload uses up one
    // of the N as well.
    if (m_uploadFail > 0) {
        --m_uploadFail;
        code = 500;
        msg = "busy";
    } else if (!uin || fields["clientkey"].empty() || fields["sign"] != Upper(Signature(uin))) {
        // The signature is compared as text, so it must be 16 upper-case hex digits; of the client
        // key only its presence is checked.
        code = 403;
        msg = "bad signature";
    } else if (!hasFile || !FirstPicture(file, picture) || picture.empty()) {
        code = 400;
        msg = "bad picture";
    }
    if (code == 200) {
        HeadPicStore::Get().Set(uin, picture);
        ++m_uploads;
        m_lastUploadPath = rq.path;
    }
    reply.headers.emplace_back("CFace-RetCOde", std::to_string(code));
    reply.headers.emplace_back("CFace-utf8Msg", msg);
    reply.body = msg;
}

void HeadPicServer::OnGetFile(const HttpRequest& rq, HttpReply& reply) {
    // Counts down before the headers are read, so a request that would have failed anyway also
    // uses one up.
    if (m_fail > 0) {
        --m_fail;
        reply.status = 404;
        return;
    }
    const uint32_t uin = Num(rq.Header("x-dstuin"));
    const uint8_t type = uint8_t(Num(rq.Header("x-imagetype")));
    HeadPicStore& store = HeadPicStore::Get();
    const std::string hash = rq.Header("x-filehash");
    const uint32_t time = store.Time(uin, 0);
    std::string picture;
    // The test for a nonzero time matters: the hash for time 0 is empty and would equal a missing
    // X-FILEHASH header.
    if (time && Upper(store.Hash(uin, time, type)) == hash) picture = store.Picture(uin, time, type);
    if (!uin || rq.Header("x-signstring").empty() || picture.empty()) {
        reply.status = 404;
        return;
    }
    reply.status = 200;
    reply.body = picture;
    if (m_corrupt) {
        // Works once, then switches itself off. The XOR with a nonzero value changes the middle
        // byte but not the length, and it touches only the reply's copy; the picture is known to
        // be non-empty here.
        m_corrupt = false;
        reply.body[reply.body.size() / 2] ^= 0x5A;
    }
    ++m_fetches;
}

std::string HeadPicServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err no command";
    if (a[0] == "auth" && (a.size() == 2 || a.size() == 3)) {
        m_authResult = uint8_t(Num(a[1]));
        // Leaving out ALLOWED puts it back to 1 instead of keeping an earlier value.
        m_authAllowed = a.size() == 3 ? uint8_t(Num(a[2])) : 1;
        return "ok";
    }
    if (a[0] == "queries") return "ok " + std::to_string(m_queries);
    if (a[0] == "uploadfail" && a.size() == 2) {
        m_uploadFail = Num(a[1]);
        return "ok";
    }
    if (a[0] == "uploads") return "ok " + std::to_string(m_uploads) + " " + (m_lastUploadPath.empty() ? "-" : m_lastUploadPath);
    if (a[0] == "set" && a.size() == 3) {
        HeadPicStore::Get().Set(Num(a[1]), FromWord(a[2]));
        return "ok";
    }
    if (a[0] == "picture" && a.size() == 2) {
        HeadPicStore& store = HeadPicStore::Get();
        uint32_t uin = Num(a[1]);
        uint32_t time = store.Time(uin, 0);
        if (!time) return "err none";
        // The type 3 affects only the text form; a set picture has the same bytes for each type.
        std::string pic = store.Picture(uin, time, 3);
        return "ok " + ToHex(Md5(pic)) + " " + std::to_string(pic.size()) + " " + std::to_string(time);
    }
    if (a[0] == "fail" && a.size() == 2) {
        m_fail = Num(a[1]);
        return "ok";
    }
    if (a[0] == "corrupt") {
        m_corrupt = true;
        return "ok";
    }
    if (a[0] == "fetches") return "ok " + std::to_string(m_fetches);
    if (a[0] == "reset") {
        // Drops set pictures only. The configured stamps remain, so accounts with one go back to
        // their text picture.
        HeadPicStore::Get().Clear();
        m_authResult = 0;
        m_authAllowed = 1;
        m_queries = m_uploadFail = m_uploads = m_fail = m_fetches = 0;
        m_corrupt = false;
        m_lastUploadPath.clear();
        return "ok";
    }
    return "err unknown headpic command";
}

}  // namespace localsvc
