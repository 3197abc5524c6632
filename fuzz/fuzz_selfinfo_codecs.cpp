// Feeds arbitrary bytes to the reply decoders of the self-information,
// recent-contacts and data-report commands (103, 209, 345, 184, 185). The
// first byte picks the decoder; the rest is the reply body. Whatever a
// decoder accepts must hold the sizes its fields promise.
#include <cstdint>

#include "engine/contacts/datareport_codecs.h"
#include "engine/contacts/recent_codecs.h"
#include "engine/contacts/selfinfo_codecs.h"
#include "fuzz/fuzz_decode.h"

namespace {

using fuzzdecode::Check;
using fuzzdecode::Run;

}  // namespace

// Runs one reply decoder per input, chosen by the first byte modulo 5, then checks the reply
// object that Run returns. That object comes back whether or not the body was accepted, so each
// branch releases it once, and a check not guarded by ok has to hold for a rejected body too. A
// one-byte input is valid and gives the decoder an empty body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    const uint8_t* p = data + 1;
    const uint32_t n = uint32_t(size - 1);
    bool ok = false;
    switch (data[0] % 5) {
        case 0: {
            CSetLongNicknameCodec codec;
            auto* rs = Run<tag_pt_setlongnickname_rs>(codec, p, n, ok);
            if (ok) Check(rs->cSubCmd == kSubSetLongNickname);
            rs->UnlockRelease();
            break;
        }
        case 1: {
            CGetSignatureCodecEx codec;
            auto* rs = Run<tag_pt_getsignature_rs>(codec, p, n, ok);
            // The length is tied to the presence flag, not to ok, so a reply without the field is
            // not held to it.
            if (rs->bHasSig17) Check(rs->bufSig17.dwLen == kSig17Len);
            if (rs->bHasKey4) Check(rs->bufKey4.dwLen == kKey4Len && rs->bufKey4Second.dwLen <= 255);
            rs->UnlockRelease();
            break;
        }
        case 2: {
            CRecentCommCodec codec;
            auto* rq = tag_pt_rccomm_roam_rq::CreateInstance();
            // The sub-command is set before Run, because this decoder is handed the request along
            // with the body.
            rq->cSubCmd = RCCOMM_SUB_ROAM;
            auto* rs = Run<tag_pt_rccomm_base_rs>(codec, p, n, ok, rq);
            // Each entry must account for at least 11 body bytes: 25 bytes allow two entries, as
            // three would need 33.
            Check(rs->arList.size() * 11 <= n);
            rs->UnlockRelease();
            rq->UnlockRelease();
            break;
        }
        case 3: {
            CDRStrategyCodec codec;
            auto* rs = Run<tag_pt_dr_strategy_rs>(codec, p, n, ok);
            Check(rs->bufFlags.dwLen <= 255 && rs->bufRealtimeFlags.dwLen <= 255);
            // The results are dropped; the calls only have to survive every t, including 256,
            // which is past the 255-byte limit checked above.
            for (uint32_t t = 0; t <= 256; ++t) IsNeedReportForCSRT(rs->bufRealtimeFlags, t);
            rs->UnlockRelease();
            break;
        }
        default: {
            CCsDataReportCodec codec;
            Run<tag_pt_datareport_rs>(codec, p, n, ok)->UnlockRelease();
            break;
        }
    }
    return 0;
}
