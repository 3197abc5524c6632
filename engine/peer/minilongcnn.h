#pragma once
// CZRMiniLongCnn: one mini long connection, that is one video call, on the
// long-connection thread. It runs the handshake with the peer (through the
// application and the server), then has its smart channel connect, carries
// data both ways and reports every step to the application as a session
// event, by its id through the manager.
//
// Other threads use only GetConfig (the configuration locks itself),
// ClearCookie, GetSessionID and Notify.
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/msgqueue.h"
#include "engine/peer/handshake.h"
#include "engine/peer/minicfg.h"
#include "engine/peer/mlcsession.h"
#include "engine/peer/smartchn.h"

class CZRMiniLongCnn : public CZRMiniLongCnnSessionBase, public IZRMiniSmartChnSink {
public:
    enum : uint32_t {
        kStateNew = 0,
        kStateHandshaking = 1,
        kStateAccepted = 2,
        kStateConnecting = 3,
        kStateConnected = 4,
        kStateCancelSent = 6,
        kStateClosed = 7,
    };
    // Bits of the flag bitmap.
    enum : uint32_t {
        kBitRequest = 0,
        kBitAccept = 1,
        kBitAlive = 2,
        kBitAccepted = 3,
        kBitConnected = 4,
    };
    static constexpr uint32_t kTimerHandshake = 1;
    static constexpr uint32_t kTimerLinger = 2;
    static constexpr uint32_t kHandshakeMs = 300000;
    static constexpr uint32_t kLingerMs = 3000;
    static constexpr uint8_t kReasonAfterAccept = 15;

    CZRMiniLongCnn();
    ~CZRMiniLongCnn() override;

    // IZRUnknown
    long AddRef() override;
    long Release() override;
    long GetRefCount() override;

    // IZRMiniLongCnn
    IZRMiniLongCnnConfig* GetConfig() override { return &m_config; }
    void ClearCookie() override;
    uint32_t GetSessionID() override { return m_dwSID.load(); }
    bool RequestHandShake(uint64_t ullPeerUin, uint16_t wSessionType) override;
    bool CancelHandShake(const tagMiniCancelInfo& info) override;
    bool AcceptHandShake() override;
    bool OnRecvHandShake(uint16_t wSubType, tagHandShakeSC* pHandShake) override;
    bool Connect() override;
    bool Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) override;
    void Notify(uint32_t dwEvent, uint32_t dwArg) override;

    // CZRMiniLongCnnSessionBase
    void SetActive(bool bActive) override;
    void SetSID(uint32_t dwSID) override;
    bool SetConfigFromHandShake(tagHandShakeSC* pHandShake) override;
    bool OnCSResult(uint16_t wCmd, bool bTimeOut, const CByteBuffer& body) override;

    // IZRMiniSmartChnSink
    void OnRecv(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen) override;
    void OnConnected(IZRMiniSmartChn* pChn, const tagMiniChnInfo& info) override;
    void OnClose(IZRMiniSmartChn* pChn, uint32_t dwReason) override;

    void OnTimer(uint32_t dwTimerId);

    uint32_t GetState() const { return m_dwState; }
    bool TestFlag(uint32_t bit) const { return (m_flags.load() >> bit) & 1u; }
    CZRMiniLongCnnConfig& Config() { return m_config; }
    CZRMiniSmartChn* SmartChannel() { return m_pSmart.get(); }

private:
    // The session's timer face (its counting faces differ from a timer sink's).
    class CTimerFace : public CTimerSinkSafe {
    public:
        explicit CTimerFace(CZRMiniLongCnn* owner) : m_pOwner(owner) {}
        void OnTimer(uint32_t dwTimerId) override { m_pOwner->OnTimer(dwTimerId); }

    private:
        CZRMiniLongCnn* m_pOwner;
    };

    void SetFlag(uint32_t bit) { m_flags.fetch_or(uint64_t(1) << bit); }
    void ClearFlag(uint32_t bit) { m_flags.fetch_and(~(uint64_t(1) << bit)); }
    // Logs the event's text and reports it.
    void Event(uint32_t dwEvent, uint32_t dwArg, const char* pszText);
    bool SendHandShake(uint8_t cSubType, const tagMiniCancelInfo* pCancel);
    bool BuildContext(uint8_t cSubType, tag_st_buf& out);
    bool OwnInfoItem(uint8_t cTag, CByteBuffer& out);
    bool AddressItem(CByteBuffer& out);
    void CloseSmart();

    CWeakFinal<CTimerFace> m_timers{this};
    std::atomic<long> m_nRef{1};
    std::atomic<uint32_t> m_dwSID{0};
    CZRMiniLongCnnConfig m_config;
    // Its sink is this session: the destructor clears that and destroys it
    // before anything else of the session goes.
    std::unique_ptr<CZRMiniSmartChn> m_pSmart;
    // Bits 0 to 63 as the bit operations number them; bit 4 is also cleared off the thread.
    std::atomic<uint64_t> m_flags{0};
    uint32_t m_dwState = kStateNew;
    bool m_bConnected = false;
    bool m_bCancelSent = false;
    bool m_bAcceptSent = false;
    bool m_bActive = false;
    // The last handshake sent: a reply that never came is its time-out.
    CByteBuffer m_lastSent;
    CContextBufCodec m_itemCodec;
    CContextDataCodec m_ctxCodec;
    CCSHandShakeCodec m_hsCodec;
};

// Makes a session (the manager's factory when no other is installed).
CZRMiniLongCnnSessionBase* CreateMiniLongCnnSession();
