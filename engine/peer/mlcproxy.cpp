/*
 * Turns the application's calls on mini long connections into records for the manager's queue, and
 * passes the manager's events on to the application's sinks. A call that works on a session is
 * resolved to the session's id first, and its arguments are copied into the record, since the work
 * happens later when the message runs. True from such a call therefore means the message was
 * accepted, not that the work succeeded. Queries, SendData, destruction and Uninit call the
 * manager directly, without a record built here. The Fire methods run the other way and call the
 * sink they are given on the caller's thread.
 */
#include "engine/peer/mlcproxy.h"

#include "engine/peer/mlcmgr.h"

namespace {

CZRMiniLongCnnMgr* Mgr() { return GetMiniLongCnnMgr(); }

// The id of a session the application holds; 0 when it is not known.
uint32_t IdOf(IZRMiniLongCnn* pSession) {
    uint32_t sid = 0;
    // Zero is free to mean "not known" because a create record uses id 0 to ask for a new session.
    return Mgr()->FindSessionId(pSession, &sid) ? sid : 0;
}

}  // namespace

// The instance is never deleted, so it stays usable while other static objects are destroyed at
// exit.
CZRMiniLongCnnProxy* CZRMiniLongCnnProxy::GetInstance() {
    // Kept for the process.
    static CZRMiniLongCnnProxy* proxy = new CZRMiniLongCnnProxy;
    return proxy;
}

// The session is not returned here: the sink receives it with its id in OnCreateMiniLongCnn. The
// record holds the bare sink pointer, so the sink must outlive the queued message.
bool CZRMiniLongCnnProxy::CreateMiniLongCnn(uint64_t ullOwnUin, uint32_t dwSID, IZRMiniLongCnnSink* pSink) {
    auto* rec = new tagMiniCreateRecord;
    rec->ullOwnUin = ullOwnUin;
    rec->dwSID = dwSID;
    rec->pSink = pSink;
    return Mgr()->Post(MLC_MSG_CREATE, rec);
}

bool CZRMiniLongCnnProxy::DestroyMiniLongCnn(IZRMiniLongCnn* pSession) { return Mgr()->DestroyMiniLongCnn(pSession); }

bool CZRMiniLongCnnProxy::RequestHandShake(const tagMiniRequestInfo& info) {
    // The lookup comes before the allocation, so an unknown session returns with nothing to free.
    uint32_t sid = IdOf(info.pSession);
    if (!sid) return false;
    auto* rec = new tagMiniRequestRecord;
    rec->dwSID = sid;
    rec->ullPeerUin = info.ullPeerUin;
    rec->dwOwnIP = info.dwOwnIP;
    rec->wSessionType = info.wSessionType;
    rec->strClientTag = info.strClientTag;
    rec->capBlob = info.capBlob;
    rec->strNickname = info.strNickname;
    // The queue owns the record from this call on, even when it refuses it, so it must not be
    // touched or deleted afterwards.
    return Mgr()->Post(MLC_MSG_REQUEST, rec);
}

bool CZRMiniLongCnnProxy::AcceptHandShake(const tagMiniAcceptInfo& info) {
    uint32_t sid = IdOf(info.pSession);
    if (!sid) return false;
    auto* rec = new tagMiniAcceptRecord;
    rec->dwSID = sid;
    rec->dwOwnIP = info.dwOwnIP;
    rec->strClientTag = info.strClientTag;
    rec->capBlob = info.capBlob;
    rec->strNickname = info.strNickname;
    return Mgr()->Post(MLC_MSG_ACCEPT, rec);
}

bool CZRMiniLongCnnProxy::CancelHandShake(const tagMiniCancelRequest& info) {
    uint32_t sid = IdOf(info.pSession);
    if (!sid) return false;
    auto* rec = new tagMiniCancelRecord;
    rec->dwSID = sid;
    rec->info.ullPeerUin = info.ullPeerUin;
    rec->info.dwReason = info.dwReason;
    rec->info.strText = info.strText;
    return Mgr()->Post(MLC_MSG_CANCEL, rec);
}

bool CZRMiniLongCnnProxy::SendMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData,
                                      uint32_t dwLen) {
    uint32_t sid = IdOf(pSession);
    // A null pointer is accepted only with length 0: (nullptr, 0) posts an empty payload,
    // (nullptr, 5) returns false.
    if (!sid || (!pData && dwLen)) return false;
    auto* rec = new tagMiniMsgDataRecord;
    rec->dwSID = sid;
    rec->cChannelCmd = cChannelCmd;
    if (dwLen) rec->data.Assign(pData, dwLen);
    return Mgr()->Post(MLC_MSG_MSGDATA, rec);
}

bool CZRMiniLongCnnProxy::SendCSResult(uint32_t dwSID, uint16_t wCmd, uint32_t dwTimeOut, const uint8_t* pBody,
                                       uint32_t dwLen) {
    // Only id 0 is refused here. Any other id is posted unchecked and looked up when the message
    // runs.
    if (!dwSID || (!pBody && dwLen)) return false;
    auto* rec = new tagMiniResultRecord;
    rec->dwSID = dwSID;
    rec->wCmd = wCmd;
    rec->dwTimeOut = dwTimeOut;
    if (dwLen) rec->body.Assign(pBody, dwLen);
    return Mgr()->Post(MLC_MSG_CSRESULT, rec);
}

