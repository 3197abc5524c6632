/*
 * Carries requests to the server and routes what comes back. SendData encodes a request, gives it
 * to the channel and files it in m_pending by command and sequence number; OnPacket matches
 * incoming packets against that map and hands them to the request's sink, or to the push handler
 * when nothing matches. Enciphered requests without a usable key wait in m_cache until
 * FireSendCacheData. m_pendingLock covers m_pending, m_noReply and the codec's encoding buffers,
 * m_cacheLock covers m_cache, and sinks are told their outcome with both locks free. Start must
 * precede SendData, and Stop settles what is still waiting.
 */
#include "engine/net/csprocessor.h"

#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "engine/base/log.h"
#include "engine/core/components.h"
#include "engine/core/corecheck.h"
#include "engine/core/imcore.h"

namespace {

constexpr const char* kModule = "CS";

// Shared by the whole process rather than kept per processor, so it survives ReplaceCSProcessor.
std::atomic<CSNetBrokenHandler> g_netBroken{nullptr};
std::atomic<CZRCSProcessor*> g_pProcessor{nullptr};

}  // namespace

void SetCSNetBrokenHandler(CSNetBrokenHandler handler) { g_netBroken.store(handler); }

// ---- engine instance ----

CZRCSProcessor* GetCSProcessor() {
    // Creates the instance on first use without a lock. If two threads both find null and build
    // one, the exchange succeeds for one of them; the other gets the winner's pointer written into
    // p, deletes its own and returns p.
    CZRCSProcessor* p = g_pProcessor.load();
    if (p) return p;
    auto* made = new CZRCSProcessor(IPPROTO_TCP);
    if (g_pProcessor.compare_exchange_strong(p, made)) return made;
    delete made;
    return p;
}

IZRCSSender* GetCSSender() { return GetCSProcessor(); }

void ReplaceCSProcessor(CZRCSProcessor* pNew) {
    // The new instance is published before the old one stops, so sinks told of a timeout during
    // Stop already reach the new one through GetCSProcessor. With a null pNew, the next
    // GetCSProcessor call builds a fresh instance.
    CZRCSProcessor* old = g_pProcessor.exchange(pNew);
    if (!old || old == pNew) return;
    if (pNew) pNew->SetPushHandler(old->GetPushHandler());
    // Whatever the old one still holds gets its outcome before it goes.
    old->Stop(0);
    DeleteCSProcessorSoon(old);
}

namespace {

// Deletes its processor when the queue drops it.
class ProcessorGoing : public CMsgPayload {
public:
    explicit ProcessorGoing(CZRCSProcessor* p) : m_p(p) {}
    ~ProcessorGoing() override { delete m_p; }

private:
    // Owned from the moment the payload is built.
    CZRCSProcessor* m_p;
};

}  // namespace

// Takes ownership of p. Its channel loses its sink at once, so no event reaches the processor
// while it waits to be deleted; the caller must not use p afterwards.
void DeleteCSProcessorSoon(CZRCSProcessor* p) {
    if (!p) return;
    p->GetChannel().SetSink(nullptr);
    // Deleted inside a callback (a reply, a timer), its sockets would be cut
    // while another object's call is running. A message without a target is
    // dropped on the next pass, and its payload with it.
    cmsg_post_owned(0, std::make_unique<ProcessorGoing>(p), 0, nullptr);
}

// ---- entries ----

CZRCSProcessor::tag_stCSPacket CZRCSProcessor::MakeEntry(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec,
                                                         IZRNetSendSink* pSink) {
    // Takes one reference on the sink and one on the request, to be given back by ReleaseEntry.
    // The codec is kept as a bare pointer and so must outlive the entry. Sequence number and
    // cookie are filled in by SendData once they exist.
    tag_stCSPacket e;
    e.wCmd = pRq->wCmd;
    e.bEncrypt = pRq->bEncrypt;
    e.pCodec = pCodec;
    e.pSink = pSink;
    if (pSink) pSink->AddRef();
    e.pRq = pRq;
    pRq->AddRefRdLock();
    return e;
}

