#pragma once
// A sine test tone, CELT 0.7 encoded: 48 kHz, 16-bit stereo, 480 samples per
// frame (10 ms). CELT is loaded with dlopen from the set-up folder, the same
// library the client decodes with; only the entry points used are declared.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace streamer {

class ToneSource {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kFrameSize = 480;
    static constexpr int kBytesPerFrame = 120;  // 96 kbit/s

    // nullptr with a reason when the library cannot be used.
    static std::unique_ptr<ToneSource> create(double hz, const std::string& celtDir, std::string* why);
    ~ToneSource();
    ToneSource(const ToneSource&) = delete;
    ToneSource& operator=(const ToneSource&) = delete;

    // The next 10 ms of the tone, encoded.
    std::vector<uint8_t> nextFrame();

private:
    ToneSource() = default;
    struct Api;
    std::unique_ptr<Api> api_;
    double hz_ = 0;
    uint64_t sample_ = 0;
};

} // namespace streamer
