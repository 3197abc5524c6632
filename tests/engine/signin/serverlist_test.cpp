/*
 * Checks how sign-in gathers its candidate servers, from a text file or a built-in table, and how
 * a race of pings picks one of them. The first tests call the parsing and settings functions
 * directly, then the candidate list is exercised without listeners, and the last group races it
 * against local listener processes. In a race, CMutilPing sends the pings, a sink finds the
 * processor of each outcome and hands the result back, and the test waits on the sink's counters.
 * The list is used on the core thread, and its timers follow a manual clock. Built-in and fallback
 * servers are global settings, so tests that replace them restore the defaults.
 */
#include "engine/signin/serverlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/core/components.h"
#include "engine/core/identity.h"
#include "engine/net/csprocessor.h"
#include "engine/signin/signin_codecs.h"
#include "tests/support/core_calls.h"
#include "tests/support/localsvc_process.h"
#include "tests/support/testsupport.h"

namespace {

using testsupport::LocalSvcProcess;
using testsupport::RunOnCore;
using testsupport::WaitUntil;

// ---- "IPConfig.cfg" ----

struct CfgCase {
    const char* name;
    std::string text;
    std::vector<tag_ipconfig_entry> want;
};

void PrintTo(const CfgCase& c, std::ostream* os) { *os << c.name; }

class IPConfigFile : public ::testing::TestWithParam<CfgCase> {};

TEST_P(IPConfigFile, RecordsOfThreeLines) {
    const CfgCase& c = GetParam();
    testsupport::TempDir dir;
    std::string path = dir.File(kIPConfigFileName);
    // Binary mode keeps the carriage returns of the cases as written. The stream is a temporary,
    // so the file is flushed and closed before it is read back.
    std::ofstream(path, std::ios::binary) << c.text;
    std::vector<tag_ipconfig_entry> got;
    // Success means that the file opened: cases without one usable record expect true as well.
    ASSERT_TRUE(ReadIPConfigFile(path.c_str(), got));
    // Stops here on a different count, since the loop below indexes the expected list by the size
    // of the result.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].strHost, c.want[i].strHost) << i;
        EXPECT_EQ(got[i].wPort, c.want[i].wPort) << i;
        EXPECT_EQ(got[i].dwProtocol, c.want[i].dwProtocol) << i;
    }
}

