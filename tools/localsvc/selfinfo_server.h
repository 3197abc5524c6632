#pragma once
// The self-information side of the loopback service's CS server: setting the
// long nickname (command 103, sub-command 129; other sub-commands of 103 go
// on to the next module), service signatures (209), recent contacts (345:
// update-all 6, roaming 2, delete 3, clear 4), the report strategy (184) and
// the reports (185, whose CRC-32 is checked). Requests are read and answered
// under the session key that the sign-in gave the session; before sign-in
// they are dropped.
//
// Control commands (the words after "selfinfo"; each answers one line):
//   lnick UIN                  "ok TEXT": the account's long nickname ("err none" when never set)
//   lnick result N|auto        answer every set with result N (auto: 0 and store it)
//   sig result N|auto          result byte of the 209 answers
//   sig extra HEX|-            entries put in front of the signatures (types to skip)
//   sig omit 4|17|none         leave that type out of the answers
//   sig last17                 "ok HEX": the type-17 signature last handed out
//   sig last4                  "ok KEYHEX SECONDHEX": the type-4 key and buffer last handed out
//   recent add UIN KIND CONTACT TIME [B1 B2]   an entry of the account's list (wire kind = KIND - 1)
//   recent roam UIN on|off     the account's roaming switch (starts on)
//   recent seq UIN SEQ         the account's list sequence (starts at 1)
//   recent show UIN            "ok seq=N roam=on|off KIND:CONTACT:TIME ..."
//   recent result SUB N|auto   answer the sub-command with result N (and nothing after it)
//   strategy MINUTES FLAGS|-   the strategy answered to 184 (real-time flags in hex)
//   reports                    "ok N SUB:KIND:LEN:ok|bad ..." of the reports received
//   report last                "ok HEX": the payload of the last report
//   report N                   "ok UIN HEX": the account that sent the Nth report (from 0) and its payload
//   body CMD                   "ok HEX": the plain body of the last request of CMD ("-" when empty)
//   reset                      every mode back to its default
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/localsvc/cs_server.h"

namespace localsvc {

constexpr uint16_t kCmdLongNickname = 103;
constexpr uint16_t kCmdGetSignature = 209;
constexpr uint16_t kCmdRecentComm = 345;
constexpr uint16_t kCmdReportStrategy = 184;
constexpr uint16_t kCmdDataReport = 185;

class SelfInfoServer : public CsModule {
public:
    // The session key of a session; false before its sign-in.
    using KeyLookup = std::function<bool(int session, Key16& key)>;

    explicit SelfInfoServer(CsServer& cs, KeyLookup keys);
    SelfInfoServer(const SelfInfoServer&) = delete;
    SelfInfoServer& operator=(const SelfInfoServer&) = delete;

    bool OnRequest(int session, const ClientPacket& packet, uint32_t faults) override;

    std::string Control(const std::vector<std::string>& args);

    // The account's long nickname (UTF-8) and its sequence, for the other modules.
    const std::string* LongNickname(uint32_t uin, uint32_t* seq = nullptr) const;

    // Told of every type-4 key and signature handed out (the TCP relay checks them).
    using Type4Hook = std::function<void(uint32_t uin, const Bytes& key, const Bytes& signature)>;
    void SetType4Hook(Type4Hook hook) { m_type4Hook = std::move(hook); }

    // A report body as the client frames it: false when its length or CRC-32 is wrong.
    struct Report {
        uint8_t sub = 0;
        uint16_t kind = 0;  // sub-command 18: report kind; 19: real-time type
        Bytes payload;
        uint32_t uin = 0;  // the account that sent it
        bool crcOk = false;
    };
    static bool ParseReport(const Bytes& body, Report& out);

private:
    struct RecentEntry {
        uint8_t wireKind = 0;
        uint8_t b1 = 0, b2 = 0;
        uint32_t uin = 0;
        uint32_t time = 0;
    };
    struct RecentList {
        uint32_t seq = 1;
        bool roamOff = false;
        std::vector<RecentEntry> entries;
    };
    struct Nick {
        std::string text;
        uint32_t seq = 0;
    };

    Bytes OnLongNickname(uint32_t uin, const Bytes& body);
    Bytes OnSignature(uint32_t uin, const Bytes& body);
    Bytes OnRecent(uint32_t uin, const Bytes& body);
    Bytes OnStrategy();
    Bytes OnReport(uint32_t uin, const Bytes& body);
    std::string RecentControl(const std::vector<std::string>& args);
    // 16 bytes that change with every signature handed out.
    Bytes NextSecret(uint32_t uin, const char* label);

    CsServer& m_cs;
    KeyLookup m_keys;
    std::map<uint32_t, Nick> m_nicks;
    std::optional<uint8_t> m_nickResult;
    std::optional<uint8_t> m_sigResult;
    Bytes m_sigExtra;
    int m_sigOmit = 0;
    Bytes m_last17, m_last4Key, m_last4Second;
    Type4Hook m_type4Hook;
    uint32_t m_serial = 0;
    std::map<uint32_t, RecentList> m_recent;
    std::map<uint8_t, uint8_t> m_recentResult;
    uint32_t m_strategyMinutes = 60;
    Bytes m_strategyFlags;
    std::vector<Report> m_reports;
    std::map<uint16_t, Bytes> m_lastBody;
};

}  // namespace localsvc
