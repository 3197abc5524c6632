#pragma once
// Text conversions between UTF-8, UTF-16 and code page 936. Each replaces the
// target's text and returns false, leaving the target untouched, for a zero
// input length. A length of -1 means up to the terminator.
#include "engine/base/records.h"

// UTF-8 to UTF-16. Invalid sequences become U+FFFD; the two bytes C0 80 read
// back as U+0000 (the engine's encoder writes NUL that way).
bool StringUTF82UTF16(const char* bytes, int n, tag_st_stru16& out);
// UTF-16 to UTF-8 with the engine's own encoder: NUL becomes C0 80, lone
// surrogates become three bytes.
bool StringUTF162UTF8(const char16_t* text, int count, tag_st_str& out);

// Code page 936 bytes to UTF-16. Leading ASCII bytes are copied; the rest is
// converted as a whole. When the rest does not convert (a byte sequence that is
// invalid or cut short), it is copied instead: an ASCII byte as itself, any
// other byte as one '?' that also consumes the byte after it.
bool StringGBK2UTF8(const char* bytes, int n, tag_st_stru16& out);
// UTF-16 to code page 936. Leading characters up to 0x7F are copied; the rest is
// converted as a whole. When some character of the rest has no code page 936
// form, the rest is copied instead: characters below 0x80 as bytes, every other
// UTF-16 unit as '?'.
bool StringUTF162GBK(const char16_t* text, int count, tag_st_str& out);
