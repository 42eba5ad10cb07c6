/*
 * Spaces granted key-frame requests with a doubling, capped delay, and counts the requests that
 * come too early as held.
 */
#include "media/KeyFrameBackoff.h"

#include <algorithm>
#include <cmath>

namespace media {

bool KeyFrameBackoff::allow(double now) {
    if (granted_ > 0 && now < nextAllowed_) {
        ++held_;
        return false;
    }
    // For example, granted_ 3 gives 1 * 2^3 = 8 s; from granted_ 5 on, the 30 s cap applies.
    const double delay = std::min(kLongestDelay, kFirstDelay * std::ldexp(1.0, int(std::min<uint32_t>(granted_, 16))));
    ++granted_;
    held_ = 0;
    nextAllowed_ = now + delay;
    return true;
}

void KeyFrameBackoff::reset() {
    granted_ = 0;
    held_ = 0;
    nextAllowed_ = 0;
}

} // namespace media
