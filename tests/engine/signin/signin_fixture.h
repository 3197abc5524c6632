/*
 * Drives the engine's sign-in against a local service process and gathers what the engine reports.
 * SetUp writes the accounts file, starts the service, lists its port, then installs the recorders
 * on the core thread. A test calls SignIn, which runs Login on that thread, and waits until
 * NotifyRecorder holds a new result. Session events go to EventRecorder and server pushes to
 * SysMsgDispatcher, which passes a kick-out on to the login object. The recorders lock and hand
 * out copies, so a test can read them while callbacks go on.
 */
#pragma once
// A signed-in engine against the loopback service: a temporary data folder
// with "IPConfig.cfg" pointing at localsvc, its accounts file, recorders for
// the notifications and the session events, a stand-in for the message
// centre's system-message dispatch (kick-out), and the manual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/commpack.h"
#include "engine/base/md5.h"
#include "engine/core/components.h"
#include "engine/core/imcore.h"
#include "engine/core/imnotify.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "engine/signin/session.h"
#include "engine/storage/dbvfs.h"
#include "engine/storage/infocenter.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"

namespace signin_test {

using testsupport::LetCorePass;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

// Takes the high half of each byte first, so 0x0A becomes "0a" and the result has 32 lowercase
// digits for any input, even an empty one.
inline std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5Digest(d, text.data(), uint32_t(text.size()));
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : d) {
        s.push_back(hex[c >> 4]);
        s.push_back(hex[c & 15]);
    }
    return s;
}

// The pointer from c_str() belongs to a temporary; returning std::string by value copies the text
// before that temporary goes.
inline std::string U8(const tag_st_stru16& t) { return tag_st_str(t).c_str(); }

// AccountsFile spells these account numbers out as literals, so a number changed here must be
// changed there as well.
constexpr uint32_t kUin = 10001;
constexpr const char* kPassword = "secret1";
constexpr uint32_t kMailUin = 10002;
constexpr const char* kMail = "bob@example.org";
constexpr uint32_t kFrozenUin = 10003;
constexpr uint32_t kValidateUin = 10004;
constexpr const char* kValidateAnswer = "ABCD";
constexpr uint32_t kListUin = 10005;

inline std::string AccountsFile() {
    std::string s;
    s += "secret 0102030405060708090a0b0c0d0e0f10\n";
    s += "hello 90\n";
    s += "pagesize 2\n";
    s += "account 10001 " + Md5Hex(kPassword) + " alice\n";
    s += "account 10002 " + Md5Hex("mailpw") + " bob email=" + kMail + "\n";
    s += "account 10003 " + Md5Hex(kPassword) + " carol state=frozen\n";
    s += "account 10004 " + Md5Hex(kPassword) + " dave validate=" + kValidateAnswer + "\n";
    s += "account 10005 " + Md5Hex(kPassword) + " erin buddies=10001,10002,10003 groups=500001,500002\n";
    return s;
}

// Filled by position, so the field order matters; an initializer with two values leaves dbSyncs at
// 0.
struct LoginResult {
    uint32_t code;
    std::string text;
    uint64_t dbSyncs = 0;  // database commits the process had made when the result came
};

class NotifyRecorder : public IIMNotify {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16& text) override {
        std::lock_guard<std::mutex> g(mu);
        // The commit count is read inside the callback, so commits made between the result and a
        // test's later look at it aren't included.
        results.push_back({code, U8(text), DbVfsSyncCount()});
        return true;
    }
    bool OnServerKickout(const tag_st_stru16& text) override {
        std::lock_guard<std::mutex> g(mu);
        kickouts.push_back(U8(text));
        return true;
    }
    bool OnNetworkBorken() override {
        std::lock_guard<std::mutex> g(mu);
        ++netBroken;
        return true;
    }
    bool OnGetBuddyListFail() override {
        std::lock_guard<std::mutex> g(mu);
        ++buddyListFail;
        return true;
    }
    bool OnReportCamraStatus(uint32_t camera, uint8_t success, uint32_t code) override {
        std::lock_guard<std::mutex> g(mu);
        camera_.push_back({camera, success, code});
        return true;
    }

    size_t ResultCount() {
        std::lock_guard<std::mutex> g(mu);
        return results.size();
    }
    LoginResult Last() {
        std::lock_guard<std::mutex> g(mu);
        // With nothing recorded the code is 0xFFFFFFFF and the text is empty; SignIn uses the same
        // code for a timeout, with the text "no result".
        return results.empty() ? LoginResult{0xFFFFFFFFu, ""} : results.back();
    }
    std::vector<LoginResult> Results() {
        std::lock_guard<std::mutex> g(mu);
        return results;
    }
    std::vector<std::string> Kickouts() {
        std::lock_guard<std::mutex> g(mu);
        return kickouts;
    }
    int NetBroken() {
        std::lock_guard<std::mutex> g(mu);
        return netBroken;
    }
    int BuddyListFail() {
        std::lock_guard<std::mutex> g(mu);
        return buddyListFail;
    }
    struct Camera {
        uint32_t camera;
        uint8_t success;
        uint32_t code;
    };
    std::vector<Camera> CameraReports() {
        std::lock_guard<std::mutex> g(mu);
        return camera_;
    }