// A record is host, port and protocol on three lines. It is kept when the host has at least 7
// characters, the port lies in 1 to 65535 and the protocol is 6 or 17. Numbers may start with
// blanks, may be hexadecimal (0x1F40 is 8000) and end at the first character that does not belong
// to them. A rejected record still uses up its three lines, so the reader stays in step: after
// "bad", 2, 6 the next host is "three.example".
INSTANTIATE_TEST_SUITE_P(
    Files, IPConfigFile,
    ::testing::Values(
        CfgCase{"one", "cs1.example.org\n8000\n6\n", {{"cs1.example.org", 8000, 6}}},
        CfgCase{"windowsLineEnds", "cs1.example.org\r\n8000\r\n17\r\n", {{"cs1.example.org", 8000, 17}}},
        // Six characters once the carriage return is gone: too short.
        CfgCase{"shortHostBeforeCarriageReturn", "abcdef\r\n80\r\n6\r\nabcdefg\r\n81\r\n6\r\n", {{"abcdefg", 81, 6}}},
        CfgCase{"hostOfSixSkipped", "a.b.cd\n80\n6\na.b.cde\n80\n6\n", {{"a.b.cde", 80, 6}}},
        CfgCase{"protocolFiveSkipped", "host.example\n80\n5\nhost.example\n81\n17\n", {{"host.example", 81, 17}}},
        CfgCase{"hexPort", "host.example\n0x1F40\n6\n", {{"host.example", 8000, 6}}},
        CfgCase{"portEndsAtTheFirstOtherCharacter", "host.example\n8000 # main\n6 tcp\n", {{"host.example", 8000, 6}}},
        CfgCase{"blanksBeforeNumbers", "host.example\n  443\n\t6\n", {{"host.example", 443, 6}}},
        CfgCase{"portZeroSkipped", "host.example\n0\n6\n", {}},
        CfgCase{"portTooLargeSkipped", "host.example\n70000\n6\n", {}},
        CfgCase{"portNotANumberSkipped", "host.example\nhttp\n6\n", {}},
        CfgCase{"hugeNumberSkipped", "host.example\n99999999999999999999\n6\n", {}},
        CfgCase{"noFinalLineEnd", "host.example\n443\n6", {{"host.example", 443, 6}}},
        CfgCase{"incompleteRecordIgnored", "host.example\n443\n6\nother.example\n80\n", {{"host.example", 443, 6}}},
        CfgCase{"empty", "", {}},
        CfgCase{"badRecordBetweenGoodOnes", "one.example\n1\n6\nbad\n2\n6\nthree.example\n3\n17\n",
                {{"one.example", 1, 6}, {"three.example", 3, 17}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IPConfigFile, MissingFileDoesNotOpen) {
    testsupport::TempDir dir;
    std::vector<tag_ipconfig_entry> got;
    // Unlike an empty file, which opens and gives no records, a missing one reports false;
    // LoadServers tells its two sources apart the same way.
    EXPECT_FALSE(ReadIPConfigFile(dir.File("none.cfg").c_str(), got));
}

// ---- settings ----

TEST(ServerSettings, DefaultsPointAtDocumentationAddresses) {
    std::vector<tag_server_entry> list = GetBuiltinServerList();
    ASSERT_EQ(list.size(), 4u);
    for (const tag_server_entry& e : list) {
        std::string host = e.szHost;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(host.rfind("192.0.2.", 0), 0u) << host;  // TEST-NET-1
        EXPECT_EQ(e.dwProtocol, 6u);
    }
    tag_fallback_server fb = GetFallbackServer();
    EXPECT_EQ(std::string(fb.szAddr).rfind("198.51.100.", 0), 0u);  // TEST-NET-2
    EXPECT_EQ(fb.wPort1, 80);
    EXPECT_EQ(fb.wPort2, 443);

    // The table is passed without a length, so an entry with no host marks its end. The third
    // entry lies behind that mark and must not be counted.
    tag_server_entry table[] = {MakeServerEntry("127.0.0.1", 7000, 17), MakeServerEntry("", 0, 0),
                                MakeServerEntry("after.end", 1, 6)};
    SetBuiltinServerList(table);
    ASSERT_EQ(GetBuiltinServerList().size(), 1u);
    EXPECT_EQ(GetBuiltinServerList()[0].wPort, 7000);
    // Null brings the four defaults back, which the tests that follow rely on.
    SetBuiltinServerList(nullptr);
    EXPECT_EQ(GetBuiltinServerList().size(), 4u);
    // The host field holds at most 19 characters.
    EXPECT_EQ(std::string(MakeServerEntry("a-very-long-host-name.example", 1, 6).szHost), "a-very-long-host-na");
}

// ---- the candidate list ----

class NullSink : public IZRNetSendSink {
public:
    // Stands in where a list needs a sink but no outcome is expected.
    int OnReply(tag_pt_cs_rs*, tag_pt_cs_rq*) override { return 0; }
    int OnTimeOut(tag_pt_cs_rq*) override { return 0; }
};

TEST(CandidateList, AddServerRefusesRepeatsAndUnusableServers) {
    testsupport::ScopedManualClock clock;
    CSLPingCodec codec;
    NullSink sink;
    RunOnCore([&] {
        // The list lives and dies inside the call, and so on the core thread. Codec and sink are
        // declared outside it because they have to outlive the list.
        CWeakFinal<CMutilPing> mp(&codec, &sink);
        EXPECT_TRUE(mp.AddServer(str_utf16("cs.example.org"), 80, 6));
        // A repeat is the same host, port and protocol together; the next two calls change one of
        // them each and are accepted.
        EXPECT_FALSE(mp.AddServer(str_utf16("cs.example.org"), 80, 6));
        EXPECT_TRUE(mp.AddServer(str_utf16("cs.example.org"), 80, 17));
        EXPECT_TRUE(mp.AddServer(str_utf16("cs.example.org"), 443, 6));
        EXPECT_FALSE(mp.AddServer(str_utf16(""), 80, 6));
        EXPECT_FALSE(mp.AddServer(str_utf16("cs.example.org"), 0, 6));
        EXPECT_FALSE(mp.AddServer(str_utf16("cs.example.org"), 80, 5));
        // A host the processor would cut short is refused rather than cut.
        std::string longHost(50, 'h');
        EXPECT_FALSE(mp.AddServer(str_utf16(longHost.c_str()), 80, 6));
        EXPECT_TRUE(mp.AddServer(str_utf16(std::string(49, 'h').c_str()), 80, 6));
        // Accepted are port 80 with protocol 6, port 80 with 17, port 443 with 6 and the host of
        // 49 characters.
        EXPECT_EQ(mp.GetServerCount(), 4u);
        // The mask is the protocol numbers combined bit by bit: 6 is 00110 and 17 is 10001, which
        // share no bit and give 23.
        EXPECT_EQ(mp.GetProtocolMask(), 6u | 17u);
    });
}

TEST(CandidateList, MakeRandomReordersTheSameServers) {
    testsupport::ScopedManualClock clock;
    CSLPingCodec codec;
    NullSink sink;
    RunOnCore([&] {
        CWeakFinal<CMutilPing> mp(&codec, &sink);
        // The ports differ because equal entries would be refused as repeats, leaving fewer to
        // shuffle.
        for (uint16_t port = 1; port <= 12; ++port) mp.AddServer(str_utf16("192.0.2.99"), port, 6);
        std::vector<CZRCSProcessor*> first;
        for (size_t i = 0; i < mp.GetServerCount(); ++i) first.push_back(mp.GetServerAt(i));
        bool moved = false;
        for (int round = 0; round < 8; ++round) {
            mp.MakeRandom();
            std::vector<CZRCSProcessor*> now;
            for (size_t i = 0; i < mp.GetServerCount(); ++i) now.push_back(mp.GetServerAt(i));
            // Pointers are compared, so the shuffle has to move the existing processors and may
            // not rebuild, lose or double one.
            EXPECT_EQ(std::set<CZRCSProcessor*>(now.begin(), now.end()),
                      std::set<CZRCSProcessor*>(first.begin(), first.end()));
            // A shuffle can give the first order back by chance, so one difference within eight
            // rounds is enough.
            moved = moved || now != first;
        }
        EXPECT_TRUE(moved);
    });
}

TEST(CandidateList, FileInTheBaseFolderOrTheBuiltInList) {
    testsupport::ScopedManualClock clock;
    testsupport::TempDir dir;
    CSLPingCodec codec;
    NullSink sink;
    tag_server_entry table[] = {MakeServerEntry("127.0.0.1", 7001, 6), MakeServerEntry("127.0.0.1", 7002, 1),
                                MakeServerEntry("127.0.0.1", 7003, 17), MakeServerEntry("", 0, 0)};
    SetBuiltinServerList(table);
    SetGlobalPathStr(dir.path().c_str());
    RunOnCore([&] {
        CWeakFinal<CMutilPing> mp(&codec, &sink);
        // False names the source, not a failure: the list is filled all the same.
        EXPECT_FALSE(mp.LoadServers());  // no file: the built-in list, protocols 6 and 17 only
        EXPECT_EQ(mp.GetServerCount(), 2u);
    });
    // The records mix both kinds of line end, and the second repeats the first exactly, so three
    // records leave two servers.
    std::ofstream(dir.File(kIPConfigFileName), std::ios::binary)
        << "cs.example.org\r\n8000\r\n6\r\ncs.example.org\r\n8000\r\n6\r\nudp.example.org\n9000\n17\n";
    RunOnCore([&] {
        CWeakFinal<CMutilPing> mp(&codec, &sink);
        EXPECT_TRUE(mp.LoadServers());
        EXPECT_EQ(mp.GetServerCount(), 2u);  // the repeated record counts once
        EXPECT_EQ(mp.GetProtocolMask(), 6u | 17u);
    });
    SetBuiltinServerList(nullptr);
}

// A port in the redirect is used whatever the type says. Without one, type 1 means 443 and type 0
// means 8000, while type 2 yields no port and the call fails.
TEST(CandidateList, RedirectPortFromTheConnectType) {
    struct {
        uint16_t port, type;
        bool ok;
        uint16_t want;
    } cases[] = {{8443, 7, true, 8443}, {0, 1, true, 443}, {0, 0, true, 8000}, {0, 2, false, 0}};
    for (auto& c : cases) {
        uint16_t out = 0;
        EXPECT_EQ(CMutilPing::RedirectPort(c.port, c.type, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.want);
        }
    }
}

TEST(CandidateList, EmptyListSendsNothingAndSaysSo) {
    testsupport::ScopedManualClock clock;
    CSLPingCodec codec;
    NullSink sink;
    RunOnCore([&] {
        CWeakFinal<CMutilPing> mp(&codec, &sink);
        // The fallback servers do not stand in for an empty list: the start fails and no timer is
        // left to bring them in.
        EXPECT_FALSE(mp.StartPing(10001, 17));
        EXPECT_FALSE(mp.IsRoundArmed());
    });
}

// ---- the race against loopback listeners ----

// Plays sign-in's part for ping replies: success installs, a redirect re-pings,
// anything else is a failure.
class PingSink : public IZRNetSendSink {
public:
    // Set before the round starts and cleared together with the list's deletion, both on the core
    // thread. While it is null, an outcome counts as a stray.
    CMutilPing* mp = nullptr;
    // Atomic because the core thread counts while the test thread polls. The plain members below
    // are written before their counter goes up, so a test may read them once it has seen the
    // count.
    std::atomic<int> wins{0}, failures{0}, allFailed{0}, redirects{0}, strays{0}, timeOuts{0};
    CZRCSProcessor* winner = nullptr;
    std::string lastText;
    std::vector<uint16_t> clientPorts;

    int OnReply(tag_pt_cs_rs* pRs, tag_pt_cs_rq* pRq) override {
        auto* rs = dynamic_cast<stateLessPingRs*>(pRs);
        auto* ping = dynamic_cast<st_ping*>(pRq);
        // The user value of a request leads back to the processor that sent it. The lookup fails
        // once that processor has left the list.
        CZRCSProcessor* p = mp ? mp->FindProcessor(pRq->m_u64UserValue) : nullptr;
        if (!rs || !ping || !p) {
            ++strays;
            return 0;
        }
        bool allFail = false;
        if (rs->cResult == 0) {
            clientPorts.push_back(rs->wClientPort);
            // Success makes this processor the current one and empties the list, so the pointer is
            // kept for the test to compare.
            mp->OnPingResut(p, true, allFail);
            winner = p;
            ++wins;
        } else if (rs->cResult == 1) {
            ++redirects;
            uint16_t port = 0;
            // The order matters: Redirect is tried only with a settled port. It gets the original
            // request, so the new server is asked with the same ping.
            if (!CMutilPing::RedirectPort(rs->wRedirectPort, rs->wConnectType, port) ||
                !mp->Redirect(p, ping, rs->dwRedirectIP, port)) {
                // Redirect reports a failure itself through a later time-out.
            }
        } else {
            // Counted before the result is passed on, so a test that sees the final failure also
            // sees each single one.
            ++failures;
            // The flag comes back true only when no server is left to answer and no further round
            // is due.
            mp->OnPingResut(p, false, allFail);
            if (allFail) {
                lastText = str_utf8(rs->strErrText).c_str();  // before the count the test waits for
                ++allFailed;
            }
        }
        return 0;
    }
    // Handles more than silence: a reply carrying the error flag and a redirect that cannot be
    // followed also end up here.
    int OnTimeOut(tag_pt_cs_rq* pRq) override {
        CZRCSProcessor* p = mp ? mp->FindProcessor(pRq->m_u64UserValue) : nullptr;
        if (!p) {
            ++strays;
            return 0;
        }
        ++timeOuts;
        bool allFail = false;
        mp->OnPingResut(p, false, allFail);
        if (allFail) ++allFailed;
        return 0;
    }
};

// All listeners share one host, so the port is what tells them apart.
uint16_t PortOf(CZRCSProcessor* p) {
    tag_st_str host;
    uint16_t port = 0;
    p->GetServer(host, port);
    return port;
}

class PingRace : public ::testing::Test {
protected:
    // The core thread has to run before a test hands it work. The fallback points at a spare
    // listener, so an unwanted fallback round would reach a process whose pings can be counted.
    void SetUp() override {
        testsupport::EnsureCoreThread();
        ASSERT_TRUE(spareStarted_);
        SetFallbackServer("127.0.0.1", spare_.CsTcpPort(), spare_.CsUdpPort());
    }
    void TearDown() override {
        // Deleting on the core thread keeps a callback from running halfway through, and clearing
        // the sink's pointer in the same call leaves none that could use the deleted list. A test
        // that stopped before its race deletes null, which does nothing.
        RunOnCore([&] {
            delete mp_;
            mp_ = nullptr;
            sink_.mp = nullptr;
        });
        SetFallbackServer(nullptr);
    }

    LocalSvcProcess* Listener(const std::vector<std::string>& controls) {
        // Each process is held through its own pointer, so the address returned stays valid when
        // the vector grows.
        svcs_.push_back(std::make_unique<LocalSvcProcess>());
        LocalSvcProcess* s = svcs_.back().get();
        EXPECT_TRUE(s->Start());
        // Faults and delays are in place before the race starts, so the first ping already meets
        // them.
        for (const std::string& c : controls) EXPECT_TRUE(s->Ok(c)) << c;
        return s;
    }
    // Makes the race over the listeners (TCP, or UDP when asked) and starts it.
    bool Race(const std::vector<std::pair<LocalSvcProcess*, uint32_t>>& servers, uint32_t uin = 10001) {
        bool started = false;
        RunOnCore([&] {
            mp_ = new CWeakFinal<CMutilPing>(&codec_, &sink_);
            // Has to come before the start, or an early reply would find no list and count as a
            // stray.
            sink_.mp = mp_;
            for (auto& [s, proto] : servers)
                mp_->AddServer(str_utf16("127.0.0.1"), proto == 17 ? s->CsUdpPort() : s->CsTcpPort(), proto);
            started = mp_->StartPing(uin, 17);
        });
        return started;
    }
    // Counts pings the listener has read, which can lag behind those sent. That is why tests wait
    // for a count before they compare it.
    int Pings(LocalSvcProcess* s) { return s->Count("cs received 0x802"); }
    bool Armed() {
        bool armed = false;
        RunOnCore([&] { armed = mp_->IsRoundArmed(); });
        return armed;
    }
    // Moves the timers and then lets the core thread act on them. Answers from the listeners still
    // take real time and need a wait of their own.
    void Advance(uint32_t ms) {
        clock_->Advance(ms);
        testsupport::LetCorePass();
    }

    // Declared first, so the manual clock is there before the other members and goes after them.
    testsupport::ScopedManualClock clock_;
    // Stands at the fallback address unless a test moves it.
    LocalSvcProcess spare_;
    // Starts the process while the fixture is being built, so it must stay below the member it
    // uses. The result is checked in SetUp, where an assertion can stop the test.
    bool spareStarted_ = spare_.Start();
    CSLPingCodec codec_;
    PingSink sink_;
    CMutilPing* mp_ = nullptr;
    std::vector<std::unique_ptr<LocalSvcProcess>> svcs_;
};

TEST_F(PingRace, SlowWinnerBeatsSilentAndErroringServers) {
    LocalSvcProcess* silent = Listener({"cs fault silent 0x802"});
    LocalSvcProcess* refusing = Listener({"signin ping error 10 busy"});
    LocalSvcProcess* flagged = Listener({"cs fault error 0x802"});
    LocalSvcProcess* slow = Listener({"signin delay 0x802 1500"});
    ASSERT_TRUE(Race({{silent, 6}, {refusing, 6}, {flagged, 6}, {slow, 6}}));
    // All four pings leave at once; nothing waits for another server.
    ASSERT_TRUE(WaitUntil([&] { return Pings(silent) >= 1 && Pings(refusing) >= 1 && Pings(flagged) >= 1; }));
    ASSERT_EQ(Pings(silent), 1);
    ASSERT_EQ(Pings(refusing), 1);
    ASSERT_EQ(Pings(flagged), 1);
    // The refusing server's answer and the error flag come first; the slow answer wins after them.
    ASSERT_TRUE(WaitUntil([&] { return sink_.failures.load() >= 1 && sink_.timeOuts.load() >= 1; }));
    ASSERT_EQ(sink_.failures.load(), 1);
    ASSERT_EQ(sink_.timeOuts.load(), 1);
    EXPECT_EQ(sink_.wins.load(), 0);
    ASSERT_TRUE(WaitUntil([&] { return sink_.wins.load() >= 1; }));
    ASSERT_EQ(sink_.wins.load(), 1);
    EXPECT_EQ(sink_.allFailed.load(), 0);
    RunOnCore([&] {
        EXPECT_EQ(GetCSProcessor(), sink_.winner);
        EXPECT_EQ(PortOf(sink_.winner), slow->CsTcpPort());
        EXPECT_EQ(mp_->GetServerCount(), 0u);
        EXPECT_FALSE(mp_->IsRoundArmed());
    });
    // The losers' connections are gone, the winner's stays.
    EXPECT_TRUE(WaitUntil([&] { return silent->Count("cs conns") == 0; }));
    EXPECT_EQ(slow->Count("cs conns"), 1);
    // No fallback round after the decision.
    Advance(CMutilPing::kNextRoundMs);
    // Winning must cancel the timer: a full delay passes and the spare listener still has no ping.
    EXPECT_EQ(Pings(&spare_), 0);
    EXPECT_EQ(Pings(slow), 1);
}

TEST_F(PingRace, FirstSuccessWinsAndLateRepliesFindNoProcessor) {
    LocalSvcProcess* fast = Listener({});
    LocalSvcProcess* late = Listener({"signin delay 0x802 1000"});
    ASSERT_TRUE(Race({{late, 6}, {fast, 6}}));
    ASSERT_TRUE(WaitUntil([&] { return sink_.wins.load() >= 1; }));
    ASSERT_EQ(sink_.wins.load(), 1);
    // The win can come before the slower process has read its ping, so this waits even though the
    // race is decided.
    EXPECT_TRUE(WaitUntil([&] { return Pings(late) >= 1; }));
    EXPECT_EQ(Pings(late), 1);
    RunOnCore([&] { EXPECT_EQ(PortOf(GetCSProcessor()), fast->CsTcpPort()); });
    // The late answer goes to a connection that was closed with its processor.
    EXPECT_TRUE(WaitUntil([&] { return late->Count("cs conns") == 0; }));
    testsupport::LetCorePass();
    EXPECT_EQ(sink_.wins.load(), 1);
    // No stray means that the late answer never got as far as the sink.
    EXPECT_EQ(sink_.strays.load(), 0);
}

TEST_F(PingRace, RedirectSendsTheSamePingToTheSecondListener) {
    LocalSvcProcess* target = Listener({});
    LocalSvcProcess* redirecting =
        Listener({"signin ping redirect 127.0.0.1 " + std::to_string(target->CsTcpPort()) + " 1"});
    ASSERT_TRUE(Race({{redirecting, 6}}));
    ASSERT_TRUE(WaitUntil([&] { return sink_.wins.load() >= 1; }));
    ASSERT_EQ(sink_.wins.load(), 1);
    EXPECT_EQ(sink_.redirects.load(), 1);
    EXPECT_EQ(Pings(redirecting), 1);
    EXPECT_EQ(Pings(target), 1);
    RunOnCore([&] { EXPECT_EQ(PortOf(GetCSProcessor()), target->CsTcpPort()); });
    // The second listener saw the account of the round.
    EXPECT_EQ(target->Command("signin last 0x802").rfind("ok uin=10001 ", 0), 0u);
}

TEST_F(PingRace, EveryAnswerAFailureReportsAllFailedOnce) {
    LocalSvcProcess* a = Listener({"signin ping error 10 first"});
    LocalSvcProcess* b = Listener({"signin ping error 11 second"});
    // With the fallback entries listed already there is no later round.
    SetFallbackServer("127.0.0.1", a->CsTcpPort(), b->CsTcpPort());
    ASSERT_TRUE(Race({{a, 6}, {b, 6}}));
    EXPECT_FALSE(Armed());
    ASSERT_TRUE(WaitUntil([&] { return sink_.allFailed.load() >= 1; }));
    ASSERT_EQ(sink_.allFailed.load(), 1);
    EXPECT_EQ(sink_.failures.load(), 2);
    // The text kept is that of the last server to fail, and either one may be last.
    EXPECT_TRUE(sink_.lastText == "first" || sink_.lastText == "second") << sink_.lastText;
    // Nothing further arrives, even after the fallback delay.
    Advance(CMutilPing::kNextRoundMs * 2);
    EXPECT_EQ(sink_.allFailed.load(), 1);
    EXPECT_EQ(Pings(a), 1);
}

// The clock stands still until the test moves it, so the delay can be checked to the millisecond:
// nothing at one short of it, the round at the next.
TEST_F(PingRace, FallbackRoundOnTheTimerWins) {
    LocalSvcProcess* refusing = Listener({"signin ping error 12"});
    LocalSvcProcess* fallback = Listener({});
    // Silent on purpose, so that the other fallback entry is the only one that can win.
    LocalSvcProcess* fallbackSilent = Listener({"cs fault silent 0x802"});
    SetFallbackServer("127.0.0.1", fallback->CsTcpPort(), fallbackSilent->CsTcpPort());
    ASSERT_TRUE(Race({{refusing, 6}}));
    EXPECT_TRUE(Armed());
    ASSERT_TRUE(WaitUntil([&] { return sink_.failures.load() >= 1; }));
    ASSERT_EQ(sink_.failures.load(), 1);
    // The only listed server failed, but the fallback round is still to come.
    EXPECT_EQ(sink_.allFailed.load(), 0);
    EXPECT_EQ(Pings(fallback), 0);
    Advance(CMutilPing::kNextRoundMs - 1);
    EXPECT_EQ(Pings(fallback), 0);
    Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return sink_.wins.load() >= 1; }));
    ASSERT_EQ(sink_.wins.load(), 1);
    // The silent listener answers nothing: wait until it has read its ping.
    ASSERT_TRUE(WaitUntil([&] { return Pings(fallbackSilent) >= 1; }));
    EXPECT_EQ(Pings(fallbackSilent), 1);
    RunOnCore([&] { EXPECT_EQ(PortOf(GetCSProcessor()), fallback->CsTcpPort()); });
    EXPECT_EQ(sink_.allFailed.load(), 0);
}

