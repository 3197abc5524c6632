// The group engine of a signed-in engine against the loopback service: the
// group list and its refresh kept current, the one-hour rule and the status
// timer on the manual clock, joining, invitations and administration with
// their replies and time-outs, the group system messages through the
// message centre, and a reader thread querying the stores during refreshes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "engine/base/md5.h"
#include "engine/contacts/groupengine.h"
#include "engine/contacts/msgcenter.h"
#include "engine/core/imcore.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/signin/signin_codecs.h"
#include "engine/signin/session.h"
#include "engine/storage/infocenter.h"
#include "tests/engine/contacts/group_fakes.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"

using namespace grouptest;
using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

namespace {

constexpr uint32_t kSelf = 10001;
constexpr uint32_t kClub = 500001;  // owned by the account; 8 members; cards of 10002 and 20001
constexpr uint32_t kBig = 500002;   // 182 members
constexpr uint32_t kQuiet = 500003; // information sequence 0: never known
constexpr uint32_t kOpen = 500004;
constexpr uint32_t kClosed = 500005;
constexpr uint32_t kAsk = 500006;

// The 16 digest bytes as 32 hex digits, the form in which the accounts file holds passwords.
std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return Hex(d, 16);
}

// Many tests depend on numbers in these lines. An underscore stands for a space, so Our_club is
// stored as "Our club". A member range adds to the accounts that list the group: 500001 has 10001
// to 10003 and 20001 to 20005, which makes 8, and 500002 has 181 plus the own account.
std::string AccountsFile() {
    const std::string pw = Md5Hex("secret1");
    std::string s;
    s += "secret 0102030405060708090a0b0c0d0e0f10\n";
    s += "hello 90\n";
    s += "account 10001 " + pw + " alice groups=500001,500002,500003\n";
    s += "account 10002 " + pw + " bob groups=500001\n";
    s += "account 10003 " + pw + " carol groups=500001\n";
    s += "account 10004 " + pw + " dave\n";
    s += "group 500001 7001 Club owner=10001 members=20001-20005 seq=5 cardseq=3 memo=Our_club notice=Hi\n";
    s += "groupcard 500001 10002 Bobby\n";
    s += "groupcard 500001 20001 First\n";
    s += "group 500002 7002 Big members=30001-30181 seq=2 cardseq=1\n";
    s += "group 500003 7003 Quiet seq=0\n";
    s += "group 500004 7004 Open join=open\n";
    s += "group 500005 7005 Closed join=closed\n";
    s += "group 500006 7006 Ask join=ask owner=10002\n";
    s += "profile 20001 nick=P1 gender=1 age=30 face=5\n";
    // Small pages force walks of several requests: 8 members at 3 a page take 3 requests and 182
    // take 61. Cards come two at a time.
    s += "grouppages info=3 card=2\n";
    return s;
}

// What the engine events do with the group engine when the uin list comes.
class ListEvents : public ISessionEvents {
public:
    void asLoginOK(uint32_t, uint16_t, uint32_t) override {}
    void asSelfChangeStatus(uint16_t) override {}
    void asNetBroken() override { GetLogin()->Stop(); }
    void asGetUinListOK(bool received, const std::vector<uint64_t>&, const std::vector<uint64_t>& groups,
                        bool large) override {
        // Without a received list the stored groups are left as they are, but the refresh below
        // runs in both cases.
        if (received) {
            bool changed = false;
            GetGroupEngine()->ResetUinList(groups, large, changed);
        }
        GetGroupEngine()->UpdateGroupInfo();
        ++lists;
    }
    std::atomic<int> lists{0};
};

class GroupServiceTest : public ::testing::Test {
protected:
    // The order matters. The service reads the accounts file when it starts, its port is known
    // only after that, and the client must have the port and its listeners before it signs in.
    void SetUp() override {
        {
            // The inner scope closes the stream, so the text is on disk before the service is
            // started.
            std::ofstream f(dir.File("accounts.txt"));
            f << AccountsFile();
        }
        svc = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
        {
            std::ofstream f(dir.File("IPConfig.cfg"));
            f << "127.0.0.1\n" << svc->CsTcpPort() << "\n6\n";
        }
        SetFallbackServer("127.0.0.1", svc->CsTcpPort(), svc->CsTcpPort());
        testsupport::EnsureCoreThread();
        // The result is carried out of the lambda because a fatal assertion inside it would leave
        // only the lambda, not SetUp.
        bool ok = false;
        RunOnCore([&] {
            ok = GetInfoCenter()->Initialize(dir.path().c_str());
            SetIMNotify(&notify);
            SetSessionEvents(&events);
            // The message centre and the group engine are fetched for effect on the core thread
            // before the login, so that they are in place when the first lists and messages come.
            GetMsgCenter();
            GetGroupEngine();
        });
        ASSERT_TRUE(ok);
        RunOnCore([&] {
            GetLogin()->Login(W("10001"), W("secret1"), PWD_TEXT, ESTATUS_ONLINE, 0);
        });
        ASSERT_TRUE(notify.WaitFor("Login 0")) << notify.Dump();
        // The quiet list refresh: base information of each group.
        ASSERT_TRUE(notify.WaitFor("AGroupInfoChange 500001") && notify.WaitFor("AGroupInfoChange 500002") &&
                    notify.WaitFor("AGroupInfoChange 500003"))
            << notify.Dump();
    }

