// The group engine against a recording CS sender: which requests a refresh
// sends, paging and its bounds, what replies store and raise, time-outs,
// the status timer on the manual clock, the user's requests and the group
// system messages.
#include <gtest/gtest.h>

#include <functional>

#include "engine/contacts/groupengine.h"
#include "engine/core/identity.h"
#include "engine/core/imcore.h"
#include "engine/storage/dbfile.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/contacts/group_fakes.h"
#include "tests/support/core_calls.h"
#include "tests/support/testsupport.h"

using namespace grouptest;
using testsupport::LetCorePass;
using testsupport::RunOnCore;

namespace {

// The account the fixture logs in as. The store keys users by 64-bit numbers while packets carry
// 32 bits, which is why this constant is narrowed wherever it goes into a payload.
constexpr uint64_t kSelf = 10001;
constexpr uint32_t kG = 500001;
constexpr uint32_t kG2 = 500002;

// One base-information page for the program's version (fields 22 and 23, no 7).
Bytes Page(uint32_t group, bool base, const std::vector<uint32_t>& members, uint32_t next, bool more,
           uint32_t seq = 5, uint32_t code = 7001) {
    Wire w;
    // The flags word has bit 1 set on both kinds of page and bit 0 set when the base block
    // follows, so it is 3 for a first page and 2 for a continuation. The engine has to read it to
    // know where the member list starts.
    w.u8(114).u8(0).u32(group).u32(code).u32((base ? 1u : 0u) | 2u);
    if (base)
        w.u8(2).u32(0).u32(kSelf).u8(3).u32(4).u16(5).u32(6).u16(500).u8(7).u32(8).u32(seq).text8("Club").u16(9)
            .text8("memo").text8("notice").blob16("").u8(11).u8(0);
    // The next start and the "more" byte steer the walk: a further request goes out when "more" is
    // 1 and the start is a new one. The member entries fill the rest of the payload without a
    // count.
    w.u32(next).u8(more ? 1 : 0);
    // The last byte differs by member so that a test can tell whose value was stored. For 20003 it
    // is 20003 % 3 = 2.
    for (uint32_t m : members) w.u32(m).u8(m == kSelf ? 1 : 0).u8(m % 3);
    return w;
}

// The two sequences that the engine compares with the stored dwSEQ and dwCSEQ, each followed by a
// zero word. Unequal values are what make it ask for base information or cards.
Bytes SeqReply(uint32_t group, uint32_t info, uint32_t card) {
    return Wire().u8(25).u8(0).u32(group).u32(info).u32(0).u32(card).u32(0);
}

// The name is built from the uin, so a stored name proves which entry it came from: 30060 gives
// "n30060". An empty list leaves the header alone, which the engine takes as the end of the
// exchange.
Bytes MemInfoReply(uint32_t group, const std::vector<uint32_t>& uins, uint8_t gender = 1) {
    Wire w;
    w.u8(12).u8(0).u32(group);
    for (uint32_t u : uins) w.u32(u).u16(7).u8(30).u8(gender).text8("n" + std::to_string(u)).u32(0);
    return w;
}

// The group number travels as the sender's uin and is not repeated in the payload. The caller gets
// the instance with a reference of its own and has to give it back with UnlockRelease.
tag_pt_sysmsg_rs* SysMsg(uint32_t from, const Bytes& payload) {
    auto* m = tag_pt_sysmsg_rs::CreateInstance();
    m->dwFromUin = from;
    m->dwToUin = uint32_t(kSelf);
    m->bufPayload.Assign(payload.data(), int(payload.size()));
    return m;
}

// Builds a logged-in engine with a recording sender and a recording notifier around it. The engine
// and the stores are used from the core thread, so the helpers below hop there and bring plain
// copies back. A test usually prepares the store, calls the engine, answers a pending request and
// then looks at the store, the events and the next pending requests.
class GroupEngineTest : public ::testing::Test {
protected:
    // The steps build on each other: the core thread must exist before anything is posted to it,
    // and the storage must be open with the account set before an engine is made that reads it. An
    // early return leaves ok false, so the failure is asserted on the test's own thread and the
    // test body is skipped.
    void SetUp() override {
        testsupport::EnsureCoreThread();
        bool ok = false;
        RunOnCore([&] {
            if (!GetInfoCenter()->Initialize((dir.path() + "/data").c_str())) return;
            SetLoginUinStr(std::to_string(kSelf).c_str());
            DBVerHelper::CreateDbFile(kDbFileInfo);
            DBVerHelper::CreateDbFile(kDbFileMsg);
            tag_st_buf key;
            SetStBuf(key, "0123456789ABCDEF", 16);
            if (!GetInfoCenter()->SetLoginUin(key, kSelf)) return;
            // The notifier goes in before the engine exists, so an event raised during its
            // construction would be recorded as well.
            SetIMNotify(&notify);
            engine = new CWeakFinal<CGroupEngine>(&links);
            ok = true;
        });
        ASSERT_TRUE(ok);
    }
    void TearDown() override {
        RunOnCore([&] {
            // The engine goes first because its destruction cancels what is still pending at the
            // sender, and it may use the notifier until then. Deleting a null pointer is harmless,
            // which covers a failed SetUp and the test that destroys the engine itself.
            delete engine;
            links.sender.Clear();
            SetIMNotify(nullptr);
        });
    }

    FakeSender& S() { return links.sender; }
    CInfoGroup* Groups() { return GetInfoCenter()->GetGroupStore(); }
    CInfoUser* Users() { return GetInfoCenter()->GetUserStore(); }

    // Runs on the core thread and hands back the value.
    template <class F>
    auto Core(F f) {
        // A void result cannot be held in a variable, so calls without a value take a branch of
        // their own. This must be decided at compile time, since the other branch would not
        // compile for void.
        if constexpr (std::is_void_v<decltype(f())>) {
            RunOnCore(f);
        } else {
            // The result type has to be default-constructible and assignable. The lambda fills v
            // by reference, so this depends on RunOnCore returning only after f has run. Store
            // pointers come back bare and are good for null checks; use the copying helpers for
            // contents.
            decltype(f()) v{};
            RunOnCore([&] { v = f(); });
            return v;
        }
    }
    // Sub-commands of the pending requests, in send order.
    std::vector<int> PendingSubs() {
        return Core([&] {
            std::vector<int> out;
            // The first byte of a request body is its sub-command, so this list shows both what
            // was asked and in what order.
            for (size_t i = 0; i < S().Pending(); ++i) out.push_back(S().At(i).body[0]);
            return out;
        });
    }
    // Answers the first pending request with this sub-command. The engine handles the reply within
    // the call, so follow-up requests and events can be checked straight afterwards. The assertion
    // leaves the lambda alone: when nothing is pending, the failure is recorded and the test body
    // goes on.
    void Reply(uint8_t sub, const Bytes& body) {
        Core([&] {
            const int i = S().First(sub);
            ASSERT_GE(i, 0) << "no pending " << int(sub);
            S().Reply(size_t(i), body);
        });
    }
    // Counterpart of Reply for a request that gets no answer. It also takes the first match, so
    // with several requests of one sub-command pending the order of sending decides which one
    // ends.
    void TimeOut(uint8_t sub) {
        Core([&] {
            const int i = S().First(sub);
            ASSERT_GE(i, 0) << "no pending " << int(sub);
            S().TimeOut(size_t(i));
        });
    }
    // Here nth counts among the pending requests of this sub-command, not among all pending ones.
    // A request that does not exist gives an empty body, so a comparison fails instead of reading
    // past the end.
    Bytes BodyOf(uint8_t sub, size_t nth = 0) {
        return Core([&] {
            auto v = S().OfSub(sub);
            return nth < v.size() ? S().At(v[nth]).body : Bytes();
        });
    }
    // A stored group with code and sequence (a known group) and its members.
    void Known(uint32_t group, const std::vector<uint64_t>& members, uint32_t seq = 5, uint32_t cardSeq = 3) {
        // A nonzero sequence is what makes the engine treat the group as known. Members are put
        // into the group's set alone: no member record is made, so tests that need one call
        // GetOrCreateGroupMemInfo themselves. A second call for the same group adds members and
        // removes none.
        Core([&] {
            tag_group_info* g = Groups()->GetOrCreateGroupInfo(group);
            CRWLockGuard w(Groups()->GetGroupLock(), false);
            g->uCODE = 7001;
            g->dwSEQ = seq;
            g->dwCSEQ = cardSeq;
            g->setMembers.insert(members.begin(), members.end());
        });
    }
    // Hands back a copy, so the test thread holds no pointer into the store. A group that is not
    // stored gives a default-constructed value, so where absence matters, check Stored as well.
    tag_group_info Group(uint32_t group) {
        return Core([&] {
            tag_group_info* g = Groups()->FindGroupInfo(group);
            tag_group_info copy;
            if (g) copy = *g;
            return copy;
        });
    }
    bool Stored(uint32_t group) { return Core([&] { return Groups()->FindGroupInfo(group) != nullptr; }); }
    // An empty result can mean a group without members or no such group. Expected lists in the
    // tests are written in ascending order to match the set.
    std::vector<uint64_t> Members(uint32_t group) {
        return Core([&] {
            tag_group_info* g = Groups()->FindGroupInfo(group);
            return g ? std::vector<uint64_t>(g->setMembers.begin(), g->setMembers.end()) : std::vector<uint64_t>();
        });
    }
    // Creates the user record when there is none, which itself matters: the engine treats a member
    // without a record differently from one with a known status or cGD.
    void SetUser(uint64_t uin, int32_t status, uint8_t gd = 255) {
        Core([&] {
            tag_user_info* u = Users()->GetOrCreateUserInfo(uin);
            CRWLockGuard w(Users()->GetLock(), false);
            u->nStatus = status;
            u->cGD = gd;
        });
    }
    // The value -1 means that there is no user record, so a test can tell "not created" from
    // "offline".
    int32_t StatusOf(uint64_t uin) {
        return Core([&] {
            tag_user_info* u = Users()->FindUserInfo(uin);
            return u ? u->nStatus : -1;
        });
    }
    // Hands the message to the sink the engine registered, as an incoming one would be. The
    // sub-command is passed beside the message because the payload does not hold it. The test's
    // reference is dropped once the sink has returned.
    void Sys(uint16_t sub, uint32_t from, const Bytes& payload) {
        Core([&] {
            tag_pt_sysmsg_rs* m = SysMsg(from, payload);
            links.sysSink->OnSysMsg(sub, m);
            m->UnlockRelease();
        });
    }

