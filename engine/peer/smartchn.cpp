/*
 * Starts several candidate channels to the peer and narrows them down to one locked channel that
 * carries the data. Connect turns the configuration into entries in m_pending; StartEntry moves
 * each into m_channels, either at once or when its timer reaches OnTimer. The calling side locks
 * in OnConnectFinish and the answering side in OnRecv, after which CloseOthers removes the rest.
 * SetConfig has to precede PrepareDirect and Connect. m_bClosed limits the sink to one close
 * report per Connect and makes late channel reports go unanswered.
 */
#include "engine/peer/smartchn.h"

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "engine/peer/directchn.h"
#include "engine/peer/mlcqueue.h"
#include "engine/peer/relaychn.h"

namespace {

constexpr const char* kModule = "MiniLongCnn:MiniSmartChn";

// The %lu format needs an unsigned long, which uint32_t need not be.
unsigned long UL(uint32_t v) { return (unsigned long)v; }

CMiniLongCnnMsgQueue* Queue() { return CMiniLongCnnMsgQueue::Instance(); }

}  // namespace

// ---- smart channel ----

CZRMiniSmartChn::CZRMiniSmartChn() = default;

// Each channel loses its sink before it is deleted, so it cannot report into a half-destroyed
// object. The session's sink is not told of the destruction.
CZRMiniSmartChn::~CZRMiniSmartChn() {
    KillTimers();
    for (auto& [id, e] : m_channels) {
        e.pChannel->ClearSink();
        delete e.pChannel;
    }
    m_channels.clear();
    m_pSink = nullptr;
    m_pLocked = nullptr;
    DropPending();
    // The flag, not the pointer, tells who owns the prepared channel: Connect clears it when the
    // channel passes to m_pending, but leaves the old pointer in m_prepared.
    if (m_bHasPrepared && m_prepared.pChannel) {
        m_prepared.pChannel->ClearSink();
        delete m_prepared.pChannel;
    }
    m_bHasPrepared = false;
    m_reaper.Flush();
    IMLog(2, kModule, "SID[%lu] Smart channel destructor called", UL(m_dwSID));
}

bool CZRMiniSmartChn::SetSink(IZRMiniSmartChnSink* pSink) {
    IM_THREAD_ONLY(kLongCnn);
    if (!pSink) return false;
    m_pSink = pSink;
    return true;
}

bool CZRMiniSmartChn::SetConfig(CZRMiniLongCnnConfig* pConfig) {
    IM_THREAD_ONLY(kLongCnn);
    uint32_t sid = 0;
    // A configuration without a session ID is refused, and the one set earlier stays in use.
    if (!pConfig || !pConfig->GetSID(&sid)) return false;
    m_pConfig = pConfig;
    m_dwSID = sid;
    m_bActive = pConfig->IsActive() != 0;
    IMLog(2, kModule, "SID[%lu] SetConfig successful", UL(m_dwSID));
    return true;
}

// Channel IDs double as timer IDs, so they stay within 1 to 9999: below the hello and watchdog
// timers and never 0, which OnTimer ignores. After 9999 the counter reaches 10000 and goes back to
// 1. The test for 0 covers a counter that wrapps round from its highest value.
uint32_t CZRMiniSmartChn::NextID() {
    ++m_dwLastID;
    if (m_dwLastID > kMaxChannelID || m_dwLastID == 0) m_dwLastID = 1;
    return m_dwLastID;
}

IZRMiniLongCnnChn* CZRMiniSmartChn::CreateChannel(uint32_t dwType) {
    switch (dwType) {
        case MINI_CHN_DIRECT_UDP: return new CWeakFinal<CZRMiniLongCnnUDPDirectChn>;
        case MINI_CHN_RELAY_UDP: return new CWeakFinal<CZRMiniLongCnnUDPRelayChn>;
        case MINI_CHN_RELAY_TCP: return new CWeakFinal<CZRMiniLongCnnTCPRelayChn>;
        default: return nullptr;
    }
}

