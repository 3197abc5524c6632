/*
 * Runs one session from handshake to close, on the calling or the answering side. RequestHandShake
 * or AcceptHandShake sends the opening message through the manager, the server's confirmation
 * fills the configuration and starts the smart channel, and OnConnected then opens the way for
 * Send. Flag bits decide which calls are allowed, while m_dwState decides which late or crossing
 * reports still count. Replies, timeouts and channel reports are turned into session events for
 * the manager. The session is reference counted, and a cancelled one holds an extra reference
 * until its linger timer fires.
 */
#include "engine/peer/minilongcnn.h"

#include "engine/base/log.h"
#include "engine/peer/asyncsocket.h"
#include "engine/peer/mlcmgr.h"
#include "engine/peer/mlcqueue.h"

namespace {

constexpr const char* kModule = "MiniLongCnn:MiniLongCnn";

// The logs use %lu, which needs an unsigned long in a variable argument list; uint32_t may be a
// different type.
unsigned long UL(uint32_t v) { return (unsigned long)v; }

CMiniLongCnnMsgQueue* Queue() { return CMiniLongCnnMsgQueue::Instance(); }

}  // namespace

CZRMiniLongCnnSessionBase* CreateMiniLongCnnSession() { return new CZRMiniLongCnn; }

CZRMiniLongCnn::CZRMiniLongCnn() : m_pSmart(new CWeakFinal<CZRMiniSmartChn>) {
    m_pSmart->SetSink(this);
    // A new session starts as the calling side; SetActive(false) turns it into the answering one.
    SetFlag(kBitRequest);
    SetFlag(kBitAlive);
}

CZRMiniLongCnn::~CZRMiniLongCnn() {
    Queue()->KillTimer(&m_timers, 0);
    if (m_pSmart) {
        // The sink goes first: a close report coming out of Close could otherwise call back into a
        // session that is already being destroyed.
        m_pSmart->ClearSink();
        // A locked relay channel tells the relay it goes.
        m_pSmart->Close();
        m_pSmart.reset();
    }
    ClearCookie();
    IMLog(2, kModule, "SID[%lu] MiniLongCnn destructor called", UL(m_dwSID.load()));
}

long CZRMiniLongCnn::AddRef() { return ++m_nRef; }

long CZRMiniLongCnn::Release() {
    // The count is kept in a local because no member may be read after delete this.
    long n = --m_nRef;
    if (n == 0) delete this;
    return n;
}

long CZRMiniLongCnn::GetRefCount() { return m_nRef.load(); }

void CZRMiniLongCnn::ClearCookie() { ClearFlag(kBitConnected); }

void CZRMiniLongCnn::SetActive(bool bActive) {
    m_bActive = bActive;
    SetFlag(bActive ? kBitRequest : kBitAccept);
    // The answering side holds kBitAccept alone, so RequestHandShake refuses it and
    // AcceptHandShake lets it through. The role is also stored in the configuration, where
    // SetConfigFromHandShake looks for it.
    if (!bActive) ClearFlag(kBitRequest);
    m_config.SetActive(bActive ? 1 : 0);
}

void CZRMiniLongCnn::SetSID(uint32_t dwSID) {
    // The number is held twice: the atomic copy serves logs, callbacks and outgoing handshakes
    // without a lock, the other serves readers of the configuration.
    m_dwSID.store(dwSID);
    m_config.SetSID(dwSID);
}

void CZRMiniLongCnn::Notify(uint32_t dwEvent, uint32_t dwArg) {
    GetMiniLongCnnMgr()->FireSessionEvent(m_dwSID.load(), dwEvent, dwArg);
}

void CZRMiniLongCnn::Event(uint32_t dwEvent, uint32_t dwArg, const char* pszText) {
    if (pszText) IMLog(2, kModule, "SID[%lu] OnSessionEvent callback enter: %s", UL(m_dwSID.load()), pszText);
    Notify(dwEvent, dwArg);
}

void CZRMiniLongCnn::CloseSmart() {
    if (m_pSmart) m_pSmart->Close();
}

// ---- handshakes sent ----

