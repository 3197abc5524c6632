// Pictures between signed-in clients in processes of their own
// (picture_peer), through the loopback service: offline pictures of a
// buddy message through the picture slots (command 297 and the HTTP
// dialect), group pictures of a group message through the group-file
// server. The received files must carry the sent files' digests; a refusal,
// a damaged download and a cancel each reach the transfer notifications once.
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
constexpr uint32_t kC = 21003;
constexpr uint32_t kGroup = 7770001;
constexpr const char* kPassword = "pw-pic";

class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(PICTURE_PEER_PATH, folder, port) {}
    std::vector<std::string> Paths() { return testsupport::PeerList(Cmd("paths")); }
    std::string Stage(const std::string& path) { return testsupport::PeerOkRest(Cmd("stage " + path)); }
};

class PictureEndToEnd : public testsupport::PeersTest<Peer> {
protected:
    void SetUp() override {
        const std::string g = " groups=" + std::to_string(kGroup);
        StartService(Md5Hex(kPassword),
                     {{kA, "ann buddies=21002" + g}, {kB, "ben buddies=21001" + g}, {kC, "cat buddies=21001" + g}},
                     "group " + std::to_string(kGroup) + " 5001 pictures owner=21001\n");
    }

    Peer& Client(uint32_t uin) {
        Peer& p = StartClient(uin);
        SignIn(p, uin, kPassword);
        EXPECT_EQ(p.Cmd("groupfile " + std::to_string(svc->Port("groupfile.tcp"))), "ok");
        for (uint32_t other : {kA, kB, kC}) {
            if (other == uin) continue;
            EXPECT_EQ(p.Cmd("buddy " + std::to_string(other)), "ok");
        }
        return p;
    }
    // A picture file of the sender, named by its digest.
    std::string Picture(Peer& p, const std::string& name, const std::string& data) {
        std::ofstream(dir.File(name), std::ios::binary) << data;
        return p.Stage(dir.File(name));
    }
};

TEST_F(PictureEndToEnd, TwoOfflinePicturesReachTheBuddyWithTheirDigests) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string one = Data(30000, 1), two = Data(70001, 2);
    const std::string p1 = Picture(a, "one.bin", one), p2 = Picture(a, "two.bin", two);
    ASSERT_FALSE(p1.empty());
    ASSERT_EQ(a.Cmd("send 21002 5 " + p1 + " " + p2), "ok");
    ASSERT_TRUE(a.WaitFor("result 1"));
    EXPECT_EQ(a.Count("complete 1"), 2u);
    ASSERT_TRUE(b.WaitFor("came 21001 5 2"));
    ASSERT_TRUE(b.WaitFor("complete 1", 2));
    std::vector<std::string> paths = b.Paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(Md5Hex(ReadFile(paths[0])), Md5Hex(one));
    EXPECT_EQ(Md5Hex(ReadFile(paths[1])), Md5Hex(two));
    EXPECT_FALSE(transfertest::TempBeside(paths[0]));
    // One message, sent once, both pictures counted.
    EXPECT_EQ(a.Count("result 1"), 1u);
    EXPECT_EQ(b.Count("start"), 2u);
    EXPECT_EQ(b.Count("complete 0"), 0u);
}