// Searches started channels first, then those still waiting; the prepared channel is not found
// until Connect queues it. The pointer holds only until the entry is moved or removed.
const tagMiniChnEntry* CZRMiniSmartChn::FindEntry(uint32_t dwChannelID) const {
    auto it = m_channels.find(dwChannelID);
    if (it != m_channels.end()) return &it->second;
    for (const tagMiniChnEntry& e : m_pending)
        if (e.dwChannelID == dwChannelID) return &e;
    return nullptr;
}

bool CZRMiniSmartChn::PrepareDirect(uint32_t* pIP, uint16_t* pPort) {
    // Only one channel can be prepared at a time; a second call is refused so that the first is
    // not overwritten and lost.
    if (!m_pConfig || m_bHasPrepared) return false;
    tagMiniChnEntry e;
    e.dwChannelID = NextID();
    e.dwType = MINI_CHN_DIRECT_UDP;
    e.pChannel = CreateChannel(MINI_CHN_DIRECT_UDP);
    if (!e.pChannel) {
        IMLog(1, kModule, "CZRMiniLongCnnUDPDirectChn CreateInst Failed");
        return false;
    }
    tagMiniChnTarget target;
    target.dwChannelID = e.dwChannelID;
    if (!e.pChannel->PreConnect(target, m_pConfig, pIP, pPort)) {
        delete e.pChannel;
        return false;
    }
    m_prepared = e;
    m_bHasPrepared = true;
    return true;
}

// True means only that the attempts were set up. If nothing can be started, the sink hears of it
// through OnClose, possibly before this returns.
bool CZRMiniSmartChn::Connect() {
    IM_THREAD_ONLY(kLongCnn);
    if (!m_pConfig) {
        IMLog(1, kModule, "SID[%lu] m_pMiniConfig is NULL", UL(m_dwSID));
        return false;
    }
    m_bLockSent = false;
    m_bClosed = false;
    const tagMiniDirectBlock direct = m_pConfig->GetDirectBlock();
    const uint32_t base = direct.wNextDelayTime;
    if (direct.cDirect) {
        IMLog(2, kModule, "Init Direct Channel, NextDelayTime=%us!", unsigned(base));
        if (m_bHasPrepared) {
            tagMiniChnEntry e = m_prepared;
            // The target is the other side's address: the calling side aims at the accepter, the
            // answering side at the requester.
            e.dwIP = m_bActive ? direct.dwAccepterIP : direct.dwRequesterIP;
            e.wPort = m_bActive ? direct.wAccepterPort : direct.wRequesterPort;
            e.dwDelayMs = 0;
            m_pending.push_back(e);
            m_bHasPrepared = false;
        }
    } else {
        IMLog(2, kModule, "Non Direct Capbility, Destroy Direct Channel, NextDelayTime=%us!", unsigned(base));
        if (m_bHasPrepared) {
            m_prepared.pChannel->ClearSink();
            delete m_prepared.pChannel;
            m_bHasPrepared = false;
        }
    }
    const std::vector<tagMiniRelayServer> relays = m_pConfig->GetRelayTable();
    const uint32_t step = m_pConfig->GetRelayStartStep();
    for (size_t i = 0; i < relays.size(); ++i) {
        const tagMiniRelayServer& r = relays[i];
        tagMiniChnEntry e;
        if (r.cKind == RELAY_KIND_UDP)
            e.dwType = MINI_CHN_RELAY_UDP;
        else if (r.cKind == RELAY_KIND_TCP)
            e.dwType = MINI_CHN_RELAY_TCP;
        else
            continue;  // a kind this side does not know
        e.dwChannelID = NextID();
        e.dwIP = r.dwIP;
        e.wPort = r.wPort;
        // Relays start one step apart after the base delay: with base 2 and step 1, the third
        // relay (i = 2) starts after 4000 ms. A skipped row of unknown kind still uses up its
        // step. With base 0 the first relay starts at once, beside the direct channel.
        e.dwDelayMs = (base + uint32_t(i) * step) * 1000;
        IMLog(2, kModule, "Init Relay Channel ChannelID=(%lu), DelayTime=%ums!", UL(e.dwChannelID),
              unsigned(e.dwDelayMs));
        m_pending.push_back(e);
    }
    // Everything is scheduled before anything starts, so that an early
    // failure does not count the later channels as gone.
    std::vector<tagMiniChnEntry> now;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        it->wState = tagMiniChnEntry::kScheduled;
        if (it->dwDelayMs == 0) {
            // Moved to a local list, since starting a channel may lead to changes in m_pending
            // while it is being walked.
            now.push_back(*it);
            it = m_pending.erase(it);
        } else {
            Queue()->SetOneShotTimer(it->dwDelayMs, this, it->dwChannelID);
            ++it;
        }
    }
    for (const tagMiniChnEntry& e : now) {
        // If the smart channel was closed during an earlier start, this list is the only owner
        // left of a prepared channel, so it is deleted here.
        if (m_bClosed) {
            if (e.pChannel) {
                e.pChannel->ClearSink();
                delete e.pChannel;
            }
            continue;
        }
        StartEntry(e);
    }
    // Nothing to try at all: the call cannot connect.
    CheckAllFailed();
    return true;
}