private:
    std::mutex mu;
    std::vector<LoginResult> results;
    std::vector<std::string> kickouts;
    int netBroken = 0;
    int buddyListFail = 0;
    std::vector<Camera> camera_;
};

// Records the events; a lost session does what the engine's fan-out does
// for the sign-in: stop it and tell the notify object.
class EventRecorder : public ISessionEvents {
public:
    struct UinList {
        bool received;
        std::vector<uint64_t> buddies, groups;
        bool large;
    };
    void asLoginOK(uint32_t status, uint16_t, uint32_t) override {
        std::lock_guard<std::mutex> g(mu);
        loginOK.push_back(status);
    }
    void asSelfChangeStatus(uint16_t status) override {
        std::lock_guard<std::mutex> g(mu);
        statuses.push_back(status);
    }
    void asNetBroken() override {
        {
            // The inner block frees the mutex before the calls below. std::mutex isn't recursive,
            // so a session event raised from within them would otherwise block on this recorder.
            std::lock_guard<std::mutex> g(mu);
            ++netBroken;
        }
        // The login is stopped before the notify object hears of the loss. With NotifyRecorder
        // installed, one loss is therefore counted in both recorders.
        GetLogin()->Stop();
        if (IIMNotify* n = GetIMNotify()) n->OnNetworkBorken();
    }
    void asGetUinListOK(bool received, const std::vector<uint64_t>& b, const std::vector<uint64_t>& gr,
                        bool large) override {
        std::lock_guard<std::mutex> g(mu);
        uinLists.push_back({received, b, gr, large});
    }
    std::vector<uint16_t> Statuses() {
        std::lock_guard<std::mutex> g(mu);
        return statuses;
    }
    std::vector<UinList> UinLists() {
        std::lock_guard<std::mutex> g(mu);
        return uinLists;
    }
    size_t LoginOKCount() {
        std::lock_guard<std::mutex> g(mu);
        return loginOK.size();
    }
    int NetBroken() {
        std::lock_guard<std::mutex> g(mu);
        return netBroken;
    }

private:
    std::mutex mu;
    std::vector<uint32_t> loginOK;
    std::vector<uint16_t> statuses;
    std::vector<UinList> uinLists;
    int netBroken = 0;
};

// The acknowledgement of a system message: from, to, sequence, server value.
struct SysMsgAck : tag_pt_cs_rq {
    uint8_t head[16] = {};
};
class SysMsgAckCodec : public CCmdCodecBase<SysMsgAck, tag_pt_cs_svrpush> {
protected:
    // Writes the 16 bytes unchanged: they were copied from the push still in wire order, so no
    // byte swapping is needed.
    bool EncodeBody() override { return m_pWriter->AddBuf(m_pRq->head, 16); }
};

// Stands in for the message centre: decodes pushes 23 and 206, acknowledges
// them and hands sub-command 48 to the sign-in component.
class SysMsgDispatcher : public IServerPushMsgSink {
public:
    void OnServerPushMsg(uint16_t cmd, tag_pt_cs_svrpush* push, tag_pt_cs_rq** reply, IZRCmdCodec** codec) override {
        *reply = nullptr;
        *codec = nullptr;
        // Twenty bytes cover the 16 echoed in the acknowledgement and the type at offsets 18 and
        // 19. A push that is shorter or has another command leaves reply and codec null.
        if ((cmd != 23 && cmd != 206) || !push || push->bufBody.dwLen < 20) return;
        const uint8_t* p = push->bufBody.pData;
        // Handed over through reply, and no pointer to it is kept here. The codec, in contrast, is
        // a member, so this dispatcher must outlive its use.
        auto* ack = new SysMsgAck();
        ack->wCmd = cmd;
        ack->dwInterval = 1000;
        ack->cTryTimes = 1;
        std::memcpy(ack->head, p, 16);
        *reply = ack;
        *codec = &m_ackCodec;
        // High byte first: 0x00 followed by 0x30 gives 48.
        auto be16 = [&](size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); };
        tag_pt_sysmsg_rs* msg = tag_pt_sysmsg_rs::CreateInstance();
        msg->wMsgType = be16(18);
        // The extension length sits at offsets 22 and 23 and is read only when the body reaches
        // that far. In a 40-byte body with an extension of 4, the payload starts at 28 and has 12
        // bytes; a 22-byte body has none.
        const uint32_t ext = push->bufBody.dwLen >= 24 ? be16(22) : 0;
        const uint32_t at = 24 + ext;
        if (at < push->bufBody.dwLen) msg->bufPayload.Assign(p + at, int(push->bufBody.dwLen - at));
        // Other message types are acknowledged too, but go no further.
        if (msg->wMsgType == SYSMSG_SERVER_KICKOUT) GetLogin()->OnSysMsg(msg->wMsgType, msg);
        msg->UnlockRelease();
    }

