// CZRYloEngine: video-call signalling over the mini long connection and the
// media engine. The windows request, accept and cancel calls on the UI
// thread; the proxy's callbacks arrive on the long-connection thread and the
// media engine's events on its own thread, and each is posted to the UI
// thread, where the session list and the current call live. Only the
// packets (both ways) and the frames are handled on the thread that brings
// them: they read the proxy, the current handle, the media engine and the
// frames' sink, the members kept for them.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/api/frontobj.h"
#include "platform/baselib/core.h"
#include "platform/baselib/zrlog.h"
#include "platform/baselib/zrtime.h"
#include "platform/os/threadkind.h"
#include "shell/app/YloEngine.h"

namespace {

constexpr const char16_t* kClientTag = u"Camvale";
constexpr uint16_t kVideoSessionType = 2;
constexpr uint8_t kMediaChannel = 21;
// Cancel reasons.
constexpr uint32_t kReasonRefused = 0;
// CancelVideoCall sends this in any active state other than MVS_Accepting and MVS_Connected, so
// also in MVS_Negotiated, after the accept but before the connection stands.
constexpr uint32_t kReasonBeforeConnect = 3;
constexpr uint32_t kReasonHungUp = 4;

// The attribute makes the compiler check the arguments from the third on against the format string
// in the second.
void VTrace(const char16_t* function, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void VTrace(const char16_t* function, const char* fmt, ...) {
    // vsnprintf cuts a longer line to 255 bytes plus the terminator, so a long trace loses its
    // tail but cannot overrun the buffer.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    tagLogObj rec;
    ZRLog_FillRecord(rec, u"YloEngine", 0, function, 2);
    CZRStringW text = CZRStringW::FromUtf8(buf);
    // The finished text goes in as an argument of "%s", so a percent sign in it is not read as a
    // format a second time.
    ZRLog_DoZRLogW(&rec, u"YloEngine", u"%s", text.c_str());
}

uint32_t Now32() { return static_cast<uint32_t>(Util::Time::GetRegulatedTime()); }

tag_st_stru16 Text(const char16_t* s) { return tag_st_stru16(s, -1); }

}  // namespace

// ---- the media engine ----

bool CZRYloEngine::CreateMediaEngine() {
    // On success the reference in p becomes the one m_pMedia holds, and ReleaseMediaEngine gives
    // it back. The old pointer is overwritten without a release, so no engine may be held when
    // this is called.
    void* p = nullptr;
    HRESULT hr = Util::Com::CreateObjectFromDllFile(kMediaLibrary, velmo::kClsidVelmoEngine, velmo::kIidVelmoEngine, &p);
    if (FAILED(hr) || !p) return false;
    auto* media = static_cast<velmo::IVelmoEngine*>(p);
    media->SetCallback(this);
    std::lock_guard<std::mutex> g(m_mediaLock);
    m_pMedia = media;
    return true;
}

void CZRYloEngine::ReleaseMediaEngine() {
    velmo::IVelmoEngine* media;
    {
        // Other threads take their own reference under the lock; the engine
        // goes once the last of them is done.
        std::lock_guard<std::mutex> g(m_mediaLock);
        // The pointer is taken out under the lock and the engine is called outside it. From here
        // on Media() gives null, so no new caller can reach an engine that is closing.
        media = m_pMedia;
        m_pMedia = nullptr;
    }
    if (!media) return;
    // The order matters: capture ends first, the engine then forgets this facade, and only after
    // that is the reference dropped. The library comes last because the engine's code lives in it.
    media->CloseCapture();
    media->SetCallback(nullptr);
    media->Release();
    Util::Com::FreeLibraryIfUnused(kMediaLibrary);
}

void CZRYloEngine::SetProxyForTest(IZRMiniLongCnnProxy* pProxy) {
    IZRMiniLongCnnProxy* old = m_pLongCnn.exchange(pProxy);
    // A proxy given up keeps no sink of this facade.
    if (old && old != pProxy) old->Uninit();
}

void CZRYloEngine::SetMediaEngineForTest(velmo::IVelmoEngine* pMedia) {
    // The old engine is released before the new one gets its reference, so a caller passing the
    // engine already held must own a reference itself. Passing null just removes the engine.
    ReleaseMediaEngine();
    if (!pMedia) return;
    pMedia->AddRef();
    pMedia->SetCallback(this);
    std::lock_guard<std::mutex> g(m_mediaLock);
    m_pMedia = pMedia;
}

zr::ComPtr<velmo::IVelmoEngine> CZRYloEngine::Media() {
    // The ComPtr takes its reference while the lock is still held. Otherwise ReleaseMediaEngine
    // could drop the last reference between the read of the pointer and the AddRef.
    std::lock_guard<std::mutex> g(m_mediaLock);
    return zr::ComPtr<velmo::IVelmoEngine>(m_pMedia);
}

bool CZRYloEngine::HasMediaEngine() {
    std::lock_guard<std::mutex> g(m_mediaLock);
    return m_pMedia != nullptr;
}

int32_t CZRYloEngine::RecreateMediaEngine() {
    ReleaseMediaEngine();
    // 0 means success here, unlike the call methods below, where 1 does. On failure the old engine
    // is gone too, and the device methods answer as they do without an engine.
    return CreateMediaEngine() ? 0 : 1;
}

HRESULT CZRYloEngine::SetVideoWindow(int32_t nChannel, uint64_t window) {
    if (window == 0) return E_INVALIDARG;
    auto media = Media();
    // S_FALSE stands for "no media engine" here and in the device and query methods below. It
    // passes SUCCEEDED, so a caller that needs the out value must compare with S_OK.
    return media ? media->SetVideoWindow(nChannel, window) : S_FALSE;
}

int32_t CZRYloEngine::SetCallOptions(int32_t nCamera, int32_t nMic, int32_t nSpeaker) {
    // The options are only stored. OpenLocalCamera reads the camera and SetupMedia reads all three
    // when a call connects, so a change during a connected call does not reach its channels.
    m_nCallOptions[0] = nCamera;
    m_nCallOptions[1] = nMic;
    m_nCallOptions[2] = nSpeaker;
    return 1;
}

int32_t CZRYloEngine::GetCameraCount() {
    int32_t n = 0;
    auto media = Media();
    // 0 covers no camera, no engine and a failed query alike.
    if (!media || FAILED(media->GetCameraCount(&n))) return 0;
    return n;
}

HRESULT CZRYloEngine::GetCameraName(int32_t nIndex, velmo::VelmoName* pName) {
    if (!pName) return E_INVALIDARG;
    auto media = Media();
    return media ? media->GetCameraName(nIndex, pName) : S_FALSE;
}

HRESULT CZRYloEngine::GetDeviceCount(int32_t nKind, int32_t* pCount) {
    if (!pCount) return E_INVALIDARG;
    auto media = Media();
    return media ? media->GetDeviceCount(nKind, pCount) : S_FALSE;
}

HRESULT CZRYloEngine::GetDeviceName(int32_t nKind, int32_t nIndex, velmo::VelmoName* pName) {
    if (!pName) return E_INVALIDARG;
    auto media = Media();
    return media ? media->GetDeviceName(nKind, nIndex, pName, 0) : S_FALSE;
}

HRESULT CZRYloEngine::GetMicLevel(int32_t nKind, int32_t* pLevel) {
    if (!pLevel) return E_INVALIDARG;
    auto media = Media();
    return media ? media->GetLevel(nKind, pLevel) : S_FALSE;
}

HRESULT CZRYloEngine::GetVolume(int32_t nDevice, int32_t* pVolume) {
    if (!pVolume) return E_INVALIDARG;
    auto media = Media();
    return media ? media->GetVolume(nDevice, pVolume) : S_FALSE;
}

HRESULT CZRYloEngine::SetVolume(int32_t nDevice, int32_t nVolume) {
    auto media = Media();
    return media ? media->SetVolume(nDevice, nVolume) : S_FALSE;
}

HRESULT CZRYloEngine::QueryCallStats(velmo::VelmoCallStats* pStats) {
    // The caller fills in size before the call. A smaller record is refused before the engine sees
    // it, since the engine could otherwise write past its end.
    if (!pStats || pStats->size < sizeof(velmo::VelmoCallStats)) return E_INVALIDARG;
    auto media = Media();
    return media ? media->QueryCallStats(pStats) : S_FALSE;
}

HRESULT CZRYloEngine::QueryMediaInfo(velmo::VelmoMediaInfo* pInfo) {
    if (!pInfo || pInfo->size < sizeof(velmo::VelmoMediaInfo)) return E_INVALIDARG;
    auto media = Media();
    return media ? media->QueryMediaInfo(pInfo) : S_FALSE;
}

HRESULT CZRYloEngine::OpenLocalCamera() {
    auto media = Media();
    if (!media) return S_FALSE;
    velmo::VelmoCaptureRecord rec;
    rec.camera = m_nCallOptions[0];
    HRESULT hr = media->OpenCapture(&rec);
    // This one code ends the opening. Any other result, even a failing one, still switches the
    // streams and is then handed to the caller.
    if (hr == velmo::kCaptureOpenFailed) return hr;
    media->SetStreamState(velmo::kStreamLocalVideo, 1, 1);
    media->SetStreamState(velmo::kStreamFrames, 1, 1);
    media->SetStreamState(velmo::kStreamFrames, 0, 1);
    return hr;
}

HRESULT CZRYloEngine::CloseLocalCamera() {
    auto media = Media();
    if (!media) return S_FALSE;
    media->CloseCapture();
    media->SetStreamState(velmo::kStreamFrames, 1, 0);
    media->SetStreamState(velmo::kStreamFrames, 0, 0);
    return S_OK;
}

CByteBuffer CZRYloEngine::OwnCapability(velmo::IVelmoEngine* media) {
    CByteBuffer blob;
    const uint8_t* own = nullptr;
    uint32_t len = 0;
    // The null input asks only for the own blob. Without an engine, or when the query fails, the
    // result is an empty buffer and the handshake goes out with that.
    if (media && SUCCEEDED(media->Capability(nullptr, 0, &own, &len)) && own && len) blob.Assign(own, len);
    return blob;
}

void CZRYloEngine::GivePeerCapability(IZRMiniLongCnn* pHandle) {
    CByteBuffer peer;
    IZRMiniLongCnnProxy* proxy = Proxy();
    // This is the other half of OwnCapability: the peer's blob goes in and nothing is asked back.
    // If the proxy has no blob for the connection, the engine is left as it is.
    if (!proxy || !proxy->GetPeerContextBuf(pHandle, &peer)) return;
    if (auto media = Media()) media->Capability(peer.GetData(), peer.GetLength(), nullptr, nullptr);
}

void CZRYloEngine::StopStreams() {
    // This can run twice for one call: CancelVideoCall stops the streams at once, and the
    // EVT_CANCELLED or EVT_CANCEL_TIMEOUT that follows stops them again.
    auto media = Media();
    if (!media) return;
    for (int32_t s : {velmo::kStreamLocalVideo, velmo::kStreamRemoteVideo, velmo::kStreamPlayback,
                      velmo::kStreamCapture})
        media->StopStream(s);
}

// ---- requests of the windows (UI thread) ----

std::list<tagVideoSession> CZRYloEngine::GetSessions() { return m_sessions; }

int32_t CZRYloEngine::RequestVideoCall(uint64_t u64Peer) {
    IM_THREAD_ONLY(kUi);
    IZRMiniLongCnnProxy* proxy = m_pLongCnn;
    if (proxy && m_eVideoState == MVS_None) {
        // Session id 0 with a null handle marks an outgoing call that waits for its connection.
        // HandleCreated looks for exactly this pair when no entry has the reported id.
        m_sessions.push_back({u64Peer, 0, nullptr, false, false});
        // The state is set first; the proxy's answer comes through the UI queue.
        m_eVideoState = MVS_Requesting;
        m_bVideoIsBusy = false;
        // A return of 1 means only that the connection is being made. If the proxy refuses, the
        // last entry is still the one added above, because the callbacks are posted and cannot
        // change the list in between.
        if (proxy->CreateMiniLongCnn(m_u64OwnUin, 0, static_cast<IZRMiniLongCnnSink*>(this))) return 1;
        // Refused: no entry without a session is left behind.
        m_sessions.pop_back();
        m_eVideoState = MVS_None;
        VTrace(u"CZRYloEngine::RequestVideoCall", "CreateMiniLongCnn failed");
        return 0;
    }
    if (m_eVideoState == MVS_Accepting) {
        // Entries with bRefuse do not count, as they are already being turned away. Even after the
        // cancel this method returns 0: the state stays MVS_Accepting until the session's end
        // event arrives, and only then can a new request start.
        bool listed = false;
        for (const tagVideoSession& e : m_sessions) listed = listed || (e.u64PeerUin == u64Peer && !e.bRefuse);
        // Calling back someone who is calling refuses that call.
        if (listed) CancelVideoCall(u64Peer);
    }
    VTrace(u"CZRYloEngine::RequestVideoCall", "RequestVideoCall is false, m_pLongCnn:%d, m_eVideoState:%d",
           proxy ? 1 : 0, int(m_eVideoState));
    return 0;
}

int32_t CZRYloEngine::AcceptVideoCall(uint64_t u64Peer) {
    IM_THREAD_ONLY(kUi);
    // This check also covers the later Proxy() calls, because the proxy pointer is written only on
    // the UI thread.
    if (m_eVideoState != MVS_Accepting || !m_pLongCnn) return 0;
    IZRMiniLongCnn* handle = nullptr;
    for (const tagVideoSession& e : m_sessions) {
        // Skipped are other peers, offers that are to be refused and entries whose connection is
        // not made yet, since the handshake needs a handle.
        if (e.u64PeerUin != u64Peer || e.bRefuse || !e.pHandle) continue;
        handle = e.pHandle;
        m_pCurHandle = e.pHandle;
        m_dwCurSessionId = e.dwSessionId;
        break;
    }
    // Nothing to answer yet (the connection is still being made) or any more.
    if (!handle) return 0;
    VTrace(u"CZRYloEngine::AcceptVideoCall", "AcceptVideoCall u64PeerUin:%llu, m_dwSessionId:%u\n",
           static_cast<unsigned long long>(u64Peer), m_dwCurSessionId);
    auto media = Media();
    tagMiniAcceptInfo info;
    info.pSession = handle;
    info.dwOwnIP = m_dwOwnAddress;
    info.strNickname = Text(m_strOwnNick.c_str());
    info.capBlob = OwnCapability(media.Get());
    info.strClientTag = Text(kClientTag);
    Proxy()->AcceptHandShake(info);
    GivePeerCapability(handle);
    // EVT_CONNECTED is taken only in MVS_Negotiated. Setting the state after the handshake is
    // early enough, because that event is posted and cannot be handled before this method returns.
    m_eVideoState = MVS_Negotiated;
    return 1;
}

void CZRYloEngine::CancelEntry(tagVideoSession& e, uint32_t dwReason) {
    // The mark is set even if no cancel can be sent. HandleSessionEvent reads it, so an
    // EVT_CONNECTED already waiting in the queue does not start the media of a call the user has
    // just cancelled.
    e.bCancelled = true;
    if (!e.pHandle || !m_pLongCnn) return;
    tagMiniCancelRequest rec;
    rec.pSession = e.pHandle;
    rec.ullPeerUin = e.u64PeerUin;
    rec.dwReason = dwReason;
    rec.strText = Text(u"");
    Proxy()->CancelHandShake(rec);
}

int32_t CZRYloEngine::CancelVideoCall(uint64_t u64Peer) {
    IM_THREAD_ONLY(kUi);
    // Cancelling only sends the request. The entries and the state stay until the end event of
    // each session brings it to CloseSession.
    const int32_t state = m_eVideoState;
    if (state == MVS_None) {
        VTrace(u"CZRYloEngine::CancelVideoCall", "CancelVideoCall m_eVideoState == MVS_None");
        return 1;
    }
    // The reason follows from the state at entry: MVS_Accepting gives 0, MVS_Requested gives 3 and
    // MVS_Connected gives 4. All entries cancelled in one call get the same reason.
    const uint32_t reason =
        state == MVS_Accepting ? kReasonRefused : state == MVS_Connected ? kReasonHungUp : kReasonBeforeConnect;
    for (tagVideoSession& e : m_sessions) {
        // Refused sessions end by themselves.
        if (e.bRefuse || (u64Peer != 0 && e.u64PeerUin != u64Peer)) continue;
        CancelEntry(e, reason);
        // Picture and sound stop right away, without waiting for the proxy to confirm the cancel.
        if (state == MVS_Connected) StopStreams();
        // A given peer cancels its first matching entry only, while peer 0 goes through all
        // entries that are not being refused.
        if (u64Peer != 0) break;
    }
    return 1;
}

uint32_t CZRYloEngine::ClearVideoSessions() {
    std::list<tagVideoSession> gone;
    // The list is emptied and the call state reset before any connection is destroyed, so nothing
    // that runs during the destruction sees a half-cleared call. No message goes to the windows
    // from here.
    gone.swap(m_sessions);
    m_pCurHandle = nullptr;
    m_dwCurSessionId = 0;
    m_eVideoState = MVS_None;
    m_bVideoIsBusy = false;
    // The sessions' callbacks still on their way find no entry.
    for (tagVideoSession& e : gone)
        if (IZRMiniLongCnnProxy* p = Proxy(); p && e.pHandle) p->DestroyMiniLongCnn(e.pHandle);
    // The count includes entries that never got a connection.
    return uint32_t(gone.size());
}

// ---- the proxy's callbacks (long-connection thread, posted) ----

void CZRYloEngine::OnBeRequested(uint32_t dwSID, uint16_t, uint64_t ullPeerUin) {
    // The session type is not passed on, so each offered session is handled as a video call.
    PostToUi([dwSID, ullPeerUin](CZRYloEngine& f) { f.HandleBeRequested(dwSID, ullPeerUin); });
}

void CZRYloEngine::HandleBeRequested(uint32_t dwSID, uint64_t ullPeerUin) {
    IM_THREAD_ONLY(kUi);
    IZRMiniLongCnnProxy* proxy = m_pLongCnn;
    if (!proxy) return;
    // Any call under way makes this one busy: it is refused once its
    // connection is made and never touches the current call.
    const bool busy = m_eVideoState != MVS_None;
    if (busy) m_bVideoIsBusy = true;
    // The entry is listed before the connection is asked for, because HandleCreated finds it by
    // this session id.
    m_sessions.push_back({ullPeerUin, dwSID, nullptr, false, busy});
    if (!busy) m_eVideoState = MVS_Accepting;
    if (!proxy->CreateMiniLongCnn(m_u64OwnUin, dwSID, static_cast<IZRMiniLongCnnSink*>(this))) {
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->dwSessionId != dwSID || it->pHandle) continue;
            // Only an offer that had itself moved the state to MVS_Accepting resets it. A failed
            // busy offer leaves the call under way alone.
            if (!it->bRefuse) m_eVideoState = MVS_None;
            m_sessions.erase(it);
            break;
        }
    }
}