// Takes the entry by value because callers have already removed it from m_pending. A prepared
// direct channel comes along with the entry; other channels are created only now, when their delay
// is over.
bool CZRMiniSmartChn::StartEntry(tagMiniChnEntry e) {
    if (!e.pChannel) e.pChannel = CreateChannel(e.dwType);
    if (!e.pChannel) {
        IMLog(1, kModule, "pMiniChannel is NULL");
        return false;
    }
    tagMiniChnTarget target;
    target.dwChannelID = e.dwChannelID;
    if (e.dwType == MINI_CHN_DIRECT_UDP) {
        target.dwPeerIP = e.dwIP;
        target.wPeerPort = e.wPort;
    } else {
        target.dwRelayIP = e.dwIP;
        target.wRelayPort = e.wPort;
    }
    // The sink has to be set before Connect so that reports can arrive. The entry is listed only
    // after Connect succeeds, so a result reported from inside Connect would find no entry and be
    // ignored.
    e.pChannel->SetSink(this);
    if (!e.pChannel->Connect(target, m_pConfig)) {
        // A channel that cannot start counts as failed.
        DropChannel(e.pChannel);
        return false;
    }
    e.wState = tagMiniChnEntry::kConnecting;
    m_channels[e.dwChannelID] = e;
    return true;
}

void CZRMiniSmartChn::DropChannel(IZRMiniLongCnnChn* pChn) {
    if (!pChn) return;
    // Clearing the sink first keeps Close from reporting back here. The caller takes the entry out
    // of m_channels itself.
    pChn->ClearSink();
    pChn->Close();
    // It may be calling this smart channel right now.
    m_reaper.Later(pChn);
}

// Erases the entry, so references and iterators to it are dead afterwards. If it was the locked
// channel, the lock is released too and Send fails from then on.
void CZRMiniSmartChn::RemoveChannel(uint32_t dwChannelID) {
    auto it = m_channels.find(dwChannelID);
    if (it == m_channels.end()) return;
    IZRMiniLongCnnChn* chn = it->second.pChannel;
    if (chn == m_pLocked) {
        m_pLocked = nullptr;
        m_dwLockedID = 0;
    }
    m_channels.erase(it);
    DropChannel(chn);
}

void CZRMiniSmartChn::DropPending() {
    for (tagMiniChnEntry& e : m_pending) {
        Queue()->KillTimer(this, e.dwChannelID);
        if (e.pChannel) {
            e.pChannel->ClearSink();
            // Deleted directly rather than through the reaper: a waiting channel has not been
            // given this sink yet, so it cannot be in the middle of a call to it.
            delete e.pChannel;
        }
    }
    m_pending.clear();
}

// The lock has to be set first: m_dwLockedID is 0 without one, no channel has that ID, and every
// channel would be closed.
void CZRMiniSmartChn::CloseOthers() {
    // IDs are collected first because RemoveChannel erases from the map being walked.
    std::vector<uint32_t> ids;
    for (const auto& [id, e] : m_channels)
        if (id != m_dwLockedID) ids.push_back(id);
    for (uint32_t id : ids) RemoveChannel(id);
    DropPending();
    if (m_bHasPrepared && m_prepared.pChannel) {
        m_prepared.pChannel->ClearSink();
        delete m_prepared.pChannel;
    }
    m_bHasPrepared = false;
}

