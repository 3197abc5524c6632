/*
 * Sets up a direct UDP path between two peers and then carries a session's commands and data over
 * it. The channel first has its connector bind a socket, then hands it the peer's address; the
 * connector trades PRETEST, TEST and RETEST packs until an answer arrives, and passes the socket
 * up in a result that the channel takes over. Both share the pack codec and the session and role
 * ids kept in the base class, which builds the test packs and leaves the sending to each subclass.
 * PreConnect must succeed before Connect, and Send works just while the channel is connected.
 * Callbacks can end in the owner closing or destroying objects, so the order of steps around them
 * matters.
 */
#include "engine/peer/directchn.h"

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/peer/mlcqueue.h"

namespace {

constexpr const char* kConnModule = "MiniLongCnn:DirectConnectorUDP";
constexpr const char* kChnModule = "MiniLongCnn::DirectChn";
constexpr const char* kUdpChnModule = "MiniLongCnn::UDPDirectChn";
constexpr const char* kBaseModule = "MiniLongCnn:DirectBase";

// OnTimer tells its three causes apart by these ids. The cached one is posted as an asynchronous
// call by SendTarget, while the other two are armed as one-shot timers.
constexpr uint32_t kTimerBind = 1;
constexpr uint32_t kTimerCached = 2;
constexpr uint32_t kTimerReflexive = 3;

// The log formats use %lu, and uint32_t is not unsigned long on every platform, so the value is
// cast to the exact type the format expects.
unsigned long UL(uint32_t v) { return (unsigned long)v; }

// These two range tests decide the wire layout for Complete, EncodeBody and DecodeBody alike. They
// depend on the numeric order of the command constants, so a new command placed inside a range
// takes on that range's layout.
bool HasSeqAndCId(uint8_t cmd) { return cmd >= MINI_CMD_PRETEST && cmd <= MINI_CMD_RELOCK; }
bool HasSeqAndBody(uint8_t cmd) { return cmd >= MINI_CMD_HELLO && cmd <= MINI_CMD_MSGECHO; }

// A reliable send with the settings of one owner.
tagReliableSendParam ReliableParam(const tagDirectPack& pack, const CZRTargetInfo& to, uint8_t retries,
                                   uint8_t interval) {
    // Command and sequence number together identify the send: the Ack calls further down pass the
    // same pair when the matching reply arrives.
    tagReliableSendParam p;
    p.wCmd = pack.cCmd;
    p.wSeq = pack.wSeq;
    p.cSubType = pack.cCmd;
    p.cReliable = 1;
    p.cPacketNumPerTime = 1;
    p.cRetries = retries;
    p.cInterval = interval;
    p.target = to;
    return p;
}

}  // namespace

// ---- codec ----

void CDirectPackCodec::Complete(tagDirectPack& pack) {
    // The length counts the whole pack, markers included: start 1, length 2, version 1, session id
    // 4, command 1 and end 1 make 10. A sequence number adds 2 and a connection id 2 more, giving
    // 14 for the test packs. A HELLO with 8 body bytes gets 12 + 8 = 20. The command and body
    // length must be set before this call, as both feed the result.
    pack.cStart = tagDirectPack::kStart;
    pack.cEnd = tagDirectPack::kEnd;
    pack.cVersion = 0;
    if (HasSeqAndCId(pack.cCmd))
        pack.wLen = 14;
    else if (HasSeqAndBody(pack.cCmd))
        pack.wLen = uint16_t(12 + pack.dwBodyLen);
    else if (pack.cCmd == MINI_CMD_DATA)
        pack.wLen = uint16_t(10 + pack.dwBodyLen);
    else
        pack.wLen = 10;
}

bool CDirectPackCodec::DecodeBufTo(const uint8_t* pData, uint32_t dwLen, tagDirectPack* pPack) {
    if (!pPack) return false;
    return DecodeInto(pData, dwLen, pPack, nullptr);
}

// Writes the fields in the order that DecodeBody reads them, so the two must be changed together.
// The length is written as Complete left it and is not worked out again here.
bool CDirectPackCodec::EncodeBody() {
    const tagDirectPack& p = *m_pRq;
    CCommPack& w = *m_pWriter;
    // The length field is 16 bits wide.
    if ((HasSeqAndBody(p.cCmd) || p.cCmd == MINI_CMD_DATA) && p.dwBodyLen > 0xFFFFu - 12) return false;
    // The && chain stops at the first write that fails, and the later steps keep testing ok, so
    // one failure makes the whole encode return false.
    bool ok = w.AddByte(p.cStart) && w.AddWord(p.wLen, true) && w.AddByte(p.cVersion) && w.AddDWord(p.dwSID, true) &&
              w.AddByte(p.cCmd);
    if (HasSeqAndCId(p.cCmd)) {
        ok = ok && w.AddWord(p.wSeq, true) && w.AddWord(p.wCId, true);
    } else if (HasSeqAndBody(p.cCmd)) {
        ok = ok && w.AddWord(p.wSeq, true) && w.AddBuf(p.pBody, p.dwBodyLen);
    } else if (p.cCmd == MINI_CMD_DATA) {
        ok = ok && w.AddBuf(p.pBody, p.dwBodyLen);
    }
    return ok && w.AddByte(p.cEnd);
}

