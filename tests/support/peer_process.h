#pragma once
// The test side of a client program run as a process of its own (a program
// built on engine_peer.h): its command lines, and the events it reported so
// far gathered from its "events" answers; and a fixture of such clients
// signed in to one loopback service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"

namespace testsupport {

// The items of an "ok N A|B|..." answer (none when it lists none).
inline std::vector<std::string> PeerList(const std::string& answer, char separator = '|') {
    std::vector<std::string> out;
    size_t at = answer.find(' ', 3);
    if (at == std::string::npos) return out;
    std::stringstream list(answer.substr(at + 1));
    for (std::string s; std::getline(list, s, separator);)
        if (!s.empty()) out.push_back(s);
    return out;
}

// What follows "ok " in an answer, "" when it is not "ok ...".
inline std::string PeerOkRest(const std::string& answer) {
    return answer.rfind("ok ", 0) == 0 ? answer.substr(3) : std::string();
}

class PeerProcess {
public:
    // How Count and WaitFor match an event: the whole line, or its start.
    enum class Match { Whole, Prefix };

    PeerProcess(const std::string& program, const std::string& folder, uint16_t port, Match match = Match::Whole)
        : m_proc(program, {"--data=" + folder, "--port=" + std::to_string(port)}), m_match(match) {}

    bool Start() { return m_proc.Start(); }
    std::string Cmd(const std::string& line) { return m_proc.Command(line); }
    // Ends the program at once, as a crash would.
    void Kill() {
        ::kill(m_proc.Pid(), SIGKILL);
        m_proc.Stop();
    }
    // Every event so far, oldest first.
    std::vector<std::string> Events() {
        for (const std::string& e : PeerList(Cmd("events"))) m_events.push_back(e);
        return m_events;
    }
    // The events so far, each followed by '|'.
    std::string Text() {
        std::string t;
        for (const std::string& e : Events()) t += e + "|";
        return t;
    }
    // Forgets the events so far.
    void Forget() {
        Events();
        m_events.clear();
    }
    // The events starting with the prefix.
    std::vector<std::string> With(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& e : Events())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
    size_t Count(const std::string& ev) {
        if (m_match == Match::Prefix) return With(ev).size();
        size_t n = 0;
        for (const std::string& e : Events()) n += e == ev;
        return n;
    }
    // Waits (bounded) for at least n matching events.
    bool WaitFor(const std::string& ev, size_t n = 1) {
        return WaitUntil([&] { return Count(ev) >= n; });
    }

private:
    LocalSvcProcess m_proc;
    Match m_match;
    std::vector<std::string> m_events;
};

// The loopback service with the test's accounts, and client processes
// (Peer: a PeerProcess made from a data folder and the service's port).
template <class Peer>
class PeersTest : public ::testing::Test {
protected:
    // An "account UIN HASH REST" line for each (uin, rest), then more lines.
    void StartService(const std::string& passwordHash, const std::vector<std::pair<uint32_t, std::string>>& accounts,
                      const std::string& more = "") {
        std::string text = "secret 0102030405060708090a0b0c0d0e0f10\n";
        for (const auto& [uin, rest] : accounts)
            text += "account " + std::to_string(uin) + " " + passwordHash + " " + rest + "\n";
        text += more;
        dir.Write("accounts.txt", text);
        svc = std::make_unique<LocalSvcProcess>(std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
    }
    // A started client with its own data folder, pointed at the service.
    Peer& StartClient(uint32_t uin) {
        const std::string folder = "c" + std::to_string(uin);
        dir.Write(folder + "/IPConfig.cfg", "127.0.0.1\n" + std::to_string(svc->CsTcpPort()) + "\n6\n");
        peers.push_back(std::make_unique<Peer>(dir.File(folder), svc->CsTcpPort()));
        Peer& p = *peers.back();
        EXPECT_TRUE(p.Start());
        return p;
    }
    // Signs the client in and waits for its "login 0".
    void SignIn(Peer& p, uint32_t uin, const std::string& password) {
        EXPECT_EQ(p.Cmd("login " + std::to_string(uin) + " " + password), "ok");
        EXPECT_TRUE(p.WaitFor("login 0"));
    }

    TempDir dir;
    std::unique_ptr<LocalSvcProcess> svc;
    std::vector<std::unique_ptr<Peer>> peers;
};

}  // namespace testsupport
