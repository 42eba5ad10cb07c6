#pragma once
// Everything the streamer receives (and each frame it sends), as one JSON
// object per line, flushed line by line so that a test can read the file
// while the session runs. Every line carries "t" (CLOCK_REALTIME
// milliseconds), "event" and, inside a session, "session".

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace streamer {

class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts the file anew; false when it cannot be written.
    bool open(const std::string& path);
    bool enabled() const { return file_ != nullptr; }
    void write(QJsonObject event);

    static QString hex(const uint8_t* p, size_t n);

private:
    std::mutex mutex_;
    FILE* file_ = nullptr;
};

} // namespace streamer
