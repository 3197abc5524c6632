/*
 * Links two peers through a relay server on the channel's own thread: it connects, gets a room,
 * then wraps sends into relay data packets and turns received ones into sink calls. m_wWaitforCmd
 * names the message that moves the handshake on. An applying side waits for the apply reply and
 * then a server push, a joining side for the open reply, and both end in OpenRoom. m_sendLock
 * guards the output buffer and batch state, which senders on other threads share. m_bConnectTold
 * and m_bEnded limit the sink to one connect result and one close.
 */
#include "engine/peer/tcprelaychn.h"

#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/identity.h"
#include "engine/net/csocket.h"
#include "engine/net/tcpconnect.h"
#include "platform/os/clock.h"
#include "platform/os/thread.h"

namespace {

constexpr const char* kModule = "SvrRelayChn";
constexpr const char* kCodecModule = "TCPDirCnnCodec";

std::mutex g_cfgLock;
tagTcpRelayConfig& Config() {
    static tagTcpRelayConfig cfg;
    return cfg;
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

void SetTcpRelayConfig(const tagTcpRelayConfig& cfg) {
    std::lock_guard<std::mutex> lock(g_cfgLock);
    Config() = cfg;
}

// Returns a copy, so callers work on a snapshot and hold no lock while they resolve or connect.
tagTcpRelayConfig GetTcpRelayConfig() {
    std::lock_guard<std::mutex> lock(g_cfgLock);
    return Config();
}

CTCPRelayChannel::CTCPRelayChannel() : CZRTCPThread("cv-tcprelay") {}

CTCPRelayChannel::~CTCPRelayChannel() {
    // The socket goes first, so the thread finds nothing more to serve while it is being stopped.
    CloseChannelSocket();
    const bool self = GetThreadId() == os::CurrentThreadId();
    if (HasThread()) {
        os::RealSleep(15);
        Stop();
    }
    // Every later sink call would come from inside Run: the thread has left
    // it (unless this is that thread, ending the channel from a sink call).
    assert(self || m_nInRun.load() == 0);
    (void)self;
    // Repeated because the thread may have moved to another host between the first close and its
    // end.
    CloseChannelSocket();
}

bool CTCPRelayChannel::Init(const tagLongCnnChnParam& param) {
    m_param = param;
    const tagTcpRelayConfig cfg = GetTcpRelayConfig();
    if (param.cApply) {
        // Either host may be tried first, and the other is kept as the fallback: an even number
        // picks strHost1 and leaves strHost2.
        const bool first = GetRandom() % 2 == 0;
        m_strHost = (first ? cfg.strHost1 : cfg.strHost2).c_str();
        m_strFallback = first ? cfg.strHost2 : cfg.strHost1;
        m_dwIP = 0;
        m_wPort = cfg.wPort;
    } else {
        m_dwIP = param.dwRoomIP;
        m_strHost = IPv4ToDotted(param.dwRoomIP).c_str();
        m_wPort = param.wRoomPort;
        // The joining side knows its room from the start; an applying side gets the number with
        // the apply reply.
        m_dwRoomNo = param.dwRoomNo;
    }
    // The applying side's own relay key, or the room key of the notice.
    m_relayKey = param.bufRoomKey;
    if (!param.bufSignature.IsEmpty()) m_signature = param.bufSignature;
    // Such a channel carries bare data: Send adds no direct header and OnRecvData delivers
    // payloads without looking for one.
    if (param.dwServiceNo == kNoDirHeadService) {
        m_bWithoutDirHead = true;
        IMLog(2, kModule, "^^^^ auto switch to WithoutDirHead by pic type....");
    }
    return true;
}

bool CTCPRelayChannel::Start(CLongCnnChnSink* pSink) {
    // Set before the thread starts, because Run can report a result at once.
    m_pSink = pSink;
    SetTimeOut(kNoDataTimeOutMs, kConnectTimeOutMs);
    IMLog(2, kModule, "Start,To Cnn Svr [%s]...", m_strHost.c_str());
    if (!CThreadModel::Start()) {
        // A failed start is told twice, through the sink and through the return value, so the
        // caller must be ready for the sink call inside Start.
        ReportConnect(false);
        return false;
    }
    return true;
}

bool CTCPRelayChannel::RoomAllowed() const {
    // Accepts the room's address if it is listed in extraRooms or is one of the addresses a
    // configured host resolves to. This involves name lookups, which can block, so Run makes the
    // check on the channel's thread instead of Start doing it.
    const tagTcpRelayConfig cfg = GetTcpRelayConfig();
    for (uint32_t ip : cfg.extraRooms)
        if (ip == m_param.dwRoomIP) return true;
    for (const std::string& host : {cfg.strHost1, cfg.strHost2}) {
        std::vector<uint32_t> addrs;
        // An empty or unresolvable host is passed over; the other may still match.
        if (host.empty() || !ResolveHostIPv4All(host.c_str(), addrs)) continue;
        for (uint32_t ip : addrs)
            if (ip == m_param.dwRoomIP) return true;
    }
    return false;
}

uint32_t CTCPRelayChannel::Run() {
    // Counts this call for as long as it lasts, whichever return is taken; the destructor asserts
    // on the count.
    struct InRun {
        std::atomic<int>& n;
        explicit InRun(std::atomic<int>& c) : n(c) { ++n; }
        ~InRun() { --n; }
    } inRun(m_nInRun);
    // Only the joining side is checked: its address comes from the parameters, while an applying
    // side takes its hosts from the configuration.
    if (!m_param.cApply && !RoomAllowed()) {
        IMLog(1, kModule, "SId[%u] room %s is on no configured relay, not joined", SessionId(),
              IPv4ToDotted(m_param.dwRoomIP).c_str());
        ReportConnect(false);
        return 0;
    }
    return CZRTCPThread::Run();
}

bool CTCPRelayChannel::UseFallbackHost() {
    // Works once per channel, as the fallback name is emptied on use, and only when applying,
    // since a given room exists at one address. On false nothing has changed and the caller
    // reports the failure.
    if (!m_param.cApply || m_strFallback.empty()) return false;
    m_strHost = m_strFallback.c_str();
    m_strFallback.clear();
    m_dwIP = 0;
    m_wPort = GetTcpRelayConfig().wPort;
    // No reply is awaited until the new connection has sent its own request, so a late one from
    // the old server is ignored.
    m_wWaitforCmd = 0;
    CloseChannelSocket();
    m_bConnectRequested = true;
    return true;
}

void CTCPRelayChannel::OnThreadConnect(bool bSuccess) {
    IMLog(2, kModule, "OnThreadConnect Cnn Svr[%s] bSuc[%d]", m_strHost.c_str(), bSuccess ? 1 : 0);
    if (!bSuccess) {
        if (!UseFallbackHost()) ReportConnect(false);
        return;
    }
    // After a fallback or redirect, a partial packet from the old stream must not be joined to the
    // new one, nor may bytes meant for the old server be sent.
    m_rxLen = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_sendLock);
        ClearOut();
    }
    Bytes8 body;
    bool sent = false;
    if (m_param.cApply) {
        IMLog(2, kModule, "To Apply Room ...");
        sent = EncodeApplyRoom(m_signature, m_relayKey, m_param.dwServiceNo, uint32_t(m_param.uPeerUin),
                               m_param.dwPeerIP, m_param.wPeerClientVer, body) &&
               SendRelayPacket(RELAYSVR_CMD_APPLY_ROOM, body);
        if (!sent) IMLog(1, kModule, "Send ApplyRoom Cmd faild");
    } else {
        IMLog(2, kModule, "To Open Room ...");
        sent = EncodeOpenRoom(m_dwRoomNo, m_signature, m_relayKey, body) &&
               SendRelayPacket(RELAYSVR_CMD_OPEN_ROOM, body);
        if (!sent) IMLog(1, kModule, "Send OpenRoom Cmd faild");
    }
    if (!sent) {
        CloseChannelSocket();
        ReportConnect(false);
        return;
    }
    // Watches for reading and leaves the user's write wish off; bytes of the request still pending
    // keep the write event on.
    SetFlags(1, 0);
    m_wWaitforCmd = m_param.cApply ? RELAYSVR_CMD_APPLY_ROOM : RELAYSVR_CMD_OPEN_ROOM;
}

