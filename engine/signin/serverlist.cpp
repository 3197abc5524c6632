/*
 * Chooses the server to work with by pinging several candidates at once, each through a processor
 * of its own; the first one reported as successful becomes the engine's CS processor and the
 * others are dropped. Candidates come from the configuration file or the built-in list, and a
 * later round adds the fallback server. LoadServers comes first, then StartPing; the receiver of
 * the pings reports back through OnPingResut or moves a candidate with Redirect. The loss of all
 * candidates is told by StartPing's result, by bAllFail, or by a time-out sent to the sink from a
 * timer. The settings are shared behind a lock, while StartPing and Redirect demand the core
 * thread.
 */
#include "engine/signin/serverlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/base/fileutil.h"
#include "engine/base/log.h"
#include "engine/base/utils.h"
#include "engine/core/components.h"
#include "engine/core/corecheck.h"
#include "engine/core/identity.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/signin_codecs.h"

namespace {

constexpr const char* kModule = "CMutilPing";

// ---- settings ----

std::mutex g_settingsLock;

std::vector<tag_server_entry> DefaultServerList() {
    return {MakeServerEntry("192.0.2.1", 80, 6), MakeServerEntry("192.0.2.1", 443, 6),
            MakeServerEntry("192.0.2.2", 80, 6), MakeServerEntry("192.0.2.2", 443, 6)};
}

tag_fallback_server DefaultFallback() {
    tag_fallback_server f{};
    // The structure starts zeroed and the last byte is never written, so the text stays terminated
    // even when it is cut.
    std::strncpy(f.szAddr, "198.51.100.1", sizeof f.szAddr - 1);
    f.wPort1 = 80;
    f.wPort2 = 443;
    return f;
}

// Hands out a reference to shared state without locking: the caller must hold g_settingsLock for
// as long as it uses the reference. The same goes for FallbackSetting.
std::vector<tag_server_entry>& ServerListSetting() {
    static std::vector<tag_server_entry>* v = new std::vector<tag_server_entry>(DefaultServerList());
    return *v;
}

tag_fallback_server& FallbackSetting() {
    static tag_fallback_server f = DefaultFallback();
    return f;
}

// Ids carried by the pings; never reused within the process.
std::atomic<uint64_t> g_nextServerId{1};

// ---- "IPConfig.cfg" ----

// Decimal, or hexadecimal after "0x", up to the first other character;
// leading blanks are skipped. False when no digit is read or on overflow.
bool ParseNumberLine(const char* text, uint32_t& out) {
    // "0x1F" gives 31 and "443 abc" gives 443, while "0x" alone has no digit and fails.
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    int digits = 0;
    for (;; ++p) {
        int d;
        char c = *p;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * uint64_t(base) + uint64_t(d);
        // Checked after each digit, so v is below 2^32 before the next step and the 64-bit product
        // cannot overflow.
        if (v > 0xFFFFFFFFull) return false;
        ++digits;
    }
    if (digits == 0) return false;
    out = uint32_t(v);
    return true;
}

void TrimLineEnd(std::string& s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Files edited on Windows end their lines with "\r\n".
    if (!s.empty() && s.back() == '\r') s.pop_back();
}

}  // namespace

tag_server_entry MakeServerEntry(const char* host, uint16_t port, uint32_t protocol) {
    tag_server_entry e{};
    // A null host leaves szHost empty, which SetBuiltinServerList reads as the end of a table.
    if (host) std::strncpy(e.szHost, host, sizeof e.szHost - 1);
    e.wPort = port;
    e.dwProtocol = protocol;
    return e;
}

std::vector<tag_server_entry> GetBuiltinServerList() {
    std::lock_guard<std::mutex> g(g_settingsLock);
    return ServerListSetting();
}