void CZRYloEngine::OnCreateMiniLongCnn(IZRMiniLongCnn* pSession, uint32_t dwSID) {
    PostToUi([pSession, dwSID](CZRYloEngine& f) { f.HandleCreated(pSession, dwSID); });
}

// Ties a new connection to its waiting entry and takes the next step: refuse it, send the request
// of an outgoing call, or tell the windows of an incoming one. False means that no connection was
// taken.
bool CZRYloEngine::HandleCreated(IZRMiniLongCnn* pHandle, uint32_t dwSID) {
    IM_THREAD_ONLY(kUi);
    const bool hasSink = m_pSink != nullptr;
    uint64_t peer = 0;
    bool refuse = false, outgoing = false;
    // The search by session id comes first and finds offered calls. With an outgoing entry of id 0
    // and a busy offer of id 77, a report for 77 finds the offer; a report for 12 matches no id
    // and goes to the outgoing entry. Entries that already have a handle are passed over.
    auto it = m_sessions.end();
    for (auto i = m_sessions.begin(); i != m_sessions.end(); ++i)
        if (dwSID != 0 && i->dwSessionId == dwSID && !i->pHandle) {
            it = i;
            break;
        }
    if (it == m_sessions.end())
        for (auto i = m_sessions.begin(); i != m_sessions.end(); ++i)
            if (i->dwSessionId == 0 && !i->pHandle) {
                it = i;
                break;
            }
    // Nothing waits any more, for example after ClearVideoSessions.
    if (it == m_sessions.end()) return false;
    if (!pHandle) {
        // Not made: the entry goes and a call that waited for it ends.
        const bool own = !it->bRefuse;
        m_sessions.erase(it);
        // The state test keeps the reset to a call that was still waiting for its connection.
        if (own && (m_eVideoState == MVS_Requesting || m_eVideoState == MVS_Accepting)) m_eVideoState = MVS_None;
        return false;
    }
    it->pHandle = pHandle;
    it->dwSessionId = dwSID;
    peer = it->u64PeerUin;
    refuse = it->bRefuse;
    // An entry that is not refused belongs to the current call, so the state tells its direction:
    // MVS_Requesting means it goes out.
    outgoing = !refuse && it->u64PeerUin != 0 && m_eVideoState == MVS_Requesting;
    if (!refuse && !outgoing) {
        // The connection's own idea of its peer must be the one that offered the call.
        uint64_t sessionPeer = 0;
        IZRMiniLongCnnProxy* proxy = Proxy();
        // Only a known and different number refuses the call. If the proxy cannot tell the peer,
        // or gives 0, the number from the offer is kept.
        if (proxy && proxy->GetSessionPeerUin(pHandle, &sessionPeer) && sessionPeer != 0 &&
            sessionPeer != peer)
            refuse = it->bRefuse = true;
        // Never answered without someone to ask.
        if (!hasSink) refuse = it->bRefuse = true;
        // This offer had set MVS_Accepting itself. Going back to MVS_None now lets another call
        // start while the refused session is still ending.
        if (refuse) m_eVideoState = MVS_None;
    }
    // The connection becomes current before a handshake or a message goes out. Later events are
    // compared with this handle, and the media engine's packets are sent to it. A refused
    // connection never gets here.
    if (outgoing || (!refuse && m_eVideoState == MVS_Accepting)) {
        m_pCurHandle = pHandle;
        m_dwCurSessionId = dwSID;
    }
    if (refuse) {
        VTrace(u"CZRYloEngine::OnCreateMiniLongCnn", "Cancel m_bVideoIsBusy %d", int(m_bVideoIsBusy));
        // The entry stays listed with bRefuse set until its end event removes it. The windows get
        // the same message whether the line was busy or the peer's number did not match.
        tagMiniCancelRequest rec;
        rec.pSession = pHandle;
        rec.ullPeerUin = peer;
        rec.dwReason = kReasonRefused;
        rec.strText = Text(u"");
        if (IZRMiniLongCnnProxy* p = Proxy()) p->CancelHandShake(rec);
        Notify(m_u64OwnUin, YLOMSG_CALL_BUSY_REFUSED, peer, dwSID);
        return true;
    }
    if (outgoing) {
        auto media = Media();
        tagMiniRequestInfo info;
        info.pSession = pHandle;
        info.ullPeerUin = peer;
        info.dwOwnIP = m_dwOwnAddress;
        info.wSessionType = kVideoSessionType;
        info.strNickname = Text(m_strOwnNick.c_str());
        info.capBlob = OwnCapability(media.Get());
        info.strClientTag = Text(kClientTag);
        if (IZRMiniLongCnnProxy* p = Proxy()) p->RequestHandShake(info);
        // EVT_BEACCEPTED moves the call on only from this state.
        m_eVideoState = MVS_Requested;
        return true;
    }
    // The windows hear of the call only now that its handle is stored, because AcceptVideoCall
    // ignores an entry without one.
    if (m_eVideoState == MVS_Accepting) Notify(m_u64OwnUin, YLOMSG_CALL_INCOMING, peer, dwSID);
    return true;
}

