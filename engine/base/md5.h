#pragma once
// MD5 message digest (RFC 1321).
#include <cstdint>

struct MD5Context {
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // bit count, low word first
    uint8_t buffer[64];  // pending bytes of the current block
    uint32_t fill;       // number of pending bytes
};

void MD5Init(MD5Context* ctx);
void MD5_Update(MD5Context* ctx, const void* bytes, uint32_t n);
// Pads, appends the length and writes the 16-byte digest; clears the fill count.
void MD5Final(uint8_t out[16], MD5Context* ctx);
// Runs the block transform over one 64-byte block.
void MD5Transform(const uint8_t block[64], MD5Context* ctx);
// One-shot digest of n bytes.
void MD5Digest(uint8_t out[16], const void* bytes, uint32_t n);
