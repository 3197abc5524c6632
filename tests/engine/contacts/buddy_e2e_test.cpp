// The buddy engine end to end: a UI thread signs in through the front object
// against the loopback service and gets the buddy list, teams, statuses,
// profiles and remarks as notifications on its own thread; a status push, a
// remark set and read back, the temporary-online timer on the manual clock,
// and an account of 2,000 buddies in 20 teams paged by the server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/api/frontobj.h"
#include "engine/base/md5.h"
#include "engine/contacts/buddyengine.h"
#include "engine/core/imcore.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "platform/os/thread.h"
#include "platform/os/winmsg.h"
#include "tests/engine/contacts/buddy_fixture.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"

namespace {

using buddy_test::U8;
using testsupport::RunOnCore;

constexpr uint32_t kOwner = 10001;
constexpr const char* kPassword = "secret1";

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    return buddy_test::Hex(d, 16);
}

// The small demo book of the owner: two teams, an account buddy, two others.
std::string SmallBook() {
    std::string s;
    s += "account 10001 " + Md5Hex(kPassword) + " alice buddies=10002,20001,20002\n";
    s += "account 10002 " + Md5Hex("pw2") + " bob buddies=10001\n";
    s += "team 10001 1 Friends\nteam 10001 2 Work\n";
    s += "teammates 10001 1 10002,20001\nteammates 10001 2 20002\n";
    s += "profile 20001 nick=Carol status=10 face=4 age=30 gender=1 lnick=Hello_there head=1700000100 "
         "email=carol@example.org city=7\n";
    s += "profile 20002 nick=Dave status=20\n";
    s += "remark 10001 20001 Caz\n";
    return s;
}

// 2,000 buddies in 20 teams, small pages so that every walk pages.
std::string LargeBook() {
    std::string s = "buddypages status=64 base=100 vas=150 lnick=40\n";
    std::string buddies;
    for (uint32_t i = 0; i < 2000; ++i) buddies += (i ? "," : "") + std::to_string(30000 + i);
    s += "account 10001 " + Md5Hex(kPassword) + " alice buddies=" + buddies + "\n";
    for (uint32_t t = 0; t < 20; ++t) {
        s += "team 10001 " + std::to_string(t + 1) + " Team" + std::to_string(t + 1) + "\n";
        std::string mates;
        for (uint32_t i = t * 100; i < t * 100 + 100; ++i) mates += (mates.empty() ? "" : ",") + std::to_string(30000 + i);
        s += "teammates 10001 " + std::to_string(t + 1) + " " + mates + "\n";
    }
    for (uint32_t i = 0; i < 2000; ++i)
        s += "profile " + std::to_string(30000 + i) + " nick=n" + std::to_string(i) + " status=" +
             (i % 3 ? "20" : "10") + (i % 10 ? "" : " lnick=ln") + "\n";
    return s;
}

// The shell's notify object: counts and remembers what came, and on which thread.
class Shell : public buddy_test::NotifyLog {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        Seen();
        login = int(code);
        return true;
    }
    bool OnBuddyListChange() override { return Seen() && NotifyLog::OnBuddyListChange(); }
    bool OnBuddyTeamChange() override { return Seen() && NotifyLog::OnBuddyTeamChange(); }
    bool OnStatusChange(const UinList& u) override { return Seen() && NotifyLog::OnStatusChange(u); }
    bool OnUserInfoChange(const UinList& u, uint32_t k) override { return Seen() && NotifyLog::OnUserInfoChange(u, k); }
    bool OnLongNicknameChange(const UinList& u) override { return Seen() && NotifyLog::OnLongNicknameChange(u); }
    bool OnUserRemarkChange(const UinList& u) override { return Seen() && NotifyLog::OnUserRemarkChange(u); }
    bool OnHeadInfoChange(const UinList& u) override { return Seen() && NotifyLog::OnHeadInfoChange(u); }
    bool OnSetUserRemarkResult(uint8_t r, uint64_t u) override { return Seen() && NotifyLog::OnSetUserRemarkResult(r, u); }

    bool Seen() {
        if (os::CurrentThreadId() != ui) offThread = true;
        return true;
    }
    uint32_t ui = os::CurrentThreadId();
    std::atomic<bool> offThread{false};
    std::atomic<int> login{-1};
};

