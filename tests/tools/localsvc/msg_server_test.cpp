// The message side of the loopback service against a signed-in engine
// processor: a system message nobody acknowledges is sent again until its
// tries are used up; an acknowledged one is sent once.
#include "tools/localsvc/msg_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/engine/signin/signin_fixture.h"
#include "tests/support/localsvc_process.h"

namespace {

using signin_test::RunOnCore;
using signin_test::WaitUntil;

// Counts the system messages of one sub-command and answers none of them.
class SilentPushes : public IServerPushMsgSink {
public:
    void OnServerPushMsg(uint16_t cmd, tag_pt_cs_svrpush* push, tag_pt_cs_rq** reply, IZRCmdCodec** codec) override {
        *reply = nullptr;
        *codec = nullptr;
        if (cmd == 23 && push && push->bufBody.dwLen >= 20 && push->bufBody.pData[19] == 77) ++count;
    }
    std::atomic<int> count{0};
};

using MsgServerTest = signin_test::SignInFixture;

TEST_F(MsgServerTest, AnUnacknowledgedSystemMessageIsSentAgainUntilItsTriesAreUsed) {
    ASSERT_EQ(SignIn(std::to_string(signin_test::kUin), signin_test::kPassword).code, 0u);
    // The resends wait for this test's clock, however slow the machine.
    ASSERT_TRUE(Control("clock manual"));
    SilentPushes silent;
    RunOnCore([&] { GetCSProcessor()->SetPushHandler(&silent); });
    ASSERT_TRUE(Control("msg resend 20"));
    ASSERT_TRUE(Control("msg tries 3"));
    EXPECT_EQ(svc->Command("msg sysmsg 10001 77 0102"), "ok 1");
    for (int sent = 1; sent <= 3; ++sent) {
        ASSERT_TRUE(WaitUntil([&] { return silent.count >= sent; })) << "push " << sent;
        // Not sent again before its time.
        ASSERT_TRUE(Control("clock advance 19"));
        EXPECT_EQ(svc->Count("msg stats pushed"), sent);
        ASSERT_TRUE(Control("clock advance 1"));
    }
    EXPECT_EQ(svc->Count("msg stats waiting"), 0);
    ASSERT_TRUE(Control("clock advance 1000"));
    EXPECT_EQ(silent.count.load(), 3);
    EXPECT_EQ(svc->Count("msg stats resent"), 2);
    EXPECT_EQ(svc->Count("msg stats acked"), 0);

    // Answered, it goes out once, however late the answer comes.
    RunOnCore([&] { GetCSProcessor()->SetPushHandler(&pushes); });
    EXPECT_EQ(svc->Command("msg sysmsg 10001 78 0102"), "ok 1");
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("msg stats acked") >= 1; }));
    ASSERT_TRUE(Control("clock advance 1000"));
    EXPECT_EQ(svc->Count("msg stats acked"), 1);
    EXPECT_EQ(svc->Count("msg stats pushed"), 4);
    EXPECT_EQ(svc->Count("msg stats waiting"), 0);
}

TEST(LocalSvcClockTest, ClockLinesAreChecked) {
    testsupport::LocalSvcProcess service;
    ASSERT_TRUE(service.Start());
    testsupport::LocalSvcProcess* svc = &service;
    EXPECT_EQ(svc->Command("clock advance 5"), "err not manual");
    EXPECT_EQ(svc->Command("clock manual"), "ok");
    const std::string before = svc->Command("clock now");
    EXPECT_EQ(svc->Command("clock advance 250"), "ok");
    ASSERT_EQ(before.rfind("ok ", 0), 0u);
    EXPECT_EQ(svc->Command("clock now"), "ok " + std::to_string(std::stoull(before.substr(3)) + 250));
    for (const char* bad : {"clock advance -1", "clock advance x", "clock advance", "clock later"})
        EXPECT_EQ(svc->Command(bad).rfind("err", 0), 0u) << bad;
}

TEST_F(MsgServerTest, ControlLinesAreChecked) {
    for (const char* bad : {"msg subcmd x", "msg stats other", "msg pushcmd 24", "msg twice maybe", "msg tries 0", "msg sysmsg 1 2 zz",
                            "msg oldsys 1 2 3", "msg last other", "msg groupsub 40", "msg nothing"})
        EXPECT_EQ(svc->Command(bad).rfind("err", 0), 0u) << bad;
    EXPECT_EQ(svc->Command("msg last relay"), "err none");
    for (const char* good : {"msg subcmd 9", "msg subcmd auto", "msg pushcmd 206", "msg result 4", "msg groupresult 3", "msg groupsub 43", "msg stats acked",
                             "msg reset"})
        EXPECT_TRUE(Control(good)) << good;
}

}  // namespace