    testsupport::TempDir dir;
    GroupNotify notify;
    FakeLinks links;
    // A plain pointer, because the engine has to be destroyed on the core thread; a smart pointer
    // member would do it on the test's thread when the fixture goes.
    CGroupEngine* engine = nullptr;
};

}  // namespace

// Registration happens while the engine is constructed in SetUp, so the test calls nothing. The
// first check compares with the engine's own table and would follow any edit to it; the count and
// the two ends are therefore pinned by value.
TEST_F(GroupEngineTest, RegistersTheGroupSystemMessagesInOrder) {
    EXPECT_EQ(links.registered, std::vector<uint16_t>(std::begin(CGroupEngine::kSysMsgSubCmds),
                                                      std::end(CGroupEngine::kSysMsgSubCmds)));
    EXPECT_EQ(links.registered.size(), 20u);
    EXPECT_EQ(links.registered.front(), 0x21);
    EXPECT_EQ(links.registered.back(), 0x53);
}

// The second argument tells whether stored groups that the list leaves out are kept. One call
// raises at most one list event however many groups it touches: adding two gives 1, the same two
// in another order give none, adding 500003 gives 2, and dropping two gives 3.
TEST_F(GroupEngineTest, ResetUinListAddsKeepsAndDropsGroups) {
    bool changed = false;
    Core([&] { engine->ResetUinList({kG, kG2}, false, changed); });
    EXPECT_TRUE(changed);
    EXPECT_TRUE(Stored(kG) && Stored(kG2));
    EXPECT_EQ(notify.Count("GroupListChange 0 0"), 1);

    Core([&] { engine->ResetUinList({kG2, kG}, false, changed); });
    EXPECT_FALSE(changed) << "the same list";
    EXPECT_EQ(notify.Count("GroupListChange"), 1);

    Core([&] {
        // A member record of kG is planted now so that the last step can show that deleting a
        // group also removes the records beneath it.
        Groups()->GetOrCreateGroupMemInfo(kG, 20001);
        engine->ResetUinList({500003}, true, changed);
    });
    EXPECT_TRUE(changed);
    EXPECT_TRUE(Stored(kG) && Stored(kG2) && Stored(500003)) << "keep-unlisted deletes none";

    Core([&] { engine->ResetUinList({500003}, false, changed); });
    EXPECT_TRUE(changed);
    EXPECT_FALSE(Stored(kG));
    EXPECT_FALSE(Stored(kG2));
    EXPECT_FALSE(Core([&] { return Groups()->FindGroupMemInfo(kG, 20001) != nullptr; })) << "members go too";
    EXPECT_EQ(notify.Count("GroupListChange 0 0"), 3);
}

// Two things decide the requests: whether the group is known, and whether the refresh is quiet
// (second argument 1). Quiet sends one request, 114 for an unknown group or 25 for a known one.
// Not quiet adds what a visible group needs.
TEST_F(GroupEngineTest, RefreshChoosesWhatToAskFor) {
    Core([&] { Groups()->GetOrCreateGroupInfo(kG); });
    // Unknown group, quiet: base information alone.
    EXPECT_TRUE(Core([&] { return engine->UpdateAGroupInfo(kG, 1); }));
    EXPECT_EQ(PendingSubs(), (std::vector<int>{114}));
    // Pending requests are dropped between the steps, so the next list shows what one call sent
    // and nothing left over from the one before.
    Core([&] { S().Clear(); });
    Core([&] { Groups()->GetOrCreateGroupInfo(kG2); });
    // Unknown, not quiet: base information, simple cards, statuses.
    Core([&] { engine->UpdateAGroupInfo(kG2, 0); });
    EXPECT_EQ(PendingSubs(), (std::vector<int>{114, 143, 11}));
    Core([&] { S().Clear(); });

    // 20001 has no user record, so the refresh that is not quiet finds a member to ask about and
    // sends 12 ahead of the sequences and statuses.
    Known(500003, {kSelf, 20001});
    Core([&] { engine->UpdateAGroupInfo(500003, 1); });
    EXPECT_EQ(PendingSubs(), (std::vector<int>{25})) << "a known group, quietly: its sequences";
    Core([&] { S().Clear(); });
    Core([&] { engine->UpdateAGroupInfo(500003, 0); });
    EXPECT_EQ(PendingSubs(), (std::vector<int>{12, 25, 11}));
    EXPECT_FALSE(Core([&] { return engine->UpdateAGroupInfo(999, 0); })) << "not stored";
}

// Two separate guards are tested: the stored time of the last request, and the check for a request
// still pending. The reply leaves the sequence at 0 because a nonzero one would make the group
// known, and the refresh would then ask for sequences instead.
TEST_F(GroupEngineTest, BaseInformationIsAskedForAtMostOnceAnHourUnlessItTimedOut) {
    testsupport::ScopedManualClock clock;
    Core([&] { Groups()->GetOrCreateGroupInfo(kG); });
    Core([&] { engine->UpdateAGroupInfo(kG, 1); });
    Reply(114, Page(kG, true, {kSelf}, 0, false, /*seq=*/0));  // still unknown: sequence 0
    EXPECT_EQ(S().total, 1u);
    Core([&] { engine->UpdateAGroupInfo(kG, 1); });
    EXPECT_EQ(S().total, 1u) << "within the hour";
    // The limit is checked at its edge. At 3599 seconds after the first request nothing is sent;
    // one second later, at 3600, the refresh goes out.
    clock->SetTime(clock->Time() + 3599);
    Core([&] { engine->UpdateAGroupInfo(kG, 1); });
    EXPECT_EQ(S().total, 1u);
    clock->SetTime(clock->Time() + 1);
    Core([&] { engine->UpdateAGroupInfo(kG, 1); });
    EXPECT_EQ(S().total, 2u) << "an hour after the last request";
    TimeOut(114);
    EXPECT_EQ(Group(kG).dwBaseInfoTime, 0u);
    Core([&] { engine->UpdateAGroupInfo(kG, 1); });
    EXPECT_EQ(S().total, 3u) << "a time-out clears the time";
    Core([&] { engine->UpdateAGroupInfo(kG, 1); });
    EXPECT_EQ(S().total, 3u) << "pending: not sent again";
}

