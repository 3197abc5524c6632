// Two real programs, each on its own private X server (or both on one
// desktop with a window manager, side by side), signed in as two buddies
// against the loopback service, each with the synthetic camera: A calls B
// from B's row, B rings and answers (or refuses, or lets it ring), both show
// the peer's picture, whose frame counter is read back from a screenshot of
// the remote video area, and both call histories get the call with its
// status; a call's end sends each side's call usage report to the service.
// Under a window manager: full screen, and the main window growing into the
// call view filled with its base colour until it is painted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gfx/image.h"
#include "platform/media/pattern.h"
#include "shell/services/UtilMisc.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/platform.h"
#include "x11_testing.h"

namespace {

using x11test::ClientProcess;
using x11test::XDisplay;
using x11test::XWin;

const std::string kBinDir = CAMVALE_BIN_DIR;
constexpr int kMainW = 658, kMainH = 531, kCallW = 981, kCallH = 410;
// The first row of the contact list (the only buddy): its name.
constexpr int kRowX = 120, kRowY = 189;

// A file of the test artefacts (CAMVALE_TEST_ARTIFACTS, else the build's test_artifacts).
std::string Artifact(const std::string& name) {
    const char* env = std::getenv("CAMVALE_TEST_ARTIFACTS");
    const std::string folder = env && *env ? env : std::string(CAMVALE_BUILD_DIR) + "/test_artifacts";
    ::mkdir(folder.c_str(), 0700);
    return folder + "/" + name;
}

struct Side {
    const XDisplay* display = nullptr;  // may be the other side's too
    ClientProcess client;
    XWin main;
    const char* account;
    // The program's main window at that size (the call view's, the contact panel's).
    bool WaitMain(int w, int h, int ms = 30000) { return display->WaitWindow("Camvale", main, w, h, ms, client.pid()); }
};

class CallPair : public ::testing::Test {
protected:
    // Each side on an X server of its own.
    virtual void MakeDisplays() {
        for (Side* s : {&a, &b}) s->display = displays.emplace_back(std::make_unique<XDisplay>()).get();
    }
    void SetUp() override {
        if (!x11test::HaveTools({"Xvfb", "xdotool", "xwininfo", "import"}))
            GTEST_SKIP() << "Xvfb, xdotool, xwininfo or import missing";
        MakeDisplays();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(a.display->ok() && b.display->ok()) << "Xvfb did not start";
        dir.Write("accounts.txt", x11test::AliceAndBobAccounts());
        ASSERT_TRUE(svc.Start());
    }
    void TearDown() override {
        a.client.Stop();
        b.client.Stop();
        if (HasFailure()) {
            std::fprintf(stderr, "---- A ----\n%s\n---- B ----\n%s\n", a.client.FullLog().c_str(), b.client.FullLog().c_str());
            // The engines' own last lines tell what the progress lines do not.
            for (const char* side : {"alice", "bob"})
                for (const std::string& f : x11test::FindFiles(dir.File(side), "log.wlx")) {
                    const std::vector<std::string> lines = x11test::EngineLogTexts(f);
                    std::fprintf(stderr, "---- %s's engine (last lines) ----\n", side);
                    for (size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i)
                        std::fprintf(stderr, "%s\n", lines[i].c_str());
                }
        }
    }

