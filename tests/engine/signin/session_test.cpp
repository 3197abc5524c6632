// The session after sign-in, against the loopback service over real sockets
// with the manual clock: keep-alive intervals, lost sessions, kick-out,
// logout, status and camera reports, the paged uin list, background checks
// and the remembered sign-ins' credential.
#include "engine/signin/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/tea.h"
#include "engine/base/utils.h"
#include "engine/net/csprocessor.h"
#include "tests/engine/signin/signin_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace signin_test;

// Command numbers as the service counts them. The same numbers recur as text in the service lines,
// such as 0x805 in "cs fault silent 0x805", so a change here must be carried over there by hand.
constexpr uint16_t kHello = 0x805, kLogout = 0x806, kStatus = 13, kUinList = 235, kLogin = 0x803;

class SessionTest : public SignInFixture {
protected:
    // ASSERT in a helper leaves just the helper. A failed sign-in is recorded as fatal, yet the
    // calling test body runs on and may fail again further down.
    void SignedIn(const std::string& account = "10001") {
        LoginResult r = SignIn(account, kPassword);
        ASSERT_EQ(r.code, LOGIN_OK) << r.text;
        ASSERT_EQ(State(), CLogin::kOnline);
    }
    std::string Last(uint16_t cmd) { return svc->Command("signin last " + std::to_string(cmd)); }

    // Lets the clock run until just before and then at a hello; false when
    // the hello came early or never.
    bool HelloAfter(uint32_t seconds, bool answered = true) {
        // The count is taken before the clock moves, so one call covers exactly one interval.
        // HelloAfter(60) advances 59 s, expects no new hello, then advances 1 s and waits for it.
        // The argument must be at least 1, since seconds - 1 is unsigned and would wrap at 0.
        // Waiting for the answer matters to callers that read Interval() next, because the answer
        // is what changes it.
        const int before = Received(kHello);
        Advance((seconds - 1) * 1000);
        if (Received(kHello) != before) return false;
        Advance(1000);
        return WaitReceived(kHello, before + 1) && (!answered || WaitHelloAnswered());
    }
    uint16_t Interval() {
        return OnCore([] { return GetLogin()->GetHelloInterval(); });
    }
    uint16_t Status() {
        return OnCore([] { return GetLogin()->GetStatus(); });
    }
};

// ---- keep-alive ----

TEST_F(SessionTest, FirstHelloComesAfterAtMostSixtySeconds) {
    // The service hands out 90 s at sign-in; the first interval is capped.
    SignedIn();
    // min(90, 60) = 60: the cap applies to the interval from the sign-in reply, not to the one a
    // hello brings later.
    EXPECT_EQ(Interval(), 60);
    ASSERT_TRUE(HelloAfter(60));
    // Its answer carries 90 s again, which now holds.
    EXPECT_EQ(Interval(), 90);
    // The second hello proves that the timer really runs on the new 90 s, not just that the getter
    // shows it.
    EXPECT_TRUE(HelloAfter(90));
}

// The interval the service announces and the one the session is expected to run on. Values are
// held between 60 and 180 s: 30 becomes 60, 500 becomes 180, and 61 and 179 pass unchanged.
struct IntervalCase {
    int server;
    uint16_t used;
};
// gtest finds PrintTo by argument-dependent lookup and uses it in test listings and failure
// messages. It has to stay in the namespace of its type, or the raw bytes of the struct are
// printed instead.
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.server << "s"; }


class HelloIntervalTest : public SessionTest, public ::testing::WithParamInterface<IntervalCase> {};

// The first hello comes at 60 s in every case, whatever the service is set to. Its answer brings
// the interval under test, which the second hello then has to keep. The service must therefore be
// set before the first HelloAfter.
TEST_P(HelloIntervalTest, FollowsTheServerWithinLimits) {
    SignedIn();
    ASSERT_TRUE(Control("signin hello interval " + std::to_string(GetParam().server)));
    ASSERT_TRUE(HelloAfter(60));
    EXPECT_EQ(Interval(), GetParam().used);
    EXPECT_TRUE(HelloAfter(GetParam().used));
    EXPECT_EQ(notify.NetBroken(), 0);
}

INSTANTIATE_TEST_SUITE_P(Intervals, HelloIntervalTest,
                         ::testing::Values(IntervalCase{0, 60}, IntervalCase{30, 60}, IntervalCase{61, 61},
                                           IntervalCase{179, 179}, IntervalCase{500, 180}));