// Members are gathered page by page and swapped in at the end, so a walk that is under way does
// not leave a half-filled list. 90001 and 90002 stay until the third page and then vanish, as no
// page named them. The starts asked for are 0, 20002 and 20004.
TEST_F(GroupEngineTest, BaseInformationOverThreePagesReplacesMembersOnceAtTheEnd) {
    Known(kG, {kSelf, 90001, 90002});
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 0); });
    Reply(114, Page(kG, true, {kSelf, 20001}, 20002, true, 9));
    EXPECT_EQ(Members(kG), (std::vector<uint64_t>{kSelf, 90001, 90002})) << "not yet";
    EXPECT_EQ(Group(kG).dwSEQ, 5u) << "the sequence waits for the last page";
    EXPECT_EQ(U8(Group(kG).strNAME), "Club") << "base values are taken at once";
    EXPECT_EQ(Hex(BodyOf(114)), Hex(Wire().u8(114).u32(kG).u32(20002))) << "the next page's start";
    // Continuation pages have no base block, so the sequence 9 from the first page has to be
    // carried through to the last one before it is stored.
    Reply(114, Page(kG, false, {20002, 20003}, 20004, true));
    Reply(114, Page(kG, false, {20004}, 0, false));
    EXPECT_EQ(Members(kG), (std::vector<uint64_t>{kSelf, 20001, 20002, 20003, 20004}));
    const tag_group_info g = Group(kG);
    EXPECT_EQ(g.dwSEQ, 9u);
    EXPECT_EQ(g.uOWNER, kSelf);
    EXPECT_EQ(g.cGOP, 3);
    EXPECT_EQ(g.dwCLASS, 4u);
    EXPECT_EQ(g.wSCLASS, 5);
    EXPECT_EQ(g.dwCLASSEx, 6u);
    EXPECT_EQ(g.wMMAX, 500);
    EXPECT_EQ(g.cACT, 7);
    EXPECT_EQ(g.dwSWIT, 8u);
    EXPECT_EQ(g.wFACE, 9);
    EXPECT_EQ(g.cLEVEL, 11);
    EXPECT_EQ(U8(g.strMEMO), "memo");
    EXPECT_EQ(U8(g.strNOTI), "notice");
    // Three pages raise one event, so listeners do not react to a list that is still incomplete.
    EXPECT_EQ(notify.Count("AGroupInfoChange " + std::to_string(kG)), 1);
    EXPECT_EQ(Core([&] { return Groups()->FindGroupMemInfo(kG, 20003)->cCFE; }), 20003 % 3);
    EXPECT_EQ(S().OfSub(12).size(), 1u) << "not quiet: member information follows";
}

TEST_F(GroupEngineTest, QuietBaseInformationAsksNothingAfterIt) {
    Core([&] { Groups()->GetOrCreateGroupInfo(kG); });
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 1); });
    // The same unknown member 20001 would lead to a member information request if the refresh were
    // not quiet; the flag has to survive from the request to its reply for this to stay silent.
    Reply(114, Page(kG, true, {kSelf, 20001}, 0, false));
    EXPECT_EQ(S().Pending(), 0u);
    EXPECT_EQ(notify.Count("AGroupInfoChange"), 1);
}

// A walk that cannot go on still finishes normally: what was gathered is stored and the change is
// announced. Without the two stops, a server that keeps saying "more" would keep the engine asking
// without end.
TEST_F(GroupEngineTest, BaseInformationWalkEndsWhereTheServerLeadsInCircles) {
    Core([&] { Groups()->GetOrCreateGroupInfo(kG); });
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 1); });
    // "More" with the same start again.
    Reply(114, Page(kG, true, {kSelf}, 0, true));
    EXPECT_EQ(S().Pending(), 0u);
    EXPECT_EQ(notify.Count("AGroupInfoChange"), 1);
    // "More" for ever, each start a new one: ends at the page limit.
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 1); });
    // Page i brings member 30000 + i and the start 30001 + i, so no start repeats and the page
    // limit alone can end the walk. One new member per page makes the final count equal to
    // kMaxPages; the members of the first walk are replaced.
    for (uint32_t i = 0; i < CGroupEngine::kMaxPages; ++i) {
        ASSERT_EQ(S().Pending(), 1u) << "page " << i;
        Reply(114, Page(kG, i == 0, {30000 + i}, 30001 + i, true));
    }
    EXPECT_EQ(S().Pending(), 0u);
    EXPECT_EQ(Members(kG).size(), CGroupEngine::kMaxPages);
    EXPECT_EQ(notify.Count("AGroupInfoChange"), 2);
}

// A failure reply holds a result and a text but no group number, so the engine must take the group
// from its own request. With two groups stored, deleting the wrong one would show.
TEST_F(GroupEngineTest, GoneGroupIsTheRequestedOne) {
    Known(kG, {kSelf});
    Known(kG2, {kSelf});
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 1); });
    Reply(114, Wire().u8(114).u8(1).raw("busy"));
    EXPECT_TRUE(Stored(kG)) << "result 1 is only logged";
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 1); });
    // Which result means "gone" depends on the sub-command: 3 for base information here, and 2 for
    // the sequence request below. Result 1 above leaves the group in place.
    Reply(114, Wire().u8(114).u8(3).raw("no such group"));
    EXPECT_FALSE(Stored(kG));
    EXPECT_TRUE(Stored(kG2));
    EXPECT_TRUE(notify.Has("GroupListChange 0 " + std::to_string(kG)));
    EXPECT_EQ(links.recentDeleted, (std::vector<uint64_t>{kG}));

    Core([&] { engine->UpdateGroupSeq(kG2, 1); });
    Reply(25, Wire().u8(25).u8(2).raw("gone"));
    EXPECT_FALSE(Stored(kG2));
    EXPECT_TRUE(notify.Has("GroupListChange 0 " + std::to_string(kG2)));
}

// The reply answers a request for kG but names kG2. Both are stored, and the page differs from kG2
// in members and sequence (99 against 5), so applying it to the named group would be noticed.
TEST_F(GroupEngineTest, BaseInformationOfAnotherGroupChangesNothing) {
    Known(kG, {kSelf});
    Known(kG2, {kSelf, 1});
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 0); });
    Reply(114, Page(kG2, true, {kSelf}, 0, false, 99));
    EXPECT_EQ(Members(kG2), (std::vector<uint64_t>{1, kSelf}));
    EXPECT_EQ(Group(kG2).dwSEQ, 5u);
    EXPECT_EQ(notify.Count("AGroupInfoChange"), 0);
}

// The store starts at sequences 5 and 3. The reply with 6 and 4 differs in both, yet a quiet check
// follows up the first alone; answering 114 then stores 6.
TEST_F(GroupEngineTest, SequencesDecideWhatFollows) {
    Known(kG, {kSelf}, 5, 3);
    Core([&] { engine->UpdateGroupSeq(kG, 1); });
    Reply(25, SeqReply(kG, 6, 4));
    EXPECT_EQ(PendingSubs(), (std::vector<int>{114})) << "quiet: base information, no cards";
    Reply(114, Page(kG, true, {kSelf}, 0, false, 6));
    EXPECT_EQ(S().Pending(), 0u) << "quiet base information asks no member information";

    // The information sequence now matches at 6, but the cards are still at 3 against 4, so 143 is
    // the one request left.
    Core([&] { engine->UpdateGroupSeq(kG, 0); });
    Reply(25, SeqReply(kG, 6, 4));
    EXPECT_EQ(PendingSubs(), (std::vector<int>{143}));
    // The card request is dropped unanswered, so dwCSEQ stays 3. The next reply with 6 and 3
    // therefore equals the store in both values and asks for nothing.
    Core([&] { S().Clear(); });
    Core([&] { engine->UpdateGroupSeq(kG, 0); });
    Reply(25, SeqReply(kG, 6, 3));
    EXPECT_EQ(S().Pending(), 0u) << "equal sequences";
}

