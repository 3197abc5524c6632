#pragma once
// Text conversions between UTF-8, UTF-16 and code page 936. Each replaces the
// target's text and returns false, leaving the target untouched, for a zero
// input length. A length of -1 means up to the terminator.
#include "engine/core/records.h"

// UTF-8 to UTF-16. Invalid sequences become U+FFFD; the two bytes C0 80 read
// back as U+0000 (the engine's encoder writes NUL that way).
bool StringUTF82UTF16(const char* bytes, int n, tag_st_stru16& out);
// UTF-16 to UTF-8 with the engine's own encoder: NUL becomes C0 80, lone
// surrogates become three bytes.
bool StringUTF162UTF8(const char16_t* text, int count, tag_st_str& out);
