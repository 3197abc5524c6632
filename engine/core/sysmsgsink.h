#pragma once
// A system message of pushes 23 and 206 as the message centre hands it to
// the component that registered its sub-command.
#include <cstdint>

#include "engine/base/records.h"

struct tag_pt_sysmsg_rs : tag_pt_cs_rs {
    static tag_pt_sysmsg_rs* CreateInstance() { return new tag_pt_sysmsg_rs(); }

    uint32_t dwFromUin = 0;
    uint32_t dwToUin = 0;
    uint32_t dwMsgSeq = 0;
    uint32_t dwServerValue = 0;  // as received
    uint16_t wValue = 0;
    uint16_t wMsgType = 0;  // the sub-command
    uint16_t wFormat = 0;
    tag_st_buf bufExt;
    tag_st_buf bufPayload;  // decoded by the handler
};

class IServerSysMsgSink {
public:
    virtual ~IServerSysMsgSink() = default;
    virtual void OnSysMsg(uint16_t wSubCmd, tag_pt_sysmsg_rs* pMsg) = 0;
};
