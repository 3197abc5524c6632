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
#include "tests/support/peer_process.h"
#include "tests/support/platform.h"

namespace abpeers {

constexpr const char* kPassword = "pw-add";

inline std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return vctest::Hex(vctest::Bytes(d, d + 16));
}

// One client process and the events it reported so far; it waits for events by their start.
class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(ADDBUDDY_PEER_PATH, folder, port, Match::Prefix) {}
    // The message id of a send ("" when refused).
    std::string Send(const std::string& line) { return testsupport::PeerOkRest(Cmd(line)); }
    bool HasBuddy(uint32_t uin) {
        for (const std::string& u : testsupport::PeerList(Cmd("buddies"), ','))
            if (u == std::to_string(uin)) return true;
        return false;
    }
};

class Peers : public testsupport::PeersTest<Peer> {
protected:
    // Accounts ("account" lines are added for the uins with the nick names).
    void StartService(const std::vector<std::pair<uint32_t, std::string>>& accounts, const std::string& more) {
        PeersTest::StartService(Md5Hex(kPassword), accounts, more);
    }
    // A client with its own data folder, signed in and with its buddy list in.
    Peer& Client(uint32_t uin) {
        Peer& p = StartClient(uin);
        SignIn(p, uin, kPassword);
        EXPECT_TRUE(p.WaitFor("buddylist"));
        p.Forget();
        return p;
    }
    std::string Svc(const std::string& line) { return svc->Command(line); }
};

}  // namespace abpeers
