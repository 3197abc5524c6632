#pragma once
// The main loop of a client program that end-to-end tests run as a second
// process: --data=DIR --port=PORT, the engine started against localsvc on
// that port, then one command a line on stdin answered with one line on
// stdout ("ready" first, "quit" ends). Header-only: the programs that use it
// link the engine object, the test support library does not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/imengine.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/storage/infocenter.h"
#include "tests/support/core_calls.h"
#include "tests/support/quiet_notify.h"

namespace testsupport {

// A command gets the line's words and the whole line.
using PeerCommand = std::function<std::string(const std::vector<std::string>& words, const std::string& line)>;

inline int RunEnginePeer(const char* name, int argc, char** argv, IIMNotify* notify, const PeerCommand& command) {
    std::string data;
    uint16_t port = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--data=", 7) == 0) data = argv[i] + 7;
        if (std::strncmp(argv[i], "--port=", 7) == 0) port = uint16_t(std::atoi(argv[i] + 7));
    }
    if (data.empty() || port == 0) {
        std::fprintf(stderr, "%s --data=DIR --port=PORT\n", name);
        return 2;
    }
    SetFallbackServer("127.0.0.1", port, port);
    if (!GetIMEngine()->Initialize(tag_st_stru16(data.c_str(), -1), notify)) {
        std::fprintf(stderr, "%s: the engine did not start\n", name);
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream ss(line);
        std::vector<std::string> w;
        for (std::string s; ss >> s;) w.push_back(s);
        if (w.empty()) continue;
        if (w[0] == "quit") {
            std::cout << "ok" << std::endl;
            break;
        }
        std::cout << command(w, line) << std::endl;
    }
    RunOnCore([] { GetLogin()->Stop(); });
    return 0;
}

// The client's notifications: the events it reports, one line each, kept
// for the "events" command; "login CODE"; what the tests do not watch is
// ignored. Base is QuietNotify or a recorder built on it.
template <class Base = QuietNotify>
class EnginePeerNotify : public Base {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override { return Add("login " + std::to_string(code)); }
    // "ok N EV|EV|..." the events since the last call.
    std::string Take() {
        std::lock_guard<std::mutex> g(m_mu);
        std::string out = "ok " + std::to_string(m_events.size());
        for (size_t i = 0; i < m_events.size(); ++i) out += (i ? "|" : " ") + m_events[i];
        m_events.clear();
        return out;
    }

protected:
    bool Add(std::string ev) {
        std::lock_guard<std::mutex> g(m_mu);
        m_events.push_back(std::move(ev));
        return true;
    }
    std::mutex m_mu;  // the events, and what a client keeps of its notifications

private:
    std::vector<std::string> m_events;
};

inline uint64_t PeerNumber(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }
// UTF-8 of the text, "-" when it is empty.
inline std::string PeerU8(const tag_st_stru16& s) { return s.IsEmpty() ? "-" : tag_st_str(s).c_str(); }

// RunEnginePeer with the commands every client answers before its own:
//   login UIN PASSWORD   sign in ("ok"; the outcome comes as an event)
//   buddy UIN            put a uin in the buddy list
//   events               "ok N EV|EV|..." the events since the last call
template <class Base>
int RunEnginePeer(const char* name, int argc, char** argv, EnginePeerNotify<Base>* notify,
                  const PeerCommand& command) {
    IIMNotify* sink = notify;
    return RunEnginePeer(name, argc, argv, sink, [&](const std::vector<std::string>& w, const std::string& line) {
        const std::string& op = w[0];
        if (op == "login" && w.size() == 3) {
            GetIMEngine()->Login(tag_st_stru16(w[1].c_str(), -1), tag_st_stru16(w[2].c_str(), -1), PWD_TEXT,
                                 ESTATUS_ONLINE, 0);
            return std::string("ok");
        }
        if (op == "buddy" && w.size() == 2) {
            const uint64_t uin = PeerNumber(w[1]);
            RunOnCore([&] { GetInfoCenter()->GetUserStore()->AddToList(kUserListBuddy, uin); });
            return std::string("ok");
        }
        if (op == "events") return notify->Take();
        return command(w, line);
    });
}

}  // namespace testsupport
