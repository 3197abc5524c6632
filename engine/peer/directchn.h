#pragma once
// The direct UDP channel of the mini long connection. Each side binds a UDP
// socket before the handshake and announces its address; after acceptance
// both fire tests at each other's address until one side's test is answered
// (hole punching). The connector punches on its own socket and, connected,
// hands socket and peer address to the channel, which then carries the
// session's commands and data in direct packs. Long-connection thread (asserted
// at Connect, Send, Close and the connector's timer).
#include <cstdint>
#include <vector>

#include "engine/core/dupfilter.h"
#include "engine/net/cscodec.h"
#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcchannel.h"
#include "engine/peer/reliablesender.h"

// A direct pack; the body points into the bytes it was read from (or is
// about to be written from) and is valid only as long as they are.
struct tagDirectPack : tag_pt_obj {
    static constexpr uint8_t kStart = 0x05;
    static constexpr uint8_t kEnd = 0x03;
    static tagDirectPack* CreateInstance() { return new tagDirectPack; }

    uint8_t cStart = kStart;
    uint16_t wLen = 0;  // the whole pack, start and end bytes included
    uint8_t cVersion = 0;
    uint32_t dwSID = 0;
    uint8_t cCmd = 0;
    uint16_t wSeq = 0;               // commands 1 to 5 and 11 to 14
    uint16_t wCId = 0;               // commands 1 to 5
    const uint8_t* pBody = nullptr;  // commands 11 to 14 and 21
    uint32_t dwBodyLen = 0;
    uint8_t cEnd = kEnd;
};

class CDirectPackCodec : public CCmdCodecBase<tagDirectPack, tagDirectPack> {
public:
    // Fills in the markers, version and length of a pack to send.
    static void Complete(tagDirectPack& pack);
    bool DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagDirectPack* pPack);

protected:
    bool EncodeBody() override;
    bool DecodeBody(tagDirectPack* pRq) override;
};

// What the connector and the channel share: the pack's fields and their
// sending.
class CZRDirectBase {
public:
    CZRDirectBase();
    virtual ~CZRDirectBase();

    void SetIds(uint32_t dwSID, uint16_t wCId, uint64_t ullPeerUin, uint64_t ullOwnUin);
    uint32_t GetSID() const { return m_dwSID; }
    uint16_t GetCId() const { return m_wCId; }

    bool SendPRETEST(const CZRTargetInfo& to);
    bool SendTEST(const CZRTargetInfo& to);
    bool SendTEST(const CZRTargetInfo& to, uint16_t wSeq, uint16_t wCId);
    bool SendRETEST(const CZRTargetInfo& to, uint16_t wSeq, uint16_t wCId);

protected:
    // Sends one encoded pack (reliably: repeated until acknowledged).
    virtual bool SendPack(const CZRTargetInfo& to, const tagDirectPack& pack, const CByteBuffer& bytes,
                          bool bReliable) = 0;
    uint16_t NextSeq(uint8_t cCmd) { return m_seqs.GetNextSeq(uint16_t(m_ullPeerUin), cCmd); }
    // Builds, encodes and sends a punching command (1 to 3).
    bool SendTestCmd(const char* pszName, const CZRTargetInfo& to, uint8_t cCmd, uint16_t wSeq, uint16_t wCId,
                     bool bReliable);

    uint64_t m_ullPeerUin = 0;
    uint64_t m_ullOwnUin = 0;
    uint32_t m_dwSID = 0;
    uint16_t m_wCId = MINI_CID_ANSWERING;
    CCmdSeqFilter m_seqs;
    CDirectPackCodec m_codec;
};

// Punches on its own socket; connected, it gives the socket up.
class CZRDirectConnectorUDP : public IZRMiniConnector,
                              public CZRDirectBase,
                              public VZRLongCnnReliableSenderTimeOutCallBackSafe,
                              public IZRUDPSinkSafe,
                              public CTimerSinkSafe {
public:
    enum : uint32_t { kStateNew = 0, kStateBound = 1, kStateTargetSent = 2, kStateConnected = 3, kStateFailed = 4 };
    static constexpr uint32_t kBindTimeoutMs = 10000;
    static constexpr uint8_t kRetries = 10;
    static constexpr uint8_t kInterval = 3;
    // How long a connecting answer from an address the handshake did not
    // name waits for one from a named address (the queue's timers count
    // whole seconds: until the next second of its clock).
    static constexpr uint32_t kReflexiveGraceMs = 1000;

    CZRDirectConnectorUDP() = default;
    ~CZRDirectConnectorUDP() override;

    // Binds the socket; the local address comes back.
    bool Open(uint32_t* pIP, uint16_t* pPort);
    // Starts punching towards the other side's announced address. Tests of
    // this session are answered to the address they came from: behind an
    // address translator that changes ports the peer speaks from one the
    // handshake could not name (a peer-reflexive source, logged once). The
    // named addresses (the announced one and those added with AllowSource)
    // are preferred: a connecting answer from another address waits
    // kReflexiveGraceMs for one from them, and connects at once only when
    // the session's traffic already comes from it (the peer connected there).
    bool SendTarget(uint32_t dwIP, uint16_t wPort);
    // A further address the peer may speak from (its address as the server
    // saw it, in front of a NAT that keeps ports); before or after SendTarget.
    void AllowSource(uint32_t dwIP, uint16_t wPort);
    bool IsAllowedSource(const CZRTargetInfo& from) const;
    uint32_t GetState() const { return m_dwState; }

    // IZRUDPSink
    void OnCreate(int nError, uint32_t dwAddr, uint16_t wPort) override;
    void OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) override;
    void OnClose() override;
    // VZRLongCnnReliableSenderTimeOutCallBack
    void OnTimeOut(CLongCnnReliableSenderBase* pSender, uint16_t wCmd, uint8_t cSubType, uint16_t wSeq) override;
    void OnTimer(uint32_t dwTimerId) override;

