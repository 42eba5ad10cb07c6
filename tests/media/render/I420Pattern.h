#pragma once
// Synthetic I420 pictures made of square colour blocks, and the RGB colour a
// studio-range BT.601 conversion gives for each block, so a test can sample a
// drawn picture at known points.

#include "media/VideoConnection.h"

#include <QColor>
#include <QImage>
#include <QPointF>

#include <cstdint>
#include <vector>

namespace rendertest {

struct Yuv {
    uint8_t y, u, v;
};

// The block colours; neighbours always differ.
extern const Yuv kPalette[8];

// The RGB colour BT.601 studio range gives for a YUV triple.
QColor expectedRgb(const Yuv& c);

class I420Pattern {
public:
    // w x h, blocks of `block` pixels (even, so chroma edges line up),
    // colour of block (bx, by) = palette[(bx + 3 * by + seed) % 8]. padding
    // adds unused bytes at the end of every row (strides wider than planes).
    I420Pattern(int w, int h, int block, int seed = 0, int padding = 0);

    media::VideoPicture picture() const;
    int width() const { return w_; }
    int height() const { return h_; }
    int block() const { return block_; }

    Yuv colourAt(const QPointF& remote) const;
    // Whether a remote point lies at least `margin` pixels inside its block,
    // away from the blur of filtering and chroma subsampling at its edges.
    bool wellInsideBlock(const QPointF& remote, double margin) const;
    // Block centres, in remote pixels.
    std::vector<QPointF> blockCentres() const;

private:
    int w_, h_, block_, seed_;
    int strides_[3];
    std::vector<uint8_t> planes_[3];
};

// Colour of an image at a view point (scaled by the image's device pixel ratio).
QColor sampleAt(const QImage& image, const QPointF& viewPoint);
// Every channel within tolerance.
bool closeTo(const QColor& a, const QColor& b, int tolerance = 6);

} // namespace rendertest
