#pragma once
// TEA with 16 rounds on 8-byte blocks, the padded chained mode used for packet
// bodies and saved data, and the 16-bit-word variant of the relay codec.
#include <cstddef>
#include <cstdint>

// The 16-bit variant's delta; both ends must use the same value.
constexpr uint16_t kTEA16Delta = 0x9E37;

// Key: four big-endian 32-bit words. Block: two big-endian 32-bit words.
void TEAEncryptBlock(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]);
void TEADecryptBlock(const uint8_t in[8], const uint8_t key[16], uint8_t out[8]);

// Length of the padded text for n plain bytes: n + 10 rounded up to a multiple of 8.
uint32_t TEAPaddedLen(uint32_t n);
// Padded chained encryption; out must hold TEAPaddedLen(n) bytes, outLen receives that.
void TEAEncrypt(const void* plain, uint32_t n, const uint8_t key[16], uint8_t* out, uint32_t& outLen);
// Inverse of TEAEncrypt. len: in, the capacity of out; out, the plain length.
// False on a bad length, a wrong key or bad padding; out is then unusable.
bool TEADecrypt(const void* cipher, uint32_t n, const uint8_t key[16], uint8_t* out, uint32_t& len);

// Filler bytes of the padded mode (a small LCG; not for key material).
uint32_t TEAFillRandom();

// 32 rounds of the 16-bit variant over two 16-bit words in place.
void TEA16EncryptBlock(uint16_t block[2], const uint16_t key[4], uint16_t delta = kTEA16Delta);
// The variant (its delta) over one 32-bit value, high word first, under a
// key of eight big-endian 16-bit words.
uint32_t TEA16EncryptWord(uint32_t v, const uint8_t key[16]);
// The same over n blocks with the variant's delta, each as TEA16EncryptBlock
// makes it; four at a time, whose rounds do not wait on one another.
void TEA16EncryptBlocks(uint16_t (*blocks)[2], size_t n, const uint16_t key[4]);
