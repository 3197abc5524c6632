// Head pictures, custom heads and voice clips between two clients in
// processes of their own (media_peer), signed in to the loopback service:
// A uploads a custom head, the service's picture of A changes, and B pulls
// the new one (its hash checked); a damaged download keeps B's old picture;
// A sends a voice clip that the service announces to B, and B fetches it
// whole into its Audio folder, while only the clip's name left A.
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
using transfertest::Md5Hex;
using transfertest::ReadFile;

constexpr uint32_t kA = 21001;
constexpr uint32_t kB = 21002;
constexpr const char* kPassword = "pw-media";

class Peer : public testsupport::PeerProcess {
public:
    Peer(const std::string& folder, uint16_t port) : PeerProcess(MEDIA_PEER_PATH, folder, port) {}
};

class MediaEndToEnd : public testsupport::PeersTest<Peer> {
protected:
    void SetUp() override {
        StartService(Md5Hex(kPassword), {{kA, "ann buddies=21002"}, {kB, "ben buddies=21001"}},
                     "profile 21001 nick=ann head=1\nprofile 21002 nick=ben\n");
    }

    Peer& Client(uint32_t uin) {
        Peer& p = StartClient(uin);
        EXPECT_EQ(p.Cmd("http " + std::to_string(svc->Port("http.tcp"))), "ok");
        SignIn(p, uin, kPassword);
        EXPECT_EQ(p.Cmd("buddy " + std::to_string(uin == kA ? kB : kA)), "ok");
        return p;
    }
    std::string Write(const std::string& name, const std::string& data) {
        dir.Write(name, data);
        return dir.File(name);
    }
    std::string HeadFile(Peer& p, uint32_t uin) {
        std::string a = p.Cmd("headfile " + std::to_string(uin));
        return a.rfind("ok ", 0) == 0 ? a.substr(3) : std::string();
    }
    // Asks B for A's head picture again and waits until B holds these bytes.
    bool Refresh(Peer& b, const std::string& expected) {
        if (b.Cmd("refreshhead " + std::to_string(kA)) != "ok") return false;
        return WaitUntil([&] {
            std::string path = HeadFile(b, kA);
            return !path.empty() && transfertest::Exists(path) && ReadFile(path) == expected;
        });
    }
};

TEST_F(MediaEndToEnd, ACustomHeadUploadedByAReachesBThroughTheHeadPictureServer) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    // B holds A's first picture once it has asked for it.
    ASSERT_TRUE(Refresh(b, "head21001/1/3"));

    const std::string picture = "custom head picture bytes \x01\x02\x03";
    ASSERT_EQ(a.Cmd("upload " + Write("mine.png", picture)), "ok");
    ASSERT_TRUE(a.WaitFor("uploadhead 1")) << a.Text();
    EXPECT_EQ(a.Count("uploadhead 0"), 0u);
    EXPECT_EQ(svc->Command("headpic queries"), "ok 1");
    EXPECT_EQ(svc->Command("headpic uploads"), "ok 1 /cgi-bin/cface/upload5");

    // The service's picture of A has changed: B pulls the new one.
    const int fetched = svc->Count("headpic fetches");
    const size_t heads = b.Count("head " + std::to_string(kA));
    ASSERT_TRUE(Refresh(b, picture));
    EXPECT_TRUE(b.WaitFor("head " + std::to_string(kA), heads + 1));
    EXPECT_EQ(svc->Count("headpic fetches"), fetched + 1);
    EXPECT_FALSE(transfertest::Exists(HeadFile(b, kA) + ".tmp"));

    // A new request is accepted as soon as the last one succeeded.
    ASSERT_EQ(a.Cmd("upload " + Write("mine2.png", picture + "2")), "ok");
    ASSERT_TRUE(a.WaitFor("uploadhead 1", 2));
    EXPECT_EQ(a.Count("uploadhead 1"), 2u);
}

TEST_F(MediaEndToEnd, ADamagedHeadPictureNeverReplacesTheStoredOne) {
    Peer& b = Client(kB);
    ASSERT_TRUE(Refresh(b, "head21001/1/3"));
    const std::string path = HeadFile(b, kA);
    const std::string before = ReadFile(path);
    ASSERT_TRUE(b.WaitFor("head " + std::to_string(kA)));
    const size_t heads = b.Count("head " + std::to_string(kA));
    ASSERT_EQ(svc->Command("headpic set 21001 changed-picture"), "ok");
    ASSERT_EQ(svc->Command("headpic corrupt"), "ok");
    const int fetched = svc->Count("headpic fetches");
    ASSERT_EQ(b.Cmd("refreshhead " + std::to_string(kA)), "ok");
    // Served (damaged) and settled: the part file is gone, the old picture stays.
    ASSERT_TRUE(WaitUntil([&] {
        return svc->Count("headpic fetches") == fetched + 1 && !transfertest::Exists(path + ".tmp");
    }));
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(b.Count("head " + std::to_string(kA)), heads);

    // The next change comes through whole.
    ASSERT_EQ(svc->Command("headpic set 21001 changed-again"), "ok");
    EXPECT_TRUE(Refresh(b, "changed-again"));
}

TEST_F(MediaEndToEnd, AVoiceClipSentByAIsAnnouncedToBAndFetchedWhole) {
    Peer& a = Client(kA);
    Peer& b = Client(kB);
    std::string clip(150000, '\0');
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = char(i * 7 + 3);
    ASSERT_EQ(a.Cmd("sendtalk " + std::to_string(kB) + " " + Write("rec/hello.amr", clip)), "ok");
    ASSERT_TRUE(a.WaitFor("complete 1")) << a.Text();
    EXPECT_TRUE(a.WaitFor("result 1"));
    EXPECT_EQ(a.Count("start"), 1u);
    // Only the clip's name reached the service.
    EXPECT_EQ(svc->Command("talk lastname"), "ok hello.amr");

    ASSERT_TRUE(b.WaitFor("talk 21001 hello.amr"));
    ASSERT_EQ(b.Cmd("fetch 0"), "ok");
    ASSERT_TRUE(b.WaitFor("complete 1"));
    std::string talks = b.Cmd("talks");
    const std::string path = talks.substr(talks.find(':') + 1);
    EXPECT_NE(path.find("/Audio/hello.amr"), std::string::npos);
    EXPECT_EQ(Md5Hex(ReadFile(path)), Md5Hex(clip));
    EXPECT_FALSE(transfertest::TempBeside(path));
    EXPECT_EQ(b.Count("complete 1"), 1u);
    EXPECT_EQ(a.Count("complete 1"), 1u);
    EXPECT_EQ(a.Count("result 1"), 1u);
}

}  // namespace
