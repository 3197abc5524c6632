// Feeds arbitrary bytes to the sign-in reply decoders. The first byte picks
// the decoder; the rest is the reply body. Whatever a decoder accepts must
// hold the sizes its fields promise.
#include <cstdint>
#include <cstdlib>

#include "engine/signin/signin_codecs.h"
#include "fuzz/fuzz_decode.h"

namespace {

using fuzzdecode::Check;
using fuzzdecode::Run;

}  // namespace

// Picks one of seven sign-in decoders by the first byte modulo 7 and runs it on the remaining
// bytes, at most 65,535 of them. No branch looks at ok, so the checks apply to whatever the reply
// object holds after Run, even when the body was refused. Each branch releases its reply exactly
// once before leaving the switch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    const uint8_t* p = data + 1;
    const uint32_t n = uint32_t(size - 1);
    bool ok = false;
    switch (data[0] % 7) {
        case 0: {
            CSLLoginCodec codec;
            auto* rs = Run<stateLessLoginRs>(codec, p, n, ok);
            // A fixed length is demanded only when the reply reports the TLV as present; without
            // it the buffer may have another length.
            if (rs->HasTlv(9)) Check(rs->bufSessionKey.dwLen == kSLKeyLen);
            if (rs->HasTlv(22)) Check(rs->bufTicketKey.dwLen == kSLKeyLen);
            if (rs->HasTlv(31)) Check(rs->bufComputerId.dwLen == kSLComputerIdLen);
            Check(rs->bufLoginInfo.dwLen <= n && rs->bufTGT.dwLen <= n && rs->bufST.dwLen <= n);
            rs->UnlockRelease();
            break;
        }
        case 1: {
            CSLPingCodec codec;
            auto* rs = Run<stateLessPingRs>(codec, p, n, ok);
            Check(rs->bufToken.dwLen <= n && rs->bufTlv23Extra.dwLen <= n);
            rs->UnlockRelease();
            break;
        }
        case 2: {
            CHelloCodec codec;
            // No field is checked here: the decoder only has to get through the bytes, and the
            // returned reply is released at once.
            Run<tag_pt_hello_rs>(codec, p, n, ok)->UnlockRelease();
            break;
        }
        case 3: {
            CGetUinListCodec codec;
            auto* rs = Run<tag_pt_getuinlist_rs>(codec, p, n, ok);
            // Six body bytes are the least a listed entry may cost, so 20 bytes allow three
            // entries and a fourth, needing 24, would trap.
            Check(rs->vecUins.size() * 6 <= n);
            rs->UnlockRelease();
            break;
        }
        case 4: {
            CServerKickoutCodec codec;
            auto* rs = Run<tag_pt_serverkickout_rs>(codec, p, n, ok);
            Check(rs->strText.dwLen <= n);
            rs->UnlockRelease();
            break;
        }
        case 5: {
            MsgSealCryptoCodec codec;
            auto* rs = Run<tag_pt_msgcrptyo_rs>(codec, p, n, ok);
            // Two limits apply: 255 bounds the key for long bodies, n for short ones, so a 10-byte
            // body can give at most 10 key bytes.
            Check(rs->bufKey.dwLen <= 255 && rs->bufKey.dwLen <= n);
            rs->UnlockRelease();
            break;
        }
        default: {
            CChangeStatusCodec codec;
            Run<tag_pt_changestatus_rs>(codec, p, n, ok)->UnlockRelease();
            break;
        }
    }
    return 0;
}