    void StartSide(Side& s, const char* name, const char* account, const char* password,
                   const std::vector<std::string>& extra, const std::vector<std::string>& args) {
        s.account = account;
        std::vector<std::string> env = extra;
        env.push_back("CAMVALE_SERVER=127.0.0.1:" + std::to_string(svc.CsTcpPort()));
        env.push_back(std::string("CAMVALE_AUTOLOGIN_ACCOUNT=") + account);
        env.push_back(std::string("CAMVALE_AUTOLOGIN_PASSWORD=") + password);
        env.push_back("CAMVALE_VELMO_TEST=cameras=1");
        ASSERT_TRUE(s.client.Start(kBinDir + "/camvale", dir.File(name), s.display->name(), env, args));
    }
    // Both signed in, each with the other listed; aArgs, bArgs: their command lines.
    void StartPair(const std::vector<std::string>& extra = {}, const std::vector<std::string>& aArgs = {},
                   const std::vector<std::string>& bArgs = {}) {
        StartSide(a, "alice", "10001", "alice-pass", extra, aArgs);
        StartSide(b, "bob", "10002", "bob-pass", extra, bArgs);
        for (Side* s : {&a, &b}) {
            ASSERT_TRUE(s->client.WaitLog(std::string("camvale: signed in as ") + s->account, 60000)) << s->client.Log();
            ASSERT_TRUE(s->WaitMain(kMainW, kMainH)) << s->client.Log();
        }
        WaitEachShowsTheOther();
    }
    // Each side's own card named and the other's row named and online.
    void WaitEachShowsTheOther() {
        struct View {
            Side* side;
            const char *own, *peer, *peerName;
        };
        for (const View& v : {View{&a, "alice", "10002", "bob"}, View{&b, "bob", "10001", "alice"}}) {
            ClientProcess& c = v.side->client;
            ASSERT_TRUE(c.WaitLog(std::string("camvale: own card named ") + v.own)) << c.Log();
            ASSERT_TRUE(c.WaitLog(std::string("camvale: buddy ") + v.peer + " named " + v.peerName)) << c.Log();
            ASSERT_TRUE(c.WaitLog(std::string("camvale: buddy ") + v.peer + " online")) << c.Log();
        }
    }
    // A calls B from B's row; B rings.
    void CallFromRow() {
        bool requested = false;
        for (int i = 0; i < 3 && !requested; ++i) {
            a.display->ClickAt(a.main, kRowX, kRowY, 2);
            requested = a.client.WaitLog("camvale: video call requested with 10002", 5000);
        }
        ASSERT_TRUE(requested) << a.client.Log();
        ASSERT_TRUE(a.client.WaitLog("camvale: ring GAudio_Call.wav"));
        ASSERT_TRUE(b.client.WaitLog("camvale: video call offered by 10001")) << b.client.Log();
        ASSERT_TRUE(b.client.WaitLog("camvale: ring GAudio_Receive.wav"));
    }
    void Click(Side& s, const char* element, const std::string& until) {
        int l = 0, t = 0, w = 0, h = 0;
        // The program tells the places once the view is laid out, which may
        // be just after its window took the new size.
        bool placed = false;
        for (int i = 0; i < 100 && !placed; ++i) {
            placed = s.client.Place(element, l, t, w, h);
            if (!placed) x11test::Sleep(100);
        }
        ASSERT_TRUE(placed) << element << "\n" << s.client.Log();
        bool done = false;
        // A loaded machine may lose a click: again, a few times.
        for (int i = 0; i < 5 && !done; ++i) {
            s.display->ClickAt(s.main, l + w / 2, t + h / 2);
            done = s.client.WaitLog(until, 8000);
        }
        if (!done) s.display->Shot(s.main, Artifact(std::string("call_click_") + element + "_" + s.account + ".png"));
        ASSERT_TRUE(done) << element << "\n" << s.client.Log();
    }
    // The frame counter the peer's camera drew, read from the remote video area; -1 when unreadable.
    int64_t RemoteCounter(Side& s, const std::string& shot) {
        int l = 0, t = 0, w = 0, h = 0;
        if (!s.client.Place("RemoteVideoRegion", l, t, w, h)) return -2;
        gfx::Bitmap bmp = s.display->Shot(s.main, dir.File(shot + ".png"));
        if (bmp.width() < l + w || bmp.height() < t + h) return -3;
        std::vector<uint8_t> area(size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t p = bmp.At(l + x, t + y);
                uint8_t* d = &area[(size_t(y) * w + x) * 4];
                d[0] = p & 0xFF;
                d[1] = (p >> 8) & 0xFF;
                d[2] = (p >> 16) & 0xFF;
                d[3] = 0xFF;
            }
        return velmo::ReadTestPatternCounter(area.data(), w, h, w * 4);
    }
    // A call B answers, up to both sides showing the call view.
    void ConnectedCall() {
        CallFromRow();
        ASSERT_NO_FATAL_FAILURE(Click(b, "Accept", "camvale: video call accepted at"));
        for (Side* s : {&a, &b}) {
            ASSERT_TRUE(s->client.WaitLog("camvale: video call connected with", 30000)) << s->client.Log();
            ASSERT_TRUE(s->WaitMain(callW, kCallH)) << s->client.Log();
        }
    }
    // An answered call up to both sides showing the other's moving picture.
    void AnsweredCall() {
        ConnectedCall();
        if (HasFatalFailure()) return;
        for (Side* s : {&a, &b})
            ASSERT_TRUE(s->client.WaitLog("camvale: first remote frame painted at", 30000)) << s->client.Log();
        for (Side* s : {&a, &b}) {
            int64_t first = -1, later = -1;
            for (int i = 0; i < 50 && first < 0; ++i) {
                first = RemoteCounter(*s, std::string("remote_first_") + s->account);
                if (first < 0) x11test::Sleep(100);
            }
            ASSERT_GE(first, 0) << "the peer's picture is not on " << s->account << "'s screen";
            for (int i = 0; i < 300 && later <= first; ++i) {
                later = RemoteCounter(*s, std::string("remote_later_") + s->account);
                if (later <= first) x11test::Sleep(100);
            }
            EXPECT_GT(later, first) << s->account;
            std::printf("%s shows the peer's frames %lld, then %lld\n", s->account, static_cast<long long>(first),
                        static_cast<long long>(later));
        }
    }
    void ExpectRecords(const std::string& aStatus, const std::string& bStatus) {
        EXPECT_TRUE(a.client.WaitLog("camvale: call record 10002 status " + aStatus)) << a.client.Log();
        EXPECT_TRUE(b.client.WaitLog("camvale: call record 10001 status " + bStatus)) << b.client.Log();
    }

