#pragma once
// CZRYloEngine: the facade between the windows and the messaging engine. It
// forwards requests to the engine's front object, receives the engine's
// notifications through its own IIMNotify face and reports them to the
// windows through IYloEngineCallBack::OnYloMessage. It also loads the media
// engine "Velmo.dll" beside the program.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "engine/core/imnotify.h"
#include "platform/media/velmo.h"
#include "shell/app/Include/IYloEngine.h"

class CZRYloEngine final : public IYloEngine, public IIMNotify, public velmo::IVelmoCallback {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRYloEngine Object";
    static constexpr const char16_t* kMediaLibrary = u"Velmo.dll";

    // A new facade with one reference.
    static CZRYloEngine* CreateInstance();

    // ---- IUnknown ----
    HRESULT QueryInterface(const zr::IID& iid, void** out) override;
    uint32_t AddRef() override { return m_nRefs.fetch_add(1) + 1; }
    uint32_t Release() override;

    // ---- IYloEngine ----
    int32_t Initialize(const CZRStringW* pDataFolder, IYloEngineCallBack* pSink) override;
    int32_t Uninitialize() override;
    int32_t Login(const CZRStringW* pAccount, const CZRStringW* pPwdHash, uint32_t dwMode, uint16_t wStatus,
                  uint8_t cFlag) override;
    int32_t CancelLogin(uint32_t dwReason) override;
    int32_t Relogin() override;
    int32_t Logout() override;
    int32_t QueryLoginInfo(uint32_t dwId) override;
    uint64_t GetSelfUin() override;
    const CZRStringW* GetLoginResultText() override { return &m_strLoginResultText; }
    int32_t LoginWithDefaults(const CZRStringW* pAccount, const CZRStringW* pPwdHash) override;
    int32_t SendTextMsg(uint64_t u64Peer, const CZRStringW* pText) override;
    int32_t SendByteMsg(uint64_t u64Peer, uint8_t cByte) override;
    int32_t GetBuddyList(YloUserInfoList* pList) override;
    int32_t GetUserInfo(uint64_t u64Uin, tagYloUserInfo* pInfo) override;
    int32_t FreeBuddyList(YloUserInfoList* pList) override;
    int32_t GetTeamList(YloTeamInfoList* pList) override;
    int32_t FreeTeamList(YloTeamInfoList* pList) override;
    int32_t SetUserHeadInfo(uint64_t u64Uin, const CZRStringW* pPath, uint32_t dwFlag) override;
    int32_t SetUserRemark(uint64_t u64Uin, const CZRStringW* pRemark) override;
    int32_t DataReport(uint32_t dwKey, uint32_t dwValue) override;
    int32_t GetCameraCount() override;
    int32_t CancelVideoCall(uint64_t u64Peer) override;
    int32_t SumReport(uint32_t dwType) override;
    IYloEngine* SetLoginTime(uint32_t dwTime) override;

    // ---- IIMNotify (the engine's notifications, UI thread) ----
    bool OnLoadComplete() override;
    bool OnLoginResult(uint32_t dwCode, const tag_st_stru16& text) override;
    bool OnServerKickout(const tag_st_stru16& text) override;
    bool OnNetworkBorken() override;
    bool OnMsgCome(ZRMSG::tagMsgPacket* pPacket) override;
    bool OnGetBuddyListFail() override;
    bool OnBuddyListChange() override;
    bool OnBuddyTeamChange() override;
    bool OnStatusChange(const UinList& uins) override;
    bool OnUserInfoChange(const UinList& uins, uint32_t dwKind) override;
    bool OnLongNicknameChange(const UinList& uins) override;
    bool OnUserRemarkChange(const UinList& uins) override;
    bool OnHeadInfoChange(const UinList& uins) override;
    bool OnTimerDataReport() override;
    bool OnReportCamraStatus(uint32_t, uint8_t, uint32_t) override { return true; }

    // ---- the media engine's callback (its own thread) ----
    HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length) override;

    // ---- for the usage reports and tests ----
    uint32_t GetLoginTime() const { return m_dwLoginTime.load(); }
    uint32_t GetLogoutCount() const { return m_nLogouts.load(); }
    // The value last reported for a key; false when none was.
    bool GetReportValue(uint32_t dwKey, uint32_t& dwValue) const;
    uint32_t GetOwnAddress() const { return m_dwOwnAddress.load(); }
    const CZRStringW& GetLastText() const { return m_strLastText; }
    bool HasMediaEngine() const { return m_pMedia != nullptr; }

    // Nickname and remark as shown: leading blanks and control characters
    // dropped, then trimmed.
    static CZRStringW CleanText(const std::u16string& text);
    static void ConvertUserInfo(const tag_user_info& from, tagYloUserInfo& to, bool bWithLongNick);

private:
    CZRYloEngine() = default;
    ~CZRYloEngine();
    IIMNotify* NotifyFace() { return static_cast<IIMNotify*>(this); }
    // Reports to the windows; silent without a sink.
    void Notify(uint64_t u64Own, uint32_t dwId, uint64_t u64Value = 0, uint32_t dwParam = 0, uint32_t dwExtra = 0);
    void NotifyUins(const UinList& uins);
    bool CreateMediaEngine();
    void ReleaseMediaEngine();

    std::atomic<uint32_t> m_nRefs{1};
    velmo::IVelmoEngine* m_pMedia = nullptr;
    std::mutex m_sinkLock;  // the sink is read on the media and long-connection threads too
    IYloEngineCallBack* m_pSink = nullptr;
    std::atomic<uint64_t> m_u64OwnUin{0};
    CZRStringW m_strOwnNick;
    std::atomic<uint32_t> m_dwOwnAddress{0};
    CZRStringW m_strLoginResultText;
    CZRStringW m_strLastText;
    uint32_t m_dwCallCount = 0;
    uint32_t m_dwCallStart = 0;
    uint32_t m_dwTotalCallSeconds = 0;
    std::atomic<uint32_t> m_dwLoginTime{0};
    std::atomic<uint32_t> m_nLogouts{0};
    mutable std::mutex m_reportLock;
    std::map<uint32_t, uint32_t> m_reports;
    bool m_bEngineReady = false;
};