// There are 181 members to ask about, 30001 to 30181, which split into 90, 90 and 1. The own
// account, the buddy and the member with known details stay out of the batches. A full body is 5
// bytes of header and 90 times 4 bytes.
TEST_F(GroupEngineTest, MemberInformationGoesInBatchesOfNinety) {
    std::vector<uint64_t> members{kSelf};
    for (uint32_t u = 30001; u <= 30181; ++u) members.push_back(u);
    members.push_back(40001);  // a buddy
    members.push_back(40002);  // details known
    Known(kG, members);
    SetUser(kSelf, kUserStatusOnline, 1);
    SetUser(40002, kUserStatusOffline, 2);
    Core([&] { Users()->AddToList(kUserListBuddy, 40001); });
    Core([&] { engine->UpdateAGroupMemInfo(kG); });
    auto batches = Core([&] { return S().OfSub(12); });
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(BodyOf(12, 0).size(), 5u + 90 * 4);
    EXPECT_EQ(BodyOf(12, 1).size(), 5u + 90 * 4);
    EXPECT_EQ(Hex(BodyOf(12, 2)), Hex(Wire().u8(12).u32(kG).u32(30181)));
    EXPECT_NE(Group(kG).dwMemInfoTime, 0u);
    Core([&] { engine->UpdateAGroupMemInfo(kG); });
    EXPECT_EQ(S().total, 3u) << "pending by key";

    // A reply with 60 of the 90 uins: those are stored, the other 30 asked again.
    std::vector<uint32_t> first60;
    for (uint32_t u = 30001; u <= 30060; ++u) first60.push_back(u);
    Reply(12, MemInfoReply(kG, first60, 1));
    EXPECT_EQ(notify.Count("MemInfoChange " + std::to_string(kG)), 1);
    EXPECT_EQ(Core([&] { return Users()->FindUserInfo(30001)->cGD; }), 2) << "server value + 1";
    EXPECT_EQ(U8(Core([&] { return Users()->FindUserInfo(30060)->strNK; })), "n30060");
    // The answered batch has left the pending list, so index 2 is the new request behind the
    // second and third batches. It asks for the 30 uins the reply left out, 30061 to 30090.
    const Bytes again = BodyOf(12, 2);
    EXPECT_EQ(again.size(), 5u + 30 * 4);
    EXPECT_EQ(Hex(Bytes(again.begin() + 5, again.begin() + 9)), Hex(Wire().u32(30061)));
    // Uins nobody asked for are not stored, and without progress nothing is asked again.
    const size_t before = S().total;
    // The last pending request is the one for those 30 uins. A reply that covers none of them
    // makes no progress, and asking again would repeat for as long as the server answers that way.
    Core([&] { S().Reply(size_t(S().OfSub(12).back()), MemInfoReply(kG, {777777})); });
    EXPECT_EQ(S().total, before);
    EXPECT_EQ(Core([&] { return Users()->FindUserInfo(777777); }), nullptr);
    // A reply without entries ends the exchange.
    Core([&] { S().Reply(size_t(S().OfSub(12).front()), MemInfoReply(kG, {})); });
    EXPECT_EQ(S().total, before);
}

// The return value true means that the call was accepted, not that a request went out: with the
// own account and a buddy as the only members there is nothing to ask.
TEST_F(GroupEngineTest, NoMemberToAskSendsNothing) {
    Known(kG, {kSelf, 40001});
    SetUser(kSelf, kUserStatusOnline, 1);
    Core([&] { Users()->AddToList(kUserListBuddy, 40001); });
    EXPECT_TRUE(Core([&] { return engine->UpdateAGroupMemInfo(kG); }));
    EXPECT_EQ(S().total, 0u);
}

// The walk goes from start 0 to 20003 and ends when the next start is 0. Both requests carry the
// stored sequence 3, although the first reply already names 8. Storing 8 early would make the
// server's later pages look already known if the walk broke off.
TEST_F(GroupEngineTest, SimpleCardsStoreTheSequenceAfterTheLastPage) {
    Known(kG, {kSelf, 20001, 20002, 20003}, 5, 3);
    Core([&] { Groups()->GetOrCreateGroupMemInfo(kG, 20001); });
    Core([&] { engine->UpdateAGroupMemSimpleCard(kG); });
    EXPECT_EQ(Hex(BodyOf(143)), Hex(Wire().u8(143).u32(kG).u32(3).u32(0))) << "the stored card sequence";
    Reply(143, Wire().u8(143).u8(0).u32(kG).u32(8).u32(20003).u32(20001).text8("A").u32(20002).text8("B"));
    EXPECT_TRUE(notify.Has("MemCardChange 500001 20001,20002"));
    EXPECT_EQ(Group(kG).dwCSEQ, 3u) << "not before the walk is complete";
    EXPECT_EQ(Hex(BodyOf(143)), Hex(Wire().u8(143).u32(kG).u32(3).u32(20003)));
    Reply(143, Wire().u8(143).u8(0).u32(kG).u32(8).u32(0).u32(20003).text8("C"));
    EXPECT_TRUE(notify.Has("MemCardChange 500001 20003"));
    EXPECT_EQ(Group(kG).dwCSEQ, 8u);
    // The test made a record for 20001 only, so the one for 20002 was created by the card reply.
    EXPECT_EQ(U8(Core([&] { return Groups()->FindGroupMemInfo(kG, 20002)->strNK; })), "B");
    // A walk that comes back to its start ends without a sequence.
    Core([&] { engine->UpdateAGroupMemSimpleCard(kG); });
    Reply(143, Wire().u8(143).u8(0).u32(kG).u32(9).u32(20001));
    Reply(143, Wire().u8(143).u8(0).u32(kG).u32(9).u32(20001));
    // The second reply gives 20001 as the next start when 20001 was just asked for. The walk stops
    // there, and the 9 it carried is not stored, so the next comparison of sequences still finds a
    // difference.
    EXPECT_EQ(S().Pending(), 0u);
    EXPECT_EQ(Group(kG).dwCSEQ, 8u);
}

// A card reply does not create a member record here: 20009 has none, so its reply is dropped
// without an event. The same reply for 20001 is stored once a record exists.
TEST_F(GroupEngineTest, DetailCardOnlyForStoredMembers) {
    Known(kG, {kSelf, 20001});
    Core([&] { engine->UpdateGroupMemDetailCard(kG, 20009); });
    Reply(144, Wire().u8(144).u8(0).u32(kG).u32(20009).text8("X").u8(1).text8("p").text8("e").text8("m"));
    EXPECT_EQ(Core([&] { return Groups()->FindGroupMemInfo(kG, 20009); }), nullptr);
    EXPECT_EQ(notify.Count("MemCardChange"), 0);
    Core([&] { Groups()->GetOrCreateGroupMemInfo(kG, 20001); });
    Core([&] { engine->UpdateGroupMemDetailCard(kG, 20001); });
    Reply(144, Wire().u8(144).u8(0).u32(kG).u32(20001).text8("X").u8(1).text8("p").text8("e").text8("m"));
    tag_group_mem_info m = Core([&] { return *Groups()->FindGroupMemInfo(kG, 20001); });
    EXPECT_EQ(U8(m.strNK), "X");
    EXPECT_EQ(U8(m.strPH), "p");
    EXPECT_EQ(U8(m.strEM), "e");
    EXPECT_EQ(U8(m.strME), "m");
    EXPECT_EQ(m.cGD, 1);
    EXPECT_TRUE(notify.Has("MemCardChange 500001 20001"));
}