// The table ends at the first entry with an empty host. Null restores the defaults, whereas a
// table that starts with the end entry sets an empty list.
void SetBuiltinServerList(const tag_server_entry* table) {
    std::vector<tag_server_entry> v;
    if (!table) {
        v = DefaultServerList();
    } else {
        for (const tag_server_entry* e = table; e->szHost[0] != 0; ++e) {
            tag_server_entry copy = *e;
            copy.szHost[sizeof copy.szHost - 1] = 0;
            v.push_back(copy);
        }
    }
    // The new list is built before the lock is taken, so the lock covers only the exchange.
    std::lock_guard<std::mutex> g(g_settingsLock);
    ServerListSetting() = std::move(v);
}

tag_fallback_server GetFallbackServer() {
    std::lock_guard<std::mutex> g(g_settingsLock);
    return FallbackSetting();
}

// A null address restores the default server, and both ports are then ignored.
void SetFallbackServer(const char* addr, uint16_t port1, uint16_t port2) {
    tag_fallback_server f = DefaultFallback();
    if (addr) {
        std::memset(f.szAddr, 0, sizeof f.szAddr);
        std::strncpy(f.szAddr, addr, sizeof f.szAddr - 1);
        f.wPort1 = port1;
        f.wPort2 = port2;
    }
    std::lock_guard<std::mutex> g(g_settingsLock);
    FallbackSetting() = f;
}

// An entry takes three lines: host, port, protocol. A group cut short by the end of the file is
// dropped, and entries are appended to what out already holds.
void ReadIPConfig(FILE* fp, std::vector<tag_ipconfig_entry>& out) {
    if (!fp) return;
    char line[256];
    for (;;) {
        if (!std::fgets(line, sizeof line, fp)) break;
        std::string host = line;
        TrimLineEnd(host);
        if (!std::fgets(line, sizeof line, fp)) break;
        uint32_t port = 0;
        bool portOk = ParseNumberLine(line, port) && port >= 1 && port <= 0xFFFF;
        if (!std::fgets(line, sizeof line, fp)) break;
        uint32_t protocol = 0;
        bool protocolOk = ParseNumberLine(line, protocol) && (protocol == 6 || protocol == 17);
        // Rejected only after all three lines have been read, so that the next entry starts in
        // step.
        if (host.size() < 7 || !portOk || !protocolOk) continue;
        tag_ipconfig_entry e;
        e.strHost = std::move(host);
        e.wPort = uint16_t(port);
        e.dwProtocol = protocol;
        out.push_back(std::move(e));
    }
}

// True means that the file could be opened, not that it held a usable entry.
bool ReadIPConfigFile(const char* utf8Path, std::vector<tag_ipconfig_entry>& out) {
    FILE* fp = utf8Path ? FOpenUTF8(utf8Path, "rb") : nullptr;
    if (!fp) return false;
    ReadIPConfig(fp, out);
    std::fclose(fp);
    return true;
}

// ---- CMutilPing ----

CMutilPing::CMutilPing(IZRCmdCodec* pPingCodec, IZRNetSendSink* pSink) : m_pCodec(pPingCodec), m_pSink(pSink) {}

CMutilPing::~CMutilPing() {
    ctimer_kill(this, 0);
    // Processors retired by Redirect may still be waiting for kTimerRetire, so they are handed
    // over for deletion here.
    DeleteRetired();
    std::vector<Server> servers;
    // The member list is emptied first, so a call that comes back during the clean-up finds no
    // candidates. After a decided race it is already empty and the winner is not touched.
    servers.swap(m_servers);
    DropServers(servers);
}

// Redirect exchanges a candidate's processor, so a late report from the old one finds nothing
// here.
CMutilPing::Server* CMutilPing::Find(const CZRCSProcessor* p) {
    for (Server& s : m_servers)
        if (s.pProcessor == p) return &s;
    return nullptr;
}

const CMutilPing::Server* CMutilPing::Find(const CZRCSProcessor* p) const {
    for (const Server& s : m_servers)
        if (s.pProcessor == p) return &s;
    return nullptr;
}