// Counted from the first hello, the tries go out at 0, 5 and 10 s. After 10 s the last one is
// still open, so no loss may be reported; at 16 s it has run out as well.
TEST_F(SessionTest, UnansweredHelloLosesTheSession) {
    SignedIn();
    ASSERT_TRUE(Control("cs fault silent 0x805"));
    ASSERT_TRUE(HelloAfter(60, false));
    // Three tries, 5 s apart: nothing is lost before the last has run out.
    Advance(10000);
    EXPECT_EQ(notify.NetBroken(), 0);
    Advance(6000);
    // Waiting for at least one report and then asserting exactly one keeps two failures apart: a
    // missing report times out here, a doubled one fails at the next line.
    ASSERT_TRUE(WaitUntil([&] { return notify.NetBroken() >= 1; }));
    ASSERT_EQ(notify.NetBroken(), 1);
    // The service counts what it has read: the last try may still be on its way.
    ASSERT_TRUE(WaitReceived(kHello, 3));
    EXPECT_EQ(Received(kHello), 3);
    EXPECT_EQ(State(), CLogin::kIdle);
    // No more hellos, and the loss is told once.
    Advance(200000, 10000);
    EXPECT_EQ(Received(kHello), 3);
    EXPECT_EQ(notify.NetBroken(), 1);
    // The one result is that of the sign-in. A lost session is told through NetBroken and must not
    // appear as another sign-in result.
    EXPECT_EQ(notify.ResultCount(), 1u);
}

// Here the service answers the hello, and that answer ends the session, so no retries have to run
// out first. HelloAfter is told not to wait for a normally answered hello.
TEST_F(SessionTest, TickOutLosesTheSessionAtOnce) {
    SignedIn();
    ASSERT_TRUE(Control("signin hello tickout"));
    ASSERT_TRUE(HelloAfter(60, false));
    ASSERT_TRUE(WaitUntil([&] { return notify.NetBroken() >= 1; }));
    ASSERT_EQ(notify.NetBroken(), 1);
    EXPECT_EQ(State(), CLogin::kIdle);
}

// The loss is noticed from the closed connection itself: the clock is not advanced between the
// drop and the wait, and no hello has been sent yet.
TEST_F(SessionTest, ClosedChannelLosesTheSessionOnce) {
    SignedIn();
    ASSERT_TRUE(Control("cs drop"));
    ASSERT_TRUE(WaitUntil([&] { return notify.NetBroken() >= 1; }));
    ASSERT_EQ(notify.NetBroken(), 1);
    // 200 s is more than the longest interval of 180 s, so a hello timer left running would have
    // fired within it.
    Advance(200000, 10000);
    EXPECT_EQ(notify.NetBroken(), 1);
    EXPECT_EQ(Received(kHello), 0);
}

// ---- kick-out ----

struct KickoutCase {
    const char* name;
    // A line for the service's command channel. Underscores in its text arrive as spaces, so
    // text=Long_form is expected as "Long form".
    const char* control;
    const char* text;
};
void PrintTo(const KickoutCase& c, std::ostream* os) { *os << c.name; }


class KickoutTest : public SessionTest, public ::testing::WithParamInterface<KickoutCase> {};

TEST_P(KickoutTest, EndsTheSessionAndTellsTheShell) {
    SignedIn();
    // Count runs the command and reads the number in its reply. The kick-out is thus sent by this
    // very line, to one session, and must not be repeated as if it were a query.
    ASSERT_EQ(svc->Count(GetParam().control), 1);
    ASSERT_TRUE(WaitUntil([&] { return notify.Kickouts().size() >= 1u; }));
    ASSERT_EQ(notify.Kickouts().size(), 1u);
    EXPECT_EQ(notify.Kickouts()[0], GetParam().text);
    // Comparing the whole vector also rules out a second or a different status event beside the
    // single change to offline.
    EXPECT_EQ(events.Statuses(), std::vector<uint16_t>{ESTATUS_OFFLINE});
    EXPECT_EQ(State(), CLogin::kIdle);
    // The push was acknowledged.
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("cs acks") >= 1; }));
    EXPECT_EQ(svc->Count("cs acks"), 1);
    // The server closing afterwards is no lost session, and no hello follows.
    ASSERT_TRUE(Control("cs drop"));
    Advance(200000, 10000);
    EXPECT_EQ(notify.NetBroken(), 0);
    EXPECT_EQ(Received(kHello), 0);
    EXPECT_EQ(notify.Kickouts().size(), 1u);
}

