#pragma once
// A small streamer stand-in on 127.0.0.1 for the connection tests: it
// records each handshake request and answers it with the bytes it is given,
// and accepts the channel connections on the next two ports, keeping them in
// the order they arrived so that a test can look at (and talk on) each one.

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sessiontest {

class FakeStreamer {
public:
    struct Options {
        QByteArray reply;            // sent after each request; empty: a plain acceptance
        bool answerAuth = true;      // false: read the request and stay silent
        int channelAccepts = -1;     // accept this many on port + 1, then close it (-1: no limit)
        bool listenAudio = true;     // false: nothing listens on port + 2
    };

    // A remote-control reply (status 0 accepts).
    static QByteArray authReply(uint8_t status, uint32_t features, uint32_t resolution = 0, uint8_t flags = 0,
                                uint16_t os = 4, uint32_t versionHigh = 0x00020006, uint32_t versionLow = 0x00020007);
    // A reply with an arbitrary header.
    static QByteArray rawReply(uint16_t type, uint16_t length, const QByteArray& payload);

    explicit FakeStreamer(Options options);
    ~FakeStreamer();
    FakeStreamer(const FakeStreamer&) = delete;
    FakeStreamer& operator=(const FakeStreamer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }

    // The handshake requests received so far (header and payload).
    std::vector<QByteArray> requests() const;
    bool waitRequests(size_t n, int timeoutMs) const;

    struct Channel {
        int listenerPort;  // port + 1 or port + 2
        int peerPort;      // the client's local port
        int fd;
    };
    std::vector<Channel> channels() const;
    bool waitChannels(size_t n, int timeoutMs) const;

    // Talks on the i-th accepted channel.
    bool send(size_t index, const QByteArray& bytes);
    QByteArray read(size_t index, int size, int timeoutMs);
    // True once the client has closed (or shut down) the i-th channel.
    bool waitClosed(size_t index, int timeoutMs);
    // Closes every channel (the streamer going away).
    void closeChannels();

private:
    void run();
    void serveAuth(int fd);

    Options options_;
    int port_ = 0;
    int listeners_[3] = {-1, -1, -1};
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<QByteArray> requests_;
    std::vector<Channel> channels_;
    std::vector<int> authFds_;
    int accepted1_ = 0;
    std::thread thread_;
};

} // namespace sessiontest