// Fills the pack in m_pRs; the argument is not used. The body is a pointer obtained from the
// reader and not a copy, so the received bytes must outlive each use of the pack's body. When this
// returns false the pack may be partly filled, and the callers here look at its fields just after
// a success.
bool CDirectPackCodec::DecodeBody(tagDirectPack*) {
    tagDirectPack& p = *m_pRs;
    CCommPack& r = *m_pReader;
    // Cleared first so that a pack without a body, or one that fails early, does not keep a body
    // from before.
    p.pBody = nullptr;
    p.dwBodyLen = 0;
    bool ok = r.GetByte(p.cStart) && r.GetWord(p.wLen, true) && r.GetByte(p.cVersion) && r.GetDWord(p.dwSID, true) &&
              r.GetByte(p.cCmd);
    if (ok && HasSeqAndCId(p.cCmd)) {
        ok = r.GetWord(p.wSeq, true) && r.GetWord(p.wCId, true);
    } else if (ok && (HasSeqAndBody(p.cCmd) || p.cCmd == MINI_CMD_DATA)) {
        // Has to match the sizes in Complete. A HELLO with length 20 has a head of 12 and so 8
        // body bytes, while DATA with length 20 has a head of 10 and so 10. The head counts the
        // end marker too, which is why that byte is left over for the last read.
        uint32_t head = HasSeqAndBody(p.cCmd) ? 12 : 10;
        if (HasSeqAndBody(p.cCmd)) ok = r.GetWord(p.wSeq, true);
        // The body runs to the length; a length too small for the head leaves the rest of the datagram.
        uint32_t n = p.wLen >= head ? p.wLen - head : r.GetBufferByteLeft();
        const uint8_t* body = nullptr;
        ok = ok && r.GetBufPtr(body, int(n));
        if (ok) {
            p.pBody = n ? body : nullptr;
            p.dwBodyLen = n;
        }
    }
    ok = ok && r.GetByte(p.cEnd);
    if (!ok) BrokenCodec();
    return ok;
}

// ---- base ----

CZRDirectBase::CZRDirectBase() = default;

CZRDirectBase::~CZRDirectBase() { IMLog(2, kBaseModule, "CZRDirectBase::~CZRDirectBase"); }

// The session id must be set before anything is sent or received: it is stamped on each outgoing
// pack and compared with each incoming one. Connect calls this a second time on the connector once
// the peer is known.
void CZRDirectBase::SetIds(uint32_t dwSID, uint16_t wCId, uint64_t ullPeerUin, uint64_t ullOwnUin) {
    m_dwSID = dwSID;
    m_wCId = wCId;
    m_ullPeerUin = ullPeerUin;
    m_ullOwnUin = ullOwnUin;
}

// Builds one test pack, encodes it and sends it through the subclass's SendPack. The wCId argument
// goes on the wire and can differ from this side's own id, because an answer carries the id of the
// pack it answers.
bool CZRDirectBase::SendTestCmd(const char* pszName, const CZRTargetInfo& to, uint8_t cCmd, uint16_t wSeq,
                                uint16_t wCId, bool bReliable) {
    tagDirectPack* pack = tagDirectPack::CreateInstance();
    pack->dwSID = m_dwSID;
    pack->cCmd = cCmd;
    pack->wSeq = wSeq;
    pack->wCId = wCId;
    CDirectPackCodec::Complete(*pack);
    CByteBuffer bytes;
    bool ok = false;
    if (!m_codec.Encode(pack, bytes)) {
        IMLog(1, kBaseModule, "SId[%lu] Encode Direct Pack Failed", UL(m_dwSID));
    } else if (!SendPack(to, *pack, bytes, bReliable)) {
        IMLog(1, kBaseModule, "SId[%lu] Send Direct Pack Failed", UL(m_dwSID));
    } else {
        IMLog(2, kBaseModule, "SId[%lu] CId[%u] Send Target(%s:%u) %s Success", UL(m_dwSID), unsigned(m_wCId),
              IPToText(to.dwIP).c_str(), unsigned(to.wPort), pszName);
        ok = true;
    }
    // Reached on success and on both failures, so the instance is released exactly once. The
    // encoded bytes live in their own buffer.
    pack->UnlockRelease();
    return ok;
}

// Opens the exchange from the answering side, with a new sequence number and this side's own id.
bool CZRDirectBase::SendPRETEST(const CZRTargetInfo& to) {
    return SendTestCmd("PRETEST", to, MINI_CMD_PRETEST, NextSeq(MINI_CMD_PRETEST), m_wCId, true);
}

bool CZRDirectBase::SendTEST(const CZRTargetInfo& to) {
    return SendTestCmd("TEST", to, MINI_CMD_TEST, NextSeq(MINI_CMD_TEST), m_wCId, true);
}

// Answers a PRETEST by returning its sequence number and id. The id lets the receiver tell this
// TEST from one the calling side started itself: the first acknowledges a pending PRETEST, the
// second does not.
bool CZRDirectBase::SendTEST(const CZRTargetInfo& to, uint16_t wSeq, uint16_t wCId) {
    return SendTestCmd("TEST", to, MINI_CMD_TEST, wSeq, wCId, true);
}

// Sent unreliably because it is the last step and nothing acknowledges it. If it is lost, a TEST
// repeated by the other side brings out another one.
bool CZRDirectBase::SendRETEST(const CZRTargetInfo& to, uint16_t wSeq, uint16_t wCId) {
    return SendTestCmd("RETEST", to, MINI_CMD_RETEST, wSeq, wCId, false);
}

// ---- connector ----

CZRDirectConnectorUDP::~CZRDirectConnectorUDP() {
    IMLog(2, kConnModule, "SId[%lu] Destroy Connector", UL(m_dwSID));
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, 0);
    // The sender holds a pointer to the socket, so it has to go first. The socket is already null
    // here if Connected handed it over.
    delete m_pSender;
    delete m_pSocket;
}

bool CZRDirectConnectorUDP::Open(uint32_t* pIP, uint16_t* pPort) {
    // A repeated call while the socket is in use reports the same address again and does not bind
    // a second port.
    if (m_dwState == kStateBound || m_dwState == kStateTargetSent) {
        if (pIP) *pIP = m_dwLocalIP;
        if (pPort) *pPort = m_wLocalPort;
        return true;
    }
    delete m_pSocket;
    m_pSocket = new CUDPSocket;
    m_pSocket->SetSink(this);
    m_bBindReported = false;
    // Armed before Create because OnCreate, which cancels it, has to run inside Create for the
    // open to succeed.
    CMiniLongCnnMsgQueue::Instance()->SetOneShotTimer(kBindTimeoutMs, this, kTimerBind);
    bool opened = m_pSocket->Create();
    // Create returning true is not enough: the state becomes bound just in OnCreate, so this also
    // requires that the bind was reported without an error before Create returned.
    if (opened && m_dwState == kStateBound) {
        if (pIP) *pIP = m_dwLocalIP;
        if (pPort) *pPort = m_wLocalPort;
        IMLog(2, kConnModule, "SId[%lu] CId[%u] UDP Open Success", UL(m_dwSID), unsigned(m_wCId));
        return true;
    }
    if (opened)
        IMLog(1, kConnModule, "SId[%lu] CId[%u] UDP Bind Failed", UL(m_dwSID), unsigned(m_wCId));
    else
        IMLog(1, kConnModule, "SId[%lu] CId[%u] UDP Open Failed", UL(m_dwSID), unsigned(m_wCId));
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerBind);
    delete m_pSocket;
    m_pSocket = nullptr;
    m_dwState = kStateFailed;
    return false;
}