// Two push commands and the long form of kind 2, which names no command in its line. All three
// must end the session in the same way.
const KickoutCase kKickoutCases[] = {
    {"Push23", "signin kickout 10001 kind=1 text=Signed_in_elsewhere cmd=23", "Signed in elsewhere"},
    {"Push206", "signin kickout 10001 kind=0 text=Bye cmd=206", "Bye"},
    {"LongForm", "signin kickout 10001 kind=2 text=Long_form", "Long form"},
};

// The generator turns the name field into the test's suffix. gtest accepts only letters, digits
// and underscores there, and the names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Pushes, KickoutTest, ::testing::ValuesIn(kKickoutCases),
                         [](const ::testing::TestParamInfo<KickoutCase>& i) { return std::string(i.param.name); });

// ---- logout and status ----

TEST_F(SessionTest, LogoutEndsTheSession) {
    // A logout tells the service first and goes offline locally, without counting as a lost
    // session. The waits matter because the service handles the command on its own time.
    SignedIn();
    RunOnCore([] { GetLogin()->Logout(); });
    ASSERT_TRUE(WaitReceived(kLogout, 1));
    EXPECT_TRUE(WaitUntil([&] { return svc->Count("signin online 10001") == 0; }));
    EXPECT_EQ(events.Statuses(), std::vector<uint16_t>{ESTATUS_OFFLINE});
    EXPECT_EQ(State(), CLogin::kIdle);
    // Long enough for any hello interval to pass, so a timer that survived the logout would show
    // up in the hello count.
    Advance(200000, 10000);
    EXPECT_EQ(Received(kHello), 0);
    EXPECT_EQ(notify.NetBroken(), 0);
    // Offline again: nothing to send, nothing reported.
    RunOnCore([] { GetLogin()->Logout(); });
    EXPECT_EQ(Received(kLogout), 1);
    EXPECT_EQ(notify.ResultCount(), 1u);
}

// One reply to a status change. The result text may be hexadecimal or decimal. 0x30 alone is
// accepted: 0, which means success in the sign-in reply, is a refusal here, and so is the
// neighbouring 0x31.
struct StatusCase {
    const char* name;
    const char* serverResult;
    bool accepted;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }


class ChangeStatusTest : public SessionTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ChangeStatusTest, OnlyAnAcceptedChangeCounts) {
    SignedIn();
    ASSERT_TRUE(Control(std::string("signin status result ") + GetParam().serverResult));
    bool sent = false;
    RunOnCore([&] { sent = GetLogin()->ChangeStatus(ESTATUS_INVISIBLE); });
    // True means that the request went out. Whether the change holds is decided later by the
    // reply, which is why it is true in the refused cases too.
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WaitReceived(kStatus, 1));
    EXPECT_NE(Last(kStatus).find("status=40"), std::string::npos);
    // The answer has been handled once nothing of command 13 is pending.
    ASSERT_TRUE(WaitUntil([&] { return OnCore([] { return !GetCSProcessor()->IsSending(13); }); }));
    if (GetParam().accepted) {
        EXPECT_EQ(events.Statuses(), std::vector<uint16_t>{ESTATUS_INVISIBLE});
        EXPECT_EQ(Status(), ESTATUS_INVISIBLE);
    } else {
        // A refusal raises no event that could be waited for. The wait for the pending command
        // above is what makes this check meaningful; without it the list would be empty simply
        // because the reply had not arrived.
        EXPECT_TRUE(events.Statuses().empty());
        EXPECT_EQ(Status(), ESTATUS_ONLINE);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ChangeStatusTest,
                         ::testing::Values(StatusCase{"Accepted", "0x30", true}, StatusCase{"Zero", "0", false},
                                           StatusCase{"Other", "0x31", false}),
                         [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });

// Neither the status already held nor the value 0 leads to a request while online.
TEST_F(SessionTest, SameStatusSendsNothing) {
    SignedIn();
    RunOnCore([] { GetLogin()->ChangeStatus(ESTATUS_ONLINE); });
    RunOnCore([] { GetLogin()->ChangeStatus(0); });
    // Gives a request sent by mistake time to leave before the count is read.
    Advance(1000);
    EXPECT_EQ(Received(kStatus), 0);
}

