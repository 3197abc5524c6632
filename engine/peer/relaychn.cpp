/*
 * Carries a call's packets through a relay server, over UDP or TCP. A channel's Connect makes a
 * connector, which opens a socket, asks the relay to enter the room and reports the outcome once
 * through OnConnectFinish; on success the channel takes the socket out of the result and goes on
 * without the connector. Send then wraps a payload in a body and a head and gives the bytes to
 * RawSend, while received packets are decoded, answered by AutoReply where the command calls for
 * it, and delivered to the channel's sink. Connectors and TCP sockets that may still be on the
 * call stack go to the reaper instead of being deleted on the spot.
 */
#include "engine/peer/relaychn.h"

#include <sys/socket.h>

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/peer/mlcqueue.h"

namespace {

constexpr const char* kConnModule = "MiniLongCnn:RelayConnector";
constexpr const char* kUdpConnModule = "MiniLongCnn:RelayConnectorUDP";
constexpr const char* kTcpConnModule = "MiniLongCnn:RelayConnectorTCP";
constexpr const char* kChnModule = "MiniLongCnn:RelayChn";

// Ids start at 1 because KillTimer takes 0 as "all timers of this sink", which the connectors'
// destructors rely on.
constexpr uint32_t kTimerConnect = 1;
constexpr uint32_t kTimerAnswer = 2;
constexpr uint32_t kTimerEnter = 3;

// The log formats use %lu, and a variadic call does not widen a uint32_t to unsigned long by
// itself.
unsigned long UL(uint32_t v) { return (unsigned long)v; }

}  // namespace

// ---- codecs ----

bool CRelayHeadCodec::DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagRelayPack* pPack) {
    if (!pPack) return false;
    return DecodeInto(pData, dwLen, pPack, nullptr);
}

// DecodeBody reads the fields in this same order and width, so the two must change together.
// Before the body stand 1+2+2+2+2+8 = 17 bytes, and cEnd adds one after it.
bool CRelayHeadCodec::EncodeBody() {
    const tagRelayPack& p = *m_pRq;
    CCommPack& w = *m_pWriter;
    return w.AddByte(p.cStart) && w.AddWord(p.wLen, true) && w.AddWord(p.wVersion, true) && w.AddWord(p.wCmd, true) &&
           w.AddWord(p.wSeq, true) && w.AddQWord(p.ullSender, true) && w.AddBuf(p.pBody, p.dwBodyLen) &&
           w.AddByte(p.cEnd);
}

bool CRelayHeadCodec::DecodeBody(tagRelayPack*) {
    tagRelayPack& p = *m_pRs;
    CCommPack& r = *m_pReader;
    // Cleared first, so that a decode that fails halfway leaves no body pointer from an earlier
    // packet.
    p.pBody = nullptr;
    p.dwBodyLen = 0;
    bool ok = r.GetByte(p.cStart) && r.GetWord(p.wLen, true) && r.GetWord(p.wVersion, true) &&
              r.GetWord(p.wCmd, true) && r.GetWord(p.wSeq, true) && r.GetQWord(p.ullSender, true);
    if (ok) {
        // A length too small for the head leaves the rest of the datagram as the body.
        uint32_t n = p.wLen > 17 ? p.wLen - tagRelayPack::kHeadAndEnd : r.GetBufferByteLeft();
        const uint8_t* body = nullptr;
        ok = r.GetBufPtr(body, int(n)) && r.GetByte(p.cEnd);
        if (ok) {
            // The body is a pointer handed out by the reader, not a copy, so it is good only as
            // long as the bytes being read. An empty body becomes null instead of a pointer to the
            // end byte.
            p.pBody = n ? body : nullptr;
            p.dwBodyLen = n;
        }
    }
    if (!ok) BrokenCodec();
    return ok;
}

// The body bytes do not say what type they are: cType must be set from the head's command before
// this call, as CRelayPacketCoder::Decode does.
bool CRelayBodyCodec::DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagRelayBody* pBody) {
    if (!pBody) return false;
    return DecodeInto(pData, dwLen, pBody, nullptr);
}

bool CRelayBodyCodec::EncodeBody() {
    const tagRelayBody& b = *m_pRq;
    CCommPack& w = *m_pWriter;
    switch (b.cType) {
        // This is the request's layout. The relay's answer to the same command has other fields,
        // which DecodeBody reads, so the two cases are not mirror images.
        case RELAY_CMD_ENTER_ROOM:
            return w.AddBuf(b.pRoomKey, b.dwRoomKeyLen) && w.AddQWord(b.ullPeerUin, true) &&
                   w.AddDWord(b.dwSID, true) && w.AddWord(b.wSessionType, true);
        case RELAY_CMD_DATA:
            return w.AddQWord(b.ullPeerUin, true) && w.AddDWord(b.dwConnID, true) && w.AddByte(b.cChannelCmd) &&
                   w.AddBuf(b.pPayload, b.dwPayloadLen);
        // The connection id comes before the peer here, the reverse of RELAY_CMD_DATA.
        case RELAY_CMD_CLOSED:
            return w.AddDWord(b.dwConnID, true) && w.AddQWord(b.ullPeerUin, true) && w.AddByte(b.cReason);
        case RELAY_CMD_PAYLOAD: return w.AddBuf(b.pPayload, b.dwPayloadLen);
        // A command without a case of its own goes out with an empty body and counts as encoded.
        default: return true;
    }
}

