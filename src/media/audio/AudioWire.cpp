/*
 * Encoding, decoding and checks for the audio channel's wire formats: the big-endian format
 * header, the little-endian packet header and the length-prefixed frames of a block. Each parse
 * function has a matching write that uses the same offsets, so a header that is written and parsed
 * again comes out unchanged. The check functions turn parsed values into the verdicts the read
 * thread acts on.
 */
#include "media/audio/AudioWire.h"

namespace media::audiowire {

namespace {
// Each value is built byte by byte, so the result depends neither on the host's byte order nor on
// the buffer's alignment.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t be16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
} // namespace

AudioFormat parseFormatHeader(const uint8_t header[kFormatHeaderSize]) {
    AudioFormat format;
    // The rate is read as the signed 32-bit field it is: a huge unsigned rate
    // becomes negative and is refused with the rest.
    format.sampleRate = int32_t(be32(header));
    format.bitsPerSample = be16(header + 4);
    format.frameSize = be16(header + 6);
    return format;
}

void writeFormatHeader(uint8_t header[kFormatHeaderSize], const AudioFormat& format) {
    const auto rate = uint32_t(format.sampleRate);
    header[0] = uint8_t(rate >> 24);
    header[1] = uint8_t(rate >> 16);
    header[2] = uint8_t(rate >> 8);
    header[3] = uint8_t(rate);
    header[4] = uint8_t(uint32_t(format.bitsPerSample) >> 8);
    header[5] = uint8_t(format.bitsPerSample);
    header[6] = uint8_t(uint32_t(format.frameSize) >> 8);
    header[7] = uint8_t(format.frameSize);
}

FormatVerdict checkFormat(const AudioFormat& format) {
    if (format.sampleRate == 0) return FormatVerdict::NoAudio;
    if (format.sampleRate < kMinSampleRate || format.sampleRate > kMaxSampleRate) return FormatVerdict::Unsupported;
    if (format.bitsPerSample != 16 && format.bitsPerSample != 32) return FormatVerdict::Unsupported;
    // CELT frames are an even number of samples in 64..1024.
    if (format.frameSize < kMinFrameSize || format.frameSize > kMaxFrameSize || format.frameSize % 2 != 0)
        return FormatVerdict::Unsupported;
    return FormatVerdict::Play;
}

// Two channels times bytes per sample reduces to bits / 4. At 16 bits with frame size 1024 that is
// 4 x 1024 = 4096 bytes; at 32 bits it is 8 x 1024 = 8192.
int decodedFrameBytes(const AudioFormat& format) {
    if (checkFormat(format) != FormatVerdict::Play) return 0;
    return format.bitsPerSample / 4 * format.frameSize;
}

PacketHeader parsePacketHeader(const uint8_t header[kPacketHeaderSize]) {
    return PacketHeader{le32(header), le32(header + 4)};
}

void writePacketHeader(uint8_t header[kPacketHeaderSize], const PacketHeader& packet) {
    putLe32(header, packet.length);
    putLe32(header + 4, packet.stamp);
}

PayloadVerdict checkPayload(uint32_t length) {
    if (length == 0) return PayloadVerdict::Empty;
    if (length > uint32_t(kMaxPacketPayload)) return PayloadVerdict::Bad;
    return PayloadVerdict::Read;
}

// Example: stamp 1000 with a 200 ms allowance against a video clock of 1300 gives 1200 < 1300, so
// the packet is dropped. The sum wraps modulo 2^32.
bool shouldPlay(uint32_t stamp, uint32_t avDelayMs, uint32_t videoMS) {
    if (stamp == 0) return true;
    return uint32_t(stamp + avDelayMs) >= videoMS;
}

BlockFrame takeBlockFrame(const uint8_t* block, int blockSize, int offset) {
    BlockFrame frame;
    // The offset must leave room for the 4-byte prefix: in a 2048-byte block the last usable
    // offset is 2044.
    if (!block || blockSize <= 0 || offset < 0 || offset > blockSize - 4) return frame;
    const uint32_t length = le32(block + offset);
    const int start = offset + 4;
    // The frame must fit after its prefix. At offset 0 a length of 2044 fills the block exactly;
    // 2045 is Bad.
    if (length == 0 || length > uint32_t(blockSize - start)) return frame;
    frame.result = BlockFrame::Frame;
    frame.offset = start;
    frame.length = int(length);
    frame.nextOffset = start + int(length);
    return frame;
}

} // namespace media::audiowire