// The reply lists who is online, and absence from it means offline, with exceptions for buddies
// and the temporarily online. The event names the users whose status changed, which is why 20007,
// online before and after, is not in it.
TEST_F(GroupEngineTest, MemberStatusesFollowTheOnlineList) {
    // 20001 offline and listed; 20002 online, missing; 20003 a buddy; 20004
    // unknown; 20005 already offline; 20006 temporarily online; 20007 online and listed.
    Known(kG, {kSelf, 20001, 20002, 20003, 20004, 20005, 20006, 20007});
    SetUser(kSelf, kUserStatusOnline);
    SetUser(20001, kUserStatusOffline);
    SetUser(20002, kUserStatusOnline);
    SetUser(20003, kUserStatusOnline);
    SetUser(20005, kUserStatusOffline);
    SetUser(20006, kUserStatusOnline);
    SetUser(20007, kUserStatusOnline);
    Core([&] { Users()->AddToList(kUserListBuddy, 20003); });
    links.tmpOnline = {20006, 20007};
    Core([&] { engine->UpdateAGroupMemStatus(kG); });
    Reply(11, Wire().u8(11).u8(0).u32(kG).u8(0).u32(20001).u32(20007));
    EXPECT_TRUE(notify.Has("MemStatusChange 500001 20001,20002")) << notify.Dump();
    EXPECT_EQ(StatusOf(20001), kUserStatusOnline);
    EXPECT_EQ(StatusOf(20002), kUserStatusOffline);
    EXPECT_EQ(StatusOf(20003), kUserStatusOnline) << "buddy";
    EXPECT_EQ(StatusOf(20004), -1) << "not created";
    EXPECT_EQ(StatusOf(20006), kUserStatusOnline) << "temporarily online";
    EXPECT_EQ(StatusOf(kSelf), kUserStatusOnline) << "own account";
    // Listed users leave the temporary-online list, outside the user lock.
    EXPECT_EQ(links.cleared, (std::vector<uint64_t>{20001, 20007}));
    EXPECT_FALSE(links.clearedUnderLock);
    EXPECT_EQ(links.tmpOnline, (std::set<uint64_t>{20006}));

    // The first reply took 20007 off the temporary list, so its protection is gone, and being left
    // out now puts it offline. 20006 was not listed then and keeps both its entry and its status.
    Core([&] { engine->UpdateAGroupMemStatus(kG); });
    Reply(11, Wire().u8(11).u8(0).u32(kG).u8(0).u32(20001));
    EXPECT_TRUE(notify.Has("MemStatusChange 500001 20007")) << "no longer temporary: offline when missing";
    EXPECT_EQ(StatusOf(20006), kUserStatusOnline);
}

TEST_F(GroupEngineTest, StatusTimerAsksEveryGroupEveryFiveMinutes) {
    testsupport::ScopedManualClock clock;
    Known(kG, {kSelf});
    Known(kG2, {kSelf});
    Core([&] { engine->StartStatusUpdateTimer(); });
    // Moves the clock one second at a time and wakes the core after each step, so a timer can fire
    // at its own moment. One jump over the whole span would not show whether it came early.
    auto advance = [&](uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += 1000) {
            clock->Advance(1000);
            CIMCore::Wake();
            LetCorePass();
        }
    };
    // No status request at 299 seconds and two at 300, one for each stored group. The first round
    // comes after a full interval, not when the timer is started.
    advance(299000);
    EXPECT_EQ(Core([&] { return S().OfSub(11).size(); }), 0u);
    advance(1000);
    EXPECT_EQ(Core([&] { return S().OfSub(11).size(); }), 2u);
    Core([&] { S().Clear(); });
    advance(300000);
    EXPECT_EQ(Core([&] { return S().OfSub(11).size(); }), 2u) << "it repeats";
    Core([&] { S().Clear(); });
    Core([&] { engine->StopEngineTimers(); });
    advance(300000);
    // The total counts requests since the engine was made and is not reset by Clear: two rounds of
    // two groups give 4, and the time after the stop adds none.
    EXPECT_EQ(Core([&] { return S().total; }), 4u);
}

// The three groups start with different flags so that each reply value has a visible effect: 1
// takes kG from 0 to 0x40, 2 takes kG2 from 0x40 to 0, and 7 leaves 0x41 alone. The unknown group
// 999 in the reply is skipped and not created.
TEST_F(GroupEngineTest, MasksOfTheStoredGroups) {
    EXPECT_TRUE(Core([&] { return engine->UpdateGroupMsgMask(); }));
    EXPECT_EQ(S().total, 0u) << "no group: nothing sent";
    Known(kG, {kSelf});
    Known(kG2, {kSelf});
    Known(500003, {kSelf});
    Core([&] {
        CRWLockGuard w(Groups()->GetGroupLock(), false);
        Groups()->FindGroupInfo(kG2)->cUFLAG = 0x40;
        Groups()->FindGroupInfo(500003)->cUFLAG = 0x41;
    });
    EXPECT_TRUE(Core([&] { return engine->UpdateGroupMsgMask(); }));
    // The byte after each group is 0 whatever flags are stored: this request reads the masks from
    // the server and does not send the local ones.
    EXPECT_EQ(Hex(BodyOf(39)), Hex(Wire().u8(39).u32(kG).u8(0).u32(kG2).u8(0).u32(500003).u8(0)));
    Reply(39, Wire().u8(39).u8(0).u32(kG).u8(1).u32(kG2).u8(2).u32(500003).u8(7).u32(999).u8(1));
    EXPECT_EQ(Group(kG).cUFLAG, 0x40);
    EXPECT_EQ(Group(kG2).cUFLAG, 0x00);
    EXPECT_EQ(Group(500003).cUFLAG, 0x41) << "other values leave it";
    EXPECT_FALSE(Stored(999));
}

// The reply has the form of sub-command 25 while 114 was asked for. It is not parsed; the request
// ends as if unanswered, which clears the stored time so that the hourly limit does not hold back
// the next attempt.
TEST_F(GroupEngineTest, ReplyOfAnotherSubCommandIsATimeOut) {
    Core([&] { Groups()->GetOrCreateGroupInfo(kG); });
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 1); });
    EXPECT_NE(Group(kG).dwBaseInfoTime, 0u);
    Reply(114, SeqReply(kG, 1, 1));
    EXPECT_EQ(Group(kG).dwBaseInfoTime, 0u);
    EXPECT_EQ(notify.Count("AGroupInfoChange"), 0);
}

// Adding puts the own account into the group next to the member given. The new group has no
// sequence yet, so the refresh that follows takes the path for an unknown group. Removing a member
// must clear both places that hold it, the group's set and the member record.
TEST_F(GroupEngineTest, AddAndDeleteGroupReachTheirNeighbours) {
    Core([&] { engine->AddGroup(kG, 7001, 2, 20001); });
    EXPECT_EQ(Members(kG), (std::vector<uint64_t>{kSelf, 20001}));
    EXPECT_EQ(Group(kG).uCODE, 7001u);
    EXPECT_EQ(Group(kG).cTYPE, 2);
    EXPECT_EQ(links.remarks, (std::vector<uint64_t>{kG}));
    EXPECT_EQ(PendingSubs(), (std::vector<int>{114, 143, 11})) << "refreshed at once, not quietly";
    Core([&] { Groups()->GetOrCreateGroupMemInfo(kG, 20001); });
    Core([&] { engine->RemoveGroupMember(kG, 20001); });
    EXPECT_EQ(Members(kG), (std::vector<uint64_t>{kSelf}));
    EXPECT_EQ(Core([&] { return Groups()->FindGroupMemInfo(kG, 20001); }), nullptr);
    Core([&] { engine->DeleteGroup(kG); });
    EXPECT_FALSE(Stored(kG));
    EXPECT_EQ(links.recentDeleted, (std::vector<uint64_t>{kG}));
}

// ---- the user's requests ----

TEST_F(GroupEngineTest, FindGroupReportsTheFirstEntryOrItsAbsence) {
    EXPECT_TRUE(Core([&] { return engine->FindGroup(7001); }));
    EXPECT_EQ(Hex(BodyOf(6)), Hex(Wire().u8(6).u8(1).u32(7001)));
    EXPECT_TRUE(Core([&] { return engine->FindGroup(7001); }));
    EXPECT_EQ(S().total, 1u) << "pending by code";
    Reply(6, Wire().u8(6).u8(0).u8(0));
    EXPECT_TRUE(notify.Has("Find 1 7001 0 - -")) << notify.Dump();
    Core([&] { engine->FindGroup(7002); });
    Reply(6, Wire().u8(6).u8(0).u8(0).u32(kG2).u32(7002).u8(2).u32(0).u32(10009).u32(1).u32(2).u16(3).text8("Club")
                 .u16(4).u8(5).text8("Hi").blob16(""));
    EXPECT_TRUE(notify.Has("Find 0 7002 500002 Club -"));
    Core([&] { engine->FindGroup(7003); });
    TimeOut(6);
    EXPECT_TRUE(notify.Has("Find 255 7003 0 - -"));
    Core([&] { engine->FindGroup(7004); });
    Reply(6, Wire().u8(6).u8(2).raw("refused"));
    EXPECT_TRUE(notify.Has("Find 2 7004 0 - refused"));
}