bool CRelayBodyCodec::DecodeBody(tagRelayBody*) {
    tagRelayBody& b = *m_pRs;
    CCommPack& r = *m_pReader;
    b.pPayload = nullptr;
    b.dwPayloadLen = 0;
    bool ok = true;
    // Takes whatever is still unread as the payload. With a data body of 20 bytes, 8+4+1 = 13 go
    // to the fixed fields and 7 are left for the payload; with none left the payload is null with
    // length 0, which is no error.
    auto rest = [&] {
        uint32_t n = r.GetBufferByteLeft();
        const uint8_t* p = nullptr;
        if (n && !r.GetBufPtr(p, int(n))) return false;
        b.pPayload = p;
        b.dwPayloadLen = n;
        return true;
    };
    switch (b.cType) {
        case RELAY_CMD_ENTER_ROOM:
            ok = r.GetDWord(b.dwConnID, true) && r.GetQWord(b.ullUin, true) && r.GetDWord(b.dwSID, true) &&
                 r.GetByte(b.cResult);
            break;
        case RELAY_CMD_DATA:
            ok = r.GetQWord(b.ullPeerUin, true) && r.GetDWord(b.dwConnID, true) && r.GetByte(b.cChannelCmd) && rest();
            break;
        case RELAY_CMD_CLOSED:
            ok = r.GetDWord(b.dwConnID, true) && r.GetQWord(b.ullPeerUin, true) && r.GetByte(b.cReason);
            break;
        case RELAY_CMD_PAYLOAD: ok = rest(); break;
        // An unknown command decodes successfully with nothing read, so the receivers can pass
        // over it by its wCmd.
        default: break;
    }
    if (!ok) BrokenCodec();
    return ok;
}

// The body is encoded first because the head carries the total length. The result tells which of
// the two steps failed, so that callers can log it.
CRelayPacketCoder::Result CRelayPacketCoder::Encode(uint16_t wCmd, uint16_t wSeq, uint64_t ullSender,
                                                    tagRelayBody& body, CByteBuffer& out) {
    // Overrides whatever type the caller left in the body, so the layout written always matches
    // the command in the head.
    body.cType = wCmd;
    CByteBuffer bodyBytes;
    // The lock and reference taken here are given back right after the encoding; the caller's own
    // reference still stands and the caller has to release it.
    body.AddRefRdLock();
    bool ok = m_body.Encode(&body, bodyBytes);
    body.UnlockRelease();
    // wLen has 16 bits and counts head, body and end byte. Without this limit a total of 65536
    // would go out as length 0.
    if (!ok || bodyBytes.GetLength() > 0xFFFFu - tagRelayPack::kHeadAndEnd) return kBodyFailed;
    tagRelayPack* head = tagRelayPack::CreateInstance();
    head->wLen = uint16_t(bodyBytes.GetLength() + tagRelayPack::kHeadAndEnd);
    head->wCmd = wCmd;
    head->wSeq = wSeq;
    head->ullSender = ullSender;
    // Borrowed from bodyBytes, which outlives the head: the head is released before this function
    // returns.
    head->pBody = bodyBytes.GetData();
    head->dwBodyLen = bodyBytes.GetLength();
    ok = m_head.Encode(head, out);
    head->UnlockRelease();
    return ok ? kOk : kHeadFailed;
}

// After kHeadFailed the body has not been decoded. On success the pointers in pack and body borrow
// the received bytes, so both have to be used before the receive call that supplied pData returns.
CRelayPacketCoder::Result CRelayPacketCoder::Decode(const uint8_t* pData, uint32_t dwLen, tagRelayPack& pack,
                                                    tagRelayBody& body) {
    if (!m_head.DecodeBufTo(pData, dwLen, &pack)) return kHeadFailed;
    body.cType = pack.wCmd;
    if (!m_body.DecodeBufTo(pack.pBody, pack.dwBodyLen, &body)) return kBodyFailed;
    return kOk;
}

// ---- connectors ----

bool CZRRelayConnector::EnterRoom() {
    // Builds the request to enter the room and leaves the sending to the transport's SendPacket.
    // False means nothing is under way; the caller then reports the failure, since nothing is
    // reported from here.
    tagRelayBody* body = tagRelayBody::CreateInstance();
    body->pRoomKey = m_room.roomKey.GetData();
    body->dwRoomKeyLen = m_room.roomKey.GetLength();
    body->ullPeerUin = m_room.ullPeerUin;
    body->dwSID = m_room.dwSID;
    body->wSessionType = m_room.wSessionType;
    // This head is not what is encoded, as the coder builds its own; it hands the command and
    // sequence number to SendPacket, where UDP needs them for its reliable sender.
    tagRelayPack head;
    head.wCmd = RELAY_CMD_ENTER_ROOM;
    // The sequence is asked for with the low 16 bits of the peer's number, for example 65537 gives
    // 1.
    head.wSeq = m_seqs.GetNextSeq(uint16_t(m_room.ullPeerUin), RELAY_CMD_ENTER_ROOM);
    head.ullSender = m_room.ullOwnUin;
    CByteBuffer bytes;
    CRelayPacketCoder::Result r = m_coder.Encode(head.wCmd, head.wSeq, head.ullSender, *body, bytes);
    body->UnlockRelease();
    if (r == CRelayPacketCoder::kBodyFailed) {
        IMLog(1, kConnModule, "SID[%lu] CodeZRData BodyData Failed", UL(m_room.dwSID));
        return false;
    }
    if (r == CRelayPacketCoder::kHeadFailed) {
        IMLog(1, kConnModule, "SID[%lu] CodeZRData HeadData Failed", UL(m_room.dwSID));
        return false;
    }
    return SendPacket(head, bytes);
}

// True only for a decoded answer to the enter request, and *pResult is written only then. A broken
// packet or another command returns false, so the connector goes on waiting until its time-out.
bool CZRRelayConnector::OnAnswer(const uint8_t* pData, uint32_t dwLen, uint8_t* pResult) {
    tagRelayPack* pack = tagRelayPack::CreateInstance();
    tagRelayBody* body = tagRelayBody::CreateInstance();
    bool answer = false;
    if (m_coder.Decode(pData, dwLen, *pack, *body) != CRelayPacketCoder::kOk) {
        IMLog(1, kConnModule, "SID[%lu] Decode relay package failed", UL(m_room.dwSID));
    } else if (pack->wCmd == RELAY_CMD_ENTER_ROOM) {
        answer = true;
        *pResult = body->cResult;
        // The id is kept only from an admission; Report passes it on and the channel puts it into
        // the packets it sends.
        if (body->cResult == 0) m_dwConnID = body->dwConnID;
    }
    body->UnlockRelease();
    pack->UnlockRelease();
    return answer;
}