void CTCPRelayChannel::BeginBatch() {
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    m_bBatching = true;
    // The lock is released until EndBatch, so other threads may send during the batch. Only
    // packets from this thread are gathered; another thread's WriteOut flushes the gathered ones
    // first, which keeps the order.
    m_batchThread = std::this_thread::get_id();
    m_bBatchWrote = false;
}

bool CTCPRelayChannel::EndBatch() {
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    m_bBatching = false;
    // Nothing pending can also mean that the batch was already flushed on the way, so the flag
    // gives the answer.
    if (OutPending() == 0) return m_bBatchWrote;
    FlushOut();
    // Bytes left over keep the write event until the socket takes them.
    if (OutPending() > 0 && GetSocket() >= 0) m_bSelectWrite = true;
    return true;
}

void CTCPRelayChannel::OnThreadSend() {
    bool drained;
    BeginBatch();
    {
        std::lock_guard<std::recursive_mutex> lock(m_sendLock);
        const size_t before = OutPending();
        // FlushOut also succeeds when the socket takes nothing, hence the second test.
        drained = FlushOut() && OutPending() == 0;
        if (OutPending() < before) m_bBatchWrote = true;
        // Bytes left over keep the write event; the caller's flag decides otherwise.
        if (drained) m_bSelectWrite = m_bUserWrite.load();
    }
    // Called after the lock is released. What the sink sends from this thread is gathered and goes
    // out in EndBatch.
    if (drained && m_bUserWrite.load() && m_bRoomOpen.load() && !m_bEnded.load() && m_pSink)
        m_pSink->OnChannelEvent(m_param.uPeerUin, SessionId(), this);
    // Work done (or bytes still waiting): poll again at once for readiness.
    m_bWriteBusy = EndBatch();
}