TEST_F(PictureEndToEnd, ARefusedUploadADamagedDownloadAndACancelAreEachReportedOnce) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string p1 = Picture(a, "r.bin", Data(5000, 3));
    // The server refuses the slot: the picture and the message fail, B hears nothing.
    ASSERT_TRUE(svc->Ok("picslot result 1 1"));
    ASSERT_EQ(a.Cmd("send 21002 5 " + p1), "ok");
    ASSERT_TRUE(a.WaitFor("result 0"));
    EXPECT_EQ(a.Count("complete 0"), 1u);
    EXPECT_EQ(a.Count("result 0"), 1u);
    ASSERT_TRUE(svc->Ok("picslot result 1 0"));
    // A download damaged on its way fails its digest and leaves nothing.
    ASSERT_EQ(b.Cmd("auto off"), "ok");
    const std::string good = Data(12000, 4), other = Data(9000, 5);
    const std::string p2 = Picture(a, "g.bin", good), p3 = Picture(a, "h.bin", other);
    ASSERT_EQ(a.Cmd("send 21002 5 " + p2 + " " + p3), "ok");
    ASSERT_TRUE(a.WaitFor("result 1"));
    ASSERT_TRUE(b.WaitFor("came 21001 5 2"));
    ASSERT_TRUE(svc->Ok("offline corrupt download"));
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 0"));
    std::vector<std::string> paths = b.Paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_FALSE(Exists(paths[0]));
    EXPECT_FALSE(transfertest::TempBeside(paths[0]));
    // Accepted again it arrives whole; the second, cancelled while it waits, is reported once.
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_EQ(b.Cmd("accept 1"), "ok");
    ASSERT_EQ(b.Cmd("cancel 1"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    ASSERT_TRUE(b.WaitFor("complete 0", 2));
    EXPECT_EQ(Md5Hex(ReadFile(paths[0])), Md5Hex(good));
    EXPECT_FALSE(Exists(paths[1]));
    EXPECT_EQ(b.Count("complete 0"), 2u);
    EXPECT_EQ(b.Count("complete 1"), 1u);
}

TEST_F(PictureEndToEnd, AGroupMessageWithTwoPicturesReachesBothMembersAsOneMessage) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    Peer& c = Client(kC);
    const std::string one = Data(25000, 6), two = Data(20480, 7);
    const std::string p1 = Picture(a, "ga.bin", one), p2 = Picture(a, "gb.bin", two);
    ASSERT_EQ(a.Cmd("send g" + std::to_string(kGroup) + " 6 " + p1 + " " + p2), "ok");
    ASSERT_TRUE(a.WaitFor("result 1"));
    EXPECT_EQ(a.Count("complete 1"), 2u);
    for (Peer* m : {&b, &c}) {
        ASSERT_TRUE(m->WaitFor("came 21001 6 2"));
        ASSERT_TRUE(m->WaitFor("complete 1", 2));
        std::vector<std::string> paths = m->Paths();
        ASSERT_EQ(paths.size(), 2u);
        EXPECT_EQ(Md5Hex(ReadFile(paths[0])), Md5Hex(one));
        EXPECT_EQ(Md5Hex(ReadFile(paths[1])), Md5Hex(two));
        EXPECT_FALSE(transfertest::TempBeside(paths[0]));
        EXPECT_EQ(m->Count("came 21001 6 2"), 1u);
    }
    // One group message for the message, not one per picture.
    EXPECT_EQ(svc->Command("msg stats grouped"), "ok 1");
    EXPECT_EQ(a.Count("result 1"), 1u);
}

TEST_F(PictureEndToEnd, GroupPictureErrorsAreEachReportedOnce) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    const std::string group = "g" + std::to_string(kGroup);
    // The server refuses the upload: the picture and the message fail, nothing is sent.
    ASSERT_TRUE(svc->Ok("groupfile refuse post on"));
    ASSERT_EQ(a.Cmd("send " + group + " 6 " + Picture(a, "x.bin", Data(3000, 8))), "ok");
    ASSERT_TRUE(a.WaitFor("result 0"));
    EXPECT_EQ(a.Count("complete 0"), 1u);
    EXPECT_EQ(svc->Command("msg stats grouped"), "ok 0");
    ASSERT_TRUE(svc->Ok("groupfile refuse post off"));
    // A download damaged on its way fails its digest and leaves nothing; accepted again it arrives.
    ASSERT_EQ(b.Cmd("auto off"), "ok");
    const std::string good = Data(15000, 9);
    ASSERT_EQ(a.Cmd("send " + group + " 6 " + Picture(a, "y.bin", good)), "ok");
    ASSERT_TRUE(a.WaitFor("result 1"));
    ASSERT_TRUE(b.WaitFor("came 21001 6 1"));
    ASSERT_TRUE(svc->Ok("groupfile corrupt download"));
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 0"));
    std::vector<std::string> paths = b.Paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_FALSE(Exists(paths[0]));
    EXPECT_FALSE(transfertest::TempBeside(paths[0]));
    ASSERT_EQ(b.Cmd("accept 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    EXPECT_EQ(Md5Hex(ReadFile(paths[0])), Md5Hex(good));
    EXPECT_EQ(b.Count("complete 0"), 1u);
}

}  // namespace