// Has to run before the socket is started: it arms the one report of this attempt, and the relay
// address set here is what UDP answers are checked against.
void CZRRelayConnector::Begin(uint32_t dwRelayIP, uint16_t wRelayPort, const tagRelayRoomData& room) {
    m_room = room;
    m_relay = CZRTargetInfo(dwRelayIP, wRelayPort);
    m_bReported = false;
}

// Turns the relay's result into the connector's next step. Zero fills in the relay's address and
// leaves the success report to the caller; anything else is reported here as a refusal.
// pszRefusedFormat must take an unsigned long and then an int.
bool CZRRelayConnector::Admitted(const char* pszModule, const char* pszRefusedFormat, uint8_t cResult,
                                 tagMiniConnectResult& result) {
    if (cResult != 0) {
        IMLog(1, pszModule, pszRefusedFormat, UL(m_room.dwSID), int(cResult));
        // This reports with an empty result instead of the caller's, so the socket of a refused
        // attempt stays with the connector and is deleted along with it.
        Report(MINI_CONNECT_REFUSED);
        return false;
    }
    result.dwIP = m_relay.dwIP;
    result.wPort = m_relay.wPort;
    return true;
}

void CZRRelayConnector::Report(uint32_t dwError, tagMiniConnectResult& result) {
    if (m_bReported) return;
    // Set before the sink is called, so that a close or time-out arriving during or after that
    // call is not reported a second time.
    m_bReported = true;
    m_sink.Call([&](IZRMiniConnectorSink& s) { s.OnConnectFinish(dwError, m_dwConnID, result); });
}

void CZRRelayConnector::Report(uint32_t dwError) {
    tagMiniConnectResult none;
    Report(dwError, none);
}

// UDP

CZRRelayConnectorUDP::~CZRRelayConnectorUDP() {
    IMLog(2, kUdpConnModule, "SID[%lu] UDP relay connector destructor called", UL(m_room.dwSID));
    // Id 0 removes all of this object's timers, so none can fire on a deleted connector.
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, 0);
    // The sender holds a pointer to the socket, so it goes first.
    delete m_pSender;
    delete m_pSocket;
}

// True means the attempt is under way and its outcome comes through Report. False means it ended
// here without a report, and the channel drops the connector.
bool CZRRelayConnectorUDP::Connect(uint32_t dwRelayIP, uint16_t wRelayPort, const tagRelayRoomData& room) {
    IM_THREAD_ONLY(kLongCnn);
    delete m_pSender;
    m_pSender = nullptr;
    delete m_pSocket;
    m_pSocket = new CUDPSocket;
    m_pSocket->SetSink(this);
    Begin(dwRelayIP, wRelayPort, room);
    // -1 stands for "OnCreate has not been called". A Create that returns true without reporting
    // the bind is therefore treated as a failure as well.
    m_nBindError = -1;
    // Set before Create because OnCreate runs inside it and kills this timer; set afterwards, it
    // would stay standing after a successful bind.
    CMiniLongCnnMsgQueue::Instance()->SetOneShotTimer(kConnectTimeoutMs, this, kTimerConnect);
    // The bind is reported at once, from inside Create.
    if (!m_pSocket->Create() || m_nBindError != 0) {
        IMLog(1, kUdpConnModule, "Create UDP socket failed");
        // Needed for a Create that failed without reaching OnCreate.
        CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerConnect);
        delete m_pSocket;
        m_pSocket = nullptr;
        return false;
    }
    IMLog(2, kUdpConnModule, "SID[%lu] UDP relay connector connect to %s:%d", UL(m_room.dwSID),
          IPToText(dwRelayIP).c_str(), int(wRelayPort));
    return true;
}

// Runs while Connect is still on the stack, so a bind error is only stored for Connect to read and
// is not reported to the sink.
void CZRRelayConnectorUDP::OnCreate(int nError, uint32_t, uint16_t) {
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerConnect);
    m_nBindError = nError;
    if (nError) {
        IMLog(1, kUdpConnModule, "SID[%lu] UDP socket connect failed: ErrNO=%d", UL(m_room.dwSID), nError);
        return;
    }
    IMLog(2, kUdpConnModule, "SID[%lu] UDP relay connector connect successful", UL(m_room.dwSID));
    // The room is entered on the next pass, once Connect has returned.
    CMiniLongCnnMsgQueue::Instance()->PostAsyncCall(this, kTimerEnter);
}

bool CZRRelayConnectorUDP::SendPacket(const tagRelayPack& head, const CByteBuffer& bytes) {
    if (!m_pSocket) return false;
    // Made with the first packet. It takes the relay's address as its default target, so Begin
    // must have run before.
    if (!m_pSender) {
        m_pSender = new CReliableUdpSender;
        m_pSender->SetSocket(m_pSocket);
        m_pSender->SetDefaultTarget(m_relay.dwIP, m_relay.wPort);
        m_pSender->SetTimeOutCallBack(this);
    }
    // No answer timer is set, unlike TCP: the reliable sender repeats the request, and its
    // OnTimeOut tells when the relay has stayed silent.
    tagReliableSendParam p;
    p.wCmd = head.wCmd;
    p.wSeq = head.wSeq;
    p.cSubType = 0;
    p.cReliable = 1;
    p.cPacketNumPerTime = 1;
    p.cRetries = kRetries;
    p.cInterval = kInterval;
    if (!m_pSender->Send(&p, nullptr, &bytes)) {
        IMLog(1, kUdpConnModule, "SID[%lu] Encode relay package failed", UL(m_room.dwSID));
        return false;
    }
    return true;
}

