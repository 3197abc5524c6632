/*
 * Carries a file from one account to another through an in-memory slot that the packet half and
 * the HTTP half share in m_files. A sender obtains a signature, trades it for a slot with an
 * upload key, fills the slot by block POSTs and then reports it done, which marks it uploaded and
 * sends the receiver a notice. The receiver queries for waiting files, gets the download key from
 * that answer, fetches by GET and reports receipt, which closes the slot. Each step tests state
 * left by the one before, so the order matters. Control changes the modes that these paths read.
 */
#include "tools/localsvc/offline_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "engine/base/md5.h"
#include "tools/localsvc/wire.h"

namespace localsvc {

using namespace wire;
using namespace slot;

namespace {

constexpr uint8_t kSubUpload = 1;
constexpr uint8_t kSubSetStats = 2;
constexpr uint8_t kSubQuery = 3;
constexpr uint8_t kSubSignature = 6;
constexpr uint8_t kKindList = 5;
constexpr uint8_t kKindByUuid = 6;
constexpr uint16_t kPageMax = 4;

// Fails when the bytes run out, so callers can chain it with other reads and give up at the first
// short field.
bool Blob8(Reader& r, Bytes& out) {
    uint8_t n = 0;
    return r.U8(n) && r.Take(n, out);
}
// The length must fit in one byte: 300 bytes would be announced as 44 and the reader would lose
// its place.
void PutBlob8(Bytes& b, const Bytes& v) {
    Put8(b, uint8_t(v.size()));
    PutBytes(b, v);
}

std::string Upper(const Bytes& b) {
    std::string h = ToHex(b);
    for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

// OnBlock compares this text exactly with the bmd5 parameter, so the case of the digits matters.
std::string Md5Upper(const std::string& data) {
    uint8_t d[16];
    MD5Digest(d, data.data(), uint32_t(data.size()));
    return Upper(Bytes(d, d + 16));
}

// An answer of the dialect: 200 with the server's code and the offset it wants next.
void BlockAnswer(HttpReply& reply, uint32_t code, uint32_t range) {
    reply.status = 200;
    reply.headers.emplace_back("User-ReturnCode", std::to_string(code));
    reply.headers.emplace_back("Range", std::to_string(range));
}

}  // namespace

// The handler keeps a pointer to this object, which must therefore outlive any request the HTTP
// server passes to it.
OfflineServer::OfflineServer(CsServer& cs, HttpServer& http, SessionLookup sessions, CCSender cc)
    : m_cs(cs), m_http(http), m_sessions(std::move(sessions)), m_cc(std::move(cc)) {
    m_http.AddHandler([this](const HttpRequest& rq, HttpReply& reply) { return OnHttp(rq, reply); });
}

// A 64-bit xorshift step for each byte, keeping the low eight bits. The state must never be zero,
// or every later byte would be zero too. The seed is fixed, so a new run gives the same sequence
// of UUIDs and keys.
Bytes OfflineServer::Random16() {
    Bytes out(16);
    for (auto& b : out) {
        m_random ^= m_random << 13;
        m_random ^= m_random >> 7;
        m_random ^= m_random << 17;
        b = uint8_t(m_random);
    }
    return out;
}


// Hands back the two keys but not the UUID, and leaves uploaded false, which is what keeps the
// slot out of OnQuery's list. The data then arrives through OnBlock as for any other slot.
void OfflineServer::AddSlot(uint32_t from, uint32_t to, const Bytes& md5, uint32_t size, const std::string& name,
                            Bytes& ukey, Bytes& rkey) {
    File f;
    f.uuid = Random16();
    f.ukey = ukey = Random16();
    f.rkey = rkey = Random16();
    f.md5 = md5;
    f.name = name;
    f.from = from;
    f.to = to;
    f.size = size;
    // The map key is taken before the move, which would leave f.uuid empty.
    std::string id = ToHex(f.uuid);
    m_files[id] = std::move(f);
}

bool OfflineServer::SlotData(const Bytes& ukey, std::string& data) const {
    for (const auto& [id, f] : m_files)
        if (f.ukey == ukey && f.data.size() == f.size) {
            data = f.data;
            return true;
        }
    return false;
}

// The member pointer lets one search serve both ukey and rkey. The result points into m_files and
// stays valid while other slots are added, until reset clears the map.
OfflineServer::File* OfflineServer::FindBy(Bytes File::*field, const Bytes& value) {
    for (auto& [uuid, f] : m_files)
        if (f.*field == value) return &f;
    return nullptr;
}

// Sixteen bytes: sender, receiver, then the first half of an MD5 over both numbers. Nothing is
// stored, since OnUpload computes it again to compare. OnUpload also reads the receiver back from
// bytes 4 to 7, high byte first, so this layout must not change alone.
Bytes OfflineServer::Signature(uint32_t from, uint32_t to) const {
    Bytes sig;
    Put32(sig, from);
    Put32(sig, to);
    uint8_t d[16];
    std::string seed = "offline-sig:" + std::to_string(from) + ":" + std::to_string(to);
    MD5Digest(d, seed.data(), uint32_t(seed.size()));
    sig.insert(sig.end(), d, d + 8);
    return sig;
}

// Returning false leaves other commands unclaimed. The handlers return empty Bytes for a body too
// short to parse, the same as for an unknown sub-command.
bool OfflineServer::OnRequest(int session, const ClientPacket& cp, uint32_t faults) {
    if (cp.cmd != kCmdOfflineFile) return false;
    slot::Answer(m_cs, m_sessions, session, cp, faults, [&](uint32_t uin, const Bytes& plain) {
        switch (plain[0]) {
        case kSubSignature:
            return OnSignature(uin, plain);
        case kSubUpload:
            return OnUpload(uin, plain);
        case kSubSetStats:
            return OnSetStats(uin, plain);
        case kSubQuery:
            return OnQuery(uin, plain);
        default:
            return Bytes();
        }
    });
    return true;
}

Bytes OfflineServer::OnSignature(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    uint32_t peer = 0, z1 = 0, z2 = 0;
    if (!r.U8(sub) || !r.U32(peer) || !r.U32(z1) || !r.U32(z2)) return {};
    Bytes out;
    Put8(out, kSubSignature);
    // A result set by Control takes the place of success, and the signature then goes out with
    // length zero.
    uint8_t result = uint8_t(m_results.Of(kSubSignature));
    Put32(out, result);
    Bytes sig = result == 0 ? Signature(uin, peer) : Bytes();
    Put32(out, uint32_t(sig.size()));
    PutBytes(out, sig);
    return out;
}

Bytes OfflineServer::OnUpload(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0;
    uint32_t zero = 0, size = 0;
    uint16_t zero16 = 0;
    Bytes sig1, sig2, name, md5a, md5b, path;
    if (!r.U8(sub) || !r.U32(zero) || !Blob16(r, sig1) || !Blob16(r, sig2) || !r.U16(zero16) || !r.U32(size) ||
        !Blob16(r, name) || !Blob8(r, md5a) || !Blob8(r, md5b) || !Blob16(r, path))
        return {};
    Bytes out;
    Put8(out, kSubUpload);
    uint8_t result = uint8_t(m_results.Of(kSubUpload));
    uint32_t peer = 0;
    // The request has no receiver field of its own, so the number comes from the signature: bytes
    // 00 00 27 11 give 10001. The size test must come first, as a shorter blob has no such bytes.
    if (sig1.size() == 16) peer = uint32_t(sig1[4]) << 24 | uint32_t(sig1[5]) << 16 | uint32_t(sig1[6]) << 8 | sig1[7];
    if (result == 0 && (sig1.size() != 16 || sig1 != Signature(uin, peer) || size == 0 || md5a.size() != 16))
        result = 1;
    Put32(out, result);
    if (result != 0) {
        PutText16(out, "upload refused");
        return out;
    }
    // The same file to the same receiver gets its slot back.
    File* f = nullptr;
    // A received slot is passed over, so sending the same file again after delivery starts a fresh
    // one. A partly filled slot keeps its data and OnBlock carries on from there.
    for (auto& [id, x] : m_files)
        if (x.from == uin && x.to == peer && x.md5 == md5a && x.size == size && !x.received) f = &x;
    bool exists = f != nullptr && f->data.size() == f->size;
    if (!f) {
        File nf;
        nf.uuid = Random16();
        nf.ukey = Random16();
        nf.rkey = Random16();
        nf.key2 = Random16();
        nf.md5 = md5a;
        nf.name.assign(name.begin(), name.end());
        nf.from = uin;
        nf.to = peer;
        nf.size = size;
        std::string id = ToHex(nf.uuid);
        // f must point at the element stored in the map, because nf ends with this block.
        f = &(m_files[id] = std::move(nf));
    }
    PutText16(out, "ok");
    for (int i = 0; i < 5; ++i) Put32(out, 0);
    Put32(out, kLoopback);
    Put16(out, m_http.Port());
    PutBlob16(out, f->uuid);
    PutBlob16(out, f->ukey);
    // 1 tells the sender that the slot already holds all the bytes.
    Put8(out, exists ? 1 : 0);
    Put32(out, m_blockSize);
    return out;
}

Bytes OfflineServer::OnSetStats(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0, who = 0;
    uint32_t peer = 0;
    Bytes uuid;
    if (!r.U8(sub) || !r.U8(who) || !r.U32(peer) || !Blob16(r, uuid)) return {};
    Bytes out;
    Put8(out, kSubSetStats);
    uint8_t result = uint8_t(m_results.Of(kSubSetStats));
    // Looked up even when a result is forced, but used only after the return below, where result 0
    // means that the file was found.
    auto it = m_files.find(ToHex(uuid));
    if (result == 0 && it == m_files.end()) result = 1;
    Put32(out, result);
    PutText16(out, result == 0 ? "ok" : "no such file");
    if (result != 0) return out;
    File& f = it->second;
    // Only the sender can report the upload, and only once all the bytes are in. Otherwise nothing
    // changes, though the reply still says ok. A repeated report sends the notice again.
    if (who == 0 && f.from == uin && f.data.size() == f.size) {
        f.uploaded = true;
        // The receiver hears of the file: CC 169, sub-command 3, the UUID.
        Bytes notice;
        Put8(notice, 3);
        Put8(notice, 0);
        Put16(notice, 0);
        PutBlob8(notice, f.uuid);
        Put16(notice, 0);
        Put32(notice, 0);
        Bytes cc;
        // From here to the last zero field the head is 40 bytes: 1+1+4+4+16+2+2+4+2+4. The notice
        // follows it directly.
        Put8(cc, 38);
        Put8(cc, 81);
        Put32(cc, f.from);
        Put32(cc, f.to);
        PutZeros(cc, 16);
        Put16(cc, kCCOfflineFileNotice);
        Put16(cc, m_ccSeq++);
        Put32(cc, uint32_t(std::time(nullptr)));
        Put16(cc, 0);
        Put32(cc, 0);
        PutBytes(cc, notice);
        // The receiver is the first argument. An empty sender is skipped because calling an empty
        // std::function throws.
        if (m_cc) m_cc(f.to, f.from, cc);
    } else if (who == 3 && f.to == uin) {
        // From now on OnGet answers 404, OnQuery leaves the file out and OnUpload no longer reuses
        // the slot.
        f.received = true;
    }
    return out;
}

Bytes OfflineServer::OnQuery(uint32_t uin, const Bytes& body) {
    Reader r(body);
    uint8_t sub = 0, kind = 0;
    uint16_t reserved = 0, start = 0, count = 0;
    Bytes uuid;
    if (!r.U8(sub) || !r.U8(kind) || !r.U16(reserved) || !r.U16(start) || !r.U16(count) || !Blob16(r, uuid))
        return {};
    std::vector<const File*> waiting;
    for (const auto& [id, f] : m_files) {
        // Files appear only between the sender's report and the receiver's. They come in order of
        // UUID hex, not of arrival.
        if (f.to != uin || !f.uploaded || f.received) continue;
        if (kind == kKindByUuid && f.uuid != uuid) continue;
        waiting.push_back(&f);
    }
    // With 5 files waiting, start 0 and count 10 give entries 0 to 3 and an end flag of 0; start 4
    // gives the last entry and a flag of 1. A start past the end is clamped and gives an empty
    // page.
    count = std::min(count, kPageMax);
    size_t from = kind == kKindByUuid ? 0 : std::min<size_t>(start, waiting.size());
    size_t to = std::min(waiting.size(), from + count);
    Bytes out;
    Put8(out, kSubQuery);
    uint8_t result = uint8_t(m_results.Of(kSubQuery));
    Put32(out, result);
    PutText16(out, result == 0 ? "ok" : "refused");
    Put8(out, kind);
    for (int i = 0; i < 4; ++i) Put16(out, 0);
    Put8(out, to >= waiting.size() ? 1 : 0);
    if (result != 0) return out;
    for (size_t i = from; i < to; ++i) {
        const File& f = *waiting[i];
        Put32(out, f.from);
        PutBlob16(out, f.uuid);
        // This is how the receiver learns the key that OnGet asks for.
        PutBlob16(out, f.rkey);
        PutBlob8(out, f.md5);
        PutBlob8(out, f.key2);
        PutText16(out, f.name);
        Put8(out, 0);
        Put32(out, f.size);
        Put32(out, kLoopback);
        Put16(out, m_http.Port());
        Put32(out, 0);
        Put32(out, 0);
    }
    return out;
}

// The key parameter tells an upload from a download. Anything else returns false, as not handled
// here.
bool OfflineServer::OnHttp(const HttpRequest& rq, HttpReply& reply) {
    if (rq.path != "/") return false;
    if (rq.method == "POST" && !rq.Param("ukey").empty()) {
        OnBlock(rq, reply);
        return true;
    }
    if (rq.method == "GET" && !rq.Param("rkey").empty()) {
        OnGet(rq, reply);
        return true;
    }
    return false;
}

void OfflineServer::OnBlock(const HttpRequest& rq, HttpReply& reply) {
    auto ukey = FromHex(rq.Param("ukey"));
    File* f = ukey ? FindBy(&File::ukey, *ukey) : nullptr;
    // Set before the lookup, so refusals are delayed as well.
    reply.delayMs = m_delayMs;
    if (!f) {
        reply.status = 404;
        return;
    }
    uint32_t have = uint32_t(f->data.size());
    auto filekey = FromHex(rq.Param("filekey"));
    // The hash and size must be those the slot was made with, so a block of another file can't be
    // added. The refusal still names the current offset.
    if (!filekey || *filekey != f->md5 || std::strtoul(rq.Param("filesize").c_str(), nullptr, 10) != f->size) {
        BlockAnswer(reply, 5, have);
        return;
    }
    std::string range = rq.Header("range");
    // Only the start is used: "bytes=65536-131071" gives 65536, as parsing stops at the dash.
    // Without the header the offset is 0.
    uint32_t offset = range.compare(0, 6, "bytes=") == 0 ? uint32_t(std::strtoul(range.c_str() + 6, nullptr, 10)) : 0;
    std::string block = rq.body;
    // With N at 2 the first block lowers it to 1 and the second reaches 0 and is changed. This
    // comes before the MD5 test, so the changed block is dropped and the sender is asked for the
    // same offset again.
    if (m_corruptUpload > 0 && --m_corruptUpload == 0 && !block.empty()) block[block.size() / 2] ^= 0x5A;
    // A block the server does not need, or one that came damaged, is not kept:
    // the answer names the offset the server still wants.
    if (offset == have && !block.empty() && have + block.size() <= f->size &&
        Md5Upper(block) == rq.Param("bmd5"))
        f->data += block;
    // The code is 0 even when the block was dropped; only an offset that hasn't moved shows it. A
    // repeat of block 0 when 65536 bytes are held is answered with 65536.
    BlockAnswer(reply, 0, uint32_t(f->data.size()));
}

void OfflineServer::OnGet(const HttpRequest& rq, HttpReply& reply) {
    auto rkey = FromHex(rq.Param("rkey"));
    File* f = rkey ? FindBy(&File::rkey, *rkey) : nullptr;
    if (!f || f->received) {
        reply.status = 404;
        return;
    }
    // An unfinished upload is reported by the return code alone, with no body.
    if (f->data.size() != f->size) {
        reply.headers.emplace_back("User-ReturnCode", "4");
        return;
    }
    std::string range = rq.Header("range");
    uint32_t from = range.compare(0, 6, "bytes=") == 0 ? uint32_t(std::strtoul(range.c_str() + 6, nullptr, 10)) : 0;
    // substr throws for a start beyond the end, so the start is held to the size; at exactly the
    // size the body is empty.
    if (from > f->size) from = f->size;
    reply.status = 206;
    reply.headers.emplace_back("User-ReturnCode", "0");
    // For 100 bytes from offset 40 this reads "bytes 40-99/100". The last index is guarded because
    // 0 - 1 would wrap for an empty file.
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(f->size ? f->size - 1 : 0) + "/" +
                                                    std::to_string(f->size));
    reply.body = f->data.substr(from);
    if (m_corruptDownload && !reply.body.empty()) {
        // Cleared only once a byte has been changed, so an empty body leaves the mode armed for a
        // later GET.
        m_corruptDownload = false;
        reply.body[reply.body.size() / 2] ^= 0x5A;
    }
}

std::string OfflineServer::Control(const std::vector<std::string>& a) {
    if (a.empty()) return "err no command";
    // Base 0 accepts decimal, 0x hex and leading-zero octal; text that is no number gives 0.
    auto num = [](const std::string& s) { return uint32_t(std::strtoul(s.c_str(), nullptr, 0)); };
    if (a[0] == "blocksize" && a.size() == 2) {
        m_blockSize = num(a[1]);
        return "ok";
    }
    if (a[0] == "delay" && a.size() == 2) {
        m_delayMs = num(a[1]);
        return "ok";
    }
    if (a[0] == "corrupt" && a.size() >= 2) {
        if (a[1] == "upload" && a.size() == 3) {
            m_corruptUpload = int(num(a[2]));
            return "ok";
        }
        if (a[1] == "download") {
            m_corruptDownload = true;
            return "ok";
        }
        return "err corrupt";
    }
    if (a[0] == "result" && a.size() == 3) {
        m_results.Set(uint8_t(num(a[1])), uint8_t(num(a[2])));
        return "ok";
    }
    if (a[0] == "files") {
        std::string out = "ok " + std::to_string(m_files.size());
        for (const auto& [id, f] : m_files) {
            out.append(1, ' ').append(id).append(1, ':').append(std::to_string(f.data.size()));
            out.append(1, '/').append(std::to_string(f.size)).append(1, ':');
            // Received is tested first because such a file normally has uploaded set too.
            out.append(f.received ? "received" : f.uploaded ? "waiting" : "uploading");
        }
        return out;
    }
    if (a[0] == "reset") {
        // Slots made by AddSlot go as well, and their keys stop working. The random state and the
        // CC sequence are left running, so new slots don't repeat the old keys.
        m_files.clear();
        m_blockSize = 65536;
        m_delayMs = 0;
        m_corruptUpload = 0;
        m_corruptDownload = false;
        m_results.Clear();
        return "ok";
    }
    return "err unknown offline command";
}

}  // namespace localsvc
