/*
 * Copies a caller-held 4:2:0 picture into a buffer the sink lends and publishes it: pushPicture
 * checks the picture, acquires a buffer, copies each plane, then commits.
 */
#include "media/FrameSink.h"

#include <cstring>

namespace media {

void copyPlanes(const VideoPicture& p, const PictureBuffer& b) {
    // Chroma sizes round up, so a 1919 x 1079 picture has 960 x 540 chroma planes.
    const int cw = (b.width + 1) / 2, ch = (b.height + 1) / 2;
    const int widths[3] = {b.width, cw, cw};
    const int heights[3] = {b.height, ch, ch};
    for (int i = 0; i < 3; ++i) {
        if (p.strides[i] == b.strides[i] && p.strides[i] == widths[i]) {
            std::memcpy(b.planes[i], p.planes[i], size_t(widths[i]) * size_t(heights[i]));
            continue;
        }
        for (int y = 0; y < heights[i]; ++y)
            std::memcpy(b.planes[i] + size_t(y) * size_t(b.strides[i]), p.planes[i] + size_t(y) * size_t(p.strides[i]),
                        size_t(widths[i]));
    }
}

bool FrameSink::pushPicture(const VideoPicture& p) {
    if (p.width <= 0 || p.height <= 0 || !p.planes[0] || !p.planes[1] || !p.planes[2]) return false;
    const int cw = (p.width + 1) / 2;
    // Checked before acquire, so a rejected picture never holds a lent buffer.
    if (p.strides[0] < p.width || p.strides[1] < cw || p.strides[2] < cw) return false;
    PictureBuffer buffer;
    if (!acquire(p.width, p.height, buffer)) return false;
    copyPlanes(p, buffer);
    return commit(buffer, p);
}

} // namespace media