bool CZRMiniLongCnn::OwnInfoItem(uint8_t cTag, CByteBuffer& out) {
    tagContextBufCS* item = tagContextBufCS::CreateInstance();
    item->cType = cTag;
    item->cKind = 3;
    // The results of these getters are not checked, so a value nobody has set goes out as the
    // getter left it, such as 0 for the IP.
    m_config.GetOwnIP(&item->dwIP);
    // Half 1 holds bits 0 to 31 and half 2 bits 32 to 63. With the constructor's bits 0 and 1 this
    // sends 3 and 0.
    item->dwCapLow = m_config.GetOwnCaps(1);
    item->dwCapHigh = m_config.GetOwnCaps(2);
    m_config.GetNickname(&item->strNickname);
    m_config.GetOwnUin(&item->ullUin);
    m_config.GetClientTag(&item->strClientTag);
    bool ok = m_itemCodec.Encode(item, out);
    item->UnlockRelease();
    return ok;
}

bool CZRMiniLongCnn::AddressItem(CByteBuffer& out) {
    const tagMiniDirectBlock d = m_config.GetDirectBlock();
    tagContextBufCS* item = tagContextBufCS::CreateInstance();
    item->cType = CTX_DIRECT_ADDR;
    // In a request the accepter's address is still 0, since RequestHandShake clears it;
    // AcceptHandShake adds its own and sends both back.
    item->dwRequesterIP = d.dwRequesterIP;
    item->wRequesterPort = d.wRequesterPort;
    item->dwAccepterIP = d.dwAccepterIP;
    item->wAccepterPort = d.wAccepterPort;
    item->wNextDelayTime = d.wNextDelayTime;
    bool ok = m_itemCodec.Encode(item, out);
    item->UnlockRelease();
    return ok;
}

bool CZRMiniLongCnn::BuildContext(uint8_t cSubType, tag_st_buf& out) {
    tagContextData* ctx = tagContextData::CreateInstance();
    bool ok = true;
    CByteBuffer own;
    // An accept carries two information items, the requester's as it was received and the own one;
    // a request carries just the own one. A missing requester item is left out and does not fail
    // the accept.
    if (cSubType == HS_ACCEPT) {
        CByteBuffer requester;
        if (m_config.GetRequesterItem(&requester))
            ctx->Set(CTX_REQUESTER_INFO, requester.GetData(), requester.GetLength());
        ok = OwnInfoItem(CTX_ACCEPTER_INFO, own);
        if (ok) ctx->Set(CTX_ACCEPTER_INFO, own.GetData(), own.GetLength());
    } else {
        ok = OwnInfoItem(CTX_REQUESTER_INFO, own);
        if (ok) ctx->Set(CTX_REQUESTER_INFO, own.GetData(), own.GetLength());
    }
    // The address item goes along only while cDirect is set, so its absence tells the other side
    // that there is no direct path.
    if (ok && m_config.GetDirectBlock().cDirect) {
        CByteBuffer addr;
        ok = AddressItem(addr);
        if (ok) ctx->Set(CTX_DIRECT_ADDR, addr.GetData(), addr.GetLength());
    }
    CByteBuffer bytes;
    if (ok) ok = m_ctxCodec.Encode(ctx, bytes);
    // The output is filled only when every step worked. The context is released on both outcomes.
    if (ok) StBufFromByteBuffer(out, bytes);
    ctx->UnlockRelease();
    return ok;
}