// Clearing the pointers makes a second call on the same object harmless. Entries are copied by
// value, though, so just one copy of an entry may be released.
void CZRCSProcessor::ReleaseEntry(tag_stCSPacket& e) {
    if (e.pSink) e.pSink->Release();
    if (e.pRq) e.pRq->UnlockRelease();
    e.pSink = nullptr;
    e.pRq = nullptr;
}

void CZRCSProcessor::ReportTimeOut(tag_stCSPacket& e) {
    if (e.pSink) e.pSink->OnTimeOut(e.pRq);
}

// ---- control ----

CZRCSProcessor::CZRCSProcessor(int nKind)
    : m_nKind(nKind), m_codec(nKind == IPPROTO_TCP), m_channel(nKind) {
    m_channel.SetSink(this);
}

CZRCSProcessor::~CZRCSProcessor() {
    // Unlike Stop, destruction tells no sink about a timeout: the channel is detached before it is
    // cleared, and the entries are merely released.
    m_channel.SetSink(nullptr);
    m_channel.Clear();
    std::map<uint32_t, tag_stCSPacket> pending;
    {
        CAutoLock lock(&m_pendingLock);
        // Swapping the container out lets the releases run without the lock, since dropping a last
        // reference can run foreign destructors.
        pending.swap(m_pending);
    }
    for (auto& [key, e] : pending) ReleaseEntry(e);
    std::deque<tag_stCSPacket> cache;
    {
        CAutoLock lock(&m_cacheLock);
        cache.swap(m_cache);
    }
    for (auto& e : cache) ReleaseEntry(e);
}

void CZRCSProcessor::SetServer(const char* host, uint16_t port) {
    // strncpy writes no terminator when the name fills kMaxHostLen, so the buffer is zeroed
    // beforehand. A null host leaves the name empty, which makes Start refuse.
    std::memset(m_szHost, 0, sizeof m_szHost);
    if (host) std::strncpy(m_szHost, host, kMaxHostLen);
    m_wPort = port;
}

void CZRCSProcessor::GetServer(tag_st_str& host, uint16_t& port) const {
    host = m_szHost;
    port = m_wPort;
}

bool CZRCSProcessor::Start() {
    // A processor that is already running must be stopped before it can be started again.
    if (m_bRunning || m_szHost[0] == 0 || m_wPort == 0) return false;
    m_seq.Reset();
    m_channel.SetSink(this);
    // The core thread first: the connect registers its socket with it.
    if (GetCoreThreadId() == 0) cskt_init();
    // Set before Connect because OnConnect clears it on failure; setting it afterwards could
    // overwrite an early failure. A true result means the attempt began, not that the connection
    // stands.
    m_bRunning = true;
    m_channel.Connect(m_szHost, m_wPort);
    return true;
}

void CZRCSProcessor::Stop(uint8_t cReason) {
    m_cStopReason = cReason;
    // Cleared before any sink is told, so a sink that reacts to its timeout by sending again is
    // turned away by SendData.
    m_bRunning = false;
    IMLog(2, kModule, "Stop cSeason[%d]", int(cReason));
    // The entries must still be in m_pending here, because OnTimeOut looks them up by cookie. What
    // remains afterwards is released without a report.
    m_channel.ClearAll(CTCPChannelSink::kReasonTries);
    std::map<uint32_t, tag_stCSPacket> left;
    {
        CAutoLock lock(&m_pendingLock);
        left.swap(m_pending);
    }
    for (auto& [key, e] : left) ReleaseEntry(e);
    {
        CAutoLock lock(&m_pendingLock);
        m_noReply.clear();
    }
    m_bKey = false;
    std::deque<tag_stCSPacket> cache;
    {
        CAutoLock lock(&m_cacheLock);
        cache.swap(m_cache);
    }
    // Cached requests never reached the channel, so no channel event can report them; their sinks
    // are told here.
    for (auto& e : cache) {
        ReportTimeOut(e);
        ReleaseEntry(e);
    }
    m_seq.Reset();
}