    // The call view's width on the screen.
    int callW = kCallW;
    std::vector<std::unique_ptr<XDisplay>> displays;
    testsupport::TempDir dir;
    Side a, b;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
};

TEST_F(CallPair, AnAnsweredCallShowsEachPeersPictureAndEndsInBothHistories) {
    StartPair();
    AnsweredCall();
    ASSERT_NO_FATAL_FAILURE(Click(a, "Hangup", "camvale: video call finished with 10002"));
    ExpectRecords("4", "3");
    // Both back to the contact panel.
    for (Side* s : {&a, &b}) EXPECT_TRUE(s->WaitMain(kMainW, kMainH)) << s->account;
}

// The usage report of a call's end, as the service received it: "ok UIN
// HEX", each item 10 bytes {report id, 00 04 01 02, value (16 bits)}.
struct CallReport {
    uint32_t uin = 0;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> values;
};
CallReport ParseCallReport(const std::string& answer) {
    CallReport r;
    std::istringstream in(answer);
    std::string ok, hex;
    in >> ok >> r.uin >> hex;
    EXPECT_EQ(ok, "ok") << answer;
    EXPECT_EQ(hex.size() % 20, 0u) << answer;
    for (size_t i = 0; i + 20 <= hex.size(); i += 20) {
        r.ids.push_back(uint32_t(std::stoul(hex.substr(i, 8), nullptr, 16)));
        EXPECT_EQ(hex.substr(i + 8, 8), "00040102") << answer;
        r.values.push_back(uint32_t(std::stoul(hex.substr(i + 16, 4), nullptr, 16)));
    }
    return r;
}

// The local dates (month*100+day) and times (hour*100+minute) from one
// moment to another, as the program writes them.
void DatesAndTimes(time_t from, time_t to, std::set<uint32_t>& dates, std::set<uint32_t>& times) {
    for (time_t t = from;; t = std::min(t + 30, to)) {
        std::tm tm{};
        localtime_r(&t, &tm);
        dates.insert(uint32_t((tm.tm_mon + 1) * 100 + tm.tm_mday));
        times.insert(uint32_t(tm.tm_hour * 100 + tm.tm_min));
        if (t == to) break;
    }
}

// A connected call hung up: each side sends one report of the six call
// entries, in table order, taken from that call: when it connected (date and
// time, and the seconds from answer to connection; both left 0 when it
// connected within the second of the answer), when it ended (date and time)
// and how long it lasted. Nothing was reported before the end.
TEST_F(CallPair, AnEndedCallSendsEachSidesCallUsageReport) {
    const time_t begun = std::time(nullptr);
    StartPair();
    ConnectedCall();
    ASSERT_EQ(svc.Command("selfinfo reports"), "ok 0");
    ASSERT_NO_FATAL_FAILURE(Click(a, "Hangup", "camvale: video call finished with 10002"));
    ExpectRecords("4", "3");
    for (int i = 0; i < 3000 && svc.Count("selfinfo reports") < 2; ++i) x11test::Sleep(20);
    const time_t ended = std::time(nullptr);
    EXPECT_EQ(svc.Command("selfinfo reports"), "ok 2 18:0:60:ok 18:0:60:ok");
    std::set<uint32_t> dates, times;
    DatesAndTimes(begun - 1, ended + 1, dates, times);
    const uint32_t longest = uint32_t(ended - begun + 1);
    std::set<uint32_t> senders;
    for (int i = 0; i < 2; ++i) {
        const CallReport r = ParseCallReport(svc.Command("selfinfo report " + std::to_string(i)));
        SCOPED_TRACE(r.uin);
        senders.insert(r.uin);
        ASSERT_EQ(r.ids, (std::vector<uint32_t>{0x080024DE, 0x080024DF, 0x080024E0, 0x080024E1, 0x080025C2, 0x080025C3}));
        const uint32_t connectTime = r.values[0], endTime = r.values[1], duration = r.values[2],
                       delay = r.values[3], connectDate = r.values[4], endDate = r.values[5];
        std::printf("%u's call report: connected %u %u after %u s, ended %u %u after %u s\n", r.uin, connectDate,
                    connectTime, delay, endDate, endTime, duration);
        EXPECT_TRUE(times.count(endTime)) << endTime;
        EXPECT_TRUE(dates.count(endDate)) << endDate;
        EXPECT_LE(duration, longest);
        EXPECT_LE(delay, longest);
        if (delay > 0) {
            EXPECT_TRUE(times.count(connectTime)) << connectTime;
            EXPECT_TRUE(dates.count(connectDate)) << connectDate;
        } else {
            EXPECT_EQ(connectTime, 0u);
            EXPECT_EQ(connectDate, 0u);
        }
    }
    EXPECT_EQ(senders, (std::set<uint32_t>{10001, 10002}));
}

// Each side's screen during the call: the own picture labelled "You", the
// peer's picture with the peer's name, now and after seconds of moving
// pictures. The pictures and the control bar over them move; the rest of the
// window, the labels included, is the stored picture of that side.
TEST_F(CallPair, EachSideLabelsBothPicturesWhileTheyRun) {
    StartPair();
    AnsweredCall();
    for (Side* s : {&a, &b}) {
        SCOPED_TRACE(s->account);
        auto place = [&](const char* element) {
            int l = 0, t = 0, w = 0, h = 0;
            EXPECT_TRUE(s->client.Place(element, l, t, w, h)) << element;
            return gfx::Rect::XYWH(l, t, w, h);
        };
        const gfx::Rect moving[] = {place("LocalVideoRegion"), place("RemoteVideoRegion"), place("VideoControlBar")};
        // The labels without their rounded corners, which blend with the picture.
        const gfx::Rect labels[] = {place("AVLocalLabel").Inset(3, 3, 3, 3), place("AVRemoteNickName").Inset(3, 3, 3, 3)};
        auto shot = [&](const std::string& name) {
            gfx::Bitmap bmp = s->display->Shot(s->main, Artifact(name + "_" + s->account + ".png"));
            for (int y = 0; y < bmp.height(); ++y)
                for (int x = 0; x < bmp.width(); ++x) {
                    bool keep = true;
                    for (const gfx::Rect& r : moving) keep = keep && !r.Contains(x, y);
                    for (const gfx::Rect& r : labels) keep = keep || r.Contains(x, y);
                    if (!keep) bmp.row(y)[x] = 0xFFFF00FF;
                }
            return bmp;
        };
        const std::string ref = std::string("x11_call_") + s->account;
        const int64_t before = RemoteCounter(*s, std::string("labels_before_") + s->account);
        EXPECT_TRUE(apptest::MatchesReference(shot("call_labels_first"), ref));
        // Once the peer's picture moved on.
        for (int i = 0; i < 300 && RemoteCounter(*s, std::string("labels_moving_") + s->account) <= before; ++i)
            x11test::Sleep(100);
        EXPECT_TRUE(apptest::MatchesReference(shot("call_labels_later"), ref));
        EXPECT_GT(RemoteCounter(*s, std::string("labels_after_") + s->account), before) << "the peer's picture stood still";
    }
    ASSERT_NO_FATAL_FAILURE(Click(a, "Hangup", "camvale: video call finished with 10002"));
    ExpectRecords("4", "3");
}

// A suspend and resume of the caller's system (logind's notices, here a
// stand-in on a private system bus for A only): A goes offline, signs in
// again once back, and a call placed then connects and shows pictures.
// Twice, as a laptop sleeps more than once in a day.
TEST_F(CallPair, ACallPlacedAfterASuspendAndResumeConnects) {
    testsupport::LocalSvcProcess logind("/usr/bin/dbus-run-session", {"--", CAMVALE_STANDINLOGIND});
    ASSERT_TRUE(logind.Start());
    const std::string address = logind.Command("address");
    ASSERT_EQ(address.rfind("ok ", 0), 0u) << address;
    StartSide(a, "alice", "10001", "alice-pass",
              {"DBUS_SYSTEM_BUS_ADDRESS=" + address.substr(3), "CAMVALE_RECONNECT_WAIT_S=3600"}, {});
    StartSide(b, "bob", "10002", "bob-pass", {}, {});
    for (Side* s : {&a, &b}) {
        ASSERT_TRUE(s->client.WaitLog(std::string("camvale: signed in as ") + s->account, 60000)) << s->client.Log();
        ASSERT_TRUE(s->WaitMain(kMainW, kMainH)) << s->client.Log();
    }
    ASSERT_TRUE(a.client.WaitLog("camvale: Suspend notices come from logind on the system bus.", 20000));
    ASSERT_NO_FATAL_FAILURE(WaitEachShowsTheOther());
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("suspend " + std::to_string(n));
        ASSERT_EQ(logind.Command("sleep"), "ok");
        ASSERT_TRUE(a.client.WaitCount("camvale: network broken", n, 30000)) << a.client.Log();
        ASSERT_EQ(logind.Command("resume"), "ok");
        ASSERT_TRUE(a.client.WaitCount("camvale: signed in again as 10001", n, 60000)) << a.client.Log();
        // A's row of B online again before A calls from it. (Not B's row of
        // A: under load the service at times leaves B showing A offline after
        // A is back, and the call does not need it.)
        ASSERT_TRUE(a.client.WaitCount("camvale: buddy 10002 online", size_t(n) + 1)) << a.client.FullLog();
        ASSERT_NO_FATAL_FAILURE(AnsweredCall());
        ASSERT_NO_FATAL_FAILURE(Click(a, "Hangup", "camvale: video call finished with 10002"));
        for (Side* s : {&a, &b}) ASSERT_TRUE(s->WaitMain(kMainW, kMainH)) << s->account;
        // The next round waits for this call's lines afresh.
        a.client.MarkLog();
        b.client.MarkLog();
    }
}

