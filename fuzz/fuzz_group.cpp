// Feeds arbitrary bytes to the group command codec's reply decoders and to
// the group push decoder. First byte: bit 0 picks the push decoder; for the
// codec, bits 1-2 pick the client version the base information is read for.
// For the push decoder the second byte is the sub-command (0x20 to 0x5F).
// The rest is the body or payload. Whatever is accepted must hold no more
// than its bytes can carry, and the record handed out matches the row.
#include <cstdint>

#include "engine/contacts/groupcodec.h"
#include "engine/contacts/grouppush.h"
#include "fuzz/fuzz_decode.h"

namespace {

using fuzzdecode::Check;

void Codec(uint8_t pick, const uint8_t* p, uint32_t n) {
    static const uint32_t kVersions[] = {1900, 2800, 3100, 4600};
    CCsGroupCodec codec;
    codec.SetClientVersion(kVersions[(pick >> 1) & 3]);
    tag_pt_obj* out = nullptr;
    const bool ok = codec.Decode(p, n, &out, nullptr);
    Check(out != nullptr);
    if (n == 0) Check(!ok);
    if (ok) {
        const tag_group_codec_row* row = FindGroupCodecRow(p[0]);
        Check(row != nullptr);
        if (auto* g = dynamic_cast<tag_pt_group_rs*>(out)) Check(g->cSubCmd == p[0]);
        if (auto* r = dynamic_cast<tag_pt_group_readinfo_rs*>(out)) Check(r->arMembers.size() * 6 <= n);
        if (auto* r = dynamic_cast<tag_pt_group_readmem_rs*>(out)) Check(r->arMembers.size() * 13 <= n);
        if (auto* r = dynamic_cast<tag_pt_group_finger_rs*>(out)) Check(r->arGroups.size() * 34 <= n);
        if (auto* r = dynamic_cast<tag_pt_group_get_allremarkname_rs*>(out)) Check(r->arCards.size() * 5 <= n);
        if (auto* r = dynamic_cast<tag_pt_group_statmem_rs*>(out)) Check(r->vOnline.size() * 4 <= n);
        if (auto* r = dynamic_cast<tag_pt_group_get_msgmask_rs*>(out)) Check(r->vEntries.size() * 5 <= n);
        if (auto* r = dynamic_cast<tag_pt_group_config_rs*>(out)) Check(r->vEntries.size() * 9 <= n);
        if (auto* r = dynamic_cast<tag_pt_group_getmem_email_rs*>(out)) Check(r->arEntries.size() * 8 <= n);
        if (!row->pDecode) Check(dynamic_cast<tag_pt_group_rs*>(out) != nullptr);
    }
    out->UnlockRelease();
}

void Push(uint16_t sub, const uint8_t* p, uint32_t n) {
    tag_st_buf payload;
    payload.Assign(p, int(n));
    CGroupPushDecoder decoder;
    tag_pt_cs_rs* out = nullptr;
    const bool ok = decoder.Decode(sub, payload, &out);
    Check(ok == decoder.IsOK());
    if (!ok) {
        Check(out == nullptr);
        return;
    }
    if (!out) return;
    if (auto* r = dynamic_cast<tag_pt_groupmemnew_rs*>(out)) Check(10 + r->strText.dwLen + r->bufBlob.dwLen <= n);
    if (auto* r = dynamic_cast<tag_pt_grouprequire_rs*>(out)) Check(r->bufBlob1.dwLen + r->bufBlob2.dwLen + 14 <= n);
    if (auto* r = dynamic_cast<tag_pt_group_managerinvitemem_rs*>(out))
        Check(r->bufBlob1.dwLen + r->bufBlob2.dwLen + 17 <= n);
    if (dynamic_cast<tag_pt_group_seqchange_rs*>(out)) Check(n >= tag_pt_group_seqchange_rs::kPayloadLen);
    out->UnlockRelease();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 0x10000) return 0;
    if (data[0] & 1)
        Push(uint16_t(0x20 + data[1] % 0x40), data + 2, uint32_t(size - 2));
    else
        Codec(data[0], data + 1, uint32_t(size - 1));
    return 0;
}
