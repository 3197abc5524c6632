#pragma once
// The channel side of a long connection: the send parameters and receive
// information of its packets, the channel interface CLongConnection drives
// (CTCPRelayChannel is the one kind) and the sink the channel reports to.
#include <cstdint>

#include "engine/base/records.h"

#pragma pack(push, 1)
// Passed with every packet to send (13 bytes). The channel writes the
// sequence it used back when it took one from its counter.
struct tagLongCnnSendParam {
    uint16_t wCmd = 0;       // packet type: 1 plain stream, 15 face list, 17 old peers, 43 reliable, 45 plain
    uint16_t wSeq = 0;       // 0: the next counter value
    uint8_t cSubCmd = 0;
    uint8_t cReserved5 = 0;  // always sent as 0
    uint8_t cReliable = 0;
    uint8_t cFlag7 = 0;      // set by the old-form senders when copies are given
    uint8_t cSeqGiven = 0;
    uint8_t cCopies = 2;     // copies, retries and interval are for UDP senders
    uint8_t cRetries = 4;
    uint8_t cInterval = 2;   // seconds
    uint8_t cReserved12 = 0;
};
#pragma pack(pop)
static_assert(sizeof(tagLongCnnSendParam) == 13, "tagLongCnnSendParam is 13 bytes");

// Handed with every received packet: taken from its direct header; all zero
// when the channel works without the header (service 4000).
struct tagLongCnnRecvInfo {
    uint32_t dwReserved = 0;
    uint16_t wSeq = 0;
    uint16_t wCmd = 0;
    uint8_t cSubCmd = 0;
};

class CLongCnnChn;

// What a channel reports (implemented by CLongConnection). OnConnect and
// OnClose may come on the channel's thread; OnChannelEvent and OnRecv
// always do.
class CLongCnnChnSink {
public:
    virtual ~CLongCnnChnSink() = default;
    virtual void OnConnect(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, bool bSuccess) = 0;
    virtual void OnClose(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) = 0;
    virtual void OnChannelEvent(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn) = 0;
    virtual void OnRecv(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, const tagLongCnnRecvInfo& info,
                        const uint8_t* pData, uint32_t dwLen) = 0;
    // The applying side got its room (address in network order): the peer
    // is to be told with the relay-room notice. Channel thread.
    virtual void OnRoomApplied(uint64_t uPeerUin, uint32_t dwSessionId, CLongCnnChn* pChn, uint32_t dwRoomIP,
                               uint16_t wRoomPort, uint32_t dwRoomNo) = 0;
};

enum : uint32_t { LONGCNN_CHN_KIND_TCP_RELAY = 8 };

class CLongCnnChn {
public:
    virtual ~CLongCnnChn() = default;
    virtual uint32_t GetKind() const = 0;
    virtual void SetSink(CLongCnnChnSink* pSink) = 0;
    // True when every byte was taken.
    virtual bool Send(tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen) = 0;
    // What the channel's poll waits for.
    virtual bool SetFlags(uint8_t cWatchRead, uint8_t cWatchWrite) = 0;
};

// Start parameters of a channel.
struct tagLongCnnChnParam {
    uint32_t dwRoomIP = 0;     // network order
    uint16_t wRoomPort = 0;
    uint32_t dwRoomNo = 0;
    tag_st_buf bufRoomKey;
    tag_st_buf bufSignature;
    uint32_t dwServiceNo = 0;
    uint16_t wPeerClientVer = 0;
    uint32_t dwPeerIP = 0;
    uint8_t cActive = 0;       // 1: sends hire
    uint8_t cApply = 0;        // 1: applies for the room
    uint64_t uPeerUin = 0;
    tag_st_buf bufFeatureKey;
    uint32_t dwSessionId = 0;
    uint16_t wPeerLongCnnVer = 0;
    uint64_t uSelfUin = 0;     // written into every relay packet
};