protected:
    bool SendPack(const CZRTargetInfo& to, const tagDirectPack& pack, const CByteBuffer& bytes,
                  bool bReliable) override;

private:
    // pData, dwLen: the datagram the pack was read from.
    void Process(const tagDirectPack& pack, const CZRTargetInfo& from, const uint8_t* pData, uint32_t dwLen);
    // A connecting answer (TEST on the answering side, RETEST on the calling side).
    void Answered(const CZRTargetInfo& from, bool bNamed);
    // pFirst: a datagram of the session the channel takes as its first (null: none).
    void Connected(CZRTargetInfo from, const uint8_t* pFirst = nullptr, uint32_t dwFirstLen = 0);
    void Fail(uint32_t dwError);
    void DropCache();

    uint32_t m_dwState = kStateNew;
    CUDPSocket* m_pSocket = nullptr;
    CLongCnnReliableUdpSender* m_pSender = nullptr;
    // The addresses the handshake named for the peer.
    std::vector<CZRTargetInfo> m_sources;
    uint32_t m_dwLocalIP = 0;
    uint16_t m_wLocalPort = 0;
    bool m_bBindReported = false;
    int m_nBindError = 0;
    // A pack that came before this side knew its target, with its source.
    CByteBuffer m_cached;
    CZRTargetInfo m_cachedFrom;
    // A connecting answer from a peer-reflexive source, waiting for the grace.
    CZRTargetInfo m_reflexive;
    bool m_bReflexiveLogged = false;
};

// Made as CWeakFinal<T> (its connector and socket report through its safe faces).
class CZRMiniLongCnnDirectChn : public IZRMiniLongCnnChn, public CZRDirectBase, public IZRMiniConnectorSinkSafe {
public:
    enum : uint32_t { kStateNew = 0, kStatePrepared = 1, kStateConnecting = 2, kStateConnected = 3, kStateClosed = 4 };

    ~CZRMiniLongCnnDirectChn() override;

    bool SetSink(IZRMiniLongCnnChnSink* pSink) override {
        m_sink.Reset(pSink);
        return pSink != nullptr;
    }
    void ClearSink() override { m_sink.Reset(nullptr); }
    uint32_t GetState() const { return m_dwState; }
    uint32_t GetChannelID() const { return m_dwChannelID; }

protected:
    CPeerSinkRef<IZRMiniLongCnnChnSink> m_sink;
    uint32_t m_dwChannelID = 0;
    uint32_t m_dwState = kStateNew;
};

class CZRMiniLongCnnUDPDirectChn : public CZRMiniLongCnnDirectChn, public IZRUDPSinkSafe {
public:
    static constexpr uint8_t kRetries = 5;
    static constexpr uint8_t kInterval = 3;

    CZRMiniLongCnnUDPDirectChn();
    ~CZRMiniLongCnnUDPDirectChn() override;

    bool PreConnect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig, uint32_t* pIP,
                    uint16_t* pPort) override;
    bool Connect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig) override;
    bool Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) override;
    bool SendChannelCmd(uint8_t cCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen, bool bReliable) override;
    bool Close() override;
    bool OnRecvPacket(uint32_t dwLen, const uint8_t* pData, uint32_t dwIP, uint16_t wPort) override;

    // IZRMiniConnectorSink
    void OnConnectFinish(uint32_t dwError, uint32_t dwConnID, tagMiniConnectResult& result) override;
    // IZRUDPSink (the socket taken from the connector)
    void OnCreate(int nError, uint32_t dwAddr, uint16_t wPort) override;
    void OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) override;
    void OnClose() override;

    const CZRTargetInfo& GetPeerAddr() const { return m_peer; }
    CZRDirectConnectorUDP* GetConnector() const { return m_pConnector; }

protected:
    bool SendPack(const CZRTargetInfo& to, const tagDirectPack& pack, const CByteBuffer& bytes,
                  bool bReliable) override;

private:
    void TakeSocket(tagMiniConnectResult& result);
    void DestroyConnector();
    void CloseSocket();
    void Deliver(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen);

    CZRDirectConnectorUDP* m_pConnector = nullptr;
    CUDPSocket* m_pSocket = nullptr;
    CLongCnnReliableUdpSender* m_pSender = nullptr;
    CZRTargetInfo m_peer;
    // Repeats of delivered commands (their answers are sent again all the same).
    CCmdSeqFilter m_recvFilter;
    CMiniReaper m_reaper;
};
