// The engine facade signed in through the engine's front object against the
// loopback service, with a fake main window: its callback copies each call
// into a tagYloMessage and posts it to "CamvaleMessageWnd" as the real one
// does. Every notification reaches that window on the UI thread, in order;
// the facade posts its packages with ui::PostTask, run by the UI loop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/frontobj.h"
#include "engine/contacts/datareport.h"
#include "engine/core/imcore.h"
#include "engine/base/md5.h"
#include "engine/net/csprocessor.h"
#include "engine/peer/tcprelaychn.h"
#include "engine/signin/login.h"
#include "engine/transfer/grouppic.h"
#include "platform/baselib/zrtime.h"
#include "platform/os/thread.h"
#include "platform/os/threadkind.h"
#include "platform/os/winmsg.h"
#include "platform/ui/app.h"
#include "shell/services/UtilMisc.h"
#include "shell/app/Application.h"
#include "shell/app/MainWnd.h"
#include "shell/app/YloEngine.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"
#include "yloengine_testing.h"

namespace {

using testsupport::LetCorePass;
using testsupport::RunOnCore;

constexpr uint64_t kUin = 10001;
constexpr const char16_t* kPassword = u"secret1";

// The UI thread's loop runs the facade's posted packages (headless toolkit).
struct ScopedUi {
    ScopedUi() { ui::Init({false}); }
    ~ScopedUi() { ui::Shutdown(); }
};

struct Seen {
    tagYloMessage rec;
    uint32_t callThread;
    uint32_t windowThread;
};

// The main window's part in the notification path: the sink posts, the
// hidden window's procedure receives on the UI thread.
class FakeMainWnd : public IYloEngineCallBack {
public:
    FakeMainWnd() {
        hwnd = os::CreateHiddenWindow(kMessageWndClass, "", [this](os::WindowHandle h, uint32_t m, uintptr_t w,
                                                                   intptr_t l) -> intptr_t {
            if (m != WM_ENGINE_NOTIFY) return os::DefWindowProc(h, m, w, l);
            auto* rec = reinterpret_cast<tagYloMessage*>(w);
            std::lock_guard<std::mutex> g(mu);
            seen.push_back({*rec, rec->dwExtra, os::CurrentThreadId()});
            delete rec;
            if (until && until(seen)) os::PostQuitMessage(0);
            return 0;
        });
    }
    ~FakeMainWnd() { os::DestroyWindow(hwnd); }

    HRESULT QueryInterface(const zr::IID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT OnYloMessage(uint64_t own, uint32_t id, uint64_t value, uint32_t param, uint32_t extra) override {
        // The calling thread travels in the record's last field (the facade sends 0 there).
        EXPECT_EQ(extra, 0u);
        auto* rec = new tagYloMessage{own, id, value, param, os::CurrentThreadId()};
        ++calls;
        if (!os::PostMessage(hwnd, WM_ENGINE_NOTIFY, reinterpret_cast<uintptr_t>(rec), 0)) delete rec;
        return S_OK;
    }

    // Runs the UI loop until the condition holds on the received records.
    bool RunUntil(std::function<bool(const std::vector<Seen>&)> cond) {
        {
            std::lock_guard<std::mutex> g(mu);
            if (cond(seen)) return true;
            until = cond;
        }
        testsupport::RunMessageLoopWatched();
        std::lock_guard<std::mutex> g(mu);
        until = nullptr;
        return cond(seen);
    }
    bool RunUntilCount(size_t n) {
        return RunUntil([n](const std::vector<Seen>& s) { return s.size() >= n; });
    }
    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Seen> out;
        out.swap(seen);
        return out;
    }

