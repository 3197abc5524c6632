#pragma once
// File functions taking UTF-8 paths.
#include <cstdio>

FILE* FOpenUTF8(const char* path, const char* mode);