void CZRDirectConnectorUDP::OnCreate(int nError, uint32_t dwAddr, uint16_t wPort) {
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerBind);
    m_bBindReported = true;
    m_nBindError = nError;
    if (nError) {
        m_dwState = kStateFailed;
        IMLog(1, kConnModule, "SId[%lu] CId[%u] UDP OnBind Failed Error(%u)", UL(m_dwSID), unsigned(m_wCId),
              unsigned(nError));
        return;
    }
    // A zero address means the socket is bound to no particular interface. The peer could not use
    // it as a target, and SendTarget refuses a zero address, so the machine's local address is
    // reported in its place.
    if (dwAddr == 0) {
        dwAddr = CZRAsyncSocket::GetLocalAddr();
        IMLog(2, kConnModule, "GetLocalIpAddress[%s]", IPToText(dwAddr).c_str());
    }
    m_dwLocalIP = dwAddr;
    m_wLocalPort = wPort;
    m_dwState = kStateBound;
    IMLog(2, kConnModule, "SId[%lu] CId[%u] UDP Bind Success[%s:%d]", UL(m_dwSID), unsigned(m_wCId),
          IPToText(dwAddr).c_str(), int(wPort));
}

// Gives the connector the peer's address and starts the test exchange. It works once per
// successful bind; after a failed send the state stays bound, so the caller may try again.
bool CZRDirectConnectorUDP::SendTarget(uint32_t dwIP, uint16_t wPort) {
    if (m_dwState != kStateBound) {
        IMLog(1, kConnModule, "Direct State Error(%u)", unsigned(m_dwState));
        return false;
    }
    if (dwIP == 0 || wPort == 0) {
        IMLog(1, kConnModule, "Get IP or Port Failed");
        return false;
    }
    CZRTargetInfo to(dwIP, wPort);
    // Listed before the first pack goes out, so that an answer from this address counts as named
    // and connects without the grace period.
    AllowSource(dwIP, wPort);
    // The roles open differently: the calling side sends a TEST, which needs just a RETEST back,
    // while the answering side sends a PRETEST, which draws a TEST from the caller.
    bool sent = m_wCId == MINI_CID_CALLING ? SendTEST(to) : SendPRETEST(to);
    if (!sent) {
        IMLog(1, kConnModule, "Send Target Cmd Error");
        return false;
    }
    m_dwState = kStateTargetSent;
    // A test that arrived while the target was unknown is handled through a posted call and not
    // inline. Inline handling could finish the connection inside SendTarget, and Connect would
    // then overwrite the channel's connected state with connecting.
    if (m_cached.GetLength()) {
        IMLog(2, kConnModule, "SetAsyncCallback for Process Cahced Pack");
        CMiniLongCnnMsgQueue::Instance()->PostAsyncCall(this, kTimerCached);
    }
    return true;
}

// Adds an address that counts as named in Process. Unset addresses and ones already listed are
// ignored, so calling this twice for one address changes nothing.
void CZRDirectConnectorUDP::AllowSource(uint32_t dwIP, uint16_t wPort) {
    CZRTargetInfo a(dwIP, wPort);
    if (!a.IsSet() || IsAllowedSource(a)) return;
    m_sources.push_back(a);
}

// Both address and port must match. A known host speaking from another port is treated as unnamed.
bool CZRDirectConnectorUDP::IsAllowedSource(const CZRTargetInfo& from) const {
    for (const CZRTargetInfo& a : m_sources)
        if (a.dwIP == from.dwIP && a.wPort == from.wPort) return true;
    return false;
}

bool CZRDirectConnectorUDP::SendPack(const CZRTargetInfo& to, const tagDirectPack& pack, const CByteBuffer& bytes,
                                     bool bReliable) {
    // The socket is gone once Connected has handed it to the channel, so a send after that fails
    // here.
    if (!m_pSocket) return false;
    if (bReliable) {
        // Created on the first reliable send and kept for the later ones, because Ack must reach
        // the same object that holds the pending sends. Its time-outs come back to OnTimeOut.
        if (!m_pSender) {
            m_pSender = new CReliableUdpSender;
            m_pSender->SetSocket(m_pSocket);
            m_pSender->SetTimeOutCallBack(this);
        }
        tagReliableSendParam p = ReliableParam(pack, to, kRetries, kInterval);
        return m_pSender->Send(&p, nullptr, &bytes);
    }
    // The one unreliable punching command goes three times.
    const int copies = pack.cCmd == MINI_CMD_RETEST ? 3 : 1;
    // A failed copy does not stop the remaining ones, but the result is true just when all copies
    // went out in full.
    bool ok = true;
    for (int i = 0; i < copies; ++i) {
        uint32_t sent = 0;
        if (!m_pSocket->SendTo(to.dwIP, to.wPort, bytes.GetLength(), bytes.GetData(), &sent) ||
            sent != bytes.GetLength())
            ok = false;
    }
    return ok;
}

void CZRDirectConnectorUDP::DropCache() {
    m_cached.Free();
    m_cachedFrom = CZRTargetInfo();
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerCached);
}