bool CZRCSProcessor::SetSession(uint32_t dwUin, uint32_t dwVersion, uint32_t dwSessionValue,
                                const tag_st_buf& bufKey) {
    // An empty key clears this flag although the codec keeps the key it holds. Enciphered requests
    // without a key of their own are then cached until FireSendCacheData is called with true.
    m_bKey = !bufKey.IsEmpty() && bufKey.dwLen > 0;
    return m_codec.SetSession(dwUin, dwVersion, dwSessionValue, bufKey);
}

bool CZRCSProcessor::SetExtHeaderValue(uint32_t dwValue) {
    m_codec.SetExtHeaderValue(dwValue);
    return true;
}

void CZRCSProcessor::FireSendCacheData(bool bKeyKnown) {
    if (bKeyKnown) m_bKey = true;
    std::deque<tag_stCSPacket> cache;
    {
        CAutoLock lock(&m_cacheLock);
        // Emptying the cache first keeps requests that are cached during the callbacks out of this
        // pass.
        cache.swap(m_cache);
    }
    for (auto& e : cache) {
        if (m_bKey) {
            IMLog(4, kModule, "FireSendCacheData SendData [0x%x:0x%x]", e.wCmd, e.wSeq);
            // With m_bKey set, SendData cannot put the request back in the cache. On success it
            // has taken references of its own, so the cache entry's are dropped; on refusal the
            // sink gets a timeout.
            if (SendData(e.pRq, e.pCodec, e.pSink)) {
                ReleaseEntry(e);
                continue;
            }
        }
        IMLog(3, kModule, "FireSendCacheData TimeOut [0x%x:0x%x]", e.wCmd, e.wSeq);
        ReportTimeOut(e);
        ReleaseEntry(e);
    }
}

size_t CZRCSProcessor::GetPendingCount() {
    CAutoLock lock(&m_pendingLock);
    return m_pending.size();
}

size_t CZRCSProcessor::GetCacheCount() {
    CAutoLock lock(&m_cacheLock);
    return m_cache.size();
}

// ---- sending ----