void CTCPRelayChannel::OnThreadRecv(uint32_t dwPending) {
    const int fd = GetSocket();
    if (fd < 0 || dwPending == 0) return;
    // m_rx keeps its size as capacity; m_rxLen bytes of it are the stream.
    const size_t at = m_rxLen;
    if (m_rx.size() < at + dwPending) m_rx.resize(at + dwPending);
    ssize_t n = ::recv(fd, m_rx.data() + at, dwPending, 0);
    // A failed or empty read adds nothing and leaves earlier bytes in place.
    m_rxLen = at + (n > 0 ? size_t(n) : 0);
    // Replies the packets cause go out together once they are all handled.
    BeginBatch();
    size_t off = 0;
    // Five bytes are enough to read the length at offset 3. If 173 bytes are held and the first
    // packet is 143 long, it is handled and the other 30 move to the front to wait for the rest.
    while (m_rxLen - off >= 5 && !m_bEnded.load()) {
        const uint8_t* head = m_rx.data() + off;
        const uint32_t len = Get16(head + 3);
        // The stream has no mark to search for, so once a start byte or length is wrong, later
        // packet borders are lost and the connection ends.
        if (len < kRelaySvrOverhead + 1 || head[0] != 0x04) {
            IMLog(1, kModule, "SId[%u] relay stream broken, len[%u]", SessionId(), len);
            m_rxLen = 0;
            off = 0;
            CloseChannelSocket();
            ReportClose();
            break;
        }
        if (m_rxLen - off < len) break;
        // Counted as consumed before the handler runs, so leaving the loop afterwards does not
        // bring the packet back.
        off += len;
        // The handlers leave m_rx alone: the packet is read in place.
        OnRecvPacket(head, len);
        // The bytes that remain came from the old connection and must not be handled as if the new
        // one had sent them.
        if (GetSocket() != fd) break;  // closed or redirected by the handler
    }
    if (off > 0) {
        // The source and target may overlap, which memcpy does not allow.
        std::memmove(m_rx.data(), m_rx.data() + off, m_rxLen - off);
        m_rxLen -= off;
    }
    EndBatch();
}

void CTCPRelayChannel::OnThreadTCPClose() {
    IMLog(2, kModule, "CombineTCP Close!");
    CloseChannelSocket();
    ReportClose();
}

bool CTCPRelayChannel::OnThreadTCPNoRecvDataTimeOut() {
    IMLog(1, kModule, "SId[%u] no data for %u ms", SessionId(), unsigned(kNoDataTimeOutMs));
    // Silence for the whole period is treated as if the connection had been closed.
    CloseChannelSocket();
    ReportClose();
    return true;
}

void CTCPRelayChannel::ReportConnect(bool bSuccess) {
    // The exchange lets one caller through, even if two threads report at the same time.
    if (m_bEnded.load() || m_bConnectTold.exchange(true)) return;
    // Set before the sink is called, so a send from inside its callback is refused and a later
    // ReportClose stays silent.
    if (!bSuccess) m_bEnded = true;
    if (m_pSink) m_pSink->OnConnect(m_param.uPeerUin, SessionId(), this, bSuccess);
}

void CTCPRelayChannel::ReportClose() {
    m_bRoomOpen = false;
    // The first end wins. After a successful connect the sink gets OnClose; if no result was told
    // yet, it gets a failed OnConnect; after a failed connect it gets nothing more.
    if (m_bEnded.exchange(true)) return;
    if (!m_bConnectTold.exchange(true)) {
        // Closed before it ever connected: a failed connection.
        if (m_pSink) m_pSink->OnConnect(m_param.uPeerUin, SessionId(), this, false);
        return;
    }
    if (m_pSink) m_pSink->OnClose(m_param.uPeerUin, SessionId(), this);
}

void CTCPRelayChannel::CloseChannelSocket() {
    // Under the lock, unsent bytes disappear together with their socket, so a sender on another
    // thread cannot leave them to a later connection.
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    ClearOut();
    CloseSocket();
}

bool CTCPRelayChannel::SetFlags(uint8_t cWatchRead, uint8_t cWatchWrite) {
    m_bSelectRead = cWatchRead != 0;
    m_bUserWrite = cWatchWrite != 0;
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    // Turning off the user's wish must not strand queued bytes, so pending output keeps the event
    // on.
    m_bSelectWrite = cWatchWrite != 0 || OutPending() > 0;
    return true;
}

// ---- sending ----

