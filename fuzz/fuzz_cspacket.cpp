// Feeds arbitrary bytes to the client/server packet decoder. The first byte
// picks the codec's form and the body steps: bit 0 long server form, bit 1
// decipher, bit 2 inflate even without the flag, bit 3 decode with a command
// codec. A packet that decodes must have its body inside its bounds, and every
// response handed out must be whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/net/cspacket.h"

namespace {

const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    const uint8_t mode = data[0];
    const uint8_t* packet = data + 1;
    const uint32_t n = uint32_t(size - 1);

    CZRCSCodec codec(true);
    const bool session = mode & 1;
    if (session) codec.SetSession(10001, 3881, 26075, kKey, sizeof kKey);

    uint16_t cmd = 0, seq = 0, flags = 0;
    bool errorUin = false;
    if (!codec.DecodePacket(packet, n, &cmd, &seq, &errorUin, &flags)) return 0;
    const uint32_t header = session ? 14 : 7;
    Check(n >= header + 2);
    Check(codec.GetRecvBody().GetLength() == n - header - 1);
    Check(codec.GetRecvBody().GetLength() == 0 ||
          std::memcmp(codec.GetRecvBody().GetData(), packet + header, n - header - 1) == 0);

    const bool decrypt = mode & 2;
    const bool compressed = (mode & 4) || (flags & CS_FLAG_COMPRESSED);
    CRawCmdCodec raw;
    tag_pt_cs_rq* rq = tag_pt_cs_rq::CreateInstance();
    rq->bufReplyKey.Assign(kKey, 16);
    tag_pt_cs_rs* rs = nullptr;
    const bool ok = codec.DecodeBody(decrypt, compressed, cmd, (mode & 8) ? &raw : nullptr, rq, &rs);
    Check(ok == (rs != nullptr));
    Check(codec.GetRecvBody().GetLength() == 0);
    if (rs) {
        auto* push = dynamic_cast<tag_pt_cs_svrpush*>(rs);
        Check(push != nullptr);
        Check((push->bufBody.pData == nullptr) == (push->bufBody.dwLen == 0));
        if (push->bufBody.dwLen) {
            volatile uint8_t sink = push->bufBody.pData[push->bufBody.dwLen - 1];
            (void)sink;
        }
        Check(rs->m_nRef == 1);
        rs->UnlockRelease();
    }
    rq->UnlockRelease();

    // The inflater alone over the raw bytes.
    CByteBuffer out;
    CUnzipBuffer::Unzip(packet, n, out);
    return 0;
}
