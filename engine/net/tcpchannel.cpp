/*
 * Moves packets from a send list to one server over TCP or UDP, resending each at its interval
 * until it is cancelled or its tries run out. A connect socket makes the connection and hands its
 * handle to the data socket, whose write events drain the list and whose idle rounds find what has
 * fallen due. A sent packet stays listed, so the sink's owner must cancel it once it is answered.
 * The list is changed under its lock, while the sink is called after the lock is released.
 */
#include "engine/net/tcpchannel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "engine/base/log.h"
#include "engine/core/corecheck.h"
#include "platform/os/clock.h"

namespace {

constexpr const char* kModule = "TCPChannel";

// Command and sequence of a length-prefixed packet, for the log only.
void PeekCmdSeq(const std::vector<uint8_t>& p, uint32_t& cmd, uint32_t& seq) {
    cmd = seq = 0;
    // The two length bytes come first, so the command lies at 5 and 6 and the sequence at 7 and 8;
    // shorter packets log as 0.
    if (p.size() > 9) {
        cmd = uint32_t(p[5]) << 8 | p[6];
        seq = uint32_t(p[7]) << 8 | p[8];
    }
}

}  // namespace

// Any kind other than TCP is treated as UDP here and in the later tests. The UDP socket starts
// with an empty destination, which OnConnect fills in before attaching the handle.
CTCPChannel::CTCPChannel(int nKind)
    : m_nKind(nKind),
      m_pConnect(new CWeakFinal<CZRConnectXxxSocket>(nKind == IPPROTO_TCP ? IPPROTO_TCP : IPPROTO_UDP)),
      m_pTcp(new CWeakFinal<CCombineTCPSocket>),
      m_pUdp(new CWeakFinal<CCombineUDPSocket>(sockaddr_in{})),
      m_dwLastTick(os::GetTickCount()) {}

// Entries still listed are dropped without a callback to the sink.
CTCPChannel::~CTCPChannel() { Clear(); }

uint64_t CTCPChannel::NowMs() {
    CAutoLock lock(&m_clockLock);
    uint32_t tick = os::GetTickCount();
    // The unsigned difference stays right across a wrap of the tick count: from 0xFFFFFFF0 to 0x10
    // it adds 32 ms. This holds as long as calls are less than one full wrap apart.
    m_u64Ms += uint32_t(tick - m_dwLastTick);
    m_dwLastTick = tick;
    return m_u64Ms;
}

CSynSocket* CTCPChannel::DataSocket() {
    if (m_nKind == IPPROTO_TCP) return m_pTcp.get();
    return m_pUdp.get();
}

bool CTCPChannel::IsConnected() const {
    return m_nKind == IPPROTO_TCP ? m_pTcp->GetSocket() >= 0 : m_pUdp->GetSocket() >= 0;
}

size_t CTCPChannel::GetSendCount() {
    CAutoLock lock(&m_sendLock);
    return m_sendList.size();
}

// The send list is left as it is, so packets queued before or during the connect go to the new
// server.
void CTCPChannel::Connect(const char* host, uint16_t port) {
    // Drop a connection still attached, so that nothing queued for the new
    // server leaves on the old one.
    CSynSocket* s = DataSocket();
    // Detach gives the handle back without closing it, so it must be closed here.
    int old = s->GetSocket() >= 0 ? s->Detach() : -1;
    if (old >= 0) ::close(old);
    m_strHost = host ? host : "";
    m_wPort = port;
    m_pConnect->Connect(this, host, port);
}