    os::WindowHandle hwnd = 0;
    std::atomic<int> calls{0};

private:
    std::mutex mu;
    std::vector<Seen> seen;
    std::function<bool(const std::vector<Seen>&)> until;
};

// Runs what the engine still has on its way to the UI thread, so that no
// record is left in the queue when the test ends.
void Drain() {
    // The facade's packages first: their handlers may ask the engine for more.
    ui::Pump();
    // The engine's follow-ups of a sign-in (the buddy refresh) travel to the
    // service and back: let every request be answered first.
    testsupport::WaitUntil([] {
        size_t pending = 0;
        RunOnCore([&] { pending = GetCSProcessor()->GetPendingCount(); });
        return pending == 0;
    });
    LetCorePass();
    os::WindowMessage m;
    while (os::PeekMessage(m)) os::DispatchMessage(m);
}

std::string Md5Hex(const std::string& s) {
    return ZRUtf16ToUtf8(HashPassword(ZRUtf8ToUtf16(s).c_str()).Str());
}

class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::ofstream f(dir.File("accounts.txt"));
            f << "secret 0102030405060708090a0b0c0d0e0f10\n";
            f << "account 10001 " << Md5Hex("secret1") << " alice buddies=10002\n";
            f << "account 10002 " << Md5Hex("secret2") << " bob buddies=10001\n";
        }
        ASSERT_TRUE(svc.Start());
        ASSERT_TRUE(ApplyServerSetting("127.0.0.1:" + std::to_string(svc.CsTcpPort())));
        facade = CZRYloEngine::CreateInstance();
        CZRStringW folder = CZRStringW::FromUtf8(dir.path());
        // The media engine lies beside this program as beside the real one.
        EXPECT_EQ(facade->Initialize(&folder, &wnd), 1);
        EXPECT_TRUE(facade->HasMediaEngine());
    }
    void TearDown() override {
        RunOnCore([] { GetLogin()->Stop(); });
        Drain();
        facade->Uninitialize();
        facade->Release();
    }
    void SignIn() {
        CZRStringW account(u"10001");
        CZRStringW hash(HashPassword(kPassword));
        ASSERT_EQ(facade->Login(&account, &hash, 1, 10, 1), 1);
        ASSERT_TRUE(wnd.RunUntil([](const std::vector<Seen>& s) {
            for (const Seen& x : s)
                if (x.rec.dwId == YLOMSG_LOGINRESULT) return true;
            return false;
        }));
        // Let the engine's own follow-ups of the sign-in arrive, then start afresh.
        Drain();
    }

    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    testsupport::LocalSvcProcess svc{{"--accounts=" + dir.File("accounts.txt")}};
    ScopedUi uiLoop;
    FakeMainWnd wnd;
    CZRYloEngine* facade = nullptr;
};

