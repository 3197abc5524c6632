/*
 * Reads, keeps and writes the version record. Reading takes the file's bytes through
 * ParseVersionInfo, which picks the key, deciphers the second block and unpacks the payload, into
 * one process-wide record behind a mutex; the getters copy out under the same lock. Writing goes
 * the other way, payload first and container second, so a change of layout has to be made on both
 * sides.
 */
#include "shell/app/VersionInfo.h"

#include <cstdio>
#include <mutex>

#include "engine/base/tea.h"
#include "platform/baselib/fmtstring.h"
#include "platform/baselib/stringbundle.h"
#include "platform/os/process.h"
#include "platform/os/settings.h"

namespace {

// A function-local static is made on first use, so the lock and the record below are ready even
// for callers that run during static initialisation.
std::mutex& Lock() {
    static std::mutex m;
    return m;
}
tagVersionInfo& Record() {
    static tagVersionInfo r;
    return r;
}

// Put together byte by byte, so neither the machine's byte order nor alignment matters: 34 12
// gives 0x1234.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

CZRStringW Utf16Le(const uint8_t* p, size_t bytes) {
    std::u16string s;
    // An odd last byte is dropped: 5 bytes give 2 characters.
    for (size_t i = 0; i + 1 < bytes; i += 2) s.push_back(char16_t(Le16(p + i)));
    return CZRStringW(std::move(s));
}

void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void PutText(std::vector<uint8_t>& v, const CZRStringW& s) {
    // The length counts bytes, not characters: "1.0" is stored as 6 followed by three 16-bit
    // units. The parser's l1, l2 and l3 are byte counts for the same reason.
    Put16(v, uint16_t(s.GetLength() * 2));
    for (char16_t c : s.Str()) Put16(v, uint16_t(c));
}

// A bad digit can leave out partly filled, so it is to be used only after true.
bool HexKey(const std::string& text, VersionKey& out) {
    if (text.size() != 32) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        int h = nib(text[2 * i]), l = nib(text[2 * i + 1]);
        if (h < 0 || l < 0) return false;
        out[i] = uint8_t(h << 4 | l);
    }
    return true;
}

}  // namespace

VersionKey GetDefaultVersionInfoKey() {
    return {0x43, 0x61, 0x6D, 0x76, 0x61, 0x6C, 0x65, 0x2D, 0x76, 0x69, 0x2E, 0x64, 0x61, 0x74, 0x21, 0x01};
}

VersionKey GetVersionInfoKey() {
    std::string text;
    VersionKey key;
    // A value of the wrong length or with a non-hexadecimal digit counts as missing and gives the
    // default.
    if (os::SettingsStore::User().GetString(os::settings_keys::kProduct, "VersionInfoKey", text) && HexKey(text, key))
        return key;
    return GetDefaultVersionInfoKey();
}

bool ParseVersionInfo(const std::vector<uint8_t>& f, const VersionKey& sharedKey, tagVersionInfo& rec) {
    size_t pos = 0;
    if (f.size() < 3 || Le16(f.data()) != 0) return false;
    const uint8_t keyType = f[2];
    pos = 3;
    VersionKey key;
    if (keyType == 1) {
        // The file brings its own key here, and sharedKey is ignored.
        if (f.size() < pos + 16) return false;
        std::copy(f.begin() + pos, f.begin() + pos + 16, key.begin());
        pos += 16;
    } else if (keyType == 2 || keyType == 3) {
        key = sharedKey;
    } else {
        return false;
    }
    // Two length-prefixed blocks; the first is not used.
    size_t block[2] = {0, 0}, blockLen[2] = {0, 0};
    // Each length and each block is checked against the file's size before use. With key type 2
    // and an empty first block, pos goes from 3 to 5, the second length is read there and its data
    // starts at 7.
    for (int i = 0; i < 2; ++i) {
        if (f.size() < pos + 2) return false;
        blockLen[i] = Le16(f.data() + pos);
        pos += 2;
        if (f.size() < pos + blockLen[i]) return false;
        block[i] = pos;
        pos += blockLen[i];
    }
    std::vector<uint8_t> payload(blockLen[1] + 100);
    uint32_t n = uint32_t(payload.size());
    // n goes in as the room available and comes back as the plain length. A failure makes it 0,
    // which the length test below turns into false before rec is touched.
    if (!TEADecrypt(f.data() + block[1], uint32_t(blockLen[1]), key.data(), payload.data(), n)) n = 0;
    payload.resize(n);

    const size_t len = payload.size();
    // Twelve bytes of numbers and two 2-byte text lengths make 16, the least a payload can have.
    if (len <= 15) return false;
    const uint8_t* p = payload.data();
    rec.cMajor = p[0];
    rec.cMinor = p[1];
    rec.cVer3 = p[2];
    rec.cVer4 = p[3];
    rec.dwBuildNumber = Le32(p + 4);
    rec.dwSecondNumber = Le32(p + 8);
    const size_t l1 = Le16(p + 12);
    // 16, not 14, because the second length must fit too. With l1 = 6 it sits at 20, its text
    // starts at 22, and l2 = 4 ends at 26, which is 16 + l1 + l2.
    if (16 + l1 > len) return false;
    const size_t l2 = Le16(p + 14 + l1);
    if (16 + l1 + l2 > len) return false;
    rec.strVersionText = Utf16Le(p + 14, l1);
    rec.strSecondText = Utf16Le(p + 16 + l1, l2);
    // A payload may end after the second text; these values then stand, whatever rec held before.
    rec.dwExtra1 = 0x00010101;
    rec.dwExtra2 = 0x00006400;
    rec.strThirdText.Empty();
    size_t at = 16 + l1 + l2;
    // Version 25.73 makes 2573 and is read without the extra values, 25.74 with them.
    if (rec.cMajor * 100 + rec.cMinor > 2573 && len - at >= 8) {
        rec.dwExtra1 = Le32(p + at);
        rec.dwExtra2 = Le32(p + at + 4);
        at += 8;
    }
    // The third text is optional: a length running past the end leaves it empty and the parse
    // still succeeds.
    if (len - at >= 2) {
        const size_t l3 = Le16(p + at);
        if (len - at - 2 >= l3) rec.strThirdText = Utf16Le(p + at + 2, l3);
    }
    return true;
}

