// Feeds arbitrary bytes to the message centre's decoders and to its push
// handler. The first byte picks the decoder (or, for the push handler, the
// push command); the rest is the body. Whatever a decoder accepts must hold
// the sizes its fields promise; the push handler must survive anything.
#include <cstdint>
#include <cstdlib>

#include "engine/contacts/msgcenter.h"
#include "engine/contacts/msgcodec.h"
#include "fuzz/fuzz_decode.h"

namespace {

using fuzzdecode::Check;
using fuzzdecode::Run;

void CheckCC(const tag_pt_sysmsg_ccmsg_rs& m, bool ok, uint32_t n) {
    if (!ok) return;
    Check(m.bufBlock.dwLen == 16);
    Check(m.bufCCBody.dwLen + 40 <= n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x10000) return 0;
    const uint8_t* p = data + 1;
    const uint32_t n = uint32_t(size - 1);
    bool ok = false;
    switch (data[0] % 9) {
        case 0: {
            CSysMsgCodec codec;
            auto* rs = Run<tag_pt_sysmsg_rs>(codec, p, n, ok);
            if (ok) Check(rs->bufExt.dwLen + rs->bufPayload.dwLen + 20 <= n);
            rs->UnlockRelease();
            break;
        }
        case 1: {
            COldSysMsgCodec codec;
            auto* rs = Run<tag_pt_oldsysmsg_rs>(codec, p, n, ok);
            if (ok) Check(rs->bufRest.dwLen > 0 && rs->bufRest.dwLen + 6 <= n);
            rs->UnlockRelease();
            break;
        }
        case 2: {
            CSysMsg_CCMsg_Codec codec;
            auto* rs = Run<tag_pt_sysmsg_ccmsg_rs>(codec, p, n, ok);
            CheckCC(*rs, ok, n);
            rs->UnlockRelease();
            break;
        }
        case 3: {
            CSysMsg_CCMsg_URL_Codec codec;
            auto* rs = Run<tag_pt_sysmsg_ccmsg_url_rs>(codec, p, n, ok);
            CheckCC(*rs, ok, n);
            if (ok) Check(rs->arUrls.size() * 6 + 7 + 40 <= n);
            rs->UnlockRelease();
            break;
        }
        case 4: {
            CCcMsgCodec codec;
            auto* rs = Run<tag_pt_cc_msg>(codec, p, n, ok);
            if (ok) Check(rs->bufMsg.dwLen + 5 <= n);
            rs->UnlockRelease();
            break;
        }
        case 5: {
            CCsGroupMsgCodec codec;
            auto* rs = Run<tag_pt_group_msg_rs>(codec, p, n, ok);
            rs->UnlockRelease();
            break;
        }
        case 6: {
            CGroupMsgDecoder decoder;
            tag_st_buf payload;
            if (n) payload.Assign(p, int(n));
            tag_pt_groupmsg_rs* rs = nullptr;
            ok = decoder.Decode(82, payload, &rs);
            Check(ok == (rs != nullptr));
            if (rs) {
                Check(rs->bufMsg.dwLen + 23 <= n);
                rs->UnlockRelease();
            }
            break;
        }
        default: {
            // The whole receive path: system messages (buddy, shake and group
            // messages among them) and old system messages.
            static CMsgCenter* center = new CMsgCenter();
            const uint16_t cmd = data[0] % 2 ? uint16_t(CS_CMD_SYSMSG) : uint16_t(CS_CMD_OLDSYSMSG);
            auto* push = tag_pt_cs_svrpush::CreateInstance();
            push->wCmd = cmd;
            push->wSeq = uint16_t(size);
            if (n) push->bufBody.Assign(p, int(n));
            tag_pt_cs_rq* reply = nullptr;
            IZRCmdCodec* codec = nullptr;
            center->OnServerPushMsg(cmd, push, &reply, &codec);
            if (reply) {
                CByteBuffer out;
                Check(codec && codec->Encode(reply, out) && out.GetLength() == 16);
                reply->UnlockRelease();
            }
            push->UnlockRelease();
            break;
        }
    }
    return 0;
}