    // The timers stop and the listeners are removed before the login stops, so nothing raised by
    // the stop reaches events or notify, which are destroyed with the fixture soon afterwards.
    void TearDown() override {
        RunOnCore([] {
            GetGroupEngine()->StopEngineTimers();
            SetSessionEvents(nullptr);
            SetIMNotify(nullptr);
            GetLogin()->Stop();
        });
    }

    // The service's own count of the requests received for a sub-command, unanswered ones
    // included. It shows what was really sent, not what the client believes.
    int Count(int sub) { return svc->Count("group count " + std::to_string(sub)); }
    // Passes as soon as n is reached, so it cannot show that no more were sent. For that, call
    // Marker and then compare the exact count.
    bool WaitCount(int sub, int n) {
        return WaitUntil([&] { return Count(sub) >= n; });
    }
    bool Control(const std::string& line) { return svc->Ok(line); }
    // Runs f on the core thread and brings its value back. The result type needs a default
    // constructor and assignment, because v exists before f has run.
    template <class F>
    auto Core(F f) {
        decltype(f()) v{};
        RunOnCore([&] { v = f(); });
        return v;
    }
    void Engine(const std::function<void(CGroupEngine&)>& f) {
        RunOnCore([&] { f(*GetGroupEngine()); });
    }
    // Returns a copy taken on the core thread, so a test can read it without a lock. A group that
    // is not stored gives a default record; use Stored to tell the two apart.
    tag_group_info Group(uint64_t g) {
        return Core([&] {
            tag_group_info copy;
            if (tag_group_info* p = GetInfoCenter()->GetGroupStore()->FindGroupInfo(g)) copy = *p;
            return copy;
        });
    }
    bool Stored(uint64_t g) {
        return Core([&] { return GetInfoCenter()->GetGroupStore()->FindGroupInfo(g) != nullptr; });
    }
    // Also false when the group itself is not stored.
    bool IsMember(uint64_t g, uint64_t u) {
        return Core([&] {
            tag_group_info* p = GetInfoCenter()->GetGroupStore()->FindGroupInfo(g);
            return p && p->setMembers.count(u) != 0;
        });
    }
    // Moves the manual clock in steps, letting the core thread run its
    // timers; a keep-alive sent on the way is answered before the clock
    // moves on (the service answers in real time).
    void Advance(uint32_t ms) {
        // Steps of one second with a shorter last one: 2500 ms gives 1000, 1000 and 500. One big
        // jump would leave no room to answer the keep-alives on the way.
        for (uint32_t done = 0; done < ms; done += 1000) {
            clock->Advance(std::min<uint32_t>(1000, ms - done));
            CIMCore::Wake();
            LetCorePass();
            // A failed wait leaves only this function; the calling test goes on with the failure
            // recorded.
            ASSERT_TRUE(WaitUntil([&] { return Core([] { return !GetCSProcessor()->IsSending(CMD_CS_HELLO); }); }));
        }
    }
    // Requests leave in order on the one connection: once the service has
    // counted a find sent now, it has counted every request sent before.
    void Marker() {
        const int n = Count(6);
        // A new code for each call, away from the codes 7001 to 7006 of the test groups, so a
        // marker cannot be taken for a find that a test makes itself.
        const uint64_t code = 90000 + m_markers++;
        Engine([code](CGroupEngine& e) { e.FindGroup(code); });
        ASSERT_TRUE(WaitCount(6, n + 1));
    }
    int m_markers = 0;

    // Members are destroyed in reverse order: the service object goes before the directory with
    // its accounts file, and the manual clock goes last.
    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    GroupNotify notify;
    ListEvents events;
};

}  // namespace

