/*
 * Derives the YUV-to-RGB matrix and offsets from the red and blue luma weights of the chosen
 * matrix, scaled for studio or full range. yuvToRgb8() applies that result to one 8-bit sample on
 * the CPU.
 */
#include "media/render/YuvColour.h"

#include <algorithm>
#include <cmath>

namespace media {

YuvToRgb yuvToRgbCoefficients(YuvMatrix matrix, bool fullRange) {
    // Luma weights of red and blue.
    double kr = 0.299, kb = 0.114;
    switch (matrix) {
    case YuvMatrix::Bt709: kr = 0.2126; kb = 0.0722; break;
    case YuvMatrix::Bt2020: kr = 0.2627; kb = 0.0593; break;
    case YuvMatrix::Bt601: break;
    }
    const double kg = 1.0 - kr - kb;
    const double ys = fullRange ? 1.0 : 255.0 / 219.0;
    const double cs = fullRange ? 1.0 : 255.0 / 224.0;
    const double rv = 2.0 * (1.0 - kr);
    const double bu = 2.0 * (1.0 - kb);
    // Green is solved from Y = kr R + kg G + kb B. For Bt601 this gives about -0.344 and -0.714
    // before the range scaling.
    const double gu = -bu * kb / kg;
    const double gv = -rv * kr / kg;
    YuvToRgb c{};
    const double m[9] = {ys, 0.0, rv * cs, ys, gu * cs, gv * cs, ys, bu * cs, 0.0};
    for (int i = 0; i < 9; ++i) c.matrix[i] = float(m[i]);
    c.offset[0] = fullRange ? 0.0f : float(16.0 / 255.0);
    c.offset[1] = float(128.0 / 255.0);
    c.offset[2] = float(128.0 / 255.0);
    return c;
}

void yuvToRgb8(const YuvToRgb& c, int y, int u, int v, int rgb[3]) {
    // Studio black (16, 128, 128) makes every input zero, so the result is 0, 0, 0; luma 235 gives
    // (219/255)*(255/219) = 1, so 255.
    const double in[3] = {y / 255.0 - c.offset[0], u / 255.0 - c.offset[1], v / 255.0 - c.offset[2]};
    for (int row = 0; row < 3; ++row) {
        double x = 0;
        for (int col = 0; col < 3; ++col) x += double(c.matrix[row * 3 + col]) * in[col];
        rgb[row] = std::clamp(int(std::lround(x * 255.0)), 0, 255);
    }
}

} // namespace media
