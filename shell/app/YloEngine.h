#pragma once
// CZRYloEngine: the facade between the windows and the messaging engine. It
// forwards requests to the engine's front object, receives the engine's
// notifications through its own IIMNotify face and reports them to the
// windows through IYloEngineCallBack::OnYloMessage. It also loads the media
// engine "Velmo.dll" beside the program and runs the video calls over the
// mini long connection (YloEngineVideo.cpp).
//
// Threads: the facade's state is the UI thread's. The engine's notifications
// (core thread or UI thread), the proxy's callbacks (long-connection thread)
// and the media engine's events (its thread) only copy what they are given
// into a package and post it with ui::PostTask; the package runs the handler
// on the UI thread, through the facade's weak cell, so a package that comes
// after the facade is gone is dropped. Two paths stay on the calling thread,
// each documented at its members below: the media packets both ways and the
// video frames (ids 31 to 34). A call's handshakes never pass through the
// facade: the engine carries them between the server and the mini long
// connection itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "engine/api/imnotify.h"
#include "engine/api/mlcproxy.h"
#include "engine/api/weakref.h"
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

class CZRYloEngine : public IYloEngine,
                     public IIMNotify,
                     public IZRMiniLongCnnBeRequestSink,
                     public IZRMiniLongCnnSink,
                     public velmo::IVelmoCallback,
                     public CWeakTarget {
public:
    static constexpr const char16_t* kFriendlyName = u"CZRYloEngine Object";
    static constexpr const char16_t* kMediaLibrary = u"Velmo.dll";

    // A new facade with one reference (made as CWeakFinal<CZRYloEngine>).
    static CZRYloEngine* CreateInstance();

    // ---- IUnknown ----
    HRESULT QueryInterface(const zr::IID& iid, void** out) override;
    uint32_t AddRef() override { return m_nRefs.fetch_add(1) + 1; }
    uint32_t Release() override;

    // ---- IYloEngine (UI thread) ----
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

    // ---- IIMNotify (the engine's notifications, any thread): each posts
    // its package to the UI thread and answers true ----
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

    // ---- the mini long connection's callbacks (its thread) ----
    // Posted to the UI thread: OnBeRequested, OnCreateMiniLongCnn,
    // OnRecvMsgData and OnSessionEvent.
    void OnBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin) override;
    void OnCreateMiniLongCnn(IZRMiniLongCnn* pSession, uint32_t dwSID) override;
    void OnRecvMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) override;
    void OnSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg) override;
    // On the calling thread: a media packet goes to the media engine at once.
    void OnRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen) override;
    // The handlers of the posted callbacks (UI thread), with the answers the
    // proxy would get: true when the event was taken.
    void HandleBeRequested(uint32_t dwSID, uint64_t ullPeerUin);
    bool HandleSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg);
    bool HandleCreated(IZRMiniLongCnn* pSession, uint32_t dwSID);
    bool HandleRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen);
    bool HandleRecvMsgData(const uint8_t* pData, uint32_t dwLen);

    // ---- the media engine's callback (its own thread) ----
    // Packets go to the proxy and frames (ids 31 to 34) to the sink on the
    // calling thread; every other event is posted to the UI thread.
    HRESULT OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length) override;

    // ---- for the usage reports and tests (UI thread) ----
    uint32_t GetLoginTime() const { return m_dwLoginTime; }
    uint32_t GetLogoutCount() const { return m_nLogouts; }
    // The value a key of the usage-report table had after its last report,
    // even when a packed report has cleared it since; false when none was.
    bool GetReportValue(uint32_t dwKey, uint32_t& dwValue) const;
    uint32_t GetOwnAddress() const { return m_dwOwnAddress; }
    const CZRStringW& GetLastText() const { return m_strLastText; }
    bool HasMediaEngine();
    // Tests give their own proxy (a proxy given up for it is uninitialised)
    // and media engine (a reference is taken).
    void SetProxyForTest(IZRMiniLongCnnProxy* pProxy);
    void SetMediaEngineForTest(velmo::IVelmoEngine* pMedia);
    void SetSinkForTest(IYloEngineCallBack* pSink) { SetSink(pSink); }
    void SetOwnUinForTest(uint64_t u64Uin) { m_u64OwnUin = u64Uin; }
    int32_t GetVideoState() const { return m_eVideoState; }
    bool IsVideoBusy() const { return m_bVideoIsBusy; }
    uint32_t GetCurrentSessionId() const { return m_dwCurSessionId; }
    IZRMiniLongCnn* GetCurrentHandle() const { return m_pCurHandle.load(); }
    std::list<tagVideoSession> GetSessions();
    uint32_t GetCallCount() const { return m_dwCallCount; }

    // Nickname and remark as shown: leading blanks and control characters
    // dropped, then trimmed.
    static CZRStringW CleanText(const std::u16string& text);
    static void ConvertUserInfo(const tag_user_info& from, tagYloUserInfo& to, bool bWithLongNick);