void CZRYloEngine::CloseSession(IZRMiniLongCnn* pHandle) {
    // Entries still waiting for their connection have a null handle too, so a null must not reach
    // the search below.
    if (!pHandle) return;
    if (IZRMiniLongCnnProxy* p = Proxy()) p->DestroyMiniLongCnn(pHandle);
    bool wasRefused = false;
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->pHandle != pHandle) continue;
        wasRefused = it->bRefuse;
        // This frees the entry, so a caller must copy what it needs, such as the peer and the
        // session id, before calling CloseSession.
        m_sessions.erase(it);
        break;
    }
    if (pHandle == m_pCurHandle.load()) {
        m_pCurHandle = nullptr;
        m_dwCurSessionId = 0;
        m_eVideoState = MVS_None;
    }
    // A refused session never touches the call under way.
    bool anyRefused = false;
    for (const tagVideoSession& e : m_sessions) anyRefused = anyRefused || e.bRefuse;
    // The busy mark goes with the last refused session. With two refused offers, closing the first
    // leaves it set and closing the second clears it.
    if (wasRefused && !anyRefused) m_bVideoIsBusy = false;
    // With nothing listed there is no call, whatever state was left behind.
    if (m_sessions.empty()) {
        m_eVideoState = MVS_None;
        m_bVideoIsBusy = false;
    }
}