TEST_F(Facade, EveryNotificationReachesTheWindowOnTheUiThreadInOrder) {
    const uint32_t ui = os::CurrentThreadId();
    SignIn();
    std::vector<Seen> login = wnd.Take();
    ASSERT_FALSE(login.empty());
    bool sawSuccess = false;
    for (const Seen& s : login) {
        if (s.rec.dwId == YLOMSG_LOGINRESULT) {
            EXPECT_EQ(s.rec.u64Value, 0u);
            sawSuccess = true;
        }
        EXPECT_EQ(s.callThread, ui);
        EXPECT_EQ(s.windowThread, ui);
    }
    ASSERT_TRUE(sawSuccess);
    EXPECT_EQ(facade->GetSelfUin(), kUin);

    // Raised on the core thread as the engine raises them; the front object
    // moves each to the UI thread.
    RunOnCore([] {
        CZRIMEngine* e = GetZRIMEngineObject();
        e->OnServerKickout(tag_st_stru16("elsewhere", -1));
        e->OnNetworkBorken();
        ZRMSG::tagMsgPacket* group = ZRMSG::tagMsgPacket::CreateInstance();
        group->dwKind = 1;
        group->AddElem(new tag_msg_elem_text());
        e->OnMsgCome(group);
        group->UnlockRelease();
        ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
        p->uSenderUin = 10002;
        p->uReceiverUin = kUin;
        auto* text = new tag_msg_elem_text();
        text->strText = tag_st_stru16("hello", -1);
        p->AddElem(text);
        auto* face = new tag_msg_elem_sysface();
        face->dwFaceId = 0x37;
        p->AddElem(face);
        e->OnMsgCome(p);
        p->UnlockRelease();
        e->OnGetBuddyListFail();
        e->OnBuddyListChange();
        e->OnBuddyTeamChange();
        e->OnStatusChange({10002, 10003});
        e->OnUserInfoChange({10004}, 2);  // detail information: not reported
        e->OnUserInfoChange({10004, kUin}, 2);  // but for the own account, which it names
        e->OnUserInfoChange({10005}, 1);
        e->OnLongNicknameChange({10006});
        e->OnUserRemarkChange({10007});
        e->OnHeadInfoChange({10008, 10009});
        e->OnLoadComplete();
    });
    ASSERT_TRUE(wnd.RunUntilCount(16));
    // The service drops the connection: the engine's own report, after the
    // own status gone offline.
    ASSERT_TRUE(svc.Ok("cs drop"));
    ASSERT_TRUE(wnd.RunUntilCount(18));
    // A cancel reports after the logout.
    facade->CancelLogin(YLO_LOGIN_CANCELLED);
    ASSERT_TRUE(wnd.RunUntilCount(19));

    struct Want {
        uint32_t id;
        uint64_t own, value;
        uint32_t param;
    };
    const std::vector<Want> want = {
        {YLOMSG_KICKOUT, kUin, 0, 0},        {YLOMSG_NETBROKEN, kUin, 0, 0},
        {YLOMSG_TEXTMSG, kUin, 10002, 0},    {YLOMSG_BYTEMSG, kUin, 10002, 0x37},
        {YLOMSG_BUDDYLIST_FAIL, kUin, 0, 0}, {YLOMSG_BUDDYLIST, kUin, 0, 0},
        {YLOMSG_BUDDYTEAM, kUin, 0, 0},      {YLOMSG_USERINFO, kUin, 10002, 0},
        {YLOMSG_USERINFO, kUin, 10003, 1},   {YLOMSG_USERINFO, kUin, kUin, 1},
        {YLOMSG_USERINFO, kUin, 10005, 1},
        {YLOMSG_USERINFO, kUin, 10006, 1},   {YLOMSG_USERINFO, kUin, 10007, 1},
        {YLOMSG_USERINFO, kUin, 10008, 0},   {YLOMSG_USERINFO, kUin, 10009, 1},
        {YLOMSG_LOADCOMPLETE, kUin, 0, 0},   {YLOMSG_USERINFO, kUin, kUin, 1},
        {YLOMSG_NETBROKEN, kUin, 0, 0},      {YLOMSG_LOGINRESULT, kUin, YLO_LOGIN_CANCELLED, 0},
    };
    std::vector<Seen> seen = wnd.Take();
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].rec.dwId, want[i].id);
        EXPECT_EQ(seen[i].rec.u64Own, want[i].own);
        EXPECT_EQ(seen[i].rec.u64Value, want[i].value);
        EXPECT_EQ(seen[i].rec.dwParam, want[i].param);
        EXPECT_EQ(seen[i].callThread, ui);
        EXPECT_EQ(seen[i].windowThread, ui);
    }
    EXPECT_EQ(facade->GetLastText().Str(), u"hello");
    EXPECT_NE(ui, GetCoreThreadId());
}

