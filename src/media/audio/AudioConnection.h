#pragma once
// What the audio receiver needs from its session connection. The connection
// side implements it (src/session/MediaAudio); the receiver's threads hold it
// through a shared_ptr, and an implementation must answer harmlessly (0,
// true for streamError) once its connection has gone.

#include <cstdint>

namespace media {

class AudioConnection {
public:
    virtual ~AudioConnection() = default;
    // Reads exactly `size` bytes of the audio channel: size, or 0 after a
    // failure (which latches the connection's stream error) or a hang-up.
    virtual int readAudioData(void* buffer, int size) = 0;
    virtual bool streamError() const = 0;
    // The audio stream broke its format: the session ends with an error.
    virtual void raiseStreamError() = 0;
    // The video clock (ms on the streamer's stamps; 0 without AV sync).
    virtual uint32_t videoMS() const = 0;
};

} // namespace media