TEST_F(PingRace, FallbackRoundFailingToo) {
    LocalSvcProcess* refusing = Listener({"signin ping error 12"});
    LocalSvcProcess* fb1 = Listener({"signin ping error 13"});
    LocalSvcProcess* fb2 = Listener({"cs fault error 0x802"});
    SetFallbackServer("127.0.0.1", fb1->CsTcpPort(), fb2->CsTcpPort());
    ASSERT_TRUE(Race({{refusing, 6}}));
    ASSERT_TRUE(WaitUntil([&] { return sink_.failures.load() >= 1; }));
    ASSERT_EQ(sink_.failures.load(), 1);
    Advance(CMutilPing::kNextRoundMs);
    ASSERT_TRUE(WaitUntil([&] { return sink_.allFailed.load() >= 1; }));
    ASSERT_EQ(sink_.allFailed.load(), 1);
    // The listed server and the first fallback answer with an error, and the second fallback's
    // error flag counts as a time-out: 2 + 1.
    EXPECT_EQ(sink_.failures.load() + sink_.timeOuts.load(), 3);
    // A third round would find the fallback entries listed: no timer, no ping.
    EXPECT_FALSE(Armed());
    Advance(CMutilPing::kNextRoundMs);
    EXPECT_EQ(Pings(fb1), 1);
    EXPECT_EQ(sink_.allFailed.load(), 1);
}

