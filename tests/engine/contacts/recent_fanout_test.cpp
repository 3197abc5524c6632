// The engine events reach recent contacts and data reports: a sign-in asks
// for the report strategy and for the recent lists (at once and 10 s later),
// a broken network stops the report timer, and a message sent through the
// message centre makes its receiver a recent contact.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/textconv.h"
#include "engine/contacts/ascenter.h"
#include "engine/contacts/datareport.h"
#include "engine/contacts/msgcenter.h"
#include "engine/contacts/recentcomm.h"
#include "tests/engine/contacts/selfinfo_fixture.h"

namespace {

using selfinfo_test::LetCorePass;
using selfinfo_test::RunOnCore;
using selfinfo_test::WaitUntil;
using Strings = std::vector<std::string>;

class RecentFanOut : public selfinfo_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        if (HasFatalFailure()) return;
        RunOnCore([] { InitContacts(); });
    }
    void TearDown() override {
        RunOnCore([] { SetMsgCenterEvents(nullptr); });
        Fixture::TearDown();
    }
    uint32_t Interval() {
        return OnCore([] { return GetDataReport()->GetIntervalMs(); });
    }
    bool HasRecent(int kind, uint32_t uin) {
        return OnCore([&] {
            uint32_t time = 0;
            return GetInfoCenter()->GetUserStore()->GetRecentContactTime(kind, uin, time) && time != 0;
        });
    }
    // The recorded events that start with the text.
    Strings Only(const std::string& prefix) {
        Strings out;
        for (const std::string& e : rec.Take())
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }
};

TEST_F(RecentFanOut, SignInAsksForTheStrategyAndTheRecentLists) {
    ASSERT_TRUE(SvcOk("selfinfo strategy 15 0001"));
    ASSERT_TRUE(SvcOk("selfinfo recent add 10001 1 20002 111"));
    ASSERT_TRUE(SvcOk("selfinfo recent add 10001 2 500001 222"));
    SignInAccount();
    ASSERT_TRUE(WaitUntil([&] { return Interval() == 15 * 60000u; }));
    ASSERT_TRUE(WaitUntil([&] { return Requests(345) >= 1; }));
    ASSERT_TRUE(WaitUntil([&] { return HasRecent(1, 20002) && HasRecent(2, 500001); }));
    EXPECT_EQ(Requests(345), 1);
    Step(10000);
    ASSERT_TRUE(WaitUntil([&] { return Requests(345) >= 2; }));
    EXPECT_EQ(Requests(345), 2);
    EXPECT_EQ(Requests(184), 1);

    // The session breaks: the report timer stops.
    ASSERT_TRUE(SvcOk("cs drop"));
    ASSERT_TRUE(WaitUntil([&] { return Interval() == 0; }));
}

TEST_F(RecentFanOut, ASentMessageMakesItsReceiverARecentContact) {
    SignInAccount();
    // The own record says online once the sign-in has been taken in.
    ASSERT_TRUE(WaitUntil([&] {
        return OnCore([] {
            tag_user_info* self = GetInfoCenter()->GetUserStore()->FindUserInfo(signin_test::kUin);
            return self && self->nStatus != kUserStatusOffline;
        });
    }));
    // The server's uin list is taken in (its last step asks for the recent
    // lists) before the receiver becomes a buddy.
    ASSERT_TRUE(WaitUntil([&] { return Requests(345) >= 1; }));
    RunOnCore([] { GetInfoCenter()->GetUserStore()->AddToList(kUserListBuddy, 20002); });
    rec.Take();
    const int64_t now = clock->Time();
    bool sent = OnCore([] {
        auto* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = signin_test::kUin;
        p->uReceiverUin = 20002;
        auto* e = new tag_msg_elem_text();
        StringUTF82UTF16("hi", 2, e->strText);
        p->AddElem(e);
        bool ok = GetMsgCenter()->SendMsg(p);
        p->UnlockRelease();
        return ok;
    });
    EXPECT_TRUE(sent);
    WaitUntil([&] { return rec.Count() >= 1; });
    LetCorePass();
    EXPECT_EQ(Only("recent "), Strings{"recent 1 20002 " + std::to_string(now)});
    EXPECT_TRUE(HasRecent(1, 20002));
}

}  // namespace
