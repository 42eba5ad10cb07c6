// The audio channel as a streamer may send it: the format header, then
// standard packets or 2048-byte blocks, read the way the receiver reads
// them. Every payload and frame is copied into a buffer of exactly the
// receiver's size, so a length that escapes its check shows as an overflow.

#include "media/audio/AudioWire.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace media::audiowire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + kFormatHeaderSize) return 0;
    const bool blocks = data[0] & 1;
    const int framesPerBlock = framesPerPacket(data[0] >> 1 & 1);
    data += 1;
    size -= 1;
    const AudioFormat format = parseFormatHeader(data);
    data += kFormatHeaderSize;
    size -= kFormatHeaderSize;
    if (checkFormat(format) != FormatVerdict::Play) return 0;
    const int frameBytes = decodedFrameBytes(format);
    if (frameBytes <= 0 || frameBytes > kMaxFrameSize * 8) __builtin_trap();
    std::vector<uint8_t> pcm(size_t(frameBytes));

    if (!blocks) {
        std::vector<uint8_t> celtBuffer(kMaxPacketPayload);
        while (size >= size_t(kPacketHeaderSize)) {
            const PacketHeader packet = parsePacketHeader(data);
            data += kPacketHeaderSize;
            size -= kPacketHeaderSize;
            const PayloadVerdict verdict = checkPayload(packet.length);
            if (verdict == PayloadVerdict::Bad) return 0;
            if (verdict == PayloadVerdict::Read) {
                if (size < packet.length) return 0;
                std::memcpy(celtBuffer.data(), data, packet.length);
                data += packet.length;
                size -= packet.length;
            }
            (void)shouldPlay(packet.stamp, kLanAvDelayMs, uint32_t(size));
        }
        return 0;
    }

    while (size >= size_t(kBlockSize)) {
        std::vector<uint8_t> block(data, data + kBlockSize);  // exactly one block, for ASan
        data += kBlockSize;
        size -= kBlockSize;
        int offset = 0;
        for (int n = 0; n < framesPerBlock; ++n) {
            const BlockFrame frame = takeBlockFrame(block.data(), kBlockSize, offset);
            if (frame.result != BlockFrame::Frame) break;
            if (frame.offset < 4 || frame.length < 1 || frame.offset + frame.length > kBlockSize) __builtin_trap();
            std::vector<uint8_t> copy(block.begin() + frame.offset, block.begin() + frame.offset + frame.length);
            offset = frame.nextOffset;
        }
    }
    return 0;
}
