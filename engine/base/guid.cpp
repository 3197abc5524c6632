/*
 * Converts between raw bytes, hex text and base-48 text, and turns file names from one text form
 * into the other. The base-48 form treats 16 bytes as one 128-bit number, taken apart by repeated
 * division and rebuilt by multiplication from the last digit back. The converters check the input
 * length first and build the result in a separate buffer before they touch the output.
 */
#include "engine/base/guid.h"

#include <cstring>

#include "engine/base/textconv.h"

const char kBase48Alphabet[49] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ~@$%`(){}[]_";

namespace {

using u128 = unsigned __int128;

const char kHexUpper[] = "0123456789ABCDEF";

int HexValue(unsigned c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    // Folds 'A'..'F' onto 'a'..'f'; digits have already returned.
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    return -1;
}

int Base48Value(unsigned c) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    // strchr also matches the terminating zero, which would come out as digit 48. Values above
    // 0x7F can arrive from UTF-16 text and are not in the alphabet.
    if (c == 0 || c > 0x7F) return -1;
    const char* p = std::strchr(kBase48Alphabet, int(c));
    return p ? int(p - kBase48Alphabet) : -1;
}

void GuidBytesToBase48(const uint8_t* bytes, char out[kBase48Len]) {
    u128 v = 0;
    for (int i = 15; i >= 0; --i) v = (v << 8) | bytes[i];
    // 48^23 exceeds 2^128 while 48^22 does not, so 23 digits hold any value. Small values are
    // filled up with '0': the number 50 gives "21" and then 21 zeros.
    for (int i = 0; i < kBase48Len; ++i) {
        out[i] = kBase48Alphabet[unsigned(v % 48)];
        v /= 48;
    }
}

// Decodes 23 base-48 digits (least significant first); false on a bad character.
template <class Ch>
bool Base48ToBytes(const Ch* text, uint8_t out[16]) {
    u128 v = 0;  // the value modulo 2^128
    // Starts at the most significant digit, the last character. Since 48^23 is above 2^128, the
    // largest texts wrap round and decode to the same bytes as a smaller one.
    for (int i = kBase48Len - 1; i >= 0; --i) {
        int d = Base48Value(unsigned(text[i]));
        if (d < 0) return false;
        v = v * 48 + unsigned(d);
    }
    for (int i = 0; i < 16; ++i) {
        out[i] = uint8_t(v);
        v >>= 8;
    }
    return true;
}

}  // namespace

bool HexEncodeW(const void* bytes, uint32_t n, tag_st_stru16& out) {
    if (n == 0) return true;
    // The bound keeps the doubled length within 31 bits, so 2 * i and n * 2 cannot overflow.
    if (!bytes || n > 0x3FFFFFFFu) return false;
    auto* text = static_cast<char16_t*>(std::malloc((size_t(n) * 2 + 1) * sizeof(char16_t)));
    if (!text) return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n; ++i) {
        text[2 * i] = char16_t(kHexUpper[p[i] >> 4]);
        text[2 * i + 1] = char16_t(kHexUpper[p[i] & 15]);
    }
    text[2 * size_t(n)] = 0;
    out.Clear();
    out.pStr = text;
    out.dwLen = n * 2;
    return true;
}

bool HexEncodeBufW(const tag_st_buf& buf, tag_st_stru16& out) { return HexEncodeW(buf.pData, buf.dwLen, out); }

bool HexDecode(const tag_st_str& text, tag_st_buf& out) {
    const uint32_t n = text.pStr ? text.dwLen : 0;
    if (n == 0 || (n & 1)) return false;
    auto* bytes = static_cast<uint8_t*>(std::malloc(n / 2 + 2));
    if (!bytes) return false;
    for (uint32_t i = 0; i < n; i += 2) {
        int hi = HexValue(uint8_t(text.pStr[i]));
        int lo = HexValue(uint8_t(text.pStr[i + 1]));
        if (hi < 0 || lo < 0) {
            std::free(bytes);
            return false;
        }
        bytes[i / 2] = uint8_t(hi << 4 | lo);
    }
    out.Clear();
    out.pData = bytes;
    out.dwLen = n / 2;
    return true;
}

bool GuidToBase48(const tag_st_buf& guid, tag_st_str& out) {
    if (!guid.pData || guid.dwLen != 16) return false;
    char text[kBase48Len];
    GuidBytesToBase48(guid.pData, text);
    return out.Assign(text, kBase48Len);
}

bool Base48ToGuid(const tag_st_stru16& text, tag_st_buf& out) {
    if (!text.pStr || text.dwLen != kBase48Len) return false;
    uint8_t bytes[16];
    if (!Base48ToBytes(text.pStr, bytes)) return false;
    return SetStBuf(out, bytes, 16);
}

bool GuidNameToBase48Name(const tag_st_str& name, tag_st_str& out) {
    const uint32_t n = name.pStr ? name.dwLen : 0;
    auto copy = [&] {
        if (&out != &name) out = name;
        return true;
    };
    // Lengths such as 36 (32 digits and ".ext") and 42 (the same with braces and four dashes) go
    // on; a name of another length is copied as it is.
    if (n != 36 && n != 37 && n != 41 && n != 42 && n != 43) return copy();

    char kept[44];
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        char c = name.pStr[i];
        if (c == '-' || c == '{' || c == '}') continue;
        // Drops zeros between the 32 digits and the extension: 32 digits, "0" and ".ext" are 37
        // characters, of which 36 are kept.
        if (c == '0' && k == 32) continue;
        kept[k++] = c;
    }
    if (k != 36 && k != 37) return copy();

    uint8_t guid[16];
    for (int i = 0; i < 16; ++i) {
        int hi = HexValue(uint8_t(kept[2 * i]));
        int lo = HexValue(uint8_t(kept[2 * i + 1]));
        if (hi < 0 || lo < 0) return copy();
        guid[i] = uint8_t(hi << 4 | lo);
    }
    char text[kBase48Len + 5];
    GuidBytesToBase48(guid, text);
    // Carries over the 4 or 5 characters behind the digits, which the 5 spare bytes of text make
    // room for.
    std::memcpy(text + kBase48Len, kept + 32, k - 32);
    out.Assign(text, int(kBase48Len + k - 32));
    return true;
}

bool Base48NameToHexName(const tag_st_stru16& name, tag_st_str& out) {
    const uint32_t n = name.pStr ? name.dwLen : 0;
    // The first test keeps n - 4 from wrapping below zero; a name must have 27 characters to pass.
    if (n <= 4 || n - 4 != uint32_t(kBase48Len)) return false;
    uint8_t guid[16];
    if (!Base48ToBytes(name.pStr, guid)) return false;

    tag_st_str ext;
    if (!StringUTF162UTF8(name.pStr + kBase48Len, 4, ext)) return false;
    char text[50];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kHexUpper[guid[i] >> 4];
        text[2 * i + 1] = kHexUpper[guid[i] & 15];
    }
    uint32_t len = 32;
    uint32_t extLen = ext.dwLen;
    // Four UTF-16 units give at most 12 UTF-8 bytes, and 17 fit here.
    if (extLen > sizeof text - 1 - len) extLen = sizeof text - 1 - len;
    std::memcpy(text + len, ext.pStr, extLen);
    len += extLen;
    return out.Assign(text, int(len));
}
