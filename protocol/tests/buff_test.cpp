/*
 * Checks how Buff keeps its valid bytes inside fixed storage. The tests cover the room the
 * constructors lay out, the calls that move the start or the end of the valid bytes, and the
 * refusal of requests that go past the storage. The last one pins down the state of a buffer that
 * was moved from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarnwick_protocol/buff.hpp"

using tarnwick_protocol::Buff;

namespace {
std::vector<std::uint8_t> frame(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // 7 and 256 share no factor, so a value comes back only after 256 bytes and contents shifted
    // by a few bytes do not compare equal.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 7);
    return v;
}
std::vector<std::uint8_t> contents(const Buff& b) {
    return {b.bytes().begin(), b.bytes().end()};
}
}  // namespace

TEST(Buff, ConstructorsLayOutStorageAndHeadroom) {
    auto f = frame(1500);
    Buff b = Buff::copy_from_slice_with_headroom(f);
    // 128 bytes of headroom and 1500 of frame, with no room left behind the frame.
    EXPECT_EQ(b.capacity(), 1628u);
    EXPECT_EQ(b.headroom(), 128u);
    EXPECT_EQ(b.len(), 1500u);
    EXPECT_EQ(contents(b), f);
    // It is the start of the frame, not of the storage, that is tested for 4-byte alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4, 0u);

    Buff h = Buff::with_capacity_and_headroom(100);
    EXPECT_EQ(h.capacity(), 228u);
    EXPECT_EQ(h.headroom(), 128u);
    EXPECT_EQ(h.len(), 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.data()) % 4, 0u);

    Buff r = Buff::with_capacity(2048);
    EXPECT_EQ(r.capacity(), 2048u);
    EXPECT_EQ(r.headroom(), 0u);
    EXPECT_EQ(r.spare_from_start().size(), 2048u);
}

TEST(Buff, PrependAdvanceAndTakeMoveTheStart) {
    Buff b = Buff::copy_from_slice_with_headroom(std::vector<std::uint8_t>{9, 9});
    ASSERT_TRUE(b.prepend(std::vector<std::uint8_t>{1, 2, 3}));
    auto room = b.prepend_uninit(2);
    ASSERT_EQ(room.size(), 2u);
    room[0] = 7;
    room[1] = 8;
    EXPECT_EQ(contents(b), (std::vector<std::uint8_t>{7, 8, 1, 2, 3, 9, 9}));
    // 128 less 3 for prepend and 2 for prepend_uninit.
    EXPECT_EQ(b.headroom(), 123u);

    auto taken = b.take(2);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (std::vector<std::uint8_t>{7, 8}));
    ASSERT_TRUE(b.advance(3));
    EXPECT_EQ(contents(b), (std::vector<std::uint8_t>{9, 9}));
    // The 2 bytes taken and the 3 skipped have become headroom again.
    EXPECT_EQ(b.headroom(), 128u);
}

TEST(Buff, RequestsBeyondTheStorageAreRefusedWithoutChange) {
    Buff b = Buff::copy_from_slice_with_headroom(frame(10));
    const auto before = contents(b);

    EXPECT_FALSE(b.prepend(frame(129)));
    // prepend_uninit returns a span, so a refusal shows as an empty one.
    EXPECT_TRUE(b.prepend_uninit(129).empty());
    EXPECT_FALSE(b.advance(11));
    EXPECT_FALSE(b.take(11));
    EXPECT_FALSE(b.append(std::vector<std::uint8_t>{1}));  // storage ends right behind the frame
    EXPECT_FALSE(b.set_len(11));
    EXPECT_FALSE(b.truncate(11));
    EXPECT_EQ(contents(b), before);
    EXPECT_EQ(b.headroom(), 128u);

    // Exactly at the limits is fine.
    EXPECT_TRUE(b.prepend(frame(128)));
    EXPECT_EQ(b.headroom(), 0u);
    EXPECT_FALSE(b.prepend(frame(1)));
    // Skipping all 138 valid bytes is allowed and leaves an empty buffer.
    EXPECT_TRUE(b.advance(b.len()));
    EXPECT_EQ(b.len(), 0u);
}

TEST(Buff, AppendAndSetLenFillTheStorageBehindTheStart) {
    Buff b = Buff::with_capacity_and_headroom(4);
    EXPECT_TRUE(b.append(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(b.tailroom(), 1u);
    EXPECT_FALSE(b.append(std::vector<std::uint8_t>{4, 5}));
    EXPECT_TRUE(b.append(std::vector<std::uint8_t>{4}));
    EXPECT_EQ(contents(b), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(b.truncate(1));
    EXPECT_EQ(contents(b), (std::vector<std::uint8_t>{1}));

    Buff r = Buff::with_capacity(16);
    auto spare = r.spare_from_start();
    spare[0] = 0xAA;
    spare[15] = 0xBB;
    ASSERT_TRUE(r.set_len(16));
    // set_len moves the end over bytes already written through the spare span and keeps their
    // values.
    EXPECT_EQ(r.bytes()[15], 0xBB);
    ASSERT_TRUE(r.advance(1));
    EXPECT_EQ(r.spare_from_start().size(), 15u);
    // The limit counts from the current start: after advance(1) only 15 of the 16 bytes lie behind
    // it.
    EXPECT_FALSE(r.set_len(16));
}

TEST(Buff, MovedFromBufferIsEmptyAndRefusesWrites) {
    Buff a = Buff::copy_from_slice_with_headroom(frame(10));
    Buff b = std::move(a);
    EXPECT_EQ(b.len(), 10u);
    // With no storage left, the writes below are refused by the ordinary bounds and need no
    // special case by the caller.
    EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move): checking the moved-from state
    EXPECT_EQ(a.len(), 0u);
    EXPECT_FALSE(a.prepend(frame(1)));
    EXPECT_FALSE(a.append(frame(1)));
    EXPECT_FALSE(a.set_len(1));
}
