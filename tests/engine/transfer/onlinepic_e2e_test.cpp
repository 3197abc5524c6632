// Custom faces and online pictures between two clients in processes of their
// own (onlinepic_peer), signed in to the loopback service: a message with two
// custom faces and one online picture from A reaches B, and B fetches each
// file from A over a long connection into its picture folder; a name A never
// offered to B is refused at once.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/peer_process.h"
#include "tests/support/platform.h"

namespace {

using testsupport::WaitUntil;
using transfertest::Data;
using transfertest::Exists;
using transfertest::Md5Hex;
using transfertest::ReadFile;

constexpr uint32_t kA = 21001;
constexpr uint32_t kB = 21002;
constexpr const char* kPassword = "pw-face";

// Counts and waits for events by their start.
class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(ONLINEPIC_PEER_PATH, folder, port, Match::Prefix) {}
};

class OnlinePicEndToEnd : public testsupport::PeersTest<Peer> {
protected:
    void SetUp() override { StartService(Md5Hex(kPassword), {{kA, "ann buddies=21002"}, {kB, "ben buddies=21001"}}); }

    Peer& Client(uint32_t uin) {
        Peer& p = StartClient(uin);
        SignIn(p, uin, kPassword);
        EXPECT_EQ(p.Cmd("buddy " + std::to_string(uin == kA ? kB : kA)), "ok");
        EXPECT_EQ(p.Cmd("relay " + std::to_string(svc->Port("tcprelay.tcp"))), "ok");
        return p;
    }
    // The file's name in the peer's picture folder.
    std::string Face(Peer& p, const std::string& file, const std::string& data, const std::string& ext) {
        std::ofstream(dir.File(file), std::ios::binary) << data;
        const std::string a = p.Cmd("face " + dir.File(file) + " " + ext);
        EXPECT_EQ(a.rfind("ok ", 0), 0u) << a;
        return a.substr(3);
    }
    static std::string Dir(Peer& p) { return p.Cmd("picdir").substr(3); }
};

TEST_F(OnlinePicEndToEnd, TwoFacesAndAPictureReachThePeersPictureFolder) {
    // The relay checks every data packet's check value.
    ASSERT_TRUE(svc->Ok("tcprelay verify"));
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string d1 = Data(3000, 1), d2 = Data(777, 2), d3 = Data(120000, 3);
    const std::string n1 = Face(a, "smile.gif", d1, ".gif");
    const std::string n2 = Face(a, "wink.gif", d2, ".gif");
    const std::string n3 = Face(a, "photo.jpg", d3, ".jpg");
    ASSERT_EQ(a.Cmd("send 21002 " + n1 + " " + n2 + " " + n3), "ok");
    ASSERT_TRUE(b.WaitFor("came 21001 3"));
    ASSERT_EQ(b.Cmd("fetch"), "ok 3");
    ASSERT_TRUE(b.WaitFor("complete ", 3));
    EXPECT_EQ(b.Count("complete 1 "), 3u) << ::testing::PrintToString(b.Events());
    const std::string folder = Dir(b);
    EXPECT_EQ(Md5Hex(ReadFile(folder + n1)), Md5Hex(d1));
    EXPECT_EQ(Md5Hex(ReadFile(folder + n2)), Md5Hex(d2));
    EXPECT_EQ(Md5Hex(ReadFile(folder + n3)), Md5Hex(d3));
    EXPECT_FALSE(transfertest::TempBeside(folder + n3));
    // Blocks and acknowledgements, most of them gathered into larger writes.
    const std::string stats = svc->Command("tcprelay stats");
    EXPECT_NE(stats.find(" badcheck=0"), std::string::npos) << stats;
    EXPECT_EQ(stats.find(" checked=0 "), std::string::npos) << stats;
    // Fetched again, the files are there already: nothing travels.
    ASSERT_EQ(b.Cmd("fetch"), "ok 3");
    ASSERT_TRUE(b.WaitFor("complete 1 ", 6));
}

TEST_F(OnlinePicEndToEnd, ANameThatWasNeverOfferedIsRefused) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string offered = Face(a, "shown.gif", Data(1500, 4), ".gif");
    const std::string secret = Face(a, "secret.gif", Data(2500, 5), ".gif");
    ASSERT_EQ(a.Cmd("send 21002 " + offered), "ok");
    ASSERT_TRUE(b.WaitFor("came 21001 1"));
    // A file A has but never offered to B: refused, well before any time-out.
    ASSERT_EQ(b.Cmd("ask 21001 " + secret), "ok");
    ASSERT_TRUE(b.WaitFor("complete "));
    EXPECT_EQ(b.Count("complete 0 " + secret), 1u);
    EXPECT_FALSE(Exists(Dir(b) + secret));
    // What was offered still comes.
    ASSERT_EQ(b.Cmd("fetch"), "ok 1");
    ASSERT_TRUE(b.WaitFor("complete 1 " + offered));
    EXPECT_TRUE(Exists(Dir(b) + offered));
}

}  // namespace
