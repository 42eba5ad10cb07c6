#pragma once
// Reads the picture size from an H.264 sequence parameter set at the start of
// an Annex B access unit (ITU-T H.264 7.3.2.1.1, Exp-Golomb codes of 9.1).
// A pure function over bytes: every read is bounded by the buffer, bits past
// the end of the parameter set read as 0, and no value from the stream sizes
// anything here.

#include <cstddef>
#include <cstdint>

namespace media {

struct H264PictureSize {
    // The access unit begins with 00 00 00 01 and a sequence parameter set.
    bool isSps = false;
    // The size is one the client can show: both sides in 1..8192, at least
    // 4096 pixels, and every code within its range. Smaller sizes are what a
    // damaged parameter set typically gives.
    bool usable = false;
    // The cropped picture size as read (meaningful for the log when isSps).
    int64_t width = 0;
    int64_t height = 0;
};

H264PictureSize readH264PictureSize(const uint8_t* data, size_t size);

} // namespace media
