/*
 * Routes the long-connection calls of the transfers through one replaceable port, builds the
 * parameters of their file commands and holds back calls made under a lock. GetLongCnnPort answers
 * with the installed port or, while none is set, with a forwarder to the engine's component. A
 * caller that holds its object's lock passes an outbox to SendOrDefer and FlagsOrDefer, which then
 * only record the call; once the lock is released, the caller runs Flush to make the recorded
 * calls. Without an outbox both helpers call the port at once.
 */
#include "engine/transfer/lcnnport.h"

#include <atomic>

#include "engine/transfer/filecodec.h"

namespace {

// Keeps no pointer to the component: each method asks GetLongConnection() afresh and hands
// arguments and result through unchanged.
class CEnginePort : public ILongCnnPort {
public:
    bool RegisterBeRequestSink(const tag_st_buf& key, CLongConnectionBeRequestSink* pSink) override {
        return GetLongConnection()->RegisterBeRequestSink(key, pSink);
    }
    bool UnregisterBeRequestSink(CLongConnectionBeRequestSink* pSink) override {
        return GetLongConnection()->UnregisterBeRequestSink(pSink);
    }
    bool NewSession(uint64_t uPeer, uint32_t& dwSessionId) override {
        return GetLongConnection()->NewSession(uPeer, dwSessionId);
    }
    bool RemoveSession(uint64_t uPeer, uint32_t dwSessionId) override {
        return GetLongConnection()->RemoveSession(uPeer, dwSessionId);
    }
    bool FindSession(uint64_t uPeer, uint32_t dwSessionId, tagLongCnnSession** ppSession) override {
        return GetLongConnection()->FindSession(uPeer, dwSessionId, ppSession);
    }
    bool SetSessionSink(uint64_t uPeer, uint32_t dwSessionId, CLongConnectionSink* pSink) override {
        return GetLongConnection()->SetSessionSink(uPeer, dwSessionId, pSink);
    }
    bool SendData(uint64_t uPeer, uint32_t dwSessionId, tagLongCnnSendParam& param, const uint8_t* pData,
                  uint32_t dwLen) override {
        return GetLongConnection()->SendData(uPeer, dwSessionId, param, pData, dwLen);
    }
    bool SetChannelFlags(uint64_t uPeer, uint32_t dwSessionId, uint8_t cRead, uint8_t cWrite) override {
        return GetLongConnection()->SetChannelFlags(uPeer, dwSessionId, cRead, cWrite);
    }
    bool RequestHandShake(uint64_t uPeer, uint32_t dwSessionId, const tag_st_buf& data) override {
        return GetLongConnection()->RequestHandShake(uPeer, dwSessionId, data);
    }
    bool CancelHandShake(uint64_t uPeer, uint32_t dwSessionId) override {
        return GetLongConnection()->CancelHandShake(uPeer, dwSessionId);
    }
    bool AcceptHandShake(uint64_t uPeer, uint32_t dwSessionId) override {
        return GetLongConnection()->AcceptHandShake(uPeer, dwSessionId);
    }
};

// Null stands for the engine's port. The pointer is not owned: whoever installs a port must keep
// it alive until it is replaced and no caller still uses it.
std::atomic<ILongCnnPort*> g_port{nullptr};

}  // namespace

// The acquire load pairs with the release store in SetLongCnnPort, so a thread that sees a new
// port also sees it fully built.
ILongCnnPort* GetLongCnnPort() {
    static CEnginePort engine;
    ILongCnnPort* p = g_port.load(std::memory_order_acquire);
    return p ? p : &engine;
}

void SetLongCnnPort(ILongCnnPort* pPort) { g_port.store(pPort, std::memory_order_release); }

// Fills a local and copies it to out at the end, so a false return leaves out as it was. A copy
// count of 0 in the form is sent as 1, but cFlag7 looks at the raw count: type 17 with 0 copies
// gives cCopies 1 and leaves cFlag7 alone, with 3 copies it gives 3 and sets cFlag7.
bool MakeFileCmdSendParam(uint8_t cmd, bool bCurrent, tagLongCnnSendParam& out) {
    FileCmdSendForm f;
    if (!GetFileCmdSendForm(cmd, bCurrent, f)) return false;
    tagLongCnnSendParam p;
    p.wCmd = f.wPacketType;
    p.cSubCmd = cmd;
    p.cReliable = f.bReliable ? 1 : 0;
    if (f.wPacketType == 17 && f.cCopies) p.cFlag7 = 1;
    p.cCopies = f.cCopies ? f.cCopies : 1;
    p.cRetries = f.cResends;
    p.cInterval = f.cInterval;
    out = p;
    return true;
}

// Parameters and bytes are copied, so the caller's buffer need only last for this call. With dwLen
// 0 pData is not read and may be null.
void CLongCnnOutbox::Data(const tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen) {
    Item it;
    it.param = param;
    if (dwLen) it.bytes.assign(pData, pData + dwLen);
    m_items.push_back(std::move(it));
}

void CLongCnnOutbox::Flags(uint8_t cRead, uint8_t cWrite) {
    Item it;
    it.bFlags = true;
    it.cRead = cRead;
    it.cWrite = cWrite;
    m_items.push_back(std::move(it));
}

// Queued as packet A, flags 1, packet B, flags 2, the calls go out as flags 1, flags 2, A, B. The
// swap empties the outbox before the first port call, so anything queued during the flush waits
// for the next one instead of changing the vector being walked.
void CLongCnnOutbox::Flush(ILongCnnPort* pPort, uint64_t uPeer, uint32_t dwSessionId) {
    std::vector<Item> items;
    items.swap(m_items);
    // The flag changes go first. Once a packet is out, the peer's answer may
    // come on the channel's thread and change the flags from there (the file
    // sender turns writing on when its announcement is accepted); a change
    // made here after that packet would undo the answer's and stop the
    // transfer.
    for (const Item& it : items)
        if (it.bFlags) pPort->SetChannelFlags(uPeer, dwSessionId, it.cRead, it.cWrite);
    for (Item& it : items)
        if (!it.bFlags) pPort->SendData(uPeer, dwSessionId, it.param, it.bytes.data(), uint32_t(it.bytes.size()));
}

// From the deferred path true means only that the packet was queued; what the port answers later,
// in Flush, is not passed on. The port then works on the outbox's copy of param, not on the
// caller's.
bool SendOrDefer(CLongCnnOutbox* pDefer, ILongCnnPort* pPort, uint64_t uPeer, uint32_t dwSessionId,
                 tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen) {
    if (!pDefer) return pPort->SendData(uPeer, dwSessionId, param, pData, dwLen);
    pDefer->Data(param, pData, dwLen);
    return true;
}

void FlagsOrDefer(CLongCnnOutbox* pDefer, ILongCnnPort* pPort, uint64_t uPeer, uint32_t dwSessionId, uint8_t cRead,
                  uint8_t cWrite) {
    if (pDefer)
        pDefer->Flags(cRead, cWrite);
    else
        pPort->SetChannelFlags(uPeer, dwSessionId, cRead, cWrite);
}