TEST_F(GroupServiceTest, ListRefreshFetchesBaseInformationQuietly) {
    EXPECT_EQ(notify.Count("GroupListChange 0 0"), 1);
    const tag_group_info club = Group(kClub);
    EXPECT_EQ(club.uCODE, 7001u);
    EXPECT_EQ(club.dwSEQ, 5u);
    EXPECT_EQ(club.uOWNER, kSelf);
    EXPECT_EQ(U8(club.strNAME), "Club");
    EXPECT_EQ(U8(club.strMEMO), "Our club");
    EXPECT_EQ(U8(club.strNOTI), "Hi");
    EXPECT_EQ(std::vector<uint64_t>(club.setMembers.begin(), club.setMembers.end()),
              (std::vector<uint64_t>{10001, 10002, 10003, 20001, 20002, 20003, 20004, 20005}));
    EXPECT_EQ(Group(kBig).setMembers.size(), 182u) << "61 pages of 3";
    // 3 pages for the club, 61 for the big group and 1 for the quiet one. The check is a lower
    // bound.
    EXPECT_GE(Count(114), 3 + 61 + 1);
    EXPECT_EQ(notify.Count("AGroupInfoChange"), 3) << "once per group";
    // Quiet: no member information, cards or statuses yet; the masks once.
    EXPECT_EQ(Count(12), 0);
    EXPECT_EQ(Count(143), 0);
    EXPECT_EQ(Count(11), 0);
    EXPECT_TRUE(WaitCount(39, 1));
    // The wait above accepts more than one request, so this line is what pins the number to one.
    EXPECT_EQ(Count(39), 1);
}

TEST_F(GroupServiceTest, OpenedGroupGetsMembersCardsAndStatuses) {
    // Set before the group is opened, so that the first status answer already has 20002 online.
    ASSERT_TRUE(Control("group online 20002 on"));
    Engine([](CGroupEngine& e) { e.UpdateAGroupInfo(kClub, 0); });
    ASSERT_TRUE(notify.WaitFor("MemCardChange 500001 10002,20001")) << notify.Dump();
    ASSERT_TRUE(notify.WaitCount("MemInfoChange 500001", 1));
    ASSERT_TRUE(notify.WaitCount("MemStatusChange 500001", 1));
    // The card sequence is waited for separately, because the notification for a page of cards can
    // come before the walk has ended and the sequence is stored.
    EXPECT_TRUE(WaitUntil([&] { return Group(kClub).dwCSEQ == 3; })) << "stored after the complete walk";
    auto user = [&](uint64_t uin) {
        return Core([&] {
            tag_user_info copy;
            if (tag_user_info* u = GetInfoCenter()->GetUserStore()->FindUserInfo(uin)) copy = *u;
            return copy;
        });
    };
    const tag_user_info p1 = user(20001);
    EXPECT_EQ(U8(p1.strNK), "P1");
    EXPECT_EQ(p1.cGD, 2) << "the server's gender + 1";
    EXPECT_EQ(p1.cAGE, 30);
    EXPECT_EQ(p1.sFI, 5);
    EXPECT_EQ(U8(user(10003).strNK), "carol");
    EXPECT_EQ(user(20002).nStatus, kUserStatusOnline);
    EXPECT_EQ(U8(Core([&] { return GetInfoCenter()->GetGroupStore()->FindGroupMemInfo(kClub, 10002)->strNK; })),
              "Bobby");
    // Member information and cards are not asked again within the hour.
    const int mem = Count(12), cards = Count(143);
    const int statuses = Count(11);
    Engine([](CGroupEngine& e) { e.UpdateAGroupInfo(kClub, 0); });
    // As requests leave in order, the status request arriving proves that any member or card
    // request of this update would have been counted already. The two comparisons below are
    // therefore final.
    ASSERT_TRUE(WaitCount(11, statuses + 1)) << "the statuses are asked after the rest";
    EXPECT_EQ(Count(12), mem);
    EXPECT_EQ(Count(143), cards);
}

TEST_F(GroupServiceTest, BigGroupMemberInformationInBatchesOfNinety) {
    Engine([](CGroupEngine& e) { e.UpdateAGroupMemInfo(kBig); });
    // 182 members, none known: 90, 90 and 2.
    ASSERT_TRUE(notify.WaitCount("MemInfoChange 500002", 3));
    EXPECT_EQ(Count(12), 3);
    // From here the service answers at most 60 members per request, fewer than the 90 it is asked
    // for.
    ASSERT_TRUE(Control("group meminfo limit 60"));
    // Puts the group back to a state in which members are asked for: the zero time lifts the
    // one-hour rule, and 255 marks each of the 181 users as not known. The own account is left
    // out. Both locks are taken for writing, since shared records are changed.
    RunOnCore([] {
        CInfoGroup* groups = GetInfoCenter()->GetGroupStore();
        CRWLockGuard w(groups->GetGroupLock(), false);
        groups->FindGroupInfo(kBig)->dwMemInfoTime = 0;
        CInfoUser* users = GetInfoCenter()->GetUserStore();
        CRWLockGuard u(users->GetLock(), false);
        for (uint64_t m = 30001; m <= 30181; ++m) users->FindUserInfo(m)->cGD = 255;
    });
    // Drops the three earlier notifications, so that the wait for 5 counts the second round alone.
    notify.Clear();
    Engine([](CGroupEngine& e) { e.UpdateAGroupMemInfo(kBig); });
    // 181 asked again (the own record is known now): 60 of each 90 come, the
    // other 30 are asked for again.
    ASSERT_TRUE(notify.WaitCount("MemInfoChange 500002", 5)) << notify.Dump();
    EXPECT_TRUE(WaitCount(12, 3 + 5));
    // Makes sure that a sixth request, if one had been sent, would be in the count.
    Marker();
    EXPECT_EQ(Count(12), 3 + 5);
}

