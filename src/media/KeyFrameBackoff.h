#pragma once
// Paces a decoder's requests for key frames. A stream that is repaired by the
// first key frame gets its request at once; one that stays broken (its key
// frames are refused, or never decode) is asked again after 1 s, then 2, 4, 8
// and 16 s, and from then on every 30 s, instead of at every frame. A picture
// shown again resets the pace.
//
// Times are seconds on a monotonic clock, passed in, so the pace is a pure
// function of the calls.

#include <cstdint>

namespace media {

class KeyFrameBackoff {
public:
    static constexpr double kFirstDelay = 1.0;
    static constexpr double kLongestDelay = 30.0;

    // Whether a request may go out at `now`; when it may, it counts as sent.
    bool allow(double now);
    // The stream is healthy again: the next request goes out at once.
    void reset();

    // Requests granted since the last reset.
    uint32_t granted() const { return granted_; }
    // Requests refused since the last grant.
    uint32_t held() const { return held_; }

private:
    uint32_t granted_ = 0;
    uint32_t held_ = 0;
    double nextAllowed_ = 0;
};

} // namespace media
