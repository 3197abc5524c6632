/*
 * Enciphers 64-bit blocks, chains them in a padded mode, and offers a variant on 16-bit words.
 * TEAEncrypt lays out a header byte, filler, the plain bytes and seven zeros, then ties each block
 * to the cipher block and cipher input before it. TEADecrypt follows the same chain, takes the
 * filler length from the first block and accepts the result only if the trailing bytes are zero.
 * The 16-bit functions share one round, which the batch form runs on four blocks side by side. The
 * filler generator is the only state kept between calls.
 */
#include "engine/base/tea.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/os/clock.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr int kRounds = 16;

// The copy allows unaligned pointers; the swap yields big-endian order on a little-endian host.
inline uint64_t Load64BE(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void Store64BE(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

struct Key {
    uint32_t k0, k1, k2, k3;
    explicit Key(const uint8_t* key) {
        uint64_t a = Load64BE(key), b = Load64BE(key + 8);
        k0 = uint32_t(a >> 32);
        k1 = uint32_t(a);
        k2 = uint32_t(b >> 32);
        k3 = uint32_t(b);
    }
};

inline uint64_t Encipher(uint64_t v, const Key& k) {
    uint32_t y = uint32_t(v >> 32), z = uint32_t(v), sum = 0;
    for (int i = 0; i < kRounds; ++i) {
        sum += kDelta;
        y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    }
    return uint64_t(y) << 32 | z;
}

inline uint64_t Decipher(uint64_t v, const Key& k) {
    // Starts from the sum Encipher ends on, 16 * kDelta modulo 2^32 = 0xE3779B90, and undoes z
    // before y because z was computed from the new y.
    uint32_t y = uint32_t(v >> 32), z = uint32_t(v), sum = kDelta * kRounds;
    for (int i = 0; i < kRounds; ++i) {
        z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
        y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        sum -= kDelta;
    }
    return uint64_t(y) << 32 | z;
}

std::atomic<uint32_t> g_fillState{0};
std::atomic<bool> g_fillSeeded{false};

}  // namespace

void TEAEncryptBlock(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]) {
    Store64BE(out, Encipher(Load64BE(in), Key(key)));
}

void TEADecryptBlock(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]) {
    Store64BE(out, Decipher(Load64BE(in), Key(key)));
}

// The 10 is fixed overhead: the header byte, two random bytes and seven zeros. n = 0 and n = 6
// both give 16, n = 7 gives 24.
uint32_t TEAPaddedLen(uint32_t n) { return (n + 10 + 7) & ~7u; }

uint32_t TEAFillRandom() {
    // Races between threads only disturb filler bytes; the atomics keep them defined.
    if (!g_fillSeeded.exchange(true, std::memory_order_relaxed))
        g_fillState.store(os::GetTickCount() + 100u * uint32_t(getpid()), std::memory_order_relaxed);
    uint32_t x = g_fillState.load(std::memory_order_relaxed) * 214013u + 2531011u;
    g_fillState.store(x, std::memory_order_relaxed);
    return (x >> 16) & 0x7FFF;
}

void TEAEncrypt(const void* plain, uint32_t n, const uint8_t key[16], uint8_t* out, uint32_t& outLen) {
    const Key k(key);
    const auto* src = static_cast<const uint8_t*>(plain);
    if (!src) n = 0;
    const uint32_t total = TEAPaddedLen(n);
    // f is 0 to 7 and fills the text up to whole blocks. For n = 5, total is 16 and f is 1: the
    // head takes bytes 0 to 3, the plain text 4 to 8 and the zeros 9 to 15.
    const uint32_t f = total - n - 10;

    // Header byte, f filler bytes and 2 more random bytes.
    uint8_t head[10];
    const uint32_t headLen = f + 3;
    // The low three bits carry f to TEADecrypt; the upper five are random.
    head[0] = uint8_t((TEAFillRandom() & 0xF8) | f);
    for (uint32_t i = 1; i < headLen; ++i) head[i] = uint8_t(TEAFillRandom());

    uint64_t prevC = 0, prevX = 0;
    // out must not start at plain: a written block would cover plain bytes that the next block
    // still reads.
    for (uint32_t off = 0; off < total; off += 8) {
        uint8_t block[8];
        if (off >= headLen && off + 8 <= headLen + n) {
            std::memcpy(block, src + (off - headLen), 8);
        } else {
            for (uint32_t i = 0; i < 8; ++i) {
                uint32_t j = off + i;
                if (j < headLen)
                    block[i] = head[j];
                else if (j < headLen + n)
                    block[i] = src[j - headLen];
                else
                    block[i] = 0;
            }
        }
        // The previous cipher block goes into the input and the previous input into the output, so
        // decryption needs both values and must run front to back.
        const uint64_t x = Load64BE(block) ^ prevC;
        const uint64_t c = Encipher(x, k) ^ prevX;
        Store64BE(out + off, c);
        prevC = c;
        prevX = x;
    }
    outLen = total;
}

