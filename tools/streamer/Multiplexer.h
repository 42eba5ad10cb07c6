#pragma once
// The streamer's end of the single-stream multiplexer: every channel of a
// session travels on one link in frames of [type, 0, length (LE16), payload].
// One receive thread files incoming payloads into a byte queue per channel;
// writers frame their bytes under one send lock. Each channel is a
// ByteStream, so the session code is the same as on direct sockets.
//
// Where frame boundaries matter: the client's multiplexer hands its readers
// whole frames, so the streamer must write in the sizes the client reads in
// (see Session: video headers, command messages).

#include "ByteStream.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace streamer {

class Multiplexer : public std::enable_shared_from_this<Multiplexer> {
public:
    static constexpr uint8_t kFirstType = 33;
    static constexpr uint8_t kLastType = 40;
    static constexpr size_t kMaxFramePayload = 65535;
    // A channel that is not read holds up the link rather than growing without bound.
    static constexpr size_t kQueueCap = 4u << 20;

    explicit Multiplexer(std::shared_ptr<ByteStream> link);
    ~Multiplexer();
    Multiplexer(const Multiplexer&) = delete;
    Multiplexer& operator=(const Multiplexer&) = delete;

    // Starts the receive thread; onEnd runs once, on that thread, when the link fails.
    void start(std::function<void(const std::string&)> onEnd);
    // The channel of a type between 33 and 40. Bytes the client sends on a
    // channel the streamer does not read are dropped.
    std::shared_ptr<ByteStream> channel(uint8_t type, bool streamerReads);
    void close();

private:
    class Channel;
    struct Queue {
        std::deque<uint8_t> bytes;
        bool read = false;  // a session reader takes this type's bytes
    };

    void receiveLoop();
    bool readFrom(uint8_t type, void* buf, size_t n, int timeoutMs);
    bool writeTo(uint8_t type, const void* buf, size_t n);
    void fail(const std::string& why);

    std::shared_ptr<ByteStream> link_;
    std::function<void(const std::string&)> onEnd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Queue queues_[kLastType - kFirstType + 1];
    bool ended_ = false;
    std::string endReason_;
    std::mutex sendMutex_;
    std::atomic<bool> closed_{false};
    std::thread receiver_;
};

} // namespace streamer