// Sub-command 8 serves several operations, told apart by the byte after the group. Requests to
// join are held back while one for the same group is pending, so three calls send two requests.
TEST_F(GroupEngineTest, JoinRequestsAreKeyedPerGroup) {
    tag_st_buf blob;
    blob.Assign("AB", 2);
    Core([&] {
        engine->RequestJoinGroup(kG, blob, W("please"));
        engine->RequestJoinGroup(kG, blob, W("please"));
        engine->RequestJoinGroup(kG2, blob, W("me too"));
    });
    EXPECT_EQ(S().total, 2u);
    EXPECT_EQ(Hex(BodyOf(8)), Hex(Wire().u8(8).u32(kG).u8(1).blob16("AB").u32(0).text8("please")));
    Reply(8, Wire().u8(8).u8(0).u32(kG));
    EXPECT_TRUE(notify.Has("RequestJoin 1 500001 -"));
    // The request for kG has been answered and is gone, so the first pending 8 is the one for kG2.
    TimeOut(8);
    EXPECT_TRUE(notify.Has("RequestJoin 0 500002 -"));

    Core([&] {
        engine->AdmAcceptJoinRequest(kG, 20004, blob);
        engine->AdmAcceptJoinRequest(kG, 20004, blob);
    });
    EXPECT_EQ(S().OfSub(8).size(), 2u) << "no pending check";
    // The group must be stored before the reply comes in, since accepting adds the applicant to
    // its member set and then fetches the user's details and card.
    Known(kG, {kSelf});
    Reply(8, Wire().u8(8).u8(0).u32(kG));
    EXPECT_TRUE(notify.Has("AdmAccept 1 500001 20004"));
    EXPECT_EQ(Members(kG), (std::vector<uint64_t>{kSelf, 20004}));
    EXPECT_EQ(links.details, (std::vector<uint64_t>{20004}));
    EXPECT_EQ(S().OfSub(144).size(), 1u) << "its card is fetched";
    // This ends the second of the two identical requests. Each keeps its own group and user, so
    // the failure can still be reported with both.
    TimeOut(8);
    EXPECT_TRUE(notify.Has("AdmAccept 0 500001 20004"));
    Core([&] { engine->AdmDenyJoinRequest(kG, 20005, W("no"), blob); });
    EXPECT_EQ(Hex(BodyOf(8)), Hex(Wire().u8(8).u32(kG).u8(3).u32(20005).text8("no").blob16("AB")));
    Reply(8, Wire().u8(8).u8(1).raw("not admin"));
    EXPECT_TRUE(notify.Has("AdmDeny 0 500001 20005"));
}

// Accepting twice sends once, and both calls return true, so a caller cannot tell a held-back
// request from a sent one. The group enters the store with the successful reply, not with the
// call.
TEST_F(GroupEngineTest, InvitationsAnsweredAndSent) {
    tag_st_buf blob;
    blob.Assign("INV", 3);
    EXPECT_TRUE(Core([&] { return engine->AcceptInvite(kG, 20002, blob); }));
    EXPECT_TRUE(Core([&] { return engine->AcceptInvite(kG, 20002, blob); }));
    EXPECT_EQ(S().total, 1u);
    EXPECT_EQ(Hex(BodyOf(8)), Hex(Wire().u8(8).u32(kG).u8(12).u32(20002).text8("").blob16("INV")));
    Reply(8, Wire().u8(8).u8(0).u32(kG));
    EXPECT_TRUE(notify.Has("AcceptInvite 1 500001 20002"));
    EXPECT_TRUE(Stored(kG)) << "the group is added";
    Core([&] { S().Clear(); });
    Core([&] { engine->DenyInvite(kG2, 20002, W("no thanks"), blob); });
    TimeOut(8);
    EXPECT_TRUE(notify.Has("DenyInvite 0 500002 20002"));

    EXPECT_FALSE(Core([&] { return engine->AdmInviteUser(kG, {}); }));
    EXPECT_TRUE(Core([&] { return engine->AdmInviteUser(kG, {20007, 20008}); }));
    // The pending check goes by group and ignores the list of users. The call for 20009 is
    // therefore not sent while 20007 and 20008 are waiting, and the event names those two; 20009
    // has to be asked for again afterwards.
    EXPECT_TRUE(Core([&] { return engine->AdmInviteUser(kG, {20009}); })) << "pending";
    EXPECT_EQ(Hex(BodyOf(2)), Hex(Wire().u8(2).u32(kG).u8(1).u32(20007).u32(20008)));
    Reply(2, Wire().u8(2).u8(0).u32(kG));
    EXPECT_TRUE(notify.Has("AdmInvite 1 500001 20007,20008"));
    Core([&] { engine->AdmInviteUser(kG, {20009}); });
    TimeOut(2);
    EXPECT_TRUE(notify.Has("AdmInvite 0 500001 20009"));
}

// The caller's value is not in the packet, so it has to be kept with the request and handed back
// on success, failure and time-out alike. 0x1234567890 is 78187493520 and does not fit into 32
// bits, so a shortened copy would show.
TEST_F(GroupEngineTest, DirectJoinHandsBackTheCallersValue) {
    Core([&] { engine->DirectJoinGroup(kG, 0x1234567890ull); });
    EXPECT_EQ(Hex(BodyOf(7)), Hex(Wire().u8(7).u32(kG)));
    Reply(7, Wire().u8(7).u8(0).u32(kG).u8(4));
    EXPECT_TRUE(notify.Has("DirectJoin 1 500001 78187493520 4 -"));
    Core([&] { engine->DirectJoinGroup(kG2, 5); });
    Reply(7, Wire().u8(7).u8(2).raw("closed"));
    EXPECT_TRUE(notify.Has("DirectJoin 0 500002 5 0 closed"));
    Core([&] { engine->DirectJoinGroup(kG2, 6); });
    TimeOut(7);
    EXPECT_TRUE(notify.Has("DirectJoin 0 500002 6 0 -"));
}

// The card handed in uses the store's fields, and the packet uses values mapped from them. On
// success the engine stores the card as given, not as mapped.
TEST_F(GroupEngineTest, MemberCardGoesOutMappedAndIsStoredOnSuccess) {
    Known(kG, {kSelf, 20002});
    // The caller owns the card that this returns and releases it; the engine does not take that
    // reference over.
    auto card = [](uint64_t member, uint8_t b1, uint8_t b2) {
        tag_group_mem_info* c = tag_group_mem_info::CreateInstance();
        c->uGroupUin = kG;
        c->uMemberUin = member;
        c->cCF = b1;
        c->cCFE = b2;
        c->strNK = W("Bobby");
        c->strPH = W("p");
        c->strME = W("m");
        return c;
    };
    // 20002 is in the group's member set but has no member record yet, and it is the record that
    // the engine looks for.
    tag_group_mem_info* missing = card(20002, 0, 1);
    EXPECT_FALSE(Core([&] { return engine->SetGroupMemCard(missing); })) << "the store holds no such member";
    EXPECT_FALSE(Core([&] { return engine->SetGroupMemCard(nullptr); }));
    EXPECT_EQ(S().total, 0u);
    missing->UnlockRelease();
    Core([&] {
        tag_group_mem_info* m = Groups()->GetOrCreateGroupMemInfo(kG, 20002);
        CRWLockGuard w(Groups()->GetMemberLock(), false);
        // A known starting value lets the later check see one bit being added: 0x01 becomes 0x09.
        m->cCFE = 0x01;
    });
    // Card byte on the wire from member byte 2: 1 -> 0, 0 -> 2, 7 -> 1; flags 2 when member byte 1 is 0.
    struct Row {
        uint8_t b1, b2, flags, wire;
    };
    for (const Row& r : {Row{0, 1, 2, 0}, Row{1, 0, 0, 2}, Row{0, 7, 2, 1}}) {
        tag_group_mem_info* c = card(20002, r.b1, r.b2);
        EXPECT_TRUE(Core([&] { return engine->SetGroupMemCard(c); }));
        c->UnlockRelease();
        EXPECT_EQ(Hex(BodyOf(142)), Hex(Wire().u8(142).u32(kG).u32(20002).u32(r.flags).text8("Bobby").u8(r.wire)
                                            .text8("p").text8("").text8("m")));
        Core([&] { S().Clear(); });
    }
    tag_group_mem_info* c = card(20002, 0, 7);
    Core([&] { engine->SetGroupMemCard(c); });
    EXPECT_TRUE(Core([&] { return engine->SetGroupMemCard(c); })) << "pending for the member in this group";
    // Three rows and one further request make 4. The repeated call returned true but sent nothing,
    // and clearing the pending list did not lower the count.
    EXPECT_EQ(S().total, 4u);
    Reply(142, Wire().u8(142).u8(0).u32(kG).u32(20002));
    tag_group_mem_info m = Core([&] { return *Groups()->FindGroupMemInfo(kG, 20002); });
    EXPECT_EQ(U8(m.strNK), "Bobby");
    EXPECT_EQ(m.cGD, 7) << "member byte 2 as given";
    EXPECT_EQ(m.cCFE, 0x09) << "bit 0x08 added while member byte 1 is 0";
    EXPECT_TRUE(notify.Has("SetCard 1 20002"));
    Core([&] { engine->SetGroupMemCard(c); });
    Reply(142, Wire().u8(142).u8(3).u32(kG).raw("denied"));
    EXPECT_TRUE(notify.Has("SetCard 0 20002"));
    Core([&] { engine->SetGroupMemCard(c); });
    TimeOut(142);
    EXPECT_EQ(notify.Count("SetCard 0 20002"), 2);
    c->UnlockRelease();
}

