// The reconnect manager and the usage reports with the real engine signed in
// to the loopback service. A small stand-in of the main window does what the
// main window does with them: a lost network starts the count-down, the
// count-down's request signs in again, the result pauses the manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/frontobj.h"
#include "engine/signin/login.h"
#include "engine/signin/serverlist.h"
#include "platform/baselib/network.h"
#include "platform/baselib/stringbundle.h"
#include "platform/ui/app.h"
#include "shell/services/ReconnectMgr.h"
#include "shell/services/UsageReport.h"
#include "shell/services/UtilMisc.h"
#include "tests/shell/services/svc_testing.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"
#include "tests/support/quiet_notify.h"

namespace {

// Signs the real engine in to a service process on the loopback address, then checks two things
// against that service: recovery from a lost connection and delivery of usage reports. The fixture
// starts the service, points the engine's server settings at it and registers a shell object for
// the notifications. A lost network travels from the engine to the shell and on to the reconnect
// manager, whose request comes back through the sink and makes the engine sign in again. The tests
// run on a manual clock, so seconds pass only when a test advances them, while the network traffic
// is real and is waited for with RunUntil.
constexpr uint64_t kUin = 10001;

// The same text goes into the service's account file and into Login, so both sides hold one form
// of the password.
std::string Md5Hex(const char16_t* s) { return ZRUtf16ToUtf8(HashPassword(s).Str()); }

// Writes two lower-case digits per byte, high half first, so 0x3C gives "3c". The text is compared
// with the service's answer, so case and order matter.
std::string Hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The main window's part: the engine's notifications on the UI thread.
class Shell : public testsupport::QuietNotify {
public:
    // Records each result, but passes it to the manager only between a lost network and the next
    // success. The first sign-in of a test therefore never touches the manager. Any nonzero code
    // becomes Pause(1).
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override {
        results.push_back(code);
        if (reconnect && reLogining) {
            // Success ends the count-down for good; a failure lets it go on.
            reconnect->Pause(code == 0 ? 0 : 1);
            // Cleared on success only, so that after a failure the result of the next attempt
            // still reaches the manager.
            if (code == 0) reLogining = false;
        }
        return true;
    }
    bool OnNetworkBorken() override {
        ++broken;
        reLogining = true;
        if (reconnect) reconnect->Start();
        return true;
    }
    bool OnSendCSCmdResult(uint16_t cmd, uint32_t caller, const tag_st_buf&, const tag_st_buf*, uint8_t result) override {
        if (cmd == 185) rawResults.push_back(result);
        return true;
    }
    // Only 0 asks for a sign-in; other values are accepted and ignored. The result arrives later
    // through OnLoginResult.
    HRESULT OnReconnectMessage(uint32_t, uint32_t b) {
        if (b == 0) {
            ++reLogins;
            GetZRIMEngine()->ReLogin();
        }
        return S_OK;
    }

