#pragma once
// CZRMiniSmartChn: one working channel to the peer for a session. After the
// handshake it starts a direct UDP channel and relayed UDP and TCP channels
// (at once or after configured delays) and keeps the first that connects:
// the calling side sends a lock command on it and closes the others; the
// answering side locks the channel on which the first packet arrives. It
// then carries the session's data, sends hellos to keep the path open and
// reports the loss of the path. Long-connection thread (its entry points assert it).
#include <cstdint>
#include <map>
#include <vector>

#include "engine/core/msgqueue.h"
#include "engine/peer/mlcchannel.h"

class IZRMiniSmartChn;

// The session's face towards its smart channel.
class IZRMiniSmartChnSink {
public:
    virtual ~IZRMiniSmartChnSink() = default;
    virtual void OnRecv(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual void OnConnected(IZRMiniSmartChn* pChn, const tagMiniChnInfo& info) = 0;
    virtual void OnClose(IZRMiniSmartChn* pChn, uint32_t dwReason) = 0;
};

// Close reasons.
enum : uint32_t {
    MINI_CLOSE_ALL_FAILED = 1,
    MINI_CLOSE_NO_DATA = 2,
    MINI_CLOSE_LOCKED_CLOSED = 3,
};

class IZRMiniSmartChn {
public:
    virtual ~IZRMiniSmartChn() = default;
    virtual bool SetSink(IZRMiniSmartChnSink* pSink) = 0;
    virtual void ClearSink() = 0;
    virtual bool SetConfig(CZRMiniLongCnnConfig* pConfig) = 0;
    virtual bool Connect() = 0;
    virtual bool Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual bool Close() = 0;
    virtual bool PrepareDirect(uint32_t* pIP, uint16_t* pPort) = 0;
};

struct tagMiniChnEntry {
    enum : uint16_t {
        kListed = 0,
        kScheduled = 1,
        kConnecting = 2,
        kConnected = 3,
        kWaitLock = 4,
        kLocked = 5,
        kFailed = 6,
    };
    uint32_t dwChannelID = 0;
    uint32_t dwType = 0;  // MINI_CHN_*
    uint32_t dwDelayMs = 0;
    uint32_t dwIP = 0;
    uint16_t wPort = 0;
    uint16_t wState = kListed;
    IZRMiniLongCnnChn* pChannel = nullptr;
};

// Made as CWeakFinal<T>: its channels report and its timers run through its
// safe faces.
class CZRMiniSmartChn : public IZRMiniSmartChn, public IZRMiniLongCnnChnSinkSafe, public CTimerSinkSafe {
public:
    static constexpr uint32_t kMaxChannelID = 9999;
    static constexpr uint32_t kTimerHello = 10001;
    static constexpr uint32_t kTimerWatchdog = 10003;
    static constexpr uint32_t kHelloMs = 5000;
    static constexpr uint32_t kWatchdogMs = 30000;

    CZRMiniSmartChn();
    ~CZRMiniSmartChn() override;

    bool SetSink(IZRMiniSmartChnSink* pSink) override;
    void ClearSink() override { m_pSink = nullptr; }
    bool SetConfig(CZRMiniLongCnnConfig* pConfig) override;
    bool Connect() override;
    bool Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) override;
    bool Close() override;
    bool PrepareDirect(uint32_t* pIP, uint16_t* pPort) override;

    // IZRMiniLongCnnChnSink
    bool OnRecv(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen, uint32_t dwChannelID,
                IZRMiniLongCnnChn* pChn) override;
    bool OnClose(uint32_t dwReason, uint32_t dwChannelID, IZRMiniLongCnnChn* pChn) override;
    bool OnConnectFinish(uint32_t dwError, uint32_t dwChannelID) override;

    void OnTimer(uint32_t dwTimerId) override;

    // For tests.
    size_t PendingCount() const { return m_pending.size(); }
    size_t ChannelCount() const { return m_channels.size(); }
    uint32_t LockedID() const { return m_dwLockedID; }
    const tagMiniChnEntry* FindEntry(uint32_t dwChannelID) const;
    void SetNextChannelID(uint32_t dwNext) { m_dwLastID = dwNext - 1; }

protected:
    // The channel object of an entry's type (tests put stand-ins in).
    virtual IZRMiniLongCnnChn* CreateChannel(uint32_t dwType);

private:
    uint32_t NextID();
    // False when the channel could not start (it is gone then).
    bool StartEntry(tagMiniChnEntry entry);
    void DropChannel(IZRMiniLongCnnChn* pChn);
    void RemoveChannel(uint32_t dwChannelID);
    void CloseOthers();
    void DropPending();
    void CheckAllFailed();
    void KillTimers();
    void ReportClose(uint32_t dwReason);

    // The session's configuration (its member; the session outlives this).
    CZRMiniLongCnnConfig* m_pConfig = nullptr;
    uint32_t m_dwSID = 0;
    bool m_bActive = false;
    uint32_t m_dwLastID = 0;
    bool m_bDataSeen = false;
    bool m_bLockSent = false;
    bool m_bClosed = false;
    std::vector<tagMiniChnEntry> m_pending;
    std::map<uint32_t, tagMiniChnEntry> m_channels;
    uint32_t m_dwLockedID = 0;
    IZRMiniLongCnnChn* m_pLocked = nullptr;
    // Owned by the session, which outlives it: CZRMiniLongCnn holds this
    // channel in a unique_ptr and clears this sink and destroys it in its
    // destructor. Calls are made from this channel's timers and its
    // channels' reports, which reach it through its safe faces, so none
    // comes after it is gone.
    IZRMiniSmartChnSink* m_pSink = nullptr;
    // The direct channel bound before the handshake.
    bool m_bHasPrepared = false;
    tagMiniChnEntry m_prepared;
    CMiniReaper m_reaper;
};