// Replies to 38 hold a result and no groups, so the values to store come from the request. That is
// also why a failed reply or a time-out must leave the flags as they were.
TEST_F(GroupEngineTest, MasksConfigurationAndSaveFlags) {
    Known(kG, {kSelf});
    Known(kG2, {kSelf});
    EXPECT_FALSE(Core([&] { return engine->SetGroupMsgMask({}); }));
    Core([&] { engine->SetGroupMsgMask({{kG, 1}, {kG2, 0}}); });
    EXPECT_EQ(Hex(BodyOf(38)), Hex(Wire().u8(38).u32(kG).u8(1).u32(kG2).u8(0)));
    Core([&] {
        CRWLockGuard w(Groups()->GetGroupLock(), false);
        // kG2 gets the flag first, so the mask value 0 has something to clear and its check cannot
        // pass by default.
        Groups()->FindGroupInfo(kG2)->cUFLAG = 0x40;
    });
    Reply(38, Wire().u8(38).u8(1));
    EXPECT_TRUE(notify.Has("SetMask 0"));
    EXPECT_EQ(Group(kG).cUFLAG, 0) << "a failed reply changes nothing";
    Core([&] { engine->SetGroupMsgMask({{kG, 1}, {kG2, 0}}); });
    Reply(38, Wire().u8(38).u8(0));
    EXPECT_TRUE(notify.Has("SetMask 1"));
    EXPECT_EQ(Group(kG).cUFLAG, 0x40);
    EXPECT_EQ(Group(kG2).cUFLAG, 0);
    Core([&] { engine->SetGroupMsgMask({{kG, 0}}); });
    TimeOut(38);
    EXPECT_EQ(notify.Count("SetMask 0"), 2);

    // The rows build on one another in one group: 0 leaves the flag clear, 3 and 1 set 0x40, and
    // the final 0 shows that it can be cleared again.
    for (auto [config, flag] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {3, 0x40}, {1, 0x40}, {0, 0}}) {
        // The second argument is 64 bits wide and the packet takes the low 32, so 0x100000005 goes
        // out as 5.
        Core([&] { engine->SetGroupMsgConfigOfPC(kG, 0x100000005ull, config); });
        EXPECT_EQ(Hex(BodyOf(33)), Hex(Wire().u8(33).u32(kG).u32(5).u8(config)));
        Reply(33, Wire().u8(33).u8(0).u32(kG).u32(5));
        EXPECT_EQ(Group(kG).cUFLAG, flag) << int(config);
    }
    EXPECT_EQ(notify.Count("SetConfig 1 500001"), 4);
    Core([&] { engine->SetGroupMsgConfigOfPC(kG2, 0, 3); });
    Reply(33, Wire().u8(33).u8(1).raw("no"));
    EXPECT_TRUE(notify.Has("SetConfig 0 500002")) << "the request's group on failure";
    Core([&] { engine->SetGroupMsgConfigOfPC(kG2, 0, 3); });
    TimeOut(33);
    EXPECT_EQ(notify.Count("SetConfig 0 500002"), 2);

    EXPECT_FALSE(Core([&] { return engine->SetGroupMsgSave({}); }));
    // These flags are set in the local store. The group 999, which is not stored, is skipped
    // without making the call fail, and kG2 keeps its value because the list does not name it.
    EXPECT_TRUE(Core([&] { return engine->SetGroupMsgSave({{kG, 0}, {999, 0}}); }));
    EXPECT_EQ(Group(kG).cSAVEM, 0);
    EXPECT_EQ(Group(kG2).cSAVEM, 1);
    EXPECT_FALSE(Stored(999));
}

// With a ticket at hand the address is raised within the call, the ticket's bytes written as
// upper-case hex. Without one, the second argument decides: false fails at once, true puts the
// group on a waiting list until the signature update arrives.
TEST_F(GroupEngineTest, CommunityAddressWaitsForAFreshTicket) {
    SetWebLoginHost("groups.example.org");
    links.ticket = "\x01\xAB";
    Core([&] { engine->GetAGroupCommunityUrl(kG, true); });
    EXPECT_TRUE(notify.Has("Url 1 500001 https://groups.example.org/group2?ptlang=2052&clientuin=10001&clientkey=01AB"
                           "&guin=500001&type=0"))
        << notify.Dump();
    links.ticket.clear();
    EXPECT_FALSE(Core([&] { return engine->GetAGroupCommunityUrl(kG, false); }));
    EXPECT_TRUE(notify.Has("Url 0 500001 -"));
    // Waiting entries are not merged: kG is queued twice and will be answered twice. Together with
    // the address from the first step that makes three events for it.
    Core([&] {
        engine->GetAGroupCommunityUrl(kG, true);
        engine->GetAGroupCommunityUrl(kG2, true);
        engine->GetAGroupCommunityUrl(kG, true);
    });
    EXPECT_EQ(Core([&] { return engine->WaitingUrlCount(); }), 3u);
    EXPECT_EQ(links.signatureSinks.size(), 3u);
    links.ticket = "\x02";
    Core([&] { engine->OnUpdateSignature(true); });
    EXPECT_EQ(notify.Count("Url 1 500001"), 3) << "answered once per entry";
    EXPECT_EQ(notify.Count("Url 1 500002"), 1);
    EXPECT_EQ(Core([&] { return engine->WaitingUrlCount(); }), 0u);
    links.ticket.clear();
    Core([&] { engine->GetAGroupCommunityUrl(kG2, true); });
    // A failed update also empties the list, each entry being answered with a failure, so no
    // caller is left waiting and the later successful update finds nothing.
    Core([&] { engine->OnUpdateSignature(false); });
    EXPECT_EQ(notify.Count("Url 0 500002"), 1);
    Core([&] { engine->OnUpdateSignature(true); });
    // The six are the first address, the refusal without a ticket, three from the waiting list and
    // one failure.
    EXPECT_EQ(notify.Count("Url"), 6) << "an empty list answers nothing";
}

// ---- group system messages ----