void CZRMiniSmartChn::CheckAllFailed() {
    // The attempt has failed only when nothing is running and nothing is still waiting for its
    // delay; one failed channel alone is not reported.
    if (m_bClosed || !m_pending.empty() || !m_channels.empty()) return;
    ReportClose(MINI_CLOSE_ALL_FAILED);
}

void CZRMiniSmartChn::KillTimers() { Queue()->KillTimer(this, 0); }

void CZRMiniSmartChn::ReportClose(uint32_t dwReason) {
    // Once: nothing is carried after the path is gone.
    if (m_bClosed) return;
    // Set before the callback, so that a close triggered from inside it is not reported again.
    m_bClosed = true;
    if (m_pSink) m_pSink->OnClose(this, dwReason);
}

bool CZRMiniSmartChn::OnConnectFinish(uint32_t dwError, uint32_t dwChannelID) {
    IM_THREAD_ONLY(kLongCnn);
    auto it = m_channels.find(dwChannelID);
    if (it == m_channels.end() || m_bClosed) return false;
    tagMiniChnEntry& e = it->second;
    if (dwError != MINI_CONNECT_OK) {
        e.wState = tagMiniChnEntry::kFailed;
        RemoveChannel(dwChannelID);
        CheckAllFailed();
        return true;
    }
    e.wState = tagMiniChnEntry::kConnected;
    if (m_pLocked) return true;
    if (m_bActive) {
        if (m_bLockSent) return true;
        // A channel that cannot take the lock command is treated as failed, which leaves the other
        // channels their chance to be locked.
        if (!e.pChannel->SendChannelCmd(MINI_CMD_LOCK, 0, nullptr, 0, true)) {
            IMLog(1, kModule, "SID[%lu] Lock channel failed", UL(m_dwSID));
            e.wState = tagMiniChnEntry::kFailed;
            RemoveChannel(dwChannelID);
            CheckAllFailed();
            return false;
        }
        m_bLockSent = true;
        e.wState = tagMiniChnEntry::kLocked;
        m_pLocked = e.pChannel;
        m_dwLockedID = dwChannelID;
        const uint32_t type = e.dwType;
        Queue()->SetRepeatTimer(kHelloMs, this, kTimerHello);
        Queue()->SetRepeatTimer(kWatchdogMs, this, kTimerWatchdog);
        // Cleared so that the first watchdog period asks for a packet received after the lock.
        m_bDataSeen = false;
        CloseOthers();
        tagMiniChnInfo info{dwChannelID, type};
        if (m_pSink) m_pSink->OnConnected(this, info);
        return true;
    }
    // The answering side only waits here, and several channels may wait together. The watchdog
    // already runs, so if no packet locks one of them, the wait ends as a loss for lack of data.
    // Hellos are sent by the calling side alone.
    e.wState = tagMiniChnEntry::kWaitLock;
    Queue()->SetRepeatTimer(kWatchdogMs, this, kTimerWatchdog);
    m_bDataSeen = false;
    return true;
}

bool CZRMiniSmartChn::OnRecv(uint8_t cCmd, const uint8_t* pData, uint32_t dwLen, uint32_t dwChannelID,
                             IZRMiniLongCnnChn* pChn) {
    IM_THREAD_ONLY(kLongCnn);
    if (m_bClosed) return false;
    if (!m_bActive && !m_pLocked) {
        auto it = m_channels.find(dwChannelID);
        // Any command can lock the channel, not just the lock command, but the channel must have
        // reported its connection first. The pointer is compared as well as the ID.
        if (it != m_channels.end() && it->second.pChannel == pChn && it->second.wState == tagMiniChnEntry::kWaitLock) {
            it->second.wState = tagMiniChnEntry::kLocked;
            m_pLocked = pChn;
            m_dwLockedID = dwChannelID;
            tagMiniChnInfo info{dwChannelID, it->second.dwType};
            if (m_pSink) m_pSink->OnConnected(this, info);
            CloseOthers();
        }
    }
    // Checked after the sink's OnConnected, which may have closed this smart channel and so
    // released the lock.
    if (!m_pLocked || pChn != m_pLocked) return false;
    // Every packet on the locked channel counts as a sign of life, hellos and unknown commands
    // included.
    m_bDataSeen = true;
    switch (cCmd) {
        case MINI_CMD_HELLO: IMLog(3, kModule, "SID[%lu] Receive Hello", UL(m_dwSID)); break;
        case MINI_CMD_REHELLO: IMLog(3, kModule, "SID[%lu] Receive ReHello", UL(m_dwSID)); break;
        case MINI_CMD_MSGDATA:
        case MINI_CMD_MSGECHO:
        case MINI_CMD_DATA:
            if (m_pSink) m_pSink->OnRecv(cCmd, pData, dwLen);
            break;
        default: break;
    }
    return true;
}