bool CTCPRelayChannel::FlushOut() {
    // The caller holds m_sendLock. True means that the connection had no hard error, not that
    // everything was sent; callers look at OutPending for that.
    if (OutPending() == 0) return true;
    const int fd = GetSocket();
    if (fd < 0) return false;
    // Must come before the send, as the packets still have zero in the check field. The recorded
    // offsets count from the start of m_out, so they must also be used up before the erase below
    // shifts the bytes.
    if (!m_checksLater.empty()) {
        RelayCheckValuesAt(m_out.data(), m_checksLater.data(), m_checksLater.size(), m_relayKey.pData);
        m_checksLater.clear();
    }
    // MSG_NOSIGNAL turns a connection closed by the other end into an error return instead of a
    // signal that could end the process.
    ssize_t n = ::send(fd, m_out.data() + m_outOff, OutPending(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    m_outOff += size_t(n);
    if (m_outOff == m_out.size()) {
        ClearOut();
    } else if (m_outOff >= kMaxPendingOut) {
        m_out.erase(m_out.begin(), m_out.begin() + ptrdiff_t(m_outOff));
        m_outOff = 0;
    }
    return true;
}

bool CTCPRelayChannel::WriteOut(const uint8_t* p, uint32_t n) {
    // With a test receiver set, packets go to it and no socket is needed.
    if (m_testWire) {
        m_testWire(m_testCtx, p, n);
        return true;
    }
    const int fd = GetSocket();
    if (fd < 0) return false;
    if (Gathering()) {
        uint8_t* room = GatherRoom(n);
        if (!room) return false;
        std::memcpy(room, p, n);
        m_bBatchWrote = true;
        return true;
    }
    // Older bytes must leave first, or packets would overtake one another or be cut into.
    if (!FlushOut()) return false;
    if (OutPending() > 0) {
        // A packet is queued whole or refused whole; a part of one would break the stream for the
        // receiver.
        if (OutPending() + n > kMaxPendingOut) return false;
        m_out.insert(m_out.end(), p, p + n);
        return true;
    }
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        // A socket that is merely full has taken nothing, so the whole packet is queued below.
        sent = 0;
    }
    if (uint32_t(sent) < n) {
        // If 100 bytes of a 143-byte packet are taken, the last 43 stay here and the write event
        // sends them later.
        m_out.insert(m_out.end(), p + sent, p + n);
        m_bSelectWrite = true;
    }
    return true;
}

bool CTCPRelayChannel::SendRelayPacket(uint16_t wCmd, const Bytes8& body) {
    Bytes8 packet;
    // The sequence is taken before the checks run, so a refused body still uses one up. Numbers
    // may therefore have gaps.
    if (!EncodeRelayServerPacket(wCmd, NextRelaySvrSeq(), uint32_t(m_param.uSelfUin), GetClientVerMajor(), GetClientVerMinor(),
                                 body.data(), uint32_t(body.size()), packet))
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    return WriteOut(packet.data(), uint32_t(packet.size()));
}

bool CTCPRelayChannel::Gathering() const { return m_bBatching && m_batchThread == std::this_thread::get_id(); }

// Makes n bytes of room at the end of m_out and returns where they start, or null with nothing
// added. The pointer holds only until m_out next changes, so the packet must be written at once.
uint8_t* CTCPRelayChannel::GatherRoom(uint32_t n) {
    // Gathered for one write; what the socket cannot take stays pending and
    // the same 64 KiB bound refuses more.
    if (OutPending() + n > kBatchBytes && !FlushOut()) return nullptr;
    // With nothing pending, a packet is let in whatever its size, so the bound applies only to a
    // backlog.
    if (OutPending() > 0 && OutPending() + n > kMaxPendingOut) {
        if (!FlushOut()) return nullptr;
        if (OutPending() > 0 && OutPending() + n > kMaxPendingOut) return nullptr;
    }
    const size_t at = m_out.size();
    m_out.resize(at + n);
    return m_out.data() + at;
}

uint8_t* CTCPRelayChannel::BeginPacket(uint32_t n, bool& bGathered) {
    bGathered = false;
    if (!m_testWire && Gathering() && GetSocket() >= 0) {
        bGathered = true;
        return GatherRoom(n);
    }
    // The scratch buffer keeps its largest size, which spares an allocation per packet; m_sendLock
    // keeps other senders out of it.
    if (m_txPacket.size() < n) m_txPacket.resize(n);
    return m_txPacket.data();
}

bool CTCPRelayChannel::EndPacket(const uint8_t* p, uint32_t n, bool bGathered) {
    // A gathered packet already lies in m_out, so there is nothing to write; one in the scratch
    // buffer still has to go out.
    if (!bGathered) return WriteOut(p, n);
    m_bBatchWrote = true;
    return true;
}

bool CTCPRelayChannel::Send(tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen) {
    if (m_bEnded.load()) return false;
    // Held until the packet is written or queued, since the scratch buffer, m_out and the list of
    // check values are all shared.
    std::lock_guard<std::recursive_mutex> lock(m_sendLock);
    // The packet is built once, in place: relay header, data body, direct
    // header and data, with the same checks and sequence order as the
    // separate encoders (the direct sequence first, the relay one only for
    // a packet that goes).
    uint8_t head[kDirHeadMaxLen];
    uint32_t headLen = 0;
    const uint8_t* p = pData;
    uint32_t len = dwLen;
    // Without a direct header, headLen stays 0 and the data goes as it is. With one, empty data
    // has become a single zero byte.
    if (!m_bWithoutDirHead && !EncodeDirHead(param, p, len, head, headLen)) {
        IMLog(1, kCodecModule, "SId[%u] cmd[%u] not framed", SessionId(), unsigned(param.wCmd));
        return false;
    }
    const uint32_t n = headLen + len;
    // The limit covers header and data together, so under an 11-byte header at most 2048 - 11 =
    // 2037 data bytes fit. Larger data is refused, not split.
    if (n == 0 || n > kRelayMaxData || !p || m_relayKey.dwLen != 16) return false;
    const uint16_t seq = NextRelaySvrSeq();
    const uint32_t total = RelayDataPacketLen(n);
    bool gathered = false;
    uint8_t* out = BeginPacket(total, gathered);
    if (!out) return false;
    // A gathered packet's check value is written with the others of its
    // write, several at a time.
    uint32_t crc = 0;
    if (!BuildRelayDataPacket(seq, uint32_t(m_param.uSelfUin), GetClientVerMajor(), GetClientVerMinor(),
                              m_dwRoomNo.load(), m_relayKey, head, headLen, p, len, out, gathered ? &crc : nullptr)) {
        // Takes back the room BeginPacket added, or its unwritten bytes would be sent as part of
        // the stream.
        if (gathered) m_out.resize(m_out.size() - total);
        return false;
    }
    // Kept as an offset because a later packet may grow m_out and move it.
    if (gathered) m_checksLater.push_back({size_t(out - m_out.data()), crc});
    return EndPacket(out, total, gathered);
}

bool CTCPRelayChannel::SendChannelCmd(uint8_t cSubCmd, const uint8_t* body, uint32_t n) {
    tagLongCnnSendParam param;
    param.wCmd = kCmdChannel;
    param.cSubCmd = cSubCmd;
    param.cReliable = 1;
    param.cCopies = 3;
    param.cRetries = 8;
    param.cInterval = 1;
    return Send(param, body, n);
}

bool CTCPRelayChannel::SendHire() {
    // Peers below version 200 do not use this command; OnDirectPacket reads their requests under
    // other numbers.
    if (m_param.wPeerClientVer < 200) return false;
    const uint32_t sid = SessionId();
    // The session number goes first, high byte first, then the active flag: 0x01020304 with the
    // flag at 1 gives 1, 2, 3, 4, 1.
    const uint8_t body[5] = {uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid), m_param.cActive};
    IMLog(2, kModule, "SId[%u] bActive[%d] Send Hire", sid, int(m_param.cActive));
    return SendChannelCmd(3, body, sizeof body);
}