// True means the packet was listed, not that it was sent. Without an attached socket it waits with
// a next send time of 0, so the first write event takes it.
bool CTCPChannel::Send(const uint8_t* pData, uint32_t dwLen, uint32_t* pdwCookie, int nTries,
                       uint32_t dwIntervalMs, bool bCallTimeOut) {
    IM_CORE_THREAD_ONLY();
    if (!pData || dwLen == 0) return false;
    CSynSocket* s = DataSocket();
    const bool attached = IsOnCoreThread() && s->GetSocket() >= 0;
    bool sentNow = false;
    {
        CAutoLock lock(&m_sendLock);
        uint32_t cookie = ++m_dwCookie;
        // Zero is skipped when the counter wraps, so a caller can never receive it as a cookie.
        if (cookie == 0) cookie = ++m_dwCookie;
        // Nothing ahead of it waits to go out: it is sent at once, and no
        // write event is needed unless the socket kept part of it.
        bool ahead = m_nKind == IPPROTO_TCP && m_pTcp->HasLeftData();
        if (attached && !ahead && nTries > 0) {
            const uint64_t now = NowMs();
            // A packet already due must leave before this one; sending now would overtake it.
            // Entries waiting for a later resend do not count, as they have been out before.
            for (const auto& [c, other] : m_sendList) {
                if (other.u64NextSend <= now) {
                    ahead = true;
                    break;
                }
            }
        }
        SendEntry& e = m_sendList[cookie];
        e.packet.assign(pData, pData + dwLen);
        e.nTries = nTries;
        e.dwInterval = dwIntervalMs;
        e.u64NextSend = 0;
        e.bCallTimeOut = bCallTimeOut;
        if (pdwCookie) *pdwCookie = cookie;
        // When the socket refuses the packet, no try is used up and the entry stays due at once,
        // so the write event asked for below takes it.
        if (attached && !ahead && nTries > 0 && SendOn(e.packet)) {
            uint32_t cmd, seq;
            PeekCmdSeq(e.packet, cmd, seq);
            IMLog(4, kModule, "Send Cmd : 0x%x  0x%x", cmd, seq);
            --e.nTries;
            e.u64NextSend = NowMs() + e.dwInterval;
            sentNow = true;
        }
    }
    if (!attached) return true;
    if (sentNow) {
        const bool left = m_nKind == IPPROTO_TCP && m_pTcp->HasLeftData();
        s->SetEvents(255, left ? (IMCORE_WANT_READ | IMCORE_WANT_WRITE) : IMCORE_WANT_READ);
        AskIdleForResend();
        return true;
    }
    // Ask for the write event now, so the packet leaves in this pass rather
    // than after the next idle round.
    s->SetEvents(255, IMCORE_WANT_READ | IMCORE_WANT_WRITE);
    return true;
}

// False when the cookie is no longer listed, as after its time-out was reported. A packet sent
// once can still be cancelled, which stops its resends.
bool CTCPChannel::Cancel(uint32_t dwCookie) {
    IM_CORE_THREAD_ONLY();
    CAutoLock lock(&m_sendLock);
    return m_sendList.erase(dwCookie) > 0;
}

void CTCPChannel::ClearAll(int nReason) {
    std::vector<uint32_t> report;
    {
        // The list is emptied before the sink hears of it, so a packet the sink queues from its
        // callback is not swept away with the old ones.
        CAutoLock lock(&m_sendLock);
        for (const auto& [cookie, e] : m_sendList)
            if (e.bCallTimeOut) report.push_back(cookie);
        m_sendList.clear();
    }
    if (!m_pSink) return;
    for (uint32_t cookie : report) m_pSink->OnTimeOut(cookie, nReason);
}

void CTCPChannel::Clear() {
    CAutoLock lock(&m_sendLock);
    m_sendList.clear();
}

void CTCPChannel::OnConnect(bool bSuccess) {
    IMLog(2, kModule, "Entert CTCPChannel::OnConnect [%d]", bSuccess ? 1 : 0);
    if (bSuccess) {
        // From here the handle belongs to this method until the data socket has taken it.
        int h = m_pConnect->Detach();
        bool attached;
        if (m_nKind == IPPROTO_TCP) {
            IMLog(4, kModule, "Set SocketOption");
            int one = 1;
            ::setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            attached = m_pTcp->SetSocket(h, this, 0, 6, true, 0, 1, true);
        } else {
            m_pUdp->SetDest(m_pConnect->GetAddr());
            attached = m_pUdp->SetSocket(h, this, true);
        }
        if (!attached) {
            // The core table refused the handle: nothing would ever be heard on it.
            IMLog(1, kModule, "attach socket[%d] fail", h);
            CSynSocket* s = DataSocket();
            // The data socket may hold the refused handle already; it must let go before the
            // close, or it would keep a number the system can give to another socket.
            if (s->GetSocket() == h) s->Detach();
            if (h >= 0) ::close(h);
            // For the sink a refused attach is the same as a failed connect.
            if (m_pSink) m_pSink->OnConnect(false);
            return;
        }
        if (!m_pSink) {
            IMLog(1, kModule, "m_pSink is Null!!!");
            return;
        }
        IMLog(4, kModule, "Notify OnConnect Success!");
        m_pSink->OnConnect(true);
        return;
    }
    if (m_pSink) m_pSink->OnConnect(false);
}