void CZRDirectConnectorUDP::OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen, const uint8_t* pData) {
    // An empty or failed receive is logged and dropped before the decoder sees it. The connector
    // keeps its state, so the exchange goes on with the next datagram.
    if (nError || dwLen == 0 || !pData) {
        IMLog(1, kConnModule, "SId[%lu] CId[%u] UDP Recv Error(%u)", UL(m_dwSID), unsigned(m_wCId), unsigned(nError));
        return;
    }
    tagDirectPack* pack = tagDirectPack::CreateInstance();
    if (!m_codec.DecodeBufTo(pData, dwLen, pack)) {
        IMLog(1, kConnModule, "SId[%lu] CId[%u] Decode Direct Pack Error", UL(m_dwSID), unsigned(m_wCId));
    } else if (pack->dwSID != m_dwSID) {
        IMLog(1, kConnModule, "SId[%lu] RSId[%lu] CId[%u] Receive Bad Direct Pack[cmd=%u]", UL(m_dwSID),
              UL(pack->dwSID), unsigned(m_wCId), unsigned(pack->cCmd));
    } else if (m_dwState == kStateBound) {
        // This side's target is not known yet: the other side's first test waits for it.
        bool wanted = (m_wCId == MINI_CID_CALLING && pack->cCmd == MINI_CMD_PRETEST) ||
                      (m_wCId == MINI_CID_ANSWERING && pack->cCmd == MINI_CMD_TEST);
        // One pack is kept, and a later one of the wanted kind replaces it along with its source.
        // The raw bytes are stored since the decoded pack is released at the end of this call;
        // OnTimer decodes them again.
        if (wanted) {
            m_cached.Assign(pData, dwLen);
            m_cachedFrom = CZRTargetInfo(dwAddr, wPort);
            IMLog(2, kConnModule, "SId[%lu] CId[%u] Cahce Recv Pack[cmd=%u]", UL(m_dwSID), unsigned(m_wCId),
                  unsigned(pack->cCmd));
        } else {
            IMLog(1, kConnModule, "SId[%lu] CId[%u] Recv Pack[cmd=%u], Error State(%u)", UL(m_dwSID), unsigned(m_wCId),
                  unsigned(pack->cCmd), unsigned(m_dwState));
        }
    } else if (m_dwState == kStateTargetSent) {
        // A live pack replaces the cached one, and the posted call is cancelled with it so that
        // the older pack is not processed afterwards.
        DropCache();
        Process(*pack, CZRTargetInfo(dwAddr, wPort), pData, dwLen);
    } else {
        IMLog(1, kConnModule, "SId[%lu] CId[%u] Recv Pack[cmd=%u], Error State(%u)", UL(m_dwSID), unsigned(m_wCId),
              unsigned(pack->cCmd), unsigned(m_dwState));
    }
    pack->UnlockRelease();
}

// Runs one step of the test exchange. For example, the answering side sends PRETEST 5, the caller
// returns TEST 5 with the answering id, the answering side acknowledges PRETEST 5 and sends RETEST
// 5, and the caller acknowledges TEST 5. Each side reaches Answered on its last received step.
void CZRDirectConnectorUDP::Process(const tagDirectPack& pack, const CZRTargetInfo& from, const uint8_t* pData,
                                    uint32_t dwLen) {
    if (m_dwState != kStateTargetSent) {
        IMLog(1, kConnModule, "SId[%lu] CId[%u] Process Pack[cmd=%u] Error State[%u]", UL(m_dwSID), unsigned(m_wCId),
              unsigned(pack.cCmd), unsigned(m_dwState));
        return;
    }
    // The session id is what a stranger lacks; the address may be one the
    // handshake could not name (a translator gave the peer's socket another port).
    const bool named = IsAllowedSource(from);
    if (!named && !m_bReflexiveLogged) {
        m_bReflexiveLogged = true;
        IMLog(2, kConnModule, "SId[%lu] CId[%u] peer-reflexive source %s:%u", UL(m_dwSID), unsigned(m_wCId),
              IPToText(from.dwIP).c_str(), unsigned(from.wPort));
    }
    const bool calling = m_wCId == MINI_CID_CALLING;
    switch (pack.cCmd) {
        case MINI_CMD_PRETEST:
            // A test pack that belongs to the other role is dropped without a reply. This keeps
            // two sides with the same role from completing an exchange.
            if (!calling) break;
            if (pack.wCId == MINI_CID_CALLING) {
                IMLog(1, kConnModule, "SId[%lu] CId[%u] Impossible PRETEST[%u]", UL(m_dwSID), unsigned(m_wCId),
                      unsigned(pack.wCId));
                break;
            }
            IMLog(2, kConnModule, "SId[%lu] CId[%u] Received PRETEST Cmd", UL(m_dwSID), unsigned(m_wCId));
            SendTEST(from, pack.wSeq, pack.wCId);
            break;
        case MINI_CMD_TEST:
            if (calling) break;
            // The answering id marks this TEST as the reply to this side's own PRETEST, so the
            // repeats of that PRETEST can stop. A TEST with the calling id has its own numbering
            // and must not acknowledge anything here.
            if (pack.wCId == MINI_CID_ANSWERING && m_pSender) m_pSender->Ack(MINI_CMD_PRETEST, pack.wSeq);
            IMLog(2, kConnModule, "SId[%lu] CId[%u] Received TEST Cmd", UL(m_dwSID), unsigned(m_wCId));
            // Sent before Answered, because Answered may give the socket away, after which
            // SendPack fails.
            SendRETEST(from, pack.wSeq, pack.wCId);
            Answered(from, named);
            break;
        case MINI_CMD_RETEST:
            if (!calling) break;
            if (m_pSender) m_pSender->Ack(MINI_CMD_TEST, pack.wSeq);
            IMLog(2, kConnModule, "SId[%lu] CId[%u] Received RETEST Cmd", UL(m_dwSID), unsigned(m_wCId));
            Answered(from, named);
            break;
        case MINI_CMD_LOCK:
        case MINI_CMD_RELOCK:
        case MINI_CMD_HELLO:
        case MINI_CMD_REHELLO:
        case MINI_CMD_MSGDATA:
        case MINI_CMD_MSGECHO:
        case MINI_CMD_DATA:
            // Such a pack is taken just while an unnamed answer is waiting, and from a named
            // address or from that waiting one. Without a waiting answer it is logged and dropped.
            if (m_reflexive.IsSet() && (named || (from.dwIP == m_reflexive.dwIP && from.wPort == m_reflexive.wPort))) {
                // While an answer waits: the peer connected on this path already,
                // so does this side, and the channel takes the pack.
                Connected(from, pData, dwLen);
                break;
            }
            IMLog(1, kConnModule, "SId[%lu] CId[%u] Impossible Cmd[%u]", UL(m_dwSID), unsigned(m_wCId),
                  unsigned(pack.cCmd));
            break;
        default: break;
    }
}

