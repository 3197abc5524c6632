#pragma once
// The CRC of relay data packets.
#include <cstdint>

// CRC-32/BZIP2 (polynomial 0x04C11DB7, not reflected, start all ones, complemented).
// Folds with carry-less multiplication on a processor that has it, else
// goes by tables.
uint32_t Crc32Bzip2(const uint8_t* p, uint32_t n);

// The two ways Crc32Bzip2 computes, each on its own (tests and benchmarks
// hold one against the other).
namespace crc32bzip2_detail {

// Sixteen bytes a step by tables: any processor.
uint32_t Crc32Bzip2Table(const uint8_t* p, uint32_t n);
// Whether this processor has PCLMULQDQ, SSSE3 and SSE4.1.
bool HasClmul();
// Carry-less folding; call it only when HasClmul(). Inputs shorter than
// 16 bytes go to the tables.
uint32_t Crc32Bzip2Clmul(const uint8_t* p, uint32_t n);

}  // namespace crc32bzip2_detail