TEST_F(SessionTest, OnlineStatusWhileOfflineSignsInWithTickets) {
    SignedIn();
    RunOnCore([] { GetLogin()->Stop(); });
    // Taken before the status change, so that NextResult waits for the new sign-in's result and
    // does not return the old one.
    const size_t before = notify.ResultCount();
    RunOnCore([] { GetLogin()->ChangeStatus(ESTATUS_ONLINE); });
    EXPECT_EQ(NextResult(before).code, LOGIN_OK);
    // The second sign-in goes through 0x804 with the tickets kept across Stop. The password
    // command stays at the one request of the first sign-in.
    EXPECT_EQ(Received(0x804), 1);
    EXPECT_EQ(Received(kLogin), 1);
}

// Camera reports travel in the same command as status changes but come back through notify, not as
// status events. The three parts cover an accepted report, an unanswered one and one refused
// before sending.
TEST_F(SessionTest, CameraReports) {
    SignedIn();
    bool sent = false;
    RunOnCore([&] { sent = GetLogin()->ReportCamraStatus(2); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WaitUntil([&] { return notify.CameraReports().size() >= 1u; }));
    ASSERT_EQ(notify.CameraReports().size(), 1u);
    // Camera 2 is carried as flags=5 of an ordinary status request.
    EXPECT_NE(Last(kStatus).find("flags=5"), std::string::npos);
    auto c = notify.CameraReports()[0];
    EXPECT_EQ(c.camera, 2u);
    EXPECT_EQ(c.success, 1);
    EXPECT_EQ(OnCore([] { return GetLogin()->GetCamera(); }), 2u);
    EXPECT_TRUE(events.Statuses().empty());

    // Unanswered: reported as failed with code 2 after its tries.
    ASSERT_TRUE(Control("cs fault silent 13"));
    RunOnCore([&] { sent = GetLogin()->ReportCamraStatus(1); });
    // The request must have reached the service before the clock moves on; the 20 s then let its
    // tries run out.
    ASSERT_TRUE(WaitReceived(kStatus, 2));
    Advance(20000);
    ASSERT_TRUE(WaitUntil([&] { return notify.CameraReports().size() >= 2u; }));
    ASSERT_EQ(notify.CameraReports().size(), 2u);
    c = notify.CameraReports()[1];
    EXPECT_EQ(c.camera, 1u);
    EXPECT_EQ(c.success, 0);
    EXPECT_EQ(c.code, 2u);

    // Invisible users report nothing.
    ASSERT_TRUE(Control("cs fault none"));
    RunOnCore([] { GetLogin()->ChangeStatus(ESTATUS_INVISIBLE); });
    ASSERT_TRUE(WaitUntil([&] { return Status() == ESTATUS_INVISIBLE; }));
    RunOnCore([&] { sent = GetLogin()->ReportCamraStatus(1); });
    EXPECT_FALSE(sent);
}

// ---- uin list ----

TEST_F(SessionTest, UinListOfThreePagesIsReportedOnce) {
    SignedIn("10005");
    ASSERT_TRUE(WaitUntil([&] { return events.UinLists().size() >= 1u; }));
    ASSERT_EQ(events.UinLists().size(), 1u);
    // One request per page. The pages are joined before the single event is raised, with buddies
    // and groups sorted into separate lists.
    EXPECT_EQ(Received(kUinList), 3);
    auto list = events.UinLists()[0];
    EXPECT_TRUE(list.received);
    EXPECT_EQ(list.buddies, (std::vector<uint64_t>{10001, 10002, 10003}));
    EXPECT_EQ(list.groups, (std::vector<uint64_t>{500001, 500002}));
    EXPECT_FALSE(list.large);
    // The list's version is kept: the next sign-in hears "unchanged".
    RunOnCore([] { GetLogin()->Stop(); });
    SignedIn("10005");
    ASSERT_TRUE(WaitUntil([&] { return events.UinLists().size() >= 2u; }));
    ASSERT_EQ(events.UinLists().size(), 2u);
    EXPECT_FALSE(events.UinLists()[1].received);
    // 3 + 1: the "unchanged" reply ends the exchange after its first request, so no further pages
    // are asked for.
    EXPECT_EQ(Received(kUinList), 4);
}

// The fault is set before the sign-in because the list is fetched right after it. The sign-in
// itself still succeeds; only the list is reported as failed, and no list event follows.
TEST_F(SessionTest, UinListFailureIsTold) {
    ASSERT_TRUE(Control("signin uinlist result 9"));
    SignedIn("10005");
    ASSERT_TRUE(WaitUntil([&] { return notify.BuddyListFail() >= 1; }));
    ASSERT_EQ(notify.BuddyListFail(), 1);
    EXPECT_TRUE(events.UinLists().empty());
}

// ---- background ----

struct BackgroundCase {
    const char* name;
    uint32_t awaySeconds;
    bool addressChanges;
    bool lost;
};
void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }


