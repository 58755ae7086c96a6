/*
 * Pushes text into small rings and checks which bytes survive and how they are numbered. Offsets
 * count bytes pushed since the ring was made, not places in the buffer, so a reader can resume
 * from an offset after older bytes have gone.
 */
#include "agent_sandbox/scrollback_ring.hpp"

#include <gtest/gtest.h>

namespace agent_sandbox {
namespace {

TEST(ScrollbackRing, WrapsAndNumbersEveryByte) {
    ScrollbackRing ring(8);
    ring.push("abc");
    ring.push("defghij");
    EXPECT_EQ(ring.snapshot(), "cdefghij");
    EXPECT_EQ(ring.oldest_offset(), 2u);
    EXPECT_EQ(ring.end_offset(), 10u);

    struct Case {
        std::uint64_t from;
        std::size_t max;
        std::uint64_t start;
        std::string bytes;
    } cases[] = {
        {0, 100, 2, "cdefghij"},  // older than anything held: from the oldest byte
        {5, 3, 5, "fgh"},         // straddles the physical end of the buffer
        {9, 10, 9, "j"},
        {10, 10, 10, ""},  // the end
        {50, 10, 10, ""},
        {4, 0, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        auto [start, bytes] = ring.read_from(c.from, c.max);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(bytes, c.bytes);
    }

    // The 13 new bytes bring the total to 10 + 13 = 23, and with 8 held the oldest is 23 - 8 = 15.
    // Bytes that never fit still count, or later offsets would shift.
    ring.push("0123456789ABC");  // longer than the ring
    EXPECT_EQ(ring.snapshot(), "56789ABC");
    EXPECT_EQ(ring.oldest_offset(), 15u);
    EXPECT_EQ(ring.end_offset(), 23u);
    ring.push("xy");  // head was reset to 0 by the long push
    EXPECT_EQ(ring.snapshot(), "789ABCxy");
}

TEST(ScrollbackRing, TailLines) {
    struct Case {
        std::string content;
        std::size_t n;
        std::string want;
    } cases[] = {
        {"a\nb\nc\n", 2, "b\nc\n"},
        {"a\nb\nc", 2, "b\nc"},
        {"x", 10, "x"},
        {"", 3, ""},
        {"a\r\nb\r\n", 1, "b\r\n"},
        {"a\nb\n", 0, ""},
        {"\n\n", 5, "\n\n"},
    };
    // A final newline ends the last line and does not open an empty one, so two lines of
    // "a\nb\nc\n" are "b\nc\n".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ScrollbackRing ring(64);
        ring.push(c.content);
        EXPECT_EQ(ring.tail_lines(c.n), c.want);
    }
}

TEST(ScrollbackRingDeathTest, ZeroCapacityAborts) {
    EXPECT_DEATH(ScrollbackRing ring(0), "ScrollbackRing capacity must be non-zero");
}

}  // namespace
}  // namespace agent_sandbox
