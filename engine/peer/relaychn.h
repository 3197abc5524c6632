#pragma once
// The relay channels of the mini long connection. For each relay server the
// smart channel starts a channel over UDP or TCP: its connector reaches the
// relay and enters the session's room with the room key; the relay answers
// with a connection id, the channel takes the connector's socket over and
// carries channel commands and data in relay packets, which the relay
// forwards to the other member of the room. Long-connection thread (asserted
// at the connectors' and the channel's Connect, Send, Close and timers).
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/core/dupfilter.h"
#include "engine/net/cscodec.h"
#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcchannel.h"
#include "engine/peer/reliablesender.h"

// Body types (the packet's command).
enum : uint16_t {
    RELAY_CMD_ENTER_ROOM = 4,
    RELAY_CMD_DATA = 5,
    RELAY_CMD_CLOSED = 6,
    RELAY_CMD_PAYLOAD = 8,
};

// A relay packet; the body points into the bytes it was read from (or is
// about to be written from).
struct tagRelayPack : tag_pt_obj {
    static constexpr uint8_t kStart = 0x02;
    static constexpr uint8_t kEnd = 0x03;
    static constexpr uint32_t kHeadAndEnd = 18;
    static tagRelayPack* CreateInstance() { return new tagRelayPack; }

    uint8_t cStart = kStart;
    uint16_t wLen = 0;  // body + 18
    uint16_t wVersion = 1;
    uint16_t wCmd = 0;
    uint16_t wSeq = 0;
    uint64_t ullSender = 0;  // the sender's own account number
    const uint8_t* pBody = nullptr;
    uint32_t dwBodyLen = 0;
    uint8_t cEnd = kEnd;
};

// The body of a relay packet; the layout follows cType (the packet's command).
struct tagRelayBody : tag_pt_obj {
    static tagRelayBody* CreateInstance() { return new tagRelayBody; }

    uint16_t cType = 0;
    // Type 4 from a client: room key (20 bytes), peer, session id, session type.
    const uint8_t* pRoomKey = nullptr;
    uint32_t dwRoomKeyLen = 0;
    uint64_t ullPeerUin = 0;  // types 4, 5 and 6
    uint32_t dwSID = 0;       // type 4 (both forms)
    uint16_t wSessionType = 0;
    // Type 4 from the relay: connection id, account number, session id, result.
    uint32_t dwConnID = 0;  // also types 5 and 6
    uint64_t ullUin = 0;
    uint8_t cResult = 0;
    // Type 5: channel command and payload; type 8: payload.
    uint8_t cChannelCmd = 0;
    const uint8_t* pPayload = nullptr;
    uint32_t dwPayloadLen = 0;
    // Type 6.
    uint8_t cReason = 0;
};

class CRelayHeadCodec : public CCmdCodecBase<tagRelayPack, tagRelayPack> {
public:
    bool DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagRelayPack* pPack);

protected:
    bool EncodeBody() override;
    bool DecodeBody(tagRelayPack* pRq) override;
};

// Encodes the client's forms (type 4 is the room entry) and decodes the
// relay's (type 4 is its answer).
class CRelayBodyCodec : public CCmdCodecBase<tagRelayBody, tagRelayBody> {
public:
    // The destination's cType says how to read.
    bool DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagRelayBody* pBody);

protected:
    bool EncodeBody() override;
    bool DecodeBody(tagRelayBody* pRq) override;
};

// Both codecs together: a whole packet written (body first, then the head
// around it) or read.
class CRelayPacketCoder {
public:
    enum Result { kOk = 0, kBodyFailed, kHeadFailed };
    Result Encode(uint16_t wCmd, uint16_t wSeq, uint64_t ullSender, tagRelayBody& body, CByteBuffer& out);
    Result Decode(const uint8_t* pData, uint32_t dwLen, tagRelayPack& pack, tagRelayBody& body);

private:
    CRelayHeadCodec m_head;
    CRelayBodyCodec m_body;
};

// What a connector presents to enter the room.
struct tagRelayRoomData {
    uint32_t dwSID = 0;
    uint16_t wSessionType = 0;
    uint64_t ullPeerUin = 0;
    uint64_t ullOwnUin = 0;
    CByteBuffer roomKey;
};

