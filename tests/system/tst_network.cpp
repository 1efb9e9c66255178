#include "os/Network.h"

#include <gtest/gtest.h>

TEST(Network, DottedAddressesAreTakenAsTheyAre)
{
    ASSERT_TRUE(sys::startNetworking());
    EXPECT_TRUE(sys::isDottedAddress("127.0.0.1"));
    EXPECT_TRUE(sys::isDottedAddress("10.1.2.3"));
    EXPECT_FALSE(sys::isDottedAddress("localhost"));
    EXPECT_FALSE(sys::isDottedAddress(""));
    EXPECT_FALSE(sys::isDottedAddress("1.2.3.4.5"));
}

TEST(Network, LookupFindsLoopbackAndFailsWithoutAsking)
{
    EXPECT_EQ(sys::lookupIPv4("localhost"), "127.0.0.1");
    // A label over 63 characters is refused by the resolver itself: no query is sent.
    EXPECT_FALSE(sys::lookupIPv4(std::string(70, 'x') + ".invalid"));
    EXPECT_FALSE(sys::lookupIPv4(""));
}
