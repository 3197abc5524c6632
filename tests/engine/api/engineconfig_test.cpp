// The engine's configuration record: "HOST:PORT" texts, and the front
// object handing each set value to its component (nothing at all for a
// record it refuses).
#include "engine/api/engineconfig.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/api/frontobj.h"
#include "engine/peer/tcprelaychn.h"
#include "engine/signin/serverlist.h"
#include "engine/transfer/grouppic.h"

namespace {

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
        tagEngineEndpoint e{"before", 7};
        ASSERT_EQ(ParseEngineEndpoint(c.text, e), c.ok);
        if (!c.ok) {
            EXPECT_EQ(e.strHost, "before");
            EXPECT_EQ(e.wPort, 7);
            continue;
        }
        EXPECT_EQ(e.strHost, c.host);
        EXPECT_EQ(e.wPort, c.port);
        EXPECT_EQ(e.IsSet(), *c.host != 0);
    }
}

TEST(EngineConfig, SetValuesReachTheirComponents) {
    const auto groupBefore = GetGroupFileServers();
    tagEngineConfig cfg;
    ASSERT_TRUE(ParseEngineEndpoint("127.0.0.2:4000", cfg.csServer));
    ASSERT_TRUE(ParseEngineEndpoint("127.0.0.3:4001", cfg.tcpRelay));
    ASSERT_TRUE(GetZRIMEngineObject()->Configure(cfg));

    const auto table = GetBuiltinServerList();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_STREQ(table[0].szHost, "127.0.0.2");
    EXPECT_EQ(table[0].wPort, 4000);
    EXPECT_EQ(table[0].dwProtocol, 6u);
    const tag_fallback_server fallback = GetFallbackServer();
    EXPECT_STREQ(fallback.szAddr, "127.0.0.2");
    EXPECT_EQ(fallback.wPort1, 4000);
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
    ASSERT_TRUE(ParseEngineEndpoint(std::string(20, 'h') + ":80", tooLong.csServer));
    ASSERT_TRUE(ParseEngineEndpoint("127.0.0.3:4001", tooLong.tcpRelay));
    tagEngineConfig noPort;
    noPort.tcpRelay.strHost = "127.0.0.3";
    for (const tagEngineConfig* cfg : {&tooLong, &noPort}) {
        EXPECT_FALSE(cfg->IsValid());
        EXPECT_FALSE(GetZRIMEngineObject()->Configure(*cfg));
        EXPECT_EQ(GetTcpRelayConfig().strHost1, relayBefore.strHost1);
        EXPECT_EQ(GetTcpRelayConfig().wPort, relayBefore.wPort);
        ASSERT_EQ(GetBuiltinServerList().size(), tableBefore.size());
        EXPECT_STREQ(GetBuiltinServerList()[0].szHost, tableBefore[0].szHost);
    }
}

}  // namespace
