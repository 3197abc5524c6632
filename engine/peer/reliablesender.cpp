/*
 * Keeps each packet in a map under a key built from its command and sequence, and gives its
 * repeating timer the same key, so a tick or an acknowledgement finds its packet directly. Send
 * stores the packet and normally transmits it at once, OnTimer repeats it or gives up, and Ack and
 * Stop drop entries without telling the callback. An entry and its timer have to come and go
 * together. The base class does this bookkeeping, while SendNow in the UDP class puts the bytes on
 * the socket.
 */
#include "engine/peer/reliablesender.h"

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"

namespace {

constexpr const char* kBaseModule = "LongCnn:ReliableSender";
constexpr const char* kUdpModule = "MiniLongCnn:ReliableUdpSender";

}  // namespace

class VZRLongCnnReliableSenderTimeOutCallBackSafe::CTimeOutWrap final
    : public CWeakWrap<VZRLongCnnReliableSenderTimeOutCallBack, VZRLongCnnReliableSenderTimeOutCallBackSafe> {
public:
    using CWeakWrap::CWeakWrap;
    // The wrap is already the safe face, so it answers with itself, and a CPeerSinkRef given the
    // wrap directly would hold it uncounted.
    VZRLongCnnReliableSenderTimeOutCallBack* GetSafeSink() override { return this; }
    void OnTimeOut(CLongCnnReliableSenderBase* pSender, uint16_t wCmd, uint8_t cSubType, uint16_t wSeq) override {
        Forward([&](VZRLongCnnReliableSenderTimeOutCallBackSafe& o) { o.OnTimeOut(pSender, wCmd, cSubType, wSeq); });
    }
};

VZRLongCnnReliableSenderTimeOutCallBackSafe::VZRLongCnnReliableSenderTimeOutCallBackSafe()
    : m_pWrap(new CTimeOutWrap(this, WeakCell())) {}

// Gives back the owner's reference only; a sender still holding the wrap has a reference of its
// own.
VZRLongCnnReliableSenderTimeOutCallBackSafe::~VZRLongCnnReliableSenderTimeOutCallBackSafe() { m_pWrap->Release(); }

VZRLongCnnReliableSenderTimeOutCallBack* VZRLongCnnReliableSenderTimeOutCallBackSafe::GetSafeSink() {
    return m_pWrap;
}

CLongCnnReliableSenderBase::~CLongCnnReliableSenderBase() {
    IMLog(1, kBaseModule, "CLongCnnReliableSenderBase::~CLongCnnReliableSenderBase");
    Stop();
    // Also a timer whose entry went without its timer being killed.
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, 0);
}

bool CLongCnnReliableSenderBase::Send(const tagReliableSendParam* pParam, const CByteBuffer* pHeader,
                                      const CByteBuffer* pData, bool bDefer) {
    IM_THREAD_ONLY(kLongCnn);
    if (!pParam || !pData || !pParam->cReliable) return false;
    if (!IsReady() && !pParam->target.IsSet()) return false;
    Entry e;
    e.wCmd = pParam->wCmd;
    e.cSubType = pParam->cSubType;
    e.wSeq = pParam->wSeq;
    e.cPacketNumPerTime = pParam->cPacketNumPerTime;
    e.cInterval = pParam->cInterval;
    e.cRetries = pParam->cRetries;
    e.target = pParam->target;
    if (pHeader && pHeader->GetLength()) e.data.Append(pHeader->GetData(), pHeader->GetLength());
    if (pData->GetLength()) e.data.Append(pData->GetData(), pData->GetLength());
    uint32_t key = MakeKey(e.wCmd, e.wSeq);
    // A second Send with the same command and sequence replaces the first: the old timer and entry
    // go, and no timeout is reported for them.
    Ack(key);
    Entry& stored = m_entries[key] = std::move(e);
    if (!bDefer) {
        stored.cSendCount = 1;
        // The timer is set only after this succeeds, so a failed first send has just the entry to
        // erase.
        if (!SendNow(stored)) {
            IMLog(1, kBaseModule, "Reliable UDP internal send failed");
            m_entries.erase(key);
            return false;
        }
    }
    CMiniLongCnnMsgQueue::Instance()->SetRepeatTimer(uint32_t(stored.cInterval) * 1000, this, key);
    return true;
}

void CLongCnnReliableSenderBase::OnTimer(uint32_t dwKey) {
    IM_THREAD_ONLY(kLongCnn);
    auto it = m_entries.find(dwKey);
    if (it == m_entries.end()) {
        IMLog(3, kBaseModule, "CmdSeq not found: %lu", (unsigned long)dwKey);
        CMiniLongCnnMsgQueue::Instance()->KillTimer(this, dwKey);
        return;
    }
    Entry& e = it->second;
    // The first send counts too. With 4 retries and a 2 second interval, rounds go out at 0, 2, 4,
    // 6 and 8 seconds, and the tick at 10 finds 5 > 4 and reports the loss. A deferred packet
    // starts at count 0, so all of this comes one interval later. The test for 255 keeps the 8-bit
    // count from wrapping to 0 when cRetries is 255.
    if (e.cSendCount > e.cRetries || e.cSendCount == 255) {
        CMiniLongCnnMsgQueue::Instance()->KillTimer(this, dwKey);
        // Copied out because the erase destroys the entry. Erasing before the callback lets the
        // owner send the same key again from inside it.
        uint16_t cmd = e.wCmd, seq = e.wSeq;
        uint8_t sub = e.cSubType;
        m_entries.erase(it);
        m_callBack.Call([&](VZRLongCnnReliableSenderTimeOutCallBack& c) { c.OnTimeOut(this, cmd, sub, seq); });
        return;
    }
    ++e.cSendCount;
    SendNow(e);
}

bool CLongCnnReliableSenderBase::Ack(uint32_t dwKey) {
    IM_THREAD_ONLY(kLongCnn);
    auto it = m_entries.find(dwKey);
    if (it == m_entries.end()) return false;
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, dwKey);
    m_entries.erase(it);
    return true;
}

void CLongCnnReliableSenderBase::Stop() {
    IM_THREAD_ONLY(kLongCnn);
    for (const auto& [key, e] : m_entries) CMiniLongCnnMsgQueue::Instance()->KillTimer(this, key);
    m_entries.clear();
}

CLongCnnReliableUdpSender::~CLongCnnReliableUdpSender() = default;

bool CLongCnnReliableUdpSender::SendNow(Entry& entry) {
    const CZRTargetInfo& to = entry.target.IsSet() ? entry.target : m_defaultTarget;
    IMLog(2, kUdpModule, "Reliable UDP channel send data to %s:%d: wCmd=%d, cSubType=%d, cPacketNumPerTime=%d",
          IPToText(to.dwIP).c_str(), int(to.wPort), int(entry.wCmd), int(entry.cSubType),
          int(entry.cPacketNumPerTime));
    if (!m_pSocket) return false;
    for (int i = 0; i < entry.cPacketNumPerTime; ++i) {
        uint32_t sent = 0;
        // A failed or short send is only logged: the entry stays and the next round tries again.
        // Only a missing socket makes the result false.
        if (!m_pSocket->SendTo(to.dwIP, to.wPort, entry.data.GetLength(), entry.data.GetData(), &sent) ||
            sent != entry.data.GetLength())
            IMLog(1, kUdpModule, "Reliable UDP channel send failed: %s", m_pSocket->LastErrorText());
    }
    return true;
}
