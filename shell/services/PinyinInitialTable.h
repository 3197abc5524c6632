#pragma once
// The first letter of the Mandarin reading of every CJK character from
// U+4E00 to U+9FA6, for sorting names by their initial. The table is made by
// tools/pinyintable/make_pinyin_table.py from Debian's Unihan data.
#include <cstddef>

constexpr char16_t kPinyinFirst = 0x4E00;
constexpr char16_t kPinyinLast = 0x9FA6;
constexpr size_t kPinyinInitialTableSize = kPinyinLast - kPinyinFirst + 1;  // 20,903

// 'a' to 'z' (never 'i', 'u' or 'v'), 0 for a character with no known reading
// and for U+9FA6.
extern const unsigned char PinyinInitialTable[kPinyinInitialTableSize];

// The initial of c's reading, or c itself outside the table or without one.
inline char16_t GetPinyinInitial(char16_t c) {
    if (c < kPinyinFirst || c > kPinyinLast) return c;
    unsigned char b = PinyinInitialTable[c - kPinyinFirst];
    return b ? static_cast<char16_t>(b) : c;
}
