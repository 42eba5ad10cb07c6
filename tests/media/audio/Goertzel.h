#pragma once
// Tone detection for the audio tests and benchmark: the power of one
// frequency in a block of samples (Goertzel), and the loudest of a few.

#include <cmath>
#include <cstdint>
#include <vector>

namespace audiotest {

// Relative power of `hz` in mono samples taken at `rate` Hz.
inline double goertzel(const std::vector<double>& samples, double hz, double rate) {
    const double w = 2.0 * M_PI * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (double x : samples) {
        const double s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return samples.empty() ? 0 : power / (double(samples.size()) * double(samples.size()));
}

// The left channel of interleaved 16-bit stereo, scaled to -1..1.
inline std::vector<double> leftChannel(const int16_t* pcm, size_t frames) {
    std::vector<double> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = pcm[2 * i] / 32768.0;
    return out;
}

// Root mean square of the samples.
inline double rms(const std::vector<double>& samples) {
    double sum = 0;
    for (double x : samples) sum += x * x;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// The candidate frequency with the most power.
inline double loudest(const std::vector<double>& samples, const std::vector<double>& candidates, double rate) {
    double best = 0, bestPower = -1;
    for (double hz : candidates) {
        const double p = goertzel(samples, hz, rate);
        if (p > bestPower) bestPower = p, best = hz;
    }
    return best;
}

} // namespace audiotest
