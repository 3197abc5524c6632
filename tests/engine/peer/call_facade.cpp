/*
 * Drives one call at a time through the proxy and records what comes back, so that a test can act
 * on it and wait for the outcome. An outgoing call goes from Call to OnCreateMiniLongCnn, which
 * sends the request; an incoming one goes from OnBeRequested through the same callback to Accept
 * or an automatic answer. From there OnSessionEvent moves the state until a terminal event
 * releases the session. Methods read or change the shared state under the lock, copy out the
 * session pointer, and enter the proxy only after letting the lock go.
 */
#include "tests/engine/peer/call_facade.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "engine/api/frontobj.h"
#include "engine/peer/handshake.h"
#include "engine/peer/minicfg.h"
#include "platform/os/clock.h"

namespace {

constexpr uint16_t kSessionTypeVideo = 2;
constexpr const char* kClientTag = "Camvale";
constexpr uint8_t kDataCmd = 21;

uint64_t NowMicros() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Events after which a session is finished. OnSessionEvent gives the session back to the proxy on
// these, so an event missing here would leave its session held and block the next Call.
bool Terminal(uint32_t e) {
    return e == EVT_REQUEST_TIMEOUT || e == EVT_ACCEPT_TIMEOUT || e == EVT_CANCELLED || e == EVT_CANCEL_TIMEOUT ||
           e == EVT_BECANCELLED || e == EVT_CLOSED || e == EVT_INFO_TIMEOUT;
}

}  // namespace

CCallFacade::CCallFacade(IZRMiniLongCnnProxy* pProxy, uint64_t ullOwnUin, uint32_t dwOwnIP)
    : m_pProxy(pProxy), m_ullOwnUin(ullOwnUin), m_dwOwnIP(dwOwnIP) {}

CCallFacade::~CCallFacade() = default;

void CCallFacade::Init() {
    m_pProxy->Init(this);
}

// Destroy comes first, while the proxy is still initialised and can take the session back.
void CCallFacade::Uninit() {
    Destroy();
    m_pProxy->Uninit();
}

void CCallFacade::Notify() { m_cv.notify_all(); }

// Returns false while a call is under way. The state turns to kCalling before the proxy is asked,
// because OnCreateMiniLongCnn knows an outgoing call by it. The session id passed is 0; the real
// one arrives with that callback.
bool CCallFacade::Call(uint64_t ullPeer) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_call.pSession || (m_state != State::kIdle && m_state != State::kEnded)) return false;
        m_call = CallRecord();
        m_call.ullPeer = ullPeer;
        m_state = State::kCalling;
        m_events.clear();  // each call's own
    }
    return m_pProxy->CreateMiniLongCnn(m_ullOwnUin, 0, this);
}

// Call it without the lock, as it enters the proxy. The blob is built from the own number: 5000
// gives "cap-5000".
void CCallFacade::SendAccept(IZRMiniLongCnn* pSession) {
    tagMiniAcceptInfo info;
    info.pSession = pSession;
    info.dwOwnIP = m_dwOwnIP;
    info.strClientTag = kClientTag;
    std::string blob = "cap-" + std::to_string(m_ullOwnUin);
    info.capBlob.Assign(blob.data(), uint32_t(blob.size()));
    info.strNickname = "peer";
    m_pProxy->AcceptHandShake(info);
    CByteBuffer peerBlob;
    m_pProxy->GetPeerContextBuf(pSession, &peerBlob);  // for the media engine
}

bool CCallFacade::Accept() {
    IZRMiniLongCnn* session = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_state != State::kRinging || !m_call.pSession) return false;
        session = m_call.pSession;
        // Leaving kRinging under the lock makes a second Accept return false, so one ringing call
        // is answered once.
        m_state = State::kAnswering;
        m_acceptedAt = NowMicros();
    }
    SendAccept(session);
    return true;
}

// Only asks for the end of the call. The session stays in m_call until its terminal event reaches
// OnSessionEvent, or until Destroy takes it.
bool CCallFacade::HangUp() {
    tagMiniCancelRequest cancel;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_call.pSession) return false;
        cancel.pSession = m_call.pSession;
        cancel.ullPeerUin = m_call.ullPeer;
        // 0 while the incoming call still rings, 4 once connected, 3 otherwise.
        cancel.dwReason = m_state == State::kRinging ? 0 : m_state == State::kConnected ? 4 : 3;
    }
    return m_pProxy->CancelHandShake(cancel);
}

void CCallFacade::Destroy() {
    IZRMiniLongCnn* session = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        session = m_call.pSession;
        // Cleared in the same lock hold that reads it, so either Destroy or OnSessionEvent hands
        // the session to the proxy, not both.
        m_call.pSession = nullptr;
        if (m_state != State::kIdle) m_state = State::kEnded;
    }
    if (session) m_pProxy->DestroyMiniLongCnn(session);
    Notify();
}

// Looked at when a request arrives; a call already offered or ringing goes on.
void CCallFacade::SetBusy(bool bBusy) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bBusy = bBusy;
}

