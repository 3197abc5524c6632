/*
 * Converts the strategy and report records to and from their wire form and tests the real-time
 * flags. The encoders write from m_pRq through m_pWriter, and the decoders fill m_pRs from
 * m_pReader in strict wire order. A read or write that fails ends its chain and is reported
 * through BrokenCodec.
 */
#include "engine/contacts/datareport_codecs.h"

#include "engine/base/crc32.h"

bool IsNeedReportForCSRT(const tag_st_buf& flags, uint32_t dwType) {
    // Refusing type 0 first keeps dwType - 1 from wrapping. Type 3 needs at least 3 flag bytes and
    // reads index 2.
    if (dwType == 0 || dwType > 255 || flags.dwLen < dwType) return false;
    return flags.pData[dwType - 1] != 0;
}

// ---- command 184 ----

bool CDRStrategyCodec::EncodeBody() {
    if (m_pRq->cSubCmd != kDRStrategySub) return true;
    return m_pWriter->AddByte(kDRStrategySub);
}

bool CDRStrategyCodec::DecodeBody(tag_pt_dr_strategy_rq*) {
    tag_pt_dr_strategy_rs& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    bool ok = r.GetByte(rs.cSubCmd);
    if (ok && rs.cSubCmd == kDRStrategySub) {
        const uint8_t* p = nullptr;
        uint32_t n = 0, m = 0;
        // The order of the chain is the wire order. p serves both blocks, so the first must be
        // assigned before the second is read.
        ok = r.GetDWord(rs.dwIntervalMinutes, true) && r.GetDWord(rs.dwValue, true) && r.GetWord(rs.wValue, true) &&
             r.GetLenBufPtr(p, n, CCommPack::kLen8) && rs.bufFlags.Assign(p, int(n)) &&
             r.GetLenBufPtr(p, m, CCommPack::kLen8) && rs.bufRealtimeFlags.Assign(p, int(m)) &&
             r.GetWord(rs.wValue1, true) && r.GetWord(rs.wValue2, true) && r.GetWord(rs.wValue3, true);
    }
    if (!ok) BrokenCodec();
    return ok;
}

// ---- command 185 ----

bool CCsDataReportCodec::EncodeBody() {
    tag_pt_datareport_rq& rq = *m_pRq;
    CCommPack& w = *m_pWriter;
    const tag_st_buf& payload = rq.bufPayload;
    bool ok = false;
    // The length travels as 16 bits; a longer payload leaves ok false and fails the encoding.
    if (rq.cSubCmd == DR_SUB_TIMED && payload.dwLen <= 0xFFFF) {
        ok = w.AddByte(DR_SUB_TIMED) && w.AddWord(rq.wKind, true) && w.AddWord(uint16_t(payload.dwLen), true) &&
             w.AddBuf(payload.pData, payload.dwLen);
        // Must run before the CRC itself is appended. A 10-byte payload gives 1 + 2 + 2 + 10 = 15
        // covered bytes.
        if (ok) rq.dwCrc = Crc32(0, w.GetWrittenData(), int(w.GetWrittenLen()));
    } else if (rq.cSubCmd == DR_SUB_REALTIME) {
        ok = w.AddByte(DR_SUB_REALTIME) && w.AddByte(rq.cRTType) && w.AddBuf(payload.pData, payload.dwLen);
        if (ok) rq.dwCrc = Crc32(0, payload.pData, int(payload.dwLen));
    }
    ok = ok && w.AddDWord(rq.dwCrc, true);
    if (!ok) BrokenCodec();
    return ok;
}

bool CCsDataReportCodec::DecodeBody(tag_pt_datareport_rq*) {
    tag_pt_datareport_rs& rs = *m_pRs;
    CCommPack& r = *m_pReader;
    bool ok = r.GetByte(rs.cSubCmd);
    // For other sub-commands no result byte is read and cResult keeps its 0.
    if (ok && (rs.cSubCmd == DR_SUB_TIMED || rs.cSubCmd == DR_SUB_REALTIME)) ok = r.GetByte(rs.cResult);
    if (!ok) BrokenCodec();
    return ok;
}
