// The file-transfer commands of long connections and the custom-face file
// lists as a peer may send them. The first byte picks the form (even:
// current, odd: old); the rest is the packet. Every decoder runs on it; what
// decodes must stay inside the packet and encode back to what it came from.
#include <cstdint>
#include <cstring>

#include "engine/transfer/filecodec.h"
#include "engine/transfer/onlinepic.h"
#include "fuzz/fuzz_decode.h"

using fuzzdecode::Check;

namespace {

bool Inside(const uint8_t* p, uint32_t n, const uint8_t* data, uint32_t len) {
    return n == 0 || (p >= data && p + n <= data + len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const bool current = (in[0] & 1) == 0;
    const uint8_t* data = in + 1;
    const uint32_t len = uint32_t(size - 1);
    CFileCodec cur;
    CFileOldVerCodec old;
    CFileCodec& c = current ? cur : old;

    uint8_t cmd = 0;
    uint32_t index = 0, a = 0, b = 0, d = 0, e = 0;
    uint8_t flag = 0;
    const uint8_t* payload = nullptr;
    uint32_t n = 0;
    c.DecodeHead(data, len, cmd, index);
    c.DecodeSizeConfirm(data, len, index, a);
    c.DecodeReSizeConfirm(data, len, index, a);
    c.DecodeReShake(data, len, index, a, b, flag);
    c.DecodeReData(data, len, index, a, b, d);
    c.DecodeReOver(data, len, index);
    if (c.DecodeData(data, len, a, index, payload, n)) Check(Inside(payload, n, data, len));
    if (c.DecodeOver(data, len, index, a, e, payload, n)) {
        Check(Inside(payload, n, data, len));
        Check(n == e);
    }
    ShakeCmdInfo s;
    if (c.DecodeShake(data, len, s)) {
        Check(s.szFileName[kShakeNameUnits - 1] == 0);
        CByteBuffer again;
        ShakeCmdInfo t;
        if (c.EncodeShake(s, again)) {
            Check(c.DecodeShake(again.GetData(), again.GetLength(), t));
            Check(t.dwFileSizeLow == s.dwFileSizeLow && t.dwBlockCount == s.dwBlockCount &&
                  t.dwBlockSize == s.dwBlockSize && std::memcmp(t.digest, s.digest, 16) == 0);
            if (current) Check(std::memcmp(t.szFileName, s.szFileName, sizeof s.szFileName) == 0);
        }
    }
    for (const std::u16string& name : DecodeFileList(data, len, current)) Check(name.size() <= 255);
    return 0;
}
