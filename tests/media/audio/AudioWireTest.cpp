// The audio channel's wire formats: what a streamer may send and what is
// refused before it reaches a buffer.

#include "media/audio/AudioWire.h"

#include <gtest/gtest.h>

#include <vector>

using namespace media::audiowire;

namespace {

// The vector must hold kFormatHeaderSize bytes, since parseFormatHeader is given only a pointer;
// every case here has exactly 8.
AudioFormat format(std::vector<uint8_t> bytes) { return parseFormatHeader(bytes.data()); }

TEST(AudioWire, FormatHeaders) {
    // Each header comes with its verdict and its decoded frame size. The size is samples × 2
    // channels × bytes per sample: 480 × 2 × 2 = 1920, or 480 × 2 × 4 = 3840 for 32-bit float. It
    // is 0 for every header that is not played.
    struct Case {
        std::vector<uint8_t> header;
        FormatVerdict verdict;
        int frameBytes;
    } cases[] = {
        // 48000 Hz, 16 bits, 480 samples: one decoded frame is 1920 bytes.
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x10, 0x01, 0xE0}, FormatVerdict::Play, 1920},
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x20, 0x01, 0xE0}, FormatVerdict::Play, 3840},   // float
        {{0x00, 0x00, 0xAC, 0x44, 0x00, 0x10, 0x01, 0x00}, FormatVerdict::Play, 1024},   // 44100, 256
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0xE0}, FormatVerdict::NoAudio, 0},   // no audio
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, FormatVerdict::NoAudio, 0},
        {{0x00, 0x00, 0x56, 0x22, 0x00, 0x10, 0x01, 0xE0}, FormatVerdict::Unsupported, 0},  // 22050 Hz
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x01, 0xE0}, FormatVerdict::Unsupported, 0},  // rate -1
        {{0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x01, 0xE0}, FormatVerdict::Unsupported, 0},  // huge rate
        {{0x00, 0x02, 0xEE, 0x00, 0x00, 0x10, 0x01, 0xE0}, FormatVerdict::Unsupported, 0},  // 192 kHz
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x18, 0x01, 0xE0}, FormatVerdict::Unsupported, 0},  // 24 bits
        {{0x00, 0x00, 0xBB, 0x80, 0xFF, 0xFF, 0x01, 0xE0}, FormatVerdict::Unsupported, 0},  // 65535 bits
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x10, 0x00, 0x00}, FormatVerdict::Unsupported, 0},  // frame 0
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x10, 0x00, 0x3E}, FormatVerdict::Unsupported, 0},  // frame 62
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x10, 0x01, 0xE1}, FormatVerdict::Unsupported, 0},  // odd frame
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x10, 0x04, 0x02}, FormatVerdict::Unsupported, 0},  // frame 1026
        {{0x00, 0x00, 0xBB, 0x80, 0x00, 0x20, 0xFF, 0xFE}, FormatVerdict::Unsupported, 0},  // frame 65534
    };
    // Each case also writes the parsed format back and expects the same 8 bytes, so rate, bits and
    // frame round-trip even for refused headers.
    for (const Case& c : cases) {
        const AudioFormat f = format(c.header);
        SCOPED_TRACE(testing::Message() << f.sampleRate << "," << f.bitsPerSample << "," << f.frameSize);
        EXPECT_EQ(checkFormat(f), c.verdict);
        EXPECT_EQ(decodedFrameBytes(f), c.frameBytes);
        uint8_t again[kFormatHeaderSize];
        writeFormatHeader(again, f);
        EXPECT_EQ(std::vector<uint8_t>(again, again + 8), c.header);
    }
}

TEST(AudioWire, PacketHeadersAndPayloadLengths) {
    // Both fields are little-endian 32-bit: 0x78 gives a length of 120 and 0x2710 a stamp of
    // 10000.
    const uint8_t header[8] = {0x78, 0x00, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00};
    const PacketHeader p = parsePacketHeader(header);
    EXPECT_EQ(p.length, 120u);
    EXPECT_EQ(p.stamp, 10000u);
    // A length of 0 is an empty packet and 1 to 1024 is read. Anything above 1024, up to the
    // largest uint32, is refused before it can size a buffer.
    struct Case {
        uint32_t length;
        PayloadVerdict verdict;
    } cases[] = {{0, PayloadVerdict::Empty},         {1, PayloadVerdict::Read},
                 {1024, PayloadVerdict::Read},        {1025, PayloadVerdict::Bad},
                 {0x80000000u, PayloadVerdict::Bad},  {0xFFFFFFFFu, PayloadVerdict::Bad}};
    for (const Case& c : cases) EXPECT_EQ(checkPayload(c.length), c.verdict) << c.length;
}