class BuddyEndToEnd : public ::testing::Test {
protected:
    void Start(const std::string& book) {
        {
            std::ofstream f(dir.File("accounts.txt"));
            f << book;
        }
        svc = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        ASSERT_TRUE(svc->Start());
        {
            std::ofstream f(dir.File("IPConfig.cfg"));
            f << "127.0.0.1\n" << svc->CsTcpPort() << "\n6\n";
        }
        SetFallbackServer("127.0.0.1", svc->CsTcpPort(), svc->CsTcpPort());
        ASSERT_TRUE(GetZRIMEngine()->Initialize(tag_st_stru16(dir.path().c_str(), -1), &shell));
        ASSERT_TRUE(GetZRIMEngine()->Login(tag_st_stru16(std::to_string(kOwner).c_str(), -1),
                                           tag_st_stru16(kPassword, -1), PWD_TEXT, ESTATUS_ONLINE, 0));
        ASSERT_TRUE(Pump([&] { return shell.login.load() >= 0; }));
        ASSERT_EQ(shell.login.load(), 0);
    }
    void TearDown() override {
        RunOnCore([] { GetLogin()->Stop(); });
        // What the engine raised before it stopped reaches the shell now,
        // not after the test.
        testsupport::LetCorePass();
        os::WindowMessage m;
        while (os::PeekMessage(m)) os::DispatchMessage(m);
        EXPECT_FALSE(shell.offThread.load());
    }

    // Runs the UI thread's messages until the condition holds (real time, bounded).
    bool Pump(const std::function<bool()>& done) {
        for (int i = 0; i < 60000; ++i) {
            os::WindowMessage m;
            while (os::PeekMessage(m)) os::DispatchMessage(m);
            if (done()) return true;
            os::RealSleep(1);
        }
        return done();
    }
    bool Saw(const std::string& line) {
        for (const std::string& l : shell.Peek())
            if (l == line) return true;
        return false;
    }
    // A copy of the user as the shell reads it.
    tag_user_info User(uint64_t uin) {
        tag_user_info copy;
        GetZRIMEngine()->GetUserInfo(uin, copy);
        return copy;
    }
    std::vector<std::string> Teams() {
        TeamPtrList teams;
        GetZRIMEngine()->GetTeamList(teams);
        std::vector<std::string> out;
        for (tag_user_team_info* t : teams) {
            out.push_back(std::to_string(t->dwTeamId) + ":" + U8(t->strName));
            t->UnlockRelease();
        }
        return out;
    }
    // Moves the manual clock a second at a time, each once the service has
    // answered what was asked (a request must not time out on the clock
    // while its answer is on its way in real time).
    void Advance(uint32_t ms) {
        for (uint32_t done = 0; done < ms; done += 1000) {
            testsupport::WaitUntil([] {
                size_t pending = 0;
                RunOnCore([&] { pending = GetCSProcessor()->GetPendingCount(); });
                return pending == 0;
            });
            clock->Advance(1000);
            CIMCore::Wake();
            testsupport::LetCorePass();
        }
    }

    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    Shell shell;
};

