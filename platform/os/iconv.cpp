/*
 * Converts text between code page 936 and UTF-16 as all or nothing. Both public functions clear
 * out, accept null or empty input as a success with no output, and leave the work to Convert,
 * which hands over its buffer only after the whole input went through.
 */
#include "platform/os/iconv.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace os {

namespace {

constexpr const char* kCP936 = "CP936";
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Naming the machine's own byte order lets the bytes be copied straight into or out of char16_t
// units.
constexpr const char* kUTF16 = "UTF-16LE";
#else
constexpr const char* kUTF16 = "UTF-16BE";
#endif

// Runs one whole conversion; false on any error.
bool Convert(const char* to, const char* from, const char* in, size_t in_len, std::string& out) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Only a first guess, 22 bytes for 3 bytes of input; the loop doubles it when needed.
    std::string buf(in_len * 2 + 16, '\0');
    char* src = const_cast<char*>(in);
    size_t src_left = in_len;
    size_t used = 0;
    bool ok = true;
    while (src_left > 0) {
        // Worked out anew on each pass, since resize may move the buffer.
        char* dst = buf.data() + used;
        size_t dst_left = buf.size() - used;
        size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        used = buf.size() - dst_left;
        if (r != static_cast<size_t>(-1)) break;
        // iconv has already advanced src past what it converted, so the next pass carries on from
        // there.
        if (errno == E2BIG) {
            buf.resize(buf.size() * 2);
            continue;
        }
        ok = false;  // EILSEQ or EINVAL: unmappable, invalid or truncated input
        break;
    }
    if (ok) {
        // Flush any pending shift state.
        char* dst = buf.data() + used;
        size_t dst_left = buf.size() - used;
        if (iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) ok = false;
        used = buf.size() - dst_left;
    }
    iconv_close(cd);
    if (!ok) return false;
    buf.resize(used);
    out.swap(buf);
    return true;
}

}  // namespace

bool CP936ToUTF16(const char* bytes, size_t n, std::u16string& out) {
    out.clear();
    if (!bytes || n == 0) return true;
    std::string raw;
    if (!Convert(kUTF16, kCP936, bytes, n, raw)) return false;
    out.resize(raw.size() / 2);
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return true;
}

bool UTF16ToCP936(const char16_t* text, size_t count, std::string& out) {
    out.clear();
    if (!text || count == 0) return true;
    return Convert(kCP936, kUTF16, reinterpret_cast<const char*>(text), count * 2, out);
}

}  // namespace os