TEST_F(CallPair, ARefusedCallIsRecordedOnBothSides) {
    StartPair();
    CallFromRow();
    ASSERT_NO_FATAL_FAILURE(Click(b, "Reject", "camvale: video call finished with 10001"));
    EXPECT_TRUE(a.client.WaitLog("camvale: video call ended by 10002", 60000)) << a.client.Log();
    ExpectRecords("1", "3");
}

TEST_F(CallPair, ACallNobodyAnswersIsMissedOnTheCalledSide) {
    StartPair({"CAMVALE_CALL_NO_ANSWER_MS=4000"});
    CallFromRow();
    // Both sides' answer time-outs end it.
    ExpectRecords("1", "2");
    EXPECT_EQ(a.client.Log().find("video call accepted"), std::string::npos);
}

TEST_F(CallPair, ACallCancelledWhileRingingIsMissedOnTheCalledSide) {
    StartPair();
    CallFromRow();
    ASSERT_NO_FATAL_FAILURE(Click(a, "Cancel", "camvale: video call finished with 10002"));
    EXPECT_TRUE(b.client.WaitLog("camvale: video call ended by 10001", 60000)) << b.client.Log();
    ExpectRecords("1", "2");
}

TEST_F(CallPair, TheCallSurvivesTheRelayPath) {
    // No direct block: the relays carry the call.
    ASSERT_TRUE(svc.Ok("handshake direct off"));
    StartPair();
    AnsweredCall();
    const int forwarded = svc.Count("relay forwarded udp") + svc.Count("relay forwarded tcp");
    EXPECT_GT(forwarded, 0);
    ASSERT_NO_FATAL_FAILURE(Click(b, "Hangup", "camvale: video call finished with 10001"));
    ExpectRecords("4", "3");
}