bool CZRMiniLongCnnProxy::SendCSResult(IZRMiniLongCnn* pSession, uint16_t wCmd, uint32_t dwTimeOut,
                                       const uint8_t* pBody, uint32_t dwLen) {
    // An unknown session yields id 0, which the other overload refuses, so no check is needed
    // here.
    return SendCSResult(IdOf(pSession), wCmd, dwTimeOut, pBody, dwLen);
}

// dwCallerValue is taken as the session's id.
bool CZRMiniLongCnnProxy::OnSendCSCmdResult(uint32_t dwCallerValue, uint16_t wCmd, const tag_st_buf& request,
                                            const tag_st_buf* pReply, uint8_t cResult) {
    if (wCmd != CMD_CS_MINI_HANDSHAKE) return false;
    if (cResult == 0 && pReply) return SendCSResult(dwCallerValue, wCmd, 0, pReply->pData, pReply->dwLen);
    // Everything but a zero result with a reply lands here, including cResult 0 with a null
    // pReply. The flag 1 marks the body as the original request, not an answer.
    return SendCSResult(dwCallerValue, wCmd, 1, request.pData, request.dwLen);
}

bool CZRMiniLongCnnProxy::OnRecvCSCmd(uint16_t wCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen,
                                      uint64_t ullSenderUin) {
    if (!pData && dwLen) return false;
    auto* rec = new tagMiniRecvCmdRecord;
    rec->wCmd = wCmd;
    rec->wSeq = wSeq;
    rec->ullSenderUin = ullSenderUin;
    if (dwLen) rec->data.Assign(pData, dwLen);
    return Mgr()->Post(MLC_MSG_RECVCSCMD, rec);
}

// The sink takes effect when the message runs, not on return, and must stay alive until then.
bool CZRMiniLongCnnProxy::Init(IZRMiniLongCnnBeRequestSink* pSink) {
    auto* rec = new tagMiniBeRequestSinkRecord;
    rec->pSink = pSink;
    return Mgr()->Post(MLC_MSG_BEREQUEST_SINK, rec);
}

bool CZRMiniLongCnnProxy::Uninit() { return Mgr()->ClearBeRequestSink(); }

bool CZRMiniLongCnnProxy::SendData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData,
                                   uint32_t dwLen) {
    return Mgr()->SendData(pSession, cChannelCmd, pData, dwLen);
}

bool CZRMiniLongCnnProxy::GetSessionType(IZRMiniLongCnn* pSession, uint16_t* pType) {
    return Mgr()->GetSessionType(pSession, pType);
}

bool CZRMiniLongCnnProxy::GetSessionPeerUin(IZRMiniLongCnn* pSession, uint64_t* pUin) {
    return Mgr()->GetSessionPeerUin(pSession, pUin);
}

bool CZRMiniLongCnnProxy::GetPeerContextBuf(IZRMiniLongCnn* pSession, CByteBuffer* pBuf) {
    return Mgr()->GetPeerContextBuf(pSession, pBuf);
}

bool CZRMiniLongCnnProxy::GetSessionByte(IZRMiniLongCnn* pSession, uint8_t* pByte) {
    return Mgr()->GetSessionByte(pSession, pByte);
}

bool CZRMiniLongCnnProxy::GetChannelType(IZRMiniLongCnn* pSession, uint32_t* pType) {
    return Mgr()->GetChannelType(pSession, pType);
}

// ---- callbacks ----

bool CZRMiniLongCnnProxy::FireCreateMiniLongCnn(IZRMiniLongCnn* pSession, IZRMiniLongCnnSink* pSink, uint32_t dwSID) {
    // A null sink is skipped and the result is still true, here and in the other Fire methods, so
    // true does not prove delivery.
    if (pSink) pSink->OnCreateMiniLongCnn(pSession, dwSID);
    return true;
}

bool CZRMiniLongCnnProxy::FireBeRequested(uint32_t dwSID, uint16_t wSessionType, uint64_t ullPeerUin,
                                          IZRMiniLongCnnBeRequestSink* pSink) {
    if (pSink) pSink->OnBeRequested(dwSID, wSessionType, ullPeerUin);
    return true;
}

bool CZRMiniLongCnnProxy::FireRecvMsgData(IZRMiniLongCnn* pSession, uint8_t cChannelCmd, const uint8_t* pData,
                                          uint32_t dwLen, IZRMiniLongCnnSink* pSink) {
    if (pSink) pSink->OnRecvMsgData(pSession, cChannelCmd, pData, dwLen);
    return true;
}

// The unnamed byte is dropped because OnRecvData has no parameter for it, unlike OnRecvMsgData,
// which gets the channel command.
bool CZRMiniLongCnnProxy::FireRecvData(IZRMiniLongCnn* pSession, uint8_t, const uint8_t* pData, uint32_t dwLen,
                                       IZRMiniLongCnnSink* pSink) {
    if (pSink) pSink->OnRecvData(pSession, pData, dwLen);
    return true;
}

bool CZRMiniLongCnnProxy::FireSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg,
                                           IZRMiniLongCnnSink* pSink) {
    if (pSink) pSink->OnSessionEvent(pSession, dwEvent, dwArg);
    return true;
}
