#pragma once
// The client/server (CS) server of the loopback service: TCP and UDP on
// 127.0.0.1, one session per connection (or per UDP peer), enciphered and
// compressed bodies, an echo command, pushes with their acknowledgements,
// and scripted faults for tests.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/localsvc/svcloop.h"
#include "tools/localsvc/svcpacket.h"

namespace localsvc {

// Test command: the reply's body is the request's plain body.
constexpr uint16_t kCmdEcho = 0x7E01;

// Faults applied to replies (a set of bits; several may be combined).
enum : uint32_t {
    kFaultSilent = 1 << 0,    // record the request, answer nothing
    kFaultClose = 1 << 1,     // close the connection instead of answering
    kFaultError = 1 << 2,     // answer with the error flag
    kFaultGzip = 1 << 3,      // compress the body as gzip
    kFaultPkzip = 1 << 4,     // compress as a PKZIP entry (deflate)
    kFaultPkStored = 1 << 5,  // a PKZIP entry, stored
    kFaultTwice = 1 << 6,     // send the reply twice
    kFaultOtherUin = 1 << 7,  // put another account number in the reply
    kFaultSlow = 1 << 8,      // a length prefix of 65,535, then one byte every 50 ms for ever
    kFaultStall = 1 << 9,     // a length prefix of 65,535 and nothing after it
    kFaultOtherKey = 1 << 10, // seal the reply with a key no session has
    kFaultNoRead = 1 << 11,   // stop reading the connection (nothing is answered)
};
// Parses "none" or a comma list of silent, close, error, gzip, pkzip,
// pkzip-stored, twice, otheruin, slow, stall, otherkey, noread.
bool ParseFaults(const std::string& list, uint32_t& out);

// A server module that answers commands beside the echo (loop thread).
class CsModule {
public:
    virtual ~CsModule() = default;
    // A request of a session; the faults that apply to its command come along
    // (silent and close are handled before). False when the module does not
    // know the command.
    virtual bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) = 0;
    virtual void OnSessionClosed(int session) {}
    // A session acknowledged a push sent to it (same command and sequence).
    virtual void OnPushAcked(int session, uint16_t cmd, uint16_t seq) {}
};

class CsServer {
public:
    // What one connection or peer may cost the service.
    struct Limits {
        size_t maxOut = 1u << 20;       // bytes waiting to go out; a connection further behind is closed
        uint32_t idleMs = 300000;       // a TCP connection with no input for this long is closed
        uint32_t udpIdleMs = 300000;    // a UDP peer silent for this long is forgotten
        uint32_t acceptPauseMs = 250;   // accepting pauses this long at the descriptor limit
    };
    struct Stats {
        uint32_t overruns = 0;       // connections closed for falling behind
        uint32_t idleClosed = 0;     // connections closed or peers forgotten for silence
        uint32_t refused = 0;        // packets not sent: too long for the frame
        uint32_t acceptPauses = 0;   // times accepting paused at the descriptor limit
    };

    struct Record {
        int session = 0;
        uint16_t cmd = 0;
        uint16_t seq = 0;
        uint32_t uin = 0;
        bool ext = false;
        int key = -1;  // index of the key that deciphered the body, -1 for plain
        Bytes body;    // plain body
    };

    explicit CsServer(SvcLoop& loop);
    ~CsServer();

    // Binds both ports (0 picks a free one); false when either fails.
    bool Start(uint16_t tcpPort, uint16_t udpPort);
    void Stop();
    uint16_t TcpPort() const { return m_tcpPort; }
    uint16_t UdpPort() const { return m_udpPort; }

