#pragma once
// Big-endian field writers and a bounds-checked reader for the bodies the
// loopback service's modules take apart and build.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/localsvc/svcpacket.h"

namespace localsvc::wire {

inline void Put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void Put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutBytes(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
// A byte count and at most 255 bytes of the text.
inline void PutText8(Bytes& b, const std::string& s) {
    size_t n = s.size() > 255 ? 255 : s.size();
    b.push_back(uint8_t(n));
    b.insert(b.end(), s.begin(), s.begin() + ptrdiff_t(n));
}
inline void PutZeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

class Reader {
public:
    explicit Reader(const Bytes& b) : m_p(b.data()), m_n(b.size()) {}
    // Reads in place: a temporary would be gone before the reads.
    explicit Reader(Bytes&&) = delete;

    bool U8(uint8_t& v) {
        if (Left() < 1) return false;
        v = m_p[m_at++];
        return true;
    }
    bool U16(uint16_t& v) {
        if (Left() < 2) return false;
        v = uint16_t(m_p[m_at] << 8 | m_p[m_at + 1]);
        m_at += 2;
        return true;
    }
    bool U32(uint32_t& v) {
        if (Left() < 4) return false;
        v = uint32_t(m_p[m_at]) << 24 | uint32_t(m_p[m_at + 1]) << 16 | uint32_t(m_p[m_at + 2]) << 8 | m_p[m_at + 3];
        m_at += 4;
        return true;
    }
    bool Skip(size_t n) {
        if (Left() < n) return false;
        m_at += n;
        return true;
    }
    // The next n bytes.
    bool Take(size_t n, Bytes& out) {
        if (Left() < n) return false;
        out.assign(m_p + m_at, m_p + m_at + n);
        m_at += n;
        return true;
    }
    // A byte count and that many bytes.
    bool Text8(std::string& out) {
        uint8_t n;
        if (!U8(n) || Left() < n) return false;
        out.assign(reinterpret_cast<const char*>(m_p + m_at), n);
        m_at += n;
        return true;
    }
    size_t Left() const { return m_n - m_at; }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_at = 0;
};

// ---- words of the accounts file and the control lines ----

// A one-word text: "_" stands for a blank.
inline std::string FromWord(const std::string& word) {
    std::string s = word;
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

// The other way: blanks become "_", an empty text a single "_".
inline std::string ToWord(const std::string& text) {
    std::string s = text.empty() ? "_" : text;
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

}  // namespace localsvc::wire