TEST_F(GroupEngineTest, SystemMessagesChangeTheStoreAndNotify) {
    const uint32_t self = uint32_t(kSelf);
    Known(kG, {kSelf, 20002, 20003});
    // One of the 0x23 cases is ignored because the sender already has a member record; the member
    // set alone would not prepare that case.
    Core([&] { Groups()->GetOrCreateGroupMemInfo(kG, 20003); });
    struct Case {
        const char* what;
        uint16_t sub;
        uint32_t group;
        Bytes payload;
        std::string event;  // "" none
        std::function<void()> check;
    };
    // Messages that do not apply are dropped whole: those about a group already stored, those from
    // the own account, an unlisted type, and a 0x2F whose payload ends early and must not leave a
    // half-made group. Texts in code page 936 are expected as UTF-8 in the events.
    const std::vector<Case> cases = {
        {"0x21 about another member", 0x21, kG, Wire().u32(7001).u8(2).u32(20004).u8(1).blob16(""), "", nullptr},
        {"0x21 about the own account in a new group", 0x21, kG2, Wire().u32(7002).u8(2).u32(self).u8(2).u32(20002)
                                                                   .text8("welcome").blob16(""),
         "NewMember 500002 20002 2 welcome", [&] { EXPECT_TRUE(Stored(kG2)); }},
        {"0x21 own account, group stored", 0x21, kG, Wire().u32(7001).u8(2).u32(self).u8(1).blob16(""), "", nullptr},
        {"0x22 operation 3 by the own account", 0x22, kG, Wire().u32(7001).u8(2).u32(20002).u8(3).u32(self)
                                                             .text8("").blob16(""),
         "", [&] { EXPECT_EQ(Members(kG).size(), 3u); }},
        {"0x22 operation 2 about another member", 0x22, kG, Wire().u32(7001).u8(2).u32(20002).u8(2).blob16(""),
         "MemExit 500001 0 2 -", [&] { EXPECT_EQ(Members(kG), (std::vector<uint64_t>{kSelf, 20003})); }},
        {"0x54 join request", 0x54, kG, Wire().u32(7001).u8(2).u32(20009).text8("hi").blob16("1").blob16("2A"),
         "JoinRequest 500001 20009 hi 3241", nullptr},
        {"0x23 join request in code page 936", 0x23, kG, Wire().u32(7001).u8(2).u32(20009).text8(kGbkText)
                                                            .blob16("").blob16(""),
         "JoinRequest 500001 20009 " + kUtf8Text + " -", nullptr},
        {"0x23 from a member record", 0x23, kG, Wire().u32(7001).u8(2).u32(20003).text8("x").blob16("").blob16(""),
         "", nullptr},
        {"0x23 from the own account", 0x23, kG, Wire().u32(7001).u8(2).u32(self).text8("x").blob16("").blob16(""),
         "", nullptr},
        {"0x25 rejected", 0x25, 500009, Wire().u32(7009).u8(2).u32(20001).text8(kGbkText).blob16(""),
         "BeRejected 500009 20001 " + kUtf8Text, [&] { EXPECT_FALSE(Stored(500009)); }},
        {"0x55 accepted", 0x55, 500008, Wire().u32(7008).u8(2).u32(20001).text8("").blob16(""),
         "BeAccepted 500008 20001", [&] {
             EXPECT_TRUE(Stored(500008));
             EXPECT_EQ(Group(500008).uCODE, 7008u);
         }},
        {"0x24 for a stored group", 0x24, kG, Wire().u32(7001).u8(2).u32(20001).text8("").blob16(""), "", nullptr},
        {"0x57 type 1 invitation", 0x57, 500007, Wire().u32(7007).u8(2).u8(1).u32(20001).u32(self).text8("Club")
                                                    .blob16("IN").blob16("x"),
         "MgrInvite 1 500007 10001 Club 494e", [&] { EXPECT_FALSE(Stored(500007)); }},
        {"0x2E type 2 member joined", 0x2E, kG, Wire().u32(7001).u8(2).u8(2).u32(0).u32(20005).text8("").blob16("z"),
         "MgrInvite 2 500001 20005 - -", [&] {
             // The member is looked for and not compared by list, so the case does not depend on
             // who joined or left in the rows before it.
             auto m = Members(kG);
             EXPECT_NE(std::find(m.begin(), m.end(), 20005u), m.end());
             EXPECT_EQ(links.details.back(), 20005u);
         }},
        {"0x2E type 1 for a stored group", 0x2E, kG, Wire().u32(7001).u8(2).u8(1).u32(0).u32(self).text8("")
                                                        .blob16("").blob16(""),
         "", nullptr},
        {"0x2E type 9", 0x2E, kG, Wire().u32(7001).u8(2).u8(9).u32(0).u32(self).text8("").blob16(""), "", nullptr},
        {"0x2F for a new group", 0x2F, 500006, Wire().u32(7006).u8(2).u8(0).u32(1).u32(0).u32(1).u32(0),
         "GroupListChange 500006 0", [&] { EXPECT_TRUE(Stored(500006)); }},
        {"0x2F equal sequences", 0x2F, kG, Wire().u32(7001).u8(2).u8(0).u32(5).u32(0).u32(3).u32(0), "", nullptr},
        {"0x26", 0x26, kG, Wire().u32(1).u8(0).u32(2).blob16(""), "", nullptr},
        {"0x29", 0x29, kG, Wire().u32(1).u32(2).u32(3).u32(4).u32(5).blob16(""), "", nullptr},
        {"0x50", 0x50, kG, Wire().u32(1), "", nullptr},
        {"0x2F cut short", 0x2F, 500005, Wire().u32(7005).u8(2).u8(0).u32(1), "", [&] { EXPECT_FALSE(Stored(500005)); }},
        {"0x22 operation 1: the group is gone", 0x22, kG, Wire().u32(7001).u8(2).u32(self).u8(1).u32(20001)
                                                             .text8("dissolved").blob16(""),
         "MemExit 500001 20001 1 dissolved", [&] { EXPECT_FALSE(Stored(kG)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notify.Clear();
        Sys(c.sub, c.group, c.payload);
        const auto events = notify.Events();
        if (c.event.empty()) {
            // A case without an event may still see events about other groups, so each text is
            // searched for this group's number instead of asking for an empty list.
            for (const auto& e : events) EXPECT_EQ(e.find(std::to_string(c.group)), std::string::npos) << e;
        } else {
            EXPECT_TRUE(notify.Has(c.event)) << notify.Dump();
        }
        if (c.check) c.check();
    }
}

// The message carries both sequences itself, so the engine can compare at once and skip the 25
// request. The first message is left unanswered, which keeps the store at 5 and 3; the second then
// differs in the cards alone.
TEST_F(GroupEngineTest, SequenceChangeOfAStoredGroupAsksWhatChanged) {
    Known(kG, {kSelf}, 5, 3);
    Sys(0x2F, kG, Wire().u32(7001).u8(2).u8(0).u32(6).u32(0).u32(3).u32(0));
    EXPECT_EQ(PendingSubs(), (std::vector<int>{114}));
    Core([&] { S().Clear(); });
    Sys(0x2F, kG, Wire().u32(7001).u8(2).u8(0).u32(5).u32(0).u32(4).u32(0));
    EXPECT_EQ(PendingSubs(), (std::vector<int>{143}));
}

// A reply or message may already be on its way when the engine is destroyed. The sink objects
// outlive it and have to notice that it is gone instead of calling into freed memory.
TEST_F(GroupEngineTest, LateCallbacksReachNothingOnceTheEngineIsGone) {
    Known(kG, {kSelf});
    Core([&] { engine->UpdateAGroupBaseInfo(kG, 0); });
    Core([&] {
        IZRNetSendSink* sink = S().At(0).sink;
        tag_pt_cs_rq* rq = S().At(0).rq;
        // The test takes its own references before the deletion, because cancelling may give up
        // the sender's. Without them the late call below could use freed objects. Both are given
        // back after it.
        sink->AddRef();
        rq->AddRefRdLock();
        delete engine;
        // TearDown deletes this pointer again, so it has to be null by then.
        engine = nullptr;
        EXPECT_EQ(S().Pending(), 0u) << "its requests are cancelled";
        EXPECT_EQ(sink->OnTimeOut(rq), 0);
        rq->UnlockRelease();
        sink->Release();
        // Its system messages reach nothing either.
        tag_pt_sysmsg_rs* m = SysMsg(kG2, Wire().u32(7002).u8(2).u8(0).u32(1).u32(0).u32(1).u32(0));
        // With a live engine this message would store the new group, as the 0x2F case for 500006
        // shows, so the absence of kG2 proves that nothing was reached.
        links.sysSink->OnSysMsg(0x2F, m);
        m->UnlockRelease();
    });
    EXPECT_FALSE(Stored(kG2));
}