class CZRRelayConnector : public IZRMiniConnector {
public:
    ~CZRRelayConnector() override = default;
    virtual bool Connect(uint32_t dwRelayIP, uint16_t wRelayPort, const tagRelayRoomData& room) = 0;
    uint32_t GetConnID() const { return m_dwConnID; }

protected:
    // Sends the room entry; false when it cannot be sent.
    bool EnterRoom();
    // Sends one whole packet.
    virtual bool SendPacket(const tagRelayPack& head, const CByteBuffer& bytes) = 0;
    // The relay's answer to the room entry: true when it was one.
    bool OnAnswer(const uint8_t* pData, uint32_t dwLen, uint8_t* pResult);
    void Report(uint32_t dwError, tagMiniConnectResult& result);
    void Report(uint32_t dwError);
    // A new attempt at a relay for a room.
    void Begin(uint32_t dwRelayIP, uint16_t wRelayPort, const tagRelayRoomData& room);
    // The answer's result: refused (logged with the format, error 3 reported)
    // or admitted, the relay's address put into the result.
    bool Admitted(const char* pszModule, const char* pszRefusedFormat, uint8_t cResult, tagMiniConnectResult& result);

    tagRelayRoomData m_room;
    CZRTargetInfo m_relay;
    uint32_t m_dwConnID = 0;
    CCmdSeqFilter m_seqs;
    CRelayPacketCoder m_coder;
    bool m_bReported = false;
};

class CZRRelayConnectorUDP : public CZRRelayConnector,
                             public IZRUDPSinkSafe,
                             public VZRLongCnnReliableSenderTimeOutCallBackSafe,
                             public CTimerSinkSafe {
public:
    static constexpr uint32_t kConnectTimeoutMs = 10000;
    static constexpr uint8_t kRetries = 10;
    static constexpr uint8_t kInterval = 3;

    ~CZRRelayConnectorUDP() override;
    bool Connect(uint32_t dwRelayIP, uint16_t wRelayPort, const tagRelayRoomData& room) override;

    void OnCreate(int nError, uint32_t dwAddr, uint16_t wPort) override;
    void OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) override;
    void OnClose() override;
    void OnTimeOut(CLongCnnReliableSenderBase* pSender, uint16_t wCmd, uint8_t cSubType, uint16_t wSeq) override;
    void OnTimer(uint32_t dwTimerId) override;

protected:
    bool SendPacket(const tagRelayPack& head, const CByteBuffer& bytes) override;

private:
    CUDPSocket* m_pSocket = nullptr;
    CLongCnnReliableUdpSender* m_pSender = nullptr;
    int m_nBindError = -1;
};

class CZRRelayConnectorTCP : public CZRRelayConnector,
                             public IZRConnectTCPSinkSafe,
                             public IZRTCPSinkSafe,
                             public CTimerSinkSafe {
public:
    static constexpr uint32_t kConnectTimeoutMs = 10000;
    static constexpr uint32_t kAnswerTimeoutMs = 20000;
    // Relay packets cut at their 16-bit big-endian length field.
    static constexpr tagMLFramingParam kFraming{1, 6, 1, 0};

    ~CZRRelayConnectorTCP() override;
    bool Connect(uint32_t dwRelayIP, uint16_t wRelayPort, const tagRelayRoomData& room) override;

    void OnConnected(int nError, IZRTCP* pSocket) override;
    void OnCanSend() override {}
    void OnRecv(int nError, uint32_t dwLen, const uint8_t* pData) override;
    void OnClose() override;
    void OnTimer(uint32_t dwTimerId) override;

protected:
    bool SendPacket(const tagRelayPack& head, const CByteBuffer& bytes) override;

private:
    CConnectTCPSocket* m_pConnecting = nullptr;
    IZRTCP* m_pSocket = nullptr;
};

// Made as CWeakFinal<T> (its connector and socket report through its safe faces).
class CZRMiniLongCnnRelayChn : public IZRMiniLongCnnChn, public IZRMiniConnectorSinkSafe {
public:
    ~CZRMiniLongCnnRelayChn() override;

    bool SetSink(IZRMiniLongCnnChnSink* pSink) override {
        m_sink.Reset(pSink);
        return pSink != nullptr;
    }
    void ClearSink() override { m_sink.Reset(nullptr); }
    bool Connect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig) override;
    bool Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) override;
    bool SendChannelCmd(uint8_t cCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen, bool bReliable) override;
    bool Close() override;
    bool PreConnect(const tagMiniChnTarget&, CZRMiniLongCnnConfig*, uint32_t*, uint16_t*) override { return false; }

    void OnConnectFinish(uint32_t dwError, uint32_t dwConnID, tagMiniConnectResult& result) override;

    uint32_t GetConnID() const { return m_dwConnID; }
    uint32_t GetChannelID() const { return m_dwChannelID; }
    bool IsConnected() const { return m_bConnected; }

