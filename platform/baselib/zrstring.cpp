/*
 * Converts text between UTF-8 and UTF-16, formats wide printf-style strings, and implements the
 * string class and the BSTR functions on top of these. Both converters replace malformed input
 * with U+FFFD and go on, so neither has a failure result. The formatter walks the format once,
 * handing numbers to snprintf through a rebuilt narrow specification and laying out text itself,
 * because its strings are char16_t. The class's formatting methods go through that same routine.
 * BSTR functions pass around a pointer to the first unit, with the byte length in the four bytes
 * before it, so allocation, length and release must agree on that layout.
 */
#include "platform/baselib/zrstring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; ZRUtf16ToUtf8 has replaced lone ones
// before calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Maps one unit to one unit, so folding never changes a string's length. In Latin-1 the two cases
// lie 0x20 apart; 0xD7 and 0xF7 are the multiplication and division signs and must stay out of the
// ranges. 0xDF and 0xFF have no partner within Latin-1 and come back unchanged.
char16_t Fold(char16_t c, bool upper) {
    if (upper) {
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return char16_t(c - 0x20);
    } else {
        if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return char16_t(c + 0x20);
    }
    return c;
}

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' || c == 0x3000 || c == 0xA0;
}

}  // namespace

std::u16string ZRUtf8ToUtf16(const std::string& in) {
    std::u16string out;
    // Enough for the whole result: no byte yields more than one unit, and a four-byte sequence
    // yields two.
    out.reserve(in.size());
    size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size();
    while (i < n) {
        unsigned char c = s[i];
        char32_t cp;
        size_t len;
        // The lead byte gives the length and the top bits. 0x80 to 0xC1 and 0xF5 upwards cannot
        // start a valid sequence: they are continuation bytes, overlong two-byte forms or values
        // above U+10FFFF.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c < 0xE0) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c < 0xF5) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The length is checked first, so the loop below cannot read past the end when the input
        // stops inside a sequence. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Well-formed bits can still be illegal: an overlong form, a surrogate written as three
        // bytes, or a value beyond U+10FFFF. Two-byte overlong forms were already refused by the
        // lead byte test.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            ok = false;
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Only the lead byte is skipped, so a valid character right after a broken sequence is
            // still decoded. A cut-off E2 82 therefore gives two U+FFFD, one for each byte.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // What remains after the subtraction fits in 20 bits, ten for each half. U+1F600
            // leaves 0xF600 and becomes D83D DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

std::string ZRUtf16ToUtf8(const std::u16string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        // Joins a high half only with a low half directly after it, and the extra increment then
        // steps over that low half. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Reads up to the first NUL, whereas the std::u16string overload converts embedded NULs too.
std::string ZRUtf16ToUtf8(const char16_t* in) { return in ? ZRUtf16ToUtf8(std::u16string(in)) : std::string(); }

std::u16string ZRFormatV(const char16_t* format, va_list args) {
    std::u16string out;
    if (!format) return out;
    va_list ap;
    // Arguments are taken from a copy, so the caller's list is not advanced here; the caller still
    // ends its own.
    va_copy(ap, args);
    const char16_t* p = format;
    while (*p) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        const char16_t* start = p++;
        if (*p == u'%') {
            out.push_back(u'%');
            ++p;
            continue;
        }
        // Leading zeros are taken here as flags, before the width is read: "%08d" has flag 0 and
        // width 8.
        std::string flags;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') flags.push_back(char(*p++));
        int width = -1, precision = -1;
        if (*p == u'*') {
            width = va_arg(ap, int);
            // As in printf, a negative "*" width means left alignment: -5 becomes the flag "-"
            // with width 5.
            if (width < 0) {
                flags.push_back('-');
                width = -width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') width = (width < 0 ? 0 : width * 10) + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            precision = 0;
            if (*p == u'*') {
                // A negative value counts as no precision, since later uses test for >= 0. A bare
                // "." leaves it at 0.
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
            }
        }
        // Sizes: 0 int, 1 long, 2 long long, 3 size_t, 4 intmax, 5 ptrdiff, -1 short, -2 char.
        int size = 0;
        // Three units are compared in order; the terminating zero stops the test early, so a short
        // format is not read past its end.
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = 2;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            p += 3;
        } else if (*p == u'l') {
            size = 1;
            if (*++p == u'l') {
                size = 2;
                ++p;
            }
        } else if (*p == u'h') {
            size = -1;
            if (*++p == u'h') {
                size = -2;
                ++p;
            }
        } else if (*p == u'z') {
            size = 3;
            ++p;
        } else if (*p == u'j') {
            size = 4;
            ++p;
        } else if (*p == u't') {
            size = 5;
            ++p;
        }
        char16_t conv = *p;
        // The format ended inside a specification: its text is copied as written, and this break
        // leaves the outer loop, so va_end still runs.
        if (!conv) {
            out.append(start, p);
            break;
        }
        ++p;
        // Rebuilds the specification for snprintf with "*" already resolved and without the size
        // letters, as each integer is widened to long long first. "%-8.3I64d" turns into
        // "%-8.3lld".
        std::string spec = "%";
        spec += flags;
        if (width >= 0) spec += std::to_string(width);
        if (precision >= 0) spec.append(".").append(std::to_string(precision));
        char buf[512];
        auto emitNarrow = [&](const char* text) {
            for (const char* t = text; *t; ++t) out.push_back(char16_t(uint8_t(*t)));
        };
        switch (conv) {
            case u'd':
            case u'i': {
                long long v;
                switch (size) {
                    case 1: v = va_arg(ap, long); break;
                    case 2: v = va_arg(ap, long long); break;
                    case 3: v = (long long)va_arg(ap, ptrdiff_t); break;
                    case 4: v = (long long)va_arg(ap, intmax_t); break;
                    case 5: v = (long long)va_arg(ap, ptrdiff_t); break;
                    // Small types arrive promoted to int, so they are narrowed back before
                    // printing: "%hd" with 65537 prints 1.
                    case -1: v = short(va_arg(ap, int)); break;
                    case -2: v = (signed char)(va_arg(ap, int)); break;
                    default: v = va_arg(ap, int);
                }
                std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), v);
                emitNarrow(buf);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                unsigned long long v;
                switch (size) {
                    case 1: v = va_arg(ap, unsigned long); break;
                    case 2: v = va_arg(ap, unsigned long long); break;
                    case 3: v = va_arg(ap, size_t); break;
                    case 4: v = (unsigned long long)va_arg(ap, uintmax_t); break;
                    case 5: v = (unsigned long long)va_arg(ap, ptrdiff_t); break;
                    case -1: v = (unsigned short)(va_arg(ap, unsigned)); break;
                    case -2: v = (unsigned char)(va_arg(ap, unsigned)); break;
                    default: v = va_arg(ap, unsigned);
                }
                std::snprintf(buf, sizeof buf, (spec + "ll" + char(conv)).c_str(), v);
                emitNarrow(buf);
                break;
            }
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G': {
                double v = va_arg(ap, double);
                std::snprintf(buf, sizeof buf, (spec + char(conv)).c_str(), v);
                emitNarrow(buf);
                break;
            }
            case u'p': {
                void* v = va_arg(ap, void*);
                std::snprintf(buf, sizeof buf, "%p", v);
                emitNarrow(buf);
                break;
            }
            case u'c':
            case u's':
            case u'S': {
                std::u16string text;
                if (conv == u'c') {
                    text.push_back(char16_t(va_arg(ap, int)));
                } else if (conv == u's') {
                    const char16_t* s = va_arg(ap, const char16_t*);
                    text = s ? s : u"(null)";
                } else {
                    const char* s = va_arg(ap, const char*);
                    text = s ? ZRUtf8ToUtf16(s) : u"(null)";
                }
                // Precision cuts text in UTF-16 units, for %S after the conversion from UTF-8, and
                // applies to "(null)" as well. "%5.2s" with "abcd" keeps "ab" and then pads with
                // three spaces.
                if (conv != u'c' && precision >= 0 && size_t(precision) < text.size()) text.resize(size_t(precision));
                size_t pad = width > 0 && size_t(width) > text.size() ? size_t(width) - text.size() : 0;
                bool left = flags.find('-') != std::string::npos;
                if (!left) out.append(pad, u' ');
                out += text;
                if (left) out.append(pad, u' ');
                break;
            }
            default:
                // No argument is taken for the unknown letter, so the following conversions stay
                // in step with the list.
                out.append(start, p);
                break;
        }
    }
    va_end(ap);
    return out;
}

