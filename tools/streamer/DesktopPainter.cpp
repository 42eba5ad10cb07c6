/*
 * Paints one frame of the synthetic desktop straight into a caller-owned I420 buffer. paint points
 * the three plane pointers into that buffer, then draws everything through fill: colour bars,
 * background, the moving block, a clock line, the typed keys and, last, the pointer mark. Each
 * later fill overwrites what lies beneath it.
 */
#include "DesktopPainter.h"

#include "BitmapFont.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace streamer {

using namespace pattern;

DesktopPainter::DesktopPainter(int width, int height) : width_(width), height_(height) {}

void DesktopPainter::fill(int x, int y, int w, int h, Yuv c) {
    // Clips the rectangle to the picture, so callers may pass shapes that hang off any edge; an
    // empty or fully outside rectangle draws nothing.
    int x0 = std::max(0, x), y0 = std::max(0, y);
    int x1 = std::min(width_, x + w), y1 = std::min(height_, y + h);
    if (x0 >= x1 || y0 >= y1) return;
    for (int row = y0; row < y1; ++row) memset(y_ + size_t(row) * size_t(width_) + size_t(x0), c.y, size_t(x1 - x0));
    // Chroma covers 2x2 luma pixels: a chroma sample is set when any of its
    // pixels is inside the rectangle.
    const int cw = width_ / 2;
    // Rounding the end up keeps partly covered samples. For example, luma x0=3 and x1=7 give
    // chroma columns 1 to 3, since sample 1 covers pixels 2 and 3 and sample 3 covers pixels 6 and
    // 7.
    const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
    for (int row = cy0; row < cy1; ++row) {
        memset(u_ + size_t(row) * size_t(cw) + size_t(cx0), c.u, size_t(cx1 - cx0));
        memset(v_ + size_t(row) * size_t(cw) + size_t(cx0), c.v, size_t(cx1 - cx0));
    }
}

void DesktopPainter::text(int x, int y, const std::string& s, Yuv c) {
    const int scale = textScale(height_);
    for (char ch : s) {
        if (x >= width_) break;
        for (int r = 0; r < BitmapFont::kHeight; ++r) {
            const uint8_t bits = BitmapFont::row(ch, r);
            for (int col = 0; col < BitmapFont::kWidth; ++col)
                if (bits & (0x10 >> col)) fill(x + col * scale, y + r * scale, scale, scale, c);
        }
        x += 6 * scale;
    }
}

void DesktopPainter::mark(int x, int y) {
    const int r = markRadius(height_);
    const Yuv outline = toYuv(kMarkOutline), core = toYuv(kText);
    // Five-pixel outline bars, then three-pixel core bars two pixels shorter, leave a one-pixel
    // outline around a plus sign. With r=4 the outline spans x-5 to x+5 and the core spans x-4 to
    // x+4.
    fill(x - r - 1, y - 2, 2 * r + 3, 5, outline);
    fill(x - 2, y - r - 1, 5, 2 * r + 3, outline);
    fill(x - r, y - 1, 2 * r + 1, 3, core);
    fill(x - 1, y - r, 3, 2 * r + 1, core);
}

void DesktopPainter::paint(uint64_t frame, const DesktopState::Snapshot& input, std::vector<uint8_t>& picture) {
    picture.resize(pictureSize());
    // The plane pointers must be set before any fill. U starts after width*height luma bytes, and
    // V a quarter of that further on.
    y_ = picture.data();
    u_ = y_ + size_t(width_) * size_t(height_);
    v_ = u_ + size_t(width_ / 2) * size_t(height_ / 2);

    for (int i = 0; i < kBarCount; ++i)
        fill(barLeft(i, width_), 0, barLeft(i + 1, width_) - barLeft(i, width_), barsBottom(height_), toYuv(kBars[i]));
    fill(0, barsBottom(height_), width_, height_ - barsBottom(height_), toYuv(kBackground));
    fill(blockLeft(frame, width_, height_), blockTop(height_), blockSize(height_), blockSize(height_), toYuv(kBlock));

    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char clock[96];
    snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d F%llu %dX%d", local.tm_hour, local.tm_min, local.tm_sec,
             int(tv.tv_usec / 1000), static_cast<unsigned long long>(frame), width_, height_);
    const int left = 2 * textScale(height_);
    text(left, clockTop(height_), clock, toYuv(kText));
    text(left, keysTop(height_), "KEYS:" + input.keys, toYuv(kText));

    if (input.hasPointer) mark(input.x, input.y);
}

} // namespace streamer