bool CZRMiniLongCnn::SendHandShake(uint8_t cSubType, const tagMiniCancelInfo* pCancel) {
    tagHandShakeCS* hs = tagHandShakeCS::CreateInstance();
    hs->cSubType = cSubType;
    m_config.GetOwnUin(&hs->ullFirstUin);
    m_config.GetPeerUin(&hs->ullSecondUin);
    m_config.GetSessionType(&hs->wSessionType);
    hs->dwSID = m_dwSID.load();
    bool ok = true;
    if (cSubType == HS_CANCEL) {
        // One byte goes on the wire, so only the low 8 bits of the reason are sent.
        hs->cCancelReason = pCancel ? uint8_t(pCancel->dwReason) : 0;
        if (pCancel && pCancel->strText.dwLen) {
            CByteBuffer text;
            // The text length counts characters and each takes two bytes, low byte first: 0x4E2D
            // becomes 2D 4E. The cast to uint16_t keeps a signed character type from spreading its
            // sign into the shift.
            text.Alloc(pCancel->strText.dwLen * 2);
            for (uint32_t i = 0; i < pCancel->strText.dwLen; ++i) {
                text.GetData()[2 * i] = uint8_t(pCancel->strText.pStr[i]);
                text.GetData()[2 * i + 1] = uint8_t(uint16_t(pCancel->strText.pStr[i]) >> 8);
            }
            StBufFromByteBuffer(hs->bufCancelText, text);
        }
    } else {
        hs->cMarkA = kHandShakeMarkA;
        hs->cMarkB = kHandShakeMarkB;
        if (cSubType == HS_ACCEPT) {
            // The accept repeats the marks the request brought, so SetConfigFromHandShake must
            // have taken in that request before.
            hs->cEchoMarkA = m_config.GetPeerMarkA();
            m_config.GetPeerMarkB(&hs->cEchoMarkB);
        }
        CByteBuffer blob;
        m_config.GetOwnCapBlob(&blob);
        StBufFromByteBuffer(hs->bufCapBlob, blob);
        ok = BuildContext(cSubType, hs->bufContext);
    }
    CByteBuffer bytes;
    if (ok) ok = m_hsCodec.Encode(hs, bytes);
    hs->UnlockRelease();
    if (!ok) return false;
    // Kept before the send so that OnCSResult can tell, when no reply comes at all, which
    // handshake was left unanswered.
    m_lastSent = bytes;
    IMLog(2, kModule, "SID[%lu] OnSendCSData callback enter: cSubType=%d", UL(m_dwSID.load()), int(cSubType));
    if (!GetMiniLongCnnMgr()->FireSendCSData(m_dwSID.load(), CMD_CS_MINI_HANDSHAKE, bytes.GetData(),
                                             bytes.GetLength())) {
        IMLog(1, kModule, "SID[%lu] OnSendCSData failed", UL(m_dwSID.load()));
        return false;
    }
    return true;
}

bool CZRMiniLongCnn::RequestHandShake(uint64_t ullPeerUin, uint16_t wSessionType) {
    // One request per session: the bit is cleared before anything is sent, so a second call fails
    // even when the first send did not work.
    if (!TestFlag(kBitRequest)) return false;
    ClearFlag(kBitRequest);
    SetFlag(kBitAlive);
    m_config.SetPeerUin(ullPeerUin);
    m_config.SetSessionType(wSessionType);
    m_pSmart->SetConfig(&m_config);
    tagMiniDirectBlock d = m_config.GetDirectBlock();
    uint32_t ip = 0;
    uint16_t port = 0;
    if (m_pSmart->PrepareDirect(&ip, &port)) {
        d.dwRequesterIP = ip;
        d.wRequesterPort = port;
        // The other side's address is unknown until its accept arrives, so values from an earlier
        // block are cleared.
        d.dwAccepterIP = 0;
        d.wAccepterPort = 0;
        d.cDirect = 1;
        IMLog(2, kModule, "SId[%lu] Pre-Connect Success to RequestHandShake LocalIP[%s:%u]", UL(m_dwSID.load()),
              IPToText(ip).c_str(), unsigned(port));
    } else {
        // Having no direct path does not stop the request. It goes out without the address item
        // and the connection is left to the relays.
        d.cDirect = 0;
        IMLog(1, kModule, "SId[%lu] Pre-Connect Failed to RequestHandShake", UL(m_dwSID.load()));
    }
    m_config.SetDirectBlock(d);
    // Set before sending, because OnRecvHandShake takes the server's confirmation in this state
    // only and it might arrive before the send returns.
    m_dwState = kStateHandshaking;
    if (!SendHandShake(HS_REQUEST, nullptr)) {
        IMLog(1, kModule, "SID[%lu] Do handshake request failed", UL(m_dwSID.load()));
        return false;
    }
    // Started after a successful send, so a failed request is reported by the return value and not
    // by a later timeout event.
    Queue()->SetOneShotTimer(kHandshakeMs, &m_timers, kTimerHandshake);
    return true;
}