bool CTCPRelayChannel::SendReHire() {
    const uint32_t sid = SessionId();
    // Here a zero byte leads and the session number follows: 0x01020304 gives 0, 1, 2, 3, 4.
    const uint8_t body[5] = {0, uint8_t(sid >> 24), uint8_t(sid >> 16), uint8_t(sid >> 8), uint8_t(sid)};
    IMLog(2, kModule, "SId[%u] Send ReHire", sid);
    return SendChannelCmd(4, body, sizeof body);
}

bool CTCPRelayChannel::SendAutoReply(uint16_t wCmd, uint16_t wSeq, uint8_t cSubCmd) {
    tagLongCnnSendParam param;
    param.wCmd = wCmd;
    param.wSeq = wSeq;
    param.cSubCmd = cSubCmd;
    // The reply repeats the request's sequence. Without this flag, a request numbered 0 would be
    // answered under a fresh number.
    param.cSeqGiven = 1;
    param.cReliable = 0;
    static const uint8_t kZero = 0;
    // One zero byte is sent because a reply with a short header, such as 44, is refused without
    // data.
    return Send(param, &kZero, 1);
}

void CTCPRelayChannel::OpenRoom() {
    if (m_param.cActive) SendHire();
    // Set before the sink is told, because OnRecvData drops data and OnThreadSend withholds the
    // write callback until the room is open.
    m_bRoomOpen = true;
    {
        // What the room's opening sent is on the wire before the user hears
        // of it (and may send by another way).
        std::lock_guard<std::recursive_mutex> lock(m_sendLock);
        FlushOut();
        if (OutPending() > 0 && GetSocket() >= 0) m_bSelectWrite = true;
    }
    ReportConnect(true);
}

// ---- receiving ----