bool CZRCSProcessor::SendData(tag_pt_cs_rq* pRq, IZRCmdCodec* pCodec, IZRNetSendSink* pSink) {
    IM_CORE_THREAD_ONLY();
    if (!m_bRunning) {
        IMLog(1, kModule, "err CZRCSProcessor::SendData m_bRunning=false");
        return false;
    }
    if (!pRq || !pCodec) {
        IMLog(1, kModule, "err CZRCSProcessor::SendData !pCmdData || !pCmdCodec");
        return false;
    }
    IZRNetSendSink* sink = pSink ? pSink->GetSafeSink() : nullptr;

    // A request with its own key, or one sent in plain form, needs no session key and goes out at
    // once. A cached request counts as accepted and gets its sequence number when it is really
    // sent.
    if (pRq->bEncrypt && pRq->bufKey.IsEmpty() && !m_bKey) {
        IMLog(3, kModule, "SessionKey Is NULL,Tmp Cache the SendData wCmd[0x%x]", pRq->wCmd);
        tag_stCSPacket e = MakeEntry(pRq, pCodec, sink);
        CAutoLock lock(&m_cacheLock);
        m_cache.push_back(e);
        return true;
    }

    // Carried out of the locked block so that the displaced request's sink is called with the lock
    // free.
    tag_stCSPacket replaced;
    bool hasReplaced = false;
    bool accepted = false;
    {
        // Held from encoding until the entry is filed: the codec's buffers are shared with
        // SendReplyPacket, and OnPacket must not look for a reply before its request is in the
        // map.
        CAutoLock lock(&m_pendingLock);
        // A nonzero wSeq is the caller's own choice and can therefore equal that of a request
        // still pending.
        uint16_t seq = pRq->wSeq ? pRq->wSeq : m_seq.GetNextSeq();
        if (!m_codec.EncodeBody(pRq->bEncrypt, pRq, pCodec)) {
            IMLog(1, kModule, "err CZRCSProcessor::SendData EncodeBody");
            return false;
        }
        if (!m_codec.EncodePacket(pRq->wCmd, seq)) {
            IMLog(1, kModule, "err CZRCSProcessor::SendData EncodePacket");
            return false;
        }
        CByteBuffer packet;
        if (!m_codec.GetPacket(packet)) {
            IMLog(1, kModule, "err CZRCSProcessor::SendData EncodePacket");
            return false;
        }
        uint32_t cookie = 0;
        accepted = m_channel.Send(packet.GetData(), packet.GetLength(), &cookie, pRq->cTryTimes, pRq->dwInterval, true);
        if (accepted && pRq->bNoReply) {
            // Remembers the pair so that an answer is dropped instead of being taken for a push.
            // The oldest pair goes once more than kNoReplyKept are held.
            m_noReply.push_back(Key(pRq->wCmd, seq));
            if (m_noReply.size() > kNoReplyKept) m_noReply.pop_front();
        } else if (accepted) {
            uint32_t key = Key(pRq->wCmd, seq);
            auto it = m_pending.find(key);
            if (it != m_pending.end()) {
                // A reply can only reach the newer request now: the older one
                // stops being sent and is told it timed out.
                replaced = it->second;
                hasReplaced = true;
                m_channel.Cancel(replaced.dwCookie);
                m_pending.erase(it);
            }
            tag_stCSPacket e = MakeEntry(pRq, pCodec, sink);
            e.wSeq = seq;
            e.dwCookie = cookie;
            m_pending.emplace(key, e);
        }
    }
    if (hasReplaced) {
        IMLog(1, kModule, "TimeOut [0x%x:0x%x] replaced by a newer request", replaced.wCmd, replaced.wSeq);
        ReportTimeOut(replaced);
        ReleaseEntry(replaced);
    }
    return accepted;
}

// The caller holds m_pendingLock. One match is removed per call, so a pair stored twice absorbs
// two answers.
bool CZRCSProcessor::TakeNoReply(uint32_t key) {
    for (auto it = m_noReply.begin(); it != m_noReply.end(); ++it) {
        if (*it == key) {
            m_noReply.erase(it);
            return true;
        }
    }
    return false;
}

// Removes matching entries and stops their sending without calling OnTimeOut: cancelled requests
// end silently. The match function cannot capture, so its operand travels in arg.
void CZRCSProcessor::CancelWhere(bool (*match)(const tag_stCSPacket&, const void*), const void* arg) {
    std::vector<tag_stCSPacket> gone;
    {
        CAutoLock lock(&m_pendingLock);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (match(it->second, arg)) {
                gone.push_back(it->second);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& e : gone) m_channel.Cancel(e.dwCookie);
    }
    for (auto& e : gone) ReleaseEntry(e);
}

bool CZRCSProcessor::CancelBySink(IZRNetSendSink* pSink) {
    IM_CORE_THREAD_ONLY();
    // Compares with the pointer GetSafeSink returned when the request was sent. A null pSink
    // cancels the pending requests that have no sink.
    CancelWhere([](const tag_stCSPacket& e, const void* arg) { return static_cast<const void*>(e.pSink) == arg; },
                pSink);
    return true;
}

bool CZRCSProcessor::CancelByUser(tag_pt_cs_rq* pRq) {
    IM_CORE_THREAD_ONLY();
    CancelWhere([](const tag_stCSPacket& e, const void* arg) { return static_cast<const void*>(e.pRq) == arg; },
                pRq);
    return true;
}

