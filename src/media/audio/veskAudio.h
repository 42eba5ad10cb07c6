#pragma once
// The remote computer's sound for one session. start() checks the
// disable-audio marker and starts the read thread ("veskAudio - Read data
// thread"), which reads the format header, opens the output and CELT, and
// then decodes one frame at a time into a small first-in-first-out buffer
// that the output drains. Without CELT or an output device the thread still
// reads and discards the channel, so the session goes on, silent.
//
// The threads share the receiver's state block, never the receiver itself:
// a thread that outlives stop()'s bounded join touches nothing freed.

#include "media/audio/AudioConnection.h"
#include "media/audio/AudioOutput.h"
#include "media/audio/AudioWire.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {
class WorkerThread;
}

namespace media {

class veskAudio {
public:
    struct Settings {
        QString connKey;
        bool useJingle = false;      // the block format (audioDataProtocol 1)
        bool enableAVSync = false;
        bool lanMode = true;         // av_delay 200 ms, else 800 ms
        AudioOutput::Factory outputFactory;  // empty: the platform's default output
        // An output that takes nothing for this long while the buffer is full
        // is stuck: the buffer is emptied so that the channel keeps flowing.
        int outputStallMs = 2000;
    };
    // What start() and the thread came to (startResult()).
    enum StartResult {
        Pending = -100,   // the format header has not been read yet
        Started = 0,      // playing, or audio disabled by the marker
        NoAudio = 1,      // the streamer has no audio
        Silent = 2,       // reading, but no CELT or no output: nothing plays
        Failed = -1,      // stream error raised
    };

    static std::unique_ptr<veskAudio> initWithConnection(std::shared_ptr<AudioConnection> connection,
                                                         Settings settings);
    ~veskAudio();
    veskAudio(const veskAudio&) = delete;
    veskAudio& operator=(const veskAudio&) = delete;

    void setFramesInPacket(int32_t count);
    // 0 when the thread started (or the marker disables audio), -1 when
    // audio was already started (the stream error is raised).
    int start();
    // The output stops taking sound (before the session tears down).
    void setIsStopping(bool stopping);
    // Ends the read thread (the channel must be hung up so that a blocked
    // read returns) and closes the output and the decoder.
    void stop();

    // Linear volume 0..1, and mute; applied to what the output takes.
    void setVolume(double volume);
    void setMute(bool mute);

    int startResult() const;
    bool audioIsRunning() const;
    bool isStopping() const;
    // True while the read thread exists.
    bool readThreadRunning() const;
    audiowire::AudioFormat format() const;

    // Hands the output up to `wanted` bytes of the buffer (the render
    // callback): zeroes the destination, answers the bytes copied.
    int64_t getBufferData(char* destination, int64_t wanted);

    // Called (on the output's thread) with a packet's stamp when its first
    // byte is handed to the output; for latency figures.
    void setPlayedObserver(std::function<void(uint32_t stamp)> observer);

    struct Core;

private:
    veskAudio(std::shared_ptr<AudioConnection> connection, Settings settings);
    std::shared_ptr<Core> core_;
    std::unique_ptr<platform::WorkerThread> readDataThread;
};

} // namespace media