void CZRYloEngine::ClearTiming() {
    // Zero means "has not happened": CallEndStatistics and ReportConnectTiming test the times for
    // it.
    m_dwAcceptedTime = m_dwConnectedTime = m_dwEndTime = m_dwConnectDelay = m_dwDuration = 0;
}

// The caller sets m_dwEndTime first and calls ClearTiming only afterwards, since the duration is
// the difference of the stored times. A call that never connected reports nothing and is not
// counted.
void CZRYloEngine::CallEndStatistics() {
    const uint32_t now = Now32();
    CZRTime t(now);
    const bool connected = m_dwConnectedTime != 0;
    if (connected) {
        // Clock values are packed as decimals: hour 14 and minute 5 give 1405, month 3 and day 9
        // give 309.
        DataReport(0x9000007, uint32_t(t.GetHour() * 100 + t.GetMinute()));
        DataReport(0x9000021, uint32_t(t.GetMonth() * 100 + t.GetDay()));
    }
    // The comparison guards the unsigned subtraction: if the corrected clock stepped back from 160
    // to 100, the result would wrap to 4294967236 instead of being 0.
    m_dwDuration = m_dwEndTime > m_dwConnectedTime ? m_dwEndTime - m_dwConnectedTime : 0;
    if (connected) {
        DataReport(0x9000008, m_dwDuration);
        DataReport(0x91000003, m_dwDuration);
        DataReport(0x91000002, 1);
        ++m_dwCallCount;
        m_dwTotalCallSeconds += m_dwDuration;
    }
}