// Encodes the request again into a local buffer, leaving the codec's shared buffers alone, and
// compares plain body bytes. With offset 4 and length 2 the end is 6: a 5-byte body fails, a
// 6-byte body has bytes 4 and 5 compared.
bool CZRCSProcessor::PatternMatches(const tag_stCSPacket& e, const tag_st_cs_pattern& pattern) {
    if (!e.pCodec || !e.pRq || (pattern.wLen > 0 && !pattern.pBytes)) return false;
    CByteBuffer body;
    if (!e.pCodec->Encode(e.pRq, body)) return false;
    uint32_t end = uint32_t(pattern.wOffset) + pattern.wLen;
    if (end > body.GetLength()) return false;
    return pattern.wLen == 0 || std::memcmp(body.GetData() + pattern.wOffset, pattern.pBytes, pattern.wLen) == 0;
}

bool CZRCSProcessor::IsSending(uint16_t wCmd, uint32_t dwValueLow, uint32_t dwValueHigh,
                               const tag_st_cs_pattern* pPattern) {
    CAutoLock lock(&m_pendingLock);
    // The wildcard needs both halves; kAnyValue in one half alone is compared literally.
    bool anyValue = dwValueLow == kAnyValue && dwValueHigh == kAnyValue;
    for (const auto& [key, e] : m_pending) {
        if (e.wCmd != wCmd || !e.pRq) continue;
        if (!anyValue) {
            uint64_t v = e.pRq->m_u64UserValue;
            // A user value of 0x0000000100000002 matches low 2 and high 1.
            if (uint32_t(v) != dwValueLow || uint32_t(v >> 32) != dwValueHigh) continue;
        }
        if (!pPattern || PatternMatches(e, *pPattern)) return true;
    }
    return false;
}

bool CZRCSProcessor::GetPendingRequests(uint16_t wCmd, std::vector<tag_pt_cs_rq*>& out) {
    IM_CORE_THREAD_ONLY();
    CAutoLock lock(&m_pendingLock);
    for (const auto& [key, e] : m_pending) {
        if (e.wCmd != wCmd || !e.pRq) continue;
        // Each request handed out carries an extra reference that the caller must give back with
        // UnlockRelease. Results are appended to out, and finding none still returns true.
        e.pRq->AddRefRdLock();
        out.push_back(e.pRq);
    }
    return true;
}

// ---- channel events ----

void CZRCSProcessor::OnConnect(bool bSuccess) {
    IMLog(2, kModule, "Enter CZRCSProcessor::OnConnect with bSuccess[%d]", bSuccess ? 1 : 0);
    if (!bSuccess) {
        // Cleared before the channel, as in Stop, so that sinks told of the failure cannot send
        // again on this connection.
        m_bRunning = false;
        m_channel.ClearAll(CTCPChannelSink::kReasonTries);
        IMLog(2, kModule, "Set All TimeOut");
    }
    IMLog(2, kModule, "exit CZRCSProcessor::OnConnect");
}

void CZRCSProcessor::OnClose() {
    m_bRunning = false;
    m_bKey = false;
    IMLog(2, kModule, "CZRCSProcessor::OnClose");
    // Called last, when the processor already counts as stopped, so the handler may call Start.
    if (CSNetBrokenHandler h = g_netBroken.load()) h();
}

void CZRCSProcessor::OnTimeOut(uint32_t dwCookie, int nReason) {
    tag_stCSPacket e;
    bool found = false;
    {
        CAutoLock lock(&m_pendingLock);
        // The map is keyed by command and sequence number, so a cookie needs a scan. Taking the
        // entry out before telling the sink ensures a later reply cannot give the request a second
        // outcome.
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->second.dwCookie == dwCookie) {
                e = it->second;
                m_pending.erase(it);
                found = true;
                break;
            }
        }
    }
    // Normal for no-reply requests and push acknowledgements, which are sent with a cookie but
    // never filed in m_pending.
    if (!found) {
        IMLog(1, kModule, "TimeOut,not find Sender dwCookie[%u]", dwCookie);
        return;
    }
    if (e.pSink) {
        IMLog(1, kModule, "TimeOut [0x%x:0x%x] nReason[%d]", e.wCmd, e.wSeq, nReason);
        ReportTimeOut(e);
    }
    ReleaseEntry(e);
}