TEST_F(GroupServiceTest, SequenceChangesKeepTheGroupCurrent) {
    ASSERT_TRUE(Control("group name 500001 Club_two"));
    // The first of the two notifications came during SetUp; the second belongs to the new name.
    ASSERT_TRUE(notify.WaitCount("AGroupInfoChange 500001", 2));
    EXPECT_TRUE(WaitUntil([&] { return U8(Group(kClub).strNAME) == "Club two"; }));
    // The rename raised the sequence from the 5 of the accounts file to 6.
    EXPECT_EQ(Group(kClub).dwSEQ, 6u);
    ASSERT_TRUE(Control("group card 500001 20003 Third"));
    // Passes the information sequence already stored, 6, and a card sequence of 4, above the 3 of
    // the accounts file, so the cards are what is out of date.
    ASSERT_TRUE(Control("group seq 500001 6 4"));
    ASSERT_TRUE(notify.WaitFor("MemCardChange 500001 10002,20001")) << notify.Dump();
    // Three cards at two a page: 10002 and 20001 come first, and 20003 follows in a notification
    // of its own.
    ASSERT_TRUE(notify.WaitFor("MemCardChange 500001 20003"));
    EXPECT_TRUE(WaitUntil([&] { return Group(kClub).dwCSEQ == 4; }));
}

TEST_F(GroupServiceTest, OneHourRuleAndTimeOutWithTheManualClock) {
    const int base = Count(114);
    Engine([](CGroupEngine& e) { e.UpdateAGroupInfo(kQuiet, 1); });
    // Nothing is expected to be sent, and waiting a while would not prove that. The marker does,
    // since an earlier request would have been counted before it.
    Marker();
    EXPECT_EQ(Count(114), base) << "asked less than an hour ago";
    clock->SetTime(clock->Time() + 3600);
    Engine([](CGroupEngine& e) { e.UpdateAGroupInfo(kQuiet, 1); });
    ASSERT_TRUE(notify.WaitCount("AGroupInfoChange 500003", 2));
    EXPECT_EQ(Count(114), base + 1);

    // The service keeps counting 114 but no longer answers it, which leaves the next request open
    // until it times out.
    ASSERT_TRUE(Control("group silent 114 on"));
    clock->SetTime(clock->Time() + 3600);
    Engine([](CGroupEngine& e) { e.UpdateAGroupInfo(kQuiet, 1); });
    ASSERT_TRUE(WaitCount(114, base + 2));
    // The request still open counts as asked: its time was set on sending, not on the answer, so
    // no second one goes out.
    Engine([](CGroupEngine& e) { e.UpdateAGroupInfo(kQuiet, 1); });
    Marker();
    EXPECT_EQ(Count(114), base + 2);
    Advance(17000);
    EXPECT_TRUE(WaitUntil([&] { return Group(kQuiet).dwBaseInfoTime == 0; })) << "the time-out clears the time";
    // No hour has passed since the last request. It is sent because the time-out put the time back
    // to 0, so a lost answer does not block the group for an hour.
    Engine([](CGroupEngine& e) { e.UpdateAGroupInfo(kQuiet, 1); });
    EXPECT_TRUE(WaitCount(114, base + 3));
}

TEST_F(GroupServiceTest, StatusTimerAsksEveryFiveMinutes) {
    EXPECT_EQ(Count(11), 0);
    // One second short of five minutes; the marker then shows that nothing has gone out yet.
    Advance(299000);
    Marker();
    EXPECT_EQ(Count(11), 0);
    Advance(1000);
    // One request for each of the three stored groups.
    ASSERT_TRUE(WaitCount(11, 3));
    Marker();
    EXPECT_EQ(Count(11), 3);
    Engine([](CGroupEngine& e) { e.StopEngineTimers(); });
    // Another full period after the stop must add nothing, so the count stays at 3.
    Advance(300000);
    Marker();
    EXPECT_EQ(Count(11), 3);
}

