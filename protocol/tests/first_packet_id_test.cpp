// Its own executable: the packet counter is process-wide, so the first value
// can only be observed in a process that has built no packet before.
#include <gtest/gtest.h>

#include "tarnwick_protocol/packet.hpp"

TEST(PacketId, FirstPacketOfTheProcessCarriesOnlyTheTopBits) {
    EXPECT_EQ(tarnwick_protocol::next_packet_id(), 0xE000000000000000ULL);
    EXPECT_EQ(tarnwick_protocol::next_packet_id(), 0xE000000000000001ULL);
}
