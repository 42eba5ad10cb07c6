#pragma once
// The synthetic desktop of fielddesk-test-streamer, for tests that look at
// the pictures a client shows. Self-contained: include it from a test to
// know where to sample and what to expect.
//
// For a desktop of W x H pixels (both even):
// - Top half, rows 0 to H/2 - 1: eight vertical colour bars of equal width,
//   bar i covering columns barLeft(i, W) to barLeft(i + 1, W) - 1, in the
//   colours of kBars (white, yellow, cyan, green, magenta, red, blue, black).
//   They never move. sampleX(i, W), sampleY(H) is a point in the middle of bar i.
// - Bottom half: background kBackground with
//   - a moving block of kBlock colour, blockSize(H) square, top at blockTop(H),
//     left edge blockLeft(frame, W, H) for the session's frame number (0 first);
//   - the clock line at clockTop(H): "HH:MM:SS.mmm F<frame> <W>X<H>" in kText;
//   - the keys line at keysTop(H): "KEYS:" and the last keys received;
//   text is a 5x7 font in cells of 6x9 pixels scaled by textScale(H), from
//   column textScale(H) * 2.
// - The pointer mark, drawn last and anywhere (the bars too): a crosshair of
//   kText lines with a kMarkOutline border, markRadius(H) long each way,
//   centred on the last pointer position received; absent before the first.
// Colours go to YUV with the BT.601 limited-range matrix (toYuv) and the
// stream says so in its VUI, so an RGB conversion with that matrix gives the
// kBars values back within the loss of the encoder.

#include <algorithm>
#include <cstdint>

namespace streamer::pattern {

struct Rgb {
    uint8_t r, g, b;
};
struct Yuv {
    uint8_t y, u, v;
};

constexpr int kBarCount = 8;
constexpr Rgb kBars[kBarCount] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                  {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
constexpr Rgb kBackground = {40, 40, 40};
constexpr Rgb kBlock = {255, 128, 0};
constexpr Rgb kText = {255, 255, 255};
constexpr Rgb kMarkOutline = {0, 0, 0};

constexpr int barLeft(int i, int width) { return i * width / kBarCount; }
constexpr int barsBottom(int height) { return height / 2; }
constexpr int sampleX(int i, int width) { return (barLeft(i, width) + barLeft(i + 1, width)) / 2; }
constexpr int sampleY(int height) { return height / 4; }

constexpr int blockSize(int height) { return std::max(8, (height / 8) & ~1); }
constexpr int blockTop(int height) { return height / 2 + height / 16; }
constexpr int blockLeft(uint64_t frame, int width, int height) {
    const int room = std::max(2, width - blockSize(height));
    return int((frame * 8) % uint64_t(room)) & ~1;
}
constexpr int textScale(int height) { return std::max(1, height / 240); }
constexpr int clockTop(int height) { return height * 3 / 4; }
constexpr int keysTop(int height) { return clockTop(height) + 11 * textScale(height); }
constexpr int markRadius(int height) { return std::max(6, height / 60); }

constexpr uint8_t clamp8(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }
constexpr Yuv toYuv(Rgb c) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    return {clamp8(16 + 65.481 * r + 128.553 * g + 24.966 * b), clamp8(128 - 37.797 * r - 74.203 * g + 112.0 * b),
            clamp8(128 + 112.0 * r - 93.786 * g - 18.214 * b)};
}

} // namespace streamer::pattern
