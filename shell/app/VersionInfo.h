#pragma once
// The version-information file "vi.dat" beside the program: a small
// container (format word 0, key type, optional key, two length-prefixed
// blocks) whose second block is the TEA-enciphered payload with the version,
// build number and version texts.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/baselib/zrstring.h"

constexpr const char* kVersionInfoFileName = "vi.dat";
constexpr uint32_t kVersionInfoMaxSize = 0x4FFF;

struct tagVersionInfo {
    uint8_t cMajor = 0;
    uint8_t cMinor = 0;
    uint8_t cVer3 = 0;
    uint8_t cVer4 = 0;
    uint32_t dwBuildNumber = 0;
    uint32_t dwSecondNumber = 0;
    CZRStringW strSecondText;
    CZRStringW strVersionText;
    uint32_t dwExtra1 = 0x00010101;
    uint32_t dwExtra2 = 0x00006400;
    CZRStringW strThirdText;
};

using VersionKey = std::array<uint8_t, 16>;

// The key of files with key type 2 or 3: the text value "VersionInfoKey"
// (32 hexadecimal digits) of the product's settings key, else the built-in default.
VersionKey GetVersionInfoKey();
VersionKey GetDefaultVersionInfoKey();

// Reads "vi.dat" in the program's folder into the process-wide record.
bool ReadVersionInfo();
// The same for a given file.
bool ReadVersionInfoFile(const std::string& path);
// Parses a whole file's bytes into rec (the numbers are stored before the
// text checks, as the reader does).
bool ParseVersionInfo(const std::vector<uint8_t>& file, const VersionKey& sharedKey, tagVersionInfo& rec);

uint32_t VersionInfo_GetBuildNumber();
uint32_t VersionInfo_GetVersion();
// A copy of the record.
void GetVersionInfo(tagVersionInfo& out);
void ResetVersionInfo();

// Writes a file (the build's own tool and tests): key type 1 carries the key,
// 2 and 3 use the shared key. withExtra writes the two extra values and the
// third text.
std::vector<uint8_t> BuildVersionInfoFile(const tagVersionInfo& rec, uint8_t keyType, const VersionKey& key,
                                          bool withExtra);
// The payload alone, before enciphering.
std::vector<uint8_t> BuildVersionInfoPayload(const tagVersionInfo& rec, bool withExtra);
// Wraps an already built payload.
std::vector<uint8_t> WrapVersionInfoPayload(const std::vector<uint8_t>& payload, uint8_t keyType,
                                            const VersionKey& key);
