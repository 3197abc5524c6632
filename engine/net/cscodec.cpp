/*
 * Supplies the codec framework's shared body helpers, which turn wire bytes into text or a raw
 * buffer, and the raw codec, whose whole decode is one such read.
 */
#include "engine/net/cscodec.h"

#include "engine/base/textconv.h"

tag_pt_cs_rq* tag_pt_cs_rq::CreateInstance() { return new tag_pt_cs_rq; }

tag_pt_cs_svrpush* tag_pt_cs_svrpush::CreateInstance() { return new tag_pt_cs_svrpush; }

void CCmdCodecCommon::BrokenCodec() {
    for (int i = 0; i < 11; ++i) IMLog(1, "CmdCodecBase", "===== -> BrokenCodec Fail! <- =====");
    m_bOK = 0;
}

bool CCmdCodecCommon::Text8ToU16(const uint8_t* p, uint32_t n, tag_st_stru16& out) const {
    // Handled before conversion, because the converters return false for zero length and keep the
    // target's old text.
    if (n == 0) {
        out.Clear();
        return true;
    }
    if (!p) return false;
    const char* text = reinterpret_cast<const char*>(p);
    return m_cUTF8Text ? StringUTF82UTF16(text, int(n), out) : StringGBK2UTF8(text, int(n), out);
}

bool CCmdCodecCommon::ReadRestOfBody(CCommPack& reader, tag_st_buf& out) {
    uint32_t n = reader.GetBufferByteLeft();
    if (n == 0) {
        out.Clear();
        return true;
    }
    const uint8_t* p = nullptr;
    // BrokenCodec clears m_bOK, so the decode fails even if a DecodeBody ignores this false.
    if (!reader.GetBufPtr(p, int(n)) || !out.Assign(p, int(n))) {
        BrokenCodec();
        return false;
    }
    return true;
}

bool CRawCmdCodec::DecodeBody(tag_pt_cs_rq*) { return ReadRestOfBody(*m_pReader, m_pRs->bufBody); }