private:
    SysMsgAckCodec m_ackCodec;
};

class SignInFixture : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The block closes the stream, so the accounts are on disk before the service is
            // started with that path.
            std::ofstream f(dir.File("accounts.txt"));
            f << AccountsFile();
        }
        svc = StartService();
        ASSERT_TRUE(svc);
        // The port is known only once the service runs, and the list must be in the folder before
        // Initialize is given it.
        WriteServerList({svc->CsTcpPort()});
        // The fallback round would go to the listed server again: none is armed.
        SetFallbackServer("127.0.0.1", svc->CsTcpPort(), svc->CsTcpPort());
        testsupport::EnsureCoreThread();
        bool ok = false;
        RunOnCore([&] {
            ok = GetInfoCenter()->Initialize(dir.path().c_str());
            SetIMNotify(&notify);
            SetSessionEvents(&events);
            GetCSProcessor()->SetPushHandler(&pushes);
            GetLogin();
        });
        // Checked out here because a failing ASSERT returns only from the function it stands in;
        // inside the lambda, SetUp would carry on.
        ASSERT_TRUE(ok);
    }

    void TearDown() override {
        // The recorders are detached before Stop, so nothing it raises reaches them. All of this
        // happens before the fixture's members, to which the engine holds raw pointers, are
        // destroyed.
        RunOnCore([] {
            SetSessionEvents(nullptr);
            SetIMNotify(nullptr);
            GetLogin()->Stop();
            GetCSProcessor()->SetPushHandler(nullptr);
        });
    }

    // Returns null on failure, since ASSERT can't be used in a function that returns a value; the
    // caller has to check.
    std::unique_ptr<testsupport::LocalSvcProcess> StartService() {
        auto p = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + dir.File("accounts.txt")});
        if (!p->Start()) return nullptr;
        return p;
    }

    // Replaces the whole file. Each port takes three lines, so two ports give six; an empty vector
    // leaves an empty file.
    void WriteServerList(const std::vector<uint16_t>& ports) {
        std::ofstream f(dir.File("IPConfig.cfg"));
        for (uint16_t port : ports) f << "127.0.0.1\n" << port << "\n6\n";
    }

    // Starts a sign-in on the core thread and waits for its result.
    LoginResult SignIn(const std::string& account, const std::string& password, uint32_t type = PWD_TEXT,
                       uint16_t status = ESTATUS_ONLINE) {
        // Counted before Login is called, so a result that arrives at once still counts as new.
        const size_t before = notify.ResultCount();
        RunOnCore([&] {
            GetLogin()->Login(tag_st_stru16(account.c_str(), -1), tag_st_stru16(password.c_str(), -1), type,
                              status, 0);
        });
        if (!WaitUntil([&] { return notify.ResultCount() > before; })) return {0xFFFFFFFFu, "no result"};
        return notify.Last();
    }

    // Waits for the next result of a sign-in started otherwise.
    LoginResult NextResult(size_t before) {
        if (!WaitUntil([&] { return notify.ResultCount() > before; })) return {0xFFFFFFFFu, "no result"};
        return notify.Last();
    }

    // Moves the manual clock in steps, letting the core thread run its timers.
    void Advance(uint32_t ms, uint32_t step = 1000) {
        // Advance(2500) moves by 1000, 1000 and 500, so timers due early run before the clock goes
        // further. The step must not be 0, or the loop wouldn't end.
        for (uint32_t done = 0; done < ms; done += step) {
            clock->Advance(std::min(step, ms - done));
            CIMCore::Wake();
            LetCorePass();
        }
    }

    int Received(uint16_t cmd) { return svc->Count("cs received " + std::to_string(cmd)); }
    // Here n is compared with the full count from Received, not with the growth since this call.
    bool WaitReceived(uint16_t cmd, int n) {
        return WaitUntil([&] { return Received(cmd) >= n; });
    }
    bool Control(const std::string& line) { return svc->Ok(line); }

    // A value read on the core thread.
    template <class F>
    auto OnCore(F f) {
        // Needs a result type that can be default-constructed and assigned, so f can't return void
        // or a reference.
        decltype(f()) v{};
        RunOnCore([&] { v = f(); });
        return v;
    }
    // No keep-alive is waiting for its answer any more.
    bool WaitHelloAnswered() {
        return WaitUntil([&] { return OnCore([] { return !GetCSProcessor()->IsSending(0x805); }); });
    }

    CLogin::EState State() {
        CLogin::EState s = CLogin::kIdle;
        RunOnCore([&] { s = GetLogin()->GetState(); });
        return s;
    }

    // Members are destroyed in reverse order: the recorders first, then the service, then the
    // folder holding its accounts file, and the manual clock last.
    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::LocalSvcProcess> svc;
    NotifyRecorder notify;
    EventRecorder events;
    SysMsgDispatcher pushes;
};

}  // namespace signin_test
