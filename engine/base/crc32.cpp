/*
 * Passes the running value and the bytes on to zlib's crc32.
 */
#include "engine/base/crc32.h"

#include <zlib.h>

uint32_t Crc32(uint32_t crc, const void* bytes, int n) {
    if (!bytes || n < 1) return crc;
    return uint32_t(crc32(uLong(crc), static_cast<const Bytef*>(bytes), uInt(n)));
}