// Gives the media engine the devices chosen in SetCallOptions. Without an engine it does nothing,
// and the call still goes on to MVS_Connected.
void CZRYloEngine::SetupMedia(uint32_t dwParam) {
    auto media = Media();
    if (!media) return;
    velmo::VelmoAudioRecord audio;
    // The microphone captures, the speaker plays.
    audio.input = m_nCallOptions[1];
    audio.output = m_nCallOptions[2];
    velmo::VelmoCaptureRecord video;
    video.camera = m_nCallOptions[0];
    // dwParam is the argument that came with EVT_CONNECTED; only the value 8 selects this setting.
    video.low_bandwidth = dwParam == 8 ? 1 : 0;
    media->SetupChannel(velmo::kChannelCapture, &audio);
    media->SetupChannel(velmo::kChannelPlayback, &audio);
    media->SetupChannel(velmo::kChannelVideoSend, &video);
    media->SetupChannel(velmo::kChannelVideoReceive, nullptr);
    media->SetStreamState(velmo::kStreamLocalVideo, 1, 1);
    media->SetStreamState(velmo::kStreamLocalVideo, 1, 0);
}

void CZRYloEngine::OnSessionEvent(IZRMiniLongCnn* pSession, uint32_t dwEvent, uint32_t dwArg) {
    PostToUi([pSession, dwEvent, dwArg](CZRYloEngine& f) { f.HandleSessionEvent(pSession, dwEvent, dwArg); });
}

