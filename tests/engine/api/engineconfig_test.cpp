// The engine's configuration record: "HOST:PORT" texts, and the front
// object handing each set value to its component (nothing at all for a
// record it refuses); the web-login server reaching the addresses a signed-in
// engine hands the shell.
#include "engine/api/engineconfig.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/contacts/selfinfo.h"
#include "engine/peer/tcprelaychn.h"
#include "engine/signin/serverlist.h"
#include "engine/transfer/grouppic.h"
#include "tests/engine/api/front_fixture.h"

namespace {

// The accepted rows fix the split at the last colon: "::1:443" gives host "::1" and port 443. A
// port is one to five digits with a value from 1 to 65535, so "h:00080" reads as 80, while
// "h:000080" is refused for its sixth digit although its value is the same.
TEST(EngineEndpoint, HostPortTexts) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:8000", true, "127.0.0.1", 8000},
        {"localhost:1", true, "localhost", 1},
        {"h:65535", true, "h", 65535},
        {"h:00080", true, "h", 80},
        {"::1:443", true, "::1", 443},
        {"", true, "", 0},
        {"127.0.0.1", false, "", 0},
        {":80", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:000080", false, "", 0},
        {"h:12a", false, "", 0},
        {"h:-1", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled beforehand so both outcomes show: a refused text must leave "before" and 7 in
        // place, while the accepted empty text must overwrite them with an empty host and port 0.
        tagEngineEndpoint e{"before", 7};
        ASSERT_EQ(ParseEngineEndpoint(c.text, e), c.ok);
        if (!c.ok) {
            EXPECT_EQ(e.strHost, "before");
            EXPECT_EQ(e.wPort, 7);
            continue;
        }
        EXPECT_EQ(e.strHost, c.host);
        EXPECT_EQ(e.wPort, c.port);
        // Of the accepted rows only the empty text has an empty host, so it alone must read as not
        // set.
        EXPECT_EQ(e.IsSet(), *c.host != 0);
    }
}

TEST(EngineConfig, SetValuesReachTheirComponents) {
    // Taken before the first Configure, as the record below leaves groupFile unset and the servers
    // are compared with this copy afterwards.
    const auto groupBefore = GetGroupFileServers();
    tagEngineConfig cfg;
    ASSERT_TRUE(ParseEngineEndpoint("127.0.0.2:4000", cfg.csServer));
    ASSERT_TRUE(ParseEngineEndpoint("127.0.0.3:4001", cfg.tcpRelay));
    ASSERT_TRUE(GetZRIMEngineObject()->Configure(cfg));

    const auto table = GetBuiltinServerList();
    // One configured server becomes the whole table, and the same host and port also become the
    // fallback server.
    ASSERT_EQ(table.size(), 1u);
    EXPECT_STREQ(table[0].szHost, "127.0.0.2");
    EXPECT_EQ(table[0].wPort, 4000);
    EXPECT_EQ(table[0].dwProtocol, 6u);
    const tag_fallback_server fallback = GetFallbackServer();
    EXPECT_STREQ(fallback.szAddr, "127.0.0.2");
    EXPECT_EQ(fallback.wPort1, 4000);
    // The record carries a single port, so both fallback ports take it, as both relay hosts below
    // take the one relay host.
    EXPECT_EQ(fallback.wPort2, 4000);
    const tagTcpRelayConfig relay = GetTcpRelayConfig();
    EXPECT_EQ(relay.strHost1, "127.0.0.3");
    EXPECT_EQ(relay.strHost2, "127.0.0.3");
    EXPECT_EQ(relay.wPort, 4001);
    // Unset: the group-file servers stay as they were.
    ASSERT_EQ(GetGroupFileServers().size(), groupBefore.size());
    EXPECT_EQ(GetGroupFileServers()[0].host, groupBefore[0].host);

    tagEngineConfig group;
    ASSERT_TRUE(ParseEngineEndpoint("localhost:4002", group.groupFile));
    ASSERT_TRUE(GetZRIMEngineObject()->Configure(group));
    EXPECT_EQ(GetGroupFileServers()[0].host, "localhost");
    EXPECT_EQ(GetGroupFileServers()[0].wPort, 4002);
    EXPECT_EQ(GetTcpRelayConfig().wPort, 4001);
    EXPECT_STREQ(GetBuiltinServerList()[0].szHost, "127.0.0.2");
}

TEST(EngineConfig, RefusedRecordChangesNothing) {
    const tagTcpRelayConfig relayBefore = GetTcpRelayConfig();
    const auto tableBefore = GetBuiltinServerList();
    tagEngineConfig tooLong;
    // The parser accepts a host of 20 characters; it is the record's own IsValid that refuses it
    // for csServer.
    ASSERT_TRUE(ParseEngineEndpoint(std::string(20, 'h') + ":80", tooLong.csServer));
    ASSERT_TRUE(ParseEngineEndpoint("127.0.0.3:4001", tooLong.tcpRelay));
    // Built by hand, because ParseEngineEndpoint refuses a text without a port and so could not
    // produce a host that lacks one.
    tagEngineConfig noPort;
    noPort.tcpRelay.strHost = "127.0.0.3";
    // A web-login host that cannot stand in an address as it is.
    tagEngineConfig badWeb;
    ASSERT_TRUE(ParseEngineEndpoint("::1:443", badWeb.webLogin));
    ASSERT_TRUE(ParseEngineEndpoint("127.0.0.3:4001", badWeb.tcpRelay));
    tagEngineConfig spaceWeb;
    // The parser does not object to the space in the host, so this refusal too has to come from
    // IsValid.
    ASSERT_TRUE(ParseEngineEndpoint("web test:80", spaceWeb.webLogin));
    const std::string webBefore = GetWebLoginHost();
    // Each refused record is compared with the state from before the loop, so a change made by any
    // of them fails in its own round.
    for (const tagEngineConfig* cfg : {&tooLong, &noPort, &badWeb, &spaceWeb}) {
        EXPECT_FALSE(cfg->IsValid());
        EXPECT_FALSE(GetZRIMEngineObject()->Configure(*cfg));
        EXPECT_EQ(GetWebLoginHost(), webBefore);
        EXPECT_EQ(GetTcpRelayConfig().strHost1, relayBefore.strHost1);
        EXPECT_EQ(GetTcpRelayConfig().wPort, relayBefore.wPort);
        ASSERT_EQ(GetBuiltinServerList().size(), tableBefore.size());
        EXPECT_STREQ(GetBuiltinServerList()[0].szHost, tableBefore[0].szHost);
    }
}

// ---- the web-login server, through a signed-in engine ----

std::string U8(const tag_st_stru16& t) { return signin_test::U8(t); }

// The shell's notify object: the sign-in result and the web-login addresses.
class Shell : public fronttest::ShellRecorder {
public:
    bool OnLoginResult(uint32_t code, const tag_st_stru16&) override { return Add("login " + std::to_string(code)); }
    // The result code goes through to_string because a uint8_t appended to a string directly would
    // be taken as a character.
    bool OnGetMyYloCenterUrl(uint8_t r, const tag_st_stru16& url) override {
        return Add("own " + std::to_string(r) + " " + U8(url));
    }
    bool OnGetAGroupCommunityUrl(uint8_t r, uint64_t g, const tag_st_stru16& url) override {
        return Add("group " + std::to_string(r) + " " + std::to_string(g) + " " + U8(url));
    }
};

class WebLogin : public fronttest::FrontEngineTest {
protected:
    void SetUp() override {
        StartEngine(&shell);
        // A fatal failure inside StartEngine only returns from that function, so without this
        // check the sign-in would go on with no engine started.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Login(signin_test::kPassword));
        shell.RunUntil(1);
        // Taking the login entry also empties the record, so the test's RunUntil(2) waits for two
        // addresses and does not count the sign-in.
        ASSERT_EQ(shell.Take(), std::vector<std::string>{"login 0"});
    }
    void TearDown() override {
        testsupport::RunOnCore([] { GetLogin()->Stop(); });
    }