void CZRRelayConnectorUDP::OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) {
    if (nError || dwLen == 0 || !pData) {
        IMLog(1, kUdpConnModule, "SID[%lu] UDP receive error", UL(m_room.dwSID));
        return;
    }
    // Only the relay answers for the room.
    if (dwAddr != m_relay.dwIP || wPort != m_relay.wPort) return;
    uint8_t result = 0;
    if (!OnAnswer(pData, dwLen, &result)) return;
    // It sends on the socket, which goes now (or is no longer needed).
    delete m_pSender;
    m_pSender = nullptr;
    tagMiniConnectResult res;
    res.pUdp = m_pSocket;
    if (!Admitted(kUdpConnModule, "SID[%lu] Server refuse to enter room: cResult=%d", result, res)) return;
    // From here the socket belongs to the result. With m_pSocket null the connector's destructor
    // cannot delete it a second time, and if the sink takes it, TakeSocket clears res.pUdp, so the
    // delete below does nothing.
    m_pSocket->ClearSink();
    m_pSocket = nullptr;
    Report(MINI_CONNECT_OK, res);
    delete res.pUdp;  // not taken
}

// Ends only an attempt still under way: after admission the sink has been cleared, and after an
// earlier report this one is dropped.
void CZRRelayConnectorUDP::OnClose() { Report(MINI_CONNECT_CLOSED); }

void CZRRelayConnectorUDP::OnTimeOut(CLongCnnReliableSenderBase* pSender, uint16_t, uint8_t, uint16_t) {
    // The sender is the caller of this function, so it is stopped here and deleted later.
    if (pSender) pSender->Stop();
    Report(MINI_CONNECT_NO_ANSWER);
}

void CZRRelayConnectorUDP::OnTimer(uint32_t dwTimerId) {
    IM_THREAD_ONLY(kLongCnn);
    if (dwTimerId == kTimerConnect) {
        Report(MINI_CONNECT_NO_CONNECTION);
    } else if (dwTimerId == kTimerEnter) {
        // The timer fires a pass after the bind, and the attempt may have been reported in
        // between; no request goes out then. A request that cannot be sent counts as unanswered.
        if (!m_bReported && !EnterRoom()) Report(MINI_CONNECT_NO_ANSWER);
    }
}

// TCP

CZRRelayConnectorTCP::~CZRRelayConnectorTCP() {
    IMLog(2, kTcpConnModule, "SID[%lu] TCP relay connector destructor called", UL(m_room.dwSID));
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, 0);
    delete m_pConnecting;
    delete m_pSocket;
}

bool CZRRelayConnectorTCP::Connect(uint32_t dwRelayIP, uint16_t wRelayPort, const tagRelayRoomData& room) {
    IM_THREAD_ONLY(kLongCnn);
    delete m_pSocket;
    m_pSocket = nullptr;
    delete m_pConnecting;
    m_pConnecting = new CConnectTCPSocket;
    m_pConnecting->SetSink(this);
    // Comes before the socket's Connect, so that the new attempt's report is armed before any of
    // its events.
    Begin(dwRelayIP, wRelayPort, room);
    // OnRecv decodes each delivery as one whole relay packet, so the byte stream depends on the
    // kFraming passed here.
    if (!m_pConnecting->Connect(dwRelayIP, wRelayPort, true, &kFraming)) {
        IMLog(1, kTcpConnModule, "SID[%lu] TCP relay connector connect failed", UL(m_room.dwSID));
        delete m_pConnecting;
        m_pConnecting = nullptr;
        return false;
    }
    // Set only once the connect has started, so a failed start leaves no timer behind.
    CMiniLongCnnMsgQueue::Instance()->SetOneShotTimer(kConnectTimeoutMs, this, kTimerConnect);
    IMLog(2, kTcpConnModule, "SID[%lu] TCP relay connector connect to %s:%d", UL(m_room.dwSID),
          IPToText(dwRelayIP).c_str(), int(wRelayPort));
    return true;
}

// The socket passed in is owned by this connector from here on, including in the error case, where
// it is deleted.
void CZRRelayConnectorTCP::OnConnected(int nError, IZRTCP* pSocket) {
    // The connect phase is over; the wait for the relay's answer gets a timer of its own in
    // SendPacket.
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerConnect);
    if (nError || !pSocket) {
        IMLog(1, kTcpConnModule, "SID[%lu] TCP relay connector connect failed", UL(m_room.dwSID));
        delete pSocket;
        Report(MINI_CONNECT_NO_CONNECTION);
        return;
    }
    IMLog(2, kTcpConnModule, "SID[%lu] TCP relay connector connect successfully", UL(m_room.dwSID));
    delete m_pSocket;
    m_pSocket = pSocket;
    m_pSocket->SetSink(this);
    // The connecting object is done; it is still on the stack of this call.
    m_pConnecting->ClearSink();
    if (!EnterRoom()) Report(MINI_CONNECT_NO_ANSWER);
}

// The head is not needed, as the sequence number is already in the bytes and TCP has no reliable
// sender to tell it to.
bool CZRRelayConnectorTCP::SendPacket(const tagRelayPack&, const CByteBuffer& bytes) {
    if (!m_pSocket) return false;
    uint32_t sent = 0;
    if (!m_pSocket->Send(bytes.GetLength(), bytes.GetData(), &sent) || sent != bytes.GetLength()) return false;
    // Starts only when the socket has taken the whole request; after a failed send the caller
    // reports instead.
    CMiniLongCnnMsgQueue::Instance()->SetOneShotTimer(kAnswerTimeoutMs, this, kTimerAnswer);
    return true;
}

void CZRRelayConnectorTCP::OnRecv(int nError, uint32_t dwLen, const uint8_t* pData) {
    if (nError || dwLen == 0 || !pData) return;
    uint8_t result = 0;
    if (!OnAnswer(pData, dwLen, &result)) return;
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerAnswer);
    tagMiniConnectResult res;
    res.pTcp = m_pSocket;
    if (!Admitted(kTcpConnModule, "SID[%lu] Server refuse to enter room: Result=%d", result, res)) return;
    // Must come before Report: the channel installs itself as the socket's sink during that call,
    // and clearing afterwards would cut it off.
    m_pSocket->ClearSink();
    m_pSocket = nullptr;
    Report(MINI_CONNECT_OK, res);
    delete res.pTcp;  // not taken
}