void CTCPChannel::OnIdle() {
    bool due = false;
    uint64_t now = 0;
    {
        CAutoLock lock(&m_sendLock);
        now = NowMs();
        for (const auto& [cookie, e] : m_sendList) {
            if (e.u64NextSend <= now) {
                due = true;
                break;
            }
        }
    }
    CSynSocket* s = DataSocket();
    if (due && m_nKind == IPPROTO_TCP && s->GetSocket() >= 0) {
        // A poll that does not wait tells whether the socket takes data now; 0 means it does not.
        // Errors and hang-ups give another result and go on to the write event.
        pollfd p = {s->GetSocket(), POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
            // The peer takes nothing. Once that has lasted a second, what
            // falls due counts as a failed send, as if the write had been tried.
            if (m_u64BlockedSince == 0)
                m_u64BlockedSince = now;
            else if (now - m_u64BlockedSince >= 1000)
                ExpireBlocked();
            s->SetEvents(255, IMCORE_WANT_READ | IMCORE_WANT_WRITE);
            return;
        }
    }
    // The socket is not blocked or nothing is due, so a later block has to last its full second
    // again.
    m_u64BlockedSince = 0;
    const bool write = due || (m_nKind == IPPROTO_TCP && m_pTcp->HasLeftData());
    s->SetEvents(255, write ? (IMCORE_WANT_READ | IMCORE_WANT_WRITE) : IMCORE_WANT_READ);
    AskIdleForResend();
}

void CTCPChannel::AskIdleForResend() {
    // The idle round that finds the next packet due: until then an idle core
    // thread need not wake for this channel. A packet due already goes on the
    // write event asked for; a socket that takes nothing gets its idle round
    // from the core by itself.
    uint64_t next = UINT64_MAX;
    uint64_t now;
    {
        CAutoLock lock(&m_sendLock);
        now = NowMs();
        // With the clock at 5000 and resends due at 5300 and 5900, the idle round is asked for in
        // 300 ms. Without a later resend it comes only when asked for.
        for (const auto& [cookie, e] : m_sendList)
            if (e.u64NextSend > now) next = std::min(next, e.u64NextSend);
    }
    DataSocket()->SetIdleDue(next == UINT64_MAX ? IMCORE_IDLE_WHEN_ASKED
                                                : uint32_t(std::min<uint64_t>(next - now, INT32_MAX)));
}

// Works like the write event without writing: a due entry with tries left loses one and waits
// another interval, and one without tries is removed and, if it asked for it, reported. A peer
// that stops reading therefore cannot hold packets forever.
void CTCPChannel::ExpireBlocked() {
    std::vector<uint32_t> expired;
    {
        CAutoLock lock(&m_sendLock);
        uint64_t now = NowMs();
        for (auto it = m_sendList.begin(); it != m_sendList.end();) {
            SendEntry& e = it->second;
            if (e.u64NextSend > now) {
                ++it;
                continue;
            }
            if (e.nTries > 0) {
                uint32_t cmd, seq;
                PeekCmdSeq(e.packet, cmd, seq);
                IMLog(1, kModule, "Send Fail socket Full,TryCount[%d] Next Time[%lu] bCallTimeOut[%d] Cmd[0x%x:0x%x]",
                      e.nTries, (unsigned long)e.u64NextSend, e.bCallTimeOut ? 1 : 0, cmd, seq);
                --e.nTries;
                e.u64NextSend = now + e.dwInterval;
                ++it;
                continue;
            }
            if (e.bCallTimeOut) expired.push_back(it->first);
            it = m_sendList.erase(it);
        }
    }
    if (!expired.empty()) IMLog(1, kModule, "Socket blocked, [%u] packets out of tries", unsigned(expired.size()));
    if (!m_pSink) return;
    for (uint32_t cookie : expired) m_pSink->OnTimeOut(cookie, CTCPChannelSink::kReasonTries);
}