bool CZRMiniLongCnn::AcceptHandShake() {
    // The bit comes from SetActive(false) and is used up here, so a request can be accepted once.
    if (!TestFlag(kBitAccept)) return false;
    ClearFlag(kBitAccept);
    SetFlag(kBitAlive);
    m_pSmart->SetConfig(&m_config);
    tagMiniDirectBlock d = m_config.GetDirectBlock();
    // cDirect is set here if the received request carried an address item that could be decoded.
    // The requester's address in the block stays and only the accepter's half is filled in.
    if (d.cDirect) {
        uint32_t ip = 0;
        uint16_t port = 0;
        if (m_pSmart->PrepareDirect(&ip, &port)) {
            d.dwAccepterIP = ip;
            d.wAccepterPort = port;
            IMLog(2, kModule, "SId[%lu] Pre-Connect Success to AcceptHandShake LocalIP[%s:%u]", UL(m_dwSID.load()),
                  IPToText(ip).c_str(), unsigned(port));
        } else {
            // Withdraws the direct path for both sides: the accept then carries no address item,
            // although the requester offered one.
            d.cDirect = 0;
            IMLog(1, kModule, "SId[%lu] Pre-Connect Failed to AcceptHandShake", UL(m_dwSID.load()));
        }
    } else {
        IMLog(2, kModule, "SId[%lu] NON-DIRECT Capability to AcceptHandShake", UL(m_dwSID.load()));
    }
    m_config.SetDirectBlock(d);
    m_dwState = kStateHandshaking;
    if (!SendHandShake(HS_ACCEPT, nullptr)) {
        IMLog(1, kModule, "SID[%lu] Do handshake accept failed", UL(m_dwSID.load()));
        return false;
    }
    // Lets CancelHandShake treat this side as accepted while the state is still handshaking.
    m_bAcceptSent = true;
    Queue()->SetOneShotTimer(kHandshakeMs, &m_timers, kTimerHandshake);
    return true;
}

bool CZRMiniLongCnn::CancelHandShake(const tagMiniCancelInfo& info) {
    // Works once per handshake. The bits are cleared before the cancel goes out, so a second call
    // is refused and Send stops at once.
    if (!TestFlag(kBitAlive)) return false;
    ClearFlag(kBitAccept);
    ClearFlag(kBitAlive);
    ClearFlag(kBitConnected);
    tagMiniCancelInfo cancel = info;
    // The answering side has accepted once its accept is out, even before the
    // server's confirmation: a peer that has it would ignore a lower reason.
    const bool accepted = m_dwState >= kStateAccepted || (!m_bActive && m_bAcceptSent);
    // Capability bit 1 says that the peer passes over lower reasons after an accept. A peer
    // without it gets the caller's reason unchanged.
    if (accepted && m_config.TestPeerCap(1)) cancel.dwReason = kReasonAfterAccept;
    if (!SendHandShake(HS_CANCEL, &cancel)) {
        IMLog(1, kModule, "SID[%lu] Do handshake cancel failed", UL(m_dwSID.load()));
        return false;
    }
    m_dwState = kStateCancelSent;
    // From here a cancel crossing from the other side is swallowed by OnRecvHandShake, and the
    // state just set makes OnClose end silently.
    m_bCancelSent = true;
    // Lingers to take the server's acknowledgement.
    AddRef();
    // OnTimer gives back the reference taken above when this timer fires. Without it the session
    // could be deleted before the acknowledgement arrives.
    Queue()->SetOneShotTimer(kLingerMs, &m_timers, kTimerLinger);
    return true;
}

// ---- handshakes received ----

