#pragma once
// CRemark: the names the account owner gives buddies and groups, kept by the
// server. Sets one remark (command 62 'i'), walks every remark page by page
// ('h') and reads a single one ('o'). The user store keeps a buddy's remark
// ("RN"), the group store a group's ("RNAM"). Core thread only; one instance
// (GetRemark). Log module "Remark".
#include <cstdint>

#include "engine/base/records.h"
#include "engine/contacts/buddycodecs.h"
#include "engine/net/csprocessor.h"
#include "engine/net/netsendsink.h"

class CInfoUser;
class CInfoGroup;

class CRemark : public IZRNetSendSinkSafe {
public:
    static constexpr uint32_t kRefreshAfter = 86400;
    // A walk of more pages than this ends (the page is one byte).
    static constexpr uint32_t kMaxPages = 255;

    CRemark();
    CRemark(const CRemark&) = delete;
    CRemark& operator=(const CRemark&) = delete;
    ~CRemark() override;

    void SetSender(IZRCSSender* pSender) { m_pSender = pSender; }

    // False when a set for the uin is pending, else the send result.
    bool SetRemark(uint64_t uUin, const tag_st_stru16& remark);
    // Reason 2 by time, 3 the buddy list changed. True when pending or not
    // due, else the send result.
    bool UpdateAllUserRemark(int nReason);
    // False when a read of the uin is pending, else the send result.
    bool UpdateOneRemark(uint64_t uUin);

    // The stored remark of a buddy ("RN") or group ("RNAM"); null when the
    // stores hold neither. Core thread; the caller holds the write locks
    // when it changes the text.
    tag_st_stru16* GetRemarkName(uint64_t uUin);

    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;

private:
    IZRCSSender* Sender();
    bool Send(tag_pt_update_remark_rq* pRq);
    void OnReply_SetRemark(tag_pt_update_remark_rs* pRs, tag_pt_update_remark_rq* pRq);
    void OnReply_UpdateRemark(tag_pt_update_remark_rs* pRs, tag_pt_update_remark_rq* pRq);

    CInfoUser* m_pUsers;
    CInfoGroup* m_pGroups;
    IZRCSSender* m_pSender = nullptr;
    CUpdateRemarkCodec m_codec;
};

CRemark* GetRemark();