bool CMutilPing::IsPinged(const CZRCSProcessor* p) const {
    const Server* s = Find(p);
    return s && s->cState != kNotPinged;
}

// The id carried by a ping stays with the candidate across Redirect, while the processor changes;
// a lookup by id therefore gives the present processor. Null once the race is decided.
CZRCSProcessor* CMutilPing::FindProcessor(uint64_t u64UserValue) const {
    for (const Server& s : m_servers)
        if (s.u64Id == u64UserValue) return s.pProcessor;
    return nullptr;
}

// False for a duplicate as well as for refused values. StartPing depends on the duplicate case to
// stop adding the fallback server. The processor made here is not started until SendPing.
bool CMutilPing::AddServer(const tag_st_stru16& host, uint16_t port, uint32_t protocol) {
    std::u16string text(host.pStr ? host.pStr : u"", host.dwLen);
    for (const Server& s : m_servers)
        if (s.strHost == text && s.wPort == port && s.dwProtocol == protocol) return false;
    str_utf8 host8(host);
    if (text.empty() || port == 0 || (protocol != 6 && protocol != 17) || host8.dwLen > kMaxHostLen) {
        IMLog(1, kModule, "Server Info refused, host len[%u] port[%u] protocol[%u]", unsigned(host8.dwLen),
              unsigned(port), unsigned(protocol));
        return false;
    }
    IMLog(4, kModule, "Add Server Info!");
    Server s;
    s.pProcessor = new CZRCSProcessor(int(protocol));
    s.pProcessor->SetServer(host8.c_str(), port);
    s.u64Id = g_nextServerId.fetch_add(1);
    s.strHost = std::move(text);
    s.wPort = port;
    s.dwProtocol = protocol;
    m_servers.push_back(std::move(s));
    // Both protocols together give 6 | 17 = 23, which equals neither value; that is how StartPing
    // tells a mixed list from a list of one protocol.
    m_dwProtocolMask |= protocol;
    return true;
}

// Returns true once the file could be opened, even if none of its entries was accepted; the
// built-in list is used only when there is no readable file.
bool CMutilPing::LoadServers() {
    tag_st_stru16 base;
    if (GetGlobalPath(base)) {
        tag_st_stru16 path;
        str_utf16 name(kIPConfigFileName);
        std::vector<tag_ipconfig_entry> entries;
        if (JoinPathU16(base, name, path) && ReadIPConfigFile(str_utf8(path).c_str(), entries)) {
            for (const tag_ipconfig_entry& e : entries) AddServer(str_utf16(e.strHost.c_str()), e.wPort, e.dwProtocol);
            return true;
        }
    }
    for (const tag_server_entry& e : GetBuiltinServerList())
        if (e.dwProtocol == 6 || e.dwProtocol == 17) AddServer(str_utf16(e.szHost), e.wPort, e.dwProtocol);
    return false;
}

// Draws entries at random from the old list until it is empty. The entries move, so a Server
// pointer obtained earlier must not be used afterwards.
void CMutilPing::MakeRandom() {
    if (m_servers.size() <= 1) return;
    IMLog(4, kModule, "MackRandom ServerInfo!");
    std::vector<Server> left;
    left.swap(m_servers);
    while (!left.empty()) {
        size_t i = GetRandom() % left.size();
        m_servers.push_back(std::move(left[i]));
        left.erase(left.begin() + ptrdiff_t(i));
    }
}

