#pragma once
// Small functions shared by the shell's windows and services: paths and named
// file systems, string bundle, account rules, the password hash, digests, the
// background task thread, objects from libraries beside the program, and the
// head image of a contact. Paths are real paths with "/" separators; folder
// results end with "/".
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/baselib/zrcom.h"
#include "engine/base/md5.h"
#include "platform/baselib/zrstring.h"

// ---- paths and file systems ----
CZRStringW GetOSRootPrefix();          // "OSRoot:"
CZRStringW GetPlatformName();          // "platform"
CZRStringW GetPlatformThemePrefix();   // "platformtheme:"
CZRStringW GetPlatformMiscPath();      // "platform:Misc\"
// Empty name or "platform": the program's folder; another name: that core's
// root folder + "Bin/"; empty when there is no such core.
CZRStringW GetComponentBinDir(const char16_t* name);
// The parent of the program's folder.
CZRStringW GetPlatformRootDir();
// The user's data folder + "Halvora/", made when missing; GetPlatformRootDir
// when the data folder cannot be made.
CZRStringW GetMakerAppDataDir();
// GetMakerAppDataDir + "Camvale/", made when missing.
CZRStringW GetProductDataDir();
// The product folder as the engine is given it: "OSRoot:" + GetProductDataDir
// converted to a real path, without trailing "/".
CZRStringW GetProductDataRealDir();
bool FileExists(const char16_t* path);
bool FileExistsUtf8(const std::string& path);

// ---- strings ----
// The text of "platform:" + key (empty for an unknown key).
const char16_t* LoadPlatformString(const char16_t* key);
// first when not empty, else second, else the number in decimal.
CZRStringW GetDisplayName(uint64_t number, const char16_t* first, const char16_t* second);

// ---- fonts and system ----
// The desktop's interface font family (read once).
CZRStringW GetSystemFontFace();
// True when the system font is neither "SimSun" nor the text of "Font_SongTi".
bool NeedFontFallback();
// 1: the system is at least as new as the program needs.
int IsXPOrLater();

// ---- account rules ----
// 0 valid, else a reason: 1 a character is not a digit, 2 fewer than 5 or
// more than 10 digits (after trimming and dropping leading zeros), 3 the
// number is 0 or does not fit 32 unsigned bits, 4 ten digits starting with 3
// or more.
int IsValidAccountNumber(const char16_t* text);
// The account number as an unsigned 32-bit value (leading and trailing
// blanks and leading zeros allowed); false for anything else, 0, or overflow.
bool ParseAccountNumber(const char16_t* text, uint32_t& out);
// 1 for a valid e-mail account, else 0 (a valid account number is never one).
int IsValidEmail(const char16_t* text);
bool IsValidAccount(const char16_t* text);

// ---- password hash and digests ----
// MD5 of the text's UTF-8 bytes as 32 lowercase hex digits. The temporary
// bytes are wiped before returning.
CZRStringW HashPassword(const char16_t* text);
// Overwrites a buffer so the compiler cannot drop the writes.
void SecureWipe(void* data, size_t size);

// The password hash object: Update any number of times, then Final.
class CShellMD5 {
public:
    CShellMD5() { Reset(); }
    ~CShellMD5();
    void Reset();
    void Update(const void* data, size_t length);
    // The digest (the first call finishes the hash).
    const uint8_t* Final();
    // 32 lowercase hex digits of the digest.
    CZRStringW HexDigest();

private:
    MD5Context ctx_{};
    uint8_t digest_[16]{};
    bool finished_ = false;
};

// CRC-32 (reflected 0xEDB88320) continued from previous; null data or a
// length below 1 returns previous.
uint32_t CRC32_Update(uint32_t previous, const void* data, long length);

// ---- background task thread (calls that may block) ----
using ThreadTaskFn = void (*)(void* argument);
// Queues fn(argument) under key; the lowest key runs first, equal keys in the
// order posted. Any thread may post; 1 when queued.
int ThreadTask_Post(ThreadTaskFn fn, void* argument, uint32_t key);

// ---- objects from a library beside the program ----
// E_INVALIDARG for a null out; E_FAIL when the library or its class factory
// cannot be had; otherwise the factory's CreateInstance result.
HRESULT CreateObjectFromModuleDll(const char16_t* dllName, const zr::CLSID& clsid, const zr::IID& iid, void** out);
// Unloads the library when it allows; 0, or E_FAIL when it has no
// "DllCanUnloadNow".
HRESULT FreeModuleDll(const char16_t* dllName);

// ---- head image of a contact ----
// path when it names an existing file; otherwise the skin's image for the
// face number ("Head\<n>_100.gif", "Head\<n>.png", then "Head\1_100.gif").
CZRStringW ResolveHeadImage(const char16_t* path, uint16_t face, bool custom);
// The skin image number of a face image number (unchanged when not mapped).
uint16_t MapFaceId(uint16_t n);
