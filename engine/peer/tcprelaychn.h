#pragma once
// CTCPRelayChannel: carries one long-connection session through a relay
// server over TCP, on a thread of its own (CZRTCPThread). The applying side
// asks one of the configured relay servers for a room, tells the peer where
// it is (CC 75) and waits for the server's push; the joining side opens the
// room it was told. Then each packet goes in one relay data packet, framed
// by the direct header (command, sequence, sub-command) unless the service
// is 4000; hire / re-hire / close keep the two ends in step.
//
// The sink hears OnConnect (once, success or not), then OnClose at most
// once; OnChannelEvent and OnRecv only while the room is open. All on the
// channel's thread. Log modules "SvrRelayChn" and "TCPDirCnnCodec".
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/net/tcpthread.h"
#include "engine/peer/longcnnchn.h"
#include "engine/peer/tcprelay_codec.h"

// Where the applying side goes, and which rooms the joining side may enter.
struct tagTcpRelayConfig {
    std::string strHost1 = "tcprelay1.camvale.invalid";
    std::string strHost2 = "tcprelay2.camvale.invalid";
    uint16_t wPort = 443;
    // Further relay addresses (network order) a room may lie on.
    std::vector<uint32_t> extraRooms;
};
void SetTcpRelayConfig(const tagTcpRelayConfig& cfg);
tagTcpRelayConfig GetTcpRelayConfig();

// Bytes that grow without being set first: a packet is built in them in place.
template <class T>
struct CUninitAllocator : std::allocator<T> {
    using value_type = T;
    CUninitAllocator() = default;
    template <class U>
    CUninitAllocator(const CUninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const CUninitAllocator<U>&) const noexcept {
        return true;
    }
};
using OutBytes = std::vector<uint8_t, CUninitAllocator<uint8_t>>;

class CTCPRelayChannel final : public CZRTCPThread, public CLongCnnChn {
public:
    static constexpr uint32_t kNoDataTimeOutMs = 15000;
    static constexpr uint32_t kConnectTimeOutMs = 6000;
    static constexpr uint32_t kMaxRedirects = 3;
    // Bytes kept for a later write event before Send refuses.
    static constexpr uint32_t kMaxPendingOut = 64 * 1024;
    // Bytes gathered inside one handler before they are written.
    static constexpr uint32_t kBatchBytes = 32 * 1024;
    static constexpr uint16_t kCmdChannel = 39;
    static constexpr uint32_t kNoDirHeadService = 4000;

    CTCPRelayChannel();
    ~CTCPRelayChannel() override;

    bool Init(const tagLongCnnChnParam& param);
    void SetSignature(const tag_st_buf& sig) { m_signature = sig; }
    void SetRelayKey(const tag_st_buf& key) { m_relayKey = key; }
    // False (and OnConnect(false) reported) when the thread does not start.
    bool Start(CLongCnnChnSink* pSink);

    // CLongCnnChn
    uint32_t GetKind() const override { return LONGCNN_CHN_KIND_TCP_RELAY; }
    void SetSink(CLongCnnChnSink* pSink) override { m_pSink = pSink; }
    bool Send(tagLongCnnSendParam& param, const uint8_t* pData, uint32_t dwLen) override;
    bool SetFlags(uint8_t cWatchRead, uint8_t cWatchWrite) override;

    bool IsRoomOpen() const { return m_bRoomOpen.load(); }
    bool IsWithoutDirHead() const { return m_bWithoutDirHead; }
    uint16_t WaitforCmd() const { return m_wWaitforCmd.load(); }