const tagVideoSession* CZRYloEngine::FindSession(IZRMiniLongCnn* pHandle) const {
    // A null would match the first entry whose connection is still being made.
    if (!pHandle) return nullptr;
    for (const tagVideoSession& e : m_sessions)
        if (e.pHandle == pHandle) return &e;
    return nullptr;
}

void CZRYloEngine::ReportConnectTiming() {
    m_dwConnectedTime = Now32();
    DataReport(0x9000001, 1);
    // A delay is reported only if the accept was seen and lies in an earlier second: accepted at
    // 1000 and connected at 1003 gives 3, while connected at 1000 reports no delay at all.
    if (m_dwConnectedTime > m_dwAcceptedTime && m_dwAcceptedTime) {
        m_dwConnectDelay = m_dwConnectedTime - m_dwAcceptedTime;
        CZRTime t(m_dwConnectedTime);
        DataReport(0x9000009, m_dwConnectDelay);
        DataReport(0x9000020, uint32_t(t.GetMonth() * 100 + t.GetDay()));
        DataReport(0x9000006, uint32_t(t.GetHour() * 100 + t.GetMinute()));
    }
}

bool CZRYloEngine::HandleSessionEvent(IZRMiniLongCnn* pHandle, uint32_t dwEvent, uint32_t dwArg) {
    IM_THREAD_ONLY(kUi);
    // Everything needed later is copied here. CloseSession erases the entry, which leaves this
    // pointer dangling, and clears m_pCurHandle, so "current" must be settled before it too.
    const tagVideoSession* session = FindSession(pHandle);
    const bool listed = session != nullptr, cancelled = session && session->bCancelled;
    const uint64_t peer = session ? session->u64PeerUin : 0;
    const uint32_t sid = session ? session->dwSessionId : 0;
    const bool current = pHandle && pHandle == m_pCurHandle.load();
    const uint64_t own = m_u64OwnUin;
    switch (dwEvent) {
    case EVT_REQUEST_TIMEOUT:
        VTrace(u"CZRYloEngine::OnSessionEvent", "OnSessionEvent:EVT_REQUEST_TIMEOUT %u", sid);
        CloseSession(pHandle);
        // The windows are told after the session is closed, so the state is already MVS_None and
        // they can start another call from within the message.
        if (current) Notify(own, YLOMSG_CALL_REQUEST_TIMEOUT, peer, sid);
        return true;
    case EVT_ACCEPTED:
        ClearTiming();
        DataReport(0x9000010, 1);
        m_dwAcceptedTime = Now32();
        return true;
    case EVT_ACCEPT_TIMEOUT:
        return true;
    case EVT_BEACCEPTED:
        VTrace(u"CZRYloEngine::OnSessionEvent", "OnSessionEvent:EVT_BEACCEPTED %u", sid);
        ClearTiming();
        m_dwAcceptedTime = Now32();
        // Only the requesting side, still waiting for its answer, goes on. An answer for another
        // connection, or one that comes in a different state, is not taken.
        if (!current || m_eVideoState != MVS_Requested) return false;
        GivePeerCapability(pHandle);
        m_eVideoState = MVS_Negotiated;
        return true;
    case EVT_CANCELLED:
        VTrace(u"CZRYloEngine::OnSessionEvent", "OnSessionEvent:EVT_CANCELLED %u", sid);
        m_dwEndTime = Now32();
        // The statistics need the end time set just above and the connect time, which ClearTiming
        // wipes at the end of this case.
        if (current) CallEndStatistics();
        CloseSession(pHandle);
        if (current) {
            StopStreams();
            Notify(own, YLOMSG_CALL_CANCEL_CONFIRMED, peer, sid);
            SumReport(10);
            ClearTiming();
        }
        return true;
    case EVT_CANCEL_TIMEOUT:
        VTrace(u"CZRYloEngine::OnSessionEvent", "OnSessionEvent:EVT_CANCEL_TIMEOUT %u", sid);
        m_dwEndTime = Now32();
        // Only the duration is kept here; the call is neither reported nor counted. The times stay
        // until the next accept clears them.
        if (current && m_dwEndTime > m_dwConnectedTime && m_dwConnectedTime)
            m_dwDuration = m_dwEndTime - m_dwConnectedTime;
        CloseSession(pHandle);
        if (current) {
            StopStreams();
            Notify(own, YLOMSG_CALL_CANCEL_TIMEOUT, peer, sid);
        }
        return true;
    case EVT_BECANCELLED:
    case EVT_CLOSED:
        VTrace(u"CZRYloEngine::OnSessionEvent", "OnSessionEvent:EVT_BECANCELLED %u", sid);
        m_dwEndTime = Now32();
        if (current) {
            CallEndStatistics();
            StopStreams();
        }
        CloseSession(pHandle);
        // A refused call's end is no end of the call under way.
        if (current) {
            Notify(own, YLOMSG_CALL_PEER_CANCEL, peer, sid);
            SumReport(10);
            ClearTiming();
        }
        return true;
    case EVT_CONNECTED: {
        ReportConnectTiming();
        // All conditions must hold before the media starts. A cancel that overtook this event in
        // the queue, for example, leaves the entry listed but marked cancelled, and the event is
        // dropped.
        if (m_eVideoState != MVS_Negotiated || !listed || cancelled || !current) return false;
        VTrace(u"CZRYloEngine::OnSessionEvent", "OnSessionEvent:EVT_CONNECTED dwLongHandle:%u, m_eVideoState:%d", sid,
               int(m_eVideoState));
        // The channels are set up before the state changes and the windows are told, so the
        // message finds the media engine prepared.
        SetupMedia(dwArg);
        m_eVideoState = MVS_Connected;
        Notify(own, YLOMSG_CALL_CONNECTED, peer, sid);
        return true;
    }
    case 10:
        // The session ends as in the cases above, but without end statistics.
        CloseSession(pHandle);
        if (current) {
            StopStreams();
            Notify(own, YLOMSG_CALL_CLOSED, peer, sid);
        }
        return true;
    case EVT_INFO_TIMEOUT:
        VTrace(u"CZRYloEngine::OnSessionEvent", "OnSessionEvent:EVT_INFO_TIMEOUT %u", sid);
        // This only informs the windows; the session and its state stay as they are.
        if (current) Notify(own, YLOMSG_CALL_INFO_TIMEOUT, peer, sid);
        return true;
    case EVT_SERVER_NOTICE5:
    case EVT_SERVER_NOTICE6:
        if (current) StopStreams();
        CloseSession(pHandle);
        if (current) Notify(own, YLOMSG_CALL_PEER_CANCEL, peer, sid);
        return true;
    default:
        return false;
    }
}

