// The head-picture pull centre on the core thread with the real HTTP client
// and a scripted head-picture server: a current picture is not fetched
// again, a downloaded one replaces the stored picture only when its hash
// matches, the second address is tried once after the first fails, a later
// pull of the same user is a new pull (never a refused retry), and at most
// two downloads run while the others wait by priority.
#include "engine/transfer/headpic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/fileutil.h"
#include "tests/engine/transfer/media_testing.h"
#include "tests/engine/transfer/transfer_testing.h"
#include "tests/support/core_calls.h"

namespace {

using mediatest::FakeEnv;
using mediatest::U16;
using testsupport::RunOnCore;
using testsupport::WaitUntil;
using transfertest::ReadFile;
using transfertest::ScriptedServer;

constexpr uint64_t kSelf = 40000;

std::string Answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string HashOf(const std::string& bytes) {
    std::string raw = transfertest::Md5(bytes);
    return http::HexUpper(raw.data(), raw.size());
}

std::string Header(const std::string& head, const char* name) {
    std::string v;
    http::FindHeader(head, name, v, true);
    return v;
}

std::string Path(const std::string& head) {
    size_t sp = head.find(' ');
    return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

class HeadPicPull : public ::testing::Test {
protected:
    HeadPicPull() : env(kSelf) {}
    ~HeadPicPull() override {
        RunOnCore([&] { center.reset(); });
    }
    void SetUp() override {
        testsupport::EnsureCoreThread();
        RunOnCore([&] { center = std::make_unique<CHeadPicPullCenter>(&env); });
    }
    // A user whose picture the server holds as these bytes.
    void AddUser(uint64_t uin, uint16_t port, const std::string& picture) {
        tag_user_info* u = env.User(uin);
        u->strHPATH = U16(HeadFile(uin));
        u->strHURL1 = U16("http://127.0.0.1:" + std::to_string(port) + "/a");
        u->strHURL2 = U16("http://127.0.0.1:" + std::to_string(port) + "/b");
        u->strHSIGN = U16("5A17C0DE");
        u->strHHASH = U16(HashOf(picture));
        u->cHITYE = 3;
    }
    std::string HeadFile(uint64_t uin) { return env.dir.path() + "/image/head/" + std::to_string(uin) + ".bmp"; }
    void Pull(uint64_t uin, uint8_t prio = 1) {
        RunOnCore([&] { center->PullHeadPic(uin, prio); });
    }
    bool Downloading(uint64_t uin) {
        bool b = false;
        RunOnCore([&] { b = center->IsDownloading(uin); });
        return b;
    }
    // The pull has ended (the downloading set no longer holds the uin).
    bool Settled(uint64_t uin) {
        return WaitUntil([&] { return !Downloading(uin); });
    }

    FakeEnv env;
    std::unique_ptr<CHeadPicPullCenter> center;
};

TEST_F(HeadPicPull, AStoredPictureIsReplacedOnlyByOneMatchingItsHash) {
    struct Case {
        const char* name;
        std::string stored;                  // "" none
        std::vector<std::string> answers;    // per request: status:body
        size_t requests;
        std::string after;                   // the stored picture afterwards
        size_t heads;                        // OnHeadInfoChange for the uin
        std::string hashed = "";             // the picture the user's hash is of ("" the new one)
    };
    const std::string pic = "the new picture";
    const std::string huge(600 * 1024, 'h');  // past what a head picture may be
    const Case cases[] = {
        {"current picture: nothing fetched", pic, {}, 0, pic, 1},
        {"new picture stored", "", {"200:" + pic}, 1, pic, 1},
        {"old picture replaced", "old", {"200:" + pic}, 1, pic, 1},
        {"damaged picture refused", "old", {"200:the new pictur3"}, 1, "old", 0},
        {"first address fails, second serves", "", {"404:", "200:" + pic}, 2, pic, 1},
        {"both addresses fail", "old", {"404:", "404:"}, 2, "old", 0},
        {"picture past the bound refused", "old", {"200:" + huge, "200:" + huge}, 2, "old", 0, huge},
    };
    uint64_t uin = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++uin;
        std::atomic<int> served{0};
        ScriptedServer server([&](const std::string&, const std::string&, int i) {
            ++served;
            if (size_t(i) >= c.answers.size()) return Answer(404, "");
            const std::string& a = c.answers[size_t(i)];
            return Answer(std::stoi(a.substr(0, 3)), a.substr(4));
        });
        AddUser(uin, server.port(), c.hashed.empty() ? pic : c.hashed);
        if (!c.stored.empty()) env.dir.Write("image/head/" + std::to_string(uin) + ".bmp", c.stored);
        Pull(uin);
        ASSERT_TRUE(Settled(uin));
        EXPECT_EQ(size_t(served.load()), c.requests);
        EXPECT_EQ(ReadFile(HeadFile(uin)), c.after);
        EXPECT_FALSE(transfertest::Exists(HeadFile(uin) + ".tmp"));
        EXPECT_EQ(env.notify.Count("head " + std::to_string(uin)), c.heads);
        auto heads = server.Heads();
        for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(Path(heads[i]), i == 0 ? "/a" : "/b");
    }
}

TEST_F(HeadPicPull, APullCarriesTheUsersSignatureAndHash) {
    ScriptedServer server([](const std::string&, const std::string&, int) { return Answer(200, "pic"); });
    AddUser(777, server.port(), "pic");
    Pull(777);
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("head 777") == 1; }));
    ASSERT_EQ(server.Heads().size(), 1u);
    const std::string head = server.Heads()[0];
    EXPECT_EQ(Header(head, "X-VERSION"), "1");
    EXPECT_EQ(Header(head, "X-SRCUSERTYPE"), "1");
    EXPECT_EQ(Header(head, "X-SRCUIN"), std::to_string(kSelf));
    EXPECT_EQ(Header(head, "X-DSTUIN"), "777");
    EXPECT_EQ(Header(head, "X-DSTUSERTYPE"), "1");
    EXPECT_EQ(Header(head, "X-IMAGETYPE"), "3");
    EXPECT_EQ(Header(head, "X-SIGNSTRING"), "5A17C0DE");
    EXPECT_EQ(Header(head, "X-FILEHASH"), HashOf("pic"));
}