// Every id the facade raises, each raised off the UI thread as the engine,
// the long connection and the media engine raise them: the window's sink
// sees each on the UI thread, except the frames (31 to 34), which stay on
// the thread that brought them.
TEST_F(Facade, EachIdReachesTheSinkOnTheUiThreadExceptTheFrames) {
    const uint32_t ui = os::CurrentThreadId();
    // The facade's UI-thread checks hold the handlers to this thread.
    os::RegisterThreadKind(os::ThreadKind::kUi);
    SignIn();
    wnd.Take();
    facadetest::FakeProxy proxy;
    facadetest::FakeMedia media;
    facade->SetProxyForTest(&proxy);
    facade->SetMediaEngineForTest(&media);
    // The fakes are given back before they go, whatever the outcome.
    struct GiveBack {
        CZRYloEngine* f;
        ~GiveBack() {
            f->SetProxyForTest(nullptr);
            f->SetMediaEngineForTest(nullptr);
        }
    } giveBack{facade};
    constexpr uint64_t kPeer = 10002, kOther = 10003;
    facadetest::Handle ring(55), busy(66), out1(71), out2(72), out3(73), out4(74);
    const uint8_t notice[] = {1, 0, 0};

    struct Row {
        const char* what;
        std::function<void()> prepare;  // on the UI thread, before
        std::function<void(CZRYloEngine*)> raise;  // on the engine's thread
        std::vector<uint32_t> ids;
    };
    // An outgoing call made up to its invitation, then ended by the event.
    auto ended = [&](facadetest::Handle& h, uint32_t event) {
        return [&h, event](CZRYloEngine* f) {
            f->OnCreateMiniLongCnn(&h, h.GetSessionID());
            f->OnSessionEvent(&h, event, 0);
        };
    };
    auto call = [&] { ASSERT_EQ(facade->RequestVideoCall(kPeer), 1); };
    const Row rows[] = {
        {"kicked out", nullptr, [](CZRYloEngine* f) { f->OnServerKickout(tag_st_stru16("x", -1)); }, {YLOMSG_KICKOUT}},
        {"network", nullptr, [](CZRYloEngine* f) { f->OnNetworkBorken(); }, {YLOMSG_NETBROKEN}},
        {"login result", nullptr, [](CZRYloEngine* f) { f->OnLoginResult(15, tag_st_stru16("code", -1)); },
         {YLOMSG_LOGINRESULT}},
        {"messages", nullptr,
         [](CZRYloEngine* f) {
             ZRMSG::tagMsgPacket* p = ZRMSG::tagMsgPacket::CreateInstance();
             p->uSenderUin = 10002;
             p->uReceiverUin = kUin;
             auto* text = new tag_msg_elem_text();
             text->strText = tag_st_stru16("hi", -1);
             p->AddElem(text);
             p->AddElem(new tag_msg_elem_sysface());
             f->OnMsgCome(p);
             // What the engine lent is gone before the package runs.
             p->UnlockRelease();
         },
         {YLOMSG_TEXTMSG, YLOMSG_BYTEMSG}},
        {"buddy list", nullptr, [](CZRYloEngine* f) { f->OnBuddyListChange(); }, {YLOMSG_BUDDYLIST}},
        {"teams", nullptr, [](CZRYloEngine* f) { f->OnBuddyTeamChange(); }, {YLOMSG_BUDDYTEAM}},
        {"loaded", nullptr, [](CZRYloEngine* f) { f->OnLoadComplete(); }, {YLOMSG_LOADCOMPLETE}},
        {"list failed", nullptr, [](CZRYloEngine* f) { f->OnGetBuddyListFail(); }, {YLOMSG_BUDDYLIST_FAIL}},
        {"user info", nullptr, [](CZRYloEngine* f) { f->OnStatusChange({10002}); }, {YLOMSG_USERINFO}},
        {"incoming", nullptr,
         [&](CZRYloEngine* f) {
             f->OnBeRequested(55, 2, kPeer);
             f->OnCreateMiniLongCnn(&ring, 55);
         },
         {YLOMSG_CALL_INCOMING}},
        {"busy", nullptr,
         [&](CZRYloEngine* f) {
             f->OnBeRequested(66, 2, kOther);
             f->OnCreateMiniLongCnn(&busy, 66);
             f->OnSessionEvent(&busy, EVT_BECANCELLED, 0);  // the refused call's end: no id
         },
         {YLOMSG_CALL_BUSY_REFUSED}},
        {"connected", [&] { ASSERT_EQ(facade->AcceptVideoCall(kPeer), 1); },
         [&](CZRYloEngine* f) { f->OnSessionEvent(&ring, EVT_CONNECTED, 0); }, {YLOMSG_CALL_CONNECTED}},
        {"peer notice", nullptr, [&](CZRYloEngine* f) { f->OnRecvMsgData(&ring, 0, notice, sizeof notice); },
         {YLOMSG_PEER_NOTICE}},
        {"info time-out", nullptr, [&](CZRYloEngine* f) { f->OnSessionEvent(&ring, EVT_INFO_TIMEOUT, 0); },
         {YLOMSG_CALL_INFO_TIMEOUT}},
        {"media started", nullptr,
         [](CZRYloEngine* f) {
             f->OnVelmoEvent(velmo::kStreamLocalVideo, velmo::kEventStreamStarted, 1, 2);
             f->OnVelmoEvent(velmo::kStreamRemoteVideo, velmo::kEventStreamStarted, 1, 2);
         },
         {YLOMSG_MEDIA_LOCAL, YLOMSG_MEDIA_REMOTE}},
        {"frames", nullptr,
         [](CZRYloEngine* f) {
             f->OnVelmoEvent(velmo::kStreamLocalVideo, velmo::kEventFrameFormat, 1, 2);
             f->OnVelmoEvent(velmo::kStreamLocalVideo, velmo::kEventFrame, 1, 2);
             f->OnVelmoEvent(velmo::kStreamRemoteVideo, velmo::kEventFrameFormat, 1, 2);
             f->OnVelmoEvent(velmo::kStreamRemoteVideo, velmo::kEventFrame, 1, 2);
         },
         {YLOMSG_FRAME_FORMAT_LOCAL, YLOMSG_FRAME_LOCAL, YLOMSG_FRAME_FORMAT_REMOTE, YLOMSG_FRAME_REMOTE}},
        {"closed", nullptr, [&](CZRYloEngine* f) { f->OnSessionEvent(&ring, 10, 0); }, {YLOMSG_CALL_CLOSED}},
        {"request time-out", call, ended(out1, EVT_REQUEST_TIMEOUT), {YLOMSG_CALL_REQUEST_TIMEOUT}},
        {"peer cancel", call, ended(out2, EVT_BECANCELLED), {YLOMSG_CALL_PEER_CANCEL}},
        {"cancel time-out", call, ended(out3, EVT_CANCEL_TIMEOUT), {YLOMSG_CALL_CANCEL_TIMEOUT}},
        {"cancel confirmed", call, ended(out4, EVT_CANCELLED), {YLOMSG_CALL_CANCEL_CONFIRMED}},
    };
    const std::set<uint32_t> frames = {YLOMSG_FRAME_FORMAT_LOCAL, YLOMSG_FRAME_LOCAL, YLOMSG_FRAME_FORMAT_REMOTE,
                                       YLOMSG_FRAME_REMOTE};
    std::set<uint32_t> covered;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.prepare) row.prepare();
        uint32_t engine = 0;
        std::thread t([&] {
            engine = os::CurrentThreadId();
            row.raise(facade);
        });
        t.join();
        ASSERT_TRUE(wnd.RunUntilCount(row.ids.size()));
        std::vector<Seen> seen = wnd.Take();
        ASSERT_EQ(seen.size(), row.ids.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].rec.dwId, row.ids[i]);
            EXPECT_EQ(seen[i].callThread, frames.count(row.ids[i]) ? engine : ui) << row.ids[i];
            covered.insert(row.ids[i]);
        }
    }
    EXPECT_EQ(facade->GetVideoState(), MVS_None);
    // Every id of the callback's list.
    EXPECT_EQ(covered, (std::set<uint32_t>{2, 3, 4, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 40, 41,
                                           42, 43, 44, 45, 46, 47, 48}));
}

