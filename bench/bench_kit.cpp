// Throughput of the engine's MD5 (beside OpenSSL's on the same buffer) and of
// the padded TEA mode, in bytes per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "engine/base/md5.h"
#include "engine/base/tea.h"

namespace {

// Times the digest and cipher routines on repeatable pseudo-random data. Buffer fills the input
// from a fixed seed, so both MD5 cases hash identical bytes at a given size. Inputs, output
// buffers and the OpenSSL context are set up before the timed loops, which leaves the calls
// themselves to be measured.
std::vector<uint8_t> Buffer(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 12345;
    for (auto& c : b) {
        // Unsigned arithmetic wraps at 32 bits. The byte is taken from bits 16 to 23 because the
        // low bits of such a generator repeat after short periods; the first step gives
        // 3554416254, hence byte 220.
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_MD5_Engine(benchmark::State& state) {
    const auto buf = Buffer(size_t(state.range(0)));
    uint8_t out[16];
    for (auto _ : state) {
        MD5Digest(out, buf.data(), uint32_t(buf.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_MD5_OpenSSL(benchmark::State& state) {
    const auto buf = Buffer(size_t(state.range(0)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = EVP_md5();
    for (auto _ : state) {
        // A finished context must be initialised again before it takes more data, so this belongs
        // to each pass.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, buf.data(), buf.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_TEAEncrypt(benchmark::State& state) {
    const auto buf = Buffer(size_t(state.range(0)));
    // Padding makes the output longer than the input, so the room comes from TEAPaddedLen.
    std::vector<uint8_t> out(TEAPaddedLen(uint32_t(buf.size())));
    for (auto _ : state) {
        uint32_t len = 0;
        TEAEncrypt(buf.data(), uint32_t(buf.size()), kKey, out.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_TEADecrypt(benchmark::State& state) {
    const auto buf = Buffer(size_t(state.range(0)));
    std::vector<uint8_t> cipher(TEAPaddedLen(uint32_t(buf.size())));
    uint32_t clen = 0;
    // Encrypted once, untimed, with the key the loop decrypts with; clen receives the real cipher
    // length.
    TEAEncrypt(buf.data(), uint32_t(buf.size()), kKey, cipher.data(), clen);
    std::vector<uint8_t> out(buf.size());
    for (auto _ : state) {
        // Set anew for each pass, as the call may change it.
        uint32_t len = uint32_t(out.size());
        if (!TEADecrypt(cipher.data(), clen, kKey, out.data(), len)) state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plain bytes, not cipher bytes, so the rate compares directly with encryption.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_MD5_Engine)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_MD5_OpenSSL)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_TEAEncrypt)->Arg(800)->Arg(1 << 20);
BENCHMARK(BM_TEADecrypt)->Arg(800)->Arg(1 << 20);