TEST_F(GroupServiceTest, FindAndJoin) {
    Engine([](CGroupEngine& e) {
        // Two finds are under way at once. Each answer carries the code it belongs to, and the
        // first value tells found (0) from not found (1).
        e.FindGroup(7004);
        e.FindGroup(9999);
    });
    EXPECT_TRUE(notify.WaitFor("Find 0 7004 500004 Open -")) << notify.Dump();
    EXPECT_TRUE(notify.WaitFor("Find 1 9999 0 - -"));

    // The second argument comes back in the notification, 77 here and 5 below, so a caller can
    // match the answer to its call.
    Engine([](CGroupEngine& e) { e.DirectJoinGroup(kOpen, 77); });
    EXPECT_TRUE(notify.WaitFor("DirectJoin 1 500004 77 0 -"));
    // The service tells the members: the own account in a group not stored yet.
    EXPECT_TRUE(notify.WaitFor("NewMember 500004 0 1 -")) << notify.Dump();
    EXPECT_TRUE(WaitUntil([&] { return Stored(kOpen) && Group(kOpen).uCODE == 7004; }));
    Engine([](CGroupEngine& e) { e.DirectJoinGroup(kClosed, 5); });
    // A refused join is reported with 0 and the service's reason as text.
    EXPECT_TRUE(notify.WaitFor("DirectJoin 0 500005 5 0 closed"));

    tag_st_buf blob;
    blob.Assign("B1", 2);
    Engine([&](CGroupEngine& e) { e.RequestJoinGroup(kAsk, blob, W("please")); });
    EXPECT_TRUE(notify.WaitFor("RequestJoin 1 500006 -"));
    // Compares the raw request as the service received it, so a change in field order or width
    // shows even if the service would still accept it.
    EXPECT_EQ(svc->Command("group last 8"), "ok " + Hex(Wire().u8(8).u32(kAsk).u8(1).blob16("B1").u32(0).text8("please")));
    ASSERT_TRUE(Control("group accept 500006 10002 10001"));
    EXPECT_TRUE(notify.WaitFor("BeAccepted 500006 10002"));
    // Sending the request does not store the group; that happens once the acceptance arrives.
    EXPECT_TRUE(WaitUntil([&] { return Stored(kAsk); }));
    ASSERT_TRUE(Control("group reject 500005 10002 10001 no_room"));
    EXPECT_TRUE(notify.WaitFor("BeRejected 500005 10002 no room"));
    // A rejection is only reported and must not add the group.
    EXPECT_FALSE(Stored(kClosed));
}

TEST_F(GroupServiceTest, InvitationsAndAdministration) {
    ASSERT_TRUE(Control("group invite 500004 10002 10001"));
    // 494e56 is "INV" in hex, the blob of the invitation. The accept below hands the same three
    // bytes back.
    ASSERT_TRUE(notify.WaitFor("MgrInvite 1 500004 10001 Open 494e56")) << notify.Dump();
    tag_st_buf inv;
    inv.Assign("INV", 3);
    Engine([&](CGroupEngine& e) { e.AcceptInvite(kOpen, 10002, inv); });
    EXPECT_TRUE(notify.WaitFor("AcceptInvite 1 500004 10002"));
    EXPECT_TRUE(WaitUntil([&] { return Stored(kOpen); }));
    // Looks at the service's side too, so that the client's store and the service agree on the
    // membership.
    EXPECT_NE(svc->Command("group show 500004").find("members=10001"), std::string::npos);

    // A join request to the group the account owns, accepted; another denied.
    ASSERT_TRUE(Control("group request 500001 10004 let_me_in 4142"));
    // 4142 is "AB", the blob that the accept has to return with its answer.
    ASSERT_TRUE(notify.WaitFor("JoinRequest 500001 10004 let me in 4142")) << notify.Dump();
    tag_st_buf blob;
    blob.Assign("AB", 2);
    Engine([&](CGroupEngine& e) { e.AdmAcceptJoinRequest(kClub, 10004, blob); });
    EXPECT_TRUE(notify.WaitFor("AdmAccept 1 500001 10004"));
    EXPECT_TRUE(WaitUntil([&] { return IsMember(kClub, 10004); }));
    EXPECT_NE(svc->Command("group show 500001").find("10004"), std::string::npos);
    Engine([&](CGroupEngine& e) { e.AdmDenyJoinRequest(kClub, 10005, W("sorry"), blob); });
    EXPECT_TRUE(notify.WaitFor("AdmDeny 1 500001 10005"));
    Engine([](CGroupEngine& e) { e.AdmInviteUser(kClub, {10005, 10006}); });
    EXPECT_TRUE(notify.WaitFor("AdmInvite 1 500001 10005,10006"));
    // The account owns 500001 but not 500006, whose owner is 10002, so the service refuses and the
    // result is 0.
    Engine([](CGroupEngine& e) { e.AdmInviteUser(kAsk, {10005}); });
    EXPECT_TRUE(notify.WaitFor("AdmInvite 0 500006 10005")) << "not an administrator there";

    // Member card, masks and the PC configuration.
    tag_group_mem_info* card = tag_group_mem_info::CreateInstance();
    card->uGroupUin = kClub;
    card->uMemberUin = 10002;
    card->cCFE = 1;
    card->strNK = W("Bob B.");
    Engine([&](CGroupEngine& e) { e.SetGroupMemCard(card); });
    // Engine returns after the call has run on the core thread, so the test can give up its own
    // reference here, before the reply is in.
    card->UnlockRelease();
    EXPECT_TRUE(notify.WaitFor("SetCard 1 10002"));
    EXPECT_EQ(U8(Core([&] { return GetInfoCenter()->GetGroupStore()->FindGroupMemInfo(kClub, 10002)->strNK; })),
              "Bob B.");
    Engine([](CGroupEngine& e) { e.SetGroupMsgMask({{kClub, 1}, {kBig, 0}}); });
    EXPECT_TRUE(notify.WaitFor("SetMask 1"));
    // Bit 0x40 of cUFLAG marks a masked group. It is set here once the service has confirmed the
    // mask.
    EXPECT_EQ(Group(kClub).cUFLAG & 0x40, 0x40);
    EXPECT_NE(svc->Command("group show 500001").find("masked=10001"), std::string::npos);
    Engine([](CGroupEngine& e) { e.SetGroupMsgConfigOfPC(kBig, 0, 3); });
    EXPECT_TRUE(notify.WaitFor("SetConfig 1 500002"));
    // The PC configuration sets the same bit in the client, while the mask held by the service for
    // this group is still 0. The two differ until the masks are read again.
    EXPECT_EQ(Group(kBig).cUFLAG & 0x40, 0x40);
    // The next list refresh reads the masks back.
    Engine([](CGroupEngine& e) { e.UpdateGroupMsgMask(); });
    // The first request for the masks was made at sign-in, so the one sent here is the second.
    ASSERT_TRUE(WaitCount(39, 2));
    Marker();
    EXPECT_EQ(Group(kClub).cUFLAG & 0x40, 0x40);
    EXPECT_EQ(Group(kBig).cUFLAG & 0x40, 0) << "the service's mask for it: not masked";
}