bool CMutilPing::SendPing(Server& s, uint32_t uin, const uint8_t key[16]) {
    st_ping* ping = st_ping::CreateInstance();
    ping->wSeq = uint16_t(GetRandom());
    ping->tlv24.dwUin = uin;
    // The key travels in clear in front of the body it enciphers.
    ping->bufPrefix.Assign(key, 16);
    ping->bufKey.Assign(key, 16);
    ping->m_u64UserValue = s.u64Id;
    // The reference from CreateInstance passes to pLastPing, which is why nothing is released at
    // the end; the ping it replaces is released here.
    if (s.pLastPing) s.pLastPing->UnlockRelease();
    s.pLastPing = ping;

    const tag_client_identity& id = GetClientIdentity();
    s.pProcessor->SetSession(uin, id.wVersion, id.dwPubno, tag_st_buf());
    if (!s.pProcessor->IsRunning()) s.pProcessor->Start();
    IMLog(4, kModule, "Start Send Pingpack!");
    // Set before sending, because MarkFailed counts a failure only for a candidate in state
    // kPinged.
    s.cState = kPinged;
    if (!s.pProcessor->SendData(ping, m_pCodec, m_pSink)) {
        IMLog(1, kModule, "Send Pingpack Fail");
        MarkFailed(s);
        return false;
    }
    return true;
}

// A second call for the same candidate does not count again. A candidate not pinged yet keeps its
// state, so a later round can still try it.
void CMutilPing::MarkFailed(Server& s) {
    if (s.cState == kPinged) {
        s.cState = kFailed;
        ++m_nFailures;
    }
    if (s.pProcessor->IsRunning()) s.pProcessor->Stop(1);
}

// An armed round holds the verdict back, since it may still ping further candidates. Candidates
// not pinged do not hold it back by themselves.
bool CMutilPing::EverythingFailed() const {
    if (m_bDecided || m_bRoundArmed) return false;
    for (const Server& s : m_servers)
        if (s.cState == kPinged) return false;
    return true;
}

// The sink is told from the timer and not from within the running call, because it may delete this
// object in response.
void CMutilPing::ScheduleLostReport() {
    if (!m_bAllFailReported) ctimer_set(0, this, kTimerReportLost, true);
}

// A filter of 0 pings every candidate not tried so far; 6 or 17 limits the round to that protocol.
// False means that nothing is left which could still win.
bool CMutilPing::StartPing(uint32_t uin, uint32_t filter) {
    IM_CORE_THREAD_ONLY();
    IMLog(4, kModule, "Start Ping Server!");
    m_nCandidates = m_servers.size();
    if (m_servers.empty()) {
        m_bAllFailReported = true;
        return false;
    }
    uint8_t* key = NewRandomKey16();
    if (!key) {
        IMLog(1, kModule, "no random key for the ping round");
        if (EverythingFailed()) m_bAllFailReported = true;
        // True when pings of an earlier round are still unanswered: they can decide the race
        // without this round.
        return !m_bAllFailReported;
    }
    MakeRandom();

    bool fallback;
    // With a single protocol a filter for the other one would match nobody, so it is replaced. In
    // a mixed list, mask 23 and filter 6 leave mask 17: this round pings protocol 6, and the next,
    // with filter 0, pings the rest and adds the fallback server.
    if (m_dwProtocolMask == 6 || m_dwProtocolMask == 17) {
        if (filter != 0) filter = m_dwProtocolMask;
        fallback = true;
    } else {
        fallback = filter == 0;
        if (filter != 0) m_dwProtocolMask &= ~filter;
    }

    for (size_t i = 0; i < m_servers.size(); ++i) {
        Server& s = m_servers[i];
        if (s.cState != kNotPinged || (filter != 0 && s.dwProtocol != filter)) continue;
        SendPing(s, uin, key);
    }
    std::free(key);

    if (fallback) {
        tag_fallback_server fb = GetFallbackServer();
        str_utf16 host(fb.szAddr);
        // Added after the loop, so these two are pinged only by the next round. Once they are in
        // the list AddServer refuses them as duplicates, no further round is armed, and the rounds
        // come to an end.
        if (AddServer(host, fb.wPort1, 6) && AddServer(host, fb.wPort2, 6)) {
            m_dwSavedUin = uin;
            m_bRoundArmed = ctimer_set(kNextRoundMs, this, kTimerNextRound, true);
        }
    } else {
        m_dwSavedUin = uin;
        m_bRoundArmed = ctimer_set(kNextRoundMs, this, kTimerNextRound, true);
    }
    IMLog(4, kModule, "Exit Ping Server!");
    if (EverythingFailed()) {
        m_bAllFailReported = true;
        return false;
    }
    return true;
}

