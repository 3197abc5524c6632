#pragma once
// The sign-in side of the loopback service's CS server: the stateless ping
// and login (password and ticket), keep-alive hello and logout, status
// change, the paged uin list, sealing and unsealing of message-database keys,
// and the kick-out system message. Requests are checked as a real server
// checks them: the outer body under the key sent in front of it, the A1 block
// under the account's salted key, the inner pack under the inner key (or the
// ticket key), and everything after sign-in under the session key.
//
// Control commands (the words after "signin"; each answers one line):
//   ping ok | ping redirect IP PORT [TYPE] | ping error CODE [TEXT] | ping result N
//   login auto | login redirect IP PORT [TYPE] | login error CODE [TEXT]
//         | login validate ANSWER [TEXT] | login result N [TEXT]
//   ticket auto | ticket error CODE [TEXT] | ticket result N
//   hello auto | hello interval SECONDS | hello tickout | hello result N
//   status accept | status result N
//   uinlist auto | uinlist result N | uinlist pagesize N | uinlist version SEQ TIME
//   seal auto | seal result N | seal keylen N | seal cut
//   minversion N          versions below N are refused (server code 9)
//   kickold on|off        a new sign-in kicks out the account's older sessions
//   delay CMD MS          answers to CMD leave MS milliseconds late (0 = at once)
//   release               "ok N": the N answers still held back leave now
//   kickout UIN [kind=K] [text=T] [cmd=23|206] [twice]
//   online UIN            "ok N": signed-in sessions of the account
//   last CMD              "ok key=value ...": what the last request of CMD carried
//   reset                 every mode back to its default
// Texts are one word; "_" stands for a blank.
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/localsvc/accounts.h"
#include "tools/localsvc/cs_server.h"
#include "tools/localsvc/svcloop.h"

namespace localsvc {

class SigninServer : public CsModule {
public:
    SigninServer(SvcLoop& loop, CsServer& cs, ServiceConfig config);
    ~SigninServer() override;
    SigninServer(const SigninServer&) = delete;
    SigninServer& operator=(const SigninServer&) = delete;

    // CsModule (loop thread)
    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;
    void OnSessionClosed(int session) override;

    std::string Control(const std::vector<std::string>& args);

    // The service's seal of a 16-byte key for an account, and its inverse
    // (false for bytes this service did not seal for that account).
    Bytes SealKey(uint32_t uin, const Bytes& plain) const;
    bool UnsealKey(uint32_t uin, const Bytes& sealed, Bytes& plain) const;
    // The session key a signed-in session was given (for the other modules).
    bool SessionKey(int session, Key16& out) const {
        auto it = m_sessions.find(session);
        if (it == m_sessions.end() || it->second.key.size() != 16) return false;
        out = it->second.key;
        return true;
    }
    // The account of a session that is signed in (not logged out or kicked out).
    bool SessionUin(int session, uint32_t& out) const {
        auto it = m_sessions.find(session);
        if (it == m_sessions.end() || !it->second.online || it->second.kicked) return false;
        out = it->second.uin;
        return true;
    }
    // The status the account's latest signed-in session gave at sign-in or
    // with its last accepted command 13; false when none is signed in.
    bool AccountStatus(uint32_t uin, uint8_t& out) const {
        bool found = false;
        for (const auto& [id, st] : m_sessions)
            if (st.uin == uin && st.online && !st.kicked && st.key.size() == 16) {
                out = st.status;
                found = true;
            }
        return found;
    }
    // Called with the account after one of its sessions changed its status
    // (command 13) or logged out.
    void SetStatusHook(std::function<void(uint32_t uin)> hook) { m_statusHook = std::move(hook); }
    // The signed-in sessions of an account.
    std::vector<int> SessionsOf(uint32_t uin) const {
        std::vector<int> out;
        for (const auto& [id, st] : m_sessions)
            if (st.uin == uin && st.online && !st.kicked && st.key.size() == 16) out.push_back(id);
        return out;
    }

private:
    struct SessionState {
        uint32_t uin = 0;
        Key16 key;  // the session key, empty before sign-in
        bool online = false;
        bool kicked = false;
        uint8_t status = 0;
    };
    struct Modes {
        int ping = 0;  // 0 ok, 1 redirect, 2 error, 3 result
        int login = 0;  // 0 auto, 1 redirect, 2 error, 3 validate, 4 result
        int ticket = 0;  // 0 auto, 2 error, 4 result
        uint32_t redirectIp = 0;  // as stored
        uint16_t redirectPort = 0;
        uint16_t connectType = 0;
        uint32_t loginRedirectIp = 0;
        uint16_t loginRedirectPort = 0;
        uint16_t loginConnectType = 0;
        uint16_t pingCode = 0, loginCode = 0, ticketCode = 0;
        uint8_t pingResult = 0, loginResult = 0, ticketResult = 0;
        std::string pingText, loginText, ticketText, validateAnswer, validateText;
        int hello = 0;  // 0 auto, 1 tick out, 2 result
        uint8_t helloResult = 0;
        int helloInterval = -1;  // -1: the configured one
        uint8_t statusResult = 0x30;
        int uinList = 0;  // 0 auto, 1 result
        uint8_t uinListResult = 0;
        int seal = 0;  // 0 auto, 1 result, 2 key length, 3 cut short
        uint8_t sealResult = 0;
        uint32_t sealKeyLen = 0;
        uint32_t minVersion = 0;
        bool kickOld = false;
        std::map<uint16_t, uint32_t> delayMs;
    };

    bool OpenClearKeyBody(const ClientPacket& cp, Key16& k0, std::vector<std::pair<uint16_t, Bytes>>& list);
    void OnPing(int session, const ClientPacket& cp, uint32_t faults);
    void OnLogin(int session, const ClientPacket& cp, uint32_t faults);
    void OnTicketLogin(int session, const ClientPacket& cp, uint32_t faults, const Key16& k0,
                       const std::map<uint16_t, Bytes>& tlvs);
    void OnSessionCmd(int session, const ClientPacket& cp, uint32_t faults);
    bool Kickout(int session, uint8_t kind, const std::string& text, uint16_t cmd, bool twice);

    // Answers now, or later when a delay is set for the command.
    void Answer(int session, const ClientPacket& cp, const Bytes& plain, const Key16& key, uint32_t faults);
    void Later(uint32_t ms, std::function<void()> fn);
    void DelayLoop();
    size_t ReleaseHeld();

    Key16 DerivedKey(const char* label, uint32_t uin = 0) const;
    Bytes MakeToken(const sockaddr_in& peer, uint32_t uin) const;
    bool TokenValid(const Bytes& token) const;
    Bytes MakeST(uint32_t uin, const Key16& ticketKey) const;
    bool OpenST(const Bytes& st, uint32_t& uin, Key16& ticketKey) const;
    Bytes MakeTGT(uint32_t uin) const;
    bool OpenTGT(const Bytes& tgt, uint32_t& uin) const;
    Bytes ComputerId(uint32_t uin) const;
    void SignIn(int session, uint32_t uin, const Key16& key, uint8_t status);

    SvcLoop& m_loop;
    CsServer& m_cs;
    ServiceConfig m_cfg;
    Modes m_modes;
    uint32_t m_instance;
    uint32_t m_sysMsgSeq = 1;
    std::map<int, SessionState> m_sessions;
    std::map<uint16_t, std::string> m_last;
    uint32_t m_malformed = 0;
    std::function<void(uint32_t)> m_statusHook;

    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::mutex m_delayLock;
    std::condition_variable m_delayCv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_due;
    bool m_quit = false;
    std::thread m_delayThread;
};

}  // namespace localsvc
