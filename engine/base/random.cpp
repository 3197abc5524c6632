/*
 * Fills buffers from getrandom(), and draws nonzero 32-bit values through the same path.
 */
#include "engine/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

bool RandomKeyBytes(void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    if (!p && n) return false;
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            // A signal interrupted the call, so the same request is repeated.
            if (errno == EINTR) continue;
            return false;
        }
        // A call may deliver fewer bytes than asked; the loop requests the rest.
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool RandomNonZeroU32(uint32_t* pValue) {
    if (!pValue) return false;
    uint32_t v = 0;
    // Zero comes once in 2^32 draws; a failed source ends the loop.
    while (v == 0)
        if (!RandomKeyBytes(&v, sizeof v)) return false;
    *pValue = v;
    return true;
}
