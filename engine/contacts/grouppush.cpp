/*
 * Turns the raw payload of a group push into a typed record. Decode sends the three group message
 * sub-commands to the message decoder and reads the others here: a CPushReader walks the payload,
 * and ReadLayout picks the record type and field order from the sub-command. Fields have no tags,
 * so they must be read in exactly the order they are sent. A failed read ends the walk, and Decode
 * then releases the half-filled record.
 */
#include "engine/contacts/grouppush.h"

#include "engine/net/cscodec.h"

namespace {

// The codec framework's broken-codec log and 8-bit text rule, for reading
// payloads that are no command body.
class CPushReader : public CCmdCodecCommon {
public:
    // Only a reference to the pack is kept, so the pack must outlive the reader. The flag set here
    // selects the charset for Text.
    explicit CPushReader(CCommPack& r, bool bUtf8) : m_r(r) { m_cUTF8Text = bUtf8 ? 1 : 0; }

    bool U8(uint8_t& v) { return m_r.GetByte(v); }
    bool U32(uint32_t& v) { return m_r.GetDWord(v, true); }
    bool U32s(uint32_t* v, int n) {
        for (int i = 0; i < n; ++i)
            if (!U32(v[i])) return false;
        return true;
    }
    bool Blob(tag_st_buf& out) { return m_r.GetWordLenBuf(out); }
    bool Text(tag_st_stru16& out) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        // The bytes are converted straight from the payload, and a failed conversion counts as a
        // failed read.
        return m_r.GetLenBufPtr(p, n, CCommPack::kLen8, true) && Text8ToU16(p, n, out);
    }
    // Group code and kind.
    bool Head(tag_pt_grouppush_rs& rs) { return U32(rs.dwGroupCode) && U8(rs.cKind); }

    // Not a command codec.
    bool Encode(tag_pt_obj*, CByteBuffer&) override { return false; }
    bool Decode(const uint8_t*, uint32_t, tag_pt_obj**, tag_pt_obj*) override { return false; }
    bool DecodeInto(const uint8_t*, uint32_t, tag_pt_obj*, tag_pt_obj*) override { return false; }
    bool DecodeBuffer(const CByteBuffer&, tag_pt_obj**, tag_pt_obj*) override { return false; }

private:
    CCommPack& m_r;
};

// Stores the new record in out before any field is read, so that Decode can still release it when
// a later read fails. The returned pointer is the same single reference, not a second one.
template <class T>
T* Make(tag_pt_cs_rs*& out) {
    T* rs = T::CreateInstance();
    out = rs;
    return rs;
}