void CZRCSProcessor::OnRecv(const uint8_t* pData, uint32_t dwLen) {
    // Three bytes leave at least one after the 2-byte length prefix of a TCP packet is skipped.
    if (!pData || dwLen < 3) return;
    if (m_nKind == IPPROTO_TCP) {
        pData += 2;
        dwLen -= 2;
    }
    OnPacket(pData, dwLen);
}

void CZRCSProcessor::OnPacket(const uint8_t* pData, uint32_t dwLen) {
    if (!m_bRunning) {
        IMLog(1, kModule, "m_bRunning = false,but recv data");
        return;
    }
    if (dwLen == 0 || pData[0] != 0x02) return;
    uint16_t cmd = 0, seq = 0, flags = 0;
    bool errorUin = false;
    // The body stays inside the codec, so HandleReply or HandlePush must decode it before the next
    // packet is taken apart.
    if (!m_codec.DecodePacket(pData, dwLen, &cmd, &seq, &errorUin, &flags)) {
        IMLog(1, kModule, "DecodePacket Fail");
        return;
    }
    if (errorUin) {
        IMLog(1, kModule, "bErrorUin = true");
        return;
    }
    bool check = true;
    m_codec.NeedSeqCheck(cmd, &check);
    // CheckRecved also records the pair, so it runs once per packet and after the uin test.
    // Without it, a repeated reply would find its entry gone and be handled as a push.
    if (check && m_seq.CheckRecved(cmd, seq)) {
        IMLog(3, kModule, ">>>>>>Already Recv cmd[0x%x],seq[0x%x] <<<<<<", cmd, seq);
        return;
    }
    tag_stCSPacket e;
    bool found = false;
    bool noReply = false;
    {
        CAutoLock lock(&m_pendingLock);
        auto it = m_pending.find(Key(cmd, seq));
        if (it != m_pending.end()) {
            e = it->second;
            m_pending.erase(it);
            // Stops further tries before the sink runs. With the entry already erased, a late
            // timeout for this cookie finds nothing.
            m_channel.Cancel(e.dwCookie);
            found = true;
        } else {
            noReply = TakeNoReply(Key(cmd, seq));
        }
    }
    if (noReply) {
        IMLog(3, kModule, "Answer to a no-reply request [0x%x:0x%x] dropped", cmd, seq);
        return;
    }
    if (!found) {
        HandlePush(cmd, seq, flags);
        return;
    }
    IMLog(4, kModule, "Recv Server Echo\xEF\xBC\x9A" "0x%x 0x%x", cmd, seq);
    // When the sink is gone or no longer valid, the body is not even decoded; the entry is just
    // released.
    if (e.pSink && e.pSink->IsValid())
        HandleReply(e, cmd, seq, flags);
    else
        IMLog(3, kModule, "Object invalid\xEF\xBC\x9A" "0x%x 0x%x!", cmd, seq);
    ReleaseEntry(e);
}

