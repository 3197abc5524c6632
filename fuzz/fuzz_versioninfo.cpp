// Feeds arbitrary bytes to the version-file reader. The first byte picks the
// form: even, the bytes are the whole file; odd, they are the payload, which
// is enciphered and wrapped (key type 1, 2 or 3 by bits 1-2) before reading,
// so the payload parser sees everything the fuzzer makes. A record that
// reads must write back into a file that reads to the same record.
#include <cstdint>
#include <vector>

#include "shell/app/VersionInfo.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

bool Same(const tagVersionInfo& a, const tagVersionInfo& b, bool extra) {
    if (a.cMajor != b.cMajor || a.cMinor != b.cMinor || a.cVer3 != b.cVer3 || a.cVer4 != b.cVer4 ||
        a.dwBuildNumber != b.dwBuildNumber || a.dwSecondNumber != b.dwSecondNumber ||
        a.strVersionText.Str() != b.strVersionText.Str() || a.strSecondText.Str() != b.strSecondText.Str())
        return false;
    if (!extra) return true;
    return a.dwExtra1 == b.dwExtra1 && a.dwExtra2 == b.dwExtra2 && a.strThirdText.Str() == b.strThirdText.Str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kVersionInfoMaxSize) return 0;
    const VersionKey key = GetDefaultVersionInfoKey();
    std::vector<uint8_t> body(data + 1, data + size);
    if (data[0] & 1) {
        const uint8_t keyType = uint8_t(1 + (data[0] >> 1) % 3);
        if (body.size() > 0xFF00) return 0;
        body = WrapVersionInfoPayload(body, keyType, key);
    }
    tagVersionInfo rec;
    if (!ParseVersionInfo(body, key, rec)) return 0;
    // Texts come from within the payload, which is no longer than the file.
    Check(rec.strVersionText.GetLength() * 2 <= body.size());
    Check(rec.strSecondText.GetLength() * 2 <= body.size());
    Check(rec.strThirdText.GetLength() * 2 <= body.size());

    const bool extra = rec.cMajor * 100 + rec.cMinor > 2573;
    for (uint8_t keyType = 1; keyType <= 3; ++keyType) {
        tagVersionInfo again;
        Check(ParseVersionInfo(BuildVersionInfoFile(rec, keyType, key, extra), key, again));
        Check(Same(rec, again, extra));
    }
    return 0;
}
