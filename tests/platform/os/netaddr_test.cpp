#include "platform/os/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/platform.h"

namespace {

TEST(NetAddr, ListsTheInterfacesIncludingLoopback) {
    std::vector<uint32_t> addrs;
    ASSERT_TRUE(os::GetIPv4Addresses(addrs));
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), htonl(INADDR_LOOPBACK)), addrs.end());
}

TEST(NetAddr, TestListReplacesTheSystemList) {
    std::vector<uint32_t> fixed{htonl(0x0A000001), htonl(0xC0A80105)};
    os::SetIPv4AddressesForTest(&fixed);
    std::vector<uint32_t> addrs{1, 2, 3};
    ASSERT_TRUE(os::GetIPv4Addresses(addrs));
    EXPECT_EQ(addrs, fixed);
    os::SetIPv4AddressesForTest(nullptr);
    ASSERT_TRUE(os::GetIPv4Addresses(addrs));
    EXPECT_NE(addrs, fixed);
}

std::vector<std::string> Dotted(const std::vector<uint32_t>& addrs) {
    std::vector<std::string> out;
    for (uint32_t a : addrs) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr in{a};
        ::inet_ntop(AF_INET, &in, text, sizeof text);
        out.push_back(text);
    }
    return out;
}

struct LookupCase {
    const char* name;
    const char* host;  // null: a null name
    bool found;
    std::vector<std::string> addrs;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class HostTableLookup : public ::testing::TestWithParam<LookupCase> {};

// With a host table installed, names are answered from it alone; a dotted
// address never reaches the table.
TEST_P(HostTableLookup, AnswersFromTheTableOnly) {
    const LookupCase& c = GetParam();
    testsupport::ScopedHostTable hosts({{"cs.camvale.test", "127.0.0.2"},
                                        {"cs.camvale.test", "127.0.0.3"},
                                        {"cs.camvale.test", "127.0.0.2"},
                                        {"10.9.9.9", "127.0.0.4"}});
    std::vector<uint32_t> addrs{1, 2};
    EXPECT_EQ(os::ResolveHostIPv4(c.host, addrs), c.found);
    EXPECT_EQ(Dotted(addrs), c.addrs);
}

INSTANTIATE_TEST_SUITE_P(
    NetAddr, HostTableLookup,
    ::testing::Values(LookupCase{"listedNameGivesEachAddressOnce", "cs.camvale.test", true, {"127.0.0.2", "127.0.0.3"}},
                      LookupCase{"namesCompareWithoutCase", "CS.Camvale.Test", true, {"127.0.0.2", "127.0.0.3"}},
                      LookupCase{"localhostIsLoopback", "localhost", true, {"127.0.0.1"}},
                      // The system would answer these, or ask a name server.
                      LookupCase{"unlistedNameFails", "example.org", false, {}},
                      LookupCase{"dottedAddressGivesItself", "10.9.9.9", true, {"10.9.9.9"}},
                      LookupCase{"dottedAddressNotListed", "192.0.2.7", true, {"192.0.2.7"}},
                      LookupCase{"emptyName", "", false, {}}, LookupCase{"nullName", nullptr, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A name that is not listed fails even when the system knows it ("localhost"
// is in every hosts file): the table replaces the lookup, it does not add to it.
TEST(NetAddr, TableWithoutANameFailsItAtOnce) {
    auto previous = os::GetHostTableForTest();
    os::SetHostTableForTest(std::make_shared<os::HostTable>(os::HostTable{{"only.camvale.test", {htonl(0x7F000009)}}}));
    std::vector<uint32_t> addrs;
    EXPECT_FALSE(os::ResolveHostIPv4("localhost", addrs));
    EXPECT_TRUE(addrs.empty());
    EXPECT_TRUE(os::ResolveHostIPv4("only.camvale.test", addrs));
    EXPECT_EQ(Dotted(addrs), std::vector<std::string>{"127.0.0.9"});
    os::SetHostTableForTest(previous);
}

// Every test program starts with the test host table (from the test main), so
// that no test reaches the system's resolver unless it says so; a scoped
// table puts it back when it ends.
TEST(NetAddr, TestProgramsStartWithTheTestHostTable) {
    auto start = os::GetHostTableForTest();
    ASSERT_NE(start, nullptr);
    std::vector<uint32_t> addrs;
    EXPECT_FALSE(os::ResolveHostIPv4("no-such-host.invalid", addrs));
    EXPECT_TRUE(os::ResolveHostIPv4("localhost", addrs));
    EXPECT_EQ(Dotted(addrs), std::vector<std::string>{"127.0.0.1"});
    {
        testsupport::ScopedHostTable hosts({{"extra.camvale.test", "127.0.0.5"}});
        EXPECT_TRUE(os::ResolveHostIPv4("extra.camvale.test", addrs));
    }
    EXPECT_EQ(os::GetHostTableForTest(), start);
    EXPECT_FALSE(os::ResolveHostIPv4("extra.camvale.test", addrs));
}

}  // namespace
