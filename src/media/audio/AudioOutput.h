#pragma once
// Where decoded sound goes: an output pulls interleaved stereo PCM from a
// callback at the device's pace. The real one is QAudioSink in pull mode on
// a thread of its own with an event loop (the sink is created, started,
// stopped and destroyed on that thread); tests and benchmarks put in their
// own.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace media {

struct AudioOutputFormat {
    int sampleRate = 48000;
    bool floatSamples = false;  // 32-bit float, else 16-bit signed
    int frameBytes = 0;         // one decoded CELT frame
};

class AudioOutput {
public:
    // Fills up to `wanted` bytes; answers the count supplied (the rest of
    // the request is played as silence).
    using Pull = std::function<int64_t(char* data, int64_t wanted)>;
    // Opens an output; nullptr with a reason when there is none.
    using Factory =
        std::function<std::unique_ptr<AudioOutput>(const AudioOutputFormat&, Pull pull, QString* why)>;

    virtual ~AudioOutput() = default;
    // The output has stopped pulling for good (device gone, server died).
    virtual bool failed() const = 0;

    // The platform's default output through QAudioSink.
    static std::unique_ptr<AudioOutput> openDefault(const AudioOutputFormat& format, Pull pull, QString* why);
};

} // namespace media