TEST_F(HeadPicPull, ALaterPullOfAUserIsANewPullNotARefusedRetry) {
    std::atomic<int> fail{2};
    ScriptedServer server([&](const std::string&, const std::string&, int) {
        return fail-- > 0 ? Answer(404, "") : Answer(200, "v2");
    });
    AddUser(55, server.port(), "v1");
    // Both addresses fail: given up.
    Pull(55);
    ASSERT_TRUE(WaitUntil([&] { return server.Heads().size() == 2 && !Downloading(55); }));
    // The user's picture changes; the next pull starts again from the first address.
    AddUser(55, server.port(), "v2");
    Pull(55);
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("head 55") == 1; }));
    ASSERT_EQ(server.Heads().size(), 3u);
    EXPECT_EQ(Path(server.Heads()[2]), "/a");
    EXPECT_EQ(ReadFile(HeadFile(55)), "v2");
    // Once more after a success: again a fresh pull that finds the picture current.
    Pull(55);
    EXPECT_TRUE(WaitUntil([&] { return env.notify.Count("head 55") == 2; }));
    EXPECT_EQ(server.Heads().size(), 3u);
}

TEST_F(HeadPicPull, TwoDownloadsRunAndTheOthersWaitByPriority) {
    // The server answers its requests one at a time, as the test lets it.
    std::atomic<int> allowed{0};
    ScriptedServer server([&](const std::string&, const std::string&, int i) {
        WaitUntil([&] { return i < allowed.load(); });
        return Answer(200, "p");
    });
    for (uint64_t u : {1, 2, 3, 4, 5}) AddUser(u, server.port(), "p");
    Pull(1, 0);
    Pull(2, 0);
    Pull(5, 0);
    Pull(4, 0);
    Pull(3, 0);
    Pull(4, 1);  // moves to the high set
    Pull(2, 1);  // running: not asked again
    auto waiting = [&] {
        size_t n = 0;
        RunOnCore([&] { n = center->WaitingCount(); });
        return n;
    };
    RunOnCore([&] {
        EXPECT_TRUE(center->IsDownloading(1));
        EXPECT_TRUE(center->IsDownloading(2));
        EXPECT_TRUE(center->IsWaiting(4, 1));
        EXPECT_FALSE(center->IsWaiting(4, 0));
        EXPECT_TRUE(center->IsWaiting(3, 0));
        EXPECT_TRUE(center->IsWaiting(5, 0));
        EXPECT_FALSE(center->IsWaiting(2, 1));
        EXPECT_EQ(center->WaitingCount(), 3u);
        EXPECT_EQ(center->DownloaderCount(), 2u);
    });
    // The first completion starts the high-priority 4, the next the smallest of the rest.
    allowed = 1;
    ASSERT_TRUE(WaitUntil([&] { return waiting() == 2; }));
    RunOnCore([&] {
        EXPECT_TRUE(center->IsDownloading(4));
        EXPECT_TRUE(center->IsWaiting(3, 0));
        EXPECT_TRUE(center->IsWaiting(5, 0));
    });
    allowed = 2;
    ASSERT_TRUE(WaitUntil([&] { return waiting() == 1; }));
    RunOnCore([&] {
        EXPECT_TRUE(center->IsDownloading(3));
        EXPECT_TRUE(center->IsWaiting(5, 0));
    });
    allowed = 5;
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Events().size() >= 5; }));
    EXPECT_EQ(server.Heads().size(), 5u);
    RunOnCore([&] { EXPECT_EQ(center->DownloaderCount(), 2u); });
    EXPECT_EQ(env.notify.Events().size(), 5u);
}

TEST_F(HeadPicPull, AnAddressWithoutAPortTakesTheConfiguredOne) {
    ScriptedServer server([](const std::string&, const std::string&, int) { return Answer(200, "q"); });
    tag_user_info* u = env.User(9);
    AddUser(9, server.port(), "q");
    u->strHURL1 = U16("http://127.0.0.1/GetFile");
    RunOnCore([&] { center->SetServerPort(server.port()); });
    Pull(9);
    ASSERT_TRUE(WaitUntil([&] { return env.notify.Count("head 9") == 1; }));
    ASSERT_EQ(server.Heads().size(), 1u);
    EXPECT_EQ(Path(server.Heads()[0]), "/GetFile");
}

TEST_F(HeadPicPull, AUserWithoutSignatureOrUnknownIsNotFetched) {
    ScriptedServer server([](const std::string&, const std::string&, int) { return Answer(200, "q"); });
    AddUser(8, server.port(), "q");
    env.User(8)->strHSIGN.Clear();
    Pull(8);
    Pull(12345);  // no record
    RunOnCore([&] {
        EXPECT_FALSE(center->IsDownloading(8));
        EXPECT_EQ(center->WaitingCount(), 0u);
    });
    EXPECT_TRUE(server.Heads().empty());
    EXPECT_TRUE(env.notify.Events().empty());
    EXPECT_EQ(GetHeadPicPullCenter(), GetHeadPicPullCenter());
}

}  // namespace
