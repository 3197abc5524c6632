#pragma once
// CBuddyEngine keeps the signed-in account's contacts current: the buddy
// teams, every buddy's online status, the black list and the reverse buddy
// list, the buddy list handed over at sign-in, temporary "online" marks for
// users who just sent a message and the own status (buddyengine.cpp); and
// their profiles: base and detail information, VAS flags, long nicknames
// and head-picture information (buddyprofile.cpp). Results go to the info
// centre's user store and out as IIMNotify notifications, raised after the
// store's locks are let go. Core thread only; one instance (GetBuddyEngine).
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "engine/base/inforecords.h"
#include "engine/contacts/buddycodecs.h"
#include "engine/core/msgqueue.h"
#include "engine/net/csprocessor.h"
#include "engine/net/netsendsink.h"

class CInfoUser;

// One buddy of the server's uin list with its two bytes ("UT" the entry's
// kind, "CF" the team number shifted left by two).
struct tag_buddy_entry {
    uint64_t uUin = 0;
    uint8_t cUT = 0;
    uint8_t cCF = 0;
};

// Why base information and VAS flags are asked for.
enum EBuddyRefreshReason : int {
    kRefreshFirstLogin = 1,
    kRefreshByTime = 2,
    kRefreshListChanged = 3,
};

class CBuddyEngine : public IZRNetSendSinkSafe, public CTimerSinkSafe, public IServerPushMsgSink {
public:
    static constexpr uint32_t kTimerTmpOnline = 100;
    static constexpr uint32_t kTimerStatus = 200;
    static constexpr uint32_t kTmpOnlineCheckMs = 10000;
    static constexpr uint32_t kTmpOnlineSeconds = 120;
    static constexpr int kStatusElapseMin = 180;
    static constexpr int kStatusElapseMax = 1200;
    static constexpr int kStatusElapseDefault = 300;
    static constexpr uint32_t kRefreshAfter = 86400;  // seconds a daily refresh waits
    static constexpr size_t kLongNickBatch = 100;
    static constexpr size_t kTimestampBatch = 50;
    static constexpr size_t kHeadUrlBatch = 10;
    // Paged walks that the server steers end after this many pages.
    static constexpr uint32_t kMaxPages = 1024;
    static constexpr uint32_t kMaxDetailPackages = 64;
    static constexpr uint32_t kVasBitLongNick = 6;
    static constexpr uint32_t kVasBitCustomHead = 12;

    CBuddyEngine();
    ~CBuddyEngine() override;
    CBuddyEngine(const CBuddyEngine&) = delete;
    CBuddyEngine& operator=(const CBuddyEngine&) = delete;

    // Requests go to the engine's CS processor unless a sender is set (tests).
    void SetSender(IZRCSSender* pSender) { m_pSender = pSender; }

    // ---- teams, statuses and lists ----
    void Start(int nUpdateStatusElapse);
    bool UpdateTeam();
    bool UpdateStatus();
    void SetSelfStatus(uint16_t wStatus);
    bool ResetUinList(const std::vector<tag_buddy_entry>& buddies, bool& bChanged);
    void SetTmpOnline(uint64_t uUin);
    // Takes offline each temporary mark whose time has come. The check runs
    // on a 10-second grid from Start, and its timer stands only while someone
    // is marked: it is set for the grid tick that reaches the earliest mark's
    // end.
    void CheckTmpOnline();
    bool AddBuddy(uint64_t uUin, uint8_t cTeam, const tag_st_stru16& remark);
    bool AddStranger(uint64_t uUin, uint32_t dwClientVer, uint16_t wFace, const tag_st_buf& tempSession);
    bool UpdateStrangerInfo(uint64_t uUin, uint32_t dwClientVer, uint16_t wFace, const tag_st_buf& tempSession);
    bool UpdateBlackList(uint8_t cPage);
    bool UpdateReverseBuddyList(uint8_t cPage);
    bool IsTmpOnline(uint64_t uUin) const { return m_tmpOnline.count(uUin) != 0; }
    size_t TmpOnlineCount() const { return m_tmpOnline.size(); }
    // Drops one temporary-online mark; the user's status is left as it is.
    void ClearTmpOnline(uint64_t uUin) { m_tmpOnline.erase(uUin); }

    // ---- profiles ----
    bool UpdateBaseInfo(int nReason);
    bool UpdateDetailInfo(uint64_t uUin);
    bool UpdateVasFlag(int nReason);
    bool UpdateLongNickname();
    bool UpdateOneLongNickname(uint64_t uUin);
    bool UpdateHeadInfo();
    bool UpdateHeadInfoTimestamp(const std::vector<uint64_t>& uins);
    bool UpdateOneHeadInfo(uint64_t uUin);
    bool UpdateHeadInfoUrl(const std::vector<uint64_t>& uins, uint8_t cPicType);
    bool SetUserHeadInfo(uint64_t uUin, const tag_st_stru16& path, uint32_t dwTimestamp);
    void PullHeadPics(const std::vector<uint64_t>& uins);
    // Bit n of the user's VAS flags; false when it cannot be read (no user,
    // or fewer than n / 8 + 1 flag bytes), and value then says nothing.
    bool GetVasFlagBit(uint64_t uUin, uint32_t nBit, bool& bValue);
    // A user whose bit cannot be read counts as having the feature.
    bool HasVasFeature(uint64_t uUin, uint32_t nBit);

