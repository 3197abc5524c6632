#pragma once
// CZRMiniLongCnnProxy: the application's only way into the mini long
// connection. Requests copy their arguments into a record that is posted to
// the manager on the long-connection thread; the sink detach, the buffered
// send and the getters call the manager at once on the caller's thread; the
// callback operations forward the manager's and the sessions' calls to the
// application's sinks (on the long-connection thread, except the queue-full
// event, which SendData reports on its caller's thread).
//
// Handshakes go out as client/server command 436 with the session id as the
// command's caller value, through the engine's bridge (CMiniCSBridge, beside
// the manager), not through the application; its outcome comes back through
// SendCSResult (or OnSendCSCmdResult, which turns the engine's result code
// into it). A handshake that arrives as a system message of sub-type 193 is
// handed to OnRecvCSCmd together with the system message's sender, by the
// bridge.
#include <cstdint>

#include "engine/base/records.h"
#include "engine/peer/mlcsession.h"

struct tagMiniRequestInfo {
    IZRMiniLongCnn* pSession = nullptr;
    uint64_t ullPeerUin = 0;
    uint32_t dwOwnIP = 0;  // IPv4, network order
    uint16_t wSessionType = 0;
    tag_st_stru16 strClientTag;
    CByteBuffer capBlob;
    tag_st_stru16 strNickname;
};

struct tagMiniAcceptInfo {
    IZRMiniLongCnn* pSession = nullptr;
    uint32_t dwOwnIP = 0;
    tag_st_stru16 strClientTag;
    CByteBuffer capBlob;
    tag_st_stru16 strNickname;
};

struct tagMiniCancelRequest {
    IZRMiniLongCnn* pSession = nullptr;
    uint64_t ullPeerUin = 0;
    // 0 refuses a ringing call (or a busy callee), 3 hangs up before the
    // connection stands, 4 once connected.
    uint32_t dwReason = 0;
    tag_st_stru16 strText;
};

// The Fire calls (IMiniLongCnnEvents) are the manager's way back to the
// application's sinks.
class IZRMiniLongCnnProxy : public IMiniLongCnnEvents {
public:
    virtual ~IZRMiniLongCnnProxy() = default;
    virtual bool CreateMiniLongCnn(uint64_t ullOwnUin, uint32_t dwSID, IZRMiniLongCnnSink* pSink) = 0;
    virtual bool DestroyMiniLongCnn(IZRMiniLongCnn* pSession) = 0;
    virtual bool RequestHandShake(const tagMiniRequestInfo& info) = 0;
    virtual bool AcceptHandShake(const tagMiniAcceptInfo& info) = 0;
    virtual bool CancelHandShake(const tagMiniCancelRequest& info) = 0;
    virtual bool SendMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual bool SendCSResult(IZRMiniLongCnn* pSession, uint16_t wCmd, uint32_t dwTimeOut, const uint8_t* pBody,
                              uint32_t dwLen) = 0;
    // ullSenderUin: the account the system message came from.
    virtual bool OnRecvCSCmd(uint16_t wCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen,
                             uint64_t ullSenderUin) = 0;
    virtual bool Init(IZRMiniLongCnnBeRequestSink* pSink) = 0;
    virtual bool Uninit() = 0;
    virtual bool SendData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) = 0;
    virtual bool GetSessionType(IZRMiniLongCnn* pSession, uint16_t* pType) = 0;
    virtual bool GetSessionPeerUin(IZRMiniLongCnn* pSession, uint64_t* pUin) = 0;
    virtual bool GetPeerContextBuf(IZRMiniLongCnn* pSession, CByteBuffer* pBuf) = 0;
    virtual bool GetSessionByte(IZRMiniLongCnn* pSession, uint8_t* pByte) = 0;
    virtual bool GetChannelType(IZRMiniLongCnn* pSession, uint32_t* pType) = 0;
};

class CZRMiniLongCnnProxy : public IZRMiniLongCnnProxy, public IMiniHandShakeIn {
public:
    static CZRMiniLongCnnProxy* GetInstance();

    bool CreateMiniLongCnn(uint64_t ullOwnUin, uint32_t dwSID, IZRMiniLongCnnSink* pSink) override;
    bool DestroyMiniLongCnn(IZRMiniLongCnn* pSession) override;
    bool RequestHandShake(const tagMiniRequestInfo& info) override;
    bool AcceptHandShake(const tagMiniAcceptInfo& info) override;
    bool CancelHandShake(const tagMiniCancelRequest& info) override;
    bool SendMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) override;
    bool SendCSResult(IZRMiniLongCnn* pSession, uint16_t wCmd, uint32_t dwTimeOut, const uint8_t* pBody,
                      uint32_t dwLen) override;
    bool OnRecvCSCmd(uint16_t wCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen,
                     uint64_t ullSenderUin) override;
    bool Init(IZRMiniLongCnnBeRequestSink* pSink) override;
    bool Uninit() override;
    bool SendData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) override;
    bool GetSessionType(IZRMiniLongCnn* pSession, uint16_t* pType) override;
    bool GetSessionPeerUin(IZRMiniLongCnn* pSession, uint64_t* pUin) override;
    bool GetPeerContextBuf(IZRMiniLongCnn* pSession, CByteBuffer* pBuf) override;
    bool GetSessionByte(IZRMiniLongCnn* pSession, uint8_t* pByte) override;
    bool GetChannelType(IZRMiniLongCnn* pSession, uint32_t* pType) override;
    bool FireCreateMiniLongCnn(IZRMiniLongCnn* pSession, IZRMiniLongCnnSink* pSink, uint32_t dwSID) override;
    bool FireBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin,
                         IZRMiniLongCnnBeRequestSink* pSink) override;
    bool FireRecvMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen,
                         IZRMiniLongCnnSink* pSink) override;
    bool FireRecvData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen,
                      IZRMiniLongCnnSink* pSink) override;
    bool FireSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg,
                          IZRMiniLongCnnSink* pSink) override;

    // The outcome of a command 436 sent for a session (its id as the caller
    // value), as the engine reports it: code 0 with the reply body, 1 timed
    // out, 2 not sent. Anything but a reply is the time-out of the
    // handshake that was sent, so the session reports it at once.
    bool OnSendCSCmdResult(uint32_t dwCallerValue, uint16_t wCmd, const tag_st_buf& request, const tag_st_buf* pReply,
                           uint8_t cResult) override;
    bool SendCSResult(uint32_t dwSID, uint16_t wCmd, uint32_t dwTimeOut, const uint8_t* pBody, uint32_t dwLen);

private:
    CZRMiniLongCnnProxy() = default;
};

inline IZRMiniLongCnnProxy* GetMiniLongCnnProxy() { return CZRMiniLongCnnProxy::GetInstance(); }
