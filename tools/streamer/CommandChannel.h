#pragma once
// The streamer's end of the command channel: 64-byte little-endian messages.
// Out: the session identifier and two client-information requests at the
// start, an answer to every ping (its time echoed, the video bandwidth at
// offset 28), a keep-alive ping whenever nothing went out for 3 seconds (the
// client gives the channel up after 15 silent seconds), the answer to the
// cursor-blending request, scripted messages, and "streamer exits" when the
// streamer stops. In: everything is recorded; a round-trip probe marks the
// next video frame, a monitor switch asks for a key frame, a disconnect
// ends the session.

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace streamer {

class ByteStream;
class Recorder;
struct StreamerOptions;

class CommandChannel {
public:
    static constexpr size_t kSize = 64;
    static constexpr int kKeepAliveMs = 3000;
    // Seconds from 1970-01-01 to 2001-01-01, the epoch of ping times.
    static constexpr double kEpoch2001 = 978307200.0;

    struct Hooks {
        std::function<void()> roundTripProbe;
        std::function<void()> keyFrameWanted;
        std::function<void(const std::string&)> ended;
        std::function<uint16_t()> bandwidth;  // kbit/s of video in the last second
    };

    CommandChannel(int session, std::shared_ptr<ByteStream> out, std::shared_ptr<ByteStream> in,
                   const StreamerOptions& options, Recorder& recorder, Hooks hooks);
    ~CommandChannel();
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    void start();
    bool send(uint16_t type, uint32_t first, uint32_t second);
    // Tells the client the streamer goes away (type 8).
    void announceExit();
    // Ends the timer thread and waits for both threads; the reader ends when
    // the session closes its channels.
    void stop();

    // Decoded fields of a message, for the record.
    static QJsonObject describe(const uint8_t m[kSize], bool fromStreamer);

private:
    bool sendMessage(const uint8_t m[kSize], bool record);
    void readLoop();
    void tickLoop();
    void handle(const uint8_t m[kSize]);

    const int session_;
    std::shared_ptr<ByteStream> out_, in_;
    const StreamerOptions& options_;
    Recorder& recorder_;
    Hooks hooks_;
    std::mutex sendMutex_;
    std::chrono::steady_clock::time_point lastSent_;
    std::mutex tickMutex_;
    std::condition_variable tickWake_;
    bool stopping_ = false;
    std::thread reader_, ticker_;
};

} // namespace streamer