TEST_F(GroupServiceTest, UnansweredRequestsReportFailureOnce) {
    // These seven sub-commands carry the eleven calls below; with no answers, a time-out is the
    // one way for them to end.
    for (int sub : {6, 7, 8, 2, 142, 38, 33}) ASSERT_TRUE(Control("group silent " + std::to_string(sub) + " on"));
    tag_st_buf blob;
    tag_group_mem_info* card = tag_group_mem_info::CreateInstance();
    card->uGroupUin = kClub;
    card->uMemberUin = 10003;
    Engine([&](CGroupEngine& e) {
        e.FindGroup(7004);
        e.DirectJoinGroup(kOpen, 9);
        e.RequestJoinGroup(kAsk, blob, W("x"));
        e.AcceptInvite(kOpen, 10002, blob);
        e.DenyInvite(kClosed, 10002, W("no"), blob);
        e.AdmAcceptJoinRequest(kClub, 10004, blob);
        e.AdmDenyJoinRequest(kClub, 10005, W("no"), blob);
        e.AdmInviteUser(kClub, {10006});
        e.SetGroupMemCard(card);
        e.SetGroupMsgMask({{kClub, 1}});
        e.SetGroupMsgConfigOfPC(kClub, 0, 3);
    });
    // The requests are still open when the test drops its reference, and the card's failure is
    // nevertheless reported with the member number.
    card->UnlockRelease();
    ASSERT_TRUE(WaitCount(33, 1));
    Advance(17000);
    // Each failure names the values of its own call, so the notifications cannot be mixed up. A
    // find reports 255 here, apart from 0 for found and 1 for not found.
    for (const char* line : {"Find 255 7004 0 - -", "DirectJoin 0 500004 9 0 -", "RequestJoin 0 500006 -",
                             "AcceptInvite 0 500004 10002", "DenyInvite 0 500005 10002", "AdmAccept 0 500001 10004",
                             "AdmDeny 0 500001 10005", "AdmInvite 0 500001 10006", "SetCard 0 10003", "SetMask 0",
                             "SetConfig 0 500001"})
        EXPECT_TRUE(notify.WaitFor(line)) << line << "\n" << notify.Dump();
    // A second time-out span, in which a repeated request or a double report would show up.
    Advance(17000);
    // This find is silent as well, but the clock does not move after it. It never times out and so
    // adds no line to the Find count.
    Marker();
    for (const char* prefix : {"Find", "DirectJoin", "RequestJoin", "AcceptInvite", "DenyInvite", "AdmAccept",
                               "AdmDeny", "AdmInvite", "SetCard", "SetMask", "SetConfig"})
        EXPECT_EQ(notify.Count(prefix), 1) << prefix;
}

