#pragma once
// The candidate CS servers and the race between them: the server file
// "IPConfig.cfg", the built-in server list and the fallback server (both
// deployment settings), and CMutilPing, which pings every candidate at once
// and installs the first that answers well as the engine's CS processor.
// Core thread only (the settings may be set from any thread).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/records.h"
#include "engine/core/msgqueue.h"
#include "engine/net/cscodec.h"
#include "engine/net/netsendsink.h"

class CZRCSProcessor;
struct st_ping;

// ---- settings ----

// One entry of the built-in server table: 28 bytes.
struct tag_server_entry {
    char szHost[20];  // zero-terminated, at most 19 characters
    uint16_t wPort;
    uint16_t wUnused;
    uint32_t dwProtocol;  // 6 TCP, 17 UDP
};
static_assert(sizeof(tag_server_entry) == 28, "entries of the built-in table are 28 bytes");

// The built-in table, ending at an entry with an empty host. Its defaults are
// documentation addresses that reach no server.
std::vector<tag_server_entry> GetBuiltinServerList();
// Replaces the table with the entries before the first empty host; null
// restores the defaults.
void SetBuiltinServerList(const tag_server_entry* table);
// Builds an entry (the host is cut to 19 characters).
tag_server_entry MakeServerEntry(const char* host, uint16_t port, uint32_t protocol);

// The fallback server: a dotted IPv4 address tried on two TCP ports.
struct tag_fallback_server {
    char szAddr[20];
    uint16_t wPort1;
    uint16_t wPort2;
};
tag_fallback_server GetFallbackServer();
// Null restores the default (a documentation address, ports 80 and 443).
void SetFallbackServer(const char* addr, uint16_t port1 = 80, uint16_t port2 = 443);

// ---- "IPConfig.cfg" ----

constexpr const char* kIPConfigFileName = "IPConfig.cfg";

struct tag_ipconfig_entry {
    std::string strHost;
    uint16_t wPort = 0;
    uint32_t dwProtocol = 0;
};

// Reads records of three lines (host of at least 7 characters; port 1 to
// 65535, decimal or 0x hexadecimal; protocol 6 or 17) until the end of the
// file, skipping records that break a rule. A line end of "\n" or "\r\n" is
// removed from the host.
void ReadIPConfig(FILE* fp, std::vector<tag_ipconfig_entry>& out);
// False when the file does not open.
bool ReadIPConfigFile(const char* utf8Path, std::vector<tag_ipconfig_entry>& out);

// ---- the race ----

class CMutilPing : public CTimerSinkSafe {
public:
    static constexpr uint32_t kTimerNextRound = 164;
    static constexpr uint32_t kNextRoundMs = 2000;
    // A one-shot of 0 ms that reports, through the sink, a round that can
    // never get an answer.
    static constexpr uint32_t kTimerReportLost = 165;
    // A one-shot of 0 ms that deletes the processors replaced by redirects.
    static constexpr uint32_t kTimerRetire = 166;
    // Longest host text a processor keeps.
    static constexpr size_t kMaxHostLen = 49;

    // The codec writes and reads the pings; the sink gets their replies and
    // time-outs and hands each to OnPingResut.
    CMutilPing(IZRCmdCodec* pPingCodec, IZRNetSendSink* pSink);
    ~CMutilPing() override;
    CMutilPing(const CMutilPing&) = delete;
    CMutilPing& operator=(const CMutilPing&) = delete;

    // False for a server already listed (same host text, port and protocol)
    // and for one that cannot be used (empty or overlong host, port 0,
    // protocol other than 6 and 17).
    bool AddServer(const tag_st_stru16& host, uint16_t port, uint32_t protocol);
    // Adds the servers of "IPConfig.cfg" in the base folder, or of the
    // built-in list when the file does not open. True when the file was read.
    bool LoadServers();

    // Pings every listed server not yet pinged whose protocol passes the
    // filter (0 = any). True when a ping went out or a later round is armed;
    // false when nothing was sent (the caller then reports the failure).
    bool StartPing(uint32_t uin, uint32_t filter);
    // One ping outcome. A success installs the processor as the engine's and
    // drops every other candidate. bAllFail is true exactly once: when every
    // pinged server has failed and no later round is armed.
    void OnPingResut(CZRCSProcessor* pProcessor, bool bSuccess, bool& bAllFail);
    void MakeRandom();
    void OnTimer(uint32_t dwTimerId) override;

    // The candidate that a ping carrying this user value went to; null when
    // it is gone.
    CZRCSProcessor* FindProcessor(uint64_t u64UserValue) const;
    // Points a candidate whose ping was answered with a redirect at the new
    // server (address as stored) and sends the same ping again with a new
    // sequence, on a fresh processor that keeps the candidate's place (the
    // answered one is in the middle of its own callback; it is deleted on a
    // later pass). False when the candidate is unknown or nothing could be
    // sent; the failure then reaches the sink as the ping's time-out.
    bool Redirect(CZRCSProcessor* pProcessor, st_ping* pPing, uint32_t dwIPStored, uint16_t wPort);
    // A redirect port of 0 takes the connect type's port: 1 gives 443, 0
    // gives 8000; false for other types.
    static bool RedirectPort(uint16_t wPort, uint16_t wConnectType, uint16_t& out);

    size_t GetServerCount() const { return m_servers.size(); }
    CZRCSProcessor* GetServerAt(size_t i) const { return i < m_servers.size() ? m_servers[i].pProcessor : nullptr; }
    uint32_t GetProtocolMask() const { return m_dwProtocolMask; }
    size_t GetCandidateCount() const { return m_nCandidates; }
    size_t GetFailureCount() const { return m_nFailures; }
    bool IsRoundArmed() const { return m_bRoundArmed; }
    bool IsPinged(const CZRCSProcessor* p) const;

private:
    enum : uint8_t { kNotPinged = 0, kPinged = 1, kFailed = 2 };
    struct Server {
        CZRCSProcessor* pProcessor = nullptr;
        uint64_t u64Id = 0;
        std::u16string strHost;
        uint16_t wPort = 0;
        uint32_t dwProtocol = 0;
        uint8_t cState = kNotPinged;
        st_ping* pLastPing = nullptr;  // a reference of ours
    };

    Server* Find(const CZRCSProcessor* p);
    const Server* Find(const CZRCSProcessor* p) const;
    bool SendPing(Server& s, uint32_t uin, const uint8_t key[16]);
    void MarkFailed(Server& s);
    bool EverythingFailed() const;
    // Drops the candidates without callbacks; the engine's processor is kept.
    void DropServers(std::vector<Server>& servers);
    void ScheduleLostReport();
    void DeleteRetired();

    IZRCmdCodec* m_pCodec;
    IZRNetSendSink* m_pSink;
    std::vector<Server> m_servers;
    std::vector<CZRCSProcessor*> m_retired;
    size_t m_nCandidates = 0;
    size_t m_nFailures = 0;
    uint32_t m_dwProtocolMask = 0;
    uint32_t m_dwSavedUin = 0;
    bool m_bRoundArmed = false;
    bool m_bAllFailReported = false;
    bool m_bDecided = false;
};