class BackgroundTest : public SessionTest, public ::testing::WithParamInterface<BackgroundCase> {
protected:
    // The override is set through a free function and would outlive the test. Resetting it here
    // also covers tests that stop at a failed ASSERT.
    void TearDown() override {
        SetLocalIPv4Override(0);
        SessionTest::TearDown();
    }
};

TEST_P(BackgroundTest, ComingBackChecksTheSession) {
    const BackgroundCase& c = GetParam();
    // Set before signing in, so that the session starts out with this address and a later change
    // can be noticed. The number holds the address bytes in memory order on a little-endian
    // machine.
    SetLocalIPv4Override(0x0100000A);  // 10.0.0.1
    SignedIn();
    RunOnCore([] { GetLogin()->SwtichToBackground(); });
    // The same byte order gives 10.0.0.2.
    if (c.addressChanges) SetLocalIPv4Override(0x0200000A);
    // Calendar time only: no timer of the session runs meanwhile.
    clock->SetTime(clock->Time() + c.awaySeconds);
    // Coming back sends a hello at once, without the clock being advanced. Counting beforehand
    // separates it from earlier ones.
    const int hellos = Received(kHello);
    RunOnCore([] { GetLogin()->SwitchToForeground(); });
    if (c.lost) {
        ASSERT_TRUE(WaitUntil([&] { return notify.NetBroken() >= 1; }));
        ASSERT_EQ(notify.NetBroken(), 1);
        EXPECT_EQ(State(), CLogin::kIdle);
    } else {
        EXPECT_TRUE(WaitReceived(kHello, hellos + 1));
        EXPECT_EQ(notify.NetBroken(), 0);
        EXPECT_EQ(State(), CLogin::kOnline);
    }
}

// 100 and 200 s lie on either side of the allowed absence. The changed address is tried after just
// 10 s, so the time away cannot be the reason for that loss.
INSTANTIATE_TEST_SUITE_P(Away, BackgroundTest,
                         ::testing::Values(BackgroundCase{"Short", 100, false, false},
                                           BackgroundCase{"TooLong", 200, false, true},
                                           BackgroundCase{"AddressChanged", 10, true, true}),
                         [](const ::testing::TestParamInfo<BackgroundCase>& i) { return std::string(i.param.name); });

// Without a sign-in there is nothing to check, so the switch may neither report a loss nor send a
// hello.
TEST_F(SessionTest, ForegroundWithoutSessionDoesNothing) {
    RunOnCore([] {
        GetLogin()->SwtichToBackground();
        GetLogin()->SwitchToForeground();
    });
    EXPECT_EQ(notify.NetBroken(), 0);
    EXPECT_EQ(Received(kHello), 0);
}

// ---- the log file on going offline ----

// Texts of the engine log's records in the file (module and text unscrambled).
bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

struct OfflineCase {
    const char* name;
    const char* control;  // a service line ending the session, or null for a logout
    const char* logged;   // a line logged on the way offline
};
void PrintTo(const OfflineCase& c, std::ostream* os) { *os << c.name; }

class OfflineLogTest : public SessionTest, public ::testing::WithParamInterface<OfflineCase> {};

// With the engine's own status handler, going offline writes the log file
// as a lost network does.
TEST_P(OfflineLogTest, GoingOfflineWritesTheLogFile) {
    // The path is set before signing in, so the whole session logs into the test's own directory.
    const std::string path = dir.File("log.wlx");
    IMLogSetPath(path.c_str());
    SignedIn();
    // Done after the sign-in: from here on the engine's own handler takes the status events
    // instead of the fixture's recorder.
    RunOnCore([] { SetSessionEvents(nullptr); });
    // Shows that the line is not in the file yet, so finding it later can be put down to going
    // offline.
    EXPECT_FALSE(AnyContains(testsupport::EngineLogTexts(path), GetParam().logged));
    if (GetParam().control)
        ASSERT_EQ(svc->Count(GetParam().control), 1);
    else
        RunOnCore([] { GetLogin()->Logout(); });
    ASSERT_TRUE(WaitUntil([&] { return OnCore([] { return GetLogin()->GetState(); }) == CLogin::kIdle; }));
    // The file is polled separately, as the idle state alone does not prove that the log has been
    // written.
    ASSERT_TRUE(WaitUntil([&] { return AnyContains(testsupport::EngineLogTexts(path), GetParam().logged); }));
}