// Both programs on one desktop, a window manager running, as
// ./scripts/run.sh --pair starts them: the first keeps to the left half of
// the screen, the second to the right.
class SideBySidePair : public CallPair {
protected:
    static constexpr int kScreenW = 1920, kScreenH = 1080;
    // Wider than a half, the call view takes its program's half.
    SideBySidePair() { callW = kScreenW / 2; }
    void MakeDisplays() override {
        if (!x11test::HaveTools({"openbox", "xprop"})) GTEST_SKIP() << "openbox or xprop missing";
        auto& d = displays.emplace_back(std::make_unique<XDisplay>("1920x1080x24"));
        ASSERT_TRUE(d->ok()) << "Xvfb did not start";
        wm = std::make_unique<x11test::WindowManager>(d->name());
        ASSERT_TRUE(wm->ready()) << "openbox did not start";
        a.display = b.display = d.get();
    }
    void TearDown() override {
        CallPair::TearDown();
        wm.reset();
    }
    // The side's main window once it stands at (x, y), within 30 s.
    bool WaitAt(Side& s, int x, int y) {
        for (int i = 0; i < 100; ++i) {
            if (s.WaitMain(kMainW, kMainH, 300) && s.main.x == x && s.main.y == y) return true;
            x11test::Sleep(50);
        }
        return false;
    }
    std::unique_ptr<x11test::WindowManager> wm;
};

