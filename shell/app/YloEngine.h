#pragma once
// CZRYloEngine: the facade between the windows and the messaging engine. It
// forwards requests to the engine's front object, receives the engine's
// notifications through its own IIMNotify face and reports them to the
// windows through IYloEngineCallBack::OnYloMessage. It also loads the media
// engine "Velmo.dll" beside the program and runs the video calls over the
// mini long connection (YloEngineVideo.cpp).
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "engine/core/imnotify.h"
#include "engine/peer/mlcproxy.h"
#include "platform/media/velmo.h"
#include "shell/app/Include/IYloEngine.h"

// One long-connection session of a call.
struct tagVideoSession {
    uint64_t u64PeerUin = 0;
    uint32_t dwSessionId = 0;            // 0 until the proxy gives an outgoing call one
    IZRMiniLongCnn* pHandle = nullptr;   // null until the connection is made
    bool bCancelled = false;             // CancelVideoCall sent its cancel
    bool bRefuse = false;                // offered while busy: refused once made
};

// States of the current call.
enum EVideoState : int32_t {
    MVS_None = 0,
    MVS_Requesting = 1,
    MVS_Requested = 2,
    MVS_Accepting = 3,
    MVS_Negotiated = 4,
    MVS_Connected = 5,
};

class CZRYloEngine final : public IYloEngine,
                           public IIMNotify,
                           public IZRMiniLongCnnBeRequestSink,
                           public IZRMiniLongCnnSink,
                           public velmo::IVelmoCallback {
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
    HRESULT SetVideoWindow(int32_t nChannel, uint64_t window) override;
    int32_t SetCallOptions(int32_t nCamera, int32_t nMic, int32_t nSpeaker) override;
    int32_t GetCameraCount() override;
    HRESULT GetCameraName(int32_t nIndex, velmo::VelmoName* pName) override;
    HRESULT GetDeviceCount(int32_t nKind, int32_t* pCount) override;
    HRESULT GetDeviceName(int32_t nKind, int32_t nIndex, velmo::VelmoName* pName) override;
    HRESULT GetMicLevel(int32_t nKind, int32_t* pLevel) override;
    HRESULT GetVolume(int32_t nDevice, int32_t* pVolume) override;
    HRESULT SetVolume(int32_t nDevice, int32_t nVolume) override;
    HRESULT QueryCallStats(velmo::VelmoCallStats* pStats) override;
    HRESULT QueryMediaInfo(velmo::VelmoMediaInfo* pInfo) override;
    HRESULT OpenLocalCamera() override;
    HRESULT CloseLocalCamera() override;
    int32_t RequestVideoCall(uint64_t u64Peer) override;
    int32_t AcceptVideoCall(uint64_t u64Peer) override;
    int32_t CancelVideoCall(uint64_t u64Peer) override;
    int32_t RecreateMediaEngine() override;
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
    bool OnSysMsg(uint16_t wSubCmd, tag_st_sysmsg* pMsg) override;
    bool OnSendCSCmdResult(uint16_t wCmd, uint32_t dwCallerValue, const tag_st_buf& request, const tag_st_buf* pReply,
                           uint8_t cResult) override;

    // ---- the mini long connection's callbacks (its thread) ----
    void OnBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin) override;
    void OnCreateMiniLongCnn(IZRMiniLongCnn* pSession, uint32_t dwSID) override;
    bool OnSendCSData(uint16_t wCmd, IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen) override;
    void OnRecvMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) override;
    void OnSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg) override;
    void OnRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen) override;
    // The same with the proxy's answers: true when the event was taken.
    bool HandleSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg);
    bool HandleCreated(IZRMiniLongCnn* pSession, uint32_t dwSID);
    bool HandleRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen);
    bool HandleRecvMsgData(const uint8_t* pData, uint32_t dwLen);

    // ---- the media engine's callback (its own thread) ----
    HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length) override;

    // ---- for the usage reports and tests ----
    uint32_t GetLoginTime() const { return m_dwLoginTime.load(); }
    uint32_t GetLogoutCount() const { return m_nLogouts.load(); }
    // The value last reported for a key; false when none was.
    bool GetReportValue(uint32_t dwKey, uint32_t& dwValue) const;
    uint32_t GetOwnAddress() const { return m_dwOwnAddress.load(); }
    const CZRStringW& GetLastText() const { return m_strLastText; }
    bool HasMediaEngine();
    // Tests give their own proxy and media engine (a reference is taken).
    void SetProxyForTest(IZRMiniLongCnnProxy* pProxy) { m_pLongCnn = pProxy; }
    void SetMediaEngineForTest(velmo::IVelmoEngine* pMedia);
    void SetSinkForTest(IYloEngineCallBack* pSink) {
        std::lock_guard<std::mutex> g(m_sinkLock);
        m_pSink = pSink;
    }
    void SetOwnUinForTest(uint64_t u64Uin) { m_u64OwnUin = u64Uin; }
    int32_t GetVideoState() const { return m_eVideoState.load(); }
    bool IsVideoBusy() const { return m_bVideoIsBusy.load(); }
    uint32_t GetCurrentSessionId() const { return m_dwCurSessionId.load(); }
    IZRMiniLongCnn* GetCurrentHandle() const { return m_pCurHandle.load(); }
    std::list<tagVideoSession> GetSessions();
    uint32_t GetCallCount() const { return m_dwCallCount.load(); }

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
    // The media engine with a reference for the caller, or null.
    zr::ComPtr<velmo::IVelmoEngine> Media();
    // The own capability blob (copied).
    CByteBuffer OwnCapability(velmo::IVelmoEngine* media);
    void GivePeerCapability(IZRMiniLongCnn* pHandle);
    void CloseSession(IZRMiniLongCnn* pHandle);
    void StopStreams();
    void CancelEntry(tagVideoSession& e, uint32_t dwReason);
    void CallEndStatistics();
    void SetupMedia(uint32_t dwParam);
    void ClearTiming();
    uint32_t ClearVideoSessions();

    std::atomic<uint32_t> m_nRefs{1};
    // Read on the long-connection, media and core threads.
    std::atomic<IZRMiniLongCnnProxy*> m_pLongCnn{nullptr};
    IZRMiniLongCnnProxy* Proxy() const { return m_pLongCnn.load(); }
    std::mutex m_mediaLock;  // the pointer only; never held while calling the engine
    velmo::IVelmoEngine* m_pMedia = nullptr;
    std::mutex m_sinkLock;  // the sink is read on the media and long-connection threads too
    IYloEngineCallBack* m_pSink = nullptr;
    std::atomic<uint64_t> m_u64OwnUin{0};
    CZRStringW m_strOwnNick;
    std::atomic<uint32_t> m_dwOwnAddress{0};
    CZRStringW m_strLoginResultText;
    CZRStringW m_strLastText;
    std::atomic<uint32_t> m_dwCallCount{0};
    std::atomic<uint32_t> m_dwCallStart{0};
    std::atomic<uint32_t> m_dwTotalCallSeconds{0};
    std::atomic<int32_t> m_nCallOptions[3] = {0, 0, 0};
    // Call timing (server-corrected seconds), long-connection thread.
    uint32_t m_dwAcceptedTime = 0, m_dwConnectedTime = 0, m_dwEndTime = 0, m_dwConnectDelay = 0, m_dwDuration = 0;
    std::atomic<uint16_t> m_wSysMsgCounter{0};
    std::recursive_mutex m_sessionLock;
    std::list<tagVideoSession> m_sessions;
    std::atomic<uint32_t> m_dwCurSessionId{0};
    std::atomic<IZRMiniLongCnn*> m_pCurHandle{nullptr};
    std::atomic<int32_t> m_eVideoState{MVS_None};
    std::atomic<bool> m_bVideoIsBusy{false};
    std::atomic<uint32_t> m_dwLoginTime{0};
    std::atomic<uint32_t> m_nLogouts{0};
    mutable std::mutex m_reportLock;
    std::map<uint32_t, uint32_t> m_reports;
    std::atomic<bool> m_bEngineReady{false};
};