protected:
    CZRYloEngine() = default;
    ~CZRYloEngine() override;

private:
    IIMNotify* NotifyFace() { return static_cast<IIMNotify*>(this); }
    // Posts handler to the UI thread; it runs there while this facade lives
    // (the package holds the weak cell, not the facade) and is dropped after.
    void PostToUi(std::function<void(CZRYloEngine&)> handler);
    // Replaces the UI sink and the frame path's copy of it (UI thread).
    void SetSink(IYloEngineCallBack* pSink);
    // Reports to the windows; silent without a sink. UI thread.
    void Notify(uint64_t u64Own, uint32_t dwId, uint64_t u64Value = 0, uint32_t dwParam = 0, uint32_t dwExtra = 0);
    // A frame id (31 to 34) to the frame path's sink, on the calling thread.
    void NotifyFrame(uint32_t dwId, uint64_t u64Value, uint32_t dwParam, uint32_t dwExtra);
    void NotifyUins(const UinList& uins);
    void HandleLoginResult(uint32_t dwCode, const CZRStringW& text);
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
    // The session entry of a connection, or null. The pointer is good until m_sessions changes.
    const tagVideoSession* FindSession(IZRMiniLongCnn* pHandle) const;
    // A connection's time and its delay after the accept, in the usage reports.
    void ReportConnectTiming();
    void ClearTiming();
    uint32_t ClearVideoSessions();

    std::atomic<uint32_t> m_nRefs{1};

    // ---- read off the UI thread (written on it) ----
    // The proxy: the media engine's outgoing packets are sent through it on
    // the media thread.
    std::atomic<IZRMiniLongCnnProxy*> m_pLongCnn{nullptr};
    IZRMiniLongCnnProxy* Proxy() const { return m_pLongCnn.load(); }
    // The media engine: incoming packets are fed to it on the long-connection
    // thread, so callers take a reference under the lock.
    std::mutex m_mediaLock;  // the pointer only; never held while calling the engine
    velmo::IVelmoEngine* m_pMedia = nullptr;
    // The current call's connection: the outgoing packets' destination.
    std::atomic<IZRMiniLongCnn*> m_pCurHandle{nullptr};
    // The frames' copy of the sink (a reference held), and the own number
    // they carry.
    std::mutex m_frameLock;  // the pointer only; never held while calling the sink
    IYloEngineCallBack* m_pFrameSink = nullptr;
    std::atomic<uint64_t> m_u64OwnUin{0};
    // The engine is initialised (its notify face is to be released).
    std::atomic<bool> m_bEngineReady{false};

    // ---- the UI thread's ----
    IYloEngineCallBack* m_pSink = nullptr;
    CZRStringW m_strOwnNick;
    uint32_t m_dwOwnAddress = 0;
    CZRStringW m_strLoginResultText;
    CZRStringW m_strLastText;
    uint32_t m_dwCallCount = 0;
    uint32_t m_dwCallStart = 0;
    uint32_t m_dwTotalCallSeconds = 0;
    int32_t m_nCallOptions[3] = {0, 0, 0};
    // Call timing (server-corrected seconds).
    uint32_t m_dwAcceptedTime = 0, m_dwConnectedTime = 0, m_dwEndTime = 0, m_dwConnectDelay = 0, m_dwDuration = 0;
    std::list<tagVideoSession> m_sessions;
    uint32_t m_dwCurSessionId = 0;
    int32_t m_eVideoState = MVS_None;
    bool m_bVideoIsBusy = false;
    uint32_t m_dwLoginTime = 0;
    uint32_t m_nLogouts = 0;
};