// They open beside each other, each on its own half, not on top of each
// other; after a call each window is back where it stood before it, also
// the one its user had moved.
TEST_F(SideBySidePair, TheyOpenBesideEachOtherAndEachIsBackInItsPlaceAfterACall) {
    ASSERT_NO_FATAL_FAILURE(StartPair({}, {"--screen-half=left"}, {"--screen-half=right"}));
    std::printf("alice's window at %d,%d, bob's at %d,%d\n", a.main.x, a.main.y, b.main.x, b.main.y);
    EXPECT_GE(a.main.x, 0);
    EXPECT_LE(a.main.x + kMainW, kScreenW / 2) << "alice's window on the left half";
    EXPECT_GE(b.main.x, kScreenW / 2) << "bob's window on the right half";
    EXPECT_LE(b.main.x + kMainW, kScreenW);
    EXPECT_EQ(a.main.y, b.main.y);
    EXPECT_LE(a.main.y + kMainH, kScreenH);
    // Bob moves his window by its title bar.
    const XWin aBefore = a.main, bFirst = b.main;
    b.display->Drag(b.main, 200, 20, -100, 120);
    ASSERT_TRUE(WaitAt(b, bFirst.x - 100, bFirst.y + 120)) << b.main.x << "," << b.main.y;
    const XWin bBefore = b.main;
    ASSERT_NO_FATAL_FAILURE(ConnectedCall());
    ASSERT_NO_FATAL_FAILURE(Click(b, "Hangup", "camvale: video call finished with 10001"));
    EXPECT_TRUE(WaitAt(a, aBefore.x, aBefore.y)) << "alice's window at " << a.main.x << "," << a.main.y;
    EXPECT_TRUE(WaitAt(b, bBefore.x, bBefore.y)) << "bob's window at " << b.main.x << "," << b.main.y;
}