bool CZRMiniLongCnn::SetConfigFromHandShake(tagHandShakeSC* pHandShake) {
    if (!pHandShake) {
        IMLog(1, kModule, "SID[%lu] Invalid param: can't be null", UL(m_dwSID.load()));
        return false;
    }
    const tagHandShakeSC& hs = *pHandShake;
    const bool request = hs.cSubType == HS_REQUEST;
    // The fields up to the context are stored before the context is decoded, so they stay changed
    // even when this method returns false.
    m_config.SetPeerMarks(hs.cMarkA, hs.cMarkB);
    CByteBuffer blob;
    blob.Assign(hs.bufCapBlob.pData, hs.bufCapBlob.dwLen);
    m_config.SetPeerCapBlob(blob);
    m_config.SetValue512(hs.wValue512);
    m_config.SetSessionType(hs.wSessionType);
    m_config.SetSID(hs.dwSID);
    // An empty key leaves the stored one alone, so a handshake that brings none cannot wipe a key
    // received earlier.
    if (hs.bufRoomKey.dwLen) {
        CByteBuffer key;
        key.Assign(hs.bufRoomKey.pData, hs.bufRoomKey.dwLen);
        m_config.SetRoomKey(key);
    }
    // Only a request tells this side who the peer is; for other handshakes the peer's uin stays as
    // it was set.
    if (request) m_config.SetPeerUin(hs.ullSecondUin);
    tagContextData* ctx = tagContextData::CreateInstance();
    if (!m_ctxCodec.DecodeBufTo(hs.bufContext, ctx)) {
        IMLog(1, kModule, "SID[%lu] Decode context data failed", UL(m_dwSID.load()));
        IMLog(1, kModule, "SID[%lu] Save info to config data failed", UL(m_dwSID.load()));
        ctx->UnlockRelease();
        return false;
    }
    if (request && ctx->IsPresent(CTX_REQUESTER_INFO)) {
        CByteBuffer item;
        // Kept as raw bytes, because BuildContext sends the item back in the accept without
        // encoding it anew.
        item.Assign(ctx->bufValue[CTX_REQUESTER_INFO].pData, ctx->bufValue[CTX_REQUESTER_INFO].dwLen);
        m_config.SetRequesterItem(item);
    }
    const bool confirm = hs.cSubType == HS_SVR_ACCEPTED;
    const bool calling = m_config.IsActive() != 0;
    tagMiniDirectBlock direct = m_config.GetDirectBlock();
    // Starts from "no direct path": only an address item that decodes turns it on again. The
    // addresses already stored remain in the block.
    direct.cDirect = 0;
    for (uint8_t tag = 1; tag <= CTX_MAX_TAG; ++tag) {
        if (!ctx->IsPresent(tag)) continue;
        // The other side's information item: each side keeps the peer's.
        if (tag == CTX_REQUESTER_INFO && confirm && calling) continue;
        // A confirmation can hold both items. The calling side skips the requester item, which is
        // its own, and takes the accepter's; the answering side does the reverse. In a request
        // nothing is skipped.
        if (tag == CTX_ACCEPTER_INFO && confirm && !calling) continue;
        tagContextBufSC* item = tagContextBufSC::CreateInstance();
        item->cType = tag;
        // A broken item leaves what it did not reach unchanged.
        bool ok = m_itemCodec.DecodeBufTo(ctx->bufValue[tag], item);
        switch (tag) {
            case CTX_REQUESTER_INFO:
            case CTX_ACCEPTER_INFO:
                if (ok) {
                    m_config.SetPeerKind(item->cKind);
                    m_config.SetPeerIP(item->dwIP);
                    m_config.SetPeerCaps(item->dwCapLow, item->dwCapHigh);
                }
                break;
            case CTX_DIRECT_ADDR:
                if (ok) {
                    direct.dwRequesterIP = item->dwRequesterIP;
                    direct.wRequesterPort = item->wRequesterPort;
                    direct.dwAccepterIP = item->dwAccepterIP;
                    direct.wAccepterPort = item->wAccepterPort;
                    direct.wNextDelayTime = item->wNextDelayTime;
                    direct.cDirect = 1;
                }
                break;
            case CTX_RELAY_LIST:
                if (ok) {
                    m_config.SetRelayFields(item->cRelayField, item->bufRelayField16, item->cStartStep);
                    // SetRelayTable reads cRelayCount entries from each vector, so the three must
                    // be at least that long.
                    m_config.SetRelayTable(item->cRelayCount, item->vecRelayIP.data(), item->vecRelayPort.data(),
                                           item->vecRelayKind.data());
                }
                break;
            default: break;
        }
        item->UnlockRelease();
    }
    // Written once after the loop, so other threads do not see the block while it is being put
    // together.
    m_config.SetDirectBlock(direct);
    ctx->UnlockRelease();
    return true;
}