void CMutilPing::OnTimer(uint32_t dwTimerId) {
    if (dwTimerId == kTimerNextRound) {
        // Cleared first, since EverythingFailed would otherwise never report a loss from within
        // this round.
        m_bRoundArmed = false;
        IMLog(4, kModule, "is Time now to ping saveUin");
        // StartPing sets the flag itself when it fails, so the earlier value is needed to tell
        // whether the loss had been reported before this round.
        bool reported = m_bAllFailReported;
        bool going = StartPing(m_dwSavedUin, 0);
        IMLog(4, kModule, "Over to ping saveUin");
        if (!going && !reported) {
            // Nobody called this round: tell the sink through a ping of ours.
            m_bAllFailReported = false;
            ScheduleLostReport();
        }
        return;
    }
    if (dwTimerId == kTimerRetire) {
        DeleteRetired();
        return;
    }
    if (dwTimerId == kTimerReportLost) {
        // Checked again because the state may have changed since the timer was set. The flag stays
        // unset, so an OnPingResut call made for this ping still gives bAllFail as true.
        if (m_bAllFailReported || !EverythingFailed()) return;
        for (Server& s : m_servers) {
            if (s.cState != kFailed || !s.pLastPing) continue;
            st_ping* ping = s.pLastPing;
            // Our own reference keeps the ping alive if the sink deletes this object, whose
            // destructor releases the one in pLastPing.
            ping->AddRefRdLock();
            IZRNetSendSink* sink = m_pSink;
            // The sink may delete this object; nothing of it is used after the call.
            sink->OnTimeOut(ping);
            ping->UnlockRelease();
            return;
        }
    }
}

void CMutilPing::OnPingResut(CZRCSProcessor* pProcessor, bool bSuccess, bool& bAllFail) {
    bAllFail = false;
    IMLog(4, kModule, "Enter OnPingResut!");
    // Once a winner is chosen, every later report is ignored, a second success included.
    Server* s = m_bDecided ? nullptr : Find(pProcessor);
    if (!s) {
        IMLog(3, kModule, "OnPingResut for a server that is no longer a candidate");
        return;
    }
    if (bSuccess) {
        IMLog(4, kModule, "SetFasest Sender!");
        m_bDecided = true;
        m_bRoundArmed = false;
        ctimer_kill(this, kTimerNextRound);
        ctimer_kill(this, kTimerReportLost);
        std::vector<Server> others;
        for (Server& o : m_servers) {
            if (o.pProcessor == pProcessor) {
                if (o.pLastPing) o.pLastPing->UnlockRelease();
                o.pLastPing = nullptr;
            } else {
                others.push_back(std::move(o));
            }
        }
        m_servers.clear();
        m_nCandidates = 0;
        m_nFailures = 0;
        // The winner is not among the others, so it keeps running while they are cancelled and
        // stopped.
        DropServers(others);
        // The old processor's requests get their outcomes here: nothing of
        // this object is touched after it.
        ReplaceCSProcessor(pProcessor);
        IMLog(4, kModule, "Exit OnPingResut!");
        return;
    }
    MarkFailed(*s);
    // True at most once per loss: the flag set below keeps later failures from reporting it again.
    bAllFail = !m_bAllFailReported && EverythingFailed();
    if (bAllFail) m_bAllFailReported = true;
    IMLog(4, kModule, "Exit OnPingResut! with  bSuccess = [%d] bAllFail = [%d]", 0, bAllFail ? 1 : 0);
}

// A port given explicitly wins over the connect type. Port 0 with type 1 gives 443 and with type 0
// gives 8000; for other types the result is false and out is left unchanged.
bool CMutilPing::RedirectPort(uint16_t wPort, uint16_t wConnectType, uint16_t& out) {
    if (wPort != 0) {
        out = wPort;
        return true;
    }
    if (wConnectType == 1) {
        out = 443;
        return true;
    }
    if (wConnectType == 0) {
        out = 8000;
        return true;
    }
    return false;
}

