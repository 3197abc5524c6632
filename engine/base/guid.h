#pragma once
// Hexadecimal text and the 23-character base-48 text of 16-byte GUIDs and
// MD5 digests, and the file-name conversions built on them.
#include <cstdint>

#include "engine/base/records.h"

// Alphabet of the base-48 text; a digit's value is its position.
extern const char kBase48Alphabet[49];
constexpr int kBase48Len = 23;

// 2n upper-case UTF-16 hex digits. n = 0 succeeds and leaves out untouched.
bool HexEncodeW(const void* bytes, uint32_t n, tag_st_stru16& out);
bool HexEncodeBufW(const tag_st_buf& buf, tag_st_stru16& out);
// Pairs of hex digits (either case), first digit the high half; false with out
// untouched for an odd or zero length or a character that is not a hex digit.
bool HexDecode(const tag_st_str& text, tag_st_buf& out);

// 16 bytes (a little-endian 128-bit number) to 23 base-48 digits, least
// significant first. False unless the input has exactly 16 bytes.
bool GuidToBase48(const tag_st_buf& guid, tag_st_str& out);
// The inverse; lower-case letters count as upper-case. False unless the text has
// exactly 23 characters of the alphabet.
bool Base48ToGuid(const tag_st_stru16& text, tag_st_buf& out);

// "{xxxxxxxx-xxxx-...}.ext" style names to base-48 names; other names copied.
bool GuidNameToBase48Name(const tag_st_str& name, tag_st_str& out);
// Base-48 name with a 4-character extension to 32 upper-case hex digits and the extension.
bool Base48NameToHexName(const tag_st_stru16& name, tag_st_str& out);