void CTCPRelayChannel::OnRecvPacket(const uint8_t* p, uint32_t n) {
    // Read in place: the body stays in the caller's bytes while it is handled.
    tagRelaySvrView pk;
    // A packet that fails the checks, for example without 0x03 at its end, is skipped and the
    // connection goes on.
    if (!DecodeRelayServerView(p, n, pk)) {
        IMLog(1, kModule, "SId[%u] DecodeRelayServerPacket fail,TargetUin[%llu] bActive[%d]", SessionId(),
              (unsigned long long)m_param.uPeerUin, int(m_param.cActive));
        return;
    }
    switch (pk.wCmd) {
        case RELAYSVR_CMD_APPLY_ROOM: ProcessReApplyRoom(pk); break;
        case RELAYSVR_CMD_OPEN_ROOM: ProcessReOpenRoom(pk); break;
        case RELAYSVR_CMD_DATA: OnRecvData(pk); break;
        case RELAYSVR_CMD_SERVER_PUSH: ProcessServerPush(pk); break;
        case RELAYSVR_CMD_FLOW_CONTROL: ProcessFlowControl(pk); break;
        default: break;
    }
}

void CTCPRelayChannel::ProcessReApplyRoom(const tagRelaySvrView& pk) {
    // Ignores a repeated or late reply, which would otherwise change the room number in the middle
    // of a session.
    if (!m_param.cApply || m_wWaitforCmd.load() != RELAYSVR_CMD_APPLY_ROOM) return;
    tagApplyRoomReply rs;
    if (!DecodeApplyRoomReply(m_relayKey, pk.pBody, pk.dwBodyLen, rs)) {
        IMLog(1, kModule, "ProcessReApplyRoom DecodeReApplyRoom failed");
        return;
    }
    const unsigned long long peer = m_param.uPeerUin;
    if (rs.wReturnCode == 0) {
        // Stored before anything uses it: the push answer and the data packets carry this number.
        m_dwRoomNo = rs.dwRoomNo;
        IMLog(2, kModule,
              "SId[%u] Apply Room Sucess,dwRoomIP[%s] wRoomPort[%d] dwRoomNo[%u],TargetUin[%llu]  bActive[%d] "
              "CnnId[%d]",
              SessionId(), IPv4ToDotted(rs.dwRoomIP).c_str(), int(rs.wRoomPort), rs.dwRoomNo, peer,
              int(m_param.cActive), 0);
        // The room is granted but not open yet. The server push completes the opening, and it is
        // awaited before the sink learns the room's address.
        m_wWaitforCmd = RELAYSVR_CMD_SERVER_PUSH;
        // The notice itself goes out on the core thread (CLongConnection).
        if (m_pSink) m_pSink->OnRoomApplied(m_param.uPeerUin, SessionId(), this, rs.dwRoomIP, rs.wRoomPort, rs.dwRoomNo);
        return;
    }
    if (rs.wReturnCode == 1) {
        IMLog(2, kModule, "SId[%u] Redirect,dwRedirectIP[%s] wRedirectPort[%d] ,TargetUin[%llu] bActive[%d] CnnId[%d]",
              SessionId(), IPv4ToDotted(rs.dwRedirectIP).c_str(), int(rs.wRedirectPort), peer,
              int(m_param.cActive), 0);
        // The counter is raised before the test, so kMaxRedirects moves are allowed and the next
        // one ends the attempt, which stops servers from sending the channel round in circles.
        if (++m_dwRedirects > kMaxRedirects || rs.dwRedirectIP == 0 || rs.wRedirectPort == 0) {
            IMLog(1, kModule, "SId[%u] too many redirects", SessionId());
            CloseChannelSocket();
            ReportConnect(false);
            return;
        }
        m_wWaitforCmd = 0;
        std::lock_guard<std::recursive_mutex> lock(m_sendLock);
        // Pending bytes belong to the old server. The lock is kept through Redirect, so no other
        // thread can queue more before the switch.
        ClearOut();
        Redirect(rs.dwRedirectIP, rs.wRedirectPort);
        return;
    }
    if (rs.wReturnCode == 2) {
        IMLog(1, kModule, "SId[%u] Apply Room Error,Server Refuse", SessionId());
        // After a refusal the other configured host gets its chance. With none left, this case
        // ends like any unknown code, in a failed connect.
        if (UseFallbackHost()) return;
    }
    CloseChannelSocket();
    ReportConnect(false);
}