// The call view grows from where each main window stands, also the ones
// their users moved (alice's by the window manager's move, bob's by its
// caption): about the main window's centre, moved only as far as it must be
// to stay on its program's half; wider than the half, it takes the half, so
// the two never overlap.
TEST_F(SideBySidePair, EachCallViewOpensWhereItsMainWindowWasOnItsOwnHalf) {
    ASSERT_NO_FATAL_FAILURE(StartPair({}, {"--screen-half=left"}, {"--screen-half=right"}));
    a.display->X({"xdotool", "windowmove", "--sync", a.main.id, "200", "500"});
    ASSERT_TRUE(WaitAt(a, 200, 500)) << a.main.x << "," << a.main.y;
    const XWin bFirst = b.main;
    b.display->Drag(b.main, 200, 20, -100, 120);
    ASSERT_TRUE(WaitAt(b, bFirst.x - 100, bFirst.y + 120)) << b.main.x << "," << b.main.y;
    CallFromRow();
    ASSERT_NO_FATAL_FAILURE(Click(b, "Accept", "camvale: video call accepted at"));
    struct Expected {
        Side* side;
        int x, y;
    };
    // Each main window's centre, 410 high: y = centre - 205.
    const Expected expected[] = {{&a, 0, 500 + kMainH / 2 - kCallH / 2},
                                 {&b, kScreenW / 2, bFirst.y + 120 + kMainH / 2 - kCallH / 2}};
    for (const Expected& e : expected) {
        Side& s = *e.side;
        SCOPED_TRACE(s.account);
        ASSERT_TRUE(s.client.WaitLog("camvale: video call connected with", 30000)) << s.client.Log();
        // The call view's height first, then where it settles.
        XWin view;
        bool placed = false;
        for (int i = 0; i < 300 && !placed; ++i) {
            for (const XWin& win : s.display->Windows(s.client.pid()))
                if (win.name == "Camvale" && win.h == kCallH) view = win;
            placed = view.h == kCallH && view.x == e.x && view.y == e.y && view.w == callW;
            if (!placed) x11test::Sleep(100);
        }
        std::printf("%s's call view %dx%d+%d+%d\n", s.account, view.w, view.h, view.x, view.y);
        EXPECT_EQ(view.h, kCallH);
        EXPECT_EQ(view.w, callW);
        EXPECT_EQ(view.x, e.x);
        EXPECT_EQ(view.y, e.y);
        s.main = view;
        s.display->Shot(view, Artifact(std::string("call_view_half_") + s.account + ".png"));
    }
    EXPECT_LE(a.main.x + a.main.w, b.main.x) << "the call views overlap";
    EXPECT_GE(a.main.x, 0);
    EXPECT_LE(b.main.x + b.main.w, kScreenW);
    ASSERT_NO_FATAL_FAILURE(Click(b, "Hangup", "camvale: video call finished with 10001"));
    ExpectRecords("4", "3");
}

