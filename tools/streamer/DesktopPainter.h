#pragma once
// Draws the synthetic desktop (TestPattern.h) straight into an I420 picture,
// so no colour conversion runs per frame.

#include "DesktopState.h"
#include "TestPattern.h"

#include <cstdint>
#include <string>
#include <vector>

namespace streamer {

class DesktopPainter {
public:
    DesktopPainter(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    size_t pictureSize() const { return size_t(width_) * size_t(height_) * 3 / 2; }

    // Draws frame number `frame` of a session into picture (resized to fit).
    void paint(uint64_t frame, const DesktopState::Snapshot& input, std::vector<uint8_t>& picture);

private:
    void fill(int x, int y, int w, int h, pattern::Yuv c);
    void text(int x, int y, const std::string& s, pattern::Yuv c);
    void mark(int x, int y);

    int width_, height_;
    uint8_t* y_ = nullptr;
    uint8_t* u_ = nullptr;
    uint8_t* v_ = nullptr;
};

} // namespace streamer