// The logged texts are compared letter for letter with what the engine writes, so they have to
// follow any change to its log lines.
const OfflineCase kOfflineCases[] = {
    {"Logout", nullptr, "to offline"},
    {"Kickout", "signin kickout 10001 kind=1 text=Elsewhere cmd=23", "OnServerPush_Kickout Call asSelfChangeStatus"},
};

INSTANTIATE_TEST_SUITE_P(Offline, OfflineLogTest, ::testing::ValuesIn(kOfflineCases),
                         [](const ::testing::TestParamInfo<OfflineCase>& i) { return std::string(i.param.name); });

// ---- remembered sign-ins ----

TEST_F(SessionTest, SavingThePasswordNeedsAComputerId) {
    // A sign-in that never got as far as a computer id.
    EXPECT_EQ(SignIn("10001", "wrong").code, LOGIN_WRONG_PASSWORD);
    // Asking for the password to be kept needs a credential sealed with the computer id. As there
    // is none, the whole save is refused instead of storing the account without its password.
    tag_st_login_info me;
    me.strAccount = "10001";
    me.bWithPsw = true;
    bool saved = true;
    RunOnCore([&] { saved = GetLogin()->SaveLoginInfo({me}); });
    EXPECT_FALSE(saved);
    // Without the password flag it is kept, without a credential.
    me.bWithPsw = false;
    RunOnCore([&] { saved = GetLogin()->SaveLoginInfo({me}); });
    EXPECT_TRUE(saved);
    // The entry is looked up by account. It exists now, but its credential must be empty.
    tag_st_buf credential;
    RunOnCore([&] { GetInfoCenter()->GetEnDataByAccount(me.strAccount, credential); });
    EXPECT_TRUE(credential.IsEmpty());
}

// Works on the two functions alone, with no session or service.
TEST(CredentialTest, OpensOnlyWithTheSameComputerId) {
    uint8_t hash[16];
    for (int i = 0; i < 16; ++i) hash[i] = uint8_t(0xA0 + i);
    tag_st_buf id, otherId, shortId;
    std::vector<uint8_t> bytes(32, 0x11), other(32, 0x22);
    id.Assign(bytes.data(), 32);
    otherId.Assign(other.data(), 32);
    // One byte short of the 16 that a TEA key needs.
    shortId.Assign(bytes.data(), 15);

    tag_st_buf sealed;
    ASSERT_TRUE(SealCredential(hash, id, sealed));
    // std::search returns the end of the range when nothing matches, so this says that the digest
    // does not appear in the blob in the clear.
    EXPECT_EQ(std::search(sealed.pData, sealed.pData + sealed.dwLen, hash, hash + 16), sealed.pData + sealed.dwLen);
    uint8_t back[16] = {};
    ASSERT_TRUE(OpenCredential(sealed, id, back));
    EXPECT_EQ(std::memcmp(back, hash, 16), 0);

    EXPECT_FALSE(OpenCredential(sealed, otherId, back));
    EXPECT_FALSE(OpenCredential(sealed, shortId, back));
    // The same buffer is passed to a seal that fails, so the tests of cut blobs below seal it
    // afresh and do not rely on its content.
    EXPECT_FALSE(SealCredential(hash, shortId, sealed));
    // Damaged or cut blobs do not open.
    ASSERT_TRUE(SealCredential(hash, id, sealed));
    // Nothing at all, a single 8-byte TEA block, and all but the last byte.
    for (uint32_t n : {0u, 8u, sealed.dwLen - 1}) {
        tag_st_buf cut;
        cut.Assign(sealed.pData, int(n));
        EXPECT_FALSE(OpenCredential(cut, id, back)) << n;
    }
    // A blob of another length than a digest does not pass as one.
    tag_st_buf longer;
    {
        // Encrypted with the first 16 bytes of the right id, so decryption itself works. The 20
        // bytes that come out are what must lead to the refusal.
        uint8_t plain[20] = {};
        uint8_t out[40];
        uint32_t n = 0;
        TEAEncrypt(plain, 20, id.pData, out, n);
        longer.Assign(out, int(n));
    }
    EXPECT_FALSE(OpenCredential(longer, id, back));
}

}  // namespace
