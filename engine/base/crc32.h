#pragma once
// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320).
#include <cstdint>

// Continues a CRC-32 over n bytes; start with 0. Null bytes or n < 1 return crc unchanged.
uint32_t Crc32(uint32_t crc, const void* bytes, int n);