    // Not owned. It stays null until a test sets it, and the notifications work without it.
    CZRReconnectMgr* reconnect = nullptr;
    bool reLogining = false;
    int broken = 0;
    int reLogins = 0;
    std::vector<uint32_t> results;
    std::vector<uint8_t> rawResults;
};

class ShellSvcLive : public ::testing::Test {
protected:
    void SetUp() override {
        ui::InitOptions o;
        o.useSdl = false;
        ASSERT_TRUE(ui::Init(o));
        ui::UseSkinFolder(CAMVALE_SKIN_DIR);
        ZRStringBundle::SetFolder(std::string(CAMVALE_SKIN_DIR) + "/strings");
        // Reported as up and unchanged, whatever the machine's own network does, so a count-down
        // that reaches zero really asks for a sign-in.
        Network_SetTestOverride(true, false);
        {
            // The inner block closes the file, and so writes it out, before the service is started
            // with its path.
            std::ofstream f(m_dir.File("accounts.txt"));
            f << "secret 0102030405060708090a0b0c0d0e0f10\n";
            f << "account 10001 " << Md5Hex(u"secret1") << " alice\n";
        }
        m_svc = std::make_unique<testsupport::LocalSvcProcess>(
            std::vector<std::string>{"--accounts=" + m_dir.File("accounts.txt")});
        // No port is passed on the command line, so the port is read from the service after it has
        // started.
        ASSERT_TRUE(m_svc->Start());
        tag_server_entry table[2] = {MakeServerEntry("127.0.0.1", m_svc->CsTcpPort(), 6), MakeServerEntry("", 0, 0)};
        SetBuiltinServerList(table);
        // The built-in list and the fallback both lead to the loopback service, and both are set
        // before the engine is initialized.
        SetFallbackServer("127.0.0.1", m_svc->CsTcpPort(), m_svc->CsTcpPort());
        const std::u16string folder = ZRUtf8ToUtf16(m_dir.path());
        ASSERT_TRUE(GetZRIMEngine()->Initialize(tag_st_stru16(folder.c_str(), -1), &m_shell));
    }
    // Login is stopped on the core first, then the core and the UI queue get a turn while m_shell
    // is still registered. The engine lets go of m_shell before the manager is released, because
    // m_shell.reconnect still points to that manager.
    void TearDown() override {
        testsupport::RunOnCore([] { GetLogin()->Stop(); });
        testsupport::LetCorePass();
        svctest::Pump();
        GetZRIMEngineObject()->ReleaseShellNotify(&m_shell);
        if (m_mgr) {
            m_mgr->SetSink(nullptr);
            m_mgr->Release();
        }
        ZRTimer::Reset();
        Network_ClearTestOverride();
        ui::Shutdown();
    }
    void SignIn() {
        // Waiting for the list to grow past this size keeps an earlier result from being taken for
        // the new one.
        const size_t before = m_shell.results.size();
        ASSERT_TRUE(GetZRIMEngine()->Login(tag_st_stru16(u"10001", -1),
                                          tag_st_stru16(ZRUtf8ToUtf16(Md5Hex(u"secret1")).c_str(), -1), 1, 10, 1));
        ASSERT_TRUE(svctest::RunUntil([&] { return m_shell.results.size() > before; }));
        ASSERT_EQ(m_shell.results.back(), 0u);
    }
    // Adds up both commands, so a total of 1 means one sign-in attempt, whichever of the two was
    // used.
    int SignInsSeen(testsupport::LocalSvcProcess& svc) {
        return svc.Count("cs received 2051") + svc.Count("cs received 2052");
    }