TEST_F(PingRace, SilentServersTimeOutOnTheManualClock) {
    LocalSvcProcess* silent = Listener({"cs fault silent 0x802"});
    // Both fallback entries are the listed server itself, so no later round can delay the final
    // report.
    SetFallbackServer("127.0.0.1", silent->CsTcpPort(), silent->CsTcpPort());
    ASSERT_TRUE(Race({{silent, 6}}));
    ASSERT_TRUE(WaitUntil([&] { return Pings(silent) >= 1; }));
    EXPECT_EQ(sink_.timeOuts.load(), 0);
    // Two tries eight seconds apart, then the time-out.
    for (int i = 0; i < 20 && sink_.allFailed.load() == 0; ++i) Advance(1000);
    ASSERT_TRUE(WaitUntil([&] { return sink_.allFailed.load() >= 1; }));
    ASSERT_EQ(sink_.allFailed.load(), 1);
    EXPECT_EQ(sink_.timeOuts.load(), 1);
    // The service counts what it has read: the second try may still be on its way.
    ASSERT_TRUE(WaitUntil([&] { return Pings(silent) >= 2; }));
    EXPECT_EQ(Pings(silent), 2);
}

TEST_F(PingRace, MixedListPingsUdpFirstThenTcp) {
    LocalSvcProcess* udp = Listener({"signin ping error 10 udp"});
    LocalSvcProcess* tcp = Listener({});
    ASSERT_TRUE(Race({{udp, 17}, {tcp, 6}}));
    ASSERT_TRUE(WaitUntil([&] { return sink_.failures.load() >= 1; }));
    ASSERT_EQ(sink_.failures.load(), 1);
    // The TCP server waits for the next round even though the UDP one has failed already. It is
    // still to be asked, so the failure is not final.
    EXPECT_EQ(Pings(tcp), 0);
    EXPECT_EQ(sink_.allFailed.load(), 0);
    Advance(CMutilPing::kNextRoundMs);
    ASSERT_TRUE(WaitUntil([&] { return sink_.wins.load() >= 1; }));
    ASSERT_EQ(sink_.wins.load(), 1);
    RunOnCore([&] {
        EXPECT_EQ(GetCSProcessor()->GetKind(), 6);
        EXPECT_EQ(PortOf(GetCSProcessor()), tcp->CsTcpPort());
    });
}

