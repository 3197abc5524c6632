#pragma once
// Records and codecs of the usage reports: the report strategy (command 184,
// sub-command 4) and the reports themselves (command 185: 18 timed, 19 real
// time), each report framed with a CRC-32. Integers are big-endian.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

enum : uint16_t {
    CMD_CS_DR_STRATEGY = 184,
    CMD_CS_DATAREPORT = 185,
};

constexpr uint8_t kDRStrategySub = 4;
enum : uint8_t {
    DR_SUB_TIMED = 18,
    DR_SUB_REALTIME = 19,
};

struct tag_pt_dr_strategy_rq : tag_pt_cs_rq {
    static tag_pt_dr_strategy_rq* CreateInstance() { return new tag_pt_dr_strategy_rq(); }
    uint8_t cSubCmd = kDRStrategySub;
};

struct tag_pt_dr_strategy_rs : tag_pt_cs_rs {
    static tag_pt_dr_strategy_rs* CreateInstance() { return new tag_pt_dr_strategy_rs(); }
    uint8_t cSubCmd = 0;
    uint32_t dwIntervalMinutes = 0;
    uint32_t dwValue = 0;
    uint16_t wValue = 0;
    tag_st_buf bufFlags;          // first flag block
    tag_st_buf bufRealtimeFlags;  // byte t - 1 not 0: real-time type t is wanted
    uint16_t wValue1 = 0;
    uint16_t wValue2 = 0;
    uint16_t wValue3 = 0;
};

class CDRStrategyCodec : public CCmdCodecBase<tag_pt_dr_strategy_rq, tag_pt_dr_strategy_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_dr_strategy_rq* pRq) override;
};

struct tag_pt_datareport_rq : tag_pt_cs_rq {
    static tag_pt_datareport_rq* CreateInstance() { return new tag_pt_datareport_rq(); }
    uint8_t cSubCmd = DR_SUB_TIMED;
    uint16_t wKind = 0;      // sub-command 18 only
    uint8_t cRTType = 0;     // sub-command 19 only
    tag_st_buf bufPayload;
    uint32_t dwCrc = 0;      // filled by the encoder
};

struct tag_pt_datareport_rs : tag_pt_cs_rs {
    static tag_pt_datareport_rs* CreateInstance() { return new tag_pt_datareport_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
};

// Sub-command 18: byte 18, u16 kind, u16 length, payload, CRC-32 of all the
// bytes before it. Sub-command 19: byte 19, byte type, payload, CRC-32 of the
// payload alone. Any other sub-command is an encoding failure.
class CCsDataReportCodec : public CCmdCodecBase<tag_pt_datareport_rq, tag_pt_datareport_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_datareport_rq* pRq) override;
};

// Real-time type t (1 to 255) is wanted when the flags hold byte t - 1 and it is not 0.
bool IsNeedReportForCSRT(const tag_st_buf& flags, uint32_t dwType);
