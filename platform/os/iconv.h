#pragma once
// Code page 936 (GBK) to and from UTF-16 through iconv. Unlike the Windows
// calls, iconv refuses what it cannot map instead of substituting: these
// functions fail as a whole on any byte or character that does not convert.
#include <cstddef>
#include <string>

namespace os {

// Code page 936 bytes to UTF-16 units; false (out cleared) on an invalid or
// truncated sequence, or when iconv is not available.
bool CP936ToUTF16(const char* bytes, size_t n, std::u16string& out);
// UTF-16 units to code page 936 bytes; false (out cleared) on a character that
// has no code page 936 form (lone surrogates included).
bool UTF16ToCP936(const char16_t* text, size_t count, std::string& out);

}  // namespace os
