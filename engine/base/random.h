#pragma once
// Key material and identifiers from the operating system's random source.
#include <cstddef>
#include <cstdint>

// Fills n bytes from getrandom(); false only when the system source fails.
bool RandomKeyBytes(void* buf, size_t n);

// A value over all 32 bits from the system source, never 0 (0 stands for
// "none" where such values name sessions); false only when the source fails.
bool RandomNonZeroU32(uint32_t* pValue);