    // Loop thread (or before Run).
    void SetKey(const Key16& key) { m_keys[0] = key; }
    void SetFaults(uint32_t faults, std::optional<uint16_t> cmd) {
        m_faults = faults;
        m_faultCmd = cmd;
    }
    void SetHeaderRule(HeaderRule rule) { m_rule = rule; }
    void SetModule(CsModule* module) { m_module = module; }
    // Further modules, asked in the order added after the one set above
    // declines a command; every module hears of a closed session.
    void AddModule(CsModule* module) { m_modules.push_back(module); }
    void RemoveModule(CsModule* module) { std::erase(m_modules, module); }
    void SetLimits(const Limits& limits) { m_limits = limits; }
    const Stats& GetStats() const { return m_stats; }
    size_t SessionCount() const { return m_tcp.size() + m_udpSessions.size(); }
    // Time spent taking packets apart and answering them (any thread may read it).
    uint64_t WorkNanos() const { return m_workNs.load(std::memory_order_relaxed); }
    uint64_t PacketCount() const { return m_packets.load(std::memory_order_relaxed); }

    // Answers a request of a session with a plain body enciphered with the
    // key (empty: sent plain), with the reply faults (error, compression,
    // twice, other uin). False when the session is gone.
    bool Reply(int session, const ClientPacket& request, const Bytes& plain, const Key16& key, uint32_t faults);
    // Pushes to a session under the key; the acknowledgement is recorded.
    bool PushTo(int session, uint16_t cmd, const Bytes& plain, const Key16& key, bool twice, uint16_t& seq);
    // The session's peer address.
    bool PeerOf(int session, sockaddr_in& out);

    // One control command (the words after "cs"); returns one line, "ok ..." or "err ...".
    std::string Control(const std::vector<std::string>& args);

private:
    struct Session {
        int id = 0;
        bool tcp = true;
        int fd = -1;
        sockaddr_in peer{};
        Bytes in;
        Bytes out;
        bool known = false;
        uint32_t uin = 0;
        bool ext = false;
        uint16_t pushSeq = 0x100;
        std::multiset<uint32_t> pushes;  // cmd | seq << 16, once per copy sent and not yet acknowledged
        uint64_t lastInMs = 0;
        bool closing = false;  // fell behind: nothing more goes out, closed at the next turn
        bool noRead = false;   // the noread fault: its input is left unread
    };

    void OnAccept();
    void OnTcp(int fd, short revents);
    void OnUdp();
    void CloseSession(int fd);
    void OnPacket(Session& s, const uint8_t* p, size_t n);
    // False when nothing can go to the session any more.
    bool SendTo(Session& s, const Bytes& packet);
    void Trickle(int fd, int id);
    void Sweep();
    void PauseAccept();
    void Flush(Session& s);
    bool Push(Session& s, uint16_t cmd, const Bytes& plain, bool twice, Zip zip, uint16_t& seq, const Key16& key);
    // The packet, or false (counted) when it does not fit the frame.
    bool Frame(const ServerPacket& sp, bool withPrefix, Bytes& out);
    void SendReply(Session& s, const ClientPacket& cp, const Bytes& plain, const Key16* key, uint32_t faults);
    Session* FindSession(int id);
    std::string ListRecords(const std::vector<Record>& list, std::optional<uint16_t> cmd) const;

    SvcLoop& m_loop;
    int m_listen = -1;
    int m_udp = -1;
    uint16_t m_tcpPort = 0;
    uint16_t m_udpPort = 0;
    int m_nextId = 1;
    std::map<int, Session> m_tcp;               // by descriptor
    std::map<uint64_t, Session> m_udpSessions;  // by peer address and port
    // m_keys[0] is the session key; more keys are tried after it.
    std::vector<Key16> m_keys{Key16{}};
    uint32_t m_faults = 0;
    std::optional<uint16_t> m_faultCmd;
    HeaderRule m_rule = HeaderRule::kAuto;
    std::vector<Record> m_received;
    std::vector<Record> m_acks;
    uint32_t m_malformed = 0;
    CsModule* m_module = nullptr;
    std::vector<CsModule*> m_modules;
    Limits m_limits;
    Stats m_stats;
    bool m_sweeping = false;
    std::atomic<uint64_t> m_workNs{0};
    std::atomic<uint64_t> m_packets{0};
};

}  // namespace localsvc
