// A buddy's status end to end: two clients in processes of their own
// (status_peer) signed in to the loopback service, each the other's buddy.
// What one sets as its own status reaches the other's engine as push 129
// and shows there through OnStatusChange; signing out, and a connection
// that drops, show the user offline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "tests/support/core_calls.h"
#include "tests/support/peer_process.h"
#include "tests/support/platform.h"

namespace {

using testsupport::WaitUntil;

constexpr uint32_t kA = 20001;
constexpr uint32_t kB = 20002;
constexpr const char* kPassword = "pw-status";

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(STATUS_PEER_PATH, folder, port) {}
    // The status this client's engine holds for the user.
    int Shown(uint32_t uin) { return std::stoi("0" + testsupport::PeerOkRest(Cmd("shown " + std::to_string(uin)))); }
};

class StatusEndToEnd : public testsupport::PeersTest<Peer> {
protected:
    void SetUp() override {
        StartService(Md5Hex(kPassword), {{kA, "ann buddies=20002"}, {kB, "ben buddies=20001"}});
        a = &StartClient(kA);
        SignIn(*a, kA, kPassword);
        b = &StartClient(kB);
        SignIn(*b, kB, kPassword);
        ASSERT_TRUE(WaitUntil([&] { return b->Shown(kA) == 10; })) << b->Shown(kA);
        b->Forget();
    }
    // A sets its status; B's engine reports A's change and shows the status.
    void ExpectShown(const std::string& line, int shown) {
        const size_t before = b->Count("status 20001");
        EXPECT_EQ(a->Cmd(line), "ok");
        EXPECT_TRUE(b->WaitFor("status 20001", before + 1)) << line;
        EXPECT_TRUE(WaitUntil([&] { return b->Shown(kA) == shown; })) << line << ": " << b->Shown(kA);
    }

    Peer* a = nullptr;
    Peer* b = nullptr;
};

TEST_F(StatusEndToEnd, EachStatusSetIsShownToTheBuddy) {
    struct Row {
        int set;
        int shown;
    };
    // Away, busy, back online, another status, invisible (offline to others), online again.
    const std::vector<Row> rows = {{30, 30}, {50, 50}, {10, 10}, {60, 60}, {40, 20}, {10, 10}};
    for (const Row& r : rows) ExpectShown("status " + std::to_string(r.set), r.shown);
    // Each change came once.
    EXPECT_EQ(b->Count("status 20001"), rows.size());
}

TEST_F(StatusEndToEnd, SigningOutShowsOffline) {
    ExpectShown("status 30", 30);
    ExpectShown("status 20", 20);
}

TEST_F(StatusEndToEnd, ADroppedConnectionShowsOffline) {
    const size_t before = b->Count("status 20001");
    a->Kill();
    EXPECT_TRUE(b->WaitFor("status 20001", before + 1));
    EXPECT_TRUE(WaitUntil([&] { return b->Shown(kA) == 20; })) << b->Shown(kA);
}

}  // namespace