    // Declared first, so it is constructed before the other members and destroyed after them. In
    // the same way m_shell outlives m_sink, which holds its address.
    testsupport::ScopedManualClock m_clock;
    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::LocalSvcProcess> m_svc;
    Shell m_shell;
    CComSinkPtr<CReconnectCallBack<Shell>> m_sink{&m_shell};
    CZRReconnectMgr* m_mgr = nullptr;
};

TEST_F(ShellSvcLive, AfterTheServiceIsBackTheProgramSignsInByItselfOnce) {
    SignIn();
    IReconnectMgr* mgr = nullptr;
    ASSERT_EQ(CreateReconnectMgr(&mgr), S_OK);
    m_mgr = static_cast<CZRReconnectMgr*>(mgr);
    m_sink->m_pfnOnReconnectMessage = &Shell::OnReconnectMessage;
    m_mgr->SetSink(m_sink.Get());
    m_shell.reconnect = m_mgr;

    // The service goes away while signed in.
    const uint16_t tcp = m_svc->CsTcpPort(), udp = m_svc->CsUdpPort();
    // The process is killed before Stop is called, so the connection breaks without an orderly
    // end. Its ports were read beforehand because the engine's server table keeps naming the TCP
    // port.
    ASSERT_EQ(::kill(m_svc->Pid(), SIGKILL), 0);
    m_svc->Stop();
    ASSERT_TRUE(svctest::RunUntil([&] { return m_shell.broken == 1; }));
    EXPECT_EQ(m_mgr->GetDetailText().find(u"00:20") != std::u16string::npos, true);

    // The tip counts down on the clock.
    ASSERT_TRUE(svctest::AdvanceSeconds(*m_clock, 10));
    // Ten of the twenty seconds are gone, so the tip must show 00:10 with no sign-in asked for
    // yet.
    ASSERT_NE(m_mgr->GetTipWindow(), nullptr);
    const std::u16string detail = m_mgr->GetTipWindow()->FindChild("Detail")->text();
    EXPECT_NE(detail.find(u"00:10"), std::u16string::npos) << ZRUtf16ToUtf8(detail);
    EXPECT_EQ(m_shell.reLogins, 0);

    // The service comes back on its ports; at zero the program signs in once.
    testsupport::LocalSvcProcess again(
        {"--accounts=" + m_dir.File("accounts.txt"), "--cs-tcp=" + std::to_string(tcp), "--cs-udp=" + std::to_string(udp)});
    ASSERT_TRUE(again.Start());
    // 10 + 9 seconds leave one on the count, so the service is back before the first attempt and
    // nothing has been asked for.
    ASSERT_TRUE(svctest::AdvanceSeconds(*m_clock, 9));
    EXPECT_EQ(m_shell.reLogins, 0);
    // Taken before the last second, since the result may arrive while the clock is being advanced.
    const size_t before = m_shell.results.size();
    ASSERT_TRUE(svctest::AdvanceSeconds(*m_clock, 1));
    EXPECT_EQ(m_shell.reLogins, 1);
    ASSERT_TRUE(svctest::RunUntil([&] { return m_shell.results.size() > before; }));
    EXPECT_EQ(m_shell.results.back(), 0u);
    EXPECT_TRUE(m_mgr->IsStopped());
    EXPECT_FALSE(m_shell.reLogining);
    EXPECT_EQ(again.Count("signin online 10001"), 1);
    EXPECT_EQ(SignInsSeen(again), 1);

    // No second sign-in comes later.
    ASSERT_TRUE(svctest::AdvanceSeconds(*m_clock, 90));
    // Lets work still waiting on the core and in the UI queue finish, so that a late second
    // sign-in would show in the counts. The 90 seconds before it outlast the one-minute wait a
    // running manager would use next.
    testsupport::LetCorePass();
    svctest::Pump();
    EXPECT_EQ(m_shell.reLogins, 1);
    EXPECT_EQ(SignInsSeen(again), 1);
    EXPECT_EQ(again.Count("signin online 10001"), 1);
    // The second service is local to this test and ends before TearDown, so login is stopped while
    // it still runs.
    testsupport::RunOnCore([] { GetLogin()->Stop(); });
    again.Stop();
}

TEST_F(ShellSvcLive, AUsageReportReachesTheServiceWithItsChecksum) {
    SignIn();
    CUsageReport table;
    // The same id reported twice gives one item, so these three calls make a payload of two items.
    table.DataReport(0x03000003, 0);
    table.DataReport(0x03000003, 0);
    table.DataReport(0x91000008, 1530);
    const std::vector<uint8_t> payload = table.SumReport(CUsageReport::kTypeTimed);
    ASSERT_EQ(payload.size(), 2 * CUsageReport::kItemSize);
    ASSERT_TRUE(SendUsageReport(GetZRIMEngine(), payload, CUsageReport::kTypeTimed));
    ASSERT_TRUE(svctest::RunUntil([&] { return m_svc->Count("selfinfo reports") == 1; }));
    // The 20 is the payload's length in bytes: two items of ten.
    EXPECT_EQ(m_svc->Command("selfinfo reports"), "ok 1 18:0:20:ok") << "the CRC-32 checked there";
    EXPECT_EQ(m_svc->Command("selfinfo report last"), "ok " + Hex(payload));

    // A body whose checksum does not match is refused by the service.
    std::vector<uint8_t> body = {18, 0, 0, 0, uint8_t(payload.size())};
    body.insert(body.end(), payload.begin(), payload.end());
    // The checksum covers the five leading bytes and the payload. Flipping its lowest bit makes it
    // wrong whatever its value.
    const uint32_t bad = CRC32_Update(0, body.data(), long(body.size())) ^ 1;
    // Appends the high byte first: 0x11223344 goes out as 11 22 33 44.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(uint8_t(bad >> shift));
    tag_st_buf raw;
    ASSERT_TRUE(raw.Assign(body.data(), int(body.size())));
    // Sent as a raw command, since SendUsageReport takes only the payload and leaves no way to
    // pass a wrong checksum.
    ASSERT_TRUE(GetZRIMEngine()->SendCSCmd(185, 7, raw, 0));
    ASSERT_TRUE(svctest::RunUntil([&] { return m_svc->Count("selfinfo reports") == 2; }));
    // The refused report is still listed, marked bad, which is why the wait above can count to
    // two.
    EXPECT_EQ(m_svc->Command("selfinfo reports"), "ok 2 18:0:20:ok 18:0:20:bad");

    // Nothing to send, nothing sent.
    EXPECT_FALSE(SendUsageReport(GetZRIMEngine(), table.SumReport(CUsageReport::kTypeTimed), 0));
}

}  // namespace