// Only the result counts, not the bytes sent: a TCP socket that took part of a packet keeps the
// rest itself, which HasLeftData shows.
bool CTCPChannel::SendOn(const std::vector<uint8_t>& packet) {
    uint32_t sent = 0;
    if (m_nKind == IPPROTO_TCP) return m_pTcp->Send(uint32_t(packet.size()), packet.data(), &sent);
    return m_pUdp->Send(uint32_t(packet.size()), packet.data(), &sent);
}

// With 3 tries, an interval of 500 and a first send at 1000, the resends fall at 1500 and 2000 and
// the time-out at 2500: a packet gets a full interval for its answer after its last try too.
void CTCPChannel::OnCanSend() {
    m_u64BlockedSince = 0;
    std::vector<uint32_t> expired;
    {
        CAutoLock lock(&m_sendLock);
        // One time serves the whole pass, and the loop only moves forward, so even an interval of
        // 0 sends a packet at most once per write event.
        uint64_t now = NowMs();
        for (auto it = m_sendList.begin(); it != m_sendList.end();) {
            SendEntry& e = it->second;
            if (e.u64NextSend > now) {
                ++it;
                continue;
            }
            if (e.nTries > 0) {
                uint32_t cmd, seq;
                PeekCmdSeq(e.packet, cmd, seq);
                IMLog(4, kModule, "Send Cmd : 0x%x  0x%x", cmd, seq);
                if (!SendOn(e.packet)) {
                    IMLog(1, kModule, "Send Fail socket Full,TryCount[%d] Next Time[%lu] bCallTimeOut[%d] Cmd[0x%x:0x%x]",
                          e.nTries, (unsigned long)e.u64NextSend, e.bCallTimeOut ? 1 : 0, cmd, seq);
                    --e.nTries;
                    e.u64NextSend = now + e.dwInterval;
                    // The socket is full, so later entries would fail as well; they keep their
                    // tries and stay due for the next write event.
                    break;
                }
                if (e.u64NextSend != 0)
                    IMLog(4, kModule, "Send Once,TryCount[%d] Next Time[%lu] bCallTimeOut[%d] Cmd[0x%x:0x%x]", e.nTries,
                          (unsigned long)e.u64NextSend, e.bCallTimeOut ? 1 : 0, cmd, seq);
                --e.nTries;
                e.u64NextSend = now + e.dwInterval;
                ++it;
                continue;
            }
            if (e.bCallTimeOut) {
                IMLog(4, kModule, "TimeOut,TryCount[%d] Next Time[%lu]", e.nTries, (unsigned long)e.u64NextSend);
                expired.push_back(it->first);
            }
            it = m_sendList.erase(it);
        }
    }
    // What was sent here falls due again later: its idle round is asked for.
    AskIdleForResend();
    if (!m_pSink) return;
    // The entries are already gone, so Cancel returns false for these cookies, and the sink may
    // send again without disturbing the loop above.
    for (uint32_t cookie : expired) m_pSink->OnTimeOut(cookie, CTCPChannelSink::kReasonTries);
}

void CTCPChannel::OnRecvPacket(const uint8_t* pData, uint32_t dwLen) {
    if (m_pSink) m_pSink->OnRecv(pData, dwLen);
}

void CTCPChannel::OnClose() {
    // The sink hears of the close before the single time-outs. Whatever it queues in that call is
    // cleared with the rest, since it was meant for the closed connection.
    if (m_pSink) m_pSink->OnClose();
    ClearAll(CTCPChannelSink::kReasonClosed);
}
