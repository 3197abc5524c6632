#pragma once
// Small helpers of the peer tests: hex text to bytes and back.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "engine/base/records.h"

namespace peertest {

// "00 02 a1" (spaces and '|' ignored) to bytes.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> Bytes(const CByteBuffer& b) {
    return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength());
}

inline std::vector<uint8_t> Bytes(const tag_st_buf& b) { return std::vector<uint8_t>(b.pData, b.pData + b.dwLen); }

inline std::string ToHex(const std::vector<uint8_t>& v) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ' ';
        s += d[v[i] >> 4];
        s += d[v[i] & 15];
    }
    return s;
}

inline void SetBuf(tag_st_buf& b, const std::vector<uint8_t>& v) { SetStBuf(b, v.data(), uint32_t(v.size())); }

// The MD5 of a password as the accounts file wants it: 32 hexadecimal digits.
inline std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    std::string hex = ToHex(std::vector<uint8_t>(d, d + 16));
    std::erase(hex, ' ');
    return hex;
}

}  // namespace peertest
