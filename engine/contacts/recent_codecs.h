#pragma once
// Records and codec of the recent-contacts command 345: fetch everything
// (update-all, sub-command 6), switch roaming (2), delete one contact (3),
// clear all (4). Kinds travel as kind - 1; integers are big-endian.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/net/cscodec.h"

constexpr uint16_t CMD_CS_RECENTCOMM = 345;

enum : uint8_t {
    RCCOMM_SUB_ROAM = 2,
    RCCOMM_SUB_DELETE = 3,
    RCCOMM_SUB_CLEAR = 4,
    RCCOMM_SUB_UPDATEALL = 6,
};

// Results of update-all besides 0.
enum : uint8_t {
    RCCOMM_RESULT_FAIL = 1,
    RCCOMM_RESULT_UPTODATE = 2,
};

struct tag_pt_rccomm_base_rq : tag_pt_cs_rq {
    static tag_pt_rccomm_base_rq* CreateInstance() { return new tag_pt_rccomm_base_rq(); }
    uint8_t cSubCmd = 0;
};

struct tag_pt_rccomm_updateallex_rq : tag_pt_rccomm_base_rq {
    static tag_pt_rccomm_updateallex_rq* CreateInstance() { return new tag_pt_rccomm_updateallex_rq(); }
    uint32_t dwListSeq = 0;
};

struct tag_pt_rccomm_roam_rq : tag_pt_rccomm_base_rq {
    static tag_pt_rccomm_roam_rq* CreateInstance() { return new tag_pt_rccomm_roam_rq(); }
    uint8_t cRoamOff = 0;  // 1: switch roaming off, 0: on
};

struct tag_pt_rccomm_del_rq : tag_pt_rccomm_base_rq {
    static tag_pt_rccomm_del_rq* CreateInstance() { return new tag_pt_rccomm_del_rq(); }
    uint8_t cWireKind = 0;  // kind - 1
    uint32_t dwUin = 0;
};

struct tag_pt_rccomm_clear_rq : tag_pt_rccomm_base_rq {
    static tag_pt_rccomm_clear_rq* CreateInstance() { return new tag_pt_rccomm_clear_rq(); }
};

// One entry of the server's list.
struct tag_pt_recentcomm_list : tag_st_obj {
    uint8_t cWireKind = 0;  // kind - 1
    uint8_t cByte1 = 0;
    uint8_t cByte2 = 0;
    uint32_t dwUin = 0;
    uint32_t dwTime = 0;
};

// Every reply: sub-command and result; the fields after them by sub-command.
struct tag_pt_rccomm_base_rs : tag_pt_cs_rs {
    static tag_pt_rccomm_base_rs* CreateInstance() { return new tag_pt_rccomm_base_rs(); }
    uint8_t cSubCmd = 0;
    uint8_t cResult = 0;
    // Sub-commands 2, 3, 4 and 6, result 0.
    uint32_t dwListSeq = 0;
    // Sub-command 2: the byte of the request.
    uint8_t cRequestRoamOff = 0;
    // Sub-command 6, result 0.
    uint8_t cRoamOff = 0;
    uint16_t wCount = 0;
    pt_ar<tag_pt_recentcomm_list> arList;
};

class CRecentCommCodec : public CCmdCodecBase<tag_pt_rccomm_base_rq, tag_pt_rccomm_base_rs> {
protected:
    bool EncodeBody() override;
    bool DecodeBody(tag_pt_rccomm_base_rq* pRq) override;
};
