// Feeds arbitrary bytes to the temporary-session decoders: the signature
// message of system messages 140/141, the information pack (the second byte
// picks the service type), and the replies of 226, command 2 (115, 60) and
// 224. The first byte picks the decoder; the rest is the body. Whatever a
// decoder accepts must hold no more than the body carries.
#include <cstdint>

#include "engine/contacts/tmpsession_codecs.h"
#include "fuzz/fuzz_decode.h"

using fuzzdecode::Check;
using fuzzdecode::Run;

namespace {

const uint8_t kSvts[] = {0, 1, 57, 58, 200, 5};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 0x10000) return 0;
    const uint8_t* p = data + 2;
    const uint32_t n = uint32_t(size - 2);
    bool ok = false;
    switch (data[0] % 5) {
        case 0: {
            CTmpSessionSigMsgCodec c;
            auto* rs = Run<tag_pt_tmpssn_rs_sigmsg>(c, p, n, ok);
            if (ok) {
                Check(rs->block.bufSig.dwLen + rs->bufInfo.dwLen + rs->bufMsg.dwLen + 4 <= n);
                Check(rs->arUrls.size() * 6 <= n);
            }
            rs->UnlockRelease();
            break;
        }
        case 1: {
            CTmpSessionInfoPackCodec c;
            c.SetSelector(kSvts[data[1] % 6], 10099);
            auto* rs = Run<tag_pt_tmpssn_rs_infopack>(c, p, n, ok);
            rs->UnlockRelease();
            break;
        }
        case 2: {
            CTmpSessionSendMsgCodec c;
            auto* rs = Run<tag_pt_tmpssn_rs_sendmsg>(c, p, n, ok);
            if (ok) Check(rs->strText.dwLen <= n);
            rs->UnlockRelease();
            break;
        }
        case 3: {
            CTmpSessionSigGetCodec c;
            auto* rs = Run<tag_pt_tmpssn_rs_sigget>(c, p, n, ok);
            if (ok && rs->bHasBlock) Check(rs->block.bufSig.dwLen + 34 <= n);
            rs->UnlockRelease();
            break;
        }
        default: {
            CTmpSessionSigGet4WebCodec c;
            auto* rs = Run<tag_pt_tmpssn_rs_sigget4web>(c, p, n, ok);
            if (ok && rs->bHasBlock) Check(rs->block.bufSig.dwLen + 36 <= n);
            rs->UnlockRelease();
            break;
        }
    }
    return 0;
}