bool CZRMiniLongCnn::OnRecvHandShake(uint16_t wSubType, tagHandShakeSC* pHandShake) {
    if (!pHandShake) return false;
    const uint32_t sid = m_dwSID.load();
    switch (wSubType) {
        case HS_CANCEL: {
            // This side has already cancelled, so the peer's cancel brings nothing new and causes
            // no second event.
            if (m_bCancelSent) return true;
            const uint8_t reason = pHandShake->cCancelReason;
            // The calling side passes over a lower reason once accepted (it
            // does not end a call that stands). The answering side ends at
            // once: a caller that hung up before the server's confirmation
            // reached it could not know of the accept and sent a lower reason.
            if (m_bActive && m_config.TestPeerCap(1) && m_dwState >= kStateAccepted && reason < kReasonAfterAccept) {
                IMLog(1, kModule, "SID[%lu] This Cancel Cmd Can Be Ignored", UL(sid));
                return true;
            }
            ClearFlag(kBitConnected);
            CloseSmart();
            // m_bConnected remembers that the session was once connected, whereas kBitConnected
            // has just been cleared. It decides between "closed" for a call that stood and "be
            // cancelled" for one that never came up.
            if (m_bConnected) {
                IMLog(2, kModule, "SID[%ld] OnSessionEvent callback enter: connection close", long(sid));
                Notify(EVT_CLOSED, reason);
            } else {
                Event(EVT_BECANCELLED, reason, "be cancelled");
            }
            return true;
        }
        case HS_SVR_ACCEPTED: {
            // A repeated or late confirmation fails here and cannot start the smart channel a
            // second time.
            if (m_dwState != kStateHandshaking) {
                IMLog(1, kModule, "SID[%lu] Session state error: handshaking needed", UL(sid));
                return false;
            }
            // Stopped first, so the information timeout cannot fire once the confirmation is here.
            Queue()->KillTimer(&m_timers, kTimerHandshake);
            if (!SetConfigFromHandShake(pHandShake)) return false;
            m_dwState = kStateAccepted;
            SetFlag(kBitAccepted);
            IMLog(2, kModule, "SID[%lu] OnSessionEvent callback enter: be accepted", UL(sid));
            // Only the calling side is told by this event. The answering side gets EVT_ACCEPTED
            // from OnCSResult when its accept is acknowledged.
            if (m_bActive) Notify(EVT_BEACCEPTED, 0);
            IMLog(2, kModule, "SID[%lu] Connect begin", UL(sid));
            return Connect();
        }
        case HS_SVR_NOTICE5:
        case HS_SVR_NOTICE6:
            // These notices count only for a session that has not begun its handshake; later ones
            // are taken as handled and change nothing.
            if (m_dwState != kStateNew) return true;
            CloseSmart();
            ClearFlag(kBitAlive);
            Notify(wSubType == HS_SVR_NOTICE5 ? EVT_SERVER_NOTICE5 : EVT_SERVER_NOTICE6, 0);
            return true;
        default: return true;
    }
}

bool CZRMiniLongCnn::Connect() {
    // The bit is set by the server's confirmation, so the channel never starts on settings that
    // were not confirmed.
    if (!TestFlag(kBitAccepted)) return false;
    // Set before the channel starts, because OnConnected drops its report in any other state,
    // including one made from inside Connect.
    m_dwState = kStateConnecting;
    m_pSmart->SetConfig(&m_config);
    if (!m_pSmart->Connect()) {
        IMLog(1, kModule, "SID[%lu] Smart channel connect failed", UL(m_dwSID.load()));
        return false;
    }
    return true;
}

bool CZRMiniLongCnn::Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) {
    // kBitConnected is set in OnConnected and cleared by a cancel from either side or a close, so
    // data passes only in between.
    if (!pParam || !pData || !m_pSmart || !TestFlag(kBitConnected)) return false;
    return m_pSmart->Send(pParam, pData, dwLen);
}

