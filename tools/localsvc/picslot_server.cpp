/*
 * Hands out upload and download slots for pictures, while the picture bytes themselves go over
 * HTTP through the slot module. OnRequest takes the one command it knows and passes the decrypted
 * body to OnUpload or OnDownload by its first byte. An upload registers the picture in m_pics
 * under a new file key, and a later download looks that key up, so the upload has to come first.
 * Both ask the slot module through Whole whether the data has arrived, since nothing here records
 * that.
 */
#include "tools/localsvc/picslot_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tools/localsvc/wire.h"

namespace localsvc {

using namespace wire;
using namespace slot;

namespace {

constexpr uint8_t kSubUpload = 1;
constexpr uint8_t kSubDownload = 2;
constexpr uint32_t kBlockSize = 8192;  // bytes per POST

std::string UpperHex(const uint8_t* p, size_t n) {
    std::string h = ToHex(p, n);
    for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

}  // namespace

PicSlotServer::PicSlotServer(CsServer& cs, OfflineServer& slots, uint16_t httpPort, SessionLookup sessions)
    : m_cs(cs), m_slots(slots), m_httpPort(httpPort), m_sessions(std::move(sessions)) {}

// The fetched bytes are thrown away; just the success of the lookup counts.
bool PicSlotServer::Whole(const Pic& p) const {
    std::string data;
    return m_slots.SlotData(p.ukey, data);
}

bool PicSlotServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    if (cp.cmd != kCmdOfflinePic) return false;
    slot::Answer(m_cs, m_sessions, session, cp, faults, [&](uint32_t uin, const Bytes& plain) {
        if (plain[0] == kSubUpload) return OnUpload(uin, plain);
        if (plain[0] == kSubDownload) return OnDownload(uin, plain);
        return Bytes();
    });
    return true;
}

Bytes PicSlotServer::OnUpload(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    uint32_t peer = 0, value = 0, z1 = 0, z2 = 0, counter = 0, size = 0;
    Bytes sig, md5, name;
    if (!r.U8(sub) || !r.U32(peer) || !r.U32(value) || !r.U32(z1) || !r.U32(z2) || !r.U32(counter) ||
        !Blob16(r, sig) || !r.U32(size) || !Blob16(r, md5) || !Blob16(r, name))
        return {};
    Bytes out;
    Put8(out, kSubUpload);
    // A result set by the control command wins over the checks below. With the default 0 the
    // request is judged on its own: no signature, size 0 or an MD5 that is not 16 bytes long gives
    // 1.
    uint8_t result = uint8_t(m_results.Of(kSubUpload));
    if (result == 0 && (sig.empty() || size == 0 || md5.size() != 16)) result = 1;
    Put32(out, result);
    if (result != 0) {
        PutText16(out, "upload refused");
        return out;
    }
    Pic* p = nullptr;
    // At most one entry can match, because a new one is made just when this search finds none. A
    // match that is not yet whole is reused too, and its old slot is handed out again with the
    // exists byte at 0.
    for (auto& [k, x] : m_pics)
        if (x.md5 == md5 && x.size == size) p = &x;
    const bool exists = p && Whole(*p);
    if (!p) {
        Pic np;
        // The count at the end keeps keys apart when two pictures share an MD5 but differ in size:
        // the first ends in }0, the second in }1.
        np.key = "{" + UpperHex(md5.data(), md5.size()) + "}" + std::to_string(m_pics.size());
        m_slots.AddSlot(uin, peer, md5, size, std::string(name.begin(), name.end()), np.ukey, np.rkey);
        np.md5 = md5;
        np.from = uin;
        np.to = peer;
        np.size = size;
        // The map copies the key before np is moved from, and map nodes stay in place, so p
        // remains valid for the reply.
        p = &(m_pics[np.key] = std::move(np));
    }
    PutText16(out, p->key);
    Put32(out, kLoopback);
    Put16(out, m_httpPort);
    PutText16(out, "");
    PutBlob16(out, p->ukey);
    Put8(out, exists ? 1 : 0);
    Put32(out, kBlockSize);
    Put32(out, 0);
    PutBlob16(out, {});
    return out;
}

Bytes PicSlotServer::OnDownload(uint32_t, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    uint32_t peer = 0, counter = 0;
    Bytes key;
    if (!r.U8(sub) || !r.U32(peer) || !r.U32(counter) || !Blob16(r, key)) return {};
    Bytes out;
    Put8(out, kSubDownload);
    uint8_t result = uint8_t(m_results.Of(kSubDownload));
    auto it = m_pics.find(std::string(key.begin(), key.end()));
    // An unknown key and a half-uploaded picture get the same refusal. The iterator may be end()
    // here, so it must not be read before the return below.
    if (result == 0 && (it == m_pics.end() || !Whole(it->second))) result = 1;
    Put32(out, result);
    if (result != 0) {
        PutText16(out, "no such picture");
        return out;
    }
    const Pic& p = it->second;
    PutText16(out, "");
    Put32(out, kLoopback);
    Put16(out, m_httpPort);
    PutBlob16(out, p.md5);
    PutBlob16(out, p.rkey);
    Put32(out, 0);
    PutBlob16(out, {});
    return out;
}

std::string PicSlotServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err no command";
    uint32_t sub = 0, n = 0;
    if (a[0] == "result" && a.size() == 3 && ParseNumber(a[1], sub) && ParseNumber(a[2], n)) {
        m_results.Set(uint8_t(sub), uint8_t(n));
        return "ok";
    }
    if (a[0] == "files") {
        std::string out = "ok " + std::to_string(m_pics.size());
        for (const auto& [k, p] : m_pics)
            out += " " + k + ":" + (Whole(p) ? "whole" : "partial") + ":" +
                   std::to_string(p.from) + ":" + std::to_string(p.to);
        return out;
    }
    if (a[0] == "reset") {
        m_pics.clear();
        m_results.Clear();
        return "ok";
    }
    return "err unknown picslot command";
}

}  // namespace localsvc