void CZRRelayConnectorTCP::OnClose() { Report(MINI_CONNECT_CLOSED); }

void CZRRelayConnectorTCP::OnTimer(uint32_t dwTimerId) {
    IM_THREAD_ONLY(kLongCnn);
    if (dwTimerId == kTimerConnect)
        Report(MINI_CONNECT_NO_CONNECTION);
    else if (dwTimerId == kTimerAnswer)
        Report(MINI_CONNECT_NO_ANSWER);
}

// ---- channels ----

CZRMiniLongCnnRelayChn::~CZRMiniLongCnnRelayChn() {
    // Cleared first, so that the connector cannot call a channel that is being destroyed.
    if (m_pConnector) m_pConnector->ClearSink();
    delete m_pConnector;
}

// Safe to call twice, since the pointer is cleared. Clearing the sink keeps the old connector
// silent until the reaper deletes it.
void CZRMiniLongCnnRelayChn::DestroyConnector() {
    if (!m_pConnector) return;
    m_pConnector->ClearSink();
    // It may be calling this channel right now.
    m_reaper.Later(m_pConnector);
    m_pConnector = nullptr;
}

// Starts a connector with the session's data from the config. True means the outcome follows in
// OnConnectFinish; on false this channel makes no call to its own sink, so the caller has to act
// on the return value.
bool CZRMiniLongCnnRelayChn::Connect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig) {
    IM_THREAD_ONLY(kLongCnn);
    // A repeated Connect abandons an attempt still under way without reporting it.
    DestroyConnector();
    m_dwChannelID = target.dwChannelID;
    m_pConnector = CreateConnector();
    if (!m_pConnector || !pConfig) {
        IMLog(1, kChnModule, "SID[%lu] ChannelID[%lu] CreateConnector Failed", UL(m_dwSID), UL(m_dwChannelID));
        return false;
    }
    pConfig->GetSID(&m_dwSID);
    pConfig->GetPeerUin(&m_ullPeerUin);
    pConfig->GetOwnUin(&m_ullOwnUin);
    m_pConnector->SetSink(this);
    tagRelayRoomData room;
    room.dwSID = m_dwSID;
    pConfig->GetSessionType(&room.wSessionType);
    room.ullPeerUin = m_ullPeerUin;
    room.ullOwnUin = m_ullOwnUin;
    pConfig->GetRoomKey(&room.roomKey);
    if (!m_pConnector->Connect(target.dwRelayIP, target.wRelayPort, room)) {
        IMLog(1, kChnModule, "SID[%lu] ChannelID[%lu] StartConnect failed", UL(m_dwSID), UL(m_dwChannelID));
        DestroyConnector();
        return false;
    }
    return true;
}

// Called from inside the connector's Report. The connector is only queued for deletion, so result,
// which lives on its stack, can still be used below.
void CZRMiniLongCnnRelayChn::OnConnectFinish(uint32_t dwError, uint32_t dwConnID, tagMiniConnectResult& result) {
    DestroyConnector();
    if (dwError != MINI_CONNECT_OK) {
        IMLog(1, kChnModule, "SID[%lu] ChannelID[%lu] OnConnectFinish error: nErrCode=%d", UL(m_dwSID),
              UL(m_dwChannelID), int(dwError));
    } else {
        TakeSocket(result);
        m_dwConnID = dwConnID;
        m_bConnected = true;
        IMLog(2, kChnModule, "SID[%lu] ChannelID[%lu] OnConnectFinish successful", UL(m_dwSID), UL(m_dwChannelID));
    }
    // Told last, when socket, connection id and m_bConnected are in place, so the sink can send
    // from within this call.
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnConnectFinish(dwError, m_dwChannelID); });
}

bool CZRMiniLongCnnRelayChn::SendChannelCmd(uint8_t cCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen,
                                            bool bReliable) {
    IMLog(2, kChnModule, "SID[%lu] ChannelID[%lu] Send channel cmd: dwChannelCmd=%d, wSeqNo=%d", UL(m_dwSID),
          UL(m_dwChannelID), int(cCmd), int(wSeq));
    tagMiniChnSendParam p;
    p.wPacketType = RELAY_CMD_DATA;
    p.cChannelCmd = cCmd;
    p.wSeq = wSeq;
    // Each transport looks at one of these two flags: UDP at cReliable, TCP at cQueueWhenBusy.
    // Setting both suits either kind of channel.
    p.cReliable = bReliable ? 1 : 0;
    p.cQueueWhenBusy = 1;
    return Send(&p, pData, dwLen);
}

bool CZRMiniLongCnnRelayChn::Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) {
    IM_THREAD_ONLY(kLongCnn);
    if (!pParam || !m_bConnected) return false;
    tagRelayBody* body = tagRelayBody::CreateInstance();
    body->ullPeerUin = m_ullPeerUin;
    body->dwConnID = m_dwConnID;
    body->cChannelCmd = pParam->cChannelCmd;
    body->pPayload = pData;
    // Null data is sent as an empty payload whatever length was passed.
    body->dwPayloadLen = pData ? dwLen : 0;
    // Worked on as a copy, so the type and sequence number filled in below do not show in the
    // caller's parameters.
    tagMiniChnSendParam param = *pParam;
    param.wPacketType = RELAY_CMD_DATA;
    // Zero asks for the next number; any other is kept, which lets AutoReply answer with the
    // request's own. It is settled before encoding because the head and the reliable sender must
    // carry the same number for the peer's answer to match.
    if (param.wSeq == 0) param.wSeq = m_seqs.GetNextSeq(uint16_t(m_ullPeerUin), RELAY_CMD_DATA);
    CByteBuffer bytes;
    CRelayPacketCoder::Result r = m_coder.Encode(RELAY_CMD_DATA, param.wSeq, m_ullOwnUin, *body, bytes);
    body->UnlockRelease();
    if (r != CRelayPacketCoder::kOk) {
        IMLog(1, kChnModule,
              r == CRelayPacketCoder::kBodyFailed ? "SID[%lu] ChannelID[%lu] Encode relay body failed"
                                                  : "SID[%lu] ChannelID[%lu] Encode relay head failed",
              UL(m_dwSID), UL(m_dwChannelID));
        IMLog(1, kChnModule, "SID[%lu] ChannelID[%lu] Encode relay package failed", UL(m_dwSID), UL(m_dwChannelID));
        return false;
    }
    if (!RawSend(param, bytes)) {
        IMLog(1, kChnModule, "SID[%lu] ChannelID[%lu] Internal send failed", UL(m_dwSID), UL(m_dwChannelID));
        return false;
    }
    return true;
}

