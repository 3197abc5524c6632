#include "platform/os/netaddr.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>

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

}  // namespace