    Shell shell;
};

// The front object's requests the shell makes give addresses on the
// configured server: plain http for the loopback stand-in, https for a named
// server, the built-in host while nothing is set; a record without the value
// keeps the one set before.
TEST_F(WebLogin, AddressesUseTheConfiguredServer) {
    const std::string port = std::to_string(svc.Port("http.tcp"));
    // Port 0 would be refused by ParseEngineEndpoint, so a missing listener stops the test here
    // and not in the middle of the rows.
    ASSERT_NE(port, "0");
    struct Row {
        std::string endpoint;  // "" leaves the value unset
        std::string origin;
    };
    // The order matters, since each row starts from the setting the previous one left. The first
    // empty row must precede any set value to see the built-in host; the second sees web.test:8443
    // from the row above it. The last row begins like the loopback address but is a name, so
    // choosing http by prefix would fail there.
    const Row rows[] = {
        {"", "https://id.example.com"},
        {"127.0.0.1:" + port, "http://127.0.0.1:" + port},
        {"web.test:8443", "https://web.test:8443"},
        {"", "https://web.test:8443"},
        {"localhost:" + port, "http://localhost:" + port},
        {"127.0.0.1.example.org:443", "https://127.0.0.1.example.org:443"},
    };
    constexpr uint64_t kGroup = 500001;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.endpoint);
        tagEngineConfig cfg;
        // An empty endpoint parses successfully and leaves webLogin unset, so Configure accepts
        // the record and keeps the current server.
        ASSERT_TRUE(ParseEngineEndpoint(row.endpoint, cfg.webLogin));
        ASSERT_TRUE(GetZRIMEngineObject()->Configure(cfg));
        ASSERT_TRUE(GetZRIMEngine()->GetMyYloCenterUrl());
        ASSERT_TRUE(GetZRIMEngine()->GetAGroupCommunityUrl(kGroup));
        shell.RunUntil(2);
        const auto seen = shell.Take();
        // The expected key comes from the service and not from the engine, which makes it an
        // independent check on the address. The answer is "ok " and the key, hence substr(3); the
        // addresses carry it in upper case.
        std::string key = svc.Command("selfinfo sig last17");
        ASSERT_EQ(key.rfind("ok ", 0), 0u) << key;
        key = key.substr(3);
        for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
        ASSERT_EQ(key.size(), 64u);
        const std::string self = std::to_string(signin_test::kUin);
        // The group number shows up twice in the second entry: once as the callback's argument and
        // once as guin in the address.
        EXPECT_EQ(seen, (std::vector<std::string>{
                            "own 1 " + row.origin + "/yloid?sid=5&ptlang=2052&clientuin=" + self + "&clientkey=" + key,
                            "group 1 " + std::to_string(kGroup) + " " + row.origin +
                                "/group2?ptlang=2052&clientuin=" + self + "&clientkey=" + key + "&guin=" +
                                std::to_string(kGroup) + "&type=0"}));
    }
}

}  // namespace