TEST_F(Facade, SuccessWithATextStillFetchesTheOwnRecord) {
    SignIn();
    wnd.Take();
    // A facade that has not seen the sign-in yet: its own number is 0.
    FakeMainWnd other;
    CZRYloEngine* second = CZRYloEngine::CreateInstance();
    CZRStringW folder = CZRStringW::FromUtf8(dir.path());
    second->Initialize(&folder, &other);
    second->OnLoginResult(0, tag_st_stru16("welcome back", -1));
    ASSERT_TRUE(other.RunUntilCount(1));
    std::vector<Seen> seen = other.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rec.dwId, YLOMSG_LOGINRESULT);
    EXPECT_EQ(seen[0].rec.u64Own, kUin);
    EXPECT_EQ(seen[0].rec.u64Value, 0u);

    // Result 15 keeps its text for the validate-code window.
    second->OnLoginResult(15, tag_st_stru16("http://127.0.0.1/code", -1));
    ASSERT_TRUE(other.RunUntilCount(1));
    EXPECT_EQ(second->GetLoginResultText()->Str(), u"http://127.0.0.1/code");
    EXPECT_EQ(other.Take()[0].rec.u64Value, 15u);
    second->Uninitialize();
    second->Release();
    facade->Uninitialize();
}

TEST_F(Facade, BuddyListLeavesOutTheOwnAccount) {
    SignIn();
    YloUserInfoList list;
    EXPECT_EQ(facade->GetBuddyList(&list), 1);
    for (const tagYloUserInfo& u : list) EXPECT_NE(u.u64Uin, kUin);
    tagYloUserInfo me;
    EXPECT_EQ(facade->GetUserInfo(kUin, &me), 1);
    EXPECT_EQ(me.u64Uin, kUin);
    EXPECT_TRUE(me.strLongNick.IsEmpty());
}

