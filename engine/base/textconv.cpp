/*
 * Converts text between UTF-8, UTF-16 and code page 936. The four converters share one contract: a
 * negative length means up to the terminator, and null or empty input returns false. Each builds
 * its result in a new zero-terminated block and clears out only once that allocation has
 * succeeded, so a false return leaves out as it was. Malformed input is replaced, not refused.
 * StringGBK2UTF8 produces UTF-16, whatever its name says.
 */
#include "engine/base/textconv.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/iconv.h"

namespace {

// Decodes one sequence at s[i]; returns the code point and advances i.
// Invalid or truncated sequences give U+FFFD and consume one byte.
uint32_t DecodeOne(const uint8_t* s, size_t n, size_t& i) {
    uint8_t c = s[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The two-byte form of zero, which the minimum check below would reject. StringUTF162UTF8
    // writes it so that a zero unit does not end the text early.
    if (c == 0xC0 && i + 1 < n && s[i + 1] == 0x80) {
        i += 2;
        return 0;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        extra = 1; cp = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2; cp = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3; cp = c & 0x07; min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The last byte needed is s[i + extra], so a sequence cut off by the end is caught before any
    // read past it.
    if (i + size_t(extra) >= n) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        uint8_t t = s[i + size_t(k)];
        if ((t & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the following bytes are decoded afresh: E4 B8 41
            // gives U+FFFD twice, then 'A'.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (t & 0x3F);
    }
    // min rejects overlong forms, such as E0 80 80 for zero. Surrogate values pass, so a lone
    // surrogate written as three bytes by StringUTF162UTF8 comes back unchanged.
    if (cp < min || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += size_t(extra) + 1;
    return cp;
}

}  // namespace

bool StringUTF82UTF16(const char* bytes, int n, tag_st_stru16& out) {
    if (!bytes || n == 0) return false;
    size_t len = n < 0 ? std::strlen(bytes) : size_t(n);
    if (len == 0) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes);
    std::vector<char16_t> units;
    units.reserve(len + 1);
    for (size_t i = 0; i < len;) {
        uint32_t cp = DecodeOne(s, len, i);
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
            // DE00.
            cp -= 0x10000;
            units.push_back(char16_t(0xD800 + (cp >> 10)));
            units.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(char16_t(cp));
        }
    }
    auto* p = static_cast<char16_t*>(std::malloc((units.size() + 1) * 2));
    if (!p) return false;
    if (!units.empty()) std::memcpy(p, units.data(), units.size() * 2);
    p[units.size()] = 0;
    out.Clear();
    out.pStr = p;
    out.dwLen = uint32_t(units.size());
    return true;
}

bool StringUTF162UTF8(const char16_t* text, int count, tag_st_str& out) {
    if (!text || count == 0) return false;
    size_t n = count < 0 ? WStrLen(text) : size_t(count);
    if (n == 0) return false;
    // First pass sizes the output, the second writes it.
    size_t size = 0;
    // These branches must match those of the writing loop exactly, as the block is allocated from
    // this size. A lone surrogate counts as three bytes.
    for (size_t i = 0; i < n; ++i) {
        char16_t u = text[i];
        if (u == 0) size += 2;
        else if (u < 0x80) size += 1;
        else if (u < 0x800) size += 2;
        else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            size += 4;
            ++i;
        } else size += 3;
    }
    auto* p = static_cast<char*>(std::malloc(size + 1));
    if (!p) return false;
    auto* o = reinterpret_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = text[i];
        if (u == 0) {
            *o++ = 0xC0;
            *o++ = 0x80;
        } else if (u < 0x80) {
            *o++ = uint8_t(u);
        } else if (u < 0x800) {
            *o++ = uint8_t(0xC0 | (u >> 6));
            *o++ = uint8_t(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // The constant is 0xD800 * 1024 + 0xDC00 - 0x10000, removing both surrogate bases and
            // restoring the offset in one step: D83D DE00 gives 0x1F600.
            uint32_t cp = u * 1024 + text[i + 1] - 0x35FDC00;
            ++i;
            *o++ = uint8_t(0xF0 | (cp >> 18));
            *o++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
            *o++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            *o++ = uint8_t(0x80 | (cp & 0x3F));
        } else {
            *o++ = uint8_t(0xE0 | (u >> 12));
            *o++ = uint8_t(0x80 | ((u >> 6) & 0x3F));
            *o++ = uint8_t(0x80 | (u & 0x3F));
        }
    }
    *o = 0;
    out.Clear();
    out.pStr = p;
    out.dwLen = uint32_t(size);
    return true;
}

bool StringGBK2UTF8(const char* bytes, int n, tag_st_stru16& out) {
    if (!bytes || n == 0) return false;
    size_t len = n < 0 ? std::strlen(bytes) : size_t(n);
    if (len == 0) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes);
    size_t prefix = 0;
    while (prefix < len && s[prefix] < 0x80) ++prefix;
    // ASCII is the same in both encodings, so the leading run is widened directly and pure ASCII
    // text never needs the converter.
    std::u16string text(s, s + prefix);
    if (prefix < len) {
        std::u16string rest;
        if (os::CP936ToUTF16(bytes + prefix, len - prefix, rest)) {
            text += rest;
        } else {
            for (size_t i = prefix; i < len;) {
                if (s[i] < 0x80) {
                    text += char16_t(s[i]);
                    ++i;
                } else {
                    // Without a conversion, a high byte is taken as the lead of a two-byte
                    // character and gives one '?'. Skipping both bytes matters because the second
                    // may lie in the ASCII range; a lone lead byte at the end simply finishes the
                    // loop.
                    text += u'?';
                    i += 2;
                }
            }
        }
    }
    auto* p = static_cast<char16_t*>(std::malloc((text.size() + 1) * 2));
    if (!p) return false;
    std::memcpy(p, text.data(), text.size() * 2);
    p[text.size()] = 0;
    out.Clear();
    out.pStr = p;
    out.dwLen = uint32_t(text.size());
    return true;
}

bool StringUTF162GBK(const char16_t* text, int count, tag_st_str& out) {
    if (!text || count == 0) return false;
    size_t n = count < 0 ? WStrLen(text) : size_t(count);
    if (n == 0) return false;
    size_t prefix = 0;
    while (prefix < n && text[prefix] <= 0x7F) ++prefix;
    std::string bytes(text, text + prefix);
    if (prefix < n) {
        std::string rest;
        if (os::UTF16ToCP936(text + prefix, n - prefix, rest)) {
            bytes += rest;
        } else {
            // Works per code unit, so a surrogate pair becomes two question marks while ASCII
            // after the prefix is kept.
            for (size_t i = prefix; i < n; ++i) bytes += text[i] < 0x80 ? char(text[i]) : '?';
        }
    }
    auto* p = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (!p) return false;
    std::memcpy(p, bytes.data(), bytes.size());
    p[bytes.size()] = 0;
    out.Clear();
    out.pStr = p;
    out.dwLen = uint32_t(bytes.size());
    return true;
}