    // IZRNetSendSink
    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override;
    int OnTimeOut(tag_pt_cs_rq* pRq) override;
    // CTimerSink
    void OnTimer(uint32_t dwTimerId) override;
    // IServerPushMsgSink: push 129.
    void OnServerPushMsg(uint16_t wCmd, tag_pt_cs_svrpush* pPush, tag_pt_cs_rq** ppReply,
                         IZRCmdCodec** ppCodec) override;

private:
    IZRCSSender* Sender();
    IZRNetSendSink* Sink() { return static_cast<IZRNetSendSink*>(this); }
    CTimerSink* TimerSink() { return static_cast<CTimerSink*>(this); }
    bool Send(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec);
    uint32_t Now() const;

    // teams, statuses, lists (buddyengine.cpp)
    int OnReply_UpdateTeam(tag_pt_update_team_rs* pRs);
    int OnReply_UpdateStatus(tag_pt_user_querystatus_rs* pRs, tag_pt_user_querystatus_rq* pRq);
    void ApplyStatusPages(tag_pt_user_querystatus_rq* pRq);
    int OnReply_UpdateBlackList(tag_pt_updateblacklist_rs* pRs, tag_pt_updateblacklist_rq* pRq);
    int OnReply_UpdateReverseBuddyList(tag_pt_updateblacklist_rs* pRs, tag_pt_updateblacklist_rq* pRq);
    bool SendListPage(uint16_t wCmd, uint8_t cPage, tag_st_setuin* pSoFar);
    void OnServerPush_StatusUpdate(const tag_pt_cs_svrpush* pPush);
    // Stores one status entry's connection values and flag bits (user lock
    // held); true when its flags changed.
    static bool StoreFlagBits(tag_user_info* pUser, uint32_t dwFlags);
    void StrangerUpdates(uint64_t uUin, const char* pszWho);
    void UpdateNewUser(uint64_t uUin, const char* pszWho);

    // profiles (buddyprofile.cpp)
    bool RefreshDue(int nReason, uint32_t& dwLastTime, const char* pszWhat);
    int OnReply_UpdateBaseInfo(tag_pt_user_simpleinfo_rs* pRs, tag_pt_user_simpleinfo_rq* pRq);
    int OnReply_UpdateDetailInfo(tag_pt_userdetailinfo_rs* pRs, tag_pt_userdetailinfo_rq* pRq);
    void ApplyDetailFields(tag_pt_userdetailinfo_rs* pRs);
    int OnReply_UpdateVasFlag(tag_pt_buddyvasflag_rs* pRs, tag_pt_buddyvasflag_rq* pRq);
    int OnReply_UpdateLongNickname(tag_pt_update_longnickname_rs* pRs, tag_pt_update_longnickname_rq* pRq);
    int OnReply_UpdateHeadInfoTimestamp(tag_pt_userdefinehead_timestamp_rs* pRs,
                                        tag_pt_userdefinehead_timestamp_rq* pRq);
    int OnReply_UpdateHeadInfoUrl(tag_pt_userdefinehead_info_rs* pRs, tag_pt_userdefinehead_info_rq* pRq);
    bool SendLongNicknames(const std::vector<uint64_t>& uins, uint32_t dwValueHigh);
    bool SendTimestamps(const std::vector<uint32_t>& uins, uint32_t dwValueHigh);

    // codecs
    CUserSimpleInfoCodec m_simpleInfoCodec;
    CUserCodecQueryStatus m_queryStatusCodec;
    CUpdateTeamCodec m_teamCodec;
    CUpdateLongNicknameCodec m_longNickCodec;
    CUpdateRemarkCodec m_remarkCodec;
    CBuddyStatusUpdateCodec m_statusPushCodec;
    CUserDetailInfoCodec m_detailCodec;
    CUserDefinedHeadCodec m_headCodec;
    CGetVasFlagCodec m_vasCodec;
    CUpdateBlackListCodec m_blackListCodec;
    CReverseBuddyListCodec m_reverseListCodec;

    CInfoUser* m_pUsers;
    IZRCSSender* m_pSender = nullptr;
    uint32_t m_dwBlackListSeq = 0;
    uint32_t m_dwReverseListSeq = 0;
    // uin -> second at which its temporary online mark ends.
    std::map<uint64_t, uint32_t> m_tmpOnline;
    // The temporary marks are checked (Start until going offline), on the
    // grid of 10-second ticks from m_uTmpCheckBase (ticks of os::GetTickCount).
    bool m_bTmpCheckOn = false;
    uint32_t m_uTmpCheckBase = 0;
    // Sets the check's timer for the grid tick at which the earliest mark
    // ends, or leaves it unset while nobody is marked.
    void ArmTmpCheck();
    // The strangers the last complete reverse-list walk brought.
    std::set<uint64_t> m_reverseUins;
};

// The engine's buddy engine, made on first use and never destroyed.
CBuddyEngine* GetBuddyEngine();
