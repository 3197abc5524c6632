#pragma once
// The channel vocabulary of the mini long connection: channel commands, the
// connect target a smart channel gives a channel, the interfaces between the
// smart channel, its channels and their connectors, and the deferred
// deletion that lets an owner drop an object inside that object's own
// callback. Long-connection thread only.
//
// Who calls whom: a smart channel owns its channels, a channel owns its
// connector. Both report from their sockets and timers, and both are let go
// to a reaper, so each keeps its sink as the counted wrap of the sink's safe
// face (IZRMiniLongCnnChnSinkSafe, IZRMiniConnectorSinkSafe): a report after
// the sink is gone reaches nobody.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/msgqueue.h"
#include "engine/core/weakref.h"
#include "engine/peer/minicfg.h"
#include "engine/peer/mlcsession.h"
#include "engine/peer/reliablesender.h"
#include "engine/peer/sinkref.h"

// Channel commands, carried by every channel type.
enum : uint8_t {
    MINI_CMD_PRETEST = 1,
    MINI_CMD_TEST = 2,
    MINI_CMD_RETEST = 3,
    MINI_CMD_LOCK = 4,
    MINI_CMD_RELOCK = 5,
    MINI_CMD_HELLO = 11,
    MINI_CMD_REHELLO = 12,
    MINI_CMD_MSGDATA = 13,
    MINI_CMD_MSGECHO = 14,
    MINI_CMD_DATA = MINI_CHN_CMD_DATA,
};

// Connection side carried by the direct packs.
enum : uint16_t {
    MINI_CID_CALLING = 1,
    MINI_CID_ANSWERING = 2,
};

// Where a channel connects: the relay server, or for the direct channel the
// peer's announced local address (IPs in network order).
struct tagMiniChnTarget {
    uint32_t dwRelayIP = 0;
    uint16_t wRelayPort = 0;
    uint32_t dwPeerIP = 0;
    uint16_t wPeerPort = 0;
    uint32_t dwChannelID = 0;
};

// What a session tells its smart channel's sink about the locked channel.
struct tagMiniChnInfo {
    uint32_t dwChannelID = 0;
    uint32_t dwType = 0;  // MINI_CHN_*
};

class IZRMiniLongCnnChn;

// The smart channel's face towards its channels.
class IZRMiniLongCnnChnSink {
public:
    virtual ~IZRMiniLongCnnChnSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual IZRMiniLongCnnChnSink* GetSafeSink() { return this; }
    virtual bool OnRecv(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen, uint32_t dwChannelID,
                        IZRMiniLongCnnChn* pChn) = 0;
    virtual bool OnClose(uint32_t dwReason, uint32_t dwChannelID, IZRMiniLongCnnChn* pChn) = 0;
    virtual bool OnConnectFinish(uint32_t dwError, uint32_t dwChannelID) = 0;
};

// Owners are made as CWeakFinal<T>; reports for a gone owner return false.
class IZRMiniLongCnnChnSinkSafe : public IZRMiniLongCnnChnSink, public virtual CWeakTarget {
public:
    IZRMiniLongCnnChnSink* GetSafeSink() override;

protected:
    IZRMiniLongCnnChnSinkSafe();
    ~IZRMiniLongCnnChnSinkSafe() override;

private:
    class CChnSinkWrap;
    CChnSinkWrap* m_pWrap;
};

// One channel to the peer: direct UDP, relayed UDP or relayed TCP.
class IZRMiniLongCnnChn {
public:
    virtual ~IZRMiniLongCnnChn() = default;
    virtual bool SetSink(IZRMiniLongCnnChnSink* pSink) = 0;
    virtual void ClearSink() = 0;
    virtual bool Connect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig) = 0;
    virtual bool Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual bool SendChannelCmd(uint8_t cCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen, bool bReliable) = 0;
    virtual bool Close() = 0;
    virtual bool OnRecvPacket(uint32_t dwLen, const uint8_t* pData, uint32_t dwIP, uint16_t wPort) = 0;
    virtual bool PreConnect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig, uint32_t* pIP,
                            uint16_t* pPort) = 0;
};

class CUDPSocket;
class IZRTCP;
class IZRUDPSink;

