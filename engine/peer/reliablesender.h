#pragma once
// Reliable sending of UDP packets for the mini long connection: each packet
// is kept and repeated at a fixed interval until the receiver's answer
// acknowledges it or the retries are spent; the owner then hears of the loss
// once. Long-connection thread (Send, Ack, Stop and the timer assert it); its
// timers have one-second resolution.
#include <cstdint>
#include <map>

#include "engine/base/records.h"
#include "engine/core/msgqueue.h"
#include "engine/core/weakref.h"
#include "engine/peer/sinkref.h"

class CUDPSocket;

// A UDP peer address: IP in network order, port in host order.
struct CZRTargetInfo {
    CZRTargetInfo() = default;
    CZRTargetInfo(uint32_t ip, uint16_t port) : dwIP(ip), wPort(port) {}
    void Update(uint32_t ip, uint16_t port) {
        if (dwIP != ip) dwIP = ip;
        if (wPort != port) wPort = port;
    }
    bool IsSet() const { return dwIP != 0 && wPort != 0; }

    uint32_t dwIP = 0;
    uint16_t wPort = 0;
};

// Send parameters of a long-connection packet (13 bytes on the wire form of
// the callers); copies, retries and interval are for the senders over UDP.
struct tagLongCnnSendParam {
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;  // 0 = take the next counter value
    uint8_t cSubType = 0;
    uint8_t cReserved = 0;
    uint8_t cReliable = 0;
    uint8_t cUnused = 0;
    uint8_t cSeqGiven = 0;
    uint8_t cPacketNumPerTime = 2;
    uint8_t cRetries = 4;
    uint8_t cInterval = 2;  // seconds
    uint8_t cTail = 0;
};

// What the reliable senders take: the parameters and the packet's target
// (unless both of its values are set, the sender's default target is used).
struct tagReliableSendParam : tagLongCnnSendParam {
    CZRTargetInfo target;
};

class CLongCnnReliableSenderBase;

// Told from the sender's timer; the sender keeps the counted wrap of the
// safe face, so a loss found after the owner went reaches nobody.
class VZRLongCnnReliableSenderTimeOutCallBack {
public:
    virtual ~VZRLongCnnReliableSenderTimeOutCallBack() = default;
    virtual void AddRef() {}
    virtual void Release() {}
    virtual VZRLongCnnReliableSenderTimeOutCallBack* GetSafeSink() { return this; }
    virtual void OnTimeOut(CLongCnnReliableSenderBase* pSender, uint16_t wCmd, uint8_t cSubType, uint16_t wSeq) = 0;
    virtual void Reserved() {}
};

// Owners are made as CWeakFinal<T>.
class VZRLongCnnReliableSenderTimeOutCallBackSafe : public VZRLongCnnReliableSenderTimeOutCallBack,
                                                    public virtual CWeakTarget {
public:
    VZRLongCnnReliableSenderTimeOutCallBack* GetSafeSink() override;

protected:
    VZRLongCnnReliableSenderTimeOutCallBackSafe();
    ~VZRLongCnnReliableSenderTimeOutCallBackSafe() override;

private:
    class CTimeOutWrap;
    CTimeOutWrap* m_pWrap;
};

// Made as CWeakFinal<T> (its timers may be due in the pass that deletes it).
class CLongCnnReliableSenderBase : public CTimerSinkSafe {
public:
    struct Entry {
        uint16_t wCmd = 0;
        uint8_t cSubType = 0;
        uint16_t wSeq = 0;
        uint8_t cSendCount = 0;
        uint8_t cPacketNumPerTime = 2;
        uint8_t cInterval = 2;
        uint8_t cRetries = 4;
        CByteBuffer data;
        CZRTargetInfo target;
    };

    static uint32_t MakeKey(uint16_t wCmd, uint16_t wSeq) { return uint32_t(wSeq) << 16 | wCmd; }

    CLongCnnReliableSenderBase() = default;
    CLongCnnReliableSenderBase(const CLongCnnReliableSenderBase&) = delete;
    CLongCnnReliableSenderBase& operator=(const CLongCnnReliableSenderBase&) = delete;
    ~CLongCnnReliableSenderBase() override;

    void OnTimer(uint32_t dwKey) override;
    // Keeps the packet (header, when given, then data), sends it now unless
    // deferred, and repeats it every interval until acknowledged.
    bool Send(const tagReliableSendParam* pParam, const CByteBuffer* pHeader, const CByteBuffer* pData,
              bool bDefer = false);
    bool Ack(uint32_t dwKey);
    bool Ack(uint16_t wCmd, uint16_t wSeq) { return Ack(MakeKey(wCmd, wSeq)); }
    void Stop();
    void SetTimeOutCallBack(VZRLongCnnReliableSenderTimeOutCallBack* pCallBack) { m_callBack.Reset(pCallBack); }

    virtual bool IsReady() = 0;
    size_t PendingCount() const { return m_entries.size(); }

protected:
    virtual bool SendNow(Entry& entry) = 0;

private:
    std::map<uint32_t, Entry> m_entries;
    CPeerSinkRef<VZRLongCnnReliableSenderTimeOutCallBack> m_callBack;
};

class CLongCnnReliableUdpSender : public CLongCnnReliableSenderBase {
public:
    ~CLongCnnReliableUdpSender() override;
    // The socket is not owned: whoever owns both (a connector or a channel)
    // deletes the sender before the socket, and SendNow is reached only
    // from Send and the sender's own timer.
    void SetSocket(CUDPSocket* pSocket) { m_pSocket = pSocket; }
    void SetDefaultTarget(uint32_t dwIP, uint16_t wPort) { m_defaultTarget.Update(dwIP, wPort); }
    bool IsReady() override { return m_pSocket && m_defaultTarget.IsSet(); }

protected:
    bool SendNow(Entry& entry) override;

private:
    CUDPSocket* m_pSocket = nullptr;
    CZRTargetInfo m_defaultTarget;
};

using CReliableUdpSender = CWeakFinal<CLongCnnReliableUdpSender>;
