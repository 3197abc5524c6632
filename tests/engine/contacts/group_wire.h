#pragma once
// Byte builders and text helpers shared by the group tests.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/records.h"

namespace grouptest {

using Bytes = std::vector<uint8_t>;

// Big-endian field builder.
struct Wire {
    Bytes b;
    Wire& u8(uint32_t v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Wire& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    Wire& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    Wire& raw(const Bytes& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    Wire& raw(const std::string& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    // A byte count and the bytes.
    Wire& text8(const std::string& x) { return u8(uint32_t(x.size())).raw(x); }
    // A u16 count and the bytes.
    Wire& blob16(const std::string& x) { return u16(uint32_t(x.size())).raw(x); }
    operator Bytes() const { return b; }
};

inline std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

inline std::string U8(const tag_st_stru16& t) { return tag_st_str(t).c_str(); }
inline std::string U8(const tag_st_buf& b) { return std::string(reinterpret_cast<const char*>(b.pData), b.dwLen); }
inline tag_st_stru16 W(const char* utf8) { return tag_st_stru16(utf8, -1); }

// "中文" in code page 936 and in UTF-8.
inline const std::string kGbkText = "\xD6\xD0\xCE\xC4";
inline const std::string kUtf8Text = "\xE4\xB8\xAD\xE6\x96\x87";

}  // namespace grouptest
