// CCallModel: the states of the one call and the record it leaves.
#include "shell/app/CallModel.h"

#include "platform/baselib/zrtime.h"

int64_t CCallModel::Now() { return CZRTime::GetCurrentTime().GetTime(); }

void CCallModel::Begin(uint64_t peer, State state, bool caller) {
    m_u64Peer = peer;
    m_eState = state;
    m_bCaller = caller;
    m_bNoAnswer = false;
    m_bRecorded = false;
    m_llStart = Now();
    m_llConnected = 0;
    // An offer this peer made while busy is replaced by the new call, so it leaves no second
    // record.
    m_busy.erase(peer);
}

void CCallModel::Invite(uint64_t peer) { Begin(peer, State::kInviting, true); }

bool CCallModel::Offer(uint64_t peer) {
    if (IsInCall()) {
        OfferWhileBusy(peer);
        return false;
    }
    Begin(peer, State::kRinging, false);
    return true;
}

int64_t CCallModel::OfferWhileBusy(uint64_t peer) {
    const int64_t now = Now();
    // A repeated offer from the current peer is not kept as a busy one; a repeat from another peer
    // moves its entry's time to now.
    if (!IsInCall() || peer != m_u64Peer) m_busy[peer] = now;
    return now;
}

bool CCallModel::Connect(uint64_t peer) {
    if (!IsInCall() || peer != m_u64Peer) return false;
    m_eState = State::kConnected;
    m_llConnected = Now();
    return true;
}

void CCallModel::Record(uint64_t peer, int64_t start, int32_t status, bool withElapsed) {
    tagCallRecord r;
    r.u64Peer = peer;
    r.llStart = start;
    r.nStatus = status;
    if (withElapsed) {
        r.llElapsed = Now() - start;
        // The clock can be moved back during a call, so a negative length becomes 0.
        if (r.llElapsed < 0) r.llElapsed = 0;
    }
    if (m_sink) m_sink(r);
}

// Ends either the current call or an offer kept while busy. m_bRecorded keeps a second end of the
// same call from writing again.
void CCallModel::PeerEnded(uint64_t peer) {
    if (peer == m_u64Peer && !m_bRecorded) {
        m_bRecorded = true;
        // Seconds from the entry: the ringing counts with the call.
        if (IsConnected()) Record(peer, m_llStart, ConnectedStatus(), true);
        else Record(peer, m_llStart, UnconnectedStatus(), false);
    } else if (auto it = m_busy.find(peer); it != m_busy.end()) {
        const int64_t start = it->second;
        m_busy.erase(it);
        Record(peer, start, UnconnectedStatus(), false);
    }
    // Set to idle last, because the status above is chosen by IsConnected.
    if (peer == m_u64Peer) m_eState = State::kIdle;
}

void CCallModel::Finished(uint64_t peer) {
    // Another peer's end settles its busy offer, if there is one, and leaves the current call
    // running.
    if (peer != m_u64Peer) {
        if (auto it = m_busy.find(peer); it != m_busy.end()) {
            const int64_t start = it->second;
            m_busy.erase(it);
            Record(peer, start, UnconnectedStatus(), false);
        }
        return;
    }
    if (!m_bRecorded) {
        m_bRecorded = true;
        if (IsConnected()) Record(peer, m_llStart, ConnectedStatus(), true);
        // A ring refused here is an incoming call; one left to time out is missed.
        else Record(peer, m_llStart, m_bCaller ? STATUS_NOT_ANSWERED : m_bNoAnswer ? STATUS_MISSED : STATUS_INCOMING,
                    false);
    }
    m_eState = State::kIdle;
}

// Changes the state alone: nothing goes to the sink, and offers kept while busy still wait for
// their peers.
void CCallModel::Drop() { m_eState = State::kIdle; }