// Reads the layout of the sub-command into a new record (left null when the
// sub-command has none); false on a short read.
bool ReadLayout(uint16_t sub, CPushReader& rd, tag_pt_cs_rs*& out) {
    switch (sub) {
        case GROUP_SYSMSG_NEWMEMBER:
        case GROUP_SYSMSG_MEMEXIT: {
            auto* rs = Make<tag_pt_groupmemnew_rs>(out);
            if (!rd.Head(*rs) || !rd.U32(rs->dwMemberUin) || !rd.U8(rs->cType)) return false;
            // The same type number means different layouts for the two sub-commands: type 2
            // carries an operator and text under 0x21, but under 0x22 the blob follows at once.
            const bool withOperator = sub == GROUP_SYSMSG_NEWMEMBER ? (rs->cType == 2 || rs->cType == 3)
                                                                    : (rs->cType == 1 || rs->cType == 3);
            if (withOperator && (!rd.U32(rs->dwOperatorUin) || !rd.Text(rs->strText))) return false;
            return rd.Blob(rs->bufBlob);
        }
        case GROUP_SYSMSG_REQUIRE:
        case GROUP_SYSMSG_REQUIRE_UTF: {
            auto* rs = Make<tag_pt_grouprequire_rs>(out);
            return rd.Head(*rs) && rd.U32(rs->dwRequesterUin) && rd.Text(rs->strText) && rd.Blob(rs->bufBlob1) &&
                   rd.Blob(rs->bufBlob2);
        }
        case GROUP_SYSMSG_ACCEPT:
        case GROUP_SYSMSG_ACCEPT_UTF:
        case GROUP_SYSMSG_REJECT:
        case GROUP_SYSMSG_REJECT_UTF: {
            auto* rs = Make<tag_pt_groupaccept_rs>(out);
            return rd.Head(*rs) && rd.U32(rs->dwAdminUin) && rd.Text(rs->strText) && rd.Blob(rs->bufBlob);
        }
        case GROUP_SYSMSG_CREATE: {
            auto* rs = Make<tag_pt_groupcreate_rs>(out);
            return rd.Head(*rs) && rd.U32(rs->dwValue) && rd.Blob(rs->bufBlob);
        }
        case GROUP_SYSMSG_P2PMSG:
        case GROUP_SYSMSG_DISCP2PMSG: {
            // The two record types have only a base in common, so one branch is cast to it to give
            // the conditional a single type.
            tag_pt_groupp2p_base_rs* rs = sub == GROUP_SYSMSG_P2PMSG
                                              ? static_cast<tag_pt_groupp2p_base_rs*>(Make<tag_pt_groupp2pmsg_rs>(out))
                                              : Make<tag_pt_discp2pmsg_rs>(out);
            return rd.Head(*rs) && rd.U32s(rs->adwValues, 3) && rd.Blob(rs->bufBlob);
        }
        case GROUP_SYSMSG_BROADCAST: {
            auto* rs = Make<tag_pt_groupbroadcase_rs>(out);
            // No Head call here, as this record has no group code and kind fields; the first u32
            // goes to adwValues[0].
            return rd.U32s(rs->adwValues, 5) && rd.Blob(rs->bufBlob);
        }
        case GROUP_SYSMSG_DISCMSG:
        case GROUP_SYSMSG_DISCMSG_UTF: {
            auto* rs = Make<tag_pt_discmsg_rs>(out);
            return rd.Head(*rs) && rd.U32s(rs->adwValues, 5) && rd.Blob(rs->bufBlob);
        }
        case GROUP_SYSMSG_MGRCHANGE: {
            auto* rs = Make<tag_pt_groupmgrchange_rs>(out);
            if (!rd.Head(*rs) || !rd.U8(rs->cType)) return false;
            if (rs->cType <= 3) return rd.U32(rs->dwValue1) && rd.U8(rs->cByte);
            if (rs->cType == 255) return rd.U32(rs->dwValue1) && rd.U32(rs->dwValue2);
            // Types 4 to 254 end after the type byte and still succeed, with the value fields left
            // at zero.
            return true;
        }
        case GROUP_SYSMSG_SVRTOCLIENT: {
            auto* rs = Make<tag_pt_groupsvrtoclient_rs>(out);
            if (!rd.Head(*rs) || !rd.U32s(rs->adwValues, 3) || !rd.U8(rs->cByte) || !rd.U32(rs->dwValue4))
                return false;
            // With any byte other than 1 the layout ends at dwValue4 and the blob stays empty.
            return rs->cByte != 1 || rd.Blob(rs->bufBlob);
        }
        case GROUP_SYSMSG_MGR_INVITEMEM:
        case GROUP_SYSMSG_MGR_INVITEMEM_UTF: {
            auto* rs = Make<tag_pt_group_managerinvitemem_rs>(out);
            if (!rd.Head(*rs) || !rd.U8(rs->cType) || !rd.U32(rs->dwValue) || !rd.U32(rs->dwMemberUin) ||
                !rd.Text(rs->strText))
                return false;
            // For other types the next blob belongs in bufBlob2, so reading bufBlob1 regardless
            // would shift the fields.
            if ((rs->cType == 1 || rs->cType == 4) && !rd.Blob(rs->bufBlob1)) return false;
            return rd.Blob(rs->bufBlob2);
        }
        case GROUP_SYSMSG_SEQCHANGE: {
            auto* rs = Make<tag_pt_group_seqchange_rs>(out);
            // Head takes 5 bytes, the byte 1 and the four u32 16, which gives the 22 of
            // kPayloadLen.
            return rd.Head(*rs) && rd.U8(rs->cByte) && rd.U32(rs->dwInfoSeq) && rd.U32(rs->dwValue) &&
                   rd.U32(rs->dwCardSeq) && rd.U32(rs->dwValue2);
        }
        default:
            // Reached for 0x50, for example: no record is made, so callers of Decode must check
            // the pointer as well as the result.
            return true;
    }
}

}  // namespace

bool CGroupPushDecoder::Decode(uint16_t wSubCmd, const tag_st_buf& payload, tag_pt_cs_rs** ppOut) {
    if (!ppOut) return false;
    *ppOut = nullptr;
    // Set afresh on each call, so IsOK speaks for the latest decode only.
    m_bOK = 1;
    if (wSubCmd == GROUP_SYSMSG_MSG || wSubCmd == GROUP_SYSMSG_MSG2 || wSubCmd == GROUP_SYSMSG_MSG_UTF) {
        tag_pt_groupmsg_rs* msg = nullptr;
        if (!m_msgDecoder.Decode(wSubCmd, payload, &msg)) {
            m_bOK = 0;
            return false;
        }
        *ppOut = msg;
        return true;
    }
    CCommPack r;
    r.SetBufferIn(payload.pData, payload.dwLen, true);
    // The range covers 0x54 to 0x57. 0x53 falls outside it, which makes no difference because its
    // layout has no text.
    CPushReader rd(r, wSubCmd >= GROUP_SYSMSG_REQUIRE_UTF && wSubCmd <= GROUP_SYSMSG_MGR_INVITEMEM_UTF);
    tag_pt_cs_rs* rec = nullptr;
    if (!ReadLayout(wSubCmd, rd, rec)) {
        rd.BrokenCodec();
        // Drops the reference Make created; *ppOut is still null from the start of the call.
        if (rec) rec->UnlockRelease();
        m_bOK = 0;
        return false;
    }
    *ppOut = rec;
    return true;
}