// Looked at when the incoming session is made, so a call that already rings still needs Accept.
void CCallFacade::SetAutoAnswer(bool bAuto) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bAuto = bAuto;
}

bool CCallFacade::SendMedia(uint32_t dwCount, uint32_t dwSize) {
    IZRMiniLongCnn* session = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        session = m_call.pSession;
    }
    // A payload under 4 bytes has no room for the sequence number written below.
    if (!session || dwSize < 4) return false;
    std::vector<uint8_t> payload(dwSize, 0xA5);
    for (uint32_t seq = 1; seq <= dwCount; ++seq) {
        // High byte first, as OnRecvData reads it: 258 goes out as 00 00 01 02.
        for (int i = 0; i < 4; ++i) payload[size_t(i)] = uint8_t(seq >> (24 - 8 * i));
        int tries = 0;
        // A full ring empties as the long-connection thread sends.
        while (!m_pProxy->SendData(session, kDataCmd, payload.data(), dwSize)) {
            // The count starts anew for each packet, so one packet gets up to 5000 sleeps before
            // the whole send gives up.
            if (++tries > 5000) return false;
            os::RealSleep(1);
        }
    }
    return true;
}

bool CCallFacade::SendNote(const std::string& text) {
    IZRMiniLongCnn* session = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        session = m_call.pSession;
    }
    return session &&
           m_pProxy->SendMsgData(session, 13, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
}

// ---- queries ----

CCallFacade::State CCallFacade::GetState() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_state;
}

std::vector<CCallFacade::Event> CCallFacade::Events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
}

bool CCallFacade::WaitFor(const std::function<bool()>& cond, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Run without the lock, since conditions such as HasEvent take it themselves and a
        // std::mutex cannot be locked twice by one thread.
        if (cond()) return true;
        std::unique_lock<std::mutex> g(m_lock);
        // Sleeps at most 20 ms at a time, so a notification that falls between the check and the
        // wait costs only a short delay. With ms = 50 and no notification the condition is checked
        // at about 0, 20, 40 and 50 ms.
        if (m_cv.wait_until(g, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= until) {
            // The last check also needs the lock free; it catches a condition that came true
            // during the final slice.
            g.unlock();
            return cond();
        }
    }
}

bool CCallFacade::HasEvent(uint32_t dwEvent) {
    std::lock_guard<std::mutex> g(m_lock);
    return std::any_of(m_events.begin(), m_events.end(), [&](const Event& e) { return e.event == dwEvent; });
}

bool CCallFacade::WaitEvent(uint32_t dwEvent, int ms) {
    return WaitFor([&] { return HasEvent(dwEvent); }, ms);
}

CCallFacade::MediaStats CCallFacade::Media() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_media;
}

// Texts that came under this command, in order of arrival. Starting a new call does not clear
// them.
std::vector<std::string> CCallFacade::Notes(uint8_t cChannelCmd) {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const auto& [cmd, text] : m_notes)
        if (cmd == cChannelCmd) out.push_back(text);
    return out;
}

uint32_t CCallFacade::ChannelType() {
    IZRMiniLongCnn* session = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        session = m_call.pSession;
    }
    // Stays 0 when there is no session.
    uint32_t type = 0;
    if (session) m_pProxy->GetChannelType(session, &type);
    return type;
}

bool CCallFacade::LoggedIn() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bLoggedIn;
}

// 0xFFFFFFFF until the first login result arrives.
uint32_t CCallFacade::LoginCode() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_dwLoginCode;
}

// 0 until a first call is answered. A new call does not reset it, so read it after the answer it
// is meant to measure.
uint64_t CCallFacade::AcceptedAt() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_acceptedAt;
}

uint64_t CCallFacade::ConnectedAt() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_connectedAt;
}

size_t CCallFacade::Refused() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_refused;
}

// ---- notifications ----

bool CCallFacade::OnLoginResult(uint32_t dwCode, const tag_st_stru16&) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_dwLoginCode = dwCode;
        // Code 0 means logged in; a later result with another code takes it back.
        m_bLoggedIn = dwCode == 0;
    }
    Notify();
    return true;
}

// ---- the mini long connection's callbacks ----

void CCallFacade::OnBeRequested(uint32_t dwSID, uint16_t, uint64_t ullPeerUin) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // kAnswering and kConnected need no test of their own, because a call in those states
        // holds a session. kCalling and kOffered are named because theirs may not exist yet.
        const bool busy = m_bBusy || m_call.pSession || m_state == State::kCalling || m_state == State::kOffered ||
                          m_state == State::kRinging;
        if (!busy) {
            m_call = CallRecord();
            m_call.dwSID = dwSID;
            m_call.ullPeer = ullPeerUin;
            m_call.bIncoming = true;
            m_state = State::kOffered;
            m_events.clear();
        }
    }
    // Asked for even when busy: refusing a caller takes a session to cancel on, and
    // OnCreateMiniLongCnn does the refusing.
    m_pProxy->CreateMiniLongCnn(m_ullOwnUin, dwSID, this);
}

