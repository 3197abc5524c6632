/*
 * Converts between raw frame bytes and packet structs, and supplies the ciphering, compression,
 * hex and number helpers around that. ParseClientPacket and BuildServerPacket copy the body
 * through unchanged, so deciphering, compressing and enciphering are separate steps for the
 * caller. Frame fields are big-endian, while the PKZIP header is little-endian. Nothing is kept
 * between calls, and malformed input is reported by nullopt or false, not by an exception.
 */
#include "tools/localsvc/svcpacket.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "engine/base/crc32.h"
#include "engine/base/tea.h"

namespace localsvc {

namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each high byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put16LE(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32LE(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Short header: 02 ver(2) cmd(2) seq(2) uin(4) = 11 bytes, then body and 03.
constexpr size_t kShortHead = 11;
// Extended: the short header, 03 00 00, client type, session value, extended value.
constexpr size_t kExtHead = 26;

// The sign and size of windowBits pick the wrapper in zlib: 15 + 16 gives a gzip stream, -15 bare
// deflate data. The buffer is sized from deflateBound so that a single Z_FINISH call can complete;
// any other outcome yields an empty vector, which no finished stream can be.
Bytes Deflate(const Bytes& plain, int windowBits) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    Bytes out(deflateBound(&zs, uLong(plain.size())) + 32);
    zs.next_in = const_cast<Bytef*>(plain.data());
    zs.avail_in = uInt(plain.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t n = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return {};
    out.resize(n);
    return out;
}

}  // namespace

std::optional<ClientPacket> ParseClientPacket(const uint8_t* p, size_t n, HeaderRule rule) {
    if (!p || n < kShortHead + 1 || p[0] != 0x02 || p[n - 1] != 0x03) return std::nullopt;
    ClientPacket cp;
    cp.verMajor = p[1];
    cp.verMinor = p[2];
    cp.cmd = Get16(p + 3);
    cp.seq = Get16(p + 5);
    cp.uin = Get32(p + 7);
    // A forced rule skips this test. Under kAuto the shape decides: at least 27 bytes with 03 00
    // 00 after the uin means extended, so a short packet whose long body starts with those bytes
    // is read as extended unless the caller passes kShort.
    bool extShape = n >= kExtHead + 1 && p[11] == 0x03 && p[12] == 0 && p[13] == 0;
    bool ext = rule == HeaderRule::kExt || (rule == HeaderRule::kAuto && extShape);
    if (ext) {
        if (n < kExtHead + 1) return std::nullopt;
        cp.ext = true;
        cp.clientType = Get32(p + 14);
        cp.sessionValue = Get32(p + 18);
        cp.extValue = Get32(p + 22);
        cp.body.assign(p + kExtHead, p + n - 1);
    } else {
        cp.body.assign(p + kShortHead, p + n - 1);
    }
    return cp;
}

Bytes BuildServerPacket(const ServerPacket& sp, bool withPrefix) {
    Bytes b;
    // The total counts every byte sent, the prefix included: a short form with a 10-byte body and
    // a prefix is 7 + 10 + 1 + 2 = 20. The long form adds 7 header bytes for uin, flags and a
    // zero.
    size_t total = (sp.longForm ? 14 : 7) + sp.body.size() + 1 + (withPrefix ? 2 : 0);
    if (total > kMaxFrame) return b;
    b.reserve(total);
    if (withPrefix) Put16(b, uint16_t(total));
    b.push_back(0x02);
    Put16(b, 0);  // not read by the client
    Put16(b, sp.cmd);
    Put16(b, sp.seq);
    if (sp.longForm) {
        Put32(b, sp.uin);
        Put16(b, sp.flags);
        b.push_back(0);
    }
    b.insert(b.end(), sp.body.begin(), sp.body.end());
    b.push_back(0x03);
    return b;
}

// Padding makes the result longer than the input, hence the separate length calculation. With a
// key of any other size the bytes come back as they are, whereas Decipher gives nullopt, so the
// two are inverses for 16-byte keys only.
Bytes Encipher(const Bytes& plain, const Key16& key) {
    if (key.size() != 16) return plain;
    Bytes out(TEAPaddedLen(uint32_t(plain.size())));
    uint32_t len = 0;
    TEAEncrypt(plain.data(), uint32_t(plain.size()), key.data(), out.data(), len);
    out.resize(len);
    return out;
}

std::optional<Bytes> Decipher(const Bytes& cipher, const Key16& key) {
    if (key.size() != 16 || cipher.size() < 16) return std::nullopt;
    Bytes out(cipher.size());
    // len goes in as the room in the buffer and comes out as the length without padding, to which
    // the result is cut.
    uint32_t len = uint32_t(out.size());
    if (!TEADecrypt(cipher.data(), uint32_t(cipher.size()), key.data(), out.data(), len)) return std::nullopt;
    out.resize(len);
    return out;
}

bool ParseZip(const std::string& name, Zip& out) {
    if (name == "none") out = Zip::kNone;
    else if (name == "gzip") out = Zip::kGzip;
    else if (name == "pkzip") out = Zip::kPkzip;
    else if (name == "pkzip-stored") out = Zip::kPkzipStored;
    else return false;
    return true;
}

Bytes Compress(const Bytes& plain, Zip kind) {
    switch (kind) {
        case Zip::kNone: return plain;
        case Zip::kGzip: return Deflate(plain, 15 + 16);
        case Zip::kPkzip:
        case Zip::kPkzipStored: {
            bool stored = kind == Zip::kPkzipStored;
            // PKZIP output is one local file header followed by the data, with no central
            // directory after it. The entry holds bare deflate data, so the zlib or gzip wrapper
            // must stay off here.
            Bytes data = stored ? plain : Deflate(plain, -15);
            // The checksum covers the uncompressed bytes for both methods, as the ZIP format
            // requires.
            uint32_t crc = Crc32(0, plain.data(), int(plain.size()));
            static const char kName[] = "body";
            const uint16_t nameLen = sizeof kName - 1;
            Bytes b = {'P', 'K', 3, 4};
            Put16LE(b, 20);              // version needed
            Put16LE(b, 0);               // flags
            Put16LE(b, stored ? 0 : 8);  // method
            Put16LE(b, 0);               // time
            Put16LE(b, 0x21);            // date
            Put32LE(b, crc);
            Put32LE(b, uint32_t(data.size()));
            Put32LE(b, uint32_t(plain.size()));
            Put16LE(b, nameLen);
            Put16LE(b, 0);  // extra
            b.insert(b.end(), kName, kName + nameLen);
            b.insert(b.end(), data.begin(), data.end());
            return b;
        }
    }
    return plain;
}

// Both letter cases are accepted; "1F" gives 1 << 4 | 15 = 31. Empty text is valid and gives an
// empty vector, so callers that need bytes must test for that themselves.
std::optional<Bytes> FromHex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

void PutU16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void PutU32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

uint16_t GetU16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

uint32_t GetU32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

bool ParseNumber(const std::string& text, uint32_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "16" and "0x10" both give 16. A value too large for strtoull
    // comes back as its maximum and so fails the range test too. out is written only on success.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (!end || *end || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace localsvc