// A packet for the media engine, fed to it on the long-connection thread.
void CZRYloEngine::OnRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen) {
    HandleRecvData(pSession, pData, dwLen);
}

bool CZRYloEngine::HandleRecvData(IZRMiniLongCnn* pSession, const uint8_t* pData, uint32_t dwLen) {
    if (!pSession || !pData || !dwLen) return false;
    // The local reference keeps the engine alive through FeedPacket even if the UI thread releases
    // it meanwhile.
    auto media = Media();
    return media && media->FeedPacket(pData, dwLen) >= 0;
}

void CZRYloEngine::OnRecvMsgData(IZRMiniLongCnn*, uint8_t, const uint8_t* pData, uint32_t dwLen) {
    // Null or empty input makes the range start and end at the same pointer, so the vector is
    // empty and a null pointer is never advanced.
    std::vector<uint8_t> items(pData, pData && dwLen ? pData + dwLen : pData);
    PostToUi([items = std::move(items)](CZRYloEngine& f) {
        f.HandleRecvMsgData(items.data(), uint32_t(items.size()));
    });
}

bool CZRYloEngine::HandleRecvMsgData(const uint8_t* pData, uint32_t dwLen) {
    IM_THREAD_ONLY(kUi);
    // Items {type u8, length u16 big-endian, bytes}; a short item ends the scan.
    uint32_t pos = 0;
    while (pData && pos + 3 <= dwLen) {
        const uint8_t type = pData[pos];
        // With the bytes 02 00 01 AA 01 00 00, the first item has type 2 and length 1, so pos
        // moves from 0 to 4. The item there has type 1 and length 0 and ends exactly at 7, so the
        // notice is sent.
        const uint32_t len = uint32_t(pData[pos + 1]) << 8 | pData[pos + 2];
        if (pos + 3 + len > dwLen) break;
        if (type == 1) {
            // The first item of type 1 ends the scan, so one message gives at most one notice.
            // False means that a notice was found; empty or cut-off data without one gives true.
            Notify(m_u64OwnUin, YLOMSG_PEER_NOTICE);
            return false;
        }
        pos += 3 + len;
    }
    return true;
}