TEST(AudioWire, PacketsBehindTheVideoClockAreDropped) {
    // A packet is dropped when stamp + delay is below the video clock. Equality plays, so 9800 +
    // 200 = 10000 plays while 9799 + 200 = 9999 does not. The WAN delay is larger, so 9700 plays
    // under it. A zero stamp or a zero video clock always plays.
    struct Case {
        uint32_t stamp, delay, videoMS;
        bool played;
    } cases[] = {
        {9700, kLanAvDelayMs, 10000, false},  // 9700 + 200 < 10000
        {9800, kLanAvDelayMs, 10000, true},
        {9799, kLanAvDelayMs, 10000, false},
        {9700, kWanAvDelayMs, 10000, true},
        {9199, kWanAvDelayMs, 10000, false},
        {0, kLanAvDelayMs, 10000, true},      // no stamp: always played
        {0, kLanAvDelayMs, 0xFFFFFFFF, true},
        {12000, kLanAvDelayMs, 10000, true},  // ahead of the picture
        {5, kLanAvDelayMs, 0, true},          // no video clock yet
    };
    for (const Case& c : cases)
        EXPECT_EQ(shouldPlay(c.stamp, c.delay, c.videoMS), c.played) << c.stamp << "+" << c.delay << " vs " << c.videoMS;
}

TEST(AudioWire, BlockFramesStayInsideTheBlock) {
    std::vector<uint8_t> block(kBlockSize, 0xEE);
    // Writes v as a little-endian 32-bit length prefix starting at byte `at`.
    auto put = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) block[size_t(at + i)] = uint8_t(v >> (8 * i));
    };
    // A frame starts 4 bytes after its prefix, and nextOffset is offset + 4 + length, e.g. 104 + 4
    // + 60 = 168. Each of these is Bad: a zero length, a prefix or frame running past kBlockSize,
    // or a negative offset.
    struct Case {
        int offset;
        uint32_t length;  // written at offset when the prefix fits
        BlockFrame::Result result;
        int frameOffset, nextOffset;
    } cases[] = {
        {0, 100, BlockFrame::Frame, 4, 104},
        {104, 60, BlockFrame::Frame, 108, 168},
        {0, kBlockSize - 4, BlockFrame::Frame, 4, kBlockSize},  // exactly fills the block
        {0, kBlockSize - 3, BlockFrame::Bad, 0, 0},             // one byte past the end
        {0, 2047, BlockFrame::Bad, 0, 0},                       // the old bound, from offset 0
        {1000, 1045, BlockFrame::Bad, 0, 0},                    // fits the old bound, not the block
        {0, 0, BlockFrame::Bad, 0, 0},                          // empty frame
        {0, 0x80000000u, BlockFrame::Bad, 0, 0},
        {0, 0xFFFFFFFFu, BlockFrame::Bad, 0, 0},
        {kBlockSize - 4, 1, BlockFrame::Bad, 0, 0},  // prefix fits, frame does not
        {kBlockSize - 3, 1, BlockFrame::Bad, 0, 0},  // prefix does not fit
        {kBlockSize, 1, BlockFrame::Bad, 0, 0},
        {-4, 1, BlockFrame::Bad, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << ":" << c.length);
        // All cases share one block, so a prefix is written only where all four bytes fit. Other
        // offsets read whatever earlier cases and the 0xEE fill left there.
        if (c.offset >= 0 && c.offset <= kBlockSize - 4) put(c.offset, c.length);
        const BlockFrame f = takeBlockFrame(block.data(), kBlockSize, c.offset);
        EXPECT_EQ(f.result, c.result);
        if (f.result == BlockFrame::Frame) {
            EXPECT_EQ(f.offset, c.frameOffset);
            EXPECT_EQ(f.length, int(c.length));
            EXPECT_EQ(f.nextOffset, c.nextOffset);
        }
    }
    // A null block is refused even at offset 0.
    EXPECT_EQ(takeBlockFrame(nullptr, kBlockSize, 0).result, BlockFrame::Bad);
}

TEST(AudioWire, FramesPerPacket) {
    // For the values tested, a handshake value of zero or below gives one frame per packet and a
    // positive value gives two.
    EXPECT_EQ(framesPerPacket(-5), 1);
    EXPECT_EQ(framesPerPacket(0), 1);
    EXPECT_EQ(framesPerPacket(1), 2);
    EXPECT_EQ(framesPerPacket(8), 2);
}

} // namespace