// Decides which address the channel will use. A named source wins immediately; an unnamed one is
// remembered for the grace period, during which a named answer can still take over.
void CZRDirectConnectorUDP::Answered(const CZRTargetInfo& from, bool bNamed) {
    if (bNamed) {
        Connected(from);
        return;
    }
    // The first such answer waits for a named address to answer too.
    if (m_reflexive.IsSet()) return;
    m_reflexive = from;
    IMLog(3, kConnModule, "SId[%lu] CId[%u] Wait %ums for a Named Target before Target(%s:%u)", UL(m_dwSID),
          unsigned(m_wCId), unsigned(kReflexiveGraceMs), IPToText(from.dwIP).c_str(), unsigned(from.wPort));
    CMiniLongCnnMsgQueue::Instance()->SetOneShotTimer(kReflexiveGraceMs, this, kTimerReflexive);
}

// Ends the exchange and hands the socket to the sink. The address is taken by value because
// OnTimer passes m_reflexive itself, which is cleared below; a reference would then read as an
// unset target.
void CZRDirectConnectorUDP::Connected(CZRTargetInfo from, const uint8_t* pFirst, uint32_t dwFirstLen) {
    CMiniLongCnnMsgQueue::Instance()->KillTimer(this, kTimerReflexive);
    m_reflexive = CZRTargetInfo();
    // The sender works on the socket, which goes to the channel.
    delete m_pSender;
    m_pSender = nullptr;
    tagMiniConnectResult result;
    result.pUdp = m_pSocket;
    result.dwIP = from.dwIP;
    result.wPort = from.wPort;
    result.pFirst = pFirst;
    result.dwFirstLen = pFirst ? dwFirstLen : 0;
    // Detached so that the socket no longer reports to this connector. The new owner sets its own
    // sink when it adopts the socket.
    m_pSocket->ClearSink();
    m_pSocket = nullptr;
    IMLog(2, kConnModule, "SId[%lu] CId[%u] ConnectFinish, Target(%s:%u)", UL(m_dwSID), unsigned(m_wCId),
          IPToText(from.dwIP).c_str(), unsigned(from.wPort));
    // Set before the sink is called, so that a close or time-out arriving during the callback
    // finds a finished connector and reports nothing more.
    m_dwState = kStateConnected;
    m_sink.Call([&](IZRMiniConnectorSink& s) { s.OnConnectFinish(MINI_CONNECT_OK, 0, result); });
    // A sink that takes the socket sets this pointer to null, as TakeSocket does, which makes the
    // delete do nothing. Otherwise the socket is freed here and does not leak.
    delete result.pUdp;  // not taken
}

// Reports failure with an empty result. The socket stays with the connector and is freed by its
// destructor.
void CZRDirectConnectorUDP::Fail(uint32_t dwError) {
    m_dwState = kStateFailed;
    tagMiniConnectResult result;
    m_sink.Call([&](IZRMiniConnectorSink& s) { s.OnConnectFinish(dwError, 0, result); });
}

void CZRDirectConnectorUDP::OnTimeOut(CLongCnnReliableSenderBase* pSender, uint16_t wCmd, uint8_t, uint16_t) {
    // Stops the sender before the failure is reported, since the callback may lead the owner to
    // discard this connector.
    if (pSender) pSender->Stop();
    const bool ownFirstTest = (m_wCId == MINI_CID_ANSWERING && wCmd == MINI_CMD_PRETEST) ||
                              (m_wCId == MINI_CID_CALLING && wCmd == MINI_CMD_TEST);
    // The state test keeps the outcome from being reported twice, for instance when a time-out
    // follows a close.
    if (ownFirstTest && m_dwState != kStateConnected && m_dwState != kStateFailed) Fail(MINI_CONNECT_NO_ANSWER);
}

void CZRDirectConnectorUDP::OnClose() {
    if (m_dwState == kStateConnected || m_dwState == kStateFailed) return;
    Fail(MINI_CONNECT_CLOSED);
}

void CZRDirectConnectorUDP::OnTimer(uint32_t dwTimerId) {
    IM_THREAD_ONLY(kLongCnn);
    if (dwTimerId == kTimerBind) {
        if (m_dwState == kStateNew) {
            m_dwState = kStateFailed;
            IMLog(1, kConnModule, "SId[%lu] CId[%u] UDP OnBind Failed Error(%u)", UL(m_dwSID), unsigned(m_wCId), 0u);
        }
        return;
    }
    if (dwTimerId == kTimerReflexive) {
        // No named address answered in time: the peer-reflexive one it is.
        if (m_dwState == kStateTargetSent && m_reflexive.IsSet()) Connected(m_reflexive);
        return;
    }
    if (dwTimerId != kTimerCached) return;
    // The call was posted earlier, so the state may have changed or the cache been dropped since
    // then.
    if (m_dwState != kStateTargetSent || !m_cached.GetLength()) {
        IMLog(3, kConnModule, "Ignore Cached Pack(id=%u,state=%u)!", unsigned(dwTimerId), unsigned(m_dwState));
        return;
    }
    IMLog(2, kConnModule, "Process Cached Pack(uId=%u, state=%u)!", unsigned(dwTimerId), unsigned(m_dwState));
    // The pack is moved to local storage and the cache emptied before processing, so it is handled
    // at most once. The decoded body and the first datagram given to Connected both point into
    // these bytes, which stay valid until Process returns.
    CByteBuffer bytes = m_cached;
    CZRTargetInfo from = m_cachedFrom;
    m_cached.Free();
    tagDirectPack* pack = tagDirectPack::CreateInstance();
    if (m_codec.DecodeBufTo(bytes.GetData(), bytes.GetLength(), pack))
        Process(*pack, from, bytes.GetData(), bytes.GetLength());
    pack->UnlockRelease();
}