bool ReadVersionInfoFile(const std::string& path) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n;
    bool tooBig = false;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > kVersionInfoMaxSize) {
            tooBig = true;
            break;
        }
    }
    std::fclose(fp);
    // Up to here a failure keeps the earlier record. From here on it is replaced even when the
    // parse fails, by the defaults and whatever numbers were read.
    if (tooBig) return false;
    tagVersionInfo rec;
    // Parsed into a local without the lock, so other threads never see a half-filled record.
    bool ok = ParseVersionInfo(bytes, GetVersionInfoKey(), rec);
    std::lock_guard<std::mutex> g(Lock());
    Record() = rec;
    return ok;
}

bool ReadVersionInfo() { return ReadVersionInfoFile(os::ExecutableDir() + "/" + kVersionInfoFileName); }

uint32_t VersionInfo_GetBuildNumber() {
    std::lock_guard<std::mutex> g(Lock());
    return Record().dwBuildNumber;
}

uint32_t VersionInfo_GetVersion() {
    std::lock_guard<std::mutex> g(Lock());
    return Record().dwExtra2;
}

void GetVersionInfo(tagVersionInfo& out) {
    {
        // The lock covers the copy alone and is free again before the string bundle is asked. The
        // record keeps its placeholder, so each call takes the product name afresh.
        std::lock_guard<std::mutex> g(Lock());
        out = Record();
    }
    // The version text names the product as "$PRODNAME$".
    CFmtString text(out.strVersionText.c_str());
    text.SetProperty(u"PRODNAME", ZRStringBundle::LoadStringW(u"platform:PROD_NAME"));
    out.strVersionText = text.GetString();
}

void ResetVersionInfo() {
    std::lock_guard<std::mutex> g(Lock());
    Record() = tagVersionInfo();
}

std::vector<uint8_t> BuildVersionInfoPayload(const tagVersionInfo& rec, bool withExtra) {
    std::vector<uint8_t> p = {rec.cMajor, rec.cMinor, rec.cVer3, rec.cVer4};
    Put32(p, rec.dwBuildNumber);
    Put32(p, rec.dwSecondNumber);
    PutText(p, rec.strVersionText);
    PutText(p, rec.strSecondText);
    // The parser expects the two numbers only above version 25.73; for a lower one it would take
    // their bytes for the third text.
    if (withExtra) {
        Put32(p, rec.dwExtra1);
        Put32(p, rec.dwExtra2);
        PutText(p, rec.strThirdText);
    }
    return p;
}

std::vector<uint8_t> WrapVersionInfoPayload(const std::vector<uint8_t>& payload, uint8_t keyType,
                                            const VersionKey& key) {
    std::vector<uint8_t> f;
    Put16(f, 0);
    f.push_back(keyType);
    // Types 2 and 3 store no key, so the reader must already have the one used here.
    if (keyType == 1) f.insert(f.end(), key.begin(), key.end());
    Put16(f, 0);  // the first block, empty
    // Sized for the padded length; n then gives the bytes really written.
    std::vector<uint8_t> cipher(TEAPaddedLen(uint32_t(payload.size())));
    uint32_t n = 0;
    TEAEncrypt(payload.data(), uint32_t(payload.size()), key.data(), cipher.data(), n);
    cipher.resize(n);
    Put16(f, uint16_t(cipher.size()));
    f.insert(f.end(), cipher.begin(), cipher.end());
    return f;
}

std::vector<uint8_t> BuildVersionInfoFile(const tagVersionInfo& rec, uint8_t keyType, const VersionKey& key,
                                          bool withExtra) {
    return WrapVersionInfoPayload(BuildVersionInfoPayload(rec, withExtra), keyType, key);
}