bool CZRMiniLongCnn::OnCSResult(uint16_t, bool bTimeOut, const CByteBuffer& body) {
    const uint32_t sid = m_dwSID.load();
    // No reply at all: the handshake sent last is the one that got none.
    const bool lost = bTimeOut || body.GetLength() == 0;
    // On a timeout the body itself is decoded, and the subtype found in it names the handshake
    // that got no answer. An empty body without a timeout falls back to the bytes SendHandShake
    // kept.
    const CByteBuffer& bytes = bTimeOut || body.GetLength() ? body : m_lastSent;
    tagHandShakeSC* hs = tagHandShakeSC::CreateInstance();
    bool ok = m_hsCodec.DecodeBufTo(bytes, hs);
    if (!ok) {
        IMLog(1, kModule, lost ? "SID[%lu] Decode timeout CS result failed" : "SID[%lu] Decode CS result failed",
              UL(sid));
        hs->UnlockRelease();
        return false;
    }
    // Copied out before the release, after which the record may be gone.
    const uint8_t sub = hs->cSubType;
    hs->UnlockRelease();
    if (lost) {
        // The subtype here is one this side sent itself (request, accept or cancel), whereas the
        // switch further down handles the server's acknowledgements.
        switch (sub) {
            case HS_REQUEST:
                // The handshake timer is stopped so that the same silence is not reported again as
                // an information timeout.
                Queue()->KillTimer(&m_timers, kTimerHandshake);
                Event(EVT_REQUEST_TIMEOUT, 0, "request timeout");
                break;
            case HS_ACCEPT:
                Queue()->KillTimer(&m_timers, kTimerHandshake);
                Event(EVT_ACCEPT_TIMEOUT, 0, "accept timeout");
                break;
            case HS_CANCEL:
                // The channel is closed whether the cancel is acknowledged or lost; only the event
                // differs.
                CloseSmart();
                Event(EVT_CANCEL_TIMEOUT, 0, "cancel timeout");
                break;
            default: break;
        }
        return true;
    }
    switch (sub) {
        case HS_ACK_REQUEST: Event(EVT_REQUESTED, 0, "requested"); break;
        case HS_ACK_ACCEPT: Event(EVT_ACCEPTED, 0, "accepted"); break;
        case HS_ACK_CANCEL:
            // The state is normally kStateCancelSent by now, so a close report from the channel
            // adds no EVT_CLOSED to the event below.
            CloseSmart();
            Event(EVT_CANCELLED, 0, "cancelled");
            break;
        default: break;
    }
    return true;
}

// ---- smart channel ----

void CZRMiniLongCnn::OnRecv(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen) {
    // Plain data goes to its own callback without a command number; any other command is passed on
    // together with its number.
    if (cCmd == MINI_CHN_CMD_DATA)
        GetMiniLongCnnMgr()->FireRecvData(m_dwSID.load(), pData, dwLen);
    else
        GetMiniLongCnnMgr()->FireRecvMsgData(m_dwSID.load(), cCmd, pData, dwLen);
}

void CZRMiniLongCnn::OnConnected(IZRMiniSmartChn*, const tagMiniChnInfo& info) {
    // A hang-up or a closed path came first.
    if (m_dwState != kStateConnecting) return;
    // Bit, state and channel type are all set before the event, so a listener can call Send or
    // read the type from inside its callback.
    SetFlag(kBitConnected);
    m_dwState = kStateConnected;
    m_bConnected = true;
    m_config.SetChannelType(info.dwType);
    Event(EVT_CONNECTED, 0, "connected");
}

void CZRMiniLongCnn::OnClose(IZRMiniSmartChn*, uint32_t dwReason) {
    // The end of a cancelled session is reported by OnCSResult, so here the state only moves on to
    // closed.
    if (m_dwState == kStateCancelSent) {
        m_dwState = kStateClosed;
        return;
    }
    // A second close report is dropped, so this method raises EVT_CLOSED no more than once.
    if (m_dwState == kStateClosed) return;
    ClearFlag(kBitAlive);
    ClearFlag(kBitConnected);
    m_dwState = kStateClosed;
    Event(EVT_CLOSED, dwReason, "connection be closed");
}

void CZRMiniLongCnn::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId == kTimerHandshake) {
        Queue()->KillTimer(&m_timers, kTimerHandshake);
        // After a cancel was sent the channel is no longer wanted and is closed here; in other
        // states the timeout is only reported.
        if (m_dwState == kStateCancelSent) CloseSmart();
        Event(EVT_INFO_TIMEOUT, 0, "info timeout");
    } else if (dwTimerId == kTimerLinger) {
        Queue()->KillTimer(&m_timers, kTimerLinger);
        // Pays back the reference from CancelHandShake and has to stay the last step, as no member
        // may be touched afterwards.
        Release();  // may delete this session
    }
}
