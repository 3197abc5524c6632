/*
 * Converts GUIDs between their text form and the struct, with ParseGuid doing the reading for
 * MakeGuid too.
 */
#include "platform/baselib/zrcom.h"

#include <cstdio>

namespace zr {

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Writes out only on success, so a failed call leaves the caller's value as it was.
bool ParseGuid(const char* text, GUID& out) {
    if (!text) return false;
    std::string s = text;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    std::string hex;
    for (char c : s) {
        if (c != '-') hex.push_back(c);
    }
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) {
        int hi = Hex(hex[size_t(2 * i)]), lo = Hex(hex[size_t(2 * i + 1)]);
        if (hi < 0 || lo < 0) return false;
        b[i] = uint8_t(hi * 16 + lo);
    }
    // Text order is most significant byte first, so "12345678" gives 0x12345678 on any host; Data4
    // keeps the text order.
    out.Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    out.Data2 = uint16_t(b[4] << 8 | b[5]);
    out.Data3 = uint16_t(b[6] << 8 | b[7]);
    std::memcpy(out.Data4, b + 8, 8);
    return true;
}

GUID MakeGuid(const char* text) {
    // Starts as all zeros, which is what a failed parse returns.
    GUID g;
    ParseGuid(text, g);
    return g;
}

std::string GuidToString(const GUID& g) {
    // The text takes 38 characters plus the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace zr