TEST_F(GroupServiceTest, GroupSystemMessagesReachTheirNotifications) {
    testsupport::LogCapture log;
    // Members leave: another member, then the group is dissolved.
    ASSERT_TRUE(Control("group kick 500001 20002 2"));
    // The 0 is the operator, which this kind of leaving does not name. The dismissal of the own
    // account further down names 10003.
    ASSERT_TRUE(notify.WaitFor("MemExit 500001 0 2 -")) << notify.Dump();
    EXPECT_FALSE(IsMember(kClub, 20002));
    // Adding a member is meant to pass without a notification; the loop at the end of the test
    // looks for this number.
    ASSERT_TRUE(Control("group add 500001 20009"));
    // A join request in code page 936.
    ASSERT_TRUE(Control("group utf off"));
    ASSERT_TRUE(Control("group request 500001 10004 " + kUtf8Text));
    ASSERT_TRUE(notify.WaitFor("JoinRequest 500001 10004 " + kUtf8Text + " -")) << notify.Dump();
    ASSERT_TRUE(Control("group invite 500005 10002 10001 0102"));
    ASSERT_TRUE(notify.WaitFor("MgrInvite 1 500005 10001 Closed 0102"));
    ASSERT_TRUE(Control("group reject 500005 10002 10001 " + kUtf8Text));
    ASSERT_TRUE(notify.WaitFor("BeRejected 500005 10002 " + kUtf8Text)) << "0x25 in code page 936";
    ASSERT_TRUE(Control("group accept 500004 10002 10001"));
    ASSERT_TRUE(notify.WaitFor("BeAccepted 500004 10002")) << "0x24";
    ASSERT_TRUE(Control("group utf on"));
    // The sequence change of a group not stored adds it.
    const std::string seqPayload = Hex(Wire().u32(7006).u8(1).u8(0).u32(1).u32(0).u32(1).u32(0));
    ASSERT_TRUE(Control("group push 500006 10001 0x2F " + seqPayload));
    ASSERT_TRUE(notify.WaitFor("GroupListChange 500006 0"));
    // Its base information then tells that the account is no member there.
    EXPECT_TRUE(notify.WaitFor("GroupListChange 0 500006")) << notify.Dump();
    // The group was added on the strength of the push alone and is taken out again once its base
    // information is there.
    EXPECT_FALSE(Stored(kAsk));
    // Sub-commands that change nothing, and a payload cut short.
    for (const char* line : {"group push 500001 10001 0x26 0000000101000000020000",
                             "group push 500001 10001 0x50 00", "group push 500001 10001 0x2F 00001b59"})
        ASSERT_TRUE(Control(line)) << line;
    // The cut payload was pushed last, so its log line shows that the core thread has got through
    // to it.
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("GroupEngine", "OnSysMsg DecodeBuffer fail!!! wCmd[0x2f]"); }));
    ASSERT_TRUE(Control("group kick 500001 10001 1 10003"));
    ASSERT_TRUE(notify.WaitFor("MemExit 500001 10003 1 -"));
    // The own account was the one removed, so the whole group leaves the store, not just one
    // member.
    EXPECT_FALSE(Stored(kClub)) << "dissolved";
    for (const auto& e : notify.Events()) EXPECT_EQ(e.find("20009"), std::string::npos) << e;
}

TEST_F(GroupServiceTest, CommunityAddressAfterASignatureUpdate) {
    Engine([](CGroupEngine& e) { e.GetAGroupCommunityUrl(kClub, true); });
    ASSERT_TRUE(notify.WaitCount("Url 1 500001", 1)) << notify.Dump();
    // The reply is "ok " followed by hex digits, hence the cut after three characters below.
    const std::string key = svc->Command("selfinfo sig last17");
    ASSERT_EQ(key.rfind("ok ", 0), 0u);
    std::string hex = key.substr(3);
    // The address carries the key in upper case. The cast is needed because toupper is undefined
    // for negative char values.
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(notify.Has("Url 1 500001 https://" + GetWebLoginHost() + "/group2?ptlang=2052&clientuin=10001&clientkey=" +
                           hex + "&guin=500001&type=0"))
        << notify.Dump();
    // Taken after the first address is complete, so that a further fetch for the second group
    // would show.
    const int fetches = svc->Count("cs received 209");
    Engine([](CGroupEngine& e) { e.GetAGroupCommunityUrl(kBig, true); });
    ASSERT_TRUE(notify.WaitCount("Url 1 500002", 1));
    EXPECT_EQ(svc->Count("cs received 209"), fetches) << "a fresh ticket answers at once";
    // An old ticket and a failed update.
    clock->SetTime(clock->Time() + 901);
    ASSERT_TRUE(Control("selfinfo sig result 1"));
    // Both calls are made in one go on the core thread, before the failed answer can be handled.
    // Each must still get its own notification, without an address.
    Engine([](CGroupEngine& e) {
        e.GetAGroupCommunityUrl(kClub, true);
        e.GetAGroupCommunityUrl(kBig, true);
    });
    EXPECT_TRUE(notify.WaitFor("Url 0 500001 -"));
    EXPECT_TRUE(notify.WaitFor("Url 0 500002 -"));
}

