// The control packet's wire form and the words of the pointer packets.
#include "input/ControlPacket.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

using input::ControlPacket;

TEST(ControlPacket, ThreeLittleEndianWords) {
    const ControlPacket p{0x01020304, 0xA1B2C3D4, 0xC21E0001};
    const std::array<std::uint8_t, 12> expected = {0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3,
                                                   0xB2, 0xA1, 0x01, 0x00, 0x1E, 0xC2};
    EXPECT_EQ(p.bytes(), expected);
    EXPECT_EQ(ControlPacket::parse(expected), p);
}

TEST(ControlPacket, ParseRefusesOtherSizes) {
    const std::array<std::uint8_t, 13> longer{};
    EXPECT_FALSE(ControlPacket::parse(std::span<const std::uint8_t>(longer)).has_value());
    EXPECT_FALSE(ControlPacket::parse(std::span<const std::uint8_t>(longer.data(), 11)).has_value());
    EXPECT_FALSE(ControlPacket::parse({}).has_value());
}

TEST(ControlPacket, PositionWordTruncatesAndClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x, y;
        std::uint32_t word;
    } cases[] = {
        {960, 540, 0x021C03C0},       // the middle of a 1920 x 1080 picture
        {959.99, 540.7, 0x021C03BF},  // truncated, not rounded
        {0, 0, 0},
        {-3, -0.5, 0},                // off the top-left corner: not wrapped
        {70000, 1e9, 0xFFFFFFFF},     // saturated at 65535
        {nan, inf, 0xFFFF0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(input::positionWord(c.x, c.y), c.word);
    }
}

TEST(ControlPacket, SignedWords) {
    EXPECT_EQ(input::deltaWord(3, 0), 0x00000003u);
    EXPECT_EQ(input::deltaWord(-1, 2), 0x0002FFFFu);
    EXPECT_EQ(input::deltaWord(0, -2), 0xFFFE0000u);
    EXPECT_EQ(input::deltaWord(100000, -100000), 0x80007FFFu); // saturated, not wrapped
    // One notch down (vertical delta -1 line = +10 units) and one to the left.
    EXPECT_EQ(input::wheelWord(10, 0), 0x000A0000u);
    EXPECT_EQ(input::wheelWord(-10, 5), 0xFFF60005u);
    EXPECT_EQ(input::wheelWord(0, -5), 0x0000FFFBu);
}

TEST(ControlPacket, ScanCodeWord) {
    EXPECT_EQ(input::scanCodeWord(0x1E, 1, 5), 0x021E0001u);   // "a" to Windows
    EXPECT_EQ(input::scanCodeWord(0x1E, 1, 3), 0x001E0001u);   // to a Mac streamer
    EXPECT_EQ(input::scanCodeWord(0x14D, 75, 5), 0x034D0001u); // right arrow, extended
    EXPECT_EQ(input::scanCodeWord(0x145, 79, 5), 0x01450001u); // Num Lock: no extra bit
    EXPECT_EQ(input::scanCodeWord(0x158, 105, 4), 0x01580001u); // left Windows: none either
}

TEST(ControlPacket, Builders) {
    EXPECT_EQ(input::unicodePacket(0xD83D), (ControlPacket{64, 0xFFFF, 0xD83D}));
    EXPECT_EQ(input::specialKeyPacket(1, 0), (ControlPacket{66, 0, 1}));
    EXPECT_EQ(input::specialKeyPacket(3, 2), (ControlPacket{66, 2, 3}));
    EXPECT_EQ(input::pointerPacket(5, 960, 540), (ControlPacket{5, 0, 0x021C03C0}));
    EXPECT_EQ(input::dragPacket(-1, 1), (ControlPacket{139, 0, 0x0001FFFF}));
    EXPECT_EQ(input::wheelPacket(10, 0, 10, 20), (ControlPacket{11, 0x000A0000, 0x0014000A}));
}
