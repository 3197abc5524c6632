// Recent contacts against the loopback service: the server's lists and
// roaming switch taken by update-all (at once and again after the delay),
// the roaming switch, delete and clear sent with roaming on and done locally
// (and reported) with roaming off.
#include "engine/contacts/recentcomm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/contacts/selfinfo_fixture.h"

namespace {

using selfinfo_test::RunOnCore;

constexpr uint64_t kUin = signin_test::kUin;
using Strings = std::vector<std::string>;

class RecentComm : public selfinfo_test::Fixture {
protected:
    // A failed ASSERT inside a called function returns from that function only, hence the check
    // after each step. The own record must exist before a test runs, as OwnRoam reads it without a
    // null check.
    void SetUp() override {
        Fixture::SetUp();
        if (HasFatalFailure()) return;
        SignInAccount();
        if (HasFatalFailure()) return;
        // The own record that the roaming flag is published in.
        RunOnCore([] { GetInfoCenter()->GetUserStore()->GetOrCreateUserInfo(kUin); });
    }
    // "KIND:UIN:TIME" of the three local lists.
    Strings Local() {
        // Reads the kinds one after the other, so the result is grouped by kind whatever order the
        // entries came in.
        Strings out;
        RunOnCore([&] {
            for (int kind = 1; kind <= 3; ++kind) {
                std::vector<tag_recent_contact> list;
                GetInfoCenter()->GetUserStore()->GetRecentContacts(kind, list);
                for (const auto& e : list)
                    out.push_back(std::to_string(kind) + ":" + std::to_string(e.dwUin) + ":" +
                                  std::to_string(e.dwTime));
            }
        });
        return out;
    }
    bool Roaming() {
        return OnCore([] { return GetInfoCenter()->GetUserStore()->GetRecentRoamFlag(); });
    }
    uint32_t Seq() {
        return OnCore([] { return GetInfoCenter()->GetUserStore()->GetRecentListSeq(); });
    }
    uint32_t OwnRoam() {
        return OnCore([] { return GetInfoCenter()->GetUserStore()->FindUserInfo(kUin)->dwRecentRoam; });
    }
    template <class F>
    bool Core(F f) {
        return OnCore(f);
    }
    // The server's list of the account, with roaming on.
    void ServerList() {
        // Gives the first entry the type bytes 7 and 8, and mixes the kinds to tell the order of
        // arrival from the grouped order of Local. The sequence is set last, to 41, so later
        // changes can be counted from it: 42 after a delete, 43 after a clear.
        ASSERT_TRUE(SvcOk("selfinfo recent add 10001 1 20002 111 7 8"));
        ASSERT_TRUE(SvcOk("selfinfo recent add 10001 2 500001 222"));
        ASSERT_TRUE(SvcOk("selfinfo recent add 10001 1 20003 333"));
        ASSERT_TRUE(SvcOk("selfinfo recent seq 10001 41"));
    }
    void Fetch() {
        // A delay of 0 asks once, with no second request to allow for in the counts.
        EXPECT_TRUE(Core([] { return GetRecentCommMgr()->UpdateAll(0); }));
    }
};

TEST_F(RecentComm, UpdateAllTakesTheServersListsAndRoaming) {
    testsupport::LogCapture log;
    ServerList();
    // Kinds the store does not have are left out.
    ASSERT_TRUE(SvcOk("selfinfo recent add 10001 5 777 444"));
    // Replaces the 41 of ServerList. The next request has to carry this number, 42 = 0x2a.
    ASSERT_TRUE(SvcOk("selfinfo recent seq 10001 42"));
    Fetch();
    // Three entries in the order the server got them, then the roaming switch. The entry of kind 5
    // raises no event.
    EXPECT_EQ(Events(4), (Strings{"recent 1 20002 111", "recent 2 500001 222", "recent 1 20003 333", "roam 1"}));
    EXPECT_EQ(Local(), (Strings{"1:20002:111", "1:20003:333", "2:500001:222"}));
    // Sub-command 06 and sequence 0, as no list has been taken yet.
    EXPECT_EQ(Svc("selfinfo body 345"), "ok 0600000000");
    EXPECT_EQ(Seq(), 42u);
    EXPECT_TRUE(Roaming());
    EXPECT_EQ(OwnRoam(), 1u);
    RunOnCore([] {
        std::vector<tag_recent_contact> list;
        GetInfoCenter()->GetUserStore()->GetRecentContacts(1, list);
        EXPECT_EQ(list[0].cMType, 7);
        EXPECT_EQ(list[0].cSType, 8);
    });

    // The same sequence again: up to date, nothing changes.
    Fetch();
    // An up-to-date answer raises no event, so the log line is the only sign that it has arrived.
    // The text is matched as it is spelt in the log.
    testsupport::WaitUntil([&] { return log.Contains("CRecentCommMgr", "dont't need update!"); });
    EXPECT_TRUE(log.Contains("CRecentCommMgr", "dont't need update!"));
    EXPECT_EQ(Svc("selfinfo body 345"), "ok 060000002a");
    EXPECT_EQ(rec.Take(), Strings{});
    EXPECT_EQ(Seq(), 42u);
}

TEST_F(RecentComm, UpdateAllWithADelayAsksOnceMoreWhenItEnds) {
    EXPECT_TRUE(Core([] { return GetRecentCommMgr()->UpdateAll(10000); }));
    ASSERT_TRUE(WaitReceived(345, 1));
    // Half of the delay must not bring the second request; the other half, 10000 in all, must.
    Step(5000);
    EXPECT_EQ(Requests(345), 1);
    Step(5000);
    ASSERT_TRUE(WaitReceived(345, 2));
    // Three more delays' worth of time shows that the request is repeated once and not
    // periodically.
    Step(30000);
    EXPECT_EQ(Requests(345), 2);
}

TEST_F(RecentComm, ServerWithRoamingOffSendsNoEntries) {
    ServerList();
    ASSERT_TRUE(SvcOk("selfinfo recent roam 10001 off"));
    // Turned on locally first, so that the server's "off" is a change that can be seen.
    RunOnCore([] { GetInfoCenter()->GetUserStore()->SetRecentRoamFlag(true); });
    Fetch();
    EXPECT_EQ(Events(1), Strings{"roam 0"});
    EXPECT_EQ(Local(), Strings{});
    EXPECT_FALSE(Roaming());
    // The sequence is taken over even though no entries came.
    EXPECT_EQ(Seq(), 41u);
}

TEST_F(RecentComm, RoamingSwitchFollowsWhatWasAsked) {
    // Off comes first and on second, and each switch raises the server's sequence by one: 2, then
    // 3. The local sequence must end at the same 3.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        EXPECT_TRUE(Core([on] { return GetRecentCommMgr()->SetRecentRoma(on); }));
        EXPECT_EQ(Events(1), Strings{on ? "roam 1" : "roam 0"});
        EXPECT_EQ(Roaming(), on);
        EXPECT_EQ(OwnRoam(), on ? 1u : 0u);
        EXPECT_EQ(Svc("selfinfo recent show 10001"), std::string("ok seq=") + (on ? "3" : "2") +
                                                         " roam=" + (on ? "on" : "off"));
    }
    EXPECT_EQ(Seq(), 3u);
}