// Tells the relay, then tears down. The sink is not called, and a second Close sends nothing
// because m_bConnected is already false.
bool CZRMiniLongCnnRelayChn::Close() {
    IM_THREAD_ONLY(kLongCnn);
    if (m_bConnected) {
        tagRelayBody* body = tagRelayBody::CreateInstance();
        body->dwConnID = m_dwConnID;
        body->ullPeerUin = m_ullPeerUin;
        body->cReason = 0;
        CByteBuffer bytes;
        uint16_t seq = m_seqs.GetNextSeq(uint16_t(m_ullPeerUin), RELAY_CMD_CLOSED);
        if (m_coder.Encode(RELAY_CMD_CLOSED, seq, m_ullOwnUin, *body, bytes) == CRelayPacketCoder::kOk) {
            tagMiniChnSendParam p;
            p.wPacketType = RELAY_CMD_CLOSED;
            p.wSeq = seq;
            // Must come before CloseSocket. The notice is sent once, neither repeated nor queued,
            // and its failure is ignored, since the channel ends either way.
            RawSend(p, bytes);
        }
        body->UnlockRelease();
    }
    m_bConnected = false;
    DestroyConnector();
    CloseSocket();
    return true;
}

// Answers with the same payload and sequence number as the request, so the asking side can match
// the reply to what it sent.
void CZRMiniLongCnnRelayChn::AutoReply(const tagRelayPack& pack, const tagRelayBody& body) {
    uint8_t reply = 0;
    bool reliable = false;
    switch (body.cChannelCmd) {
        case MINI_CMD_PRETEST:
            // This reply is itself a request that the peer answers, so it is sent reliably; the
            // peer's answer then stops the repeats in OnRecvPacket.
            reply = MINI_CMD_TEST;
            reliable = true;
            break;
        case MINI_CMD_TEST:
        case MINI_CMD_LOCK:
        case MINI_CMD_HELLO:
        // Relies on the numbering of the commands: each of these four must be followed directly by
        // its reply.
        case MINI_CMD_MSGDATA: reply = uint8_t(body.cChannelCmd + 1); break;
        // Commands not listed get no reply, which brings an exchange to its end.
        default: return;
    }
    tagMiniChnSendParam p;
    p.wPacketType = RELAY_CMD_DATA;
    p.cChannelCmd = reply;
    p.wSeq = pack.wSeq;
    p.cReliable = reliable ? 1 : 0;
    p.cQueueWhenBusy = 1;
    if (!Send(&p, body.pPayload, body.dwPayloadLen))
        IMLog(1, kChnModule, "SID[%lu] ChannelID[%lu] AutoReply failed: cChannelCmd=%d", UL(m_dwSID), UL(m_dwChannelID),
              int(body.cChannelCmd));
}

// The payload is borrowed from the received packet, so the sink has to copy what it wants to keep
// after this call.
void CZRMiniLongCnnRelayChn::Deliver(const tagRelayBody& body) {
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnRecv(body.cChannelCmd, body.pPayload, body.dwPayloadLen, m_dwChannelID, this); });
}

// Unlike Close it sends no notice back and does tell the sink. The state is settled first, so a
// Send from within OnClose is refused.
void CZRMiniLongCnnRelayChn::PeerClosed() {
    m_bConnected = false;
    CloseSocket();
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnClose(0, m_dwChannelID, this); });
}

// UDP

CZRMiniLongCnnUDPRelayChn::~CZRMiniLongCnnUDPRelayChn() {
    IMLog(2, Module(), "SID[%lu] ChannelID[%lu] UDP relay channel destructor called", UL(m_dwSID), UL(m_dwChannelID));
    // Done here because the base destructor can no longer reach this class's CloseSocket.
    CloseSocket();
}

CZRRelayConnector* CZRMiniLongCnnUDPRelayChn::CreateConnector() { return new CWeakFinal<CZRRelayConnectorUDP>; }

void CZRMiniLongCnnUDPRelayChn::TakeSocket(tagMiniConnectResult& result) {
    CloseSocket();
    m_pSocket = result.pUdp;
    // Marks the socket as taken; otherwise the connector would delete it when its report returns.
    result.pUdp = nullptr;
    m_relay = CZRTargetInfo(result.dwIP, result.wPort);
    if (!m_pSocket) return;
    m_pSender = AdoptUdpSocket(m_pSocket, this, m_relay, this);
    int size = kBufferSize;
    m_pSocket->SetSockOpt(SO_SNDBUF, &size, sizeof size, SOL_SOCKET);
    m_pSocket->SetSockOpt(SO_RCVBUF, &size, sizeof size, SOL_SOCKET);
}

void CZRMiniLongCnnUDPRelayChn::CloseSocket() { ReleaseUdpSocket(m_pSocket, m_pSender, m_reaper); }