// ---- channel ----

CZRMiniLongCnnDirectChn::~CZRMiniLongCnnDirectChn() {
    IMLog(2, kChnModule, "CZRMiniLongCnnDirectChn::~CZRMiniLongCnnDirectChn");
}

CZRMiniLongCnnUDPDirectChn::CZRMiniLongCnnUDPDirectChn() = default;

CZRMiniLongCnnUDPDirectChn::~CZRMiniLongCnnUDPDirectChn() {
    IMLog(2, kUdpChnModule, "CZRMiniLongCnnUDPDirectChn::~CZRMiniLongCnnUDPDirectChn");
    // The connector loses its sink before it is deleted, so that nothing it does on the way out
    // can call into a channel that is being destroyed.
    if (m_pConnector) m_pConnector->ClearSink();
    delete m_pConnector;
    CloseSocket();
}

// Binds the local socket and returns its address for the caller to pass on. A failed open leaves
// the channel in its new state with the connector removed, so the call can be repeated; after a
// success a second call is refused.
bool CZRMiniLongCnnUDPDirectChn::PreConnect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig,
                                            uint32_t* pIP, uint16_t* pPort) {
    if (!pConfig || m_dwState != kStateNew) return false;
    uint32_t sid = 0;
    uint64_t peer = 0, own = 0;
    pConfig->GetSID(&sid);
    pConfig->GetPeerUin(&peer);
    pConfig->GetOwnUin(&own);
    // The active side takes the calling role. Channel and connector get the same ids because the
    // channel goes on answering test packs after the connector is gone.
    const uint16_t cid = pConfig->IsActive() ? MINI_CID_CALLING : MINI_CID_ANSWERING;
    SetIds(sid, cid, peer, own);
    m_dwChannelID = target.dwChannelID;
    m_pConnector = new CWeakFinal<CZRDirectConnectorUDP>;
    m_pConnector->SetIds(sid, cid, peer, own);
    m_pConnector->SetSink(this);
    if (!m_pConnector->Open(pIP, pPort)) {
        IMLog(1, kUdpChnModule, "SId[%lu] ChannelID[%lu] Start Pre Connect Failed", UL(m_dwSID), UL(m_dwChannelID));
        DestroyConnector();
        return false;
    }
    m_dwState = kStatePrepared;
    return true;
}

// Starts the exchange with the peer's address. A true result means that the first test was sent,
// not that the peer answered; the outcome comes through OnConnectFinish. If the send fails, the
// channel stays prepared.
bool CZRMiniLongCnnUDPDirectChn::Connect(const tagMiniChnTarget& target, CZRMiniLongCnnConfig* pConfig) {
    IM_THREAD_ONLY(kLongCnn);
    if (m_dwState != kStatePrepared || !m_pConnector) {
        IMLog(1, kUdpChnModule, "SId[%lu] ChannelID[%lu] Connect Failed", UL(m_dwSID), UL(m_dwChannelID));
        return false;
    }
    if (pConfig) {
        // The peer may have become known after the preparation (the calling side's request).
        uint64_t peer = 0;
        if (pConfig->GetPeerUin(&peer)) {
            m_ullPeerUin = peer;
            m_pConnector->SetIds(m_dwSID, m_wCId, peer, m_ullOwnUin);
        }
        // Behind a NAT that keeps ports the peer speaks from its address as
        // the server saw it, with the port it announced.
        const uint32_t outer = pConfig->GetPeerIP();
        // Added ahead of SendTarget so that both addresses count as named from the first answer
        // on. This address is just accepted as a source; the first test goes to the target's own
        // address.
        if (outer && outer != target.dwPeerIP) m_pConnector->AllowSource(outer, target.wPeerPort);
    }
    if (!m_pConnector->SendTarget(target.dwPeerIP, target.wPeerPort)) {
        IMLog(1, kUdpChnModule, "SId[%lu] ChannelID[%lu] Start Connect Failed", UL(m_dwSID), UL(m_dwChannelID));
        return false;
    }
    m_dwState = kStateConnecting;
    IMLog(2, kUdpChnModule, "SId[%lu] ChannelID[%lu]  Start Connect Ok State(%u) WKver=1.0", UL(m_dwSID),
          UL(m_dwChannelID), unsigned(m_dwState));
    return true;
}

void CZRMiniLongCnnUDPDirectChn::OnConnectFinish(uint32_t dwError, uint32_t, tagMiniConnectResult& result) {
    if (dwError != MINI_CONNECT_OK) {
        m_dwState = kStateClosed;
        IMLog(1, kUdpChnModule, "SId[%lu] ChannelID[%lu] OnConnectFinish nErrCode[%d]", UL(m_dwSID), UL(m_dwChannelID),
              int(dwError));
    } else {
        m_dwState = kStateConnected;
        // Has to happen during the callback: the connector deletes the socket when the sink call
        // returns without it having been taken.
        TakeSocket(result);
        IMLog(2, kUdpChnModule, "SId[%lu] ChannelID[%lu] OnConnectFinish Success", UL(m_dwSID), UL(m_dwChannelID));
    }
    // The connector is dropped before the owner hears the result, so an owner that reacts by
    // closing or destroying the channel finds no connector left in it.
    DestroyConnector();
    // The connector's datagram goes to this channel once the smart channel
    // knows it is connected (a lock must find it waiting for one).
    CByteBuffer first;
    // Copied because the bytes belong to the receive call further up the stack, and the owner's
    // reaction to the result could end their life before they are used.
    if (dwError == MINI_CONNECT_OK && result.pFirst && result.dwFirstLen)
        first.Assign(result.pFirst, result.dwFirstLen);
    // The owner may destroy this channel inside the callback. The cell is held by its own
    // reference and can still be asked afterwards, whereas reading a member of a destroyed channel
    // would be invalid. If the owner merely closed the channel, OnRecvPacket drops the pack on its
    // state check.
    CWeakCell* cell = WeakCell();
    cell->AddRef();
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnConnectFinish(dwError, m_dwChannelID); });
    if (cell->IsAlive() && first.GetLength())
        OnRecvPacket(first.GetLength(), first.GetData(), m_peer.dwIP, m_peer.wPort);
    cell->Release();
}

