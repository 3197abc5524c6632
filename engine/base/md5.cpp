/*
 * Computes MD5 digests in one call or piece by piece. MD5Init sets the starting state, MD5_Update
 * counts the bits, runs whole 64-byte blocks through Blocks and keeps the rest in the context, and
 * MD5Final pads, adds the length and writes the state out. The context carries everything between
 * calls, so each message needs them in that order on one context.
 */
#include "engine/base/md5.h"

#include <cstring>

namespace {

// The copy allows p at any alignment, and the swap makes the bytes read low first on either kind
// of host.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void Store32(uint8_t* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

// s must be from 1 to 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four auxiliary functions, in forms that need fewer operations.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// A bit of z selects x when 1 and y when 0; MD5_F does the same with x selecting y or z.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Changes a alone, with sums that wrap modulo 2^32. It expands to two statements, so it cannot be
// the body of an if without braces.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = Rotl((a), (s)) + (b)

// st is read once and written back once at the end; successive blocks chain through the locals.
// Zero blocks leave it unchanged.
void Blocks(uint32_t st[4], const uint8_t* p, size_t nblocks) {
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (; nblocks; --nblocks, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // The registers shift roles by one place per step, so four steps update a, d, c and b once
        // each. This round takes the words in order.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // The word index advances by 5 modulo 16 from 1: 1, 6, 11, 0.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // The word index advances by 3 modulo 16 from 5: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // The word index advances by 7 modulo 16 from 0: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the values from before the block keeps the transform from being simply run
        // backwards.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void MD5Init(MD5Context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
    ctx->fill = 0;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// Leaves count and fill alone, so blocks run this way are not part of the length that MD5Final
// appends.
void MD5Transform(const uint8_t block[64], MD5Context* ctx) { Blocks(ctx->state, block, 1); }

void MD5_Update(MD5Context* ctx, const void* bytes, uint32_t n) {
    if (!bytes || n == 0) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    // The bit count 8n can need 35 bits: the low 32 go to count[0], with a carry when the sum
    // wraps, and n >> 29 supplies the top 3. For n = 0x20000000, bits is 0 and count[1] grows by
    // 1.
    const uint32_t bits = n << 3;
    ctx->count[0] += bits;
    if (ctx->count[0] < bits) ++ctx->count[1];
    ctx->count[1] += n >> 29;

    // With 60 bytes pending and n = 100, 4 bytes complete the block, one block of the remaining 96
    // is run straight from the input, and 32 are kept.
    uint32_t fill = ctx->fill & 63;
    if (fill) {
        uint32_t take = 64 - fill;
        if (take > n) take = n;
        std::memcpy(ctx->buffer + fill, p, take);
        fill += take;
        p += take;
        n -= take;
        if (fill < 64) {
            ctx->fill = fill;
            return;
        }
        Blocks(ctx->state, ctx->buffer, 1);
        fill = 0;
    }
    if (n >= 64) {
        Blocks(ctx->state, p, n / 64);
        p += n & ~63u;
        n &= 63;
    }
    // The buffer holds nothing pending at this point, so the tail of fewer than 64 bytes goes to
    // its start.
    if (n) std::memcpy(ctx->buffer, p, n);
    ctx->fill = n;
}

void MD5Final(uint8_t out[16], MD5Context* ctx) {
    uint8_t length[8];
    // The length is taken before padding, because MD5_Update adds the padding to the count as
    // well.
    Store32(length, ctx->count[0]);
    Store32(length + 4, ctx->count[1]);
    static const uint8_t kPad[64] = {0x80};
    const uint32_t fill = ctx->fill & 63;
    // Padding ends at 56 modulo 64, leaving 8 bytes for the length. Fill 3 gets 53 bytes; fill 60
    // gets 60 and spills into a second block. The result lies between 1 and 64, so the 0x80 byte
    // is always written and kPad is long enough.
    const uint32_t padLen = fill < 56 ? 56 - fill : 120 - fill;
    MD5_Update(ctx, kPad, padLen);
    MD5_Update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) Store32(out + 4 * i, ctx->state[i]);
    // State and count keep their final values, so the context needs MD5Init before another
    // message.
    ctx->fill = 0;
}

// A null pointer or n = 0 gives the digest of the empty message.
void MD5Digest(uint8_t out[16], const void* bytes, uint32_t n) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5_Update(&ctx, bytes, n);
    MD5Final(out, &ctx);
}