TEST(FacadeText, NicknamesAndRemarksAreCleaned) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    };
    const Case cases[] = {
        {u"alice", u"alice"},   {u"  alice  ", u"alice"}, {u"\x01\x02" u"bob", u"bob"},
        {u"\t\r\nc d ", u"c d"}, {u"", u""},               {u"\x07\x07", u""},
        {u"李 雷", u"李 雷"},     {u"\u3000\u3000李", u"李"},
    };
    for (const Case& c : cases) EXPECT_EQ(CZRYloEngine::CleanText(c.in).Str(), std::u16string(c.out));
}

// The transfers' servers: a malformed text changes nothing; good texts reach
// the relay, group-file and HTTP settings; an empty text keeps the default.
TEST(TransferServers, HostPortTextsReachTheirSettings) {
    const tagTcpRelayConfig relayBefore = GetTcpRelayConfig();
    for (const char* bad : {"127.0.0.1", ":80", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "h:12a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ApplyTransferServers(bad, "", ""));
        EXPECT_FALSE(ApplyTransferServers("", bad, ""));
        EXPECT_FALSE(ApplyTransferServers("127.0.0.1:9", "", bad));
        EXPECT_EQ(GetTcpRelayConfig().strHost1, relayBefore.strHost1);
        EXPECT_EQ(GetTcpRelayConfig().wPort, relayBefore.wPort);
    }
    const auto groupBefore = GetGroupFileServers();
    ASSERT_TRUE(ApplyTransferServers("127.0.0.1:4431", "", ""));
    EXPECT_EQ(GetTcpRelayConfig().strHost1, "127.0.0.1");
    EXPECT_EQ(GetTcpRelayConfig().strHost2, "127.0.0.1");
    EXPECT_EQ(GetTcpRelayConfig().wPort, 4431);
    ASSERT_EQ(GetGroupFileServers().size(), groupBefore.size());
    EXPECT_EQ(GetGroupFileServers()[0].host, groupBefore[0].host);
    ASSERT_TRUE(ApplyTransferServers("", "localhost:4432", "127.0.0.1:8080"));
    ASSERT_FALSE(GetGroupFileServers().empty());
    EXPECT_EQ(GetGroupFileServers()[0].host, "localhost");
    EXPECT_EQ(GetGroupFileServers()[0].wPort, 4432);
    EXPECT_EQ(GetTcpRelayConfig().wPort, 4431);
}

// The packed items a report carried, report id -> value (10-byte items).
std::map<uint32_t, uint32_t> ReportItems(const std::string& hex) {
    std::map<uint32_t, uint32_t> items;
    auto at = [&hex](size_t byte, size_t n) { return uint32_t(std::stoul(hex.substr(byte * 2, n * 2), nullptr, 16)); };
    EXPECT_EQ(hex.size() % 20, 0u) << hex;
    for (size_t i = 0; i + 20 <= hex.size(); i += 20) {
        const size_t b = i / 2;
        EXPECT_EQ(at(b + 4, 2), 4u) << hex;
        EXPECT_EQ(at(b + 6, 2), 0x0102u) << hex;
        items[at(b, 4)] = at(b + 8, 2);
    }
    return items;
}

// The usage counters the windows report through the facade reach the
// service: the engine's report timer packs the timed entries, the sign-out
// the logout-only ones; a call entry waits for the call report.
TEST_F(Facade, UsageCountersReachTheServiceOnTheTimerAndAtSignOut) {
    constexpr uint32_t kMinuteMs = 60000;
    ASSERT_TRUE(svc.Ok("selfinfo strategy 1 -"));
    SignIn();
    wnd.Take();
    uint32_t interval = 0;
    RunOnCore([&] { interval = GetDataReport()->GetIntervalMs(); });
    ASSERT_EQ(interval, kMinuteMs);
    ASSERT_EQ(svc.Command("selfinfo reports"), "ok 0");

    facade->DataReport(0x01000000, 7);       // a count: one per report
    facade->DataReport(0x01000000, 7);
    facade->DataReport(0x91000003, 30);      // a sum
    facade->DataReport(0x91000003, 30);
    facade->DataReport(0x91000008, 70000);   // a value, sent as its low 16 bits
    facade->DataReport(0x09000008, 77);      // a call entry
    facade->DataReport(0x7F000000, 5);       // no such key

    for (uint32_t done = 0; done < kMinuteMs; done += 5000) {
        clock->Advance(5000);
        CIMCore::Wake();
        LetCorePass();
    }
    // The timer's notification is handled on the UI thread, which sends.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        ui::Pump();
        os::WindowMessage m;
        while (os::PeekMessage(m)) os::DispatchMessage(m);
        return svc.Count("selfinfo reports") >= 1;
    }));
    EXPECT_EQ(svc.Command("selfinfo reports"), "ok 1 18:0:20:ok");
    EXPECT_EQ(svc.Command("selfinfo report last"), "ok 0800247f0004010200020800269400040102" "1170");

    uint32_t value = 0;
    ASSERT_TRUE(facade->GetReportValue(0x91000003, value));
    EXPECT_EQ(value, 60u);
    EXPECT_FALSE(facade->GetReportValue(0x7F000000, value));

    const uint32_t now = static_cast<uint32_t>(Util::Time::GetRegulatedTime());
    const uint32_t login = facade->GetLoginTime();
    ASSERT_NE(login, 0u);
    ASSERT_LT(login, now);
    CZRTime t(now);
    facade->Logout();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return svc.Count("selfinfo reports") >= 2; }));
    std::string last = svc.Command("selfinfo report last");
    ASSERT_EQ(last.rfind("ok ", 0), 0u) << last;
    // Only what changed since the timed report: the logout date and time, the
    // online seconds and the call seconds; the call entry is not among them.
    EXPECT_EQ(ReportItems(last.substr(3)), (std::map<uint32_t, uint32_t>{
                                               {0x0800268D, now - login},
                                               {0x0800268F, 60},
                                               {0x08002693, uint32_t(t.GetMonth() * 100 + t.GetDay())},
                                               {0x08002694, uint32_t(t.GetHour() * 100 + t.GetMinute())},
                                           }));
    EXPECT_EQ(svc.Command("selfinfo reports"), "ok 2 18:0:20:ok 18:0:40:ok");
}