    // Test seams: the handlers, driven without a socket.
    void TestRecvPacket(const uint8_t* p, uint32_t n) { OnRecvPacket(p, n); }
    void TestSetRoom(uint32_t dwRoomNo, bool bOpen) {
        m_dwRoomNo = dwRoomNo;
        m_bRoomOpen = bOpen;
    }
    void TestSetWaitfor(uint16_t wCmd) { m_wWaitforCmd = wCmd; }
    using TestWire = void (*)(void* ctx, const uint8_t* p, uint32_t n);
    // Every relay packet the channel sends goes here instead of a socket.
    void TestSetWire(TestWire fn, void* ctx) {
        m_testWire = fn;
        m_testCtx = ctx;
    }

protected:
    uint32_t Run() override;
    void OnThreadConnect(bool bSuccess) override;
    void OnThreadSend() override;
    void OnThreadRecv(uint32_t dwPending) override;
    void OnThreadTCPClose() override;
    bool OnThreadTCPNoRecvDataTimeOut() override;

private:
    // Whether the room address of a join lies on a configured relay.
    bool RoomAllowed() const;
    bool UseFallbackHost();
    void OnRecvPacket(const uint8_t* p, uint32_t n);
    void ProcessReApplyRoom(const tagRelaySvrView& pk);
    void ProcessReOpenRoom(const tagRelaySvrView& pk);
    void ProcessServerPush(const tagRelaySvrView& pk);
    void ProcessFlowControl(const tagRelaySvrView& pk);
    void OnRecvData(const tagRelaySvrView& pk);
    void OnDirectPacket(const uint8_t* p, uint32_t n);
    void Deliver(const tagLongCnnRecvInfo& info, const uint8_t* p, uint32_t n);
    bool SendAutoReply(uint16_t wCmd, uint16_t wSeq, uint8_t cSubCmd);
    bool SendHire();
    bool SendReHire();
    bool SendChannelCmd(uint8_t cSubCmd, const uint8_t* body, uint32_t n);
    bool SendRelayPacket(uint16_t wCmd, const Bytes8& body);
    // Room for a packet of n bytes built in place (under m_sendLock): the
    // end of what gathers for one write inside a handler on the channel's
    // thread, else m_txPacket, which EndPacket hands to WriteOut. Null when
    // WriteOut would refuse the bytes.
    uint8_t* BeginPacket(uint32_t n, bool& bGathered);
    // Inside a handler on the channel's thread: writes gather in m_out.
    bool Gathering() const;
    // Room for n more gathered bytes at m_out's end; null when refused.
    uint8_t* GatherRoom(uint32_t n);
    bool EndPacket(const uint8_t* p, uint32_t n, bool bGathered);
    // Writes what the socket takes now, keeping the rest; under m_sendLock.
    // Inside a handler on the channel's thread the bytes gather in m_out and
    // go in one write when the handler returns (or once kBatchBytes gathered).
    bool WriteOut(const uint8_t* p, uint32_t n);
    bool FlushOut();
    size_t OutPending() const { return m_out.size() - m_outOff; }
    void ClearOut() {
        m_out.clear();
        m_outOff = 0;
        m_checksLater.clear();
    }
    void BeginBatch();
    // Writes what gathered; true when bytes went out or still wait.
    bool EndBatch();
    void OpenRoom();
    void CloseChannelSocket();
    void ReportConnect(bool bSuccess);
    void ReportClose();
    uint32_t SessionId() const { return m_param.dwSessionId; }
    bool OldPeer() const { return m_param.wPeerLongCnnVer < 200; }

    tagLongCnnChnParam m_param;
    // Owned by the long connection, which outlives it: CLongConnection holds
    // this channel in its session (a unique_ptr) and destroys the session
    // before itself, and this destructor ends the channel's thread, from
    // which every later sink call comes, before it returns (asserted). Not a
    // counted wrap: the sink's faces share one call lock, and the core
    // thread destroys a session from inside its own queued message while
    // this thread may be entering the sink.
    CLongCnnChnSink* m_pSink = nullptr;
    tag_st_buf m_signature;
    tag_st_buf m_relayKey;
    std::string m_strFallback;
    uint32_t m_dwRedirects = 0;
    std::atomic<uint32_t> m_dwRoomNo{0};
    std::atomic<uint16_t> m_wWaitforCmd{0};
    std::atomic<bool> m_bRoomOpen{false};
    // The write flag the long connection's user asked for (SetFlags).
    std::atomic<bool> m_bUserWrite{false};
    bool m_bWithoutDirHead = false;
    // Set once the outcome was told: OnConnect(false) or OnClose end it.
    std::atomic<bool> m_bConnectTold{false};
    std::atomic<bool> m_bEnded{false};
    // Relay stream being framed: the first m_rxLen bytes of m_rx.
    OutBytes m_rx;
    size_t m_rxLen = 0;
    // Direct packet being collected from several data packets.
    Bytes8 m_dirBuf;
    uint32_t m_dwDirAnnounced = 0;
    // Serialises writes and the socket's close.
    std::recursive_mutex m_sendLock;
    // Bytes not yet taken by the socket: m_out from m_outOff on.
    OutBytes m_out;
    size_t m_outOff = 0;
    // Data packets gathered in m_out whose check values are written, all
    // together, before m_out's bytes go to the socket.
    std::vector<tagRelayCheckLater> m_checksLater;
    // A data packet built outside m_out, kept with its room (under
    // m_sendLock): a send allocates nothing once it has grown.
    OutBytes m_txPacket;
    bool m_bBatching = false;
    std::thread::id m_batchThread;
    bool m_bBatchWrote = false;
    TestWire m_testWire = nullptr;
    void* m_testCtx = nullptr;
    // Threads inside Run (the destructor checks none is left).
    std::atomic<int> m_nInRun{0};
};
