#include "input/WheelAccumulator.h"

#include <algorithm>
#include <cmath>

namespace input {

namespace {

// Moves whole units out of pending (angle units) and returns them. A turn of
// direction drops the fraction left from the other way, so reversing is
// answered at once.
int takeUnits(double& pending, double delta, double anglePerUnit) {
    if (!std::isfinite(delta)) return 0;
    if (delta != 0 && pending != 0 && (delta > 0) != (pending > 0)) pending = 0;
    // Bounded so that a flood of events cannot grow the backlog without end;
    // one packet carries at most a 16-bit amount.
    constexpr double kMaxUnits = 32767;
    pending = std::clamp(pending + delta, -2 * kMaxUnits * anglePerUnit, 2 * kMaxUnits * anglePerUnit);
    const double units = std::clamp(std::trunc(pending / anglePerUnit), -kMaxUnits, kMaxUnits);
    pending -= units * anglePerUnit;
    return static_cast<int>(units);
}

} // namespace

WheelAccumulator::Step WheelAccumulator::add(QPoint angleDelta, QPointF pixelDelta) {
    double dx = angleDelta.x();
    double dy = angleDelta.y();
    if (angleDelta.isNull()) {
        const double anglePerPixel = kAnglePerLine / kPixelsPerLine;
        dx = pixelDelta.x() * anglePerPixel;
        dy = pixelDelta.y() * anglePerPixel;
    }
    Step step;
    step.vertical = -takeUnits(pendingVertical_, dy, kAnglePerLine / kVerticalUnitsPerLine);
    step.horizontal = takeUnits(pendingHorizontal_, dx, kAnglePerLine / kHorizontalUnitsPerLine);
    return step;
}

void WheelAccumulator::reset() {
    pendingVertical_ = 0;
    pendingHorizontal_ = 0;
}

} // namespace input
