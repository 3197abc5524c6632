// Reads arbitrary bytes as an hmp bundle and as an hmp array. Whatever reads
// must write out, and the written bytes must read back and write out unchanged.
#include <cstdlib>
#include <cstring>

#include "engine/base/hmp.h"

namespace {

void Create(hmp_bundler** out) { hmp_bundler_impl::CreateInstance(out); }
void Create(hmp_array** out) { hmp_array_impl::CreateInstance(out); }

template <class T>
void RoundTrip(T* obj, const uint8_t* data, size_t size) {
    if (!obj->deserialize(data, uint32_t(size))) return;
    uint8_t* block = nullptr;
    uint32_t n = 0;
    if (!obj->serialize(block, n)) __builtin_trap();
    // The input may have trailing bytes or stale nested lengths; the written form has neither.
    T* again = nullptr;
    Create(&again);
    if (!again->deserialize(block, n)) __builtin_trap();
    uint8_t* block2 = nullptr;
    uint32_t n2 = 0;
    if (!again->serialize(block2, n2) || n2 != n || std::memcmp(block, block2, n) != 0) __builtin_trap();
    std::free(block);
    std::free(block2);
    again->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    hmp_bundler* b = nullptr;
    hmp_bundler_impl::CreateInstance(&b);
    RoundTrip(b, data, size);
    b->Release();
    hmp_array* a = nullptr;
    hmp_array_impl::CreateInstance(&a);
    RoundTrip(a, data, size);
    a->Release();
    return 0;
}
