#pragma once
// What the file and picture transfers use of the long-connection component,
// as one face: the engine's CLongConnection by default, a fake in the tests
// that run a sender and a receiver in one process. The rules are those of
// CLongConnection (engine/peer/longcnn.h): core thread for everything but
// SendData and SetChannelFlags, which the channel's thread may also call.
#include <cstdint>
#include <vector>

#include "engine/peer/longcnn.h"

class ILongCnnPort {
public:
    virtual ~ILongCnnPort() = default;
    virtual bool RegisterBeRequestSink(const tag_st_buf& key, CLongConnectionBeRequestSink* pSink) = 0;
    virtual bool UnregisterBeRequestSink(CLongConnectionBeRequestSink* pSink) = 0;
    virtual bool NewSession(uint64_t uPeer, uint32_t& dwSessionId) = 0;
    virtual bool RemoveSession(uint64_t uPeer, uint32_t dwSessionId) = 0;
    virtual bool FindSession(uint64_t uPeer, uint32_t dwSessionId, tagLongCnnSession** ppSession) = 0;
    virtual bool SetSessionSink(uint64_t uPeer, uint32_t dwSessionId, CLongConnectionSink* pSink) = 0;
    virtual bool SendData(uint64_t uPeer, uint32_t dwSessionId, tagLongCnnSendParam& param, const uint8_t* pData,
                          uint32_t dwLen) = 0;
    virtual bool SetChannelFlags(uint64_t uPeer, uint32_t dwSessionId, uint8_t cRead, uint8_t cWrite) = 0;
    virtual bool RequestHandShake(uint64_t uPeer, uint32_t dwSessionId, const tag_st_buf& data) = 0;
    virtual bool CancelHandShake(uint64_t uPeer, uint32_t dwSessionId) = 0;
    virtual bool AcceptHandShake(uint64_t uPeer, uint32_t dwSessionId) = 0;
};

// The engine's long connection behind the face; never null.
ILongCnnPort* GetLongCnnPort();
// Null restores the engine's. Set before the transfers are made.
void SetLongCnnPort(ILongCnnPort* pPort);

// The send parameters of a file-transfer command to a peer of that form
// (false when the command is not sent to such peers).
bool MakeFileCmdSendParam(uint8_t cmd, bool bCurrent, tagLongCnnSendParam& out);

// Packets and flag changes made while a core-thread call holds its object's
// lock wait here and go out once the lock is released: the channel's thread
// takes the component's lock before the object's, so the core thread must
// not take them the other way round. Flush makes the flag changes (in their
// order) before it sends the packets (in theirs).
class CLongCnnOutbox {
public:
    void Data(const tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen);
    void Flags(uint8_t cRead, uint8_t cWrite);
    void Flush(ILongCnnPort* pPort, uint64_t uPeer, uint32_t dwSessionId);
    bool Empty() const { return m_items.empty(); }

private:
    struct Item {
        bool bFlags = false;
        tagLongCnnSendParam param;
        std::vector<uint8_t> bytes;
        uint8_t cRead = 0, cWrite = 0;
    };
    std::vector<Item> m_items;
};

// Sends to the session now, or into the outbox while one is given.
bool SendOrDefer(CLongCnnOutbox* pDefer, ILongCnnPort* pPort, uint64_t uPeer, uint32_t dwSessionId,
                 tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen);
void FlagsOrDefer(CLongCnnOutbox* pDefer, ILongCnnPort* pPort, uint64_t uPeer, uint32_t dwSessionId, uint8_t cRead,
                  uint8_t cWrite);
