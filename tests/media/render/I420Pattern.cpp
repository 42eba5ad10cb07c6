/*
 * Builds I420 planes from a block pattern and gives the colours a test should read back from a
 * drawn picture. The constructor asks colourAt for every pixel, expectedRgb turns a palette entry
 * into RGB, and wellInsideBlock and blockCentres choose points to sample. sampleAt reads a grabbed
 * image at a view point, and closeTo compares the colour it returns with the expected one.
 */
#include "I420Pattern.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace rendertest {

const Yuv kPalette[8] = {
    {81, 90, 240},    // red
    {145, 54, 34},    // green
    {41, 240, 110},   // blue
    {235, 128, 128},  // white
    {210, 16, 146},   // yellow
    {106, 202, 222},  // magenta
    {170, 166, 16},   // cyan
    {60, 128, 128},   // dark grey
};

QColor expectedRgb(const Yuv& c) {
    // Studio range: luma 16..235 is stretched to 0..255 and chroma is centred on 128. White {235,
    // 128, 128} gives y = 1.164384 * 219 = 255.0 with no chroma.
    const double y = 1.164384 * (c.y - 16);
    const double u = c.u - 128;
    const double v = c.v - 128;
    // Rounds first, then clamps, so saturated palette colours stay within 0..255.
    auto clamp = [](double x) { return std::clamp(int(std::lround(x)), 0, 255); };
    return QColor(clamp(y + 1.596027 * v), clamp(y - 0.391762 * u - 0.812968 * v), clamp(y + 2.017232 * u));
}

I420Pattern::I420Pattern(int w, int h, int block, int seed, int padding)
    : w_(w), h_(h), block_(block), seed_(seed) {
    strides_[0] = w + padding;
    // w / 2 rounds down, so an odd width such as 321 gets only 160 chroma columns.
    strides_[1] = strides_[2] = w / 2 + padding;
    const int rows[3] = {h, h / 2, h / 2};
    // Padding bytes keep this fill value instead of pattern data.
    for (int i = 0; i < 3; ++i) planes_[i].assign(size_t(strides_[i]) * size_t(rows[i]), 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Yuv c = colourAt(QPointF(x, y));
            planes_[0][size_t(y) * size_t(strides_[0]) + size_t(x)] = c.y;
            // Each 2x2 cell takes its chroma from its top-left pixel. For w = 321, x = 320 gives x
            // / 2 = 160, which is not below 160, so it is skipped.
            if (x % 2 == 0 && y % 2 == 0 && x / 2 < w / 2 && y / 2 < h / 2) {
                planes_[1][size_t(y / 2) * size_t(strides_[1]) + size_t(x / 2)] = c.u;
                planes_[2][size_t(y / 2) * size_t(strides_[2]) + size_t(x / 2)] = c.v;
            }
        }
}

media::VideoPicture I420Pattern::picture() const {
    media::VideoPicture p;
    for (int i = 0; i < 3; ++i) {
        p.planes[i] = planes_[i].data();
        p.strides[i] = strides_[i];
    }
    p.width = w_;
    p.height = h_;
    return p;
}

Yuv I420Pattern::colourAt(const QPointF& remote) const {
    const int bx = int(std::floor(remote.x() / block_));
    const int by = int(std::floor(remote.y() / block_));
    // The second modulo folds negative indices of points outside the picture into 0..7: bx = -1,
    // by = 0, seed 0 gives (-1 + 8) % 8 = 7.
    return kPalette[((bx + 3 * by + seed_) % 8 + 8) % 8];
}

bool I420Pattern::wellInsideBlock(const QPointF& remote, double margin) const {
    const double fx = std::fmod(remote.x(), block_);
    const double fy = std::fmod(remote.y(), block_);
    // Blocks cut short by the picture's right or bottom edge count to it.
    const double right = std::min<double>(block_, w_ - std::floor(remote.x() / block_) * block_);
    // For w = 321 and block 40, x = 320.5 lies in a block that starts at 320, so right = 1.
    const double bottom = std::min<double>(block_, h_ - std::floor(remote.y() / block_) * block_);
    return remote.x() >= 0 && remote.y() >= 0 && remote.x() < w_ && remote.y() < h_ && fx >= margin &&
           fy >= margin && right - fx >= margin && bottom - fy >= margin;
}

std::vector<QPointF> I420Pattern::blockCentres() const {
    std::vector<QPointF> out;
    // Adding 0.5 lands each centre in the middle of its pixel.
    for (int y = block_ / 2; y < h_; y += block_)
        for (int x = block_ / 2; x < w_; x += block_) out.emplace_back(x + 0.5, y + 0.5);
    return out;
}

QColor sampleAt(const QImage& image, const QPointF& viewPoint) {
    const double dpr = image.devicePixelRatio();
    // Example: (100.4, 50) at DPR 2 reads pixel (200, 100). A point outside the image returns an
    // invalid colour.
    const int x = int(std::floor(viewPoint.x() * dpr));
    const int y = int(std::floor(viewPoint.y() * dpr));
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return QColor();
    return image.pixelColor(x, y);
}

bool closeTo(const QColor& a, const QColor& b, int tolerance) {
    // An invalid colour never matches, so a point sampled outside the image always fails.
    return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace rendertest
