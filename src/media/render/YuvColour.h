#pragma once
// The YUV -> RGB conversion the fragment shader applies to a picture, from
// the picture's colour range and matrix: rgb = matrix * (yuv - offset), with
// yuv the texture values in 0..1.

#include "media/VideoConnection.h"

namespace media {

struct YuvToRgb {
    float matrix[9];  // row-major: R, G, B rows over (Y, U, V)
    float offset[3];  // subtracted from (Y, U, V) first
};

// Studio range takes luma 16..235 and chroma 16..240 to the full 0..1;
// full range takes 0..255 as it is. Chroma is centred on 128 either way.
YuvToRgb yuvToRgbCoefficients(YuvMatrix matrix, bool fullRange);

// The RGB (0..255, rounded and clamped) the conversion gives for 8-bit YUV.
void yuvToRgb8(const YuvToRgb& c, int y, int u, int v, int rgb[3]);

} // namespace media