// Shell threads read the stores while the core thread refreshes them (run
// under ThreadSanitizer in the tsan build).
TEST_F(GroupServiceTest, ReaderThreadQueriesGroupsDuringRefresh) {
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader;
    // A failed assertion returns from the test early, and destroying a thread that is still
    // joinable ends the process. This guard is declared after the flag and the thread, so it runs
    // before both are gone, stops the loop and joins.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, reader};
    reader = std::thread([&] {
        CInfoCenter* info = GetInfoCenter();
        while (!stop.load()) {
            std::vector<uint64_t> groups;
            info->GetGroupList(groups);
            for (uint64_t g : groups) {
                // The group may have left the store since the list was read, so null is a normal
                // result here. A record that is returned carries a reference to release.
                if (tag_group_info* rec = info->GetGroupInfo(g)) {
                    std::vector<uint64_t> members;
                    tag_group_info* copy;
                    {
                        // The clone and the member list are taken under one read lock, so they
                        // belong to the same state of the group.
                        CRWLockGuard r(rec->GetLock(), true);
                        copy = rec->Clone();
                        members.assign(rec->setMembers.begin(), rec->setMembers.end());
                    }
                    // Released after the lock guard has ended, because the lock belongs to the
                    // record and the record may go with its last reference.
                    rec->UnlockRelease();
                    // Eight members are enough to touch the other stores, and they keep a pass
                    // short so that groups are read often during the refresh.
                    for (size_t i = 0; i < members.size() && i < 8; ++i) {
                        if (tag_group_mem_info* m = info->GetGroupMemInfo(g, members[i])) {
                            CRWLockGuard r(m->GetLock(), true);
                            tag_group_mem_info* c = m->Clone();
                            c->UnlockRelease();
                        }
                        if (tag_user_info* u = info->GetUserInfo(members[i])) {
                            {
                                CRWLockGuard r(u->GetLock(), true);
                                tag_user_info* c = u->Clone();
                                c->UnlockRelease();
                            }
                            u->UnlockRelease();
                        }
                    }
                    copy->UnlockRelease();
                }
                ++reads;
            }
        }
    });
    // Smaller pages make the walks longer, 91 requests for the 182 members of the big group, which
    // gives the reader more chances to meet a store that is being changed.
    ASSERT_TRUE(Control("group pagesize 2"));
    ASSERT_TRUE(Control("group cardpage 1"));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Control("group name 500001 Round" + std::to_string(round)));
        // The updates are started in one call on the core thread, so several kinds of walk overlap
        // while the other thread reads.
        RunOnCore([] {
            CGroupEngine* e = GetGroupEngine();
            e->UpdateGroupInfo();
            for (uint64_t g : {kClub, kBig, kQuiet}) {
                e->UpdateAGroupMemInfo(g);
                e->UpdateAGroupMemStatus(g);
                e->UpdateAGroupMemSimpleCard(g);
            }
        });
        // A sequence change that comes while a walk is under way waits for the
        // next refresh: each round lets its walk end first.
        const std::string name = "Round" + std::to_string(round);
        // The sequence starts at 5 and each rename adds one, so the rounds end with 6, 7 and 8.
        const uint32_t seq = 6 + uint32_t(round);
        // Name and sequence are compared in one copy of the record.
        ASSERT_TRUE(WaitUntil([&] {
            const tag_group_info g = Group(kClub);
            return U8(g.strNAME) == name && g.dwSEQ == seq;
        }))
            << U8(Group(kClub).strNAME) << "\n" << svc->Command("group show 500001") << "\n" << notify.Dump();
    }
    // Without enough passes of the reader the test would prove nothing about reading during
    // refreshes.
    ASSERT_TRUE(WaitUntil([&] { return reads.load() > 100; }));
    stop = true;
    // Joined here in the normal course; the guard then finds the thread no longer joinable and
    // only sets the flag again.
    reader.join();
    EXPECT_TRUE(WaitUntil([&] { return U8(Group(kClub).strNAME) == "Round2"; }));
}
