#pragma once
// CRecentCommMgr: the account's recent contacts (people and groups recently
// talked to, three lists kept by the user store). Messages sent and received
// add entries; with roaming on the lists follow the server through command
// 345 (update-all, roaming switch, delete, clear). Every change is told to
// the shell. Core thread only; a single instance made by GetRecentCommMgr.
#include <cstdint>

#include "engine/contacts/recent_codecs.h"
#include "engine/core/msgqueue.h"
#include "engine/net/netsendsink.h"

class CInfoUser;

// Kinds of recent contacts, the lists of the user store.
enum : uint32_t {
    RECENT_KIND_BUDDY = 1,
    RECENT_KIND_GROUP = 2,
    RECENT_KIND_OTHER = 3,
};

class CRecentCommMgr : public IZRNetSendSinkSafe, public CTimerSinkSafe {
public:
    // The one-shot that runs a delayed update-all.
    static constexpr uint32_t kTimerUpdateAll = 200;

    CRecentCommMgr() = default;
    CRecentCommMgr(const CRecentCommMgr&) = delete;
    CRecentCommMgr& operator=(const CRecentCommMgr&) = delete;

    // Adds or refreshes the entry (time 0: now) and tells the shell; false
    // for uin 0 or a kind other than 1 to 3.
    bool AddRecentComm(uint32_t dwUin, uint32_t dwKind, uint32_t dwTime);
    bool AddRecentBuddy(uint32_t dwUin) { return AddRecentComm(dwUin, RECENT_KIND_BUDDY, 0); }

    // Asks the server for the lists now and, with a delay, once more after it.
    bool UpdateAll(uint32_t dwDelayMs);
    bool SetRecentRoma(bool bOn);
    // Removes the entry; with roaming on the server is told too. True when
    // the removal stands (with roaming off it is local only and done).
    bool DeleteRecent(uint32_t dwUin, uint32_t dwKind);
    // Empties the three lists; with roaming on the server is told too.
    bool ClearRecent();

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // CTimerSink
    void OnTimer(uint32_t dwTimerId) override;

private:
    CInfoUser* Store();
    // The engine is signed in (the processor runs).
    bool HasSender(const char* pszFailLog);
    // A request of the sub-command is pending (user value = sub-command).
    bool IsPending(uint8_t cSubCmd);
    // Sends the request and takes its reference; false when it cannot go.
    bool Send(tag_pt_rccomm_base_rq* pRq);
    // A delete or clear done locally: with roaming on the server is told
    // too. The shell hears of it once it stands. Takes the reference.
    bool SendChange(tag_pt_rccomm_base_rq* pRq);
    void OnReplyUpdateAll(const tag_pt_rccomm_base_rs& rs);
    // The roaming flag into the own record, then to the shell.
    void PublishRoam();

    CRecentCommCodec m_codec;
};

CRecentCommMgr* GetRecentCommMgr();
