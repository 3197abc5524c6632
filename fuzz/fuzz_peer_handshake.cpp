// Feeds arbitrary bytes to the decoders of received handshakes: the
// handshake itself, its context list and each context item. Whatever is
// accepted must hold the sizes its fields promise, and a request or cancel
// must encode back to the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/peer/handshake.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

void CheckItems(const tagContextData& ctx, uint32_t n) {
    CContextBufCodec codec;
    for (uint8_t tag = 1; tag <= CTX_MAX_TAG; ++tag) {
        if (!ctx.IsPresent(tag)) continue;
        const tag_st_buf& v = ctx.bufValue[tag];
        Check(v.dwLen <= n);
        tagContextBufSC* item = tagContextBufSC::CreateInstance();
        item->cType = tag;
        if (codec.DecodeBufTo(v, item)) {
            Check(item->vecRelayIP.size() == (tag == CTX_RELAY_LIST ? item->cRelayCount : 0u));
            Check(item->vecRelayPort.size() == item->vecRelayIP.size());
            Check(item->vecRelayKind.size() == item->vecRelayIP.size());
            Check(item->bufRest.dwLen <= v.dwLen);
            Check(item->strNickname.dwLen * 2 <= v.dwLen && item->strClientTag.dwLen * 2 <= v.dwLen);
            if (tag == CTX_RELAY_LIST) Check(item->bufRelayField16.dwLen == 16);
        }
        item->UnlockRelease();
    }
}

// A request or cancel read from the wire, written again as this side would send it.
void CheckRoundTrip(const tagHandShakeSC& rs, const uint8_t* data, uint32_t n) {
    tagHandShakeCS* cs = tagHandShakeCS::CreateInstance();
    cs->wVersion = rs.wVersion;
    cs->cSubType = rs.cSubType;
    cs->cMarkA = rs.cMarkA;
    cs->cMarkB = rs.cMarkB;
    cs->bufCapBlob = rs.bufCapBlob;
    cs->cReserved = rs.cReserved;
    cs->wValue512 = rs.wValue512;
    cs->ullFirstUin = rs.ullSecondUin;  // the sender's, first on the wire
    cs->ullSecondUin = rs.ullFirstUin;
    cs->wSessionType = rs.wSessionType;
    cs->dwSID = rs.dwSID;
    cs->dwReserved = rs.dwReserved;
    cs->bufContext = rs.bufContext;
    cs->cCancelReason = rs.cCancelReason;
    cs->bufCancelText = rs.bufCancelText;
    CCSHandShakeCodec codec;
    CByteBuffer out;
    Check(codec.Encode(cs, out));
    Check(out.GetLength() <= n && std::memcmp(out.GetData(), data, out.GetLength()) == 0);
    cs->UnlockRelease();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    const uint32_t n = uint32_t(size);
    CCSHandShakeCodec codec;
    tagHandShakeSC* hs = tagHandShakeSC::CreateInstance();
    if (codec.DecodeBufTo(data, n, hs)) {
        Check(hs->bufCapBlob.dwLen <= n && hs->bufContext.dwLen <= n && hs->bufCancelText.dwLen <= n);
        if (hs->cSubType == HS_SVR_ACCEPTED) Check(hs->bufRoomKey.dwLen == kRoomKeyLen && hs->bufServerField.dwLen == 7);
        if (hs->cSubType >= HS_ACK_REQUEST && hs->cSubType <= HS_ACK_OTHER) Check(hs->bufServerField.dwLen == 8);
        if (hs->cSubType == HS_REQUEST || hs->cSubType == HS_CANCEL) CheckRoundTrip(*hs, data, n);
        tagContextData* ctx = tagContextData::CreateInstance();
        CContextDataCodec ctxCodec;
        if (ctxCodec.DecodeBufTo(hs->bufContext, ctx)) CheckItems(*ctx, n);
        ctx->UnlockRelease();
        tagHandShakeSC* copy = hs->Clone();
        Check(copy->bufContext == hs->bufContext);
        copy->UnlockRelease();
    }
    hs->UnlockRelease();
    // The same bytes as a context list of their own.
    tagContextData* ctx = tagContextData::CreateInstance();
    CContextDataCodec ctxCodec;
    if (ctxCodec.DecodeBufTo(data, n, ctx)) CheckItems(*ctx, n);
    ctx->UnlockRelease();
    return 0;
}