TEST_F(PingRace, UdpWinnerOnItsOwn) {
    LocalSvcProcess* udp = Listener({});
    ASSERT_TRUE(Race({{udp, 17}}));
    ASSERT_TRUE(WaitUntil([&] { return sink_.wins.load() >= 1; }));
    ASSERT_EQ(sink_.wins.load(), 1);
    // The kind is the protocol number of the installed processor, so a list with UDP alone can win
    // without a TCP round.
    RunOnCore([&] { EXPECT_EQ(GetCSProcessor()->GetKind(), 17); });
}

TEST_F(PingRace, RedirectNowhereFailsThroughTheSink) {
    LocalSvcProcess* redirecting = Listener({"signin ping redirect 0.0.0.0 8000"});
    SetFallbackServer("127.0.0.1", redirecting->CsTcpPort(), redirecting->CsTcpPort());
    ASSERT_TRUE(Race({{redirecting, 6}}));
    ASSERT_TRUE(WaitUntil([&] { return sink_.allFailed.load() >= 1; }));
    ASSERT_EQ(sink_.allFailed.load(), 1);
    // The sink counts the redirect and leaves the failure to the time-out that follows. Were it to
    // report one itself as well, the same server would fail twice.
    EXPECT_EQ(sink_.redirects.load(), 1);
    testsupport::LetCorePass();
    EXPECT_EQ(sink_.allFailed.load(), 1);
}

}  // namespace
