/*
 * Writes and reads the bodies of the recent-contacts command. The sub-command byte comes first in
 * both directions and picks the fields after it. Encoding casts the request to the type its
 * sub-command calls for; decoding fills the reply record and copies the roaming choice from the
 * request, as that field is not read from the wire.
 */
#include "engine/contacts/recent_codecs.h"

bool CRecentCommCodec::EncodeBody() {
    CCommPack& w = *m_pWriter;
    tag_pt_rccomm_base_rq* rq = m_pRq;
    if (!w.AddByte(rq->cSubCmd)) return false;
    bool ok = true;
    switch (rq->cSubCmd) {
        case RCCOMM_SUB_UPDATEALL: {
            auto* r = dynamic_cast<tag_pt_rccomm_updateallex_rq*>(rq);
            ok = r && w.AddDWord(r->dwListSeq, true);
            break;
        }
        case RCCOMM_SUB_ROAM: {
            auto* r = dynamic_cast<tag_pt_rccomm_roam_rq*>(rq);
            ok = r && w.AddByte(r->cRoamOff);
            break;
        }
        case RCCOMM_SUB_DELETE: {
            auto* r = dynamic_cast<tag_pt_rccomm_del_rq*>(rq);
            ok = r && w.AddByte(r->cWireKind) && w.AddDWord(r->dwUin, true);
            break;
        }
        // Clear passes through here: its body is the sub-command byte alone.
        default:
            break;
    }
    if (!ok) BrokenCodec();
    return ok;
}

bool CRecentCommCodec::DecodeBody(tag_pt_rccomm_base_rq* pRq) {
    tag_pt_rccomm_base_rs& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    bool ok = r.GetByte(rs.cSubCmd) && r.GetByte(rs.cResult);
    // A refusal still decodes well: the later fields keep their defaults and the caller judges
    // cResult.
    if (ok && rs.cResult == 0) {
        switch (rs.cSubCmd) {
            case RCCOMM_SUB_ROAM:
                ok = r.GetDWord(rs.dwListSeq, true);
                if (auto* roam = dynamic_cast<tag_pt_rccomm_roam_rq*>(pRq)) rs.cRequestRoamOff = roam->cRoamOff;
                break;
            case RCCOMM_SUB_DELETE:
            case RCCOMM_SUB_CLEAR:
                ok = r.GetDWord(rs.dwListSeq, true);
                break;
            case RCCOMM_SUB_UPDATEALL:
                ok = r.GetDWord(rs.dwListSeq, true) && r.GetByte(rs.cRoamOff);
                // With roaming off nothing more is read, so the list stays empty.
                if (!ok || rs.cRoamOff != 0) break;
                ok = r.GetWord(rs.wCount, true);
                // The count is not trusted: entries run to the end of the body.
                while (ok && r.GetBufferByteLeft() > 0) {
                    auto* e = new tag_pt_recentcomm_list();
                    ok = r.GetByte(e->cWireKind) && r.GetByte(e->cByte1) && r.GetByte(e->cByte2) &&
                         r.GetDWord(e->dwUin, true) && r.GetDWord(e->dwTime, true);
                    // An entry takes 11 bytes, so a tail of 5 fails the whole decode; the unlisted
                    // entry is deleted here.
                    if (ok)
                        rs.arList.push_back(e);
                    else
                        delete e;
                }
                break;
            default:
                break;
        }
    }
    if (!ok) BrokenCodec();
    return ok;
}
