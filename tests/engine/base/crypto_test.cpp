#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/base/crc32.h"
#include "engine/base/md5.h"
#include "engine/base/random.h"
#include "engine/base/tea.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- MD5 ----

struct Md5Case {
    const char* text;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Md5Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Vectors) {
    for (const Md5Case& c : kRfc1321) {
        uint8_t out[16];
        MD5Digest(out, c.text, uint32_t(std::strlen(c.text)));
        EXPECT_EQ(Hex(out, 16), c.digest) << '"' << c.text << '"';
    }
}

TEST(Md5, PiecewiseUpdatesMatchOneShotAcrossBlockEdges) {
    // Lengths around the 56- and 64-byte edges of padding, fed in uneven pieces.
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    for (uint32_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        uint8_t whole[16];
        MD5Digest(whole, data.data(), n);
        for (uint32_t step : {1u, 3u, 17u, 64u}) {
            MD5Context ctx;
            MD5Init(&ctx);
            for (uint32_t off = 0; off < n; off += step) MD5_Update(&ctx, data.data() + off, std::min(step, n - off));
            uint8_t out[16];
            MD5Final(out, &ctx);
            EXPECT_EQ(Hex(out, 16), Hex(whole, 16)) << "n=" << n << " step=" << step;
            EXPECT_EQ(ctx.fill, 0u);
        }
    }
}

TEST(Md5, MillionAs) {
    // RFC 1321 does not list it; this is the long-message vector of the usual MD5 test sets.
    std::vector<uint8_t> a(1000000, 'a');
    uint8_t out[16];
    MD5Digest(out, a.data(), uint32_t(a.size()));
    EXPECT_EQ(Hex(out, 16), "7707d6ae4e027c70eea2a935c2296f21");
}

// ---- CRC-32 ----

TEST(Crc32, CheckValueAndContinuation) {
    const char* s = "123456789";
    EXPECT_EQ(Crc32(0, s, 9), 0xCBF43926u);
    // Continuing over the rest gives the CRC of the joined data.
    EXPECT_EQ(Crc32(Crc32(0, s, 4), s + 4, 5), 0xCBF43926u);
}

TEST(Crc32, NullOrEmptyLeavesCrcUnchanged) {
    EXPECT_EQ(Crc32(0x12345678u, nullptr, 10), 0x12345678u);
    EXPECT_EQ(Crc32(0x12345678u, "abc", 0), 0x12345678u);
    EXPECT_EQ(Crc32(0x12345678u, "abc", -1), 0x12345678u);
}

// ---- TEA block ----

// Vectors computed with this Python 3 transcription of 16-round TEA (the
// published algorithm with half its rounds), run outside the project:
//   import struct; M = 0xFFFFFFFF
//   def tea(v, k, rounds=16):
//       y, z = struct.unpack('>2I', v); k0, k1, k2, k3 = struct.unpack('>4I', k); s = 0
//       for _ in range(rounds):
//           s = (s + 0x9E3779B9) & M
//           y = (y + ((((z << 4) & M) + k0) & M ^ (z + s) & M ^ ((z >> 5) + k1) & M)) & M
//           z = (z + ((((y << 4) & M) + k2) & M ^ (y + s) & M ^ ((y >> 5) + k3) & M)) & M
//       return struct.pack('>2I', y, z)
// With rounds=32 and zero key and block the script gives the published TEA
// vector 41ea3a0a94baa940, which checks the transcription.
struct TeaCase {
    const char* key;
    const char* plain;
    const char* cipher;
};
const TeaCase kTea16[] = {
    {"000102030405060708090a0b0c0d0e0f", "0123456789abcdef", "9b38757c61d7741b"},
    {"00000000000000000000000000000000", "0000000000000000", "a889f798182d8083"},
};

TEST(Tea, BlockVectorsComputedIndependently) {
    for (const TeaCase& c : kTea16) {
        auto key = Bytes(c.key), plain = Bytes(c.plain);
        uint8_t out[8], back[8];
        TEAEncryptBlock(plain.data(), key.data(), out);
        EXPECT_EQ(Hex(out, 8), c.cipher);
        TEADecryptBlock(out, key.data(), back);
        EXPECT_EQ(Hex(back, 8), c.plain);
    }
}

