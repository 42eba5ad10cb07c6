// The video channel's frame header, its tokens and the payload bounds.
#include "media/VideoPacket.h"
#include "media/VideoWire.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>

using namespace media;

// Bytes 0 to 3, read little-endian, give dataSize 0x2010, and bytes 4 to 7 give ts 0x80000005. The
// display ID in bytes 8 to 11 is read only when the multiple-streams flag is set, so an 8-byte
// header leaves display 0.
TEST(VideoWire, HeaderIsLittleEndianWithTheDisplayOnlyForMultipleStreams) {
    const uint8_t bytes[] = {0x10, 0x20, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00};
    VideoFrameHeader h;
    ASSERT_TRUE(parseVideoFrameHeader(bytes, 8, false, h));
    EXPECT_EQ(h.dataSize, 0x2010u);
    EXPECT_EQ(h.ts, 0x80000005u);
    EXPECT_EQ(h.displayID, 0u);
    ASSERT_TRUE(parseVideoFrameHeader(bytes, 12, true, h));
    EXPECT_EQ(h.displayID, 7u);

    // Each refused parse must leave the output untouched, and the preset dataSize of 99 detects a
    // write. A parse is refused when it is one byte short for its mode or when the buffer is null.
    VideoFrameHeader untouched;
    untouched.dataSize = 99;
    EXPECT_FALSE(parseVideoFrameHeader(bytes, 7, false, untouched));
    EXPECT_FALSE(parseVideoFrameHeader(bytes, 11, true, untouched));
    EXPECT_FALSE(parseVideoFrameHeader(nullptr, 12, false, untouched));
    EXPECT_EQ(untouched.dataSize, 99u);
    EXPECT_EQ(videoFrameHeaderSize(false), 8u);
    EXPECT_EQ(videoFrameHeaderSize(true), 12u);
}

TEST(VideoWire, TokensCarryTheDisplayOnlyForMultipleStreams) {
    uint8_t out[8] = {};
    // Without multiple streams a token is 4 bytes. With them, the display ID 3 follows as a
    // little-endian 32-bit value, making 8 bytes.
    ASSERT_EQ(encodeVideoToken(kTokenKeyFrame, 3, false, out), 4u);
    EXPECT_EQ(std::memcmp(out, "\x11\x00\x34\x12", 4), 0);
    ASSERT_EQ(encodeVideoToken(kTokenSwitchBase | 2, 3, true, out), 8u);
    EXPECT_EQ(std::memcmp(out, "\x22\x00\x34\x12\x03\x00\x00\x00", 8), 0);
}

TEST(VideoWire, PayloadSizesAreBoundedBeforeAnyAllocation) {
    // These sizes must all be refused and allocate nothing: one past the limit, the largest
    // uint32, and one where adding the padding would wrap the 32-bit total back to zero.
    for (uint32_t size : {kMaxVideoPayload + 1, 0xFFFFFFFFu, 0xFFFFFFFFu - AV_INPUT_BUFFER_PADDING_SIZE + 1}) {
        EXPECT_FALSE(isAcceptableVideoPayloadSize(size)) << size;
        EXPECT_EQ(allocateVideoPayload(size), nullptr) << size;
    }
    for (uint32_t size : {0u, 1u, 1000u, kMaxVideoPayload}) {
        VideoPacket p;
        p.data = allocateVideoPayload(size);
        ASSERT_NE(p.data, nullptr) << size;
        EXPECT_EQ(paddedVideoPayloadSize(size), size + AV_INPUT_BUFFER_PADDING_SIZE);
        // The decoder reads into the padding; it must be zero.
        for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) ASSERT_EQ(p.data[size + i], 0) << size;
        freeVideoPayload(p);
        EXPECT_EQ(p.data, nullptr);
    }
}