TEST_F(RecentComm, DeleteAndClearWithRoamingOnReachTheServer) {
    testsupport::LogCapture log;
    ServerList();
    Fetch();
    // Takes the three entries and the switch of the fetch out of the record, so that the next
    // check sees only the delete.
    Events(4);

    EXPECT_TRUE(Core([] { return GetRecentCommMgr()->DeleteRecent(20002, 1); }));
    // A time of 0 in the event means that the contact is gone.
    EXPECT_EQ(Events(1), Strings{"recent 1 20002 0"});
    // The event is raised as the request leaves; wait for it to arrive.
    ASSERT_TRUE(WaitReceived(345, 2));
    // Sub-command 03, kind 00, uin 0x4e22 = 20002. The local kind 1 is 0 on the wire.
    EXPECT_EQ(Svc("selfinfo body 345"), "ok 0300" "00004e22");
    // The new sequence comes with the reply, after the event, so it has to be waited for before
    // the lists are compared.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Seq() == 42u; }));
    EXPECT_EQ(Svc("selfinfo recent show 10001"), "ok seq=42 roam=on 2:500001:222 1:20003:333");
    EXPECT_EQ(Local(), (Strings{"1:20003:333", "2:500001:222"}));

    // A uin that is not in the list is refused locally: the number of requests stays at 2, the
    // fetch and the delete.
    EXPECT_FALSE(Core([] { return GetRecentCommMgr()->DeleteRecent(9999, 1); }));
    EXPECT_TRUE(log.Contains("CRecentCommMgr", "9999 is not in RecentComm!"));
    EXPECT_EQ(Requests(345), 2);

    EXPECT_TRUE(Core([] { return GetRecentCommMgr()->ClearRecent(); }));
    EXPECT_EQ(Events(1), Strings{"recentclear"});
    // 43 shows that the clear has been answered; only then are the request count and the server's
    // empty list looked at.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Seq() == 43u; }));
    EXPECT_EQ(Requests(345), 3);
    EXPECT_EQ(Svc("selfinfo recent show 10001"), "ok seq=43 roam=on");
    EXPECT_EQ(Local(), Strings{});
}

TEST_F(RecentComm, DeleteAndClearWithRoamingOffStayLocalAndAreDone) {
    // The rest of the test depends on this: without a fetch the switch is still off.
    ASSERT_FALSE(Roaming());
    // AddRecentBuddy stamps the entry with the current time, so this must equal the time in its
    // event; the clock is not stepped in between. AddRecentComm takes its time, 50, from the
    // caller.
    const int64_t now = clock->Time();
    EXPECT_TRUE(Core([] { return GetRecentCommMgr()->AddRecentBuddy(20002); }));
    EXPECT_TRUE(Core([] { return GetRecentCommMgr()->AddRecentComm(500001, RECENT_KIND_GROUP, 50); }));
    // The store has kinds 1 to 3. Kind 4 is refused and raises no event, which leaves two below.
    EXPECT_FALSE(Core([] { return GetRecentCommMgr()->AddRecentComm(500001, 4, 50); }));
    EXPECT_EQ(Events(2), (Strings{"recent 1 20002 " + std::to_string(now), "recent 2 500001 50"}));

    EXPECT_TRUE(Core([] { return GetRecentCommMgr()->DeleteRecent(20002, 1); }));
    EXPECT_EQ(Events(1), Strings{"recent 1 20002 0"});
    EXPECT_EQ(Local(), Strings{"2:500001:50"});
    EXPECT_TRUE(Core([] { return GetRecentCommMgr()->ClearRecent(); }));
    EXPECT_EQ(Events(1), Strings{"recentclear"});
    EXPECT_EQ(Local(), Strings{});
    // The events were the same as with roaming on, but no request was sent in the whole test.
    EXPECT_EQ(Requests(345), 0);
}

}  // namespace
