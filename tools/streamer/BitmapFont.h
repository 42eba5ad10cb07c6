#pragma once
// A 5x7 pixel font for the desktop's text lines: digits, capital letters
// (small letters are shown as capitals) and common punctuation; any other
// character shows as '?'.

#include <cstdint>

namespace streamer {

class BitmapFont {
public:
    static constexpr int kWidth = 5;
    static constexpr int kHeight = 7;

    // Row r (0 top) of the glyph for c; bit 4 is the leftmost pixel.
    static uint8_t row(char c, int r);
};

} // namespace streamer
