#pragma once
// Turns Qt wheel deltas into the streamer's wheel units: a tenth of a line
// vertically (negated: scrolling up is negative) and a fifth of a line
// horizontally, one line being a 120-unit wheel notch. High-resolution wheels
// and touchpads deliver a fraction of a unit per event; the fraction is kept
// for the next event instead of being truncated away, so eight 15-unit steps
// scroll exactly as far as one notch.

#include <QPoint>
#include <QPointF>

namespace input {

class WheelAccumulator {
public:
    static constexpr double kAnglePerLine = 120.0;
    // Touchpads that report only pixels: pixels that make one line.
    static constexpr double kPixelsPerLine = 10.0;
    static constexpr int kVerticalUnitsPerLine = 10;
    static constexpr int kHorizontalUnitsPerLine = 5;

    struct Step {
        int vertical = 0;   // the wheel word's high half
        int horizontal = 0; // its low half
        bool empty() const { return vertical == 0 && horizontal == 0; }
    };

    // angleDelta as QWheelEvent gives it (positive: away from the user, or
    // left); pixelDelta counts only when angleDelta is null.
    Step add(QPoint angleDelta, QPointF pixelDelta);
    void reset();

private:
    // What has not been sent yet, in wheel angle units.
    double pendingVertical_ = 0;
    double pendingHorizontal_ = 0;
};

} // namespace input