// Full screen in a call under a window manager of either family: the
// window manager's full-screen state, the whole screen (1280 x 800) over its
// panels; Esc leaves it, F11 enters and leaves it, and the call view comes
// back at its own size.
class FullScreenCall : public CallPair, public ::testing::WithParamInterface<testsupport::WmKind> {
protected:
    void MakeDisplays() override {
        if (!x11test::HaveTools({testsupport::WmName(GetParam()), "xprop"}))
            GTEST_SKIP() << testsupport::WmName(GetParam()) << " or xprop missing";
        CallPair::MakeDisplays();
        wm = std::make_unique<testsupport::WindowManager>(a.display->name(), GetParam());
        ASSERT_TRUE(wm->ready()) << testsupport::WmName(GetParam()) << " did not start";
    }
    void TearDown() override {
        CallPair::TearDown();
        wm.reset();
    }
    bool FullState(const XWin& w) const {
        return a.display->X({"xprop", "-id", w.id, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    }
    // A's window at that size (and, full screen, in the state), within 30 s.
    bool WaitA(int w, int h, bool full) {
        for (int i = 0; i < 100; ++i) {
            if (a.WaitMain(w, h, 300) && FullState(a.main) == full && (!full || (a.main.x == 0 && a.main.y == 0)))
                return true;
            x11test::Sleep(50);
        }
        return false;
    }
    void Key(const std::string& key) {
        a.display->X({"xdotool", "windowfocus", "--sync", a.main.id});
        a.display->X({"xdotool", "key", key});
    }
    std::unique_ptr<testsupport::WindowManager> wm;
};
INSTANTIATE_TEST_SUITE_P(WindowManagers, FullScreenCall,
                         ::testing::Values(testsupport::WmKind::Openbox, testsupport::WmKind::IceWM),
                         [](const auto& info) { return std::string(testsupport::WmName(info.param)); });

TEST_P(FullScreenCall, FullScreenIsTheWindowManagersAndEscAndF11LeaveIt) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    ASSERT_NO_FATAL_FAILURE(ConnectedCall());
    ASSERT_NO_FATAL_FAILURE(Click(a, "FullScreen", "camvale: full screen on"));
    EXPECT_TRUE(WaitA(1280, 800, true)) << a.main.w << "x" << a.main.h << "+" << a.main.x << "+" << a.main.y;
    Key("Escape");
    EXPECT_TRUE(a.client.WaitLog("camvale: full screen off", 10000)) << a.client.Log();
    EXPECT_TRUE(WaitA(kCallW, kCallH, false));
    Key("F11");
    EXPECT_TRUE(WaitA(1280, 800, true));
    Key("F11");
    EXPECT_TRUE(WaitA(kCallW, kCallH, false));
    // Still in the call.
    ASSERT_NO_FATAL_FAILURE(Click(a, "Hangup", "camvale: video call finished with 10002"));
}

// The main window grows into the call view. Held between the resize and its
// first paint of the new size (the program stops itself there), the window
// shows what the X server filled it with: the window's base colour (white),
// over the area the growth uncovered too, never the black of the screen
// under it.
class GrowingCall : public FullScreenCall {};
INSTANTIATE_TEST_SUITE_P(WindowManagers, GrowingCall,
                         ::testing::Values(testsupport::WmKind::Openbox, testsupport::WmKind::IceWM),
                         [](const auto& info) { return std::string(testsupport::WmName(info.param)); });

TEST_P(GrowingCall, TheWindowGrowingIntoTheCallViewIsFilledWithItsBaseColourBeforeItsPaint) {
    StartSide(a, "alice", "10001", "alice-pass",
              {"CAMVALE_TEST_HOLD_AT_SIZE=" + std::to_string(kCallW) + "x" + std::to_string(kCallH)}, {});
    StartSide(b, "bob", "10002", "bob-pass", {}, {});
    for (Side* s : {&a, &b}) {
        ASSERT_TRUE(s->client.WaitLog(std::string("camvale: signed in as ") + s->account, 60000)) << s->client.Log();
        ASSERT_TRUE(s->WaitMain(kMainW, kMainH)) << s->client.Log();
    }
    ASSERT_NO_FATAL_FAILURE(WaitEachShowsTheOther());
    const XWin before = a.main;
    ASSERT_NO_FATAL_FAILURE(CallFromRow());
    ASSERT_NO_FATAL_FAILURE(Click(b, "Accept", "camvale: video call accepted at"));
    ASSERT_TRUE(a.client.WaitLog("camvale: held at size", 30000)) << a.client.Log();
    // Let go on every way out.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{a.client.pid()};
    // Stopped, and its window at the new size on the screen.
    auto state = [&] {
        const std::string st = x11test::ReadFile("/proc/" + std::to_string(a.client.pid()) + "/stat");
        const size_t p = st.rfind(')');
        return p == std::string::npos || p + 2 >= st.size() ? '?' : st[p + 2];
    };
    for (int i = 0; i < 600 && state() != 'T'; ++i) x11test::Sleep(50);
    ASSERT_EQ(state(), 'T');
    ASSERT_TRUE(a.WaitMain(kCallW, kCallH)) << a.client.Log();
    const gfx::Bitmap shot = a.display->Shot(a.main, Artifact(std::string("call_view_held_") + testsupport::WmName(GetParam()) + ".png"));
    ASSERT_EQ(shot.width(), kCallW);
    ASSERT_EQ(shot.height(), kCallH);
    // The pixels of the area the growth added (beyond the old size: the X
    // server keeps a window's old pixels at its top-left corner, or drops
    // them all) that are not the base colour, and those of them that are black.
    int other = 0, black = 0, uncovered = 0;
    for (int y = 0; y < kCallH; ++y)
        for (int x = 0; x < kCallW; ++x) {
            if (x < before.w && y < before.h) continue;
            ++uncovered;
            const uint32_t rgb = shot.At(x, y) & 0xFFFFFF;
            if (rgb != 0xFFFFFF) ++other;
            if (rgb == 0) ++black;
        }
    std::printf("uncovered %d pixels: %d not the base colour, %d black\n", uncovered, other, black);
    EXPECT_GT(uncovered, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(black, 0);
    ::kill(a.client.pid(), SIGCONT);
    // It goes on with the call.
    ASSERT_NO_FATAL_FAILURE(Click(a, "Hangup", "camvale: video call finished with 10002"));
}

}  // namespace
