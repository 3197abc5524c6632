#pragma once
// What the framed-reader targets share: the framing the first byte picks (the
// length field's offset 0-3, width 16 or 32 bits, byte order and a value
// added to it), the packets that framing gives for a whole stream, and the
// bytes waiting on a socket.
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzframes {

using Bytes = std::vector<uint8_t>;

struct Framing {
    int offset, width;  // width: 6 for 16 bits, 8 for 32
    bool net;
    int adjust;
    uint32_t Header() const { return uint32_t(offset + (width == 6 ? 2 : 4)); }
};

inline Framing Pick(uint8_t b) {
    static const int kAdjust[4] = {0, 4, -2, -20};
    return Framing{b & 3, (b & 4) ? 8 : 6, (b & 8) == 0, kAdjust[(b >> 4) & 3]};
}

// The packets the framing gives for the whole stream, none longer than
// maxPacket, and whether it breaks.
inline void Expect(const Framing& fr, int64_t maxPacket, const uint8_t* p, size_t n, std::vector<Bytes>& out,
                   bool& broken) {
    size_t pos = 0;
    broken = false;
    const uint32_t header = fr.Header();
    while (n - pos >= header) {
        const uint8_t* f = p + pos + fr.offset;
        int64_t v = fr.width == 6 ? (fr.net ? (f[0] << 8 | f[1]) : (f[1] << 8 | f[0]))
                                  : int64_t(fr.net ? (uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | f[2] << 8 | f[3])
                                                   : (uint32_t(f[3]) << 24 | uint32_t(f[2]) << 16 | f[1] << 8 | f[0]));
        v += fr.adjust;
        if (v < 0 || v > int64_t(UINT32_MAX) || v < int64_t(header) || v > maxPacket) {
            broken = true;
            return;
        }
        if (n - pos < size_t(v)) return;
        out.emplace_back(p + pos, p + pos + v);
        pos += size_t(v);
    }
}

// The bytes that can be read from fd now.
inline int Waiting(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace fuzzframes
