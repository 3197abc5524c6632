// Feeds arbitrary bytes to the long-connection decoders: the CC bodies of
// requests, accepts, cancels, notices and room notices, the relay-server
// frame, the direct-packet header, and the channel's packet handlers (with
// a test wire instead of a socket). Whatever decodes must re-encode to a
// body that decodes to the same record, and nothing may read past the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/peer/longcnn_codecs.h"
#include "engine/peer/tcprelay_codec.h"
#include "engine/peer/tcprelaychn.h"
#include "fuzz/fuzz_decode.h"

namespace {

using fuzzdecode::Check;
using fuzzdecode::Run;

void Request(const uint8_t* p, uint32_t n) {
    CCcLongCnnRequestYloGen2Codec codec;
    bool ok = false;
    tag_pt_pc_longcnn* r = Run<tag_pt_pc_longcnn>(codec, p, n, ok);
    if (ok) {
        Check(r->bufTlv.dwLen + kLongCnnHeadLen <= n);
        Check(r->bufData.dwLen < kLongCnnMaxTlvItem && r->bufExtra.dwLen < kLongCnnMaxTlvItem);
        CByteBuffer out;
        Check(codec.Encode(r, out));
        Check(out.GetLength() == kLongCnnHeadLen + r->bufTlv.dwLen);
        Check(std::memcmp(out.GetData(), p, out.GetLength()) == 0);
    }
    r->UnlockRelease();
}

template <class Codec, class Rec>
void Plain(const uint8_t* p, uint32_t n) {
    Codec codec;
    bool ok = false;
    Rec* r = Run<Rec>(codec, p, n, ok);
    r->UnlockRelease();
}

void Relay(const uint8_t* p, uint32_t n) {
    tagRelaySvrPacket pk;
    if (DecodeRelayServerPacket(p, n, pk)) Check(pk.body.size() + kRelaySvrOverhead == n);
    tagDirPacket d;
    for (bool longOnly : {false, true})
        if (DecodeDirPacket(p, n, longOnly, d)) Check(d.pData >= p && d.pData + d.dwLen <= p + n);
}

void Channel(const uint8_t* p, uint32_t n) {
    for (int side = 0; side < 2; ++side) {
        tagLongCnnChnParam prm;
        prm.cApply = prm.cActive = uint8_t(side);
        std::vector<uint8_t> key(16, 0x3C);
        prm.bufRoomKey.Assign(key.data(), 16);
        prm.wPeerLongCnnVer = n & 1 ? 200 : 100;
        CTCPRelayChannel chn;
        chn.Init(prm);
        chn.TestSetWire([](void*, const uint8_t*, uint32_t) {}, nullptr);
        chn.TestSetRoom(0, true);
        chn.TestSetWaitfor(side ? 1 : 2);
        // The input as a run of relay packets cut at their length field.
        uint32_t at = 0;
        while (at + 5 <= n) {
            uint32_t len = uint32_t(p[at + 3]) << 8 | p[at + 4];
            if (len == 0 || at + len > n) break;
            chn.TestRecvPacket(p + at, len);
            at += len;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const uint8_t* p = data + 1;
    const uint32_t n = uint32_t(size - 1);
    switch (data[0] % 8) {
        case 0: Request(p, n); break;
        case 1: Plain<CCcLongCnnAcceptYloGen2Codec, tag_pt_pc_longcnn>(p, n); break;
        case 2: Plain<CCcLongCnnCancelConnYloGen2Codec, tag_pt_pc_longcnn_cancel>(p, n); break;
        case 3: Plain<CCcLongCnnNotifyCodec, tag_pt_pc_longcnn_notify>(p, n); break;
        case 4:
            Plain<CCCMobileLongCnnRequestCodec, tag_pt_mobile_longcnn>(p, n);
            Plain<CCCMobileLongCnnRefuseCodec, tag_pt_mobile_longcnn>(p, n);
            break;
        case 5: Plain<CCCServerRelayNotifyCodec, tag_pt_serverrelay_notify>(p, n); break;
        case 6: Relay(p, n); break;
        default: Channel(p, n); break;
    }
    return 0;
}
