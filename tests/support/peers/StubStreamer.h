#pragma once
// The streamer's end of fielddesk-relay, in a thread of the test: registers
// its relay key, waits to be paired, and then echoes every byte. In tunnel
// mode it first runs the end-to-end TLS 1.2 server inside its session with
// the relay and answers "CSD:Ready" with "SSD:Ready" (see tools/relay/README.md).
// One pairing per object.

#include "support/peers/TestPki.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testpeers {

class StubStreamer {
public:
    struct Options {
        int relayPort = 0;
        std::string key;
        bool relayTls = true;
        CertFiles cert;  // the end-to-end certificate of tunnel mode
    };

    explicit StubStreamer(Options options);
    ~StubStreamer();  // stops and joins
    StubStreamer(const StubStreamer&) = delete;
    StubStreamer& operator=(const StubStreamer&) = delete;

    // Waits until the relay accepted the registration (or refused it).
    bool waitRegistered(int timeoutMs);
    // Waits until the thread has ended (the session is over or failed).
    bool waitFinished(int timeoutMs);
    // The relay's status line ("HTTP/1.0 200 OK"), empty before.
    std::string relayStatus() const;
    // "plain" or "tunnel" once paired.
    std::string pairing() const;
    // The first thing that went wrong, empty when nothing did.
    std::string error() const;
    // Bytes echoed in the session.
    long echoed() const { return echoed_.load(); }

    void stop();

private:
    void run();
    void fail(const std::string& why);

    Options options_;
    std::atomic<bool> stop_{false};
    std::atomic<int> fd_{-1};
    std::atomic<long> echoed_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
    bool finished_ = false;
    std::string status_, pairing_, error_;
    std::thread thread_;
};

} // namespace testpeers