std::u16string ZRFormat(const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string s = ZRFormatV(format, ap);
    va_end(ap);
    return s;
}

CZRStringW::CZRStringW(int32_t number) {
    std::string n = std::to_string(number);
    s_.assign(n.begin(), n.end());
}

int CZRStringW::Compare(const char16_t* o) const { return s_.compare(o ? o : u""); }

int CZRStringW::CompareNoCase(const char16_t* o) const {
    // Folds copies of both sides, leaving the string itself untouched; null compares as empty
    // text.
    std::u16string a = s_, b = o ? o : u"";
    for (auto& c : a) c = Fold(c, false);
    for (auto& c : b) c = Fold(c, false);
    return a.compare(b);
}

CZRStringW& CZRStringW::MakeLower() {
    for (auto& c : s_) c = Fold(c, false);
    return *this;
}

CZRStringW& CZRStringW::MakeUpper() {
    for (auto& c : s_) c = Fold(c, true);
    return *this;
}

// The right end goes first, so that TrimLeft has fewer units to move down.
CZRStringW& CZRStringW::Trim() { return TrimRight().TrimLeft(); }

CZRStringW& CZRStringW::TrimLeft() {
    size_t i = 0;
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    s_.erase(0, i);
    return *this;
}

CZRStringW& CZRStringW::TrimRight() {
    while (!s_.empty() && IsSpace(s_.back())) s_.pop_back();
    return *this;
}