// Takes ownership of the connector's socket and fixes the peer address, which from then on is the
// one source OnRecvPacket accepts.
void CZRMiniLongCnnUDPDirectChn::TakeSocket(tagMiniConnectResult& result) {
    CloseSocket();
    m_pSocket = result.pUdp;
    // Null tells the connector that the socket was taken; without this it would delete the socket
    // the channel now uses.
    result.pUdp = nullptr;
    m_peer = CZRTargetInfo(result.dwIP, result.wPort);
    // Its reliable time-outs are not followed up.
    m_pSender = AdoptUdpSocket(m_pSocket, this, m_peer, nullptr);
}

void CZRMiniLongCnnUDPDirectChn::DestroyConnector() {
    if (!m_pConnector) return;
    // Removed at once, although the connector itself lives on for a while, so it cannot report to
    // the channel again.
    m_pConnector->ClearSink();
    // It may be calling this channel right now.
    m_reaper.Later(m_pConnector);
    m_pConnector = nullptr;
}

void CZRMiniLongCnnUDPDirectChn::CloseSocket() { ReleaseUdpSocket(m_pSocket, m_pSender, m_reaper); }

bool CZRMiniLongCnnUDPDirectChn::SendPack(const CZRTargetInfo& to, const tagDirectPack& pack, const CByteBuffer& bytes,
                                          bool bReliable) {
    if (!m_pSocket) return false;
    // Without a sender a reliable request falls through to a single plain send, and the result
    // then says just that the datagram left in full.
    if (bReliable && m_pSender) {
        tagReliableSendParam p = ReliableParam(pack, to, kRetries, kInterval);
        return m_pSender->Send(&p, nullptr, &bytes);
    }
    uint32_t sent = 0;
    return m_pSocket->SendTo(to.dwIP, to.wPort, bytes.GetLength(), bytes.GetData(), &sent) && sent == bytes.GetLength();
}

// Packs and sends one command to the connected peer. The data is borrowed until the pack has been
// encoded, so the caller may free it as soon as this returns.
bool CZRMiniLongCnnUDPDirectChn::Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) {
    IM_THREAD_ONLY(kLongCnn);
    if (!pParam) return false;
    if (m_dwState != kStateConnected) {
        IMLog(1, kUdpChnModule, "SId[%lu] ChannelID[%lu] Send Failed State(%u)", UL(m_dwSID), UL(m_dwChannelID),
              unsigned(m_dwState));
        return false;
    }
    tagDirectPack* pack = tagDirectPack::CreateInstance();
    pack->dwSID = m_dwSID;
    pack->cCmd = pParam->cChannelCmd;
    pack->wSeq = pParam->wSeq;
    // A zero sequence number asks for a new one. DATA is left out because its layout has no
    // sequence field.
    if (pack->wSeq == 0 && pack->cCmd != MINI_CMD_DATA) pack->wSeq = NextSeq(pack->cCmd);
    pack->wCId = m_wCId;
    pack->pBody = pData;
    // A null pointer forces the length to zero, so that Complete and the encoder agree on an empty
    // body whatever length was passed.
    pack->dwBodyLen = pData ? dwLen : 0;
    CDirectPackCodec::Complete(*pack);
    CByteBuffer bytes;
    bool ok = false;
    if (!m_codec.Encode(pack, bytes)) {
        IMLog(1, kUdpChnModule, "SId[%lu] ChannelID[%lu] Encode Direct Data Failed", UL(m_dwSID), UL(m_dwChannelID));
    } else {
        ok = SendPack(m_peer, *pack, bytes, pParam->cReliable != 0);
    }
    pack->UnlockRelease();
    return ok;
}

bool CZRMiniLongCnnUDPDirectChn::SendChannelCmd(uint8_t cCmd, uint16_t wSeq, const uint8_t* pData, uint32_t dwLen,
                                                bool bReliable) {
    if (m_dwState != kStateConnected) {
        IMLog(1, kUdpChnModule, "SId[%lu] ChannelID[%lu] Send Failed State(%u)", UL(m_dwSID), UL(m_dwChannelID),
              unsigned(m_dwState));
        return false;
    }
    tagMiniChnSendParam p;
    p.cChannelCmd = cCmd;
    p.wSeq = wSeq;
    p.cReliable = bReliable ? 1 : 0;
    return Send(&p, pData, dwLen);
}

bool CZRMiniLongCnnUDPDirectChn::Close() {
    IM_THREAD_ONLY(kLongCnn);
    m_dwState = kStateClosed;
    IMLog(2, kUdpChnModule, "Close Socket...");
    CloseSocket();
    return true;
}

// The owner may close or destroy the channel in this callback. The calls in OnRecvPacket are
// therefore the last use of the channel there; what follows touches local variables alone.
void CZRMiniLongCnnUDPDirectChn::Deliver(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen) {
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnRecv(cCmd, pData, dwLen, m_dwChannelID, this); });
}