TEST(Tea, SixteenBitVariantVector) {
    // Same script style for the 16-bit variant with delta 0x9E37, arithmetic
    // right shifts of the signed words:
    //   def sar(v, n): return ((v - 0x10000 if v & 0x8000 else v) >> n) & 0xFFFF
    //   s = 0; 32 times: s = (s + d) & 0xFFFF
    //     y = (y + (((sar(z,5)+k1) & 0xFFFF) ^ (((z<<4) & 0xFFFF)+k0) & 0xFFFF ^ (z+s) & 0xFFFF)) & 0xFFFF
    //     z = (z + (((sar(y,5)+k3) & 0xFFFF) ^ (((y<<4) & 0xFFFF)+k2) & 0xFFFF ^ (y+s) & 0xFFFF)) & 0xFFFF
    // The key word 0x8506 and the block word 0xFEDC exercise the sign bit.
    uint16_t block[2] = {0x1234, 0xFEDC};
    const uint16_t key[4] = {0x0102, 0x0304, 0x8506, 0x0708};
    TEA16EncryptBlock(block, key);
    EXPECT_EQ(block[0], 0x3b0b);
    EXPECT_EQ(block[1], 0x9c8a);
    EXPECT_EQ(kTEA16Delta % 2, 1);
}

// Blocks enciphered together, four at a time with a rest, are each what one
// at a time makes of them.
TEST(Tea, SixteenBitBlocksTogetherMatchOneAtATime) {
    const uint16_t key[4] = {0x0102, 0x0304, 0x8506, 0x0708};
    for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(8), size_t(67)}) {
        SCOPED_TRACE(n);
        std::vector<std::array<uint16_t, 2>> together(n), alone(n);
        uint32_t x = uint32_t(n) * 2654435761u;
        for (auto& b : together) b = {uint16_t((x = x * 1103515245u + 12345u) >> 16), uint16_t(x)};
        alone = together;
        TEA16EncryptBlocks(reinterpret_cast<uint16_t(*)[2]>(together.data()), n, key);
        for (size_t i = 0; i < n; ++i) {
            TEA16EncryptBlock(alone[i].data(), key);
            EXPECT_EQ(together[i], alone[i]) << "block " << i;
        }
    }
}

// ---- padded chained mode ----

const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> out(TEAPaddedLen(uint32_t(plain.size())));
    uint32_t len = 0;
    TEAEncrypt(plain.data(), uint32_t(plain.size()), kKey, out.data(), len);
    EXPECT_EQ(len, out.size());
    return out;
}

bool Decrypt(const std::vector<uint8_t>& cipher, std::vector<uint8_t>& plain, uint32_t capacity) {
    plain.assign(capacity, 0xEE);
    uint32_t len = capacity;
    if (!TEADecrypt(cipher.data(), uint32_t(cipher.size()), kKey, plain.data(), len)) return false;
    plain.resize(len);
    return true;
}

// Chains an explicit plain stream the documented way:
// X(i) = P(i) ^ C(i-1); C(i) = E(X(i)) ^ X(i-1).
std::vector<uint8_t> ChainStream(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out(stream.size());
    uint8_t prevC[8] = {}, prevX[8] = {};
    for (size_t off = 0; off < stream.size(); off += 8) {
        uint8_t x[8], e[8];
        for (int i = 0; i < 8; ++i) x[i] = stream[off + i] ^ prevC[i];
        TEAEncryptBlock(x, kKey, e);
        for (int i = 0; i < 8; ++i) out[off + i] = e[i] ^ prevX[i];
        std::memcpy(prevC, out.data() + off, 8);
        std::memcpy(prevX, x, 8);
    }
    return out;
}

TEST(TeaPadded, PaddedLength) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 16}, {6, 16}, {7, 24}, {14, 24}, {15, 32}, {22, 32}, {23, 40}};
    for (auto [n, len] : cases) EXPECT_EQ(TEAPaddedLen(n), len) << n;
}