TEST_F(BuddyEndToEnd, ListTeamsStatusesProfilesAndRemarksArriveOnTheUiThread) {
    Start(SmallBook());
    ASSERT_TRUE(Pump([&] { return Saw("BuddyList") && Saw("Teams") && User(20001).strHURL1.dwLen > 0 &&
                                  User(20001).strLNK.dwLen > 0 && !User(20001).strRN.IsEmpty(); }));
    UinList buddies;
    GetZRIMEngine()->GetBuddyList(buddies);
    EXPECT_EQ(buddies, (UinList{10002, 20001, 20002}));
    EXPECT_EQ(Teams(), (std::vector<std::string>{"1:Friends", "2:Work"}));
    tag_user_info carol = User(20001);
    EXPECT_EQ(carol.cCF, 4);  // team 1
    EXPECT_EQ(carol.nStatus, 10);
    EXPECT_EQ(U8(carol.strNK), "Carol");
    EXPECT_EQ(carol.sFI, 4);
    EXPECT_EQ(carol.cAGE, 30);
    EXPECT_EQ(carol.cGD, 2);
    EXPECT_EQ(U8(carol.strLNK), "Hello there");
    EXPECT_EQ(U8(carol.strRN), "Caz");
    EXPECT_EQ(U8(carol.strHURL1), "http://127.0.0.1/GetFile");
    EXPECT_EQ(carol.dwHTMSN, 1700000100u);
    EXPECT_EQ(carol.strHHASH.dwLen, 32u);
    EXPECT_EQ(User(20002).nStatus, 20);
    EXPECT_EQ(User(20002).cCF, 8);  // team 2
    EXPECT_EQ(User(10002).nStatus, 20);  // its account is not signed in

    // A status push changes a buddy's status.
    shell.Take();
    ASSERT_TRUE(svc->Ok("buddy status 20002 10"));
    ASSERT_TRUE(Pump([&] { return Saw("Status(20002)"); }));
    EXPECT_EQ(User(20002).nStatus, 10);

    // A remark set and read back.
    ASSERT_TRUE(GetZRIMEngine()->SetUserRemark(20002, tag_st_stru16(u"Davey", -1)));
    // The result and the change are two notifications, each its own hop to
    // this thread: the pump waits for both.
    ASSERT_TRUE(Pump([&] { return Saw("SetRemark(1,20002)") && Saw("Remark(20002)"); }));
    EXPECT_EQ(U8(User(20002).strRN), "Davey");
    EXPECT_EQ(svc->Command("buddy remark 10001 20002"), "ok Davey");
    RunOnCore([] {
        tag_user_info* u = GetInfoCenter()->GetUserStore()->FindUserInfo(20002);
        CRWLockGuard w(u->GetLock(), false);
        u->strRN.Clear();
    });
    ASSERT_TRUE(GetZRIMEngine()->UpdateAUserRemark(20002));
    ASSERT_TRUE(Pump([&] { return U8(User(20002).strRN) == "Davey"; }));
}

TEST_F(BuddyEndToEnd, ATemporaryOnlineMarkEndsOnTheManualClock) {
    Start(SmallBook());
    ASSERT_TRUE(Pump([&] { return Saw("BuddyList") && Saw("Status(20001)"); }));
    shell.Take();
    // Dave is offline; a message of his marks him online for 120 s.
    RunOnCore([] { GetBuddyEngine()->SetTmpOnline(20002); });
    ASSERT_TRUE(Pump([&] { return Saw("Status(20002)"); }));
    EXPECT_EQ(User(20002).nStatus, 10);
    shell.Take();
    Advance(110000);
    EXPECT_EQ(User(20002).nStatus, 10);
    Advance(10000);
    ASSERT_TRUE(Pump([&] { return Saw("Status(20002)"); }));
    EXPECT_EQ(User(20002).nStatus, 20);
}

TEST_F(BuddyEndToEnd, TwoThousandBuddiesInTwentyTeamsCompleteAsTheServerPagesThem) {
    Start(LargeBook());
    ASSERT_TRUE(Pump([&] {
        // The last page of each walk: statuses, base information, long nicknames.
        return Saw("BuddyList") && Saw("Teams") && User(31998).nStatus == 10 && User(31999).strNK.dwLen > 0 &&
               User(31990).strLNK.dwLen > 0;
    }));
    UinList buddies;
    GetZRIMEngine()->GetBuddyList(buddies);
    ASSERT_EQ(buddies.size(), 2000u);
    EXPECT_EQ(Teams().size(), 20u);
    size_t online = 0, named = 0, teamed = 0, longNicks = 0;
    for (uint64_t uin : buddies) {
        tag_user_info u = User(uin);
        const uint32_t i = uint32_t(uin - 30000);
        online += u.nStatus == (i % 3 ? 20 : 10);
        named += U8(u.strNK) == "n" + std::to_string(i);
        teamed += u.cCF == uint8_t((i / 100 + 1) << 2);
        longNicks += (i % 10 == 0) == (U8(u.strLNK) == "ln");
    }
    EXPECT_EQ(online, 2000u);
    EXPECT_EQ(named, 2000u);
    EXPECT_EQ(teamed, 2000u);
    EXPECT_EQ(longNicks, 2000u);
    // Statuses came in pages of 64, base information in pages of 100.
    EXPECT_GE(svc->Count("cs received 39"), 32);
    EXPECT_GE(svc->Count("cs received 294"), 20);
}

}  // namespace
