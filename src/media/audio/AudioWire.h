#pragma once
// The audio channel's wire formats as pure functions: the format header the
// streamer sends once, the packet header of the standard protocol, the
// length-prefixed frames of the 2048-byte block format, and the rule that
// drops packets lagging behind the video clock.
//
// Every length here comes from the peer: nothing is accepted that does not
// fit the buffer it is read into.

#include <cstddef>
#include <cstdint>

namespace media::audiowire {

constexpr int kFormatHeaderSize = 8;
constexpr int kPacketHeaderSize = 8;
constexpr int kMaxPacketPayload = 1024;  // the compressed frame buffer
constexpr int kBlockSize = 2048;
// Frame sizes (samples per channel) CELT 0.7 accepts, and the rates this
// client plays; anything else in the header is refused.
constexpr int kMinFrameSize = 64;
constexpr int kMaxFrameSize = 1024;
constexpr int kMinSampleRate = 44100;
constexpr int kMaxSampleRate = 96000;
constexpr uint32_t kLanAvDelayMs = 200;
constexpr uint32_t kWanAvDelayMs = 800;

struct AudioFormat {
    int32_t sampleRate = -1;
    int32_t bitsPerSample = -1;
    int32_t frameSize = -1;
};

enum class FormatVerdict {
    Play,         // a format this client decodes and plays
    NoAudio,      // sample rate 0: the streamer offers no sound
    Unsupported,  // anything else
};

// Big-endian: rate (4), bits per sample (2), frame size (2).
AudioFormat parseFormatHeader(const uint8_t header[kFormatHeaderSize]);
void writeFormatHeader(uint8_t header[kFormatHeaderSize], const AudioFormat& format);
FormatVerdict checkFormat(const AudioFormat& format);
// Bytes of one decoded stereo frame: bits / 4 x frame size (0 for a format
// that is not Play).
int decodedFrameBytes(const AudioFormat& format);

// Standard protocol, little-endian: payload length (4), time stamp in ms (4).
struct PacketHeader {
    uint32_t length = 0;
    uint32_t stamp = 0;
};
PacketHeader parsePacketHeader(const uint8_t header[kPacketHeaderSize]);
void writePacketHeader(uint8_t header[kPacketHeaderSize], const PacketHeader& packet);
enum class PayloadVerdict {
    Read,   // 1..1024: read the payload and decode it
    Empty,  // 0: nothing follows, nothing is decoded
    Bad,    // beyond the buffer: the stream cannot be followed any further
};
PayloadVerdict checkPayload(uint32_t length);

// A packet is played when it carries no stamp or when stamp + allowance has
// reached the video clock (unsigned 32-bit arithmetic, as on the wire).
bool shouldPlay(uint32_t stamp, uint32_t avDelayMs, uint32_t videoMS);

// The block format: frames of one block, each preceded by its 4-byte
// little-endian length, framesPerBlock (1 or 2) of them.
struct BlockFrame {
    enum Result { Frame, Bad } result = Bad;
    int offset = 0;      // where the frame's bytes start in the block
    int length = 0;      // its length (within the block)
    int nextOffset = 0;  // where the next length prefix starts
};
// The frame whose length prefix starts at `offset` of a block of `blockSize`
// bytes: Bad when the prefix or the frame does not fit, or the length is 0.
BlockFrame takeBlockFrame(const uint8_t* block, int blockSize, int offset);

// The frames-per-packet setting: 0 or less gives 1, anything greater 2.
inline int framesPerPacket(int32_t value) { return value <= 0 ? 1 : 2; }

} // namespace media::audiowire