// Cancelling a sign-in logs out once, with the time the sign-in started.
TEST(FacadeCancel, LogsOutOnceWithTheRealLoginTime) {
    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    ScopedUi uiLoop;
    // Nobody answers here: the sign-in stays under way.
    ASSERT_TRUE(ApplyServerSetting("127.0.0.1:1"));
    FakeMainWnd wnd;
    CZRYloEngine* facade = CZRYloEngine::CreateInstance();
    CZRStringW folder = CZRStringW::FromUtf8(dir.path());
    facade->Initialize(&folder, &wnd);
    CZRStringW account(u"10001");
    CZRStringW hash(HashPassword(kPassword));
    facade->Login(&account, &hash, 1, 10, 1);
    EXPECT_NE(facade->GetLoginTime(), 0u);
    clock->Advance(5000);
    facade->CancelLogin(YLO_LOGIN_CANCELLED);
    uint32_t seconds = 0;
    ASSERT_TRUE(facade->GetReportValue(0x91000001, seconds));
    EXPECT_EQ(seconds, 5u);
    EXPECT_EQ(facade->GetLoginTime(), 0u);
    // A later logout has no session left to report.
    clock->Advance(7000);
    facade->Logout();
    ASSERT_TRUE(facade->GetReportValue(0x91000001, seconds));
    EXPECT_EQ(seconds, 5u);

    ASSERT_TRUE(wnd.RunUntilCount(1));
    std::vector<Seen> seen = wnd.Take();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].rec.dwId, YLOMSG_LOGINRESULT);
    EXPECT_EQ(seen[0].rec.u64Value, uint64_t(YLO_LOGIN_CANCELLED));
    RunOnCore([] { GetLogin()->Stop(); });
    Drain();
    facade->Uninitialize();
    facade->Release();
}

// Once uninitialised the facade reports nothing more.
TEST(FacadeSink, NothingReachesAWindowAfterUninitialize) {
    testsupport::TempDir dir;
    ScopedUi uiLoop;
    FakeMainWnd wnd;
    CZRYloEngine* facade = CZRYloEngine::CreateInstance();
    CZRStringW folder = CZRStringW::FromUtf8(dir.path());
    facade->Initialize(&folder, &wnd);
    Drain();
    facade->Uninitialize();
    facade->OnServerKickout(tag_st_stru16("x", -1));
    facade->OnBuddyListChange();
    EXPECT_EQ(wnd.calls.load(), 0);
    Drain();  // the engine's answer to the save the change asked for
    EXPECT_EQ(wnd.calls.load(), 0);
    facade->Release();
}

}  // namespace