TEST(TeaPadded, RoundTripsEveryLengthUpTo40) {
    for (uint32_t n = 0; n <= 40; ++n) {
        std::vector<uint8_t> plain(n);
        for (uint32_t i = 0; i < n; ++i) plain[i] = uint8_t(0xA0 + i);
        auto cipher = Encrypt(plain);
        std::vector<uint8_t> back;
        ASSERT_TRUE(Decrypt(cipher, back, n)) << n;
        EXPECT_EQ(back, plain) << n;
    }
}

TEST(TeaPadded, FillerMakesEachEncryptionDifferent) {
    std::vector<uint8_t> plain(20, 0x55);
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 8; ++i) seen.insert(Encrypt(plain));
    EXPECT_GT(seen.size(), 1u);
}

TEST(TeaPadded, AnyTamperedByteFails) {
    std::vector<uint8_t> plain(21);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    const auto cipher = Encrypt(plain);
    for (size_t i = 0; i < cipher.size(); ++i) {
        auto bad = cipher;
        bad[i] ^= 0x01;
        std::vector<uint8_t> back;
        EXPECT_FALSE(Decrypt(bad, back, 64)) << "byte " << i;
    }
}

TEST(TeaPadded, WrongKeyFails) {
    const auto cipher = Encrypt(std::vector<uint8_t>(12, 7));
    uint8_t other[16];
    std::memcpy(other, kKey, 16);
    other[15] ^= 0x80;
    uint8_t out[64];
    uint32_t len = sizeof out;
    EXPECT_FALSE(TEADecrypt(cipher.data(), uint32_t(cipher.size()), other, out, len));
}

TEST(TeaPadded, BadLengthsFail) {
    const auto cipher = Encrypt(std::vector<uint8_t>(20, 1));  // 32 bytes
    for (uint32_t m : {0u, 8u, 15u, 17u, 31u}) {
        uint8_t out[64];
        uint32_t len = sizeof out;
        EXPECT_FALSE(TEADecrypt(cipher.data(), m, kKey, out, len)) << m;
    }
}

TEST(TeaPadded, CapacityBelowPlainLengthFails) {
    std::vector<uint8_t> plain(13, 0x42);
    const auto cipher = Encrypt(plain);
    std::vector<uint8_t> back;
    EXPECT_FALSE(Decrypt(cipher, back, 12));
    EXPECT_TRUE(Decrypt(cipher, back, 13));
    EXPECT_EQ(back, plain);
}

TEST(TeaPadded, StreamLayoutAndNonZeroTail) {
    // n = 6 needs no filler (1 + 0 + 2 + 6 + 7 = 16): header with f = 0 in its
    // low bits and random high bits, two random bytes, the plain bytes, seven zeros.
    const std::vector<uint8_t> plain = {'c', 'a', 'm', 'v', 'a', 'l'};
    std::vector<uint8_t> stream = {0xA8, 0x11, 0x22};  // header (f = 0), two random bytes
    stream.insert(stream.end(), plain.begin(), plain.end());
    stream.resize(16, 0);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decrypt(ChainStream(stream), back, 16));
    EXPECT_EQ(back, plain);

    // f = 3 with n = 3: 1 + 3 + 2 + 3 + 7 = 16.
    std::vector<uint8_t> s3 = {0x73, 1, 2, 3, 4, 5, 'x', 'y', 'z'};
    s3.resize(16, 0);
    ASSERT_TRUE(Decrypt(ChainStream(s3), back, 16));
    EXPECT_EQ(back, (std::vector<uint8_t>{'x', 'y', 'z'}));

    // Any non-zero byte among the last seven fails.
    for (size_t i = stream.size() - 7; i < stream.size(); ++i) {
        auto bad = stream;
        bad[i] = 0x01;
        EXPECT_FALSE(Decrypt(ChainStream(bad), back, 16)) << "tail byte " << i;
    }
}

// ---- key material ----

TEST(RandomKey, FillsFromSystemSource) {
    uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(RandomKeyBytes(a, sizeof a));
    ASSERT_TRUE(RandomKeyBytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    EXPECT_TRUE(RandomKeyBytes(nullptr, 0));
    EXPECT_FALSE(RandomKeyBytes(nullptr, 4));
}

}  // namespace
