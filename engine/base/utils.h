#pragma once
#include <string>
// Shared engine utilities: number and time text, random values and keys, hex
// decoding, substring search, HTTP head parsing, file digests and the local
// IPv4 address.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/base/records.h"

// ---- numbers and time ----
// Each replaces the text of out.
void IntToStr(int32_t value, tag_st_str& out);
void UIntToStr(uint32_t value, tag_st_str& out);
void UinToStr(uint64_t value, tag_st_str& out);
void UInt64ToStr(uint64_t value, tag_st_str& out);

// Local time as "%Y-%m-%d %H:%M:%S".
void TimeToStr(int64_t time, tag_st_str& out);
// Parses "%Y-%m-%d %H:%M:%S" as local time; false (out 0) for null or
// malformed text. Text after the seconds is ignored.
bool StrToTime(const char* text, int64_t& out);

// Decimal or "0x" hexadecimal with optional sign and surrounding blanks; false
// (out 0) on other characters or overflow. StrToUInt takes no '-'.
bool StrToInt(const char* text, int32_t& out);
bool StrToUInt(const char* text, uint32_t& out);

// Seconds since 1970-01-01 UTC.
int64_t GetCurTime();

// ---- names from outside ----
// The one rule for a file name that comes from outside (a message, a server,
// the shell) before it joins a folder: 1 to 255 units, none of them a control
// character, DEL, '/' or '\\', no ".." anywhere and not ".". A UTF-8 name
// must also pass as the UTF-16 text it becomes in a path (C0 80 turns into
// NUL there).
constexpr uint32_t kMaxSafeFileName = 255;
bool IsSafeFileName(const char* utf8, uint32_t n);
bool IsSafeFileNameU16(const char16_t* text, uint32_t n);

// ---- random ----
// A 15-bit pseudo-random value (linear congruential); not for key material.
uint32_t GetRandom();
// A malloc'd 16-byte key from the operating system's random source; the caller
// frees it. Null when no random bytes could be had.
uint8_t* NewRandomKey16();

// ---- hex ----
// Pairs of hex digits (either case), first digit the high half. An empty text
// gives an empty buffer; false (buffer untouched) for null, an odd length or
// a character that is not a hex digit.
bool Decode16(const char* text, CByteBuffer& out);

// ---- search ----
// Offset of the first occurrence of pattern, -1 when absent or either is null.
int StrFind(const char* text, const char* pattern);
int StrFindInStr(const tag_st_str& text, const char* pattern);
int StrFindStrInStr(const tag_st_str& text, const tag_st_str& pattern);
// Searches from start; the result counts from the beginning of the text. -1
// when start is not below the text's length or nothing is found.
int StrFindFromPos(const char* text, const char* pattern, int start);
int StrFindFrom(const tag_st_str& text, const char* pattern, int start);
int StrFindStrFrom(const tag_st_str& text, const tag_st_str& pattern, int start);

// ---- HTTP ----
// When buf starts with "HTTP" and holds "\r\n\r\n", copies the head up to and
// including that blank line into out and gives its length.
bool GetHttpHead(const tag_st_buf& buf, tag_st_str& out, uint32_t* out_len = nullptr);
// The text after name up to the next "\r\n" (or the end). The name must occur
// past the very start of the head; the caller includes ": " in the name.
bool GetHttpHeaderField(const char* head, const char* name, tag_st_str& out);
// The field parsed as a number; out 0 and false when missing or malformed.
bool GetHttpHeaderInt(const char* head, const char* name, int32_t& out);
bool GetHttpHeaderUInt(const char* head, const char* name, uint32_t& out);

// ---- network ----
// The local IPv4 address in network byte order. With several interface
// addresses the first that is not 0.0.0.0, not loopback (127.0.0.0/8) and not
// 169.x.x.x; with exactly one, that one. An override (below, or the dotted
// address in the environment variable CAMVALE_LOCAL_IPV4) wins.
bool GetLocalIPv4(uint32_t& out);
// Dotted text of an IPv4 address held in network order ("0.0.0.0" on failure).
std::string IPv4ToDotted(uint32_t network_order);
// Address in network byte order; 0 removes the override.
void SetLocalIPv4Override(uint32_t addr);
uint64_t ByteSwap64(uint64_t v);

// ---- digests ----
// MD5 of the string's UTF-16 bytes (2 per unit) into out (16 bytes).
void MD5StringW(const tag_st_stru16& text, CByteBuffer& out);
// MD5 of at most the first 10,002,432 bytes of the file from its start; true
// when at least one byte was read. out is always written.
bool GetFileMD5(FILE* fp, uint8_t out[16]);
// The 23-character base-48 text of the file's digest; false for an empty
// path, a file that does not open, or an empty file.
bool GetFileHashName(const char* utf8_path, tag_st_stru16& out);