// A reliable packet goes through the sender, which repeats it until OnRecvPacket acknowledges it
// or the tries run out. Any other is sent once, and a failure is only logged and returned.
bool CZRMiniLongCnnUDPRelayChn::RawSend(const tagMiniChnSendParam& param, const CByteBuffer& bytes) {
    if (!m_pSocket || !bytes.GetLength()) return false;
    if (param.cReliable) {
        tagReliableSendParam p;
        p.wCmd = param.wPacketType;
        p.wSeq = param.wSeq;
        // The channel command travels along so that OnTimeOut can name the packet that went
        // unanswered.
        p.cSubType = param.cChannelCmd;
        p.cReliable = 1;
        p.cPacketNumPerTime = 1;
        p.cRetries = kRetries;
        p.cInterval = kInterval;
        if (!m_pSender || !m_pSender->Send(&p, nullptr, &bytes)) {
            IMLog(1, Module(), "SID[%lu] ChannelID[%lu] ReliableUdpSender send data failed", UL(m_dwSID),
                  UL(m_dwChannelID));
            return false;
        }
        return true;
    }
    uint32_t sent = 0;
    if (!m_pSocket->SendTo(m_relay.dwIP, m_relay.wPort, bytes.GetLength(), bytes.GetData(), &sent) ||
        sent != bytes.GetLength()) {
        IMLog(1, Module(), "SID[%lu] ChannelID[%lu] UDP socket send failed: %s", UL(m_dwSID), UL(m_dwChannelID),
              m_pSocket->LastErrorText());
        return false;
    }
    return true;
}

void CZRMiniLongCnnUDPRelayChn::OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen,
                                       const uint8_t* pData) {
    if (nError || dwLen == 0 || !pData) {
        IMLog(1, Module(), "SID[%lu] ChannelID[%lu] UDP receive error", UL(m_dwSID), UL(m_dwChannelID));
        return;
    }
    if (!OnRecvPacket(dwLen, pData, dwAddr, wPort))
        IMLog(1, Module(), "SID[%lu] ChannelID[%lu] MsgOnRecv failed", UL(m_dwSID), UL(m_dwChannelID));
}

// False means the packet was empty, came from another address or did not decode. A well-formed
// packet with an unknown command is ignored and still returns true.
bool CZRMiniLongCnnUDPRelayChn::OnRecvPacket(uint32_t dwLen, const uint8_t* pData, uint32_t dwIP, uint16_t wPort) {
    if (!dwLen || !pData) {
        IMLog(1, Module(), "SID[%lu] UDP relay channel receive error", UL(m_dwSID));
        return false;
    }
    // Only the relay speaks for the room.
    if (dwIP != m_relay.dwIP || wPort != m_relay.wPort) return false;
    tagRelayPack* pack = tagRelayPack::CreateInstance();
    tagRelayBody* body = tagRelayBody::CreateInstance();
    bool ok = true;
    CRelayPacketCoder::Result r = m_coder.Decode(pData, dwLen, *pack, *body);
    if (r != CRelayPacketCoder::kOk) {
        IMLog(1, Module(),
              r == CRelayPacketCoder::kHeadFailed ? "SID[%lu] ChannelID[%lu] Decode Relay Pack Head Error"
                                                  : "SID[%lu] ChannelID[%lu] Decode Relay Pack Body Error",
              UL(m_dwSID), UL(m_dwChannelID));
        IMLog(1, Module(), "SID[%lu] ChannelID[%lu] Decode relay packet failed", UL(m_dwSID), UL(m_dwChannelID));
        ok = false;
    } else if (pack->wCmd == RELAY_CMD_DATA) {
        switch (body->cChannelCmd) {
            case MINI_CMD_TEST:
            case MINI_CMD_RETEST:
            case MINI_CMD_RELOCK:
            case MINI_CMD_REHELLO:
            case MINI_CMD_MSGECHO:
                // These commands answer something this side may have sent reliably. They carry its
                // sequence number, so the sender can find that packet and stop repeating it.
                if (m_pSender) m_pSender->Ack(pack->wCmd, pack->wSeq);
                break;
            default: break;
        }
        // Comes before the duplicate check on purpose: a repeated request may mean that the first
        // reply was lost. A MINI_CMD_HELLO that arrives twice with sequence 7 is answered twice
        // but delivered once.
        AutoReply(*pack, *body);
        // Media packets skip the filter altogether: because of the && they are neither looked up
        // nor recorded, so each one is delivered, repeats included.
        const bool repeat = body->cChannelCmd != MINI_CMD_DATA &&
                            m_recvFilter.IsCmdSeqRecved(uint32_t(m_ullPeerUin), pack->wCmd, pack->wSeq);
        if (!repeat) Deliver(*body);
    } else if (pack->wCmd == RELAY_CMD_CLOSED) {
        PeerClosed();
    }
    body->UnlockRelease();
    pack->UnlockRelease();
    return ok;
}

// Gives 0 while there is no socket.
uint16_t CZRMiniLongCnnUDPRelayChn::LocalPort() const {
    uint32_t addr = 0;
    uint16_t port = 0;
    if (m_pSocket && m_pSocket->GetSocket()) m_pSocket->GetSocket()->GetBoundAddr(&addr, &port);
    return port;
}

void CZRMiniLongCnnUDPRelayChn::OnClose() {
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnClose(0, m_dwChannelID, this); });
}

// Only logged: unlike in the connector, an unanswered packet does not end the channel, and the
// sink is not told.
void CZRMiniLongCnnUDPRelayChn::OnTimeOut(CLongCnnReliableSenderBase*, uint16_t, uint8_t cSubType, uint16_t wSeq) {
    IMLog(2, Module(), "SID[%lu] ChannelID[%lu] Reliable UDP send timeout: cSubType=%d, wSeq=%d", UL(m_dwSID),
          UL(m_dwChannelID), int(cSubType), int(wSeq));
}

// TCP

CZRMiniLongCnnTCPRelayChn::~CZRMiniLongCnnTCPRelayChn() {
    IMLog(2, Module(), "SID[%lu] ChannelID[%lu] TCP relay channel destructor called", UL(m_dwSID), UL(m_dwChannelID));
    CloseSocket();
}