protected:
    virtual const char* Module() const = 0;
    virtual CZRRelayConnector* CreateConnector() = 0;
    virtual void TakeSocket(tagMiniConnectResult& result) = 0;
    virtual void CloseSocket() = 0;
    virtual bool RawSend(const tagMiniChnSendParam& param, const CByteBuffer& bytes) = 0;
    void DestroyConnector();
    // A decoded packet from the relay: automatic answer and delivery.
    void AutoReply(const tagRelayPack& pack, const tagRelayBody& body);
    void Deliver(const tagRelayBody& body);
    void PeerClosed();

    CPeerSinkRef<IZRMiniLongCnnChnSink> m_sink;
    CZRRelayConnector* m_pConnector = nullptr;
    uint64_t m_ullPeerUin = 0;
    uint64_t m_ullOwnUin = 0;
    uint32_t m_dwSID = 0;
    uint32_t m_dwConnID = 0;
    uint32_t m_dwChannelID = 0;
    bool m_bConnected = false;
    CCmdSeqFilter m_seqs;
    CRelayPacketCoder m_coder;
    CMiniReaper m_reaper;
};

class CZRMiniLongCnnUDPRelayChn : public CZRMiniLongCnnRelayChn,
                                  public IZRUDPSinkSafe,
                                  public VZRLongCnnReliableSenderTimeOutCallBackSafe {
public:
    static constexpr int kBufferSize = 65536;
    static constexpr uint8_t kRetries = 5;
    static constexpr uint8_t kInterval = 3;

    ~CZRMiniLongCnnUDPRelayChn() override;
    bool OnRecvPacket(uint32_t dwLen, const uint8_t* pData, uint32_t dwIP, uint16_t wPort) override;

    void OnCreate(int, uint32_t, uint16_t) override {}
    void OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) override;
    void OnClose() override;
    void OnTimeOut(CLongCnnReliableSenderBase* pSender, uint16_t wCmd, uint8_t cSubType, uint16_t wSeq) override;

    // The port of the socket taken over (0 before).
    uint16_t LocalPort() const;

protected:
    const char* Module() const override { return "MiniLongCnn:UDPRelayChn"; }
    CZRRelayConnector* CreateConnector() override;
    void TakeSocket(tagMiniConnectResult& result) override;
    void CloseSocket() override;
    bool RawSend(const tagMiniChnSendParam& param, const CByteBuffer& bytes) override;

private:
    CUDPSocket* m_pSocket = nullptr;
    CLongCnnReliableUdpSender* m_pSender = nullptr;
    CZRTargetInfo m_relay;
    // Repeats of (peer, packet command, sequence) within the last minute.
    CCmdSeqFilter m_recvFilter;
};

class CZRMiniLongCnnTCPRelayChn : public CZRMiniLongCnnRelayChn, public IZRTCPSinkSafe {
public:
    static constexpr int kBufferSize = 16384;
    // What may wait for a peer (or relay) that does not read: beyond it the
    // channel fails as if its socket had closed.
    static constexpr size_t kMaxQueuedBytes = 2 * 1024 * 1024;

    ~CZRMiniLongCnnTCPRelayChn() override;
    bool OnRecvPacket(uint32_t, const uint8_t*, uint32_t, uint16_t) override { return false; }

    void OnCanSend() override;
    void OnRecv(int nError, uint32_t dwLen, const uint8_t* pData) override;
    void OnClose() override;

    size_t QueuedCount() const { return m_queue.size(); }
    size_t QueuedBytes() const { return m_dwQueuedBytes; }

protected:
    const char* Module() const override { return "MiniLongCnn:TCPRelayChn"; }
    CZRRelayConnector* CreateConnector() override;
    void TakeSocket(tagMiniConnectResult& result) override;
    void CloseSocket() override;
    bool RawSend(const tagMiniChnSendParam& param, const CByteBuffer& bytes) override;

private:
    struct Queued {
        uint16_t wType;
        uint16_t wSeq;
        CByteBuffer bytes;
    };
    bool SendWhole(const CByteBuffer& bytes);
    void PopQueued();
    // The queue is full: the socket goes and the close is reported on a later pass.
    void FailQueueFull(size_t dwMore);

    IZRTCP* m_pSocket = nullptr;
    std::deque<Queued> m_queue;
    size_t m_dwQueuedBytes = 0;
    CMiniLater m_later;
};
