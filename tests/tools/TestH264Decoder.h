#pragma once
// libavcodec's H.264 decoder for checking what the streamer sends: one
// access unit in, its picture out (low delay, no frame threads).

#include "streamer/TestPattern.h"

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace streamertest {

class TestH264Decoder {
public:
    TestH264Decoder();
    ~TestH264Decoder();
    TestH264Decoder(const TestH264Decoder&) = delete;
    TestH264Decoder& operator=(const TestH264Decoder&) = delete;

    // True when the access unit gave a picture.
    bool decode(const std::vector<uint8_t>& accessUnit);
    int width() const;
    int height() const;
    streamer::pattern::Yuv at(int x, int y) const;

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The NAL unit type right after the four-byte start code (7 for an SPS), or -1.
int firstNalType(const std::vector<uint8_t>& accessUnit);
// Whether the access unit holds an IDR slice (NAL type 5).
bool hasIdr(const std::vector<uint8_t>& accessUnit);

} // namespace streamertest
