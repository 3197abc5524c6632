#include "engine/peer/mlcchannel.h"

#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcqueue.h"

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