void CTCPRelayChannel::ProcessReOpenRoom(const tagRelaySvrView& pk) {
    const unsigned long long peer = m_param.uPeerUin;
    IMLog(2, kModule, "SId[%u] Recv CMD_RE_OPEN_DOOR,TargetUin[%llu]  bActive[%d]", SessionId(), peer,
          int(m_param.cActive));
    IMLog(4, kModule, "OnRecv ReOpenRoom....");
    // A repeated reply after the opening must not report the connection again.
    if (m_bRoomOpen.load()) return;
    if (m_wWaitforCmd.load() != RELAYSVR_CMD_OPEN_ROOM) {
        IMLog(1, kModule, "SId[%u] OnRecv_ReOpenRoom,but m_wWaitforCmd[%d] != SvrToCliData.wCmd[%d]", SessionId(),
              int(m_wWaitforCmd.load()), int(pk.wCmd));
        return;
    }
    uint32_t room = 0;
    uint16_t code = 0;
    // The reply must decipher under the room key and name the room that was asked for; otherwise
    // it is dropped and the wait goes on.
    if (!DecodeOpenRoomReply(m_relayKey, pk.pBody, pk.dwBodyLen, room, code) ||
        room != m_dwRoomNo.load()) {
        IMLog(1, kModule, "ProcessReOpenRoom DecodeReOpenRoom failed");
        return;
    }
    if (code != 0) {
        IMLog(1, kModule, "SId[%u] OpenRoom Fail wReturnCode[%d]", SessionId(), int(code));
        CloseChannelSocket();
        ReportConnect(false);
        return;
    }
    IMLog(2, kModule, "SId[%llu] OpenRoom Success,TargetUin[%u]  bActive[%d] CnnId[%d]",
          (unsigned long long)SessionId(), unsigned(m_param.uPeerUin), int(m_param.cActive), 0);
    // Cleared first, so that another reply finds nothing waiting.
    m_wWaitforCmd = 0;
    OpenRoom();
}

void CTCPRelayChannel::ProcessServerPush(const tagRelaySvrView& pk) {
    const unsigned long long peer = m_param.uPeerUin;
    IMLog(2, kModule, "SId[%u] Recv CMD_SERVER_PUSH,TargetUin[%llu]  bActive[%d]", SessionId(), peer,
          int(m_param.cActive));
    IMLog(4, kModule, "OnRecv ServerPush....");
    uint32_t room = 0;
    uint16_t code = 0;
    if (!DecodeServerPush(m_relayKey, pk.pBody, pk.dwBodyLen, room, code)) {
        IMLog(1, kModule, "SId[%u] ServerPush DecodeServerPush fail,TargetUin[%llu] bActive[%d]", SessionId(), peer,
              int(m_param.cActive));
        return;
    }
    IMLog(2, kModule, "SId[%u] OnRecv_ServerPush,wReturnCode[%d]", SessionId(), int(code));
    // Before the room is open, ReportClose turns this into a failed connect; afterwards it is an
    // ordinary close.
    if (code != 0) {
        CloseChannelSocket();
        ReportClose();
        return;
    }
    Bytes8 ack;
    // Pushes that arrive later are answered too. The answer precedes OpenRoom, so it leaves ahead
    // of anything the opening sends.
    if (EncodePushAck(m_dwRoomNo.load(), m_relayKey, ack)) SendRelayPacket(RELAYSVR_CMD_SERVER_PUSH, ack);
    if (m_param.cApply && !m_bRoomOpen.load() && m_wWaitforCmd.load() == RELAYSVR_CMD_SERVER_PUSH) {
        m_wWaitforCmd = 0;
        OpenRoom();
    }
}

void CTCPRelayChannel::ProcessFlowControl(const tagRelaySvrView& pk) {
    uint32_t room = 0;
    tagFlowControl fc;
    if (!DecodeFlowControl(m_relayKey, pk.pBody, pk.dwBodyLen, room, fc)) return;
    // A normal notice is only logged; the limit and interval do not change how this channel sends.
    if (fc.wReturnCode == 0) {
        IMLog(2, kModule, "dwCurrentLimit[%u] wNextInterval[%d],TargetUin[%u] dwRoomNo[%u]", fc.dwCurrentLimit,
              int(fc.wNextInterval), unsigned(m_param.uPeerUin), room);
        return;
    }
    // Codes 1, 2, 3 and 5 end the channel; 4 and those above 5 are passed over.
    if (fc.wReturnCode <= 3 || fc.wReturnCode == 5) {
        IMLog(1, kModule, "wReturnCode[%d] close,TargetUin[%u] dwRoomNo[%u]", int(fc.wReturnCode),
              unsigned(m_param.uPeerUin), room);
        CloseChannelSocket();
        ReportClose();
    }
}