// Chooses under the lock what to do with the new session and does it after the lock is released.
void CCallFacade::OnCreateMiniLongCnn(IZRMiniLongCnn* pSession, uint32_t dwSID) {
    enum { kNone, kRequest, kAccept, kRefuse } action = kNone;
    uint64_t peer = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!pSession) {
            // No session could be made: the call being placed, or the offer with this id that
            // still waits for one, is over.
            if (m_state == State::kCalling || (m_call.dwSID == dwSID && m_call.bIncoming && !m_call.pSession))
                m_state = State::kEnded;
        } else if (m_state == State::kCalling && !m_call.pSession && !m_call.bIncoming) {
            m_call.pSession = pSession;
            m_call.dwSID = dwSID;
            peer = m_call.ullPeer;
            action = kRequest;
        } else if (m_call.bIncoming && m_call.dwSID == dwSID && !m_call.pSession) {
            m_call.pSession = pSession;
            action = m_bAuto ? kAccept : kNone;
            m_state = State::kRinging;
            // Both state changes happen in one lock hold, so GetState does not show kRinging for a
            // call answered automatically.
            if (m_bAuto) {
                m_state = State::kAnswering;
                m_acceptedAt = NowMicros();
            }
        } else {
            // Busy with another call.
            action = kRefuse;
            ++m_refused;
            // Listed before the cancel goes out, so that its outcome finds the session here and
            // OnSessionEvent can destroy it.
            m_refusing.push_back(pSession);
        }
    }
    Notify();
    if (action == kRequest) {
        tagMiniRequestInfo info;
        info.pSession = pSession;
        info.ullPeerUin = peer;
        info.dwOwnIP = m_dwOwnIP;
        info.wSessionType = kSessionTypeVideo;
        info.strClientTag = kClientTag;
        std::string blob = "cap-" + std::to_string(m_ullOwnUin);
        info.capBlob.Assign(blob.data(), uint32_t(blob.size()));
        info.strNickname = "caller";
        m_pProxy->RequestHandShake(info);
    } else if (action == kAccept) {
        SendAccept(pSession);
    } else if (action == kRefuse) {
        uint64_t caller = 0;
        // The caller's number comes from the session, as m_call does not describe this caller.
        m_pProxy->GetSessionPeerUin(pSession, &caller);
        tagMiniCancelRequest cancel;
        cancel.pSession = pSession;
        cancel.ullPeerUin = caller;
        cancel.dwReason = 0;
        // Destroyed once the cancel's outcome is in (its handshake needs the sink).
        m_pProxy->CancelHandShake(cancel);
    }
}

void CCallFacade::OnRecvMsgData(IZRMiniLongCnn*, uint8_t cChannelCmd, const uint8_t* pData, uint32_t dwLen) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Copied by length, so zero bytes inside the text survive.
        m_notes.push_back({cChannelCmd, std::string(reinterpret_cast<const char*>(pData), dwLen)});
    }
    Notify();
}

void CCallFacade::OnSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg) {
    bool destroy = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Must come before the branches below, which may clear m_call.pSession. Events of refused
        // sessions are left out of the call's list.
        if (pSession == m_call.pSession) m_events.push_back({dwEvent, dwArg});
        if (pSession != m_call.pSession) {
            // A refused call's session: gone with its cancel's outcome.
            auto it = std::find(m_refusing.begin(), m_refusing.end(), pSession);
            if (it != m_refusing.end() && Terminal(dwEvent)) {
                m_refusing.erase(it);
                destroy = true;
            }
        } else if (dwEvent == EVT_CONNECTED) {
            m_state = State::kConnected;
            m_connectedAt = NowMicros();
        } else if (Terminal(dwEvent)) {
            m_state = State::kEnded;
            // Cleared before the session is destroyed, so later calls to HangUp, SendMedia or
            // SendNote find none, and a new Call is allowed.
            m_call.pSession = nullptr;
            destroy = true;
        }
    }
    // The calling side's counterpart to the fetch in SendAccept.
    if (dwEvent == EVT_BEACCEPTED) {
        CByteBuffer peerBlob;
        m_pProxy->GetPeerContextBuf(pSession, &peerBlob);  // for the media engine
    }
    if (destroy) m_pProxy->DestroyMiniLongCnn(pSession);
    Notify();
}

void CCallFacade::OnRecvData(IZRMiniLongCnn*, const uint8_t* pData, uint32_t dwLen) {
    if (dwLen < 4) return;
    const uint32_t seq = uint32_t(pData[0]) << 24 | uint32_t(pData[1]) << 16 | uint32_t(pData[2]) << 8 | pData[3];
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_media.count;
        // Sequence numbers 1, 2, 5, 4 give count 4, lost 2, repeated 1 and last 5. The late 4
        // counts as repeated and does not lower lost again.
        if (seq <= m_media.last) {
            ++m_media.repeated;
        } else {
            m_media.lost += seq - m_media.last - 1;
            m_media.last = seq;
        }
    }
    Notify();
}
