#pragma once
// The on-disk page form, read independently of the storage code: the
// published Corrected Block TEA over the 256 little-endian words of a page
// that starts at 128 + (n - 1) x 1024, keyed with the MD5 of the key text.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/md5.h"

namespace storagetest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// n > 1 enciphers, n < -1 deciphers (Wheeler and Needham's btea).
inline void ReferenceBtea(uint32_t* v, int n, const uint32_t key[4]) {
    const uint32_t delta = 0x9e3779b9;
    uint32_t y, z, sum;
    unsigned p, rounds, e;
#define MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z)))
    if (n > 1) {
        rounds = 6 + 52 / n;
        sum = 0;
        z = v[n - 1];
        do {
            sum += delta;
            e = (sum >> 2) & 3;
            for (p = 0; p < unsigned(n - 1); p++) y = v[p + 1], z = v[p] += MX;
            y = v[0];
            z = v[n - 1] += MX;
        } while (--rounds);
    } else if (n < -1) {
        n = -n;
        rounds = 6 + 52 / n;
        sum = rounds * delta;
        y = v[0];
        do {
            e = (sum >> 2) & 3;
            for (p = n - 1; p > 0; p--) z = v[p - 1], y = v[p] -= MX;
            z = v[n - 1];
            y = v[0] -= MX;
            sum -= delta;
        } while (--rounds);
    }
#undef MX
}

// Page pgno (from 1) of a file image, deciphered with the MD5 of the key text.
inline Bytes DecipherPage(const Bytes& file, int pgno, const void* key, size_t key_len) {
    Bytes page(file.begin() + 128 + (pgno - 1) * 1024, file.begin() + 128 + pgno * 1024);
    uint8_t digest[16];
    MD5Digest(digest, key, uint32_t(key_len));
    uint32_t k[4], v[256];
    std::memcpy(k, digest, 16);  // little-endian host
    std::memcpy(v, page.data(), 1024);
    ReferenceBtea(v, -256, k);
    std::memcpy(page.data(), v, 1024);
    return page;
}

inline Bytes DecipherPage(const Bytes& file, int pgno, const std::string& key) {
    return DecipherPage(file, pgno, key.data(), key.size());
}

}  // namespace storagetest