bool TEADecrypt(const void* cipher, uint32_t n, const uint8_t key[16], uint8_t* out, uint32_t& len) {
    const auto* src = static_cast<const uint8_t*>(cipher);
    if (!src || n % 8 != 0 || n < 16) return false;
    const Key k(key);

    uint64_t prevC = Load64BE(src);
    // Both chain values start at zero, so the first plain block is the deciphered value itself.
    uint64_t prevX = Decipher(prevC, k);
    const uint32_t f = uint32_t(prevX >> 56) & 7;
    const uint32_t plainLen = n - f - 10;  // n >= 16 and f <= 7, so never negative
    if (plainLen > len) return false;
    if (plainLen && !out) return false;
    len = plainLen;

    const uint32_t plainBegin = f + 3, plainEnd = plainBegin + plainLen;  // == n - 7
    uint8_t block[8];
    Store64BE(block, prevX);
    // Handles blocks that may straddle a boundary: bytes before plainBegin are skipped, plain
    // bytes are copied, and a nonzero byte from plainEnd on fails the whole decryption.
    auto emit = [&](uint32_t off, const uint8_t* b) -> bool {
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t j = off + i;
            if (j >= plainEnd) {
                if (b[i] != 0) return false;
            } else if (j >= plainBegin) {
                out[j - plainBegin] = b[i];
            }
        }
        return true;
    };
    if (!emit(0, block)) return false;
    for (uint32_t off = 8; off < n; off += 8) {
        const uint64_t c = Load64BE(src + off);
        const uint64_t x = Decipher(c ^ prevX, k);
        Store64BE(block, x ^ prevC);
        if (off >= plainBegin && off + 8 <= plainEnd)
            std::memcpy(out + (off - plainBegin), block, 8);
        else if (!emit(off, block))
            return false;
        prevC = c;
        prevX = x;
    }
    return true;
}

namespace {

// The round sums of a delta: sum i is (i + 1) * delta, as 16 bits.
template <uint16_t kDelta>
struct Tea16Sums {
    // The template's kDelta hides the 32-bit constant above. For 0x9E37 the first sums are 0x9E37
    // and 0x3C6E, the carry being dropped.
    uint16_t v[32];
    constexpr Tea16Sums() : v() {
        uint16_t sum = 0;
        for (uint16_t& x : v) x = sum = uint16_t(sum + kDelta);
    }
};

// Shifts in copies of the sign bit, unlike the 32-bit rounds: 0x8000 becomes 0xFC00, not 0x0400.
inline uint16_t Sar5(uint16_t v) { return uint16_t(int16_t(v) >> 5); }

inline void Tea16Round(uint16_t& y, uint16_t& z, const uint16_t key[4], uint16_t sum) {
    y = uint16_t(y + ((uint16_t(Sar5(z) + key[1])) ^ uint16_t(uint16_t(z << 4) + key[0]) ^ uint16_t(z + sum)));
    z = uint16_t(z + ((uint16_t(Sar5(y) + key[3])) ^ uint16_t(uint16_t(y << 4) + key[2]) ^ uint16_t(y + sum)));
}

}  // namespace

uint32_t TEA16EncryptWord(uint32_t v, const uint8_t key[16]) {
    uint16_t block[2] = {uint16_t(v >> 16), uint16_t(v)};
    uint16_t k[4];
    // Only key bytes 0 to 7 are used; the second half has no effect on the result.
    for (int i = 0; i < 4; ++i) k[i] = uint16_t(key[2 * i] << 8 | key[2 * i + 1]);
    TEA16EncryptBlock(block, k);
    return uint32_t(block[0]) << 16 | block[1];
}

void TEA16EncryptBlocks(uint16_t (*blocks)[2], size_t n, const uint16_t key[4]) {
    static constexpr Tea16Sums<kTEA16Delta> kSums;
    constexpr size_t kWays = 4;
    size_t i = 0;
    for (; i + kWays <= n; i += kWays) {
        uint16_t y[kWays], z[kWays];
        for (size_t w = 0; w < kWays; ++w) {
            y[w] = blocks[i + w][0];
            z[w] = blocks[i + w][1];
        }
#pragma GCC unroll 32
        for (int r = 0; r < 32; ++r) {
            for (size_t w = 0; w < kWays; ++w) Tea16Round(y[w], z[w], key, kSums.v[r]);
        }
        for (size_t w = 0; w < kWays; ++w) {
            blocks[i + w][0] = y[w];
            blocks[i + w][1] = z[w];
        }
    }
    if (i == n) return;
    // The rest beside unused blocks: four together cost less than one after another.
    uint16_t rest[kWays][2] = {};
    for (size_t w = 0; i + w < n; ++w) {
        rest[w][0] = blocks[i + w][0];
        rest[w][1] = blocks[i + w][1];
    }
    // Recurses just once, because exactly four blocks leave no rest. For n = 6 the loop does four
    // and this call the other two.
    TEA16EncryptBlocks(rest, kWays, key);
    for (size_t w = 0; i + w < n; ++w) {
        blocks[i + w][0] = rest[w][0];
        blocks[i + w][1] = rest[w][1];
    }
}

void TEA16EncryptBlock(uint16_t block[2], const uint16_t key[4], uint16_t delta) {
    uint16_t y = block[0], z = block[1];
    if (delta == kTEA16Delta) {
        // The relay's delta (every check value): the rounds unrolled with
        // their sums as constants, no counter and no running sum.
        static constexpr Tea16Sums<kTEA16Delta> kSums;
#pragma GCC unroll 32
        for (int i = 0; i < 32; ++i) Tea16Round(y, z, key, kSums.v[i]);
    } else {
        // Forms the same sums as the table would, one per round, for a delta not known in advance.
        uint16_t sum = 0;
        for (int i = 0; i < 32; ++i) {
            sum = uint16_t(sum + delta);
            Tea16Round(y, z, key, sum);
        }
    }
    block[0] = y;
    block[1] = z;
}