// What a connector hands over when it has connected: its socket and the
// address it reached. Whatever the sink does not take is deleted by the
// connector.
struct tagMiniConnectResult {
    CUDPSocket* pUdp = nullptr;
    IZRTCP* pTcp = nullptr;
    uint32_t dwIP = 0;
    uint16_t wPort = 0;
    // A datagram of the session that came with the connection, for the
    // channel to take as its first (null: none). Valid during the call.
    const uint8_t* pFirst = nullptr;
    uint32_t dwFirstLen = 0;
};

// Connector errors.
enum : uint32_t {
    MINI_CONNECT_OK = 0,
    MINI_CONNECT_NO_CONNECTION = 1,
    MINI_CONNECT_NO_ANSWER = 2,
    MINI_CONNECT_REFUSED = 3,
    MINI_CONNECT_CLOSED = 4,
};

class IZRMiniConnectorSink {
public:
    virtual ~IZRMiniConnectorSink() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual IZRMiniConnectorSink* GetSafeSink() { return this; }
    virtual void OnConnectFinish(uint32_t dwError, uint32_t dwConnID, tagMiniConnectResult& result) = 0;
};

// Owners are made as CWeakFinal<T>; a finish for a gone owner is dropped
// (the connector deletes what was not taken).
class IZRMiniConnectorSinkSafe : public IZRMiniConnectorSink, public virtual CWeakTarget {
public:
    IZRMiniConnectorSink* GetSafeSink() override;

protected:
    IZRMiniConnectorSinkSafe();
    ~IZRMiniConnectorSinkSafe() override;

private:
    class CConnectorSinkWrap;
    CConnectorSinkWrap* m_pWrap;
};

class IZRMiniConnector {
public:
    virtual ~IZRMiniConnector() = default;
    void SetSink(IZRMiniConnectorSink* pSink) { m_sink.Reset(pSink); }
    void ClearSink() { m_sink.Reset(nullptr); }

protected:
    CPeerSinkRef<IZRMiniConnectorSink> m_sink;
};

// Objects let go inside their own callbacks wait here for the next pass of
// the long-connection thread (or for the holder's destruction). Whoever hands
// an object over has already cut its sink, so it calls nobody back.
class CMiniDeferredDelete : public CTimerSinkSafe {
public:
    CMiniDeferredDelete() = default;
    ~CMiniDeferredDelete() override;

    template <class T>
    void Later(T* p) {
        if (!p) return;
        m_items.push_back(std::unique_ptr<Item>(new Holder<T>(p)));
        Arm();
    }
    // Deletes what waits now.
    void Flush();
    size_t Waiting() const { return m_items.size(); }

    void OnTimer(uint32_t dwTimerId) override;

private:
    struct Item {
        virtual ~Item() = default;
    };
    template <class T>
    struct Holder : Item {
        explicit Holder(T* p) : ptr(p) {}
        ~Holder() override { delete ptr; }
        T* ptr;
    };
    void Arm();

    std::vector<std::unique_ptr<Item>> m_items;
};

using CMiniReaper = CWeakFinal<CMiniDeferredDelete>;

// One call made on a later pass of the long-connection thread, not from
// inside the caller's own stack; none once the holder is gone.
class CMiniLaterCall : public CTimerSinkSafe {
public:
    CMiniLaterCall() = default;
    ~CMiniLaterCall() override;

    // Replaces a call still waiting.
    void Post(std::function<void()> fn);
    bool Waiting() const { return static_cast<bool>(m_fn); }

    void OnTimer(uint32_t dwTimerId) override;

private:
    std::function<void()> m_fn;
};

using CMiniLater = CWeakFinal<CMiniLaterCall>;

// A datagram socket a channel takes over from its connector: the channel
// hears it, and a new reliable sender on it goes to the target by default.
CLongCnnReliableUdpSender* AdoptUdpSocket(CUDPSocket* pSocket, IZRUDPSink* pSink, const CZRTargetInfo& target,
                                          VZRLongCnnReliableSenderTimeOutCallBack* pCallBack);
// Stops and deletes the sender, closes the socket and lets the reaper delete
// it (it may be reporting to its owner right now).
void ReleaseUdpSocket(CUDPSocket*& pSocket, CLongCnnReliableUdpSender*& pSender, CMiniDeferredDelete& reaper);