CZRStringW& CZRStringW::TrimLeft(char16_t c) {
    size_t i = 0;
    while (i < s_.size() && s_[i] == c) ++i;
    s_.erase(0, i);
    return *this;
}

CZRStringW& CZRStringW::TrimRight(char16_t c) {
    while (!s_.empty() && s_.back() == c) s_.pop_back();
    return *this;
}

int CZRStringW::Find(char16_t c, size_t start) const {
    size_t i = s_.find(c, start);
    return i == std::u16string::npos ? -1 : int(i);
}

int CZRStringW::Find(const char16_t* text, size_t start) const {
    if (!text) return -1;
    // A start beyond the end finds nothing and gives -1.
    size_t i = s_.find(text, start);
    return i == std::u16string::npos ? -1 : int(i);
}

int CZRStringW::ReverseFind(char16_t c) const {
    size_t i = s_.rfind(c);
    return i == std::u16string::npos ? -1 : int(i);
}

int CZRStringW::Replace(const char16_t* from, const char16_t* to) {
    if (!from || !*from) return 0;
    // Both texts are copied before s_ changes, because either pointer may point into this very
    // string.
    std::u16string f = from, t = to ? to : u"";
    int count = 0;
    size_t pos = 0;
    while ((pos = s_.find(f, pos)) != std::u16string::npos) {
        s_.replace(pos, f.size(), t);
        // Continues behind the inserted text, so replacing "a" with "aa" ends instead of matching
        // its own output.
        pos += t.size();
        ++count;
    }
    return count;
}

int CZRStringW::Replace(char16_t from, char16_t to) {
    int count = 0;
    for (auto& c : s_) {
        if (c == from) {
            c = to;
            ++count;
        }
    }
    return count;
}

void CZRStringW::Format(const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The result is complete before s_ is assigned, so the string's own text may be among the
    // arguments.
    s_ = ZRFormatV(format, ap);
    va_end(ap);
}

void CZRStringW::AppendFormat(const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    s_ += ZRFormatV(format, ap);
    va_end(ap);
}

// A BSTR block: 32-bit byte length, the units, a terminating zero unit.
BSTR ZRSysAllocStringLen(const char16_t* text, uint32_t count) {
    // Keeps the byte count within the 32-bit prefix: the largest count gives 0x7FFFFFE0 bytes.
    if (count > 0x3FFFFFF0u) return nullptr;
    // For "ab" this is 10 bytes: 4 for the prefix, 4 for the units and 2 for the terminator. The
    // prefix then holds 4, leaving out the terminator.
    auto* block = static_cast<char*>(std::malloc(4 + (size_t(count) + 1) * 2));
    if (!block) return nullptr;
    uint32_t bytes = count * 2;
    std::memcpy(block, &bytes, 4);
    auto* s = reinterpret_cast<char16_t*>(block + 4);
    // With null text the caller gets a zeroed buffer of the requested length to fill.
    if (text) std::memcpy(s, text, size_t(count) * 2);
    else std::memset(s, 0, size_t(count) * 2);
    s[count] = 0;
    return s;
}

BSTR ZRSysAllocString(const char16_t* text) {
    if (!text) return nullptr;
    return ZRSysAllocStringLen(text, uint32_t(std::char_traits<char16_t>::length(text)));
}

void ZRSysFreeString(BSTR b) {
    // malloc returned the address of the prefix, so that is what must be freed. Only pointers from
    // the allocation functions above fit here.
    if (b) std::free(reinterpret_cast<char*>(b) - 4);
}

uint32_t ZRSysStringLen(BSTR b) {
    if (!b) return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<char*>(b) - 4, 4);
    return bytes / 2;
}