CZRRelayConnector* CZRMiniLongCnnTCPRelayChn::CreateConnector() { return new CWeakFinal<CZRRelayConnectorTCP>; }

void CZRMiniLongCnnTCPRelayChn::TakeSocket(tagMiniConnectResult& result) {
    // Also drops packets queued for the old connection, so they do not go out on the new one.
    CloseSocket();
    m_pSocket = result.pTcp;
    result.pTcp = nullptr;
    if (!m_pSocket) return;
    m_pSocket->SetSink(this);
    int size = kBufferSize;
    m_pSocket->SetSockOpt(SO_SNDBUF, &size, sizeof size, SOL_SOCKET);
    m_pSocket->SetSockOpt(SO_RCVBUF, &size, sizeof size, SOL_SOCKET);
}

void CZRMiniLongCnnTCPRelayChn::CloseSocket() {
    // The queue and its byte count are reset together, as the limit in RawSend relies on the count
    // being the sum of the queued lengths.
    m_queue.clear();
    m_dwQueuedBytes = 0;
    if (m_pSocket) {
        // Cleared before Close, so that closing on our own side does not come back as OnClose.
        m_pSocket->ClearSink();
        m_pSocket->Close();
        // PeerClosed gets here from inside the socket's own OnRecv, so deleting it now would pull
        // it from under its caller.
        m_reaper.Later(m_pSocket);
        m_pSocket = nullptr;
    }
}

// Anything short of the full length counts as not sent, and the queue later sends the whole packet
// again. This depends on the socket taking a packet completely or not at all.
bool CZRMiniLongCnnTCPRelayChn::SendWhole(const CByteBuffer& bytes) {
    uint32_t sent = 0;
    return m_pSocket && m_pSocket->Send(bytes.GetLength(), bytes.GetData(), &sent) && sent == bytes.GetLength();
}

// With cQueueWhenBusy, true means sent or queued; without it, the packet is tried once, regardless
// of the queue, and dropped on failure.
bool CZRMiniLongCnnTCPRelayChn::RawSend(const tagMiniChnSendParam& param, const CByteBuffer& bytes) {
    if (!m_pSocket) return false;
    if (param.cQueueWhenBusy) {
        // Sent directly only when nothing is waiting, otherwise the packet would overtake those
        // queued before it.
        if (m_queue.empty() && SendWhole(bytes)) return true;
        // Filling the queue to exactly kMaxQueuedBytes is still allowed; one byte more ends the
        // connection.
        if (m_dwQueuedBytes + bytes.GetLength() > kMaxQueuedBytes) {
            FailQueueFull(bytes.GetLength());
            return false;
        }
        m_queue.push_back({param.wPacketType, param.wSeq, bytes});
        m_dwQueuedBytes += bytes.GetLength();
        return true;
    }
    if (!SendWhole(bytes)) {
        IMLog(1, Module(), "SID[%lu] ChannelID[%lu] TCP socket send failed: uSentLen=%lu, uBufSize=%lu", UL(m_dwSID),
              UL(m_dwChannelID), 0ul, UL(bytes.GetLength()));
        return false;
    }
    return true;
}

// The length is subtracted before the entry goes, and the queue must not be empty.
void CZRMiniLongCnnTCPRelayChn::PopQueued() {
    m_dwQueuedBytes -= m_queue.front().bytes.GetLength();
    m_queue.pop_front();
}

void CZRMiniLongCnnTCPRelayChn::FailQueueFull(size_t dwMore) {
    // Logged before CloseSocket, which sets the waiting count back to 0.
    IMLog(1, Module(), "SID[%lu] ChannelID[%lu] TCP send queue full: %lu bytes waiting, %lu more refused", UL(m_dwSID),
          UL(m_dwChannelID), UL(uint32_t(m_dwQueuedBytes)), UL(uint32_t(dwMore)));
    // Until the posted OnClose has run, m_bConnected can still be true; RawSend refuses packets in
    // that time because the socket is gone.
    CloseSocket();
    // Reported as the socket's close, outside the sender's call.
    m_later.Post([this] { OnClose(); });
}

// Sends the waiting packets in order and stops at the first one the socket refuses; that one stays
// at the front for the next call.
void CZRMiniLongCnnTCPRelayChn::OnCanSend() {
    while (!m_queue.empty() && SendWhole(m_queue.front().bytes)) PopQueued();
}

void CZRMiniLongCnnTCPRelayChn::OnRecv(int nError, uint32_t dwLen, const uint8_t* pData) {
    if (nError || !dwLen || !pData) {
        IMLog(1, Module(), "SID[%lu] ChannelID[%lu] TCP relay channel receive error", UL(m_dwSID), UL(m_dwChannelID));
        return;
    }
    tagRelayPack* pack = tagRelayPack::CreateInstance();
    tagRelayBody* body = tagRelayBody::CreateInstance();
    if (m_coder.Decode(pData, dwLen, *pack, *body) != CRelayPacketCoder::kOk) {
        IMLog(1, Module(), "SID[%lu] ChannelID[%lu] Decode relay packet failed", UL(m_dwSID), UL(m_dwChannelID));
    } else if (pack->wCmd == RELAY_CMD_DATA) {
        // Needs no sender check, acknowledgement or duplicate filter as on UDP: the connection
        // leads to the relay alone, and TCP delivers each byte once and in order.
        AutoReply(*pack, *body);
        Deliver(*body);
    } else if (pack->wCmd == RELAY_CMD_CLOSED) {
        PeerClosed();
    }
    body->UnlockRelease();
    pack->UnlockRelease();
}

void CZRMiniLongCnnTCPRelayChn::OnClose() {
    IMLog(2, Module(), "SID[%lu] ChannelID[%lu] OnTCPClose", UL(m_dwSID), UL(m_dwChannelID));
    // Cleared before the sink is told, so a Send from within the callback is refused.
    // FailQueueFull also ends up here, with the socket already released.
    m_bConnected = false;
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnClose(0, m_dwChannelID, this); });
}
