#pragma once
// Comparing what a window shows with the test streamer's colour bars.

#include "streamer/TestPattern.h"

#include <QRgb>
#include <QString>

#include <cstdlib>

namespace testsupport {

// Encoding and scaling move colours a little; the bars are far apart.
inline bool closeTo(QRgb got, streamer::pattern::Rgb want, int tolerance = 48) {
    return std::abs(qRed(got) - want.r) <= tolerance && std::abs(qGreen(got) - want.g) <= tolerance &&
           std::abs(qBlue(got) - want.b) <= tolerance;
}

inline QString describe(QRgb c) { return QString("(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)); }

} // namespace testsupport
