#pragma once
// Clients of the add-buddy and temporary-session tests (addbuddy_peer, each
// a process of its own) signed in to one loopback service.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "tests/engine/contacts/validatecode_fixture.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace abpeers {

constexpr const char* kPassword = "pw-add";

inline std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return vctest::Hex(vctest::Bytes(d, d + 16));
}

// One client process and the events it reported so far.
class Peer {
public:
    Peer(const std::string& folder, uint16_t port)
        : m_proc(ADDBUDDY_PEER_PATH, {"--data=" + folder, "--port=" + std::to_string(port)}) {}

    bool Start() { return m_proc.Start(); }
    std::string Cmd(const std::string& line) { return m_proc.Command(line); }
    // The message id of a send ("" when refused).
    std::string Send(const std::string& line) {
        std::string a = Cmd(line);
        return a.rfind("ok ", 0) == 0 ? a.substr(3) : "";
    }
    std::vector<std::string> Events() {
        std::string a = Cmd("events");
        std::istringstream ss(a);
        std::string ok, n, rest;
        ss >> ok >> n;
        std::getline(ss, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        std::stringstream list(rest);
        for (std::string ev; std::getline(list, ev, '|');)
            if (!ev.empty()) m_events.push_back(ev);
        return m_events;
    }
    // Events starting with the prefix.
    std::vector<std::string> With(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& e : Events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    // Waits for at least n events with the prefix.
    bool WaitFor(const std::string& prefix, size_t n = 1) {
        return testsupport::WaitUntil([&] { return With(prefix).size() >= n; });
    }
    void Forget() {
        Events();
        m_events.clear();
    }
    bool HasBuddy(uint32_t uin) {
        std::string list = Cmd("buddies");
        std::string needle = std::to_string(uin);
        size_t at = list.find(' ', 3);
        if (at == std::string::npos) return false;
        std::stringstream ss(list.substr(at + 1));
        for (std::string u; std::getline(ss, u, ',');)
            if (u == needle) return true;
        return false;
    }

private:
    testsupport::LocalSvcProcess m_proc;
    std::vector<std::string> m_events;
};

class Peers : public ::testing::Test {
protected:
    // Accounts ("account" lines are added for the uins with the nick names).
    void StartService(const std::vector<std::pair<uint32_t, std::string>>& accounts, const std::string& more) {
        std::string text = "secret 0102030405060708090a0b0c0d0e0f10\n";
        const std::string hash = Md5Hex(kPassword);
        for (const auto& [uin, rest] : accounts) text += "account " + std::to_string(uin) + " " + hash + " " + rest + "\n";
        text += more;
        dir.Write("accounts.txt", text);
        svc = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
    }
    // A client with its own data folder, signed in and with its buddy list in.
    Peer& Client(uint32_t uin) {
        const std::string folder = "c" + std::to_string(uin);
        dir.Write(folder + "/IPConfig.cfg", "127.0.0.1\n" + std::to_string(svc->CsTcpPort()) + "\n6\n");
        peers.push_back(std::make_unique<Peer>(dir.File(folder), svc->CsTcpPort()));
        Peer& p = *peers.back();
        EXPECT_TRUE(p.Start());
        EXPECT_EQ(p.Cmd("login " + std::to_string(uin) + " " + kPassword), "ok");
        EXPECT_TRUE(p.WaitFor("login 0"));
        EXPECT_TRUE(p.WaitFor("buddylist"));
        p.Forget();
        return p;
    }
    std::string Svc(const std::string& line) { return svc->Command(line); }

    testsupport::TempDir dir;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    std::vector<std::unique_ptr<Peer>> peers;
};

}  // namespace abpeers