bool CMutilPing::Redirect(CZRCSProcessor* pProcessor, st_ping* pPing, uint32_t dwIPStored, uint16_t wPort) {
    IM_CORE_THREAD_ONLY();
    Server* s = m_bDecided ? nullptr : Find(pProcessor);
    if (!s || !pPing || s->cState != kPinged) return false;
    in_addr ia{};
    // Assigned without swapping: the value must already have its bytes in network order, as
    // inet_ntop expects.
    ia.s_addr = dwIPStored;
    char text[INET_ADDRSTRLEN] = {};
    if (dwIPStored == 0 || wPort == 0 || !::inet_ntop(AF_INET, &ia, text, sizeof text)) {
        MarkFailed(*s);
        if (EverythingFailed()) ScheduleLostReport();
        return false;
    }
    // A processor pointed elsewhere would still send on its old connection
    // until the new one is up; a fresh one takes the candidate's place.
    IZRNetSendSink* safe = m_pSink ? m_pSink->GetSafeSink() : nullptr;
    // Cancelled before the stop, so that leaving the old server is not reported to the sink as the
    // loss of this ping.
    if (safe) pProcessor->CancelBySink(safe);
    pProcessor->Stop(1);
    // Deletion waits for the timer, as this may run inside a callback of the very processor being
    // replaced.
    m_retired.push_back(pProcessor);
    ctimer_set(0, this, kTimerRetire, true);
    auto* fresh = new CZRCSProcessor(int(s->dwProtocol));
    s->pProcessor = fresh;
    fresh->SetServer(text, wPort);
    const tag_client_identity& id = GetClientIdentity();
    fresh->SetSession(pPing->tlv24.dwUin, id.wVersion, id.dwPubno, tag_st_buf());
    fresh->Start();
    pPing->wSeq = uint16_t(GetRandom());
    // The candidate holds one reference to its last ping. When the same ping is sent again that
    // reference already exists and must not be taken twice.
    if (s->pLastPing != pPing) {
        pPing->AddRefRdLock();
        if (s->pLastPing) s->pLastPing->UnlockRelease();
        s->pLastPing = pPing;
    }
    IMLog(4, kModule, "Start Send Pingpack!");
    if (!fresh->SendData(pPing, m_pCodec, m_pSink)) {
        IMLog(1, kModule, "Send Pingpack Fail");
        // The state is still kPinged here, so this failure is counted and can complete the loss of
        // all candidates.
        MarkFailed(*s);
        if (EverythingFailed()) ScheduleLostReport();
        return false;
    }
    return true;
}

// The list is swapped out before the loop, so nothing is handed over twice. A processor that now
// serves the engine is left alone.
void CMutilPing::DeleteRetired() {
    std::vector<CZRCSProcessor*> retired;
    retired.swap(m_retired);
    for (CZRCSProcessor* p : retired)
        if (p != GetCSProcessor()) DeleteCSProcessorSoon(p);
}

// The sink is cancelled before each stop, so dropped candidates do not reach it as failures. The
// engine's own processor is never deleted here, though it is stopped if it is in the list.
void CMutilPing::DropServers(std::vector<Server>& servers) {
    IZRNetSendSink* safe = m_pSink ? m_pSink->GetSafeSink() : nullptr;
    for (Server& s : servers) {
        if (s.pLastPing) s.pLastPing->UnlockRelease();
        s.pLastPing = nullptr;
        if (!s.pProcessor) continue;
        if (safe) s.pProcessor->CancelBySink(safe);
        if (s.pProcessor->IsRunning()) s.pProcessor->Stop(1);
        if (s.pProcessor != GetCSProcessor()) DeleteCSProcessorSoon(s.pProcessor);
        s.pProcessor = nullptr;
    }
    servers.clear();
}
