/*
 * Carries reports from channels and connectors to owners that may be gone, and puts off deletions
 * and calls that must not happen inside an object's own callback. Each safe face creates a counted
 * wrap on its weak cell; a reporter keeps the wrap, which forwards a call only while the owner
 * lives. Deferred deletions and later calls are both posted to the long-connection queue and
 * carried out in OnTimer. Two helpers set up and take down a UDP socket with its reliable sender,
 * the second handing the socket to the deferred deletion.
 */
#include "engine/peer/mlcchannel.h"

#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"

// ---- safe faces ----

class IZRMiniLongCnnChnSinkSafe::CChnSinkWrap final : public CWeakWrap<IZRMiniLongCnnChnSink, IZRMiniLongCnnChnSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    IZRMiniLongCnnChnSink* GetSafeSink() override { return this; }
    bool OnRecv(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen, uint32_t dwChannelID,
                IZRMiniLongCnnChn* pChn) override {
        // Forward runs the lambda only while the owner lives, so this preset false is the answer
        // for a gone owner.
        bool r = false;
        Forward([&](IZRMiniLongCnnChnSinkSafe& o) { r = o.OnRecv(cCmd, pData, dwLen, dwChannelID, pChn); });
        return r;
    }
    bool OnClose(uint32_t dwReason, uint32_t dwChannelID, IZRMiniLongCnnChn* pChn) override {
        bool r = false;
        Forward([&](IZRMiniLongCnnChnSinkSafe& o) { r = o.OnClose(dwReason, dwChannelID, pChn); });
        return r;
    }
    bool OnConnectFinish(uint32_t dwError, uint32_t dwChannelID) override {
        bool r = false;
        Forward([&](IZRMiniLongCnnChnSinkSafe& o) { r = o.OnConnectFinish(dwError, dwChannelID); });
        return r;
    }
};

IZRMiniLongCnnChnSinkSafe::IZRMiniLongCnnChnSinkSafe() : m_pWrap(new CChnSinkWrap(this, WeakCell())) {}

IZRMiniLongCnnChnSinkSafe::~IZRMiniLongCnnChnSinkSafe() { m_pWrap->Release(); }

IZRMiniLongCnnChnSink* IZRMiniLongCnnChnSinkSafe::GetSafeSink() { return m_pWrap; }

class IZRMiniConnectorSinkSafe::CConnectorSinkWrap final : public CWeakWrap<IZRMiniConnectorSink, IZRMiniConnectorSinkSafe> {
public:
    using CWeakWrap::CWeakWrap;
    IZRMiniConnectorSink* GetSafeSink() override { return this; }
    void OnConnectFinish(uint32_t dwError, uint32_t dwConnID, tagMiniConnectResult& result) override {
        Forward([&](IZRMiniConnectorSinkSafe& o) { o.OnConnectFinish(dwError, dwConnID, result); });
    }
};

IZRMiniConnectorSinkSafe::IZRMiniConnectorSinkSafe() : m_pWrap(new CConnectorSinkWrap(this, WeakCell())) {}

IZRMiniConnectorSinkSafe::~IZRMiniConnectorSinkSafe() { m_pWrap->Release(); }

IZRMiniConnectorSink* IZRMiniConnectorSinkSafe::GetSafeSink() { return m_pWrap; }

// ---- deferred deletion ----

CMiniDeferredDelete::~CMiniDeferredDelete() {
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, 0);
    Flush();
}

void CMiniDeferredDelete::Arm() { CMiniLongCnnMsgQueue::Instance()->PostAsyncCall(this, 1); }

void CMiniDeferredDelete::Flush() {
    // Deleting one may hand further objects over.
    while (!m_items.empty()) {
        std::vector<std::unique_ptr<Item>> items;
        // Swapping first leaves m_items free for Later calls made by destructors while this batch
        // is deleted.
        items.swap(m_items);
    }
}

void CMiniDeferredDelete::OnTimer(uint32_t) { Flush(); }

// ---- a later call ----

CMiniLaterCall::~CMiniLaterCall() { CMiniLongCnnMsgQueue::Instance()->KillTimer(this, 0); }

void CMiniLaterCall::Post(std::function<void()> fn) {
    m_fn = std::move(fn);
    CMiniLongCnnMsgQueue::Instance()->PostAsyncCall(this, 1);
}

void CMiniLaterCall::OnTimer(uint32_t) {
    // The call may end the holder.
    std::function<void()> fn;
    // With m_fn already empty the call may post a new one, and the local copy keeps the closure
    // alive if the holder goes.
    fn.swap(m_fn);
    if (fn) fn();
}

// ---- sockets taken over ----

CLongCnnReliableUdpSender* AdoptUdpSocket(CUDPSocket* pSocket, IZRUDPSink* pSink, const CZRTargetInfo& target,
                                          VZRLongCnnReliableSenderTimeOutCallBack* pCallBack) {
    if (!pSocket) return nullptr;
    pSocket->SetSink(pSink);
    auto* sender = new CReliableUdpSender;
    sender->SetSocket(pSocket);
    sender->SetDefaultTarget(target.dwIP, target.wPort);
    sender->SetTimeOutCallBack(pCallBack);
    return sender;
}

// The sender goes first because it works on the socket, and the sink is cut before Close so that
// closing reports to nobody. Both pointers end up null, so a repeated call does nothing.
void ReleaseUdpSocket(CUDPSocket*& pSocket, CLongCnnReliableUdpSender*& pSender, CMiniDeferredDelete& reaper) {
    if (pSender) {
        pSender->Stop();
        delete pSender;
        pSender = nullptr;
    }
    if (pSocket) {
        pSocket->ClearSink();
        pSocket->Close();
        reaper.Later(pSocket);
        pSocket = nullptr;
    }
}