bool CZRMiniSmartChn::OnClose(uint32_t, uint32_t dwChannelID, IZRMiniLongCnnChn* pChn) {
    IM_THREAD_ONLY(kLongCnn);
    auto it = m_channels.find(dwChannelID);
    // The pointer has to match too, since IDs are used again after the counter goes back to 1.
    if (it == m_channels.end() || it->second.pChannel != pChn) return false;
    it->second.wState = tagMiniChnEntry::kFailed;
    // Losing the locked channel ends the connection at once: the alternatives were closed when it
    // was locked, so there is nothing to fall back on.
    if (pChn == m_pLocked) {
        RemoveChannel(dwChannelID);
        KillTimers();
        ReportClose(MINI_CLOSE_LOCKED_CLOSED);
        return true;
    }
    RemoveChannel(dwChannelID);
    CheckAllFailed();
    return true;
}

void CZRMiniSmartChn::OnTimer(uint32_t dwTimerId) {
    IM_THREAD_ONLY(kLongCnn);
    if (dwTimerId == kTimerHello) {
        if (m_pLocked) m_pLocked->SendChannelCmd(MINI_CMD_HELLO, 0, nullptr, 0, true);
        return;
    }
    if (dwTimerId == kTimerWatchdog) {
        // Each tick asks whether anything came since the last one. A packet just before a tick
        // leads to a report about 30 seconds later, one just after a tick to a report almost 60
        // seconds later.
        if (m_bDataSeen) {
            m_bDataSeen = false;
            return;
        }
        IMLog(1, kModule, "SID[%lu] Wait data timeout", UL(m_dwSID));
        // The path is gone: reported once.
        KillTimers();
        ReportClose(MINI_CLOSE_NO_DATA);
        return;
    }
    if (dwTimerId == 0 || dwTimerId > kMaxChannelID) return;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->dwChannelID != dwTimerId) continue;
        // Copied and erased before the start, so that CheckAllFailed no longer counts this entry
        // as waiting if the start fails.
        tagMiniChnEntry e = *it;
        m_pending.erase(it);
        if (!StartEntry(e)) CheckAllFailed();
        return;
    }
}

bool CZRMiniSmartChn::Send(const tagMiniChnSendParam* pParam, const uint8_t* pData, uint32_t dwLen) {
    IM_THREAD_ONLY(kLongCnn);
    // Nothing is queued before a channel is locked; the caller simply gets false.
    if (!m_pLocked) return false;
    return m_pLocked->Send(pParam, pData, dwLen);
}

bool CZRMiniSmartChn::Close() {
    IM_THREAD_ONLY(kLongCnn);
    KillTimers();
    bool ok = true;
    if (m_pLocked) {
        // Closed here for the sake of its result; RemoveChannel below closes it once more, so a
        // channel's Close has to accept a second call. A failure changes the return value but does
        // not stop the teardown.
        if (!m_pLocked->Close()) {
            IMLog(1, kModule, "SID[%lu] Active channel close failed", UL(m_dwSID));
            ok = false;
        }
        IMLog(2, kModule, "SID[%lu] Smart channel closed", UL(m_dwSID));
    }
    // Nothing may connect after the close: a channel still connecting would
    // lock and report a connection the session no longer wants.
    m_bClosed = true;
    // With m_bClosed set, removing the channels sends no OnClose to the sink. A later Connect
    // clears the flag again.
    std::vector<uint32_t> ids;
    for (const auto& [id, e] : m_channels) ids.push_back(id);
    for (uint32_t id : ids) RemoveChannel(id);
    DropPending();
    return ok;
}
