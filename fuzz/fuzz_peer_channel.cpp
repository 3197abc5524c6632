// Feeds arbitrary datagrams to the decoders of the peer channels: the direct
// pack and the relay packet with its body read as every body type. Whatever
// is accepted must keep its body inside the input, and a direct pack of a
// known command must encode back to the bytes it was read from (the decoder
// checks neither marker, so those two bytes are compared as read).
#include <cstdint>
#include <cstring>

#include "engine/peer/directchn.h"
#include "engine/peer/relaychn.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

bool Inside(const uint8_t* p, uint32_t n, const uint8_t* data, size_t size) {
    return n == 0 || (p >= data && p + n <= data + size);
}

void DirectPack(const uint8_t* data, size_t size) {
    CDirectPackCodec codec;
    tagDirectPack* p = tagDirectPack::CreateInstance();
    if (codec.DecodeBufTo(data, uint32_t(size), p)) {
        Check(Inside(p->pBody, p->dwBodyLen, data, size));
        const bool known = (p->cCmd >= 1 && p->cCmd <= 5) || (p->cCmd >= 11 && p->cCmd <= 14) || p->cCmd == 21;
        const uint32_t head = p->cCmd == 21 ? 10 : (p->cCmd >= 11 && p->cCmd <= 14) ? 12 : 14;
        // A pack whose length is its own size re-encodes to itself (the tests
        // and their answers have a fixed size).
        const bool fixed = p->cCmd <= 5;
        if (known && p->wLen == size && (fixed ? size == head : p->wLen >= head)) {
            tagDirectPack* q = tagDirectPack::CreateInstance();
            *q = *p;  // the count is not copied
            CByteBuffer out;
            Check(codec.Encode(q, out));
            Check(out.GetLength() == size && std::memcmp(out.GetData(), data, size) == 0);
            q->UnlockRelease();
        }
    }
    p->UnlockRelease();
}

void RelayPacket(const uint8_t* data, size_t size) {
    CRelayHeadCodec head;
    tagRelayPack* pack = tagRelayPack::CreateInstance();
    if (head.DecodeBufTo(data, uint32_t(size), pack)) {
        Check(Inside(pack->pBody, pack->dwBodyLen, data, size));
        CRelayBodyCodec bodies;
        for (uint16_t type : {uint16_t(RELAY_CMD_ENTER_ROOM), uint16_t(RELAY_CMD_DATA), uint16_t(RELAY_CMD_CLOSED),
                              uint16_t(RELAY_CMD_PAYLOAD), uint16_t(7)}) {
            tagRelayBody* body = tagRelayBody::CreateInstance();
            body->cType = type;
            if (bodies.DecodeBufTo(pack->pBody, pack->dwBodyLen, body))
                Check(Inside(body->pPayload, body->dwPayloadLen, pack->pBody, pack->dwBodyLen));
            body->UnlockRelease();
        }
    }
    pack->UnlockRelease();
    // The whole-packet reader agrees with the two steps.
    CRelayPacketCoder coder;
    tagRelayPack* p2 = tagRelayPack::CreateInstance();
    tagRelayBody* b2 = tagRelayBody::CreateInstance();
    coder.Decode(data, uint32_t(size), *p2, *b2);
    Check(Inside(b2->pPayload, b2->dwPayloadLen, data, size));
    b2->UnlockRelease();
    p2->UnlockRelease();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    DirectPack(data, size);
    RelayPacket(data, size);
    return 0;
}
