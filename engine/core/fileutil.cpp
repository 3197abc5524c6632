/*
 * Opens files through fopen; a null argument gives null instead.
 */
#include "engine/core/fileutil.h"

FILE* FOpenUTF8(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return std::fopen(path, mode);
}