void CTCPRelayChannel::OnRecvData(const tagRelaySvrView& pk) {
    uint32_t room = 0;
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (!m_bRoomOpen.load() || !DecodeRelayData(pk.pBody, pk.dwBodyLen, room, p, n) || n == 0)
        return;
    if (m_bWithoutDirHead) {
        Deliver(tagLongCnnRecvInfo(), p, n);
        return;
    }
    // An empty buffer means that this payload starts a new direct packet, so its first four bytes
    // must be the length.
    if (m_dirBuf.empty()) {
        if (n < 4) return;
        const uint32_t announced = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        // Ten bytes are the 9-byte short header and one data byte. The upper bound limits how much
        // a peer can make this side collect.
        if (announced < 10 || announced > kDirPacketMaxLen) {
            IMLog(1, kCodecModule, "SId[%u] direct packet of %u bytes dropped", SessionId(), announced);
            return;
        }
        // A packet that fits one payload is handled where it lies, without a copy.
        if (n == announced) {
            OnDirectPacket(p, n);
            return;
        }
        if (n > announced) {
            IMLog(1, kCodecModule, "SId[%u] direct packet longer than announced, dropped", SessionId());
            return;
        }
        // Collects the rest from later payloads: 5000 announced bytes may come as 2048, 2048 and
        // 904. The pieces carry no number, so they are joined in order of arrival.
        m_dwDirAnnounced = announced;
        m_dirBuf.assign(p, p + n);
        return;
    }
    if (m_dirBuf.size() + n > m_dwDirAnnounced) {
        // The pieces overran the announced length: the collection is lost.
        IMLog(1, kCodecModule, "SId[%u] direct packet pieces overran %u bytes, dropped", SessionId(),
              m_dwDirAnnounced);
        m_dirBuf.clear();
        m_dwDirAnnounced = 0;
        return;
    }
    m_dirBuf.insert(m_dirBuf.end(), p, p + n);
    if (m_dirBuf.size() == m_dwDirAnnounced) {
        Bytes8 packet;
        // Emptied before the handler runs, so the next payload starts a new packet whatever the
        // handler does.
        packet.swap(m_dirBuf);
        m_dwDirAnnounced = 0;
        OnDirectPacket(packet.data(), uint32_t(packet.size()));
    }
}

void CTCPRelayChannel::OnDirectPacket(const uint8_t* p, uint32_t n) {
    tagDirPacket d;
    if (!DecodeDirPacket(p, n, OldPeer(), d)) {
        IMLog(1, kCodecModule, "SId[%u] DecodeDirPacket fail len[%u]", SessionId(), n);
        return;
    }
    // Answered before the command is sorted, so a request that is consumed below still gets its
    // reply.
    if (GetReplyCmd(d.wCmd)) SendAutoReply(GetReplyCmd(d.wCmd), d.wSeq, d.cSubCmd);
    const uint32_t sid = SessionId();
    // Newer peers put channel control under one command with subcommands; older ones use a
    // separate number for each action, so the same number can mean control or data depending on
    // the peer.
    if (!OldPeer()) {
        if (d.wCmd == kCmdChannel) {
            switch (d.cSubCmd) {
                case 3:
                    IMLog(2, kModule, "SId[%u] Recv Hire", sid);
                    // The answer to subcommand 3 is subcommand 4, which in turn is only logged, so
                    // the exchange ends there.
                    SendReHire();
                    break;
                case 4: IMLog(2, kModule, "SId[%u] Recv Re Hire", sid); break;
                case 5: IMLog(2, kModule, "SId[%u] Recv Fire", sid); break;
                case 9:
                    IMLog(2, kModule, "SId[%u] Recv Close", sid);
                    IMLog(2, kModule, "CombineTCP Close!");
                    CloseChannelSocket();
                    ReportClose();
                    break;
                default: break;
            }
            return;
        }
        if (d.wCmd >= 40 && d.wCmd <= 42) return;
    } else {
        switch (d.wCmd) {
            case 3:
                IMLog(2, kModule, "SId[%u] Recv Close,old ver", sid);
                CloseChannelSocket();
                ReportClose();
                return;
            case 18:
                IMLog(2, kModule, "SId[%u] Recv Hire(LongCnnChnCmd::CMD_CONFIRM_CONN),Old Ver", sid);
                SendReHire();
                return;
            case 19:
                IMLog(2, kModule, "SId[%u] Recv Re Hire(LongCnnChnCmd::CMD_RE_CONFIRM_CONN),old ver", sid);
                return;
            // These belong to the older control set and end here; the user does not see them.
            case 1: case 2: case 4: case 20: case 21: case 23: case 25: case 32: case 33: case 34: return;
            default: break;
        }
    }
    // Replies stop here, as the sink gets only requests and data. Command 44, for example, answers
    // 43 and is dropped.
    if (IsReplyCmd(d.wCmd)) return;
    tagLongCnnRecvInfo info;
    info.wCmd = d.wCmd;
    info.wSeq = d.wSeq;
    info.cSubCmd = d.cSubCmd;
    Deliver(info, d.pData, d.dwLen);
}

void CTCPRelayChannel::Deliver(const tagLongCnnRecvInfo& info, const uint8_t* p, uint32_t n) {
    // Nothing is delivered once the channel has ended. The bytes belong to the receive buffer or a
    // local packet, so the sink must copy what it wants to keep.
    if (m_pSink && !m_bEnded.load()) m_pSink->OnRecv(m_param.uPeerUin, SessionId(), this, info, p, n);
}