void CZRCSProcessor::HandleReply(tag_stCSPacket& e, uint16_t wCmd, uint16_t wSeq, uint16_t wFlags) {
    // Tested before the body is touched: flags 0x05 end in a timeout, while 0x04 alone goes on to
    // be inflated and decoded.
    if (wFlags & CS_FLAG_ERROR) {
        IMLog(1, kModule, "wFlag = 0x01");
        e.pSink->OnTimeOut(e.pRq);
        return;
    }
    tag_pt_cs_rs* rs = nullptr;
    bool ok = m_codec.DecodeBody(e.bEncrypt, (wFlags & CS_FLAG_COMPRESSED) != 0, wCmd, e.pCodec, e.pRq, &rs);
    if (!ok || !rs) {
        IMLog(1, kModule, "DecodeBody Fail");
        if (rs) rs->UnlockRelease();
        e.pSink->OnTimeOut(e.pRq);
        return;
    }
    rs->wCmd = wCmd;
    rs->wSeq = wSeq;
    e.pSink->OnReply(rs, e.pRq);
    // Gives back the reference DecodeBody handed out; a sink that keeps the response must take its
    // own during OnReply.
    rs->UnlockRelease();
}

bool CZRCSProcessor::SendPushReply(uint16_t wCmd, uint16_t wSeq, tag_pt_cs_rq* pReply, IZRCmdCodec* pCodec) {
    if (!pReply || !pCodec) return false;
    // A late answer goes only to a running session.
    if (!m_bRunning) {
        IMLog(3, kModule, "Push reply Cmd[%d] not sent: not running", int(wCmd));
        return false;
    }
    return SendReplyPacket(wCmd, wSeq, pReply, pCodec);
}

bool CZRCSProcessor::SendReplyPacket(uint16_t wCmd, uint16_t wSeq, tag_pt_cs_rq* pReply, IZRCmdCodec* pCodec) {
    // Takes the lock for the shared encoding buffers. The reply reuses the push's command and
    // sequence number instead of drawing a new one, and the reference on pReply stays with the
    // caller.
    CAutoLock lock(&m_pendingLock);
    CByteBuffer packet;
    if (!m_codec.EncodeBody(true, pReply, pCodec) || !m_codec.EncodePacket(wCmd, wSeq) || !m_codec.GetPacket(packet)) {
        IMLog(1, kModule, "Encode Body Reply Fail Cmd[%d]", int(wCmd));
        return false;
    }
    // An acknowledgement goes out once: nothing removes it from the channel,
    // so more tries would repeat it.
    int tries = pReply->cTryTimes > 0 ? 1 : 0;
    uint32_t cookie = 0;
    return m_channel.Send(packet.GetData(), packet.GetLength(), &cookie, tries, pReply->dwInterval, false);
}

void CZRCSProcessor::HandlePush(uint16_t wCmd, uint16_t wSeq, uint16_t wFlags) {
    IMLog(4, kModule, "Recv S2CData wCmd[0x%x] wSeq[0x%x]", wCmd, wSeq);
    tag_pt_cs_rs* rs = nullptr;
    // Without a codec the decoded body arrives as a tag_pt_cs_svrpush, which the cast below relies
    // on.
    if (!m_codec.DecodeBody(true, (wFlags & CS_FLAG_COMPRESSED) != 0, wCmd, nullptr, nullptr, &rs) || !rs) {
        IMLog(1, kModule, "Recv Server Push Data,DecodeBody Fail");
        if (rs) rs->UnlockRelease();
        return;
    }
    rs->wCmd = wCmd;
    rs->wSeq = wSeq;
    auto* push = dynamic_cast<tag_pt_cs_svrpush*>(rs);
    if (m_pPushHandler && push) {
        tag_pt_cs_rq* reply = nullptr;
        IZRCmdCodec* replyCodec = nullptr;
        m_pPushHandler->OnServerPushMsg(wCmd, push, &reply, &replyCodec);
        // The handler's answer goes even when the push ended the session
        // (a kick-out acknowledges the push that ends it).
        if (reply && replyCodec) SendReplyPacket(wCmd, wSeq, reply, replyCodec);
        // The handler passes its reference on the reply to this method, which drops it even if no
        // codec came with it and nothing was sent.
        if (reply) reply->UnlockRelease();
    }
    rs->UnlockRelease();
}