// ---- the media engine's events (its thread) ----

HRESULT CZRYloEngine::OnVelmoEvent(int32_t stream, int32_t type, uint64_t value, int32_t length) {
    const bool local = stream == velmo::kStreamLocalVideo;
    // A negative length is passed on as its unsigned bits with extra set to 1: -5 becomes
    // 4294967291 and 1.
    const uint32_t param = uint32_t(length), extra = length < 0 ? 1 : 0;
    switch (type) {
    case velmo::kEventPacket: {
        // Answered at once: the packet is sent on this thread (the proxy and
        // the current handle are read, not the UI thread's state).
        const uint32_t len = uint32_t(length) & 0xFFFFFF;
        IZRMiniLongCnnProxy* proxy = m_pLongCnn;
        if (!proxy || value == 0 || len == 0) return E_FAIL;
        // The handle is read once, so the test and the send use the same value even if the UI
        // thread ends the call in between. Between calls it is null, and the packet is dropped
        // with S_FALSE rather than an error.
        IZRMiniLongCnn* handle = m_pCurHandle.load();
        if (!handle) return S_FALSE;
        return proxy->SendData(handle, kMediaChannel, reinterpret_cast<const uint8_t*>(value), len) ? S_OK : S_FALSE;
    }
    case velmo::kEventStreamStarted: {
        const uint32_t id = local ? YLOMSG_MEDIA_LOCAL : YLOMSG_MEDIA_REMOTE;
        // Only plain numbers go into the package. The own number is read when it runs, so the
        // message carries the one valid at that time.
        PostToUi([id, value, param, extra](CZRYloEngine& f) { f.Notify(f.m_u64OwnUin, id, value, param, extra); });
        return S_OK;
    }
    // The frames stay on this thread: their records are valid only during the call.
    case velmo::kEventFrameFormat:
        NotifyFrame(local ? YLOMSG_FRAME_FORMAT_LOCAL : YLOMSG_FRAME_FORMAT_REMOTE, value, param, extra);
        return S_OK;
    case velmo::kEventFrame:
        NotifyFrame(local ? YLOMSG_FRAME_LOCAL : YLOMSG_FRAME_REMOTE, value, param, extra);
        return S_OK;
    default:
        return S_OK;
    }
}
