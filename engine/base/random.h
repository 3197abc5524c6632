#pragma once
// Key material from the operating system's random source.
#include <cstddef>

// Fills n bytes from getrandom(); false only when the system source fails.
bool RandomKeyBytes(void* buf, size_t n);
