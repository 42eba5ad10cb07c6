#pragma once
// Where a session's video comes from: the synthetic desktop or a file.

#include <cstdint>
#include <vector>

namespace streamer {

struct EncodedFrame {
    std::vector<uint8_t> bytes;  // one access unit, Annex B, four-byte start code first
    int width = 0, height = 0;
    bool key = false;
};

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // The next access unit; keyFrame asks for a key frame (with SPS and PPS first).
    virtual bool next(bool keyFrame, EncodedFrame& out) = 0;
    // A new desktop size; the next frame is a key frame of that size. False
    // when the source cannot change its size.
    virtual bool resize(int width, int height) = 0;
};

} // namespace streamer