// Checks a datagram in order: it must decode, carry this session's id, arrive while connected and
// come from the fixed peer. The result is true once those checks pass, even for a command that the
// switch then ignores.
bool CZRMiniLongCnnUDPDirectChn::OnRecvPacket(uint32_t dwLen, const uint8_t* pData, uint32_t dwIP, uint16_t wPort) {
    tagDirectPack* pack = tagDirectPack::CreateInstance();
    bool handled = false;
    if (!m_codec.DecodeBufTo(pData, dwLen, pack)) {
        IMLog(1, kUdpChnModule, "SId[%lu] Decode Direct Pack Failed", UL(m_dwSID));
    } else if (pack->dwSID != m_dwSID) {
        IMLog(1, kUdpChnModule, "SId[%lu] RSId[%lu] CId[%u] Chn Recv Bad Pack[cmd=%d]", UL(m_dwSID), UL(pack->dwSID),
              unsigned(m_wCId), int(pack->cCmd));
    } else if (m_dwState != kStateConnected) {
        IMLog(1, kUdpChnModule, "SId[%lu] CId[%u] Chn Recv Pack[cmd=%d] Error State(%u)", UL(m_dwSID), unsigned(m_wCId),
              int(pack->cCmd), unsigned(m_dwState));
    } else if (dwIP != m_peer.dwIP || wPort != m_peer.wPort) {
        // Only the address the punching reached speaks for the peer: a guessed
        // session id must not let a third party into the call.
        IMLog(1, kUdpChnModule, "SId[%lu] CId[%u] Chn Recv Pack[cmd=%d] from Unknown Target(%s:%u)", UL(m_dwSID),
              unsigned(m_wCId), int(pack->cCmd), IPToText(dwIP).c_str(), unsigned(wPort));
    } else {
        handled = true;
        const bool calling = m_wCId == MINI_CID_CALLING;
        const uint8_t cmd = pack->cCmd;
        // The receive filter is keyed by the low 32 bits of the peer's number, together with the
        // command and the sequence number.
        const uint32_t peer = uint32_t(m_ullPeerUin);
        switch (cmd) {
            // The test commands are still answered after this side has connected, because the peer
            // may not have finished: if a RETEST was lost, its repeated TEST arrives here and not
            // at the connector.
            case MINI_CMD_PRETEST:
                if (!calling) break;
                if (pack->wCId == MINI_CID_CALLING) {
                    IMLog(1, kUdpChnModule, "SId[%lu] CId[%u] Impossible PRETEST[%u]", UL(m_dwSID), unsigned(m_wCId),
                          unsigned(pack->wCId));
                    break;
                }
                IMLog(2, kUdpChnModule, "SId[%lu] CId[%u] Received PRETEST Cmd", UL(m_dwSID), unsigned(m_wCId));
                SendTEST(m_peer, pack->wSeq, pack->wCId);
                break;
            case MINI_CMD_TEST:
                if (calling) break;
                IMLog(2, kUdpChnModule, "SId[%lu] CId[%u] Chn Recv TEST Cmd", UL(m_dwSID), unsigned(m_wCId));
                if (pack->wCId == MINI_CID_ANSWERING && m_pSender) m_pSender->Ack(MINI_CMD_PRETEST, pack->wSeq);
                SendRETEST(m_peer, pack->wSeq, pack->wCId);
                break;
            case MINI_CMD_RETEST:
                if (!calling) break;
                if (m_pSender) m_pSender->Ack(MINI_CMD_TEST, pack->wSeq);
                IMLog(2, kUdpChnModule, "SId[%lu] CId[%u] Received RETEST Cmd", UL(m_dwSID), unsigned(m_wCId));
                break;
            case MINI_CMD_LOCK:
            case MINI_CMD_HELLO:
            case MINI_CMD_MSGDATA: {
                // The reply is the next command value, with the same sequence number and body. It
                // is sent before the duplicate check, so a repeat caused by a lost reply is
                // answered again: HELLO 7 received twice gives two REHELLO 7 but one delivery. It
                // also precedes Deliver, which may close the channel.
                tagMiniChnSendParam p;
                p.cChannelCmd = uint8_t(cmd + 1);
                p.wSeq = pack->wSeq;
                Send(&p, pack->pBody, pack->dwBodyLen);
                if (!m_recvFilter.IsCmdSeqRecved(peer, cmd, pack->wSeq)) Deliver(cmd, pack->pBody, pack->dwBodyLen);
                break;
            }
            case MINI_CMD_RELOCK:
            case MINI_CMD_REHELLO:
            case MINI_CMD_MSGECHO:
                IMLog(2, kUdpChnModule, "SId[%lu] CId[%u] Chn Recv Reply Cmd[%d] wSeqNO(%d)", UL(m_dwSID),
                      unsigned(m_wCId), int(cmd), int(pack->wSeq));
                // A reply is one above its request, so subtracting 1 gives the command whose
                // repeats should stop. This runs for duplicates too, while the delivery below is
                // filtered.
                if (m_pSender) m_pSender->Ack(uint16_t(cmd - 1), pack->wSeq);
                if (!m_recvFilter.IsCmdSeqRecved(peer, cmd, pack->wSeq)) Deliver(cmd, pack->pBody, pack->dwBodyLen);
                break;
            // DATA has no sequence number to filter by, so a datagram that the network duplicates
            // is delivered twice.
            case MINI_CMD_DATA: Deliver(cmd, pack->pBody, pack->dwBodyLen); break;
            default: break;
        }
    }
    pack->UnlockRelease();
    return handled;
}

void CZRMiniLongCnnUDPDirectChn::OnCreate(int, uint32_t, uint16_t) {
    // The socket reaches the channel already bound; its creation was reported to the connector.
    IMLog(1, kUdpChnModule, "This function will never be called.");
}

void CZRMiniLongCnnUDPDirectChn::OnRecv(int nError, uint32_t dwAddr, uint16_t wPort, uint32_t dwLen,
                                        const uint8_t* pData) {
    if (nError || dwLen == 0 || !pData) return;
    OnRecvPacket(dwLen, pData, dwAddr, wPort);
}

void CZRMiniLongCnnUDPDirectChn::OnClose() {
    // Passes the event on and changes nothing here: the state and the socket stay as they are
    // until Close or the destructor.
    m_sink.Call([&](IZRMiniLongCnnChnSink& s) { s.OnClose(0, m_dwChannelID, this); });
}
